// The ZFS module against generated pools whose allocation is known block by
// block: the bitmap must equal the generator's, a clone restored onto random
// bytes must carry every used block and leave every free one alone, and the
// unreadable-metadata and gang-loop cases must stay safe.
#include <gtest/gtest.h>

#include <cstring>

#include "zfs_test_pool.h"
#include "zfs_test_util.h"

static const std::string driver = ZFS_MODULE_DRIVER;
static const std::string bin_dir = QV_BIN_DIR;

// The first block where the module's bitmap and the expected one differ,
// described for the failure message; "" when they agree.
static std::string compare_bitmap(const byte_vector &bitmap, const std::vector<uint8_t> &expected) {
    // One bit per block, rounded up to whole bytes: 9 blocks take 2 bytes. Checking the size first
    // keeps the loops below inside the bitmap.
    if (bitmap.size() != (expected.size() + 7) / 8) return "bitmap size " + std::to_string(bitmap.size());
    for (size_t block = 0; block < expected.size(); block++) {
        // Bits count from the lowest up: block 10 is bit 2 of byte 1. The expected vector holds
        // one byte per block, 0 or 1, so the two compare directly.
        int bit = (bitmap[block / 8] >> (block % 8)) & 1;
        if (bit != expected[block]) {
            // Stretches the report over the whole run of disagreeing blocks. The set or clear
            // wording is taken from the first of them.
            size_t end = block;
            while (end < expected.size() && ((bitmap[end / 8] >> (end % 8)) & 1) != expected[end]) end++;
            char text[160];
            snprintf(text, sizeof text, "blocks %zu..%zu (device byte %#zx) are %s but should be %s", block, end - 1,
                     block * 512, bit ? "set" : "clear", bit ? "clear" : "set");
            return text;
        }
    }
    return "";
}

struct scenario_case {
    const char *name;
    pool_scenario scenario;
    // Null is a check too: the run must then print no "WARNING" at all.
    const char *screen_warning;          // expected on the standard error stream, or null
    std::vector<std::string> in_log;     // lines of the debug-level-1 log
    std::vector<std::string> not_in_log;
};

// Builds the table that two tests share. The clone test picks entries 0 and 1 by position, so new
// scenarios belong after those. Each entry holds its own copy of s, which is reset before the next
// one so that no setting leaks across.
static std::vector<scenario_case> scenario_cases() {
    std::vector<scenario_case> cases;
    pool_scenario s;
    s.runaway_range = true;
    // This pool has no log space maps, so log_sm_zap is 0 and the word "replayed" must not turn up
    // in the log.
    cases.push_back({"stored_micro_zaps_range_past_the_end", s, nullptr,
                     {"zfs: config_obj=2 log_sm_zap=0 vdev_top_zap=4 unflushed_obj=5\n",
                      "zfsclone: ub rootbp dva[0] off="},
                     {"replayed"}});

    s = {};
    s.seed = 2;
    s.ashift = 12;
    s.rotate_compression = true;
    s.fat_directory = true;
    s.logs = true;
    s.gang_array = true;
    s.embedded = true;
    s.meta_nblkptr = 1;
    s.copies = 2;
    // The same scenario combines many features on 4096-byte sectors, so the bitmap comparison
    // covers them together; the log lines confirm that the log directory was found and its 4 maps
    // were replayed.
    cases.push_back({"ashift12_mixed_compression_fat_zap_logs_gang_embedded", s, nullptr,
                     {"zfs: config_obj=2 log_sm_zap=6 vdev_top_zap=4 unflushed_obj=5\n",
                      "zfs: replayed 4 log spacemaps\n"},
                     {}});

    s = {};
    s.seed = 3;
    s.mos_compression = test_lz4;
    s.logs = true;
    // Without the per-metaslab unflushed txgs the object number is logged as 0, and the replay
    // must report that it used allocations only.
    s.unflushed = false;
    s.fat_log_zap = true;
    cases.push_back({"lz4_logs_without_unflushed_txgs", s, nullptr,
                     {"unflushed_obj=0\n", "zfs: replayed 4 log spacemaps (alloc-only: unflushed unavailable)\n"},
                     {}});

    s = {};
    s.seed = 4;
    s.mos_compression = test_gzip6;
    s.mos_in_space_map = false;
    s.copies = 3;
    s.meta_nblkptr = 1;
    // With the meta object set left out of the space maps, its blocks can be marked only by
    // walking it. A traversal error would therefore leave used blocks out, which is why its
    // message is forbidden.
    cases.push_back({"gzip_mos_found_by_traversal_only", s, nullptr, {}, {"MOS traversal returned error"}});

    s = {};
    s.seed = 5;
    s.logs = true;
    s.unreadable_metaslab = 3;
    // An unreadable space map is not fatal: the run must warn, still exit with 0 and still produce
    // the bitmap the generator expects.
    cases.push_back({"unreadable_metaslab_space_map", s, "space map of metaslab 3 (object 11) cannot be read", {}, {}});

    s = {};
    s.seed = 6;
    s.logs = true;
    s.unreadable_last_log = true;
    cases.push_back({"unreadable_log_space_map", s, "log space map of txg 500 (object 67) cannot be read",
                     {"zfs: log txg=500 obj=67 UNREADABLE\n"}, {}});

    s = {};
    s.seed = 7;
    s.logs = true;
    s.unreadable_log_zap = true;
    cases.push_back({"unreadable_log_directory", s, "log space map directory (object 6) cannot be read", {}, {}});

    // Damaged frees cannot take out the labels or the pool's own metadata.
    s = {};
    s.seed = 8;
    s.damaged_frees = true;
    // No warning is expected: the damaged frees must be absorbed, with the bitmap still equal to
    // the generator's.
    cases.push_back({"frees_over_the_mos_and_past_the_device_end", s, nullptr, {}, {}});
    return cases;
}

TEST(zfs_module, bitmap_matches_generated_allocation) {
    std::string dir = test_work_dir();
    for (const scenario_case &c : scenario_cases()) {
        SCOPED_TRACE(c.name);
        built_pool pool = build_pool(c.scenario);
        std::string image = dir + "/" + c.name + ".img", bitmap = dir + "/" + c.name + ".bits";
        write_file(image, pool.image);
        // QV_DEBUG=1 puts the debug lines on the error stream, which is why the in_log and
        // not_in_log texts are searched for in r.err.
        run_result r = run_command("QV_DEBUG=1 " + driver + " '" + image + "' '" + bitmap + "'", dir);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(fact(r.out, "fs"), "ZFS");
        EXPECT_EQ(fact(r.out, "block_size"), "512");
        // Counts are in 512-byte blocks whatever the pool's ashift, so the 4096-byte-sector
        // scenario uses the same division.
        EXPECT_EQ(fact(r.out, "totalblock"), std::to_string(pool.image.size() / 512));
        EXPECT_EQ(fact(r.out, "device_size"), std::to_string(pool.image.size()));
        EXPECT_EQ(fact(r.out, "reported_usedblocks"), std::to_string(pool.estimate_blocks));
        // Comparing against "" makes a failure print the description of the first wrong run
        // instead of two long bitmaps.
        EXPECT_EQ(compare_bitmap(read_file(bitmap), pool.expected), "");
        if (c.screen_warning)
            EXPECT_NE(r.err.find(c.screen_warning), std::string::npos) << r.err;
        else
            EXPECT_EQ(r.err.find("WARNING"), std::string::npos) << r.err;
        for (const std::string &line : c.in_log) EXPECT_NE(r.err.find(line), std::string::npos) << line;
        for (const std::string &line : c.not_in_log) EXPECT_EQ(r.err.find(line), std::string::npos) << line;
    }
}

TEST(zfs_module, no_metaslabs_fatal_for_the_bitmap_estimate_a_tenth) {
    std::string dir = test_work_dir();
    pool_scenario s;
    // 1 MiB against metaslabs of 2 MiB (1 << 21) leaves room for none, so there is no space map to
    // build a bitmap from.
    s.label_asize = 1 << 20;  // under one metaslab
    built_pool pool = build_pool(s);
    std::string image = dir + "/none.img", log = dir + "/clone.log";
    write_file(image, pool.image);
    run_result forced =
        run_command(bin_dir + "/quorvalin.zfs -c -F -d1 -s " + image + " -O " + dir + "/none.qv -L " + log + " -q", dir);
    EXPECT_EQ(forced.status, 0) << forced.err;
    std::string text;
    for (uint8_t c : read_file(log)) text += char(c);
    // The estimate falls back to a tenth of the device's blocks. The space at the end keeps a
    // longer number with the same first digits from matching.
    EXPECT_NE(text.find("usedblocks~=" + std::to_string(pool.image.size() / 512 / 10) + " "), std::string::npos)
        << text;
    EXPECT_NE(text.find("zfsclone: cannot read metaslab array object 3\n"), std::string::npos) << text;
    // Forced on, nothing tells which blocks are free: the whole pool comes back.
    EXPECT_NE(forced.err.find("no metaslab space map can be read, every block of the device is kept"),
              std::string::npos)
        << forced.err;
    std::string target = dir + "/target.img";
    // Filled with a pattern so that a block the restore skips still holds 0x5a and shows up in the
    // comparison with the source.
    write_file(target, byte_vector(pool.image.size(), 0x5a));
    run_result restore = run_command(
        bin_dir + "/quorvalin.restore -s " + dir + "/none.qv -O " + target + " -L " + dir + "/restore.log -q", dir);
    ASSERT_EQ(restore.status, 0) << restore.err;
    EXPECT_TRUE(read_file(target) == pool.image);
    // The same pool without -F: the driver must give up with status 1 instead of keeping
    // everything.
    run_result plain = run_command(driver + " " + image, dir);
    EXPECT_EQ(plain.status, 1);
    EXPECT_NE(plain.err.find("zfsclone: cannot read metaslab array object 3"), std::string::npos) << plain.err;
}

// Blocks the expected bitmap marks must come back from the image; all others
// must keep what the target held before the restore.
static void expect_restored(const byte_vector &source, const byte_vector &before, const byte_vector &after,
                            const std::vector<uint8_t> &expected) {
    // The loop below indexes both vectors by block, so a size mismatch has to end the helper here.
    // ASSERT returns from this function only, not from the test that called it.
    ASSERT_EQ(after.size(), source.size());
    size_t wrong = 0, first_wrong = 0;
    for (size_t block = 0; block < expected.size(); block++) {
        const byte_vector &want = expected[block] ? source : before;
        // wrong++ runs only for a block that differs, thanks to the short circuit, and its old
        // value is 0 just once, so first_wrong keeps the earliest block.
        if (memcmp(&after[block * 512], &want[block * 512], 512) != 0 && wrong++ == 0) first_wrong = block;
    }
    EXPECT_EQ(wrong, 0u) << "first wrong block " << first_wrong << (expected[first_wrong] ? " (used)" : " (free)");
}

static byte_vector random_bytes(size_t size, uint64_t seed) {
    std::mt19937_64 rng(seed);
    byte_vector bytes(size);
    // Fills whole 8-byte words; a remainder stays zero, so of 20 bytes the last 4 would be 0. The
    // fixed seed gives the same bytes on every run.
    for (size_t i = 0; i + 8 <= size; i += 8) put_le64(&bytes[i], rng());
    return bytes;
}

TEST(zfs_module, clone_and_restore_carry_every_used_block) {
    std::string dir = test_work_dir();
    std::vector<scenario_case> cases = scenario_cases();
    // Two pools without unreadable maps: the plain one and the ashift 12 one with mixed features.
    for (size_t which : {size_t(0), size_t(1)}) {
        const scenario_case &c = cases[which];
        SCOPED_TRACE(c.name);
        built_pool pool = build_pool(c.scenario);
        std::string source = dir + "/source.img", image = dir + "/pool.qv", target = dir + "/target.img";
        write_file(source, pool.image);
        // Random contents make a wrongly written free block visible, since it would hardly ever
        // match what was there. The seeds are 99 and 100.
        byte_vector before = random_bytes(pool.image.size(), 99 + which);
        write_file(target, before);
        run_result clone = run_command(bin_dir + "/quorvalin.zfs -c -s " + source + " -O " + image + " -L " + dir +
                                           "/clone.log -q",
                                       dir);
        ASSERT_EQ(clone.status, 0) << clone.err;
        run_result restore =
            run_command(bin_dir + "/quorvalin.restore -s " + image + " -O " + target + " -L " + dir + "/restore.log -q",
                        dir);
        ASSERT_EQ(restore.status, 0) << restore.err;
        expect_restored(pool.image, before, read_file(target), pool.expected);
    }
}

// Replaces the root block pointer of the newest uberblocks with a gang block
// whose header names itself as its first member.
static void make_root_a_gang_loop(built_pool &pool) {
    // 7 * 2097152 + 4096 = 14684160, counted from the start of the allocatable space. That is why
    // test_alloc_start is added when the header is written into the image.
    uint64_t header_offset = 7 * (uint64_t(1) << 21) + 4096;  // inside the empty last metaslab
    blkptr_bytes gang{};
    set_dva(gang, 0, header_offset, 512, true);
    set_props(gang, 1024, 1024, test_off, 0);
    byte_vector header(512, 0);
    // A gang header begins with its member block pointers. Putting the pointer to this very header
    // in the first 128 bytes closes the loop; the remaining members stay zero.
    memcpy(header.data(), gang.data(), 128);
    memcpy(&pool.image[test_alloc_start + header_offset], header.data(), 512);
    // All four labels are changed, otherwise the reader could take an intact copy of the same
    // uberblock from another one.
    for (int label = 0; label < 4; label++) {
        // The uberblock ring starts 131072 bytes into the label and has 128 slots of 1024 bytes.
        // Txg 700 falls in slot 700 % 128 = 60, at byte 61440 of the ring.
        uint8_t *ub = &pool.image[label_offset(pool.image.size(), label) + 131072 + (700 % 128) * 1024];
        // Confirms that the slot holds the expected uberblock before its root pointer at byte 40
        // is overwritten.
        ASSERT_EQ(get_le64(ub + 16), 700u);
        memcpy(ub + 40, gang.data(), 128);
    }
}

// Following the gang pointer leads back to the same header without end, so the reader has to break
// off. The failure then surfaces as an unreadable object set and exit status 1, not as a hang or a
// crash.
TEST(zfs_module, gang_header_naming_itself_fails_cleanly) {
    std::string dir = test_work_dir();
    built_pool pool = build_pool(pool_scenario{});
    make_root_a_gang_loop(pool);
    std::string source = dir + "/loop.img";
    write_file(source, pool.image);
    run_result r = run_command("QV_DEBUG=1 " + driver + " " + source, dir);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("zfs v2: cannot read MOS objset (unsupported compression?)"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("zfsclone: " + source + ": not a readable ZFS stripe pool (v2)"), std::string::npos);
}

// The same broken pool with -F: since it cannot be opened, there is no allocation to consult and
// the clone must succeed by keeping every block.
TEST(zfs_module, forced_run_without_a_pool_keeps_the_whole_device) {
    std::string dir = test_work_dir();
    built_pool pool = build_pool(pool_scenario{});
    make_root_a_gang_loop(pool);
    std::string source = dir + "/loop.img", image = dir + "/loop.qv", target = dir + "/target.img";
    write_file(source, pool.image);
    write_file(target, random_bytes(pool.image.size(), 5));
    run_result clone =
        run_command(bin_dir + "/quorvalin.zfs -c -F -s " + source + " -O " + image + " -L " + dir + "/clone.log -q", dir);
    ASSERT_EQ(clone.status, 0) << clone.err;
    EXPECT_NE(clone.err.find("no pool to read on " + source + ", every block of the device is kept"),
              std::string::npos)
        << clone.err;
    run_result restore =
        run_command(bin_dir + "/quorvalin.restore -s " + image + " -O " + target + " -L " + dir + "/restore.log -q", dir);
    ASSERT_EQ(restore.status, 0) << restore.err;
    // Equality over the whole image, not only the used blocks, proves that nothing was skipped, as
    // the target started out with random bytes.
    EXPECT_TRUE(read_file(target) == pool.image);
}

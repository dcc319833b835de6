// The NILFS2 module against scripted segment usage (this machine's kernel
// cannot mount NILFS2): facts from the super block, which segments mark
// which blocks, the super blocks outside the segments, batches of the usage
// table and the refusal of bad counts, and how the volume is mounted: a
// fresh private directory, read-only without devices, programs, set-id
// files or log recovery, and nothing left behind.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <tuple>
#include <unistd.h>
#include <vector>

#include "module.h"
#include "scripted_volume.h"

namespace {

const char device[] = "/dev/scripted-nilfs2";
constexpr uint32_t active = nilfs2_segment_active, dirty = nilfs2_segment_dirty, error = nilfs2_segment_error;

struct run_result {
    fs_info facts{};
    std::vector<uint64_t> bitmap;
    bool test(uint64_t b) const { return (bitmap[b / 64] >> (b % 64)) & 1; }
    uint64_t count() const {
        uint64_t n = 0;
        for (uint64_t b = 0; b < facts.totalblock; b++) n += test(b);
        return n;
    }
};

class nilfs2_module : public ::testing::Test {
protected:
    void SetUp() override {
        script = nilfs2_script{};
        char tmpl[] = "/tmp/qv-nilfs2-test.XXXXXX";
        work = mkdtemp(tmpl);
        log_path = work + "/log";
        log_open(log_path.c_str());
        opt.force = 1;  // fatal messages return, so each test sees what follows them
        opt.quiet = 1;
        opt.logfile = const_cast<char *>(log_path.c_str());
        module_settings.debug = 1;
        open_ui(0, 1);
    }
    void TearDown() override {
        log_close();
        std::string cmd = "rm -rf " + work;
        ASSERT_EQ(system(cmd.c_str()), 0);
    }

    std::string log_text() {
        std::ifstream in(log_path);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    run_result run() {
        run_result r;
        read_fs_info(device, &r.facts);
        r.bitmap.assign((r.facts.totalblock + 63) / 64 + 1, 0);
        if (r.facts.totalblock) read_bitmap(device, r.bitmap.data(), 0, r.facts);
        return r;
    }

    std::string work, log_path;
};

TEST_F(nilfs2_module, facts_from_the_super_block) {
    struct row {
        uint32_t log;
        uint64_t dev_size;
        uint32_t block_size;
        uint64_t total;
        const char *refusal;
    } rows[] = {
        {0, 64 << 20, 1024, 65536, nullptr},
        {2, 200 << 20, 4096, 51200, nullptr},
        {2, (200 << 20) + 1000, 4096, 51200, nullptr},
        {6, uint64_t(1) << 56, 65536, uint64_t(1) << 40, nullptr},
        {6, (uint64_t(1) << 56) + 65536, 0, 0,
         "Maliciously large or zero total blocks detected in superblock: 1099511627777. Max allowed: 1099511627776"},
        {7, 64 << 20, 0, 0, "Invalid block size detected in superblock: 131072."},
        {40, 64 << 20, 0, 0, "Invalid block size detected in superblock: 0."},
        {0, 0, 0, 0, "Device size (s_dev_size) is zero in superblock."},
        {0, 1000, 0, 0, "zero total blocks detected in superblock: 0."},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.log);
        SCOPED_TRACE(r.dev_size);
        script_super(r.log, r.dev_size, 8);
        fs_info facts{};
        read_fs_info(device, &facts);
        if (r.refusal) {
            EXPECT_NE(log_text().find(r.refusal), std::string::npos) << log_text();
            EXPECT_EQ(facts.totalblock, 0u);
        } else {
            EXPECT_STREQ(facts.fs, "NILFS");
            EXPECT_EQ(facts.block_size, r.block_size);
            EXPECT_EQ(facts.totalblock, r.total);
            EXPECT_EQ(facts.device_size, r.total * r.block_size);
            EXPECT_EQ(facts.superBlockUsedBlocks, 0u);
        }
        log_close();
        log_open(log_path.c_str());
    }
}

// 1 KiB blocks, 8 blocks per segment, 100 segments; the primary super block
// area runs to the first data block, the secondary sits at 815104.
TEST_F(nilfs2_module, active_and_dirty_segments_are_used_whole) {
    script_super(0, 800 * 1024, 8, 4);
    script.segments = 100;
    script.table.resize(100);
    script.table[0] = {0, 8, active};
    script.table[1] = {0, 8, dirty};
    script.table[2] = {0, 8, error};
    script.table[3] = {0, 3, active | dirty};  // partly written: still all 8 blocks
    script.table[50] = {0, 0, dirty};
    script.table[99] = {0, 8, 0};
    run_result r = run();
    ASSERT_EQ(r.facts.totalblock, 800u);
    std::vector<bool> want(800, false);
    for (uint64_t seg : {0, 1, 3, 50})
        for (uint64_t b = seg * 8; b < seg * 8 + 8; b++) want[b] = true;
    want[796] = true;  // secondary super block
    for (uint64_t b = 0; b < 800; b++) EXPECT_EQ(r.test(b), want[b]) << "block " << b;
    EXPECT_EQ(script.usage_calls, (std::vector<std::pair<uint64_t, size_t>>{{0, 100}}));
}

TEST_F(nilfs2_module, super_blocks_are_used_when_no_segment_is) {
    struct row {
        uint32_t log;
        uint64_t dev_size, first_data_block;
        std::vector<uint64_t> used;
    } rows[] = {
        // 1 KiB blocks: the primary in block 1, the secondary in the last 4 KiB but one
        {0, 800 * 1024, 0, {0, 1, 796}},
        {0, 800 * 1024, 3, {0, 1, 2, 796}},
        // 4 KiB blocks: both in one block each
        {2, 400 * 4096, 1, {0, 399}},
        // a device size that is not a multiple of 4 KiB
        {2, 400 * 4096 + 3000, 1, {0, 399}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.dev_size);
        script = nilfs2_script{};
        script_super(r.log, r.dev_size, 16, r.first_data_block);
        script.segments = 10;
        run_result got = run();
        std::vector<uint64_t> used;
        for (uint64_t b = 0; b < got.facts.totalblock; b++)
            if (got.test(b)) used.push_back(b);
        EXPECT_EQ(used, r.used);
    }
}

TEST_F(nilfs2_module, segments_reaching_past_the_end) {
    // 796 blocks: segment 99 starts at 792 and has only 4 blocks inside
    script_super(0, 796 * 1024, 8, 0);
    script.segments = 100;
    script.table.resize(100);
    script.table[98] = {0, 8, active};   // 784..791
    script.table[99] = {0, 2, dirty};    // used blocks inside: marked up to the end
    run_result r = run();
    for (uint64_t b = 784; b < 796; b++) EXPECT_TRUE(r.test(b)) << b;

    // a segment whose used blocks reach past the end is skipped
    script = nilfs2_script{};
    script_super(0, 796 * 1024, 8, 0);
    script.segments = 100;
    script.table.resize(100);
    script.table[99] = {0, 6, dirty};
    module_settings.debug = 1;
    r = run();
    EXPECT_FALSE(r.test(793));  // 792 holds the secondary super block
    EXPECT_NE(log_text().find("nilfsclone: block(798) larger than total blocks(796), skip it."), std::string::npos);
}

// Logs written after the latest checkpoint (fdatasync) lie in segments the
// usage table may call clean: the chain from the newer super block's last
// log marks them, and the segment its last log goes on to.
TEST_F(nilfs2_module, logs_after_the_last_checkpoint_are_used) {
    // 1 KiB blocks, 8 per segment, 100 segments; the secondary super block at 815104
    const uint64_t secondary = 815104;
    struct log {
        uint64_t block, seq, next;
        uint32_t nblocks;
    };
    const log logs[] = {
        {4, 0, 160, 4},   // the older super block's last log, and on to segment 20
        {160, 1, 168, 8},
        {9, 3, 40, 7},    // the newer one's: fills segment 1, on to segment 5
        {40, 4, 64, 3},
        {43, 4, 64, 4},   // leaves one block of segment 5: on to segment 8
        {64, 5, 72, 2},   // goes on to segment 9
        {66, 2, 200, 2},  // stale: an older sequence ends the chain
    };
    for (bool newer_second : {true, false}) {
        SCOPED_TRACE(newer_second);
        script = nilfs2_script{};
        script_super(0, 800 * 1024, 8, 4);
        script.segments = 100;
        script.table.resize(100);
        script.table[0] = {0, 8, dirty};
        script.table[1] = {0, 8, active | dirty};
        const uint64_t newer = newer_second ? secondary : 1024, older = newer_second ? 1024 : secondary;
        for (auto [at, cno, pseg, seq] : {std::tuple{newer, 5, 9, 3}, std::tuple{older, 1, 4, 0}}) {
            script_raw(at + 6, 0x3434, 2);
            script_raw(at + 56, cno, 8);
            script_raw(at + 64, pseg, 8);
            script_raw(at + 72, seq, 8);
        }
        for (const log &l : logs) {
            script_raw(l.block * 1024 + 8, 0x1EAFFA11, 4);
            script_raw(l.block * 1024 + 16, l.seq, 8);
            script_raw(l.block * 1024 + 32, l.next, 8);
            script_raw(l.block * 1024 + 40, l.nblocks, 4);
        }
        script_raw(secondary + 1024, 0, 1);  // the device runs to its end
        run_result r = run();
        std::vector<uint64_t> segments;
        for (uint64_t seg = 0; seg < 100; seg++)
            if (r.test(seg * 8 + 7)) segments.push_back(seg);
        EXPECT_EQ(segments, (std::vector<uint64_t>{0, 1, 5, 8, 9}));
        EXPECT_EQ(r.count(), 5u * 8 + 1);
    }

    // a device that cannot be read is fatal, and the volume is put away first
    script.device_fails = true;
    log_close();
    log_open(log_path.c_str());
    run();
    EXPECT_NE(log_text().find("nilfsclone: ERROR: cannot read the logs of /dev/scripted-nilfs2 at byte 1024: "
                              "Bad file descriptor"),
              std::string::npos)
        << log_text();
    EXPECT_EQ(script.mount_dirs.size(), script.umount_dirs.size());
    EXPECT_EQ(script.opens, script.closes);
}

TEST_F(nilfs2_module, usage_is_read_in_batches_of_512) {
    script_super(0, 1300 * 8 * 1024, 8, 0);
    script.segments = 1300;
    script.table.resize(1300);
    script.table[511] = {0, 8, active};
    script.table[512] = {0, 8, dirty};
    script.table[1299] = {0, 8, active};
    run_result r = run();
    EXPECT_EQ(script.usage_calls, (std::vector<std::pair<uint64_t, size_t>>{{0, 512}, {512, 512}, {1024, 276}}));
    for (uint64_t seg : {511, 512, 1299}) EXPECT_TRUE(r.test(seg * 8 + 7)) << seg;
    // plus the primary super block's blocks 0 and 1; the secondary lies in segment 1299
    EXPECT_EQ(r.count(), 3u * 8 + 2);
}

TEST_F(nilfs2_module, refuses_bad_counts_from_the_volume) {
    struct row {
        const char *name;
        uint32_t blocks_per_segment;
        int stats_result;
        uint64_t segments;
        std::function<ssize_t(uint64_t, size_t, nilfs2_segment_usage *)> usage;
        const char *message;  // nullptr: no refusal
    } rows[] = {
        {"segment size 0", 0, 0, 10, nullptr,
         "Invalid blocks_per_segment detected: 0. Should be positive and <= total blocks (800)"},
        {"segment size past the end", 801, 0, 10, nullptr, "Invalid blocks_per_segment detected: 801."},
        {"segment size negative", 0x80000000u, 0, 10, nullptr, "Invalid blocks_per_segment detected: -2147483648."},
        {"no statistics", 8, -1, 10, nullptr, "Failed to get NILFS segment usage statistics."},
        {"no segments", 8, 0, 0, nullptr, "zero number of NILFS segments detected: 0. Max allowed: 1073741824"},
        {"too many segments", 8, 0, (uint64_t(1) << 30) + 1, nullptr,
         "Maliciously large or zero number of NILFS segments detected: 1073741825."},
        // the limit itself passes the count check; the usage read then fails
        {"segment limit", 8, 0, uint64_t(1) << 30, [](uint64_t, size_t, nilfs2_segment_usage *) { return ssize_t(-1); },
         "Failed to get NILFS segment info for segment 0."},
        {"usage read fails later", 8, 0, 600,
         [](uint64_t first, size_t count, nilfs2_segment_usage *e) {
             if (first) return ssize_t(-5);
             for (size_t k = 0; k < count; k++) e[k] = {};
             return ssize_t(count);
         },
         "Failed to get NILFS segment info for segment 512."},
        {"nothing read", 8, 0, 10, [](uint64_t, size_t, nilfs2_segment_usage *) { return ssize_t(0); },
         "Invalid number of suinfo entries read: 0. Expected between 1 and 512, and <= remaining segments (10)."},
        {"more than asked", 8, 0, 10, [](uint64_t, size_t, nilfs2_segment_usage *) { return ssize_t(11); },
         "Invalid number of suinfo entries read: 11."},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        script = nilfs2_script{};
        script_super(0, 800 * 1024, r.blocks_per_segment, 0);
        script.stats_result = r.stats_result;
        script.segments = r.segments;
        script.usage_override = r.usage;
        log_close();
        log_open(log_path.c_str());
        run_result got = run();
        std::string text = log_text();
        EXPECT_NE(text.find(r.message), std::string::npos) << text;
        if (std::string(r.name) == "segment limit") {
            EXPECT_EQ(text.find("Maliciously large"), std::string::npos) << text;
        }
        if (r.blocks_per_segment == 8) {
            EXPECT_NE(text.find("nilfsclone: ERROR: nilfs list suinfo failed with status 1"), std::string::npos);
        }
        EXPECT_EQ(script.mount_dirs.size(), script.umount_dirs.size()) << "every mount is undone";
        EXPECT_EQ(script.opens, script.closes);
    }
}

TEST_F(nilfs2_module, mounts_read_only_on_a_fresh_private_directory) {
    // a planted link under the name a fixed scratch directory would use
    const std::string planted = "/tmp/quorvalin_nilfs2_mnt";
    bool planted_here = symlink(work.c_str(), planted.c_str()) == 0;
    script_super(2, 100 * 4096, 16, 1);
    script.segments = 6;
    run_result r = run();
    if (planted_here) unlink(planted.c_str());

    ASSERT_EQ(script.mount_dirs.size(), 2u) << "each entry point mounts once";
    EXPECT_NE(script.mount_dirs[0], script.mount_dirs[1]);
    for (size_t i = 0; i < script.mount_dirs.size(); i++) {
        const std::string &dir = script.mount_dirs[i];
        const struct stat &st = script.mount_dir_stats[i];
        EXPECT_EQ(dir.rfind("/tmp/quorvalin_nilfs2_", 0), 0u) << dir;
        EXPECT_NE(dir, planted);
        EXPECT_TRUE(S_ISDIR(st.st_mode)) << dir;
        EXPECT_EQ(st.st_mode & 07777, 0700u) << dir;
        EXPECT_EQ(st.st_uid, geteuid());
        struct stat after;
        EXPECT_NE(lstat(dir.c_str(), &after), 0) << dir << " is removed after use";
    }
    EXPECT_EQ(script.umount_dirs, script.mount_dirs);
    EXPECT_EQ(script.device, device);
    EXPECT_EQ(script.flags, MS_MGC_VAL | MS_RDONLY | MS_NOSUID | MS_NODEV | MS_NOEXEC);
    EXPECT_EQ(script.data, "norecovery") << "a read-only mount must not replay the log onto the source";
    EXPECT_EQ(script.opens, 2);
    EXPECT_EQ(script.closes, 2);
    EXPECT_EQ(r.facts.totalblock, 100u);
}

TEST_F(nilfs2_module, failed_mount_open_and_unmount_clean_up) {
    script_super(2, 100 * 4096, 16, 1);
    script.segments = 6;
    script.mount_errno = ENODEV;
    fs_info facts{};
    read_fs_info(device, &facts);
    ASSERT_EQ(script.mount_dirs.size(), 1u);
    std::string dir = script.mount_dirs[0];
    EXPECT_NE(log_text().find("nilfsclone: ERROR: cannot mount device /dev/scripted-nilfs2 on " + dir +
                              ": No such device"),
              std::string::npos)
        << log_text();
    struct stat st;
    EXPECT_NE(lstat(dir.c_str(), &st), 0) << "directory removed after a failed mount";
    EXPECT_TRUE(script.umount_dirs.empty());
    EXPECT_EQ(script.opens, 0);

    script = nilfs2_script{};
    script_super(2, 100 * 4096, 16, 1);
    script.open_errno = ENOENT;
    read_fs_info(device, &facts);
    ASSERT_EQ(script.mount_dirs.size(), 1u);
    EXPECT_EQ(script.umount_dirs, script.mount_dirs);
    EXPECT_NE(lstat(script.mount_dirs[0].c_str(), &st), 0);
    EXPECT_NE(log_text().find("nilfsclone: ERROR: cannot open NILFS on /dev/scripted-nilfs2: No such file or directory"),
              std::string::npos);

    // a volume that stays mounted keeps its directory, and says so
    script = nilfs2_script{};
    script_super(2, 100 * 4096, 16, 1);
    script.umount_errno = EBUSY;
    read_fs_info(device, &facts);
    ASSERT_EQ(script.mount_dirs.size(), 1u);
    dir = script.mount_dirs[0];
    EXPECT_NE(log_text().find("nilfsclone: ERROR: cannot unmount " + dir + ": Device or resource busy"),
              std::string::npos);
    EXPECT_EQ(lstat(dir.c_str(), &st), 0);
    rmdir(dir.c_str());
}

// Without the force option a fatal message ends the program at once, so
// whatever was mounted must already be undone.
TEST_F(nilfs2_module, fatal_errors_end_the_run_without_leftovers) {
    struct row {
        const char *name;
        int mount_errno;
        uint32_t log_block_size, blocks_per_segment;
        bool bitmap;  // fails in read_bitmap (read_fs_info runs forced first)
        const char *message;
        int mounts;
    } rows[] = {
        {"mount refused", EINVAL, 2, 16, false, "cannot mount device", 1},
        {"block size", 0, 9, 16, false, "Invalid block size detected in superblock", 1},
        {"segment size", 0, 2, 0, true, "Invalid blocks_per_segment detected: 0.", 2},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        const std::string record = work + "/dirs-" + std::to_string(&r - rows);
        EXPECT_EXIT(
            {
                script_super(r.log_block_size, 100 * 4096, r.blocks_per_segment, 1);
                script.mount_errno = r.mount_errno;
                script.segments = 6;
                script.record_path = record;
                fs_info facts{};
                if (r.bitmap) read_fs_info(device, &facts);
                opt.force = 0;
                if (r.bitmap) {
                    std::vector<uint64_t> bits(4);
                    read_bitmap(device, bits.data(), 0, facts);
                } else {
                    read_fs_info(device, &facts);
                }
            },
            ::testing::ExitedWithCode(1), r.message);
        std::ifstream in(record);
        std::string what, dir;
        int mounts = 0, umounts = 0;
        while (in >> what >> dir) {
            what == "mount" ? mounts++ : umounts++;
            struct stat st;
            EXPECT_NE(lstat(dir.c_str(), &st), 0) << dir;
        }
        EXPECT_EQ(mounts, r.mounts);
        EXPECT_EQ(umounts, r.mount_errno ? 0 : r.mounts);
    }
}

}  // namespace

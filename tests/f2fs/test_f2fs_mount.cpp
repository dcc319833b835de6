// The mount layer on patched copies of real volumes: which superblock copy
// and checkpoint pack are taken, the checks that refuse them, the in-memory
// corrections that leave the device unchanged, the SIT and NAT journals,
// and the checker state built from them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "f2fs_check_state.h"
#include "f2fs_crc.h"
#include "f2fs_io.h"
#include "f2fs_mount.h"
#include "test_f2fs_util.h"

namespace {

// A private copy of a fixture that a test may patch block by block.
struct volume_copy {
    temp_dir dir;
    std::string path;
    explicit volume_copy(const std::string &fixture) {
        std::string src = fixture_volume(fixture);
        path = dir.path + "/v.img";
        // A failed copy leaves the path empty, because a constructor cannot use ASSERT; each test
        // checks for that before going on. Sparse copying keeps the holes of a large image from
        // taking disk space.
        if (src.empty() || run("cp --sparse=always " + quote(src) + " " + quote(path)) != 0) path.clear();
    }
    std::vector<uint8_t> read(uint64_t blk) {
        // The buffer starts zeroed at a full block, so callers get F2FS_BLKSIZE bytes even when
        // the file ends early, with zeros for the part not read.
        std::vector<uint8_t> b(F2FS_BLKSIZE);
        FILE *f = fopen(path.c_str(), "rb");
        fseek(f, long(blk * F2FS_BLKSIZE), SEEK_SET);
        size_t got = fread(b.data(), 1, b.size(), f);
        fclose(f);
        b.resize(got == F2FS_BLKSIZE ? got : F2FS_BLKSIZE);
        return b;
    }
    void write(uint64_t blk, const std::vector<uint8_t> &b) {
        // Mode "r+b" changes the block in place; "wb" would cut the image to nothing first.
        FILE *f = fopen(path.c_str(), "r+b");
        fseek(f, long(blk * F2FS_BLKSIZE), SEEK_SET);
        fwrite(b.data(), 1, b.size(), f);
        fclose(f);
    }
    f2fs_super_block sb() {
        f2fs_super_block s;
        // The copy is taken from superblock copy 0 within this one statement, while the temporary
        // vector from read() is still alive.
        memcpy(&s, read(0).data() + F2FS_SUPER_OFFSET, sizeof(s));
        return s;
    }
    void patch_sb(int copy, const std::function<void(f2fs_super_block *)> &fn) {
        // Superblock copy k lies in block k, so the copy number doubles as the block number.
        std::vector<uint8_t> b = read(uint64_t(copy));
        auto *s = reinterpret_cast<f2fs_super_block *>(b.data() + F2FS_SUPER_OFFSET);
        fn(s);
        // The flag is tested after the patch has run, so a patch that changes the feature bits is
        // honoured. Without a new CRC the mount would stop at the checksum and not reach the check
        // the patch aims at.
        if (s->feature.get() & F2FS_FEATURE_SB_CHKSUM)
            s->crc.set(f2fs_crc32_compute(F2FS_CRC_SEED, s, F2FS_SB_CHKSUM_OFFSET));
        write(uint64_t(copy), b);
    }
    // Pack 2 begins one segment of 512 blocks after pack 1: with cp_blkaddr 512 the packs start at
    // blocks 512 and 1024. The address comes from superblock copy 0, so a patch to that field
    // there would move both.
    uint32_t pack_start(int pack) { return sb().cp_blkaddr.get() + (pack == 2 ? 512 : 0); }
    // Changes the first and last checkpoint block of a pack alike and
    // stamps their CRCs again (unless `restamp` is off).
    void patch_cp(int pack, const std::function<void(f2fs_checkpoint *, bool last)> &fn, bool restamp = true) {
        uint32_t start = pack_start(pack);
        auto first = read(start);
        // The block count is taken before any patch runs, so a patch that changes it cannot
        // redirect the second write. With a start of 512 and a count of 8, the blocks patched are
        // 512 and 519.
        uint32_t total = reinterpret_cast<f2fs_checkpoint *>(first.data())->cp_pack_total_block_count.get();
        for (uint32_t blk : {start, start + total - 1}) {
            auto b = read(blk);
            auto *cp = reinterpret_cast<f2fs_checkpoint *>(b.data());
            fn(cp, blk != start);
            // The offset is read after the patch, so the CRC goes where the patched header says it
            // is. Above CP_CHKSUM_OFFSET it would not fit: at 4093 its four bytes would end at
            // 4097, past the 4096-byte block, so stamping is skipped.
            uint32_t ofs = cp->checksum_offset.get();
            if (restamp && ofs <= CP_CHKSUM_OFFSET) put_le32(b.data() + ofs, f2fs_checkpoint_crc(b.data()));
            write(blk, b);
        }
    }
    uint64_t version(int pack) {
        return reinterpret_cast<f2fs_checkpoint *>(read(pack_start(pack)).data())->checkpoint_ver.get();
    }
    // The signed difference orders versions across a wrap: 0 minus 2^64 - 1 is 1, so pack 2 counts
    // as newer. A tie gives pack 1.
    int current_pack() {
        // The fixtures were never remounted: one pack is newer.
        return int64_t(version(2) - version(1)) > 0 ? 2 : 1;
    }
    // The hash is the first 64 characters of the output; cutting there drops the file name that
    // follows it.
    std::string digest() { return run_output("sha256sum " + quote(path)).substr(0, 64); }
};

// Mounts as the imaging module does; `mounted` tells whether to unmount.
struct mount_run {
    // Stays at -99 when device discovery fails, which matches no result a test expects, so that
    // failure shows up too.
    int result = -99;
    std::string messages;
    f2fs_mount_info *sbi = &gfsck.sbi;
    explicit mount_run(const std::string &path, int debug_level = 1, bool with_fsck_init = false, int func = 0,
                       bool version_check = false) {
        // Has to come first, since it resets the settings that the next lines fill in.
        f2fs_init_settings();
        c.func = func;
        c.skip_version_check = !version_check;
        c.read_only = 1;
        c.force = 1;
        c.debug_level = debug_level;
        // Stores a pointer into the caller's string, not a copy. The string must outlive this
        // object, which holds in the tests because the volume_copy is declared first and so
        // destroyed last.
        c.devices[0].path = const_cast<char *>(path.c_str());
        // The mount state is one global, so two mount_run objects must not be alive together: the
        // second would wipe the state the first still has to release. The back pointer is set
        // after this because the memset would clear it.
        memset(&gfsck, 0, sizeof(gfsck));
        gfsck.sbi.fsck = &gfsck;
        captured_messages msgs;
        if (f2fs_get_device_info() == 0) {
            result = f2fs_do_mount(sbi);
            if (result >= 0 && with_fsck_init) fsck_init(sbi);
        }
        // The text is copied out before the capture object ends, so tests can search it later.
        messages = msgs.text();
    }
    // Runs after a refused mount as well, and reads the descriptors from the global settings.
    // Those settings must therefore not be reset while a mount_run is alive. The version
    // descriptor may be negative when no version file was opened, hence the test.
    ~mount_run() {
        f2fs_unmount_volume(sbi);
        fsck_release_state(sbi);
        close(c.devices[0].fd);
        if (c.version_fd >= 0) close(c.version_fd);
    }
    bool said(const std::string &text) const { return messages.find(text) != std::string::npos; }
};

TEST(F2fsMount, CheckpointPackChoice) {
    struct {
        const char *name;
        int64_t v1, v2;           // versions to store; -1 keeps the pack as it is
        bool break_second_last;   // pack 2's last block gets another version
        int expected_pack;
    } cases[] = {
        {"newer second", 5, 6, false, 2},
        {"equal", 7, 7, false, 1},
        {"wrapped", -2, 0, false, 2},  // 2^64 - 1 then 0: the difference is 1
        {"older second", 9, 8, false, 1},
        {"torn second", 5, 6, true, 1},
    };
    for (const auto &t : cases) {
        volume_copy v("populated");
        ASSERT_FALSE(v.path.empty());
        // In the table -2 stands for version 2^64 - 1, which a positive int64_t cannot hold; a
        // plain cast of -2 would give 2^64 - 2 instead.
        uint64_t v1 = t.v1 == -2 ? ~uint64_t(0) : uint64_t(t.v1);
        v.patch_cp(1, [&](f2fs_checkpoint *cp, bool) { cp->checkpoint_ver.set(v1); });
        v.patch_cp(2, [&](f2fs_checkpoint *cp, bool last) {
            // In the torn case the first block gets version 6 and the last gets 7. Both carry a
            // valid CRC, so the mismatch of versions alone makes the mount fall back to pack 1
            // with its older version 5.
            cp->checkpoint_ver.set(uint64_t(t.v2) + (last && t.break_second_last ? 1 : 0));
        });
        mount_run m(v.path);
        ASSERT_EQ(m.result, 0) << t.name << m.messages;
        EXPECT_EQ(m.sbi->current_pack, t.expected_pack) << t.name;
    }
}

TEST(F2fsMount, CheckpointRefusals) {
    struct {
        const char *name;
        std::function<void(volume_copy &)> patch;
        int result;
        const char *message;
    } cases[] = {
        {"crc offset 191 in both packs",
         [](volume_copy &v) {
             // Both packs are patched because one good pack is enough for a mount to succeed. The
             // lowest accepted offset is 192, where the bitmaps begin, so 191 misses it by one.
             for (int p : {1, 2}) v.patch_cp(p, [](f2fs_checkpoint *cp, bool) { cp->checksum_offset.set(191); });
         },
         -1, "\tInvalid CP CRC offset: 191\n"},
        {"crc offset 4093 in both packs",
         [](volume_copy &v) {
             for (int p : {1, 2}) v.patch_cp(p, [](f2fs_checkpoint *cp, bool) { cp->checksum_offset.set(4093); });
         },
         -1, "[f2fs_do_mount:3637] Can't find valid checkpoint\n"},
        {"payload 63",
         [](volume_copy &v) { v.patch_sb(0, [](f2fs_super_block *s) { s->cp_payload.set(63); }); }, -1,
         "[f2fs_do_mount:3637] Can't find valid checkpoint\n"},
        {"bad crc in the current pack only",
         [](volume_copy &v) {
             // The CRC is left stale on purpose, and in the pack that would otherwise win. The
             // mount reports it, takes the other pack and still succeeds.
             v.patch_cp(v.current_pack(), [](f2fs_checkpoint *cp, bool) { cp->valid_node_count.set(99); }, false);
         },
         0, "\tInvalid CP CRC: offset:4092"},
        {"start_sum 506",
         [](volume_copy &v) {
             for (int p : {1, 2}) v.patch_cp(p, [](f2fs_checkpoint *cp, bool) { cp->cp_pack_start_sum.set(506); });
         },
         // The payload is corrected in memory; the bitmaps it would place
         // lie past the checkpoint read, so the volume is not used.
         -1, "\tWrong cp_pack_start_sum(506) or cp_payload(0)\n"},
        {"bitmap size",
         [](volume_copy &v) {
             // The SIT area has 1024 blocks, half of them for each of its two copies. One bit for
             // each of 512 blocks makes 64 bytes, so a size of 8 is refused.
             for (int p : {1, 2}) v.patch_cp(p, [](f2fs_checkpoint *cp, bool) { cp->sit_ver_bitmap_bytesize.set(8); });
         },
         -1, "\tWrong bitmap size: sit(8), nat(64)\n"},
        {"current segment out of range",
         [](volume_copy &v) {
             // The main area has 28672 blocks, which is 56 segments of 512 numbered 0 to 55, so 56
             // is the first number out of range.
             for (int p : {1, 2}) v.patch_cp(p, [](f2fs_checkpoint *cp, bool) { cp->cur_data_segno[1].set(56); });
         },
         -1, "[f2fs_do_mount:3644] Checkpoint is polluted\n"},
        {"user blocks",
         [](volume_copy &v) {
             for (int p : {1, 2}) v.patch_cp(p, [](f2fs_checkpoint *cp, bool) { cp->user_block_count.set(0); });
         },
         -1, "[ASSERT] (sanity_check_ckpt:1372)  --> \tWrong user_block_count(0)\n\n"},
        {"unclean",
         [](volume_copy &v) {
             for (int p : {1, 2})
                 v.patch_cp(p, [](f2fs_checkpoint *cp, bool) {
                     // Clears the one flag and keeps the others. This refusal belongs to the
                     // ordinary run kind; CheckerRunKind makes the same change and expects the
                     // mount to succeed.
                     cp->ckpt_flags.set(cp->ckpt_flags.get() & ~CP_UMOUNT_FLAG);
                 });
         },
         -1, "[f2fs_do_mount:3651] Mount unclean image to replay log first\n"},
    };
    for (const auto &t : cases) {
        volume_copy v("populated");
        ASSERT_FALSE(v.path.empty());
        t.patch(v);
        // Taken after the patch and before the mount, so any difference later can come only from
        // the mount itself.
        std::string before = v.digest();
        mount_run m(v.path);
        EXPECT_EQ(m.result, t.result) << t.name << "\n" << m.messages;
        EXPECT_TRUE(m.said(t.message)) << t.name << "\n" << m.messages;
        EXPECT_EQ(v.digest(), before) << t.name;
        if (std::string(t.name) == "start_sum 506") {
            // The payload lies between the first checkpoint block and the summaries, so a summary
            // start of 506 implies 506 - 1 = 505 payload blocks. The in-memory superblock can
            // still be read after the refusal, as the unmount waits for m's destructor.
            EXPECT_EQ(m.sbi->superblock->cp_payload.get(), 505u);
        }
    }
}

TEST(F2fsMount, SuperblockCopiesAndChecks) {
    struct {
        const char *name;
        std::function<void(volume_copy &)> patch;
        int result;
        std::vector<const char *> messages;
    } cases[] = {
        {"bad magic in copy 0",
         [](volume_copy &v) { v.patch_sb(0, [](f2fs_super_block *s) { s->magic.set(0x12345678); }); }, 0,
         {"Magic Mismatch, valid(0xf2f52010) - read(0x12345678)\n", "\tCan't find a valid F2FS superblock at 0x0\n"}},
        {"both copies bad",
         [](volume_copy &v) {
             // With one copy left intact the mount would use it, as the bad magic case shows, so a
             // refusal needs both copies patched.
             for (int k : {0, 1}) v.patch_sb(k, [](f2fs_super_block *s) { s->log_blocks_per_seg.set(10); });
         },
         -1, {"Invalid log blocks per segment (10)\n", "\tCan't find a valid F2FS superblock at 0x1\n"}},
        {"eight segments",
         [](volume_copy &v) {
             // The smallest layout takes one segment for the superblock, two each for checkpoint,
             // SIT and NAT, one for SSA and one for the main area. That makes 9, so 8 is one
             // short.
             for (int k : {0, 1}) v.patch_sb(k, [](f2fs_super_block *s) { s->segment_count.set(8); });
         },
         -1, {"\tInvalid segment count (8)\n"}},
        {"zero segs_per_sec on a read-only volume",
         [](volume_copy &v) {
             for (int k : {0, 1})
                 v.patch_sb(k, [](f2fs_super_block *s) {
                     // The read-only feature is set together with the zero to show that such
                     // volumes are not excused from this check.
                     s->segs_per_sec.set(0);
                     s->feature.set(s->feature.get() | F2FS_FEATURE_RO);
                 });
         },
         -1, {"\tInvalid segs_per_sec (0) or secs_per_zone (1)\n"}},
        {"area boundary",
         [](volume_copy &v) {
             // The SIT area starts at 1536 and spans 1024 blocks, so the NAT area has to start at
             // 2560; moving it to 2561 leaves a gap of one block.
             for (int k : {0, 1}) v.patch_sb(k, [](f2fs_super_block *s) { s->nat_blkaddr.set(s->nat_blkaddr.get() + 1); });
         },
         -1, {"\tWrong SIT boundary, start(1536) end(2561) blocks(1024)\n"}},
        {"a segment past the main area",
         [](volume_copy &v) {
             // The main area ends at 4096 + 28672 = 32768, while one more segment puts the
             // volume's end at 32768 + 512 = 33280. A surplus is tolerated and corrected in
             // memory, so the mount succeeds and the digest stays the same.
             for (int k : {0, 1}) v.patch_sb(k, [](f2fs_super_block *s) { s->segment_count.set(s->segment_count.get() + 1); });
         },
         0, {"Info: Fix alignment: start(4096) end(33280) block(28672)\n"}},
        {"wrapping area sums",
         [](volume_copy &v) {
             // 2^23 segments of 512 blocks are 2^32 blocks, which vanish in 32-bit arithmetic and
             // would leave the area's end looking right. The refusal depends on the sum being made
             // in 64 bits.
             for (int k : {0, 1})
                 v.patch_sb(k, [](f2fs_super_block *s) { s->segment_count_main.set(s->segment_count_main.get() + (1u << 23)); });
         },
         -1, {"\tWrong MAIN_AREA"}},
    };
    for (const auto &t : cases) {
        volume_copy v("populated");
        ASSERT_FALSE(v.path.empty());
        t.patch(v);
        std::string before = v.digest();
        mount_run m(v.path);
        EXPECT_EQ(m.result, t.result) << t.name << "\n" << m.messages;
        for (const char *msg : t.messages) EXPECT_TRUE(m.said(msg)) << t.name << ": " << msg << "\n" << m.messages;
        EXPECT_EQ(v.digest(), before) << t.name;
    }
}

TEST(F2fsMount, SectorSizeFixUpStaysInMemory) {
    volume_copy v("sector4k");
    ASSERT_FALSE(v.path.empty());
    // Confirms that the image really stores 12, so the 9 seen after the mount must come from the
    // correction.
    EXPECT_EQ(v.sb().log_sectorsize.get(), 12u);
    std::string before = v.digest();
    mount_run m(v.path);
    ASSERT_EQ(m.result, 0) << m.messages;
    EXPECT_EQ(m.sbi->superblock->log_sectorsize.get(), 9u);
    // The two fields have to change together: 2^9 bytes per sector times 2^3 sectors is still a
    // 4096-byte block.
    EXPECT_EQ(m.sbi->superblock->log_sectors_per_block.get(), 3u);
    EXPECT_EQ(v.digest(), before);
}

TEST(F2fsMount, JournalsOverrideTables) {
    // A fresh volume keeps its SIT changes in the checkpoint's journal.
    volume_copy v("fresh");
    ASSERT_FALSE(v.path.empty());
    // The checker state is built as well, since the second half of the test compares its counts.
    mount_run m(v.path, 0, true);
    ASSERT_EQ(m.result, 0) << m.messages;
    f2fs_journal *sit_journal = &CURSEG_I(m.sbi, CURSEG_COLD_DATA)->sum_blk->journal;
    // An empty journal would let the loop below pass without checking anything.
    ASSERT_GT(sit_journal->n_entries.get(), 0);
    for (uint32_t i = 0; i < sit_journal->n_entries.get(); i++) {
        const f2fs_sit_journal_entry &e = sit_journal->sit_entries[i];
        const f2fs_seg_entry *se = get_seg_entry(m.sbi, e.segno.get());
        EXPECT_EQ(se->valid_blocks, sit_entry_valid_blocks(e.se));
        EXPECT_EQ(memcmp(se->valid_bits, e.se.valid_map, SIT_VBLOCK_MAP_SIZE), 0);
        // The SIT block itself still says otherwise for a segment in use.
        f2fs_sit_block blk;
        get_current_sit_page(m.sbi, e.segno.get(), &blk);
        // For a journal entry with no valid blocks the table may well agree, so the two are
        // compared only for segments in use.
        if (sit_entry_valid_blocks(e.se)) {
            // The modulo finds the entry within its SIT block. A block holds 55 entries, so
            // segment 55 is entry 0 of the second block.
            EXPECT_NE(sit_entry_valid_blocks(blk.entries[e.segno.get() % SIT_ENTRY_PER_BLOCK]),
                      sit_entry_valid_blocks(e.se));
        }
    }
    // The checker's copies: SIT bitmap equals the loaded maps, NAT copy
    // counts every node but the node and meta inodes.
    f2fs_check_state *fsck = F2FS_FSCK(m.sbi);
    // Each segment has 512 blocks at one bit each, hence 64 bytes per segment.
    EXPECT_EQ(fsck->sit_area_bitmap_sz, MAIN_SEGS(m.sbi) * 64);
    // These totals are counted from the SIT and NAT entries, while the checkpoint stores its own;
    // a journal left out on either side would make them differ.
    EXPECT_EQ(fsck->sit_block_total, m.sbi->checkpoint->valid_block_count.get());
    EXPECT_EQ(fsck->valid_nat_entry_cnt, m.sbi->checkpoint->valid_node_count.get());
    EXPECT_EQ(fsck->nat_valid_inode_cnt, m.sbi->checkpoint->valid_inode_count.get());
    EXPECT_EQ(fsck->sit_free_segs, m.sbi->checkpoint->free_segment_count.get());
    EXPECT_STREQ(fsck->dentry->name, "/");
}

TEST(F2fsMount, SitJournalCountIsCut) {
    volume_copy v("fresh");
    ASSERT_FALSE(v.path.empty());
    // Compacted summaries: the SIT journal sits at byte 507 of the first
    // summary block; claim seven entries.
    int pack = v.current_pack();
    uint32_t start = v.pack_start(pack);
    auto cp = v.read(start);
    // The summary start is counted from the beginning of the pack, so it is added to the pack's
    // first block.
    uint32_t sum_blk = start + reinterpret_cast<f2fs_checkpoint *>(cp.data())->cp_pack_start_sum.get();
    auto sum = v.read(sum_blk);
    put_le16(sum.data() + COMPACT_SIT_JOURNAL_OFFSET, 7);
    // No CRC needs a new stamp here, as the checkpoint's covers its own block and not the
    // summaries.
    v.write(sum_blk, sum);
    mount_run m(v.path);
    ASSERT_EQ(m.result, 0) << m.messages;
    EXPECT_TRUE(m.said("\tError: build_sit_entries truncate n_sits(7) to SIT_JOURNAL_ENTRIES(6)\n")) << m.messages;
    // After the two-byte count, 505 of the journal's 507 bytes remain. At 78 bytes an entry that
    // leaves room for 6, so a seventh would be read from beyond the journal.
    EXPECT_EQ(CURSEG_I(m.sbi, CURSEG_COLD_DATA)->sum_blk->journal.n_entries.get(), 6);
    EXPECT_EQ(c.fix_errors, 1);
}

// As the checker, the mount also takes unclean volumes (both maps per
// segment) and checks the NAT bits against the free-node-id bitmap.
TEST(F2fsMount, CheckerRunKind) {
    {
        // The inner scopes end each mount before the next one begins, because all of them share
        // the global state.
        volume_copy v("populated");
        ASSERT_FALSE(v.path.empty());
        mount_run m(v.path, 1, false, FSCK);
        ASSERT_EQ(m.result, 0) << m.messages;
        EXPECT_TRUE(m.said("Info: Checked valid nat_bits in checkpoint\n")) << m.messages;
        EXPECT_EQ(c.nat_bits_invalid, 0);
        // A set bit marks a node id as taken. Id 0 is reserved and the root inode is in use, so
        // both must be set.
        EXPECT_EQ(f2fs_test_bit(0, NM_I(m.sbi)->nid_bitmap), 1);
        EXPECT_EQ(f2fs_test_bit(m.sbi->root_ino, NM_I(m.sbi)->nid_bitmap), 1);
        EXPECT_FALSE(f2fs_two_map_mode(m.sbi));
    }
    {
        // The checker's version stamp goes to the superblock only when the
        // volume may be written.
        volume_copy v("populated");
        ASSERT_FALSE(v.path.empty());
        // The image is fed through standard input, so the output does not depend on its path.
        std::string before = run_output("md5sum < " + quote(v.path));
        // Turns the version check on, which the other mounts here skip. The volume is still opened
        // read-only, so the stamp may be reported but must not be written.
        mount_run m(v.path, 1, false, FSCK, true);
        ASSERT_EQ(m.result, 0) << m.messages;
        EXPECT_TRUE(m.said("Info: version timestamp cur:")) << m.messages;
        EXPECT_EQ(run_output("md5sum < " + quote(v.path)), before);
    }
    volume_copy v("populated");
    ASSERT_FALSE(v.path.empty());
    for (int p : {1, 2})
        v.patch_cp(p, [](f2fs_checkpoint *cp, bool) { cp->ckpt_flags.set(cp->ckpt_flags.get() & ~CP_UMOUNT_FLAG); });
    mount_run m(v.path, 1, false, FSCK);
    ASSERT_EQ(m.result, 0) << m.messages;
    ASSERT_TRUE(f2fs_two_map_mode(m.sbi));
    for (uint32_t s = 0; s < MAIN_SEGS(m.sbi); s++) {
        const f2fs_seg_entry *se = get_seg_entry(m.sbi, s);
        // Only the flag was cleared and nothing was written after the checkpoint, so the saved and
        // current maps must agree for every segment.
        EXPECT_EQ(se->saved_valid_blocks, se->valid_blocks);
        EXPECT_EQ(memcmp(se->saved_valid_bits, se->valid_bits, SIT_VBLOCK_MAP_SIZE), 0);
    }
}

TEST(F2fsMount, LargeNatBitmapLayout) {
    volume_copy v("large_nat");
    ASSERT_FALSE(v.path.empty());
    mount_run m(v.path, 0, true);
    ASSERT_EQ(m.result, 0) << m.messages;
    EXPECT_TRUE(m.sbi->checkpoint->ckpt_flags.get() & CP_LARGE_NAT_BITMAP_FLAG);
    // In this layout the CRC stands before the bitmaps, at the lowest allowed offset, instead of
    // at the end of the block.
    EXPECT_EQ(m.sbi->checkpoint->checksum_offset.get(), CP_MIN_CHKSUM_OFFSET);
    // Bitmaps read from the wrong place could select the wrong copies of NAT blocks, which this
    // count would reveal.
    EXPECT_EQ(F2FS_FSCK(m.sbi)->valid_nat_entry_cnt, m.sbi->checkpoint->valid_node_count.get());
}

TEST(F2fsPrinters, LinesAndBoxes) {
    f2fs_init_settings();
    c.debug_level = 1;
    {
        captured_messages msgs;
        // 0x85 is 0x80 + 0x4 + 0x1: nat_bits, compacted_summary and unmount. In the next call the
        // unmount bit is missing, and the line ends with sudden-power-off instead.
        show_checkpoint_flags(0x85);
        show_checkpoint_flags(0x4);
        EXPECT_EQ(msgs.text(), "Info: checkpoint state = 85 :  nat_bits compacted_summary unmount\n"
                               "Info: checkpoint state = 4 :  compacted_summary sudden-power-off\n");
    }
    f2fs_super_block sb;
    memset(&sb, 0, sizeof(sb));
    // 0x801 is 0x800 for sb_checksum plus 0x1 for encrypt.
    sb.feature.set(0x801);
    // The index selects the reason and the value is its count, printed in brackets as
    // fault_inject(2).
    sb.s_stop_reason[1] = 2;
    sb.s_errors[1] = 0x01;  // bit 8
    c.stop_reason_set = c.fs_errors_set = 1;
    {
        captured_messages msgs;
        print_sb_state(&sb);
        print_sb_stop_reason(&sb);
        print_sb_errors(&sb);
        EXPECT_EQ(msgs.text(), "Info: superblock features = 801 :  encrypt sb_checksum\n"
                               "Info: superblock encrypt level = 0, salt = 00000000000000000000000000000000\n"
                               "Info: checkpoint stop reason: fault_inject(2) \n"
                               "Info: fs errors: corrupted_journal \n");
    }
    c.debug_level = 0;
    captured_messages quiet;
    print_raw_sb_info(&sb);
    EXPECT_EQ(quiet.text(), "");
    // Layout mode prints the fields even at debug level 0, where the same call has just printed
    // nothing.
    c.layout_mode = 1;
    print_raw_sb_info(&sb);
    EXPECT_NE(quiet.text().find("magic:                         0\n"), std::string::npos) << quiet.text();
}

}  // namespace

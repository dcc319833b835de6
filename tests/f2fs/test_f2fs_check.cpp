// The checker's rules that need no volume: the hash bucket a directory
// block may hold, the running check of an inode's cached extent, the
// hard-link records, and the dentry hash replacement. The walk itself is
// judged against fsck.f2fs by test_f2fs_check.py.
#include <gtest/gtest.h>

#include <cstring>

#include "f2fs_fsck.h"
#include "f2fs_text.h"
#include "test_f2fs_util.h"

TEST(F2fsCheck, DirentPositionTable) {
    struct {
        uint32_t hash, pgofs;
        uint8_t dir_level;
        uint32_t level, start, end;
        bool inside;
    } cases[] = {
        // dir_level 0: level 0 is one bucket of blocks 0-1, level 1 two of 2-3 and 4-5
        {7, 0, 0, 0, 0, 1, true},
        {7, 1, 0, 0, 0, 1, true},
        {6, 2, 0, 1, 2, 3, true},
        {7, 2, 0, 1, 4, 5, false},
        {7, 5, 0, 1, 4, 5, true},
        // level 2: four buckets from block 6
        {3, 6, 0, 2, 12, 13, false},
        {3, 13, 0, 2, 12, 13, true},
        // dir_level 1: level 0 already has two buckets
        {1, 0, 1, 0, 2, 3, false},
        {1, 3, 1, 0, 2, 3, true},
        // past every level: the last one
        {5, 0xFFFFFFFFu, 0, 62, 0, 0, false},
    };
    for (const auto &k : cases) {
        uint32_t level, start, end;
        bool inside = f2fs_dirent_position(k.hash, k.pgofs, k.dir_level, &level, &start, &end);
        EXPECT_EQ(level, k.level) << k.hash << " at " << k.pgofs;
        if (k.level != 62) {
            EXPECT_EQ(start, k.start) << k.hash << " at " << k.pgofs;
            EXPECT_EQ(end, k.end) << k.hash << " at " << k.pgofs;
        }
        EXPECT_EQ(inside, k.inside) << k.hash << " at " << k.pgofs;
    }
}

// Runs track_extent_match over addresses at file offsets 0, 1, ... and
// the final call; true when the extent was found to mismatch.
static bool extent_mismatch(uint32_t fofs, uint32_t blk, uint32_t len, std::initializer_list<uint32_t> addrs,
                            uint32_t state = 0) {
    inode_walk_state w{};
    w.ext_fofs = fofs;
    w.ext_blk = blk;
    w.ext_len = len;
    w.state = state;
    for (uint32_t a : addrs) {
        track_extent_match(&w, a, 0);
        w.pgofs++;
    }
    track_extent_match(&w, 0, 1);
    return w.state & FSCK_UNMATCHED_EXTENT;
}

TEST(F2fsCheck, ExtentTrackingTable) {
    EXPECT_FALSE(extent_mismatch(0, 100, 3, {100, 101, 102}));
    EXPECT_FALSE(extent_mismatch(1, 100, 2, {50, 100, 101, 7}));
    // a hole inside the extent's range
    EXPECT_TRUE(extent_mismatch(0, 100, 3, {100, 0, 102}));
    EXPECT_TRUE(extent_mismatch(0, 100, 3, {100, NEW_ADDR, 102}));
    // a block of the extent outside its file range
    EXPECT_TRUE(extent_mismatch(1, 100, 2, {101, 100, 101}));
    // a different block inside the range
    EXPECT_TRUE(extent_mismatch(0, 100, 3, {100, 105, 102}));
    // the file ends before the extent does
    EXPECT_TRUE(extent_mismatch(0, 100, 3, {100, 101}));
    // no extent: nothing to match
    EXPECT_FALSE(extent_mismatch(0, 0, 0, {5, 0, 9}));
    // inline data or dentries: any extent is wrong
    EXPECT_TRUE(extent_mismatch(0, 100, 1, {}, FSCK_INLINE_INODE));
}

TEST(F2fsCheck, HardLinkRecords) {
    memset(&gfsck, 0, sizeof(gfsck));
    f2fs_mount_info *sbi = &gfsck.sbi;
    sbi->fsck = &gfsck;
    add_into_hard_link_list(sbi, 5, 3);
    add_into_hard_link_list(sbi, 9, 2);
    add_into_hard_link_list(sbi, 7, 2);
    // descending node ids
    ASSERT_NE(gfsck.hard_link_list, nullptr);
    EXPECT_EQ(gfsck.hard_link_list->nid, 9u);
    EXPECT_EQ(gfsck.hard_link_list->next->nid, 7u);
    EXPECT_EQ(gfsck.hard_link_list->next->next->nid, 5u);

    EXPECT_EQ(find_and_dec_hard_link_list(sbi, 4), -22);
    // three links reached twice: the record stays with one link expected
    EXPECT_EQ(find_and_dec_hard_link_list(sbi, 5), 0);
    hard_link_entry *five = gfsck.hard_link_list->next->next;
    EXPECT_EQ(five->links, 2u);
    EXPECT_EQ(five->actual_links, 2u);
    // the last link found drops the record
    EXPECT_EQ(find_and_dec_hard_link_list(sbi, 5), 0);
    EXPECT_EQ(find_and_dec_hard_link_list(sbi, 9), 0);
    EXPECT_EQ(find_and_dec_hard_link_list(sbi, 7), 0);
    EXPECT_EQ(gfsck.hard_link_list, nullptr);
    EXPECT_EQ(find_and_dec_hard_link_list(sbi, 7), -22);
}

TEST(F2fsCheck, HashCodeReplaced) {
    captured_messages messages;
    f2fs_dir_entry entry{};
    const uint8_t name[] = "some-name";
    uint32_t right = f2fs_dentry_hash(0, 0, name, 9);
    entry.hash_code.set(right);
    EXPECT_EQ(f2fs_check_hash_code(0, 0, &entry, name, 9, 0), 0);
    EXPECT_EQ(messages.text(), "");
    entry.hash_code.set(right ^ 1);
    EXPECT_EQ(f2fs_check_hash_code(0, 0, &entry, name, 9, 0), 1);
    EXPECT_EQ(entry.hash_code.get(), right);
    char want[128];
    snprintf(want, sizeof(want), " --> Mismatch hash_code for \"some-name\" [%x:%x]\n", right ^ 1, right);
    EXPECT_NE(messages.text().find(want), std::string::npos) << messages.text();
    EXPECT_EQ(messages.text().rfind("[FIX] (f2fs_check_hash_code:", 0), 0u) << messages.text();
}

// Filesystem open and close: unsupported features and a pending fsid change
// are refused before any tree is read; a damaged secondary tree costs only a
// warning with a partial open; roots are found, cached and missing as they
// should be; the backup-root flag takes the newest backup slot.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/checksum.h"
#include "base/endian.h"
#include "base/err-ptr.h"
#include "kernel-shared/accessors.h"
#include "kernel-shared/block-groups.h"
#include "kernel-shared/chunk-map.h"
#include "kernel-shared/ctree-items.h"
#include "kernel-shared/ctree-search.h"
#include "kernel-shared/ctree.h"
#include "kernel-shared/extent_io.h"
#include "kernel-shared/fs-handle.h"
#include "kernel-shared/open-close.h"
#include "kernel-shared/root-tree.h"
#include "kernel-shared/super.h"
#include "kernel-shared/transaction.h"
#include "kernel-shared/tree-roots.h"
#include "fixture.h"

using btrfs_fixture::image;
using fixture_cache::read_at;
using fixture_cache::write_at;

namespace {

// Changes the primary super block of an image and fixes its checksum.
void edit_super(const std::string &img, void (*edit)(uint8_t *)) {
    // Only the copy at btrfs_super_info_offset is rewritten; the whole 4096-byte block is read,
    // edited in memory and put back in place.
    std::vector<uint8_t> sb = read_at(img, btrfs_super_info_offset, 4096);
    edit(sb.data());
    // This must follow the edit, since the checksum covers the edited bytes. With a stale one the
    // open could fail on the checksum and never reach the check under test.
    csum_super_block(sb_u16(sb.data(), sb_off_csum_type), sb.data());
    write_at(img, btrfs_super_info_offset, sb.data(), 4096);
}

// Opens the image with stderr captured, replaces *err with what was printed, and returns the
// handle, null on refusal. The caller closes the handle.
btrfs_fs_handle *open_with(const std::string &img, unsigned flags, std::string *err) {
    testing::internal::CaptureStderr();
    ctree_open_args args = {img.c_str(), 0, 0, 0, flags};
    btrfs_fs_handle *fs = open_ctree_with_args(&args);
    *err = testing::internal::GetCapturedStderr();
    return fs;
}

}  // namespace

TEST(BtrfsOpen, UnsupportedFeaturesAndFsidChangesAreRefused) {
    // Each edit ORs one bit in, so the features the image already has stay set. The expected text
    // shows just the unsupported bits in hex: 0x2000 prints as (2000).
    struct {
        const char *what;
        void (*edit)(uint8_t *);
        const char *message;
    } rows[] = {
        {"extent tree v2", [](uint8_t *s) { put_le64(s + sb_off_incompat_flags, sb_u64(s, sb_off_incompat_flags) | 0x2000); },
         "couldn't open because of unsupported option features (2000).\n"},
        {"stripe tree", [](uint8_t *s) { put_le64(s + sb_off_incompat_flags, sb_u64(s, sb_off_incompat_flags) | 0x4000); },
         "couldn't open because of unsupported option features (4000).\n"},
        {"remap tree", [](uint8_t *s) { put_le64(s + sb_off_incompat_flags, sb_u64(s, sb_off_incompat_flags) | 0x20000); },
         "couldn't open because of unsupported option features (20000).\n"},
        {"fsid change", [](uint8_t *s) { put_le64(s + sb_off_flags, sb_u64(s, sb_off_flags) | (1ULL << 35)); },
         "ERROR: Filesystem UUID change in progress\n"},
    };
    for (const auto &r : rows) {
        // A fresh copy for each row keeps the bits of one row out of the next.
        std::string img = btrfs_fixture::scratch_copy("single", "features");
        edit_super(img, r.edit);
        std::string err;
        // The partial flag is passed on purpose: it must not turn these refusals into warnings.
        btrfs_fs_handle *fs = open_with(img, open_ctree_partial, &err);
        EXPECT_EQ(fs, nullptr) << r.what;
        EXPECT_NE(err.find(r.message), std::string::npos) << r.what << ": " << err;
        // A failed EXPECT_EQ does not stop the test, so a handle from an open that wrongly
        // succeeded is still released here.
        close_ctree_fs_info(fs);
        unlink(img.c_str());
    }
}

// Uses a first open to learn where the tree's root block lies on disk, damages it with the
// filesystem closed, then reopens the image without and with the partial flag.
TEST(BtrfsOpen, DamagedChecksumTreeWithAndWithoutPartial) {
    std::string img = btrfs_fixture::scratch_copy("single", "csumtree");
    btrfs_fs_handle *fs = btrfs_fixture::open_image({img});
    ASSERT_NE(fs, nullptr);
    btrfs_root_handle *csum = csum_root_for(fs, 0);
    ASSERT_NE(csum, nullptr);
    // A logical address, saved now because the handle is closed before the damage is done.
    uint64_t bytenr = csum->node->start;
    std::vector<uint64_t> phys;
    // Mirrors count from 1. All copies have to be found, as one good copy left behind could
    // satisfy the read.
    for (int mirror = 1; mirror <= btrfs_copy_count(fs, bytenr, fs->nodesize); mirror++) {
        // Passed by address to the mapping call, so it is set afresh for each mirror.
        uint64_t len = fs->nodesize;
        btrfs_stripe_set *set = nullptr;
        ASSERT_EQ(btrfs_map_logical(fs, map_read, bytenr, &len, &set, mirror, nullptr), 0);
        phys.push_back(set->stripes[0].physical);
        free(set);
    }
    close_ctree_fs_info(fs);
    std::vector<uint8_t> junk(64, 0x77);
    // Overwrites bytes 200 to 263 of each copy. They lie beyond the 101-byte block header but
    // within the checksummed range, so the header stays intact while the checksum no longer
    // matches.
    for (uint64_t p : phys) write_at(img, p + 200, junk.data(), junk.size());

    std::string err;
    fs = open_with(img, 0, &err);
    EXPECT_EQ(fs, nullptr);
    EXPECT_NE(err.find("ERROR: could not setup csum tree\n"), std::string::npos) << err;
    fs = open_with(img, open_ctree_partial, &err);
    ASSERT_NE(fs, nullptr) << err;
    EXPECT_NE(err.find("WARNING: could not setup csum tree, skipping (partial open)\n"), std::string::npos) << err;
    // After a partial open the root and its node both exist, so a null test does not reveal the
    // missing tree; extent_buffer_uptodate does.
    csum = csum_root_for(fs, 0);
    ASSERT_NE(csum, nullptr);
    ASSERT_NE(csum->node, nullptr);
    EXPECT_FALSE(extent_buffer_uptodate(csum->node)) << "an empty block stands for the tree";
    EXPECT_EQ(btrfs_header_nritems(csum->node), 0u);
    close_ctree_fs_info(fs);
    unlink(img.c_str());
}

// A block group item whose end lies past the top of the address space: the
// open is refused (a partial open warns and goes on) instead of walking the
// group items round and round.
TEST(BtrfsOpen, BlockGroupPastTheEndOfTheAddressSpace) {
    std::string img = btrfs_fixture::scratch_copy("single", "bg-wrap");
    btrfs_fs_handle *fs = btrfs_fixture::open_image({img}, open_ctree_writes);
    ASSERT_NE(fs, nullptr);
    block_group *data = nullptr;
    for (rbtree_node *n = rbtree_first(&fs->block_group_cache); n && !data; n = rbtree_next(n)) {
        block_group *bg = rbtree_entry(n, block_group, rb_node);
        if (bg->flags & btrfs_block_group_data) data = bg;
    }
    ASSERT_NE(data, nullptr);
    // Chosen so that start + length wraps in 64 bits to exactly 4096. A walk that continues from a
    // group's end would then go back to a low address and meet the same groups again.
    const uint64_t start = data->start, length = uint64_t(0) - start + 4096;
    trans_handle *trans = btrfs_begin_transaction(fs->tree_root, 1);
    ASSERT_FALSE(is_err_or_null(trans));
    // The length of a block group is the offset of its item key, so the damage is a key change and
    // the item body stays as it is.
    tree_key key = {start, btrfs_block_group_item_key, data->length};
    tree_path *path = btrfs_path_alloc();
    // The last two arguments ask for no extra room and for copy-on-write, so the leaf may be
    // changed within this transaction. A result of 0 means the exact key was found.
    ASSERT_EQ(btrfs_search_slot(trans, block_group_item_root(fs), &key, path, 0, 1), 0);
    key.offset = length;
    // Object id and type stay the same and just the offset grows, so the item keeps its place in
    // the key order.
    btrfs_set_item_key_safe(fs, path, &key);
    btrfs_path_free(path);
    ASSERT_EQ(btrfs_commit_trans(trans, fs->tree_root), 0);
    close_ctree_fs_info(fs);

    std::string err;
    const std::string message = "ERROR: block group " + std::to_string(start) + " length " + std::to_string(length) +
                                " runs past the end of the address space\n";
    fs = open_with(img, 0, &err);
    EXPECT_EQ(fs, nullptr);
    // Joining the strings also checks that the second line directly follows the first. "Structure
    // needs cleaning" is the system's text for EUCLEAN.
    EXPECT_NE(err.find(message + "ERROR: failed to read block groups: Structure needs cleaning\n"), std::string::npos)
        << err;
    fs = open_with(img, open_ctree_partial, &err);
    ASSERT_NE(fs, nullptr) << err;
    EXPECT_NE(err.find(message + "WARNING: failed to read block groups, skipping (partial open)\n"), std::string::npos)
        << err;
    EXPECT_EQ(block_group_containing(fs, start), nullptr);
    close_ctree_fs_info(fs);
    unlink(img.c_str());
}

TEST(BtrfsOpen, RootLookupsAndCaches) {
    btrfs_fs_handle *fs = btrfs_fixture::open_image({image("reflink")});
    ASSERT_NE(fs, nullptr);
    // An offset of all ones asks for the newest root item of the id, whatever its real offset is.
    tree_key sub = {256, btrfs_root_item_key, ~uint64_t(0)};
    btrfs_root_handle *a = btrfs_read_fs_root(fs, &sub);
    ASSERT_FALSE(is_err_or_null(a));
    EXPECT_TRUE(a->state & btrfs_root_shareable);
    EXPECT_EQ(btrfs_read_fs_root(fs, &sub), a) << "the second look-up is cached";
    tree_key quota = {btrfs_quota_tree_objectid, btrfs_root_item_key, 0};
    // Absence is reported as an error pointer holding -2 (ENOENT), not as null.
    EXPECT_EQ(ptr_err(btrfs_read_fs_root(fs, &quota)), -2) << "no quota on this filesystem";
    tree_key fst = {btrfs_free_space_tree_objectid, btrfs_root_item_key, ~uint64_t(0)};
    EXPECT_FALSE(is_err_or_null(btrfs_read_fs_root(fs, &fst)));
    tree_key missing = {4242, btrfs_root_item_key, ~uint64_t(0)};
    EXPECT_EQ(ptr_err(btrfs_read_fs_root(fs, &missing)), -2);
    // The snapshot (257) has several root items only when it was changed;
    // the newest is the one with the highest offset.
    uint8_t item[439];
    tree_key key;
    ASSERT_EQ(btrfs_find_last_root(fs->tree_root, 257, item, &key), 0);
    EXPECT_EQ(key.objectid, 257u);
    EXPECT_EQ(btrfs_find_last_root(fs->tree_root, 4242, item, &key), -2);
    // Block groups: one per chunk, each with its space accounting.
    size_t groups = 0;
    // Each step searches from the end of the previous group, so the loop ends only because start +
    // length keeps growing.
    for (block_group *bg = first_block_group_from(fs, 0); bg; bg = first_block_group_from(fs, bg->start + bg->length)) {
        EXPECT_NE(chunk_map_containing(fs, bg->start), nullptr);
        EXPECT_NE(bg->sinfo, nullptr);
        EXPECT_TRUE(bg->read_only) << "a read-only open has no writable device";
        groups++;
    }
    size_t maps = 0;
    for (range_cache_entry *e = range_cache_first(&fs->mapping_tree); e; e = range_cache_next(e)) maps++;
    EXPECT_EQ(groups, maps);
    block_group *first = first_block_group_from(fs, 0);
    // Length is rounded up to 8 MiB units, then multiplied before dividing. For 128 MiB: 16 units,
    // 16 * 281 = 4496, / 25 = 179; dividing first would give 176.
    EXPECT_EQ(first->to_bitmap_above, uint32_t((first->length + 8 * 1048575) / (8 << 20) * 281 / 25));
    close_ctree_fs_info(fs);

    fs = btrfs_fixture::open_image({image("no-fst")});
    ASSERT_NE(fs, nullptr);
    // The same key was found in the previous image, so the difference comes from the filesystem
    // and not the key.
    EXPECT_EQ(ptr_err(btrfs_read_fs_root(fs, &fst)), -2) << "no free-space tree without its feature";
    close_ctree_fs_info(fs);
}

TEST(BtrfsOpen, BackupRootFlagTakesTheNewestBackupSlot) {
    btrfs_fs_handle *fs = btrfs_fixture::open_image({image("single")}, open_ctree_partial | open_ctree_backup_root);
    ASSERT_NE(fs, nullptr);
    const uint8_t *sb = fs->super_block_copy;
    uint64_t gen = sb_u64(sb, sb_off_generation), best = 0;
    uint64_t want = 0;
    // Picks the highest generation that differs from the super block's own. With generation 12 and
    // slots 9, 10, 11 and 12, slot 11 wins; a slot with generation 0 never does.
    for (int i = 0; i < 4; i++) {
        uint64_t g = get_le64(sb_backup(sb, i) + backup_off_tree_root_gen);
        if (g != gen && g > best) {
            best = g;
            want = get_le64(sb_backup(sb, i) + backup_off_tree_root);
        }
    }
    // Zero means no slot qualified, which would leave the checks below with nothing to compare.
    ASSERT_NE(want, 0u);
    EXPECT_EQ(fs->tree_root->node->start, want);
    // The handle takes its generation from the chosen slot, not from the super block.
    EXPECT_EQ(fs->generation, best);
    close_ctree_fs_info(fs);
}

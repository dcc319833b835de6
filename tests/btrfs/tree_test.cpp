// Tree blocks and tree search on real filesystems: every tree of every
// fixture walked leaf by leaf equals dump-tree's leaves and item counts, on
// the fixture and on a restored image read with the restoring flag; a
// DUP block with a damaged first copy is read from the second; search edge
// cases; a child at the wrong level is refused; the buffer cache keeps
// overlapping blocks apart and reports leaks.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "base/err-ptr.h"
#include "kernel-shared/accessors.h"
#include "kernel-shared/chunk-map.h"
#include "kernel-shared/ctree-items.h"
#include "kernel-shared/ctree-search.h"
#include "kernel-shared/ctree.h"
#include "kernel-shared/extent_io.h"
#include "kernel-shared/fs-handle.h"
#include "kernel-shared/open-close.h"
#include "kernel-shared/tree-block-io.h"
#include "kernel-shared/tree-roots.h"
#include "dump_parse.h"
#include "fixture.h"

using btrfs_fixture::image;
using btrfs_fixture::image_set;

namespace {

// Walks a tree from its smallest key; leaf start -> item count.
std::map<uint64_t, uint64_t> walk_leaves(btrfs_root_handle *root) {
    // Leaves are keyed by their logical start, so the map compares directly with the one parsed
    // from dump-tree, whatever order they were visited in.
    std::map<uint64_t, uint64_t> out;
    tree_path *path = btrfs_path_alloc();
    tree_key key = {0, 0, 0};
    // The all-zero key sorts before the stored keys, so the search normally returns 1 (not found)
    // with the path on the leftmost leaf. That 1 must not end the walk: the loop tests only for a
    // negative value, and btrfs_next_leaf then overwrites ret.
    int ret = btrfs_search_slot(nullptr, root, &key, path, 0, 0);
    EXPECT_GE(ret, 0);
    while (ret >= 0) {
        out[path->nodes[0]->start] = btrfs_header_nritems(path->nodes[0]);
        ret = btrfs_next_leaf(root, path);
        // Zero means the path moved to another leaf. Both 1 (no more leaves) and a negative error
        // leave the loop, and the check after it tells them apart.
        if (ret) break;
    }
    EXPECT_EQ(ret, 1) << "the walk ends at the last leaf";
    btrfs_path_free(path);
    return out;
}

// An error pointer becomes nullptr, so callers need a single null check for a tree that is absent
// or unreadable.
btrfs_root_handle *root_by_id(btrfs_fs_handle *fs, uint64_t id) {
    tree_key key = {id, btrfs_root_item_key, ~uint64_t(0)};
    btrfs_root_handle *r = btrfs_read_fs_root(fs, &key);
    return is_err(r) ? nullptr : r;
}

}  // namespace

// dump-tree supplies both the list of trees and the expected leaves, so the library's walk is
// compared with an independent reading of the same images.
TEST(BtrfsTrees, EveryTreeWalkedLeafByLeafMatchesDumpTree) {
    struct {
        const char *name;
        bool set;
    } cases[] = {{"single", false}, {"dup", false},    {"node-4k", false}, {"node-64k", false}, {"mixed", false},
                 {"reflink", false}, {"csum-sha256", false}, {"raid1", true}, {"raid5", true},  {"raid6", true}};
    for (const auto &c : cases) {
        // A set is several member images and a plain case is one. The same list goes to the
        // library and to dump-tree, so both read the same devices.
        std::vector<std::string> m = c.set ? image_set(c.name) : std::vector<std::string>{image(c.name)};
        btrfs_fs_handle *fs = btrfs_fixture::open_image(m);
        ASSERT_NE(fs, nullptr) << c.name;
        // The superblock points at these two trees and the root tree holds no root item for them,
        // so they cannot come from the parsed ids.
        std::vector<uint64_t> ids = {btrfs_root_tree_objectid, btrfs_chunk_tree_objectid};
        std::set<uint64_t> seen;
        // One id can have several root items; the set keeps the first and avoids walking that tree
        // again.
        for (uint64_t id : dump_parse::root_item_ids(btrfs_fixture::dump_tree("-t root", m)))
            if (seen.insert(id).second) ids.push_back(id);
        // Two ids are put in by hand, so this demands at least six from the dump. Without it, a
        // parse that found nothing would still pass on two trees.
        EXPECT_GE(ids.size(), 8u) << c.name;
        for (uint64_t id : ids) {
            btrfs_root_handle *root = root_by_id(fs, id);
            ASSERT_NE(root, nullptr) << c.name << " tree " << id;
            // The id goes to the tool as unsigned decimal, so tree -9 is asked for as
            // 18446744073709551607. The failure message casts it back to the signed form.
            auto expect = dump_parse::leaves(btrfs_fixture::dump_tree("-t " + std::to_string(id), m));
            EXPECT_EQ(walk_leaves(root), expect) << c.name << " tree " << int64_t(id);
        }
        close_ctree_fs_info(fs);
    }
}

// A restored metadata image keeps every tree block at its logical address
// on the first member. With the restoring flag the reader takes blocks from
// there: such an image made from a fixture opens, and every tree walks as
// dump-tree shows the fixture's; without the flag the same image cannot be
// opened, since nothing lies where the chunks map the blocks.
TEST(BtrfsTrees, RestoringOpenReadsEveryBlockAtItsLogicalAddress) {
    std::string img = image("single");
    std::vector<std::string> m = {img};
    std::vector<dump_parse::chunk> chunks = dump_parse::chunks(btrfs_fixture::dump_tree("-t chunk", m));
    std::string extents = btrfs_fixture::dump_tree("-t extent", m);
    // The process id in the name keeps test processes that run at the same time from sharing the
    // file.
    std::string restored = fixture_cache::dir("btrfs") + "/restored." + std::to_string(getpid()) + ".img";
    // truncate makes a sparse file: whatever is not copied below reads back as zeros.
    ASSERT_EQ(fixture_cache::run("truncate -s 256M " + fixture_cache::quote(restored)), 0);
    // The superblock is copied unchanged, so its tree addresses are still the fixture's logical
    // ones.
    std::vector<uint8_t> super = fixture_cache::read_at(img, 65536, 4096);
    fixture_cache::write_at(restored, 65536, super.data(), super.size());
    std::string super_text;
    fixture_cache::run("btrfs inspect-internal dump-super " + fixture_cache::quote(img), &super_text);
    std::smatch size;
    ASSERT_TRUE(std::regex_search(super_text, size, std::regex(R"(\nnodesize\s+(\d+))")));
    uint32_t nodesize = uint32_t(std::stoul(size[1]));
    // The objectid of a METADATA_ITEM is the block's logical address, and its offset is the level,
    // not a length. That is why the block size has to be taken from the superblock dump.
    std::regex block(R"(key \((\d+) METADATA_ITEM \d+\))");
    int blocks = 0;
    for (auto it = std::sregex_iterator(extents.begin(), extents.end(), block); it != std::sregex_iterator(); ++it) {
        uint64_t logical = std::stoull((*it)[1]);
        const dump_parse::chunk *c = nullptr;
        // A chunk covers the half-open range from start to start + length, so an address equal to
        // the end belongs to the next chunk.
        for (const dump_parse::chunk &k : chunks)
            if (logical >= k.start && logical < k.start + k.length) c = &k;
        ASSERT_NE(c, nullptr) << logical;
        // The physical place is the first stripe's offset plus the distance into the chunk: a
        // block 32768 bytes into a chunk whose stripe begins at 38797312 is read from 38830080.
        // Plain addition is enough because this one-member fixture does not stripe data over
        // devices.
        std::vector<uint8_t> b = fixture_cache::read_at(img, c->stripes[0].second + logical - c->start, nodesize);
        fixture_cache::write_at(restored, logical, b.data(), b.size());
        blocks++;
    }
    // Guards against a changed dump format: if the pattern matched nothing, the plain open below
    // would fail for the wrong reason.
    ASSERT_GT(blocks, 10);
    testing::internal::CaptureStderr();
    btrfs_fs_handle *plain = btrfs_fixture::open_image({restored});
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(plain, nullptr);
    // EXPECT_EQ does not stop the test, so a handle that was opened against expectation still has
    // to be closed.
    if (plain) close_ctree_fs_info(plain);
    btrfs_fs_handle *fs = btrfs_fixture::open_image({restored}, open_ctree_partial | open_ctree_restore);
    ASSERT_NE(fs, nullptr);
    std::vector<uint64_t> ids = {btrfs_root_tree_objectid, btrfs_chunk_tree_objectid};
    for (uint64_t id : dump_parse::root_item_ids(btrfs_fixture::dump_tree("-t root", m))) ids.push_back(id);
    for (uint64_t id : ids) {
        btrfs_root_handle *root = root_by_id(fs, id);
        ASSERT_NE(root, nullptr) << "tree " << id;
        // Leaf starts are logical addresses, so they are the same in both images and the fixture's
        // dump serves as the expected value without translation.
        EXPECT_EQ(walk_leaves(root), dump_parse::leaves(btrfs_fixture::dump_tree("-t " + std::to_string(id), m)))
            << "tree " << int64_t(id);
    }
    close_ctree_fs_info(fs);
    unlink(restored.c_str());
}

// A report names the line its check has always been reported with,
// wherever this code keeps it; checks that share a helper keep their own.
TEST(BtrfsTreesDeathTest, ReportsNameTheLinesOfTheirChecks) {
    // In this style each death check runs the test binary again up to that statement. The child
    // therefore builds its own handle and path, and nothing it changes reaches the parent.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    btrfs_fs_handle *fs = btrfs_fixture::open_image({image("single")});
    ASSERT_NE(fs, nullptr);
    tree_key key = {256, btrfs_inode_item_key, 0};
    tree_path *path = btrfs_path_alloc();
    path->lowest_level = 1;
    // This call produces two reports: the assertion is only a warning and the search goes on, then
    // cow 0 with ins_len 1 hits the BUG_ON and ends the process. EXPECT_DEATH matches a part of
    // stderr, so the same call is made twice, once for each report.
    EXPECT_DEATH(btrfs_search_slot(nullptr, fs->fs_root, &key, path, 1, 0),
                 "ctree.c:1324: btrfs_search_slot: Warning: assertion `lowest_level && ins_len > 0` failed");
    EXPECT_DEATH(btrfs_search_slot(nullptr, fs->fs_root, &key, path, 1, 0),
                 "ctree.c:1342: btrfs_search_slot: BUG_ON `!cow && ins_len` triggered");
    // Back to 0, or the later search would stop above the leaf and leave no leaf in nodes[0] to
    // take the item count from.
    path->lowest_level = 0;
    tree_key reloc = {uint64_t(-8), btrfs_root_item_key, ~uint64_t(0)};
    EXPECT_DEATH(btrfs_read_fs_root(fs, &reloc),
                 "disk-io.c:821: btrfs_read_fs_root: BUG_ON `location->objectid == BTRFS_TREE_RELOC_OBJECTID`");
    ASSERT_EQ(btrfs_search_slot(nullptr, fs->fs_root, &key, path, 0, 0), 0);
    // The first slot out of range: with 10 items the valid slots are 0 to 9 and this is 10.
    path->slots[0] = int(btrfs_header_nritems(path->nodes[0]));
    EXPECT_DEATH(btrfs_extend_item(path, 1), "ctree.c:2665: btrfs_extend_item: BUG_ON `slot >= nritems`");
    EXPECT_DEATH(btrfs_truncate_item(path, 1, 1), "ctree.c:2577: btrfs_truncate_item: BUG_ON `slot >= nritems`");
    // A negative slot has its own check in btrfs_truncate_item, with its own line number.
    path->slots[0] = -1;
    EXPECT_DEATH(btrfs_truncate_item(path, 1, 1), "ctree.c:2576: btrfs_truncate_item: BUG_ON `slot < 0`");
    btrfs_path_free(path);
    close_ctree_fs_info(fs);
}

TEST(BtrfsTrees, DupBlockWithDamagedFirstCopyIsReadFromTheSecond) {
    // The test damages the image, so it works on a scratch copy and not on the shared fixture.
    std::string img = btrfs_fixture::scratch_copy("dup", "dupcopy");
    btrfs_fs_handle *fs = btrfs_fixture::open_image({img});
    ASSERT_NE(fs, nullptr);
    uint64_t bytenr = fs->fs_root->node->start;
    uint64_t phys[2];
    // Mirrors count from 1, the array from 0. The length is passed by address and so is set afresh
    // for each call; the stripe set belongs to the caller, who frees it.
    for (int mirror = 1; mirror <= 2; mirror++) {
        uint64_t len = fs->nodesize;
        btrfs_stripe_set *set = nullptr;
        ASSERT_EQ(btrfs_map_logical(fs, map_read, bytenr, &len, &set, mirror, nullptr), 0);
        phys[mirror - 1] = set->stripes[0].physical;
        free(set);
    }
    // If both mirrors mapped to one place, the damage below would hit the only copy.
    ASSERT_NE(phys[0], phys[1]);
    uint32_t nodesize = fs->nodesize;
    close_ctree_fs_info(fs);
    std::vector<uint8_t> good = fixture_cache::read_at(img, phys[1], nodesize);
    // Offset 300 lies behind the checksum field and the block header, in the part the checksum
    // covers. XOR with 0xFF inverts all eight bits (0x0F becomes 0xF0), so the byte differs
    // whatever it held.
    uint8_t flip = good[300] ^ 0xFF;
    fixture_cache::write_at(img, phys[0] + 300, &flip, 1);

    testing::internal::CaptureStderr();
    // Opening reads the top block of the filesystem tree, so the checksum report is printed here
    // and the capture has to start before it.
    fs = btrfs_fixture::open_image({img});
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_NE(fs, nullptr) << err;
    std::string line = "checksum verify failed on " + std::to_string(bytenr) + " wanted ";
    size_t at = err.find(line);
    EXPECT_NE(at, std::string::npos) << err;
    // A second line would mean that the damaged copy was tried again or that the good one failed
    // too. If the first search found nothing, at + 1 wraps to 0 and this one simply starts from
    // the beginning.
    EXPECT_EQ(err.find(line, at + 1), std::string::npos) << "one line for the damaged copy";
    extent_buffer *eb = fs->fs_root->node;
    EXPECT_TRUE(extent_buffer_uptodate(eb));
    EXPECT_EQ(memcmp(eb->data, good.data(), nodesize), 0);
    close_ctree_fs_info(fs);
    unlink(img.c_str());
}

TEST(BtrfsTrees, SearchEdgeCases) {
    btrfs_fs_handle *fs = btrfs_fixture::open_image({image("single")});
    ASSERT_NE(fs, nullptr);
    btrfs_root_handle *root = fs->fs_root;
    // The cases below look at a slot above the leaf and stop at level 1, which a tree made of a
    // single leaf could not offer.
    ASSERT_GE(btrfs_header_level(root->node), 1) << "the fixture's filesystem tree has nodes";
    tree_path *path = btrfs_path_alloc();

    // Larger than every key: the slot is one past the last item of the last leaf.
    tree_key big = {~uint64_t(0), 0xFF, ~uint64_t(0)};
    EXPECT_EQ(btrfs_search_slot(nullptr, root, &big, path, 0, 0), 1);
    EXPECT_EQ(path->slots[0], int(btrfs_header_nritems(path->nodes[0])));
    EXPECT_EQ(btrfs_next_leaf(root, path), 1) << "no leaf after the last one";
    // The path is used for all the searches; each release drops the blocks held by the last one
    // before the next begins.
    btrfs_path_release(path);

    // A key smaller than the first pointer's key keeps slot 0 in the node.
    tree_key small = {0, 0, 0};
    EXPECT_EQ(btrfs_search_slot(nullptr, root, &small, path, 0, 0), 1);
    EXPECT_EQ(path->slots[btrfs_header_level(root->node)], 0);
    EXPECT_EQ(path->slots[0], 0);
    btrfs_path_release(path);

    // The root directory inode exists; lowest_level 1 stops above the leaf.
    tree_key dir = {256, btrfs_inode_item_key, 0};
    EXPECT_EQ(btrfs_search_slot(nullptr, root, &dir, path, 0, 0), 0);
    btrfs_path_release(path);
    path->lowest_level = 1;
    // The key exists, yet the result is 1, because the search ends before it can compare leaf
    // items. No leaf is read, so nodes[0] stays null.
    EXPECT_EQ(btrfs_search_slot(nullptr, root, &dir, path, 0, 0), 1);
    EXPECT_EQ(path->nodes[0], nullptr);
    btrfs_path_release(path);
    EXPECT_EQ(path->lowest_level, 0) << "release resets the settings";

    // Nearest items in both directions and the typed look-ups.
    tree_key between = {256, btrfs_inode_item_key, 1};
    // The fourth argument chooses the direction, 1 for the next higher item and 0 for the next
    // lower; the last one allows the other direction when there is none.
    ASSERT_EQ(btrfs_search_nearest(root, &between, path, 1, 0), 0);
    tree_key k;
    btrfs_item_key_to_cpu(path->nodes[0], &k, path->slots[0]);
    EXPECT_GT(btrfs_comp_cpu_keys(&k, &between), 0);
    btrfs_path_release(path);
    ASSERT_EQ(btrfs_search_nearest(root, &between, path, 0, 0), 0);
    btrfs_item_key_to_cpu(path->nodes[0], &k, path->slots[0]);
    EXPECT_EQ(k.objectid, 256u);
    EXPECT_EQ(k.type, btrfs_inode_item_key);
    btrfs_path_release(path);
    EXPECT_EQ(btrfs_search_nearest(root, &small, path, 0, 0), 1) << "nothing before the first key";
    btrfs_path_release(path);
    EXPECT_EQ(btrfs_search_nearest(root, &small, path, 0, 1), 0) << "return_any turns upwards";
    btrfs_path_release(path);
    tree_key found;
    // The look-up starts at offset 0 and takes the next item of that inode and type. The root
    // directory is its own parent, so its reference has offset 256.
    EXPECT_EQ(btrfs_lookup_item_key(root, nullptr, 256, 0, btrfs_inode_ref_key, &found), 0);
    EXPECT_EQ(found.offset, 256u);
    // A directory has no file extents, so the next item is of another type or inode and the result
    // is 1, not an error.
    EXPECT_EQ(btrfs_lookup_item_key(root, nullptr, 256, 0, btrfs_extent_data_key, &found), 1);

    // Stepping back to the last INODE_ITEM at or below a key crosses leaves.
    ASSERT_EQ(btrfs_search_slot(nullptr, root, &big, path, 0, 0), 1);
    // The path starts one past the last item, so the step back must come before any item is read.
    // 256 is the lowest inode to go back to, and the last inode item found lies above it.
    ASSERT_EQ(btrfs_step_back_to_type(root, path, 256, btrfs_inode_item_key), 0);
    btrfs_item_key_to_cpu(path->nodes[0], &k, path->slots[0]);
    EXPECT_EQ(k.type, btrfs_inode_item_key);
    EXPECT_GT(k.objectid, 256u);
    btrfs_path_free(path);
    close_ctree_fs_info(fs);
}

TEST(BtrfsTrees, ChildAtTheWrongLevelIsRefused) {
    btrfs_fs_handle *fs = btrfs_fixture::bare_handle(image("single"));
    // A cached, up-to-date "child" that claims level 1 under a level-1 node.
    uint64_t child_at = 1 << 22;
    // The block is in the cache and marked up to date, so read_child_block can take it without
    // reading the device. Its address and generation 7 agree with the parent's pointer, which
    // leaves the level as the only mismatch: a child of a level-1 node must be at level 0.
    extent_buffer *child = get_extent_buffer(fs, child_at, fs->nodesize);
    btrfs_set_header_bytenr(child, child_at);
    btrfs_set_header_level(child, 1);
    btrfs_set_header_generation(child, 7);
    mark_extent_buffer_uptodate(child);
    extent_buffer *node = alloc_private_extent_buffer(fs, 1 << 23, fs->nodesize);
    btrfs_set_header_level(node, 1);
    btrfs_set_header_nritems(node, 1);
    btrfs_set_node_blockptr(node, 0, child_at);
    btrfs_set_node_ptr_generation(node, 0, 7);
    testing::internal::CaptureStderr();
    extent_buffer *got = read_child_block(node, 0);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(is_err(got));
    EXPECT_NE(err.find("ERROR: child eb corrupted: parent bytenr=8388608 item=0 parent level=1 child bytenr=4194304 "
                       "child level=1"),
              std::string::npos)
        << err;
    // The node has one item, so only slot 0 is valid. A slot out of range gives nullptr and a bad
    // child gives an error pointer, so a caller has to tell the two apart.
    EXPECT_EQ(read_child_block(node, 1), nullptr) << "past the last slot";
    EXPECT_EQ(read_child_block(node, -1), nullptr);
    // The reference goes back before the handle is freed, since freeing reports blocks that are
    // still referenced as leaks.
    put_extent_buffer(child);
    discard_extent_buffer(node);
    btrfs_fixture::free_bare_handle(fs);
}

TEST(BtrfsTrees, BufferCacheOverlapsAndLeaks) {
    btrfs_fs_handle *fs = btrfs_fixture::bare_handle();
    extent_buffer *a = get_extent_buffer(fs, 65536, 16384);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(lookup_extent_buffer(fs, 65536 + 4096), nullptr) << "an address inside another block";
    // The first block covers 65536 up to 81920 and this one would cover 69632 up to 86016. While
    // the first is referenced it cannot be evicted, so the request fails.
    EXPECT_EQ(get_extent_buffer(fs, 65536 + 4096, 16384), nullptr) << "overlaps a referenced block";
    // The look-up takes a reference of its own, hence the put after it; the one held through a
    // remains.
    extent_buffer *again = lookup_extent_buffer(fs, 65536);
    EXPECT_EQ(again, a);
    put_extent_buffer(again);
    EXPECT_EQ(fs->eb_cache.cache_size, 16384u);
    put_extent_buffer(a);  // unreferenced: stays cached, then gives way
    // This evicts the first block, so a must not be used from here on. The cache size staying at
    // 16384 instead of growing to 32768 shows that it went.
    extent_buffer *b = get_extent_buffer(fs, 65536 + 4096, 16384);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(fs->eb_cache.cache_size, 16384u);
    testing::internal::CaptureStderr();
    btrfs_fixture::free_bare_handle(fs);  // b still referenced
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "extent buffer leak: start 69632 len 16384\n");
}

TEST(BtrfsTrees, BadAddressAndFailedReadsLeaveNothingCached) {
    btrfs_fs_handle *fs = btrfs_fixture::open_image({image("single")});
    ASSERT_NE(fs, nullptr);
    testing::internal::CaptureStderr();
    extent_buffer *eb = btrfs_read_tree_block(fs, 0, nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "ERROR: tree block bytenr 0 is not aligned to sectorsize 4096\n");
    EXPECT_EQ(ptr_err(eb), -5);
    // A tree block read with the wrong parent generation: every copy fails.
    tree_block_check check = {};
    // No block can be newer than the filesystem's generation, so this one is wrong for every copy
    // although the checksums are good.
    check.transid = fs->generation + 100;
    uint64_t at = fs->fs_root->node->start;
    // The address is saved first because the root gives up its node here. Dropping the root's
    // reference and then discarding the cached block, with the reference the look-up took, makes
    // the next read go to the device.
    drop_root_blocks(fs->fs_root);
    discard_extent_buffer(lookup_extent_buffer(fs, at));
    testing::internal::CaptureStderr();
    eb = btrfs_read_tree_block(fs, at, &check);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(ptr_err(eb), -5);
    size_t lines = 0;
    // Each search starts one character after the last match, so the loop counts every report once
    // and ends when none is left.
    for (size_t p = err.find("parent transid verify failed on"); p != std::string::npos;
         p = err.find("parent transid verify failed on", p + 1))
        lines++;
    EXPECT_EQ(lines, 2u) << "one line per copy: " << err;
    EXPECT_EQ(lookup_extent_buffer(fs, at), nullptr) << "no stale copy stays cached";
    close_ctree_fs_info(fs);
}

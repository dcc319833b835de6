// Extent references, delayed references, allocation and the free space tree
// on scratch copies of real filesystems: references that go inline and then
// keyed and come back, queued changes that cancel or must fail, what the
// allocator never hands out, the free-range counts of the free space tree,
// and freed extents handed back one at a time. Cases that commit end with
// Debian's checker.
#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>
#include <set>
#include <string>
#include <vector>

#include "base/err-ptr.h"
#include "kernel-shared/accessors.h"
#include "kernel-shared/block-groups.h"
#include "kernel-shared/chunk-map.h"
#include "kernel-shared/ctree-items.h"
#include "kernel-shared/ctree-search.h"
#include "kernel-shared/ctree.h"
#include "kernel-shared/delayed-ref.h"
#include "kernel-shared/extent-alloc.h"
#include "kernel-shared/extent-io-tree.h"
#include "kernel-shared/extent-tree.h"
#include "kernel-shared/extent_io.h"
#include "kernel-shared/free-space-tree.h"
#include "kernel-shared/file-item.h"
#include "kernel-shared/fs-handle.h"
#include "kernel-shared/open-close.h"
#include "kernel-shared/super.h"
#include "kernel-shared/transaction.h"
#include "kernel-shared/tree-roots.h"
#include "dump_parse.h"
#include "fixture.h"
#include "fixture_cache.h"
#include "write_e2e.h"

namespace {

struct opened {
    std::string img;
    btrfs_fs_handle *fs = nullptr;
    explicit opened(const std::string &name) {
        img = btrfs_fixture::scratch_copy(name, "refs");
        fs = btrfs_fixture::open_image({img}, open_ctree_writes);
    }
    ~opened() {
        if (fs) close_ctree_fs_info(fs);
        unlink(img.c_str());
    }
    bool check() const { return fixture_cache::run("btrfs check --readonly '" + img + "' >/dev/null 2>&1") == 0; }
};

// The first regular file extent of the filesystem tree: disk start and length.
std::pair<uint64_t, uint64_t> first_data_extent(btrfs_fs_handle *fs) {
    tree_path *path = btrfs_path_alloc();
    tree_key key = {0, 0, 0};
    int ret = btrfs_search_slot(nullptr, fs->fs_root, &key, path, 0, 0);
    std::pair<uint64_t, uint64_t> found = {0, 0};
    while (ret >= 0 && !found.first) {
        extent_buffer *leaf = path->nodes[0];
        if (path->slots[0] >= int(btrfs_header_nritems(leaf))) {
            if (btrfs_next_leaf(fs->fs_root, path)) break;
            continue;
        }
        btrfs_item_key_to_cpu(leaf, &key, path->slots[0]);
        unsigned long fi = btrfs_item_ptr_offset(leaf, path->slots[0]);
        if (key.type == btrfs_extent_data_key && eb_get_u8(leaf, fi, 20) == 1 && eb_get_u64(leaf, fi, 21))
            found = {eb_get_u64(leaf, fi, 21), eb_get_u64(leaf, fi, 29)};
        path->slots[0]++;
    }
    btrfs_path_free(path);
    return found;
}

// Keyed data references of an extent in the extent tree (by root, or with
// `type` the shared ones, by parent).
int keyed_data_refs(btrfs_fs_handle *fs, uint64_t bytenr, uint8_t type = btrfs_extent_data_ref_key) {
    tree_path *path = btrfs_path_alloc();
    tree_key key = {bytenr, type, 0};
    int n = 0;
    int ret = btrfs_search_slot(nullptr, extent_root_for(fs, bytenr), &key, path, 0, 0);
    while (ret >= 0) {
        extent_buffer *leaf = path->nodes[0];
        if (path->slots[0] >= int(btrfs_header_nritems(leaf))) {
            if (btrfs_next_leaf(extent_root_for(fs, bytenr), path)) break;
            continue;
        }
        btrfs_item_key_to_cpu(leaf, &key, path->slots[0]++);
        if (key.objectid != bytenr) break;
        if (key.type == type) n++;
    }
    btrfs_path_free(path);
    return n;
}

uint32_t free_extent_count(trans_handle *trans, block_group *bg) {
    tree_path *path = btrfs_path_alloc();
    long info = find_free_space_info(trans, trans->fs_info, bg, path, 0);
    uint32_t n = info < 0 ? ~0u : eb_get_u32(path->nodes[0], info, 0);
    btrfs_path_free(path);
    return n;
}

}  // namespace

// A data extent takes references inline while its item has room, then keyed
// ones; dropping them all brings it back to where it was.
TEST(BtrfsExtentRefs, DataReferencesGoInlineThenKeyedAndBack) {
    opened o("single");
    ASSERT_NE(o.fs, nullptr);
    auto [bytenr, len] = first_data_extent(o.fs);
    ASSERT_NE(bytenr, 0u);
    uint64_t refs0 = 0, flags = 0;
    ASSERT_EQ(btrfs_lookup_extent_info(nullptr, o.fs, bytenr, len, 0, &refs0, &flags), 0);
    EXPECT_TRUE(flags & btrfs_extent_flag_data);
    trans_handle *trans = btrfs_begin_transaction(o.fs->fs_root, 1);
    const uint64_t n = 60;
    for (uint64_t i = 0; i < n; i++)
        ASSERT_EQ(btrfs_inc_extent_ref(trans, bytenr, len, 0, 5, 100000 + i, 0), 0) << i;
    uint64_t refs = 0;
    ASSERT_EQ(btrfs_lookup_extent_info(trans, o.fs, bytenr, len, 0, &refs, &flags), 0);
    EXPECT_EQ(refs, refs0 + n);
    int keyed = keyed_data_refs(o.fs, bytenr);
    EXPECT_GT(keyed, 0);
    EXPECT_LT(keyed, int(n));
    // Room an inline reference leaves is not taken again: once a reference
    // of the extent is keyed, every later one is keyed too.
    ASSERT_EQ(btrfs_free_extent(trans, bytenr, len, 0, 5, 100000, 0), 0);
    ASSERT_EQ(btrfs_inc_extent_ref(trans, bytenr, len, 0, 5, 100000, 0), 0);
    EXPECT_EQ(keyed_data_refs(o.fs, bytenr), keyed + 1);
    // A second reference of the same identity raises its count.
    ASSERT_EQ(btrfs_inc_extent_ref(trans, bytenr, len, 0, 5, 100000, 0), 0);
    ASSERT_EQ(btrfs_free_extent(trans, bytenr, len, 0, 5, 100000, 0), 0);
    for (uint64_t i = 0; i < n; i++) ASSERT_EQ(btrfs_free_extent(trans, bytenr, len, 0, 5, 100000 + i, 0), 0) << i;
    ASSERT_EQ(btrfs_lookup_extent_info(trans, o.fs, bytenr, len, 0, &refs, &flags), 0);
    EXPECT_EQ(refs, refs0);
    EXPECT_EQ(keyed_data_refs(o.fs, bytenr), 0);
    ASSERT_EQ(btrfs_commit_trans(trans, o.fs->fs_root), 0);
    EXPECT_TRUE(o.check());
}

// References by parent leaf go keyed the same way, each counting how often
// its leaf holds the extent.
TEST(BtrfsExtentRefs, SharedDataReferencesGoKeyedAndBack) {
    opened o("single");
    ASSERT_NE(o.fs, nullptr);
    auto [bytenr, len] = first_data_extent(o.fs);
    ASSERT_NE(bytenr, 0u);
    uint64_t refs0 = 0, refs = 0, flags = 0;
    ASSERT_EQ(btrfs_lookup_extent_info(nullptr, o.fs, bytenr, len, 0, &refs0, &flags), 0);
    trans_handle *trans = btrfs_begin_transaction(o.fs->fs_root, 1);
    const uint64_t n = 100, leaf = uint64_t(1) << 40;
    for (uint64_t i = 0; i < n; i++)
        ASSERT_EQ(btrfs_inc_extent_ref(trans, bytenr, len, leaf + i * o.fs->nodesize, 5, 300, 0), 0) << i;
    int keyed = keyed_data_refs(o.fs, bytenr, btrfs_shared_data_ref_key);
    EXPECT_GT(keyed, 0);
    EXPECT_LT(keyed, int(n));
    // The last leaf holds the extent twice: one item counting two.
    uint64_t last = leaf + (n - 1) * o.fs->nodesize;
    ASSERT_EQ(btrfs_inc_extent_ref(trans, bytenr, len, last, 5, 300, 0), 0);
    EXPECT_EQ(keyed_data_refs(o.fs, bytenr, btrfs_shared_data_ref_key), keyed);
    ASSERT_EQ(btrfs_free_extent(trans, bytenr, len, last, 5, 300, 0), 0);
    for (uint64_t i = 0; i < n; i++)
        ASSERT_EQ(btrfs_free_extent(trans, bytenr, len, leaf + i * o.fs->nodesize, 5, 300, 0), 0) << i;
    ASSERT_EQ(btrfs_lookup_extent_info(trans, o.fs, bytenr, len, 0, &refs, &flags), 0);
    EXPECT_EQ(refs, refs0);
    EXPECT_EQ(keyed_data_refs(o.fs, bytenr, btrfs_shared_data_ref_key), 0);
    ASSERT_EQ(btrfs_commit_trans(trans, o.fs->fs_root), 0);
    EXPECT_TRUE(o.check());
}

// The record sizes of the queued records are made and released whole, as
// often as asked.
TEST(BtrfsExtentRefs, QueuedRecordSizesMadeAndReleased) {
    for (int round = 0; round < 2; round++) {
        EXPECT_EQ(delayed_ref_sizes_init(), 0);
        delayed_ref_sizes_exit();
    }
    delayed_ref_sizes_exit();
}

TEST(BtrfsExtentRefs, QueuedChangesCancelOrFail) {
    opened o("single");
    ASSERT_NE(o.fs, nullptr);
    space_info *meta = space_info_for_flags(o.fs, btrfs_block_group_metadata);
    ASSERT_NE(meta, nullptr);
    trans_handle *trans = btrfs_begin_transaction(o.fs->tree_root, 1);
    // A new block dropped before its extent item exists: the two changes
    // cancel, its space stays pinned until the commit, its reservation returns.
    tree_key zero = {0, 0, 0};
    extent_buffer *eb = btrfs_alloc_tree_block(trans, o.fs->tree_root, 0, 1, &zero, 0, 0, 0);
    ASSERT_FALSE(is_err(eb));
    EXPECT_EQ(meta->bytes_reserved, o.fs->nodesize);
    uint64_t start = eb->start;
    ASSERT_EQ(btrfs_free_extent(trans, start, eb->len, 0, 1, 0, 0), 0);
    put_extent_buffer(eb);
    ASSERT_EQ(btrfs_run_delayed_refs(trans, -1), 0);
    EXPECT_EQ(meta->bytes_reserved, 0u);
    EXPECT_TRUE(range_has_bits(&o.fs->pinned_extents, start, start + o.fs->nodesize - 1, extent_dirty, 0, nullptr));
    uint64_t refs = 0, flags = 0;
    EXPECT_EQ(btrfs_lookup_extent_info(trans, o.fs, start, 0, 1, &refs, &flags), -5);
    // The log tree's blocks are only pinned.
    testing::internal::CaptureStdout();
    EXPECT_EQ(btrfs_free_extent(trans, start + (64u << 20), o.fs->nodesize, 0, uint64_t(-6), 0, 0), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "PINNING EXTENTS IN LOG TREE\n");
    // Two drops of one reference of a tree block merge into one change of
    // two, which a tree block cannot have.
    uint64_t root_block = o.fs->fs_root->node->start;
    ASSERT_EQ(btrfs_add_delayed_tree_ref(o.fs, trans, root_block, o.fs->nodesize, 0, 5, 0, btrfs_drop_delayed_ref,
                                         nullptr, nullptr, nullptr),
              0);
    int old_mod = 7, new_mod = 7;
    ASSERT_EQ(btrfs_add_delayed_tree_ref(o.fs, trans, root_block, o.fs->nodesize, 0, 5, 0, btrfs_drop_delayed_ref,
                                         nullptr, &old_mod, &new_mod),
              0);
    EXPECT_EQ(old_mod, -1);
    EXPECT_EQ(new_mod, -2);
    testing::internal::CaptureStdout();
    EXPECT_EQ(btrfs_run_delayed_refs(trans, -1), -5);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("has 2 references rather than 1: action 2 ref_root 5"),
              std::string::npos);
    // A change that failed to run cannot be committed around.
    EXPECT_EQ(o.fs->abort_code, -5);
    EXPECT_EQ(btrfs_commit_trans(trans, o.fs->tree_root), -30);
    EXPECT_EQ(o.fs->running_transaction, nullptr);
    EXPECT_TRUE(o.check());
}

// Whatever it hands out, the allocator never gives a super block copy, the
// first 64 KiB, a pinned range or a metadata block across a 64 KiB stripe.
TEST(BtrfsExtentRefs, AllocationAvoidsWhatItMustNotHandOut) {
    for (const char *name : {"single", "dup", "node-4k"}) {
        SCOPED_TRACE(name);
        opened o(name);
        ASSERT_NE(o.fs, nullptr);
        trans_handle *trans = btrfs_begin_transaction(o.fs->tree_root, 1);
        // A committed block freed in this transaction is pinned: not handed out again.
        uint64_t freed = o.fs->fs_root->node->start;
        pin_range(o.fs, freed, o.fs->nodesize);
        std::set<uint64_t> seen;
        std::vector<std::pair<uint64_t, uint64_t>> supers;
        for (block_group *bg = first_block_group_from(o.fs, 0); bg; bg = first_block_group_from(o.fs, bg->start + bg->length))
            for (int i = 0; i < 3; i++) {
                uint64_t *logical = nullptr;
                int nr = 0, stripe = 0;
                ASSERT_EQ(btrfs_rmap_block(o.fs, bg->start, btrfs_sb_offset(i), &logical, &nr, &stripe), 0);
                for (int j = 0; j < nr; j++) supers.push_back({logical[j], uint64_t(stripe)});
                free(logical);
            }
        for (int i = 0; i < 300; i++) {
            tree_key ins;
            ASSERT_EQ(btrfs_reserve_extent(trans, o.fs->tree_root, o.fs->nodesize, 0, 0, 0, &ins, 0), 0);
            uint64_t s = ins.objectid, e = s + ins.offset;
            EXPECT_TRUE(seen.insert(s).second) << s;
            EXPECT_GE(s, 65536u);
            EXPECT_FALSE(s < freed + o.fs->nodesize && freed < e) << s;
            for (auto [ss, sl] : supers) EXPECT_FALSE(s < ss + sl && ss < e) << s;
            block_group *bg = block_group_containing(o.fs, s);
            ASSERT_NE(bg, nullptr);
            EXPECT_TRUE(bg->flags & btrfs_block_group_metadata);
            EXPECT_EQ((s - bg->start) / 65536, (e - 1 - bg->start) / 65536) << s;
        }
        // Nothing was queued for these ranges: give up without writing.
        btrfs_mark_transaction_aborted(trans, -125);
        EXPECT_EQ(btrfs_commit_trans(trans, o.fs->tree_root), -30);
    }
}

TEST(BtrfsExtentRefs, FreeSpaceThresholds) {
    struct {
        uint64_t length;
        uint32_t sectorsize, above, below;
    } rows[] = {{1ull << 30, 4096, 1438, 1338}, {8ull << 20, 4096, 11, 0}, {256ull << 20, 4096, 359, 259},
                {1ull << 30, 65536, 89, 0}};
    for (const auto &r : rows) {
        btrfs_fs_handle fs = {};
        fs.sectorsize = r.sectorsize;
        block_group bg = {};
        bg.length = r.length;
        set_free_space_thresholds(&fs, &bg);
        EXPECT_EQ(bg.to_bitmap_above, r.above) << r.length;
        EXPECT_EQ(bg.to_extents_below, r.below) << r.length;
    }
}

// Taking space out of a free range and giving it back changes the group's
// free range count as the ranges split and merge.
TEST(BtrfsExtentRefs, FreeSpaceTreeCountsFollowSplitsAndMerges) {
    opened o("single");
    ASSERT_NE(o.fs, nullptr);
    trans_handle *trans = btrfs_begin_transaction(o.fs->tree_root, 1);
    // Room in the metadata group past everything the tree needs meanwhile.
    block_group *bg = nullptr;
    for (block_group *g = first_block_group_from(o.fs, 0); g; g = first_block_group_from(o.fs, g->start + g->length))
        if (g->flags & btrfs_block_group_data) bg = g;
    ASSERT_NE(bg, nullptr);
    uint32_t n0 = free_extent_count(trans, bg);
    uint64_t end = bg->start + bg->length, ss = o.fs->sectorsize;
    uint64_t a = end - 64 * ss;
    struct {
        bool add;
        uint64_t start, len;
        int delta;
    } steps[] = {
        {false, a, ss, 1},             // the middle of a free range: one becomes two
        {false, a - ss, ss, 0},        // next to the cut: still two
        {true, a, ss, 0},              // back on one side: merges with its right neighbour only
        {true, a - ss, ss, -1},        // fills the gap: the two merge into one
        {false, end - ss, ss, 0},      // the end of the range
        {true, end - ss, ss, 0},
    };
    int count = int(n0);
    for (const auto &s : steps) {
        int ret = s.add ? free_space_tree_add(trans, s.start, s.len) : free_space_tree_remove(trans, s.start, s.len);
        ASSERT_EQ(ret, 0) << s.start;
        count += s.delta;
        EXPECT_EQ(free_extent_count(trans, bg), uint32_t(count)) << (s.add ? "add " : "remove ") << s.start;
    }
    // Removing space that is not free is damage: refused, and the transaction aborted.
    testing::internal::CaptureStderr();
    EXPECT_EQ(free_space_tree_remove(trans, bg->start, ss), -117);
    testing::internal::GetCapturedStderr();
    EXPECT_NE(o.fs->abort_code, 0);
    EXPECT_EQ(btrfs_commit_trans(trans, o.fs->tree_root), -30);
}

// Dropping the last reference of a data extent frees it with its checksums:
// the file loses that extent (its inode counts fewer bytes), the checksum
// tree no longer covers the range, and the checker agrees.
TEST(BtrfsExtentRefs, LastDataReferenceFreesTheExtentAndItsChecksums) {
    opened o("single");
    ASSERT_NE(o.fs, nullptr);
    btrfs_root_handle *root = o.fs->fs_root;
    trans_handle *trans = btrfs_begin_transaction(root, 1);
    // The first regular file extent, found and deleted in one copy-on-write pass.
    tree_path *path = btrfs_path_alloc();
    tree_key key = {0, 0, 0};
    uint64_t bytenr = 0, len = 0, ino = 0, file_off = 0, num = 0;
    ASSERT_GE(btrfs_search_slot(nullptr, root, &key, path, 0, 0), 0);
    while (!bytenr) {
        extent_buffer *leaf = path->nodes[0];
        if (path->slots[0] >= int(btrfs_header_nritems(leaf))) {
            ASSERT_EQ(btrfs_next_leaf(root, path), 0);
            continue;
        }
        btrfs_item_key_to_cpu(leaf, &key, path->slots[0]);
        unsigned long fi = btrfs_item_ptr_offset(leaf, path->slots[0]++);
        if (key.type != btrfs_extent_data_key || eb_get_u8(leaf, fi, 20) != 1 || !eb_get_u64(leaf, fi, 21)) continue;
        bytenr = eb_get_u64(leaf, fi, 21);
        len = eb_get_u64(leaf, fi, 29);
        num = eb_get_u64(leaf, fi, 45);
        ino = key.objectid;
        file_off = key.offset - eb_get_u64(leaf, fi, 37);
    }
    btrfs_path_release(path);
    uint64_t refs = 0, flags = 0;
    ASSERT_EQ(btrfs_lookup_extent_info(trans, o.fs, bytenr, len, 0, &refs, &flags), 0);
    ASSERT_EQ(refs, 1u);
    ASSERT_EQ(btrfs_search_slot(trans, root, &key, path, -1, 1), 0);
    ASSERT_EQ(btrfs_del_items(trans, root, path, path->slots[0], 1), 0);
    btrfs_path_release(path);
    tree_key inode = {ino, btrfs_inode_item_key, 0};
    ASSERT_EQ(btrfs_search_slot(trans, root, &inode, path, 0, 1), 0);
    unsigned long ii = btrfs_item_ptr_offset(path->nodes[0], path->slots[0]);
    eb_set_u64(path->nodes[0], ii, 24, eb_get_u64(path->nodes[0], ii, 24) - num);
    dirty_extent_buffer(path->nodes[0]);
    btrfs_path_free(path);
    ASSERT_EQ(btrfs_free_extent(trans, bytenr, len, 0, 5, ino, file_off), 0);
    EXPECT_EQ(btrfs_lookup_extent_info(trans, o.fs, bytenr, len, 0, &refs, &flags), -5);
    EXPECT_TRUE(range_has_bits(&o.fs->pinned_extents, bytenr, bytenr + len - 1, extent_dirty, 1, nullptr));
    ASSERT_EQ(btrfs_commit_trans(trans, root), 0);
    EXPECT_TRUE(o.check());
    std::string csums;
    fixture_cache::run("btrfs inspect-internal dump-tree -t csum '" + o.img + "' 2>/dev/null", &csums);
    EXPECT_EQ(csums.find("EXTENT_CSUM " + std::to_string(bytenr) + ")"), std::string::npos);
}

// Two data extents side by side on disk freed in one transaction are
// pinned as one range. Handing the first back before the commit (as a
// commit hands back every pinned range) leaves the second pinned to its
// first byte: after the commit nothing is pinned, and a new file takes the
// space again at whole sectors. The checker (with the free space tree),
// the kernel's reads and a kernel balance, which moves every extent, judge.
TEST(BtrfsExtentRefs, FirstOfTwoAdjacentFreedExtentsHandedBackAlone) {
    btrfs_e2e::scratch s("single", "unpin", true);
    std::string source = fixture_cache::dir("btrfs") + "/unpin." + std::to_string(getpid()), out;
    ASSERT_EQ(fixture_cache::run("head -c 1048576 /dev/urandom > " + source), 0);
    ASSERT_EQ(btrfs_e2e::drive(s.devices, "write-file " + source + " a", &out), 0) << out;
    ASSERT_EQ(btrfs_e2e::drive(s.devices, "free-unpin a " + source + " b", &out), 0) << out;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(out, m, std::regex(R"(freed (\d+) (\d+) (\d+)\npinned 0\n)"))) << out;
    uint64_t first = std::stoull(m[1]), second = first + std::stoull(m[2]);
    std::string fs_tree = btrfs_e2e::dump_tree(s.devices, "-t 5");
    std::set<uint64_t> starts;
    for (const dump_parse::file_extent &e : dump_parse::file_extents(fs_tree, dump_parse::inode_of(fs_tree, 256, "b"))) {
        EXPECT_EQ(e.disk_bytenr % 4096, 0u) << e.disk_bytenr;
        starts.insert(e.disk_bytenr);
    }
    EXPECT_EQ(starts.count(first) + starts.count(second), 2u) << "the new file takes both freed extents";
    EXPECT_TRUE(btrfs_e2e::check(s.devices, "--check-data-csum"));
    {
        btrfs_e2e::mounted mnt(s.devices);
        ASSERT_TRUE(mnt.ok) << mnt.error;
        EXPECT_EQ(fixture_cache::run("cmp " + source + " " + mnt.dir + "/b"), 0);
        EXPECT_EQ(fixture_cache::run("btrfs balance start --full-balance " + mnt.dir + " >/dev/null 2>&1"), 0);
        EXPECT_EQ(fixture_cache::run("cmp " + source + " " + mnt.dir + "/b"), 0);
    }
    EXPECT_TRUE(btrfs_e2e::check(s.devices, "--check-data-csum")) << "after the balance";
    btrfs_e2e::expect_mount_reads_everything(s.devices, "-x a -x b");
    unlink(source.c_str());
}

// Checksums of the middle sector of an item: the item becomes two around it;
// a range no item reaches changes nothing.
TEST(BtrfsExtentRefs, ChecksumRangesCutOutOfTheirItems) {
    opened o("single");
    ASSERT_NE(o.fs, nullptr);
    btrfs_root_handle *csum = csum_root_for(o.fs, 0);
    ASSERT_NE(csum, nullptr);
    trans_handle *trans = btrfs_begin_transaction(o.fs->tree_root, 1);
    uint64_t ss = o.fs->sectorsize, cs = o.fs->csum_size;
    // An item covering at least three sectors.
    tree_path *path = btrfs_path_alloc();
    tree_key key = {uint64_t(-10), btrfs_extent_csum_key, 0};
    ASSERT_GE(btrfs_search_slot(nullptr, csum, &key, path, 0, 0), 0);
    uint64_t start = 0, count = 0;
    while (!count) {
        extent_buffer *leaf = path->nodes[0];
        if (path->slots[0] >= int(btrfs_header_nritems(leaf))) {
            ASSERT_EQ(btrfs_next_leaf(csum, path), 0);
            continue;
        }
        btrfs_item_key_to_cpu(leaf, &key, path->slots[0]);
        uint64_t n = btrfs_item_size(leaf, path->slots[0]++) / cs;
        if (n >= 3) {
            start = key.offset;
            count = n;
        }
    }
    btrfs_path_free(path);
    auto covered = [&](uint64_t at) {
        tree_path *p = btrfs_path_alloc();
        tree_key k = {uint64_t(-10), btrfs_extent_csum_key, at};
        int ret = btrfs_search_slot(nullptr, csum, &k, p, 0, 0);
        bool hit = ret == 0;
        if (ret > 0 && p->slots[0] > 0) {
            btrfs_item_key_to_cpu(p->nodes[0], &k, p->slots[0] - 1);
            hit = k.offset <= at && at < k.offset + btrfs_item_size(p->nodes[0], p->slots[0] - 1) / cs * ss;
        }
        btrfs_path_free(p);
        return hit;
    };
    ASSERT_EQ(btrfs_del_csums(trans, csum, start + ss, ss), 0);
    EXPECT_TRUE(covered(start));
    EXPECT_FALSE(covered(start + ss));
    EXPECT_TRUE(covered(start + 2 * ss));
    EXPECT_TRUE(covered(start + (count - 1) * ss));
    ASSERT_EQ(btrfs_del_csums(trans, csum, uint64_t(1) << 40, ss), 0);
    btrfs_mark_transaction_aborted(trans, -125);
    EXPECT_EQ(btrfs_commit_trans(trans, o.fs->tree_root), -30);
}

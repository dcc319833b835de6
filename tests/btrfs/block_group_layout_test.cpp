// Whole block groups: the layout of a new filesystem's groups, the device
// extent length of each profile, empty groups deleted without a trace (the
// chunk, device and block group items, the free space tree, the system
// chunk array and the device usage are as before the chunk was made),
// refused deletions that change nothing, and the block-group tree made and
// undone, each judged by the checker, dump-tree and the kernel.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "base/endian.h"
#include "kernel-shared/block-group-layout.h"
#include "kernel-shared/block-groups.h"
#include "kernel-shared/chunk-map.h"
#include "kernel-shared/ctree-cow.h"
#include "kernel-shared/ctree.h"
#include "kernel-shared/fs-handle.h"
#include "kernel-shared/open-close.h"
#include "kernel-shared/super.h"
#include "kernel-shared/transaction.h"
#include "fixture.h"
#include "fixture_cache.h"
#include "write_e2e.h"

using fixture_cache::run;
using namespace btrfs_e2e;

namespace {

// Keys of a tree in dump-tree's words, restricted to a regex.
std::set<std::string> keys_of(const std::vector<std::string> &devices, const std::string &tree,
                              const std::string &pattern = R"(key \([^)]*\))") {
    std::string out = dump_tree(devices, "-t " + tree);
    std::set<std::string> keys;
    std::regex key(pattern);
    for (auto it = std::sregex_iterator(out.begin(), out.end(), key); it != std::sregex_iterator(); ++it)
        keys.insert(it->str());
    return keys;
}

// What a deleted group must leave as it found: chunk and device trees, the
// group items, device usage, the system chunk array.
struct volume_state {
    std::set<std::string> chunk_keys, dev_keys, group_keys, dev_usage;
    std::string sys_array;
    bool operator==(const volume_state &o) const {
        return chunk_keys == o.chunk_keys && dev_keys == o.dev_keys && group_keys == o.group_keys &&
               dev_usage == o.dev_usage && sys_array == o.sys_array;
    }
};

volume_state state_of(const std::vector<std::string> &devices) {
    volume_state s;
    s.chunk_keys = keys_of(devices, "chunk");
    s.dev_keys = keys_of(devices, "dev");
    s.group_keys = keys_of(devices, "extent", R"(key \(\d+ BLOCK_GROUP_ITEM \d+\))");
    s.dev_usage = keys_of(devices, "chunk", R"(devid \d+ total_bytes \d+ bytes_used \d+)");
    std::smatch m;
    std::string super = dump_super(devices[0]);
    if (std::regex_search(super, m, std::regex(R"(sys_array_size\s+(\d+))"))) s.sys_array = m[1];
    return s;
}

bool parse_chunk(const std::string &out, uint64_t *start, uint64_t *length) {
    std::smatch m;
    if (!std::regex_search(out, m, std::regex(R"(chunk (\d+) (\d+)\n)"))) return false;
    *start = std::stoull(m[1]);
    *length = std::stoull(m[2]);
    return true;
}

// Items of any tree keyed inside [start, start + length).
int items_inside(const std::vector<std::string> &devices, const std::string &tree, uint64_t start, uint64_t length) {
    std::string out = dump_tree(devices, "-t " + tree);
    std::regex key(R"(key \((\d+) )");
    int n = 0;
    for (auto it = std::sregex_iterator(out.begin(), out.end(), key); it != std::sregex_iterator(); ++it) {
        uint64_t k = std::stoull((*it)[1]);
        n += k >= start && k < start + length;
    }
    return n;
}

}  // namespace

// 1 GiB with 4 KiB sectors: a system group of T/12/4 rounded to 256 KiB,
// then groups of T/12 rounded, metadata first and data while data stays
// below twice the metadata; the last group takes what is left.
TEST(BtrfsBlockGroupLayout, NewFilesystemOfOneGiB) {
    btrfs_fs_handle *fs = btrfs_fixture::bare_handle();
    put_le64(fs->super_block_copy + sb_off_total_bytes, uint64_t(1) << 30);
    fs->sectorsize = 4096;
    lay_out_block_groups(fs);
    std::vector<block_group *> groups;
    for (rbtree_node *n = rbtree_first(&fs->block_group_cache); n; n = rbtree_next(n))
        groups.push_back(rbtree_entry(n, block_group, rb_node));
    ASSERT_EQ(groups.size(), 13u);
    EXPECT_EQ(groups[0]->start, 0u);
    EXPECT_EQ(groups[0]->length, 22282240u);
    EXPECT_EQ(groups[0]->flags, btrfs_block_group_system);
    uint64_t end = groups[0]->length;
    for (size_t i = 1; i < groups.size(); i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(groups[i]->start, end);
        EXPECT_EQ(groups[i]->flags, (i - 1) % 3 == 0 ? btrfs_block_group_metadata : btrfs_block_group_data);
        EXPECT_EQ(groups[i]->length, i + 1 < groups.size() ? 89391104u : 68157440u);
        end += groups[i]->length;
    }
    EXPECT_EQ(end, uint64_t(1) << 30);
    EXPECT_EQ(space_info_for_flags(fs, btrfs_block_group_metadata)->total_bytes, 4 * 89391104u);
    EXPECT_EQ(space_info_for_flags(fs, btrfs_block_group_system)->total_bytes, 22282240u);
    free_all_block_groups(fs);
    btrfs_fixture::free_bare_handle(fs);
}

TEST(BtrfsBlockGroupLayout, DeviceExtentLengthByProfile) {
    struct row {
        uint64_t type;
        uint32_t stripes, sub;
        uint64_t expect;
    };
    const uint64_t len = 120 << 20;
    for (row r : {row{btrfs_block_group_data, 1, 1, len}, row{btrfs_block_group_dup, 2, 1, len},
                  row{btrfs_block_group_raid1, 2, 1, len}, row{btrfs_block_group_raid1c3, 3, 1, len},
                  row{btrfs_block_group_raid1c4, 4, 1, len}, row{btrfs_block_group_raid0, 4, 1, len / 4},
                  row{btrfs_block_group_raid10, 4, 2, len / 2}, row{btrfs_block_group_raid5, 3, 1, len / 2},
                  row{btrfs_block_group_raid6, 5, 1, len / 3}}) {
        chunk_map *map = static_cast<chunk_map *>(calloc(1, sizeof(chunk_map) + r.stripes * sizeof(map_stripe)));
        map->ce.size = len;
        map->type = r.type;
        map->num_stripes = r.stripes;
        map->sub_stripes = r.sub;
        EXPECT_EQ(get_dev_extent_len(map), r.expect) << std::hex << r.type;
        free(map);
    }
}

// New metadata and system chunks deleted again: every trace goes.
class BtrfsBlockGroupDelete : public testing::TestWithParam<const char *> {};

TEST_P(BtrfsBlockGroupDelete, EmptyGroupsLeaveNoTrace) {
    scratch s(GetParam(), std::string("bg-delete-") + GetParam());
    volume_state before = state_of(s.devices);
    std::string out;
    uint64_t meta = 0, meta_len = 0, sys = 0, sys_len = 0;
    ASSERT_EQ(drive(s.devices, "chunk metadata", &out), 0) << out;
    ASSERT_TRUE(parse_chunk(out, &meta, &meta_len)) << out;
    ASSERT_EQ(drive(s.devices, "chunk system", &out), 0) << out;
    ASSERT_TRUE(parse_chunk(out, &sys, &sys_len)) << out;
    EXPECT_FALSE(state_of(s.devices) == before);
    ASSERT_EQ(drive(s.devices, "bg-delete " + std::to_string(sys) + " " + std::to_string(sys_len), &out), 0) << out;
    EXPECT_NE(out.find("delete 0\n"), std::string::npos) << out;
    ASSERT_EQ(drive(s.devices, "bg-delete " + std::to_string(meta) + " " + std::to_string(meta_len), &out), 0) << out;
    EXPECT_NE(out.find("delete 0\n"), std::string::npos) << out;
    EXPECT_TRUE(check(s.devices));
    EXPECT_TRUE(state_of(s.devices) == before);
    for (const char *tree : {"extent", "10"}) {
        EXPECT_EQ(items_inside(s.devices, tree, meta, meta_len), 0) << tree;
        EXPECT_EQ(items_inside(s.devices, tree, sys, sys_len), 0) << tree;
    }
    expect_mount_reads_everything(s.devices);
}

INSTANTIATE_TEST_SUITE_P(Profiles, BtrfsBlockGroupDelete, testing::Values("single", "raid10"),
                         [](const testing::TestParamInfo<const char *> &i) { return std::string(i.param); });

// A group in use, and a length one byte off, are refused with nothing written.
TEST(BtrfsBlockGroupDeleteRefused, UsedGroupOrWrongLength) {
    scratch s("single", "bg-delete-refused");
    std::string chunks = dump_tree(s.files, "-t chunk");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(chunks, m, std::regex(R"(CHUNK_ITEM (\d+)\)[^\n]*\n\s+length (\d+) [^\n]*DATA)")));
    uint64_t start = std::stoull(m[1]), len = std::stoull(m[2]);
    std::vector<uint8_t> before = fixture_cache::read_at(s.files[0], 0, 256 << 20);
    std::string out;
    ASSERT_EQ(drive(s.files, "bg-delete " + std::to_string(start) + " " + std::to_string(len), &out), 0) << out;
    EXPECT_NE(out.find("WARNING: block group [" + std::to_string(start) + "," + std::to_string(start + len) +
                       ") is not empty\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("delete -117\n"), std::string::npos) << out;
    EXPECT_EQ(fixture_cache::read_at(s.files[0], 0, 256 << 20), before);
    ASSERT_EQ(drive(s.files, "chunk data", &out), 0) << out;
    uint64_t fresh = 0, fresh_len = 0;
    ASSERT_TRUE(parse_chunk(out, &fresh, &fresh_len)) << out;
    before = fixture_cache::read_at(s.files[0], 0, 256 << 20);
    ASSERT_EQ(drive(s.files, "bg-delete " + std::to_string(fresh) + " " + std::to_string(fresh_len - 1), &out), 0)
        << out;
    EXPECT_NE(out.find("delete -2\n"), std::string::npos) << out;
    EXPECT_EQ(fixture_cache::read_at(s.files[0], 0, 256 << 20), before);
    EXPECT_TRUE(check(s.files));
}

// Every group item into a new block-group tree and back again.
class BtrfsBlockGroupTree : public testing::TestWithParam<const char *> {};

TEST_P(BtrfsBlockGroupTree, ConvertedThereAndBack) {
    scratch s(GetParam(), std::string("bg-tree-") + GetParam());
    std::set<std::string> groups = keys_of(s.devices, "extent", R"(key \(\d+ BLOCK_GROUP_ITEM \d+\))");
    ASSERT_FALSE(groups.empty());
    std::string out;
    ASSERT_EQ(drive(s.devices, "bg-tree-convert", &out), 0) << out;
    EXPECT_TRUE(check(s.devices));
    EXPECT_NE(dump_super(s.devices[0]).find("compat_ro_flags\t\t0xb\n"), std::string::npos);
    EXPECT_EQ(keys_of(s.devices, "11", R"(key \(\d+ BLOCK_GROUP_ITEM \d+\))"), groups);
    EXPECT_TRUE(keys_of(s.devices, "extent", R"(key \(\d+ BLOCK_GROUP_ITEM \d+\))").empty());
    expect_mount_reads_everything(s.devices);
    // The kernel may have added groups of its own.
    groups = keys_of(s.devices, "11", R"(key \(\d+ BLOCK_GROUP_ITEM \d+\))");
    ASSERT_EQ(drive(s.devices, "bg-tree-revert", &out), 0) << out;
    EXPECT_TRUE(check(s.devices));
    std::string super = dump_super(s.devices[0]);
    EXPECT_NE(super.find("compat_ro_flags\t\t0x3\n"), std::string::npos) << super;
    EXPECT_NE(super.find("flags\t\t\t0x1\n"), std::string::npos) << super;
    EXPECT_EQ(keys_of(s.devices, "extent", R"(key \(\d+ BLOCK_GROUP_ITEM \d+\))"), groups);
    EXPECT_EQ(dump_tree(s.devices, "-t root").find("BLOCK_GROUP_TREE ROOT_ITEM"), std::string::npos);
    expect_mount_reads_everything(s.devices);
}

INSTANTIATE_TEST_SUITE_P(Profiles, BtrfsBlockGroupTree, testing::Values("single", "raid10"),
                         [](const testing::TestParamInfo<const char *> &i) { return std::string(i.param); });

// A conversion into the block-group tree that stopped part-way (here after
// its highest group) leaves the groups above its point in the new tree and
// the others in the extent tree: an open reads them from both.
TEST(BtrfsBlockGroupTree, InterruptedConversionReadsBothTrees) {
    std::string img = btrfs_fixture::scratch_copy("single", "bg-half");
    auto count_groups = [](btrfs_fs_handle *fs) {
        size_t n = 0;
        for (rbtree_node *node = rbtree_first(&fs->block_group_cache); node; node = rbtree_next(node)) n++;
        return n;
    };
    size_t groups = 0;
    {
        btrfs_fs_handle *fs = btrfs_fixture::open_image({img}, open_ctree_writes);
        ASSERT_NE(fs, nullptr);
        groups = count_groups(fs);
        ASSERT_GT(groups, 1u);
        trans_handle *trans = btrfs_begin_transaction(fs->tree_root, 1);
        ASSERT_EQ(btrfs_create_tree_root(trans, fs, btrfs_block_group_tree_objectid), 0);
        uint8_t *sb = fs->super_block_copy;
        put_le64(sb + sb_off_flags, sb_u64(sb, sb_off_flags) | btrfs_super_flag_changing_bg_tree);
        fs->conversion_point = ~uint64_t(0);
        block_group *last = rbtree_entry(rbtree_last(&fs->block_group_cache), block_group, rb_node);
        ASSERT_EQ(move_block_group_item(trans, last->start), 0);
        ASSERT_EQ(btrfs_commit_trans(trans, fs->tree_root), 0);
        close_ctree_fs_info(fs);
    }
    btrfs_fs_handle *fs = btrfs_fixture::open_image({img});
    ASSERT_NE(fs, nullptr);
    EXPECT_EQ(count_groups(fs), groups);
    EXPECT_EQ(fs->conversion_point, rbtree_entry(rbtree_last(&fs->block_group_cache), block_group, rb_node)->start);
    close_ctree_fs_info(fs);
    unlink(img.c_str());
}

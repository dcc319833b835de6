// File extents and data checksums: checksum items grown, overwritten,
// split, cut and removed as a table of steps, the inline and hole rules,
// and, end to end, new files (inline, regular extents, holes) written with
// checksums of every checksum type, a file truncated and one deleted, and
// names (hard links, directories) added and removed one at a time, judged
// by `btrfs check --check-data-csum`, dump-tree and the kernel's reads.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "base/checksum.h"
#include "base/err-ptr.h"
#include "kernel-shared/accessors.h"
#include "kernel-shared/ctree-search.h"
#include "kernel-shared/ctree.h"
#include "kernel-shared/extent_io.h"
#include "kernel-shared/file-item.h"
#include "kernel-shared/fs-handle.h"
#include "kernel-shared/open-close.h"
#include "kernel-shared/transaction.h"
#include "kernel-shared/tree-roots.h"
#include "dump_parse.h"
#include "fixture.h"
#include "fixture_cache.h"
#include "write_e2e.h"

using fixture_cache::run;
using namespace btrfs_e2e;

namespace {

struct opened {
    std::string img;
    btrfs_fs_handle *fs = nullptr;
    explicit opened(const std::string &name) {
        img = btrfs_fixture::scratch_copy(name, "file-item");
        fs = btrfs_fixture::open_image({img}, open_ctree_writes);
    }
    ~opened() {
        if (fs) close_ctree_fs_info(fs);
        unlink(img.c_str());
    }
};

using items = std::vector<std::pair<uint64_t, uint64_t>>;  // (first sector, count) from the base

// Checksum items inside [base, base + span sectors).
items csum_items(btrfs_fs_handle *fs, uint64_t base, uint64_t span) {
    btrfs_root_handle *root = csum_root_for(fs, base);
    uint64_t ss = fs->sectorsize;
    tree_path *path = btrfs_path_alloc();
    tree_key key = {btrfs_extent_csum_objectid_value, btrfs_extent_csum_key, base};
    items found;
    int ret = btrfs_search_slot(nullptr, root, &key, path, 0, 0);
    while (ret >= 0) {
        extent_buffer *leaf = path->nodes[0];
        if (path->slots[0] >= int(btrfs_header_nritems(leaf))) {
            if (btrfs_next_leaf(root, path)) break;
            continue;
        }
        btrfs_item_key_to_cpu(leaf, &key, path->slots[0]);
        if (key.offset >= base + span * ss) break;
        found.push_back({(key.offset - base) / ss, btrfs_item_size(leaf, path->slots[0]) / fs->csum_size});
        path->slots[0]++;
    }
    btrfs_path_free(path);
    return found;
}

std::vector<uint8_t> csum_of(int value, uint32_t size) { return std::vector<uint8_t>(size, uint8_t(value)); }

}  // namespace

// Each step stores or removes checksums of sectors counted from a base
// far above every data extent, then the items there must be exactly these.
TEST(BtrfsFileItem, ChecksumItemsGrowSplitAndShrink) {
    opened o("single");
    ASSERT_NE(o.fs, nullptr);
    btrfs_fs_handle *fs = o.fs;
    const uint64_t base = uint64_t(1) << 40, ss = fs->sectorsize;
    const uint32_t cs = fs->csum_size, max = max_csums_per_item(fs->nodesize, cs);
    trans_handle *trans = btrfs_begin_transaction(fs->tree_root, 1);
    ASSERT_FALSE(is_err_or_null(trans));
    struct step {
        const char *what;
        char op;  // 'i' insert sectors [a, b), 'd' delete sectors [a, b)
        uint64_t a, b;
        items after;
    };
    const step steps[] = {
        {"first sector", 'i', 0, 1, {{0, 1}}},
        {"two more extend it", 'i', 1, 3, {{0, 3}}},
        {"overwrite in place", 'i', 1, 2, {{0, 3}}},
        {"a gap starts a new item", 'i', 5, 6, {{0, 3}, {5, 1}}},
        {"middle sector split out", 'd', 1, 2, {{0, 1}, {2, 1}, {5, 1}}},
        {"a run of five", 'i', 10, 15, {{0, 1}, {2, 1}, {5, 1}, {10, 5}}},
        {"front cut", 'd', 9, 12, {{0, 1}, {2, 1}, {5, 1}, {12, 3}}},
        {"back cut", 'd', 14, 20, {{0, 1}, {2, 1}, {5, 1}, {12, 2}}},
        {"nothing reached", 'd', 100, 101, {{0, 1}, {2, 1}, {5, 1}, {12, 2}}},
        {"whole items", 'd', 0, 13, {{13, 1}}},
        {"a full item, then one more", 'i', 1000, 1000 + max + 1, {{13, 1}, {1000, max}, {1000 + max, 1}}},
        {"across two items", 'd', 1000 + max - 1, 1000 + max + 1, {{13, 1}, {1000, max - 1}}},
    };
    for (const step &s : steps) {
        SCOPED_TRACE(s.what);
        if (s.op == 'i') {
            for (uint64_t k = s.a; k < s.b; k++) {
                std::vector<uint8_t> c = csum_of(int(k + 7), cs);
                ASSERT_EQ(btrfs_insert_file_block_csum(trans, base + k * ss, btrfs_extent_csum_objectid_value,
                                                       fs->csum_type, c.data()),
                          0);
            }
        } else {
            ASSERT_EQ(btrfs_del_csums(trans, csum_root_for(fs, base), base + s.a * ss, (s.b - s.a) * ss), 0);
        }
        EXPECT_EQ(csum_items(fs, base, 100000), s.after);
    }
    // Look-ups: the stored value, an item that ends before the sector, no item before it.
    btrfs_root_handle *root = csum_root_for(fs, base);
    tree_path *path = btrfs_path_alloc();
    long pos = csum_item_lookup(trans, root, path, base + 1001 * ss, btrfs_extent_csum_objectid_value, fs->csum_type, 0);
    ASSERT_GE(pos, 0);
    std::vector<uint8_t> got(cs);
    copy_from_extent_buffer(path->nodes[0], got.data(), static_cast<unsigned long>(pos), cs);
    EXPECT_EQ(got, csum_of(1001 + 7, cs));
    btrfs_path_release(path);
    EXPECT_EQ(csum_item_lookup(trans, root, path, base + 14 * ss, btrfs_extent_csum_objectid_value, fs->csum_type, 0),
              -27);
    btrfs_path_release(path);
    EXPECT_EQ(csum_item_lookup(trans, root, path, 0, btrfs_extent_csum_objectid_value, fs->csum_type, 0), -2);
    btrfs_path_free(path);
    // Data checksummed by the library equals the digest of the type.
    std::vector<uint8_t> sector(ss, 0x5a), digest(btrfs_csum_size);
    ASSERT_EQ(csum_by_type(fs->csum_type, sector.data(), digest.data(), ss), 0);
    ASSERT_EQ(data_block_csum_insert(trans, base + 50 * ss, btrfs_extent_csum_objectid_value, fs->csum_type,
                                     sector.data()),
              0);
    path = btrfs_path_alloc();
    pos = csum_item_lookup(trans, root, path, base + 50 * ss, btrfs_extent_csum_objectid_value, fs->csum_type, 0);
    ASSERT_GE(pos, 0);
    copy_from_extent_buffer(path->nodes[0], got.data(), static_cast<unsigned long>(pos), cs);
    EXPECT_TRUE(std::equal(got.begin(), got.end(), digest.begin()));
    btrfs_path_free(path);
    btrfs_mark_transaction_aborted(trans, -125);
    EXPECT_EQ(btrfs_commit_trans(trans, fs->tree_root), -30);
}

TEST(BtrfsFileItem, InlineLimitAndHoles) {
    EXPECT_EQ(max_inline_data(4096, 16384), 4095u);
    EXPECT_EQ(max_inline_data(4096, 4096), 3949u);
    EXPECT_EQ(max_inline_data(4096, 65536), 4095u);
    for (const char *fixture : {"single", "holes"}) {
        SCOPED_TRACE(fixture);
        opened o(fixture);
        ASSERT_NE(o.fs, nullptr);
        btrfs_root_handle *root = o.fs->fs_root;
        trans_handle *trans = btrfs_begin_transaction(root, 1);
        const uint64_t ino = uint64_t(1) << 40;
        uint32_t limit = max_inline_data(o.fs->sectorsize, o.fs->nodesize);
        std::vector<uint8_t> data(limit + 1, 0x33);
        EXPECT_EQ(inline_extent_insert(trans, root, ino, 0, data.data(), limit + 1, 0, limit + 1), -117);
        EXPECT_EQ(inline_extent_insert(trans, root, ino, 0, data.data(), limit, 0, limit), 0);
        ASSERT_EQ(btrfs_insert_hole_extent(trans, root, ino, 65536, 8192), 0);
        tree_path *path = btrfs_path_alloc();
        tree_key key = {ino, btrfs_extent_data_key, 65536};
        int ret = btrfs_search_slot(nullptr, root, &key, path, 0, 0);
        if (std::string(fixture) == "single") {
            EXPECT_EQ(ret, 1) << "no hole item with no-holes";
        } else {
            ASSERT_EQ(ret, 0);
            extent_buffer *leaf = path->nodes[0];
            unsigned long fi = btrfs_item_ptr_offset(leaf, path->slots[0]);
            EXPECT_EQ(btrfs_item_size(leaf, path->slots[0]), file_extent_item_size);
            EXPECT_EQ(eb_get_u8(leaf, fi, file_extent_off_type), file_extent_regular);
            EXPECT_EQ(eb_get_u64(leaf, fi, file_extent_off_generation), trans->transid);
            EXPECT_EQ(eb_get_u64(leaf, fi, file_extent_off_disk_bytenr), 0u);
            EXPECT_EQ(eb_get_u64(leaf, fi, file_extent_off_disk_num_bytes), 0u);
            EXPECT_EQ(eb_get_u64(leaf, fi, file_extent_off_num_bytes), 8192u);
            EXPECT_EQ(eb_get_u64(leaf, fi, file_extent_off_ram_bytes), 8192u);
        }
        btrfs_path_free(path);
        btrfs_mark_transaction_aborted(trans, -125);
        EXPECT_EQ(btrfs_commit_trans(trans, root), -30);
    }
}

class BtrfsFileShape : public testing::TestWithParam<const char *> {};

// New files, a truncated one and a deleted one: the checker verifies every
// data checksum, the kernel reads back exactly the bytes written.
TEST_P(BtrfsFileShape, WrittenTruncatedAndDeletedFiles) {
    std::string name = GetParam();
    std::replace(name.begin(), name.end(), '_', '-');
    scratch s(name, "files-" + name);
    std::string dir = fixture_cache::dir("btrfs");
    std::string small = dir + "/in-small." + std::to_string(getpid()), large = dir + "/in-large." + std::to_string(getpid());
    // Two pieces of random bytes, a piece of zeros (a hole), a short tail.
    std::mt19937_64 rng(26);
    std::string a(3000, 0), b(3 * 262144 + 100000, 0);
    for (char &c : a) c = char(rng());
    for (size_t i = 0; i < b.size(); i++) b[i] = (i >= 2 * 262144 && i < 3 * 262144) ? 0 : char(rng());
    FILE *f = fopen(small.c_str(), "wb");
    fwrite(a.data(), 1, a.size(), f);
    fclose(f);
    f = fopen(large.c_str(), "wb");
    fwrite(b.data(), 1, b.size(), f);
    fclose(f);
    std::string out;
    ASSERT_EQ(drive(s.devices, "write-file " + small + " new-inline", &out), 0) << out;
    ASSERT_EQ(drive(s.devices, "write-file " + large + " new-regular", &out), 0) << out;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(out, m, std::regex(R"(inode (\d+))")));
    std::string ino = m[1];
    ASSERT_EQ(drive(s.devices, "truncate big 1053000", &out), 0) << out;
    ASSERT_EQ(drive(s.devices, "unlink text", &out), 0) << out;
    EXPECT_TRUE(check(s.devices, "--check-data-csum"));
    std::string fs_tree = dump_tree(s.devices, "-t 5");
    EXPECT_NE(fs_tree.find("inline extent data size 3000 ram_bytes 3000"), std::string::npos);
    // Three extents and, without no-holes, a hole item between the second and the last.
    std::regex extent("key \\(" + ino + R"( EXTENT_DATA (\d+)\)[^\n]*\n[^\n]*\n\s+extent data disk byte (\d+) nr (\d+))");
    std::vector<std::pair<uint64_t, uint64_t>> extents;
    for (auto it = std::sregex_iterator(fs_tree.begin(), fs_tree.end(), extent); it != std::sregex_iterator(); ++it)
        extents.push_back({std::stoull((*it)[1]), std::stoull((*it)[2])});
    bool holes = name == "holes";
    ASSERT_EQ(extents.size(), holes ? 4u : 3u) << fs_tree;
    EXPECT_EQ(extents[2].first, holes ? 2 * 262144u : 3 * 262144u);
    if (holes) {
        EXPECT_EQ(extents[2].second, 0u);
    }
    {
        mounted mnt(s.devices, "ro");
        ASSERT_TRUE(mnt.ok) << mnt.error;
        EXPECT_EQ(run("cmp " + small + " " + mnt.dir + "/new-inline"), 0);
        EXPECT_EQ(run("cmp " + large + " " + mnt.dir + "/new-regular"), 0);
        EXPECT_EQ(run("head -c 1053000 " + dir + "/src/big | cmp - " + mnt.dir + "/big"), 0);
        EXPECT_NE(run("test -e " + mnt.dir + "/text"), 0);
    }
    expect_mount_reads_everything(s.devices, "-x new-inline -x new-regular -x big -x text");
    unlink(small.c_str());
    unlink(large.c_str());
}

INSTANTIATE_TEST_SUITE_P(Files, BtrfsFileShape,
                         testing::Values("single", "dup", "csum_xxhash", "csum_sha256", "csum_blake2", "holes",
                                         "node_4k", "raid1", "raid10"),
                         [](const testing::TestParamInfo<const char *> &i) { return std::string(i.param); });

namespace {

// The names an inode's reference item in the top directory holds, as
// "index name" lines, from dump-tree.
std::string ref_names(const std::string &fs_tree, uint64_t ino) {
    std::string out;
    std::smatch m;
    std::regex item("key \\(" + std::to_string(ino) + R"( INODE_REF 256\)[^\n]*\n((?:\s+index \d+ namelen \d+ name: [^\n]*\n)+))");
    if (!std::regex_search(fs_tree, m, item)) return out;
    std::string body = m[1];
    std::regex name(R"(index (\d+) namelen \d+ name: ([^\n]*))");
    for (auto it = std::sregex_iterator(body.begin(), body.end(), name); it != std::sregex_iterator(); ++it)
        out += std::string((*it)[1]) + " " + std::string((*it)[2]) + "\n";
    return out;
}

}  // namespace

// One name of a file with several leaves exactly that name: its record of
// the inode's reference item and its own directory index go, the other
// names stay. A directory goes only when it is empty; every refusal leaves
// the image as it was. The kernel then removes a name of its own.
TEST(BtrfsFileNames, HardLinksAndDirectoriesLoseExactlyOneName) {
    scratch s("single", "names", true);
    std::string out;
    // The fixture's "small" and "hardlink" are one inode, both names in one item.
    uint64_t ino = dump_parse::inode_of(dump_tree(s.devices, "-t 5"), 256, "small");
    ASSERT_NE(ino, 0u);
    std::string names = ref_names(dump_tree(s.devices, "-t 5"), ino);
    ASSERT_EQ(names.substr(0, names.find('\n') + 1), "2 small\n") << names;
    ASSERT_EQ(drive(s.devices, "unlink hardlink", &out), 0) << out;
    EXPECT_TRUE(check(s.devices)) << "unlink of the second name";
    EXPECT_EQ(ref_names(dump_tree(s.devices, "-t 5"), ino), "2 small\n");
    for (const char *cmd : {"link small second", "link small third", "unlink second"}) {
        ASSERT_EQ(drive(s.devices, cmd, &out), 0) << cmd << ": " << out;
        EXPECT_TRUE(check(s.devices)) << cmd;
    }
    std::string fs_tree = dump_tree(s.devices, "-t 5");
    names = ref_names(fs_tree, ino);
    ASSERT_EQ(std::count(names.begin(), names.end(), '\n'), 2) << names;
    EXPECT_EQ(names.substr(0, 8), "2 small\n") << names;
    std::string third_index = names.substr(8, names.find(' ', 8) - 8);
    EXPECT_EQ(names.substr(8), third_index + " third\n");
    EXPECT_NE(fs_tree.find("key (256 DIR_INDEX 2)"), std::string::npos);
    EXPECT_NE(fs_tree.find("key (256 DIR_INDEX " + third_index + ")"), std::string::npos);
    const struct {
        const char *cmd, *error;
    } refused[] = {
        {"unlink many", ": -39\n"}, {"unlink deep", ": -39\n"}, {"link many many2", ": -1\n"},
        {"link small third", ": -17\n"}, {"unlink hardlink", ": -2\n"}, {"link small a/b", ": -22\n"},
    };
    std::string before = digest(s.devices[0]);
    for (const auto &r : refused) {
        EXPECT_EQ(drive(s.devices, r.cmd, &out), 1) << r.cmd << ": " << out;
        EXPECT_NE(out.find(r.error), std::string::npos) << r.cmd << ": " << out;
        EXPECT_EQ(digest(s.devices[0]), before) << r.cmd;
    }
    ASSERT_EQ(drive(s.devices, "unlink empty", &out), 0) << out;
    EXPECT_TRUE(check(s.devices)) << "unlink of the empty directory";
    std::string src = fixture_cache::dir("btrfs") + "/src";
    {
        mounted m(s.devices);
        ASSERT_TRUE(m.ok) << m.error;
        EXPECT_EQ(run("cmp " + src + "/small " + m.dir + "/third"), 0);
        std::string links;
        run("stat -c '%i %h' " + m.dir + "/small " + m.dir + "/third", &links);
        EXPECT_EQ(links, std::to_string(ino) + " 2\n" + std::to_string(ino) + " 2\n");
        for (const char *gone : {"hardlink", "second", "empty"}) EXPECT_NE(run("test -e " + m.dir + "/" + gone), 0) << gone;
        EXPECT_EQ(run("rm " + m.dir + "/third && sync"), 0);
    }
    EXPECT_TRUE(check(s.devices)) << "the kernel removed a name";
    expect_mount_reads_everything(s.devices, "-x hardlink -x empty");
    // The last name takes the inode with it.
    ASSERT_EQ(drive(s.devices, "unlink small", &out), 0) << out;
    EXPECT_TRUE(check(s.devices, "--check-data-csum"));
    EXPECT_EQ(dump_tree(s.devices, "-t 5").find("key (" + std::to_string(ino) + " "), std::string::npos);
}

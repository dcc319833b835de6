// Free space in memory and on disk: the entry operations, the version 1
// cache the kernel wrote loaded and compared with the extent tree, caches
// damaged on purpose (checksum, an empty entry, too little or too much free
// space, counts past the file) refused with their reports, one whose inode
// is gone cleared, the free space tree loaded into the entries; and, end to
// end, caches the library writes judged by the checker and by the kernel,
// whose own reports (it rebuilds a cache it refuses) must stay silent.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <regex>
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
#include "kernel-shared/extent-alloc.h"
#include "kernel-shared/extent-io-tree.h"
#include "kernel-shared/extent_io.h"
#include "kernel-shared/file-item.h"
#include "kernel-shared/free-space-cache.h"
#include "kernel-shared/free-space-tree.h"
#include "kernel-shared/fs-handle.h"
#include "kernel-shared/open-close.h"
#include "kernel-shared/transaction.h"
#include "kernel-shared/tree-roots.h"
#include "fixture.h"
#include "fixture_cache.h"
#include "write_e2e.h"

using fixture_cache::run;
using namespace btrfs_e2e;

namespace {

struct opened {
    std::string img;
    btrfs_fs_handle *fs = nullptr;
    explicit opened(const std::string &name, unsigned flags = open_ctree_writes) {
        img = btrfs_fixture::scratch_copy(name, "fsc");
        fs = btrfs_fixture::open_image({img}, flags);
    }
    void close() {
        if (fs) close_ctree_fs_info(fs);
        fs = nullptr;
    }
    void reopen(unsigned flags = open_ctree_writes) {
        close();
        fs = btrfs_fixture::open_image({img}, flags);
    }
    ~opened() {
        close();
        unlink(img.c_str());
    }
};

block_group *group_at(btrfs_fs_handle *fs, uint64_t start) { return block_group_containing(fs, start); }

// The largest group: it has a cache in the kernel's fixture.
block_group *largest_group(btrfs_fs_handle *fs, uint64_t type) {
    block_group *best = nullptr;
    for (rbtree_node *n = rbtree_first(&fs->block_group_cache); n; n = rbtree_next(n)) {
        block_group *bg = rbtree_entry(n, block_group, rb_node);
        if ((bg->flags & type) && (!best || bg->length > best->length)) best = bg;
    }
    return best;
}

// Where the group's cache file lies in the image, and its length.
struct cache_place {
    uint64_t ino = 0, physical = 0, length = 0;
};

cache_place find_cache(btrfs_fs_handle *fs, block_group *bg) {
    cache_place c;
    tree_path *path = btrfs_path_alloc();
    tree_key key = {btrfs_free_space_objectid, 0, bg->start};
    if (btrfs_search_slot(nullptr, fs->tree_root, &key, path, 0, 0) == 0)
        c.ino = eb_get_u64(path->nodes[0], btrfs_item_ptr_offset(path->nodes[0], path->slots[0]), 0);
    btrfs_path_release(path);
    key = {c.ino, btrfs_extent_data_key, 0};
    if (c.ino && btrfs_search_slot(nullptr, fs->tree_root, &key, path, 0, 0) == 0) {
        unsigned long fi = btrfs_item_ptr_offset(path->nodes[0], path->slots[0]);
        uint64_t logical = eb_get_u64(path->nodes[0], fi, file_extent_off_disk_bytenr);
        c.length = eb_get_u64(path->nodes[0], fi, file_extent_off_num_bytes);
        uint64_t len = c.length;
        btrfs_stripe_set *set = nullptr;
        if (btrfs_map_logical(fs, map_read, logical, &len, &set, 1, nullptr) == 0) {
            c.physical = set->stripes[0].physical;
            free(set);
        }
    }
    btrfs_path_free(path);
    return c;
}

// Changes page 0 of a cache file and, unless asked not to, its checksum.
void patch_page0(const std::string &img, const cache_place &c, uint32_t sectorsize,
                 const std::function<void(uint8_t *page, uint32_t entries_at)> &change, bool fix_crc = true) {
    std::vector<uint8_t> page = fixture_cache::read_at(img, c.physical, sectorsize);
    uint32_t num_pages = uint32_t(c.length / sectorsize);
    change(page.data(), num_pages * 4 + 8);
    if (fix_crc) {
        uint8_t digest[btrfs_csum_size] = {};
        csum_crc32c(page.data() + num_pages * 4, sectorsize - num_pages * 4, digest);
        memcpy(page.data(), digest, 4);
    }
    fixture_cache::write_at(img, c.physical, page.data(), page.size());
}

std::vector<std::pair<uint64_t, uint64_t>> entries_of(const free_space_ctl *ctl) {
    std::vector<std::pair<uint64_t, uint64_t>> v;
    for (rbtree_node *n = rbtree_first(&ctl->free_space_offset); n; n = rbtree_next(n)) {
        free_space_entry *e = rbtree_entry(n, free_space_entry, offset_index);
        v.push_back({e->offset, e->bytes});
    }
    return v;
}

std::vector<std::pair<uint64_t, uint64_t>> extent_tree_ranges(btrfs_fs_handle *fs, block_group *bg) {
    EXPECT_EQ(cache_block_group(fs, bg), 0);
    std::vector<std::pair<uint64_t, uint64_t>> v;
    uint64_t start, end, from = bg->start;
    while (first_extent_with_bits(&fs->free_space_cache, from, &start, &end, extent_dirty, nullptr) == 0 &&
           start < bg->start + bg->length) {
        // Free ranges of the tree run on across group borders: clip them.
        uint64_t s = start > bg->start ? start : bg->start;
        uint64_t e = end + 1 < bg->start + bg->length ? end + 1 : bg->start + bg->length;
        v.push_back({s, e - s});
        from = end + 1;
    }
    return v;
}

// Marks the kernel's log lines from here on; lines() gives those of one device.
struct kernel_log {
    std::string marker;
    kernel_log() {
        marker = "qv-btrfs-fsc-" + std::to_string(getpid()) + "-" + std::to_string(rand());
        run("echo " + marker + " > /dev/kmsg");
    }
    std::string lines(const std::string &device) const {
        std::string out;
        run("dmesg | sed -n '/" + marker + "/,$p' | grep -F '(device " + device.substr(device.rfind('/') + 1) + ")'",
            &out);
        return out;
    }
};

// Mounts with the version 1 cache, writes files so that the kernel reads
// the caches of data and metadata groups, and returns its log lines.
std::string kernel_uses_caches(const std::string &img) {
    loop_dev loop(img);
    kernel_log log;
    {
        mounted m({loop.dev}, "space_cache=v1");
        EXPECT_TRUE(m.ok) << m.error;
        if (m.ok) {
            EXPECT_EQ(run("python3 -c 'import sys\nfor i in range(200): open(\"%s/n%d\" % (sys.argv[1], i), \"wb\")"
                          ".write(bytes([i]) * 20000)' " + m.dir + " && sync"),
                      0);
        }
    }
    return log.lines(loop.dev);
}

}  // namespace

TEST(BtrfsFreeSpaceEntries, AddMergesExtentsNotBitmaps) {
    block_group bg = {};
    bg.start = 0;
    bg.length = uint64_t(1) << 30;
    ASSERT_EQ(free_space_ctl_init(&bg, 4096), 0);
    free_space_ctl *ctl = bg.free_cache;
    ASSERT_EQ(free_space_add(ctl, 0, 100), 0);
    ASSERT_EQ(free_space_add(ctl, 200, 100), 0);
    EXPECT_EQ(ctl->free_extents, 2);
    ASSERT_EQ(free_space_add(ctl, 100, 100), 0);
    EXPECT_EQ(entries_of(ctl), (std::vector<std::pair<uint64_t, uint64_t>>{{0, 300}}));
    EXPECT_EQ(ctl->free_extents, 1);
    EXPECT_EQ(ctl->free_space, 300u);
    // Look-ups: the first byte of an extent, a gap, past the end.
    EXPECT_EQ(tree_search_offset(ctl, 0)->offset, 0u);
    EXPECT_EQ(tree_search_offset(ctl, 299)->offset, 0u);
    EXPECT_EQ(tree_search_offset(ctl, 300), nullptr);
    ASSERT_EQ(free_space_add(ctl, 1000, 50), 0);
    EXPECT_EQ(tree_search_offset(ctl, 500), nullptr);
    // A bitmap at 2 MiB: adding right before it does not merge into it; an
    // offset inside its area finds it.
    free_space_entry *bm = static_cast<free_space_entry *>(calloc(1, sizeof *bm));
    bm->offset = 2 << 20;
    bm->bytes = 8192;
    bm->bitmap = static_cast<uint8_t *>(calloc(1, 4096));
    bm->bitmap[0] = 0x3;
    ASSERT_EQ(link_free_space(ctl, bm), 0);
    ASSERT_EQ(free_space_add(ctl, (2 << 20) - 4096, 4096), 0);
    EXPECT_EQ(entries_of(ctl).size(), 4u);
    EXPECT_EQ(tree_search_offset(ctl, (2 << 20) + 4096), bm);
    EXPECT_EQ(tree_search_offset(ctl, (2 << 20) - 1)->offset, (2u << 20) - 4096);
    // The same kind twice at one offset is refused.
    free_space_entry *dup = static_cast<free_space_entry *>(calloc(1, sizeof *dup));
    dup->offset = 0;
    dup->bytes = 10;
    EXPECT_EQ(link_free_space(ctl, dup), -17);
    free(dup);
    testing::internal::CaptureStderr();
    free_space_dump(&bg, 100);
    std::string dump = testing::internal::GetCapturedStderr();
    EXPECT_NE(dump.find("entry offset 2097152, bytes 8192, bitmap yes\n"), std::string::npos) << dump;
    EXPECT_NE(dump.find("3 blocks of free space at or bigger than bytes is \n"), std::string::npos) << dump;
    free_space_ctl_clear(ctl);
    EXPECT_EQ(ctl->free_extents, 0);
    EXPECT_EQ(ctl->free_space, 0u);
    free(ctl);
}

// The kernel's caches load and hold exactly the extent tree's free ranges.
TEST(BtrfsFreeSpaceCache, KernelCachesLoadAndMatchTheExtentTree) {
    std::string out;
    std::string img = btrfs_fixture::scratch_copy("v1-cache", "fsc-load");
    ASSERT_EQ(drive({img}, "cache-load", &out), 0) << out;
    std::regex group(R"(group (\d+) (\d+): (-?\d+)( match| differ)?\n)");
    int loaded = 0;
    for (auto it = std::sregex_iterator(out.begin(), out.end(), group); it != std::sregex_iterator(); ++it) {
        bool large = std::stoull((*it)[2]) >= (uint64_t(100) << 20);
        EXPECT_EQ((*it)[3], large ? "1" : "0") << (*it)[0];
        if (large) {
            EXPECT_EQ((*it)[4], " match") << (*it)[0];
        }
        loaded += large;
    }
    EXPECT_EQ(loaded, 2) << out;
    unlink(img.c_str());
}

struct damage_row {
    const char *what;
    std::function<void(uint8_t *page, uint32_t entries_at)> change;
    bool fix_crc;
    int result;
    std::vector<std::string> lines;
    std::vector<std::string> absent;
};

TEST(BtrfsFreeSpaceCache, DamagedCachesAreRefused) {
    const damage_row rows[] = {
        {"page checksum", [](uint8_t *p, uint32_t at) { p[at + 3] ^= 0x40; }, false, 0,
         {"btrfs: csum mismatch on free space cache\n", "failed to load free space cache for block group "}, {}},
        {"an empty entry", [](uint8_t *p, uint32_t at) { put_le64(p + at + 8, 0); }, true, 0, {},
         {"failed to load"}},
        {"less free space", [](uint8_t *p, uint32_t at) { put_le64(p + at + 8, get_le64(p + at + 8) - 4096); }, true, 0,
         {"has wrong amount of free space, free space cache has ", "failed to load free space cache for block group "},
         {"serious corruption"}},
        {"more free space", [](uint8_t *p, uint32_t at) { put_le64(p + at + 8, get_le64(p + at + 8) + 4096); }, true,
         -1,
         {"has wrong amount of free space",
          "ERROR: free space cache has more free space than block group item, this could leads to serious corruption, "
          "please contact btrfs developers\n",
          "failed to load free space cache for block group "},
         {}},
        {"stale generation", [](uint8_t *p, uint32_t at) { put_le64(p + at - 8, 1); }, true, 0,
         {"btrfs: space cache generation (1) does not match inode ("}, {}},
    };
    for (const damage_row &r : rows) {
        SCOPED_TRACE(r.what);
        opened o("v1-cache", 0);
        ASSERT_NE(o.fs, nullptr);
        block_group *bg = largest_group(o.fs, btrfs_block_group_data);
        ASSERT_NE(bg, nullptr);
        uint64_t start = bg->start;
        cache_place c = find_cache(o.fs, bg);
        ASSERT_NE(c.physical, 0u);
        o.close();
        patch_page0(o.img, c, 4096, r.change, r.fix_crc);
        o.reopen(0);
        ASSERT_NE(o.fs, nullptr);
        testing::internal::CaptureStderr();
        EXPECT_EQ(free_space_cache_load(o.fs, group_at(o.fs, start)), r.result);
        std::string err = testing::internal::GetCapturedStderr();
        for (const std::string &l : r.lines) EXPECT_NE(err.find(l), std::string::npos) << err;
        for (const std::string &l : r.absent) EXPECT_EQ(err.find(l), std::string::npos) << err;
        EXPECT_EQ(group_at(o.fs, start)->free_cache->free_extents, 0);
    }
}

// Counts in the header that the file cannot hold are refused before a
// page is read past; a header changed in a transaction that never commits.
TEST(BtrfsFreeSpaceCache, HeaderCountsBeyondTheFileAreRefused) {
    opened o("v1-cache");
    ASSERT_NE(o.fs, nullptr);
    block_group *bg = largest_group(o.fs, btrfs_block_group_metadata);
    trans_handle *trans = btrfs_begin_transaction(o.fs->tree_root, 1);
    for (uint64_t entries : {uint64_t(1) << 40, uint64_t(5000)}) {
        tree_path *path = btrfs_path_alloc();
        tree_key key = {btrfs_free_space_objectid, 0, bg->start};
        ASSERT_EQ(btrfs_search_slot(trans, o.fs->tree_root, &key, path, 0, 1), 0);
        eb_set_u64(path->nodes[0], btrfs_item_ptr_offset(path->nodes[0], path->slots[0]), 25, entries);
        btrfs_path_free(path);
        testing::internal::CaptureStderr();
        EXPECT_EQ(free_space_cache_load(o.fs, bg), 0);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("does not fit its 16 pages"), std::string::npos) << err;
    }
    btrfs_mark_transaction_aborted(trans, -125);
    EXPECT_EQ(btrfs_commit_trans(trans, o.fs->tree_root), -30);
}

// A cache file whose size is near the top of the 64-bit range is refused by
// its page count, never read into a buffer its rounded-up size wrapped to
// nothing; a cache whose bitmap sets a unit an extent entry of the same start
// already holds is damaged, and loads nothing.
TEST(BtrfsFreeSpaceCache, HugeFileAndOverlappingEntriesAreRefused) {
    opened o("v1-cache", 0);
    ASSERT_NE(o.fs, nullptr);
    block_group *bg = largest_group(o.fs, btrfs_block_group_data);
    ASSERT_NE(bg, nullptr);
    const uint64_t start = bg->start;
    cache_place c = find_cache(o.fs, bg);
    ASSERT_NE(c.physical, 0u);
    o.close();
    // Two entries at the group start, an extent and a bitmap whose page sets
    // that same first unit; every page checksum fits.
    const uint32_t ss = 4096, num_pages = uint32_t(c.length / ss), at = num_pages * 4 + 8;
    std::vector<uint8_t> page0 = fixture_cache::read_at(o.img, c.physical, ss), page1(ss, 0);
    for (uint32_t i = 0; i < 2; i++) {
        put_le64(page0.data() + at + 17 * i, start);
        put_le64(page0.data() + at + 17 * i + 8, ss);
        page0[at + 17 * i + 16] = i == 0 ? 1 : 2;
    }
    page1[0] = 1;
    uint8_t digest[btrfs_csum_size] = {};
    csum_crc32c(page1.data(), ss, digest);
    memcpy(page0.data() + 4, digest, 4);
    csum_crc32c(page0.data() + num_pages * 4, ss - num_pages * 4, digest);
    memcpy(page0.data(), digest, 4);
    fixture_cache::write_at(o.img, c.physical, page0.data(), ss);
    fixture_cache::write_at(o.img, c.physical + ss, page1.data(), ss);
    o.reopen();
    ASSERT_NE(o.fs, nullptr);
    bg = group_at(o.fs, start);
    trans_handle *trans = btrfs_begin_transaction(o.fs->tree_root, 1);
    ASSERT_FALSE(is_err_or_null(trans));
    // Header and inode changed in a transaction that never commits.
    auto set_u64 = [&](const tree_key &key, uint32_t offset, uint64_t value) {
        tree_path *path = btrfs_path_alloc();
        ASSERT_EQ(btrfs_search_slot(trans, o.fs->tree_root, &key, path, 0, 1), 0);
        eb_set_u64(path->nodes[0], btrfs_item_ptr_offset(path->nodes[0], path->slots[0]), offset, value);
        btrfs_path_free(path);
    };
    const tree_key header = {btrfs_free_space_objectid, 0, start}, inode = {c.ino, btrfs_inode_item_key, 0};
    set_u64(header, 25, 2);
    set_u64(header, 33, 1);
    testing::internal::CaptureStderr();
    EXPECT_EQ(free_space_cache_load(o.fs, bg), 0);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("btrfs: unable to add free space :-17\n"), std::string::npos) << err;
    EXPECT_NE(err.find("failed to load free space cache for block group " + std::to_string(start)), std::string::npos)
        << err;
    EXPECT_EQ(bg->free_cache->free_extents, 0);
    EXPECT_EQ(bg->free_cache->free_space, 0u);
    set_u64(inode, 16, ~uint64_t(0));
    testing::internal::CaptureStderr();
    EXPECT_EQ(free_space_cache_load(o.fs, bg), 0);
    err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("does not fit its 4503599627370496 pages"), std::string::npos) << err;
    EXPECT_EQ(bg->free_cache->free_extents, 0);
    btrfs_mark_transaction_aborted(trans, -125);
    EXPECT_EQ(btrfs_commit_trans(trans, o.fs->tree_root), -30);
}

// A cache whose inode item is gone: the header and the file's extents go,
// the missing inode is only a warning.
TEST(BtrfsFreeSpaceCache, ClearWithoutTheInode) {
    opened o("v1-cache");
    ASSERT_NE(o.fs, nullptr);
    block_group *bg = largest_group(o.fs, btrfs_block_group_data);
    const uint64_t start = bg->start;
    cache_place c = find_cache(o.fs, bg);
    trans_handle *trans = btrfs_begin_transaction(o.fs->tree_root, 1);
    tree_path *path = btrfs_path_alloc();
    tree_key key = {c.ino, btrfs_inode_item_key, 0};
    ASSERT_EQ(btrfs_search_slot(trans, o.fs->tree_root, &key, path, -1, 1), 0);
    ASSERT_EQ(btrfs_del_items(trans, o.fs->tree_root, path, path->slots[0], 1), 0);
    btrfs_path_free(path);
    testing::internal::CaptureStderr();
    EXPECT_EQ(free_space_cache_clear_v1(trans, bg), 0);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("WARNING: free space inode " + std::to_string(c.ino) + " not found, ignore"), std::string::npos)
        << err;
    ASSERT_EQ(btrfs_commit_trans(trans, o.fs->tree_root), 0);
    o.close();
    std::string roots = dump_tree({o.img}, "-t root");
    EXPECT_EQ(roots.find("FREE_SPACE UNTYPED " + std::to_string(start)), std::string::npos);
    EXPECT_EQ(roots.find("(" + std::to_string(c.ino) + " "), std::string::npos);
    EXPECT_TRUE(check({o.img}));
}

// The free space tree loads into the entries exactly as the extent tree
// leaves free space; two touching extents are loaded and reported.
TEST(BtrfsFreeSpaceTree, GroupsLoadIntoTheEntries) {
    opened o("single");
    ASSERT_NE(o.fs, nullptr);
    for (rbtree_node *n = rbtree_first(&o.fs->block_group_cache); n; n = rbtree_next(n)) {
        block_group *bg = rbtree_entry(n, block_group, rb_node);
        SCOPED_TRACE(bg->start);
        EXPECT_EQ(load_free_space_tree_group(o.fs, bg), 0);
        ASSERT_NE(bg->free_cache, nullptr);
        EXPECT_EQ(bg->free_cache->free_space, bg->length - bg->used - bg->super_bytes);
        EXPECT_EQ(entries_of(bg->free_cache), extent_tree_ranges(o.fs, bg));
        free_space_ctl_clear(bg->free_cache);
    }
    // The metadata group's last free space item split into two touching items.
    block_group *bg = largest_group(o.fs, btrfs_block_group_metadata);
    auto ranges = extent_tree_ranges(o.fs, bg);
    btrfs_root_handle *fst = global_root_for(o.fs, btrfs_free_space_tree_objectid, bg->start);
    uint64_t start = 0, len = 0;
    tree_path *path = btrfs_path_alloc();
    tree_key key = {bg->start, 0, 0};
    ASSERT_GE(btrfs_search_slot(nullptr, fst, &key, path, 0, 0), 0);
    while (true) {
        if (path->slots[0] >= int(btrfs_header_nritems(path->nodes[0]))) {
            if (btrfs_next_leaf(fst, path)) break;
            continue;
        }
        btrfs_item_key_to_cpu(path->nodes[0], &key, path->slots[0]++);
        if (key.objectid >= bg->start + bg->length) break;
        if (key.type == btrfs_free_space_extent_key) {
            start = key.objectid;
            len = key.offset;
        }
    }
    btrfs_path_free(path);
    ASSERT_GE(len, 2u * o.fs->sectorsize);
    trans_handle *trans = btrfs_begin_transaction(o.fs->tree_root, 1);
    path = btrfs_path_alloc();
    key = {start, btrfs_free_space_extent_key, len};
    ASSERT_EQ(btrfs_search_slot(trans, fst, &key, path, -1, 1), 0);
    ASSERT_EQ(btrfs_del_items(trans, fst, path, path->slots[0], 1), 0);
    btrfs_path_free(path);
    tree_key a = {start, btrfs_free_space_extent_key, o.fs->sectorsize};
    tree_key b = {start + o.fs->sectorsize, btrfs_free_space_extent_key, len - o.fs->sectorsize};
    ASSERT_EQ(btrfs_insert_one_item(trans, fst, &a, nullptr, 0), 0);
    ASSERT_EQ(btrfs_insert_one_item(trans, fst, &b, nullptr, 0), 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(load_free_space_tree_group(o.fs, bg), 2);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("is unmerged with previous"), std::string::npos) << err;
    EXPECT_NE(err.find("free space info recorded "), std::string::npos) << err;
    EXPECT_EQ(entries_of(bg->free_cache), ranges);
    EXPECT_EQ(bg->free_cache->free_space, bg->length - bg->used - bg->super_bytes);
    btrfs_mark_transaction_aborted(trans, -125);
    EXPECT_EQ(btrfs_commit_trans(trans, o.fs->tree_root), -30);
}

// Caches the library writes: the checker reads them, the library loads
// them back, and the kernel takes them without a word, while it refuses
// and rebuilds the same caches with one byte changed.
TEST(BtrfsFreeSpaceCache, WrittenCachesAreAcceptedByCheckAndTheKernel) {
    std::string img = btrfs_fixture::scratch_copy("v1-cache", "fsc-write");
    std::string out;
    ASSERT_EQ(drive({img}, "cache-clear", &out), 0) << out;
    EXPECT_TRUE(check({img}));
    std::string roots = dump_tree({img}, "-t root");
    EXPECT_EQ(roots.find("FREE_SPACE UNTYPED"), std::string::npos) << roots;
    EXPECT_EQ(dump_tree({img}, "-t extent").find("extent data backref root ROOT_TREE"), std::string::npos);
    ASSERT_EQ(drive({img}, "cache-write", &out), 0) << out;
    run("btrfs check --readonly " + fixture_cache::quote(img) + " 2>&1", &out);
    EXPECT_NE(out.find("checking free space cache"), std::string::npos);
    EXPECT_NE(out.find("no error found"), std::string::npos) << out;
    ASSERT_EQ(drive({img}, "cache-load", &out), 0) << out;
    size_t matches = 0;
    for (size_t p = out.find(": 1 match\n"); p != std::string::npos; p = out.find(": 1 match\n", p + 1)) matches++;
    EXPECT_EQ(matches, 2u) << out;
    EXPECT_EQ(out.find("differ"), std::string::npos) << out;
    // A copy whose caches each have one byte changed.
    std::string broken = fixture_cache::copy_of(img, "fsc-broken");
    {
        btrfs_fs_handle *fs = btrfs_fixture::open_image({broken}, 0);
        ASSERT_NE(fs, nullptr);
        std::vector<cache_place> places;
        for (uint64_t type : {btrfs_block_group_data, btrfs_block_group_metadata})
            places.push_back(find_cache(fs, largest_group(fs, type)));
        close_ctree_fs_info(fs);
        for (const cache_place &c : places) {
            ASSERT_NE(c.physical, 0u);
            patch_page0(broken, c, 4096, [](uint8_t *p, uint32_t at) { p[at] ^= 1; }, false);
        }
    }
    std::string log = kernel_uses_caches(img);
    EXPECT_EQ(log.find("free space cache"), std::string::npos) << log;
    EXPECT_EQ(log.find("wrong amount of free space"), std::string::npos) << log;
    EXPECT_TRUE(check({img})) << "after the kernel mount";
    log = kernel_uses_caches(broken);
    EXPECT_NE(log.find("csum mismatch on free space cache"), std::string::npos) << log;
    EXPECT_NE(log.find("failed to load free space cache for block group"), std::string::npos) << log;
    unlink(broken.c_str());
    unlink(img.c_str());
}

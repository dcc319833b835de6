// Test-only driver of the Btrfs library's write side: opens a filesystem
// (one image or the member devices of a set) for writing and runs one change
// in transactions, so that tests can judge the result with Debian's checker,
// dump-tree and a kernel mount. Never installed.
//
//   btrfs_write_driver [-r] [-c] [-S] [-F N] [-z SIZE] DEVICE... -- COMMAND [ARG...]
//
// -r opens read-only; -c makes every commit stop after the tree block
// writes and end the process as a crash would, before the super block; -S
// turns the members that are block devices read-only at that moment, so
// that the devices refuse the super block; -F N fails the Nth tree block
// allocation as if the metadata space had run out; -z SIZE makes chunks as
// on zoned devices, with the library's emulated zones of SIZE bytes.
//
// Commands (a tree is named by its id; items of the test trees have keys
// (1000 + k, 100, 7k) for k = 1..COUNT and data bytes derived from k):
//   label TEXT              set the label and commit
//   create ID               create an empty tree
//   insert ID[,ID...] COUNT SIZE SEED   insert COUNT items of SIZE bytes in a seeded order (trees in turn)
//   delete ID SEED [BATCH]  delete every item of the tree one by one in a seeded order (seed 0:
//                           key order)
//                           (with BATCH, a commit after every BATCH items)
//   drop ID                 empty the tree and delete it
//   cow [ID]                copy-on-write the path to the first key of every leaf of a tree
//                           (default: the filesystem tree; a snapshotted subvolume shares its blocks)
//   fill ID SIZE            insert until the filesystem is full; report the error, commit nothing
//   start ITEMS             start a transaction announcing ITEMS items; report, commit nothing
//   fst-build, fst-drop     build or drop the free space tree
//   chunk KIND [COUNT [PROFILE]]  allocate COUNT chunks (data, metadata or system) with their
//                           block groups, one transaction each; the profile defaults to the
//                           filesystem's; prints "chunk START SIZE" or "chunk ERROR" and stops
//   add-device PATH         add the device at PATH as a new member
//   repair-sizes            repair device and super block sizes
//   cache-load              load every group's free space cache and compare it with the free
//                           ranges the extent tree gives: "group START LENGTH: R match|differ"
//   cache-clear             remove every group's free space cache (one transaction)
//   cache-write             write the free space cache of every large group
//   bg-delete START LENGTH  delete the empty block group at START
//   bg-tree-convert         move every block group item into a new block-group tree
//   bg-tree-revert          move them back into the extent tree and delete that tree
//   write-file SOURCE NAME  a new file NAME in the top directory holding the bytes of the host
//                           file SOURCE (inline when short, else regular extents, holes for zeros)
//   truncate NAME SIZE      shorten the file NAME of the top directory
//   unlink NAME             remove the name NAME from the top directory (and its inode with the last
//                           link; a directory only when it is empty)
//   link NAME NEW           a second name NEW in the top directory for the file NAME
//   free-unpin NAME SOURCE NEW  cut NAME to nothing, hand its first extent back before the commit
//                           (its second must follow it on disk), then write-file SOURCE NEW
// Prints "ok" and facts (tree level, items) on success; exit status 1 on failure.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "base/device-utils.h"
#include "base/endian.h"
#include "base/err-ptr.h"
#include "base/messages.h"
#include "kernel-shared/accessors.h"
#include "kernel-shared/block-group-layout.h"
#include "kernel-shared/block-groups.h"
#include "kernel-shared/chunk-alloc.h"
#include "kernel-shared/ctree-cow.h"
#include "kernel-shared/ctree-items.h"
#include "kernel-shared/ctree-search.h"
#include "kernel-shared/ctree.h"
#include "kernel-shared/delayed-ref.h"
#include "kernel-shared/device-size-repair.h"
#include "kernel-shared/devices.h"
#include "kernel-shared/extent-alloc.h"
#include "kernel-shared/extent-io-tree.h"
#include "kernel-shared/free-space-cache-writer.h"
#include "kernel-shared/free-space-cache.h"
#include "kernel-shared/free-space-tree.h"
#include "kernel-shared/fs-handle.h"
#include "kernel-shared/open-close.h"
#include "kernel-shared/raid-profiles.h"
#include "kernel-shared/super.h"
#include "kernel-shared/transaction.h"
#include "kernel-shared/tree-roots.h"
#include "kernel-shared/zoned.h"
#include "utils/device-add.h"
#include "utils/device-scan.h"
#include "write_driver.h"

namespace write_driver {

// The filesystem the command runs on; a failure closes it, so that what a
// failed change leaves behind (leaked blocks, reservations) is reported too.
static btrfs_fs_handle *open_fs = nullptr;

static std::vector<tree_path *> held_paths;

tree_path *new_path() {
    tree_path *path = btrfs_path_alloc();
    if (!path) fail("path", -12);
    held_paths.push_back(path);
    return path;
}

void free_path(tree_path *path) {
    held_paths.erase(std::find(held_paths.begin(), held_paths.end(), path));
    btrfs_path_free(path);
}

[[noreturn]] void fail(const char *what, long err) {
    fprintf(stderr, "write_driver: %s: %ld\n", what, err);
    while (!held_paths.empty()) free_path(held_paths.back());
    btrfs_fs_handle *fs = open_fs;
    open_fs = nullptr;
    if (fs) close_ctree_fs_info(fs);
    exit(1);
}

uint64_t number(const char *s) { return strtoull(s, nullptr, 0); }

void walk_items(btrfs_root_handle *root, tree_key from,
                const std::function<bool(extent_buffer *, int, const tree_key &)> &visit) {
    tree_path *path = new_path();
    int ret = btrfs_search_slot(nullptr, root, &from, path, 0, 0);
    while (ret >= 0) {
        extent_buffer *leaf = path->nodes[0];
        if (path->slots[0] >= int(btrfs_header_nritems(leaf))) {
            ret = btrfs_next_leaf(root, path);
            if (ret) break;
            continue;
        }
        tree_key key;
        btrfs_item_key_to_cpu(leaf, &key, path->slots[0]);
        if (!visit(leaf, path->slots[0]++, key)) break;
    }
    free_path(path);
    if (ret < 0) fail("walk", ret);
}

btrfs_root_handle *tree_of(btrfs_fs_handle *fs, uint64_t id) {
    tree_key key = {id, btrfs_root_item_key, ~uint64_t(0)};
    btrfs_root_handle *root = btrfs_read_fs_root(fs, &key);
    if (is_err_or_null(root)) fail("no such tree", root ? ptr_err(root) : -2);
    return root;
}

trans_handle *start(btrfs_root_handle *root, uint32_t items) {
    trans_handle *trans = btrfs_begin_transaction(root, items);
    if (is_err(trans)) fail("transaction start", ptr_err(trans));
    return trans;
}

void commit(trans_handle *trans, btrfs_root_handle *root) {
    int ret = btrfs_commit_trans(trans, root);
    if (ret) fail("commit", ret);
}

}  // namespace write_driver

using namespace write_driver;

// Test points of the library (-c, -S, -F).
namespace {

// The process ends as a crash would, after the tree blocks and before the
// super block.
int crash_before_super(btrfs_fs_handle *) {
    printf("crash\n");
    fflush(stdout);
    _exit(0);
}

// Members that are block devices turn read-only, so the super block write
// is refused by the device itself; they turn writable again at exit
// (through descriptors of their own, the library's are closed by then).

std::vector<int> readonly_members;

void members_writable_again() {
    int off = 0;
    for (int fd : readonly_members) ioctl(fd, BLKROSET, &off);
}

int refuse_super_block(btrfs_fs_handle *fs) {
    btrfs_dev_list *list = fs->device_list;
    for (list_link *l = list->devices.next; l != &list->devices; l = l->next) {
        btrfs_dev *dev = list_entry(l, btrfs_dev, dev_list);
        struct stat st;
        int on = 1;
        if (dev->fd < 0 || fstat(dev->fd, &st) || !S_ISBLK(st.st_mode)) continue;
        if (ioctl(dev->fd, BLKROSET, &on)) fail("make a member read-only", -errno);
        readonly_members.push_back(dup(dev->fd));
    }
    return 0;
}

// The allocation of the chosen tree block fails as if no space were left.
uint64_t allocations_before_failure = 0;

int fail_one_allocation(btrfs_fs_handle *) {
    return --allocations_before_failure == 0 ? -28 : 0;
}

constexpr uint8_t test_item_type = 100;

void item_data(uint64_t k, std::vector<uint8_t> *data) {
    for (size_t i = 0; i < data->size(); i++) (*data)[i] = uint8_t(k * 31 + i);
}

// Inserts one test item; returns the library's result.
int insert_item(trans_handle *trans, btrfs_root_handle *root, uint64_t k, uint32_t size) {
    std::vector<uint8_t> data(size);
    item_data(k, &data);
    tree_key key = {1000 + k, test_item_type, k * 7};
    return btrfs_insert_one_item(trans, root, &key, data.data(), size);
}

void print_facts(btrfs_root_handle *root) {
    printf("level %d\n", btrfs_header_level(root->node));
}

void cmd_label(btrfs_fs_handle *fs, const char *text) {
    trans_handle *trans = start(fs->tree_root);
    memset(fs->super_block_copy + sb_off_label, 0, btrfs_label_size);
    strncpy(reinterpret_cast<char *>(fs->super_block_copy + sb_off_label), text, btrfs_label_size - 1);
    commit(trans, fs->tree_root);
}

// Several trees ("ID,ID2") take their items in turn, so their blocks interleave on disk.
void cmd_insert(btrfs_fs_handle *fs, const char *ids, uint64_t count, uint32_t size, uint64_t seed) {
    std::vector<btrfs_root_handle *> roots;
    for (const char *p = ids; *p;) {
        char *end;
        roots.push_back(tree_of(fs, strtoull(p, &end, 0)));
        p = *end ? end + 1 : end;
    }
    std::vector<uint64_t> keys(count);
    for (uint64_t i = 0; i < count; i++) keys[i] = i + 1;
    std::shuffle(keys.begin(), keys.end(), std::mt19937_64(seed));
    trans_handle *trans = start(roots[0]);
    for (uint64_t k : keys)
        for (btrfs_root_handle *root : roots) {
            int ret = insert_item(trans, root, k, size);
            if (ret) fail("insert", ret);
        }
    commit(trans, roots[0]);
    for (btrfs_root_handle *root : roots) print_facts(root);
}

void cmd_delete(btrfs_fs_handle *fs, uint64_t id, uint64_t seed, uint64_t batch) {
    btrfs_root_handle *root = tree_of(fs, id);
    // The keys come from the tree itself, then go in a seeded order.
    std::vector<tree_key> keys;
    walk_items(root, {0, 0, 0}, [&](extent_buffer *, int, const tree_key &key) {
        keys.push_back(key);
        return true;
    });
    if (seed) std::shuffle(keys.begin(), keys.end(), std::mt19937_64(seed));
    trans_handle *trans = start(root);
    size_t done = 0;
    for (const tree_key &k : keys) {
        // Blocks freed in a transaction stay pinned until its commit: a
        // tree near the size of the free space goes in several transactions.
        if (batch && ++done % batch == 0) {
            commit(trans, root);
            trans = start(root);
        }
        tree_path *path = new_path();
        int ret = btrfs_search_slot(trans, root, &k, path, -1, 1);
        if (ret) fail("search for deletion", ret);
        ret = btrfs_del_items(trans, root, path, path->slots[0], 1);
        if (ret) fail("delete", ret);
        free_path(path);
    }
    commit(trans, root);
    printf("deleted %zu\n", keys.size());
    print_facts(root);
}

void cmd_create(btrfs_fs_handle *fs, uint64_t id) {
    trans_handle *trans = start(fs->tree_root);
    tree_key key = {id, btrfs_root_item_key, 0};
    btrfs_root_handle *root = create_tree_root(trans, &key);
    if (is_err(root)) fail("create", ptr_err(root));
    commit(trans, fs->tree_root);
}

void cmd_drop(btrfs_fs_handle *fs, uint64_t id) {
    btrfs_root_handle *root = tree_of(fs, id);
    trans_handle *trans = start(fs->tree_root);
    int ret = empty_tree(trans, root);
    if (!ret) ret = delete_tree_root(trans, root);
    if (ret) fail("drop", ret);
    commit(trans, fs->tree_root);
}

void cmd_cow(btrfs_fs_handle *fs, uint64_t id) {
    btrfs_root_handle *root = id ? tree_of(fs, id) : fs->fs_root;
    std::vector<tree_key> firsts;
    tree_path *path = new_path();
    tree_key key = {0, 0, 0};
    int ret = btrfs_search_slot(nullptr, root, &key, path, 0, 0);
    while (ret >= 0) {
        extent_buffer *leaf = path->nodes[0];
        if (btrfs_header_nritems(leaf)) {
            btrfs_item_key_to_cpu(leaf, &key, 0);
            firsts.push_back(key);
        }
        ret = btrfs_next_leaf(root, path);
        if (ret) break;
    }
    free_path(path);
    if (ret < 0) fail("walk", ret);
    trans_handle *trans = start(root);
    for (const tree_key &k : firsts) {
        path = new_path();
        ret = btrfs_search_slot(trans, root, &k, path, 0, 1);
        if (ret) fail("cow search", ret);
        free_path(path);
    }
    commit(trans, root);
    printf("leaves %zu\n", firsts.size());
}

void cmd_fill(btrfs_fs_handle *fs, uint64_t id, uint32_t size) {
    btrfs_root_handle *root = tree_of(fs, id);
    trans_handle *trans = start(root);
    for (uint64_t k = 1;; k++) {
        int ret = insert_item(trans, root, k, size);
        if (ret) {
            printf("insert %llu: %d\n", (unsigned long long)k, ret);
            break;
        }
    }
    btrfs_mark_transaction_aborted(trans, -28);
    int ret = btrfs_commit_trans(trans, root);
    printf("commit %d\n", ret);
}

void cmd_start(btrfs_fs_handle *fs, uint32_t items) {
    trans_handle *trans = btrfs_begin_transaction(fs->tree_root, items);
    printf("start %ld\n", is_err(trans) ? ptr_err(trans) : 0L);
}

void cmd_fst(btrfs_fs_handle *fs, bool build) {
    int ret = build ? build_free_space_tree(fs) : drop_free_space_tree(fs);
    if (ret) fail(build ? "build free space tree" : "drop free space tree", ret);
}

uint64_t profile_named(const char *name) {
    for (const raid_profile &p : raid_profiles)
        if (!strcmp(p.lower_name, name)) return p.bg_flag;
    fail("unknown profile", -22);
}

// One profile bit: the one the library gives new chunks of the kind, or the named one.
uint64_t chunk_type(btrfs_fs_handle *fs, const char *kind, const char *profile) {
    uint64_t type;
    if (!strcmp(kind, "data"))
        type = btrfs_block_group_data;
    else if (!strcmp(kind, "metadata"))
        type = btrfs_block_group_metadata;
    else if (!strcmp(kind, "system"))
        type = btrfs_block_group_system;
    else
        fail("unknown chunk kind", -22);
    uint64_t chosen = alloc_profile_for(fs, type) & btrfs_block_group_profile_mask;
    // With mixed groups data and metadata share every group.
    bool mixed = sb_u64(fs->super_block_copy, sb_off_incompat_flags) & btrfs_incompat_mixed_groups;
    if (mixed && type != btrfs_block_group_system) type = btrfs_block_group_data | btrfs_block_group_metadata;
    return type | (profile ? profile_named(profile) : chosen);
}

void cmd_chunk(btrfs_fs_handle *fs, const char *kind, uint64_t count, const char *profile) {
    uint64_t type = chunk_type(fs, kind, profile);
    for (uint64_t i = 0; i < count; i++) {
        trans_handle *trans = start(fs->tree_root);
        uint64_t chunk_start = 0, size = 0;
        int ret = allocate_chunk(trans, fs, &chunk_start, &size, type);
        if (!ret) ret = create_block_group(trans, fs, 0, type, chunk_start, size);
        if (ret) {
            printf("chunk %d\n", ret);
            // Nothing of the failed request may reach the disk.
            btrfs_mark_transaction_aborted(trans, ret);
            btrfs_commit_trans(trans, fs->tree_root);
            return;
        }
        commit(trans, fs->tree_root);
        printf("chunk %llu %llu\n", (unsigned long long)chunk_start, (unsigned long long)size);
    }
}

void cmd_add_device(btrfs_fs_handle *fs, const char *path) {
    int fd = open(path, O_RDWR);
    if (fd < 0) fail("open device", -errno);
    uint64_t size = 0;
    struct stat st;
    if (fstat(fd, &st) || size_from_status(fd, &st, &size)) fail("device size", -5);
    trans_handle *trans = start(fs->tree_root);
    int ret = add_device_to_filesystem(trans, fs->tree_root, fd, path, size, fs->sectorsize, fs->sectorsize,
                                       fs->sectorsize);
    if (ret) {
        close(fd);
        fail("add device", ret);
    }
    commit(trans, fs->tree_root);
}

void cmd_repair_sizes(btrfs_fs_handle *fs) {
    int ret = repair_device_sizes(fs);
    if (ret < 0) fail("repair sizes", ret);
    printf("repair %d\n", ret);
}

// The free ranges of a group as the allocator finds them in the extent tree.
std::vector<std::pair<uint64_t, uint64_t>> extent_tree_free_ranges(btrfs_fs_handle *fs, block_group *bg) {
    int ret = cache_block_group(fs, bg);
    if (ret) fail("scan the extent tree", ret);
    std::vector<std::pair<uint64_t, uint64_t>> ranges;
    uint64_t start, end, from = bg->start;
    while (first_extent_with_bits(&fs->free_space_cache, from, &start, &end, extent_dirty, nullptr) == 0 &&
           start < bg->start + bg->length) {
        // Free ranges of the tree run on across group borders: clip them.
        uint64_t s = start > bg->start ? start : bg->start;
        uint64_t e = end + 1 < bg->start + bg->length ? end + 1 : bg->start + bg->length;
        ranges.push_back({s, e - s});
        from = end + 1;
    }
    return ranges;
}

void cmd_cache_load(btrfs_fs_handle *fs) {
    for (rbtree_node *n = rbtree_first(&fs->block_group_cache); n; n = rbtree_next(n)) {
        block_group *bg = rbtree_entry(n, block_group, rb_node);
        int ret = free_space_cache_load(fs, bg);
        printf("group %llu %llu: %d", (unsigned long long)bg->start, (unsigned long long)bg->length, ret);
        if (ret == 1) {
            std::vector<std::pair<uint64_t, uint64_t>> loaded;
            for (rbtree_node *e = rbtree_first(&bg->free_cache->free_space_offset); e; e = rbtree_next(e)) {
                free_space_entry *entry = rbtree_entry(e, free_space_entry, offset_index);
                loaded.push_back({entry->offset, entry->bytes});
            }
            printf(" %s", loaded == extent_tree_free_ranges(fs, bg) ? "match" : "differ");
        }
        printf("\n");
    }
}

void cmd_cache_clear(btrfs_fs_handle *fs) {
    trans_handle *trans = start(fs->tree_root);
    for (rbtree_node *n = rbtree_first(&fs->block_group_cache); n; n = rbtree_next(n)) {
        int ret = free_space_cache_clear_v1(trans, rbtree_entry(n, block_group, rb_node));
        if (ret) fail("clear a free space cache", ret);
    }
    commit(trans, fs->tree_root);
}

void cmd_cache_write(btrfs_fs_handle *fs) {
    int ret = write_free_space_caches(fs);
    if (ret) fail("write the free space caches", ret);
}

void cmd_bg_delete(btrfs_fs_handle *fs, uint64_t bg_start, uint64_t length) {
    trans_handle *trans = start(fs->tree_root);
    int ret = delete_block_group(trans, bg_start, length);
    printf("delete %d\n", ret);
    if (ret) {
        // A deletion that stopped half-way must not reach the disk.
        btrfs_mark_transaction_aborted(trans, ret);
        btrfs_commit_trans(trans, fs->tree_root);
        return;
    }
    commit(trans, fs->tree_root);
}

// Moves every group item to the other tree, the highest group first: the
// conversion point then always divides moved groups from the others.
void move_all_group_items(trans_handle *trans, btrfs_fs_handle *fs) {
    uint8_t *sb = fs->super_block_copy;
    put_le64(sb + sb_off_flags, sb_u64(sb, sb_off_flags) | btrfs_super_flag_changing_bg_tree);
    fs->conversion_point = ~uint64_t(0);
    for (rbtree_node *n = rbtree_last(&fs->block_group_cache); n; n = rbtree_prev(n)) {
        int ret = move_block_group_item(trans, rbtree_entry(n, block_group, rb_node)->start);
        if (ret) fail("move a block group item", ret);
    }
}

void cmd_bg_tree(btrfs_fs_handle *fs, bool to_tree) {
    uint8_t *sb = fs->super_block_copy;
    uint64_t compat_ro = sb_u64(sb, sb_off_compat_ro_flags);
    if (bool(compat_ro & btrfs_compat_ro_block_group_tree) == to_tree) fail("already in that form", -22);
    trans_handle *trans = start(fs->tree_root);
    if (to_tree) {
        int ret = btrfs_create_tree_root(trans, fs, btrfs_block_group_tree_objectid);
        if (ret) fail("create the block-group tree", ret);
    }
    move_all_group_items(trans, fs);
    put_le64(sb + sb_off_compat_ro_flags, compat_ro ^ btrfs_compat_ro_block_group_tree);
    put_le64(sb + sb_off_flags, sb_u64(sb, sb_off_flags) & ~btrfs_super_flag_changing_bg_tree);
    if (!to_tree) {
        int ret = empty_tree(trans, fs->block_group_root);
        if (!ret) ret = delete_tree_root(trans, fs->block_group_root);
        if (ret) fail("delete the block-group tree", ret);
    }
    commit(trans, fs->tree_root);
}

}  // namespace

int main(int argc, char **argv) {
    int i = 1;
    bool readonly = false;
    bool crash = false, refuse_super = false;
    const char *zone_size = nullptr;
    for (; i < argc && argv[i][0] == '-' && strcmp(argv[i], "--"); i++) {
        if (!strcmp(argv[i], "-r")) readonly = true;
        if (!strcmp(argv[i], "-c")) crash = true;
        if (!strcmp(argv[i], "-S")) refuse_super = true;
        if (!strcmp(argv[i], "-F") && i + 1 < argc) allocations_before_failure = number(argv[++i]);
        if (!strcmp(argv[i], "-z") && i + 1 < argc) zone_size = argv[++i];
    }
    std::vector<char *> members;
    while (i < argc && strcmp(argv[i], "--")) members.push_back(argv[i++]);
    if (members.empty() || i + 1 >= argc) {
        fprintf(stderr, "usage: btrfs_write_driver [-r] [-c] [-S] [-F N] [-z SIZE] DEVICE... -- COMMAND [ARG...]\n");
        return 1;
    }
    char **cmd = argv + i + 1;
    int nargs = argc - i - 2;
    // Members of a set are registered first, so no system-wide scan runs.
    unsigned flags = readonly ? 0 : open_ctree_writes;
    if (members.size() > 1) {
        if (scan_argument_devices(0, int(members.size()), members.data())) fail("device scan", -1);
        flags |= open_ctree_no_devices;
    }
    ctree_open_args args = {members[0], 0, 0, 0, flags};
    btrfs_fs_handle *fs = open_ctree_with_args(&args);
    if (!fs) fail("open", -1);
    open_fs = fs;
    if (crash) fs->before_super_write = crash_before_super;
    if (refuse_super) {
        fs->before_super_write = refuse_super_block;
        atexit(members_writable_again);
    }
    if (allocations_before_failure) fs->before_tree_block_alloc = fail_one_allocation;
    if (zone_size) {
        // What a zoned open sets up, with the zone size emulated for a
        // device that reports none.
        lib_param_add("zone-size", zone_size);
        fs->zone_size = device_zone_size(members[0]);
        fs->device_list->chunk_alloc_policy = 1;
    }
    std::string c = cmd[0];
    auto need = [&](int n) {
        if (nargs < n) fail("missing arguments", n);
    };
    if (c == "label") {
        need(1);
        cmd_label(fs, cmd[1]);
    } else if (c == "create") {
        need(1);
        cmd_create(fs, number(cmd[1]));
    } else if (c == "insert") {
        need(4);
        cmd_insert(fs, cmd[1], number(cmd[2]), uint32_t(number(cmd[3])), number(cmd[4]));
    } else if (c == "delete") {
        need(2);
        cmd_delete(fs, number(cmd[1]), number(cmd[2]), nargs >= 3 ? number(cmd[3]) : 0);
    } else if (c == "drop") {
        need(1);
        cmd_drop(fs, number(cmd[1]));
    } else if (c == "cow") {
        cmd_cow(fs, nargs >= 1 ? number(cmd[1]) : 0);
    } else if (c == "fill") {
        need(2);
        cmd_fill(fs, number(cmd[1]), uint32_t(number(cmd[2])));
    } else if (c == "start") {
        need(1);
        cmd_start(fs, uint32_t(number(cmd[1])));
    } else if (c == "fst-build" || c == "fst-drop") {
        cmd_fst(fs, c == "fst-build");
    } else if (c == "chunk") {
        need(1);
        cmd_chunk(fs, cmd[1], nargs >= 2 ? number(cmd[2]) : 1, nargs >= 3 ? cmd[3] : nullptr);
    } else if (c == "add-device") {
        need(1);
        cmd_add_device(fs, cmd[1]);
    } else if (c == "write-file") {
        need(2);
        cmd_write_file(fs, cmd[1], cmd[2]);
    } else if (c == "truncate") {
        need(2);
        cmd_truncate(fs, cmd[1], number(cmd[2]));
    } else if (c == "unlink") {
        need(1);
        cmd_unlink(fs, cmd[1]);
    } else if (c == "link") {
        need(2);
        cmd_link(fs, cmd[1], cmd[2]);
    } else if (c == "free-unpin") {
        need(3);
        cmd_free_unpin(fs, cmd[1], cmd[2], cmd[3]);
    } else if (c == "cache-load") {
        cmd_cache_load(fs);
    } else if (c == "cache-clear") {
        cmd_cache_clear(fs);
    } else if (c == "cache-write") {
        cmd_cache_write(fs);
    } else if (c == "bg-delete") {
        need(2);
        cmd_bg_delete(fs, number(cmd[1]), number(cmd[2]));
    } else if (c == "bg-tree-convert" || c == "bg-tree-revert") {
        cmd_bg_tree(fs, c == "bg-tree-convert");
    } else if (c == "repair-sizes") {
        cmd_repair_sizes(fs);
    } else {
        fail("unknown command", -22);
    }
    open_fs = nullptr;
    int ret = close_ctree_fs_info(fs);
    if (ret) fail("close", ret);
    printf("ok\n");
    return 0;
}

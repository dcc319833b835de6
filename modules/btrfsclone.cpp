// The Btrfs module: one image block is one Btrfs node (nodesize bytes). A
// block is used when it holds a super block copy, the area before the primary
// super block, or any tree block or data extent reachable from the trees (the
// log trees of an unreplayed fsync included), in every mirror copy that lies
// on the imaged device. The metadata library opens the filesystem read-only
// and maps logical addresses to device offsets; nothing is written.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "base/cpu-features.h"
#include "base/crc32c.h"
#include "base/err-ptr.h"
#include "base/extent-cache.h"
#include "kernel-shared/accessors.h"
#include "kernel-shared/chunk-map.h"
#include "kernel-shared/ctree-search.h"
#include "kernel-shared/ctree.h"
#include "kernel-shared/devices.h"
#include "kernel-shared/extent_io.h"
#include "kernel-shared/fs-handle.h"
#include "kernel-shared/open-close.h"
#include "kernel-shared/raid-profiles.h"
#include "kernel-shared/root-tree.h"
#include "kernel-shared/super.h"
#include "kernel-shared/tree-block-io.h"
#include "kernel-shared/tree-roots.h"
#include "module.h"

static const char *const module_name = "btrfsclone";
static const char *const library_version = "Btrfs v7.3";
// Bound of the block count, as the image format allows it.
constexpr uint64_t btrfs_max_blocks = uint64_t(1) << 43;
// The walk holds only the blocks of its current path; a bounded tree block
// cache still keeps the subtrees that snapshots share while they are walked.
constexpr uint64_t tree_block_cache_bytes = uint64_t(256) << 20;

// File extent items (EXTENT_DATA), read through the library's accessors:
// only regular and preallocated extents, 53 bytes long, name a place on disk.
constexpr uint32_t file_extent_item_bytes = 53;
constexpr uint8_t file_extent_inline = 0;
constexpr uint8_t file_extent_prealloc = 2;

// Extent kinds of the marked-range cache.
enum extent_kind : uint64_t {
    kind_mapped = 0,  // tree blocks and file extents: the first stripe's mapped length per copy
    kind_whole = 1,   // extent items and log-tree extents: every byte, piece by piece, per copy
};

// Everything a pass over the filesystem holds, in one record: the open
// handle, what marking needs, the marked-range cache, and the figures the
// progress thread reads (atomics; nothing else of the record is shared).
struct btrfs_walk {
    btrfs_fs_handle *fs;
    btrfs_root_handle *fs_root;
    // Marking parameters, set at the start of read_bitmap.
    uint64_t block_size;
    uint64_t device_size;
    uint64_t total_blocks;
    uint64_t *used_bitmap;
    // On a filesystem of several devices only the stripes of this one are marked.
    bool several_devices;
    uint64_t own_devid;
    extent_range_cache marked;
    tree_path *path;
    uint64_t unreadable_blocks;
    progress_state prog;
    std::atomic<int> stage;
    std::atomic<double> current_estimate;
    std::atomic<double> done_sum;
    std::atomic<double> total_estimate;
    std::atomic<uint64_t> root_count;
    std::atomic<uint64_t> walked_current;
    std::atomic<uint64_t> walked_total;
};

static btrfs_walk walk;

static int debug_level() { return module_settings.debug; }

static bool block_usable(const extent_buffer *eb) { return !is_err_or_null(eb) && extent_buffer_uptodate(eb); }

static void fs_close() {
    if (walk.fs) close_ctree_fs_info(walk.fs);
    walk.fs = nullptr;
    walk.fs_root = nullptr;
    log_only(0, debug_level(), "%s: fs_close\n", module_name);
}

// Opens the filesystem read-only (secondary trees may be missing). Under
// the force option a fatal message returns; the caller then finds no handle.
static btrfs_root_handle *fs_open(const char *device) {
    int debug = debug_level();
    log_only(0, debug, "\n%s: btrfs library version = %s\n", module_name, library_version);
    // Every tree block is checksummed: use the processor's CRC-32C instruction.
    cpu_features_probe();
    csum_select_implementations();
    ctree_open_args args = {device, 0, 0, 0, open_ctree_partial};
    walk.fs = open_ctree_with_args(&args);
    if (!walk.fs) {
        log_fatal(debug, "%s: Couldn't open file system on %s\n", module_name, device);
        return nullptr;
    }
    walk.fs_root = walk.fs->fs_root;
    if (walk.fs->eb_cache.limit > tree_block_cache_bytes) walk.fs->eb_cache.limit = tree_block_cache_bytes;
    btrfs_root_handle *critical[] = {walk.fs->tree_root, walk.fs->dev_root, walk.fs->chunk_root};
    for (btrfs_root_handle *r : critical) {
        if (!r || !block_usable(r->node)) {
            log_fatal(debug, "%s: Critical roots corrupted, unable to fsck the FS\n", module_name);
            fs_close();
            return nullptr;
        }
    }
    if (!walk.fs_root) {
        log_fatal(debug, "%s: Unable to open %s\n", module_name, device);
        fs_close();
        return nullptr;
    }
    const uint8_t *sb = walk.fs->super_block_copy;
    walk.several_devices = sb_u64(sb, sb_off_num_devices) > 1;
    walk.own_devid = sb_dev_item_u64(sb, dev_item_off_devid);
    return walk.fs_root;
}

// The bytes this device holds: the filesystem's size, or the member's own
// size on a filesystem of several devices.
static uint64_t imaged_bytes() {
    const uint8_t *sb = walk.fs->super_block_copy;
    return walk.several_devices ? sb_dev_item_u64(sb, dev_item_off_total_bytes) : sb_u64(sb, sb_off_total_bytes);
}

// Sets the bits of the blocks holding [offset, offset + length), cut at the
// device size.
static void mark_byte_range(uint64_t offset, uint64_t length) {
    int debug = debug_level();
    log_only(3, debug, "%s: offset: %llu size: %llu block_size: %llu\n", module_name, (unsigned long long)offset,
             (unsigned long long)length, (unsigned long long)walk.block_size);
    if (offset > walk.device_size) {
        log_only(1, debug, "%s: offset(%llu) larger than device size(%llu), skip it.\n", module_name,
                 (unsigned long long)offset, (unsigned long long)walk.device_size);
        return;
    }
    uint64_t first = offset / walk.block_size;
    // A range that wraps past the end of the address space marks nothing.
    uint64_t end = offset + length < offset ? offset : offset + length;
    if (end > walk.device_size) end = walk.device_size;
    uint64_t last = end / walk.block_size + (end % walk.block_size ? 1 : 0);
    log_only(3, debug, "%s: block offset: %llu block count: %llu\n", module_name, (unsigned long long)first,
             (unsigned long long)last);
    if (debug >= 3)
        for (uint64_t b = first; b < last; b++)
            log_only(3, debug, "%s: block %llu is used\n", module_name, (unsigned long long)b);
    if (walk.used_bitmap && last > first) bitmap_set_range(walk.used_bitmap, first, last - first, walk.total_blocks);
}

// Copies the chunk's profile keeps of a logical address.
static int copy_count(uint64_t start, uint64_t length) {
    int debug = debug_level();
    range_cache_entry *e = range_cache_search(&walk.fs->mapping_tree, start);
    if (!e) {
        log_only(1, debug, "No mapping for %llu-%llu\n", (unsigned long long)start,
                 (unsigned long long)(start + length));
        return 1;
    }
    if (start < e->start || start > e->start + e->size) {
        log_only(1, debug, "Invalid mapping for %llu-%llu, got \"%llu-%llu\"\n", (unsigned long long)start,
                 (unsigned long long)(start + length), (unsigned long long)e->start,
                 (unsigned long long)(e->start + e->size));
        return 1;
    }
    const chunk_map *map = reinterpret_cast<const chunk_map *>(e);
    if (map->type & (btrfs_block_group_dup | btrfs_block_group_raid1_mask)) return int(map->num_stripes);
    if (map->type & btrfs_block_group_raid10) return int(map->sub_stripes);
    if (map->type & btrfs_block_group_raid5) return 2;
    if (map->type & btrfs_block_group_raid6) return 3;
    return 1;
}

// Marks one copy of [start, start + length): with `whole` every stripe piece
// of the range, else the first stripe's mapped length only. On a filesystem
// of several devices only the pieces on this device are marked.
static void mark_copy(uint64_t start, uint64_t length, int mirror, bool whole) {
    int debug = debug_level();
    uint64_t pos = start, end = start + length;
    while (pos < end) {
        uint64_t want = end - pos, len = want;
        btrfs_stripe_set *set = nullptr;
        if (btrfs_map_logical(walk.fs, map_read, pos, &len, &set, mirror, nullptr)) {
            log_only(1, debug, "%s: Couldn't map the block %llu mirror %d\n", module_name, (unsigned long long)pos,
                     mirror);
            return;
        }
        if (len > want) len = want;  // the mapping tells where the stripe ends
        const map_stripe &s = set->stripes[0];
        log_only(3, debug, "%s: read data from %llu and size %llu\n", module_name, (unsigned long long)s.physical,
                 (unsigned long long)len);
        if (!walk.several_devices || (s.dev && s.dev->devid == walk.own_devid)) mark_byte_range(s.physical, len);
        free(set);
        if (!whole || len == 0) return;
        pos += len;
    }
}

static void free_marked_entry(range_cache_entry *e) { free(e); }

static int check_extent_bitmap(uint64_t start, uint64_t length, uint64_t kind) {
    int debug = debug_level();
    log_only(3, debug, "%s: check_extent_bitmap bytenr %llu and size %llu\n", module_name, (unsigned long long)start,
             (unsigned long long)length);
    if (length % walk.fs->sectorsize) return -22;
    range_cache_entry *hit = length ? range_cache_lookup_owned(&walk.marked, kind, start, length) : nullptr;
    if (!length || (hit && hit->start <= start && hit->start + hit->size >= start + length)) {
        log_only(3, debug, "%s: skip already-marked extent bytenr %llu size %llu\n", module_name,
                 (unsigned long long)start, (unsigned long long)length);
        return 0;
    }
    int copies = copy_count(start, length);
    for (int mirror = 1; mirror <= copies; mirror++) mark_copy(start, length, mirror, kind == kind_whole);
    range_cache_entry *e = static_cast<range_cache_entry *>(calloc(1, sizeof *e));
    if (!e) return 0;
    e->owner = kind;
    e->start = start;
    e->size = length;
    if (range_cache_insert_owned(&walk.marked, e)) free(e);
    return 0;
}

static void mark_tree_block(uint64_t bytenr) { check_extent_bitmap(bytenr, walk.block_size, kind_mapped); }

// Marks a block and, following its pointers, everything below it. Log trees
// name extents that the extent tree does not record: `whole_data` marks
// their file extents whole at every copy.
static void walk_tree_block(extent_buffer *eb, int follow, bool whole_data) {
    int debug = debug_level();
    if (!eb) return;
    walk.walked_total++;
    walk.walked_current++;
    int level = btrfs_header_level(eb);
    uint32_t nritems = btrfs_header_nritems(eb);
    uint32_t limit = level ? btrfs_nodeptrs_per_block(walk.fs->nodesize) : btrfs_max_leaf_items(walk.fs->nodesize);
    if (nritems > limit) {
        log_screen(0, debug, "Invalid number of items in btrfs node %llu, nritems: %u\n", (unsigned long long)eb->start,
                   nritems);
        walk.unreadable_blocks++;
        return;
    }
    if (level) {
        if (!follow) return;
        log_only(3, debug, "%s: follow %i\n", module_name, follow);
        uint64_t owner = btrfs_header_owner(eb);
        for (uint32_t i = 0; i < nritems; i++) {
            mark_tree_block(eb->start);
            uint64_t ptr = btrfs_node_blockptr(eb, int(i));
            tree_block_check check = {};
            check.owner_root = owner;
            check.transid = btrfs_node_ptr_generation(eb, int(i));
            extent_buffer *child = btrfs_read_tree_block(walk.fs, ptr, &check);
            if (is_err_or_null(child)) {
                walk.unreadable_blocks++;
                log_screen(0, debug, "%s: failed to read tree block %llu in tree %llu\n", module_name,
                           (unsigned long long)ptr, (unsigned long long)owner);
                mark_tree_block(ptr);
                continue;
            }
            mark_tree_block(child->start);
            if (!extent_buffer_uptodate(child)) {
                walk.unreadable_blocks++;
                log_screen(0, debug, "%s: failed to read %llu in tree %llu\n", module_name, (unsigned long long)ptr,
                           (unsigned long long)owner);
            } else if (btrfs_header_level(child) != level - 1) {
                // Levels fall by one per step, so a walk ends after at most
                // eight levels even on a tree that points back at itself.
                walk.unreadable_blocks++;
                // The line number is part of this message's fixed form.
                log_screen(0, debug, "%s(%i): BUG\n", module_name, __LINE__);
                log_screen(0, debug, "%s: tree block %llu at level %d under node %llu of level %d\n", module_name,
                           (unsigned long long)ptr, btrfs_header_level(child), (unsigned long long)eb->start, level);
            } else {
                walk_tree_block(child, 1, whole_data);
            }
            put_extent_buffer(child);
        }
        return;
    }
    log_only(3, debug, "%s: DUMP: leaf %llu\n", module_name, (unsigned long long)eb->start);
    mark_tree_block(eb->start);
    for (uint32_t i = 0; i < nritems; i++) {
        walk.walked_total++;
        walk.walked_current++;
        tree_key key;
        btrfs_item_key_to_cpu(eb, &key, int(i));
        if (key.type == btrfs_extent_data_key) {
            uint8_t type = btrfs_file_extent_type(eb, int(i));
            if (type == file_extent_inline || btrfs_item_size(eb, int(i)) < file_extent_item_bytes) continue;
            uint64_t disk_bytenr = btrfs_file_extent_disk_bytenr(eb, int(i));
            uint64_t disk_num_bytes = btrfs_file_extent_disk_num_bytes(eb, int(i));
            if (type == file_extent_prealloc)
                log_only(3, debug, "%s: DUMP: prealloc data disk byte %llu nr %llu\n", module_name,
                         (unsigned long long)disk_bytenr, (unsigned long long)disk_num_bytes);
            else
                log_only(3, debug, "DUMP: extent data disk byte %llu nr %llu\n", (unsigned long long)disk_bytenr,
                         (unsigned long long)disk_num_bytes);
            if (disk_bytenr) check_extent_bitmap(disk_bytenr, disk_num_bytes, whole_data ? kind_whole : kind_mapped);
        } else if (key.type == btrfs_extent_item_key || key.type == btrfs_metadata_item_key) {
            log_only(3, debug, "%s: type == EXTENT/METADATA_ITEM_KEY(%u) %llu %llu\n", module_name, key.type,
                     (unsigned long long)key.objectid, (unsigned long long)key.offset);
            if (key.type == btrfs_extent_item_key)
                check_extent_bitmap(key.objectid, key.offset, kind_whole);
            else
                mark_tree_block(key.objectid);
        }
    }
}

// Marks the data ranges that the checksum tree covers. Nothing calls it; it
// stands beside the walk as a second view of the data extents.
[[maybe_unused]] static int csum_bitmap() {
    int debug = debug_level();
    uint32_t csum_size = walk.fs->csum_size;
    log_only(2, debug, "%s: csum_bitmap\n", module_name);
    btrfs_root_handle *root = csum_root_for(walk.fs, 0);
    if (!root || !csum_size) return -22;
    tree_key key = {btrfs_extent_csum_objectid, btrfs_extent_csum_key, 0};
    int ret = btrfs_search_slot(nullptr, root, &key, walk.path, 0, 0);
    if (ret < 0) {
        log_screen(0, debug, "%s: Error searching csum tree %d\n", module_name, ret);
        btrfs_path_release(walk.path);
        return ret;
    }
    if (ret > 0 && walk.path->slots[0] > 0) walk.path->slots[0]--;
    ret = 0;
    while (true) {
        extent_buffer *leaf = walk.path->nodes[0];
        if (walk.path->slots[0] >= int(btrfs_header_nritems(leaf))) {
            int r = btrfs_next_leaf(root, walk.path);
            if (r < 0) log_screen(0, debug, "%s: Error going to next leaf %d\n", module_name, r);
            if (r) break;
            continue;
        }
        int slot = walk.path->slots[0];
        tree_key k;
        btrfs_item_key_to_cpu(leaf, &k, slot);
        if (k.type == btrfs_extent_csum_key) {
            uint64_t len = uint64_t(btrfs_item_size(leaf, slot) / csum_size) * walk.fs->sectorsize;
            log_only(2, debug, "%s: leaf_offset %lu\n", module_name, btrfs_item_ptr_offset(leaf, slot));
            log_only(2, debug, "%s: key.offset %llu\n", module_name, (unsigned long long)k.offset);
            if (check_extent_bitmap(k.offset, len, kind_mapped)) {
                ret = -22;
                break;
            }
        }
        walk.path->slots[0]++;
    }
    btrfs_path_release(walk.path);
    return ret;
}

// Where the pass stands, out of 10000: fixed steps for the super blocks,
// the root tree and the chunk tree, then the walked share of the estimated
// items of all trees.
static uint64_t pass_position() {
    switch (walk.stage.load()) {
    case 0:
        return 100;
    case 1:
        return 500;
    case 2:
        return 1000;
    default: {
        double total = walk.total_estimate;
        if (total <= 0) return 1500;
        double walked = std::min(walk.current_estimate.load(), double(walk.walked_current.load()));
        return 1500 + uint64_t(std::trunc(8500 * std::min(1.0, (walk.done_sum + walked) / total)));
    }
    }
}

static double block_estimate(const extent_buffer *eb) {
    double e = double(btrfs_header_nritems(eb)) * std::pow(200.0, btrfs_header_level(eb));
    return e > 0 ? e : 1;
}

// Visits every ROOT_ITEM of a tree root with the block its item names. With
// `skip_dead`, the trees of deleted subvolumes (refs 0) are passed over: their
// drop frees blocks as it goes, and those may already hold other data, while
// every block and extent still allocated to them is recorded in the extent
// tree, which is walked. (The log's root items have refs 0 too; the log trees
// are recorded nowhere else and are always walked.)
template <typename Visit>
static void for_each_root_item(btrfs_root_handle *root, tree_path *path, bool skip_dead, Visit visit) {
    tree_key key = {0, btrfs_root_item_key, 0};
    if (btrfs_search_slot(nullptr, root, &key, path, 0, 0) < 0) {
        btrfs_path_release(path);
        return;
    }
    while (true) {
        extent_buffer *leaf = path->nodes[0];
        if (path->slots[0] >= int(btrfs_header_nritems(leaf))) {
            path->lowest_level = 0;
            if (btrfs_next_sibling_tree_block(walk.fs, path)) break;
            continue;
        }
        tree_key k;
        btrfs_item_key_to_cpu(leaf, &k, path->slots[0]);
        if (k.type == btrfs_root_item_key) {
            // An older item is 239 bytes: it is read into a zeroed record.
            uint8_t item[btrfs_root_item_size];
            read_root_item(leaf, path->slots[0], item);
            if (skip_dead && root_item_refs(item) == 0)
                log_only(1, debug_level(), "%s: skip deleted tree %llu\n", module_name, (unsigned long long)k.objectid);
            else
                visit(k, root_item_bytenr(item));
        }
        path->slots[0]++;
    }
    btrfs_path_release(path);
}

static void estimate_roots() {
    tree_path *path = btrfs_path_alloc();
    if (!path) return;
    for_each_root_item(walk.fs->tree_root, path, true, [](const tree_key &, uint64_t bytenr) {
        walk.root_count++;
        extent_buffer *eb = btrfs_read_tree_block(walk.fs, bytenr, nullptr);
        walk.total_estimate = walk.total_estimate + (block_usable(eb) ? block_estimate(eb) : 1);
        put_extent_buffer(eb);
    });
    btrfs_path_free(path);
    if (walk.total_estimate <= 0) walk.total_estimate = walk.root_count ? double(walk.root_count) : 1;
}

// Walks the tree a root item names; an unusable top block is counted.
static void walk_root_item(const tree_key &k, uint64_t bytenr, bool whole_data) {
    int debug = debug_level();
    walk.walked_current = 0;
    walk.current_estimate = 1;
    extent_buffer *eb = btrfs_read_tree_block(walk.fs, bytenr, nullptr);
    if (is_err_or_null(eb)) {
        walk.unreadable_blocks++;
        log_screen(0, debug, "%s: failed to read root tree block %llu (objectid %llu)\n", module_name,
                   (unsigned long long)bytenr, (unsigned long long)k.objectid);
        return;
    }
    if (!extent_buffer_uptodate(eb)) {
        walk.unreadable_blocks++;
        log_screen(0, debug, "%s: root tree block %llu (objectid %llu) is not uptodate\n", module_name,
                   (unsigned long long)bytenr, (unsigned long long)k.objectid);
        put_extent_buffer(eb);
        return;
    }
    walk.current_estimate = block_estimate(eb);
    walk_tree_block(eb, 1, whole_data);
    put_extent_buffer(eb);
    walk.done_sum = walk.done_sum + std::max(double(walk.walked_current.load()), walk.current_estimate.load());
}

// After an fsync without a later commit the log trees hold blocks and file
// data that no other tree records; a mount replays them, so they are kept.
static void walk_log_trees() {
    btrfs_root_handle *log = walk.fs->log_tree_root;
    uint64_t log_root = sb_u64(walk.fs->super_block_copy, sb_off_log_root);
    if (!log || !block_usable(log->node)) {
        // The open goes on without a log it cannot read; the image would
        // then lack the log and the data only it names.
        if (log_root) {
            walk.unreadable_blocks++;
            log_screen(0, debug_level(), "%s: failed to read log root tree block %llu\n", module_name,
                       (unsigned long long)log_root);
            mark_tree_block(log_root);
        }
        return;
    }
    log_only(3, debug_level(), "%s: log root tree:\n", module_name);
    walk_tree_block(log->node, 1, true);
    tree_path *path = btrfs_path_alloc();
    if (!path) return;
    for_each_root_item(log, path, false, [](const tree_key &k, uint64_t bytenr) { walk_root_item(k, bytenr, true); });
    btrfs_path_free(path);
}

static void mark_root_block(btrfs_root_handle *root) {
    if (root && !is_err(root)) mark_tree_block(root_item_bytenr(root->root_item));
}

void read_fs_info(const char *device, fs_info *out) {
    int debug = debug_level();
    if (!fs_open(device)) return;
    const uint8_t *sb = walk.fs->super_block_copy;
    memset(out->fs, 0, sizeof out->fs);
    strncpy(out->fs, "BTRFS", sizeof out->fs - 1);
    uint32_t nodesize = walk.fs->nodesize;
    uint64_t bytes = imaged_bytes();
    out->block_size = nodesize;
    out->device_size = bytes;
    // A size that is not a multiple of the node size keeps its partial last block.
    out->totalblock = bytes / nodesize + (bytes % nodesize ? 1 : 0);
    uint64_t used = sb_u64(sb, sb_off_bytes_used) / nodesize;
    out->usedblocks = out->superBlockUsedBlocks = used < out->totalblock ? used : out->totalblock;
    log_only(0, debug, "block_size = %u\n", out->block_size);
    log_only(0, debug, "usedblock = %llu\n", (unsigned long long)out->usedblocks);
    log_only(0, debug, "superBlockUsedBlocks = %llu\n", (unsigned long long)out->superBlockUsedBlocks);
    log_only(0, debug, "device_size = %llu\n", (unsigned long long)out->device_size);
    log_only(0, debug, "totalblock = %llu\n", (unsigned long long)out->totalblock);
    if (out->totalblock == 0 || out->totalblock > btrfs_max_blocks) {
        log_fatal(debug, "ERROR: Maliciously large or zero total blocks detected: %llu. Max allowed: %llu\n",
                  (unsigned long long)out->totalblock, (unsigned long long)btrfs_max_blocks);
        out->totalblock = 0;
    }
    fs_close();
}

void read_bitmap(const char *device, uint64_t *bitmap, int, fs_info facts) {
    int debug = debug_level();
    walk.total_blocks = facts.totalblock;
    walk.used_bitmap = bitmap;
    range_cache_init(&walk.marked);
    walk.unreadable_blocks = 0;
    progress_start(&walk.prog, 0, 10000, 10000, progress_kind_bitmap, 1);
    walk.stage = 0;
    walk.current_estimate = walk.done_sum = walk.total_estimate = 0;
    walk.root_count = walk.walked_current = walk.walked_total = 0;
    bitmap_progress_thread progress;
    // 556: the source line this module's thread-create message has always named.
    bitmap_progress_start(&progress, &walk.prog, 2, pass_position, 556);
    if (!fs_open(device)) {
        bitmap_progress_stop(&progress);
        return;
    }
    walk.device_size = facts.device_size;
    walk.block_size = walk.fs->nodesize;
    walk.path = btrfs_path_alloc();
    const uint8_t *sb = walk.fs->super_block_copy;

    mark_byte_range(0, btrfs_super_info_offset);
    mark_byte_range(btrfs_super_info_offset, walk.block_size);
    for (int i = 0; i < btrfs_super_mirror_max; i++) {
        uint64_t off = btrfs_sb_offset(i);
        log_only(1, debug, "%s: sb mirror %i: %llX\n", module_name, i, (unsigned long long)off);
        mark_byte_range(off, walk.block_size);
    }

    mark_root_block(global_root_for(walk.fs, btrfs_extent_tree_objectid, 0));
    mark_root_block(global_root_for(walk.fs, btrfs_csum_tree_objectid, 0));
    mark_root_block(walk.fs->dev_root);
    mark_tree_block(sb_u64(sb, sb_off_chunk_root));
    mark_root_block(walk.fs_root);
    mark_tree_block(sb_u64(sb, sb_off_root));
    mark_root_block(walk.fs->quota_root);
    mark_root_block(walk.fs->uuid_root);
    if (sb_u64(sb, sb_off_incompat_flags) & btrfs_incompat_raid_stripe_tree) mark_root_block(walk.fs->stripe_root);
    if (sb_u64(sb, sb_off_compat_ro_flags) & btrfs_compat_ro_block_group_tree)
        mark_root_block(walk.fs->block_group_root);

    walk.stage = 1;
    if (walk.fs->tree_root->node) {
        log_only(3, debug, "%s: root tree:\n", module_name);
        walk_tree_block(walk.fs->tree_root->node, 1, false);
    }
    walk.stage = 2;
    if (walk.fs->chunk_root && walk.fs->chunk_root->node) {
        log_only(3, debug, "%s: chunk tree:\n", module_name);
        walk_tree_block(walk.fs->chunk_root->node, 1, false);
    }
    walk.stage = 3;
    if (block_usable(walk.fs->tree_root->node)) {
        estimate_roots();
        if (walk.path)
            for_each_root_item(walk.fs->tree_root, walk.path, true,
                               [](const tree_key &k, uint64_t bytenr) { walk_root_item(k, bytenr, false); });
    }
    walk_log_trees();

    btrfs_path_free(walk.path);
    walk.path = nullptr;
    bitmap_progress_stop(&progress);
    range_cache_release_all(&walk.marked, free_marked_entry);
    progress_refresh(&walk.prog, 1, 1, 1);
    log_only(1, debug, "%s: bitmap roots = %llu, est items = %.0f, walked items = %llu\n", module_name,
             (unsigned long long)walk.root_count.load(), walk.total_estimate.load(),
             (unsigned long long)walk.walked_total.load());
    if (walk.unreadable_blocks) {
        log_fatal(debug,
                  "%s: %llu tree block(s) could not be read; the bitmap would be incomplete, aborting instead of "
                  "creating a corrupt image\n",
                  module_name, (unsigned long long)walk.unreadable_blocks);
    }
    fs_close();
}

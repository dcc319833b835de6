// The ZFS module: one image block is 512 bytes of the device. Used blocks are
// the first 4 MiB and the last 512 KiB (labels and boot area), the blocks of
// the uberblock's root block pointer, every block pointer of the meta object
// set, the allocated ranges of every metaslab space map, and the ranges of
// the log space maps replayed in txg order (a later free clears a range).
// The pool is read only through the ZFS pool reader in lib/zfs.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "module.h"
#include "zfs_reader.h"

static const char module_name[] = "zfsclone";

constexpr uint64_t zfs_block_bytes = 512;
constexpr uint64_t zfs_head_bytes = 4194304;  // labels L0, L1 and the boot area
constexpr uint64_t zfs_tail_bytes = 524288;   // labels L2 and L3
constexpr uint64_t zfs_max_metaslabs = 16777216;
constexpr uint64_t zfs_max_config_bytes = 1048576;

static zfs_pool_handle *pool;
static uint64_t *mark_bitmap;
static uint64_t mark_bits;
static uint8_t meta_dnode[zfs_dnode_bytes];

static void zfs_module_log(const char *format, ...) {
    char text[log_text_bytes];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    log_only(1, module_settings.debug, "%s", text);
}

// Sets or clears every 512-byte block that [offset, offset + length)
// touches, clamped to the end of the bitmap.
static void zfs_mark_range(uint64_t offset, uint64_t length, int set) {
    if (length == 0 || !mark_bitmap) return;
    uint64_t first = offset / zfs_block_bytes;
    if (first >= mark_bits) return;
    uint64_t end = length - 1 > UINT64_MAX - offset ? UINT64_MAX : offset + length - 1;
    uint64_t last = end / zfs_block_bytes;
    if (last > mark_bits - 1) last = mark_bits - 1;
    if (last < first) return;
    if (set)
        bitmap_set_range(mark_bitmap, first, last - first + 1, mark_bits);
    else
        bitmap_clear_range(mark_bitmap, first, last - first + 1, mark_bits);
}

// A range given relative to the allocatable area, which starts 4 MiB into
// the device. A range whose device offset would wrap names nothing.
static void mark_vdev_range(uint64_t vdev_offset, uint64_t length, int set) {
    if (vdev_offset > UINT64_MAX - zfs_alloc_start) return;
    zfs_mark_range(vdev_offset + zfs_alloc_start, length, set);
}

static void keep_metaslab_whole(uint64_t metaslab) {
    mark_vdev_range(metaslab << pool->metaslab_shift, uint64_t(1) << pool->metaslab_shift, 1);
}

static bool metaslab_count_usable(const zfs_pool_handle *p) {
    return p->metaslab_count >= 1 && p->metaslab_count <= zfs_max_metaslabs;
}

// A new array of `count` little-endian u64 values from the start of an
// object's data, or NULL.
static uint64_t *zfs_read_u64_object(zfs_pool_handle *p, uint64_t object, uint64_t count) {
    uint8_t dnode[zfs_dnode_bytes];
    if (count == 0 || count > zfs_max_metaslabs) return nullptr;
    if (zfs_reader_read_dnode(p, meta_dnode, object, dnode) != 0) return nullptr;
    uint64_t *values = static_cast<uint64_t *>(malloc(count * sizeof(uint64_t)));
    if (!values) return nullptr;
    if (zfs_reader_read_object(p, dnode, 0, reinterpret_cast<uint8_t *>(values), count * sizeof(uint64_t)) != 0) {
        free(values);
        return nullptr;
    }
    for (uint64_t i = 0; i < count; i++) values[i] = zfs_le64(reinterpret_cast<uint8_t *>(values + i));
    return values;
}

// The configuration object: a packed name-value list whose vdev tree must
// have exactly one child; that child names the top vdev ZAP.
static int read_config_anchors(zfs_pool_handle *p) {
    uint8_t dnode[zfs_dnode_bytes];
    if (zfs_reader_read_dnode(p, meta_dnode, p->config_obj, dnode) != 0) return -1;
    uint64_t max_blkid = zfs_le64(dnode + zfs_dn_maxblkid);
    uint64_t block_bytes = zfs_dn_block_bytes(dnode);
    if (max_blkid >= zfs_max_config_bytes || block_bytes == 0) return -1;
    uint64_t size = (max_blkid + 1) * block_bytes;
    if (size > zfs_max_config_bytes) return -1;
    uint8_t *packed = static_cast<uint8_t *>(malloc(size));
    if (!packed) return -1;
    zfs_nvlist *config = nullptr;
    if (zfs_reader_read_object(p, dnode, 0, packed, size) != 0 || zfs_nvlist_unpack(packed, size, &config) != 0) {
        zfs_module_log("zfs: cannot parse MOS config nvlist\n");
        free(packed);
        return -1;
    }
    free(packed);
    int result = -1;
    zfs_nvlist *tree = nullptr;
    if (zfs_nvlist_get_nvlist(config, "vdev_tree", &tree) == 0) {
        zfs_nvpair *children = zfs_nvlist_find(tree, "children");
        if (!children || children->type != zfs_nv_nvlist_array || children->count != 1) {
            zfs_module_log("zfs: root vdev has != 1 children (stripe-only build)\n");
        } else {
            uint64_t zap = 0;
            uint8_t zap_dnode[zfs_dnode_bytes];
            if (zfs_nvlist_get_u64(children->value_nvlist_array[0], "com.delphix:vdev_zap_top", &zap) == 0) {
                p->vdev_top_zap = zap;
                if (zfs_reader_read_dnode(p, meta_dnode, zap, zap_dnode) == 0 &&
                    zfs_reader_zap_lookup(p, zap_dnode, "com.delphix:ms_unflushed_phys_txgs", &p->unflushed_obj) != 0)
                    p->unflushed_obj = 0;
            }
            result = 0;
        }
    }
    zfs_nvlist_release(config);
    return result;
}

static int zfs_mos_anchors(zfs_pool_handle *p) {
    memcpy(meta_dnode, p->mos, zfs_dnode_bytes);
    uint8_t directory[zfs_dnode_bytes];
    if (zfs_reader_read_dnode(p, meta_dnode, 1, directory) != 0) {
        zfs_module_log("zfs: cannot read MOS object directory dnode\n");
        return -1;
    }
    if (zfs_reader_zap_lookup(p, directory, "config", &p->config_obj) != 0) {
        zfs_module_log("zfs: object directory lacks 'config'\n");
        return -1;
    }
    if (zfs_reader_zap_lookup(p, directory, "com.delphix:log_spacemap_zap", &p->log_sm_zap) != 0) p->log_sm_zap = 0;
    if (read_config_anchors(p) != 0) return -1;
    zfs_module_log("zfs: config_obj=%llu log_sm_zap=%llu vdev_top_zap=%llu unflushed_obj=%llu\n",
                   (unsigned long long)p->config_obj, (unsigned long long)p->log_sm_zap,
                   (unsigned long long)p->vdev_top_zap, (unsigned long long)p->unflushed_obj);
    return 0;
}

// Opens the pool and resolves its anchors; false (after the fatal message,
// under the force option) when there is no pool to read.
static bool fs_open(const char *device) {
    if (zfs_reader_open_pool(&pool, device, zfs_module_log) != 0) {
        log_fatal(module_settings.debug, "%s: %s: not a readable ZFS stripe pool (v2)\n", module_name, device);
        return false;
    }
    if (zfs_mos_anchors(pool) != 0) {
        zfs_reader_close_pool(pool);
        pool = nullptr;
        log_fatal(module_settings.debug, "%s: cannot resolve MOS anchors on %s\n", module_name, device);
        return false;
    }
    return true;
}

static void fs_close() {
    zfs_reader_close_pool(pool);
    pool = nullptr;
}

// ---- Metaslab space maps ----

static void zfs_metaslab_range(int allocated, uint64_t offset, uint64_t length, uint64_t, uint64_t, void *) {
    mark_vdev_range(offset, length, allocated);
}

static void mark_metaslabs() {
    uint64_t *space_maps = nullptr;
    if (metaslab_count_usable(pool) && pool->metaslab_array != 0)
        space_maps = zfs_read_u64_object(pool, pool->metaslab_array, pool->metaslab_count);
    if (!space_maps) {
        log_fatal(module_settings.debug, "%s: cannot read metaslab array object %llu\n", module_name,
                  (unsigned long long)pool->metaslab_array);
        // Forced on: no space map says which blocks hold data, so keep them all
        // rather than an image of labels and metadata alone.
        log_screen(0, module_settings.debug,
                   "%s: WARNING: no metaslab space map can be read, every block of the device is kept in the "
                   "image\n",
                   module_name);
        zfs_mark_range(0, pool->device_size, 1);
        return;
    }
    for (uint64_t i = 0; i < pool->metaslab_count; i++) {
        if (space_maps[i] == 0) continue;
        if (zfs_reader_walk_spacemap(pool, meta_dnode, space_maps[i], i << pool->metaslab_shift, pool->ashift,
                                     zfs_metaslab_range, nullptr, nullptr) == 0)
            continue;
        log_only(2, module_settings.debug, "%s: metaslab %llu (sm obj %llu) unreadable\n", module_name,
                 (unsigned long long)i, (unsigned long long)space_maps[i]);
        // Without its space map nothing tells which blocks of the metaslab
        // hold data: keep all of them rather than lose any.
        log_screen(0, module_settings.debug,
                   "%s: WARNING: space map of metaslab %llu (object %llu) cannot be read, the whole metaslab is "
                   "kept in the image\n",
                   module_name, (unsigned long long)i, (unsigned long long)space_maps[i]);
        keep_metaslab_whole(i);
    }
    free(space_maps);
}

// ---- Log space maps ----

namespace {
struct log_list {
    uint64_t *txgs;
    uint64_t *objects;
    size_t count;
    size_t capacity;
};

struct replay_state {
    const uint64_t *unflushed;  // one txg per metaslab, or NULL
    uint64_t metaslab_count;
    uint32_t metaslab_shift;
    uint64_t txg;  // of the log being replayed
    bool alloc_only;
    uint64_t applied;
    uint64_t skipped;
};
}  // namespace

static int zfs_log_zap_collect(const char *name, uint32_t name_bytes, uint64_t value, int is_integer, void *cookie) {
    log_list *list = static_cast<log_list *>(cookie);
    if (!is_integer || name_bytes < 2 || name_bytes > 17 || name[name_bytes - 1] != 0) return 0;
    uint64_t txg = 0;
    for (uint32_t i = 0; i + 1 < name_bytes; i++) {
        char c = name[i];
        if (c >= '0' && c <= '9')
            txg = txg << 4 | uint64_t(c - '0');
        else if (c >= 'a' && c <= 'f')
            txg = txg << 4 | uint64_t(c - 'a' + 10);
        else
            return 0;
    }
    if (list->count == list->capacity) {
        size_t capacity = list->capacity ? list->capacity * 2 : 64;
        uint64_t *txgs = static_cast<uint64_t *>(realloc(list->txgs, capacity * sizeof(uint64_t)));
        if (txgs) list->txgs = txgs;
        uint64_t *objects = txgs ? static_cast<uint64_t *>(realloc(list->objects, capacity * sizeof(uint64_t))) : nullptr;
        if (objects) list->objects = objects;
        if (!txgs || !objects) return 1;  // keep what was gathered
        list->capacity = capacity;
    }
    list->txgs[list->count] = txg;
    list->objects[list->count] = value;
    list->count++;
    return 0;
}

static const log_list *sort_list;

static int zfs_txg_compare(const void *a, const void *b) {
    uint64_t ta = sort_list->txgs[*static_cast<const size_t *>(a)];
    uint64_t tb = sort_list->txgs[*static_cast<const size_t *>(b)];
    return ta < tb ? -1 : ta > tb ? 1 : 0;
}

static void zfs_log_range(int allocated, uint64_t offset, uint64_t length, uint64_t vdev, uint64_t, void *cookie) {
    replay_state *replay = static_cast<replay_state *>(cookie);
    uint64_t metaslab = offset >> replay->metaslab_shift;
    bool skip = vdev != 0 || metaslab >= replay->metaslab_count;
    if (!skip && replay->unflushed)
        skip = replay->unflushed[metaslab] >= replay->txg;  // already in the metaslab's own space map
    else if (!skip)
        skip = !allocated;
    if (skip) {
        replay->skipped++;
        return;
    }
    replay->applied++;
    mark_vdev_range(offset, length, allocated);
}

// A log that cannot be read may have changed any metaslab whose changes up
// to its txg are not yet in the metaslab's own space map: keep those whole.
static void keep_metaslabs_for_log(const replay_state *replay, uint64_t txg) {
    for (uint64_t i = 0; i < replay->metaslab_count; i++)
        if (!replay->unflushed || replay->unflushed[i] < txg) keep_metaslab_whole(i);
}

static void replay_logs(replay_state *replay, const log_list *list) {
    size_t *order = static_cast<size_t *>(malloc((list->count ? list->count : 1) * sizeof(size_t)));
    if (!order) {
        log_fatal(module_settings.debug, "%s, %i, not enough memory\n", module_name, __LINE__);
        keep_metaslabs_for_log(replay, UINT64_MAX);
        return;
    }
    for (size_t i = 0; i < list->count; i++) order[i] = i;
    sort_list = list;
    qsort(order, list->count, sizeof(size_t), zfs_txg_compare);
    for (size_t k = 0; k < list->count; k++) {
        uint64_t txg = list->txgs[order[k]], object = list->objects[order[k]];
        replay->txg = txg;
        if (zfs_reader_walk_spacemap(pool, meta_dnode, object, 0, 9, zfs_log_range, replay, nullptr) == 0) continue;
        zfs_module_log("zfs: log txg=%llu obj=%llu UNREADABLE\n", (unsigned long long)txg,
                       (unsigned long long)object);
        log_screen(0, module_settings.debug,
                   "%s: WARNING: log space map of txg %llu (object %llu) cannot be read, every metaslab it may "
                   "change is kept whole in the image\n",
                   module_name, (unsigned long long)txg, (unsigned long long)object);
        keep_metaslabs_for_log(replay, txg);
    }
    free(order);
}

static void mark_log_spacemaps() {
    replay_state replay{};
    replay.metaslab_shift = pool->metaslab_shift;
    bool count_usable = metaslab_count_usable(pool);
    replay.metaslab_count = count_usable ? pool->metaslab_count : 0;
    uint64_t *unflushed = nullptr;
    if (count_usable && pool->unflushed_obj != 0)
        unflushed = zfs_read_u64_object(pool, pool->unflushed_obj, pool->metaslab_count);
    replay.unflushed = unflushed;
    replay.alloc_only = !unflushed;

    uint8_t zap_dnode[zfs_dnode_bytes];
    log_list list{};
    int walked = -1;
    if (pool->log_sm_zap != 0 && zfs_reader_read_dnode(pool, meta_dnode, pool->log_sm_zap, zap_dnode) == 0)
        walked = zfs_reader_zap_iterate(pool, zap_dnode, zfs_log_zap_collect, &list);
    if (pool->log_sm_zap != 0 && walked < 0) {
        // The logs exist but cannot be listed: any metaslab may have changes
        // only they record.
        log_screen(0, module_settings.debug,
                   "%s: WARNING: log space map directory (object %llu) cannot be read, every metaslab is kept "
                   "whole in the image\n",
                   module_name, (unsigned long long)pool->log_sm_zap);
        replay.unflushed = nullptr;
        keep_metaslabs_for_log(&replay, UINT64_MAX);
    } else if (list.count > 0) {
        replay_logs(&replay, &list);
        zfs_module_log("zfs: replayed %zu log spacemaps%s\n", list.count,
                       replay.alloc_only ? " (alloc-only: unflushed unavailable)" : "");
    }
    free(list.txgs);
    free(list.objects);
    free(unflushed);
}

// ---- Entry points ----

static void zfs_mark_bp_dvas(const uint8_t *bp, void *) {
    for (int dva = 0; dva < zfs_dva_count; dva++) {
        uint64_t asize = zfs_dva_asize_bytes(bp, dva);
        if (!zfs_dva_vdev_sane(bp, dva) || asize == 0) continue;
        mark_vdev_range(zfs_dva_offset_bytes(bp, dva), asize, 1);
    }
}

static void mark_fixed_areas(uint64_t device_size) {
    zfs_mark_range(0, zfs_head_bytes, 1);
    if (device_size >= zfs_tail_bytes) zfs_mark_range(device_size - zfs_tail_bytes, zfs_tail_bytes, 1);
    for (int dva = 0; dva < zfs_dva_count; dva++) {
        uint64_t asize = zfs_dva_asize_bytes(pool->root_bp, dva);
        if (asize == 0) continue;
        uint64_t offset = zfs_dva_offset_bytes(pool->root_bp, dva);
        mark_vdev_range(offset, asize, 1);
        log_only(1, module_settings.debug, "%s: ub rootbp dva[%d] off=%#llx asize=%#llx marked\n", module_name, dva,
                 (unsigned long long)offset, (unsigned long long)asize);
    }
}

static uint64_t estimate_used_blocks(uint64_t totalblock) {
    if (!metaslab_count_usable(pool) || pool->metaslab_array == 0) return totalblock / 10;
    uint64_t *space_maps = zfs_read_u64_object(pool, pool->metaslab_array, pool->metaslab_count);
    if (!space_maps) return totalblock / 10;
    uint64_t sum = 8388608;
    for (uint64_t i = 0; i < pool->metaslab_count; i++) {
        uint64_t allocated = 0;
        if (space_maps[i] == 0 ||
            zfs_reader_spacemap_header(pool, meta_dnode, space_maps[i], nullptr, nullptr, &allocated) != 0)
            continue;
        // The figure comes from the disk: one that is negative or larger
        // than its metaslab counts the metaslab as full.
        uint64_t metaslab_bytes = uint64_t(1) << pool->metaslab_shift;
        if (allocated > metaslab_bytes) allocated = metaslab_bytes;
        sum = allocated > UINT64_MAX - sum ? UINT64_MAX : sum + allocated;
    }
    free(space_maps);
    return sum / zfs_block_bytes < totalblock ? sum / zfs_block_bytes : totalblock;
}

void read_fs_info(const char *device, fs_info *out) {
    memset(out->fs, 0, sizeof out->fs);
    memcpy(out->fs, "ZFS", 3);
    out->block_size = zfs_block_bytes;
    if (!pool && !fs_open(device)) {
        // Under the force option a device that holds no readable pool is
        // imaged whole: nothing tells which of its blocks are free.
        whole_device_facts(device, "ZFS", out);
        log_screen(0, module_settings.debug,
                   "%s: WARNING: no pool to read on %s, every block of the device is kept in the image\n", module_name,
                   device);
        return;
    }
    out->totalblock = pool->device_size / zfs_block_bytes;
    uint64_t used = estimate_used_blocks(out->totalblock);
    out->superBlockUsedBlocks = out->usedblocks = used;
    out->device_size = zfs_block_bytes * out->totalblock;
    log_only(1, module_settings.debug,
             "%s: zfs pool '%s' block_size=%u totalblock=%llu usedblocks~=%llu device_size=%llu\n", module_name,
             pool->pool_name, out->block_size, (unsigned long long)out->totalblock, (unsigned long long)used,
             (unsigned long long)out->device_size);
    fs_close();
}

void read_bitmap(const char *device, uint64_t *bitmap, int, fs_info facts) {
    progress_state progress;
    progress_start(&progress, 0, 5, 5, progress_kind_bitmap, 1);
    mark_bitmap = bitmap;
    mark_bits = facts.totalblock;
    if (!pool && !fs_open(device)) {
        zfs_mark_range(0, facts.totalblock * zfs_block_bytes, 1);
        progress_refresh(&progress, 5, 5, 1);
        return;
    }
    log_only(1, module_settings.debug, "%s: read_bitmap: start pool=%s totalblock=%llu\n", module_name, pool->pool_name,
             (unsigned long long)facts.totalblock);
    bitmap_fill(bitmap, facts.totalblock, false);

    mark_metaslabs();
    progress_refresh(&progress, 1, 1, 0);

    mark_log_spacemaps();
    progress_refresh(&progress, 2, 2, 0);

    // The labels and the pool's own metadata are marked after the space maps
    // are replayed, so a damaged free entry can never take them out.
    mark_fixed_areas(pool->device_size);
    progress_refresh(&progress, 3, 3, 0);

    if (zfs_reader_traverse(pool, pool->mos, pool->mos_size, zfs_mark_bp_dvas, nullptr) != 0)
        log_only(2, module_settings.debug, "%s: MOS traversal returned error\n", module_name);
    progress_refresh(&progress, 4, 4, 0);

    fs_close();
    progress_refresh(&progress, 5, 5, 1);
}

// The ZFS pool reader: opens a device or image holding a single-vdev pool
// (one top-level disk or file vdev), picks the newest uberblock, reads any
// block a block pointer names (gang, embedded, gzip, lz4), and on top of that
// reads objects, ZAP objects and space maps and walks an object set's block
// trees. It never writes, caches nothing and prints nothing itself: pool-open
// messages go through the caller's logging callback. Used by the ZFS module.
#pragma once

#include <cstddef>
#include <cstdint>

#include "zfs_layout.h"
#include "zfs_nvlist.h"

typedef void (*zfs_log_fn)(const char *format, ...);

// The default logging callback: does nothing.
void zfs_reader_silent_log(const char *format, ...);

struct zfs_pool_handle {
    int32_t fd;  // -1 when not open
    uint64_t device_size;
    char pool_name[256];
    uint64_t pool_guid;
    uint64_t top_guid;
    uint64_t version;
    uint32_t ashift;
    uint64_t metaslab_array;  // object number
    uint32_t metaslab_shift;
    uint64_t asize;  // allocatable bytes of the vdev
    uint64_t metaslab_count;
    uint8_t uberblock[zfs_uberblock_bytes];
    uint8_t root_bp[zfs_blkptr_bytes];
    uint8_t *mos;  // decompressed meta object set
    size_t mos_size;
    // Anchors in the meta object set, filled by the module (0 when absent).
    uint64_t config_obj;
    uint64_t log_sm_zap;
    uint64_t vdev_top_zap;
    uint64_t unflushed_obj;
};

// Deepest nesting of gang blocks followed before a read gives up; a gang
// header that names itself must end in an error, not exhaust the stack.
constexpr int zfs_gang_max_depth = 8;

// Pool open and block reads.
int zfs_reader_open_pool(zfs_pool_handle **out, const char *path, zfs_log_fn log);
void zfs_reader_close_pool(zfs_pool_handle *pool);
int zfs_reader_pread(zfs_pool_handle *pool, void *buffer, size_t length, uint64_t offset);
int zfs_reader_read_dva(zfs_pool_handle *pool, const uint8_t *bp, int dva, uint8_t *buffer, size_t length);
// A new buffer of the block's logical size in *out (the caller frees it).
int zfs_reader_read_blkptr(zfs_pool_handle *pool, const uint8_t *bp, uint8_t **out, size_t *out_size);
int zfs_reader_read_block(zfs_pool_handle *pool, const uint8_t *bp, uint8_t **out, size_t *out_size);
int zfs_reader_decompress(int compression, const uint8_t *source, size_t source_length, uint8_t *destination,
                          size_t logical_size);
// Label offsets: 0 and 256 KiB for L0 and L1, the last 512 KiB for L2 and L3.
// -1 when the device is too small to hold that label.
int64_t zfs_reader_label_offset(const zfs_pool_handle *pool, int label);
int zfs_reader_pick_uberblock(zfs_pool_handle *pool, uint8_t *out_uberblock, int *out_label, zfs_log_fn log);
int zfs_reader_read_label(zfs_pool_handle *pool, uint64_t label_offset, zfs_nvlist **out);

// Objects.
int zfs_reader_read_object(zfs_pool_handle *pool, const uint8_t *dnode, uint64_t offset, uint8_t *buffer,
                           uint64_t length);
int zfs_reader_read_dnode(zfs_pool_handle *pool, const uint8_t *meta_dnode, uint64_t object, uint8_t *out_dnode);
int zfs_reader_read_dnode_bonus(zfs_pool_handle *pool, const uint8_t *meta_dnode, uint64_t object,
                                uint8_t *out_dnode);
// Where a dnode's bonus buffer starts, or -1 when it does not fit in 512 bytes.
int zfs_dnode_bonus_offset(const uint8_t *dnode);

// ZAP objects. The entry callback gets the name bytes, their count with the
// terminating NUL, the value and whether it is one integer; non-zero stops.
typedef int (*zfs_zap_callback)(const char *name, uint32_t name_bytes, uint64_t value, int is_integer, void *cookie);
int zfs_reader_zap_iterate(zfs_pool_handle *pool, const uint8_t *zap_dnode, zfs_zap_callback callback, void *cookie);
int zfs_reader_zap_lookup(zfs_pool_handle *pool, const uint8_t *zap_dnode, const char *name, uint64_t *out);

// Space maps. Offsets and lengths reach the callback in bytes, as
// (offset << shift) + start and length << shift.
typedef void (*zfs_spacemap_callback)(int allocated, uint64_t offset, uint64_t length, uint64_t vdev, uint64_t txg,
                                      void *cookie);
int zfs_reader_spacemap_header(zfs_pool_handle *pool, const uint8_t *meta_dnode, uint64_t object, uint8_t *dnode_buffer,
                               uint64_t *out_length, uint64_t *out_allocated);
int zfs_reader_walk_spacemap(zfs_pool_handle *pool, const uint8_t *meta_dnode, uint64_t object, uint64_t start,
                             uint32_t shift, zfs_spacemap_callback callback, void *cookie, uint64_t *out_allocated);

// Every block pointer reachable from an object set's dnodes.
typedef void (*zfs_traverse_callback)(const uint8_t *bp, void *cookie);
constexpr int zfs_traverse_max_depth = 13;
int zfs_reader_traverse(zfs_pool_handle *pool, const uint8_t *objset, size_t size, zfs_traverse_callback callback,
                        void *cookie);

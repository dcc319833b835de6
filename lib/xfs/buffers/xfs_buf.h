// Buffers and buffer targets: every metadata block the library reads or
// writes is an in-memory copy of one or more ranges of 512-byte units, held
// in its target's node cache under (start, length). Each block kind brings
// an xfs_buf_ops record whose verifiers check it on read and write.
#pragma once

#include <pthread.h>

#include <cstring>

#include "base/xfs_base.h"
#include "base/xfs_cache.h"
#include "base/xfs_list.h"

struct xfs_item_cache;
struct xfs_mount;
struct xfs_group;
struct xfs_trans;
struct xfs_buf_log_item;
struct xfs_buf;
struct xfile;

struct xfs_buf_map {
    xfs_daddr_t bm_bn;
    uint32_t bm_len;  // 512-byte units
};

struct xfs_buf_ranges;

struct xfs_buftarg {
    xfs_mount *bt_mount;
    pthread_mutex_t bt_lock;
    uint64_t bt_writes_left;
    uint64_t bt_dev;
    int bt_fd;
    xfile *bt_xfile;
    uint32_t bt_flags;
    xfs_cache *bt_cache;
    xfs_buf_ranges *bt_ranges;  // the cached buffers' ranges (device targets)
};
constexpr uint32_t xfs_buftarg_lost_write = 0x01;
constexpr uint32_t xfs_buftarg_corrupt_write = 0x02;
constexpr uint32_t xfs_buftarg_inject_write_fail = 0x04;

struct xfs_buf_ops {
    const char *name;
    union {
        uint32_t magic[2];    // [0] without CRC, [1] with CRC; big-endian as stored
        uint16_t magic16[2];
    };
    void (*verify_read)(xfs_buf *bp);
    void (*verify_write)(xfs_buf *bp);
    xfs_failaddr_t (*verify_struct)(xfs_buf *bp);
};

// b_flags
constexpr uint32_t xbf_dirty = 0x02;
constexpr uint32_t xbf_stale = 0x04;
constexpr uint32_t xbf_uptodate = 0x08;
constexpr uint32_t xbf_multi_range = 0x10;
constexpr uint32_t xbf_unchecked = 0x20;
// read and lookup flags
constexpr int xbf_trylock = 0x01;
constexpr int xbf_salvage = 0x02;

struct xfs_buf {
    xfs_cache_node b_node;
    uint32_t b_flags;
    xfs_daddr_t b_start;
    uint32_t b_length;  // 512-byte units
    xfs_buftarg *b_target;
    pthread_mutex_t b_lock;
    pthread_t b_lock_owner;
    uint32_t b_lock_depth;
    xfs_buf_log_item *b_log_item;
    list_head b_item_list;
    xfs_trans *b_trans;
    void *b_addr;
    int b_error;
    const xfs_buf_ops *b_ops;
    xfs_group *b_group;
    xfs_mount *b_mount;
    xfs_buf_map *b_maps;
    xfs_buf_map b_map;
    int b_nmaps;
    list_head b_list;  // delayed-write list link
};

struct xfs_buf_key {
    xfs_buftarg *buftarg;
    xfs_daddr_t blkno;
    uint32_t bblen;
    const xfs_buf_map *map;
    int nmaps;
};

inline xfs_daddr_t xfs_buf_daddr(const xfs_buf *bp) { return bp->b_maps[0].bm_bn; }
inline size_t xfs_buf_bytes(const xfs_buf *bp) { return size_t(bp->b_length) << xfs_bb_shift; }

extern xfs_item_cache *xfs_buf_cache;  // "xfs_buffer"
extern int xfs_buf_locking;  // the buffer-locking switch (init flag 0x20)
extern const xfs_cache_ops xfslib_buf_cache_operations;

int xfslib_buf_read_map(xfs_buftarg *btp, const xfs_buf_map *map, int nmaps, int flags,
                        xfs_buf **bpp, const xfs_buf_ops *ops);
int xfslib_buf_get_map(xfs_buftarg *btp, const xfs_buf_map *map, int nmaps, int flags,
                       xfs_buf **bpp);
int xfslib_buf_lookup_one(xfs_buftarg *btp, xfs_daddr_t blkno, uint32_t numblks, int flags,
                          xfs_buf **bpp);
int xfslib_buf_lookup_map(xfs_buftarg *btp, const xfs_buf_map *map, int nmaps, int flags,
                          xfs_buf **bpp);
int xfslib_buf_cache_lookup(xfs_buf_key *key, int flags, xfs_buf **bpp);
int xfslib_buf_get_uncached(xfs_buftarg *btp, uint32_t bblen, int flags, xfs_buf **bpp);
int xfslib_buf_read_uncached(xfs_buftarg *btp, xfs_daddr_t daddr, uint32_t bblen, int flags,
                             xfs_buf **bpp, const xfs_buf_ops *ops);
int xfslib_readbuf_verify(xfs_buf *bp, const xfs_buf_ops *ops);
int xfslib_readbuf_one(xfs_buftarg *btp, xfs_daddr_t blkno, xfs_buf *bp, uint32_t bblen, int flags);
int xfslib_readbuf_ranges(xfs_buftarg *btp, xfs_buf *bp, int flags);
int xfslib_pread_range(int fd, void *buf, size_t len, int64_t offset);
int xfslib_pwrite_range(int fd, const void *buf, size_t len, int64_t offset);

void xfslib_buf_release(xfs_buf *bp);
void xfslib_buf_hold(xfs_buf *bp);
int xfslib_bwrite(xfs_buf *bp);
void xfslib_buf_mark_dirty(xfs_buf *bp);
void xfslib_buf_mark_corrupt(xfs_buf *bp, xfs_failaddr_t fa);
void xfslib_buf_lock(xfs_buf *bp);
void xfslib_buf_unlock(xfs_buf *bp);
void xfslib_buf_set_priority(xfs_buf *bp, int priority);
int xfslib_buf_get_priority(xfs_buf *bp);
// Verifier reports: the error is set on the buffer and the block named.
void xfs_buf_verifier_error(xfs_buf *bp, int error, xfs_failaddr_t fa);
void xfs_buf_corruption_error(xfs_buf *bp, xfs_failaddr_t fa);
bool xfs_verify_magic(const xfs_buf *bp, uint32_t dmagic_be);
bool xfs_verify_magic16(const xfs_buf *bp, uint16_t dmagic_be);
// Helpers taking the magic as a host value, for readability at call sites.
bool xfs_buf_magic_is(const xfs_buf *bp, uint32_t magic);
bool xfs_buf_magic16_is(const xfs_buf *bp, uint16_t magic);

int xfslib_buf_list_submit(list_head *list);
void xfslib_buf_list_cancel(list_head *list);
void xfslib_buf_caches_flush(xfs_mount *mp);
void xfslib_buf_caches_purge(xfs_mount *mp);
bool xfslib_buf_caches_overflowed(xfs_mount *mp);
void xfslib_buf_freelist_free();
int xfslib_buftarg_flush_device(xfs_buftarg *btp);
// Zeroes [start, start + len) of the target's device: 0, -95 for a memory
// target, or the negated error of a seek or write the device refused.
int xfslib_device_zero(xfs_buftarg *btp, xfs_daddr_t start, uint64_t len);

// Cache callbacks of device targets.
unsigned xfslib_buf_hash(xfs_cache_key key, unsigned hashsize, int hashshift);
int xfslib_buf_compare(xfs_cache_node *node, xfs_cache_key key);
xfs_cache_node *xfslib_buf_cache_alloc(xfs_cache_key key);
int xfslib_buf_cache_flush(xfs_cache_node *node);
void xfslib_buf_cache_release(xfs_cache_node *node);
unsigned xfslib_buf_bulk_release(xfs_cache *cache, list_head *list);

// The ranges of a device target's cached buffers (xfs_buf_ranges.cpp): a
// buffer is added when its cache node is made and removed when released.
// Settling a lookup writes back (when dirty) and drops from the cache every
// unheld buffer that shares bytes with the ranges, except one of the shape
// `keep` (none: every such buffer).
void xfs_buf_ranges_add(xfs_buf *bp);
void xfs_buf_ranges_remove(xfs_buf *bp);
void xfs_buf_ranges_free(xfs_buftarg *btp);
void xfs_buf_ranges_settle(xfs_buftarg *btp, const xfs_buf_map *map, int nmaps, const xfs_buf_key *keep);

xfs_buf *xfslib_getbufr(xfs_buftarg *btp, size_t bytes);
void xfslib_buf_to_freelist(xfs_buf *bp);
// The number of buffer records on the free list (for teardown accounting).
unsigned xfslib_buf_freelist_count();

// Host-order magic to the stored (big-endian) form kept in xfs_buf_ops. The
// operation tables are constant-initialized, and glibc's htobe32 is not
// constexpr, hence the compiler's own byte swap.
constexpr uint32_t xfs_magic32(uint32_t host) {
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    return __builtin_bswap32(host);
#else
    return host;
#endif
}
constexpr uint16_t xfs_magic16(uint16_t host) {
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    return __builtin_bswap16(host);
#else
    return host;
#endif
}

// The first bytes of a block as stored, for the magic checks.
inline uint32_t xfs_raw32(const void *p) {
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}
inline uint16_t xfs_raw16(const void *p) {
    uint16_t v;
    memcpy(&v, p, 2);
    return v;
}

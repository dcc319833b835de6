// Small building blocks every part of the XFS library uses: memory wrappers
// and named object caches (out of memory ends the program), CRC-32C,
// logarithms, 32-bit-word bitmaps and a stable merge sort of linked lists.
#pragma once

#include "xfs_base.h"
#include "xfs_list.h"

// ---- memory ---------------------------------------------------------------

// A named fixed-size object cache. Items are plain heap blocks; the live
// count tells teardown (and the leak check) how many are still out.
struct xfs_item_cache {
    uint32_t item_size;
    uint32_t live;
    uint32_t align;
    const char *name;
    void (*ctor)(void *);
};

xfs_item_cache *xfs_item_cache_create(const char *name, uint32_t size, uint32_t align,
                                      unsigned flags, void (*ctor)(void *));
// 1 when XFSLIB_LEAK_CHECK is set and items are still live, else 0.
int xfs_item_cache_destroy(xfs_item_cache *cache);
void *xfs_item_cache_alloc(xfs_item_cache *cache, unsigned flags);
void *xfs_item_cache_zalloc(xfs_item_cache *cache, unsigned flags);
// Returns an item to its cache (the live count drops, the block is freed).
void xfs_item_cache_free(xfs_item_cache *cache, void *item);

constexpr unsigned xfs_malloc_zero = 0x1;
void *xfs_malloc(size_t size, unsigned flags);
void *xfs_realloc(void *p, size_t size, unsigned flags);
char *xfs_asprintf(unsigned flags, const char *format, ...) __attribute__((format(printf, 2, 3)));

// ---- checksum -------------------------------------------------------------

// CRC-32C (reflected polynomial 0x82F63B78) continued from `crc`, without
// inversions; callers seed with 0xFFFFFFFF and store ~result little-endian.
uint32_t crc32c_update(uint32_t crc, const void *data, size_t len);
// The metadata CRC of a block: seed all ones, the 4 bytes at crc_off taken
// as zero, result inverted. xfs_update_cksum stores it little-endian.
uint32_t xfs_start_cksum(const void *buf, size_t len, size_t crc_off);
void xfs_update_cksum(void *buf, size_t len, size_t crc_off);
bool xfs_verify_cksum(const void *buf, size_t len, size_t crc_off);

// ---- logarithms, bytes and bitmaps ----------------------------------------

int xfs_log2_roundup(uint32_t v);
int xfs_log2_rounddown(uint64_t v);
int xfs_high_bit32(uint32_t v);
int xfs_high_bit64(uint64_t v);
const void *memchr_not(const void *p, int byte, size_t len);

bool xfs_bitmap_empty(const uint32_t *map, unsigned size);
int xfs_contig_bits(const uint32_t *map, unsigned size, unsigned start);
int xfs_next_bit(const uint32_t *map, unsigned size, unsigned start);

// ---- stable list sort ------------------------------------------------------

using list_cmp_fn = int (*)(void *priv, const list_head *a, const list_head *b);
void list_merge_sort(void *priv, list_head *head, list_cmp_fn cmp);
// Merges two NULL-terminated runs linked through `next`.
list_head *list_merge(void *priv, list_cmp_fn cmp, list_head *a, list_head *b);

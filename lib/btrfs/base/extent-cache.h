// Extent range cache: an ordered set of non-overlapping ranges
// [start, start + size) of 64-bit numbers. The chunk mapping and the extent
// buffer cache embed a range_cache_entry at the head of their records; the
// Btrfs module keeps its marked ranges in an owned cache (ordered by owner,
// then range). The cache never frees an entry on removal.
#pragma once

#include <cstdint>

#include "rbtree.h"

struct range_cache_entry {
    rbtree_node rb_node;
    uint64_t owner;  // 0 for plain entries
    uint64_t start;
    uint64_t size;
};

struct extent_range_cache {
    rbtree_root root;
};

void range_cache_init(extent_range_cache *cache);
int range_cache_add(extent_range_cache *cache, uint64_t start, uint64_t size);
int range_cache_insert(extent_range_cache *cache, range_cache_entry *entry);
int range_cache_insert_owned(extent_range_cache *cache, range_cache_entry *entry);
range_cache_entry *range_cache_lookup(const extent_range_cache *cache, uint64_t start, uint64_t size);
range_cache_entry *range_cache_lookup_owned(const extent_range_cache *cache, uint64_t owner, uint64_t start,
                                            uint64_t size);
range_cache_entry *range_cache_search(const extent_range_cache *cache, uint64_t start);
range_cache_entry *range_cache_search_owned(const extent_range_cache *cache, uint64_t owner, uint64_t start);
range_cache_entry *range_cache_first(const extent_range_cache *cache);
range_cache_entry *range_cache_last(const extent_range_cache *cache);
range_cache_entry *range_cache_next(const range_cache_entry *entry);
range_cache_entry *range_cache_prev(const range_cache_entry *entry);
void range_cache_remove(extent_range_cache *cache, range_cache_entry *entry);
void range_cache_release_all(extent_range_cache *cache, void (*release)(range_cache_entry *));
void range_cache_free_all(extent_range_cache *cache);
int add_merge_cache_extent(extent_range_cache *cache, uint64_t start, uint64_t size);

// The tree code's names for the same operations.
using range_entry = range_cache_entry;
inline void init_range_cache(extent_range_cache *c) { range_cache_init(c); }
inline int insert_range_entry(extent_range_cache *c, range_entry *e) { return range_cache_insert(c, e); }
inline int insert_range_entry_by_id(extent_range_cache *c, range_entry *e) { return range_cache_insert_owned(c, e); }
inline range_entry *find_overlapping_range(const extent_range_cache *c, uint64_t start, uint64_t size) {
    return range_cache_lookup(c, start, size);
}
inline range_entry *find_overlapping_range_by_id(const extent_range_cache *c, uint64_t id, uint64_t start,
                                                 uint64_t size) {
    return range_cache_lookup_owned(c, id, start, size);
}
inline range_entry *find_range_at_or_after(const extent_range_cache *c, uint64_t start) {
    return range_cache_search(c, start);
}
inline range_entry *next_range_entry(const range_entry *e) { return range_cache_next(e); }
inline void remove_range_entry(extent_range_cache *c, range_entry *e) { range_cache_remove(c, e); }
inline void drain_range_cache(extent_range_cache *c, void (*cb)(range_entry *)) { range_cache_release_all(c, cb); }
inline void free_range_cache(extent_range_cache *c) { range_cache_free_all(c); }

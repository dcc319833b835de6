// Extent range cache over the red-black tree. Two orderings: by range (plain
// caches) and by owner then range (owned caches); "equal" means overlapping.
#include "extent-cache.h"

#include <cstdlib>

#include "messages.h"

// Stores ranges in a red-black tree whose comparators report overlap as equality, so a lookup
// finds an entry that shares at least one position with the key. A cache must stay with one
// ordering: mixing plain and owned calls would send searches down the wrong branches. Entries
// embedded in larger records belong to their owners and leave through a release callback, while
// those made by range_cache_add come from calloc and are released with free. Merging also frees
// entries, so it suits only caches filled that way.
static constexpr char src_extent_cache[] = "btrfs/common/extent-cache";

// Search key without a tree node; the plain ordering ignores its owner.
struct range_cache_key {
    uint64_t owner;
    uint64_t start;
    uint64_t size;
};

static inline const range_cache_entry *entry_of(const rbtree_node *n) {
    return reinterpret_cast<const range_cache_entry *>(n);
}

// The sign tells where the key lies: 1 after the entry, -1 before it. Ends are exclusive, so for
// entry [100, 150) a key starting at 150 gives 1, [90, 100) gives -1 and [140, 160) gives 0. The
// sums must not wrap past 64 bits.
static int cmp_range(uint64_t e_start, uint64_t e_size, uint64_t k_start, uint64_t k_size) {
    if (k_start >= e_start + e_size) return 1;
    if (e_start >= k_start + k_size) return -1;
    return 0;
}

static int cmp_key_by_range(const rbtree_node *n, const void *k) {
    const range_cache_entry *e = entry_of(n);
    const range_cache_key *key = static_cast<const range_cache_key *>(k);
    return cmp_range(e->start, e->size, key->start, key->size);
}

// Owner is compared first, so equal ranges of different owners never count as overlapping.
static int cmp_key_owned(const rbtree_node *n, const void *k) {
    const range_cache_entry *e = entry_of(n);
    const range_cache_key *key = static_cast<const range_cache_key *>(k);
    if (e->owner < key->owner) return 1;
    if (key->owner < e->owner) return -1;
    return cmp_range(e->start, e->size, key->start, key->size);
}

// Same order as the key comparator, but the other side is a whole entry, whose fields sit at
// different offsets from those of a key.
static int cmp_entry_by_range(const rbtree_node *n, const void *other) {
    const range_cache_entry *e = entry_of(n), *k = static_cast<const range_cache_entry *>(other);
    return cmp_range(e->start, e->size, k->start, k->size);
}

static int cmp_entry_owned(const rbtree_node *n, const void *other) {
    const range_cache_entry *e = entry_of(n), *k = static_cast<const range_cache_entry *>(other);
    if (e->owner < k->owner) return 1;
    if (k->owner < e->owner) return -1;
    return cmp_range(e->start, e->size, k->start, k->size);
}

// The casts between nodes and entries need the node at offset 0; this also lets a null node become
// a null entry.
static_assert(offsetof(range_cache_entry, rb_node) == 0);

void range_cache_init(extent_range_cache *cache) { cache->root.node = nullptr; }

int range_cache_insert(extent_range_cache *cache, range_cache_entry *entry) {
    return rbtree_insert_by(&cache->root, &entry->rb_node, cmp_entry_by_range);
}

int range_cache_insert_owned(extent_range_cache *cache, range_cache_entry *entry) {
    return rbtree_insert_by(&cache->root, &entry->rb_node, cmp_entry_owned);
}

int range_cache_add(extent_range_cache *cache, uint64_t start, uint64_t size) {
    range_cache_entry *e = static_cast<range_cache_entry *>(calloc(1, sizeof *e));
    if (!e) return -12;
    e->start = start;
    e->size = size;
    int ret = range_cache_insert(cache, e);
    // A refused entry is not in the tree, so it is freed here.
    if (ret) free(e);
    return ret;
}

// Several entries may overlap the key; do not rely on getting the lowest one.
range_cache_entry *range_cache_lookup(const extent_range_cache *cache, uint64_t start, uint64_t size) {
    range_cache_key key = {0, start, size};
    return reinterpret_cast<range_cache_entry *>(rbtree_search_by(&cache->root, &key, cmp_key_by_range, nullptr));
}

range_cache_entry *range_cache_lookup_owned(const extent_range_cache *cache, uint64_t owner, uint64_t start,
                                            uint64_t size) {
    range_cache_key key = {owner, start, size};
    return reinterpret_cast<range_cache_entry *>(rbtree_search_by(&cache->root, &key, cmp_key_owned, nullptr));
}

range_cache_entry *range_cache_search(const extent_range_cache *cache, uint64_t start) {
    // Size 1 asks for the single position start. With [0, 10) and [20, 30) stored, 5 finds the
    // first, 15 falls through to the second and 35 gives null.
    range_cache_key key = {0, start, 1};
    rbtree_node *next = nullptr;
    rbtree_node *n = rbtree_search_by(&cache->root, &key, cmp_key_by_range, &next);
    return reinterpret_cast<range_cache_entry *>(n ? n : next);
}

range_cache_entry *range_cache_search_owned(const extent_range_cache *cache, uint64_t owner, uint64_t start) {
    range_cache_key key = {owner, start, 1};
    rbtree_node *next = nullptr;
    rbtree_node *n = rbtree_search_by(&cache->root, &key, cmp_key_owned, &next);
    // The fallback can belong to a higher owner, so callers must check the owner of the result.
    return reinterpret_cast<range_cache_entry *>(n ? n : next);
}

range_cache_entry *range_cache_first(const extent_range_cache *cache) {
    return reinterpret_cast<range_cache_entry *>(rbtree_first(&cache->root));
}

range_cache_entry *range_cache_last(const extent_range_cache *cache) {
    return reinterpret_cast<range_cache_entry *>(rbtree_last(&cache->root));
}

range_cache_entry *range_cache_next(const range_cache_entry *entry) {
    return reinterpret_cast<range_cache_entry *>(rbtree_next(&entry->rb_node));
}

range_cache_entry *range_cache_prev(const range_cache_entry *entry) {
    return reinterpret_cast<range_cache_entry *>(rbtree_prev(&entry->rb_node));
}

void range_cache_remove(extent_range_cache *cache, range_cache_entry *entry) {
    rbtree_erase(&entry->rb_node, &cache->root);
}

void range_cache_release_all(extent_range_cache *cache, void (*release)(range_cache_entry *)) {
    range_cache_entry *e;
    while ((e = range_cache_first(cache))) {
        // Unlinked before the callback runs, so the callback may free the entry.
        range_cache_remove(cache, e);
        release(e);
    }
}

static void free_entry(range_cache_entry *e) { free(e); }

void range_cache_free_all(extent_range_cache *cache) { range_cache_release_all(cache, free_entry); }

// Adds a range that must not overlap stored ones, joining it to neighbours that touch it; an
// overlap aborts the process.
int add_merge_cache_extent(extent_range_cache *cache, uint64_t start, uint64_t size) {
    range_cache_entry *prev = nullptr, *next = nullptr;
    if (cache->root.node) {
        range_cache_entry *found = range_cache_search(cache, start);
        if (!found) {
            // Nothing ends after start, so the last entry is the left neighbour.
            prev = range_cache_last(cache);
        } else if (found->start < start) {
            // An entry found with a lower start contains the new start, so the check on prev below
            // stops on it.
            prev = found;
            next = range_cache_next(found);
        } else {
            next = found;
            prev = range_cache_prev(found);
        }
    }
    if (next && start + size > next->start)
        lib_bug_on_fail("next && start + size > next->start", src_extent_cache, __func__, 147, 1);
    if (prev && prev->start + prev->size > start)
        lib_bug_on_fail("prev && prev->start + prev->size > start", src_extent_cache, __func__, 149, 1);
    if (next && start + size == next->start) {
        if (prev && prev->start + prev->size == start) {
            // The new range closes the gap: [0, 10) and [20, 30) with [10, 20) added become one
            // entry of size 20 + 10 - 0 = 30. The size must be computed before start changes, as
            // it uses the old start.
            next->size = next->start + next->size - prev->start;
            next->start = prev->start;
            range_cache_remove(cache, prev);
            free(prev);
        } else {
            // Grows next downwards: [20, 30) with [15, 20) added gets size 15, then start 15. Its
            // place in the tree stays valid because only free space is taken.
            next->size += next->start - start;
            next->start = start;
        }
        return 0;
    }
    if (prev && prev->start + prev->size == start) {
        prev->size = start + size - prev->start;
        return 0;
    }
    return range_cache_add(cache, start, size);
}

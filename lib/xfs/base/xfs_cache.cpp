// Node cache: a lookup walks one hash chain; a miss allocates while the node
// count is below the limit, else reclaims unreferenced nodes in batches of
// 64 from the least recently used end of the lowest priorities (writing
// dirty ones back first, parking those that fail on the dirty list) and
// doubles the limit when a full sweep finds nothing. Lock order: bucket,
// node, list; reclaim only tries node and bucket locks and skips busy ones.
#include "xfs_cache.h"

#include <cstdlib>

// Keeps a bounded set of nodes that callers share by reference count. A lookup in
// xfs_cache_node_get takes a reference on a matching node or makes a new one that starts with one
// reference, and xfs_cache_node_put gives it back. While referenced, a node is on no priority
// list; at zero references it joins the list of its priority, where cache_shake can reclaim it.
// The node count and its limit change under c_mutex, which is taken only while no bucket, node or
// list mutex is held. Destroying the cache releases no nodes, so a purge has to come first.
unsigned xfs_cache_bulk_release_default(xfs_cache *cache, list_head *list) {
    unsigned count = 0;
    while (!list_empty(list)) {
        xfs_cache_node *node = xfs_container_of(list->next, xfs_cache_node, cn_mru);
        pthread_mutex_destroy(&node->cn_mutex);
        list_del_init(&node->cn_mru);
        cache->relse(node);
        count++;
    }
    return count;
}

xfs_cache *xfs_cache_create(int flags, unsigned hashsize, const xfs_cache_ops *ops) {
    xfs_cache *cache = static_cast<xfs_cache *>(malloc(sizeof(xfs_cache)));
    if (!cache) return nullptr;
    cache->c_hash = static_cast<xfs_cache_bucket *>(calloc(hashsize ? hashsize : 1,
                                                           sizeof(xfs_cache_bucket)));
    if (!cache->c_hash) {
        free(cache);
        return nullptr;
    }
    cache->c_flags = flags;
    cache->c_count = 0;
    cache->c_max = 0;
    cache->c_hits = 0;
    cache->c_misses = 0;
    // The limit starts at eight nodes per bucket, so 256 buckets allow 2048 nodes; lookups raise
    // it later when reclaim cannot make room.
    cache->c_maxcount = hashsize * xfs_cache_nodes_per_bucket;
    cache->c_hashsize = hashsize;
    // Floor of the base-2 logarithm, handed to the hash callback with the size: 256 buckets give
    // 8. The zero case is split off because __builtin_clz(0) is undefined.
    cache->c_hashshift = hashsize ? 31 - __builtin_clz(hashsize) : -1;
    cache->hash = ops->hash;
    cache->alloc = ops->alloc;
    cache->flush = ops->flush;
    cache->relse = ops->relse;
    cache->compare = ops->compare;
    cache->bulkrelse = ops->bulkrelse ? ops->bulkrelse : xfs_cache_bulk_release_default;
    pthread_mutex_init(&cache->c_mutex, nullptr);
    for (unsigned i = 0; i < hashsize; i++) {
        list_init(&cache->c_hash[i].cb_head);
        cache->c_hash[i].cb_count = 0;
        pthread_mutex_init(&cache->c_hash[i].cb_mutex, nullptr);
    }
    for (int i = 0; i < xfs_cache_nr_priorities; i++) {
        list_init(&cache->c_mrus[i].cm_list);
        cache->c_mrus[i].cm_count = 0;
        pthread_mutex_init(&cache->c_mrus[i].cm_mutex, nullptr);
    }
    return cache;
}

// Frees the mutexes, the bucket array and the cache itself, so no other thread may still be inside
// a cache call.
void xfs_cache_destroy(xfs_cache *cache) {
    for (unsigned i = 0; i < cache->c_hashsize; i++) pthread_mutex_destroy(&cache->c_hash[i].cb_mutex);
    for (int i = 0; i < xfs_cache_nr_priorities; i++) pthread_mutex_destroy(&cache->c_mrus[i].cm_mutex);
    pthread_mutex_destroy(&cache->c_mutex);
    free(cache->c_hash);
    free(cache);
}

// A node whose write-back failed goes to the dirty list, out of normal reclaim.
static void move_to_dirty_list(xfs_cache *cache, xfs_cache_node *node) {
    xfs_cache_mru *mru = &cache->c_mrus[xfs_cache_dirty_priority];
    pthread_mutex_lock(&mru->cm_mutex);
    node->cn_old_priority = node->cn_priority;
    node->cn_priority = xfs_cache_dirty_priority;
    list_add(&node->cn_mru, &mru->cm_list);
    mru->cm_count++;
    pthread_mutex_unlock(&mru->cm_mutex);
}

// Reclaims from one priority list and returns the priority to try next. A full batch of 64 returns
// the same priority, since more may be left there; fewer returns the next one, so 10 nodes taken
// at priority 3 give 4. With purge set there is no batch limit, and a node is dropped even if its
// write-back fails.
static unsigned cache_shake(xfs_cache *cache, unsigned priority, bool purge) {
    // Keeps ordinary reclaim off the dirty list. It also means move_to_dirty_list, called below
    // with this list's mutex held, never locks that same mutex a second time.
    if (priority > xfs_cache_max_priority && !purge) priority = 0;
    xfs_cache_mru *mru = &cache->c_mrus[priority];
    list_head reclaim;
    list_init(&reclaim);
    unsigned count = 0;
    pthread_mutex_lock(&mru->cm_mutex);
    // xfs_cache_node_put adds at the head, so the tail is the node released longest ago.
    list_head *pos = mru->cm_list.prev;
    while (pos != &mru->cm_list) {
        // Read before the node is handled, because a reclaimed node's cn_mru is relinked into
        // another list.
        list_head *prev = pos->prev;
        xfs_cache_node *node = xfs_container_of(pos, xfs_cache_node, cn_mru);
        pos = prev;
        // Lookups and puts lock the node first and the list second. This loop already holds the
        // list, so waiting for a node here could deadlock; a failed try also skips a node that a
        // lookup is just taking off this list.
        if (pthread_mutex_trylock(&node->cn_mutex) != 0) continue;
        if (cache->flush(node) && !purge) {
            list_del_init(&node->cn_mru);
            mru->cm_count--;
            node->cn_priority = -1;
            pthread_mutex_unlock(&node->cn_mutex);
            move_to_dirty_list(cache, node);
            continue;
        }
        xfs_cache_bucket *hash = &cache->c_hash[node->cn_hashidx];
        // Lookups hold the bucket while they wait for a node, the reverse of the order here, so
        // this lock too is only tried.
        if (pthread_mutex_trylock(&hash->cb_mutex) != 0) {
            pthread_mutex_unlock(&node->cn_mutex);
            continue;
        }
        node->cn_priority = -1;
        // From here the node is on the private list, and once it leaves its hash chain no lookup
        // can find it. Both steps need the node, bucket and list mutexes held together.
        list_move(&node->cn_mru, &reclaim);
        list_del_init(&node->cn_hash);
        hash->cb_count--;
        mru->cm_count--;
        pthread_mutex_unlock(&hash->cb_mutex);
        pthread_mutex_unlock(&node->cn_mutex);
        count++;
        if (!purge && count == xfs_cache_shake_count) break;
    }
    pthread_mutex_unlock(&mru->cm_mutex);
    // The release callback runs without cache locks, since these nodes are reachable only through
    // the local list. The callback must also destroy each node's mutex, as the default one does.
    // The count drops only afterwards, so a waiting lookup sees room once the nodes are really
    // gone.
    if (count > 0) {
        cache->bulkrelse(cache, &reclaim);
        pthread_mutex_lock(&cache->c_mutex);
        cache->c_count -= count;
        pthread_mutex_unlock(&cache->c_mutex);
    }
    return count == xfs_cache_shake_count ? priority : priority + 1;
}

// Returns a node with one reference, on no list and no chain, or null. The null has two meanings
// that alloc_failed tells apart: false when the cache is at its limit, true when the owner's alloc
// returned nothing.
static xfs_cache_node *cache_node_allocate(xfs_cache *cache, xfs_cache_key key, bool *alloc_failed) {
    bool room = false;
    *alloc_failed = false;
    pthread_mutex_lock(&cache->c_mutex);
    if (cache->c_count < cache->c_maxcount) {
        room = true;
        // The slot is claimed before alloc runs, so threads allocating at once cannot pass the
        // limit together; a failed alloc returns it below.
        cache->c_count++;
        if (cache->c_count > cache->c_max) cache->c_max = cache->c_count;
    }
    // Counts attempts, not lookups: one lookup that has to reclaim and retry adds a miss on each
    // pass.
    cache->c_misses++;
    pthread_mutex_unlock(&cache->c_mutex);
    if (!room) return nullptr;
    xfs_cache_node *node = cache->alloc(key);
    if (!node) {
        *alloc_failed = true;
        pthread_mutex_lock(&cache->c_mutex);
        cache->c_count--;
        pthread_mutex_unlock(&cache->c_mutex);
        return nullptr;
    }
    pthread_mutex_init(&node->cn_mutex, nullptr);
    list_init(&node->cn_mru);
    node->cn_count = 1;
    node->cn_priority = 0;
    node->cn_old_priority = -1;
    return node;
}

// Removes an unreferenced node the cache may drop; the caller holds its
// bucket's mutex. 0 when removed, else the reference count or 1.
static int cache_node_try_purge(xfs_cache *cache, xfs_cache_node *node) {
    // The bucket and node counts are left to the caller, which lowers cb_count under the bucket
    // mutex and c_count after dropping it.
    pthread_mutex_lock(&node->cn_mutex);
    if (node->cn_count != 0) {
        int count = int(node->cn_count);
        pthread_mutex_unlock(&node->cn_mutex);
        return count;
    }
    if (cache->flush(node)) {
        pthread_mutex_unlock(&node->cn_mutex);
        return 1;
    }
    // With no references the node is on the list its cn_priority names, and that list's mutex and
    // count are the ones to use.
    xfs_cache_mru *mru = &cache->c_mrus[node->cn_priority];
    pthread_mutex_lock(&mru->cm_mutex);
    list_del_init(&node->cn_mru);
    mru->cm_count--;
    pthread_mutex_unlock(&mru->cm_mutex);
    pthread_mutex_unlock(&node->cn_mutex);
    // The node is still on its chain here, but the caller's bucket mutex keeps lookups away from
    // it until it is unlinked.
    pthread_mutex_destroy(&node->cn_mutex);
    list_del_init(&node->cn_hash);
    cache->relse(node);
    return 0;
}

// Searches the chain, and on a miss alternates between allocating and reclaiming until it has a
// node or gives up. Each pass searches again, because another thread may have added the key while
// the bucket was unlocked. The returned node carries a reference that the caller must give back
// with xfs_cache_node_put.
int xfs_cache_node_get(xfs_cache *cache, xfs_cache_key key, xfs_cache_node **nodep) {
    unsigned hashidx = cache->hash(key, cache->c_hashsize, cache->c_hashshift);
    xfs_cache_bucket *hash = &cache->c_hash[hashidx];
    unsigned priority = 0;
    int purged = 0;
    // An owner whose alloc keeps failing (a memory target that cannot map
    // a block) gets one full reclaim round to free what it can; after that
    // the lookup gives up instead of retrying forever.
    bool alloc_failed = false, reclaimed_all = false;
    for (;;) {
        pthread_mutex_lock(&hash->cb_mutex);
        list_head *pos = hash->cb_head.next;
        while (pos != &hash->cb_head) {
            // Saved first, because a purge below can free the node that pos is part of.
            list_head *next = pos->next;
            xfs_cache_node *node = xfs_container_of(pos, xfs_cache_node, cn_hash);
            int r = cache->compare(node, key);
            if (r == cache_purge) {
                // Without the flag a mismatching node stays in place and the search goes on past
                // it; the same happens when the node is referenced or cannot be written back.
                if ((cache->c_flags & xfs_cache_purge_on_mismatch) &&
                    cache_node_try_purge(cache, node) == 0) {
                    purged++;
                    hash->cb_count--;
                }
            } else if (r == cache_hit) {
                pthread_mutex_lock(&node->cn_mutex);
                // The first reference takes the node off its priority list, so reclaim no longer
                // meets it.
                if (node->cn_count == 0) {
                    xfs_cache_mru *mru = &cache->c_mrus[node->cn_priority];
                    pthread_mutex_lock(&mru->cm_mutex);
                    list_del_init(&node->cn_mru);
                    mru->cm_count--;
                    pthread_mutex_unlock(&mru->cm_mutex);
                    if (node->cn_old_priority != -1) {
                        node->cn_priority = node->cn_old_priority;
                        node->cn_old_priority = -1;
                    }
                }
                // Taken before the bucket is unlocked; otherwise the node could be reclaimed
                // between being found and being referenced.
                node->cn_count++;
                pthread_mutex_unlock(&node->cn_mutex);
                pthread_mutex_unlock(&hash->cb_mutex);
                pthread_mutex_lock(&cache->c_mutex);
                cache->c_hits++;
                pthread_mutex_unlock(&cache->c_mutex);
                *nodep = node;
                return 0;
            }
            pos = next;
        }
        // Must be released before reclaim: cache_shake only tries bucket mutexes and would skip
        // each node of this chain if it were still held.
        pthread_mutex_unlock(&hash->cb_mutex);
        bool failed_now;
        xfs_cache_node *node = cache_node_allocate(cache, key, &failed_now);
        // With nothing to reclaim, failing allocs are called once before each of the sixteen
        // priorities is shaken; the seventeenth failure finds reclaimed_all set and returns -1.
        if (failed_now) {
            if (reclaimed_all) {
                *nodep = nullptr;
                return -1;
            }
            alloc_failed = true;
        }
        if (node) {
            // Set before the node becomes visible, since cache_shake finds the node's bucket
            // through this index.
            node->cn_hashidx = hashidx;
            pthread_mutex_lock(&hash->cb_mutex);
            list_add(&node->cn_hash, &hash->cb_head);
            hash->cb_count++;
            pthread_mutex_unlock(&hash->cb_mutex);
            if (purged) {
                pthread_mutex_lock(&cache->c_mutex);
                cache->c_count -= purged;
                pthread_mutex_unlock(&cache->c_mutex);
            }
            *nodep = node;
            return 1;
        }
        // The priority carries over between passes, so a retry goes on where the last one stopped
        // and higher priorities are touched only after lower ones ran short.
        priority = cache_shake(cache, priority, false);
        // The list of priority 15 gave less than a full batch, so the sweep is over. The limit
        // doubles, for example from 2048 to 4096, and the next sweep starts again at 0.
        if (priority > xfs_cache_max_priority) {
            reclaimed_all = alloc_failed;
            pthread_mutex_lock(&cache->c_mutex);
            cache->c_maxcount *= 2;
            pthread_mutex_unlock(&cache->c_mutex);
            priority = 0;
        }
    }
}

// Gives back one reference; the count is unsigned, so the caller must really hold one. The last
// put places the node at the head of its priority list, making it the last there to be reclaimed.
void xfs_cache_node_put(xfs_cache *cache, xfs_cache_node *node) {
    pthread_mutex_lock(&node->cn_mutex);
    node->cn_count--;
    if (node->cn_count == 0) {
        xfs_cache_mru *mru = &cache->c_mrus[node->cn_priority];
        pthread_mutex_lock(&mru->cm_mutex);
        mru->cm_count++;
        list_add(&node->cn_mru, &mru->cm_list);
        pthread_mutex_unlock(&mru->cm_mutex);
    }
    pthread_mutex_unlock(&node->cn_mutex);
}

// Clamps to 0..15, so 20 becomes 15 and callers cannot choose the dirty list. Only the number
// changes, so the caller should hold a reference: for a node already on a list, later removals
// would lock and count the wrong one.
void xfs_cache_node_set_priority(xfs_cache *cache, xfs_cache_node *node, int priority) {
    if (priority < 0) priority = 0;
    if (priority > xfs_cache_max_priority) priority = xfs_cache_max_priority;
    pthread_mutex_lock(&node->cn_mutex);
    node->cn_priority = priority;
    node->cn_old_priority = -1;
    pthread_mutex_unlock(&node->cn_mutex);
}

int xfs_cache_node_get_priority(xfs_cache_node *node) {
    pthread_mutex_lock(&node->cn_mutex);
    int p = node->cn_priority;
    pthread_mutex_unlock(&node->cn_mutex);
    return p;
}

// The key only selects the bucket; the node is matched by address and not read until it is found
// on the chain. Returns 1 when removed, 0 when it is absent, still referenced or fails to write
// back.
int xfs_cache_node_purge(xfs_cache *cache, xfs_cache_key key, xfs_cache_node *node) {
    xfs_cache_bucket *hash = &cache->c_hash[cache->hash(key, cache->c_hashsize, cache->c_hashshift)];
    int removed = 0;
    pthread_mutex_lock(&hash->cb_mutex);
    for (list_head *pos = hash->cb_head.next; pos != &hash->cb_head; pos = pos->next) {
        if (pos != &node->cn_hash) continue;
        if (cache_node_try_purge(cache, node) == 0) {
            hash->cb_count--;
            removed = 1;
        }
        // Needed for more than speed: after a removal pos lies in released memory, so the loop
        // must not step to its next.
        break;
    }
    pthread_mutex_unlock(&hash->cb_mutex);
    if (removed) {
        pthread_mutex_lock(&cache->c_mutex);
        cache->c_count--;
        pthread_mutex_unlock(&cache->c_mutex);
    }
    return removed;
}

// Empties the seventeen lists, the dirty one included. Referenced nodes are on none of them and
// survive, as do nodes whose locks are busy.
void xfs_cache_purge(xfs_cache *cache) {
    for (unsigned i = 0; i <= xfs_cache_dirty_priority; i++) cache_shake(cache, i, true);
}

// Writes back referenced and idle nodes alike and drops none; failures are ignored. The callback
// runs with the bucket and node mutexes held, so it must not look up or put nodes.
void xfs_cache_flush(xfs_cache *cache) {
    if (!cache->flush) return;
    for (unsigned i = 0; i < cache->c_hashsize; i++) {
        xfs_cache_bucket *hash = &cache->c_hash[i];
        pthread_mutex_lock(&hash->cb_mutex);
        for (list_head *pos = hash->cb_head.next; pos != &hash->cb_head; pos = pos->next) {
            xfs_cache_node *node = xfs_container_of(pos, xfs_cache_node, cn_hash);
            pthread_mutex_lock(&node->cn_mutex);
            cache->flush(node);
            pthread_mutex_unlock(&node->cn_mutex);
        }
        pthread_mutex_unlock(&hash->cb_mutex);
    }
}

// The visitor runs under the bucket mutex but without the node's own. It must not free the node,
// whose next pointer is read afterwards, nor look up keys in this cache.
void xfs_cache_walk(xfs_cache *cache, void (*visit)(xfs_cache_node *)) {
    for (unsigned i = 0; i < cache->c_hashsize; i++) {
        xfs_cache_bucket *hash = &cache->c_hash[i];
        pthread_mutex_lock(&hash->cb_mutex);
        for (list_head *pos = hash->cb_head.next; pos != &hash->cb_head; pos = pos->next)
            visit(xfs_container_of(pos, xfs_cache_node, cn_hash));
        pthread_mutex_unlock(&hash->cb_mutex);
    }
}

// True when the highest count ever reached equals the current limit. Doubling the limit makes it
// false again until the cache fills up to the new one.
bool xfs_cache_overflowed(xfs_cache *cache) { return cache->c_maxcount == cache->c_max; }

// Shares of the node count; an empty cache counts as 0 %.
static unsigned share32(uint32_t part, uint32_t whole) { return whole ? part * 100 / whole : 0; }

// Prints nothing for a cache that was never looked up in, which also keeps the hit ratio from
// dividing by zero. No locks are taken, so figures read while other threads work may not add up.
void xfs_cache_report(FILE *fp, const char *name, xfs_cache *cache) {
    if (cache->c_hits + cache->c_misses == 0) return;
    fprintf(fp,
            "%s: %p\nMax supported entries = %u\nMax utilized entries = %u\nActive entries = %u\n"
            "Hash table size = %u\nHits = %llu\nMisses = %llu\nHit ratio = %5.2f\n",
            name, (void *)cache, cache->c_maxcount, cache->c_max, cache->c_count,
            cache->c_hashsize, (unsigned long long)cache->c_hits,
            (unsigned long long)cache->c_misses,
            double(cache->c_hits) * 100.0 / double(cache->c_hits + cache->c_misses));
    for (int i = 0; i <= xfs_cache_max_priority; i++)
        fprintf(fp, "MRU %d entries = %6u (%3u%%)\n", i, cache->c_mrus[i].cm_count,
                share32(cache->c_mrus[i].cm_count, cache->c_count));
    fprintf(fp, "Dirty MRU %d entries = %6u (%3u%%)\n", xfs_cache_dirty_priority,
            cache->c_mrus[xfs_cache_dirty_priority].cm_count,
            share32(cache->c_mrus[xfs_cache_dirty_priority].cm_count, cache->c_count));
    // Chains of 25 or more nodes share the last slot, printed as ">24".
    constexpr int hist_max = 25;
    long hist[hist_max + 1] = {};
    for (unsigned i = 0; i < cache->c_hashsize; i++) {
        uint32_t len = cache->c_hash[i].cb_count;
        hist[len < hist_max ? len : hist_max]++;
    }
    long counted = 0;
    long total = long(cache->c_count);
    for (int i = 0; i < hist_max; i++) {
        if (!hist[i]) continue;
        // The percentages are shares of nodes, not of buckets: ten buckets of 3 in a cache of 100
        // nodes print 30%. What remains uncounted after this loop belongs to the long chains.
        counted += long(i) * hist[i];
        fprintf(fp, "Hash buckets with  %2d entries %6ld (%3ld%%)\n", i, hist[i],
                total ? long(i) * hist[i] * 100 / total : 0);
    }
    if (hist[hist_max])
        fprintf(fp, "Hash buckets with >%2d entries %6ld (%3ld%%)\n", hist_max - 1, hist[hist_max],
                total ? (total - counted) * 100 / total : 0);
}

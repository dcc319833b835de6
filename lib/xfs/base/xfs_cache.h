// The hashed node cache under every buffer target: nodes keyed by an opaque
// key, sixteen priority lists of unreferenced nodes in most-recently-used
// order plus a dirty list for nodes whose write-back failed. The owner's
// callbacks hash, compare, allocate, write back and release nodes.
#pragma once

#include <pthread.h>

#include <cstdint>
#include <cstdio>

#include "xfs_list.h"

constexpr int xfs_cache_max_priority = 15;
constexpr int xfs_cache_dirty_priority = 16;
constexpr int xfs_cache_nr_priorities = 17;
constexpr unsigned xfs_cache_shake_count = 64;
constexpr unsigned xfs_cache_nodes_per_bucket = 8;
constexpr unsigned xfs_cache_purge_on_mismatch = 0x01;

enum xfs_cache_cmp { cache_hit = 0, cache_miss = 1, cache_purge = 2 };

struct xfs_cache;

struct xfs_cache_node {
    list_head cn_hash;
    list_head cn_mru;
    uint32_t cn_count;
    uint32_t cn_hashidx;
    int32_t cn_priority;
    int32_t cn_old_priority;
    pthread_mutex_t cn_mutex;
};

using xfs_cache_key = void *;

struct xfs_cache_ops {
    unsigned (*hash)(xfs_cache_key key, unsigned hashsize, int hashshift);
    xfs_cache_node *(*alloc)(xfs_cache_key key);
    int (*flush)(xfs_cache_node *node);
    void (*relse)(xfs_cache_node *node);
    int (*compare)(xfs_cache_node *node, xfs_cache_key key);
    unsigned (*bulkrelse)(xfs_cache *cache, list_head *list);
};

struct xfs_cache_bucket {
    list_head cb_head;
    uint32_t cb_count;
    pthread_mutex_t cb_mutex;
};

struct xfs_cache_mru {
    list_head cm_list;
    uint32_t cm_count;
    pthread_mutex_t cm_mutex;
};

struct xfs_cache {
    int c_flags;
    uint32_t c_maxcount;
    uint32_t c_count;
    pthread_mutex_t c_mutex;
    unsigned (*hash)(xfs_cache_key, unsigned, int);
    xfs_cache_node *(*alloc)(xfs_cache_key);
    int (*flush)(xfs_cache_node *);
    void (*relse)(xfs_cache_node *);
    int (*compare)(xfs_cache_node *, xfs_cache_key);
    unsigned (*bulkrelse)(xfs_cache *, list_head *);
    uint32_t c_hashsize;
    int32_t c_hashshift;
    xfs_cache_bucket *c_hash;
    xfs_cache_mru c_mrus[xfs_cache_nr_priorities];
    uint64_t c_misses;
    uint64_t c_hits;
    uint32_t c_max;
};

xfs_cache *xfs_cache_create(int flags, unsigned hashsize, const xfs_cache_ops *ops);
void xfs_cache_destroy(xfs_cache *cache);
// 0: an existing node was found; 1: a new node was made; -1 (no node): the
// owner's alloc kept failing after a full reclaim round.
int xfs_cache_node_get(xfs_cache *cache, xfs_cache_key key, xfs_cache_node **nodep);
void xfs_cache_node_put(xfs_cache *cache, xfs_cache_node *node);
void xfs_cache_node_set_priority(xfs_cache *cache, xfs_cache_node *node, int priority);
int xfs_cache_node_get_priority(xfs_cache_node *node);
int xfs_cache_node_purge(xfs_cache *cache, xfs_cache_key key, xfs_cache_node *node);
void xfs_cache_purge(xfs_cache *cache);
void xfs_cache_flush(xfs_cache *cache);
void xfs_cache_walk(xfs_cache *cache, void (*visit)(xfs_cache_node *));
bool xfs_cache_overflowed(xfs_cache *cache);
void xfs_cache_report(FILE *fp, const char *name, xfs_cache *cache);
unsigned xfs_cache_bulk_release_default(xfs_cache *cache, list_head *list);

// A set of 64-bit numbers kept as disjoint ranges in an AVL tree
// (avl64.h), with a lock. Setting merges touching and overlapping ranges,
// so two ranges of a bitmap never touch; clearing cuts or splits them.
// Used to remember which blocks a walk has visited.
#pragma once

#include <pthread.h>

#include <cstdint>

#include "avl64.h"

struct range_bitmap {
    pthread_mutex_t lock;
    avl_tree *tree;
};

struct range_bitmap_node {
    avl_node node;
    uint64_t start;
    uint64_t length;
};

// Results are 0 or a negative error number. An empty range changes
// nothing; a range that runs past 2^64 - 1 is refused with -22.
int range_bitmap_alloc(range_bitmap **bmapp);
void range_bitmap_free(range_bitmap **bmapp);
int range_bitmap_set(range_bitmap *bmap, uint64_t start, uint64_t length);
int range_bitmap_clear(range_bitmap *bmap, uint64_t start, uint64_t length);
// True when any range of the bitmap overlaps [start, start + length).
bool range_bitmap_test(range_bitmap *bmap, uint64_t start, uint64_t length);
bool range_bitmap_empty(range_bitmap *bmap);
using range_bitmap_fn = int (*)(uint64_t start, uint64_t length, void *arg);
int range_bitmap_iterate(range_bitmap *bmap, range_bitmap_fn fn, void *arg);
int range_bitmap_iterate_range(range_bitmap *bmap, uint64_t start, uint64_t length, range_bitmap_fn fn,
                               void *arg);

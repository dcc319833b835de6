// The library's general-purpose container: a radix tree of 64-way nodes
// (6 index bits per level) with two tag bitmaps per node. The mount keeps
// its allocation and realtime groups in one tree per group type.
#pragma once

#include <cstdint>

constexpr int radix_tree_map_shift = 6;
constexpr int radix_tree_map_size = 1 << radix_tree_map_shift;
constexpr int radix_tree_max_tags = 2;
constexpr int radix_tree_max_height = 11;

struct radix_tree_node {
    uint32_t count;
    void *slots[radix_tree_map_size];
    uint64_t tags[radix_tree_max_tags];
};

struct radix_tree_root {
    uint32_t height;  // 0 = empty
    radix_tree_node *rnode;
};

void radix_tree_init();
// Largest index a tree of the given height holds.
uint64_t radix_tree_maxindex(uint32_t height);
int radix_tree_insert(radix_tree_root *root, uint64_t index, void *item);
void *radix_tree_lookup(radix_tree_root *root, uint64_t index);
void **radix_tree_lookup_slot(radix_tree_root *root, uint64_t index);
void *radix_tree_delete(radix_tree_root *root, uint64_t index);
void *radix_tree_first(radix_tree_root *root, uint64_t *index);
void *radix_tree_tag_set(radix_tree_root *root, uint64_t index, int tag);
void *radix_tree_tag_clear(radix_tree_root *root, uint64_t index, int tag);
int radix_tree_tag_test(radix_tree_root *root, uint64_t index, int tag);
bool radix_tree_tagged(radix_tree_root *root, int tag);
unsigned radix_tree_gang_lookup(radix_tree_root *root, void **results, uint64_t first,
                                unsigned max);
unsigned radix_tree_gang_lookup_range(radix_tree_root *root, void **results, uint64_t first,
                                      uint64_t bound, unsigned max);
unsigned radix_tree_gang_lookup_tag(radix_tree_root *root, void **results, uint64_t first,
                                    unsigned max, int tag);

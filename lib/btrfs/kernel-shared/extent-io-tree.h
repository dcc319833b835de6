// Range-state trees: non-overlapping inclusive byte ranges, each with a
// 32-bit set of bits, ordered by start. Setting or clearing bits splits
// states at the range edges and merges equal neighbours again. The handle
// keeps four of them (dirty tree blocks, pinned, excluded and free ranges).
#pragma once

#include <cstdint>

#include "../base/rbtree.h"
#include "ulist.h"

struct btrfs_fs_handle;

// State bits.
constexpr uint32_t extent_dirty = 0x01;
constexpr uint32_t extent_uptodate = 0x02;
constexpr uint32_t extent_locked = 0x04;
constexpr uint32_t extent_delalloc = 0x10;  // the bit the run search follows
constexpr uint32_t extent_boundary = 0x40;  // ends a run; never merged
constexpr uint32_t extent_noreserve = 0x400;
// Control bits: never stored. 0x10000 in a clear request clears every bit.
constexpr uint32_t extent_clear_all_bits = 0x10000;
constexpr uint32_t extent_ctl_bits = 0x19100;
// Mask that drops a dirty or pinned range.
constexpr uint32_t extent_clear_dirty_mask = 0x1111;

struct extent_state {
    uint64_t start;
    uint64_t end;  // inclusive
    rbtree_node rb_node;
    int32_t refs;
    uint32_t state;
};

struct extent_io_tree {
    rbtree_root state;
    btrfs_fs_handle *fs_info;
    uint8_t owner;
    uint64_t lock_count;  // bookkeeping only: the library is single-threaded
};

struct extent_changeset {
    uint64_t bytes_changed;
    ulist range_changed;
};

int extent_state_cache_init();
void extent_state_cache_exit();

void extent_io_tree_setup(btrfs_fs_handle *fs, extent_io_tree *tree, uint8_t owner);
void extent_io_tree_empty(extent_io_tree *tree);
void free_extent_state(extent_state *state);

// 0, or -17 on a conflict with an exclusive bit (its start in *failed_start;
// a reference to a conflicting locked or boundary state in *failed_state).
int __mark_extent_bits(extent_io_tree *tree, uint64_t start, uint64_t end, uint32_t bits, uint64_t *failed_start,
                       extent_state **failed_state, extent_state **cached, extent_changeset *changeset);
int mark_extent_bits(extent_io_tree *tree, uint64_t start, uint64_t end, uint32_t bits, extent_state **cached);
int mark_extent_bits_recorded(extent_io_tree *tree, uint64_t start, uint64_t end, uint32_t bits,
                              extent_changeset *changeset);
int __clear_extent_bit(extent_io_tree *tree, uint64_t start, uint64_t end, uint32_t bits, extent_state **cached,
                       extent_changeset *changeset);
int clear_extent_bits(extent_io_tree *tree, uint64_t start, uint64_t end, uint32_t bits);
int clear_extent_bits_recorded(extent_io_tree *tree, uint64_t start, uint64_t end, uint32_t bits,
                               extent_changeset *changeset);
int swap_extent_bits(extent_io_tree *tree, uint64_t start, uint64_t end, uint32_t set_bits, uint32_t clear_bits,
                     extent_state **cached);

int first_extent_with_bits(extent_io_tree *tree, uint64_t start, uint64_t *found_start, uint64_t *found_end,
                           uint32_t bits, extent_state **cached);
int first_contiguous_extent_with_bits(extent_io_tree *tree, uint64_t start, uint64_t *found_start,
                                      uint64_t *found_end, uint32_t bits);
void first_extent_without_bits(extent_io_tree *tree, uint64_t start, uint64_t *found_start, uint64_t *found_end,
                               uint32_t bits);
bool find_bit_run(extent_io_tree *tree, uint64_t *start, uint64_t *end, uint64_t max_bytes, extent_state **cached);
uint64_t count_range_bits(extent_io_tree *tree, uint64_t *start, uint64_t search_end, uint64_t max_bytes,
                          uint32_t bits, int contiguous, extent_state **cached);
int range_has_bits(extent_io_tree *tree, uint64_t start, uint64_t end, uint32_t bits, int filled,
                   extent_state *cached);
int try_lock_extent_range(extent_io_tree *tree, uint64_t start, uint64_t end, extent_state **cached);
// -17 when another locked state is in the way (after undoing its own part).
int lock_extent_range(extent_io_tree *tree, uint64_t start, uint64_t end, extent_state **cached);
int unlock_extent_range(extent_io_tree *tree, uint64_t start, uint64_t end, extent_state **cached);

// Names of the service interface.
inline int set_range_bits(extent_io_tree *t, uint64_t first, uint64_t last, uint32_t bits) {
    return mark_extent_bits(t, first, last, bits, nullptr);
}
inline int find_first_range_with_bits(extent_io_tree *t, uint64_t from, uint64_t *start, uint64_t *end,
                                      uint32_t bits) {
    return first_extent_with_bits(t, from, start, end, bits, nullptr);
}

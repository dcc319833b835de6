// Extent reservation and tree-block allocation. Free space comes from the
// handle's free range tree, filled for a block group the first time the
// allocator looks at it (from the gaps between its extent items, less the
// super block copies); every reservation takes its range out of that tree.
// Pinned ranges (freed in this transaction) and blocks of the extent tree
// whose items are not yet written are never handed out.
#pragma once

#include <cstdint>
#include <functional>

#include "ctree.h"

struct block_group;
struct btrfs_fs_handle;
struct btrfs_root_handle;
struct extent_buffer;
struct trans_handle;

// Range bit of the handle's tree of new extent-tree blocks.
constexpr uint32_t extent_ins_new_block = 0x4;

// 0 with ins = (start, 168, num_bytes), -28 when no group has room, or the
// error of a chunk it had to add, which aborted the transaction.
int btrfs_reserve_extent(trans_handle *trans, btrfs_root_handle *root, uint64_t num_bytes, uint64_t empty_size,
                         uint64_t hint_byte, uint64_t search_end, tree_key *ins, int is_data);
block_group *pick_block_group(btrfs_fs_handle *fs, block_group *hint, uint64_t search_start, uint64_t wanted);
// Calls gap(start, end) for each stretch of [from, end) that no extent or
// metadata item of the extent tree `root` covers, in order; 0 or the search
// error. `readahead` reads ahead of a long forward scan.
int for_each_extent_gap(btrfs_fs_handle *fs, btrfs_root_handle *root, uint64_t from, uint64_t end, bool readahead,
                        const std::function<void(uint64_t, uint64_t)> &gap);
// Fills the free range tree for a group from the extent tree; 0 or an error.
int cache_block_group(btrfs_fs_handle *fs, block_group *bg);
// A new tree block, up to date with its header set up and one reference
// for the caller, whose extent item is queued; or an error pointer (-12,
// -28, -117).
extent_buffer *btrfs_alloc_tree_block(trans_handle *trans, btrfs_root_handle *root, uint64_t parent,
                                      uint64_t root_objectid, const tree_key *key, int level, uint64_t hint,
                                      uint64_t empty_size);

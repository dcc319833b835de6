// Maintenance of whole block groups inside a transaction: the layout of the
// groups of a new filesystem (a system group, then metadata and data
// groups keeping data near twice the metadata), the deletion of an empty
// group with everything that belongs to it (item, chunk, device extents,
// free space tree entries, in-memory record, accounting and chunk map), and
// one step of moving group items between the extent tree and the
// block-group tree. The order of a conversion's steps and the super block
// flags around it are the caller's.
#pragma once

#include <cstdint>

struct btrfs_fs_handle;
struct chunk_map;
struct trans_handle;

// 0; failures are fatal. The groups are laid out in memory first
// (lay_out_block_groups), then their items inserted.
int btrfs_make_block_groups(trans_handle *trans, btrfs_fs_handle *fs);
void lay_out_block_groups(btrfs_fs_handle *fs);
// 0, -2 (no such group, chunk or device extent), -5, -12, -22, -117 (the
// group is not empty) or a tree error. A deletion that fails half-way
// leaves its earlier steps in the transaction, which must not be committed.
int delete_block_group(trans_handle *trans, uint64_t bytenr, uint64_t length);
// The length of each device extent of the chunk.
uint64_t get_dev_extent_len(const chunk_map *map);
// Moves the item of the group holding bytenr to the other tree; the
// conversion point becomes bytenr. 0, -2, or the deletion's or insertion's
// error.
int move_block_group_item(trans_handle *trans, uint64_t bytenr);

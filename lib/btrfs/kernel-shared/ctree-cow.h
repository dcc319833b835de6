// Copy-on-write of tree blocks and new roots. A block that a committed
// transaction wrote is never changed: it is copied to a new block first, the
// parent pointer (or the root's top block) moves to the copy, and the old
// block's extent is released through a queued reference drop, so it stays
// pinned until the commit and the committed tree survives a crash.
#pragma once

#include <cstdint>

struct btrfs_fs_handle;
struct btrfs_root_handle;
struct extent_buffer;
struct trans_handle;
struct tree_key;

// *cow_ret gets the block to change (the block itself when it needs no copy,
// else its copy, with the caller's reference moved to it). 0, or an error
// with the caller's reference to the block untouched.
int btrfs_cow_block(trans_handle *trans, btrfs_root_handle *root, extent_buffer *buf, extent_buffer *parent,
                    int parent_slot, extent_buffer **cow_ret);
int btrfs_copy_root(trans_handle *trans, btrfs_root_handle *root, extent_buffer *buf, extent_buffer **cow_ret,
                    uint64_t new_root_objectid);
// A new tree with an empty leaf and its root item: subvolume trees, the quota
// tree and the block-group tree. -17 for a tree that exists, -25 for any other id.
int btrfs_create_tree_root(trans_handle *trans, btrfs_fs_handle *fs, uint64_t objectid);
void btrfs_mark_root_dirty(btrfs_root_handle *root);
// First key of a block: its first item key (leaf) or pointer key (node), zero when empty.
void first_key_of_block(const extent_buffer *eb, tree_key *key);

inline void mark_root_dirty(btrfs_root_handle *root) { btrfs_mark_root_dirty(root); }

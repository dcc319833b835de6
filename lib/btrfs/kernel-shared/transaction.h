// Transactions: one at a time per filesystem. A transaction takes the next
// generation; every block it changes is copied first (copy-on-write) and
// marked dirty; the commit applies the queued reference changes, rewrites the
// root items of the changed trees, writes every dirty block and only then the
// super block, so a crash before that last write leaves the old filesystem.
// A read-only handle never starts one.
#pragma once

#include <cstdint>

#include "../base/list.h"
#include "delayed-ref.h"

struct btrfs_fs_handle;
struct btrfs_root_handle;
struct block_group;

struct trans_handle {
    btrfs_fs_handle *fs_info;
    uint64_t transid;
    uint32_t num_items;
    uint32_t flags;
    list_link dirty_block_groups;
    // Allocation state: the group of the last metadata allocation and a
    // window that must not be handed out.
    block_group *block_group_hint;
    uint64_t alloc_exclude_start;
    uint64_t alloc_exclude_nr;
    uint64_t allocated_tree_blocks;
    bool allocating_chunk;
    uint8_t rebuilding_extent_tree;
    // A block of a subvolume tree was allocated: quota counts may have moved.
    bool changed_subvolumes;
    delayed_refs refs;
    uint64_t queued_changes;
};

trans_handle *btrfs_begin_transaction(btrfs_root_handle *root, uint32_t num_items);
int btrfs_commit_trans(trans_handle *trans, btrfs_root_handle *root);
void btrfs_mark_transaction_aborted(trans_handle *trans, int err);
void btrfs_discard_aborted_transaction(btrfs_fs_handle *fs);
void clean_dirty_buffers(trans_handle *trans);
int __commit_transaction(trans_handle *trans, btrfs_root_handle *root);
int commit_changed_roots(trans_handle *trans);
bool btrfs_metadata_space_ok(btrfs_fs_handle *fs, uint64_t profile, uint64_t size);

// Names of the service interface.
inline trans_handle *transaction_start(btrfs_root_handle *root, uint32_t num_items) {
    return btrfs_begin_transaction(root, num_items);
}
inline int transaction_commit(trans_handle *trans, btrfs_root_handle *root) { return btrfs_commit_trans(trans, root); }
inline void abort_transaction_code(trans_handle *trans, int err) { btrfs_mark_transaction_aborted(trans, err); }

// Node and leaf balancing: what a changing search does on its way down and
// what item changes do afterwards. Nearly full nodes are split (after trying
// to push pointers into their neighbours), sparse nodes are merged, a root
// with one pointer is replaced by its child, a new root level is added, and
// leaves push items to their neighbours or split. Neighbours are copied into
// the transaction before they change; new blocks come from the allocator.
#pragma once

#include <cstdint>

struct btrfs_root_handle;
struct disk_key;
struct extent_buffer;
struct trans_handle;
struct tree_key;
struct tree_path;

void insert_ptr(trans_handle *trans, tree_path *path, const disk_key *key, uint64_t bytenr, int slot, int level);
int insert_new_root(trans_handle *trans, btrfs_root_handle *root, tree_path *path, int level);
// 0 when pointers moved, 1 when not.
int push_node_left(trans_handle *trans, extent_buffer *dst, extent_buffer *src, int empty);
int balance_node_right(trans_handle *trans, extent_buffer *dst, extent_buffer *src);
int split_node(trans_handle *trans, btrfs_root_handle *root, tree_path *path, int level);
int push_nodes_for_insert(trans_handle *trans, btrfs_root_handle *root, tree_path *path, int level);
int balance_level(trans_handle *trans, btrfs_root_handle *root, tree_path *path, int level);
// 0 when items moved, 1 when not, or a read error.
int push_leaf_right(trans_handle *trans, btrfs_root_handle *root, tree_path *path, int data_size, int empty);
int push_leaf_left(trans_handle *trans, btrfs_root_handle *root, tree_path *path, int data_size, int empty);
// Makes room for data_size bytes at the path's slot: 0, -75 when the item
// cannot grow that much in any leaf, or an error (the allocator's -28).
int split_leaf(trans_handle *trans, btrfs_root_handle *root, const tree_key *ins_key, tree_path *path, int data_size,
               int extend);
void copy_for_split(trans_handle *trans, btrfs_root_handle *root, tree_path *path, extent_buffer *l,
                    extent_buffer *right, int slot, int mid, int nritems);
// Sets up the header of a block made for a tree in this transaction.
void init_new_tree_block(trans_handle *trans, btrfs_root_handle *root, extent_buffer *eb, int level);
void root_add_used(btrfs_root_handle *root, int64_t bytes);

// Tree search and iteration: a search puts a path on the slot of a key (or
// where it would be inserted); the sibling walk moves it to the next leaf.
// Every block met on the way passes the tree checker unless the path asks
// to skip it. A changing search copies every block on the way into the
// running transaction and makes room for an insertion (ins_len > 0) or
// merges sparse blocks before a deletion (ins_len < 0).
#pragma once

#include <cstdint>

struct btrfs_fs_handle;
struct btrfs_root_handle;
struct extent_buffer;
struct tree_key;
struct tree_path;
struct trans_handle;

// 0 found, 1 not found (slot is the insertion point), -1 a block was
// rejected by the checker, -5 a child could not be read, or another error.
int btrfs_search_slot(trans_handle *trans, btrfs_root_handle *root, const tree_key *key, tree_path *path,
                      int ins_len, int cow);
extent_buffer *read_child_block(extent_buffer *node, int slot);
int btrfs_next_sibling_tree_block(btrfs_fs_handle *fs, tree_path *path);
int btrfs_next_leaf(btrfs_root_handle *root, tree_path *path);
int btrfs_walk_prev_leaf(btrfs_root_handle *root, tree_path *path);
int btrfs_search_nearest(btrfs_root_handle *root, const tree_key *key, tree_path *path, int find_higher,
                         int return_any);
int btrfs_lookup_item_key(btrfs_root_handle *root, tree_path *path, uint64_t objectid, uint64_t offset, uint8_t type,
                          tree_key *found);
int btrfs_step_back_to_type(btrfs_root_handle *root, tree_path *path, uint64_t min_objectid, uint8_t type);
int btrfs_step_back_to_extent(btrfs_root_handle *root, tree_path *path, uint64_t min_objectid);

inline int search_for_read(btrfs_root_handle *root, const tree_key *key, tree_path *path, int find_higher,
                           int return_any) {
    return btrfs_search_nearest(root, key, path, find_higher, return_any);
}
inline int previous_item_of_type(btrfs_root_handle *root, tree_path *path, uint64_t min_objectid, uint8_t type) {
    return btrfs_step_back_to_type(root, path, min_objectid, type);
}

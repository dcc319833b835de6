// Item changes in a leaf, inside a transaction: insert, grow, shrink, split,
// re-key and delete items, removing leaves and node pointers that become
// empty. Every change first positions a path with a copy-on-write search
// that made the room it needs; the leaf layout (item records up from the
// header, data packed down from the end in item order) is checked before any
// byte of a leaf is moved, so a damaged leaf is refused, never overrun.
#pragma once

#include <cstdint>

struct btrfs_fs_handle;
struct btrfs_root_handle;
struct disk_key;
struct extent_buffer;
struct trans_handle;
struct tree_key;
struct tree_path;

// Keys to insert (ascending, consecutive in the tree) and their data sizes.
struct btrfs_item_batch {
    const tree_key *keys;
    const uint32_t *data_sizes;
    uint32_t total_data_size;
    int nr;
};

// 0 when the leaf's item records and data area are consistent, else -117
// after an error line naming the block.
int check_leaf_layout(const extent_buffer *leaf);

// 0 with slots[0] on the first new item; -17 when the first key exists (the
// path then on it); -75 when the items cannot fit in any leaf; or an error.
int btrfs_insert_empty_items(trans_handle *trans, btrfs_root_handle *root, tree_path *path,
                             const btrfs_item_batch *batch);
int btrfs_insert_empty_item(trans_handle *trans, btrfs_root_handle *root, tree_path *path, const tree_key *key,
                            uint32_t data_size);
int btrfs_insert_one_item(trans_handle *trans, btrfs_root_handle *root, const tree_key *key, const void *data,
                          uint32_t data_size);
// Grow or shrink the item at slots[0]; 0, or -117 for a damaged leaf.
int btrfs_extend_item(tree_path *path, uint32_t extra);
int btrfs_truncate_item(tree_path *path, uint32_t new_size, int from_end);
int btrfs_split_item(trans_handle *trans, btrfs_root_handle *root, tree_path *path, const tree_key *new_key,
                     uint32_t split_offset);
void btrfs_set_item_key_safe(btrfs_fs_handle *fs, tree_path *path, const tree_key *new_key);
int btrfs_del_items(trans_handle *trans, btrfs_root_handle *root, tree_path *path, int slot, int nr);
int btrfs_del_leaf(trans_handle *trans, btrfs_root_handle *root, tree_path *path, extent_buffer *leaf);
void btrfs_del_ptr(btrfs_root_handle *root, tree_path *path, int level, int slot);
// Stores the key as the first key of every ancestor whose slot is 0, from
// `level` up to the first ancestor with a slot above 0.
void update_low_keys(tree_path *path, const disk_key *key, int level);

// Names of the service interface.
inline int tree_insert_item(trans_handle *trans, btrfs_root_handle *root, const tree_key *key, const void *data,
                            uint32_t size) {
    return btrfs_insert_one_item(trans, root, key, data, size);
}

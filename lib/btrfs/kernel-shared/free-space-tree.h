// The free space tree (tree 10): per block group one FREE_SPACE_INFO item
// (free extent count, flags) and the group's free space as FREE_SPACE_EXTENT
// items (one per free range) or FREE_SPACE_BITMAP items (one bit per sector,
// least significant bit first, sectorsize x 2048 bytes per item). A group
// switches form when its free extent count crosses its thresholds. Updates
// run inside a transaction and abort it when they fail.
#pragma once

#include <cstdint>

struct block_group;
struct btrfs_fs_handle;
struct btrfs_root_handle;
struct trans_handle;
struct tree_path;

constexpr uint32_t free_space_using_bitmaps = 0x1;
constexpr uint32_t free_space_info_size = 8;
constexpr uint32_t free_space_bitmap_bits = 2048;

// Position of the group's info body in the path's leaf, -2 when missing, or an error.
long find_free_space_info(trans_handle *trans, btrfs_fs_handle *fs, block_group *bg, tree_path *path, int cow);
int insert_free_space_info(trans_handle *trans, block_group *bg, tree_path *path);
int free_space_tree_add(trans_handle *trans, uint64_t start, uint64_t size);
int free_space_tree_remove(trans_handle *trans, uint64_t start, uint64_t size);
int free_space_tree_add_group(trans_handle *trans, block_group *bg);
int free_space_tree_remove_group(trans_handle *trans, block_group *bg);
int add_free_space_extent(trans_handle *trans, block_group *bg, tree_path *path, uint64_t start, uint64_t size);
int modify_bitmap_range(trans_handle *trans, block_group *bg, tree_path *path, uint64_t start, uint64_t size,
                        int remove);
int update_free_space_count(trans_handle *trans, block_group *bg, tree_path *path, int delta);
int bitmap_bit_at(tree_path *path, uint64_t byte);
int next_free_space_item(trans_handle *trans, btrfs_root_handle *root, tree_path *path);
int populate_group_free_space(trans_handle *trans, block_group *bg);
int build_free_space_tree(btrfs_fs_handle *fs);
int drop_free_space_tree(btrfs_fs_handle *fs);
// Loads a group's free space from the tree into its free space entries;
// the number of problems found (0 when consistent), -12, or a search error.
int load_free_space_tree_group(btrfs_fs_handle *fs, block_group *bg);

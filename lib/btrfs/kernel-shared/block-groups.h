// Block groups: one record per chunk's worth of logical space, kept in a tree
// ordered by start, with a space-usage record per type (data, metadata,
// system). Read from the BLOCK_GROUP_ITEMs (in the block-group tree, or else
// the extent tree) when a filesystem opens and freed when it closes. Super
// block copies inside a group are marked excluded in the pinned range tree.
// Inside a transaction, usage changes put a group on the transaction's dirty
// list and the commit rewrites its item; freed ranges stay pinned until the
// commit and then become free.
#pragma once

#include <cstdint>

#include "../base/list.h"
#include "../base/rbtree.h"

struct btrfs_fs_handle;
struct btrfs_root_handle;
struct free_space_ctl;
struct trans_handle;
struct tree_path;
struct tree_key;

struct space_info {
    uint64_t flags;
    uint64_t total_bytes;
    uint64_t used;
    uint64_t pinned_bytes;
    uint64_t bytes_reserved;
    int is_full;
    list_link list;
};

struct block_group {
    space_info *sinfo;
    free_space_ctl *free_cache;
    uint64_t start;
    uint64_t length;
    uint64_t used;
    uint64_t super_bytes;
    uint64_t pinned_in_group;
    uint64_t flags;
    int free_scanned;
    int read_only;
    uint32_t to_bitmap_above;
    uint32_t to_extents_below;
    rbtree_node rb_node;
    list_link dirty;
    uint64_t write_pointer;
    uint64_t zone_usable;
    uint64_t root_instance;
    uint64_t item_extra64;
    uint32_t item_extra32;
};

int read_all_block_groups(btrfs_fs_handle *fs);
inline int read_block_groups(btrfs_fs_handle *fs) { return read_all_block_groups(fs); }
int read_groups_from_root(btrfs_fs_handle *fs, btrfs_root_handle *root);
int read_one_group_item(btrfs_fs_handle *fs, tree_path *path);
int free_all_block_groups(btrfs_fs_handle *fs);
inline int free_block_groups(btrfs_fs_handle *fs) { return free_all_block_groups(fs); }
block_group *search_group_tree(btrfs_fs_handle *fs, uint64_t bytenr, bool next);
inline block_group *first_block_group_from(btrfs_fs_handle *fs, uint64_t bytenr) {
    return search_group_tree(fs, bytenr, true);
}
inline block_group *block_group_containing(btrfs_fs_handle *fs, uint64_t bytenr) {
    return search_group_tree(fs, bytenr, false);
}
inline block_group *block_group_of(btrfs_fs_handle *fs, uint64_t bytenr) { return block_group_containing(fs, bytenr); }
int find_next_group_item(btrfs_root_handle *root, tree_path *path, tree_key *key, uint64_t end);
void set_avail_profile_bits(btrfs_fs_handle *fs, uint64_t flags);
// The type's bits with the one profile new extents and chunks of the type
// get (no profile bit: single).
uint64_t alloc_profile_for(btrfs_fs_handle *fs, uint64_t type);
space_info *space_info_for_flags(btrfs_fs_handle *fs, uint64_t flags);
inline space_info *find_space_usage(btrfs_fs_handle *fs, uint64_t flags) { return space_info_for_flags(fs, flags); }
int account_space_info(btrfs_fs_handle *fs, uint64_t flags, uint64_t total_bytes, uint64_t used, space_info **out);
int exclude_super_mirrors(btrfs_fs_handle *fs, block_group *bg);
void clear_excluded_ranges(btrfs_fs_handle *fs, block_group *bg);
void set_free_space_thresholds(btrfs_fs_handle *fs, block_group *bg);
// The root holding the group items (block-group tree, else the extent tree).
btrfs_root_handle *block_group_item_root(btrfs_fs_handle *fs);
btrfs_root_handle *block_group_item_root_for(btrfs_fs_handle *fs, const block_group *bg);

// Usage: the super block's bytes_used and the groups' used bytes follow every
// allocation and free; -1 when a byte of the range lies in no group.
int update_block_group(trans_handle *trans, uint64_t bytenr, uint64_t num_bytes, int alloc, int free_now);
inline int adjust_block_group_usage(trans_handle *trans, uint64_t bytenr, uint64_t num_bytes, int alloc,
                                    int free_now) {
    return update_block_group(trans, bytenr, num_bytes, alloc, free_now);
}
void adjust_pinned_ranges(btrfs_fs_handle *fs, uint64_t bytenr, uint64_t num_bytes, int pin);
inline void pin_range(btrfs_fs_handle *fs, uint64_t bytenr, uint64_t num_bytes) {
    adjust_pinned_ranges(fs, bytenr, num_bytes, 1);
}
inline void unpin_range(btrfs_fs_handle *fs, uint64_t bytenr, uint64_t num_bytes) {
    adjust_pinned_ranges(fs, bytenr, num_bytes, 0);
}
void release_pinned_ranges(trans_handle *trans);
int flush_dirty_block_groups(trans_handle *trans);
inline int write_changed_block_groups(trans_handle *trans) { return flush_dirty_block_groups(trans); }
int insert_block_group_item(trans_handle *trans, block_group *bg);
int drop_block_group_item(trans_handle *trans, tree_path *path, block_group *bg);
block_group *btrfs_add_block_group(btrfs_fs_handle *fs, uint64_t used, uint64_t flags, uint64_t start,
                                   uint64_t length);
int create_block_group(trans_handle *trans, btrfs_fs_handle *fs, uint64_t used, uint64_t flags, uint64_t start,
                       uint64_t length);
int btrfs_try_chunk_alloc(trans_handle *trans, btrfs_fs_handle *fs, uint64_t alloc_bytes, uint64_t flags);
// Adds the stretches of [start, end) that are neither pinned nor excluded to
// the group's free space entries; the bytes added.
uint64_t add_new_free_space(block_group *bg, btrfs_fs_handle *fs, uint64_t start, uint64_t end);

// Tree roots of an open filesystem: the root tree from the super block (or a
// backup slot), the global roots (extent, checksum, free space), the device,
// UUID, quota, block-group, stripe, remap and log trees, and the filesystem
// trees read on demand and cached by id. With a partial open a secondary
// tree that cannot be read costs a warning and is left empty (not up to date).
#pragma once

#include <cstdint>

#include "ctree.h"

struct btrfs_fs_handle;
struct btrfs_root_handle;
struct trans_handle;
struct tree_path;

btrfs_root_handle *alloc_root_record(btrfs_fs_handle *fs, uint64_t objectid);
void setup_root_record(btrfs_root_handle *root, btrfs_fs_handle *fs, uint64_t objectid);
void drop_root_blocks(btrfs_root_handle *root);
void free_root_record(btrfs_root_handle *root);

int read_root_block(btrfs_fs_handle *fs, btrfs_root_handle *root, uint64_t bytenr, uint64_t generation, int level);
int setup_root_from_tree(btrfs_fs_handle *fs, uint64_t objectid, btrfs_root_handle *root);
int setup_tree_roots(btrfs_fs_handle *fs, uint64_t root_tree_bytenr, unsigned open_flags);
int load_global_roots(btrfs_fs_handle *fs, tree_path *path, uint64_t objectid, unsigned open_flags, const char *name);

btrfs_root_handle *global_root_lookup(btrfs_fs_handle *fs, const tree_key *key);
int global_root_add(btrfs_fs_handle *fs, btrfs_root_handle *root);
btrfs_root_handle *global_root_for(btrfs_fs_handle *fs, uint64_t objectid, uint64_t logical);
inline btrfs_root_handle *extent_root_for(btrfs_fs_handle *fs, uint64_t logical) {
    return global_root_for(fs, btrfs_extent_tree_objectid, logical);
}
inline btrfs_root_handle *csum_root_for(btrfs_fs_handle *fs, uint64_t logical) {
    return global_root_for(fs, btrfs_csum_tree_objectid, logical);
}
// A root or an error pointer (-2 when the tree is absent).
btrfs_root_handle *btrfs_read_fs_root(btrfs_fs_handle *fs, const tree_key *key);
void release_root_blocks(btrfs_fs_handle *fs);
void free_all_roots(btrfs_fs_handle *fs);
// Keeps a root read or made on demand (subvolumes and other trees found
// through a root item) until the handle closes; 0 or -17.
int insert_fs_root_cache(btrfs_fs_handle *fs, btrfs_root_handle *root);

// Write side, inside a transaction. empty_tree deletes every item, leaving
// one empty leaf; delete_tree_root then removes the root item, frees that
// leaf and the record. create_tree_root makes an empty tree and its root
// item and returns the root (kept by the handle; a global root is the
// caller's to add) or an error pointer.
int empty_tree(trans_handle *trans, btrfs_root_handle *root);
int delete_tree_root(trans_handle *trans, btrfs_root_handle *root);
btrfs_root_handle *create_tree_root(trans_handle *trans, const tree_key *key);
inline btrfs_root_handle *create_tree(trans_handle *trans, const tree_key *key) { return create_tree_root(trans, key); }

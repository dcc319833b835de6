// Opening and closing a Btrfs filesystem: the order in which the super
// block, the member devices, the chunk tree and the tree roots are brought
// in, and the close that frees everything. A read-only open writes nothing
// to any device, also not at close.
#pragma once

#include <cstdint>

struct btrfs_fs_handle;
struct btrfs_root_handle;

constexpr unsigned open_ctree_writes = 0x1;
constexpr unsigned open_ctree_partial = 0x2;
constexpr unsigned open_ctree_backup_root = 0x4;
constexpr unsigned open_ctree_recover_super = 0x8;
constexpr unsigned open_ctree_restore = 0x10;
constexpr unsigned open_ctree_no_block_groups = 0x20;
constexpr unsigned open_ctree_exclusive = 0x40;
constexpr unsigned open_ctree_no_devices = 0x80;
constexpr unsigned open_ctree_suppress_check_block_errors = 0x100;
constexpr unsigned open_ctree_chunk_root_only = 0x200;
constexpr unsigned open_ctree_ignore_fsid_mismatch = 0x400;
constexpr unsigned open_ctree_ignore_chunk_tree_error = 0x800;
constexpr unsigned open_ctree_temporary_super = 0x1000;
constexpr unsigned open_ctree_invalidate_fst = 0x2000;
constexpr unsigned open_ctree_hide_names = 0x4000;
constexpr unsigned open_ctree_allow_transid_mismatch = 0x8000;
constexpr unsigned open_ctree_skip_csum_check = 0x10000;
constexpr unsigned open_ctree_skip_leaf_item_checks = 0x20000;
constexpr unsigned open_ctree_use_latest_bdev = 0x40000;

struct ctree_open_args {
    const char *filename;
    uint64_t sb_bytenr;          // 0: 64 KiB
    uint64_t root_tree_bytenr;   // 0: the super block's
    uint64_t chunk_tree_bytenr;  // 0: the super block's
    unsigned flags;
};

btrfs_fs_handle *open_ctree_with_args(const ctree_open_args *args);
btrfs_root_handle *open_ctree(const char *filename, uint64_t sb_bytenr, unsigned flags);
btrfs_root_handle *open_ctree_on_fd(int fd, const char *path, uint64_t sb_bytenr, unsigned flags);
int close_ctree_fs_info(btrfs_fs_handle *fs);

// The open filesystem (btrfs_fs_handle) and the in-memory record of one tree
// (btrfs_root_handle). Every library record points back to its handle through
// a field named fs_info. The handle owns its super block copy, devices, chunk
// maps, extent buffer cache, range-state trees and roots until it is closed.
#pragma once

#include <cstdint>

#include "../base/extent-cache.h"
#include "../base/list.h"
#include "../base/rbtree.h"
#include "ctree.h"
#include "extent-io-tree.h"
#include "extent_io.h"

struct btrfs_dev_list;
struct trans_handle;

constexpr uint32_t btrfs_root_item_size = 439;
constexpr uint32_t btrfs_root_item_v1_size = 239;

// Root state bits.
constexpr uint32_t btrfs_root_shareable = 0x1;
constexpr uint32_t btrfs_root_read_from_disk = 0x2;
constexpr uint32_t btrfs_root_track_dirty = 0x4;
constexpr uint32_t btrfs_root_dirty = 0x100;  // on the dirty-roots list until the commit takes it off

struct btrfs_root_handle {
    extent_buffer *node;         // current root block
    extent_buffer *commit_root;  // root block as of the last commit
    uint32_t state;
    uint8_t root_item[btrfs_root_item_size];
    disk_key root_key;
    btrfs_fs_handle *fs_info;
    uint64_t objectid;
    uint64_t last_trans;
    list_link dirty_list;
    list_link unused_list;
    rbtree_node rb_node;  // in the global-root tree or the filesystem-tree cache
};

struct btrfs_fs_handle {
    uint8_t chunk_tree_uuid[btrfs_uuid_size];
    btrfs_root_handle *fs_root;
    btrfs_root_handle *tree_root;
    btrfs_root_handle *chunk_root;
    btrfs_root_handle *dev_root;
    btrfs_root_handle *quota_root;
    btrfs_root_handle *uuid_root;
    btrfs_root_handle *block_group_root;
    btrfs_root_handle *stripe_root;
    btrfs_root_handle *remap_root;
    rbtree_root global_roots;   // by root key
    rbtree_root fs_root_cache;  // by objectid
    btrfs_root_handle *log_tree_root;

    extent_buffer_cache eb_cache;
    extent_io_tree dirty_buffers;
    extent_io_tree free_space_cache;
    extent_io_tree pinned_extents;
    extent_io_tree extent_ins;

    extent_range_cache mapping_tree;  // chunk maps by logical range

    uint64_t generation;
    uint64_t last_committed;
    trans_handle *running_transaction;
    uint8_t *super_block_copy;  // 4096 bytes
    uint64_t super_bytenr;
    uint64_t nr_global_roots;
    list_link recow_ebs;
    list_link dirty_roots;
    btrfs_dev_list *device_list;

    // Block groups by start, and the space-usage records.
    rbtree_root block_group_cache;
    list_link space_info;
    uint64_t avail_data_alloc_bits;
    uint64_t avail_metadata_alloc_bits;
    uint64_t avail_system_alloc_bits;
    uint64_t pinned_total;
    uint64_t conversion_point;
    // Wanted profile bits per type (all ones: any available profile).
    uint64_t data_alloc_profile;
    uint64_t metadata_alloc_profile;
    uint64_t system_alloc_profile;
    // Called before a reference is dropped from the extent tree (tools).
    void (*free_extent_hook)(uint64_t bytenr, uint64_t num_bytes, uint64_t parent, uint64_t root, uint64_t owner,
                             uint64_t offset, int refs_to_drop);
    // Test points, null in normal use, through which a test stops or fails a
    // change at a chosen moment. before_super_write runs once a commit has
    // written its tree blocks; before_tree_block_alloc before every tree
    // block is taken. A non-zero result fails the commit or the allocation
    // with that error.
    int (*before_super_write)(btrfs_fs_handle *fs);
    int (*before_tree_block_alloc)(btrfs_fs_handle *fs);

    bool readonly;
    bool is_restoring;
    bool quota_enabled;
    bool suppress_check_block_errors;
    bool ignore_fsid_mismatch;
    bool skip_csum_check;
    bool ignore_chunk_tree_error;
    bool finalize_on_close;
    bool allow_transid_mismatch;
    bool hide_names;
    bool skip_leaf_item_checks;
    bool zoned_emulated;
    bool system_allocate;         // tree blocks come from system groups
    bool avoid_meta_chunk_alloc;  // no new metadata chunks
    bool avoid_sys_chunk_alloc;   // no new system chunks

    int32_t abort_code;
    uint32_t nodesize;
    uint32_t sectorsize;
    uint32_t stripesize;
    int32_t fd;
    uint16_t csum_type;
    uint16_t csum_size;
    uint64_t zone_size;
};

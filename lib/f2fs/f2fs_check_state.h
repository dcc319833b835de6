// The checker's working record. It begins with the mounted-volume handle,
// so one pointer serves the mount layer, the checker and the imaging module,
// which reads only `sit_area_bitmap`: bit n (most significant bit first) is
// main-area block n, copied from the SIT valid maps with the journal applied.
#pragma once

#include <cstdint>

#include "f2fs_mount_state.h"

struct quota_context;
struct hard_link_entry;

// One element of the path list the directory checks keep.
struct f2fs_path_element {
    char name[256];
    int32_t depth;
    f2fs_path_element *next;
};

struct f2fs_check_state {
    f2fs_mount_info sbi;
    uint64_t nodes_checked;
    uint64_t found_valid_blocks;
    uint32_t valid_nat_entry_cnt;
    uint32_t found_valid_nodes;
    uint32_t found_valid_inodes;
    uint32_t multi_link_files;
    uint64_t sit_block_total;
    uint32_t sit_free_segs;
    uint32_t write_pointer_fixed;
    uint32_t write_pointer_bad_zones;
    hard_link_entry *hard_link_list;
    uint8_t *main_area_bitmap;
    uint8_t *nat_area_bitmap;
    uint8_t *sit_area_bitmap;
    uint64_t main_area_bitmap_sz;
    uint32_t nat_area_bitmap_sz;
    uint32_t sit_area_bitmap_sz;
    uint64_t main_block_count;
    uint32_t nat_entry_count;
    uint32_t dir_depth;
    f2fs_path_element *dentry;
    f2fs_path_element *dentry_tail;
    f2fs_nat_entry *entries;
    uint32_t nat_valid_inode_cnt;
    struct quota_context *quota_ctx;
    // Set when directories below the walk's depth limit were left out: the
    // counts then miss their files, so the run repairs nothing.
    uint32_t dir_depth_cut;
};

// The library's one checker state; `gfsck.sbi` is the mounted volume.
extern f2fs_check_state gfsck;
extern uint8_t *tree_mark;
extern uint32_t tree_mark_size;

inline f2fs_check_state *F2FS_FSCK(const f2fs_mount_info *sbi) { return sbi->fsck; }

void fsck_init(f2fs_mount_info *sbi);
void fsck_release_state(f2fs_mount_info *sbi);

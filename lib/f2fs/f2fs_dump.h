// The dump layer: text dumps of the NAT, the SIT and the segment summaries
// into files of the current directory, the owner of a block address
// (f2fs_dump_meta.cpp), and node descriptions, dentry listings and the copy
// of a file into ./lost_found/ or its block map (f2fs_dump_node.cpp). Works
// on a mounted volume; failed reads, writes and allocations are assertions.
#pragma once

#include <cstdint>

#include "f2fs_mount_state.h"
#include "f2fs_node_kind.h"

// Metadata dumps; ranges are half-open and cut to what the volume has.
void nat_dump(f2fs_mount_info *sbi, uint32_t start_nid, uint32_t end_nid);
void sit_dump(f2fs_mount_info *sbi, uint32_t start_segno, uint32_t end_segno);
void ssa_dump(f2fs_mount_info *sbi, uint32_t start_segno, uint32_t end_segno);
// 0 for a main-area block, -22 for the other areas.
int dump_info_from_blkaddr(f2fs_mount_info *sbi, uint32_t blk_addr);
// The block's bit in its segment's current valid map; false past the main area.
bool is_sit_bitmap_set(f2fs_mount_info *sbi, uint32_t blk_addr);

// Node and file dumps.
int dump_node(f2fs_mount_info *sbi, uint32_t nid, int force);
void dump_node_from_blkaddr(f2fs_mount_info *sbi, uint32_t blk_addr);
void dump_node_scan_disk(f2fs_mount_info *sbi, uint32_t nid);
// 0 when dumped (or declined), -1 for files it does not dump.
int dump_file(f2fs_mount_info *sbi, const f2fs_node_info *ni, f2fs_node *node_blk, int force);
// -1 for inline data (written whole), else 0.
int dump_inode_blk(f2fs_mount_info *sbi, uint32_t nid, f2fs_node *node_blk);
void dump_node_blk(f2fs_mount_info *sbi, int ntype, uint32_t nid, uint32_t addrs_per_block, uint32_t *ofs);
void dump_data_blk(f2fs_mount_info *sbi, uint64_t offset, uint32_t blkaddr);
void flush_file_map_range(bool end_of_line);
bool has_dirent(uint32_t blk_addr, bool is_inline, int *enc_name);
void dump_dirent(uint32_t blk_addr, bool is_inline, int enc_name);
// Orders hard-link records by their host device/inode key.
int hardlink_key_cmp(const void *a, const void *b);

// Realtime groups and the sizes of the realtime bitmap and summary files.
// Without the metadata-directory feature the superblock decodes with one
// group of every realtime extent, so every mount makes group 0.
#pragma once

#include "base/xfs_base.h"
#include "xfs_group.h"

struct xfs_mount;
struct xfs_inode;
struct xfs_trans;
struct xfs_buf;
struct xfs_buf_ops;

struct xfs_rtgroup {
    xfs_group rtg_group;
    xfs_inode *rtg_inodes[2];  // bitmap, summary
    uint64_t rtg_extents;
    uint8_t *rtg_rsum_cache;
};

constexpr uint32_t xfs_rtsb_magic = 0x46726F67;  // "Frog"

uint32_t xfs_rtbitmap_bits_per_block(const xfs_mount *mp);
uint64_t xfs_rtbitmap_blockcount(const xfs_mount *mp, uint64_t rtextents);
uint64_t xfs_rtbitmap_mount_blocks(const xfs_mount *mp);
uint64_t xfs_rtsummary_blockcount(const xfs_mount *mp, uint32_t *levels);
uint64_t xfs_rtgroup_extents_for(const xfs_mount *mp, uint32_t rgno, uint32_t rgcount,
                                 uint64_t rextents);
uint64_t xfs_rtgroup_extents(const xfs_mount *mp, uint32_t rgno);
int xfs_rtgroup_alloc(xfs_mount *mp, uint32_t rgno, uint32_t rgcount, uint64_t rextents);
int xfs_rtgroup_init_range(xfs_mount *mp, uint32_t first, uint32_t end, uint64_t rextents);
void xfs_rtgroup_free(xfs_mount *mp, uint32_t rgno);
void xfs_rtgroup_free_range(xfs_mount *mp, uint32_t first, uint32_t end);
void xfs_rtgroup_recompute(xfs_mount *mp, xfs_rtgroup *rtg, uint32_t rgno, uint32_t rgcount,
                           uint64_t rextents);
int xfs_rtgroup_update_last_size(xfs_mount *mp, uint32_t prev_count);
void xfs_rtgroup_get_geometry(xfs_rtgroup *rtg, void *geometry128);

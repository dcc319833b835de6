// Log reservations: the 26 reservation records a mount computes from its
// geometry, the block reservations of namespace operations, and the
// minimum log size the geometry implies.
#pragma once

#include "format/xfs_mount.h"

void xfs_trans_resv_init(xfs_mount *mp);
void xfs_trans_resv_compute(xfs_mount *mp, xfs_trans_resv *resp);
uint32_t xfs_resv_write(xfs_mount *mp, bool for_minlogsize);
uint32_t xfs_resv_truncate(xfs_mount *mp, bool for_minlogsize);
uint32_t xfs_resv_create(xfs_mount *mp);
uint32_t xfs_resv_inode_chunk_alloc(xfs_mount *mp);
uint32_t xfs_calc_allocfree_blocks(xfs_mount *mp, uint32_t ops);

uint32_t xfs_create_space_res(xfs_mount *mp, uint32_t namelen);
uint32_t xfs_mkdir_space_res(xfs_mount *mp, uint32_t namelen);
uint32_t xfs_link_space_res(xfs_mount *mp, uint32_t namelen);
uint32_t xfs_symlink_space_res(xfs_mount *mp, uint32_t namelen, uint32_t fsblocks);
uint32_t xfs_remove_space_res(xfs_mount *mp, uint32_t namelen);
uint32_t xfs_rename_space_res(xfs_mount *mp, uint32_t src_namelen, bool target_exists,
                              uint32_t target_namelen, bool has_whiteout);
uint32_t xfs_pptr_space_res(xfs_mount *mp, uint32_t namelen);

uint32_t xfs_log_unit_res(xfs_mount *mp, uint32_t bytes);
void xfs_log_max_trans_res(xfs_mount *mp, xfs_trans_res *max);
uint32_t xfs_log_min_size(xfs_mount *mp);

// The table in its fixed order, for callers that walk it.
inline xfs_trans_res *xfs_resv_array(xfs_trans_resv *r) { return &r->tr_write; }

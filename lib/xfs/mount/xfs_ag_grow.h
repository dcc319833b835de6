// New AG headers, growing and shrinking the last AG.
#pragma once

#include "format/xfs_ag.h"

struct xfs_buf;
struct xfs_btree_ops;
struct xfs_trans;

// What a tool that creates AGs hands to xfs_ag_build_headers: the AG, its
// length, the list the header buffers are queued on (the caller writes
// them), the free blocks they add up to, and the header being made.
struct xfs_aghdr_init_data {
    uint32_t agno;
    uint32_t agsize;
    list_head buffer_list;
    uint64_t nfree;
    xfs_daddr_t daddr;
    uint32_t numblks;
    const xfs_btree_ops *bc_ops;
};

int xfs_ag_build_headers(xfs_mount *mp, xfs_aghdr_init_data *id);
void xfs_ag_sb_init(xfs_mount *mp, xfs_buf *bp, xfs_aghdr_init_data *id);
void xfs_ag_agf_init(xfs_mount *mp, xfs_buf *bp, xfs_aghdr_init_data *id);
void xfs_ag_agfl_init(xfs_mount *mp, xfs_buf *bp, xfs_aghdr_init_data *id);
void xfs_ag_agi_init(xfs_mount *mp, xfs_buf *bp, xfs_aghdr_init_data *id);
void xfs_ag_freesp_root_init(xfs_mount *mp, xfs_buf *bp, xfs_aghdr_init_data *id);
void xfs_ag_empty_root_init(xfs_mount *mp, xfs_buf *bp, xfs_aghdr_init_data *id);
void xfs_ag_rmap_root_init(xfs_mount *mp, xfs_buf *bp, xfs_aghdr_init_data *id);
// Adds blocks at the end of the last AG (its AGF, AGI and free space).
int xfs_ag_grow_space(xfs_perag *pag, xfs_trans *tp, uint32_t len);
// Takes blocks off the end of the last AG; -28 when they are not free. The
// transaction may be rolled.
int xfs_ag_shrink_space(xfs_perag *pag, xfs_trans **tpp, uint32_t delta);
// The last AG's block count and inode range from the superblock, after the
// AG count or size changed; -117 when that AG does not exist.
int xfs_ag_resize_last(xfs_mount *mp, uint32_t new_agcount);

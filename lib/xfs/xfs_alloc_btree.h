// The two free-space btrees of an AG over the same free extents: by start
// block ("bno") and by length then start ("cnt"). Records and keys are
// (start AG block, block count), big-endian, 8 bytes.
#pragma once

#include "xfs_btree.h"

struct xfs_perag;

extern const xfs_btree_ops xfs_bnobt_ops;
extern const xfs_btree_ops xfs_cntbt_ops;
extern const xfs_buf_ops xfs_bnobt_buf_ops;
extern const xfs_buf_ops xfs_cntbt_buf_ops;

struct xfs_alloc_rec {
    xfs_be32 ar_startblock;
    xfs_be32 ar_blockcount;
};
static_assert(sizeof(xfs_alloc_rec) == 8);

xfs_btree_cur *xfs_bnobt_init_cursor(xfs_mount *mp, xfs_trans *tp, xfs_buf *agbp, xfs_perag *pag);
xfs_btree_cur *xfs_cntbt_init_cursor(xfs_mount *mp, xfs_trans *tp, xfs_buf *agbp, xfs_perag *pag);
int xfs_allocbt_cur_init_cache();
void xfs_allocbt_cur_destroy_cache();

unsigned xfs_allocbt_block_capacity(const xfs_mount *mp, unsigned blocklen, bool leaf);
void xfs_allocbt_compute_maxlevels(xfs_mount *mp);
unsigned xfs_allocbt_maxlevels_limit();
uint64_t xfs_allocbt_block_count(const xfs_mount *mp, uint64_t records);

void xfs_alloc_rec_unpack(const xfs_alloc_rec *rec, xfs_alloc_rec_incore *irec);
xfs_failaddr_t xfs_alloc_check_rec(const xfs_perag *pag, const xfs_alloc_rec_incore *irec);

// The two free-space btrees of an AG over the same free extents: by start
// block ("bno") and by length then start ("cnt"). Records and keys are
// (start AG block, block count), big-endian, 8 bytes.
#pragma once

#include "btree/xfs_btree.h"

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

// Record helpers: lookups set bc_rec to (bno, len) and keep the allocator's
// active flag; a record read from disk is checked before it is handed out.
int xfs_alloc_lookup_eq(xfs_btree_cur *cur, uint32_t bno, uint32_t len, int *stat);
int xfs_alloc_lookup_ge_rec(xfs_btree_cur *cur, uint32_t bno, uint32_t len, int *stat);
int xfs_alloc_lookup_le_rec(xfs_btree_cur *cur, uint32_t bno, uint32_t len, int *stat);
int xfs_alloc_read_rec(xfs_btree_cur *cur, uint32_t *bno, uint32_t *len, int *stat);
int xfs_alloc_update_rec(xfs_btree_cur *cur, uint32_t bno, uint32_t len);
// Recomputes the AG's longest free extent from the by-size btree.
int xfs_alloc_refresh_longest(xfs_btree_cur *cnt_cur);

using xfs_alloc_query_fn = int (*)(xfs_btree_cur *cur, const xfs_alloc_rec_incore *rec, void *priv);
int xfs_alloc_walk_range(xfs_btree_cur *cur, const xfs_alloc_rec_incore *low,
                         const xfs_alloc_rec_incore *high, xfs_alloc_query_fn fn, void *priv);
int xfs_alloc_walk_all(xfs_btree_cur *cur, xfs_alloc_query_fn fn, void *priv);
int xfs_alloc_range_coverage(xfs_btree_cur *cur, uint32_t bno, uint32_t len, int *outcome);
// Installs a bulk-loaded btree's root and height in the AGF.
void xfs_allocbt_commit_staged(xfs_btree_cur *cur, xfs_trans *tp, xfs_buf *agbp);

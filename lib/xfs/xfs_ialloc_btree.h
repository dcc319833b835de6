// The inode btree ("ino") and free-inode btree ("fino") of an AG: one
// 16-byte record per 64-inode chunk, keyed by the chunk's first AG inode.
#pragma once

#include "xfs_btree.h"

struct xfs_perag;

extern const xfs_btree_ops xfs_inobt_ops;
extern const xfs_btree_ops xfs_finobt_ops;
extern const xfs_buf_ops xfs_inobt_buf_ops;
extern const xfs_buf_ops xfs_finobt_buf_ops;

xfs_btree_cur *xfs_inobt_init_cursor(xfs_perag *pag, xfs_trans *tp, xfs_buf *agibp);
xfs_btree_cur *xfs_finobt_init_cursor(xfs_perag *pag, xfs_trans *tp, xfs_buf *agibp);
int xfs_inobt_cur_cache_init();
void xfs_inobt_cur_cache_destroy();
unsigned xfs_inobt_maxrecs(const xfs_mount *mp, unsigned blocklen, bool leaf);
unsigned xfs_inobt_maxlevels_ondisk();
uint64_t xfs_iallocbt_calc_size(const xfs_mount *mp, uint64_t records);

void xfs_inobt_btrec_to_irec(const xfs_mount *mp, const xfs_btree_rec *rec,
                             xfs_inobt_rec_incore *irec);
uint64_t xfs_inobt_irec_to_allocmask(const xfs_inobt_rec_incore *irec);
xfs_failaddr_t xfs_inobt_check_irec(const xfs_perag *pag, const xfs_inobt_rec_incore *irec);

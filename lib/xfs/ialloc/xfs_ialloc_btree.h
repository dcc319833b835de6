// The inode btree ("ino") and free-inode btree ("fino") of an AG: one
// 16-byte record per 64-inode chunk, keyed by the chunk's first AG inode.
#pragma once

#include "btree/xfs_btree.h"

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

// Record helpers of the inode allocator.
int xfs_inobt_lookup(xfs_btree_cur *cur, uint32_t ino, int dir, int *stat);
int xfs_inobt_get_rec(xfs_btree_cur *cur, xfs_inobt_rec_incore *irec, int *stat);
int xfs_inobt_update(xfs_btree_cur *cur, const xfs_inobt_rec_incore *irec);
int xfs_inobt_insert_rec(xfs_btree_cur *cur, uint16_t holemask, uint8_t count, int32_t freecount,
                         uint64_t free, int *stat);
// Full free records for each 64 inodes from newino on (inode btree or free
// inode btree).
int xfs_inobt_insert(xfs_perag *pag, xfs_trans *tp, xfs_buf *agbp, uint32_t newino, uint32_t newlen,
                     bool free_tree);
// The record of an AG inode's chunk, or the next one (left or right);
// *done when there is none.
int xfs_ialloc_get_rec(xfs_btree_cur *cur, uint32_t agino, xfs_inobt_rec_incore *rec, int *done);
int xfs_ialloc_next_rec(xfs_btree_cur *cur, xfs_inobt_rec_incore *rec, int *done, bool left);
// Whether inodes lie in a block range: 0 none, 1 some, 2 every inode.
int xfs_ialloc_has_inodes_at_extent(xfs_btree_cur *cur, uint32_t bno, uint32_t len, int *outcome);
int xfs_inobt_rec_freecount(const xfs_inobt_rec_incore *irec);
int xfs_inobt_first_free_inode(const xfs_inobt_rec_incore *irec);
int xfs_ialloc_count_inodes(xfs_btree_cur *cur, uint64_t *count, uint64_t *freecount);
// Adds the free inode btree's wanted and used blocks to the totals.
int xfs_finobt_calc_reserves(xfs_perag *pag, xfs_trans *tp, uint64_t *ask, uint64_t *used);
void xfs_inobt_commit_staged_btree(xfs_btree_cur *cur, xfs_trans *tp, xfs_buf *agbp);

// The reference-count btree of an AG: shared extents and their counts, and
// (in the top half of the key space, bit 31 of the start word) extents
// staged for copy-on-write. 12-byte records, 4-byte keys.
#pragma once

#include "btree/xfs_btree.h"

struct xfs_perag;

extern const xfs_btree_ops xfs_refcountbt_ops;
extern const xfs_buf_ops xfs_refcountbt_buf_ops;

constexpr uint32_t xfs_refc_cowflag = 0x80000000u;
constexpr uint32_t xfs_refc_domain_shared = 0, xfs_refc_domain_cow = 1;

unsigned xfs_refcountbt_maxrecs(const xfs_mount *mp, unsigned blocklen, bool leaf);
void xfs_refcountbt_compute_maxlevels(xfs_mount *mp);
unsigned xfs_refcountbt_height_limit();
uint64_t xfs_refcountbt_max_blocks(const xfs_mount *mp, uint32_t agblocks);
xfs_btree_cur *xfs_refcountbt_cursor_new(xfs_mount *mp, xfs_trans *tp, xfs_buf *agbp,
                                         xfs_perag *pag);
void xfs_refcountbt_commit_staged(xfs_btree_cur *cur, xfs_trans *tp, xfs_buf *agbp);
int xfs_refcbt_cur_init_cache();
void xfs_refcbt_cur_destroy_cache();

void xfs_refcount_btrec_to_irec(const xfs_btree_rec *rec, xfs_refcount_irec *irec);
xfs_failaddr_t xfs_refcount_rec_check(const xfs_perag *pag, const xfs_refcount_irec *irec);
int xfs_refcountbt_calc_reserves(xfs_mount *mp, xfs_trans *tp, xfs_perag *pag, uint64_t *ask, uint64_t *used);

// The reverse-mapping btree of an AG: who owns every used extent. 24-byte
// records, overlapping 40-byte keys (low and high), short-form v5 blocks.
#pragma once

#include "btree/xfs_btree.h"

struct xfs_perag;

extern const xfs_btree_ops xfs_rmapbt_ops;
extern const xfs_buf_ops xfs_rmapbt_buf_ops;

// Special owners (negative when read as signed).
constexpr uint64_t xfs_rmap_own_null = uint64_t(-1);
constexpr uint64_t xfs_rmap_own_fs = uint64_t(-3);
constexpr uint64_t xfs_rmap_own_refc = uint64_t(-8);
constexpr uint64_t xfs_rmap_own_cow = uint64_t(-9);

// rm_flags of the in-core record
constexpr unsigned xfs_rmap_attr_fork = 0x1;
constexpr unsigned xfs_rmap_bmbt_block = 0x2;
constexpr unsigned xfs_rmap_unwritten = 0x4;

unsigned xfs_rmapbt_maxrecs(const xfs_mount *mp, unsigned blocklen, bool leaf);
void xfs_rmapbt_compute_maxlevels(xfs_mount *mp);
unsigned xfs_rmapbt_height_limit();
uint64_t xfs_rmapbt_max_blocks(const xfs_mount *mp, uint32_t agblocks);
xfs_btree_cur *xfs_rmapbt_cursor_new(xfs_mount *mp, xfs_trans *tp, xfs_buf *agbp, xfs_perag *pag);
int xfs_rmapbt_cur_init_cache();
void xfs_rmapbt_cur_destroy_cache();

// Decodes an on-disk record; false when bits 54-60 of the offset word are set.
bool xfs_rmap_rec_decode(const xfs_btree_rec *rec, xfs_rmap_irec *irec);
xfs_failaddr_t xfs_rmap_rec_check(const xfs_perag *pag, const xfs_rmap_irec *irec);
// A record decoded and checked; a bad one is reported and gives -117.
int xfs_rmap_btrec_to_irec_checked(xfs_btree_cur *cur, const xfs_btree_rec *rec, xfs_rmap_irec *irec);
int xfs_rmap_get_rec(xfs_btree_cur *cur, xfs_rmap_irec *irec, int *stat);
int xfs_rmapbt_calc_reserves(xfs_mount *mp, xfs_trans *tp, xfs_perag *pag, uint64_t *ask, uint64_t *used);

// The AGF and AGFL of an AG: their verifiers (the "xfs_agf" and "xfs_agfl"
// block kinds), reads, field logging and the AG free list.
#pragma once

#include "format/xfs_ag.h"

struct xfs_buf;
struct xfs_buf_ops;
struct xfs_trans;

// AGF and AGFL verification (the "xfs_agf" and "xfs_agfl" block kinds).
extern const xfs_buf_ops xfs_agf_buf_ops;
extern const xfs_buf_ops xfs_agfl_buf_ops;
xfs_failaddr_t xfs_ag_check_length(xfs_buf *bp, uint32_t agno, uint32_t length);
// True when the free list's first, last and count fields disagree, or any
// of them lies beyond the AGFL (the list must be reset before use).
bool xfs_agfl_needs_reset(const xfs_mount *mp, const xfs_agf *agf);

// Reads (and verifies) the AGF or AGFL of an AG; -117/-74 on damage.
int xfs_agf_read(xfs_perag *pag, xfs_trans *tp, int flags, xfs_buf **agfbpp);
int xfs_agfl_read(xfs_perag *pag, xfs_trans *tp, xfs_buf **agflbpp);
// As xfs_agf_read, loading the AG's free-space figures the first time;
// with no out pointer the buffer is released.
int xfs_alloc_read_agf(xfs_perag *pag, xfs_trans *tp, int flags, xfs_buf **agfbpp);
// Changes the mount's count of free-space btree blocks (under the lock of
// the library's shared counters).
void xfs_allocbt_blks_add(xfs_mount *mp, int64_t delta);
// Loggable AGF fields (bit n names the n-th field of the record).
constexpr uint32_t xfs_agf_roots_bit = 0x10, xfs_agf_levels_bit = 0x20, xfs_agf_flfirst_bit = 0x40,
                   xfs_agf_fllast_bit = 0x80, xfs_agf_flcount_bit = 0x100, xfs_agf_freeblks_bit = 0x200,
                   xfs_agf_longest_bit = 0x400, xfs_agf_btreeblks_bit = 0x800,
                   xfs_agf_rmap_blocks_bit = 0x2000, xfs_agf_refcount_blocks_bit = 0x4000,
                   xfs_agf_refcount_root_bit = 0x8000, xfs_agf_refcount_level_bit = 0x10000;
void xfs_agf_log_fields(xfs_trans *tp, xfs_buf *bp, uint32_t fields);
// Takes the first block off the AG free list (-1 when the list is empty);
// a btree block is counted in agf_btreeblks.
int xfs_alloc_get_freelist(xfs_perag *pag, xfs_trans *tp, xfs_buf *agbp, uint32_t *bnop, int btreeblk);
// Puts a block after the last entry of the AG free list.
int xfs_alloc_put_freelist(xfs_perag *pag, xfs_trans *tp, xfs_buf *agbp, xfs_buf *agflbp, uint32_t bno,
                           int btreeblk);
int xfs_agfl_for_each(xfs_mount *mp, const xfs_agf *agf, xfs_buf *agflbp,
                      int (*fn)(xfs_mount *, uint32_t, void *), void *priv);

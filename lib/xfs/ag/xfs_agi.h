// The AGI of an AG: its verifier, reads and field logging (bit n names the
// n-th field; 0x2000 both block counts).
#pragma once

#include "format/xfs_ag.h"

struct xfs_buf;
struct xfs_buf_ops;
struct xfs_trans;

constexpr uint32_t xfs_agi_root_bit = 0x20, xfs_agi_level_bit = 0x40, xfs_agi_free_root_bit = 0x800,
                   xfs_agi_free_level_bit = 0x1000, xfs_agi_iblocks_bit = 0x2000;
extern const xfs_buf_ops xfs_agi_buf_ops;
int xfs_read_agi(xfs_perag *pag, xfs_trans *tp, int flags, xfs_buf **agibpp);
int xfs_ialloc_read_agi(xfs_perag *pag, xfs_trans *tp, int flags, xfs_buf **agibpp);
void xfs_ialloc_log_agi(xfs_trans *tp, xfs_buf *bp, uint32_t fields);

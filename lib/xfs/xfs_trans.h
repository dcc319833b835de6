// The parts of transactions and log items that the buffer and verifier
// code sees: a log item head (its LSN is stamped into version 5 blocks on
// write) and the buffer log item that ties a buffer to a transaction.
// Transactions themselves are not built yet; callers pass none.
#pragma once

#include "xfs_base.h"
#include "xfs_list.h"

struct xfs_mount;
struct xfs_buf;
struct xfs_trans;
struct xfs_item_ops;

struct xfs_log_item {
    list_head li_trans;
    int64_t li_lsn;
    xfs_mount *li_mount;
    uint32_t li_type;
    unsigned long li_flags;
    xfs_buf *li_buf;
    list_head li_bio_list;
    const xfs_item_ops *li_ops;
};

struct xfs_buf_log_item {
    xfs_log_item bli_item;
    xfs_buf *bli_buf;
    unsigned bli_flags;
};

void xfs_log_item_init(xfs_mount *mp, xfs_log_item *item, int type, const xfs_item_ops *ops);

struct xfs_inode_log_item {
    xfs_log_item ili_item;
    struct xfs_inode *ili_inode;
    uint16_t ili_lock_flags;
    unsigned ili_fields;
};

// A transaction as far as the buffer, btree and deferred-work code look at
// it; the full record lands with the transaction code.
struct xfs_trans {
    uint32_t t_log_res;
    uint32_t t_log_count;
    uint32_t t_flags;
    uint32_t t_blk_res;
    uint32_t t_blk_res_used;
    uint32_t t_rtx_res;
    uint32_t t_rtx_res_used;
    uint32_t t_highest_agno;
    list_head t_items;
    list_head t_dfops;
    xfs_mount *t_mountp;
};

// Releases a buffer taken within a transaction; without one, a plain release.
void xfslib_trans_brelse(xfs_trans *tp, xfs_buf *bp);
// Reads a buffer within a transaction; without one, a plain cached read.
int xfslib_trans_read_buf_map(xfs_mount *mp, xfs_trans *tp, struct xfs_buftarg *btp,
                              const struct xfs_buf_map *map, int nmaps, int flags, xfs_buf **bpp,
                              const struct xfs_buf_ops *ops);

// Transactions and log items. Every change the library makes goes through
// a transaction: buffers are taken into it (each gets a buffer log item),
// changed and logged, and the commit marks every logged buffer dirty for
// the buffer cache to write back. There is no on-disk log: a cancelled
// transaction writes nothing, and logged byte ranges are not recorded (a
// logged buffer is written back whole).
#pragma once

#include <pthread.h>

#include "base/xfs_base.h"
#include "base/xfs_list.h"

struct xfs_item_cache;
struct xfs_mount;
struct xfs_buf;
struct xfs_buf_map;
struct xfs_buf_ops;
struct xfs_buftarg;
struct xfs_trans;
struct xfs_trans_res;

// Operations of a log item kind; either slot may be absent.
struct xfs_item_ops {
    uint64_t (*iop_sort)(struct xfs_log_item *item);
    int (*iop_precommit)(xfs_trans *tp, struct xfs_log_item *item);
};

constexpr uint32_t xfs_li_buf = 0x123C;
constexpr uint32_t xfs_li_inode = 0x123B;
constexpr unsigned long xfs_li_dirty = 0x8;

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

// bli_flags
constexpr uint32_t xfs_bli_logged = 0x1;
constexpr uint32_t xfs_bli_hold = 0x2;
constexpr uint32_t xfs_bli_stale = 0x4;
constexpr uint32_t xfs_bli_inode_alloc_buf = 0x8;
constexpr uint32_t xfs_bli_ordered = 0x10;
// blf_flags
constexpr uint16_t xfs_blf_inode_buf = 0x1;
constexpr uint16_t xfs_blf_cancel = 0x2;

struct xfs_buf_log_format {
    uint16_t blf_type;
    uint16_t blf_flags;
    uint16_t blf_len;
    int64_t blf_blkno;
};

struct xfs_buf_log_item {
    xfs_log_item bli_item;
    xfs_buf *bli_buf;
    unsigned bli_flags;
    unsigned bli_recur;
    xfs_buf_log_format bli_format;
};

void xfs_log_item_init(xfs_mount *mp, xfs_log_item *item, int type, const xfs_item_ops *ops);

struct xfs_inode_log_item {
    xfs_log_item ili_item;
    struct xfs_inode *ili_inode;
    uint16_t ili_lock_flags;
    unsigned ili_dirty_flags;   // fields logged in the current transaction
    unsigned ili_last_fields;   // fields taken by the last flush
    unsigned ili_fields;        // logged fields waiting to be flushed
    unsigned ili_fsync_fields;
    pthread_mutex_t ili_lock;
};

// t_flags
constexpr uint32_t xfs_trans_dirty = 0x1;
constexpr uint32_t xfs_trans_sb_dirty = 0x2;
constexpr uint32_t xfs_trans_perm_log_res_flag = 0x4;
constexpr uint32_t xfs_trans_no_writecount = 0x10;
constexpr uint32_t xfs_trans_res_fdblks = 0x20;
constexpr uint32_t xfs_trans_lowmode = 0x100;  // allocations take any space left
constexpr uint32_t xfs_trans_sb_unlogged = 0x1000;  // the superblock buffer could not be had to log it

// Superblock counter codes of xfslib_trans_mod_sb.
constexpr int xfs_trans_sb_icount = 1;
constexpr int xfs_trans_sb_ifree = 2;
constexpr int xfs_trans_sb_fdblocks = 4;
constexpr int xfs_trans_sb_res_fdblocks = 8;
constexpr int xfs_trans_sb_frextents = 16;

struct xfs_trans {
    uint32_t t_log_res;
    uint32_t t_log_count;
    uint32_t t_blk_res;
    uint32_t t_blk_res_used;
    uint32_t t_rtx_res;
    uint32_t t_rtx_res_used;
    uint32_t t_flags;
    uint32_t t_highest_agno;
    xfs_mount *t_mountp;
    int64_t t_icount_delta;
    int64_t t_ifree_delta;
    int64_t t_fdblocks_delta;
    int64_t t_frextents_delta;
    list_head t_items;
    list_head t_dfops;
};

// Object caches of transactions and their log items.
extern xfs_item_cache *xfs_trans_cache;
extern xfs_item_cache *xfs_buf_item_cache;
extern xfs_item_cache *xfs_ili_cache;

// Whether one AG can give `blocks` blocks to ordinary allocations: the
// allocator's answer, which start-up installs. Directory, attribute and
// inode transactions must find their whole block reservation in one AG.
extern bool (*xfs_trans_one_ag_holds)(xfs_mount *mp, uint32_t blocks);
// 0 when the AG headers a change may need as it goes pass their checks
// (the allocator's answer, which start-up installs). A free list refused
// only when an allocation or a free needs it would fail the change after
// it was begun, with nothing to undo it; so it is refused before.
extern int (*xfs_trans_check_ags)(xfs_mount *mp);

// ---- transactions -----------------------------------------------------------

int xfslib_trans_alloc(xfs_mount *mp, const xfs_trans_res *resp, uint32_t blocks,
                       uint32_t rtextents, uint32_t flags, xfs_trans **tpp);
int xfslib_trans_alloc_empty(xfs_mount *mp, xfs_trans **tpp);
int xfslib_trans_alloc_rollable(xfs_mount *mp, uint32_t blocks, xfs_trans **tpp);
int xfslib_trans_reserve_more(xfs_trans *tp, uint32_t blocks, uint32_t rtextents);
// Commits and frees the transaction (in every case). A dirty transaction
// that cannot be completed (a precommit or deferred step fails, or one of
// its buffers fails the check it would meet at write-back) ends the process
// as a dirty cancel does: a commit writes all of its change or nothing.
int xfslib_trans_commit(xfs_trans *tp);
// Frees a clean transaction; a dirty one, or one with deferred work, ends
// the process with status 1 ("Cancelling dirty transaction!"), as its
// in-core changes cannot be undone; nothing more reaches the disk.
void xfslib_trans_cancel(xfs_trans *tp);
int xfslib_trans_roll(xfs_trans **tpp);
void xfslib_trans_mod_sb(xfs_trans *tp, int field, int64_t delta);
void xfslib_trans_add_item(xfs_trans *tp, xfs_log_item *lip);
void xfs_trans_del_item(xfs_log_item *lip);

// ---- buffers within a transaction (none: straight to the buffer cache) ------

int xfslib_trans_get_buf_map(xfs_trans *tp, xfs_buftarg *btp, const xfs_buf_map *map, int nmaps,
                             int flags, xfs_buf **bpp);
int xfslib_trans_read_buf_map(xfs_mount *mp, xfs_trans *tp, xfs_buftarg *btp,
                              const xfs_buf_map *map, int nmaps, int flags, xfs_buf **bpp,
                              const xfs_buf_ops *ops);
xfs_buf *xfslib_trans_get_sb_buf(xfs_trans *tp);
xfs_buf *xfslib_trans_get_rtsb_buf(xfs_trans *tp);
void xfslib_trans_join_buf(xfs_trans *tp, xfs_buf *bp);
void xfslib_trans_release_buf(xfs_trans *tp, xfs_buf *bp);
void xfslib_trans_detach_buf(xfs_trans *tp, xfs_buf *bp);
void xfslib_trans_hold_buf(xfs_trans *tp, xfs_buf *bp);
void xfslib_trans_unhold_buf(xfs_trans *tp, xfs_buf *bp);
void xfslib_trans_log_buf(xfs_trans *tp, xfs_buf *bp, unsigned first, unsigned last);
void xfslib_trans_dirty_buf(xfs_trans *tp, xfs_buf *bp);
bool xfslib_trans_log_full_buf(xfs_trans *tp, xfs_buf *bp);
void xfslib_trans_invalidate_buf(xfs_trans *tp, xfs_buf *bp);
void xfslib_trans_mark_inode_alloc_buf(xfs_trans *tp, xfs_buf *bp);

// ---- log items ----------------------------------------------------------------

void xfs_buf_item_init(xfs_buf *bp, xfs_mount *mp);
void xfs_buf_item_log(xfs_buf_log_item *bip, unsigned first, unsigned last);
xfs_buf *xfs_trans_find_buf(xfs_trans *tp, xfs_buftarg *btp, const xfs_buf_map *map, int nmaps);

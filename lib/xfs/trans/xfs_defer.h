// Deferred work: pending entries (one batch of work items of one kind on
// one transaction), queueing, pausing, finishing them one after the other
// in a chain of transactions (rolling between steps, with the held buffers
// and inodes carried into each successor), moving them to a successor,
// capturing a chain for later, and cancelling; plus the kinds of work and
// the object caches of entries and work items.
#pragma once

#include "base/xfs_base.h"
#include "base/xfs_list.h"

struct xfs_trans;
struct xfs_mount;
struct xfs_buf;
struct xfs_inode;
struct xfs_item_cache;
struct xfs_log_item;
struct xfs_defer_pending;

struct xfs_defer_op_type {
    const char *name;
    uint32_t max_items_per_intent;  // 0: no limit
    xfs_log_item *(*create_intent)(xfs_trans *tp, list_head *items, unsigned count, bool sort);
    void (*abort_intent)(xfs_log_item *intent);
    xfs_log_item *(*create_done)(xfs_trans *tp, xfs_log_item *intent, unsigned count);
    int (*finish_item)(xfs_trans *tp, xfs_log_item *done, list_head *item, void **state);
    void (*finish_cleanup)(xfs_trans *tp, void *state, int error);
    void (*cancel_item)(list_head *item);
    int (*extra_op)(xfs_defer_pending *dfp, list_head *list);
};

constexpr uint32_t xfs_dfp_paused = 0x1;

struct xfs_defer_pending {
    list_head dfp_list;
    list_head dfp_work;
    xfs_log_item *dfp_intent;
    xfs_log_item *dfp_done;
    const xfs_defer_op_type *dfp_ops;
    uint32_t dfp_count;
    uint32_t dfp_flags;
};

// Buffers and inodes a chain of transactions keeps across its rolls.
struct xfs_defer_held {
    xfs_buf *dr_bp[2];
    xfs_inode *dr_ip[5];
    uint16_t dr_bufs;
    uint16_t dr_ordered;  // bit i: buffer i is logged whole in the successor
    uint16_t dr_inos;
};

// A chain taken off a committed transaction, to be resumed in another.
struct xfs_defer_capture {
    list_head dfc_list;
    list_head dfc_dfops;
    uint32_t dfc_tpflags;
    uint32_t dfc_blkres;
    uint32_t dfc_rtxres;
    uint32_t dfc_logres;
    xfs_defer_held dfc_held;
};

extern xfs_item_cache *xfs_defer_pending_cache;
extern const xfs_defer_op_type xfs_barrier_defer_type;

// The shared empty slots: a kind whose intent slots are these makes no
// intent log items.
int xfs_defer_barrier_finish(xfs_trans *tp, xfs_log_item *done, list_head *item, void **state);
xfs_log_item *xfs_defer_no_intent(xfs_trans *tp, list_head *items, unsigned count, bool sort);
void xfs_defer_no_abort(xfs_log_item *intent);

// The object cache of pending entries (each kind of work keeps its items
// in a cache of its own); start-up makes it.
int xfs_defer_init_cache();
void xfs_defer_destroy_cache();

xfs_defer_pending *xfs_defer_queue_item(xfs_trans *tp, list_head *item, const xfs_defer_op_type *ops);
void xfs_defer_queue_barrier(xfs_trans *tp);
void xfs_defer_item_pause(xfs_trans *tp, xfs_defer_pending *dfp);
void xfs_defer_item_unpause(xfs_trans *tp, xfs_defer_pending *dfp);
void xfs_defer_cancel(xfs_trans *tp);
int xfs_defer_finish_all(xfs_trans **tpp);
int xfs_defer_finish(xfs_trans **tpp);
void xfs_defer_move(xfs_trans *dtp, xfs_trans *stp);

int xfs_defer_hold_resources(xfs_defer_held *dres, xfs_trans *tp);
void xfs_defer_rejoin_resources(xfs_trans *tp, const xfs_defer_held *dres);
int xfs_defer_drop_resources(xfs_defer_held *dres);

int xfs_defer_capture_commit(xfs_trans *tp, list_head *capture_list);
void xfs_defer_capture_resume(xfs_defer_capture *dfc, xfs_trans *tp, xfs_defer_held *dres);
void xfs_defer_capture_discard(xfs_mount *mp, xfs_defer_capture *dfc);
xfs_defer_pending *xfs_defer_pending_for_intent(xfs_log_item *lip, list_head *list,
                                                const xfs_defer_op_type *ops);
void xfs_defer_pending_discard(xfs_mount *mp, xfs_defer_pending *dfp);
int xfs_defer_pending_run_extra(xfs_mount *mp, xfs_defer_pending *dfp, list_head *list);

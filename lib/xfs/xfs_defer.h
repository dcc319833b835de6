// Deferred work: pending entries (one batch of work items of one kind on
// one transaction), queueing, pausing, moving to a successor transaction
// and cancelling, plus the object caches of entries and work items.
// Finishing work rolls transactions, which this library does not build
// yet: finishing answers -EOPNOTSUPP while anything is pending.
#pragma once

#include "xfs_base.h"
#include "xfs_list.h"

struct xfs_trans;
struct xfs_item_cache;
struct xfs_extfree_item;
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
    void (*extra_op)(xfs_defer_pending *dfp, list_head *list);
};

constexpr uint32_t xfs_dfp_paused = 0x1;
constexpr uint32_t xfs_trans_lowmode = 0x100;

struct xfs_defer_pending {
    list_head dfp_list;
    list_head dfp_work;
    xfs_log_item *dfp_intent;
    xfs_log_item *dfp_done;
    const xfs_defer_op_type *dfp_ops;
    uint32_t dfp_count;
    uint32_t dfp_flags;
};

extern xfs_item_cache *xfs_defer_pending_cache;
extern xfs_item_cache *xfs_extfree_intent_cache;
extern const xfs_defer_op_type xfs_extent_free_defer_type;
extern const xfs_defer_op_type xfs_agfl_free_defer_type;
extern const xfs_defer_op_type xfs_rtextent_free_defer_type;
extern const xfs_defer_op_type xfs_barrier_defer_type;

int xfs_defer_init_item_caches();
void xfs_defer_destroy_item_caches();

xfs_defer_pending *xfs_defer_queue_item(xfs_trans *tp, list_head *item, const xfs_defer_op_type *ops);
void xfs_defer_queue_barrier(xfs_trans *tp);
void xfs_defer_item_pause(xfs_trans *tp, xfs_defer_pending *dfp);
void xfs_defer_item_unpause(xfs_trans *tp, xfs_defer_pending *dfp);
void xfs_defer_cancel(xfs_trans *tp);
int xfs_defer_finish_all(xfs_trans **tpp);
int xfs_defer_finish(xfs_trans **tpp);
void xfs_defer_move(xfs_trans *dtp, xfs_trans *stp);
void xfs_extent_free_defer_add(xfs_trans *tp, xfs_extfree_item *xefi, xfs_defer_pending **dfpp);

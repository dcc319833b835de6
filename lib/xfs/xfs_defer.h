// Deferred work: the object caches of pending entries and of every kind of
// work item, created at library start-up and destroyed at teardown. The
// deferred-work engine itself is not built yet; its entry points answer
// -EOPNOTSUPP (or do nothing) until it is.
#pragma once

#include "xfs_base.h"
#include "xfs_list.h"

struct xfs_trans;
struct xfs_item_cache;
struct xfs_extfree_item;

struct xfs_defer_pending {
    list_head dfp_list;
    list_head dfp_work;
    void *dfp_intent;
    void *dfp_done;
    const void *dfp_ops;
    uint32_t dfp_count;
    uint32_t dfp_flags;
};

extern xfs_item_cache *xfs_defer_pending_cache;
extern xfs_item_cache *xfs_extfree_intent_cache;

int xfs_defer_init_item_caches();
void xfs_defer_destroy_item_caches();

void xfs_defer_cancel(xfs_trans *tp);
int xfs_defer_finish_all(xfs_trans **tpp);
int xfs_defer_finish(xfs_trans **tpp);
void xfs_defer_move(xfs_trans *dtp, xfs_trans *stp);
void xfs_extent_free_defer_add(xfs_trans *tp, xfs_extfree_item *xefi,
                               xfs_defer_pending **dfpp);
void xfs_defer_item_pause(xfs_trans *tp, xfs_defer_pending *dfp);
void xfs_defer_item_unpause(xfs_trans *tp, xfs_defer_pending *dfp);

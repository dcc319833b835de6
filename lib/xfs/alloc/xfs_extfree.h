// The extent-free work item, its object cache and the kinds of deferred
// work that free extents of an AG, of its free list and of the realtime
// device.
#pragma once

#include "base/xfs_base.h"
#include "base/xfs_list.h"

struct xfs_group;
struct xfs_trans;
struct xfs_item_cache;
struct xfs_defer_pending;
struct xfs_defer_op_type;

struct xfs_extfree_item {
    list_head xefi_list;
    uint64_t xefi_owner;
    uint64_t xefi_startblock;
    uint32_t xefi_blockcount;
    xfs_group *xefi_group;
    uint32_t xefi_flags;
    uint32_t xefi_agresv;
};
static_assert(sizeof(xfs_extfree_item) == 56);

int xfs_extfree_intent_init_cache();
void xfs_extfree_intent_destroy_cache();
extern xfs_item_cache *xfs_extfree_intent_cache;

extern const xfs_defer_op_type xfs_extent_free_defer_type;
extern const xfs_defer_op_type xfs_agfl_free_defer_type;
extern const xfs_defer_op_type xfs_rtextent_free_defer_type;

// Queues an item as work of the kind its extent asks for.
void xfs_extent_free_defer_add(xfs_trans *tp, xfs_extfree_item *xefi, xfs_defer_pending **dfpp);
// Frees a realtime item's extent in the realtime bitmap: the realtime code,
// which start-up installs (-117 for every realtime free without it).
extern int (*xfs_rtextent_free_item)(xfs_trans *tp, xfs_extfree_item *xefi);

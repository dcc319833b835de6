// The extent-free work item and its object caches. Freeing extents is not
// built yet; the caches exist because library start-up creates them.
#pragma once

#include "base/xfs_base.h"
#include "base/xfs_list.h"

struct xfs_group;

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

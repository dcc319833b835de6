// The extent-free work-item cache made by deferred-work start-up.
#include "xfs_extfree.h"

#include "xfs_defer.h"
#include "xfs_util.h"

// Owns the object cache that extent-free work items come from; the pointer is null while no cache
// exists, so destroying after a failed create, or twice, does nothing.
xfs_item_cache *xfs_extfree_intent_cache;

int xfs_extfree_intent_init_cache() {
    xfs_extfree_intent_cache =
        xfs_item_cache_create("xfs_extfree_intent", sizeof(xfs_extfree_item), 0, 0, nullptr);
    return xfs_extfree_intent_cache ? 0 : -ENOMEM;
}

void xfs_extfree_intent_destroy_cache() {
    if (xfs_extfree_intent_cache) xfs_item_cache_destroy(xfs_extfree_intent_cache);
    xfs_extfree_intent_cache = nullptr;
}

// Deferred work: object caches of pending entries and work items (made at
// start-up, destroyed at teardown). The queueing and finishing engine is not
// built yet: nothing in this library queues work before it is.
#include "xfs_defer.h"

#include "xfs_extfree.h"
#include "xfs_util.h"

xfs_item_cache *xfs_defer_pending_cache;
static xfs_item_cache *rmap_intent_cache;
static xfs_item_cache *refc_intent_cache;
static xfs_item_cache *bmap_intent_cache;
static xfs_item_cache *attr_intent_cache;
static xfs_item_cache *exchmaps_intent_cache;

// Item sizes of the work-item kinds whose records land with their code.
constexpr uint32_t rmap_intent_size = 64;
constexpr uint32_t refc_intent_size = 48;
constexpr uint32_t bmap_intent_size = 80;
constexpr uint32_t attr_intent_size = 128;
constexpr uint32_t exchmaps_intent_size = 96;

static void destroy(xfs_item_cache **c) {
    if (*c) xfs_item_cache_destroy(*c);
    *c = nullptr;
}

int xfs_defer_init_item_caches() {
    xfs_defer_pending_cache = xfs_item_cache_create("xfs_defer_pending",
                                                    sizeof(xfs_defer_pending), 0, 0, nullptr);
    rmap_intent_cache = xfs_item_cache_create("xfs_rmap_intent", rmap_intent_size, 0, 0, nullptr);
    refc_intent_cache = xfs_item_cache_create("xfs_refc_intent", refc_intent_size, 0, 0, nullptr);
    bmap_intent_cache = xfs_item_cache_create("xfs_bmap_intent", bmap_intent_size, 0, 0, nullptr);
    int error = xfs_extfree_intent_init_cache();
    attr_intent_cache = xfs_item_cache_create("xfs_attr_intent", attr_intent_size, 0, 0, nullptr);
    exchmaps_intent_cache =
        xfs_item_cache_create("xfs_exchmaps_intent", exchmaps_intent_size, 0, 0, nullptr);
    if (error) {
        xfs_defer_destroy_item_caches();
        return -ENOMEM;
    }
    return 0;
}

void xfs_defer_destroy_item_caches() {
    destroy(&exchmaps_intent_cache);
    destroy(&attr_intent_cache);
    xfs_extfree_intent_destroy_cache();
    destroy(&bmap_intent_cache);
    destroy(&refc_intent_cache);
    destroy(&rmap_intent_cache);
    destroy(&xfs_defer_pending_cache);
}

void xfs_defer_cancel(xfs_trans *tp) {}
int xfs_defer_finish_all(xfs_trans **tpp) { return -EOPNOTSUPP; }
int xfs_defer_finish(xfs_trans **tpp) { return -EOPNOTSUPP; }
void xfs_defer_move(xfs_trans *dtp, xfs_trans *stp) {}
void xfs_extent_free_defer_add(xfs_trans *tp, xfs_extfree_item *xefi, xfs_defer_pending **dfpp) {
    *dfpp = nullptr;
}
void xfs_defer_item_pause(xfs_trans *tp, xfs_defer_pending *dfp) {}
void xfs_defer_item_unpause(xfs_trans *tp, xfs_defer_pending *dfp) {}

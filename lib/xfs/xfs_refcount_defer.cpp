// Deferred reference-count work: the work item and its cache, queueing
// count changes and copy-on-write staging, the "refcount" kind of deferred
// work (an adjustment that runs out of log space continues in the next
// transaction), the finish step and the recovery of left-over staging
// extents.
#include "xfs_refcount.h"

#include "xfs_ag.h"
#include "xfs_alloc.h"
#include "xfs_buf.h"
#include "xfs_defer.h"
#include "xfs_group.h"
#include "xfs_mount.h"
#include "xfs_refcount_btree.h"
#include "xfs_report.h"
#include "xfs_rmap.h"
#include "xfs_rmap_btree.h"
#include "xfs_trans.h"
#include "xfs_util.h"

// Queues reference-count changes on a transaction and supplies the callbacks through which
// deferred work sorts, finishes or cancels them. Each item comes from this cache and holds a
// reference on its allocation group from queueing until refcount_release. One btree cursor slot is
// handed to every finish call of an entry and closed by the cleanup callback. The cache must
// therefore exist before the first item is queued and outlive the last one.
static xfs_item_cache *refcount_intent_cache;

int xfs_refcount_intent_init_cache() {
    refcount_intent_cache =
        xfs_item_cache_create("xfs_refc_intent", sizeof(xfs_refcount_intent), 0, 0, nullptr);
    return refcount_intent_cache ? 0 : -ENOMEM;
}

void xfs_refcount_intent_destroy_cache() {
    if (refcount_intent_cache) xfs_item_cache_destroy(refcount_intent_cache);
    refcount_intent_cache = nullptr;
}

// ---- the "refcount" kind ----------------------------------------------------------------

static xfs_refcount_intent *to_ri(list_head *l) { return xfs_container_of(l, xfs_refcount_intent, ri_list); }

// Ascending by group number: group 2 against group 5 gives -3, so 2 sorts first.
static int group_cmp(void *, const list_head *a, const list_head *b) {
    return int32_t(to_ri(const_cast<list_head *>(a))->ri_group->xg_gno -
                   to_ri(const_cast<list_head *>(b))->ri_group->xg_gno);
}

// Only sorts; the null return means no log intent item backs this kind of work.
static xfs_log_item *refcount_sort(xfs_trans *, list_head *items, unsigned, bool sort) {
    if (sort) list_merge_sort(nullptr, items, group_cmp);
    return nullptr;
}

static void refcount_release(xfs_refcount_intent *ri) {
    xfs_group_put(ri->ri_group);
    xfs_item_cache_free(refcount_intent_cache, ri);
}

// Drops a queued item without applying its change, for work that is abandoned.
static void refcount_cancel(list_head *item) { refcount_release(to_ri(item)); }

static int refcount_finish(xfs_trans *tp, xfs_log_item *, list_head *item, void **state) {
    xfs_refcount_intent *ri = to_ri(item);
    int error = xfs_refcount_finish_one(tp, ri, reinterpret_cast<xfs_btree_cur **>(state));
    // Success with blocks left over means the adjustment stopped early. The item keeps its memory
    // and group reference, since -EAGAIN asks for it to be finished again; releasing it here would
    // leave the retry with a freed item.
    if (!error && ri->ri_blockcount) return -EAGAIN;
    refcount_release(ri);
    return error;
}

static void refcount_cleanup(xfs_trans *tp, void *state, int error) {
    xfs_btree_cur *cur = static_cast<xfs_btree_cur *>(state);
    if (!cur) return;
    // The buffer pointer lives in the cursor, so it is fetched before the cursor is freed.
    xfs_buf *agbp = cur->bc_ag.agbp;
    xfs_btree_free_cursor(cur, error);
    if (error) xfslib_trans_release_buf(tp, agbp);
}

// The 0 sets no limit on items per entry; the null members are create_done and extra_op.
const xfs_defer_op_type xfs_refcount_update_defer_type = {
    "refcount", 0, refcount_sort, xfs_defer_no_abort, nullptr, refcount_finish, refcount_cleanup,
    refcount_cancel, nullptr};

// ---- queueing ---------------------------------------------------------------------------

static void refcount_queue(xfs_trans *tp, uint32_t type, uint64_t fsb, uint32_t len) {
    xfs_refcount_intent *ri =
        static_cast<xfs_refcount_intent *>(xfs_item_cache_zalloc(refcount_intent_cache, 0));
    list_init(&ri->ri_list);
    ri->ri_type = type;
    ri->ri_startblock = fsb;
    ri->ri_blockcount = len;
    // This group reference is the one refcount_release drops, and group_cmp reads the group number
    // through it.
    ri->ri_group = xfs_group_get_by_fsb(tp->t_mountp, fsb, xg_type_ag);
    xfs_defer_queue_item(tp, &ri->ri_list, &xfs_refcount_update_defer_type);
}

void xfs_refcount_increase_extent(xfs_trans *tp, const xfs_bmbt_irec *irec) {
    if (!xfs_has(tp->t_mountp, xfs_feat_reflink)) return;
    refcount_queue(tp, xfs_refcount_increase, irec->br_startblock, uint32_t(irec->br_blockcount));
}

void xfs_refcount_decrease_extent(xfs_trans *tp, const xfs_bmbt_irec *irec) {
    if (!xfs_has(tp->t_mountp, xfs_feat_reflink)) return;
    refcount_queue(tp, xfs_refcount_decrease, irec->br_startblock, uint32_t(irec->br_blockcount));
}

// Queues the staging count first and the reverse mapping second; xfs_refcount_free_cow_extent
// queues them the other way round. Without reflink neither is queued, and without the
// reverse-mapping btree only the count change is.
void xfs_refcount_alloc_cow_extent(xfs_trans *tp, uint64_t fsb, uint32_t len) {
    xfs_mount *mp = tp->t_mountp;
    if (!xfs_has(mp, xfs_feat_reflink)) return;
    refcount_queue(tp, xfs_refcount_alloc_cow, fsb, len);
    xfs_rmap_alloc_extent(tp, xfs_fsb_to_agno(mp, fsb), xfs_fsb_to_agbno(mp, fsb), len, xfs_rmap_own_cow);
}

void xfs_refcount_free_cow_extent(xfs_trans *tp, uint64_t fsb, uint32_t len) {
    xfs_mount *mp = tp->t_mountp;
    if (!xfs_has(mp, xfs_feat_reflink)) return;
    xfs_rmap_free_extent(tp, xfs_fsb_to_agno(mp, fsb), xfs_fsb_to_agbno(mp, fsb), len, xfs_rmap_own_cow);
    refcount_queue(tp, xfs_refcount_free_cow, fsb, len);
}

// Deferred work: pending entries on a transaction's list, their caches and
// the list operations (queue, barrier, pause, move, cancel). Finishing runs
// each kind's finish step between transaction rolls: work queued while an
// item is finished runs before older work, and paused work stays queued.
#include "xfs_defer.h"

#include "xfs_alloc.h"
#include "xfs_extfree.h"
#include "xfs_group.h"
#include "xfs_trans.h"
#include "xfs_buf.h"
#include "xfs_util.h"

// Queues deferred work on a transaction and later carries it out, one entry at a time, with
// transaction rolls in between. An entry (xfs_defer_pending) groups items of one kind, and the
// kind's operation table says how to log, finish and cancel them. xfs_defer_finish_all drives it
// all: it logs intents for new entries, sets paused ones aside, rolls, and finishes the first
// pending entry until none is left. Rolling replaces the transaction, so the finishing functions
// take a pointer to the caller's pointer, and held buffers are carried over to each successor.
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

// Accepts a cache that was not created and clears the pointer, so a repeated teardown does no
// harm.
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
    // The error is looked at only after the remaining creations; the teardown then releases
    // whatever exists.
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

// ---- kinds of work ------------------------------------------------------------

static int refuse_finish(xfs_trans *, xfs_log_item *, list_head *, void **) { return -EFSCORRUPTED; }

// Ends an item's life both when it is cancelled and after it was finished: it drops the group
// reference taken in xfs_extent_free_defer_add and frees the item.
static void extent_free_cancel(list_head *item) {
    xfs_extfree_item *xefi = xfs_container_of(item, xfs_extfree_item, xefi_list);
    if (xefi->xefi_group) xfs_group_put(xefi->xefi_group);
    xfs_item_cache_free(xfs_extfree_intent_cache, xefi);
}

// An extent-free item frees its extent through the allocator ("agfl_free":
// a free-list block given back to the free space), then drops its group
// reference; a cancelled (reaped) item frees nothing.
static int extent_free_finish(xfs_trans *tp, xfs_log_item *, list_head *item, void **) {
    xfs_extfree_item *xefi = xfs_container_of(item, xfs_extfree_item, xefi_list);
    int error = xfs_extent_free_finish_item(tp, xefi, false);
    extent_free_cancel(item);
    return error;
}

static int agfl_free_finish(xfs_trans *tp, xfs_log_item *, list_head *item, void **) {
    xfs_extfree_item *xefi = xfs_container_of(item, xfs_extfree_item, xefi_list);
    int error = xfs_extent_free_finish_item(tp, xefi, true);
    extent_free_cancel(item);
    return error;
}

// Refuses the work but still disposes of the item, which finish_pending has already taken off its
// list.
static int rtextent_free_finish(xfs_trans *, xfs_log_item *, list_head *item, void **) {
    extent_free_cancel(item);
    return -EOPNOTSUPP;
}

// These kinds have no intent or done callbacks, so make_intent returns 0 for them and nothing is
// logged ahead of the work itself.
const xfs_defer_op_type xfs_extent_free_defer_type = {
    "extent_free", 0, nullptr, nullptr, nullptr, extent_free_finish, nullptr, extent_free_cancel, nullptr};
const xfs_defer_op_type xfs_agfl_free_defer_type = {
    "agfl_free", 0, nullptr, nullptr, nullptr, agfl_free_finish, nullptr, extent_free_cancel, nullptr};
const xfs_defer_op_type xfs_rtextent_free_defer_type = {
    "rtextent_free", 0, nullptr, nullptr, nullptr, rtextent_free_finish, nullptr, extent_free_cancel, nullptr};
// A barrier entry carries no items. It passes through finish_pending with an empty list and is
// freed there; its finish step exists only to refuse.
const xfs_defer_op_type xfs_barrier_defer_type = {
    nullptr, 0, nullptr, nullptr, nullptr, refuse_finish, nullptr, nullptr, nullptr};

// ---- the pending list ------------------------------------------------------------

static xfs_defer_pending *new_pending(xfs_trans *tp, const xfs_defer_op_type *ops) {
    // The zeroed allocation is what gives a new entry no intent, no done item, no flags and a
    // count of 0.
    xfs_defer_pending *dfp =
        static_cast<xfs_defer_pending *>(xfs_item_cache_zalloc(xfs_defer_pending_cache, 0));
    list_init(&dfp->dfp_work);
    dfp->dfp_ops = ops;
    list_add_tail(&dfp->dfp_list, &tp->t_dfops);
    return dfp;
}

static xfs_defer_pending *last_pending(xfs_trans *tp) {
    if (list_empty(&tp->t_dfops)) return nullptr;
    return xfs_container_of(tp->t_dfops.prev, xfs_defer_pending, dfp_list);
}

// Adds the item to the last entry if it can join, else to a new one, and returns that entry so
// that the caller can pause it. A null return means the kind has no finish step; the item was not
// queued and stays with the caller.
xfs_defer_pending *xfs_defer_queue_item(xfs_trans *tp, list_head *item, const xfs_defer_op_type *ops) {
    if (!ops->finish_item) return nullptr;
    xfs_defer_pending *dfp = last_pending(tp);
    // Only the tail is tried, which keeps work in queue order and lets a barrier split it. An
    // entry with a logged intent is closed, since that intent covers a fixed set of items. A limit
    // of 0 means no limit; with a limit of 2, three items give entries of 2 and 1.
    bool joinable = dfp && dfp->dfp_ops == ops && !dfp->dfp_intent && !(dfp->dfp_flags & xfs_dfp_paused) &&
                    (ops->max_items_per_intent == 0 || dfp->dfp_count < ops->max_items_per_intent);
    if (!joinable) dfp = new_pending(tp, ops);
    list_add_tail(item, &dfp->dfp_work);
    dfp->dfp_count++;
    return dfp;
}

void xfs_defer_queue_barrier(xfs_trans *tp) {
    xfs_defer_pending *dfp = last_pending(tp);
    // Two barriers in a row would separate nothing more than one.
    if (dfp && dfp->dfp_ops == &xfs_barrier_defer_type) return;
    new_pending(tp, &xfs_barrier_defer_type);
}

// A paused entry takes no more items and is set aside by xfs_defer_finish_all until it is
// unpaused.
void xfs_defer_item_pause(xfs_trans *tp, xfs_defer_pending *dfp) { dfp->dfp_flags |= xfs_dfp_paused; }

void xfs_defer_item_unpause(xfs_trans *tp, xfs_defer_pending *dfp) { dfp->dfp_flags &= ~xfs_dfp_paused; }

void xfs_defer_cancel(xfs_trans *tp) {
    // Intents are dealt with on the whole list before any entry is freed. One that already has a
    // done item is not aborted, only forgotten.
    for (list_head *l = tp->t_dfops.next; l != &tp->t_dfops; l = l->next) {
        xfs_defer_pending *dfp = xfs_container_of(l, xfs_defer_pending, dfp_list);
        if (dfp->dfp_intent && !dfp->dfp_done && dfp->dfp_ops->abort_intent)
            dfp->dfp_ops->abort_intent(dfp->dfp_intent);
        dfp->dfp_intent = nullptr;
    }
    while (!list_empty(&tp->t_dfops)) {
        xfs_defer_pending *dfp = xfs_container_of(tp->t_dfops.next, xfs_defer_pending, dfp_list);
        list_del_init(&dfp->dfp_list);
        while (!list_empty(&dfp->dfp_work)) {
            list_head *item = dfp->dfp_work.next;
            list_del_init(item);
            dfp->dfp_count--;
            if (dfp->dfp_ops->cancel_item) dfp->dfp_ops->cancel_item(item);
        }
        xfs_item_cache_free(xfs_defer_pending_cache, dfp);
    }
}

// ---- finishing ---------------------------------------------------------------------

// Resources a transaction holds across the rolls of finishing: buffers
// held by the caller stay locked and rejoin each successor.
struct xfs_defer_resources {
    xfs_buf *dr_bp[2];
    unsigned dr_bufs;
};

// Collects the held buffers before a roll, while the outgoing transaction still lists them, and
// marks them dirty there. There is room for two; a third fails with -EFSCORRUPTED.
static int hold_resources(xfs_defer_resources *dres, xfs_trans *tp) {
    dres->dr_bufs = 0;
    for (list_head *l = tp->t_items.next; l != &tp->t_items; l = l->next) {
        xfs_log_item *lip = xfs_container_of(l, xfs_log_item, li_trans);
        if (lip->li_type != xfs_li_buf) continue;
        // The cast relies on the log item being the first member of the buffer log item.
        xfs_buf_log_item *bip = reinterpret_cast<xfs_buf_log_item *>(lip);
        if (!(bip->bli_flags & xfs_bli_hold)) continue;
        if (dres->dr_bufs >= 2) return -EFSCORRUPTED;
        xfslib_trans_dirty_buf(tp, bip->bli_buf);
        dres->dr_bp[dres->dr_bufs++] = bip->bli_buf;
    }
    return 0;
}

// Sets the hold again after joining, so that hold_resources finds the same buffers at the next
// roll.
static void rejoin_resources(xfs_trans *tp, const xfs_defer_resources *dres) {
    for (unsigned i = 0; i < dres->dr_bufs; i++) {
        xfslib_trans_join_buf(tp, dres->dr_bp[i]);
        xfslib_trans_hold_buf(tp, dres->dr_bp[i]);
    }
}

static int roll_once(xfs_trans **tpp) {
    xfs_defer_resources dres;
    int error = hold_resources(&dres, *tpp);
    if (error) return error;
    error = xfslib_trans_roll(tpp);
    // Runs even if the roll failed, so *tpp must still point to a usable transaction then.
    rejoin_resources(*tpp, &dres);
    return error;
}

static int defer_roll(xfs_trans **tpp) {
    int error = roll_once(tpp);
    // If the successor is already dirty, one more roll is made; there is no loop beyond that.
    if (!error && ((*tpp)->t_flags & xfs_trans_dirty)) error = roll_once(tpp);
    return error;
}

// Logs an intent for the entry's current items. Returns 1 if one was added and 0 if the kind makes
// none.
static int make_intent(xfs_trans *tp, xfs_defer_pending *dfp, bool sort) {
    if (!dfp->dfp_ops->create_intent) return 0;
    xfs_log_item *lip = dfp->dfp_ops->create_intent(tp, &dfp->dfp_work, dfp->dfp_count, sort);
    if (!lip) return 0;
    tp->t_flags |= xfs_trans_dirty;
    xfslib_trans_add_item(tp, lip);
    lip->li_flags |= xfs_li_dirty;
    dfp->dfp_intent = lip;
    return 1;
}

// Frees entries and their items without touching intents, so the caller must have aborted or
// cleared those first.
static void cancel_list(list_head *list) {
    while (!list_empty(list)) {
        xfs_defer_pending *dfp = xfs_container_of(list->next, xfs_defer_pending, dfp_list);
        list_del_init(&dfp->dfp_list);
        while (!list_empty(&dfp->dfp_work)) {
            list_head *item = dfp->dfp_work.next;
            list_del_init(item);
            dfp->dfp_count--;
            if (dfp->dfp_ops->cancel_item) dfp->dfp_ops->cancel_item(item);
        }
        xfs_item_cache_free(xfs_defer_pending_cache, dfp);
    }
}

// Finishes one entry inside the current transaction. The entry is freed only when its whole list
// is done; otherwise it stays on the pending list, to be retried after -EAGAIN or cancelled after
// another error.
static int finish_pending(xfs_trans *tp, xfs_defer_pending *dfp) {
    const xfs_defer_op_type *ops = dfp->dfp_ops;
    void *state = nullptr;
    int error = 0;
    if (dfp->dfp_intent) {
        tp->t_flags |= xfs_trans_dirty;
        if (ops->create_done) {
            // The done item is created before the items are worked on, while dfp_count still
            // matches what the intent covers.
            xfs_log_item *done = ops->create_done(tp, dfp->dfp_intent, dfp->dfp_count);
            if (done) {
                tp->t_flags |= 0x80;
                xfslib_trans_add_item(tp, done);
                done->li_flags |= xfs_li_dirty;
                dfp->dfp_done = done;
            }
        }
    }
    bool all_done = true;
    while (!list_empty(&dfp->dfp_work)) {
        list_head *item = dfp->dfp_work.next;
        list_del_init(item);
        dfp->dfp_count--;
        if (ops->finish_item == refuse_finish) {
            error = -EFSCORRUPTED;
            if (ops->cancel_item) ops->cancel_item(item);
            all_done = false;
            break;
        }
        // The item is off the list by now. On an error other than -EAGAIN it is not put back, so
        // the later cancelling of the entry won't see it and the finish step must have disposed of
        // it.
        error = ops->finish_item(tp, dfp->dfp_done, item, &state);
        if (error == -EAGAIN) {
            // More work is left for a fresh transaction. The item returns to the front and a new
            // intent covers what remains: with 5 items and -EAGAIN on the third, the count falls
            // to 2, returns to 3, and the new intent is for 3.
            list_add(item, &dfp->dfp_work);
            dfp->dfp_count++;
            dfp->dfp_intent = nullptr;
            dfp->dfp_done = nullptr;
            int e = make_intent(tp, dfp, false);
            if (e < 0) error = e;
            all_done = false;
            break;
        }
        if (error) {
            all_done = false;
            break;
        }
    }
    if (all_done) {
        list_del_init(&dfp->dfp_list);
        xfs_item_cache_free(xfs_defer_pending_cache, dfp);
        error = 0;
    }
    // The entry may be freed by now, which is why ops was copied at the start.
    if (ops->finish_cleanup) ops->finish_cleanup(tp, state, error);
    return error;
}

// Each pass takes in newly queued work, then finishes one entry. Paused entries wait on a local
// list and go back to the transaction at the end; on error they are cancelled with the rest.
int xfs_defer_finish_all(xfs_trans **tpp) {
    list_head pending, paused;
    list_init(&pending);
    list_init(&paused);
    bool worked = false;
    int error = 0;
    for (;;) {
        xfs_trans *tp = *tpp;
        if (list_empty(&pending) && list_empty(&tp->t_dfops)) break;
        bool intents = false;
        // This comes before the paused entries are set aside, so they too get an intent.
        for (list_head *l = tp->t_dfops.next; l != &tp->t_dfops && !error; l = l->next) {
            xfs_defer_pending *dfp = xfs_container_of(l, xfs_defer_pending, dfp_list);
            if (dfp->dfp_intent) {
                intents = true;
                continue;
            }
            int r = make_intent(tp, dfp, true);
            if (r < 0) error = r;
            if (r == 1) intents = true;
        }
        for (list_head *l = tp->t_dfops.next; l != &tp->t_dfops;) {
            // The next link is read first because moving the entry to the paused list changes its
            // links.
            list_head *next = l->next;
            xfs_defer_pending *dfp = xfs_container_of(l, xfs_defer_pending, dfp_list);
            if (dfp->dfp_flags & xfs_dfp_paused) {
                list_del_init(l);
                list_add_tail(l, &paused);
            }
            l = next;
        }
        // New work goes in front: if finishing A queued D while B and C were waiting, the order
        // becomes D, B, C. It is spliced even after an error, so that the cleanup below finds
        // every entry.
        list_splice_init(&tp->t_dfops, &pending);
        // Intents must be committed before the work they announce, and each finished entry gets
        // its own roll. With no intents, the first entry runs in the caller's transaction and the
        // second after a roll.
        if (!error && (intents || worked)) error = defer_roll(tpp);
        if (error) break;
        if (list_empty(&pending)) break;
        worked = true;
        xfs_defer_pending *dfp = xfs_container_of(pending.next, xfs_defer_pending, dfp_list);
        error = finish_pending(*tpp, dfp);
        if (error && error != -EAGAIN) break;
        // An entry that returned -EAGAIN is still on the pending list, so the next pass rolls and
        // resumes it.
        error = 0;
    }
    if (error) {
        while (!list_empty(&paused)) {
            list_head *l = paused.next;
            list_del_init(l);
            list_add_tail(l, &pending);
        }
        for (list_head *l = pending.next; l != &pending; l = l->next) {
            xfs_defer_pending *dfp = xfs_container_of(l, xfs_defer_pending, dfp_list);
            if (dfp->dfp_intent && !dfp->dfp_done && dfp->dfp_ops->abort_intent)
                dfp->dfp_ops->abort_intent(dfp->dfp_intent);
            dfp->dfp_intent = nullptr;
        }
        cancel_list(&pending);
        // Picks up work that the failing step itself queued on the current transaction.
        xfs_defer_cancel(*tpp);
        return error;
    }
    while (!list_empty(&paused)) {
        list_head *l = paused.next;
        list_del_init(l);
        list_add_tail(l, &(*tpp)->t_dfops);
    }
    return 0;
}

int xfs_defer_finish(xfs_trans **tpp) {
    int error = xfs_defer_finish_all(tpp);
    if (error) return error;
    // A final roll commits the last entry's changes, so the caller goes on with a new transaction.
    if ((*tpp)->t_flags & xfs_trans_dirty) {
        error = roll_once(tpp);
        if (error) return error;
    }
    (*tpp)->t_flags &= ~xfs_trans_lowmode;
    return 0;
}

void xfs_defer_move(xfs_trans *dtp, xfs_trans *stp) {
    // The source's work goes before the destination's own, order kept.
    list_head *first = stp->t_dfops.next, *last = stp->t_dfops.prev;
    // Links the chain in by hand: a source of A, B and a destination of C gives A, B, C. An empty
    // destination works too, as its head then points to itself. The source must be reinitialised,
    // or both lists would claim the same entries.
    if (!list_empty(&stp->t_dfops)) {
        list_head *at = dtp->t_dfops.next;
        dtp->t_dfops.next = first;
        first->prev = &dtp->t_dfops;
        last->next = at;
        at->prev = last;
        list_init(&stp->t_dfops);
    }
    // Low-space mode moves with the work and is cleared on the source.
    dtp->t_flags |= stp->t_flags & xfs_trans_lowmode;
    stp->t_flags &= ~xfs_trans_lowmode;
}

// ---- extent-free work ---------------------------------------------------------

constexpr uint32_t xefi_realtime = 0x10;

void xfs_extent_free_defer_add(xfs_trans *tp, xfs_extfree_item *xefi, xfs_defer_pending **dfpp) {
    xfs_mount *mp = tp->t_mountp;
    bool rt = xefi->xefi_flags & xefi_realtime;
    // This reference lasts until extent_free_cancel drops it, whether the item is finished or
    // cancelled.
    xefi->xefi_group = xfs_group_get_by_fsb(mp, xefi->xefi_startblock, rt ? xg_type_rtg : xg_type_ag);
    // The realtime flag is tested first, so xefi_agresv matters only for extents in an AG.
    // Different tables also keep the kinds in separate entries.
    const xfs_defer_op_type *ops = rt ? &xfs_rtextent_free_defer_type
                                   : xefi->xefi_agresv == 1 ? &xfs_agfl_free_defer_type
                                                            : &xfs_extent_free_defer_type;
    *dfpp = xfs_defer_queue_item(tp, &xefi->xefi_list, ops);
}

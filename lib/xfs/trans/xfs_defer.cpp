// The deferred-work engine: pending entries on a transaction's list and
// their cache, queueing (a kind's items gather in the last entry of that
// kind), barriers, pausing, finishing between transaction rolls (work
// queued while an item is finished runs before older work; paused work
// stays queued), moving, capturing and cancelling.
#include "xfs_defer.h"

#include "base/xfs_util.h"
#include "buffers/xfs_buf.h"
#include "format/xfs_group.h"
#include "inode/xfs_inode.h"
#include "xfs_trans.h"
#include "xfs_trans_inode.h"

#include <cstdlib>

// Runs deferred work as a chain of transactions. Queued items gather in pending entries on a
// transaction's t_dfops list; xfs_defer_finish_all logs intents for them, rolls, and finishes one
// entry per round, taking in whatever that step queued. Held buffers and inodes are recorded
// before a roll and rejoined to the successor. An entry's intent and done items tell the error
// paths whether the intent still has to be aborted. A chain can also be captured at commit and
// later resumed or discarded. The entry cache must exist before anything is queued.
xfs_item_cache *xfs_defer_pending_cache;

static void destroy(xfs_item_cache **c) {
    if (*c) xfs_item_cache_destroy(*c);
    *c = nullptr;
}

int xfs_defer_init_cache() {
    xfs_defer_pending_cache = xfs_item_cache_create("xfs_defer_pending",
                                                    sizeof(xfs_defer_pending), 0, 0, nullptr);
    return xfs_defer_pending_cache ? 0 : -ENOMEM;
}

void xfs_defer_destroy_cache() { destroy(&xfs_defer_pending_cache); }

// make_intent and the abort paths recognise these two functions by address and skip the call.
xfs_log_item *xfs_defer_no_intent(xfs_trans *, list_head *, unsigned, bool) { return nullptr; }
void xfs_defer_no_abort(xfs_log_item *) {}

// finish_pending recognises a barrier by this address and fails any item found in one without
// calling it.
int xfs_defer_barrier_finish(xfs_trans *, xfs_log_item *, list_head *, void **) { return -EFSCORRUPTED; }

// A barrier works by its place in the list: items queued after it cannot join an entry before it.
// Its own work list is empty, so finish_pending frees it at once.
const xfs_defer_op_type xfs_barrier_defer_type = {
    nullptr, 1, xfs_defer_no_intent, xfs_defer_no_abort, nullptr, xfs_defer_barrier_finish, nullptr, nullptr,
    nullptr};

// ---- the pending list ------------------------------------------------------------

static xfs_defer_pending *new_pending(xfs_trans *tp, const xfs_defer_op_type *ops) {
    // The entry comes zeroed: no intent, no done item, no items and not paused.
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

// Only the last entry is tried, which keeps the order between kinds: queueing A, B, A makes three
// entries. With a limit of 2, three items of one kind make entries of 2 and 1. A kind without
// finish_item is refused with null, and the item stays with the caller.
xfs_defer_pending *xfs_defer_queue_item(xfs_trans *tp, list_head *item, const xfs_defer_op_type *ops) {
    if (!ops->finish_item) return nullptr;
    xfs_defer_pending *dfp = last_pending(tp);
    // An entry that already has an intent is closed, because the logged intent would not cover an
    // item added later.
    bool joinable = dfp && dfp->dfp_ops == ops && !dfp->dfp_intent && !(dfp->dfp_flags & xfs_dfp_paused) &&
                    (ops->max_items_per_intent == 0 || dfp->dfp_count < ops->max_items_per_intent);
    if (!joinable) dfp = new_pending(tp, ops);
    list_add_tail(item, &dfp->dfp_work);
    dfp->dfp_count++;
    return dfp;
}

// Two barriers in a row would separate nothing, so the second is dropped.
void xfs_defer_queue_barrier(xfs_trans *tp) {
    xfs_defer_pending *dfp = last_pending(tp);
    if (dfp && dfp->dfp_ops == &xfs_barrier_defer_type) return;
    new_pending(tp, &xfs_barrier_defer_type);
}

// The flag is looked at when xfs_defer_finish_all takes entries off the transaction, so it has to
// be set before that. A paused entry still gets its intent; only the finishing waits.
void xfs_defer_item_pause(xfs_trans *tp, xfs_defer_pending *dfp) { dfp->dfp_flags |= xfs_dfp_paused; }

void xfs_defer_item_unpause(xfs_trans *tp, xfs_defer_pending *dfp) { dfp->dfp_flags &= ~xfs_dfp_paused; }


// ---- held resources -------------------------------------------------------------------

constexpr uint32_t xfs_trans_has_done_item = 0x80;

// Records what must survive a commit: inodes joined without lock flags, which the commit leaves
// locked, and buffers marked as held. There is room for 5 inodes and 2 buffers; one more is an
// error, and roll_once then does not roll.
int xfs_defer_hold_resources(xfs_defer_held *dres, xfs_trans *tp) {
    dres->dr_bufs = dres->dr_inos = dres->dr_ordered = 0;
    for (list_head *l = tp->t_items.next; l != &tp->t_items; l = l->next) {
        xfs_log_item *lip = xfs_container_of(l, xfs_log_item, li_trans);
        if (lip->li_type == xfs_li_inode) {
            xfs_inode_log_item *iip = reinterpret_cast<xfs_inode_log_item *>(lip);
            if (iip->ili_lock_flags) continue;
            if (dres->dr_inos >= 5) return -EFSCORRUPTED;
            // Logging the inode again in each transaction of the chain moves it forward in the
            // log, so a long chain does not pin the log tail. Buffers that are not ordered are
            // dirtied below for the same reason.
            xfslib_trans_log_inode(tp, iip->ili_inode, xfs_ilog_core);
            dres->dr_ip[dres->dr_inos++] = iip->ili_inode;
        } else if (lip->li_type == xfs_li_buf) {
            xfs_buf_log_item *bip = reinterpret_cast<xfs_buf_log_item *>(lip);
            if (!(bip->bli_flags & xfs_bli_hold)) continue;
            if (dres->dr_bufs >= 2) return -EFSCORRUPTED;
            // An ordered buffer is not dirtied here, only remembered by its index: if buffer 1 is
            // ordered, the mask is 0x2.
            if (bip->bli_flags & xfs_bli_ordered)
                dres->dr_ordered |= uint16_t(1u << dres->dr_bufs);
            else
                xfslib_trans_dirty_buf(tp, bip->bli_buf);
            dres->dr_bp[dres->dr_bufs++] = bip->bli_buf;
        }
    }
    return 0;
}

// Inodes join with lock flags 0 and buffers are held again, so the next xfs_defer_hold_resources
// finds them once more. A buffer must be joined before it can be logged or held.
void xfs_defer_rejoin_resources(xfs_trans *tp, const xfs_defer_held *dres) {
    for (unsigned i = 0; i < dres->dr_inos; i++) xfslib_trans_join_inode(tp, dres->dr_ip[i], 0);
    for (unsigned i = 0; i < dres->dr_bufs; i++) {
        xfslib_trans_join_buf(tp, dres->dr_bp[i]);
        if (dres->dr_ordered & (1u << i)) xfslib_trans_log_full_buf(tp, dres->dr_bp[i]);
        xfslib_trans_hold_buf(tp, dres->dr_bp[i]);
    }
}

int xfs_defer_drop_resources(xfs_defer_held *dres) {
    for (unsigned i = 0; i < dres->dr_inos; i++) {
        xfslib_inode_release(dres->dr_ip[i]);
        dres->dr_ip[i] = nullptr;
    }
    for (unsigned i = 0; i < dres->dr_bufs; i++) {
        xfslib_buf_release(dres->dr_bp[i]);
        dres->dr_bp[i] = nullptr;
    }
    // With the counts at zero, a second drop releases nothing.
    dres->dr_inos = dres->dr_bufs = dres->dr_ordered = 0;
    return 0;
}

// ---- finishing ---------------------------------------------------------------------

// One roll of a chain: the held resources go along into the successor.
static int roll_once(xfs_trans **tpp) {
    xfs_defer_held dres;
    // The resources are read off the item list before the roll, since the commit inside it takes
    // that list apart.
    if (xfs_defer_hold_resources(&dres, *tpp)) return -EFSCORRUPTED;
    int error = xfslib_trans_roll(tpp);
    if (error) return error;
    xfs_defer_rejoin_resources(*tpp, &dres);
    return 0;
}

// A successor dirtied by the whole-buffer relogs of the rejoin is rolled
// once more, so that each step starts with a clean transaction.
static int defer_roll(xfs_trans **tpp) {
    int error = roll_once(tpp);
    if (!error && ((*tpp)->t_flags & xfs_trans_dirty)) error = roll_once(tpp);
    return error;
}

// Returns 1 if an intent was logged, 0 if the kind made none, or a negative error.
static int make_intent(xfs_trans *tp, xfs_defer_pending *dfp, bool sort) {
    const xfs_defer_op_type *ops = dfp->dfp_ops;
    if (!ops->create_intent || ops->create_intent == xfs_defer_no_intent) return 0;
    xfs_log_item *lip = ops->create_intent(tp, &dfp->dfp_work, dfp->dfp_count, sort);
    if (!lip) return 0;
    // An error comes back encoded as one of the top 4095 addresses: -ENOMEM is pointer value -12,
    // which the casts turn back into -12.
    if (uintptr_t(lip) >= uintptr_t(-4095)) return int(intptr_t(lip));
    // Transaction and item are both marked dirty so that the commit writes the intent to the log.
    tp->t_flags |= xfs_trans_dirty;
    xfslib_trans_add_item(tp, lip);
    lip->li_flags |= xfs_li_dirty;
    dfp->dfp_intent = lip;
    return 1;
}

// Once a done item exists it answers for the intent, so the intent is aborted only without one.
// The pointer is cleared so that a second pass does not abort it again.
static void abort_intents(list_head *list) {
    for (list_head *l = list->next; l != list; l = l->next) {
        xfs_defer_pending *dfp = xfs_container_of(l, xfs_defer_pending, dfp_list);
        if (dfp->dfp_intent && !dfp->dfp_done && dfp->dfp_ops->abort_intent &&
            dfp->dfp_ops->abort_intent != xfs_defer_no_abort)
            dfp->dfp_ops->abort_intent(dfp->dfp_intent);
        dfp->dfp_intent = nullptr;
    }
}

static void cancel_items(xfs_defer_pending *dfp) {
    while (!list_empty(&dfp->dfp_work)) {
        list_head *item = dfp->dfp_work.next;
        // The item is unlinked first because cancel_item may free it.
        list_del_init(item);
        dfp->dfp_count--;
        if (dfp->dfp_ops->cancel_item) dfp->dfp_ops->cancel_item(item);
    }
}

// Frees entries without looking at their intents, so abort_intents must have run on the list
// before.
static void cancel_list(list_head *list) {
    while (!list_empty(list)) {
        xfs_defer_pending *dfp = xfs_container_of(list->next, xfs_defer_pending, dfp_list);
        list_del_init(&dfp->dfp_list);
        cancel_items(dfp);
        xfs_item_cache_free(xfs_defer_pending_cache, dfp);
    }
}

void xfs_defer_cancel(xfs_trans *tp) {
    abort_intents(&tp->t_dfops);
    cancel_list(&tp->t_dfops);
}

// Finishes the items of one entry in order: 0 when all are done (the entry
// is freed), -EAGAIN when one is only partly done (it goes back to the
// front, to be finished after the next roll), or the first error.
static int finish_pending(xfs_trans *tp, xfs_defer_pending *dfp) {
    // Kept in a local because the entry may already be freed when finish_cleanup is called.
    const xfs_defer_op_type *ops = dfp->dfp_ops;
    void *state = nullptr;
    int error = 0;
    if (dfp->dfp_intent) {
        tp->t_flags |= xfs_trans_dirty;
        if (ops->create_done) {
            // The done item is made before the loop, while the count still covers all the items of
            // the intent.
            xfs_log_item *done = ops->create_done(tp, dfp->dfp_intent, dfp->dfp_count);
            if (done) {
                tp->t_flags |= xfs_trans_has_done_item;
                xfslib_trans_add_item(tp, done);
                done->li_flags |= xfs_li_dirty;
                dfp->dfp_done = done;
            }
        }
    }
    bool all_done = true;
    while (!list_empty(&dfp->dfp_work)) {
        list_head *item = dfp->dfp_work.next;
        // The item leaves the list before finish_item, which may free it. After a hard error it is
        // not put back, so a later cancel reaches only the items behind it.
        list_del_init(item);
        dfp->dfp_count--;
        if (ops->finish_item == xfs_defer_barrier_finish) {
            // A barrier never holds items; one that did could not be finished.
            if (ops->cancel_item) ops->cancel_item(item);
            error = -EFSCORRUPTED;
            all_done = false;
            break;
        }
        error = ops->finish_item(tp, dfp->dfp_done, item, &state);
        if (error == -EAGAIN) {
            // Of 5 items, say 2 are finished and the third is partly done: it returns to the front
            // and the count is 3 again. The done item closes the old intent, and a new intent for
            // the 3 goes into the same transaction, so the log always names the work that is left.
            list_add(item, &dfp->dfp_work);
            dfp->dfp_count++;
            dfp->dfp_intent = nullptr;
            dfp->dfp_done = nullptr;
            int e = make_intent(tp, dfp, false);
            // Failing to log the new intent replaces -EAGAIN, which ends the chain instead of
            // retrying.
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
    // Releases the state shared by the finish_item calls, on every outcome; after a partly done
    // item it is passed -EAGAIN.
    if (ops->finish_cleanup) ops->finish_cleanup(tp, state, error);
    return error;
}

static void append_list(list_head *from, list_head *to) {
    while (!list_empty(from)) {
        list_head *l = from->next;
        list_del_init(l);
        list_add_tail(l, to);
    }
}

// Each round logs intents for new entries, sets paused ones aside, rolls if needed and finishes
// the first pending entry. On success *tpp may still carry the uncommitted changes of the last
// step.
int xfs_defer_finish_all(xfs_trans **tpp) {
    list_head pending, paused;
    list_init(&pending);
    list_init(&paused);
    bool worked = false, committed = false;
    int error = 0;
    for (;;) {
        xfs_trans *tp = *tpp;
        if (list_empty(&pending) && list_empty(&tp->t_dfops)) break;
        bool intents = false;
        // All new entries get their intents, paused ones too, before any is worked on, so that a
        // crash in the middle of the chain leaves a record of the rest in the log.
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
            // The next link is read first, because moving the entry to the paused list overwrites
            // its own.
            list_head *next = l->next;
            if (xfs_container_of(l, xfs_defer_pending, dfp_list)->dfp_flags & xfs_dfp_paused) {
                list_del_init(l);
                list_add_tail(l, &paused);
            }
            l = next;
        }
        // New work goes before older work: a step's follow-ups run first.
        list_splice_init(&tp->t_dfops, &pending);
        // Checked only after the splice, so that on failure every entry is on one of the two local
        // lists for the cleanup below.
        if (error) break;
        // Intents must be committed before their work starts, and each step before the next one. A
        // first round without intents needs no roll and works in the caller's transaction.
        if (intents || worked) {
            // Noted before the roll, while the dirty flag still tells whether this transaction has
            // changes to commit.
            if ((*tpp)->t_flags & xfs_trans_dirty) committed = true;
            error = defer_roll(tpp);
            if (error) break;
        }
        if (list_empty(&pending)) break;
        worked = true;
        error = finish_pending(*tpp, xfs_container_of(pending.next, xfs_defer_pending, dfp_list));
        if (error && error != -EAGAIN) break;
        // After -EAGAIN the entry is still first in pending, so the next round rolls and carries
        // on with it.
        error = 0;
    }
    if (error) {
        // Paused entries are cancelled along with the rest. The xfs_defer_cancel below covers work
        // that the failed step queued on the transaction itself.
        append_list(&paused, &pending);
        abort_intents(&pending);
        cancel_list(&pending);
        xfs_defer_cancel(*tpp);
        // Changes an earlier step committed sit in the buffer cache, half a
        // chain that cannot be undone: the transaction now counts as dirty,
        // so cancelling it stops everything from reaching the disk.
        if (committed) (*tpp)->t_flags |= xfs_trans_dirty;
        return error;
    }
    // Paused entries go back to the transaction in their old order, for a later finish.
    append_list(&paused, &(*tpp)->t_dfops);
    return 0;
}

int xfs_defer_finish(xfs_trans **tpp) {
    int error = xfs_defer_finish_all(tpp);
    if (error) return error;
    // The last step's changes are committed here, so the caller goes on with a fresh transaction.
    // The low-space flag is dropped only when the whole chain has succeeded.
    if ((*tpp)->t_flags & xfs_trans_dirty) {
        error = roll_once(tpp);
        if (error) return error;
    }
    (*tpp)->t_flags &= ~xfs_trans_lowmode;
    return 0;
}

void xfs_defer_move(xfs_trans *dtp, xfs_trans *stp) {
    // The source's work goes before the destination's own, order kept.
    list_splice_init(&stp->t_dfops, &dtp->t_dfops);
    // The low-space flag goes with the work; a flag already set on the destination stays.
    dtp->t_flags |= stp->t_flags & xfs_trans_lowmode;
    stp->t_flags &= ~xfs_trans_lowmode;
}

// ---- captured chains and single entries --------------------------------------------

int xfs_defer_capture_commit(xfs_trans *tp, list_head *capture_list) {
    if (list_empty(&tp->t_dfops)) return xfslib_trans_commit(tp);
    for (list_head *l = tp->t_dfops.next; l != &tp->t_dfops; l = l->next) {
        xfs_defer_pending *dfp = xfs_container_of(l, xfs_defer_pending, dfp_list);
        // Entries without an intent get one in this transaction, so its commit also records the
        // work being put off.
        if (dfp->dfp_intent) continue;
        int error = make_intent(tp, dfp, true);
        if (error < 0) {
            xfslib_trans_cancel(tp);
            return error;
        }
    }
    xfs_defer_capture *dfc = static_cast<xfs_defer_capture *>(xfs_malloc(sizeof(xfs_defer_capture), xfs_malloc_zero));
    list_init(&dfc->dfc_list);
    list_init(&dfc->dfc_dfops);
    // The entries leave the transaction before the commit, which makes the capture their owner.
    list_splice_init(&tp->t_dfops, &dfc->dfc_dfops);
    dfc->dfc_tpflags = tp->t_flags & xfs_trans_lowmode;
    tp->t_flags &= ~xfs_trans_lowmode;
    // What was not used is kept for the resuming transaction: 100 blocks reserved and 30 used
    // leave 70. The log reservation is kept whole.
    dfc->dfc_blkres = tp->t_blk_res - tp->t_blk_res_used;
    dfc->dfc_rtxres = tp->t_rtx_res - tp->t_rtx_res_used;
    dfc->dfc_logres = tp->t_log_res;
    xfs_defer_hold_resources(&dfc->dfc_held, tp);
    // Extra references keep the inodes and buffers alive past the commit. They are given back by a
    // discard or, for the inodes, by the caller of a resume.
    for (unsigned i = 0; i < dfc->dfc_held.dr_inos; i++) dfc->dfc_held.dr_ip[i]->i_count++;
    for (unsigned i = 0; i < dfc->dfc_held.dr_bufs; i++) xfslib_buf_hold(dfc->dfc_held.dr_bp[i]);
    int error = xfslib_trans_commit(tp);
    if (error) {
        // The capture is on no list yet; its link was initialised to point to itself, so unlinking
        // it in the discard does no harm.
        xfs_defer_capture_discard(nullptr, dfc);
        return error;
    }
    list_add_tail(&dfc->dfc_list, capture_list);
    return 0;
}

// The captured reservations are not applied here, so the caller must size tp from them before
// calling. Inodes are not locked here either.
void xfs_defer_capture_resume(xfs_defer_capture *dfc, xfs_trans *tp, xfs_defer_held *dres) {
    // The capture kept references to the buffers, not their locks, so they are locked again before
    // they join the transaction.
    for (unsigned i = 0; i < dfc->dfc_held.dr_bufs; i++) xfslib_buf_lock(dfc->dfc_held.dr_bp[i]);
    xfs_defer_rejoin_resources(tp, &dfc->dfc_held);
    *dres = dfc->dfc_held;
    dres->dr_bufs = 0;  // the transaction owns the buffers now; the caller releases the inodes
    list_splice_init(&dfc->dfc_dfops, &tp->t_dfops);
    tp->t_flags |= dfc->dfc_tpflags;
    list_del_init(&dfc->dfc_list);
    free(dfc);
}

// Intents are aborted before the entries that point to them are freed. The capture is freed too
// and must not be used afterwards.
void xfs_defer_capture_discard(xfs_mount *, xfs_defer_capture *dfc) {
    abort_intents(&dfc->dfc_dfops);
    cancel_list(&dfc->dfc_dfops);
    xfs_defer_drop_resources(&dfc->dfc_held);
    list_del_init(&dfc->dfc_list);
    free(dfc);
}

// Wraps an existing intent in an entry with no items yet. Since the intent is set, make_intent is
// not run for it when a chain is finished or captured.
xfs_defer_pending *xfs_defer_pending_for_intent(xfs_log_item *lip, list_head *list,
                                                const xfs_defer_op_type *ops) {
    xfs_defer_pending *dfp =
        static_cast<xfs_defer_pending *>(xfs_item_cache_zalloc(xfs_defer_pending_cache, 0));
    dfp->dfp_ops = ops;
    list_init(&dfp->dfp_work);
    list_add_tail(&dfp->dfp_list, list);
    dfp->dfp_intent = lip;
    return dfp;
}

// Applies the abort rule of abort_intents to one entry, then unlinks and frees it, so a caller
// walking the list must fetch the next link first.
void xfs_defer_pending_discard(xfs_mount *, xfs_defer_pending *dfp) {
    if (dfp->dfp_intent && !dfp->dfp_done && dfp->dfp_ops->abort_intent &&
        dfp->dfp_ops->abort_intent != xfs_defer_no_abort)
        dfp->dfp_ops->abort_intent(dfp->dfp_intent);
    list_del_init(&dfp->dfp_list);
    cancel_items(dfp);
    xfs_item_cache_free(xfs_defer_pending_cache, dfp);
}

// A kind without extra_op counts as success.
int xfs_defer_pending_run_extra(xfs_mount *, xfs_defer_pending *dfp, list_head *list) {
    return dfp->dfp_ops->extra_op ? dfp->dfp_ops->extra_op(dfp, list) : 0;
}


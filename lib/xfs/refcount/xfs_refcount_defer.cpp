// Deferred reference-count work: the work item and its cache, queueing
// count changes and copy-on-write staging, the "refcount" kind of deferred
// work (an adjustment that runs out of log space continues in the next
// transaction), the finish step and the recovery of left-over staging
// extents.
#include "xfs_refcount.h"

#include "ag/xfs_ag_resv.h"
#include "ag/xfs_agf.h"
#include "alloc/xfs_alloc.h"
#include "alloc/xfs_rmap.h"
#include "alloc/xfs_rmap_btree.h"
#include "base/xfs_report.h"
#include "base/xfs_util.h"
#include "buffers/xfs_buf.h"
#include "format/xfs_ag.h"
#include "format/xfs_group.h"
#include "format/xfs_mount.h"
#include "xfs_refcount_btree.h"
#include "trans/xfs_defer.h"
#include "trans/xfs_trans.h"

#include <cstdlib>

// Turns requests to change reference counts into deferred items and carries them out. Each item
// pins its AG when queued; the deferred-work code then sorts the items by AG and passes them to
// refcount_finish, which shares one btree cursor among neighbours through the state pointer. An
// item with blocks left returns -EAGAIN and is kept, while any other outcome releases it, and the
// cleanup hook frees the last cursor. Recovery uses the same queue: it first collects staging
// records, then frees each extent in a transaction of its own.
static xfs_item_cache *refcount_intent_cache;

int xfs_refcount_intent_init_cache() {
    refcount_intent_cache =
        xfs_item_cache_create("xfs_refc_intent", sizeof(xfs_refcount_intent), 0, 0, nullptr);
    // Items are allocated from this cache without a further check, so a failure here has to stop
    // the setup.
    return refcount_intent_cache ? 0 : -ENOMEM;
}

void xfs_refcount_intent_destroy_cache() {
    if (refcount_intent_cache) xfs_item_cache_destroy(refcount_intent_cache);
    refcount_intent_cache = nullptr;
}

// ---- the "refcount" kind ----------------------------------------------------------------

static xfs_refcount_intent *to_ri(list_head *l) { return xfs_container_of(l, xfs_refcount_intent, ri_list); }

// Ascending by AG number: AG 2 against AG 5 gives -3 once the unsigned difference is read as
// signed.
static int group_cmp(void *, const list_head *a, const list_head *b) {
    return int32_t(to_ri(const_cast<list_head *>(a))->ri_group->xg_gno -
                   to_ri(const_cast<list_head *>(b))->ri_group->xg_gno);
}

static xfs_log_item *refcount_sort(xfs_trans *, list_head *items, unsigned, bool sort) {
    // Items of one AG end up next to each other, which lets xfs_refcount_finish_one reuse its
    // cursor, and AGFs are taken in ascending order.
    if (sort) list_merge_sort(nullptr, items, group_cmp);
    // No log item is created for this kind of work.
    return nullptr;
}

// Undoes the group reference taken in xfs_refcount_work_queue, then frees the item, which must not
// be used afterwards.
static void refcount_release(xfs_refcount_intent *ri) {
    xfs_group_put(ri->ri_group);
    xfs_item_cache_free(refcount_intent_cache, ri);
}

static void refcount_cancel(list_head *item) { refcount_release(to_ri(item)); }

static int refcount_finish(xfs_trans *tp, xfs_log_item *, list_head *item, void **state) {
    xfs_refcount_intent *ri = to_ri(item);
    int error = xfs_refcount_finish_one(tp, ri, reinterpret_cast<xfs_btree_cur **>(state));
    // Blocks remain, so the item is kept with its group reference and its range already moved
    // forward. In all other cases, including errors, it is released below.
    if (!error && ri->ri_blockcount) return -EAGAIN;
    refcount_release(ri);
    return error;
}

static void refcount_cleanup(xfs_trans *tp, void *state, int error) {
    xfs_btree_cur *cur = static_cast<xfs_btree_cur *>(state);
    if (!cur) return;
    // Read before the cursor is freed, because the cursor holds the pointer. On success the AGF
    // buffer stays with the transaction; only after an error is it released here.
    xfs_buf *agbp = cur->bc_ag.agbp;
    xfs_btree_free_cursor(cur, error);
    if (error) xfslib_trans_release_buf(tp, agbp);
}

const xfs_defer_op_type xfs_refcount_update_defer_type = {
    "refcount", 0, refcount_sort, xfs_defer_no_abort, nullptr, refcount_finish, refcount_cleanup,
    refcount_cancel, nullptr};

// ---- queueing ---------------------------------------------------------------------------

void xfs_refcount_work_queue(xfs_trans *tp, xfs_refcount_intent *ri) {
    // The AG is found from the start block, so that field must be set before this call. The
    // reference keeps the group in place until refcount_release.
    ri->ri_group = xfs_group_get_by_fsb(tp->t_mountp, ri->ri_startblock, xg_type_ag);
    xfs_defer_queue_item(tp, &ri->ri_list, &xfs_refcount_update_defer_type);
}

// All fields are filled in before queueing, because the queue step reads the start block.
static void refcount_queue(xfs_trans *tp, uint32_t type, uint64_t fsb, uint32_t len) {
    xfs_refcount_intent *ri =
        static_cast<xfs_refcount_intent *>(xfs_item_cache_zalloc(refcount_intent_cache, 0));
    list_init(&ri->ri_list);
    ri->ri_type = type;
    ri->ri_startblock = fsb;
    ri->ri_blockcount = len;
    xfs_refcount_work_queue(tp, ri);
}

void xfs_refcount_increase_extent(xfs_trans *tp, const xfs_bmbt_irec *irec) {
    // Without reflink no blocks are shared, so there is no count to keep.
    if (!xfs_has(tp->t_mountp, xfs_feat_reflink)) return;
    refcount_queue(tp, xfs_refcount_increase, irec->br_startblock, uint32_t(irec->br_blockcount));
}

void xfs_refcount_decrease_extent(xfs_trans *tp, const xfs_bmbt_irec *irec) {
    if (!xfs_has(tp->t_mountp, xfs_feat_reflink)) return;
    refcount_queue(tp, xfs_refcount_decrease, irec->br_startblock, uint32_t(irec->br_blockcount));
}

void xfs_refcount_alloc_cow_extent(xfs_trans *tp, uint64_t fsb, uint32_t len) {
    xfs_mount *mp = tp->t_mountp;
    if (!xfs_has(mp, xfs_feat_reflink)) return;
    // The staging record is queued before the reverse mapping. xfs_refcount_free_cow_extent queues
    // the two in the opposite order.
    refcount_queue(tp, xfs_refcount_alloc_cow, fsb, len);
    xfs_rmap_alloc_extent(tp, xfs_fsb_to_agno(mp, fsb), xfs_fsb_to_agbno(mp, fsb), len, xfs_rmap_own_cow);
}

void xfs_refcount_free_cow_extent(xfs_trans *tp, uint64_t fsb, uint32_t len) {
    xfs_mount *mp = tp->t_mountp;
    if (!xfs_has(mp, xfs_feat_reflink)) return;
    xfs_rmap_free_extent(tp, xfs_fsb_to_agno(mp, fsb), xfs_fsb_to_agbno(mp, fsb), len, xfs_rmap_own_cow);
    refcount_queue(tp, xfs_refcount_free_cow, fsb, len);
}

// ---- finishing one item ---------------------------------------------------------------------

// The rest of a stopped adjustment goes back into the item for the next
// transaction, after its range is checked.
static int continue_op(xfs_btree_cur *cur, xfs_refcount_intent *ri, uint32_t new_agbno) {
    const xfs_group *xg = cur->bc_group;
    // Computed in 64 bits so that a large start plus length cannot wrap and pass the check. In an
    // AG of 1000 blocks, 200 blocks left from block 900 would end at 1099 and are rejected.
    uint64_t end = uint64_t(new_agbno) + ri->ri_blockcount;
    bool bad = new_agbno < xg->xg_min_block || new_agbno >= xg->xg_block_count || end - 1 >= xg->xg_block_count ||
               end - 1 > 0xFFFFFFFFull;
    if (xfs_btree_corrupt(cur, bad, "(!xfslib_verify_agbext(pag, new_agbno, ri->ri_blockcount))",
                          "xfs_refcount_continue_op", 1446))
        return -EFSCORRUPTED;
    // The item stores a filesystem block, which the next pass converts back to an AG block. The
    // remaining length is already in place, since the adjustment updated it through its pointer.
    ri->ri_startblock = xfs_agb_to_fsb(cur->bc_mount, xg->xg_gno, new_agbno);
    return 0;
}

int xfs_refcount_finish_one(xfs_trans *tp, xfs_refcount_intent *ri, xfs_btree_cur **pcur) {
    xfs_mount *mp = tp->t_mountp;
    xfs_perag *pag = to_perag(ri->ri_group);
    uint32_t bno = xfs_fsb_to_agbno(mp, ri->ri_startblock);
    xfs_btree_cur *rcur = *pcur;
    uint32_t nr_ops = 0, shape_changes = 0;
    // A cursor works on one AG only. Its counters are carried to the next cursor, so the record of
    // work done so far is not lost at the change of AG.
    if (rcur && rcur->bc_group != ri->ri_group) {
        nr_ops = rcur->bc_refc.nr_ops;
        shape_changes = rcur->bc_refc.shape_changes;
        xfs_btree_free_cursor(rcur, 0);
        // Clearing the caller's pointer matters if the AGF read below fails: the cleanup hook
        // would otherwise free the old cursor again.
        rcur = *pcur = nullptr;
    }
    if (!rcur) {
        xfs_buf *agbp;
        int error = xfs_alloc_read_agf(pag, tp, xfs_alloc_flag_freeing, &agbp);
        if (error) return error;
        rcur = *pcur = xfs_refcountbt_cursor_new(mp, tp, agbp, pag);
        rcur->bc_refc.nr_ops = nr_ops;
        rcur->bc_refc.shape_changes = shape_changes;
    }
    int error;
    switch (ri->ri_type) {
    case xfs_refcount_increase:
    case xfs_refcount_decrease:
        // Both the start and the length move past the finished part. If 100 blocks from block 500
        // stop after 60, bno becomes 560 and ri_blockcount 40, and continue_op stores that start
        // in the item.
        error = xfs_refcount_adjust_extents(rcur, &bno, &ri->ri_blockcount,
                                            ri->ri_type == xfs_refcount_increase ? xfs_refcount_adjust_increase
                                                                                 : xfs_refcount_adjust_decrease);
        if (!error && ri->ri_blockcount) error = continue_op(rcur, ri, bno);
        return error;
    case xfs_refcount_alloc_cow:
    case xfs_refcount_free_cow:
        error = xfs_refcount_adjust_cow_extents(rcur, bno, ri->ri_blockcount,
                                                ri->ri_type == xfs_refcount_alloc_cow ? xfs_refcount_adjust_cow_alloc
                                                                                      : xfs_refcount_adjust_cow_free);
        // Staging changes are done whole and get the length by value, so it is zeroed here;
        // otherwise refcount_finish would ask for another round.
        if (!error) ri->ri_blockcount = 0;
        return error;
    default: return -EFSCORRUPTED;
    }
}

// ---- copy-on-write staging --------------------------------------------------------------------

int xfs_refcount_adjust_cow_extents(xfs_btree_cur *cur, uint32_t agbno, uint32_t aglen, int adj) {
    const char *fn = "xfs_refcount_adjust_cow_extents";
    xfs_mount *mp = cur->bc_mount;
    bool changed;
    // Cutting at both ends leaves no staging record crossing the edge of the range, so the steps
    // below handle whole records only.
    int error = xfs_refcount_split_extent(cur, xfs_refc_domain_cow, agbno, &changed);
    if (!error) error = xfs_refcount_split_extent(cur, xfs_refc_domain_cow, agbno + aglen, &changed);
    if (!error) error = xfs_refcount_merge_extents(cur, xfs_refc_domain_cow, &agbno, &aglen, adj, &changed);
    // Merging with neighbours may have covered the whole range, which leaves nothing to insert or
    // delete.
    if (error || aglen == 0) return error;
    int found_rec, found_tmp;
    error = xfs_refcount_lookup_ge(cur, xfs_refc_domain_cow, agbno, &found_rec);
    if (error) return error;
    xfs_refcount_irec ext;
    if (found_rec) {
        error = xfs_refcount_get_rec(cur, &ext, &found_rec);
        if (error) return error;
    }
    // Staging records sort last, so anything found at or after a staging key must be a staging
    // record too.
    if (xfs_btree_corrupt(cur, found_rec && ext.rc_domain != xfs_refc_domain_cow,
                          "(found_rec && ext.rc_domain != XFS_REFC_DOMAIN_COW)", fn, __LINE__))
        return -EFSCORRUPTED;
    // With no record to the right, an empty one starting just past the AG is used. New extents
    // inside the AG then pass the overlap test, while a free fails the start test.
    if (!found_rec) ext = {mp->m_sb.sb_agblocks, 0, 0, xfs_refc_domain_cow};
    if (adj == xfs_refcount_adjust_cow_alloc) {
        // The new extent must end before the next record starts. For 8 blocks at 100, a next start
        // of 108 is accepted and 107 is corruption.
        if (xfs_btree_corrupt(cur, uint64_t(agbno) + aglen > ext.rc_startblock, "(agbno + aglen > ext.rc_startblock)",
                              fn, __LINE__))
            return -EFSCORRUPTED;
        xfs_refcount_irec tmp{agbno, aglen, 1, xfs_refc_domain_cow};
        error = xfs_refcount_insert(cur, &tmp, &found_tmp);
        if (error) return error;
        return xfs_btree_corrupt(cur, found_tmp != 1, "(found_tmp != 1)", fn, __LINE__) ? -EFSCORRUPTED : 0;
    }
    // After the splits and merge, the extent being freed must match one record exactly, so that no
    // blocks outside the request lose their staging record.
    if (xfs_btree_corrupt(cur, ext.rc_startblock != agbno, "(ext.rc_startblock != agbno)", fn, __LINE__) ||
        xfs_btree_corrupt(cur, ext.rc_blockcount != aglen, "(ext.rc_blockcount != aglen)", fn, __LINE__) ||
        xfs_btree_corrupt(cur, ext.rc_refcount != 1, "(ext.rc_refcount != 1)", fn, __LINE__))
        return -EFSCORRUPTED;
    error = xfs_refcount_delete(cur, &found_rec);
    if (error) return error;
    return xfs_btree_corrupt(cur, found_rec != 1, "(found_rec != 1)", fn, __LINE__) ? -EFSCORRUPTED : 0;
}

// One left-over extent, kept in memory between the walk that finds it and the transaction that
// frees it.
struct recovery {
    list_head list;
    xfs_refcount_irec rec;
};

// Called for each record of the range query; priv is the head of the list to fill. Appending keeps
// the order of the tree. The nodes belong to the list, and the caller frees them even when a later
// record fails.
static int recover_extent(xfs_btree_cur *cur, const xfs_btree_rec *rec, void *priv) {
    const char *fn = "xfs_refcount_recover_extent";
    list_head *list = static_cast<list_head *>(priv);
    if (xfs_btree_corrupt(cur, get_be32(rec->raw + 8) != 1, "(be32_to_cpu(rec->refc.rc_refcount) != 1)", fn, __LINE__))
        return -EFSCORRUPTED;
    xfs_refcount_irec irec;
    xfs_refcount_btrec_to_irec(rec, &irec);
    if (xfs_refcount_rec_check(to_perag(cur->bc_group), &irec) ||
        xfs_btree_corrupt(cur, irec.rc_domain != xfs_refc_domain_cow, "(rr->rr_rrec.rc_domain != XFS_REFC_DOMAIN_COW)",
                          fn, __LINE__))
        return -EFSCORRUPTED;
    recovery *rr = static_cast<recovery *>(xfs_malloc(sizeof(recovery), 0));
    rr->rec = irec;
    list_add_tail(&rr->list, list);
    return 0;
}

int xfs_refcount_recover_cow_staging(xfs_mount *mp, xfs_perag *pag) {
    // Staging records sort after the shared ones by the top bit of the
    // start word, which leaves 2^31 blocks of AG to address.
    if (mp->m_sb.sb_agblocks > (1u << 30)) return -EOPNOTSUPP;
    // Extents are collected first and freed later, because freeing them changes the tree being
    // walked.
    list_head debris;
    list_init(&debris);
    xfs_trans *tp;
    int error = xfslib_trans_alloc_empty(mp, &tp);
    if (error) return error;
    xfs_buf *agbp;
    error = xfs_alloc_read_agf(pag, tp, 0, &agbp);
    if (error) {
        xfslib_trans_cancel(tp);
        return error;
    }
    xfs_btree_cur *cur = xfs_refcountbt_cursor_new(mp, tp, agbp, pag);
    xfs_btree_irec low{}, high{};
    // The two keys span the whole staging half: with the domain bit added they become 0x80000000
    // and 0xFFFFFFFF.
    low.rc = {0, 0, 0, xfs_refc_domain_cow};
    high.rc = {0x7FFFFFFF, 0, 0, xfs_refc_domain_cow};
    error = xfs_btree_query_range(cur, &low, &high, recover_extent, &debris);
    xfs_btree_free_cursor(cur, error);
    // The AGF has to be let go before the transactions below, which need it themselves.
    xfslib_trans_release_buf(tp, agbp);
    xfslib_trans_cancel(tp);
    while (!error && !list_empty(&debris)) {
        recovery *rr = xfs_container_of(debris.next, recovery, list);
        // One transaction per extent. If a later one fails, extents already committed stay freed
        // and the rest keep their staging records.
        error = xfslib_trans_alloc(mp, &mp->m_resv.tr_write, 0, 0, 0, &tp);
        if (error) break;
        uint64_t fsb = xfs_agb_to_fsb(mp, pag_agno(pag), rr->rec.rc_startblock);
        // Queues removal of the staging record and its reverse mapping; the blocks themselves are
        // queued for freeing next, in the same transaction.
        xfs_refcount_free_cow_extent(tp, fsb, rr->rec.rc_blockcount);
        error = xfs_queue_extent_free(tp, fsb, rr->rec.rc_blockcount, nullptr, xfs_ag_resv_none, 0);
        if (error) {
            xfslib_trans_cancel(tp);
            break;
        }
        error = xfslib_trans_commit(tp);
        // A failed commit has already ended the transaction, so unlike the branch above there is
        // no cancel.
        if (error) break;
        list_del_init(&rr->list);
        free(rr);
    }
    // Frees what is left after an error, including a partly filled list from a failed query, for
    // which the loop above does not run.
    while (!list_empty(&debris)) {
        recovery *rr = xfs_container_of(debris.next, recovery, list);
        list_del_init(&rr->list);
        free(rr);
    }
    return error;
}

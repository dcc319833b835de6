// Freeing extents: putting an extent back into both free-space btrees of an
// AG, merged with the free extents that touch it on either side, with the
// AG's counters and reservations; the checked entry that readies the AG
// first; queueing frees as deferred work (and the reap variants that let a
// caller cancel the free of an extent it just allocated); the work-item
// cache. A free that overlaps recorded free space is refused before either
// btree changes.
#include "xfs_extfree.h"

#include "ag/xfs_ag_resv.h"
#include "ag/xfs_agf.h"
#include "xfs_alloc.h"
#include "xfs_alloc_btree.h"
#include "xfs_rmap.h"
#include "base/xfs_report.h"
#include "base/xfs_util.h"
#include "btree/xfs_btree.h"
#include "buffers/xfs_buf.h"
#include "format/xfs_ag.h"
#include "format/xfs_group.h"
#include "format/xfs_mount.h"
#include "format/xfs_numcheck.h"
#include "trans/xfs_defer.h"
#include "trans/xfs_trans.h"

// Returns blocks to the free-space btrees, either at once or through deferred items. A deferred
// free is validated and stored in an item by xfs_defer_extent_free, then queued by
// xfs_extent_free_defer_add under one of three operation types. The finish callback of that type
// later frees the blocks: the two AG types pass through xfs_extent_free_finish_item down to
// xfs_free_ag_extent, the realtime type through a hook. Items come from the cache held here, so it
// must be created before the first free is queued. Each item holds a reference to its group until
// extent_free_cancel releases both.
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

static int corrupt(xfs_mount *mp, const char *text, const char *func, int line) {
    xfs_warn_corrupt(mp, true, text, func, line);
    return -EFSCORRUPTED;
}

// The by-block cursor finds both neighbours and is then edited in place. The by-size tree is keyed
// by length, so there the old neighbour records are deleted and one record for the merged extent
// is inserted.
int xfs_free_ag_extent(xfs_trans *tp, xfs_buf *agbp, uint32_t bno, uint32_t len,
                       const xfs_owner_info *oinfo, uint32_t type) {
    xfs_mount *mp = tp->t_mountp;
    xfs_perag *pag = to_perag(agbp->b_group);
    const char *fn = "xfs_free_ag_extent";
    xfs_btree_cur *bno_cur = nullptr, *cnt_cur = nullptr;
    uint32_t ltbno = 0, ltlen = 0, gtbno = 0, gtlen = 0, nbno, nlen;
    bool haveleft = false, haveright = false, fixup_longest;
    int i, error;
    // xfs_owner_null means that there is no reverse mapping to remove. No cursor exists yet, so a
    // failure can return directly instead of going through fail.
    if (oinfo->oi_owner != xfs_owner_null) {
        error = xfs_rmap_free(tp, agbp, pag, bno, len, oinfo);
        if (error) return error;
    }
    bno_cur = xfs_bnobt_init_cursor(mp, tp, agbp, pag);
    if ((error = xfs_alloc_lookup_le_rec(bno_cur, bno, len, &i))) goto fail;
    if (i) {
        if ((error = xfs_alloc_read_rec(bno_cur, &ltbno, &ltlen, &i))) goto fail;
        if (i != 1) { error = corrupt(mp, "(i != 1)", fn, 2086); goto fail; }
        // A left neighbour of 10 + 5 touches a free at block 15. An end beyond bno means that some
        // of these blocks are already free. The sum is 64-bit so that it cannot wrap.
        if (uint64_t(ltbno) + ltlen == bno) {
            haveleft = true;
        } else if (uint64_t(ltbno) + ltlen > bno) {
            error = corrupt(mp, "(ltbno + ltlen > bno)", fn, 2102);
            goto fail;
        }
    }
    // One step on from the left neighbour, or from before the first record if there was none, lies
    // the right neighbour. The branches below depend on the cursor standing there or past the last
    // record.
    if ((error = xfs_btree_increment(bno_cur, 0, &i))) goto fail;
    if (i) {
        if ((error = xfs_alloc_read_rec(bno_cur, &gtbno, &gtlen, &i))) goto fail;
        if (i != 1) { error = corrupt(mp, "(i != 1)", fn, 2121); goto fail; }
        if (uint64_t(bno) + len == gtbno) {
            haveright = true;
        } else if (uint64_t(bno) + len > gtbno) {
            error = corrupt(mp, "(bno + len > gtbno)", fn, 2137);
            goto fail;
        }
    }
    cnt_cur = xfs_cntbt_init_cursor(mp, tp, agbp, pag);
    // Freeing 15 + 3 between 10 + 5 and 18 + 4 gives 10 + 12. The by-block delete removes the
    // right neighbour under the cursor; the step back then reaches the left one, which is widened
    // in place.
    if (haveleft && haveright) {
        if ((error = xfs_alloc_lookup_eq(cnt_cur, ltbno, ltlen, &i))) goto fail;
        if (i != 1) { error = corrupt(mp, "(i != 1)", fn, 2158); goto fail; }
        if ((error = xfs_btree_delete(cnt_cur, &i))) goto fail;
        if (i != 1) { error = corrupt(mp, "(i != 1)", fn, 2165); goto fail; }
        if ((error = xfs_alloc_lookup_eq(cnt_cur, gtbno, gtlen, &i))) goto fail;
        if (i != 1) { error = corrupt(mp, "(i != 1)", fn, 2175); goto fail; }
        if ((error = xfs_btree_delete(cnt_cur, &i))) goto fail;
        if (i != 1) { error = corrupt(mp, "(i != 1)", fn, 2182); goto fail; }
        if ((error = xfs_btree_delete(bno_cur, &i))) goto fail;
        if (i != 1) { error = corrupt(mp, "(i != 1)", fn, 2192); goto fail; }
        if ((error = xfs_btree_decrement(bno_cur, 0, &i))) goto fail;
        if (i != 1) { error = corrupt(mp, "(i != 1)", fn, 2202); goto fail; }
        nbno = ltbno;
        nlen = len + ltlen + gtlen;
        if ((error = xfs_alloc_update_rec(bno_cur, nbno, nlen))) goto fail;
    } else if (haveleft) {
        if ((error = xfs_alloc_lookup_eq(cnt_cur, ltbno, ltlen, &i))) goto fail;
        if (i != 1) { error = corrupt(mp, "(i != 1)", fn, 2247); goto fail; }
        if ((error = xfs_btree_delete(cnt_cur, &i))) goto fail;
        if (i != 1) { error = corrupt(mp, "(i != 1)", fn, 2254); goto fail; }
        // The cursor stands one position past the left neighbour, so without this step the wrong
        // record would be rewritten.
        if ((error = xfs_btree_decrement(bno_cur, 0, &i))) goto fail;
        if (i != 1) { error = corrupt(mp, "(i != 1)", fn, 2265); goto fail; }
        nbno = ltbno;
        nlen = len + ltlen;
        if ((error = xfs_alloc_update_rec(bno_cur, nbno, nlen))) goto fail;
    } else if (haveright) {
        if ((error = xfs_alloc_lookup_eq(cnt_cur, gtbno, gtlen, &i))) goto fail;
        if (i != 1) { error = corrupt(mp, "(i != 1)", fn, 2285); goto fail; }
        if ((error = xfs_btree_delete(cnt_cur, &i))) goto fail;
        if (i != 1) { error = corrupt(mp, "(i != 1)", fn, 2292); goto fail; }
        nbno = bno;
        nlen = len + gtlen;
        // The cursor is already on the right neighbour. Moving its start down to bno keeps the
        // by-block order, since no free record lies between.
        if ((error = xfs_alloc_update_rec(bno_cur, nbno, nlen))) goto fail;
    } else {
        nbno = bno;
        nlen = len;
        // The insert takes its record from bc_rec, and the cursor already stands where the new one
        // belongs.
        bno_cur->bc_rec.a.ar_startblock = bno;
        bno_cur->bc_rec.a.ar_blockcount = len;
        if ((error = xfslib_btree_insert(bno_cur, &i))) goto fail;
        if (i != 1) { error = corrupt(mp, "(i != 1)", fn, 2315); goto fail; }
    }
    xfs_btree_free_cursor(bno_cur, 0);
    // Cleared so that a later failure does not free this cursor twice.
    bno_cur = nullptr;
    // This lookup must find nothing, or the insert would make a duplicate. It also brings the
    // cursor to the place for the insert.
    if ((error = xfs_alloc_lookup_eq(cnt_cur, nbno, nlen, &i))) goto fail;
    if (i != 0) { error = corrupt(mp, "(i != 0)", fn, 2333); goto fail; }
    {
        xfs_buf *bp;
        xfs_btree_block *block = xfs_btree_level_block(cnt_cur, 0, &bp);
        xfs_btree_ptr sib;
        xfs_btree_get_sibling(cnt_cur, block, &sib, xfs_bb_rightsib);
        // The by-size tree ends with the longest extent, so only an insert into the last leaf can
        // change that value. This is asked before the insert, which may split the leaf.
        fixup_longest = xfs_btree_ptr_is_null(cnt_cur, &sib);
    }
    if ((error = xfslib_btree_insert(cnt_cur, &i))) goto fail;
    if (i != 1) { error = corrupt(mp, "(i != 1)", fn, 2342); goto fail; }
    if (fixup_longest && (error = xfs_alloc_refresh_longest(cnt_cur))) goto fail;
    xfs_btree_free_cursor(cnt_cur, 0);
    {
        // The counter grows by len, not nlen, because the neighbours were already counted as free.
        int e = xfs_alloc_update_freeblks(tp, agbp, len);
        xfs_ag_resv_free_extent(pag, type, tp, len);
        return e ? -EFSCORRUPTED : 0;
    }
fail:
    if (error == -EFSCORRUPTED && bno_cur) xfs_health_mark_btree(bno_cur);
    if (bno_cur) xfs_btree_free_cursor(bno_cur, error);
    if (cnt_cur) xfs_btree_free_cursor(cnt_cur, error);
    return error;
}

// The freelist is put in order first, which also yields the AGF buffer that the bounds check and
// the free rely on. From then on, each failure releases that buffer here.
int __xfs_free_extent(xfs_trans *tp, xfs_perag *pag, uint32_t agbno, uint32_t len,
                      const xfs_owner_info *oinfo, uint32_t type, bool skip_discard) {
    xfs_mount *mp = tp->t_mountp;
    xfs_buf *agbp;
    int error = xfs_alloc_fix_freelist_for_free(tp, pag, &agbp);
    if (error) {
        if (error == -EFSCORRUPTED || error == -EFSBADCRC) xfs_health_mark_group(&pag->pag_group, 0x10);
        return error;
    }
    if (!agbp) return -EFSCORRUPTED;
    const xfs_agf *agf = static_cast<const xfs_agf *>(agbp->b_addr);
    if (agbno >= mp->m_sb.sb_agblocks) {
        error = corrupt(mp, "(agbno >= mp->m_sb.sb_agblocks)", "__xfs_free_extent", 4008);
    } else if (uint64_t(agbno) + len > agf->agf_length.get()) {
        error = corrupt(mp, "(agbno + len > be32_to_cpu(agf->agf_length))", "__xfs_free_extent", 4015);
    }
    if (error) {
        xfs_health_mark_group(&pag->pag_group, 0x10);
        xfslib_trans_release_buf(tp, agbp);
        return error;
    }
    error = xfs_free_ag_extent(tp, agbp, agbno, len, oinfo, type);
    if (error) xfslib_trans_release_buf(tp, agbp);
    return error;
}

// ---- deferred frees -------------------------------------------------------------------

constexpr uint32_t xefi_skip_discard = 0x1;
// This flag and the next carry the owner's flags in the item, so that the finish step can rebuild
// an xfs_owner_info.
constexpr uint32_t xefi_attr_fork = 0x2;
constexpr uint32_t xefi_bmbt_block = 0x4;
// An item marked this way still runs through its queue and is released, but its blocks stay
// allocated.
constexpr uint32_t xefi_cancelled = 0x8;
constexpr uint32_t xefi_realtime = 0x10;

// The range is checked before the item is allocated, so a refusal leaves nothing to undo. Success
// means only that the free is queued; the btrees change when the item is finished.
int xfs_defer_extent_free(xfs_trans *tp, uint64_t bno, uint32_t len, const xfs_owner_info *oinfo,
                          uint32_t type, uint32_t free_flags, xfs_defer_pending **dfpp) {
    xfs_mount *mp = tp->t_mountp;
    bool rt = free_flags & xfs_free_extent_realtime;
    if (rt) {
        if (type != xfs_ag_resv_none) return -EFSCORRUPTED;
        if (!xfs_verify_rtbext(mp, bno, len))
            return corrupt(mp, "(!xfs_verify_rtbext(mp, bno, len))", "xfs_defer_extent_free", 2652);
    } else if (!xfslib_verify_fsbext(mp, bno, len)) {
        return corrupt(mp, "(!xfslib_verify_fsbext(mp, bno, len))", "xfs_defer_extent_free", 2655);
    }
    xfs_extfree_item *xefi = static_cast<xfs_extfree_item *>(xfs_item_cache_zalloc(xfs_extfree_intent_cache, 0));
    xefi->xefi_startblock = bno;
    xefi->xefi_blockcount = len;
    xefi->xefi_agresv = rt ? 0 : type;
    if (free_flags & xfs_free_extent_skip_discard) xefi->xefi_flags |= xefi_skip_discard;
    if (rt) xefi->xefi_flags |= xefi_realtime;
    if (oinfo) {
        if (oinfo->oi_flags & xfs_owner_info_attr_fork) xefi->xefi_flags |= xefi_attr_fork;
        if (oinfo->oi_flags & xfs_owner_info_bmbt_block) xefi->xefi_flags |= xefi_bmbt_block;
        xefi->xefi_owner = oinfo->oi_owner;
    } else {
        // A missing owner becomes xfs_owner_null, which later makes xfs_free_ag_extent skip the
        // reverse mapping.
        xefi->xefi_owner = xfs_owner_null;
    }
    xfs_defer_pending *dfp;
    xfs_extent_free_defer_add(tp, xefi, &dfp);
    if (dfpp) *dfpp = dfp;
    return 0;
}

int xfs_queue_extent_free(xfs_trans *tp, uint64_t bno, uint32_t len, const xfs_owner_info *oinfo,
                          uint32_t type, uint32_t free_flags) {
    return xfs_defer_extent_free(tp, bno, len, oinfo, type, free_flags, nullptr);
}

// Queues the free of a new allocation but holds it back. The caller ends the pause with
// xfs_alloc_cancel_reap to keep the blocks or xfs_alloc_commit_reap to let them go. dfpp must not
// be null, since it is read below.
int xfs_alloc_schedule_reap(xfs_alloc_arg *args, uint32_t free_flags, xfs_defer_pending **dfpp) {
    int error = xfs_defer_extent_free(args->tp, args->fsbno, args->len, &args->oinfo, args->resv,
                                      free_flags, dfpp);
    if (error) return error;
    xfs_defer_item_pause(args->tp, *dfpp);
    return 0;
}

// Items are not taken off the list: each is marked, and the normal finish path then discards it.
// The marks must be set before the pause is lifted, or an item could run unmarked and free blocks
// that are in use.
void xfs_alloc_cancel_reap(xfs_trans *tp, xfs_defer_pending *dfp) {
    if (!dfp) return;
    for (list_head *l = dfp->dfp_work.next; l != &dfp->dfp_work; l = l->next)
        xfs_container_of(l, xfs_extfree_item, xefi_list)->xefi_flags |= xefi_cancelled;
    xfs_defer_item_unpause(tp, dfp);
}

void xfs_alloc_commit_reap(xfs_trans *tp, xfs_defer_pending *dfp) {
    if (dfp) xfs_defer_item_unpause(tp, dfp);
}

int xfs_extent_free_finish_item(xfs_trans *tp, xfs_extfree_item *xefi, bool agfl) {
    xfs_mount *mp = tp->t_mountp;
    if (xefi->xefi_flags & xefi_cancelled) return 0;
    xfs_owner_info oinfo{xefi->xefi_owner, 0, 0};
    if (xefi->xefi_flags & xefi_attr_fork) oinfo.oi_flags |= xfs_owner_info_attr_fork;
    if (xefi->xefi_flags & xefi_bmbt_block) oinfo.oi_flags |= xfs_owner_info_bmbt_block;
    xfs_perag *pag = to_perag(xefi->xefi_group);
    uint32_t agbno = xfs_fsb_to_agbno(mp, xefi->xefi_startblock);
    if (!agfl)
        return __xfs_free_extent(tp, pag, agbno, xefi->xefi_blockcount, &oinfo, xfs_ag_resv_none,
                                 xefi->xefi_flags & xefi_skip_discard);
    // A freelist block takes a shorter way: the AGF is read and exactly one block is freed,
    // without the freelist step that __xfs_free_extent makes first.
    xfs_buf *agbp;
    int error = xfs_alloc_read_agf(pag, tp, 0, &agbp);
    if (error) return error;
    return xfs_free_ag_extent(tp, agbp, agbno, 1, &oinfo, xfs_ag_resv_agfl);
}

// Group 3 against group 5 gives -2, so lower groups come first. Visiting AGs in ascending order is
// the usual XFS rule for locking several AG headers without deadlock.
static int group_cmp(void *, const list_head *a, const list_head *b) {
    const xfs_extfree_item *x = xfs_container_of(const_cast<list_head *>(a), xfs_extfree_item, xefi_list);
    const xfs_extfree_item *y = xfs_container_of(const_cast<list_head *>(b), xfs_extfree_item, xefi_list);
    return int32_t(x->xefi_group->xg_gno - y->xefi_group->xg_gno);
}

static xfs_log_item *extent_free_sort(xfs_trans *, list_head *items, unsigned, bool sort) {
    if (sort) list_merge_sort(nullptr, items, group_cmp);
    return nullptr;
}

// This also ends items that finished normally. It drops the group reference taken in
// xfs_extent_free_defer_add and frees the item, which must not be touched afterwards.
static void extent_free_cancel(list_head *item) {
    xfs_extfree_item *xefi = xfs_container_of(item, xfs_extfree_item, xefi_list);
    if (xefi->xefi_group) xfs_group_put(xefi->xefi_group);
    xfs_item_cache_free(xfs_extfree_intent_cache, xefi);
}

// A free the allocator could not do yet (-EAGAIN) keeps its item for the
// next transaction; anything else releases it.
static int extent_free_finish(xfs_trans *tp, xfs_log_item *, list_head *item, void **) {
    xfs_extfree_item *xefi = xfs_container_of(item, xfs_extfree_item, xefi_list);
    int error = xfs_extent_free_finish_item(tp, xefi, false);
    if (error == -EAGAIN) return error;
    extent_free_cancel(item);
    return error;
}

static int agfl_free_finish(xfs_trans *tp, xfs_log_item *, list_head *item, void **) {
    xfs_extfree_item *xefi = xfs_container_of(item, xfs_extfree_item, xefi_list);
    int error = xfs_extent_free_finish_item(tp, xefi, true);
    // There is no -EAGAIN case as in extent_free_finish: the item is released whatever the result.
    extent_free_cancel(item);
    return error;
}

// Realtime frees go to the realtime bitmap (start-up installs its code).
int (*xfs_rtextent_free_item)(xfs_trans *tp, xfs_extfree_item *xefi);

static int rtextent_free_finish(xfs_trans *tp, xfs_log_item *, list_head *item, void **) {
    xfs_extfree_item *xefi = xfs_container_of(item, xfs_extfree_item, xefi_list);
    // The mark is tested here because realtime items do not pass through
    // xfs_extent_free_finish_item.
    if (xefi->xefi_flags & xefi_cancelled) {
        extent_free_cancel(item);
        return 0;
    }
    // With no hook installed the free fails with -EFSCORRUPTED, and the item is still released.
    int error = xfs_rtextent_free_item ? xfs_rtextent_free_item(tp, xefi) : -EFSCORRUPTED;
    if (error == -EAGAIN) return error;
    extent_free_cancel(item);
    return error;
}

// The three types share sorting and release; they differ in their names and finish functions.
const xfs_defer_op_type xfs_extent_free_defer_type = {
    "extent_free", 0, extent_free_sort, xfs_defer_no_abort, nullptr, extent_free_finish, nullptr,
    extent_free_cancel, nullptr};
const xfs_defer_op_type xfs_agfl_free_defer_type = {
    "agfl_free", 0, extent_free_sort, xfs_defer_no_abort, nullptr, agfl_free_finish, nullptr,
    extent_free_cancel, nullptr};
const xfs_defer_op_type xfs_rtextent_free_defer_type = {
    "rtextent_free", 0, extent_free_sort, xfs_defer_no_abort, nullptr, rtextent_free_finish, nullptr,
    extent_free_cancel, nullptr};


// The group must be set before queueing, since sorting compares group numbers and the finish step
// gets its perag from it. The realtime flag is tested before the reservation type when the
// operation type is chosen.
void xfs_extent_free_defer_add(xfs_trans *tp, xfs_extfree_item *xefi, xfs_defer_pending **dfpp) {
    xfs_mount *mp = tp->t_mountp;
    bool rt = xefi->xefi_flags & xefi_realtime;
    xefi->xefi_group = xfs_group_get_by_fsb(mp, xefi->xefi_startblock, rt ? xg_type_rtg : xg_type_ag);
    const xfs_defer_op_type *ops = rt ? &xfs_rtextent_free_defer_type
                                   : xefi->xefi_agresv == xfs_ag_resv_agfl ? &xfs_agfl_free_defer_type
                                                                           : &xfs_extent_free_defer_type;
    *dfpp = xfs_defer_queue_item(tp, &xefi->xefi_list, ops);
}

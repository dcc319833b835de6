// Deferred reverse-mapping work: the work item and its cache, queueing from
// mapping changes and allocations, the "rmap" kind of deferred work (one
// cursor kept across the items of one AG), the finish step, and the
// read-only queries over the btree.
#include "xfs_rmap.h"

#include "xfs_alloc.h"
#include "xfs_rmap_btree.h"
#include "base/xfs_report.h"
#include "base/xfs_util.h"
#include "buffers/xfs_buf.h"
#include "format/xfs_ag.h"
#include "format/xfs_group.h"
#include "format/xfs_mount.h"
#include "inode/xfs_inode.h"
#include "trans/xfs_defer.h"
#include "trans/xfs_trans.h"

#include <cstring>

// Carries a mapping change from the moment it is queued to its update of the AG's btree. Queueing
// copies the mapping into an item and takes a reference on the AG; sorting groups items by AG so
// that a run of them can share one cursor, which travels between finish calls in the state pointer
// until cleanup frees it. Finishing and cancelling both release the item. The record walks decode
// and check a record before a callback sees it, and owner counting is a callback on such a walk.
// The item cache must be created before the first item is queued.
static xfs_item_cache *rmap_intent_cache;

int xfs_rmap_intent_init_cache() {
    rmap_intent_cache = xfs_item_cache_create("xfs_rmap_intent", sizeof(xfs_rmap_intent), 0, 0, nullptr);
    return rmap_intent_cache ? 0 : -ENOMEM;
}

void xfs_rmap_intent_destroy_cache() {
    if (rmap_intent_cache) xfs_item_cache_destroy(rmap_intent_cache);
    // Clearing the pointer lets this be called again without destroying the cache twice.
    rmap_intent_cache = nullptr;
}

// ---- the "rmap" kind ------------------------------------------------------------------

static xfs_rmap_intent *to_ri(list_head *l) { return xfs_container_of(l, xfs_rmap_intent, ri_list); }

static int group_cmp(void *, const list_head *a, const list_head *b) {
    // The difference is read as signed, so AG 2 against AG 5 gives -3 and sorts first.
    return int32_t(to_ri(const_cast<list_head *>(a))->ri_group->xg_gno -
                   to_ri(const_cast<list_head *>(b))->ri_group->xg_gno);
}

static xfs_log_item *rmap_sort(xfs_trans *, list_head *items, unsigned, bool sort) {
    if (sort) list_merge_sort(nullptr, items, group_cmp);
    // Returns no log item, since this kind of work creates none; rmap_finish ignores that argument
    // too.
    return nullptr;
}

static void rmap_release(xfs_rmap_intent *ri) {
    xfs_group_put(ri->ri_group);
    xfs_item_cache_free(rmap_intent_cache, ri);
}

static void rmap_cancel(list_head *item) { rmap_release(to_ri(item)); }

static int rmap_finish(xfs_trans *tp, xfs_log_item *, list_head *item, void **state) {
    xfs_rmap_intent *ri = to_ri(item);
    int error = xfs_rmap_finish_one(tp, ri, reinterpret_cast<xfs_btree_cur **>(state));
    // The item is released whether or not the change succeeded, so nothing may use it after this
    // call. The state pointer doubles as the cursor slot that xfs_rmap_finish_one reads and
    // updates.
    rmap_release(ri);
    return error;
}

// The cursor kept between items goes at the end of the entry; after a
// failure the AGF it used leaves the transaction with it.
static void rmap_cleanup(xfs_trans *tp, void *state, int error) {
    xfs_btree_cur *cur = static_cast<xfs_btree_cur *>(state);
    if (!cur) return;
    // Read before the cursor is freed, because the buffer pointer is stored inside it.
    xfs_buf *agbp = cur->bc_ag.agbp;
    xfs_btree_free_cursor(cur, error);
    if (error && agbp) xfslib_trans_release_buf(tp, agbp);
}

const xfs_defer_op_type xfs_rmap_update_defer_type = {
    "rmap", 0, rmap_sort, xfs_defer_no_abort, nullptr, rmap_finish, rmap_cleanup, rmap_cancel, nullptr};

// ---- queueing ---------------------------------------------------------------------------

void xfs_rmap_work_queue(xfs_trans *tp, xfs_rmap_intent *ri) {
    // This reference keeps the AG in place until rmap_release drops it.
    ri->ri_group = xfs_group_get_by_fsb(tp->t_mountp, ri->ri_bmap.br_startblock, xg_type_ag);
    xfs_defer_queue_item(tp, &ri->ri_list, &xfs_rmap_update_defer_type);
}

static void rmap_queue(xfs_trans *tp, uint32_t type, int whichfork, uint64_t owner, const xfs_bmbt_irec *bmap) {
    xfs_rmap_intent *ri = static_cast<xfs_rmap_intent *>(xfs_item_cache_zalloc(rmap_intent_cache, 0));
    list_init(&ri->ri_list);
    ri->ri_type = type;
    ri->ri_whichfork = whichfork;
    ri->ri_owner = owner;
    // The mapping is copied, so the caller's may be a local variable, as it is in rmap_ag_extent.
    ri->ri_bmap = *bmap;
    xfs_rmap_work_queue(tp, ri);
}

// Blocks in the data fork of a reflinked inode may have several owners, whose records can overlap.
// Such changes need the shared variants; the attribute fork does not share blocks.
static bool reflinked_data(const xfs_inode *ip, int whichfork) {
    return whichfork == xfs_data_fork && (ip->i_diflags2 & xfs_diflag2_reflink);
}

void xfs_rmap_map_extent(xfs_trans *tp, xfs_inode *ip, int whichfork, const xfs_bmbt_irec *imap) {
    // Extents in the copy-on-write fork are not yet part of the file, so they are not recorded
    // under its inode number.
    if (!xfs_has(tp->t_mountp, xfs_feat_rmapbt) || whichfork == xfs_cow_fork) return;
    rmap_queue(tp, reflinked_data(ip, whichfork) ? xfs_rmap_op_map_shared : xfs_rmap_op_map, whichfork, ip->i_ino, imap);
}

void xfs_rmap_unmap_extent(xfs_trans *tp, xfs_inode *ip, int whichfork, const xfs_bmbt_irec *imap) {
    if (!xfs_has(tp->t_mountp, xfs_feat_rmapbt) || whichfork == xfs_cow_fork) return;
    rmap_queue(tp, reflinked_data(ip, whichfork) ? xfs_rmap_op_unmap_shared : xfs_rmap_op_unmap, whichfork, ip->i_ino,
               imap);
}

void xfs_rmap_convert_extent(xfs_mount *mp, xfs_trans *tp, xfs_inode *ip, int whichfork,
                             const xfs_bmbt_irec *imap) {
    if (!xfs_has(mp, xfs_feat_rmapbt) || whichfork == xfs_cow_fork) return;
    rmap_queue(tp, reflinked_data(ip, whichfork) ? xfs_rmap_op_convert_shared : xfs_rmap_op_convert, whichfork,
               ip->i_ino, imap);
}

static void rmap_ag_extent(xfs_trans *tp, uint32_t type, uint32_t agno, uint32_t bno, uint32_t len,
                           uint64_t owner) {
    if (!xfs_has(tp->t_mountp, xfs_feat_rmapbt)) return;
    // The AG block becomes a filesystem block because items carry one; the finish step turns it
    // back. The offset is zero and the state is written, as suits an extent without a file
    // position.
    xfs_bmbt_irec bmap{0, xfs_agb_to_fsb(tp->t_mountp, agno, bno), len, 0};
    rmap_queue(tp, type, xfs_data_fork, owner, &bmap);
}

void xfs_rmap_alloc_extent(xfs_trans *tp, uint32_t agno, uint32_t bno, uint32_t len, uint64_t owner) {
    rmap_ag_extent(tp, xfs_rmap_op_alloc, agno, bno, len, owner);
}

void xfs_rmap_free_extent(xfs_trans *tp, uint32_t agno, uint32_t bno, uint32_t len, uint64_t owner) {
    rmap_ag_extent(tp, xfs_rmap_op_free, agno, bno, len, owner);
}

// ---- queries ------------------------------------------------------------------------------

int xfs_rmap_compare(const xfs_rmap_irec *a, const xfs_rmap_irec *b) {
    auto word = [](const xfs_rmap_irec *r) {
        // Packs the offset and flags as the on-disk offset word does, but keeps the unwritten bit.
        // Two records that differ in state alone therefore compare as different.
        uint64_t w = r->rm_offset & ((uint64_t(1) << 54) - 1);
        if (r->rm_flags & xfs_rmap_attr_fork) w |= uint64_t(1) << 63;
        if (r->rm_flags & xfs_rmap_bmbt_block) w |= uint64_t(1) << 62;
        if (r->rm_flags & xfs_rmap_unwritten) w |= uint64_t(1) << 61;
        return w;
    };
    if (a->rm_startblock != b->rm_startblock) return a->rm_startblock < b->rm_startblock ? -1 : 1;
    // Owners compare as unsigned, so the special, negative ones sort after inode numbers.
    if (a->rm_owner != b->rm_owner) return a->rm_owner < b->rm_owner ? -1 : 1;
    uint64_t x = word(a), y = word(b);
    return x < y ? -1 : x > y ? 1 : 0;
}

struct query_ctx {
    xfs_rmap_query_range_fn fn;
    void *priv;
};

static int xfs_rmap_query_record(xfs_btree_cur *cur, const xfs_btree_rec *rec, void *priv) {
    query_ctx *q = static_cast<query_ctx *>(priv);
    xfs_rmap_irec irec;
    // A corrupt record ends the walk with its error before the caller's callback runs.
    int error = xfs_rmap_btrec_to_irec_checked(cur, rec, &irec);
    return error ? error : q->fn(cur, &irec, q->priv);
}

int xfs_rmap_query_range(xfs_btree_cur *cur, const xfs_rmap_irec *low, const xfs_rmap_irec *high,
                         xfs_rmap_query_range_fn fn, void *priv) {
    query_ctx q{fn, priv};
    xfs_btree_irec lo{}, hi{};
    lo.r = *low;
    hi.r = *high;
    return xfs_btree_query_range(cur, &lo, &hi, xfs_rmap_query_record, &q);
}

int xfs_rmap_query_all(xfs_btree_cur *cur, xfs_rmap_query_range_fn fn, void *priv) {
    query_ctx q{fn, priv};
    return xfs_btree_query_all(cur, xfs_rmap_query_record, &q);
}

int xfs_rmap_has_records(xfs_btree_cur *cur, uint32_t bno, uint32_t len, int *outcome) {
    xfs_btree_irec lo{}, hi{};
    lo.r.rm_startblock = bno;
    // The range is inclusive: block 10 with length 4 ends at 13. A length of zero would put the
    // end before the start.
    hi.r.rm_startblock = bno + len - 1;
    // Keys are compared on the start block alone.
    xfs_btree_key mask;
    memset(&mask, 0, sizeof mask);
    // The owner and offset fields of the mask stay zero, so records of different owners all count
    // towards coverage.
    put_be32(mask.raw, 0xFFFFFFFF);
    return xfs_btree_range_coverage(cur, &lo, &hi, &mask, outcome);
}

// State of one walk: the exact extent looked for, where to count, and whether the first mismatch
// ends the walk.
struct owner_count {
    xfs_rmap_irec good;
    xfs_rmap_matches *results;
    bool stop_on_nonmatch;
};

// True for data fork extents of inodes, the one kind that reflink lets several owners hold at
// once.
static bool shareable(const xfs_rmap_irec *r) {
    return int64_t(r->rm_owner) >= 0 && !(r->rm_flags & (xfs_rmap_attr_fork | xfs_rmap_bmbt_block));
}

static int count_owners_step(xfs_btree_cur *cur, const xfs_rmap_irec *rec, void *priv) {
    owner_count *roc = static_cast<owner_count *>(priv);
    xfs_rmap_irec check = *rec;
    bool inode_data = int64_t(check.rm_owner) >= 0 && !(check.rm_flags & xfs_rmap_bmbt_block);
    // A record may start before or end after the range, so a copy is trimmed to it before
    // comparing. For a range of 10 blocks at 100, a file record at 95 with count 20 and offset 50
    // becomes start 100, count 15, offset 55, and the end is then cut to count 10.
    if (check.rm_startblock < roc->good.rm_startblock) {
        uint32_t delta = roc->good.rm_startblock - check.rm_startblock;
        check.rm_blockcount -= delta;
        check.rm_startblock += delta;
        if (inode_data) check.rm_offset += delta;
    }
    // Computed in 64 bits so that an extent near the top of the 32-bit block range does not wrap.
    uint64_t good_end = uint64_t(roc->good.rm_startblock) + roc->good.rm_blockcount;
    if (uint64_t(check.rm_startblock) + check.rm_blockcount > good_end)
        check.rm_blockcount = uint32_t(good_end - check.rm_startblock);
    // The unwritten flag is left out: the owner matches whatever the state of its extent.
    unsigned keyflags = xfs_rmap_attr_fork | xfs_rmap_bmbt_block;
    if (check.rm_startblock == roc->good.rm_startblock && check.rm_blockcount == roc->good.rm_blockcount &&
        check.rm_owner == roc->good.rm_owner && check.rm_offset == roc->good.rm_offset &&
        (check.rm_flags & keyflags) == (roc->good.rm_flags & keyflags)) {
        roc->results->matches++;
    } else {
        roc->results->non_owner_matches++;
        // An extent that may be shared and one that may not cannot both cover the same blocks, so
        // the mix is counted as a conflict.
        if (xfs_has(cur->bc_mount, xfs_feat_reflink) && shareable(&roc->good) != shareable(&check))
            roc->results->bad_non_owner_matches++;
    }
    if (roc->results->non_owner_matches && roc->stop_on_nonmatch) return -ECANCELED;
    return 0;
}

static int walk_owners(xfs_btree_cur *cur, uint32_t bno, uint32_t len, const xfs_owner_info *oinfo,
                       xfs_rmap_matches *rmatch, bool stop) {
    owner_count roc{};
    roc.good.rm_startblock = bno;
    roc.good.rm_blockcount = len;
    roc.good.rm_owner = oinfo->oi_owner;
    roc.good.rm_offset = oinfo->oi_offset;
    if (oinfo->oi_flags & xfs_owner_info_attr_fork) roc.good.rm_flags |= xfs_rmap_attr_fork;
    if (oinfo->oi_flags & xfs_owner_info_bmbt_block) roc.good.rm_flags |= xfs_rmap_bmbt_block;
    *rmatch = {};
    roc.results = rmatch;
    roc.stop_on_nonmatch = stop;
    xfs_rmap_irec low{}, high{};
    low.rm_startblock = bno;
    // All ones in owner, offset and flags make the upper bound take in every owner at the last
    // block; the start block is then set to the real end. The lower bound leaves those fields zero
    // for the same reason.
    memset(&high, 0xFF, sizeof high);
    high.rm_startblock = bno + len - 1;
    return xfs_rmap_query_range(cur, &low, &high, count_owners_step, &roc);
}

int xfs_rmap_count_owners(xfs_btree_cur *cur, uint32_t bno, uint32_t len, const xfs_owner_info *oinfo,
                          xfs_rmap_matches *rmatch) {
    int error = walk_owners(cur, bno, len, oinfo, rmatch, false);
    // If the expected owner is absent there is nothing for the others to conflict with, so the
    // count is dropped.
    if (!error && !rmatch->matches) rmatch->bad_non_owner_matches = 0;
    return error;
}

int xfs_rmap_has_other_keys(xfs_btree_cur *cur, uint32_t bno, uint32_t len, const xfs_owner_info *oinfo,
                            bool *has_other) {
    xfs_rmap_matches m;
    int error = walk_owners(cur, bno, len, oinfo, &m, true);
    *has_other = error == -ECANCELED;
    // -ECANCELED is the step's signal that another owner was found, not a failure, so it is turned
    // into success; other errors pass through.
    return error == -ECANCELED ? 0 : error;
}

// ---- finishing one item ---------------------------------------------------------------------

int xfs_rmap_finish_one(xfs_trans *tp, xfs_rmap_intent *ri, xfs_btree_cur **pcur) {
    xfs_mount *mp = tp->t_mountp;
    xfs_perag *pag = to_perag(ri->ri_group);
    xfs_btree_cur *rcur = *pcur;
    if (rcur && rcur->bc_group != ri->ri_group) {
        xfs_btree_free_cursor(rcur, 0);
        // Both copies are cleared at once: if preparing the next AG fails below, cleanup must not
        // find the freed cursor in *pcur.
        rcur = *pcur = nullptr;
    }
    if (!rcur) {
        xfs_buf *agbp = nullptr;
        // The free list is filled before the cursor exists because the btree takes its new blocks
        // from that list when it splits.
        int error = xfs_alloc_fix_freelist_for_free(tp, pag, &agbp);
        if (error) {
            xfs_health_mark_group(&pag->pag_group, 0);
            return error;
        }
        if (xfs_warn_corrupt(mp, !agbp, "(!agbp)", "xfs_rmap_finish_one", 2625)) {
            xfs_health_mark_group(&pag->pag_group, 0);
            return -EFSCORRUPTED;
        }
        // Stored in *pcur before any change is made, so cleanup can free the cursor and release
        // its AGF even if this item fails.
        rcur = *pcur = xfs_rmapbt_cursor_new(mp, tp, agbp, pag);
    }
    uint32_t bno = xfs_fsb_to_agbno(mp, ri->ri_bmap.br_startblock);
    uint32_t len = uint32_t(ri->ri_bmap.br_blockcount);
    // The bmbt flag is not set on this path: queued items describe fork extents or whole AG
    // extents, and only the attribute fork needs a mark.
    xfs_owner_info oinfo{ri->ri_owner, ri->ri_bmap.br_startoff,
                         ri->ri_whichfork == xfs_attr_fork ? xfs_owner_info_attr_fork : 0u};
    bool unwritten = ri->ri_bmap.br_state == 1;
    switch (ri->ri_type) {
    case xfs_rmap_op_map:
    case xfs_rmap_op_alloc: return xfs_rmap_map(rcur, bno, len, unwritten, &oinfo);
    case xfs_rmap_op_map_shared: return xfs_rmap_map_shared(rcur, bno, len, unwritten, &oinfo);
    case xfs_rmap_op_unmap:
    case xfs_rmap_op_free: return xfs_rmap_unmap(rcur, bno, len, unwritten, &oinfo);
    case xfs_rmap_op_unmap_shared: return xfs_rmap_unmap_shared(rcur, bno, len, unwritten, &oinfo);
    case xfs_rmap_op_convert: return xfs_rmap_convert(rcur, bno, len, unwritten, &oinfo);
    case xfs_rmap_op_convert_shared: return xfs_rmap_convert_shared(rcur, bno, len, unwritten, &oinfo);
    default: return -EFSCORRUPTED;
    }
}

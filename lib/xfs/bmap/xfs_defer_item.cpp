// The kinds of deferred work that free extents (of an AG, of the free list,
// of the realtime device), change file mappings, and the barrier that keeps
// later work out of earlier entries; the mapping work item, its cache and
// its queueing wrappers. Each finish step drops the item's group reference
// and frees the item unless it asks to be called again (-EAGAIN).
#include "trans/xfs_defer.h"

#include "ag/xfs_ag_resv.h"
#include "alloc/xfs_alloc.h"
#include "xfs_bmap.h"
#include "inode/xfs_bmap_btree.h"
#include "alloc/xfs_extfree.h"
#include "format/xfs_group.h"
#include "inode/xfs_inode.h"
#include "inode/xfs_inode_fork.h"
#include "format/xfs_mount.h"
#include "base/xfs_report.h"
#include "rt/xfs_rtbitmap.h"
#include "rt/xfs_rtginode.h"
#include "format/xfs_rtgroup.h"
#include "trans/xfs_trans.h"
#include "trans/xfs_trans_inode.h"
#include "base/xfs_util.h"

constexpr uint32_t xefi_cancelled_flag = 0x8;

// These two serve kinds of work that log no intent: a null item is handed back, and so an abort
// has nothing to drop.
xfs_log_item *xfs_defer_no_intent(xfs_trans *, list_head *, unsigned, bool) { return nullptr; }
void xfs_defer_no_abort(xfs_log_item *) {}

// A barrier carries no work, so a call to finish one means the chain is damaged.
int xfs_defer_barrier_finish(xfs_trans *, xfs_log_item *, list_head *, void **) { return -EFSCORRUPTED; }

const xfs_defer_op_type xfs_barrier_defer_type = {
    nullptr, 1, xfs_defer_no_intent, xfs_defer_no_abort, nullptr, xfs_defer_barrier_finish, nullptr, nullptr,
    nullptr};

// ---- extent frees -----------------------------------------------------------------------

static int group_cmp(void *, const list_head *a, const list_head *b) {
    const xfs_extfree_item *x = xfs_container_of(const_cast<list_head *>(a), xfs_extfree_item, xefi_list);
    const xfs_extfree_item *y = xfs_container_of(const_cast<list_head *>(b), xfs_extfree_item, xefi_list);
    // Ascending group order, taken as a signed difference: groups 3 and 5 give -2. Working through
    // groups in one direction keeps transactions from locking their headers in opposite orders.
    return int32_t(x->xefi_group->xg_gno - y->xefi_group->xg_gno);
}

static xfs_log_item *extent_free_sort(xfs_trans *, list_head *items, unsigned, bool sort) {
    if (sort) list_merge_sort(nullptr, items, group_cmp);
    return nullptr;
}

// Also the common release of the finish steps: it gives back the group reference taken by
// xfs_extent_free_defer_add and then the item, so the item must not be touched afterwards.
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
    extent_free_cancel(item);
    return error;
}

// The group's bitmap and summary files are loaded on first use (a mount
// reads neither) and joined, so that the all-free mark can be logged.
static int rtextent_free_finish(xfs_trans *tp, xfs_log_item *, list_head *item, void **) {
    xfs_extfree_item *xefi = xfs_container_of(item, xfs_extfree_item, xefi_list);
    // The cast holds only while the generic group is the first member of xfs_rtgroup.
    xfs_rtgroup *rtg = reinterpret_cast<xfs_rtgroup *>(xefi->xefi_group);
    int error = 0;
    // A cancelled item is released with success and its blocks stay unfreed.
    if (xefi->xefi_flags & xefi_cancelled_flag) {
        extent_free_cancel(item);
        return 0;
    }
    // Files already loaded are skipped, so a repeat after -EAGAIN loads nothing twice; the first
    // failure ends the loop and the free is not tried.
    for (int type = 0; type < xfs_rtginode_max && !error; type++)
        if (!rtg->rtg_inodes[type]) error = xfslib_rtginode_load(rtg, type, tp);
    if (!error) {
        xfs_rtgroup_trans_join(tp, rtg, xfs_rtglock_bitmap);
        error = xfs_rtfree_blocks(tp, rtg, xefi->xefi_startblock, xefi->xefi_blockcount);
    }
    if (error == -EAGAIN) return error;
    extent_free_cancel(item);
    return error;
}

const xfs_defer_op_type xfs_extent_free_defer_type = {
    "extent_free", 0, extent_free_sort, xfs_defer_no_abort, nullptr, extent_free_finish, nullptr,
    extent_free_cancel, nullptr};
const xfs_defer_op_type xfs_agfl_free_defer_type = {
    "agfl_free", 0, extent_free_sort, xfs_defer_no_abort, nullptr, agfl_free_finish, nullptr,
    extent_free_cancel, nullptr};
const xfs_defer_op_type xfs_rtextent_free_defer_type = {
    "rtextent_free", 0, extent_free_sort, xfs_defer_no_abort, nullptr, rtextent_free_finish, nullptr,
    extent_free_cancel, nullptr};

constexpr uint32_t xefi_realtime = 0x10;

// Picks the kind of work from the item: realtime first, then free-list blocks, then ordinary
// extents. Only the group lookup and the queueing happen now; the blocks are freed when the chain
// reaches the finish step.
void xfs_extent_free_defer_add(xfs_trans *tp, xfs_extfree_item *xefi, xfs_defer_pending **dfpp) {
    xfs_mount *mp = tp->t_mountp;
    bool rt = xefi->xefi_flags & xefi_realtime;
    xefi->xefi_group = xfs_group_get_by_fsb(mp, xefi->xefi_startblock, rt ? xg_type_rtg : xg_type_ag);
    const xfs_defer_op_type *ops = rt ? &xfs_rtextent_free_defer_type
                                   : xefi->xefi_agresv == xfs_ag_resv_agfl ? &xfs_agfl_free_defer_type
                                                                           : &xfs_extent_free_defer_type;
    *dfpp = xfs_defer_queue_item(tp, &xefi->xefi_list, ops);
}

// ---- mapping updates ----------------------------------------------------------------------

static xfs_item_cache *bmap_intent_cache;

// Must succeed before a mapping update is queued, since bmap_queue allocates its items from this
// cache.
int xfs_bmap_work_cache_init() {
    bmap_intent_cache = xfs_item_cache_create("xfs_bmap_intent", sizeof(xfs_bmap_intent), 0, 0, nullptr);
    return bmap_intent_cache ? 0 : -ENOMEM;
}

void xfs_bmap_work_cache_destroy() {
    if (bmap_intent_cache) xfs_item_cache_destroy(bmap_intent_cache);
    bmap_intent_cache = nullptr;
}

static xfs_bmap_intent *to_bi(list_head *l) { return xfs_container_of(l, xfs_bmap_intent, bi_list); }

static int inode_cmp(void *, const list_head *a, const list_head *b) {
    const xfs_bmap_intent *x = to_bi(const_cast<list_head *>(a)), *y = to_bi(const_cast<list_head *>(b));
    // The low 32 bits of the inode numbers are compared as a signed difference: inodes 128 and 131
    // give -3, so 128 is handled first.
    return int32_t(uint32_t(x->bi_owner->i_ino) - uint32_t(y->bi_owner->i_ino));
}

static xfs_log_item *bmap_sort(xfs_trans *, list_head *items, unsigned, bool sort) {
    if (sort) list_merge_sort(nullptr, items, inode_cmp);
    return nullptr;
}

// For a map item, takes back what is left of the i_delayed_blks charge made by
// xfs_bmap_work_queue. After a finish the count is 0 and nothing is taken; a cancelled item of 8
// blocks gives back all 8.
static void bmap_release(xfs_bmap_intent *bi) {
    if (bi->bi_type == xfs_bmap_map) bi->bi_owner->i_delayed_blks -= uint32_t(bi->bi_bmap.br_blockcount);
    if (bi->bi_group) xfs_group_put(bi->bi_group);
    xfs_item_cache_free(bmap_intent_cache, bi);
}

static void bmap_cancel(list_head *item) { bmap_release(to_bi(item)); }

// Leaves in br_blockcount the blocks still to do: 0 after a map, which is done in one go, and the
// rest after an unmap.
int xfs_bmap_work_finish(xfs_trans *tp, xfs_bmap_intent *bi) {
    xfs_inode *ip = bi->bi_owner;
    // The inode may have left the transaction at a roll of the chain.
    if (!ip->i_itemp) xfslib_trans_join_inode(tp, ip, 0);
    uint32_t fork_flag = bi->bi_whichfork == xfs_attr_fork ? xfs_bmapi_attrfork : 0;
    if (bi->bi_type == xfs_bmap_map) {
        uint32_t flags = fork_flag | (bi->bi_bmap.br_state ? xfs_bmapi_prealloc : 0);
        int error = xfslib_bmapi_remap(tp, ip, bi->bi_bmap.br_startoff, bi->bi_bmap.br_blockcount,
                                       bi->bi_bmap.br_startblock, flags);
        // xfslib_bmapi_remap has already lowered i_delayed_blks by this length; without the zero,
        // bmap_release would subtract it a second time.
        bi->bi_bmap.br_blockcount = 0;
        return error;
    }
    // One mapping at most is removed per call and the count is cut to what remains. The remap flag
    // takes the blocks out of the file without freeing them, as they may belong to another owner.
    if (bi->bi_type == xfs_bmap_unmap)
        return __xfs_bunmapi(tp, ip, bi->bi_bmap.br_startoff, &bi->bi_bmap.br_blockcount,
                             xfs_bmapi_remap | fork_flag, 1);
    xfs_health_mark_bmap(ip, int(bi->bi_whichfork));
    return -EFSCORRUPTED;
}

static int bmap_finish(xfs_trans *tp, xfs_log_item *, list_head *item, void **) {
    xfs_bmap_intent *bi = to_bi(item);
    int error = xfs_bmap_work_finish(tp, bi);
    // Work is left: of 10 blocks with 4 unmapped, 6 remain, and the kept item goes into another
    // round. An error releases the item even when blocks remain.
    if (!error && bi->bi_bmap.br_blockcount) return -EAGAIN;
    bmap_release(bi);
    return error;
}

const xfs_defer_op_type xfs_bmap_update_defer_type = {
    "bmap", 0, bmap_sort, xfs_defer_no_abort, nullptr, bmap_finish, nullptr, bmap_cancel, nullptr};

void xfs_bmap_work_queue(xfs_trans *tp, xfs_bmap_intent *bi) {
    xfs_inode *ip = bi->bi_owner;
    bool rt = xfs_ifork_is_realtime(ip, int(bi->bi_whichfork));
    bi->bi_group = xfs_group_get_by_fsb(ip->i_mount, bi->bi_bmap.br_startblock, rt ? xg_type_rtg : xg_type_ag);
    // Blocks about to be mapped are charged to the inode now, so they count before the deferred
    // step runs; the finish or the release takes the charge off again.
    if (bi->bi_type == xfs_bmap_map) ip->i_delayed_blks += uint32_t(bi->bi_bmap.br_blockcount);
    xfs_defer_queue_item(tp, &bi->bi_list, &xfs_bmap_update_defer_type);
}

static void bmap_queue(xfs_trans *tp, xfs_inode *ip, int whichfork, uint32_t type, const xfs_bmbt_irec *imap) {
    // The CoW fork is kept in memory and needs no deferred update; block numbers from
    // holestartblock up mark holes and delayed ranges, which have no blocks to map.
    if (whichfork == xfs_cow_fork || imap->br_startblock >= holestartblock) return;
    xfs_bmap_intent *bi = static_cast<xfs_bmap_intent *>(xfs_item_cache_alloc(bmap_intent_cache, 0));
    list_init(&bi->bi_list);
    bi->bi_type = type;
    bi->bi_whichfork = uint32_t(whichfork);
    bi->bi_owner = ip;
    bi->bi_bmap = *imap;
    xfs_bmap_work_queue(tp, bi);
}

void xfs_bmap_queue_map(xfs_trans *tp, xfs_inode *ip, int whichfork, const xfs_bmbt_irec *imap) {
    bmap_queue(tp, ip, whichfork, xfs_bmap_map, imap);
}

void xfs_bmap_queue_unmap(xfs_trans *tp, xfs_inode *ip, int whichfork, const xfs_bmbt_irec *imap) {
    bmap_queue(tp, ip, whichfork, xfs_bmap_unmap, imap);
}

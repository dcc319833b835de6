// The deferred work that changes file mappings: the mapping work item, its
// cache, its finish step (which drops the item's group reference and frees
// the item unless it asks to be called again, -EAGAIN) and its queueing
// wrappers.
#include "xfs_bmap.h"

#include "base/xfs_report.h"
#include "base/xfs_util.h"
#include "xfs_bmap_btree.h"
#include "format/xfs_group.h"
#include "format/xfs_mount.h"
#include "inode/xfs_inode.h"
#include "inode/xfs_inode_fork.h"
#include "trans/xfs_defer.h"
#include "trans/xfs_trans.h"
#include "trans/xfs_trans_inode.h"

// Carries file mapping changes as deferred work items attached to a transaction. Queueing a map or
// unmap copies the mapping into an item, takes a group reference and, for a map, adds its length
// to the inode's i_delayed_blks. When the deferred work runs, the finish step applies the change
// and may ask to be called again until nothing is left. Finished and cancelled items leave through
// the same release function, and the cache must exist before the first item is queued.
static xfs_item_cache *bmap_intent_cache;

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
    return int32_t(uint32_t(x->bi_owner->i_ino) - uint32_t(y->bi_owner->i_ino));
}

// No log item is made for this work: the result is null whether or not the list was sorted, and
// bmap_finish ignores its log item argument.
static xfs_log_item *bmap_sort(xfs_trans *, list_head *items, unsigned, bool sort) {
    if (sort) list_merge_sort(nullptr, items, inode_cmp);
    return nullptr;
}

// Drops what xfs_bmap_work_queue took. A cancelled map still has its full count and gives all of
// it back to i_delayed_blks, while a map that went through the finish step arrives with a count of
// zero and subtracts nothing here.
static void bmap_release(xfs_bmap_intent *bi) {
    if (bi->bi_type == xfs_bmap_map) bi->bi_owner->i_delayed_blks -= uint32_t(bi->bi_bmap.br_blockcount);
    if (bi->bi_group) xfs_group_put(bi->bi_group);
    xfs_item_cache_free(bmap_intent_cache, bi);
}

static void bmap_cancel(list_head *item) { bmap_release(to_bi(item)); }

int xfs_bmap_work_finish(xfs_trans *tp, xfs_bmap_intent *bi) {
    xfs_inode *ip = bi->bi_owner;
    // The inode may have left the transaction at a roll of the chain.
    if (!ip->i_itemp) xfslib_trans_join_inode(tp, ip, 0);
    uint32_t fork_flag = bi->bi_whichfork == xfs_attr_fork ? xfs_bmapi_attrfork : 0;
    if (bi->bi_type == xfs_bmap_map) {
        uint32_t flags = fork_flag | (bi->bi_bmap.br_state ? xfs_bmapi_prealloc : 0);
        int error = xfslib_bmapi_remap(tp, ip, bi->bi_bmap.br_startoff, bi->bi_bmap.br_blockcount,
                                       bi->bi_bmap.br_startblock, flags);
        // Cleared even on error, so bmap_finish does not take a map for unfinished work.
        bi->bi_bmap.br_blockcount = 0;
        return error;
    }
    // The count is passed by address and the length still to be unmapped comes back in it.
    if (bi->bi_type == xfs_bmap_unmap)
        return __xfs_bunmapi(tp, ip, bi->bi_bmap.br_startoff, &bi->bi_bmap.br_blockcount,
                             xfs_bmapi_remap | fork_flag, 1);
    xfs_health_mark_bmap(ip, int(bi->bi_whichfork));
    return -EFSCORRUPTED;
}

static int bmap_finish(xfs_trans *tp, xfs_log_item *, list_head *item, void **) {
    xfs_bmap_intent *bi = to_bi(item);
    int error = xfs_bmap_work_finish(tp, bi);
    // The item keeps its group reference and remaining count for the next call. An unmap of 30
    // blocks that comes back with 12 left returns -EAGAIN and resumes with 12.
    if (!error && bi->bi_bmap.br_blockcount) return -EAGAIN;
    bmap_release(bi);
    return error;
}

const xfs_defer_op_type xfs_bmap_update_defer_type = {
    "bmap", 0, bmap_sort, xfs_defer_no_abort, nullptr, bmap_finish, nullptr, bmap_cancel, nullptr};

void xfs_bmap_work_queue(xfs_trans *tp, xfs_bmap_intent *bi) {
    xfs_inode *ip = bi->bi_owner;
    bool rt = xfs_ifork_is_realtime(ip, int(bi->bi_whichfork));
    // The group is looked up from the start block, which must therefore be a real one; bmap_queue
    // turns holes and delayed ranges away first.
    bi->bi_group = xfs_group_get_by_fsb(ip->i_mount, bi->bi_bmap.br_startblock, rt ? xg_type_rtg : xg_type_ag);
    if (bi->bi_type == xfs_bmap_map) ip->i_delayed_blks += uint32_t(bi->bi_bmap.br_blockcount);
    xfs_defer_queue_item(tp, &bi->bi_list, &xfs_bmap_update_defer_type);
}

static void bmap_queue(xfs_trans *tp, xfs_inode *ip, int whichfork, uint32_t type, const xfs_bmbt_irec *imap) {
    if (whichfork == xfs_cow_fork || imap->br_startblock >= holestartblock) return;
    xfs_bmap_intent *bi = static_cast<xfs_bmap_intent *>(xfs_item_cache_alloc(bmap_intent_cache, 0));
    list_init(&bi->bi_list);
    bi->bi_type = type;
    bi->bi_whichfork = uint32_t(whichfork);
    bi->bi_owner = ip;
    // A copy, because the finish step overwrites the count.
    bi->bi_bmap = *imap;
    xfs_bmap_work_queue(tp, bi);
}

void xfs_bmap_queue_map(xfs_trans *tp, xfs_inode *ip, int whichfork, const xfs_bmbt_irec *imap) {
    bmap_queue(tp, ip, whichfork, xfs_bmap_map, imap);
}

void xfs_bmap_queue_unmap(xfs_trans *tp, xfs_inode *ip, int whichfork, const xfs_bmbt_irec *imap) {
    bmap_queue(tp, ip, whichfork, xfs_bmap_unmap, imap);
}

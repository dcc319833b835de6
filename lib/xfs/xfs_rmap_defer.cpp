// Deferred reverse-mapping work: the work item and its cache, queueing from
// mapping changes and allocations, the "rmap" kind of deferred work (one
// cursor kept across the items of one AG), the finish step, and the
// read-only queries over the btree.
#include "xfs_rmap.h"

#include "xfs_ag.h"
#include "xfs_alloc.h"
#include "xfs_buf.h"
#include "xfs_defer.h"
#include "xfs_group.h"
#include "xfs_inode.h"
#include "xfs_mount.h"
#include "xfs_report.h"
#include "xfs_rmap_btree.h"
#include "xfs_trans.h"
#include "xfs_util.h"

// Turns mapping changes and block allocations into queued reverse-mapping updates and supplies the
// callbacks that sort, finish or cancel them. The public functions choose an operation and owner,
// and rmap_queue builds an item from this cache and attaches it to the transaction. Each item
// holds a group reference until rmap_release, which both finishing and cancelling reach. Nothing
// is queued on filesystems without the reverse-mapping btree.
static xfs_item_cache *rmap_intent_cache;

int xfs_rmap_intent_init_cache() {
    rmap_intent_cache = xfs_item_cache_create("xfs_rmap_intent", sizeof(xfs_rmap_intent), 0, 0, nullptr);
    return rmap_intent_cache ? 0 : -ENOMEM;
}

void xfs_rmap_intent_destroy_cache() {
    if (rmap_intent_cache) xfs_item_cache_destroy(rmap_intent_cache);
    rmap_intent_cache = nullptr;
}

// ---- the "rmap" kind ------------------------------------------------------------------

static xfs_rmap_intent *to_ri(list_head *l) { return xfs_container_of(l, xfs_rmap_intent, ri_list); }

// Compares by group number, so that sorting puts items of one AG next to each other and the kept
// cursor can serve them in a row.
static int group_cmp(void *, const list_head *a, const list_head *b) {
    return int32_t(to_ri(const_cast<list_head *>(a))->ri_group->xg_gno -
                   to_ri(const_cast<list_head *>(b))->ri_group->xg_gno);
}

// Returns null because this kind of work has no log intent item; only the order of the list
// changes.
static xfs_log_item *rmap_sort(xfs_trans *, list_head *items, unsigned, bool sort) {
    if (sort) list_merge_sort(nullptr, items, group_cmp);
    return nullptr;
}

static void rmap_release(xfs_rmap_intent *ri) {
    xfs_group_put(ri->ri_group);
    xfs_item_cache_free(rmap_intent_cache, ri);
}

static void rmap_cancel(list_head *item) { rmap_release(to_ri(item)); }

// The item is released whether or not the update succeeded, so it must not be touched after this
// returns. The state slot carries the cursor from one item to the next.
static int rmap_finish(xfs_trans *tp, xfs_log_item *, list_head *item, void **state) {
    xfs_rmap_intent *ri = to_ri(item);
    int error = xfs_rmap_finish_one(tp, ri, reinterpret_cast<xfs_btree_cur **>(state));
    rmap_release(ri);
    return error;
}

// The cursor kept between items goes at the end of the entry; after a
// failure the AGF it used leaves the transaction with it.
static void rmap_cleanup(xfs_trans *tp, void *state, int error) {
    xfs_btree_cur *cur = static_cast<xfs_btree_cur *>(state);
    if (!cur) return;
    // Read before the free below, which ends the cursor's life; the buffer itself is released only
    // on error.
    xfs_buf *agbp = cur->bc_ag.agbp;
    xfs_btree_free_cursor(cur, error);
    if (error && agbp) xfslib_trans_release_buf(tp, agbp);
}

const xfs_defer_op_type xfs_rmap_update_defer_type = {
    "rmap", 0, rmap_sort, xfs_defer_no_abort, nullptr, rmap_finish, rmap_cleanup, rmap_cancel, nullptr};

// ---- queueing ---------------------------------------------------------------------------

static void rmap_queue(xfs_trans *tp, uint32_t type, int whichfork, uint64_t owner, const xfs_bmbt_irec *bmap) {
    xfs_rmap_intent *ri = static_cast<xfs_rmap_intent *>(xfs_item_cache_zalloc(rmap_intent_cache, 0));
    list_init(&ri->ri_list);
    ri->ri_type = type;
    ri->ri_whichfork = whichfork;
    ri->ri_owner = owner;
    // Copies the mapping, so the caller's record may be a local that goes away before the work is
    // finished, as in rmap_ag_extent.
    ri->ri_bmap = *bmap;
    // Takes the group reference that rmap_release gives back.
    ri->ri_group = xfs_group_get_by_fsb(tp->t_mountp, bmap->br_startblock, xg_type_ag);
    xfs_defer_queue_item(tp, &ri->ri_list, &xfs_rmap_update_defer_type);
}

// Only data-fork blocks of an inode flagged reflink count as shared; an attribute fork gets the
// plain operations even on such an inode.
static bool reflinked_data(const xfs_inode *ip, int whichfork) {
    return whichfork == xfs_data_fork && (ip->i_diflags2 & xfs_diflag2_reflink);
}

// Copy-on-write fork mappings are skipped here: staging extents are recorded under the owner
// xfs_rmap_own_cow through xfs_rmap_alloc_extent instead of under the inode.
void xfs_rmap_map_extent(xfs_trans *tp, xfs_inode *ip, int whichfork, const xfs_bmbt_irec *imap) {
    if (!xfs_has(tp->t_mountp, xfs_feat_rmapbt) || whichfork == xfs_cow_fork) return;
    rmap_queue(tp, reflinked_data(ip, whichfork) ? xfs_rmap_op_map_shared : xfs_rmap_op_map, whichfork, ip->i_ino, imap);
}

void xfs_rmap_unmap_extent(xfs_trans *tp, xfs_inode *ip, int whichfork, const xfs_bmbt_irec *imap) {
    if (!xfs_has(tp->t_mountp, xfs_feat_rmapbt) || whichfork == xfs_cow_fork) return;
    rmap_queue(tp, reflinked_data(ip, whichfork) ? xfs_rmap_op_unmap_shared : xfs_rmap_op_unmap, whichfork, ip->i_ino,
               imap);
}

// The feature test uses the mount passed in, while rmap_queue finds the group through the
// transaction's mount, so both must be the same filesystem.
void xfs_rmap_convert_extent(xfs_mount *mp, xfs_trans *tp, xfs_inode *ip, int whichfork,
                             const xfs_bmbt_irec *imap) {
    if (!xfs_has(mp, xfs_feat_rmapbt) || whichfork == xfs_cow_fork) return;
    rmap_queue(tp, reflinked_data(ip, whichfork) ? xfs_rmap_op_convert_shared : xfs_rmap_op_convert, whichfork,
               ip->i_ino, imap);
}

static void rmap_ag_extent(xfs_trans *tp, uint32_t type, uint32_t agno, uint32_t bno, uint32_t len,
                           uint64_t owner) {
    if (!xfs_has(tp->t_mountp, xfs_feat_rmapbt)) return;
    // These extents belong to an owner code and not to a file range, so the mapping has file
    // offset 0 and state 0, and its start is the AG block turned into a filesystem block.
    xfs_bmbt_irec bmap{0, xfs_agb_to_fsb(tp->t_mountp, agno, bno), len, 0};
    rmap_queue(tp, type, xfs_data_fork, owner, &bmap);
}

void xfs_rmap_alloc_extent(xfs_trans *tp, uint32_t agno, uint32_t bno, uint32_t len, uint64_t owner) {
    rmap_ag_extent(tp, xfs_rmap_op_alloc, agno, bno, len, owner);
}

// The owner should match the one given when the extent was recorded, as the staging code does with
// xfs_rmap_own_cow.
void xfs_rmap_free_extent(xfs_trans *tp, uint32_t agno, uint32_t bno, uint32_t len, uint64_t owner) {
    rmap_ag_extent(tp, xfs_rmap_op_free, agno, bno, len, owner);
}

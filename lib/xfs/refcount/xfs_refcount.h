// Reference counts of shared extents: splitting, merging and adjusting the
// records of an AG range (a count falling to one drops the record, to zero
// frees the blocks), finding shared blocks, the deferred reference-count
// work item with its finish step (which may stop early and continue in
// the next transaction), copy-on-write staging records and their recovery.
#pragma once

#include "base/xfs_base.h"
#include "base/xfs_list.h"
#include "btree/xfs_btree.h"

// Count changes enter through the increase, decrease and copy-on-write calls, which queue an
// xfs_refcount_intent on the transaction. xfs_refcount_finish_one later applies each item to the
// AG's btree through a cursor that its caller keeps from one item to the next. An adjustment trims
// its range to what remains, so a nonzero ri_blockcount after success means there is more to do.
// Lookups report whether a record was found through stat, while the return value carries errors.
struct xfs_mount;
struct xfs_trans;
struct xfs_perag;
struct xfs_group;

enum xfs_refcount_intent_type : uint32_t {
    xfs_refcount_increase = 1,
    xfs_refcount_decrease = 2,
    xfs_refcount_alloc_cow = 3,
    xfs_refcount_free_cow = 4,
};

// The start and length describe the part still to be done, so both move when an adjustment stops
// early.
struct xfs_refcount_intent {
    list_head ri_list;
    // Holds a reference from queueing until the item is finished or cancelled.
    xfs_group *ri_group;
    uint32_t ri_type;
    uint32_t ri_blockcount;
    uint64_t ri_startblock;
};

constexpr uint32_t xfs_refc_count_max = 0xFFFFFFFFu;
constexpr uint32_t xfs_refc_len_max = 0xFFFFFFFEu;
// Freeing a staging extent has the same value as a decrease, so the number alone does not tell the
// two apart; the function it is passed to does.
constexpr int xfs_refcount_adjust_increase = 1, xfs_refcount_adjust_decrease = -1,
              xfs_refcount_adjust_cow_alloc = 0, xfs_refcount_adjust_cow_free = -1;

int xfs_refcount_lookup_le(xfs_btree_cur *cur, uint32_t domain, uint32_t bno, int *stat);
int xfs_refcount_lookup_ge(xfs_btree_cur *cur, uint32_t domain, uint32_t bno, int *stat);
int xfs_refcount_lookup_eq(xfs_btree_cur *cur, uint32_t domain, uint32_t bno, int *stat);
int xfs_refcount_get_rec(xfs_btree_cur *cur, xfs_refcount_irec *irec, int *stat);
int xfs_refcount_update(xfs_btree_cur *cur, const xfs_refcount_irec *irec);
int xfs_refcount_insert(xfs_btree_cur *cur, const xfs_refcount_irec *irec, int *stat);
int xfs_refcount_delete(xfs_btree_cur *cur, int *stat);
int xfs_refcount_split_extent(xfs_btree_cur *cur, uint32_t domain, uint32_t agbno, bool *shape_changed);
// Split at both ends of the range first. The start and length are passed by pointer because
// merging can leave a smaller range, or none, for the caller to handle.
int xfs_refcount_merge_extents(xfs_btree_cur *cur, uint32_t domain, uint32_t *agbno, uint32_t *aglen,
                               int adj, bool *shape_changed);
int xfs_refcount_adjust_extents(xfs_btree_cur *cur, uint32_t *agbno, uint32_t *aglen, int adj);
bool xfs_refcount_still_have_space(xfs_btree_cur *cur);
int xfs_refcount_find_shared(xfs_btree_cur *cur, uint32_t agbno, uint32_t aglen, uint32_t *fbno, uint32_t *flen,
                             bool find_end_of_shared);
int xfs_refcount_has_records(xfs_btree_cur *cur, uint32_t domain, uint32_t bno, uint32_t len, int *outcome);
using xfs_refcount_query_range_fn = int (*)(xfs_btree_cur *cur, const xfs_refcount_irec *rec, void *priv);
int xfs_refcount_query_range(xfs_btree_cur *cur, const xfs_refcount_irec *low, const xfs_refcount_irec *high,
                             xfs_refcount_query_range_fn fn, void *priv);

// Must succeed before anything is queued, since queued items are allocated from this cache.
int xfs_refcount_intent_init_cache();
void xfs_refcount_intent_destroy_cache();
void xfs_refcount_work_queue(xfs_trans *tp, xfs_refcount_intent *ri);
void xfs_refcount_increase_extent(xfs_trans *tp, const xfs_bmbt_irec *irec);
void xfs_refcount_decrease_extent(xfs_trans *tp, const xfs_bmbt_irec *irec);
void xfs_refcount_alloc_cow_extent(xfs_trans *tp, uint64_t fsb, uint32_t len);
void xfs_refcount_free_cow_extent(xfs_trans *tp, uint64_t fsb, uint32_t len);
int xfs_refcount_finish_one(xfs_trans *tp, xfs_refcount_intent *ri, xfs_btree_cur **pcur);
int xfs_refcount_adjust_cow_extents(xfs_btree_cur *cur, uint32_t agbno, uint32_t aglen, int adj);
int xfs_refcount_recover_cow_staging(xfs_mount *mp, xfs_perag *pag);

struct xfs_defer_op_type;
extern const xfs_defer_op_type xfs_refcount_update_defer_type;

// Reverse-mapping changes and queries: map, unmap and state conversion of
// an owner's extent in an AG's reverse-mapping btree (plain and, for
// reflinked file data, overlapping), the deferred reverse-mapping work
// item and its finish step, range and owner queries, and the in-memory
// reverse-mapping btree used to stage rebuilds.
#pragma once

#include "base/xfs_base.h"
#include "base/xfs_list.h"
#include "btree/xfs_btree.h"

// Callers either change records directly through a btree cursor or queue an intent on a
// transaction, which the deferred-work code later applies through xfs_rmap_finish_one. The calls
// that queue an extent return nothing and do nothing on a filesystem without the reverse-mapping
// feature, so callers need no check of their own. Range walks hand decoded records to a callback,
// and the owner counts are built on such a walk. The intent cache must be initialised before
// anything is queued.
struct xfs_mount;
struct xfs_trans;
struct xfs_buf;
struct xfs_perag;
struct xfs_inode;
struct xfs_group;
struct xfs_owner_info;
struct xfs_buftarg;
struct xfs_mem_btree;

// Operations of the deferred work item.
enum xfs_rmap_intent_type : uint32_t {
    xfs_rmap_op_map = 0,
    xfs_rmap_op_map_shared = 1,
    xfs_rmap_op_unmap = 2,
    xfs_rmap_op_unmap_shared = 3,
    xfs_rmap_op_convert = 4,
    xfs_rmap_op_convert_shared = 5,
    // Finished exactly like xfs_rmap_op_map, as xfs_rmap_op_free is like xfs_rmap_op_unmap; these
    // two mark extents queued by AG block and owner instead of by inode.
    xfs_rmap_op_alloc = 6,
    xfs_rmap_op_free = 7,
};

// One queued change, linked by the embedded ri_list. It holds a reference on ri_group from
// queueing until it is finished or cancelled, and both of those paths drop the reference and free
// the item.
struct xfs_rmap_intent {
    list_head ri_list;
    uint32_t ri_type;
    int32_t ri_whichfork;
    uint64_t ri_owner;
    // The start block is a filesystem-wide block number. The AG is chosen from it alone, so the
    // extent must lie within one AG; br_state 1 means unwritten.
    xfs_bmbt_irec ri_bmap;
    xfs_group *ri_group;
};

// ---- changes --------------------------------------------------------------------

int xfs_rmap_map(xfs_btree_cur *cur, uint32_t bno, uint32_t len, bool unwritten, const xfs_owner_info *oinfo);
int xfs_rmap_unmap(xfs_btree_cur *cur, uint32_t bno, uint32_t len, bool unwritten, const xfs_owner_info *oinfo);
int xfs_rmap_map_shared(xfs_btree_cur *cur, uint32_t bno, uint32_t len, bool unwritten,
                        const xfs_owner_info *oinfo);
int xfs_rmap_unmap_shared(xfs_btree_cur *cur, uint32_t bno, uint32_t len, bool unwritten,
                          const xfs_owner_info *oinfo);
int xfs_rmap_convert(xfs_btree_cur *cur, uint32_t bno, uint32_t len, bool unwritten, const xfs_owner_info *oinfo);
int xfs_rmap_convert_shared(xfs_btree_cur *cur, uint32_t bno, uint32_t len, bool unwritten,
                            const xfs_owner_info *oinfo);
int xfs_rmap_map_raw(xfs_btree_cur *cur, const xfs_rmap_irec *rmap);
int xfs_rmap_alloc(xfs_trans *tp, xfs_buf *agbp, xfs_perag *pag, uint32_t bno, uint32_t len,
                   const xfs_owner_info *oinfo);
int xfs_rmap_free(xfs_trans *tp, xfs_buf *agbp, xfs_perag *pag, uint32_t bno, uint32_t len,
                  const xfs_owner_info *oinfo);

// Single records and lookups (exact key; found in *stat).
int xfs_rmap_lookup_le(xfs_btree_cur *cur, uint32_t bno, uint64_t owner, uint64_t offset, unsigned flags,
                       xfs_rmap_irec *irec, int *stat);
int xfs_rmap_lookup_eq(xfs_btree_cur *cur, uint32_t bno, uint32_t len, uint64_t owner, uint64_t offset,
                       unsigned flags, int *stat);
int xfs_rmap_update(xfs_btree_cur *cur, const xfs_rmap_irec *irec);

// ---- deferred work --------------------------------------------------------------

int xfs_rmap_intent_init_cache();
void xfs_rmap_intent_destroy_cache();
// Sets ri_group from ri_bmap, so the mapping must be filled in before the call. The item then
// belongs to the deferred work, which frees it.
void xfs_rmap_work_queue(xfs_trans *tp, xfs_rmap_intent *ri);
void xfs_rmap_map_extent(xfs_trans *tp, xfs_inode *ip, int whichfork, const xfs_bmbt_irec *imap);
void xfs_rmap_unmap_extent(xfs_trans *tp, xfs_inode *ip, int whichfork, const xfs_bmbt_irec *imap);
void xfs_rmap_convert_extent(xfs_mount *mp, xfs_trans *tp, xfs_inode *ip, int whichfork,
                             const xfs_bmbt_irec *imap);
void xfs_rmap_alloc_extent(xfs_trans *tp, uint32_t agno, uint32_t bno, uint32_t len, uint64_t owner);
void xfs_rmap_free_extent(xfs_trans *tp, uint32_t agno, uint32_t bno, uint32_t len, uint64_t owner);
// The cursor in *pcur is reused while items stay in one AG and replaced when the AG changes. It
// stays there after success or a failed change, and the caller must free it.
int xfs_rmap_finish_one(xfs_trans *tp, xfs_rmap_intent *ri, xfs_btree_cur **pcur);

// ---- queries --------------------------------------------------------------------

using xfs_rmap_query_range_fn = int (*)(xfs_btree_cur *cur, const xfs_rmap_irec *rec, void *priv);
int xfs_rmap_query_range(xfs_btree_cur *cur, const xfs_rmap_irec *low, const xfs_rmap_irec *high,
                         xfs_rmap_query_range_fn fn, void *priv);
int xfs_rmap_query_all(xfs_btree_cur *cur, xfs_rmap_query_range_fn fn, void *priv);
int xfs_rmap_has_records(xfs_btree_cur *cur, uint32_t bno, uint32_t len, int *outcome);
struct xfs_rmap_matches {
    uint64_t matches;
    uint64_t non_owner_matches;
    // Counted when the filesystem has reflink and exactly one of the two extents is of a kind that
    // may be shared. xfs_rmap_count_owners resets it to zero if the expected owner was not found.
    uint64_t bad_non_owner_matches;
};
int xfs_rmap_count_owners(xfs_btree_cur *cur, uint32_t bno, uint32_t len, const xfs_owner_info *oinfo,
                          xfs_rmap_matches *rmatch);
int xfs_rmap_has_other_keys(xfs_btree_cur *cur, uint32_t bno, uint32_t len, const xfs_owner_info *oinfo,
                            bool *has_other);
// The unwritten flag takes part in this order, although the btree's own keys leave it out.
int xfs_rmap_compare(const xfs_rmap_irec *a, const xfs_rmap_irec *b);

// ---- the in-memory reverse-mapping btree ------------------------------------------

extern const xfs_btree_ops xfs_rmapbt_mem_ops;
extern const xfs_buf_ops xfs_rmapbt_mem_buf_ops;
int xfs_rmapbt_mem_create(xfs_mount *mp, uint32_t agno, xfs_buftarg *btp, xfs_mem_btree *xfbt);
xfs_btree_cur *xfs_rmapbt_mem_cursor_new(xfs_perag *pag, xfs_trans *tp, xfs_mem_btree *xfbt);
void xfs_rmapbt_commit_staged(xfs_btree_cur *cur, xfs_trans *tp, xfs_buf *agbp);

struct xfs_defer_op_type;
extern const xfs_defer_op_type xfs_rmap_update_defer_type;

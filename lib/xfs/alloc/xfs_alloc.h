// The free-space allocator: an allocation request (xfs_alloc_arg) and the
// owner of an extent; choosing an AG; the exact, nearest, by-size and small
// strategies inside one AG; preparing the AG free list; freeing extents
// back into both free-space btrees, at once or as deferred work. A request
// that cannot be met is not an error: it ends with fsbno (and agbno) -1.
#pragma once

#include "base/xfs_base.h"

struct xfs_mount;
struct xfs_trans;
struct xfs_buf;
struct xfs_perag;
struct xfs_btree_cur;
struct xfs_defer_pending;
struct xfs_extfree_item;

struct xfs_owner_info {
    uint64_t oi_owner;
    uint64_t oi_offset;
    uint32_t oi_flags;  // 1 attribute fork, 2 block-mapping btree block
};
constexpr uint32_t xfs_owner_info_attr_fork = 0x1;
constexpr uint32_t xfs_owner_info_bmbt_block = 0x2;

// Special owners; -1 skips every reverse-map change.
constexpr uint64_t xfs_owner_null = uint64_t(-1);
constexpr uint64_t xfs_owner_ag = uint64_t(-5);
constexpr uint64_t xfs_owner_inobt = uint64_t(-6);
extern const xfs_owner_info xfs_rmap_oinfo_skip_update;  // owner -1
extern const xfs_owner_info xfs_rmap_oinfo_ag;           // owner -5
extern const xfs_owner_info xfs_rmap_oinfo_inobt;        // owner -6

// datatype flags
constexpr int32_t xfs_alloc_userdata = 0x1;
constexpr int32_t xfs_alloc_initial_user_data = 0x2;
constexpr int32_t xfs_alloc_noblockbusy = 0x4;

// Allocation flags passed between the steps.
constexpr uint32_t xfs_alloc_flag_trylock = 0x1;
constexpr uint32_t xfs_alloc_flag_freeing = 0x2;
constexpr uint32_t xfs_alloc_flag_norefill_rmap = 0x4;
constexpr uint32_t xfs_alloc_flag_noshrink = 0x8;
constexpr uint32_t xfs_alloc_flag_check = 0x10;

// Fix-up flags of xfs_alloc_fixup_trees.
constexpr int xfsa_fixup_bno_ok = 1;
constexpr int xfsa_fixup_cnt_ok = 2;

constexpr uint32_t nullagnumber = 0xFFFFFFFFu;

struct xfs_alloc_arg {
    xfs_trans *tp;
    xfs_mount *mp;
    xfs_buf *agbp;
    xfs_perag *pag;
    uint64_t fsbno;
    uint32_t agno;
    uint32_t agbno;
    uint32_t minlen;
    uint32_t maxlen;
    uint32_t mod;
    uint32_t prod;
    uint32_t minleft;
    uint32_t total;
    uint32_t alignment;
    uint32_t minalignslop;
    uint32_t min_agbno;
    uint32_t max_agbno;
    uint32_t len;
    int32_t datatype;
    uint8_t wasdel;
    uint8_t wasfromfl;
    xfs_owner_info oinfo;
    uint32_t resv;
};

// ---- allocation entry points (result in fsbno, agbno, len) -------------------

int xfs_alloc_vextent_start_ag(xfs_alloc_arg *args, uint64_t target);
int xfs_alloc_vextent_first_ag(xfs_alloc_arg *args, uint64_t target);
int xfs_alloc_vextent_near_bno(xfs_alloc_arg *args, uint64_t target);
int xfs_alloc_vextent_exact_bno(xfs_alloc_arg *args, uint64_t target);
int xfs_alloc_vextent_in_ag(xfs_alloc_arg *args, uint32_t agno);

// ---- steps --------------------------------------------------------------------------

int xfs_alloc_vextent_validate_args(xfs_alloc_arg *args, uint64_t target, uint32_t *minimum_agno);
int xfs_alloc_vextent_ready_ag(xfs_alloc_arg *args, uint32_t alloc_flags);
int xfs_alloc_vextent_walk_ags(xfs_alloc_arg *args, uint32_t minimum_agno, uint32_t start_agno,
                               uint32_t target_agbno, uint32_t alloc_flags);
int xfs_alloc_vextent_complete(xfs_alloc_arg *args, uint32_t minimum_agno, int alloc_error, bool drop_perag);
int xfs_alloc_ag_vextent_exact(xfs_alloc_arg *args);
int xfs_alloc_ag_vextent_size(xfs_alloc_arg *args);
int xfs_alloc_ag_vextent_nearest(xfs_alloc_arg *args);
int xfs_alloc_ag_vextent_small(xfs_alloc_arg *args, xfs_btree_cur *ccur, uint32_t *fbnop,
                               uint32_t *flenp, int *stat);
int xfs_alloc_fixup_trees(xfs_btree_cur *cnt_cur, xfs_btree_cur *bno_cur, uint32_t fbno, uint32_t flen,
                          uint32_t rbno, uint32_t rlen, int flags);
int xfs_alloc_update_freeblks(xfs_trans *tp, xfs_buf *agbp, int64_t delta);
void xfs_alloc_trim_len(xfs_alloc_arg *args);
void xfs_alloc_align_extent(uint32_t minlen, uint32_t alignment, uint32_t min_agbno, uint32_t fbno,
                            uint32_t flen, uint32_t *resbno, uint32_t *reslen);

// ---- free list fix-up and space checks -----------------------------------------------

uint32_t xfs_alloc_min_freelist(xfs_mount *mp, const xfs_perag *pag);
uint32_t xfs_alloc_longest_free_extent(const xfs_perag *pag, uint32_t need, uint32_t reserved);
bool xfs_alloc_space_check(xfs_alloc_arg *args, uint32_t min_free, uint32_t flags);
// Whether one AG can give `blocks` blocks to ordinary allocations after
// its reservations, its free list's needs and a mapping-btree split (AG
// headers are read where not yet loaded; an AG that cannot be read does
// not count).
bool xfs_alloc_one_ag_holds(xfs_mount *mp, uint32_t blocks);
// 0 when every AG's free list passes its read check (read once a mount),
// else the first AG's error.
int xfs_alloc_check_agfls(xfs_mount *mp);
int xfs_alloc_fixup_freelist(xfs_alloc_arg *args, uint32_t alloc_flags);
int xfs_alloc_fix_freelist_for_free(xfs_trans *tp, xfs_perag *pag, xfs_buf **agbpp);

// ---- nearest search ----------------------------------------------------------------------

int xfs_alloc_walk_candidates(xfs_alloc_arg *args, struct xfs_alloc_cur *acur, xfs_btree_cur *cur,
                              bool increment, bool find_one, int count, bool *stat);

// ---- freeing -------------------------------------------------------------------------------

constexpr uint32_t xfs_free_extent_skip_discard = 0x1;
constexpr uint32_t xfs_free_extent_realtime = 0x2;

int xfs_free_ag_extent(xfs_trans *tp, xfs_buf *agbp, uint32_t agbno, uint32_t len,
                       const xfs_owner_info *oinfo, uint32_t type);
int __xfs_free_extent(xfs_trans *tp, xfs_perag *pag, uint32_t agbno, uint32_t len,
                      const xfs_owner_info *oinfo, uint32_t type, bool skip_discard);
int xfs_defer_extent_free(xfs_trans *tp, uint64_t bno, uint32_t len, const xfs_owner_info *oinfo,
                          uint32_t type, uint32_t free_flags, xfs_defer_pending **dfpp);
int xfs_queue_extent_free(xfs_trans *tp, uint64_t bno, uint32_t len, const xfs_owner_info *oinfo,
                          uint32_t type, uint32_t free_flags);
int xfs_alloc_schedule_reap(xfs_alloc_arg *args, uint32_t free_flags, xfs_defer_pending **dfpp);
void xfs_alloc_cancel_reap(xfs_trans *tp, xfs_defer_pending *dfp);
void xfs_alloc_commit_reap(xfs_trans *tp, xfs_defer_pending *dfp);
// The finish step of "extent_free" (agfl = false) and "agfl_free" work.
int xfs_extent_free_finish_item(xfs_trans *tp, xfs_extfree_item *xefi, bool agfl);

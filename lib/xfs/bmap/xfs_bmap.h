// File mappings: loading a btree-format fork into the extent tree, lookups
// (xfslib_bmapi_read and friends), inserting mappings with merges and
// splits (the three state tables), fork format changes, allocating blocks
// for a range, the mapping writer and remap, removal (__xfs_bunmapi),
// shifts and splits, and the deferred mapping work item. Offsets and
// lengths are in filesystem blocks; returned mappings mark holes with
// holestartblock and delayed ranges with delaystartblock.
#pragma once

#include "base/xfs_base.h"
#include "base/xfs_list.h"
#include "btree/xfs_btree.h"

struct xfs_mount;
struct xfs_trans;
struct xfs_inode;
struct xfs_ifork;
struct xfs_group;
struct xfs_perag;
struct xfs_buf;
struct xfs_iext_cursor;

// Mapping flags of the read, write, remap and removal calls.
constexpr uint32_t xfs_bmapi_entire = 0x1;
constexpr uint32_t xfs_bmapi_metadata = 0x2;
constexpr uint32_t xfs_bmapi_attrfork = 0x4;
constexpr uint32_t xfs_bmapi_prealloc = 0x8;
constexpr uint32_t xfs_bmapi_contig = 0x10;
constexpr uint32_t xfs_bmapi_convert = 0x20;
constexpr uint32_t xfs_bmapi_zero = 0x40;
constexpr uint32_t xfs_bmapi_remap = 0x80;
constexpr uint32_t xfs_bmapi_cowfork = 0x100;
constexpr uint32_t xfs_bmapi_nodiscard = 0x200;
constexpr uint32_t xfs_bmapi_normap = 0x400;

// Neighbourhood state of an insertion (the fork bits 0x100 and 0x200 of
// xfs_inode_fork.h ride along).
constexpr int xfs_bmap_left_contig = 0x1, xfs_bmap_right_contig = 0x2, xfs_bmap_left_filling = 0x4,
              xfs_bmap_right_filling = 0x8, xfs_bmap_left_delay = 0x10, xfs_bmap_right_delay = 0x20,
              xfs_bmap_left_valid = 0x40, xfs_bmap_right_valid = 0x80;

// Delayed-allocation ranges in the extent tree: bits 17-51 of the start
// block set, the blocks reserved for btree growth in bits 0-16.
constexpr uint64_t xfs_startblock_mask = ((uint64_t(1) << 52) - 1) & ~((uint64_t(1) << 17) - 1);
inline bool isnullstartblock(uint64_t b) { return (b & xfs_startblock_mask) == xfs_startblock_mask; }
inline uint64_t nullstartblock(uint64_t k) { return xfs_startblock_mask | (k & 0x1FFFF); }
inline uint64_t startblockval(uint64_t b) { return b & 0x1FFFF; }
// A mapping that names real blocks (not a hole, not delayed).
bool xfs_bmap_is_real_extent(const xfs_bmbt_irec *irec);
inline bool xfs_bmap_is_written_extent(const xfs_bmbt_irec *irec) {
    return xfs_bmap_is_real_extent(irec) && irec->br_state == 0;
}

// Data type bits of an allocation.
constexpr int32_t xfs_alloc_user = 0x1, xfs_alloc_initial = 0x2, xfs_alloc_nobusy = 0x4;

// The allocation context of one mapping-writer call.
struct xfs_bmalloca {
    xfs_trans *tp;
    xfs_inode *ip;
    xfs_bmbt_irec prev;  // br_startoff all ones: none
    xfs_bmbt_irec got;
    uint64_t offset;
    uint32_t length;
    uint64_t blkno;
    xfs_btree_cur *cur;
    xfs_iext_cursor *icur;
    int nallocs;
    int logflags;
    uint64_t total;
    uint64_t minlen;
    uint64_t minleft;
    bool eof;
    bool wasdel;
    bool aeof;
    bool conv;
    int32_t datatype;
    uint32_t flags;
};

// The deferred mapping work item.
struct xfs_bmap_intent {
    list_head bi_list;
    uint32_t bi_type;  // 1 map, 2 unmap
    uint32_t bi_whichfork;
    xfs_inode *bi_owner;
    xfs_group *bi_group;
    xfs_bmbt_irec bi_bmap;
};
constexpr uint32_t xfs_bmap_map = 1, xfs_bmap_unmap = 2;

// ---- loading and lookups ------------------------------------------------------------

int xfslib_iread_extents(xfs_trans *tp, xfs_inode *ip, int whichfork);
int xfslib_bmapi_read(xfs_inode *ip, uint64_t bno, uint64_t len, xfs_bmbt_irec *mval, int *nmap,
                      uint32_t flags);
int xfslib_bmap_last_offset(xfs_inode *ip, uint64_t *last_block, int whichfork);
int xfs_bmap_final_mapping(xfs_trans *tp, xfs_inode *ip, int whichfork, xfs_bmbt_irec *irec, int *is_empty);
int xfs_bmap_end_before(xfs_trans *tp, xfs_inode *ip, uint64_t *first_unused, int whichfork);
int xfs_bmap_first_gap(xfs_trans *tp, xfs_inode *ip, uint64_t len, uint64_t *first_unused, int whichfork);
void xfs_bmap_clip_mapping(xfs_bmbt_irec *irec, uint64_t bno, uint64_t len);
void xfs_bmapi_append_map(xfs_bmbt_irec **map, uint64_t *bno, uint64_t *len, uint64_t obno, uint64_t end,
                          int *n);
// The fork a mapping flag word names (none when it does not exist).
int xfs_bmapi_whichfork(uint32_t bmapi_flags);
bool xfs_ifork_has_extents(const xfs_ifork *ifp);

// ---- insertion state tables -----------------------------------------------------------

int xfs_bmap_add_extent_hole_real(xfs_trans *tp, xfs_inode *ip, int whichfork, xfs_iext_cursor *icur,
                                  xfs_btree_cur **curp, xfs_bmbt_irec *new_rec, int *logflagsp, uint32_t flags);
int xfs_bmap_add_extent_delay_real(xfs_bmalloca *bma, int whichfork);
int xfs_bmap_add_extent_unwritten_real(xfs_trans *tp, xfs_inode *ip, int whichfork, xfs_iext_cursor *icur,
                                       xfs_btree_cur **curp, xfs_bmbt_irec *new_rec, int *logflagsp);
// Worst-case btree blocks a delayed range of `len` blocks may need.
uint64_t xfs_bmap_worst_indlen(xfs_inode *ip, uint64_t len);

// ---- fork format changes ---------------------------------------------------------------

uint64_t xfs_bmap_fork_capacity(xfs_inode *ip, int whichfork);
bool xfs_bmap_needs_btree(xfs_inode *ip, int whichfork);
bool xfs_bmap_wants_extents(xfs_inode *ip, int whichfork);
int xfs_bmap_fork_to_btree(xfs_trans *tp, xfs_inode *ip, xfs_btree_cur **curp, int wasdel, int *logflagsp,
                           int whichfork);
int xfs_bmap_fork_to_extents(xfs_trans *tp, xfs_inode *ip, xfs_btree_cur *cur, int *logflagsp, int whichfork);
using xfs_bmap_local_fill_fn = void (*)(xfs_trans *tp, xfs_buf *bp, xfs_inode *ip, xfs_ifork *ifp, void *priv);
int xfs_bmap_local_fork_to_extents(xfs_trans *tp, xfs_inode *ip, uint64_t total, int *logflagsp, int whichfork,
                                   xfs_bmap_local_fill_fn fill, void *priv);
void xfs_bmap_fork_reset_empty(xfs_trans *tp, xfs_inode *ip, int whichfork);
void xfs_bmapi_wrap_up(xfs_bmalloca *bma, int whichfork, int error);
// The filesystem block that holds an inode.
uint64_t xfs_ino_to_fsb(const xfs_mount *mp, uint64_t ino);

// ---- allocation for mappings ------------------------------------------------------------

int xfs_bmapi_alloc_step(xfs_bmalloca *bma);
int xfs_bmap_hint_align(xfs_mount *mp, const xfs_bmbt_irec *gotp, const xfs_bmbt_irec *prevp, uint32_t extsz,
                        bool rt, bool eof, bool delay, bool convert, uint64_t *offp, uint64_t *lenp);
bool xfs_bmap_pick_target(xfs_bmalloca *bma);
void xfs_bmap_count_alloc(xfs_bmalloca *bma);
int xfs_bmap_ag_longest(xfs_perag *pag, xfs_trans *tp, uint32_t *longest);
int xfs_bmap_delalloc_reserve(xfs_inode *ip, int whichfork, uint64_t off, uint64_t len, uint64_t prealloc,
                              xfs_bmbt_irec *got, xfs_iext_cursor *icur, bool eof);
uint64_t xfs_bmap_split_reserve(xfs_trans *tp, xfs_inode *ip, int whichfork);

// ---- writer, remap and delayed conversion -------------------------------------------------

int xfslib_bmapi_write(xfs_trans *tp, xfs_inode *ip, uint64_t bno, uint64_t len, uint32_t flags,
                       uint64_t total, xfs_bmbt_irec *mval, int *nmap);
int xfslib_bmapi_remap(xfs_trans *tp, xfs_inode *ip, uint64_t bno, uint64_t len, uint64_t startblock,
                       uint32_t flags);
int xfs_bmap_delalloc_to_real(xfs_inode *ip, int whichfork, int64_t offset, int64_t *count, uint32_t *seq);

// ---- removal ------------------------------------------------------------------------------

int __xfs_bunmapi(xfs_trans *tp, xfs_inode *ip, uint64_t start, uint64_t *rlen, uint32_t flags,
                  uint64_t nexts);
int xfs_bunmapi_done(xfs_trans *tp, xfs_inode *ip, uint64_t bno, uint64_t len, uint32_t flags, uint64_t nexts,
                     int *done);
int xfs_bunmapi_all(xfs_trans **tpp, xfs_inode *ip, uint32_t flags, uint64_t startoff, uint64_t endoff);
void xfs_bmap_drop_delayed(xfs_inode *ip, int whichfork, xfs_iext_cursor *icur, xfs_bmbt_irec *got,
                           xfs_bmbt_irec *del);
void xfs_bmap_drop_cow(xfs_inode *ip, xfs_iext_cursor *icur, xfs_bmbt_irec *got, xfs_bmbt_irec *del);

// ---- shifts and splits --------------------------------------------------------------------

int xfs_bmap_collapse_extents(xfs_trans *tp, xfs_inode *ip, uint64_t *next_fsb, uint64_t offset_shift_fsb,
                              bool *done);
int xfs_bmap_insert_extents(xfs_trans *tp, xfs_inode *ip, uint64_t *next_fsb, uint64_t offset_shift_fsb,
                            bool *done, uint64_t stop_fsb);
int xfs_bmap_insert_check(xfs_inode *ip, uint64_t off, uint64_t shift);
int xfs_bmap_shift_update_extent(xfs_trans *tp, xfs_inode *ip, int whichfork, xfs_iext_cursor *icur,
                                 xfs_bmbt_irec *got, xfs_btree_cur *cur, int *logflags, uint64_t startoff);
int xfs_bmap_split_extent(xfs_trans *tp, xfs_inode *ip, uint64_t split_fsb);

// ---- deferred mapping work ------------------------------------------------------------------

int xfs_bmap_work_cache_init();
void xfs_bmap_work_cache_destroy();
// Map and unmap work for the data or attribute fork (nothing for the
// copy-on-write fork, holes or delayed ranges); the item is queued with
// its group reference taken.
void xfs_bmap_queue_map(xfs_trans *tp, xfs_inode *ip, int whichfork, const xfs_bmbt_irec *imap);
void xfs_bmap_queue_unmap(xfs_trans *tp, xfs_inode *ip, int whichfork, const xfs_bmbt_irec *imap);
void xfs_bmap_work_queue(xfs_trans *tp, xfs_bmap_intent *bi);
int xfs_bmap_work_finish(xfs_trans *tp, xfs_bmap_intent *bi);

// Writes zeros over a file's blocks on their device (realtime blocks on the
// realtime device).
int xfslib_zero_extent(xfs_inode *ip, uint64_t start_fsb, uint64_t count_fsb);

struct xfs_defer_op_type;
extern const xfs_defer_op_type xfs_bmap_update_defer_type;

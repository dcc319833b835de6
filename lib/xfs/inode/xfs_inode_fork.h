// Inode forks: the in-core extent tree that holds a fork's mappings (a
// B+tree of 256-byte leaves and nodes, leaves chained both ways), loading
// forks from an on-disk inode with their checks, resizing inline data and
// in-inode btree roots, extent-count limits, and writing forks back.
#pragma once

#include "base/xfs_base.h"
#include "xfs_inode.h"

struct xfs_bmbt_irec;
struct xfs_trans;
struct xfs_inode_log_item;

// ---- the in-core extent tree --------------------------------------------------------

// A position in a fork's extent tree: a leaf and an index into it (invalid
// when the leaf is null, the index is out of range or names an empty slot).
struct xfs_iext_leaf;
struct xfs_iext_cursor {
    xfs_iext_leaf *leaf;
    int pos;
};

// Mapping state flags that select a fork (neither: the data fork).
constexpr int xfs_bmap_attrfork = 0x100;
constexpr int xfs_bmap_cowfork = 0x200;

uint64_t xfs_iext_count(const xfs_ifork *ifp);
void xfs_iext_first(xfs_ifork *ifp, xfs_iext_cursor *cur);
void xfs_iext_last(xfs_ifork *ifp, xfs_iext_cursor *cur);
void xfs_iext_next(xfs_ifork *ifp, xfs_iext_cursor *cur);
void xfs_iext_prev(xfs_ifork *ifp, xfs_iext_cursor *cur);
bool xfs_iext_get_extent(xfs_ifork *ifp, const xfs_iext_cursor *cur, xfs_bmbt_irec *gotp);
// The mapping holding `offset`, else the first one after it.
bool xfs_iext_lookup_extent(xfs_inode *ip, xfs_ifork *ifp, uint64_t offset, xfs_iext_cursor *cur,
                            xfs_bmbt_irec *gotp);
// The mapping holding *end - 1, else the last one before it (*end becomes its end).
bool xfs_iext_lookup_extent_before(xfs_inode *ip, xfs_ifork *ifp, uint64_t *end, xfs_iext_cursor *cur,
                                   xfs_bmbt_irec *gotp);
// Inserts before the cursor's record; the cursor then names the new one.
void xfs_iext_insert(xfs_inode *ip, xfs_iext_cursor *cur, const xfs_bmbt_irec *irec, int state);
void xfs_iext_insert_raw(xfs_ifork *ifp, xfs_iext_cursor *cur, const xfs_bmbt_irec *irec);
// Removes the cursor's record; the cursor then names the one that followed.
void xfs_iext_remove(xfs_inode *ip, xfs_iext_cursor *cur, int state);
void xfs_iext_update_extent(xfs_inode *ip, int state, xfs_iext_cursor *cur, const xfs_bmbt_irec *irec);
void xfs_iext_destroy(xfs_ifork *ifp);

// ---- forks --------------------------------------------------------------------------

xfs_ifork *xfs_iext_state_to_fork(xfs_inode *ip, int state);
int xfs_iformat_data_fork(xfs_inode *ip, const void *dip);
int xfs_iformat_attr_fork(xfs_inode *ip, const void *dip);
int xfs_iformat_extents(xfs_inode *ip, const void *dip, int whichfork);
int xfs_iformat_btree(xfs_inode *ip, const void *dip, int whichfork);
void xfs_ifork_init_local(xfs_inode *ip, int whichfork, const void *data, int64_t size);
void xfs_ifork_init_attr(xfs_inode *ip, int format, uint64_t nextents);
void xfs_ifork_init_cow(xfs_inode *ip);
void xfs_ifork_resize_broot(xfs_inode *ip, int rec_diff, int whichfork);
void *xfs_ifork_resize_local(xfs_inode *ip, int64_t byte_diff, int whichfork);
void xfs_ifork_destroy(xfs_ifork *ifp);
void xfs_ifork_reset_attr(xfs_inode *ip);
int xfs_ifork_verify_local_data(xfs_inode *ip);
int xfs_ifork_verify_local_attr(xfs_inode *ip);
bool xfs_ifork_is_realtime(const xfs_inode *ip, int whichfork);
int xfs_iextents_copy(xfs_inode *ip, void *dest, int whichfork);

// Bytes of a fork's space in an on-disk inode, by the inode's fork offset.
int xfs_inode_fork_size(const xfs_inode *ip, int whichfork);
// Largest mapping count a fork may hold (data or attribute, by large counts).
uint64_t xfs_iext_max_nextents(bool has_large, int whichfork);

// ---- the mappings of a fork ---------------------------------------------------------

struct xfs_btree_block;
// Per-inode rules shared by the mapping code and the inode loader.
xfs_failaddr_t xfs_bmap_validate_extent(xfs_inode *ip, int whichfork, const xfs_bmbt_irec *irec);
xfs_failaddr_t xfs_bmap_check_mapping(const xfs_mount *mp, bool realtime, int whichfork,
                                      const xfs_bmbt_irec *irec);
int xfs_bmap_report_corrupt_rec(xfs_inode *ip, int whichfork, xfs_failaddr_t fa, const xfs_bmbt_irec *irec);
// The in-inode btree root between its on-disk form (level, count, keys,
// pointers) and the in-memory block the btree code works on.
void xfs_bmbt_root_from_disk(xfs_inode *ip, const void *dblock, int dblocklen, xfs_btree_block *rblock,
                             int rblocklen);
void xfs_bmbt_root_to_disk(xfs_mount *mp, const xfs_btree_block *rblock, int rblocklen, void *dblock,
                           int dblocklen);

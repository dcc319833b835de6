// Small pieces the mapping files share: fork selection bits, inode log bits
// per fork, block-mapping btree record lookups and updates and neighbours in
// the extent tree.
#pragma once

#include "xfs_bmap.h"
#include "inode/xfs_inode.h"
#include "inode/xfs_inode_fork.h"

// Extent-tree state bits of a fork.
inline int xfs_bmap_fork_state(int whichfork) {
    return whichfork == xfs_attr_fork ? xfs_bmap_attrfork : whichfork == xfs_cow_fork ? xfs_bmap_cowfork : 0;
}
// The mapping-list and btree-root log bits of a fork (none for copy-on-write).
inline int xfs_ilog_fext(int whichfork) {
    return whichfork == xfs_data_fork ? int(xfs_ilog_dext) : whichfork == xfs_attr_fork ? int(xfs_ilog_aext) : 0;
}
inline int xfs_ilog_fbroot(int whichfork) {
    return whichfork == xfs_data_fork ? int(xfs_ilog_dbroot) : whichfork == xfs_attr_fork ? int(xfs_ilog_abroot) : 0;
}

int xfs_bmbt_lookup_eq(xfs_btree_cur *cur, const xfs_bmbt_irec *irec, int *stat);
int xfs_bmbt_update(xfs_btree_cur *cur, const xfs_bmbt_irec *irec);
bool xfs_iext_peek_prev_extent(xfs_ifork *ifp, const xfs_iext_cursor *cur, xfs_bmbt_irec *gotp);
bool xfs_iext_peek_next_extent(xfs_ifork *ifp, const xfs_iext_cursor *cur, xfs_bmbt_irec *gotp);
bool xfs_iext_next_extent(xfs_ifork *ifp, xfs_iext_cursor *cur, xfs_bmbt_irec *gotp);
bool xfs_iext_prev_extent(xfs_ifork *ifp, xfs_iext_cursor *cur, xfs_bmbt_irec *gotp);
// Same realtime group (always true for data-device forks).
bool xfs_bmap_same_rtgroup(xfs_inode *ip, int whichfork, const xfs_bmbt_irec *a, const xfs_bmbt_irec *b);
// A mapping call's fork: null (the fork marked sick, *error set) when it
// does not exist or holds no mappings; func and line name the caller in
// the warning.
xfs_ifork *xfs_bmapi_lookup_fork(xfs_inode *ip, int whichfork, const char *func, int line, int *error);
// Fills one result slot from got, trimmed to [bno, end) unless whole
// mappings are asked for.
void xfs_bmapi_trim_map(xfs_bmbt_irec *mval, const xfs_bmbt_irec *got, uint64_t bno, uint64_t obno, uint64_t end,
                        uint32_t flags);

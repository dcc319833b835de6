// What the library core expects of the mapping, directory and attribute
// code at mount and when it reads inodes. Functions whose code is not
// built yet answer -EOPNOTSUPP (or, returning a location, a failure).
#pragma once

#include "xfs_base.h"

struct xfs_mount;
struct xfs_inode;
struct xfs_trans;
struct xfs_buf;
struct xfs_perag;
struct xfs_bmbt_irec;
struct xfs_btree_block;
struct xfs_owner_info;

xfs_failaddr_t xfs_bmap_validate_extent(xfs_inode *ip, int whichfork, const xfs_bmbt_irec *irec);
int xfs_bmap_report_corrupt_rec(xfs_inode *ip, int whichfork, xfs_failaddr_t fa,
                                const xfs_bmbt_irec *irec);
void xfs_bmbt_root_from_disk(xfs_inode *ip, const void *dblock, int dblocklen,
                             xfs_btree_block *rblock, int rblocklen);
void xfs_bmbt_root_to_disk(xfs_mount *mp, const xfs_btree_block *rblock, int rblocklen,
                           void *dblock, int dblocklen);
int xfslib_bmapi_read(xfs_inode *ip, uint64_t bno, uint64_t len, xfs_bmbt_irec *mval, int *nmap,
                      uint32_t flags);
int xfslib_bmapi_write(xfs_trans *tp, xfs_inode *ip, uint64_t bno, uint64_t len, uint32_t flags,
                       uint64_t total, xfs_bmbt_irec *mval, int *nmap);
uint32_t xfs_inode_extsize_hint(xfs_inode *ip);
uint32_t xfs_default_attr_fork_offset(const xfs_inode *ip);

xfs_failaddr_t xfs_symlink_shortform_verify(const void *data, int64_t size);
xfs_failaddr_t xfs_attr_shortform_verify(const void *data, int64_t size);

int xfs_rmap_alloc(xfs_trans *tp, xfs_buf *agbp, xfs_perag *pag, uint32_t bno, uint32_t len,
                   const xfs_owner_info *oinfo);
int xfs_rmap_free(xfs_trans *tp, xfs_buf *agbp, xfs_perag *pag, uint32_t bno, uint32_t len,
                  const xfs_owner_info *oinfo);
int xfs_rmapbt_calc_reserves(xfs_mount *mp, xfs_trans *tp, xfs_perag *pag, uint64_t *ask,
                             uint64_t *used);
int xfs_refcountbt_calc_reserves(xfs_mount *mp, xfs_trans *tp, xfs_perag *pag, uint64_t *ask,
                                 uint64_t *used);

// Block-mapping reads and writes and reverse-mapping updates, which the
// core's file operations and allocator call. Their code is not built yet:
// they answer -EOPNOTSUPP (reverse-mapping updates succeed without the
// reverse-mapping btree, where they have nothing to do).
#pragma once

#include "xfs_base.h"

struct xfs_mount;
struct xfs_inode;
struct xfs_trans;
struct xfs_buf;
struct xfs_perag;
struct xfs_bmbt_irec;
struct xfs_owner_info;

int xfslib_bmapi_read(xfs_inode *ip, uint64_t bno, uint64_t len, xfs_bmbt_irec *mval, int *nmap,
                      uint32_t flags);
int xfslib_bmapi_write(xfs_trans *tp, xfs_inode *ip, uint64_t bno, uint64_t len, uint32_t flags,
                       uint64_t total, xfs_bmbt_irec *mval, int *nmap);

int xfs_rmap_alloc(xfs_trans *tp, xfs_buf *agbp, xfs_perag *pag, uint32_t bno, uint32_t len,
                   const xfs_owner_info *oinfo);
int xfs_rmap_free(xfs_trans *tp, xfs_buf *agbp, xfs_perag *pag, uint32_t bno, uint32_t len,
                  const xfs_owner_info *oinfo);

// The inode map: where an inode's cluster is (by the inode number's
// geometry, or, for a number that is not trusted, by the inode btree), and
// the check that an AG cut short keeps every inode chunk.
#pragma once

#include "base/xfs_base.h"

struct xfs_buf;
struct xfs_inode_map;
struct xfs_perag;
struct xfs_trans;

constexpr unsigned xfs_imap_untrusted = 0x2;
int xfs_imap(xfs_perag *pag, xfs_trans *tp, uint64_t ino, xfs_inode_map *imap, unsigned flags);
int xfs_imap_lookup(xfs_perag *pag, xfs_trans *tp, uint32_t agino, uint32_t agbno, uint32_t *chunk_agbno,
                    uint32_t *offset_agbno, unsigned flags);
// -28 when cutting the AG to new_length would cut an inode chunk.
int xfs_ialloc_check_shrink(xfs_perag *pag, xfs_trans *tp, xfs_buf *agibp, uint32_t new_length);

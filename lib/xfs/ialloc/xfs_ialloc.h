// Inode allocation and freeing (choosing an AG, making full or sparse
// inode chunks, stamping new inode clusters, taking a free inode out of the
// inode btrees and giving it back), link counts, and the AGI's unlinked
// lists, on which an inode of link count 0 waits until it is freed.
#pragma once

#include "base/xfs_base.h"

struct xfs_mount;
struct xfs_trans;
struct xfs_buf;
struct xfs_perag;
struct xfs_inode;
struct xfs_icreate_args;
struct xfs_inobt_rec_incore;
struct list_head;

// What freeing an inode did to its chunk.
struct xfs_icluster {
    bool deleted;         // the chunk was wholly free and is gone
    uint64_t first_ino;   // its first inode
    uint64_t alloc;       // its allocation mask (bit per inode)
};

// ---- link counts and unlinked lists ---------------------------------------------------

void xfs_inode_bump_link(xfs_trans *tp, xfs_inode *ip);
int xfs_inode_drop_link(xfs_trans *tp, xfs_inode *ip);
int xfs_iunlink(xfs_trans *tp, xfs_inode *ip);
int xfs_iunlink_remove(xfs_trans *tp, xfs_perag *pag, xfs_inode *ip);
// The checks of xfs_iunlink_remove alone (the inode heads its list), so that
// a caller can refuse before it changes anything; the AGI buffer, read
// within the transaction, comes back when asked for.
int xfs_iunlink_check_remove(xfs_trans *tp, xfs_perag *pag, xfs_inode *ip, xfs_buf **agibpp);
int xfs_iunlink_log_dinode(xfs_trans *tp, xfs_inode *ip, xfs_perag *pag, uint32_t next_agino);
int xfs_iunlink_update_bucket(xfs_trans *tp, xfs_perag *pag, xfs_buf *agibp, unsigned bucket_index,
                              uint32_t new_agino);
int xfs_iunlink_check_next(xfs_trans *tp, xfs_buf *agibp, uint32_t prev_agino, uint32_t next_agino);

// ---- allocation and freeing -----------------------------------------------------------

// A free inode number for a new file; the transaction may be rolled.
int xfs_dialloc(xfs_trans **tpp, const xfs_icreate_args *args, uint64_t *new_ino);
// A new inode chunk in the AG; -11 when the AG has no room for one.
int xfs_ialloc_ag_alloc(xfs_perag *pag, xfs_trans *tp, xfs_buf *agbp);
int xfs_ialloc_inode_init(xfs_mount *mp, xfs_trans *tp, list_head *buffer_list, int icount, uint32_t agno,
                          uint32_t agbno, uint32_t length, uint32_t gen);
int xfs_dialloc_check_ino(xfs_perag *pag, xfs_trans *tp, uint64_t ino);
int xfs_difree(xfs_trans *tp, xfs_perag *pag, uint64_t ino, xfs_icluster *xic);
int xfs_ifree(xfs_trans *tp, xfs_perag *pag, xfs_inode *ip, xfs_icluster *xic);
uint64_t xfs_ialloc_calc_rootino(xfs_mount *mp, int sunit);
// Sparse records into the inode btree (merged with a record already there)
// and into the free inode btree.
int xfs_inobt_insert_sprec(xfs_perag *pag, xfs_trans *tp, xfs_buf *agbp, xfs_inobt_rec_incore *nrec);
int xfs_finobt_insert_sprec(xfs_perag *pag, xfs_trans *tp, xfs_buf *agbp, const xfs_inobt_rec_incore *nrec);

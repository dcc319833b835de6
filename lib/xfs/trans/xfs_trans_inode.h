// Inodes within a transaction: joining (each joined inode gets an inode log
// item), logging fields, timestamps, rolling with an inode kept joined,
// allocating a transaction for one or two inodes, and the inode item's own
// operations. At commit every inode with logged fields is flushed into its
// cluster buffer, which the buffer cache then writes back.
#pragma once

#include "base/xfs_base.h"

struct xfs_trans;
struct xfs_trans_res;
struct xfs_inode;
struct xfs_mount;
struct xfs_log_item;
struct xfs_inode_log_item;
struct xfs_inode_map;
struct xfs_buf;

void xfslib_trans_join_inode(xfs_trans *tp, xfs_inode *ip, unsigned lock_flags);
void xfslib_trans_log_inode(xfs_trans *tp, xfs_inode *ip, unsigned flags);
void xfslib_trans_set_inode_times(xfs_trans *tp, xfs_inode *ip, int flags);
int xfslib_trans_roll_inode(xfs_trans **tpp, xfs_inode *ip);
int xfslib_trans_alloc_inode(xfs_inode *ip, const xfs_trans_res *resv, uint32_t dblocks, uint32_t rblocks,
                             bool force, xfs_trans **tpp);
int xfslib_trans_alloc_dir(xfs_inode *dp, const xfs_trans_res *resv, xfs_inode *ip, uint32_t *dblocks,
                           xfs_trans **tpp, int *nospace_error);

// Reads (and verifies) an inode's cluster buffer within a transaction.
int xfs_imap_read_cluster(xfs_mount *mp, xfs_trans *tp, const xfs_inode_map *imap, xfs_buf **bpp);
// Writes the in-core inode into its place in the cluster buffer (the forks
// as far as the item logged them); -117 for a local fork that fails its check.
int xfs_iflush_int(xfs_inode *ip, xfs_buf *bp);
void xfs_iflush_fork(xfs_inode *ip, void *dip, xfs_inode_log_item *iip, int whichfork);
// Room for nr_to_add more mappings in a fork: an inode that would pass the
// small extent count limit moves to large counts where the filesystem has
// them (the inode is logged), else -27.
int xfs_iext_count_upgrade(xfs_trans *tp, xfs_inode *ip, int whichfork, unsigned nr_to_add);

void xfs_inode_item_init(xfs_inode *ip, xfs_mount *mp);
uint64_t xfs_inode_item_sort_key(xfs_log_item *lip);
int xfs_inode_item_precommit(xfs_trans *tp, xfs_log_item *lip);
// The commit's two steps for an inode item: a logged inode is flushed into
// its cluster buffer (0 or the flush's error; the cluster buffer, which the
// commit then checks, or NULL through *bpp); after every item of the commit
// passed, the cluster buffer is marked dirty and the item detached and freed.
int xfs_inode_item_flush(xfs_log_item *lip, xfs_buf **bpp);
void xfs_inode_item_commit(xfs_log_item *lip);
// Detaches and frees an inode item without flushing it (cancel, failed
// commit); a cluster buffer it held is released.
void xfs_inode_item_release(xfs_log_item *lip);

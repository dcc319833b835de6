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

void xfslib_trans_join_inode(xfs_trans *tp, xfs_inode *ip, unsigned lock_flags);
void xfslib_trans_log_inode(xfs_trans *tp, xfs_inode *ip, unsigned flags);
void xfslib_trans_set_inode_times(xfs_trans *tp, xfs_inode *ip, int flags);
int xfslib_trans_roll_inode(xfs_trans **tpp, xfs_inode *ip);
int xfslib_trans_alloc_inode(xfs_inode *ip, const xfs_trans_res *resv, uint32_t dblocks, uint32_t rblocks,
                             bool force, xfs_trans **tpp);
int xfslib_trans_alloc_dir(xfs_inode *dp, const xfs_trans_res *resv, xfs_inode *ip, uint32_t *dblocks,
                           xfs_trans **tpp, int *nospace_error);

void xfs_inode_item_init(xfs_inode *ip, xfs_mount *mp);
uint64_t xfs_inode_item_sort_key(xfs_log_item *lip);
int xfs_inode_item_precommit(xfs_trans *tp, xfs_log_item *lip);
// The commit's step for an inode item: a logged inode is flushed into its
// cluster buffer (marked dirty unless the flush failed); then the item is
// detached and freed.
void xfs_inode_item_commit(xfs_log_item *lip);
// Detaches and frees an inode item without flushing it (cancel, failed
// commit); a cluster buffer it held is released.
void xfs_inode_item_release(xfs_log_item *lip);

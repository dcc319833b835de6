// The block-mapping btree: its operations, long-form blocks and their
// verifier, heights, cursors, owner changes, bulk loading and record walks
// (the records themselves are in format/xfs_bmbt_format.h).
#pragma once

#include "btree/xfs_btree.h"
#include "format/xfs_bmbt_format.h"

extern const xfs_btree_ops xfs_bmbt_ops;
extern const xfs_buf_ops xfs_bmbt_buf_ops;


void xfs_bmap_compute_maxlevels(xfs_mount *mp, int whichfork);
uint64_t xfs_bmbt_blocks_for(const xfs_mount *mp, uint64_t records);

struct xfs_inode;
struct xfs_ifork;

xfs_btree_cur *xfs_bmbt_cursor_new(xfs_mount *mp, xfs_trans *tp, xfs_inode *ip, int whichfork);

// A block header of the cursor's inode's block-mapping btree, through the
// buffer when one is given, else in the block (an in-inode root).
void xfs_bmbt_block_header_init(xfs_btree_cur *cur, xfs_buf *bp, xfs_btree_block *block, int level, int numrecs);
// Every block of the fork's btree given a new owner: logged in the
// transaction, or (without one) held and added to the buffer list for the
// caller to write.
int xfs_bmbt_set_owner(xfs_trans *tp, xfs_inode *ip, int whichfork, uint64_t new_owner, list_head *buffer_list);
// A bulk-loaded fork (extent tree, root and counts) put in place of the
// inode's fork, logged, and the staging cursor made an ordinary one.
void xfs_bmbt_install_staged(xfs_btree_cur *cur, xfs_trans *tp, int whichfork);
// Every record of the fork's btree, each checked before the function sees
// it; a damaged one ends the walk with -117.
using xfs_bmbt_query_range_fn = int (*)(xfs_btree_cur *cur, const xfs_bmbt_irec *rec, void *priv);
int xfs_bmbt_query_every(xfs_btree_cur *cur, xfs_bmbt_query_range_fn fn, void *priv);

int xfs_bmbt_cur_init_cache();
void xfs_bmbt_cur_destroy_cache();

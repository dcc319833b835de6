// In-memory btrees: btrees of the generic engine whose blocks live in a
// memory buffer target (xfs_xmbuf.h) instead of on a disk. They use long
// CRC-format block headers, 64-bit block numbers inside the memory file and
// blocks of the memory block size; the record below holds the root and
// geometry. Changes stay in buffers attached to a transaction until
// xfs_mem_btree_trans_commit writes them into the memory file.
#pragma once

#include "xfs_btree.h"

struct xfs_buftarg;

struct xfs_mem_btree {
    xfs_buftarg *target;
    uint64_t next_block;  // the next block number to hand out; block 0 is the first root
    uint64_t owner;       // stamped into bb_owner of every block, expected back on reads
    xfs_btree_ptr root;   // 8 bytes, big-endian
    uint32_t levels;
    uint32_t maxrecs[2];  // [0] leaf, [1] node
    uint32_t minrecs[2];
};

// Creates an empty btree (one empty leaf at block 0) in `target`; the caller
// sets the owner first. -22 unless the filesystem has CRCs and the type has
// 8-byte pointers.
int xfs_mem_btree_init(xfs_mount *mp, xfs_mem_btree *mbt, xfs_buftarg *target,
                       const xfs_btree_ops *ops);
// Throws the btree's blocks away (every cached buffer of the target released).
void xfs_mem_btree_destroy(xfs_mem_btree *mbt);
int xfs_mem_btree_trans_commit(xfs_mem_btree *mbt, xfs_trans *tp);
void xfs_mem_btree_trans_cancel(xfs_mem_btree *mbt, xfs_trans *tp);

// Operation slots shared by every in-memory btree type.
void xfs_mem_btree_set_root(xfs_btree_cur *cur, const xfs_btree_ptr *ptr, int inc);
void xfs_mem_btree_root_ptr(xfs_btree_cur *cur, xfs_btree_ptr *ptr);
xfs_btree_cur *xfs_mem_btree_clone_cursor(xfs_btree_cur *cur);
int xfs_mem_btree_alloc_block(xfs_btree_cur *cur, const xfs_btree_ptr *start, xfs_btree_ptr *newp,
                              int *stat);
int xfs_mem_btree_free_block(xfs_btree_cur *cur, xfs_buf *bp);
int xfs_mem_btree_minrecs(xfs_btree_cur *cur, int level);
int xfs_mem_btree_maxrecs(xfs_btree_cur *cur, int level);

// Where a cursor's blocks live and how long one is, in 512-byte units: the
// data device and a filesystem block, or the memory target and a memory block.
xfs_buftarg *xfs_btree_buftarg(const xfs_btree_cur *cur);
uint32_t xfs_btree_bbsize(const xfs_btree_cur *cur);

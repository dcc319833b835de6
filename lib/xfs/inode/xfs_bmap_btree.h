// The block-mapping btree: 16-byte mapping records (unwritten flag, 54-bit
// file offset, 52-bit start block split 9 + 43, 21-bit count), long-form
// btree blocks, the in-inode root, limits and heights, and its verifier.
#pragma once

#include "btree/xfs_btree.h"

extern const xfs_btree_ops xfs_bmbt_ops;
extern const xfs_buf_ops xfs_bmbt_buf_ops;

constexpr unsigned xfs_bmbt_height_max = 14;
constexpr uint64_t xfs_max_bmbt_extlen = 0x1FFFFF;
constexpr uint64_t holestartblock = ~uint64_t(0) - 1;
constexpr uint64_t delaystartblock = ~uint64_t(0);

struct xfs_bmbt_rec {
    xfs_be64 l0;
    xfs_be64 l1;
};
static_assert(sizeof(xfs_bmbt_rec) == 16);

void xfs_bmbt_rec_unpack(const xfs_bmbt_rec *rec, xfs_bmbt_irec *irec);
void xfs_bmbt_rec_pack(xfs_bmbt_rec *rec, const xfs_bmbt_irec *irec);
uint64_t xfs_bmbt_rec_count_get(const xfs_bmbt_rec *rec);
uint64_t xfs_bmbt_rec_offset_get(const xfs_bmbt_rec *rec);

unsigned xfs_bmbt_maxrecs(const xfs_mount *mp, unsigned blocklen, bool leaf);
unsigned xfs_bmbt_root_maxrecs(unsigned blocklen, bool leaf);
void xfs_bmap_compute_maxlevels(xfs_mount *mp, int whichfork);
uint64_t xfs_bmbt_blocks_for(const xfs_mount *mp, uint64_t records);
uint32_t xfs_compute_attr_fork_offset(const xfs_mount *mp);

struct xfs_inode;
struct xfs_ifork;

// Per-inode rules shared by the mapping code and the inode loader.
xfs_failaddr_t xfs_bmap_validate_extent(xfs_inode *ip, int whichfork, const xfs_bmbt_irec *irec);
xfs_failaddr_t xfs_bmap_check_mapping(const xfs_mount *mp, bool realtime, int whichfork,
                                      const xfs_bmbt_irec *irec);
int xfs_bmap_report_corrupt_rec(xfs_inode *ip, int whichfork, xfs_failaddr_t fa, const xfs_bmbt_irec *irec);
// The keys of a node (big-endian start offsets): each within 54 bits and
// above the one before it, else the failure address.
xfs_failaddr_t xfs_bmbt_check_keys(const uint8_t *keys, unsigned numrecs);
void xfs_bmbt_root_from_disk(xfs_inode *ip, const void *dblock, int dblocklen, xfs_btree_block *rblock,
                             int rblocklen);
void xfs_bmbt_root_to_disk(xfs_mount *mp, const xfs_btree_block *rblock, int rblocklen, void *dblock,
                           int dblocklen);
uint32_t xfs_inode_extsize_hint(xfs_inode *ip);
uint32_t xfs_inode_cowextsize_hint(xfs_inode *ip);
uint32_t xfs_default_attr_fork_offset(const xfs_inode *ip);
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

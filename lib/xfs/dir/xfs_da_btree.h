// The directory/attribute btree: the argument record of every directory
// and attribute operation, the path state a btree operation keeps, node
// blocks and their verifier, fork blocks mapped to disk ranges and read,
// the root-to-leaf lookup, hash fix-ups, fork growth, and the split, join
// and last-block swap that keep the tree balanced.
#pragma once

#include "base/xfs_base.h"
#include "format/xfs_da_format.h"

struct xfs_mount;
struct xfs_inode;
struct xfs_trans;
struct xfs_buf;
struct xfs_buf_ops;
struct xfs_buf_map;
struct xfs_da_geo;

// op_flags
constexpr uint8_t xfs_da_op_justcheck = 0x01;  // directories: only check that the name fits
constexpr uint8_t xfs_da_op_replace = 0x02;
constexpr uint8_t xfs_da_op_addname = 0x04;
constexpr uint8_t xfs_da_op_oknoent = 0x08;
constexpr uint8_t xfs_da_op_cilookup = 0x10;   // directories: hand back the stored name
constexpr uint8_t xfs_da_op_recovery = 0x20;
constexpr uint8_t xfs_da_op_logged = 0x40;

struct xfs_da_op_args {
    const xfs_da_geo *geo;
    const uint8_t *name;
    const uint8_t *new_name;
    void *value;
    void *new_value;
    xfs_inode *dp;
    xfs_trans *trans;
    uint64_t inumber;
    uint64_t owner;
    int32_t value_len;
    int32_t new_value_len;
    uint8_t filetype;
    uint8_t op_flags;
    uint8_t attr_filter;
    int16_t name_len;
    int16_t new_name_len;
    uint32_t hashval;
    uint32_t total;
    int32_t whichfork;
    uint32_t blkno;
    int32_t index;
    uint32_t rmt_blkno;
    int32_t rmt_blkcnt;
    int32_t rmt_valuelen;
    uint32_t old_blkno;
    int32_t old_index;
    uint32_t old_rmt_blkno;
    int32_t old_rmt_blkcnt;
    int32_t old_rmt_valuelen;
    int32_t cmp_result;
};

struct xfs_da_path_entry {
    xfs_buf *bp;
    uint32_t blkno;
    xfs_daddr_t disk_blkno;
    int32_t index;
    uint32_t hashval;  // last hash held by the block
    uint32_t magic;    // always the non-CRC value
};

struct xfs_da_path {
    int active;
    xfs_da_path_entry blk[xfs_da_node_maxdepth];
};

struct xfs_da_state {
    xfs_da_op_args *args;
    xfs_mount *mp;
    xfs_da_path path;
    xfs_da_path altpath;
    uint8_t in_leaf;
    uint8_t extra_valid;
    uint8_t extra_after;
    xfs_da_path_entry extrablk;
};

// The object cache of state records (each of xfs_da_state_size bytes);
// start-up makes it.
constexpr uint32_t xfs_da_state_size = 1024;
extern struct xfs_item_cache *xfs_da_state_cache;

// Map flag: a hole is not an error and yields no ranges.
constexpr unsigned map_hole_ok = 1u << 0;

extern const xfs_buf_ops xfs_da3_node_buf_ops;

// ---- node blocks ----------------------------------------------------------------------------

xfs_failaddr_t xfs_da_blkinfo_verify(xfs_buf *bp, const void *hdr);
xfs_failaddr_t xfs_da_node_verify(xfs_buf *bp);
xfs_failaddr_t xfs_da_node_verify_struct(xfs_buf *bp);
void xfs_da_node_read_verify(xfs_buf *bp);
void xfs_da_node_write_verify(xfs_buf *bp);
xfs_failaddr_t xfs_da_node_check_owner(xfs_buf *bp, uint64_t owner);
xfs_failaddr_t xfs_da_block_check_owner(xfs_buf *bp, uint64_t owner);
int xfs_da3_node_set_type(xfs_trans *tp, xfs_inode *dp, int whichfork, xfs_buf *bp);
void xfs_da_block_copy(xfs_buf *nbp, xfs_buf *obp, size_t size);
// The last hash a node holds (0 when empty) and its count.
uint32_t xfs_da_node_lasthash(xfs_inode *dp, xfs_buf *bp, int *count);
int xfs_da_name_equal(const xfs_da_op_args *args, const uint8_t *name, int len);

// ---- state records ------------------------------------------------------------------------------

xfs_da_state *xfs_da_state_new(xfs_da_op_args *args);
void xfs_da_state_put(xfs_da_state *state);
void xfs_da_state_clear(xfs_da_state *state, xfs_da_op_args *args);

// ---- fork blocks ---------------------------------------------------------------------------------

int xfs_dabuf_map(xfs_inode *dp, uint32_t bno, unsigned mapflags, int whichfork, xfs_buf_map **mapp,
                  int *nmaps);
int xfs_da_read_buf(xfs_trans *tp, xfs_inode *dp, uint32_t bno, unsigned mapflags, xfs_buf **bpp,
                    int whichfork, const xfs_buf_ops *ops);
int xfs_da_get_buf(xfs_trans *tp, xfs_inode *dp, uint32_t bno, xfs_buf **bpp, int whichfork);
int xfs_da_node_read(xfs_trans *tp, xfs_inode *dp, uint32_t bno, xfs_buf **bpp, int whichfork);
int xfs_da_node_read_mapped(xfs_trans *tp, xfs_inode *dp, xfs_daddr_t mappedbno, xfs_buf **bpp,
                            int whichfork);
// A node read followed by the owner check (a failed check marks the buffer
// corrupt, releases it and gives -117): every sibling and child read of the
// split, join and swap code.
int xfs_da_read_checked(xfs_da_op_args *args, uint32_t bno, xfs_buf **bpp);
// Ends a read whose block failed the check made after it (owner, header):
// marks the buffer corrupt at `fa`, releases it, clears *bpp and marks the
// fork unhealthy. Gives -117.
int xfs_da_reject_buf(xfs_trans *tp, xfs_inode *dp, int whichfork, xfs_buf **bpp, xfs_failaddr_t fa);
int xfs_da_readahead(xfs_inode *dp, uint32_t bno, unsigned mapflags, int whichfork);
int xfs_da_grow_space(xfs_da_op_args *args, uint32_t *bno, int count);
int xfs_da_grow(xfs_da_op_args *args, uint32_t *new_blkno);
// The read and write verifiers of directory and attribute blocks, whose
// checksum sits at `crc_off` and last-write LSN at `lsn_off` on version 5
// filesystems: a read checks the checksum before the structure (`verify`);
// a write checks the structure, then stamps the LSN and the checksum.
void xfs_da_crc_read_verify(xfs_buf *bp, size_t crc_off, xfs_failaddr_t (*verify)(xfs_buf *bp));
void xfs_da_crc_write_verify(xfs_buf *bp, size_t lsn_off, size_t crc_off, xfs_failaddr_t (*verify)(xfs_buf *bp));

// ---- lookup and hashes -----------------------------------------------------------------------------

int xfs_da3_node_lookup_int(xfs_da_state *state, int *result);
void xfs_da_fix_hash_path(xfs_da_state *state, xfs_da_path *path);

// ---- split, join, shift, swap ------------------------------------------------------------------------

int xfs_da_split(xfs_da_state *state);
int xfs_da_join(xfs_da_state *state);
int xfs_da_path_shift(xfs_da_state *state, xfs_da_path *path, int forward, int release, int *result);
int xfs_da_blk_link(xfs_da_state *state, xfs_da_path_entry *old_blk, xfs_da_path_entry *new_blk);
void xfs_da_node_insert(xfs_da_state *state, xfs_da_path_entry *oldblk, xfs_da_path_entry *newblk);
void xfs_da_node_delete(xfs_da_state *state, xfs_da_path_entry *drop_blk);
int xfs_da_node_create(xfs_da_op_args *args, uint32_t blkno, int level, xfs_buf **bpp, int whichfork);
int xfs_da_shrink(xfs_da_op_args *args, uint32_t dead_blkno, xfs_buf *dead_buf);
int xfs_da3_swap_lastblock(xfs_da_op_args *args, uint32_t *dead_blknop, xfs_buf **dead_bufp);

// ---- leaf kinds ---------------------------------------------------------------------------------

// What the btree code asks of the leaf blocks under its nodes: directory
// leafn blocks and attribute leaves each bring a table, which the block
// geometry of their kind names.
struct xfs_da_leaf_ops {
    uint16_t magic;   // without CRCs, as path entries hold it
    uint16_t magic3;  // with CRCs
    const xfs_buf_ops *buf_ops;
    // The last hash a leaf holds (0 when empty) and its entry count.
    uint32_t (*last_hash)(xfs_inode *dp, xfs_buf *bp, int *count);
    xfs_failaddr_t (*check_owner)(xfs_buf *bp, uint64_t owner);
    // Looks the operation's name up in the path entry's leaf and sets the
    // entry's index; `absent` is the error of a name that is not there.
    int (*lookup)(xfs_da_state *state, xfs_da_path_entry *blk);
    int absent;
    // Whether the second leaf's hashes come before the first's.
    int (*order)(xfs_inode *dp, xfs_buf *leaf1, xfs_buf *leaf2);
    // Splits a leaf into a new one: 0, a negative error, or 1 when the
    // entry fits in neither half (the caller splits once more).
    int (*split)(xfs_da_state *state, xfs_da_path_entry *oldblk, xfs_da_path_entry *newblk);
    int (*too_small)(xfs_da_state *state, int *action);
    void (*merge)(xfs_da_state *state, xfs_da_path_entry *drop_blk, xfs_da_path_entry *save_blk);
};

// The leaf kind whose blocks carry `magic` (with or without CRCs), or none.
const xfs_da_leaf_ops *xfs_da_leaf_kind(const xfs_mount *mp, uint16_t magic);

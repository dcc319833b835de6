// Extended attribute operations: one leaf block's entries (lookup, value
// fetch, add with free-map first fit and compaction, remove, moves and the
// incomplete flags of a replace), the short-form fork inside the inode and
// the conversions between the forms, remote values, the set and remove
// state machine that runs as deferred work, and the walker over every
// attribute of a fork. Block formats and their checks are in
// xfs_attr_format.h; the btree over leaf blocks is the directory/attribute
// btree of xfs_da_btree.h.
#pragma once

#include "base/xfs_base.h"
#include "base/xfs_list.h"
#include "bmap/xfs_bmap_btree.h"

struct xfs_mount;
struct xfs_inode;
struct xfs_trans;
struct xfs_buf;
struct xfs_da_op_args;
struct xfs_da_state;
struct xfs_da_path_entry;
struct xfs_attr_leaf_ichdr;
struct xfs_item_cache;
struct xfs_defer_op_type;

// Largest value an attribute may hold; remote value blocks hold no more.
constexpr int32_t xfs_attr_max_value = 65536;

// ---- one leaf block ------------------------------------------------------------------------

int xfs_attr_leaf_read(xfs_trans *tp, xfs_inode *dp, uint64_t owner, uint32_t bno, xfs_buf **bpp);
int xfs_attr_leaf_create(xfs_da_op_args *args, uint32_t blkno, xfs_buf **bpp);
// -EEXIST found (index and, for a remote value, its location set),
// -ENOATTR not found (index: where it would go), -EFSCORRUPTED.
int xfs_attr_leaf_lookup(xfs_buf *bp, xfs_da_op_args *args);
int xfs_attr_leaf_get_value(xfs_buf *bp, xfs_da_op_args *args);
int xfs_attr_copy_value(xfs_da_op_args *args, const uint8_t *value, int valuelen);
bool xfs_attr_leaf_add(xfs_buf *bp, xfs_da_op_args *args);
void xfs_attr_leaf_add_entry(xfs_buf *bp, xfs_attr_leaf_ichdr *ichdr, xfs_da_op_args *args, int mapindex);
void xfs_attr_leaf_compact(xfs_da_op_args *args, xfs_attr_leaf_ichdr *ichdr, xfs_buf *bp);
bool xfs_attr_leaf_remove(xfs_buf *bp, xfs_da_op_args *args);
void xfs_attr_leaf_move_entries(xfs_da_op_args *args, void *src, xfs_attr_leaf_ichdr *srchdr, int src_start,
                                void *dst, xfs_attr_leaf_ichdr *dsthdr, int dst_start, int count);
bool xfs_attr_leaf_order(const void *leaf1, const xfs_attr_leaf_ichdr *hdr1, const void *leaf2,
                         const xfs_attr_leaf_ichdr *hdr2);
int xfs_attr_leaf_order_bufs(xfs_buf *leaf1_bp, xfs_buf *leaf2_bp);
uint32_t xfs_attr_leaf_last_hash(xfs_buf *bp, int *count);
// The leaf steps of a btree split and join: a split gives 1 when the entry
// fits in neither half.
int xfs_attr_leaf_split(xfs_da_state *state, xfs_da_path_entry *oldblk, xfs_da_path_entry *newblk);
int xfs_attr_leaf_too_small(xfs_da_state *state, int *action);
void xfs_attr_leaf_merge(xfs_da_state *state, xfs_da_path_entry *drop_blk, xfs_da_path_entry *save_blk);
// The attribute leaves' operations for the directory/attribute btree.
extern const struct xfs_da_leaf_ops xfs_attr_leaf_da_ops;
int xfs_attr_leaf_set_incomplete(xfs_da_op_args *args);
int xfs_attr_leaf_clear_incomplete(xfs_da_op_args *args);
int xfs_attr_leaf_flip_incomplete(xfs_da_op_args *args);

// ---- short form and conversions --------------------------------------------------------------

// Where a short-form entry starts and how long it is.
constexpr int xfs_attr_sf_hdr_size = 4;
inline int xfs_attr_sf_entsize_byname(int namelen, int valuelen) { return 3 + namelen + valuelen; }
void xfs_attr_sf_create(xfs_da_op_args *args);
uint8_t *xfs_attr_sf_find(xfs_da_op_args *args);
void xfs_attr_sf_add(xfs_da_op_args *args, int forkoff);
int xfs_attr_sf_remove(xfs_da_op_args *args);
int xfs_attr_sf_get(xfs_da_op_args *args);
void xfs_attr_fork_drop(xfs_inode *ip, xfs_trans *tp);
int xfs_attr_sf_total_size(xfs_inode *ip);
int xfs_attr_leaf_fits_sf(xfs_buf *bp, xfs_inode *dp);
int xfs_attr_leaf_to_sf(xfs_buf *bp, xfs_da_op_args *args, int forkoff);
int xfs_attr_sf_to_leaf(xfs_da_op_args *args);
// True when an entry (name, its flags, and for parent pointers its value)
// is the one the operation names.
bool xfs_attr_match(const xfs_da_op_args *args, unsigned flags, const uint8_t *name, int namelen,
                    const uint8_t *value, int valuelen);

// ---- remote values ----------------------------------------------------------------------------

// The deferred attribute work item.
struct xfs_attr_intent {
    list_head xattri_list;
    xfs_da_state *xattri_da_state;
    xfs_da_op_args *xattri_da_args;
    void *xattri_nameval;
    int32_t xattri_dela_state;
    uint32_t xattri_op_flags;
    uint32_t xattri_lblkno;     // next fork block to allocate for a remote value
    int32_t xattri_blkcnt;      // blocks still to allocate
    xfs_bmbt_irec xattri_map;   // the last mapping allocated
};

int xfs_attr_rmt_find_space(xfs_da_op_args *args);
int xfs_attr_rmt_prepare(xfs_attr_intent *attr);
int xfs_attr_rmt_alloc_step(xfs_attr_intent *attr);
int xfs_attr_rmt_write_value(xfs_da_op_args *args);
int xfs_attr_rmt_get(xfs_da_op_args *args);
int xfs_attr_rmtval_invalidate(xfs_da_op_args *args);
int xfs_attr_rmtval_stale(xfs_inode *ip, const xfs_bmbt_irec *map);
int xfs_attr_rmt_unmap_step(xfs_attr_intent *attr);

// ---- names, hashes and forms --------------------------------------------------------------------

bool xfs_attr_name_ok(unsigned flags, const uint8_t *name, int length);
uint32_t xfs_attr_name_hash(const uint8_t *name, int length);
uint32_t xfs_attr_hash_by_namespace(const xfs_mount *mp, unsigned flags, const uint8_t *name, int length,
                                    const void *value, int valuelen);
bool xfs_inode_has_attrs(const xfs_inode *ip);
bool xfs_attr_fork_is_single_leaf(const xfs_inode *ip);

// ---- the set and remove state machine --------------------------------------------------------------

// States of an attribute work item (the step a call performs next).
enum xfs_delattr_state : int32_t {
    xfs_das_unset = 0,
    xfs_das_sf_add = 1,
    xfs_das_sf_remove = 2,
    xfs_das_leaf_add = 3,
    xfs_das_leaf_remove = 4,
    xfs_das_node_add = 5,
    xfs_das_node_remove = 6,
    xfs_das_leaf_set_rmt = 7,
    xfs_das_leaf_alloc_rmt = 8,
    xfs_das_leaf_replace = 9,
    xfs_das_leaf_remove_old = 10,
    xfs_das_leaf_remove_rmt = 11,
    xfs_das_leaf_remove_attr = 12,
    xfs_das_node_set_rmt = 13,
    xfs_das_node_alloc_rmt = 14,
    xfs_das_node_replace = 15,
    xfs_das_node_remove_old = 16,
    xfs_das_node_remove_rmt = 17,
    xfs_das_node_remove_attr = 18,
    xfs_das_done = 19,
};

// Operation codes of a work item (parent-pointer operations are 3 more).
constexpr uint32_t xfs_attr_op_set = 1, xfs_attr_op_remove = 2, xfs_attr_op_replace = 3,
                   xfs_attr_op_pptr_set = 4, xfs_attr_op_pptr_remove = 5, xfs_attr_op_pptr_replace = 6;
// Operations of xfs_attr_update and of xfs_attr_work_queue.
constexpr int xfs_attr_update_remove = 0, xfs_attr_update_upsert = 1, xfs_attr_update_create = 2,
              xfs_attr_update_replace = 3;
constexpr int xfs_attr_defer_set = 0, xfs_attr_defer_remove = 1, xfs_attr_defer_replace = 2;

struct xfs_trans_res;

int xfs_attr_set_step(xfs_attr_intent *attr);
int xfs_attr_complete_step(xfs_attr_intent *attr, int state);
// The first state of an add (setting the add-name flag) or of a remove.
int xfs_attr_add_state(xfs_da_op_args *args);
int xfs_attr_remove_state(xfs_da_op_args *args);
int xfs_attr_update(xfs_da_op_args *args, int op, bool rsvd);
int xfs_attr_get(xfs_da_op_args *args);
int xfs_attr_get_locked(xfs_da_op_args *args);
int xfs_attr_leaf_find_name(xfs_da_op_args *args, xfs_buf **bpp);
int xfs_attr_add_fork(xfs_inode *ip, int size, bool rsvd);
uint32_t xfs_attr_space_for_set(xfs_da_op_args *args, bool *local);
xfs_trans_res xfs_attr_set_reservation(xfs_da_op_args *args);

// ---- the deferred work item --------------------------------------------------------------------------

extern const xfs_defer_op_type xfs_attr_defer_type;
int xfs_attr_intent_init_cache();
void xfs_attr_intent_destroy_cache();
// Queues an attribute change (set, remove or replace) on the arguments'
// transaction.
int xfs_attr_work_queue(xfs_da_op_args *args, int op);

// ---- the walker ---------------------------------------------------------------------------------------

// Called once per attribute with its stored flags (local and incomplete
// bits included), name, and value (none for a remote value, whose length is
// still given); a non-zero answer stops the walk and is its result.
using xfs_attr_walk_fn = int (*)(xfs_trans *tp, xfs_inode *ip, unsigned flags, const uint8_t *name, int namelen,
                                 const void *value, int valuelen, void *priv);
// 0, the visitor's first non-zero answer, 117 for damage the walker finds,
// or a failing call's error as a positive number.
int xfs_attr_walk(xfs_trans *tp, xfs_inode *ip, xfs_attr_walk_fn fn, void *priv);
int xfs_attr_walk_leaf_entries(xfs_trans *tp, xfs_inode *ip, xfs_attr_walk_fn fn, const void *leaf, void *priv);

// Fork offset (8-byte units) for a short-form attribute fork of `bytes`
// bytes beside the data fork, or 0 when it does not fit.
int xfs_attr_sf_fits(struct xfs_inode *ip, int bytes);
// Gives the inode an attribute fork with room for `size` bytes of short-form
// attributes where the data fork leaves it (the data fork converted when it
// no longer fits), and turns the attribute feature bits on.
int xfs_bmap_attr_fork_add(xfs_trans *tp, xfs_inode *ip, int size, int rsvd);

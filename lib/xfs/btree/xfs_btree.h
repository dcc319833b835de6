// The generic btree: the cursor, the constant operations
// record each btree type describes itself by, cursor caches, entry
// addressing, and the block checks, verifiers and CRCs built on them.
#pragma once

#include "base/xfs_base.h"
#include "base/xfs_list.h"
#include "format/xfs_btree_format.h"

// Declares the pieces that btree code of every type works with. A type supplies a constant
// xfs_btree_ops, and a cursor binds that table to a mount, a transaction and a path of one
// xfs_btree_level per level. Lookup positions the path, and the traversal, insertion and deletion
// calls then act on the entry it points to. Results are reported in two ways: the return value
// carries an error, while *stat says whether the operation found or did something. Bulk loading
// works on a staging cursor, whose root lives in a fake root until it is committed.
struct xfs_mount;
struct xfs_trans;
struct xfs_buf;
struct xfs_buf_ops;
struct xfs_group;
struct xfs_inode;
struct xfs_ifork;
struct xfs_item_cache;
struct xfs_btree_cur;

// The type decides which owner a new block records, how a buffer address becomes a pointer and
// whether the root may live in an inode fork.
enum xfs_btree_type : uint32_t { xfs_btree_type_ag = 0, xfs_btree_type_inode = 1, xfs_btree_type_mem = 2 };
constexpr uint32_t xfs_btgeo_overlapping = 0x1;

// Shared by the cursors of a type and reached through a const pointer, so nothing that belongs to
// one cursor may be kept here.
struct xfs_btree_ops {
    const char *name;
    // One of the xfs_btree_type values; it also tells which member of the cursor's first union is
    // in use.
    uint32_t type;
    // Flag bits; xfs_btgeo_overlapping says that keys carry a high half.
    uint32_t geom_flags;
    // Bytes of one key as stored in a node. For overlapping btrees this covers the low and the
    // high key together, so each takes half.
    size_t key_len;
    // A length of 8 selects long pointers and the long block header; another value selects the
    // short forms.
    size_t ptr_len;
    size_t rec_len;
    uint32_t buf_priority;
    uint32_t health_mask;
    // Returns a new cursor for the same btree with bc_nlevels set; xfs_btree_clone_cursor then
    // fills in the position and the buffers.
    xfs_btree_cur *(*cursor_dup)(xfs_btree_cur *cur);
    void (*cursor_update)(xfs_btree_cur *src, xfs_btree_cur *dst);
    // Records a new root block and changes the height by inc, for instance -1 when deletion drops
    // a root with one child. Staging cursors bypass it.
    void (*root_set)(xfs_btree_cur *cur, const xfs_btree_ptr *ptr, int inc);
    int (*block_alloc)(xfs_btree_cur *cur, const xfs_btree_ptr *start, xfs_btree_ptr *newp,
                       int *stat);
    // Gives the block back to the type's allocator. Deletion invalidates the buffer itself
    // afterwards, so that is not left to this call.
    int (*block_free)(xfs_btree_cur *cur, xfs_buf *bp);
    // The fewest entries a block other than the root should hold; deletion starts to borrow or
    // join below it.
    int (*minrecs)(xfs_btree_cur *cur, int level);
    // Entries a block at this level has room for. It also fixes where the pointers of a node
    // start, so a wrong answer misplaces them and does more harm than a wrong limit.
    int (*maxrecs)(xfs_btree_cur *cur, int level);
    // The limit checked before a child block is pulled up into an inode root, where the space
    // differs from that of an ordinary block.
    int (*dmaxrecs)(xfs_btree_cur *cur, int level);
    void (*key_from_rec)(xfs_btree_key *key, const xfs_btree_rec *rec);
    void (*rec_from_cursor)(xfs_btree_cur *cur, xfs_btree_rec *rec);
    // Supplies the root pointer for cursors that are neither staging nor inode-rooted.
    void (*ptr_from_cursor)(xfs_btree_cur *cur, xfs_btree_ptr *ptr);
    void (*high_key_from_rec)(xfs_btree_key *key, const xfs_btree_rec *rec);
    int64_t (*key_cmp_cursor)(xfs_btree_cur *cur, const xfs_btree_key *key);
    int64_t (*keys_cmp)(xfs_btree_cur *cur, const xfs_btree_key *a, const xfs_btree_key *b,
                        const xfs_btree_key *mask);
    // Holds the magic pair for new headers, indexed by CRC support, and is attached to the buffers
    // that are read or initialised.
    const xfs_buf_ops *buf_ops;
    int (*keys_ordered)(xfs_btree_cur *cur, const xfs_btree_key *a, const xfs_btree_key *b);
    int (*recs_ordered)(xfs_btree_cur *cur, const xfs_btree_rec *a, const xfs_btree_rec *b);
    int (*keys_contiguity)(xfs_btree_cur *cur, const xfs_btree_key *a, const xfs_btree_key *b,
                           const xfs_btree_key *mask);
};

enum xbtree_key_contig { xbtree_key_gap = 0, xbtree_key_contiguous = 1, xbtree_key_overlap = 2 };

// bc_flags
constexpr uint32_t xfs_btree_staging = 0x1;
constexpr uint32_t xfs_btree_bmbt_wasdel = 0x2;
constexpr uint32_t xfs_btree_bmbt_invalid_owner = 0x4;
constexpr uint32_t xfs_btree_alloc_active = 0x8;

// One step of the path from the root to a leaf.
struct xfs_btree_level {
    // Held for the cursor and released by xfs_btree_free_cursor. Null for a root in the inode fork
    // and for a level that has not been read.
    xfs_buf *bp;
    // Index of the current entry, counted from 1. 0 means before the first entry, and a value
    // above the block's count means past the end; deletion finds no entry in either case.
    uint16_t ptr;
    // Readahead bits for the two sides, reset whenever another buffer is put in the level.
    uint16_t ra;
};
// A bit is also set when the block has no sibling on that side, so a set bit does not prove that a
// read was issued.
constexpr uint16_t xfs_btcur_leftra = 1, xfs_btcur_rightra = 2;

// Stands in for the root fields of a group's btree while a staging cursor is in use, so root
// changes land here.
struct xfs_btree_ag_fakeroot {
    uint32_t af_root;
    uint32_t af_levels;
    uint32_t af_blocks;
};
// The same idea for an inode btree: if_fork is used in place of the inode's own fork, so the root
// block being built is the one in if_fork.
struct xfs_btree_inode_fakeroot {
    xfs_ifork *if_fork;
    int64_t if_blocks;
    uint32_t if_levels;
    uint32_t if_fork_size;
};
struct xfs_mem_btree;

// A cursor is allocated with its level array at the end, so it must not be copied or created by
// its plain size. Release it with xfs_btree_free_cursor, which drops the buffers and the group as
// well.
struct xfs_btree_cur {
    // Buffers are read and released through this transaction, and clones use the same one.
    xfs_trans *bc_trans;
    xfs_mount *bc_mount;
    const xfs_btree_ops *bc_ops;
    // The cache the item came from, kept so that it can be returned there.
    xfs_item_cache *bc_cache;
    uint32_t bc_flags;
    xfs_btree_irec bc_rec;
    // Current height of the btree: the root is at bc_nlevels - 1, and the number changes when a
    // root is added or removed.
    uint8_t bc_nlevels;
    uint8_t bc_maxlevels;
    // The reference is dropped when the cursor is freed, so a cursor that stores a group must own
    // one. May be null.
    xfs_group *bc_group;
    // Only the member that matches bc_ops->type is meaningful, so the type has to be tested before
    // a field is read.
    union {
        struct {
            xfs_buf *agbp;
            // Valid only while xfs_btree_staging is set; the root pointer is then read from it and
            // not through the operations.
            xfs_btree_ag_fakeroot *afake;
        } bc_ag;
        struct {
            xfs_inode *ip;
            int16_t forksize;
            int8_t whichfork;
            // Valid only while xfs_btree_staging is set, and then used in place of ip to find the
            // fork.
            xfs_btree_inode_fakeroot *ifake;
        } bc_ino;
        struct {
            xfs_mem_btree *mem_btree;
        } bc_mem;
    };
    union {
        uint8_t bc_private[8];
        struct {
            uint32_t allocated;  // block-mapping cursors
        } bc_bmap;
        struct {
            uint32_t nr_ops, shape_changes;  // reference-count cursors
        } bc_refc;
    };
    // Declared with one entry but indexed past it, which works because the cache item is larger.
    // Entry 0 is the leaf.
    xfs_btree_level bc_levels[1];  // bc_maxlevels entries
};

// Records of the btree may overlap (keys carry a high key as well).
inline bool xfs_btree_overlapping(const xfs_btree_cur *cur) {
    return cur->bc_ops->geom_flags & xfs_btgeo_overlapping;
}
// The level is an inode-rooted btree's root, which lives in the inode fork.
inline bool xfs_btree_at_iroot(const xfs_btree_cur *cur, int level) {
    // Depends on the current height, so the answer for a level can change once bc_nlevels has been
    // adjusted.
    return cur->bc_ops->type == xfs_btree_type_inode && level == cur->bc_nlevels - 1;
}

// Bytes of a cursor item with room for `levels` level entries.
constexpr size_t xfs_btree_cur_sizeof(unsigned levels) {
    // Starting from offsetof avoids counting the one declared entry twice. With 8-byte pointers an
    // entry takes 16 bytes, so 5 levels add 80.
    return offsetof(xfs_btree_cur, bc_levels) + size_t(levels) * sizeof(xfs_btree_level);
}

// ---- cursor lifecycle and caches ----------------------------------------

void xfs_btree_free_cursor(xfs_btree_cur *cur, int error);
// A btree check that failed: the corruption warning (when the mount asks
// for it), the btree marked sick; answers `failed`.
bool xfs_btree_corrupt(xfs_btree_cur *cur, bool failed, const char *text, const char *func, int line);
// The caller must free the clone. A staging cursor is refused with *ncur left unwritten, while a
// failed read sets it to null.
int xfs_btree_clone_cursor(xfs_btree_cur *cur, xfs_btree_cur **ncur);
// A zeroed cursor from `cache` for a btree type (what every constructor shares).
xfs_btree_cur *xfs_btree_alloc_cursor(xfs_mount *mp, xfs_trans *tp, const xfs_btree_ops *ops,
                                      uint8_t maxlevels, xfs_item_cache *cache);

// ---- block headers --------------------------------------------------------

uint32_t xfs_btree_block_magic(const xfs_mount *mp, const xfs_btree_ops *ops);
void xfs_btree_fill_header(xfs_mount *mp, xfs_btree_block *block, const xfs_btree_ops *ops,
                           uint64_t blkno, uint16_t level, uint16_t numrecs, uint64_t owner);
void xfs_btree_init_block(xfs_mount *mp, xfs_btree_block *block, const xfs_btree_ops *ops,
                          uint16_t level, uint16_t numrecs, uint64_t owner);
void xfs_btree_init_buf(xfs_mount *mp, xfs_buf *bp, const xfs_btree_ops *ops, uint16_t level,
                        uint16_t numrecs, uint64_t owner);
void xfs_btree_init_cursor_block(xfs_btree_cur *cur, xfs_buf *bp, int level, int numrecs);
size_t xfs_btree_block_len(const xfs_btree_cur *cur);

// Reading through the short form works for long blocks as well, because level and count come
// before the part of the header that depends on pointer size.
inline uint16_t xfs_btree_get_level(const xfs_btree_block *b) { return b->s.bb_level.get(); }
inline uint16_t xfs_btree_get_numrecs(const xfs_btree_block *b) { return b->s.bb_numrecs.get(); }
// Changes only the block in memory; for a buffer, log xfs_bb_numrecs afterwards.
inline void xfs_btree_set_numrecs(xfs_btree_block *b, uint16_t n) { b->s.bb_numrecs.set(n); }

// ---- addressing (entries counted from 1) ----------------------------------

xfs_btree_rec *xfs_btree_rec_at(xfs_btree_cur *cur, int n, xfs_btree_block *block);
xfs_btree_key *xfs_btree_key_at(xfs_btree_cur *cur, int n, xfs_btree_block *block);
xfs_btree_key *xfs_btree_high_key_at(xfs_btree_cur *cur, int n, xfs_btree_block *block);
xfs_btree_ptr *xfs_btree_ptr_at(xfs_btree_cur *cur, int n, xfs_btree_block *block);
xfs_btree_key *xfs_btree_high_key_part(xfs_btree_cur *cur, xfs_btree_key *key);
// Counted from the start of the block, header included.
size_t xfs_btree_ptr_byte_offset(xfs_btree_cur *cur, int n, int level);

// ---- pointers ---------------------------------------------------------------

bool xfs_btree_ptr_is_null(const xfs_btree_cur *cur, const xfs_btree_ptr *ptr);
void xfs_btree_set_ptr_null(const xfs_btree_cur *cur, xfs_btree_ptr *ptr);
// The same values as xfs_bb_leftsib_bit (0x8) and xfs_bb_rightsib_bit (0x10) below.
constexpr int xfs_bb_leftsib = 8, xfs_bb_rightsib = 16;
void xfs_btree_get_sibling(const xfs_btree_cur *cur, const xfs_btree_block *block,
                           xfs_btree_ptr *ptr, int which);
void xfs_btree_set_sibling(const xfs_btree_cur *cur, xfs_btree_block *block,
                           const xfs_btree_ptr *ptr, int which);
int64_t xfs_btree_ptr_diff(const xfs_btree_cur *cur, const xfs_btree_ptr *a,
                           const xfs_btree_ptr *b);
void xfs_btree_copy_keys(const xfs_btree_cur *cur, xfs_btree_key *dst, const xfs_btree_key *src, int n);
void xfs_btree_copy_ptrs(const xfs_btree_cur *cur, xfs_btree_ptr *dst, const xfs_btree_ptr *src, int n);
void xfs_btree_buf_ptr(const xfs_btree_cur *cur, const xfs_buf *bp, xfs_btree_ptr *ptr);

// ---- the cursor path --------------------------------------------------------

xfs_ifork *xfs_btree_cursor_ifork(xfs_btree_cur *cur);
xfs_btree_block *xfs_btree_level_block(xfs_btree_cur *cur, int level, xfs_buf **bpp);
void xfs_btree_set_level_buf(xfs_btree_cur *cur, int level, xfs_buf *bp);
void xfs_btree_root_ptr(xfs_btree_cur *cur, xfs_btree_ptr *ptr);
void xfs_btree_update_root(xfs_btree_cur *cur, const xfs_btree_ptr *ptr, int inc);

// ---- block checks, verifiers and checksums --------------------------------

xfs_failaddr_t xfs_btree_long_header_fault(xfs_btree_cur *cur, xfs_btree_block *block,
                                           int level, xfs_buf *bp);
xfs_failaddr_t xfs_btree_block_fault(xfs_btree_cur *cur, xfs_btree_block *block, int level,
                                     xfs_buf *bp);
int xfs_btree_check_block(xfs_btree_cur *cur, xfs_btree_block *block, int level, xfs_buf *bp);
int xfs_btree_check_ptr_value(xfs_btree_cur *cur, const xfs_btree_ptr *ptrs, int index, int level);
int xfs_btree_ptr_to_disk_addr(xfs_btree_cur *cur, const xfs_btree_ptr *ptr, xfs_daddr_t *daddr);

xfs_failaddr_t xfs_btree_short_block_verify_v5(xfs_buf *bp);
xfs_failaddr_t xfs_btree_short_block_verify(xfs_buf *bp, unsigned max_recs);
constexpr uint64_t xfs_rmap_own_unknown = 0xFFFFFFFFFFFFFFFEull;  // any owner
xfs_failaddr_t xfs_btree_long_block_verify_v5(xfs_buf *bp, uint64_t owner);
xfs_failaddr_t xfs_btree_long_block_verify(xfs_buf *bp, unsigned max_recs);
xfs_failaddr_t xfs_btree_mem_block_verify(xfs_buf *bp, unsigned max_recs);
void xfs_btree_short_block_calc_crc(xfs_buf *bp);
void xfs_btree_long_block_calc_crc(xfs_buf *bp);
bool xfs_btree_short_block_verify_crc(xfs_buf *bp);
bool xfs_btree_long_block_verify_crc(xfs_buf *bp);

// ---- lookup and traversal ---------------------------------------------------

// Lookup directions.
constexpr int xfs_lookup_eq = 0, xfs_lookup_le = 1, xfs_lookup_ge = 2;

int xfs_btree_new_buf_block(xfs_btree_cur *cur, const xfs_btree_ptr *ptr, xfs_btree_block **blockp,
                            xfs_buf **bpp);
int xfs_btree_read_block(xfs_btree_cur *cur, const xfs_btree_ptr *ptr, int flags,
                         xfs_btree_block **blockp, xfs_buf **bpp);
int xfs_btree_descend_block(xfs_btree_cur *cur, int level, const xfs_btree_ptr *ptr,
                            xfs_btree_block **blockp);
void xfs_btree_mark_readahead(xfs_btree_cur *cur, int level, uint16_t bits);
// Positions the cursor for bc_rec; *stat 1 when it ends on a record that
// satisfies the direction.
int xfslib_btree_lookup(xfs_btree_cur *cur, int dir, int *stat);
// Moves the path at the given level to the next entry, crossing into the right sibling when
// needed. *stat is 1 when it reached one; deletion treats another value as corruption after it has
// seen a non-null sibling.
int xfs_btree_increment(xfs_btree_cur *cur, int level, int *stat);
int xfs_btree_decrement(xfs_btree_cur *cur, int level, int *stat);
// The record at the cursor (its address in the leaf block).
int xfs_btree_get_rec(xfs_btree_cur *cur, xfs_btree_rec **recp, int *stat);
bool xfs_btree_has_more_records(xfs_btree_cur *cur);
int xfs_btree_seek_left_edge(xfs_btree_cur *cur);
// Unlike the calls around it, this does not return an error code: zero means that it failed, and
// so it does for xfs_btree_last_entry.
int xfs_btree_first_entry(xfs_btree_cur *cur, int level);
int xfs_btree_last_entry(xfs_btree_cur *cur, int level);

// ---- insertion, keys and logging ----------------------------------------------

// Header field bits for xfs_btree_log_block_fields.
constexpr uint32_t xfs_bb_magic_bit = 0x1, xfs_bb_level_bit = 0x2, xfs_bb_numrecs = 0x4,
                   xfs_bb_leftsib_bit = 0x8, xfs_bb_rightsib_bit = 0x10, xfs_bb_blkno_bit = 0x20,
                   xfs_bb_lsn_bit = 0x40, xfs_bb_uuid_bit = 0x80, xfs_bb_owner_bit = 0x100;
// The first five bits add up to 0x1F and cover the fields of a header without CRCs; the four from
// 0x20 to 0x100 raise that to 0x1FF.
constexpr uint32_t xfs_bb_all_bits = 0x1F, xfs_bb_all_bits_crc = 0x1FF;

void xfs_btree_field_range(uint32_t fields, const short *offsets, int nbits, int *first, int *last);
void xfs_btree_log_block_fields(xfs_btree_cur *cur, xfs_buf *bp, uint32_t fields);
// first and last are entry numbers counted from 1, both included, as for the key and pointer
// variants.
void xfs_btree_log_recs(xfs_btree_cur *cur, xfs_buf *bp, int first, int last);
void xfs_btree_log_keys(xfs_btree_cur *cur, xfs_buf *bp, int first, int last);
void xfs_btree_log_ptrs(xfs_btree_cur *cur, xfs_buf *bp, int first, int last);
void xfs_btree_leaf_keys(xfs_btree_cur *cur, xfs_btree_block *block, xfs_btree_key *key);
void xfs_btree_node_keys(xfs_btree_cur *cur, xfs_btree_block *block, xfs_btree_key *key);
void xfs_btree_block_keys(xfs_btree_cur *cur, xfs_btree_block *block, xfs_btree_key *key);
// Needed when the first entry of a block changes, and in overlapping btrees after other changes
// too, since the high key may have moved.
int xfs_btree_update_parent_keys(xfs_btree_cur *cur, int level);
int xfs_btree_update_overlap_keys(xfs_btree_cur *cur, int level, xfs_btree_block *block,
                                  xfs_buf *bp, bool force);
int xfs_btree_update_record(xfs_btree_cur *cur, const xfs_btree_rec *rec);
// Moves one entry from the cursor's block to its right sibling, with *stat 0 when it could not. A
// cursor elsewhere on that sibling has to add 1 to its own index.
int xfs_btree_rshift(xfs_btree_cur *cur, int level, int *stat);
// Moves the first entry of the cursor's block to the end of its left sibling, so indexes already
// held in that sibling stay valid.
int xfs_btree_lshift(xfs_btree_cur *cur, int level, int *stat);
int xfs_btree_grow_iroot(xfs_btree_cur *cur, int *logflags, int *stat);
// Inserts the record built from bc_rec at the cursor's leaf position.
int xfslib_btree_insert(xfs_btree_cur *cur, int *stat);

// ---- deletion -------------------------------------------------------------------

// Deletes the record at the cursor; *stat 0 when the position held none.
int xfs_btree_delete(xfs_btree_cur *cur, int *stat);
// Returns 0 both when a level was removed and when nothing could be done; bc_nlevels tells the two
// apart.
int xfs_btree_shrink_iroot(xfs_btree_cur *cur);

// ---- queries and block walks ------------------------------------------------------

using xfs_btree_query_fn = int (*)(xfs_btree_cur *cur, const xfs_btree_rec *rec, void *priv);
using xfs_btree_visit_fn = int (*)(xfs_btree_cur *cur, int level, void *priv);
// Bit flags: 1 for the leaves and 2 for the levels above, so 3 asks for both.
constexpr unsigned xfs_btree_visit_leaves = 1, xfs_btree_visit_records_above = 2, xfs_btree_visit_all = 3;

int xfs_btree_query_range(xfs_btree_cur *cur, const xfs_btree_irec *low, const xfs_btree_irec *high,
                          xfs_btree_query_fn fn, void *priv);
int xfs_btree_walk_range(xfs_btree_cur *cur, const xfs_btree_key *low, const xfs_btree_key *high,
                         xfs_btree_query_fn fn, void *priv);
int xfs_btree_query_all(xfs_btree_cur *cur, xfs_btree_query_fn fn, void *priv);
// Outcome 0: no record meets the range, 1: part of it is covered, 2: all.
int xfs_btree_range_coverage(xfs_btree_cur *cur, const xfs_btree_irec *low, const xfs_btree_irec *high,
                             const xfs_btree_key *mask, int *outcome);
int xfs_btree_visit_blocks(xfs_btree_cur *cur, xfs_btree_visit_fn fn, unsigned flags, void *priv);
int xfs_btree_count_blocks(xfs_btree_cur *cur, uint64_t *count);
int xfs_btree_change_owner(xfs_btree_cur *cur, uint64_t new_owner, struct list_head *buffer_list);

// ---- bulk loading -------------------------------------------------------------------

struct xfs_btree_load_plan {
    int64_t (*get_records)(xfs_btree_cur *cur, uint32_t first, xfs_btree_block *block,
                           uint32_t count, void *priv);
    int (*claim_block)(xfs_btree_cur *cur, xfs_btree_ptr *ptr, void *priv);
    size_t (*iroot_size)(xfs_btree_cur *cur, int level, uint32_t entries, void *priv);
    uint64_t nr_records;
    int leaf_slack;  // negative: automatic (about three quarters full)
    int node_slack;
    uint64_t nr_blocks;
    uint32_t btree_height;
    uint16_t max_dirty;
    uint16_t nr_dirty;
};

// After staging, the root pointer and root updates go through the fake root, so it must outlive
// the cursor's staging use.
void xfs_btree_stage_ag_fakeroot(xfs_btree_cur *cur, xfs_btree_ag_fakeroot *afake);
void xfs_btree_commit_ag_fakeroot(xfs_btree_cur *cur, xfs_trans *tp, xfs_buf *agbp);
void xfs_btree_stage_inode_fakeroot(xfs_btree_cur *cur, xfs_btree_inode_fakeroot *ifake);
void xfs_btree_commit_inode_fakeroot(xfs_btree_cur *cur, xfs_trans *tp, int whichfork);
void xfs_btree_load_fix_slack(xfs_btree_cur *cur, int *slack, int level);
void xfs_btree_load_level_geometry(xfs_btree_cur *cur, xfs_btree_load_plan *plan, int level,
                                   uint64_t entries, uint64_t *avg, uint64_t *blocks,
                                   uint64_t *blocks_with_extra);
// Resolves the slacks and fills nr_records, btree_height and nr_blocks;
// -75 when the records need more levels than the btree type allows.
int xfs_btree_load_compute_geometry(xfs_btree_cur *cur, xfs_btree_load_plan *plan, uint64_t nr_records);
int xfs_btree_load_drop_buf(xfs_btree_load_plan *plan, struct list_head *buffers, xfs_buf **bpp);
int xfs_btree_load_prep_block(xfs_btree_cur *cur, xfs_btree_load_plan *plan, struct list_head *buffers,
                              int level, uint32_t entries, xfs_btree_ptr *ptrp, xfs_buf **bpp,
                              xfs_btree_block **blockp, void *priv);
// Builds the btree into the claimed blocks and fills the fake root.
int xfs_btree_load(xfs_btree_cur *cur, xfs_btree_load_plan *plan, void *priv);

// ---- geometry ---------------------------------------------------------------

unsigned xfs_btree_compute_maxlevels(const uint32_t *limits, uint64_t records);
uint64_t xfs_btree_calc_block_count(const uint32_t *limits, uint64_t records);
unsigned xfs_btree_max_height_for_blocks(const uint32_t *limits, uint64_t blocks);

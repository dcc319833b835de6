// The directory code's own interfaces between its formats: data blocks
// and their best-free tables, single-block directories, leaf blocks,
// free-index blocks and node-form leaves, short-form directories, and the
// per-format operations the directory entry points dispatch to.
#pragma once

#include "base/xfs_base.h"
#include "xfs_da_btree.h"
#include "format/xfs_da_format.h"

// Lets the code for each directory form call the others, above all where a directory changes form.
// Operations take one xfs_da_op_args with the name, inode number, transaction and geometry, so a
// request that one form cannot hold passes unchanged to the next: a short-form add calls
// xfs_dir_sf_to_block and then xfs_dir_block_addname with the same args. Going back takes two
// steps in order: xfs_dir_block_sf_size, whose result must not exceed xfs_dir_sf_room, then
// xfs_dir_block_to_sf with the size and header it gave.
struct xfs_mount;
struct xfs_inode;
struct xfs_trans;
struct xfs_buf;
struct xfs_buf_ops;
struct xfs_da_geo;

extern const xfs_buf_ops xfs_dir3_data_buf_ops;
extern const xfs_buf_ops xfs_dir3_data_reada_buf_ops;
extern const xfs_buf_ops xfs_dir3_block_buf_ops;
extern const xfs_buf_ops xfs_dir3_leaf1_buf_ops;
extern const xfs_buf_ops xfs_dir3_leafn_buf_ops;
extern const xfs_buf_ops xfs_dir3_free_buf_ops;

// ---- data blocks ----------------------------------------------------------------------------

xfs_dir2_data_free *xfs_dir_data_bestfree(const xfs_mount *mp, void *hdr);
// The tag repeats the entry's own offset in the block, which lets xfs_dir_data_entry_at tell the
// true start of an entry from an address that points inside one.
uint8_t *xfs_dir_data_entry_tag(const xfs_mount *mp, uint8_t *dep);
// Conversion to short form reads the type here and hands it to the short-form writer, so the type
// survives the change of form.
uint8_t xfs_dir_data_get_ftype(const xfs_mount *mp, const uint8_t *dep);
void xfs_dir_data_put_ftype(const xfs_mount *mp, uint8_t *dep, uint8_t type);
// The result is an exclusive bound: a walk over the entries runs while its offset is below it, and
// xfs_dir_data_entry_at takes it as its limit.
uint32_t xfs_dir_data_end_offset(const xfs_da_geo *geo, const void *hdr);
void xfs_dir_data_log_entry(xfs_da_op_args *args, xfs_buf *bp, uint8_t *dep);
void xfs_dir_data_log_header(xfs_da_op_args *args, xfs_buf *bp);
void xfs_dir_data_log_unused(xfs_da_op_args *args, xfs_buf *bp, uint8_t *dup);
// Writes a data entry (inode number, name, file type, tag) at dep.
void xfs_dir_data_put_entry(const xfs_mount *mp, uint8_t *hdr, uint8_t *dep, uint64_t ino, const uint8_t *name,
                            int namelen, uint8_t ftype);
// Writes an unused entry (free tag, length, tag) of len bytes at dup.
void xfs_dir_data_put_unused(uint8_t *hdr, uint8_t *dup, uint32_t len);
xfs_dir2_data_free *xfs_dir_bestfree_find(void *hdr, xfs_dir2_data_free *bf, const uint8_t *dup);
xfs_dir2_data_free *xfs_dir_bestfree_insert(void *hdr, xfs_dir2_data_free *bf, const uint8_t *dup, bool *needlog);
void xfs_dir_bestfree_remove(xfs_dir2_data_free *bf, xfs_dir2_data_free *dfp, bool *needlog);
// The table holds only the largest free regions, so taking one out can leave a region that now
// belongs there unlisted; scanning the whole block finds it.
void xfs_dir_data_freescan(const xfs_mount *mp, void *hdr, bool *needlog);
int xfslib_dir2_data_use_free(xfs_da_op_args *args, xfs_buf *bp, uint8_t *dup, uint32_t offset, uint32_t len,
                              bool *needlog, bool *needscan);
void xfs_dir_data_make_free(xfs_da_op_args *args, xfs_buf *bp, uint32_t offset, uint32_t len, bool *needlog,
                            bool *needscan);
int xfs_dir_data_init(xfs_da_op_args *args, uint32_t blkno, xfs_buf **bpp);
int xfs_dir_data_read(xfs_trans *tp, xfs_inode *dp, uint64_t owner, uint32_t bno, unsigned flags, xfs_buf **bpp);
int xfs_dir_data_readahead(xfs_inode *dp, uint32_t bno, unsigned flags);
xfs_failaddr_t xfs_dir_data_header_check(xfs_buf *bp, uint64_t owner);
xfs_failaddr_t xfs_dir_data_check(xfs_inode *dp, xfs_buf *bp);
// The head shared by data, block and free blocks: the magic the buffer's
// ops accept and, on version 5, the filesystem uuid, block address and LSN.
xfs_failaddr_t xfs_dir3_head_verify(xfs_buf *bp);
xfs_failaddr_t xfs_dir_data_verify(xfs_buf *bp);
void xfs_dir_data_read_verify(xfs_buf *bp);
void xfs_dir_data_write_verify(xfs_buf *bp);
void xfs_dir_data_reada_verify(xfs_buf *bp);
// A leaf entry's data entry: its offset in the block when it lies inside
// the block's entry area with a tag naming itself, else -1.
int xfs_dir_data_entry_at(const xfs_mount *mp, const uint8_t *hdr, uint32_t end, uint32_t off);

// ---- leaf blocks ------------------------------------------------------------------------------

// The leaf1 tail: best-free count in the block's last 4 bytes, the 2-byte
// best-free entries of every data block just before it.
uint32_t xfs_dir_leaf_bestcount(const xfs_da_geo *geo, const void *block);
void xfs_dir_leaf_set_bestcount(const xfs_da_geo *geo, void *block, uint32_t count);
// The array ends where the 4-byte count begins, so its start depends on that count: in a 4096-byte
// block with 3 data blocks it is 4096 - 4 - 6 = 4086. Fetch this pointer again after the count
// changes.
xfs_be16 *xfs_dir_leaf_bests(const xfs_da_geo *geo, void *block);
// The header is worked on as a separate in-memory copy; a change to that copy reaches the block
// only through xfs_dir_leaf_hdr_to_disk.
void xfs_dir_leaf_hdr_from_disk(const xfs_mount *mp, xfs_dir_leaf_ichdr *to, void *block);
void xfs_dir_leaf_hdr_to_disk(const xfs_mount *mp, void *block, const xfs_dir_leaf_ichdr *from);
void xfs_dir_leaf_log_header(xfs_da_op_args *args, xfs_buf *bp);
void xfs_dir_leaf_log_ents(xfs_da_op_args *args, const xfs_dir_leaf_ichdr *hdr, xfs_buf *bp, int first, int last);
void xfs_dir_leaf_log_bests(const xfs_da_geo *geo, xfs_trans *tp, xfs_buf *bp, int first, int last);
void xfs_dir_leaf_log_tail(xfs_da_op_args *args, xfs_buf *bp);
uint32_t xfs_dir_leaf_lasthash(xfs_inode *dp, xfs_buf *bp, int *count);
xfs_failaddr_t xfs_dir_leaf_check(const xfs_mount *mp, const xfs_dir_leaf_ichdr *hdr, void *block, bool full);
xfs_failaddr_t xfs_dir_leaf_verify(xfs_buf *bp);
void xfs_dir_leaf_read_verify(xfs_buf *bp);
void xfs_dir_leaf_write_verify(xfs_buf *bp);
xfs_failaddr_t xfs_dir_leaf_check_owner(xfs_buf *bp, uint64_t owner);
int xfs_dir_leaf1_read(xfs_trans *tp, xfs_inode *dp, uint64_t owner, uint32_t fbno, xfs_buf **bpp);
int xfs_dir_leafn_read(xfs_trans *tp, xfs_inode *dp, uint64_t owner, uint32_t fbno, xfs_buf **bpp);
int xfs_dir_leaf_get_buf(xfs_da_op_args *args, uint32_t bno, xfs_buf **bpp, uint16_t magic);
void xfs_dir_leaf_find_stale(const xfs_dir_leaf_ichdr *hdr, const xfs_dir2_leaf_entry *ents, int index,
                             int *lowstale, int *highstale);
xfs_dir2_leaf_entry *xfs_dir_leaf_find_entry(xfs_dir_leaf_ichdr *hdr, xfs_dir2_leaf_entry *ents, int index,
                                             int compact, int lowstale, int highstale, int *lfloglow,
                                             int *lfloghigh);
void xfs_dir_leaf_compact(xfs_da_op_args *args, xfs_dir_leaf_ichdr *hdr, xfs_buf *bp);
void xfs_dir_leaf_compact_keep_one(xfs_dir_leaf_ichdr *hdr, xfs_dir2_leaf_entry *ents, int *indexp,
                                   int *lowstalep, int *highstalep, int *lowlogp, int *highlogp);
int xfs_dir_leaf_search_hash(xfs_da_op_args *args, xfs_buf *bp);

// ---- free-index blocks ---------------------------------------------------------------------------

void xfs_dir_free_hdr_from_disk(const xfs_mount *mp, xfs_dir_free_ichdr *to, void *block);
void xfs_dir_free_hdr_to_disk(const xfs_mount *mp, void *block, const xfs_dir_free_ichdr *from);
void xfs_dir_free_log_header(xfs_da_op_args *args, xfs_buf *bp);
void xfs_dir_free_log_bests(xfs_da_op_args *args, const xfs_dir_free_ichdr *hdr, xfs_buf *bp, int first, int last);
xfs_failaddr_t xfs_dir_free_verify(xfs_buf *bp);
void xfs_dir_free_read_verify(xfs_buf *bp);
void xfs_dir_free_write_verify(xfs_buf *bp);
xfs_failaddr_t xfs_dir_free_header_check(const xfs_dir_free_ichdr *hdr, xfs_buf *bp, uint64_t owner,
                                         uint32_t fbno);
int xfs_dir_free_read(xfs_trans *tp, xfs_inode *dp, uint64_t owner, uint32_t fbno, xfs_buf **bpp);
// Read flag 1: a hole yields no buffer and no error.
int xfs_dir_free_try_read(xfs_trans *tp, xfs_inode *dp, uint64_t owner, uint32_t fbno, unsigned flags,
                          xfs_buf **bpp);
int xfs_dir_free_get_buf(xfs_da_op_args *args, uint32_t fbno, xfs_buf **bpp);

// ---- single-block directories ----------------------------------------------------------------------

void xfs_dir_block_init(xfs_da_op_args *args, xfs_buf *bp);
void xfs_dir_block_log_leaf(xfs_trans *tp, xfs_buf *bp, int first, int last);
void xfs_dir_block_log_tail(xfs_trans *tp, xfs_buf *bp);
// Entries are indexed from 0 up to the count in the block's tail. That count includes entries
// whose address is xfs_dir2_null_dataptr, which name nothing and must be skipped.
xfs_dir2_leaf_entry *xfs_dir_block_leaf(const xfs_da_geo *geo, void *block);
// The signature is the one qsort expects of a comparison function.
int xfs_dir_block_hash_compare(const void *a, const void *b);
xfs_failaddr_t xfs_dir_block_header_check(xfs_buf *bp, uint64_t owner);
int xfs_dir_block_read(xfs_trans *tp, xfs_inode *dp, uint64_t owner, xfs_buf **bpp);
xfs_failaddr_t xfs_dir_block_verify(xfs_buf *bp);
void xfs_dir_block_read_verify(xfs_buf *bp);
void xfs_dir_block_write_verify(xfs_buf *bp);
int xfs_dir_block_lookup_int(xfs_da_op_args *args, xfs_buf **bpp, int *entno);
int xfs_dir_block_lookup(xfs_da_op_args *args);
// Short-form replace ends here, after xfs_dir_sf_to_block, when the wider inode numbers would not
// fit in the inode.
int xfs_dir_block_replace(xfs_da_op_args *args);
// Also the second half of a short-form add that found no room: the directory is converted first,
// then the same args are added here.
int xfs_dir_block_addname(xfs_da_op_args *args);
int xfs_dir_block_removename(xfs_da_op_args *args);
int xfs_dir_leaf_to_block(xfs_da_op_args *args, xfs_buf *lbp, xfs_buf *dbp);
// Callers go on in block form as soon as this returns 0, so pointers into the old short-form data
// must not be used after it. They pass an error up without a further step.
int xfs_dir_sf_to_block(xfs_da_op_args *args);

// ---- node-form leaves: the directory callbacks of the btree code ------------------------------------

int xfs_dir_leafn_lookup_int(xfs_buf *bp, xfs_da_op_args *args, int *indexp, xfs_da_state *state);
int xfs_dir_leafn_add(xfs_buf *bp, xfs_da_op_args *args, int index);
int xfs_dir_leafn_split(xfs_da_state *state, xfs_da_path_entry *oldblk, xfs_da_path_entry *newblk);
int xfs_dir_leafn_too_small(xfs_da_state *state, int *action);
void xfs_dir_leafn_merge_into(xfs_da_state *state, xfs_da_path_entry *drop_blk, xfs_da_path_entry *save_blk);
int xfs_dir_leafn_order(xfs_inode *dp, xfs_buf *leaf1_bp, xfs_buf *leaf2_bp);
// The leafn blocks' operations for the directory/attribute btree.
extern const xfs_da_leaf_ops xfs_dir_leafn_da_ops;
void xfs_dir_leafn_move_entries(xfs_da_op_args *args, xfs_buf *bp_s, xfs_dir_leaf_ichdr *hdr_s,
                                xfs_dir2_leaf_entry *ents_s, int start_s, xfs_buf *bp_d,
                                xfs_dir_leaf_ichdr *hdr_d, xfs_dir2_leaf_entry *ents_d, int start_d, int count);

// ---- short-form directories ------------------------------------------------------------------------

// The short-form header: entry count, count of 8-byte inode numbers,
// parent; as computed for a block that may turn into short form.
struct xfs_dir_sf_hdr {
    // Leaves out "." and "..", which have no entry of their own in short form.
    uint8_t count;
    // Covers the parent as well as the entries. One large number among ten entries makes this 1,
    // and all ten and the parent then take 8 bytes.
    uint8_t i8count;
    // Taken from the block's ".." entry, and 0 if the block has none.
    uint64_t parent;
};

// The count acts as a yes or no: 0 gives 2 count bytes and a 4-byte parent, 6 in all; anything
// else gives 2 + 8 = 10.
int xfs_dir_sf_hdr_size(int i8count);
// Covers the length byte, the 2-byte offset, the name, the type byte where the filesystem keeps
// one, and the number. A 5-letter name with a type takes 3 + 5 + 1 + 4 = 13 bytes, or 17 with wide
// numbers.
int xfs_dir_sf_entry_size(const xfs_mount *mp, const uint8_t *sfp, int namelen);
uint8_t *xfs_dir_sf_first_entry(uint8_t *sfp);
// Does no end check: the caller must stop after the number of entries given in the header.
uint8_t *xfs_dir_sf_next_entry(const xfs_mount *mp, const uint8_t *sfp, uint8_t *sfep);
uint64_t xfs_dir_sf_get_ino(const xfs_mount *mp, const uint8_t *sfp, const uint8_t *sfep);
// Stores in the width the header already has, so a directory must be widened before it is given a
// number above 4 bytes.
void xfs_dir_sf_put_ino(const xfs_mount *mp, const uint8_t *sfp, uint8_t *sfep, uint64_t ino);
uint64_t xfs_dir_sf_get_parent(const uint8_t *sfp);
void xfs_dir_sf_put_parent(uint8_t *sfp, uint64_t ino);
// Gives 0 both when the filesystem keeps no types and when the stored code is 9 or more.
uint8_t xfs_dir_sf_get_ftype(const xfs_mount *mp, const uint8_t *sfep);
void xfs_dir_sf_put_ftype(const xfs_mount *mp, uint8_t *sfep, uint8_t type);
// The room of a directory's data fork in its inode.
int xfs_dir_sf_room(const xfs_inode *dp);
int xfs_dir_sf_create(xfs_da_op_args *args, uint64_t pino);
// With xfs_da_op_justcheck set it changes nothing and answers 0 if the name fits in short form,
// -ENOSPC if not.
int xfs_dir_sf_addname(xfs_da_op_args *args);
// An exact match is reported as -EEXIST, with the number and type left in args; -ENOENT means the
// name is absent.
int xfs_dir_sf_lookup(xfs_da_op_args *args);
// args->inumber must hold the number of the entry being removed, since the count of wide numbers
// is adjusted from it and not from the entry.
int xfs_dir_sf_removename(xfs_da_op_args *args);
int xfs_dir_sf_replace(xfs_da_op_args *args);
// Sets the header's wide count to 1 on behalf of a number the caller is about to store; the caller
// must then store it or narrow again.
void xfs_dir_sf_widen_inums(xfs_da_op_args *args);
// Valid only when no number left in the directory needs more than 4 bytes, as the upper half of
// each is dropped.
void xfs_dir_sf_narrow_inums(xfs_da_op_args *args);
// A result above the fork's room means the directory does not fit, and *sfhp is then left unset.
int xfs_dir_block_sf_size(xfs_inode *dp, uint8_t *block, xfs_dir_sf_hdr *sfhp);
// size and sfhp must come from xfs_dir_block_sf_size on the same unchanged block, as neither is
// worked out again here.
int xfs_dir_block_to_sf(xfs_da_op_args *args, xfs_buf *bp, int size, const xfs_dir_sf_hdr *sfhp);

// ---- leaf and node forms, and blocks of the directory's file -------------------------------------------

int xfs_dir_block_to_leaf(xfs_da_op_args *args, xfs_buf *dbp);
int xfs_dir_leaf_addname(xfs_da_op_args *args);
int xfs_dir_leaf_lookup(xfs_da_op_args *args);
int xfs_dir_leaf_removename(xfs_da_op_args *args);
int xfs_dir_leaf_replace(xfs_da_op_args *args);
int xfs_dir_leaf_lookup_int(xfs_da_op_args *args, xfs_buf **lbpp, int *indexp, xfs_buf **dbpp);
int xfs_dir_leaf_trim_data(xfs_da_op_args *args, xfs_buf *lbp, uint32_t db);
int xfs_dir_node_to_leaf(xfs_da_state *state);
int xfs_dir_leaf_to_node(xfs_da_op_args *args, xfs_buf *lbp);
int xfs_dir_node_addname(xfs_da_op_args *args);
int xfs_dir_node_lookup(xfs_da_op_args *args);
int xfs_dir_node_removename(xfs_da_op_args *args);
int xfs_dir_node_replace(xfs_da_op_args *args);
int xfs_dir_node_trim_free(xfs_da_op_args *args, uint32_t fo, int *rvalp);
// Spaces of xfs_dir_grow.
constexpr int xfs_dir_data_space = 0, xfs_dir_leaf_space = 1, xfs_dir_free_space = 2;
int xfs_dir_grow(xfs_da_op_args *args, int space, uint32_t *dbp);
// Conversion to short form calls this while the directory still has its extent list, and gives up
// the conversion if it fails.
int xfs_dir_shrink(xfs_da_op_args *args, uint32_t db, xfs_buf *bp);

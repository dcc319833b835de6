// Changing a btree through a positioned cursor: inserting the cursor's
// record (shifting one entry to a sibling, splitting a block or adding a
// root to make room), overwriting the record under the cursor, keeping the
// keys on the path to the root right, and logging every change in the
// cursor's transaction. The sibling shifts and key updates serve deletion
// too. A root held inside an inode's fork grows in place up to the room the
// on-disk fork has, then moves down into a block of its own.
#include <cstring>

#include "base/xfs_report.h"
#include "xfs_btree.h"
#include "buffers/xfs_buf.h"
#include "format/xfs_mount.h"
#include "inode/xfs_inode.h"
#include "inode/xfs_inode_fork.h"
#include "trans/xfs_trans.h"
#include "trans/xfs_trans_inode.h"

// The buffer handed back is null when the level is a root held in the inode's fork; the logging
// helpers take that null as the sign to log the inode instead of a byte range.
static xfs_btree_block *level_block(xfs_btree_cur *cur, int level, xfs_buf **bpp) {
    return xfs_btree_level_block(cur, level, bpp);
}

static int fail_corrupt(xfs_btree_cur *cur, const char *func, int line) {
    xfs_warn_corrupt(cur->bc_mount, true, "(i != 1)", func, line);
    xfs_health_mark_btree(cur);
    return -EFSCORRUPTED;
}

// ---- logging --------------------------------------------------------------------------

void xfs_btree_field_range(uint32_t fields, const short *offsets, int nbits, int *first, int *last) {
    // fields must be nonzero, since counting the trailing zeros of 0 is undefined. The result is
    // one inclusive range from the lowest set bit to the highest below nbits, so fields in between
    // are logged too. With offsets 0, 4, 6, 8, 12, 16 and bits 2 and 4 set, first is 6 and last is
    // 16 - 1 = 15.
    int lo = __builtin_ctz(fields), hi = nbits - 1;
    while (hi > 0 && !(fields & (1u << hi))) hi--;
    *first = offsets[lo];
    *last = offsets[hi + 1] - 1;
}

// A block without a buffer is an inode-rooted btree's root: the inode logs
// it (its fork's root is written back with the inode).
static void log_inode_root(xfs_btree_cur *cur) {
    if (!cur->bc_trans || cur->bc_ops->type != xfs_btree_type_inode || (cur->bc_flags & xfs_btree_staging)) return;
    xfs_inode *ip = cur->bc_ino.ip;
    if (!ip->i_itemp) return;
    if (cur->bc_ino.whichfork == xfs_data_fork)
        xfslib_trans_log_inode(cur->bc_trans, ip, xfs_ilog_dbroot);
    else if (cur->bc_ino.whichfork == xfs_attr_fork)
        xfslib_trans_log_inode(cur->bc_trans, ip, xfs_ilog_abroot);
}

void xfs_btree_log_block_fields(xfs_btree_cur *cur, xfs_buf *bp, uint32_t fields) {
    // Entry i is the byte where header field i starts, so entry i + 1 marks where it ends. Sibling
    // pointers take 4 bytes in the short form and 8 in the long form, which moves the fields after
    // them.
    static const short soffsets[] = {0, 4, 6, 8, 12, 16, 24, 32, 48, 52, 56};
    static const short loffsets[] = {0, 4, 6, 8, 16, 24, 32, 40, 56, 64, 68};
    if (!bp) log_inode_root(cur);
    if (!bp || !cur->bc_trans) return;
    // Without checksums five fields count, ending at byte 15 (short) or 23 (long). With them nine
    // do, ending at byte 51 or 63; later header bytes stay out of the range.
    int nbits = 5;
    if (xfs_has_crc(cur->bc_mount)) {
        // A request for the whole header means the longer header on a checksummed filesystem, so
        // callers need not know the format.
        if (fields == xfs_bb_all_bits) fields = xfs_bb_all_bits_crc;
        nbits = 9;
    }
    int first, last;
    xfs_btree_field_range(fields, cur->bc_ops->ptr_len == 8 ? loffsets : soffsets, nbits, &first, &last);
    xfslib_trans_log_buf(cur->bc_trans, bp, unsigned(first), unsigned(last));
}

static uint8_t *block_base(xfs_buf *bp) { return static_cast<uint8_t *>(bp->b_addr); }

void xfs_btree_log_recs(xfs_btree_cur *cur, xfs_buf *bp, int first, int last) {
    if (!bp) log_inode_root(cur);
    if (!bp || !cur->bc_trans) return;
    xfs_btree_block *block = static_cast<xfs_btree_block *>(bp->b_addr);
    // The log takes an inclusive range, so the end is the address of entry last + 1, less one.
    // With 16-byte records after a 56-byte header, records 2 to 3 give bytes 72 to 103.
    unsigned f = unsigned(reinterpret_cast<uint8_t *>(xfs_btree_rec_at(cur, first, block)) - block_base(bp));
    unsigned l = unsigned(reinterpret_cast<uint8_t *>(xfs_btree_rec_at(cur, last + 1, block)) - block_base(bp)) - 1;
    xfslib_trans_log_buf(cur->bc_trans, bp, f, l);
}

void xfs_btree_log_keys(xfs_btree_cur *cur, xfs_buf *bp, int first, int last) {
    if (!bp) log_inode_root(cur);
    if (!bp || !cur->bc_trans) return;
    xfs_btree_block *block = static_cast<xfs_btree_block *>(bp->b_addr);
    unsigned f = unsigned(reinterpret_cast<uint8_t *>(xfs_btree_key_at(cur, first, block)) - block_base(bp));
    unsigned l = unsigned(reinterpret_cast<uint8_t *>(xfs_btree_key_at(cur, last + 1, block)) - block_base(bp)) - 1;
    xfslib_trans_log_buf(cur->bc_trans, bp, f, l);
}

void xfs_btree_log_ptrs(xfs_btree_cur *cur, xfs_buf *bp, int first, int last) {
    if (!bp) log_inode_root(cur);
    if (!bp || !cur->bc_trans) return;
    // The pointer array follows room for a full set of keys, so its offset depends on how many
    // entries a block of this level can hold.
    int level = xfs_btree_get_level(static_cast<xfs_btree_block *>(bp->b_addr));
    xfslib_trans_log_buf(cur->bc_trans, bp, unsigned(xfs_btree_ptr_byte_offset(cur, first, level)),
                         unsigned(xfs_btree_ptr_byte_offset(cur, last + 1, level)) - 1);
}

// ---- moving entries -----------------------------------------------------------------

static void shift_bytes(void *at, size_t unit, int dir, int n) {
    // unit is the entry size and dir is 1 or -1, so n entries move by one slot. Source and target
    // overlap when n is above 1, which rules out memcpy. Moving up frees the first slot; moving
    // down overwrites the slot before it.
    uint8_t *p = static_cast<uint8_t *>(at);
    memmove(p + ptrdiff_t(dir) * ptrdiff_t(unit), p, size_t(n) * unit);
}

static void shift_recs(xfs_btree_cur *cur, xfs_btree_rec *rec, int dir, int n) {
    // A count of zero is normal: an append at position numrecs + 1 has nothing to move.
    if (n > 0) shift_bytes(rec, cur->bc_ops->rec_len, dir, n);
}
static void shift_keys(xfs_btree_cur *cur, xfs_btree_key *key, int dir, int n) {
    if (n > 0) shift_bytes(key, cur->bc_ops->key_len, dir, n);
}
static void shift_ptrs(xfs_btree_cur *cur, xfs_btree_ptr *ptr, int dir, int n) {
    if (n > 0) shift_bytes(ptr, cur->bc_ops->ptr_len, dir, n);
}
static void copy_recs(xfs_btree_cur *cur, xfs_btree_rec *dst, const xfs_btree_rec *src, int n) {
    if (n > 0) memcpy(dst, src, size_t(n) * cur->bc_ops->rec_len);
}

// ---- keys ------------------------------------------------------------------------------

void xfs_btree_leaf_keys(xfs_btree_cur *cur, xfs_btree_block *block, xfs_btree_key *key) {
    // Records are sorted by low key, so record 1 supplies it. It is read without a look at the
    // count, so the block must not be empty.
    cur->bc_ops->key_from_rec(key, xfs_btree_rec_at(cur, 1, block));
    if (!xfs_btree_overlapping(cur)) return;
    // The sort order says nothing about where ranges end, so the highest end needs a scan. For
    // records covering 1 to 20 and 5 to 8 the high key is 20, from the first record and not the
    // last.
    xfs_btree_key max, hk;
    cur->bc_ops->high_key_from_rec(&max, xfs_btree_rec_at(cur, 1, block));
    int n = xfs_btree_get_numrecs(block);
    for (int i = 2; i <= n; i++) {
        cur->bc_ops->high_key_from_rec(&hk, xfs_btree_rec_at(cur, i, block));
        if (cur->bc_ops->keys_cmp(cur, &hk, &max, nullptr) > 0) max = hk;
    }
    // A key here has two halves, low then high. The scan works on a bare high key at the front of
    // a scratch key, which is why half a key is copied into the second half.
    memcpy(xfs_btree_high_key_part(cur, key), max.raw, cur->bc_ops->key_len / 2);
}

// Derives a node's key from the keys it stores, without reading its children. The result is right
// only while those entries are current, so key updates have to climb from the bottom up.
void xfs_btree_node_keys(xfs_btree_cur *cur, xfs_btree_block *block, xfs_btree_key *key) {
    size_t klen = cur->bc_ops->key_len;
    if (!xfs_btree_overlapping(cur)) {
        memcpy(key->raw, xfs_btree_key_at(cur, 1, block)->raw, klen);
        return;
    }
    memcpy(key->raw, xfs_btree_key_at(cur, 1, block)->raw, klen / 2);
    xfs_btree_key max{}, hk{};
    memcpy(max.raw, xfs_btree_high_key_at(cur, 1, block)->raw, klen / 2);
    int n = xfs_btree_get_numrecs(block);
    for (int i = 2; i <= n; i++) {
        memcpy(hk.raw, xfs_btree_high_key_at(cur, i, block)->raw, klen / 2);
        if (cur->bc_ops->keys_cmp(cur, &hk, &max, nullptr) > 0) max = hk;
    }
    memcpy(xfs_btree_high_key_part(cur, key), max.raw, klen / 2);
}

void xfs_btree_block_keys(xfs_btree_cur *cur, xfs_btree_block *block, xfs_btree_key *key) {
    if (xfs_btree_get_level(block) == 0)
        xfs_btree_leaf_keys(cur, block, key);
    else
        xfs_btree_node_keys(cur, block, key);
}

// Writes the block's low and high key into its parent entry, then repeats this from the parent
// upward. Position cannot decide when to stop, as it does in a plain btree, because a change to an
// entry in the middle can alter the block's high key.
int xfs_btree_update_overlap_keys(xfs_btree_cur *cur, int level, xfs_btree_block *block,
                                  xfs_buf *bp, bool force) {
    if (level + 1 >= cur->bc_nlevels) return 0;
    size_t klen = cur->bc_ops->key_len;
    xfs_btree_key key;
    xfs_btree_block_keys(cur, block, &key);
    for (level++; level < cur->bc_nlevels; level++) {
        block = level_block(cur, level, &bp);
        int ptr = cur->bc_levels[level].ptr;
        xfs_btree_key *lkey = xfs_btree_key_at(cur, ptr, block);
        xfs_btree_key *hkey = xfs_btree_high_key_at(cur, ptr, block);
        xfs_btree_key ok{}, nk{};
        memcpy(ok.raw, hkey->raw, klen / 2);
        memcpy(nk.raw, xfs_btree_high_key_part(cur, &key)->raw, klen / 2);
        // When both halves match what the parent holds, the levels above were built from the same
        // values and the climb can end. force carries it on to the root regardless.
        if (!force && cur->bc_ops->keys_cmp(cur, &key, lkey, nullptr) == 0 &&
            cur->bc_ops->keys_cmp(cur, &nk, &ok, nullptr) == 0)
            break;
        memcpy(lkey->raw, key.raw, klen);
        xfs_btree_log_keys(cur, bp, ptr, ptr);
        if (level + 1 >= cur->bc_nlevels) break;
        // Taken after the entry was overwritten, so the key passed up reflects the new value.
        xfs_btree_node_keys(cur, block, &key);
    }
    return 0;
}

int xfs_btree_update_parent_keys(xfs_btree_cur *cur, int level) {
    xfs_buf *bp;
    xfs_btree_block *block = level_block(cur, level, &bp);
    if (xfs_btree_overlapping(cur)) return xfs_btree_update_overlap_keys(cur, level, block, bp, false);
    if (level + 1 >= cur->bc_nlevels) return 0;
    xfs_btree_key key;
    xfs_btree_block_keys(cur, block, &key);
    // Starting at 1 guarantees that the direct parent is written. Beyond that, a block's low key
    // is the key of its entry 1, so the climb goes on while the entry just rewritten was the
    // first. A block at entry 3 of its parent changes that entry and stops.
    int ptr = 1;
    for (level++; ptr == 1 && level < cur->bc_nlevels; level++) {
        block = level_block(cur, level, &bp);
        ptr = cur->bc_levels[level].ptr;
        xfs_btree_copy_keys(cur, xfs_btree_key_at(cur, ptr, block), &key, 1);
        xfs_btree_log_keys(cur, bp, ptr, ptr);
    }
    return 0;
}

int xfs_btree_update_record(xfs_btree_cur *cur, const xfs_btree_rec *rec) {
    xfs_buf *bp;
    xfs_btree_block *block = level_block(cur, 0, &bp);
    int ptr = cur->bc_levels[0].ptr;
    copy_recs(cur, xfs_btree_rec_at(cur, ptr, block), rec, 1);
    xfs_btree_log_recs(cur, bp, ptr, ptr);
    // In a plain btree just record 1 feeds the parent's key. In an overlapping one a record at
    // another position may hold the highest end. The new record is already in place, as the key
    // update reads the block.
    if (xfs_btree_overlapping(cur) || ptr == 1) return xfs_btree_update_parent_keys(cur, 0);
    return 0;
}

// ---- shifts --------------------------------------------------------------------------

// Reads a sibling block with the checks a cursor applies.
static int read_sibling(xfs_btree_cur *cur, const xfs_btree_ptr *ptr, int level,
                        xfs_btree_block **blockp, xfs_buf **bpp) {
    int error = xfs_btree_read_block(cur, ptr, 0, blockp, bpp);
    if (error) return error;
    return xfs_btree_check_block(cur, *blockp, level, *bpp);
}

// Moves the last entry of the cursor's block to the front of the right sibling. A zero stat
// without an error means nothing was changed and the caller can try another way. With 10 entries
// here and 4 on the right, entry 10 becomes the sibling's entry 1 and the counts turn to 9 and 5.
int xfs_btree_rshift(xfs_btree_cur *cur, int level, int *stat) {
    *stat = 0;
    if (xfs_btree_at_iroot(cur, level)) return 0;
    xfs_buf *lbp, *rbp;
    xfs_btree_block *left = level_block(cur, level, &lbp), *right;
    xfs_btree_ptr rptr;
    xfs_btree_get_sibling(cur, left, &rptr, xfs_bb_rightsib);
    if (xfs_btree_ptr_is_null(cur, &rptr)) return 0;
    int lrecs = xfs_btree_get_numrecs(left);
    // The entry under the cursor must not be the one that leaves. The test also turns away an
    // insertion position past the end, and it ensures that this block keeps its first entry.
    if (cur->bc_levels[level].ptr >= lrecs) return 0;
    int error = read_sibling(cur, &rptr, level, &right, &rbp);
    if (error) return error;
    int rrecs = xfs_btree_get_numrecs(right);
    if (rrecs == cur->bc_ops->maxrecs(cur, level)) return 0;
    if (level > 0) {
        // The sibling's entries move up before the copy, which would otherwise overwrite its own
        // first entry.
        shift_keys(cur, xfs_btree_key_at(cur, 1, right), 1, rrecs);
        shift_ptrs(cur, xfs_btree_ptr_at(cur, 1, right), 1, rrecs);
        xfs_btree_copy_keys(cur, xfs_btree_key_at(cur, 1, right), xfs_btree_key_at(cur, lrecs, left), 1);
        xfs_btree_copy_ptrs(cur, xfs_btree_ptr_at(cur, 1, right), xfs_btree_ptr_at(cur, lrecs, left), 1);
        xfs_btree_log_keys(cur, rbp, 1, rrecs + 1);
        xfs_btree_log_ptrs(cur, rbp, 1, rrecs + 1);
    } else {
        shift_recs(cur, xfs_btree_rec_at(cur, 1, right), 1, rrecs);
        copy_recs(cur, xfs_btree_rec_at(cur, 1, right), xfs_btree_rec_at(cur, lrecs, left), 1);
        xfs_btree_log_recs(cur, rbp, 1, rrecs + 1);
    }
    xfs_btree_set_numrecs(left, uint16_t(--lrecs));
    xfs_btree_log_block_fields(cur, lbp, xfs_bb_numrecs);
    xfs_btree_set_numrecs(right, uint16_t(++rrecs));
    xfs_btree_log_block_fields(cur, rbp, xfs_bb_numrecs);
    xfs_btree_cur *tcur;
    // The sibling's parent entry is reached with a second cursor, because cur must stay where the
    // caller put it. From the last entry left in this block, one increment lands on the sibling.
    // The counts were lowered earlier so that the new end is the one found.
    error = xfs_btree_clone_cursor(cur, &tcur);
    if (error) return error;
    if (!xfs_btree_last_entry(tcur, level)) {
        xfs_btree_free_cursor(tcur, -EFSCORRUPTED);
        return fail_corrupt(cur, "xfs_btree_rshift", 2724);
    }
    int i;
    error = xfs_btree_increment(tcur, level, &i);
    // Losing its last entry can lower this block's high key but not its low key, so a plain btree
    // needs an update on the sibling's side alone.
    if (!error && xfs_btree_overlapping(cur)) error = xfs_btree_update_parent_keys(cur, level);
    if (!error) error = xfs_btree_update_parent_keys(tcur, level);
    xfs_btree_free_cursor(tcur, error);
    if (error) return error;
    *stat = 1;
    return 0;
}

// Moves entry 1 of the cursor's block to the end of the left sibling, with the same meaning of
// stat as in the right shift. Here the cursor's position changes, because the remaining entries
// slide down under it.
int xfs_btree_lshift(xfs_btree_cur *cur, int level, int *stat) {
    *stat = 0;
    if (xfs_btree_at_iroot(cur, level)) return 0;
    xfs_buf *rbp, *lbp;
    xfs_btree_block *right = level_block(cur, level, &rbp), *left;
    xfs_btree_ptr lptr;
    xfs_btree_get_sibling(cur, right, &lptr, xfs_bb_leftsib);
    if (xfs_btree_ptr_is_null(cur, &lptr)) return 0;
    if (cur->bc_levels[level].ptr <= 1) return 0;
    int error = read_sibling(cur, &lptr, level, &left, &lbp);
    if (error) return error;
    int lrecs = xfs_btree_get_numrecs(left);
    if (lrecs == cur->bc_ops->maxrecs(cur, level)) return 0;
    int rrecs = xfs_btree_get_numrecs(right);
    // From here both counts are the new ones: lrecs is also the slot that receives the entry, and
    // rrecs is how many entries slide down.
    lrecs++;
    rrecs--;
    if (level > 0) {
        xfs_btree_copy_keys(cur, xfs_btree_key_at(cur, lrecs, left), xfs_btree_key_at(cur, 1, right), 1);
        xfs_btree_copy_ptrs(cur, xfs_btree_ptr_at(cur, lrecs, left), xfs_btree_ptr_at(cur, 1, right), 1);
        xfs_btree_log_keys(cur, lbp, lrecs, lrecs);
        xfs_btree_log_ptrs(cur, lbp, lrecs, lrecs);
        shift_keys(cur, xfs_btree_key_at(cur, 2, right), -1, rrecs);
        shift_ptrs(cur, xfs_btree_ptr_at(cur, 2, right), -1, rrecs);
        // If the block is now empty, the range 1 to 0 would end before it starts.
        if (rrecs) {
            xfs_btree_log_keys(cur, rbp, 1, rrecs);
            xfs_btree_log_ptrs(cur, rbp, 1, rrecs);
        }
    } else {
        copy_recs(cur, xfs_btree_rec_at(cur, lrecs, left), xfs_btree_rec_at(cur, 1, right), 1);
        xfs_btree_log_recs(cur, lbp, lrecs, lrecs);
        shift_recs(cur, xfs_btree_rec_at(cur, 2, right), -1, rrecs);
        if (rrecs) xfs_btree_log_recs(cur, rbp, 1, rrecs);
    }
    xfs_btree_set_numrecs(left, uint16_t(lrecs));
    xfs_btree_log_block_fields(cur, lbp, xfs_bb_numrecs);
    xfs_btree_set_numrecs(right, uint16_t(rrecs));
    xfs_btree_log_block_fields(cur, rbp, xfs_bb_numrecs);
    // The left sibling gained an entry at its end, which can raise its high key, so its parent
    // entry matters here just for overlapping btrees. A clone steps left from this block's first
    // entry to reach it.
    if (xfs_btree_overlapping(cur)) {
        xfs_btree_cur *tcur;
        error = xfs_btree_clone_cursor(cur, &tcur);
        if (error) return error;
        if (!xfs_btree_first_entry(tcur, level)) {
            xfs_btree_free_cursor(tcur, -EFSCORRUPTED);
            return fail_corrupt(cur, "xfs_btree_lshift", 2554);
        }
        int i;
        error = xfs_btree_decrement(tcur, level, &i);
        if (!error) error = xfs_btree_update_parent_keys(tcur, level);
        xfs_btree_free_cursor(tcur, error);
        if (error) return error;
    }
    error = xfs_btree_update_parent_keys(cur, level);
    if (error) return error;
    // The entry that was at position n is now at n - 1, so the cursor goes on naming the same one.
    cur->bc_levels[level].ptr--;
    *stat = 1;
    return 0;
}

// ---- split and new root ------------------------------------------------------------------

// Allocates a block for the btree and gets its buffer, zeroed and
// initialised as an empty block of the level.
static int alloc_new_block(xfs_btree_cur *cur, const xfs_btree_ptr *hint, int level, xfs_btree_ptr *nptr,
                           xfs_btree_block **blockp, xfs_buf **bpp, int *stat) {
    if (cur->bc_flags & xfs_btree_staging) return -EFSCORRUPTED;
    int error = cur->bc_ops->block_alloc(cur, hint, nptr, stat);
    // A zero stat without an error means no block was to be had. The block and buffer pointers are
    // then unset, so callers must test stat before using them.
    if (error || !*stat) return error;
    error = xfs_btree_new_buf_block(cur, nptr, blockp, bpp);
    if (error) return error;
    memset((*bpp)->b_addr, 0, xfs_buf_bytes(*bpp));
    xfs_btree_init_cursor_block(cur, *bpp, level, 0);
    return 0;
}

// Moves the upper part of the cursor's block into a new right sibling and leaves the cursor on the
// side where the new entry belongs. ptrp, key and curp describe the new block to the caller, which
// still has to insert it into the parent; until then it is linked just through its siblings.
static int split(xfs_btree_cur *cur, int level, xfs_btree_ptr *ptrp, xfs_btree_key *key,
                 xfs_btree_cur **curp, int *stat) {
    xfs_buf *lbp;
    xfs_btree_block *left = level_block(cur, level, &lbp);
    xfs_btree_ptr lptr, rptr;
    xfs_btree_buf_ptr(cur, lbp, &lptr);
    xfs_btree_block *right;
    xfs_buf *rbp;
    int error = alloc_new_block(cur, &lptr, level, &rptr, &right, &rbp, stat);
    if (error || !*stat) return error;
    int lrecs = xfs_btree_get_numrecs(left);
    int rrecs = lrecs / 2;
    // An odd count leaves one entry over, and the position decides its side. With 5 entries and
    // position 2, 3 go right and 2 stay; with position 5, 2 go right and 3 stay. Either way the
    // insertion evens the blocks to 3 and 3.
    if ((lrecs & 1) && cur->bc_levels[level].ptr <= rrecs + 1) rrecs++;
    int src = lrecs - rrecs + 1;
    lrecs -= rrecs;
    xfs_btree_set_numrecs(left, uint16_t(lrecs));
    xfs_btree_set_numrecs(right, uint16_t(xfs_btree_get_numrecs(right) + rrecs));
    if (level > 0) {
        xfs_btree_copy_keys(cur, xfs_btree_key_at(cur, 1, right), xfs_btree_key_at(cur, src, left), rrecs);
        xfs_btree_copy_ptrs(cur, xfs_btree_ptr_at(cur, 1, right), xfs_btree_ptr_at(cur, src, left), rrecs);
        xfs_btree_log_keys(cur, rbp, 1, rrecs);
        xfs_btree_log_ptrs(cur, rbp, 1, rrecs);
        xfs_btree_node_keys(cur, right, key);
    } else {
        copy_recs(cur, xfs_btree_rec_at(cur, 1, right), xfs_btree_rec_at(cur, src, left), rrecs);
        xfs_btree_log_recs(cur, rbp, 1, rrecs);
        xfs_btree_leaf_keys(cur, right, key);
    }
    xfs_btree_ptr old_right;
    // The old neighbour is read out before left's link is overwritten. Afterwards the chain runs
    // from left to the new block to the old neighbour.
    xfs_btree_get_sibling(cur, left, &old_right, xfs_bb_rightsib);
    xfs_btree_set_sibling(cur, right, &old_right, xfs_bb_rightsib);
    xfs_btree_set_sibling(cur, right, &lptr, xfs_bb_leftsib);
    xfs_btree_set_sibling(cur, left, &rptr, xfs_bb_rightsib);
    xfs_btree_log_block_fields(cur, rbp, xfs_bb_all_bits);
    xfs_btree_log_block_fields(cur, lbp, xfs_bb_numrecs | xfs_bb_rightsib_bit);
    // The old neighbour still points back at left and must name the new block instead. The
    // rightmost block of a level has no such neighbour.
    if (!xfs_btree_ptr_is_null(cur, &old_right)) {
        xfs_btree_block *rr;
        xfs_buf *rrbp;
        error = read_sibling(cur, &old_right, level, &rr, &rrbp);
        if (error) return error;
        xfs_btree_set_sibling(cur, rr, &rptr, xfs_bb_leftsib);
        xfs_btree_log_block_fields(cur, rrbp, xfs_bb_leftsib_bit);
        xfslib_trans_release_buf(cur->bc_trans, rrbp);
    }
    if (xfs_btree_overlapping(cur)) {
        error = xfs_btree_update_parent_keys(cur, level);
        if (error) return error;
    }
    // Position lrecs + 1 stays in the left block as an append, so the key computed for the right
    // block still holds. Past that the cursor moves over: with 3 entries left and position 5, it
    // becomes position 2 of the new block.
    if (cur->bc_levels[level].ptr > lrecs + 1) {
        xfs_btree_set_level_buf(cur, level, rbp);
        cur->bc_levels[level].ptr -= uint16_t(lrecs);
    } else {
        xfslib_trans_release_buf(cur->bc_trans, rbp);
    }
    // The clone carries on at the next level while cur stays with the record. Its parent position
    // goes up by one because the new block's entry belongs right after left's. A split root has no
    // parent level yet, so no clone is made.
    if (level + 1 < cur->bc_nlevels) {
        error = xfs_btree_clone_cursor(cur, curp);
        if (error) return error;
        (*curp)->bc_levels[level + 1].ptr++;
    }
    *ptrp = rptr;
    *stat = 1;
    return 0;
}

// Adds a level above a root that split has just cut in two. The cursor holds one half, the other
// is found through a sibling pointer, and the new root gets an entry for both.
static int new_root(xfs_btree_cur *cur, int *stat) {
    xfs_btree_ptr rptr, lptr, nptr;
    xfs_btree_root_ptr(cur, &rptr);
    int level = cur->bc_nlevels;
    // The cursor has room for the tallest btree the filesystem allows.
    if (level >= cur->bc_maxlevels) {
        xfs_health_mark_btree(cur);
        return -EFSCORRUPTED;
    }
    xfs_btree_block *nblock;
    xfs_buf *nbp;
    int error = alloc_new_block(cur, &rptr, level, &nptr, &nblock, &nbp, stat);
    if (error || !*stat) return error;
    xfs_btree_update_root(cur, &nptr, 1);
    xfs_buf *bp, *lbp, *rbp;
    xfs_btree_block *block = level_block(cur, level - 1, &bp), *left, *right;
    int pos;
    xfs_btree_get_sibling(cur, block, &rptr, xfs_bb_rightsib);
    // A former root had no neighbours, so a right sibling means the cursor is in the left half,
    // and none means it is in the right. pos records which of the new root's two entries leads to
    // the cursor's block.
    if (!xfs_btree_ptr_is_null(cur, &rptr)) {
        left = block;
        lbp = bp;
        xfs_btree_buf_ptr(cur, lbp, &lptr);
        error = read_sibling(cur, &rptr, level - 1, &right, &rbp);
        pos = 1;
    } else {
        right = block;
        rbp = bp;
        xfs_btree_buf_ptr(cur, rbp, &rptr);
        xfs_btree_get_sibling(cur, right, &lptr, xfs_bb_leftsib);
        error = read_sibling(cur, &lptr, level - 1, &left, &lbp);
        pos = 2;
    }
    if (error) {
        xfslib_trans_release_buf(cur->bc_trans, nbp);
        return error;
    }
    xfs_btree_set_numrecs(nblock, 2);
    xfs_btree_log_block_fields(cur, nbp, xfs_bb_all_bits);
    // Both keys are read from the halves as they now stand, so the entry inserted after the split
    // is counted in.
    xfs_btree_block_keys(cur, left, xfs_btree_key_at(cur, 1, nblock));
    xfs_btree_block_keys(cur, right, xfs_btree_key_at(cur, 2, nblock));
    xfs_btree_copy_ptrs(cur, xfs_btree_ptr_at(cur, 1, nblock), &lptr, 1);
    xfs_btree_copy_ptrs(cur, xfs_btree_ptr_at(cur, 2, nblock), &rptr, 1);
    xfs_btree_log_keys(cur, nbp, 1, 2);
    xfs_btree_log_ptrs(cur, nbp, 1, 2);
    xfslib_trans_release_buf(cur->bc_trans, pos == 1 ? rbp : lbp);
    cur->bc_levels[level].bp = nullptr;
    xfs_btree_set_level_buf(cur, level, nbp);
    cur->bc_levels[level].ptr = uint16_t(pos);
    cur->bc_nlevels++;
    *stat = 1;
    return 0;
}

static unsigned fork_root_flag(int whichfork) {
    return whichfork == 0 ? 0x8 : 0x100;
}

// Makes room in a full inode root by moving its entries into a new block and leaving one entry
// that points there. A root of 9 entries becomes a root of 1 over a child of 9. The height grows
// by one while the root stays in the inode.
int xfs_btree_grow_iroot(xfs_btree_cur *cur, int *logflags, int *stat) {
    *stat = 0;
    if (cur->bc_flags & xfs_btree_staging) return -EFSCORRUPTED;
    int level = cur->bc_nlevels - 1;
    xfs_buf *unused;
    xfs_btree_block *block = level_block(cur, level, &unused);
    xfs_btree_ptr nptr;
    int error = cur->bc_ops->block_alloc(cur, xfs_btree_ptr_at(cur, 1, block), &nptr, stat);
    if (error || *stat == 0) return error;
    xfs_btree_block *cblock;
    xfs_buf *cbp;
    error = xfs_btree_new_buf_block(cur, &nptr, &cblock, &cbp);
    if (error) return error;
    // The child starts as a copy of the root's header at the root's level.
    memcpy(cblock, block, xfs_btree_block_len(cur));
    // Checksummed blocks record their own address, and the copied header does not carry the right
    // one for its new home.
    if (xfs_has_crc(cur->bc_mount)) cblock->l.bb_blkno.set(uint64_t(xfs_buf_daddr(cbp)));
    int numrecs = xfs_btree_get_numrecs(block);
    // The root's keys and pointers, read before the root's level changes.
    xfs_btree_copy_keys(cur, xfs_btree_key_at(cur, 1, cblock), xfs_btree_key_at(cur, 1, block), numrecs);
    xfs_btree_ptr *pp = xfs_btree_ptr_at(cur, 1, block);
    block->l.bb_level.set(uint16_t(block->l.bb_level.get() + 1));
    // Key 1 is left in place, since the low key of the old root is also the low key of the child.
    xfs_btree_set_numrecs(block, 1);
    cur->bc_nlevels++;
    // The new top level has just this one slot. The level below keeps its position, because the
    // child holds the entries in the same slots.
    cur->bc_levels[level + 1].ptr = 1;
    xfs_btree_copy_ptrs(cur, xfs_btree_ptr_at(cur, 1, cblock), pp, numrecs);
    xfs_btree_copy_ptrs(cur, pp, &nptr, 1);
    // The root shrinks by numrecs - 1 entries, 8 of 9 for example. This has to follow the copies
    // above, because it gives up the slots they read from.
    xfs_ifork_resize_broot(cur->bc_ino.ip, 1 - numrecs, cur->bc_ino.whichfork);
    cur->bc_levels[level].bp = nullptr;
    xfs_btree_set_level_buf(cur, level, cbp);
    xfs_btree_log_block_fields(cur, cbp, xfs_bb_all_bits);
    xfs_btree_log_keys(cur, cbp, 1, numrecs);
    xfs_btree_log_ptrs(cur, cbp, 1, numrecs);
    *logflags |= 0x1 | fork_root_flag(cur->bc_ino.whichfork);
    *stat = 1;
    return 0;
}

// Finds room for one entry, trying the ways that need no new block first. A split is the last
// resort, when neither sibling can take an entry. A zero stat without an error means that a block
// was needed and none could be allocated.
static int make_block_unfull(xfs_btree_cur *cur, int level, int *oindex, int *index,
                             xfs_btree_ptr *nptr, xfs_btree_cur **ncur, xfs_btree_key *key, int *stat) {
    if (xfs_btree_at_iroot(cur, level)) {
        xfs_buf *unused;
        int numrecs = xfs_btree_get_numrecs(level_block(cur, level, &unused));
        if (numrecs < cur->bc_ops->dmaxrecs(cur, level)) {
            // The on-disk fork has room: the in-memory root grows by one entry.
            xfs_ifork_resize_broot(cur->bc_ino.ip, 1, cur->bc_ino.whichfork);
            *stat = 1;
            return 0;
        }
        int logflags = 0;
        int error = xfs_btree_grow_iroot(cur, &logflags, stat);
        if (error || *stat == 0) return error;
        xfslib_trans_log_inode(cur->bc_trans, cur->bc_ino.ip, unsigned(logflags));
        return 0;
    }
    // A right shift leaves the cursor's block and position as they were, so the caller's indexes
    // stay valid.
    int error = xfs_btree_rshift(cur, level, stat);
    if (error || *stat) return error;
    error = xfs_btree_lshift(cur, level, stat);
    if (error) return error;
    if (*stat) {
        *oindex = *index = cur->bc_levels[level].ptr;
        return 0;
    }
    // A split can move the cursor into the new block at another position, so index is read back
    // from the cursor afterwards.
    error = split(cur, level, nptr, key, ncur, stat);
    if (error || *stat == 0) return error;
    *index = cur->bc_levels[level].ptr;
    return 0;
}

// Inserts one entry at a level; on return *ptrp names a block added at
// this level (null when none), *key holds that block's key and *curp a
// cursor positioned on it when one was made.
static int insrec(xfs_btree_cur *cur, int level, xfs_btree_ptr *ptrp, const xfs_btree_rec *rec,
                  xfs_btree_key *key, xfs_btree_cur **curp, int *stat) {
    *curp = nullptr;
    xfs_btree_ptr nptr;
    xfs_btree_set_ptr_null(cur, &nptr);
    // This level is reached after the root itself was split. The key and pointer passed in are not
    // needed, because new_root builds both entries from the two halves. The null pointer handed
    // back ends the climb.
    if (cur->bc_ops->type != xfs_btree_type_inode && level >= cur->bc_nlevels) {
        int error = new_root(cur, stat);
        xfs_btree_set_ptr_null(cur, ptrp);
        return error;
    }
    int ptr = cur->bc_levels[level].ptr;
    if (ptr == 0) {
        *stat = 0;
        return 0;
    }
    int optr = ptr;
    xfs_buf *bp;
    xfs_btree_block *block = level_block(cur, level, &bp);
    // Kept to tell later whether making room moved the cursor to another block.
    xfs_daddr_t old_bn = bp ? xfs_buf_daddr(bp) : -1;
    int numrecs = xfs_btree_get_numrecs(block);
    xfs_btree_key nkey;
    xfs_btree_cur *ncur = nullptr;
    if (numrecs == cur->bc_ops->maxrecs(cur, level)) {
        int error = make_block_unfull(cur, level, &optr, &ptr, &nptr, &ncur, &nkey, stat);
        if (error || *stat == 0) {
            if (ncur) xfs_btree_free_cursor(ncur, error ? error : -EFSCORRUPTED);
            return error;
        }
    }
    // Making room may have changed the block, its buffer or its count, so they are fetched again.
    block = level_block(cur, level, &bp);
    numrecs = xfs_btree_get_numrecs(block);
    if (level > 0) {
        // Entries ptr to numrecs move up one slot. With 5 entries and position 3, three of them go
        // to slots 4 to 6, and slots 3 to 6 are then logged.
        shift_keys(cur, xfs_btree_key_at(cur, ptr, block), 1, numrecs - ptr + 1);
        shift_ptrs(cur, xfs_btree_ptr_at(cur, ptr, block), 1, numrecs - ptr + 1);
        xfs_btree_copy_keys(cur, xfs_btree_key_at(cur, ptr, block), key, 1);
        xfs_btree_copy_ptrs(cur, xfs_btree_ptr_at(cur, ptr, block), ptrp, 1);
        numrecs++;
        xfs_btree_set_numrecs(block, uint16_t(numrecs));
        xfs_btree_log_ptrs(cur, bp, ptr, numrecs);
        xfs_btree_log_keys(cur, bp, ptr, numrecs);
    } else {
        shift_recs(cur, xfs_btree_rec_at(cur, ptr, block), 1, numrecs - ptr + 1);
        copy_recs(cur, xfs_btree_rec_at(cur, ptr, block), rec, 1);
        numrecs++;
        xfs_btree_set_numrecs(block, uint16_t(numrecs));
        xfs_btree_log_recs(cur, bp, ptr, numrecs);
    }
    xfs_btree_log_block_fields(cur, bp, xfs_bb_numrecs);
    int error = 0;
    // When the entry went into the new right half of a split, that block has no parent entry to
    // update yet. Its key is computed again, now with the entry in it, and passed up for the next
    // level to insert.
    if (bp && xfs_buf_daddr(bp) != old_bn)
        xfs_btree_block_keys(cur, block, &nkey);
    else if (xfs_btree_overlapping(cur) || optr == 1)
        error = xfs_btree_update_parent_keys(cur, level);
    if (error) {
        if (ncur) xfs_btree_free_cursor(ncur, error);
        return error;
    }
    *ptrp = nptr;
    // nptr is set by a split alone; the level above then needs an entry made from this key and
    // pointer.
    if (!xfs_btree_ptr_is_null(cur, &nptr)) {
        memcpy(key->raw, nkey.raw, cur->bc_ops->key_len);
        *curp = ncur;
    }
    *stat = 1;
    return 0;
}

int xfslib_btree_insert(xfs_btree_cur *cur, int *stat) {
    xfs_btree_rec rec;
    xfs_btree_key key;
    cur->bc_ops->rec_from_cursor(cur, &rec);
    cur->bc_ops->key_from_rec(&key, &rec);
    xfs_btree_ptr nptr;
    xfs_btree_set_ptr_null(cur, &nptr);
    xfs_btree_cur *pcur = cur, *ncur = nullptr;
    int level = 0, i;
    // The first round inserts the record at level 0. Each later one inserts the entry for a block
    // split off one level below, or adds the new root. The climb ends when a round leaves nptr
    // null.
    do {
        int error = insrec(pcur, level, &nptr, &rec, &key, &ncur, &i);
        // Splits below may already be in the transaction, so a level that cannot take its entry
        // would leave the btree incomplete. A zero status is therefore reported as corruption. cur
        // belongs to the caller, so pcur is freed here just when it is a clone.
        if (error || i != 1) {
            if (pcur != cur) xfs_btree_free_cursor(pcur, -EFSCORRUPTED);
            if (error) return error;
            return fail_corrupt(cur, "xfslib_btree_insert", 3660);
        }
        level++;
        // A clone is finished once a newer one takes over or the climb ends. After a root split
        // neither holds: ncur is null while nptr is set, and the same clone goes on to add the new
        // root.
        if (pcur != cur && (ncur || xfs_btree_ptr_is_null(cur, &nptr))) {
            if (cur->bc_ops->cursor_update && !(cur->bc_flags & xfs_btree_staging))
                cur->bc_ops->cursor_update(pcur, cur);
            // The btree may have grown taller through the clone, and cur has to learn the new
            // height before the clone is freed.
            cur->bc_nlevels = pcur->bc_nlevels;
            xfs_btree_free_cursor(pcur, 0);
        }
        if (ncur) {
            pcur = ncur;
            ncur = nullptr;
        }
    } while (!xfs_btree_ptr_is_null(cur, &nptr));
    *stat = 1;
    return 0;
}

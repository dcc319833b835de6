// Single-block directories: one data block at directory block 0 whose end
// holds a hash-sorted leaf table and an 8-byte tail (leaf count, stale
// count). This file has the layout, its verifier, reading, lookup and
// replacing an entry in place; adding and removing names, which may move
// the directory to another form, are in xfs_dir_block_change.cpp.
#include "base/xfs_report.h"
#include "base/xfs_util.h"
#include "buffers/xfs_buf.h"
#include "xfs_da_btree.h"
#include "xfs_dir.h"
#include "xfs_dir_priv.h"
#include "format/xfs_mount.h"
#include "inode/xfs_inode.h"
#include "trans/xfs_trans.h"

// Finds the leaf table by counting back from the block's end, so the tail's leaf count must be
// right before a table entry can be addressed. A lookup reads the block, checks its owner,
// binary-searches the table by hash and compares the names behind the matching addresses; on
// success it hands back a held buffer and a table index. Looking up and replacing both build on
// that pair: the first copies the entry's fields out to args and releases the buffer, the second
// writes args into the entry and logs it. The kind of match found so far is kept in
// args->cmp_result.
xfs_dir2_leaf_entry *xfs_dir_block_leaf(const xfs_da_geo *geo, void *block) {
    uint8_t *b = static_cast<uint8_t *>(block);
    return reinterpret_cast<xfs_dir2_leaf_entry *>(b + geo->blksize - 8 -
                                                   8 * size_t(xfs_dir_block_tail_count(b, geo->blksize)));
}

// Only the identity of the block changes here. Entries, unused regions and the best-free table
// stay as they are, so the caller still has to carve out and fill the leaf table and tail.
void xfs_dir_block_init(xfs_da_op_args *args, xfs_buf *bp) {
    xfs_mount *mp = args->dp->i_mount;
    uint8_t *hdr = static_cast<uint8_t *>(bp->b_addr);
    bp->b_ops = &xfs_dir3_block_buf_ops;
    if (xfs_has_crc(mp)) {
        // Stops at byte 47 because the best-free table starts at 48 in this format and already
        // describes the block's free space.
        memset(hdr + 4, 0, 44);
        put_be32(hdr, xfs_dir3_block_magic);
        put_be64(hdr + xfs_dir3_blkno_off, uint64_t(xfs_buf_daddr(bp)));
        put_be64(hdr + xfs_dir3_owner_off, args->owner);
        memcpy(hdr + xfs_dir3_uuid_off, mp->m_sb.sb_meta_uuid, 16);
    } else {
        put_be32(hdr, xfs_dir2_block_magic);
    }
}

// first and last are inclusive table indexes. The table's start is worked out from the tail, so a
// changed leaf count must be stored before this is called.
void xfs_dir_block_log_leaf(xfs_trans *tp, xfs_buf *bp, int first, int last) {
    const xfs_da_geo *geo = bp->b_mount->m_dirgeo;
    uint8_t *b = static_cast<uint8_t *>(bp->b_addr);
    xfs_dir2_leaf_entry *blp = xfs_dir_block_leaf(geo, b);
    xfslib_trans_log_buf(tp, bp, unsigned(reinterpret_cast<uint8_t *>(&blp[first]) - b),
                         unsigned(reinterpret_cast<uint8_t *>(&blp[last + 1]) - b) - 1);
}

void xfs_dir_block_log_tail(xfs_trans *tp, xfs_buf *bp) {
    uint32_t blksize = bp->b_mount->m_dirgeo->blksize;
    xfslib_trans_log_buf(tp, bp, blksize - 8, blksize - 1);
}

// Compares instead of subtracting, since the difference of two unsigned 32-bit hashes may not fit
// in an int.
int xfs_dir_block_hash_compare(const void *a, const void *b) {
    uint32_t ha = static_cast<const xfs_dir2_leaf_entry *>(a)->hashval.get();
    uint32_t hb = static_cast<const xfs_dir2_leaf_entry *>(b)->hashval.get();
    return ha < hb ? -1 : ha > hb ? 1 : 0;
}

// ---- verifier and reading -----------------------------------------------------------------------

xfs_failaddr_t xfs_dir_block_verify(xfs_buf *bp) { return xfs_dir_data_verify(bp); }
void xfs_dir_block_read_verify(xfs_buf *bp) { xfs_dir_data_read_verify(bp); }
void xfs_dir_block_write_verify(xfs_buf *bp) { xfs_dir_data_write_verify(bp); }

const xfs_buf_ops xfs_dir3_block_buf_ops = {
    "xfs_dir3_block", {{xfs_magic32(xfs_dir2_block_magic), xfs_magic32(xfs_dir3_block_magic)}},
    xfs_dir_block_read_verify, xfs_dir_block_write_verify, xfs_dir_block_verify,
};

// The verifier sees only the buffer and cannot know which inode should own it, so the owner is
// compared after the read. Without CRCs the header has no owner field and there is nothing to
// compare.
xfs_failaddr_t xfs_dir_block_header_check(xfs_buf *bp, uint64_t owner) {
    if (!xfs_has_crc(bp->b_mount)) return nullptr;
    const uint8_t *hdr = static_cast<const uint8_t *>(bp->b_addr);
    if (get_be32(hdr) != xfs_dir3_block_magic) return xfs_this_address;
    if (get_be64(hdr + xfs_dir3_owner_off) != owner) return xfs_this_address;
    return nullptr;
}

int xfs_dir_block_read(xfs_trans *tp, xfs_inode *dp, uint64_t owner, xfs_buf **bpp) {
    xfs_mount *mp = dp->i_mount;
    int error = xfs_da_read_buf(tp, dp, mp->m_dirgeo->datablk, 0, bpp, xfs_data_fork, &xfs_dir3_block_buf_ops);
    if (error || !*bpp) return error;
    xfs_failaddr_t fa = xfs_dir_block_header_check(*bpp, owner);
    return fa ? xfs_da_reject_buf(tp, dp, xfs_data_fork, bpp, fa) : 0;
}

// ---- lookup and replace ------------------------------------------------------------------------------

int xfs_dir_block_lookup_int(xfs_da_op_args *args, xfs_buf **bpp, int *entno) {
    xfs_inode *dp = args->dp;
    xfs_mount *mp = dp->i_mount;
    const xfs_da_geo *geo = args->geo;
    xfs_buf *bp;
    int error = xfs_dir_block_read(args->trans, dp, args->owner, &bp);
    if (error) return error;
    uint8_t *hdr = static_cast<uint8_t *>(bp->b_addr);
    int count = int(xfs_dir_block_tail_count(hdr, geo->blksize));
    xfs_dir2_leaf_entry *blp = xfs_dir_block_leaf(geo, hdr);
    uint32_t end = xfs_dir_data_end_offset(geo, hdr);
    uint32_t hash = args->hashval;
    // An empty table gives high = -1, so the loop is skipped and the name counts as not found.
    int low = 0, high = count - 1, mid = 0;
    bool found = false;
    while (low <= high) {
        mid = (low + high) >> 1;
        uint32_t h = blp[mid].hashval.get();
        if (h == hash) {
            found = true;
            break;
        }
        if (h < hash)
            low = mid + 1;
        else
            high = mid - 1;
    }
    if (!found) {
        xfslib_trans_release_buf(args->trans, bp);
        return -ENOENT;
    }
    while (mid > 0 && blp[mid - 1].hashval.get() == hash) mid--;
    // Different names can share a hash, so the whole run of equal hashes is tried, from its first
    // entry, to which mid has just been moved back.
    for (; mid < count && blp[mid].hashval.get() == hash; mid++) {
        uint32_t addr = blp[mid].address.get();
        // A removed name leaves its hash behind with a null address: it still takes part in the
        // sort order but names no entry.
        if (addr == xfs_dir2_null_dataptr) continue;
        // The address must land on a live entry whose own tag agrees, or the name bytes read next
        // would be meaningless.
        int off = xfs_dir_data_entry_at(mp, hdr, end, xfs_dir2_dataptr_to_off(geo, addr));
        if (off < 0) {
            xfslib_buf_mark_corrupt(bp, xfs_this_address);
            xfslib_trans_release_buf(args->trans, bp);
            return -EFSCORRUPTED;
        }
        const uint8_t *dep = hdr + off;
        xfs_dacmp cmp = xfs_dir_name_compare(mp, args->name, args->name_len, dep + xfs_dir2_data_name_off,
                                             dep[xfs_dir2_data_namelen_off]);
        // Keeps the first case-insensitive match: once cmp_result says so, later ones are passed
        // over and only an exact match replaces it and ends the search. This relies on cmp_result
        // being xfs_cmp_different on entry.
        if (cmp != xfs_cmp_different && cmp != args->cmp_result) {
            args->cmp_result = cmp;
            *bpp = bp;
            *entno = mid;
            if (cmp == xfs_cmp_exact) return 0;
        }
    }
    // On success the buffer stays held for the caller; the failure paths after the read release it
    // here.
    if (args->cmp_result == xfs_cmp_case) return 0;
    xfslib_trans_release_buf(args->trans, bp);
    return -ENOENT;
}

// The data entry a found leaf entry names (the lookup checked it).
static uint8_t *found_entry(xfs_da_op_args *args, xfs_buf *bp, int entno) {
    uint8_t *hdr = static_cast<uint8_t *>(bp->b_addr);
    xfs_dir2_leaf_entry *blp = xfs_dir_block_leaf(args->geo, hdr);
    return hdr + xfs_dir2_dataptr_to_off(args->geo, blp[entno].address.get());
}

int xfs_dir_block_lookup(xfs_da_op_args *args) {
    xfs_buf *bp;
    int entno;
    int error = xfs_dir_block_lookup_int(args, &bp, &entno);
    if (error) return error;
    const uint8_t *dep = found_entry(args, bp, entno);
    args->inumber = get_be64(dep);
    args->filetype = xfs_dir_data_get_ftype(args->dp->i_mount, dep);
    // A found name therefore ends as -17, not 0. dep points into the buffer, so the release has to
    // wait until the stored name has been copied.
    error = xfs_dir_ci_lookup_result(args, dep + xfs_dir2_data_name_off, dep[xfs_dir2_data_namelen_off]);
    xfslib_trans_release_buf(args->trans, bp);
    return error;
}

// Here args->inumber and args->filetype are inputs, while the lookup fills them in. The name and
// the entry's size stay the same, so the leaf table and free space need no update.
int xfs_dir_block_replace(xfs_da_op_args *args) {
    xfs_buf *bp;
    int entno;
    int error = xfs_dir_block_lookup_int(args, &bp, &entno);
    if (error) return error;
    uint8_t *dep = found_entry(args, bp, entno);
    put_be64(dep, args->inumber);
    xfs_dir_data_put_ftype(args->dp->i_mount, dep, args->filetype);
    xfs_dir_data_log_entry(args, bp, dep);
    return 0;
}

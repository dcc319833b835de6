// Conversions between the short-form attribute fork and a single leaf
// block: short form to a leaf when an entry no longer fits in the inode,
// and a leaf back to short form (or to no attribute fork at all) when all
// its complete entries fit again. Each runs inside the caller's
// transaction; a failure leaves the partial work there for the caller to
// cancel.
#include <cstdlib>

#include "xfs_attr.h"
#include "base/xfs_report.h"
#include "base/xfs_util.h"
#include "bmap/xfs_bmap.h"
#include "buffers/xfs_buf.h"
#include "dir/xfs_da_btree.h"
#include "dir/xfs_dir.h"
#include "format/xfs_attr_format.h"
#include "format/xfs_mount.h"
#include "inode/xfs_inode.h"
#include "inode/xfs_inode_buf.h"
#include "inode/xfs_inode_fork.h"
#include "trans/xfs_trans.h"

namespace {

// Moves attribute entries between the inode's inline fork and one leaf block: the source is copied
// aside and torn down, then its entries are added one at a time to the new form.
// xfs_attr_leaf_fits_sf decides the way back, and its nonzero results have the same meaning as the
// forkoff argument of xfs_attr_leaf_to_sf, with -1 for a fork that holds no complete entry. Both
// directions pass an entry on as a fresh xfs_da_op_args whose name and value point into the copy,
// so the copy must outlive the loop.
constexpr size_t entry_size = 8;

size_t hdr_size(const xfs_attr_leaf_ichdr &h) { return h.magic == xfs_attr3_leaf_magic ? 80 : 32; }

// The argument record of one entry moved by a conversion.
xfs_da_op_args entry_args(const xfs_da_op_args *args) {
    xfs_da_op_args n{};
    n.geo = args->geo;
    n.dp = args->dp;
    n.trans = args->trans;
    n.owner = args->owner;
    n.total = args->total;
    n.whichfork = xfs_attr_fork;
    n.op_flags = xfs_da_op_oknoent;
    return n;
}

}  // namespace

// Returns 0 when the leaf has to stay, -1 when the fork can go, and otherwise the fork offset from
// xfs_attr_sf_fits. Incomplete entries add no bytes because xfs_attr_leaf_to_sf leaves them behind
// too.
int xfs_attr_leaf_fits_sf(xfs_buf *bp, xfs_inode *dp) {
    xfs_mount *mp = dp->i_mount;
    const uint8_t *b = static_cast<const uint8_t *>(bp->b_addr);
    xfs_attr_leaf_ichdr h;
    xfs_attr_leaf_hdr_from_disk(mp->m_attrgeo, &h, b);
    int bytes = xfs_attr_sf_hdr_size;
    for (int i = 0; i < h.count; i++) {
        const uint8_t *e = b + hdr_size(h) + entry_size * size_t(i);
        if (e[6] & xfs_attr_incomplete) continue;
        // A complete entry with a remote value cannot move inline, so one of them settles the
        // answer.
        if (!(e[6] & xfs_attr_local)) return 0;
        const uint8_t *rec = b + get_be16(e + 4);
        // The short form has one byte for each length, while the leaf record has two for the
        // value.
        if (rec[2] >= 255 || get_be16(rec) >= 255) return 0;
        bytes += xfs_attr_sf_entsize_byname(rec[2], get_be16(rec));
    }
    // The total still equals the bare header when no complete entry was counted. A btree data fork
    // is excluded and takes the ordinary size test instead.
    if (xfs_has(mp, xfs_feat_attr2) && dp->i_df.if_format != xfs_dinode_fmt_btree &&
        bytes == xfs_attr_sf_hdr_size)
        return -1;
    return xfs_attr_sf_fits(dp, bytes);
}

int xfs_attr_leaf_to_sf(xfs_buf *bp, xfs_da_op_args *args, int forkoff) {
    xfs_inode *dp = args->dp;
    uint32_t blksize = args->geo->blksize;
    uint8_t *scratch = static_cast<uint8_t *>(xfs_malloc(blksize, 0));
    // The block is given up before the short form is built, so the entries have to be read from
    // this copy.
    memcpy(scratch, bp->b_addr, blksize);
    memset(bp->b_addr, 0, blksize);
    int error = xfs_da_shrink(args, 0, bp);
    if (!error) {
        if (forkoff == -1) {
            // A replace is about to add its new entry, so it keeps the attribute fork even though
            // nothing is left in it.
            if (!(args->op_flags & xfs_da_op_replace)) xfs_attr_fork_drop(dp, args->trans);
        } else {
            xfs_attr_sf_create(args);
            xfs_attr_leaf_ichdr h;
            xfs_attr_leaf_hdr_from_disk(args->geo, &h, scratch);
            for (int i = 0; i < h.count; i++) {
                const uint8_t *e = scratch + hdr_size(h) + entry_size * size_t(i);
                if (e[6] & xfs_attr_incomplete) continue;
                uint16_t off = get_be16(e + 4);
                if (!off) continue;
                uint8_t *rec = scratch + off;
                xfs_da_op_args n = entry_args(args);
                n.name = rec + 3;
                n.name_len = rec[2];
                n.value = rec + 3 + rec[2];
                n.value_len = get_be16(rec);
                n.hashval = get_be32(e);
                n.attr_filter = e[6] & xfs_attr_namespace_mask;
                xfs_attr_sf_add(&n, forkoff);
            }
        }
    }
    free(scratch);
    return error;
}

int xfs_attr_sf_to_leaf(xfs_da_op_args *args) {
    xfs_inode *dp = args->dp;
    xfs_ifork *ifp = &dp->i_af;
    int size = int(ifp->if_bytes);
    uint8_t *scratch = static_cast<uint8_t *>(xfs_malloc(size_t(size), 0));
    memcpy(scratch, ifp->if_data, size_t(size));
    // Dropping the inline bytes and resetting the fork to an empty extent list must come before
    // xfs_da_grow, which maps the new block through that fork.
    xfs_ifork_resize_local(dp, -ifp->if_bytes, xfs_attr_fork);
    xfs_bmap_fork_reset_empty(args->trans, dp, xfs_attr_fork);
    uint32_t blkno;
    xfs_buf *bp = nullptr;
    int error = xfs_da_grow(args, &blkno);
    if (!error) error = xfs_attr_leaf_create(args, blkno, &bp);
    int count = size >= xfs_attr_sf_hdr_size ? scratch[2] : 0;
    const uint8_t *e = scratch + xfs_attr_sf_hdr_size, *end = scratch + size;
    // Entries are packed back to back with varying sizes, so each step depends on the lengths just
    // read. The first bounds test covers the three fixed bytes, and only then are the lengths in
    // them used for the second.
    for (int i = 0; !error && i < count; i++) {
        // The fork was checked when the inode was read; a short fork here
        // is damage all the same.
        if (e + 3 > end || e + xfs_attr_sf_entsize_byname(e[0], e[1]) > end) {
            error = -EFSCORRUPTED;
            break;
        }
        xfs_da_op_args n = entry_args(args);
        n.name = e + 3;
        n.name_len = e[0];
        n.value = const_cast<uint8_t *>(e + 3 + e[0]);
        n.value_len = e[1];
        n.attr_filter = e[2] & xfs_attr_namespace_mask;
        if (!xfs_attr_namespace_ok(e[2])) {
            xfs_health_mark_dirattr(dp, xfs_attr_fork);
            error = -EFSCORRUPTED;
            break;
        }
        // The short form stores no hash, so it is computed here for the leaf's sort order.
        n.hashval = xfs_attr_hash_by_namespace(dp->i_mount, n.attr_filter, n.name, n.name_len, n.value,
                                               n.value_len);
        // The lookup is made for the insertion index it leaves in n, which xfs_attr_leaf_add
        // needs. A missing name is the normal answer, so only corruption stops the loop.
        error = xfs_attr_leaf_lookup(bp, &n);
        if (error == -EFSCORRUPTED) break;
        error = xfs_attr_leaf_add(bp, &n) ? 0 : -ENOSPC;
        e += xfs_attr_sf_entsize_byname(e[0], e[1]);
    }
    free(scratch);
    return error;
}

// Adding an attribute fork: it takes room from the data fork (converting
// the data fork when it no longer fits: an extent list into a btree, a
// btree root pushed down a level, a short-form directory or symlink target
// into a block) and turns the attribute feature bits on.
#include "xfs_attr.h"

#include "base/xfs_report.h"
#include "bmap/xfs_bmap.h"
#include "bmap/xfs_bmap_btree.h"
#include "bmap/xfs_symlink.h"
#include "btree/xfs_btree.h"
#include "dir/xfs_da_btree.h"
#include "dir/xfs_dir_priv.h"
#include "format/xfs_mount.h"
#include "format/xfs_sb.h"
#include "inode/xfs_inode.h"
#include "inode/xfs_inode_buf.h"
#include "inode/xfs_inode_fork.h"
#include "trans/xfs_sb_buf.h"
#include "trans/xfs_trans_inode.h"

// Makes room for an attribute fork by setting the inode's fork offset first and then checking
// whether the data fork still fits in what remains. xfs_bmap_attr_fork_add picks the offset,
// starts the new fork as an empty extent list, and reshapes the data fork by its format, with
// attrfork_btree handling a btree root. Log flags gathered on the way are applied to the inode
// once the reshaping is over, even when it failed. The superblock feature bits change last, after
// everything on the inode has succeeded.
static int attrfork_btree(xfs_trans *tp, xfs_inode *ip, int *flags) {
    xfs_mount *mp = ip->i_mount;
    // An inline root takes a 4-byte header and 16 bytes per record for key and pointer, so 5
    // records need 84 bytes. If that fits in the reduced fork, the root stays where it is and just
    // has to be logged.
    if (4 + size_t(xfs_btree_get_numrecs(static_cast<xfs_btree_block *>(ip->i_df.if_broot))) * 16 <=
        size_t(xfs_inode_fork_size(ip, xfs_data_fork))) {
        *flags |= xfs_ilog_dbroot;
        return 0;
    }
    // The root no longer fits: push it down into a new block.
    xfs_btree_cur *cur = xfs_bmbt_cursor_new(mp, tp, ip, xfs_data_fork);
    // An all-zero search record with a greater-or-equal lookup puts the cursor on the first
    // record. A btree fork without one is corrupt.
    cur->bc_rec.b = {0, 0, 0, 0};
    int stat;
    int error = xfslib_btree_lookup(cur, xfs_lookup_ge, &stat);
    if (!error && xfs_btree_corrupt(cur, stat != 1, "(stat != 1)", "xfs_bmap_add_attrfork_btree", 902))
        error = -EFSCORRUPTED;
    if (!error) error = xfs_btree_grow_iroot(cur, flags, &stat);
    // A zero stat without an error means that no block could be had for the pushed-down root.
    if (!error && stat == 0) {
        xfs_btree_free_cursor(cur, -ENOSPC);
        return -ENOSPC;
    }
    if (!error) cur->bc_bmap.allocated = 0;
    xfs_btree_free_cursor(cur, error);
    return error;
}

// Adapts xfs_symlink_local_to_remote to the callback shape of xfs_bmap_local_fork_to_extents; the
// last argument is unused.
static void symlink_fill(xfs_trans *tp, xfs_buf *bp, xfs_inode *ip, xfs_ifork *ifp, void *) {
    xfs_symlink_local_to_remote(tp, bp, ip, ifp);
}

int xfs_bmap_attr_fork_add(xfs_trans *tp, xfs_inode *ip, int size, int rsvd) {
    xfs_mount *mp = ip->i_mount;
    xfslib_trans_log_inode(tp, ip, xfs_ilog_core);
    int version = 1;
    switch (ip->i_df.if_format) {
    // The offset counts units of 8 bytes, so 1 leaves 8 bytes for the device number.
    case xfs_dinode_fmt_dev: ip->i_forkoff = 1; break;
    case xfs_dinode_fmt_local:
    case xfs_dinode_fmt_extents:
    case xfs_dinode_fmt_btree: {
        // A nonzero result is the offset at which size bytes of attributes fit inline. Zero means
        // they do not, and the default offset is taken, turned from bytes into 8-byte units: 120
        // bytes become 15.
        int fit = xfs_attr_sf_fits(ip, size);
        if (fit) {
            ip->i_forkoff = uint8_t(fit);
            if (xfs_has(mp, xfs_feat_attr2)) version = 2;
        } else {
            ip->i_forkoff = uint8_t(mp->m_ino_geo.attr_fork_offset >> 3);
        }
        break;
    }
    default: return -EINVAL;
    }
    (void)rsvd;
    xfs_ifork_init_attr(ip, xfs_dinode_fmt_extents, 0);
    int logflags = 0, error = 0;
    // The fork sizes used from here on reflect the new i_forkoff, so this switch must follow the
    // one that sets it.
    switch (ip->i_df.if_format) {
    case xfs_dinode_fmt_extents:
        // The extent list may have fitted the whole inode yet be too long for the smaller data
        // fork.
        if (xfs_bmap_needs_btree(ip, xfs_data_fork)) {
            xfs_btree_cur *cur = nullptr;
            error = xfs_bmap_fork_to_btree(tp, ip, &cur, 0, &logflags, xfs_data_fork);
            if (cur) {
                cur->bc_bmap.allocated = 0;
                xfs_btree_free_cursor(cur, error);
            }
        }
        break;
    case xfs_dinode_fmt_btree: error = attrfork_btree(tp, ip, &logflags); break;
    case xfs_dinode_fmt_local:
        // Inline data that still fits needs no conversion, whatever the inode's type.
        if (ip->i_df.if_bytes <= xfs_inode_fork_size(ip, xfs_data_fork)) break;
        if (xfs_mode_is_lnk(ip->i_mode)) {
            error = xfs_bmap_local_fork_to_extents(tp, ip, 1, &logflags, xfs_data_fork, symlink_fill, nullptr);
        } else if (xfs_mode_is_dir(ip->i_mode)) {
            xfs_da_op_args dargs{};
            dargs.geo = mp->m_dirgeo;
            dargs.dp = ip;
            dargs.trans = tp;
            // The directory conversion gets a block budget of one directory block, counted in
            // filesystem blocks.
            dargs.total = mp->m_dirgeo->fsbperblk;
            dargs.whichfork = xfs_data_fork;
            dargs.owner = ip->i_ino;
            error = xfs_dir_sf_to_block(&dargs);
        } else {
            // Only symlinks and directories are converted from inline data, so another file type
            // here is treated as damage.
            xfs_health_mark_bmap(ip, xfs_data_fork);
            error = -EFSCORRUPTED;
        }
        break;
    default: break;
    }
    // Logging comes before the error test so that changes already made to the fork are recorded in
    // the transaction.
    if (logflags) xfslib_trans_log_inode(tp, ip, unsigned(logflags));
    if (error) return error;
    // This test without the lock spares the usual case, where the bits are already on. They are
    // tested again under m_sb_lock because another thread may set them in between.
    if (xfs_has(mp, xfs_feat_attr) && (xfs_has(mp, xfs_feat_attr2) || version != 2)) return 0;
    bool log_sb = false;
    pthread_mutex_lock(&mp->m_sb_lock);
    if (!xfs_has(mp, xfs_feat_attr)) {
        mp->m_features |= xfs_feat_attr;
        mp->m_sb.sb_versionnum |= xfs_sb_version_attrbit;
        log_sb = true;
    }
    if (version == 2 && !xfs_has(mp, xfs_feat_attr2)) {
        mp->m_features |= xfs_feat_attr2;
        mp->m_sb.sb_versionnum |= xfs_sb_version_morebitsbit;
        mp->m_sb.sb_features2 |= xfs_sb_version2_attr2bit;
        // Both copies of the second feature word agree, or checkers
        // report a mismatch.
        mp->m_sb.sb_bad_features2 |= xfs_sb_version2_attr2bit;
        log_sb = true;
    }
    pthread_mutex_unlock(&mp->m_sb_lock);
    if (log_sb) xfs_log_sb(tp);
    return 0;
}

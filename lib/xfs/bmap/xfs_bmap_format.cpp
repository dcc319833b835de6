// Fork format changes: an extent list that outgrows the inode moves into a
// one-level block-mapping btree, a btree whose mappings fit again comes back
// into the inode, inline data moves into one block; adding an attribute
// fork takes room from the data fork (converting it when it no longer
// fits) and turns the attribute feature bits on; and the common end of the
// mapping writers, which logs what changed and frees the btree cursor.
#include "xfs_bmap_private.h"

#include <cstring>

#include "ag/xfs_ag_resv.h"
#include "alloc/xfs_alloc.h"
#include "format/xfs_attr_format.h"
#include "format/xfs_numcheck.h"
#include "inode/xfs_inode.h"
#include "inode/xfs_inode_fork.h"
#include "xfs_bmap_btree.h"
#include "buffers/xfs_buf.h"
#include "dir/xfs_da_btree.h"
#include "dir/xfs_dir.h"
#include "dir/xfs_dir_priv.h"
#include "format/xfs_format.h"
#include "inode/xfs_inode_buf.h"
#include "format/xfs_mount.h"
#include "base/xfs_report.h"
#include "format/xfs_sb.h"
#include "trans/xfs_sb_buf.h"
#include "xfs_symlink.h"
#include "trans/xfs_trans.h"
#include "trans/xfs_trans_inode.h"
#include "base/xfs_util.h"

uint64_t xfs_ino_to_fsb(const xfs_mount *mp, uint64_t ino) {
    return xfs_agb_to_fsb(mp, xfs_ino_to_agno(mp, ino), xfs_ino_to_agino(mp, ino) >> mp->m_sb.sb_inopblog);
}

static xfs_owner_info bmbt_owner(const xfs_inode *ip, int whichfork) {
    xfs_owner_info o{ip->i_ino, 0, xfs_owner_info_bmbt_block};
    if (whichfork == xfs_attr_fork) o.oi_flags |= xfs_owner_info_attr_fork;
    return o;
}

static size_t lhdr_len(const xfs_mount *mp) {
    return xfs_has_crc(mp) ? xfs_btree_lblock_crc_len : xfs_btree_lblock_len;
}

// ---- extents to btree and back --------------------------------------------------------

int xfs_bmap_fork_to_btree(xfs_trans *tp, xfs_inode *ip, xfs_btree_cur **curp, int wasdel, int *logflagsp,
                           int whichfork) {
    xfs_mount *mp = ip->i_mount;
    xfs_ifork *ifp = xfs_inode_fork(ip, whichfork);
    *logflagsp = 0;
    xfs_ifork_resize_broot(ip, 1, whichfork);
    xfs_btree_block *root = static_cast<xfs_btree_block *>(ifp->if_broot);
    xfs_btree_init_block(mp, root, &xfs_bmbt_ops, 1, 1, ip->i_ino);
    xfs_btree_cur *cur = xfs_bmbt_cursor_new(mp, tp, ip, whichfork);
    if (wasdel) cur->bc_flags |= xfs_btree_bmbt_wasdel;
    ifp->if_format = xfs_dinode_fmt_btree;

    xfs_alloc_arg args{};
    args.tp = tp;
    args.mp = mp;
    args.agno = nullagnumber;
    args.minlen = args.maxlen = args.prod = 1;
    args.oinfo = bmbt_owner(ip, whichfork);
    args.wasdel = uint8_t(wasdel);
    int error = xfs_alloc_vextent_start_ag(&args, xfs_ino_to_fsb(mp, ip->i_ino));
    if (!error && args.fsbno == nullfsblock) error = -ENOSPC;
    xfs_buf *abp = nullptr;
    if (!error) {
        cur->bc_bmap.allocated++;
        ip->i_nblocks++;
        xfs_buf_map map{xfs_fsb_to_daddr(mp, args.fsbno), mp->m_sb.sb_blocksize >> xfs_bb_shift};
        error = xfslib_trans_get_buf_map(tp, mp->m_ddev_targp, &map, 1, 0, &abp);
    }
    if (error) {
        // Back to extents: the root goes, nothing else changed.
        xfs_ifork_resize_broot(ip, -1, whichfork);
        ifp->if_format = xfs_dinode_fmt_extents;
        xfs_btree_free_cursor(cur, error);
        return error;
    }
    xfs_btree_init_buf(mp, abp, &xfs_bmbt_ops, 0, 0, ip->i_ino);
    xfs_btree_block *ablock = static_cast<xfs_btree_block *>(abp->b_addr);
    uint8_t *recs = reinterpret_cast<uint8_t *>(ablock) + lhdr_len(mp);
    unsigned cnt = 0;
    xfs_iext_cursor icur;
    xfs_bmbt_irec rec;
    for (xfs_iext_first(ifp, &icur); xfs_iext_get_extent(ifp, &icur, &rec); xfs_iext_next(ifp, &icur)) {
        if (isnullstartblock(rec.br_startblock)) continue;
        xfs_bmbt_rec_pack(reinterpret_cast<xfs_bmbt_rec *>(recs + size_t(cnt) * 16), &rec);
        cnt++;
    }
    xfs_btree_set_numrecs(ablock, uint16_t(cnt));
    put_be64(xfs_btree_key_at(cur, 1, root)->raw,
             cnt ? xfs_bmbt_rec_offset_get(reinterpret_cast<const xfs_bmbt_rec *>(recs)) : 0);
    xfs_btree_ptr_at(cur, 1, root)->l.set(args.fsbno);
    xfs_btree_log_block_fields(cur, abp, xfs_has_crc(mp) ? xfs_bb_all_bits_crc : xfs_bb_all_bits);
    if (cnt) xfs_btree_log_recs(cur, abp, 1, int(cnt));
    *curp = cur;
    *logflagsp = xfs_ilog_core | xfs_ilog_fbroot(whichfork);
    return 0;
}

int xfs_bmap_fork_to_extents(xfs_trans *tp, xfs_inode *ip, xfs_btree_cur *cur, int *logflagsp, int whichfork) {
    xfs_mount *mp = ip->i_mount;
    xfs_ifork *ifp = xfs_inode_fork(ip, whichfork);
    if (whichfork == xfs_cow_fork || !ifp || ifp->if_format != xfs_dinode_fmt_btree) return 0;
    if (ifp->if_nextents > xfs_bmap_fork_capacity(ip, whichfork)) return 0;
    size_t h = lhdr_len(mp);
    const uint8_t *root = static_cast<const uint8_t *>(ifp->if_broot);
    size_t slots = (size_t(ifp->if_broot_bytes) - h) / 16;
    uint64_t cbno = get_be64(root + h + slots * 8);
    if (!xfs_verify_fsbno(mp, cbno)) {
        xfs_health_mark_btree(cur);
        return -EFSCORRUPTED;
    }
    xfs_buf_map map{xfs_fsb_to_daddr(mp, cbno), mp->m_sb.sb_blocksize >> xfs_bb_shift};
    xfs_buf *cbp;
    int error = xfslib_trans_read_buf_map(mp, tp, mp->m_ddev_targp, &map, 1, 0, &cbp, &xfs_bmbt_buf_ops);
    if (error) {
        if (error == -EFSCORRUPTED || error == -EFSBADCRC) xfs_health_mark_btree(cur);
        return error;
    }
    xfs_btree_block *cblock = static_cast<xfs_btree_block *>(cbp->b_addr);
    error = xfs_btree_check_block(cur, cblock, 0, cbp);
    if (error) {
        xfslib_trans_release_buf(tp, cbp);
        return error;
    }
    xfs_owner_info oinfo = bmbt_owner(ip, whichfork);
    error = xfs_queue_extent_free(tp, cbno, 1, &oinfo, xfs_ag_resv_none, 0);
    if (error) {
        xfslib_trans_release_buf(tp, cbp);
        return error;
    }
    ip->i_nblocks--;
    xfslib_trans_invalidate_buf(tp, cbp);
    if (cur->bc_levels[0].bp == cbp) cur->bc_levels[0].bp = nullptr;
    xfs_ifork_resize_broot(ip, -1, whichfork);
    ifp->if_format = xfs_dinode_fmt_extents;
    *logflagsp |= xfs_ilog_core | xfs_ilog_fext(whichfork);
    return 0;
}

// ---- inline data into a block ---------------------------------------------------------------

void xfs_bmap_fork_reset_empty(xfs_trans *tp, xfs_inode *ip, int whichfork) {
    xfs_ifork *ifp = xfs_inode_fork(ip, whichfork);
    if (whichfork == xfs_attr_fork && ip->i_df.if_format != xfs_dinode_fmt_dev &&
        ip->i_df.if_format != xfs_dinode_fmt_btree) {
        uint32_t dfl = xfs_default_attr_fork_offset(ip) >> 3;
        if (dfl > ip->i_forkoff) ip->i_forkoff = uint8_t(dfl);
    }
    ifp->if_data = nullptr;
    ifp->if_height = 0;
    ifp->if_format = xfs_dinode_fmt_extents;
    xfslib_trans_log_inode(tp, ip, xfs_ilog_core);
}

int xfs_bmap_local_fork_to_extents(xfs_trans *tp, xfs_inode *ip, uint64_t total, int *logflagsp, int whichfork,
                                   xfs_bmap_local_fill_fn fill, void *priv) {
    xfs_mount *mp = ip->i_mount;
    xfs_ifork *ifp = xfs_inode_fork(ip, whichfork);
    *logflagsp = 0;
    if (!ifp->if_bytes) {
        xfs_bmap_fork_reset_empty(tp, ip, whichfork);
        *logflagsp = xfs_ilog_core;
        return 0;
    }
    xfs_alloc_arg args{};
    args.tp = tp;
    args.mp = mp;
    args.agno = nullagnumber;
    args.minlen = args.maxlen = args.prod = 1;
    args.total = uint32_t(total);
    args.oinfo = {ip->i_ino, 0, whichfork == xfs_attr_fork ? xfs_owner_info_attr_fork : 0u};
    int error = xfs_alloc_vextent_start_ag(&args, xfs_ino_to_fsb(mp, ip->i_ino));
    if (error) return error;
    if (args.fsbno == nullfsblock) return -ENOSPC;
    xfs_buf_map map{xfs_fsb_to_daddr(mp, args.fsbno), mp->m_sb.sb_blocksize >> xfs_bb_shift};
    xfs_buf *bp;
    error = xfslib_trans_get_buf_map(tp, mp->m_ddev_targp, &map, 1, 0, &bp);
    if (error) return error;
    fill(tp, bp, ip, ifp, priv);
    xfs_ifork_resize_local(ip, -ifp->if_bytes, whichfork);
    xfs_bmap_fork_reset_empty(tp, ip, whichfork);
    xfs_bmbt_irec rec{0, args.fsbno, 1, 0};
    xfs_iext_cursor icur;
    xfs_iext_first(ifp, &icur);
    xfs_iext_insert(ip, &icur, &rec, xfs_bmap_fork_state(whichfork));
    ifp->if_nextents = 1;
    ip->i_nblocks = 1;
    *logflagsp = xfs_ilog_core | xfs_ilog_fext(whichfork);
    return 0;
}

// ---- adding an attribute fork -----------------------------------------------------------------

static int attrfork_btree(xfs_trans *tp, xfs_inode *ip, int *flags) {
    xfs_mount *mp = ip->i_mount;
    if (4 + size_t(xfs_btree_get_numrecs(static_cast<xfs_btree_block *>(ip->i_df.if_broot))) * 16 <=
        size_t(xfs_inode_fork_size(ip, xfs_data_fork))) {
        *flags |= xfs_ilog_dbroot;
        return 0;
    }
    // The root no longer fits: push it down into a new block.
    xfs_btree_cur *cur = xfs_bmbt_cursor_new(mp, tp, ip, xfs_data_fork);
    cur->bc_rec.b = {0, 0, 0, 0};
    int stat;
    int error = xfslib_btree_lookup(cur, xfs_lookup_ge, &stat);
    if (!error && xfs_btree_corrupt(cur, stat != 1, "(stat != 1)", "xfs_bmap_add_attrfork_btree", 902))
        error = -EFSCORRUPTED;
    if (!error) error = xfs_btree_grow_iroot(cur, flags, &stat);
    if (!error && stat == 0) {
        xfs_btree_free_cursor(cur, -ENOSPC);
        return -ENOSPC;
    }
    if (!error) cur->bc_bmap.allocated = 0;
    xfs_btree_free_cursor(cur, error);
    return error;
}

static void symlink_fill(xfs_trans *tp, xfs_buf *bp, xfs_inode *ip, xfs_ifork *ifp, void *) {
    xfs_symlink_local_to_remote(tp, bp, ip, ifp);
}

int xfs_bmap_attr_fork_add(xfs_trans *tp, xfs_inode *ip, int size, int rsvd) {
    xfs_mount *mp = ip->i_mount;
    xfslib_trans_log_inode(tp, ip, xfs_ilog_core);
    int version = 1;
    switch (ip->i_df.if_format) {
    case xfs_dinode_fmt_dev: ip->i_forkoff = 1; break;
    case xfs_dinode_fmt_local:
    case xfs_dinode_fmt_extents:
    case xfs_dinode_fmt_btree: {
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
    switch (ip->i_df.if_format) {
    case xfs_dinode_fmt_extents:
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
        if (ip->i_df.if_bytes <= xfs_inode_fork_size(ip, xfs_data_fork)) break;
        if (xfs_mode_is_lnk(ip->i_mode)) {
            error = xfs_bmap_local_fork_to_extents(tp, ip, 1, &logflags, xfs_data_fork, symlink_fill, nullptr);
        } else if (xfs_mode_is_dir(ip->i_mode)) {
            xfs_da_op_args dargs{};
            dargs.geo = mp->m_dirgeo;
            dargs.dp = ip;
            dargs.trans = tp;
            dargs.total = mp->m_dirgeo->fsbperblk;
            dargs.whichfork = xfs_data_fork;
            dargs.owner = ip->i_ino;
            error = xfs_dir_sf_to_block(&dargs);
        } else {
            xfs_health_mark_bmap(ip, xfs_data_fork);
            error = -EFSCORRUPTED;
        }
        break;
    default: break;
    }
    if (logflags) xfslib_trans_log_inode(tp, ip, unsigned(logflags));
    if (error) return error;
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

// ---- the end of a mapping writer call ----------------------------------------------------------

void xfs_bmapi_wrap_up(xfs_bmalloca *bma, int whichfork, int error) {
    xfs_ifork *ifp = xfs_inode_fork(bma->ip, whichfork);
    if (whichfork != xfs_cow_fork && ifp) {
        if (ifp->if_format != xfs_dinode_fmt_extents)
            bma->logflags &= ~xfs_ilog_fext(whichfork);
        else if (ifp->if_format != xfs_dinode_fmt_btree)
            bma->logflags &= ~xfs_ilog_fbroot(whichfork);
    }
    if (bma->logflags) xfslib_trans_log_inode(bma->tp, bma->ip, unsigned(bma->logflags));
    if (bma->cur) xfs_btree_free_cursor(bma->cur, error);
    bma->cur = nullptr;
}

// Fork format changes: an extent list that outgrows the inode moves into a
// one-level block-mapping btree, a btree whose mappings fit again comes back
// into the inode, inline data moves into one block; and the common end of
// the mapping writers, which logs what changed and frees the btree cursor.
#include "xfs_bmap_private.h"

#include <cstring>

#include "ag/xfs_ag_resv.h"
#include "alloc/xfs_alloc.h"
#include "base/xfs_report.h"
#include "base/xfs_util.h"
#include "xfs_bmap_btree.h"
#include "xfs_symlink.h"
#include "buffers/xfs_buf.h"
#include "format/xfs_format.h"
#include "format/xfs_mount.h"
#include "format/xfs_numcheck.h"
#include "format/xfs_sb.h"
#include "inode/xfs_inode.h"
#include "inode/xfs_inode_buf.h"
#include "inode/xfs_inode_fork.h"
#include "trans/xfs_trans.h"
#include "trans/xfs_trans_inode.h"

// Moves an inode fork between its storage formats and closes a mapping writer's call. Going to a
// btree, the in-core mappings are packed into one new leaf under a root held in the inode; going
// back, that leaf is freed and the in-core extent tree remains as the mapping list. Inline data is
// handed to a caller's function along with a new block, which then becomes the fork's single
// mapping. The converters return log bits for the fork, and the wrap-up drops the bits that do not
// fit the final format before logging the inode.
uint64_t xfs_ino_to_fsb(const xfs_mount *mp, uint64_t ino) {
    return xfs_agb_to_fsb(mp, xfs_ino_to_agno(mp, ino), xfs_ino_to_agino(mp, ino) >> mp->m_sb.sb_inopblog);
}

// Names the owner of a btree block, as opposed to file data. The leaf is allocated and later freed
// under the owner built here, so both operations describe the block in the same way.
static xfs_owner_info bmbt_owner(const xfs_inode *ip, int whichfork) {
    xfs_owner_info o{ip->i_ino, 0, xfs_owner_info_bmbt_block};
    if (whichfork == xfs_attr_fork) o.oi_flags |= xfs_owner_info_attr_fork;
    return o;
}

// ---- extents to btree and back --------------------------------------------------------

int xfs_bmap_fork_to_btree(xfs_trans *tp, xfs_inode *ip, xfs_btree_cur **curp, int wasdel, int *logflagsp,
                           int whichfork) {
    xfs_mount *mp = ip->i_mount;
    xfs_ifork *ifp = xfs_inode_fork(ip, whichfork);
    *logflagsp = 0;
    xfs_ifork_resize_broot(ip, 1, whichfork);
    xfs_btree_block *root = static_cast<xfs_btree_block *>(ifp->if_broot);
    // The root starts at level 1 with one entry already counted. Its key and pointer stay unset
    // until the leaf has been allocated and packed, so the root must not be walked before then.
    xfs_btree_init_block(mp, root, &xfs_bmbt_ops, 1, 1, ip->i_ino);
    xfs_btree_cur *cur = xfs_bmbt_cursor_new(mp, tp, ip, whichfork);
    if (wasdel) cur->bc_flags |= xfs_btree_bmbt_wasdel;
    ifp->if_format = xfs_dinode_fmt_btree;

    xfs_alloc_arg args{};
    args.tp = tp;
    args.mp = mp;
    // No group is fixed; the search starts from the block that holds the inode, for exactly one
    // block.
    args.agno = nullagnumber;
    args.minlen = args.maxlen = args.prod = 1;
    args.oinfo = bmbt_owner(ip, whichfork);
    args.wasdel = uint8_t(wasdel);
    int error = xfs_alloc_vextent_start_ag(&args, xfs_ino_to_fsb(mp, ip->i_ino));
    // The allocator can return success without finding a block, which is turned into an error here
    // so that one path undoes the root.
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
    uint8_t *recs = reinterpret_cast<uint8_t *>(ablock) + xfs_bmbt_block_hdr_len(mp);
    unsigned cnt = 0;
    xfs_iext_cursor icur;
    xfs_bmbt_irec rec;
    for (xfs_iext_first(ifp, &icur); xfs_iext_get_extent(ifp, &icur, &rec); xfs_iext_next(ifp, &icur)) {
        // Delayed allocations have no disk block yet and exist only in core, so they are left out
        // of the leaf. The count therefore follows the records packed, not the entries visited.
        if (isnullstartblock(rec.br_startblock)) continue;
        xfs_bmbt_rec_pack(reinterpret_cast<xfs_bmbt_rec *>(recs + size_t(cnt) * 16), &rec);
        cnt++;
    }
    xfs_btree_set_numrecs(ablock, uint16_t(cnt));
    // The root's key must equal the file offset of the leaf's first record. A leaf with no
    // records, as when every mapping is still delayed, gets key 0.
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
    // Nothing to do is reported as success with the log bits untouched, so a caller may try this
    // after any change to the mappings.
    if (whichfork == xfs_cow_fork || !ifp || ifp->if_format != xfs_dinode_fmt_btree) return 0;
    if (ifp->if_nextents > xfs_bmap_fork_capacity(ip, whichfork)) return 0;
    size_t h = xfs_bmbt_block_hdr_len(mp);
    const uint8_t *root = static_cast<const uint8_t *>(ifp->if_broot);
    // Each root slot is an 8-byte key plus an 8-byte pointer, with all keys placed before all
    // pointers. With a 72-byte header and if_broot_bytes of 88 there is one slot, and the pointer
    // is read at byte 80.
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
    // The leaf's records are not copied back, since the in-core extent tree already has to hold
    // them. The block is read so that it can be checked before it is freed and then invalidated in
    // the transaction.
    error = xfs_btree_check_block(cur, cblock, 0, cbp);
    if (error) {
        xfslib_trans_release_buf(tp, cbp);
        return error;
    }
    xfs_owner_info oinfo = bmbt_owner(ip, whichfork);
    // Queued before the inode or fork is changed, so a failure here leaves the fork a working
    // btree.
    error = xfs_queue_extent_free(tp, cbno, 1, &oinfo, xfs_ag_resv_none, 0);
    if (error) {
        xfslib_trans_release_buf(tp, cbp);
        return error;
    }
    ip->i_nblocks--;
    xfslib_trans_invalidate_buf(tp, cbp);
    // The cursor outlives this call and must not keep a pointer to the invalidated buffer.
    if (cur->bc_levels[0].bp == cbp) cur->bc_levels[0].bp = nullptr;
    xfs_ifork_resize_broot(ip, -1, whichfork);
    ifp->if_format = xfs_dinode_fmt_extents;
    *logflagsp |= xfs_ilog_core | xfs_ilog_fext(whichfork);
    return 0;
}

// ---- inline data into a block ---------------------------------------------------------------

void xfs_bmap_fork_reset_empty(xfs_trans *tp, xfs_inode *ip, int whichfork) {
    xfs_ifork *ifp = xfs_inode_fork(ip, whichfork);
    // The fork offset is kept in units of 8 bytes, hence the shift: a default of 120 bytes becomes
    // 15. It is only ever raised here, which gives the data fork more room at the expense of the
    // attribute fork.
    if (whichfork == xfs_attr_fork && ip->i_df.if_format != xfs_dinode_fmt_dev &&
        ip->i_df.if_format != xfs_dinode_fmt_btree) {
        uint32_t dfl = xfs_default_attr_fork_offset(ip) >> 3;
        if (dfl > ip->i_forkoff) ip->i_forkoff = uint8_t(dfl);
    }
    // The pointer is dropped without freeing anything, so inline data must already have been
    // released, as xfs_bmap_local_fork_to_extents does by shrinking it to zero bytes.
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
    // An empty fork needs no block; only its format changes.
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
    // The inline bytes are still in the fork at this point and are released on the next line, so
    // the fill function must take all it needs from them now.
    fill(tp, bp, ip, ifp, priv);
    xfs_ifork_resize_local(ip, -ifp->if_bytes, whichfork);
    xfs_bmap_fork_reset_empty(tp, ip, whichfork);
    xfs_bmbt_irec rec{0, args.fsbno, 1, 0};
    xfs_iext_cursor icur;
    xfs_iext_first(ifp, &icur);
    xfs_iext_insert(ip, &icur, &rec, xfs_bmap_fork_state(whichfork));
    ifp->if_nextents = 1;
    // Set rather than added to, so the inode must own no other blocks when this is called.
    ip->i_nblocks = 1;
    *logflagsp = xfs_ilog_core | xfs_ilog_fext(whichfork);
    return 0;
}

// ---- the end of a mapping writer call ----------------------------------------------------------

void xfs_bmapi_wrap_up(xfs_bmalloca *bma, int whichfork, int error) {
    xfs_ifork *ifp = xfs_inode_fork(bma->ip, whichfork);
    if (whichfork != xfs_cow_fork && ifp) {
        // One call may convert the fork after bits were already collected, leaving both the list
        // and the root bit set. Only the one matching the final format may be logged: a fork that
        // ended as extents loses the root bit, and one that ended as a btree loses the list bit.
        if (ifp->if_format != xfs_dinode_fmt_extents)
            bma->logflags &= ~xfs_ilog_fext(whichfork);
        else if (ifp->if_format != xfs_dinode_fmt_btree)
            bma->logflags &= ~xfs_ilog_fbroot(whichfork);
    }
    // Runs on failure too, so that inode changes made before the error are still logged.
    if (bma->logflags) xfslib_trans_log_inode(bma->tp, bma->ip, unsigned(bma->logflags));
    if (bma->cur) xfs_btree_free_cursor(bma->cur, error);
    bma->cur = nullptr;
}

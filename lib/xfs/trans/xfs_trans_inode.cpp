// Inode log items: an inode joined to a transaction collects the fields
// logged on it; the precommit attaches the item to the inode's cluster
// buffer (read within the transaction, kept by an extra reference), and the
// commit flushes the in-core inode into that buffer. Items live only as
// long as the transaction that made them.
#include "xfs_trans_inode.h"

#include <cstdio>

#include "base/xfs_report.h"
#include "base/xfs_util.h"
#include "buffers/xfs_buf.h"
#include "buffers/xfs_devices.h"
#include "format/xfs_btree_format.h"
#include "format/xfs_mount.h"
#include "inode/xfs_inode.h"
#include "inode/xfs_inode_buf.h"
#include "inode/xfs_inode_fork.h"
#include "xfs_trans.h"

// ---- reading and flushing ---------------------------------------------------------

int xfs_imap_read_cluster(xfs_mount *mp, xfs_trans *tp, const xfs_inode_map *imap, xfs_buf **bpp) {
    // On success the buffer is joined to the transaction, or has its recursion raised if it was
    // there already, so the caller owes one release.
    xfs_buf_map map{imap->im_blkno, imap->im_len};
    int error = xfslib_trans_read_buf_map(mp, tp, mp->m_ddev_targp, &map, 1, 0, bpp, &xfs_inode_buf_ops);
    if (error == -EFSCORRUPTED || error == -EFSBADCRC) {
        // Turns the disk address into a filesystem block and then an AG number: address 80000 with
        // m_blkbb_log 3 is block 10000, which with 4000 blocks per AG lies in AG 2. Errors other
        // than the two corruption codes leave the health state alone.
        uint64_t fsb = uint64_t(imap->im_blkno) >> mp->m_blkbb_log;
        xfs_health_mark_agno(mp, uint32_t(fsb / mp->m_sb.sb_agblocks), 0x400);
    }
    return error;
}

// Copies one fork into the on-disk inode, and only if the flag matching both its format and the
// fork was logged. A fork that was not logged, or is empty, leaves the bytes in the buffer as they
// were. Without a log item nothing is copied.
void xfs_iflush_fork(xfs_inode *ip, void *dipv, xfs_inode_log_item *iip, int whichfork) {
    if (!iip) return;
    xfs_dinode *dip = static_cast<xfs_dinode *>(dipv);
    xfs_ifork *ifp = xfs_inode_fork(ip, whichfork);
    if (!ifp) return;
    static const unsigned brootflag[2] = {xfs_ilog_dbroot, xfs_ilog_abroot};
    static const unsigned dataflag[2] = {xfs_ilog_ddata, xfs_ilog_adata};
    static const unsigned extflag[2] = {xfs_ilog_dext, xfs_ilog_aext};
    unsigned fields = iip->ili_fields;
    int w = whichfork == xfs_attr_fork ? 1 : 0;
    uint8_t *cp = xfs_dfork_ptr(dip, whichfork);
    switch (ifp->if_format) {
    case xfs_dinode_fmt_local:
        if ((fields & dataflag[w]) && ifp->if_bytes > 0) memcpy(cp, ifp->if_data, size_t(ifp->if_bytes));
        break;
    case xfs_dinode_fmt_extents:
        if ((fields & extflag[w]) && ifp->if_bytes > 0) xfs_iextents_copy(ip, cp, whichfork);
        break;
    case xfs_dinode_fmt_btree:
        if ((fields & brootflag[w]) && ifp->if_broot_bytes > 0)
            xfs_bmbt_root_to_disk(ip->i_mount, static_cast<xfs_btree_block *>(ifp->if_broot), ifp->if_broot_bytes,
                                  cp, xfs_dfork_size(dip, ip->i_mount, whichfork));
        break;
    case xfs_dinode_fmt_dev:
        if (fields & xfs_ilog_dev) put_be32(cp, ip->i_rdev);
        break;
    }
}

int xfs_iflush_int(xfs_inode *ip, xfs_buf *bp) {
    xfs_mount *mp = ip->i_mount;
    xfs_dinode *dip = reinterpret_cast<xfs_dinode *>(static_cast<uint8_t *>(bp->b_addr) + ip->i_imap.im_boffset);
    if (xfs_has(mp, xfs_feat_v3inodes)) ip->i_version++;
    // Inline forks are checked before anything is written to the buffer, so a bad one returns
    // -EFSCORRUPTED with the on-disk inode unchanged. The attribute fork counts only when
    // i_forkoff is nonzero.
    if (ip->i_df.if_format == xfs_dinode_fmt_local && xfs_ifork_verify_local_data(ip)) return -EFSCORRUPTED;
    if (ip->i_forkoff && ip->i_af.if_format == xfs_dinode_fmt_local && xfs_ifork_verify_local_attr(ip))
        return -EFSCORRUPTED;
    xfs_inode_log_item *iip = ip->i_itemp;
    // The core goes first because the fork copies find their place and size from the on-disk inode
    // itself. The checksum comes last, as it must cover the core and both forks.
    xfs_inode_to_disk(ip, dip, iip ? iip->ili_item.li_lsn : 0);
    xfs_iflush_fork(ip, dip, iip, xfs_data_fork);
    if (ip->i_forkoff) xfs_iflush_fork(ip, dip, iip, xfs_attr_fork);
    xfs_dinode_calc_crc(mp, dip);
    return 0;
}

// ---- inode items -------------------------------------------------------------------

static xfs_inode_log_item *to_ili(xfs_log_item *lip) { return reinterpret_cast<xfs_inode_log_item *>(lip); }

static const xfs_item_ops inode_item_ops = {xfs_inode_item_sort_key, xfs_inode_item_precommit};

// Overwrites i_itemp, so it is called only for an inode that has no item yet;
// xfslib_trans_join_inode makes that check.
void xfs_inode_item_init(xfs_inode *ip, xfs_mount *mp) {
    xfs_inode_log_item *iip = static_cast<xfs_inode_log_item *>(xfs_item_cache_zalloc(xfs_ili_cache, 0));
    pthread_mutex_init(&iip->ili_lock, nullptr);
    xfs_log_item_init(mp, &iip->ili_item, xfs_li_inode, &inode_item_ops);
    iip->ili_inode = ip;
    ip->i_itemp = iip;
}

// Ordering by inode number makes the sequence independent of the order in which the inodes were
// joined.
uint64_t xfs_inode_item_sort_key(xfs_log_item *lip) { return to_ili(lip)->ili_inode->i_ino; }

// Settles the last changes to the in-core inode, makes sure its cluster buffer is attached, and
// turns the fields logged in this transaction into fields to flush. A read error returns before
// ili_fields is touched, leaving no buffer attached.
int xfs_inode_item_precommit(xfs_trans *tp, xfs_log_item *lip) {
    xfs_inode_log_item *iip = to_ili(lip);
    xfs_inode *ip = iip->ili_inode;
    xfs_mount *mp = ip->i_mount;
    unsigned flags = iip->ili_dirty_flags;
    // An inode without the bigtime flag is upgraded the first time its core or timestamps are
    // logged on a filesystem with the feature. The core is added to the flags because i_diflags2
    // is part of it.
    if ((flags & (xfs_ilog_core | xfs_ilog_timestamp)) && xfs_has(mp, xfs_feat_bigtime) &&
        !(ip->i_diflags2 & xfs_diflag2_bigtime)) {
        ip->i_diflags2 |= xfs_diflag2_bigtime;
        flags |= xfs_ilog_core;
    }
    // An inherited extent size hint that is not a whole number of realtime
    // extents cannot be kept.
    if ((ip->i_diflags & xfs_diflag_rtinherit) && (ip->i_diflags & xfs_diflag_extszinherit)) {
        uint32_t rext = mp->m_sb.sb_rextsize;
        // An m_rtxblklog of 255 means the mask cannot be used, and the remainder is taken instead:
        // a hint of 7 with extents of 3 blocks leaves 1 and is dropped. With a mask of 3, a hint
        // of 6 leaves 2 and is dropped too, while 8 is kept.
        bool misaligned = mp->m_rtxblklog != 255 ? (ip->i_extsize & mp->m_rtxblkmask) != 0
                                                 : rext && ip->i_extsize % rext != 0;
        if (misaligned) {
            ip->i_diflags &= uint16_t(~(xfs_diflag_extsize | xfs_diflag_extszinherit));
            ip->i_extsize = 0;
            flags |= xfs_ilog_core;
        }
    }
    pthread_mutex_lock(&iip->ili_lock);
    iip->ili_fsync_fields |= flags & ~xfs_ilog_iversion;
    // The version-only flag is kept out of ili_fsync_fields but still has to reach the disk, so it
    // becomes a core flush.
    if (flags & xfs_ilog_iversion) flags = (flags & ~xfs_ilog_iversion) | xfs_ilog_core;
    if (!lip->li_buf) {
        // The mutex is not held across the buffer read, and is taken again before the item is
        // linked to the buffer.
        pthread_mutex_unlock(&iip->ili_lock);
        xfs_buf *bp;
        int error = xfs_imap_read_cluster(mp, tp, &ip->i_imap, &bp);
        if (error) return error;
        // The item's own reference must be taken before the release below, which gives up the
        // transaction's claim and may drop a clean buffer altogether. The item's reference lasts
        // until the item is committed or released.
        xfslib_buf_hold(bp);
        pthread_mutex_lock(&iip->ili_lock);
        lip->li_buf = bp;
        list_add_tail(&lip->li_bio_list, &bp->b_item_list);
        xfslib_trans_release_buf(tp, bp);
    }
    // Fields taken by the last flush are added back, so they are written again along with the new
    // ones.
    iip->ili_fields |= flags | iip->ili_last_fields;
    pthread_mutex_unlock(&iip->ili_lock);
    iip->ili_dirty_flags = 0;
    return 0;
}

// Clears the inode's pointer before the item is freed, so a later join makes a new item instead of
// using freed memory. Unlinking again after a caller has done so is harmless, because
// list_del_init leaves the node pointing at itself.
static void detach_and_free(xfs_inode_log_item *iip) {
    if (iip->ili_inode) iip->ili_inode->i_itemp = nullptr;
    list_del_init(&iip->ili_item.li_bio_list);
    pthread_mutex_destroy(&iip->ili_lock);
    xfs_item_cache_free(xfs_ili_cache, iip);
}

// A cluster invalidated in this transaction (its chunk was freed) takes no
// flush: its blocks may be reused.
static bool takes_flush(xfs_inode_log_item *iip) {
    xfs_buf *bp = iip->ili_item.li_buf;
    return (iip->ili_fields & xfs_ilog_all_flushed) && bp && !(bp->b_flags & xbf_stale);
}

// Leaves *bpp null when there is nothing to flush, and otherwise hands back the cluster buffer
// even if the flush fails, so the caller can tell which buffer was involved. No reference is
// passed on.
int xfs_inode_item_flush(xfs_log_item *lip, xfs_buf **bpp) {
    xfs_inode_log_item *iip = to_ili(lip);
    *bpp = nullptr;
    if (!takes_flush(iip)) return 0;
    *bpp = lip->li_buf;
    return xfs_iflush_int(iip->ili_inode, lip->li_buf);
}

void xfs_inode_item_commit(xfs_log_item *lip) {
    xfs_inode_log_item *iip = to_ili(lip);
    xfs_buf *bp = lip->li_buf;
    if ((iip->ili_fields & xfs_ilog_all_flushed) && bp) {
        // Has to be evaluated before li_buf is cleared, since takes_flush reads it.
        bool flushed = takes_flush(iip);
        lip->li_buf = nullptr;
        list_del_init(&lip->li_bio_list);
        if (flushed) {
            bp->b_trans = nullptr;
            xfslib_buf_mark_dirty(bp);
        }
        // Drops the reference the precommit took, whether or not the cluster was flushed; an
        // invalidated cluster is released without being marked dirty.
        xfslib_buf_release(bp);
    }
    detach_and_free(iip);
}

void xfs_inode_item_release(xfs_log_item *lip) {
    xfs_buf *bp = lip->li_buf;
    lip->li_buf = nullptr;
    // The precommit's extra reference goes with the item, so that a failed
    // commit leaves no buffer held forever.
    if (bp) {
        list_del_init(&lip->li_bio_list);
        xfslib_buf_release(bp);
    }
    detach_and_free(to_ili(lip));
}

// ---- inodes within a transaction ---------------------------------------------------------

void xfslib_trans_join_inode(xfs_trans *tp, xfs_inode *ip, unsigned lock_flags) {
    if (!ip->i_itemp) xfs_inode_item_init(ip, tp->t_mountp);
    xfs_inode_log_item *iip = ip->i_itemp;
    iip->ili_lock_flags = uint16_t(lock_flags);
    iip->ili_dirty_flags = 0;
    xfslib_trans_add_item(tp, &iip->ili_item);
}

// The inode must already be joined, as i_itemp is used unchecked. Fields accumulate over calls and
// are handled only at precommit; no buffer is touched here.
void xfslib_trans_log_inode(xfs_trans *tp, xfs_inode *ip, unsigned flags) {
    tp->t_flags |= xfs_trans_dirty;
    ip->i_itemp->ili_item.li_flags |= xfs_li_dirty;
    ip->i_itemp->ili_dirty_flags |= flags;
}

// The change time is set on each call and the others on request, all from one clock reading so
// they agree. Nothing is logged here; the caller must log the inode for the times to reach the
// disk.
void xfslib_trans_set_inode_times(xfs_trans *, xfs_inode *ip, int flags) {
    xfs_ts now;
    xfslib_current_time(&now.tv_sec, &now.tv_nsec);
    ip->i_ctime = now;
    if (flags & xfs_ichgtime_mod) ip->i_mtime = now;
    if (flags & xfs_ichgtime_access) ip->i_atime = now;
    if (flags & xfs_ichgtime_create) ip->i_crtime = now;
}

int xfslib_trans_roll_inode(xfs_trans **tpp, xfs_inode *ip) {
    // The core is logged so that the inode's present state is committed with the old transaction.
    xfslib_trans_log_inode(*tpp, ip, xfs_ilog_core);
    int error = xfslib_trans_roll(tpp);
    // The inode's item ended with the old transaction, so the inode must join the new one before
    // it can be logged again. After a failed roll it is not joined.
    if (!error) xfslib_trans_join_inode(*tpp, ip, 0);
    return error;
}

int xfslib_trans_alloc_inode(xfs_inode *ip, const xfs_trans_res *resv, uint32_t dblocks, uint32_t rblocks,
                             bool force, xfs_trans **tpp) {
    xfs_mount *mp = ip->i_mount;
    // Converts realtime blocks to realtime extents, by shift where possible: 64 blocks with a
    // shift of 4 give 4 extents. Otherwise it divides, 12 blocks by an extent size of 3 also
    // giving 4, and a zero extent size gives none.
    uint32_t rtx = mp->m_rtxblklog != 255 ? rblocks >> mp->m_rtxblklog
                                           : (mp->m_sb.sb_rextsize ? rblocks / mp->m_sb.sb_rextsize : 0);
    int error = xfslib_trans_alloc(mp, resv, dblocks, rtx, force ? 0x10 : 0, tpp);
    if (error) return error;
    xfslib_trans_join_inode(*tpp, ip, 0);
    return 0;
}

// Reserves exactly *dblocks and joins both inodes on success. There is no second attempt with a
// smaller reservation: running out of space comes back as the return value, *nospace_error stays 0
// and *dblocks is unchanged.
int xfslib_trans_alloc_dir(xfs_inode *dp, const xfs_trans_res *resv, xfs_inode *ip, uint32_t *dblocks,
                           xfs_trans **tpp, int *nospace_error) {
    *nospace_error = 0;
    int error = xfslib_trans_alloc(dp->i_mount, resv, *dblocks, 0, 0, tpp);
    if (error) return error;
    xfslib_trans_join_inode(*tpp, dp, 0);
    xfslib_trans_join_inode(*tpp, ip, 0);
    return 0;
}

// Makes sure the fork's extent counter can take nr_to_add more, switching the inode to large
// counters if needed. Call it before adding the extents, with the inode already joined, since the
// upgrade logs it.
int xfs_iext_count_upgrade(xfs_trans *tp, xfs_inode *ip, int whichfork, unsigned nr_to_add) {
    if (whichfork == xfs_cow_fork) return 0;
    xfs_ifork *ifp = whichfork == xfs_attr_fork ? &ip->i_af : &ip->i_df;
    uint64_t nr = ifp->if_nextents + nr_to_add;
    // A sum that wraps around comes out smaller than the starting count.
    if (nr < ifp->if_nextents) return -EFBIG;
    bool large = ip->i_diflags2 & xfs_diflag2_nrext64;
    if (nr <= xfs_iext_max_nextents(large, whichfork)) return 0;
    // An inode already on large counters has no further step, and without the filesystem feature
    // the switch is not allowed.
    if (large || !xfs_has(ip->i_mount, xfs_feat_nrext64)) return -EFBIG;
    ip->i_diflags2 |= xfs_diflag2_nrext64;
    xfslib_trans_log_inode(tp, ip, xfs_ilog_core);
    return 0;
}

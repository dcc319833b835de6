// The mapping writer: backs a file range with blocks (allocating for holes
// and delayed ranges, converting unwritten mappings to written or, for
// preallocation, written to unwritten) and returns the resulting mappings;
// remapping a known block range into a hole; and turning a delayed range
// into real blocks in transactions of its own.
#include "xfs_bmap_private.h"

#include "base/xfs_report.h"
#include "base/xfs_util.h"
#include "xfs_bmap.h"
#include "xfs_bmap_btree.h"
#include "buffers/xfs_buf.h"
#include "format/xfs_group.h"
#include "format/xfs_mount.h"
#include "format/xfs_numcheck.h"
#include "inode/xfs_inode.h"
#include "inode/xfs_inode_buf.h"
#include "inode/xfs_inode_fork.h"
#include "refcount/xfs_refcount.h"
#include "trans/xfs_trans.h"
#include "trans/xfs_trans_inode.h"
#include "trans/xfs_trans_resv.h"

// Converts a returned mapping's state as the flags ask: 0 when nothing was
// to do, -EAGAIN when the caller must look again at the same place.
static int convert_unwritten(xfs_bmalloca *bma, xfs_bmbt_irec *mval, uint64_t len, uint32_t flags) {
    int whichfork = xfs_bmapi_whichfork(flags);
    xfs_ifork *ifp = xfs_inode_fork(bma->ip, whichfork);
    // A written mapping goes on only when both prealloc and convert are set; with one of them or
    // neither it is returned as it stands.
    if (mval->br_state == 0 && (flags & (xfs_bmapi_prealloc | xfs_bmapi_convert)) !=
                                   (xfs_bmapi_prealloc | xfs_bmapi_convert))
        return 0;
    // An unwritten mapping becomes written unless prealloc asks for unwritten space, so a plain
    // write over preallocated blocks converts them without the convert flag.
    if (mval->br_state == 1 && (flags & xfs_bmapi_prealloc)) return 0;
    if (!xfs_bmap_is_real_extent(mval)) return 0;
    if (ifp->if_format == xfs_dinode_fmt_btree && !bma->cur)
        bma->cur = xfs_bmbt_cursor_new(bma->ip->i_mount, bma->tp, bma->ip, whichfork);
    mval->br_state = mval->br_state ? 0 : 1;
    // Zeroing comes before the mapping changes, so a failed device write leaves the fork's record
    // as it was.
    if (flags & xfs_bmapi_zero) {
        int error = xfslib_zero_extent(bma->ip, mval->br_startblock, mval->br_blockcount);
        if (error) return error;
    }
    int tmp = 0;
    int error = xfs_bmap_add_extent_unwritten_real(bma->tp, bma->ip, whichfork, bma->icur, &bma->cur, mval, &tmp);
    // The CoW fork lives only in memory, so nothing about it is put in the inode's log flags. The
    // flags are gathered even on error, since the fork may already be partly changed.
    if (whichfork != xfs_cow_fork) bma->logflags |= tmp | xfs_ilog_core;
    if (error) return error;
    // Merging with neighbours can change the record under the cursor, so got is read again before
    // the loop in xfslib_bmapi_write uses it.
    xfs_iext_get_extent(ifp, bma->icur, &bma->got);
    // A shorter conversion than asked (a merge limit): look again here.
    if (mval->br_blockcount < len) return -EAGAIN;
    return 0;
}

// Walks the range from bno one mapping at a time: allocate over a hole or delayed range, trim the
// record to the request, convert its state if the flags call for it, append it to mval. On success
// *nmap becomes the number filled, which may cover less than len, so callers must look at what
// came back.
int xfslib_bmapi_write(xfs_trans *tp, xfs_inode *ip, uint64_t bno, uint64_t len, uint32_t flags,
                       uint64_t total, xfs_bmbt_irec *mval, int *nmap) {
    xfs_mount *mp = ip->i_mount;
    int whichfork = xfs_bmapi_whichfork(flags);
    int error;
    xfs_ifork *ifp = xfs_bmapi_lookup_fork(ip, whichfork, "xfslib_bmapi_write", 4473, &error);
    if (!ifp) return error;
    // A mapping past the largest file offset would wrap its record's
    // offset or name bytes no file can hold: refused before anything moves.
    if ((error = xfs_file_blocks_check(mp, bno, len))) return error;
    xfs_iext_cursor icur;
    xfs_bmalloca bma{};
    bma.tp = tp;
    bma.ip = ip;
    bma.icur = &icur;
    bma.total = total;
    bma.flags = flags;
    bma.conv = flags & xfs_bmapi_convert;
    error = xfslib_iread_extents(tp, ip, whichfork);
    if (error) goto error0;
    {
        bool eof = !xfs_iext_lookup_extent(ip, ifp, bno, &icur, &bma.got);
        if (!xfs_iext_peek_prev_extent(ifp, &icur, &bma.prev)) bma.prev.br_startoff = ~uint64_t(0);
        if (eof) bma.got.br_startoff = ~uint64_t(0);
        bma.minleft = xfs_bmap_split_reserve(tp, ip, whichfork);
        uint64_t end = bno + len, obno = bno;
        int n = 0;
        while (bno < end && n < *nmap) {
            bool need_alloc = false, wasdelay = false;
            uint64_t rlen = len < xfs_max_bmbt_extlen ? len : xfs_max_bmbt_extlen;
            if (eof || bma.got.br_startoff > bno) {
                need_alloc = true;
            } else if (isnullstartblock(bma.got.br_startblock)) {
                wasdelay = true;
            }
            if (need_alloc || wasdelay) {
                bma.eof = eof;
                bma.offset = bno;
                bma.wasdel = wasdelay;
                if (eof) {
                    bma.length = uint32_t(rlen);
                } else if (need_alloc) {
                    // A new allocation must stop where the next mapping begins: bno 10, 20 blocks
                    // asked and got starting at 15 gives a length of 5.
                    uint64_t gap = bma.got.br_startoff - bno;
                    bma.length = uint32_t(rlen < gap ? rlen : gap);
                } else {
                    // Only the part of the delayed range from bno on is asked for: a range of 10
                    // blocks at 8 with bno 10 leaves 8 + 10 - 10 = 8.
                    uint64_t rest = bma.got.br_startoff + bma.got.br_blockcount - bno;
                    bma.length = uint32_t(rlen < rest ? rlen : rest);
                }
                error = xfs_bmapi_alloc_step(&bma);
                // Running out of space after an earlier allocation is not a failure: the loop ends
                // and the mappings already gathered are returned with success.
                if (error == -ENOSPC && bma.nallocs) break;
                if (error) goto error0;
                eof = false;
                if (whichfork == xfs_cow_fork)
                    xfs_refcount_alloc_cow_extent(tp, bma.blkno, uint32_t(bma.length));
            }
            xfs_bmapi_trim_map(mval, &bma.got, bno, obno, end, flags);
            error = convert_unwritten(&bma, mval, len, flags);
            // The same bno is mapped again from the refreshed got. With 10 blocks asked and 4
            // unwritten, the first round converts 4 and lands here; the second finds them already
            // in the wanted state, gets 0 and moves on by 4.
            if (error == -EAGAIN) continue;
            if (error) goto error0;
            xfs_bmapi_append_map(&mval, &bno, &len, obno, end, &n);
            if (bno >= end || n >= *nmap || bma.nallocs >= *nmap) break;
            bma.prev = bma.got;
            xfs_iext_next(ifp, &icur);
            if (!xfs_iext_get_extent(ifp, &icur, &bma.got)) {
                eof = true;
                bma.got.br_startoff = ~uint64_t(0);
            }
        }
        // The records may now fit in the inode itself, so a btree fork is turned back into an
        // extent list; this needs a cursor even if no step made one.
        if (xfs_bmap_wants_extents(ip, whichfork)) {
            int tmp = 0;
            if (!bma.cur) bma.cur = xfs_bmbt_cursor_new(mp, tp, ip, whichfork);
            error = xfs_bmap_fork_to_extents(tp, ip, bma.cur, &tmp, whichfork);
            bma.logflags |= tmp;
            if (error) goto error0;
        }
        xfs_bmapi_wrap_up(&bma, whichfork, 0);
        if (n == 0) return -ENOSR;
        *nmap = n;
        return 0;
    }
error0:
    // Both exits go through the wrap-up with the cursor and the gathered log flags, so changes
    // from finished rounds are accounted for on failure as well.
    xfs_bmapi_wrap_up(&bma, whichfork, error);
    return error;
}

int xfslib_bmapi_remap(xfs_trans *tp, xfs_inode *ip, uint64_t bno, uint64_t len, uint64_t startblock,
                       uint32_t flags) {
    xfs_mount *mp = ip->i_mount;
    int whichfork = xfs_bmapi_whichfork(flags);
    int error;
    xfs_ifork *ifp = xfs_bmapi_lookup_fork(ip, whichfork, "xfslib_bmapi_remap", 4816, &error);
    if (!ifp) return error;
    if ((error = xfs_file_blocks_check(mp, bno, len))) return error;
    error = xfslib_iread_extents(tp, ip, whichfork);
    if (error) return error;
    xfs_iext_cursor icur;
    xfs_bmbt_irec got;
    // The range must be a hole: a mapping over another would leave two
    // mappings of one file block.
    if (len == 0 || (xfs_iext_lookup_extent(ip, ifp, bno, &icur, &got) && got.br_startoff < bno + len)) {
        xfs_health_mark_bmap(ip, whichfork);
        return -EFSCORRUPTED;
    }
    // The blocks were counted in i_delayed_blks by xfs_bmap_work_queue; they move to i_nblocks
    // here, so the sum of both stays the same.
    ip->i_nblocks += len;
    ip->i_delayed_blks -= uint32_t(len);
    xfslib_trans_log_inode(tp, ip, xfs_ilog_core);
    xfs_btree_cur *cur = nullptr;
    if (ifp->if_format == xfs_dinode_fmt_btree) cur = xfs_bmbt_cursor_new(mp, tp, ip, whichfork);
    xfs_bmbt_irec irec{bno, startblock, len, (flags & xfs_bmapi_prealloc) ? 1 : 0};
    int logflags = 0;
    error = xfs_bmap_add_extent_hole_real(tp, ip, whichfork, &icur, &cur, &irec, &logflags, flags);
    if (!error && xfs_bmap_wants_extents(ip, whichfork)) {
        int tmp = 0;
        error = xfs_bmap_fork_to_extents(tp, ip, cur, &tmp, whichfork);
        logflags |= tmp;
    }
    // Adding the record can change the fork's format, for instance from extent list to btree. Only
    // the flag of the format the fork ended in may be logged, and nothing for the in-memory CoW
    // fork.
    if (whichfork == xfs_cow_fork)
        logflags = 0;
    else if (ifp->if_format == xfs_dinode_fmt_extents)
        logflags &= ~xfs_ilog_fbroot(whichfork);
    else
        logflags &= ~xfs_ilog_fext(whichfork);
    if (logflags) xfslib_trans_log_inode(tp, ip, unsigned(logflags));
    if (cur) xfs_btree_free_cursor(cur, error);
    return error;
}

// Each round uses a transaction of its own and converts from the start of the delayed mapping, not
// from offset. It repeats until the converted part reaches past offset, then sets *count to the
// bytes from offset to that end.
int xfs_bmap_delalloc_to_real(xfs_inode *ip, int whichfork, int64_t offset, int64_t *count, uint32_t *seq) {
    xfs_mount *mp = ip->i_mount;
    xfs_ifork *ifp = xfs_inode_fork(ip, whichfork);
    uint64_t offset_fsb = uint64_t(offset) >> mp->m_sb.sb_blocklog;
    for (;;) {
        xfs_trans *tp;
        int error = xfslib_trans_alloc(mp, &mp->m_resv.tr_write, 0, 0, 16, &tp);
        if (error) return error;
        xfslib_trans_join_inode(tp, ip, 0);
        error = xfs_iext_count_upgrade(tp, ip, whichfork, 1);
        if (error) {
            xfslib_trans_cancel(tp);
            return error;
        }
        xfs_iext_cursor icur;
        xfs_bmalloca bma{};
        bma.tp = tp;
        bma.ip = ip;
        bma.icur = &icur;
        if (!xfs_iext_lookup_extent(ip, ifp, offset_fsb, &icur, &bma.got) || bma.got.br_startoff > offset_fsb) {
            xfslib_trans_cancel(tp);
            return -EAGAIN;
        }
        if (!isnullstartblock(bma.got.br_startblock)) {
            // Someone else converted it: report where it now stands and look again.
            if (seq) *seq = ifp->if_seq;
            xfslib_trans_cancel(tp);
            // With 4 KiB blocks, offset 8192 and a mapping of 6 blocks at block 2, end is 8 and
            // *count becomes 32768 - 8192 = 24576.
            uint64_t end = bma.got.br_startoff + bma.got.br_blockcount;
            if ((end << mp->m_sb.sb_blocklog) > uint64_t(offset)) {
                *count = int64_t(end << mp->m_sb.sb_blocklog) - offset;
                return 0;
            }
            continue;
        }
        bma.offset = bma.got.br_startoff;
        bma.length = uint32_t(bma.got.br_blockcount);
        bma.wasdel = true;
        bma.minleft = xfs_bmap_split_reserve(tp, ip, whichfork);
        // The blocks are mapped as unwritten, so until the data is written a read returns zeros
        // and not what the disk held before.
        bma.flags = xfs_bmapi_prealloc | (whichfork == xfs_cow_fork ? xfs_bmapi_cowfork : 0);
        if (!xfs_iext_peek_prev_extent(ifp, &icur, &bma.prev)) bma.prev.br_startoff = ~uint64_t(0);
        error = xfs_bmapi_alloc_step(&bma);
        if (error) {
            xfs_bmapi_wrap_up(&bma, whichfork, error);
            xfslib_trans_cancel(tp);
            return error;
        }
        if (seq) *seq = ifp->if_seq;
        if (whichfork == xfs_cow_fork) xfs_refcount_alloc_cow_extent(tp, bma.blkno, bma.length);
        if (xfs_bmap_wants_extents(ip, whichfork)) {
            int tmp = 0;
            if (!bma.cur) bma.cur = xfs_bmbt_cursor_new(mp, tp, ip, whichfork);
            error = xfs_bmap_fork_to_extents(tp, ip, bma.cur, &tmp, whichfork);
            bma.logflags |= tmp;
        }
        xfs_bmapi_wrap_up(&bma, whichfork, error);
        if (error) {
            xfslib_trans_cancel(tp);
            return error;
        }
        error = xfslib_trans_commit(tp);
        if (error) return error;
        // The allocator may give less than asked. For a delayed range at block 0, an offset in
        // block 60 and 40 blocks obtained, end stays short of offset and the next round goes on
        // from block 40.
        uint64_t end = (bma.got.br_startoff + bma.got.br_blockcount) << mp->m_sb.sb_blocklog;
        if (end > uint64_t(offset)) {
            *count = int64_t(end) - offset;
            return 0;
        }
    }
}

int xfslib_zero_extent(xfs_inode *ip, uint64_t start_fsb, uint64_t count_fsb) {
    xfs_mount *mp = ip->i_mount;
    xfs_daddr_t daddr;
    xfs_buftarg *btp;
    if (ip->i_diflags & xfs_diflag_realtime) {
        const xfs_groups &g = mp->m_groups[xg_type_rtg];
        // Realtime block numbers hold the group above blklog bits, while the device is addressed
        // without gaps. With blklog 10, 1000 blocks per group and block 2053, the group is 2, the
        // rest 5, and the linear block 2005.
        uint64_t rgno = g.blklog ? start_fsb >> g.blklog : 0;
        daddr = xfs_daddr_t(((start_fsb & g.blkmask) + rgno * g.blocks) << mp->m_blkbb_log);
        btp = mp->m_rtdev_targp;
    } else {
        daddr = xfs_fsb_to_daddr(mp, start_fsb);
        btp = mp->m_ddev_targp;
    }
    // The length is kept in 64 bits: an extent of 2^23 or more 4 KiB
    // blocks would wrap a 32-bit count of 512-byte units.
    return xfslib_device_zero(btp, daddr, count_fsb << mp->m_blkbb_log);
}

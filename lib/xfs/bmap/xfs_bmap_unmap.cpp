// Removing the mappings of a file range, from its end backwards: real
// mappings are cut (front, back, middle or whole), their reverse mappings
// removed and their blocks freed (or, for a reflinked file's data, their
// reference counts lowered) through deferred work; delayed ranges give
// their reservations back; with the unmap-only flag the blocks stay
// allocated. A fork that no longer fits in the inode becomes a btree, one
// that fits again comes back into the inode.
#include "xfs_bmap_private.h"

#include "ag/xfs_ag_resv.h"
#include "alloc/xfs_alloc.h"
#include "alloc/xfs_rmap.h"
#include "base/xfs_report.h"
#include "base/xfs_util.h"
#include "xfs_bmap_btree.h"
#include "format/xfs_mount.h"
#include "inode/xfs_inode.h"
#include "inode/xfs_inode_buf.h"
#include "inode/xfs_inode_fork.h"
#include "refcount/xfs_refcount.h"
#include "trans/xfs_defer.h"
#include "trans/xfs_trans.h"
#include "trans/xfs_trans_inode.h"

// ---- delayed ranges ----------------------------------------------------------------------

// Shares a reservation that cannot cover both pieces' worst cases between
// them: in proportion first, then block by block, left first.
static void split_indlen(uint64_t ores, uint64_t *indlen1, uint64_t *indlen2) {
    // Works in whole percent, rounding down. Sharing 5 between wants of 4 and 4 gives a factor of
    // 62, so 2 and 2; the block left over goes to the left, making 3 and 2. The wants must not
    // both be zero, which holds because the caller comes here only when they exceed the
    // reservation.
    uint64_t len1 = *indlen1, len2 = *indlen2, nres = len1 + len2, resfactor = ores * 100 / nres;
    len1 = len1 * resfactor / 100;
    len2 = len2 * resfactor / 100;
    // Rounding must not leave the right piece with nothing if a block can be spared. Sharing 5
    // between 10 and 1 gives 4 and 0 at 45 percent, and this makes it 4 and 1.
    if (len2 == 0 && *indlen2 && len1 + 1 <= ores) len2 = 1;
    uint64_t left = ores - len1 - len2;
    while (left) {
        // Neither piece gets more than it asked for. Leaving the loop as soon as left reaches zero
        // keeps the right piece's step from taking it below zero, where it would wrap.
        if (len1 < *indlen1) {
            len1++;
            if (--left == 0) break;
        }
        if (len2 < *indlen2) {
            len2++;
            --left;
        }
        if (len1 >= *indlen1 && len2 >= *indlen2) break;
    }
    *indlen1 = len1;
    *indlen2 = len2;
}

// Cuts del out of the delayed mapping got under the cursor. Such a mapping exists only in core, so
// there is no btree, reverse mapping or block to free; what is returned are the reserved data
// blocks and the surplus of the reservation for indirect blocks.
void xfs_bmap_drop_delayed(xfs_inode *ip, int whichfork, xfs_iext_cursor *icur, xfs_bmbt_irec *got,
                           xfs_bmbt_irec *del) {
    xfs_mount *mp = ip->i_mount;
    xfs_ifork *ifp = xfs_inode_fork(ip, whichfork);
    bool isrt = xfs_ifork_is_realtime(ip, whichfork);
    int state = xfs_bmap_fork_state(whichfork);
    uint64_t del_endoff = del->br_startoff + del->br_blockcount;
    uint64_t got_endoff = got->br_startoff + got->br_blockcount;
    // The start block of a delayed mapping holds its indirect reservation instead of an address.
    uint64_t da_old = startblockval(got->br_startblock), da_new = 0;
    if (got->br_startoff == del->br_startoff) state |= xfs_bmap_left_filling;
    if (got_endoff == del_endoff) state |= xfs_bmap_right_filling;
    // Counted here with the full length, because a middle cut may shorten del below.
    ip->i_delayed_blks -= uint32_t(del->br_blockcount);
    switch (state & (xfs_bmap_left_filling | xfs_bmap_right_filling)) {
    case xfs_bmap_left_filling | xfs_bmap_right_filling:
        // Stepping back leaves the cursor on the mapping to the left, where the backwards walk in
        // __xfs_bunmapi goes on.
        xfs_iext_remove(ip, icur, state);
        xfs_iext_prev(ifp, icur);
        break;
    case xfs_bmap_left_filling:
        got->br_startoff = del_endoff;
        got->br_blockcount -= del->br_blockcount;
        // A shorter mapping needs no more than it already had, so the new reservation is capped at
        // the old one. With 6 held and 4 needed, 2 are given back at the end.
        da_new = xfs_bmap_worst_indlen(ip, got->br_blockcount);
        if (da_new > da_old) da_new = da_old;
        got->br_startblock = nullstartblock(da_new);
        xfs_iext_update_extent(ip, state, icur, got);
        break;
    case xfs_bmap_right_filling:
        got->br_blockcount -= del->br_blockcount;
        da_new = xfs_bmap_worst_indlen(ip, got->br_blockcount);
        if (da_new > da_old) da_new = da_old;
        got->br_startblock = nullstartblock(da_new);
        xfs_iext_update_extent(ip, state, icur, got);
        break;
    default: {
        // A middle cut leaves two pieces, whose worst cases together can exceed the one
        // reservation. Example: 5 held, 4 and 4 needed, 2 blocks removed. Both removed blocks are
        // taken over, making 7, and split_indlen shares them as 4 and 3.
        got->br_blockcount = del->br_startoff - got->br_startoff;
        uint64_t got_indlen = xfs_bmap_worst_indlen(ip, got->br_blockcount);
        xfs_bmbt_irec nrec{del_endoff, 0, got_endoff - del_endoff, got->br_state};
        uint64_t new_indlen = xfs_bmap_worst_indlen(ip, nrec.br_blockcount);
        uint64_t stolen = 0;
        da_new = got_indlen + new_indlen;
        // Removed blocks make up a shortfall before the pieces are cut down.
        if (da_new > da_old && !isrt) {
            // Realtime blocks are left out of this, since they are returned to a different counter
            // and cannot stand in for ordinary blocks.
            stolen = da_new - da_old < del->br_blockcount ? da_new - da_old : del->br_blockcount;
            da_old += stolen;
        }
        if (da_new > da_old) split_indlen(da_old, &got_indlen, &new_indlen);
        da_new = got_indlen + new_indlen;
        got->br_startblock = nullstartblock(got_indlen);
        nrec.br_startblock = nullstartblock(new_indlen);
        xfs_iext_update_extent(ip, state, icur, got);
        xfs_iext_next(ifp, icur);
        xfs_iext_insert(ip, icur, &nrec, state);
        // Blocks taken over stay reserved, so they must not also be handed back as removed ones.
        del->br_blockcount -= stolen;
        break;
    }
    }
    // No case leaves da_new above da_old, so this does not wrap. Realtime data goes back to its
    // own counter, while the indirect reservation goes to the ordinary free blocks either way.
    uint64_t give = da_old - da_new;
    if (isrt)
        xfs_mod_incore_sb(mp, xfs_trans_sb_frextents, int64_t(del->br_blockcount), 0);
    else
        give += del->br_blockcount;
    if (give) xfs_mod_incore_sb(mp, xfs_sbs_fdblocks, int64_t(give), 0);
}

// Cuts a mapping with real blocks out of the copy-on-write fork. Only the in-core list and the
// delayed count change: nothing is logged, and no block is queued for freeing here.
void xfs_bmap_drop_cow(xfs_inode *ip, xfs_iext_cursor *icur, xfs_bmbt_irec *got, xfs_bmbt_irec *del) {
    xfs_ifork *ifp = ip->i_cowfp;
    int state = xfs_bmap_cowfork;
    uint64_t del_endoff = del->br_startoff + del->br_blockcount;
    uint64_t got_endoff = got->br_startoff + got->br_blockcount;
    if (got->br_startoff == del->br_startoff) state |= xfs_bmap_left_filling;
    if (got_endoff == del_endoff) state |= xfs_bmap_right_filling;
    switch (state & (xfs_bmap_left_filling | xfs_bmap_right_filling)) {
    case xfs_bmap_left_filling | xfs_bmap_right_filling:
        xfs_iext_remove(ip, icur, state);
        xfs_iext_prev(ifp, icur);
        break;
    case xfs_bmap_left_filling:
        // The remainder must keep its pairing of offset and block. Removing 4 blocks from a
        // mapping at offset 10, block 500, 10 blocks, leaves offset 14, block 504, 6 blocks.
        got->br_startoff = del_endoff;
        got->br_blockcount -= del->br_blockcount;
        got->br_startblock = del->br_startblock + del->br_blockcount;
        xfs_iext_update_extent(ip, state, icur, got);
        break;
    case xfs_bmap_right_filling:
        got->br_blockcount -= del->br_blockcount;
        xfs_iext_update_extent(ip, state, icur, got);
        break;
    default: {
        // The front is shortened in place and the tail inserted after it, leaving the cursor on
        // the tail.
        got->br_blockcount = del->br_startoff - got->br_startoff;
        xfs_bmbt_irec nrec{del_endoff, del->br_startblock + del->br_blockcount, got_endoff - del_endoff,
                           got->br_state};
        xfs_iext_update_extent(ip, state, icur, got);
        xfs_iext_next(ifp, icur);
        xfs_iext_insert(ip, icur, &nrec, state);
        break;
    }
    }
    ip->i_delayed_blks -= uint32_t(del->br_blockcount);
}

// ---- a real mapping ------------------------------------------------------------------------

static int del_extent_real(xfs_inode *ip, xfs_trans *tp, xfs_iext_cursor *icur, xfs_btree_cur *cur,
                           xfs_bmbt_irec *del, int *logflagsp, int whichfork, uint32_t bflags) {
    // Takes del out of the mapping under the cursor, in core and in the btree, then queues the
    // reverse mapping and block work. The log flags reach the caller only at the end or when
    // queueing the free fails; other errors leave them at zero.
    const char *fn = "xfs_bmap_del_extent_real";
    xfs_ifork *ifp = xfs_inode_fork(ip, whichfork);
    int state = xfs_bmap_fork_state(whichfork), flags = xfs_ilog_core, error = 0, i;
    *logflagsp = 0;
    xfs_bmbt_irec got, old;
    xfs_iext_get_extent(ifp, icur, &got);
    uint64_t del_endoff = del->br_startoff + del->br_blockcount;
    uint64_t got_endoff = got.br_startoff + got.br_blockcount;
    bool middle = del->br_startoff > got.br_startoff && del_endoff < got_endoff;
    // Without a block reservation a middle cut may not push a full extent
    // list into a btree: refuse it before anything changes.
    uint64_t capacity = whichfork == xfs_cow_fork ? 0 : xfs_bmap_fork_capacity(ip, whichfork);
    if (middle && tp->t_blk_res == 0 && ifp->if_format == xfs_dinode_fmt_extents && ifp->if_nextents >= capacity)
        return -ENOSPC;
    bool rt = xfs_ifork_is_realtime(ip, whichfork);
    if (got.br_startoff == del->br_startoff) state |= xfs_bmap_left_filling;
    if (got_endoff == del_endoff) state |= xfs_bmap_right_filling;
    if (cur) {
        // The lookup must come before got is changed, because it matches the record as it stands;
        // the cases below then delete or update through this position.
        if ((error = xfs_bmbt_lookup_eq(cur, &got, &i))) return error;
        if (xfs_btree_corrupt(cur, i != 1, "(i != 1)", fn, 5244)) return -EFSCORRUPTED;
    }
    switch (state & (xfs_bmap_left_filling | xfs_bmap_right_filling)) {
    case xfs_bmap_left_filling | xfs_bmap_right_filling:
        xfs_iext_remove(ip, icur, state);
        // The cursor moves to the left neighbour, from which the caller reads its next mapping.
        xfs_iext_prev(ifp, icur);
        ifp->if_nextents--;
        if (!cur) {
            flags |= xfs_ilog_fext(whichfork);
            break;
        }
        if ((error = xfs_btree_delete(cur, &i))) return error;
        if (xfs_btree_corrupt(cur, i != 1, "(i != 1)", fn, 5271)) return -EFSCORRUPTED;
        break;
    case xfs_bmap_left_filling:
        got.br_startoff = del_endoff;
        got.br_startblock = del->br_startblock + del->br_blockcount;
        got.br_blockcount -= del->br_blockcount;
        xfs_iext_update_extent(ip, state, icur, &got);
        if (!cur) {
            flags |= xfs_ilog_fext(whichfork);
            break;
        }
        if ((error = xfs_bmbt_update(cur, &got))) return error;
        break;
    case xfs_bmap_right_filling:
        got.br_blockcount -= del->br_blockcount;
        xfs_iext_update_extent(ip, state, icur, &got);
        if (!cur) {
            flags |= xfs_ilog_fext(whichfork);
            break;
        }
        if ((error = xfs_bmbt_update(cur, &got))) return error;
        break;
    default: {
        // Kept so that the mapping can be put back whole if the btree has no block for the second
        // piece.
        old = got;
        got.br_blockcount = del->br_startoff - got.br_startoff;
        xfs_iext_update_extent(ip, state, icur, &got);
        xfs_bmbt_irec nrec{del_endoff, del->br_startblock + del->br_blockcount, got_endoff - del_endoff,
                           got.br_state};
        if (cur) {
            // The front record is shortened first, then the cursor steps past it so that the
            // tail's record goes in directly behind.
            if ((error = xfs_bmbt_update(cur, &got))) return error;
            if ((error = xfs_btree_increment(cur, 0, &i))) return error;
            cur->bc_rec.b = nrec;
            error = xfslib_btree_insert(cur, &i);
            // The count and the in-core tail are touched only after the insert has succeeded, so
            // just the shortened front has to be undone.
            if (error == -ENOSPC) {
                // The btree needed a block it had no reservation for: the
                // record and the mapping go back as they were.
                if ((error = xfs_bmbt_lookup_eq(cur, &got, &i))) return error;
                if (xfs_btree_corrupt(cur, i != 1, "(i != 1)", fn, 5346)) return -EFSCORRUPTED;
                if ((error = xfs_bmbt_update(cur, &old))) return error;
                xfs_iext_update_extent(ip, state, icur, &old);
                *logflagsp = 0;
                return -ENOSPC;
            }
            if (error) return error;
            if (xfs_btree_corrupt(cur, i != 1, "(i != 1)", fn, 5365)) return -EFSCORRUPTED;
        } else {
            flags |= xfs_ilog_fext(whichfork);
        }
        ifp->if_nextents++;
        xfs_iext_next(ifp, icur);
        xfs_iext_insert(ip, icur, &nrec, state);
        break;
    }
    }
    // File range and blocks no longer belong together, so this happens even when the blocks stay
    // allocated.
    xfs_rmap_unmap_extent(tp, ip, whichfork, del);
    if (!(bflags & xfs_bmapi_remap)) {
        // Blocks of a reflinked file may have other owners, so they lose one reference here and
        // are not freed outright.
        if (whichfork == xfs_data_fork && (ip->i_diflags2 & xfs_diflag2_reflink)) {
            xfs_refcount_decrease_extent(tp, del);
        } else {
            uint32_t free_flags = 0;
            // State 1 marks unwritten blocks; they hold no file data, so discarding them is
            // skipped.
            if ((bflags & xfs_bmapi_nodiscard) || del->br_state == 1) free_flags |= xfs_free_extent_skip_discard;
            if (rt) free_flags |= xfs_free_extent_realtime;
            error = xfs_queue_extent_free(tp, del->br_startblock, uint32_t(del->br_blockcount), nullptr,
                                          xfs_ag_resv_none, free_flags);
            if (error) {
                *logflagsp = flags;
                return error;
            }
        }
    }
    // The inode gives up these blocks in the unmap-only case as well, since they are no longer
    // mapped by it.
    ip->i_nblocks -= del->br_blockcount;
    *logflagsp = flags;
    return 0;
}

// ---- removing a range --------------------------------------------------------------------------

int __xfs_bunmapi(xfs_trans *tp, xfs_inode *ip, uint64_t start, uint64_t *rlen, uint32_t flags, uint64_t nexts) {
    xfs_mount *mp = ip->i_mount;
    int whichfork = xfs_bmapi_whichfork(flags);
    int error;
    xfs_ifork *ifp = xfs_bmapi_lookup_fork(ip, whichfork, "__xfs_bunmapi", 5471, &error);
    if (!ifp) return error;
    uint64_t len = *rlen;
    if (!len) return 0;
    error = xfslib_iread_extents(tp, ip, whichfork);
    if (error) return error;
    if (xfs_iext_count(ifp) == 0) {
        *rlen = 0;
        return 0;
    }
    bool isrt = xfs_ifork_is_realtime(ip, whichfork);
    uint64_t end = start + len;
    xfs_iext_cursor icur;
    xfs_bmbt_irec got, del;
    // Finds the last mapping that begins before the end of the range; if there is none, the range
    // is already empty. Afterwards end is turned from the first block past the range into its last
    // block.
    if (!xfs_iext_lookup_extent_before(ip, ifp, &end, &icur, &got)) {
        *rlen = 0;
        return 0;
    }
    end--;
    int logflags = 0, tmp_logflags;
    xfs_btree_cur *cur = nullptr;
    if (ifp->if_format == xfs_dinode_fmt_btree) cur = xfs_bmbt_cursor_new(mp, tp, ip, whichfork);
    uint64_t extno = 0;
    bool done = false;
    uint64_t rext = mp->m_sb.sb_rextsize ? mp->m_sb.sb_rextsize : 1;
    // When a removed mapping begins at offset 0, taking one off wraps end to all ones; that value
    // has to be tested by itself, since it would also pass end >= start.
    while (end != ~uint64_t(0) && end >= start && (nexts == 0 || extno < nexts)) {
        if (got.br_startoff > end && !xfs_iext_prev_extent(ifp, &icur, &got)) {
            done = true;
            break;
        }
        // If the mapping ends short of end, the gap is a hole, which is skipped at once.
        if (got.br_startoff + got.br_blockcount - 1 < end) end = got.br_startoff + got.br_blockcount - 1;
        if (end < start) break;
        del = got;
        bool wasdel = isnullstartblock(del.br_startblock);
        // Example: got at offset 10, block 300, 20 blocks, with start 15 and end 24. The front is
        // clipped to offset 15, block 305, 15 blocks, and the end then to 10 blocks. A delayed
        // mapping's start block is a reservation, so it is not advanced.
        if (got.br_startoff < start) {
            del.br_startoff = start;
            del.br_blockcount -= start - got.br_startoff;
            if (!wasdel) del.br_startblock += start - got.br_startoff;
        }
        if (del.br_startoff + del.br_blockcount > end + 1) del.br_blockcount = end + 1 - del.br_startoff;
        if (isrt && !(flags & xfs_bmapi_remap) && !wasdel && rext > 1) {
            // Realtime space is freed in whole extents: partial pieces are
            // made unwritten and left mapped.
            uint64_t mod = (del.br_startblock + del.br_blockcount) % rext;
            // The piece ends inside a realtime extent. With extents of 4, block 8 and 6 blocks, it
            // ends at 14, so 2 blocks hang over; these alone are made unwritten and the walk goes
            // on below them.
            if (mod) {
                // The overhang is already unwritten, so only end moves past it.
                if (del.br_state == 1) {
                    end -= mod < del.br_blockcount ? mod : del.br_blockcount;
                    goto nodelete;
                }
                if (del.br_blockcount > mod) {
                    del.br_startoff += del.br_blockcount - mod;
                    del.br_startblock += del.br_blockcount - mod;
                    del.br_blockcount = mod;
                }
                del.br_state = 1;
                error = xfs_bmap_add_extent_unwritten_real(tp, ip, whichfork, &icur, &cur, &del, &tmp_logflags);
                logflags |= tmp_logflags;
                if (error) goto error0;
                end = del.br_startoff - 1;
                goto nodelete;
            }
            // The tail is aligned now, and the head is checked the same way. Block 10 with extents
            // of 4 gives mod 2 and 2 blocks up to the boundary at 12.
            mod = del.br_startblock % rext;
            if (mod) {
                uint64_t off = rext - mod;
                if (del.br_blockcount > off) {
                    // The aligned part is removed in this pass. The head stays mapped and is met
                    // again in the next one, as end then lies just before the boundary.
                    del.br_blockcount -= off;
                    del.br_startoff += off;
                    del.br_startblock += off;
                } else if (del.br_startoff == start && (del.br_state == 1 || tp->t_blk_res == 0)) {
                    // Either the range stops here, with the head already unwritten, or there is no
                    // reservation for a conversion, so the head stays mapped.
                    end = del.br_startoff - 1;
                    goto nodelete;
                } else {
                    xfs_bmbt_irec prev;
                    // The rest of the realtime extent lies in the mapping before. Its part within
                    // both the range and that extent is made unwritten so that the two can join;
                    // end is unchanged, so the next pass looks at the same place again.
                    if (del.br_state == 1) {
                        if (!xfs_iext_prev_extent(ifp, &icur, &prev)) {
                            error = -EFSCORRUPTED;
                            goto error0;
                        }
                        if (prev.br_startoff < start) {
                            uint64_t d = start - prev.br_startoff;
                            prev.br_blockcount -= d;
                            prev.br_startblock += d;
                            prev.br_startoff = start;
                        }
                        // File offset at which the realtime extent would begin: for a head at
                        // offset 20 with mod 2 it is 18, and earlier blocks belong to another
                        // extent.
                        uint64_t lowest = del.br_startoff - mod;
                        if (prev.br_startoff < lowest) {
                            uint64_t d = lowest - prev.br_startoff;
                            prev.br_blockcount -= d;
                            prev.br_startblock += d;
                            prev.br_startoff = lowest;
                        }
                        prev.br_state = 1;
                        error = xfs_bmap_add_extent_unwritten_real(tp, ip, whichfork, &icur, &cur, &prev,
                                                                   &tmp_logflags);
                        logflags |= tmp_logflags;
                        if (error) goto error0;
                        goto nodelete;
                    }
                    // A written head is converted first. With end unchanged, the next pass meets
                    // it again as unwritten.
                    del.br_state = 1;
                    error = xfs_bmap_add_extent_unwritten_real(tp, ip, whichfork, &icur, &cur, &del, &tmp_logflags);
                    logflags |= tmp_logflags;
                    if (error) goto error0;
                    goto nodelete;
                }
            }
        }
        if (wasdel) {
            xfs_bmap_drop_delayed(ip, whichfork, &icur, &got, &del);
        } else {
            error = del_extent_real(ip, tp, &icur, cur, &del, &tmp_logflags, whichfork, flags);
            logflags |= tmp_logflags;
            if (error) goto error0;
        }
        end = del.br_startoff - 1;
    nodelete:
        // The mapping is read again through the cursor because the pass may have shortened, split,
        // converted or removed it. Running out of mappings on the left means that the whole range
        // is done.
        if (end != ~uint64_t(0) && end >= start) {
            if (!xfs_iext_get_extent(ifp, &icur, &got) ||
                (got.br_startoff > end && !xfs_iext_prev_extent(ifp, &icur, &got))) {
                done = true;
                break;
            }
            // Counts passes and not just removals, so a realtime conversion uses up part of nexts
            // too.
            extno++;
        }
    }
    // With start 100 and end at 119 when the limit is reached, 20 blocks remain, offsets 100 to
    // 119.
    if (done || end == ~uint64_t(0) || end < start)
        *rlen = 0;
    else
        *rlen = end - start + 1;
    // Middle cuts can leave more mappings than the inode holds, and removals few enough to fit
    // again, so the form is settled once after the loop.
    if (xfs_bmap_needs_btree(ip, whichfork)) {
        tmp_logflags = 0;
        error = xfs_bmap_fork_to_btree(tp, ip, &cur, 0, &tmp_logflags, whichfork);
        logflags |= tmp_logflags;
    } else if (cur) {
        error = xfs_bmap_fork_to_extents(tp, ip, cur, &logflags, whichfork);
    }
error0:
    // Also reached after a failure, as earlier passes may have changed the fork and must still be
    // logged. Flags for a form the fork no longer has are dropped, and for the copy-on-write fork
    // nothing is logged.
    if (whichfork != xfs_cow_fork) {
        if ((logflags & xfs_ilog_fext(whichfork)) && ifp->if_format != xfs_dinode_fmt_extents)
            logflags &= ~xfs_ilog_fext(whichfork);
        else if ((logflags & xfs_ilog_fbroot(whichfork)) && ifp->if_format != xfs_dinode_fmt_btree)
            logflags &= ~xfs_ilog_fbroot(whichfork);
    } else {
        logflags = 0;
    }
    if (logflags) xfslib_trans_log_inode(tp, ip, unsigned(logflags));
    if (cur) {
        if (!error) cur->bc_bmap.allocated = 0;
        xfs_btree_free_cursor(cur, error);
    }
    return error;
}

int xfs_bunmapi_done(xfs_trans *tp, xfs_inode *ip, uint64_t bno, uint64_t len, uint32_t flags, uint64_t nexts,
                     int *done) {
    // The length is a local copy, so the caller learns only whether it reached zero. *done is set
    // on failure too, so the error has to be looked at first.
    int error = __xfs_bunmapi(tp, ip, bno, &len, flags, nexts);
    *done = len == 0;
    return error;
}

// Empties the range from startoff to endoff, both included. Each round ends with the deferred work
// being finished, which keeps the amount queued at once small; the transaction is passed by
// pointer because that step may replace it.
int xfs_bunmapi_all(xfs_trans **tpp, xfs_inode *ip, uint32_t flags, uint64_t startoff, uint64_t endoff) {
    uint64_t len = endoff - startoff + 1;
    while (len > 0) {
        // The start stays fixed while len shrinks from the far end, until nothing remains.
        int error = __xfs_bunmapi(*tpp, ip, startoff, &len, flags, 2);
        if (error) return error;
        error = xfs_defer_finish(tpp);
        if (error) return error;
    }
    return 0;
}

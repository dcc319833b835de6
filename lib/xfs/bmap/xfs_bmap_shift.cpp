// Shifting the data fork's mappings in file offset without moving data:
// collapsing moves one mapping left per call (merging it with its new left
// neighbour when they become contiguous), inserting moves one right per
// call from the last mapping down; a mapping can be split at an offset so
// that a shift starts on a mapping boundary. Every moved mapping's reverse
// mapping moves with it.
#include "xfs_bmap_private.h"

#include "alloc/xfs_rmap.h"
#include "base/xfs_report.h"
#include "base/xfs_util.h"
#include "xfs_bmap_btree.h"
#include "format/xfs_mount.h"
#include "format/xfs_numcheck.h"
#include "inode/xfs_inode.h"
#include "inode/xfs_inode_buf.h"
#include "inode/xfs_inode_fork.h"
#include "trans/xfs_trans.h"
#include "trans/xfs_trans_inode.h"

// Whether a mapping moved right by shift still ends below the largest file
// offset (the sum computed without wrapping).
static bool fits_after_shift(const xfs_mount *mp, const xfs_bmbt_irec *got, uint64_t shift) {
    // The end is compared with limit - shift, so nothing is added that could wrap; testing shift <
    // limit first keeps that subtraction from going below zero. With a limit of 1000, a mapping at
    // 900 of 50 blocks ends at 950 and may move by 50 but not by 51.
    uint64_t limit = xfs_file_block_limit(mp), end = got->br_startoff + got->br_blockcount;
    return shift < limit && end <= limit - shift;
}

// The data fork ready for a shift: loaded, with a btree cursor when it is
// a btree; -117 for a fork that holds no mappings.
static int prepare(xfs_trans *tp, xfs_inode *ip, const char *func, int line, xfs_btree_cur **curp) {
    *curp = nullptr;
    xfs_ifork *ifp = &ip->i_df;
    if (xfs_warn_corrupt(ip->i_mount, !xfs_ifork_has_extents(ifp), "(!xfs_ifork_has_extents(ifp))", func, line)) {
        xfs_health_mark_bmap(ip, xfs_data_fork);
        return -EFSCORRUPTED;
    }
    // The in-core list has to be loaded before a caller looks anything up in it. A failure up to
    // this point leaves no cursor behind, so callers return directly; once prepare has succeeded
    // they leave through finish.
    int error = xfslib_iread_extents(tp, ip, xfs_data_fork);
    if (error) return error;
    if (ifp->if_format == xfs_dinode_fmt_btree) *curp = xfs_bmbt_cursor_new(ip->i_mount, tp, ip, xfs_data_fork);
    return 0;
}

// Common exit after prepare: frees the cursor, logs what changed and hands the error back
// unchanged, so a caller can return its result directly. Flags gathered before a failure are still
// logged.
static int finish(xfs_trans *tp, xfs_inode *ip, xfs_btree_cur *cur, int logflags, int error) {
    if (cur) xfs_btree_free_cursor(cur, error);
    // Log the form the fork is in now.
    if (ip->i_df.if_format != xfs_dinode_fmt_extents) logflags &= ~xfs_ilog_dext;
    // A merge may have turned the btree back into an extent list, and a split the list into a
    // btree, so a flag collected earlier can name a form the fork has left.
    if (ip->i_df.if_format != xfs_dinode_fmt_btree) logflags &= ~xfs_ilog_dbroot;
    if (logflags) xfslib_trans_log_inode(tp, ip, unsigned(logflags));
    return error;
}

// Gives one mapping a new file offset in the btree record or the inode's list, in the in-core list
// and in the reverse mapping. The caller has already made sure the new place is free; on return
// got holds the new offset.
int xfs_bmap_shift_update_extent(xfs_trans *tp, xfs_inode *ip, int whichfork, xfs_iext_cursor *icur,
                                 xfs_bmbt_irec *got, xfs_btree_cur *cur, int *logflags, uint64_t startoff) {
    xfs_bmbt_irec prev = *got;
    got->br_startoff = startoff;
    *logflags |= xfs_ilog_core;
    if (cur) {
        int i;
        // The btree record still carries the old offset, so the lookup uses the saved copy; the
        // update then overwrites the record the cursor stands on.
        int error = xfs_bmbt_lookup_eq(cur, &prev, &i);
        if (error) return error;
        if (xfs_btree_corrupt(cur, i != 1, "(i != 1)", "xfs_bmap_shift_update_extent", 5901)) return -EFSCORRUPTED;
        error = xfs_bmbt_update(cur, got);
        if (error) return error;
    } else {
        *logflags |= xfs_ilog_fext(whichfork);
    }
    xfs_iext_update_extent(ip, xfs_bmap_fork_state(whichfork), icur, got);
    // The reverse mapping is keyed by the old offset too: it is removed with the old values and
    // added again with the new ones.
    xfs_rmap_unmap_extent(tp, ip, whichfork, &prev);
    xfs_rmap_map_extent(tp, ip, whichfork, got);
    return 0;
}

// Here got still has its old offset, and the caller has checked that it is not below shift.
// Example: left at offset 10, block 100, 5 blocks; got at offset 20, block 105, shift 5. It lands
// on 15, where left ends, and block 105 follows left's last block, so they merge if state, length
// and group allow it.
static bool can_merge(xfs_inode *ip, const xfs_bmbt_irec *left, const xfs_bmbt_irec *got, uint64_t shift) {
    uint64_t startoff = got->br_startoff - shift;
    if (isnullstartblock(left->br_startblock) || isnullstartblock(got->br_startblock)) return false;
    if (left->br_startoff + left->br_blockcount != startoff) return false;
    if (left->br_startblock + left->br_blockcount != got->br_startblock) return false;
    if (left->br_state != got->br_state) return false;
    // The joined length must still fit in one record; otherwise the two stay neighbours and got is
    // only moved.
    if (left->br_blockcount + got->br_blockcount > xfs_max_bmbt_extlen) return false;
    return xfs_bmap_same_rtgroup(ip, xfs_data_fork, left, got);
}

// The moved mapping joins its new left neighbour.
static int shift_merge(xfs_trans *tp, xfs_inode *ip, xfs_iext_cursor *icur, const xfs_bmbt_irec *got,
                       const xfs_bmbt_irec *left, xfs_btree_cur *cur, int *logflags) {
    const char *fn = "xfs_bmse_merge";
    xfs_ifork *ifp = &ip->i_df;
    xfs_bmbt_irec merged = *left;
    merged.br_blockcount = left->br_blockcount + got->br_blockcount;
    *logflags |= xfs_ilog_core;
    // Two mappings become one. The count drops before the btree work, so it is already the lower
    // number when the fork is tried for a return to the inode's extent list.
    ifp->if_nextents--;
    if (!cur) {
        *logflags |= xfs_ilog_dext;
    } else {
        int i;
        // The moved mapping's record is deleted first, found by its old offset, and only then is
        // the left one lengthened. The cursor has to be looked up again because the delete leaves
        // it elsewhere.
        int error = xfs_bmbt_lookup_eq(cur, got, &i);
        if (error) return error;
        if (xfs_btree_corrupt(cur, i != 1, "(i != 1)", fn, 5833)) return -EFSCORRUPTED;
        if ((error = xfs_btree_delete(cur, &i))) return error;
        if (xfs_btree_corrupt(cur, i != 1, "(i != 1)", fn, 5841)) return -EFSCORRUPTED;
        if ((error = xfs_bmbt_lookup_eq(cur, left, &i))) return error;
        if (xfs_btree_corrupt(cur, i != 1, "(i != 1)", fn, 5850)) return -EFSCORRUPTED;
        if ((error = xfs_bmbt_update(cur, &merged))) return error;
        if ((error = xfs_bmap_fork_to_extents(tp, ip, cur, logflags, xfs_data_fork))) return error;
    }
    // The cursor stands on the moved mapping; after removing it, one step back reaches the left
    // neighbour, which takes the joined length. The caller's next step right then lands on the
    // first mapping not yet moved.
    xfs_iext_remove(ip, icur, 0);
    xfs_iext_prev(ifp, icur);
    xfs_iext_update_extent(ip, 0, icur, &merged);
    // Only the moved blocks get a new reverse mapping; those of the left neighbour keep their
    // offset. The new offset is left's end, which can_merge found equal to the old offset less the
    // shift.
    xfs_rmap_unmap_extent(tp, ip, xfs_data_fork, got);
    xfs_bmbt_irec moved = *got;
    moved.br_startoff = left->br_startoff + left->br_blockcount;
    xfs_rmap_map_extent(tp, ip, xfs_data_fork, &moved);
    return 0;
}

// Moves the first mapping at or after *next_fsb left by the shift. The caller repeats the call
// with the returned *next_fsb until *done is set; going left to right means each mapping moves
// into space its predecessor has already given up.
int xfs_bmap_collapse_extents(xfs_trans *tp, xfs_inode *ip, uint64_t *next_fsb, uint64_t offset_shift_fsb,
                              bool *done) {
    const char *fn = "xfs_bmap_collapse_extents";
    xfs_btree_cur *cur;
    int error = prepare(tp, ip, fn, 5940, &cur), logflags = 0;
    if (error) return error;
    xfs_ifork *ifp = &ip->i_df;
    xfs_iext_cursor icur;
    xfs_bmbt_irec got, prev;
    if (!xfs_iext_lookup_extent(ip, ifp, *next_fsb, &icur, &got)) {
        *done = true;
        return finish(tp, ip, cur, logflags, 0);
    }
    // A delayed mapping has no blocks yet, and so no btree record or reverse mapping to move;
    // meeting one here is treated as corruption.
    if (xfs_warn_corrupt(ip->i_mount, isnullstartblock(got.br_startblock), "(isnullstartblock(got.br_startblock))",
                         fn, 5962)) {
        xfs_health_mark_bmap(ip, xfs_data_fork);
        return finish(tp, ip, cur, logflags, -EFSCORRUPTED);
    }
    // A shift past the mapping's offset would wrap it to the end of the
    // offset range, whether or not a mapping lies before it.
    if (got.br_startoff < offset_shift_fsb) return finish(tp, ip, cur, logflags, -EINVAL);
    uint64_t new_startoff = got.br_startoff - offset_shift_fsb;
    if (xfs_iext_peek_prev_extent(ifp, &icur, &prev)) {
        // The hole on the left must be at least as wide as the shift. With prev ending at 10 and
        // got at 14, a shift of 4 lands exactly on 10 and is allowed, while 5 would overlap block
        // 9.
        if (new_startoff < prev.br_startoff + prev.br_blockcount) return finish(tp, ip, cur, logflags, -EINVAL);
        if (can_merge(ip, &prev, &got, offset_shift_fsb)) {
            error = shift_merge(tp, ip, &icur, &got, &prev, cur, &logflags);
            if (error) return finish(tp, ip, cur, logflags, error);
            goto next;
        }
    }
    error = xfs_bmap_shift_update_extent(tp, ip, xfs_data_fork, &icur, &got, cur, &logflags, new_startoff);
    if (error) return finish(tp, ip, cur, logflags, error);
next:
    // The next mapping has not moved yet, so its present offset is the right place to resume. At
    // the end of the list *next_fsb keeps its old value and only *done counts.
    if (!xfs_iext_next_extent(ifp, &icur, &got))
        *done = true;
    else
        *next_fsb = got.br_startoff;
    return finish(tp, ip, cur, logflags, 0);
}

// Moves one mapping right per call, starting with the last. Going downwards matters: with mappings
// at 10 and 20 of 5 blocks each and a shift of 8, moving the first would put it on 18 to 22, over
// the second; moving 20 to 28 first leaves room.
int xfs_bmap_insert_extents(xfs_trans *tp, xfs_inode *ip, uint64_t *next_fsb, uint64_t offset_shift_fsb,
                            bool *done, uint64_t stop_fsb) {
    const char *fn = "xfs_bmap_insert_extents";
    xfs_btree_cur *cur;
    int error = prepare(tp, ip, fn, 6056, &cur), logflags = 0;
    if (error) return error;
    xfs_ifork *ifp = &ip->i_df;
    xfs_iext_cursor icur;
    xfs_bmbt_irec got, next;
    // All ones asks for the start of the walk at the last mapping; later calls pass the offset the
    // previous one returned. An empty fork, or a last mapping that starts below stop_fsb, leaves
    // nothing to move.
    if (*next_fsb == ~uint64_t(0)) {
        xfs_iext_last(ifp, &icur);
        if (!xfs_iext_get_extent(ifp, &icur, &got) || stop_fsb > got.br_startoff) {
            *done = true;
            return finish(tp, ip, cur, logflags, 0);
        }
    } else {
        if (!xfs_iext_lookup_extent(ip, ifp, *next_fsb, &icur, &got)) {
            *done = true;
            return finish(tp, ip, cur, logflags, 0);
        }
        // Only mappings that start at or after stop_fsb may move. One that straddles it must be
        // split there beforehand, or the walk ends in this error.
        if (xfs_warn_corrupt(ip->i_mount, stop_fsb > got.br_startoff, "(stop_fsb > got.br_startoff)", fn, 6093)) {
            xfs_health_mark_bmap(ip, xfs_data_fork);
            return finish(tp, ip, cur, logflags, -EFSCORRUPTED);
        }
    }
    if (xfs_warn_corrupt(ip->i_mount, isnullstartblock(got.br_startblock), "(isnullstartblock(got.br_startblock))",
                         fn, 6087)) {
        xfs_health_mark_bmap(ip, xfs_data_fork);
        return finish(tp, ip, cur, logflags, -EFSCORRUPTED);
    }
    if (!fits_after_shift(ip->i_mount, &got, offset_shift_fsb)) return finish(tp, ip, cur, logflags, -EINVAL);
    uint64_t new_startoff = got.br_startoff + offset_shift_fsb;
    // The right neighbour, if there is one, was moved by an earlier call, so its present offset
    // bounds the space available.
    if (xfs_iext_peek_next_extent(ifp, &icur, &next) && new_startoff + got.br_blockcount > next.br_startoff)
        return finish(tp, ip, cur, logflags, -EINVAL);
    error = xfs_bmap_shift_update_extent(tp, ip, xfs_data_fork, &icur, &got, cur, &logflags, new_startoff);
    if (error) return finish(tp, ip, cur, logflags, error);
    // A mapping that ends at or before stop_fsb stays where it is, which finishes the walk.
    if (!xfs_iext_prev_extent(ifp, &icur, &got) || stop_fsb >= got.br_startoff + got.br_blockcount)
        *done = true;
    else
        *next_fsb = got.br_startoff;
    return finish(tp, ip, cur, logflags, 0);
}

// Checks the last mapping without changing anything, so that an impossible shift can be refused
// before the first mapping moves. An empty fork passes.
int xfs_bmap_insert_check(xfs_inode *ip, uint64_t off, uint64_t shift) {
    int error = xfslib_iread_extents(nullptr, ip, xfs_data_fork);
    if (error) return error;
    xfs_iext_cursor icur;
    xfs_bmbt_irec got;
    xfs_iext_last(&ip->i_df, &icur);
    if (!xfs_iext_get_extent(&ip->i_df, &icur, &got)) return 0;
    // The last mapping moves furthest: past the largest file offset its
    // record's offset would wrap.
    if (got.br_startoff >= off && !fits_after_shift(ip->i_mount, &got, shift)) return -EINVAL;
    return 0;
}

// Cuts the mapping that covers split_fsb in two. No reverse mapping changes, since each block
// keeps its file offset.
int xfs_bmap_split_extent(xfs_trans *tp, xfs_inode *ip, uint64_t split_fsb) {
    const char *fn = "xfs_bmap_split_extent";
    xfs_ifork *ifp = &ip->i_df;
    if (xfs_warn_corrupt(ip->i_mount, !xfs_ifork_has_extents(ifp), "(!xfs_ifork_has_extents(ifp))", fn, 6161)) {
        xfs_health_mark_bmap(ip, xfs_data_fork);
        return -EFSCORRUPTED;
    }
    int error = xfslib_iread_extents(tp, ip, xfs_data_fork);
    if (error) return error;
    xfs_iext_cursor icur;
    xfs_bmbt_irec got;
    // A mapping that starts at or after split_fsb means that the offset is in a hole or already on
    // a boundary, so there is nothing to cut.
    if (!xfs_iext_lookup_extent(ip, ifp, split_fsb, &icur, &got) || got.br_startoff >= split_fsb) return 0;
    // Example: a mapping at offset 10, block 200, 8 blocks, split at 13, gives a front of 3 blocks
    // and a back at offset 13, block 203, 5 blocks.
    uint64_t front = split_fsb - got.br_startoff;
    xfs_bmbt_irec back{split_fsb, got.br_startblock + front, got.br_blockcount - front, got.br_state};
    xfs_btree_cur *cur = nullptr;
    int i, logflags = xfs_ilog_core;
    if (ifp->if_format == xfs_dinode_fmt_btree) {
        cur = xfs_bmbt_cursor_new(ip->i_mount, tp, ip, xfs_data_fork);
        // The cursor is placed while got still matches its record; the shortened length is written
        // through it below.
        error = xfs_bmbt_lookup_eq(cur, &got, &i);
        if (!error && xfs_btree_corrupt(cur, i != 1, "(i != 1)", fn, 6193)) error = -EFSCORRUPTED;
        if (error) return finish(tp, ip, cur, 0, error);
    }
    // The front is shortened before the back goes in, so the two do not overlap in the list or in
    // the btree.
    got.br_blockcount = front;
    xfs_iext_update_extent(ip, 0, &icur, &got);
    if (cur) {
        error = xfs_bmbt_update(cur, &got);
        if (error) return finish(tp, ip, cur, logflags, error);
    } else {
        logflags |= xfs_ilog_dext;
    }
    xfs_iext_next(ifp, &icur);
    xfs_iext_insert(ip, &icur, &back, 0);
    ifp->if_nextents++;
    if (cur) {
        // This lookup is expected to find nothing: a match would mean that the offset is already
        // mapped. It leaves the cursor where the new record belongs, and the insert takes its
        // record from bc_rec.
        error = xfs_bmbt_lookup_eq(cur, &back, &i);
        if (!error && xfs_btree_corrupt(cur, i != 0, "(i != 0)", fn, 6221)) error = -EFSCORRUPTED;
        if (!error) {
            cur->bc_rec.b = back;
            error = xfslib_btree_insert(cur, &i);
            if (!error && xfs_btree_corrupt(cur, i != 1, "(i != 1)", fn, 6229)) error = -EFSCORRUPTED;
        }
        if (error) return finish(tp, ip, cur, logflags, error);
    }
    // The extra mapping may be one more than the inode can hold. The conversion can create the
    // cursor, which finish then frees.
    if (xfs_bmap_needs_btree(ip, xfs_data_fork)) {
        int tmp = 0;
        error = xfs_bmap_fork_to_btree(tp, ip, &cur, 0, &tmp, xfs_data_fork);
        logflags |= tmp;
    }
    if (cur && !error) cur->bc_bmap.allocated = 0;
    return finish(tp, ip, cur, logflags, error);
}

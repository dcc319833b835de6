// Putting a mapping into a fork: a real mapping into a hole, a real
// mapping over part or all of a delayed range, and a change of the
// unwritten state of part or all of a real mapping. Each classifies the
// neighbourhood (filling the left or right end of the mapping it lands in,
// contiguous with the left or right neighbour) and keeps the extent tree,
// the block-mapping btree, the mapping count and the reverse mappings in
// step; a fork that outgrows the inode becomes a btree. A btree lookup
// that contradicts the extent tree is corruption, after which the caller
// must cancel the transaction.
#include "xfs_bmap_private.h"

#include "alloc/xfs_rmap.h"
#include "base/xfs_report.h"
#include "base/xfs_util.h"
#include "xfs_bmap_btree.h"
#include "format/xfs_mount.h"
#include "inode/xfs_inode.h"
#include "inode/xfs_inode_buf.h"
#include "inode/xfs_inode_fork.h"
#include "trans/xfs_trans.h"
#include "trans/xfs_trans_inode.h"

// ---- shared pieces -----------------------------------------------------------------------

int xfs_bmbt_lookup_eq(xfs_btree_cur *cur, const xfs_bmbt_irec *irec, int *stat) {
    // The record to find travels in the cursor itself. The btree orders records by file offset, so
    // the offset in irec picks the record and stat tells whether one was found: 1 for a hit, 0 for
    // none. After a miss the cursor stands where a record with that offset would go, which the
    // insert paths below depend on.
    cur->bc_rec.b = *irec;
    return xfslib_btree_lookup(cur, xfs_lookup_eq, stat);
}

// Packs the in-core mapping into the on-disk record layout in a local buffer, then overwrites the
// record under the cursor. A lookup, decrement or increment must have put the cursor on the right
// record first, because nothing here searches for it.
int xfs_bmbt_update(xfs_btree_cur *cur, const xfs_bmbt_irec *irec) {
    xfs_btree_rec rec;
    xfs_bmbt_rec_pack(reinterpret_cast<xfs_bmbt_rec *>(rec.raw), irec);
    return xfs_btree_update_record(cur, &rec);
}

// Steps a copy of the cursor, so the caller's own position stays put while it inspects the
// neighbour. Returns false when there is no earlier mapping, and the callers then treat the left
// side as absent.
bool xfs_iext_peek_prev_extent(xfs_ifork *ifp, const xfs_iext_cursor *cur, xfs_bmbt_irec *gotp) {
    xfs_iext_cursor c = *cur;
    xfs_iext_prev(ifp, &c);
    return xfs_iext_get_extent(ifp, &c, gotp);
}

// The mirror of the backward peek: the caller's cursor keeps its place and false means that the
// fork has no later mapping.
bool xfs_iext_peek_next_extent(xfs_ifork *ifp, const xfs_iext_cursor *cur, xfs_bmbt_irec *gotp) {
    xfs_iext_cursor c = *cur;
    xfs_iext_next(ifp, &c);
    return xfs_iext_get_extent(ifp, &c, gotp);
}

// Unlike the peek functions, this moves the caller's cursor, and it stays moved even when false is
// returned at the end of the fork.
bool xfs_iext_next_extent(xfs_ifork *ifp, xfs_iext_cursor *cur, xfs_bmbt_irec *gotp) {
    xfs_iext_next(ifp, cur);
    return xfs_iext_get_extent(ifp, cur, gotp);
}

// Moves the caller's cursor back for good, including when it runs off the front and the result is
// false.
bool xfs_iext_prev_extent(xfs_ifork *ifp, xfs_iext_cursor *cur, xfs_bmbt_irec *gotp) {
    xfs_iext_prev(ifp, cur);
    return xfs_iext_get_extent(ifp, cur, gotp);
}

// Two realtime mappings that touch on disk must still stay apart when they lie in different
// realtime groups. With a group shift of 4, a mapping starting at block 12 is in group 0 and one
// starting at 16 is in group 1, so they are refused even if the first ends at block 15. Forks that
// are not realtime, and filesystems without the metadir feature, have no such limit and get true.
bool xfs_bmap_same_rtgroup(xfs_inode *ip, int whichfork, const xfs_bmbt_irec *a, const xfs_bmbt_irec *b) {
    xfs_mount *mp = ip->i_mount;
    if (!xfs_ifork_is_realtime(ip, whichfork) || !xfs_has(mp, xfs_feat_metadir)) return true;
    uint8_t log = mp->m_sb.sb_rgblklog;
    return log == 0 || (a->br_startblock >> log) == (b->br_startblock >> log);
}

// A packed mapping record takes 16 bytes, so this is how many fit inside the inode's fork area. A
// fork area of 336 bytes holds 21 records; a remainder smaller than a record is lost to the
// rounding.
uint64_t xfs_bmap_fork_capacity(xfs_inode *ip, int whichfork) {
    return uint64_t(xfs_inode_fork_size(ip, whichfork)) / 16;
}

// True once the count has passed what the inode can hold, so a fork that is exactly full stays in
// extents format. The count must already include the new mapping when this is asked. The
// copy-on-write fork is excluded because it lives only in memory and has no on-disk form to
// convert. A fork already in btree format gives false, which makes repeated checks harmless.
bool xfs_bmap_needs_btree(xfs_inode *ip, int whichfork) {
    xfs_ifork *ifp = xfs_inode_fork(ip, whichfork);
    return whichfork != xfs_cow_fork && ifp && ifp->if_format == xfs_dinode_fmt_extents &&
           ifp->if_nextents > xfs_bmap_fork_capacity(ip, whichfork);
}

// The opposite test for a btree fork: it turns true as soon as the records would fit in the inode
// again, including an exact fit. For a given capacity it and the test above split the counts
// between them with no overlap.
bool xfs_bmap_wants_extents(xfs_inode *ip, int whichfork) {
    xfs_ifork *ifp = xfs_inode_fork(ip, whichfork);
    return whichfork != xfs_cow_fork && ifp && ifp->if_format == xfs_dinode_fmt_btree &&
           ifp->if_nextents <= xfs_bmap_fork_capacity(ip, whichfork);
}

// Upper bound on the btree blocks needed if every one of len blocks became its own mapping. Each
// round divides by the records per block, rounding up, and adds that level's blocks. With 10
// records per leaf, 5 per node and 4 levels, a length of 100 gives 10 + 2 + 1, then 1 more for the
// level left, so 14.
uint64_t xfs_bmap_worst_indlen(xfs_inode *ip, uint64_t len) {
    xfs_mount *mp = ip->i_mount;
    uint64_t maxrecs = mp->m_bmap_dmxr[0];
    unsigned levels = mp->m_bm_maxlevels[xfs_data_fork];
    uint64_t rval = 0;
    for (unsigned level = 0; level < levels; level++) {
        len = (len + maxrecs - 1) / maxrecs;
        rval += len;
        // Once a level needs a single block, so does each level above it, and the rest can be
        // added without looping. A length of 1 stops in the first round and gives exactly the
        // number of levels.
        if (len == 1) return rval + levels - level - 1;
        // Leaf blocks and node blocks hold different numbers of records, so the divisor changes
        // once, after the leaf level.
        if (level == 0) maxrecs = mp->m_bmap_dmxr[1];
    }
    // Reached when no level shrank to one block within the height limit, and also for a length of
    // 0, which adds nothing in any round and gives 0.
    return rval;
}

// ---- a real mapping into a hole ---------------------------------------------------------------

static bool contig(const xfs_bmbt_irec *a, const xfs_bmbt_irec *b) {
    // The order of the arguments matters: b must follow a directly both in the file and on disk. A
    // mapping at offset 10, block 100, length 5 joins one at offset 15, block 105 if the states
    // agree and the summed length still fits a record. Delayed mappings carry a reservation in
    // place of a block number, so callers rule them out before asking.
    return a->br_startoff + a->br_blockcount == b->br_startoff &&
           a->br_startblock + a->br_blockcount == b->br_startblock && a->br_state == b->br_state &&
           a->br_blockcount + b->br_blockcount <= xfs_max_bmbt_extlen;
}

// The cursor must stand on the first mapping after the hole, or past the end if there is none, so
// that the mapping under it is the right neighbour and the one before it the left. In every case
// it ends on the mapping that contains new_rec. The log flags are added to what the caller already
// has in logflagsp.
int xfs_bmap_add_extent_hole_real(xfs_trans *tp, xfs_inode *ip, int whichfork, xfs_iext_cursor *icur,
                                  xfs_btree_cur **curp, xfs_bmbt_irec *new_rec, int *logflagsp, uint32_t flags) {
    const char *fn = "xfs_bmap_add_extent_hole_real";
    xfs_ifork *ifp = xfs_inode_fork(ip, whichfork);
    xfs_btree_cur *cur = *curp;
    int state = xfs_bmap_fork_state(whichfork);
    int rval = 0, error = 0, i;
    xfs_bmbt_irec left{}, right{}, old;
    // Delayed neighbours are noted but cannot take part in a merge, since they have no disk blocks
    // to be contiguous with.
    if (xfs_iext_peek_prev_extent(ifp, icur, &left)) {
        state |= xfs_bmap_left_valid;
        if (isnullstartblock(left.br_startblock)) state |= xfs_bmap_left_delay;
    }
    if (xfs_iext_get_extent(ifp, icur, &right)) {
        state |= xfs_bmap_right_valid;
        if (isnullstartblock(right.br_startblock)) state |= xfs_bmap_right_delay;
    }
    if ((state & xfs_bmap_left_valid) && !(state & xfs_bmap_left_delay) && contig(&left, new_rec) &&
        xfs_bmap_same_rtgroup(ip, whichfork, &left, new_rec))
        state |= xfs_bmap_left_contig;
    // Passing the limit with each neighbour separately is not enough when both would merge. If the
    // maximum is M and the lengths are M-10, 5 and 8, either pair fits but the total is M+3; the
    // right side is then left alone and new_rec joins only the left.
    if ((state & xfs_bmap_right_valid) && !(state & xfs_bmap_right_delay) && contig(new_rec, &right) &&
        (!(state & xfs_bmap_left_contig) ||
         left.br_blockcount + new_rec->br_blockcount + right.br_blockcount <= xfs_max_bmbt_extlen) &&
        xfs_bmap_same_rtgroup(ip, whichfork, new_rec, &right))
        state |= xfs_bmap_right_contig;

    switch (state & (xfs_bmap_left_contig | xfs_bmap_right_contig)) {
    case xfs_bmap_left_contig | xfs_bmap_right_contig:
        // The new mapping joins its two neighbours into one.
        left.br_blockcount += new_rec->br_blockcount + right.br_blockcount;
        // The removal leaves the cursor on what followed the right neighbour, so one step back
        // reaches the left mapping, which is rewritten with the full length. Two counted mappings
        // have become one.
        xfs_iext_remove(ip, icur, state);
        xfs_iext_prev(ifp, icur);
        xfs_iext_update_extent(ip, state, icur, &left);
        ifp->if_nextents--;
        // Without a btree cursor the records are kept in the inode fork, so logging that area is
        // enough. The inode core is logged too because the mapping count changed.
        if (!cur) {
            rval = xfs_ilog_core | xfs_ilog_fext(whichfork);
            break;
        }
        rval = xfs_ilog_core;
        // The right record goes first. Stepping back from the deleted position then lands on the
        // left record, whose file offset is unchanged, so it can be overwritten in place.
        if ((error = xfs_bmbt_lookup_eq(cur, &right, &i))) goto done;
        if (xfs_btree_corrupt(cur, i != 1, "(i != 1)", fn, 2808)) goto corrupt;
        if ((error = xfs_btree_delete(cur, &i))) goto done;
        if (xfs_btree_corrupt(cur, i != 1, "(i != 1)", fn, 2816)) goto corrupt;
        if ((error = xfs_btree_decrement(cur, 0, &i))) goto done;
        if (xfs_btree_corrupt(cur, i != 1, "(i != 1)", fn, 2824)) goto corrupt;
        if ((error = xfs_bmbt_update(cur, &left))) goto done;
        break;
    case xfs_bmap_left_contig:
        // The btree still holds the shorter mapping, so that version is kept for the lookup. The
        // count does not change here, which is why the inode core is not flagged.
        old = left;
        left.br_blockcount += new_rec->br_blockcount;
        xfs_iext_prev(ifp, icur);
        xfs_iext_update_extent(ip, state, icur, &left);
        if (!cur) {
            rval = xfs_ilog_fext(whichfork);
            break;
        }
        if ((error = xfs_bmbt_lookup_eq(cur, &old, &i))) goto done;
        if (xfs_btree_corrupt(cur, i != 1, "(i != 1)", fn, 2854)) goto corrupt;
        if ((error = xfs_bmbt_update(cur, &left))) goto done;
        break;
    case xfs_bmap_right_contig:
        // The merged mapping starts earlier than the stored one, so its btree key changes. The
        // lookup has to use the old start offset; searching for the new one would find nothing.
        old = right;
        right.br_startoff = new_rec->br_startoff;
        right.br_startblock = new_rec->br_startblock;
        right.br_blockcount += new_rec->br_blockcount;
        xfs_iext_update_extent(ip, state, icur, &right);
        if (!cur) {
            rval = xfs_ilog_fext(whichfork);
            break;
        }
        if ((error = xfs_bmbt_lookup_eq(cur, &old, &i))) goto done;
        if (xfs_btree_corrupt(cur, i != 1, "(i != 1)", fn, 2885)) goto corrupt;
        if ((error = xfs_bmbt_update(cur, &right))) goto done;
        break;
    default:
        // The insert goes in front of the right neighbour and leaves the cursor on the new
        // mapping.
        xfs_iext_insert(ip, icur, new_rec, state);
        ifp->if_nextents++;
        if (!cur) {
            rval = xfs_ilog_core | xfs_ilog_fext(whichfork);
            break;
        }
        rval = xfs_ilog_core;
        // Here a hit would be the corruption: the extent tree says this offset is a hole. The miss
        // is also needed to place the cursor for the insert, which takes its record from bc_rec.
        if ((error = xfs_bmbt_lookup_eq(cur, new_rec, &i))) goto done;
        if (xfs_btree_corrupt(cur, i != 0, "(i != 0)", fn, 2912)) goto corrupt;
        cur->bc_rec.b = *new_rec;
        if ((error = xfslib_btree_insert(cur, &i))) goto done;
        if (xfs_btree_corrupt(cur, i != 1, "(i != 1)", fn, 2920)) goto corrupt;
        break;
    }
    // Only the newly mapped blocks are reported, not the merged mapping, because the neighbours'
    // blocks already have their reverse mappings. Callers that keep reverse mappings themselves
    // pass the flag to skip this.
    if (!(flags & xfs_bmapi_normap)) xfs_rmap_map_extent(tp, ip, whichfork, new_rec);
    // Must come after the count was raised above. Conversion creates a cursor through curp, so the
    // local copy has to be reloaded, and its log flags are kept even if it fails.
    if (xfs_bmap_needs_btree(ip, whichfork)) {
        int tmp = 0;
        error = xfs_bmap_fork_to_btree(tp, ip, curp, 0, &tmp, whichfork);
        *logflagsp |= tmp;
        cur = *curp;
        if (error) goto done;
    }
    // No delayed reservation is involved in filling a hole, so the cursor's tally of allocated
    // btree blocks has nothing to settle and is cleared before the cursor is used again.
    if (cur) cur->bc_bmap.allocated = 0;
    goto done;
corrupt:
    error = -EFSCORRUPTED;
done:
    *logflagsp |= rval;
    return error;
}

// ---- a real mapping over a delayed range --------------------------------------------------

static int mod_fdblocks(xfs_mount *mp, int64_t delta) {
    // A zero change skips the call on the counters. A positive delta gives blocks back to the free
    // count, a negative one takes them from it.
    return delta ? xfs_mod_incore_sb(mp, xfs_sbs_fdblocks, delta, 0) : 0;
}

// Expects bma->icur on the delayed mapping and bma->got inside it. Delayed mappings are in the
// extent tree only: they have no btree record and are not in if_nextents, which explains why the
// count changes here differ from those in the unwritten conversion. In each handled case the
// cursor ends on the mapping that contains the new one.
int xfs_bmap_add_extent_delay_real(xfs_bmalloca *bma, int whichfork) {
    const char *fn = "xfs_bmap_add_extent_delay_real";
    xfs_inode *ip = bma->ip;
    xfs_mount *mp = ip->i_mount;
    xfs_ifork *ifp = xfs_inode_fork(ip, whichfork);
    xfs_bmbt_irec *new_rec = &bma->got;
    xfs_bmbt_irec prev, left{}, right{}, old;
    int state = xfs_bmap_fork_state(whichfork);
    int rval = 0, error = 0, i, tmp_rval;
    uint64_t new_endoff = new_rec->br_startoff + new_rec->br_blockcount;
    xfs_iext_get_extent(ifp, bma->icur, &prev);
    // The null start block of a delayed mapping encodes how many blocks were reserved for btree
    // growth. da_old is that starting amount and da_new collects what must remain reserved; the
    // gap is settled at the end.
    uint64_t da_old = startblockval(prev.br_startblock), da_new = 0, temp, temp2;
    // The filling flags say which ends of the delayed range the new mapping reaches. With both set
    // nothing delayed remains, with one set a single piece remains, and with neither two pieces
    // do.
    if (prev.br_startoff == new_rec->br_startoff) state |= xfs_bmap_left_filling;
    if (prev.br_startoff + prev.br_blockcount == new_endoff) state |= xfs_bmap_right_filling;
    if (xfs_iext_peek_prev_extent(ifp, bma->icur, &left)) {
        state |= xfs_bmap_left_valid;
        if (isnullstartblock(left.br_startblock)) state |= xfs_bmap_left_delay;
    }
    if ((state & xfs_bmap_left_valid) && !(state & xfs_bmap_left_delay) && contig(&left, new_rec) &&
        xfs_bmap_same_rtgroup(ip, whichfork, &left, new_rec))
        state |= xfs_bmap_left_contig;
    if (xfs_iext_peek_next_extent(ifp, bma->icur, &right)) {
        state |= xfs_bmap_right_valid;
        if (isnullstartblock(right.br_startblock)) state |= xfs_bmap_right_delay;
    }
    int all_left = xfs_bmap_left_contig | xfs_bmap_left_filling | xfs_bmap_right_filling;
    // The combined length matters only if all three become one mapping, and that needs the new one
    // to fill the whole delayed range. Otherwise a delayed remainder keeps the left neighbour
    // apart and the pairwise limit is enough.
    if ((state & xfs_bmap_right_valid) && !(state & xfs_bmap_right_delay) && contig(new_rec, &right) &&
        ((state & all_left) != all_left ||
         left.br_blockcount + new_rec->br_blockcount + right.br_blockcount <= xfs_max_bmbt_extlen) &&
        xfs_bmap_same_rtgroup(ip, whichfork, new_rec, &right))
        state |= xfs_bmap_right_contig;

    int lf = xfs_bmap_left_filling, rf = xfs_bmap_right_filling, lc = xfs_bmap_left_contig,
        rc = xfs_bmap_right_contig;
    int dext = xfs_ilog_fext(xfs_data_fork);
    switch (state & (lf | rf | lc | rc)) {
    case xfs_bmap_left_filling | xfs_bmap_right_filling | xfs_bmap_left_contig | xfs_bmap_right_contig:
        // Lengths 10, 4 and 6 become one mapping of 20. The delayed length stands in for the new
        // one because they are equal when both ends are filled.
        left.br_blockcount += prev.br_blockcount + right.br_blockcount;
        // The first removal drops the delayed mapping and leaves the cursor on the right
        // neighbour, which the second one drops. The count falls by just one, since the delayed
        // mapping was not counted: two real mappings became one.
        xfs_iext_remove(ip, bma->icur, state);
        xfs_iext_remove(ip, bma->icur, state);
        xfs_iext_prev(ifp, bma->icur);
        xfs_iext_update_extent(ip, state, bma->icur, &left);
        ifp->if_nextents--;
        if (!bma->cur) {
            rval = xfs_ilog_core | dext;
            break;
        }
        rval = xfs_ilog_core;
        // The btree has records for the left and right neighbours only, so one delete and one
        // update bring it into step.
        if ((error = xfs_bmbt_lookup_eq(bma->cur, &right, &i))) goto done;
        if (xfs_btree_corrupt(bma->cur, i != 1, "(i != 1)", fn, 1567)) goto corrupt;
        if ((error = xfs_btree_delete(bma->cur, &i))) goto done;
        if (xfs_btree_corrupt(bma->cur, i != 1, "(i != 1)", fn, 1575)) goto corrupt;
        if ((error = xfs_btree_decrement(bma->cur, 0, &i))) goto done;
        if (xfs_btree_corrupt(bma->cur, i != 1, "(i != 1)", fn, 1583)) goto corrupt;
        if ((error = xfs_bmbt_update(bma->cur, &left))) goto done;
        break;
    case xfs_bmap_left_filling | xfs_bmap_right_filling | xfs_bmap_left_contig:
        // The left neighbour absorbs the whole range. The number of real mappings stays the same
        // and da_new stays 0, so the full reservation is released at the end, less any btree
        // blocks used.
        old = left;
        left.br_blockcount += prev.br_blockcount;
        xfs_iext_remove(ip, bma->icur, state);
        xfs_iext_prev(ifp, bma->icur);
        xfs_iext_update_extent(ip, state, bma->icur, &left);
        if (!bma->cur) {
            rval = dext;
            break;
        }
        if ((error = xfs_bmbt_lookup_eq(bma->cur, &old, &i))) goto done;
        if (xfs_btree_corrupt(bma->cur, i != 1, "(i != 1)", fn, 1614)) goto corrupt;
        if ((error = xfs_bmbt_update(bma->cur, &left))) goto done;
        break;
    case xfs_bmap_left_filling | xfs_bmap_right_filling | xfs_bmap_right_contig:
        // The delayed slot is kept and takes over the right neighbour, whose own slot is removed.
        // In the btree it is the right neighbour's record that survives: it is found by its old
        // offset and rewritten to start earlier.
        old = right;
        prev.br_startblock = new_rec->br_startblock;
        prev.br_blockcount += right.br_blockcount;
        prev.br_state = new_rec->br_state;
        xfs_iext_next(ifp, bma->icur);
        xfs_iext_remove(ip, bma->icur, state);
        xfs_iext_prev(ifp, bma->icur);
        xfs_iext_update_extent(ip, state, bma->icur, &prev);
        if (!bma->cur) {
            rval = dext;
            break;
        }
        if ((error = xfs_bmbt_lookup_eq(bma->cur, &old, &i))) goto done;
        if (xfs_btree_corrupt(bma->cur, i != 1, "(i != 1)", fn, 1649)) goto corrupt;
        if ((error = xfs_bmbt_update(bma->cur, &prev))) goto done;
        break;
    case xfs_bmap_left_filling | xfs_bmap_right_filling:
        // The slot turns from delayed to real in place. That makes it count for the first time and
        // means that the btree needs a fresh record, not an update.
        prev.br_startblock = new_rec->br_startblock;
        prev.br_state = new_rec->br_state;
        xfs_iext_update_extent(ip, state, bma->icur, &prev);
        ifp->if_nextents++;
        if (!bma->cur) {
            rval = xfs_ilog_core | dext;
            break;
        }
        rval = xfs_ilog_core;
        if ((error = xfs_bmbt_lookup_eq(bma->cur, new_rec, &i))) goto done;
        if (xfs_btree_corrupt(bma->cur, i != 0, "(i != 0)", fn, 1679)) goto corrupt;
        bma->cur->bc_rec.b = *new_rec;
        if ((error = xfslib_btree_insert(bma->cur, &i))) goto done;
        if (xfs_btree_corrupt(bma->cur, i != 1, "(i != 1)", fn, 1687)) goto corrupt;
        break;
    case xfs_bmap_left_filling | xfs_bmap_left_contig:
        // The left neighbour takes the front and the delayed range keeps the rest. With the range
        // at offset 20 for 10 blocks and a new mapping of 4, the remainder starts at 24 with 6
        // blocks.
        old = left;
        left.br_blockcount += new_rec->br_blockcount;
        temp = prev.br_blockcount - new_rec->br_blockcount;
        da_new = xfs_bmap_worst_indlen(ip, temp);
        // The remainder is reserved its own worst case but no more than was held before, so this
        // split does not draw on the free count.
        if (da_new > startblockval(prev.br_startblock)) da_new = startblockval(prev.br_startblock);
        prev.br_startoff += new_rec->br_blockcount;
        prev.br_blockcount = temp;
        prev.br_startblock = nullstartblock(da_new);
        // The delayed range is shrunk before the left neighbour grows, so the two entries do not
        // overlap at any point in between.
        xfs_iext_update_extent(ip, state, bma->icur, &prev);
        xfs_iext_prev(ifp, bma->icur);
        xfs_iext_update_extent(ip, state, bma->icur, &left);
        if (!bma->cur) {
            rval = dext;
            break;
        }
        if ((error = xfs_bmbt_lookup_eq(bma->cur, &old, &i))) goto done;
        if (xfs_btree_corrupt(bma->cur, i != 1, "(i != 1)", fn, 1723)) goto corrupt;
        if ((error = xfs_bmbt_update(bma->cur, &left))) goto done;
        break;
    case xfs_bmap_left_filling:
        // The new mapping takes the front of the delayed range.
        xfs_iext_update_extent(ip, state, bma->icur, new_rec);
        // The new mapping has overwritten the delayed slot, and the remainder exists only in the
        // local prev until it is inserted below.
        ifp->if_nextents++;
        if (!bma->cur) {
            rval = xfs_ilog_core | dext;
        } else {
            rval = xfs_ilog_core;
            if ((error = xfs_bmbt_lookup_eq(bma->cur, new_rec, &i))) goto done;
            if (xfs_btree_corrupt(bma->cur, i != 0, "(i != 0)", fn, 1750)) goto corrupt;
            bma->cur->bc_rec.b = *new_rec;
            if ((error = xfslib_btree_insert(bma->cur, &i))) goto done;
            if (xfs_btree_corrupt(bma->cur, i != 1, "(i != 1)", fn, 1758)) goto corrupt;
        }
        // Conversion cannot wait for the common check further down: the blocks it takes come out
        // of the delayed reservation, and the remainder's share is computed from what is left.
        if (xfs_bmap_needs_btree(ip, whichfork)) {
            tmp_rval = 0;
            error = xfs_bmap_fork_to_btree(bma->tp, ip, &bma->cur, 1, &tmp_rval, whichfork);
            rval |= tmp_rval;
            if (error) goto done;
        }
        temp = prev.br_blockcount - new_rec->br_blockcount;
        // With 8 blocks reserved and 1 used by the btree, 7 are left; if the remainder's worst
        // case is 5, it keeps 5. At the end the used block is added back to da_new, giving 6, and
        // 8 - 6 = 2 blocks return to the free count.
        da_new = startblockval(prev.br_startblock) - (bma->cur ? bma->cur->bc_bmap.allocated : 0);
        if (xfs_bmap_worst_indlen(ip, temp) < da_new) da_new = xfs_bmap_worst_indlen(ip, temp);
        prev.br_startoff = new_endoff;
        prev.br_blockcount = temp;
        prev.br_startblock = nullstartblock(da_new);
        // The remainder goes in after the new mapping. The insert moves the cursor onto it, so a
        // step back returns to the new mapping.
        xfs_iext_next(ifp, bma->icur);
        xfs_iext_insert(ip, bma->icur, &prev, state);
        xfs_iext_prev(ifp, bma->icur);
        break;
    case xfs_bmap_right_filling | xfs_bmap_right_contig:
        // The right neighbour grows downwards over the back of the range. Its start offset
        // changes, so the btree lookup needs the old copy, while the delayed range keeps its start
        // and only loses length.
        old = right;
        right.br_startoff = new_rec->br_startoff;
        right.br_startblock = new_rec->br_startblock;
        right.br_blockcount += new_rec->br_blockcount;
        temp = prev.br_blockcount - new_rec->br_blockcount;
        da_new = xfs_bmap_worst_indlen(ip, temp);
        if (da_new > startblockval(prev.br_startblock)) da_new = startblockval(prev.br_startblock);
        prev.br_blockcount = temp;
        prev.br_startblock = nullstartblock(da_new);
        // Again the shrinking entry is written before the growing one.
        xfs_iext_update_extent(ip, state, bma->icur, &prev);
        xfs_iext_next(ifp, bma->icur);
        xfs_iext_update_extent(ip, state, bma->icur, &right);
        if (!bma->cur) {
            rval = dext;
            break;
        }
        if ((error = xfs_bmbt_lookup_eq(bma->cur, &old, &i))) goto done;
        if (xfs_btree_corrupt(bma->cur, i != 1, "(i != 1)", fn, 1803)) goto corrupt;
        if ((error = xfs_bmbt_update(bma->cur, &right))) goto done;
        break;
    case xfs_bmap_right_filling:
        // The new mapping takes the back of the delayed range.
        temp = prev.br_blockcount - new_rec->br_blockcount;
        // For now the shortened range keeps its old reservation in the tree. It is written a
        // second time below, once the blocks used by the btree insert or the conversion are known.
        prev.br_blockcount = temp;
        xfs_iext_update_extent(ip, state, bma->icur, &prev);
        xfs_iext_next(ifp, bma->icur);
        xfs_iext_insert(ip, bma->icur, new_rec, state);
        ifp->if_nextents++;
        if (!bma->cur) {
            rval = xfs_ilog_core | dext;
        } else {
            rval = xfs_ilog_core;
            if ((error = xfs_bmbt_lookup_eq(bma->cur, new_rec, &i))) goto done;
            if (xfs_btree_corrupt(bma->cur, i != 0, "(i != 0)", fn, 1841)) goto corrupt;
            bma->cur->bc_rec.b = *new_rec;
            if ((error = xfslib_btree_insert(bma->cur, &i))) goto done;
            if (xfs_btree_corrupt(bma->cur, i != 1, "(i != 1)", fn, 1849)) goto corrupt;
        }
        if (xfs_bmap_needs_btree(ip, whichfork)) {
            tmp_rval = 0;
            error = xfs_bmap_fork_to_btree(bma->tp, ip, &bma->cur, 1, &tmp_rval, whichfork);
            rval |= tmp_rval;
            if (error) goto done;
        }
        da_new = startblockval(prev.br_startblock) - (bma->cur ? bma->cur->bc_bmap.allocated : 0);
        if (xfs_bmap_worst_indlen(ip, temp) < da_new) da_new = xfs_bmap_worst_indlen(ip, temp);
        prev.br_startblock = nullstartblock(da_new);
        // The cursor steps back to store the final reservation, then forward again so that it ends
        // on the new mapping.
        xfs_iext_prev(ifp, bma->icur);
        xfs_iext_update_extent(ip, state, bma->icur, &prev);
        xfs_iext_next(ifp, bma->icur);
        break;
    case 0: {
        // The middle: delayed pieces on both sides, each with the worst
        // case of its own length.
        temp = new_rec->br_startoff - prev.br_startoff;
        // For a delayed range at 100 with 50 blocks and a new mapping at 110 with 10, the front
        // keeps 10 blocks and the back is 150 - 120 = 30 blocks from offset 120.
        temp2 = prev.br_startoff + prev.br_blockcount - new_endoff;
        uint64_t lres = xfs_bmap_worst_indlen(ip, temp), rres = xfs_bmap_worst_indlen(ip, temp2);
        xfs_bmbt_irec back{new_endoff, nullstartblock(rres), temp2, prev.br_state};
        prev.br_blockcount = temp;
        prev.br_startblock = nullstartblock(lres);
        xfs_iext_update_extent(ip, state, bma->icur, &prev);
        xfs_iext_next(ifp, bma->icur);
        // Both inserts happen at the same place, so the back part goes in first and the new
        // mapping then lands in front of it, giving front, new, back with the cursor on the new
        // one.
        xfs_iext_insert(ip, bma->icur, &back, state);
        xfs_iext_insert(ip, bma->icur, new_rec, state);
        ifp->if_nextents++;
        // Two worst cases can add up to more than the one reservation they replace. The settlement
        // then comes out negative and takes the difference from the free count.
        da_new = lres + rres;
        if (!bma->cur) {
            rval = xfs_ilog_core | dext;
        } else {
            rval = xfs_ilog_core;
            if ((error = xfs_bmbt_lookup_eq(bma->cur, new_rec, &i))) goto done;
            if (xfs_btree_corrupt(bma->cur, i != 0, "(i != 0)", fn, 1930)) goto corrupt;
            bma->cur->bc_rec.b = *new_rec;
            if ((error = xfslib_btree_insert(bma->cur, &i))) goto done;
            if (xfs_btree_corrupt(bma->cur, i != 1, "(i != 1)", fn, 1938)) goto corrupt;
        }
        if (xfs_bmap_needs_btree(ip, whichfork)) {
            tmp_rval = 0;
            error = xfs_bmap_fork_to_btree(bma->tp, ip, &bma->cur, 1, &tmp_rval, whichfork);
            rval |= tmp_rval;
            if (error) goto done;
        }
        break;
    }
    default:
        // Other combinations cannot arise from a mapping inside PREV.
        break;
    }
    if (!(bma->flags & xfs_bmapi_normap)) xfs_rmap_map_extent(bma->tp, ip, whichfork, new_rec);
    // Catches the cases that did not convert above. Where a conversion was already done the fork
    // is in btree format and the test is false.
    if (xfs_bmap_needs_btree(ip, whichfork)) {
        tmp_rval = 0;
        error = xfs_bmap_fork_to_btree(bma->tp, ip, &bma->cur, da_old > 0, &tmp_rval, whichfork);
        bma->logflags |= tmp_rval;
        if (error) goto done;
    }
    // Btree blocks allocated on the way were paid for by the reservation, so they count as used
    // and must not be returned. With 4 reserved, none needed any more and 1 allocated, 3 go back.
    // Clearing the tally stops the same blocks from being charged again by a later call.
    if (bma->cur) {
        da_new += bma->cur->bc_bmap.allocated;
        bma->cur->bc_bmap.allocated = 0;
    }
    // The delayed range's reservation shrank (or grew): the difference goes
    // back to (or comes from) the free-block count.
    if (da_new != da_old) error = mod_fdblocks(mp, int64_t(da_old) - int64_t(da_new));
    goto done;
corrupt:
    error = -EFSCORRUPTED;
done:
    // The copy-on-write fork is kept in memory only, so changes to it give the inode nothing to
    // log.
    if (whichfork != xfs_cow_fork) bma->logflags |= rval;
    return error;
}

// ---- unwritten state changes --------------------------------------------------------------------

int xfs_bmap_add_extent_unwritten_real(xfs_trans *tp, xfs_inode *ip, int whichfork, xfs_iext_cursor *icur,
                                       xfs_btree_cur **curp, xfs_bmbt_irec *new_rec, int *logflagsp) {
    // Expects the cursor on a real mapping that covers new_rec, with new_rec carrying the same
    // blocks and the state wanted. All pieces are real, so each has a btree record and is counted.
    // The caller's log flags are reset first, not added to, and as in the other two functions the
    // cursor ends on the mapping that holds the converted range.
    const char *fn = "xfs_bmap_add_extent_unwritten_real";
    xfs_mount *mp = ip->i_mount;
    xfs_ifork *ifp = xfs_inode_fork(ip, whichfork);
    xfs_btree_cur *cur = *curp;
    int state = xfs_bmap_fork_state(whichfork);
    int rval = 0, error = 0, i;
    *logflagsp = 0;
    // Neighbours are compared with the state after the change. A neighbour can therefore merge
    // with the converted part even though its state differs from that of the mapping being
    // converted.
    int newext = new_rec->br_state;
    uint64_t new_endoff = new_rec->br_startoff + new_rec->br_blockcount;
    xfs_bmbt_irec prev, left{}, right{}, old, r[2];
    xfs_iext_get_extent(ifp, icur, &prev);
    if (prev.br_startoff == new_rec->br_startoff) state |= xfs_bmap_left_filling;
    if (prev.br_startoff + prev.br_blockcount == new_endoff) state |= xfs_bmap_right_filling;
    if (xfs_iext_peek_prev_extent(ifp, icur, &left)) {
        state |= xfs_bmap_left_valid;
        if (isnullstartblock(left.br_startblock)) state |= xfs_bmap_left_delay;
    }
    if ((state & xfs_bmap_left_valid) && !(state & xfs_bmap_left_delay) &&
        left.br_startoff + left.br_blockcount == new_rec->br_startoff &&
        left.br_startblock + left.br_blockcount == new_rec->br_startblock && left.br_state == newext &&
        left.br_blockcount + new_rec->br_blockcount <= xfs_max_bmbt_extlen &&
        xfs_bmap_same_rtgroup(ip, whichfork, &left, new_rec))
        state |= xfs_bmap_left_contig;
    if (xfs_iext_peek_next_extent(ifp, icur, &right)) {
        state |= xfs_bmap_right_valid;
        if (isnullstartblock(right.br_startblock)) state |= xfs_bmap_right_delay;
    }
    int all_left = xfs_bmap_left_contig | xfs_bmap_left_filling | xfs_bmap_right_filling;
    // As with the delayed case, the three-way length limit applies only when the whole mapping is
    // converted and the left neighbour joins as well.
    if ((state & xfs_bmap_right_valid) && !(state & xfs_bmap_right_delay) && new_endoff == right.br_startoff &&
        new_rec->br_startblock + new_rec->br_blockcount == right.br_startblock && newext == right.br_state &&
        new_rec->br_blockcount + right.br_blockcount <= xfs_max_bmbt_extlen &&
        ((state & all_left) != all_left ||
         left.br_blockcount + new_rec->br_blockcount + right.br_blockcount <= xfs_max_bmbt_extlen) &&
        xfs_bmap_same_rtgroup(ip, whichfork, new_rec, &right))
        state |= xfs_bmap_right_contig;

    int lf = xfs_bmap_left_filling, rf = xfs_bmap_right_filling, lc = xfs_bmap_left_contig,
        rc = xfs_bmap_right_contig;
    int dext = xfs_ilog_fext(xfs_data_fork);
    switch (state & (lf | rf | lc | rc)) {
    case xfs_bmap_left_filling | xfs_bmap_right_filling | xfs_bmap_left_contig | xfs_bmap_right_contig:
        // Left 0-3, converted 4-5 and right 6-8 become one mapping of 9 blocks. All three were
        // counted, so the count drops by two, where the delayed version drops one.
        left.br_blockcount += prev.br_blockcount + right.br_blockcount;
        xfs_iext_remove(ip, icur, state);
        xfs_iext_remove(ip, icur, state);
        xfs_iext_prev(ifp, icur);
        xfs_iext_update_extent(ip, state, icur, &left);
        ifp->if_nextents -= 2;
        if (!cur) {
            rval = xfs_ilog_core | dext;
            break;
        }
        rval = xfs_ilog_core;
        // Works from right to left: delete the right record, step back onto the converted one and
        // delete it, then step back onto the left record and stretch it. That order lets one
        // lookup serve all three.
        if ((error = xfs_bmbt_lookup_eq(cur, &right, &i))) goto done;
        if (xfs_btree_corrupt(cur, i != 1, "(i != 1)", fn, 2136)) goto corrupt;
        if ((error = xfs_btree_delete(cur, &i))) goto done;
        if (xfs_btree_corrupt(cur, i != 1, "(i != 1)", fn, 2143)) goto corrupt;
        if ((error = xfs_btree_decrement(cur, 0, &i))) goto done;
        if (xfs_btree_corrupt(cur, i != 1, "(i != 1)", fn, 2150)) goto corrupt;
        if ((error = xfs_btree_delete(cur, &i))) goto done;
        if (xfs_btree_corrupt(cur, i != 1, "(i != 1)", fn, 2157)) goto corrupt;
        if ((error = xfs_btree_decrement(cur, 0, &i))) goto done;
        if (xfs_btree_corrupt(cur, i != 1, "(i != 1)", fn, 2164)) goto corrupt;
        if ((error = xfs_bmbt_update(cur, &left))) goto done;
        break;
    case xfs_bmap_left_filling | xfs_bmap_right_filling | xfs_bmap_left_contig:
        left.br_blockcount += prev.br_blockcount;
        xfs_iext_remove(ip, icur, state);
        xfs_iext_prev(ifp, icur);
        xfs_iext_update_extent(ip, state, icur, &left);
        ifp->if_nextents--;
        if (!cur) {
            rval = xfs_ilog_core | dext;
            break;
        }
        rval = xfs_ilog_core;
        // prev has not been altered in this case, so it still matches the stored record and can be
        // used for the lookup directly.
        if ((error = xfs_bmbt_lookup_eq(cur, &prev, &i))) goto done;
        if (xfs_btree_corrupt(cur, i != 1, "(i != 1)", fn, 2193)) goto corrupt;
        if ((error = xfs_btree_delete(cur, &i))) goto done;
        if (xfs_btree_corrupt(cur, i != 1, "(i != 1)", fn, 2200)) goto corrupt;
        if ((error = xfs_btree_decrement(cur, 0, &i))) goto done;
        if (xfs_btree_corrupt(cur, i != 1, "(i != 1)", fn, 2207)) goto corrupt;
        if ((error = xfs_bmbt_update(cur, &left))) goto done;
        break;
    case xfs_bmap_left_filling | xfs_bmap_right_filling | xfs_bmap_right_contig:
        // The converted mapping keeps its start and takes in the right neighbour. The right record
        // is deleted, and stepping back reaches the converted one for the update.
        prev.br_blockcount += right.br_blockcount;
        prev.br_state = new_rec->br_state;
        xfs_iext_next(ifp, icur);
        xfs_iext_remove(ip, icur, state);
        xfs_iext_prev(ifp, icur);
        xfs_iext_update_extent(ip, state, icur, &prev);
        ifp->if_nextents--;
        if (!cur) {
            rval = xfs_ilog_core | dext;
            break;
        }
        rval = xfs_ilog_core;
        if ((error = xfs_bmbt_lookup_eq(cur, &right, &i))) goto done;
        if (xfs_btree_corrupt(cur, i != 1, "(i != 1)", fn, 2239)) goto corrupt;
        if ((error = xfs_btree_delete(cur, &i))) goto done;
        if (xfs_btree_corrupt(cur, i != 1, "(i != 1)", fn, 2246)) goto corrupt;
        if ((error = xfs_btree_decrement(cur, 0, &i))) goto done;
        if (xfs_btree_corrupt(cur, i != 1, "(i != 1)", fn, 2253)) goto corrupt;
        if ((error = xfs_bmbt_update(cur, &prev))) goto done;
        break;
    case xfs_bmap_left_filling | xfs_bmap_right_filling:
        // Nothing moves and the count stays; just the state flips. new_rec already has the new
        // state, but the lookup still finds the old record because the btree key is the file
        // offset alone.
        prev.br_state = new_rec->br_state;
        xfs_iext_update_extent(ip, state, icur, &prev);
        if (!cur) {
            rval = dext;
            break;
        }
        if ((error = xfs_bmbt_lookup_eq(cur, new_rec, &i))) goto done;
        if (xfs_btree_corrupt(cur, i != 1, "(i != 1)", fn, 2280)) goto corrupt;
        if ((error = xfs_bmbt_update(cur, &prev))) goto done;
        break;
    case xfs_bmap_left_filling | xfs_bmap_left_contig:
        left.br_blockcount += new_rec->br_blockcount;
        // A real mapping must advance its disk block together with its offset. From offset 10,
        // block 110, length 10, converting the first 4 leaves offset 14, block 114, length 6. The
        // btree still has it under offset 10, hence the saved copy.
        old = prev;
        prev.br_startoff += new_rec->br_blockcount;
        prev.br_startblock += new_rec->br_blockcount;
        prev.br_blockcount -= new_rec->br_blockcount;
        xfs_iext_update_extent(ip, state, icur, &prev);
        xfs_iext_prev(ifp, icur);
        xfs_iext_update_extent(ip, state, icur, &left);
        if (!cur) {
            rval = dext;
            break;
        }
        if ((error = xfs_bmbt_lookup_eq(cur, &old, &i))) goto done;
        if (xfs_btree_corrupt(cur, i != 1, "(i != 1)", fn, 2314)) goto corrupt;
        // The record found is the shrinking one, so it is cut first, and the left neighbour is
        // then one step back. Its start is unchanged, so no second lookup is needed.
        if ((error = xfs_bmbt_update(cur, &prev))) goto done;
        if ((error = xfs_btree_decrement(cur, 0, &i))) goto done;
        if ((error = xfs_bmbt_update(cur, &left))) goto done;
        break;
    case xfs_bmap_left_filling:
        old = prev;
        prev.br_startoff += new_rec->br_blockcount;
        prev.br_startblock += new_rec->br_blockcount;
        prev.br_blockcount -= new_rec->br_blockcount;
        // The slot keeps the unconverted back part, and inserting at the cursor puts the converted
        // front before it.
        xfs_iext_update_extent(ip, state, icur, &prev);
        xfs_iext_insert(ip, icur, new_rec, state);
        ifp->if_nextents++;
        if (!cur) {
            rval = xfs_ilog_core | dext;
            break;
        }
        rval = xfs_ilog_core;
        if ((error = xfs_bmbt_lookup_eq(cur, &old, &i))) goto done;
        if (xfs_btree_corrupt(cur, i != 1, "(i != 1)", fn, 2352)) goto corrupt;
        // After the update the cursor stands on the back part. An insert goes before the record at
        // the cursor, which is exactly where the converted front belongs, so no further lookup is
        // made.
        if ((error = xfs_bmbt_update(cur, &prev))) goto done;
        cur->bc_rec.b = *new_rec;
        if ((error = xfslib_btree_insert(cur, &i))) goto done;
        if (xfs_btree_corrupt(cur, i != 1, "(i != 1)", fn, 2363)) goto corrupt;
        break;
    case xfs_bmap_right_filling | xfs_bmap_right_contig:
        old = prev;
        // Only the length of the front part changes, so it keeps its btree key. The right
        // neighbour takes the converted blocks by moving its start down.
        prev.br_blockcount -= new_rec->br_blockcount;
        right.br_startoff = new_rec->br_startoff;
        right.br_startblock = new_rec->br_startblock;
        right.br_blockcount += new_rec->br_blockcount;
        xfs_iext_update_extent(ip, state, icur, &prev);
        xfs_iext_next(ifp, icur);
        xfs_iext_update_extent(ip, state, icur, &right);
        if (!cur) {
            rval = dext;
            break;
        }
        if ((error = xfs_bmbt_lookup_eq(cur, &old, &i))) goto done;
        if (xfs_btree_corrupt(cur, i != 1, "(i != 1)", fn, 2394)) goto corrupt;
        if ((error = xfs_bmbt_update(cur, &prev))) goto done;
        // The cursor is on the shortened front, and one step forward reaches the right neighbour's
        // record. That avoids a lookup by an offset that is about to change.
        if ((error = xfs_btree_increment(cur, 0, &i))) goto done;
        if ((error = xfs_bmbt_update(cur, &right))) goto done;
        break;
    case xfs_bmap_right_filling:
        old = prev;
        prev.br_blockcount -= new_rec->br_blockcount;
        // The shortened front keeps the slot, and the converted back is inserted after it by
        // stepping forward first.
        xfs_iext_update_extent(ip, state, icur, &prev);
        xfs_iext_next(ifp, icur);
        xfs_iext_insert(ip, icur, new_rec, state);
        ifp->if_nextents++;
        if (!cur) {
            rval = xfs_ilog_core | dext;
            break;
        }
        rval = xfs_ilog_core;
        if ((error = xfs_bmbt_lookup_eq(cur, &old, &i))) goto done;
        if (xfs_btree_corrupt(cur, i != 1, "(i != 1)", fn, 2431)) goto corrupt;
        if ((error = xfs_bmbt_update(cur, &prev))) goto done;
        // Inserting right away would put the new record before the shortened front. This lookup
        // must miss, and in doing so moves the cursor to the place after it.
        if ((error = xfs_bmbt_lookup_eq(cur, new_rec, &i))) goto done;
        if (xfs_btree_corrupt(cur, i != 0, "(i != 0)", fn, 2442)) goto corrupt;
        cur->bc_rec.b = *new_rec;
        if ((error = xfslib_btree_insert(cur, &i))) goto done;
        if (xfs_btree_corrupt(cur, i != 1, "(i != 1)", fn, 2449)) goto corrupt;
        break;
    case 0:
        // The middle: PREV keeps its front, the new state sits between it
        // and a back part in PREV's state.
        old = prev;
        // Converting offset 110 for 10 blocks inside a mapping at offset 100, block 1000, length
        // 50 leaves a front of 10 blocks, the converted part at block 1010, and a back part at
        // offset 120, block 1020, with 150 - 120 = 30 blocks.
        prev.br_blockcount = new_rec->br_startoff - prev.br_startoff;
        r[0] = *new_rec;
        r[1] = {new_endoff, new_rec->br_startblock + new_rec->br_blockcount,
                old.br_startoff + old.br_blockcount - new_endoff, old.br_state};
        xfs_iext_update_extent(ip, state, icur, &prev);
        xfs_iext_next(ifp, icur);
        // The later part is inserted first, so the converted part then goes in ahead of it and the
        // cursor rests there. One mapping became three, hence the count of two more.
        xfs_iext_insert(ip, icur, &r[1], state);
        xfs_iext_insert(ip, icur, &r[0], state);
        ifp->if_nextents += 2;
        if (!cur) {
            rval = xfs_ilog_core | dext;
            break;
        }
        rval = xfs_ilog_core;
        // A btree insert goes before the record at the cursor: the found
        // record becomes the back part and the front goes in before it.
        if ((error = xfs_bmbt_lookup_eq(cur, &old, &i))) goto done;
        if (xfs_btree_corrupt(cur, i != 1, "(i != 1)", fn, 2486)) goto corrupt;
        if ((error = xfs_bmbt_update(cur, &r[1]))) goto done;
        cur->bc_rec.b = prev;
        if ((error = xfslib_btree_insert(cur, &i))) goto done;
        if (xfs_btree_corrupt(cur, i != 1, "(i != 1)", fn, 2499)) goto corrupt;
        // With the front and back records in place, the offset of the converted part must not be
        // found. The miss leaves the cursor between the two, ready for the third record.
        if ((error = xfs_bmbt_lookup_eq(cur, new_rec, &i))) goto done;
        if (xfs_btree_corrupt(cur, i != 0, "(i != 0)", fn, 2512)) goto corrupt;
        cur->bc_rec.b = *new_rec;
        if ((error = xfslib_btree_insert(cur, &i))) goto done;
        if (xfs_btree_corrupt(cur, i != 1, "(i != 1)", fn, 2520)) goto corrupt;
        break;
    default:
        break;
    }
    // The reverse mapping changes state for the converted blocks alone, not for the merged
    // neighbours or the unconverted rest.
    xfs_rmap_convert_extent(mp, tp, ip, whichfork, new_rec);
    // Splitting can add up to two mappings, so a fork in extents format may just have outgrown the
    // inode. Merges only lower the count.
    if (xfs_bmap_needs_btree(ip, whichfork)) {
        int tmp = 0;
        error = xfs_bmap_fork_to_btree(tp, ip, curp, 0, &tmp, whichfork);
        *logflagsp |= tmp;
        cur = *curp;
        if (error) goto done;
    }
    // No delayed reservation backs this change, so the allocation tally is simply dropped.
    if (cur) cur->bc_bmap.allocated = 0;
    goto done;
// The extent tree has already been changed by the time a btree mismatch is noticed, and nothing
// here rolls it back. The flags gathered so far are still handed to the caller along with the
// error.
corrupt:
    error = -EFSCORRUPTED;
done:
    *logflagsp |= rval;
    return error;
}

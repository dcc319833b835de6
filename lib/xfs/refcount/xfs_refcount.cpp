// Reference-count changes in an AG's btree: records are split at the ends
// of a range, merged with neighbours whose count the range will reach, and
// adjusted record by record; a gap in the btree stands for count one, a
// count falling to one drops its record and one falling to zero frees the
// blocks. A long adjustment stops while the transaction still has log
// room, and the deferred work continues it in the next transaction. Also
// the search for shared blocks and the record queries.
#include "xfs_refcount.h"

#include "ag/xfs_ag_resv.h"
#include "alloc/xfs_alloc.h"
#include "base/xfs_report.h"
#include "base/xfs_util.h"
#include "buffers/xfs_buf.h"
#include "format/xfs_ag.h"
#include "format/xfs_group.h"
#include "format/xfs_mount.h"
#include "xfs_refcount_btree.h"
#include "trans/xfs_trans.h"
#include "trans/xfs_trans_resv.h"

// Raises or lowers the reference counts of a block range and answers questions about shared
// blocks. An adjustment splits records at both ends of the range, merges what it can into the
// neighbours, and then walks the remaining records and gaps. The start and length are passed by
// pointer and move past blocks as they are dealt with, so a length left over after success is the
// work still to do. Operation and shape-change counters in the cursor link these steps to the log
// space check. Much of the code depends on where the previous lookup, insert or delete left the
// cursor.
constexpr uint32_t nullagbno = 0xFFFFFFFFu;
// Log bytes charged for each operation counted in nr_ops, used by xfs_refcount_still_have_space.
constexpr uint32_t refcount_item_overhead = 32;

// A start of nullagbno marks a neighbour or centre piece that find_left or find_right did not
// find.
static bool valid(const xfs_refcount_irec &r) { return r.rc_startblock != nullagbno; }

// ---- single records ---------------------------------------------------------------------

static int lookup(xfs_btree_cur *cur, int dir, uint32_t domain, uint32_t bno, int *stat) {
    // Only the domain and start block matter for the search; the length and count are
    // placeholders.
    cur->bc_rec.rc = {bno, 0, 0, domain};
    return xfslib_btree_lookup(cur, dir, stat);
}

// Positions the cursor on the last record starting at or before bno. That record may end before
// bno or belong to another domain, so callers have to check both.
int xfs_refcount_lookup_le(xfs_btree_cur *cur, uint32_t domain, uint32_t bno, int *stat) {
    return lookup(cur, xfs_lookup_le, domain, bno, stat);
}
int xfs_refcount_lookup_ge(xfs_btree_cur *cur, uint32_t domain, uint32_t bno, int *stat) {
    return lookup(cur, xfs_lookup_ge, domain, bno, stat);
}
int xfs_refcount_lookup_eq(xfs_btree_cur *cur, uint32_t domain, uint32_t bno, int *stat) {
    return lookup(cur, xfs_lookup_eq, domain, bno, stat);
}

// Returns -EFSCORRUPTED in all cases, so a caller can report a bad record and fail in one step.
static int complain(xfs_btree_cur *cur, xfs_failaddr_t fa, const xfs_refcount_irec *irec) {
    xfs_message(xfs_msg_warn, "Refcount BTree record corruption in AG %d detected at %p!",
                int(cur->bc_group->xg_gno), fa);
    xfs_message(xfs_msg_warn, "Start block 0x%x, block count 0x%x, references 0x%x", irec->rc_startblock,
                irec->rc_blockcount, irec->rc_refcount);
    xfs_health_mark_btree(cur);
    return -EFSCORRUPTED;
}

static int decode_checked(xfs_btree_cur *cur, const xfs_btree_rec *rec, xfs_refcount_irec *irec) {
    xfs_refcount_btrec_to_irec(rec, irec);
    xfs_failaddr_t fa = xfs_refcount_rec_check(to_perag(cur->bc_group), irec);
    return fa ? complain(cur, fa, irec) : 0;
}

int xfs_refcount_get_rec(xfs_btree_cur *cur, xfs_refcount_irec *irec, int *stat) {
    xfs_btree_rec *rec;
    int error = xfs_btree_get_rec(cur, &rec, stat);
    // With no record at the cursor this returns 0 and leaves irec untouched, so callers must look
    // at stat before using it.
    if (error || !*stat) return error;
    return decode_checked(cur, rec, irec);
}

// Overwrites the record under the cursor, so a lookup must have put the cursor there. The new
// values go through bc_rec because rec_from_cursor builds the disk form from it.
int xfs_refcount_update(xfs_btree_cur *cur, const xfs_refcount_irec *irec) {
    xfs_btree_rec rec;
    cur->bc_rec.rc = *irec;
    cur->bc_ops->rec_from_cursor(cur, &rec);
    return xfs_btree_update_record(cur, &rec);
}

// The record goes in at the cursor's position, which a lookup must have set beforehand. An insert
// that reports nothing inserted is treated as corruption.
int xfs_refcount_insert(xfs_btree_cur *cur, const xfs_refcount_irec *irec, int *stat) {
    cur->bc_rec.rc = *irec;
    int error = xfslib_btree_insert(cur, stat);
    if (error) return error;
    if (xfs_btree_corrupt(cur, *stat != 1, "(*i != 1)", "xfs_refcount_insert", __LINE__)) return -EFSCORRUPTED;
    return 0;
}

int xfs_refcount_delete(xfs_btree_cur *cur, int *stat) {
    const char *fn = "xfs_refcount_delete";
    xfs_refcount_irec irec;
    int found_rec;
    // The record is read first because its start block is needed to reposition the cursor after
    // the delete.
    int error = xfs_refcount_get_rec(cur, &irec, &found_rec);
    if (error) return error;
    if (xfs_btree_corrupt(cur, found_rec != 1, "(found_rec != 1)", fn, __LINE__)) return -EFSCORRUPTED;
    error = xfs_btree_delete(cur, stat);
    if (error) return error;
    if (xfs_btree_corrupt(cur, *stat != 1, "(*i != 1)", fn, __LINE__)) return -EFSCORRUPTED;
    // Leaves the cursor on the record after the deleted one, which the centre merge and
    // adjust_loop depend on. Whether such a record exists goes to a local variable, so stat still
    // reports the delete.
    return xfs_refcount_lookup_ge(cur, irec.rc_domain, irec.rc_startblock, &found_rec);
}

// A record read at the cursor, which must be there.
static int read_at(xfs_btree_cur *cur, xfs_refcount_irec *irec, const char *func, int line) {
    int found;
    int error = xfs_refcount_get_rec(cur, irec, &found);
    if (error) return error;
    if (xfs_btree_corrupt(cur, found != 1, "(found_rec != 1)", func, line)) return -EFSCORRUPTED;
    return 0;
}

// ---- splitting and merging ------------------------------------------------------------------

int xfs_refcount_split_extent(xfs_btree_cur *cur, uint32_t domain, uint32_t agbno, bool *shape_changed) {
    const char *fn = "xfs_refcount_split_extent";
    *shape_changed = false;
    int found;
    int error = xfs_refcount_lookup_le(cur, domain, agbno, &found);
    if (error || !found) return error;
    xfs_refcount_irec rcext;
    if ((error = read_at(cur, &rcext, fn, __LINE__))) return error;
    if (rcext.rc_domain != domain) return 0;
    // Only a record with agbno strictly inside is split. For a record at 10 with length 10, block
    // 15 splits it, while 10 and 20 already lie on its edges.
    if (rcext.rc_startblock == agbno || uint64_t(rcext.rc_startblock) + rcext.rc_blockcount <= agbno) return 0;
    *shape_changed = true;
    // The found record keeps the part from agbno on; the part before goes
    // in before it.
    xfs_refcount_irec tmp = rcext;
    // For the record at 10 with length 10 and a split at 15, the record in place becomes 15 with
    // length 5, then 10 with length 5 is inserted. Shrinking first keeps the two from overlapping
    // in the btree, and both keep the old count.
    tmp.rc_startblock = agbno;
    tmp.rc_blockcount -= agbno - rcext.rc_startblock;
    if ((error = xfs_refcount_update(cur, &tmp))) return error;
    tmp = rcext;
    tmp.rc_blockcount = agbno - rcext.rc_startblock;
    error = xfs_refcount_insert(cur, &tmp, &found);
    if (error) return error;
    return xfs_btree_corrupt(cur, found != 1, "(found_rec != 1)", fn, __LINE__) ? -EFSCORRUPTED : 0;
}

// Finds the record that ends exactly where the range starts, and the first piece of the range
// itself. That piece is either a real record or a made-up one of count one standing for a gap.
static int find_left(xfs_btree_cur *cur, xfs_refcount_irec *left, xfs_refcount_irec *cleft, uint32_t domain,
                     uint32_t agbno, uint32_t aglen) {
    const char *fn = "xfs_refcount_find_left_extents";
    left->rc_startblock = cleft->rc_startblock = nullagbno;
    int found;
    int error = xfs_refcount_lookup_le(cur, domain, agbno - 1, &found);
    if (error || !found) return error;
    xfs_refcount_irec tmp;
    if ((error = read_at(cur, &tmp, fn, __LINE__))) return error;
    // A record in the other domain, or one that does not touch the range, cannot be merged, so
    // both results stay unset.
    if (tmp.rc_domain != domain || uint64_t(tmp.rc_startblock) + tmp.rc_blockcount != agbno) return 0;
    *left = tmp;
    if ((error = xfs_btree_increment(cur, 0, &found))) return error;
    // When no later record exists in this domain, the whole range is a gap of count one.
    if (found) {
        if ((error = read_at(cur, &tmp, fn, __LINE__))) return error;
        if (tmp.rc_domain == domain) {
            // The split at the end of the range has already been made, so a record starting here
            // does not run past that end.
            if (tmp.rc_startblock == agbno) {
                *cleft = tmp;
            } else {
                // The gap ends at the next record or at the end of the range, whichever comes
                // first. For 100 with length 20, a next record at 108 gives a piece of 8 blocks,
                // and one at 130 gives all 20.
                uint32_t gap = tmp.rc_startblock - agbno;
                *cleft = {agbno, aglen < gap ? aglen : gap, 1, domain};
            }
            return 0;
        }
    }
    *cleft = {agbno, aglen, 1, domain};
    return 0;
}

// Mirror image of find_left: the neighbour must start exactly where the range ends, and the centre
// piece is the last one in the range.
static int find_right(xfs_btree_cur *cur, xfs_refcount_irec *right, xfs_refcount_irec *cright, uint32_t domain,
                      uint32_t agbno, uint32_t aglen) {
    const char *fn = "xfs_refcount_find_right_extents";
    right->rc_startblock = cright->rc_startblock = nullagbno;
    int found;
    int error = xfs_refcount_lookup_ge(cur, domain, agbno + aglen, &found);
    if (error || !found) return error;
    xfs_refcount_irec tmp;
    if ((error = read_at(cur, &tmp, fn, __LINE__))) return error;
    if (tmp.rc_domain != domain || tmp.rc_startblock != agbno + aglen) return 0;
    *right = tmp;
    if ((error = xfs_btree_decrement(cur, 0, &found))) return error;
    if (found) {
        if ((error = read_at(cur, &tmp, fn, __LINE__))) return error;
        if (tmp.rc_domain == domain) {
            uint32_t tend = tmp.rc_startblock + tmp.rc_blockcount;
            if (tend == agbno + aglen) {
                *cright = tmp;
            } else {
                // The gap starts after the previous record, but not before the range. For 100 with
                // length 20, a previous record ending at 112 gives 112 with length 8, and one
                // ending at 90 gives 100 with length 20.
                uint32_t from = tend > agbno ? tend : agbno;
                *cright = {from, right->rc_startblock - from, 1, domain};
            }
            return 0;
        }
    }
    *cright = {agbno, aglen, 1, domain};
    return 0;
}

// The count a centre record will have after the adjustment (a pinned
// count stays pinned).
static uint32_t new_count(const xfs_refcount_irec &r, int adj) {
    return r.rc_refcount == xfs_refc_count_max ? xfs_refc_count_max : uint32_t(int64_t(r.rc_refcount) + adj);
}

// Looks up a record and deletes it when it is really in the btree (a
// count of one in the shared domain is only synthesized).
static int drop_centre(xfs_btree_cur *cur, const xfs_refcount_irec &r, const char *fn) {
    if (r.rc_refcount <= 1) return 0;
    int found;
    int error = xfs_refcount_lookup_le(cur, r.rc_domain, r.rc_startblock, &found);
    if (error) return error;
    if (xfs_btree_corrupt(cur, found != 1, "(found_rec != 1)", fn, __LINE__)) return -EFSCORRUPTED;
    error = xfs_refcount_delete(cur, &found);
    if (error) return error;
    return xfs_btree_corrupt(cur, found != 1, "(found_rec != 1)", fn, __LINE__) ? -EFSCORRUPTED : 0;
}

// Finds the record that starts at `at` and overwrites it with r.
static int rewrite(xfs_btree_cur *cur, uint32_t at, const xfs_refcount_irec &r, const char *fn) {
    int found;
    // Searches by the old start, since r may already carry a new one, as it does when a right
    // neighbour grows downwards.
    int error = xfs_refcount_lookup_le(cur, r.rc_domain, at, &found);
    if (error) return error;
    if (xfs_btree_corrupt(cur, found != 1, "(found_rec != 1)", fn, __LINE__)) return -EFSCORRUPTED;
    return xfs_refcount_update(cur, &r);
}

// Joins pieces of the range to neighbours that already have the count the piece is about to get.
// Merged blocks are thereby adjusted, so they are taken out of agbno and aglen and must not be
// adjusted again.
int xfs_refcount_merge_extents(xfs_btree_cur *cur, uint32_t domain, uint32_t *agbno, uint32_t *aglen, int adj,
                               bool *shape_changed) {
    *shape_changed = false;
    xfs_refcount_irec left, cleft, right, cright;
    int error = find_left(cur, &left, &cleft, domain, *agbno, *aglen);
    if (error) return error;
    error = find_right(cur, &right, &cright, domain, *agbno, *aglen);
    if (error) return error;
    if (!valid(left) && !valid(right)) return 0;
    // True when the first and last pieces are the same one, which then fills the whole range.
    bool cequal = cleft.rc_startblock == cright.rc_startblock && cleft.rc_blockcount == cright.rc_blockcount;
    // Summed in 64 bits so that the test against the maximum record length cannot be fooled by
    // wrap-around.
    uint64_t ulen = uint64_t(left.rc_blockcount) + cleft.rc_blockcount + right.rc_blockcount;
    // With an adjustment of +1, a left record at 90 with length 10 and count 3, a centre at 100
    // with length 5 and count 2, and a right record at 105 with length 5 and count 3 become one
    // record at 90 with length 20 and count 3.
    if (valid(left) && valid(cleft) && valid(cright) && valid(right) && cequal &&
        left.rc_refcount == new_count(cleft, adj) && right.rc_refcount == new_count(cleft, adj) &&
        ulen <= xfs_refc_len_max) {
        // LEFT + CLEFT + RIGHT become one record.
        const char *fn = "xfs_refcount_merge_center_extents";
        *shape_changed = true;
        int found;
        // If the centre is a real record, the search lands on it; if it is only a gap, it lands on
        // the right neighbour.
        if ((error = xfs_refcount_lookup_ge(cur, cleft.rc_domain, cleft.rc_startblock, &found))) return error;
        if (xfs_btree_corrupt(cur, found != 1, "(found_rec != 1)", fn, __LINE__)) return -EFSCORRUPTED;
        if ((error = xfs_refcount_delete(cur, &found))) return error;
        if (xfs_btree_corrupt(cur, found != 1, "(found_rec != 1)", fn, __LINE__)) return -EFSCORRUPTED;
        // A real centre was removed by the first delete, which left the cursor on the right
        // neighbour, so a second delete removes that. For a gap, the first delete already took the
        // right neighbour.
        if (cleft.rc_refcount > 1) {
            if ((error = xfs_refcount_delete(cur, &found))) return error;
            if (xfs_btree_corrupt(cur, found != 1, "(found_rec != 1)", fn, __LINE__)) return -EFSCORRUPTED;
        }
        left.rc_blockcount = uint32_t(ulen);
        // The left record grows only after the others are gone, so that no two records cover the
        // same blocks.
        if ((error = rewrite(cur, left.rc_startblock, left, fn))) return error;
        *aglen = 0;
        return 0;
    }
    ulen = uint64_t(left.rc_blockcount) + cleft.rc_blockcount;
    // With +1, a left record at 90 with length 10 and count 2 absorbs a gap of 8 blocks at 100. It
    // becomes 90 with length 18, and the range then starts at 108.
    if (valid(left) && valid(cleft) && left.rc_refcount == new_count(cleft, adj) && ulen <= xfs_refc_len_max) {
        const char *fn = "xfs_refcount_merge_left_extent";
        *shape_changed = true;
        if ((error = drop_centre(cur, cleft, fn))) return error;
        left.rc_blockcount += cleft.rc_blockcount;
        if ((error = rewrite(cur, left.rc_startblock, left, fn))) return error;
        *agbno += cleft.rc_blockcount;
        *aglen -= cleft.rc_blockcount;
        // CLEFT was CRIGHT too: nothing is left to merge on the right.
        if (cequal) return 0;
    }
    ulen = uint64_t(right.rc_blockcount) + cright.rc_blockcount;
    // Also reached after a left merge, when the last piece is a different one from the piece
    // already absorbed. Blocks leave the tail of the range here, so only the length shrinks and
    // the start stays.
    if (valid(right) && valid(cright) && right.rc_refcount == new_count(cright, adj) && ulen <= xfs_refc_len_max) {
        const char *fn = "xfs_refcount_merge_right_extent";
        *shape_changed = true;
        if ((error = drop_centre(cur, cright, fn))) return error;
        // The btree still holds the record under its old start, which is needed to find it once
        // the start has been moved down.
        uint32_t at = right.rc_startblock;
        right.rc_startblock -= cright.rc_blockcount;
        right.rc_blockcount += cright.rc_blockcount;
        if ((error = rewrite(cur, at, right, fn))) return error;
        *aglen -= cright.rc_blockcount;
    }
    return 0;
}

// ---- adjusting ------------------------------------------------------------------------------------

bool xfs_refcount_still_have_space(xfs_btree_cur *cur) {
    // The first operation is let through whatever the space, so a transaction that continues the
    // work makes some progress.
    if (cur->bc_refc.nr_ops == 0) return true;
    xfs_mount *mp = cur->bc_mount;
    // Sets aside log space for btree blocks: an amount that grows with the shape changes so far,
    // plus one block per possible level, converted to bytes below.
    uint64_t overhead = uint64_t(xfs_calc_allocfree_blocks(mp, cur->bc_refc.shape_changes)) + mp->m_refc_maxlevels;
    overhead *= mp->m_sb.sb_blocksize;
    uint64_t res = cur->bc_trans->t_log_res;
    // Tested before the subtraction, which would otherwise wrap to a huge unsigned value.
    if (res < overhead) return false;
    // The rest must exceed what the counted operations need: with 3200 bytes left, 99 operations
    // may go on, while 100 need exactly 3200 and stop.
    return res - overhead > uint64_t(cur->bc_refc.nr_ops) * refcount_item_overhead;
}

// Converts the AG block to a filesystem block and queues the extent on the transaction, leaving
// the actual freeing to later work.
static int free_blocks(xfs_btree_cur *cur, uint32_t agbno, uint32_t len) {
    uint64_t fsb = xfs_agb_to_fsb(cur->bc_mount, cur->bc_group->xg_gno, agbno);
    return xfs_queue_extent_free(cur->bc_trans, fsb, len, nullptr, xfs_ag_resv_none, 0);
}

static int adjust_loop(xfs_btree_cur *cur, uint32_t *agbno, uint32_t *aglen, int adj) {
    const char *fn = "xfs_refcount_adjust_extents";
    xfs_mount *mp = cur->bc_mount;
    int found_rec, found_tmp;
    int error = xfs_refcount_lookup_ge(cur, xfs_refc_domain_shared, *agbno, &found_rec);
    if (error) return error;
    // Running short of log space ends the loop without an error; agbno and aglen then describe the
    // part not yet done.
    while (*aglen > 0 && xfs_refcount_still_have_space(cur)) {
        xfs_refcount_irec ext;
        error = xfs_refcount_get_rec(cur, &ext, &found_rec);
        if (error) return error;
        // Past the last shared record, an empty one at the end of the AG stands in, so the rest of
        // the range is handled as a gap.
        if (!found_rec || ext.rc_domain != xfs_refc_domain_shared)
            ext = {mp->m_sb.sb_agblocks, 0, 0, xfs_refc_domain_shared};
        if (ext.rc_startblock != *agbno) {
            // A gap stands for count one.
            uint32_t gap = ext.rc_startblock - *agbno;
            // For 100 with 20 blocks to go and the next record at 108, the gap is 8 blocks.
            // Raising gives them a new record of count 2; lowering gives count 0, and the blocks
            // are freed without touching the btree.
            xfs_refcount_irec tmp{*agbno, *aglen < gap ? *aglen : gap, uint32_t(1 + adj), xfs_refc_domain_shared};
            cur->bc_refc.nr_ops++;
            if (tmp.rc_refcount) {
                error = xfs_refcount_insert(cur, &tmp, &found_tmp);
                if (error) return error;
                if (xfs_btree_corrupt(cur, found_tmp != 1, "(found_tmp != 1)", fn, __LINE__)) return -EFSCORRUPTED;
            } else {
                error = free_blocks(cur, tmp.rc_startblock, tmp.rc_blockcount);
                if (error) return error;
            }
            *agbno += tmp.rc_blockcount;
            *aglen -= tmp.rc_blockcount;
            // Space is checked again because the gap used up one operation and the record behind
            // it needs another.
            if (*aglen == 0 || !xfs_refcount_still_have_space(cur)) break;
            // An insert moves the cursor, so it has to be put back on the record already held in
            // ext, which now starts at agbno.
            error = xfs_refcount_lookup_ge(cur, xfs_refc_domain_shared, *agbno, &found_rec);
            if (error) return error;
        }
        if (xfs_btree_corrupt(cur, ext.rc_blockcount == 0, "(ext.rc_blockcount == 0)", fn, __LINE__) ||
            xfs_btree_corrupt(cur, ext.rc_blockcount > *aglen, "(ext.rc_blockcount > *aglen)", fn, __LINE__))
            return -EFSCORRUPTED;
        bool deleted = false;
        // A pinned record is stepped over unchanged and costs no operation, though its blocks
        // still count as done.
        if (ext.rc_refcount != xfs_refc_count_max) {
            ext.rc_refcount = uint32_t(int64_t(ext.rc_refcount) + adj);
            cur->bc_refc.nr_ops++;
            if (ext.rc_refcount > 1) {
                error = xfs_refcount_update(cur, &ext);
            } else if (ext.rc_refcount == 1) {
                // Count one is expressed by having no record, so the record goes instead of being
                // rewritten.
                error = xfs_refcount_delete(cur, &found_rec);
                if (!error && xfs_btree_corrupt(cur, found_rec != 1, "(found_rec != 1)", fn, __LINE__))
                    error = -EFSCORRUPTED;
                deleted = true;
            } else {
                error = free_blocks(cur, ext.rc_startblock, ext.rc_blockcount);
            }
            if (error) return error;
        }
        // xfs_refcount_delete has already moved the cursor to the next record; another step would
        // skip one.
        if (!deleted) {
            error = xfs_btree_increment(cur, 0, &found_rec);
            if (error) return error;
        }
        *agbno += ext.rc_blockcount;
        *aglen -= ext.rc_blockcount;
    }
    return 0;
}

int xfs_refcount_adjust_extents(xfs_btree_cur *cur, uint32_t *agbno, uint32_t *aglen, int adj) {
    bool a, b, c;
    // Both splits come before the merge, so that the pieces found next to the neighbours lie
    // wholly inside the range. They also use the original bounds, which the merge may change.
    int error = xfs_refcount_split_extent(cur, xfs_refc_domain_shared, *agbno, &a);
    if (!error) error = xfs_refcount_split_extent(cur, xfs_refc_domain_shared, *agbno + *aglen, &b);
    if (!error) error = xfs_refcount_merge_extents(cur, xfs_refc_domain_shared, agbno, aglen, adj, &c);
    if (error) return error;
    // Counts once however many of the three steps changed the btree, and raises the log space that
    // adjust_loop holds back.
    if (a || b || c) cur->bc_refc.shape_changes++;
    // A merge may have absorbed the whole range, leaving nothing to walk.
    if (*aglen == 0) return 0;
    return adjust_loop(cur, agbno, aglen, adj);
}

// ---- queries ------------------------------------------------------------------------------------------

int xfs_refcount_find_shared(xfs_btree_cur *cur, uint32_t agbno, uint32_t aglen, uint32_t *fbno, uint32_t *flen,
                             bool find_end_of_shared) {
    // A start of nullagbno with length 0 is the answer when nothing in the range is shared, and
    // every early return without a hit relies on it being set first.
    const char *fn = "xfs_refcount_find_shared";
    *fbno = nullagbno;
    *flen = 0;
    int have, i;
    int error = xfs_refcount_lookup_le(cur, xfs_refc_domain_shared, agbno, &have);
    if (error) return error;
    // No record starts at or before agbno, so the first one after it is tried.
    if (!have) {
        if ((error = xfs_btree_increment(cur, 0, &have))) return error;
        if (!have) return 0;
    }
    xfs_refcount_irec tmp;
    auto read = [&]() {
        int e = xfs_refcount_get_rec(cur, &tmp, &i);
        if (!e && xfs_btree_corrupt(cur, i != 1, "(i != 1)", fn, __LINE__)) e = -EFSCORRUPTED;
        return e;
    };
    if ((error = read())) return error;
    if (tmp.rc_domain != xfs_refc_domain_shared) return 0;
    // The record found lies wholly before the range, so the next one is the first that can overlap
    // it.
    if (uint64_t(tmp.rc_startblock) + tmp.rc_blockcount <= agbno) {
        if ((error = xfs_btree_increment(cur, 0, &have))) return error;
        if (!have) return 0;
        if ((error = read())) return error;
        if (tmp.rc_domain != xfs_refc_domain_shared) return 0;
    }
    uint64_t end = uint64_t(agbno) + aglen;
    if (tmp.rc_startblock >= end) return 0;
    // Cuts off the part before the range: a record at 90 with length 20 seen from block 100
    // becomes 100 with length 10.
    if (tmp.rc_startblock < agbno) {
        tmp.rc_blockcount -= agbno - tmp.rc_startblock;
        tmp.rc_startblock = agbno;
    }
    *fbno = tmp.rc_startblock;
    *flen = uint32_t(tmp.rc_blockcount < end - *fbno ? tmp.rc_blockcount : end - *fbno);
    // Without the flag the answer stops at the end of the first record, even if the next one
    // touches it.
    if (!find_end_of_shared) return 0;
    // Neighbouring records with different counts are all shared, so touching ones extend the
    // answer until a gap or the end of the range. With an end of 120, a hit at 100 with length 10
    // followed by a record at 110 with length 30 gives length 20.
    while (*fbno + uint64_t(*flen) < end) {
        if ((error = xfs_btree_increment(cur, 0, &have))) return error;
        if (!have) break;
        if ((error = read())) return error;
        if (tmp.rc_domain != xfs_refc_domain_shared || tmp.rc_startblock >= end ||
            tmp.rc_startblock != *fbno + *flen)
            break;
        uint64_t grown = uint64_t(*flen) + tmp.rc_blockcount;
        *flen = uint32_t(grown < end - *fbno ? grown : end - *fbno);
    }
    return 0;
}

int xfs_refcount_has_records(xfs_btree_cur *cur, uint32_t domain, uint32_t bno, uint32_t len, int *outcome) {
    xfs_btree_irec low{}, high{};
    low.rc = {bno, 0, 0, domain};
    // The upper key is the last block, not the one after it: 100 with length 8 searches 100 to
    // 107. The length must therefore be at least one.
    high.rc = {bno + len - 1, 0, 0, domain};
    return xfs_btree_range_coverage(cur, &low, &high, nullptr, outcome);
}

// Carries the caller's callback and its argument through the single untyped pointer of the btree
// walk.
struct query_ctx {
    xfs_refcount_query_range_fn fn;
    void *priv;
};

static int xfs_refcount_query_record(xfs_btree_cur *cur, const xfs_btree_rec *rec, void *priv) {
    query_ctx *q = static_cast<query_ctx *>(priv);
    xfs_refcount_irec irec;
    // The callback sees only records that passed the checks; a bad one is reported and its error
    // returned instead.
    int error = decode_checked(cur, rec, &irec);
    return error ? error : q->fn(cur, &irec, q->priv);
}

int xfs_refcount_query_range(xfs_btree_cur *cur, const xfs_refcount_irec *low, const xfs_refcount_irec *high,
                             xfs_refcount_query_range_fn fn, void *priv) {
    // Lives on this stack frame, so it is valid only while the walk below is running.
    query_ctx q{fn, priv};
    xfs_btree_irec lo{}, hi{};
    lo.rc = *low;
    hi.rc = *high;
    return xfs_btree_query_range(cur, &lo, &hi, xfs_refcount_query_record, &q);
}

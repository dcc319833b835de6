// Reverse-mapping changes in an AG's btree: map and unmap keep at most one
// record per block and merge with neighbours of the same owner; the shared
// variants serve reflinked file data, whose records overlap, and so find
// records by exact key; conversion flips the unwritten state of part of a
// record, merging with neighbours already in the new state. Every check
// that fails is corruption (-117): the caller's transaction is cancelled.
#include "xfs_rmap.h"

#include <cstring>

#include "xfs_alloc.h"
#include "xfs_rmap_btree.h"
#include "base/xfs_report.h"
#include "base/xfs_util.h"
#include "buffers/xfs_buf.h"
#include "format/xfs_ag.h"
#include "format/xfs_group.h"
#include "format/xfs_mount.h"
#include "trans/xfs_trans.h"

// Longest extent one record can hold, since rm_blockcount has 32 bits. It is kept in 64 bits so
// that sums of several lengths can be compared with it before they wrap.
constexpr uint64_t rmap_len_max = 0xFFFFFFFFull;

// Owners with the top bit set are special ones rather than inodes, so the signed test picks them
// out. Their records have no meaningful file offset, and the callers skip offset checks for them.
static bool non_inode_owner(uint64_t owner) { return int64_t(owner) < 0; }

// Translates the caller's owner flags and the unwritten state into record flags, so that lookups,
// merge tests and new records use the same encoding.
static unsigned owner_flags(const xfs_owner_info *oinfo, bool unwritten) {
    unsigned f = 0;
    if (oinfo->oi_flags & xfs_owner_info_attr_fork) f |= xfs_rmap_attr_fork;
    if (oinfo->oi_flags & xfs_owner_info_bmbt_block) f |= xfs_rmap_bmbt_block;
    if (unwritten) f |= xfs_rmap_unwritten;
    return f;
}

// Tests identity alone: same owner, and the same fork, bmbt and unwritten bits. Whether the two
// extents touch is left to the callers. The null owner never merges, not even with itself.
static bool mergeable(const xfs_rmap_irec *r, uint64_t owner, unsigned flags) {
    if (r->rm_owner != owner || owner == xfs_rmap_own_null) return false;
    unsigned all = xfs_rmap_attr_fork | xfs_rmap_bmbt_block | xfs_rmap_unwritten;
    return (r->rm_flags & all) == (flags & all);
}

// ---- single records -----------------------------------------------------------------------

int xfs_rmap_lookup_le(xfs_btree_cur *cur, uint32_t bno, uint64_t owner, uint64_t offset, unsigned flags,
                       xfs_rmap_irec *irec, int *stat) {
    // The search key is passed through bc_rec. Its length is 0 because a less-or-equal search goes
    // by position, owner, offset and flags.
    cur->bc_rec.r = {bno, 0, owner, offset, flags};
    int error = xfslib_btree_lookup(cur, xfs_lookup_le, stat);
    // With a null irec the call just positions the cursor, and with *stat 0 there is no record to
    // decode, so irec must not be read then.
    if (error || !*stat || !irec) return error;
    int get;
    error = xfs_rmap_get_rec(cur, irec, &get);
    if (!error && !get) {
        // The lookup reported a record but none could be read at the cursor, which contradicts
        // itself, so the btree is marked as unhealthy before the error goes up.
        xfs_health_mark_btree(cur);
        return -EFSCORRUPTED;
    }
    return error;
}

// Leaves the cursor on the matching record when *stat is 1. The length does not decide the match:
// xfs_rmap_map_shared finds its left record here with a count that has already grown, and looks
// for a right neighbour whose length it does not know yet.
int xfs_rmap_lookup_eq(xfs_btree_cur *cur, uint32_t bno, uint32_t len, uint64_t owner, uint64_t offset,
                       unsigned flags, int *stat) {
    cur->bc_rec.r = {bno, len, owner, offset, flags};
    return xfslib_btree_lookup(cur, xfs_lookup_eq, stat);
}

// Overwrites the record under the cursor, so the caller must have positioned it first. Nothing is
// moved: the new start, owner and offset have to keep the record in its place between its
// neighbours.
int xfs_rmap_update(xfs_btree_cur *cur, const xfs_rmap_irec *irec) {
    xfs_btree_rec rec;
    cur->bc_rec.r = *irec;
    cur->bc_ops->rec_from_cursor(cur, &rec);
    return xfs_btree_update_record(cur, &rec);
}

// The exact lookup has two jobs: it proves that no record with this key exists, and it puts the
// cursor where the new record belongs. A duplicate key is corruption, not a reason to merge.
static int rmap_insert(xfs_btree_cur *cur, uint32_t bno, uint32_t len, uint64_t owner, uint64_t offset,
                       unsigned flags) {
    int i;
    int error = xfs_rmap_lookup_eq(cur, bno, len, owner, offset, flags, &i);
    if (error) return error;
    if (xfs_btree_corrupt(cur, i != 0, "(i != 0)", "xfs_rmap_insert", __LINE__)) return -EFSCORRUPTED;
    cur->bc_rec.r = {bno, len, owner, offset, flags};
    error = xfslib_btree_insert(cur, &i);
    if (error) return error;
    if (xfs_btree_corrupt(cur, i != 1, "(i != 1)", "xfs_rmap_insert", __LINE__)) return -EFSCORRUPTED;
    return 0;
}

// Finds the record by key, so the cursor may stand anywhere on entry. A missing record is
// corruption, because the callers pass records they have just read from the tree.
static int rmap_delete(xfs_btree_cur *cur, uint32_t bno, uint32_t len, uint64_t owner, uint64_t offset,
                       unsigned flags) {
    int i;
    int error = xfs_rmap_lookup_eq(cur, bno, len, owner, offset, flags, &i);
    if (error) return error;
    if (xfs_btree_corrupt(cur, i != 1, "(i != 1)", "xfs_rmap_delete", __LINE__)) return -EFSCORRUPTED;
    error = xfs_btree_delete(cur, &i);
    if (error) return error;
    if (xfs_btree_corrupt(cur, i != 1, "(i != 1)", "xfs_rmap_delete", __LINE__)) return -EFSCORRUPTED;
    return 0;
}

// The record at the cursor, which must be there.
static int get_rec_at(xfs_btree_cur *cur, xfs_rmap_irec *irec, const char *text, const char *func, int line) {
    int i;
    int error = xfs_rmap_get_rec(cur, irec, &i);
    if (error) return error;
    if (xfs_btree_corrupt(cur, i != 1, text, func, line)) return -EFSCORRUPTED;
    return 0;
}

// Moves the cursor one record at leaf level where the caller knows there must be one. Running off
// either end therefore counts as corruption; callers for whom the end is a normal outcome call the
// btree functions directly.
static int step(xfs_btree_cur *cur, bool forward, const char *func, int line) {
    int i;
    int error = forward ? xfs_btree_increment(cur, 0, &i) : xfs_btree_decrement(cur, 0, &i);
    if (error) return error;
    if (xfs_btree_corrupt(cur, i != 1, "(i != 1)", func, line)) return -EFSCORRUPTED;
    return 0;
}

// ---- neighbour searches of overlapping btrees ---------------------------------------------

struct neighbour_search {
    // For a left search this is the last block and offset before the caller's range, not its
    // start.
    xfs_rmap_irec target;
    // Where the result goes. The first lookup writes here too, even when its record is then
    // rejected, so the content means something only if the search reports success.
    xfs_rmap_irec *found;
    bool left;  // left neighbour (ends at the target), else covering record
};

// A record of the owner that ends with the target block (left neighbour)
// or covers it. The block test matters: the first, less-or-equal lookup
// can land on a record of the owner that ends at the right file offset
// but somewhere else on disk, and merging with it would map blocks the
// owner never had.
static bool neighbour_fits(const neighbour_search *ns, const xfs_rmap_irec *rec) {
    const xfs_rmap_irec &t = ns->target;
    if (rec->rm_owner != t.rm_owner) return false;
    uint64_t end = uint64_t(rec->rm_startblock) + rec->rm_blockcount;
    // The target of a left search is bno - 1, hence the + 1. For bno 100 the target is block 99,
    // and a record of 10 blocks at 90 ends at 100, which is 99 + 1.
    bool on_disk = ns->left ? end == uint64_t(t.rm_startblock) + 1
                            : rec->rm_startblock <= t.rm_startblock && t.rm_startblock < end;
    if (!on_disk) return false;
    // Special owners and bmbt blocks carry no usable file offset, so the position on disk settles
    // it.
    if (non_inode_owner(rec->rm_owner) || (rec->rm_flags & xfs_rmap_bmbt_block)) return true;
    // The last offset the record maps must be the target's. With a record at offset 10 of 10
    // blocks and a target offset of 19, 10 + 10 - 1 = 19 fits.
    if (ns->left) return rec->rm_offset + rec->rm_blockcount - 1 == t.rm_offset;
    return rec->rm_offset <= t.rm_offset && t.rm_offset < rec->rm_offset + rec->rm_blockcount;
}

// Range query callback. Returning 0 lets the query go on to the next record, while -ECANCELED ends
// it at the first fit; search_neighbour turns that code back into success.
static int neighbour_step(xfs_btree_cur *, const xfs_rmap_irec *rec, void *priv) {
    neighbour_search *ns = static_cast<neighbour_search *>(priv);
    if (!neighbour_fits(ns, rec)) return 0;
    *ns->found = *rec;
    return -ECANCELED;
}

// Tries one cheap lookup, then falls back to a range query. Where records overlap, the wanted one
// need not be the nearest before the target: with the owner's record at 90 for 20 blocks and
// another's at 95, a lookup for block 99 lands on 95, although the first one covers it.
static int search_neighbour(xfs_btree_cur *cur, neighbour_search *ns, int *stat) {
    *stat = 0;
    const xfs_rmap_irec &t = ns->target;
    int error = xfs_rmap_lookup_le(cur, t.rm_startblock, t.rm_owner, t.rm_offset, t.rm_flags, ns->found, stat);
    if (error) return error;
    if (*stat && neighbour_fits(ns, ns->found)) return 0;
    *stat = 0;
    error = xfs_rmap_query_range(cur, &t, &t, neighbour_step, ns);
    if (error == -ECANCELED) {
        *stat = 1;
        return 0;
    }
    return error;
}

// The record of the owner that ends right before (bno, offset).
static int find_left_neighbour(xfs_btree_cur *cur, uint32_t bno, uint64_t owner, uint64_t offset, unsigned flags,
                               xfs_rmap_irec *irec, int *stat) {
    *stat = 0;
    // Nothing lies before block 0, and bno - 1 would wrap around. The offset test below does the
    // same for file data that begins at offset 0.
    if (bno == 0) return 0;
    bool ignore = non_inode_owner(owner) || (flags & xfs_rmap_bmbt_block);
    if (!ignore && offset == 0) return 0;
    neighbour_search ns{{bno - 1, 0, owner, ignore ? 0 : offset - 1, flags}, irec, true};
    return search_neighbour(cur, &ns, stat);
}

// The record of the owner that covers (bno, offset).
static int lookup_le_range(xfs_btree_cur *cur, uint32_t bno, uint64_t owner, uint64_t offset, unsigned flags,
                           xfs_rmap_irec *irec, int *stat) {
    neighbour_search ns{{bno, 0, owner, offset, flags}, irec, false};
    return search_neighbour(cur, &ns, stat);
}

// ---- map and unmap ------------------------------------------------------------------------------

int xfs_rmap_map(xfs_btree_cur *cur, uint32_t bno, uint32_t len, bool unwritten, const xfs_owner_info *oinfo) {
    const char *fn = "xfs_rmap_map";
    uint64_t owner = oinfo->oi_owner, offset = oinfo->oi_offset;
    unsigned flags = owner_flags(oinfo, unwritten);
    // When set, merging and trimming go by disk blocks alone, and offsets are neither compared nor
    // moved.
    bool ignore_off = non_inode_owner(owner) || (flags & xfs_rmap_bmbt_block);
    xfs_rmap_irec ltrec{}, gtrec{};
    int have_lt, have_gt;
    int error = xfs_rmap_lookup_le(cur, bno, owner, offset, flags, &ltrec, &have_lt);
    if (error) return error;
    // An unmergeable left record is dropped as a merge candidate, but the cursor still stands on
    // it, and the increment below depends on that.
    if (have_lt && !mergeable(&ltrec, owner, flags)) have_lt = 0;
    if (xfs_btree_corrupt(cur, have_lt && uint64_t(ltrec.rm_startblock) + ltrec.rm_blockcount > bno,
                          "(have_lt != 0 && ltrec.rm_startblock + ltrec.rm_blockcount > bno)", fn, __LINE__))
        return -EFSCORRUPTED;
    // From the left record, or from before the first one if there was none, this step leads to the
    // right neighbour. The cursor stays there for the right merge and for the plain insert further
    // down.
    error = xfs_btree_increment(cur, 0, &have_gt);
    if (error) return error;
    if (have_gt) {
        error = xfs_rmap_get_rec(cur, &gtrec, &have_gt);
        if (error) return error;
        if (xfs_btree_corrupt(cur, have_gt != 1, "(have_gt != 1)", fn, __LINE__)) return -EFSCORRUPTED;
        // Checked before the owner is looked at, because the new extent may not run into the next
        // record whoever owns that one.
        if (xfs_btree_corrupt(cur, uint64_t(bno) + len > gtrec.rm_startblock, "(bno + len > gtrec.rm_startblock)", fn,
                              __LINE__))
            return -EFSCORRUPTED;
        if (!mergeable(&gtrec, owner, flags)) have_gt = 0;
    }
    bool gt_joins = have_gt && uint64_t(bno) + len == gtrec.rm_startblock &&
                    (ignore_off || offset + len == gtrec.rm_offset);
    if (have_lt && uint64_t(ltrec.rm_startblock) + ltrec.rm_blockcount == bno &&
        (ignore_off || ltrec.rm_offset + ltrec.rm_blockcount == offset)) {
        // Summed in 64 bits so that the three-way limit is tested before anything wraps. If left,
        // new and right together exceed the limit, the new blocks join the left record and the
        // right one stays separate.
        uint64_t merged = uint64_t(ltrec.rm_blockcount) + len;
        ltrec.rm_blockcount = uint32_t(merged);
        if (gt_joins && merged + gtrec.rm_blockcount <= rmap_len_max) {
            int i;
            error = xfs_btree_delete(cur, &i);
            if (error) return error;
            if (xfs_btree_corrupt(cur, i != 1, "(i != 1)", fn, __LINE__)) return -EFSCORRUPTED;
            ltrec.rm_blockcount += gtrec.rm_blockcount;
        }
        // The cursor is on the right record, or on the slot it had before the delete, so one step
        // back reaches the left record that the update must hit.
        error = xfs_btree_decrement(cur, 0, &have_gt);
        if (error) return error;
        return xfs_rmap_update(cur, &ltrec);
    }
    // Only the right neighbour joins. The cursor is still on it, so its start moves down in place:
    // mapping 100 to 109 before a record of 5 blocks at 110 gives one of 15 blocks at 100.
    if (gt_joins) {
        gtrec.rm_startblock = bno;
        gtrec.rm_blockcount += len;
        if (!ignore_off) gtrec.rm_offset = offset;
        return xfs_rmap_update(cur, &gtrec);
    }
    cur->bc_rec.r = {bno, len, owner, offset, flags};
    int i;
    error = xfslib_btree_insert(cur, &i);
    if (error) return error;
    if (xfs_btree_corrupt(cur, i != 1, "(i != 1)", fn, __LINE__)) return -EFSCORRUPTED;
    return 0;
}

// The owner checks of an unmap against the record that covers it.
static int check_owner(xfs_btree_cur *cur, const xfs_rmap_irec *rec, uint32_t len, uint64_t owner,
                       uint64_t offset, unsigned flags) {
    const char *fn = "xfs_rmap_free_check_owner";
    // The state is compared before the exits for special owners and bmbt blocks, so a mismatch is
    // caught for those as well.
    if (xfs_btree_corrupt(cur, (flags & xfs_rmap_unwritten) != (rec->rm_flags & xfs_rmap_unwritten),
                          "((flags & (1 << 2)) != (rec->rm_flags & (1 << 2)))", fn, __LINE__) ||
        xfs_btree_corrupt(cur, owner != rec->rm_owner, "(owner != rec->rm_owner)", fn, __LINE__))
        return -EFSCORRUPTED;
    if (non_inode_owner(owner)) return 0;
    // A bmbt block is matched by its kind, and offsets are not compared. A record of ordinary file
    // data under the same owner does not satisfy the unmap.
    if (flags & xfs_rmap_bmbt_block)
        return xfs_btree_corrupt(cur, !(rec->rm_flags & xfs_rmap_bmbt_block), "(!(rec->rm_flags & (1 << 1)))", fn,
                                 __LINE__)
                   ? -EFSCORRUPTED
                   : 0;
    // The freed offsets must lie wholly inside the record. With a record at offset 20 of 10
    // blocks, freeing 5 blocks at 25 passes since 30 is not above 30, while 6 blocks fail.
    if (xfs_btree_corrupt(cur, rec->rm_offset > offset, "(rec->rm_offset > offset)", fn, __LINE__) ||
        xfs_btree_corrupt(cur, offset + len > rec->rm_offset + rec->rm_blockcount,
                          "(offset + len > ltoff + rec->rm_blockcount)", fn, __LINE__))
        return -EFSCORRUPTED;
    return 0;
}

// Removes a range that must lie within one record, by deleting, trimming or splitting that record.
// Two owners are special: the null owner merely checks that the preceding record ends before the
// range, and the unknown owner accepts whichever owner the covering record has.
int xfs_rmap_unmap(xfs_btree_cur *cur, uint32_t bno, uint32_t len, bool unwritten, const xfs_owner_info *oinfo) {
    const char *fn = "xfs_rmap_unmap";
    uint64_t owner = oinfo->oi_owner, offset = oinfo->oi_offset;
    unsigned flags = owner_flags(oinfo, unwritten);
    bool ignore_off = non_inode_owner(owner) || (flags & xfs_rmap_bmbt_block);
    xfs_rmap_irec ltrec;
    int i;
    int error = xfs_rmap_lookup_le(cur, bno, owner, offset, flags, &ltrec, &i);
    if (error) return error;
    // A record at or before bno is required for every owner, the null and unknown ones included,
    // so an empty tree is reported as corruption.
    if (xfs_btree_corrupt(cur, i != 1, "(i != 1)", fn, __LINE__)) return -EFSCORRUPTED;
    uint64_t ltend = uint64_t(ltrec.rm_startblock) + ltrec.rm_blockcount;
    if (owner == xfs_rmap_own_null) {
        // Nothing may map the range: it starts at or after the record before it.
        if (xfs_btree_corrupt(cur, bno < ltend, "(bno < ltrec.rm_startblock + ltrec.rm_blockcount)", fn, __LINE__))
            return -EFSCORRUPTED;
        return 0;
    }
    // With an unknown owner the range must be covered whole or not mapped at all. For blocks 50 to
    // 59 with a preceding record that ends at 40, a next record at 60 means nothing to do, while
    // one at 55 fails the coverage check below.
    if (owner == xfs_rmap_own_unknown) {
        if (bno >= ltend) {
            error = xfs_btree_increment(cur, 0, &i);
            if (error) return error;
            if (!i) return 0;
            error = get_rec_at(cur, &ltrec, "(i != 1)", fn, __LINE__);
            if (error) return error;
            if (ltrec.rm_startblock >= uint64_t(bno) + len) return 0;
            ltend = uint64_t(ltrec.rm_startblock) + ltrec.rm_blockcount;
        }
    }
    if (xfs_btree_corrupt(cur, ltrec.rm_startblock > bno || ltend < uint64_t(bno) + len,
                          "(ltrec.rm_startblock > bno || ltrec.rm_startblock + ltrec.rm_blockcount < bno + len)", fn,
                          __LINE__))
        return -EFSCORRUPTED;
    if (owner != xfs_rmap_own_unknown) {
        error = check_owner(cur, &ltrec, len, owner, offset, flags);
        if (error) return error;
    }
    if (ltrec.rm_startblock == bno && ltrec.rm_blockcount == len) {
        error = xfs_btree_delete(cur, &i);
        if (error) return error;
        if (xfs_btree_corrupt(cur, i != 1, "(i != 1)", fn, __LINE__)) return -EFSCORRUPTED;
        return 0;
    }
    if (ltrec.rm_startblock == bno) {
        // Freeing the front raises the record's start in place. This keeps the order because
        // records here do not overlap, so no other one can sort between the old start and the new.
        ltrec.rm_startblock += len;
        ltrec.rm_blockcount -= len;
        if (!ignore_off) ltrec.rm_offset += len;
        return xfs_rmap_update(cur, &ltrec);
    }
    if (ltend == uint64_t(bno) + len) {
        // Freeing the tail changes just the length, so the record keeps its place and its offset.
        ltrec.rm_blockcount -= len;
        return xfs_rmap_update(cur, &ltrec);
    }
    // The middle: the record keeps its front, a new one takes the back.
    uint32_t orig_len = ltrec.rm_blockcount;
    // Unmapping 20 blocks at 110 from a record of 50 at 100 leaves 10 in front; the back starts at
    // 130 with 50 - 20 - 10 = 20. The original length is saved above because this line overwrites
    // it.
    ltrec.rm_blockcount = bno - ltrec.rm_startblock;
    error = xfs_rmap_update(cur, &ltrec);
    if (error) return error;
    // The back part sorts right after the front, so the cursor moves on one record before the
    // insert. The new record takes the owner from the old one, as the caller's may be the unknown
    // owner.
    error = xfs_btree_increment(cur, 0, &i);
    if (error) return error;
    cur->bc_rec.r = {bno + len, orig_len - len - ltrec.rm_blockcount, ltrec.rm_owner, ignore_off ? 0 : offset + len,
                     flags};
    return xfslib_btree_insert(cur, &i);
}

int xfs_rmap_map_shared(xfs_btree_cur *cur, uint32_t bno, uint32_t len, bool unwritten,
                        const xfs_owner_info *oinfo) {
    const char *fn = "xfs_rmap_map_shared";
    uint64_t owner = oinfo->oi_owner, offset = oinfo->oi_offset;
    unsigned flags = owner_flags(oinfo, unwritten);
    xfs_rmap_irec ltrec{}, gtrec{};
    int have_lt, have_gt;
    // Stepping the cursor from one record to the next would not do here: records of other owners
    // may lie in between, so the neighbours are searched for by owner and offset.
    int error = find_left_neighbour(cur, bno, owner, offset, flags, &ltrec, &have_lt);
    if (error) return error;
    if (have_lt && !mergeable(&ltrec, owner, flags)) have_lt = 0;
    // A right neighbour of the same owner must start exactly at bno + len and offset + len, so its
    // key is known in advance. The length passed is a filler until the record is read.
    error = xfs_rmap_lookup_eq(cur, bno + len, len, owner, offset + len, flags, &have_gt);
    if (error) return error;
    if (have_gt) {
        error = xfs_rmap_get_rec(cur, &gtrec, &have_gt);
        if (error) return error;
        if (xfs_btree_corrupt(cur, have_gt != 1, "(have_gt != 1)", fn, __LINE__)) return -EFSCORRUPTED;
        if (!mergeable(&gtrec, owner, flags)) have_gt = 0;
    }
    bool gt_joins = have_gt && uint64_t(bno) + len == gtrec.rm_startblock && offset + len == gtrec.rm_offset;
    if (have_lt && uint64_t(ltrec.rm_startblock) + ltrec.rm_blockcount == bno &&
        ltrec.rm_offset + ltrec.rm_blockcount == offset) {
        ltrec.rm_blockcount += len;
        if (gt_joins) {
            // The right record goes first, since its blocks are about to be covered by the
            // enlarged left one. The delete moves the cursor, so the left record is looked up
            // again before its update.
            error = rmap_delete(cur, gtrec.rm_startblock, gtrec.rm_blockcount, gtrec.rm_owner, gtrec.rm_offset,
                                gtrec.rm_flags);
            if (error) return error;
            ltrec.rm_blockcount += gtrec.rm_blockcount;
        }
        int i;
        error = xfs_rmap_lookup_eq(cur, ltrec.rm_startblock, ltrec.rm_blockcount, ltrec.rm_owner,
                                   ltrec.rm_offset, ltrec.rm_flags, &i);
        if (error) return error;
        if (xfs_btree_corrupt(cur, i != 1, "(i != 1)", fn, __LINE__)) return -EFSCORRUPTED;
        return xfs_rmap_update(cur, &ltrec);
    }
    if (gt_joins) {
        // Moving the start down to bno changes the key, and records of other owners may sort
        // between the two positions. The record is therefore deleted and inserted anew instead of
        // being updated in place.
        error = rmap_delete(cur, gtrec.rm_startblock, gtrec.rm_blockcount, gtrec.rm_owner, gtrec.rm_offset,
                            gtrec.rm_flags);
        if (error) return error;
        return rmap_insert(cur, bno, len + gtrec.rm_blockcount, owner, offset, gtrec.rm_flags);
    }
    return rmap_insert(cur, bno, len, owner, offset, flags);
}

int xfs_rmap_unmap_shared(xfs_btree_cur *cur, uint32_t bno, uint32_t len, bool unwritten,
                          const xfs_owner_info *oinfo) {
    const char *fn = "xfs_rmap_unmap_shared";
    uint64_t owner = oinfo->oi_owner, offset = oinfo->oi_offset;
    unsigned flags = owner_flags(oinfo, unwritten);
    xfs_rmap_irec ltrec;
    int i;
    // The record has to be the one of this owner that covers the range, since with shared blocks
    // the nearest earlier record may belong to another file.
    int error = lookup_le_range(cur, bno, owner, offset, flags, &ltrec, &i);
    if (error) return error;
    if (xfs_btree_corrupt(cur, i != 1, "(i != 1)", fn, __LINE__)) return -EFSCORRUPTED;
    uint64_t ltoff = ltrec.rm_offset, ltend = uint64_t(ltrec.rm_startblock) + ltrec.rm_blockcount;
    if (xfs_btree_corrupt(cur, ltrec.rm_startblock > bno || ltend < uint64_t(bno) + len,
                          "(ltrec.rm_startblock > bno || ltrec.rm_startblock + ltrec.rm_blockcount < bno + len)", fn,
                          __LINE__) ||
        xfs_btree_corrupt(cur, owner != ltrec.rm_owner, "(owner != ltrec.rm_owner)", fn, __LINE__) ||
        xfs_btree_corrupt(cur, (flags & xfs_rmap_unwritten) != (ltrec.rm_flags & xfs_rmap_unwritten),
                          "((flags & (1 << 2)) != (ltrec.rm_flags & (1 << 2)))", fn, __LINE__) ||
        xfs_btree_corrupt(cur, ltrec.rm_offset > offset, "(ltrec.rm_offset > offset)", fn, __LINE__) ||
        xfs_btree_corrupt(cur, offset > ltoff + ltrec.rm_blockcount, "(offset > ltoff + ltrec.rm_blockcount)", fn,
                          __LINE__))
        return -EFSCORRUPTED;
    // A new start means a new key, so the record is deleted and any remainder inserted at its own
    // position. Freeing 4 of 10 blocks at 200 deletes that record and inserts one of 6 at 204,
    // with the offset 4 higher.
    if (ltrec.rm_startblock == bno) {
        error = rmap_delete(cur, ltrec.rm_startblock, ltrec.rm_blockcount, ltrec.rm_owner, ltrec.rm_offset,
                            ltrec.rm_flags);
        if (error || ltrec.rm_blockcount == len) return error;
        return rmap_insert(cur, bno + len, ltrec.rm_blockcount - len, owner, ltrec.rm_offset + len, ltrec.rm_flags);
    }
    // The search may have found the record through the range query, so the cursor is put on it by
    // key before the updates below. Both of these change just the length and thus leave the key
    // alone.
    error = xfs_rmap_lookup_eq(cur, ltrec.rm_startblock, ltrec.rm_blockcount, ltrec.rm_owner, ltrec.rm_offset,
                               ltrec.rm_flags, &i);
    if (error) return error;
    if (xfs_btree_corrupt(cur, i != 1, "(i != 1)", fn, __LINE__)) return -EFSCORRUPTED;
    if (ltend == uint64_t(bno) + len) {
        ltrec.rm_blockcount -= len;
        return xfs_rmap_update(cur, &ltrec);
    }
    uint32_t orig_len = ltrec.rm_blockcount;
    ltrec.rm_blockcount = bno - ltrec.rm_startblock;
    error = xfs_rmap_update(cur, &ltrec);
    if (error) return error;
    // The tail begins behind the freed range and gets its own keyed insert, because overlapping
    // records may sort between it and the shortened front.
    return rmap_insert(cur, bno + len, orig_len - ltrec.rm_blockcount - len, owner, offset + len, ltrec.rm_flags);
}

// ---- unwritten state conversion -----------------------------------------------------------

enum { rmap_lf = 0x1, rmap_rf = 0x2, rmap_lc = 0x4, rmap_rc = 0x8, rmap_lv = 0x10, rmap_rv = 0x20 };

// Whether a neighbour in the new state joins the converted range: it
// touches the range on disk and in the file, and has the same owner.
static bool joins_left(const xfs_rmap_irec *left, uint32_t bno, uint64_t owner, uint64_t offset, unsigned newext) {
    // The flags are compared whole, and the new state is either 0 or just the unwritten bit. A
    // record with the attribute fork or bmbt bit therefore never joins.
    return uint64_t(left->rm_startblock) + left->rm_blockcount == bno &&
           left->rm_offset + left->rm_blockcount == offset && left->rm_owner == owner &&
           owner != xfs_rmap_own_null && left->rm_flags == newext;
}

static bool joins_right(const xfs_rmap_irec *right, uint32_t bno, uint32_t len, uint64_t owner, uint64_t offset,
                        unsigned newext) {
    return uint64_t(bno) + len == right->rm_startblock && right->rm_offset == offset + len &&
           right->rm_owner == owner && owner != xfs_rmap_own_null && right->rm_flags == newext;
}

// Changes the state of a range inside one record in three stages: find the record and its two
// neighbours, sum up their relation in a bit mask, then make the edits for that case. The argument
// unwritten is the state to reach, so the lookup uses the opposite one.
int xfs_rmap_convert(xfs_btree_cur *cur, uint32_t bno, uint32_t len, bool unwritten, const xfs_owner_info *oinfo) {
    const char *fn = "xfs_rmap_convert";
    uint64_t owner = oinfo->oi_owner, offset = oinfo->oi_offset;
    unsigned oldext = unwritten ? 0 : xfs_rmap_unwritten, newext = unwritten ? xfs_rmap_unwritten : 0;
    uint64_t new_endoff = offset + len;
    xfs_rmap_irec prev, left{}, right{};
    int state = 0, i;
    int error = xfs_rmap_lookup_le(cur, bno, owner, offset, oldext, &prev, &i);
    if (error) return error;
    if (xfs_btree_corrupt(cur, i != 1, "(i != 1)", fn, __LINE__)) return -EFSCORRUPTED;
    if (prev.rm_offset == offset) state |= rmap_lf;
    if (prev.rm_offset + prev.rm_blockcount == new_endoff) state |= rmap_rf;
    error = xfs_btree_decrement(cur, 0, &i);
    if (error) return error;
    if (i) {
        state |= rmap_lv;
        error = get_rec_at(cur, &left, "(i != 1)", fn, __LINE__);
        if (error) return error;
        if (xfs_btree_corrupt(cur, uint64_t(left.rm_startblock) + left.rm_blockcount > bno,
                              "(r[0].rm_startblock + r[0].rm_blockcount > bno)", fn, __LINE__))
            return -EFSCORRUPTED;
        if (joins_left(&left, bno, owner, offset, newext)) state |= rmap_lc;
    }
    // Undoes the step to the left, which also works when there was no left record, as the cursor
    // then stood before the first one. The next increment can then reach the right neighbour.
    error = step(cur, true, fn, __LINE__);
    if (error) return error;
    error = xfs_btree_increment(cur, 0, &i);
    if (error) return error;
    if (i) {
        state |= rmap_rv;
        error = get_rec_at(cur, &right, "(i != 1)", fn, __LINE__);
        if (error) return error;
        if (xfs_btree_corrupt(cur, uint64_t(bno) + len > right.rm_startblock, "(bno + len > r[1].rm_startblock)", fn,
                              __LINE__))
            return -EFSCORRUPTED;
        if (joins_right(&right, bno, len, owner, offset, newext)) state |= rmap_rc;
    }
    int all = rmap_lf | rmap_rf | rmap_lc | rmap_rc;
    // Joining all three could exceed what one length field holds. Dropping the right neighbour
    // from the mask turns this into the case where just the left one absorbs the range.
    if ((state & all) == all && uint64_t(left.rm_blockcount) + len + right.rm_blockcount > rmap_len_max)
        state &= ~rmap_rc;
    // The search for neighbours left the cursor at or beyond the right one. The cases below count
    // their steps from the old record, so the cursor has to return to it.
    error = xfs_rmap_lookup_le(cur, bno, owner, offset, oldext, nullptr, &i);
    if (error) return error;
    if (xfs_btree_corrupt(cur, i != 1, "(i != 1)", fn, __LINE__)) return -EFSCORRUPTED;

    xfs_rmap_irec n;
    switch (state & all) {
    case rmap_lf | rmap_rf | rmap_lc | rmap_rc:
        // The cursor goes right, deletes that record, steps back onto the old one, deletes it too
        // and steps back to the left one, which then takes both lengths. Lengths of 10, 5 and 8
        // become one record of 23.
        if ((error = step(cur, true, fn, __LINE__))) return error;
        if ((error = xfs_btree_delete(cur, &i))) return error;
        if (xfs_btree_corrupt(cur, i != 1, "(i != 1)", fn, __LINE__)) return -EFSCORRUPTED;
        if ((error = step(cur, false, fn, __LINE__))) return error;
        if ((error = xfs_btree_delete(cur, &i))) return error;
        if (xfs_btree_corrupt(cur, i != 1, "(i != 1)", fn, __LINE__)) return -EFSCORRUPTED;
        if ((error = step(cur, false, fn, __LINE__))) return error;
        n = left;
        n.rm_blockcount += prev.rm_blockcount + right.rm_blockcount;
        return xfs_rmap_update(cur, &n);
    case rmap_lf | rmap_rf | rmap_lc:
        if ((error = xfs_btree_delete(cur, &i))) return error;
        if (xfs_btree_corrupt(cur, i != 1, "(i != 1)", fn, __LINE__)) return -EFSCORRUPTED;
        if ((error = step(cur, false, fn, __LINE__))) return error;
        n = left;
        n.rm_blockcount += prev.rm_blockcount;
        return xfs_rmap_update(cur, &n);
    case rmap_lf | rmap_rf | rmap_rc:
        if ((error = step(cur, true, fn, __LINE__))) return error;
        if ((error = xfs_btree_delete(cur, &i))) return error;
        if (xfs_btree_corrupt(cur, i != 1, "(i != 1)", fn, __LINE__)) return -EFSCORRUPTED;
        if ((error = step(cur, false, fn, __LINE__))) return error;
        // The old record survives here, as its start and offset are already those of the merged
        // extent. It takes over the right one's length and changes state.
        n = prev;
        n.rm_blockcount += right.rm_blockcount;
        n.rm_flags = newext;
        return xfs_rmap_update(cur, &n);
    case rmap_lf | rmap_rf:
        n = prev;
        n.rm_flags = newext;
        return xfs_rmap_update(cur, &n);
    case rmap_lf | rmap_lc:
        // The old record gives up its front before the left one grows over those blocks. The
        // cursor is on the old record, so that update comes first and a single step back suffices.
        n = prev;
        n.rm_startblock += len;
        n.rm_offset += len;
        n.rm_blockcount -= len;
        if ((error = xfs_rmap_update(cur, &n))) return error;
        if ((error = step(cur, false, fn, __LINE__))) return error;
        n = left;
        n.rm_blockcount += len;
        return xfs_rmap_update(cur, &n);
    case rmap_lf:
        n = prev;
        n.rm_startblock += len;
        n.rm_offset += len;
        n.rm_blockcount -= len;
        if ((error = xfs_rmap_update(cur, &n))) return error;
        // The old record now starts behind the range, so the converted part goes in at the cursor,
        // in front of it.
        cur->bc_rec.r = {bno, len, owner, offset, newext};
        if ((error = xfslib_btree_insert(cur, &i))) return error;
        if (xfs_btree_corrupt(cur, i != 1, "(i != 1)", fn, __LINE__)) return -EFSCORRUPTED;
        return 0;
    case rmap_rf | rmap_rc:
        n = prev;
        n.rm_blockcount -= len;
        if ((error = xfs_rmap_update(cur, &n))) return error;
        // After the old record lost its tail, the cursor moves to the right neighbour, which is
        // extended downwards to take in the converted blocks.
        if ((error = xfs_btree_increment(cur, 0, &i))) return error;
        n = right;
        n.rm_startblock = bno;
        n.rm_offset = offset;
        n.rm_blockcount += len;
        return xfs_rmap_update(cur, &n);
    case rmap_rf:
        n = prev;
        n.rm_blockcount -= len;
        if ((error = xfs_rmap_update(cur, &n))) return error;
        // A lookup that must find nothing: it places the cursor behind the shortened record, where
        // the converted part is to be inserted.
        if ((error = xfs_rmap_lookup_eq(cur, bno, len, owner, offset, oldext, &i))) return error;
        if (xfs_btree_corrupt(cur, i != 0, "(i != 0)", fn, __LINE__)) return -EFSCORRUPTED;
        cur->bc_rec.r = {bno, len, owner, offset, newext};
        if ((error = xfslib_btree_insert(cur, &i))) return error;
        if (xfs_btree_corrupt(cur, i != 1, "(i != 1)", fn, __LINE__)) return -EFSCORRUPTED;
        return 0;
    case 0: {
        // PREV becomes its right part; its left part and the converted
        // range are inserted before it.
        n = prev;
        n.rm_startblock = bno + len;
        n.rm_offset = new_endoff;
        // With an old record at offset 0 of 30 blocks and 5 blocks converted at 10, the right part
        // starts at 15 and keeps 0 + 30 - 15 = 15, while the left part below gets 10 - 0 = 10.
        n.rm_blockcount = uint32_t(prev.rm_offset + prev.rm_blockcount - new_endoff);
        if ((error = xfs_rmap_update(cur, &n))) return error;
        cur->bc_rec.r = {prev.rm_startblock, uint32_t(offset - prev.rm_offset), prev.rm_owner, prev.rm_offset,
                         prev.rm_flags};
        if ((error = xfslib_btree_insert(cur, &i))) return error;
        if (xfs_btree_corrupt(cur, i != 1, "(i != 1)", fn, __LINE__)) return -EFSCORRUPTED;
        // The cursor cannot be relied on after the insert just made, so the position between the
        // two parts is looked up afresh.
        if ((error = xfs_rmap_lookup_eq(cur, bno, len, owner, offset, oldext, &i))) return error;
        if (xfs_btree_corrupt(cur, i != 0, "(i != 0)", fn, __LINE__)) return -EFSCORRUPTED;
        cur->bc_rec.r = {bno, len, owner, offset, newext};
        if ((error = xfslib_btree_insert(cur, &i))) return error;
        if (xfs_btree_corrupt(cur, i != 1, "(i != 1)", fn, __LINE__)) return -EFSCORRUPTED;
        return 0;
    }
    default:
        return 0;
    }
}

// The same for overlapping records: every record is found by its key.
int xfs_rmap_convert_shared(xfs_btree_cur *cur, uint32_t bno, uint32_t len, bool unwritten,
                            const xfs_owner_info *oinfo) {
    const char *fn = "xfs_rmap_convert_shared";
    uint64_t owner = oinfo->oi_owner, offset = oinfo->oi_offset;
    unsigned oldext = unwritten ? 0 : xfs_rmap_unwritten, newext = unwritten ? xfs_rmap_unwritten : 0;
    uint64_t new_endoff = offset + len;
    xfs_rmap_irec prev, left{}, right{};
    int state = 0, i;
    int error = lookup_le_range(cur, bno, owner, offset, oldext, &prev, &i);
    if (error) return error;
    if (xfs_btree_corrupt(cur, i != 1, "(i != 1)", fn, __LINE__)) return -EFSCORRUPTED;
    if (prev.rm_offset == offset) state |= rmap_lf;
    if (prev.rm_offset + prev.rm_blockcount == new_endoff) state |= rmap_rf;
    // The neighbour is searched for with the new state, since one still in the old state could not
    // join. The same holds for the right one below.
    error = find_left_neighbour(cur, bno, owner, offset, newext, &left, &i);
    if (error) return error;
    if (i) {
        state |= rmap_lv;
        if (xfs_btree_corrupt(cur, uint64_t(left.rm_startblock) + left.rm_blockcount > bno,
                              "(r[0].rm_startblock + r[0].rm_blockcount > bno)", fn, __LINE__))
            return -EFSCORRUPTED;
        if (joins_left(&left, bno, owner, offset, newext)) state |= rmap_lc;
    }
    error = xfs_rmap_lookup_eq(cur, bno + len, len, owner, new_endoff, newext, &i);
    if (error) return error;
    if (i) {
        state |= rmap_rv;
        error = get_rec_at(cur, &right, "(i != 1)", fn, __LINE__);
        if (error) return error;
        if (xfs_btree_corrupt(cur, uint64_t(bno) + len > right.rm_startblock, "(bno + len > r[1].rm_startblock)", fn,
                              __LINE__))
            return -EFSCORRUPTED;
        if (joins_right(&right, bno, len, owner, offset, newext)) state |= rmap_rc;
    }
    int all = rmap_lf | rmap_rf | rmap_lc | rmap_rc;
    if ((state & all) == all && uint64_t(left.rm_blockcount) + len + right.rm_blockcount > rmap_len_max)
        state &= ~rmap_rc;

    // Puts the cursor on a record known from the search and treats its absence as corruption. It
    // comes before each in-place update here, because stepping could land on another owner's
    // record.
    auto lookup = [&](const xfs_rmap_irec &r) {
        int found;
        int e = xfs_rmap_lookup_eq(cur, r.rm_startblock, r.rm_blockcount, r.rm_owner, r.rm_offset, r.rm_flags,
                                   &found);
        if (!e && xfs_btree_corrupt(cur, found != 1, "(i != 1)", fn, __LINE__)) e = -EFSCORRUPTED;
        return e;
    };
    auto del = [&](const xfs_rmap_irec &r) {
        return rmap_delete(cur, r.rm_startblock, r.rm_blockcount, r.rm_owner, r.rm_offset, r.rm_flags);
    };
    xfs_rmap_irec n;
    switch (state & all) {
    case rmap_lf | rmap_rf | rmap_lc | rmap_rc:
        // Both absorbed records are deleted first and the left one is looked up last, so that the
        // cursor is on it for the update.
        if ((error = del(right)) || (error = del(prev)) || (error = lookup(left))) return error;
        n = left;
        n.rm_blockcount += prev.rm_blockcount + right.rm_blockcount;
        return xfs_rmap_update(cur, &n);
    case rmap_lf | rmap_rf | rmap_lc:
        if ((error = del(prev)) || (error = lookup(left))) return error;
        n = left;
        n.rm_blockcount += prev.rm_blockcount;
        return xfs_rmap_update(cur, &n);
    case rmap_lf | rmap_rf | rmap_rc:
        if ((error = del(right)) || (error = lookup(prev))) return error;
        n = prev;
        n.rm_blockcount += right.rm_blockcount;
        n.rm_flags = right.rm_flags;
        return xfs_rmap_update(cur, &n);
    case rmap_lf | rmap_rf:
        if ((error = lookup(prev))) return error;
        n = prev;
        n.rm_flags = newext;
        return xfs_rmap_update(cur, &n);
    case rmap_lf | rmap_lc:
        // Cutting the front off the old record changes its key, so it is deleted and its remainder
        // inserted under the new one. The left record keeps its key and can simply grow.
        if ((error = del(prev))) return error;
        if ((error = rmap_insert(cur, prev.rm_startblock + len, prev.rm_blockcount - len, owner,
                                 prev.rm_offset + len, prev.rm_flags)))
            return error;
        if ((error = lookup(left))) return error;
        n = left;
        n.rm_blockcount += len;
        return xfs_rmap_update(cur, &n);
    case rmap_lf:
        if ((error = del(prev))) return error;
        if ((error = rmap_insert(cur, prev.rm_startblock + len, prev.rm_blockcount - len, owner,
                                 prev.rm_offset + len, prev.rm_flags)))
            return error;
        return rmap_insert(cur, bno, len, owner, offset, newext);
    case rmap_rf | rmap_rc:
        if ((error = lookup(prev))) return error;
        n = prev;
        // What remains is the part before the range: with the record at offset 10 and the range at
        // 30, 20 blocks. The right record then needs a new start, so it is deleted and inserted
        // anew with the converted blocks in front.
        n.rm_blockcount = uint32_t(offset - prev.rm_offset);
        if ((error = xfs_rmap_update(cur, &n)) || (error = del(right))) return error;
        return rmap_insert(cur, bno, len + right.rm_blockcount, owner, offset, right.rm_flags);
    case rmap_rf:
        if ((error = lookup(prev))) return error;
        n = prev;
        n.rm_blockcount -= len;
        if ((error = xfs_rmap_update(cur, &n))) return error;
        return rmap_insert(cur, bno, len, owner, offset, newext);
    case 0:
        // The tail is inserted while the old record is still whole. That record's key does not
        // change, so it can be looked up and cut to its front part afterwards, and the converted
        // middle goes in last.
        if ((error = rmap_insert(cur, bno + len, uint32_t(prev.rm_offset + prev.rm_blockcount - new_endoff),
                                 owner, new_endoff, prev.rm_flags)))
            return error;
        if ((error = lookup(prev))) return error;
        n = prev;
        n.rm_blockcount = uint32_t(offset - prev.rm_offset);
        if ((error = xfs_rmap_update(cur, &n))) return error;
        return rmap_insert(cur, bno, len, owner, offset, newext);
    default:
        return 0;
    }
}

// Adds a record that is given in record form, turning its flags back into owner information for
// the map functions.
int xfs_rmap_map_raw(xfs_btree_cur *cur, const xfs_rmap_irec *rmap) {
    xfs_owner_info oinfo{rmap->rm_owner, rmap->rm_offset, 0};
    if (rmap->rm_flags & xfs_rmap_attr_fork) oinfo.oi_flags |= xfs_owner_info_attr_fork;
    if (rmap->rm_flags & xfs_rmap_bmbt_block) oinfo.oi_flags |= xfs_owner_info_bmbt_block;
    // Plain written file data can be shared, so it takes the overlapping variant. Records with a
    // flag set or with a special owner use the ordinary one. The unwritten argument of the shared
    // call can be false because no flag is set on that path.
    if (rmap->rm_flags || non_inode_owner(rmap->rm_owner))
        return xfs_rmap_map(cur, rmap->rm_startblock, rmap->rm_blockcount, rmap->rm_flags & xfs_rmap_unwritten,
                            &oinfo);
    return xfs_rmap_map_shared(cur, rmap->rm_startblock, rmap->rm_blockcount, false, &oinfo);
}

// ---- the allocator's entries ------------------------------------------------------------------

static int rmap_change(xfs_trans *tp, xfs_buf *agbp, xfs_perag *pag, uint32_t bno, uint32_t len,
                       const xfs_owner_info *oinfo, bool map) {
    // Without the reverse-mapping feature there is no btree to change, so the allocator may call
    // in regardless and gets success.
    if (!xfs_has(tp->t_mountp, xfs_feat_rmapbt)) return 0;
    xfs_btree_cur *cur = xfs_rmapbt_cursor_new(tp->t_mountp, tp, agbp, pag);
    // Extents that come in from the allocator are recorded as written, hence the false in both
    // calls.
    int error = map ? xfs_rmap_map(cur, bno, len, false, oinfo) : xfs_rmap_unmap(cur, bno, len, false, oinfo);
    // The cursor is released on success and failure alike, and is told the outcome.
    xfs_btree_free_cursor(cur, error);
    return error;
}

int xfs_rmap_alloc(xfs_trans *tp, xfs_buf *agbp, xfs_perag *pag, uint32_t bno, uint32_t len,
                   const xfs_owner_info *oinfo) {
    return rmap_change(tp, agbp, pag, bno, len, oinfo, true);
}

int xfs_rmap_free(xfs_trans *tp, xfs_buf *agbp, xfs_perag *pag, uint32_t bno, uint32_t len,
                  const xfs_owner_info *oinfo) {
    return rmap_change(tp, agbp, pag, bno, len, oinfo, false);
}

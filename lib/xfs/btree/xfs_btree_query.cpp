// Btree queries and block walks: a function called for every record that
// meets a key range (in key order, or by a pruned tree walk for btrees with
// overlapping keys), whether records cover a range, a level-by-level walk
// of every block (counting blocks, rewriting owners).
#include <cstring>

#include "base/xfs_report.h"
#include "base/xfs_util.h"
#include "xfs_btree.h"
#include "buffers/xfs_buf.h"
#include "format/xfs_mount.h"
#include "trans/xfs_trans.h"

// Runs callbacks over a btree either by record, for a key range, or by block, level by level.
// Bounds come in as incore records and become keys by way of cur->bc_rec, so building a key
// overwrites the cursor's search record, and xfs_btree_walk_range starts its lookup from what was
// left there. A nonzero callback result ends a record walk and is returned, which coverage_step
// uses to stop early. In a block walk -ENOENT instead ends just the current level.
static void key_of_irec(xfs_btree_cur *cur, const xfs_btree_irec *irec, xfs_btree_key *key) {
    xfs_btree_rec rec;
    cur->bc_rec = *irec;
    cur->bc_ops->rec_from_cursor(cur, &rec);
    cur->bc_ops->key_from_rec(key, &rec);
}

// The start comes from cur->bc_rec, not from low, so the caller must have set both to match.
// Without a record at or before the start, the increment moves from position 0 to the first
// record; in an empty btree it gives stat 0 and the loop does not run.
int xfs_btree_walk_range(xfs_btree_cur *cur, const xfs_btree_key *low, const xfs_btree_key *high,
                         xfs_btree_query_fn fn, void *priv) {
    int stat;
    int error = xfslib_btree_lookup(cur, xfs_lookup_le, &stat);
    if (error) return error;
    if (!stat) {
        error = xfs_btree_increment(cur, 0, &stat);
        if (error) return error;
    }
    bool first = true;
    while (stat) {
        xfs_btree_rec *rec;
        xfs_btree_get_rec(cur, &rec, &stat);
        if (!stat) break;
        xfs_btree_key rkey;
        bool skip = false;
        // The lookup may land on a record that begins before low, and it counts only if it reaches
        // into the range. With records 10-14 and 20-24 and low 16, the first has high key 14 and
        // is skipped. Later records start after the search record, so the test runs once.
        if (first) {
            xfs_btree_key hkey;
            cur->bc_ops->high_key_from_rec(&hkey, rec);
            skip = cur->bc_ops->keys_cmp(cur, low, &hkey, nullptr) > 0;
            first = false;
        }
        if (!skip) {
            cur->bc_ops->key_from_rec(&rkey, rec);
            // Records come in key order, so the first one starting past high ends the walk.
            if (cur->bc_ops->keys_cmp(cur, &rkey, high, nullptr) > 0) break;
            error = fn(cur, rec, priv);
            if (error) return error;
        }
        error = xfs_btree_increment(cur, 0, &stat);
        if (error) return error;
    }
    return 0;
}

// The pruned walk of btrees whose records cover key ranges.
static int overlapped_walk(xfs_btree_cur *cur, const xfs_btree_key *low, const xfs_btree_key *high,
                           xfs_btree_query_fn fn, void *priv) {
    // Node entries here hold a low key and a high key of equal size, so half the key length is the
    // size of one of them.
    size_t half = cur->bc_ops->key_len / 2;
    xfs_btree_ptr ptr;
    xfs_btree_root_ptr(cur, &ptr);
    int level = cur->bc_nlevels - 1;
    xfs_btree_block *block;
    int error = xfs_btree_descend_block(cur, level, &ptr, &block);
    if (error) return error;
    cur->bc_levels[level].ptr = 1;
    // Depth-first walk without recursion: the entry numbers in the cursor remember where to resume
    // on each level, and popping above the root ends the loop. For the range 12-18 over children
    // 5-9, 8-14 and 20-25, the first is passed over, the second is entered and the third ends the
    // block.
    while (level < cur->bc_nlevels) {
        xfs_buf *bp;
        block = xfs_btree_level_block(cur, level, &bp);
        if (cur->bc_levels[level].ptr > xfs_btree_get_numrecs(block)) {
pop_up:
            // The parent's entry is advanced as the child is left; otherwise the walk would enter
            // the same child again. The root has no parent to advance.
            if (level < cur->bc_nlevels - 1) cur->bc_levels[level + 1].ptr++;
            level++;
            continue;
        }
        if (level == 0) {
            xfs_btree_rec *rec = xfs_btree_rec_at(cur, cur->bc_levels[0].ptr, block);
            xfs_btree_key lkey, hkey;
            cur->bc_ops->key_from_rec(&lkey, rec);
            cur->bc_ops->high_key_from_rec(&hkey, rec);
            // Entries are sorted by low key, so once one starts past high, the rest of the block
            // does too.
            if (cur->bc_ops->keys_cmp(cur, high, &lkey, nullptr) < 0) goto pop_up;
            if (cur->bc_ops->keys_cmp(cur, &hkey, low, nullptr) >= 0) {
                error = fn(cur, rec, priv);
                if (error) break;
            }
            cur->bc_levels[0].ptr++;
            continue;
        }
        // Each half is copied into the front of a zeroed key, so the comparison sees an ordinary
        // key even when the source was the high half.
        xfs_btree_key lkey{}, hkey{};
        memcpy(lkey.raw, xfs_btree_key_at(cur, cur->bc_levels[level].ptr, block)->raw, half);
        memcpy(hkey.raw, xfs_btree_high_key_at(cur, cur->bc_levels[level].ptr, block)->raw, half);
        if (cur->bc_ops->keys_cmp(cur, high, &lkey, nullptr) < 0) goto pop_up;
        if (cur->bc_ops->keys_cmp(cur, &hkey, low, nullptr) >= 0) {
            xfs_btree_ptr *p = xfs_btree_ptr_at(cur, cur->bc_levels[level].ptr, block);
            level--;
            error = xfs_btree_descend_block(cur, level, p, &block);
            if (error) break;
            cur->bc_levels[level].ptr = 1;
            continue;
        }
        cur->bc_levels[level].ptr++;
    }
    // Pruning or a failed read can end the walk before a leaf was held, with node buffers still
    // attached to the cursor. They are released and the levels cleared together, so no level keeps
    // a stale position.
    if (!cur->bc_levels[0].bp) {
        for (int i = 0; i < cur->bc_nlevels; i++) {
            if (cur->bc_levels[i].bp) xfslib_trans_release_buf(cur->bc_trans, cur->bc_levels[i].bp);
            cur->bc_levels[i].bp = nullptr;
            cur->bc_levels[i].ptr = 0;
            cur->bc_levels[i].ra = 0;
        }
    }
    return error;
}

int xfs_btree_query_range(xfs_btree_cur *cur, const xfs_btree_irec *low, const xfs_btree_irec *high,
                          xfs_btree_query_fn fn, void *priv) {
    xfs_btree_key hkey, lkey;
    // High must be converted before low: each conversion overwrites cur->bc_rec, and
    // xfs_btree_walk_range needs the low record there for its lookup.
    key_of_irec(cur, high, &hkey);
    key_of_irec(cur, low, &lkey);
    if (cur->bc_ops->keys_cmp(cur, &lkey, &hkey, nullptr) > 0) return -EINVAL;
    // With overlapping records, one that starts well before low can still reach into the range, so
    // a lookup near low would miss it and the tree walk is needed.
    if (!xfs_btree_overlapping(cur)) return xfs_btree_walk_range(cur, &lkey, &hkey, fn, priv);
    return overlapped_walk(cur, &lkey, &hkey, fn, priv);
}

int xfs_btree_query_all(xfs_btree_cur *cur, xfs_btree_query_fn fn, void *priv) {
    xfs_btree_key low, high;
    // Bounds of zero bits and one bits leave the range open at both ends, and the zeroed search
    // record matches the low one. Overlapping btrees can use the ordered walk too, as nothing is
    // filtered.
    memset(&low, 0, sizeof low);
    memset(&high, 0xFF, sizeof high);
    cur->bc_rec = {};
    return xfs_btree_walk_range(cur, &low, &high, fn, priv);
}

// ---- coverage ----------------------------------------------------------------------

struct coverage_state {
    // While the query runs this is 0 until a record is seen, then 1; the value 2 is decided only
    // at the end.
    int outcome;
    const xfs_btree_key *start;
    const xfs_btree_key *mask;
    // Highest key reached by the records seen so far, not simply that of the latest one.
    xfs_btree_key high;
    bool first;
};

// Returns -ECANCELED as soon as a hole is found, since further records cannot make the range fully
// covered.
static int coverage_step(xfs_btree_cur *cur, const xfs_btree_rec *rec, void *priv) {
    coverage_state *st = static_cast<coverage_state *>(priv);
    xfs_btree_key key, hkey;
    cur->bc_ops->key_from_rec(&key, rec);
    if (st->first) {
        st->first = false;
        st->outcome = 1;
        // The first record starts after the range does, so the beginning is uncovered.
        if (cur->bc_ops->keys_cmp(cur, st->start, &key, st->mask) < 0) return -ECANCELED;
    } else {
        int c = cur->bc_ops->keys_contiguity(cur, &st->high, &key, st->mask);
        // Overlap is legal only for btrees built to allow it; elsewhere two records claiming the
        // same keys are corruption.
        if (c == xbtree_key_overlap && !xfs_btree_overlapping(cur)) return -EFSCORRUPTED;
        if (c == xbtree_key_gap) return -ECANCELED;
    }
    cur->bc_ops->high_key_from_rec(&hkey, rec);
    // A later record may end sooner than an earlier one. After 10-30 and 12-15 the high key stays
    // at 30, so a record starting at 31 still joins on without a gap.
    if (cur->bc_ops->keys_cmp(cur, &hkey, &st->high, st->mask) > 0) st->high = hkey;
    return 0;
}

// Sets outcome to 0 when no record meets the range, 1 when part of it is covered and 2 when all of
// it is. Only key fields selected by mask are compared. On error outcome is left alone.
int xfs_btree_range_coverage(xfs_btree_cur *cur, const xfs_btree_irec *low, const xfs_btree_irec *high,
                             const xfs_btree_key *mask, int *outcome) {
    if (!cur->bc_ops->keys_contiguity) return -EOPNOTSUPP;
    xfs_btree_key start, end;
    key_of_irec(cur, high, &end);
    key_of_irec(cur, low, &start);
    coverage_state st{0, &start, mask, {}, true};
    memset(&st.high, 0, sizeof st.high);
    int error = xfs_btree_query_range(cur, low, high, coverage_step, &st);
    // The cancel code is private to coverage_step and means a hole, so it becomes a result, not an
    // error.
    if (error == -ECANCELED) {
        *outcome = 1;
        return 0;
    }
    if (error) return error;
    // Without a hole, the last question is whether the records reach the end: for 10-40, a high
    // key of 40 or more gives 2, and 35 gives 1.
    if (st.outcome == 0)
        *outcome = 0;
    else
        *outcome = cur->bc_ops->keys_cmp(cur, &st.high, &end, mask) >= 0 ? 2 : 1;
    return 0;
}

// ---- block walks --------------------------------------------------------------------------

int xfs_btree_visit_blocks(xfs_btree_cur *cur, xfs_btree_visit_fn fn, unsigned flags, void *priv) {
    xfs_btree_ptr lptr;
    xfs_btree_root_ptr(cur, &lptr);
    // Each level is entered at its leftmost block and then followed through right siblings, so
    // nodes are visited before the leaves.
    for (int level = cur->bc_nlevels - 1; level >= 0; level--) {
        xfs_btree_block *block;
        int error = xfs_btree_descend_block(cur, level, &lptr, &block);
        if (error) return error;
        if (level > 0) {
            xfs_btree_ptr *p = xfs_btree_ptr_at(cur, 1, block);
            xfs_daddr_t daddr;
            xfs_btree_ptr_to_disk_addr(cur, p, &daddr);
            // The first child's pointer is saved before the sibling walk replaces the cursor's
            // block at this level. It is needed even for levels whose callback is skipped.
            xfs_btree_copy_ptrs(cur, &lptr, p, 1);
            if (!(flags & xfs_btree_visit_records_above)) continue;
        } else if (!(flags & xfs_btree_visit_leaves)) {
            continue;
        }
        for (;;) {
            xfs_btree_mark_readahead(cur, level, xfs_btcur_rightra);
            error = fn(cur, level, priv);
            if (error == -ENOENT) break;
            if (error) return error;
            xfs_buf *bp;
            block = xfs_btree_level_block(cur, level, &bp);
            xfs_btree_ptr rptr, self;
            xfs_btree_get_sibling(cur, block, &rptr, xfs_bb_rightsib);
            if (xfs_btree_ptr_is_null(cur, &rptr)) break;
            // A block naming itself as its right sibling would keep the loop going forever. A root
            // in the fork has no buffer and so no address to compare.
            if (bp) {
                xfs_btree_buf_ptr(cur, bp, &self);
                if (xfs_btree_ptr_diff(cur, &rptr, &self) == 0) {
                    xfs_health_mark_btree(cur);
                    return -EFSCORRUPTED;
                }
            }
            error = xfs_btree_descend_block(cur, level, &rptr, &block);
            if (error == -ENOENT) break;
            if (error) return error;
        }
    }
    return 0;
}

static int count_one(xfs_btree_cur *, int, void *priv) {
    ++*static_cast<uint64_t *>(priv);
    return 0;
}

// The root counts as well, even when it sits in the inode fork. After an error count holds a
// partial number.
int xfs_btree_count_blocks(xfs_btree_cur *cur, uint64_t *count) {
    *count = 0;
    return xfs_btree_visit_blocks(cur, count_one, xfs_btree_visit_all, count);
}

// Arguments handed through the block walk; buffer_list is used only when the cursor has no
// transaction.
struct owner_change {
    uint64_t new_owner;
    list_head *buffer_list;
};

static int xfs_btree_set_block_owner(xfs_btree_cur *cur, int level, void *priv) {
    owner_change *oc = static_cast<owner_change *>(priv);
    xfs_buf *bp;
    xfs_btree_block *block = xfs_btree_level_block(cur, level, &bp);
    if (cur->bc_ops->ptr_len == 8) {
        // A block that already has the new owner is neither logged nor queued, so a repeated walk
        // passes quickly over finished blocks.
        if (block->l.bb_owner.get() == oc->new_owner) return 0;
        block->l.bb_owner.set(oc->new_owner);
    } else {
        if (block->s.bb_owner.get() == uint32_t(oc->new_owner)) return 0;
        block->s.bb_owner.set(uint32_t(oc->new_owner));
    }
    // A root in the inode fork is changed in memory only, with no buffer to log or queue.
    if (!bp) return 0;
    if (cur->bc_trans) {
        // When the call returns false, just the owner field is logged and -EAGAIN ends the walk.
        // This block is already changed, so a new walk gets past it.
        if (!xfslib_trans_log_full_buf(cur->bc_trans, bp)) {
            xfs_btree_log_block_fields(cur, bp, xfs_bb_owner_bit);
            return -EAGAIN;
        }
    } else {
        // The list needs its own reference, because the cursor drops its hold when it moves on.
        xfslib_buf_hold(bp);
        list_add_tail(&bp->b_list, oc->buffer_list);
    }
    return 0;
}

// On CRC filesystems xfs_btree_descend_block checks owners as the walk goes, so a cursor whose own
// owner differs from that in the blocks needs xfs_btree_bmbt_invalid_owner set.
int xfs_btree_change_owner(xfs_btree_cur *cur, uint64_t new_owner, list_head *buffer_list) {
    owner_change oc{new_owner, buffer_list};
    return xfs_btree_visit_blocks(cur, xfs_btree_set_block_owner, xfs_btree_visit_all, &oc);
}

// Removing the record under a cursor and keeping the btree balanced: a
// block below its minimum borrows an entry from a sibling (the right one
// first) or is joined with one, always keeping the left block of the pair;
// a join removes an entry one level up, and a root node left with one
// child is removed. A root held inside an inode's fork shrinks in place and
// takes its only child back into the inode when that child fits.
#include <cstring>

#include "base/xfs_report.h"
#include "xfs_btree.h"
#include "buffers/xfs_buf.h"
#include "format/xfs_mount.h"
#include "inode/xfs_inode.h"
#include "inode/xfs_inode_fork.h"
#include "trans/xfs_trans.h"
#include "trans/xfs_trans_inode.h"

// Deletes the entry under a cursor and repairs the btree from the leaf upward. xfs_btree_delete
// runs delrec on one level after another; delrec closes the gap, fixes the parent's keys and, if
// the block is too empty, borrows from or joins with a sibling. A join answers 2, which sends the
// loop up to remove the freed block's entry from the parent, whose index must already point at
// that entry. Siblings are examined through a cloned cursor, so that the caller's position
// survives until the outcome is known.
static void shift_down(void *at, size_t unit, int n) {
    // Removing the last entry leaves nothing behind it to move.
    if (n <= 0) return;
    uint8_t *p = static_cast<uint8_t *>(at);
    // The ranges overlap by all but one entry, so memcpy would not do. With entry 2 of 5 removed,
    // at points to entry 3 and entries 3 to 5 become 2 to 4.
    memmove(p - unit, p, size_t(n) * unit);
}

// Steps the cursor back at a level above the leaves.
static int dec_cursor(xfs_btree_cur *cur, int level, int *stat) {
    // At the leaf the index stays put, because the record after the removed one has slid into its
    // place. The decrement's own result is dropped, and the caller's *stat becomes 1, which ends
    // the upward loop.
    if (level > 0) {
        int i;
        int error = xfs_btree_decrement(cur, level, &i);
        if (error) return error;
    }
    *stat = 1;
    return 0;
}

// Frees a block of the btree: back to the btree type's allocator, and the
// buffer invalidated so that its old contents are never written.
static int free_block(xfs_btree_cur *cur, xfs_buf *bp) {
    if (cur->bc_flags & xfs_btree_staging) return -EFSCORRUPTED;
    // The buffer is invalidated only after the allocator has accepted the block. The caller still
    // has to release its own hold on the buffer.
    int error = cur->bc_ops->block_free(cur, bp);
    if (error) return error;
    xfslib_trans_invalidate_buf(cur->bc_trans, bp);
    return 0;
}

// Common exit for a failed sibling step: reports, marks the btree sick and frees the clone with an
// error, so that its buffers are released even if a level is empty.
static int corrupt(xfs_btree_cur *cur, xfs_btree_cur *tcur, int line) {
    xfs_warn_corrupt(cur->bc_mount, true, "(i != 1)", "xfs_btree_delrec", line);
    xfs_health_mark_btree(cur);
    if (tcur) xfs_btree_free_cursor(tcur, -EFSCORRUPTED);
    return -EFSCORRUPTED;
}

// Pulls the root's only child up into the inode and removes one level. It returns 0 without
// changes when a condition is not met, which is a normal outcome.
int xfs_btree_shrink_iroot(xfs_btree_cur *cur) {
    int level = cur->bc_nlevels - 1;
    // The child must itself be a node, as its keys and pointers are what the root takes over; a
    // leaf cannot be pulled up.
    if (level <= 1) return 0;
    xfs_buf *unused, *cbp;
    xfs_btree_block *block = xfs_btree_level_block(cur, level, &unused);
    if (xfs_btree_get_numrecs(block) != 1) return 0;
    // With a single entry in the root, the block on the cursor's path is that only child.
    xfs_btree_block *cblock = xfs_btree_level_block(cur, level - 1, &cbp);
    int numrecs = xfs_btree_get_numrecs(cblock);
    if (numrecs > cur->bc_ops->dmaxrecs(cur, level)) return 0;
    // The number of entries by which the root must grow or shrink. A root with room for 1 that
    // takes over a child with 4 grows by 3, and its count becomes 1 + 3 = 4.
    int index = numrecs - cur->bc_ops->maxrecs(cur, level);
    if (index) {
        xfs_ifork_resize_broot(cur->bc_ino.ip, index, cur->bc_ino.whichfork);
        // Resizing may move the root in memory, so the old block pointer must not be used after
        // it.
        block = xfs_btree_level_block(cur, level, &unused);
    }
    xfs_btree_set_numrecs(block, uint16_t(xfs_btree_get_numrecs(block) + index));
    xfs_btree_copy_keys(cur, xfs_btree_key_at(cur, 1, block), xfs_btree_key_at(cur, 1, cblock), numrecs);
    xfs_btree_copy_ptrs(cur, xfs_btree_ptr_at(cur, 1, block), xfs_btree_ptr_at(cur, 1, cblock), numrecs);
    int error = free_block(cur, cbp);
    if (error) return error;
    xfslib_trans_release_buf(cur->bc_trans, cbp);
    // This level is about to become the root in the fork, which has no buffer. Its index stays
    // valid because the entries were copied in the same order.
    cur->bc_levels[level - 1].bp = nullptr;
    // Lowered only after the copies, since xfs_btree_ptr_at reads the level from the block to find
    // the pointers.
    block->l.bb_level.set(uint16_t(block->l.bb_level.get() - 1));
    // The root is part of the inode, so the inode is logged and not a buffer.
    xfslib_trans_log_inode(cur->bc_trans, cur->bc_ino.ip, cur->bc_ino.whichfork == 0 ? 0x9 : 0x101);
    cur->bc_nlevels--;
    return 0;
}

// Removes the entry at one level. *stat is 0 when there was no entry, 1 when the work is finished
// and 2 when two blocks were joined and the parent's entry for the freed one must go too.
static int delrec(xfs_btree_cur *cur, int level, int *stat) {
    int ptr = cur->bc_levels[level].ptr;
    if (ptr == 0) {
        *stat = 0;
        return 0;
    }
    xfs_buf *bp;
    xfs_btree_block *block = xfs_btree_level_block(cur, level, &bp);
    int numrecs = xfs_btree_get_numrecs(block);
    if (ptr > numrecs) {
        *stat = 0;
        return 0;
    }
    if (level > 0) {
        if (ptr < numrecs) {
            shift_down(xfs_btree_key_at(cur, ptr + 1, block), cur->bc_ops->key_len, numrecs - ptr);
            shift_down(xfs_btree_ptr_at(cur, ptr + 1, block), cur->bc_ops->ptr_len, numrecs - ptr);
            // Logs just the entries that moved: removing entry 2 of 5 logs 2 to 4. The count has
            // not been lowered yet, hence the - 1.
            xfs_btree_log_keys(cur, bp, ptr, numrecs - 1);
            xfs_btree_log_ptrs(cur, bp, ptr, numrecs - 1);
        }
    } else if (ptr < numrecs) {
        shift_down(xfs_btree_rec_at(cur, ptr + 1, block), cur->bc_ops->rec_len, numrecs - ptr);
        xfs_btree_log_recs(cur, bp, ptr, numrecs - 1);
    }
    // The local count is lowered with the stored one, and the balance tests below depend on the
    // new value.
    xfs_btree_set_numrecs(block, uint16_t(--numrecs));
    xfs_btree_log_block_fields(cur, bp, xfs_bb_numrecs);

    if (xfs_btree_at_iroot(cur, level)) {
        // Gives back the room of the removed entry. block may be stale from here on and is not
        // used again in this branch.
        xfs_ifork_resize_broot(cur->bc_ino.ip, -1, cur->bc_ino.whichfork);
        int error = xfs_btree_shrink_iroot(cur);
        if (error) return error;
        return dec_cursor(cur, level, stat);
    }

    if (level == cur->bc_nlevels - 1) {
        // A root node with one child serves no purpose, so the child becomes the root. Other roots
        // have no minimum to keep, and a root leaf may even become empty.
        if (level > 0 && numrecs == 1) {
            xfs_btree_ptr root;
            // The child's pointer is copied out before the block that holds it is freed.
            xfs_btree_copy_ptrs(cur, &root, xfs_btree_ptr_at(cur, 1, block), 1);
            xfs_btree_update_root(cur, &root, -1);
            int error = free_block(cur, bp);
            if (error) return error;
            xfslib_trans_release_buf(cur->bc_trans, bp);
            cur->bc_levels[level].bp = nullptr;
            cur->bc_levels[level].ra = 0;
            cur->bc_nlevels--;
            *stat = 1;
            return 0;
        }
        return dec_cursor(cur, level, stat);
    }

    // Removing entry 1 changes the block's low key. In an overlapping btree the high key may have
    // come from any record, so the parent is updated every time.
    if (xfs_btree_overlapping(cur) || ptr == 1) {
        int error = xfs_btree_update_parent_keys(cur, level);
        if (error) return error;
    }
    int minrecs = cur->bc_ops->minrecs(cur, level);
    if (numrecs >= minrecs) return dec_cursor(cur, level, stat);

    xfs_btree_ptr rptr, lptr;
    xfs_btree_get_sibling(cur, block, &rptr, xfs_bb_rightsib);
    xfs_btree_get_sibling(cur, block, &lptr, xfs_bb_leftsib);
    // With no sibling on either side, just below a root in the inode, there is nothing to borrow
    // from or join with; the only way to improve is to pull this block into the root.
    if (cur->bc_ops->type == xfs_btree_type_inode && xfs_btree_ptr_is_null(cur, &rptr) &&
        xfs_btree_ptr_is_null(cur, &lptr) && level == cur->bc_nlevels - 2) {
        int error = xfs_btree_shrink_iroot(cur);
        if (error) return error;
        return dec_cursor(cur, level, stat);
    }

    xfs_btree_cur *tcur;
    int error = xfs_btree_clone_cursor(cur, &tcur);
    if (error) return error;
    int i, lrecs = 0, rrecs = 0;
    if (!xfs_btree_ptr_is_null(cur, &rptr)) {
        // Going to the block's last entry first makes the next increment cross into the right
        // sibling.
        if (!xfs_btree_last_entry(tcur, level)) return corrupt(cur, tcur, 4058);
        error = xfs_btree_increment(tcur, level, &i);
        if (error) goto fail;
        if (i != 1) return corrupt(cur, tcur, 4067);
        if (!xfs_btree_last_entry(tcur, level)) return corrupt(cur, tcur, 4074);
        xfs_buf *rbp;
        xfs_btree_block *right = xfs_btree_level_block(tcur, level, &rbp);
        // Strictly more than the minimum, so the sibling still meets it after lending one: with a
        // minimum of 4, a sibling of 5 drops to 4 while this block goes from 3 to 4.
        if (xfs_btree_get_numrecs(right) > minrecs) {
            error = xfs_btree_lshift(tcur, level, &i);
            if (error) goto fail;
            if (i) {
                // The borrowed entry arrives at the end of this block, so the cursor's index needs
                // no correction.
                xfs_btree_free_cursor(tcur, 0);
                return dec_cursor(cur, level, stat);
            }
        }
        rrecs = xfs_btree_get_numrecs(right);
        if (!xfs_btree_ptr_is_null(cur, &lptr)) {
            // Brings the clone back from the right sibling to this block, where the left-hand
            // checks below expect it.
            if (!xfs_btree_first_entry(tcur, level)) return corrupt(cur, tcur, 4122);
            error = xfs_btree_decrement(tcur, level, &i);
            if (error) goto fail;
            if (i != 1) return corrupt(cur, tcur, 4131);
        }
    }
    if (!xfs_btree_ptr_is_null(cur, &lptr)) {
        if (!xfs_btree_first_entry(tcur, level)) return corrupt(cur, tcur, 4149);
        error = xfs_btree_decrement(tcur, level, &i);
        if (error) goto fail;
        if (!xfs_btree_first_entry(tcur, level)) return corrupt(cur, tcur, 4159);
        xfs_buf *lbp;
        xfs_btree_block *left = xfs_btree_level_block(tcur, level, &lbp);
        if (xfs_btree_get_numrecs(left) > minrecs) {
            error = xfs_btree_rshift(tcur, level, &i);
            if (error) goto fail;
            if (i) {
                xfs_btree_free_cursor(tcur, 0);
                // The borrowed entry arrives in front, so a leaf index moves up by one. Above the
                // leaves that shift cancels out the usual step back, so the index is left alone.
                if (level == 0) cur->bc_levels[0].ptr++;
                *stat = 1;
                return 0;
            }
        }
        lrecs = xfs_btree_get_numrecs(left);
    }
    xfs_btree_free_cursor(tcur, 0);
    tcur = nullptr;

    {
        int maxrecs = cur->bc_ops->maxrecs(cur, level);
        xfs_btree_block *left, *right;
        xfs_buf *lbp, *rbp;
        xfs_btree_ptr cptr;
        xfs_btree_buf_ptr(cur, bp, &cptr);
        // The left sibling is tried first for a join. With room for 8, a left block of 4 and this
        // block of 3 fit together as 7.
        if (!xfs_btree_ptr_is_null(cur, &lptr) && lrecs + numrecs <= maxrecs) {
            right = block;
            rbp = bp;
            rptr = cptr;
            error = xfs_btree_read_block(cur, &lptr, 0, &left, &lbp);
            if (error) return error;
        } else if (!xfs_btree_ptr_is_null(cur, &rptr) && rrecs + numrecs <= maxrecs) {
            left = block;
            lbp = bp;
            // lptr has to name the surviving block, because the block beyond the freed one gets it
            // as its new left sibling.
            lptr = cptr;
            error = xfs_btree_read_block(cur, &rptr, 0, &right, &rbp);
            if (error) return error;
        } else {
            // Neither sibling can lend or take the rest, so the block stays below its minimum.
            return dec_cursor(cur, level, stat);
        }
        // Counts are read again because left and right now name the chosen pair, whichever side
        // this block is on.
        rrecs = xfs_btree_get_numrecs(right);
        lrecs = xfs_btree_get_numrecs(left);
        if (level > 0) {
            xfs_btree_copy_keys(cur, xfs_btree_key_at(cur, lrecs + 1, left), xfs_btree_key_at(cur, 1, right), rrecs);
            xfs_btree_copy_ptrs(cur, xfs_btree_ptr_at(cur, lrecs + 1, left), xfs_btree_ptr_at(cur, 1, right), rrecs);
            if (rrecs) {
                xfs_btree_log_keys(cur, lbp, lrecs + 1, lrecs + rrecs);
                xfs_btree_log_ptrs(cur, lbp, lrecs + 1, lrecs + rrecs);
            }
        } else if (rrecs) {
            memcpy(xfs_btree_rec_at(cur, lrecs + 1, left), xfs_btree_rec_at(cur, 1, right),
                   size_t(rrecs) * cur->bc_ops->rec_len);
            xfs_btree_log_recs(cur, lbp, lrecs + 1, lrecs + rrecs);
        }
        xfs_btree_set_numrecs(left, uint16_t(lrecs + rrecs));
        xfs_btree_ptr rr;
        // Unlinks the right block: the left one takes over its right sibling, and below that
        // sibling, if there is one, is pointed back at the left block.
        xfs_btree_get_sibling(cur, right, &rr, xfs_bb_rightsib);
        xfs_btree_set_sibling(cur, left, &rr, xfs_bb_rightsib);
        xfs_btree_log_block_fields(cur, lbp, xfs_bb_numrecs | xfs_bb_rightsib_bit);
        if (!xfs_btree_ptr_is_null(cur, &rr)) {
            xfs_btree_block *rrblock;
            xfs_buf *rrbp;
            error = xfs_btree_read_block(cur, &rr, 0, &rrblock, &rrbp);
            if (error) return error;
            xfs_btree_set_sibling(cur, rrblock, &lptr, xfs_bb_leftsib);
            xfs_btree_log_block_fields(cur, rrbp, xfs_bb_leftsib_bit);
            xfslib_trans_release_buf(cur->bc_trans, rrbp);
        }
        error = free_block(cur, rbp);
        if (error) return error;
        if (bp != lbp) {
            // The left sibling survives: the cursor moves onto it.
            xfslib_trans_release_buf(cur->bc_trans, cur->bc_levels[level].bp);
            cur->bc_levels[level].bp = lbp;
            // The entries now follow those already in the left block: with 4 there, index 2
            // becomes 6.
            cur->bc_levels[level].ptr += uint16_t(lrecs);
            cur->bc_levels[level].ra = 0;
        } else {
            xfslib_trans_release_buf(cur->bc_trans, rbp);
            if (cur->bc_ops->type == xfs_btree_type_inode || level + 1 < cur->bc_nlevels) {
                // The parent's index still names this block, which survives. Stepping it forward
                // puts it on the freed right block, the entry that the next round of delrec
                // removes.
                error = xfs_btree_increment(cur, level + 1, &i);
                if (error) return error;
            }
        }
        // The same step back that dec_cursor makes, but within the block, so the index may become
        // 0.
        if (level > 0) cur->bc_levels[level].ptr--;
        *stat = 2;
        return 0;
    }

fail:
    if (tcur) xfs_btree_free_cursor(tcur, error);
    return error;
}

// Starts at the leaf and goes up one level for each join. It ends at the root at the latest,
// because delrec handles a root before it reaches the join code.
int xfs_btree_delete(xfs_btree_cur *cur, int *stat) {
    bool joined = false;
    int i = 2, level;
    for (level = 0; i == 2; level++) {
        int error = delrec(cur, level, &i);
        if (error) return error;
        if (i == 2) joined = true;
    }
    // After a join the keys are recomputed from the leaf upward, since entries have changed blocks
    // and the high keys above may no longer match.
    if (joined && xfs_btree_overlapping(cur)) {
        xfs_buf *bp;
        xfs_btree_block *block = xfs_btree_level_block(cur, 0, &bp);
        xfs_btree_update_overlap_keys(cur, 0, block, bp, true);
    }
    // When the last round found no entry, the first level above the leaf with an index of 0 is
    // stepped back onto an entry. That decrement also overwrites i, so its result is what the
    // caller sees in *stat.
    if (i == 0) {
        for (level = 1; level < cur->bc_nlevels; level++) {
            if (cur->bc_levels[level].ptr == 0) {
                int error = xfs_btree_decrement(cur, level, &i);
                if (error) return error;
                break;
            }
        }
    }
    *stat = i;
    return 0;
}

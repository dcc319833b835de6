// Bulk loading: a complete btree built bottom-up from a sorted stream of
// records into blocks the caller set aside, hanging from a staging (fake)
// root until the btree type installs it in one step. The new blocks are
// written through a delayed-write list, not through a transaction, so a
// failed load leaves the live btree and its header untouched.
#include <cstdlib>
#include <cstring>

#include "base/xfs_util.h"
#include "xfs_btree.h"
#include "buffers/xfs_buf.h"
#include "format/xfs_mount.h"
#include "inode/xfs_inode.h"
#include "trans/xfs_trans.h"

// Points a cursor at a fake root, plans the shape of a new btree and fills it level by level from
// the leaves up. The order is staging, xfs_btree_load_compute_geometry, xfs_btree_load, then
// commit; the load relies on the height and record count stored in the plan. One level's blocks
// are linked by sibling pointers, and the next level up is made by following that chain. Finished
// blocks gather on a list that is submitted in batches, and the resulting root, height and block
// count go into the fake root.
void xfs_btree_stage_ag_fakeroot(xfs_btree_cur *cur, xfs_btree_ag_fakeroot *afake) {
    cur->bc_ag.afake = afake;
    cur->bc_nlevels = uint8_t(afake->af_levels);
    cur->bc_flags |= xfs_btree_staging;
}

// Only switches the cursor to the real header buffer and transaction; it writes no root there. The
// cursor loses its link to the fake root, so the values must be taken from the caller's own
// structure.
void xfs_btree_commit_ag_fakeroot(xfs_btree_cur *cur, xfs_trans *tp, xfs_buf *agbp) {
    cur->bc_flags &= ~xfs_btree_staging;
    cur->bc_ag.afake = nullptr;
    cur->bc_ag.agbp = agbp;
    cur->bc_trans = tp;
}

// The fork size comes from the fake root, because the staged fork stands apart from the inode's
// live one.
void xfs_btree_stage_inode_fakeroot(xfs_btree_cur *cur, xfs_btree_inode_fakeroot *ifake) {
    cur->bc_ino.ifake = ifake;
    cur->bc_nlevels = uint8_t(ifake->if_levels);
    cur->bc_ino.forksize = int16_t(ifake->if_fork_size);
    cur->bc_flags |= xfs_btree_staging;
}

void xfs_btree_commit_inode_fakeroot(xfs_btree_cur *cur, xfs_trans *tp, int whichfork) {
    cur->bc_flags &= ~xfs_btree_staging;
    cur->bc_ino.ifake = nullptr;
    cur->bc_ino.whichfork = int8_t(whichfork);
    cur->bc_trans = tp;
}

// ---- geometry ------------------------------------------------------------------------

void xfs_btree_load_fix_slack(xfs_btree_cur *cur, int *slack, int level) {
    int maxr = cur->bc_ops->maxrecs(cur, level), minr = cur->bc_ops->minrecs(cur, level);
    // A negative slack asks for the default, which fills blocks halfway between minimum and
    // maximum: with 100 and 50 the slack is 25, giving 75 entries. The cap below keeps a large
    // slack from pushing blocks under the minimum.
    if (*slack < 0) *slack = maxr - (maxr + minr) / 2;
    if (*slack > maxr - minr) *slack = maxr - minr;
}

// Splits entries evenly over the blocks of one level. The result depends on cur->bc_nlevels, which
// decides whether the level counts as the root.
void xfs_btree_load_level_geometry(xfs_btree_cur *cur, xfs_btree_load_plan *plan, int level,
                                   uint64_t entries, uint64_t *avg, uint64_t *blocks,
                                   uint64_t *blocks_with_extra) {
    const xfs_btree_ops *ops = cur->bc_ops;
    uint64_t hard = uint64_t(ops->dmaxrecs ? ops->dmaxrecs(cur, level) : ops->maxrecs(cur, level));
    int slack = level == 0 ? plan->leaf_slack : plan->node_slack;
    int64_t desired;
    // The root may hold fewer entries than minrecs, so its floor is 1; other levels are held to
    // the minimum. A btree type with dmaxrecs uses that limit for its root, without slack.
    if (level == cur->bc_nlevels - 1) {
        desired = ops->dmaxrecs ? ops->dmaxrecs(cur, level) : ops->maxrecs(cur, level) - slack;
        if (desired < 1) desired = 1;
    } else {
        desired = ops->maxrecs(cur, level) - slack;
        if (desired < ops->minrecs(cur, level)) desired = ops->minrecs(cur, level);
    }
    // Rounding down makes blocks slightly fuller than desired. For 1000 entries at 75 each this
    // gives 13 blocks of 76 with 12 left over, so 12 blocks get 77. No entries still gives one
    // empty block.
    uint64_t nb = entries / uint64_t(desired);
    if (nb == 0) nb = 1;
    uint64_t per = entries / nb, extra = entries % nb;
    // Rounding down can overfill: 190 entries at a limit of 100 give one block of 190, so a second
    // is added and each takes 95. One more block is enough, as the average then falls below the
    // desired count.
    if (per > hard || (per == hard && extra)) {
        nb++;
        per = entries / nb;
        extra = entries % nb;
    }
    *avg = per < entries ? per : entries;
    *blocks = nb;
    *blocks_with_extra = extra;
}

int xfs_btree_load_compute_geometry(xfs_btree_cur *cur, xfs_btree_load_plan *plan, uint64_t nr_records) {
    const xfs_btree_ops *ops = cur->bc_ops;
    // A temporary height, so that limits which differ for the root are not applied to the ordinary
    // leaf and node levels the slack is meant for.
    cur->bc_nlevels = uint8_t(cur->bc_maxlevels - 1);
    xfs_btree_load_fix_slack(cur, &plan->leaf_slack, 0);
    xfs_btree_load_fix_slack(cur, &plan->node_slack, 1);
    plan->nr_records = nr_records;
    uint64_t entries = nr_records, total = 0;
    cur->bc_nlevels = 1;
    // Each level is first tried as the root. If its entries fit in one block the height is
    // settled, otherwise its block count becomes the entry count of the level above. With 13
    // leaves and a node that can hold 13 pointers, the height is 2.
    for (;;) {
        if (cur->bc_nlevels > cur->bc_maxlevels) return -EOVERFLOW;
        int level = cur->bc_nlevels - 1;
        uint64_t avg, blocks, extra;
        xfs_btree_load_level_geometry(cur, plan, level, entries, &avg, &blocks, &extra);
        if (ops->type == xfs_btree_type_inode) {
            // The inode root only holds pointers, so level 0 cannot be the top. A level that turns
            // out not to be the root is computed again with the greater height, since ordinary
            // block limits then apply.
            if (level > 0 && avg >= entries) break;
            cur->bc_nlevels++;
            xfs_btree_load_level_geometry(cur, plan, level, entries, &avg, &blocks, &extra);
        } else {
            if (avg >= entries) break;
            cur->bc_nlevels++;
        }
        total += blocks;
        entries = blocks;
    }
    if (cur->bc_nlevels > cur->bc_maxlevels) return -EOVERFLOW;
    plan->btree_height = cur->bc_nlevels;
    // The loop ends before adding the root. It takes a disk block of its own except when it lives
    // in the inode fork: 13 leaves and a root need 14 blocks, or 13 for an inode btree.
    plan->nr_blocks = ops->type == xfs_btree_type_inode ? total : total + 1;
    return 0;
}

// ---- loading ------------------------------------------------------------------------------

int xfs_btree_load_drop_buf(xfs_btree_load_plan *plan, list_head *buffers, xfs_buf **bpp) {
    xfs_buf *bp = *bpp;
    if (!bp) return 0;
    xfslib_buf_mark_dirty(bp);
    // The list takes its own reference before the caller's is dropped, so the buffer stays alive
    // until it is written.
    xfslib_buf_hold(bp);
    list_add_tail(&bp->b_list, buffers);
    xfslib_buf_release(bp);
    *bpp = nullptr;
    // With a limit set, reaching it writes the batch out and restarts the count. A limit of 0
    // leaves submission to the end of the load.
    if (plan->max_dirty && ++plan->nr_dirty >= plan->max_dirty) {
        plan->nr_dirty = 0;
        return xfslib_buf_list_submit(buffers);
    }
    if (!plan->max_dirty) plan->nr_dirty++;
    return 0;
}

// On entry ptrp, bpp and blockp describe the previous block of the level, with a null blockp for
// the first; on return they describe the new one. The old block is finished and queued on the way.
int xfs_btree_load_prep_block(xfs_btree_cur *cur, xfs_btree_load_plan *plan, list_head *buffers,
                              int level, uint32_t entries, xfs_btree_ptr *ptrp, xfs_buf **bpp,
                              xfs_btree_block **blockp, void *priv) {
    if (xfs_btree_at_iroot(cur, level)) {
        // The root lives in the staging fork: a new zero-filled block of the
        // size the caller asks for.
        xfs_ifork *ifp = xfs_btree_cursor_ifork(cur);
        size_t size = plan->iroot_size(cur, level, entries, priv);
        free(ifp->if_broot);
        ifp->if_broot = xfs_malloc(size, xfs_malloc_zero);
        ifp->if_broot_bytes = int16_t(size);
        xfs_btree_init_block(cur->bc_mount, static_cast<xfs_btree_block *>(ifp->if_broot), cur->bc_ops,
                             uint16_t(level), uint16_t(entries), cur->bc_ino.ip ? cur->bc_ino.ip->i_ino : 0);
        *bpp = nullptr;
        *blockp = static_cast<xfs_btree_block *>(ifp->if_broot);
        // A root in the fork has no disk address to hand back.
        xfs_btree_set_ptr_null(cur, ptrp);
        return 0;
    }
    xfs_btree_ptr new_ptr;
    int error = plan->claim_block(cur, &new_ptr, priv);
    if (error) return error;
    xfs_btree_block *new_block;
    xfs_buf *new_bp;
    error = xfs_btree_new_buf_block(cur, &new_ptr, &new_block, &new_bp);
    if (error) return error;
    // The buffer was obtained without a read and may hold old contents, which must not reach the
    // disk.
    memset(new_bp->b_addr, 0, xfs_buf_bytes(new_bp));
    // The right link has to be set before the old block is queued, since queueing may submit it at
    // once.
    if (*blockp) xfs_btree_set_sibling(cur, *blockp, &new_ptr, xfs_bb_rightsib);
    error = xfs_btree_load_drop_buf(plan, buffers, bpp);
    if (error) {
        xfslib_buf_release(new_bp);
        return error;
    }
    xfs_btree_init_cursor_block(cur, new_bp, level, int(entries));
    // ptrp still names the previous block here, so the left link must be made before it is
    // overwritten below.
    if (*blockp)
        xfs_btree_set_sibling(cur, new_block, ptrp, xfs_bb_leftsib);
    *bpp = new_bp;
    *blockp = new_block;
    *ptrp = new_ptr;
    return 0;
}

// Needs a staging cursor and a plan filled by xfs_btree_load_compute_geometry. The fake root is
// updated before the last submit, so its values count only if 0 is returned.
int xfs_btree_load(xfs_btree_cur *cur, xfs_btree_load_plan *plan, void *priv) {
    list_head buffers;
    list_init(&buffers);
    // The final height is set first, so that the geometry calls know which level is the root.
    cur->bc_nlevels = uint8_t(plan->btree_height);
    xfs_btree_ptr child, ptr;
    xfs_btree_set_ptr_null(cur, &child);
    xfs_btree_set_ptr_null(cur, &ptr);
    plan->nr_dirty = 0;
    xfs_buf *bp = nullptr;
    xfs_btree_block *block = nullptr;
    uint64_t blocks_made = 0;
    uint64_t avg, nblocks, extra;
    int error = 0;
    xfs_btree_load_level_geometry(cur, plan, 0, plan->nr_records, &avg, &nblocks, &extra);
    for (uint64_t i = 0; i < nblocks && !error; i++) {
        uint32_t count = uint32_t(avg + (i < extra ? 1 : 0));
        error = xfs_btree_load_prep_block(cur, plan, &buffers, 0, count, &ptr, &bp, &block, priv);
        if (error) break;
        blocks_made++;
        for (uint32_t at = 1; at <= count;) {
            // The callback may deliver fewer records than asked for; it is called again from the
            // next free slot until the block is full.
            int64_t got = plan->get_records(cur, at, block, count - at + 1, priv);
            if (got < 0) {
                error = int(got);
                break;
            }
            // The stream ran dry before the planned count. Going on would repeat the same request
            // without end.
            if (got == 0) {
                error = -EFSCORRUPTED;
                break;
            }
            at += uint32_t(got);
        }
        // The first leaf is the start of the sibling chain that the level above will follow.
        if (i == 0) child = ptr;
    }
    if (!error) error = xfs_btree_load_drop_buf(plan, &buffers, &bp);
    for (int level = 1; level < cur->bc_nlevels && !error; level++) {
        uint64_t entries = nblocks;
        xfs_btree_load_level_geometry(cur, plan, level, entries, &avg, &nblocks, &extra);
        xfs_btree_ptr first;
        // Cleared so that the first block of this level is not linked as a sibling to the last
        // block of the level below.
        block = nullptr;
        for (uint64_t i = 0; i < nblocks && !error; i++) {
            uint32_t count = uint32_t(avg + (i < extra ? 1 : 0));
            error = xfs_btree_load_prep_block(cur, plan, &buffers, level, count, &ptr, &bp, &block, priv);
            if (error) break;
            blocks_made++;
            if (i == 0) first = ptr;
            for (uint32_t j = 1; j <= count && !error; j++) {
                xfs_btree_block *cblock;
                xfs_buf *cbp;
                // child is not reset between nodes, so each node carries on where the one before
                // stopped. The child block supplies its own keys and, through its right sibling,
                // the next child.
                error = xfs_btree_read_block(cur, &child, 0, &cblock, &cbp);
                if (error) break;
                xfs_btree_copy_ptrs(cur, xfs_btree_ptr_at(cur, int(j), block), &child, 1);
                xfs_btree_block_keys(cur, cblock, xfs_btree_key_at(cur, int(j), block));
                xfs_btree_get_sibling(cur, cblock, &child, xfs_bb_rightsib);
                xfslib_buf_release(cbp);
            }
        }
        if (!error) error = xfs_btree_load_drop_buf(plan, &buffers, &bp);
        child = first;
    }
    if (!error) {
        if (cur->bc_ops->type == xfs_btree_type_inode) {
            cur->bc_ino.ifake->if_levels = cur->bc_nlevels;
            // The count includes the root in the fork, which is not a disk block, so one is taken
            // off. For group btrees ptr still names the last block made, which is the root.
            cur->bc_ino.ifake->if_blocks = int64_t(blocks_made) - 1;
        } else {
            cur->bc_ag.afake->af_root = ptr.s.get();
            cur->bc_ag.afake->af_levels = cur->bc_nlevels;
            cur->bc_ag.afake->af_blocks = uint32_t(blocks_made);
        }
        error = xfslib_buf_list_submit(&buffers);
        // Buffers left on the list after a submit were not written, so the load fails even though
        // no error came back.
        if (!error && !list_empty(&buffers)) error = -EIO;
    }
    // Shared exit for success and failure: after an error the queued buffers are dropped, and a
    // block still being filled, not yet on the list, gives up its reference here.
    xfslib_buf_list_cancel(&buffers);
    if (bp) xfslib_buf_release(bp);
    return error;
}

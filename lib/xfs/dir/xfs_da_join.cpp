// Joining the directory/attribute btree after a removal: a leaf or node
// that became small is merged into a sibling, unlinked and freed, level by
// level; a root left with one child takes that child's contents. Also the
// sideways path shift to the neighbouring leaf, and freeing a fork block,
// which in a directory may first move the fork's last block into the freed
// place so that no hole is left that the unmapping cannot split.
#include <initializer_list>

#include "base/xfs_report.h"
#include "bmap/xfs_bmap.h"
#include "buffers/xfs_buf.h"
#include "xfs_da_btree.h"
#include "xfs_dir.h"
#include "xfs_dir_priv.h"
#include "format/xfs_mount.h"
#include "inode/xfs_inode.h"
#include "trans/xfs_trans.h"

// Shrinks the btree after a removal. xfs_da_join climbs from the leaf: a too-small check picks a
// sibling and leaves `path` ending at the block to drop and `altpath` at the one to keep; then
// come merge, hash fix-up, unlinking and freeing, and the parent loses an entry in its turn. The
// climb stops early when a block is not merged. xfs_da_path_shift moves either path sideways;
// xfs_da_shrink frees fork blocks, calling xfs_da3_swap_lastblock when a directory's mapping
// cannot be split.
int xfs_da_path_shift(xfs_da_state *state, xfs_da_path *path, int forward, int release, int *result) {
    xfs_da_op_args *args = state->args;
    xfs_mount *mp = state->mp;
    int level = path->active - 1;
    uint32_t blkno = 0;
    // Climbs from the node above the bottom block to the first one with another entry on the
    // wanted side; with three active levels, blk[1] is tried before blk[0].
    xfs_da_path_entry *blk = &path->blk[level - 1];
    for (level--; level >= 0; blk--, level--) {
        xfs_da_node_ichdr hdr;
        xfs_da_node_hdr_from_disk(mp, &hdr, blk->bp->b_addr);
        if (forward && blk->index < int(hdr.count) - 1) {
            blk->index++;
            blkno = hdr.btree[blk->index].before.get();
            break;
        }
        if (!forward && blk->index > 0) {
            blk->index--;
            blkno = hdr.btree[blk->index].before.get();
            break;
        }
    }
    // No neighbour on that side is an answer, not a failure: the return value is 0 and the path is
    // unchanged.
    if (level < 0) {
        *result = -ENOENT;
        return 0;
    }
    for (blk++, level++; level < path->active; blk++, level++) {
        xfs_buf *bp;
        int error = xfs_da_read_checked(args, blkno, &bp);
        if (error) return error;
        // With `release` 0 the old buffer stays held, as it must when `path` and `altpath` are
        // copies that share it.
        if (release && blk->bp) xfslib_trans_release_buf(args->trans, blk->bp);
        blk->bp = bp;
        blk->blkno = blkno;
        uint16_t magic = xfs_da_block_magic(bp->b_addr);
        if (magic == xfs_da_node_magic || magic == xfs_da3_node_magic) {
            xfs_da_node_ichdr hdr;
            xfs_da_node_hdr_from_disk(mp, &hdr, bp->b_addr);
            blk->magic = xfs_da_node_magic;
            blk->hashval = hdr.btree[hdr.count - 1].hashval.get();
            // Enters at the edge nearest the old path: the first entry going forward, the last
            // going back.
            blk->index = forward ? 0 : hdr.count - 1;
            blkno = hdr.btree[blk->index].before.get();
        } else if (const xfs_da_leaf_ops *leaf = xfs_da_leaf_kind(mp, magic)) {
            blk->magic = leaf->magic;
            blk->index = 0;
            blk->hashval = leaf->last_hash(args->dp, bp, nullptr);
        } else {
            xfslib_buf_mark_corrupt(bp, xfs_this_address);
            xfs_health_mark_dirattr(args->dp, args->whichfork);
            return -EFSCORRUPTED;
        }
    }
    *result = 0;
    return 0;
}

// ---- nodes ------------------------------------------------------------------------------------

static int node_too_small(xfs_da_state *state, int *action) {
    // *action becomes 0 to leave the node alone, 1 to merge it, or 2 when it is empty and only has
    // to be taken out.
    xfs_da_op_args *args = state->args;
    xfs_mount *mp = state->mp;
    xfs_da_path_entry *blk = &state->path.blk[state->path.active - 1];
    xfs_da_node_ichdr hdr;
    xfs_da_node_hdr_from_disk(mp, &hdr, blk->bp->b_addr);
    int maxents = int(args->geo->nodemaxents);
    // With room for 504 entries, a node of 253 stays and one of 252 goes on to look for a partner.
    if (hdr.count > maxents / 2) {
        *action = 0;
        return 0;
    }
    int shifted;
    if (hdr.count == 0) {
        int forward = hdr.forw != 0;
        state->altpath = state->path;
        int error = xfs_da_path_shift(state, &state->altpath, forward, 0, &shifted);
        if (error) return error;
        *action = shifted ? 0 : 2;
        return 0;
    }
    int forward = hdr.forw < hdr.back;
    uint32_t blkno = 0;
    int i;
    for (i = 0; i < 2; forward = !forward, i++) {
        blkno = forward ? hdr.forw : hdr.back;
        if (blkno == 0) continue;
        xfs_buf *bp;
        int error = xfs_da_read_checked(args, blkno, &bp);
        if (error) return error;
        xfs_da_node_ichdr sib;
        xfs_da_node_hdr_from_disk(mp, &sib, bp->b_addr);
        int count = sib.count;
        xfslib_trans_release_buf(args->trans, bp);
        // The merged node may be at most three quarters full: out of 504 that is 378, so 200 and
        // 178 entries fit but 200 and 179 do not.
        if (maxents - maxents / 4 - int(hdr.count) - count >= 0) break;
    }
    if (i >= 2) {
        *action = 0;
        return 0;
    }
    // The lower block number is kept. For node 12 and sibling 9, `altpath` moves to 9 and 12 is
    // dropped; for sibling 20, `path` moves to 20 and `altpath` stays at 12. `forward` still
    // points to the sibling, as the break skipped its flip.
    state->altpath = state->path;
    int error = blkno < blk->blkno ? xfs_da_path_shift(state, &state->altpath, forward, 0, &shifted)
                                   : xfs_da_path_shift(state, &state->path, forward, 0, &shifted);
    if (error) return error;
    *action = shifted ? 0 : 1;
    return 0;
}

// Moves the dropped node's entries into the kept one, whose room node_too_small has checked. The
// joined array must stay in hash order, so the hashes decide which end they go to.
static void node_merge(xfs_da_state *state, xfs_da_path_entry *drop_blk, xfs_da_path_entry *save_blk) {
    xfs_da_op_args *args = state->args;
    xfs_mount *mp = state->mp;
    xfs_da_node_ichdr dh, sh;
    xfs_da_node_hdr_from_disk(mp, &dh, drop_blk->bp->b_addr);
    xfs_da_node_hdr_from_disk(mp, &sh, save_blk->bp->b_addr);
    int sindex;
    // Comparing the last hashes too settles a tie at the start: dropping 5, 5 into 5, 9 ties on 5,
    // then 5 < 9 puts the dropped entries in front.
    if (dh.count && sh.count &&
        (dh.btree[0].hashval.get() < sh.btree[0].hashval.get() ||
         dh.btree[dh.count - 1].hashval.get() < sh.btree[sh.count - 1].hashval.get())) {
        memmove(&sh.btree[dh.count], &sh.btree[0], size_t(sh.count) * sizeof(xfs_da_node_entry));
        sindex = 0;
        unsigned at = unsigned(reinterpret_cast<uint8_t *>(&sh.btree[0]) - static_cast<uint8_t *>(save_blk->bp->b_addr));
        xfslib_trans_log_buf(args->trans, save_blk->bp, at, at + (sh.count + dh.count) * 8u - 1);
    } else {
        sindex = sh.count;
        if (dh.count) {
            unsigned at =
                unsigned(reinterpret_cast<uint8_t *>(&sh.btree[sindex]) - static_cast<uint8_t *>(save_blk->bp->b_addr));
            xfslib_trans_log_buf(args->trans, save_blk->bp, at, at + dh.count * 8u - 1);
        }
    }
    memcpy(&sh.btree[sindex], &dh.btree[0], size_t(dh.count) * sizeof(xfs_da_node_entry));
    sh.count = uint16_t(sh.count + dh.count);
    xfs_da_node_hdr_to_disk(mp, save_blk->bp->b_addr, &sh);
    xfslib_trans_log_buf(args->trans, save_blk->bp, 0, args->geo->nodehdrsize - 1);
    // Set before the caller runs xfs_da_fix_hash_path on `altpath`, which carries it up to the
    // parents.
    save_blk->hashval = sh.count ? sh.btree[sh.count - 1].hashval.get() : 0;
}

// Takes the dropped block out of the sibling chain.
static int blk_unlink(xfs_da_state *state, xfs_da_path_entry *drop_blk, xfs_da_path_entry *save_blk) {
    xfs_da_op_args *args = state->args;
    uint8_t *save = static_cast<uint8_t *>(save_blk->bp->b_addr);
    uint8_t *drop = static_cast<uint8_t *>(drop_blk->bp->b_addr);
    uint32_t dforw = get_be32(drop + xfs_da_forw_off), dback = get_be32(drop + xfs_da_back_off);
    // The dropped block lies before the kept one if the back link names it, else after. In the
    // chain 7, 20, 12 with 20 dropped into 12, block 12's back link becomes 7 and block 7's
    // forward link becomes 12.
    if (get_be32(save + xfs_da_back_off) == drop_blk->blkno) {
        put_be32(save + xfs_da_back_off, dback);
        if (dback) {
            xfs_buf *bp;
            int error = xfs_da_read_checked(args, dback, &bp);
            if (error) return error;
            put_be32(static_cast<uint8_t *>(bp->b_addr) + xfs_da_forw_off, save_blk->blkno);
            xfslib_trans_log_buf(args->trans, bp, 0, xfs_da_blkinfo_size - 1);
        }
    } else {
        put_be32(save + xfs_da_forw_off, dforw);
        if (dforw) {
            xfs_buf *bp;
            int error = xfs_da_read_checked(args, dforw, &bp);
            if (error) return error;
            put_be32(static_cast<uint8_t *>(bp->b_addr) + xfs_da_back_off, save_blk->blkno);
            xfslib_trans_log_buf(args->trans, bp, 0, xfs_da_blkinfo_size - 1);
        }
    }
    xfslib_trans_log_buf(args->trans, save_blk->bp, 0, xfs_da_blkinfo_size - 1);
    return 0;
}

// Forgets the pointers without releasing: above the merge the buffers are shared with `path`,
// which the climb still uses.
static void forget_altpath(xfs_da_state *state) {
    for (int i = 0; i < state->altpath.active; i++) state->altpath.blk[i].bp = nullptr;
    state->altpath.active = 0;
}

// A root left with one child takes over the child's whole block.
static int root_join(xfs_da_state *state, xfs_da_path_entry *root_blk) {
    xfs_da_op_args *args = state->args;
    xfs_da_node_ichdr hdr;
    xfs_da_node_hdr_from_disk(state->mp, &hdr, root_blk->bp->b_addr);
    if (hdr.count > 1) return 0;
    uint32_t child = hdr.btree[0].before.get();
    xfs_buf *bp;
    int error = xfs_da_read_checked(args, child, &bp);
    if (error) return error;
    // The root must keep its block number, as walks start at geo->leafblk, so the child's contents
    // move up and the child's block is freed.
    xfs_da_block_copy(root_blk->bp, bp, args->geo->blksize);
    xfslib_trans_log_buf(args->trans, root_blk->bp, 0, args->geo->blksize - 1);
    return xfs_da_shrink(args, child, bp);
}

// Needs `path` to run from the root to the shrunken leaf, each node's index naming the child
// below. `path.active` falls with each level because node_too_small judges the block at active -
// 1.
int xfs_da_join(xfs_da_state *state) {
    xfs_da_op_args *args = state->args;
    xfs_da_path_entry *drop_blk = &state->path.blk[state->path.active - 1];
    xfs_da_path_entry *save_blk = &state->altpath.blk[state->path.active - 1];
    for (; state->path.active >= 2; drop_blk--, save_blk--, state->path.active--) {
        int action = 0, error;
        const xfs_da_leaf_ops *leaf = xfs_da_leaf_kind(state->mp, uint16_t(drop_blk->magic));
        if (leaf) {
            error = leaf->too_small(state, &action);
            if (error) return error;
            if (action == 0) return 0;
            leaf->merge(state, drop_blk, save_blk);
        } else {
            // The child merged in the last pass is the one this index names, even after a shift
            // moved `path` to the sibling. Its entry goes first so that the size check counts what
            // is left.
            xfs_da_node_delete(state, drop_blk);
            xfs_da_fix_hash_path(state, &state->path);
            error = node_too_small(state, &action);
            if (error) return error;
            if (action == 0) return 0;
            node_merge(state, drop_blk, save_blk);
        }
        // The kept block may end at a new hash, and a parent with the old one would send lookups
        // to the wrong child.
        xfs_da_fix_hash_path(state, &state->altpath);
        error = blk_unlink(state, drop_blk, save_blk);
        forget_altpath(state);
        if (error) return error;
        error = xfs_da_shrink(args, drop_blk->blkno, drop_blk->bp);
        drop_blk->bp = nullptr;
        if (error) return error;
    }
    xfs_da_node_delete(state, drop_blk);
    xfs_da_fix_hash_path(state, &state->path);
    return root_join(state, &state->path.blk[0]);
}

// ---- freeing a fork block -----------------------------------------------------------------------

static uint32_t unmap_flags(int whichfork) {
    return whichfork == xfs_attr_fork ? xfs_bmapi_attrfork : whichfork == xfs_cow_fork ? xfs_bmapi_cowfork : 0u;
}

int xfs_da_shrink(xfs_da_op_args *args, uint32_t dead_blkno, xfs_buf *dead_buf) {
    int error;
    for (;;) {
        int done;
        error = xfs_bunmapi_done(args->trans, args->dp, dead_blkno, args->geo->fsbperblk,
                                 unmap_flags(args->whichfork), 0, &done);
        if (error != -ENOSPC || args->whichfork != xfs_data_fork) break;
        // Unmapping from the middle needs a new mapping the fork cannot
        // take: move the last block here and unmap that one instead.
        error = xfs_da3_swap_lastblock(args, &dead_blkno, &dead_buf);
        if (error) break;
    }
    // After a swap this is the old last block's buffer; the one passed in now holds live contents
    // and must stay valid.
    xfslib_trans_invalidate_buf(args->trans, dead_buf);
    return error;
}

// Releases the buffers the swap still holds; the block being filled is left to the swap's caller.
// A null text means no warning.
static int swap_corrupt(xfs_da_op_args *args, const char *text, int line, xfs_buf *a, xfs_buf *b, xfs_buf *c) {
    if (text) xfs_warn_corrupt(args->dp->i_mount, true, text, "xfs_da3_swap_lastblock", line);
    xfs_health_mark_dirattr(args->dp, args->whichfork);
    for (xfs_buf *bp : {a, b, c})
        if (bp) xfslib_trans_release_buf(args->trans, bp);
    return -EFSCORRUPTED;
}

// Moves the last block below the free space into the dead block's place, then repoints what names
// it: both siblings and the parent entry. The caller gets the old last block back to free instead.
int xfs_da3_swap_lastblock(xfs_da_op_args *args, uint32_t *dead_blknop, xfs_buf **dead_bufp) {
    xfs_mount *mp = args->dp->i_mount;
    const xfs_da_geo *geo = args->geo;
    uint32_t dead_blkno = *dead_blknop;
    xfs_buf *dead_buf = *dead_bufp;
    uint64_t lastoff = geo->freeblk;
    int error = xfs_bmap_end_before(args->trans, args->dp, &lastoff, xfs_data_fork);
    if (error) return error;
    if (lastoff == 0) return swap_corrupt(args, "(lastoff == 0)", 2436, nullptr, nullptr, nullptr);
    // With four filesystem blocks per block, mappings that end at 8388620 make the last block
    // 8388616.
    uint32_t last_blkno = uint32_t(lastoff) - geo->fsbperblk;
    xfs_buf *last_buf;
    error = xfs_da_read_checked(args, last_blkno, &last_buf);
    if (error) return error;
    // The dead block is now a copy, so the level, hash and links read from it below are the last
    // block's.
    xfs_da_block_copy(dead_buf, last_buf, geo->blksize);
    xfslib_trans_log_buf(args->trans, dead_buf, 0, geo->blksize - 1);
    uint8_t *dead = static_cast<uint8_t *>(dead_buf->b_addr);
    uint16_t magic = xfs_da_block_magic(dead);
    int dead_level;
    uint32_t dead_hash;
    if (magic == xfs_dir2_leafn_magic || magic == xfs_dir3_leafn_magic) {
        dead_level = 0;
        dead_hash = xfs_dir_leaf_lasthash(args->dp, dead_buf, nullptr);
    } else {
        xfs_da_node_ichdr hdr;
        xfs_da_node_hdr_from_disk(mp, &hdr, dead);
        dead_level = hdr.level;
        dead_hash = hdr.count ? hdr.btree[hdr.count - 1].hashval.get() : 0;
    }
    uint32_t back = get_be32(dead + xfs_da_back_off), forw = get_be32(dead + xfs_da_forw_off);
    if (back) {
        xfs_buf *sib;
        error = xfs_da_read_checked(args, back, &sib);
        if (error) {
            xfslib_trans_release_buf(args->trans, last_buf);
            return error;
        }
        uint8_t *s = static_cast<uint8_t *>(sib->b_addr);
        // The neighbour must name the last block and be of the same kind, or the new link would
        // tie unrelated blocks together.
        if (get_be32(s + xfs_da_forw_off) != last_blkno || xfs_da_block_magic(s) != magic)
            return swap_corrupt(args, "(sib_info->forw != cpu_to_be32(last_blkno) || sib_info->magic != dead_info->magic)",
                                2501, sib, last_buf, nullptr);
        put_be32(s + xfs_da_forw_off, dead_blkno);
        xfslib_trans_log_buf(args->trans, sib, 0, 3);
        xfslib_trans_release_buf(args->trans, sib);
    }
    if (forw) {
        xfs_buf *sib;
        error = xfs_da_read_checked(args, forw, &sib);
        if (error) {
            xfslib_trans_release_buf(args->trans, last_buf);
            return error;
        }
        uint8_t *s = static_cast<uint8_t *>(sib->b_addr);
        if (get_be32(s + xfs_da_back_off) != last_blkno || xfs_da_block_magic(s) != magic)
            return swap_corrupt(args, "(sib_info->back != cpu_to_be32(last_blkno) || sib_info->magic != dead_info->magic)",
                                2529, sib, last_buf, nullptr);
        put_be32(s + xfs_da_back_off, dead_blkno);
        xfslib_trans_log_buf(args->trans, sib, 4, 7);
        xfslib_trans_release_buf(args->trans, sib);
    }
    // The parent entry naming the last block.
    uint32_t par_blkno = geo->leafblk;
    // -1 stands for the root, whose level is not known beforehand; below it each node must be
    // exactly one level lower, so the walk cannot circle.
    int level = -1;
    xfs_buf *par_buf = nullptr;
    xfs_da_node_ichdr par;
    int entno;
    for (;;) {
        error = xfs_da_read_checked(args, par_blkno, &par_buf);
        if (error) {
            xfslib_trans_release_buf(args->trans, last_buf);
            return error;
        }
        uint16_t pm = xfs_da_block_magic(par_buf->b_addr);
        if (pm != xfs_da_node_magic && pm != xfs_da3_node_magic)
            return swap_corrupt(args, nullptr, 0, par_buf, last_buf, nullptr);
        xfs_da_node_hdr_from_disk(mp, &par, par_buf->b_addr);
        if (level >= 0 && level != par.level + 1)
            return swap_corrupt(args, "(level >= 0 && level != par_hdr.level + 1)", 2560, par_buf, last_buf, nullptr);
        level = par.level;
        // Node entries carry their child's last hash, so the first one not below dead_hash leads
        // to the leftmost possible child.
        for (entno = 0; entno < par.count && par.btree[entno].hashval.get() < dead_hash; entno++) {
        }
        if (entno == par.count)
            return swap_corrupt(args, "(entno == par_hdr.count)", 2573, par_buf, last_buf, nullptr);
        par_blkno = par.btree[entno].before.get();
        if (level == dead_level + 1) break;
        xfslib_trans_release_buf(args->trans, par_buf);
        par_buf = nullptr;
    }
    // Equal hashes can span children, so the entry found may name another block. With entries 50
    // for block 8 and 50 for block 16, and 16 the last, the scan moves from 8 to 16, and on to the
    // next node if needed.
    for (;;) {
        for (; entno < par.count && par.btree[entno].before.get() != last_blkno; entno++) {
        }
        if (entno < par.count) break;
        par_blkno = par.forw;
        xfslib_trans_release_buf(args->trans, par_buf);
        par_buf = nullptr;
        if (par_blkno == 0) return swap_corrupt(args, "(par_blkno == 0)", 2599, last_buf, nullptr, nullptr);
        error = xfs_da_read_checked(args, par_blkno, &par_buf);
        if (error) {
            xfslib_trans_release_buf(args->trans, last_buf);
            return error;
        }
        xfs_da_node_hdr_from_disk(mp, &par, par_buf->b_addr);
        if (par.level != level)
            return swap_corrupt(args, "(par_hdr.level != level)", 2616, par_buf, last_buf, nullptr);
        entno = 0;
    }
    // The child's contents are unchanged, so its hash stays right and just the block number is
    // logged.
    par.btree[entno].before.set(dead_blkno);
    uint8_t *pb = static_cast<uint8_t *>(par_buf->b_addr);
    unsigned at = unsigned(reinterpret_cast<uint8_t *>(&par.btree[entno].before) - pb);
    xfslib_trans_log_buf(args->trans, par_buf, at, at + 3);
    xfslib_trans_release_buf(args->trans, par_buf);
    *dead_blknop = last_blkno;
    *dead_bufp = last_buf;
    return 0;
}

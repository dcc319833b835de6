// The directory's callbacks for the directory/attribute btree on node-form
// leaves (leafn blocks): searching a leaf for a name or for a data block
// with room, adding a leaf entry, splitting a full leaf with a rebalance,
// deciding whether a leaf is small enough to merge, and merging. The
// state's extra block carries what a search found: a free-index block with
// a usable entry, or the data block holding the matched name.
#include "base/xfs_report.h"
#include "buffers/xfs_buf.h"
#include "xfs_da_btree.h"
#include "xfs_dir.h"
#include "xfs_dir_priv.h"
#include "format/xfs_mount.h"
#include "inode/xfs_inode.h"
#include "trans/xfs_trans.h"

// The btree code reaches these methods through the table at the end, passing path entries and a
// shared search state. A run of equal hashes can continue into the next leaf, so the state's extra
// block carries a held buffer from one search call to the next, and code that replaces it must
// release the old one. Adding stores args->blkno and args->index as the entry's address; a full
// leaf answers -ENOSPC, and a split shares out the entries before adding. Moving entries updates
// in-memory headers only, so callers must write and log them afterwards.
static int leaf_corrupt(xfs_da_op_args *args, xfs_buf *bp) {
    if (bp) xfslib_buf_mark_corrupt(bp, xfs_this_address);
    xfs_health_mark_dirattr(args->dp, xfs_data_fork);
    return -EFSCORRUPTED;
}

static int lookup_for_addname(xfs_buf *bp, xfs_da_op_args *args, int *indexp, xfs_da_state *state) {
    xfs_inode *dp = args->dp;
    xfs_mount *mp = dp->i_mount;
    const xfs_da_geo *geo = args->geo;
    xfs_dir_leaf_ichdr hdr;
    xfs_dir_leaf_hdr_from_disk(mp, &hdr, bp->b_addr);
    int index = xfs_dir_leaf_search_hash(args, bp);
    xfs_buf *curbp = nullptr;
    int64_t curfdb = -1, curdb = -1;
    // An earlier leaf of the same hash run may have left its free-index block here. Starting with
    // it avoids reading the same block again.
    if (state->extra_valid) {
        curbp = state->extrablk.bp;
        curfdb = state->extrablk.blkno;
    }
    uint32_t length = uint32_t(xfs_dir2_data_entsize(mp, args->name_len));
    int fi = -1;
    bool found = false;
    for (; index < hdr.count && hdr.ents[index].hashval.get() == args->hashval; index++) {
        uint32_t addr = hdr.ents[index].address.get();
        if (addr == xfs_dir2_null_dataptr) continue;
        uint32_t newdb = xfs_dir2_dataptr_to_db(geo, addr);
        // Neighbouring entries often point into the same data block, whose free space was just
        // found too small.
        if (int64_t(newdb) == curdb) continue;
        curdb = newdb;
        uint32_t newfdb = xfs_dir2_db_to_fdb(geo, newdb);
        bool read_here = false;
        if (int64_t(newfdb) != curfdb) {
            if (curbp) xfslib_trans_release_buf(args->trans, curbp);
            curbp = nullptr;
            int error = xfs_dir_free_read(args->trans, dp, args->owner, xfs_dir2_db_to_da(geo, newfdb), &curbp);
            if (error) {
                // The previous block has already been released, so the state must stop claiming
                // it.
                state->extra_valid = 0;
                return error;
            }
            curfdb = newfdb;
            read_here = true;
        }
        fi = xfs_dir2_db_to_fdindex(geo, curdb);
        xfs_dir_free_ichdr fhdr;
        xfs_dir_free_hdr_from_disk(mp, &fhdr, curbp->b_addr);
        // A leaf names a data block the free index says does not exist.
        if (uint32_t(fi) >= fhdr.nvalid || fhdr.bests[fi].get() == xfs_dir2_null_best) {
            xfs_warn_corrupt(mp, true,
                             "(freehdr.bests[fi] == (( __be16)(__builtin_constant_p((__u16)((__u16)(0xffffU))) ? "
                             "((__u16)( (((__u16)(((__u16)(0xffffU))) & (__u16)0x00ffU) << 8) | (((__u16)(((__u16)"
                             "(0xffffU))) & (__u16)0xff00U) >> 8) )) : __fswab16(((__u16)(0xffffU))))))",
                             "xfs_dir2_leafn_lookup_for_addname", 739);
            if (read_here || !state->extra_valid || curbp != state->extrablk.bp)
                xfslib_trans_release_buf(args->trans, curbp);
            state->extra_valid = 0;
            xfs_health_mark_dirattr(dp, xfs_data_fork);
            return -EFSCORRUPTED;
        }
        if (fhdr.bests[fi].get() >= length) {
            found = true;
            break;
        }
    }
    // The free-index block is kept even when no slot in it has room, for the next leaf to start
    // from. An index of -1 tells the two cases apart.
    if (!found) fi = -1;
    if (curbp) {
        state->extra_valid = 1;
        state->extrablk.bp = curbp;
        state->extrablk.index = fi;
        state->extrablk.blkno = uint32_t(curfdb);
        state->extrablk.magic = xfs_dir2_free_magic;
    } else {
        state->extra_valid = 0;
    }
    *indexp = index;
    // An add search returns -ENOENT whether or not it found room; the extra block's index carries
    // that answer. The position returned lies in or just after the run of equal hashes, so
    // inserting there keeps the order.
    return -ENOENT;
}

static int lookup_for_entry(xfs_buf *bp, xfs_da_op_args *args, int *indexp, xfs_da_state *state) {
    xfs_inode *dp = args->dp;
    xfs_mount *mp = dp->i_mount;
    const xfs_da_geo *geo = args->geo;
    xfs_dir_leaf_ichdr hdr;
    xfs_dir_leaf_hdr_from_disk(mp, &hdr, bp->b_addr);
    if (hdr.count == 0) return leaf_corrupt(args, bp);
    int index = xfs_dir_leaf_search_hash(args, bp);
    xfs_buf *curbp = nullptr;
    int64_t curdb = -1;
    if (state->extra_valid) {
        curbp = state->extrablk.bp;
        curdb = state->extrablk.blkno;
    }
    // Whether the state's extra block is still held here (the block an
    // earlier leaf left, or the one holding a match): a failed search gives
    // it back with the data block it read last.
    bool extra_held = state->extra_valid;
    // The current block and the extra block may be the same buffer, so it is released as the
    // current one only when it is not also the held extra. This prevents a double release.
    auto fail = [&](int error) {
        if (curbp && !(extra_held && curbp == state->extrablk.bp)) xfslib_trans_release_buf(args->trans, curbp);
        if (extra_held) xfslib_trans_release_buf(args->trans, state->extrablk.bp);
        state->extra_valid = 0;
        return error;
    };
    for (; index < hdr.count && hdr.ents[index].hashval.get() == args->hashval; index++) {
        uint32_t addr = hdr.ents[index].address.get();
        if (addr == xfs_dir2_null_dataptr) continue;
        uint32_t newdb = xfs_dir2_dataptr_to_db(geo, addr);
        if (int64_t(newdb) != curdb) {
            // A block holding a case-insensitive match must stay held while later entries are
            // tried, so it is not released on moving to another block. A block without a match is,
            // and if it came from the state, the state's hold ends with it.
            bool holds_match = args->cmp_result != xfs_cmp_different && curdb == int64_t(state->extrablk.blkno);
            if (curbp && !holds_match) {
                if (curbp == state->extrablk.bp) extra_held = false;
                xfslib_trans_release_buf(args->trans, curbp);
            }
            // The matched block is still held, so coming back to it reuses that buffer instead of
            // reading it again.
            if (args->cmp_result != xfs_cmp_different && newdb == state->extrablk.blkno) {
                curbp = state->extrablk.bp;
            } else {
                curbp = nullptr;
                int error = xfs_dir_data_read(args->trans, dp, args->owner, xfs_dir2_db_to_da(geo, newdb), 0, &curbp);
                if (error) return fail(error);
            }
            curdb = newdb;
        }
        uint8_t *hdrp = static_cast<uint8_t *>(curbp->b_addr);
        int off = xfs_dir_data_entry_at(mp, hdrp, xfs_dir_data_end_offset(geo, hdrp), xfs_dir2_dataptr_to_off(geo, addr));
        if (off < 0) return fail(leaf_corrupt(args, bp));
        const uint8_t *dep = hdrp + off;
        xfs_dacmp cmp = xfs_dir_name_compare(mp, args->name, args->name_len, dep + xfs_dir2_data_name_off,
                                             dep[xfs_dir2_data_namelen_off]);
        if (cmp != xfs_cmp_different && cmp != args->cmp_result) {
            // Reached with an earlier match only when an exact one replaces a case-insensitive
            // one. If the two lie in different blocks, the old block is no longer needed.
            if (args->cmp_result != xfs_cmp_different && curdb != int64_t(state->extrablk.blkno))
                xfslib_trans_release_buf(args->trans, state->extrablk.bp);
            extra_held = true;
            args->cmp_result = cmp;
            // Overwrites args->inumber and args->filetype with the entry's values, so a caller
            // with new values to store must save them before searching.
            args->inumber = get_be64(dep);
            args->filetype = xfs_dir_data_get_ftype(mp, dep);
            *indexp = index;
            state->extra_valid = 1;
            state->extrablk.bp = curbp;
            state->extrablk.blkno = uint32_t(curdb);
            state->extrablk.index = off;
            state->extrablk.magic = xfs_dir2_data_magic;
            curbp->b_ops = &xfs_dir3_data_buf_ops;
            if (cmp == xfs_cmp_exact) return -EEXIST;
        }
    }
    if (curbp) {
        // With no match so far, the last block read is handed on to the next leaf with index -1.
        // With a match, the extra block already holds it and only a different current block is
        // released.
        if (args->cmp_result == xfs_cmp_different) {
            state->extra_valid = 1;
            state->extrablk.bp = curbp;
            state->extrablk.index = -1;
            state->extrablk.blkno = uint32_t(curdb);
            state->extrablk.magic = xfs_dir2_data_magic;
            curbp->b_ops = &xfs_dir3_data_buf_ops;
        } else if (state->extrablk.bp != curbp) {
            xfslib_trans_release_buf(args->trans, curbp);
        }
    } else {
        state->extra_valid = 0;
    }
    *indexp = index;
    return -ENOENT;
}

// An exact match returns -EEXIST. Reaching the end of the run returns -ENOENT, even after a
// case-insensitive match, which shows only in args->cmp_result.
int xfs_dir_leafn_lookup_int(xfs_buf *bp, xfs_da_op_args *args, int *indexp, xfs_da_state *state) {
    if (args->op_flags & xfs_da_op_addname) return lookup_for_addname(bp, args, indexp, state);
    return lookup_for_entry(bp, args, indexp, state);
}

int xfs_dir_leafn_add(xfs_buf *bp, xfs_da_op_args *args, int index) {
    xfs_mount *mp = args->dp->i_mount;
    if (index < 0) return leaf_corrupt(args, bp);
    xfs_dir_leaf_ichdr hdr;
    xfs_dir_leaf_hdr_from_disk(mp, &hdr, bp->b_addr);
    bool compact = false;
    // The count includes stale entries. In a full leaf with none stale the caller gets -ENOSPC; a
    // single stale slot is simply reused; with more, compaction removes all but one. A justcheck
    // call learns this without any change being made.
    if (hdr.count == args->geo->leafmaxents) {
        if (!hdr.stale) return -ENOSPC;
        compact = hdr.stale > 1;
    }
    if (args->op_flags & xfs_da_op_justcheck) return 0;
    int lowstale = 0, highstale = 0, lfloglow = 0, lfloghigh = 0;
    if (compact) {
        xfs_dir_leaf_compact_keep_one(&hdr, hdr.ents, &index, &lowstale, &highstale, &lfloglow, &lfloghigh);
    } else if (hdr.stale) {
        lfloglow = hdr.count;
        lfloghigh = -1;
    }
    xfs_dir2_leaf_entry *lep =
        xfs_dir_leaf_find_entry(&hdr, hdr.ents, index, compact, lowstale, highstale, &lfloglow, &lfloghigh);
    lep->hashval.set(args->hashval);
    lep->address.set(xfs_dir2_db_off_to_dataptr(args->geo, args->blkno, uint32_t(args->index)));
    xfs_dir_leaf_hdr_to_disk(mp, bp->b_addr, &hdr);
    xfs_dir_leaf_log_header(args, bp);
    xfs_dir_leaf_log_ents(args, &hdr, bp, lfloglow, lfloghigh);
    return 0;
}

// Returns 1 when the second leaf sorts before the first. First hashes can be equal, so last hashes
// are compared too: 10 to 20 against 10 to 15 gives 1. If either leaf is empty the answer is 0.
int xfs_dir_leafn_order(xfs_inode *dp, xfs_buf *leaf1_bp, xfs_buf *leaf2_bp) {
    xfs_dir_leaf_ichdr h1, h2;
    xfs_dir_leaf_hdr_from_disk(dp->i_mount, &h1, leaf1_bp->b_addr);
    xfs_dir_leaf_hdr_from_disk(dp->i_mount, &h2, leaf2_bp->b_addr);
    return h1.count > 0 && h2.count > 0 &&
           (h2.ents[0].hashval.get() < h1.ents[0].hashval.get() ||
            h2.ents[h2.count - 1].hashval.get() < h1.ents[h1.count - 1].hashval.get());
}

// Opens a gap in the destination, copies, then closes the gap in the source. The destination's
// room is not checked, so the caller must ensure it. Moving 3 entries to the front of 5 first
// shifts those to positions 3 to 7.
void xfs_dir_leafn_move_entries(xfs_da_op_args *args, xfs_buf *bp_s, xfs_dir_leaf_ichdr *hdr_s,
                                xfs_dir2_leaf_entry *ents_s, int start_s, xfs_buf *bp_d,
                                xfs_dir_leaf_ichdr *hdr_d, xfs_dir2_leaf_entry *ents_d, int start_d, int count) {
    if (count == 0) return;
    if (start_d < hdr_d->count) {
        memmove(&ents_d[start_d + count], &ents_d[start_d], size_t(hdr_d->count - start_d) * sizeof(*ents_d));
        xfs_dir_leaf_log_ents(args, hdr_d, bp_d, start_d + count, count + hdr_d->count - 1);
    }
    int stale = 0;
    if (hdr_s->stale)
        for (int i = start_s; i < start_s + count; i++)
            if (ents_s[i].address.get() == xfs_dir2_null_dataptr) stale++;
    memcpy(&ents_d[start_d], &ents_s[start_s], size_t(count) * sizeof(*ents_s));
    xfs_dir_leaf_log_ents(args, hdr_d, bp_d, start_d, start_d + count - 1);
    if (start_s + count < hdr_s->count) {
        memmove(&ents_s[start_s], &ents_s[start_s + count], size_t(hdr_s->count - start_s - count) * sizeof(*ents_s));
        xfs_dir_leaf_log_ents(args, hdr_s, bp_s, start_s, hdr_s->count - count - 1);
    }
    // The counts change last because the shifts and log ranges above depend on the old ones.
    hdr_s->count = uint16_t(hdr_s->count - count);
    hdr_s->stale = uint16_t(hdr_s->stale - stale);
    hdr_d->count = uint16_t(hdr_d->count + count);
    hdr_d->stale = uint16_t(hdr_d->stale + stale);
}

// Shares the entries of a split leaf between it and its new sibling and
// says which of the two takes the new entry.
static void leafn_rebalance(xfs_da_state *state, xfs_da_path_entry *blk1, xfs_da_path_entry *blk2) {
    xfs_da_op_args *args = state->args;
    xfs_mount *mp = state->mp;
    int swap = xfs_dir_leafn_order(args->dp, blk1->bp, blk2->bp);
    if (swap) {
        xfs_da_path_entry *t = blk1;
        blk1 = blk2;
        blk2 = t;
    }
    xfs_dir_leaf_ichdr h1, h2;
    xfs_dir_leaf_hdr_from_disk(mp, &h1, blk1->bp->b_addr);
    xfs_dir_leaf_hdr_from_disk(mp, &h2, blk2->bp->b_addr);
    int oldsum = h1.count + h2.count;
    int mid = oldsum >> 1;
    bool isleft = true;
    if (oldsum & 1) {
        uint32_t midhash = mid >= h1.count ? h2.ents[mid - h1.count].hashval.get() : h1.ents[mid].hashval.get();
        isleft = args->hashval <= midhash;
    }
    // A positive count moves the top of the lower leaf to the front of the upper one; a negative
    // count moves entries the other way. A full leaf of 504 and an empty one give mid 252, so 252
    // entries move.
    int count = h1.count - mid + (isleft ? 0 : 1);
    if (count > 0)
        xfs_dir_leafn_move_entries(args, blk1->bp, &h1, h1.ents, h1.count - count, blk2->bp, &h2, h2.ents, 0, count);
    else if (count < 0)
        xfs_dir_leafn_move_entries(args, blk2->bp, &h2, h2.ents, 0, blk1->bp, &h1, h1.ents, h1.count, -count);
    xfs_dir_leaf_hdr_to_disk(mp, blk1->bp->b_addr, &h1);
    xfs_dir_leaf_hdr_to_disk(mp, blk2->bp->b_addr, &h2);
    xfs_dir_leaf_log_header(args, blk1->bp);
    xfs_dir_leaf_log_header(args, blk2->bp);
    // in_leaf set means the old leaf takes the new entry. When both hold 252, the insert position
    // decides: 100 stays in the old leaf, while 300 goes to the new one at position 300 - 252 =
    // 48.
    if (h1.count < h2.count)
        state->in_leaf = uint8_t(swap);
    else if (h1.count > h2.count)
        state->in_leaf = uint8_t(!swap);
    else
        state->in_leaf = uint8_t(swap ^ (blk1->index <= h1.count ? 1 : 0));
    if (!state->in_leaf) blk2->index = blk1->index - h1.count;
    if (blk2->index < 0) {
        state->in_leaf = 1;
        blk2->index = 0;
        xfs_message(xfs_msg_alert, "%s: picked the wrong leaf? reverting original leaf: blk1->index %d",
                    "xfs_dir2_leafn_rebalance", blk1->index);
    }
}

int xfs_dir_leafn_split(xfs_da_state *state, xfs_da_path_entry *oldblk, xfs_da_path_entry *newblk) {
    xfs_da_op_args *args = state->args;
    uint32_t blkno;
    int error = xfs_da_grow(args, &blkno);
    if (error) return error;
    error = xfs_dir_leaf_get_buf(args, xfs_dir2_da_to_db(args->geo, blkno), &newblk->bp, xfs_dir2_leafn_magic);
    if (error) return error;
    newblk->blkno = blkno;
    newblk->magic = xfs_dir2_leafn_magic;
    // Entries are shared out before the leaves are linked, so that both have hashes by which their
    // order can be told.
    leafn_rebalance(state, oldblk, newblk);
    error = xfs_da_blk_link(state, oldblk, newblk);
    if (error) return error;
    if (state->in_leaf)
        error = xfs_dir_leafn_add(oldblk->bp, args, oldblk->index);
    else
        error = xfs_dir_leafn_add(newblk->bp, args, newblk->index);
    // Read after the add, since the new entry may have become the last one in its leaf.
    oldblk->hashval = xfs_dir_leaf_lasthash(args->dp, oldblk->bp, nullptr);
    newblk->hashval = xfs_dir_leaf_lasthash(args->dp, newblk->bp, nullptr);
    return error;
}

int xfs_dir_leafn_too_small(xfs_da_state *state, int *action) {
    xfs_da_op_args *args = state->args;
    xfs_mount *mp = state->mp;
    const xfs_da_geo *geo = args->geo;
    xfs_da_path_entry *blk = &state->path.blk[state->path.active - 1];
    xfs_dir_leaf_ichdr hdr;
    xfs_dir_leaf_hdr_from_disk(mp, &hdr, blk->bp->b_addr);
    int live = hdr.count - hdr.stale;
    // Only live entries count. With 4096-byte blocks and a 64-byte header, 248 of them take
    // exactly 2048 bytes and the leaf is still considered; with 249 it is left alone.
    if (int(geo->leafhdrsize) + live * 8 > int(geo->blksize >> 1)) {
        *action = 0;
        return 0;
    }
    int shifted;
    if (live == 0) {
        int forward = hdr.forw != 0;
        state->altpath = state->path;
        int error = xfs_da_path_shift(state, &state->altpath, forward, 0, &shifted);
        if (error) return error;
        *action = shifted ? 2 : 0;
        return 0;
    }
    // The sibling with the lower block number is tried first, then the other. A missing sibling
    // has number 0, so it may come first but is skipped.
    int forward = hdr.forw < hdr.back;
    uint32_t blkno = 0;
    int i;
    for (i = 0; i < 2; forward = !forward, i++) {
        blkno = forward ? hdr.forw : hdr.back;
        if (blkno == 0) continue;
        xfs_buf *bp;
        int error = xfs_dir_leafn_read(args->trans, args->dp, args->owner, blkno, &bp);
        if (error) return error;
        xfs_dir_leaf_ichdr sib;
        xfs_dir_leaf_hdr_from_disk(mp, &sib, bp->b_addr);
        int count = live + sib.count - sib.stale;
        // The live entries of both leaves may fill at most three quarters of a block, which is 384
        // entries for 4096 bytes. The remaining quarter covers the header and leaves room for
        // adds. On a fit the sibling's buffer stays held.
        if (int(geo->blksize) - int(geo->blksize >> 2) - count * 8 >= 0) break;
        xfslib_trans_release_buf(args->trans, bp);
    }
    if (i >= 2) {
        *action = 0;
        return 0;
    }
    // Both paths start at this leaf and one of them is shifted to the sibling. A lower-numbered
    // sibling goes to altpath, a higher-numbered one to path, so altpath is meant for the lower
    // block.
    state->altpath = state->path;
    int error = blkno < blk->blkno ? xfs_da_path_shift(state, &state->altpath, forward, 0, &shifted)
                                   : xfs_da_path_shift(state, &state->path, forward, 0, &shifted);
    if (error) return error;
    *action = shifted ? 0 : 1;
    return 0;
}

// Empties drop_blk into save_blk. There is no space check here; the limit applied in
// xfs_dir_leafn_too_small is what makes the entries fit. Compacting both first means that no stale
// entries are carried over.
void xfs_dir_leafn_merge_into(xfs_da_state *state, xfs_da_path_entry *drop_blk, xfs_da_path_entry *save_blk) {
    xfs_da_op_args *args = state->args;
    xfs_mount *mp = state->mp;
    xfs_dir_leaf_ichdr dh, sh;
    xfs_dir_leaf_hdr_from_disk(mp, &dh, drop_blk->bp->b_addr);
    xfs_dir_leaf_hdr_from_disk(mp, &sh, save_blk->bp->b_addr);
    if (dh.stale) xfs_dir_leaf_compact(args, &dh, drop_blk->bp);
    if (sh.stale) xfs_dir_leaf_compact(args, &sh, save_blk->bp);
    // Taken before the move, after which the dropped leaf has no entries to read a last hash from.
    drop_blk->hashval = dh.count ? dh.ents[dh.count - 1].hashval.get() : 0;
    // If the dropped leaf sorts first, its entries go in front of the others; otherwise they are
    // appended. Either way the result stays in hash order.
    if (xfs_dir_leafn_order(args->dp, save_blk->bp, drop_blk->bp))
        xfs_dir_leafn_move_entries(args, drop_blk->bp, &dh, dh.ents, 0, save_blk->bp, &sh, sh.ents, 0, dh.count);
    else
        xfs_dir_leafn_move_entries(args, drop_blk->bp, &dh, dh.ents, 0, save_blk->bp, &sh, sh.ents, sh.count,
                                   dh.count);
    save_blk->hashval = sh.count ? sh.ents[sh.count - 1].hashval.get() : 0;
    xfs_dir_leaf_hdr_to_disk(mp, drop_blk->bp->b_addr, &dh);
    xfs_dir_leaf_hdr_to_disk(mp, save_blk->bp->b_addr, &sh);
    xfs_dir_leaf_log_header(args, drop_blk->bp);
    xfs_dir_leaf_log_header(args, save_blk->bp);
}

// ---- the leaf operations of the directory/attribute btree -------------------------------------

static int leafn_lookup(xfs_da_state *state, xfs_da_path_entry *blk) {
    // The position found is written straight into the path entry, where a later add or split picks
    // it up.
    return xfs_dir_leafn_lookup_int(blk->bp, state->args, &blk->index, state);
}

// The initialisers are positional, so their order must follow the fields of xfs_da_leaf_ops. The
// -ENOENT among them is what the searches here return when they end without an exact match.
const xfs_da_leaf_ops xfs_dir_leafn_da_ops = {
    xfs_dir2_leafn_magic, xfs_dir3_leafn_magic, &xfs_dir3_leafn_buf_ops, xfs_dir_leaf_lasthash,
    xfs_dir_leaf_check_owner, leafn_lookup, -ENOENT, xfs_dir_leafn_order, xfs_dir_leafn_split,
    xfs_dir_leafn_too_small, xfs_dir_leafn_merge_into,
};

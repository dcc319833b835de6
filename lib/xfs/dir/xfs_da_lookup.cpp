// The walk from the root of a directory/attribute btree down to the leaf
// that holds (or would hold) a hash, recording the path, and the fix-up
// that carries a leaf's new last hash up that path. Every level is checked
// against the one above it (levels fall by one, no child names the root),
// so a damaged tree ends the walk instead of looping.
#include "base/xfs_report.h"
#include "buffers/xfs_buf.h"
#include "xfs_da_btree.h"
#include "xfs_dir.h"
#include "xfs_dir_priv.h"
#include "format/xfs_mount.h"
#include "inode/xfs_inode.h"
#include "trans/xfs_trans.h"

int xfs_da_read_checked(xfs_da_op_args *args, uint32_t bno, xfs_buf **bpp) {
    int error = xfs_da_node_read(args->trans, args->dp, bno, bpp, args->whichfork);
    if (error) return error;
    xfs_failaddr_t fa = xfs_da_block_check_owner(*bpp, args->owner);
    return fa ? xfs_da_reject_buf(args->trans, args->dp, args->whichfork, bpp, fa) : 0;
}

static int corrupt_block(xfs_da_op_args *args, xfs_buf *bp, xfs_failaddr_t fa) {
    xfslib_buf_mark_corrupt(bp, fa);
    xfs_health_mark_dirattr(args->dp, args->whichfork);
    return -EFSCORRUPTED;
}

// The index of the entry a lookup descends through: the first whose hash is
// at or above the wanted one, else the last.
static int node_search(const xfs_da_node_ichdr *hdr, uint32_t want) {
    // The halving steps only get close, and the two linear scans then settle the index. With 40
    // entries the probe starts at 20 and moves by 10, 5 and 2. The backward scan also leaves a run
    // of equal hashes, so the first of the duplicates is chosen. The count must be at least 1,
    // which the node verifier enforces.
    int max = hdr->count, span = max / 2, probe = span;
    while (span > 4) {
        span /= 2;
        uint32_t h = hdr->btree[probe].hashval.get();
        if (h < want)
            probe += span;
        else if (h > want)
            probe -= span;
        else
            break;
    }
    while (probe > 0 && hdr->btree[probe].hashval.get() >= want) probe--;
    while (probe < max && hdr->btree[probe].hashval.get() < want) probe++;
    return probe == max ? max - 1 : probe;
}

// The return value reports whether the walk worked. The answer of the leaf search, such as
// -ENOENT, goes to *result, which stays unset when an error is returned.
int xfs_da3_node_lookup_int(xfs_da_state *state, int *result) {
    xfs_da_op_args *args = state->args;
    xfs_mount *mp = state->mp;
    uint32_t blkno = args->geo->leafblk;
    // The root sets the expectation: a root at level 2 makes it 1, the level 1 node below makes it
    // 0, and a leaf must come next.
    int expected_level = -1;
    state->path.active = 1;
    xfs_da_path_entry *blk = &state->path.blk[0];
    for (;;) {
        blk->blkno = blkno;
        int error = xfs_da_node_read(args->trans, args->dp, blkno, &blk->bp, args->whichfork);
        if (error) {
            // Only a failed read takes the entry out of the path again. The corruption returns
            // below leave it counted, because its buffer was read.
            blk->blkno = 0;
            state->path.active--;
            return error;
        }
        uint16_t magic = xfs_da_block_magic(blk->bp->b_addr);
        if (const xfs_da_leaf_ops *leaf = xfs_da_leaf_kind(mp, magic)) {
            xfs_failaddr_t fa = leaf->check_owner(blk->bp, args->owner);
            if (fa) return corrupt_block(args, blk->bp, fa);
            blk->magic = leaf->magic;
            blk->hashval = leaf->last_hash(args->dp, blk->bp, nullptr);
            break;
        }
        if (magic != xfs_da_node_magic && magic != xfs_da3_node_magic)
            return corrupt_block(args, blk->bp, xfs_this_address);
        xfs_failaddr_t fa = xfs_da_node_check_owner(blk->bp, args->owner);
        if (fa) return corrupt_block(args, blk->bp, fa);
        // Both node magics are stored as this one value, so later tests need to compare only once.
        blk->magic = xfs_da_node_magic;
        xfs_da_node_ichdr hdr;
        xfs_da_node_hdr_from_disk(mp, &hdr, blk->bp->b_addr);
        if (hdr.level >= xfs_da_node_maxdepth) return corrupt_block(args, blk->bp, xfs_this_address);
        if (blk == &state->path.blk[0]) {
            expected_level = hdr.level - 1;
        } else if (hdr.level != expected_level) {
            return corrupt_block(args, blk->bp, xfs_this_address);
        } else {
            expected_level--;
        }
        blk->hashval = hdr.btree[hdr.count - 1].hashval.get();
        blk->index = node_search(&hdr, args->hashval);
        blkno = hdr.btree[blk->index].before.get();
        if (xfs_warn_corrupt(mp, blkno == args->geo->leafblk, "(blkno == args->geo->leafblk)",
                             "xfs_da3_node_lookup_int", 1802)) {
            xfs_health_mark_dirattr(args->dp, args->whichfork);
            return -EFSCORRUPTED;
        }
        // Running out of depth leaves blk on a node, which the magic test after the loop reports
        // as corruption.
        if (state->path.active >= xfs_da_node_maxdepth) break;
        state->path.active++;
        blk++;
    }
    // A lone leaf root leaves the expected level unset, which counts as 0.
    if (xfs_warn_corrupt(mp, (expected_level != 0 && expected_level != -1) || blk->magic == xfs_da_node_magic,
                         "(expected_level != 0)", "xfs_da3_node_lookup_int", 1808)) {
        xfs_health_mark_dirattr(args->dp, args->whichfork);
        return -EFSCORRUPTED;
    }
    const xfs_da_leaf_ops *leaf = xfs_da_leaf_kind(mp, uint16_t(blk->magic));
    int retval;
    for (;;) {
        retval = leaf->lookup(state, blk);
        // Entries with equal hashes can run on into the next leaf. If the wanted hash is also this
        // leaf's last, the path moves one leaf on and the search repeats; when no further leaf is
        // reached, the result is leaf->absent.
        if ((retval == -ENOENT || retval == -ENODATA) && blk->hashval == args->hashval) {
            int shifted;
            int error = xfs_da_path_shift(state, &state->path, 1, 1, &shifted);
            if (error) return error;
            if (shifted == 0) continue;
            retval = leaf->absent;
        }
        break;
    }
    *result = retval;
    return 0;
}

// The path must have at least one active entry. An empty deepest block has no last hash, so its
// parents are left alone.
void xfs_da_fix_hash_path(xfs_da_state *state, xfs_da_path *path) {
    xfs_inode *dp = state->args->dp;
    int level = path->active - 1;
    xfs_da_path_entry *blk = &path->blk[level];
    int count = 0;
    uint32_t lasthash;
    if (const xfs_da_leaf_ops *leaf = xfs_da_leaf_kind(state->mp, uint16_t(blk->magic)))
        lasthash = leaf->last_hash(dp, blk->bp, &count);
    else
        lasthash = xfs_da_node_lasthash(dp, blk->bp, &count);
    if (count == 0) return;
    for (blk--, level--; level >= 0; blk--, level--) {
        xfs_da_node_ichdr hdr;
        xfs_da_node_hdr_from_disk(state->mp, &hdr, blk->bp->b_addr);
        xfs_da_node_entry *btree = &hdr.btree[blk->index];
        // Higher levels depend only on this entry, so a match means they need no change either.
        if (btree->hashval.get() == lasthash) break;
        blk->hashval = lasthash;
        btree->hashval.set(lasthash);
        uint8_t *b = static_cast<uint8_t *>(blk->bp->b_addr);
        unsigned at = unsigned(reinterpret_cast<uint8_t *>(btree) - b);
        xfslib_trans_log_buf(state->args->trans, blk->bp, at, at + sizeof(*btree) - 1);
        // The parent needs this node's last hash, not the changed one: in a node of 10, 20, 30,
        // turning 20 into 25 still passes up 30.
        lasthash = hdr.btree[hdr.count - 1].hashval.get();
    }
}

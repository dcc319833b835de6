// The attribute leaf halves of the directory/attribute btree's split and
// join: a full leaf split into a new sibling with the entries balanced by
// bytes (the new entry counted where it will go), the test whether a leaf
// has become small enough to merge into a sibling, and the merge itself.
#include <cstdlib>
#include <utility>

#include "xfs_attr.h"
#include "xfs_attr_verify.h"
#include "base/xfs_util.h"
#include "buffers/xfs_buf.h"
#include "dir/xfs_da_btree.h"
#include "dir/xfs_dir.h"
#include "format/xfs_attr_format.h"
#include "format/xfs_mount.h"
#include "inode/xfs_inode.h"
#include "trans/xfs_trans.h"

namespace {

// Table entries are 8 bytes each, and this code reads the hash at byte 0, the record's offset in
// the block at byte 4 and the flags at byte 6.
constexpr int entry_size = 8;

// The entry table starts right behind the header, so this size feeds both the entry addresses and
// the free-gap sums below.
int hdr_size(const xfs_attr_leaf_ichdr &h) { return h.magic == xfs_attr3_leaf_magic ? 80 : 32; }

const uint8_t *entry_at(const void *leaf, const xfs_attr_leaf_ichdr &h, int i) {
    return static_cast<const uint8_t *>(leaf) + hdr_size(h) + entry_size * i;
}

// Bytes a record takes, rounded up to a multiple of 4. A local record holds its value: a 5-byte
// name with a 10-byte value gives (5 + 10 + 3 + 3) & ~3 = 20. Otherwise the value length plays no
// part, and the same name gives (5 + 11 + 3) & ~3 = 16.
int record_size(const void *leaf, const xfs_attr_leaf_ichdr &h, int i) {
    const uint8_t *e = entry_at(leaf, h, i);
    const uint8_t *rec = static_cast<const uint8_t *>(leaf) + get_be16(e + 4);
    if (e[6] & xfs_attr_local) return (rec[2] + get_be16(rec) + 3 + 3) & ~3;
    return (rec[8] + 11 + 3) & ~3;
}

// Entries stand in hash order, so the last one carries the greatest hash, which the btree above
// uses as the block's key. An empty leaf gives 0.
uint32_t last_hash(const void *leaf, const xfs_attr_leaf_ichdr &h) {
    return h.count ? get_be32(entry_at(leaf, h, h.count - 1)) : 0;
}

void log_whole(xfs_da_op_args *args, xfs_buf *bp) { xfslib_trans_log_buf(args->trans, bp, 0, args->geo->blksize - 1); }

// Where the two blocks' entries divide: how many stay in the first (the
// count of existing entries walked), the record bytes that stay with them,
// and whether the new entry falls in the first part.
bool figure_balance(xfs_da_state *state, xfs_da_path_entry *blk1, const xfs_attr_leaf_ichdr &h1, const void *leaf1,
                    const xfs_attr_leaf_ichdr &h2, const void *leaf2, int *countp, int *usedp) {
    xfs_da_op_args *args = state->args;
    int newsize = xfs_attr_leaf_new_entry_size(args->geo, args->name_len, args->value_len, nullptr) + entry_size;
    int max = h1.count + h2.count;
    // The target is half of all bytes with the new entry included. newsize already holds one
    // entry_size, taken off here because (max + 1) counts it. With three 100-byte records in the
    // first block, none in the second and a 100-byte new record, half = (300 + 0 + 108 - 8 + 32) /
    // 2 = 216.
    int half = (h1.usedbytes + h2.usedbytes + newsize - entry_size + (max + 1) * entry_size) / 2;
    int lastdelta = int(args->geo->blksize), total = 0, count = 0;
    bool found = false;
    for (; count < max; count++) {
        // The new entry is weighed just before the existing entry at its index, and the same pass
        // then goes on to that existing entry. With the sizes above and index 1, total runs 108,
        // then 216 with the new entry; the next record would make 324, further from 216, so the
        // walk ends with count 1.
        if (!found && count == blk1->index) {
            int t = total + newsize;
            // Stopping here leaves found false, which puts the new entry in the second block. An
            // equal distance does not stop the walk.
            if (abs(half - t) > lastdelta) break;
            lastdelta = abs(half - t);
            total = t;
            found = true;
        }
        int size = count < h1.count ? record_size(leaf1, h1, count) : record_size(leaf2, h2, count - h1.count);
        int t = total + entry_size + size;
        if (abs(half - t) > lastdelta) break;
        lastdelta = abs(half - t);
        total = t;
    }
    // The caller compares this with usedbytes, which covers records but not table entries, so the
    // entries and the new entry come off again: 216 - 8 - 108 = 100.
    total -= count * entry_size;
    if (found) total -= newsize;
    *countp = count;
    *usedp = total;
    return found;
}

// Moves entries so that the first block keeps `count` of the combined
// sequence; the receiving block is compacted first when its free gap is
// too small for what comes in.
void rebalance(xfs_da_state *state, xfs_da_path_entry *blk1, xfs_da_path_entry *blk2) {
    xfs_da_op_args *args = state->args;
    void *leaf1 = blk1->bp->b_addr, *leaf2 = blk2->bp->b_addr;
    xfs_attr_leaf_ichdr h1, h2;
    xfs_attr_leaf_hdr_from_disk(args->geo, &h1, leaf1);
    xfs_attr_leaf_hdr_from_disk(args->geo, &h2, leaf2);
    bool swapped = false;
    // The order test is true when the second leaf's entries belong before the first's. After the
    // swap blk1 is the lower block in hash order, which the walk and the moves below rely on.
    if (xfs_attr_leaf_order(leaf1, &h1, leaf2, &h2)) {
        std::swap(blk1, blk2);
        std::swap(leaf1, leaf2);
        std::swap(h1, h2);
        swapped = true;
    }
    int count, used;
    state->in_leaf = figure_balance(state, blk1, h1, leaf1, h2, leaf2, &count, &used);
    // figure_balance answers for the lower block, while xfs_attr_leaf_split reads in_leaf as "goes
    // into the old block", so a swap turns the answer round.
    if (swapped) state->in_leaf = !state->in_leaf;
    if (count < h1.count) {
        // The tail of the first block moves to the front of the second, which keeps the combined
        // hash order. With count 1 of 3 and used 100 of 300, n is 2 and space is 200 + 16 = 216.
        int n = h1.count - count;
        int space = h1.usedbytes - used + n * entry_size;
        // The gap is the unbroken run between the end of the entry table and the lowest record;
        // free bytes between records count only after compaction.
        int gap = int(h2.firstused) - hdr_size(h2) - h2.count * entry_size;
        if (space > gap) xfs_attr_leaf_compact(args, &h2, blk2->bp);
        xfs_attr_leaf_move_entries(args, leaf1, &h1, h1.count - n, leaf2, &h2, 0, n);
    } else if (count > h1.count) {
        int n = count - h1.count;
        // Here used covers records from both blocks, so taking off the first block's own leaves
        // what comes in from the front of the second.
        int space = used - h1.usedbytes + n * entry_size;
        int gap = int(h1.firstused) - hdr_size(h1) - h1.count * entry_size;
        if (space > gap) xfs_attr_leaf_compact(args, &h1, blk1->bp);
        xfs_attr_leaf_move_entries(args, leaf2, &h2, 0, leaf1, &h1, h1.count, n);
    }
    // The decoded headers carry the new counts, so they go back into the blocks before both are
    // logged whole.
    xfs_attr_leaf_hdr_to_disk(args->geo, leaf1, &h1);
    xfs_attr_leaf_hdr_to_disk(args->geo, leaf2, &h2);
    log_whole(args, blk1->bp);
    log_whole(args, blk2->bp);
    blk1->hashval = last_hash(leaf1, h1);
    blk2->hashval = last_hash(leaf2, h2);
    // The operation's location follows the entry it names into its block.
    if (blk1->index > h1.count) {
        // An index past the first block's entries is rebased to the second: with 3 entries kept,
        // index 5 becomes 2.
        blk2->index = blk1->index - h1.count;
        args->index = args->old_index = blk2->index;
        args->blkno = args->old_blkno = blk2->blkno;
    } else if (blk1->index == h1.count) {
        // An index equal to the count could mean the end of the first block or the start of the
        // second; in_leaf settles which.
        if (state->in_leaf) {
            args->index = blk1->index;
            args->blkno = blk1->blkno;
            // The new entry goes at the end of the first block, but the existing entry that held
            // this index is now the first one in the second, so the old and new places part here.
            args->old_index = 0;
            args->old_blkno = blk2->blkno;
        } else {
            blk2->index = 0;
            args->index = 0;
            args->blkno = blk2->blkno;
            // With extra_valid set, the old place recorded earlier is kept.
            if (!state->extra_valid) {
                args->old_index = 0;
                args->old_blkno = blk2->blkno;
            }
        }
    } else {
        args->index = args->old_index = blk1->index;
        args->blkno = args->old_blkno = blk1->blkno;
    }
}

}  // namespace

// Returns 0 once the entry is in, 1 when it does not fit even after the split, or a negative
// error. rebalance must run before the add, because it sets both in_leaf and the index the entry
// goes to.
int xfs_attr_leaf_split(xfs_da_state *state, xfs_da_path_entry *oldblk, xfs_da_path_entry *newblk) {
    xfs_da_op_args *args = state->args;
    uint32_t blkno;
    int error = xfs_da_grow(args, &blkno);
    if (error) return error;
    error = xfs_attr_leaf_create(args, blkno, &newblk->bp);
    if (error) return error;
    newblk->blkno = blkno;
    newblk->magic = xfs_attr_leaf_magic;
    rebalance(state, oldblk, newblk);
    error = xfs_da_blk_link(state, oldblk, newblk);
    if (error) return error;
    bool added = state->in_leaf ? xfs_attr_leaf_add(oldblk->bp, args) : xfs_attr_leaf_add(newblk->bp, args);
    // The hashes from rebalance predate the add, and the new entry may now be the last in its
    // block.
    oldblk->hashval = xfs_attr_leaf_last_hash(oldblk->bp, nullptr);
    newblk->hashval = xfs_attr_leaf_last_hash(newblk->bp, nullptr);
    return added ? 0 : 1;
}

// Sets action to 0 for leaving the leaf alone, 1 when a sibling can take part in a merge and 2
// when the leaf is empty.
int xfs_attr_leaf_too_small(xfs_da_state *state, int *action) {
    xfs_da_op_args *args = state->args;
    xfs_da_path_entry *blk = &state->path.blk[state->path.active - 1];
    xfs_attr_leaf_ichdr h;
    xfs_attr_leaf_hdr_from_disk(args->geo, &h, blk->bp->b_addr);
    int blksize = int(args->geo->blksize);
    // With 4096-byte blocks, an 80-byte header, 50 entries and 1500 record bytes make 80 + 400 +
    // 1500 = 1980, under 2048, so the leaf goes on to the sibling test.
    if (hdr_size(h) + h.count * entry_size + h.usedbytes > blksize / 2) {
        *action = 0;
        return 0;
    }
    int result;
    if (h.count == 0) {
        bool forward = h.forw != 0;
        state->altpath = state->path;
        int error = xfs_da_path_shift(state, &state->altpath, forward, 0, &result);
        if (error) return error;
        *action = result ? 0 : 2;
        return 0;
    }
    // The lower-numbered sibling is tried first. A link of 0 means no sibling; it sorts lowest, is
    // skipped, and the loop turns to the other side.
    bool forward = h.forw < h.back;
    uint32_t blkno = 0;
    bool fits = false;
    for (int i = 0; i < 2 && !fits; i++, forward = !forward) {
        blkno = forward ? h.forw : h.back;
        if (!blkno) continue;
        xfs_buf *bp;
        int error = xfs_attr_leaf_read(args->trans, args->dp, args->owner, blkno, &bp);
        if (error) return error;
        xfs_attr_leaf_ichdr h2;
        xfs_attr_leaf_hdr_from_disk(args->geo, &h2, bp->b_addr);
        // A merge must leave a quarter of the block free. For the leaf above and a sibling with 30
        // entries and 800 record bytes: 4096 - 1024 - 1500 - 800 - 640 - 80 = 52, so it fits.
        int bytes = blksize - blksize / 4 - h.usedbytes - h2.usedbytes - (h.count + h2.count) * entry_size -
                    hdr_size(h);
        xfslib_trans_release_buf(args->trans, bp);
        if (bytes >= 0) {
            fits = true;
            // Leaving by break skips the loop's flip of forward, which must still point at the
            // chosen sibling for the path shift below.
            break;
        }
    }
    if (!fits) {
        *action = 0;
        return 0;
    }
    state->altpath = state->path;
    // Whichever path is shifted, altpath ends on the lower-numbered block and path on the higher
    // one.
    int error = blkno < blk->blkno ? xfs_da_path_shift(state, &state->altpath, forward, 0, &result)
                                   : xfs_da_path_shift(state, &state->path, forward, 0, &result);
    if (error) return error;
    *action = result ? 0 : 1;
    return 0;
}

void xfs_attr_leaf_merge(xfs_da_state *state, xfs_da_path_entry *drop_blk, xfs_da_path_entry *save_blk) {
    xfs_da_op_args *args = state->args;
    uint32_t blksize = args->geo->blksize;
    uint8_t *drop = static_cast<uint8_t *>(drop_blk->bp->b_addr), *save = static_cast<uint8_t *>(save_blk->bp->b_addr);
    xfs_attr_leaf_ichdr dh, sh;
    xfs_attr_leaf_hdr_from_disk(args->geo, &dh, drop);
    xfs_attr_leaf_hdr_from_disk(args->geo, &sh, save);
    // Taken before the move, since the move takes the entries out of this block.
    drop_blk->hashval = last_hash(drop, dh);
    bool drop_first = xfs_attr_leaf_order(save, &sh, drop, &dh);
    // Without holes the free bytes lie in one gap and the entries can move straight in. With
    // holes, both leaves are rebuilt in a scratch block, which leaves the records packed.
    if (!sh.holes) {
        xfs_attr_leaf_move_entries(args, drop, &dh, 0, save, &sh, drop_first ? 0 : sh.count, dh.count);
    } else {
        uint8_t *tmp = static_cast<uint8_t *>(xfs_malloc(blksize, xfs_malloc_zero));
        // The raw header is copied first so that fields the decoded header does not carry survive
        // the rebuild.
        memcpy(tmp, save, size_t(hdr_size(sh)));
        xfs_attr_leaf_ichdr th{};
        th.magic = sh.magic;
        th.forw = sh.forw;
        th.back = sh.back;
        // Records fill the block from its end downwards, so an empty leaf starts with firstused at
        // the block size.
        th.firstused = blksize;
        xfs_attr_leaf_hdr_to_disk(args->geo, tmp, &th);
        // The leaf with the lower hashes goes in first and the other is appended at th.count,
        // which keeps the table sorted.
        if (drop_first) {
            xfs_attr_leaf_move_entries(args, drop, &dh, 0, tmp, &th, 0, dh.count);
            xfs_attr_leaf_move_entries(args, save, &sh, 0, tmp, &th, th.count, sh.count);
        } else {
            xfs_attr_leaf_move_entries(args, save, &sh, 0, tmp, &th, 0, sh.count);
            xfs_attr_leaf_move_entries(args, drop, &dh, 0, tmp, &th, th.count, dh.count);
        }
        memcpy(save, tmp, blksize);
        sh = th;
        free(tmp);
    }
    xfs_attr_leaf_hdr_to_disk(args->geo, save, &sh);
    log_whole(args, save_blk->bp);
    save_blk->hashval = last_hash(save, sh);
}

// ---- the leaf operations of the directory/attribute btree -------------------------------------

static uint32_t leaf_last_hash(xfs_inode *, xfs_buf *bp, int *count) { return xfs_attr_leaf_last_hash(bp, count); }

// The result of the search is the return value, while the slot goes into the path and the block
// number into args, where later steps look for the entry.
static int leaf_lookup(xfs_da_state *state, xfs_da_path_entry *blk) {
    xfs_da_op_args *args = state->args;
    int error = xfs_attr_leaf_lookup(blk->bp, args);
    blk->index = args->index;
    args->blkno = blk->blkno;
    return error;
}

static int leaf_order(xfs_inode *, xfs_buf *leaf1, xfs_buf *leaf2) { return xfs_attr_leaf_order_bufs(leaf1, leaf2); }

// The initializer is positional, so its order must follow the fields of xfs_da_leaf_ops.
const xfs_da_leaf_ops xfs_attr_leaf_da_ops = {
    xfs_attr_leaf_magic, xfs_attr3_leaf_magic, &xfs_attr3_leaf_buf_ops, leaf_last_hash, xfs_attr_leaf_check_owner,
    leaf_lookup, -ENODATA, leaf_order, xfs_attr_leaf_split, xfs_attr_leaf_too_small, xfs_attr_leaf_merge,
};

// Splitting the directory/attribute btree: the leaf that cannot take an
// entry splits, the new block is added to its parent, which may split in
// turn, up to the root; a root that splits is copied into a new block and
// replaced by a node one level higher with the two halves below it.
#include "base/xfs_report.h"
#include "buffers/xfs_buf.h"
#include "xfs_da_btree.h"
#include "xfs_dir.h"
#include "xfs_dir_priv.h"
#include "format/xfs_mount.h"
#include "inode/xfs_inode.h"
#include "trans/xfs_trans.h"

// Makes room in the btree once a leaf is full, using the path that a lookup left in state.
// xfs_da_split climbs from the leaf, storing the new block of each level in state->altpath, while
// addblk carries the block that its parent does not list yet. A node that must split gets a
// sibling, shares its entries with it, is linked to it and only then takes the new entry. Counts
// live in decoded header copies that must be written back, whereas hdr.btree points into the
// buffer, so entries change in place. Log ranges name their last byte, hence the "- 1".
static void log_node_range(xfs_trans *tp, xfs_buf *bp, const xfs_da_node_entry *first, int n) {
    if (n <= 0) return;
    const uint8_t *b = static_cast<const uint8_t *>(bp->b_addr);
    unsigned from = unsigned(reinterpret_cast<const uint8_t *>(first) - b);
    xfslib_trans_log_buf(tp, bp, from, from + unsigned(n) * sizeof(xfs_da_node_entry) - 1);
}

static void log_node_header(xfs_da_op_args *args, xfs_buf *bp) {
    xfslib_trans_log_buf(args->trans, bp, 0, args->geo->nodehdrsize - 1);
}

// Leaves an empty node at the given block and sets *bpp only on success. The node verifier refuses
// a count of 0, so the caller must add entries before the block is written out.
int xfs_da_node_create(xfs_da_op_args *args, uint32_t blkno, int level, xfs_buf **bpp, int whichfork) {
    xfs_mount *mp = args->dp->i_mount;
    xfs_buf *bp;
    int error = xfs_da_get_buf(args->trans, args->dp, blkno, &bp, whichfork);
    if (error) return error;
    bp->b_ops = &xfs_da3_node_buf_ops;
    uint8_t *b = static_cast<uint8_t *>(bp->b_addr);
    xfs_da_node_ichdr hdr{};
    if (xfs_has_crc(mp)) {
        // Only the head is cleared. Old bytes may remain in the entry area, where the count of 0
        // hides them.
        memset(b, 0, 64);
        hdr.magic = xfs_da3_node_magic;
        put_be64(b + xfs_da_blkno_off, uint64_t(xfs_buf_daddr(bp)));
        put_be64(b + xfs_da_owner_off, args->owner);
        memcpy(b + xfs_da_uuid_off, mp->m_sb.sb_meta_uuid, 16);
    } else {
        memset(b, 0, 16);
        hdr.magic = xfs_da_node_magic;
    }
    hdr.level = uint16_t(level);
    xfs_da_node_hdr_to_disk(mp, b, &hdr);
    log_node_header(args, bp);
    *bpp = bp;
    return 0;
}

// Needs a free slot and an index from 0 to count. Neither is tested here; node_split compares the
// count with nodemaxents beforehand.
void xfs_da_node_insert(xfs_da_state *state, xfs_da_path_entry *oldblk, xfs_da_path_entry *newblk) {
    xfs_da_op_args *args = state->args;
    xfs_da_node_ichdr hdr;
    xfs_da_node_hdr_from_disk(state->mp, &hdr, oldblk->bp->b_addr);
    int index = oldblk->index;
    if (index < hdr.count)
        memmove(&hdr.btree[index + 1], &hdr.btree[index], size_t(hdr.count - index) * sizeof(xfs_da_node_entry));
    hdr.btree[index].hashval.set(newblk->hashval);
    hdr.btree[index].before.set(newblk->blkno);
    // With 5 entries and index 2, three entries have moved up one slot, so four are logged: the
    // new one and those three. At index 5 nothing moves and one is logged.
    log_node_range(args->trans, oldblk->bp, &hdr.btree[index], hdr.count - index + 1);
    hdr.count++;
    xfs_da_node_hdr_to_disk(state->mp, oldblk->bp->b_addr, &hdr);
    log_node_header(args, oldblk->bp);
    // The new entry may have become the last. root_split copies this hash into the new root, so it
    // must be current.
    oldblk->hashval = hdr.btree[hdr.count - 1].hashval.get();
}

void xfs_da_node_delete(xfs_da_state *state, xfs_da_path_entry *drop_blk) {
    xfs_da_op_args *args = state->args;
    xfs_da_node_ichdr hdr;
    xfs_da_node_hdr_from_disk(state->mp, &hdr, drop_blk->bp->b_addr);
    int index = drop_blk->index;
    if (index < hdr.count - 1) {
        memmove(&hdr.btree[index], &hdr.btree[index + 1], size_t(hdr.count - index - 1) * sizeof(xfs_da_node_entry));
        log_node_range(args->trans, drop_blk->bp, &hdr.btree[index], hdr.count - index - 1);
    }
    // The slot left over at the end is cleared and logged, so no stale child pointer stays behind.
    // With 5 entries and index 2, entries 3 and 4 move down and slot 4 is zeroed.
    memset(&hdr.btree[hdr.count - 1], 0, sizeof(xfs_da_node_entry));
    log_node_range(args->trans, drop_blk->bp, &hdr.btree[hdr.count - 1], 1);
    hdr.count--;
    xfs_da_node_hdr_to_disk(state->mp, drop_blk->bp->b_addr, &hdr);
    log_node_header(args, drop_blk->bp);
    drop_blk->hashval = hdr.count ? hdr.btree[hdr.count - 1].hashval.get() : 0;
}

// Whether node2 belongs before node1 in hash order.
static int node_order(const xfs_mount *mp, xfs_buf *bp1, xfs_buf *bp2) {
    xfs_da_node_ichdr h1, h2;
    xfs_da_node_hdr_from_disk(mp, &h1, bp1->b_addr);
    xfs_da_node_hdr_from_disk(mp, &h2, bp2->b_addr);
    // Comparing the last hashes as well settles nodes that start with the same hash. An empty node
    // or a full tie gives 0, so a newly created node counts as coming after the old one.
    return h1.count > 0 && h2.count > 0 &&
           (h2.btree[0].hashval.get() < h1.btree[0].hashval.get() ||
            h2.btree[h2.count - 1].hashval.get() < h1.btree[h1.count - 1].hashval.get());
}

int xfs_da_blk_link(xfs_da_state *state, xfs_da_path_entry *old_blk, xfs_da_path_entry *new_blk) {
    xfs_da_op_args *args = state->args;
    uint8_t *oldb = static_cast<uint8_t *>(old_blk->bp->b_addr);
    uint8_t *newb = static_cast<uint8_t *>(new_blk->bp->b_addr);
    const xfs_da_leaf_ops *leaf = xfs_da_leaf_kind(state->mp, uint16_t(old_blk->magic));
    // The order is judged by what the blocks hold, so entries must be shared out between them
    // before this call.
    int before = leaf ? leaf->order(args->dp, old_blk->bp, new_blk->bp)
                      : node_order(state->mp, old_blk->bp, new_blk->bp);
    if (before) {
        // The old link is read before it is overwritten below. Putting new block 12 before block
        // 9, whose back link is 7, gives 12 the links 7 and 9, then makes 7 point forward and 9
        // point back to 12.
        uint32_t back = get_be32(oldb + xfs_da_back_off);
        put_be32(newb + xfs_da_forw_off, old_blk->blkno);
        put_be32(newb + xfs_da_back_off, back);
        if (back) {
            xfs_buf *bp;
            // The neighbour is read with the owner check, so on a filesystem with CRCs a link into
            // another inode's block ends in an error instead of a change to that block.
            int error = xfs_da_read_checked(args, back, &bp);
            if (error) return error;
            put_be32(static_cast<uint8_t *>(bp->b_addr) + xfs_da_forw_off, new_blk->blkno);
            xfslib_trans_log_buf(args->trans, bp, 0, xfs_da_blkinfo_size - 1);
        }
        put_be32(oldb + xfs_da_back_off, new_blk->blkno);
    } else {
        uint32_t forw = get_be32(oldb + xfs_da_forw_off);
        put_be32(newb + xfs_da_forw_off, forw);
        put_be32(newb + xfs_da_back_off, old_blk->blkno);
        // A link of 0 marks the end of the chain, so there is no neighbour to update.
        if (forw) {
            xfs_buf *bp;
            int error = xfs_da_read_checked(args, forw, &bp);
            if (error) return error;
            put_be32(static_cast<uint8_t *>(bp->b_addr) + xfs_da_back_off, new_blk->blkno);
            xfslib_trans_log_buf(args->trans, bp, 0, xfs_da_blkinfo_size - 1);
        }
        put_be32(oldb + xfs_da_forw_off, new_blk->blkno);
    }
    xfslib_trans_log_buf(args->trans, old_blk->bp, 0, xfs_da_blkinfo_size - 1);
    xfslib_trans_log_buf(args->trans, new_blk->bp, 0, xfs_da_blkinfo_size - 1);
    return 0;
}

// Moves half the difference of entries between two sibling nodes.
static void node_rebalance(xfs_da_state *state, xfs_da_path_entry *blk1, xfs_da_path_entry *blk2) {
    xfs_da_op_args *args = state->args;
    xfs_mount *mp = state->mp;
    // Remembers which block the caller passed first, because the swap below may exchange the two
    // and the path index belongs to this one.
    xfs_da_path_entry *oldblk = blk1;
    if (node_order(mp, blk1->bp, blk2->bp)) {
        xfs_da_path_entry *t = blk1;
        blk1 = blk2;
        blk2 = t;
    }
    xfs_da_node_ichdr h1, h2;
    xfs_da_node_hdr_from_disk(mp, &h1, blk1->bp->b_addr);
    xfs_da_node_hdr_from_disk(mp, &h2, blk2->bp->b_addr);
    // Nodes of 10 and 0 entries give 5, and the last five move to the front of the second node.
    // Nodes of 2 and 8 give -3, and three move the other way. Division drops the remainder, so 5
    // and 4 stay as they are.
    int count = (int(h1.count) - int(h2.count)) / 2;
    if (count > 0) {
        if (h2.count > 0)
            memmove(&h2.btree[count], &h2.btree[0], size_t(h2.count) * sizeof(xfs_da_node_entry));
        memcpy(&h2.btree[0], &h1.btree[h1.count - count], size_t(count) * sizeof(xfs_da_node_entry));
        h1.count = uint16_t(h1.count - count);
        h2.count = uint16_t(h2.count + count);
    } else if (count < 0) {
        count = -count;
        memcpy(&h1.btree[h1.count], &h2.btree[0], size_t(count) * sizeof(xfs_da_node_entry));
        log_node_range(args->trans, blk1->bp, &h1.btree[h1.count], count);
        h1.count = uint16_t(h1.count + count);
        memmove(&h2.btree[0], &h2.btree[count], size_t(h2.count - count) * sizeof(xfs_da_node_entry));
        h2.count = uint16_t(h2.count - count);
    }
    xfs_da_node_hdr_to_disk(mp, blk1->bp->b_addr, &h1);
    log_node_header(args, blk1->bp);
    xfs_da_node_hdr_to_disk(mp, blk2->bp->b_addr, &h2);
    // One range covers the header and all remaining entries of the second node, since in either
    // direction its entries shift.
    xfslib_trans_log_buf(args->trans, blk2->bp, 0, args->geo->nodehdrsize + h2.count * 8u - 1);
    blk1->hashval = h1.count ? h1.btree[h1.count - 1].hashval.get() : 0;
    blk2->hashval = h2.count ? h2.btree[h2.count - 1].hashval.get() : 0;
    // The entry that pointed at the split child may have moved across.
    xfs_da_path_entry *newblk = oldblk == blk1 ? blk2 : blk1;
    xfs_da_node_ichdr ho;
    xfs_da_node_hdr_from_disk(mp, &ho, oldblk->bp->b_addr);
    // Say index 7 of a 10 entry node that was cut to 5: the entry is now at index 2 of the new
    // node. The old index becomes 6, one past the highest place for an insert, which tells
    // node_split to use the new node.
    if (oldblk->index >= ho.count) {
        newblk->index = oldblk->index - ho.count;
        oldblk->index = ho.count + 1;
    }
}

static int node_split(xfs_da_state *state, xfs_da_path_entry *oldblk, xfs_da_path_entry *newblk,
                      xfs_da_path_entry *addblk, int treelevel, int *result) {
    xfs_da_op_args *args = state->args;
    xfs_mount *mp = state->mp;
    xfs_da_node_ichdr hdr;
    xfs_da_node_hdr_from_disk(mp, &hdr, oldblk->bp->b_addr);
    // When the leaf had to split twice, the attribute fork has two new blocks to enter in the
    // parent, so two free slots are needed.
    bool useextra = state->extra_valid && args->whichfork == xfs_attr_fork;
    unsigned newcount = useextra ? 2 : 1;
    if (hdr.count + newcount > args->geo->nodemaxents) {
        uint32_t blkno;
        int error = xfs_da_grow(args, &blkno);
        if (error) return error;
        error = xfs_da_node_create(args, blkno, treelevel, &newblk->bp, args->whichfork);
        if (error) return error;
        newblk->blkno = blkno;
        newblk->magic = xfs_da_node_magic;
        // Sharing comes before linking, because xfs_da_blk_link orders the two nodes by their
        // hashes.
        node_rebalance(state, oldblk, newblk);
        error = xfs_da_blk_link(state, oldblk, newblk);
        if (error) return error;
        *result = 1;
    } else {
        *result = 0;
    }
    // The rebalance changed the count on disk, so the copy decoded earlier is out of date.
    xfs_da_node_hdr_from_disk(mp, &hdr, oldblk->bp->b_addr);
    xfs_da_path_entry *into = oldblk->index <= hdr.count ? oldblk : newblk;
    // The index names the child that split, and the new block belongs directly after it.
    into->index++;
    xfs_da_node_insert(state, into, addblk);
    if (useextra) {
        // Without this step the extra block takes the slot of addblk and pushes it on, giving old,
        // extra, new. With it the order is old, new, extra. That matches which half xfs_da_split
        // divided again.
        if (state->extra_after) into->index++;
        xfs_da_node_insert(state, into, &state->extrablk);
        // Cleared so that the levels above add one entry each.
        state->extra_valid = 0;
    }
    return 0;
}

// The root split: the old root's contents move to a new block and the root
// becomes a node over it and the block added beside it.
static int root_split(xfs_da_state *state, xfs_da_path_entry *blk1, xfs_da_path_entry *blk2) {
    xfs_da_op_args *args = state->args;
    xfs_mount *mp = state->mp;
    const xfs_da_geo *geo = args->geo;
    uint32_t blkno;
    // Lookups start at a fixed block number, so the root cannot move. Its contents go to a new
    // block instead.
    int error = xfs_da_grow(args, &blkno);
    if (error) return error;
    xfs_buf *bp;
    error = xfs_da_get_buf(args->trans, args->dp, blkno, &bp, args->whichfork);
    if (error) return error;
    uint8_t *oldroot = static_cast<uint8_t *>(blk1->bp->b_addr);
    uint16_t magic = xfs_da_block_magic(oldroot);
    size_t size;
    int level;
    if (magic == xfs_da_node_magic || magic == xfs_da3_node_magic) {
        xfs_da_node_ichdr hdr;
        xfs_da_node_hdr_from_disk(mp, &hdr, oldroot);
        // Counts the bytes from the start of the block to the end of the last used entry, so the
        // unused tail is not copied.
        size = size_t(reinterpret_cast<uint8_t *>(&hdr.btree[hdr.count]) - oldroot);
        level = hdr.level + 1;
    } else {
        xfs_dir_leaf_ichdr hdr;
        xfs_dir_leaf_hdr_from_disk(mp, &hdr, oldroot);
        size = size_t(reinterpret_cast<uint8_t *>(&hdr.ents[hdr.count]) - oldroot);
        level = 1;
    }
    // This must precede xfs_da_node_create, which clears the head of the root block in place.
    xfs_da_block_copy(bp, blk1->bp, size);
    xfslib_trans_log_buf(args->trans, bp, 0, unsigned(size) - 1);
    // From here on blk1 stands for the copy, so the root's first entry below points at the new
    // block and not at the root itself.
    blk1->bp = bp;
    blk1->blkno = blkno;

    xfs_buf *rootbp;
    error = xfs_da_node_create(args, args->whichfork == xfs_data_fork ? geo->leafblk : 0, level, &rootbp,
                               args->whichfork);
    if (error) return error;
    xfs_da_node_ichdr hdr;
    xfs_da_node_hdr_from_disk(mp, &hdr, rootbp->b_addr);
    hdr.btree[0].hashval.set(blk1->hashval);
    hdr.btree[0].before.set(blk1->blkno);
    hdr.btree[1].hashval.set(blk2->hashval);
    hdr.btree[1].before.set(blk2->blkno);
    hdr.count = 2;
    xfs_da_node_hdr_to_disk(mp, rootbp->b_addr, &hdr);
    log_node_range(args->trans, rootbp, &hdr.btree[0], 2);

    uint8_t *copy = static_cast<uint8_t *>(bp->b_addr);
    uint8_t *added = static_cast<uint8_t *>(blk2->bp->b_addr);
    // A root has no siblings of its own, so the copy can be linked only to the block added beside
    // it; another number means corruption. The added block still names the root's number: if the
    // root is block 0 and the copy is block 5, its link changes from 0 to 5.
    uint32_t forw = get_be32(copy + xfs_da_forw_off), back = get_be32(copy + xfs_da_back_off);
    if (forw) {
        if (forw != blk2->blkno) {
            xfslib_buf_mark_corrupt(bp, xfs_this_address);
            return -EFSCORRUPTED;
        }
        put_be32(added + xfs_da_back_off, blk1->blkno);
        xfslib_trans_log_buf(args->trans, blk2->bp, 0, xfs_da_blkinfo_size - 1);
    }
    if (back) {
        if (back != blk2->blkno) {
            xfslib_buf_mark_corrupt(bp, xfs_this_address);
            return -EFSCORRUPTED;
        }
        put_be32(added + xfs_da_forw_off, blk1->blkno);
        xfslib_trans_log_buf(args->trans, blk2->bp, 0, xfs_da_blkinfo_size - 1);
    }
    return 0;
}

int xfs_da_split(xfs_da_state *state) {
    int max = state->path.active - 1;
    xfs_da_path_entry *addblk = &state->path.blk[max];
    // active falls together with i, so xfs_da_fix_hash_path takes the level just handled as the
    // deepest one.
    for (int i = max; i >= 0 && addblk; state->path.active--, i--) {
        xfs_da_path_entry *oldblk = &state->path.blk[i];
        xfs_da_path_entry *newblk = &state->altpath.blk[i];
        int error;
        const xfs_da_leaf_ops *leaf = xfs_da_leaf_kind(state->mp, uint16_t(oldblk->magic));
        if (leaf) {
            error = leaf->split(state, oldblk, newblk);
            if (error < 0) return error;
            if (error == 1) {
                // The entry fits in neither half: split once more into the extra block.
                state->extra_valid = 1;
                // in_leaf set means the entry belongs in the old half, so that half is divided
                // again and the extra block lands between the two. Otherwise the new half is
                // divided and the extra block follows it.
                if (state->in_leaf) {
                    state->extra_after = 0;
                    error = leaf->split(state, oldblk, &state->extrablk);
                } else {
                    state->extra_after = 1;
                    error = leaf->split(state, newblk, &state->extrablk);
                }
                // Two splits did not make room for the entry, so the operation gives up here.
                if (error == 1) return -ENOSPC;
                if (error) return error;
            }
            addblk = newblk;
        } else {
            int action;
            // max - i is the height above the leaf: in a path of three, the middle node is level 1
            // and the root level 2.
            error = node_split(state, oldblk, newblk, addblk, max - i, &action);
            addblk->bp = nullptr;
            if (error) return error;
            // A node that took the entry without splitting leaves nothing to add above, which ends
            // the loop after the hashes are updated.
            addblk = action ? newblk : nullptr;
        }
        // Needed before the parent takes the new entry. If a leaf ending in 90 splits into halves
        // ending in 40 and 90, the parent's entry for the old half must first drop to 40, or its
        // hashes would be wrong for later searches.
        xfs_da_fix_hash_path(state, &state->path);
    }
    // A block still left here means that the root itself was split, so the tree has to grow by one
    // level.
    if (!addblk) return 0;
    int error = root_split(state, &state->path.blk[0], addblk);
    addblk->bp = nullptr;
    return error;
}

// The attribute fork walker: every attribute of an inode, whatever the
// fork's form. In node form it does not trust the btree's hash order: it
// descends the leftmost edge to the first leaf and then follows the
// leaves' forward pointers, remembering each block it has seen so that a
// loop in a damaged tree cannot make it run forever. Errors come back as
// positive numbers; nothing is written.
#include "xfs_attr.h"
#include "base/range_bitmap.h"
#include "bmap/xfs_bmap.h"
#include "buffers/xfs_buf.h"
#include "dir/xfs_da_btree.h"
#include "format/xfs_attr_format.h"
#include "format/xfs_mount.h"
#include "inode/xfs_inode.h"
#include "inode/xfs_inode_buf.h"
#include "trans/xfs_trans.h"

namespace {

// Leaf and node blocks keep the magic at the same place in their common header, so it can be read
// before the block's kind is known.
uint16_t block_magic(const xfs_buf *bp) { return xfs_da_block_magic(bp->b_addr); }

// Walks the sibling chain from the first leaf on; `bp` is that leaf.
int walk_leaves(xfs_trans *tp, xfs_inode *ip, xfs_attr_walk_fn fn, void *priv, xfs_buf *bp, range_bitmap *seen) {
    for (;;) {
        // The forward pointer is read while the buffer is still held, and the buffer is released
        // before the result is tested, so a callback that stops the walk leaves nothing behind.
        int result = xfs_attr_walk_leaf_entries(tp, ip, fn, bp->b_addr, priv);
        uint32_t forw = get_be32(bp->b_addr);
        xfslib_trans_release_buf(tp, bp);
        if (result || !forw) return result;
        // A sibling seen before ends the walk without an error: with leaves 1, 2 and back to 1,
        // both are reported once and the result is 0. The first leaf was marked by walk_node.
        if (range_bitmap_test(seen, forw, 1)) return 0;
        int error = xfs_attr_leaf_read(tp, ip, ip->i_ino, forw, &bp);
        if (error) return -error;
        error = range_bitmap_set(seen, forw, 1);
        if (error) {
            xfslib_trans_release_buf(tp, bp);
            return -error;
        }
    }
}

// Descends from block 0 through the first child of each node. `expected` is the level the next
// block must have: a root of level 2 sets it to 1, the level 1 node below matches and lowers it to
// 0, and 0 is what a leaf requires. A leaf at block 0 is accepted too, as the count starts at 0.
int walk_node(xfs_trans *tp, xfs_inode *ip, xfs_attr_walk_fn fn, void *priv, range_bitmap *seen) {
    uint32_t bno = 0;
    int expected = 0;
    for (;;) {
        xfs_buf *bp;
        int error = xfs_da_node_read(tp, ip, bno, &bp, xfs_attr_fork);
        if (error) return -error;
        if (!bp) return EFSCORRUPTED;
        uint16_t magic = block_magic(bp);
        if (magic == xfs_attr_leaf_magic || magic == xfs_attr3_leaf_magic) {
            if (expected != 0) error = EFSCORRUPTED;
            // The bitmap call returns a negative error; the sign is turned here to keep this
            // walker's positive convention.
            if (!error) error = -range_bitmap_set(seen, bno, 1);
            if (error) {
                xfslib_trans_release_buf(tp, bp);
                return error;
            }
            return walk_leaves(tp, ip, fn, priv, bp, seen);
        }
        if (magic != xfs_da_node_magic && magic != xfs_da3_node_magic) {
            xfslib_trans_release_buf(tp, bp);
            return EFSCORRUPTED;
        }
        xfs_da_node_ichdr n;
        xfs_da_node_hdr_from_disk(ip->i_mount, &n, bp->b_addr);
        // A node without entries has no child to follow, and the level limit bounds the descent.
        if (n.count == 0 || n.level >= 5) error = EFSCORRUPTED;
        if (!error && bno == 0) {
            expected = n.level - 1;
        } else if (!error) {
            if (n.level != expected) error = EFSCORRUPTED;
            expected--;
        }
        if (!error) error = -range_bitmap_set(seen, bno, 1);
        // The child number is copied out before the release, after which the block must not be
        // read.
        uint32_t child = error ? 0 : n.btree[0].before.get();
        xfslib_trans_release_buf(tp, bp);
        if (error) return error;
        bno = child;
        // Going down to a visited block is corruption, unlike a loop among siblings. Block 0 is
        // already marked by now, so the root case above cannot run twice.
        if (range_bitmap_test(seen, bno, 1)) return EFSCORRUPTED;
    }
}

}  // namespace

// Makes no bounds checks of its own, so the leaf must have passed its verifier. The first nonzero
// callback result stops the loop and is returned unchanged.
int xfs_attr_walk_leaf_entries(xfs_trans *tp, xfs_inode *ip, xfs_attr_walk_fn fn, const void *leaf, void *priv) {
    const uint8_t *b = static_cast<const uint8_t *>(leaf);
    xfs_attr_leaf_ichdr h;
    xfs_attr_leaf_hdr_from_disk(ip->i_mount->m_attrgeo, &h, b);
    size_t hsize = h.magic == xfs_attr3_leaf_magic ? 80 : 32;
    for (int i = 0; i < h.count; i++) {
        const uint8_t *e = b + hsize + 8 * size_t(i);
        const uint8_t *rec = b + get_be16(e + 4);
        int result;
        // A local value follows its name: with a 3-byte name it starts at rec + 6. A remote value
        // is not fetched; the callback gets a null pointer with the value's length and must read
        // it itself if needed.
        if (e[6] & xfs_attr_local)
            result = fn(tp, ip, e[6], rec + 3, rec[2], rec + 3 + rec[2], get_be16(rec), priv);
        else
            result = fn(tp, ip, e[6], rec + 9, rec[8], nullptr, int(get_be32(rec + 4)), priv);
        if (result) return result;
    }
    return 0;
}

int xfs_attr_walk(xfs_trans *tp, xfs_inode *ip, xfs_attr_walk_fn fn, void *priv) {
    if (!xfs_inode_has_attrs(ip)) return 0;
    xfs_ifork *ifp = &ip->i_af;
    if (ifp->if_format == xfs_dinode_fmt_local) {
        const uint8_t *p = static_cast<const uint8_t *>(ifp->if_data);
        // The inode reader checked the entries against the fork's size.
        const uint8_t *end = p + ifp->if_bytes, *e = p + xfs_attr_sf_hdr_size;
        int count = ifp->if_bytes >= xfs_attr_sf_hdr_size ? p[2] : 0, result = 0;
        for (int i = 0; i < count && !result; i++) {
            // The 3 fixed bytes are tested first because the entry's size is computed from two of
            // them.
            if (e + 3 > end || e + xfs_attr_sf_entsize_byname(e[0], e[1]) > end) return EFSCORRUPTED;
            result = fn(tp, ip, e[2], e + 3, e[0], e + 3 + e[0], e[1], priv);
            e += xfs_attr_sf_entsize_byname(e[0], e[1]);
        }
        return result;
    }
    // The mappings must be loaded before the fork's form can be judged from them.
    int error = xfslib_iread_extents(tp, ip, xfs_attr_fork);
    if (error) return -error;
    if (xfs_attr_fork_is_single_leaf(ip)) {
        xfs_buf *bp;
        error = xfs_attr_leaf_read(tp, ip, ip->i_ino, 0, &bp);
        if (error) return -error;
        int result = xfs_attr_walk_leaf_entries(tp, ip, fn, bp->b_addr, priv);
        xfslib_trans_release_buf(tp, bp);
        return result;
    }
    // The bitmap lives for one walk and is freed whatever the outcome. The single-leaf case above
    // follows no pointers and does without it.
    range_bitmap *seen;
    error = range_bitmap_alloc(&seen);
    if (error) return -error;
    int result = walk_node(tp, ip, fn, priv, seen);
    range_bitmap_free(&seen);
    return result;
}

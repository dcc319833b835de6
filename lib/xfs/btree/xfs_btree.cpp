// Generic btree cursors, block headers, entry addressing and the cursor
// path. Entries are counted from 1; node pointers follow room for maxrecs
// keys (not numrecs), so a pointer's place depends on the block's level.
#include "xfs_btree.h"

#include <cstdlib>
#include <cstring>

#include "base/xfs_report.h"
#include "base/xfs_util.h"
#include "xfs_mem_btree.h"
#include "buffers/xfs_buf.h"
#include "format/xfs_bmbt_format.h"
#include "format/xfs_group.h"
#include "format/xfs_mount.h"
#include "inode/xfs_inode.h"
#include "trans/xfs_trans.h"
#include "trans/xfs_xmbuf.h"

// Gives the btree types one way to make and release cursors, fill block headers, find entries
// inside a block and step along the cursor's path. What differs between types comes from bc_ops: a
// ptr_len of 8 picks the long header and 64-bit pointers, and another length the short header and
// 32-bit ones. A cursor holds one buffer per level from the leaf at 0 upward, except that an
// inode-rooted btree keeps its top block in the inode fork without a buffer. Staging cursors take
// their root from a fake root instead. The geometry helpers at the end need no cursor.
static bool long_ptrs(const xfs_btree_cur *cur) { return cur->bc_ops->ptr_len == 8; }

// ---- cursors --------------------------------------------------------------

xfs_btree_cur *xfs_btree_alloc_cursor(xfs_mount *mp, xfs_trans *tp, const xfs_btree_ops *ops,
                                      uint8_t maxlevels, xfs_item_cache *cache) {
    // The zeroed item matters: bc_nlevels starts at 0 and the level buffers start null, which
    // xfs_btree_free_cursor relies on for a cursor that is only partly set up. Items of the cache
    // must have room for maxlevels level entries.
    xfs_btree_cur *cur = static_cast<xfs_btree_cur *>(xfs_item_cache_zalloc(cache, 0));
    cur->bc_ops = ops;
    cur->bc_trans = tp;
    cur->bc_mount = mp;
    cur->bc_maxlevels = maxlevels;
    cur->bc_cache = cache;
    return cur;
}

bool xfs_btree_corrupt(xfs_btree_cur *cur, bool failed, const char *text, const char *func, int line) {
    // A check that passed leaves the health state alone; only a failed one marks the btree sick.
    if (!xfs_warn_corrupt(cur->bc_mount, failed, text, func, line)) return false;
    xfs_health_mark_btree(cur);
    return true;
}

void xfs_btree_free_cursor(xfs_btree_cur *cur, int error) {
    // Without an error the buffers are expected to fill the levels from 0 upward without gaps, so
    // the first null one ends the walk. After an error there may be gaps, so the walk goes through
    // the remaining levels and releases what it finds.
    for (int i = 0; i < cur->bc_nlevels; i++) {
        if (cur->bc_levels[i].bp)
            xfslib_trans_release_buf(cur->bc_trans, cur->bc_levels[i].bp);
        else if (!error)
            break;
    }
    if (cur->bc_group) xfs_group_put(cur->bc_group);
    xfs_item_cache_free(cur->bc_cache, cur);
}

// Makes a second cursor at the same position. The btree type's cursor_dup builds the bare cursor,
// then the position, the readahead bits and the buffers are filled in level by level.
int xfs_btree_clone_cursor(xfs_btree_cur *cur, xfs_btree_cur **ncur) {
    if (cur->bc_flags & xfs_btree_staging) return -EFSCORRUPTED;
    xfs_mount *mp = cur->bc_mount;
    xfs_btree_cur *n = cur->bc_ops->cursor_dup(cur);
    n->bc_rec = cur->bc_rec;
    for (int i = 0; i < n->bc_nlevels; i++) {
        n->bc_levels[i].ptr = cur->bc_levels[i].ptr;
        n->bc_levels[i].ra = cur->bc_levels[i].ra;
        xfs_buf *bp = cur->bc_levels[i].bp;
        // An empty slot stays empty in the clone, as for a root held in the inode fork.
        if (!bp) continue;
        xfs_buf_map map{xfs_buf_daddr(bp), xfs_btree_bbsize(cur)};
        xfs_buf *nbp;
        // The block is read again through the same transaction, not shared by copying the pointer,
        // because each cursor releases its own buffers when it is freed.
        int error = xfslib_trans_read_buf_map(mp, cur->bc_trans, xfs_btree_buftarg(cur), &map, 1, 0,
                                              &nbp, cur->bc_ops->buf_ops);
        if (error) {
            if (error == -EFSCORRUPTED || error == -EFSBADCRC) xfs_health_mark_btree(cur);
            // The clone is only filled up to level i here; passing the error makes the release
            // loop skip over null slots instead of stopping at one.
            xfs_btree_free_cursor(n, error);
            *ncur = nullptr;
            return error;
        }
        n->bc_levels[i].bp = nbp;
    }
    *ncur = n;
    return 0;
}

// ---- block headers ----------------------------------------------------------

uint32_t xfs_btree_block_magic(const xfs_mount *mp, const xfs_btree_ops *ops) {
    // The second entry of the magic pair belongs to filesystems with CRCs, the first to those
    // without.
    uint32_t stored = ops->buf_ops->magic[xfs_has_crc(mp) ? 1 : 0];
    return xfs_magic32(stored);  // the swap is its own inverse
}

void xfs_btree_fill_header(xfs_mount *mp, xfs_btree_block *block, const xfs_btree_ops *ops,
                           uint64_t blkno, uint16_t level, uint16_t numrecs, uint64_t owner) {
    xfs_btree_fill_block_header(mp, block, xfs_btree_block_magic(mp, ops), ops->ptr_len == 8, blkno, level,
                                numrecs, owner);
}

void xfs_btree_init_block(xfs_mount *mp, xfs_btree_block *block, const xfs_btree_ops *ops,
                          uint16_t level, uint16_t numrecs, uint64_t owner) {
    // All ones stands in for the block number, since a bare block has no buffer to take an address
    // from.
    xfs_btree_fill_header(mp, block, ops, ~uint64_t(0), level, numrecs, owner);
}

void xfs_btree_init_buf(xfs_mount *mp, xfs_buf *bp, const xfs_btree_ops *ops, uint16_t level,
                        uint16_t numrecs, uint64_t owner) {
    xfs_btree_fill_header(mp, static_cast<xfs_btree_block *>(bp->b_addr), ops,
                          uint64_t(xfs_buf_daddr(bp)), level, numrecs, owner);
    // Attaching the operations ties the new block to its type's verifiers, which a freshly built
    // buffer has not gained through a read.
    bp->b_ops = ops->buf_ops;
}

void xfs_btree_init_cursor_block(xfs_btree_cur *cur, xfs_buf *bp, int level, int numrecs) {
    uint64_t owner = 0;
    switch (cur->bc_ops->type) {
    // The owner depends on the btree type: the group number, the inode number or the in-memory
    // btree's own owner. A cursor without a group or inode gets 0.
    case xfs_btree_type_ag: owner = cur->bc_group ? cur->bc_group->xg_gno : 0; break;
    case xfs_btree_type_inode: owner = cur->bc_ino.ip ? cur->bc_ino.ip->i_ino : 0; break;
    case xfs_btree_type_mem: owner = cur->bc_mem.mem_btree->owner; break;
    default: owner = 0; break;
    }
    xfs_btree_init_buf(cur->bc_mount, bp, cur->bc_ops, uint16_t(level), uint16_t(numrecs), owner);
}

size_t xfs_btree_block_len(const xfs_btree_cur *cur) {
    bool crc = xfs_has_crc(cur->bc_mount);
    // The header length is the base of the entry addresses below, so pointer size and CRC support
    // both move where entry 1 starts.
    if (long_ptrs(cur)) return crc ? xfs_btree_lblock_crc_len : xfs_btree_lblock_len;
    return crc ? xfs_btree_sblock_crc_len : xfs_btree_sblock_len;
}

// ---- addressing -------------------------------------------------------------

static uint8_t *block_bytes(xfs_btree_block *block) { return reinterpret_cast<uint8_t *>(block); }

// Entry n starts n - 1 records past the header: with 16-byte records, record 3 lies 32 bytes in.
// The bounds are not checked, so n must be at least 1.
xfs_btree_rec *xfs_btree_rec_at(xfs_btree_cur *cur, int n, xfs_btree_block *block) {
    return reinterpret_cast<xfs_btree_rec *>(block_bytes(block) + xfs_btree_block_len(cur) +
                                             size_t(n - 1) * cur->bc_ops->rec_len);
}

xfs_btree_key *xfs_btree_key_at(xfs_btree_cur *cur, int n, xfs_btree_block *block) {
    return reinterpret_cast<xfs_btree_key *>(block_bytes(block) + xfs_btree_block_len(cur) +
                                             size_t(n - 1) * cur->bc_ops->key_len);
}

// In an overlapping btree each key is a low key followed by a high key of equal size, so with a
// key_len of 20 the high key starts 10 bytes in. The result means nothing for other btrees.
xfs_btree_key *xfs_btree_high_key_at(xfs_btree_cur *cur, int n, xfs_btree_block *block) {
    return reinterpret_cast<xfs_btree_key *>(reinterpret_cast<uint8_t *>(xfs_btree_key_at(cur, n, block)) +
                                             cur->bc_ops->key_len / 2);
}

xfs_btree_key *xfs_btree_high_key_part(xfs_btree_cur *cur, xfs_btree_key *key) {
    return reinterpret_cast<xfs_btree_key *>(key->raw + cur->bc_ops->key_len / 2);
}

size_t xfs_btree_ptr_byte_offset(xfs_btree_cur *cur, int n, int level) {
    // With 8-byte keys, 4-byte pointers and room for 100 entries, pointer 3 lies 800 + 8 = 808
    // bytes past the header, however many entries are in use.
    return xfs_btree_block_len(cur) + size_t(cur->bc_ops->maxrecs(cur, level)) * cur->bc_ops->key_len +
           size_t(n - 1) * cur->bc_ops->ptr_len;
}

xfs_btree_ptr *xfs_btree_ptr_at(xfs_btree_cur *cur, int n, xfs_btree_block *block) {
    // The level comes from the block itself and not from the caller, so the header must be filled
    // in before pointers are addressed.
    int level = xfs_btree_get_level(block);
    return reinterpret_cast<xfs_btree_ptr *>(block_bytes(block) +
                                             xfs_btree_ptr_byte_offset(cur, n, level));
}

// ---- pointers -----------------------------------------------------------------

bool xfs_btree_ptr_is_null(const xfs_btree_cur *cur, const xfs_btree_ptr *ptr) {
    if (long_ptrs(cur)) return ptr->l.get() == nullfsblock;
    return ptr->s.get() == nullagblock;
}

void xfs_btree_set_ptr_null(const xfs_btree_cur *cur, xfs_btree_ptr *ptr) {
    if (long_ptrs(cur))
        ptr->l.set(nullfsblock);
    else
        ptr->s.set(nullagblock);
}

void xfs_btree_get_sibling(const xfs_btree_cur *cur, const xfs_btree_block *block,
                           xfs_btree_ptr *ptr, int which) {
    // Sibling pointers are copied in their stored byte order, and a value of which other than
    // xfs_bb_rightsib means the left side.
    if (long_ptrs(cur))
        ptr->l = which == xfs_bb_rightsib ? block->l.bb_rightsib : block->l.bb_leftsib;
    else
        ptr->s = which == xfs_bb_rightsib ? block->s.bb_rightsib : block->s.bb_leftsib;
}

void xfs_btree_set_sibling(const xfs_btree_cur *cur, xfs_btree_block *block,
                           const xfs_btree_ptr *ptr, int which) {
    if (long_ptrs(cur)) {
        if (which == xfs_bb_rightsib)
            block->l.bb_rightsib = ptr->l;
        else
            block->l.bb_leftsib = ptr->l;
    } else {
        if (which == xfs_bb_rightsib)
            block->s.bb_rightsib = ptr->s;
        else
            block->s.bb_leftsib = ptr->s;
    }
}

int64_t xfs_btree_ptr_diff(const xfs_btree_cur *cur, const xfs_btree_ptr *a,
                           const xfs_btree_ptr *b) {
    // The signed result is 0 when both name the same block, and otherwise its sign gives their
    // order.
    if (long_ptrs(cur)) return int64_t(a->l.get()) - int64_t(b->l.get());
    return int64_t(a->s.get()) - int64_t(b->s.get());
}

void xfs_btree_copy_keys(const xfs_btree_cur *cur, xfs_btree_key *dst, const xfs_btree_key *src,
                         int n) {
    // Counts whole keys, high halves included for overlapping btrees. The two ranges must not
    // overlap; moves within a block need memmove.
    memcpy(dst, src, size_t(n) * cur->bc_ops->key_len);
}

void xfs_btree_copy_ptrs(const xfs_btree_cur *cur, xfs_btree_ptr *dst, const xfs_btree_ptr *src,
                         int n) {
    memcpy(dst, src, size_t(n) * cur->bc_ops->ptr_len);
}

// Turns a buffer's disk address back into the pointer a parent or sibling would store for that
// block.
void xfs_btree_buf_ptr(const xfs_btree_cur *cur, const xfs_buf *bp, xfs_btree_ptr *ptr) {
    xfs_mount *mp = cur->bc_mount;
    uint64_t daddr = uint64_t(xfs_buf_daddr(bp));
    switch (cur->bc_ops->type) {
    case xfs_btree_type_ag:
        // The shift turns disk sectors into filesystem blocks. With a shift of 3 and 1000 blocks
        // per group, sector 18400 is block 2300, which is block 300 of its group.
        ptr->s.set(uint32_t((daddr >> mp->m_blkbb_log) % mp->m_sb.sb_agblocks));
        break;
    case xfs_btree_type_inode: {
        uint64_t x = daddr >> mp->m_blkbb_log;
        // Here the group number goes into the high bits: block 2300 with 1000 blocks per group and
        // an sb_agblklog of 10 gives (2 << 10) | 300 = 2348.
        ptr->l.set(((x / mp->m_sb.sb_agblocks) << mp->m_sb.sb_agblklog) | (x % mp->m_sb.sb_agblocks));
        break;
    }
    default: ptr->l.set(daddr >> (xmbuf_blockshift - xfs_bb_shift)); break;
    }
}

// ---- the cursor path -----------------------------------------------------------

xfs_ifork *xfs_btree_cursor_ifork(xfs_btree_cur *cur) {
    if (cur->bc_flags & xfs_btree_staging) return cur->bc_ino.ifake->if_fork;
    return xfs_inode_fork(cur->bc_ino.ip, cur->bc_ino.whichfork);
}

// Callers must allow for a null *bpp with a valid block, which is how a root in the inode fork
// comes back. A null result means that the level holds no buffer.
xfs_btree_block *xfs_btree_level_block(xfs_btree_cur *cur, int level, xfs_buf **bpp) {
    if (xfs_btree_at_iroot(cur, level)) {
        *bpp = nullptr;
        return static_cast<xfs_btree_block *>(xfs_btree_cursor_ifork(cur)->if_broot);
    }
    *bpp = cur->bc_levels[level].bp;
    return *bpp ? static_cast<xfs_btree_block *>((*bpp)->b_addr) : nullptr;
}

// Takes over the caller's hold on bp, which must not be null, and gives up the level's former
// buffer. The entry index is left as it was, so the caller has to set ptr.
void xfs_btree_set_level_buf(xfs_btree_cur *cur, int level, xfs_buf *bp) {
    if (cur->bc_levels[level].bp) xfslib_trans_release_buf(cur->bc_trans, cur->bc_levels[level].bp);
    cur->bc_levels[level].bp = bp;
    cur->bc_levels[level].ra = 0;
    xfs_btree_block *b = static_cast<xfs_btree_block *>(bp->b_addr);
    xfs_btree_ptr sib;
    xfs_btree_get_sibling(cur, b, &sib, xfs_bb_leftsib);
    // A side without a sibling has nothing to read ahead, so its bit is set at once.
    if (xfs_btree_ptr_is_null(cur, &sib)) cur->bc_levels[level].ra |= xfs_btcur_leftra;
    xfs_btree_get_sibling(cur, b, &sib, xfs_bb_rightsib);
    if (xfs_btree_ptr_is_null(cur, &sib)) cur->bc_levels[level].ra |= xfs_btcur_rightra;
}

void xfs_btree_root_ptr(xfs_btree_cur *cur, xfs_btree_ptr *ptr) {
    if (cur->bc_ops->type == xfs_btree_type_inode) {
        // The root of an inode btree has no block number because it sits in the fork, so the
        // pointer is a plain 0.
        ptr->l.set(0);
    } else if (cur->bc_flags & xfs_btree_staging) {
        ptr->s.set(cur->bc_ag.afake->af_root);
    } else {
        cur->bc_ops->ptr_from_cursor(cur, ptr);
    }
}

void xfs_btree_update_root(xfs_btree_cur *cur, const xfs_btree_ptr *ptr, int inc) {
    if (cur->bc_flags & xfs_btree_staging) {
        cur->bc_ag.afake->af_root = ptr->s.get();
        // A negative inc works through unsigned wraparound: 3 levels with an inc of -1 give 2.
        cur->bc_ag.afake->af_levels += uint32_t(inc);
    } else {
        cur->bc_ops->root_set(cur, ptr, inc);
    }
}

// ---- geometry -------------------------------------------------------------------

static uint64_t div_ceil(uint64_t a, uint64_t b) { return (a + b - 1) / b; }

// Height of a btree when leaves hold limits[0] records and nodes limits[1] entries. With limits 10
// and 5, 1000 records need 100 leaves, then 20, 4 and 1 nodes, so the height is 4. No records
// still give 1. limits[0] must not be 0, and limits[1] must be at least 2 or the loop would not
// shrink the count.
unsigned xfs_btree_compute_maxlevels(const uint32_t *limits, uint64_t records) {
    uint64_t blocks = div_ceil(records, limits[0]);
    unsigned height = 1;
    while (blocks > 1) {
        blocks = div_ceil(blocks, limits[1]);
        height++;
    }
    return height;
}

// Adds up the levels of the same walk: 100 + 20 + 4 + 1 = 125 blocks for that example. Zero
// records need zero blocks.
uint64_t xfs_btree_calc_block_count(const uint32_t *limits, uint64_t records) {
    uint64_t blocks = div_ceil(records, limits[0]);
    if (blocks <= 1) return blocks;
    uint64_t total = blocks;
    while (blocks > 1) {
        blocks = div_ceil(blocks, limits[1]);
        total += blocks;
    }
    return total;
}

unsigned xfs_btree_max_height_for_blocks(const uint32_t *limits, uint64_t blocks) {
    if (blocks == 0) return 0;
    // One block is set aside for the root, and the next level is counted as just 2 blocks because
    // a root may have as few as two children.
    uint64_t left = blocks - 1;
    if (left <= 2) return 1;
    unsigned height = 1;
    uint64_t node_blocks = 2;
    // With limits[1] of 5 and 125 blocks, 124 remain; levels of 2, 10 and 50 blocks leave 62, too
    // few for one of 250, so the height is 4.
    while (node_blocks < left) {
        left -= node_blocks;
        node_blocks *= limits[1];
        height++;
    }
    return height;
}

// Moving a cursor through a btree: reading the block a pointer names with
// the checks a cursor applies to every block it steps on, looking a search
// record up from the root down, and stepping to the next or previous entry
// at any level. A level's position 0 is before its first entry; a position
// past the count is after the last.
#include "xfs_btree.h"

#include "base/xfs_report.h"
#include "xfs_mem_btree.h"
#include "buffers/xfs_buf.h"
#include "format/xfs_group.h"
#include "format/xfs_mount.h"
#include "inode/xfs_inode.h"
#include "trans/xfs_trans.h"

// Positions and moves a cursor whose state is an array of levels, each holding a block buffer, a
// 1-based entry number and readahead bits. A lookup runs from the root to level 0 through
// xfs_btree_descend_block, which installs each level's buffer, and the search then sets the entry
// number. Stepping starts from that state, so the levels must be filled first. A step that leaves
// a block climbs until a parent has a neighbouring entry, then reads back down. Where there is a
// stat argument, the return value carries errors only and stat tells whether an entry was found.
static xfs_btree_block *level_block(xfs_btree_cur *cur, int level) {
    xfs_buf *bp;
    return xfs_btree_level_block(cur, level, &bp);
}

// ---- block access ---------------------------------------------------------------

int xfs_btree_new_buf_block(xfs_btree_cur *cur, const xfs_btree_ptr *ptr, xfs_btree_block **blockp,
                            xfs_buf **bpp) {
    xfs_daddr_t daddr;
    int error = xfs_btree_ptr_to_disk_addr(cur, ptr, &daddr);
    if (error) return error;
    xfs_buf_map map{daddr, xfs_btree_bbsize(cur)};
    xfs_buf *bp;
    error = xfslib_trans_get_buf_map(cur->bc_trans, xfs_btree_buftarg(cur), &map, 1, 0, &bp);
    if (error) return error;
    // No disk read takes place here, so the contents mean nothing until the caller fills them in.
    // The ops set here supply the verifier for the later write.
    bp->b_ops = cur->bc_ops->buf_ops;
    *bpp = bp;
    *blockp = static_cast<xfs_btree_block *>(bp->b_addr);
    return 0;
}

int xfs_btree_read_block(xfs_btree_cur *cur, const xfs_btree_ptr *ptr, int flags,
                         xfs_btree_block **blockp, xfs_buf **bpp) {
    xfs_mount *mp = cur->bc_mount;
    xfs_daddr_t daddr;
    int error = xfs_btree_ptr_to_disk_addr(cur, ptr, &daddr);
    if (error) return error;
    xfs_buf_map map{daddr, xfs_btree_bbsize(cur)};
    xfs_buf *bp;
    error = xfslib_trans_read_buf_map(mp, cur->bc_trans, xfs_btree_buftarg(cur), &map, 1, flags, &bp,
                                      cur->bc_ops->buf_ops);
    if (error) {
        // Only a failed verification says something about the btree's structure, so other errors,
        // such as a plain I/O error, leave its health state alone.
        if (error == -EFSCORRUPTED || error == -EFSBADCRC) xfs_health_mark_btree(cur);
        return error;
    }
    // A block read through a cursor belongs to the cursor's group.
    if (!bp->b_group && cur->bc_ops->type == xfs_btree_type_ag) bp->b_group = cur->bc_group;
    *bpp = bp;
    *blockp = static_cast<xfs_btree_block *>(bp->b_addr);
    return 0;
}

// Gives the value a block's owner field must hold: the group number, the inode number or the
// in-memory btree's own owner, by btree type. A missing group or inode yields 0.
static uint64_t cursor_owner(const xfs_btree_cur *cur) {
    switch (cur->bc_ops->type) {
    case xfs_btree_type_ag: return cur->bc_group ? cur->bc_group->xg_gno : 0;
    case xfs_btree_type_inode: return cur->bc_ino.ip ? cur->bc_ino.ip->i_ino : 0;
    case xfs_btree_type_mem: return cur->bc_mem.mem_btree->owner;
    default: return 0;
    }
}

// On success the block is also the cursor's current block at this level, so later calls reach it
// through the cursor. A root held in the inode fork has no buffer and needs no address.
int xfs_btree_descend_block(xfs_btree_cur *cur, int level, const xfs_btree_ptr *ptr,
                            xfs_btree_block **blockp) {
    if (xfs_btree_at_iroot(cur, level)) {
        *blockp = level_block(cur, level);
        return 0;
    }
    xfs_daddr_t daddr;
    int error = xfs_btree_ptr_to_disk_addr(cur, ptr, &daddr);
    if (error) return error;
    xfs_buf *bp = cur->bc_levels[level].bp;
    // The level already holds this very block, so it is reused without a read and without
    // repeating the checks below.
    if (bp && xfs_buf_daddr(bp) == daddr) {
        *blockp = static_cast<xfs_btree_block *>(bp->b_addr);
        return 0;
    }
    xfs_btree_block *block;
    error = xfs_btree_read_block(cur, ptr, 0, &block, &bp);
    if (error) return error;
    bool bad = false;
    // The owner is compared only on filesystems with CRCs, and the flag turns the test off for
    // cursors that must walk blocks still carrying another owner. Short-form blocks store 32 bits,
    // hence the cast.
    if (xfs_has_crc(cur->bc_mount) && !(cur->bc_flags & xfs_btree_bmbt_invalid_owner)) {
        uint64_t owner = cursor_owner(cur);
        if (cur->bc_ops->ptr_len == 8)
            bad = block->l.bb_owner.get() != owner;
        else
            bad = block->s.bb_owner.get() != uint32_t(owner);
    }
    if (!bad && xfs_btree_get_level(block) != level) bad = true;
    // A node without entries has no child to follow. An empty leaf passes, because an empty btree
    // is a single empty leaf.
    if (!bad && level > 0 && xfs_btree_get_numrecs(block) == 0) bad = true;
    if (bad) {
        *blockp = nullptr;
        // The rejected buffer is marked and released here, not stored in the cursor, so the level
        // keeps the buffer it had before the call.
        xfslib_buf_mark_corrupt(bp, xfs_this_address);
        xfslib_trans_release_buf(cur->bc_trans, bp);
        xfs_health_mark_btree(cur);
        return -EFSCORRUPTED;
    }
    xfs_btree_set_level_buf(cur, level, bp);
    *blockp = block;
    return 0;
}

// Only records the wanted direction in the level; no I/O starts here. A root in the inode fork is
// left out, as it has no siblings.
void xfs_btree_mark_readahead(xfs_btree_cur *cur, int level, uint16_t bits) {
    if (xfs_btree_at_iroot(cur, level)) return;
    cur->bc_levels[level].ra |= bits;
}

// ---- positioning -----------------------------------------------------------------

static xfs_btree_key *entry_key(xfs_btree_cur *cur, int level, int n, xfs_btree_block *block,
                                xfs_btree_key *tmp) {
    // Nodes store keys, so the result points into the block. Leaves store records, so the key is
    // built in tmp and lasts only as long as the caller's variable.
    if (level > 0) return xfs_btree_key_at(cur, n, block);
    cur->bc_ops->key_from_rec(tmp, xfs_btree_rec_at(cur, n, block));
    return tmp;
}

// Searches for the record in cur->bc_rec. With leaf keys 10, 20, 30 and a search for 25,
// xfs_lookup_le ends on entry 2 and xfs_lookup_ge on entry 3, both with stat 1, while
// xfs_lookup_eq also stops at entry 3 but with stat 0. An error may leave the cursor with only its
// upper levels moved.
int xfslib_btree_lookup(xfs_btree_cur *cur, int dir, int *stat) {
    if (cur->bc_nlevels == 0) {
        xfs_warn_corrupt(cur->bc_mount, true, "(cur->bc_nlevels == 0)", "xfslib_btree_lookup", 1986);
        xfs_health_mark_btree(cur);
        return -EFSCORRUPTED;
    }
    xfs_btree_ptr ptr;
    xfs_btree_root_ptr(cur, &ptr);
    // Any nonzero start value will do: it makes the root get a real search instead of the
    // exact-match shortcut.
    int64_t diff = 1;
    int keyno = 0;
    xfs_btree_block *block = nullptr;
    for (int level = cur->bc_nlevels - 1; level >= 0; level--) {
        int error = xfs_btree_descend_block(cur, level, &ptr, &block);
        if (error) return error;
        // An exact match in a node means that the child's first key is the wanted one, so entry 1
        // is right at each level below and no further compare is needed.
        if (diff == 0) {
            keyno = 1;
        } else {
            int low = 1, high = xfs_btree_get_numrecs(block);
            if (high == 0) {
                if (level != 0 || cur->bc_nlevels != 1) {
                    xfs_message(xfs_msg_alert, "%s: XFS_CORRUPTION_ERROR", "xfslib_btree_lookup");
                    xfs_health_mark_btree(cur);
                    return -EFSCORRUPTED;
                }
                // Only a root that is also the leaf may be empty. The position becomes 0 for
                // xfs_lookup_le and 1 otherwise, which are before and after the missing entries.
                cur->bc_levels[0].ptr = dir != xfs_lookup_le;
                *stat = 0;
                return 0;
            }
            while (low <= high) {
                keyno = (low + high) >> 1;
                xfs_btree_key tmp;
                diff = cur->bc_ops->key_cmp_cursor(cur, entry_key(cur, level, keyno, block, &tmp));
                // A negative diff means that the entry sorts before the search record. When the
                // loop ends without a match, keyno is the last entry compared, so the sign of diff
                // tells which side of it the record falls on.
                if (diff < 0)
                    low = keyno + 1;
                else if (diff > 0)
                    high = keyno - 1;
                else
                    break;
            }
        }
        if (level > 0) {
            // The child to enter is the last one whose key is not past the record. For 25 among
            // 10, 20, 30 the search ends at entry 3 with diff > 0, so entry 2 is taken. A record
            // below the first key still goes down entry 1.
            if (diff > 0 && --keyno < 1) keyno = 1;
            xfs_btree_copy_ptrs(cur, &ptr, xfs_btree_ptr_at(cur, keyno, block), 1);
            cur->bc_levels[level].ptr = uint16_t(keyno);
        }
    }
    if (dir != xfs_lookup_le && diff < 0) {
        keyno++;
        xfs_btree_ptr sib;
        xfs_btree_get_sibling(cur, block, &sib, xfs_bb_rightsib);
        // The record sorts after this whole leaf, so the answer is the first entry of the next
        // one. Position count + 1 is stored first; xfs_btree_increment then finds it past the end
        // and moves over. The non-null sibling promises an entry, so failing to reach one is
        // corruption.
        if (dir == xfs_lookup_ge && keyno > xfs_btree_get_numrecs(block) && !xfs_btree_ptr_is_null(cur, &sib)) {
            cur->bc_levels[0].ptr = uint16_t(keyno);
            int i;
            int error = xfs_btree_increment(cur, 0, &i);
            if (error) return error;
            if (i != 1) {
                xfs_warn_corrupt(cur->bc_mount, true, "(i != 1)", "xfslib_btree_lookup", 2109);
                xfs_health_mark_btree(cur);
                return -EFSCORRUPTED;
            }
            *stat = 1;
            return 0;
        }
    } else if (dir == xfs_lookup_le && diff > 0) {
        keyno--;
    }
    cur->bc_levels[0].ptr = uint16_t(keyno);
    // Positions 0 and count + 1 are valid resting places, not errors, and a following step can
    // start from them.
    if (keyno == 0 || keyno > xfs_btree_get_numrecs(block))
        *stat = 0;
    else
        *stat = (dir != xfs_lookup_eq || diff == 0) ? 1 : 0;
    return 0;
}

// Within a block only the entry number changes. At the right edge of the btree stat is 0 and the
// position stays at count + 1.
int xfs_btree_increment(xfs_btree_cur *cur, int level, int *stat) {
    xfs_btree_mark_readahead(cur, level, xfs_btcur_rightra);
    xfs_btree_block *block = level_block(cur, level);
    if (++cur->bc_levels[level].ptr <= xfs_btree_get_numrecs(block)) {
        *stat = 1;
        return 0;
    }
    xfs_btree_ptr ptr;
    xfs_btree_get_sibling(cur, block, &ptr, xfs_bb_rightsib);
    if (xfs_btree_ptr_is_null(cur, &ptr)) {
        *stat = 0;
        return 0;
    }
    int lev;
    // Each full parent on the way up is also moved past its end, which is harmless because the
    // descent below resets the levels under the one that had room.
    for (lev = level + 1; lev < cur->bc_nlevels; lev++) {
        block = level_block(cur, lev);
        xfs_btree_mark_readahead(cur, lev, xfs_btcur_rightra);
        if (++cur->bc_levels[lev].ptr <= xfs_btree_get_numrecs(block)) break;
    }
    // The right sibling exists, yet no parent has a further entry, so the levels contradict each
    // other. Inode btrees report a plain end here instead.
    if (lev == cur->bc_nlevels) {
        if (cur->bc_ops->type == xfs_btree_type_inode) {
            *stat = 0;
            return 0;
        }
        xfs_health_mark_btree(cur);
        return -EFSCORRUPTED;
    }
    // Goes down from the parent that had room, taking the first entry of each new block. The
    // pointer is fetched before lev drops, since it belongs to the parent.
    for (block = level_block(cur, lev); lev > level;) {
        xfs_btree_ptr *p = xfs_btree_ptr_at(cur, cur->bc_levels[lev].ptr, block);
        --lev;
        xfs_buf *bp;
        int error = xfs_btree_read_block(cur, p, 0, &block, &bp);
        if (error) return error;
        xfs_btree_set_level_buf(cur, lev, bp);
        cur->bc_levels[lev].ptr = 1;
    }
    *stat = 1;
    return 0;
}

// The mirror of xfs_btree_increment: position 0 with stat 0 marks the left edge.
int xfs_btree_decrement(xfs_btree_cur *cur, int level, int *stat) {
    xfs_btree_mark_readahead(cur, level, xfs_btcur_leftra);
    if (--cur->bc_levels[level].ptr > 0) {
        *stat = 1;
        return 0;
    }
    xfs_btree_block *block = level_block(cur, level);
    xfs_btree_ptr ptr;
    xfs_btree_get_sibling(cur, block, &ptr, xfs_bb_leftsib);
    if (xfs_btree_ptr_is_null(cur, &ptr)) {
        *stat = 0;
        return 0;
    }
    int lev;
    for (lev = level + 1; lev < cur->bc_nlevels; lev++) {
        xfs_btree_mark_readahead(cur, lev, xfs_btcur_leftra);
        if (--cur->bc_levels[lev].ptr > 0) break;
    }
    if (lev == cur->bc_nlevels) {
        if (cur->bc_ops->type == xfs_btree_type_inode) {
            *stat = 0;
            return 0;
        }
        xfs_health_mark_btree(cur);
        return -EFSCORRUPTED;
    }
    for (block = level_block(cur, lev); lev > level;) {
        xfs_btree_ptr *p = xfs_btree_ptr_at(cur, cur->bc_levels[lev].ptr, block);
        --lev;
        xfs_buf *bp;
        int error = xfs_btree_read_block(cur, p, 0, &block, &bp);
        if (error) return error;
        xfs_btree_set_level_buf(cur, lev, bp);
        // Coming from the right, the neighbour is entered at its last entry.
        cur->bc_levels[lev].ptr = xfs_btree_get_numrecs(block);
    }
    *stat = 1;
    return 0;
}

// The record pointer leads into the block itself, so it is good only while the cursor keeps that
// buffer. Outside the entries recp stays unset.
int xfs_btree_get_rec(xfs_btree_cur *cur, xfs_btree_rec **recp, int *stat) {
    xfs_btree_block *block = level_block(cur, 0);
    int ptr = cur->bc_levels[0].ptr;
    if (!block || ptr == 0 || ptr > xfs_btree_get_numrecs(block)) {
        *stat = 0;
        return 0;
    }
    *recp = xfs_btree_rec_at(cur, ptr, block);
    *stat = 1;
    return 0;
}

// Also true on the last entry of a leaf that has a right sibling, as the next step would cross
// over.
bool xfs_btree_has_more_records(xfs_btree_cur *cur) {
    xfs_btree_block *block = level_block(cur, 0);
    if (cur->bc_levels[0].ptr < xfs_btree_get_numrecs(block)) return true;
    xfs_btree_ptr sib;
    xfs_btree_get_sibling(cur, block, &sib, xfs_bb_rightsib);
    return !xfs_btree_ptr_is_null(cur, &sib);
}

// Leaves the cursor before the first record, so that the next increment lands on it.
int xfs_btree_seek_left_edge(xfs_btree_cur *cur) {
    cur->bc_rec = {};
    int stat;
    int error = xfslib_btree_lookup(cur, xfs_lookup_le, &stat);
    // No record at or below the zeroed search record means the position is already 0. Otherwise
    // the match must be the very first record, and one step back has to fall off the left edge.
    if (error || !stat) return error;
    error = xfs_btree_decrement(cur, 0, &stat);
    if (error) return error;
    if (stat != 0) {
        xfs_health_mark_btree(cur);
        return -EFSCORRUPTED;
    }
    return 0;
}

// Returns 1 when positioned and 0 when the block fails its check or is empty; it is not an error
// code, and on 0 the old position stays.
static int edge_entry(xfs_btree_cur *cur, int level, bool last) {
    xfs_buf *bp;
    xfs_btree_block *block = xfs_btree_level_block(cur, level, &bp);
    if (xfs_btree_check_block(cur, block, level, bp)) return 0;
    int n = xfs_btree_get_numrecs(block);
    if (n == 0) return 0;
    cur->bc_levels[level].ptr = uint16_t(last ? n : 1);
    return 1;
}

int xfs_btree_first_entry(xfs_btree_cur *cur, int level) { return edge_entry(cur, level, false); }
int xfs_btree_last_entry(xfs_btree_cur *cur, int level) { return edge_entry(cur, level, true); }

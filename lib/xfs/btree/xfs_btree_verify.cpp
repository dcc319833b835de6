// Btree block checks: the cursor-side header checks, pointer checks before
// pointers become disk addresses, the pieces each btree type's buffer
// verifiers are built from, and the version 5 block CRCs (CRC-32C over the
// whole block with the CRC field taken as zero, stored little-endian).
#include <uuid/uuid.h>

#include "base/xfs_report.h"
#include "base/xfs_util.h"
#include "xfs_btree.h"
#include "xfs_mem_btree.h"
#include "buffers/xfs_buf.h"
#include "format/xfs_group.h"
#include "format/xfs_mount.h"
#include "format/xfs_numcheck.h"
#include "inode/xfs_inode.h"
#include "trans/xfs_trans.h"
#include "trans/xfs_xmbuf.h"

// Checks the header of a btree block and the block pointers inside it before anything follows
// them. The cursor-side path runs from xfs_btree_check_block through xfs_btree_block_fault to one
// check per btree type, while the verify functions further down work from a buffer alone. Header
// checks return null for a good block, or a code address that tells which test failed. Headers
// come in two layouts, short with 32-bit AG block numbers and long with 64-bit ones, and reading
// one through the other's fields would test the wrong bytes. Checksum functions stamp or check the
// LSN and CRC fields.
static bool uuid_matches(const xfs_mount *mp, const uint8_t *uuid) {
    return uuid_compare(uuid, mp->m_sb.sb_meta_uuid) == 0;
}

// A group's valid block range: past the AG headers, below its length.
static bool group_block_ok(const xfs_group *xg, uint32_t agbno) {
    // A null group fails any block number, so a block checked without its group passes only when
    // both siblings are null.
    return xg && agbno >= xg->xg_min_block && agbno < xg->xg_block_count;
}

// Turns a buffer's disk address into the group-and-block form that sibling pointers use, where the
// group number sits above sb_agblklog bits. The two forms differ when sb_agblocks is not a power
// of two. With m_blkbb_log 3, sb_agblocks 1000 and sb_agblklog 10, address 16040 is linear block
// 2005, so group 2, block 5, and the result is (2 << 10) | 5 = 2053.
static uint64_t buf_fsbno(const xfs_mount *mp, const xfs_buf *bp) {
    uint64_t x = uint64_t(xfs_buf_daddr(bp)) >> mp->m_blkbb_log;
    return ((x / mp->m_sb.sb_agblocks) << mp->m_sb.sb_agblklog) | (x % mp->m_sb.sb_agblocks);
}

// The block number within its group, as short sibling pointers store it: with the same geometry,
// address 16040 gives 2005 % 1000 = 5.
static uint32_t buf_agbno(const xfs_mount *mp, const xfs_buf *bp) {
    return uint32_t((uint64_t(xfs_buf_daddr(bp)) >> mp->m_blkbb_log) % mp->m_sb.sb_agblocks);
}

// ---- cursor-side checks ---------------------------------------------------

xfs_failaddr_t xfs_btree_long_header_fault(xfs_btree_cur *cur, xfs_btree_block *block, int level,
                                           xfs_buf *bp) {
    // Shared by the inode and in-memory checks; siblings are left to them because the valid range
    // differs. The identity fields are tested only with CRCs, since blocks without them have the
    // smaller header.
    xfs_mount *mp = cur->bc_mount;
    if (xfs_has_crc(mp)) {
        if (!uuid_matches(mp, block->l.bb_uuid)) return xfs_this_address;
        // A block without a buffer has no disk address, so its header must hold all ones instead.
        uint64_t expect = bp ? uint64_t(xfs_buf_daddr(bp)) : ~uint64_t(0);
        if (block->l.bb_blkno.get() != expect) return xfs_this_address;
        if (block->l.bb_pad.get() != 0) return xfs_this_address;
    }
    if (block->l.bb_magic.get() != xfs_btree_block_magic(mp, cur->bc_ops)) return xfs_this_address;
    if (block->l.bb_level.get() != level) return xfs_this_address;
    // Bounds the record count by what fits at this level, so later loops over the records stay
    // inside the block.
    if (block->l.bb_numrecs.get() > unsigned(cur->bc_ops->maxrecs(cur, level)))
        return xfs_this_address;
    return nullptr;
}

static xfs_failaddr_t inode_block_fault(xfs_btree_cur *cur, xfs_btree_block *block, int level,
                                        xfs_buf *bp) {
    xfs_mount *mp = cur->bc_mount;
    xfs_failaddr_t fa = xfs_btree_long_header_fault(cur, block, level, bp);
    if (fa) return fa;
    uint64_t left = block->l.bb_leftsib.get(), right = block->l.bb_rightsib.get();
    // With no buffer there is no address to compare against, and the block must stand alone at its
    // level: a sibling on either side is a fault.
    if (!bp) {
        if (left != nullfsblock || right != nullfsblock) return xfs_this_address;
        return nullptr;
    }
    uint64_t self = buf_fsbno(mp, bp);
    // A block naming itself as its sibling would send a walk along the level round in circles, so
    // that is refused even though the number is in range.
    if (left != nullfsblock && (left == self || !xfs_verify_fsbno(mp, left))) return xfs_this_address;
    if (right != nullfsblock && (right == self || !xfs_verify_fsbno(mp, right)))
        return xfs_this_address;
    return nullptr;
}

// The short-header counterpart of the long checks, with siblings limited to the cursor's own
// group.
static xfs_failaddr_t ag_block_fault(xfs_btree_cur *cur, xfs_btree_block *block, int level,
                                     xfs_buf *bp) {
    xfs_mount *mp = cur->bc_mount;
    if (xfs_has_crc(mp)) {
        if (!uuid_matches(mp, block->s.bb_uuid)) return xfs_this_address;
        uint64_t expect = bp ? uint64_t(xfs_buf_daddr(bp)) : ~uint64_t(0);
        if (block->s.bb_blkno.get() != expect) return xfs_this_address;
    }
    if (block->s.bb_magic.get() != xfs_btree_block_magic(mp, cur->bc_ops)) return xfs_this_address;
    if (block->s.bb_level.get() != level) return xfs_this_address;
    if (block->s.bb_numrecs.get() > unsigned(cur->bc_ops->maxrecs(cur, level)))
        return xfs_this_address;
    // Without a buffer, self becomes the null value. A null sibling has already been let through
    // by then, so the self test cannot fire and only the range test counts.
    uint32_t self = bp ? buf_agbno(mp, bp) : nullagblock;
    uint32_t left = block->s.bb_leftsib.get(), right = block->s.bb_rightsib.get();
    if (left != nullagblock && (left == self || !group_block_ok(cur->bc_group, left)))
        return xfs_this_address;
    if (right != nullagblock && (right == self || !group_block_ok(cur->bc_group, right)))
        return xfs_this_address;
    return nullptr;
}

// A sibling of an in-memory block must be another block inside the target.
static bool mem_sibling_ok(const xfs_buftarg *btp, uint64_t self, uint64_t sib) {
    if (sib == nullfsblock) return true;
    // The shift from memory block numbers to 512-byte units, the unit xmbuf_verify_daddr takes.
    int shift = int(xmbuf_blockshift) - xfs_bb_shift;
    // The range test must come before the shift below, which could otherwise push bits out or make
    // the signed address negative. With a shift of 3 the limit is 2^60, and the largest number
    // allowed, 2^60 - 1, becomes 2^63 - 8.
    if (sib == self || sib >= (uint64_t(1) << (63 - shift))) return false;
    return xmbuf_verify_daddr(btp, xfs_daddr_t(sib << shift));
}

static xfs_failaddr_t mem_block_fault(xfs_btree_cur *cur, xfs_btree_block *block, int level,
                                      xfs_buf *bp) {
    xfs_failaddr_t fa = xfs_btree_long_header_fault(cur, block, level, bp);
    if (fa) return fa;
    const xfs_buftarg *btp = cur->bc_mem.mem_btree->target;
    // Divides the address down to a memory block number so it compares with the siblings. The null
    // value is harmless for a missing buffer, because mem_sibling_ok accepts null siblings before
    // it looks at self.
    uint64_t self = bp ? uint64_t(xfs_buf_daddr(bp)) >> (xmbuf_blockshift - xfs_bb_shift) : nullfsblock;
    if (!mem_sibling_ok(btp, self, block->l.bb_leftsib.get()) ||
        !mem_sibling_ok(btp, self, block->l.bb_rightsib.get()))
        return xfs_this_address;
    return nullptr;
}

xfs_failaddr_t xfs_btree_block_fault(xfs_btree_cur *cur, xfs_btree_block *block, int level,
                                     xfs_buf *bp) {
    // The type decides both the header layout and the sibling range. A type outside these three is
    // reported as a fault.
    switch (cur->bc_ops->type) {
    case xfs_btree_type_inode: return inode_block_fault(cur, block, level, bp);
    case xfs_btree_type_ag: return ag_block_fault(cur, block, level, bp);
    case xfs_btree_type_mem: return mem_block_fault(cur, block, level, bp);
    default: return xfs_this_address;
    }
}

// Turns a fault into -EFSCORRUPTED for callers that want an error code, after logging it and
// marking the btree's health. Use xfs_btree_block_fault to test a block without those side
// effects.
int xfs_btree_check_block(xfs_btree_cur *cur, xfs_btree_block *block, int level, xfs_buf *bp) {
    xfs_failaddr_t fa = xfs_btree_block_fault(cur, block, level, bp);
    if (!fa) return 0;
    xfs_warn_corrupt(cur->bc_mount, true, "(fa != ((void *)0))", "xfs_btree_check_block", 300);
    xfs_health_mark_btree(cur);
    return -EFSCORRUPTED;
}

// Checks one entry of a pointer array without converting it. Unlike a sibling, a child pointer may
// not be null: in an AG or in-memory btree the null value is beyond the range limit and fails.
int xfs_btree_check_ptr_value(xfs_btree_cur *cur, const xfs_btree_ptr *ptrs, int index, int level) {
    // Level 0 holds records and has no pointers, so asking for one there is an error in itself.
    if (level <= 0) return -EFSCORRUPTED;
    // Steps by the btree's real pointer size, not by the size of the union. With 4-byte pointers,
    // index 3 is at byte 12; plain array indexing would land elsewhere.
    const xfs_btree_ptr *p = reinterpret_cast<const xfs_btree_ptr *>(
        reinterpret_cast<const uint8_t *>(ptrs) + size_t(index) * cur->bc_ops->ptr_len);
    switch (cur->bc_ops->type) {
    case xfs_btree_type_inode:
        return xfs_verify_fsbno(cur->bc_mount, p->l.get()) ? 0 : -EFSCORRUPTED;
    case xfs_btree_type_ag:
        return group_block_ok(cur->bc_group, p->s.get()) ? 0 : -EFSCORRUPTED;
    case xfs_btree_type_mem: {
        uint64_t bno = p->l.get();
        int shift = int(xmbuf_blockshift) - xfs_bb_shift;
        // The same limit as for siblings, again needed before the shift.
        if (bno >= (uint64_t(1) << (63 - shift))) return -EFSCORRUPTED;
        return xmbuf_verify_daddr(cur->bc_mem.mem_btree->target, xfs_daddr_t(bno << shift)) ? 0 : -EFSCORRUPTED;
    }
    default: return 0;
    }
}

// Converts one pointer to a disk address, but only after it passes the range check, so the
// conversions below need no tests of their own. On failure *daddr is left as it was.
int xfs_btree_ptr_to_disk_addr(xfs_btree_cur *cur, const xfs_btree_ptr *ptr, xfs_daddr_t *daddr) {
    xfs_mount *mp = cur->bc_mount;
    // The pointer comes alone, so index 0 selects it and level 1 gets past the leaf refusal. The
    // messages below therefore report level 1, index 0 wherever the pointer really sat.
    if (xfs_btree_check_ptr_value(cur, ptr, 0, 1)) {
        switch (cur->bc_ops->type) {
        case xfs_btree_type_inode:
            xfs_message(xfs_msg_err, "Inode %llu fork %d: Corrupt %sbt pointer at level %d index %d.",
                        (unsigned long long)(cur->bc_ino.ip ? cur->bc_ino.ip->i_ino : 0),
                        cur->bc_ino.whichfork, cur->bc_ops->name, 1, 0);
            break;
        case xfs_btree_type_ag:
            xfs_message(xfs_msg_err, "AG %u: Corrupt %sbt pointer at level %d index %d.",
                        cur->bc_group ? cur->bc_group->xg_gno : 0, cur->bc_ops->name, 1, 0);
            break;
        default:
            xfs_message(xfs_msg_err,
                        "In-memory: Corrupt %sbt flags 0x%x pointer at level %d index %d fa %p.",
                        cur->bc_ops->name, cur->bc_flags, 1, 0, xfs_this_address);
            break;
        }
        xfs_health_mark_btree(cur);
        return -EFSCORRUPTED;
    }
    switch (cur->bc_ops->type) {
    case xfs_btree_type_inode: *daddr = xfs_fsb_to_daddr(mp, ptr->l.get()); break;
    // bc_group can be used without a null test here, because group_block_ok has already refused a
    // cursor with no group.
    case xfs_btree_type_ag: *daddr = xfs_agb_to_daddr(mp, cur->bc_group->xg_gno, ptr->s.get()); break;
    default: *daddr = xfs_daddr_t(ptr->l.get() << (xmbuf_blockshift - xfs_bb_shift)); break;
    }
    return 0;
}

// ---- buffer-verifier pieces -------------------------------------------------

xfs_failaddr_t xfs_btree_short_block_verify_v5(xfs_buf *bp) {
    // The identity half of a short block's verifier: right filesystem, right address, right owner.
    // It needs no cursor.
    xfs_mount *mp = bp->b_mount;
    const xfs_btree_block *block = static_cast<const xfs_btree_block *>(bp->b_addr);
    // A filesystem without CRCs fails outright, so callers have to choose by format before calling
    // this.
    if (!xfs_has_crc(mp)) return xfs_this_address;
    if (!uuid_matches(mp, block->s.bb_uuid)) return xfs_this_address;
    if (block->s.bb_blkno.get() != uint64_t(xfs_buf_daddr(bp))) return xfs_this_address;
    // The owner of a short block is its group number. A buffer that carries no group skips this
    // test rather than failing it.
    if (bp->b_group && block->s.bb_owner.get() != bp->b_group->xg_gno) return xfs_this_address;
    return nullptr;
}

// The structural half, for both formats. It knows neither level nor btree type, so the caller
// supplies the record limit.
xfs_failaddr_t xfs_btree_short_block_verify(xfs_buf *bp, unsigned max_recs) {
    xfs_mount *mp = bp->b_mount;
    const xfs_btree_block *block = static_cast<const xfs_btree_block *>(bp->b_addr);
    if (block->s.bb_numrecs.get() > max_recs) return xfs_this_address;
    uint32_t self = buf_agbno(mp, bp);
    uint32_t left = block->s.bb_leftsib.get(), right = block->s.bb_rightsib.get();
    if (left != nullagblock && (left == self || !group_block_ok(bp->b_group, left)))
        return xfs_this_address;
    if (right != nullagblock && (right == self || !group_block_ok(bp->b_group, right)))
        return xfs_this_address;
    return nullptr;
}

// Long blocks carry a 64-bit owner, which the caller passes in; xfs_rmap_own_unknown skips the
// comparison for callers that cannot tell whose block it is.
xfs_failaddr_t xfs_btree_long_block_verify_v5(xfs_buf *bp, uint64_t owner) {
    xfs_mount *mp = bp->b_mount;
    const xfs_btree_block *block = static_cast<const xfs_btree_block *>(bp->b_addr);
    if (!xfs_has_crc(mp)) return xfs_this_address;
    if (!uuid_matches(mp, block->l.bb_uuid)) return xfs_this_address;
    if (block->l.bb_blkno.get() != uint64_t(xfs_buf_daddr(bp))) return xfs_this_address;
    if (owner != xfs_rmap_own_unknown && block->l.bb_owner.get() != owner) return xfs_this_address;
    return nullptr;
}

// Applies the sibling rules of inode_block_fault, but a buffer is required here, so there is no
// case for a block without an address.
xfs_failaddr_t xfs_btree_long_block_verify(xfs_buf *bp, unsigned max_recs) {
    xfs_mount *mp = bp->b_mount;
    const xfs_btree_block *block = static_cast<const xfs_btree_block *>(bp->b_addr);
    if (block->l.bb_numrecs.get() > max_recs) return xfs_this_address;
    uint64_t self = buf_fsbno(mp, bp);
    uint64_t left = block->l.bb_leftsib.get(), right = block->l.bb_rightsib.get();
    if (left != nullfsblock && (left == self || !xfs_verify_fsbno(mp, left))) return xfs_this_address;
    if (right != nullfsblock && (right == self || !xfs_verify_fsbno(mp, right)))
        return xfs_this_address;
    return nullptr;
}

// In-memory counterpart that takes the target from the buffer, where mem_block_fault takes it from
// the cursor.
xfs_failaddr_t xfs_btree_mem_block_verify(xfs_buf *bp, unsigned max_recs) {
    const xfs_btree_block *block = static_cast<const xfs_btree_block *>(bp->b_addr);
    if (block->l.bb_numrecs.get() > max_recs) return xfs_this_address;
    uint64_t self = uint64_t(xfs_buf_daddr(bp)) >> (xmbuf_blockshift - xfs_bb_shift);
    if (!mem_sibling_ok(bp->b_target, self, block->l.bb_leftsib.get()) ||
        !mem_sibling_ok(bp->b_target, self, block->l.bb_rightsib.get()))
        return xfs_this_address;
    return nullptr;
}

// ---- checksums -----------------------------------------------------------------

static void stamp_crc(xfs_buf *bp, size_t lsn_off, size_t crc_off) {
    if (!xfs_has_crc(bp->b_mount)) return;
    uint8_t *b = static_cast<uint8_t *>(bp->b_addr);
    // The LSN goes in before the checksum, because the CRC covers it; the other order would leave
    // a block that fails its own check. A buffer with no log item keeps the LSN it already has.
    if (bp->b_log_item) put_be64(b + lsn_off, uint64_t(bp->b_log_item->bli_item.li_lsn));
    xfs_update_cksum(b, xfs_buf_bytes(bp), crc_off);
}

// Mirrors stamp_crc for reads. Without CRCs there is nothing to test, so the block passes. An LSN
// that the log check refuses fails the block before the checksum is computed.
static bool check_crc(xfs_buf *bp, size_t lsn_off, size_t crc_off) {
    if (!xfs_has_crc(bp->b_mount)) return true;
    const uint8_t *b = static_cast<const uint8_t *>(bp->b_addr);
    if (!xfs_log_check_lsn(bp->b_mount, int64_t(get_be64(b + lsn_off)))) return false;
    return xfs_verify_cksum(b, xfs_buf_bytes(bp), crc_off);
}

// The two offsets must come from the same header layout, since stamp_crc writes at them blindly.
void xfs_btree_short_block_calc_crc(xfs_buf *bp) {
    stamp_crc(bp, offsetof(xfs_btree_block_shdr, bb_lsn), xfs_btree_sblock_crc_off);
}

void xfs_btree_long_block_calc_crc(xfs_buf *bp) {
    stamp_crc(bp, offsetof(xfs_btree_block_lhdr, bb_lsn), xfs_btree_lblock_crc_off);
}

bool xfs_btree_short_block_verify_crc(xfs_buf *bp) {
    return check_crc(bp, offsetof(xfs_btree_block_shdr, bb_lsn), xfs_btree_sblock_crc_off);
}

bool xfs_btree_long_block_verify_crc(xfs_buf *bp) {
    return check_crc(bp, offsetof(xfs_btree_block_lhdr, bb_lsn), xfs_btree_lblock_crc_off);
}

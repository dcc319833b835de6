// Realtime group records (made at mount, freed at unmount), realtime bitmap
// and summary sizes, and the realtime superblock format and verifiers.
#include "format/xfs_rtgroup.h"

#include <cstdlib>
#include <cstring>
#include <uuid/uuid.h>

#include "buffers/xfs_buf.h"
#include "format/xfs_group.h"
#include "inode/xfs_inode.h"
#include "format/xfs_mount.h"
#include "base/xfs_report.h"
#include "trans/xfs_trans.h"
#include "base/xfs_util.h"

// Derives realtime bitmap and summary sizes from the superblock geometry, keeps the in-memory
// group records in step with it, and copies and verifies the realtime superblock. The sizing
// functions feed one another: bits per block gives bitmap blocks, and those give summary words.
// Group records are sized by xfs_rtgroup_recompute and then handed to the mount's group table,
// from which they are later looked up and freed. The realtime superblock is rebuilt from the
// primary superblock buffer, and its checksum is set when the write verifier runs.
uint32_t xfs_rtbitmap_bits_per_block(const xfs_mount *mp) {
    uint32_t bits = mp->m_sb.sb_blocksize * 8;
    // With 4096-byte blocks this is 32768 bits, or 32384 on a metadir filesystem, so the same
    // number of extents can need one block more there.
    return xfs_has(mp, xfs_feat_metadir) ? bits - 384 : bits;
}

// Rounds up: at 32768 bits per block, 32768 extents take one block and 32769 take two. Zero
// extents take none.
uint64_t xfs_rtbitmap_blockcount(const xfs_mount *mp, uint64_t rtextents) {
    uint32_t per = xfs_rtbitmap_bits_per_block(mp);
    return (rtextents + per - 1) / per;
}

// With metadir the result is the size of a full group, even for a shorter last group, so the files
// of all groups get the same layout. Without it, one pair of files covers the whole realtime area.
// No realtime extents gives 0 either way.
static uint64_t layout_extents(const xfs_mount *mp) {
    if (xfs_has(mp, xfs_feat_metadir) && mp->m_sb.sb_rextents) return mp->m_sb.sb_rgextents;
    return mp->m_sb.sb_rextents;
}

uint64_t xfs_rtbitmap_mount_blocks(const xfs_mount *mp) {
    return xfs_rtbitmap_blockcount(mp, layout_extents(mp));
}

// Needs one level per power of two up to the extent count: 1000 extents have high bit 9, hence 10
// levels. Each level has one word per bitmap block, and the total is rounded up to whole blocks.
// With no extents the level count is still 1, but there are no bitmap blocks, so the result is 0.
uint64_t xfs_rtsummary_blockcount(const xfs_mount *mp, uint32_t *levels) {
    uint64_t e = layout_extents(mp);
    *levels = e ? uint32_t(xfs_high_bit64(e)) + 1 : 1;
    uint64_t words = uint64_t(*levels) * xfs_rtbitmap_mount_blocks(mp);
    return mp->m_blockwsize ? (words + mp->m_blockwsize - 1) / mp->m_blockwsize : 0;
}

// The last group takes what the full ones leave: 2500 extents in 3 groups of 1000 give it 500. The
// count and total are arguments, so sizes can be worked out for a geometry the superblock does not
// hold yet. The total must reach past the groups before the last, or the unsigned subtraction
// wraps.
uint64_t xfs_rtgroup_extents_for(const xfs_mount *mp, uint32_t rgno, uint32_t rgcount,
                                 uint64_t rextents) {
    if (rgno == rgcount - 1) return rextents - uint64_t(rgno) * mp->m_sb.sb_rgextents;
    return mp->m_sb.sb_rgextents;
}

uint64_t xfs_rtgroup_extents(const xfs_mount *mp, uint32_t rgno) {
    return xfs_rtgroup_extents_for(mp, rgno, mp->m_sb.sb_rgcount, mp->m_sb.sb_rextents);
}

void xfs_rtgroup_recompute(xfs_mount *mp, xfs_rtgroup *rtg, uint32_t rgno, uint32_t rgcount,
                           uint64_t rextents) {
    rtg->rtg_extents = xfs_rtgroup_extents_for(mp, rgno, rgcount, rextents);
    rtg->rtg_group.xg_block_count = uint32_t(rtg->rtg_extents * mp->m_sb.sb_rextsize);
    // Group 0 keeps its first extent out of use under the same two features that make xfs_log_rtsb
    // log a realtime superblock.
    rtg->rtg_group.xg_min_block =
        (rgno == 0 && xfs_has(mp, xfs_feat_metadir) && xfs_has(mp, xfs_feat_realtime))
            ? mp->m_sb.sb_rextsize
            : 0;
}

int xfs_rtgroup_alloc(xfs_mount *mp, uint32_t rgno, uint32_t rgcount, uint64_t rextents) {
    xfs_rtgroup *rtg = static_cast<xfs_rtgroup *>(calloc(1, sizeof(xfs_rtgroup)));
    if (!rtg) return -ENOMEM;
    xfs_rtgroup_recompute(mp, rtg, rgno, rgcount, rextents);
    // On success the group table owns the record and xfs_rtgroup_free gives it up; on failure it
    // still belongs to this function.
    int error = xfs_group_insert(mp, &rtg->rtg_group, rgno, xg_type_rtg);
    if (error) free(rtg);
    return error;
}

// The end of the range doubles as the group count, so group end - 1 is sized as the last one. A
// failure at group n frees first to n - 1 and leaves groups below first alone.
int xfs_rtgroup_init_range(xfs_mount *mp, uint32_t first, uint32_t end, uint64_t rextents) {
    for (uint32_t rgno = first; rgno < end; rgno++) {
        int error = xfs_rtgroup_alloc(mp, rgno, end, rextents);
        if (error) {
            xfs_rtgroup_free_range(mp, first, rgno);
            return error;
        }
    }
    return 0;
}

void xfs_rtgroup_free(xfs_mount *mp, uint32_t rgno) {
    xfs_group_free(mp, rgno, xg_type_rtg, nullptr);
}

void xfs_rtgroup_free_range(xfs_mount *mp, uint32_t first, uint32_t end) {
    for (uint32_t rgno = first; rgno < end; rgno++) xfs_rtgroup_free(mp, rgno);
}

// Run after the superblock has its new counts. If the group is still the last it gets the new
// remainder; if groups were added behind it, it grows to full size.
int xfs_rtgroup_update_last_size(xfs_mount *mp, uint32_t prev_count) {
    xfs_group *xg = xfs_group_grab(mp, prev_count - 1, xg_type_rtg);
    if (!xg) return -EFSCORRUPTED;
    xfs_rtgroup *rtg = reinterpret_cast<xfs_rtgroup *>(xg);
    rtg->rtg_extents = prev_count == mp->m_sb.sb_rgcount
                           ? xfs_rtgroup_extents(mp, prev_count - 1)
                           : mp->m_sb.sb_rgextents;
    xg->xg_block_count = uint32_t(rtg->rtg_extents * mp->m_sb.sb_rextsize);
    xfs_group_rele(xg);
    return 0;
}

// The caller's buffer must have 128 bytes. The group number goes to byte 0 and the block count to
// byte 4, both in host byte order.
void xfs_rtgroup_get_geometry(xfs_rtgroup *rtg, void *geometry128) {
    uint8_t *g = static_cast<uint8_t *>(geometry128);
    memset(g, 0, 128);
    uint32_t words[2] = {rtg->rtg_group.xg_gno, rtg->rtg_group.xg_block_count};
    memcpy(g, words, sizeof(words));
    xfs_health_mark_rtgroup(&rtg->rtg_group, 0);
}

void xfs_rtginode_release(xfs_inode **slot) {
    if (*slot) xfslib_inode_release(*slot);
    *slot = nullptr;
}

// ---- realtime superblock ------------------------------------------------------

constexpr size_t rtsb_crc_off = 4, rtsb_fname_off = 12, rtsb_uuid_off = 24,
                 rtsb_meta_uuid_off = 40, rtsb_end = 56;

void xfs_update_rtsb(xfs_buf *rtsb_bp, const xfs_buf *sb_bp) {
    uint8_t *r = static_cast<uint8_t *>(rtsb_bp->b_addr);
    const uint8_t *s = static_cast<const uint8_t *>(sb_bp->b_addr);
    put_be32(r, xfs_rtsb_magic);
    put_be32(r + 8, 0);
    memcpy(r + rtsb_fname_off, s + 108, 12);
    memcpy(r + rtsb_uuid_off, s + 32, 16);
    // Without the feature bit the separate metadata UUID field is not in use, so the main UUID is
    // written in its place.
    bool meta = (get_be32(s + 216) & xfs_sb_feat_incompat_meta_uuid) != 0;
    memcpy(r + rtsb_meta_uuid_off, meta ? s + 248 : s + 32, 16);
}

xfs_buf *xfs_log_rtsb(xfs_trans *tp, const xfs_buf *sb_bp) {
    xfs_mount *mp = tp->t_mountp;
    if (!xfs_has(mp, xfs_feat_metadir) || !xfs_has(mp, xfs_feat_realtime)) return nullptr;
    xfs_buf *rtsb_bp = xfslib_trans_get_rtsb_buf(tp);
    if (!rtsb_bp) return nullptr;
    xfs_update_rtsb(rtsb_bp, sb_bp);
    // The block is rebuilt as a whole, so it is logged as a whole.
    xfslib_trans_log_full_buf(tp, rtsb_bp);
    return rtsb_bp;
}

// Checks that need no mount data, shared by the read and write paths: the magic, the zero word at
// byte 8 and zeros from byte 56 to the end of the buffer.
static xfs_failaddr_t rtsb_verify_common(xfs_buf *bp) {
    const uint8_t *r = static_cast<const uint8_t *>(bp->b_addr);
    if (!xfs_buf_magic_is(bp, xfs_rtsb_magic)) return xfs_this_address;
    if (get_be32(r + 8) != 0) return xfs_this_address;
    if (memchr_not(r + rtsb_end, 0, xfs_buf_bytes(bp) - rtsb_end)) return xfs_this_address;
    return nullptr;
}

// Ties the block to this filesystem by comparing its name and both UUIDs with the mount's
// in-memory superblock.
static xfs_failaddr_t rtsb_verify_identity(xfs_buf *bp) {
    const uint8_t *r = static_cast<const uint8_t *>(bp->b_addr);
    const xfs_sb &sb = bp->b_mount->m_sb;
    if (memcmp(r + rtsb_fname_off, sb.sb_fname, 12) != 0) return xfs_this_address;
    if (uuid_compare(r + rtsb_uuid_off, sb.sb_uuid) != 0) return xfs_this_address;
    if (uuid_compare(r + rtsb_meta_uuid_off, sb.sb_meta_uuid) != 0) return xfs_this_address;
    return nullptr;
}

static xfs_failaddr_t rtsb_verify_struct(xfs_buf *bp) {
    xfs_failaddr_t fa = rtsb_verify_common(bp);
    return fa ? fa : rtsb_verify_identity(bp);
}

// The checksum comes first, so a damaged block is reported as -EFSBADCRC and its fields are not
// examined.
static void rtsb_read_verify(xfs_buf *bp) {
    if (!xfs_verify_cksum(bp->b_addr, xfs_buf_bytes(bp), rtsb_crc_off)) {
        xfs_buf_verifier_error(bp, -EFSBADCRC, xfs_this_address);
        return;
    }
    xfs_failaddr_t fa = rtsb_verify_struct(bp);
    if (fa) xfs_buf_verifier_error(bp, -EFSCORRUPTED, fa);
}

// Identity is not compared here, so a new label or UUID can be written while the mount's copy
// still differs. The checksum is computed last, over the final contents, and is left alone if a
// check fails.
static void rtsb_write_verify(xfs_buf *bp) {
    xfs_failaddr_t fa = rtsb_verify_common(bp);
    if (fa) {
        xfs_buf_verifier_error(bp, -EFSCORRUPTED, fa);
        return;
    }
    xfs_update_cksum(bp->b_addr, xfs_buf_bytes(bp), rtsb_crc_off);
}

const xfs_buf_ops xfs_rtsb_buf_ops = {
    "xfs_rtsb", {{0, xfs_magic32(xfs_rtsb_magic)}}, rtsb_read_verify, rtsb_write_verify,
    rtsb_verify_struct,
};

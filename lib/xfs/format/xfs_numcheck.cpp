// Validity checks of block, extent, inode, realtime and file-offset numbers
// against the mounted geometry. They only answer; callers report.
#include "xfs_numcheck.h"

#include "base/xfs_util.h"
#include "xfs_ag.h"
#include "xfs_group.h"
#include "xfs_mount.h"
#include "xfs_rtgroup.h"

// Answers whether a block, extent, inode, realtime block or file offset can exist under the
// geometry held in xfs_mount. Segmented numbers are split by the mount's shift counts; the high
// part is then held against the group count and the low part against that group's own limits.
// Extent checks test the first and last block and require both in one group, which covers the
// blocks between. The superblock copy, the derived shifts and the groups must be in place before
// these are called.
bool xfs_verify_fsbno(const xfs_mount *mp, uint64_t fsbno) {
    uint32_t agno = xfs_fsb_to_agno(mp, fsbno);
    // The group number was cut to 32 bits, so a bit set above them would otherwise alias a low
    // group.
    if (uint64_t(agno) != (fsbno >> mp->m_sb.sb_agblklog)) return false;
    if (agno >= mp->m_sb.sb_agcount) return false;
    uint32_t agbno = xfs_fsb_to_agbno(mp, fsbno);
    // Blocks up to the AGFL's are refused: with 4096-byte blocks and sectors that is (3 << 3) >> 3
    // = 3, so block 4 is the first accepted.
    return agbno < xfs_ag_block_count(mp, agno) && agbno > xfs_agfl_block(mp);
}

bool xfslib_verify_fsbext(const xfs_mount *mp, uint64_t fsbno, uint64_t len) {
    if (len == 0 || fsbno + len <= fsbno) return false;
    uint64_t last = fsbno + len - 1;
    if (!xfs_verify_fsbno(mp, fsbno) || !xfs_verify_fsbno(mp, last)) return false;
    return xfs_fsb_to_agno(mp, fsbno) == xfs_fsb_to_agno(mp, last);
}

bool xfs_verify_ino(const xfs_mount *mp, uint64_t ino) {
    uint32_t log = mp->m_ino_geo.agino_log;
    // Keeps the shifts below within the width of 64 bits.
    if (log == 0 || log >= 64) return false;
    uint64_t agno = ino >> log;
    if (agno >= mp->m_sb.sb_agcount) return false;
    uint32_t agino = uint32_t(ino & ((uint64_t(1) << log) - 1));
    if (((agno << log) | agino) != ino) return false;
    uint32_t first, last;
    xfs_ag_inode_range(mp, uint32_t(agno), &first, &last);
    return agino >= first && agino <= last;
}

bool xfs_is_metadata_ino(const xfs_mount *mp, uint64_t ino) {
    const xfs_sb &sb = mp->m_sb;
    if (ino == sb.sb_rbmino || ino == sb.sb_rsumino) return true;
    return xfs_has(mp, xfs_feat_quota) &&
           (ino == sb.sb_uquotino || ino == sb.sb_gquotino || ino == sb.sb_pquotino);
}

bool xfs_verify_dir_ino(const xfs_mount *mp, uint64_t ino) {
    return !xfs_is_metadata_ino(mp, ino) && xfs_verify_ino(mp, ino);
}

bool xfs_verify_rtbno(const xfs_mount *mp, uint64_t rtbno) {
    if (!xfs_has(mp, xfs_feat_metadir)) return rtbno < mp->m_sb.sb_rblocks;
    const xfs_groups &g = mp->m_groups[xg_type_rtg];
    uint64_t rgno = g.blklog ? rtbno >> g.blklog : 0;
    uint64_t inside = rtbno & g.blkmask;
    // A shift count of 255 selects division by the extent size.
    uint64_t rtx = mp->m_rtxblklog == 255 ? inside / mp->m_sb.sb_rextsize : inside >> mp->m_rtxblklog;
    if (rgno >= mp->m_sb.sb_rgcount) return false;
    if (rtx >= xfs_rtgroup_extents(mp, uint32_t(rgno))) return false;
    // Matches xfs_rtgroup_recompute, which starts group 0 one extent in under the same two
    // features.
    if (xfs_has(mp, xfs_feat_realtime) && rgno == 0 && rtx == 0) return false;
    return true;
}

bool xfs_verify_rtbext(const xfs_mount *mp, uint64_t rtbno, uint64_t len) {
    if (len == 0 || rtbno + len <= rtbno) return false;
    uint64_t last = rtbno + len - 1;
    if (!xfs_has(mp, xfs_feat_metadir)) return rtbno < mp->m_sb.sb_rblocks && last < mp->m_sb.sb_rblocks;
    if (!xfs_verify_rtbno(mp, rtbno) || !xfs_verify_rtbno(mp, last)) return false;
    uint8_t log = mp->m_groups[xg_type_rtg].blklog;
    return log == 0 || (rtbno >> log) == (last >> log);
}

void xfs_icount_range(xfs_mount *mp, uint64_t *min, uint64_t *max) {
    *min = 64;
    uint64_t sum = 0;
    for (xfs_group *xg = xfs_group_grab_next(mp, nullptr, 0, mp->m_sb.sb_agcount - 1, xg_type_ag);
         xg; xg = xfs_group_grab_next(mp, xg, 0, mp->m_sb.sb_agcount - 1, xg_type_ag)) {
        xfs_perag *pag = to_perag(xg);
        // Both ends are inclusive: inodes 64 to 1023 count as 960.
        sum += uint64_t(pag->agino_max) - pag->agino_min + 1;
    }
    *max = sum;
}

bool xfs_verify_icount(xfs_mount *mp, uint64_t icount) {
    uint64_t min, max;
    xfs_icount_range(mp, &min, &max);
    return icount >= min && icount <= max;
}

bool xfs_verify_dablk(const xfs_mount *mp, uint64_t dabno) { return dabno < (uint64_t(1) << 32); }

bool xfs_verify_fileoff(const xfs_mount *mp, uint64_t off) { return off <= xfs_max_fileoff; }

bool xfs_verify_file_range(const xfs_mount *mp, uint64_t off, uint64_t len) {
    if (off > xfs_max_fileoff) return false;
    uint64_t end = off + len;
    // Refuses an empty range as well as one that wraps.
    if (end <= off) return false;
    return end - 1 <= xfs_max_fileoff;
}

uint64_t xfs_file_block_limit(const xfs_mount *mp) { return (uint64_t(1) << 63) >> mp->m_sb.sb_blocklog; }

int xfs_file_blocks_check(const xfs_mount *mp, uint64_t off, uint64_t len) {
    if (off + len < off) return -EINVAL;
    uint64_t limit = xfs_file_block_limit(mp);
    // Testing off first keeps limit - off from going below zero; a range that ends exactly at the
    // limit passes.
    return off > limit || len > limit - off ? -EFBIG : 0;
}

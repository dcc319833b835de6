// Realtime group records (made at mount, freed at unmount) and the realtime
// bitmap and summary sizes.
#include "xfs_rtgroup.h"

#include <cstdlib>
#include <cstring>

#include "base/xfs_report.h"
#include "base/xfs_util.h"
#include "xfs_group.h"
#include "xfs_mount.h"

// Sizes the realtime bitmap and summary, and builds, resizes and frees the group records held in
// the mount's group tree. Group sizes follow one rule, in xfs_rtgroup_extents_for: the last group
// takes what the others leave. Mounting runs from the range initializer through allocation and
// recomputation to insertion in the tree. After growth, the group that used to be last is resized
// from the totals then in m_sb.
uint32_t xfs_rtbitmap_bits_per_block(const xfs_mount *mp) {
    uint32_t bits = mp->m_sb.sb_blocksize * 8;
    // The metadata-directory layout gives up 384 bits (48 bytes) of a block: 4096 bytes hold 32384
    // bits instead of 32768.
    return xfs_has(mp, xfs_feat_metadir) ? bits - 384 : bits;
}

uint64_t xfs_rtbitmap_blockcount(const xfs_mount *mp, uint64_t rtextents) {
    uint32_t per = xfs_rtbitmap_bits_per_block(mp);
    return (rtextents + per - 1) / per;
}

static uint64_t layout_extents(const xfs_mount *mp) {
    // Sized for a full group, so a short last group gets the same layout as the others.
    if (xfs_has(mp, xfs_feat_metadir) && mp->m_sb.sb_rextents) return mp->m_sb.sb_rgextents;
    return mp->m_sb.sb_rextents;
}

uint64_t xfs_rtbitmap_mount_blocks(const xfs_mount *mp) {
    return xfs_rtbitmap_blockcount(mp, layout_extents(mp));
}

uint64_t xfs_rtsummary_blockcount(const xfs_mount *mp, uint32_t *levels) {
    uint64_t e = layout_extents(mp);
    *levels = e ? uint32_t(xfs_high_bit64(e)) + 1 : 1;
    // One word per level and bitmap block: 1000000 extents at 32768 bits a block give 20 levels
    // and 31 blocks, so 620 words.
    uint64_t words = uint64_t(*levels) * xfs_rtbitmap_mount_blocks(mp);
    return mp->m_blockwsize ? (words + mp->m_blockwsize - 1) / mp->m_blockwsize : 0;
}

uint64_t xfs_rtgroup_extents_for(const xfs_mount *mp, uint32_t rgno, uint32_t rgcount,
                                 uint64_t rextents) {
    // With 1000 extents in 4 groups of 300, group 3 gets 1000 - 900 = 100. A filesystem without
    // metadata directories has one group, which takes the whole count.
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
    rtg->rtg_group.xg_min_block =
        (rgno == 0 && xfs_has(mp, xfs_feat_metadir) && xfs_has(mp, xfs_feat_realtime))
            ? mp->m_sb.sb_rextsize
            : 0;
}

int xfs_rtgroup_alloc(xfs_mount *mp, uint32_t rgno, uint32_t rgcount, uint64_t rextents) {
    xfs_rtgroup *rtg = static_cast<xfs_rtgroup *>(calloc(1, sizeof(xfs_rtgroup)));
    if (!rtg) return -ENOMEM;
    xfs_rtgroup_recompute(mp, rtg, rgno, rgcount, rextents);
    int error = xfs_group_insert(mp, &rtg->rtg_group, rgno, xg_type_rtg);
    // A record that was not inserted still belongs to this function.
    if (error) free(rtg);
    return error;
}

int xfs_rtgroup_init_range(xfs_mount *mp, uint32_t first, uint32_t end, uint64_t rextents) {
    for (uint32_t rgno = first; rgno < end; rgno++) {
        // The end of the range doubles as the group count, so group end - 1 is sized as the last
        // one.
        int error = xfs_rtgroup_alloc(mp, rgno, end, rextents);
        if (error) {
            // Undoes the groups before rgno; the failing one was already released by
            // xfs_rtgroup_alloc.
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

int xfs_rtgroup_update_last_size(xfs_mount *mp, uint32_t prev_count) {
    xfs_group *xg = xfs_group_grab(mp, prev_count - 1, xg_type_rtg);
    if (!xg) return -EFSCORRUPTED;
    // Valid because rtg_group is the first member of xfs_rtgroup.
    xfs_rtgroup *rtg = reinterpret_cast<xfs_rtgroup *>(xg);
    rtg->rtg_extents = prev_count == mp->m_sb.sb_rgcount
                           ? xfs_rtgroup_extents(mp, prev_count - 1)
                           : mp->m_sb.sb_rgextents;
    xg->xg_block_count = uint32_t(rtg->rtg_extents * mp->m_sb.sb_rextsize);
    xfs_group_rele(xg);
    return 0;
}

void xfs_rtgroup_get_geometry(xfs_rtgroup *rtg, void *geometry128) {
    uint8_t *g = static_cast<uint8_t *>(geometry128);
    memset(g, 0, 128);
    uint32_t words[2] = {rtg->rtg_group.xg_gno, rtg->rtg_group.xg_block_count};
    memcpy(g, words, sizeof(words));
    xfs_health_mark_rtgroup(&rtg->rtg_group, 0);
}

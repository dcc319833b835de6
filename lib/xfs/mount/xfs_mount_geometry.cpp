// Geometry a mount derives from its superblock: logarithms and masks, the
// record limits of every btree type, the btree heights, the inode geometry
// and the realtime extent geometry. Verifiers read all of these.
#include "xfs_mount_geometry.h"

#include "alloc/xfs_alloc_btree.h"
#include "alloc/xfs_rmap_btree.h"
#include "base/xfs_platform.h"
#include "base/xfs_util.h"
#include "bmap/xfs_bmap_btree.h"
#include "buffers/xfs_devices.h"
#include "format/xfs_ag.h"
#include "format/xfs_group.h"
#include "format/xfs_sb.h"
#include "ialloc/xfs_ialloc_btree.h"
#include "refcount/xfs_refcount_btree.h"

// Turns superblock fields into the shifts, masks, record limits and tree heights kept in the mount
// record. xfs_mount_sb_geometry comes first and calls the realtime part itself;
// xfs_mount_compute_maxlevels follows and runs the inode geometry on the way. The inode part reads
// m_sb, the feature bits and m_dalign from the mount, so these must be filled in before it. When
// the realtime extent size changes later, xfs_sb_set_rextsize redoes the realtime part alone.
void xfs_mount_rt_geometry(xfs_mount *mp, const xfs_sb *sb) {
    uint32_t rext = sb->sb_rextsize;
    // Only a power of two can be handled by shift and mask: 16 gives logarithm 4 and mask 15. Any
    // other size, such as 28, and zero too, gets 255 and mask 0, which tells users of the fields
    // to divide instead.
    if (rext && (rext & (rext - 1)) == 0) {
        mp->m_rtxblklog = uint8_t(__builtin_ctz(rext));
        mp->m_rtxblkmask = rext - 1;
    } else {
        mp->m_rtxblklog = 255;
        mp->m_rtxblkmask = 0;
    }
    xfs_groups &g = mp->m_groups[xg_type_rtg];
    if (xfs_sb_has_incompat(sb, xfs_sb_feat_incompat_metadir)) {
        g.blocks = sb->sb_rgextents * sb->sb_rextsize;
        g.blklog = mp->m_sb.sb_rgblklog;
        g.blkmask = (uint64_t(1) << g.blklog) - 1;
    } else {
        // Without metadir there is no group size to split by, and the all-ones mask leaves a block
        // number unchanged.
        g.blocks = 0;
        g.blklog = 0;
        g.blkmask = ~uint64_t(0);
    }
}

// Index 0 holds the leaf limit and index 1 the node limit. The minimum is half the maximum,
// rounded down, so 505 records give 252.
static void set_limits(uint32_t *mxr, uint32_t *mnr, unsigned leaf, unsigned node) {
    mxr[0] = leaf;
    mxr[1] = node;
    mnr[0] = leaf / 2;
    mnr[1] = node / 2;
}

void xfs_mount_sb_geometry(xfs_mount *mp, const xfs_sb *sb) {
    mp->m_agfrotor = 0;
    mp->m_agirotor = 0;
    mp->m_maxagi = sb->sb_agcount;
    // For 4096-byte blocks sb_blocklog is 12, so a block holds 2^15 bits and m_blkbb_log is 3,
    // meaning eight 512-byte units.
    mp->m_blkbit_log = uint8_t(sb->sb_blocklog + 3);
    mp->m_blkbb_log = uint8_t(sb->sb_blocklog - xfs_bb_shift);
    mp->m_sectbb_log = uint8_t(sb->sb_sectlog - xfs_bb_shift);
    // Bits needed for the highest AG number: 4 AGs need 2 and 5 AGs need 3. A single AG needs none
    // and is handled apart, since zero has no highest set bit.
    mp->m_agno_log = uint8_t(sb->sb_agcount > 1 ? xfs_high_bit32(sb->sb_agcount - 1) + 1 : 0);
    mp->m_blockmask = sb->sb_blocksize - 1;
    uint32_t wbytes = sb->sb_blocksize;
    // With metadir, 48 bytes of each block do not count as bitmap words: a 4096-byte block then
    // has 1012 words and 32384 bits, instead of 1024 and 32768.
    if (xfs_sb_is_v5(sb) && (sb->sb_features_incompat & xfs_sb_feat_incompat_metadir)) wbytes -= 48;
    mp->m_blockwsize = wbytes / 4;
    mp->m_rbmblock_bits = mp->m_blockwsize * 32;
    xfs_groups &ag = mp->m_groups[xg_type_ag];
    ag.blocks = sb->sb_agblocks;
    ag.blklog = sb->sb_agblklog;
    ag.blkmask = (uint64_t(1) << sb->sb_agblklog) - 1;
    xfs_mount_rt_geometry(mp, sb);
    unsigned bs = sb->sb_blocksize;
    set_limits(mp->m_alloc_mxr, mp->m_alloc_mnr, xfs_allocbt_block_capacity(mp, bs, true),
               xfs_allocbt_block_capacity(mp, bs, false));
    set_limits(mp->m_bmap_dmxr, mp->m_bmap_dmnr, xfs_bmbt_maxrecs(mp, bs, true),
               xfs_bmbt_maxrecs(mp, bs, false));
    set_limits(mp->m_rmap_mxr, mp->m_rmap_mnr, xfs_rmapbt_maxrecs(mp, bs, true),
               xfs_rmapbt_maxrecs(mp, bs, false));
    set_limits(mp->m_refc_mxr, mp->m_refc_mnr, xfs_refcountbt_maxrecs(mp, bs, true),
               xfs_refcountbt_maxrecs(mp, bs, false));
    mp->m_bsize = 1u << mp->m_blkbb_log;
    mp->m_alloc_set_aside = xfs_alloc_set_aside_blocks(mp);
    mp->m_ag_max_usable = xfs_alloc_ag_max_usable_blocks(mp);
}

void xfs_inode_geometry_init(xfs_mount *mp) {
    const xfs_sb &sb = mp->m_sb;
    xfs_inode_geometry &g = mp->m_ino_geo;
    g.new_diflags2 = 0;
    if (xfs_has(mp, xfs_feat_bigtime)) g.new_diflags2 |= 0x8;
    if (xfs_has(mp, xfs_feat_nrext64)) g.new_diflags2 |= 0x10;
    g.agino_log = uint32_t(sb.sb_inopblog) + sb.sb_agblklog;
    g.inobt_leaf_maxrecs = xfs_inobt_maxrecs(mp, sb.sb_blocksize, true);
    g.inobt_node_maxrecs = xfs_inobt_maxrecs(mp, sb.sb_blocksize, false);
    g.inobt_leaf_minrecs = g.inobt_leaf_maxrecs / 2;
    g.inobt_node_minrecs = g.inobt_node_maxrecs / 2;
    uint32_t minrecs[2] = {g.inobt_leaf_minrecs, g.inobt_node_minrecs};
    // Worst case of one record for every 64 inode numbers: an agino_log of 23 gives 131072
    // records. With nodes only at their minimum fill, this yields the greatest height. The test
    // avoids an undefined shift by 64 or more.
    uint64_t records = g.agino_log < 64 ? (uint64_t(1) << g.agino_log) / 64 : 0;
    g.inobt_maxlevels = minrecs[0] && minrecs[1] ? xfs_btree_compute_maxlevels(minrecs, records) : 0;
    // A chunk is 64 inodes, or one whole block if that holds more. With 8 inodes per block it
    // takes 8 blocks; with 128 per block it takes one.
    g.chunk_inodes = sb.sb_inopblock > 64 ? sb.sb_inopblock : 64;
    g.chunk_blocks = g.chunk_inodes >> sb.sb_inopblog;
    g.sparse_chunk_blocks = sb.sb_spino_align ? sb.sb_spino_align : g.chunk_blocks;
    g.max_inodes = 0;
    if (sb.sb_imax_pct && g.chunk_blocks) {
        uint64_t icount = sb.sb_dblocks * sb.sb_imax_pct / 100;
        // Rounds down to whole chunks. With 1000100 blocks, 25 percent and 8-block chunks, 250025
        // becomes 250024 blocks, or 2000192 inodes at 8 per block. A percentage of zero leaves
        // max_inodes at 0, meaning no limit.
        icount -= icount % g.chunk_blocks;
        g.max_inodes = icount << sb.sb_inopblog;
    }
    g.cluster_bytes_raw = 8192;
    if (xfs_has(mp, xfs_feat_v3inodes)) {
        uint32_t want = 8192 * (sb.sb_inodesize / 256);
        // The larger cluster is used only if the inode alignment covers it: 512-byte inodes want
        // 16384 bytes, which takes an alignment of 4 blocks of 4096 bytes. With 2 blocks the
        // cluster stays at 8192.
        if (uint64_t(sb.sb_inoalignmt) << sb.sb_blocklog >= want) g.cluster_bytes_raw = want;
    }
    g.cluster_blocks = sb.sb_blocksize >= g.cluster_bytes_raw ? 1 : g.cluster_bytes_raw >> sb.sb_blocklog;
    g.cluster_bytes = g.cluster_blocks << sb.sb_blocklog;
    g.cluster_inodes = g.cluster_blocks << sb.sb_inopblog;
    g.cluster_align_blocks =
        xfs_has(mp, xfs_feat_align) && sb.sb_inoalignmt >= g.cluster_blocks ? sb.sb_inoalignmt : 1;
    g.cluster_align_inodes = g.cluster_align_blocks << sb.sb_inopblog;
    g.cluster_align_mask = g.cluster_align_blocks - 1;
    // The stripe unit counts only if it is a multiple of the cluster alignment: with an alignment
    // of 4, a unit of 16 is kept and 18 gives 0.
    g.stripe_align_blocks = (mp->m_dalign && g.cluster_align_mask && !(mp->m_dalign & g.cluster_align_mask))
                                ? mp->m_dalign
                                : 0;
    int page_log = xfslib_page_log ? xfslib_page_log : 12;
    g.min_folio_order = sb.sb_blocklog > page_log ? uint32_t(sb.sb_blocklog - page_log) : 0;
}

void xfs_mount_compute_maxlevels(xfs_mount *mp) {
    xfs_allocbt_compute_maxlevels(mp);
    xfs_bmap_compute_maxlevels(mp, 0);
    xfs_bmap_compute_maxlevels(mp, 1);
    mp->m_ino_geo.attr_fork_offset = xfs_compute_attr_fork_offset(mp);
    xfs_inode_geometry_init(mp);
    xfs_rmapbt_compute_maxlevels(mp);
    xfs_refcountbt_compute_maxlevels(mp);
    // The highest of the trees that live in an AG. The bmap heights are left out because those
    // trees belong to single files.
    uint32_t m = mp->m_alloc_maxlevels;
    if (mp->m_ino_geo.inobt_maxlevels > m) m = mp->m_ino_geo.inobt_maxlevels;
    if (mp->m_rmap_maxlevels > m) m = mp->m_rmap_maxlevels;
    if (mp->m_refc_maxlevels > m) m = mp->m_refc_maxlevels;
    mp->m_ag_maxlevels = m;
}

void xfs_sb_set_rextsize(xfs_mount *mp, xfs_sb *sbp, uint32_t rextsize) {
    sbp->sb_rextsize = rextsize;
    if (xfs_sb_has_incompat(sbp, xfs_sb_feat_incompat_metadir))
        sbp->sb_rgblklog = xfs_compute_rgblklog(sbp->sb_rgextents, rextsize);
    xfs_mount_rt_geometry(mp, sbp);
}

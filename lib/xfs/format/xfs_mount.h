// The in-core record of one mounted XFS filesystem: a copy of the
// superblock, the geometry derived from it, feature bits, btree limits and
// heights, buffer targets, group trees and log reservations. Every other
// part of the library reads its geometry from here.
#pragma once

#include <pthread.h>

#include "base/radix_tree.h"
#include "xfs_format.h"

struct xfs_buftarg;
struct xfs_buf;
struct xfs_inode;
struct xfs_da_geo;
struct xfslib_init_record;

// m_features
constexpr uint64_t xfs_feat_attr = 0x1;
constexpr uint64_t xfs_feat_nlink = 0x2;
constexpr uint64_t xfs_feat_quota = 0x4;
constexpr uint64_t xfs_feat_align = 0x8;
constexpr uint64_t xfs_feat_dalign = 0x10;
constexpr uint64_t xfs_feat_logv2 = 0x20;
constexpr uint64_t xfs_feat_sector = 0x40;
constexpr uint64_t xfs_feat_extflg = 0x80;
constexpr uint64_t xfs_feat_asciici = 0x100;
constexpr uint64_t xfs_feat_lazysbcount = 0x200;
constexpr uint64_t xfs_feat_attr2 = 0x400;
constexpr uint64_t xfs_feat_parent = 0x800;
constexpr uint64_t xfs_feat_projid32 = 0x1000;
constexpr uint64_t xfs_feat_crc = 0x2000;
constexpr uint64_t xfs_feat_v3inodes = 0x4000;
constexpr uint64_t xfs_feat_pquotino = 0x8000;
constexpr uint64_t xfs_feat_ftype = 0x10000;
constexpr uint64_t xfs_feat_finobt = 0x20000;
constexpr uint64_t xfs_feat_rmapbt = 0x40000;
constexpr uint64_t xfs_feat_reflink = 0x80000;
constexpr uint64_t xfs_feat_sparseinodes = 0x100000;
constexpr uint64_t xfs_feat_meta_uuid = 0x200000;
constexpr uint64_t xfs_feat_realtime = 0x400000;
constexpr uint64_t xfs_feat_inobtcnt = 0x800000;
constexpr uint64_t xfs_feat_bigtime = 0x1000000;
constexpr uint64_t xfs_feat_needsrepair = 0x2000000;
constexpr uint64_t xfs_feat_nrext64 = 0x4000000;
constexpr uint64_t xfs_feat_exchange_range = 0x8000000;
constexpr uint64_t xfs_feat_metadir = 0x10000000;

// m_opstate
constexpr uint64_t xfs_opstate_inode32 = 0x01;
constexpr uint64_t xfs_opstate_debugger = 0x02;
constexpr uint64_t xfs_opstate_report_corruption = 0x04;
constexpr uint64_t xfs_opstate_perag_data_loaded = 0x08;
constexpr uint64_t xfs_opstate_rtgroup_data_loaded = 0x10;
constexpr uint64_t xfs_opstate_agfls_checked = 0x20;  // every AG's free list passed its read check

// xfslib_mount flags
constexpr int xfslib_mount_debugger = 0x1;
constexpr int xfslib_mount_wantcorrupted = 0x2;
// The caller rewrites the log itself (as a log-clearing tool does), so a
// log left to replay is no reason to refuse a read-write mount.
constexpr int xfslib_mount_clears_log = 0x4;

struct xfs_inode_geometry {
    uint64_t new_diflags2;
    uint32_t agino_log;
    uint32_t inobt_leaf_maxrecs;
    uint32_t inobt_node_maxrecs;
    uint32_t inobt_leaf_minrecs;
    uint32_t inobt_node_minrecs;
    uint32_t inobt_maxlevels;
    uint32_t chunk_inodes;
    uint32_t chunk_blocks;
    uint32_t sparse_chunk_blocks;
    uint64_t max_inodes;
    uint32_t cluster_bytes_raw;
    uint32_t cluster_blocks;
    uint32_t cluster_bytes;
    uint32_t cluster_inodes;
    uint32_t cluster_align_blocks;
    uint32_t cluster_align_inodes;
    uint32_t cluster_align_mask;
    uint32_t stripe_align_blocks;
    uint32_t min_folio_order;
    uint32_t attr_fork_offset;
};

struct xfs_trans_res {
    uint32_t tr_logres;
    uint32_t tr_logcount;
    uint32_t tr_logflags;
};
constexpr uint32_t xfs_trans_perm_log_res = 0x4;

struct xfs_trans_resv {
    xfs_trans_res tr_write, tr_itruncate, tr_rename, tr_link, tr_remove, tr_symlink, tr_create,
        tr_create_tmpfile, tr_mkdir, tr_ifree, tr_ichange, tr_growdata, tr_addafork, tr_writeid,
        tr_attrinval, tr_attrsetm, tr_attrsetrt, tr_attrrm, tr_clearagi, tr_growrtalloc,
        tr_growrtzero, tr_growrtfree, tr_qm_setqlim, tr_qm_dqalloc, tr_sb, tr_fsyncts;
};
constexpr int xfs_trans_resv_count = 26;
static_assert(sizeof(xfs_trans_resv) == xfs_trans_resv_count * sizeof(xfs_trans_res));

struct xfs_groups {
    radix_tree_root xa;
    uint32_t blocks;
    uint8_t blklog;
    uint64_t blkmask;
};

struct xfs_mount {
    xfs_sb m_sb;
    pthread_mutex_t m_sb_lock;
    uint8_t m_fs_checked;
    uint8_t m_fs_sick;
    char *m_fsname;
    uint32_t m_bsize;
    pthread_mutex_t m_growlock;
    uint32_t m_agfrotor;
    uint32_t m_agirotor;
    uint32_t m_maxagi;
    xfs_inode_geometry m_ino_geo;
    uint32_t m_rsumlevels;
    uint64_t m_rsumblocks;
    xfs_inode *m_metadirip;
    xfs_inode *m_rtdirip;
    xfs_buftarg *m_ddev_targp;
    xfs_buftarg *m_logdev_targp;
    xfs_buftarg *m_rtdev_targp;
    uint8_t m_blkbit_log;
    uint8_t m_blkbb_log;
    uint8_t m_sectbb_log;
    uint8_t m_agno_log;
    uint8_t m_rtxblklog;
    uint32_t m_blockmask;
    uint32_t m_blockwsize;
    uint32_t m_rbmblock_bits;
    uint32_t m_alloc_mxr[2];
    uint32_t m_alloc_mnr[2];
    uint32_t m_bmap_dmxr[2];
    uint32_t m_bmap_dmnr[2];
    uint32_t m_rmap_mxr[2];
    uint32_t m_rmap_mnr[2];
    uint32_t m_refc_mxr[2];
    uint32_t m_refc_mnr[2];
    uint32_t m_alloc_maxlevels;
    uint32_t m_bm_maxlevels[2];
    uint32_t m_rmap_maxlevels;
    uint32_t m_refc_maxlevels;
    uint32_t m_ag_maxlevels;
    uint32_t m_ag_prealloc_blocks;
    uint32_t m_alloc_set_aside;
    uint32_t m_ag_max_usable;
    xfs_groups m_groups[2];
    uint64_t m_features;
    uint64_t m_low_space[5];
    uint64_t m_rtxblkmask;
    uint64_t m_opstate;
    uint8_t m_finobt_nores;
    xfs_trans_resv m_resv;
    uint32_t m_dalign;
    uint32_t m_swidth;
    xfs_da_geo *m_dirgeo;
    xfs_da_geo *m_attrgeo;
    void *m_quotainfo;
    void (*m_buf_write_hook)(xfs_buf *bp);
    uint64_t m_allocbt_blks;
};

inline bool xfs_has(const xfs_mount *mp, uint64_t feature) {
    return (mp->m_features & feature) != 0;
}
inline bool xfs_has_crc(const xfs_mount *mp) { return xfs_has(mp, xfs_feat_crc); }
inline bool xfs_reports_corruption(const xfs_mount *mp) {
    return mp && (mp->m_opstate & xfs_opstate_report_corruption);
}

// Prints "%s: XFS_WARN_CORRUPT at %s:%d" (condition text, function, line)
// on standard output, without a newline, when `failed` is true and the mount
// asks for corruption reports; answers `failed`.
bool xfs_warn_corrupt(const xfs_mount *mp, bool failed, const char *text, const char *func,
                      int line);
void xfs_fs_mark_healthy(xfs_mount *mp, unsigned mask);
// Changes the free-block count of the in-core superblock (the one field
// there is, xfs_sbs_fdblocks); -28 when it would fall below zero.
constexpr int xfs_sbs_fdblocks = 4;
int xfs_mod_incore_sb(xfs_mount *mp, int field, int64_t delta, int reserved);

// Segmented filesystem block numbers (agno << agblklog | agbno) and the
// linear disk addresses (agno * agblocks + agbno) << (blocklog - 9).
inline uint32_t xfs_fsb_to_agno(const xfs_mount *mp, uint64_t fsbno) {
    return uint32_t(fsbno >> mp->m_sb.sb_agblklog);
}
inline uint32_t xfs_fsb_to_agbno(const xfs_mount *mp, uint64_t fsbno) {
    return uint32_t(fsbno & ((uint64_t(1) << mp->m_sb.sb_agblklog) - 1));
}
inline uint64_t xfs_agb_to_fsb(const xfs_mount *mp, uint32_t agno, uint32_t agbno) {
    return (uint64_t(agno) << mp->m_sb.sb_agblklog) | agbno;
}
inline xfs_daddr_t xfs_agb_to_daddr(const xfs_mount *mp, uint32_t agno, uint32_t agbno) {
    return xfs_daddr_t((uint64_t(agno) * mp->m_sb.sb_agblocks + agbno) << mp->m_blkbb_log);
}
inline xfs_daddr_t xfs_fsb_to_daddr(const xfs_mount *mp, uint64_t fsbno) {
    return xfs_agb_to_daddr(mp, xfs_fsb_to_agno(mp, fsbno), xfs_fsb_to_agbno(mp, fsbno));
}
inline uint32_t xfs_fsb_to_bb(const xfs_mount *mp, uint32_t blocks) {
    return blocks << mp->m_blkbb_log;
}
// The AG block that holds the fourth sector (the AGFL).
inline uint32_t xfs_agfl_block(const xfs_mount *mp) {
    return uint32_t((3u << mp->m_sectbb_log) >> mp->m_blkbb_log);
}
inline xfs_daddr_t xfs_ag_daddr(const xfs_mount *mp, uint32_t agno, xfs_daddr_t d) {
    return xfs_agb_to_daddr(mp, agno, 0) + d;
}

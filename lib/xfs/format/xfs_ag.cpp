// AG geometry: lengths (the last AG holds what is left of sb_dblocks),
// valid inode ranges, header placement and the fixed layout numbers.
#include "xfs_ag.h"

#include <cstdlib>

#include "xfs_group.h"
#include "xfs_mount.h"

// Turns superblock and geometry fields into AG lengths, inode bounds and block counts, and builds
// or frees the per-AG records. The arithmetic helpers read the mount directly, so its fields must
// be filled in before they are called. xfs_perag_init_range stores each AG's length and inode
// bounds in a new record before handing it to xfs_group_insert, and calls xfs_perag_free_range to
// undo a partial run. xfs_ag_resv_hidden_blocks later walks those records to total their
// reservations.
uint32_t xfs_ag_block_count(const xfs_mount *mp, uint32_t agno) {
    if (mp->m_sb.sb_agcount == 0 || agno < mp->m_sb.sb_agcount - 1) return mp->m_sb.sb_agblocks;
    return uint32_t(mp->m_sb.sb_dblocks - uint64_t(agno) * mp->m_sb.sb_agblocks);
}

void xfs_ag_inode_range_for_length(const xfs_mount *mp, uint32_t eoag, uint32_t *first,
                                   uint32_t *last) {
    uint32_t align = mp->m_ino_geo.cluster_align_blocks ? mp->m_ino_geo.cluster_align_blocks : 1;
    // Rounds up to the first aligned block past the AGFL, which works only while align is a power
    // of two. With the AGFL in block 3, align 4 gives block 4 and align 8 gives block 8.
    uint32_t bno = (xfs_agfl_block(mp) | (align - 1)) + 1;
    *first = bno << mp->m_sb.sb_inopblog;
    // A partial cluster at the end of the AG holds no valid inodes: length 1003 with align 4 ends
    // the range at block 1000.
    uint32_t end = eoag - eoag % align;
    *last = (end << mp->m_sb.sb_inopblog) - 1;
}

void xfs_ag_inode_range(const xfs_mount *mp, uint32_t agno, uint32_t *first, uint32_t *last) {
    xfs_ag_inode_range_for_length(mp, xfs_ag_block_count(mp, agno), first, last);
}

uint32_t xfs_agfl_entry_count(const xfs_mount *mp) {
    uint32_t sect = mp->m_sb.sb_sectsize;
    // Entries are 4 bytes each; a 512-byte sector holds 128, or 119 after the 36-byte CRC header.
    return xfs_has_crc(mp) ? (sect - uint32_t(sizeof(xfs_agfl))) / 4 : sect / 4;
}

uint32_t xfs_ag_refcount_root_block(const xfs_mount *mp) {
    uint32_t b = xfs_agfl_block(mp) + 4;
    if (xfs_has(mp, xfs_feat_finobt)) b++;
    if (xfs_has(mp, xfs_feat_rmapbt)) b++;
    return b;
}

uint32_t xfs_ag_prealloc_blocks(const xfs_mount *mp) {
    uint32_t f = xfs_agfl_block(mp);
    uint32_t fino = xfs_has(mp, xfs_feat_finobt) ? 1 : 0;
    // Reflink is tested first because the refcount root lies past the optional finobt and rmapbt
    // blocks, so its position already counts them. With the AGFL in block 0 and both present, the
    // root is block 6 and the result 7.
    if (xfs_has(mp, xfs_feat_reflink)) return xfs_ag_refcount_root_block(mp) + 1;
    if (xfs_has(mp, xfs_feat_rmapbt)) return f + 5 + fino;
    return f + 4 + fino;
}

uint32_t xfs_alloc_set_aside_blocks(const xfs_mount *mp) { return mp->m_sb.sb_agcount * 8; }

uint32_t xfs_alloc_ag_max_usable_blocks(const xfs_mount *mp) {
    uint32_t header_bytes = 4u * mp->m_sb.sb_sectsize;
    // Rounds up, so four 512-byte sectors still take one whole 4096-byte block.
    uint32_t header_blocks = (header_bytes + mp->m_sb.sb_blocksize - 1) / mp->m_sb.sb_blocksize;
    uint32_t n = mp->m_sb.sb_agblocks - header_blocks - 4 - 3;
    if (xfs_has(mp, xfs_feat_finobt)) n--;
    if (xfs_has(mp, xfs_feat_rmapbt)) n--;
    if (xfs_has(mp, xfs_feat_reflink)) n--;
    return n;
}

uint32_t xfs_sector_bb(const xfs_mount *mp) { return 1u << mp->m_sectbb_log; }

xfs_daddr_t xfs_agf_daddr(const xfs_mount *mp, uint32_t agno) {
    return xfs_agb_to_daddr(mp, agno, 0) + xfs_sector_bb(mp);
}

xfs_daddr_t xfs_agfl_daddr(const xfs_mount *mp, uint32_t agno) {
    return xfs_agb_to_daddr(mp, agno, 0) + 3 * xfs_sector_bb(mp);
}

uint32_t xfs_inode_alloc_policy(xfs_mount *mp, uint32_t agcount);

static void xfs_perag_teardown(xfs_group *) {}

int xfs_perag_init_range(xfs_mount *mp, uint32_t first, uint32_t end, uint64_t dblocks,
                         uint32_t *maxagi) {
    if (first >= end) return 0;
    for (uint32_t agno = first; agno < end; agno++) {
        xfs_perag *pag = static_cast<xfs_perag *>(calloc(1, sizeof(xfs_perag)));
        int error = pag ? 0 : -ENOMEM;
        if (pag) {
            // Only the last AG of the range takes the remainder, measured from the caller's
            // dblocks: 2500 blocks in AGs of 1000 leave 500 for AG 2.
            uint32_t length = agno == end - 1 ? uint32_t(dblocks - uint64_t(agno) * mp->m_sb.sb_agblocks)
                                              : mp->m_sb.sb_agblocks;
            pag->pag_group.xg_block_count = length;
            pag->pag_group.xg_min_block = xfs_agfl_block(mp) + 1;
            pag->pagl_pagino = pag->pagl_leftrec = pag->pagl_rightrec = 0xFFFFFFFFu;  // no search hint yet
            xfs_ag_inode_range_for_length(mp, length, &pag->agino_min, &pag->agino_max);
            error = xfs_group_insert(mp, &pag->pag_group, agno, xg_type_ag);
            if (error) free(pag);
        }
        if (error) {
            // The failing AG is left out of this range: its record was either never allocated or
            // already freed above.
            xfs_perag_free_range(mp, first, agno);
            return error;
        }
    }
    *maxagi = xfs_inode_alloc_policy(mp, end);
    mp->m_ag_prealloc_blocks = xfs_ag_prealloc_blocks(mp);
    return 0;
}

void xfs_perag_free_range(xfs_mount *mp, uint32_t first, uint32_t end) {
    for (uint32_t agno = first; agno < end; agno++) xfs_group_free(mp, agno, xg_type_ag, xfs_perag_teardown);
}

uint32_t xfs_ag_usable_length(const xfs_mount *mp, uint32_t agno, uint32_t agblocks) {
    // A zero sb_logstart means the log is not inside the data device, so no AG loses blocks to it.
    if (mp->m_sb.sb_logstart && xfs_fsb_to_agno(mp, mp->m_sb.sb_logstart) == agno)
        return agblocks - mp->m_sb.sb_logblocks;
    return agblocks;
}

uint64_t xfs_ag_resv_hidden_blocks(xfs_mount *mp) {
    uint64_t hidden = 0;
    xfs_group *xg = nullptr;
    while ((xg = xfs_group_grab_next(mp, xg, 0, mp->m_sb.sb_agcount - 1, xg_type_ag))) {
        xfs_perag *pag = to_perag(xg);
        hidden += uint64_t(pag->pag_rmapbt_resv.ar_hidden) + pag->pag_meta_resv.ar_reserved;
    }
    return hidden;
}

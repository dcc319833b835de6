// The AG inode header (AGI): its verifiers, reading it into the per-AG
// record the first time, and logging its fields. The inode btrees hang
// from it; the inode map and inode allocation build on it.
#include <uuid/uuid.h>

#include "xfs_agf.h"
#include "xfs_agi.h"
#include "base/xfs_report.h"
#include "base/xfs_util.h"
#include "btree/xfs_btree.h"
#include "buffers/xfs_buf.h"
#include "format/xfs_ag.h"
#include "format/xfs_mount.h"
#include "trans/xfs_trans.h"

// Both verifiers use this byte offset: the write side stamps the checksum exactly where the read
// side looks for it.
constexpr size_t agi_crc_off = 312;

// Returns null when the checks pass, otherwise the address of the failed check, which the read and
// write verifiers put in their report.
static xfs_failaddr_t agi_verify(xfs_buf *bp) {
    xfs_mount *mp = bp->b_mount;
    const uint8_t *agi = static_cast<const uint8_t *>(bp->b_addr);
    if (xfs_has_crc(mp)) {
        if (uuid_compare(agi + xfs_agi_uuid_off, mp->m_sb.sb_meta_uuid) != 0) return xfs_this_address;
        xfs_log_check_lsn(mp, int64_t(get_be64(agi + xfs_agi_lsn_off)));
    }
    if (!xfs_verify_magic(bp, xfs_raw32(agi))) return xfs_this_address;
    if (get_be32(agi + 4) != 1) return xfs_this_address;
    xfs_failaddr_t fa = xfs_ag_check_length(bp, get_be32(agi + 8), get_be32(agi + 12));
    if (fa) return fa;
    // Even an empty btree has a root block, so level 0 is refused just like a level above the
    // geometry's maximum.
    uint32_t level = get_be32(agi + xfs_agi_level_off);
    if (level < 1 || level > mp->m_ino_geo.inobt_maxlevels) return xfs_this_address;
    if (xfs_has(mp, xfs_feat_finobt)) {
        level = get_be32(agi + xfs_agi_free_level_off);
        if (level < 1 || level > mp->m_ino_geo.inobt_maxlevels) return xfs_this_address;
    }
    // The 64 list heads fill bytes 40 to 295. Their range check needs the per-AG limits, so it is
    // skipped for a buffer with no group attached; nullagino marks an empty list.
    if (bp->b_group) {
        const xfs_perag *pag = to_perag(bp->b_group);
        for (int i = 0; i < 64; i++) {
            uint32_t head = get_be32(agi + 40 + 4 * i);
            if (head != nullagino && (head < pag->agino_min || head > pag->agino_max))
                return xfs_this_address;
        }
    }
    return nullptr;
}

static void agi_read_verify(xfs_buf *bp) {
    // A bad checksum gets its own error code and ends the check, since the fields of such a block
    // mean nothing.
    if (xfs_has_crc(bp->b_mount) && !xfs_verify_cksum(bp->b_addr, xfs_buf_bytes(bp), agi_crc_off)) {
        xfs_buf_verifier_error(bp, -EFSBADCRC, xfs_this_address);
        return;
    }
    xfs_failaddr_t fa = agi_verify(bp);
    if (fa) xfs_buf_verifier_error(bp, -EFSCORRUPTED, fa);
}

static void agi_write_verify(xfs_buf *bp) {
    // The structure is checked before the checksum is stamped; otherwise a damaged header would
    // reach disk with a valid checksum.
    xfs_failaddr_t fa = agi_verify(bp);
    if (fa) {
        xfs_buf_verifier_error(bp, -EFSCORRUPTED, fa);
        return;
    }
    if (!xfs_has_crc(bp->b_mount)) return;
    uint8_t *agi = static_cast<uint8_t *>(bp->b_addr);
    // The log sequence number lies inside the checksummed block, so it has to be stored before the
    // checksum is computed.
    if (bp->b_log_item) put_be64(agi + xfs_agi_lsn_off, uint64_t(bp->b_log_item->bli_item.li_lsn));
    xfs_update_cksum(bp->b_addr, xfs_buf_bytes(bp), agi_crc_off);
}

const xfs_buf_ops xfs_agi_buf_ops = {
    "xfs_agi", {{xfs_magic32(xfs_agi_magic), xfs_magic32(xfs_agi_magic)}},
    agi_read_verify, agi_write_verify, agi_verify,
};

int xfs_read_agi(xfs_perag *pag, xfs_trans *tp, int flags, xfs_buf **agibpp) {
    xfs_mount *mp = pag->pag_group.xg_mount;
    // The header is the third sector of the AG: with 4096-byte sectors it starts 16 basic blocks
    // in and is 8 long.
    xfs_buf_map map{xfs_agb_to_daddr(mp, pag_agno(pag), 0) + 2 * xfs_daddr_t(xfs_sector_bb(mp)), xfs_sector_bb(mp)};
    int error = xfslib_trans_read_buf_map(mp, tp, mp->m_ddev_targp, &map, 1, flags, agibpp, &xfs_agi_buf_ops);
    if (error == -EFSCORRUPTED || error == -EFSBADCRC) xfs_health_mark_group(&pag->pag_group, 8);
    return error;
}

int xfs_ialloc_read_agi(xfs_perag *pag, xfs_trans *tp, int flags, xfs_buf **agibpp) {
    xfs_buf *bp;
    int error = xfs_read_agi(pag, tp, 0, &bp);
    if (error) return error;
    // The counts are copied from the block once; later reads leave the in-memory values alone.
    if (!(pag->pag_opstate & xfs_pagstate_agi_init)) {
        const uint8_t *agi = static_cast<const uint8_t *>(bp->b_addr);
        pag->pagi_freecount = get_be32(agi + 28);
        pag->pagi_count = get_be32(agi + 16);
        pag->pag_opstate |= xfs_pagstate_agi_init;
    }
    if (agibpp)
        *agibpp = bp;
    else
        xfslib_trans_release_buf(tp, bp);
    return 0;
}

void xfs_ialloc_log_agi(xfs_trans *tp, xfs_buf *bp, uint32_t fields) {
    static const short offsets[] = {0, 4, 8, 12, 16, 20, 24, 28, 32, 36, 40, 328};
    static const short offsets2[] = {328, 332, 336, 344};
    int first, last;
    // Low and high fields are logged as two ranges, because one span from a low field to a high
    // one would also log the list heads between them. Bits 5 and 6 give bytes 20 to 27.
    if (fields & 0x7FF) {
        xfs_btree_field_range(fields & 0x7FF, offsets, 11, &first, &last);
        xfslib_trans_log_buf(tp, bp, unsigned(first), unsigned(last));
    }
    if (fields & 0x3800) {
        // Shifting by 11 makes bit 11 the first entry of the second table, so 0x2000 selects bytes
        // 336 to 343.
        xfs_btree_field_range((fields & 0x3800) >> 11, offsets2, 3, &first, &last);
        xfslib_trans_log_buf(tp, bp, unsigned(first), unsigned(last));
    }
}

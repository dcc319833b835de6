// Per-AG block reservations (metadata and reverse-map btrees): taking and
// giving back their blocks, their accounting on every allocation and free,
// the summing of the AG headers' counters into the superblock, and the AG
// geometry report.
#include "xfs_ag_resv.h"

#include "xfs_agf.h"
#include "xfs_agi.h"
#include "base/xfs_report.h"
#include "buffers/xfs_buf.h"
#include "format/xfs_ag.h"
#include "format/xfs_group.h"
#include "format/xfs_mount.h"
#include "trans/xfs_trans.h"

// A reservation is set up by taking blocks out of the in-core free count, drawn down and refilled
// as extents are allocated and freed, and finally released and cleared. ar_asked holds its full
// size, ar_reserved the part not yet used and ar_hidden what setup took from the free count. The
// reverse-map kind hides its full size and leaves the superblock counters alone on each allocation
// and free, while the metadata kind hides only its unused part and records deltas in the
// transaction. The counter summing and the geometry report work from the per-AG record that the
// header reads fill.
static xfs_ag_resv *resv_of(xfs_perag *pag, uint32_t type) {
    return type == xfs_ag_resv_rmapbt ? &pag->pag_rmapbt_resv : &pag->pag_meta_resv;
}

// Gives the blocks a request of this type must leave alone: the other reservation's unused part,
// or both for any other type. With 40 metadata and 25 reverse-map blocks unused, a metadata
// request must leave 25 and an ordinary one 65.
uint32_t xfs_ag_resv_needed(const xfs_perag *pag, uint32_t type) {
    switch (type) {
    case xfs_ag_resv_metadata: return pag->pag_rmapbt_resv.ar_reserved;
    case xfs_ag_resv_rmapbt: return pag->pag_meta_resv.ar_reserved;
    default: return pag->pag_meta_resv.ar_reserved + pag->pag_rmapbt_resv.ar_reserved;
    }
}

bool xfs_ag_resv_is_critical(xfs_perag *pag, uint32_t type) {
    uint32_t avail, orig;
    switch (type) {
    case xfs_ag_resv_metadata:
        avail = pag->pagf_freeblks - pag->pag_rmapbt_resv.ar_reserved;
        orig = pag->pag_meta_resv.ar_asked;
        break;
    case xfs_ag_resv_rmapbt:
        avail = pag->pagf_freeblks + pag->pagf_flcount - pag->pag_meta_resv.ar_reserved;
        orig = pag->pag_rmapbt_resv.ar_asked;
        break;
    default: return false;
    }
    // With 1000 blocks asked and m_ag_maxlevels at 5, 99 available blocks are critical and 100 are
    // not. The second test matters for small reservations, where a tenth may be less than one tall
    // btree needs.
    return avail < orig / 10 || avail < pag->pag_group.xg_mount->m_ag_maxlevels;
}

int xfs_ag_resv_setup_one(xfs_perag *pag, uint32_t type, uint32_t asked, uint32_t used) {
    xfs_mount *mp = pag->pag_group.xg_mount;
    // Raising the size to what is already used keeps the unsigned asked - used from wrapping.
    if (used > asked) asked = used;
    // For 100 asked and 30 used, the reverse-map kind hides 100 and the metadata kind 70.
    uint32_t hidden = type == xfs_ag_resv_rmapbt ? asked : asked - used;
    // This comes before any field is changed, so a failure leaves the reservation and
    // m_ag_max_usable as they were.
    int error = xfs_mod_incore_sb(mp, xfs_sbs_fdblocks, -int64_t(hidden), 1);
    if (error) {
        xfs_message(xfs_msg_warn, "Per-AG reservation for AG %u failed.  Filesystem may run out of space.",
                    pag_agno(pag));
        return error;
    }
    // Only AG 0 adjusts this mount-wide limit; release adds ar_asked back under the same test, and
    // the two must stay matched.
    if (pag_agno(pag) == 0) mp->m_ag_max_usable -= asked;
    xfs_ag_resv *resv = resv_of(pag, type);
    resv->ar_asked = asked;
    resv->ar_hidden = hidden;
    resv->ar_reserved = asked - used;
    return 0;
}

// Each record is zeroed once its blocks are returned, so releasing again adds nothing.
void xfs_ag_resv_release(xfs_perag *pag) {
    xfs_mount *mp = pag->pag_group.xg_mount;
    xfs_ag_resv *order[2] = {&pag->pag_rmapbt_resv, &pag->pag_meta_resv};
    for (xfs_ag_resv *resv : order) {
        if (pag_agno(pag) == 0) mp->m_ag_max_usable += resv->ar_asked;
        // Reverse-map allocations never changed the free count, so the whole hidden amount
        // returns. Metadata blocks already used are really allocated, so only the unused rest
        // does.
        uint32_t back = resv == &pag->pag_rmapbt_resv ? resv->ar_hidden : resv->ar_reserved;
        xfs_mod_incore_sb(mp, xfs_sbs_fdblocks, back, 1);
        *resv = {};
    }
}

void xfs_ag_resv_release_all(xfs_mount *mp) {
    xfs_group *xg = nullptr;
    while ((xg = xfs_group_grab_next(mp, xg, 0, mp->m_sb.sb_agcount - 1, xg_type_ag)))
        xfs_ag_resv_release(to_perag(xg));
}

void xfs_ag_resv_alloc_extent(xfs_perag *pag, uint32_t type, xfs_trans *tp, uint32_t len, bool wasdel) {
    switch (type) {
    case xfs_ag_resv_agfl: return;
    case xfs_ag_resv_rmapbt: {
        xfs_ag_resv *r = &pag->pag_rmapbt_resv;
        r->ar_reserved -= len < r->ar_reserved ? len : r->ar_reserved;
        return;
    }
    case xfs_ag_resv_metadata: {
        xfs_ag_resv *r = &pag->pag_meta_resv;
        // With 5 blocks left and len 8, 5 are charged to the reserved counter, because setup
        // already took them from the free count, and the other 3 to the ordinary one.
        uint32_t taken = len < r->ar_reserved ? len : r->ar_reserved;
        r->ar_reserved -= taken;
        xfslib_trans_mod_sb(tp, xfs_trans_sb_res_fdblocks, -int64_t(taken));
        if (taken < len) xfslib_trans_mod_sb(tp, xfs_trans_sb_fdblocks, -int64_t(len - taken));
        return;
    }
    default:
        // Delayed allocation took its blocks from the free count in advance, so wasdel selects the
        // reserved counter.
        xfslib_trans_mod_sb(tp, wasdel ? xfs_trans_sb_res_fdblocks : xfs_trans_sb_fdblocks, -int64_t(len));
        return;
    }
}

void xfs_ag_resv_free_extent(xfs_perag *pag, uint32_t type, xfs_trans *tp, uint32_t len) {
    switch (type) {
    case xfs_ag_resv_agfl:
    case xfs_ag_resv_ignore: return;
    case xfs_ag_resv_rmapbt: {
        xfs_ag_resv *r = &pag->pag_rmapbt_resv;
        // A free refills the reservation only up to its full size: with 100 asked and 95 unused,
        // freeing 8 blocks adds 5.
        uint32_t room = r->ar_asked - r->ar_reserved;
        r->ar_reserved += len < room ? len : room;
        return;
    }
    case xfs_ag_resv_metadata: {
        xfs_ag_resv *r = &pag->pag_meta_resv;
        uint32_t room = r->ar_asked - r->ar_reserved;
        r->ar_reserved += len < room ? len : room;
        xfslib_trans_mod_sb(tp, xfs_trans_sb_res_fdblocks, len);
        if (len > room) xfslib_trans_mod_sb(tp, xfs_trans_sb_fdblocks, len - room);
        return;
    }
    default: xfslib_trans_mod_sb(tp, xfs_trans_sb_fdblocks, len); return;
    }
}

int xfs_perag_init_counters(xfs_mount *mp, uint32_t agcount) {
    uint64_t ifree = 0, icount = 0, fdblocks = 0;
    for (uint32_t agno = 0; agno < agcount; agno++) {
        xfs_perag *pag = to_perag(xfs_group_get(mp, agno, xg_type_ag));
        if (!pag) return -EFSCORRUPTED;
        int error = xfs_alloc_read_agf(pag, nullptr, 0, nullptr);
        if (!error) error = xfs_ialloc_read_agi(pag, nullptr, 0, nullptr);
        if (error) {
            xfs_group_put(&pag->pag_group);
            return error;
        }
        ifree += pag->pagi_freecount;
        icount += pag->pagi_count;
        // Free-list and btree blocks count as free too: 900 + 6 + 4 gives 910. The cast makes the
        // sum 64-bit before it can overflow.
        fdblocks += uint64_t(pag->pagf_freeblks) + pag->pagf_flcount + pag->pagf_btreeblks;
        xfs_group_put(&pag->pag_group);
    }
    int result = 0;
    if (fdblocks > mp->m_sb.sb_dblocks || ifree > icount) {
        xfs_message(xfs_msg_alert, "AGF corruption. Please run xfs_repair.");
        xfs_health_mark_fs(mp, 1);
        result = -EFSCORRUPTED;
    } else {
        // Blocks the AG reservations hold back stay out of the in-core count.
        uint64_t hidden = xfs_ag_resv_hidden_blocks(mp);
        pthread_mutex_lock(&mp->m_sb_lock);
        mp->m_sb.sb_ifree = ifree;
        mp->m_sb.sb_icount = icount;
        // Clamped at zero because the unsigned subtraction would wrap when the reservations hide
        // more than is free.
        mp->m_sb.sb_fdblocks = fdblocks > hidden ? fdblocks - hidden : 0;
        pthread_mutex_unlock(&mp->m_sb_lock);
    }
    xfs_fs_mark_healthy(mp, 1);
    return result;
}

int xfs_ag_geometry_get(xfs_perag *pag, uint32_t report[32]) {
    xfs_buf *agibp, *agfbp;
    int error = xfs_ialloc_read_agi(pag, nullptr, 0, &agibp);
    if (error) return error;
    error = xfs_alloc_read_agf(pag, nullptr, 0, &agfbp);
    if (error) {
        xfslib_buf_release(agibp);
        return error;
    }
    // Cleared only after both reads succeed, so an error leaves the caller's array untouched.
    for (int i = 0; i < 32; i++) report[i] = 0;
    const uint8_t *agi = static_cast<const uint8_t *>(agibp->b_addr);
    report[0] = pag_agno(pag);
    report[1] = static_cast<const xfs_agf *>(agfbp->b_addr)->agf_length.get();
    // Type 0 subtracts the unused part of both reservations, leaving what ordinary allocations can
    // use.
    report[2] = pag->pagf_flcount + pag->pagf_freeblks + pag->pagf_btreeblks - xfs_ag_resv_needed(pag, 0);
    report[3] = get_be32(agi + xfs_agi_count_off);
    report[4] = get_be32(agi + xfs_agi_freecount_off);
    xfs_ag_geom_health(&pag->pag_group, report);
    xfslib_buf_release(agibp);
    xfslib_buf_release(agfbp);
    return 0;
}

// Per-AG block reservations set up for every AG when a filesystem is opened
// for writing (and for an AG that growth adds): the blocks the reference
// count, free inode and reverse-mapping btrees may still need are asked of
// each btree.
#include "xfs_ag_resv_setup.h"

#include "ag/xfs_ag_resv.h"
#include "ag/xfs_agf.h"
#include "alloc/xfs_rmap_btree.h"
#include "base/xfs_report.h"
#include "format/xfs_ag.h"
#include "format/xfs_group.h"
#include "format/xfs_mount.h"
#include "ialloc/xfs_ialloc_btree.h"
#include "refcount/xfs_refcount_btree.h"

int xfs_ag_resv_setup(xfs_perag *pag, xfs_trans *tp) {
    xfs_mount *mp = pag->pag_group.xg_mount;
    bool has_resv = false, ran_meta = false;
    int error = 0, err2;
    if (pag->pag_meta_resv.ar_asked == 0) {
        uint64_t ask = 0, used = 0;
        ran_meta = true;
        if ((err2 = xfs_refcountbt_calc_reserves(mp, tp, pag, &ask, &used))) return err2;
        if ((err2 = xfs_finobt_calc_reserves(pag, tp, &ask, &used))) return err2;
        err2 = xfs_ag_resv_setup_one(pag, xfs_ag_resv_metadata, uint32_t(ask), uint32_t(used));
        if (err2) {
            mp->m_finobt_nores = 1;
            ask = used = 0;
            if ((err2 = xfs_refcountbt_calc_reserves(mp, tp, pag, &ask, &used))) return err2;
            if ((err2 = xfs_ag_resv_setup_one(pag, xfs_ag_resv_metadata, uint32_t(ask), uint32_t(used))))
                return err2;
        }
        if (pag->pag_meta_resv.ar_asked) has_resv = true;
    }
    if (pag->pag_rmapbt_resv.ar_asked == 0) {
        uint64_t ask = 0, used = 0;
        err2 = xfs_rmapbt_calc_reserves(mp, tp, pag, &ask, &used);
        if (!err2) err2 = xfs_ag_resv_setup_one(pag, xfs_ag_resv_rmapbt, uint32_t(ask), uint32_t(used));
        if (err2) {
            error = err2;
            if (!(ran_meta && has_resv)) return error;
        }
        if (pag->pag_rmapbt_resv.ar_asked) has_resv = true;
    }
    if (has_resv) {
        err2 = xfs_alloc_read_agf(pag, tp, 0, nullptr);
        if (err2) return err2;
        if (!error && uint64_t(pag->pagf_freeblks) + pag->pagf_flcount <
                          uint64_t(pag->pag_meta_resv.ar_reserved) + pag->pag_rmapbt_resv.ar_reserved)
            error = -ENOSPC;
    }
    return error;
}

// Every AG's reservations, set up when a filesystem is opened for writing:
// the blocks the metadata btrees may still need are kept out of the free
// count that transactions reserve from, so that a change that passed its
// block reservation does not find an AG without room for its btree blocks
// halfway through. An AG too full to hold its reservations keeps them
// anyway, which refuses ordinary allocations there.
int xfs_ag_resv_setup_all(xfs_mount *mp) {
    mp->m_finobt_nores = 0;
    xfs_group *xg = nullptr;
    int error = 0;
    while (!error && (xg = xfs_group_grab_next(mp, xg, 0, mp->m_sb.sb_agcount - 1, xg_type_ag))) {
        error = xfs_ag_resv_setup(to_perag(xg), nullptr);
        if (error == -ENOSPC) {
            xfs_message(xfs_msg_warn, "Error %d reserving per-AG metadata reserve pool.", error);
            error = 0;
        }
    }
    if (xg) xfs_group_rele(xg);
    if (error) xfs_ag_resv_release_all(mp);
    return error;
}

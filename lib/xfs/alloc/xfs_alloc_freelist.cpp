// Preparing an AG before an allocation or a free: the free-list length the
// free-space btrees may need, whether the AG can satisfy a request at all,
// resetting a free list whose counters disagree with its indexes, giving
// surplus free-list blocks back as deferred frees, and refilling a short
// list from the free-space btrees. An AG that cannot be used is not an
// error: the request leaves with no AGF buffer and the walk moves on.
#include "xfs_alloc.h"

#include <algorithm>

#include "ag/xfs_ag_resv.h"
#include "ag/xfs_agf.h"
#include "xfs_rmap.h"
#include "base/xfs_report.h"
#include "buffers/xfs_buf.h"
#include "format/xfs_ag.h"
#include "format/xfs_mount.h"
#include "trans/xfs_trans.h"

// Judges from the per-AG counters whether an AG can serve a request, then brings its free list to
// the needed length. The fix-up checks space twice, first perhaps without the AGF buffer and again
// once it is held, and only then shrinks or refills the list. Success leaves the AGF buffer in the
// request; a return of 0 with no buffer means the AG was passed over. Freeing takes the same path
// with a flag that lifts the space checks. Two further functions walk all AGs to answer questions
// about the whole mount.
static uint32_t min_u32(uint32_t a, uint32_t b) { return a < b ? a : b; }

uint32_t xfs_alloc_min_freelist(xfs_mount *mp, const xfs_perag *pag) {
    uint32_t bno = pag ? pag->pagf_levels[0] : 1, cnt = pag ? pag->pagf_levels[1] : 1;
    uint32_t rmap = pag ? pag->pagf_levels[2] : 1;
    // Below its greatest height a btree of height h needs 2h blocks: h + 1 to split every level
    // and add a root, h - 1 for a second split under the old root. Heights 1 and 1 give 2 + 2 = 4,
    // and a reverse-map btree of height 2 adds 4 more. Without a per-AG structure each height
    // counts as 1.
    uint32_t need = min_u32(bno + 1, mp->m_alloc_maxlevels) * 2 - 2;
    need += min_u32(cnt + 1, mp->m_alloc_maxlevels) * 2 - 2;
    if (xfs_has(mp, xfs_feat_rmapbt)) need += min_u32(rmap + 1, mp->m_rmap_maxlevels) * 2 - 2;
    return need;
}

uint32_t xfs_alloc_longest_free_extent(const xfs_perag *pag, uint32_t need, uint32_t reserved) {
    // delta is what the longest extent must give up: the free list's shortfall plus whatever part
    // of the reservation the other free extents cannot cover. With need 8, list 6, free 100,
    // longest 70 and reserved 40, that is 2 + (40 - 30) = 12, leaving 58.
    uint32_t delta = need > pag->pagf_flcount ? need - pag->pagf_flcount : 0;
    uint32_t spare = pag->pagf_freeblks - pag->pagf_longest;
    // The unsigned difference above would wrap if the longest extent exceeded the free count.
    if (pag->pagf_freeblks < pag->pagf_longest) spare = 0;
    if (spare < reserved) delta += reserved - spare;
    if (pag->pagf_longest > delta)
        return min_u32(pag->pag_group.xg_mount->m_ag_max_usable, pag->pagf_longest - delta);
    // Even when the demands use up the longest extent, one block may still be had while the list
    // or the btrees hold anything.
    return (pag->pagf_flcount > 0 || pag->pagf_longest > 0) ? 1 : 0;
}

bool xfs_alloc_space_check(xfs_alloc_arg *args, uint32_t min_free, uint32_t flags) {
    // Freeing gives space back, so it must go ahead even in a full AG.
    if (flags & xfs_alloc_flag_freeing) return true;
    xfs_perag *pag = args->pag;
    uint32_t reserved = xfs_ag_resv_needed(pag, args->resv);
    // The worst case for alignment: a minimum of 4 aligned to 8 needs 4 + 7 = 11 contiguous blocks
    // to be sure of an aligned run. The alignment must be at least 1.
    uint32_t alloc_len = args->minlen + (args->alignment - 1) + args->minalignslop;
    if (xfs_alloc_longest_free_extent(pag, min_free, reserved) < alloc_len) return false;
    // Kept signed, since the reservation, the list's needs and minleft together can exceed what is
    // free. List blocks count only up to min_free.
    int32_t available = int32_t(int64_t(pag->pagf_freeblks) + min_u32(pag->pagf_flcount, min_free) -
                                reserved - min_free - args->minleft);
    int32_t wanted = int32_t(args->total > alloc_len ? args->total : alloc_len);
    if (available < wanted) return false;
    // A trial check leaves the request as it was; only the final one cuts maxlen to what is
    // available. The test above ensures this is not less than minlen.
    if (!(flags & xfs_alloc_flag_check) && available < int32_t(args->maxlen)) args->maxlen = uint32_t(available);
    return true;
}

bool xfs_alloc_one_ag_holds(xfs_mount *mp, uint32_t blocks) {
    // A split of a mapping btree (either fork's) at its greatest height,
    // which the first allocation must leave room for in its AG.
    uint32_t split = std::max(mp->m_bm_maxlevels[0], mp->m_bm_maxlevels[1]) + 1;
    bool holds = false;
    xfs_group *xg = nullptr;
    while (!holds && (xg = xfs_group_grab_next(mp, xg, 0, mp->m_sb.sb_agcount - 1, xg_type_ag))) {
        xfs_perag *pag = to_perag(xg);
        if (!(pag->pag_opstate & xfs_pagstate_agf_init) && xfs_alloc_read_agf(pag, nullptr, 0, nullptr)) continue;
        uint32_t need = xfs_alloc_min_freelist(mp, pag);
        // For example, 1000 free blocks, 4 on a list needing 6, 100 reserved and a split of 6
        // leave 1000 + 4 - 100 - 6 - 6 = 892.
        int64_t available = int64_t(pag->pagf_freeblks) + min_u32(pag->pagf_flcount, need) -
                            xfs_ag_resv_needed(pag, xfs_ag_resv_none) - need - split;
        holds = available >= int64_t(blocks);
    }
    // A loop that stops early still holds its current AG; after a full walk xg is null.
    if (xg) xfs_group_rele(xg);
    return holds;
}

int xfs_alloc_check_agfls(xfs_mount *mp) {
    if (mp->m_opstate & xfs_opstate_agfls_checked) return 0;
    int error = 0;
    xfs_group *xg = nullptr;
    while (!error && (xg = xfs_group_grab_next(mp, xg, 0, mp->m_sb.sb_agcount - 1, xg_type_ag))) {
        xfs_buf *bp;
        error = xfs_agfl_read(to_perag(xg), nullptr, &bp);
        // Only the outcome of the read matters here, so the buffer is let go at once.
        if (!error) xfslib_buf_release(bp);
    }
    if (xg) xfs_group_rele(xg);
    // Set only after every AG has passed, so a failed check is repeated on the next call.
    if (!error) mp->m_opstate |= xfs_opstate_agfls_checked;
    return error;
}

// Empties a free list whose indexes and count disagree; its blocks are
// leaked (only a repair can tell which of them are really free).
static void reset_agfl(xfs_trans *tp, xfs_buf *agbp, xfs_perag *pag) {
    xfs_mount *mp = tp->t_mountp;
    xfs_agf *agf = static_cast<xfs_agf *>(agbp->b_addr);
    xfs_message(xfs_msg_warn,
                "WARNING: Reset corrupted AGFL on AG %u. %d blocks leaked. Please unmount and run xfs_repair.",
                pag_agno(pag), int(pag->pagf_flcount));
    // An empty list has its last index one slot behind its first, going round the end, so the next
    // block put on it lands in slot 0.
    agf->agf_flfirst.set(0);
    agf->agf_fllast.set(xfs_agfl_entry_count(mp) - 1);
    agf->agf_flcount.set(0);
    xfs_agf_log_fields(tp, agbp, xfs_agf_flfirst_bit | xfs_agf_fllast_bit | xfs_agf_flcount_bit);
    pag->pag_opstate &= ~xfs_pagstate_agfl_needs_reset;
    pag->pagf_flcount = 0;
}

int xfs_alloc_fixup_freelist(xfs_alloc_arg *args, uint32_t flags) {
    xfs_mount *mp = args->mp;
    xfs_perag *pag = args->pag;
    xfs_trans *tp = args->tp;
    xfs_buf *agbp = nullptr, *agflbp = nullptr;
    int error = 0;
    uint32_t need;
    if (!(pag->pag_opstate & xfs_pagstate_agf_init)) {
        error = xfs_alloc_read_agf(pag, tp, flags, &agbp);
        if (error) {
            // A busy AGF under a trylock pass is no failure: the caller gets 0 and no buffer.
            if (error == -EAGAIN) error = 0;
            goto out_no_agbp;
        }
    }
    // User data avoids an AG that prefers metadata only during the trylock pass; a blocking pass
    // may still use it.
    if ((pag->pag_opstate & xfs_pagstate_prefers_metadata) && (args->datatype & xfs_alloc_userdata) &&
        (flags & xfs_alloc_flag_trylock))
        goto out_agbp_relse;
    need = xfs_alloc_min_freelist(mp, pag);
    // The trial flag keeps maxlen intact, because these counters may change before the AGF is
    // held.
    if (!xfs_alloc_space_check(args, need, flags | xfs_alloc_flag_check)) goto out_agbp_relse;
    if (!agbp) {
        error = xfs_alloc_read_agf(pag, tp, flags, &agbp);
        if (error) {
            if (error == -EAGAIN) error = 0;
            goto out_no_agbp;
        }
    }
    if (pag->pag_opstate & xfs_pagstate_agfl_needs_reset) reset_agfl(tp, agbp, pag);
    // Heights may have changed while the AGF was not held, and a reset has emptied the list, so
    // both the need and the space are worked out again.
    need = xfs_alloc_min_freelist(mp, pag);
    if (!xfs_alloc_space_check(args, need, flags)) goto out_agbp_relse;
    {
        xfs_alloc_arg targs{};
        targs.oinfo = (flags & xfs_alloc_flag_norefill_rmap) ? xfs_rmap_oinfo_skip_update : xfs_rmap_oinfo_ag;
        while (!(flags & xfs_alloc_flag_noshrink) && pag->pagf_flcount > need) {
            uint32_t bno;
            error = xfs_alloc_get_freelist(pag, tp, agbp, &bno, 0);
            if (error) goto out_agbp_relse;
            // Surplus blocks are queued and not put into the btrees here, where a btree split or
            // merge would change the very list being trimmed.
            if (xfs_defer_extent_free(tp, xfs_agb_to_fsb(mp, pag_agno(pag), bno), 1, &targs.oinfo,
                                      xfs_ag_resv_agfl, 0, nullptr)) {
                error = -EFSCORRUPTED;
                goto out_agbp_relse;
            }
        }
        targs.tp = tp;
        targs.mp = mp;
        targs.agbp = agbp;
        targs.agno = pag_agno(pag);
        targs.alignment = targs.minlen = targs.prod = 1;
        targs.pag = pag;
        error = xfs_agfl_read(pag, tp, &agflbp);
        if (error) goto out_agbp_relse;
        // One extent may not fill the gap, so the loop asks again for the rest: with need 8 and 3
        // on the list it asks for 5, and after getting 2 it asks for 3. Putting blocks on the list
        // raises the count that ends the loop.
        while (pag->pagf_flcount < need) {
            targs.agbno = 0;
            targs.maxlen = need - pag->pagf_flcount;
            targs.resv = xfs_ag_resv_agfl;
            error = xfs_alloc_ag_vextent_size(&targs);
            if (error) goto out_agflbp_relse;
            if (targs.agbno == nullagblock) {
                // A free goes on with a short list; an allocation gives up on this AG with error
                // still 0.
                if (flags & xfs_alloc_flag_freeing) break;
                goto out_agflbp_relse;
            }
            if (targs.oinfo.oi_owner != xfs_owner_null) {
                error = xfs_rmap_alloc(tp, agbp, pag, targs.agbno, targs.len, &targs.oinfo);
                if (error) goto out_agflbp_relse;
            }
            // Blocks on the free list are not part of the free-block count, so they are deducted
            // as they move over.
            if (xfs_alloc_update_freeblks(tp, agbp, -int64_t(targs.len))) {
                error = -EFSCORRUPTED;
                goto out_agflbp_relse;
            }
            for (uint32_t bno = targs.agbno; bno < targs.agbno + targs.len; bno++) {
                error = xfs_alloc_put_freelist(pag, tp, agbp, agflbp, bno, 0);
                if (error) goto out_agflbp_relse;
            }
        }
        xfslib_trans_release_buf(tp, agflbp);
        // The AGF buffer stays with the transaction and passes to the caller; only the free-list
        // buffer was released.
        args->agbp = agbp;
        return 0;
    }
out_agflbp_relse:
    xfslib_trans_release_buf(tp, agflbp);
out_agbp_relse:
    if (agbp) xfslib_trans_release_buf(tp, agbp);
out_no_agbp:
    args->agbp = nullptr;
    return error;
}

int xfs_alloc_fix_freelist_for_free(xfs_trans *tp, xfs_perag *pag, xfs_buf **agbpp) {
    xfs_mount *mp = tp->t_mountp;
    *agbpp = nullptr;
    if (pag_agno(pag) >= mp->m_sb.sb_agcount) return -EFSCORRUPTED;
    xfs_alloc_arg args{};
    args.tp = tp;
    args.mp = mp;
    args.agno = pag_agno(pag);
    args.pag = pag;
    // The zeroed lengths and alignment do no harm, as the freeing flag returns from the space
    // check before they are read.
    int error = xfs_alloc_fixup_freelist(&args, xfs_alloc_flag_freeing);
    if (error) return error;
    *agbpp = args.agbp;
    return 0;
}

// Extent allocation: the entry points (start AG with the rotor, first AG,
// near a block, exact, in one AG), the walk over AGs, and inside one AG the
// exact, by-size and small strategies; every strategy ends by cutting the
// chosen blocks out of both free-space btrees. The common finish charges the
// AG's counters and reservations. The AGs one transaction locks never go
// below its t_highest_agno, so AG headers are always taken in one order.
#include "xfs_alloc.h"

#include "ag/xfs_ag_resv.h"
#include "ag/xfs_agf.h"
#include "xfs_alloc_btree.h"
#include "xfs_rmap.h"
#include "base/xfs_report.h"
#include "btree/xfs_btree.h"
#include "buffers/xfs_buf.h"
#include "format/xfs_ag.h"
#include "format/xfs_group.h"
#include "format/xfs_mount.h"
#include "trans/xfs_trans.h"

// A null owner makes xfs_alloc_vextent_complete skip the reverse-mapping update, leaving that
// record to the caller.
const xfs_owner_info xfs_rmap_oinfo_skip_update = {xfs_owner_null, 0, 0};
const xfs_owner_info xfs_rmap_oinfo_ag = {xfs_owner_ag, 0, 0};
const xfs_owner_info xfs_rmap_oinfo_inobt = {xfs_owner_inobt, 0, 0};

// Reports the failed condition and yields the error code, so a caller can report and return in one
// expression.
static int corrupt(xfs_mount *mp, const char *text, const char *func, int line) {
    xfs_warn_corrupt(mp, true, text, func, line);
    return -EFSCORRUPTED;
}

static int agf_length(const xfs_buf *agbp) {
    return int(static_cast<const xfs_agf *>(agbp->b_addr)->agf_length.get());
}

// ---- length and alignment ---------------------------------------------------------

void xfs_alloc_trim_len(xfs_alloc_arg *args) {
    // Shortens len until len % prod equals mod. A length that already reached maxlen is accepted
    // as it is.
    if (args->prod <= 1 || args->len < args->mod || args->len == args->maxlen) return;
    uint32_t k = args->len % args->prod;
    uint32_t rlen;
    if (args->mod == 0) {
        if (args->len < args->prod || k == 0) return;
        // With mod 0 the remainder is simply dropped: len 21 and prod 8 give 16.
        rlen = args->len - k;
    } else {
        // With prod 8 and mod 6, len 23 has remainder 7 and loses 1 to become 22. Len 21 has
        // remainder 5, so it must fall back to the previous match: 21 - 8 + 1 = 14.
        if (k == args->mod) return;
        if (k > args->mod)
            rlen = args->len - (k - args->mod);
        else
            rlen = args->len - args->prod + (args->mod - k);
    }
    // A trimmed length below minlen is not applied; len then stays as it was.
    if (int32_t(rlen) < int32_t(args->minlen)) return;
    args->len = rlen;
}

void xfs_alloc_align_extent(uint32_t minlen, uint32_t alignment, uint32_t min_agbno, uint32_t fbno,
                            uint32_t flen, uint32_t *resbno, uint32_t *reslen) {
    uint32_t bno = fbno, len = flen;
    // When min_agbno falls inside the extent, the blocks before it are cut off first, so that
    // alignment starts from the first permitted block.
    if (fbno < min_agbno && min_agbno < uint64_t(fbno) + flen && min_agbno - fbno < flen) {
        len -= min_agbno - fbno;
        bno = min_agbno;
    }
    if (alignment > 1 && len >= minlen) {
        // Rounds the start up and takes the skipped blocks off the length: start 10, length 20 and
        // alignment 8 give start 16, length 14. If the skip uses up the whole extent, the length
        // becomes 0. The 64-bit sum keeps the rounding from wrapping.
        uint64_t aligned = (uint64_t(bno) + alignment - 1) / alignment * alignment;
        uint64_t diff = aligned - bno;
        *resbno = uint32_t(aligned);
        *reslen = diff >= len ? 0 : uint32_t(len - diff);
    } else {
        *resbno = bno;
        *reslen = len;
    }
}

// ---- counters -------------------------------------------------------------------------

int xfs_alloc_update_freeblks(xfs_trans *tp, xfs_buf *agbp, int64_t delta) {
    xfs_agf *agf = static_cast<xfs_agf *>(agbp->b_addr);
    xfs_perag *pag = to_perag(agbp->b_group);
    // The in-memory and on-disk counts move by the same delta, which is negative for an
    // allocation. Neither is put back if the check below fails.
    pag->pagf_freeblks = uint32_t(int64_t(pag->pagf_freeblks) + delta);
    uint32_t freeblks = uint32_t(int64_t(agf->agf_freeblks.get()) + delta);
    agf->agf_freeblks.set(freeblks);
    // This one test catches both directions: 3 free blocks with delta -5 wrap to 4294967294, which
    // is also more than the AG's length.
    if (freeblks > agf->agf_length.get()) {
        xfslib_buf_mark_corrupt(agbp, xfs_this_address);
        xfs_health_mark_group(agbp->b_group, 2);
        return -EFSCORRUPTED;
    }
    xfs_agf_log_fields(tp, agbp, xfs_agf_freeblks_bit);
    return 0;
}

// ---- cutting an allocation out of the btrees ------------------------------------------

int xfs_alloc_fixup_trees(xfs_btree_cur *cnt_cur, xfs_btree_cur *bno_cur, uint32_t fbno, uint32_t flen,
                          uint32_t rbno, uint32_t rlen, int flags) {
    xfs_mount *mp = cnt_cur->bc_mount;
    const char *fn = "xfs_alloc_fixup_trees";
    int i, error;
    // Each flag says that its cursor already stands on the free extent's record, so the lookup can
    // be skipped. The by-size strategy passes the one for cnt_cur, the exact strategy the one for
    // bno_cur.
    if (!(flags & xfsa_fixup_cnt_ok)) {
        if ((error = xfs_alloc_lookup_eq(cnt_cur, fbno, flen, &i))) return error;
        if (i != 1) return corrupt(mp, "(i != 1)", fn, 603);
    }
    if (!(flags & xfsa_fixup_bno_ok)) {
        if ((error = xfs_alloc_lookup_eq(bno_cur, fbno, flen, &i))) return error;
        if (i != 1) return corrupt(mp, "(i != 1)", fn, 626);
    }
    uint32_t nfbno1 = nullagblock, nflen1 = 0, nfbno2 = nullagblock, nflen2 = 0;
    // Works out what remains of the free extent. From start 100, length 50: taking everything
    // leaves nothing; taking 100 to 119 leaves 120 length 30; taking 130 to 149 leaves 100 length
    // 30; taking 110 to 129 leaves 100 length 10 and 130 length 20.
    if (rbno == fbno && rlen == flen) {
    } else if (rbno == fbno) {
        nfbno1 = rbno + rlen;
        nflen1 = flen - rlen;
    } else if (uint64_t(rbno) + rlen == uint64_t(fbno) + flen) {
        nfbno1 = fbno;
        nflen1 = flen - rlen;
    } else {
        nfbno1 = fbno;
        nflen1 = rbno - fbno;
        nfbno2 = rbno + rlen;
        nflen2 = (fbno + flen) - nfbno2;
    }
    xfs_buf *bp;
    xfs_btree_block *cblock = xfs_btree_level_block(cnt_cur, 0, &bp);
    xfs_btree_ptr sib;
    xfs_btree_get_sibling(cnt_cur, cblock, &sib, xfs_bb_rightsib);
    // The by-size btree keeps its longest extents in the rightmost leaf, so the AG's longest
    // figure can change only if the record comes from there. This has to be read before the
    // delete, while the cursor still points at the old record.
    bool fixup_longest = xfs_btree_ptr_is_null(cnt_cur, &sib);
    // Length is part of this btree's sort order, so a shortened extent cannot be edited in place:
    // the old record goes and the remains are inserted anew.
    if ((error = xfs_btree_delete(cnt_cur, &i))) return error;
    if (i != 1) return corrupt(mp, "(i != 1)", fn, 679);
    if (nfbno1 != nullagblock) {
        // The lookup must find nothing, since a remainder that is already recorded means the
        // btrees are damaged. It also places the cursor where the insert belongs.
        if ((error = xfs_alloc_lookup_eq(cnt_cur, nfbno1, nflen1, &i))) return error;
        if (i != 0) return corrupt(mp, "(i != 0)", fn, 689);
        if ((error = xfslib_btree_insert(cnt_cur, &i))) return error;
        if (i != 1) return corrupt(mp, "(i != 1)", fn, 695);
    }
    if (nfbno2 != nullagblock) {
        if ((error = xfs_alloc_lookup_eq(cnt_cur, nfbno2, nflen2, &i))) return error;
        if (i != 0) return corrupt(mp, "(i != 0)", fn, 703);
        if ((error = xfslib_btree_insert(cnt_cur, &i))) return error;
        if (i != 1) return corrupt(mp, "(i != 1)", fn, 709);
    }
    // In the by-block btree the first remainder can overwrite the old record: its start stays
    // within the old extent, so the order of records holds. Only a full allocation deletes the
    // record, and only a cut from the middle inserts a second one.
    if (nfbno1 == nullagblock) {
        if ((error = xfs_btree_delete(bno_cur, &i))) return error;
        if (i != 1) return corrupt(mp, "(i != 1)", fn, 723);
    } else {
        if ((error = xfs_alloc_update_rec(bno_cur, nfbno1, nflen1))) return error;
    }
    if (nfbno2 != nullagblock) {
        if ((error = xfs_alloc_lookup_eq(bno_cur, nfbno2, nflen2, &i))) return error;
        if (i != 0) return corrupt(mp, "(i != 0)", fn, 740);
        if ((error = xfslib_btree_insert(bno_cur, &i))) return error;
        if (i != 1) return corrupt(mp, "(i != 1)", fn, 746);
    }
    // Runs last, so that the remainders inserted above are taken into account.
    if (fixup_longest) return xfs_alloc_refresh_longest(cnt_cur);
    return 0;
}

// ---- strategies in one AG -----------------------------------------------------------------

int xfs_alloc_ag_vextent_small(xfs_alloc_arg *args, xfs_btree_cur *ccur, uint32_t *fbnop,
                               uint32_t *flenp, int *stat) {
    xfs_mount *mp = args->mp;
    const xfs_agf *agf = static_cast<const xfs_agf *>(args->agbp->b_addr);
    uint32_t fbno = nullagblock, flen = 0;
    int i;
    // The by-size caller gets here when its lookup found no extent long enough, so one step back
    // reaches the longest extent there is. If there is no record at all, the AG free list is the
    // last resort.
    int error = xfs_btree_decrement(ccur, 0, &i);
    if (error) return error;
    if (i) {
        error = xfs_alloc_read_rec(ccur, &fbno, &flen, &i);
        if (error) return error;
        if (i != 1) return corrupt(mp, "(i != 1)", "xfs_alloc_ag_vextent_small", 1231);
    } else if (args->minlen == 1 && args->alignment == 1 && args->resv != xfs_ag_resv_agfl &&
               agf->agf_flcount.get() > args->minleft) {
        // The free list gives single blocks with no alignment, hence the conditions above. They
        // also keep a request made for the free list itself from being served out of it, and leave
        // at least minleft blocks on the list.
        error = xfs_alloc_get_freelist(args->pag, args->tp, args->agbp, &fbno, 0);
        if (error) return error;
        if (fbno != nullagblock) {
            // A block from the free list may have held metadata. Invalidating its buffer keeps
            // stale metadata from being written over the file data that goes there next.
            if (args->datatype & xfs_alloc_userdata) {
                xfs_buf_map map{xfs_agb_to_daddr(mp, args->agno, fbno), 1u << mp->m_blkbb_log};
                xfs_buf *bp;
                error = xfslib_trans_get_buf_map(args->tp, mp->m_ddev_targp, &map, 1, 0, &bp);
                if (error) return error;
                xfslib_trans_invalidate_buf(args->tp, bp);
            }
            *fbnop = args->agbno = fbno;
            *flenp = args->len = 1;
            if (fbno >= agf->agf_length.get())
                return corrupt(mp, "(fbno >= be32_to_cpu(agf->agf_length))", "xfs_alloc_ag_vextent_small", 1266);
            // Tells xfs_alloc_vextent_complete not to lower the free block count, since blocks on
            // the free list are not part of it.
            args->wasfromfl = 1;
            // The block was recorded as owned by the AG; that record has to go before the
            // completion step adds one for the new owner.
            error = xfs_rmap_free(args->tp, args->agbp, args->pag, fbno, 1, &xfs_rmap_oinfo_ag);
            if (error) return error;
            *stat = 0;
            return 0;
        }
    }
    // Stat 1 hands the extent found to the caller for cutting, with length 0 meaning nothing
    // usable. Stat 0, above, means the allocation is already done and args is filled in.
    if (flen < args->minlen) {
        args->agbno = nullagblock;
        flen = 0;
    }
    *fbnop = fbno;
    *flenp = flen;
    *stat = 1;
    return 0;
}

int xfs_alloc_ag_vextent_exact(xfs_alloc_arg *args) {
    xfs_mount *mp = args->mp;
    xfs_btree_cur *bno_cur = xfs_bnobt_init_cursor(mp, args->tp, args->agbp, args->pag);
    xfs_btree_cur *cnt_cur = nullptr;
    int i, error;
    uint32_t fbno, flen;
    // Finds the last free extent that starts at or before the wanted block, the only one that
    // could contain it.
    if ((error = xfs_alloc_lookup_le_rec(bno_cur, args->agbno, args->minlen, &i))) goto fail;
    if (!i) goto not_found;
    if ((error = xfs_alloc_read_rec(bno_cur, &fbno, &flen, &i))) goto fail;
    if (i != 1) {
        error = corrupt(mp, "(i != 1)", "xfs_alloc_ag_vextent_exact", 1352);
        goto fail;
    }
    // The extent has to hold at least minlen blocks counted from the wanted block, not just from
    // its own start.
    if (fbno > args->agbno || flen < args->minlen ||
        uint64_t(fbno) + flen < uint64_t(args->agbno) + args->minlen)
        goto not_found;
    {
        // Takes up to maxlen blocks but stops at the extent's end: for free blocks 100 to 149, a
        // request at 120 with maxlen 40 gets 30. The 64-bit sums cannot wrap.
        uint64_t end = uint64_t(fbno) + flen, want = uint64_t(args->agbno) + args->maxlen;
        args->len = uint32_t((end < want ? end : want) - args->agbno);
    }
    xfs_alloc_trim_len(args);
    cnt_cur = xfs_cntbt_init_cursor(mp, args->tp, args->agbp, args->pag);
    if ((error = xfs_alloc_fixup_trees(cnt_cur, bno_cur, fbno, flen, args->agbno, args->len, xfsa_fixup_bno_ok)))
        goto fail;
    xfs_btree_free_cursor(bno_cur, 0);
    xfs_btree_free_cursor(cnt_cur, 0);
    args->wasfromfl = 0;
    return 0;
// Finding the block in use is not an error: the call returns 0, and the null agbno tells the
// caller that nothing was allocated.
not_found:
    xfs_btree_free_cursor(bno_cur, 0);
    args->agbno = nullagblock;
    return 0;
fail:
    if (cnt_cur) xfs_btree_free_cursor(cnt_cur, error);
    xfs_btree_free_cursor(bno_cur, error);
    return error;
}

int xfs_alloc_ag_vextent_size(xfs_alloc_arg *args) {
    xfs_mount *mp = args->mp;
    const char *fn = "xfs_alloc_ag_vextent_size";
    xfs_btree_cur *cnt_cur = xfs_cntbt_init_cursor(mp, args->tp, args->agbp, args->pag);
    xfs_btree_cur *bno_cur = nullptr;
    uint32_t fbno = 0, flen = 0, rbno = 0, rlen = 0;
    int i, error;
    bool restarted = false;
restart:
    // An extent this long holds an aligned run of maxlen wherever it starts. With maxlen 8 and
    // alignment 4 the lookup asks for 11: an extent at block 5 loses 3 blocks to alignment and
    // still has 8.
    if ((error = xfs_alloc_lookup_ge_rec(cnt_cur, 0, args->maxlen + args->alignment - 1, &i))) goto fail;
    if (!i) {
        int stat;
        if ((error = xfs_alloc_ag_vextent_small(args, cnt_cur, &fbno, &flen, &stat))) goto fail;
        // Either the free list served the request and args is complete, or nothing fits and agbno
        // is already null; in both cases there is nothing to cut.
        if (stat == 0 || flen == 0) {
            xfs_btree_free_cursor(cnt_cur, 0);
            return 0;
        }
        xfs_alloc_align_extent(args->minlen, args->alignment, args->min_agbno, fbno, flen, &rbno, &rlen);
    } else {
        for (;;) {
            if ((error = xfs_alloc_read_rec(cnt_cur, &fbno, &flen, &i))) goto fail;
            if (i != 1) {
                error = corrupt(mp, "(i != 1)", fn, 1849);
                goto fail;
            }
            xfs_alloc_align_extent(args->minlen, args->alignment, args->min_agbno, fbno, flen, &rbno, &rlen);
            // Extents come in rising length, so the first one that still gives maxlen after
            // trimming wins, and longer extents are left whole.
            if (rlen >= args->maxlen) break;
            if ((error = xfs_btree_increment(cnt_cur, 0, &i))) goto fail;
            if (i == 0) {
                // Ran off the right end: only a lower bound on the start can
                // cut every extent short. One more pass sees the same records,
                // so the second settles for the best shorter candidate.
                if (!restarted) {
                    restarted = true;
                    goto restart;
                }
                // The cursor is past the last record; one step back returns to the longest extent,
                // where the backward search below begins.
                if ((error = xfs_btree_decrement(cnt_cur, 0, &i))) goto fail;
                if ((error = xfs_alloc_read_rec(cnt_cur, &fbno, &flen, &i))) goto fail;
                xfs_alloc_align_extent(args->minlen, args->alignment, args->min_agbno, fbno, flen, &rbno, &rlen);
                break;
            }
        }
    }
    rlen = args->maxlen < rlen ? args->maxlen : rlen;
    if (rlen != 0 && (rlen > flen || uint64_t(rbno) + rlen > uint64_t(fbno) + flen)) {
        error = corrupt(mp, "(rlen != 0 && (rlen > flen || rbno + rlen > fbno + flen))", fn, 1894);
        goto fail;
    }
    // The full length is not available, so shorter extents are tried, going left. A shorter one
    // can win through better alignment: with alignment 8, start 10 length 20 yields 14 blocks,
    // while start 16 length 18 yields all 18.
    if (rlen < args->maxlen) {
        uint32_t bestfbno = fbno, bestflen = flen, bestrbno = rbno, bestrlen = rlen;
        for (;;) {
            if ((error = xfs_btree_decrement(cnt_cur, 0, &i))) goto fail;
            if (i == 0) break;
            if ((error = xfs_alloc_read_rec(cnt_cur, &fbno, &flen, &i))) goto fail;
            if (i != 1) {
                error = corrupt(mp, "(i != 1)", fn, 1920);
                goto fail;
            }
            // From here on no extent is longer than the best result so far, so none can beat it
            // even if perfectly aligned.
            if (flen <= bestrlen) break;
            xfs_alloc_align_extent(args->minlen, args->alignment, args->min_agbno, fbno, flen, &rbno, &rlen);
            rlen = args->maxlen < rlen ? args->maxlen : rlen;
            if (rlen == 0) continue;
            if (rlen > flen || uint64_t(rbno) + rlen > uint64_t(fbno) + flen) {
                error = corrupt(mp, "(rlen != 0 && (rlen > flen || rbno + rlen > fbno + flen))", fn, 1930);
                goto fail;
            }
            if (rlen > bestrlen) {
                bestfbno = fbno;
                bestflen = flen;
                bestrbno = rbno;
                bestrlen = rlen;
                if (rlen == args->maxlen) break;
            }
        }
        // The search has moved the cursor away from the winner. It must be back on that record,
        // because the btree update below is told to skip its own lookup.
        if ((error = xfs_alloc_lookup_eq(cnt_cur, bestfbno, bestflen, &i))) goto fail;
        if (i != 1) {
            error = corrupt(mp, "(i != 1)", fn, 1950);
            goto fail;
        }
        rlen = bestrlen;
        rbno = bestrbno;
        flen = bestflen;
        fbno = bestfbno;
    }
    args->wasfromfl = 0;
    args->len = rlen;
    // Too short a result is reported as no space: return 0 with a null agbno, and both btrees
    // untouched.
    if (rlen < args->minlen) {
        xfs_btree_free_cursor(cnt_cur, 0);
        args->agbno = nullagblock;
        return 0;
    }
    xfs_alloc_trim_len(args);
    rlen = args->len;
    if (rlen > flen) {
        error = corrupt(mp, "(rlen > flen)", fn, 1990);
        goto fail;
    }
    bno_cur = xfs_bnobt_init_cursor(mp, args->tp, args->agbp, args->pag);
    if ((error = xfs_alloc_fixup_trees(cnt_cur, bno_cur, fbno, flen, rbno, rlen, xfsa_fixup_cnt_ok))) goto fail;
    xfs_btree_free_cursor(cnt_cur, 0);
    xfs_btree_free_cursor(bno_cur, 0);
    cnt_cur = bno_cur = nullptr;
    args->len = rlen;
    args->agbno = rbno;
    // Both cursors are already freed here, so a failure returns directly and does not go through
    // the fail label.
    if (uint64_t(args->agbno) + args->len > uint64_t(agf_length(args->agbp))) {
        xfs_health_mark_group(&args->pag->pag_group, 0x10);
        return corrupt(mp, "(args->agbno + args->len > be32_to_cpu(agf->agf_length))", fn, 2008);
    }
    return 0;
fail:
    if (cnt_cur) xfs_btree_free_cursor(cnt_cur, error);
    if (bno_cur) xfs_btree_free_cursor(bno_cur, error);
    return error;
}

// ---- choosing an AG ------------------------------------------------------------------------

int xfs_alloc_vextent_validate_args(xfs_alloc_arg *args, uint64_t target, uint32_t *minimum_agno) {
    xfs_mount *mp = args->mp;
    args->fsbno = nullfsblock;
    *minimum_agno = 0;
    // AG headers locked by this transaction are held in rising order; going back below the highest
    // one and waiting there could deadlock with another transaction.
    if (args->tp->t_highest_agno != nullagnumber) *minimum_agno = args->tp->t_highest_agno;
    if (args->maxlen > mp->m_sb.sb_agblocks) args->maxlen = mp->m_sb.sb_agblocks;
    if (args->alignment == 0) args->alignment = 1;
    // Callers turn this -ENOSPC into a return of 0, and the fsbno cleared above shows that nothing
    // was allocated. A prod of 0 counts as 1, so mod must then be 0.
    if (xfs_fsb_to_agno(mp, target) >= mp->m_sb.sb_agcount ||
        xfs_fsb_to_agbno(mp, target) >= mp->m_sb.sb_agblocks || args->minlen > args->maxlen ||
        args->mod >= (args->prod ? args->prod : 1))
        return -ENOSPC;
    // The AG-walking callers leave agno null to pass this test, and raise their start AG to the
    // minimum instead.
    if (args->agno != nullagnumber && args->agno < *minimum_agno) return -ENOSPC;
    return 0;
}

// There are three outcomes: an error; 0 with a null agbp when this AG cannot serve the request; or
// 0 with agbp set, after which a strategy may run. Callers therefore have to test agbp as well as
// the return value.
int xfs_alloc_vextent_ready_ag(xfs_alloc_arg *args, uint32_t alloc_flags) {
    bool need_pag = !args->pag;
    if (need_pag) args->pag = to_perag(xfs_group_get(args->mp, args->agno, xg_type_ag));
    if (!args->pag) {
        args->agbno = nullagblock;
        return -EFSCORRUPTED;
    }
    args->agbp = nullptr;
    int error = xfs_alloc_fixup_freelist(args, alloc_flags);
    if (error) {
        if (need_pag) {
            xfs_group_put(&args->pag->pag_group);
            args->pag = nullptr;
        }
        args->agbno = nullagblock;
        return error;
    }
    if (!args->agbp) {
        args->agbno = nullagblock;
        return 0;
    }
    args->wasfromfl = 0;
    return 0;
}

int xfs_alloc_vextent_complete(xfs_alloc_arg *args, uint32_t minimum_agno, int alloc_error, bool drop_perag) {
    xfs_mount *mp = args->mp;
    int error = alloc_error;
    // Raised even when nothing was allocated: the header's lock stays with the transaction, so
    // later allocations have to respect it.
    if (args->agbp && (args->tp->t_highest_agno == nullagnumber || args->agno > minimum_agno))
        args->tp->t_highest_agno = args->agno;
    if (alloc_error || args->agbno == nullagblock) {
        args->fsbno = nullfsblock;
    } else {
        // The block number is set before the bookkeeping below, which can still fail, so callers
        // must look at the return value first.
        args->fsbno = xfs_agb_to_fsb(mp, args->agno, args->agbno);
        if (args->oinfo.oi_owner != xfs_owner_null)
            error = xfs_rmap_alloc(args->tp, args->agbp, args->pag, args->agbno, args->len, &args->oinfo);
        // Each step runs only if the one before it succeeded. The length is widened before it is
        // negated, as an unsigned 32-bit value would turn into a huge positive delta.
        if (!error && !args->wasfromfl && xfs_alloc_update_freeblks(args->tp, args->agbp, -int64_t(args->len)))
            error = -EFSCORRUPTED;
        if (!error) xfs_ag_resv_alloc_extent(args->pag, args->resv, args->tp, args->len, args->wasdel);
    }
    // Drops the per-AG reference only if the entry point took it itself; one passed in by the
    // caller stays with the caller.
    if (drop_perag && args->pag) {
        xfs_group_rele(&args->pag->pag_group);
        args->pag = nullptr;
    }
    return error;
}

int xfs_alloc_vextent_walk_ags(xfs_alloc_arg *args, uint32_t minimum_agno, uint32_t start_agno,
                               uint32_t target_agbno, uint32_t alloc_flags) {
    xfs_mount *mp = args->mp;
    uint32_t agcount = mp->m_sb.sb_agcount;
    uint32_t restart = 0;
    uint32_t flags = alloc_flags | xfs_alloc_flag_trylock;
    // First pass with the try-lock flag from AG 0 on; a second one, only
    // when no AG was usable, without it and never below the lowest AG.
    for (int pass = 0; pass < 2; pass++) {
        uint32_t agno = start_agno;
        for (;;) {
            xfs_group *xg = xfs_group_grab(mp, agno, xg_type_ag);
            if (xg) {
                // The reference on the previous AG is kept until the next one is grabbed, so after
                // a walk without success args still holds the last AG, which the completion step
                // releases.
                if (args->pag) xfs_group_rele(&args->pag->pag_group);
                args->pag = to_perag(xg);
                args->agno = agno;
                int error = xfs_alloc_vextent_ready_ag(args, flags);
                if (error) {
                    xfs_group_rele(&args->pag->pag_group);
                    // Clearing the pointer keeps the completion step from releasing the same
                    // reference a second time.
                    args->pag = nullptr;
                    return error;
                }
                if (args->agbp) {
                    // The target block means something only in the AG it belongs to; the other
                    // AGs, and a target at block 0, are searched by size.
                    if (agno == start_agno && target_agbno) {
                        args->agbno = target_agbno;
                        error = xfs_alloc_ag_vextent_nearest(args);
                    } else {
                        args->agbno = 0;
                        error = xfs_alloc_ag_vextent_size(args);
                    }
                    if (error) {
                        xfs_group_rele(&args->pag->pag_group);
                        args->pag = nullptr;
                    }
                    return error;
                }
            }
            // With 4 AGs, start 2 and minimum 1, the first pass visits 2, 3, 0, 1 and the second
            // 2, 3, 1.
            if (++agno >= agcount) agno = restart;
            if (agno == start_agno) break;
        }
        flags = alloc_flags;
        restart = minimum_agno;
    }
    return 0;
}

static int start_or_first_ag(xfs_alloc_arg *args, uint64_t target, bool use_rotor) {
    xfs_mount *mp = args->mp;
    args->agno = nullagnumber;
    args->agbno = nullagblock;
    uint32_t minimum_agno;
    if (xfs_alloc_vextent_validate_args(args, target, &minimum_agno)) return 0;
    // The rotor spreads the first data of new files over the AGs on inode32 mounts; it replaces
    // the caller's target with block 0 of the rotor's AG.
    bool bump_rotor = use_rotor && (args->datatype & xfs_alloc_initial_user_data) &&
                      (mp->m_opstate & xfs_opstate_inode32);
    if (bump_rotor) target = xfs_agb_to_fsb(mp, mp->m_agfrotor % mp->m_sb.sb_agcount, 0);
    uint32_t start_agno = xfs_fsb_to_agno(mp, target);
    // The walk relies on this: its second pass wraps to the minimum AG, so it would never come
    // back to a start below that and would not end.
    if (start_agno < minimum_agno) start_agno = minimum_agno;
    int error = xfs_alloc_vextent_walk_ags(args, minimum_agno, start_agno, xfs_fsb_to_agbno(mp, target), 0);
    // The next file starts one AG further on: with 4 AGs, a walk that started at AG 1 but ended at
    // AG 3 sets the rotor to 0.
    if (bump_rotor) {
        if (args->agno == start_agno)
            mp->m_agfrotor = (mp->m_agfrotor + 1) % mp->m_sb.sb_agcount;
        else
            mp->m_agfrotor = (args->agno + 1) % mp->m_sb.sb_agcount;
    }
    return xfs_alloc_vextent_complete(args, minimum_agno, error, true);
}

int xfs_alloc_vextent_start_ag(xfs_alloc_arg *args, uint64_t target) {
    return start_or_first_ag(args, target, true);
}

int xfs_alloc_vextent_first_ag(xfs_alloc_arg *args, uint64_t target) {
    return start_or_first_ag(args, target, false);
}

int xfs_alloc_vextent_near_bno(xfs_alloc_arg *args, uint64_t target) {
    xfs_mount *mp = args->mp;
    args->agno = xfs_fsb_to_agno(mp, target);
    args->agbno = xfs_fsb_to_agbno(mp, target);
    uint32_t minimum_agno;
    if (xfs_alloc_vextent_validate_args(args, target, &minimum_agno)) return 0;
    // Remembers whether the reference is taken here, so that the completion step gives back only
    // what this function grabbed.
    bool needs_perag = !args->pag;
    if (needs_perag) {
        xfs_group *xg = xfs_group_grab(mp, args->agno, xg_type_ag);
        if (!xg) return -EFSCORRUPTED;
        args->pag = to_perag(xg);
    }
    int error = xfs_alloc_vextent_ready_ag(args, 0);
    if (!error && args->agbp) {
        // The agbno field is both the search target and the result, and is set again right before
        // the search.
        args->agbno = xfs_fsb_to_agbno(mp, target);
        error = xfs_alloc_ag_vextent_nearest(args);
    }
    return xfs_alloc_vextent_complete(args, minimum_agno, error, needs_perag);
}

int xfs_alloc_vextent_exact_bno(xfs_alloc_arg *args, uint64_t target) {
    xfs_mount *mp = args->mp;
    args->agno = xfs_fsb_to_agno(mp, target);
    args->agbno = xfs_fsb_to_agbno(mp, target);
    uint32_t minimum_agno;
    if (xfs_alloc_vextent_validate_args(args, target, &minimum_agno)) return 0;
    int error = xfs_alloc_vextent_ready_ag(args, 0);
    if (!error && args->agbp) {
        args->agbno = xfs_fsb_to_agbno(mp, target);
        // There is no fallback to another place: if the range is not free, the caller gets a null
        // fsbno and can try a different entry point.
        error = xfs_alloc_ag_vextent_exact(args);
    }
    return xfs_alloc_vextent_complete(args, minimum_agno, error, false);
}

int xfs_alloc_vextent_in_ag(xfs_alloc_arg *args, uint32_t agno) {
    xfs_mount *mp = args->mp;
    args->agno = agno;
    args->agbno = 0;
    uint32_t minimum_agno;
    // Passing the AG's first block as target lets the common check refuse an AG number beyond the
    // end of the filesystem.
    if (xfs_alloc_vextent_validate_args(args, xfs_agb_to_fsb(mp, agno, 0), &minimum_agno)) return 0;
    int error = xfs_alloc_vextent_ready_ag(args, 0);
    if (!error && args->agbp) error = xfs_alloc_ag_vextent_size(args);
    return xfs_alloc_vextent_complete(args, minimum_agno, error, false);
}

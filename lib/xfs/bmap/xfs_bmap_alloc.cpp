// One allocation step of the mapping writer: round the request to the
// inode's extent-size hint, choose a target block next to the neighbouring
// mappings, find the AGs' longest free extents for the minimum length, ask
// the allocator (falling back to low-space mode), account for the blocks
// and insert the new mapping. The reservation of a delayed range is here
// too. File data blocks get their reverse mappings from the insertion's
// deferred work, so the allocator itself records no owner for them.
#include "xfs_bmap_private.h"

#include "ag/xfs_ag_resv.h"
#include "ag/xfs_agf.h"
#include "alloc/xfs_alloc.h"
#include "base/xfs_platform.h"
#include "base/xfs_report.h"
#include "base/xfs_util.h"
#include "xfs_bmap.h"
#include "xfs_bmap_btree.h"
#include "buffers/xfs_devices.h"
#include "format/xfs_ag.h"
#include "format/xfs_group.h"
#include "format/xfs_mount.h"
#include "inode/xfs_inode.h"
#include "inode/xfs_inode_buf.h"
#include "inode/xfs_inode_fork.h"
#include "trans/xfs_trans.h"
#include "trans/xfs_trans_inode.h"

// Turns a file range without blocks into a mapping, with real blocks or as a reservation filled
// later. xfs_bmapi_alloc_step aligns the range, takes a target from xfs_bmap_pick_target, goes
// from strict to lax allocator requests, then counts and inserts the result; state passes between
// steps in xfs_bmalloca and the transaction's low-space flag. xfs_bmap_delalloc_reserve shares the
// alignment but only takes counts from the free-space totals. The function below gives the blocks
// a btree split may need: 0 once the transaction has allocated from an AG, 1 for a fork not in
// btree format, else root level plus 2.
uint64_t xfs_bmap_split_reserve(xfs_trans *tp, xfs_inode *ip, int whichfork) {
    if (tp && tp->t_highest_agno != nullagnumber) return 0;
    xfs_ifork *ifp = xfs_inode_fork(ip, whichfork);
    if (ifp && ifp->if_format == xfs_dinode_fmt_btree) {
        const xfs_btree_block *root = static_cast<const xfs_btree_block *>(ifp->if_broot);
        return uint64_t(root->l.bb_level.get() + 1) + 1;
    }
    return 1;
}

// ---- extent-size alignment ------------------------------------------------------------------

int xfs_bmap_hint_align(xfs_mount *mp, const xfs_bmbt_irec *gotp, const xfs_bmbt_irec *prevp, uint32_t extsz,
                        bool rt, bool eof, bool delay, bool convert, uint64_t *offp, uint64_t *lenp) {
    // The end is exclusive. Both original ends are kept so that later steps can tell padding,
    // which may be cut, from blocks that were asked for.
    uint64_t orig_off = *offp, orig_end = orig_off + *lenp;
    // A request already inside a mapping is left alone.
    if (!delay && !eof && gotp->br_startoff <= orig_off && orig_end <= gotp->br_startoff + gotp->br_blockcount)
        return 0;
    // Rounds the start down and the length up to the hint. With extsz 16, offset 20 and length 10,
    // temp is 4, the start becomes 16 and the length 14 is rounded to 16, so 16..32 covers 20..30.
    uint64_t temp = orig_off % extsz;
    uint64_t align_off = orig_off - temp;
    uint64_t align_alen = temp + *lenp;
    if (align_alen % extsz) align_alen += extsz - align_alen % extsz;
    while (align_alen > xfs_max_bmbt_extlen) align_alen -= extsz;
    // Lowest offset the padding may reach back to. It stays 0 without a previous mapping, which a
    // br_startoff of all ones marks.
    uint64_t prevo = 0;
    if (prevp->br_startoff != ~uint64_t(0))
        prevo = prevp->br_startblock == holestartblock ? prevp->br_startoff
                                                       : prevp->br_startoff + prevp->br_blockcount;
    // Only padding is moved off the previous mapping, and the length stays, so the end shifts too:
    // with that mapping ending at 18, the range 16..32 becomes 18..34.
    if (align_off != orig_off && align_off < prevo) align_off = prevo;
    if (!eof && gotp->br_startoff != ~uint64_t(0)) {
        // A next mapping that the new one may cover counts from its end instead of its start: a
        // hole record for a delayed request, a delayed mapping for a real one.
        uint64_t nexto = (delay && gotp->br_startblock == holestartblock) ||
                                 (!delay && gotp->br_startblock == delaystartblock)
                             ? gotp->br_startoff + gotp->br_blockcount
                             : gotp->br_startoff;
        // Slides the range back before shortening it, to keep a whole hint's length where the gap
        // allows. For 18..34 and a next mapping at 33 the start goes to 17, is put back to 18 by
        // the check against prevo, and the length is then cut to 15.
        if (align_off + align_alen != orig_end && align_off + align_alen > nexto)
            align_off = nexto > align_alen ? nexto - align_alen : 0;
        if (align_off != orig_off && align_off < prevo) align_off = prevo;
        if (align_off + align_alen != orig_end && align_off + align_alen > nexto) align_alen = nexto - align_off;
    }
    (void)convert;
    // Realtime space comes in units of sb_rextsize, so the length must end up a multiple of it
    // after the neighbours have trimmed the range.
    if (rt && mp->m_sb.sb_rextsize) {
        uint64_t rext = mp->m_sb.sb_rextsize, r = align_alen % rext;
        if (r) {
            // Fails when the range no longer covers the request, or when dropping the remainder
            // would leave less than was asked for.
            if (orig_off < align_off || orig_end > align_off + align_alen || align_alen - r < *lenp) return -EINVAL;
            if (align_off + r <= orig_off) {
                // The remainder is cut from the front padding if that is large enough, else from
                // the back. For 18..33, unit 4 and request 20..30, r is 3; cutting the front would
                // start at 21, past the request, so the back is cut to 18..30.
                align_off += r;
                align_alen -= r;
            } else if (align_off + align_alen - r >= orig_end) {
                align_alen -= r;
            } else {
                // Neither side alone can give up the remainder: drop all the front padding and
                // round down what is left. The check after this rejects a result that lost part of
                // the request.
                align_alen -= orig_off - align_off;
                align_off = orig_off;
                align_alen -= align_alen % rext;
            }
            if (align_off > orig_off || align_off + align_alen < orig_end) return -EINVAL;
        }
    }
    *offp = align_off;
    *lenp = align_alen;
    return 0;
}

// ---- choosing a target block ---------------------------------------------------------------

static bool target_valid(xfs_bmalloca *ap, uint64_t x, uint64_t y) {
    // Tests whether x is a usable target given y, a block of an existing mapping. Both must lie in
    // the same AG or realtime group, since a mapping cannot run across that border.
    xfs_mount *mp = ap->ip->i_mount;
    bool rtdata = (ap->datatype & xfs_alloc_user) && xfs_ifork_is_realtime(ap->ip, xfs_bmapi_whichfork(ap->flags));
    if (rtdata) {
        if (xfs_has(mp, xfs_feat_metadir) && mp->m_sb.sb_rgblklog)
            return (x >> mp->m_sb.sb_rgblklog) == (y >> mp->m_sb.sb_rgblklog);
        return x < mp->m_sb.sb_rblocks;
    }
    // The AG number sits in the high bits of a block number, so an in-AG block number may be past
    // sb_agblocks with the AG number still matching; hence the separate bound.
    return xfs_fsb_to_agno(mp, x) == xfs_fsb_to_agno(mp, y) && xfs_fsb_to_agno(mp, x) < mp->m_sb.sb_agcount &&
           xfs_fsb_to_agbno(mp, x) < mp->m_sb.sb_agblocks;
}

// Writes blkno only when it returns true, so the caller sets a default target first. Holes and
// delayed neighbours have no real block to be near and are passed over.
bool xfs_bmap_pick_target(xfs_bmalloca *ap) {
    const xfs_bmbt_irec &prev = ap->prev, &got = ap->got;
    bool have_prev = prev.br_startoff != ~uint64_t(0) && !isnullstartblock(prev.br_startblock) &&
                     prev.br_startblock < holestartblock;
    if (ap->eof) {
        if (!have_prev) return false;
        uint64_t end = prev.br_startblock + prev.br_blockcount;
        if (!target_valid(ap, end, prev.br_startblock)) return false;
        ap->blkno = end;
        // Keeps the same gap on disk as in the file, so that a later write into the gap can fit
        // between. With 10 blocks at file offset 0 and block 100, a request at offset 15 aims at
        // 115; if that leaves the AG, the target stays 110.
        uint64_t adjust = ap->offset - (prev.br_startoff + prev.br_blockcount);
        if (ap->offset >= prev.br_startoff + prev.br_blockcount && target_valid(ap, end + adjust, prev.br_startblock))
            ap->blkno = end + adjust;
        return true;
    }
    uint64_t prevbno = nullfsblock, gotbno = nullfsblock, prevdiff = 0, gotdiff = 0;
    if (have_prev && target_valid(ap, prev.br_startblock + prev.br_blockcount, prev.br_startblock)) {
        uint64_t end = prev.br_startblock + prev.br_blockcount;
        prevdiff = ap->offset - (prev.br_startoff + prev.br_blockcount);
        // The gap is mirrored on disk only up to four times the request length. Beyond that the
        // target is right after the previous mapping and its distance is doubled, which makes this
        // side less likely to win the comparison below.
        if (prevdiff <= uint64_t(4) * ap->length && target_valid(ap, end + prevdiff, prev.br_startblock)) {
            prevbno = end + prevdiff;
        } else {
            prevbno = end;
            prevdiff = prevdiff * 2;
        }
    }
    bool have_got = got.br_startoff != ~uint64_t(0) && !isnullstartblock(got.br_startblock) &&
                    got.br_startblock < holestartblock && got.br_startoff >= ap->offset;
    if (have_got) {
        gotdiff = got.br_startoff - ap->offset;
        // Same idea from the other side, leaving room before the next mapping. With that at offset
        // 20, block 200, and a request at 10: length 5 aims at 190, while length 2 makes the gap
        // too wide, aims at 198 and sets the distance to 18.
        if (gotdiff <= uint64_t(4) * ap->length && got.br_startblock >= gotdiff &&
            target_valid(ap, got.br_startblock - gotdiff, got.br_startblock)) {
            gotbno = got.br_startblock - gotdiff;
        } else if (got.br_startblock >= ap->length &&
                   target_valid(ap, got.br_startblock - ap->length, got.br_startblock)) {
            gotbno = got.br_startblock - ap->length;
            gotdiff = gotdiff * 2 - ap->length;
        } else {
            gotbno = got.br_startblock;
            gotdiff = gotdiff * 2;
        }
    }
    if (prevbno != nullfsblock && gotbno != nullfsblock) {
        // The nearer neighbour wins, the previous one on a tie.
        ap->blkno = prevdiff <= gotdiff ? prevbno : gotbno;
        return true;
    }
    if (prevbno != nullfsblock) {
        ap->blkno = prevbno;
        return true;
    }
    if (gotbno != nullfsblock) {
        ap->blkno = gotbno;
        return true;
    }
    return false;
}

// Raises *longest but never lowers it, so a caller can run it over several AGs and keep the
// maximum. The AGF is read only if the in-core counts are not loaded yet, and with a trylock, so
// -EAGAIN means a busy AG rather than a failure.
int xfs_bmap_ag_longest(xfs_perag *pag, xfs_trans *tp, uint32_t *longest) {
    if (!(pag->pag_opstate & xfs_pagstate_agf_init)) {
        int error = xfs_alloc_read_agf(pag, tp, xfs_alloc_flag_trylock, nullptr);
        if (error) return error;
    }
    xfs_mount *mp = pag->pag_group.xg_mount;
    uint32_t l = xfs_alloc_longest_free_extent(pag, xfs_alloc_min_freelist(mp, pag),
                                               xfs_ag_resv_needed(pag, xfs_ag_resv_none));
    if (l > *longest) *longest = l;
    return 0;
}

void xfs_bmap_count_alloc(xfs_bmalloca *bma) {
    // Blocks of the COW fork are kept in i_delayed_blks and stay out of i_nblocks. A range that
    // was delayed is in that count already, so adding it again would count it twice.
    if (bma->flags & xfs_bmapi_cowfork) {
        if (!bma->wasdel) bma->ip->i_delayed_blks += bma->length;
        return;
    }
    bma->ip->i_nblocks += bma->length;
    xfslib_trans_log_inode(bma->tp, bma->ip, xfs_ilog_core);
    if (bma->wasdel) bma->ip->i_delayed_blks -= bma->length;
}

// Last two tries, each weaker than the one before: first the caller's own minimum length near the
// target, then any AG from 0 with the total need cut to that minimum. The flag makes later steps
// in this transaction skip the AG scan and the stripe-aligned tries.
static int xfs_bmap_alloc_lowspace(xfs_bmalloca *bma, xfs_alloc_arg *args) {
    if (bma->minlen < args->minlen) {
        args->minlen = uint32_t(bma->minlen);
        int error = xfs_alloc_vextent_start_ag(args, bma->blkno);
        if (error || args->fsbno != nullfsblock) return error;
    }
    args->total = uint32_t(bma->minlen);
    int error = xfs_alloc_vextent_first_ag(args, 0);
    if (!error) bma->tp->t_flags |= xfs_trans_lowmode;
    return error;
}

// ---- one allocation step ------------------------------------------------------------------------

int xfs_bmapi_alloc_step(xfs_bmalloca *bma) {
    xfs_inode *ip = bma->ip;
    xfs_mount *mp = ip->i_mount;
    int whichfork = xfs_bmapi_whichfork(bma->flags);
    xfs_ifork *ifp = xfs_inode_fork(ip, whichfork);
    // A caller that needs one contiguous extent accepts nothing shorter than the whole length;
    // others can take one block and come back for the rest.
    bma->minlen = (bma->flags & xfs_bmapi_contig) ? bma->length : 1;
    if (!(bma->flags & xfs_bmapi_metadata)) {
        if (whichfork == xfs_attr_fork)
            bma->datatype = xfs_alloc_nobusy;
        else
            bma->datatype = xfs_alloc_user | xfs_alloc_nobusy | (bma->offset == 0 ? xfs_alloc_initial : 0);
    }
    bma->aeof = false;
    // Stripe alignment is tried only for requests of at least one stripe unit that append to the
    // fork. An empty fork counts as appending, and so does an offset inside a last mapping that is
    // still delayed.
    if (mp->m_dalign && bma->length >= mp->m_dalign) {
        xfs_iext_cursor c;
        xfs_bmbt_irec last;
        xfs_iext_last(ifp, &c);
        if (!xfs_iext_get_extent(ifp, &c, &last))
            bma->aeof = true;
        else
            bma->aeof = bma->offset >= last.br_startoff + last.br_blockcount ||
                        (bma->offset >= last.br_startoff && isnullstartblock(last.br_startblock));
    }
    // Refused before space is taken, so everything below deals with AG block numbers only.
    if ((bma->datatype & xfs_alloc_user) && xfs_ifork_is_realtime(ip, whichfork)) return -ENOSYS;

    // Alignment: the extent-size hint, else whole pages of small blocks.
    uint64_t orig_offset = bma->offset, orig_length = bma->length;
    uint32_t hint = whichfork == xfs_cow_fork ? xfs_inode_cowextsize_hint(ip)
                    : (bma->datatype & xfs_alloc_user) ? xfs_inode_extsize_hint(ip)
                                                       : 0;
    xfs_alloc_arg args{};
    args.tp = bma->tp;
    args.mp = mp;
    args.agno = nullagnumber;
    args.oinfo = xfs_rmap_oinfo_skip_update;
    args.datatype = bma->datatype;
    args.wasdel = bma->wasdel;
    args.minleft = uint32_t(bma->minleft);
    args.alignment = 1;
    if (hint) {
        // A conversion works on blocks of a fixed range, so the range is not widened, but prod is
        // still set from the hint.
        if (!bma->conv) {
            uint64_t off = bma->offset, len = bma->length;
            int error = xfs_bmap_hint_align(mp, &bma->got, &bma->prev, hint, false, bma->eof, false, false, &off,
                                            &len);
            if (error) return error;
            bma->offset = off;
            bma->length = uint32_t(len);
        }
        args.prod = hint;
    } else if (mp->m_sb.sb_blocksize < (1u << xfslib_page_log)) {
        args.prod = (1u << xfslib_page_log) >> mp->m_sb.sb_blocklog;
    } else {
        args.prod = 1;
    }
    // The allocator trims lengths to a multiple of prod plus mod, which makes the mapping end on a
    // boundary: at offset 18 with prod 16, mod is 14 and 18 + 14 = 32.
    args.mod = uint32_t(bma->offset % args.prod);
    if (args.mod) args.mod = args.prod - args.mod;
    uint32_t stripe = mp->m_dalign;

    args.maxlen = bma->length < mp->m_ag_max_usable ? bma->length : mp->m_ag_max_usable;
    // The inode's own block is the fallback target; it stays when no neighbour gives a better one.
    bma->blkno = xfs_ino_to_fsb(mp, ip->i_ino);
    xfs_bmap_pick_target(bma);
    uint64_t target = bma->blkno;

    uint32_t longest = 0;
    if (bma->tp->t_flags & xfs_trans_lowmode) {
        args.minlen = args.total = uint32_t(bma->minlen);
    } else {
        args.total = uint32_t(bma->total);
        // Visits the AGs once around from the target's AG and stops early when one can hold the
        // full length. The loop ends by coming back to start, so the target must lie in an
        // existing AG.
        uint32_t start = xfs_fsb_to_agno(mp, target), agno = start;
        do {
            xfs_group *xg = xfs_group_grab(mp, agno, xg_type_ag);
            if (xg) {
                int error = xfs_bmap_ag_longest(to_perag(xg), bma->tp, &longest);
                xfs_group_rele(xg);
                if (error && error != -EAGAIN) return error;
            }
            if (longest >= args.maxlen) break;
            if (++agno >= mp->m_sb.sb_agcount) agno = 0;
        } while (agno != start);
        // Limits longest to the range from bma->minlen to maxlen. With 1 and 100, a longest of 60
        // gives 60, 500 gives 100 and 0 gives 1.
        args.minlen = longest < bma->minlen ? uint32_t(bma->minlen) : longest > args.maxlen ? args.maxlen : longest;
    }

    bool done = false;
    int error;
    if (bma->aeof && !(bma->tp->t_flags & xfs_trans_lowmode)) {
        if (bma->offset != 0) {
            args.alignment = 1;
            // The exact block is tried first, to continue the previous mapping. This smaller
            // minimum is for the aligned try after it, as alignment can use up part of the longest
            // extent.
            uint32_t nextminlen = (stripe < longest && longest <= args.maxlen) ? longest - stripe : args.minlen;
            // Makes the exact try demand the room an aligned one could need. With stripe 16, both
            // minimums 100, the slop is 15: 100 blocks plus the worst shift to a boundary.
            int64_t slop = int64_t(nextminlen) + stripe - args.minlen - 1;
            args.minalignslop = slop > 0 ? uint32_t(slop) : 0;
            // The exact try needs its AG handed in. The pointer is cleared before the reference is
            // dropped, so the later tries do not see it.
            xfs_perag *pag = to_perag(xfs_group_get(mp, xfs_fsb_to_agno(mp, target), xg_type_ag));
            args.pag = pag;
            error = xfs_alloc_vextent_exact_bno(&args, target);
            args.pag = nullptr;
            xfs_group_put(&pag->pag_group);
            if (error) return error;
            done = args.fsbno != nullfsblock;
            if (!done) {
                args.alignment = stripe;
                args.minlen = nextminlen;
                args.minalignslop = 0;
            }
        } else {
            args.alignment = stripe;
            // Leaves room for the alignment shift: longest 110, stripe 16 and maxlen 100 give a
            // minimum of 94. The upper bound in the test keeps the minimum from passing maxlen.
            if (stripe < longest && longest <= args.maxlen + stripe) args.minlen = longest - stripe;
            args.minalignslop = 0;
        }
        if (!done) {
            error = xfs_alloc_vextent_start_ag(&args, target);
            if (error) return error;
            done = args.fsbno != nullfsblock;
            if (!done) args.alignment = 1;
        }
    }
    if (!done) {
        error = xfs_alloc_vextent_start_ag(&args, target);
        if (error) return error;
        if (args.fsbno == nullfsblock) {
            error = xfs_bmap_alloc_lowspace(bma, &args);
            if (error) return error;
        }
    }
    if (args.fsbno == nullfsblock) {
        bma->blkno = nullfsblock;
        bma->length = 0;
        return -ENOSPC;
    }
    bma->blkno = args.fsbno;
    bma->length = args.len;
    // Fits a short result to the request. For 20..30 widened to 16..32, a result of 8 blocks
    // starts at 20, while 12 blocks from 16 would stop at 28, so the offset moves to 18 to reach
    // 30.
    if (bma->length <= orig_length)
        bma->offset = orig_offset;
    else if (bma->offset + bma->length < orig_offset + orig_length)
        bma->offset = orig_offset + orig_length - bma->length;
    xfs_bmap_count_alloc(bma);

    // Block 0 holds the first superblock, so getting it for file data means damaged free-space
    // metadata.
    if (bma->blkno == 0 && !xfs_ifork_is_realtime(ip, whichfork)) {
        xfs_health_mark_bmap(ip, whichfork);
        return -EFSCORRUPTED;
    }
    if (bma->flags & xfs_bmapi_zero) {
        // Zeroed before the mapping goes in, so a failure here leaves no mapping to blocks with
        // old contents.
        error = xfslib_zero_extent(ip, bma->blkno, bma->length);
        if (error) return error;
    }
    if (ifp->if_format == xfs_dinode_fmt_btree && !bma->cur) bma->cur = xfs_bmbt_cursor_new(mp, bma->tp, ip, whichfork);
    bma->nallocs++;
    // Lets the btree take its own blocks from the delayed range's reservation; bmbt_block_alloc
    // otherwise refuses when the transaction has no block reservation.
    if (bma->cur && bma->wasdel) bma->cur->bc_flags |= xfs_btree_bmbt_wasdel;
    // Blocks the extent-size hint added around the asked range hold
    // whatever they held before: they stay unwritten (the writer converts
    // what was asked for), as the kernel leaves them, so that no reader
    // sees an old file's bytes there.
    bool rounded = bma->offset < orig_offset || bma->offset + bma->length > orig_offset + orig_length;
    bool unwritten = (bma->flags & xfs_bmapi_prealloc) || (hint && whichfork == xfs_data_fork && rounded);
    bma->got = {bma->offset, bma->blkno, bma->length, unwritten ? 1 : 0};
    // A delayed range already has a record in the extent tree that must be replaced or split;
    // otherwise the new record goes into a hole.
    if (bma->wasdel) {
        error = xfs_bmap_add_extent_delay_real(bma, whichfork);
    } else {
        int tmp = 0;
        error = xfs_bmap_add_extent_hole_real(bma->tp, ip, whichfork, bma->icur, &bma->cur, &bma->got, &tmp,
                                              bma->flags);
        if (whichfork != xfs_cow_fork) bma->logflags |= tmp;
    }
    if (error) return error;
    // The insertion may have merged the new mapping into a neighbour.
    xfs_iext_get_extent(ifp, bma->icur, &bma->got);
    return 0;
}

// ---- delayed-range reservation ---------------------------------------------------------------

int xfs_bmap_delalloc_reserve(xfs_inode *ip, int whichfork, uint64_t off, uint64_t len, uint64_t prealloc,
                              xfs_bmbt_irec *got, xfs_iext_cursor *icur, bool eof) {
    // On entry got is the mapping after the range, unless eof is set, and icur points at it; on
    // return got is the delayed mapping, merged if possible. With eof unset, off must lie before
    // got, as the gap is an unsigned difference.
    xfs_mount *mp = ip->i_mount;
    xfs_ifork *ifp = xfs_inode_fork(ip, whichfork);
    uint64_t alen = len + prealloc;
    if (alen > xfs_max_bmbt_extlen) alen = xfs_max_bmbt_extlen;
    // Preallocation gives way to the next mapping: offset 100, length 10 and prealloc 50 with the
    // next mapping at 130 leave alen 30 and prealloc 20.
    if (!eof && got->br_startoff - off < alen) alen = got->br_startoff - off;
    if (prealloc && alen >= len) prealloc = alen - len;
    uint64_t aoff = off;
    if (whichfork == xfs_cow_fork && !prealloc) {
        uint32_t extsz = xfs_inode_cowextsize_hint(ip);
        if (extsz) {
            xfs_bmbt_irec prev;
            if (!xfs_iext_peek_prev_extent(ifp, icur, &prev)) prev.br_startoff = ~uint64_t(0);
            int error = xfs_bmap_hint_align(mp, got, &prev, extsz, false, eof, true, false, &aoff, &alen);
            if (error) return error;
        }
    }
    // Worst case of mapping-btree blocks for this length, worked out after alignment because that
    // may have changed alen.
    uint64_t indlen = xfs_bmap_worst_indlen(ip, alen);
    if (xfs_ifork_is_realtime(ip, whichfork)) {
        int error = xfs_mod_incore_sb(mp, xfs_trans_sb_frextents, -int64_t(alen), 0);
        if (error) return error;
    } else {
        // Data and btree blocks are taken from the free count together. A failure returns before
        // the inode's count or the extent tree has changed.
        int error = xfs_mod_incore_sb(mp, xfs_sbs_fdblocks, -int64_t(alen + indlen), 0);
        if (error) return error;
    }
    ip->i_delayed_blks += uint32_t(alen);
    got->br_startoff = aoff;
    // A delayed mapping has no block yet, so its start block field carries the btree reservation,
    // read back with startblockval.
    got->br_startblock = nullstartblock(indlen);
    got->br_blockcount = alen;
    got->br_state = 0;
    // Merged with delayed neighbours contiguous in offset.
    int state = xfs_bmap_fork_state(whichfork);
    xfs_bmbt_irec left, right;
    bool lmerge = xfs_iext_peek_prev_extent(ifp, icur, &left) && isnullstartblock(left.br_startblock) &&
                  left.br_startoff + left.br_blockcount == got->br_startoff &&
                  left.br_blockcount + got->br_blockcount <= xfs_max_bmbt_extlen;
    // The size limit includes the left neighbour when that merges too, since all three then become
    // one record.
    bool rmerge = xfs_iext_get_extent(ifp, icur, &right) && isnullstartblock(right.br_startblock) &&
                  got->br_startoff + got->br_blockcount == right.br_startoff &&
                  got->br_blockcount + right.br_blockcount + (lmerge ? left.br_blockcount : 0) <= xfs_max_bmbt_extlen;
    if (lmerge || rmerge) {
        uint64_t start = lmerge ? left.br_startoff : got->br_startoff;
        uint64_t total = got->br_blockcount + (lmerge ? left.br_blockcount : 0) + (rmerge ? right.br_blockcount : 0);
        uint64_t oldind = startblockval(got->br_startblock) + (lmerge ? startblockval(left.br_startblock) : 0) +
                          (rmerge ? startblockval(right.br_startblock) : 0);
        uint64_t ind = xfs_bmap_worst_indlen(ip, total);
        // A merged record never claims more than its parts held, because nothing extra was
        // reserved. Parts holding 3 each give 9: a worst case of 5 keeps 5 and returns 4, one of
        // 10 keeps 9.
        if (ind > oldind) ind = oldind;
        xfs_bmbt_irec merged{start, nullstartblock(ind), total, 0};
        if (lmerge && rmerge) {
            // For a merge on both sides the right record is removed and the cursor steps back to
            // the left one, which is overwritten. A merge on the right alone overwrites that
            // record in place.
            xfs_iext_remove(ip, icur, state);
            xfs_iext_prev(ifp, icur);
        } else if (lmerge) {
            xfs_iext_prev(ifp, icur);
        }
        xfs_iext_update_extent(ip, state, icur, &merged);
        // Reservation no longer needed after the merge goes back.
        if (oldind > ind) xfs_mod_incore_sb(mp, xfs_sbs_fdblocks, int64_t(oldind - ind), 0);
        *got = merged;
    } else {
        xfs_iext_insert(ip, icur, got, state);
    }
    return 0;
}

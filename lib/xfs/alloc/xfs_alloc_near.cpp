// The nearest strategy: inside one AG, the free extent that satisfies a
// request and lies as close as possible to the target block. The by-size
// cursor finds extents long enough; two by-block cursors walk outwards to
// the left and right of the target. Every record met is judged by one rule
// that keeps the best candidate and switches off directions that can no
// longer beat it.
#include "xfs_alloc.h"

#include "xfs_alloc_btree.h"
#include "base/xfs_report.h"
#include "btree/xfs_btree.h"
#include "format/xfs_ag.h"
#include "format/xfs_mount.h"

// Chooses the free extent nearest to args->agbno and takes the blocks out of the trees.
// xfs_alloc_ag_vextent_nearest makes the cursors, tries lastblock when the by-size cursor stands
// in the last leaf, and turns to locality if that finds nothing. Both pass records to cur_check,
// which lets compute_diff place the allocation and keeps the winner in the shared xfs_alloc_cur.
// The active flag of a cursor steers the loops: clearing it ends that direction. The rec_ fields
// hold the whole free record, bno and len the piece taken from it; the tree update needs both.
struct xfs_alloc_cur {
    xfs_btree_cur *cnt;
    xfs_btree_cur *bnolt;
    xfs_btree_cur *bnogt;
    uint32_t cur_len;
    uint32_t rec_bno, rec_len;
    uint32_t bno, len;
    uint32_t diff;
};

static bool is_active(const xfs_btree_cur *cur) { return cur && (cur->bc_flags & xfs_btree_alloc_active); }
static void deactivate(xfs_btree_cur *cur) { cur->bc_flags &= ~xfs_btree_alloc_active; }
static void activate(xfs_btree_cur *cur) { cur->bc_flags |= xfs_btree_alloc_active; }

static uint32_t roundup_to(uint64_t v, uint32_t a) { return uint32_t((v + a - 1) / a * a); }

// Where in the free extent (fb, fl) an allocation of wl blocks wanted at w
// would start; nullagblock when nowhere. Returns the distance from w.
static uint32_t compute_diff(uint32_t w, uint32_t wl, uint32_t a, int datatype, uint32_t fb, uint32_t fl,
                             uint32_t *nbp) {
    uint64_t fe = uint64_t(fb) + fl, we = uint64_t(w) + wl;
    bool userdata = datatype & xfs_alloc_userdata;
    uint64_t nb;
    // An extent that starts at or after w is nearest at its own start. User data that cannot reach
    // the wanted end is also placed at the start, not at the tail.
    if (fb >= w || (userdata && fe < we)) {
        nb = roundup_to(fb, a);
        if (nb >= fe) nb = nullagblock;
    } else if (fe >= we && a > 1) {
        // Two aligned starts surround w: for w = 100 and a = 16 they are 112 and 96. In an extent
        // from 96 to 160 with wl = 8 both give 8 blocks, so the distances 12 and 4 decide for 96.
        // With unequal lengths the longer one wins at any distance.
        uint64_t c1 = roundup_to(w, a), c2 = c1 >= a ? c1 - a : nullagblock;
        bool have1 = c1 < fe, have2 = c1 >= a && c2 >= fb;
        uint64_t l1 = have1 ? (wl < fe - c1 ? wl : fe - c1) : 0;
        uint64_t l2 = have2 ? (wl < fe - c2 ? wl : fe - c2) : 0;
        if (have1 && have2) {
            uint64_t d1 = c1 > w ? c1 - w : w - c1, d2 = c2 > w ? c2 - w : w - c2;
            nb = (l1 < l2 || (l1 == l2 && d1 > d2)) ? c2 : c1;
        } else if (have1) {
            nb = c1;
        } else if (have2) {
            nb = c2;
        } else {
            nb = nullagblock;
        }
    } else if (fe >= we) {
        nb = w;
    } else if (a > 1) {
        // The extent ends before the wanted end, so the allocation is pushed against its tail.
        // From 32 to 90 with wl = 20 and a = 16, the start 70 rounds up to 80, which would overrun
        // the end, and one step back gives 64.
        nb = roundup_to(fe - wl, a);
        if (nb > fe - wl && nb >= uint64_t(fb) + a)
            nb -= a;
        else if (nb >= fe)
            nb = nullagblock;
    } else {
        nb = fe - wl;
    }
    *nbp = uint32_t(nb);
    // This zero is not a perfect match: the caller must test *nbp for nullagblock before using the
    // distance.
    if (nb == nullagblock) return 0;
    return uint32_t(nb > w ? nb - w : w - nb);
}

// A candidate replaces the best one only if it is neither shorter nor farther away, so on a full
// tie the later record wins. The result goes to acur; args->len serves as scratch space.
static int cur_check(xfs_alloc_arg *args, xfs_alloc_cur *acur, xfs_btree_cur *cur, int *new_best) {
    bool is_cnt = cur->bc_ops == &xfs_cntbt_ops;
    *new_best = 0;
    uint32_t bno, len;
    int i;
    int error = xfs_alloc_read_rec(cur, &bno, &len, &i);
    if (error) return error;
    if (i != 1) {
        xfs_warn_corrupt(args->mp, true, "(i != 1)", "xfs_alloc_cur_check", 1025);
        xfs_health_mark_btree(cur);
        return -EFSCORRUPTED;
    }
    if (len < args->minlen) {
        if (is_cnt) deactivate(cur);
        return 0;
    }
    uint32_t bnoa, lena;
    xfs_alloc_align_extent(args->minlen, args->alignment, args->min_agbno, bno, len, &bnoa, &lena);
    // A by-block cursor outside the allowed range is switched off, but the by-size cursor goes on,
    // because its next record may lie anywhere in the AG.
    if (bnoa < args->min_agbno || bnoa > args->max_agbno) {
        if (!is_cnt) deactivate(cur);
        return 0;
    }
    if (lena < args->minlen) return 0;
    args->len = lena < args->maxlen ? lena : args->maxlen;
    xfs_alloc_trim_len(args);
    if (args->len < acur->len) return 0;
    uint32_t bnew;
    uint32_t diff = compute_diff(args->agbno, args->len, args->alignment, args->datatype, bnoa, lena, &bnew);
    if (bnew == nullagblock) return 0;
    // A by-block walk moves away from the target, so a record farther than the best ends that
    // direction. By-size order says nothing about distance.
    if (diff > acur->diff) {
        if (!is_cnt) deactivate(cur);
        return 0;
    }
    acur->rec_bno = bno;
    acur->rec_len = len;
    acur->bno = bnew;
    acur->len = args->len;
    acur->diff = diff;
    *new_best = 1;
    if (acur->diff == 0 && acur->len == args->maxlen) deactivate(cur);
    return 0;
}

// Judges the record under the cursor before stepping, so a count of 1 examines one record and
// leaves the cursor on the next. With find_one the cursor stays on the winning record. A negative
// count sets no limit.
int xfs_alloc_walk_candidates(xfs_alloc_arg *args, xfs_alloc_cur *acur, xfs_btree_cur *cur,
                              bool increment, bool find_one, int count, bool *stat) {
    *stat = false;
    while (is_active(cur)) {
        int new_best;
        int error = cur_check(args, acur, cur, &new_best);
        if (error) return error;
        if (new_best) {
            *stat = true;
            if (find_one) break;
        }
        if (!is_active(cur)) break;
        int i;
        error = increment ? xfs_btree_increment(cur, 0, &i) : xfs_btree_decrement(cur, 0, &i);
        if (error) return error;
        if (i == 0) deactivate(cur);
        if (count > 0 && --count == 0) break;
    }
    return 0;
}

static int lastblock(xfs_alloc_arg *args, xfs_alloc_cur *acur, uint32_t *bno, uint32_t *len,
                     bool *allocated) {
    *allocated = false;
    // len is nonzero when no extent of maxlen was found. Then, or when alignment may shorten a
    // match, the scan restarts at the first record of the leaf and skips those below minlen;
    // otherwise it continues from the maxlen lookup.
    if (*len || args->alignment > 1) {
        acur->cnt->bc_levels[0].ptr = 1;
        for (;;) {
            int i;
            int error = xfs_alloc_read_rec(acur->cnt, bno, len, &i);
            if (error) return error;
            if (i != 1) {
                xfs_warn_corrupt(args->mp, true, "(i != 1)", "xfs_alloc_ag_vextent_lastblock", 1634);
                xfs_health_mark_btree(acur->cnt);
                return -EFSCORRUPTED;
            }
            if (*len >= args->minlen) break;
            error = xfs_btree_increment(acur->cnt, 0, &i);
            if (error) return error;
            if (!i) break;
        }
        if (*len < args->minlen) return 0;
    }
    activate(acur->cnt);
    return xfs_alloc_walk_candidates(args, acur, acur->cnt, true, false, -1, allocated);
}

// Each round examines one record to the left, one to the right and a by-size probe, so many short
// extents around the target do not force a long by-block walk. After a by-block hit the opposite
// cursor is searched, as it may hold something nearer.
static int locality(xfs_alloc_arg *args, xfs_alloc_cur *acur, xfs_btree_cur **fbcurp, bool *fbinc) {
    int i;
    int error = xfs_alloc_lookup_ge_rec(acur->cnt, args->agbno, acur->cur_len, &i);
    if (!error) error = xfs_alloc_lookup_le_rec(acur->bnolt, args->agbno, 0, &i);
    if (!error) error = xfs_alloc_lookup_ge_rec(acur->bnogt, args->agbno, 0, &i);
    if (error) return error;
    *fbcurp = nullptr;
    while (is_active(acur->bnolt) || is_active(acur->bnogt) || is_active(acur->cnt)) {
        bool found;
        error = xfs_alloc_walk_candidates(args, acur, acur->bnolt, false, true, 1, &found);
        if (error) return error;
        if (found) {
            *fbcurp = acur->bnogt;
            *fbinc = true;
            break;
        }
        error = xfs_alloc_walk_candidates(args, acur, acur->bnogt, true, true, 1, &found);
        if (error) return error;
        if (found) {
            *fbcurp = acur->bnolt;
            *fbinc = false;
            break;
        }
        if (is_active(acur->cnt)) {
            error = xfs_alloc_lookup_ge_rec(acur->cnt, args->agbno, acur->cur_len, &i);
            if (error) return error;
            if (i) {
                uint32_t bno, len;
                error = xfs_alloc_read_rec(acur->cnt, &bno, &len, &i);
                if (error) return error;
                int new_best;
                error = cur_check(args, acur, acur->cnt, &new_best);
                if (error) return error;
                uint32_t old_len = acur->cur_len;
                acur->cur_len = len;
                // Equal lengths are sorted by start block, so an exact length match lands at or
                // right of the target. The record before it, if just as long, is the nearest on
                // the left.
                if (bno > args->agbno) {
                    error = xfs_btree_decrement(acur->cnt, 0, &i);
                    if (error) return error;
                    if (i) {
                        uint32_t b2, l2;
                        error = xfs_alloc_read_rec(acur->cnt, &b2, &l2, &i);
                        if (error) return error;
                        if (i && l2 == acur->cur_len) {
                            error = cur_check(args, acur, acur->cnt, &new_best);
                            if (error) return error;
                        }
                    }
                }
                // Without a candidate the next probe asks for one block more than the length just
                // seen. With one, a probe for 16 that met a length of 20 goes on to 32, but one
                // that met 40 goes on to 41.
                uint64_t doubled = uint64_t(old_len) * 2;
                if (acur->len == 0 || acur->cur_len >= doubled)
                    acur->cur_len = acur->cur_len + 1;
                else
                    acur->cur_len = doubled > 0xFFFFFFFFu ? 0xFFFFFFFFu : uint32_t(doubled);
            }
        }
        if (!is_active(acur->cnt)) break;
    }
    // With no candidate at all, step back from the end of the tree and go down through the sizes;
    // cur_check ends this walk at the first record below minlen.
    if (!is_active(acur->cnt) && !acur->len && !*fbcurp) {
        error = xfs_btree_decrement(acur->cnt, 0, &i);
        if (error) return error;
        if (i) {
            activate(acur->cnt);
            *fbcurp = acur->cnt;
            *fbinc = false;
        }
    }
    if (*fbcurp) {
        bool found;
        error = xfs_alloc_walk_candidates(args, acur, *fbcurp, *fbinc, true, -1, &found);
        if (error) return error;
    }
    return 0;
}

int xfs_alloc_ag_vextent_nearest(xfs_alloc_arg *args) {
    xfs_mount *mp = args->mp;
    // Two zero limits mean that no range was set, so the whole AG is open.
    if (!args->min_agbno && !args->max_agbno) args->max_agbno = mp->m_sb.sb_agblocks - 1;
    if (args->agbno < args->min_agbno) args->agbno = args->min_agbno;
    if (args->agbno > args->max_agbno) args->agbno = args->max_agbno;
    xfs_alloc_cur acur{};
    acur.cur_len = args->maxlen;
    acur.diff = 0xFFFFFFFFu;
    acur.cnt = xfs_cntbt_init_cursor(mp, args->tp, args->agbp, args->pag);
    acur.bnolt = xfs_bnobt_init_cursor(mp, args->tp, args->agbp, args->pag);
    acur.bnogt = xfs_bnobt_init_cursor(mp, args->tp, args->agbp, args->pag);
    int i, error = xfs_alloc_lookup_ge_rec(acur.cnt, 0, args->maxlen, &i);
    uint32_t bno = 0, len = 0;
    bool done = false;
    if (!error && !i) {
        int stat;
        error = xfs_alloc_ag_vextent_small(args, acur.cnt, &bno, &len, &stat);
        if (!error && (stat == 0 || len == 0)) done = true;
    }
    if (!error && !done) {
        xfs_buf *bp;
        xfs_btree_block *block = xfs_btree_level_block(acur.cnt, 0, &bp);
        xfs_btree_ptr sib;
        bool found = false;
        if (block) xfs_btree_get_sibling(acur.cnt, block, &sib, xfs_bb_rightsib);
        if (block && xfs_btree_ptr_is_null(acur.cnt, &sib)) error = lastblock(args, &acur, &bno, &len, &found);
        if (!error && !found) {
            xfs_btree_cur *fbcur;
            bool fbinc;
            error = locality(args, &acur, &fbcur, &fbinc);
        }
        if (!error) {
            if (!acur.len) {
                args->agbno = nullagblock;
            } else {
                args->agbno = acur.bno;
                // Every record that was measured has overwritten args->len, even a rejected one,
                // so the winning length must be copied back from acur.
                args->len = acur.len;
                args->wasfromfl = 0;
                error = xfs_alloc_fixup_trees(acur.cnt, acur.bnolt, acur.rec_bno, acur.rec_len, acur.bno,
                                              acur.len, 0);
            }
        }
    }
    xfs_btree_free_cursor(acur.cnt, error);
    xfs_btree_free_cursor(acur.bnolt, error);
    xfs_btree_free_cursor(acur.bnogt, error);
    return error;
}

// Reading a fork's mappings: a btree-format fork is loaded into the
// in-core extent tree on first use, leaf by leaf, each record checked (its
// ranges, and that it starts after the one before); lookups over the tree
// answer which blocks back a range (holes and delayed ranges marked), where
// the last mapping ends, the end before an offset and the first gap.
#include "xfs_bmap.h"

#include "base/xfs_report.h"
#include "base/xfs_util.h"
#include "xfs_bmap_btree.h"
#include "format/xfs_mount.h"
#include "inode/xfs_inode.h"
#include "inode/xfs_inode_buf.h"
#include "inode/xfs_inode_fork.h"
#include "trans/xfs_trans.h"

// Answers questions about a fork's mappings from its in-core extent tree. Lookups first call
// xfslib_iread_extents, which fills the tree from the btree leaves once and afterwards returns at
// once because if_needextents is clear. The range read then walks the tree in file order, passing
// each mapping through a trim step and an append step and filling the gaps with hole entries. The
// trim and append helpers share the caller's position, remaining length and result slot, so they
// must be called in that order. Forks that are missing or in the wrong format are mostly reported
// as corruption and marked sick.
bool xfs_bmap_is_real_extent(const xfs_bmbt_irec *irec) {
    return irec->br_startblock != holestartblock && irec->br_startblock != delaystartblock &&
           !isnullstartblock(irec->br_startblock);
}

bool xfs_ifork_has_extents(const xfs_ifork *ifp) {
    return ifp->if_format == xfs_dinode_fmt_extents || ifp->if_format == xfs_dinode_fmt_btree;
}

// The copy-on-write flag wins if both fork flags are set; with neither, the data fork is meant.
int xfs_bmapi_whichfork(uint32_t bmapi_flags) {
    if (bmapi_flags & xfs_bmapi_cowfork) return xfs_cow_fork;
    if (bmapi_flags & xfs_bmapi_attrfork) return xfs_attr_fork;
    return xfs_data_fork;
}

static int fork_state(int whichfork) {
    return whichfork == xfs_attr_fork ? xfs_bmap_attrfork : whichfork == xfs_cow_fork ? xfs_bmap_cowfork : 0;
}

// ---- loading a btree-format fork --------------------------------------------------------

struct iread_progress {
    // Where the next record goes; it is carried from leaf to leaf so that records are appended in
    // file order.
    xfs_iext_cursor icur;
    // Records inserted so far, held against if_nextents both during and after the walk.
    uint64_t loaded;
    uint64_t next_off;  // records must start at or after the end of the one before
};

// Called once for each leaf by the block walk in xfslib_iread_extents, with the progress in priv
// carried over between leaves. Any error ends the load.
static int iread_bmbt_block(xfs_btree_cur *cur, int level, void *priv) {
    iread_progress *ir = static_cast<iread_progress *>(priv);
    xfs_inode *ip = cur->bc_ino.ip;
    int whichfork = cur->bc_ino.whichfork;
    xfs_ifork *ifp = xfs_btree_cursor_ifork(cur);
    xfs_buf *bp;
    xfs_btree_block *block = xfs_btree_level_block(cur, level, &bp);
    unsigned num = xfs_btree_get_numrecs(block);
    // Tested before any record of this leaf is inserted, so the tree never grows past the count in
    // the inode. With if_nextents at 10 and 8 loaded, a leaf of 3 is refused.
    if (ifp->if_nextents < ir->loaded + num) {
        xfs_message(xfs_msg_warn, "corrupt dinode %llu, (btree extents).", (unsigned long long)ip->i_ino);
        xfs_inode_verifier_error(ip, -EFSCORRUPTED, "xfs_iread_bmbt_block", block, 72, xfs_this_address);
        xfs_health_mark_bmap(ip, whichfork);
        return -EFSCORRUPTED;
    }
    const xfs_bmbt_rec *frp = reinterpret_cast<const xfs_bmbt_rec *>(
        reinterpret_cast<const uint8_t *>(block) + xfs_btree_block_len(cur));
    for (unsigned j = 0; j < num; j++, frp++) {
        xfs_bmbt_irec rec;
        xfs_bmbt_rec_unpack(frp, &rec);
        xfs_failaddr_t fa = xfs_bmap_validate_extent(ip, whichfork, &rec);
        // Overlapping or unordered records would make the extent tree's
        // lookups answer wrongly; they are corruption like a bad range.
        if (!fa && rec.br_startoff < ir->next_off) fa = xfs_this_address;
        if (fa) {
            xfs_inode_verifier_error(ip, -EFSCORRUPTED, "xfs_iread_extents(2)", frp, sizeof(*frp), fa);
            xfs_health_mark_bmap(ip, whichfork);
            return xfs_bmap_report_corrupt_rec(ip, whichfork, fa, &rec);
        }
        // A record at offset 100 with 20 blocks sets this to 120: the next may start at 120 or
        // later, but one at 119 is rejected. It is not reset between leaves, so the order is
        // enforced across them as well.
        ir->next_off = rec.br_startoff + rec.br_blockcount;
        xfs_iext_insert(ip, &ir->icur, &rec, fork_state(whichfork));
        // Stepping past the record just inserted makes the following insert land after it.
        xfs_iext_next(ifp, &ir->icur);
        ir->loaded++;
    }
    return 0;
}

int xfslib_iread_extents(xfs_trans *tp, xfs_inode *ip, int whichfork) {
    xfs_mount *mp = ip->i_mount;
    xfs_ifork *ifp = xfs_inode_fork(ip, whichfork);
    if (!ifp) return -EFSCORRUPTED;
    // The flag is read before the fence and the tree only after it. This pairs with the fence near
    // the end, which orders the finished tree ahead of the cleared flag, so a reader that sees the
    // flag clear also sees the loaded mappings.
    bool need = ifp->if_needextents;
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    if (!need) return 0;
    iread_progress ir{};
    xfs_iext_first(ifp, &ir.icur);
    xfs_btree_cur *cur = xfs_bmbt_cursor_new(mp, tp, ip, whichfork);
    int error = xfs_btree_visit_blocks(cur, iread_bmbt_block, xfs_btree_visit_leaves, &ir);
    xfs_btree_free_cursor(cur, error);
    // The leaf callback catches too many records; this catches too few, which can only be known
    // once the walk is over.
    if (!error && xfs_warn_corrupt(mp, ir.loaded != ifp->if_nextents, "(ir.loaded != ifp->if_nextents)",
                                   "xfslib_iread_extents", 1215)) {
        xfs_health_mark_bmap(ip, whichfork);
        error = -EFSCORRUPTED;
    }
    if (error) {
        if (error == -EFSCORRUPTED || error == -EFSBADCRC) xfs_health_mark_bmap(ip, whichfork);
        // A partly filled tree is thrown away and if_needextents stays set, so a later call starts
        // again from an empty tree.
        xfs_iext_destroy(ifp);
        return error;
    }
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    ifp->if_needextents = 0;
    return 0;
}

// ---- trimming and appending result mappings --------------------------------------------

void xfs_bmap_clip_mapping(xfs_bmbt_irec *irec, uint64_t bno, uint64_t len) {
    uint64_t end = bno + len;
    // No overlap is reported as a count of zero with the other fields unchanged, so callers must
    // test the count.
    if (irec->br_startoff >= end || irec->br_startoff + irec->br_blockcount <= bno) {
        irec->br_blockcount = 0;
        return;
    }
    if (irec->br_startoff < bno) {
        // The front is cut first, then the tail. A real mapping at offset 100, block 500, 20
        // blocks, clipped to bno 110 and len 5, becomes offset 110, block 510, 10 blocks; the end
        // at 115 then cuts the count to 5.
        uint64_t distance = bno - irec->br_startoff;
        if (irec->br_startblock >= holestartblock || isnullstartblock(irec->br_startblock))
            irec->br_startblock = delaystartblock;
        else
            irec->br_startblock += distance;
        irec->br_startoff += distance;
        irec->br_blockcount -= distance;
    }
    if (end < irec->br_startoff + irec->br_blockcount) irec->br_blockcount = end - irec->br_startoff;
}

void xfs_bmapi_trim_map(xfs_bmbt_irec *mval, const xfs_bmbt_irec *got, uint64_t bno, uint64_t obno, uint64_t end,
                     uint32_t flags) {
    // A mapping that ends at or before the original start is also passed on whole, since trimming
    // it to the range would leave nothing. The in-core form of a delayed start block is replaced
    // by the plain marker that callers test for.
    if ((flags & xfs_bmapi_entire) || got->br_startoff + got->br_blockcount <= obno) {
        *mval = *got;
        if (isnullstartblock(got->br_startblock)) mval->br_startblock = delaystartblock;
        return;
    }
    if (obno > bno) bno = obno;
    mval->br_startoff = bno;
    if (isnullstartblock(got->br_startblock))
        mval->br_startblock = delaystartblock;
    else
        mval->br_startblock = got->br_startblock + (bno - got->br_startoff);
    // What is left of the mapping after bno, further limited by the range. A mapping at offset
    // 100, block 500, 50 blocks, with bno 120 and end 130, gives offset 120, block 520 and the
    // smaller of 10 and 30 blocks.
    uint64_t rest = got->br_blockcount - (bno - got->br_startoff);
    mval->br_blockcount = end - bno < rest ? end - bno : rest;
    mval->br_state = got->br_state;
}

void xfs_bmapi_append_map(xfs_bmbt_irec **map, uint64_t *bno, uint64_t *len, uint64_t obno, uint64_t end,
                          int *n) {
    // Takes the slot just filled by the caller and either keeps it, folds it into the slot before,
    // or leaves it to be overwritten. The position always moves to the end of the mapping. With
    // whole mappings that may lie beyond end, where the unsigned length wraps, so callers should
    // test bno against end and not rely on len.
    xfs_bmbt_irec *mval = *map;
    *bno = mval->br_startoff + mval->br_blockcount;
    *len = end - *bno;
    if (*n > 0) {
        xfs_bmbt_irec *p = mval - 1;
        // The same start offset means the same mapping reported again after a change, so the
        // earlier slot is refreshed instead of a second one being added.
        if (mval->br_startoff == p->br_startoff) {
            p->br_startblock = mval->br_startblock;
            p->br_blockcount = mval->br_blockcount;
            p->br_state = mval->br_state;
            return;
        }
        // Real mappings merge only if their disk blocks adjoin and their state matches. Blocks 500
        // to 509 followed by 510 to 514 become one entry of 15.
        if (mval->br_startblock != delaystartblock && p->br_startblock != delaystartblock &&
            p->br_startblock != holestartblock && mval->br_startblock == p->br_startblock + p->br_blockcount &&
            mval->br_state == p->br_state) {
            p->br_blockcount += mval->br_blockcount;
            return;
        }
        if (mval->br_startblock == delaystartblock && p->br_startblock == delaystartblock &&
            mval->br_startoff == p->br_startoff + p->br_blockcount) {
            p->br_blockcount += mval->br_blockcount;
            p->br_state = mval->br_state;
            return;
        }
    } else if (mval->br_startoff + mval->br_blockcount <= obno) {
        return;
    }
    *map = mval + 1;
    (*n)++;
}

// ---- lookups ----------------------------------------------------------------------------------

xfs_ifork *xfs_bmapi_lookup_fork(xfs_inode *ip, int whichfork, const char *func, int line, int *error) {
    // A missing fork is corruption here. Callers for which it merely means an empty one, such as
    // xfslib_bmap_last_offset, must test for it beforehand.
    xfs_ifork *ifp = xfs_inode_fork(ip, whichfork);
    if (!ifp) {
        xfs_health_mark_bmap(ip, whichfork);
        *error = -EFSCORRUPTED;
        return nullptr;
    }
    if (xfs_warn_corrupt(ip->i_mount, !xfs_ifork_has_extents(ifp), "(!xfs_ifork_has_extents(ifp))", func, line)) {
        xfs_health_mark_bmap(ip, whichfork);
        *error = -EFSCORRUPTED;
        return nullptr;
    }
    *error = 0;
    return ifp;
}

int xfslib_bmapi_read(xfs_inode *ip, uint64_t bno, uint64_t len, xfs_bmbt_irec *mval, int *nmap,
                      uint32_t flags) {
    int whichfork = xfs_bmapi_whichfork(flags);
    int error;
    xfs_ifork *ifp = xfs_bmapi_lookup_fork(ip, whichfork, "xfslib_bmapi_read", 3984, &error);
    if (!ifp) {
        *nmap = 0;
        return error;
    }
    error = xfslib_iread_extents(nullptr, ip, whichfork);
    if (error) {
        *nmap = 0;
        return error;
    }
    xfs_iext_cursor icur;
    xfs_bmbt_irec got;
    // The lookup yields the mapping that covers bno or else the next one after it; finding none
    // means the rest of the range is a hole.
    bool eof = !xfs_iext_lookup_extent(ip, ifp, bno, &icur, &got);
    uint64_t end = bno + len, obno = bno;
    int n = 0;
    while (bno < end && n < *nmap) {
        // Past the last mapping, a pretend start at the end of the range lets the hole branch
        // below cover the remainder. Reading 20 blocks from offset 10 with a single mapping at 15
        // of 5 blocks gives a hole of 5, the mapping, and then a hole of 10, provided nmap allows
        // three entries.
        if (eof) got.br_startoff = end;
        if (got.br_startoff > bno) {
            // A hole up to the next mapping (or the end of the range).
            uint64_t count = got.br_startoff - bno < len ? got.br_startoff - bno : len;
            *mval = {bno, holestartblock, count, 0};
            bno += count;
            len -= count;
            mval++;
            n++;
            continue;
        }
        xfs_bmapi_trim_map(mval, &got, bno, obno, end, flags);
        xfs_bmapi_append_map(&mval, &bno, &len, obno, end, &n);
        // On entry nmap is the room in the result array and on return the number of entries used,
        // so a full array ends the read early without an error.
        if (bno >= end || n >= *nmap) break;
        xfs_iext_next(ifp, &icur);
        if (!xfs_iext_get_extent(ifp, &icur, &got)) eof = true;
    }
    *nmap = n;
    return 0;
}

int xfslib_bmap_last_offset(xfs_inode *ip, uint64_t *last_block, int whichfork) {
    *last_block = 0;
    xfs_ifork *ifp = xfs_inode_fork(ip, whichfork);
    // A missing fork, inline data and an empty tree all give offset 0 with success.
    if (!ifp) return 0;
    if (ifp->if_format == xfs_dinode_fmt_local) return 0;
    int error;
    if (!xfs_bmapi_lookup_fork(ip, whichfork, "xfslib_bmap_last_offset", 1407, &error)) return error;
    error = xfslib_iread_extents(nullptr, ip, whichfork);
    if (error) return error;
    xfs_iext_cursor icur;
    xfs_bmbt_irec got;
    xfs_iext_last(ifp, &icur);
    if (xfs_iext_get_extent(ifp, &icur, &got)) *last_block = got.br_startoff + got.br_blockcount;
    return 0;
}

int xfs_bmap_final_mapping(xfs_trans *tp, xfs_inode *ip, int whichfork, xfs_bmbt_irec *irec, int *is_empty) {
    xfs_ifork *ifp = xfs_inode_fork(ip, whichfork);
    // This also covers a missing fork, for which it returns an error before ifp is used. On any
    // error is_empty and irec are left unset.
    int error = xfslib_iread_extents(tp, ip, whichfork);
    if (error) return error;
    xfs_iext_cursor icur;
    xfs_iext_last(ifp, &icur);
    *is_empty = xfs_iext_get_extent(ifp, &icur, irec) ? 0 : 1;
    return 0;
}

int xfs_bmap_end_before(xfs_trans *tp, xfs_inode *ip, uint64_t *first_unused, int whichfork) {
    xfs_ifork *ifp = xfs_inode_fork(ip, whichfork);
    if (ifp && ifp->if_format == xfs_dinode_fmt_local) {
        *first_unused = 0;
        return 0;
    }
    if (!ifp || !xfs_ifork_has_extents(ifp)) {
        xfs_health_mark_bmap(ip, whichfork);
        return -EFSCORRUPTED;
    }
    int error = xfslib_iread_extents(tp, ip, whichfork);
    if (error) return error;
    xfs_iext_cursor icur;
    xfs_bmbt_irec got;
    // The offset is passed in and out: the lookup receives its address and can move it back to
    // where the preceding mapping ends. Nothing can lie before offset 0, so that case skips the
    // lookup.
    if (*first_unused == 0 || !xfs_iext_lookup_extent_before(ip, ifp, first_unused, &icur, &got))
        *first_unused = 0;
    return 0;
}

int xfs_bmap_first_gap(xfs_trans *tp, xfs_inode *ip, uint64_t len, uint64_t *first_unused, int whichfork) {
    xfs_ifork *ifp = xfs_inode_fork(ip, whichfork);
    if (!ifp) return -EFSCORRUPTED;
    // Inline data has no mappings to avoid, so the caller's starting offset stands as the answer.
    if (ifp->if_format == xfs_dinode_fmt_local) return 0;
    int error = xfslib_iread_extents(tp, ip, whichfork);
    if (error) return error;
    uint64_t lowest = *first_unused, max = lowest;
    xfs_iext_cursor icur;
    xfs_bmbt_irec got;
    for (xfs_iext_first(ifp, &icur); xfs_iext_get_extent(ifp, &icur, &got); xfs_iext_next(ifp, &icur)) {
        // The first test keeps the gap at or above the lowest offset and prevents the subtraction
        // from wrapping for mappings below it. With lowest 10, len 4 and mappings 0 to 11, 14 to
        // 19 and 30 to 34, max goes to 12, the gap of 2 is too small, max goes to 20, and the gap
        // of 10 ends the search with 20.
        if (got.br_startoff >= lowest + len && got.br_startoff - max >= len) break;
        uint64_t e = got.br_startoff + got.br_blockcount;
        max = e > lowest ? e : lowest;
    }
    *first_unused = max;
    return 0;
}

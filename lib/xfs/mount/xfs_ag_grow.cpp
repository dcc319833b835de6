// New AG headers, growing and shrinking the last AG. A tool that creates
// AGs has the headers of each new AG built in memory here and queued on its
// buffer list (superblock copy, AGF, AGFL, AGI and the btree roots at the
// fixed places of the AG layout), and writes them itself; growing or
// shrinking the last AG runs inside the caller's transaction.
#include "format/xfs_ag.h"

#include <uuid/uuid.h>

#include "ag/xfs_ag_resv.h"
#include "ag/xfs_agf.h"
#include "ag/xfs_agi.h"
#include "alloc/xfs_alloc.h"
#include "alloc/xfs_alloc_btree.h"
#include "alloc/xfs_rmap.h"
#include "alloc/xfs_rmap_btree.h"
#include "base/xfs_report.h"
#include "base/xfs_util.h"
#include "bmap/xfs_bmap.h"
#include "btree/xfs_btree.h"
#include "buffers/xfs_buf.h"
#include "format/xfs_mount.h"
#include "format/xfs_sb.h"
#include "ialloc/xfs_ialloc_btree.h"
#include "ialloc/xfs_imap.h"
#include "inode/xfs_inode_buf.h"
#include "xfs_ag_grow.h"
#include "xfs_ag_resv_setup.h"
#include "refcount/xfs_refcount_btree.h"
#include "trans/xfs_defer.h"
#include "trans/xfs_sb_buf.h"
#include "trans/xfs_trans.h"

// ---- header contents ----------------------------------------------------------------------

// Whether the internal log lies in this AG; its AG block and length.
static bool log_in_ag(const xfs_mount *mp, uint32_t agno, uint32_t *start, uint32_t *len) {
    // A zero sb_logstart means the log is not inside this filesystem's data space. start and len
    // are written only when the result is true, so callers must not read them otherwise.
    if (!mp->m_sb.sb_logstart || xfs_fsb_to_agno(mp, mp->m_sb.sb_logstart) != agno) return false;
    *start = xfs_fsb_to_agbno(mp, mp->m_sb.sb_logstart);
    *len = mp->m_sb.sb_logblocks;
    return true;
}

// The btree roots follow the AGFL block in a row: two free-space roots, the inode root, then the
// free-inode root if that feature is on. With the AGFL in block 1, the rmap root is block 6 with
// finobt and block 5 without.
static uint32_t rmap_root_block(const xfs_mount *mp) {
    return xfs_agfl_block(mp) + (xfs_has(mp, xfs_feat_finobt) ? 5 : 4);
}

void xfs_ag_sb_init(xfs_mount *mp, xfs_buf *bp, xfs_aghdr_init_data *) {
    xfs_sb_to_disk_counted(mp, static_cast<xfs_dsb *>(bp->b_addr));
    // Set after the conversion, because this value is chosen for the new copy and does not come
    // from the in-memory superblock.
    static_cast<uint8_t *>(bp->b_addr)[offsetof(xfs_dsb, sb_inprogress)] = 1;
}

// Relies on the zeroed buffer from xfs_ag_build_headers, so fields not set here are zero. The root
// numbers must match the places in that function's table.
void xfs_ag_agf_init(xfs_mount *mp, xfs_buf *bp, xfs_aghdr_init_data *id) {
    xfs_agf *agf = static_cast<xfs_agf *>(bp->b_addr);
    uint32_t b = xfs_agfl_block(mp);
    agf->agf_magicnum.set(xfs_agf_magic);
    agf->agf_versionnum.set(xfs_agf_version);
    agf->agf_seqno.set(id->agno);
    agf->agf_length.set(id->agsize);
    agf->agf_roots[xfs_btnum_bno].set(b + 1);
    agf->agf_roots[xfs_btnum_cnt].set(b + 2);
    agf->agf_levels[xfs_btnum_bno].set(1);
    agf->agf_levels[xfs_btnum_cnt].set(1);
    if (xfs_has(mp, xfs_feat_rmapbt)) {
        agf->agf_roots[xfs_btnum_rmap].set(rmap_root_block(mp));
        agf->agf_levels[xfs_btnum_rmap].set(1);
        agf->agf_rmap_blocks.set(1);
    }
    // An empty free list: the last index sits one before the first, so the first block added lands
    // in slot 1.
    agf->agf_flfirst.set(1);
    agf->agf_fllast.set(0);
    agf->agf_flcount.set(0);
    // Everything past the preallocated blocks is free in one run, so the total and the longest run
    // start out equal.
    uint32_t tmpsize = id->agsize - mp->m_ag_prealloc_blocks;
    agf->agf_freeblks.set(tmpsize);
    agf->agf_longest.set(tmpsize);
    if (xfs_has_crc(mp)) memcpy(agf->agf_uuid, mp->m_sb.sb_meta_uuid, 16);
    if (xfs_has(mp, xfs_feat_reflink)) {
        agf->agf_refcount_root.set(xfs_ag_refcount_root_block(mp));
        agf->agf_refcount_level.set(1);
        agf->agf_refcount_blocks.set(1);
    }
    uint32_t lstart, llen;
    // An internal log splits or shortens the free run. With 1000 blocks, 10 preallocated and a log
    // of 100 at block 10, the free count goes from 990 to 890, and the run after the log is 1000 -
    // 10 - 100 = 890.
    if (log_in_ag(mp, id->agno, &lstart, &llen)) {
        agf->agf_freeblks.set(agf->agf_freeblks.get() - llen);
        agf->agf_longest.set(id->agsize - lstart - llen);
    }
}

void xfs_ag_agfl_init(xfs_mount *mp, xfs_buf *bp, xfs_aghdr_init_data *id) {
    uint8_t *p = static_cast<uint8_t *>(bp->b_addr);
    // Without checksums there is no header, and the entries start at the first byte of the sector.
    if (xfs_has_crc(mp)) {
        xfs_agfl *agfl = static_cast<xfs_agfl *>(bp->b_addr);
        agfl->agfl_magicnum.set(xfs_agfl_magic);
        agfl->agfl_seqno.set(id->agno);
        memcpy(agfl->agfl_uuid, mp->m_sb.sb_meta_uuid, 16);
        p += sizeof(xfs_agfl);
    }
    uint32_t n = xfs_agfl_entry_count(mp);
    // Zero is a real block number, so the cleared buffer is not enough and every slot must be set
    // to the null value.
    for (uint32_t i = 0; i < n; i++) put_be32(p + 4 * i, nullagblock);
}

void xfs_ag_agi_init(xfs_mount *mp, xfs_buf *bp, xfs_aghdr_init_data *id) {
    uint8_t *agi = static_cast<uint8_t *>(bp->b_addr);
    uint32_t b = xfs_agfl_block(mp);
    put_be32(agi, xfs_agi_magic);
    put_be32(agi + 4, 1);
    put_be32(agi + 8, id->agno);
    put_be32(agi + 12, id->agsize);
    put_be32(agi + xfs_agi_count_off, 0);
    put_be32(agi + xfs_agi_root_off, b + 3);
    put_be32(agi + xfs_agi_level_off, 1);
    put_be32(agi + xfs_agi_freecount_off, 0);
    // These words and the 64 slots after them need an explicit null, since zero is not the empty
    // mark for an inode number.
    put_be32(agi + 32, nullagino);
    put_be32(agi + 36, nullagino);
    for (int i = 0; i < 64; i++) put_be32(agi + 40 + 4 * i, nullagino);
    if (xfs_has_crc(mp)) memcpy(agi + xfs_agi_uuid_off, mp->m_sb.sb_meta_uuid, 16);
    if (xfs_has(mp, xfs_feat_finobt)) {
        put_be32(agi + xfs_agi_free_root_off, b + 4);
        put_be32(agi + xfs_agi_free_level_off, 1);
    }
    if (xfs_has(mp, xfs_feat_inobtcnt)) {
        // Each tree starts as a lone root block, hence counts of one.
        put_be32(agi + xfs_agi_iblocks_off, 1);
        if (xfs_has(mp, xfs_feat_finobt)) put_be32(agi + xfs_agi_fblocks_off, 1);
    }
}

// Shared by the btrees that start with no records; id->bc_ops, set for each table row, decides
// which kind of block is formatted.
void xfs_ag_empty_root_init(xfs_mount *mp, xfs_buf *bp, xfs_aghdr_init_data *id) {
    xfs_btree_init_buf(mp, bp, id->bc_ops, 0, 0, id->agno);
}

// Fills both free-space roots with the same records: the runs left around the fixed blocks and an
// internal log. The block is initialised with no records, so the count is written last.
void xfs_ag_freesp_root_init(xfs_mount *mp, xfs_buf *bp, xfs_aghdr_init_data *id) {
    xfs_btree_init_buf(mp, bp, id->bc_ops, 0, 0, id->agno);
    uint8_t *rec = static_cast<uint8_t *>(bp->b_addr) + (xfs_has_crc(mp) ? xfs_btree_sblock_crc_len
                                                                          : xfs_btree_sblock_len);
    uint32_t p = mp->m_ag_prealloc_blocks;
    uint32_t lstart, llen;
    auto put = [&](int n, uint32_t start, uint32_t count) {
        put_be32(rec + 8 * n, start);
        put_be32(rec + 8 * n + 4, count);
    };
    uint16_t numrecs;
    // Without a log there is one run from the first free block p to the end: with p = 10 and 1000
    // blocks, start 10 and count 990.
    if (!log_in_ag(mp, id->agno, &lstart, &llen)) {
        put(0, p, id->agsize - p);
        numrecs = 1;
    } else if (lstart == p) {
        // The log sits directly after the fixed blocks. With a log of 100 at block 10 the record
        // is start 110, count 890; if the log reaches the end of the AG, the zero-length record is
        // left uncounted.
        put(0, p + llen, id->agsize - p - llen);
        numrecs = id->agsize - p - llen ? 1 : 0;
    } else {
        // The log leaves a gap before it. With p = 10 and a log of 100 at block 500, the records
        // are 10 for 490 and 600 for 400. A tail of zero is written but not counted.
        put(0, p, lstart - p);
        uint32_t tail = id->agsize - lstart - llen;
        put(1, lstart + llen, tail);
        numrecs = tail ? 2 : 1;
    }
    static_cast<xfs_btree_block *>(bp->b_addr)->s.bb_numrecs.set(numrecs);
}

// Records an owner for each block in use from the start, in ascending block order as the btree
// needs. With the AGFL in block 1 and finobt on, the first four records cover blocks 0-1, 2-3, 4-5
// and 6 without a gap.
void xfs_ag_rmap_root_init(xfs_mount *mp, xfs_buf *bp, xfs_aghdr_init_data *id) {
    xfs_btree_init_buf(mp, bp, id->bc_ops, 0, 0, id->agno);
    uint8_t *rec = static_cast<uint8_t *>(bp->b_addr) + xfs_btree_sblock_crc_len;
    uint32_t b = xfs_agfl_block(mp);
    uint16_t n = 0;
    auto put = [&](uint32_t start, uint32_t count, uint64_t owner) {
        // Each record is 24 bytes: start, length, owner and a zero offset. n moves on here and
        // ends up as the record count.
        uint8_t *r = rec + 24 * n++;
        put_be32(r, start);
        put_be32(r + 4, count);
        put_be64(r + 8, owner);
        put_be64(r + 16, 0);
    };
    put(0, b + 1, uint64_t(-3));
    put(b + 1, 2, uint64_t(-5));
    put(b + 3, xfs_has(mp, xfs_feat_finobt) ? 2 : 1, uint64_t(-6));
    put(rmap_root_block(mp), 1, uint64_t(-5));
    if (xfs_has(mp, xfs_feat_reflink)) put(xfs_ag_refcount_root_block(mp), 1, uint64_t(-8));
    uint32_t lstart, llen;
    if (log_in_ag(mp, id->agno, &lstart, &llen)) put(lstart, llen, uint64_t(-4));
    static_cast<xfs_btree_block *>(bp->b_addr)->s.bb_numrecs.set(n);
}

// ---- building a new AG ------------------------------------------------------------------------

int xfs_ag_build_headers(xfs_mount *mp, xfs_aghdr_init_data *id) {
    // One header to build: its address and length in 512-byte units, the buffer checks, the btree
    // kind (null for the plain headers), the function that fills it, and whether this filesystem's
    // features call for it.
    struct header {
        xfs_daddr_t daddr;
        uint32_t numblks;
        const xfs_buf_ops *ops;
        const xfs_btree_ops *bt;
        void (*init)(xfs_mount *, xfs_buf *, xfs_aghdr_init_data *);
        bool present;
    };
    uint32_t s = xfs_sector_bb(mp), blk = 1u << mp->m_blkbb_log, b = xfs_agfl_block(mp);
    xfs_daddr_t a = xfs_agb_to_daddr(mp, id->agno, 0);
    auto d = [&](uint32_t x) { return xfs_agb_to_daddr(mp, id->agno, x); };
    bool finobt = xfs_has(mp, xfs_feat_finobt);
    // Rows need not follow disk order, because each carries its own address: the AGFL at the
    // fourth sector comes before the AGI at the third.
    const header table[] = {
        {a, s, &xfs_sb_buf_ops, nullptr, xfs_ag_sb_init, true},
        {a + s, s, &xfs_agf_buf_ops, nullptr, xfs_ag_agf_init, true},
        {a + 3 * xfs_daddr_t(s), s, &xfs_agfl_buf_ops, nullptr, xfs_ag_agfl_init, true},
        {a + 2 * xfs_daddr_t(s), s, &xfs_agi_buf_ops, nullptr, xfs_ag_agi_init, true},
        {d(b + 1), blk, &xfs_bnobt_buf_ops, &xfs_bnobt_ops, xfs_ag_freesp_root_init, true},
        {d(b + 2), blk, &xfs_cntbt_buf_ops, &xfs_cntbt_ops, xfs_ag_freesp_root_init, true},
        {d(b + 3), blk, &xfs_inobt_buf_ops, &xfs_inobt_ops, xfs_ag_empty_root_init, true},
        {d(b + 4), blk, &xfs_finobt_buf_ops, &xfs_finobt_ops, xfs_ag_empty_root_init, finobt},
        {d(rmap_root_block(mp)), blk, &xfs_rmapbt_buf_ops, &xfs_rmapbt_ops, xfs_ag_rmap_root_init,
         xfs_has(mp, xfs_feat_rmapbt)},
        {d(xfs_ag_refcount_root_block(mp)), blk, &xfs_refcountbt_buf_ops, &xfs_refcountbt_ops,
         xfs_ag_empty_root_init, xfs_has(mp, xfs_feat_reflink)},
    };
    // Adds to the running total, so one id can be used for several AGs. It is counted before the
    // buffers are built, and a later failure does not take it back.
    id->nfree += id->agsize - mp->m_ag_prealloc_blocks;
    for (const header &h : table) {
        if (!h.present) continue;
        // These three fields are scratch space rewritten for each row; the btree fill functions
        // read bc_ops from them.
        id->daddr = h.daddr;
        id->numblks = h.numblks;
        id->bc_ops = h.bt;
        xfs_buf *bp;
        int error = xfslib_buf_get_uncached(mp->m_ddev_targp, h.numblks, 0, &bp);
        // Buffers queued so far stay on id->buffer_list, so the caller has to dispose of them
        // after an error.
        if (error) return error;
        // An uncached buffer is not obtained by disk address, so the address it will be written to
        // is filled in by hand.
        bp->b_maps[0].bm_bn = h.daddr;
        bp->b_ops = h.ops;
        // The fill functions set only some of the fields and count on the rest being zero.
        memset(bp->b_addr, 0, xfs_buf_bytes(bp));
        h.init(mp, bp, id);
        xfslib_buf_mark_dirty(bp);
        // The list gets its own reference, which keeps the buffer alive after the release below
        // drops the one from the allocation.
        xfslib_buf_hold(bp);
        list_add_tail(&bp->b_list, &id->buffer_list);
        xfslib_buf_release(bp);
    }
    return 0;
}

// ---- growing and shrinking the last AG -----------------------------------------------------------

static void set_ag_length(xfs_perag *pag, uint32_t length) {
    xfs_mount *mp = pag->pag_group.xg_mount;
    // The in-memory length and the valid inode range must change together, as the range is derived
    // from the length.
    pag->pag_group.xg_block_count = length;
    xfs_ag_inode_range_for_length(mp, length, &pag->agino_min, &pag->agino_max);
}

// Extends both headers, then frees the added tail as if it had been an allocated extent. The AGI
// is read before the AGF, as in xfs_ag_shrink_space, to keep one locking order. The in-memory
// length changes only after both frees succeed.
int xfs_ag_grow_space(xfs_perag *pag, xfs_trans *tp, uint32_t len) {
    xfs_buf *agibp, *agfbp;
    int error = xfs_ialloc_read_agi(pag, tp, 0, &agibp);
    if (error) return error;
    uint8_t *agi = static_cast<uint8_t *>(agibp->b_addr);
    put_be32(agi + 12, get_be32(agi + 12) + len);
    xfs_ialloc_log_agi(tp, agibp, 0x8);
    error = xfs_alloc_read_agf(pag, tp, 0, &agfbp);
    if (error) return error;
    xfs_agf *agf = static_cast<xfs_agf *>(agfbp->b_addr);
    agf->agf_length.set(agf->agf_length.get() + len);
    xfs_agf_log_fields(tp, agfbp, 0x8);
    uint32_t new_length = agf->agf_length.get();
    // The added blocks lie at the very end: growing 1000 blocks by 200 gives a new length of 1200
    // and frees 1000 to 1199. The skip-update owner is passed because this space never had a
    // reverse mapping to remove.
    error = xfs_rmap_free(tp, agfbp, pag, new_length - len, len, &xfs_rmap_oinfo_skip_update);
    if (error) return error;
    error = __xfs_free_extent(tp, pag, new_length - len, len, &xfs_rmap_oinfo_skip_update, xfs_ag_resv_none, false);
    if (error) return error;
    set_ag_length(pag, new_length);
    return 0;
}

// Puts the reservations back after an abandoned shrink. The error that stopped the shrink is
// returned if this works; a failure to reserve takes its place.
static int resv_setup_again(xfs_perag *pag, xfs_trans *tp, int pending) {
    int error = xfs_ag_resv_setup(pag, tp);
    if (error) {
        xfs_message(xfs_msg_err, "Error %d reserving per-AG metadata reserve pool.", error);
        return error;
    }
    return pending;
}

// Cuts delta blocks off the end by allocating exactly that tail and then lowering the lengths. The
// transaction may be rolled on the way, so the caller must go on with *tpp afterwards. When the
// tail is in use or the reservations no longer fit, the AG keeps its length and the reservations
// are set up again.
int xfs_ag_shrink_space(xfs_perag *pag, xfs_trans **tpp, uint32_t delta) {
    xfs_mount *mp = pag->pag_group.xg_mount;
    xfs_buf *agibp, *agfbp;
    int error = xfs_ialloc_read_agi(pag, *tpp, 0, &agibp);
    if (error) return error;
    error = xfs_alloc_read_agf(pag, *tpp, 0, &agfbp);
    if (error) return error;
    uint8_t *agi = static_cast<uint8_t *>(agibp->b_addr);
    xfs_agf *agf = static_cast<xfs_agf *>(agfbp->b_addr);
    uint32_t aglen = get_be32(agi + 12);
    // Both headers hold the AG length, and the arithmetic below is valid only if they agree.
    if (agf->agf_length.get() != aglen) {
        xfs_warn_corrupt(mp, true, "(agf->agf_length != agi->agi_length)", "xfs_ag_shrink_space", 773);
        xfs_health_mark_group(&pag->pag_group, 2);
        return -EFSCORRUPTED;
    }
    // An AG cut below the shortest length would leave a superblock its own
    // checks refuse, after the free space was already taken.
    if (delta >= aglen || aglen - delta < xfs_min_ag_blocks) return -EINVAL;
    // Done while nothing has changed yet, so a refusal can return directly with the reservations
    // still in place.
    error = xfs_ialloc_check_shrink(pag, *tpp, agibp, aglen - delta);
    if (error) return error;
    // The reservations are given up before the tail is allocated, then made again for the new
    // length once it is known to be free.
    xfs_ag_resv_release(pag);
    xfs_alloc_arg args{};
    args.tp = *tpp;
    args.mp = mp;
    args.pag = pag;
    // Equal minimum and maximum, together with an exact start, mean the whole tail or nothing:
    // cutting 200 from 1200 asks for blocks 1000 to 1199.
    args.minlen = args.maxlen = delta;
    args.prod = 1;
    args.oinfo = xfs_rmap_oinfo_skip_update;
    args.resv = xfs_ag_resv_none;
    error = xfs_alloc_vextent_exact_bno(&args, xfs_agb_to_fsb(mp, pag_agno(pag), aglen - delta));
    // The allocator can report success yet find no extent, which here means that part of the tail
    // is in use.
    if (!error && args.fsbno == nullfsblock) error = -ENOSPC;
    if (error) {
        // Keep both headers across a roll so the reservations can be set up again.
        xfslib_trans_hold_buf(*tpp, agibp);
        xfslib_trans_hold_buf(*tpp, agfbp);
        int err2 = xfslib_trans_roll(tpp);
        if (err2) return err2;
        xfslib_trans_join_buf(*tpp, agibp);
        xfslib_trans_join_buf(*tpp, agfbp);
        return resv_setup_again(pag, *tpp, error);
    }
    // The buffers take the new length before the reservations are tried, but are logged only if
    // that succeeds. Until then plain stores can put the old length back, as happens below.
    put_be32(agi + 12, aglen - delta);
    agf->agf_length.set(agf->agf_length.get() - delta);
    error = xfs_ag_resv_setup(pag, *tpp);
    if (!error) {
        set_ag_length(pag, aglen - delta);
        xfs_ialloc_log_agi(*tpp, agibp, 0x8);
        xfs_agf_log_fields(*tpp, agfbp, 0x8);
        return 0;
    }
    put_be32(agi + 12, aglen);
    agf->agf_length.set(agf->agf_length.get() + delta);
    // Only a lack of space goes on to the undo below; other errors end here.
    if (error != -ENOSPC) {
        xfs_message(xfs_msg_err, "Error %d reserving per-AG metadata reserve pool.", error);
        return error;
    }
    // No room for the reservations: the tail goes back to free space. What
    // the failed set-up did take is given back first, or the rolls below
    // would write a free-block count short by it.
    xfs_ag_resv_release(pag);
    // The free is only queued here; xfs_defer_finish carries it out and may replace *tpp, so the
    // reservations are set up in the transaction it leaves behind.
    error = xfs_queue_extent_free(*tpp, args.fsbno, delta, nullptr, xfs_ag_resv_none, xfs_free_extent_skip_discard);
    if (error) {
        xfs_message(xfs_msg_err, "Error %d reserving per-AG metadata reserve pool.", error);
        return error;
    }
    error = xfs_defer_finish(tpp);
    if (error) return error;
    // The AG is back to its old length, and the caller still gets -ENOSPC if the reservations can
    // be restored.
    return resv_setup_again(pag, *tpp, -ENOSPC);
}

// Brings the in-memory length of the last AG in line with the mount's current geometry. A count of
// zero is caught before subtracting, since 0 - 1 would wrap to a huge AG number, and is reported
// like a missing group.
int xfs_ag_resize_last(xfs_mount *mp, uint32_t new_agcount) {
    xfs_group *xg = new_agcount ? xfs_group_grab(mp, new_agcount - 1, xg_type_ag) : nullptr;
    if (!xg) return -EFSCORRUPTED;
    set_ag_length(to_perag(xg), xfs_ag_block_count(mp, new_agcount - 1));
    xfs_group_rele(xg);
    return 0;
}

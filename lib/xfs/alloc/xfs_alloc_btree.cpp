// Free-space btrees: operations records, block verifiers, cursors,
// geometry, the record helpers every allocator step uses, queries, the
// refresh of the AG's longest free extent, and installing a bulk-loaded
// btree. Btree blocks come from and go back to the AG free list.
#include "xfs_alloc_btree.h"

#include "ag/xfs_agf.h"
#include "xfs_alloc.h"
#include "base/xfs_report.h"
#include "base/xfs_util.h"
#include "buffers/xfs_buf.h"
#include "format/xfs_ag.h"
#include "format/xfs_mount.h"
#include "trans/xfs_trans.h"

#include <cstring>

// Supplies the btree callbacks for the two free-space indexes and the record helpers built on
// them. A cursor is created over an AGF buffer, the generic btree code then calls back through the
// operations table it was given, and those slots read or change roots, heights and free-list state
// in the AGF. Both btrees share most slots, which tell them apart by the address of the table.
// Heights and the longest extent also live in the per-AG structure, so each change here updates
// both copies. A lookup must position a cursor before a record is read or updated, and the cursor
// cache must exist before the first cursor is made.
static xfs_item_cache *allocbt_cur_cache;

// ---- verifiers ----------------------------------------------------------------

static xfs_failaddr_t allocbt_verify(xfs_buf *bp) {
    // Returns null for a sound block, else the address of the failed test. The magic is checked
    // first, since nothing else in the block means much if it is of another type.
    xfs_mount *mp = bp->b_mount;
    const xfs_btree_block *block = static_cast<const xfs_btree_block *>(bp->b_addr);
    if (!xfs_verify_magic(bp, xfs_raw32(block->s.bb_magic.raw)))
        return xfs_this_address;
    if (xfs_has_crc(mp)) {
        xfs_failaddr_t fa = xfs_btree_short_block_verify_v5(bp);
        if (fa) return fa;
    }
    unsigned level = block->s.bb_level.get();
    const xfs_perag *pag = bp->b_group ? to_perag(bp->b_group) : nullptr;
    // Once the AGF has been read, the level must lie below this btree's real height: in a btree of
    // height 2 only levels 0 and 1 pass. Before that, or for a buffer with no group, only the
    // mount-wide maximum can be applied.
    if (pag && (pag->pag_opstate & xfs_pagstate_agf_init)) {
        int btnum = bp->b_ops->magic[0] == xfs_magic32(xfs_abtc_magic) ? xfs_btnum_cnt : xfs_btnum_bno;
        if (level >= pag->pagf_levels[btnum]) return xfs_this_address;
    } else if (level >= mp->m_alloc_maxlevels) {
        return xfs_this_address;
    }
    // Index 0 holds the record limit of a leaf and index 1 that of an inner node.
    return xfs_btree_short_block_verify(bp, mp->m_alloc_mxr[level != 0]);
}

static void allocbt_read_verify(xfs_buf *bp) {
    // The checksum goes first, so a damaged block is reported as -EFSBADCRC and -EFSCORRUPTED is
    // left for blocks whose checksum matches but whose contents are wrong.
    if (!xfs_btree_short_block_verify_crc(bp)) {
        xfs_buf_verifier_error(bp, -EFSBADCRC, xfs_this_address);
        return;
    }
    xfs_failaddr_t fa = allocbt_verify(bp);
    if (fa) xfs_buf_verifier_error(bp, -EFSCORRUPTED, fa);
}

static void allocbt_write_verify(xfs_buf *bp) {
    // A block that fails the check gets an error instead of a new checksum; otherwise bad contents
    // would reach disk looking valid. The checksum comes last because it must cover the final
    // contents.
    xfs_failaddr_t fa = allocbt_verify(bp);
    if (fa) {
        xfs_buf_verifier_error(bp, -EFSCORRUPTED, fa);
        return;
    }
    xfs_btree_short_block_calc_crc(bp);
}

const xfs_buf_ops xfs_bnobt_buf_ops = {
    "xfs_bnobt", {{xfs_magic32(xfs_abtb_magic), xfs_magic32(xfs_abtb_crc_magic)}},
    allocbt_read_verify, allocbt_write_verify, allocbt_verify,
};
const xfs_buf_ops xfs_cntbt_buf_ops = {
    "xfs_cntbt", {{xfs_magic32(xfs_abtc_magic), xfs_magic32(xfs_abtc_crc_magic)}},
    allocbt_read_verify, allocbt_write_verify, allocbt_verify,
};

// ---- operations slots ---------------------------------------------------------

static int allocbt_which(const xfs_btree_cur *cur) { return cur->bc_ops == &xfs_bnobt_ops ? 0 : 1; }

static xfs_agf *cursor_agf(xfs_btree_cur *cur) {
    return static_cast<xfs_agf *>(cur->bc_ag.agbp->b_addr);
}

// The duplicate starts unpositioned and takes its own hold on the AG.
static xfs_btree_cur *xfs_bnobt_cursor_dup(xfs_btree_cur *cur) {
    return xfs_bnobt_init_cursor(cur->bc_mount, cur->bc_trans, cur->bc_ag.agbp, to_perag(cur->bc_group));
}
static xfs_btree_cur *xfs_cntbt_cursor_dup(xfs_btree_cur *cur) {
    return xfs_cntbt_init_cursor(cur->bc_mount, cur->bc_trans, cur->bc_ag.agbp, to_perag(cur->bc_group));
}

// Called when the btree gains or loses its top level; inc is the signed change in height. The sum
// is done in signed arithmetic, so height 3 with inc -1 gives 2. The per-AG height must move with
// the AGF's, as the verifier and the free-list length are computed from it.
static void allocbt_root_set(xfs_btree_cur *cur, const xfs_btree_ptr *ptr, int inc) {
    int which = allocbt_which(cur);
    xfs_agf *agf = cursor_agf(cur);
    agf->agf_roots[which] = ptr->s;
    agf->agf_levels[which].set(uint32_t(int32_t(agf->agf_levels[which].get()) + inc));
    to_perag(cur->bc_group)->pagf_levels[which] += inc;
    xfs_agf_log_fields(cur->bc_trans, cur->bc_ag.agbp, xfs_agf_roots_bit | xfs_agf_levels_bit);
}

static int allocbt_block_alloc(xfs_btree_cur *cur, const xfs_btree_ptr *, xfs_btree_ptr *newp, int *stat) {
    uint32_t bno;
    int error = xfs_alloc_get_freelist(to_perag(cur->bc_group), cur->bc_trans, cur->bc_ag.agbp, &bno, 1);
    if (error) return error;
    // An empty free list is not an error: stat 0 tells the btree code that no block was to be had.
    if (bno == nullagblock) {
        *stat = 0;
        return 0;
    }
    xfs_allocbt_blks_add(cur->bc_mount, 1);
    newp->s.set(bno);
    *stat = 1;
    return 0;
}

static int allocbt_block_free(xfs_btree_cur *cur, xfs_buf *bp) {
    xfs_mount *mp = cur->bc_mount;
    // Turns the disk address into a filesystem block and keeps the remainder within its AG. With 8
    // sectors to a block (shift 3) and 1000 blocks to an AG, address 16040 is block 2005, which is
    // block 5 of AG 2.
    uint32_t bno = uint32_t((uint64_t(xfs_buf_daddr(bp)) >> mp->m_blkbb_log) % mp->m_sb.sb_agblocks);
    int error = xfs_alloc_put_freelist(to_perag(cur->bc_group), cur->bc_trans, cur->bc_ag.agbp, nullptr, bno, 1);
    if (error) return error;
    xfs_allocbt_blks_add(mp, -1);
    return 0;
}

static int allocbt_minrecs(xfs_btree_cur *cur, int level) { return int(cur->bc_mount->m_alloc_mnr[level != 0]); }
static int allocbt_maxrecs(xfs_btree_cur *cur, int level) { return int(cur->bc_mount->m_alloc_mxr[level != 0]); }

// Key and record have the same layout, so the low key is a plain copy of all 8 bytes.
static void allocbt_key_from_rec(xfs_btree_key *key, const xfs_btree_rec *rec) {
    memcpy(key->raw, rec->raw, 8);
}

static void allocbt_rec_from_cursor(xfs_btree_cur *cur, xfs_btree_rec *rec) {
    put_be32(rec->raw, cur->bc_rec.a.ar_startblock);
    put_be32(rec->raw + 4, cur->bc_rec.a.ar_blockcount);
}

static void allocbt_root_ptr(xfs_btree_cur *cur, xfs_btree_ptr *ptr) {
    ptr->s = cursor_agf(cur)->agf_roots[allocbt_which(cur)];
}

// The high key is the last block the record covers: start 100 with count 5 gives 104. The count
// half is zeroed because this btree's comparisons look at the start alone.
static void bnobt_high_key(xfs_btree_key *key, const xfs_btree_rec *rec) {
    uint32_t start = get_be32(rec->raw), count = get_be32(rec->raw + 4);
    put_be32(key->raw, start + count - 1);
    put_be32(key->raw + 4, 0);
}

// Keeps the length and zeroes the start, the reverse of the by-start btree's choice.
static void cntbt_high_key(xfs_btree_key *key, const xfs_btree_rec *rec) {
    put_be32(key->raw, 0);
    memcpy(key->raw + 4, rec->raw + 4, 4);
}

// Negative when the key sorts before the record sought, positive when after. Widening to 64 bits
// first keeps the sign right for 32-bit values that are far apart.
static int64_t bnobt_key_cmp_cursor(xfs_btree_cur *cur, const xfs_btree_key *key) {
    return int64_t(get_be32(key->raw)) - int64_t(cur->bc_rec.a.ar_startblock);
}

static int64_t bnobt_keys_cmp(xfs_btree_cur *, const xfs_btree_key *a, const xfs_btree_key *b,
                              const xfs_btree_key *) {
    return int64_t(get_be32(a->raw)) - int64_t(get_be32(b->raw));
}

// Length decides and the start only breaks ties: a key of length 8 at block 50 against a sought
// length 8 at block 10 gives 40, while a key of length 7 sorts first wherever it starts.
static int64_t cntbt_key_cmp_cursor(xfs_btree_cur *cur, const xfs_btree_key *key) {
    int64_t d = int64_t(get_be32(key->raw + 4)) - int64_t(cur->bc_rec.a.ar_blockcount);
    if (d) return d;
    return int64_t(get_be32(key->raw)) - int64_t(cur->bc_rec.a.ar_startblock);
}

static int64_t cntbt_keys_cmp(xfs_btree_cur *, const xfs_btree_key *a, const xfs_btree_key *b,
                              const xfs_btree_key *) {
    int64_t d = int64_t(get_be32(a->raw + 4)) - int64_t(get_be32(b->raw + 4));
    if (d) return d;
    return int64_t(get_be32(a->raw)) - int64_t(get_be32(b->raw));
}

static int bnobt_keys_ordered(xfs_btree_cur *, const xfs_btree_key *a, const xfs_btree_key *b) {
    return get_be32(a->raw) < get_be32(b->raw);
}

// Stricter than the key test, for extents may not overlap. A record at 100 of length 5 may be
// followed by one at 105 but not at 104. The 64-bit sum cannot wrap.
static int bnobt_recs_ordered(xfs_btree_cur *, const xfs_btree_rec *a, const xfs_btree_rec *b) {
    return uint64_t(get_be32(a->raw)) + get_be32(a->raw + 4) <= get_be32(b->raw);
}

// The order is strict, so two identical records count as out of order.
static int cntbt_ordered(const uint8_t *a, const uint8_t *b) {
    uint32_t ca = get_be32(a + 4), cb = get_be32(b + 4);
    return ca < cb || (ca == cb && get_be32(a) < get_be32(b));
}
static int cntbt_keys_ordered(xfs_btree_cur *, const xfs_btree_key *a, const xfs_btree_key *b) {
    return cntbt_ordered(a->raw, b->raw);
}
static int cntbt_recs_ordered(xfs_btree_cur *, const xfs_btree_rec *a, const xfs_btree_rec *b) {
    return cntbt_ordered(a->raw, b->raw);
}

// Compares the block after a with b: keys 104 and 105 are contiguous, 104 and 110 leave a gap, 104
// and 104 overlap. The 64-bit increment keeps the highest block number from wrapping to 0.
static int bnobt_keys_contiguity(xfs_btree_cur *, const xfs_btree_key *a, const xfs_btree_key *b,
                                 const xfs_btree_key *) {
    uint64_t x = uint64_t(get_be32(a->raw)) + 1, y = get_be32(b->raw);
    if (x < y) return xbtree_key_gap;
    return x == y ? xbtree_key_contiguous : xbtree_key_overlap;
}

const xfs_btree_ops xfs_bnobt_ops = {
    "bno", xfs_btree_type_ag, 0, 8, 4, 8, 2, 0x10,
    xfs_bnobt_cursor_dup, nullptr, allocbt_root_set, allocbt_block_alloc, allocbt_block_free,
    allocbt_minrecs, allocbt_maxrecs, nullptr, allocbt_key_from_rec, allocbt_rec_from_cursor,
    allocbt_root_ptr, bnobt_high_key, bnobt_key_cmp_cursor, bnobt_keys_cmp, &xfs_bnobt_buf_ops,
    bnobt_keys_ordered, bnobt_recs_ordered, bnobt_keys_contiguity,
};

// Differs from the by-start table in its high key and ordering slots. The contiguity slot is
// empty, since neighbours in length order need not be neighbours on disk.
const xfs_btree_ops xfs_cntbt_ops = {
    "cnt", xfs_btree_type_ag, 0, 8, 4, 8, 2, 0x20,
    xfs_cntbt_cursor_dup, nullptr, allocbt_root_set, allocbt_block_alloc, allocbt_block_free,
    allocbt_minrecs, allocbt_maxrecs, nullptr, allocbt_key_from_rec, allocbt_rec_from_cursor,
    allocbt_root_ptr, cntbt_high_key, cntbt_key_cmp_cursor, cntbt_keys_cmp, &xfs_cntbt_buf_ops,
    cntbt_keys_ordered, cntbt_recs_ordered, nullptr,
};

// ---- cursors and geometry ----------------------------------------------------

static xfs_btree_cur *allocbt_init_cursor(xfs_mount *mp, xfs_trans *tp, xfs_buf *agbp,
                                          xfs_perag *pag, const xfs_btree_ops *ops, int which) {
    xfs_btree_cur *cur = xfs_btree_alloc_cursor(mp, tp, ops, uint8_t(mp->m_alloc_maxlevels),
                                                allocbt_cur_cache);
    // Every cursor takes its own reference to the AG, so it does not depend on the caller keeping
    // one.
    cur->bc_group = xfs_group_hold(&pag->pag_group);
    cur->bc_ag.agbp = agbp;
    // A caller may pass no AGF buffer, as there is then no current height to read.
    if (agbp)
        cur->bc_nlevels = uint8_t(static_cast<xfs_agf *>(agbp->b_addr)->agf_levels[which].get());
    return cur;
}

xfs_btree_cur *xfs_bnobt_init_cursor(xfs_mount *mp, xfs_trans *tp, xfs_buf *agbp, xfs_perag *pag) {
    return allocbt_init_cursor(mp, tp, agbp, pag, &xfs_bnobt_ops, xfs_btnum_bno);
}

xfs_btree_cur *xfs_cntbt_init_cursor(xfs_mount *mp, xfs_trans *tp, xfs_buf *agbp, xfs_perag *pag) {
    return allocbt_init_cursor(mp, tp, agbp, pag, &xfs_cntbt_ops, xfs_btnum_cnt);
}

unsigned xfs_allocbt_maxlevels_limit() {
    // These are the fewest entries in a leaf and in a node, which give the tallest btree. Dividing
    // 2^30 records by 31 and then repeatedly by 20, rounding up, reaches a single block at level
    // 7.
    static const uint32_t minrecs[2] = {31, 20};
    return xfs_btree_compute_maxlevels(minrecs, uint64_t(1) << 30);
}

int xfs_allocbt_cur_init_cache() {
    // One cache serves both btrees and every mount, so its objects are sized by the fixed limit
    // and not by one mount's height.
    allocbt_cur_cache = xfs_item_cache_create(
        "xfs_bnobt_cur", uint32_t(xfs_btree_cur_sizeof(xfs_allocbt_maxlevels_limit())), 0, 0, nullptr);
    return allocbt_cur_cache ? 0 : -ENOMEM;
}

void xfs_allocbt_cur_destroy_cache() {
    if (allocbt_cur_cache) xfs_item_cache_destroy(allocbt_cur_cache);
    // Clearing the pointer makes a second call do nothing.
    allocbt_cur_cache = nullptr;
}

// A leaf entry is an 8-byte record; a node entry is an 8-byte key plus a 4-byte pointer. With a
// 56-byte header, a 4096-byte block holds 505 records or 336 node entries.
unsigned xfs_allocbt_block_capacity(const xfs_mount *mp, unsigned blocklen, bool leaf) {
    unsigned len = blocklen - unsigned(xfs_has_crc(mp) ? xfs_btree_sblock_crc_len : xfs_btree_sblock_len);
    return leaf ? len / 8 : len / 12;
}

void xfs_allocbt_compute_maxlevels(xfs_mount *mp) {
    // Free extents that touch are merged, so the worst case is every other block free: 1001 blocks
    // give at most 501 records. The minimum fill per block then yields the greatest height.
    mp->m_alloc_maxlevels =
        xfs_btree_compute_maxlevels(mp->m_alloc_mnr, (uint64_t(mp->m_sb.sb_agblocks) + 1) / 2);
}

uint64_t xfs_allocbt_block_count(const xfs_mount *mp, uint64_t records) {
    return xfs_btree_calc_block_count(mp->m_alloc_mnr, records);
}

void xfs_alloc_rec_unpack(const xfs_alloc_rec *rec, xfs_alloc_rec_incore *irec) {
    irec->ar_startblock = rec->ar_startblock.get();
    irec->ar_blockcount = rec->ar_blockcount.get();
}

xfs_failaddr_t xfs_alloc_check_rec(const xfs_perag *pag, const xfs_alloc_rec_incore *irec) {
    const xfs_group *xg = &pag->pag_group;
    if (irec->ar_blockcount == 0) return xfs_this_address;
    if (irec->ar_startblock >= xg->xg_block_count || irec->ar_startblock < xg->xg_min_block)
        return xfs_this_address;
    // The sum may wrap in 32 bits, hence the test of last against the start: start 10 with count
    // 0xFFFFFFFF gives last 8 and is refused. Without wrapping, start 990 and count 20 in a group
    // of 1000 blocks end at 1009 and fail the upper bound.
    uint32_t last = irec->ar_startblock + irec->ar_blockcount - 1;
    if (last < irec->ar_startblock || last >= xg->xg_block_count || last < xg->xg_min_block)
        return xfs_this_address;
    return nullptr;
}

// ---- record helpers ------------------------------------------------------------

static int alloc_lookup(xfs_btree_cur *cur, int dir, uint32_t bno, uint32_t len, int *stat) {
    cur->bc_rec.a.ar_startblock = bno;
    cur->bc_rec.a.ar_blockcount = len;
    int error = xfslib_btree_lookup(cur, dir, stat);
    // The active flag follows the latest lookup, so a miss also clears a flag left by an earlier
    // hit.
    if (*stat == 1)
        cur->bc_flags |= xfs_btree_alloc_active;
    else
        cur->bc_flags &= ~xfs_btree_alloc_active;
    return error;
}

int xfs_alloc_lookup_eq(xfs_btree_cur *cur, uint32_t bno, uint32_t len, int *stat) {
    return alloc_lookup(cur, xfs_lookup_eq, bno, len, stat);
}
int xfs_alloc_lookup_ge_rec(xfs_btree_cur *cur, uint32_t bno, uint32_t len, int *stat) {
    return alloc_lookup(cur, xfs_lookup_ge, bno, len, stat);
}
int xfs_alloc_lookup_le_rec(xfs_btree_cur *cur, uint32_t bno, uint32_t len, int *stat) {
    return alloc_lookup(cur, xfs_lookup_le, bno, len, stat);
}

// Logs the record, marks the btree sick and returns -EFSCORRUPTED, so a caller can return the
// result directly.
static int report_bad_rec(xfs_btree_cur *cur, const xfs_alloc_rec_incore *irec, xfs_failaddr_t fa) {
    xfs_message(xfs_msg_alert, "%sbt record corruption in AG %d detected at %p!", cur->bc_ops->name,
                int(cur->bc_group->xg_gno), fa);
    xfs_message(xfs_msg_alert, "start block 0x%x block count 0x%x", irec->ar_startblock,
                irec->ar_blockcount);
    xfs_health_mark_btree(cur);
    return -EFSCORRUPTED;
}

int xfs_alloc_read_rec(xfs_btree_cur *cur, uint32_t *bno, uint32_t *len, int *stat) {
    xfs_btree_rec *rec;
    xfs_btree_get_rec(cur, &rec, stat);
    // With no record under the cursor the call still returns 0 and leaves bno and len untouched,
    // so callers must test stat before using them.
    if (!*stat) return 0;
    xfs_alloc_rec_incore irec;
    xfs_alloc_rec_unpack(reinterpret_cast<const xfs_alloc_rec *>(rec), &irec);
    xfs_failaddr_t fa = xfs_alloc_check_rec(to_perag(cur->bc_group), &irec);
    if (fa) return report_bad_rec(cur, &irec, fa);
    *bno = irec.ar_startblock;
    *len = irec.ar_blockcount;
    return 0;
}

// Overwrites the record under the cursor, which must already be positioned. The new values must
// still sort between the record's neighbours.
int xfs_alloc_update_rec(xfs_btree_cur *cur, uint32_t bno, uint32_t len) {
    xfs_btree_rec rec;
    put_be32(rec.raw, bno);
    put_be32(rec.raw + 4, len);
    return xfs_btree_update_record(cur, &rec);
}

int xfs_alloc_refresh_longest(xfs_btree_cur *cnt_cur) {
    xfs_perag *pag = to_perag(cnt_cur->bc_group);
    // All ones is the greatest possible length and start, so a less-or-equal lookup lands on the
    // last record, which is the longest extent. This moves the cursor and overwrites its search
    // record.
    memset(&cnt_cur->bc_rec, 0xFF, sizeof cnt_cur->bc_rec);
    int stat;
    int error = xfslib_btree_lookup(cnt_cur, xfs_lookup_le, &stat);
    if (error) return error;
    uint32_t longest = 0;
    // An empty btree finds nothing, and the longest extent stays 0.
    if (stat) {
        xfs_btree_rec *rec;
        xfs_btree_get_rec(cnt_cur, &rec, &stat);
        // The lookup has just reported a record here, so failing to fetch it means the btree is
        // damaged.
        if (!stat) {
            xfs_warn_corrupt(cnt_cur->bc_mount, true, "(!stat)", "xfs_cntbt_longest", 516);
            xfs_health_mark_btree(cnt_cur);
            return -EFSCORRUPTED;
        }
        longest = get_be32(rec->raw + 4);
    }
    pag->pagf_longest = longest;
    cursor_agf(cnt_cur)->agf_longest.set(longest);
    xfs_agf_log_fields(cnt_cur->bc_trans, cnt_cur->bc_ag.agbp, xfs_agf_longest_bit);
    return 0;
}

// ---- queries -----------------------------------------------------------------------

struct alloc_query {
    // The generic query passes on a single pointer, so the caller's callback and its argument
    // travel together in this struct.
    xfs_alloc_query_fn fn;
    void *priv;
};

// Checks each record before the callback sees it; the callback's return value goes back to the
// btree walk unchanged.
static int xfs_alloc_query_range_step(xfs_btree_cur *cur, const xfs_btree_rec *rec, void *priv) {
    alloc_query *q = static_cast<alloc_query *>(priv);
    xfs_alloc_rec_incore irec;
    xfs_alloc_rec_unpack(reinterpret_cast<const xfs_alloc_rec *>(rec), &irec);
    xfs_failaddr_t fa = xfs_alloc_check_rec(to_perag(cur->bc_group), &irec);
    if (fa) return report_bad_rec(cur, &irec, fa);
    return q->fn(cur, &irec, q->priv);
}

int xfs_alloc_walk_range(xfs_btree_cur *cur, const xfs_alloc_rec_incore *low,
                         const xfs_alloc_rec_incore *high, xfs_alloc_query_fn fn, void *priv) {
    xfs_btree_irec lo{}, hi{};
    lo.a = *low;
    hi.a = *high;
    // Lives on the stack, which is enough because the query finishes before this function returns.
    alloc_query q{fn, priv};
    return xfs_btree_query_range(cur, &lo, &hi, xfs_alloc_query_range_step, &q);
}

int xfs_alloc_walk_all(xfs_btree_cur *cur, xfs_alloc_query_fn fn, void *priv) {
    alloc_query q{fn, priv};
    return xfs_btree_query_all(cur, xfs_alloc_query_range_step, &q);
}

int xfs_alloc_range_coverage(xfs_btree_cur *cur, uint32_t bno, uint32_t len, int *outcome) {
    xfs_btree_irec lo{}, hi{};
    // Only start blocks are set, so the cursor must be on the by-start btree, the one with a
    // contiguity slot. len must be at least 1, as the range ends at its last block: 100 with
    // length 5 covers 100 to 104.
    lo.a.ar_startblock = bno;
    hi.a.ar_startblock = bno + len - 1;
    return xfs_btree_range_coverage(cur, &lo, &hi, nullptr, outcome);
}

void xfs_allocbt_commit_staged(xfs_btree_cur *cur, xfs_trans *tp, xfs_buf *agbp) {
    xfs_agf *agf = static_cast<xfs_agf *>(agbp->b_addr);
    // The new root and height are read from the staging root before the final call ends the
    // staging. The per-AG height is set as well, or the verifier would judge the new blocks by the
    // old height.
    const xfs_btree_ag_fakeroot *afake = cur->bc_ag.afake;
    int which = allocbt_which(cur);
    agf->agf_roots[which].set(afake->af_root);
    agf->agf_levels[which].set(afake->af_levels);
    to_perag(cur->bc_group)->pagf_levels[which] = uint8_t(afake->af_levels);
    xfs_agf_log_fields(tp, agbp, xfs_agf_roots_bit | xfs_agf_levels_bit);
    xfs_btree_commit_ag_fakeroot(cur, tp, agbp);
}

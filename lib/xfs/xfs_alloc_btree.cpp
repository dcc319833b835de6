// Free-space btrees: operations records, block verifiers, cursors and
// geometry. Changing the btrees (root changes, block allocation) needs the
// allocator and transactions, which are not built yet.
#include "xfs_alloc_btree.h"

#include "xfs_ag.h"
#include "xfs_buf.h"
#include "xfs_mount.h"
#include "xfs_report.h"
#include "xfs_util.h"

#include <cstring>

// Describes two btrees over the same free extents: one ordered by start block, the other by length
// and then start block. Both share the verifiers and most operation slots, with allocbt_which
// picking index 0 or 1 into the roots and levels of the allocation group header. The generic btree
// code calls the slots through a cursor, which is taken from this cache, so
// xfs_allocbt_cur_init_cache must run before the first cursor is made. The record limits per block
// must be set before the maximum height is computed, and both before blocks are verified.
static xfs_item_cache *allocbt_cur_cache;

// ---- verifiers ----------------------------------------------------------------

static xfs_failaddr_t allocbt_verify(xfs_buf *bp) {
    xfs_mount *mp = bp->b_mount;
    const xfs_btree_block *block = static_cast<const xfs_btree_block *>(bp->b_addr);
    // The magic is compared in its stored byte order, against the values the buffer's operations
    // hold in that same order.
    if (!xfs_verify_magic(bp, xfs_raw32(block->s.bb_magic.raw)))
        return xfs_this_address;
    if (xfs_has_crc(mp)) {
        xfs_failaddr_t fa = xfs_btree_short_block_verify_v5(bp);
        if (fa) return fa;
    }
    unsigned level = block->s.bb_level.get();
    const xfs_perag *pag = bp->b_group ? to_perag(bp->b_group) : nullptr;
    // Once the group header has been read, the tree's actual height is known and gives the tighter
    // bound; before that only the mount's maximum can be used. Levels count from 0, so a tree of
    // height 2 has levels 0 and 1, and a block claiming level 2 fails.
    if (pag && (pag->pag_opstate & xfs_pagstate_agf_init)) {
        // Both trees use this function, so the buffer's operations tell which height applies. Slot
        // 0 of the magic table identifies the tree even when the block itself carries the
        // checksummed magic.
        int btnum = bp->b_ops->magic[0] == xfs_magic32(xfs_abtc_magic) ? xfs_btnum_cnt : xfs_btnum_bno;
        if (level >= pag->pagf_levels[btnum]) return xfs_this_address;
    } else if (level >= mp->m_alloc_maxlevels) {
        return xfs_this_address;
    }
    // Index 0 is the limit for leaf records, index 1 the one for all higher levels.
    return xfs_btree_short_block_verify(bp, mp->m_alloc_mxr[level != 0]);
}

// The checksum is tested first, and a mismatch ends the check, so damaged bytes are reported as
// -EFSBADCRC and not as a structure error.
static void allocbt_read_verify(xfs_buf *bp) {
    if (!xfs_btree_short_block_verify_crc(bp)) {
        xfs_buf_verifier_error(bp, -EFSBADCRC, xfs_this_address);
        return;
    }
    xfs_failaddr_t fa = allocbt_verify(bp);
    if (fa) xfs_buf_verifier_error(bp, -EFSCORRUPTED, fa);
}

static void allocbt_write_verify(xfs_buf *bp) {
    // The structure is checked before the checksum is computed, so a corrupt block never gets a
    // fresh, valid checksum.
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

// Needs a cursor with a header buffer. allocbt_init_cursor also accepts a null one, but slots that
// reach the header through here cannot be used on such a cursor.
static xfs_agf *cursor_agf(xfs_btree_cur *cur) {
    return static_cast<xfs_agf *>(cur->bc_ag.agbp->b_addr);
}

static xfs_btree_cur *bnobt_dup(xfs_btree_cur *cur) {
    return xfs_bnobt_init_cursor(cur->bc_mount, cur->bc_trans, cur->bc_ag.agbp, to_perag(cur->bc_group));
}
static xfs_btree_cur *cntbt_dup(xfs_btree_cur *cur) {
    return xfs_cntbt_init_cursor(cur->bc_mount, cur->bc_trans, cur->bc_ag.agbp, to_perag(cur->bc_group));
}

// Updates the header and the in-memory height together, because allocbt_verify tests blocks
// against the in-memory one; a stale value would make it reject a new root. inc is signed: a
// height of 3 with -1 becomes 2.
static void allocbt_root_set(xfs_btree_cur *cur, const xfs_btree_ptr *ptr, int inc) {
    int which = allocbt_which(cur);
    xfs_agf *agf = cursor_agf(cur);
    agf->agf_roots[which] = ptr->s;
    agf->agf_levels[which].set(uint32_t(int32_t(agf->agf_levels[which].get()) + inc));
    to_perag(cur->bc_group)->pagf_levels[which] += inc;
}

static int allocbt_block_alloc(xfs_btree_cur *, const xfs_btree_ptr *, xfs_btree_ptr *, int *stat) {
    *stat = 0;
    return -EOPNOTSUPP;
}
static int allocbt_block_free(xfs_btree_cur *, xfs_buf *) { return -EOPNOTSUPP; }

static int allocbt_minrecs(xfs_btree_cur *cur, int level) { return int(cur->bc_mount->m_alloc_mnr[level != 0]); }
static int allocbt_maxrecs(xfs_btree_cur *cur, int level) { return int(cur->bc_mount->m_alloc_mxr[level != 0]); }

// A key has the same layout as a record, start block then length, both big-endian, so the 8 bytes
// are copied without conversion.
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

// The highest block the record covers: start 100 with length 8 gives 107. The length must not be
// 0, or the result would be the block before the start. The second word is 0, since this tree's
// comparisons look at the start block only.
static void bnobt_high_key(xfs_btree_key *key, const xfs_btree_rec *rec) {
    uint32_t start = get_be32(rec->raw), count = get_be32(rec->raw + 4);
    put_be32(key->raw, start + count - 1);
    put_be32(key->raw + 4, 0);
}

// Keeps the length, the leading part of this tree's order, and sets the start block to 0.
static void cntbt_high_key(xfs_btree_key *key, const xfs_btree_rec *rec) {
    put_be32(key->raw, 0);
    memcpy(key->raw + 4, rec->raw + 4, 4);
}

// Negative when the key sorts before the cursor's record. The subtraction is done in 64 bits
// because a difference of two unsigned 32-bit values does not fit in 32 signed bits.
static int64_t bnobt_key_cmp_cursor(xfs_btree_cur *cur, const xfs_btree_key *key) {
    return int64_t(get_be32(key->raw)) - int64_t(cur->bc_rec.a.ar_startblock);
}

static int64_t bnobt_keys_cmp(xfs_btree_cur *, const xfs_btree_key *a, const xfs_btree_key *b,
                              const xfs_btree_key *) {
    return int64_t(get_be32(a->raw)) - int64_t(get_be32(b->raw));
}

// The length decides and the start block breaks ties: a key of length 8 at 200 against a record of
// length 8 at 100 gives 100, so the key sorts later.
static int64_t cntbt_key_cmp_cursor(xfs_btree_cur *cur, const xfs_btree_key *key) {
    int64_t d = int64_t(get_be32(key->raw + 4)) - int64_t(cur->bc_rec.a.ar_blockcount);
    if (d) return d;
    return int64_t(get_be32(key->raw)) - int64_t(cur->bc_rec.a.ar_startblock);
}

// Same order as cntbt_key_cmp_cursor, between two keys. The unnamed last argument is ignored, so
// both fields always take part.
static int64_t cntbt_keys_cmp(xfs_btree_cur *, const xfs_btree_key *a, const xfs_btree_key *b,
                              const xfs_btree_key *) {
    int64_t d = int64_t(get_be32(a->raw + 4)) - int64_t(get_be32(b->raw + 4));
    if (d) return d;
    return int64_t(get_be32(a->raw)) - int64_t(get_be32(b->raw));
}

static int bnobt_keys_ordered(xfs_btree_cur *, const xfs_btree_key *a, const xfs_btree_key *b) {
    return get_be32(a->raw) < get_be32(b->raw);
}

// A record must end at or before the start of the next: 8 blocks at 100 may be followed by 108 but
// not by 107. The sum is 64 bits wide, so an extent at the top of the range cannot wrap and look
// ordered.
static int bnobt_recs_ordered(xfs_btree_cur *, const xfs_btree_rec *a, const xfs_btree_rec *b) {
    return uint64_t(get_be32(a->raw)) + get_be32(a->raw + 4) <= get_be32(b->raw);
}

// Strict order by length, then start block. Extents of equal length are fine as long as their
// starts rise; two identical entries are out of order.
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

static int bnobt_keys_contiguity(xfs_btree_cur *, const xfs_btree_key *a, const xfs_btree_key *b,
                                 const xfs_btree_key *) {
    // Widened before adding 1, so the highest 32-bit block does not wrap to 0. With a at 107, a b
    // of 108 is contiguous, 109 leaves a gap and 107 overlaps.
    uint64_t x = uint64_t(get_be32(a->raw)) + 1, y = get_be32(b->raw);
    if (x < y) return xbtree_key_gap;
    return x == y ? xbtree_key_contiguous : xbtree_key_overlap;
}

const xfs_btree_ops xfs_bnobt_ops = {
    "bno", xfs_btree_type_ag, 0, 8, 4, 8, 2, 0x10,
    bnobt_dup, nullptr, allocbt_root_set, allocbt_block_alloc, allocbt_block_free,
    allocbt_minrecs, allocbt_maxrecs, nullptr, allocbt_key_from_rec, allocbt_rec_from_cursor,
    allocbt_root_ptr, bnobt_high_key, bnobt_key_cmp_cursor, bnobt_keys_cmp, &xfs_bnobt_buf_ops,
    bnobt_keys_ordered, bnobt_recs_ordered, bnobt_keys_contiguity,
};

// The initialisers are positional and must follow the member order of xfs_btree_ops. The last
// slot, the contiguity test, is null here: neighbours in length order need not be neighbours on
// disk.
const xfs_btree_ops xfs_cntbt_ops = {
    "cnt", xfs_btree_type_ag, 0, 8, 4, 8, 2, 0x20,
    cntbt_dup, nullptr, allocbt_root_set, allocbt_block_alloc, allocbt_block_free,
    allocbt_minrecs, allocbt_maxrecs, nullptr, allocbt_key_from_rec, allocbt_rec_from_cursor,
    allocbt_root_ptr, cntbt_high_key, cntbt_key_cmp_cursor, cntbt_keys_cmp, &xfs_cntbt_buf_ops,
    cntbt_keys_ordered, cntbt_recs_ordered, nullptr,
};

// ---- cursors and geometry ----------------------------------------------------

static xfs_btree_cur *allocbt_init_cursor(xfs_mount *mp, xfs_trans *tp, xfs_buf *agbp,
                                          xfs_perag *pag, const xfs_btree_ops *ops, int which) {
    xfs_btree_cur *cur = xfs_btree_alloc_cursor(mp, tp, ops, uint8_t(mp->m_alloc_maxlevels),
                                                allocbt_cur_cache);
    // The cursor takes its own hold on the group. With a null header buffer the number of levels
    // is not set here, so the caller has to supply it before walking the tree.
    cur->bc_group = xfs_group_hold(&pag->pag_group);
    cur->bc_ag.agbp = agbp;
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

// A height bound that needs no mount: it assumes fixed small record counts per block and 2^30
// records. The cursor cache is sized by it.
unsigned xfs_allocbt_maxlevels_limit() {
    static const uint32_t minrecs[2] = {31, 20};
    return xfs_btree_compute_maxlevels(minrecs, uint64_t(1) << 30);
}

// Every cursor from this cache has room for the tallest tree of the limit above, whatever the
// mount's geometry. Returns 0 or -ENOMEM.
int xfs_allocbt_cur_init_cache() {
    allocbt_cur_cache = xfs_item_cache_create(
        "xfs_bnobt_cur", uint32_t(xfs_btree_cur_sizeof(xfs_allocbt_maxlevels_limit())), 0, 0, nullptr);
    return allocbt_cur_cache ? 0 : -ENOMEM;
}

void xfs_allocbt_cur_destroy_cache() {
    if (allocbt_cur_cache) xfs_item_cache_destroy(allocbt_cur_cache);
    // Cleared so that a second call does nothing.
    allocbt_cur_cache = nullptr;
}

// A leaf entry takes 8 bytes, a node entry 12: an 8-byte key and a 4-byte pointer. With 4040 bytes
// left after the header that is 505 records or 336 pairs. blocklen must exceed the header, as the
// subtraction is unsigned.
unsigned xfs_allocbt_block_capacity(const xfs_mount *mp, unsigned blocklen, bool leaf) {
    unsigned len = blocklen - unsigned(xfs_has_crc(mp) ? xfs_btree_sblock_crc_len : xfs_btree_sblock_len);
    return leaf ? len / 8 : len / 12;
}

void xfs_allocbt_compute_maxlevels(xfs_mount *mp) {
    // The most free extents arise when every second block is free, since adjacent free blocks form
    // one record: 5 blocks hold at most 3. Minimum fill then gives the tallest tree. The count is
    // widened first, so adding 1 cannot wrap.
    mp->m_alloc_maxlevels =
        xfs_btree_compute_maxlevels(mp->m_alloc_mnr, (uint64_t(mp->m_sb.sb_agblocks) + 1) / 2);
}

// Works with the minimum fill of each block, so the result is for the most thinly filled tree.
uint64_t xfs_allocbt_block_count(const xfs_mount *mp, uint64_t records) {
    return xfs_btree_calc_block_count(mp->m_alloc_mnr, records);
}

void xfs_alloc_rec_unpack(const xfs_alloc_rec *rec, xfs_alloc_rec_incore *irec) {
    irec->ar_startblock = rec->ar_startblock.get();
    irec->ar_blockcount = rec->ar_blockcount.get();
}

// Returns null for a record that lies wholly inside the group's usable range, otherwise the
// address of the failed check.
xfs_failaddr_t xfs_alloc_check_rec(const xfs_perag *pag, const xfs_alloc_rec_incore *irec) {
    const xfs_group *xg = &pag->pag_group;
    // Tested first, because a length of 0 would put the last block one before the start.
    if (irec->ar_blockcount == 0) return xfs_this_address;
    if (irec->ar_startblock >= xg->xg_block_count || irec->ar_startblock < xg->xg_min_block)
        return xfs_this_address;
    uint32_t last = irec->ar_startblock + irec->ar_blockcount - 1;
    // The first comparison catches a sum that wrapped past 32 bits. In a group of 107 blocks, 8
    // blocks at 100 end at block 107 and are rejected, while 7 blocks end at 106 and pass.
    if (last < irec->ar_startblock || last >= xg->xg_block_count || last < xg->xg_min_block)
        return xfs_this_address;
    return nullptr;
}

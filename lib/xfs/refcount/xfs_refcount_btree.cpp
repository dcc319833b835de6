// Reference-count btree geometry, record decoding and checks, operations
// record, verifier and cursor cache.
#include "xfs_refcount_btree.h"

#include <cstring>

#include "ag/xfs_ag_resv.h"
#include "ag/xfs_agf.h"
#include "alloc/xfs_alloc.h"
#include "alloc/xfs_rmap_btree.h"
#include "base/xfs_report.h"
#include "base/xfs_util.h"
#include "buffers/xfs_buf.h"
#include "format/xfs_ag.h"
#include "format/xfs_mount.h"
#include "trans/xfs_trans.h"

// Describes the reference-count btree to the generic btree code: block geometry, record and key
// encoding, ordering rules, and the hooks that move the root and allocate or free blocks. A cursor
// takes the tree height from the AGF buffer it is given, and the hooks write root, height and
// block count back to that buffer and log them. The start word of a record carries the domain in
// its top bit, so one tree holds shared extents first and staging extents after them. The buffer
// verifier checks blocks on read and on write.
static xfs_item_cache *refcbt_cur_cache;

// Byte offsets into the on-disk AGF. The block count, root and level there are big-endian 32-bit
// words.
constexpr size_t agf_refcount_blocks_off = 84, agf_refcount_root_off = 88,
                 agf_refcount_level_off = 92;

// A leaf entry is a 12-byte record; an inner entry is a 4-byte key plus a 4-byte pointer. With
// 4096-byte blocks and a 56-byte header, 4040 bytes remain, which gives 336 records or 505 key and
// pointer pairs.
unsigned xfs_refcountbt_maxrecs(const xfs_mount *, unsigned blocklen, bool leaf) {
    unsigned len = blocklen - unsigned(xfs_btree_sblock_crc_len);
    return leaf ? len / 12 : len / 8;
}

// The worst case is one record for each block of the AG with every btree block at minimum fill.
// Without reflink there is no such tree and the height is zero.
void xfs_refcountbt_compute_maxlevels(xfs_mount *mp) {
    mp->m_refc_maxlevels = xfs_has(mp, xfs_feat_reflink)
                               ? xfs_btree_compute_maxlevels(mp->m_refc_mnr, mp->m_sb.sb_agblocks)
                               : 0;
}

unsigned xfs_refcountbt_height_limit() {
    // Equal to half of what a 1024-byte block with a 56-byte header holds: 968 / 12 = 80 records
    // and 968 / 8 = 121 pairs. The limit does not depend on a mount, so it can size the cursor
    // cache.
    static const uint32_t minrecs[2] = {40, 60};
    return xfs_btree_compute_maxlevels(minrecs, uint64_t(1) << 30);
}

uint64_t xfs_refcountbt_max_blocks(const xfs_mount *mp, uint32_t agblocks) {
    // A zero maximum means the geometry was not set up, so there is no tree to size.
    if (mp->m_refc_mxr[0] == 0) return 0;
    return xfs_btree_calc_block_count(mp->m_refc_mnr, agblocks);
}

void xfs_refcount_btrec_to_irec(const xfs_btree_rec *rec, xfs_refcount_irec *irec) {
    // Bit 31 selects the domain and the other bits are the AG block: 0x80000064 decodes to the
    // staging domain, block 100.
    uint32_t start = get_be32(rec->raw);
    irec->rc_domain = (start & xfs_refc_cowflag) ? xfs_refc_domain_cow : xfs_refc_domain_shared;
    irec->rc_startblock = start & ~xfs_refc_cowflag;
    irec->rc_blockcount = get_be32(rec->raw + 4);
    irec->rc_refcount = get_be32(rec->raw + 8);
}

xfs_failaddr_t xfs_refcount_rec_check(const xfs_perag *pag, const xfs_refcount_irec *irec) {
    const xfs_group *xg = &pag->pag_group;
    if (irec->rc_blockcount == 0) return xfs_this_address;
    // A staging extent has exactly one owner. A shared one needs at least two, because blocks with
    // a count of one have no record.
    if (irec->rc_domain == xfs_refc_domain_cow ? irec->rc_refcount != 1 : irec->rc_refcount < 2)
        return xfs_this_address;
    // The sum is 32 bits wide and may wrap, which the test of last against the start catches:
    // start 100 with length 0xFFFFFFFF gives last 98.
    uint32_t last = irec->rc_startblock + irec->rc_blockcount - 1;
    if (irec->rc_startblock >= xg->xg_block_count || irec->rc_startblock < xg->xg_min_block ||
        last < irec->rc_startblock || last >= xg->xg_block_count || last < xg->xg_min_block)
        return xfs_this_address;
    if (irec->rc_refcount == 0) return xfs_this_address;
    return nullptr;
}

// ---- verifier --------------------------------------------------------------------

static xfs_failaddr_t refcountbt_verify(xfs_buf *bp) {
    xfs_mount *mp = bp->b_mount;
    const xfs_btree_block *block = static_cast<const xfs_btree_block *>(bp->b_addr);
    if (!xfs_verify_magic(bp, xfs_raw32(block->s.bb_magic.raw))) return xfs_this_address;
    if (!xfs_has(mp, xfs_feat_reflink)) return xfs_this_address;
    xfs_failaddr_t fa = xfs_btree_short_block_verify_v5(bp);
    if (fa) return fa;
    unsigned level = block->s.bb_level.get();
    const xfs_perag *pag = bp->b_group ? to_perag(bp->b_group) : nullptr;
    // Once the AGF has been read, this AG's own height is the tighter bound; before that only the
    // mount-wide maximum is known. Levels count from zero at the leaves, so a level equal to the
    // height is already out of range.
    if (pag && (pag->pag_opstate & xfs_pagstate_agf_init)) {
        if (level >= pag->pagf_refcount_level) return xfs_this_address;
    } else if (level >= mp->m_refc_maxlevels) {
        return xfs_this_address;
    }
    // Index 0 holds the leaf limit and index 1 the limit for all inner levels.
    return xfs_btree_short_block_verify(bp, mp->m_refc_mxr[level != 0]);
}

static void refcountbt_read_verify(xfs_buf *bp) {
    // The checksum comes first, so damaged bytes are reported as -EFSBADCRC and their fields are
    // not interpreted.
    if (!xfs_btree_short_block_verify_crc(bp)) {
        xfs_buf_verifier_error(bp, -EFSBADCRC, xfs_this_address);
        return;
    }
    xfs_failaddr_t fa = refcountbt_verify(bp);
    if (fa) xfs_buf_verifier_error(bp, -EFSCORRUPTED, fa);
}

static void refcountbt_write_verify(xfs_buf *bp) {
    // The content is checked before the checksum is computed; otherwise a bad block would go to
    // disk with a valid checksum.
    xfs_failaddr_t fa = refcountbt_verify(bp);
    if (fa) {
        xfs_buf_verifier_error(bp, -EFSCORRUPTED, fa);
        return;
    }
    xfs_btree_short_block_calc_crc(bp);
}

const xfs_buf_ops xfs_refcountbt_buf_ops = {
    "xfs_refcountbt", {{0, xfs_magic32(xfs_refc_crc_magic)}},
    refcountbt_read_verify, refcountbt_write_verify, refcountbt_verify,
};

// ---- operations slots ------------------------------------------------------------

static uint8_t *agf_bytes(xfs_btree_cur *cur) { return static_cast<uint8_t *>(cur->bc_ag.agbp->b_addr); }

// The duplicate shares the AGF buffer but takes its own group reference, and its operation
// counters start again at zero.
static xfs_btree_cur *refcountbt_dup(xfs_btree_cur *cur) {
    return xfs_refcountbt_cursor_new(cur->bc_mount, cur->bc_trans, cur->bc_ag.agbp,
                                     to_perag(cur->bc_group));
}

static void refcountbt_root_set(xfs_btree_cur *cur, const xfs_btree_ptr *ptr, int inc) {
    // The pointer is already big-endian and is copied as it is. The level is changed with signed
    // arithmetic because inc is negative when the tree shrinks. The in-core level must follow the
    // AGF, since the verifier compares block levels with it.
    uint8_t *agf = agf_bytes(cur);
    memcpy(agf + agf_refcount_root_off, ptr->s.raw, 4);
    put_be32(agf + agf_refcount_level_off, uint32_t(int32_t(get_be32(agf + agf_refcount_level_off)) + inc));
    to_perag(cur->bc_group)->pagf_refcount_level += inc;
    xfs_agf_log_fields(cur->bc_trans, cur->bc_ag.agbp, xfs_agf_refcount_root_bit | xfs_agf_refcount_level_bit);
}

static const xfs_owner_info refc_owner = {xfs_rmap_own_refc, 0, 0};

// Keeps the AGF's count of tree blocks, which xfs_refcountbt_calc_reserves reports as used.
static void add_blocks(xfs_btree_cur *cur, int delta) {
    uint8_t *agf = agf_bytes(cur);
    put_be32(agf + agf_refcount_blocks_off, uint32_t(int32_t(get_be32(agf + agf_refcount_blocks_off)) + delta));
    xfs_agf_log_fields(cur->bc_trans, cur->bc_ag.agbp, xfs_agf_refcount_blocks_bit);
}

// Reference-count btree blocks are allocated near the root's first place
// and charged to the AG's metadata reservation.
static int refcountbt_block_alloc(xfs_btree_cur *cur, const xfs_btree_ptr *, xfs_btree_ptr *newp, int *stat) {
    xfs_mount *mp = cur->bc_mount;
    xfs_perag *pag = to_perag(cur->bc_group);
    xfs_alloc_arg args{};
    args.tp = cur->bc_trans;
    args.mp = mp;
    args.pag = pag;
    args.agno = nullagnumber;
    args.minlen = args.maxlen = args.prod = 1;
    args.oinfo = refc_owner;
    args.resv = xfs_ag_resv_metadata;
    int error = xfs_alloc_vextent_near_bno(&args, xfs_agb_to_fsb(mp, pag_agno(pag), xfs_ag_refcount_root_block(mp)));
    if (error) return error;
    // Running out of space is not an error here: the call returns 0 with stat 0, and the block
    // count stays unchanged.
    if (args.fsbno == nullfsblock) {
        *stat = 0;
        return 0;
    }
    newp->s.set(args.agbno);
    add_blocks(cur, 1);
    *stat = 1;
    return 0;
}

static int refcountbt_block_free(xfs_btree_cur *cur, xfs_buf *bp) {
    xfs_mount *mp = cur->bc_mount;
    // Turns the disk address into a filesystem-wide block number, then into AG and block. With 8
    // sectors per block and 1000 blocks per AG, address 20040 is block 2505, which is AG 2, block
    // 505.
    uint64_t lin = uint64_t(xfs_buf_daddr(bp)) >> mp->m_blkbb_log;
    uint64_t fsb = xfs_agb_to_fsb(mp, uint32_t(lin / mp->m_sb.sb_agblocks), uint32_t(lin % mp->m_sb.sb_agblocks));
    add_blocks(cur, -1);
    return xfs_queue_extent_free(cur->bc_trans, fsb, 1, &refc_owner, xfs_ag_resv_metadata, 0);
}
static int refcountbt_minrecs(xfs_btree_cur *cur, int level) { return int(cur->bc_mount->m_refc_mnr[level != 0]); }
static int refcountbt_maxrecs(xfs_btree_cur *cur, int level) { return int(cur->bc_mount->m_refc_mxr[level != 0]); }

static void refcountbt_key_from_rec(xfs_btree_key *key, const xfs_btree_rec *rec) {
    memcpy(key->raw, rec->raw, 4);
}

// The last block covered: start 100 with length 8 gives 107. The domain bit of the start word
// carries over into the key.
static void refcountbt_high_key(xfs_btree_key *key, const xfs_btree_rec *rec) {
    put_be32(key->raw, get_be32(rec->raw) + get_be32(rec->raw + 4) - 1);
}

// Putting the domain in the top bit makes every staging key sort after every shared key.
static uint32_t encode_start(const xfs_refcount_irec &r) {
    return r.rc_domain == xfs_refc_domain_cow ? (r.rc_startblock | xfs_refc_cowflag)
                                              : (r.rc_startblock & ~xfs_refc_cowflag);
}

static void refcountbt_rec_from_cursor(xfs_btree_cur *cur, xfs_btree_rec *rec) {
    put_be32(rec->raw, encode_start(cur->bc_rec.rc));
    put_be32(rec->raw + 4, cur->bc_rec.rc.rc_blockcount);
    put_be32(rec->raw + 8, cur->bc_rec.rc.rc_refcount);
}

static void refcountbt_root_ptr(xfs_btree_cur *cur, xfs_btree_ptr *ptr) {
    memcpy(ptr->s.raw, agf_bytes(cur) + agf_refcount_root_off, 4);
}

// Positive when the key lies above the record sought. Widening to 64 bits keeps the sign right for
// keys more than 2^31 apart, as keys of different domains can be.
static int64_t refcountbt_key_cmp_cursor(xfs_btree_cur *cur, const xfs_btree_key *key) {
    return int64_t(get_be32(key->raw)) - int64_t(encode_start(cur->bc_rec.rc));
}

static int64_t refcountbt_keys_cmp(xfs_btree_cur *, const xfs_btree_key *a, const xfs_btree_key *b,
                                   const xfs_btree_key *) {
    return int64_t(get_be32(a->raw)) - int64_t(get_be32(b->raw));
}

static int refcountbt_keys_ordered(xfs_btree_cur *, const xfs_btree_key *a, const xfs_btree_key *b) {
    return get_be32(a->raw) < get_be32(b->raw);
}

// Records may touch but not overlap: 100 with length 8 may be followed by 108, not 107. The sum is
// 64 bits wide so it cannot wrap.
static int refcountbt_recs_ordered(xfs_btree_cur *, const xfs_btree_rec *a, const xfs_btree_rec *b) {
    return uint64_t(get_be32(a->raw)) + get_be32(a->raw + 4) <= get_be32(b->raw);
}

static int refcountbt_keys_contiguity(xfs_btree_cur *, const xfs_btree_key *a,
                                      const xfs_btree_key *b, const xfs_btree_key *) {
    // After key 107, key 108 is contiguous, 110 leaves a gap and 107 overlaps.
    uint64_t x = uint64_t(get_be32(a->raw)) + 1, y = get_be32(b->raw);
    if (x < y) return xbtree_key_gap;
    return x == y ? xbtree_key_contiguous : xbtree_key_overlap;
}

// The initializers are positional, so their order must match the fields of xfs_btree_ops.
const xfs_btree_ops xfs_refcountbt_ops = {
    "refcount", xfs_btree_type_ag, 0, 4, 4, 12, 1, 0x200,
    refcountbt_dup, nullptr, refcountbt_root_set, refcountbt_block_alloc, refcountbt_block_free,
    refcountbt_minrecs, refcountbt_maxrecs, nullptr, refcountbt_key_from_rec,
    refcountbt_rec_from_cursor, refcountbt_root_ptr, refcountbt_high_key,
    refcountbt_key_cmp_cursor, refcountbt_keys_cmp, &xfs_refcountbt_buf_ops,
    refcountbt_keys_ordered, refcountbt_recs_ordered, refcountbt_keys_contiguity,
};

xfs_btree_cur *xfs_refcountbt_cursor_new(xfs_mount *mp, xfs_trans *tp, xfs_buf *agbp,
                                         xfs_perag *pag) {
    xfs_btree_cur *cur = xfs_btree_alloc_cursor(mp, tp, &xfs_refcountbt_ops,
                                                uint8_t(mp->m_refc_maxlevels), refcbt_cur_cache);
    // This reference belongs to the cursor.
    cur->bc_group = xfs_group_hold(&pag->pag_group);
    cur->bc_ag.agbp = agbp;
    // A cursor may be made without an AGF buffer; its height is then not set here.
    if (agbp)
        cur->bc_nlevels = uint8_t(get_be32(static_cast<uint8_t *>(agbp->b_addr) + agf_refcount_level_off));
    cur->bc_refc.nr_ops = 0;
    cur->bc_refc.shape_changes = 0;
    return cur;
}

int xfs_refcbt_cur_init_cache() {
    // Cursors are sized for the tallest possible tree, so one cache serves all mounts.
    refcbt_cur_cache = xfs_item_cache_create(
        "xfs_refcbt_cur", uint32_t(xfs_btree_cur_sizeof(xfs_refcountbt_height_limit())), 0, 0, nullptr);
    return refcbt_cur_cache ? 0 : -ENOMEM;
}

void xfs_refcbt_cur_destroy_cache() {
    if (refcbt_cur_cache) xfs_item_cache_destroy(refcbt_cur_cache);
    // Clearing the pointer makes a second call do nothing.
    refcbt_cur_cache = nullptr;
}


// Adds to ask and used instead of setting them, so the caller can total several trees. Without
// reflink both stay untouched.
int xfs_refcountbt_calc_reserves(xfs_mount *mp, xfs_trans *tp, xfs_perag *pag, uint64_t *ask,
                                 uint64_t *used) {
    if (!xfs_has(mp, xfs_feat_reflink)) return 0;
    xfs_buf *agbp;
    int error = xfs_alloc_read_agf(pag, tp, 0, &agbp);
    if (error) return error;
    const uint8_t *agf = static_cast<const uint8_t *>(agbp->b_addr);
    uint32_t length = xfs_ag_usable_length(mp, pag_agno(pag), get_be32(agf + 12));
    uint32_t tree = get_be32(agf + agf_refcount_blocks_off);
    // The values needed have been copied out of the buffer by now.
    xfslib_trans_release_buf(tp, agbp);
    *ask += xfs_refcountbt_max_blocks(mp, length);
    *used += tree;
    return 0;
}

// Makes a tree built under a fake root the AG's live one. Root, height and block count are written
// and logged together, so that the AGF describes one tree.
void xfs_refcountbt_commit_staged(xfs_btree_cur *cur, xfs_trans *tp, xfs_buf *agbp) {
    uint8_t *agf = static_cast<uint8_t *>(agbp->b_addr);
    xfs_btree_ag_fakeroot *afake = cur->bc_ag.afake;
    put_be32(agf + agf_refcount_root_off, afake->af_root);
    put_be32(agf + agf_refcount_level_off, afake->af_levels);
    put_be32(agf + agf_refcount_blocks_off, afake->af_blocks);
    xfs_agf_log_fields(tp, agbp,
                       xfs_agf_refcount_root_bit | xfs_agf_refcount_level_bit | xfs_agf_refcount_blocks_bit);
    xfs_btree_commit_ag_fakeroot(cur, tp, agbp);
}

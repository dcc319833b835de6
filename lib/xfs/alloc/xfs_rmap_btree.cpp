// Reverse-mapping btree geometry, record decoding and checks, the
// operations records of the on-disk btree and of the in-memory one used to
// stage rebuilds, their verifiers, and the cursor cache.
#include "xfs_rmap_btree.h"

#include <cstring>

#include "ag/xfs_ag_resv.h"
#include "ag/xfs_agf.h"
#include "xfs_alloc.h"
#include "xfs_rmap.h"
#include "base/xfs_report.h"
#include "base/xfs_util.h"
#include "btree/xfs_mem_btree.h"
#include "buffers/xfs_buf.h"
#include "format/xfs_ag.h"
#include "format/xfs_mount.h"
#include "format/xfs_numcheck.h"
#include "trans/xfs_trans.h"
#include "trans/xfs_xmbuf.h"

// Supplies the callbacks with which the generic btree code sorts extents by start block, owner and
// offset, and finds overlapping ones through low and high keys. The on-disk tree has its root in
// the AGF and takes blocks from the AG free list; the in-memory tree shares the record and key
// callbacks but leaves blocks and root to the memory-btree code. Records read through
// xfs_rmap_get_rec are decoded, then checked, and a bad one is reported and marks the btree
// unhealthy. Both kinds of cursor come from one cache, which must exist before the first cursor is
// made.
static xfs_item_cache *rmapbt_cur_cache;

constexpr uint64_t off_mask = (uint64_t(1) << 54) - 1;
constexpr uint64_t off_unwritten = uint64_t(1) << 61;
constexpr uint64_t off_bmbt = uint64_t(1) << 62;
constexpr uint64_t off_attr = uint64_t(1) << 63;
// The first term keeps bits 0 to 60 and the mask removes bits 0 to 53, leaving bits 54 to 60,
// which must be zero in a valid record.
constexpr uint64_t off_reserved = ((uint64_t(1) << 61) - 1) & ~off_mask;

// A leaf record takes 24 bytes; a node entry takes 44, two 20-byte keys plus a 4-byte pointer. A
// 1024-byte block with its 56-byte header leaves 968 bytes, enough for 40 records or 22 entries.
unsigned xfs_rmapbt_maxrecs(const xfs_mount *, unsigned blocklen, bool leaf) {
    unsigned len = blocklen - unsigned(xfs_btree_sblock_crc_len);
    return leaf ? len / 24 : len / 44;
}

void xfs_rmapbt_compute_maxlevels(xfs_mount *mp) {
    if (!xfs_has(mp, xfs_feat_rmapbt)) {
        mp->m_rmap_maxlevels = 0;
        return;
    }
    // With reflink one block can have many owners, so the number of records is not bounded by the
    // AG size. The height is then bounded by the blocks the tree itself could occupy; without
    // reflink, one record per AG block is the worst case.
    if (xfs_has(mp, xfs_feat_reflink))
        mp->m_rmap_maxlevels = xfs_btree_max_height_for_blocks(mp->m_rmap_mnr, mp->m_sb.sb_agblocks);
    else
        mp->m_rmap_maxlevels = xfs_btree_compute_maxlevels(mp->m_rmap_mnr, mp->m_sb.sb_agblocks);
}

// Gives a bound that does not depend on a mount, so the shared cursor cache can be sized before
// any filesystem is known. The larger of the on-disk and in-memory heights wins because cursors of
// both kinds are cut from that cache.
unsigned xfs_rmapbt_height_limit() {
    // Half of the 40 records and 22 entries that fit in a 1024-byte block; the smallest fan-out
    // gives the tallest tree.
    static const uint32_t disk_min[2] = {20, 11};
    unsigned a = xfs_btree_max_height_for_blocks(disk_min, uint64_t(1) << 30);
    uint32_t page = xmbuf_blocksize ? xmbuf_blocksize : 4096;
    // Dividing by 48 and 96 instead of 24 and 48 gives half-full blocks. A 4096-byte block leaves
    // 4024 bytes after the header, so the minimums are 83 records and 41 entries.
    uint32_t mem_min[2] = {(page - 72) / 48, (page - 72) / 96};
    unsigned b = xfs_btree_compute_maxlevels(mem_min, 45812984490ull);
    return a > b ? a : b;
}

uint64_t xfs_rmapbt_max_blocks(const xfs_mount *mp, uint32_t agblocks) {
    // Zero means the btree geometry was not set up for this mount, and there is no minimum fill to
    // calculate with.
    if (mp->m_rmap_mxr[0] == 0) return 0;
    return xfs_btree_calc_block_count(mp->m_rmap_mnr, agblocks);
}

bool xfs_rmap_rec_decode(const xfs_btree_rec *rec, xfs_rmap_irec *irec) {
    uint64_t off = get_be64(rec->raw + 16);
    // Returns before writing to irec, so a caller that wants to report the bad record must fill in
    // the fields itself.
    if (off & off_reserved) return false;
    irec->rm_startblock = get_be32(rec->raw);
    irec->rm_blockcount = get_be32(rec->raw + 4);
    irec->rm_owner = get_be64(rec->raw + 8);
    irec->rm_offset = off & off_mask;
    irec->rm_flags = ((off & off_attr) ? xfs_rmap_attr_fork : 0) |
                     ((off & off_bmbt) ? xfs_rmap_bmbt_block : 0) |
                     ((off & off_unwritten) ? xfs_rmap_unwritten : 0);
    return true;
}

// Accepts the owners -10 to -3 read as signed. The null owner -1 falls outside, so a record
// carrying it is rejected by xfs_rmap_rec_check.
static bool special_owner(uint64_t owner) {
    int64_t o = int64_t(owner);
    return o >= -10 && o <= -3;
}

xfs_failaddr_t xfs_rmap_rec_check(const xfs_perag *pag, const xfs_rmap_irec *irec) {
    const xfs_group *xg = &pag->pag_group;
    const xfs_mount *mp = xg->xg_mount;
    if (irec->rm_blockcount == 0) return xfs_this_address;
    uint32_t agfl = xfs_agfl_block(mp);
    // The AG headers are covered by one fixed record. With the AGFL at block 3, a record starting
    // at block 3 or below passes only if its owner is xfs_rmap_own_fs and its length is 4.
    if (irec->rm_startblock <= agfl) {
        if (irec->rm_owner != xfs_rmap_own_fs || irec->rm_blockcount != agfl + 1)
            return xfs_this_address;
    } else {
        uint32_t last = irec->rm_startblock + irec->rm_blockcount - 1;
        // The comparison of last with the start catches a 32-bit wrap: start 0x100 with count
        // 0xFFFFFFFF gives last 0xFE.
        if (irec->rm_startblock >= xg->xg_block_count || irec->rm_startblock < xg->xg_min_block ||
            last < irec->rm_startblock || last >= xg->xg_block_count || last < xg->xg_min_block)
            return xfs_this_address;
    }
    bool special = special_owner(irec->rm_owner);
    if (!xfs_verify_ino(mp, irec->rm_owner) && !special) return xfs_this_address;
    bool bmbt = irec->rm_flags & xfs_rmap_bmbt_block, attr = irec->rm_flags & xfs_rmap_attr_fork,
         unwritten = irec->rm_flags & xfs_rmap_unwritten;
    // Blocks of a mapping btree and extents of special owners have no file position, so a nonzero
    // offset there is corruption. The unwritten state belongs to data fork extents alone.
    if (bmbt && irec->rm_offset) return xfs_this_address;
    if (special && irec->rm_offset) return xfs_this_address;
    if (unwritten && (bmbt || special || attr)) return xfs_this_address;
    if (special && (bmbt || unwritten || attr)) return xfs_this_address;
    if (!special && !bmbt && !xfs_verify_file_range(mp, irec->rm_offset, irec->rm_blockcount))
        return xfs_this_address;
    return nullptr;
}

// ---- verifier ---------------------------------------------------------------

static xfs_failaddr_t rmapbt_verify(xfs_buf *bp) {
    xfs_mount *mp = bp->b_mount;
    const xfs_btree_block *block = static_cast<const xfs_btree_block *>(bp->b_addr);
    if (!xfs_verify_magic(bp, xfs_raw32(block->s.bb_magic.raw))) return xfs_this_address;
    if (!xfs_has(mp, xfs_feat_rmapbt)) return xfs_this_address;
    xfs_failaddr_t fa = xfs_btree_short_block_verify_v5(bp);
    if (fa) return fa;
    unsigned level = block->s.bb_level.get();
    const xfs_perag *pag = bp->b_group ? to_perag(bp->b_group) : nullptr;
    // Once the AGF has been read, the cached height gives the tighter limit; before that, the
    // mount-wide maximum has to do. Levels count from zero, so a tree of height 3 accepts levels 0
    // to 2.
    if (pag && (pag->pag_opstate & xfs_pagstate_agf_init)) {
        if (level >= pag->pagf_levels[xfs_btnum_rmap]) return xfs_this_address;
    } else if (level >= mp->m_rmap_maxlevels) {
        return xfs_this_address;
    }
    return xfs_btree_short_block_verify(bp, mp->m_rmap_mxr[level != 0]);
}

static void rmapbt_read_verify(xfs_buf *bp) {
    if (!xfs_btree_short_block_verify_crc(bp)) {
        xfs_buf_verifier_error(bp, -EFSBADCRC, xfs_this_address);
        return;
    }
    xfs_failaddr_t fa = rmapbt_verify(bp);
    if (fa) xfs_buf_verifier_error(bp, -EFSCORRUPTED, fa);
}

static void rmapbt_write_verify(xfs_buf *bp) {
    // The contents are verified before the checksum is computed, so a damaged block is not given a
    // valid checksum.
    xfs_failaddr_t fa = rmapbt_verify(bp);
    if (fa) {
        xfs_buf_verifier_error(bp, -EFSCORRUPTED, fa);
        return;
    }
    xfs_btree_short_block_calc_crc(bp);
}

const xfs_buf_ops xfs_rmapbt_buf_ops = {
    "xfs_rmapbt", {{0, xfs_magic32(xfs_rmap_crc_magic)}},
    rmapbt_read_verify, rmapbt_write_verify, rmapbt_verify,
};

// ---- operations slots ----------------------------------------------------------

// Keys: start (4), owner (8), offset word without the unwritten bit (8).
static void rmapbt_key_from_rec(xfs_btree_key *key, const xfs_btree_rec *rec) {
    memcpy(key->raw, rec->raw, 4);
    memcpy(key->raw + 4, rec->raw + 8, 8);
    // Leaving out the unwritten bit keeps a record's key the same when its state is converted, so
    // lookups and ordering do not depend on the state.
    put_be64(key->raw + 12, get_be64(rec->raw + 16) & ~off_unwritten);
}

// Builds the key of the last block covered, which lets the generic code find a record that starts
// before a range but reaches into it. A file extent at block 100, count 8, offset 50 gets block
// 107 and offset 57.
static void rmapbt_high_key(xfs_btree_key *key, const xfs_btree_rec *rec) {
    uint32_t start = get_be32(rec->raw), count = get_be32(rec->raw + 4);
    uint64_t owner = get_be64(rec->raw + 8), off = get_be64(rec->raw + 16) & ~off_unwritten;
    uint8_t *hk = key->raw;  // the generic code takes high keys from the start of a key
    put_be32(hk, start + count - 1);
    put_be64(hk + 4, owner);
    // The offset advances for inode fork extents alone; for special owners and mapping btree
    // blocks it is not a position and stays as recorded. The flag bits above the offset are kept
    // apart from the addition.
    if (!special_owner(owner) && int64_t(owner) >= 0 && !(off & off_bmbt))
        off = (off & ~off_mask) | ((off & off_mask) + count - 1);
    put_be64(hk + 12, off);
}

static void rmapbt_rec_from_cursor(xfs_btree_cur *cur, xfs_btree_rec *rec) {
    const xfs_rmap_irec &r = cur->bc_rec.r;
    put_be32(rec->raw, r.rm_startblock);
    put_be32(rec->raw + 4, r.rm_blockcount);
    put_be64(rec->raw + 8, r.rm_owner);
    uint64_t off = r.rm_offset & off_mask;
    if (r.rm_flags & xfs_rmap_attr_fork) off |= off_attr;
    if (r.rm_flags & xfs_rmap_bmbt_block) off |= off_bmbt;
    if (r.rm_flags & xfs_rmap_unwritten) off |= off_unwritten;
    put_be64(rec->raw + 16, off);
}

// Compares instead of subtracting, because the difference of two 64-bit unsigned values need not
// fit a signed result.
static int cmp_u64(uint64_t a, uint64_t b) { return a < b ? -1 : a > b ? 1 : 0; }

// The start block is compared whatever the mask says, while a zero owner or offset field in the
// mask skips that field. The mask has the layout of a key: owner at byte 4, offset word at byte
// 12.
static int64_t rmap_key_compare(const uint8_t *a, const uint8_t *b, const uint8_t *mask) {
    int c = cmp_u64(get_be32(a), get_be32(b));
    if (c) return c;
    if (!mask || get_be64(mask + 4)) {
        c = cmp_u64(get_be64(a + 4), get_be64(b + 4));
        if (c) return c;
    }
    if (!mask || get_be64(mask + 12)) {
        c = cmp_u64(get_be64(a + 12) & ~off_unwritten, get_be64(b + 12) & ~off_unwritten);
        if (c) return c;
    }
    return 0;
}

static int64_t rmapbt_key_cmp_cursor(xfs_btree_cur *cur, const xfs_btree_key *key) {
    xfs_btree_rec rec;
    xfs_btree_key ck;
    // Going through a record and then a key gives the cursor's value the same layout and the same
    // stripped unwritten bit as the stored key. The result is positive when the stored key is the
    // greater one.
    rmapbt_rec_from_cursor(cur, &rec);
    rmapbt_key_from_rec(&ck, &rec);
    return rmap_key_compare(key->raw, ck.raw, nullptr);
}

static int64_t rmapbt_keys_cmp(xfs_btree_cur *, const xfs_btree_key *a, const xfs_btree_key *b,
                               const xfs_btree_key *mask) {
    return rmap_key_compare(a->raw, b->raw, mask ? mask->raw : nullptr);
}

static int rmapbt_keys_ordered(xfs_btree_cur *, const xfs_btree_key *a, const xfs_btree_key *b) {
    return rmap_key_compare(a->raw, b->raw, nullptr) <= 0;
}

static int rmapbt_recs_ordered(xfs_btree_cur *, const xfs_btree_rec *a, const xfs_btree_rec *b) {
    xfs_btree_key ka, kb;
    rmapbt_key_from_rec(&ka, a);
    rmapbt_key_from_rec(&kb, b);
    return rmap_key_compare(ka.raw, kb.raw, nullptr) <= 0;
}

static int rmapbt_keys_contiguity(xfs_btree_cur *, const xfs_btree_key *a, const xfs_btree_key *b,
                                  const xfs_btree_key *) {
    // Widened to 64 bits so that adding one to block 0xFFFFFFFF cannot wrap to zero. Blocks 9 and
    // 10 are contiguous, 9 and 12 leave a gap, 9 and 9 overlap; owner and offset play no part.
    uint64_t x = uint64_t(get_be32(a->raw)) + 1, y = get_be32(b->raw);
    if (x < y) return xbtree_key_gap;
    return x == y ? xbtree_key_contiguous : xbtree_key_overlap;
}

static xfs_btree_cur *rmapbt_dup(xfs_btree_cur *cur) {
    return xfs_rmapbt_cursor_new(cur->bc_mount, cur->bc_trans, cur->bc_ag.agbp, to_perag(cur->bc_group));
}

static void rmapbt_root_set(xfs_btree_cur *cur, const xfs_btree_ptr *ptr, int inc) {
    xfs_agf *agf = static_cast<xfs_agf *>(cur->bc_ag.agbp->b_addr);
    agf->agf_roots[xfs_btnum_rmap] = ptr->s;
    agf->agf_levels[xfs_btnum_rmap].set(uint32_t(int32_t(agf->agf_levels[xfs_btnum_rmap].get()) + inc));
    // The cached height must move together with the one in the AGF, because the block verifier
    // tests levels against the cached value. inc is negative when the tree shrinks.
    to_perag(cur->bc_group)->pagf_levels[xfs_btnum_rmap] += inc;
    xfs_agf_log_fields(cur->bc_trans, cur->bc_ag.agbp, xfs_agf_roots_bit | xfs_agf_levels_bit);
}

// Reverse-mapping btree blocks come from and go back to the AG free list,
// which the free-list fix-up keeps long enough for a full split; they are
// charged to the AG's reverse-mapping reservation.
static int rmapbt_block_alloc(xfs_btree_cur *cur, const xfs_btree_ptr *, xfs_btree_ptr *newp, int *stat) {
    xfs_buf *agbp = cur->bc_ag.agbp;
    xfs_agf *agf = static_cast<xfs_agf *>(agbp->b_addr);
    xfs_perag *pag = to_perag(cur->bc_group);
    uint32_t bno;
    int error = xfs_alloc_get_freelist(pag, cur->bc_trans, agbp, &bno, 1);
    if (error) return error;
    // An empty free list is not an error: a zero *stat tells the generic code that no block was
    // available.
    if (bno == nullagblock) {
        *stat = 0;
        return 0;
    }
    newp->s.set(bno);
    agf->agf_rmap_blocks.set(agf->agf_rmap_blocks.get() + 1);
    xfs_agf_log_fields(cur->bc_trans, agbp, xfs_agf_rmap_blocks_bit);
    xfs_ag_resv_alloc_extent(pag, xfs_ag_resv_rmapbt, cur->bc_trans, 1, false);
    *stat = 1;
    return 0;
}

static int rmapbt_block_free(xfs_btree_cur *cur, xfs_buf *bp) {
    xfs_buf *agbp = cur->bc_ag.agbp;
    xfs_agf *agf = static_cast<xfs_agf *>(agbp->b_addr);
    xfs_perag *pag = to_perag(cur->bc_group);
    xfs_mount *mp = cur->bc_mount;
    // Converts the buffer's disk address to a filesystem block and then to a block within the AG.
    // With a shift of 3 and 1000 blocks per AG, address 16080 becomes block 2010, which is block
    // 10 of its AG.
    uint32_t bno = uint32_t((uint64_t(xfs_buf_daddr(bp)) >> mp->m_blkbb_log) % mp->m_sb.sb_agblocks);
    agf->agf_rmap_blocks.set(agf->agf_rmap_blocks.get() - 1);
    xfs_agf_log_fields(cur->bc_trans, agbp, xfs_agf_rmap_blocks_bit);
    int error = xfs_alloc_put_freelist(pag, cur->bc_trans, agbp, nullptr, bno, 1);
    if (error) return error;
    xfs_ag_resv_free_extent(pag, xfs_ag_resv_rmapbt, cur->bc_trans, 1);
    return 0;
}
static int rmapbt_minrecs(xfs_btree_cur *cur, int level) { return int(cur->bc_mount->m_rmap_mnr[level != 0]); }
static int rmapbt_maxrecs(xfs_btree_cur *cur, int level) { return int(cur->bc_mount->m_rmap_mxr[level != 0]); }

static void rmapbt_root_ptr(xfs_btree_cur *cur, xfs_btree_ptr *ptr) {
    ptr->s = static_cast<xfs_agf *>(cur->bc_ag.agbp->b_addr)->agf_roots[xfs_btnum_rmap];
}

// The overlapping geometry makes the key length 40, a 20-byte low key followed by a 20-byte high
// key, with 4-byte AG block pointers and 24-byte records.
const xfs_btree_ops xfs_rmapbt_ops = {
    "rmap", xfs_btree_type_ag, xfs_btgeo_overlapping, 40, 4, 24, 2, 0x100,
    rmapbt_dup, nullptr, rmapbt_root_set, rmapbt_block_alloc, rmapbt_block_free, rmapbt_minrecs,
    rmapbt_maxrecs, nullptr, rmapbt_key_from_rec, rmapbt_rec_from_cursor, rmapbt_root_ptr,
    rmapbt_high_key, rmapbt_key_cmp_cursor, rmapbt_keys_cmp, &xfs_rmapbt_buf_ops,
    rmapbt_keys_ordered, rmapbt_recs_ordered, rmapbt_keys_contiguity,
};

xfs_btree_cur *xfs_rmapbt_cursor_new(xfs_mount *mp, xfs_trans *tp, xfs_buf *agbp, xfs_perag *pag) {
    xfs_btree_cur *cur = xfs_btree_alloc_cursor(mp, tp, &xfs_rmapbt_ops,
                                                uint8_t(mp->m_rmap_maxlevels), rmapbt_cur_cache);
    cur->bc_group = xfs_group_hold(&pag->pag_group);
    cur->bc_ag.agbp = agbp;
    // Without an AGF buffer the height is not set here, since the AGF is where it is read from.
    if (agbp)
        cur->bc_nlevels = uint8_t(static_cast<xfs_agf *>(agbp->b_addr)->agf_levels[xfs_btnum_rmap].get());
    return cur;
}

int xfs_rmapbt_cur_init_cache() {
    rmapbt_cur_cache = xfs_item_cache_create(
        "xfs_rmapbt_cur", uint32_t(xfs_btree_cur_sizeof(xfs_rmapbt_height_limit())), 0, 0, nullptr);
    return rmapbt_cur_cache ? 0 : -ENOMEM;
}

void xfs_rmapbt_cur_destroy_cache() {
    if (rmapbt_cur_cache) xfs_item_cache_destroy(rmapbt_cur_cache);
    rmapbt_cur_cache = nullptr;
}


int xfs_rmapbt_calc_reserves(xfs_mount *mp, xfs_trans *tp, xfs_perag *pag, uint64_t *ask, uint64_t *used) {
    if (!xfs_has(mp, xfs_feat_rmapbt)) return 0;
    xfs_buf *agbp;
    int error = xfs_alloc_read_agf(pag, tp, 0, &agbp);
    if (error) return error;
    const xfs_agf *agf = static_cast<const xfs_agf *>(agbp->b_addr);
    // The length and tree size are copied out before the buffer is released, since agf points into
    // it. The results are added to *ask and *used, so the caller must initialise both; the request
    // is the larger of the worst-case tree and one percent of the usable length.
    uint32_t length = xfs_ag_usable_length(mp, pag_agno(pag), agf->agf_length.get());
    uint32_t tree = agf->agf_rmap_blocks.get();
    xfslib_trans_release_buf(tp, agbp);
    uint64_t worst = xfs_rmapbt_max_blocks(mp, length);
    *ask += worst > length / 100 ? worst : length / 100;
    *used += tree;
    return 0;
}

// ---- reading records --------------------------------------------------------------

static int rmap_complain(xfs_btree_cur *cur, xfs_failaddr_t fa, const xfs_rmap_irec *irec) {
    if (cur->bc_ops->type == xfs_btree_type_mem)
        xfs_message(xfs_msg_warn, "In-Memory Reverse Mapping BTree record corruption detected at %p!", fa);
    else
        xfs_message(xfs_msg_warn, "Reverse Mapping BTree record corruption in AG %d detected at %p!",
                    int(cur->bc_group->xg_gno), fa);
    xfs_message(xfs_msg_warn, "Owner 0x%llx, flags 0x%x, start block 0x%x block count 0x%x",
                (unsigned long long)irec->rm_owner, irec->rm_flags, irec->rm_startblock, irec->rm_blockcount);
    xfs_health_mark_btree(cur);
    return -EFSCORRUPTED;
}

int xfs_rmap_btrec_to_irec_checked(xfs_btree_cur *cur, const xfs_btree_rec *rec, xfs_rmap_irec *irec) {
    // A failed decode leaves irec unset, so the raw fields are copied in with zero offset and
    // flags to give the report something to print.
    if (!xfs_rmap_rec_decode(rec, irec)) {
        *irec = {get_be32(rec->raw), get_be32(rec->raw + 4), get_be64(rec->raw + 8), 0, 0};
        return rmap_complain(cur, xfs_this_address, irec);
    }
    xfs_failaddr_t fa = xfs_rmap_rec_check(to_perag(cur->bc_group), irec);
    return fa ? rmap_complain(cur, fa, irec) : 0;
}

int xfs_rmap_get_rec(xfs_btree_cur *cur, xfs_rmap_irec *irec, int *stat) {
    xfs_btree_rec *rec;
    int error = xfs_btree_get_rec(cur, &rec, stat);
    // With no record at the cursor this returns zero with *stat zero, and irec is left untouched.
    if (error || !*stat) return error;
    return xfs_rmap_btrec_to_irec_checked(cur, rec, irec);
}

// ---- committing a staged btree ------------------------------------------------------

void xfs_rmapbt_commit_staged(xfs_btree_cur *cur, xfs_trans *tp, xfs_buf *agbp) {
    xfs_agf *agf = static_cast<xfs_agf *>(agbp->b_addr);
    xfs_btree_ag_fakeroot *afake = cur->bc_ag.afake;
    // Root, height and block count are copied while the cursor still points at the fake root, and
    // logged together so that the AGF describes the new tree as a whole.
    agf->agf_roots[xfs_btnum_rmap].set(afake->af_root);
    agf->agf_levels[xfs_btnum_rmap].set(afake->af_levels);
    agf->agf_rmap_blocks.set(afake->af_blocks);
    xfs_agf_log_fields(tp, agbp, xfs_agf_roots_bit | xfs_agf_levels_bit | xfs_agf_rmap_blocks_bit);
    xfs_btree_commit_ag_fakeroot(cur, tp, agbp);
}

// ---- the in-memory btree ------------------------------------------------------------------

static xfs_failaddr_t rmapbt_mem_verify(xfs_buf *bp) {
    const xfs_btree_block *block = static_cast<const xfs_btree_block *>(bp->b_addr);
    if (!xfs_verify_magic(bp, xfs_raw32(block->l.bb_magic.raw))) return xfs_this_address;
    xfs_failaddr_t fa = xfs_btree_long_block_verify_v5(bp, xfs_rmap_own_unknown);
    if (fa) return fa;
    unsigned level = block->l.bb_level.get();
    // This tree has no height recorded in an AGF, so the compile-time style bound that sizes its
    // cursors serves as the limit.
    if (level >= xfs_rmapbt_height_limit()) return xfs_this_address;
    unsigned room = xmbuf_blocksize - unsigned(xfs_btree_lblock_crc_len);
    // A node entry is 48 bytes here against 44 on disk, because pointers in this tree are 8 bytes
    // wide.
    return xfs_btree_mem_block_verify(bp, level ? room / 48 : room / 24);
}

// Serves both reads and writes; no checksum is computed or tested for these blocks.
static void rmapbt_mem_rw_verify(xfs_buf *bp) {
    xfs_failaddr_t fa = rmapbt_mem_verify(bp);
    if (fa) xfs_buf_verifier_error(bp, -EFSCORRUPTED, fa);
}

const xfs_buf_ops xfs_rmapbt_mem_buf_ops = {
    "xfs_rmapbt_mem", {{0, xfs_magic32(xfs_rmap_crc_magic)}},
    rmapbt_mem_rw_verify, rmapbt_mem_rw_verify, rmapbt_mem_verify,
};

const xfs_btree_ops xfs_rmapbt_mem_ops = {
    "mem_rmap", xfs_btree_type_mem, xfs_btgeo_overlapping, 40, 8, 24, 2, 0,
    xfs_mem_btree_clone_cursor, nullptr, xfs_mem_btree_set_root, xfs_mem_btree_alloc_block,
    xfs_mem_btree_free_block, xfs_mem_btree_minrecs, xfs_mem_btree_maxrecs, nullptr, rmapbt_key_from_rec,
    rmapbt_rec_from_cursor, xfs_mem_btree_root_ptr, rmapbt_high_key, rmapbt_key_cmp_cursor, rmapbt_keys_cmp,
    &xfs_rmapbt_mem_buf_ops, rmapbt_keys_ordered, rmapbt_recs_ordered, rmapbt_keys_contiguity,
};

int xfs_rmapbt_mem_create(xfs_mount *mp, uint32_t agno, xfs_buftarg *btp, xfs_mem_btree *xfbt) {
    xfbt->owner = agno;
    return xfs_mem_btree_init(mp, xfbt, btp, &xfs_rmapbt_mem_ops);
}

xfs_btree_cur *xfs_rmapbt_mem_cursor_new(xfs_perag *pag, xfs_trans *tp, xfs_mem_btree *xfbt) {
    xfs_mount *mp = pag->pag_group.xg_mount;
    xfs_btree_cur *cur = xfs_btree_alloc_cursor(mp, tp, &xfs_rmapbt_mem_ops, uint8_t(xfs_rmapbt_height_limit()),
                                                rmapbt_cur_cache);
    cur->bc_mem.mem_btree = xfbt;
    cur->bc_nlevels = uint8_t(xfbt->levels);
    // The group is needed although the tree lives in memory: record checks take the AG's bounds
    // from bc_group.
    cur->bc_group = xfs_group_hold(&pag->pag_group);
    return cur;
}

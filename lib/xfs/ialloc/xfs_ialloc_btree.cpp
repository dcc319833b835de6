// Inode btrees: operations records, block verifiers, cursors, geometry,
// record conversion and checks, the record helpers of the inode allocator,
// the free inode btree's reservation estimate and installing a bulk-loaded
// btree. Btree blocks are allocated near the old ones and freed as deferred
// work.
#include "xfs_ialloc_btree.h"

#include "ag/xfs_ag_resv.h"
#include "ag/xfs_agi.h"
#include "alloc/xfs_alloc.h"
#include "base/xfs_report.h"
#include "base/xfs_util.h"
#include "buffers/xfs_buf.h"
#include "format/xfs_ag.h"
#include "format/xfs_mount.h"
#include "trans/xfs_trans.h"

// One set of callbacks serves two btrees rooted in the same AGI, and is_fino, which looks at the
// cursor's ops pointer, decides which root, level and block-count fields a call touches. The
// generic btree code calls them through the two ops tables, and cur->bc_rec.i is the shared slot
// through which search keys and new records reach it. A lookup fills that slot and positions the
// cursor; xfs_inobt_get_rec then decodes and checks the record found, while update and insert
// encode from the slot. An insert therefore depends on the lookup before it, and a cursor needs
// inobt_cur_cache to have been created first.
static xfs_item_cache *inobt_cur_cache;

// AGI fields the inode btrees use (byte offsets, big-endian 32-bit).
constexpr size_t agi_root_off = xfs_agi_root_off, agi_level_off = xfs_agi_level_off,
                 agi_free_root_off = xfs_agi_free_root_off, agi_free_level_off = xfs_agi_free_level_off;

// Serves both trees, since the magic numbers come from the buffer's own ops. The level is bounded
// before use because it then selects the leaf or node record limit. Levels count from 0 at the
// leaves, so a level equal to inobt_maxlevels is already one too high.
static xfs_failaddr_t inobt_verify(xfs_buf *bp) {
    xfs_mount *mp = bp->b_mount;
    const xfs_btree_block *block = static_cast<const xfs_btree_block *>(bp->b_addr);
    if (!xfs_verify_magic(bp, xfs_raw32(block->s.bb_magic.raw))) return xfs_this_address;
    if (xfs_has_crc(mp)) {
        xfs_failaddr_t fa = xfs_btree_short_block_verify_v5(bp);
        if (fa) return fa;
    }
    unsigned level = block->s.bb_level.get();
    if (level >= mp->m_ino_geo.inobt_maxlevels) return xfs_this_address;
    return xfs_btree_short_block_verify(
        bp, level == 0 ? mp->m_ino_geo.inobt_leaf_maxrecs : mp->m_ino_geo.inobt_node_maxrecs);
}

// The checksum is tested first, so damage on the medium is reported as -EFSBADCRC and the contents
// are interpreted only when the checksum matches. A block that passes it but has a bad structure
// gives -EFSCORRUPTED.
static void inobt_read_verify(xfs_buf *bp) {
    if (!xfs_btree_short_block_verify_crc(bp)) {
        xfs_buf_verifier_error(bp, -EFSBADCRC, xfs_this_address);
        return;
    }
    xfs_failaddr_t fa = inobt_verify(bp);
    if (fa) xfs_buf_verifier_error(bp, -EFSCORRUPTED, fa);
}

// The checksum is computed last, over contents that have passed the structure check. A block that
// fails is marked with an error and gets no new checksum.
static void inobt_write_verify(xfs_buf *bp) {
    xfs_failaddr_t fa = inobt_verify(bp);
    if (fa) {
        xfs_buf_verifier_error(bp, -EFSCORRUPTED, fa);
        return;
    }
    xfs_btree_short_block_calc_crc(bp);
}

const xfs_buf_ops xfs_inobt_buf_ops = {
    "xfs_inobt", {{xfs_magic32(xfs_ibt_magic), xfs_magic32(xfs_ibt_crc_magic)}},
    inobt_read_verify, inobt_write_verify, inobt_verify,
};
// Differs from the inode btree's ops only in name and magic numbers, which is enough to make a
// block of one tree fail verification when reached through the other.
const xfs_buf_ops xfs_finobt_buf_ops = {
    "xfs_finobt", {{xfs_magic32(xfs_fibt_magic), xfs_magic32(xfs_fibt_crc_magic)}},
    inobt_read_verify, inobt_write_verify, inobt_verify,
};

static bool is_fino(const xfs_btree_cur *cur) { return cur->bc_ops == &xfs_finobt_ops; }

// The copy shares the transaction and AGI buffer but takes its own group reference. Its level
// count is read again from the AGI, so a root change already made there is seen.
static xfs_btree_cur *inobt_dup(xfs_btree_cur *cur) {
    return is_fino(cur) ? xfs_finobt_init_cursor(to_perag(cur->bc_group), cur->bc_trans, cur->bc_ag.agbp)
                        : xfs_inobt_init_cursor(to_perag(cur->bc_group), cur->bc_trans, cur->bc_ag.agbp);
}

// The pointer is already big-endian and is copied raw. inc is signed: 1 when the tree grows a
// level, -1 when it loses one. Root and level are logged together because recovery must not see
// one without the other.
static void inobt_root_set(xfs_btree_cur *cur, const xfs_btree_ptr *ptr, int inc) {
    uint8_t *agi = static_cast<uint8_t *>(cur->bc_ag.agbp->b_addr);
    size_t root = is_fino(cur) ? agi_free_root_off : agi_root_off;
    size_t level = is_fino(cur) ? agi_free_level_off : agi_level_off;
    memcpy(agi + root, ptr->s.raw, 4);
    put_be32(agi + level, uint32_t(int32_t(get_be32(agi + level)) + inc));
    xfs_ialloc_log_agi(cur->bc_trans, cur->bc_ag.agbp,
                       is_fino(cur) ? xfs_agi_free_root_bit | xfs_agi_free_level_bit
                                    : xfs_agi_root_bit | xfs_agi_level_bit);
}

// Allocation and freeing both ask here, so a block goes back to the same reservation it was taken
// from. Only the free inode btree draws on the metadata reservation, and not when m_finobt_nores
// is set.
static uint32_t tree_resv(const xfs_btree_cur *cur) {
    if (!is_fino(cur) || cur->bc_mount->m_finobt_nores) return xfs_ag_resv_none;
    return xfs_ag_resv_metadata;
}

// Does nothing on a filesystem whose AGI keeps no block counts. The same log bit is used whichever
// of the two counts changed.
static void adjust_block_count(xfs_btree_cur *cur, int delta) {
    if (!xfs_has(cur->bc_mount, xfs_feat_inobtcnt)) return;
    uint8_t *agi = static_cast<uint8_t *>(cur->bc_ag.agbp->b_addr);
    size_t off = is_fino(cur) ? xfs_agi_fblocks_off : xfs_agi_iblocks_off;
    put_be32(agi + off, uint32_t(int32_t(get_be32(agi + off)) + delta));
    xfs_ialloc_log_agi(cur->bc_trans, cur->bc_ag.agbp, xfs_agi_iblocks_bit);
}

// Takes exactly one block, as near as possible to the AG block in start. Running out of space is
// not an error: the return value is 0 with *stat 0, and neither newp nor the block count is
// changed.
static int inobt_block_alloc(xfs_btree_cur *cur, const xfs_btree_ptr *start, xfs_btree_ptr *newp, int *stat) {
    xfs_mount *mp = cur->bc_mount;
    xfs_alloc_arg args{};
    args.tp = cur->bc_trans;
    args.mp = mp;
    args.pag = to_perag(cur->bc_group);
    args.oinfo = xfs_rmap_oinfo_inobt;
    args.minlen = args.maxlen = args.prod = 1;
    args.resv = tree_resv(cur);
    int error = xfs_alloc_vextent_near_bno(&args, xfs_agb_to_fsb(mp, pag_agno(args.pag), start->s.get()));
    if (error) return error;
    if (args.fsbno == nullfsblock) {
        *stat = 0;
        return 0;
    }
    newp->s.set(xfs_fsb_to_agbno(mp, args.fsbno));
    *stat = 1;
    adjust_block_count(cur, 1);
    return 0;
}

static int inobt_block_free(xfs_btree_cur *cur, xfs_buf *bp) {
    xfs_mount *mp = cur->bc_mount;
    // The count drops now, in the transaction that takes the block out of the tree, although the
    // extent itself is freed later.
    adjust_block_count(cur, -1);
    // A disk address counts sectors linearly across all AGs, whereas a filesystem block number
    // packs the AG number and AG block separately, so the address must be split first. With 8
    // sectors per block and 1000 blocks per AG, address 8080 becomes block 1010, which is AG 1,
    // block 10.
    uint64_t x = uint64_t(xfs_buf_daddr(bp)) >> mp->m_blkbb_log;
    uint64_t fsbno = xfs_agb_to_fsb(mp, uint32_t(x / mp->m_sb.sb_agblocks), uint32_t(x % mp->m_sb.sb_agblocks));
    return xfs_queue_extent_free(cur->bc_trans, fsbno, 1, &xfs_rmap_oinfo_inobt, tree_resv(cur), 0);
}

static int inobt_minrecs(xfs_btree_cur *cur, int level) {
    const xfs_inode_geometry &g = cur->bc_mount->m_ino_geo;
    return int(level == 0 ? g.inobt_leaf_minrecs : g.inobt_node_minrecs);
}
static int inobt_maxrecs_slot(xfs_btree_cur *cur, int level) {
    const xfs_inode_geometry &g = cur->bc_mount->m_ino_geo;
    return int(level == 0 ? g.inobt_leaf_maxrecs : g.inobt_node_maxrecs);
}

// A record begins with its big-endian start inode, which is also the key format, so four bytes are
// copied without conversion.
static void inobt_key_from_rec(xfs_btree_key *key, const xfs_btree_rec *rec) {
    memcpy(key->raw, rec->raw, 4);
}

// Both layouts are 16 bytes and differ only in bytes 4 to 7. For a full chunk with 10 free inodes
// the sparse layout stores 00 00 40 0a (holemask, count, free count), while the older one stores
// the free count alone as 00 00 00 0a. Writing the wrong layout would make the free count
// unreadable.
static void inobt_rec_from_cursor(xfs_btree_cur *cur, xfs_btree_rec *rec) {
    const xfs_inobt_rec_incore &r = cur->bc_rec.i;
    put_be32(rec->raw, r.ir_startino);
    if (xfs_has(cur->bc_mount, xfs_feat_sparseinodes)) {
        put_be16(rec->raw + 4, r.ir_holemask);
        rec->raw[6] = r.ir_count;
        rec->raw[7] = r.ir_freecount;
    } else {
        put_be32(rec->raw + 4, r.ir_freecount);
    }
    put_be64(rec->raw + 8, r.ir_free);
}

static void inobt_root_ptr(xfs_btree_cur *cur, xfs_btree_ptr *ptr) {
    const uint8_t *agi = static_cast<const uint8_t *>(cur->bc_ag.agbp->b_addr);
    memcpy(ptr->s.raw, agi + (is_fino(cur) ? agi_free_root_off : agi_root_off), 4);
}

// A record spans 64 inode numbers even when part of it is a hole, so a record starting at 128 has
// the high key 191.
static void inobt_high_key(xfs_btree_key *key, const xfs_btree_rec *rec) {
    put_be32(key->raw, get_be32(rec->raw) + 63);
}

// Both sides are widened before subtracting, so the sign is right even for inode numbers more than
// 2^31 apart, where a 32-bit difference would wrap.
static int64_t inobt_key_cmp_cursor(xfs_btree_cur *cur, const xfs_btree_key *key) {
    return int64_t(get_be32(key->raw)) - int64_t(cur->bc_rec.i.ir_startino);
}

static int64_t inobt_keys_cmp(xfs_btree_cur *, const xfs_btree_key *a, const xfs_btree_key *b,
                              const xfs_btree_key *) {
    return int64_t(get_be32(a->raw)) - int64_t(get_be32(b->raw));
}

static int inobt_keys_ordered(xfs_btree_cur *, const xfs_btree_key *a, const xfs_btree_key *b) {
    return get_be32(a->raw) < get_be32(b->raw);
}

// Stricter than key order: chunks must not overlap. Starts of 64 and 128 are in order, 64 and 100
// are not. The 64-bit sum keeps a start near the top of the range from wrapping and passing.
static int inobt_recs_ordered(xfs_btree_cur *, const xfs_btree_rec *a, const xfs_btree_rec *b) {
    return uint64_t(get_be32(b->raw)) >= uint64_t(get_be32(a->raw)) + 64;
}

// Asks whether b begins right after a ends. With a at 127, b at 128 is contiguous, 130 leaves a
// gap and 127 overlaps.
static int inobt_keys_contiguity(xfs_btree_cur *, const xfs_btree_key *a, const xfs_btree_key *b,
                                 const xfs_btree_key *) {
    uint64_t x = uint64_t(get_be32(a->raw)) + 1, y = get_be32(b->raw);
    if (x < y) return xbtree_key_gap;
    return x == y ? xbtree_key_contiguous : xbtree_key_overlap;
}

const xfs_btree_ops xfs_inobt_ops = {
    "ino", xfs_btree_type_ag, 0, 4, 4, 16, 3, 0x40,
    inobt_dup, nullptr, inobt_root_set, inobt_block_alloc, inobt_block_free, inobt_minrecs,
    inobt_maxrecs_slot, nullptr, inobt_key_from_rec, inobt_rec_from_cursor, inobt_root_ptr,
    inobt_high_key, inobt_key_cmp_cursor, inobt_keys_cmp, &xfs_inobt_buf_ops,
    inobt_keys_ordered, inobt_recs_ordered, inobt_keys_contiguity,
};

// The address of this table is the tree's identity: is_fino compares pointers, so a cursor using a
// copy of it would be handled as the plain inode btree.
const xfs_btree_ops xfs_finobt_ops = {
    "fino", xfs_btree_type_ag, 0, 4, 4, 16, 3, 0x80,
    inobt_dup, nullptr, inobt_root_set, inobt_block_alloc, inobt_block_free, inobt_minrecs,
    inobt_maxrecs_slot, nullptr, inobt_key_from_rec, inobt_rec_from_cursor, inobt_root_ptr,
    inobt_high_key, inobt_key_cmp_cursor, inobt_keys_cmp, &xfs_finobt_buf_ops,
    inobt_keys_ordered, inobt_recs_ordered, inobt_keys_contiguity,
};

// level_off must belong to the same tree as ops. Without an AGI buffer the level count is left as
// xfs_btree_alloc_cursor set it, as there is no root to read it from.
static xfs_btree_cur *inobt_init(xfs_perag *pag, xfs_trans *tp, xfs_buf *agibp,
                                 const xfs_btree_ops *ops, size_t level_off) {
    xfs_mount *mp = pag->pag_group.xg_mount;
    xfs_btree_cur *cur = xfs_btree_alloc_cursor(mp, tp, ops, uint8_t(mp->m_ino_geo.inobt_maxlevels),
                                                inobt_cur_cache);
    cur->bc_group = xfs_group_hold(&pag->pag_group);
    cur->bc_ag.agbp = agibp;
    if (agibp) cur->bc_nlevels = uint8_t(get_be32(static_cast<uint8_t *>(agibp->b_addr) + level_off));
    return cur;
}

xfs_btree_cur *xfs_inobt_init_cursor(xfs_perag *pag, xfs_trans *tp, xfs_buf *agibp) {
    return inobt_init(pag, tp, agibp, &xfs_inobt_ops, agi_level_off);
}

xfs_btree_cur *xfs_finobt_init_cursor(xfs_perag *pag, xfs_trans *tp, xfs_buf *agibp) {
    return inobt_init(pag, tp, agibp, &xfs_finobt_ops, agi_free_level_off);
}

// Each array holds the fewest records per leaf, then per node; fewer records per block mean a
// taller tree. The larger of the two heights is returned because the cursor cache is sized from it
// once, for every filesystem mounted later.
unsigned xfs_inobt_maxlevels_ondisk() {
    static const uint32_t v4[2] = {15, 31}, v5[2] = {30, 60};
    unsigned a = xfs_btree_compute_maxlevels(v4, 0x3FFFFFF);
    unsigned b = xfs_btree_compute_maxlevels(v5, 0x3FFFFFF);
    return a > b ? a : b;
}

int xfs_inobt_cur_cache_init() {
    inobt_cur_cache = xfs_item_cache_create(
        "xfs_inobt_cur", uint32_t(xfs_btree_cur_sizeof(xfs_inobt_maxlevels_ondisk())), 0, 0, nullptr);
    return inobt_cur_cache ? 0 : -ENOMEM;
}

// The null test and the reset let this run after a failed init, or twice.
void xfs_inobt_cur_cache_destroy() {
    if (inobt_cur_cache) xfs_item_cache_destroy(inobt_cur_cache);
    inobt_cur_cache = nullptr;
}

// A leaf entry is a 16-byte record, a node entry a 4-byte key plus a 4-byte pointer. A 4096-byte
// block with the 56-byte checksummed header leaves 4040 bytes: 252 records or 505 node entries.
// blocklen must not be smaller than the header, since the subtraction is unsigned.
unsigned xfs_inobt_maxrecs(const xfs_mount *mp, unsigned blocklen, bool leaf) {
    unsigned len = blocklen - unsigned(xfs_has_crc(mp) ? xfs_btree_sblock_crc_len : xfs_btree_sblock_len);
    return leaf ? len / 16 : len / 8;
}

// Uses the minimum fill of each block, so the result is the size of the tree at its sparsest, an
// upper bound for that many records.
uint64_t xfs_iallocbt_calc_size(const xfs_mount *mp, uint64_t records) {
    uint32_t minrecs[2] = {mp->m_ino_geo.inobt_leaf_minrecs, mp->m_ino_geo.inobt_node_minrecs};
    return xfs_btree_calc_block_count(minrecs, records);
}

// Reverses inobt_rec_from_cursor. The older layout has no holes, so it is given holemask 0 and
// count 64, and later code need not know which layout was on disk.
void xfs_inobt_btrec_to_irec(const xfs_mount *mp, const xfs_btree_rec *rec,
                             xfs_inobt_rec_incore *irec) {
    irec->ir_startino = get_be32(rec->raw);
    if (xfs_has(mp, xfs_feat_sparseinodes)) {
        irec->ir_holemask = get_be16(rec->raw + 4);
        irec->ir_count = rec->raw[6];
        irec->ir_freecount = rec->raw[7];
    } else {
        irec->ir_holemask = 0;
        irec->ir_count = 64;
        irec->ir_freecount = uint8_t(get_be32(rec->raw + 4));
    }
    irec->ir_free = get_be64(rec->raw + 8);
}

// One holemask bit stands for four inodes and a set bit means they do not exist, so the mask is
// inverted while it is widened. Holemask 0xff00 gives 0x00000000ffffffff: the first 32 inodes are
// present. The cast to 64 bits is needed for shifts of up to 60.
uint64_t xfs_inobt_irec_to_allocmask(const xfs_inobt_rec_incore *irec) {
    uint64_t mask = 0;
    for (int i = 0; i < 16; i++)
        if (!(irec->ir_holemask & (1u << i))) mask |= uint64_t(0xF) << (4 * i);
    return mask;
}

// Both ends of the chunk must lie within the AG's inode range. The last inode is computed in 64
// bits so that a start near the 32-bit limit cannot wrap back into range.
xfs_failaddr_t xfs_inobt_check_irec(const xfs_perag *pag, const xfs_inobt_rec_incore *irec) {
    if (irec->ir_startino < pag->agino_min || irec->ir_startino > pag->agino_max)
        return xfs_this_address;
    uint64_t last = uint64_t(irec->ir_startino) + 63;
    if (last < pag->agino_min || last > pag->agino_max) return xfs_this_address;
    if (irec->ir_count < 4 || irec->ir_count > 64) return xfs_this_address;
    if (irec->ir_freecount > 64) return xfs_this_address;
    // Free bits over holes do not count. With holemask 0xff00 and all 64 free bits set, only 32
    // inodes are really free, and the stored count must be 32.
    uint64_t realfree = irec->ir_free & xfs_inobt_irec_to_allocmask(irec);
    if (irec->ir_freecount != xfs_popcount64(realfree)) return xfs_this_address;
    return nullptr;
}

// ---- record helpers -------------------------------------------------------------

int xfs_inobt_lookup(xfs_btree_cur *cur, uint32_t ino, int dir, int *stat) {
    // Only the start inode takes part in the comparison; the rest is cleared so that nothing from
    // an earlier record stays behind for a later insert.
    cur->bc_rec.i = {};
    cur->bc_rec.i.ir_startino = ino;
    return xfslib_btree_lookup(cur, dir, stat);
}

int xfs_inobt_get_rec(xfs_btree_cur *cur, xfs_inobt_rec_incore *irec, int *stat) {
    xfs_btree_rec *rec;
    int error = xfs_btree_get_rec(cur, &rec, stat);
    // With no record under the cursor this returns 0 and leaves irec unfilled, so callers must
    // test *stat before using it.
    if (error || !*stat) return error;
    xfs_inobt_btrec_to_irec(cur->bc_mount, rec, irec);
    xfs_failaddr_t fa = xfs_inobt_check_irec(to_perag(cur->bc_group), irec);
    if (!fa) return 0;
    xfs_message(xfs_msg_alert, "%sbt record corruption in AG %d detected at %p!", cur->bc_ops->name,
                int(cur->bc_group->xg_gno), fa);
    xfs_message(xfs_msg_alert, "start inode 0x%x, count 0x%x, free 0x%x freemask 0x%llx, holemask 0x%x",
                irec->ir_startino, irec->ir_count, irec->ir_freecount, (unsigned long long)irec->ir_free,
                irec->ir_holemask);
    xfs_health_mark_btree(cur);
    return -EFSCORRUPTED;
}

// Overwrites the record under the cursor, so a lookup or step must have placed it there. The slot
// is set first because rec_from_cursor encodes from it.
int xfs_inobt_update(xfs_btree_cur *cur, const xfs_inobt_rec_incore *irec) {
    xfs_btree_rec rec;
    cur->bc_rec.i = *irec;
    cur->bc_ops->rec_from_cursor(cur, &rec);
    return xfs_btree_update_record(cur, &rec);
}

// The start inode is not a parameter: it is the one left in bc_rec.i by the preceding
// xfs_inobt_lookup, which also found the insert position.
int xfs_inobt_insert_rec(xfs_btree_cur *cur, uint16_t holemask, uint8_t count, int32_t freecount,
                         uint64_t free, int *stat) {
    cur->bc_rec.i.ir_holemask = holemask;
    cur->bc_rec.i.ir_count = count;
    cur->bc_rec.i.ir_freecount = uint8_t(freecount);
    cur->bc_rec.i.ir_free = free;
    return xfslib_btree_insert(cur, stat);
}

// newlen counts inodes and should be a multiple of 64: newino 128 with newlen 128 adds records at
// 128 and 192. On an error the records already inserted stay in the transaction, for the caller to
// deal with.
int xfs_inobt_insert(xfs_perag *pag, xfs_trans *tp, xfs_buf *agbp, uint32_t newino, uint32_t newlen,
                     bool free_tree) {
    xfs_btree_cur *cur = free_tree ? xfs_finobt_init_cursor(pag, tp, agbp) : xfs_inobt_init_cursor(pag, tp, agbp);
    int error = 0;
    for (uint32_t thisino = newino; thisino < newino + newlen && !error; thisino += 64) {
        int i;
        error = xfs_inobt_lookup(cur, thisino, xfs_lookup_eq, &i);
        // The lookup must miss; a record already at this start means the tree disagrees with the
        // allocation being recorded.
        if (!error && i != 0) error = -EFSCORRUPTED;
        // A full chunk: no holes, 64 inodes, all of them free.
        if (!error) error = xfs_inobt_insert_rec(cur, 0, 64, 64, ~uint64_t(0), &i);
        if (!error && i != 1) error = -EFSCORRUPTED;
    }
    xfs_btree_free_cursor(cur, error);
    return error;
}

// The lookup or step has just reported a record, so finding none here means the tree contradicts
// itself and is treated as corruption, not as the end. func and line name the caller in the
// report.
static int ialloc_read_after_step(xfs_btree_cur *cur, xfs_inobt_rec_incore *rec, int *done, const char *func,
                                  int line) {
    int i;
    int error = xfs_inobt_get_rec(cur, rec, &i);
    if (error) return error;
    if (i != 1) {
        xfs_warn_corrupt(cur->bc_mount, true, "(i != 1)", func, line);
        xfs_health_mark_btree(cur);
        return -EFSCORRUPTED;
    }
    *done = 0;
    return 0;
}

// Matches exactly, so agino must be the first inode of a chunk. *done becomes 1 when there is no
// such record, and rec is then untouched.
int xfs_ialloc_get_rec(xfs_btree_cur *cur, uint32_t agino, xfs_inobt_rec_incore *rec, int *done) {
    int i;
    int error = xfs_inobt_lookup(cur, agino, xfs_lookup_eq, &i);
    if (error) return error;
    *done = !i;
    if (!i) return 0;
    return ialloc_read_after_step(cur, rec, done, "xfs_ialloc_get_rec", 1023);
}

// Moves to the next lower record when left is true, otherwise to the next higher. Walking off
// either end sets *done to 1 without an error.
int xfs_ialloc_next_rec(xfs_btree_cur *cur, xfs_inobt_rec_incore *rec, int *done, bool left) {
    int i;
    int error = left ? xfs_btree_decrement(cur, 0, &i) : xfs_btree_increment(cur, 0, &i);
    if (error) return error;
    *done = !i;
    if (!i) return 0;
    return ialloc_read_after_step(cur, rec, done, "xfs_ialloc_next_rec", 996);
}

// Sets *outcome to 0 when the extent holds no inodes, 2 when it is filled with them and 1 when
// only part is. With 8 inodes per block, bno 10 and len 2 cover inodes 80 to 95, so 16 must be
// found for a 2.
int xfs_ialloc_has_inodes_at_extent(xfs_btree_cur *cur, uint32_t bno, uint32_t len, int *outcome) {
    xfs_mount *mp = cur->bc_mount;
    uint32_t low = bno << mp->m_sb.sb_inopblog;
    uint64_t high = (uint64_t(bno + len) << mp->m_sb.sb_inopblog) - 1;
    uint64_t want = high - low + 1, found = 0;
    int has;
    // The chunk covering low may start before it, as the record at 64 does for inode 80, hence the
    // less-or-equal lookup. If nothing starts that low, the cursor steps on to the first record
    // above.
    int error = xfs_inobt_lookup(cur, low, xfs_lookup_le, &has);
    if (error) return error;
    if (!has) {
        error = xfs_btree_increment(cur, 0, &has);
        if (error) return error;
    }
    while (has) {
        xfs_inobt_rec_incore irec;
        error = xfs_inobt_get_rec(cur, &irec, &has);
        if (error) return error;
        if (!has || irec.ir_startino > high) break;
        uint64_t alloc = xfs_inobt_irec_to_allocmask(&irec);
        for (uint32_t i = 0; i < 64; i++) {
            uint64_t ino = uint64_t(irec.ir_startino) + i;
            // Inodes of the chunk outside the extent are skipped, and so are holes, which is how a
            // sparse chunk comes out as partly filled.
            if (ino >= low && ino <= high && (alloc >> i & 1)) found++;
        }
        error = xfs_btree_increment(cur, 0, &has);
        if (error) return error;
    }
    *outcome = found == 0 ? 0 : found == want ? 2 : 1;
    return 0;
}

// Counted from the masks, not read from ir_freecount, so it is also right while a caller is
// changing the free mask.
int xfs_inobt_rec_freecount(const xfs_inobt_rec_incore *irec) {
    return xfs_popcount64(irec->ir_free & xfs_inobt_irec_to_allocmask(irec));
}

// The result is an offset from ir_startino, 0 to 63, or -1 when nothing is free. The zero test is
// required because __builtin_ctzll is undefined for 0.
int xfs_inobt_first_free_inode(const xfs_inobt_rec_incore *irec) {
    uint64_t realfree = irec->ir_free & xfs_inobt_irec_to_allocmask(irec);
    return realfree ? __builtin_ctzll(realfree) : -1;
}

struct count_state {
    uint64_t count, freecount;
};

// The walk hands over raw disk records that bypass xfs_inobt_get_rec, so each is checked here. A
// nonzero return ends the walk and reaches the caller.
static int count_step(xfs_btree_cur *cur, const xfs_btree_rec *rec, void *priv) {
    xfs_inobt_rec_incore irec;
    xfs_inobt_btrec_to_irec(cur->bc_mount, rec, &irec);
    if (xfs_inobt_check_irec(to_perag(cur->bc_group), &irec)) return -EFSCORRUPTED;
    count_state *st = static_cast<count_state *>(priv);
    st->count += irec.ir_count;
    st->freecount += irec.ir_freecount;
    return 0;
}

// The outputs are written only after the whole tree has been read, so a failed walk leaves no
// partial totals.
int xfs_ialloc_count_inodes(xfs_btree_cur *cur, uint64_t *count, uint64_t *freecount) {
    count_state st{0, 0};
    int error = xfs_btree_query_all(cur, count_step, &st);
    if (error) return error;
    *count = st.count;
    *freecount = st.freecount;
    return 0;
}

// Adds to *ask and *used instead of setting them, so the caller must initialise both and can sum
// several trees. Without a free inode btree both stay as they were.
int xfs_finobt_calc_reserves(xfs_perag *pag, xfs_trans *tp, uint64_t *ask, uint64_t *used) {
    xfs_mount *mp = pag->pag_group.xg_mount;
    if (!xfs_has(mp, xfs_feat_finobt)) return 0;
    uint64_t tree_blocks;
    xfs_buf *agbp;
    int error = xfs_ialloc_read_agi(pag, tp, 0, &agbp);
    if (error) return error;
    // A count kept in the AGI saves walking the whole tree, which is the only other way to learn
    // its size.
    if (xfs_has(mp, xfs_feat_inobtcnt)) {
        tree_blocks = get_be32(static_cast<uint8_t *>(agbp->b_addr) + xfs_agi_fblocks_off);
    } else {
        xfs_btree_cur *cur = xfs_finobt_init_cursor(pag, tp, agbp);
        error = xfs_btree_count_blocks(cur, &tree_blocks);
        xfs_btree_free_cursor(cur, error);
    }
    // Released before the error test, so that a failed tree walk gives the buffer back too.
    xfslib_trans_release_buf(tp, agbp);
    if (error) return error;
    if (mp->m_ino_geo.inobt_leaf_maxrecs == 0) return 0;
    uint32_t agblocks = xfs_ag_usable_length(mp, pag_agno(pag), pag->pag_group.xg_block_count);
    *ask += xfs_iallocbt_calc_size(mp, uint64_t(agblocks) * mp->m_sb.sb_inopblock / 64);
    *used += tree_blocks;
    return 0;
}

// Until this runs, the new tree hangs from the fake root in memory. Its root, height and, where
// kept, block count replace the AGI's in one transaction, so the switch happens as a whole. The
// fake root is read before xfs_btree_commit_ag_fakeroot, which ends the cursor's staging state and
// must come last.
void xfs_inobt_commit_staged_btree(xfs_btree_cur *cur, xfs_trans *tp, xfs_buf *agbp) {
    uint8_t *agi = static_cast<uint8_t *>(agbp->b_addr);
    const xfs_btree_ag_fakeroot *afake = cur->bc_ag.afake;
    uint32_t fields;
    if (is_fino(cur)) {
        put_be32(agi + xfs_agi_free_root_off, afake->af_root);
        put_be32(agi + xfs_agi_free_level_off, afake->af_levels);
        fields = xfs_agi_free_root_bit | xfs_agi_free_level_bit;
        if (xfs_has(cur->bc_mount, xfs_feat_inobtcnt)) put_be32(agi + xfs_agi_fblocks_off, afake->af_blocks);
    } else {
        put_be32(agi + xfs_agi_root_off, afake->af_root);
        put_be32(agi + xfs_agi_level_off, afake->af_levels);
        fields = xfs_agi_root_bit | xfs_agi_level_bit;
        if (xfs_has(cur->bc_mount, xfs_feat_inobtcnt)) put_be32(agi + xfs_agi_iblocks_off, afake->af_blocks);
    }
    if (xfs_has(cur->bc_mount, xfs_feat_inobtcnt)) fields |= xfs_agi_iblocks_bit;
    xfs_ialloc_log_agi(tp, agbp, fields);
    xfs_btree_commit_ag_fakeroot(cur, tp, agbp);
}

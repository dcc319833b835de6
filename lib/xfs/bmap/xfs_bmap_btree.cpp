// The block-mapping btree: heights, operations record (its blocks come from
// the allocator and go back as deferred frees), verifier, cursor cache,
// cursors, owner changes, bulk-loaded forks and record walks.
#include "xfs_bmap_btree.h"

#include <cstring>

#include "ag/xfs_ag_resv.h"
#include "alloc/xfs_alloc.h"
#include "base/xfs_report.h"
#include "base/xfs_util.h"
#include "xfs_bmap.h"
#include "buffers/xfs_buf.h"
#include "format/xfs_mount.h"
#include "format/xfs_numcheck.h"
#include "inode/xfs_inode.h"
#include "inode/xfs_inode_buf.h"
#include "inode/xfs_inode_fork.h"
#include "trans/xfs_defer.h"
#include "trans/xfs_trans.h"
#include "trans/xfs_trans_inode.h"

// Supplies the generic btree code with what is special to file block mappings: record and key
// handling, block allocation and freeing, checks on read and write, and cursors bound to one inode
// fork. The generic code calls back through xfs_bmbt_ops, and each callback finds its inode and
// fork in the cursor. Blocks added or removed change the inode's block count in the same
// transaction. Cursors come from this one cache, so it must be set up before the first cursor is
// made.
static xfs_item_cache *bmbt_cur_cache;

// Finds the greatest height a fork's tree can reach, assuming the most records and the least
// filled blocks. For 32767 records, minimums of 150 and a root holding 2: 219 leaves, then 2
// nodes, which fit the root, so height 3.
void xfs_bmap_compute_maxlevels(xfs_mount *mp, int whichfork) {
    bool big = xfs_has(mp, xfs_feat_nrext64);
    uint64_t maxrecs = whichfork == 0 ? (big ? (uint64_t(1) << 48) - 1 : 0x7FFFFFFF)
                                      : (big ? 0xFFFFFFFFull : 0x7FFF);
    unsigned root_bytes = whichfork == 0 ? 52 : 36;
    uint64_t root_cap = xfs_bmbt_root_maxrecs(root_bytes, false);
    // At least 1, since both values are used as divisors below.
    uint64_t leaf_min = mp->m_bmap_dmnr[0] ? mp->m_bmap_dmnr[0] : 1;
    uint64_t node_min = mp->m_bmap_dmnr[1] ? mp->m_bmap_dmnr[1] : 1;
    uint64_t blocks = (maxrecs + leaf_min - 1) / leaf_min;
    unsigned height = 1;
    if (blocks >= 2) {
        for (;;) {
            height++;
            if (blocks <= root_cap) break;
            blocks = (blocks + node_min - 1) / node_min;
            if (blocks <= 1) break;
        }
    }
    mp->m_bm_maxlevels[whichfork] = height;
}

// Counts with the minimum records per block, so the result is an upper bound.
uint64_t xfs_bmbt_blocks_for(const xfs_mount *mp, uint64_t records) {
    return xfs_btree_calc_block_count(mp->m_bmap_dmnr, records);
}

// ---- verifier -------------------------------------------------------------

static xfs_failaddr_t bmbt_verify(xfs_buf *bp) {
    xfs_mount *mp = bp->b_mount;
    const xfs_btree_block *block = static_cast<const xfs_btree_block *>(bp->b_addr);
    if (!xfs_verify_magic(bp, xfs_raw32(block->l.bb_magic.raw))) return xfs_this_address;
    if (xfs_has_crc(mp)) {
        // A bare buffer does not tell which inode it belongs to, so the unknown owner is passed
        // instead of an inode number.
        xfs_failaddr_t fa = xfs_btree_long_block_verify_v5(bp, xfs_rmap_own_unknown);
        if (fa) return fa;
    }
    // Levels count from 0 at the leaves: a height limit of H leaves room for
    // levels below H only, whichever fork the block belongs to.
    unsigned level = block->l.bb_level.get();
    unsigned maxlevel = mp->m_bm_maxlevels[0] > mp->m_bm_maxlevels[1] ? mp->m_bm_maxlevels[0]
                                                                      : mp->m_bm_maxlevels[1];
    if (level >= maxlevel) return xfs_this_address;
    // Index 0 holds the limit for leaves and 1 the limit for nodes. The record count is checked
    // here before the keys are walked with it.
    xfs_failaddr_t fa = xfs_btree_long_block_verify(bp, mp->m_bmap_dmxr[level != 0]);
    // Only blocks above the leaves hold keys after the header, so a leaf is done here.
    if (fa || level == 0) return fa;
    const uint8_t *keys = static_cast<const uint8_t *>(bp->b_addr) + xfs_bmbt_block_hdr_len(mp);
    return xfs_bmbt_check_keys(keys, block->l.bb_numrecs.get());
}

static void bmbt_read_verify(xfs_buf *bp) {
    // The checksum comes first: a block that fails it is reported as -EFSBADCRC and its fields are
    // not looked at.
    if (!xfs_btree_long_block_verify_crc(bp)) {
        xfs_buf_verifier_error(bp, -EFSBADCRC, xfs_this_address);
        return;
    }
    xfs_failaddr_t fa = bmbt_verify(bp);
    if (fa) xfs_buf_verifier_error(bp, -EFSCORRUPTED, fa);
}

static void bmbt_write_verify(xfs_buf *bp) {
    xfs_failaddr_t fa = bmbt_verify(bp);
    // Checked before the checksum is computed, so a malformed block does not get a valid one.
    if (fa) {
        xfs_buf_verifier_error(bp, -EFSCORRUPTED, fa);
        return;
    }
    xfs_btree_long_block_calc_crc(bp);
}

// Two magic numbers, for filesystems without and with checksums.
const xfs_buf_ops xfs_bmbt_buf_ops = {
    "xfs_bmbt", {{xfs_magic32(xfs_bmap_magic), xfs_magic32(xfs_bmap_crc_magic)}},
    bmbt_read_verify, bmbt_write_verify, bmbt_verify,
};

// ---- operations slots ---------------------------------------------------------

static xfs_btree_cur *bmbt_dup(xfs_btree_cur *cur) {
    xfs_btree_cur *n = xfs_btree_alloc_cursor(cur->bc_mount, cur->bc_trans, &xfs_bmbt_ops,
                                              cur->bc_maxlevels, bmbt_cur_cache);
    n->bc_ino = cur->bc_ino;
    n->bc_nlevels = cur->bc_nlevels;
    // Only these two flags describe the operation as a whole and pass to the copy. The count of
    // allocated blocks is not copied; bmbt_update_cursor adds it back later.
    n->bc_flags = cur->bc_flags & (xfs_btree_bmbt_wasdel | xfs_btree_bmbt_invalid_owner);
    return n;
}

static void bmbt_update_cursor(xfs_btree_cur *src, xfs_btree_cur *dst) {
    // The count moves rather than being copied, so blocks are not counted twice when both cursors
    // live on.
    dst->bc_bmap.allocated += src->bc_bmap.allocated;
    src->bc_bmap.allocated = 0;
}

// Used for both allocation and freeing, so a block's reverse mapping is removed under the same
// owner it was added with.
static xfs_owner_info bmbt_owner(const xfs_btree_cur *cur) {
    xfs_owner_info o{cur->bc_ino.ip->i_ino, 0, xfs_owner_info_bmbt_block};
    if (cur->bc_ino.whichfork == xfs_attr_fork) o.oi_flags |= xfs_owner_info_attr_fork;
    return o;
}

// A btree block comes from near the block the split started from; without
// a block reservation (and not for a delayed range) there is none to use.
static int bmbt_block_alloc(xfs_btree_cur *cur, const xfs_btree_ptr *start, xfs_btree_ptr *newp, int *stat) {
    xfs_mount *mp = cur->bc_mount;
    xfs_trans *tp = cur->bc_trans;
    xfs_inode *ip = cur->bc_ino.ip;
    xfs_alloc_arg args{};
    args.tp = tp;
    args.mp = mp;
    args.agno = nullagnumber;
    args.oinfo = bmbt_owner(cur);
    args.minlen = args.maxlen = args.prod = 1;
    args.wasdel = (cur->bc_flags & xfs_btree_bmbt_wasdel) ? 1 : 0;
    // A delayed range brings its own reservation for btree blocks; any other caller must have
    // reserved them in the transaction.
    if (!args.wasdel && tp->t_blk_res == 0) return -ENOSPC;
    // The first allocation of a transaction asks for an AG that can also serve the rest of the
    // split. Later ones pass 0, as the AG is already settled.
    if (tp->t_highest_agno == nullagnumber)
        args.minleft = uint32_t(xfs_bmap_split_reserve(tp, ip, cur->bc_ino.whichfork));
    uint64_t target = start->l.get();
    // Without a starting block the new one goes near the inode.
    if (target == nullfsblock) target = xfs_ino_to_fsb(mp, ip->i_ino);
    int error = xfs_alloc_vextent_start_ag(&args, target);
    if (error) return error;
    if (args.fsbno == nullfsblock && args.minleft) {
        // Low space: any block at all, and the transaction says so.
        args.minleft = 0;
        error = xfs_alloc_vextent_start_ag(&args, 0);
        if (error) return error;
        if (args.fsbno != nullfsblock) tp->t_flags |= xfs_trans_lowmode;
    }
    // Running out of space is reported through *stat with a return of 0; only real failures return
    // an error code.
    if (args.fsbno == nullfsblock) {
        *stat = 0;
        return 0;
    }
    // Counted in the cursor as well as in the inode, so the count can be handed on by
    // bmbt_update_cursor.
    cur->bc_bmap.allocated++;
    ip->i_nblocks++;
    xfslib_trans_log_inode(tp, ip, xfs_ilog_core);
    newp->l.set(args.fsbno);
    *stat = 1;
    return 0;
}

static int bmbt_block_free(xfs_btree_cur *cur, xfs_buf *bp) {
    xfs_mount *mp = cur->bc_mount;
    xfs_inode *ip = cur->bc_ino.ip;
    // Disk addresses are linear while filesystem block numbers pack the AG number into high bits,
    // so the address is split by division. With 1000 blocks per AG, linear block 2405 is block 405
    // of AG 2.
    uint64_t lin = uint64_t(xfs_buf_daddr(bp)) >> mp->m_blkbb_log;
    uint64_t fsb = xfs_agb_to_fsb(mp, uint32_t(lin / mp->m_sb.sb_agblocks), uint32_t(lin % mp->m_sb.sb_agblocks));
    xfs_owner_info oinfo = bmbt_owner(cur);
    // The block is queued and becomes free only when the deferred work runs. The inode's count
    // drops only after the queueing succeeded.
    int error = xfs_queue_extent_free(cur->bc_trans, fsb, 1, &oinfo, xfs_ag_resv_none, 0);
    if (error) return error;
    ip->i_nblocks--;
    xfslib_trans_log_inode(cur->bc_trans, ip, xfs_ilog_core);
    return 0;
}

// The top level lives in the inode and not in a block of its own, so its limits come from the
// fork's size instead of the per-block tables.
static bool at_root(const xfs_btree_cur *cur, int level) { return level == cur->bc_nlevels - 1; }

static int root_bytes(xfs_btree_cur *cur) {
    xfs_ifork *ifp = xfs_btree_cursor_ifork(cur);
    return ifp ? ifp->if_broot_bytes : 0;
}

// The in-core root takes 16 bytes per key and pointer pair; dividing by 32 gives half its
// capacity. With 64 bytes after the header the minimum is 2 and bmbt_maxrecs gives 4.
static int bmbt_minrecs(xfs_btree_cur *cur, int level) {
    if (at_root(cur, level))
        return int((root_bytes(cur) - xfs_btree_block_len(cur)) / 32);
    return int(cur->bc_mount->m_bmap_dmnr[level != 0]);
}

static int bmbt_maxrecs(xfs_btree_cur *cur, int level) {
    if (at_root(cur, level))
        return int((root_bytes(cur) - xfs_btree_block_len(cur)) / 16);
    return int(cur->bc_mount->m_bmap_dmxr[level != 0]);
}

static int bmbt_dmaxrecs(xfs_btree_cur *cur, int level) {
    // The root as stored in the inode has a 4-byte header, shorter than the in-core one, so the
    // room comes from the fork size: 100 bytes give 6 entries.
    if (at_root(cur, level)) return (cur->bc_ino.forksize - 4) / 16;
    return int(cur->bc_mount->m_bmap_dmxr[level != 0]);
}

static void bmbt_key_from_rec(xfs_btree_key *key, const xfs_btree_rec *rec) {
    put_be64(key->raw, xfs_bmbt_rec_offset_get(reinterpret_cast<const xfs_bmbt_rec *>(rec->raw)));
}

static void bmbt_rec_from_cursor(xfs_btree_cur *cur, xfs_btree_rec *rec) {
    xfs_bmbt_rec_pack(reinterpret_cast<xfs_bmbt_rec *>(rec->raw), &cur->bc_rec.b);
}

// The high key is the last offset the mapping covers, not the one after it: start 8 with 4 blocks
// gives 11.
static void bmbt_high_key(xfs_btree_key *key, const xfs_btree_rec *rec) {
    xfs_bmbt_irec irec;
    xfs_bmbt_rec_unpack(reinterpret_cast<const xfs_bmbt_rec *>(rec->raw), &irec);
    put_be64(key->raw, irec.br_startoff + irec.br_blockcount - 1);
}

static int64_t bmbt_key_cmp_cursor(xfs_btree_cur *cur, const xfs_btree_key *key) {
    // Compared, not subtracted: the difference of two 64-bit offsets does
    // not fit a signed result when a damaged key has its top bit set.
    uint64_t x = get_be64(key->raw), y = cur->bc_rec.b.br_startoff;
    return x < y ? -1 : x > y ? 1 : 0;
}

static int64_t bmbt_keys_cmp(xfs_btree_cur *, const xfs_btree_key *a, const xfs_btree_key *b,
                             const xfs_btree_key *) {
    uint64_t x = get_be64(a->raw), y = get_be64(b->raw);
    return x < y ? -1 : x > y ? 1 : 0;
}

static int bmbt_keys_ordered(xfs_btree_cur *, const xfs_btree_key *a, const xfs_btree_key *b) {
    return get_be64(a->raw) < get_be64(b->raw);
}

// Mappings may touch but not overlap: one ending at offset 10, exclusive, may be followed by one
// starting at 10.
static int bmbt_recs_ordered(xfs_btree_cur *, const xfs_btree_rec *a, const xfs_btree_rec *b) {
    xfs_bmbt_irec x, y;
    xfs_bmbt_rec_unpack(reinterpret_cast<const xfs_bmbt_rec *>(a->raw), &x);
    xfs_bmbt_rec_unpack(reinterpret_cast<const xfs_bmbt_rec *>(b->raw), &y);
    return x.br_startoff + x.br_blockcount <= y.br_startoff;
}

static int bmbt_keys_contiguity(xfs_btree_cur *, const xfs_btree_key *a, const xfs_btree_key *b,
                                const xfs_btree_key *) {
    // Keys are whole offsets, so a key of 9 followed by 10 is contiguous, by 12 leaves a gap and
    // by 9 overlaps.
    uint64_t x = get_be64(a->raw) + 1, y = get_be64(b->raw);
    if (x < y) return xbtree_key_gap;
    return x == y ? xbtree_key_contiguous : xbtree_key_overlap;
}

// The entries are positional, so their order must match the fields of xfs_btree_ops.
const xfs_btree_ops xfs_bmbt_ops = {
    "bmap", xfs_btree_type_inode, 0, 8, 8, 16, 2, 0,
    bmbt_dup, bmbt_update_cursor, nullptr, bmbt_block_alloc, bmbt_block_free, bmbt_minrecs,
    bmbt_maxrecs, bmbt_dmaxrecs, bmbt_key_from_rec, bmbt_rec_from_cursor, nullptr, bmbt_high_key,
    bmbt_key_cmp_cursor, bmbt_keys_cmp, &xfs_bmbt_buf_ops, bmbt_keys_ordered, bmbt_recs_ordered,
    bmbt_keys_contiguity,
};

// Entries are sized for the greatest possible height, so one cache serves every mount whatever its
// own limit is.
int xfs_bmbt_cur_init_cache() {
    bmbt_cur_cache = xfs_item_cache_create("xfs_bmbt_cur",
                                           uint32_t(xfs_btree_cur_sizeof(xfs_bmbt_height_max)), 0, 0,
                                           nullptr);
    return bmbt_cur_cache ? 0 : -ENOMEM;
}

void xfs_bmbt_cur_destroy_cache() {
    // Clearing the pointer makes a second call harmless, and so is a call after a failed setup.
    if (bmbt_cur_cache) xfs_item_cache_destroy(bmbt_cur_cache);
    bmbt_cur_cache = nullptr;
}

xfs_btree_cur *xfs_bmbt_cursor_new(xfs_mount *mp, xfs_trans *tp, xfs_inode *ip, int whichfork) {
    // The COW fork shares the data fork's limit.
    unsigned maxlevels = whichfork == xfs_attr_fork ? mp->m_bm_maxlevels[1] : mp->m_bm_maxlevels[0];
    xfs_btree_cur *cur = xfs_btree_alloc_cursor(mp, tp, &xfs_bmbt_ops, uint8_t(maxlevels), bmbt_cur_cache);
    cur->bc_ino.ip = ip;
    cur->bc_ino.whichfork = int8_t(whichfork);
    cur->bc_bmap.allocated = 0;
    unsigned core = xfs_has(mp, xfs_feat_v3inodes) ? 176 : 100;
    // No fork is attached yet, so there is no root to take a height or size from; the cursor goes
    // back without them.
    if (whichfork == -1) {
        cur->bc_ino.whichfork = -1;
        return cur;
    }
    // The height is the in-inode root's level + 1 (not the height of the
    // fork's in-core extent tree).
    xfs_ifork *ifp = xfs_inode_fork(ip, whichfork);
    const xfs_btree_block *root = ifp ? static_cast<const xfs_btree_block *>(ifp->if_broot) : nullptr;
    cur->bc_nlevels = uint8_t(root ? root->l.bb_level.get() + 1 : 0);
    // The fork offset counts 8-byte units from the end of the inode core, 0 meaning no attribute
    // fork. For a 512-byte inode with a 176-byte core, offset 0 gives the data fork 336 bytes;
    // offset 24 gives it 192 and the attribute fork 144.
    if (whichfork == xfs_data_fork)
        cur->bc_ino.forksize = int16_t(ip->i_forkoff ? ip->i_forkoff * 8 : mp->m_sb.sb_inodesize - core);
    else if (whichfork == xfs_attr_fork)
        cur->bc_ino.forksize = int16_t(mp->m_sb.sb_inodesize - ip->i_forkoff * 8 - core);
    else
        cur->bc_ino.forksize = 0;
    return cur;
}

void xfs_bmbt_block_header_init(xfs_btree_cur *cur, xfs_buf *bp, xfs_btree_block *block, int level, int numrecs) {
    uint64_t owner = cur->bc_ino.ip->i_ino;
    // With a buffer the block argument is not used; without one the header is written straight to
    // the memory it points at.
    if (bp)
        xfs_btree_init_buf(cur->bc_mount, bp, &xfs_bmbt_ops, uint16_t(level), uint16_t(numrecs), owner);
    else
        xfs_btree_init_block(cur->bc_mount, block, &xfs_bmbt_ops, uint16_t(level), uint16_t(numrecs), owner);
}

// Blocks whose owner is being rewritten may name either owner while the
// walk runs, so the cursor does not hold them to the inode's number.
int xfs_bmbt_set_owner(xfs_trans *tp, xfs_inode *ip, int whichfork, uint64_t new_owner, list_head *buffer_list) {
    xfs_btree_cur *cur = xfs_bmbt_cursor_new(ip->i_mount, tp, ip, whichfork);
    cur->bc_flags |= xfs_btree_bmbt_invalid_owner;
    int error = xfs_btree_change_owner(cur, new_owner, buffer_list);
    xfs_btree_free_cursor(cur, error);
    return error;
}

void xfs_bmbt_install_staged(xfs_btree_cur *cur, xfs_trans *tp, int whichfork) {
    xfs_inode *ip = cur->bc_ino.ip;
    xfs_btree_inode_fakeroot *ifake = cur->bc_ino.ifake;
    xfs_ifork *ifp = xfs_inode_fork(ip, whichfork);
    // The staged fork's extent tree, root and counts move over whole; the
    // old ones are freed first.
    xfs_ifork_destroy(ifp);
    *ifp = *ifake->if_fork;
    *ifake->if_fork = xfs_ifork{};
    // The core is logged in every case because the fork's format and counts changed. Extent lists
    // and btree roots live inside the inode and need their own flag, chosen by fork.
    unsigned flags = xfs_ilog_core;
    if (ifp->if_format == xfs_dinode_fmt_extents)
        flags |= whichfork == xfs_data_fork ? xfs_ilog_dext : xfs_ilog_aext;
    else if (ifp->if_format == xfs_dinode_fmt_btree)
        flags |= whichfork == xfs_data_fork ? xfs_ilog_dbroot : xfs_ilog_abroot;
    xfslib_trans_log_inode(tp, ip, flags);
    xfs_btree_commit_inode_fakeroot(cur, tp, whichfork);
}

// Carries the caller's function and its argument through the single pointer the generic walk
// passes on. It lives on the stack of xfs_bmbt_query_every, so it is valid only during the walk.
struct bmbt_query {
    xfs_bmbt_query_range_fn fn;
    void *priv;
};

static int bmbt_query_step(xfs_btree_cur *cur, const xfs_btree_rec *rec, void *priv) {
    bmbt_query *q = static_cast<bmbt_query *>(priv);
    xfs_inode *ip = cur->bc_ino.ip;
    int whichfork = cur->bc_ino.whichfork;
    xfs_bmbt_irec irec;
    xfs_bmbt_rec_unpack(reinterpret_cast<const xfs_bmbt_rec *>(rec->raw), &irec);
    // Each record is validated before the caller's function sees it. A bad one marks the btree as
    // damaged and ends the walk with an error.
    xfs_failaddr_t fa = xfs_bmap_validate_extent(ip, whichfork, &irec);
    if (fa) {
        xfs_health_mark_btree(cur);
        return xfs_bmap_report_corrupt_rec(ip, whichfork, fa, &irec);
    }
    return q->fn(cur, &irec, q->priv);
}

// Passes over all records of the tree in order; a nonzero return from fn stops the walk and
// becomes the result.
int xfs_bmbt_query_every(xfs_btree_cur *cur, xfs_bmbt_query_range_fn fn, void *priv) {
    bmbt_query q{fn, priv};
    return xfs_btree_query_all(cur, bmbt_query_step, &q);
}

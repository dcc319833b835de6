// Inode allocation and freeing. An AG is chosen near the parent, a chunk of
// 64 inodes (or, when free space is too fragmented, a sparse part of one
// on the chunk grid) is made and stamped when the AG has no free inode,
// and one free inode is taken out of the free inode btree and the inode
// btree, the AGI, per-AG and superblock counters kept in step. Freeing
// reverses it and gives a wholly free chunk's blocks back.
#include "xfs_ialloc.h"

#include <cstdlib>

#include "ag/xfs_ag_resv.h"
#include "ag/xfs_agf.h"
#include "ag/xfs_agi.h"
#include "alloc/xfs_alloc.h"
#include "base/xfs_report.h"
#include "base/xfs_util.h"
#include "btree/xfs_btree.h"
#include "buffers/xfs_buf.h"
#include "format/xfs_ag.h"
#include "format/xfs_group.h"
#include "format/xfs_mount.h"
#include "format/xfs_numcheck.h"
#include "xfs_ialloc_btree.h"
#include "xfs_icreate.h"
#include "xfs_imap.h"
#include "inode/xfs_inode.h"
#include "inode/xfs_inode_buf.h"
#include "trans/xfs_trans.h"
#include "trans/xfs_trans_inode.h"

// Value of ir_free when no inode of a chunk is in use. Sparse records set the free bits of their
// holes too, so one comparison with this value serves full and sparse chunks alike.
constexpr uint64_t all_free = ~uint64_t(0);
// A holemask has 16 bits for the 64 inodes of a chunk, so one bit stands for four inodes. Shifts
// and lengths worked out in inodes must be divided by this before they are used on a holemask.
constexpr int inodes_per_holemask_bit = 4;
// Passed both when chunk blocks are allocated and when they are queued for freeing. The two uses
// must name the same owner.
static const xfs_owner_info oinfo_inodes = {uint64_t(-7), 0, 0};

static uint64_t inobt_mask(int i) { return uint64_t(1) << i; }

static uint8_t *agi_of(xfs_buf *agibp) { return static_cast<uint8_t *>(agibp->b_addr); }
// Adds a signed delta to a big-endian 32-bit AGI field, so -1 turns a stored 64 into 63. It
// changes the buffer alone: the caller still has to log the field with xfs_ialloc_log_agi and move
// the matching pagi_ counter.
static void agi_add(xfs_buf *agibp, size_t off, int64_t delta) {
    put_be32(agi_of(agibp) + off, uint32_t(int64_t(get_be32(agi_of(agibp) + off)) + delta));
}
constexpr size_t agi_length_off = 12, agi_newino_off = 32;
// Selects which AGI fields xfs_ialloc_log_agi logs. A field changed in the buffer without its bit
// being passed would not reach the log with the rest of the transaction.
constexpr uint32_t agi_count_bit = 0x10, agi_freecount_bit = 0x80, agi_newino_bit = 0x100;

// Reports the failed condition, marks the btree sick and hands back -EFSCORRUPTED, so a caller can
// report and set its error in one expression. The cursor stays open and the caller must still free
// it.
static int corrupt(xfs_btree_cur *cur, const char *cond, const char *func, int line) {
    xfs_warn_corrupt(cur->bc_mount, true, cond, func, line);
    xfs_health_mark_btree(cur);
    return -EFSCORRUPTED;
}

// A record that contradicts itself or the request (refused before use).
static int refuse(xfs_btree_cur *cur) {
    xfs_health_mark_btree(cur);
    return -EFSCORRUPTED;
}

// ---- stamping new inode clusters ------------------------------------------------------------

int xfs_ialloc_inode_init(xfs_mount *mp, xfs_trans *tp, list_head *buffer_list, int icount, uint32_t agno,
                          uint32_t agbno, uint32_t length, uint32_t gen) {
    const xfs_inode_geometry &igeo = mp->m_ino_geo;
    // One buffer per inode cluster. A sparse allocation passes a shorter length, so with 2-block
    // clusters a length of 2 stamps one buffer and a length of 4 stamps two.
    uint32_t nbufs = length / igeo.cluster_blocks;
    int version = xfs_has(mp, xfs_feat_v3inodes) ? 3 : 2;
    // Version 3 inodes record their own number. The blocks are contiguous, so one counter started
    // at the first inode and raised per inode stays right across all the clusters.
    uint64_t ino = version == 3 ? xfs_agino_to_ino(mp, agno, agbno << mp->m_sb.sb_inopblog) : 0;
    (void)icount;
    for (uint32_t j = 0; j < nbufs; j++) {
        xfs_buf_map map{xfs_agb_to_daddr(mp, agno, agbno + j * igeo.cluster_blocks),
                        igeo.cluster_blocks << mp->m_blkbb_log};
        xfs_buf *bp;
        int error = xfslib_trans_get_buf_map(tp, mp->m_ddev_targp, &map, 1, 0, &bp);
        if (error) return error;
        bp->b_ops = &xfs_inode_buf_ops;
        // Clears whatever the blocks held before, so that fields not stamped below read as zero
        // rather than as stale data.
        memset(bp->b_addr, 0, xfs_buf_bytes(bp));
        for (uint32_t i = 0; i < igeo.cluster_inodes; i++) {
            unsigned ioffset = i << mp->m_sb.sb_inodelog;
            xfs_dinode *dip = reinterpret_cast<xfs_dinode *>(static_cast<uint8_t *>(bp->b_addr) + ioffset);
            dip->di_magic.set(xfs_dinode_magic);
            dip->di_version = uint8_t(version);
            dip->di_gen.set(gen);
            // Zero is a possible inode number within an AG, so the end of an unlinked list needs
            // this explicit null value. The zero fill above would not do.
            dip->di_next_unlinked.set(nullagino);
            if (version == 3) {
                dip->di_ino.set(ino++);
                memcpy(dip->di_uuid, mp->m_sb.sb_meta_uuid, 16);
                // The checksum covers the fields stamped above and has to come last. Changing a
                // field after this line would leave the inode failing its check when read.
                xfs_dinode_calc_crc(mp, dip);
            } else if (tp) {
                xfslib_trans_log_buf(tp, bp, ioffset, ioffset + 100 - 1);
            }
        }
        if (tp) {
            xfslib_trans_mark_inode_alloc_buf(tp, bp);
            if (version == 3) xfslib_trans_log_full_buf(tp, bp);
        } else {
            xfslib_buf_mark_dirty(bp);
            // The extra hold belongs to buffer_list. The release below gives back the reference
            // taken by the get, and the queued buffer stays alive until the list is written.
            xfslib_buf_hold(bp);
            list_add_tail(&bp->b_list, buffer_list);
            xfslib_buf_release(bp);
        }
    }
    return 0;
}

// ---- sparse records ----------------------------------------------------------------------

static bool can_merge(const xfs_inobt_rec_incore *a, const xfs_inobt_rec_incore *b) {
    if (!a->ir_holemask || !b->ir_holemask) return false;
    if (!a->ir_count || !b->ir_count) return false;
    if (unsigned(a->ir_count) + b->ir_count > 64) return false;
    return (xfs_inobt_irec_to_allocmask(a) & xfs_inobt_irec_to_allocmask(b)) == 0;
}

// Adds a sparse record, or merges it with the one already at the same start. The merged result is
// written back into nrec, and xfs_finobt_insert_sprec depends on that, so this call has to come
// first.
int xfs_inobt_insert_sprec(xfs_perag *pag, xfs_trans *tp, xfs_buf *agbp, xfs_inobt_rec_incore *nrec) {
    xfs_btree_cur *cur = xfs_inobt_init_cursor(pag, tp, agbp);
    int i;
    int error = xfs_inobt_lookup(cur, nrec->ir_startino, xfs_lookup_eq, &i);
    if (!error && i == 0) {
        error = xfs_inobt_insert_rec(cur, nrec->ir_holemask, nrec->ir_count, nrec->ir_freecount, nrec->ir_free, &i);
        if (!error && i != 1) error = corrupt(cur, "(i != 1)", "xfs_inobt_insert_sprec", 570);
    } else if (!error) {
        xfs_inobt_rec_incore rec;
        error = xfs_inobt_get_rec(cur, &rec, &i);
        if (!error && i != 1) error = corrupt(cur, "(i != 1)", "xfs_inobt_insert_sprec", 585);
        if (!error && rec.ir_startino != nrec->ir_startino)
            error = corrupt(cur, "(rec.ir_startino != nrec->ir_startino)", "xfs_inobt_insert_sprec", 590);
        if (!error && !can_merge(nrec, &rec))
            error = corrupt(cur, "(!__xfs_inobt_can_merge(nrec, &rec))", "xfs_inobt_insert_sprec", 600);
        if (!error) {
            nrec->ir_count = uint8_t(nrec->ir_count + rec.ir_count);
            nrec->ir_freecount = uint8_t(nrec->ir_freecount + rec.ir_freecount);
            // A hole remains only where both records have one: 0xFF00 and 0x00FF give 0, a full
            // chunk. The free masks combine the same way because holes are marked free, so an
            // inode in use in either record stays in use.
            nrec->ir_holemask &= rec.ir_holemask;
            nrec->ir_free &= rec.ir_free;
            error = xfs_inobt_update(cur, nrec);
        }
    }
    xfs_btree_free_cursor(cur, error);
    return error;
}

// Expects nrec as xfs_inobt_insert_sprec left it, already merged. An existing record is therefore
// overwritten without a second merge. A missing one is inserted, which also covers an older sparse
// part that had no free inode and so had no record here.
int xfs_finobt_insert_sprec(xfs_perag *pag, xfs_trans *tp, xfs_buf *agbp, const xfs_inobt_rec_incore *nrec) {
    xfs_btree_cur *cur = xfs_finobt_init_cursor(pag, tp, agbp);
    int i;
    int error = xfs_inobt_lookup(cur, nrec->ir_startino, xfs_lookup_eq, &i);
    if (!error && i == 0) {
        error = xfs_inobt_insert_rec(cur, nrec->ir_holemask, nrec->ir_count, nrec->ir_freecount, nrec->ir_free, &i);
        if (!error && i != 1) error = corrupt(cur, "(i != 1)", "xfs_finobt_insert_sprec", 663);
    } else if (!error) {
        error = xfs_inobt_update(cur, nrec);
    }
    xfs_btree_free_cursor(cur, error);
    return error;
}

// ---- new chunks ---------------------------------------------------------------------------

int xfs_ialloc_ag_alloc(xfs_perag *pag, xfs_trans *tp, xfs_buf *agbp) {
    xfs_mount *mp = tp->t_mountp;
    const xfs_inode_geometry &igeo = mp->m_ino_geo;
    uint32_t agno = pag_agno(pag);
    uint32_t newlen = igeo.chunk_inodes;
    // A max_inodes of zero means no limit. The test uses a full chunk even if a sparse part is
    // allocated in the end.
    if (igeo.max_inodes && mp->m_sb.sb_icount + newlen > igeo.max_inodes) return -ENOSPC;
    xfs_alloc_arg args{};
    args.tp = tp;
    args.mp = mp;
    args.pag = pag;
    args.oinfo = oinfo_inodes;
    args.minlen = args.maxlen = igeo.chunk_blocks;
    args.prod = 1;
    // Blocks that must remain free after the allocation, so that inserting the new record can
    // still split the inode btree at its levels.
    args.minleft = igeo.inobt_maxlevels;
    // The null block marks that nothing has been found yet. Each later attempt is made only while
    // it is still null.
    args.fsbno = nullfsblock;
    uint16_t allocmask = 0xFFFF;
    uint32_t agi_root = get_be32(agi_of(agbp) + xfs_agi_root_off);
    uint32_t newino = get_be32(agi_of(agbp) + agi_newino_off);
    // Right after the newest chunk first, so that chunks stay together.
    if (newino != nullagino) {
        // The block following the newest chunk. With 16 inodes per block and 4-block chunks, a
        // newest inode of 128 is block 8, so block 12 is asked for. A result past the end of the
        // AG skips this attempt.
        uint32_t bno = (newino >> mp->m_sb.sb_inopblog) + igeo.chunk_blocks;
        if (bno < get_be32(agi_of(agbp) + agi_length_off)) {
            args.alignment = 1;
            // The exact attempt carries no alignment of its own, so the slack an aligned search
            // could need is asked for separately. It is reset to zero afterwards because the later
            // attempts set a real alignment.
            args.minalignslop = igeo.cluster_align_blocks - 1;
            int error = xfs_alloc_vextent_exact_bno(&args, xfs_agb_to_fsb(mp, agno, bno));
            if (error) return error;
            args.minalignslop = 0;
        }
    }
    if (args.fsbno == nullfsblock) {
        // Stripe alignment is tried first when the geometry has one. If no extent fits it, the
        // same search is repeated with the looser cluster alignment before a full chunk is given
        // up.
        bool stripe = igeo.stripe_align_blocks != 0;
        args.alignment = stripe ? mp->m_dalign : igeo.cluster_align_blocks;
        args.minlen = args.maxlen = igeo.chunk_blocks;
        int error = xfs_alloc_vextent_near_bno(&args, xfs_agb_to_fsb(mp, agno, agi_root));
        if (error) return error;
        if (args.fsbno == nullfsblock && stripe) {
            args.alignment = igeo.cluster_align_blocks;
            error = xfs_alloc_vextent_near_bno(&args, xfs_agb_to_fsb(mp, agno, agi_root));
            if (error) return error;
        }
    }
    // Too fragmented for a whole chunk: a sparse part of one, on the grid.
    if (args.fsbno == nullfsblock && xfs_has(mp, xfs_feat_sparseinodes) &&
        igeo.sparse_chunk_blocks < igeo.chunk_blocks) {
        uint32_t align = mp->m_sb.sb_inoalignmt;
        uint32_t length = get_be32(agi_of(agbp) + agi_length_off);
        args.alignment = mp->m_sb.sb_spino_align;
        args.prod = 1;
        args.minlen = args.maxlen = igeo.sparse_chunk_blocks;
        args.min_agbno = align;
        // The bounds keep the whole chunk-sized slot inside the AG, not just the part allocated.
        // With a length of 1003, an alignment of 4 and 4-block chunks the last start is 1000 - 4 =
        // 996. The lower bound keeps the rounded-down record start out of the first slot.
        args.max_agbno = (align ? length - length % align : length) - igeo.chunk_blocks;
        int error = xfs_alloc_vextent_near_bno(&args, xfs_agb_to_fsb(mp, agno, agi_root));
        if (error) return error;
        newlen = args.len << mp->m_sb.sb_inopblog;
        // One bit per four inodes obtained, counted from the first block allocated: 32 inodes give
        // 0x00FF. It is moved to its place within the chunk further down.
        allocmask = uint16_t((1u << (newlen / inodes_per_holemask_bit)) - 1);
    }
    if (args.fsbno == nullfsblock) return -EAGAIN;
    int error = xfs_ialloc_inode_init(mp, tp, nullptr, int(newlen), agno, args.agbno, args.len, 0);
    if (error) return error;
    newino = args.agbno << mp->m_sb.sb_inopblog;
    if (allocmask == 0xFFFF) {
        error = xfs_inobt_insert(pag, tp, agbp, newino, newlen, false);
        if (!error && xfs_has(mp, xfs_feat_finobt)) error = xfs_inobt_insert(pag, tp, agbp, newino, newlen, true);
    } else {
        // Moves the record start back to the chunk grid and shifts the mask to match. With a grid
        // of 4 blocks, 16 inodes per block and 2 blocks found at 102, rem is 2, newino goes from
        // 1632 to 1600, the mask 0x00FF becomes 0xFF00 and the holemask 0x00FF.
        uint32_t rem = args.agbno % mp->m_sb.sb_inoalignmt;
        newino -= rem << mp->m_sb.sb_inopblog;
        uint16_t mask = uint16_t(allocmask << ((rem << mp->m_sb.sb_inopblog) / inodes_per_holemask_bit));
        xfs_inobt_rec_incore rec{newino, uint16_t(~mask), uint8_t(newlen), uint8_t(newlen), all_free};
        error = xfs_inobt_insert_sprec(pag, tp, agbp, &rec);
        if (error == -EFSCORRUPTED)
            xfs_message(xfs_msg_alert, "invalid sparse inode record: ino 0x%llx holemask 0x%x count %u",
                        (unsigned long long)xfs_agino_to_ino(mp, agno, rec.ir_startino), rec.ir_holemask,
                        rec.ir_count);
        if (!error && xfs_has(mp, xfs_feat_finobt)) error = xfs_finobt_insert_sprec(pag, tp, agbp, &rec);
    }
    if (error) return error;
    // The counters grow by newlen, the inodes made here, and not by rec.ir_count. After a merge
    // that field also holds inodes counted when the earlier part was made.
    agi_add(agbp, xfs_agi_count_off, newlen);
    agi_add(agbp, xfs_agi_freecount_off, newlen);
    pag->pagi_count += newlen;
    pag->pagi_freecount += newlen;
    // Stores the record's start rather than the first inode allocated, which differ for a sparse
    // part. Later searches look this value up with an exact match on the start.
    put_be32(agi_of(agbp) + agi_newino_off, newino);
    xfs_ialloc_log_agi(tp, agbp, agi_count_bit | agi_freecount_bit | agi_newino_bit);
    xfslib_trans_mod_sb(tp, xfs_trans_sb_icount, newlen);
    xfslib_trans_mod_sb(tp, xfs_trans_sb_ifree, newlen);
    return 0;
}

// ---- taking a free inode ---------------------------------------------------------------------

// The inode btree record of a chunk, changed as the free inode btree's was.
static int update_inobt(xfs_btree_cur *cur, const xfs_inobt_rec_incore *frec, int offset) {
    int i;
    int error = xfs_inobt_lookup(cur, frec->ir_startino, xfs_lookup_eq, &i);
    if (error) return error;
    if (i != 1) return corrupt(cur, "(i != 1)", "xfs_dialloc_ag_update_inobt", 1524);
    xfs_inobt_rec_incore rec;
    error = xfs_inobt_get_rec(cur, &rec, &i);
    if (error) return error;
    if (i != 1) return corrupt(cur, "(i != 1)", "xfs_dialloc_ag_update_inobt", 1532);
    rec.ir_free &= ~inobt_mask(offset);
    rec.ir_freecount--;
    if (rec.ir_free != frec->ir_free || rec.ir_freecount != frec->ir_freecount)
        return corrupt(cur, "(rec.ir_free != frec->ir_free || rec.ir_freecount != frec->ir_freecount)",
                       "xfs_dialloc_ag_update_inobt", 1542);
    return xfs_inobt_update(cur, &rec);
}

// The free inode btree record nearest the parent; *curp ends on it.
static int finobt_near(uint32_t pagino, xfs_btree_cur **curp, xfs_inobt_rec_incore *rec) {
    xfs_btree_cur *lcur = *curp, *rcur;
    int i, j;
    int error = xfs_inobt_lookup(lcur, pagino, xfs_lookup_le, &i);
    if (error) return error;
    if (i == 1) {
        error = xfs_inobt_get_rec(lcur, rec, &i);
        if (error) return error;
        if (i != 1) return corrupt(lcur, "(i != 1)", "xfs_dialloc_ag_finobt_near", 1387);
        // The parent's own chunk has a free inode, so there is no need to look to the right.
        if (pagino >= rec->ir_startino && pagino < rec->ir_startino + 64) return 0;
    }
    // The second cursor lets both neighbours stay positioned until one is chosen. It starts as a
    // copy and is moved to the first record at or after the parent.
    error = xfs_btree_clone_cursor(lcur, &rcur);
    if (error) return error;
    xfs_inobt_rec_incore rrec;
    error = xfs_inobt_lookup(rcur, pagino, xfs_lookup_ge, &j);
    if (!error && j == 1) {
        error = xfs_inobt_get_rec(rcur, &rrec, &j);
        if (!error && j != 1) error = corrupt(rcur, "(j != 1)", "xfs_dialloc_ag_finobt_near", 1413);
    }
    if (!error && i != 1 && j != 1) error = corrupt(lcur, "(i != 1 && j != 1)", "xfs_dialloc_ag_finobt_near", 1420);
    if (error) {
        xfs_btree_free_cursor(rcur, error);
        return error;
    }
    bool right = j == 1 && (i != 1 || pagino - rec->ir_startino + 63 > rrec.ir_startino - pagino);
    // The cursor that loses is freed here and the winner is left in *curp, because the caller
    // updates or deletes the record through it.
    if (right) {
        *rec = rrec;
        xfs_btree_free_cursor(lcur, 0);
        *curp = rcur;
    } else {
        xfs_btree_free_cursor(rcur, 0);
    }
    return 0;
}

// Used when the parent lives in another AG and closeness to it has no meaning. It prefers the
// newest chunk; if that has no record here, it is already full or gone.
static int finobt_newino(xfs_buf *agbp, xfs_btree_cur *cur, xfs_inobt_rec_incore *rec) {
    uint32_t newino = get_be32(agi_of(agbp) + agi_newino_off);
    int i;
    int error;
    if (newino != nullagino) {
        error = xfs_inobt_lookup(cur, newino, xfs_lookup_eq, &i);
        if (error) return error;
        if (i == 1) {
            error = xfs_inobt_get_rec(cur, rec, &i);
            if (error) return error;
            if (i != 1) return corrupt(cur, "(i != 1)", "xfs_dialloc_ag_finobt_newino", 1477);
            return 0;
        }
    }
    // Falls back to the lowest record. The caller comes here with a nonzero free count for the AG,
    // so an empty free inode btree contradicts that count and is reported as corruption.
    error = xfs_inobt_lookup(cur, 0, xfs_lookup_ge, &i);
    if (error) return error;
    if (i != 1) return corrupt(cur, "(i != 1)", "xfs_dialloc_ag_finobt_newino", 1491);
    error = xfs_inobt_get_rec(cur, rec, &i);
    if (error) return error;
    if (i != 1) return corrupt(cur, "(i != 1)", "xfs_dialloc_ag_finobt_newino", 1499);
    return 0;
}

// Called once the btree updates have succeeded. Taking an inode lowers the free counts of the AGI,
// the per-AG structure and the superblock together; the total inode counts stay as they are.
static void took_inode(xfs_trans *tp, xfs_buf *agbp, xfs_perag *pag) {
    agi_add(agbp, xfs_agi_freecount_off, -1);
    xfs_ialloc_log_agi(tp, agbp, agi_freecount_bit);
    pag->pagi_freecount--;
    xfslib_trans_mod_sb(tp, xfs_trans_sb_ifree, -1);
}

// Takes the inode from the free inode btree first, then makes the same change in the inode btree
// as a cross-check. The counters move last, when both have succeeded.
static int dialloc_ag_finobt(xfs_trans *tp, xfs_buf *agbp, xfs_perag *pag, uint64_t parent, uint64_t *inop) {
    xfs_mount *mp = tp->t_mountp;
    uint32_t pagino = xfs_ino_to_agino(mp, parent);
    // An agino of zero gives no place to search from, as when there is no parent, so the newest
    // chunk stands in for it.
    if (!pagino) pagino = get_be32(agi_of(agbp) + agi_newino_off);
    xfs_btree_cur *cur = xfs_finobt_init_cursor(pag, tp, agbp);
    xfs_inobt_rec_incore rec;
    int error = xfs_ino_to_agno(mp, parent) == pag_agno(pag) ? finobt_near(pagino, &cur, &rec)
                                                              : finobt_newino(agbp, cur, &rec);
    // After a failed search rec may hold nothing usable, so it is not read. A negative offset
    // after a good search means the record offers no free inode although it is in this btree, and
    // it is refused.
    int offset = error ? -1 : xfs_inobt_first_free_inode(&rec);
    if (!error && offset < 0) error = refuse(cur);
    if (!error) {
        *inop = xfs_agino_to_ino(mp, pag_agno(pag), rec.ir_startino + uint32_t(offset));
        rec.ir_free &= ~inobt_mask(offset);
        // When the count reaches zero the record is deleted, which keeps this btree limited to
        // chunks with a free inode. The in-memory copy is still needed afterwards for the
        // comparison in update_inobt.
        rec.ir_freecount--;
        int stat;
        error = rec.ir_freecount ? xfs_inobt_update(cur, &rec) : xfs_btree_delete(cur, &stat);
    }
    if (!error) {
        xfs_btree_cur *icur = xfs_inobt_init_cursor(pag, tp, agbp);
        error = update_inobt(icur, &rec, offset);
        xfs_btree_free_cursor(icur, error);
    }
    xfs_btree_free_cursor(cur, error);
    if (!error) took_inode(tp, agbp, pag);
    return error;
}

// The search of the inode btree alone (no free inode btree): outwards from
// the parent's chunk for a few records, then the newest chunk, then the
// first chunk with a free inode.
static int dialloc_ag_inobt(xfs_trans *tp, xfs_buf *agbp, xfs_perag *pag, uint64_t parent, uint64_t *inop) {
    xfs_mount *mp = tp->t_mountp;
    uint32_t pagino = xfs_ino_to_agino(mp, parent);
    if (!pagino) pagino = get_be32(agi_of(agbp) + agi_newino_off);
    bool restarted = false;
    xfs_inobt_rec_incore rec, trec;
    int i, j, error;
    xfs_btree_cur *cur;
restart:
    cur = xfs_inobt_init_cursor(pag, tp, agbp);
    if (xfs_ino_to_agno(mp, parent) == pag_agno(pag)) {
        error = xfs_inobt_lookup(cur, pagino, xfs_lookup_le, &i);
        if (!error && i != 1) error = corrupt(cur, "(i != 1)", "xfs_dialloc_ag_inobt", 1130);
        if (!error) error = xfs_inobt_get_rec(cur, &rec, &j);
        if (!error && j != 1) error = corrupt(cur, "(j != 1)", "xfs_dialloc_ag_inobt", 1139);
        if (error) goto out;
        if (rec.ir_freecount > 0) goto alloc_inode;
        xfs_btree_cur *tcur;
        error = xfs_btree_clone_cursor(cur, &tcur);
        if (error) goto out;
        int doneleft, doneright;
        // The hints are the two ends where an earlier search from the same starting inode stopped.
        // They let this one continue outwards instead of walking the same full chunks again, and
        // are used only if the start matches and both ends are set.
        bool hinted = pagino == pag->pagl_pagino && pag->pagl_leftrec != nullagino &&
                      pag->pagl_rightrec != nullagino;
        if (hinted) {
            error = xfs_ialloc_get_rec(tcur, pag->pagl_leftrec, &trec, &doneleft);
            if (!error) error = xfs_ialloc_get_rec(cur, pag->pagl_rightrec, &rec, &doneright);
        } else {
            error = xfs_ialloc_next_rec(tcur, &trec, &doneleft, true);
            if (!error) error = xfs_ialloc_next_rec(cur, &rec, &doneright, false);
        }
        // Limits the walk to nine steps, so a large run of full chunks near the parent does not
        // make creation slow.
        int searchdistance = 10;
        while (!error && --searchdistance > 0 && (!doneleft || !doneright)) {
            bool useleft;
            // Compares distances from the last inode of the left chunk and the first of the right
            // one. For inode 300, a left chunk at 128 is 300 - 191 = 109 away and a right one at
            // 384 is 84 away, so the right is looked at. With one side exhausted the other is
            // used.
            if (!doneleft && !doneright)
                useleft = uint64_t(pagino) - (uint64_t(trec.ir_startino) + 63) < uint32_t(rec.ir_startino - pagino);
            else
                useleft = !doneleft;
            if (useleft && trec.ir_freecount) {
                // The record was found through tcur, so that cursor has to replace cur. The update
                // at alloc_inode goes through cur and would otherwise change the wrong record.
                xfs_btree_free_cursor(cur, 0);
                cur = tcur;
                pag->pagl_leftrec = trec.ir_startino;
                pag->pagl_rightrec = rec.ir_startino;
                pag->pagl_pagino = pagino;
                rec = trec;
                goto alloc_inode;
            }
            if (!useleft && rec.ir_freecount) {
                xfs_btree_free_cursor(tcur, 0);
                pag->pagl_leftrec = trec.ir_startino;
                pag->pagl_rightrec = rec.ir_startino;
                pag->pagl_pagino = pagino;
                goto alloc_inode;
            }
            error = useleft ? xfs_ialloc_next_rec(tcur, &trec, &doneleft, true)
                            : xfs_ialloc_next_rec(cur, &rec, &doneright, false);
        }
        if (error) {
            xfs_btree_free_cursor(tcur, error);
            goto out;
        }
        xfs_btree_free_cursor(tcur, 0);
        // The step limit was reached without a free inode. Both positions are saved so that the
        // next search from this inode resumes there, and this one goes on to the newest chunk.
        if (searchdistance <= 0) {
            pag->pagl_leftrec = trec.ir_startino;
            pag->pagl_rightrec = rec.ir_startino;
            pag->pagl_pagino = pagino;
        } else {
            // Both ends reached: the hints were stale, so search again
            // without them. A second time means the free count lies.
            pag->pagl_pagino = pag->pagl_leftrec = pag->pagl_rightrec = nullagino;
            xfs_btree_free_cursor(cur, 0);
            if (restarted) return -EFSCORRUPTED;
            restarted = true;
            goto restart;
        }
    }
    {
        uint32_t newino = get_be32(agi_of(agbp) + agi_newino_off);
        if (newino != nullagino) {
            error = xfs_inobt_lookup(cur, newino, xfs_lookup_eq, &i);
            if (error) goto out;
            if (i == 1) {
                error = xfs_inobt_get_rec(cur, &rec, &j);
                if (error) goto out;
                if (j == 1 && rec.ir_freecount > 0) goto alloc_inode;
            }
        }
        // Last resort, a walk over the whole btree from its lowest record. The AG's free count
        // promises a free inode somewhere, so running off the end is reported as corruption.
        error = xfs_inobt_lookup(cur, 0, xfs_lookup_ge, &i);
        if (!error && i != 1) error = corrupt(cur, "(i != 1)", "xfs_dialloc_ag_inobt", 1298);
        while (!error) {
            error = xfs_inobt_get_rec(cur, &rec, &i);
            if (!error && i != 1) error = corrupt(cur, "(i != 1)", "xfs_dialloc_ag_inobt", 1308);
            if (error || rec.ir_freecount > 0) break;
            error = xfs_btree_increment(cur, 0, &i);
            if (!error && i != 1) error = corrupt(cur, "(i != 1)", "xfs_dialloc_ag_inobt", 1318);
        }
        if (error) goto out;
    }
// Every path that arrives here has cur positioned on the record held in rec. The update relies on
// that, as it performs no lookup of its own.
alloc_inode: {
    int offset = xfs_inobt_first_free_inode(&rec);
    if (offset < 0) {
        error = refuse(cur);
        goto out;
    }
    *inop = xfs_agino_to_ino(mp, pag_agno(pag), rec.ir_startino + uint32_t(offset));
    rec.ir_free &= ~inobt_mask(offset);
    rec.ir_freecount--;
    error = xfs_inobt_update(cur, &rec);
    if (!error) took_inode(tp, agbp, pag);
}
out:
    xfs_btree_free_cursor(cur, error);
    return error;
}

static int dialloc_ag(xfs_trans *tp, xfs_buf *agbp, xfs_perag *pag, uint64_t parent, uint64_t *inop) {
    if (!xfs_has(tp->t_mountp, xfs_feat_finobt)) return dialloc_ag_inobt(tp, agbp, pag, parent, inop);
    return dialloc_ag_finobt(tp, agbp, pag, parent, inop);
}

// ---- choosing the AG -------------------------------------------------------------------------

static bool good_ag(xfs_perag *pag, xfs_trans *tp, uint16_t mode, uint32_t flags, bool ok_alloc) {
    xfs_mount *mp = pag->pag_group.xg_mount;
    if (!(pag->pag_opstate & xfs_pagstate_allows_inodes)) return false;
    if (!(pag->pag_opstate & xfs_pagstate_agi_init) && xfs_ialloc_read_agi(pag, tp, 0, nullptr)) return false;
    if (pag->pagi_freecount) return true;
    if (!ok_alloc) return false;
    if (!(pag->pag_opstate & xfs_pagstate_agf_init) && xfs_alloc_read_agf(pag, tp, int(flags), nullptr))
        return false;
    uint32_t ineed = mp->m_ino_geo.sparse_chunk_blocks;
    // The first pass, with the trylock flag set, also asks for room to align the new inodes. The
    // second pass has no flags and accepts a tighter fit: a need of 2 blocks with a cluster
    // alignment of 4 is 6 at first and 2 later.
    if (flags && ineed > 1) ineed += mp->m_ino_geo.cluster_align_blocks;
    // With no free extent recorded, blocks on the AG's free list still count as a longest extent
    // of one.
    uint32_t longest = pag->pagf_longest ? pag->pagf_longest : (pag->pagf_flcount > 0 ? 1 : 0);
    // Directories, regular files and symbolic links may need a block for their contents, so one
    // more free block is required for them than for other types.
    bool needspace = xfs_mode_is_dir(mode) || xfs_mode_is_reg(mode) || xfs_mode_is_lnk(mode);
    return pag->pagf_freeblks >= ineed + (needspace ? 1 : 0) && longest >= ineed;
}

// Keeps the AGI buffer across a roll.
static int dialloc_roll(xfs_trans **tpp, xfs_buf *agibp) {
    // Without the hold the commit inside the roll would unlock the AGI, and another thread could
    // take the new inodes. The buffer is joined to the new transaction even after a failed roll,
    // so the caller can release it in the usual way.
    xfslib_trans_hold_buf(*tpp, agibp);
    int error = xfslib_trans_roll(tpp);
    xfslib_trans_join_buf(*tpp, agibp);
    return error;
}

static int dialloc_try_ag(xfs_perag *pag, xfs_trans **tpp, uint64_t parent, uint64_t *inop, bool ok_alloc) {
    xfs_buf *agbp;
    int error = xfs_ialloc_read_agi(pag, *tpp, 0, &agbp);
    if (error) return error;
    // Looks at the count again now that the AGI buffer is held, since other threads may have used
    // up the free inodes good_ag saw.
    if (!pag->pagi_freecount) {
        if (!ok_alloc) {
            xfslib_trans_release_buf(*tpp, agbp);
            return -EAGAIN;
        }
        error = xfs_ialloc_ag_alloc(pag, *tpp, agbp);
        // Commits the new chunk separately from taking an inode, so the second step starts with a
        // fresh transaction. If that step then fails, the chunk remains as free inodes. The
        // caller's transaction pointer changes here.
        if (!error) error = dialloc_roll(tpp, agbp);
        if (error) {
            xfslib_trans_release_buf(*tpp, agbp);
            return error;
        }
    }
    return dialloc_ag(*tpp, agbp, pag, parent, inop);
}

// Goes round the AGs at most twice. The first pass only tries for locks and is strict about space;
// the second waits and is lenient. With 4 AGs and a start of 2 the order is 2, 3, 0, 1, then the
// same again. *tpp may point to a different transaction on return, even on failure.
int xfs_dialloc(xfs_trans **tpp, const xfs_icreate_args *args, uint64_t *new_ino) {
    xfs_mount *mp = (*tpp)->t_mountp;
    const xfs_inode *pip = args->pip;
    uint64_t parent = pip ? pip->i_ino : 0;
    uint32_t maxagi = mp->m_maxagi ? mp->m_maxagi : 1;
    uint32_t start;
    // Without a parent the search starts at AG 0, and metadata inodes start at the AG of the
    // internal log. Directories take AGs in rotation, which spreads them out; other inodes start
    // in their parent's AG to stay near it, if that AG is within maxagi.
    if (!pip)
        start = 0;
    else if (pip->i_diflags2 & xfs_diflag2_metadata)
        start = mp->m_sb.sb_logstart ? xfs_fsb_to_agno(mp, mp->m_sb.sb_logstart) : 0;
    else if (xfs_mode_is_dir(args->mode))
        start = __atomic_fetch_add(&mp->m_agirotor, 1, __ATOMIC_SEQ_CST) % maxagi;
    else
        start = xfs_ino_to_agno(mp, parent) < maxagi ? xfs_ino_to_agno(mp, parent) : 0;
    const xfs_inode_geometry &igeo = mp->m_ino_geo;
    bool ok_alloc = !(igeo.max_inodes && mp->m_sb.sb_icount + igeo.chunk_inodes > igeo.max_inodes);
    bool low_space = false;
    // When space is short the first pass uses up existing free inodes anywhere before new chunks
    // are made. The second pass lifts the ban, unless it was the inode limit that forbade new
    // chunks.
    if (ok_alloc && mp->m_sb.sb_fdblocks < mp->m_low_space[0]) {
        ok_alloc = false;
        low_space = true;
    }
    uint64_t ino = 0;
    int error = -ENOSPC;
    uint32_t flags = xfs_alloc_flag_trylock;
    for (uint32_t agno = start;;) {
        xfs_group *xg = xfs_group_grab(mp, agno, xg_type_ag);
        if (xg) {
            xfs_perag *pag = to_perag(xg);
            bool tried = good_ag(pag, *tpp, uint16_t(args->mode), flags, ok_alloc);
            if (tried) error = dialloc_try_ag(pag, tpp, parent, &ino, ok_alloc);
            xfs_group_rele(xg);
            // Only -EAGAIN moves on to the next AG. Success and any other error both end the
            // search.
            if (tried && error != -EAGAIN) break;
        }
        // Replaces an -EAGAIN from the AG just tried, so that running out of AGs is reported to
        // the caller as -ENOSPC.
        error = -ENOSPC;
        if (++agno == maxagi) agno = 0;
        if (agno == start) {
            if (!flags) break;
            flags = 0;
            if (low_space) ok_alloc = true;
        }
    }
    if (error) return error;
    // A parent is in use by definition, so being handed its number shows that the btrees are
    // wrong. The number is also checked for validity before it is given out, and *new_ino is left
    // untouched on failure.
    if (ino == parent || !xfs_verify_dir_ino(mp, ino)) {
        xfs_message(xfs_msg_alert, "Allocated a known in-use inode 0x%llx!", (unsigned long long)ino);
        xfs_health_mark_agno(mp, xfs_ino_to_agno(mp, ino), 0x40);
        return -EFSCORRUPTED;
    }
    *new_ino = ino;
    return 0;
}

// Maps the inode and reads its cluster just to find out whether that works, then lets the buffer
// go. Whatever the cause of a failure, the caller sees -EAGAIN.
int xfs_dialloc_check_ino(xfs_perag *pag, xfs_trans *tp, uint64_t ino) {
    xfs_inode_map imap;
    if (xfs_imap(pag, tp, ino, &imap, 0)) return -EAGAIN;
    xfs_buf *bp;
    if (xfs_imap_read_cluster(pag->pag_group.xg_mount, tp, &imap, &bp)) return -EAGAIN;
    xfslib_trans_release_buf(tp, bp);
    return 0;
}

// ---- freeing ---------------------------------------------------------------------------------

// Queues the freeing of a deleted chunk's blocks: all of it, or one extent
// per run of allocated inodes of a sparse chunk.
static int free_chunk_blocks(xfs_trans *tp, uint32_t agno, const xfs_inobt_rec_incore *rec) {
    xfs_mount *mp = tp->t_mountp;
    uint32_t sagbno = rec->ir_startino >> mp->m_sb.sb_inopblog;
    if (!rec->ir_holemask)
        return xfs_queue_extent_free(tp, xfs_agb_to_fsb(mp, agno, sagbno), mp->m_ino_geo.chunk_blocks,
                                     &oinfo_inodes, xfs_ag_resv_none, 0);
    // Finds runs of clear bits, which are the parts present. With start inode 1600, 16 inodes per
    // block and holemask 0x00FF, the run is bits 8 to 15, giving block 100 + 32/16 = 102 and a
    // length of 2. The blocks under set bits are not part of the chunk and must not be freed.
    for (int bit = 0; bit < 16;) {
        if (rec->ir_holemask & (1u << bit)) {
            bit++;
            continue;
        }
        int start = bit;
        while (bit < 16 && !(rec->ir_holemask & (1u << bit))) bit++;
        uint32_t agbno = sagbno + uint32_t(start * inodes_per_holemask_bit) / mp->m_sb.sb_inopblock;
        uint32_t len = uint32_t((bit - start) * inodes_per_holemask_bit) / mp->m_sb.sb_inopblock;
        int error = xfs_queue_extent_free(tp, xfs_agb_to_fsb(mp, agno, agbno), len, &oinfo_inodes,
                                          xfs_ag_resv_none, 0);
        if (error) return error;
    }
    return 0;
}

// Marks the inode free in the inode btree, or deletes the record when the chunk becomes wholly
// free. The outcome goes to xic for invalidate_chunk, and the changed record to orec for
// difree_finobt to compare with.
static int difree_inobt(xfs_trans *tp, xfs_buf *agbp, xfs_perag *pag, uint32_t agino, xfs_icluster *xic,
                        xfs_inobt_rec_incore *orec) {
    xfs_mount *mp = tp->t_mountp;
    const char *fn = "xfs_difree_inobt";
    xfs_btree_cur *cur = xfs_inobt_init_cursor(pag, tp, agbp);
    xfs_inobt_rec_incore rec;
    int i;
    // Records are keyed by the first inode of a chunk, so the last start at or below the inode is
    // the one candidate. That the inode really falls within it is checked below.
    int error = xfs_inobt_lookup(cur, agino, xfs_lookup_le, &i);
    if (error) {
        xfs_message(xfs_msg_warn, "%s: xfs_inobt_lookup() returned error %d.", fn, error);
        goto out;
    }
    if (i != 1) {
        error = corrupt(cur, "(i != 1)", fn, 2105);
        goto out;
    }
    error = xfs_inobt_get_rec(cur, &rec, &i);
    if (error) {
        xfs_message(xfs_msg_warn, "%s: xfs_inobt_get_rec() returned error %d.", fn, error);
        goto out;
    }
    if (i != 1) {
        error = corrupt(cur, "(i != 1)", fn, 2116);
        goto out;
    }
    {
        // The inode must lie in the record's chunk and be in use: anything
        // else would free the wrong inode or count one twice.
        uint32_t off = agino - rec.ir_startino;
        if (off >= 64 || !(xfs_inobt_irec_to_allocmask(&rec) & inobt_mask(int(off))) ||
            (rec.ir_free & inobt_mask(int(off)))) {
            error = refuse(cur);
            goto out;
        }
        rec.ir_free |= inobt_mask(int(off));
        rec.ir_freecount++;
    }
    // A chunk is given back only if it owns its blocks. With more than 64 inodes per block, say
    // 128, a block holds two chunks and the other may be in use, so the record is kept with all
    // its inodes free.
    if (rec.ir_free == all_free && mp->m_sb.sb_inopblock <= 64) {
        xic->deleted = true;
        xic->first_ino = xfs_agino_to_ino(mp, pag_agno(pag), rec.ir_startino);
        // Saved before the record is deleted, so that invalidate_chunk can tell the clusters that
        // existed from the holes.
        xic->alloc = xfs_inobt_irec_to_allocmask(&rec);
        // In a wholly free chunk the free count equals the number of inodes. The inode being freed
        // was not yet in the AG's free count, hence ilen - 1 there: a full chunk takes 64 off the
        // total and 63 off the free count.
        int ilen = rec.ir_freecount;
        agi_add(agbp, xfs_agi_count_off, -ilen);
        agi_add(agbp, xfs_agi_freecount_off, -(ilen - 1));
        xfs_ialloc_log_agi(tp, agbp, agi_count_bit | agi_freecount_bit);
        pag->pagi_freecount -= uint32_t(ilen - 1);
        pag->pagi_count -= uint32_t(ilen);
        xfslib_trans_mod_sb(tp, xfs_trans_sb_icount, -ilen);
        xfslib_trans_mod_sb(tp, xfs_trans_sb_ifree, -(ilen - 1));
        error = xfs_btree_delete(cur, &i);
        if (error) {
            xfs_message(xfs_msg_warn, "%s: xfs_btree_delete returned error %d.", fn, error);
            goto out;
        }
        error = free_chunk_blocks(tp, pag_agno(pag), &rec);
    } else {
        xic->deleted = false;
        error = xfs_inobt_update(cur, &rec);
        if (error) {
            xfs_message(xfs_msg_warn, "%s: xfs_inobt_update returned error %d.", fn, error);
            goto out;
        }
        agi_add(agbp, xfs_agi_freecount_off, 1);
        xfs_ialloc_log_agi(tp, agbp, agi_freecount_bit);
        pag->pagi_freecount++;
        xfslib_trans_mod_sb(tp, xfs_trans_sb_ifree, 1);
    }
    *orec = rec;
out:
    xfs_btree_free_cursor(cur, error);
    return error;
}

// Brings the free inode btree in line with the record difree_inobt produced. An existing record
// gets the same change and must then match; a missing one is inserted, and the free count must be
// exactly 1, the inode just freed.
static int difree_finobt(xfs_trans *tp, xfs_buf *agbp, xfs_perag *pag, uint32_t agino,
                         const xfs_inobt_rec_incore *ibtrec) {
    xfs_mount *mp = tp->t_mountp;
    const char *fn = "xfs_difree_finobt";
    xfs_btree_cur *cur = xfs_finobt_init_cursor(pag, tp, agbp);
    int i;
    int error = xfs_inobt_lookup(cur, ibtrec->ir_startino, xfs_lookup_eq, &i);
    if (!error && i == 0) {
        // A chunk that had no free inode enters the free inode btree now.
        if (ibtrec->ir_freecount != 1) {
            error = corrupt(cur, "(ibtrec->ir_freecount != 1)", fn, 2228);
        } else {
            error = xfs_inobt_insert_rec(cur, ibtrec->ir_holemask, ibtrec->ir_count, ibtrec->ir_freecount,
                                         ibtrec->ir_free, &i);
        }
    } else if (!error) {
        xfs_inobt_rec_incore rec;
        error = xfs_inobt_get_rec(cur, &rec, &i);
        if (!error && i != 1) error = corrupt(cur, "(i != 1)", fn, 2255);
        if (!error) {
            uint32_t off = agino - rec.ir_startino;
            // An offset outside the chunk adds no bit, because shifting by 64 or more is
            // undefined.
            rec.ir_free |= off < 64 ? inobt_mask(int(off)) : 0;
            rec.ir_freecount++;
            if (rec.ir_free != ibtrec->ir_free || rec.ir_freecount != ibtrec->ir_freecount)
                error = corrupt(cur, "(rec.ir_free != ibtrec->ir_free || rec.ir_freecount != ibtrec->ir_freecount)",
                                fn, 2264);
        }
        if (!error) {
            // The same condition as in difree_inobt, so a chunk leaves both btrees together. The
            // two tests have to be changed together.
            if (rec.ir_free == all_free && mp->m_sb.sb_inopblock <= 64)
                error = xfs_btree_delete(cur, &i);
            else
                error = xfs_inobt_update(cur, &rec);
        }
    }
    xfs_btree_free_cursor(cur, error);
    return error;
}

// Checks that the inode number belongs to this AG, survives conversion and lies within the AG
// before the AGI is read, so a bad number changes nothing. The inode btree goes first because its
// resulting record is the input for the free inode btree.
int xfs_difree(xfs_trans *tp, xfs_perag *pag, uint64_t ino, xfs_icluster *xic) {
    xfs_mount *mp = tp->t_mountp;
    const char *fn = "xfs_difree";
    uint32_t agno = xfs_ino_to_agno(mp, ino);
    if (agno != pag_agno(pag)) {
        xfs_message(xfs_msg_warn, "%s: agno != pag_agno(pag) (%d != %d).", fn, int(agno), int(pag_agno(pag)));
        return -EINVAL;
    }
    uint32_t agino = xfs_ino_to_agino(mp, ino);
    // Converting to an AG-relative number and back loses any bits that do not fit the layout. A
    // different result means the number was not a valid one.
    if (ino != xfs_agino_to_ino(mp, agno, agino)) {
        xfs_message(xfs_msg_warn, "%s: inode != xfs_agino_to_ino() (%llu != %llu).", fn, (unsigned long long)ino,
                    (unsigned long long)xfs_agino_to_ino(mp, agno, agino));
        return -EINVAL;
    }
    uint32_t agbno = agino >> mp->m_sb.sb_inopblog;
    if (agbno >= xfs_ag_block_count(mp, agno)) {
        xfs_message(xfs_msg_warn, "%s: agbno >= xfs_ag_block_count (%d >= %d).", fn, int(agbno),
                    int(xfs_ag_block_count(mp, agno)));
        return -EINVAL;
    }
    xfs_buf *agbp;
    int error = xfs_ialloc_read_agi(pag, tp, 0, &agbp);
    if (error) {
        xfs_message(xfs_msg_warn, "%s: xfs_ialloc_read_agi() returned error %d.", fn, error);
        return error;
    }
    xfs_inobt_rec_incore rec;
    error = difree_inobt(tp, agbp, pag, agino, xic, &rec);
    if (!error && xfs_has(mp, xfs_feat_finobt)) error = difree_finobt(tp, agbp, pag, agino, &rec);
    return error;
}

// The cluster buffers of a chunk that is gone stop being inode buffers: a
// cached copy must never be written over blocks that may be reused.
static int invalidate_chunk(xfs_trans *tp, const xfs_icluster *xic) {
    xfs_mount *mp = tp->t_mountp;
    const xfs_inode_geometry &igeo = mp->m_ino_geo;
    uint32_t agno = xfs_ino_to_agno(mp, xic->first_ino);
    uint32_t first = xfs_ino_to_agino(mp, xic->first_ino);
    for (uint32_t i = 0; i < 64; i += igeo.cluster_inodes) {
        // One bit per inode of the cluster, moved to its position: with 32 inodes per cluster the
        // masks cover the lower and then the upper half. A cluster of 64 or more is handled apart
        // because a shift by 64 is undefined.
        uint64_t cluster_mask = igeo.cluster_inodes >= 64 ? ~uint64_t(0)
                                                          : ((uint64_t(1) << igeo.cluster_inodes) - 1) << i;
        // A cluster lying in a hole does not belong to this chunk. Its blocks may hold someone
        // else's data, so their buffers are left alone.
        if (!(xic->alloc & cluster_mask)) continue;
        uint32_t agbno = (first + i) >> mp->m_sb.sb_inopblog;
        xfs_buf_map map{xfs_agb_to_daddr(mp, agno, agbno), igeo.cluster_blocks << mp->m_blkbb_log};
        xfs_buf *bp;
        int error = xfslib_trans_get_buf_map(tp, mp->m_ddev_targp, &map, 1, 0, &bp);
        if (error) return error;
        xfslib_trans_invalidate_buf(tp, bp);
        if (igeo.cluster_inodes >= 64) break;
    }
    return 0;
}

// Checks the unlinked list, frees the inode in the btrees, invalidates the clusters of a deleted
// chunk, takes the inode off the list and finally resets the core. The in-memory inode is reset
// after all the steps that can fail.
int xfs_ifree(xfs_trans *tp, xfs_perag *pag, xfs_inode *ip, xfs_icluster *xic) {
    // An inode that cannot come off its unlinked list is refused before the
    // inode btrees change.
    int error = xfs_iunlink_check_remove(tp, pag, ip, nullptr);
    if (!error) error = xfs_difree(tp, pag, ip->i_ino, xic);
    if (!error && xic->deleted) error = invalidate_chunk(tp, xic);
    if (error) return error;
    error = xfs_iunlink_remove(tp, pag, ip);
    if (error) return error;
    // Inline data hangs off if_data and would leak once the format is switched to extents below.
    // The pointer and size are cleared with it so that nothing uses the freed memory.
    if (ip->i_df.if_format == xfs_dinode_fmt_local) {
        free(ip->i_df.if_data);
        ip->i_df.if_data = nullptr;
        ip->i_df.if_bytes = 0;
    }
    // A new generation makes file handles to the old file stale once this inode number is used
    // again. The zero mode below marks the inode as free.
    ip->i_generation++;
    ip->i_diflags = 0;
    ip->i_diflags2 = ip->i_mount->m_ino_geo.new_diflags2;
    ip->i_mode = 0;
    ip->i_forkoff = 0;
    ip->i_df.if_format = xfs_dinode_fmt_extents;
    xfslib_trans_log_inode(tp, ip, xfs_ilog_core);
    return 0;
}

// Adds up the fixed blocks at the start of AG 0 and returns the inode number of the first aligned
// block after them, where the first chunk is expected. Each optional feature tested contributes
// one more btree root block.
uint64_t xfs_ialloc_calc_rootino(xfs_mount *mp, int sunit) {
    const xfs_sb &sb = mp->m_sb;
    // Four header sectors rounded up to blocks, plus three btree roots. With 512-byte sectors and
    // 4096-byte blocks that is 1 + 3 = 4; with 4096-byte sectors it is 4 + 3 = 7.
    uint64_t first = (4ull * sb.sb_sectsize + sb.sb_blocksize - 1) / sb.sb_blocksize + 3;
    first += xfs_alloc_min_freelist(mp, nullptr);
    if (xfs_has(mp, xfs_feat_finobt)) first++;
    if (xfs_has(mp, xfs_feat_rmapbt)) first++;
    if (xfs_has(mp, xfs_feat_reflink)) first++;
    // An internal log placed in AG 0 pushes the first chunk behind it. A log in another AG or on a
    // separate device has no effect.
    if (sb.sb_logstart && xfs_fsb_to_agno(mp, sb.sb_logstart) == 0) first += sb.sb_logblocks;
    uint64_t align = 0;
    if (xfs_has(mp, xfs_feat_dalign) && mp->m_ino_geo.stripe_align_blocks && sunit)
        align = uint64_t(sunit);
    else if (xfs_has(mp, xfs_feat_align) && sb.sb_inoalignmt > 1)
        align = sb.sb_inoalignmt;
    // Rounds up to the alignment: block 13 with an alignment of 4 becomes 16, and with 8 inodes
    // per block the result is inode 128. An alignment of zero skips the division.
    if (align) first = (first + align - 1) / align * align;
    return first << sb.sb_inopblog;
}

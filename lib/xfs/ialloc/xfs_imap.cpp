// The inode map: where an inode number's cluster buffer lies and where the
// inode sits in it. With one block per cluster, or aligned inode chunks,
// arithmetic answers; otherwise the inode btree names the chunk. Also the
// inode allocator's answer to whether an AG can be cut short.
#include "xfs_imap.h"

#include "inode/xfs_inode_buf.h"

#include "ag/xfs_agi.h"
#include "base/xfs_report.h"
#include "btree/xfs_btree.h"
#include "buffers/xfs_buf.h"
#include "format/xfs_ag.h"
#include "format/xfs_mount.h"
#include "xfs_ialloc_btree.h"
#include "inode/xfs_inode.h"
#include "trans/xfs_trans.h"

// Finds the disk address, length and byte offset at which an inode can be read. xfs_imap does the
// arithmetic and calls xfs_imap_lookup when the chunk's start can't be computed or the number is
// untrusted; the lookup returns the chunk's first block and the inode's block offset within it.
// xfs_ialloc_check_shrink uses the same search, for the last record at or below an inode number,
// to see whether a chunk crosses a new AG end.
int xfs_imap_lookup(xfs_perag *pag, xfs_trans *tp, uint32_t agino, uint32_t agbno, uint32_t *chunk_agbno,
                    uint32_t *offset_agbno, unsigned flags) {
    xfs_mount *mp = pag->pag_group.xg_mount;
    xfs_buf *agbp;
    int error = xfs_ialloc_read_agi(pag, tp, 0, &agbp);
    if (error) {
        xfs_message(xfs_msg_alert, "%s: xfs_ialloc_read_agi() returned error %d, agno %d", "xfs_imap_lookup",
                    error, int(pag_agno(pag)));
        return error;
    }
    xfs_btree_cur *cur = xfs_inobt_init_cursor(pag, tp, agbp);
    xfs_inobt_rec_incore rec;
    int i;
    // Chunks are keyed by their first inode, so the last key at or below agino is the only chunk
    // that could hold it. Finding none gives -EINVAL.
    error = xfs_inobt_lookup(cur, agino, xfs_lookup_le, &i);
    if (!error) {
        if (i) error = xfs_inobt_get_rec(cur, &rec, &i);
        if (!error && i == 0) error = -EINVAL;
    }
    // The record is already copied out, so the buffer and cursor can go before it is examined.
    xfslib_trans_release_buf(tp, agbp);
    xfs_btree_free_cursor(cur, error);
    if (error) return error;
    // The chunk must hold the inode; an untrusted number must name an
    // inode in use.
    if (rec.ir_startino > agino || uint64_t(rec.ir_startino) + mp->m_ino_geo.chunk_inodes <= agino)
        return -EINVAL;
    // A set bit in ir_free marks a free inode: for a chunk starting at 128, inode 131 tests bit 3.
    if ((flags & xfs_imap_untrusted) && (rec.ir_free & (uint64_t(1) << (agino - rec.ir_startino))))
        return -EINVAL;
    *chunk_agbno = rec.ir_startino >> mp->m_sb.sb_inopblog;
    *offset_agbno = agbno - *chunk_agbno;
    return 0;
}

int xfs_imap(xfs_perag *pag, xfs_trans *tp, uint64_t ino, xfs_inode_map *imap, unsigned flags) {
    xfs_mount *mp = pag->pag_group.xg_mount;
    const xfs_inode_geometry &igeo = mp->m_ino_geo;
    uint32_t agno = pag_agno(pag);
    uint32_t agino = xfs_ino_to_agino(mp, ino);
    uint32_t agbno = agino >> mp->m_sb.sb_inopblog;
    // The block must lie inside this AG, and the number must belong to the AG passed in.
    if (agbno >= xfs_ag_block_count(mp, agno) || xfs_ino_to_agno(mp, ino) != agno) return -EINVAL;
    if (!(flags & xfs_imap_untrusted) && igeo.cluster_blocks == 1) {
        imap->im_blkno = xfs_agb_to_daddr(mp, agno, agbno);
        imap->im_len = uint16_t(1u << mp->m_blkbb_log);
        // With 8 inodes of 512 bytes to a block, inode 131 is in block 16 at slot 3, so its byte
        // offset is 1536.
        imap->im_boffset = uint16_t((agino % mp->m_sb.sb_inopblock) << mp->m_sb.sb_inodelog);
    } else {
        uint32_t chunk_agbno, offset_agbno;
        // Aligned chunks start at a multiple of the alignment, so the low bits of the block number
        // are the offset into the chunk: with mask 7, block 21 gives offset 5 and chunk start 16.
        if (!(flags & xfs_imap_untrusted) && igeo.cluster_align_mask) {
            offset_agbno = agbno & igeo.cluster_align_mask;
            chunk_agbno = agbno - offset_agbno;
        } else {
            int error = xfs_imap_lookup(pag, tp, agino, agbno, &chunk_agbno, &offset_agbno, flags);
            if (error) return error;
        }
        // Rounds down to a whole cluster counted from the chunk's start. With 4-block clusters,
        // block 21 of the chunk at 16 falls in the cluster at 20. With 8 inodes to a block, inode
        // 171 is then slot 8 + 3 = 11 of that cluster.
        uint32_t cluster_agbno = chunk_agbno + (offset_agbno / igeo.cluster_blocks) * igeo.cluster_blocks;
        uint32_t offset = (agbno - cluster_agbno) * mp->m_sb.sb_inopblock + agino % mp->m_sb.sb_inopblock;
        imap->im_blkno = xfs_agb_to_daddr(mp, agno, cluster_agbno);
        imap->im_len = uint16_t(igeo.cluster_blocks << mp->m_blkbb_log);
        imap->im_boffset = uint16_t(offset << mp->m_sb.sb_inodelog);
    }
    // The end is converted from filesystem blocks to the disk address unit, to match im_blkno and
    // im_len.
    uint64_t end = mp->m_sb.sb_dblocks << mp->m_blkbb_log;
    if (uint64_t(imap->im_blkno) + imap->im_len > end) {
        xfs_message(xfs_msg_alert, "%s: (im_blkno (0x%llx) + im_len (0x%llx)) > sb_dblocks (0x%llx)", "xfs_imap",
                    (unsigned long long)imap->im_blkno, (unsigned long long)imap->im_len,
                    (unsigned long long)end);
        return -EINVAL;
    }
    return 0;
}

int xfs_ialloc_check_shrink(xfs_perag *pag, xfs_trans *tp, xfs_buf *agibp, uint32_t new_length) {
    xfs_mount *mp = pag->pag_group.xg_mount;
    if (!xfs_has(mp, xfs_feat_sparseinodes)) return 0;
    // The first inode number past the new end. With 8 inodes to a block, a new length of 100 gives
    // 800: a chunk at 768 would run to 832 and is refused, while one at 704 ends at 768 and may
    // stay.
    uint32_t agino = new_length << mp->m_sb.sb_inopblog;
    xfs_btree_cur *cur = xfs_inobt_init_cursor(pag, tp, agibp);
    int has;
    int error = xfs_inobt_lookup(cur, agino, xfs_lookup_le, &has);
    if (!error && has) {
        xfs_inobt_rec_incore rec;
        error = xfs_inobt_get_rec(cur, &rec, &has);
        // The lookup has just found a record, so failing to read one back means the btree is
        // damaged.
        if (!error && !has) {
            xfs_health_mark_group(&pag->pag_group, 0x40);
            error = -EFSCORRUPTED;
        }
        if (!error && uint64_t(rec.ir_startino) + 64 > agino) error = -ENOSPC;
    }
    xfs_btree_free_cursor(cur, error);
    return error;
}

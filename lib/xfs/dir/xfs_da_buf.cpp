// Fork blocks of the directory/attribute btree as buffers: a geometry
// block is fsbperblk filesystem blocks at a fork offset, which the fork's
// mappings turn into one or more disk ranges; those ranges are read (with
// the block kind's verifier) or got through the transaction.
#include <cstdlib>

#include "base/xfs_report.h"
#include "base/xfs_util.h"
#include "bmap/xfs_bmap.h"
#include "btree/xfs_btree.h"
#include "buffers/xfs_buf.h"
#include "xfs_da_btree.h"
#include "xfs_dir.h"
#include "format/xfs_mount.h"
#include "inode/xfs_inode.h"
#include "trans/xfs_trans.h"

// Turns a btree block number in a fork into a buffer. xfs_dabuf_map asks the fork's mappings for
// the block's disk ranges and insists that they cover it without a gap; the read and get functions
// hand those ranges to the transaction layer. Node reads add the node verifier and, inside a
// transaction, set the buffer's type. The two checksum helpers wrap a block kind's own structure
// check.
constexpr uint64_t hole_startblock = ~uint64_t(0) - 1, delay_startblock = ~uint64_t(0);

// Every fork other than the data fork gets the attribute geometry, whose blocks are one filesystem
// block long.
static const xfs_da_geo *fork_geo(const xfs_mount *mp, int whichfork) {
    return whichfork == xfs_data_fork ? mp->m_dirgeo : mp->m_attrgeo;
}

static uint32_t bmapi_flags(int whichfork) {
    return whichfork == xfs_attr_fork ? 0x4u : whichfork == xfs_cow_fork ? 0x100u : 0u;
}

// The caller lends an array with room for *nmaps ranges. When more are needed, *mapp is pointed at
// an allocated array, so the caller must compare the pointer with its own and free it if it
// differs. A tolerated hole gives 0 with *nmaps at 0.
int xfs_dabuf_map(xfs_inode *dp, uint32_t bno, unsigned mapflags, int whichfork, xfs_buf_map **mapp, int *nmaps) {
    xfs_mount *mp = dp->i_mount;
    int nfsb = int(fork_geo(mp, whichfork)->fsbperblk);
    xfs_bmbt_irec one, *irecs = &one;
    if (nfsb > 1) irecs = static_cast<xfs_bmbt_irec *>(xfs_malloc(sizeof(xfs_bmbt_irec) * size_t(nfsb), xfs_malloc_zero));
    int nirecs = nfsb;
    int error = xfslib_bmapi_read(dp, bno, uint64_t(nfsb), irecs, &nirecs, bmapi_flags(whichfork));
    if (!error) {
        bool ok = nirecs > 0;
        uint64_t next = bno, covered = 0;
        for (int i = 0; ok && i < nirecs; i++) {
            const xfs_bmbt_irec &m = irecs[i];
            // A hole, a delayed allocation or a jump in fork offset spoils the block. For block 8
            // of four filesystem blocks, mappings 8-9 and 10-11 pass, while 8-9 and 11 fail
            // because 10 was due.
            if (m.br_startblock == hole_startblock || m.br_startblock == delay_startblock || m.br_startoff != next)
                ok = false;
            next = m.br_startoff + m.br_blockcount;
            covered += m.br_blockcount;
        }
        // Mappings that stop early have no gap between them, so only the sum shows the shortage.
        if (ok && covered != uint64_t(nfsb)) ok = false;
        if (!ok) {
            if (mapflags & map_hole_ok) {
                *nmaps = 0;
            } else {
                xfs_warn_corrupt(mp, true, "(!(flags & (1u << 0)))", "xfs_dabuf_map", 2747);
                xfs_health_mark_dirattr(dp, whichfork);
                error = -EFSCORRUPTED;
            }
        } else {
            xfs_buf_map *map = *mapp;
            if (nirecs > *nmaps) {
                map = static_cast<xfs_buf_map *>(xfs_malloc(sizeof(xfs_buf_map) * size_t(nirecs), xfs_malloc_zero));
                *mapp = map;
            }
            for (int i = 0; i < nirecs; i++) {
                // Disk ranges are in 512-byte units: with 4096-byte filesystem blocks, a mapping
                // of two blocks gets the length 16.
                map[i].bm_bn = xfs_fsb_to_daddr(mp, irecs[i].br_startblock);
                map[i].bm_len = xfs_fsb_to_bb(mp, uint32_t(irecs[i].br_blockcount));
            }
            *nmaps = nirecs;
        }
    }
    if (irecs != &one) free(irecs);
    return error;
}

// Success does not promise a buffer: with map_hole_ok a hole gives 0 and a null *bpp, so such
// callers must test it.
int xfs_da_read_buf(xfs_trans *tp, xfs_inode *dp, uint32_t bno, unsigned mapflags, xfs_buf **bpp, int whichfork,
                    const xfs_buf_ops *ops) {
    *bpp = nullptr;
    xfs_buf_map one, *map = &one;
    int nmap = 1;
    int error = xfs_dabuf_map(dp, bno, mapflags, whichfork, &map, &nmap);
    if (error || nmap == 0) goto out;
    error = xfslib_trans_read_buf_map(dp->i_mount, tp, dp->i_mount->m_ddev_targp, map, nmap, 0, bpp, ops);
    if (error == -EFSCORRUPTED || error == -EFSBADCRC) xfs_health_mark_dirattr(dp, whichfork);
out:
    if (map != &one) free(map);
    return error;
}

int xfs_da_reject_buf(xfs_trans *tp, xfs_inode *dp, int whichfork, xfs_buf **bpp, xfs_failaddr_t fa) {
    // Marking comes before the release, after which the buffer is no longer this caller's to
    // touch.
    xfslib_buf_mark_corrupt(*bpp, fa);
    xfslib_trans_release_buf(tp, *bpp);
    *bpp = nullptr;
    xfs_health_mark_dirattr(dp, whichfork);
    return -EFSCORRUPTED;
}

void xfs_da_crc_read_verify(xfs_buf *bp, size_t crc_off, xfs_failaddr_t (*verify)(xfs_buf *bp)) {
    if (xfs_has_crc(bp->b_mount) && !xfs_verify_cksum(bp->b_addr, xfs_buf_bytes(bp), crc_off)) {
        xfs_buf_verifier_error(bp, -EFSBADCRC, xfs_this_address);
        // Stops here so that the structure check cannot replace the checksum error with its own.
        return;
    }
    xfs_failaddr_t fa = verify(bp);
    if (fa) xfs_buf_verifier_error(bp, -EFSCORRUPTED, fa);
}

void xfs_da_crc_write_verify(xfs_buf *bp, size_t lsn_off, size_t crc_off, xfs_failaddr_t (*verify)(xfs_buf *bp)) {
    xfs_failaddr_t fa = verify(bp);
    if (fa) {
        xfs_buf_verifier_error(bp, -EFSCORRUPTED, fa);
        return;
    }
    if (!xfs_has_crc(bp->b_mount)) return;
    uint8_t *b = static_cast<uint8_t *>(bp->b_addr);
    // The LSN goes in first because the checksum covers it. Without a log item there is no LSN to
    // take, and the stored one stays.
    if (bp->b_log_item) put_be64(b + lsn_off, uint64_t(bp->b_log_item->bli_item.li_lsn));
    xfs_update_cksum(b, xfs_buf_bytes(bp), crc_off);
}

// Takes no verifier because the block's contents are not read. Passing no map flags makes a hole
// an error.
int xfs_da_get_buf(xfs_trans *tp, xfs_inode *dp, uint32_t bno, xfs_buf **bpp, int whichfork) {
    *bpp = nullptr;
    xfs_buf_map one, *map = &one;
    int nmap = 1;
    int error = xfs_dabuf_map(dp, bno, 0, whichfork, &map, &nmap);
    if (!error) error = xfslib_trans_get_buf_map(tp, dp->i_mount->m_ddev_targp, map, nmap, 0, bpp);
    if (map != &one) free(map);
    return error;
}

int xfs_da_node_read(xfs_trans *tp, xfs_inode *dp, uint32_t bno, xfs_buf **bpp, int whichfork) {
    int error = xfs_da_read_buf(tp, dp, bno, 0, bpp, whichfork, &xfs_da3_node_buf_ops);
    if (error || !*bpp || !tp) return error;
    error = xfs_da3_node_set_type(tp, dp, whichfork, *bpp);
    if (error) *bpp = nullptr;
    return error;
}

// For callers that already have the disk address: it skips the fork's mappings and takes the block
// as one contiguous range.
int xfs_da_node_read_mapped(xfs_trans *tp, xfs_inode *dp, xfs_daddr_t mappedbno, xfs_buf **bpp, int whichfork) {
    xfs_mount *mp = dp->i_mount;
    xfs_buf_map map{mappedbno, xfs_fsb_to_bb(mp, fork_geo(mp, whichfork)->fsbperblk)};
    int error = xfslib_trans_read_buf_map(mp, tp, mp->m_ddev_targp, &map, 1, 0, bpp, &xfs_da3_node_buf_ops);
    if (error == -EFSCORRUPTED || error == -EFSBADCRC) xfs_health_mark_dirattr(dp, whichfork);
    if (error || !tp) return error;
    error = xfs_da3_node_set_type(tp, dp, whichfork, *bpp);
    if (error) *bpp = nullptr;
    return error;
}

int xfs_da_readahead(xfs_inode *dp, uint32_t bno, unsigned mapflags, int whichfork) {
    xfs_buf_map one, *map = &one;
    int nmap = 1;
    int error = xfs_dabuf_map(dp, bno, mapflags, whichfork, &map, &nmap);
    if (map != &one) free(map);
    return error;
}

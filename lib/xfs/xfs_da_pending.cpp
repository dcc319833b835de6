// STAND-IN until the directory/attribute btree lands: the fork block
// mapping, reads, growth and removal that an attribute fork of one leaf
// block needs. The btree's own files replace this one whole.
#include <cstdlib>

#include "xfs_bmap.h"
#include "xfs_buf.h"
#include "xfs_da_btree.h"
#include "xfs_dir.h"
#include "xfs_inode.h"
#include "xfs_mount.h"
#include "xfs_report.h"
#include "xfs_trans.h"
#include "xfs_util.h"

// Turns a fork's directory/attribute block number into disk addresses, and reads, adds or unmaps
// such blocks. xfs_dabuf_map is the core: xfs_da_read_buf and xfs_da_get_buf hand it a one-entry
// map on their stack, which it swaps for a heap array when the block is split over more extents,
// so both free the map if the pointer changed. Growing finds a gap in the fork's offsets, maps it
// and charges the blocks to args->total; shrinking unmaps the block and invalidates its buffer.
// Block sizes come from the fork's geometry, so one block may span several filesystem blocks.
static const xfs_da_geo *fork_geo(const xfs_mount *mp, int whichfork) {
    return whichfork == xfs_data_fork ? mp->m_dir_geo : mp->m_attr_geo;
}

static uint32_t fork_flags(int whichfork) {
    return whichfork == xfs_attr_fork ? xfs_bmapi_attrfork : whichfork == xfs_cow_fork ? xfs_bmapi_cowfork : 0u;
}

int xfs_dabuf_map(xfs_inode *dp, uint32_t bno, unsigned mapflags, int whichfork, xfs_buf_map **mapp, int *nmaps) {
    xfs_mount *mp = dp->i_mount;
    int nfsb = int(fork_geo(mp, whichfork)->fsbperblk);
    xfs_bmbt_irec one, *irecs = &one;
    // In the worst case each filesystem block sits in its own extent, so nfsb records are enough;
    // a one-block geometry uses the stack record.
    if (nfsb > 1) irecs = static_cast<xfs_bmbt_irec *>(xfs_malloc(sizeof(xfs_bmbt_irec) * size_t(nfsb), xfs_malloc_zero));
    int nirecs = nfsb;
    int error = xfslib_bmapi_read(dp, bno, uint64_t(nfsb), irecs, &nirecs, fork_flags(whichfork));
    if (!error) {
        bool ok = nirecs > 0;
        uint64_t next = bno, covered = 0;
        // The mappings must be real extents that follow each other without a gap from bno. With
        // bno 8 and nfsb 4, extents of 3 blocks at 8 and 1 at 11 pass (next goes 8, 11, 12); a
        // hole at 11 fails.
        for (int i = 0; ok && i < nirecs; i++) {
            const xfs_bmbt_irec &m = irecs[i];
            if (!xfs_bmap_is_real_extent(&m) || m.br_startoff != next) ok = false;
            next = m.br_startoff + m.br_blockcount;
            covered += m.br_blockcount;
        }
        // Catches a list that is contiguous but stops short, such as 3 blocks out of 4.
        if (ok && covered != uint64_t(nfsb)) ok = false;
        if (!ok) {
            // With hole_ok a missing or partial mapping is no error: the caller gets 0 and *nmaps
            // of 0, and must test that before using the map.
            if (mapflags & xfs_dabuf_map_hole_ok) {
                *nmaps = 0;
            } else {
                xfs_warn_corrupt(mp, true, "(!(flags & (1u << 0)))", "xfs_dabuf_map", 2747);
                xfs_health_mark_dirattr(dp, whichfork);
                error = -EFSCORRUPTED;
            }
        } else {
            xfs_buf_map *map = *mapp;
            // On entry *nmaps is the room in *mapp. An array allocated here belongs to the caller,
            // who frees it.
            if (nirecs > *nmaps) {
                map = static_cast<xfs_buf_map *>(xfs_malloc(sizeof(xfs_buf_map) * size_t(nirecs), xfs_malloc_zero));
                *mapp = map;
            }
            for (int i = 0; i < nirecs; i++) {
                map[i].bm_bn = xfs_fsb_to_daddr(mp, irecs[i].br_startblock);
                map[i].bm_len = xfs_fsb_to_bb(mp, uint32_t(irecs[i].br_blockcount));
            }
            *nmaps = nirecs;
        }
    }
    if (irecs != &one) free(irecs);
    return error;
}

int xfs_da_read_buf(xfs_trans *tp, xfs_inode *dp, uint32_t bno, unsigned mapflags, xfs_buf **bpp, int whichfork,
                    const xfs_buf_ops *ops) {
    *bpp = nullptr;
    xfs_buf_map one, *map = &one;
    int nmap = 1;
    int error = xfs_dabuf_map(dp, bno, mapflags, whichfork, &map, &nmap);
    // An allowed hole leaves nmap at 0, so the result is success with *bpp null.
    if (!error && nmap) {
        error = xfslib_trans_read_buf_map(dp->i_mount, tp, dp->i_mount->m_ddev_targp, map, nmap, 0, bpp, ops);
        // Marks the fork sick for a bad block; a bad mapping was already marked in xfs_dabuf_map.
        if (error == -EFSCORRUPTED || error == -EFSBADCRC) xfs_health_mark_dirattr(dp, whichfork);
    }
    if (map != &one) free(map);
    return error;
}

int xfs_da_get_buf(xfs_trans *tp, xfs_inode *dp, uint32_t bno, xfs_buf **bpp, int whichfork) {
    *bpp = nullptr;
    xfs_buf_map one, *map = &one;
    int nmap = 1;
    // No flags are passed, so a hole is corruption here and success means at least one mapping.
    int error = xfs_dabuf_map(dp, bno, 0, whichfork, &map, &nmap);
    if (!error) error = xfslib_trans_get_buf_map(tp, dp->i_mount->m_ddev_targp, map, nmap, 0, bpp);
    if (map != &one) free(map);
    return error;
}

int xfs_da_grow_space(xfs_da_op_args *args, uint32_t *bno, int count) {
    xfs_inode *dp = args->dp;
    uint64_t nblks = dp->i_nblocks;
    uint64_t first = *bno;
    int error = xfs_bmap_first_gap(args->trans, dp, uint64_t(count), &first, args->whichfork);
    if (error) return error;
    // Block numbers are handed back in 32 bits, so a range that would run past them counts as no
    // space.
    if (first + uint64_t(count) > 0xFFFFFFFFull) return -ENOSPC;
    *bno = uint32_t(first);
    xfs_bmbt_irec map;
    int nmap = 1;
    error = xfslib_bmapi_write(args->trans, dp, first, uint64_t(count),
                               xfs_bmapi_metadata | xfs_bmapi_contig | fork_flags(args->whichfork), args->total,
                               &map, &nmap);
    if (error) return error;
    // The new block must be one extent that covers exactly the range asked for.
    if (nmap != 1 || map.br_startoff != first || map.br_blockcount != uint64_t(count)) return -ENOSPC;
    // The charge is the rise in i_nblocks, not count. It stops at 0 because total is unsigned: a
    // total of 10 becomes 7 after a gain of 3, and 0 after a gain of 12.
    uint64_t gained = dp->i_nblocks - nblks;
    args->total = gained >= args->total ? 0 : args->total - uint32_t(gained);
    return 0;
}

int xfs_da_grow(xfs_da_op_args *args, uint32_t *new_blkno) {
    uint32_t bno = args->geo->leafblk;
    int error = xfs_da_grow_space(args, &bno, int(args->geo->fsbperblk));
    // The caller's block number is set only on success, although xfs_da_grow_space may already
    // have changed its own.
    if (!error) *new_blkno = bno;
    return error;
}

int xfs_da_shrink(xfs_da_op_args *args, uint32_t dead_blkno, xfs_buf *dead_buf) {
    uint64_t len = args->geo->fsbperblk;
    int error = __xfs_bunmapi(args->trans, args->dp, dead_blkno, &len, fork_flags(args->whichfork), 0);
    if (dead_buf) xfslib_trans_invalidate_buf(args->trans, dead_buf);
    return error;
}

// Node blocks are read by the btree code; until it lands they cannot be.
int xfs_da_node_read(xfs_trans *, xfs_inode *, uint32_t, xfs_buf **bpp, int) {
    *bpp = nullptr;
    return -EOPNOTSUPP;
}

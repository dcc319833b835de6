// File space through the library: preallocating a range one mapping per
// transaction, and writing bytes into blocks a file already maps.
#include "xfs_file_space.h"

#include <cstring>

#include "bmap/xfs_bmap.h"
#include "bmap/xfs_bmap_btree.h"
#include "buffers/xfs_buf.h"
#include "format/xfs_mount.h"
#include "inode/xfs_inode.h"
#include "inode/xfs_inode_fork.h"
#include "trans/xfs_trans.h"
#include "trans/xfs_trans_inode.h"

// A byte range of a file: no negative offset or length (-EINVAL), no end
// past `limit` (-EFBIG).
static int check_byte_range(int64_t offset, int64_t len, uint64_t limit) {
    if (offset < 0 || len < 0) return -EINVAL;
    return uint64_t(offset) + uint64_t(len) > limit ? -EFBIG : 0;
}

// The data device address of a file block.
static xfs_daddr_t file_block_daddr(const xfs_mount *mp, uint64_t fsb) {
    return xfs_daddr_t(((fsb >> mp->m_sb.sb_agblklog) * mp->m_sb.sb_agblocks +
                        (fsb & ((uint64_t(1) << mp->m_sb.sb_agblklog) - 1)))
                       << mp->m_blkbb_log);
}

int xfslib_alloc_file_space(xfs_inode *ip, int64_t offset, int64_t len, uint32_t bmapi_flags) {
    xfs_mount *mp = ip->i_mount;
    if (len <= 0) return -EINVAL;
    // As the kernel's preallocation: the range ends within the largest file size.
    if (int error = check_byte_range(offset, len, uint64_t(INT64_MAX))) return error;
    uint32_t hint = xfs_inode_extsize_hint(ip);
    uint64_t s = uint64_t(offset) >> mp->m_sb.sb_blocklog;
    uint64_t c = ((uint64_t(offset) + uint64_t(len) + mp->m_blockmask) >> mp->m_sb.sb_blocklog) - s;
    bool rt = ip->i_diflags & xfs_diflag_realtime;
    while (c > 0) {
        uint64_t r = c;
        if (hint) {
            uint64_t first = s - s % hint, e = s + c + s % hint;
            if (e % hint) e += hint - e % hint;
            r = e - first;
        }
        if (r > xfs_max_bmbt_extlen) r = xfs_max_bmbt_extlen;
        uint32_t height = mp->m_bm_maxlevels[xfs_data_fork];
        uint32_t dblocks = rt ? height - 1 : uint32_t(height - 1 + r), rblocks = rt ? uint32_t(r) : 0;
        xfs_trans *tp;
        int error = xfslib_trans_alloc_inode(ip, &mp->m_resv.tr_write, dblocks, rblocks, false, &tp);
        if (error) return error;
        xfs_bmbt_irec imap;
        int nimaps = 1;
        error = xfs_iext_count_upgrade(tp, ip, xfs_data_fork, 1);
        if (!error) error = xfslib_bmapi_write(tp, ip, s, c, bmapi_flags, 0, &imap, &nimaps);
        if (error) {
            xfslib_trans_cancel(tp);
            return error;
        }
        ip->i_diflags |= xfs_diflag_prealloc;
        xfslib_trans_log_inode(tp, ip, xfs_ilog_core);
        error = xfslib_trans_commit(tp);
        if (error) return error;
        // No mapping made means the allocator found no extent for the start;
        // asking again would find none again.
        if (nimaps == 0) return -ENOSPC;
        c = imap.br_blockcount < c ? c - imap.br_blockcount : 0;
        s += imap.br_blockcount;
    }
    return 0;
}

int xfslib_file_write(xfs_inode *ip, const void *buf, int64_t pos, int64_t len) {
    xfs_mount *mp = ip->i_mount;
    // Whole blocks may end at 2^63, the end of the last block a file can map.
    if (int error = check_byte_range(pos, len, uint64_t(1) << 63)) return error;
    const uint8_t *src = static_cast<const uint8_t *>(buf);
    uint64_t bno = uint64_t(pos) >> mp->m_sb.sb_blocklog;
    uint64_t end = (uint64_t(pos) + uint64_t(len) + mp->m_blockmask) >> mp->m_sb.sb_blocklog;
    uint64_t boff = uint64_t(pos) & mp->m_blockmask;
    uint64_t chunk = (uint64_t(1) << 20) >> mp->m_sb.sb_blocklog;  // 1 MiB of blocks
    while (bno < end) {
        xfs_bmbt_irec map;
        int nmap = 1;
        int error = xfslib_bmapi_read(ip, bno, end - bno < chunk ? end - bno : chunk, &map, &nmap, 0);
        if (error) return error;
        if (nmap != 1) return -ENOSPC;
        if (map.br_startblock == holestartblock || map.br_state) return -EINVAL;
        xfs_buf_map bmap{file_block_daddr(mp, map.br_startblock), uint32_t(map.br_blockcount << mp->m_blkbb_log)};
        xfs_buf *bp;
        error = xfslib_buf_get_map(mp->m_ddev_targp, &bmap, 1, 0, &bp);
        if (error) return error;
        bp->b_ops = nullptr;
        uint64_t bytes = xfs_buf_bytes(bp);
        uint64_t n = uint64_t(len) < bytes - boff ? uint64_t(len) : bytes - boff;
        uint8_t *dst = static_cast<uint8_t *>(bp->b_addr);
        memset(dst, 0, boff);
        memcpy(dst + boff, src, n);
        memset(dst + boff + n, 0, bytes - boff - n);
        xfslib_buf_mark_dirty(bp);
        xfslib_buf_release(bp);
        src += n;
        len -= int64_t(n);
        bno += map.br_blockcount;
        boff = 0;
    }
    return 0;
}

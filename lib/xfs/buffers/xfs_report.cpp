// Reports and small services of the XFS library. Verifier and corruption
// reports go to the standard error stream; the corruption warning goes to
// standard output and only under the mount's report-corruption bit, which
// the imaging program never sets (standard output may carry an image).
#include "base/xfs_report.h"

#include <pthread.h>
#include <sys/time.h>

#include <cstdarg>
#include <cstdio>

#include "inode/xfs_bmap_btree.h"
#include "xfs_buf.h"
#include "format/xfs_group.h"
#include "inode/xfs_inode.h"
#include "inode/xfs_inode_fork.h"
#include "bmap/xfs_bmap.h"
#include "rmap/xfs_rmap.h"
#include "format/xfs_mount.h"
#include "trans/xfs_trans.h"
#include "trans/xfs_trans_inode.h"

// The newline is added here, so formats come without one. The severity does not change what is
// printed.
void xfs_message(int severity, const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    vfprintf(stderr, format, ap);
    va_end(ap);
    fputc('\n', stderr);
}

// Hands `failed` back unchanged whether or not a line is printed, so a check can be wrapped in
// place inside a condition.
bool xfs_warn_corrupt(const xfs_mount *mp, bool failed, const char *text, const char *func,
                      int line) {
    if (failed && xfs_reports_corruption(mp)) printf("%s: XFS_WARN_CORRUPT at %s:%d", text, func, line);
    return failed;
}

// Stores the error in the buffer as well as printing it, so the verdict outlives the call. A null
// `fa` is replaced by the address this function returns to, which still points at the reporting
// verifier.
void xfs_buf_verifier_error(xfs_buf *bp, int error, xfs_failaddr_t fa) {
    bp->b_error = error;
    xfs_message(xfs_msg_alert, "Metadata %s detected at %p, %s block 0x%llx/0x%x",
                error == -EFSBADCRC ? "CRC error" : "corruption",
                fa ? fa : __builtin_return_address(0), bp->b_ops ? bp->b_ops->name : "(unknown)",
                (unsigned long long)xfs_buf_daddr(bp), unsigned(bp->b_length << xfs_bb_shift));
}

// Leaves no error on the inode, unlike the buffer variant, so the caller has to pass `error` on
// itself.
void xfs_inode_verifier_error(xfs_inode *ip, int error, const char *name, const void *data,
                              size_t size, xfs_failaddr_t fa) {
    xfs_message(xfs_msg_alert, "Metadata %s detected at %p, inode 0x%llx %s",
                error == -EFSBADCRC ? "CRC error" : "corruption",
                fa ? fa : __builtin_return_address(0),
                (unsigned long long)ip->i_ino, name);
}

// Prints `fa` as given and leaves b_error alone; a caller that wants the buffer marked bad must
// set it.
void xfs_buf_corruption_error(xfs_buf *bp, xfs_failaddr_t fa) {
    xfs_message(xfs_msg_alert, "Metadata corruption detected at %p, %s block 0x%llx", fa,
                bp->b_ops ? bp->b_ops->name : "(unknown)", (unsigned long long)xfs_buf_daddr(bp));
}

// The clock gives microseconds, so *nsec is a multiple of 1000 and at most 999999000.
void xfslib_current_time(int64_t *sec, int64_t *nsec) {
    timeval tv;
    gettimeofday(&tv, nullptr);
    *sec = tv.tv_sec;
    *nsec = int64_t(tv.tv_usec) * 1000;
}

// Adjusts the free block counter and rejects any other field. The sum is formed signed, so a
// shortfall shows before anything is stored: with 10 free and a delta of -11 it is -1, the result
// is -ENOSPC and the counter stays 10. No lock is taken here.
int xfs_mod_incore_sb(xfs_mount *mp, int field, int64_t delta, int reserved) {
    if (field != xfs_sbs_fdblocks) return -EINVAL;
    int64_t sum = int64_t(mp->m_sb.sb_fdblocks) + delta;
    if (sum < 0) return -ENOSPC;
    mp->m_sb.sb_fdblocks = uint64_t(sum);
    return 0;
}

// Guards highest_lsn, which is one value for the whole process, shared by all mounts.
static pthread_mutex_t lsn_lock = PTHREAD_MUTEX_INITIALIZER;
static int64_t highest_lsn = 0;

// Records the highest sequence number rather than judging it: the result is true in every case.
// The cycle is the upper 32 bits and the block the lower 32, compared in that order, so cycle 3
// block 16 beats cycle 2 block 5000. The value -1 is passed over and never recorded.
bool xfs_log_check_lsn(xfs_mount *mp, int64_t lsn) {
    if (lsn == -1) return true;
    int32_t cycle = int32_t(uint64_t(lsn) >> 32), block = int32_t(uint32_t(lsn));
    pthread_mutex_lock(&lsn_lock);
    int32_t hcycle = int32_t(uint64_t(highest_lsn) >> 32), hblock = int32_t(uint32_t(highest_lsn));
    if (cycle > hcycle || (cycle == hcycle && block > hblock)) highest_lsn = lsn;
    pthread_mutex_unlock(&lsn_lock);
    return true;
}

// Returns 0 until xfs_log_check_lsn has recorded something higher. The lock keeps the read from
// overlapping an update.
int64_t xfs_highest_lsn_seen() {
    pthread_mutex_lock(&lsn_lock);
    int64_t v = highest_lsn;
    pthread_mutex_unlock(&lsn_lock);
    return v;
}

// Both bytes change under one hold of the lock, so a reader that takes it never sees a part
// checked but still carrying its old sick bit. The low eight bits of the mask count.
void xfs_fs_mark_healthy(xfs_mount *mp, unsigned mask) {
    pthread_mutex_lock(&mp->m_sb_lock);
    mp->m_fs_checked |= uint8_t(mask);
    mp->m_fs_sick &= uint8_t(~mask);
    pthread_mutex_unlock(&mp->m_sb_lock);
}

// Both list heads must be initialised before the item is linked anywhere. Fields not set here keep
// whatever the memory held.
void xfs_log_item_init(xfs_mount *mp, xfs_log_item *item, int type, const xfs_item_ops *ops) {
    item->li_mount = mp;
    item->li_type = uint32_t(type);
    item->li_ops = ops;
    list_init(&item->li_trans);
    list_init(&item->li_bio_list);
}

int xfslib_zero_extent(xfs_inode *ip, uint64_t start_fsb, uint64_t count_fsb) {
    xfs_mount *mp = ip->i_mount;
    xfs_daddr_t daddr;
    xfs_buftarg *btp;
    // A realtime block number holds the group above blklog bits and the offset below. Groups may
    // be shorter than 2^blklog, so the address is rebuilt from the real group length: with blklog
    // 20 and 1000000 blocks per group, (2 << 20) + 5 becomes block 2000005. A blklog of 0 means
    // the number has no group part.
    if (ip->i_diflags & xfs_diflag_realtime) {
        const xfs_groups &g = mp->m_groups[xg_type_rtg];
        uint64_t rgno = g.blklog ? start_fsb >> g.blklog : 0;
        daddr = xfs_daddr_t(((start_fsb & g.blkmask) + rgno * g.blocks) << mp->m_blkbb_log);
        btp = mp->m_rtdev_targp;
    } else {
        daddr = xfs_fsb_to_daddr(mp, start_fsb);
        btp = mp->m_ddev_targp;
    }
    // The length is kept in 64 bits: an extent of 2^23 or more 4 KiB
    // blocks would wrap a 32-bit count of 512-byte units.
    return xfslib_device_zero(btp, daddr, count_fsb << mp->m_blkbb_log);
}

// The data device address of a file block.
static xfs_daddr_t file_block_daddr(const xfs_mount *mp, uint64_t fsb) {
    // Block numbers leave gaps between groups when sb_agblocks is below 2^sb_agblklog, so shifting
    // the number alone would miss. With sb_agblklog 16 and 50000 blocks per group, 0x20003 is
    // block 3 of group 2, which is block 100003 of the device.
    return xfs_daddr_t(((fsb >> mp->m_sb.sb_agblklog) * mp->m_sb.sb_agblocks +
                        (fsb & ((uint64_t(1) << mp->m_sb.sb_agblklog) - 1)))
                       << mp->m_blkbb_log);
}

// Allocates one mapping per transaction until the range is covered. A failure part way leaves the
// mappings already committed in place.
int xfslib_alloc_file_space(xfs_inode *ip, int64_t offset, int64_t len, uint32_t bmapi_flags) {
    xfs_mount *mp = ip->i_mount;
    if (len <= 0) return -EINVAL;
    uint32_t hint = xfs_inode_extsize_hint(ip);
    // The range is widened to whole blocks: with 4 KiB blocks, offset 5000 and length 4000 give s
    // = 1 and c = 2.
    uint64_t s = uint64_t(offset) >> mp->m_sb.sb_blocklog;
    uint64_t c = ((uint64_t(offset) + uint64_t(len) + mp->m_blockmask) >> mp->m_sb.sb_blocklog) - s;
    bool rt = ip->i_diflags & xfs_diflag_realtime;
    while (c > 0) {
        uint64_t r = c;
        // The hint enlarges the reservation, not the request, which stays s and c. With hint 16, s
        // 20 and c 10, first is 16, e goes from 34 to 48, and 32 blocks are reserved.
        if (hint) {
            uint64_t first = s - s % hint, e = s + c + s % hint;
            if (e % hint) e += hint - e % hint;
            r = e - first;
        }
        // One pass makes at most one mapping, so reserving more than the longest extent would gain
        // nothing.
        if (r > xfs_max_bmbt_extlen) r = xfs_max_bmbt_extlen;
        uint32_t height = mp->m_bm_maxlevels[xfs_data_fork];
        // Realtime data comes from the realtime reservation, leaving just the mapping btree blocks
        // to the data device. The root level lives in the inode, hence height - 1.
        uint32_t dblocks = rt ? height - 1 : uint32_t(height - 1 + r), rblocks = rt ? uint32_t(r) : 0;
        xfs_trans *tp;
        int error = xfslib_trans_alloc_inode(ip, &mp->m_resv.tr_write, dblocks, rblocks, false, &tp);
        if (error) return error;
        xfs_bmbt_irec imap;
        int nimaps = 1;
        // Either failure drops into the shared cancel below, so the transaction is ended on both
        // paths.
        error = xfs_iext_count_upgrade(tp, ip, xfs_data_fork, 1);
        if (!error) error = xfslib_bmapi_write(tp, ip, s, c, bmapi_flags, 0, &imap, &nimaps);
        if (error) {
            xfslib_trans_cancel(tp);
            return error;
        }
        // Set and logged before the commit, so the flag reaches the log in the same transaction as
        // the mapping.
        ip->i_diflags |= xfs_diflag_prealloc;
        xfslib_trans_log_inode(tp, ip, xfs_ilog_core);
        error = xfslib_trans_commit(tp);
        if (error) return error;
        // No mapping made means the allocator found no extent for the start;
        // asking again would find none again.
        if (nimaps == 0) return -ENOSPC;
        // The mapping can be longer than what was asked for; the clamp to 0 keeps the unsigned
        // count from wrapping and the loop from running on.
        c = imap.br_blockcount < c ? c - imap.br_blockcount : 0;
        s += imap.br_blockcount;
    }
    return 0;
}

// Fills blocks that are already allocated and written; a hole or an unwritten extent gives
// -EINVAL. The inode's size is not touched, so setting it is up to the caller.
int xfslib_file_write(xfs_inode *ip, const void *buf, int64_t pos, int64_t len) {
    xfs_mount *mp = ip->i_mount;
    const uint8_t *src = static_cast<const uint8_t *>(buf);
    uint64_t bno = uint64_t(pos) >> mp->m_sb.sb_blocklog;
    uint64_t end = (uint64_t(pos) + uint64_t(len) + mp->m_blockmask) >> mp->m_sb.sb_blocklog;
    uint64_t boff = uint64_t(pos) & mp->m_blockmask;
    uint64_t chunk = (uint64_t(1) << 20) >> mp->m_sb.sb_blocklog;  // 1 MiB of blocks
    while (bno < end) {
        xfs_bmbt_irec map;
        int nmap = 1;
        // Caps a buffer at 1 MiB, which is 256 blocks of 4 KiB, however long the extent is.
        int error = xfslib_bmapi_read(ip, bno, end - bno < chunk ? end - bno : chunk, &map, &nmap, 0);
        if (error) return error;
        if (nmap != 1) return -ENOSPC;
        if (map.br_startblock == holestartblock || map.br_state) return -EINVAL;
        xfs_buf_map bmap{file_block_daddr(mp, map.br_startblock), uint32_t(map.br_blockcount << mp->m_blkbb_log)};
        xfs_buf *bp;
        error = xfslib_buf_get_map(mp->m_ddev_targp, &bmap, 1, 0, &bp);
        if (error) return error;
        // File data has no metadata format to verify, so a verifier left on the buffer is dropped.
        bp->b_ops = nullptr;
        uint64_t bytes = xfs_buf_bytes(bp);
        // The buffer is not read first, so all of it must be filled, and old bytes around the data
        // are replaced by zeros. Position 5000 and length 10000 on a three-block mapping give boff
        // 904, n 10000 and 1384 zero bytes at the end.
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
        // Just the first buffer can start inside a block; later ones are filled from their first
        // byte.
        boff = 0;
    }
    return 0;
}

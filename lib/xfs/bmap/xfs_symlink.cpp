// Symbolic link target checks and the remote target block format.
#include "xfs_symlink.h"

#include <uuid/uuid.h>

#include <cstring>

#include "base/xfs_report.h"
#include "base/xfs_util.h"
#include "buffers/xfs_buf.h"
#include "format/xfs_mount.h"
#include "inode/xfs_inode.h"
#include "trans/xfs_trans.h"

// Byte offsets into the block header, which begins with the magic at 0; the last field takes 8
// bytes at 48, so the header ends at 56.
constexpr size_t sl_offset_off = 4, sl_bytes_off = 8, sl_crc_off = 12, sl_uuid_off = 16, sl_owner_off = 32,
                 sl_blkno_off = 40, sl_lsn_off = 48;

xfs_failaddr_t xfs_symlink_verify(xfs_buf *bp) {
    xfs_mount *mp = bp->b_mount;
    if (!xfs_has_crc(mp)) return nullptr;
    const uint8_t *b = static_cast<const uint8_t *>(bp->b_addr);
    if (!xfs_verify_magic(bp, xfs_raw32(b))) return xfs_this_address;
    if (uuid_compare(b + sl_uuid_off, mp->m_sb.sb_meta_uuid) != 0) return xfs_this_address;
    // The block records its own address, so a write that landed in the wrong place is caught.
    if (get_be64(b + sl_blkno_off) != uint64_t(xfs_buf_daddr(bp))) return xfs_this_address;
    // Added in 64 bits, since 0xffffffff + 2 would wrap to 1 in 32 bits and pass. The sum must
    // stay below xfs_symlink_maxlen.
    if (uint64_t(get_be32(b + sl_offset_off)) + get_be32(b + sl_bytes_off) >= uint64_t(xfs_symlink_maxlen))
        return xfs_this_address;
    if (get_be64(b + sl_owner_off) == 0) return xfs_this_address;
    if (!xfs_log_check_lsn(mp, int64_t(get_be64(b + sl_lsn_off)))) return xfs_this_address;
    return nullptr;
}

// The checksum is tested first so that damaged bytes are reported as -EFSBADCRC and a matching
// checksum over wrong fields as -EFSCORRUPTED.
static void xfs_symlink_read_verify(xfs_buf *bp) {
    if (!xfs_has_crc(bp->b_mount)) return;
    if (!xfs_verify_cksum(bp->b_addr, xfs_buf_bytes(bp), sl_crc_off)) {
        xfs_buf_verifier_error(bp, -EFSBADCRC, xfs_this_address);
        return;
    }
    xfs_failaddr_t fa = xfs_symlink_verify(bp);
    if (fa) xfs_buf_verifier_error(bp, -EFSCORRUPTED, fa);
}

static void xfs_symlink_write_verify(xfs_buf *bp) {
    if (!xfs_has_crc(bp->b_mount)) return;
    xfs_failaddr_t fa = xfs_symlink_verify(bp);
    if (fa) {
        xfs_buf_verifier_error(bp, -EFSCORRUPTED, fa);
        return;
    }
    uint8_t *b = static_cast<uint8_t *>(bp->b_addr);
    // The sequence number goes in before the checksum is computed, because the checksum covers it.
    if (bp->b_log_item) put_be64(b + sl_lsn_off, uint64_t(bp->b_log_item->bli_item.li_lsn));
    xfs_update_cksum(b, xfs_buf_bytes(bp), sl_crc_off);
}

const xfs_buf_ops xfs_symlink_buf_ops = {
    "xfs_symlink", {{0, xfs_magic32(xfs_symlink_magic)}},
    xfs_symlink_read_verify, xfs_symlink_write_verify, xfs_symlink_verify,
};

// Returns where the target bytes start: the header size, or 0 on filesystems without checksums,
// where nothing is written and callers use the same arithmetic.
int xfs_symlink_hdr_set(xfs_mount *mp, uint64_t ino, uint32_t offset, uint32_t size, xfs_buf *bp) {
    if (!xfs_has_crc(mp)) return 0;
    uint8_t *b = static_cast<uint8_t *>(bp->b_addr);
    memset(b, 0, xfs_symlink_hdr_size);
    put_be32(b, xfs_symlink_magic);
    put_be32(b + sl_offset_off, offset);
    put_be32(b + sl_bytes_off, size);
    memcpy(b + sl_uuid_off, mp->m_sb.sb_meta_uuid, 16);
    put_be64(b + sl_owner_off, ino);
    put_be64(b + sl_blkno_off, uint64_t(xfs_buf_daddr(bp)));
    // Filled in by xfs_symlink_write_verify when a logged block goes to disk.
    put_be64(b + sl_lsn_off, 0);
    bp->b_ops = &xfs_symlink_buf_ops;
    return int(xfs_symlink_hdr_size);
}

bool xfs_symlink_hdr_ok(uint64_t ino, uint32_t offset, uint32_t size, xfs_buf *bp) {
    const uint8_t *b = static_cast<const uint8_t *>(bp->b_addr);
    return get_be32(b + sl_offset_off) == offset && get_be32(b + sl_bytes_off) == size &&
           get_be64(b + sl_owner_off) == ino;
}

void xfs_symlink_local_to_remote(xfs_trans *tp, xfs_buf *bp, xfs_inode *ip, xfs_ifork *ifp) {
    xfs_mount *mp = ip->i_mount;
    uint32_t n = uint32_t(ifp->if_bytes);
    uint8_t *b = static_cast<uint8_t *>(bp->b_addr);
    if (!xfs_has_crc(mp)) {
        // Blocks of the older format are bare target bytes, so no verifier may run on them.
        bp->b_ops = nullptr;
        memcpy(b, ifp->if_data, n);
        // Logged ranges include their last byte, hence n - 1; n must be at least 1.
        xfslib_trans_log_buf(tp, bp, 0, n - 1);
        return;
    }
    bp->b_ops = &xfs_symlink_buf_ops;
    int h = xfs_symlink_hdr_set(mp, ip->i_ino, 0, n, bp);
    memcpy(b + h, ifp->if_data, n);
    xfslib_trans_log_buf(tp, bp, 0, unsigned(h) + n - 1);
}

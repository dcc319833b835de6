// Remote attribute values: a value too large for its leaf lives in fork
// blocks of its own, found and allocated after its leaf entry is placed,
// written straight to disk (not logged: the blocks belong to nothing until
// the entry names them), read back with each block's header checked, and
// unmapped when the attribute goes. With metadata checksums every block
// starts with a 56-byte header; without, the value is stored raw.
#include <uuid/uuid.h>

#include "xfs_attr.h"
#include "xfs_attr_verify.h"
#include "base/xfs_report.h"
#include "bmap/xfs_bmap.h"
#include "buffers/xfs_buf.h"
#include "dir/xfs_da_btree.h"
#include "format/xfs_attr_format.h"
#include "format/xfs_mount.h"
#include "inode/xfs_inode.h"
#include "trans/xfs_trans.h"

namespace {

// Byte offsets of the big-endian header fields. xfs_attr_rmt_write_value and xfs_attr_rmt_get both
// use them, so a change here changes what is written and what is accepted.
constexpr size_t rmt_offset_off = 4, rmt_bytes_off = 8, rmt_uuid_off = 16, rmt_owner_off = 32, rmt_blkno_off = 40,
                 rmt_lsn_off = 48;

// The one mapping at a fork block of the value: a real extent, or damage
// (a hole or delayed range would turn into a wild disk address).
int value_mapping(xfs_inode *dp, uint32_t bno, int blkcnt, xfs_bmbt_irec *map) {
    // One mapping is asked for at a time; a value spread over several extents is walked by the
    // callers, which move on by br_blockcount.
    int nmap = 1;
    int error = xfslib_bmapi_read(dp, bno, uint64_t(blkcnt), map, &nmap, xfs_bmapi_attrfork);
    if (error) return error;
    // The length tests keep the callers' loops sound: a count of 0 would never advance them, and
    // one above blkcnt would run past the value's range.
    if (nmap != 1 || !xfs_bmap_is_real_extent(map) || map->br_blockcount == 0 ||
        map->br_blockcount > uint64_t(blkcnt)) {
        xfs_health_mark_dirattr(dp, xfs_attr_fork);
        return -EFSCORRUPTED;
    }
    return 0;
}

}  // namespace

int xfs_attr_rmt_find_space(xfs_da_op_args *args) {
    // The count has to allow for block headers. With 4096-byte blocks and checksums a block holds
    // 4040 value bytes, so a 10000-byte value needs 3 blocks, not the 2.44 that rounding the raw
    // size starts from.
    uint32_t blocks = xfs_attr_rmt_block_count(args->dp->i_mount, uint32_t(args->rmt_valuelen));
    uint64_t first = 0;
    int error = xfs_bmap_first_gap(args->trans, args->dp, blocks, &first, xfs_attr_fork);
    if (error) return error;
    // Fork blocks of attributes are 32-bit numbers.
    if (first + blocks > 0xFFFFFFFFull) return -EFBIG;
    // Set only after both checks, so a failure leaves the earlier block fields as they were.
    args->rmt_blkcnt = int32_t(blocks);
    args->rmt_blkno = uint32_t(first);
    return 0;
}

// Picks the fork range for the value and starts the allocation cursor there. xattri_lblkno and
// xattri_blkcnt then shrink with each allocation, while args keeps the whole range for writing the
// value.
int xfs_attr_rmt_prepare(xfs_attr_intent *attr) {
    xfs_da_op_args *args = attr->xattri_da_args;
    attr->xattri_lblkno = 0;
    attr->xattri_blkcnt = 0;
    attr->xattri_map = xfs_bmbt_irec{};
    args->rmt_blkno = 0;
    args->rmt_blkcnt = 0;
    int error = xfs_attr_rmt_find_space(args);
    if (error) return error;
    attr->xattri_lblkno = args->rmt_blkno;
    attr->xattri_blkcnt = args->rmt_blkcnt;
    return 0;
}

int xfs_attr_rmt_alloc_step(xfs_attr_intent *attr) {
    xfs_da_op_args *args = attr->xattri_da_args;
    int nmap = 1;
    // The allocator may return fewer blocks than asked for, so one call can cover just part of the
    // range.
    int error = xfslib_bmapi_write(args->trans, args->dp, attr->xattri_lblkno, uint64_t(attr->xattri_blkcnt),
                                   xfs_bmapi_attrfork, args->total, &attr->xattri_map, &nmap);
    if (error) return error;
    uint64_t got = nmap == 1 ? attr->xattri_map.br_blockcount : 0;
    // No mapping, an empty one or one longer than the request counts as no space, which also keeps
    // xattri_blkcnt from going negative.
    if (!got || got > uint64_t(attr->xattri_blkcnt)) return -ENOSPC;
    // With 3 blocks wanted at 10 and 2 received, the cursor becomes block 12 with 1 to go. A count
    // of 0 means the whole range is mapped.
    attr->xattri_lblkno += uint32_t(got);
    attr->xattri_blkcnt -= int32_t(got);
    return 0;
}

// Writes the value one extent at a time. The range must already be mapped, since value_mapping
// rejects holes and delayed blocks.
int xfs_attr_rmt_write_value(xfs_da_op_args *args) {
    xfs_inode *dp = args->dp;
    xfs_mount *mp = dp->i_mount;
    bool crc = xfs_has_crc(mp);
    uint32_t blksize = mp->m_sb.sb_blocksize, space = xfs_attr_rmt_block_space(mp);
    uint32_t bno = args->rmt_blkno;
    int blkcnt = args->rmt_blkcnt;
    uint32_t offset = 0, left = uint32_t(args->rmt_valuelen);
    const uint8_t *src = static_cast<const uint8_t *>(args->value);
    while (left > 0 && blkcnt > 0) {
        xfs_bmbt_irec map;
        int error = value_mapping(dp, bno, blkcnt, &map);
        if (error) return error;
        xfs_daddr_t daddr = xfs_fsb_to_daddr(mp, map.br_startblock);
        xfs_buf_map bmap{daddr, xfs_fsb_to_bb(mp, uint32_t(map.br_blockcount))};
        xfs_buf *bp;
        // The buffer spans the whole extent and is obtained without reading the disk, as its
        // contents are replaced entirely.
        error = xfslib_buf_get_map(mp->m_ddev_targp, &bmap, 1, 0, &bp);
        if (error) return error;
        bp->b_ops = &xfs_attr3_rmt_buf_ops;
        uint8_t *b = static_cast<uint8_t *>(bp->b_addr);
        // Clears blocks of the extent that the loop below may not reach, so old memory contents do
        // not go to disk.
        memset(b, 0, xfs_buf_bytes(bp));
        for (uint64_t i = 0; i < map.br_blockcount && left > 0; i++) {
            uint8_t *blk = b + i * blksize;
            // A 10000-byte value with 4040 bytes per block is cut into 4040, 4040 and 1920, at
            // value offsets 0, 4040 and 8080.
            uint32_t n = left < space ? left : space;
            uint8_t *payload = blk;
            if (crc) {
                memset(blk, 0, xfs_attr3_rmt_hdr_size);
                put_be32(blk, xfs_attr3_rmt_magic);
                put_be32(blk + rmt_offset_off, offset);
                put_be32(blk + rmt_bytes_off, n);
                uuid_copy(blk + rmt_uuid_off, mp->m_sb.sb_meta_uuid);
                put_be64(blk + rmt_owner_off, args->owner);
                // Disk addresses count 512-byte units, so the block index is scaled first: with
                // 4096-byte blocks the shift is 3, and block 2 of an extent at 800 is at 816.
                put_be64(blk + rmt_blkno_off, uint64_t(daddr) + (i << mp->m_blkbb_log));
                // These blocks do not pass through the log, so there is no log position to record
                // and all ones is stored instead.
                put_be64(blk + rmt_lsn_off, ~uint64_t(0));
                payload += xfs_attr3_rmt_hdr_size;
            }
            memcpy(payload, src, n);
            memset(payload + n, 0, size_t(blk + blksize - payload - n));
            src += n;
            offset += n;
            left -= n;
        }
        // The write finishes before the buffer is released, and the release happens whether or not
        // it failed.
        error = xfslib_bwrite(bp);
        xfslib_buf_release(bp);
        if (error) return error;
        bno += uint32_t(map.br_blockcount);
        blkcnt -= int(map.br_blockcount);
    }
    // Bytes left over mean the blocks ran out first, so the block count and the value length do
    // not agree.
    return left ? -EFSCORRUPTED : 0;
}

// Copies rmt_valuelen bytes into args->value, which must have room for them. An error partway
// leaves the bytes already copied in the buffer.
int xfs_attr_rmt_get(xfs_da_op_args *args) {
    xfs_inode *dp = args->dp;
    xfs_mount *mp = dp->i_mount;
    bool crc = xfs_has_crc(mp);
    uint32_t blksize = mp->m_sb.sb_blocksize, space = xfs_attr_rmt_block_space(mp);
    uint32_t bno = args->rmt_blkno;
    int blkcnt = args->rmt_blkcnt;
    uint32_t offset = 0, left = uint32_t(args->rmt_valuelen);
    uint8_t *dst = static_cast<uint8_t *>(args->value);
    while (left > 0) {
        // More bytes are expected but the entry's blocks are used up, which is treated as damage.
        if (blkcnt <= 0) {
            xfs_health_mark_dirattr(dp, xfs_attr_fork);
            return -EFSCORRUPTED;
        }
        xfs_bmbt_irec map;
        int error = value_mapping(dp, bno, blkcnt, &map);
        if (error) return error;
        xfs_daddr_t daddr = xfs_fsb_to_daddr(mp, map.br_startblock);
        xfs_buf_map bmap{daddr, xfs_fsb_to_bb(mp, uint32_t(map.br_blockcount))};
        xfs_buf *bp;
        error = xfslib_buf_read_map(mp->m_ddev_targp, &bmap, 1, 0, &bp, &xfs_attr3_rmt_buf_ops);
        if (error) {
            // Damaged contents mark the attribute fork as sick; other read errors, such as a
            // failing device, are just passed on.
            if (error == -EFSCORRUPTED || error == -EFSBADCRC) xfs_health_mark_dirattr(dp, xfs_attr_fork);
            return error;
        }
        const uint8_t *b = static_cast<const uint8_t *>(bp->b_addr);
        for (uint64_t i = 0; i < map.br_blockcount && left > 0; i++) {
            const uint8_t *blk = b + i * blksize;
            uint32_t n = left < space ? left : space;
            const uint8_t *payload = blk;
            if (crc) {
                uint64_t want_blkno = uint64_t(daddr) + (i << mp->m_blkbb_log);
                // A good checksum does not show that the block belongs here, so its disk address,
                // value offset, byte count and owner must all match. For the second block of the
                // 10000-byte value that means offset 4040 and 4040 bytes.
                if (get_be64(blk + rmt_blkno_off) != want_blkno || get_be32(blk + rmt_offset_off) != offset ||
                    get_be32(blk + rmt_bytes_off) != n || get_be64(blk + rmt_owner_off) != args->owner) {
                    xfs_message(xfs_msg_alert,
                                "remote attribute header mismatch bno/off/len/owner (0x%llx/0x%x/Ox%x/0x%llx)",
                                (unsigned long long)want_blkno, offset, n, (unsigned long long)args->owner);
                    xfs_health_mark_dirattr(dp, xfs_attr_fork);
                    xfslib_buf_release(bp);
                    return -EFSCORRUPTED;
                }
                payload += xfs_attr3_rmt_hdr_size;
            }
            memcpy(dst, payload, n);
            dst += n;
            offset += n;
            left -= n;
        }
        xfslib_buf_release(bp);
        bno += uint32_t(map.br_blockcount);
        blkcnt -= int(map.br_blockcount);
    }
    return 0;
}

// Accepts a mapping only if it does not start at the markers for a delayed or a missing
// allocation, since neither names a disk block.
int xfs_attr_rmtval_stale(xfs_inode *ip, const xfs_bmbt_irec *map) {
    xfs_mount *mp = ip->i_mount;
    if (xfs_warn_corrupt(mp, map->br_startblock == delaystartblock, "(map->br_startblock == ((xfs_fsblock_t)-1LL))",
                         "xfs_attr_rmtval_stale", 565) ||
        xfs_warn_corrupt(mp, map->br_startblock == holestartblock, "(map->br_startblock == ((xfs_fsblock_t)-2LL))",
                         "xfs_attr_rmtval_stale", 566)) {
        xfs_health_mark_bmap(ip, xfs_attr_fork);
        return -EFSCORRUPTED;
    }
    return 0;
}

// Walks the value's whole range one mapping at a time and stops at the first damaged one.
// xfs_attr_node_remove_step calls it before the blocks are unmapped.
int xfs_attr_rmtval_invalidate(xfs_da_op_args *args) {
    xfs_inode *dp = args->dp;
    uint32_t bno = args->rmt_blkno;
    int blkcnt = args->rmt_blkcnt;
    while (blkcnt > 0) {
        xfs_bmbt_irec map;
        int nmap = 1;
        int error = xfslib_bmapi_read(dp, bno, uint64_t(blkcnt), &map, &nmap, xfs_bmapi_attrfork);
        if (error) return error;
        if (xfs_warn_corrupt(dp->i_mount, nmap != 1, "(nmap != 1)", "xfs_attr_rmtval_invalidate", 678)) {
            xfs_health_mark_bmap(dp, xfs_attr_fork);
            return -EFSCORRUPTED;
        }
        error = xfs_attr_rmtval_stale(dp, &map);
        if (error) return error;
        // A mapping of no blocks would leave bno and blkcnt unchanged and the loop would never
        // end.
        if (!map.br_blockcount) return -EFSCORRUPTED;
        bno += uint32_t(map.br_blockcount);
        blkcnt -= int(map.br_blockcount);
    }
    return 0;
}

int xfs_attr_rmt_unmap_step(xfs_attr_intent *attr) {
    xfs_da_op_args *args = attr->xattri_da_args;
    int done;
    // At most one extent is unmapped per call, which bounds the work done in one transaction.
    int error = xfs_bunmapi_done(args->trans, args->dp, args->rmt_blkno, uint64_t(args->rmt_blkcnt),
                                 xfs_bmapi_attrfork, 1, &done);
    if (error) return error;
    // The range in args is kept as it was, so the next call passes the same one; blocks already
    // unmapped are then holes in it.
    if (!done) return -EAGAIN;
    // Cleared only once the whole range is gone, so later steps no longer see a remote value.
    args->rmt_blkno = 0;
    args->rmt_blkcnt = 0;
    return 0;
}

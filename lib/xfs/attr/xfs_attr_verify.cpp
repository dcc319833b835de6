// The verifiers of attribute leaf and remote value blocks, the owner check
// of a leaf and its read. Leaf and remote blocks carry the metadata UUID
// (which equals the filesystem UUID unless it was changed), as every other
// version 5 block of the filesystem does.
#include "xfs_attr_verify.h"

#include "format/xfs_attr_format.h"

#include <uuid/uuid.h>

#include <cstring>

#include "xfs_attr.h"
#include "base/xfs_report.h"
#include "base/xfs_util.h"
#include "buffers/xfs_buf.h"
#include "dir/xfs_da_btree.h"
#include "dir/xfs_dir.h"
#include "format/xfs_mount.h"
#include "inode/xfs_inode.h"
#include "trans/xfs_trans.h"

// Checks attribute leaf blocks and remote value blocks as buffers move to and from disk, through
// the two operation tables that hold these functions. A leaf goes through one structural check on
// read, on write and on demand. A remote value buffer can hold several blocks, so its checks step
// through it block by block, each with its own header and checksum. A buffer verifier has no inode
// to compare with, so the leaf's owner is checked afterwards, in xfs_attr_leaf_read, once the read
// has succeeded.
constexpr size_t blk_crc_off = 12, blk_lsn_off = 24, blk_owner_off = 48;

// Returns null for a sound leaf, else the address of the failed test. The header is decoded before
// the common block check, but its figures are not used until that check has passed. Without a
// mount geometry, a temporary one carrying just the block size serves the decoder.
xfs_failaddr_t xfs_attr_leaf_verify(xfs_buf *bp) {
    xfs_mount *mp = bp->b_mount;
    const uint8_t *b = static_cast<const uint8_t *>(bp->b_addr);
    const xfs_da_geo *geo = mp->m_attrgeo;
    uint32_t blksize = geo ? geo->blksize : mp->m_sb.sb_blocksize;
    xfs_da_geo fallback{};
    fallback.blksize = blksize;
    xfs_attr_leaf_ichdr hdr;
    xfs_attr_leaf_hdr_from_disk(geo ? geo : &fallback, &hdr, b);
    xfs_failaddr_t fa = xfs_da_blkinfo_verify(bp, bp->b_addr);
    if (fa) return fa;
    size_t hsize = hdr.magic == xfs_attr3_leaf_magic ? xfs_attr_leaf_hdr_size_v3 : xfs_attr_leaf_hdr_size_v2;
    if (hdr.firstused > blksize) return xfs_this_address;
    if (hdr.firstused < hsize) return xfs_this_address;
    // The entry table grows up from the header while names grow down from the block's end, so the
    // two must not meet. With an 80-byte header and 10 entries the table ends at 160, and
    // firstused may be 160 but not 159.
    if (hsize + 8u * hdr.count > hdr.firstused) return xfs_this_address;
    // A leaf without entries holds no names: used bytes or a name area left
    // behind mean the count is wrong, and an entry added on top would be
    // placed by figures that no longer agree.
    if (hdr.count == 0 && (hdr.usedbytes != 0 || hdr.firstused != blksize)) return xfs_this_address;
    uint32_t prev = 0;
    for (unsigned i = 0; i < hdr.count; i++) {
        const uint8_t *e = b + hsize + 8 * i;
        uint32_t hash = get_be32(e);
        uint32_t off = get_be16(e + 4);
        // Hashes may repeat, since different names can share one, but must not fall: lookups by
        // hash depend on this order.
        if (hash < prev) return xfs_this_address;
        prev = hash;
        if (off < hdr.firstused || off >= blksize) return xfs_this_address;
        const uint8_t *rec = b + off;
        // A local record starts with a 2-byte value length and a 1-byte name length. Those 3 bytes
        // must lie inside the block before they are read: in a 4096-byte block, offset 4094 gives
        // 4097 and fails before rec[2] is touched. Then the full record is measured.
        if (e[6] & xfs_attr_local) {
            if (off + 3 > blksize || rec[2] == 0) return xfs_this_address;
            if (off + uint32_t(xfs_attr_leaf_local_size(rec[2], get_be16(rec))) > blksize) return xfs_this_address;
        } else {
            // A remote record has 9 fixed bytes: value block, value length (4 bytes each) and name
            // length.
            if (off + 9 > blksize || rec[8] == 0) return xfs_this_address;
            // Value block 0 is accepted just while the entry is flagged incomplete, when the value
            // may not have its blocks yet.
            if (get_be32(rec) == 0 && !(e[6] & xfs_attr_incomplete)) return xfs_this_address;
            if (off + uint32_t(xfs_attr_leaf_remote_size(rec[8])) > blksize) return xfs_this_address;
        }
    }
    // Free regions are 4-byte aligned and end within the block; an unused slot of base 0 and size
    // 0 passes. In a 4096-byte block, base 4000 with size 100 ends at 4100 and is refused.
    for (const auto &m : hdr.freemap) {
        if (m.base > blksize || m.base % 4 || m.size > blksize || m.size % 4 ||
            uint32_t(m.base) + m.size > blksize)
            return xfs_this_address;
    }
    return nullptr;
}

static void xfs_attr_leaf_read_verify(xfs_buf *bp) {
    xfs_da_crc_read_verify(bp, blk_crc_off, xfs_attr_leaf_verify);
}

static void xfs_attr_leaf_write_verify(xfs_buf *bp) {
    xfs_da_crc_write_verify(bp, blk_lsn_off, blk_crc_off, xfs_attr_leaf_verify);
}

// Filled by a lambda that runs once at initialisation, so the fields are set by name. Slot 0 holds
// the magic of the older format, slot 1 that of the checksummed one.
const xfs_buf_ops xfs_attr3_leaf_buf_ops = [] {
    xfs_buf_ops ops{};
    ops.name = "xfs_attr3_leaf";
    ops.magic16[0] = xfs_magic16(xfs_attr_leaf_magic);
    ops.magic16[1] = xfs_magic16(xfs_attr3_leaf_magic);
    ops.verify_read = xfs_attr_leaf_read_verify;
    ops.verify_write = xfs_attr_leaf_write_verify;
    ops.verify_struct = xfs_attr_leaf_verify;
    return ops;
}();

// ---- remote value blocks ------------------------------------------------------

constexpr size_t rmt_offset_off = 4, rmt_bytes_off = 8, rmt_crc_off = 12, rmt_uuid_off = 16,
                 rmt_owner_off = 32, rmt_blkno_off = 40, rmt_lsn_off = 48;

// Checks one remote block's header against where it was read from. `daddr` is this block's own
// address in 512-byte sectors, not the buffer's, so a block written to the wrong place is caught.
static xfs_failaddr_t rmt_block_check(xfs_buf *bp, const uint8_t *b, xfs_daddr_t daddr, unsigned blksize) {
    const xfs_mount *mp = bp->b_mount;
    if (!xfs_verify_magic(bp, xfs_raw32(b))) return xfs_this_address;
    if (uuid_compare(b + rmt_uuid_off, mp->m_sb.sb_meta_uuid) != 0) return xfs_this_address;
    if (get_be64(b + rmt_blkno_off) != uint64_t(daddr)) return xfs_this_address;
    uint32_t bytes = get_be32(b + rmt_bytes_off), offset = get_be32(b + rmt_offset_off);
    if (bytes > blksize - xfs_attr3_rmt_hdr_size) return xfs_this_address;
    // The sum is taken in 64 bits, so an offset near 4 GiB cannot wrap round to a small number and
    // pass.
    if (uint64_t(offset) + bytes > xfs_attr_rmt_max_value) return xfs_this_address;
    if (get_be64(b + rmt_owner_off) == 0) return xfs_this_address;
    return nullptr;
}

// Returns 0 with a null `*fa` when the blocks pass, or when the filesystem has no checksums,
// because remote blocks then carry no header to check. Otherwise it stops at the first bad block,
// with `*fa` set.
int xfs_attr_rmt_verify_blocks(xfs_buf *bp, bool check_crc, xfs_failaddr_t *fa) {
    *fa = nullptr;
    xfs_mount *mp = bp->b_mount;
    if (!xfs_has_crc(mp)) return 0;
    unsigned blksize = mp->m_sb.sb_blocksize;
    size_t len = xfs_buf_bytes(bp);
    const uint8_t *b = static_cast<const uint8_t *>(bp->b_addr);
    xfs_daddr_t daddr = xfs_buf_daddr(bp);
    // The sector address moves along with the byte offset: a 4096-byte block advances it by (4096
    // + 511) / 512 = 8.
    for (size_t at = 0; at + blksize <= len; at += blksize, daddr += (blksize + 511) / 512) {
        // The checksum comes first, so damaged contents are reported as a bad checksum rather than
        // as whichever header field happens to look wrong.
        if (check_crc && !xfs_verify_cksum(b + at, blksize, rmt_crc_off)) {
            *fa = xfs_this_address;
            return -EFSBADCRC;
        }
        *fa = rmt_block_check(bp, b + at, daddr, blksize);
        if (*fa) return -EFSCORRUPTED;
    }
    return 0;
}

static void xfs_attr_rmt_read_verify(xfs_buf *bp) {
    xfs_failaddr_t fa;
    int error = xfs_attr_rmt_verify_blocks(bp, true, &fa);
    if (error) xfs_buf_verifier_error(bp, error, fa);
}

// Leaves the checksum out, as a block changed in memory has a stale one until it is written.
static xfs_failaddr_t xfs_attr_rmt_verify_struct(xfs_buf *bp) {
    xfs_failaddr_t fa;
    return xfs_attr_rmt_verify_blocks(bp, false, &fa) ? fa : nullptr;
}

static void xfs_attr_rmt_write_verify(xfs_buf *bp) {
    xfs_mount *mp = bp->b_mount;
    if (!xfs_has_crc(mp)) return;
    unsigned blksize = mp->m_sb.sb_blocksize;
    size_t len = xfs_buf_bytes(bp);
    uint8_t *b = static_cast<uint8_t *>(bp->b_addr);
    xfs_daddr_t daddr = xfs_buf_daddr(bp);
    size_t at = 0;
    for (; at + blksize <= len; at += blksize, daddr += (blksize + 511) / 512) {
        xfs_failaddr_t fa = rmt_block_check(bp, b + at, daddr, blksize);
        // Remote values are written directly and not through the log, so their log sequence number
        // must be the all-ones "none" value.
        if (!fa && get_be64(b + at + rmt_lsn_off) != ~uint64_t(0)) fa = xfs_this_address;
        if (fa) {
            xfs_buf_verifier_error(bp, -EFSCORRUPTED, fa);
            // Stopping here leaves this block and those after it without a new checksum; earlier
            // blocks already have theirs.
            return;
        }
        xfs_update_cksum(b + at, blksize, rmt_crc_off);
    }
    // The buffer must be a whole number of blocks; leftover bytes are reported as corruption.
    if (at != len) xfs_buf_verifier_error(bp, -EFSCORRUPTED, xfs_this_address);
}

const xfs_buf_ops xfs_attr3_rmt_buf_ops = {
    "xfs_attr3_rmt", {{0, xfs_magic32(xfs_attr3_rmt_magic)}},
    xfs_attr_rmt_read_verify, xfs_attr_rmt_write_verify, xfs_attr_rmt_verify_struct,
};

// Passes without looking when there are no checksums, since the older leaf header has no owner
// field. Otherwise the magic is tested first, because the owner offset is valid for the newer
// header alone.
xfs_failaddr_t xfs_attr_leaf_check_owner(xfs_buf *bp, uint64_t owner) {
    if (!xfs_has_crc(bp->b_mount)) return nullptr;
    const uint8_t *b = static_cast<const uint8_t *>(bp->b_addr);
    if (get_be16(b + 8) != xfs_attr3_leaf_magic) return xfs_this_address;
    if (get_be64(b + blk_owner_off) != owner) return xfs_this_address;
    return nullptr;
}

// Returns 0 or a negative error. On success the caller holds the buffer and must release it.
int xfs_attr_leaf_read(xfs_trans *tp, xfs_inode *dp, uint64_t owner, uint32_t bno, xfs_buf **bpp) {
    int error = xfs_da_read_buf(tp, dp, bno, 0, bpp, xfs_attr_fork, &xfs_attr3_leaf_buf_ops);
    if (error) return error;
    xfs_failaddr_t fa = xfs_attr_leaf_check_owner(*bpp, owner);
    return fa ? xfs_da_reject_buf(tp, dp, xfs_attr_fork, bpp, fa) : 0;
}

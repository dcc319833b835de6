// Free-index blocks of node-form directories: from the free space's first
// block on, block k holds the longest free region of data blocks
// k × freemaxbests to (k + 1) × freemaxbests - 1 (0xFFFF for a data block
// that does not exist), so an adder picks a data block without reading it.
#include "base/xfs_report.h"
#include "base/xfs_util.h"
#include "buffers/xfs_buf.h"
#include "xfs_da_btree.h"
#include "xfs_dir.h"
#include "xfs_dir_priv.h"
#include "format/xfs_mount.h"
#include "inode/xfs_inode.h"
#include "trans/xfs_trans.h"

void xfs_dir_free_hdr_from_disk(const xfs_mount *mp, xfs_dir_free_ichdr *to, void *block) {
    uint8_t *b = static_cast<uint8_t *>(block);
    size_t h = xfs_has_crc(mp) ? 48 : 4;
    to->magic = get_be32(b);
    to->firstdb = get_be32(b + h);
    to->nvalid = get_be32(b + h + 4);
    to->nused = get_be32(b + h + 8);
    to->bests = reinterpret_cast<xfs_be16 *>(b + (xfs_has_crc(mp) ? 64 : 16));
}

void xfs_dir_free_hdr_to_disk(const xfs_mount *mp, void *block, const xfs_dir_free_ichdr *from) {
    uint8_t *b = static_cast<uint8_t *>(block);
    size_t h = xfs_has_crc(mp) ? 48 : 4;
    put_be32(b, from->magic);
    put_be32(b + h, from->firstdb);
    put_be32(b + h + 4, from->nvalid);
    put_be32(b + h + 8, from->nused);
}

void xfs_dir_free_log_header(xfs_da_op_args *args, xfs_buf *bp) {
    xfslib_trans_log_buf(args->trans, bp, 0, args->geo->freehdrsize - 1);
}

void xfs_dir_free_log_bests(xfs_da_op_args *args, const xfs_dir_free_ichdr *hdr, xfs_buf *bp, int first, int last) {
    uint8_t *b = static_cast<uint8_t *>(bp->b_addr);
    unsigned from = unsigned(reinterpret_cast<uint8_t *>(&hdr->bests[first]) - b);
    unsigned to = unsigned(reinterpret_cast<uint8_t *>(&hdr->bests[last + 1]) - b) - 1;
    xfslib_trans_log_buf(args->trans, bp, from, to);
}

// ---- verifiers ------------------------------------------------------------------------------------

// A free block's verifier checks its head alone; the counts are checked
// against the block's place and owner after each read.
xfs_failaddr_t xfs_dir_free_verify(xfs_buf *bp) { return xfs_dir3_head_verify(bp); }

void xfs_dir_free_read_verify(xfs_buf *bp) { xfs_da_crc_read_verify(bp, xfs_dir3_crc_off, xfs_dir_free_verify); }

void xfs_dir_free_write_verify(xfs_buf *bp) {
    xfs_da_crc_write_verify(bp, xfs_dir3_lsn_off, xfs_dir3_crc_off, xfs_dir_free_verify);
}

const xfs_buf_ops xfs_dir3_free_buf_ops = {
    "xfs_dir3_free", {{xfs_magic32(xfs_dir2_free_magic), xfs_magic32(xfs_dir3_free_magic)}},
    xfs_dir_free_read_verify, xfs_dir_free_write_verify, xfs_dir_free_verify,
};

xfs_failaddr_t xfs_dir_free_header_check(const xfs_dir_free_ichdr *hdr, xfs_buf *bp, uint64_t owner, uint32_t fbno) {
    xfs_mount *mp = bp->b_mount;
    const xfs_da_geo *geo = mp->m_dirgeo;
    uint32_t fdb = xfs_dir2_da_to_db(geo, fbno);
    // The free space starts at byte 64 GiB, so fdb is never below its first block.
    if (uint64_t(hdr->firstdb) != uint64_t(fdb - xfs_dir2_free_firstdb(geo)) * geo->freemaxbests)
        return xfs_this_address;
    if (hdr->nvalid > geo->freemaxbests) return xfs_this_address;
    if (hdr->nused > hdr->nvalid) return xfs_this_address;
    if (xfs_has_crc(mp) && get_be64(static_cast<uint8_t *>(bp->b_addr) + xfs_dir3_owner_off) != owner)
        return xfs_this_address;
    return nullptr;
}

// ---- reading and making free blocks ----------------------------------------------------------------

int xfs_dir_free_try_read(xfs_trans *tp, xfs_inode *dp, uint64_t owner, uint32_t fbno, unsigned flags,
                          xfs_buf **bpp) {
    int error = xfs_da_read_buf(tp, dp, fbno, flags, bpp, xfs_data_fork, &xfs_dir3_free_buf_ops);
    if (error || !*bpp) return error;
    xfs_dir_free_ichdr hdr;
    xfs_dir_free_hdr_from_disk(dp->i_mount, &hdr, (*bpp)->b_addr);
    xfs_failaddr_t fa = xfs_dir_free_header_check(&hdr, *bpp, owner, fbno);
    return fa ? xfs_da_reject_buf(tp, dp, xfs_data_fork, bpp, fa) : 0;
}

int xfs_dir_free_read(xfs_trans *tp, xfs_inode *dp, uint64_t owner, uint32_t fbno, xfs_buf **bpp) {
    return xfs_dir_free_try_read(tp, dp, owner, fbno, 0, bpp);
}

int xfs_dir_free_get_buf(xfs_da_op_args *args, uint32_t fbno, xfs_buf **bpp) {
    xfs_mount *mp = args->dp->i_mount;
    xfs_buf *bp;
    int error = xfs_da_get_buf(args->trans, args->dp, xfs_dir2_db_to_da(args->geo, fbno), &bp, xfs_data_fork);
    if (error) return error;
    bp->b_ops = &xfs_dir3_free_buf_ops;
    uint8_t *b = static_cast<uint8_t *>(bp->b_addr);
    memset(b, 0, 64);
    xfs_dir_free_ichdr hdr{};
    if (xfs_has_crc(mp)) {
        hdr.magic = xfs_dir3_free_magic;
        put_be64(b + xfs_dir3_blkno_off, uint64_t(xfs_buf_daddr(bp)));
        put_be64(b + xfs_dir3_owner_off, args->owner);
        memcpy(b + xfs_dir3_uuid_off, mp->m_sb.sb_meta_uuid, 16);
    } else {
        hdr.magic = xfs_dir2_free_magic;
    }
    xfs_dir_free_hdr_to_disk(mp, b, &hdr);
    *bpp = bp;
    return 0;
}

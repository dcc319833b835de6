// Log clearing and the log record format (see xfs_log_clear.h). A record
// is a header block (plus extension headers for records above 32 KiB),
// then the unmount block, then plain blocks; every block after the header
// carries the cycle in its first word, the word it displaced kept in the
// header's cycle data. All fields are big-endian except the unmount magic.
#include "xfs_log_clear.h"

#include <cstdlib>
#include <cstring>

#include "base/xfs_base.h"
#include "xfs_buf.h"

namespace {

constexpr int bblock = 512;

int64_t make_lsn(int64_t cycle, int64_t block) { return (cycle << 32) | int64_t(uint32_t(block)); }

uint32_t div_up(uint32_t a, uint32_t b) { return a / b + (a % b != 0); }

// Record length in 512-byte units of the first record.
uint32_t first_record_units(int version, int sunit) {
    if (version == 2 && sunit) {
        uint32_t units = div_up(uint32_t(sunit), bblock);
        return units > 2 ? units : 2;
    }
    return 2;
}

// Writes one record of `units` at `daddr` on the target: 0 or the error.
int write_record(xfs_buftarg *btp, int64_t daddr, uint32_t units, const uint8_t *uuid, int version,
                 int sunit, int fmt, int64_t lsn, int64_t tail) {
    xfs_buf *bp;
    int error = xfslib_buf_get_uncached(btp, units, 0, &bp);
    if (error) return error;
    bp->b_start = daddr;
    bp->b_maps[0].bm_bn = daddr;
    xfslib_log_header(static_cast<char *>(bp->b_addr), uuid, version, sunit, fmt, lsn, tail,
                      xfslib_log_next_block, bp);
    xfslib_buf_mark_dirty(bp);
    error = xfslib_bwrite(bp);
    // A failed write leaves the buffer dirty; it is dropped, not retried.
    bp->b_flags &= ~xbf_dirty;
    xfslib_buf_release(bp);
    return error;
}

// Stamps the cycle over the first word of a block with nothing else in it.
int write_plain_block(xfs_buftarg *btp, char *dptr, int64_t daddr, int64_t start, uint32_t cycle) {
    if (!btp) {
        put_be32(dptr + size_t(daddr - start) * bblock, cycle);
        return 0;
    }
    xfs_buf *bp;
    int error = xfslib_buf_get_uncached(btp, 1, 0, &bp);
    if (error) return error;
    bp->b_start = daddr;
    bp->b_maps[0].bm_bn = daddr;
    put_be32(bp->b_addr, cycle);
    error = xfslib_bwrite(bp);
    bp->b_flags &= ~xbf_dirty;
    xfslib_buf_release(bp);
    return error;
}

}  // namespace

char *xfslib_log_next_block(char *p, int offset, void *priv) {
    char *next = p + offset;
    if (priv) {
        const xfs_buf *bp = static_cast<const xfs_buf *>(priv);
        const char *end = static_cast<const char *>(bp->b_addr) + xfs_buf_bytes(bp);
        if (next >= end) abort();
    }
    return next;
}

int xfslib_log_header(char *p, const uint8_t *uuid, int version, int sunit, int fmt, int64_t lsn,
                      int64_t tail_lsn, xlog_next_block_fn nextfunc, void *priv) {
    if (lsn == -1) lsn = int64_t(1) << 32;
    if (tail_lsn == -1) tail_lsn = lsn;
    uint32_t cycle = uint32_t(uint64_t(lsn) >> 32);
    bool v2_stripe = version == 2 && sunit;
    uint32_t record_blocks = v2_stripe ? div_up(uint32_t(sunit), bblock) : 1;
    uint32_t headers = version == 2 && sunit > 32768 ? div_up(uint32_t(sunit), 32768) : 1;
    uint32_t total = record_blocks > headers + 1 ? record_blocks : headers + 1;

    char *head = p;
    memset(head, 0, bblock);
    put_be32(head, xlog_header_magic);
    put_be32(head + 4, cycle);
    put_be32(head + 8, uint32_t(version));
    put_be32(head + 12, uint32_t((sunit > 1024 ? sunit : 1024) - int(headers) * bblock));
    put_be64(head + 16, uint64_t(lsn));
    put_be64(head + 24, uint64_t(tail_lsn));
    put_be32(head + 36, 0xFFFFFFFF);
    put_be32(head + 40, 1);
    put_be32(head + 300, uint32_t(fmt));
    memcpy(head + 304, uuid, 16);
    put_be32(head + 320, uint32_t(sunit > 32768 ? sunit : 32768));

    char *blk = head;
    for (uint32_t i = 1; i < headers; i++) {
        blk = nextfunc(blk, bblock, priv);
        memset(blk, 0, bblock);
        put_be32(blk, cycle);
    }

    blk = nextfunc(blk, bblock, priv);
    memset(blk, 0, bblock);
    put_be32(blk, xlog_unmount_tid);
    put_be32(blk + 4, 8);
    blk[8] = char(xlog_client_log);
    blk[9] = char(xlog_op_unmount);
    blk[12] = char(xlog_unmount_magic & 0xFF);
    blk[13] = char(xlog_unmount_magic >> 8);
    memcpy(head + 44, blk, 4);  // the displaced word, kept in cycle data word 0
    put_be32(blk, cycle);

    for (uint32_t i = headers + 1; i < total; i++) {
        blk = nextfunc(blk, bblock, priv);
        memset(blk, 0, bblock);
        put_be32(blk, cycle);
    }
    return int(total) * bblock;
}

int xfslib_log_clear(xfs_buftarg *btp, char *dptr, int64_t start, uint32_t length, const uint8_t *uuid,
                     int version, int sunit, int fmt, int cycle, bool max) {
    if ((btp && dptr) || (!btp && !dptr) || !uuid || (btp && btp->bt_dev == 0)) return -EINVAL;
    uint32_t len = first_record_units(version, sunit);
    // The first record must fit the log, and cycle 0 has no previous one.
    if (cycle < 1 || length < len || sunit < 0) return -EINVAL;

    if (btp) {
        int error = xfslib_device_zero(btp, start, length);
        if (error) return error;
    } else {
        memset(dptr, 0, size_t(length) * bblock);
    }

    int64_t lsn = make_lsn(cycle, 0);
    int64_t tail = cycle == 1 ? make_lsn(1, 0) : make_lsn(cycle - 1, length - len);
    if (btp) {
        int error = write_record(btp, start, len, uuid, version, sunit, fmt, lsn, tail);
        if (error) return error;
    } else {
        xfslib_log_header(dptr, uuid, version, sunit, fmt, lsn, tail, xfslib_log_next_block, nullptr);
    }
    if (cycle == 1) return 0;

    // Larger fillers only for version 2: a version 1 record covers just its
    // header and unmount blocks, and the zero blocks a larger one would
    // leave make the log unreadable to the head search.
    if (max && version == 2) len = 512;
    int64_t end = start + length, blk = start + len;
    int64_t n = int64_t(length) - len < int64_t(len) ? int64_t(length) - len : int64_t(len);
    while (blk < end) {
        lsn = make_lsn(cycle - 1, blk - start);
        tail = make_lsn(cycle - 1, blk - start - n);
        // A record needs two blocks: a lone block left at the end joins the
        // version 2 record before it (a version 1 record covers only two
        // blocks); otherwise it is stamped with the cycle on its own.
        int64_t units = version == 2 && end - blk - n == 1 ? n + 1 : n;
        int error = 0;
        if (units == 1)
            error = write_plain_block(btp, dptr, blk, start, uint32_t(cycle - 1));
        else if (btp)
            error = write_record(btp, blk, uint32_t(units), uuid, version, int(units) * bblock, fmt, lsn, tail);
        else
            xfslib_log_header(dptr + size_t(blk - start) * bblock, uuid, version, int(units) * bblock, fmt,
                              lsn, tail, xfslib_log_next_block, nullptr);
        if (error) return error;
        blk += units;
        n = end - blk < n ? end - blk : n;
    }
    return 0;
}

// Realtime bitmap and summary blocks: verifiers, block access through the
// group's metadata inodes, word-at-a-time run searches and range changes,
// summary counters with the group's summary cache, frees and queries.
// Extent x is bit x mod 32 (bit 0 least significant) of word (x / 32) mod W
// of bitmap block x / B; every block number is checked against the file's
// size and its mapping before a read.
#include "xfs_rtbitmap.h"

#include <uuid/uuid.h>

#include "alloc/xfs_extfree.h"
#include "base/xfs_report.h"
#include "base/xfs_util.h"
#include "bmap/xfs_bmap.h"
#include "buffers/xfs_buf.h"
#include "format/xfs_group.h"
#include "format/xfs_mount.h"
#include "format/xfs_rtgroup.h"
#include "inode/xfs_inode.h"
#include "xfs_rtginode.h"
#include "trans/xfs_trans.h"
#include "trans/xfs_trans_inode.h"

// Keeps a realtime group's free-extent bitmap and summary counters in step while ranges are freed,
// and answers free-space queries from the bitmap alone. A queued free enters at
// xfs_rtfree_extent_item, becomes extent numbers in xfs_rtfree_blocks and ends in
// xfs_rtbitmap_free_range, which sets the bits and moves the counters. Block accesses share one
// xfs_rtbitmap_ctx holding at most one bitmap and one summary buffer; fetching another block of
// the same kind releases the previous one, so changes must be logged first. A context starts with
// xfs_rtbitmap_ctx_init and ends with xfs_rtbuf_release_cached, on errors too.
constexpr size_t rt_crc_off = 4, rt_owner_off = 8, rt_blkno_off = 16, rt_lsn_off = 24, rt_uuid_off = 32;

// ---- verifiers (realtime groups only) ------------------------------------------------

static xfs_failaddr_t rtbuf_verify_struct(xfs_buf *bp) {
    // Checks what the buffer alone can prove: magic, filesystem uuid and its own disk address. The
    // owner field needs the inode, so xfs_rtbuf_get compares it after the read.
    xfs_mount *mp = bp->b_mount;
    const uint8_t *b = static_cast<const uint8_t *>(bp->b_addr);
    if (!xfs_verify_magic(bp, xfs_raw32(b))) return xfs_this_address;
    if (!xfs_has(mp, xfs_feat_metadir) || !xfs_has_crc(mp)) return xfs_this_address;
    if (uuid_compare(b + rt_uuid_off, mp->m_sb.sb_meta_uuid) != 0) return xfs_this_address;
    if (get_be64(b + rt_blkno_off) != uint64_t(xfs_buf_daddr(bp))) return xfs_this_address;
    return nullptr;
}

// A checksum mismatch is reported as corruption too: these blocks are only
// ever rewritten whole.
static void rtbuf_verify_read(xfs_buf *bp) {
    const uint8_t *b = static_cast<const uint8_t *>(bp->b_addr);
    xfs_log_check_lsn(bp->b_mount, int64_t(get_be64(b + rt_lsn_off)));
    if (!xfs_verify_cksum(bp->b_addr, xfs_buf_bytes(bp), rt_crc_off)) {
        xfs_buf_verifier_error(bp, -EFSCORRUPTED, xfs_this_address);
        return;
    }
    xfs_failaddr_t fa = rtbuf_verify_struct(bp);
    if (fa) xfs_buf_verifier_error(bp, -EFSCORRUPTED, fa);
}

static void rtbuf_verify_write(xfs_buf *bp) {
    // The structure is checked before anything is stamped, so a block with a bad header is
    // reported without receiving a fresh checksum.
    xfs_failaddr_t fa = rtbuf_verify_struct(bp);
    if (fa) {
        xfs_buf_verifier_error(bp, -EFSCORRUPTED, fa);
        return;
    }
    uint8_t *b = static_cast<uint8_t *>(bp->b_addr);
    // The LSN lies inside the checksummed bytes, so it has to be stored before the checksum is
    // computed. A buffer with no log item keeps the LSN it already has.
    if (bp->b_log_item) put_be64(b + rt_lsn_off, uint64_t(bp->b_log_item->bli_item.li_lsn));
    xfs_update_cksum(b, xfs_buf_bytes(bp), rt_crc_off);
}

// Blocks without realtime groups have no header, so there is no magic, address or checksum to test
// or update.
static void rtbuf_nop(xfs_buf *) {}

const xfs_buf_ops xfs_rtbitmap_buf_ops = {
    "xfs_rtbitmap", {{0, xfs_magic32(xfs_rtbitmap_magic)}}, rtbuf_verify_read, rtbuf_verify_write,
    rtbuf_verify_struct,
};
const xfs_buf_ops xfs_rtsummary_buf_ops = {
    "xfs_rtsummary", {{0, xfs_magic32(xfs_rtsummary_magic)}}, rtbuf_verify_read, rtbuf_verify_write,
    rtbuf_verify_struct,
};
const xfs_buf_ops xfs_rtbuf_ops = {"rtbuf", {{0, 0}}, rtbuf_nop, rtbuf_nop, nullptr};

// ---- words -----------------------------------------------------------------------------

static size_t words_start(const xfs_mount *mp) { return xfs_has(mp, xfs_feat_metadir) ? xfs_rtbuf_hdr_size : 0; }

// Returns the word in host order whichever layout is on disk; index counts words after the header
// and is not range-checked. memcpy is used for the host-order case so that the byte buffer is not
// read through a uint32_t pointer.
uint32_t xfs_rtbuf_word_get(const xfs_mount *mp, const xfs_buf *bp, uint32_t index) {
    const uint8_t *p = static_cast<const uint8_t *>(bp->b_addr) + words_start(mp) + size_t(index) * 4;
    if (xfs_has(mp, xfs_feat_metadir)) return get_be32(p);
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}

void xfs_rtbuf_word_set(const xfs_mount *mp, xfs_buf *bp, uint32_t index, uint32_t value) {
    uint8_t *p = static_cast<uint8_t *>(bp->b_addr) + words_start(mp) + size_t(index) * 4;
    if (xfs_has(mp, xfs_feat_metadir))
        put_be32(p, value);
    else
        memcpy(p, &value, 4);
}

// Logs words first to last inclusive as a byte range whose end is inclusive too, hence the + 3.
// With the 48-byte header, words 2 to 5 become bytes 56 to 71.
static void log_words(xfs_rtbitmap_ctx *args, xfs_buf *bp, uint32_t first, uint32_t last) {
    size_t base = words_start(args->mp);
    xfslib_trans_log_buf(args->tp, bp, unsigned(base + size_t(first) * 4), unsigned(base + size_t(last) * 4 + 3));
}

uint64_t xfs_rtx_to_rbmblock(const xfs_mount *mp, uint64_t rtx) {
    return rtx / xfs_rtbitmap_bits_per_block(mp);
}

// rtx / 32 counts words from the start of the file, and the remainder makes that relative to the
// block. With 1024 words per block, extent 40000 is file word 1250, which is word 226 of block 1.
static uint32_t rtx_to_word(const xfs_mount *mp, uint64_t rtx) {
    return uint32_t((rtx / 32) % mp->m_blockwsize);
}

// ---- block access ------------------------------------------------------------------------

void xfs_rtbitmap_ctx_init(xfs_rtbitmap_ctx *args, xfs_rtgroup *rtg, xfs_trans *tp) {
    // No I/O happens here. The offsets of -1 match no block number, and the null buffers make the
    // first access of each kind read its block.
    args->rtg = rtg;
    args->mp = rtg->rtg_group.xg_mount;
    args->tp = tp;
    args->rbmbp = args->sumbp = nullptr;
    args->rbmoff = args->sumoff = -1;
}

// Reports the failed check and marks the group sick, with 0x4 for the summary and 0x2 for the
// bitmap, the same bits as in the rtginode_kinds table. It returns the error so that callers can
// return it directly.
static int rtbuf_corrupt(xfs_rtbitmap_ctx *args, bool issum, const char *text, const char *fn, int line) {
    xfs_warn_corrupt(args->mp, true, text, fn, line);
    xfs_health_mark_group(&args->rtg->rtg_group, issum ? 0x4 : 0x2);
    return -EFSCORRUPTED;
}

// Makes block the cached block of its kind, leaving the other kind's buffer alone. After any
// failure the slot is empty, so a later call reads again and never meets a stale pointer.
int xfs_rtbuf_get(xfs_rtbitmap_ctx *args, uint64_t block, bool issum) {
    xfs_buf **cbpp = issum ? &args->sumbp : &args->rbmbp;
    int64_t *coffp = issum ? &args->sumoff : &args->rbmoff;
    // A repeated request for the same block ends here, with no mapping lookup and no read.
    if (*cbpp && *coffp == int64_t(block)) return 0;
    if (*cbpp) {
        xfslib_trans_release_buf(args->tp, *cbpp);
        *cbpp = nullptr;
        *coffp = -1;
    }
    xfs_mount *mp = args->mp;
    xfs_inode *ip = args->rtg->rtg_inodes[issum ? 1 : 0];
    // Slot 0 holds the bitmap inode and slot 1 the summary inode; the group's inodes must have
    // been loaded before any block is requested.
    if (!ip) return rtbuf_corrupt(args, issum, "(ip == NULL)", "xfs_rtbuf_get", 90);
    xfs_bmbt_irec map;
    int nmap = 1;
    int error = xfslib_bmapi_read(ip, block, 1, &map, &nmap, 0);
    if (error) return error;
    // Neither file may have holes or unwritten extents, because such a block would hold no valid
    // words. Either case therefore counts as corruption, not as a block of zeros.
    if (nmap == 0 || !xfs_bmap_is_written_extent(&map))
        return rtbuf_corrupt(args, issum, "(nmap == 0 || !xfs_bmap_is_written_extent(&map))", "xfs_rtbuf_get",
                             104);
    const xfs_buf_ops *ops = !xfs_has(mp, xfs_feat_metadir) ? &xfs_rtbuf_ops
                             : issum                         ? &xfs_rtsummary_buf_ops
                                                             : &xfs_rtbitmap_buf_ops;
    xfs_buf_map bmap{xfs_fsb_to_daddr(mp, map.br_startblock), 1u << mp->m_blkbb_log};
    xfs_buf *bp;
    error = xfslib_trans_read_buf_map(mp, args->tp, mp->m_ddev_targp, &bmap, 1, 0, &bp, ops);
    if (error) {
        // Only errors that say the contents are bad mark the group sick; other read errors are
        // just passed on.
        if (error == -EFSCORRUPTED || error == -EFSBADCRC)
            xfs_health_mark_group(&args->rtg->rtg_group, issum ? 0x4 : 0x2);
        return error;
    }
    // A block can pass its verifier and still belong to another file, for example the bitmap of a
    // different group. Comparing the owner with the inode number catches that before the buffer
    // enters the cache.
    if (xfs_has(mp, xfs_feat_metadir) &&
        get_be64(static_cast<const uint8_t *>(bp->b_addr) + rt_owner_off) != ip->i_ino) {
        xfslib_buf_mark_corrupt(bp, xfs_this_address);
        xfslib_trans_release_buf(args->tp, bp);
        xfs_health_mark_group(&args->rtg->rtg_group, issum ? 0x4 : 0x2);
        return -EFSCORRUPTED;
    }
    *cbpp = bp;
    *coffp = int64_t(block);
    return 0;
}

// The bound comes from the superblock's bitmap size, so an extent number past the bitmap is
// reported before the mapping is looked up.
int xfs_rtbitmap_read_buf(xfs_rtbitmap_ctx *args, uint64_t block) {
    if (block >= args->mp->m_sb.sb_rbmblocks)
        return rtbuf_corrupt(args, false, "(block >= mp->m_sb.sb_rbmblocks)", "xfs_rtbitmap_read_buf", 141);
    return xfs_rtbuf_get(args, block, false);
}

int xfs_rtsummary_read_buf(xfs_rtbitmap_ctx *args, uint64_t block) {
    if (block >= args->mp->m_rsumblocks)
        return rtbuf_corrupt(args, true, "(block >= mp->m_rsumblocks)", "xfs_rtsummary_read_buf", 154);
    return xfs_rtbuf_get(args, block, true);
}

// Resets both slots to their initial state, so calling it twice, or with nothing cached, does no
// harm, and the context can be used again.
void xfs_rtbuf_release_cached(xfs_rtbitmap_ctx *args) {
    if (args->rbmbp) xfslib_trans_release_buf(args->tp, args->rbmbp);
    if (args->sumbp) xfslib_trans_release_buf(args->tp, args->sumbp);
    args->rbmbp = args->sumbp = nullptr;
    args->rbmoff = args->sumoff = -1;
}

// The bitmap word holding extent rtx, read through the cached block.
static int bitmap_word(xfs_rtbitmap_ctx *args, uint64_t rtx, uint32_t *index, uint32_t *value) {
    int error = xfs_rtbitmap_read_buf(args, xfs_rtx_to_rbmblock(args->mp, rtx));
    if (error) return error;
    *index = rtx_to_word(args->mp, rtx);
    *value = xfs_rtbuf_word_get(args->mp, args->rbmbp, *index);
    return 0;
}

// ---- run searches -----------------------------------------------------------------------

int xfs_rtbitmap_find_run_start(xfs_rtbitmap_ctx *args, uint64_t start, uint64_t *rtx) {
    uint32_t index, val;
    int error = bitmap_word(args, start, &index, &val);
    if (error) return error;
    // All ones or all zeros, so that XOR with a word leaves a 1 exactly where an extent differs
    // from start.
    uint32_t want = (val >> (start % 32)) & 1 ? ~0u : 0u;
    int64_t pos = int64_t(start);
    while (pos >= 0) {
        if (pos != int64_t(start) && (error = bitmap_word(args, uint64_t(pos), &index, &val))) return error;
        int b = int(pos % 32);
        // Selects bits 0 to b. The case of 31 is separate because shifting a 32-bit value by 32 is
        // undefined.
        uint32_t mask = b == 31 ? ~0u : ((1u << (b + 1)) - 1);
        uint32_t diff = (val ^ want) & mask;
        // The highest differing bit is the nearest extent outside the run, and the run starts just
        // after it. With start 10, bits 6 to 10 set and bit 5 clear, diff has its top bit at 5 and
        // the result is 10 - 10 + 5 + 1 = 6.
        if (diff) {
            *rtx = uint64_t(pos - b + xfs_high_bit32(diff) + 1);
            return 0;
        }
        // Lands on bit 31 of the previous word, or on -1 when word 0 is done; pos is signed so
        // that the loop can end there.
        pos -= b + 1;
    }
    *rtx = 0;
    return 0;
}

// The mirror of xfs_rtbitmap_find_run_start: walks right and returns the last extent of start's
// run, never beyond limit, which is inclusive. A run still going at limit is reported as ending
// there.
int xfs_rtbitmap_find_run_end(xfs_rtbitmap_ctx *args, uint64_t start, uint64_t limit, uint64_t *rtx) {
    uint32_t index, val;
    int error = bitmap_word(args, start, &index, &val);
    if (error) return error;
    uint32_t want = (val >> (start % 32)) & 1 ? ~0u : 0u;
    uint64_t pos = start;
    while (pos <= limit) {
        if (pos != start && (error = bitmap_word(args, pos, &index, &val))) return error;
        uint32_t b = uint32_t(pos % 32);
        // Bits to examine in this word: up to the word's end or up to limit, whichever comes
        // first.
        uint64_t n = limit - pos + 1 < 32 - b ? limit - pos + 1 : 32 - b;
        uint32_t mask = n == 32 ? ~0u : ((1u << n) - 1) << b;
        uint32_t diff = (val ^ want) & mask;
        // The lowest differing bit is one past the run. With start 4, bits 4 to 9 set and bit 10
        // clear, the result is 4 - 4 + 10 - 1 = 9. If bit 0 of a later word differs, the result is
        // the last extent of the word before.
        if (diff) {
            *rtx = pos - b + uint64_t(__builtin_ctz(diff)) - 1;
            return 0;
        }
        pos += n;
    }
    *rtx = limit;
    return 0;
}

// ---- range changes and checks ---------------------------------------------------------------

int xfs_rtbitmap_set_range(xfs_rtbitmap_ctx *args, uint64_t start, uint64_t len, int val) {
    xfs_mount *mp = args->mp;
    uint64_t pos = start, end = start + len;
    int64_t cur_block = -1;
    uint32_t first = 0, last = 0;
    while (pos < end) {
        int64_t block = int64_t(xfs_rtx_to_rbmblock(mp, pos));
        if (block != cur_block) {
            // Each block's changed words are logged before the next block
            // replaces it in the cache.
            if (cur_block >= 0) log_words(args, args->rbmbp, first, last);
            int error = xfs_rtbitmap_read_buf(args, uint64_t(block));
            if (error) return error;
            cur_block = block;
            // The changed words of one block are contiguous, so the first and last index are
            // enough to log them in a single call.
            first = rtx_to_word(mp, pos);
        }
        uint32_t index = rtx_to_word(mp, pos), b = uint32_t(pos % 32);
        uint64_t n = end - pos < 32 - b ? end - pos : 32 - b;
        // Covers n bits from bit b. For start 30 and len 5, the first pass has n = 2 and mask
        // 0xC0000000, the second has n = 3 and mask 0x7 in the next word. A full word needs its
        // own case because of the shift by 32.
        uint32_t mask = n == 32 ? ~0u : ((1u << n) - 1) << b;
        uint32_t w = xfs_rtbuf_word_get(mp, args->rbmbp, index);
        xfs_rtbuf_word_set(mp, args->rbmbp, index, val ? w | mask : w & ~mask);
        last = index;
        pos += n;
    }
    // Logs the final block, which no later block change would have flushed.
    if (cur_block >= 0) log_words(args, args->rbmbp, first, last);
    return 0;
}

// Tests whether all len extents from start have the value val. If so, stat is 1 and new_rtx is one
// past the range; otherwise stat is 0 and new_rtx is the first extent that differs. For start 8,
// len 10 and val 1 with bit 13 the first clear one, new_rtx is 13. An empty range passes, and on
// error both outputs stay untouched.
int xfs_rtbitmap_check_range(xfs_rtbitmap_ctx *args, uint64_t start, uint64_t len, int val, uint64_t *new_rtx,
                             int *stat) {
    uint32_t want = val ? ~0u : 0u;
    uint64_t pos = start, end = start + len;
    while (pos < end) {
        uint32_t index, w;
        int error = bitmap_word(args, pos, &index, &w);
        if (error) return error;
        uint32_t b = uint32_t(pos % 32);
        uint64_t n = end - pos < 32 - b ? end - pos : 32 - b;
        uint32_t mask = n == 32 ? ~0u : ((1u << n) - 1) << b;
        uint32_t diff = (w ^ want) & mask;
        if (diff) {
            *new_rtx = pos - b + uint64_t(__builtin_ctz(diff));
            *stat = 0;
            return 0;
        }
        pos += n;
    }
    *new_rtx = end;
    *stat = 1;
    return 0;
}

// ---- summary ------------------------------------------------------------------------------

static int summary_word(xfs_rtbitmap_ctx *args, int log, uint64_t bbno, uint32_t *index) {
    xfs_mount *mp = args->mp;
    // Counters are laid out by order first, then by bitmap block. With 10 bitmap blocks, order 3
    // and block 4 give counter 34. The caller must pass a bbno below sb_rbmblocks, or the sum
    // would land in the next order's row.
    uint64_t so = uint64_t(log) * mp->m_sb.sb_rbmblocks + bbno;
    int error = xfs_rtsummary_read_buf(args, so / mp->m_blockwsize);
    if (error) return error;
    *index = uint32_t(so % mp->m_blockwsize);
    return 0;
}

int xfs_rtsummary_add(xfs_rtbitmap_ctx *args, int log, uint64_t bbno, int delta) {
    uint32_t index;
    int error = summary_word(args, log, bbno, &index);
    if (error) return error;
    // Unsigned arithmetic wraps modulo 2^32, so a delta of -1 cast to uint32_t lowers the counter
    // by one.
    uint32_t val = xfs_rtbuf_word_get(args->mp, args->sumbp, index) + uint32_t(delta);
    xfs_rtbuf_word_set(args->mp, args->sumbp, index, val);
    log_words(args, args->sumbp, index, index);
    uint8_t *cache = args->rtg->rtg_rsum_cache;
    // The cache is optional. Its entry for a bitmap block is an upper bound: no order at or above
    // it has a free run starting there, and 0 means there are none at all.
    if (cache) {
        // Raising is exact, but lowering goes down one step only, since the smaller orders are not
        // read here. A first run of order 4 sets the entry to 5; when that counter returns to 0
        // the entry becomes 4, even if order 3 is empty too.
        if (val != 0 && log >= cache[bbno])
            cache[bbno] = uint8_t(log + 1);
        else if (val == 0 && cache[bbno] == log + 1)
            cache[bbno] = uint8_t(log);
    }
    return 0;
}

int xfs_rtsummary_get(xfs_rtbitmap_ctx *args, int log, uint64_t bbno, uint32_t *sum) {
    uint32_t index;
    int error = summary_word(args, log, bbno, &index);
    if (error) return error;
    *sum = xfs_rtbuf_word_get(args->mp, args->sumbp, index);
    return 0;
}

// ---- frees ------------------------------------------------------------------------------------

int xfs_rtbitmap_free_range(xfs_rtbitmap_ctx *args, uint64_t start, uint64_t len) {
    xfs_mount *mp = args->mp;
    uint64_t end = start + len - 1, preblock, postblock;
    // The bits are set before the searches, so that both searches see the merged run and stop at
    // its outer edges.
    int error = xfs_rtbitmap_set_range(args, start, len, 1);
    if (error) return error;
    if ((error = xfs_rtbitmap_find_run_start(args, start, &preblock))) return error;
    if ((error = xfs_rtbitmap_find_run_end(args, end, args->rtg->rtg_extents - 1, &postblock))) return error;
    // The free runs the range joins were counted on their own.
    if (preblock < start &&
        (error = xfs_rtsummary_add(args, xfs_high_bit64(start - preblock), xfs_rtx_to_rbmblock(mp, preblock), -1)))
        return error;
    // A run is counted in the block where it starts, so the right neighbour is looked up under end
    // + 1, which may be in a later block than start.
    if (postblock > end &&
        (error = xfs_rtsummary_add(args, xfs_high_bit64(postblock - end), xfs_rtx_to_rbmblock(mp, end + 1), -1)))
        return error;
    // Added even when there was no neighbour; preblock and postblock then equal start and end.
    return xfs_rtsummary_add(args, xfs_high_bit64(postblock - preblock + 1), xfs_rtx_to_rbmblock(mp, preblock), 1);
}

int xfs_rtfree_extent(xfs_trans *tp, xfs_rtgroup *rtg, uint64_t start, uint64_t len) {
    xfs_mount *mp = tp->t_mountp;
    xfs_rtbitmap_ctx args;
    xfs_rtbitmap_ctx_init(&args, rtg, tp);
    int error = xfs_rtbitmap_free_range(&args, start, len);
    if (!error) {
        // The free-extent count changes only once bitmap and summary have both been updated
        // without error.
        xfslib_trans_mod_sb(tp, xfs_trans_sb_frextents, int64_t(len));
        // An all-free bitmap tells the allocator to start again from the
        // beginning of the section.
        xfs_inode *rbmip = rtg->rtg_inodes[0];
        // The superblock count is taken together with this transaction's pending delta, so the
        // free that releases the last allocated extent is recognised before it commits.
        if (!xfs_has(mp, xfs_feat_metadir) && rbmip &&
            int64_t(mp->m_sb.sb_frextents) + tp->t_frextents_delta == int64_t(mp->m_sb.sb_rextents)) {
            // An inode that already has a log item is already joined and must not be joined again.
            if (!rbmip->i_itemp) xfslib_trans_join_inode(tp, rbmip, 0);
            rbmip->i_diflags |= xfs_diflag_newrtbm;
            rbmip->i_atime.tv_sec = 0;
            xfslib_trans_log_inode(tp, rbmip, xfs_ilog_core);
        }
    }
    // Reached on success and failure alike, because the context is local and its buffers would
    // otherwise stay held.
    xfs_rtbuf_release_cached(&args);
    return error;
}

// Turns a block range into an extent range and refuses one that is not made of whole extents. With
// rextsize 4, relative block 20 and length 8 become extent 5 and length 2. The length is compared
// with the extents left after start, since start + len could wrap.
int xfs_rtfree_blocks(xfs_trans *tp, xfs_rtgroup *rtg, uint64_t rtbno, uint64_t rtlen) {
    xfs_mount *mp = tp->t_mountp;
    // With realtime groups the upper bits of rtbno carry the group number, and the mask keeps the
    // block within the group. Without them the whole number is already relative.
    uint64_t rel = rtbno & (xfs_has(mp, xfs_feat_metadir) ? mp->m_groups[xg_type_rtg].blkmask : ~uint64_t(0));
    uint32_t rextsize = mp->m_sb.sb_rextsize;
    if (rextsize == 0) return -EIO;
    uint64_t start, len;
    // 255 marks an extent size that has no shift, so the other branch divides instead.
    if (mp->m_rtxblklog != 255) {
        if ((rel & mp->m_rtxblkmask) || (rtlen & mp->m_rtxblkmask)) return -EIO;
        start = rel >> mp->m_rtxblklog;
        len = rtlen >> mp->m_rtxblklog;
    } else {
        if (rel % rextsize || rtlen % rextsize) return -EIO;
        start = rel / rextsize;
        len = rtlen / rextsize;
    }
    // A range past the group's extents would run the bitmap walk off its file.
    if (len == 0 || start >= rtg->rtg_extents || len > rtg->rtg_extents - start) return -EFSCORRUPTED;
    return xfs_rtfree_extent(tp, rtg, start, len);
}

// ---- queries ----------------------------------------------------------------------------------

int xfs_rtfree_query_range(xfs_rtgroup *rtg, xfs_trans *tp, uint64_t low, uint64_t high,
                           xfs_rtalloc_query_range_fn fn, void *priv) {
    if (low > high) return -EINVAL;
    if (low == high || rtg->rtg_extents == 0) return 0;
    uint64_t last = rtg->rtg_extents - 1;
    // The upper bound is cut to the group's last extent, so a caller may pass a larger value to
    // mean "to the end".
    if (high > last) high = last;
    if (low >= last) return 0;
    xfs_rtbitmap_ctx args;
    xfs_rtbitmap_ctx_init(&args, rtg, tp);
    int error = 0;
    uint64_t rtstart = low;
    while (rtstart <= high) {
        uint64_t rtend, next;
        int is_free;
        // A check of length 1 only reads whether the run at rtstart is free. The next call finds
        // where it ends in either case, so an allocated run is skipped in one step.
        if ((error = xfs_rtbitmap_check_range(&args, rtstart, 1, 1, &next, &is_free))) break;
        if ((error = xfs_rtbitmap_find_run_end(&args, rtstart, high, &rtend))) break;
        if (is_free) {
            xfs_rtalloc_rec rec{rtstart, rtend - rtstart + 1};
            if ((error = fn(rtg, tp, &rec, priv))) break;
        }
        rtstart = rtend + 1;
    }
    xfs_rtbuf_release_cached(&args);
    return error;
}

int xfs_rtfree_query_all(xfs_rtgroup *rtg, xfs_trans *tp, xfs_rtalloc_query_range_fn fn, void *priv) {
    // Without this test, rtg_extents - 1 would wrap to a huge upper bound for an empty group.
    if (rtg->rtg_extents == 0) return 0;
    return xfs_rtfree_query_range(rtg, tp, 0, rtg->rtg_extents - 1, fn, priv);
}

// True only if every extent of the range is free. On a read error stat keeps its 0, so is_free is
// false and the error has to be checked to tell the two cases apart.
int xfs_rtfree_range_is_free(xfs_rtgroup *rtg, xfs_trans *tp, uint64_t start, uint64_t len, bool *is_free) {
    xfs_rtbitmap_ctx args;
    xfs_rtbitmap_ctx_init(&args, rtg, tp);
    uint64_t end;
    int stat = 0;
    int error = xfs_rtbitmap_check_range(&args, start, len, 1, &end, &stat);
    xfs_rtbuf_release_cached(&args);
    *is_free = stat != 0;
    return error;
}

// The group's bitmap and summary files are loaded on first use (a mount
// reads neither) and joined, so that the all-free mark can be logged.
int xfs_rtfree_extent_item(xfs_trans *tp, xfs_extfree_item *xefi) {
    xfs_rtgroup *rtg = reinterpret_cast<xfs_rtgroup *>(xefi->xefi_group);
    int error = 0;
    // Slots already filled are kept, and the first failure ends the loop. A bitmap inode loaded
    // before the summary fails stays in its slot for the next call.
    for (int type = 0; type < xfs_rtginode_max && !error; type++)
        if (!rtg->rtg_inodes[type]) error = xfslib_rtginode_load(rtg, type, tp);
    if (error) return error;
    xfs_rtgroup_trans_join(tp, rtg, xfs_rtglock_bitmap);
    return xfs_rtfree_blocks(tp, rtg, xefi->xefi_startblock, xefi->xefi_blockcount);
}

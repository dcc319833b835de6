// Log head search and clean-unmount test. The log is a ring of 512-byte
// blocks, each starting with its cycle number: the blocks of the current
// cycle are followed by those of the previous one, and the head is the
// first block of the older cycle (block 0 when the ring is exactly full).
// The last record before the head must be an unmount record (one operation,
// client 0xAA, flag 0x20) whose own sequence number names its place.
#include "xfs_log_state.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "base/xfs_base.h"
#include "xfs_mount.h"

namespace {

constexpr uint32_t log_magic = 0xFEEDBABE;
constexpr uint32_t max_log_blocks = 0x100000;   // the superblock rules' largest log
constexpr uint64_t max_log_bytes = 0x7F600000;
constexpr uint32_t max_record_blocks = 2048;  // header blocks and 256 KiB of data, with room

struct log_reader {
    int fd;
    int64_t start_bytes;  // byte offset of the log
    uint32_t blocks;      // 512-byte blocks in the log
    bool failed = false;

    bool read_block(uint32_t blk, uint8_t *out) {
        int64_t off = start_bytes + int64_t(blk % blocks) * 512;
        if (pread(fd, out, 512, off) != 512) {
            failed = true;
            return false;
        }
        return true;
    }
    // A record header keeps its cycle after the magic; every other block
    // has the cycle stamped over its first word.
    uint32_t cycle(uint32_t blk) {
        uint8_t b[512];
        if (!read_block(blk, b)) return 0;
        return get_be32(b) == log_magic ? get_be32(b + 4) : get_be32(b);
    }
};

void say(char *why, size_t len, const char *text) {
    if (why && len) snprintf(why, len, "%s", text);
}

}  // namespace

// Finds the head of the ring and judges the last record before it.
static xfs_log_state ring_state(log_reader &r, char *why, size_t whylen) {
    uint32_t first = r.cycle(0), last = r.cycle(r.blocks - 1);
    if (r.failed) {
        say(why, whylen, "log unreadable");
        return xfs_log_unknown;
    }
    if (first == 0) {
        say(why, whylen, "log holds no record");
        return xfs_log_unknown;
    }
    // Head: the first block whose cycle is not the first block's.
    uint32_t head = 0;
    if (first != last) {
        uint32_t lo = 0, hi = r.blocks - 1;  // cycle(lo) == first, cycle(hi) != first
        while (hi - lo > 1) {
            uint32_t mid = lo + (hi - lo) / 2;
            if (r.cycle(mid) == first)
                lo = mid;
            else
                hi = mid;
        }
        head = hi;
        if (r.failed) {
            say(why, whylen, "log unreadable");
            return xfs_log_unknown;
        }
    }
    // The last record header before the head.
    uint8_t hdr[512];
    uint32_t rec = 0;
    bool found = false;
    uint32_t limit = max_record_blocks < r.blocks ? max_record_blocks : r.blocks;
    for (uint32_t back = 1; back <= limit && !found; back++) {
        rec = (head + r.blocks - back) % r.blocks;
        if (!r.read_block(rec, hdr)) break;
        found = get_be32(hdr) == log_magic && get_be32(hdr + 4) == first;
    }
    if (!found) {
        say(why, whylen, r.failed ? "log unreadable" : "no log record found before the head");
        return xfs_log_unknown;
    }
    uint32_t version = get_be32(hdr + 8), len = get_be32(hdr + 12), size = get_be32(hdr + 320);
    uint64_t lsn = get_be64(hdr + 16), tail = get_be64(hdr + 24);
    uint32_t hblks = version == 2 && size > 32768 ? (size + 32767) / 32768 : 1;
    uint32_t dblks = (len + 511) / 512;
    if (len > (uint32_t(256) << 10) || (rec + hblks + dblks) % r.blocks != head) {
        say(why, whylen, "the last log record does not end at the head");
        return xfs_log_unknown;
    }
    uint8_t op[512];
    if (!r.read_block(rec + hblks, op)) {
        say(why, whylen, "log unreadable");
        return xfs_log_unknown;
    }
    bool unmount = get_be32(hdr + 40) == 1 && op[8] == 0xAA && (op[9] & 0x20);
    if (!unmount) {
        say(why, whylen, "the last log record is not an unmount record");
        return xfs_log_dirty;
    }
    if ((lsn >> 32) != first || uint32_t(lsn) != rec || (tail >> 32) > first) {
        say(why, whylen, "the unmount record's sequence numbers disagree with its place");
        return xfs_log_unknown;
    }
    return xfs_log_clean;
}

// A log's size beyond the largest log would wrap the 512-byte block count
// (to nothing, a division by zero).
static bool log_size_in_range(const xfs_sb &sb) {
    return sb.sb_logblocks <= max_log_blocks && (uint64_t(sb.sb_logblocks) << sb.sb_blocklog) <= max_log_bytes;
}

xfs_log_state xfslib_log_state(int fd, const xfs_mount *mp, char *why, size_t whylen) {
    const xfs_sb &sb = mp->m_sb;
    if (sb.sb_logstart == 0 || sb.sb_logblocks == 0) {
        say(why, whylen, "no internal log");
        return xfs_log_unknown;
    }
    // The ring's size and place come from the superblock: a start outside
    // the filesystem reads some other data.
    uint64_t log_ag = sb.sb_logstart >> sb.sb_agblklog, log_agbno = xfs_fsb_to_agbno(mp, sb.sb_logstart);
    if (!log_size_in_range(sb) || log_ag >= sb.sb_agcount || log_agbno >= sb.sb_agblocks ||
        log_ag * sb.sb_agblocks + log_agbno + sb.sb_logblocks > sb.sb_dblocks) {
        say(why, whylen, "log size or place out of range");
        return xfs_log_unknown;
    }
    log_reader r{fd, int64_t(xfs_fsb_to_daddr(mp, sb.sb_logstart)) << 9,
                 uint32_t(uint64_t(sb.sb_logblocks) << mp->m_blkbb_log)};
    return ring_state(r, why, whylen);
}

xfs_log_state xfslib_external_log_state(int fd, const xfs_mount *mp, char *why, size_t whylen) {
    const xfs_sb &sb = mp->m_sb;
    if (sb.sb_logstart != 0 || sb.sb_logblocks == 0 || !log_size_in_range(sb)) {
        say(why, whylen, "log size or place out of range");
        return xfs_log_unknown;
    }
    log_reader r{fd, 0, uint32_t(uint64_t(sb.sb_logblocks) << mp->m_blkbb_log)};
    return ring_state(r, why, whylen);
}

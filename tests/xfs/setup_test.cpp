// The pure pieces of the services for filesystem-making tools: default
// allocation-group and realtime-group geometry as tables, the log record
// format (headers, extension headers, unmount record, cycle stamping) and
// log clearing into memory, with its refusals.
#include <gtest/gtest.h>

#include <vector>

#include "base/xfs_base.h"
#include "buffers/xfs_buf.h"
#include "buffers/xfs_log_clear.h"
#include "buffers/xfs_topology.h"

// Runs the geometry, log record and log clearing calls on tables of inputs and compares the
// results with constants or with values worked out from the row. The log tests share one uuid and
// the reader be32_at. The clearing test relies on the header layout that the record test pins
// down: magic at byte 0, cycle at 4, the record's own sequence number at 16 and the tail's at 24.
// Each test builds its own buffers, so their order does not matter.
TEST(XfsDefaultGeometry, AllocationGroups) {
    constexpr uint64_t gib = 1ull << 30, tib = 1ull << 40, mib = 1ull << 20;
    struct {
        int blocklog;
        uint64_t bytes;
        bool multidisk;
        uint64_t agsize, agcount;
    } cases[] = {
        {12, 100 * gib, false, 6553600, 4},
        {12, 16 * mib, true, 4096, 1},
        {12, 10 * tib, false, 268435455, 11},
        {12, 127 * mib, false, 8128, 4},              // below 128 MiB: the multi-disk rule
        {12, 128 * mib, false, 8192, 4},
        {12, 4 * tib, false, 268435455, 5},           // a single disk from 4 TiB: largest AGs
        {12, 4 * tib, true, 33554432, 32},
        {12, 32 * tib, true, 268435455, 33},
        {12, 8 * gib, true, 262144, 8},               // 8 GiB is not above 8 GiB
        {12, 8 * gib + 4096, true, 131073, 16},       // a remainder rounds the size up
        {10, 2 * tib, false, 536870912, 4},
        {16, 64 * tib, false, 16777215, 65},
    };
    for (auto &c : cases) {
        uint64_t size, count;
        // Sizes go in and come out in blocks, not bytes. 100 GiB at block log 12 is 26214400
        // blocks, a quarter of which is 6553600. 10 TiB is 2684354560 blocks, ten times 268435455
        // plus 10 more, so those last blocks need an eleventh group.
        xfs_default_ag_geometry(c.blocklog, c.bytes >> c.blocklog, c.multidisk, &size, &count);
        EXPECT_EQ(size, c.agsize) << c.bytes << " bytes, block log " << c.blocklog;
        EXPECT_EQ(count, c.agcount) << c.bytes << " bytes, block log " << c.blocklog;
    }
    // Both start at 1, so the zeros expected for an empty device must have been written by the
    // call.
    uint64_t size = 1, count = 1;
    xfs_default_ag_geometry(12, 0, false, &size, &count);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(count, 0u);
}

TEST(XfsDefaultGeometry, RealtimeGroups) {
    struct {
        int blocklog;
        uint64_t blocks, size, count;
    } cases[] = {
        {12, 262144, 65536, 4},
        {12, 262147, 65537, 4},
        {12, 32767, 32767, 1},                          // below 128 MiB: one group
        {12, 1ull << 28, 1ull << 26, 4},                // 1 TiB: four groups
        {12, 1ull << 30, 0x7FFFFFFF, 1},                // 4 TiB: the largest groups
        {12, 5ull << 30, 0x7FFFFFFF, 3},
    };
    for (auto &c : cases) {
        uint64_t size, count;
        // The size is rounded up, so the last group may be short: 262147 blocks over 4 groups give
        // 65537, not 65536. With the largest groups the size stays 0x7FFFFFFF even when the device
        // has only 1 << 30 blocks, which makes one group.
        xfs_default_rtgroup_geometry(c.blocklog, c.blocks, &size, &count);
        EXPECT_EQ(size, c.size) << c.blocks;
        EXPECT_EQ(count, c.count) << c.blocks;
    }
}

namespace {

const uint8_t uuid[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

// The offset counts bytes, so block numbers must be multiplied by 512 first. Nothing checks it
// against the vector; callers keep off + 4 within it.
uint32_t be32_at(const std::vector<char> &b, size_t off) { return get_be32(b.data() + off); }

}  // namespace

TEST(XfsLogRecords, HeaderLayoutForBothVersions) {
    struct {
        int version, sunit;
        int bytes, headers;
    } cases[] = {
        {1, 0, 1024, 1},
        {2, 0, 1024, 1},
        {2, 512, 1024, 1},
        {2, 4096, 4096, 1},
        {2, 32768, 32768, 1},
        {2, 65536, 65536, 2},
        {2, 262144, 262144, 8},
    };
    for (auto &c : cases) {
        // The buffer is larger than the largest record, 262144 bytes, and is prefilled so that
        // bytes the call left alone differ from the zeros it must write.
        std::vector<char> buf(300000, char(0x77));
        // A sequence number holds the cycle in its high 32 bits and the block in its low 32 bits:
        // here cycle 5, block 40, with the tail at cycle 4, block 99.
        int64_t lsn = (int64_t(5) << 32) | 40, tail = (int64_t(4) << 32) | 99;
        int got = xfslib_log_header(buf.data(), uuid, c.version, c.sunit, xlog_fmt_linux_le, lsn, tail,
                                    xfslib_log_next_block, nullptr);
        ASSERT_EQ(got, c.bytes) << c.sunit;
        EXPECT_EQ(be32_at(buf, 0), xlog_header_magic);
        EXPECT_EQ(be32_at(buf, 4), 5u);
        EXPECT_EQ(be32_at(buf, 8), uint32_t(c.version));
        // The length leaves out the header blocks: a stripe unit of 0 gives 1024 - 512 = 512, and
        // 262144 gives 262144 - 8 * 512 = 258048. One header block covers 32 KiB, hence 8 of them
        // there.
        EXPECT_EQ(be32_at(buf, 12), uint32_t(std::max(c.sunit, 1024) - c.headers * 512)) << c.sunit;
        EXPECT_EQ(get_be64(buf.data() + 16), uint64_t(lsn));
        EXPECT_EQ(get_be64(buf.data() + 24), uint64_t(tail));
        EXPECT_EQ(be32_at(buf, 32), 0u);
        EXPECT_EQ(be32_at(buf, 36), 0xFFFFFFFFu);
        EXPECT_EQ(be32_at(buf, 40), 1u);
        // The cycle number replaces the first word of each block after the header, so the word it
        // displaces is kept in the header, from where it can be put back.
        EXPECT_EQ(be32_at(buf, 44), xlog_unmount_tid) << "the unmount block's first word";
        EXPECT_EQ(be32_at(buf, 300), uint32_t(xlog_fmt_linux_le));
        EXPECT_EQ(memcmp(buf.data() + 304, uuid, 16), 0);
        EXPECT_EQ(be32_at(buf, 320), uint32_t(std::max(c.sunit, 32768)));
        for (int h = 1; h < c.headers; h++) EXPECT_EQ(be32_at(buf, size_t(h) * 512), 5u) << "extension header";
        size_t um = size_t(c.headers) * 512;
        EXPECT_EQ(be32_at(buf, um), 5u) << "cycle stamped over the unmount block";
        EXPECT_EQ(be32_at(buf, um + 4), 8u);
        EXPECT_EQ(uint8_t(buf[um + 8]), xlog_client_log);
        EXPECT_EQ(uint8_t(buf[um + 9]), xlog_op_unmount);
        EXPECT_EQ(uint8_t(buf[um + 12]), 0x6E);
        EXPECT_EQ(uint8_t(buf[um + 13]), 0x55);
        for (size_t b = um + 512; b < size_t(c.bytes); b += 512) {
            ASSERT_EQ(be32_at(buf, b), 5u) << b;
            ASSERT_EQ(std::count(buf.begin() + long(b) + 4, buf.begin() + long(b) + 512, 0), 508) << b;
        }
        EXPECT_EQ(buf[size_t(c.bytes)], char(0x77)) << "written past the record";
    }
}

TEST(XfsLogRecords, DefaultSequenceNumbers) {
    std::vector<char> buf(1024);
    // A sequence number of -1 asks for the default, cycle 1 and block 0, for the record itself as
    // well as for the tail.
    xfslib_log_header(buf.data(), uuid, 2, 0, 1, -1, -1, xfslib_log_next_block, nullptr);
    EXPECT_EQ(get_be64(buf.data() + 16), uint64_t(1) << 32);
    EXPECT_EQ(get_be64(buf.data() + 24), uint64_t(1) << 32);
}

TEST(XfsLogClear, RefusalsAsATable) {
    // The area is 64 blocks long, so the 65536-byte stripe unit in the last row, 128 blocks,
    // cannot fit.
    std::vector<char> area(64 * 512);
    xfs_buftarg no_device{};
    struct {
        const char *what;
        xfs_buftarg *btp;
        char *dptr;
        const uint8_t *uuid;
        uint32_t length;
        int sunit, cycle;
    } cases[] = {
        {"both a target and an area", &no_device, area.data(), uuid, 64, 0, 1},
        {"neither", nullptr, nullptr, uuid, 64, 0, 1},
        {"no uuid", nullptr, area.data(), nullptr, 64, 0, 1},
        {"a target without a device", &no_device, nullptr, uuid, 64, 0, 1},
        {"cycle 0", nullptr, area.data(), uuid, 64, 0, 0},
        {"a first record longer than the log", nullptr, area.data(), uuid, 64, 65536, 1},
    };
    for (auto &c : cases)
        EXPECT_EQ(xfslib_log_clear(c.btp, c.dptr, 0, c.length, c.uuid, 2, c.sunit, 1, c.cycle, false), -EINVAL)
            << c.what;
}

TEST(XfsLogClear, IntoMemoryWithEveryRecordSize) {
    // cycle, stripe unit, largest records, log length: the records and
    // cycles every block must then carry.
    // A version 1 log never gets the larger fillers: its records cover only
    // two blocks, and larger ones would leave zero blocks between them.
    struct {
        int version, cycle, sunit;
        bool max;
        uint32_t length;
    } cases[] = {
        {2, 1, 0, false, 100}, {2, 3, 0, false, 100}, {2, 3, 0, false, 101}, {2, 4, 4096, false, 99},
        {2, 2, 0, true, 1500}, {2, 2, 0, true, 1025}, {2, 7, 65536, true, 2000}, {2, 2, 0, false, 3},
        {1, 2, 0, true, 1500}, {1, 5, 0, false, 77},
    };
    for (auto &c : cases) {
        // The fill byte makes a block that was not cleared stand out: its first word is then
        // neither zero, a cycle number nor the header magic.
        std::vector<char> log(size_t(c.length) * 512, char(0x5A));
        ASSERT_EQ(xfslib_log_clear(nullptr, log.data(), 0, c.length, uuid, c.version, c.sunit, 1, c.cycle, c.max), 0);
        // The first record takes at least two blocks, one for the header and one for the unmount
        // record; a stripe unit of 4096 makes it 8 blocks.
        uint32_t first = std::max(2u, uint32_t((c.sunit + 511) / 512));
        EXPECT_EQ(be32_at(log, 0), xlog_header_magic);
        EXPECT_EQ(be32_at(log, 4), uint32_t(c.cycle));
        uint64_t tail = get_be64(log.data() + 24);
        // Cycle 1 has no previous cycle to stamp, so everything behind the first record must stay
        // zero and the tail points at block 0 of the same cycle.
        if (c.cycle == 1) {
            EXPECT_EQ(tail, uint64_t(1) << 32);
            for (size_t b = first; b < c.length; b++) ASSERT_EQ(be32_at(log, b * 512), 0u) << b;
            continue;
        }
        // The tail lies one cycle back, as far from the log's end as the first record is long:
        // cycle 4 with a 4096-byte stripe unit in 99 blocks gives cycle 3, block 91.
        EXPECT_EQ(tail, (uint64_t(c.cycle - 1) << 32) | (c.length - first));
        // Every block from the fillers' start holds the previous cycle, and
        // each filler header names its own place.
        uint32_t fill = c.max && c.version == 2 ? 512 : first;
        // With the largest records the fillers start at block 512, so the gap behind the first
        // record is zero: blocks 128 to 511 for a 65536-byte stripe unit.
        for (uint32_t b = first; b < fill && b < c.length; b++) ASSERT_EQ(be32_at(log, size_t(b) * 512), 0u) << b;
        int headers = 0;
        for (uint32_t b = fill; b < c.length; b++) {
            const char *p = log.data() + size_t(b) * 512;
            if (get_be32(p) == xlog_header_magic) {
                headers++;
                ASSERT_EQ(get_be32(p + 4), uint32_t(c.cycle - 1)) << b;
                // The log starts at block 0 of the area, so the block part of a filler's sequence
                // number equals the index b.
                ASSERT_EQ(get_be64(p + 16), (uint64_t(c.cycle - 1) << 32) | b) << b;
            } else {
                ASSERT_EQ(get_be32(p), uint32_t(c.cycle - 1)) << "block " << b << " of a " << c.length << "-block log";
            }
        }
        // A single block left over, as in the log of 3, need not hold a header. The subtraction is
        // unsigned, so a row must not have a log shorter than fill, or it would wrap and demand
        // one.
        if (c.length - fill >= 2) EXPECT_GT(headers, 0) << c.length;
    }
}

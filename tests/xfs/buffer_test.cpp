// Buffer cache behaviour on a real image: key mismatches with and without
// purge-on-mismatch, buffers of other shapes over the same bytes,
// verification of cached buffers, get versus read,
// stale writes and lost writes, device zeroing with and without the
// zero-range request, and the forced write failure.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstring>

#include "fixture.h"
#include "mount/xfs_init.h"
#include "session.h"
#include "format/xfs_ag.h"
#include "alloc/xfs_alloc_btree.h"
#include "buffers/xfs_buf.h"
#include "format/xfs_sb.h"

namespace {

xfs_buf *read(lib_session &s, xfs_daddr_t daddr, uint32_t len, const xfs_buf_ops *ops, int *error = nullptr) {
    xfs_buf_map map{daddr, len};
    xfs_buf *bp = nullptr;
    int e = xfslib_buf_read_map(s.mp.m_ddev_targp, &map, 1, 0, &bp, ops);
    if (error) *error = e;
    return bp;
}

xfs_daddr_t bno_root(lib_session &s) {
    xfs_buf *agf = read(s, xfs_agf_daddr(&s.mp, 0), xfs_sector_bb(&s.mp), nullptr);
    xfs_daddr_t d = xfs_agb_to_daddr(&s.mp, 0, get_be32(static_cast<uint8_t *>(agf->b_addr) + 16));
    xfslib_buf_release(agf);
    return d;
}

}  // namespace

// A lookup of another length at a cached start: a buffer nobody holds is
// dropped first, silently; a held one stays beside the new one, with the
// warning unless the purge flag is set.
TEST(XfsBuffers, LengthMismatchWarnsOnlyWhileTheOtherLengthIsHeld) {
    struct {
        uint32_t flags;
        bool held;
        bool warned;
        uint32_t nodes;
    } cases[] = {
        {0, false, false, 1},
        {xfs_cache_purge_on_mismatch, false, false, 1},
        {0, true, true, 2},
        {xfs_cache_purge_on_mismatch, true, false, 2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "flags " << c.flags << " held " << c.held);
        lib_session s;
        s.rec.buf_cache_flags = c.flags;
        ASSERT_TRUE(s.open(xfs_fixture::image("v5"), true));
        xfs_buf *first = read(s, 16, 8, nullptr);
        if (!c.held) xfslib_buf_release(first);
        testing::internal::CaptureStderr();
        xfs_buf *bp = read(s, 16, 1, nullptr);
        std::string err = testing::internal::GetCapturedStderr();
        ASSERT_NE(bp, nullptr);
        EXPECT_EQ(bp->b_length, 1u);
        xfslib_buf_release(bp);
        if (c.held) xfslib_buf_release(first);
        EXPECT_EQ(s.mp.m_ddev_targp->bt_cache->c_count, c.nodes);
        if (c.warned)
            EXPECT_NE(err.find("Badness in key lookup (length)\nbp=(bno 0x10, len 4096 bytes) "
                               "key=(bno 0x10, len 512 bytes)\n"),
                      std::string::npos)
                << err;
        else
            EXPECT_EQ(err, "");
    }
}

// Bytes written through one buffer shape are what a read through another
// shape over them returns, whether the other starts later, at the same
// place or covers less; zeroes written to the device replace a cached copy.
TEST(XfsBuffers, OtherShapesSeeTheLatestBytes) {
    std::string img = xfs_fixture::copy_of("v5", "shapes");
    {
        lib_session s;
        ASSERT_TRUE(s.open(img, true, 0));
        xfs_buftarg *btp = s.mp.m_ddev_targp;
        xfs_daddr_t at = 4096;
        xfs_buf_map whole{at, 16};
        xfs_buf *bp;
        ASSERT_EQ(xfslib_buf_get_map(btp, &whole, 1, 0, &bp), 0);
        memset(bp->b_addr, 0xAB, xfs_buf_bytes(bp));
        xfslib_buf_mark_dirty(bp);
        xfslib_buf_release(bp);
        testing::internal::CaptureStderr();
        bp = read(s, at + 8, 16, nullptr);  // half old, half beyond
        ASSERT_NE(bp, nullptr);
        EXPECT_EQ(static_cast<uint8_t *>(bp->b_addr)[0], 0xAB);
        EXPECT_EQ(static_cast<uint8_t *>(bp->b_addr)[8 * 512 - 1], 0xAB);
        memset(static_cast<uint8_t *>(bp->b_addr) + 4 * 512, 0xCD, 512);
        xfslib_buf_mark_dirty(bp);
        xfslib_buf_release(bp);
        bp = read(s, at, 16, nullptr);  // the first shape again
        ASSERT_NE(bp, nullptr);
        EXPECT_EQ(static_cast<uint8_t *>(bp->b_addr)[11 * 512], 0xAB);
        EXPECT_EQ(static_cast<uint8_t *>(bp->b_addr)[12 * 512], 0xCD);
        xfslib_buf_release(bp);
        bp = read(s, at + 12, 1, nullptr);  // a part of both
        ASSERT_NE(bp, nullptr);
        EXPECT_EQ(static_cast<uint8_t *>(bp->b_addr)[0], 0xCD);
        xfslib_buf_release(bp);
        EXPECT_EQ(xfslib_device_zero(btp, at, 16), 0);
        bp = read(s, at + 12, 1, nullptr);
        ASSERT_NE(bp, nullptr);
        EXPECT_EQ(static_cast<uint8_t *>(bp->b_addr)[0], 0);
        xfslib_buf_release(bp);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    }
    // Nothing written back late over the zeroes.
    std::vector<uint8_t> disk = fixture_cache::read_at(img, 4096 * 512, 16 * 512);
    for (size_t i = 0; i < disk.size(); i++) ASSERT_EQ(disk[i], 0) << "byte " << i;
    unlink(img.c_str());
}

TEST(XfsBuffers, CachedBuffersAreVerifiedOnceOpsArrive) {
    lib_session s;
    ASSERT_TRUE(s.open(xfs_fixture::image("v5"), true));
    xfs_daddr_t root = bno_root(s);
    uint32_t len = 1u << s.mp.m_blkbb_log;
    // Read raw, damage the cached copy: the first read with ops verifies and fails.
    xfs_buf *bp = read(s, root, len, nullptr);
    static_cast<uint8_t *>(bp->b_addr)[100] ^= 1;
    xfslib_buf_release(bp);
    int error;
    testing::internal::CaptureStderr();
    EXPECT_EQ(read(s, root, len, &xfs_bnobt_buf_ops, &error), nullptr);
    EXPECT_EQ(error, -EFSBADCRC);
    // It stays unchecked, so the next read with ops verifies again.
    EXPECT_EQ(read(s, root, len, &xfs_bnobt_buf_ops, &error), nullptr);
    EXPECT_EQ(error, -EFSBADCRC);
    testing::internal::GetCapturedStderr();
    // A read without ops hands the cached data over as it is.
    bp = read(s, root, len, nullptr, &error);
    ASSERT_NE(bp, nullptr);
    EXPECT_EQ(error, 0);
    // Salvage returns the buffer with its error.
    static_cast<uint8_t *>(bp->b_addr)[100] ^= 1;
    xfslib_buf_release(bp);
    bp = read(s, root, len, &xfs_bnobt_buf_ops, &error);
    ASSERT_NE(bp, nullptr);
    EXPECT_EQ(error, 0);
    EXPECT_EQ(bp->b_ops, &xfs_bnobt_buf_ops);
    EXPECT_FALSE(bp->b_flags & xbf_unchecked);
    xfslib_buf_release(bp);
}

TEST(XfsBuffers, GetMapClearsStateOfCleanBuffersOnly) {
    lib_session s;
    ASSERT_TRUE(s.open(xfs_fixture::image("v5"), true));
    xfslib_buf_release(read(s, 40, 8, nullptr));
    xfs_buf_map map{40, 8};
    xfs_buf *bp;
    ASSERT_EQ(xfslib_buf_get_map(s.mp.m_ddev_targp, &map, 1, 0, &bp), 0);
    EXPECT_EQ(bp->b_flags & (xbf_uptodate | xbf_unchecked | xbf_stale), 0u);
    xfslib_buf_mark_dirty(bp);
    xfslib_buf_release(bp);
    ASSERT_EQ(xfslib_buf_get_map(s.mp.m_ddev_targp, &map, 1, 0, &bp), 0);
    EXPECT_EQ(bp->b_flags & (xbf_dirty | xbf_uptodate), xbf_dirty | xbf_uptodate);
    bp->b_flags &= ~xbf_dirty;  // nothing is written to the shared fixture
    xfslib_buf_release(bp);
}

TEST(XfsBuffers, StaleBuffersAreNeverWrittenAndLostWritesAreReported) {
    lib_session s;
    ASSERT_TRUE(s.open(xfs_fixture::image("v5"), true));
    xfs_buf *bp;
    xfslib_buf_get_uncached(s.mp.m_ddev_targp, 8, 0, &bp);
    bp->b_flags |= xbf_stale;
    EXPECT_EQ(xfslib_bwrite(bp), -ESTALE);
    EXPECT_EQ(bp->b_error, -ESTALE);
    bp->b_flags |= xbf_dirty;
    bp->b_error = 0;
    bp->b_flags &= ~xbf_stale;
    bp->b_flags |= xbf_stale;
    testing::internal::CaptureStderr();
    xfslib_buf_release(bp);  // the last reference of a dirty uncached buffer
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("xfslib: Releasing dirty buffer to free list!\n"), std::string::npos) << err;
    EXPECT_TRUE(s.mp.m_ddev_targp->bt_flags & xfs_buftarg_lost_write);
}

TEST(XfsBuffers, WriteRunsTheWriteVerifierAndStampsTheCrc) {
    std::string img = xfs_fixture::copy_of("v5", "rewrite");
    {
        lib_session s;
        ASSERT_TRUE(s.open(img, true, 0));
        xfs_daddr_t root = bno_root(s);
        xfs_buf *bp = read(s, root, 1u << s.mp.m_blkbb_log, &xfs_bnobt_buf_ops);
        ASSERT_NE(bp, nullptr);
        uint8_t *b = static_cast<uint8_t *>(bp->b_addr);
        uint32_t old = get_be32(b + 60);  // second record's start
        put_be32(b + 60, old);           // unchanged content, fresh stamp
        memset(b + 52, 0xEE, 4);          // a wrong CRC that the write must replace
        EXPECT_EQ(xfslib_bwrite(bp), 0);
        put_be16(b + 6, 60000);  // too many records: the write verifier refuses
        testing::internal::CaptureStderr();
        EXPECT_EQ(xfslib_bwrite(bp), -EFSCORRUPTED);
        EXPECT_NE(testing::internal::GetCapturedStderr().find("xfslib_bwrite: write verifier failed on xfs_bnobt"),
                  std::string::npos);
        bp->b_flags &= ~xbf_dirty;
        xfslib_buf_release(bp);
    }
    std::string out;
    EXPECT_EQ(fixture_cache::run("xfs_repair -n -f '" + img + "' 2>&1", &out), 0) << out;
    unlink(img.c_str());
}

TEST(XfsBuffers, DeviceZeroWithAndWithoutZeroRange) {
    for (std::string dir : {std::string("/dev/shm"), fixture_cache::dir("xfs")}) {
        std::string path = dir + "/qv-xfs-zero-" + std::to_string(getpid());
        std::vector<uint8_t> ones(1 << 20, 0xA5);
        fixture_cache::run("truncate -s 0 '" + path + "'");
        fixture_cache::write_at(path, 0, ones.data(), ones.size());
        xfslib_init_record rec{};
        rec.data.name = const_cast<char *>(path.c_str());
        rec.data.isfile = 1;
        ASSERT_TRUE(xfslib_init(&rec));
        xfs_mount mp{};
        xfslib_buftarg_init(&mp, &rec);
        EXPECT_EQ(xfslib_device_zero(mp.m_ddev_targp, 3, 1000), 0);
        std::vector<uint8_t> got = fixture_cache::read_at(path, 0, ones.size());
        for (size_t i = 0; i < got.size(); i++) {
            bool zero = i >= 3 * 512 && i < 1003 * 512;
            ASSERT_EQ(got[i], zero ? 0 : 0xA5) << dir << " byte " << i;
        }
        xfs_buftarg *targets[] = {mp.m_ddev_targp, mp.m_rtdev_targp};
        for (xfs_buftarg *t : targets) {
            xfs_cache_destroy(t->bt_cache);
            free(t);
        }
        xfslib_destroy(&rec);
        unlink(path.c_str());
    }
}

TEST(XfsBuffersDeathTest, ForcedWriteFailureKillsAfterTheCount) {
    std::string img = xfs_fixture::copy_of("v5", "crash");
    EXPECT_EXIT(
        {
            setenv("XFSLIB_DEBUG_WRITE_CRASH", "ddev=2", 1);
            lib_session s;
            s.open(img, true, 0);
            xfs_buf *bp = read(s, 40, 8, nullptr);
            xfslib_bwrite(bp);
            fprintf(stderr, "after first write\n");
            xfslib_bwrite(bp);
            fprintf(stderr, "not reached\n");
            exit(0);
        },
        ::testing::KilledBySignal(SIGKILL), "after first write");
    unlink(img.c_str());
}

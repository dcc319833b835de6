// Memory files, the blob store and memory buffer targets, tested directly:
// round trips (growing past a page), the refusals as a table, partitions
// of shared backing files and how destroying them gives space back, storage
// accounting, discards, blobs stored, loaded and freed, and the buffers a
// memory target hands out (mappings of the file, refused outside it).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "buffers/xfs_buf.h"
#include "buffers/xfs_devices.h"
#include "format/xfs_mount.h"
#include "mount/xfs_init.h"
#include "trans/xfs_trans.h"
#include "base/xfs_xfile.h"
#include "base/xfs_xfile_blob.h"
#include "trans/xfs_xmbuf.h"

namespace {

// Each test creates its own memory file, blob store or buffer target, drives it through the
// library's calls and destroys it before returning. Lengths and positions are mostly multiples of
// the host page size, because partitions and mappings come in whole pages. The buffer tests check
// one set of bytes from two sides: they write through a buffer's address and read back through the
// target's memory file, or count that file's storage. The fixture sets the library up before each
// buffer test and tears it down afterwards, and a buffer is released before its target is freed.
const uint64_t page = uint64_t(sysconf(_SC_PAGESIZE));

// The same seed gives the same bytes on every run, so a mismatch can be reproduced. A size of zero
// gives an empty vector.
std::vector<uint8_t> random_bytes(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> v(n);
    for (auto &b : v) b = uint8_t(rng());
    return v;
}

// Measures the length of the whole backing file through its descriptor, so partitions of other
// memory files in it count too. Holes count as well, unlike in xfile_bytes, which reports storage
// in use.
uint64_t backing_size(const xfile *xf) {
    struct stat st;
    EXPECT_EQ(fstat(xf->fcb->fd, &st), 0);
    return uint64_t(st.st_size);
}

}  // namespace

TEST(XfsMemoryFile, StoreAndLoadGrowPastAPage) {
    // A maximum of 0 gives a private file that grows as needed. The other pass uses a bounded file
    // whose five pages leave room for the last byte stored.
    for (uint64_t max : {uint64_t(0), 5 * page}) {
        xfile *xf;
        ASSERT_EQ(xfile_create("test", max, &xf), 0);
        // Stored at position 100, this starts and ends in the middle of a page. With 4096-byte
        // pages it covers bytes 100 to 12404, so the copy has a partial page at both ends.
        auto data = random_bytes(3 * page + 17, 1);
        ASSERT_EQ(xfile_store(xf, data.data(), data.size(), 100), 0) << max;
        std::vector<uint8_t> back(data.size());
        ASSERT_EQ(xfile_load(xf, back.data(), back.size(), 100), 0) << max;
        EXPECT_EQ(back, data) << max;
        // Bytes never written read as zeroes inside the file.
        uint8_t head[100];
        // Filled with a nonzero byte first, so the zeroes counted below can only come from the
        // load.
        memset(head, 0xAA, sizeof head);
        ASSERT_EQ(xfile_load(xf, head, sizeof head, 0), 0);
        EXPECT_EQ(std::count(head, head + 100, 0), 100);
        xfile_destroy(xf);
    }
}

TEST(XfsMemoryFile, RefusalsAsATable) {
    xfile *bounded, *priv;
    ASSERT_EQ(xfile_create("bounded", 2 * page, &bounded), 0);
    ASSERT_EQ(xfile_create("private", 0, &priv), 0);
    uint8_t buf[64] = {};
    // The buffer holds just 64 bytes, so the two cases with this count depend on its being refused
    // before anything is copied.
    const size_t huge = size_t(1) << 31;
    // Refused loads all give -ENOMEM, while refused stores tell their reasons apart. At position 2
    // * page - 1, two bytes end one past the maximum and one byte ends exactly on it. The private
    // file must still be empty when its 8-byte load runs, so no earlier case may store into it
    // successfully.
    struct {
        const char *what;
        xfile *xf;
        bool store;
        size_t count;
        int64_t pos;
        int want;
    } cases[] = {
        {"store of 2^31 bytes", priv, true, huge, 0, -E2BIG},
        {"load of 2^31 bytes", priv, false, huge, 0, -ENOMEM},
        {"store ending past the maximum", bounded, true, 2, int64_t(2 * page - 1), -EFBIG},
        {"load ending past the maximum", bounded, false, 2, int64_t(2 * page - 1), -ENOMEM},
        // A start past the maximum must not wrap into the next partition.
        {"store starting past the maximum", bounded, true, 1, int64_t(3 * page), -EFBIG},
        {"load starting past the maximum", bounded, false, 1, int64_t(3 * page), -ENOMEM},
        {"store at a negative position", bounded, true, 1, -1, -EINVAL},
        {"load past what a private file holds", priv, false, 8, 0, -ENOMEM},
        {"store up to the maximum", bounded, true, 1, int64_t(2 * page - 1), 0},
        {"load up to the maximum", bounded, false, 1, int64_t(2 * page - 1), 0},
    };
    for (auto &c : cases) {
        int got = c.store ? xfile_store(c.xf, buf, c.count, c.pos) : xfile_load(c.xf, buf, c.count, c.pos);
        EXPECT_EQ(got, c.want) << c.what;
    }
    xfile_destroy(bounded);
    xfile_destroy(priv);
}

TEST(XfsMemoryFile, BoundedFilesSharePartitionsAndGiveThemBack) {
    // Both maximums take a partition of one page, so the second file starts at one page even when
    // it may hold a single byte.
    for (uint64_t max : {page, uint64_t(1)}) {
        xfile *a, *b;
        ASSERT_EQ(xfile_create("a", max, &a), 0);
        ASSERT_EQ(xfile_create("b", max, &b), 0);
        ASSERT_EQ(a->fcb, b->fcb) << max;
        EXPECT_EQ(a->partition_pos, 0);
        EXPECT_EQ(uint64_t(b->partition_pos), page);
        EXPECT_EQ(backing_size(a), 2 * page);
        // Partitions keep their bytes apart.
        uint8_t x = 0x5A, y = 0xFF;
        // With a one-page maximum this is the byte directly before the other file's partition,
        // where a position wrong by one would show. The 0xFF in y proves that the zero was loaded.
        ASSERT_EQ(xfile_store(a, &x, 1, int64_t(max - 1)), 0);
        ASSERT_EQ(xfile_load(b, &y, 1, 0), 0);
        EXPECT_EQ(y, 0);
        // The second file goes first, while the first still holds the descriptor through which the
        // shared backing file is measured.
        xfile_destroy(b);
        // The last partition is cut off only when its file ends exactly at
        // its start plus its maximum (a one-byte maximum does not).
        EXPECT_EQ(backing_size(a), max == page ? page : 2 * page) << max;
        xfile_destroy(a);
    }
}

TEST(XfsMemoryFile, BytesInUseAndDiscards) {
    xfile *xf;
    ASSERT_EQ(xfile_create("bytes", 4 * page, &xf), 0);
    EXPECT_EQ(xfile_bytes(xf), 0u);
    auto data = random_bytes(page, 2);
    // Storing into the third page leaves the two before it as holes, so one page is in use and not
    // three.
    ASSERT_EQ(xfile_store(xf, data.data(), page, int64_t(2 * page)), 0);
    EXPECT_EQ(xfile_bytes(xf), page);
    // A discard gives the storage back but keeps the range readable: the load below succeeds and
    // finds zeroes where the random bytes were.
    ASSERT_EQ(xfile_discard(xf, int64_t(2 * page), page), 0);
    EXPECT_EQ(xfile_bytes(xf), 0u);
    std::vector<uint8_t> back(page, 1);
    ASSERT_EQ(xfile_load(xf, back.data(), page, int64_t(2 * page)), 0);
    EXPECT_EQ(std::count(back.begin(), back.end(), 0), long(page));
    // The first byte past the maximum is out of range for a discard too, even at a length of one.
    EXPECT_EQ(xfile_discard(xf, int64_t(4 * page), 1), -EFBIG);
    xfile_destroy(xf);

    ASSERT_EQ(xfile_create("private", 0, &xf), 0);
    EXPECT_EQ(xfile_bytes(xf), 0u);
    ASSERT_EQ(xfile_store(xf, data.data(), page, 0), 0);
    // A private file is held to a lower bound only, where the bounded file above had to match
    // exactly.
    EXPECT_GE(xfile_bytes(xf), page);
    xfile_destroy(xf);
}

TEST(XfsBlobStore, StoreLoadFreeAndTruncate) {
    xfile_blob *blob;
    ASSERT_EQ(xfile_blob_create("blobs", &blob), 0);
    std::vector<std::vector<uint8_t>> blobs;
    std::vector<int64_t> cookies;
    // The sizes cover one byte, part of a page, several pages and nothing at all. The blob after
    // the empty one shows that a zero-length blob still gets a cookie of its own.
    for (size_t size : {size_t(1), size_t(100), size_t(3 * page + 5), size_t(0), size_t(7)}) {
        blobs.push_back(random_bytes(size, unsigned(size)));
        int64_t cookie;
        ASSERT_EQ(xfile_blob_store(blob, &cookie, blobs.back().data(), uint32_t(size)), 0);
        cookies.push_back(cookie);
    }
    // Cookies are positions in the file, and the first blob starts one page in. Each blob takes 16
    // bytes besides its data and no padding follows, so with 4096-byte pages the one-byte blob at
    // 4096 puts the next at 4096 + 16 + 1 = 4113.
    EXPECT_EQ(uint64_t(cookies[0]), page);
    EXPECT_EQ(cookies[1], cookies[0] + 16 + 1);
    for (size_t i = 0; i < blobs.size(); i++) {
        // A load accepts a buffer longer than the blob. The three spare bytes keep 0xEE unless the
        // load writes too far.
        std::vector<uint8_t> back(blobs[i].size() + 3, 0xEE);
        ASSERT_EQ(xfile_blob_load(blob, cookies[i], back.data(), uint32_t(back.size())), 0) << i;
        EXPECT_TRUE(std::equal(blobs[i].begin(), blobs[i].end(), back.begin())) << i;
        EXPECT_EQ(back[blobs[i].size()], 0xEE) << "load wrote past the blob";
    }
    uint8_t small[100];
    // One byte too little room is refused as too small, while a cookie that is not the start of a
    // blob finds no data.
    EXPECT_EQ(xfile_blob_load(blob, cookies[1], small, 99), -EFBIG);
    EXPECT_EQ(xfile_blob_load(blob, cookies[1] + 1, small, 100), -ENODATA);
    ASSERT_EQ(xfile_blob_free(blob, cookies[1]), 0);
    EXPECT_EQ(xfile_blob_load(blob, cookies[1], small, 100), -ENODATA);
    // Freeing twice is reported as an error, just like loading after the free.
    EXPECT_EQ(xfile_blob_free(blob, cookies[1]), -ENODATA);
    // Blobs never move: the neighbours of a freed blob load as before.
    std::vector<uint8_t> back(blobs[2].size());
    ASSERT_EQ(xfile_blob_load(blob, cookies[2], back.data(), uint32_t(back.size())), 0);
    EXPECT_EQ(back, blobs[2]);
    xfile_blob_truncate(blob);
    EXPECT_EQ(xfile_blob_load(blob, cookies[2], back.data(), uint32_t(back.size())), -ENODATA);
    int64_t cookie;
    ASSERT_EQ(xfile_blob_store(blob, &cookie, blobs[0].data(), 1), 0);
    // Truncating also resets where the next blob goes, so cookies from before it can be handed out
    // again for different data.
    EXPECT_EQ(cookie, cookies[0]);
    xfile_blob_destroy(blob);
}

// Memory buffer targets need the library's object caches.
class XfsMemoryTarget : public testing::Test {
protected:
    xfslib_init_record rec{};
    // A zeroed mount that is never mounted is enough for the target, buffer and transaction calls
    // made here.
    xfs_mount mp{};
    void SetUp() override { ASSERT_TRUE(xfslib_init(&rec)); }
    void TearDown() override { xfslib_destroy(&rec); }

    // Start and length count 512-byte units. On success the caller holds the buffer and must
    // release it; on failure the result is null and the code goes to error when one is given.
    xfs_buf *get(xfs_buftarg *btp, xfs_daddr_t start, uint32_t len, int *error = nullptr) {
        xfs_buf_map map{start, len};
        xfs_buf *bp = nullptr;
        int e = xfslib_buf_get_map(btp, &map, 1, 0, &bp);
        if (error) *error = e;
        return e ? nullptr : bp;
    }
};

TEST_F(XfsMemoryTarget, AddressBounds) {
    xfs_buftarg *btp;
    ASSERT_EQ(xmbuf_alloc(&mp, "bounds", 4096, &btp), 0);
    EXPECT_EQ(btp->bt_dev, uint64_t(-1));
    EXPECT_EQ(btp->bt_fd, -1);
    // A maximum of 4096 bytes is 4096 / 512 = 8 units, so addresses 0 to 7 are valid and 8 is the
    // first one outside.
    for (xfs_daddr_t d = 0; d < 8; d++) EXPECT_TRUE(xmbuf_verify_daddr(btp, d)) << d;
    EXPECT_FALSE(xmbuf_verify_daddr(btp, 8));
    EXPECT_FALSE(xmbuf_verify_daddr(btp, -1));
    // There is no device behind the target, as the -1 values above show, so zeroing a device range
    // is not supported.
    EXPECT_EQ(xfslib_device_zero(btp, 0, 8), -EOPNOTSUPP);
    xmbuf_free(btp);
}

TEST_F(XfsMemoryTarget, BuffersAreMappingsOfTheFile) {
    xfs_buftarg *btp;
    ASSERT_EQ(xmbuf_alloc(&mp, "maps", 4 * page, &btp), 0);
    uint32_t len = uint32_t(page >> 9);
    // Unit 2 * len is byte 2 * page, the position at which the file is read below.
    xfs_buf *bp = get(btp, 2 * len, len);
    ASSERT_NE(bp, nullptr);
    auto data = random_bytes(page, 3);
    memcpy(bp->b_addr, data.data(), page);
    // A write is a verifier run and nothing else: the bytes are already there.
    EXPECT_EQ(xfslib_bwrite(bp), 0);
    xfslib_buf_release(bp);
    std::vector<uint8_t> back(page);
    ASSERT_EQ(xfile_load(btp->bt_xfile, back.data(), page, int64_t(2 * page)), 0);
    EXPECT_EQ(back, data);
    // Through a fresh mapping after the cache let go of the first one.
    xfs_cache_purge(btp->bt_cache);
    xfs_buf_map map{xfs_daddr_t(2 * len), len};
    ASSERT_EQ(xfslib_buf_read_map(btp, &map, 1, 0, &bp, nullptr), 0);
    EXPECT_EQ(memcmp(bp->b_addr, data.data(), page), 0);
    xfslib_buf_release(bp);
    xmbuf_free(btp);
}

TEST_F(XfsMemoryTarget, UnmappableBlocksAreRefused) {
    xfs_buftarg *btp, *next;
    ASSERT_EQ(xmbuf_alloc(&mp, "refuse", page, &btp), 0);
    // An equal maximum places this target's partition in the same backing file, directly after the
    // first one. A mapping past the first would therefore show the neighbour's bytes, not fail by
    // itself.
    ASSERT_EQ(xmbuf_alloc(&mp, "neighbour", page, &next), 0);
    uint32_t len = uint32_t(page >> 9);
    // With 4096-byte pages len is 8, so the cases map bytes 4096 to 8191, bytes 0 to 8191, and a
    // page starting at byte 512.
    struct {
        const char *what;
        xfs_daddr_t start;
        uint32_t len;
    } cases[] = {
        {"past the partition (the neighbour's bytes)", len, len},
        {"reaching past the partition", 0, 2 * len},
        {"not page-aligned", 1, len},
    };
    for (auto &c : cases) {
        // One capture of stderr can be active at a time, so each pass must collect its text before
        // the next begins.
        testing::internal::CaptureStderr();
        int error;
        EXPECT_EQ(get(btp, c.start, c.len, &error), nullptr) << c.what;
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(error, -ENOMEM) << c.what;
        EXPECT_NE(err.find("xfslib: xmbuf_cache_alloc can't mmap"), std::string::npos) << c.what << err;
    }
    xmbuf_free(next);
    xmbuf_free(btp);
    // A private file grows to cover what it maps.
    ASSERT_EQ(xmbuf_alloc(&mp, "private", 0, &btp), 0);
    // This maps the ninth page of an empty file, which therefore has to reach at least nine pages.
    xfs_buf *bp = get(btp, 8 * len, len);
    ASSERT_NE(bp, nullptr);
    memset(bp->b_addr, 7, page);
    xfslib_buf_release(bp);
    EXPECT_GE(backing_size(btp->bt_xfile), 9 * page);
    xmbuf_free(btp);
}

namespace {
// A verifier reports bad contents by returning a code address and good contents by returning null.
xfs_failaddr_t refuse_all(xfs_buf *) { return xfs_this_address; }
xfs_failaddr_t accept_all(xfs_buf *) { return nullptr; }
void no_verify(xfs_buf *) {}
// The two tables differ in name and structure verifier only, so that verifier alone decides what
// finalizing returns.
const xfs_buf_ops refusing_ops = {"refusing", {{0, 0}}, no_verify, no_verify, refuse_all};
const xfs_buf_ops accepting_ops = {"accepting", {{0, 0}}, no_verify, no_verify, accept_all};
}  // namespace

TEST_F(XfsMemoryTarget, FinalizePunchesStaleBuffersAndChecksTheRest) {
    xfs_buftarg *btp;
    ASSERT_EQ(xmbuf_alloc(&mp, "finalize", 2 * page, &btp), 0);
    uint32_t len = uint32_t(page >> 9);
    xfs_buf *bp = get(btp, 0, len);
    memset(bp->b_addr, 0x33, page);
    bp->b_ops = &accepting_ops;
    EXPECT_EQ(xmbuf_finalize(bp), 0);
    bp->b_ops = &refusing_ops;
    testing::internal::CaptureStderr();
    EXPECT_EQ(xmbuf_finalize(bp), -EFSCORRUPTED);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Metadata corruption detected"), std::string::npos);
    EXPECT_EQ(bp->b_error, -EFSCORRUPTED);
    // The refusing verifier stays attached, so the success below shows that a stale buffer is
    // punched out without being checked.
    bp->b_flags |= xbf_stale;
    EXPECT_EQ(xmbuf_finalize(bp), 0);
    // Counted before the mapping is touched again (a read would bring a
    // page of zeroes back).
    EXPECT_EQ(xfile_bytes(btp->bt_xfile), 0u);
    // The mapping stays usable after its page is punched out and now reads as zeroes.
    EXPECT_EQ(std::count(static_cast<uint8_t *>(bp->b_addr), static_cast<uint8_t *>(bp->b_addr) + page, 0),
              long(page));
    bp->b_flags &= ~xbf_stale;
    xfslib_buf_release(bp);
    xmbuf_free(btp);
}

TEST_F(XfsMemoryTarget, DetachTakesABufferOutOfItsTransaction) {
    xfs_buftarg *btp;
    ASSERT_EQ(xmbuf_alloc(&mp, "detach", page, &btp), 0);
    xfs_trans *tp;
    ASSERT_EQ(xfslib_trans_alloc_empty(&mp, &tp), 0);
    xfs_buf_map map{0, uint32_t(page >> 9)};
    xfs_buf *bp;
    ASSERT_EQ(xfslib_trans_get_buf_map(tp, btp, &map, 1, 0, &bp), 0);
    // Logging bytes 0 to 7 and then invalidating leaves the buffer both changed and stale in the
    // transaction, the state it must be detached from.
    xfslib_trans_log_buf(tp, bp, 0, 7);
    xfslib_trans_invalidate_buf(tp, bp);
    xmbuf_trans_bdetach(tp, bp);
    EXPECT_EQ(bp->b_log_item, nullptr);
    EXPECT_EQ(bp->b_trans, nullptr);
    EXPECT_TRUE(list_empty(&tp->t_items));
    // After the detach the transaction no longer knows the buffer, so the test has to release it
    // itself.
    xfslib_buf_release(bp);
    // Cancelling a transaction still marked dirty ends the process.
    tp->t_flags &= ~xfs_trans_dirty;  // nothing else of it was changed
    xfslib_trans_cancel(tp);
    xmbuf_free(btp);
}

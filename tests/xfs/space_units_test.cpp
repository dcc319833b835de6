// Quota records and blocks (field checks, timers, the block verifiers and
// their quiet read-ahead form) and the realtime bitmap and summary block
// verifiers of realtime-group filesystems and their realtime superblock,
// on blocks built in memory.
#include <gtest/gtest.h>

#include <cstring>

#include "fixture.h"
#include "session.h"
#include "bmap/xfs_bmap_btree.h"
#include "buffers/xfs_buf.h"
#include "files/xfs_exchmaps.h"
#include "inode/xfs_inode.h"
#include "format/xfs_mount.h"
#include "dir/xfs_dir.h"
#include "attr/xfs_parent.h"
#include "quota/xfs_quota.h"
#include "rt/xfs_rtbitmap.h"
#include "format/xfs_rtgroup.h"
#include "trans/xfs_sb_buf.h"
#include "trans/xfs_trans.h"
#include "base/xfs_util.h"

namespace {

// Feeds blocks built by hand to the quota, realtime and parent pointer checks, and tries the
// exchange arithmetic on plain structures without a session. The fixture opens a session on the v5
// image and takes one 4096-byte uncached buffer with disk address 800, which realtime blocks must
// repeat in their header. Tests write through b(), renew the checksum unless a bad one is wanted,
// and pass the verifier to read_verify, which returns its error. Some tests switch feature bits in
// s.mp, so SetUp saves them and TearDown puts them back before the session closes.
class XfsSpaceBlocks : public ::testing::Test {
protected:
    lib_session s;
    xfs_buf *bp = nullptr;
    uint64_t features = 0;
    void SetUp() override {
        ASSERT_TRUE(s.open(xfs_fixture::image("v5"), true));
        features = s.mp.m_features;
        xfslib_buf_get_uncached(s.mp.m_ddev_targp, 8, 0, &bp);
        bp->b_maps[0].bm_bn = 800;
    }
    void TearDown() override {
        s.mp.m_features = features;
        xfslib_buf_release(bp);
    }
    uint8_t *b() { return static_cast<uint8_t *>(bp->b_addr); }
    int read_verify(const xfs_buf_ops *ops, std::string *said = nullptr) {
        // Tests run several verifiers on the same buffer in a row, so the error of the previous
        // run is cleared first.
        bp->b_error = 0;
        testing::internal::CaptureStderr();
        int e = xfslib_readbuf_verify(bp, ops);
        std::string err = testing::internal::GetCapturedStderr();
        if (said) *said = err;
        return e;
    }
    // A record with its identity and usage; limits and timers zero.
    void record(uint8_t *d, uint32_t id, uint8_t type) {
        xfs_dqblk_reset(&s.mp, d, id, type);
    }
    // Thirty records fill the block, the count QuotaBlocks expects from
    // xfs_calc_dquots_per_chunk(8). Their ids must run on without a gap: from 60 they reach 89.
    void fill_block(uint32_t first_id, uint8_t type) {
        for (uint32_t i = 0; i < 30; i++) record(b() + i * xfs_dqblk_size, first_id + i, type);
    }
};

}  // namespace

TEST_F(XfsSpaceBlocks, QuotaRecordChecks) {
    xfs_mount *mp = &s.mp;
    mp->m_features |= xfs_feat_bigtime;
    uint8_t d[xfs_dqblk_size];
    // Each call rebuilds the shared d and returns it, so a record lasts only until the next call.
    // The fields are written after the reset and the checksum is not renewed; rows that pass
    // nevertheless show that xfs_dqblk_verify does not look at it.
    auto with = [&](uint32_t id, uint8_t type, uint64_t soft, uint64_t count, uint32_t timer) {
        record(d, id, type);
        put_be64(d + xfs_dq_blk_softlimit_off, soft);
        put_be64(d + xfs_dq_bcount_off, count);
        put_be32(d + xfs_dq_btimer_off, timer);
        return d;
    };
    // want is the id the caller expects, and -1 accepts any id. Usage has to exceed the soft limit
    // before a timer is required: 20 against 20 passes without one, 20 against 10 does not, except
    // for id 0, which is exempt.
    struct { const char *name; uint32_t id; uint8_t type; uint64_t soft, count; uint32_t timer; int64_t want;
             bool ok; } cases[] = {
        {"user", 5, 0x01, 0, 0, 0, 5, true},
        {"two types", 5, 0x03, 0, 0, 0, -1, false},
        {"no type", 5, 0x00, 0, 0, 0, -1, false},
        {"stray bit", 5, 0x11, 0, 0, 0, -1, false},
        {"big timers", 5, 0x81, 0, 0, 0, 5, true},
        {"big timers on id 0", 0, 0x81, 0, 0, 0, -1, false},
        {"wrong id", 5, 0x04, 0, 0, 0, 6, false},
        {"id 0 over its soft limit", 0, 0x01, 10, 20, 0, 0, true},
        {"over the soft limit without a timer", 5, 0x01, 10, 20, 0, -1, false},
        {"over the soft limit with a timer", 5, 0x02, 10, 20, 99, -1, true},
        {"at the soft limit", 5, 0x01, 20, 20, 0, -1, true},
    };
    for (auto &c : cases)
        EXPECT_EQ(xfs_dqblk_verify(mp, with(c.id, c.type, c.soft, c.count, c.timer), c.want) == nullptr, c.ok)
            << c.name;
    mp->m_features &= ~xfs_feat_bigtime;
    // The same type, 0x81, passed in the table while the bigtime feature was on; without the
    // feature the big timer bit is refused.
    EXPECT_NE(xfs_dquot_verify(mp, with(5, 0x81, 0, 0, 0), -1), nullptr);
    with(5, 0x01, 0, 0, 0);
    d[2] = 2;
    EXPECT_NE(xfs_dquot_verify(mp, d, -1), nullptr);
    with(5, 0x01, 0, 0, 0);
    d[xfs_dq_uuid_off] ^= 1;
    EXPECT_NE(xfs_dqblk_verify(mp, d, -1), nullptr);
}

TEST_F(XfsSpaceBlocks, QuotaTimers) {
    uint8_t d[xfs_dqblk_size];
    record(d, 5, 0x81);
    // Records with bit 0x80 in the type store timers in units of four, rounded up: 5 becomes 2 and
    // reads back as 8, so a timer never ends early. Zero stays zero, since it means that no timer
    // is set.
    EXPECT_EQ(xfs_dquot_from_disk_ts(d, 1), 4);
    EXPECT_EQ(xfs_dquot_to_disk_ts(d, 5), 2u);
    EXPECT_EQ(xfs_dquot_to_disk_ts(d, 8), 2u);
    EXPECT_EQ(xfs_dquot_to_disk_ts(d, 0), 0u);
    // Without the bit the value is stored and read back unchanged.
    record(d, 5, 0x01);
    EXPECT_EQ(xfs_dquot_from_disk_ts(d, 77), 77);
    EXPECT_EQ(xfs_dquot_to_disk_ts(d, 77), 77u);
}

TEST_F(XfsSpaceBlocks, QuotaBlocks) {
    EXPECT_EQ(xfs_calc_dquots_per_chunk(8), 30u);
    fill_block(60, xfs_dqtype_user);
    EXPECT_EQ(read_verify(&xfs_dquot_buf_ops), 0);
    // The second record must carry the first record's id + 1.
    put_be32(b() + xfs_dqblk_size + xfs_dq_id_off, 99);
    // With the checksum renewed, the only thing wrong is the id, 99 where 61 is due; otherwise the
    // verifier would report -EFSBADCRC instead.
    xfs_update_cksum(b() + xfs_dqblk_size, xfs_dqblk_size, xfs_dq_crc_off);
    EXPECT_EQ(read_verify(&xfs_dquot_buf_ops), -EFSCORRUPTED);
    fill_block(60, xfs_dqtype_user);
    b()[29 * xfs_dqblk_size + xfs_dq_bcount_off] ^= 1;  // checksum now wrong
    EXPECT_EQ(read_verify(&xfs_dquot_buf_ops), -EFSBADCRC);
    // Read-ahead: the same block gives -5 and says nothing.
    std::string said;
    EXPECT_EQ(read_verify(&xfs_dquot_buf_ra_ops, &said), -EIO);
    EXPECT_EQ(said, "");
}

TEST_F(XfsSpaceBlocks, RealtimeBlocksWithGroups) {
    s.mp.m_features |= xfs_feat_metadir;
    // Builds a block that passes: the magic at byte 0, the block's own address at 16, the
    // filesystem's uuid at 32 and the first data word at 48. The checksum at byte 4 covers all of
    // this, so it is computed last.
    auto block = [&](uint32_t magic) {
        memset(b(), 0, 4096);
        put_be32(b(), magic);
        put_be64(b() + 8, 131);
        put_be64(b() + 16, 800);
        memcpy(b() + 32, s.mp.m_sb.sb_meta_uuid, 16);
        put_be32(b() + 48, 0xF0F0F0F0);
        xfs_update_cksum(b(), 4096, 4);
    };
    block(xfs_rtbitmap_magic);
    EXPECT_EQ(read_verify(&xfs_rtbitmap_buf_ops), 0);
    // With groups, word 0 lies behind the 48-byte header rather than at the start of the block.
    EXPECT_EQ(xfs_rtbuf_word_get(&s.mp, bp, 0), 0xF0F0F0F0u);
    EXPECT_EQ(read_verify(&xfs_rtsummary_buf_ops), -EFSCORRUPTED);  // wrong kind
    block(xfs_rtsummary_magic);
    EXPECT_EQ(read_verify(&xfs_rtsummary_buf_ops), 0);
    put_be64(b() + 16, 801);
    // These verifiers report a checksum mismatch as -EFSCORRUPTED too, so the checksum must be
    // right here; otherwise the test would pass without the address, 801 against 800, ever being
    // compared.
    xfs_update_cksum(b(), 4096, 4);
    EXPECT_EQ(read_verify(&xfs_rtsummary_buf_ops), -EFSCORRUPTED);
    block(xfs_rtsummary_magic);
    b()[100] ^= 1;
    // A checksum mismatch is reported as corruption.
    EXPECT_EQ(read_verify(&xfs_rtsummary_buf_ops), -EFSCORRUPTED);
    s.mp.m_features &= ~xfs_feat_metadir;
    // Without groups the words start at the block start in host order.
    uint32_t w = 0x12345678;
    memcpy(b(), &w, 4);
    EXPECT_EQ(xfs_rtbuf_word_get(&s.mp, bp, 0), 0x12345678u);
    // The block now has neither a valid magic nor a matching checksum, and still passes: blocks
    // without groups have no header to check.
    EXPECT_EQ(read_verify(&xfs_rtbuf_ops), 0);
}

TEST(XfsExchangeUnits, ExtentCountDeltas) {
    auto m = [](uint64_t off, uint64_t fsb, uint64_t n) { return xfs_bmbt_irec{off, fsb, n, 0}; };
    xfs_bmbt_irec hole{0, holestartblock, 0, 0};
    // Current merging with both neighbours, new with neither: +3.
    xfs_bmbt_irec l = m(0, 100, 10), c = m(10, 110, 10), r = m(20, 120, 10), n = m(10, 500, 10);
    // Cutting the middle out of one merged mapping counts +2, and the new mapping, which touches
    // neither neighbour, adds 1.
    EXPECT_EQ(xfs_exchmaps_extent_delta(&l, &c, &n, &r), 3);
    // New merging with both: current (merging with both) +2, new -1.
    xfs_bmbt_irec n2 = m(10, 110, 10);
    EXPECT_EQ(xfs_exchmaps_extent_delta(&l, &c, &n2, &r), 1);
    // Holes count nothing.
    EXPECT_EQ(xfs_exchmaps_extent_delta(&l, &hole, &hole, &r), 0);
    // Left 0x100000, current 0xFFFFF, right 1, all contiguous: the three
    // exceed the longest mapping, so only the left merge counts.
    xfs_bmbt_irec bl = m(0, 1000, 0x100000), bc = m(0x100000, 1000 + 0x100000, 0xFFFFF),
                  br = m(0x1FFFFF, 1000 + 0x1FFFFF, 1);
    xfs_bmbt_irec lone = m(0x100000, 1 << 30, 0xFFFFF);
    // The lengths add up to 0x100000 + 0xFFFFF + 1 = 0x200000, one more than a mapping can hold.
    // Removing a mapping merged on one side only counts 0; in the next check lone adds its 1.
    EXPECT_EQ(xfs_exchmaps_extent_delta(&bl, &bc, &hole, &br), 0);
    EXPECT_EQ(xfs_exchmaps_extent_delta(&bl, &bc, &lone, &br), 1);
    // One block less in the middle: the three make the longest mapping
    // exactly, and both merges count.
    xfs_bmbt_irec ec = m(0x100000, 1000 + 0x100000, 0xFFFFE), er = m(0x1FFFFE, 1000 + 0x1FFFFE, 1);
    // Now the sum is 0x100000 + 0xFFFFE + 1 = 0x1FFFFF, which still fits, so taking out the middle
    // counts +2.
    EXPECT_EQ(xfs_exchmaps_extent_delta(&bl, &ec, &hole, &er), 2);
    // Different states never merge.
    xfs_bmbt_irec cu = c;
    // Only the state differs from c, which does merge with l, so the refusal comes from the state
    // alone.
    cu.br_state = 1;
    EXPECT_FALSE(xfs_exchmaps_can_merge(&l, &cu));
}

TEST(XfsExchangeUnits, ReservationOverhead) {
    xfs_mount mp{};
    mp.m_bmap_dmxr[0] = 251;
    mp.m_bmap_dmnr[0] = 125;
    mp.m_bm_maxlevels[0] = 5;
    xfs_inode ip{};
    ip.i_mount = &mp;
    xfs_exchmaps_req req{};
    req.ip1 = req.ip2 = &ip;
    req.nr_exchanges = 1000;
    ASSERT_EQ(xfs_exchmaps_reserve_overhead(&req), 0);
    // A leaf block is counted as taking 251 - 125 = 126 new mappings, so 1000 exchanges need 8
    // leaf blocks, rounded up. Each is charged 5 - 1 = 4 blocks for the tree levels, which gives
    // 32 per file and 64 for both.
    EXPECT_EQ(req.ip1_bcount, 8u * 4);
    EXPECT_EQ(req.ip2_bcount, 8u * 4);
    EXPECT_EQ(req.resblks, 2u * 8 * 4);
    // The overhead is added to what the request already holds, and a total that does not fit in 32
    // bits is refused as lack of space.
    req.resblks = uint64_t(1) << 32;
    EXPECT_EQ(xfs_exchmaps_reserve_overhead(&req), -ENOSPC);
    // Back to zero, so that the block total passes and the overflow of ip1_bcount is what fails:
    // adding 32 to the largest 64-bit value would wrap.
    req.resblks = 0;
    req.ip1_bcount = ~uint64_t(0);
    EXPECT_EQ(xfs_exchmaps_reserve_overhead(&req), -EFBIG);
}

TEST_F(XfsSpaceBlocks, ParentPointerValues) {
    xfs_mount *mp = &s.mp;
    const uint8_t *name = reinterpret_cast<const uint8_t *>("child");
    xfs_parent_rec rec;
    uint64_t root = mp->m_sb.sb_rootino;
    xfs_parent_rec_init(&rec, root, 7);
    // Without the feature every value check fails.
    mp->m_features &= ~xfs_feat_parent;
    EXPECT_FALSE(xfs_parent_check_value(mp, &rec, 12));
    mp->m_features |= xfs_feat_parent;
    EXPECT_TRUE(xfs_parent_check_value(mp, &rec, 12));
    // A valid record is 12 bytes, eight for the inode number and four for the generation. This
    // copy begins with a valid one, so only the length passed is wrong.
    uint8_t longer[13] = {};
    memcpy(longer, &rec, 12);
    for (int len : {11, 13}) {
        EXPECT_FALSE(xfs_parent_check_value(mp, longer, len)) << len;
        // A value of the wrong length yields hash 0 instead of an error.
        EXPECT_EQ(xfs_parent_hash_from_attr(mp, name, 5, longer, len), 0u) << len;
    }
    EXPECT_FALSE(xfs_parent_check_value(mp, nullptr, 12));
    xfs_parent_rec bad;
    xfs_parent_rec_init(&bad, uint64_t(1) << 60, 7);
    EXPECT_FALSE(xfs_parent_check_value(mp, &bad, 12));
    // The hash: the directory hash of the name XOR both halves of the inode.
    uint32_t h = xfs_dir_name_hash(mp, name, 5);
    EXPECT_EQ(xfs_parent_hash_from_value(mp, name, 5, 0x0000000100000002ull), h ^ 2u ^ 1u);
    xfs_parent_rec far;
    xfs_parent_rec_init(&far, 0x0000000100000002ull, 0);
    // The high half is 1 and the low half 2, so the name hash is XORed with 1 ^ 2 = 3.
    EXPECT_EQ(xfs_parent_hash_from_attr(mp, name, 5, &far, 12), h ^ 3u);
    uint64_t ino = 0;
    uint32_t gen = 0;
    EXPECT_EQ(xfs_parent_from_attr(mp, xfs_attr_parent_ns, name, 5, &rec, 12, &ino, &gen), 0);
    EXPECT_EQ(ino, root);
    EXPECT_EQ(gen, 7u);
    EXPECT_EQ(xfs_parent_from_attr(mp, xfs_attr_incomplete_flag, name, 5, &rec, 12, nullptr, nullptr),
              -EFSCORRUPTED);
    EXPECT_FALSE(xfs_parent_check_name(xfs_attr_incomplete_flag, name, 5));
    EXPECT_TRUE(xfs_parent_check_name(0, name, 5));
    EXPECT_FALSE(xfs_parent_check_name(0, reinterpret_cast<const uint8_t *>("a/b"), 3));
    // A slash cannot occur in a directory entry's name, so the name is refused although the record
    // itself is valid.
    EXPECT_EQ(xfs_parent_from_attr(mp, 0, reinterpret_cast<const uint8_t *>("a/b"), 3, &rec, 12, nullptr, nullptr),
              -EFSCORRUPTED);
}

TEST_F(XfsSpaceBlocks, RealtimeSuperblockLoggedOnlyWithGroupsAndSection) {
    xfs_trans *tp;
    ASSERT_EQ(xfslib_trans_alloc_empty(&s.mp, &tp), 0);
    EXPECT_EQ(xfs_log_rtsb(tp, bp), nullptr);
    s.mp.m_features |= xfs_feat_metadir;  // groups, but no realtime section
    EXPECT_EQ(xfs_log_rtsb(tp, bp), nullptr);
    // A null result alone would not prove that nothing was logged; the transaction must also have
    // stayed free of changes.
    EXPECT_FALSE(tp->t_flags & xfs_trans_dirty);
    xfslib_trans_cancel(tp);
}

TEST_F(XfsSpaceBlocks, RealtimeSuperblockVerifiers) {
    xfs_buf *sbp;
    xfslib_buf_get_uncached(s.mp.m_ddev_targp, 1, 0, &sbp);
    xfs_sb sb = s.mp.m_sb;
    xfslib_sb_to_disk(static_cast<xfs_dsb *>(sbp->b_addr), &sb);
    memset(b(), 0, 4096);
    xfs_update_rtsb(bp, sbp);
    // The checksum has to come after xfs_update_rtsb, since it covers the fields copied from the
    // superblock in sbp.
    xfs_update_cksum(b(), 4096, 4);
    EXPECT_EQ(read_verify(&xfs_rtsb_buf_ops), 0);
    b()[12] ^= 1;  // a byte of the name, the checksum left as it was
    // The checksum is judged before the contents, and unlike in the bitmap and summary verifiers a
    // mismatch has its own error. Only once it is renewed does the altered name come to light.
    EXPECT_EQ(read_verify(&xfs_rtsb_buf_ops), -EFSBADCRC);
    xfs_update_cksum(b(), 4096, 4);
    EXPECT_EQ(read_verify(&xfs_rtsb_buf_ops), -EFSCORRUPTED);  // a sound checksum over another name
    xfslib_buf_release(sbp);
}

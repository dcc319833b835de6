// The allocator's and the transaction code's arithmetic as tables of
// cases: length trimming and alignment, the free-list need and the longest
// usable extent, header field ranges, bulk-load slack and level geometry,
// superblock counter deltas, reservations and rolls.
#include <gtest/gtest.h>

#include <cstdlib>

#include "fixture.h"
#include "ag/xfs_agf.h"
#include "session.h"
#include "format/xfs_ag.h"
#include "alloc/xfs_alloc.h"
#include "alloc/xfs_alloc_btree.h"
#include "btree/xfs_btree.h"
#include "buffers/xfs_buf.h"
#include "format/xfs_group.h"
#include "format/xfs_mount.h"
#include "trans/xfs_trans.h"

TEST(XfsAllocArithmetic, TrimLengthToProductAndRemainder) {
    struct { uint32_t prod, mod, maxlen, minlen, len, want; } cases[] = {
        {4, 0, 10, 2, 7, 4},  {4, 0, 10, 5, 7, 7},  {4, 1, 10, 1, 7, 5}, {4, 1, 10, 1, 9, 9},
        {4, 1, 10, 5, 8, 5},  {4, 1, 10, 6, 8, 8},  {1, 0, 10, 1, 7, 7}, {4, 0, 7, 1, 7, 7},
        {4, 3, 10, 1, 2, 2},
    };
    for (const auto &c : cases) {
        xfs_alloc_arg args{};
        args.prod = c.prod;
        args.mod = c.mod;
        args.maxlen = c.maxlen;
        args.minlen = c.minlen;
        args.len = c.len;
        xfs_alloc_trim_len(&args);
        EXPECT_EQ(args.len, c.want) << c.prod << " " << c.mod << " " << c.len << " " << c.minlen;
    }
}

TEST(XfsAllocArithmetic, AlignExtent) {
    struct { uint32_t minlen, align, min_agbno, f, n, bno, len; } cases[] = {
        {1, 8, 0, 10, 20, 16, 14},   // rounded up to the alignment
        {6, 8, 0, 10, 5, 10, 5},     // too short to align: unchanged
        {1, 8, 0, 10, 5, 16, 0},     // rounding eats the extent
        {1, 1, 100, 90, 20, 100, 10},  // cut at the lowest start
        {1, 1, 100, 120, 20, 120, 20},
    };
    for (const auto &c : cases) {
        uint32_t bno, len;
        xfs_alloc_align_extent(c.minlen, c.align, c.min_agbno, c.f, c.n, &bno, &len);
        EXPECT_EQ(bno, c.bno) << c.f << "+" << c.n;
        EXPECT_EQ(len, c.len) << c.f << "+" << c.n;
    }
}

TEST(XfsAllocArithmetic, FreeListNeedAndLongestUsableExtent) {
    xfs_mount mp{};
    mp.m_alloc_maxlevels = 5;
    mp.m_rmap_maxlevels = 5;
    mp.m_ag_max_usable = 1000;
    EXPECT_EQ(xfs_alloc_min_freelist(&mp, nullptr), 4u);
    xfs_perag pag{};
    pag.pag_group.xg_mount = &mp;
    pag.pagf_levels[0] = pag.pagf_levels[1] = 2;
    pag.pagf_levels[2] = 1;
    EXPECT_EQ(xfs_alloc_min_freelist(&mp, &pag), 8u);
    mp.m_features |= xfs_feat_rmapbt;
    EXPECT_EQ(xfs_alloc_min_freelist(&mp, &pag), 10u);
    pag.pagf_levels[0] = 5;  // at the maximum height: 2 x max - 2
    EXPECT_EQ(xfs_alloc_min_freelist(&mp, &pag), 8u + 4u + 2u);

    struct { uint32_t flcount, freeblks, longest, need, reserved, want; } cases[] = {
        {2, 100, 60, 4, 50, 48},  // delta = 2 + 10
        {4, 100, 60, 4, 0, 60},
        {1, 3, 3, 4, 0, 1},       // longest 3 <= delta 3, a non-empty list: 1
        {0, 0, 0, 4, 0, 0},
        {4, 5000, 4000, 4, 0, 1000},  // bounded by the largest usable extent
    };
    for (const auto &c : cases) {
        pag.pagf_flcount = c.flcount;
        pag.pagf_freeblks = c.freeblks;
        pag.pagf_longest = c.longest;
        EXPECT_EQ(xfs_alloc_longest_free_extent(&pag, c.need, c.reserved), c.want) << c.longest;
    }
}

TEST(XfsAllocArithmetic, SpaceCheckRefusesBeforeAnythingMoves) {
    xfs_mount mp{};
    mp.m_ag_max_usable = 10000;
    xfs_perag pag{};
    pag.pag_group.xg_mount = &mp;
    pag.pagf_flcount = 4;
    pag.pagf_freeblks = 100;
    pag.pagf_longest = 60;
    xfs_alloc_arg args{};
    args.pag = &pag;
    args.minlen = 10;
    args.maxlen = 200;
    args.alignment = 1;
    EXPECT_TRUE(xfs_alloc_space_check(&args, 4, 0));
    EXPECT_EQ(args.maxlen, 100u);  // lowered to what is available
    args.total = 101;
    EXPECT_FALSE(xfs_alloc_space_check(&args, 4, 0));
    args.total = 0;
    args.minlen = 61;
    EXPECT_FALSE(xfs_alloc_space_check(&args, 4, 0));
    EXPECT_TRUE(xfs_alloc_space_check(&args, 4, xfs_alloc_flag_freeing));
}

TEST(XfsBtreeLogging, FieldRanges) {
    static const short soffsets[] = {0, 4, 6, 8, 12, 16, 24, 32, 48, 52, 56};
    struct { uint32_t bits; int nbits, first, last; } cases[] = {
        {0x1F, 5, 0, 15}, {0x1FF, 9, 0, 51}, {0x4, 5, 6, 7}, {0x4 | 0x10, 5, 6, 15}, {0x100, 9, 48, 51},
    };
    for (const auto &c : cases) {
        int first, last;
        xfs_btree_field_range(c.bits, soffsets, c.nbits, &first, &last);
        EXPECT_EQ(first, c.first) << c.bits;
        EXPECT_EQ(last, c.last) << c.bits;
    }
}

// Transactions and the bulk-load geometry on a real mount record.
class XfsTransUnits : public ::testing::Test {
protected:
    lib_session s;
    void SetUp() override { ASSERT_TRUE(s.open(xfs_fixture::image("v5"), true)); }
};

TEST_F(XfsTransUnits, CounterDeltasReservationsAndRolls) {
    xfs_mount *mp = &s.mp;
    xfs_trans *tp;
    ASSERT_EQ(xfslib_trans_alloc(mp, nullptr, uint32_t(mp->m_sb.sb_fdblocks + 1), 0, 0, &tp), -ENOSPC);
    EXPECT_EQ(tp, nullptr);
    ASSERT_EQ(xfslib_trans_alloc_rollable(mp, 10, &tp), 0);
    xfslib_trans_mod_sb(tp, xfs_trans_sb_res_fdblocks, -5);
    EXPECT_EQ(tp->t_flags & xfs_trans_dirty, 0u);  // code 8 is accepted and ignored
    xfslib_trans_mod_sb(tp, xfs_trans_sb_fdblocks, -4);
    EXPECT_EQ(tp->t_blk_res_used, 4u);
    EXPECT_EQ(tp->t_fdblocks_delta, -4);
    EXPECT_NE(tp->t_flags & xfs_trans_sb_dirty, 0u);
    // A roll hands over what is left of the reservation; nothing is logged,
    // so the old half commits without touching the superblock buffer.
    tp->t_flags &= ~(xfs_trans_dirty | xfs_trans_sb_dirty);
    ASSERT_EQ(xfslib_trans_roll(&tp), 0);
    EXPECT_EQ(tp->t_blk_res, 6u);
    EXPECT_EQ(tp->t_blk_res_used, 0u);
    EXPECT_NE(tp->t_flags & xfs_trans_perm_log_res_flag, 0u);
    ASSERT_EQ(xfslib_trans_reserve_more(tp, 3, 0), 0);
    EXPECT_EQ(tp->t_blk_res, 9u);
    // Realtime extents are checked against the total, not the free count.
    EXPECT_EQ(xfslib_trans_reserve_more(tp, 0, 1), -ENOSPC);  // no realtime section
    EXPECT_EQ(tp->t_blk_res, 9u);
    xfslib_trans_cancel(tp);
}

TEST_F(XfsTransUnits, SameBufferTwiceAndReleases) {
    xfs_mount *mp = &s.mp;
    xfs_perag *pag = to_perag(xfs_group_get(mp, 0, xg_type_ag));
    xfs_trans *tp;
    ASSERT_EQ(xfslib_trans_alloc_empty(mp, &tp), 0);
    xfs_buf *a, *b;
    ASSERT_EQ(xfs_agf_read(pag, tp, 0, &a), 0);
    ASSERT_EQ(xfs_agf_read(pag, tp, 0, &b), 0);
    EXPECT_EQ(a, b);
    EXPECT_EQ(a->b_log_item->bli_recur, 1u);
    xfslib_trans_release_buf(tp, b);
    EXPECT_EQ(a->b_log_item->bli_recur, 0u);
    EXPECT_EQ(a->b_trans, tp);
    xfslib_trans_release_buf(tp, a);
    EXPECT_EQ(a->b_trans, nullptr);  // clean: it left the transaction
    EXPECT_TRUE(list_empty(&tp->t_items));
    xfslib_trans_cancel(tp);
    xfs_group_put(&pag->pag_group);
}

TEST_F(XfsTransUnits, BulkLoadSlackAndGeometry) {
    xfs_mount *mp = &s.mp;
    xfs_perag *pag = to_perag(xfs_group_get(mp, 0, xg_type_ag));
    xfs_btree_cur *cur = xfs_bnobt_init_cursor(mp, nullptr, nullptr, pag);
    xfs_btree_ag_fakeroot fake{};
    xfs_btree_stage_ag_fakeroot(cur, &fake);
    int maxr = int(mp->m_alloc_mxr[0]), minr = int(mp->m_alloc_mnr[0]);
    int slack = -1;
    xfs_btree_load_fix_slack(cur, &slack, 0);
    EXPECT_EQ(slack, maxr - (maxr + minr) / 2);
    slack = 10000;
    xfs_btree_load_fix_slack(cur, &slack, 0);
    EXPECT_EQ(slack, maxr - minr);
    struct { uint64_t records; uint32_t height; uint64_t blocks; } cases[] = {
        {0, 1, 1},                                     // an empty leaf as the root
        {uint64_t(maxr), 1, 1},
        {uint64_t(maxr) + 1, 2, 3},                    // two leaves and a root
        {uint64_t(maxr) * 3 - 1, 2, 4},
    };
    for (const auto &c : cases) {
        xfs_btree_load_plan plan{};
        plan.leaf_slack = plan.node_slack = 0;
        ASSERT_EQ(xfs_btree_load_compute_geometry(cur, &plan, c.records), 0);
        EXPECT_EQ(plan.btree_height, c.height) << c.records;
        EXPECT_EQ(plan.nr_blocks, c.blocks) << c.records;
    }
    // Leaves share the records evenly; the first ones take one more.
    xfs_btree_load_plan plan{};
    cur->bc_nlevels = 2;
    uint64_t avg, blocks, extra;
    xfs_btree_load_level_geometry(cur, &plan, 0, uint64_t(maxr) * 2 + 1, &avg, &blocks, &extra);
    EXPECT_EQ(blocks, 3u);
    EXPECT_EQ(avg * blocks + extra, uint64_t(maxr) * 2 + 1);
    xfs_btree_free_cursor(cur, 0);
    xfs_group_put(&pag->pag_group);
}

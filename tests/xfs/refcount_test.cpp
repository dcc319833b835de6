// Reference-count adjustments on a reflink fixture's reference-count btree,
// each case in its own transaction that is thrown away afterwards (the
// buffers are never marked for writing): tables of increases, decreases,
// pinned counts, the log-space stop, the shared-block search and the
// copy-on-write staging records, and a random run against a model of the
// count of every block (std::map) whose runs the btree must hold exactly.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <tuple>
#include <vector>

#include "fixture.h"
#include "ag/xfs_agf.h"
#include "session.h"
#include "format/xfs_ag.h"
#include "alloc/xfs_alloc.h"
#include "buffers/xfs_buf.h"
#include "trans/xfs_defer.h"
#include "alloc/xfs_extfree.h"
#include "format/xfs_mount.h"
#include "refcount/xfs_refcount.h"
#include "refcount/xfs_refcount_btree.h"
#include "trans/xfs_trans.h"

namespace {

using rec = std::tuple<uint32_t, uint32_t, uint32_t, uint32_t>;  // start, length, count, domain
constexpr uint32_t shared = xfs_refc_domain_shared, cow = xfs_refc_domain_cow;

int collect(xfs_btree_cur *, const xfs_refcount_irec *r, void *priv) {
    static_cast<std::vector<rec> *>(priv)->push_back({r->rc_startblock, r->rc_blockcount, r->rc_refcount, r->rc_domain});
    return 0;
}

class XfsRefcount : public ::testing::Test {
protected:
    lib_session s;
    xfs_mount *mp = nullptr;
    xfs_perag *pag = nullptr;
    xfs_trans *tp = nullptr;
    xfs_buf *agbp = nullptr;
    xfs_btree_cur *cur = nullptr;
    uint32_t base = 0;  // each case works above its own base block

    void SetUp() override {
        ASSERT_TRUE(s.open(xfs_fixture::image("rmap"), true));
        mp = &s.mp;
        // The cases expect no shared extents of the fixture's own in their
        // ranges; the kernel places the fixture's reflinked file in any AG.
        for (uint32_t agno = 1; agno < mp->m_sb.sb_agcount && !pag; agno++) {
            xfs_perag *candidate = to_perag(xfs_group_get(mp, agno, xg_type_ag));
            if (refcount_records(candidate) == 0)
                pag = candidate;
            else
                xfs_group_put(&candidate->pag_group);
        }
        ASSERT_NE(pag, nullptr) << "every AG but the first holds shared extents";
    }
    size_t refcount_records(xfs_perag *candidate) {
        xfs_buf *bp;
        EXPECT_EQ(xfs_alloc_read_agf(candidate, nullptr, 0, &bp), 0);
        xfs_btree_cur *c = xfs_refcountbt_cursor_new(mp, nullptr, bp, candidate);
        std::vector<rec> all;
        xfs_refcount_irec low{0, 0, 0, shared}, high{0x7FFFFFFF, 0, 0, cow};
        EXPECT_EQ(xfs_refcount_query_range(c, &low, &high, collect, &all), 0);
        xfs_btree_free_cursor(c, 0);
        xfslib_buf_release(bp);
        return all.size();
    }
    void TearDown() override {
        end();
        if (pag) xfs_group_put(&pag->pag_group);
    }

    void begin(uint32_t case_base) {
        end();
        base = case_base;
        ASSERT_EQ(xfslib_trans_alloc_rollable(mp, 0, &tp), 0);
        ASSERT_EQ(xfs_alloc_read_agf(pag, tp, 0, &agbp), 0);
        cur = xfs_refcountbt_cursor_new(mp, tp, agbp, pag);
        tp->t_log_res = 1 << 20;  // the session computes no reservations
    }
    // Throws the transaction away: nothing it changed is written.
    void end() {
        if (!tp) return;
        xfs_btree_free_cursor(cur, 0);
        cur = nullptr;
        xfs_defer_cancel(tp);
        for (list_head *l = tp->t_items.next; l != &tp->t_items; l = l->next) {
            xfs_log_item *lip = xfs_container_of(l, xfs_log_item, li_trans);
            lip->li_flags &= ~xfs_li_dirty;
            if (lip->li_type == xfs_li_buf) reinterpret_cast<xfs_buf_log_item *>(lip)->bli_flags &= ~xfs_bli_logged;
        }
        tp->t_flags &= ~(xfs_trans_dirty | xfs_trans_sb_dirty);
        xfslib_trans_cancel(tp);
        tp = nullptr;
    }

    // Records of this case's range, starts relative to the base.
    std::vector<rec> records() {
        std::vector<rec> all, out;
        xfs_refcount_irec low{0, 0, 0, shared}, high{0x7FFFFFFF, 0, 0, cow};
        EXPECT_EQ(xfs_refcount_query_range(cur, &low, &high, collect, &all), 0);
        for (auto [b, l, c, d] : all)
            if (b >= base && b < base + 500) out.push_back({b - base, l, c, d});
        return out;
    }
    // Each adjustment as in a transaction of its own (counters from zero),
    // unless the test keeps them.
    int adjust(uint32_t bno, uint32_t len, int adj, uint32_t *left = nullptr) {
        if (!left) cur->bc_refc.nr_ops = cur->bc_refc.shape_changes = 0;
        uint32_t agbno = base + bno;
        int error = xfs_refcount_adjust_extents(cur, &agbno, &len, adj);
        if (left) *left = len;
        return error;
    }
    int cow_adjust(uint32_t bno, uint32_t len, int adj) {
        return xfs_refcount_adjust_cow_extents(cur, base + bno, len, adj);
    }
    // Queued frees of this transaction, relative to the base.
    std::vector<std::pair<uint32_t, uint32_t>> frees() {
        std::vector<std::pair<uint32_t, uint32_t>> out;
        for (list_head *l = tp->t_dfops.next; l != &tp->t_dfops; l = l->next) {
            xfs_defer_pending *dfp = xfs_container_of(l, xfs_defer_pending, dfp_list);
            for (list_head *w = dfp->dfp_work.next; w != &dfp->dfp_work; w = w->next) {
                xfs_extfree_item *x = xfs_container_of(w, xfs_extfree_item, xefi_list);
                out.push_back({xfs_fsb_to_agbno(mp, x->xefi_startblock) - base, x->xefi_blockcount});
            }
        }
        return out;
    }
};

TEST_F(XfsRefcount, AdjustTable) {
    // Increase a range without records: one record of count 2.
    begin(100);
    ASSERT_EQ(adjust(0, 10, 1), 0);
    EXPECT_EQ(records(), (std::vector<rec>{{0, 10, 2, shared}}));
    // Then back down: the record goes, nothing is freed.
    ASSERT_EQ(adjust(0, 10, -1), 0);
    EXPECT_EQ(records(), std::vector<rec>{});
    EXPECT_TRUE(frees().empty());
    // Down once more: the blocks had one owner and are freed.
    ASSERT_EQ(adjust(0, 10, -1), 0);
    EXPECT_EQ(frees(), (std::vector<std::pair<uint32_t, uint32_t>>{{0, 10}}));

    // A neighbour of the same count merges: (0-9, 2) + (10-19) -> (0-19, 2).
    begin(600);
    ASSERT_EQ(adjust(0, 10, 1), 0);
    ASSERT_EQ(adjust(10, 10, 1), 0);
    EXPECT_EQ(records(), (std::vector<rec>{{0, 20, 2, shared}}));
    // The middle of a count-3 record: 3, 4, 3.
    ASSERT_EQ(adjust(0, 20, 1), 0);
    ASSERT_EQ(adjust(5, 5, 1), 0);
    EXPECT_EQ(records(), (std::vector<rec>{{0, 5, 3, shared}, {5, 5, 4, shared}, {10, 10, 3, shared}}));
    // Back down over the middle only: one record again.
    ASSERT_EQ(adjust(5, 5, -1), 0);
    EXPECT_EQ(records(), (std::vector<rec>{{0, 20, 3, shared}}));
    // A range over records and gaps.
    ASSERT_EQ(adjust(15, 10, 1), 0);
    EXPECT_EQ(records(), (std::vector<rec>{{0, 15, 3, shared}, {15, 5, 4, shared}, {20, 5, 2, shared}}));

    // A pinned count never changes.
    begin(1100);
    int stat;
    xfs_refcount_irec pinned{base + 10, 5, xfs_refc_count_max, shared};
    ASSERT_EQ(xfs_refcount_lookup_eq(cur, shared, pinned.rc_startblock, &stat), 0);
    ASSERT_EQ(xfs_refcount_insert(cur, &pinned, &stat), 0);
    ASSERT_EQ(adjust(10, 5, 1), 0);
    ASSERT_EQ(adjust(10, 5, -1), 0);
    EXPECT_EQ(records(), (std::vector<rec>{{10, 5, xfs_refc_count_max, shared}}));
}

TEST_F(XfsRefcount, LogSpaceStopsAnAdjustment) {
    begin(1600);
    for (uint32_t i = 0; i < 6; i++) ASSERT_EQ(adjust(i * 10, 5, 1), 0);  // five gaps between six records
    cur->bc_refc.nr_ops = 0;
    cur->bc_refc.shape_changes = 0;
    tp->t_log_res = 1;  // below any overhead: one step, then stop
    uint32_t left;
    ASSERT_EQ(adjust(0, 60, 1, &left), 0);
    EXPECT_GT(left, 0u);
    EXPECT_LT(left, 60u);
    EXPECT_EQ(cur->bc_refc.nr_ops, 1u);
}

TEST_F(XfsRefcount, FindShared) {
    begin(2100);
    ASSERT_EQ(adjust(10, 10, 1), 0);
    ASSERT_EQ(adjust(20, 10, 1), 0);
    ASSERT_EQ(adjust(20, 10, 1), 0);  // 10-19 count 2, 20-29 count 3: two records
    uint32_t fbno, flen;
    ASSERT_EQ(xfs_refcount_find_shared(cur, base, 100, &fbno, &flen, false), 0);
    EXPECT_EQ(std::make_pair(fbno - base, flen), std::make_pair(10u, 10u));
    ASSERT_EQ(xfs_refcount_find_shared(cur, base, 100, &fbno, &flen, true), 0);
    EXPECT_EQ(std::make_pair(fbno - base, flen), std::make_pair(10u, 20u));
    ASSERT_EQ(xfs_refcount_find_shared(cur, base + 12, 4, &fbno, &flen, true), 0);
    EXPECT_EQ(std::make_pair(fbno - base, flen), std::make_pair(12u, 4u));
    ASSERT_EQ(xfs_refcount_find_shared(cur, base + 40, 10, &fbno, &flen, true), 0);
    EXPECT_EQ(fbno, 0xFFFFFFFFu);
}

TEST_F(XfsRefcount, CopyOnWriteStaging) {
    begin(2600);
    ASSERT_EQ(adjust(0, 5, 1), 0);  // a shared record sorts before every staging one
    ASSERT_EQ(cow_adjust(10, 5, xfs_refcount_adjust_cow_alloc), 0);
    ASSERT_EQ(cow_adjust(15, 5, xfs_refcount_adjust_cow_alloc), 0);  // next to it: merged
    EXPECT_EQ(records(), (std::vector<rec>{{0, 5, 2, shared}, {10, 10, 1, cow}}));
    ASSERT_EQ(cow_adjust(12, 3, xfs_refcount_adjust_cow_free), 0);  // a sub-range
    EXPECT_EQ(records(), (std::vector<rec>{{0, 5, 2, shared}, {10, 2, 1, cow}, {15, 5, 1, cow}}));
    EXPECT_EQ(cow_adjust(30, 2, xfs_refcount_adjust_cow_free), -EFSCORRUPTED);  // nothing staged there
}

// ---- a random run against a model ------------------------------------------------------------

TEST_F(XfsRefcount, RandomRunMatchesModel) {
    begin(3100);
    std::mt19937 rng(34);
    std::map<uint32_t, uint32_t> count;  // block -> count above one
    int steps = 0;
    for (int step = 0; step < 3000; step++) {
        uint32_t bno = rng() % 300, len = 1 + rng() % 20;
        bool down = rng() % 2;
        if (down) {
            bool all = true;
            for (uint32_t b = bno; b < bno + len; b++) all = all && count.count(b);
            if (!all) continue;  // no frees: every block stays mapped
        }
        SCOPED_TRACE(testing::Message() << "step " << step << " bno " << bno << " len " << len << (down ? " down" : " up"));
        ASSERT_EQ(adjust(bno, len, down ? -1 : 1), 0) << step;
        for (uint32_t b = bno; b < bno + len; b++) {
            uint32_t c = (count.count(b) ? count[b] : 1) + (down ? -1 : 1);
            if (c > 1) count[b] = c; else count.erase(b);
        }
        std::vector<rec> want;
        for (auto [b, c] : count) {
            if (!want.empty()) {
                auto &[pb, pl, pc, pd] = want.back();
                if (pb + pl == b && pc == c) {
                    pl++;
                    continue;
                }
            }
            want.push_back({b, 1, c, shared});
        }
        ASSERT_EQ(records(), want) << step;
        EXPECT_TRUE(frees().empty());
        steps++;
        // Keep the leaf below a split: the btree blocks of this test are
        // never written.
        if (want.size() > 200) {
            for (auto [b, l, c, d] : want)
                for (uint32_t i = 1; i < c; i++) ASSERT_EQ(adjust(b, l, -1), 0);
            count.clear();
        }
    }
    EXPECT_GT(steps, 1000);
}

}  // namespace

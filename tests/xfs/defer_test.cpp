// The deferred-work engine with a kind of work made for the test: the
// order items and entries are finished in, where the chain rolls, items
// finished in several goes, paused and barrier entries, per-entry limits,
// cancellation on failure, moves, and the buffers and inodes a chain holds
// across its rolls. Transactions run on a read-only session and stay clean.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "fixture.h"
#include "session.h"
#include "buffers/xfs_buf.h"
#include "trans/xfs_defer.h"
#include "inode/xfs_inode.h"
#include "trans/xfs_trans.h"
#include "trans/xfs_trans_inode.h"
#include "base/xfs_util.h"

namespace {

struct fake_item {
    list_head link;
    int id;
    int again;           // times to answer -EAGAIN before finishing
    int error;           // finish answer once done
    std::vector<int> children;  // queued when the item finishes
};

// Transactions are told apart by a mark the finish step leaves in them (a
// freed transaction's memory may come back for its successor).
struct event {
    int id;
    int tp;
};
int generation;

std::vector<event> events;
std::vector<int> cancelled;
int cleanups;
int dirtying = -1;  // the item whose finish marks its transaction changed

fake_item *item_of(list_head *l) { return xfs_container_of(l, fake_item, link); }

int fake_finish(xfs_trans *tp, xfs_log_item *, list_head *l, void **);
void fake_cancel(list_head *l) {
    cancelled.push_back(item_of(l)->id);
    delete item_of(l);
}
void fake_cleanup(xfs_trans *, void *, int) { cleanups++; }

const xfs_defer_op_type fake_type = {"fake", 0, xfs_defer_no_intent, xfs_defer_no_abort, nullptr,
                                     fake_finish, fake_cleanup, fake_cancel, nullptr};
const xfs_defer_op_type single_type = {"single", 1, xfs_defer_no_intent, xfs_defer_no_abort, nullptr,
                                       fake_finish, nullptr, fake_cancel, nullptr};

xfs_defer_pending *queue(xfs_trans *tp, int id, int again = 0, int error = 0, std::vector<int> children = {},
                         const xfs_defer_op_type *ops = &fake_type) {
    fake_item *it = new fake_item{{}, id, again, error, std::move(children)};
    list_init(&it->link);
    return xfs_defer_queue_item(tp, &it->link, ops);
}

int fake_finish(xfs_trans *tp, xfs_log_item *, list_head *l, void **) {
    fake_item *it = item_of(l);
    if (!tp->t_icount_delta) {
        tp->t_icount_delta = 1;  // never applied: the superblock is not marked dirty
        generation++;
    }
    events.push_back({it->id, generation});
    if (it->id == dirtying) tp->t_flags |= xfs_trans_dirty;
    if (it->again > 0) {
        it->again--;
        return -EAGAIN;
    }
    for (int c : it->children) queue(tp, c);
    int error = it->error;
    delete it;
    return error;
}

int entries(xfs_trans *tp) {
    int n = 0;
    for (list_head *l = tp->t_dfops.next; l != &tp->t_dfops; l = l->next) n++;
    return n;
}

std::vector<int> ids() {
    std::vector<int> v;
    for (auto &e : events) v.push_back(e.id);
    return v;
}

// Number of distinct transactions the finished items ran in.
int transactions() {
    int n = 0;
    for (size_t i = 0; i < events.size(); i++)
        if (i == 0 || events[i].tp != events[i - 1].tp) n++;
    return n;
}

class XfsDefer : public ::testing::Test {
protected:
    lib_session s;
    xfs_trans *tp = nullptr;
    void SetUp() override {
        ASSERT_TRUE(s.open(xfs_fixture::image("v5"), true));
        events.clear();
        cancelled.clear();
        cleanups = 0;
        generation = 0;
        dirtying = -1;
        ASSERT_EQ(xfslib_trans_alloc_rollable(&s.mp, 0, &tp), 0);
    }
    void TearDown() override {
        if (tp) xfslib_trans_cancel(tp);
        EXPECT_EQ(xfs_defer_pending_cache->live, 0u);
    }
};

TEST_F(XfsDefer, NothingQueuedFinishesAtOnce) {
    xfs_trans *start = tp;
    EXPECT_EQ(xfs_defer_finish_all(&tp), 0);
    EXPECT_EQ(tp, start);
}

TEST_F(XfsDefer, OneEntryRunsInOrderWithoutRolling) {
    queue(tp, 1);
    queue(tp, 2);
    queue(tp, 3);
    EXPECT_EQ(entries(tp), 1);
    EXPECT_EQ(xfs_defer_finish_all(&tp), 0);
    EXPECT_EQ(ids(), (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(transactions(), 1);
    EXPECT_EQ(entries(tp), 0);
    EXPECT_EQ(cleanups, 1);
}

TEST_F(XfsDefer, FollowUpWorkRunsBeforeOlderEntries) {
    queue(tp, 1, 0, 0, {10, 11});
    xfs_defer_queue_barrier(tp);
    queue(tp, 2);
    EXPECT_EQ(xfs_defer_finish_all(&tp), 0);
    EXPECT_EQ(ids(), (std::vector<int>{1, 10, 11, 2}));
    // One roll before each entry after the first: 1 | 10 11 | barrier | 2.
    EXPECT_EQ(transactions(), 3);
}

TEST_F(XfsDefer, TwoEntriesRollOnceBetweenThem) {
    queue(tp, 1);
    xfs_defer_queue_barrier(tp);
    xfs_defer_queue_barrier(tp);  // two barriers in a row are one
    queue(tp, 2);
    EXPECT_EQ(entries(tp), 3);
    EXPECT_EQ(xfs_defer_finish_all(&tp), 0);
    EXPECT_EQ(ids(), (std::vector<int>{1, 2}));
    EXPECT_EQ(transactions(), 2);
}

TEST_F(XfsDefer, PartlyDoneItemIsRetriedAfterEachRoll) {
    queue(tp, 1, 2, 0, {20});
    queue(tp, 2, 0, 0, {}, &single_type);
    EXPECT_EQ(xfs_defer_finish_all(&tp), 0);
    EXPECT_EQ(ids(), (std::vector<int>{1, 1, 1, 20, 2}));
    for (int i = 1; i < 4; i++) EXPECT_NE(events[i].tp, events[i - 1].tp) << i;
    EXPECT_NE(events[4].tp, events[3].tp);
    EXPECT_TRUE(cancelled.empty());
}

TEST_F(XfsDefer, PausedEntryStaysQueuedAndTakesNoItems) {
    xfs_defer_pending *p = queue(tp, 1);
    xfs_defer_item_pause(tp, p);
    xfs_defer_pending *q = queue(tp, 2);
    EXPECT_NE(p, q);
    EXPECT_EQ(xfs_defer_finish_all(&tp), 0);
    EXPECT_EQ(ids(), (std::vector<int>{2}));
    ASSERT_EQ(entries(tp), 1);
    EXPECT_EQ(xfs_container_of(tp->t_dfops.prev, xfs_defer_pending, dfp_list), p);
    xfs_defer_item_unpause(tp, p);
    EXPECT_EQ(xfs_defer_finish_all(&tp), 0);
    EXPECT_EQ(ids(), (std::vector<int>{2, 1}));
}

TEST_F(XfsDefer, PerEntryLimits) {
    queue(tp, 1, 0, 0, {}, &single_type);
    queue(tp, 2, 0, 0, {}, &single_type);
    EXPECT_EQ(entries(tp), 2);
    queue(tp, 3);
    queue(tp, 4);
    EXPECT_EQ(entries(tp), 3);
    EXPECT_EQ(xfs_defer_finish_all(&tp), 0);
    EXPECT_EQ(ids(), (std::vector<int>{1, 2, 3, 4}));
}

TEST_F(XfsDefer, FailureCancelsEverythingLeft) {
    queue(tp, 1);
    queue(tp, 2, 0, -EIO);
    queue(tp, 3);
    xfs_defer_pending *p = queue(tp, 9, 0, 0, {}, &single_type);
    xfs_defer_item_pause(tp, p);
    xfs_defer_queue_barrier(tp);
    queue(tp, 4);
    EXPECT_EQ(xfs_defer_finish_all(&tp), -EIO);
    EXPECT_EQ(ids(), (std::vector<int>{1, 2}));
    std::vector<int> c = cancelled;
    std::sort(c.begin(), c.end());
    EXPECT_EQ(c, (std::vector<int>{3, 4, 9}));
    EXPECT_EQ(entries(tp), 0);
    EXPECT_FALSE(tp->t_flags & xfs_trans_dirty);
}

// A step that changed something was committed by the roll before the
// failing one: the half-done chain must not be cancelled as clean.
TEST_F(XfsDefer, FailureAfterAChangedStepLeavesTheChainDirty) {
    dirtying = 1;
    queue(tp, 1);
    xfs_defer_queue_barrier(tp);
    queue(tp, 2, 0, -EIO);
    EXPECT_EQ(xfs_defer_finish_all(&tp), -EIO);
    EXPECT_EQ(transactions(), 2);
    EXPECT_TRUE(tp->t_flags & xfs_trans_dirty);
    tp->t_flags &= ~xfs_trans_dirty;  // the session is read-only: nothing to lose
}

TEST_F(XfsDefer, FinishClearsLowSpaceModeAndMoveKeepsOrder) {
    queue(tp, 1);
    tp->t_flags |= xfs_trans_lowmode;
    EXPECT_EQ(xfs_defer_finish(&tp), 0);
    EXPECT_FALSE(tp->t_flags & xfs_trans_lowmode);
    xfs_trans *other;
    ASSERT_EQ(xfslib_trans_alloc_rollable(&s.mp, 0, &other), 0);
    xfs_defer_pending *mine = queue(tp, 5);
    xfs_defer_pending *theirs = queue(other, 6);
    other->t_flags |= xfs_trans_lowmode;
    xfs_defer_move(tp, other);
    EXPECT_EQ(xfs_container_of(tp->t_dfops.next, xfs_defer_pending, dfp_list), theirs);
    EXPECT_EQ(xfs_container_of(tp->t_dfops.prev, xfs_defer_pending, dfp_list), mine);
    EXPECT_TRUE(tp->t_flags & xfs_trans_lowmode);
    EXPECT_FALSE(other->t_flags & xfs_trans_lowmode);
    xfslib_trans_cancel(other);
    EXPECT_EQ(xfs_defer_finish_all(&tp), 0);
    EXPECT_EQ(ids(), (std::vector<int>{1, 6, 5}));
}

// Held buffers and inodes follow the chain from roll to roll.
TEST_F(XfsDefer, HeldResourcesCrossRolls) {
    xfs_mount *mp = &s.mp;
    xfs_buf *a, *b, *c;
    xfs_buf_map m[3] = {{xfs_agb_to_daddr(mp, 1, 20), 8}, {xfs_agb_to_daddr(mp, 1, 21), 8},
                        {xfs_agb_to_daddr(mp, 1, 22), 8}};
    ASSERT_EQ(xfslib_trans_read_buf_map(mp, tp, mp->m_ddev_targp, &m[0], 1, 0, &a, nullptr), 0);
    ASSERT_EQ(xfslib_trans_read_buf_map(mp, tp, mp->m_ddev_targp, &m[1], 1, 0, &b, nullptr), 0);
    xfslib_trans_hold_buf(tp, a);
    xfslib_trans_hold_buf(tp, b);
    xfs_defer_held held;
    EXPECT_EQ(xfs_defer_hold_resources(&held, tp), 0);
    EXPECT_EQ(held.dr_bufs, 2u);
    EXPECT_EQ(held.dr_inos, 0u);
    ASSERT_EQ(xfslib_trans_read_buf_map(mp, tp, mp->m_ddev_targp, &m[2], 1, 0, &c, nullptr), 0);
    xfslib_trans_hold_buf(tp, c);
    EXPECT_EQ(xfs_defer_hold_resources(&held, tp), -EFSCORRUPTED);  // three held buffers
    xfslib_trans_unhold_buf(tp, c);
    xfslib_trans_release_buf(tp, c);
    // The hold marked the buffers dirty; they are clean again for the test.
    for (xfs_buf *bp : {a, b}) {
        bp->b_log_item->bli_item.li_flags &= ~xfs_li_dirty;
        bp->b_log_item->bli_flags &= ~xfs_bli_logged;
    }
    tp->t_flags &= ~xfs_trans_dirty;
    queue(tp, 1);
    xfs_defer_queue_barrier(tp);
    queue(tp, 2);
    EXPECT_EQ(xfs_defer_finish_all(&tp), 0);
    EXPECT_EQ(ids(), (std::vector<int>{1, 2}));
    EXPECT_EQ(transactions(), 2);
    EXPECT_EQ(a->b_trans, tp);
    EXPECT_EQ(b->b_trans, tp);
    EXPECT_TRUE(a->b_log_item->bli_flags & xfs_bli_hold);
    // Dirty after the rolls: the buffers are handed back without a write.
    for (xfs_buf *bp : {a, b}) {
        bp->b_log_item->bli_item.li_flags &= ~xfs_li_dirty;
        bp->b_log_item->bli_flags &= ~(xfs_bli_logged | xfs_bli_hold);
        xfslib_trans_release_buf(tp, bp);
    }
    tp->t_flags &= ~xfs_trans_dirty;
}

}  // namespace

// The in-core extent tree against a model: random insertions, removals and
// updates (splits, merges, root growth and collapse) keep every walk,
// lookup and cursor answer equal to a sorted list of the same mappings;
// plus the shapes the tree must take at its edges.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <vector>

#include "btree/xfs_btree.h"
#include "inode/xfs_inode.h"
#include "inode/xfs_inode_fork.h"

namespace {

using model = std::map<uint64_t, xfs_bmbt_irec>;

xfs_bmbt_irec mapping(uint64_t off, uint64_t len, uint64_t start = 1000, int state = 0) {
    return xfs_bmbt_irec{off, start, len, state};
}

bool same(const xfs_bmbt_irec &a, const xfs_bmbt_irec &b) {
    return a.br_startoff == b.br_startoff && a.br_startblock == b.br_startblock &&
           a.br_blockcount == b.br_blockcount && a.br_state == b.br_state;
}

struct tree {
    xfs_inode ip{};
    xfs_ifork *ifp = &ip.i_df;
    ~tree() { xfs_iext_destroy(ifp); }

    void append(const xfs_bmbt_irec &m) {
        xfs_iext_cursor cur;
        xfs_iext_last(ifp, &cur);
        xfs_iext_next(ifp, &cur);
        xfs_iext_insert(&ip, &cur, &m, 0);
    }
    // Records walked forward, with the leaf each one sits in.
    std::vector<std::pair<xfs_iext_leaf *, xfs_bmbt_irec>> walk() {
        std::vector<std::pair<xfs_iext_leaf *, xfs_bmbt_irec>> out;
        xfs_iext_cursor cur;
        xfs_bmbt_irec got;
        for (xfs_iext_first(ifp, &cur); xfs_iext_get_extent(ifp, &cur, &got); xfs_iext_next(ifp, &cur))
            out.push_back({cur.leaf, got});
        return out;
    }
    std::vector<size_t> leaf_sizes() {
        std::vector<size_t> sizes;
        xfs_iext_leaf *last = nullptr;
        for (auto &[leaf, m] : walk()) {
            if (leaf != last) sizes.push_back(0);
            last = leaf;
            sizes.back()++;
        }
        return sizes;
    }
};

// Every answer of the tree equals the model's.
void check(tree &t, const model &m, std::mt19937_64 &rng) {
    ASSERT_EQ(xfs_iext_count(t.ifp), m.size());
    auto fwd = t.walk();
    ASSERT_EQ(fwd.size(), m.size());
    size_t i = 0;
    for (auto &[off, want] : m) ASSERT_TRUE(same(fwd[i++].second, want)) << "forward walk at " << off;
    xfs_iext_cursor cur;
    xfs_bmbt_irec got;
    auto it = m.rbegin();
    for (xfs_iext_last(t.ifp, &cur); xfs_iext_get_extent(t.ifp, &cur, &got); xfs_iext_prev(t.ifp, &cur)) {
        ASSERT_NE(it, m.rend());
        ASSERT_TRUE(same(got, it->second));
        ++it;
    }
    ASSERT_EQ(it, m.rend());
    uint64_t end = m.empty() ? 100 : m.rbegin()->first + 200;
    for (int k = 0; k < 40; k++) {
        uint64_t off = rng() % end;
        auto next = m.upper_bound(off);
        const xfs_bmbt_irec *want = nullptr;
        if (next != m.begin()) {
            auto prev = std::prev(next);
            if (prev->first + prev->second.br_blockcount > off) want = &prev->second;
        }
        if (!want && next != m.end()) want = &next->second;
        bool found = xfs_iext_lookup_extent(&t.ip, t.ifp, off, &cur, &got);
        ASSERT_EQ(found, want != nullptr) << "lookup " << off;
        if (want) { ASSERT_TRUE(same(got, *want)) << "lookup " << off; }
        // The mapping holding off - 1 or the last one before off.
        uint64_t e = off + 1, before_end = e;
        const xfs_bmbt_irec *bwant = nullptr;
        auto b = m.upper_bound(off);
        if (b != m.begin()) bwant = &std::prev(b)->second;
        found = xfs_iext_lookup_extent_before(&t.ip, t.ifp, &before_end, &cur, &got);
        ASSERT_EQ(found, bwant != nullptr) << "before " << e;
        if (bwant) {
            ASSERT_TRUE(same(got, *bwant));
            uint64_t bend = bwant->br_startoff + bwant->br_blockcount;
            ASSERT_EQ(before_end, bend > off ? e : bend);
        }
    }
}

}  // namespace

TEST(XfsIextTree, RandomChangesAgreeWithModel) {
    for (uint64_t seed : {1, 2, 3, 4}) {
        std::mt19937_64 rng(seed);
        tree t;
        model m;
        // Mappings live in slots of 100 file blocks, each starting in the
        // first 30 of its slot and 1 to 60 long; the model is keyed by start.
        const uint64_t slots = seed == 4 ? 40 : 3000;
        int tallest = 0;
        for (int step = 0; step < 6000; step++) {
            uint64_t slot = rng() % slots, off = slot * 100;
            unsigned op = rng() % 10;
            // Grow while small, then churn, then shrink to empty.
            bool grow_phase = step < 3000, shrink_phase = step >= 4500;
            xfs_iext_cursor cur;
            xfs_bmbt_irec got;
            auto in_slot = m.lower_bound(off);
            bool taken = in_slot != m.end() && in_slot->first < off + 100;
            if (!taken && !shrink_phase && (grow_phase ? op < 8 : op < 4)) {
                xfs_bmbt_irec n = mapping(off + rng() % 30, 1 + rng() % 60, rng() & ((uint64_t(1) << 52) - 1),
                                          int(rng() & 1));
                xfs_iext_lookup_extent(&t.ip, t.ifp, n.br_startoff, &cur, &got);
                xfs_iext_insert(&t.ip, &cur, &n, 0);
                ASSERT_TRUE(xfs_iext_get_extent(t.ifp, &cur, &got));
                ASSERT_TRUE(same(got, n));
                m[n.br_startoff] = n;
            } else if (!m.empty()) {
                auto it = m.lower_bound(off);
                if (it == m.end()) it = m.begin();
                ASSERT_TRUE(xfs_iext_lookup_extent(&t.ip, t.ifp, it->second.br_startoff, &cur, &got));
                ASSERT_TRUE(same(got, it->second));
                if (op % 3 == 0 && !shrink_phase) {
                    uint64_t slot_start = it->first / 100 * 100;
                    xfs_bmbt_irec n = mapping(slot_start + rng() % 30, 1 + rng() % 60, rng() % 100000, 0);
                    xfs_iext_update_extent(&t.ip, 0, &cur, &n);
                    m.erase(it);
                    m[n.br_startoff] = n;
                } else {
                    xfs_iext_remove(&t.ip, &cur, 0);
                    auto next = m.erase(it);
                    if (next == m.end()) {
                        ASSERT_FALSE(xfs_iext_get_extent(t.ifp, &cur, &got));
                    } else {
                        ASSERT_TRUE(xfs_iext_get_extent(t.ifp, &cur, &got));
                        ASSERT_TRUE(same(got, next->second));
                    }
                }
            }
            tallest = std::max(tallest, int(t.ifp->if_height));
            if (step % 97 == 0 || step == 5999) {
                check(t, m, rng);
                if (HasFatalFailure()) return;
            }
        }
        EXPECT_GE(tallest, seed == 4 ? 2 : 3);  // nodes split and merge too
        while (!m.empty()) {
            xfs_iext_cursor cur;
            xfs_iext_first(t.ifp, &cur);
            xfs_iext_remove(&t.ip, &cur, 0);
            m.erase(m.begin());
        }
        EXPECT_EQ(t.ifp->if_height, 0);
        EXPECT_EQ(t.ifp->if_data, nullptr);
    }
}

TEST(XfsIextTree, RootLeafGrowsThenSplits) {
    tree t;
    for (uint64_t i = 0; i < 15; i++) {
        t.append(mapping(i * 10, 5));
        EXPECT_EQ(t.ifp->if_height, 1);
        EXPECT_EQ(t.ifp->if_bytes, int64_t(16 * (i + 1)));
    }
    t.append(mapping(150, 5));
    EXPECT_EQ(t.ifp->if_height, 2);
    EXPECT_EQ(t.leaf_sizes(), (std::vector<size_t>{15, 1}));
    // Inserting at position 3 of a full leaf: 9 records left, 7 right.
    tree u;
    for (uint64_t i = 0; i < 15; i++) u.append(mapping(i * 10, 5));
    xfs_iext_cursor cur;
    xfs_bmbt_irec got, n = mapping(27, 2);
    ASSERT_TRUE(xfs_iext_lookup_extent(&u.ip, u.ifp, 27, &cur, &got));
    EXPECT_EQ(cur.pos, 3);
    xfs_iext_insert(&u.ip, &cur, &n, 0);
    EXPECT_EQ(u.leaf_sizes(), (std::vector<size_t>{9, 7}));
    ASSERT_TRUE(xfs_iext_get_extent(u.ifp, &cur, &got));
    EXPECT_EQ(got.br_startoff, 27u);
}

TEST(XfsIextTree, LookupsAcrossLeavesAndEnds) {
    tree t;
    for (uint64_t i = 0; i < 40; i++) t.append(mapping(i * 10, 5));
    xfs_iext_cursor cur;
    xfs_bmbt_irec got;
    // A hole at the end of the first leaf answers the next leaf's first mapping.
    ASSERT_TRUE(xfs_iext_lookup_extent(&t.ip, t.ifp, 146, &cur, &got));
    EXPECT_EQ(got.br_startoff, 150u);
    EXPECT_FALSE(xfs_iext_lookup_extent(&t.ip, t.ifp, 395, &cur, &got));
    uint64_t end = 22;
    ASSERT_TRUE(xfs_iext_lookup_extent_before(&t.ip, t.ifp, &end, &cur, &got));
    EXPECT_EQ(got.br_startoff, 20u);
    EXPECT_EQ(end, 22u);
    end = 28;
    ASSERT_TRUE(xfs_iext_lookup_extent_before(&t.ip, t.ifp, &end, &cur, &got));
    EXPECT_EQ(got.br_startoff, 20u);
    EXPECT_EQ(end, 25u);
    // Stepping back from the first record leaves an invalid cursor.
    xfs_iext_first(t.ifp, &cur);
    xfs_iext_prev(t.ifp, &cur);
    EXPECT_EQ(cur.pos, -1);
    EXPECT_FALSE(xfs_iext_get_extent(t.ifp, &cur, &got));
}

TEST(XfsIextTree, RemovalsMergeAndCollapse) {
    tree t;
    for (uint64_t i = 0; i < 30; i++) t.append(mapping(i * 10, 5));
    EXPECT_EQ(t.leaf_sizes(), (std::vector<size_t>{15, 15}));
    // Down to 6 in the second leaf: still 21 in all, too many to merge.
    xfs_iext_cursor cur;
    xfs_bmbt_irec got;
    for (int i = 0; i < 9; i++) {
        ASSERT_TRUE(xfs_iext_lookup_extent(&t.ip, t.ifp, 150, &cur, &got));
        xfs_iext_remove(&t.ip, &cur, 0);
    }
    EXPECT_EQ(t.leaf_sizes(), (std::vector<size_t>{15, 6}));
    for (int i = 0; i < 9; i++) {
        xfs_iext_first(t.ifp, &cur);
        xfs_iext_remove(&t.ip, &cur, 0);
    }
    // The first leaf fell to 6 and took the other's 6: one leaf, root collapsed.
    EXPECT_EQ(t.leaf_sizes(), (std::vector<size_t>{12}));
    EXPECT_EQ(t.ifp->if_height, 1);
    while (xfs_iext_count(t.ifp)) {
        xfs_iext_first(t.ifp, &cur);
        xfs_iext_remove(&t.ip, &cur, 0);
    }
    EXPECT_EQ(t.ifp->if_height, 0);
}

TEST(XfsIextTree, PackingKeepsEveryField) {
    tree t;
    xfs_bmbt_irec m = mapping((uint64_t(1) << 54) - 1, 0x1FFFFF, (uint64_t(1) << 52) - 3, 1);
    t.append(m);
    t.append(mapping(0, 1, 1025, 0));  // appended after the first: order is the caller's
    auto w = t.walk();
    ASSERT_EQ(w.size(), 2u);
    EXPECT_TRUE(same(w[0].second, m));
    EXPECT_EQ(w[1].second.br_startblock, 1025u);
}

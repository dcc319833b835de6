// Range-state tree: random set/clear/swap sequences compared with a byte
// model (the tree must stay minimal: no empty states, no touching states with
// equal bits), queries against the model, and the named boundary cases.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "kernel-shared/extent-io-tree.h"

namespace {

// Offsets run from 0 to 299. The small space makes random ranges overlap, touch and split often.
constexpr int span = 300;

// The destructor empties the tree, so its states are released even when an ASSERT leaves the test
// early.
struct tree_fixture {
    extent_io_tree tree;
    tree_fixture() { extent_io_tree_setup(nullptr, &tree, 0); }
    ~tree_fixture() { extent_io_tree_empty(&tree); }

    // An in-order walk, so states come out by ascending start. The pointers belong to the tree and
    // may go stale with the next change to it.
    std::vector<extent_state *> states() {
        std::vector<extent_state *> v;
        for (rbtree_node *n = rbtree_first(&tree.state); n; n = rbtree_next(n))
            v.push_back(rbtree_entry(n, extent_state, rb_node));
        return v;
    }
};

}  // namespace

TEST(BtrfsExtentIoTree, RandomOperationsMatchByteModel) {
    // The fixed seed repeats the same sequence on every run, so a failure can be reproduced.
    std::mt19937 rng(1234);
    const uint32_t pool[] = {0x01, 0x02, 0x08, 0x10, 0x20, 0x400};
    for (int run = 0; run < 20; run++) {
        tree_fixture f;
        std::vector<uint32_t> model(span, 0);
        for (int op = 0; op < 200; op++) {
            uint64_t a = rng() % span, b = rng() % span;
            // Both ends are inclusive, so a equal to b is a valid range of one byte.
            if (a > b) std::swap(a, b);
            uint32_t bits = pool[rng() % 6] | ((rng() & 1) ? pool[rng() % 6] : 0);
            // The redraw below always finishes: bits holds at most two of the six pool values.
            uint32_t bits2 = pool[rng() % 6];
            while (bits2 & bits) bits2 = pool[rng() % 6];  // swap's new states get only the set bits
            switch (rng() % 3) {
            case 0:
                ASSERT_EQ(mark_extent_bits(&f.tree, a, b, bits, nullptr), 0);
                for (uint64_t i = a; i <= b; i++) model[i] |= bits;
                break;
            case 1: {
                clear_extent_bits(&f.tree, a, b, bits);
                // Clearing delalloc takes noreserve with it, and the model has to copy that: bits
                // 0x10 clears 0x410.
                uint32_t cleared = bits | ((bits & extent_delalloc) ? extent_noreserve : 0);
                for (uint64_t i = a; i <= b; i++) model[i] &= ~cleared;
                break;
            }
            default:
                ASSERT_EQ(swap_extent_bits(&f.tree, a, b, bits, bits2, nullptr), 0);
                // For example 0x03 with bits 0x08 and bits2 0x02 becomes 0x0B, then 0x09.
                for (uint64_t i = a; i <= b; i++) model[i] = (model[i] | bits) & ~bits2;
                break;
            }
        }
        // Rebuilds the byte view from the tree. Bytes that no state covers stay 0, which must
        // equal a model byte without bits.
        std::vector<uint32_t> seen(span, 0);
        extent_state *prev = nullptr;
        for (extent_state *s : f.states()) {
            ASSERT_LE(s->start, s->end);
            // An ASSERT, because s->end bounds the writes into seen below.
            ASSERT_LT(s->end, uint64_t(span));
            EXPECT_NE(s->state, 0u) << "empty state left behind";
            if (prev) {
                EXPECT_GT(s->start, prev->end);
                // Touching states are fine while their bits differ: [0,9] with 0x01 beside [10,19]
                // with 0x02 must stay two states.
                EXPECT_FALSE(prev->end + 1 == s->start && prev->state == s->state) << "unmerged neighbours";
            }
            for (uint64_t i = s->start; i <= s->end; i++) seen[i] = s->state;
            prev = s;
        }
        ASSERT_EQ(seen, model) << "run " << run;

        // Queries against the model.
        for (int q = 0; q < 50; q++) {
            uint64_t a = rng() % span, b = rng() % span;
            if (a > b) std::swap(a, b);
            uint32_t bits = pool[rng() % 6];
            // The flag of range_has_bits picks the question: 0 asks whether some byte has the bit,
            // 1 whether the whole range has it, so a single gap makes the answer 0.
            bool any = false, all = true;
            uint64_t count = 0, first = ~uint64_t(0);
            for (uint64_t i = a; i <= b; i++) {
                if (model[i] & bits) any = true;
                else all = false;
                if ((model[i] & bits) == bits) {
                    count++;
                    if (first == ~uint64_t(0)) first = i;
                }
            }
            EXPECT_EQ(range_has_bits(&f.tree, a, b, bits, 0, nullptr), any ? 1 : 0);
            EXPECT_EQ(range_has_bits(&f.tree, a, b, bits, 1, nullptr), all ? 1 : 0);
            // start is input and output: it goes in as the lower bound and comes back as the first
            // counted byte, which is checked only when something was counted.
            uint64_t start = a;
            EXPECT_EQ(count_range_bits(&f.tree, &start, b, ~uint64_t(0), bits, 0, nullptr), count);
            if (count) {
                EXPECT_EQ(start, first);
            }
            uint64_t fs = 0, fe = 0;
            int r = first_extent_with_bits(&f.tree, a, &fs, &fe, bits, nullptr);
            // This search has no upper bound, so the model is scanned to span and not to b. The
            // reported range need only contain the first hit: with a state [10,40] and a = 20, a
            // start of 10 is accepted.
            uint64_t want = a;
            while (want < span && !(model[want] & bits)) want++;
            if (want == span) {
                EXPECT_EQ(r, 1);
            } else {
                ASSERT_EQ(r, 0);
                EXPECT_LE(fs, want);
                EXPECT_GE(fe, want);
            }
        }
    }
}

TEST(BtrfsExtentIoTree, MergeSplitAndControlBits) {
    tree_fixture f;
    mark_extent_bits(&f.tree, 0, 99, extent_dirty, nullptr);
    mark_extent_bits(&f.tree, 100, 199, extent_dirty, nullptr);
    ASSERT_EQ(f.states().size(), 1u) << "adjacent dirty ranges merge";
    mark_extent_bits(&f.tree, 300, 399, extent_locked, nullptr);
    mark_extent_bits(&f.tree, 400, 499, extent_locked, nullptr);
    ASSERT_EQ(f.states().size(), 3u) << "locked states never merge";
    // Cuts a hole in the merged [0,199], leaving [0,49] and [60,199], so three states become four.
    clear_extent_bits(&f.tree, 50, 59, extent_dirty);
    auto s = f.states();
    ASSERT_EQ(s.size(), 4u);
    EXPECT_EQ(s[0]->end, 49u);
    EXPECT_EQ(s[1]->start, 60u);
    mark_extent_bits(&f.tree, 600, 699, extent_delalloc | extent_noreserve | 0x100 | 0x1000, nullptr);
    EXPECT_EQ(f.states().back()->state, extent_delalloc | extent_noreserve) << "control bits are not stored";
    // Nothing is left on [600,699] after this, so the state itself goes and [400,499] is last
    // again.
    clear_extent_bits(&f.tree, 600, 699, extent_delalloc);
    EXPECT_EQ(f.states().back()->start, 400u) << "clearing 0x10 also clears 0x400";
    __clear_extent_bit(&f.tree, 0, ~uint64_t(0), extent_clear_all_bits, nullptr, nullptr);
    EXPECT_TRUE(f.states().empty());
}

TEST(BtrfsExtentIoTree, ExclusiveLockConflicts) {
    tree_fixture f;
    ASSERT_EQ(mark_extent_bits(&f.tree, 100, 199, extent_locked, nullptr), 0);
    uint64_t failed = 0;
    extent_state *failed_state = nullptr;
    // Locking is exclusive: a byte that already has the bit fails the call, which reports where
    // the conflict starts and hands out that state.
    EXPECT_EQ(__mark_extent_bits(&f.tree, 100, 150, extent_locked, &failed, &failed_state, nullptr, nullptr), -17);
    EXPECT_EQ(failed, 100u);
    ASSERT_NE(failed_state, nullptr);
    EXPECT_EQ(failed_state->start, 100u);
    // Drops the caller's reference only; the lock stays in the tree, as the next call runs into it
    // at 100.
    free_extent_state(failed_state);
    // Takes [0,99], then meets the lock at 100 and has to give the first part back. The try
    // variant returns 0 for failure and 1 for success, unlike the negative error of
    // lock_extent_range.
    EXPECT_EQ(try_lock_extent_range(&f.tree, 0, 150, nullptr), 0);
    EXPECT_EQ(range_has_bits(&f.tree, 0, 99, extent_locked, 0, nullptr), 0) << "the part before the conflict is undone";
    EXPECT_EQ(try_lock_extent_range(&f.tree, 200, 250, nullptr), 1);
    // Conflicts on byte 250 alone, the inclusive end of the range locked just above.
    EXPECT_EQ(lock_extent_range(&f.tree, 250, 260, nullptr), -17);
}

TEST(BtrfsExtentIoTree, SearchesWithoutBitsRunsAndContiguousCounts) {
    tree_fixture f;
    uint64_t s = 1, e = 1;
    first_extent_without_bits(&f.tree, 0, &s, &e, extent_dirty);
    EXPECT_EQ(s, 0u);
    EXPECT_EQ(e, ~uint64_t(0));
    mark_extent_bits(&f.tree, 0, 99, extent_dirty, nullptr);
    mark_extent_bits(&f.tree, 200, 299, extent_dirty, nullptr);
    first_extent_without_bits(&f.tree, 0, &s, &e, extent_dirty);
    EXPECT_EQ(s, 100u);
    EXPECT_EQ(e, 199u);
    // Starts inside the second dirty range, so the answer begins after its end and, with nothing
    // behind it, is open-ended.
    first_extent_without_bits(&f.tree, 250, &s, &e, extent_dirty);
    EXPECT_EQ(s, 300u);
    EXPECT_EQ(e, ~uint64_t(0));
    uint64_t start = 0;
    EXPECT_EQ(count_range_bits(&f.tree, &start, 299, ~uint64_t(0), extent_dirty, 1, nullptr), 100u)
        << "contiguous count stops at the gap";
    testing::internal::CaptureStderr();
    start = 50;
    // The end, 10, lies before the start, 50: the call warns and counts nothing.
    EXPECT_EQ(count_range_bits(&f.tree, &start, 10, ~uint64_t(0), extent_dirty, 0, nullptr), 0u);
    // The expected text includes a source path and line number, so it must be kept in step with
    // what count_range_bits prints.
    EXPECT_NE(testing::internal::GetCapturedStderr().find("btrfs/kernel-shared/extent-io-tree.c:1577: count_range_bits: "
                                                          "Warning: assertion `search_end < cur_start` failed"),
              std::string::npos);
    EXPECT_EQ(first_contiguous_extent_with_bits(&f.tree, 0, &s, &e, extent_dirty), 0);
    EXPECT_EQ(e, 99u);

    // Three adjoining states that stay separate because their bits differ. The run starting from
    // 1050 reaches back to 1000, passes over the extra dirty bit and ends before the boundary
    // state.
    mark_extent_bits(&f.tree, 1000, 1099, extent_delalloc, nullptr);
    mark_extent_bits(&f.tree, 1100, 1199, extent_delalloc | extent_dirty, nullptr);
    mark_extent_bits(&f.tree, 1200, 1299, extent_delalloc | extent_boundary, nullptr);
    extent_state *cached = nullptr;
    start = 1050;
    uint64_t end = 0;
    EXPECT_TRUE(find_bit_run(&f.tree, &start, &end, ~uint64_t(0), &cached));
    EXPECT_EQ(start, 1000u);
    EXPECT_EQ(end, 1199u) << "the run stops at the boundary state";
    free_extent_state(cached);
    start = 5000;
    // Without a run, end is still written, as the largest offset.
    EXPECT_FALSE(find_bit_run(&f.tree, &start, &end, ~uint64_t(0), nullptr));
    EXPECT_EQ(end, ~uint64_t(0));
}

TEST(BtrfsExtentIoTree, ChangeRecordCountsChangedBytes) {
    tree_fixture f;
    extent_changeset cs = {};
    // The list must be set up before the first recorded change.
    ulist_setup(&cs.range_changed);
    mark_extent_bits(&f.tree, 0, 9, extent_dirty, nullptr);
    mark_extent_bits_recorded(&f.tree, 0, 19, extent_dirty, &cs);
    EXPECT_EQ(cs.bytes_changed, 10u) << "only bytes that lacked the bit";
    clear_extent_bits_recorded(&f.tree, 5, 7, extent_dirty, &cs);
    // The record adds up across calls and counts clears as well: 10 bytes set in [10,19] plus 3
    // cleared in [5,7], held as two ranges.
    EXPECT_EQ(cs.bytes_changed, 13u);
    EXPECT_EQ(cs.range_changed.nnodes, 2u);
    ulist_reset(&cs.range_changed);
}

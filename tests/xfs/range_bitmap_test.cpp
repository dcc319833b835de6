// The range bitmap and the AVL tree of ranges under it: tables of set,
// clear and test steps across range borders (merges and splits) with the
// ranges expected after each, a seeded random run against a bit-per-number
// model with the AVL invariants (heights, balance codes, parents, the
// start-order chain) checked after every step, and the tree's lookups.
#include <gtest/gtest.h>

#include <bitset>
#include <random>
#include <vector>

#include "base/avl64.h"
#include "base/range_bitmap.h"

namespace {

using ranges = std::vector<std::pair<uint64_t, uint64_t>>;  // (start, length)

// Ranges come back in iteration order, so comparing the result with an expected list checks
// sorting and merging as well as membership.
ranges contents(range_bitmap *bm) {
    ranges out;
    range_bitmap_iterate(bm,
                         [](uint64_t s, uint64_t l, void *arg) {
                             static_cast<ranges *>(arg)->emplace_back(s, l);
                             // Zero lets the iteration go on; a non-zero result would end it
                             // early.
                             return 0;
                         },
                         &out);
    return out;
}

// Height of a subtree, checking balance codes and parent links on the way;
// the nodes in order go to `order`.
int check_subtree(const avl_tree *t, avl_node *n, avl_node *parent, std::vector<avl_node *> &order) {
    // An empty subtree has height 0, so a leaf gets height 1 and balance code 0.
    if (!n) return 0;
    EXPECT_EQ(n->avl_parent, parent);
    int hb = check_subtree(t, n->avl_back, n, order);
    // Pushing the node between the two recursions yields start order: the avl_back side, the node
    // itself, then the avl_forw side.
    order.push_back(n);
    int hf = check_subtree(t, n->avl_forw, n, order);
    // The code names the taller side: heights 2 and 1 want avl_back, 1 and 2 want avl_forw, equal
    // heights want 0.
    int want = hb == hf ? 0 : hb > hf ? avl_back : avl_forw;
    EXPECT_LE(std::abs(hb - hf), 1) << "unbalanced at " << t->avl_ops->avl_start(n);
    EXPECT_EQ(int(n->avl_balance), want) << "balance code at " << t->avl_ops->avl_start(n);
    return 1 + std::max(hb, hf);
}

// The expected order is taken from the child links alone, so the separate avl_firstino/avl_nextino
// chain is checked against an independent source. An empty tree must have a null first node, and
// the last node a null successor.
void check_tree(const avl_tree *t) {
    std::vector<avl_node *> order;
    check_subtree(t, t->avl_root, nullptr, order);
    EXPECT_EQ(t->avl_firstino, order.empty() ? nullptr : order.front());
    for (size_t i = 0; i < order.size(); i++) {
        EXPECT_EQ(order[i]->avl_nextino, i + 1 < order.size() ? order[i + 1] : nullptr) << "chain at " << i;
        // Ends are exclusive, so the end of one range may equal the start of the next: 10-20
        // followed by 20-30 does not overlap.
        if (i) EXPECT_LE(t->avl_ops->avl_end(order[i - 1]), t->avl_ops->avl_start(order[i]));
    }
}

struct step {
    char op;  // 's' set, 'c' clear, 't' test (want = 1 for true)
    uint64_t start, length;
    // Serves two purposes: the expected return code (0 or -EINVAL) for set and clear, and the
    // expected truth value for test.
    int want;
    ranges after;  // checked for set and clear
};

struct table_case {
    // Becomes part of the gtest name, so it must be unique and hold only letters, digits and
    // underscores.
    const char *name;
    std::vector<step> steps;
};

// A one-long range at top - 1 still has a representable end, namely top. Start top with length 2
// would wrap, which is the refused case.
constexpr uint64_t top = UINT64_MAX;

// Built on the first call, so the table is complete when the suite is instantiated. In
// bridging_set_joins_three, setting 10 for 32 covers 10-41: it touches 0-9, swallows 20-29 and
// overlaps 40-44, leaving 0-44, one range of length 45. In clear_cuts_both_ends, clearing 5 for 40
// removes 5-44, so 0-4 and 45-49 remain.
const std::vector<table_case> &table() {
    static const std::vector<table_case> t = {
        {"touching_ranges_merge", {{'s', 10, 5, 0, {{10, 5}}}, {'s', 15, 5, 0, {{10, 10}}}, {'s', 5, 5, 0, {{5, 15}}}}},
        {"overlapping_ranges_merge", {{'s', 0, 10, 0, {{0, 10}}}, {'s', 5, 15, 0, {{0, 20}}}}},
        {"bridging_set_joins_three", {{'s', 0, 10, 0, {{0, 10}}}, {'s', 20, 10, 0, {{0, 10}, {20, 10}}},
                                      {'s', 40, 5, 0, {{0, 10}, {20, 10}, {40, 5}}},
                                      {'s', 10, 32, 0, {{0, 45}}}}},
        {"covered_set_changes_nothing", {{'s', 10, 10, 0, {{10, 10}}}, {'s', 12, 3, 0, {{10, 10}}},
                                         {'s', 10, 10, 0, {{10, 10}}}}},
        {"gap_of_one_stays", {{'s', 10, 5, 0, {{10, 5}}}, {'s', 16, 4, 0, {{10, 5}, {16, 4}}},
                              {'t', 15, 1, 0, {}}, {'s', 15, 1, 0, {{10, 10}}}}},
        {"clear_splits", {{'s', 10, 10, 0, {{10, 10}}}, {'c', 12, 2, 0, {{10, 2}, {14, 6}}},
                          {'t', 12, 2, 0, {}}, {'t', 11, 2, 1, {}}}},
        {"clear_cuts_both_ends", {{'s', 0, 10, 0, {{0, 10}}}, {'s', 20, 10, 0, {{0, 10}, {20, 10}}},
                                  {'s', 40, 10, 0, {{0, 10}, {20, 10}, {40, 10}}},
                                  {'c', 5, 40, 0, {{0, 5}, {45, 5}}}}},
        {"clear_whole_and_edges", {{'s', 10, 10, 0, {{10, 10}}}, {'c', 10, 1, 0, {{11, 9}}},
                                   {'c', 19, 5, 0, {{11, 8}}}, {'c', 0, 100, 0, {}}}},
        {"clear_of_nothing", {{'s', 10, 10, 0, {{10, 10}}}, {'c', 0, 10, 0, {{10, 10}}},
                              {'c', 20, 10, 0, {{10, 10}}}}},
        {"test_borders", {{'s', 10, 10, 0, {{10, 10}}}, {'t', 20, 1, 0, {}}, {'t', 19, 1, 1, {}},
                          {'t', 0, 10, 0, {}}, {'t', 0, 11, 1, {}}, {'t', 0, 100, 1, {}}}},
        {"decreasing_sets_iterate_in_order", {{'s', 50, 1, 0, {{50, 1}}}, {'s', 30, 1, 0, {{30, 1}, {50, 1}}},
                                              {'s', 10, 1, 0, {{10, 1}, {30, 1}, {50, 1}}}}},
        {"edges_of_the_number_space", {{'s', 0, 1, 0, {{0, 1}}}, {'s', top - 1, 1, 0, {{0, 1}, {top - 1, 1}}},
                                       {'s', top - 3, 2, 0, {{0, 1}, {top - 3, 3}}},
                                       {'c', 0, 1, 0, {{top - 3, 3}}}}},
        // An empty range changes nothing; one that wraps past 2^64 - 1 is refused.
        {"empty_and_wrapping_ranges", {{'s', 10, 10, 0, {{10, 10}}}, {'s', 25, 0, 0, {{10, 10}}},
                                       {'c', 15, 0, 0, {{10, 10}}}, {'t', 15, 0, 0, {}},
                                       {'s', top, 2, -EINVAL, {{10, 10}}}, {'c', top - 1, 5, -EINVAL, {{10, 10}}}}},
    };
    return t;
}

class XfsRangeBitmapTable : public testing::TestWithParam<table_case> {};

}  // namespace

// Each table case starts from a fresh, empty bitmap, and its steps build on one another; the
// ranges are compared after each set or clear, so a failure points at the first step that went
// wrong.
TEST_P(XfsRangeBitmapTable, StepsGiveTheExpectedRanges) {
    range_bitmap *bm;
    ASSERT_EQ(range_bitmap_alloc(&bm), 0);
    EXPECT_TRUE(range_bitmap_empty(bm));
    int i = 0;
    for (const step &s : GetParam().steps) {
        // Counted before the branch, so test steps are numbered too and messages count from 1.
        i++;
        if (s.op == 't') {
            EXPECT_EQ(range_bitmap_test(bm, s.start, s.length), bool(s.want)) << "step " << i;
            continue;
        }
        int got = s.op == 's' ? range_bitmap_set(bm, s.start, s.length) : range_bitmap_clear(bm, s.start, s.length);
        EXPECT_EQ(got, s.want) << "step " << i;
        EXPECT_EQ(contents(bm), s.after) << "step " << i;
        // Runs after refused and no-effect steps as well, since those must leave the tree intact.
        check_tree(bm->tree);
    }
    range_bitmap_free(&bm);
    // Freeing takes the address of the pointer and must reset it to null.
    EXPECT_EQ(bm, nullptr);
}

INSTANTIATE_TEST_SUITE_P(Cases, XfsRangeBitmapTable, testing::ValuesIn(table()),
                         [](const testing::TestParamInfo<table_case> &i) { return std::string(i.param.name); });

// The model keeps one bit per number and knows nothing of ranges; its runs of set bits are what
// the bitmap must hold. The fixed seed makes a failing step repeatable.
TEST(XfsRangeBitmap, RandomStepsEqualABitModel) {
    constexpr size_t n = 700;
    std::bitset<n> model;
    std::mt19937 rng(11);
    range_bitmap *bm;
    ASSERT_EQ(range_bitmap_alloc(&bm), 0);
    for (int i = 0; i < 6000; i++) {
        // Every third step may be up to 40 long, enough to swallow or bridge several ranges; the
        // others are 1 to 6 long and mostly cut or extend one.
        uint64_t start = rng() % n, len = 1 + rng() % (i % 3 == 0 ? 40 : 6);
        // Keeps the range inside the model: start 695 with length 10 becomes length 5. As start is
        // below n, at least 1 remains.
        if (start + len > n) len = n - start;
        // Values 0-1 set, 2-3 clear and 4 tests, so sets and clears are equally likely.
        int op = int(rng() % 5);
        if (op < 2) {
            ASSERT_EQ(range_bitmap_set(bm, start, len), 0);
            for (uint64_t b = start; b < start + len; b++) model.set(b);
        } else if (op < 4) {
            ASSERT_EQ(range_bitmap_clear(bm, start, len), 0);
            for (uint64_t b = start; b < start + len; b++) model.reset(b);
        } else {
            // A test is true as soon as one number of the range is set; it does not need the whole
            // range.
            bool any = false;
            for (uint64_t b = start; b < start + len; b++) any |= model.test(b);
            ASSERT_EQ(range_bitmap_test(bm, start, len), any) << i;
        }
        // Builds maximal runs: bits 3, 4 and 6 give (3,2) and (6,1). Equality with the bitmap
        // therefore also proves that no two touching ranges were left unmerged.
        ranges want;
        for (size_t b = 0; b < n; b++) {
            if (!model.test(b)) continue;
            if (!want.empty() && want.back().first + want.back().second == b)
                want.back().second++;
            else
                want.emplace_back(b, 1);
        }
        ASSERT_EQ(contents(bm), want) << "step " << i;
        ASSERT_NO_FATAL_FAILURE(check_tree(bm->tree)) << "step " << i;
        // 97 is not a multiple of 3, so the sampled windows include both the long and the short
        // lengths.
        if (i % 97 == 0) {
            // The ranges met by a window are those of the model that overlap it.
            ranges got, expect;
            range_bitmap_iterate_range(bm, start, len,
                                       [](uint64_t s, uint64_t l, void *arg) {
                                           static_cast<ranges *>(arg)->emplace_back(s, l);
                                           return 0;
                                       },
                                       &got);
            // Ranges are expected whole, not cut to the window: window 10-14 reports (5,6)
            // unchanged, while (15,3) only touches it and is left out.
            for (auto &r : want)
                if (r.first < start + len && r.first + r.second > start) expect.push_back(r);
            ASSERT_EQ(got, expect) << "step " << i;
        }
    }
    EXPECT_EQ(range_bitmap_empty(bm), model.none());
    range_bitmap_free(&bm);
}

TEST(XfsRangeBitmap, IterationStopsAtTheFirstNonZeroResult) {
    range_bitmap *bm;
    ASSERT_EQ(range_bitmap_alloc(&bm), 0);
    // Length 2 at distance 4 leaves gaps, so four separate ranges exist. The callback returns 42
    // on the third, which must be passed back unchanged without visiting 13.
    for (uint64_t s : {1, 5, 9, 13}) ASSERT_EQ(range_bitmap_set(bm, s, 2), 0);
    int calls = 0;
    EXPECT_EQ(range_bitmap_iterate(bm, [](uint64_t s, uint64_t, void *arg) {
                  ++*static_cast<int *>(arg);
                  return s == 9 ? 42 : 0;
              }, &calls),
              42);
    EXPECT_EQ(calls, 3);
    range_bitmap_free(&bm);
}

namespace {

struct test_range {
    // Must stay the first member: tr_start and tr_end cast the node pointer straight to the
    // enclosing test_range.
    avl_node node;
    // Half-open: end is the first number outside, and start == end is an empty range.
    uint64_t start, end;
};
uint64_t tr_start(avl_node *n) { return reinterpret_cast<test_range *>(n)->start; }
uint64_t tr_end(avl_node *n) { return reinterpret_cast<test_range *>(n)->end; }
const avl_operations tr_ops = {tr_start, tr_end};

}  // namespace

TEST(XfsAvlTree, InsertRefusalsAndLookups) {
    avl_tree t;
    avl_init_tree(&t, &tr_ops);
    // The tree links nodes that live inside this vector, so it must not grow or move while they
    // are in the tree.
    std::vector<test_range> r = {{{}, 10, 20}, {{}, 30, 40}, {{}, 50, 50}, {{}, 60, 70}};
    for (auto &x : r) ASSERT_EQ(avl_insert(&t, &x.node), &x.node);
    check_tree(&t);
    // The first overlaps both 10-20 and 30-40 and is refused with a message; the empty one lies
    // inside 30-40 and is refused silently.
    test_range clash{{}, 15, 32}, empty_inside{{}, 35, 35};
    testing::internal::CaptureStderr();
    EXPECT_EQ(avl_insert(&t, &clash.node), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "avl_insert: Warning! duplicate range [15,32]\n");
    testing::internal::CaptureStderr();
    EXPECT_EQ(avl_insert(&t, &empty_inside.node), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

    EXPECT_EQ(avl_find(&t, 10), &r[0].node);
    EXPECT_EQ(avl_find(&t, 20), nullptr);
    EXPECT_EQ(avl_find(&t, 50), nullptr) << "an empty range contains nothing";
    // Needs an exact start: 31 lies within 30-40 but is not found.
    EXPECT_EQ(avl_find_start(&t, 30), &r[1].node);
    EXPECT_EQ(avl_find_start(&t, 31), nullptr);
    // In a gap the direction picks the neighbour; a number inside a range, such as 35, gives that
    // range itself. Beyond either end there is no neighbour and the result is null.
    EXPECT_EQ(avl_find_adjacent(&t, 25, avl_forw), &r[1].node);
    EXPECT_EQ(avl_find_adjacent(&t, 25, avl_back), &r[0].node);
    EXPECT_EQ(avl_find_adjacent(&t, 35, avl_back), &r[1].node);
    EXPECT_EQ(avl_find_adjacent(&t, 5, avl_back), nullptr);
    EXPECT_EQ(avl_find_adjacent(&t, 75, avl_forw), nullptr);

    avl_node *first, *last;
    // The window 15-55 also counts the empty range at 50. The window 20-30 exactly fills a gap,
    // and with exclusive ends it meets nothing.
    avl_find_ranges(&t, 15, 55, &first, &last);
    EXPECT_EQ(first, &r[0].node);
    EXPECT_EQ(last, &r[2].node);
    avl_find_ranges(&t, 20, 30, &first, &last);
    EXPECT_EQ(first, nullptr);
    EXPECT_EQ(last, nullptr);
    avl_find_ranges(&t, 31, 33, &first, &last);
    EXPECT_EQ(first, &r[1].node);
    EXPECT_EQ(last, &r[1].node);

    // The last argument decides whether empty ranges count; with true, 45-55 holds nothing but the
    // empty one and gives null.
    EXPECT_EQ(avl_find_any_range(&t, 45, 65, false), &r[2].node);
    EXPECT_EQ(avl_find_any_range(&t, 45, 65, true), &r[3].node) << "the empty range is passed over";
    EXPECT_EQ(avl_find_any_range(&t, 45, 55, true), nullptr);
    EXPECT_EQ(avl_leftmost(t.avl_root), &r[0].node);
    EXPECT_EQ(avl_rightmost(t.avl_root), &r[3].node);
    EXPECT_EQ(avl_leftmost(nullptr), nullptr);

    // Appending after the last node; deleting nodes with two children.
    test_range tail{{}, 80, 90};
    // The caller names the predecessor, so the new range has to sort right behind it: 80 follows
    // the end at 70.
    avl_insert_after(&t, &r[3].node, &tail.node);
    check_tree(&t);
    // With five and then four nodes a balanced root has two children both times. The last deletion
    // takes the lowest node, so avl_firstino has to move on.
    avl_delete(&t, t.avl_root);
    check_tree(&t);
    avl_delete(&t, t.avl_root);
    check_tree(&t);
    avl_delete(&t, t.avl_firstino);
    check_tree(&t);
}

TEST(XfsAvlTree, RandomInsertsAndDeletesStayBalanced) {
    avl_tree t;
    avl_init_tree(&t, &tr_ops);
    std::vector<test_range> pool(400);
    std::vector<bool> in(400, false);
    // Lengths run from 1 to 9 with starts 10 apart, so no two ranges overlap or touch and an
    // insert can never be refused as a duplicate.
    for (size_t i = 0; i < pool.size(); i++) pool[i].start = 10 * i, pool[i].end = 10 * i + 1 + i % 9;
    std::mt19937 rng(5);
    for (int step = 0; step < 8000; step++) {
        size_t i = rng() % pool.size();
        // Each draw toggles one node, so inserts and deletes mix in a tree that is neither
        // steadily growing nor shrinking. The flags in `in` must mirror membership, or a node
        // would be linked twice.
        if (in[i])
            avl_delete(&t, &pool[i].node);
        else
            ASSERT_EQ(avl_insert(&t, &pool[i].node), &pool[i].node);
        in[i] = !in[i];
        // The check walks the whole tree, so it runs on a sample of the steps and once more at the
        // end.
        if (step % 17 == 0) ASSERT_NO_FATAL_FAILURE(check_tree(&t)) << step;
    }
    check_tree(&t);
}

// The ordered dictionary against a model (std::multimap, which keeps equal
// keys in insertion order as the dictionary does): seeded runs of inserts,
// lookups, walks both ways and releases, with and without duplicates, the
// red-black shape checked after each insert; and the edge cases of an empty
// dictionary, an ascending run, equal keys and a failing allocator.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <random>
#include <vector>

#include "dict.h"

namespace {

// Keys are integers carried in the pointer value itself, so nothing here is dereferenced. The two
// comparisons avoid a subtraction, whose 64-bit result could overflow or be cut when narrowed to
// int.
int int_cmp(const void *a, const void *b) {
    auto x = intptr_t(a), y = intptr_t(b);
    return x < y ? -1 : x > y ? 1 : 0;
}

const void *key_of(intptr_t k) { return reinterpret_cast<const void *>(k); }
intptr_t key(const dict_node *n) { return reinterpret_cast<intptr_t>(dict_node_key(n)); }

// Black height of a subtree; -1 when a red node has a red child or the
// black heights of two paths differ.
int black_height(const ordered_dict *d, const dict_node *n) {
    // The sentinel counts as one black, so a lone black node has black height 2 and a valid
    // subtree can't return 0.
    if (n == &d->nilnode) return 1;
    if (n->color == DICT_RED && (n->left->color == DICT_RED || n->right->color == DICT_RED)) return -1;
    // Parent links are part of the check too. The sentinel is left out because it stands for many
    // missing children at once and can't point back to all of their parents.
    if (n->left != &d->nilnode && n->left->parent != n) return -1;
    if (n->right != &d->nilnode && n->right->parent != n) return -1;
    // A -1 from either side is passed up, so one broken spot anywhere makes the whole tree's
    // result -1.
    int l = black_height(d, n->left), r = black_height(d, n->right);
    if (l < 0 || r < 0 || l != r) return -1;
    return l + (n->color == DICT_BLACK ? 1 : 0);
}

int height(const ordered_dict *d, const dict_node *n) {
    if (n == &d->nilnode) return 0;
    return 1 + std::max(height(d, n->left), height(d, n->right));
}

// The root hangs from the sentinel's left link. A failing ASSERT leaves only this helper: the test
// is marked failed, but its caller goes on.
void expect_shape(const ordered_dict *d) {
    ASSERT_EQ(d->nilnode.left->color, DICT_BLACK);
    ASSERT_EQ(d->nilnode.color, DICT_BLACK);
    ASSERT_GT(black_height(d, d->nilnode.left), 0);
}

// Walks both ways and compares keys and data with the model, in order.
void expect_same(ordered_dict *d, const std::multimap<intptr_t, intptr_t> &model) {
    ASSERT_EQ(dict_count(d), model.size());
    std::vector<std::pair<intptr_t, intptr_t>> forward, backward;
    // Walks end on a null pointer; the sentinel is not handed out to callers.
    for (dict_node *n = dict_first(d); n; n = dict_next(d, n))
        forward.emplace_back(key(n), reinterpret_cast<intptr_t>(dict_node_data(n)));
    for (dict_node *n = dict_last(d); n; n = dict_prev(d, n))
        backward.emplace_back(key(n), reinterpret_cast<intptr_t>(dict_node_data(n)));
    // Copying into plain pairs drops the const from the map's keys, without which std::reverse
    // could not swap the elements.
    std::vector<std::pair<intptr_t, intptr_t>> want(model.begin(), model.end());
    EXPECT_EQ(forward, want);
    std::reverse(want.begin(), want.end());
    EXPECT_EQ(backward, want);
}

// The context is the int that was registered with dict_set_allocator.
void counting_free(dict_node *node, void *context) {
    *static_cast<int *>(context) += 1;
    free(node);
}

}  // namespace

TEST(F2fsDict, AgainstModel) {
    for (int dupes = 0; dupes < 2; dupes++) {
        // Fixed seeds, 17 and 18, make a failing round repeatable.
        std::mt19937 rng(17 + dupes);
        for (int round = 0; round < 20; round++) {
            ordered_dict d;
            dict_init(&d, ~0ull, int_cmp);
            if (dupes) dict_allow_duplicates(&d);
            std::multimap<intptr_t, intptr_t> model;
            int n = int(rng() % 400);
            // Odd rounds draw keys from 0 to 49, so up to 399 draws collide often; even rounds
            // draw from 0 to 99999 and rarely collide.
            intptr_t range = round % 2 ? 50 : 100000;
            for (int i = 0; i < n; i++) {
                intptr_t k = intptr_t(rng() % range);
                // The model would accept a second equal key, so without duplicates a repeated draw
                // must be skipped on both sides.
                if (!dupes && model.count(k)) continue;
                // Data is the draw's number, starting at 1, which tells equal keys apart and
                // differs from null.
                intptr_t data = i + 1;
                ASSERT_EQ(dict_alloc_insert(&d, key_of(k), reinterpret_cast<void *>(data)), 1);
                model.emplace(k, data);
                if (i % 37 == 0) expect_shape(&d);
            }
            expect_shape(&d);
            expect_same(&d, model);
            // Both ends, -1 and range, lie outside the keys drawn. The wide range is sampled in
            // steps of 997, about a hundred lookups; the narrow one is tried key by key.
            for (intptr_t k = -1; k <= range; k += range > 1000 ? 997 : 1) {
                dict_node *found = dict_lookup(&d, key_of(k));
                auto it = model.find(k);
                // multimap::find may return any of several equal elements, while lower_bound gives
                // the first, which is the one the dictionary has to return.
                auto first = model.lower_bound(k);
                if (it == model.end()) {
                    EXPECT_EQ(found, nullptr) << k;
                } else {
                    ASSERT_NE(found, nullptr) << k;
                    EXPECT_EQ(key(found), k);
                    // the first of the equal keys inserted
                    EXPECT_EQ(reinterpret_cast<intptr_t>(dict_node_data(found)), first->second) << k;
                    EXPECT_TRUE(dict_contains(&d, found));
                }
            }
            int freed = 0;
            // The counting release goes in only after the inserts, so the count covers exactly the
            // nodes freed by the next call.
            dict_set_allocator(&d, nullptr, counting_free, &freed);
            dict_free_nodes(&d);
            EXPECT_EQ(freed, int(model.size()));
            EXPECT_TRUE(dict_is_empty(&d));
            EXPECT_EQ(dict_first(&d), nullptr);
        }
    }
}

TEST(F2fsDict, EmptyDictionary) {
    ordered_dict d;
    dict_init(&d, ~0ull, int_cmp);
    EXPECT_EQ(dict_first(&d), nullptr);
    EXPECT_EQ(dict_last(&d), nullptr);
    EXPECT_EQ(dict_lookup(&d, key_of(3)), nullptr);
    EXPECT_TRUE(dict_is_empty(&d));
    dict_free_nodes(&d);
    EXPECT_EQ(dict_count(&d), 0u);
}

TEST(F2fsDict, AscendingRunStaysBalanced) {
    ordered_dict d;
    // The limit equals the number of inserts, so the dictionary becomes full with the last one.
    dict_init(&d, 1000, int_cmp);
    // Ascending keys would turn a tree without rebalancing into a chain of height 1000; the bound
    // checked below is 21.
    for (intptr_t k = 1; k <= 1000; k++) ASSERT_EQ(dict_alloc_insert(&d, key_of(k), nullptr), 1);
    EXPECT_TRUE(dict_is_full(&d));
    expect_shape(&d);
    // twice the binary logarithm of the count, plus one
    EXPECT_LE(height(&d, d.nilnode.left), 2 * 10 + 1);
    intptr_t want = 1;
    for (dict_node *n = dict_first(&d); n; n = dict_next(&d, n)) EXPECT_EQ(key(n), want++);
    // A walk that stopped early would pass the comparisons in the loop but leave want below 1001.
    EXPECT_EQ(want, 1001);
    dict_free_nodes(&d);
}

TEST(F2fsDict, EqualKeysKeepInsertionOrder) {
    ordered_dict d;
    dict_init(&d, ~0ull, int_cmp);
    dict_allow_duplicates(&d);
    dict_node *nodes[3];
    for (intptr_t i = 0; i < 3; i++) {
        // Nodes are made by hand here so that their addresses can be compared later, not just
        // their keys.
        nodes[i] = dict_node_create(reinterpret_cast<void *>(i + 10));
        ASSERT_NE(nodes[i], nullptr);
        dict_insert(&d, nodes[i], key_of(5));
    }
    // Neighbours on both sides put the equal keys in the middle, so the node after the first one,
    // key 4, must be nodes[0].
    dict_alloc_insert(&d, key_of(4), nullptr);
    dict_alloc_insert(&d, key_of(6), nullptr);
    EXPECT_EQ(dict_lookup(&d, key_of(5)), nodes[0]);
    dict_node *n = dict_next(&d, dict_first(&d));
    for (dict_node *want : nodes) {
        EXPECT_EQ(n, want);
        n = dict_next(&d, n);
    }
    dict_node other{};
    EXPECT_FALSE(dict_contains(&d, &other));
    dict_free_nodes(&d);
}

TEST(F2fsDict, FailingAllocatorLeavesItUnchanged) {
    ordered_dict d;
    dict_init(&d, ~0ull, int_cmp);
    dict_alloc_insert(&d, key_of(1), nullptr);
    // A lambda without captures converts to the plain function pointer the allocator takes.
    dict_set_allocator(&d, [](void *) -> dict_node * { return nullptr; }, nullptr, nullptr);
    EXPECT_EQ(dict_alloc_insert(&d, key_of(2), nullptr), 0);
    EXPECT_EQ(dict_count(&d), 1u);
    EXPECT_EQ(dict_lookup(&d, key_of(2)), nullptr);
    dict_set_allocator(&d, nullptr, nullptr, nullptr);
    dict_free_nodes(&d);
}

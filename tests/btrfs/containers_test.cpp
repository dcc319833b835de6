// Red-black tree, unique-value list and extent range cache: randomized
// inserts and erases checked against std::set and the red-black rules, and
// the boundary cases of range look-ups, owned caches and merging adds.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <vector>

#include "base/extent-cache.h"
#include "base/rbtree.h"
#include "kernel-shared/ulist.h"

namespace {

// Runs the tree, the list and the range cache through short sequences of operations and compares
// the outcome with a std::set or with small tables of expected results. Tree links sit inside the
// caller's own struct, so an element must stay at its address while it is linked, and the
// comparators step from the link back to the struct. Tree and range inserts return 0 on success
// and -17 for a duplicate or an overlap, while list inserts return 1 for a new value and 0 for a
// known one.
struct item {
    rbtree_node node;
    int key;
};

// The sign tells where the key lies relative to the node: with key 15 at node 20 the result is -1,
// towards the left child.
int cmp_item(const rbtree_node *n, const void *other) {
    int a = rbtree_entry(n, item, node)->key;
    int b = *static_cast<const int *>(other);
    return b < a ? -1 : b > a ? 1 : 0;
}

// For inserts, other is the link of the new item and not a bare key. The cast to item is right
// only while node is the first member.
int cmp_item_node(const rbtree_node *n, const void *other) {
    return cmp_item(n, &static_cast<const item *>(static_cast<const void *>(other))->key);
}

// A missing child counts as black. The lowest bit of parent_colour is the colour, with 1 for
// black.
bool black(const rbtree_node *n) { return !n || (n->parent_colour & 1); }

// Returns the black height; fails the test on a broken rule.
int check_subtree(const rbtree_node *n, const rbtree_node *parent) {
    if (!n) return 1;
    EXPECT_EQ(rbtree_parent(n), parent);
    if (!black(n)) {
        EXPECT_TRUE(black(n->left) && black(n->right)) << "red node with a red child";
    }
    int l = check_subtree(n->left, n), r = check_subtree(n->right, n);
    EXPECT_EQ(l, r) << "unequal black heights";
    return l + (black(n) ? 1 : 0);
}

}  // namespace

TEST(BtrfsRbtree, RandomInsertEraseKeepsOrderAndBalance) {
    std::mt19937 rng(42);
    // The tree keeps addresses of these elements, so the vector must not grow after the first
    // insert.
    std::vector<item> items(2000);
    rbtree_root root = {nullptr};
    std::set<int> model;
    for (int round = 0; round < 6000; round++) {
        item &it = items[rng() % items.size()];
        // The position in the vector is also the key, so keys are unique and an insert can never
        // meet a duplicate.
        int idx = int(&it - items.data());
        if (model.count(idx)) {
            rbtree_erase(&it.node, &root);
            model.erase(idx);
        } else {
            it.key = idx;
            ASSERT_EQ(rbtree_insert_by(&root, &it.node, cmp_item_node), 0);
            model.insert(idx);
        }
        // Walking the whole tree is costly, so the rules are checked in 12 of the 6000 rounds: 0,
        // 500 and so on up to 5500.
        if (round % 500 == 0) {
            EXPECT_TRUE(black(root.node));
            check_subtree(root.node, nullptr);
        }
    }
    std::vector<int> fwd, back;
    for (rbtree_node *n = rbtree_first(&root); n; n = rbtree_next(n)) fwd.push_back(rbtree_entry(n, item, node)->key);
    for (rbtree_node *n = rbtree_last(&root); n; n = rbtree_prev(n)) back.push_back(rbtree_entry(n, item, node)->key);
    // std::set iterates in ascending order, so this checks both the contents and the sorting.
    EXPECT_EQ(fwd, std::vector<int>(model.begin(), model.end()));
    std::reverse(back.begin(), back.end());
    EXPECT_EQ(back, fwd);

    // Post-order: every node once, children before parents, the top last.
    std::set<const rbtree_node *> seen;
    const rbtree_node *last = nullptr;
    for (rbtree_node *n = rbtree_first_postorder(&root); n; n = rbtree_next_postorder(n)) {
        if (n->left) {
            EXPECT_TRUE(seen.count(n->left));
        }
        if (n->right) {
            EXPECT_TRUE(seen.count(n->right));
        }
        // The set refuses a second insert of the same address, which would show a node visited
        // twice.
        EXPECT_TRUE(seen.insert(n).second);
        last = n;
    }
    EXPECT_EQ(seen.size(), model.size());
    EXPECT_EQ(last, root.node);
}

TEST(BtrfsRbtree, KeyedSearchInsertAndFreeAll) {
    rbtree_root root = {nullptr};
    // A non-null start value proves that the search itself writes null when the tree is empty.
    rbtree_node *next = reinterpret_cast<rbtree_node *>(1);
    int k = 5;
    EXPECT_EQ(rbtree_search_by(&root, &k, cmp_item, &next), nullptr);
    EXPECT_EQ(next, nullptr) << "empty tree";
    item a{{}, 10}, b{{}, 20}, c{{}, 30}, dup{{}, 20};
    for (item *it : {&a, &b, &c}) ASSERT_EQ(rb_insert_with(&root, &it->node, cmp_item_node), 0);
    // The refused item is not linked, which is why the count of freed nodes below is 3 and not 4.
    EXPECT_EQ(rb_insert_with(&root, &dup.node, cmp_item_node), -17);
    struct {
        int key;
        // next is the closest larger node and is compared only when the key is absent: 15 lies
        // between 10 and 20, so it gives b, while nothing follows 35.
        const item *found, *next;
    } rows[] = {{20, &b, nullptr}, {5, nullptr, &a}, {15, nullptr, &b}, {25, nullptr, &c}, {35, nullptr, nullptr}};
    for (const auto &r : rows) {
        next = nullptr;
        rbtree_node *n = rb_search_with(&root, &r.key, cmp_item, &next);
        EXPECT_EQ(n, r.found ? &r.found->node : nullptr) << r.key;
        if (!r.found) {
            EXPECT_EQ(next, r.next ? &r.next->node : nullptr) << r.key;
        }
    }
    item lone{{}, 1};
    // A cleared node is marked as being in no tree, so stepping from it gives null.
    rbtree_clear_node(&lone.node);
    EXPECT_EQ(rbtree_next(&lone.node), nullptr);
    EXPECT_EQ(rbtree_prev(&lone.node), nullptr);
    // A lambda that converts to a plain function pointer cannot capture, so the counter is static.
    // It is zeroed separately because static initialization happens only once per process.
    static int freed;
    freed = 0;
    rb_free_all(&root, [](rbtree_node *) { freed++; });
    EXPECT_EQ(freed, 3);
    EXPECT_EQ(root.node, nullptr);
    // The tree is empty after the first call, so the callback must not run again.
    rb_free_all(&root, [](rbtree_node *) { freed++; });
    EXPECT_EQ(freed, 3);
}

TEST(BtrfsUlist, InsertionOrderMergeRemoveAndReset) {
    ulist *ul = ulist_create();
    ASSERT_NE(ul, nullptr);
    EXPECT_EQ(ulist_insert(ul, 5, 50), 1);
    EXPECT_EQ(ulist_insert(ul, 3, 30), 1);
    uint64_t old = 0;
    // The value 5 is already present, so no node is added and old receives the number stored with
    // it, 50.
    EXPECT_EQ(ulist_insert_merge(ul, 5, 99, &old), 0);
    EXPECT_EQ(old, 50u);
    EXPECT_EQ(ul->nnodes, 2u);
    auto values = [&] {
        std::vector<uint64_t> v;
        // An iterator with a null position starts at the first node in insertion order.
        ulist_iterator it = {nullptr};
        while (ulist_node *n = ulist_iter_next(ul, &it)) v.push_back(n->val);
        return v;
    };
    EXPECT_EQ(values(), (std::vector<uint64_t>{5, 3}));
    // A node goes only if both its value and its second number match: 3 with 31 is not there and
    // gives 1, 3 with 30 gives 0.
    EXPECT_EQ(ulist_remove(ul, 3, 31), 1);
    EXPECT_EQ(ulist_remove(ul, 3, 30), 0);
    EXPECT_EQ(values(), (std::vector<uint64_t>{5}));
    ulist_reserve_node(ul);
    EXPECT_EQ(ulist_insert(ul, 7, 0), 1) << "takes the spare node";
    EXPECT_EQ(ul->prealloc, nullptr);
    // After a clear the list is empty although nnodes still says 2; the count can be relied on
    // again only after the reset.
    ulist_clear(ul);
    EXPECT_EQ(ul->nnodes, 2u) << "clear keeps the count";
    EXPECT_EQ(values(), std::vector<uint64_t>{});
    ulist_reset(ul);
    EXPECT_EQ(ul->nnodes, 0u);
    ulist_destroy(ul);
    ulist_destroy(nullptr);
}

TEST(BtrfsExtentCache, LookupAndSearchBoundaries) {
    extent_range_cache c;
    range_cache_init(&c);
    EXPECT_EQ(range_cache_lookup(&c, 0, 10), nullptr);
    EXPECT_EQ(range_cache_search(&c, 0), nullptr);
    ASSERT_EQ(range_cache_add(&c, 0, 4096), 0);
    // This range starts where the first one ends. Ranges are half-open, so touching is not an
    // overlap.
    ASSERT_EQ(range_cache_add(&c, 4096, 4096), 0);
    ASSERT_EQ(range_cache_add(&c, 16384, 4096), 0);
    // Covers 8000 to 8200 and so reaches into the entry that ends at 8192.
    EXPECT_EQ(range_cache_add(&c, 8000, 200), -17);
    // An empty range finds an entry only when it lies strictly inside: 4097 does, 4096 sits on the
    // edge. 8192+8192 fills the gap exactly and touches both neighbours without meeting either,
    // and 20479+10 meets just the last byte of the final entry.
    struct {
        uint64_t start, size;
        int64_t expect;  // start of the entry found, -1 none
    } lookups[] = {
        {0, 1, 0}, {4095, 1, 0}, {4096, 0, -1}, {4097, 0, 4096}, {8192, 8192, -1}, {20479, 10, 16384}, {20480, 1, -1},
    };
    for (const auto &l : lookups) {
        range_cache_entry *e = range_cache_lookup(&c, l.start, l.size);
        EXPECT_EQ(e ? int64_t(e->start) : -1, l.expect) << "lookup " << l.start << "+" << l.size;
    }
    // The range meets two entries and the look-up may return either, so a caller that needs full
    // coverage has to go on from the one it gets.
    range_cache_entry *both = range_cache_lookup(&c, 0, 8192);
    ASSERT_NE(both, nullptr);
    EXPECT_FALSE(both->start == 0 && both->size >= 8192) << "neither entry covers both";
    // Unlike the look-up, a search falls forward to the next entry when the address is in a gap:
    // 9000 gives 16384. Past the last entry there is nothing.
    struct {
        uint64_t start;
        int64_t expect;
    } searches[] = {{0, 0}, {5000, 4096}, {9000, 16384}, {20480, -1}};
    for (const auto &s : searches) {
        range_cache_entry *e = range_cache_search(&c, s.start);
        EXPECT_EQ(e ? int64_t(e->start) : -1, s.expect) << "search " << s.start;
    }
    range_cache_entry *e = range_cache_lookup(&c, 16384, 1);
    // Removing only unlinks the entry. It stays allocated, so it can be inserted again and is
    // freed with the rest at the end.
    range_cache_remove(&c, e);
    EXPECT_EQ(range_cache_lookup(&c, 16384, 1), nullptr);
    EXPECT_EQ(range_cache_insert(&c, e), 0) << "a removed entry can go back";
    EXPECT_EQ(range_cache_first(&c)->start, 0u);
    EXPECT_EQ(range_cache_last(&c)->start, 16384u);
    EXPECT_EQ(range_cache_prev(range_cache_last(&c))->start, 4096u);
    range_cache_free_all(&c);
    EXPECT_EQ(range_cache_first(&c), nullptr);
}

TEST(BtrfsExtentCache, OwnedEntriesArePartitionedByOwner) {
    extent_range_cache c;
    range_cache_init(&c);
    range_cache_entry e[4] = {};
    // Entries are ordered by owner first and by start only within one owner, so e[3] comes last
    // although it starts at 0.
    uint64_t owners[] = {0, 1, 1, 6};
    uint64_t starts[] = {100, 100, 150, 0};
    for (int i = 0; i < 4; i++) {
        e[i].owner = owners[i];
        e[i].start = starts[i];
        e[i].size = 100;
    }
    EXPECT_EQ(range_cache_insert_owned(&c, &e[0]), 0);
    EXPECT_EQ(range_cache_insert_owned(&c, &e[1]), 0) << "same range, other owner";
    EXPECT_EQ(range_cache_insert_owned(&c, &e[2]), -17) << "overlap within owner 1";
    EXPECT_EQ(range_cache_insert_owned(&c, &e[3]), 0);
    EXPECT_EQ(range_cache_lookup_owned(&c, 1, 150, 10), &e[1]);
    EXPECT_EQ(range_cache_lookup_owned(&c, 2, 150, 10), nullptr);
    // Owner 1 holds only 100 to 200, so nothing of it lies at or after 500.
    EXPECT_EQ(range_cache_search_owned(&c, 1, 500), &e[3]) << "past owner 1: first entry of the next owner";
    static int released;
    released = 0;
    // The entries live on the stack, so the callback only counts them and frees nothing. The
    // refused e[2] is not among them, which leaves 3.
    range_cache_release_all(&c, [](range_cache_entry *) { released++; });
    EXPECT_EQ(released, 3);
}

TEST(BtrfsExtentCache, MergingAdd) {
    extent_range_cache c;
    range_cache_init(&c);
    ASSERT_EQ(add_merge_cache_extent(&c, 4096, 4096), 0);
    ASSERT_EQ(add_merge_cache_extent(&c, 12288, 4096), 0);
    // Closes the gap between the two ranges: 4096+4096, 8192+4096 and 12288+4096 become one entry
    // of 12288 bytes.
    ASSERT_EQ(add_merge_cache_extent(&c, 8192, 4096), 0);
    range_cache_entry *e = range_cache_first(&c);
    EXPECT_EQ(e->start, 4096u);
    EXPECT_EQ(e->size, 12288u);
    EXPECT_EQ(range_cache_next(e), nullptr);
    // Starts exactly at the end of the merged entry, so its size becomes 12288 + 100 = 12388.
    ASSERT_EQ(add_merge_cache_extent(&c, 16384, 100), 0);
    EXPECT_EQ(range_cache_first(&c)->size, 12388u) << "grows the previous entry";
    ASSERT_EQ(add_merge_cache_extent(&c, 0, 4096), 0);
    EXPECT_EQ(range_cache_first(&c)->start, 0u) << "grows the next entry downwards";
    // Touches no entry, so it becomes a separate one.
    ASSERT_EQ(add_merge_cache_extent(&c, 40000, 10), 0);
    EXPECT_EQ(range_cache_last(&c)->start, 40000u);
    range_cache_free_all(&c);
}

TEST(BtrfsExtentCacheDeathTest, MergingAddOverOverlapAborts) {
    // In this style the child process starts the test program afresh instead of continuing from a
    // fork. The parent's cache is not changed by what the child does.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    extent_range_cache c;
    range_cache_init(&c);
    add_merge_cache_extent(&c, 0, 100);
    // The existing range ends at 100, beyond the new start of 50, so the check on the previous
    // entry fires. The pattern accepts any source line number.
    EXPECT_DEATH(add_merge_cache_extent(&c, 50, 100),
                 "btrfs/common/extent-cache:[0-9]+: add_merge_cache_extent: BUG_ON `prev && prev->start \\+ "
                 "prev->size > start` triggered, value 1");
    // Both adds run in the child, as the parent still holds only 0 to 100. The new range clears
    // that one but ends at 150 + 60 = 210, past the next start of 200, so the other check fires.
    EXPECT_DEATH(add_merge_cache_extent(&c, 200, 10); add_merge_cache_extent(&c, 150, 60),
                 "BUG_ON `next && start \\+ size > next->start`");
    range_cache_free_all(&c);
}

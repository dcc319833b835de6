// Node cache behaviour with a toy owner whose keys are integers and whose
// "shape" decides the purge answer: lookups, reference counts, reclaim by
// priority, limit doubling, purge on mismatch, the dirty list and reports.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "base/xfs_cache.h"

namespace {

// Runs the node cache on small heap nodes and checks its counters, lists and limit after each
// step. get() builds a key on the stack; the cache hashes it, compares it with what it holds and
// has toy_alloc make a node when none fits. References must be put back before the cache may free
// a node, and toy_release counts the frees. The cache's own node is the first member because the
// callbacks cast between the two types.
struct toy_node {
    xfs_cache_node node;
    long key;
    int shape;
    bool dirty;
};

struct toy_key {
    long key;
    int shape;
};

int released;
bool fail_alloc;

unsigned toy_hash(xfs_cache_key k, unsigned size, int) {
    return unsigned(static_cast<toy_key *>(k)->key % long(size));
}
xfs_cache_node *toy_alloc(xfs_cache_key k) {
    if (fail_alloc) return nullptr;
    toy_node *n = static_cast<toy_node *>(calloc(1, sizeof(toy_node)));
    n->key = static_cast<toy_key *>(k)->key;
    n->shape = static_cast<toy_key *>(k)->shape;
    return &n->node;
}
// A nonzero answer says the node is still dirty, which sends it to the dirty list during reclaim
// instead of to toy_release.
int toy_flush(xfs_cache_node *n) { return reinterpret_cast<toy_node *>(n)->dirty ? 1 : 0; }
void toy_release(xfs_cache_node *n) {
    released++;
    free(n);
}
// The same key with another shape is a mismatch to purge, not a miss: node (3, 1) looked up as (3,
// 2) gives cache_purge, while key 4 gives cache_miss.
int toy_compare(xfs_cache_node *n, xfs_cache_key k) {
    toy_node *t = reinterpret_cast<toy_node *>(n);
    toy_key *key = static_cast<toy_key *>(k);
    if (t->key != key->key) return cache_miss;
    return t->shape == key->shape ? cache_hit : cache_purge;
}
const xfs_cache_ops toy_ops = {toy_hash, toy_alloc, toy_flush, toy_release, toy_compare, nullptr};

toy_node *get(xfs_cache *c, long key, int shape = 0, int *made = nullptr) {
    toy_key k{key, shape};
    xfs_cache_node *n = nullptr;
    int r = xfs_cache_node_get(c, &k, &n);
    if (made) *made = r;
    return reinterpret_cast<toy_node *>(n);
}

class XfsNodeCache : public ::testing::Test {
protected:
    xfs_cache *c = nullptr;
    void SetUp() override {
        released = 0;
        fail_alloc = false;
    }
    void TearDown() override {
        if (!c) return;
        // Purging comes first so the nodes are freed before the cache; tests must have put theirs
        // back by then.
        xfs_cache_purge(c);
        xfs_cache_destroy(c);
    }
};

}  // namespace

TEST_F(XfsNodeCache, SameKeySharesNodeAndPutsOnce) {
    c = xfs_cache_create(0, 16, &toy_ops);
    EXPECT_EQ(c->c_maxcount, 128u);
    int made;
    toy_node *a = get(c, 5, 0, &made);
    EXPECT_EQ(made, 1);
    toy_node *b = get(c, 5, 0, &made);
    EXPECT_EQ(made, 0);
    EXPECT_EQ(a, b);
    EXPECT_EQ(a->node.cn_count, 2u);
    xfs_cache_node_put(c, &a->node);
    // One reference is left, so the node is not yet on the reclaim list; only the last put adds
    // it.
    EXPECT_EQ(c->c_mrus[0].cm_count, 0u);
    xfs_cache_node_put(c, &a->node);
    EXPECT_EQ(c->c_mrus[0].cm_count, 1u);
    EXPECT_EQ(c->c_mrus[0].cm_list.next, &a->node.cn_mru);
    EXPECT_EQ(c->c_hits, 1u);
    EXPECT_EQ(c->c_misses, 1u);
}

TEST_F(XfsNodeCache, ReclaimsLeastRecentlyUsedBatchAtTheLimit) {
    c = xfs_cache_create(0, 1024, &toy_ops);
    ASSERT_EQ(c->c_maxcount, 8192u);
    for (long k = 0; k < 8192; k++) xfs_cache_node_put(c, &get(c, k)->node);
    EXPECT_EQ(c->c_count, 8192u);
    toy_node *extra = get(c, 100000);
    // The limit is 8 nodes per bucket, 1024 * 8 = 8192. One node more triggers a whole batch of 64
    // rather than a single free, leaving 8192 - 64 + 1 = 8129.
    EXPECT_EQ(released, 64);
    EXPECT_EQ(c->c_count, 8192u - 64 + 1);
    EXPECT_EQ(c->c_maxcount, 8192u);
    // The oldest keys went; the newest stayed.
    int made;
    xfs_cache_node_put(c, &get(c, 8191, 0, &made)->node);
    EXPECT_EQ(made, 0);
    xfs_cache_node_put(c, &extra->node);
}

TEST_F(XfsNodeCache, DoublesLimitWhenEverythingIsReferenced) {
    c = xfs_cache_create(0, 2, &toy_ops);
    std::vector<toy_node *> held;
    for (long k = 0; k < 17; k++) held.push_back(get(c, k));
    // Two buckets allow 16 nodes. The 17th get finds none to reclaim, so the limit grows to 32
    // instead of the get failing.
    EXPECT_EQ(c->c_maxcount, 32u);
    EXPECT_EQ(c->c_count, 17u);
    EXPECT_TRUE(!xfs_cache_overflowed(c));
    for (toy_node *n : held) xfs_cache_node_put(c, &n->node);
}

TEST_F(XfsNodeCache, PurgeOnMismatchSkipsReferencedNodes) {
    c = xfs_cache_create(xfs_cache_purge_on_mismatch, 8, &toy_ops);
    toy_node *old = get(c, 3, 1);
    int made;
    toy_node *n = get(c, 3, 2, &made);  // referenced old node stays, a new one is made
    EXPECT_EQ(made, 1);
    EXPECT_NE(n, old);
    EXPECT_EQ(c->c_count, 2u);
    xfs_cache_node_put(c, &old->node);
    xfs_cache_node_put(c, &n->node);
    toy_node *again = get(c, 3, 3, &made);  // both unreferenced mismatches are purged first
    EXPECT_EQ(made, 1);
    EXPECT_EQ(released, 2);
    EXPECT_EQ(c->c_count, 1u);
    xfs_cache_node_put(c, &again->node);
}

TEST_F(XfsNodeCache, DirtyNodesParkOnTheDirtyListUntilPurged) {
    c = xfs_cache_create(0, 1, &toy_ops);
    for (long k = 0; k < 8; k++) {
        toy_node *n = get(c, k);
        // Set while the reference is held, since reclaim may take the node after the put.
        n->dirty = k < 4;
        xfs_cache_node_put(c, &n->node);
    }
    toy_node *n = get(c, 50);
    EXPECT_EQ(c->c_mrus[xfs_cache_dirty_priority].cm_count, 4u);
    EXPECT_EQ(released, 4);
    xfs_cache_node_put(c, &n->node);
    xfs_cache_purge(c);
    EXPECT_EQ(c->c_count, 0u);
    // Reclaim freed the 4 clean nodes; the purge frees the 4 dirty ones and key 50, so 4 + 5 = 9.
    EXPECT_EQ(released, 9);
}

TEST_F(XfsNodeCache, PrioritiesClampAndReportText) {
    c = xfs_cache_create(0, 4, &toy_ops);
    char *text = nullptr;
    size_t len = 0;
    FILE *f = open_memstream(&text, &len);
    xfs_cache_report(f, "toy", c);
    // Flushing makes len current; an empty cache reports nothing.
    fflush(f);
    EXPECT_EQ(len, 0u);
    toy_node *n = get(c, 1);
    xfs_cache_node_set_priority(c, &n->node, 99);
    EXPECT_EQ(xfs_cache_node_get_priority(&n->node), 15);
    xfs_cache_node_set_priority(c, &n->node, -3);
    EXPECT_EQ(xfs_cache_node_get_priority(&n->node), 0);
    xfs_cache_node_put(c, &n->node);
    xfs_cache_report(f, "toy", c);
    fclose(f);
    std::string out(text, len);
    free(text);
    EXPECT_NE(out.find("Max supported entries = 32\n"), std::string::npos);
    EXPECT_NE(out.find("Hit ratio =  0.00\n"), std::string::npos);
    EXPECT_NE(out.find("MRU 0 entries =      1 (100%)\n"), std::string::npos);
    EXPECT_NE(out.find("Hash buckets with   1 entries      1 (100%)\n"), std::string::npos);
}

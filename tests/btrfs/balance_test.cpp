// Item changes and balancing against a model: random insert, delete, grow,
// shrink and split sequences on a tree of a real filesystem (a scratch copy
// opened for writing) must leave exactly the model's keys and bytes, in a
// tree whose every block is well formed (levels, key order, parent keys and
// generations, leaf layout). The edge cases of leaf and node balancing are
// table rows; each case ends with Debian's checker on the committed image.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "base/err-ptr.h"
#include "kernel-shared/accessors.h"
#include "kernel-shared/ctree-balance.h"
#include "kernel-shared/ctree-items.h"
#include "kernel-shared/ctree-search.h"
#include "kernel-shared/ctree.h"
#include "kernel-shared/extent_io.h"
#include "kernel-shared/fs-handle.h"
#include "kernel-shared/open-close.h"
#include "kernel-shared/transaction.h"
#include "kernel-shared/tree-roots.h"
#include "fixture.h"

namespace {

constexpr uint64_t test_tree = 100;

struct key_less {
    bool operator()(const tree_key &a, const tree_key &b) const { return btrfs_comp_cpu_keys(&a, &b) < 0; }
};
using model = std::map<tree_key, std::vector<uint8_t>, key_less>;

// A scratch copy of a fixture opened for writing, with an empty test tree
// in a running transaction.
struct write_fixture {
    std::string img;
    btrfs_fs_handle *fs = nullptr;
    btrfs_root_handle *root = nullptr;
    trans_handle *trans = nullptr;

    explicit write_fixture(const std::string &name) {
        img = btrfs_fixture::scratch_copy(name, "balance");
        fs = btrfs_fixture::open_image({img}, open_ctree_writes);
        if (!fs) return;
        trans = btrfs_begin_transaction(fs->tree_root, 1);
        tree_key key = {test_tree, btrfs_root_item_key, 0};
        root = create_tree_root(trans, &key);
    }
    ~write_fixture() {
        if (fs) close_ctree_fs_info(fs);
        unlink(img.c_str());
    }
    int commit() {
        int ret = btrfs_commit_trans(trans, fs->tree_root);
        trans = ret ? nullptr : btrfs_begin_transaction(fs->tree_root, 1);
        return ret;
    }
    bool check() { return fixture_cache::run("btrfs check --readonly '" + img + "' >/dev/null 2>&1") == 0; }
};

std::vector<uint8_t> bytes_for(const tree_key &k, uint32_t size) {
    std::vector<uint8_t> d(size);
    for (uint32_t i = 0; i < size; i++) d[i] = uint8_t(k.objectid * 131 + k.offset * 7 + i);
    return d;
}

int insert(write_fixture &f, model *m, const tree_key &k, uint32_t size) {
    std::vector<uint8_t> d = bytes_for(k, size);
    int ret = btrfs_insert_one_item(f.trans, f.root, &k, d.data(), size);
    if (ret == 0) (*m)[k] = d;
    return ret;
}

// Positions a path on an existing key for a change of the given kind.
tree_path *path_on(write_fixture &f, const tree_key &k, int ins_len) {
    tree_path *path = btrfs_path_alloc();
    int ret = btrfs_search_slot(f.trans, f.root, &k, path, ins_len, 1);
    EXPECT_EQ(ret, 0) << k.objectid;
    return path;
}

void erase(write_fixture &f, model *m, const tree_key &k) {
    tree_path *path = path_on(f, k, -1);
    EXPECT_EQ(btrfs_del_items(f.trans, f.root, path, path->slots[0], 1), 0);
    btrfs_path_free(path);
    m->erase(k);
}

std::vector<uint8_t> item_bytes(const extent_buffer *leaf, int slot) {
    std::vector<uint8_t> d(btrfs_item_size(leaf, slot));
    copy_from_extent_buffer(leaf, d.data(), btrfs_item_ptr_offset(leaf, slot), d.size());
    return d;
}

// Walks the tree and checks the shape of every block; collects the items.
struct tree_shape {
    int levels = 0, leaves = 0, nodes = 0;
    bool sound = true;
    std::string why;
    model items;
};

void walk(extent_buffer *eb, int level, const tree_key *parent_key, bool is_root, uint64_t transid, tree_shape *s) {
    auto bad = [&](const std::string &why) {
        if (s->sound) s->why = why + " at block " + std::to_string(eb->start);
        s->sound = false;
    };
    if (btrfs_header_level(eb) != level) return bad("level");
    uint32_t nr = btrfs_header_nritems(eb);
    tree_key first;
    if (nr) {
        if (level)
            btrfs_node_key_to_cpu(eb, &first, 0);
        else
            btrfs_item_key_to_cpu(eb, &first, 0);
        if (parent_key && btrfs_comp_cpu_keys(&first, parent_key)) bad("parent key");
    } else if (!is_root || level) {
        bad("empty block");
    }
    if (level == 0) {
        s->leaves++;
        if (check_leaf_layout(eb)) bad("leaf layout");
        tree_key prev = {0, 0, 0};
        for (uint32_t i = 0; i < nr; i++) {
            tree_key k;
            btrfs_item_key_to_cpu(eb, &k, int(i));
            if (i && btrfs_comp_cpu_keys(&prev, &k) >= 0) bad("leaf key order");
            s->items[k] = item_bytes(eb, int(i));
            prev = k;
        }
        return;
    }
    s->nodes++;
    if (nr > btrfs_nodeptrs_per_block(eb->len)) return bad("node count");
    tree_key prev = {0, 0, 0};
    for (uint32_t i = 0; i < nr; i++) {
        tree_key k;
        btrfs_node_key_to_cpu(eb, &k, int(i));
        if (i && btrfs_comp_cpu_keys(&prev, &k) >= 0) bad("node key order");
        prev = k;
        extent_buffer *child = read_child_block(eb, int(i));
        if (is_err_or_null(child)) return bad("child unreadable");
        if (btrfs_node_ptr_generation(eb, int(i)) != btrfs_header_generation(child)) bad("pointer generation");
        if (btrfs_header_generation(child) > transid) bad("future generation");
        walk(child, level - 1, &k, false, transid, s);
        put_extent_buffer(child);
    }
}

tree_shape shape_of(write_fixture &f) {
    tree_shape s;
    s.levels = btrfs_header_level(f.root->node) + 1;
    walk(f.root->node, s.levels - 1, nullptr, true, f.fs->generation, &s);
    return s;
}

// The nodes below a root of level 2, left to right: pointer count and first key.
struct level1_node {
    uint32_t count;
    uint64_t first;
};

std::vector<level1_node> level1_nodes(write_fixture &f) {
    std::vector<level1_node> v;
    extent_buffer *root = f.root->node;
    EXPECT_EQ(btrfs_header_level(root), 2);
    for (int i = 0; i < int(btrfs_header_nritems(root)); i++) {
        extent_buffer *child = read_child_block(root, i);
        if (is_err_or_null(child)) return {};
        tree_key k;
        btrfs_node_key_to_cpu(child, &k, 0);
        v.push_back({btrfs_header_nritems(child), k.objectid});
        put_extent_buffer(child);
    }
    return v;
}

void expect_matches(write_fixture &f, const model &m, const std::string &what) {
    tree_shape s = shape_of(f);
    ASSERT_TRUE(s.sound) << what << ": " << s.why;
    ASSERT_EQ(s.items.size(), m.size()) << what;
    auto a = s.items.begin();
    for (auto b = m.begin(); b != m.end(); ++a, ++b) {
        ASSERT_EQ(btrfs_comp_cpu_keys(&a->first, &b->first), 0) << what << " key " << b->first.objectid;
        ASSERT_EQ(a->second, b->second) << what << " bytes of " << b->first.objectid;
    }
}

}  // namespace

// Random sequences of every item change, checked against the model after
// each batch and committed (so later batches copy written blocks).
TEST(BtrfsBalance, RandomChangesMatchTheModel) {
    struct {
        const char *fixture;
        uint64_t seed;
        int ops;
        uint32_t max_size;
        int min_level;  // the root level the sequence must reach
    } rows[] = {
        {"node-4k", 1, 6000, 120, 1}, {"node-4k", 2, 8000, 900, 2}, {"single", 3, 12000, 200, 1},
        {"single", 4, 6000, 3000, 1}, {"node-64k", 5, 6000, 2000, 1},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(std::string(r.fixture) + " seed " + std::to_string(r.seed));
        write_fixture f(r.fixture);
        ASSERT_NE(f.fs, nullptr);
        ASSERT_FALSE(is_err_or_null(f.root));
        std::mt19937_64 rng(r.seed);
        model m;
        int max_level = 0;
        for (int op = 0; op < r.ops; op++) {
            uint64_t pick = rng() % 100;
            tree_key k = {1 + rng() % (uint64_t(r.ops) / 2 + 1), 100, rng() % 3 * 10};
            auto it = m.find(k);
            if (pick < 55) {
                uint32_t size = uint32_t(rng() % r.max_size);
                int ret = insert(f, &m, k, size);
                ASSERT_EQ(ret, it == m.end() ? 0 : -17) << "insert " << k.objectid;
            } else if (pick < 85 && !m.empty()) {
                auto victim = m.lower_bound(k);
                if (victim == m.end()) victim = m.begin();
                erase(f, &m, victim->first);
            } else if (it != m.end()) {
                tree_path *path = path_on(f, k, pick < 90 ? 64 : 0);
                std::vector<uint8_t> &d = m[k];
                if (pick < 90) {
                    // Grow by up to 64 bytes at the end.
                    uint32_t extra = uint32_t(rng() % 64);
                    ASSERT_EQ(btrfs_extend_item(path, extra), 0);
                    std::vector<uint8_t> tail(extra, 0xA5);
                    copy_to_extent_buffer(path->nodes[0], tail.data(),
                                          btrfs_item_ptr_offset(path->nodes[0], path->slots[0]) + d.size(), extra);
                    d.insert(d.end(), tail.begin(), tail.end());
                } else if (pick < 95) {
                    uint32_t keep = d.empty() ? 0 : uint32_t(rng() % d.size());
                    ASSERT_EQ(btrfs_truncate_item(path, keep, 1), 0);
                    d.resize(keep);
                } else {
                    uint32_t at = d.empty() ? 0 : uint32_t(rng() % d.size());
                    // The second half sorts right after the item.
                    tree_key nk = {k.objectid, 100, k.offset + 1};
                    if (!m.count(nk)) {
                        ASSERT_EQ(btrfs_split_item(f.trans, f.root, path, &nk, at), 0);
                        m[nk] = std::vector<uint8_t>(d.begin() + at, d.end());
                        d.resize(at);
                    }
                }
                btrfs_path_free(path);
            }
            max_level = std::max(max_level, int(btrfs_header_level(f.root->node)));
            if (op % 1000 == 999) {
                expect_matches(f, m, "after op " + std::to_string(op));
                ASSERT_EQ(f.commit(), 0);
            }
        }
        expect_matches(f, m, "at the end");
        // Everything goes again: merges down to an empty root leaf.
        while (!m.empty()) erase(f, &m, m.begin()->first);
        expect_matches(f, m, "emptied");
        EXPECT_EQ(btrfs_header_level(f.root->node), 0);
        EXPECT_EQ(btrfs_header_nritems(f.root->node), 0u);
        EXPECT_GE(max_level, r.min_level);
        ASSERT_EQ(f.commit(), 0);
        EXPECT_TRUE(f.check());
    }
}

namespace {

// Inserts keys (first..last, 100, 0) of `size` bytes in ascending order.
void insert_run(write_fixture &f, model *m, uint64_t first, uint64_t last, uint32_t size, uint8_t type = 100) {
    for (uint64_t k = first; k <= last; k++) ASSERT_EQ(insert(f, m, {k, type, 0}, size), 0) << k;
}

int leaves_of(write_fixture &f) { return shape_of(f).leaves; }

}  // namespace

TEST(BtrfsBalance, InsertBeforeTheFirstItemFixesEveryAncestorKey) {
    write_fixture f("node-4k");
    model m;
    insert_run(f, &m, 1000, 9000, 100);
    ASSERT_GE(btrfs_header_level(f.root->node), 2);
    tree_key low = {1, 100, 0};
    ASSERT_EQ(insert(f, &m, low, 10), 0);
    // Down the leftmost path every block's first key is the new key.
    extent_buffer *eb = f.root->node;
    eb->refs++;
    while (btrfs_header_level(eb)) {
        tree_key k;
        btrfs_node_key_to_cpu(eb, &k, 0);
        EXPECT_EQ(btrfs_comp_cpu_keys(&k, &low), 0) << "level " << int(btrfs_header_level(eb));
        extent_buffer *child = read_child_block(eb, 0);
        put_extent_buffer(eb);
        ASSERT_FALSE(is_err_or_null(child));
        eb = child;
    }
    tree_key k;
    btrfs_item_key_to_cpu(eb, &k, 0);
    EXPECT_EQ(btrfs_comp_cpu_keys(&k, &low), 0);
    put_extent_buffer(eb);
    expect_matches(f, m, "after the low insert");
    // An existing key is refused and changes nothing.
    EXPECT_EQ(insert(f, &m, {5000, 100, 0}, 77), -17);
    expect_matches(f, m, "after the refused insert");
    ASSERT_EQ(f.commit(), 0);
    EXPECT_TRUE(f.check());
}

TEST(BtrfsBalance, ItemShapeEdgeCases) {
    write_fixture f("single");
    model m;
    // Truncating an inline file extent from the front keeps its header and
    // raises the key offset by the bytes removed.
    tree_key fe = {256, btrfs_extent_data_key, 0};
    std::vector<uint8_t> item(221);
    for (size_t i = 0; i < item.size(); i++) item[i] = uint8_t(i + 1);
    item[20] = 0;  // inline
    ASSERT_EQ(btrfs_insert_one_item(f.trans, f.root, &fe, item.data(), uint32_t(item.size())), 0);
    tree_path *path = path_on(f, fe, 0);
    ASSERT_EQ(btrfs_truncate_item(path, 121, 0), 0);
    extent_buffer *leaf = path->nodes[0];
    tree_key k;
    btrfs_item_key_to_cpu(leaf, &k, path->slots[0]);
    EXPECT_EQ(k.offset, 100u);
    std::vector<uint8_t> now = item_bytes(leaf, path->slots[0]);
    ASSERT_EQ(now.size(), 121u);
    EXPECT_TRUE(std::equal(item.begin(), item.begin() + 21, now.begin()));
    EXPECT_TRUE(std::equal(item.begin() + 121, item.end(), now.begin() + 21));
    btrfs_path_free(path);
    m[k] = now;
    // Splitting at offset 0: an empty old item, the new one holds all bytes.
    tree_key a = {300, 100, 0}, b = {300, 100, 1};
    ASSERT_EQ(insert(f, &m, a, 50), 0);
    path = path_on(f, a, 0);
    ASSERT_EQ(btrfs_split_item(f.trans, f.root, path, &b, 0), 0);
    btrfs_path_free(path);
    m[b] = m[a];
    m[a].clear();
    expect_matches(f, m, "split at 0");
    // Deleting every item leaves the root an empty leaf.
    while (!m.empty()) erase(f, &m, m.begin()->first);
    EXPECT_EQ(btrfs_header_level(f.root->node), 0);
    EXPECT_EQ(btrfs_header_nritems(f.root->node), 0u);
    // Two items that each fill most of a leaf: the second goes alone into a new leaf.
    uint32_t big = btrfs_leaf_data_size(f.fs->nodesize) * 6 / 10;
    ASSERT_EQ(insert(f, &m, {10, 100, 0}, big), 0);
    ASSERT_EQ(insert(f, &m, {20, 100, 0}, big), 0);
    tree_shape s = shape_of(f);
    EXPECT_EQ(s.leaves, 2);
    EXPECT_EQ(s.levels, 2);
    expect_matches(f, m, "two big items");
    // Splitting an item of a leaf without room for one more item record:
    // the leaf is split first, then the item.
    const tree_key second = {20, 100, 0}, tail = {20, 100, 1};
    path = path_on(f, second, 0);
    int room = btrfs_leaf_free_space(path->nodes[0]);
    btrfs_path_free(path);
    ASSERT_GT(room, int(btrfs_item_bytes) + 10);
    ASSERT_EQ(insert(f, &m, {30, 100, 0}, uint32_t(room - int(btrfs_item_bytes) - 10)), 0);
    path = path_on(f, second, 0);
    ASSERT_LT(btrfs_leaf_free_space(path->nodes[0]), int(btrfs_item_bytes));
    ASSERT_EQ(btrfs_split_item(f.trans, f.root, path, &tail, 100), 0);
    btrfs_path_free(path);
    m[tail] = std::vector<uint8_t>(m[second].begin() + 100, m[second].end());
    m[second].resize(100);
    expect_matches(f, m, "split in a full leaf");
    ASSERT_EQ(f.commit(), 0);
    EXPECT_TRUE(f.check());
}

TEST(BtrfsBalance, SparseLeavesMergeAndRootsGrowAndShrinkALevelAtATime) {
    write_fixture f("node-4k");
    model m;
    insert_run(f, &m, 1, 600, 100);
    int before = leaves_of(f);
    // Most of the items of the middle leaves go: their leaves merge into their neighbours.
    for (uint64_t k = 150; k <= 450; k++) erase(f, &m, {k, 100, 0});
    EXPECT_LT(leaves_of(f), before - 5);
    expect_matches(f, m, "after the merges");
    // Growing: each new level starts as a root with two pointers.
    int level = btrfs_header_level(f.root->node);
    for (uint64_t k = 1000; level < 2; k++) {
        ASSERT_EQ(insert(f, &m, {k, 100, 0}, 100), 0);
        if (btrfs_header_level(f.root->node) != level) {
            level = btrfs_header_level(f.root->node);
            EXPECT_EQ(btrfs_header_nritems(f.root->node), 2u) << "new level " << level;
        }
    }
    expect_matches(f, m, "grown");
    // Shrinking from the top: the level drops one at a time down to a leaf.
    std::vector<int> levels = {level};
    while (!m.empty()) {
        erase(f, &m, m.begin()->first);
        int l = btrfs_header_level(f.root->node);
        if (l != levels.back()) levels.push_back(l);
    }
    EXPECT_EQ(levels, (std::vector<int>{2, 1, 0}));
    expect_matches(f, m, "emptied");
    ASSERT_EQ(f.commit(), 0);
    EXPECT_TRUE(f.check());
}

// Nodes: one that fills up on the way of an insertion first gives pointers
// to its left neighbour (filling it), and is split only when that has no
// room; one that drops to C / 4 pointers on the way of a deletion goes into
// its left neighbour when that has room.
TEST(BtrfsBalance, NodesPushBeforeSplittingAndMergeIntoTheirLeftNeighbour) {
    write_fixture f("node-4k");
    model m;
    const uint32_t cap = btrfs_nodeptrs_per_block(f.fs->nodesize);
    uint64_t k = 1;
    std::vector<level1_node> nodes;
    // Ascending keys: the last node keeps filling up and pushing.
    do {
        for (int i = 0; i < 200; i++, k++) ASSERT_EQ(insert(f, &m, {k, 100, 0}, 100), 0) << k;
        if (btrfs_header_level(f.root->node) == 2) nodes = level1_nodes(f);
    } while (nodes.size() < 5);
    for (size_t i = 0; i + 2 < nodes.size(); i++) EXPECT_EQ(nodes[i].count, cap) << "node " << i;
    // Node 0 loses some leaves but keeps more than C / 4 pointers, so it has room.
    for (uint64_t key = nodes[0].first + 200; key < nodes[0].first + 1700; key++) erase(f, &m, {key, 100, 0});
    nodes = level1_nodes(f);
    const uint32_t left_before = nodes[0].count, nodes_before = uint32_t(nodes.size());
    ASSERT_GT(left_before, cap / 4);
    ASSERT_LE(left_before + cap / 4, cap);
    // Node 1 empties key by key: at C / 4 pointers it goes into node 0.
    uint64_t key = nodes[1].first;
    uint32_t second = nodes[1].count;
    while (true) {
        erase(f, &m, {key++, 100, 0});
        nodes = level1_nodes(f);
        ASSERT_FALSE(nodes.empty());
        if (nodes.size() != nodes_before) break;
        ASSERT_EQ(nodes[0].count, left_before) << "node 0 before the merge";
        second = nodes[1].count;
        ASSERT_GE(second, cap / 4) << "node 1 fell below C / 4 without a merge";
    }
    EXPECT_EQ(second, cap / 4);
    EXPECT_EQ(nodes.size(), nodes_before - 1);
    EXPECT_EQ(nodes[0].count, left_before + cap / 4);
    expect_matches(f, m, "after the merge");
    ASSERT_EQ(f.commit(), 0);
    EXPECT_TRUE(f.check());
}

// A full last leaf whose left neighbour has room gives items to it, except
// for a directory item key, which always splits the leaf.
TEST(BtrfsBalance, DirectoryItemsSplitInsteadOfPushing) {
    for (uint8_t type : {uint8_t(100), btrfs_dir_item_key}) {
        SCOPED_TRACE(int(type));
        write_fixture f("node-4k");
        model m;
        insert_run(f, &m, 1, 60, 100);
        ASSERT_EQ(leaves_of(f), 2);
        // The first leaf gets room; then the last one is filled to the brim.
        for (uint64_t gone = 1; gone <= 5; gone++) erase(f, &m, {gone, 100, 0});
        uint64_t k = 61;
        while (true) {
            tree_path *path = btrfs_path_alloc();
            tree_key last = {~uint64_t(0), 0xFF, ~uint64_t(0)};
            ASSERT_EQ(btrfs_search_slot(nullptr, f.root, &last, path, 0, 0), 1);
            int room = btrfs_leaf_free_space(path->nodes[0]);
            btrfs_path_free(path);
            if (room < 100 + int(btrfs_item_bytes)) break;
            ASSERT_EQ(insert(f, &m, {k++, 100, 0}, 100), 0);
        }
        int before = leaves_of(f);
        ASSERT_EQ(insert(f, &m, {k, type, 0}, 100), 0);
        EXPECT_EQ(leaves_of(f), type == btrfs_dir_item_key ? before + 1 : before);
        expect_matches(f, m, "after the insert");
    }
}

// Item offsets, sizes and counts that do not add up (a leaf read without the
// checker) are refused before a byte of the leaf moves.
TEST(BtrfsBalance, DamagedLeafIsRefusedBeforeAnyByteMoves) {
    write_fixture f("single");
    model m;
    insert_run(f, &m, 1, 10, 40);
    tree_path *path = path_on(f, {5, 100, 0}, 0);
    extent_buffer *leaf = path->nodes[0];
    btrfs_set_item_offset(leaf, 3, btrfs_item_offset(leaf, 3) + 4000);
    std::vector<uint8_t> before(leaf->data, leaf->data + leaf->len);
    EXPECT_EQ(btrfs_del_items(f.trans, f.root, path, path->slots[0], 1), -117);
    EXPECT_EQ(btrfs_extend_item(path, 8), -117);
    EXPECT_EQ(btrfs_truncate_item(path, 1, 1), -117);
    EXPECT_TRUE(std::equal(before.begin(), before.end(), leaf->data));
    btrfs_path_free(path);
    path = btrfs_path_alloc();
    path->skip_checks = 1;
    tree_key k = {6, 101, 0};
    EXPECT_EQ(btrfs_insert_empty_item(f.trans, f.root, path, &k, 8), -117);
    btrfs_path_free(path);
    btrfs_set_header_nritems(leaf, btrfs_max_leaf_items(leaf->len) + 1);
    EXPECT_EQ(check_leaf_layout(leaf), -117);
    // Nothing of this may reach the disk.
    btrfs_mark_transaction_aborted(f.trans, -117);
    EXPECT_EQ(btrfs_commit_trans(f.trans, f.fs->tree_root), -30);
    f.trans = nullptr;
    EXPECT_EQ(f.fs->running_transaction, nullptr);
}

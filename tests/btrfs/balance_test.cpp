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

#include "common/err-ptr.h"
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

// Reverse-mapping changes on an in-memory reverse-mapping btree: tables of
// map, unmap and conversion cases (merges, splits, refusals), and random
// runs of the plain and the shared operations against a model that keeps
// the owner of every block (std::map), whose merged records the btree
// must hold exactly. The mount is a read-only session on a reverse-mapping
// fixture (record checks need its AG geometry); nothing touches the disk.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <tuple>
#include <vector>

#include "fixture.h"
#include "session.h"
#include "format/xfs_ag.h"
#include "alloc/xfs_alloc.h"
#include "btree/xfs_mem_btree.h"
#include "alloc/xfs_rmap.h"
#include "alloc/xfs_rmap_btree.h"
#include "trans/xfs_trans.h"
#include "trans/xfs_xmbuf.h"

namespace {

// Inode owners are positive; the cases and the model use negative numbers for owners that are not
// inodes, and so keep the owner signed.
constexpr uint64_t ino_a = 131, ino_b = 132, ino_c = 133;
constexpr unsigned attr = xfs_rmap_attr_fork, bmbt = xfs_rmap_bmbt_block, unwritten = xfs_rmap_unwritten;

using rec = std::tuple<uint32_t, uint32_t, int64_t, uint64_t, unsigned>;  // start, length, owner, offset, flags

rec as_tuple(const xfs_rmap_irec &r) {
    // The cast turns a special owner, stored as a huge unsigned number, back into its small
    // negative form: 2^64 - 5 reads as -5.
    return {r.rm_startblock, r.rm_blockcount, int64_t(r.rm_owner), r.rm_offset, r.rm_flags};
}

// Called once for each record of the query in records(), which passes its vector as priv;
// returning 0 continues the query.
int collect(xfs_btree_cur *, const xfs_rmap_irec *r, void *priv) {
    static_cast<std::vector<rec> *>(priv)->push_back(as_tuple(*r));
    return 0;
}

// The unwritten flag is deliberately not carried over: the rmap calls take that state as a
// separate argument, which the callers of apply() pass as `unw`.
xfs_owner_info owner_of(int64_t owner, uint64_t offset, unsigned flags) {
    xfs_owner_info o{uint64_t(owner), offset, 0};
    if (flags & attr) o.oi_flags |= xfs_owner_info_attr_fork;
    if (flags & bmbt) o.oi_flags |= xfs_owner_info_bmbt_block;
    return o;
}

// The shared kinds let several owners map the same blocks; the plain kinds work on blocks with one
// owner.
enum op_kind { op_map, op_unmap, op_convert, op_map_shared, op_unmap_shared, op_convert_shared };

// Holds one in-memory btree for AG 0 and the AG reference its cursors need. Tests change the tree
// through apply() and read it back through records(), each call with a transaction and cursor of
// its own, so no cursor outlives a step.
class XfsRmap : public ::testing::Test {
protected:
    lib_session s;
    xfs_buftarg *target = nullptr;
    xfs_mem_btree mbt{};
    xfs_perag *pag = nullptr;

    void SetUp() override {
        ASSERT_TRUE(s.open(xfs_fixture::image("rmap"), true));
        ASSERT_EQ(xmbuf_alloc(&s.mp, "rmap test", 256 << 20, &target), 0);
        // The tree is created for AG 0, the same AG whose perag is taken next; cursors combine the
        // two.
        ASSERT_EQ(xfs_rmapbt_mem_create(&s.mp, 0, target, &mbt), 0);
        pag = to_perag(xfs_group_get(&s.mp, 0, xg_type_ag));
    }
    // gtest runs this even when an assertion ended SetUp early, hence the null checks. The btree
    // goes before the buffer target that holds its blocks.
    void TearDown() override {
        if (pag) xfs_group_put(&pag->pag_group);
        xfs_mem_btree_destroy(&mbt);
        if (target) xmbuf_free(target);
    }

    // Runs one operation start to finish and returns its error code. The commit steps run after a
    // refusal too, so the tree stays usable and the caller can check that it did not change.
    int apply(op_kind op, uint32_t bno, uint32_t len, bool unw, const xfs_owner_info &oi) {
        xfs_trans *tp;
        EXPECT_EQ(xfslib_trans_alloc_empty(&s.mp, &tp), 0);
        xfs_btree_cur *cur = xfs_rmapbt_mem_cursor_new(pag, tp, &mbt);
        int error;
        switch (op) {
        case op_map: error = xfs_rmap_map(cur, bno, len, unw, &oi); break;
        case op_unmap: error = xfs_rmap_unmap(cur, bno, len, unw, &oi); break;
        case op_convert: error = xfs_rmap_convert(cur, bno, len, unw, &oi); break;
        case op_map_shared: error = xfs_rmap_map_shared(cur, bno, len, unw, &oi); break;
        case op_unmap_shared: error = xfs_rmap_unmap_shared(cur, bno, len, unw, &oi); break;
        // Stands for op_convert_shared, so error is set on every path.
        default: error = xfs_rmap_convert_shared(cur, bno, len, unw, &oi); break;
        }
        xfs_btree_free_cursor(cur, error);
        // The btree's changes are committed to the in-memory target first. Clearing the dirty flag
        // afterwards lets the ordinary commit finish an empty transaction that has nothing for the
        // disk.
        EXPECT_EQ(xfs_mem_btree_trans_commit(&mbt, tp), 0);
        tp->t_flags &= ~xfs_trans_dirty;
        EXPECT_EQ(xfslib_trans_commit(tp), 0);
        return error;
    }

    void load(const std::vector<rec> &recs) {
        for (const rec &r : recs) {
            auto [b, l, o, off, f] = r;
            // Starting records of different inodes may cover the same blocks, which the plain map
            // would refuse, so inode data goes through the shared call. Special owners,
            // attribute-fork and btree-block records take the plain one.
            bool shared = o >= 0 && !(f & (attr | bmbt));
            ASSERT_EQ(apply(shared ? op_map_shared : op_map, b, l, f & unwritten, owner_of(o, off, f)), 0);
        }
    }

    // Returns the records in btree order. Nothing is changed here, so the transaction is cancelled
    // rather than committed.
    std::vector<rec> records() {
        xfs_trans *tp;
        EXPECT_EQ(xfslib_trans_alloc_empty(&s.mp, &tp), 0);
        xfs_btree_cur *cur = xfs_rmapbt_mem_cursor_new(pag, tp, &mbt);
        std::vector<rec> out;
        EXPECT_EQ(xfs_rmap_query_all(cur, collect, &out), 0);
        xfs_btree_free_cursor(cur, 0);
        xfslib_trans_cancel(tp);
        return out;
    }
};

// One operation applied to a tree that holds just the start records, with the result and the
// records expected afterwards.
struct table_case {
    const char *what;
    std::vector<rec> start;
    op_kind op;
    uint32_t bno, len;
    // For map and unmap this is the state of the range itself, and an unmap must name the state
    // the record has.
    bool unwritten;  // for conversions: the new state
    int64_t owner;
    uint64_t offset;
    unsigned flags;
    int error;
    // With error 0 an empty list means what it says: the tree must end up empty, as when a whole
    // record is unmapped.
    std::vector<rec> want;  // empty with an error: unchanged
};

// Offsets decide most merges: a record at 1000 for 10 from offset 0 continues at block 1010 with
// offset 10, so a mapping there merges at offset 10 but not at offset 0. Splits carry the offset
// along: unmapping 1003-1006 leaves 1000-1002 at offset 0 and 1007-1009 at offset 7. Converting
// 1007-1009 to unwritten next to an unwritten record at 1010 for 5 gives one record at 1007 for 8.
const std::vector<table_case> cases = {
    {"no merge when offsets are not contiguous", {{1000, 10, ino_a, 0, 0}}, op_map, 1010, 10, false, ino_a, 0, 0, 0,
     {{1000, 10, ino_a, 0, 0}, {1010, 10, ino_a, 0, 0}}},
    {"merge with the left record", {{1000, 10, ino_a, 0, 0}}, op_map, 1010, 10, false, ino_a, 10, 0, 0,
     {{1000, 20, ino_a, 0, 0}}},
    {"merge with the right record", {{1010, 10, ino_a, 10, 0}}, op_map, 1000, 10, false, ino_a, 0, 0, 0,
     {{1000, 20, ino_a, 0, 0}}},
    {"a bridge makes one record", {{1000, 10, ino_a, 0, 0}, {1020, 5, ino_a, 20, 0}}, op_map, 1010, 10, false, ino_a,
     10, 0, 0, {{1000, 25, ino_a, 0, 0}}},
    {"btree blocks merge whatever the offsets", {{1000, 1, ino_a, 0, bmbt}}, op_map, 1001, 1, false, ino_a, 77, bmbt,
     0, {{1000, 2, ino_a, 0, bmbt}}},
    {"another fork is not merged", {{1000, 10, ino_a, 0, 0}}, op_map, 1010, 10, false, ino_a, 10, attr, 0,
     {{1000, 10, ino_a, 0, 0}, {1010, 10, ino_a, 10, attr}}},
    {"mapping into the next record is refused", {{1010, 10, ino_a, 10, 0}}, op_map, 1005, 10, false, ino_b, 0, 0,
     -117, {}},
    {"unmap the middle", {{1000, 10, ino_a, 0, 0}}, op_unmap, 1003, 4, false, ino_a, 3, 0, 0,
     {{1000, 3, ino_a, 0, 0}, {1007, 3, ino_a, 7, 0}}},
    {"unmap the front", {{1000, 10, ino_a, 0, 0}}, op_unmap, 1000, 4, false, ino_a, 0, 0, 0, {{1004, 6, ino_a, 4, 0}}},
    {"unmap the back", {{1000, 10, ino_a, 0, 0}}, op_unmap, 1006, 4, false, ino_a, 6, 0, 0, {{1000, 6, ino_a, 0, 0}}},
    {"unmap all of it", {{1000, 10, ino_a, 0, 0}}, op_unmap, 1000, 10, false, ino_a, 0, 0, 0, {}},
    {"no-owner unmap inside a record is refused", {{1000, 10, ino_a, 0, 0}}, op_unmap, 1005, 2, false, -1, 0, 0, -117,
     {}},
    {"no-owner unmap after a record is a check", {{1000, 10, ino_a, 0, 0}}, op_unmap, 1010, 2, false, -1, 0, 0, 0,
     {{1000, 10, ino_a, 0, 0}}},
    {"unknown-owner unmap in a gap changes nothing", {{1000, 10, ino_a, 0, 0}, {1030, 5, ino_b, 0, 0}}, op_unmap,
     1015, 5, false, -2, 0, 0, 0, {{1000, 10, ino_a, 0, 0}, {1030, 5, ino_b, 0, 0}}},
    // An unknown owner gives no offset to keep.
    {"unknown-owner unmap takes whatever covers", {{1000, 10, ino_a, 0, 0}}, op_unmap, 1002, 2, false, -2, 0, 0, 0,
     {{1000, 2, ino_a, 0, 0}, {1004, 6, ino_a, 0, 0}}},
    {"unwritten unmap of a written record is refused", {{1000, 10, ino_a, 0, 0}}, op_unmap, 1000, 2, true, ino_a, 0,
     0, -117, {}},
    {"unmap of another owner is refused", {{1000, 10, ino_a, 0, 0}}, op_unmap, 1000, 2, false, ino_b, 0, 0, -117, {}},
    {"convert all between written neighbours", {{1000, 5, ino_a, 0, 0}, {1005, 5, ino_a, 5, unwritten},
                                                {1010, 5, ino_a, 10, 0}},
     op_convert, 1005, 5, false, ino_a, 5, 0, 0, {{1000, 15, ino_a, 0, 0}}},
    {"convert the front", {{1000, 10, ino_a, 0, unwritten}}, op_convert, 1000, 4, false, ino_a, 0, 0, 0,
     {{1000, 4, ino_a, 0, 0}, {1004, 6, ino_a, 4, unwritten}}},
    {"convert the back", {{1000, 10, ino_a, 0, unwritten}}, op_convert, 1006, 4, false, ino_a, 6, 0, 0,
     {{1000, 6, ino_a, 0, unwritten}, {1006, 4, ino_a, 6, 0}}},
    {"convert the middle", {{1000, 10, ino_a, 0, unwritten}}, op_convert, 1004, 2, false, ino_a, 4, 0, 0,
     {{1000, 4, ino_a, 0, unwritten}, {1004, 2, ino_a, 4, 0}, {1006, 4, ino_a, 6, unwritten}}},
    {"convert the front onto a written left record", {{1000, 5, ino_a, 0, 0}, {1005, 10, ino_a, 5, unwritten}},
     op_convert, 1005, 3, false, ino_a, 5, 0, 0, {{1000, 8, ino_a, 0, 0}, {1008, 7, ino_a, 8, unwritten}}},
    {"convert the back onto a right record", {{1000, 10, ino_a, 0, 0}, {1010, 5, ino_a, 10, unwritten}},
     op_convert, 1007, 3, true, ino_a, 7, 0, 0, {{1000, 7, ino_a, 0, 0}, {1007, 8, ino_a, 7, unwritten}}},
    {"another inode's left record is not merged", {{1000, 5, ino_b, 0, 0}, {1005, 5, ino_a, 5, unwritten}},
     op_convert, 1005, 5, false, ino_a, 5, 0, 0, {{1000, 5, ino_b, 0, 0}, {1005, 5, ino_a, 5, 0}}},
    {"shared: two owners of one extent", {{1000, 10, ino_a, 0, 0}}, op_map_shared, 1000, 10, false, ino_b, 40, 0, 0,
     {{1000, 10, ino_a, 0, 0}, {1000, 10, ino_b, 40, 0}}},
    {"shared: left merge over another owner", {{1000, 10, ino_a, 0, 0}, {1000, 5, ino_b, 0, 0}}, op_map_shared, 1005,
     5, false, ino_b, 5, 0, 0, {{1000, 10, ino_a, 0, 0}, {1000, 10, ino_b, 0, 0}}},
    {"shared: unmap the middle of one owner", {{1000, 10, ino_a, 0, 0}, {1000, 10, ino_b, 0, 0}}, op_unmap_shared,
     1004, 2, false, ino_b, 4, 0, 0, {{1000, 10, ino_a, 0, 0}, {1000, 4, ino_b, 0, 0}, {1006, 4, ino_b, 6, 0}}},
    {"shared: convert the middle", {{1000, 10, ino_a, 0, 0}, {1000, 10, ino_b, 0, unwritten}}, op_convert_shared,
     1003, 4, false, ino_b, 3, 0, 0,
     {{1000, 10, ino_a, 0, 0}, {1000, 3, ino_b, 0, unwritten}, {1003, 4, ino_b, 3, 0},
      {1007, 3, ino_b, 7, unwritten}}},
    {"shared: convert all between neighbours", {{1000, 3, ino_c, 0, 0}, {1003, 4, ino_c, 3, unwritten},
                                                {1007, 3, ino_c, 7, 0}, {1000, 10, ino_a, 0, 0}},
     op_convert_shared, 1003, 4, false, ino_c, 3, 0, 0, {{1000, 10, ino_a, 0, 0}, {1000, 10, ino_c, 0, 0}}},
};

TEST_F(XfsRmap, Table) {
    for (const table_case &c : cases) {
        SCOPED_TRACE(c.what);
        // A new tree for each case, so records left by one case cannot merge with those of the
        // next.
        xfs_mem_btree_destroy(&mbt);
        ASSERT_EQ(xfs_rmapbt_mem_create(&s.mp, 0, target, &mbt), 0);
        load(c.start);
        // Read back after loading: a refused operation is judged against what the tree really
        // held, in the tree's own order.
        std::vector<rec> before = records();
        int error = apply(c.op, c.bno, c.len, c.unwritten, owner_of(c.owner, c.offset, c.flags));
        EXPECT_EQ(error, c.error);
        std::vector<rec> want = c.error ? before : c.want;
        // The expected lists are written for reading, not in key order. Sorting them with the
        // btree's own comparison makes them line up with records(), which matters where two owners
        // start at the same block.
        std::sort(want.begin(), want.end(), [](const rec &a, const rec &b) {
            xfs_rmap_irec x{std::get<0>(a), std::get<1>(a), uint64_t(std::get<2>(a)), std::get<3>(a), std::get<4>(a)};
            xfs_rmap_irec y{std::get<0>(b), std::get<1>(b), uint64_t(std::get<2>(b)), std::get<3>(b), std::get<4>(b)};
            return xfs_rmap_compare(&x, &y) < 0;
        });
        EXPECT_EQ(records(), want);
    }
}

// ---- random runs against a model ------------------------------------------------------------

// Who maps each block: (owner, file offset, flags); shared blocks have
// several. Records are the runs of blocks whose owner and flags agree and
// whose offsets go up by one (btree blocks and special owners by any).
struct model {
    // A block without an owner has no entry. The unwritten state is part of the flags, so a change
    // of state is a change of the tuple.
    std::map<uint32_t, std::set<std::tuple<int64_t, uint64_t, unsigned>>> blocks;

    // Turns the per-block view round into one list per owner and flags, then cuts each list into
    // maximal runs. Keeping the flags in the key means written and unwritten blocks never share a
    // run.
    std::vector<rec> records() const {
        std::map<std::tuple<int64_t, unsigned>, std::vector<std::pair<uint32_t, uint64_t>>> by_owner;
        // The map is walked in ascending block order, so each list comes out sorted and a run can
        // be found by looking at neighbours only.
        for (auto &[b, owners] : blocks)
            for (auto &[o, off, f] : owners) by_owner[{o, f}].push_back({b, off});
        std::vector<rec> out;
        for (auto &[key, list] : by_owner) {
            auto [o, f] = key;
            // Such records have no meaningful offset: it neither breaks a run nor appears in the
            // record, which shows 0.
            bool any_off = o < 0 || (f & bmbt);
            // Each turn consumes a whole run, with j stopping one past its end. Blocks 1000, 1001
            // and 1003 at offsets 0, 1 and 3 give 1000 for 2 and 1003 for 1.
            for (size_t i = 0; i < list.size();) {
                size_t j = i + 1;
                while (j < list.size() && list[j].first == list[j - 1].first + 1 &&
                       (any_off || list[j].second == list[j - 1].second + 1))
                    j++;
                out.push_back({list[i].first, uint32_t(j - i), o, any_off ? 0 : list[i].second, f});
                i = j;
            }
        }
        // Runs were produced owner by owner; the btree orders by its own key, so they are sorted
        // before the comparison.
        std::sort(out.begin(), out.end(), [](const rec &a, const rec &b) {
            xfs_rmap_irec x{std::get<0>(a), std::get<1>(a), uint64_t(std::get<2>(a)), std::get<3>(a), std::get<4>(a)};
            xfs_rmap_irec y{std::get<0>(b), std::get<1>(b), uint64_t(std::get<2>(b)), std::get<3>(b), std::get<4>(b)};
            return xfs_rmap_compare(&x, &y) < 0;
        });
        return out;
    }
};

// Plain operations: every block has at most one owner.
TEST_F(XfsRmap, RandomPlainRunMatchesModel) {
    std::mt19937 rng(31);
    model m;
    int done = 0;
    // Two inodes and one special owner, the latter without offsets or flags.
    const int64_t owners[] = {int64_t(ino_a), int64_t(ino_b), -5};
    for (int step = 0; step < 20000; step++) {
        uint32_t bno = 1000 + rng() % 3000, len = 1 + rng() % 16;  // inside AG 0
        int64_t owner = owners[rng() % 3];
        // For an inode a quarter of the draws are btree blocks and a quarter of the rest attribute
        // fork; the remainder is plain data.
        unsigned flags = owner < 0 ? 0 : (rng() % 4 == 0 ? bmbt : rng() % 4 == 0 ? attr : 0);
        // Tying the offset to the block number means that neighbouring mappings of one owner with
        // equal flags and state are always contiguous, so they must merge.
        uint64_t offset = (owner < 0 || (flags & bmbt)) ? 0 : bno + 7000;  // block b is at file offset b + 7000
        // `free` stays true if no block of the range is mapped; `same` stays true if each one is
        // mapped by this owner with matching flags, offset and state. Only these two situations
        // have an operation that must succeed.
        bool free = true, same = true;
        unsigned state = 0;
        for (uint32_t b = bno; b < bno + len; b++) {
            auto it = m.blocks.find(b);
            if (it != m.blocks.end()) {
                free = false;
                auto [o, off, f] = *it->second.begin();
                // The unwritten bit is masked out here because the state is compared separately,
                // against the first block of the range.
                if (o != owner || (f & ~unwritten) != flags || (!(flags & bmbt) && owner >= 0 && off != offset + (b - bno)))
                    same = false;
                // If the first block is unmapped, `same` is already false and the state is not
                // used.
                if (b == bno) state = f & unwritten;
                else if ((f & unwritten) != state) same = false;
            } else {
                same = false;
            }
        }
        // Only plain inode data is ever mapped unwritten or converted in this run.
        bool can_unw = owner >= 0 && !flags;
        bool unw = can_unw && rng() % 2;
        if (free) {
            ASSERT_EQ(apply(op_map, bno, len, unw, owner_of(owner, offset, flags)), 0) << step;
            for (uint32_t b = bno; b < bno + len; b++)
                m.blocks[b].insert({owner, (owner < 0 || (flags & bmbt)) ? 0 : offset + (b - bno), flags | (unw ? unwritten : 0)});
        } else if (same && can_unw && rng() % 2) {
            // Conversion flips the state the whole range has now. When the coin in the condition
            // falls the other way, the range is unmapped instead.
            bool to_unw = !state;
            ASSERT_EQ(apply(op_convert, bno, len, to_unw, owner_of(owner, offset, flags)), 0) << step;
            // Replacing the whole set is right only because a block has a single owner in this
            // run.
            for (uint32_t b = bno; b < bno + len; b++)
                m.blocks[b] = {{owner, offset + (b - bno), to_unw ? unwritten : 0u}};
        } else if (same) {
            ASSERT_EQ(apply(op_unmap, bno, len, state, owner_of(owner, offset, flags)), 0) << step;
            for (uint32_t b = bno; b < bno + len; b++) m.blocks.erase(b);
        } else {
            // Ranges that are partly mapped or belong to someone else are skipped; the refusals
            // are covered by the table.
            continue;
        }
        done++;
        // Reading back the full tree is costly, so it is sampled; skipped draws do not get here,
        // and the comparison after the loop covers the final state.
        if (step % 50 == 0) { ASSERT_EQ(records(), m.records()) << step; }
    }
    EXPECT_EQ(records(), m.records());
    // Guards against a run that skips nearly all its draws and so proves little.
    EXPECT_GT(done, 1000);
    // The tree must have outgrown a single block, so that the run also exercised more than one
    // btree level.
    EXPECT_GE(mbt.levels, 2u);
}

// Shared file data: several inodes map the same blocks.
TEST_F(XfsRmap, RandomSharedRunMatchesModel) {
    std::mt19937 rng(32);
    model m;
    int done = 0;
    const int64_t owners[] = {int64_t(ino_a), int64_t(ino_b), int64_t(ino_c)};
    // The same facts as the model's blocks, indexed by owner; both must be updated together in
    // each branch below.
    std::map<int64_t, std::map<uint32_t, unsigned>> mapped;  // owner -> block -> state
    for (int step = 0; step < 20000; step++) {
        uint32_t bno = 1000 + rng() % 1500, len = 1 + rng() % 12;
        int64_t owner = owners[rng() % 3];
        // Inode 131 maps block 1000 at offset 2310, inode 132 at 2320: a shared block has a
        // different offset for each owner, while one owner's neighbouring blocks stay contiguous.
        uint64_t offset = bno + uint64_t(owner) * 10;  // each owner maps blocks at its own offsets
        auto &mine = mapped[owner];
        // Only this owner's blocks count. Others may map the same range, which is exactly the
        // overlap the shared operations have to cope with.
        bool none = true, all = true;
        unsigned state = 0;
        for (uint32_t b = bno; b < bno + len; b++) {
            auto it = mine.find(b);
            if (it == mine.end()) {
                all = false;
            } else {
                none = false;
                if (b == bno) state = it->second;
                else if (it->second != state) all = false;
            }
        }
        xfs_owner_info oi = owner_of(owner, offset, 0);
        // Needs no free blocks, just none of this owner's, so records of several inodes pile up
        // over one another.
        if (none) {
            bool unw = rng() % 3 == 0;
            ASSERT_EQ(apply(op_map_shared, bno, len, unw, oi), 0) << step;
            for (uint32_t b = bno; b < bno + len; b++) {
                mine[b] = unw ? unwritten : 0;
                m.blocks[b].insert({owner, offset + (b - bno), unw ? unwritten : 0u});
            }
        } else if (all && rng() % 2) {
            unsigned to = state ? 0 : unwritten;
            ASSERT_EQ(apply(op_convert_shared, bno, len, to != 0, oi), 0) << step;
            for (uint32_t b = bno; b < bno + len; b++) {
                mine[b] = to;
                // The state is part of the set element, which cannot be changed in place, so the
                // old tuple is taken out and a new one put in.
                m.blocks[b].erase({owner, offset + (b - bno), state});
                m.blocks[b].insert({owner, offset + (b - bno), to});
            }
        } else if (all) {
            ASSERT_EQ(apply(op_unmap_shared, bno, len, state, oi), 0) << step;
            for (uint32_t b = bno; b < bno + len; b++) {
                mine.erase(b);
                // The tuple must match exactly, state included; other owners of the block stay.
                m.blocks[b].erase({owner, offset + (b - bno), state});
                if (m.blocks[b].empty()) m.blocks.erase(b);
            }
        } else {
            // This owner maps just part of the range, or its state varies within it, so no single
            // operation fits.
            continue;
        }
        done++;
        if (step % 50 == 0) { ASSERT_EQ(records(), m.records()) << step; }
    }
    EXPECT_EQ(records(), m.records());
    EXPECT_GT(done, 1000);
    EXPECT_GE(mbt.levels, 2u);
}

}  // namespace

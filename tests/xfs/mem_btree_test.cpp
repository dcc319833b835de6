// In-memory btrees on the generic engine: a free-space btree (records of
// start and length, keyed by start) kept in a memory buffer target under
// random inserts and deletes, committed in batches and compared with a
// model after each commit, its blocks walked from the root for the
// ordering invariants (keys, siblings, levels, fill, owners) and every
// block it gave back read as zeroes. A padded variant of the same records
// (the reverse-mapping btree's sizes) makes taller trees from fewer
// records. Plus creation, block numbering, a full target, and commits of
// transactions that also hold other buffers.
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <random>
#include <set>
#include <vector>

#include "btree/xfs_btree.h"
#include "buffers/xfs_buf.h"
#include "buffers/xfs_devices.h"
#include "btree/xfs_mem_btree.h"
#include "format/xfs_mount.h"
#include "base/xfs_report.h"
#include "mount/xfs_init.h"
#include "trans/xfs_trans.h"
#include "base/xfs_util.h"
#include "base/xfs_xfile.h"
#include "trans/xfs_xmbuf.h"

namespace {

constexpr uint32_t mem_bno_magic = 0x4D424E4F;  // "MBNO"
// Levels count from zero, so a tree may use levels 0 to 7. The verifier, the cursor cache's object
// size and the cursors all take this limit, and must keep agreeing on it.
constexpr int max_levels = 8;

// ---- a free-space btree type for memory targets -------------------------------------

xfs_failaddr_t mem_bno_verify(xfs_buf *bp) {
    const xfs_btree_block *block = static_cast<const xfs_btree_block *>(bp->b_addr);
    if (!xfs_buf_magic_is(bp, mem_bno_magic)) return xfs_this_address;
    // No particular owner is asked for here; walk compares each block's owner with mbt.owner
    // itself.
    xfs_failaddr_t fa = xfs_btree_long_block_verify_v5(bp, xfs_rmap_own_unknown);
    if (fa) return fa;
    unsigned level = block->l.bb_level.get();
    if (level >= unsigned(max_levels)) return xfs_this_address;
    // Capacities of the two record sizes this test uses; the larger bounds both.
    unsigned room = xmbuf_blocksize - 72;
    // The 72 bytes are the block header. With 4096-byte blocks 4024 remain: 503 leaf records of 8
    // bytes, or 251 node entries of an 8-byte key and an 8-byte pointer. The padded type holds 167
    // and 83, so for it this is a loose upper bound, and the exact limits are left to walk.
    return xfs_btree_mem_block_verify(bp, level ? room / 16 : room / 8);
}

// Serves as both the read and the write check in the table below, turning the failing address into
// a reported -EFSCORRUPTED on the buffer.
void mem_bno_verify_buf(xfs_buf *bp) {
    xfs_failaddr_t fa = mem_bno_verify(bp);
    if (fa) xfs_buf_verifier_error(bp, -EFSCORRUPTED, fa);
}

// The first magic slot is zero because a memory btree exists only with checksums enabled:
// xfs_mem_btree_init returns -EINVAL otherwise.
const xfs_buf_ops mem_bno_buf_ops = {
    "mem_bno", {{0, xfs_magic32(mem_bno_magic)}}, mem_bno_verify_buf, mem_bno_verify_buf, mem_bno_verify,
};

// Copies start and length, yet the comparisons below read just the first four bytes: a record {8,
// 3} sorts as 8. Clearing the whole key first gives the padded type's 40-byte keys defined bytes
// after the eighth.
void key_from_rec(xfs_btree_key *key, const xfs_btree_rec *rec) {
    memset(key->raw, 0, sizeof key->raw);
    memcpy(key->raw, rec->raw, 8);
}
// The last block the record covers: {8, 3} gives 10. This needs a length of at least 1, since zero
// would yield the block before the start.
void high_key_from_rec(xfs_btree_key *key, const xfs_btree_rec *rec) {
    memset(key->raw, 0, sizeof key->raw);
    put_be32(key->raw, get_be32(rec->raw) + get_be32(rec->raw + 4) - 1);
}
// Converts the cursor's record to its big-endian stored form. The clearing matters to the padded
// type, whose records keep 16 more bytes after the two fields.
void rec_from_cursor(xfs_btree_cur *cur, xfs_btree_rec *rec) {
    memset(rec->raw, 0, sizeof rec->raw);
    put_be32(rec->raw, cur->bc_rec.a.ar_startblock);
    put_be32(rec->raw + 4, cur->bc_rec.a.ar_blockcount);
}
// Positive when the key lies beyond the start being sought. Widening to 64 bits keeps the sign
// right over the full range: key 0 against start 0xFFFFFFFF gives -4294967295, where 32-bit
// arithmetic would wrap to 1.
int64_t key_cmp_cursor(xfs_btree_cur *cur, const xfs_btree_key *key) {
    return int64_t(get_be32(key->raw)) - int64_t(cur->bc_rec.a.ar_startblock);
}
// The unnamed last parameter is ignored, so two keys with the same start compare equal even if
// their lengths differ.
int64_t keys_cmp(xfs_btree_cur *, const xfs_btree_key *a, const xfs_btree_key *b, const xfs_btree_key *) {
    return int64_t(get_be32(a->raw)) - int64_t(get_be32(b->raw));
}
// Strictly less, so two equal keys side by side count as out of order.
int keys_ordered(xfs_btree_cur *, const xfs_btree_key *a, const xfs_btree_key *b) {
    return get_be32(a->raw) < get_be32(b->raw);
}
// The first record must end at or before the start of the second: {8, 4} then {12, 1} passes, {8,
// 5} then {12, 1} does not. The sum is 64-bit so that an end past 2^32 doesn't wrap to a small
// number.
int recs_ordered(xfs_btree_cur *, const xfs_btree_rec *a, const xfs_btree_rec *b) {
    return uint64_t(get_be32(a->raw)) + get_be32(a->raw + 4) <= get_be32(b->raw);
}
// Compares the block after the first key with the second key: 8 and 9 are contiguous, 8 and 10
// leave a gap, 8 and 8 overlap. The 64-bit increment keeps 0xFFFFFFFF from wrapping to 0.
int keys_contiguity(xfs_btree_cur *, const xfs_btree_key *a, const xfs_btree_key *b, const xfs_btree_key *) {
    uint64_t x = uint64_t(get_be32(a->raw)) + 1, y = get_be32(b->raw);
    return x < y ? xbtree_key_gap : x == y ? xbtree_key_contiguous : xbtree_key_overlap;
}

// Fills the table by position, so the order here must follow the declaration of xfs_btree_ops. The
// two types differ in name, key length and record length; both use 8-byte pointers, and they share
// the verifier and the comparison functions.
constexpr xfs_btree_ops make_ops(const char *name, size_t key_len, size_t rec_len) {
    return {name, xfs_btree_type_mem, 0, key_len, 8, rec_len, 2, 0,
            xfs_mem_btree_clone_cursor, nullptr, xfs_mem_btree_set_root, xfs_mem_btree_alloc_block,
            xfs_mem_btree_free_block, xfs_mem_btree_minrecs, xfs_mem_btree_maxrecs, nullptr,
            key_from_rec, rec_from_cursor, xfs_mem_btree_root_ptr, high_key_from_rec, key_cmp_cursor,
            keys_cmp, &mem_bno_buf_ops, keys_ordered, recs_ordered, keys_contiguity};
}
const xfs_btree_ops mem_bno_ops = make_ops("mem_bno", 8, 8);
// The same records padded to the reverse-mapping btree's key and record sizes.
const xfs_btree_ops mem_bno_wide_ops = make_ops("mem_bno_wide", 40, 24);

// ---- fixture ---------------------------------------------------------------------------

class XfsMemBtree : public testing::Test {
protected:
    xfslib_init_record rec{};
    xfs_mount mp{};
    xfs_item_cache *cur_cache = nullptr;
    // Set by create or by the test itself. TearDown frees it when it isn't null, so a test must
    // not free it.
    xfs_buftarg *target = nullptr;
    // The tree's root, height, next block number and owner. Each cursor points here, so the state
    // carries over from one transaction to the next.
    xfs_mem_btree mbt{};

    void SetUp() override {
        ASSERT_TRUE(xfslib_init(&rec));
        mp.m_features = xfs_feat_crc;
        // Gives the sixteen bytes distinct values (1, 18, 35 up to 239, then 0 by wrapping), so
        // that walk's comparison with the block headers would notice a missing or shifted UUID.
        for (int i = 0; i < 16; i++) mp.m_sb.sb_meta_uuid[i] = uint8_t(i * 17 + 1);
        // Objects are sized for a cursor of max_levels levels, the same height that cursor() asks
        // for.
        cur_cache = xfs_item_cache_create("mem_bno_cur", uint32_t(xfs_btree_cur_sizeof(max_levels)), 0, 0, nullptr);
    }
    void TearDown() override {
        if (target) xmbuf_free(target);
        // Has to be read before the cache is destroyed in the next step; a count above zero means
        // some path skipped xfs_btree_free_cursor.
        EXPECT_EQ(cur_cache->live, 0u) << "a cursor was not freed";
        xfs_item_cache_destroy(cur_cache);
        xfslib_destroy(&rec);
    }

    void create(const xfs_btree_ops *ops, uint64_t maxbytes, uint64_t owner = 0x1234) {
        ASSERT_EQ(xmbuf_alloc(&mp, "mem btree", maxbytes, &target), 0);
        // The owner must be in place before the init call, which writes the root leaf with this
        // owner in its header.
        mbt.owner = owner;
        ASSERT_EQ(xfs_mem_btree_init(&mp, &mbt, target, ops), 0);
    }

    xfs_btree_cur *cursor(const xfs_btree_ops *ops, xfs_trans *tp) {
        xfs_btree_cur *cur = xfs_btree_alloc_cursor(&mp, tp, ops, max_levels, cur_cache);
        // The memory btree callbacks find their tree through this pointer. The height below is
        // copied when the cursor is made, so a cursor has to be created after the last change made
        // through another one.
        cur->bc_mem.mem_btree = &mbt;
        cur->bc_nlevels = uint8_t(mbt.levels);
        return cur;
    }

    xfs_trans *begin() {
        xfs_trans *tp;
        // EXPECT rather than ASSERT, because a fatal assertion returns without a value and can't
        // be used in a function that returns one.
        EXPECT_EQ(xfslib_trans_alloc_empty(&mp, &tp), 0);
        return tp;
    }
    void commit(xfs_trans *tp) {
        // The btree's commit comes first: it checks the btree's buffers and detaches them from the
        // transaction. With no other dirty item left the dirty flag is cleared, and the ordinary
        // commit has nothing of the tree to handle.
        ASSERT_EQ(xfs_mem_btree_trans_commit(&mbt, tp), 0);
        EXPECT_FALSE(tp->t_flags & xfs_trans_dirty);
        ASSERT_EQ(xfslib_trans_commit(tp), 0);
    }

    // Inserts (start, length) when absent, deletes the record at start
    // otherwise; the model follows.
    void toggle(xfs_btree_cur *cur, uint32_t start, uint32_t len, std::map<uint32_t, uint32_t> &model) {
        // The lookup compares the start alone, so for a record that exists the length passed in
        // has no effect.
        cur->bc_rec.a = {start, len};
        int stat;
        ASSERT_EQ(xfslib_btree_lookup(cur, xfs_lookup_eq, &stat), 0);
        // The engine and the model must agree on presence before anything changes. This catches a
        // lost or stray record at the step that meets it.
        ASSERT_EQ(stat, int(model.count(start))) << start;
        if (stat) {
            // Deletes the record the lookup left the cursor on, so nothing may move the cursor in
            // between.
            ASSERT_EQ(xfs_btree_delete(cur, &stat), 0);
            ASSERT_EQ(stat, 1);
            model.erase(start);
        } else {
            cur->bc_rec.a = {start, len};
            // Insert builds the new record from bc_rec through rec_from_cursor and places it where
            // the failed lookup left the cursor.
            ASSERT_EQ(xfslib_btree_insert(cur, &stat), 0);
            ASSERT_EQ(stat, 1);
            model[start] = len;
        }
    }

    std::vector<uint8_t> file_block(uint64_t bno) {
        std::vector<uint8_t> b(xmbuf_blocksize);
        // Reads the memory file directly instead of going through a buffer, so the checks don't
        // depend on the buffer code they are testing. Block 3 of 4096 bytes is at offset 12288.
        EXPECT_EQ(xfile_load(target->bt_xfile, b.data(), b.size(), int64_t(bno << xmbuf_blockshift)), 0);
        return b;
    }

    // Walks the btree from its root through the memory file: every block's
    // header, the order of keys and records, parent keys equal to their
    // child's first key, sibling chains per level, fill limits, one depth
    // for all leaves; returns the records in order and the blocks used.
    void walk(const xfs_btree_ops *ops, std::vector<std::pair<uint32_t, uint32_t>> &recs, std::set<uint64_t> &used) {
        std::vector<std::vector<uint64_t>> levels(mbt.levels);
        // Holds the block numbers of one level from left to right. Since it gathers the children
        // of all parents on the level above, the sibling checks also cover neighbours under
        // different parents.
        std::vector<uint64_t> frontier{mbt.root.l.get()};
        for (int level = int(mbt.levels) - 1; level >= 0; level--) {
            std::vector<uint64_t> next;
            uint32_t prev_key = 0;
            bool first = true;
            for (size_t i = 0; i < frontier.size(); i++) {
                uint64_t bno = frontier[i];
                // next_block is the number to be handed out next, so a block in use must lie below
                // it.
                ASSERT_LT(bno, mbt.next_block);
                ASSERT_TRUE(used.insert(bno).second) << "block " << bno << " reached twice";
                auto b = file_block(bno);
                const auto *h = reinterpret_cast<const xfs_btree_block_lhdr *>(b.data());
                ASSERT_EQ(h->bb_magic.get(), mem_bno_magic);
                ASSERT_EQ(h->bb_level.get(), level);
                ASSERT_EQ(h->bb_owner.get(), mbt.owner);
                // The header stores the address in 512-byte units: with 4096-byte blocks, block 3
                // is at 24.
                ASSERT_EQ(h->bb_blkno.get(), bno << (xmbuf_blockshift - 9));
                ASSERT_EQ(memcmp(h->bb_uuid, mp.m_sb.sb_meta_uuid, 16), 0);
                // Neighbours in the frontier must name each other, and the two ends of the level
                // hold nullfsblock.
                ASSERT_EQ(h->bb_leftsib.get(), i ? frontier[i - 1] : nullfsblock) << "level " << level;
                ASSERT_EQ(h->bb_rightsib.get(), i + 1 < frontier.size() ? frontier[i + 1] : nullfsblock);
                unsigned n = h->bb_numrecs.get();
                bool root = level == int(mbt.levels) - 1;
                ASSERT_LE(n, mbt.maxrecs[level != 0]);
                // The root is exempt from the minimum fill, since a small tree has nothing to
                // borrow from or merge with. A root above the leaves needs two children, as one
                // with a single child should have been removed; an empty root leaf is allowed.
                if (!root) { ASSERT_GE(n, mbt.minrecs[level != 0]) << "level " << level << " block " << bno; }
                if (root && level > 0) { ASSERT_GE(n, 2u); }
                const uint8_t *p = b.data() + 72;
                for (unsigned k = 0; k < n; k++) {
                    const uint8_t *e = p + k * (level ? ops->key_len : ops->rec_len);
                    uint32_t key = get_be32(e);
                    // prev_key is reset per level, not per block, so the comparison also covers
                    // the step from one block's last entry to the next block's first.
                    if (!first) { ASSERT_GT(key, prev_key) << "level " << level; }
                    first = false;
                    prev_key = key;
                    if (level == 0) {
                        uint32_t len = get_be32(e + 4);
                        // Records may touch but not overlap, also across leaves, because recs
                        // grows through the whole level.
                        if (!recs.empty()) { ASSERT_LE(uint64_t(recs.back().first) + recs.back().second, key); }
                        recs.emplace_back(key, len);
                    } else {
                        // Pointers start after the space for the maximum number of keys, not after
                        // the keys in use. With 4096-byte blocks and 8-byte keys that is byte 72 +
                        // 251 x 8 = 2080, however few entries the node holds.
                        uint64_t child = get_be64(p + mbt.maxrecs[1] * ops->key_len + k * 8);
                        auto cb = file_block(child);
                        // An empty child has no first key to compare, so it must be excluded
                        // before reading offset 72. The child's remaining checks follow when its
                        // own level is walked.
                        ASSERT_GT(reinterpret_cast<const xfs_btree_block_lhdr *>(cb.data())->bb_numrecs.get(), 0);
                        ASSERT_EQ(get_be32(cb.data() + 72), key) << "parent key differs from the child's first";
                        next.push_back(child);
                    }
                }
            }
            frontier = next;
        }
    }

    void check_against(const xfs_btree_ops *ops, const std::map<uint32_t, uint32_t> &model) {
        std::vector<std::pair<uint32_t, uint32_t>> recs;
        std::set<uint64_t> used;
        walk(ops, recs, used);
        using rec_list = std::vector<std::pair<uint32_t, uint32_t>>;
        // Also catches a walk that stopped early: a fatal assertion leaves walk alone, and the
        // records gathered so far then differ from the model.
        ASSERT_EQ(recs, rec_list(model.begin(), model.end()));
        // Every block the btree gave back was dropped from the file.
        for (uint64_t bno = 0; bno < mbt.next_block; bno++) {
            // Blocks reached from the root hold live data; the other numbers below next_block were
            // handed out and given back, and must read as zeroes.
            if (used.count(bno)) continue;
            auto b = file_block(bno);
            ASSERT_EQ(std::count(b.begin(), b.end(), 0), long(b.size())) << "freed block " << bno << " kept data";
        }
        // The engine's own walk agrees.
        xfs_trans *tp = begin();
        xfs_btree_cur *cur = cursor(ops, tp);
        struct walk_state {
            std::vector<std::pair<uint32_t, uint32_t>> seen;
        } st;
        // The lambda captures nothing, so it can be passed as a plain function pointer and gets
        // its list through priv. Returning 0 lets the query go on to the next record.
        ASSERT_EQ(xfs_btree_query_all(cur,
                                      [](xfs_btree_cur *, const xfs_btree_rec *r, void *priv) {
                                          static_cast<walk_state *>(priv)->seen.emplace_back(
                                              get_be32(r->raw), get_be32(r->raw + 4));
                                          return 0;
                                      },
                                      &st),
                  0);
        xfs_btree_free_cursor(cur, 0);
        commit(tp);
        ASSERT_EQ(st.seen, recs);
    }
};

}  // namespace

TEST_F(XfsMemBtree, CreatesAnEmptyLeafAtBlockZero) {
    create(&mem_bno_wide_ops, 16 * uint64_t(xmbuf_blocksize), 77);
    EXPECT_EQ(mbt.levels, 1u);
    EXPECT_EQ(mbt.root.l.get(), 0u);
    EXPECT_EQ(mbt.next_block, 1u);
    EXPECT_EQ(mbt.owner, 77u);
    uint32_t room = xmbuf_blocksize - 72;
    // A leaf entry is the 24-byte record; a node entry is a 40-byte key with its 8-byte pointer,
    // 48 in all. The minimum is half the maximum, rounded down: 167 gives 83 and 83 gives 41.
    EXPECT_EQ(mbt.maxrecs[0], room / 24);
    EXPECT_EQ(mbt.maxrecs[1], room / 48);
    EXPECT_EQ(mbt.minrecs[0], room / 24 / 2);
    EXPECT_EQ(mbt.minrecs[1], room / 48 / 2);
    // The literal numbers hold for 4096-byte blocks alone; for other sizes the formulas above
    // stand by themselves.
    if (xmbuf_blocksize == 4096) {
        EXPECT_EQ(mbt.maxrecs[0], 167u);
        EXPECT_EQ(mbt.maxrecs[1], 83u);
        EXPECT_EQ(mbt.minrecs[0], 83u);
        EXPECT_EQ(mbt.minrecs[1], 41u);
    }
    // No transaction has run yet, so the header must have reached the file during initialization.
    auto b = file_block(0);
    const auto *h = reinterpret_cast<const xfs_btree_block_lhdr *>(b.data());
    EXPECT_EQ(h->bb_magic.get(), mem_bno_magic);
    EXPECT_EQ(h->bb_level.get(), 0);
    EXPECT_EQ(h->bb_numrecs.get(), 0);
    EXPECT_EQ(h->bb_owner.get(), 77u);
    EXPECT_EQ(h->bb_blkno.get(), 0u);
}

TEST_F(XfsMemBtree, RefusesFilesystemsWithoutCrcsAndShortPointers) {
    ASSERT_EQ(xmbuf_alloc(&mp, "refuse", 4 * uint64_t(xmbuf_blocksize), &target), 0);
    // Works on a copy because the shared table is const. The short pointers are tried while
    // checksums are still enabled, so that the refusal can't come from the missing feature.
    xfs_btree_ops short_ptrs = mem_bno_ops;
    short_ptrs.ptr_len = 4;
    EXPECT_EQ(xfs_mem_btree_init(&mp, &mbt, target, &short_ptrs), -EINVAL);
    mp.m_features = 0;
    EXPECT_EQ(xfs_mem_btree_init(&mp, &mbt, target, &mem_bno_ops), -EINVAL);
}

TEST_F(XfsMemBtree, OnlyTheLastBlockIsTakenBack) {
    create(&mem_bno_ops, 16 * uint64_t(xmbuf_blocksize));
    xfs_trans *tp = begin();
    xfs_btree_cur *cur = cursor(&mem_bno_ops, tp);
    xfs_btree_ptr a, b, c;
    int stat;
    // Calls the allocation callbacks directly, without inserting records. Block 0 is the root
    // leaf, so the first two numbers handed out are 1 and 2.
    ASSERT_EQ(xfs_mem_btree_alloc_block(cur, nullptr, &a, &stat), 0);
    ASSERT_EQ(stat, 1);
    ASSERT_EQ(xfs_mem_btree_alloc_block(cur, nullptr, &b, &stat), 0);
    EXPECT_EQ(a.l.get(), 1u);
    EXPECT_EQ(b.l.get(), 2u);
    // Buffers are addressed in 512-byte units: with 4096-byte blocks, block 2 starts at 16 and is
    // 8 units long.
    xfs_buf_map map{xfs_daddr_t(b.l.get() << (xmbuf_blockshift - 9)), xmbuf_blocksize >> 9};
    xfs_buf *bp;
    ASSERT_EQ(xfslib_buf_get_map(target, &map, 1, 0, &bp), 0);
    ASSERT_EQ(xfs_mem_btree_free_block(cur, bp), 0);
    xfslib_buf_release(bp);
    ASSERT_EQ(xfs_mem_btree_alloc_block(cur, nullptr, &c, &stat), 0);
    EXPECT_EQ(c.l.get(), 2u) << "the last block comes back";
    map.bm_bn = xfs_daddr_t(a.l.get() << (xmbuf_blockshift - 9));
    ASSERT_EQ(xfslib_buf_get_map(target, &map, 1, 0, &bp), 0);
    // Block 1 is not the last one any more, as block 2 has been handed out again. Freeing it
    // therefore leaves next_block at 3, and 3 is what the next allocation returns.
    ASSERT_EQ(xfs_mem_btree_free_block(cur, bp), 0);
    xfslib_buf_release(bp);
    ASSERT_EQ(xfs_mem_btree_alloc_block(cur, nullptr, &c, &stat), 0);
    EXPECT_EQ(c.l.get(), 3u) << "an earlier block is abandoned";
    xfs_btree_free_cursor(cur, 0);
    commit(tp);
}

struct model_case {
    const char *name;
    const xfs_btree_ops *ops;
    int batches;
    // Counts attempts rather than changes: in a growing batch some draws that hit an existing
    // record are skipped.
    int ops_per_batch;
    uint32_t key_space;  // starts are multiples of 4 below 4 x key_space
    unsigned seed;
    uint32_t min_levels;  // the height the case must reach
    bool churn;           // every batch toggles random starts: splits and joins mix
};

// Adds a parameter to the same fixture, so each case gets a new target, tree and cursor cache.
class XfsMemBtreeModel : public XfsMemBtree, public testing::WithParamInterface<model_case> {};

TEST_P(XfsMemBtreeModel, RandomInsertsAndDeletesEqualTheModel) {
    const model_case &c = GetParam();
    // A limit of 1 GiB, far beyond what these trees need, so that a full target can't interfere.
    create(c.ops, uint64_t(1) << 30);
    std::map<uint32_t, uint32_t> model;
    std::mt19937 rng(c.seed);
    // Records the greatest height seen after a commit, since by the last batch a shrinking tree
    // may be lower again.
    uint32_t tallest = 1;
    for (int batch = 0; batch < c.batches; batch++) {
        xfs_trans *tp = begin();
        xfs_btree_cur *cur = cursor(c.ops, tp);
        // Grow for the first half, then shrink: splits, new roots, joins and
        // removed roots all happen.
        bool grow = batch < c.batches / 2;
        for (int i = 0; i < c.ops_per_batch; i++) {
            uint32_t start;
            if (c.churn) {
                // Starts are multiples of 4 and lengths 1 to 3, so records can't overlap whichever
                // starts are drawn: {8, 3} ends before block 11 and the next possible start is 12.
                ASSERT_NO_FATAL_FAILURE(toggle(cur, 4 * (rng() % c.key_space), 1 + rng() % 3, model));
                continue;
            }
            // While shrinking, one draw in four still takes a random start and may insert; the
            // others pick a record that exists.
            if (grow || model.empty() || rng() % 4 == 0) {
                start = 4 * (rng() % c.key_space);
            } else {
                // Takes the first record at or after a random point, going back to the first
                // record when there is none. With records at 8 and 40, point 12 picks 40 and point
                // 44 picks 8.
                auto it = model.lower_bound(4 * (rng() % c.key_space));
                if (it == model.end()) it = model.begin();
                start = it->first;
            }
            bool present = model.count(start);
            // While growing, two of three hits on an existing record are skipped. The third
            // deletes it, so deletions are mixed in while the tree still gains records.
            if (grow && present && rng() % 3) continue;
            ASSERT_NO_FATAL_FAILURE(toggle(cur, start, 1 + rng() % 3, model));
        }
        // The cursor goes before the commit, as it may still hold buffers that the commit detaches
        // from the transaction.
        xfs_btree_free_cursor(cur, 0);
        commit(tp);
        tallest = std::max(tallest, mbt.levels);
        ASSERT_NO_FATAL_FAILURE(check_against(c.ops, model)) << "batch " << batch;
    }
    EXPECT_GE(tallest, c.min_levels);
    // Empty it: one leaf again, the root back at one level.
    xfs_trans *tp = begin();
    // The deletions below take the lowest start each time, emptying the tree from its left edge.
    // The length of 1 passed there is unused, as each record exists.
    xfs_btree_cur *cur = cursor(c.ops, tp);
    while (!model.empty()) ASSERT_NO_FATAL_FAILURE(toggle(cur, model.begin()->first, 1, model));
    xfs_btree_free_cursor(cur, 0);
    commit(tp);
    EXPECT_EQ(mbt.levels, 1u);
    ASSERT_NO_FATAL_FAILURE(check_against(c.ops, model));
}

// In the churn cases a start ends up present about half the time. With 4096-byte blocks, 1500
// starts leave about 750 records, above the 503 of one leaf, and 600 starts leave about 300, above
// the padded leaf's 167. Changing key_space or the batch sizes can therefore make the required
// height unreachable.
INSTANTIATE_TEST_SUITE_P(Cases, XfsMemBtreeModel,
                         testing::Values(model_case{"free_space_two_levels", &mem_bno_ops, 12, 600, 4000, 1, 2, false},
                                         model_case{"padded_three_levels", &mem_bno_wide_ops, 10, 4000, 40000, 2, 3, false},
                                         model_case{"padded_small_batches", &mem_bno_wide_ops, 40, 300, 3000, 3, 2, false},
                                         model_case{"free_space_churn", &mem_bno_ops, 8, 3000, 1500, 4, 2, true},
                                         model_case{"padded_churn", &mem_bno_wide_ops, 8, 3000, 600, 5, 2, true}),
                         [](const testing::TestParamInfo<model_case> &i) { return std::string(i.param.name); });

TEST_F(XfsMemBtree, AFullTargetRefusesTheInsertThatNeedsABlock) {
    // Room for two blocks: the root leaf and the block its split needs;
    // the new root the split then needs does not fit.
    create(&mem_bno_ops, 2 * uint64_t(xmbuf_blocksize));
    xfs_trans *tp = begin();
    xfs_btree_cur *cur = cursor(&mem_bno_ops, tp);
    std::map<uint32_t, uint32_t> model;
    // Fills the root leaf to exactly its maximum, which needs no new block; the next insert is the
    // first that must split.
    for (uint32_t i = 0; i < mbt.maxrecs[0]; i++) ASSERT_NO_FATAL_FAILURE(toggle(cur, 4 * i, 1, model));
    cur->bc_rec.a = {4 * mbt.maxrecs[0], 1};
    int stat;
    ASSERT_EQ(xfslib_btree_lookup(cur, xfs_lookup_eq, &stat), 0);
    // The engine prints when the insert fails; the text is captured to keep it out of the test's
    // output and is not compared.
    testing::internal::CaptureStdout();
    EXPECT_EQ(xfslib_btree_insert(cur, &stat), -EFSCORRUPTED);
    testing::internal::GetCapturedStdout();
    xfs_btree_free_cursor(cur, -EFSCORRUPTED);
    // The btree's own cancel has to come first: it detaches the btree's buffers and clears the
    // dirty flag, since the cancel that follows should not be given a dirty transaction.
    xfs_mem_btree_trans_cancel(&mbt, tp);
    EXPECT_FALSE(tp->t_flags & xfs_trans_dirty);
    xfslib_trans_cancel(tp);
    EXPECT_EQ(mbt.levels, 1u);
}

TEST_F(XfsMemBtree, CommitLeavesOtherBuffersInTheTransaction) {
    create(&mem_bno_ops, 16 * uint64_t(xmbuf_blocksize));
    // A second memory target, unknown to the fixture, so this test frees it itself at the end.
    xfs_buftarg *other;
    ASSERT_EQ(xmbuf_alloc(&mp, "other", 4 * uint64_t(xmbuf_blocksize), &other), 0);
    for (bool dirty : {true, false}) {
        xfs_trans *tp = begin();
        xfs_btree_cur *cur = cursor(&mem_bno_ops, tp);
        std::map<uint32_t, uint32_t> model;
        // The model starts empty in each round, but the tree keeps the first round's records. The
        // second round therefore uses starts 100 to 136 rather than 0 to 36, or the lookups would
        // find records that the model lacks.
        for (uint32_t i = 0; i < 10; i++) ASSERT_NO_FATAL_FAILURE(toggle(cur, 4 * i + (dirty ? 0 : 100), 1, model));
        xfs_btree_free_cursor(cur, 0);
        xfs_buf_map map{0, xmbuf_blocksize >> 9};
        xfs_buf *bp;
        ASSERT_EQ(xfslib_trans_get_buf_map(tp, other, &map, 1, 0, &bp), 0);
        // Logging the first four bytes makes this buffer dirty. In the other round it merely joins
        // the transaction and stays clean.
        if (dirty) xfslib_trans_log_buf(tp, bp, 0, 3);
        ASSERT_EQ(xfs_mem_btree_trans_commit(&mbt, tp), 0);
        ASSERT_FALSE(list_empty(&tp->t_items));
        auto *lip = xfs_container_of(tp->t_items.next, xfs_log_item, li_trans);
        // The cast from the log item to the buffer's item relies on the log item being its first
        // member.
        EXPECT_EQ(reinterpret_cast<xfs_buf_log_item *>(lip)->bli_buf, bp);
        EXPECT_EQ(tp->t_items.next->next, &tp->t_items) << "only the other buffer stays";
        // The flag must follow what remains: still set if the other buffer was logged, cleared if
        // just the btree's blocks had been dirty.
        EXPECT_EQ(bool(tp->t_flags & xfs_trans_dirty), dirty);
        ASSERT_EQ(xfslib_trans_commit(tp), 0);
    }
    xmbuf_free(other);
}

TEST_F(XfsMemBtree, CommitRefusesABlockThatFailsItsCheck) {
    create(&mem_bno_ops, 16 * uint64_t(xmbuf_blocksize));
    xfs_trans *tp = begin();
    xfs_btree_cur *cur = cursor(&mem_bno_ops, tp);
    std::map<uint32_t, uint32_t> model;
    // One insert brings the root leaf into the transaction as a changed block, so the commit has
    // to check it.
    ASSERT_NO_FATAL_FAILURE(toggle(cur, 8, 1, model));
    xfs_buf *bp;
    xfs_btree_block *block = xfs_btree_level_block(cur, 0, &bp);
    // With 4096-byte blocks this claims 1006 records, past the verifier's bound of 503. The memory
    // is altered directly, leaving the check at commit to notice it.
    block->l.bb_numrecs.set(uint16_t(mbt.maxrecs[0] * 2));
    xfs_btree_free_cursor(cur, 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(xfs_mem_btree_trans_commit(&mbt, tp), -EFSCORRUPTED);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Metadata corruption detected"), std::string::npos);
    EXPECT_TRUE(list_empty(&tp->t_items)) << "every buffer of the btree is detached even after a failure";
    xfslib_trans_commit(tp);
}

TEST_F(XfsMemBtree, BlocksFreedAndReusedInOneTransactionKeepTheirContents) {
    // Grow to two levels, shrink back to one leaf (the root, the last block
    // handed out, is given back) and grow again in one transaction: the
    // split takes the freed root's number, and the commit must keep the
    // block's new contents rather than drop it as freed.
    create(&mem_bno_ops, 64 * uint64_t(xmbuf_blocksize));
    xfs_trans *tp = begin();
    xfs_btree_cur *cur = cursor(&mem_bno_ops, tp);
    std::map<uint32_t, uint32_t> model;
    // One record more than a leaf holds, 504 with 4096-byte blocks, so the last insert splits the
    // root leaf.
    uint32_t n = mbt.maxrecs[0] + 1;
    for (uint32_t i = 0; i < n; i++) ASSERT_NO_FATAL_FAILURE(toggle(cur, 4 * i, 1, model));
    ASSERT_EQ(mbt.levels, 2u);
    uint64_t root = mbt.root.l.get();
    // Leaves the ten highest records, few enough for one leaf. The same loop run again below finds
    // those starts absent and puts them back, since toggle decides by presence.
    for (uint32_t i = 0; i < n - 10; i++) ASSERT_NO_FATAL_FAILURE(toggle(cur, 4 * i, 1, model));
    ASSERT_EQ(mbt.levels, 1u);
    // Shows that the old root's number was really taken back and is the next to be handed out;
    // without that the reuse would not be tested.
    ASSERT_EQ(mbt.next_block, root);
    for (uint32_t i = 0; i < n - 10; i++) ASSERT_NO_FATAL_FAILURE(toggle(cur, 4 * i, 1, model));
    ASSERT_EQ(mbt.levels, 2u);
    xfs_btree_free_cursor(cur, 0);
    commit(tp);
    ASSERT_NO_FATAL_FAILURE(check_against(&mem_bno_ops, model));
}

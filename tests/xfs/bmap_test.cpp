// The mapping insertion state tables and lookups on a fork built in memory:
// tables of the hole, delayed and unwritten cases (the mappings, counts,
// reservations and queued reverse-mapping work each must give), a random
// run of hole insertions and state conversions against a block model
// (std::map) whose merged runs the fork must hold exactly, and the lookup
// edge cases. A read-only session on a reverse-mapping fixture lends the
// geometry; the transaction is emptied and cancelled, nothing is written.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <vector>

#include "fixture.h"
#include "attr/xfs_da_geo.h"
#include "ialloc/xfs_iget.h"
#include "session.h"
#include "bmap/xfs_bmap.h"
#include "bmap/xfs_bmap_btree.h"
#include "trans/xfs_defer.h"
#include "dir/xfs_dir.h"
#include "inode/xfs_inode.h"
#include "inode/xfs_inode_buf.h"
#include "inode/xfs_inode_fork.h"
#include "format/xfs_mount.h"
#include "alloc/xfs_rmap.h"
#include "trans/xfs_trans.h"
#include "trans/xfs_trans_inode.h"

// Found by argument lookup: the record is in the global namespace.
static bool operator==(const xfs_bmbt_irec &a, const xfs_bmbt_irec &b) {
    return a.br_startoff == b.br_startoff && a.br_startblock == b.br_startblock &&
           a.br_blockcount == b.br_blockcount && a.br_state == b.br_state;
}

static void PrintTo(const xfs_bmbt_irec &m, std::ostream *os) {
    *os << "(" << m.br_startoff << "," << m.br_startblock << "," << m.br_blockcount << "," << m.br_state << ")";
}

namespace {

using maps = std::vector<xfs_bmbt_irec>;
constexpr uint64_t base = 1000;  // physical blocks in AG 0
constexpr uint64_t max_len = xfs_max_bmbt_extlen;

xfs_bmbt_irec real(uint64_t off, uint64_t len, uint64_t blk, int state = 0) { return {off, blk, len, state}; }
xfs_bmbt_irec delayed(uint64_t off, uint64_t len, uint64_t res) { return {off, nullstartblock(res), len, 0}; }

class XfsBmap : public ::testing::Test {
protected:
    lib_session s;
    xfs_mount *mp = nullptr;
    xfs_inode *ip = nullptr;
    xfs_trans *tp = nullptr;

    void SetUp() override {
        ASSERT_TRUE(s.open(xfs_fixture::image("rmap"), true));
        mp = &s.mp;
        xfs_da_geo_init(mp);  // the inode loader checks short-form directories
        ASSERT_EQ(xfs_iget(mp, nullptr, mp->m_sb.sb_rootino, 0, &ip), 0);
        // A regular file's empty extent list in place of the directory's data.
        xfs_ifork_destroy(&ip->i_df);
        ip->i_mode = xfs_ifreg | 0644;
        ip->i_df = {};
        ip->i_df.if_format = xfs_dinode_fmt_extents;
        ASSERT_EQ(xfslib_trans_alloc_inode(ip, &mp->m_resv.tr_write, 0, 0, false, &tp), 0);
    }
    void TearDown() override {
        if (tp) {
            xfs_defer_cancel(tp);
            tp->t_flags &= ~xfs_trans_dirty;
            ip->i_itemp->ili_item.li_flags &= ~xfs_li_dirty;
            xfslib_trans_cancel(tp);
        }
        xfslib_inode_release(ip);
        xfs_da_geo_free(mp);
    }

    void load(const maps &m) {
        xfs_iext_destroy(&ip->i_df);
        xfs_iext_cursor c;
        xfs_iext_first(&ip->i_df, &c);
        for (const auto &r : m) {
            xfs_iext_insert(ip, &c, &r, 0);
            xfs_iext_next(&ip->i_df, &c);
        }
        ip->i_df.if_nextents = m.size();
    }
    maps fork() {
        maps out;
        xfs_iext_cursor c;
        xfs_bmbt_irec got;
        for (xfs_iext_first(&ip->i_df, &c); xfs_iext_get_extent(&ip->i_df, &c, &got); xfs_iext_next(&ip->i_df, &c))
            out.push_back(got);
        return out;
    }
    // The queued reverse-mapping work: (type, offset, count, state).
    std::vector<std::tuple<uint32_t, uint64_t, uint64_t, int>> rmap_work() {
        std::vector<std::tuple<uint32_t, uint64_t, uint64_t, int>> out;
        for (list_head *l = tp->t_dfops.next; l != &tp->t_dfops; l = l->next) {
            xfs_defer_pending *dfp = xfs_container_of(l, xfs_defer_pending, dfp_list);
            if (dfp->dfp_ops != &xfs_rmap_update_defer_type) continue;
            for (list_head *w = dfp->dfp_work.next; w != &dfp->dfp_work; w = w->next) {
                xfs_rmap_intent *ri = xfs_container_of(w, xfs_rmap_intent, ri_list);
                out.push_back({ri->ri_type, ri->ri_bmap.br_startoff, ri->ri_bmap.br_blockcount, ri->ri_bmap.br_state});
            }
        }
        return out;
    }
    void position(uint64_t off, xfs_iext_cursor *c) {
        xfs_bmbt_irec got;
        xfs_iext_lookup_extent(ip, &ip->i_df, off, c, &got);
    }
    int hole(xfs_bmbt_irec n) {
        xfs_iext_cursor c;
        position(n.br_startoff, &c);
        xfs_btree_cur *cur = nullptr;
        int logflags = 0;
        return xfs_bmap_add_extent_hole_real(tp, ip, xfs_data_fork, &c, &cur, &n, &logflags, 0);
    }
    int unwritten(xfs_bmbt_irec n) {
        xfs_iext_cursor c;
        position(n.br_startoff, &c);
        xfs_btree_cur *cur = nullptr;
        int logflags = 0;
        return xfs_bmap_add_extent_unwritten_real(tp, ip, xfs_data_fork, &c, &cur, &n, &logflags);
    }
};

// ---- a real mapping into a hole --------------------------------------------------------------

struct table_case {
    const char *what;
    maps start;
    xfs_bmbt_irec n;
    maps want;
};

TEST_F(XfsBmap, HoleTable) {
    const std::vector<table_case> cases = {
        {"joins both neighbours", {real(0, 10, base), real(15, 5, base + 15)}, real(10, 5, base + 10),
         {real(0, 20, base)}},
        {"grows the left neighbour", {real(0, 10, base), real(15, 5, base + 99)}, real(10, 5, base + 10),
         {real(0, 15, base), real(15, 5, base + 99)}},
        {"grows the right neighbour", {real(0, 10, base + 50), real(15, 5, base + 15)}, real(10, 5, base + 10),
         {real(0, 10, base + 50), real(10, 10, base + 10)}},
        {"stands alone", {real(0, 10, base), real(20, 5, base + 20)}, real(12, 5, base + 12),
         {real(0, 10, base), real(12, 5, base + 12), real(20, 5, base + 20)}},
        {"another state does not merge", {real(0, 10, base, 1)}, real(10, 5, base + 10),
         {real(0, 10, base, 1), real(10, 5, base + 10)}},
        {"the length limit stops a merge", {real(0, max_len - 2, base)}, real(max_len - 2, 5, base + max_len - 2),
         {real(0, max_len - 2, base), real(max_len - 2, 5, base + max_len - 2)}},
        {"into an empty fork", {}, real(7, 3, base), {real(7, 3, base)}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        load(c.start);
        xfs_defer_cancel(tp);
        // Mappings as long as the length limit reach past the AGs: their
        // reverse mappings could not be queued, so the feature is off.
        bool beyond = c.n.br_startblock + c.n.br_blockcount > mp->m_sb.sb_agblocks;
        uint64_t features = mp->m_features;
        if (beyond) mp->m_features &= ~xfs_feat_rmapbt;
        ASSERT_EQ(hole(c.n), 0);
        mp->m_features = features;
        EXPECT_EQ(fork(), c.want);
        EXPECT_EQ(ip->i_df.if_nextents, c.want.size());
        auto work = rmap_work();
        if (beyond) continue;
        ASSERT_EQ(work.size(), 1u);
        EXPECT_EQ(work[0], std::make_tuple(uint32_t(xfs_rmap_op_map), c.n.br_startoff, c.n.br_blockcount, 0));
    }
}

// ---- unwritten state changes -------------------------------------------------------------------

TEST_F(XfsBmap, UnwrittenTable) {
    // PREV is unwritten at 10..19 (blocks base+10..); the left and right
    // neighbours are written and physically contiguous unless noted.
    const xfs_bmbt_irec L = real(0, 10, base), P = real(10, 10, base + 10, 1), R = real(20, 10, base + 20);
    const std::vector<table_case> cases = {
        {"LF RF LC RC: one mapping", {L, P, R}, real(10, 10, base + 10), {real(0, 30, base)}},
        {"LF RF LC", {L, P, real(20, 10, base + 77)}, real(10, 10, base + 10),
         {real(0, 20, base), real(20, 10, base + 77)}},
        {"LF RF RC", {real(0, 10, base + 77), P, R}, real(10, 10, base + 10),
         {real(0, 10, base + 77), real(10, 20, base + 10)}},
        {"LF RF", {P}, real(10, 10, base + 10), {real(10, 10, base + 10)}},
        {"LF LC", {L, P}, real(10, 4, base + 10), {real(0, 14, base), real(14, 6, base + 14, 1)}},
        {"LF", {P}, real(10, 4, base + 10), {real(10, 4, base + 10), real(14, 6, base + 14, 1)}},
        {"RF RC", {P, R}, real(16, 4, base + 16), {real(10, 6, base + 10, 1), real(16, 14, base + 16)}},
        {"RF", {P}, real(16, 4, base + 16), {real(10, 6, base + 10, 1), real(16, 4, base + 16)}},
        {"the middle: three mappings", {P}, real(13, 4, base + 13),
         {real(10, 3, base + 10, 1), real(13, 4, base + 13), real(17, 3, base + 17, 1)}},
        {"written to unwritten", {real(10, 10, base + 10)}, real(12, 2, base + 12, 1),
         {real(10, 2, base + 10), real(12, 2, base + 12, 1), real(14, 6, base + 14)}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        load(c.start);
        xfs_defer_cancel(tp);
        ASSERT_EQ(unwritten(c.n), 0);
        EXPECT_EQ(fork(), c.want);
        EXPECT_EQ(ip->i_df.if_nextents, c.want.size());
        auto work = rmap_work();
        ASSERT_EQ(work.size(), 1u);
        EXPECT_EQ(work[0], std::make_tuple(uint32_t(xfs_rmap_op_convert), c.n.br_startoff, c.n.br_blockcount,
                                           c.n.br_state));
    }
}

// ---- a real mapping over a delayed range -------------------------------------------------------

TEST_F(XfsBmap, DelayTable) {
    struct delay_case {
        const char *what;
        maps start;
        xfs_bmbt_irec n;
        maps want;  // delayed pieces carry their expected reservations
    };
    uint64_t w4 = xfs_bmap_worst_indlen(ip, 4), w6 = xfs_bmap_worst_indlen(ip, 6), w3 = xfs_bmap_worst_indlen(ip, 3);
    const xfs_bmbt_irec L = real(0, 10, base), D = delayed(10, 10, 20), R = real(20, 10, base + 20);
    const std::vector<delay_case> cases = {
        {"all of it between contiguous neighbours", {L, D, R}, real(10, 10, base + 10), {real(0, 30, base)}},
        {"all of it after a contiguous left", {L, D}, real(10, 10, base + 10), {real(0, 20, base)}},
        {"all of it before a contiguous right", {D, R}, real(10, 10, base + 10), {real(10, 20, base + 10)}},
        {"all of it alone", {D}, real(10, 10, base + 10), {real(10, 10, base + 10)}},
        {"the front onto a left", {L, D}, real(10, 4, base + 10), {real(0, 14, base), delayed(14, 6, w6)}},
        {"the front", {D}, real(10, 4, base + 10), {real(10, 4, base + 10), delayed(14, 6, w6)}},
        {"the back onto a right", {D, R}, real(16, 4, base + 16), {delayed(10, 6, w6), real(16, 14, base + 16)}},
        {"the back", {D}, real(16, 4, base + 16), {delayed(10, 6, w6), real(16, 4, base + 16)}},
        {"the middle", {D}, real(13, 4, base + 13), {delayed(10, 3, w3), real(13, 4, base + 13), delayed(17, 3, w3)}},
    };
    (void)w4;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        load(c.start);
        xfs_defer_cancel(tp);
        uint64_t free_before = mp->m_sb.sb_fdblocks;
        xfs_iext_cursor icur;
        position(c.n.br_startoff, &icur);
        xfs_bmalloca bma{};
        bma.tp = tp;
        bma.ip = ip;
        bma.icur = &icur;
        bma.got = c.n;
        bma.wasdel = true;
        ASSERT_EQ(xfs_bmap_add_extent_delay_real(&bma, xfs_data_fork), 0);
        EXPECT_EQ(fork(), c.want);
        uint64_t reserved = 0;
        for (const auto &m : c.want) {
            if (isnullstartblock(m.br_startblock)) reserved += startblockval(m.br_startblock);
        }
        // What the delayed range no longer needs goes back to the free blocks.
        EXPECT_EQ(mp->m_sb.sb_fdblocks, free_before + 20 - reserved);
        EXPECT_EQ(rmap_work().size(), 1u);
        mp->m_sb.sb_fdblocks = free_before;
    }
}

// Delayed ranges reserved one after another: each takes its blocks and its
// worst-case indirect blocks from the free count and counts as the inode's
// delayed blocks; one contiguous in offset with a delayed neighbour merges
// with it, keeping the smaller of the merged worst case and the two
// reservations and giving back the rest.
TEST_F(XfsBmap, DelayedReservationsMerge) {
    uint64_t free_before = mp->m_sb.sb_fdblocks;
    auto reserve = [&](uint64_t off, uint64_t len) {
        xfs_iext_cursor c;
        xfs_bmbt_irec got;
        bool eof = !xfs_iext_lookup_extent(ip, &ip->i_df, off, &c, &got);
        return xfs_bmap_delalloc_reserve(ip, xfs_data_fork, off, len, 0, &got, &c, eof);
    };
    auto w = [&](uint64_t n) { return xfs_bmap_worst_indlen(ip, n); };
    uint64_t after_left = std::min(w(8), w(5) + w(3)), after_right = std::min(w(13), after_left + w(5));
    ASSERT_EQ(reserve(10, 5), 0);
    EXPECT_EQ(fork(), maps({delayed(10, 5, w(5))}));
    EXPECT_EQ(ip->i_delayed_blks, 5u);
    EXPECT_EQ(mp->m_sb.sb_fdblocks, free_before - 5 - w(5));
    ASSERT_EQ(reserve(15, 3), 0);  // onto the left neighbour
    EXPECT_EQ(fork(), maps({delayed(10, 8, after_left)}));
    ASSERT_EQ(reserve(5, 5), 0);  // before the right one
    EXPECT_EQ(fork(), maps({delayed(5, 13, after_right)}));
    ASSERT_EQ(reserve(30, 2), 0);  // apart: a mapping of its own
    EXPECT_EQ(fork(), maps({delayed(5, 13, after_right), delayed(30, 2, w(2))}));
    EXPECT_EQ(ip->i_delayed_blks, 15u);
    EXPECT_EQ(mp->m_sb.sb_fdblocks, free_before - 15 - after_right - w(2));
    mp->m_sb.sb_fdblocks = free_before;
    ip->i_delayed_blks = 0;
}

// ---- a random run against a block model ----------------------------------------------------------

// file block -> (physical block, state); the fork must hold exactly the runs
// of this map that are contiguous in both and of one state.
maps merged(const std::map<uint64_t, std::pair<uint64_t, int>> &blocks) {
    maps out;
    for (auto &[off, v] : blocks) {
        if (!out.empty()) {
            xfs_bmbt_irec &p = out.back();
            if (p.br_startoff + p.br_blockcount == off && p.br_startblock + p.br_blockcount == v.first &&
                p.br_state == v.second) {
                p.br_blockcount++;
                continue;
            }
        }
        out.push_back(real(off, 1, v.first, v.second));
    }
    return out;
}

TEST_F(XfsBmap, RandomRunMatchesModel) {
    std::mt19937 rng(33);
    std::map<uint64_t, std::pair<uint64_t, int>> blocks;
    int inserts = 0, conversions = 0;
    for (int step = 0; step < 4000; step++) {
        uint64_t off = rng() % 300, len = 1 + rng() % 8;
        bool free = true, same = true;
        auto head = blocks.find(off);
        for (uint64_t b = off; b < off + len; b++) {
            auto it = blocks.find(b);
            if (it == blocks.end()) {
                same = false;
            } else {
                free = false;
                if (head == blocks.end() || it->second.first != head->second.first + (b - off) ||
                    it->second.second != head->second.second)
                    same = false;
            }
        }
        if (free) {
            // Physically contiguous with the file offset most of the time,
            // so that neighbours merge.
            uint64_t blk = rng() % 4 ? base + off : base + 500 + rng() % 1000;
            int state = rng() % 2;
            for (uint64_t b = off; b < off + len; b++)
                blocks[b] = {blk + (b - off), state};
            ASSERT_EQ(hole(real(off, len, blk, state)), 0) << step;
            inserts++;
        } else if (same && ip->i_df.if_nextents + 2 <= 21) {
            auto first = blocks.find(off)->second;
            int state = first.second ? 0 : 1;
            for (uint64_t b = off; b < off + len; b++) blocks[b].second = state;
            ASSERT_EQ(unwritten(real(off, len, first.first, state)), 0) << step;
            conversions++;
        } else {
            continue;
        }
        ASSERT_EQ(fork(), merged(blocks)) << step;
        ASSERT_EQ(ip->i_df.if_nextents, merged(blocks).size()) << step;
        xfs_defer_cancel(tp);
        if (ip->i_df.if_nextents > 18) {
            blocks.clear();
            load({});
        }
    }
    EXPECT_GT(inserts, 200);
    EXPECT_GT(conversions, 100);
}

// ---- lookups ----------------------------------------------------------------------------------------

TEST_F(XfsBmap, Lookups) {
    load({real(0, 10, base), real(10, 5, base + 10), real(20, 10, base + 40, 1)});
    xfs_bmbt_irec m[8];
    int n = 8;
    ASSERT_EQ(xfslib_bmapi_read(ip, 30, 5, m, &n, 0), 0);  // wholly in a hole
    ASSERT_EQ(n, 1);
    EXPECT_EQ(m[0], real(30, 5, holestartblock));
    n = 8;
    ASSERT_EQ(xfslib_bmapi_read(ip, 16, 8, m, &n, 0), 0);  // a hole, then a trimmed mapping
    ASSERT_EQ(n, 2);
    EXPECT_EQ(m[0], real(16, 4, holestartblock));
    EXPECT_EQ(m[1], real(20, 4, base + 40, 1));
    n = 8;
    ASSERT_EQ(xfslib_bmapi_read(ip, 2, 10, m, &n, 0), 0);  // contiguous mappings come back as one
    ASSERT_EQ(n, 1);
    EXPECT_EQ(m[0], real(2, 10, base + 2));
    n = 1;
    ASSERT_EQ(xfslib_bmapi_read(ip, 0, 40, m, &n, 0), 0);  // one slot: the first mapping only
    EXPECT_EQ(n, 1);
    EXPECT_EQ(m[0], real(0, 10, base));
    n = 8;
    ASSERT_EQ(xfslib_bmapi_read(ip, 25, 1, m, &n, xfs_bmapi_entire), 0);  // whole mappings
    ASSERT_EQ(n, 1);
    EXPECT_EQ(m[0], real(20, 10, base + 40, 1));
    uint64_t last;
    ASSERT_EQ(xfslib_bmap_last_offset(ip, &last, xfs_data_fork), 0);
    EXPECT_EQ(last, 30u);
    load({real(0, 10, base), real(20, 10, base + 20)});
    uint64_t gap = 0;
    ASSERT_EQ(xfs_bmap_first_gap(nullptr, ip, 1, &gap, xfs_data_fork), 0);
    EXPECT_EQ(gap, 10u);
    uint64_t before = 25;
    ASSERT_EQ(xfs_bmap_end_before(nullptr, ip, &before, xfs_data_fork), 0);
    EXPECT_EQ(before, 25u);  // a mapping covers the block before it
    before = 15;
    ASSERT_EQ(xfs_bmap_end_before(nullptr, ip, &before, xfs_data_fork), 0);
    EXPECT_EQ(before, 10u);
    load({});
    ASSERT_EQ(xfslib_bmap_last_offset(ip, &last, xfs_data_fork), 0);
    EXPECT_EQ(last, 0u);
}

}  // namespace

// Node keys as a block or an in-inode root holds them: each start offset
// within 54 bits, strictly increasing.
TEST(XfsBmbtKeys, RangesAndOrder) {
    struct {
        const char *what;
        std::vector<uint64_t> keys;
        bool good;
    } cases[] = {
        {"one key", {0}, true},
        {"rising", {0, 502, 1004, (uint64_t(1) << 54) - 1}, true},
        {"top bit set", {0, uint64_t(1) << 63, 1004}, false},
        {"past 54 bits", {0, uint64_t(1) << 54}, false},
        {"equal", {0, 502, 502}, false},
        {"falling", {0, 1004, 502}, false},
    };
    for (const auto &c : cases) {
        std::vector<uint8_t> raw(c.keys.size() * 8);
        for (size_t i = 0; i < c.keys.size(); i++) put_be64(raw.data() + 8 * i, c.keys[i]);
        EXPECT_EQ(xfs_bmbt_check_keys(raw.data(), unsigned(c.keys.size())) == nullptr, c.good) << c.what;
    }
}

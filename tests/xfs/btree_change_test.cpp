// Btree insertion and deletion against a model: records are inserted into
// and deleted from the by-block free-space btree of a real filesystem (a
// copy of a Debian mkfs.xfs image with 1 KiB blocks, so a few thousand
// records reach three levels) in committed transactions, in the orders of a
// table of edge cases, and after every batch a walk of the whole btree must
// equal the untouched records plus a std::map of the added ones. The added
// records are all deleted again; xfs_repair -n then judges the image.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <vector>

#include "fixture.h"
#include "ag/xfs_ag_resv.h"
#include "ag/xfs_agf.h"
#include "format/xfs_ag.h"
#include "alloc/xfs_alloc.h"
#include "alloc/xfs_alloc_btree.h"
#include "btree/xfs_btree.h"
#include "buffers/xfs_buf.h"
#include "format/xfs_group.h"
#include "buffers/xfs_devices.h"
#include "format/xfs_mount.h"
#include "mount/xfs_init.h"
#include "mount/xfs_mount_ops.h"
#include "format/xfs_sb.h"
#include "trans/xfs_trans.h"

namespace {

// Runs one parameterised test over the table of cases, each on its own mounted copy of the image.
// A first transaction stocks the free list of one AG, and only then are the existing records read
// as the baseline. The case is turned into a list of insert and delete steps, which cursors carry
// out in batches while the model is kept in step. Each batch ends with a comparison of the walk
// and the model. The tree must shrink back to its first height before the free list is trimmed and
// the filesystem unmounted for checking.
enum class order { ascending, descending, shuffled, outside_in };

struct model_case {
    const char *name;
    unsigned count;
    order insert;
    order remove;
    bool interleave;  // random inserts and deletes mixed, then the rest deleted
};

// A 1 KiB leaf with a 56-byte header and 8-byte records holds (1024 - 56) / 8 = 121 records, so 20
// added ones can stay in a single leaf while 600 cannot. The test also compares these counts with
// 600 and 8000 to decide which heights to demand. Names become test names and image file names:
// keep them unique, with only letters, digits and underscores.
const model_case cases[] = {
    {"one_leaf", 20, order::ascending, order::ascending, false},
    {"right_splits_then_front_deletes", 600, order::ascending, order::ascending, false},
    {"left_splits_then_back_deletes", 600, order::descending, order::descending, false},
    {"middle_inserts", 900, order::outside_in, order::shuffled, false},
    {"three_levels_random", 8000, order::shuffled, order::shuffled, false},
    {"three_levels_joins_from_the_right", 8000, order::shuffled, order::descending, false},
    {"interleaved", 3000, order::shuffled, order::shuffled, true},
};

// Sorting first makes the result independent of the incoming order, given the same generator
// state. The outside_in order takes from both ends in turn: 1 2 3 4 5 becomes 1 5 2 4 3, so later
// keys fall between those already there.
void arrange(std::vector<uint32_t> &v, order o, std::mt19937 &rng) {
    std::sort(v.begin(), v.end());
    switch (o) {
    case order::ascending: break;
    case order::descending: std::reverse(v.begin(), v.end()); break;
    case order::shuffled: std::shuffle(v.begin(), v.end(), rng); break;
    case order::outside_in: {
        std::vector<uint32_t> out;
        for (size_t i = 0, j = v.size(); i < j;) {
            out.push_back(v[i++]);
            // An odd count leaves one element in the middle, already taken from the front; without
            // the test it would be pushed twice.
            if (i < j) out.push_back(v[--j]);
        }
        v = out;
        break;
    }
    }
}

int collect(xfs_btree_cur *, const xfs_alloc_rec_incore *rec, void *priv) {
    static_cast<std::vector<std::pair<uint32_t, uint32_t>> *>(priv)->emplace_back(rec->ar_startblock,
                                                                                  rec->ar_blockcount);
    return 0;
}

class XfsBtreeModel : public ::testing::TestWithParam<model_case> {
protected:
    std::string img;
    xfslib_init_record rec{};
    xfs_mount mnt{};
    xfs_mount *mp = nullptr;
    xfs_perag *pag = nullptr;
    static constexpr uint32_t agno = 1;  // one leaf at the start

    void SetUp() override {
        img = xfs_fixture::copy_of("v5_1k", std::string("model_") + GetParam().name);
        // A heap copy, because unmount() frees it; a non-null name also tells unmount() that there
        // is still something to tear down.
        rec.data.name = strdup(img.c_str());
        rec.data.isfile = 1;
        ASSERT_TRUE(xfslib_init(&rec));
        alignas(512) static uint8_t sector[4096];
        int fd = open(img.c_str(), O_RDONLY);
        ASSERT_EQ(pread(fd, sector, sizeof sector, 0), ssize_t(sizeof sector));
        close(fd);
        // The mount call takes a superblock already in memory form, so sector 0 is read straight
        // from the image file and converted first.
        xfslib_sb_from_disk(&mnt.m_sb, reinterpret_cast<const xfs_dsb *>(sector));
        mp = xfslib_mount(&mnt, &mnt.m_sb, &rec, 0);
        ASSERT_NE(mp, nullptr);
        pag = to_perag(xfs_group_get(mp, agno, xg_type_ag));
    }

    // Takes things down in the reverse order of SetUp: the group reference, the mount, the
    // library, then the name. Each pointer is cleared once handled, so the second call from
    // TearDown does nothing after the test has unmounted by itself, and a SetUp that stopped early
    // is handled too.
    void unmount() {
        if (pag) xfs_group_put(&pag->pag_group);
        pag = nullptr;
        if (mp) xfslib_umount(&mnt);
        mp = nullptr;
        if (rec.data.name) {
            xfslib_destroy(&rec);
            free(rec.data.name);
            rec.data.name = nullptr;
        }
    }

    void TearDown() override {
        unmount();
        unlink(img.c_str());
    }

    // Runs fn(tp, agbp) in a committed transaction.
    template <typename F>
    void in_trans(F fn) {
        // The AGF buffer is read through the transaction, which releases it at commit, so fn must
        // not release it. An ASSERT failing inside fn leaves only fn; the commit still follows.
        xfs_trans *tp;
        ASSERT_EQ(xfslib_trans_alloc_rollable(mp, 0, &tp), 0);
        xfs_buf *agbp;
        ASSERT_EQ(xfs_alloc_read_agf(pag, tp, 0, &agbp), 0);
        fn(tp, agbp);
        ASSERT_EQ(xfslib_trans_commit(tp), 0);
    }

    // Returns the records as (start, length) pairs in btree order. With no transaction to own the
    // AGF buffer, it is released here, after the cursor that uses it. ASSERT macros cannot be used
    // in a function that returns a value, hence EXPECT.
    std::vector<std::pair<uint32_t, uint32_t>> walk() {
        std::vector<std::pair<uint32_t, uint32_t>> out;
        xfs_buf *agbp;
        EXPECT_EQ(xfs_alloc_read_agf(pag, nullptr, 0, &agbp), 0);
        xfs_btree_cur *cur = xfs_bnobt_init_cursor(mp, nullptr, agbp, pag);
        EXPECT_EQ(xfs_alloc_walk_all(cur, collect, &out), 0);
        xfs_btree_free_cursor(cur, 0);
        xfslib_buf_release(agbp);
        return out;
    }

    uint32_t bno_levels() {
        xfs_buf *agbp;
        EXPECT_EQ(xfs_alloc_read_agf(pag, nullptr, 0, &agbp), 0);
        uint32_t levels = static_cast<xfs_agf *>(agbp->b_addr)->agf_levels[xfs_btnum_bno].get();
        xfslib_buf_release(agbp);
        return levels;
    }
};

TEST_P(XfsBtreeModel, WalkEqualsModel) {
    const model_case &c = GetParam();
    // Room for every block the btree grows by: the free list filled from
    // the largest free extent (no fix-up runs between the batches).
    in_trans([&](xfs_trans *tp, xfs_buf *agbp) {
        xfs_alloc_arg args{};
        args.tp = tp;
        args.mp = mp;
        args.agbp = agbp;
        args.pag = pag;
        args.agno = agno;
        args.minlen = args.prod = args.alignment = 1;
        // Fills the free list to two entries short of its capacity. A minimum length of 1 would
        // accept a shorter extent, so the length obtained is checked against the maximum
        // afterwards.
        args.maxlen = xfs_agfl_entry_count(mp) - pag->pagf_flcount - 2;
        args.resv = xfs_ag_resv_agfl;
        ASSERT_EQ(xfs_alloc_ag_vextent_size(&args), 0);
        ASSERT_EQ(args.len, args.maxlen);
        // Blocks on the free list no longer count as free space. The cast comes before the minus
        // so that the change is a signed negative number.
        ASSERT_EQ(xfs_alloc_update_freeblks(tp, agbp, -int64_t(args.len)), 0);
        for (uint32_t b = args.agbno; b < args.agbno + args.len; b++)
            ASSERT_EQ(xfs_alloc_put_freelist(pag, tp, agbp, nullptr, b, 0), 0);
    });
    // Read after the free list was filled, since that took blocks out of a free extent and so
    // changed the records.
    const auto real = walk();
    const uint32_t levels_before = bno_levels();
    std::set<uint32_t> taken;
    for (const auto &r : real) taken.insert(r.first);

    // Starts of the added records: distinct from every real record's start,
    // so the key order stays strict.
    std::mt19937 rng(1234 + c.count);
    std::vector<uint32_t> starts;
    // Both bounds are included and lengths are at most 3, so a record at the last start, block
    // count - 4, ends at block count - 2, inside the AG. Only starts are kept distinct; the ranges
    // may overlap.
    std::uniform_int_distribution<uint32_t> pick(pag->pag_group.xg_min_block, pag->pag_group.xg_block_count - 4);
    std::set<uint32_t> chosen;
    while (starts.size() < c.count) {
        uint32_t s = pick(rng);
        if (taken.count(s) || !chosen.insert(s).second) continue;
        starts.push_back(s);
    }
    std::map<uint32_t, uint32_t> model;
    auto check = [&](const char *when) {
        auto got = walk();
        std::vector<std::pair<uint32_t, uint32_t>> want(real.begin(), real.end());
        want.insert(want.end(), model.begin(), model.end());
        std::sort(want.begin(), want.end());
        ASSERT_EQ(got.size(), want.size()) << when;
        ASSERT_TRUE(got == want) << when;
    };
    // Each step is (true to insert, false to delete, start block). Every 100 steps share one
    // transaction and one cursor, and the walk runs only after the commit.
    auto apply = [&](const std::vector<std::pair<bool, uint32_t>> &ops) {
        for (size_t at = 0; at < ops.size(); at += 100) {
            in_trans([&](xfs_trans *tp, xfs_buf *agbp) {
                xfs_btree_cur *cur = xfs_bnobt_init_cursor(mp, tp, agbp, pag);
                for (size_t k = at; k < std::min(ops.size(), at + 100); k++) {
                    // The length follows from the start, so a delete can rebuild it: start 7 gives
                    // 1 + 7 % 3 = 2.
                    uint32_t s = ops[k].second, len = 1 + s % 3;
                    int stat;
                    if (ops[k].first) {
                        // The lookup must miss, yet it is needed: it places the cursor and gives
                        // it the record, as the insert call itself receives neither start nor
                        // length.
                        ASSERT_EQ(xfs_alloc_lookup_eq(cur, s, len, &stat), 0);
                        ASSERT_EQ(stat, 0);
                        ASSERT_EQ(xfslib_btree_insert(cur, &stat), 0);
                        ASSERT_EQ(stat, 1);
                        model[s] = len;
                    } else {
                        ASSERT_EQ(xfs_alloc_lookup_eq(cur, s, len, &stat), 0);
                        ASSERT_EQ(stat, 1);
                        ASSERT_EQ(xfs_btree_delete(cur, &stat), 0);
                        ASSERT_EQ(stat, 1);
                        model.erase(s);
                    }
                }
                xfs_btree_free_cursor(cur, 0);
            });
            check("after a batch");
        }
    };

    std::vector<uint32_t> ins = starts;
    arrange(ins, c.insert, rng);
    std::vector<std::pair<bool, uint32_t>> ops;
    if (c.interleave) {
        std::vector<uint32_t> live;
        // After about one insert in three, a random live record is deleted, possibly the one just
        // added. Choosing from live keeps each delete behind its insert and stops a record from
        // being deleted twice; what remains is deleted at the end.
        for (uint32_t s : ins) {
            ops.emplace_back(true, s);
            live.push_back(s);
            if (rng() % 3 == 0) {
                size_t k = rng() % live.size();
                ops.emplace_back(false, live[k]);
                live.erase(live.begin() + long(k));
            }
        }
        std::shuffle(live.begin(), live.end(), rng);
        for (uint32_t s : live) ops.emplace_back(false, s);
    } else {
        for (uint32_t s : ins) ops.emplace_back(true, s);
    }
    apply(ops);
    if (!c.interleave) {
        // The height has to be read here, between the two phases, while all added records are
        // present. The interleaved case has no such moment.
        const uint32_t levels_full = bno_levels();
        if (c.count >= 600) { EXPECT_GT(levels_full, levels_before) << "no new root"; }
        if (c.count >= 8000) { EXPECT_GE(levels_full, 3u); }
        std::vector<uint32_t> del = starts;
        arrange(del, c.remove, rng);
        ops.clear();
        for (uint32_t s : del) ops.emplace_back(false, s);
        apply(ops);
    }
    EXPECT_TRUE(model.empty());
    EXPECT_EQ(bno_levels(), levels_before) << "removed roots";
    // Everything added is gone: the free list goes back to its needed length
    // and Debian's checker judges the result.
    in_trans([&](xfs_trans *tp, xfs_buf *) {
        xfs_alloc_arg args{};
        args.tp = tp;
        args.mp = mp;
        args.pag = pag;
        args.agno = agno;
        args.minlen = args.maxlen = args.prod = args.alignment = 1;
        ASSERT_EQ(xfs_alloc_fixup_freelist(&args, 0), 0);
        ASSERT_NE(args.agbp, nullptr);
    });
    // The checker reads the image file by itself, so the mount must be closed first; TearDown then
    // finds nothing left to unmount.
    unmount();
    std::string out;
    EXPECT_EQ(fixture_cache::run("xfs_repair -n -f " + fixture_cache::quote(img) + " 2>&1", &out), 0) << out;
}

INSTANTIATE_TEST_SUITE_P(Cases, XfsBtreeModel, ::testing::ValuesIn(cases),
                         [](const ::testing::TestParamInfo<model_case> &i) { return std::string(i.param.name); });

}  // namespace

// Directory block formats on blocks built in memory: data blocks and their
// best-free tables (use-free, make-free, the consistency check),
// single-block tails, leaf tables (stale entries, insertion slots,
// compaction, the hash search), node and free-index headers, and the
// address arithmetic between the directory's three spaces.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "fixture.h"
#include "attr/xfs_da_geo.h"
#include "session.h"
#include "buffers/xfs_buf.h"
#include "dir/xfs_da_btree.h"
#include "dir/xfs_dir.h"
#include "dir/xfs_dir_priv.h"
#include "inode/xfs_inode.h"
#include "inode/xfs_inode_buf.h"
#include "trans/xfs_trans_inode.h"
#include "trans/xfs_trans.h"
#include "base/xfs_util.h"

namespace {

// A 4096-byte block of a version 5 (or 4) filesystem in an uncached buffer
// joined to an empty transaction, so the block operations can log.
class DirBlocks : public ::testing::TestWithParam<const char *> {
public:
    lib_session s;
    xfs_buf *bp = nullptr;
    xfs_trans *tp = nullptr;
    // Filled by hand with just the mount, number and mode, since the block code is called directly
    // and no inode is read from the image.
    xfs_inode dir{};
    xfs_da_op_args args{};
    const xfs_da_geo *geo = nullptr;
    uint32_t hsz = 0;  // data block header size

    void SetUp() override {
        ASSERT_TRUE(s.open(xfs_fixture::image(GetParam()), true));
        // The geometry has to be set up before m_dirgeo is read on the next line; TearDown frees
        // it again.
        xfs_da_geo_init(&s.mp);
        geo = s.mp.m_dirgeo;
        // The header length differs between the two versions, so the tests state offsets relative
        // to hsz instead of as fixed numbers.
        hsz = uint32_t(geo->dataentryoffset);
        // The length is in 512-byte sectors: 4096 >> 9 = 8.
        xfslib_buf_get_uncached(s.mp.m_ddev_targp, geo->blksize >> 9, 0, &bp);
        // An uncached buffer has no disk address of its own. It gets 800 here, the address the
        // builders also write into version 5 headers, because verification compares the two.
        bp->b_maps[0].bm_bn = 800;
        xfslib_trans_alloc_empty(&s.mp, &tp);
        xfslib_trans_join_buf(tp, bp);
        dir.i_mount = &s.mp;
        dir.i_ino = 131;
        dir.i_mode = xfs_ifdir | 0755;
        args.geo = geo;
        args.dp = &dir;
        args.trans = tp;
        // Equal to dir.i_ino and to the owner number the builders store in version 5 headers; the
        // owner checks need all three to agree.
        args.owner = 131;
    }
    void TearDown() override {
        // The buffer leaves the transaction first, so the cancel does not deal with it and the
        // release below drops the fixture's own reference. The dirty flag is cleared because the
        // tests logged changes that are to be thrown away, and a dirty transaction cannot be
        // cancelled as a clean one.
        xfslib_trans_detach_buf(tp, bp);
        tp->t_flags &= ~xfs_trans_dirty;
        xfslib_trans_cancel(tp);
        xfslib_buf_release(bp);
        xfs_da_geo_free(&s.mp);
    }
    bool crc() const { return xfs_has_crc(&s.mp); }
    uint8_t *b() { return static_cast<uint8_t *>(bp->b_addr); }
    xfs_dir2_data_free *bf() { return xfs_dir_data_bestfree(&s.mp, b()); }

    // An empty data block: one unused region after the header.
    void empty_data(uint32_t magic2, uint32_t magic3) {
        // Clearing the whole block matters because tests build several blocks in turn in the same
        // buffer. The version 5 fields follow the magic: address at byte 8, filesystem UUID at 24,
        // owner at 40, with the checksum at 4 left to read_verify.
        memset(b(), 0, geo->blksize);
        put_be32(b(), crc() ? magic3 : magic2);
        if (crc()) {
            put_be64(b() + 8, 800);
            memcpy(b() + 24, s.mp.m_sb.sb_meta_uuid, 16);
            put_be64(b() + 40, 131);
        }
        xfs_dir_data_put_unused(b(), b() + hsz, geo->blksize - hsz);
        bool log = false;
        // The scan derives the best-free table from the regions in the block, so it has to come
        // after the unused region is written.
        xfs_dir_data_freescan(&s.mp, b(), &log);
    }
    // Places a data entry over the region [off, off + its size).
    void entry(uint32_t off, const std::string &name, uint64_t ino = 140) {
        // Writes the entry bytes only. The caller must already have taken the space out of its
        // unused region with use(), or the regions and the table no longer describe the block.
        xfs_dir_data_put_entry(&s.mp, b(), b() + off, ino, reinterpret_cast<const uint8_t *>(name.data()),
                               int(name.size()), 1);
    }
    std::vector<std::pair<int, int>> table() {
        std::vector<std::pair<int, int>> t;
        for (int i = 0; i < 3; i++) t.push_back({bf()[i].offset.get(), bf()[i].length.get()});
        return t;
    }
    int read_verify(const xfs_buf_ops *ops, size_t crc_off) {
        bool log = false;
        (void)log;
        // The checksum is renewed so that a damaged block gets past the checksum test and is
        // judged on its structure. The field is at byte 4 in data, single-block and free-index
        // blocks and at byte 12 in leaf and node blocks.
        if (crc()) xfs_update_cksum(b(), geo->blksize, crc_off);
        // The buffer is reused, so an error left by an earlier check must not carry over into this
        // one.
        bp->b_error = 0;
        testing::internal::CaptureStderr();
        int e = xfslib_readbuf_verify(bp, ops);
        testing::internal::GetCapturedStderr();
        return e;
    }
    // region is the block offset where an unused region starts; off and len are the part to take
    // from it. The request to log the header is dropped, as the block is not written; needscan
    // goes back to the caller.
    int use(uint32_t region, uint32_t off, uint32_t len, bool *needscan) {
        bool needlog = false;
        return xfslib_dir2_data_use_free(&args, bp, b() + region, off, len, &needlog, needscan);
    }
};

}  // namespace

TEST_P(DirBlocks, FreshDataBlockAndItsTable) {
    empty_data(xfs_dir2_data_magic, xfs_dir3_data_magic);
    uint32_t all = geo->blksize - hsz;
    // The table is ordered longest first and padded with zero pairs, so one region fills slot 0
    // only.
    EXPECT_EQ(table(), (std::vector<std::pair<int, int>>{{int(hsz), int(all)}, {0, 0}, {0, 0}}));
    EXPECT_EQ(xfs_dir_data_check(&dir, bp), nullptr);
    EXPECT_EQ(read_verify(&xfs_dir3_data_buf_ops, 4), 0);
    // The read-ahead check of a single-block directory takes the block operations.
    put_be32(b(), crc() ? xfs_dir3_block_magic : xfs_dir2_block_magic);
    // A single-block directory ends in an 8-byte tail, the leaf entry count and then the stale
    // count, both zero here. The unused region below therefore stops 8 bytes before the end of the
    // block.
    put_be32(b() + geo->blksize - 8, 0);
    put_be32(b() + geo->blksize - 4, 0);
    xfs_dir_data_put_unused(b(), b() + hsz, geo->blksize - hsz - 8);
    bool log;
    xfs_dir_data_freescan(&s.mp, b(), &log);
    // The result is not looked at; the point is that the magic number in the block decides which
    // operations the buffer is left with.
    read_verify(&xfs_dir3_data_reada_buf_ops, 4);
    EXPECT_EQ(bp->b_ops, &xfs_dir3_block_buf_ops);
}

TEST_P(DirBlocks, UseFreeSplitsAndTracks) {
    empty_data(xfs_dir2_data_magic, xfs_dir3_data_magic);
    // Starts as true so that the expectation below proves the call itself cleared it.
    bool needscan = true;
    // The middle of the region: two regions, both tagged and tracked.
    ASSERT_EQ(use(hsz, hsz + 64, 32, &needscan), 0);
    entry(hsz + 64, "abcdefghijklmnopq");  // 17 + 11 (+1) rounds to 32
    EXPECT_FALSE(needscan);
    // The last two bytes of an unused region repeat the region's own start. The front region
    // covers hsz to hsz + 64, so its tag lies at hsz + 62 and holds hsz; the rear one starts at
    // hsz + 96 and has its tag at the very end of the block.
    EXPECT_EQ(get_be16(b() + hsz + 64 - 2), hsz);
    EXPECT_EQ(get_be16(b() + hsz + 96), xfs_dir2_data_freetag);
    EXPECT_EQ(get_be16(b() + geo->blksize - 2), hsz + 96);
    // The rear region comes first because it is longer: with a 64-byte header it is 4096 - 64 - 96
    // = 3936 bytes against 64 in front.
    EXPECT_EQ(table(), (std::vector<std::pair<int, int>>{
                           {int(hsz + 96), int(geo->blksize - hsz - 96)}, {int(hsz), 64}, {0, 0}}));
    EXPECT_EQ(xfs_dir_data_check(&dir, bp), nullptr);
    // A range outside the region is refused, the block unchanged.
    std::vector<uint8_t> before(b(), b() + geo->blksize);
    testing::internal::CaptureStderr();
    // The front region ends at hsz + 64, and this range would run to hsz + 76.
    EXPECT_EQ(use(hsz, hsz + 60, 16, &needscan), -EFSCORRUPTED);
    EXPECT_EQ(use(hsz + 8, hsz + 8, 8, &needscan), -EFSCORRUPTED);  // not a region's start
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(std::vector<uint8_t>(b(), b() + geo->blksize), before);
}

TEST_P(DirBlocks, UsingAWholeTrackedRegionOfAFullTableAsksForARescan) {
    empty_data(xfs_dir2_data_magic, xfs_dir3_data_magic);
    // Regions of 48, 40 and 32 bytes between entries, the rest at the end.
    uint32_t r = hsz;
    bool needscan;
    // Taking the start of the region leaves no gap in front, so the first entry directly follows
    // the header.
    ASSERT_EQ(use(r, r, 16, &needscan), 0);
    entry(r, "e");
    r += 16;
    for (uint32_t gap : {48u, 40u, 32u}) {
        // r is the start of the one region still open at the end. Taking 16 bytes at r + gap
        // leaves an unused region of exactly gap bytes before the entry and the remainder behind
        // it.
        ASSERT_EQ(use(r, r + gap, 16, &needscan), 0);
        entry(r + gap, "e");
        r += gap + 16;
    }
    bool log;
    xfs_dir_data_freescan(&s.mp, b(), &log);
    // Four regions exist but the table has three slots: the remainder, 48 and 40 are tracked and
    // 32 is not. A used third slot shows that the table is full.
    ASSERT_NE(bf()[2].length.get(), 0);
    auto t = table();
    // Skips the first entry (16), the 48-byte gap and the second entry (16), which is hsz + 80.
    uint32_t region40 = hsz + 16 + 48 + 16;
    // Using up the 40-byte region empties a slot that an untracked region, here the 32-byte one,
    // may deserve. The call cannot know that without walking the block, so it asks for a scan and
    // leaves the table as it was; until the caller scans, the table still lists the used region.
    ASSERT_EQ(use(region40, region40, 40, &needscan), 0);
    EXPECT_TRUE(needscan);
    EXPECT_EQ(table(), t);
}

TEST_P(DirBlocks, MakeFreeMerges) {
    empty_data(xfs_dir2_data_magic, xfs_dir3_data_magic);
    bool needscan, needlog = false;
    ASSERT_EQ(use(hsz, hsz + 32, 16, &needscan), 0);
    entry(hsz + 32, "x");
    bool log;
    xfs_dir_data_freescan(&s.mp, b(), &log);
    // An empty third slot means that no region is untracked, so the merge below can correct the
    // table without a scan.
    ASSERT_EQ(bf()[2].length.get(), 0);
    // Freeing the entry between two regions leaves one region, one table entry.
    xfs_dir_data_make_free(&args, bp, hsz + 32, 16, &needlog, &needscan);
    EXPECT_FALSE(needscan);
    EXPECT_EQ(table(), (std::vector<std::pair<int, int>>{{int(hsz), int(geo->blksize - hsz)}, {0, 0}, {0, 0}}));
    EXPECT_EQ(xfs_dir_data_check(&dir, bp), nullptr);
}

// Each case damages a freshly built good block in one respect. Both the direct check and the read
// verification must refuse it, the latter with a corruption error and not a checksum error,
// because read_verify renews the checksum.
TEST_P(DirBlocks, ConsistencyCheckRefusals) {
    struct Case {
        const char *what;
        void (*damage)(DirBlocks *);
    } cases[] = {
        {"two unused regions in a row",
         [](DirBlocks *t) { xfs_dir_data_put_unused(t->b(), t->b() + t->hsz + 256, t->geo->blksize - t->hsz - 256); }},
        {"an unused length that is not a multiple of 8",
         [](DirBlocks *t) { put_be16(t->b() + t->hsz + 2, uint16_t(t->geo->blksize - t->hsz - 4)); }},
        {"a zero-length unused region", [](DirBlocks *t) { put_be16(t->b() + t->hsz + 2, 0); }},
        {"best-free entry 1 longer than entry 0",
         [](DirBlocks *t) {
             // The length is the whole block, more than slot 0 can hold, which breaks the
             // longest-first order of the table.
             t->bf()[1].offset.set(uint16_t(t->hsz));
             t->bf()[1].length.set(uint16_t(t->geo->blksize));
         }},
        {"a tracked region missing from the table", [](DirBlocks *t) { t->bf()[0].offset.set(uint16_t(t->hsz + 8)); }},
        {"a region longer than the table's third entry but untracked",
         [](DirBlocks *t) {
             t->bf()[0].offset.set(0);
             t->bf()[0].length.set(0);
         }},
        {"a bad tag", [](DirBlocks *t) { put_be16(t->b() + t->geo->blksize - 2, 0); }},
        {"an entry with a bad inode number",
         [](DirBlocks *t) {
             // Space is taken and the table rebuilt after the entry is written, so the inode
             // number 1 is the one thing wrong with the block.
             bool ns, nl = false;
             xfslib_dir2_data_use_free(&t->args, t->bp, t->b() + t->hsz, t->hsz, 16, &nl, &ns);
             t->entry(t->hsz, "a", 1);
             xfs_dir_data_freescan(&t->s.mp, t->b(), &nl);
         }},
        {"an empty name",
         [](DirBlocks *t) {
             bool ns, nl = false;
             xfslib_dir2_data_use_free(&t->args, t->bp, t->b() + t->hsz, t->hsz, 16, &nl, &ns);
             t->entry(t->hsz, "a");
             // Byte 8 of an entry, right after its inode number, is the name length. An entry with
             // no name still rounds up to 16 bytes, as one with a single letter does, so the walk
             // reaches the next region at the right place and the name length alone is at fault.
             t->b()[t->hsz + 8] = 0;
             xfs_dir_data_freescan(&t->s.mp, t->b(), &nl);
         }},
    };
    for (const Case &c : cases) {
        empty_data(xfs_dir2_data_magic, xfs_dir3_data_magic);
        // Shows that the block was good beforehand, so the refusal below comes from the damage.
        ASSERT_EQ(xfs_dir_data_check(&dir, bp), nullptr) << c.what;
        c.damage(this);
        EXPECT_NE(xfs_dir_data_check(&dir, bp), nullptr) << c.what;
        EXPECT_EQ(read_verify(&xfs_dir3_data_buf_ops, 4), -EFSCORRUPTED) << c.what;
    }
    empty_data(xfs_dir2_data_magic, xfs_dir3_data_magic);
    if (crc()) {
        xfs_update_cksum(b(), geo->blksize, 4);
        // Byte 500 lies inside the unused region, whose contents the structure check does not
        // interpret, so the checksum alone can notice the flip. The verifier is called directly
        // because read_verify would renew the checksum and hide it.
        b()[500] ^= 1;
        bp->b_error = 0;
        testing::internal::CaptureStderr();
        EXPECT_EQ(xfslib_readbuf_verify(bp, &xfs_dir3_data_buf_ops), -EFSBADCRC);
        testing::internal::GetCapturedStderr();
        // The header check compares the owner and does not look at the checksum, so it accepts the
        // right owner even in this block.
        EXPECT_EQ(xfs_dir_data_header_check(bp, 131), nullptr);
        EXPECT_NE(xfs_dir_data_header_check(bp, 132), nullptr);
    }
}

TEST_P(DirBlocks, SingleBlockLeafTableMustMatchTheEntries) {
    // Builds a whole single-block directory: entries from the front, one unused region, then four
    // leaf entries and the tail. stale_field is the stale count written to the tail; exactly one
    // leaf entry is stale, so 1 is the value that agrees.
    auto build = [&](int stale_field) {
        memset(b(), 0, geo->blksize);
        put_be32(b(), crc() ? xfs_dir3_block_magic : xfs_dir2_block_magic);
        if (crc()) {
            put_be64(b() + 8, 800);
            memcpy(b() + 24, s.mp.m_sb.sb_meta_uuid, 16);
            put_be64(b() + 40, 131);
        }
        // ".", "..", "a" and one stale leaf entry.
        put_be32(b() + geo->blksize - 8, 4);
        put_be32(b() + geo->blksize - 4, uint32_t(stale_field));
        // The entry area ends before the 8-byte tail and the four 8-byte leaf entries: 4096 - 8 -
        // 32 = 4056.
        uint32_t end = geo->blksize - 8 - 32;
        entry(hsz, ".", 131);
        entry(hsz + 16, "..", 128);
        entry(hsz + 32, "a", 140);
        xfs_dir_data_put_unused(b(), b() + hsz + 48, end - hsz - 48);
        bool log;
        xfs_dir_data_freescan(&s.mp, b(), &log);
        xfs_dir2_leaf_entry *blp = xfs_dir_block_leaf(geo, b());
        uint32_t h[3] = {xfs_dot_hash, xfs_dotdot_hash, xfs_da_name_hash(reinterpret_cast<const uint8_t *>("a"), 1)};
        uint32_t offs[3] = {hsz, hsz + 16, hsz + 32};
        // Address 0 marks a leaf entry as stale. Live addresses are block offsets divided by 8, so
        // the entry at offset 64 has address 8.
        std::vector<std::pair<uint32_t, uint32_t>> ents = {{0, 0}};
        for (int i = 0; i < 3; i++) ents.push_back({h[i], offs[i] / 8});
        // Leaf entries are kept in hash order, not block order: stale 0, "." 46, "a" 97, ".."
        // 5934.
        std::sort(ents.begin(), ents.end());
        for (int i = 0; i < 4; i++) {
            blp[i].hashval.set(ents[i].first);
            blp[i].address.set(ents[i].second);
        }
    };
    build(1);
    EXPECT_EQ(xfs_dir_data_check(&dir, bp), nullptr);
    EXPECT_EQ(read_verify(&xfs_dir3_block_buf_ops, 4), 0);
    build(0);
    EXPECT_NE(xfs_dir_data_check(&dir, bp), nullptr);  // stale count disagrees
    build(1);
    // One unit past the start of "." is the middle of that 16-byte entry, where no entry begins.
    xfs_dir_block_leaf(geo, b())[3].address.set(hsz / 8 + 1);  // names no entry
    EXPECT_NE(xfs_dir_data_check(&dir, bp), nullptr);
    build(1);
    std::swap(xfs_dir_block_leaf(geo, b())[1], xfs_dir_block_leaf(geo, b())[2]);  // hash order broken
    EXPECT_NE(xfs_dir_data_check(&dir, bp), nullptr);
    build(1);
    // 4096 / 8 = 512 leaf entries would fill the block by themselves and leave no room for the
    // tail.
    put_be32(b() + geo->blksize - 8, geo->blksize / 8);  // a leaf count the block cannot hold
    EXPECT_NE(xfs_dir_data_check(&dir, bp), nullptr);
}

TEST_P(DirBlocks, LeafStaleEntriesAndSearch) {
    // Hashes 10, 20 (stale), 30, 40, 45, 50 (stale), 60.
    auto leaf = [&](std::vector<std::pair<uint32_t, uint32_t>> ents, uint16_t magic) {
        memset(b(), 0, geo->blksize);
        xfs_dir_leaf_ichdr h{};
        h.magic = crc() ? (magic == xfs_dir2_leaf1_magic ? xfs_dir3_leaf1_magic : xfs_dir3_leafn_magic) : magic;
        h.count = uint16_t(ents.size());
        // The stale count is taken from the entries themselves, so the header agrees with them
        // unless a test changes it afterwards.
        for (auto &e : ents) h.stale = uint16_t(h.stale + (e.second == 0));
        if (crc()) {
            put_be64(b() + 16, 800);
            memcpy(b() + 32, s.mp.m_sb.sb_meta_uuid, 16);
            put_be64(b() + 48, 131);
        }
        xfs_dir_leaf_hdr_to_disk(&s.mp, b(), &h);
        // Reading the header back sets h.ents to the entry array inside the buffer, which the loop
        // below fills. Later changes to count and stale in h stay in memory until the header is
        // written again.
        xfs_dir_leaf_hdr_from_disk(&s.mp, &h, b());
        for (size_t i = 0; i < ents.size(); i++) {
            h.ents[i].hashval.set(ents[i].first);
            h.ents[i].address.set(ents[i].second);
        }
        // A leaf1 block also carries a table at its end with the longest free length of each data
        // block. One value is enough here; leafn blocks have no such table.
        if (magic == xfs_dir2_leaf1_magic) {
            xfs_dir_leaf_set_bestcount(geo, b(), 1);
            xfs_dir_leaf_bests(geo, b())[0].set(100);
        }
        return h;
    };
    std::vector<std::pair<uint32_t, uint32_t>> six = {{10, 8}, {20, 0}, {30, 9}, {40, 10}, {45, 12}, {50, 0}, {60, 11}};
    xfs_dir_leaf_ichdr h = leaf(six, xfs_dir2_leafn_magic);
    bp->b_ops = &xfs_dir3_leafn_buf_ops;
    EXPECT_EQ(read_verify(&xfs_dir3_leafn_buf_ops, 12), 0);
    int low, high;
    xfs_dir_leaf_find_stale(&h, h.ents, 3, &low, &high);  // stale at distance 2 below and 2 above
    EXPECT_EQ(low, 1);
    EXPECT_EQ(high, 5);
    // First above last is an empty range of entries to log, which the call widens to cover the
    // slots it changed.
    int lo = h.count, hi = -1;
    // The new entry belongs before index 3 (hash 40). The stale slot 1 is reused by moving hash 30
    // down from slot 2 to slot 1, which frees slot 2 and keeps the hash order; the stale count
    // drops from 2 to 1.
    xfs_dir2_leaf_entry *slot = xfs_dir_leaf_find_entry(&h, h.ents, 3, 0, 0, 0, &lo, &hi);
    EXPECT_EQ(slot, &h.ents[2]);  // the low one wins the tie
    EXPECT_EQ(h.stale, 1);
    EXPECT_EQ(h.ents[1].hashval.get(), 30u);

    // The insertion above shifted entries, so the leaf is built again.
    h = leaf(six, xfs_dir2_leafn_magic);
    int index = 3;
    // Keeps the stale entry nearest to the insertion point, slot 1, and squeezes out the other.
    // Seven entries become six, hash 60 moves from slot 6 to 5, and index stays 3 because nothing
    // before it was removed. A high equal to the count, 6, means there is no stale entry above.
    xfs_dir_leaf_compact_keep_one(&h, h.ents, &index, &low, &high, &lo, &hi);
    EXPECT_EQ(h.count, 6);
    EXPECT_EQ(h.stale, 1);
    EXPECT_EQ(index, 3);
    EXPECT_EQ(low, 1);
    EXPECT_EQ(high, 6);
    EXPECT_EQ(h.ents[5].hashval.get(), 60u);

    // The hash search: first entry at or above the hash.
    h = leaf(six, xfs_dir2_leafn_magic);
    // Stale entries keep their hashes and take part in the search. Hash 35 lands on index 3 (hash
    // 40), and 61, above everything, gives the count, 7, which is the place to append.
    for (auto [hash, want] : std::vector<std::pair<uint32_t, int>>{{5, 0}, {10, 0}, {35, 3}, {60, 6}, {61, 7}}) {
        args.hashval = hash;
        EXPECT_EQ(xfs_dir_leaf_search_hash(&args, bp), want) << hash;
    }
    leaf({}, xfs_dir2_leafn_magic);
    args.hashval = 77;
    EXPECT_EQ(xfs_dir_leaf_search_hash(&args, bp), 0);

    // Structure refusals.
    h = leaf(six, xfs_dir2_leafn_magic);
    // Two entries have address 0, so a header that claims one stale entry contradicts them.
    h.stale = 1;
    xfs_dir_leaf_hdr_to_disk(&s.mp, b(), &h);
    EXPECT_EQ(read_verify(&xfs_dir3_leafn_buf_ops, 12), -EFSCORRUPTED);  // stale count disagrees
    leaf(six, xfs_dir2_leaf1_magic);
    EXPECT_EQ(read_verify(&xfs_dir3_leaf1_buf_ops, 12), 0);
    // The count makes the 2-byte values take the space of all but four leaf entries, 32 bytes,
    // while the seven entries present need 56.
    xfs_dir_leaf_set_bestcount(geo, b(), (geo->blksize - geo->leafhdrsize - 4 * 8) / 2);
    EXPECT_EQ(read_verify(&xfs_dir3_leaf1_buf_ops, 12), -EFSCORRUPTED);  // entries reach into the table
}

TEST_P(DirBlocks, NodeAndFreeHeaders) {
    // Only the header is filled in and the node's entries stay zero, so the results below depend
    // on count and level alone: a level from 1 to 5 and a count from 1 to nodemaxents.
    auto node = [&](uint16_t count, uint16_t level) {
        memset(b(), 0, geo->blksize);
        xfs_da_node_ichdr h{};
        h.magic = crc() ? xfs_da3_node_magic : xfs_da_node_magic;
        h.count = count;
        h.level = level;
        if (crc()) {
            put_be64(b() + 16, 800);
            memcpy(b() + 32, s.mp.m_sb.sb_meta_uuid, 16);
            put_be64(b() + 48, 131);
        }
        xfs_da_node_hdr_to_disk(&s.mp, b(), &h);
        return read_verify(&xfs_da3_node_buf_ops, 12);
    };
    EXPECT_EQ(node(1, 1), 0);
    EXPECT_EQ(node(10, 5), 0);  // the verifier takes level 5; lookups refuse it
    EXPECT_EQ(node(1, 0), -EFSCORRUPTED);
    EXPECT_EQ(node(1, 6), -EFSCORRUPTED);
    EXPECT_EQ(node(0, 1), -EFSCORRUPTED);
    EXPECT_EQ(node(uint16_t(geo->nodemaxents), 1), 0);
    EXPECT_EQ(node(uint16_t(geo->nodemaxents + 1), 1), -EFSCORRUPTED);

    // Free-index block k describes data blocks k * freemaxbests on.
    uint32_t fdb = xfs_dir2_db_to_fdb(geo, 1000);
    // With a 64-byte header a free-index block holds (4096 - 64) / 2 = 2016 values, so data block
    // 1000 belongs to the first one, at slot 1000.
    EXPECT_EQ(fdb, xfs_dir2_free_firstdb(geo) + 1000 / geo->freemaxbests);
    EXPECT_EQ(xfs_dir2_db_to_fdindex(geo, 1000), int(1000 % geo->freemaxbests));
    EXPECT_EQ(xfs_dir2_db_to_da(geo, xfs_dir2_free_firstdb(geo)), geo->freeblk);
    auto free_hdr = [&](uint32_t firstdb, uint32_t nvalid, uint32_t nused) {
        memset(b(), 0, geo->blksize);
        xfs_dir_free_ichdr h{crc() ? xfs_dir3_free_magic : xfs_dir2_free_magic, firstdb, nvalid, nused, nullptr};
        xfs_dir_free_hdr_to_disk(&s.mp, b(), &h);
        if (crc()) {
            put_be64(b() + 8, 800);
            memcpy(b() + 24, s.mp.m_sb.sb_meta_uuid, 16);
            put_be64(b() + 40, 131);
        }
        xfs_dir_free_hdr_from_disk(&s.mp, &h, b());
        // The header is checked as if it stood one directory block after freeblk, in the second
        // free-index block. Its first data block must therefore be freemaxbests.
        return xfs_dir_free_header_check(&h, bp, 131, geo->freeblk + geo->fsbperblk);
    };
    EXPECT_EQ(free_hdr(geo->freemaxbests, 3, 2), nullptr);
    EXPECT_NE(free_hdr(0, 3, 2), nullptr);                            // wrong first data block
    EXPECT_NE(free_hdr(geo->freemaxbests, geo->freemaxbests + 1, 2), nullptr);
    EXPECT_NE(free_hdr(geo->freemaxbests, 3, 4), nullptr);            // more used than valid
    // The buffer still holds the last header, with 4 used of 3 valid. The read verification
    // accepts it; these counts are refused by the header check, which knows the block's place in
    // the directory.
    EXPECT_EQ(read_verify(&xfs_dir3_free_buf_ops, 4), 0);
}

TEST_P(DirBlocks, LeafAddressesAndCaseInsensitiveResults) {
    // Addresses count 8-byte units: (3 * 4096 + 64) / 8 = 1544. In the other direction 3601 * 8 =
    // 28808, which is block 7, offset 136.
    EXPECT_EQ(xfs_dir2_db_off_to_dataptr(geo, 3, 64), (3 * geo->blksize + 64) / 8);
    uint32_t p = xfs_dir2_db_off_to_dataptr(geo, 7, 136);
    EXPECT_EQ(xfs_dir2_dataptr_to_db(geo, p), 7u);
    EXPECT_EQ(xfs_dir2_dataptr_to_off(geo, p), 136u);
    // The leaf space starts at byte 2^35, so with 4096-byte blocks its first block is number 2^23.
    EXPECT_EQ(xfs_dir2_leaf_firstdb(geo), (uint64_t(1) << 35) / geo->blksize);

    const uint8_t stored[] = "ReadMe";
    // A match that differs only in case still counts as found, which the directory code reports as
    // -EEXIST; -ENOENT is the answer for no match.
    args.cmp_result = xfs_cmp_case;
    EXPECT_EQ(xfs_dir_ci_lookup_result(&args, stored, 6), -EEXIST);
    EXPECT_EQ(args.value, nullptr);  // no stored name asked for
    args.op_flags = xfs_da_op_cilookup;
    EXPECT_EQ(xfs_dir_ci_lookup_result(&args, stored, 6), -EEXIST);
    ASSERT_EQ(args.value_len, 6);
    EXPECT_EQ(memcmp(args.value, stored, 6), 0);
    // The stored name is handed back as an allocated copy that the caller has to free.
    free(args.value);
    args.cmp_result = xfs_cmp_different;
    EXPECT_EQ(xfs_dir_ci_lookup_result(&args, stored, 6), -ENOENT);
}

INSTANTIATE_TEST_SUITE_P(Versions, DirBlocks, ::testing::Values("v5", "v4"));

namespace {

// A short-form directory inode in memory, joined to an empty transaction.
class ShortForm : public ::testing::Test {
public:
    lib_session s;
    xfs_trans *tp = nullptr;
    xfs_inode dir{};
    xfs_da_op_args args{};

    void SetUp() override {
        ASSERT_TRUE(s.open(xfs_fixture::image("v5"), true));
        xfs_da_geo_init(&s.mp);
        xfslib_trans_alloc_empty(&s.mp, &tp);
        dir.i_mount = &s.mp;
        dir.i_ino = 131;
        dir.i_mode = xfs_ifdir | 0755;
        // An empty directory in extent format is the state the short-form creation below converts
        // from. The inode must also be joined first, because the creation logs it.
        dir.i_df.if_format = xfs_dinode_fmt_extents;
        xfslib_trans_join_inode(tp, &dir, 0);
        args.geo = s.mp.m_dirgeo;
        args.dp = &dir;
        args.trans = tp;
        args.owner = 131;
        ASSERT_EQ(xfs_dir_sf_create(&args, 128), 0);
    }
    void TearDown() override {
        tp->t_flags &= ~xfs_trans_dirty;
        // The inode's log item has its own dirty flag besides the transaction's; both are cleared
        // so that the cancel finds nothing changed. The fork data is freed afterwards by hand,
        // since dir is a member of the fixture and not an inode from the cache.
        dir.i_itemp->ili_item.li_flags &= ~xfs_li_dirty;
        xfslib_trans_cancel(tp);
        free(dir.i_df.if_data);
        xfs_da_geo_free(&s.mp);
    }
    const uint8_t *sfp() { return static_cast<const uint8_t *>(dir.i_df.if_data); }
    // Runs one short-form operation by name. args is shared by successive calls, so the fields an
    // earlier call may have changed, such as inumber and cmp_result, are set again each time; a
    // lookup leaves its answer in args.inumber.
    int op(int (*fn)(xfs_da_op_args *), const std::string &name, uint64_t ino) {
        args.name = reinterpret_cast<const uint8_t *>(name.data());
        args.name_len = int16_t(name.size());
        args.hashval = xfs_da_name_hash(args.name, args.name_len);
        args.inumber = ino;
        args.filetype = 1;
        // No blocks are reserved, so an add that outgrows the inode has to fail with -ENOSPC and
        // cannot convert the directory to block form.
        args.total = 0;
        args.cmp_result = 0;
        args.op_flags = fn == xfs_dir_sf_addname ? xfs_da_op_addname : 0;
        return fn(&args);
    }
    bool valid() { return xfs_dir2_shortform_verify(&s.mp, sfp(), dir.i_df.if_bytes) == nullptr; }
};

}  // namespace

TEST_F(ShortForm, WidenNarrowAndDots) {
    // Above 2^32, so it cannot be stored in 4 bytes.
    const uint64_t big = (uint64_t(1) << 33) | 200;
    ASSERT_EQ(op(xfs_dir_sf_addname, "a", 140), 0);
    ASSERT_EQ(op(xfs_dir_sf_addname, "bb", 141), 0);
    // A 6-byte header (two counts and a 4-byte parent), then per entry 3 bytes for name length and
    // offset, the name, a type byte and a 4-byte inode number: 6 + 9 + 10 = 25.
    EXPECT_EQ(dir.i_disk_size, 6 + (3 + 1 + 1 + 4) + (3 + 2 + 1 + 4));
    // An 8-byte number widens every number, the parent's too.
    ASSERT_EQ(op(xfs_dir_sf_addname, "wide", big), 0);
    // Byte 1 of the header counts the 8-byte numbers. While it is not zero, every number is stored
    // in 8 bytes, so the size grows to 10 + 13 + 14 + 16 = 53.
    EXPECT_EQ(sfp()[1], 1);
    EXPECT_EQ(dir.i_disk_size, 10 + (3 + 1 + 1 + 8) + (3 + 2 + 1 + 8) + (3 + 4 + 1 + 8));
    EXPECT_EQ(xfs_dir_sf_get_parent(sfp()), 128u);
    EXPECT_EQ(op(xfs_dir_sf_lookup, "wide", 0), -EEXIST);
    EXPECT_EQ(args.inumber, big);
    // Lookups of "." and ".." never touch the entries.
    EXPECT_EQ(op(xfs_dir_sf_lookup, ".", 0), -EEXIST);
    EXPECT_EQ(args.inumber, 131u);
    EXPECT_EQ(op(xfs_dir_sf_lookup, "..", 0), -EEXIST);
    EXPECT_EQ(args.inumber, 128u);
    // Removing the only 8-byte number narrows back.
    ASSERT_EQ(op(xfs_dir_sf_removename, "wide", big), 0);
    EXPECT_EQ(sfp()[1], 0);
    EXPECT_EQ(dir.i_disk_size, 6 + (3 + 1 + 1 + 4) + (3 + 2 + 1 + 4));
    EXPECT_TRUE(valid());
    // Removing a name that is gone reports -ENOENT.
    EXPECT_EQ(op(xfs_dir_sf_removename, "wide", big), -ENOENT);
    // Replacing ".." changes the parent only.
    ASSERT_EQ(op(xfs_dir_sf_replace, "..", 133), 0);
    EXPECT_EQ(xfs_dir_sf_get_parent(sfp()), 133u);
    EXPECT_EQ(op(xfs_dir_sf_lookup, "bb", 0), -EEXIST);
    EXPECT_EQ(args.inumber, 141u);
    // Replacing with an 8-byte number widens; back to 4 bytes narrows.
    ASSERT_EQ(op(xfs_dir_sf_replace, "a", big), 0);
    EXPECT_EQ(sfp()[1], 1);
    EXPECT_EQ(dir.i_disk_size, 10 + (3 + 1 + 1 + 8) + (3 + 2 + 1 + 8));
    ASSERT_EQ(op(xfs_dir_sf_replace, "a", 142), 0);
    EXPECT_EQ(sfp()[1], 0);
    EXPECT_TRUE(valid());
}

TEST_F(ShortForm, AddsTakeTheFirstGapWhenTheBlockWouldBeFull) {
    // Each short-form entry records the offset it would have in a data block. The first name gets
    // the offset just after the space kept for "." and "..".
    uint32_t first = args.geo->datafirstoffset;
    ASSERT_EQ(op(xfs_dir_sf_addname, "b", 141), 0);
    uint8_t *e = xfs_dir_sf_first_entry(static_cast<uint8_t *>(dir.i_df.if_data));
    EXPECT_EQ(get_be16(e + 1), first);
    // "b" as a block-to-short-form conversion may leave it: near the block's end.
    put_be16(e + 1, uint16_t(args.geo->blksize - 56));
    ASSERT_TRUE(valid());
    // "b" ends at 4040 + 16 = 4056. Four leaf entries and the tail, 40 bytes, then fill the block
    // exactly, so "c" cannot follow it and goes into the gap in front. Entries stay ordered by
    // offset, which puts "c" first.
    ASSERT_EQ(op(xfs_dir_sf_addname, "c", 142), 0);
    // The add may have moved the fork data, so the entry pointer is fetched again after each one.
    e = xfs_dir_sf_first_entry(static_cast<uint8_t *>(dir.i_df.if_data));
    EXPECT_EQ(e[3], 'c');
    EXPECT_EQ(get_be16(e + 1), first);
    e = xfs_dir_sf_next_entry(&s.mp, sfp(), e);
    EXPECT_EQ(e[3], 'b');
    EXPECT_TRUE(valid());
    // With room in the block a new name goes after the last one.
    put_be16(e + 1, uint16_t(first + 16));
    ASSERT_EQ(op(xfs_dir_sf_addname, "d", 143), 0);
    e = xfs_dir_sf_first_entry(static_cast<uint8_t *>(dir.i_df.if_data));
    e = xfs_dir_sf_next_entry(&s.mp, sfp(), e);
    e = xfs_dir_sf_next_entry(&s.mp, sfp(), e);
    EXPECT_EQ(e[3], 'd');
    // "c" is at first, "b" at first + 16, and each takes 16 bytes, so the next free offset is
    // first + 32.
    EXPECT_EQ(get_be16(e + 1), first + 32);
    // Names that do not fit the inode are refused without a reservation.
    std::string longname(200, 'x');
    // The three short names take 6 + 3 * 9 = 33 bytes and this one 208, 241 in all, which still
    // fits. The next would add 209 more and is refused, leaving the directory valid.
    EXPECT_EQ(op(xfs_dir_sf_addname, longname, 150), 0);
    EXPECT_EQ(op(xfs_dir_sf_addname, longname + "y", 151), -ENOSPC);
    EXPECT_TRUE(valid());
}

// Unit tests of the XFS library's pure pieces: CRC-32C, logarithms and
// bitmaps, the list sort, btree geometry formulas and record limits, the
// mapping record, the radix tree and groups, number checks, superblock
// version rules, stripe rules and the small counters.
#include <gtest/gtest.h>
#include <urcu/urcu-memb.h>

#include <algorithm>
#include <cstring>
#include <random>

#include "fixture.h"
#include "base/radix_tree.h"
#include "format/xfs_mount.h"
#include "format/xfs_numcheck.h"
#include "session.h"
#include "format/xfs_ag.h"
#include "alloc/xfs_alloc_btree.h"
#include "bmap/xfs_bmap_btree.h"
#include "dir/xfs_dir.h"
#include "format/xfs_group.h"
#include "ialloc/xfs_ialloc_btree.h"
#include "refcount/xfs_refcount_btree.h"
#include "base/xfs_report.h"
#include "alloc/xfs_rmap_btree.h"
#include "format/xfs_rtgroup.h"
#include "format/xfs_sb.h"
#include "base/xfs_util.h"
#include "trans/xfs_sb_buf.h"

TEST(XfsCrc32c, PublishedCheckValueAndTable) {
    const char *s = "123456789";
    // crc32c_update works on the raw register: the caller supplies the all-ones start value and
    // inverts the result. 0xE3069283 is the published CRC-32C of these nine digits.
    EXPECT_EQ(~crc32c_update(0xFFFFFFFFu, s, 9), 0xE3069283u);
    // Unaligned starts and every length up to 40 agree with a bytewise CRC.
    std::mt19937 rng(7);
    // The largest offset and length reach byte 47, so 64 bytes leave room. The fixed seed makes a
    // failure repeatable.
    uint8_t buf[64];
    for (auto &b : buf) b = uint8_t(rng());
    for (size_t off = 0; off < 8; off++)
        for (size_t len = 0; len <= 40; len++) {
            uint32_t slow = 0xFFFFFFFF;
            for (size_t i = 0; i < len; i++) {
                slow ^= buf[off + i];
                // One bit at a time, lowest first, with the reflected polynomial 0x82F63B78. This
                // is slow but simple enough to serve as the reference.
                for (int k = 0; k < 8; k++) slow = (slow >> 1) ^ ((slow & 1) ? 0x82F63B78u : 0);
            }
            // Both sides are compared before the final inversion, so a length of 0 must give back
            // the start value unchanged.
            ASSERT_EQ(crc32c_update(0xFFFFFFFFu, buf + off, len), slow) << off << "/" << len;
        }
}

TEST(XfsCrc32c, FieldCountsAsZeroAndIsStoredLittleEndian) {
    uint8_t block[512];
    for (int i = 0; i < 512; i++) block[i] = uint8_t(i * 7);
    // 224 is the byte offset of the four-byte CRC field inside the block.
    xfs_update_cksum(block, sizeof block, 224);
    // Putting the bytes together by hand fixes the expected order as little-endian, independent of
    // the host.
    uint32_t stored = uint32_t(block[224]) | uint32_t(block[225]) << 8 | uint32_t(block[226]) << 16 |
                      uint32_t(block[227]) << 24;
    uint8_t zeroed[512];
    // Clearing the field in a copy reproduces the input of the checksum: the field counts as four
    // zero bytes, whatever is stored there.
    memcpy(zeroed, block, 512);
    memset(zeroed + 224, 0, 4);
    EXPECT_EQ(stored, ~crc32c_update(0xFFFFFFFFu, zeroed, 512));
    EXPECT_TRUE(xfs_verify_cksum(block, 512, 224));
    // A single changed bit outside the field must be enough to fail the check.
    block[100] ^= 1;
    EXPECT_FALSE(xfs_verify_cksum(block, 512, 224));
}

TEST(XfsBits, LogarithmsAndScans) {
    // "up" is the smallest n with 2^n >= v. "down" is the largest n with 2^n strictly below v, so
    // 4096 gives 11 and 4097 gives 12, and -1 means there is none. "high" is the index of the top
    // set bit. That makes "down" one less than "high" at exact powers of two. Zero has no top bit
    // but gives 0, the same as 1.
    struct { uint64_t v; int up, down, high; } cases[] = {
        {0, 0, -1, 0}, {1, 0, -1, 0}, {2, 1, 0, 1}, {4096, 12, 11, 12}, {4097, 13, 12, 12},
        {0x80000001ull, 32, 31, 31},
    };
    for (auto &c : cases) {
        EXPECT_EQ(xfs_log2_roundup(uint32_t(c.v)), c.up) << c.v;
        EXPECT_EQ(xfs_log2_rounddown(c.v), c.down) << c.v;
        EXPECT_EQ(xfs_high_bit64(c.v), c.high) << c.v;
    }
    // The second argument counts 32-bit words and the third is the first bit looked at, inclusive:
    // a search from bit 3 finds bit 3, one from 5 finds nothing and returns -1.
    uint32_t map[2] = {1u << 3, 0};
    EXPECT_EQ(xfs_next_bit(map, 1, 5), -1);
    EXPECT_EQ(xfs_next_bit(map, 1, 3), 3);
    EXPECT_EQ(xfs_next_bit(map, 2, 40), -1);
    // Bits 4 to 31 of the first word and bits 0 and 1 of the second are set, so the run from bit 4
    // crosses the word border: 28 + 2 = 30. A start on a clear bit gives 0.
    uint32_t run[2] = {0xFFFFFFF0u, 0x3};
    EXPECT_EQ(xfs_contig_bits(run, 2, 4), 30);
    EXPECT_EQ(xfs_contig_bits(run, 2, 0), 0);
    EXPECT_TRUE(xfs_bitmap_empty(map + 1, 1));
    uint8_t bytes[8] = {0, 0, 0, 0, 0, 0, 0, 9};
    // The only nonzero byte is at index 7: a length of 7 stops just short of it, a length of 8
    // finds it.
    EXPECT_EQ(memchr_not(bytes, 0, 7), nullptr);
    EXPECT_EQ(memchr_not(bytes, 0, 8), bytes + 7);
}

// seq records the insertion order, so that items with equal keys can be told apart after sorting.
struct sort_item {
    list_head link;
    int key, seq;
};

// Subtraction cannot overflow here because the keys lie between 0 and 49. The first parameter is
// the caller's private pointer, which this comparison does not need.
static int by_key(void *, const list_head *a, const list_head *b) {
    return xfs_container_of(const_cast<list_head *>(a), sort_item, link)->key -
           xfs_container_of(const_cast<list_head *>(b), sort_item, link)->key;
}

TEST(XfsSort, StableLikeStdStableSort) {
    // The sizes cover the empty list, a single item, short odd lengths and a long list.
    for (int n : {0, 1, 2, 3, 17, 1000, 70000}) {
        std::mt19937 rng(n);
        // The vector gets its full size at once and never grows; a reallocation would move the
        // items and leave the list links dangling.
        std::vector<sort_item> items(static_cast<size_t>(n));
        list_head head;
        list_init(&head);
        for (int i = 0; i < n; i++) {
            // With only 50 possible keys there are many duplicates, about 1400 per key for 70000
            // items, so an unstable sort would be noticed.
            items[size_t(i)] = {{}, int(rng() % 50), i};
            list_add_tail(&items[size_t(i)].link, &head);
        }
        std::vector<std::pair<int, int>> want;
        // The expected order is taken before the list is sorted, by letting the standard stable
        // sort order the same pairs by key alone.
        for (auto &it : items) want.push_back({it.key, it.seq});
        std::stable_sort(want.begin(), want.end(),
                         [](auto &a, auto &b) { return a.first < b.first; });
        list_merge_sort(nullptr, &head, by_key);
        size_t i = 0;
        list_head *prev = &head;
        // The walk checks the back links along with the order, since a merge that follows only
        // next pointers could leave prev wrong. For n = 0 the body is skipped and the head must
        // still point to itself.
        for (list_head *l = head.next; l != &head; l = l->next, i++) {
            ASSERT_EQ(l->prev, prev);
            auto *it = xfs_container_of(l, sort_item, link);
            ASSERT_EQ(std::make_pair(it->key, it->seq), want[i]) << n;
            prev = l;
        }
        // The count catches items lost from the end of the list, and the head's prev must close
        // the ring at the last item.
        ASSERT_EQ(i, size_t(n));
        ASSERT_EQ(head.prev, prev);
    }
}

TEST(XfsBtreeGeometry, HeightsAndBlockCounts) {
    // Index 0 is the number of records per leaf, index 1 that of entries per node.
    const uint32_t lim[2] = {31, 20};
    EXPECT_EQ(xfs_btree_calc_block_count(lim, 1), 1u);
    // 1000 records need 33 leaves of 31, then 2 nodes of 20 and a root: 33 + 2 + 1 = 36.
    EXPECT_EQ(xfs_btree_calc_block_count(lim, 1000), 36u);
    // Dividing with rounding up gives 34636834 leaves, then 1731842, 86593, 4330, 217, 11 and 1
    // blocks, which is seven levels. Even an empty tree has its root, hence 1 in the next check.
    EXPECT_EQ(xfs_btree_compute_maxlevels(lim, uint64_t(1) << 30), 7u);
    EXPECT_EQ(xfs_btree_compute_maxlevels(lim, 0), 1u);
    EXPECT_EQ(xfs_btree_max_height_for_blocks(lim, 3), 1u);
    // Four blocks are the first number that allows a second level; three still give 1, and no
    // blocks at all give height 0.
    EXPECT_EQ(xfs_btree_max_height_for_blocks(lim, 4), 2u);
    EXPECT_EQ(xfs_btree_max_height_for_blocks(lim, 0), 0u);
    EXPECT_EQ(xfs_allocbt_maxlevels_limit(), 7u);
    EXPECT_EQ(xfs_bmbt_height_max, 14u);
}

TEST(XfsBtreeGeometry, RecordLimitsPerBlockType) {
    // A zeroed mount has no feature bits and so stands for version 4; only the CRC bit separates
    // the two, and it selects the larger block headers.
    xfs_mount v5{}, v4{};
    v5.m_features = xfs_feat_crc;
    // Capacity is block size less header, divided by entry size, rounded down. Short-pointer
    // headers take 56 bytes with CRCs and 16 without, long-pointer ones 72 and 24. A free-space
    // leaf is (4096 - 56) / 8 = 505 and its node, with a 4-byte pointer per key, (4096 - 56) / 12
    // = 336. Rmap nodes store a low and a high key of 20 bytes each plus the pointer: 4040 / 44 =
    // 91.
    struct { const char *what; unsigned got, want; } cases[] = {
        {"bno leaf v5", xfs_allocbt_block_capacity(&v5, 4096, true), 505},
        {"bno node v5", xfs_allocbt_block_capacity(&v5, 4096, false), 336},
        {"bno leaf v4", xfs_allocbt_block_capacity(&v4, 4096, true), 510},
        {"bno node v4", xfs_allocbt_block_capacity(&v4, 4096, false), 340},
        {"ino leaf v5", xfs_inobt_maxrecs(&v5, 4096, true), 252},
        {"ino node v5", xfs_inobt_maxrecs(&v5, 4096, false), 505},
        {"bmbt v5", xfs_bmbt_maxrecs(&v5, 4096, true), 251},
        {"bmbt v4", xfs_bmbt_maxrecs(&v4, 4096, false), 254},
        {"rmap leaf 4k", xfs_rmapbt_maxrecs(&v5, 4096, true), 168},
        {"rmap node 4k", xfs_rmapbt_maxrecs(&v5, 4096, false), 91},
        {"rmap leaf 1k", xfs_rmapbt_maxrecs(&v5, 1024, true), 40},
        {"rmap node 1k", xfs_rmapbt_maxrecs(&v5, 1024, false), 22},
        {"refc leaf", xfs_refcountbt_maxrecs(&v5, 4096, true), 336},
        {"refc node", xfs_refcountbt_maxrecs(&v5, 4096, false), 505},
    };
    for (auto &c : cases) EXPECT_EQ(c.got, c.want) << c.what;
}

TEST(XfsBtreeGeometry, MappingHeightsAndAttrForkOffset) {
    xfs_mount mp{};
    // At least 125 records or pointers per block, in leaves and nodes alike; fewer per block would
    // make the worst-case tree higher.
    mp.m_bmap_dmnr[0] = mp.m_bmap_dmnr[1] = 125;
    xfs_bmap_compute_maxlevels(&mp, 0);
    EXPECT_EQ(mp.m_bm_maxlevels[0], 5u);
    // With 256-byte inodes the attribute fork gets just enough for a root of two pairs, 4 + 2 * 16
    // = 36 bytes: 256 - 176 - 36 = 44 with the v3 inode core and 256 - 100 - 36 = 120 with the
    // older one. Larger inodes use a fixed offset of 4 + 12 * 16 = 196, whatever their size.
    struct { uint16_t isize; uint64_t feat; uint32_t off; } cases[] = {
        {512, xfs_feat_v3inodes, 196}, {256, xfs_feat_v3inodes, 44}, {256, 0, 120}, {1024, 0, 196}};
    for (auto &c : cases) {
        mp.m_sb.sb_inodesize = c.isize;
        mp.m_features = c.feat;
        EXPECT_EQ(xfs_compute_attr_fork_offset(&mp), c.off) << c.isize;
    }
}

TEST(XfsBmbtRecord, PackUnpackRoundTripAndFieldPlaces) {
    // The first record fills every field to its limit: 54 + 52 + 21 + 1 bits make up the whole
    // 128, so any overlap or lost bit between neighbouring fields would show.
    xfs_bmbt_irec cases[] = {
        {(uint64_t(1) << 54) - 1, (uint64_t(1) << 52) - 1, (1u << 21) - 1, 1},
        {0, 0, 1, 0},
        {12345, 0x1234567890ull, 77, 0},
    };
    for (auto &in : cases) {
        xfs_bmbt_rec rec;
        xfs_bmbt_rec_pack(&rec, &in);
        xfs_bmbt_irec out;
        xfs_bmbt_rec_unpack(&rec, &out);
        EXPECT_EQ(out.br_startoff, in.br_startoff);
        EXPECT_EQ(out.br_startblock, in.br_startblock);
        EXPECT_EQ(out.br_blockcount, in.br_blockcount);
        EXPECT_EQ(out.br_state, in.br_state);
        // The extent state is the topmost bit of the first word.
        EXPECT_EQ(rec.l0.get() >> 63, uint64_t(in.br_state));
    }
}

TEST(XfsDirHash, KnownHashes) {
    // The hash is built from the characters shifted by 7 bits per position: ".." is 0x2E << 7 =
    // 0x1700 XOR 0x2E = 0x172E, and "abc" is 0x184000 ^ 0x3100 ^ 0x63 = 0x187163.
    struct { const char *name; uint32_t hash; } cases[] = {{".", 0x2E}, {"..", 0x172E}, {"abc", 0x187163}};
    for (auto &c : cases)
        EXPECT_EQ(xfs_da_name_hash(reinterpret_cast<const uint8_t *>(c.name), int(strlen(c.name))), c.hash);
    // The two globals hold these hashes only once this call has filled them in.
    xfs_dir_init_dot_hashes();
    EXPECT_EQ(xfs_dot_hash, 0x2Eu);
    EXPECT_EQ(xfs_dotdot_hash, 0x172Eu);
}

TEST(XfsRadixTree, GrowShrinkDeleteAndGangLookups) {
    radix_tree_init();
    radix_tree_root root{};
    // Only the addresses of these elements are used; their values are never set or read.
    int items[200];
    ASSERT_EQ(radix_tree_insert(&root, 0, &items[0]), 0);
    EXPECT_EQ(root.height, 1u);
    // A node resolves 6 bits of the index, so indices 0 to 63 fit in one level and 64 forces a
    // second one.
    ASSERT_EQ(radix_tree_insert(&root, 64, &items[64]), 0);
    EXPECT_EQ(root.height, 2u);
    // A duplicate index is refused and the old item stays, as the deletion on the next line shows
    // by returning it.
    EXPECT_EQ(radix_tree_insert(&root, 64, &items[1]), -EEXIST);
    EXPECT_EQ(radix_tree_delete(&root, 64), &items[64]);
    // With only index 0 left the tree shrinks back to one level, and after the last deletion to
    // height 0 with no root node.
    EXPECT_EQ(root.height, 1u);
    EXPECT_EQ(radix_tree_delete(&root, 0), &items[0]);
    EXPECT_EQ(root.height, 0u);
    EXPECT_EQ(root.rnode, nullptr);
    for (int i = 0; i < 200; i += 3) ASSERT_EQ(radix_tree_insert(&root, uint64_t(i) * 37, &items[i]), 0);
    void *res[100];
    unsigned n = radix_tree_gang_lookup(&root, res, 0, 100);
    // i runs 0, 3, ..., 198, which is 67 items. The limit of 100 is not reached, so the return
    // value is the number found, and results come in index order.
    ASSERT_EQ(n, 67u);
    for (unsigned i = 0; i < n; i++) EXPECT_EQ(res[i], &items[i * 3]);
    // The lookup starts at index 3700, which is not occupied. The first item at or after it is i =
    // 102, at 102 * 37 = 3774.
    EXPECT_EQ(radix_tree_gang_lookup(&root, res, 37 * 100, 5), 5u);
    EXPECT_EQ(res[0], &items[102]);
    radix_tree_tag_set(&root, 37 * 9, 1);
    EXPECT_EQ(radix_tree_tag_test(&root, 37 * 9, 1), 1);
    EXPECT_TRUE(radix_tree_tagged(&root, 1));
    // Only the tagged item may be returned, even though the other 66 lie in the same range.
    EXPECT_EQ(radix_tree_gang_lookup_tag(&root, res, 0, 10, 1), 1u);
    radix_tree_tag_clear(&root, 37 * 9, 1);
    // Clearing the last tag must also clear it at the root, not just in the leaf node.
    EXPECT_FALSE(radix_tree_tagged(&root, 1));
    uint64_t first;
    EXPECT_EQ(radix_tree_first(&root, &first), &items[0]);
    for (int i = 0; i < 200; i += 3) ASSERT_EQ(radix_tree_delete(&root, uint64_t(i) * 37), &items[i]);
    EXPECT_EQ(root.height, 0u);
    ASSERT_EQ(radix_tree_insert(&root, ~uint64_t(0), &items[5]), 0);
    // A 64-bit index split into 6-bit steps needs 11 levels, as 10 cover only 60 bits. A single
    // item at the top index builds them all.
    EXPECT_EQ(root.height, 11u);
    EXPECT_EQ(radix_tree_lookup(&root, ~uint64_t(0)), &items[5]);
    EXPECT_EQ(radix_tree_delete(&root, ~uint64_t(0)), &items[5]);
}

TEST(XfsGroups, ReferencesLookupsAndIteration) {
    // The memb flavour of urcu requires a thread to register before it enters a read-side section,
    // and to unregister before it ends.
    urcu_memb_register_thread();
    radix_tree_init();
    xfs_mount mp{};
    for (uint32_t i = 0; i < 8; i++) {
        // The groups come from the heap because they are handed over to the mount; the test ends
        // with xfs_group_free for each and does not free the memory itself.
        xfs_group *xg = static_cast<xfs_group *>(calloc(1, sizeof(xfs_group)));
        ASSERT_EQ(xfs_group_insert(&mp, xg, i, xg_type_ag), 0);
    }
    xfs_group dup{};
    // The refused group is never taken over, so it may live on the stack.
    EXPECT_EQ(xfs_group_insert(&mp, &dup, 3, xg_type_ag), -EBUSY);
    xfs_group *g5 = xfs_group_get(&mp, 5, xg_type_ag);
    ASSERT_NE(g5, nullptr);
    // A passive count of 1 after one get shows that insertion itself holds no passive reference.
    EXPECT_EQ(g5->xg_ref, 1);
    xfs_group_put(g5);
    EXPECT_EQ(xfs_group_get(&mp, 9, xg_type_ag), nullptr);
    // With no block bits recorded for the group type, every block number belongs to group 0,
    // however large it is.
    mp.m_groups[xg_type_ag].blklog = 0;
    xfs_group *g0 = xfs_group_get_by_fsb(&mp, 123456, xg_type_ag);
    EXPECT_EQ(g0->xg_gno, 0u);
    xfs_group_put(g0);
    // The range is empty, since its start 2 lies after its end 1.
    EXPECT_EQ(xfs_group_grab_next(&mp, nullptr, 2, 1, xg_type_ag), nullptr);
    xfs_group *g = xfs_group_grab(&mp, 5, xg_type_ag);
    // Iteration continues after the group passed in, so the start of 0 is ignored and group 6
    // follows 5. The reference on 5 is given up by the call; the caller releases only what it gets
    // back.
    g = xfs_group_grab_next(&mp, g, 0, 7, xg_type_ag);
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(g->xg_gno, 6u);
    xfs_group_rele(g);
    xfs_group *g7 = xfs_group_grab(&mp, 7, xg_type_ag);
    xfs_group_rele(g7);
    // Insertion starts the active count at 1 and the grab made it 2, so two releases bring it to
    // 0. From then on grabs fail, while a passive get still finds the group.
    xfs_group_rele(g7);  // drops the insertion's active reference
    EXPECT_EQ(xfs_group_grab(&mp, 7, xg_type_ag), nullptr);
    xfs_group *still = xfs_group_get(&mp, 7, xg_type_ag);
    EXPECT_EQ(still, g7);
    xfs_group_put(still);
    // xfs_group_free drops the insertion's active reference itself, so the one released above is
    // put back first.
    __atomic_store_n(&g7->xg_active_ref, 1, __ATOMIC_SEQ_CST);
    for (uint32_t i = 0; i < 8; i++) xfs_group_free(&mp, i, xg_type_ag, nullptr);
    EXPECT_EQ(mp.m_groups[xg_type_ag].xa.height, 0u);
    urcu_memb_unregister_thread();
}

// Geometry of the default 64 MiB fixture: 4 AGs of 4096 4 KiB blocks,
// 512-byte sectors and inodes, AGFL in block 0.
class XfsNumberChecks : public ::testing::Test {
protected:
    lib_session s;
    // Each test gets a newly opened session. If the open fails, the assertion here makes gtest
    // skip the test body.
    void SetUp() override { ASSERT_TRUE(s.open(xfs_fixture::image("v5"), true)); }
};

TEST_F(XfsNumberChecks, BlocksExtentsInodesAndFileRanges) {
    xfs_mount *mp = &s.mp;
    ASSERT_EQ(mp->m_sb.sb_agblocks, 4096u);
    ASSERT_EQ(xfs_agfl_block(mp), 0u);
    auto fsb = [mp](uint32_t ag, uint32_t b) { return xfs_agb_to_fsb(mp, ag, b); };
    // Block 0 of each AG holds the headers up to the AGFL and is no valid target. Block 4096 is
    // one past the end of an AG: it runs into the AG number bits and again lands on a block 0. AGs
    // are numbered 0 to 3, so AG 4 is refused.
    struct { uint64_t fsbno; bool ok; } blocks[] = {
        {fsb(0, 0), false}, {fsb(0, 1), true}, {fsb(1, 4095), true}, {fsb(1, 4096), false},
        {fsb(4, 1), false}, {fsb(3, 1), true},
    };
    for (auto &c : blocks) EXPECT_EQ(xfs_verify_fsbno(mp, c.fsbno), c.ok) << c.fsbno;
    EXPECT_TRUE(xfslib_verify_fsbext(mp, fsb(0, 10), 5));
    // 4090 + 10 = 4100 runs past the 4096 blocks of the AG; an extent must stay within one AG. An
    // empty extent is refused as well.
    EXPECT_FALSE(xfslib_verify_fsbext(mp, fsb(0, 4090), 10));
    EXPECT_FALSE(xfslib_verify_fsbext(mp, fsb(0, 10), 0));
    uint32_t first, last;
    xfs_ag_inode_range(mp, 0, &first, &last);
    EXPECT_EQ(first, 64u);  // inode chunks aligned to 8 blocks of 8 inodes
    EXPECT_EQ(last, 4096u * 8 - 1);
    uint64_t agino_log = mp->m_ino_geo.agino_log;
    EXPECT_TRUE(xfs_verify_ino(mp, 128));
    EXPECT_FALSE(xfs_verify_ino(mp, 0));
    // The AG number sits above agino_log bits, so this is the first inode number of an AG that
    // does not exist.
    EXPECT_FALSE(xfs_verify_ino(mp, uint64_t(4) << agino_log));
    EXPECT_TRUE(xfs_verify_ino(mp, (uint64_t(3) << agino_log) | 64));
    // The realtime bitmap inode is internal to the filesystem, so no directory entry may point to
    // it.
    EXPECT_FALSE(xfs_verify_dir_ino(mp, mp->m_sb.sb_rbmino));
    // The limit is the largest start offset plus the largest length a mapping record can hold:
    // (2^54 - 1) + (2^21 - 1). One block at that offset still fits, two do not.
    EXPECT_TRUE(xfs_verify_file_range(mp, 0x400000001FFFFEull, 1));
    EXPECT_FALSE(xfs_verify_file_range(mp, 0x400000001FFFFEull, 2));
    EXPECT_TRUE(xfs_verify_fileoff(mp, 0x400000001FFFFEull));
    EXPECT_FALSE(xfs_verify_dablk(mp, uint64_t(1) << 32));
    uint64_t imin, imax;
    xfs_icount_range(mp, &imin, &imax);
    EXPECT_EQ(imin, 64u);
    // All four AGs are the same size, so the upper bound is 4 * (32767 - 64 + 1) = 130816.
    EXPECT_EQ(imax, 4 * (uint64_t(last) - first + 1));
}

TEST(XfsSuperblockRules, VersionsAndFeatures) {
    // The low four bits hold the version and the rest are feature bits. 0x18B adds an unknown bit
    // to 0x18A. On version 4, 0x28A shows that 0x200 is accepted, so 0x300 fails because of 0x100.
    // 0xA4A4 lacks the 0x1000 bit that the accepted 0xB4A4 has.
    struct { uint16_t version; uint32_t features2; bool ok; } cases[] = {
        {0xB4A5, 0x18A, true}, {0xB4A5, 0x38A, true}, {0xB4A5, 0x18B, false},
        {0x34A5, 0x18A, false},  // v5 without the feature-2 bit
        {0xB4A4, 0x28A, true},  {0xB4A4, 0x200 | 0x100, false}, {0xA4A4, 0, false},
        {0x34A4, 0xFFFF, true},  // feature-2 word ignored without its version bit
        {0xB6A4, 0, false},     // shared
    };
    for (auto &c : cases) {
        xfs_sb sb{};
        sb.sb_versionnum = c.version;
        sb.sb_features2 = c.features2;
        EXPECT_EQ(xfs_sb_version_supported(&sb), c.ok) << std::hex << c.version << "/" << c.features2;
    }
    xfs_sb sb{};
    sb.sb_versionnum = 0xB4A5;
    sb.sb_features2 = 0x18A;
    sb.sb_features_ro_compat = 0xF;
    sb.sb_features_incompat = 0x1FF;
    // The full mask is compared, so a feature bit that is lost, added or mapped to another place
    // fails here.
    EXPECT_EQ(xfs_sb_to_features(&sb), 0x1FBFFEAAull);
    EXPECT_EQ(xfs_compute_rgblklog(1, 1), 0);
    // 1000 extents of 4 blocks are 4000 blocks, and 2^12 = 4096 is the first power of two that
    // holds them.
    EXPECT_EQ(xfs_compute_rgblklog(1000, 4), 12);
}

TEST(XfsSuperblockRules, StripeGeometry) {
    // Unit and width must both be zero or both be set, and the width must be a multiple of the
    // unit: 12288 is 3 * 4096, while 6144 is one and a half units. A unit of 1000 is no multiple
    // of the 512-byte sector. 4294967296 is 2^32, too large for a 32-bit width.
    struct { int64_t unit, width; int sect; bool ok; } cases[] = {
        {0, 0, 0, true}, {4096, 0, 0, false}, {0, 4096, 0, false}, {4096, 8192, 0, true},
        {8192, 4096, 0, false}, {4096, 12288, 512, true}, {4096, 6144, 0, false},
        {1000, 2000, 512, false}, {4096, 4294967296ll, 0, false},
    };
    for (auto &c : cases) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(xfs_validate_stripe_geometry(nullptr, c.unit, c.width, c.sect, false, false), c.ok)
            << c.unit << "/" << c.width;
        std::string err = testing::internal::GetCapturedStderr();
        // Every refusal must explain itself and every accepted geometry must stay silent.
        EXPECT_EQ(err.empty(), c.ok);
    }
    testing::internal::CaptureStderr();
    xfs_validate_stripe_geometry(nullptr, 4096, 0, 0, false, false);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "invalid stripe unit (4096) and stripe width of 0\n");
}

TEST(XfsRealtimeSizes, BitmapAndSummaryBlocks) {
    xfs_mount mp{};
    mp.m_sb.sb_blocksize = 4096;
    mp.m_blockwsize = 1024;
    // One bit per extent: 4096 bytes * 8.
    EXPECT_EQ(xfs_rtbitmap_bits_per_block(&mp), 32768u);
    mp.m_sb.sb_rextents = 100000;
    uint32_t levels;
    // 100000 / 32768 is a little over 3, rounded up to 4.
    EXPECT_EQ(xfs_rtbitmap_blockcount(&mp, 100000), 4u);
    EXPECT_EQ(xfs_rtsummary_blockcount(&mp, &levels), 1u);
    // The levels stand for powers of two, from 0 up to the 16 of 65536, the largest not above
    // 100000. With 4 bitmap blocks that makes 17 * 4 = 68 counters, which fit into one block.
    EXPECT_EQ(levels, 17u);
    mp.m_sb.sb_rextents = 0;
    // Without realtime extents no summary block is needed, but the level count still comes out as
    // 1, not 0.
    EXPECT_EQ(xfs_rtsummary_blockcount(&mp, &levels), 0u);
    EXPECT_EQ(levels, 1u);
    mp.m_features = xfs_feat_metadir;
    // With metadata directories each bitmap block begins with a 48-byte header: (4096 - 48) * 8 =
    // 32384.
    EXPECT_EQ(xfs_rtbitmap_bits_per_block(&mp), 32384u);
    mp.m_sb.sb_rgextents = 1000;
    mp.m_sb.sb_rgcount = 3;
    mp.m_sb.sb_rextents = 2500;
    EXPECT_EQ(xfs_rtgroup_extents(&mp, 0), 1000u);
    // The last group takes what remains: 2500 - 2 * 1000 = 500.
    EXPECT_EQ(xfs_rtgroup_extents(&mp, 2), 500u);
}

TEST(XfsCounters, IncoreFreeBlocksAndHighestLsn) {
    xfs_mount mp{};
    mp.m_sb.sb_fdblocks = 10;
    // Taking 11 from 10 would go below zero, so the change is refused as a whole and the counter
    // keeps its value. Taking exactly 10 is allowed.
    EXPECT_EQ(xfs_mod_incore_sb(&mp, 4, -11, 0), -ENOSPC);
    EXPECT_EQ(mp.m_sb.sb_fdblocks, 10u);
    EXPECT_EQ(xfs_mod_incore_sb(&mp, 4, -10, 0), 0);
    EXPECT_EQ(mp.m_sb.sb_fdblocks, 0u);
    EXPECT_EQ(xfs_mod_incore_sb(&mp, 16, 1, 0), -EINVAL);
    // The cycle fills the upper half, so a later cycle outranks any block number: (6, 0) is above
    // (5, 20).
    auto lsn = [](uint32_t cycle, uint32_t block) { return int64_t(uint64_t(cycle) << 32 | block); };
    EXPECT_TRUE(xfs_log_check_lsn(&mp, lsn(5, 20)));
    EXPECT_TRUE(xfs_log_check_lsn(&mp, lsn(5, 10)));
    // The highest LSN only moves up; the lower (5, 10) checked before did not pull it back. It is
    // read without a mount, so sequence numbers checked earlier in the same process count as well.
    EXPECT_EQ(xfs_highest_lsn_seen(), lsn(5, 20));
    EXPECT_TRUE(xfs_log_check_lsn(&mp, lsn(6, 0)));
    // -1 is the null LSN: it is accepted and does not count as seen.
    EXPECT_TRUE(xfs_log_check_lsn(&mp, -1));
    EXPECT_EQ(xfs_highest_lsn_seen(), lsn(6, 0));
}

TEST(XfsItemCache, LeakCheckOnlyWhenAsked) {
    unsetenv("XFSLIB_LEAK_CHECK");
    xfs_item_cache *c = xfs_item_cache_create("t", 16, 0, 0, nullptr);
    // The item is deliberately not returned to the cache, so it is still live when the cache is
    // destroyed.
    void *item = xfs_item_cache_zalloc(c, 0);
    EXPECT_EQ(c->live, 1u);
    EXPECT_EQ(xfs_item_cache_destroy(c), 0);
    // Destroying the cache does not release outstanding items, so the test frees them directly.
    free(item);
    // The variable is set before the second cache is created, so that cache is covered by the leak
    // check from the start.
    setenv("XFSLIB_LEAK_CHECK", "1", 1);
    c = xfs_item_cache_create("leaky", 16, 0, 0, nullptr);
    item = xfs_item_cache_alloc(c, 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(xfs_item_cache_destroy(c), 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "cache leaky freed with 1 items allocated\n");
    free(item);
    unsetenv("XFSLIB_LEAK_CHECK");
}

TEST(XfsRecordChecks, FreeSpaceInodeRmapAndRefcountRecords) {
    xfs_mount mp{};
    mp.m_sb.sb_sectlog = 9;
    mp.m_sb.sb_blocklog = 12;
    mp.m_blkbb_log = 3;
    mp.m_sectbb_log = 0;
    xfs_perag pag{};
    pag.pag_group.xg_mount = &mp;
    // The AG is built by hand: 1000 blocks of 4096 bytes, with block 0 reserved for the headers.
    pag.pag_group.xg_block_count = 1000;
    pag.pag_group.xg_min_block = 1;
    // {995, 5} ends exactly at block 1000 and is valid, while {995, 6} goes one block beyond it. A
    // length of 0 and a start below the first usable block are refused.
    xfs_alloc_rec_incore a[] = {{10, 5}, {10, 0}, {995, 5}, {995, 6}, {0, 3}};
    bool a_ok[] = {true, false, true, false, false};
    for (size_t i = 0; i < 5; i++) EXPECT_EQ(xfs_alloc_check_rec(&pag, &a[i]) == nullptr, a_ok[i]) << i;
    pag.agino_min = 32;
    // The inode limits are inclusive: 1000 blocks of 8 inodes end at 7999.
    pag.agino_max = 8000 - 1;
    // Each of the 16 hole bits covers 4 inodes, so 0xFF00 marks inodes 32 to 63 of the chunk as
    // absent and leaves the low 32 bits in the allocation mask. Both counts of 32 agree with that;
    // the later free count of 64 exceeds the inodes present.
    xfs_inobt_rec_incore sparse{64, 0xFF00, 32, 32, ~uint64_t(0)};
    EXPECT_EQ(xfs_inobt_irec_to_allocmask(&sparse), 0x00000000FFFFFFFFull);
    EXPECT_EQ(xfs_inobt_check_irec(&pag, &sparse), nullptr);
    sparse.ir_freecount = 64;
    EXPECT_NE(xfs_inobt_check_irec(&pag, &sparse), nullptr);
    xfs_inobt_rec_incore three{64, 0, 3, 0, 0};
    EXPECT_NE(xfs_inobt_check_irec(&pag, &three), nullptr);
    // The first chunk covers 7936 to 7999 and ends on the last valid inode; the second starts at
    // 7968 and runs past it.
    xfs_inobt_rec_incore at_end{8000 - 64, 0, 64, 0, 0}, past{8000 - 32, 0, 64, 0, 0};
    EXPECT_EQ(xfs_inobt_check_irec(&pag, &at_end), nullptr);
    EXPECT_NE(xfs_inobt_check_irec(&pag, &past), nullptr);
    // The last field is the domain. In domain 0 a record needs at least 2 owners, since single
    // ownership is not recorded; in domain 1 the count must be exactly 1. An empty extent is
    // refused in any case.
    xfs_refcount_irec rc[] = {{16, 4, 2, 0}, {16, 4, 1, 0}, {16, 4, 1, 1}, {16, 4, 2, 1}, {16, 0, 2, 0}};
    bool rc_ok[] = {true, false, true, false, false};
    for (size_t i = 0; i < 5; i++) EXPECT_EQ(xfs_refcount_rec_check(&pag, &rc[i]) == nullptr, rc_ok[i]) << i;
    xfs_btree_rec raw{};
    // The top bit of the start block carries the domain, so 0x80000010 decodes to domain 1 and
    // block 16.
    put_be32(raw.raw, 0x80000010u);
    xfs_refcount_irec decoded;
    xfs_refcount_btrec_to_irec(&raw, &decoded);
    EXPECT_EQ(decoded.rc_domain, 1u);
    EXPECT_EQ(decoded.rc_startblock, 16u);
    // Byte 16 starts the offset word. Bit 58 lies between the 54-bit offset and the flags at the
    // top, where nothing may be set, so decoding must fail.
    put_be64(raw.raw + 16, uint64_t(1) << 58);
    xfs_rmap_irec r;
    EXPECT_FALSE(xfs_rmap_rec_decode(&raw, &r));
    // The record for the AG headers has to start at block 0 and reach through the AGFL. With
    // 512-byte sectors and 4096-byte blocks that is exactly one block.
    xfs_rmap_irec fs{0, 1, xfs_rmap_own_fs, 0, 0}, short_fs{0, 0, xfs_rmap_own_fs, 0, 0};
    EXPECT_EQ(xfs_rmap_rec_check(&pag, &fs), nullptr);
    EXPECT_NE(xfs_rmap_rec_check(&pag, &short_fs), nullptr);
    xfs_rmap_irec unwritten_attr{10, 2, uint64_t(-6), 0, xfs_rmap_attr_fork | xfs_rmap_unwritten};
    EXPECT_NE(xfs_rmap_rec_check(&pag, &unwritten_attr), nullptr);
}

TEST(XfsGroups, RemovalReportsLeftoverReferencesOnlyWhenAsked) {
    urcu_memb_register_thread();
    radix_tree_init();
    for (bool report : {false, true}) {
        xfs_mount mp{};
        if (report) mp.m_opstate |= xfs_opstate_report_corruption;
        xfs_group *xg = static_cast<xfs_group *>(calloc(1, sizeof(xfs_group)));
        ASSERT_EQ(xfs_group_insert(&mp, xg, 0, xg_type_ag), 0);
        // The returned pointer is dropped on purpose; only the raised count matters.
        xfs_group_get(&mp, 0, xg_type_ag);  // never put: a leftover passive reference
        testing::internal::CaptureStdout();
        xfs_group_free(&mp, 0, xg_type_ag, nullptr);
        std::string out = testing::internal::GetCapturedStdout();
        // The whole text is compared, including the number after the function name, so a change to
        // that message has to be repeated here.
        EXPECT_EQ(out, report ? "(atomic_read(&xg->xg_ref) != 0): XFS_WARN_CORRUPT at xfs_group_free:160" : "");
        // The group is gone from the mount in both rounds: a leftover reference is at most
        // reported and does not stop the removal.
        EXPECT_EQ(xfs_group_get(&mp, 0, xg_type_ag), nullptr);
    }
    urcu_memb_unregister_thread();
}

// Btree cursors on a real AG: cursor set-up from the AGF, the cursor path,
// entry and pointer addressing, the cursor-side block and pointer checks
// with their reports, cloning and freeing (buffer references are counted).
#include <gtest/gtest.h>

#include <cstring>

#include "fixture.h"
#include "session.h"
#include "format/xfs_ag.h"
#include "alloc/xfs_alloc_btree.h"
#include "bmap/xfs_bmap_btree.h"
#include "buffers/xfs_buf.h"
#include "format/xfs_group.h"
#include "inode/xfs_inode.h"
#include "base/xfs_util.h"

namespace {

// Builds cursors over the by-block free-space btree of AG 0 and checks what they compute, what
// they refuse and which references they hold. The fixture owns the AGF buffer and one group
// reference for the length of a test. Blocks from read_block() carry a reference that passes to
// the cursor once placed on a level, so freeing the cursor gives it back and the tests do not
// release them. The last test works on headers built in local memory and an inode-rooted cursor
// instead.
class XfsBtreeCursor : public ::testing::Test {
protected:
    lib_session s;
    xfs_buf *agbp = nullptr;
    xfs_perag *pag = nullptr;
    void SetUp() override {
        ASSERT_TRUE(s.open(xfs_fixture::image("v5"), true));
        // Buffer lengths are in 512-byte units. This read names no verifier, unlike the one for
        // btree blocks below.
        xfs_buf_map map{xfs_agf_daddr(&s.mp, 0), xfs_sector_bb(&s.mp)};
        ASSERT_EQ(xfslib_buf_read_map(s.mp.m_ddev_targp, &map, 1, 0, &agbp, nullptr), 0);
        pag = to_perag(xfs_group_get(&s.mp, 0, xg_type_ag));
    }
    void TearDown() override {
        if (pag) xfs_group_put(&pag->pag_group);
        if (agbp) xfslib_buf_release(agbp);
    }
    xfs_buf *read_block(xfs_daddr_t daddr) {
        // The shift gives the 512-byte units in a filesystem block: a 4 KiB block has log 3, hence
        // 8.
        xfs_buf_map map{daddr, 1u << s.mp.m_blkbb_log};
        xfs_buf *bp = nullptr;
        EXPECT_EQ(xfslib_buf_read_map(s.mp.m_ddev_targp, &map, 1, 0, &bp, &xfs_bnobt_buf_ops), 0);
        return bp;
    }
};

}  // namespace

TEST_F(XfsBtreeCursor, PathAddressingChecksAndFreeing) {
    xfs_mount *mp = &s.mp;
    xfs_agf *agf = static_cast<xfs_agf *>(agbp->b_addr);
    // Saved before the cursor exists, because the cursor takes a group reference of its own.
    int32_t refs = pag->pag_group.xg_ref;
    xfs_btree_cur *cur = xfs_bnobt_init_cursor(mp, nullptr, agbp, pag);
    ASSERT_EQ(cur->bc_nlevels, agf->agf_levels[0].get());
    ASSERT_GE(cur->bc_nlevels, 2);  // the fixture fragments AG 0
    EXPECT_EQ(pag->pag_group.xg_ref, refs + 1);
    xfs_btree_ptr root;
    xfs_btree_root_ptr(cur, &root);
    EXPECT_EQ(root.s.get(), agf->agf_roots[0].get());
    xfs_daddr_t daddr;
    ASSERT_EQ(xfs_btree_ptr_to_disk_addr(cur, &root, &daddr), 0);
    xfs_buf *rootbp = read_block(daddr);
    xfs_btree_block *rb = static_cast<xfs_btree_block *>(rootbp->b_addr);
    int top = cur->bc_nlevels - 1;
    EXPECT_EQ(xfs_btree_check_block(cur, rb, top, rootbp), 0);
    // The same block is refused one level down, as the level in its header must match the level
    // asked for.
    EXPECT_EQ(xfs_btree_check_block(cur, rb, top - 1, rootbp), -EFSCORRUPTED);
    xfs_btree_set_level_buf(cur, top, rootbp);
    EXPECT_EQ(cur->bc_levels[top].ra, xfs_btcur_leftra | xfs_btcur_rightra);  // a root has no siblings
    xfs_buf *got;
    EXPECT_EQ(xfs_btree_level_block(cur, top, &got), rb);
    EXPECT_EQ(got, rootbp);
    // Node pointers sit after room for maxrecs keys, whatever numrecs is.
    xfs_btree_ptr *p1 = xfs_btree_ptr_at(cur, 1, rb);
    // With 4 KiB blocks, 8-byte keys and 4-byte pointers, a node has room for (4096 - 56) / 12 =
    // 336 entries, which puts pointer 1 at 56 + 8 * 336 = 2744. Entries count from 1, so key 2
    // below is at 56 + 8 = 64.
    EXPECT_EQ(reinterpret_cast<uint8_t *>(p1) - reinterpret_cast<uint8_t *>(rb),
              ptrdiff_t(56 + 8 * mp->m_alloc_mxr[1]));
    EXPECT_EQ(reinterpret_cast<uint8_t *>(xfs_btree_key_at(cur, 2, rb)) - reinterpret_cast<uint8_t *>(rb), 64);
    ASSERT_EQ(xfs_btree_ptr_to_disk_addr(cur, p1, &daddr), 0);
    // The root's first child is taken to be a leaf, so the fixture's tree must have exactly two
    // levels; in a taller one the check at level 0 would fail.
    xfs_buf *leafbp = read_block(daddr);
    xfs_btree_block *lb = static_cast<xfs_btree_block *>(leafbp->b_addr);
    EXPECT_EQ(xfs_btree_check_block(cur, lb, 0, leafbp), 0);
    EXPECT_EQ(reinterpret_cast<uint8_t *>(xfs_btree_rec_at(cur, 1, lb)) - reinterpret_cast<uint8_t *>(lb), 56);
    xfs_btree_ptr right;
    xfs_btree_get_sibling(cur, lb, &right, xfs_bb_rightsib);
    EXPECT_FALSE(xfs_btree_ptr_is_null(cur, &right));  // the first leaf of a two-level tree
    xfs_btree_ptr left;
    xfs_btree_get_sibling(cur, lb, &left, xfs_bb_leftsib);
    EXPECT_TRUE(xfs_btree_ptr_is_null(cur, &left));
    // A sibling pointing at the block itself, or beyond the AG, is refused.
    xfs_btree_ptr self;
    xfs_btree_buf_ptr(cur, leafbp, &self);
    xfs_btree_set_sibling(cur, lb, &self, xfs_bb_leftsib);
    EXPECT_EQ(xfs_btree_check_block(cur, lb, 0, leafbp), -EFSCORRUPTED);
    // Puts back the null sibling read earlier, so the steps below work on a sound header again.
    xfs_btree_set_sibling(cur, lb, &left, xfs_bb_leftsib);
    xfs_btree_ptr bad;
    // Block numbers in an AG run from 0 to the count less one, so the count itself is the first
    // value out of range.
    bad.s.set(pag->pag_group.xg_block_count);
    EXPECT_EQ(xfs_btree_check_ptr_value(cur, &bad, 0, 1), -EFSCORRUPTED);
    // Here the pointer is good and the level is wrong: leaves hold no pointers, so level 0 is
    // refused.
    EXPECT_EQ(xfs_btree_check_ptr_value(cur, p1, 0, 0), -EFSCORRUPTED);
    testing::internal::CaptureStderr();
    EXPECT_EQ(xfs_btree_ptr_to_disk_addr(cur, &bad, &daddr), -EFSCORRUPTED);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "AG 0: Corrupt bnobt pointer at level 1 index 0.\n");
    // Fills the last empty level; cloning and freeing below then cover the whole path.
    xfs_btree_set_level_buf(cur, 0, leafbp);
    // Cloning reads the path again; freeing gives every buffer back.
    xfs_btree_cur *copy;
    ASSERT_EQ(xfs_btree_clone_cursor(cur, &copy), 0);
    EXPECT_EQ(copy->bc_levels[0].bp, leafbp);
    EXPECT_EQ(leafbp->b_node.cn_count, 2u);
    xfs_btree_free_cursor(copy, 0);
    EXPECT_EQ(leafbp->b_node.cn_count, 1u);
    cur->bc_flags |= xfs_btree_staging;
    // A marker value that shows the refused clone leaves the caller's pointer untouched.
    copy = reinterpret_cast<xfs_btree_cur *>(0x1);
    EXPECT_EQ(xfs_btree_clone_cursor(cur, &copy), -EFSCORRUPTED);
    EXPECT_EQ(copy, reinterpret_cast<xfs_btree_cur *>(0x1));
    cur->bc_flags &= ~xfs_btree_staging;
    // Read again, so that the check below measures this one release alone.
    refs = pag->pag_group.xg_ref;
    xfs_btree_free_cursor(cur, 0);
    EXPECT_EQ(leafbp->b_node.cn_count, 0u);
    EXPECT_EQ(rootbp->b_node.cn_count, 0u);
    EXPECT_EQ(pag->pag_group.xg_ref, refs - 1);
}

TEST_F(XfsBtreeCursor, FreeingAfterAnErrorReleasesLevelsAboveAGap) {
    xfs_btree_cur *cur = xfs_bnobt_init_cursor(&s.mp, nullptr, agbp, pag);
    xfs_agf *agf = static_cast<xfs_agf *>(agbp->b_addr);
    xfs_buf *rootbp = read_block(xfs_agb_to_daddr(&s.mp, 0, agf->agf_roots[0].get()));
    xfs_btree_set_level_buf(cur, cur->bc_nlevels - 1, rootbp);
    xfs_btree_free_cursor(cur, 0);  // level 0 is empty: the walk stops there
    EXPECT_EQ(rootbp->b_node.cn_count, 1u);
    // The first cursor left the root's reference behind, so the same buffer goes to a second
    // cursor without another read. Freed with an error, that cursor visits the levels past the
    // empty one too, and the count falls from 1 to 0.
    cur = xfs_bnobt_init_cursor(&s.mp, nullptr, agbp, pag);
    xfs_btree_set_level_buf(cur, cur->bc_nlevels - 1, rootbp);
    xfs_btree_free_cursor(cur, -EFSCORRUPTED);
    EXPECT_EQ(rootbp->b_node.cn_count, 0u);
}

TEST_F(XfsBtreeCursor, HeadersOfBothFormsAndTheInodeRoot) {
    xfs_mount *mp = &s.mp;
    alignas(8) uint8_t block[512] = {};
    xfs_btree_block *b = reinterpret_cast<xfs_btree_block *>(block);
    xfs_btree_init_block(mp, b, &xfs_bmbt_ops, 1, 2, 4242);
    EXPECT_EQ(b->l.bb_magic.get(), 0x424D4133u);
    // No disk address is passed in, so the block number is the all-ones null value. Null siblings
    // are all ones too, 64 bits wide in this form and 32 in the short one.
    EXPECT_EQ(b->l.bb_blkno.get(), ~uint64_t(0));
    EXPECT_EQ(b->l.bb_owner.get(), 4242u);
    EXPECT_EQ(b->l.bb_leftsib.get(), ~uint64_t(0));
    EXPECT_EQ(memcmp(b->l.bb_uuid, mp->m_sb.sb_meta_uuid, 16), 0);
    xfs_btree_init_block(mp, b, &xfs_bnobt_ops, 0, 0, 3);
    EXPECT_EQ(b->s.bb_magic.get(), 0x41423342u);
    EXPECT_EQ(b->s.bb_rightsib.get(), 0xFFFFFFFFu);
    // An inode-rooted cursor's top level is the fork's root, with no buffer
    // and no siblings allowed.
    xfs_inode ip{};
    ip.i_mount = mp;
    ip.i_ino = 4242;
    alignas(8) uint8_t rootmem[136] = {};
    ip.i_df.if_broot = rootmem;
    ip.i_df.if_broot_bytes = sizeof rootmem;
    xfs_btree_block *rootblk = reinterpret_cast<xfs_btree_block *>(rootmem);
    xfs_btree_init_block(mp, rootblk, &xfs_bmbt_ops, 1, 1, 4242);
    // The item size must be computed for the same number of levels, 5, as the cursor allocated
    // from it.
    xfs_item_cache *cache = xfs_item_cache_create("test_cur", uint32_t(xfs_btree_cur_sizeof(5)), 0, 0, nullptr);
    xfs_btree_cur *cur = xfs_btree_alloc_cursor(mp, nullptr, &xfs_bmbt_ops, 5, cache);
    cur->bc_ino.ip = &ip;
    cur->bc_ino.whichfork = xfs_data_fork;
    // Set by hand, as no AGF or inode set-up does it here; it makes level 1 the top, which is the
    // level kept in the inode.
    cur->bc_nlevels = 2;
    // Starts as non-null so that the null check below proves the call wrote it.
    xfs_buf *bp = reinterpret_cast<xfs_buf *>(0x1);
    EXPECT_EQ(xfs_btree_level_block(cur, 1, &bp), rootblk);
    EXPECT_EQ(bp, nullptr);
    EXPECT_EQ(xfs_btree_check_block(cur, rootblk, 1, nullptr), 0);
    rootblk->l.bb_rightsib.set(77);
    EXPECT_EQ(xfs_btree_check_block(cur, rootblk, 1, nullptr), -EFSCORRUPTED);
    // The sibling is made null again first, so that the next refusal can come only from the pad
    // field.
    rootblk->l.bb_rightsib.set(~uint64_t(0));
    rootblk->l.bb_pad.set(1);
    EXPECT_EQ(xfs_btree_check_block(cur, rootblk, 1, nullptr), -EFSCORRUPTED);
    xfs_btree_free_cursor(cur, 0);
    EXPECT_EQ(cache->live, 0u);
    xfs_item_cache_destroy(cache);
}

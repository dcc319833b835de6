// Inode pieces with exact answers: timestamp decoding, cluster geometry,
// the inode map's arithmetic, in-memory btree root sizes, inline symlink
// copies, extent-count limits, the attribute-flag conversions, the root
// inode's place, the on-disk inode rules, and the file operations' refusals.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "fixture.h"
#include "attr/xfs_da_geo.h"
#include "files/xfs_file_space.h"
#include "ialloc/xfs_icreate.h"
#include "ialloc/xfs_iget.h"
#include "ialloc/xfs_imap.h"
#include "session.h"
#include "format/xfs_ag.h"
#include "bmap/xfs_bmap_btree.h"
#include "buffers/xfs_buf.h"
#include "dir/xfs_dir.h"
#include "format/xfs_group.h"
#include "ialloc/xfs_ialloc.h"
#include "inode/xfs_inode.h"
#include "inode/xfs_inode_buf.h"
#include "inode/xfs_inode_fork.h"
#include "mount/xfs_mount_geometry.h"
#include "base/xfs_report.h"
#include "trans/xfs_trans.h"
#include "base/xfs_util.h"
#include "trans/xfs_trans_inode.h"

namespace {

// Every field but these three stays zero. The setters store big-endian values as on disk, while
// di_version is a single byte and is assigned directly.
xfs_dinode blank_dinode(int version, uint64_t flags2) {
    xfs_dinode d{};
    d.di_magic.set(xfs_dinode_magic);
    d.di_version = uint8_t(version);
    d.di_flags2.set(flags2);
    return d;
}

// The raw on-disk copy of an inode.
std::vector<uint8_t> read_dinode(xfs_mount *mp, uint64_t ino) {
    // Only the xfs_imap call needs the group reference, so it goes back as soon as the map is
    // filled in. The checks are EXPECT because gtest's ASSERT macros work only in functions
    // returning void.
    xfs_perag *pag = to_perag(xfs_group_get(mp, xfs_ino_to_agno(mp, ino), xg_type_ag));
    xfs_inode_map imap;
    EXPECT_EQ(xfs_imap(pag, nullptr, ino, &imap, 0), 0);
    xfs_group_put(&pag->pag_group);
    xfs_buf *bp;
    EXPECT_EQ(xfs_imap_read_cluster(mp, nullptr, &imap, &bp), 0);
    // The buffer holds a whole cluster; im_boffset is the byte offset of this inode within it. The
    // bytes are copied out before the buffer is released, so the result owns its memory and
    // callers may change it freely.
    const uint8_t *p = static_cast<const uint8_t *>(bp->b_addr) + imap.im_boffset;
    std::vector<uint8_t> out(p, p + mp->m_sb.sb_inodesize);
    xfslib_buf_release(bp);
    return out;
}

// Holds one mounted image per test. A test calls open() before touching s.mp, because the
// directory geometry is built on the mount that s.open() has set up.
class XfsInodeUnits : public ::testing::Test {
protected:
    lib_session s;
    void open(const char *name) {
        ASSERT_TRUE(s.open(xfs_fixture::image(name), true));
        xfs_da_geo_init(&s.mp);
    }
    // Runs before the session member is destroyed, so the geometry is freed while its mount still
    // exists. The check on started skips tests that never got a session going.
    void TearDown() override {
        if (s.started) xfs_da_geo_free(&s.mp);
    }
    // Takes a reference on the group; the caller gives it back with xfs_group_put.
    xfs_perag *pag0() { return to_perag(xfs_group_get(&s.mp, 0, xg_type_ag)); }
};

}  // namespace

// With the bigtime flag the raw value is one count of nanoseconds that starts at -2^31 seconds, so
// raw 0 is the earliest time and 2^31 * 10^9 + 5 lands on second 0, nanosecond 5. Without it the
// upper 32 bits are signed seconds and the lower 32 are nanoseconds: 0xFFFFFFFF reads as -1 and 7
// stays 7.
TEST(XfsInodeFormat, Timestamps) {
    int64_t sec, nsec;
    xfs_dinode big = blank_dinode(3, xfs_diflag2_bigtime);
    xfs_dinode_get_timestamp(&big, 0, &sec, &nsec);
    EXPECT_EQ(sec, -(int64_t(1) << 31));
    EXPECT_EQ(nsec, 0);
    xfs_dinode_get_timestamp(&big, (uint64_t(1) << 31) * 1000000000ull + 5, &sec, &nsec);
    EXPECT_EQ(sec, 0);
    EXPECT_EQ(nsec, 5);
    xfs_dinode old = blank_dinode(2, 0);
    xfs_dinode_get_timestamp(&old, 0xFFFFFFFF00000007ull, &sec, &nsec);
    EXPECT_EQ(sec, -1);
    EXPECT_EQ(nsec, 7);
}

TEST(XfsInodeFormat, FlagConversions) {
    xfs_inode ip{};
    ip.i_mode = xfs_ifreg | 0644;
    // Bit 0x0004 has no counterpart in the result and must vanish, while 0x0008 and 0x0800 keep
    // their values. The 0x80000000 expected below comes from no flag at all but from the nonzero
    // i_forkoff, which means there is an attribute fork.
    ip.i_diflags = 0x0004 | 0x0008 | 0x0800;
    ip.i_diflags2 = xfs_diflag2_dax | xfs_diflag2_cowextsize;
    ip.i_forkoff = 24;
    EXPECT_EQ(xfs_inode_to_xflags(&ip), 0x0008u | 0x0800u | 0x8000u | 0x10000u | 0x80000000u);
    // This bit is 0x2. Neither call below passes 0x2 in, yet both expect it back: it is carried
    // over from the inode's present flags.
    ip.i_diflags = xfs_diflag_prealloc;
    // A regular file takes realtime and the extent-size hint, not the inherit flags.
    EXPECT_EQ(xfs_xflags_to_diflags(&ip, 0x1 | 0x8 | 0x100 | 0x800 | 0x1000), 0x2 | 0x1 | 0x8 | 0x800);
    ip.i_mode = xfs_ifdir | 0755;
    // The mirror image of the regular file: a directory keeps the inherit flags and drops 0x1 and
    // 0x800.
    EXPECT_EQ(xfs_xflags_to_diflags(&ip, 0x1 | 0x100 | 0x200 | 0x800 | 0x1000), 0x2 | 0x100 | 0x200 | 0x1000);
    ip.i_diflags2 = xfs_diflag2_reflink | xfs_diflag2_bigtime | xfs_diflag2_dax;
    // Reflink and bigtime survive because callers cannot change them through these flags; dax is
    // dropped because its bit, 0x8000, is not in the argument.
    EXPECT_EQ(xfs_xflags_to_diflags2(&ip, 0x10000), xfs_diflag2_reflink | xfs_diflag2_bigtime | xfs_diflag2_cowextsize);
}

TEST(XfsInodeFormat, OwnerAndProject) {
    xfs_inode parent{}, child{};
    parent.i_mode = xfs_ifdir | 02755;
    parent.i_gid = 77;
    parent.i_diflags = xfs_diflag_projinherit;
    parent.i_projid = 9;
    // A parent with the setgid bit hands its group to any child, but only a child directory also
    // gets the bit: 0755 becomes 02755 here, while the regular file below stays 0644.
    xfs_inode_init_owner(nullptr, &child, &parent, xfs_ifdir | 0755);
    EXPECT_EQ(child.i_gid, 77u);
    EXPECT_EQ(child.i_mode, uint32_t(xfs_ifdir | 02755));
    xfs_inode_init_owner(nullptr, &child, &parent, xfs_ifreg | 0644);
    EXPECT_EQ(child.i_gid, 77u);
    EXPECT_EQ(child.i_mode, uint32_t(xfs_ifreg | 0644));
    EXPECT_EQ(xfs_inode_initial_projid(&parent), 9u);
    parent.i_mode = xfs_ifdir | 0755;
    parent.i_diflags = 0;
    xfs_inode_init_owner(nullptr, &child, &parent, xfs_ifreg | 0644);
    EXPECT_EQ(child.i_gid, 0u);
    // i_projid is still 9; the answer is 0 because the inherit flag is gone.
    EXPECT_EQ(xfs_inode_initial_projid(&parent), 0u);
}

TEST_F(XfsInodeUnits, ClusterGeometry) {
    open("v5");
    xfs_mount *mp = &s.mp;
    ASSERT_EQ(mp->m_sb.sb_inodesize, 512);
    // Chunk alignment of 8 blocks covers 16384 bytes: clusters of 16384.
    EXPECT_EQ(mp->m_ino_geo.cluster_bytes_raw, 16384u);
    EXPECT_EQ(mp->m_ino_geo.cluster_blocks, 4u);
    // Clusters of 16384 bytes need an alignment of 4 blocks of 4096. Two blocks cover only 8192,
    // so the size falls back to that. The geometry is derived from the superblock, so it must be
    // computed again after the change.
    mp->m_sb.sb_inoalignmt = 2;
    xfs_inode_geometry_init(mp);
    EXPECT_EQ(mp->m_ino_geo.cluster_bytes_raw, 8192u);
}

TEST_F(XfsInodeUnits, InodeMapArithmetic) {
    open("v5");
    xfs_mount *mp = &s.mp;
    xfs_inode_geometry &g = mp->m_ino_geo;
    // The geometry is set by hand to give known numbers. With 8 inodes to a block, 0x1234 is slot
    // 4 of block 0x246, hence byte offset 4 * 512 = 2048. Block 0x246 is 6 past the aligned 0x240
    // and so begins the fourth 2-block cluster; in 512-byte sectors that is 0x246 * 8 = 0x1230,
    // with a length of 2 * 8 = 16.
    g.cluster_blocks = 2;
    g.cluster_align_blocks = 8;
    g.cluster_align_mask = 7;
    xfs_perag *pag = pag0();
    xfs_inode_map imap;
    ASSERT_EQ(xfs_imap(pag, nullptr, 0x1234, &imap, 0), 0);
    EXPECT_EQ(imap.im_blkno, 0x1230);
    EXPECT_EQ(imap.im_len, 16);
    EXPECT_EQ(imap.im_boffset, 2048);
    // One block per cluster: the block itself, no lookup.
    g.cluster_blocks = 1;
    ASSERT_EQ(xfs_imap(pag, nullptr, 0x1234, &imap, 0), 0);
    EXPECT_EQ(imap.im_blkno, 0x246 << 3);
    // Block 0x246 also began its 2-block cluster, so the start and offset match the first case and
    // only the length halves.
    EXPECT_EQ(imap.im_len, 8);
    EXPECT_EQ(imap.im_boffset, 2048);
    // An inode of another AG.
    EXPECT_EQ(xfs_imap(pag, nullptr, xfs_agino_to_ino(mp, 1, 0x1234), &imap, 0), -EINVAL);
    xfs_group_put(&pag->pag_group);
}

TEST_F(XfsInodeUnits, BtreeRootSizes) {
    for (const char *name : {"v5", "v4"}) {
        SCOPED_TRACE(name);
        lib_session t;
        ASSERT_TRUE(t.open(xfs_fixture::image(name), true));
        // Size of the btree block header: the checksummed format has a longer one. Keys and
        // pointers follow it at 8 bytes each, so every record adds 16 bytes to the root.
        size_t h = xfs_has_crc(&t.mp) ? 72 : 24;
        xfs_inode ip{};
        ip.i_mount = &t.mp;
        xfs_ifork_resize_broot(&ip, 1, xfs_data_fork);
        EXPECT_EQ(size_t(ip.i_df.if_broot_bytes), h + 16);
        uint8_t *r = static_cast<uint8_t *>(ip.i_df.if_broot);
        put_be64(r + h, 100);      // key 1
        put_be64(r + h + 8, 555);  // pointer 1, after one key place
        // The second argument is a change in the record count, not a new count: 1 + 2 = 3 records,
        // 48 bytes. Resizing may move the root, so r is fetched again after each call.
        xfs_ifork_resize_broot(&ip, 2, xfs_data_fork);
        r = static_cast<uint8_t *>(ip.i_df.if_broot);
        EXPECT_EQ(size_t(ip.i_df.if_broot_bytes), h + 48);
        EXPECT_EQ(get_be64(r + h), 100u);
        EXPECT_EQ(get_be64(r + h + 3 * 8), 555u);  // pointers now after three key places
        // Back to one record: the pointer array has to move down to follow a single key before the
        // tail is cut, or pointer 1 would be lost.
        xfs_ifork_resize_broot(&ip, -2, xfs_data_fork);
        r = static_cast<uint8_t *>(ip.i_df.if_broot);
        EXPECT_EQ(get_be64(r + h + 8), 555u);
        // At zero records the root is freed altogether, header included.
        xfs_ifork_resize_broot(&ip, -1, xfs_data_fork);
        EXPECT_EQ(ip.i_df.if_broot, nullptr);
        EXPECT_EQ(ip.i_df.if_broot_bytes, 0);
    }
}

TEST_F(XfsInodeUnits, BlockMappingHeaders) {
    for (const char *name : {"v5", "v4"}) {
        SCOPED_TRACE(name);
        lib_session t;
        ASSERT_TRUE(t.open(xfs_fixture::image(name), true));
        xfs_inode ip{};
        ip.i_mount = &t.mp;
        ip.i_ino = 4242;
        ip.i_df.if_format = xfs_dinode_fmt_btree;
        xfs_btree_cur *cur = xfs_bmbt_cursor_new(&t.mp, nullptr, &ip, xfs_data_fork);
        alignas(8) uint8_t block[128];
        // A nonzero fill makes any header field that the init leaves unwritten show up in the
        // checks below.
        memset(block, 0xAA, sizeof block);
        xfs_bmbt_block_header_init(cur, nullptr, reinterpret_cast<xfs_btree_block *>(block), 2, 5);
        xfs_btree_free_cursor(cur, 0);
        bool crc = xfs_has_crc(&t.mp);
        EXPECT_EQ(get_be32(block), crc ? 0x424d4133u : 0x424d4150u);  // "BMA3" / "BMAP"
        EXPECT_EQ(get_be16(block + 4), 2);
        EXPECT_EQ(get_be16(block + 6), 5);
        EXPECT_EQ(get_be64(block + 8), ~uint64_t(0));  // no siblings
        EXPECT_EQ(get_be64(block + 16), ~uint64_t(0));
        if (crc) {
            EXPECT_EQ(get_be64(block + 24), ~uint64_t(0));  // an in-inode block has no disk address
            // The owner field holds the inode number, which ties the block to its file.
            EXPECT_EQ(get_be64(block + 56), 4242u);
        }
    }
}

TEST_F(XfsInodeUnits, InlineDataAndExtentLimits) {
    open("v5");
    xfs_inode ip{};
    ip.i_mount = &s.mp;
    ip.i_mode = xfs_iflnk | 0777;
    xfs_ifork_init_local(&ip, xfs_data_fork, "0123456789", 10);
    EXPECT_EQ(ip.i_df.if_bytes, 10);
    // The terminating zero is stored after the data but not counted in if_bytes.
    EXPECT_EQ(static_cast<char *>(ip.i_df.if_data)[10], 0);
    ip.i_df.if_format = xfs_dinode_fmt_local;
    xfs_ifork_destroy(&ip.i_df);
    EXPECT_EQ(ip.i_df.if_data, nullptr);
    // Past 2^31 - 1 data mappings without large counts on the filesystem.
    ASSERT_FALSE(xfs_has(&s.mp, xfs_feat_nrext64));
    // Exactly at the limit: adding 0 still fits, adding 1 does not. The inode flag set further
    // down raises the limit, so the same addition then passes.
    ip.i_df.if_nextents = 0x7FFFFFFF;
    EXPECT_EQ(xfs_iext_count_upgrade(nullptr, &ip, xfs_data_fork, 0), 0);
    EXPECT_EQ(xfs_iext_count_upgrade(nullptr, &ip, xfs_data_fork, 1), -EFBIG);
    ip.i_diflags2 = xfs_diflag2_nrext64;
    EXPECT_EQ(xfs_iext_count_upgrade(nullptr, &ip, xfs_data_fork, 1), 0);
    // Adding 1 wraps the 64-bit count to 0, which a plain comparison with the limit would accept;
    // the overflow itself must be caught.
    ip.i_df.if_nextents = ~uint64_t(0);
    EXPECT_EQ(xfs_iext_count_upgrade(nullptr, &ip, xfs_data_fork, 1), -EFBIG);
    // The copy-on-write fork has no such limit.
    EXPECT_EQ(xfs_iext_count_upgrade(nullptr, &ip, xfs_cow_fork, 1), 0);
}

TEST_F(XfsInodeUnits, RootInodePlacement) {
    for (const char *name : {"v5", "v5_1k", "minimal", "v4", "rmap"}) {
        SCOPED_TRACE(name);
        xfs_mount mp{};
        xfs_fixture::load_geometry(xfs_fixture::image(name), &mp);
        // The place computed from the geometry must equal the root inode number that the image's
        // own superblock records.
        EXPECT_EQ(xfs_ialloc_calc_rootino(&mp, 0), mp.m_sb.sb_rootino);
    }
}

TEST(XfsInodeFormat, OnDiskInodeRules) {
    for (const char *name : {"v5", "v4"}) {
        SCOPED_TRACE(name);
        lib_session t;
        ASSERT_TRUE(t.open(xfs_fixture::image(name), true));
        xfs_mount *mp = &t.mp;
        xfs_da_geo_init(mp);
        uint64_t root = mp->m_sb.sb_rootino;
        std::vector<uint8_t> raw = read_dinode(mp, root);
        // Each case changes a fresh copy, so no case builds on another. The checksum is recomputed
        // after the change; otherwise a stale one would reject the inode before the rule under
        // test is reached.
        auto verify = [&](void (*change)(xfs_dinode *)) {
            std::vector<uint8_t> copy = raw;
            xfs_dinode *d = reinterpret_cast<xfs_dinode *>(copy.data());
            change(d);
            xfs_dinode_calc_crc(mp, d);
            return xfs_dinode_verify(mp, root, d) == nullptr;
        };
        // The untouched inode must pass, or the refusals below would prove nothing.
        EXPECT_TRUE(verify([](xfs_dinode *) {}));
        // A free inode: counts all 0 passes; blocks without mappings do not.
        EXPECT_TRUE(verify([](xfs_dinode *d) {
            d->di_mode.set(0);
            d->di_size.set(0);
            d->di_format = 2;
            d->di_nlink.set(0);
        }));
        EXPECT_FALSE(verify([](xfs_dinode *d) {
            d->di_mode.set(0);
            d->di_nextents.set(0);
            d->di_nblocks.set(3);
        }));
        // A directory small enough for its fork must be inline.
        EXPECT_FALSE(verify([](xfs_dinode *d) {
            d->di_format = 2;
            d->di_size.set(40);
        }));
        // Size 0 together with link count 0 is the exception to the inline rule above.
        EXPECT_TRUE(verify([](xfs_dinode *d) {
            d->di_format = 2;
            d->di_size.set(0);
            d->di_nlink.set(0);
        }));
        // Bit 63 would make the size negative as a signed file offset.
        EXPECT_FALSE(verify([](xfs_dinode *d) { d->di_size.set(uint64_t(1) << 63); }));
        // The fork offset counts units of 8 bytes: 60 * 8 = 480, past the 336 bytes that a
        // 512-byte inode has left after its 176-byte version 3 core.
        EXPECT_FALSE(verify([](xfs_dinode *d) { d->di_forkoff = 60; }));
        if (!xfs_has_crc(mp)) {
            // Version 2 keeps its old link count field at 0; version 1 keeps
            // its link count there.
            EXPECT_FALSE(verify([](xfs_dinode *d) { d->di_metatype.set(1); }));
            EXPECT_TRUE(verify([](xfs_dinode *d) {
                d->di_version = 1;
                d->di_metatype.set(3);
            }));
        } else {
            // The stored inode number must match the one handed to the verifier.
            EXPECT_FALSE(verify([](xfs_dinode *d) { d->di_ino.set(d->di_ino.get() + 1); }));
            // The root inode is a directory, and only regular files may carry the reflink flag.
            EXPECT_FALSE(verify([](xfs_dinode *d) { d->di_flags2.set(d->di_flags2.get() | xfs_diflag2_reflink); }));
        }
        xfs_da_geo_free(mp);
    }
}

TEST_F(XfsInodeUnits, FileOperationsRefuse) {
    open("v5");
    xfs_inode ip{};
    ip.i_mount = &s.mp;
    ip.i_mode = xfs_ifreg | 0644;
    EXPECT_EQ(xfslib_alloc_file_space(&ip, 0, 0, 0), -EINVAL);
    // A fork that cannot hold mappings (this one's format is the device
    // format) is corruption for the mapping read; nothing is written.
    char data[100] = {};
    EXPECT_EQ(xfslib_file_write(&ip, data, 100, sizeof data), -EFSCORRUPTED);
    // An empty extent list: the write finds a hole and refuses it.
    ip.i_df.if_format = 2;
    // The write goes only to blocks already mapped and allocates none, so a hole is an invalid
    // request rather than corruption.
    EXPECT_EQ(xfslib_file_write(&ip, data, 100, sizeof data), -EINVAL);
}

TEST_F(XfsInodeUnits, GetsAndMetadataTypes) {
    open("v5");
    xfs_mount *mp = &s.mp;
    uint64_t root = mp->m_sb.sb_rootino;
    // Two gets of one inode are two records; releasing one leaves the other.
    xfs_inode *a, *b;
    ASSERT_EQ(xfs_iget(mp, nullptr, root, 0, &a), 0);
    ASSERT_EQ(xfs_iget(mp, nullptr, root, 0, &b), 0);
    EXPECT_NE(a, b);
    xfslib_inode_release(a);
    EXPECT_EQ(b->i_ino, root);
    EXPECT_TRUE(xfs_mode_is_dir(b->i_mode));
    xfslib_inode_release(b);
    xfs_trans *tp;
    ASSERT_EQ(xfslib_trans_alloc_empty(mp, &tp), 0);
    xfs_inode *ip = nullptr;
    EXPECT_EQ(xfs_metafile_iget(tp, root, 1, &ip), 0);
    xfslib_inode_release(ip);
    // ip still points at the record released above, so the null check that follows shows that a
    // failed get clears the caller's pointer.
    EXPECT_EQ(xfs_metafile_iget(tp, root, 2, &ip), -EFSCORRUPTED);  // a directory is no regular metadata file
    EXPECT_EQ(ip, nullptr);
    xfslib_trans_cancel(tp);
    // Inode number 1 falls in block 0 of the first group, which holds the superblock, so it can
    // never be an inode.
    EXPECT_EQ(xfs_iget(mp, nullptr, 1, 0, &ip), -EINVAL);
    EXPECT_EQ(ip, nullptr);
}

// Bit orders and searches, inode address geometry, and the addressing rules
// of the format (SIT and NAT copies, version-bitmap placement).
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "f2fs_bits.h"
#include "f2fs_inode_geometry.h"
#include "f2fs_layout.h"
#include "f2fs_settings.h"

// Compares the bit helpers, the inode geometry and the block addressing with expected values
// worked out by hand, mostly from tables of cases. The geometry tests build their nodes with
// make_inode and reset the shared settings c first. Where a result depends on the volume's
// features, they store c.features before the call. The layout tests instead pass their bitmaps and
// checkpoint through buffers of their own.
TEST(F2fsBits, BothOrders) {
    uint8_t map[2] = {0, 0};
    EXPECT_EQ(f2fs_set_bit(0, map), 0);
    EXPECT_EQ(map[0], 0x80);
    EXPECT_NE(f2fs_set_bit(0, map), 0);
    EXPECT_EQ(f2fs_test_bit(0, map), 1);
    // This order counts from the top bit down: bit 9 is bit 1 of byte 1, so its mask is 0x80 >> 1
    // = 0x40.
    EXPECT_EQ(f2fs_set_bit(9, map), 0);
    EXPECT_EQ(map[1], 0x40);
    EXPECT_NE(f2fs_clear_bit(0, map), 0);
    EXPECT_EQ(f2fs_clear_bit(0, map), 0);
    EXPECT_EQ(map[0], 0);

    uint8_t le[2] = {0, 0};
    EXPECT_EQ(test_and_set_bit_le(0, le), 0);
    EXPECT_EQ(le[0], 0x01);
    EXPECT_EQ(test_and_set_bit_le(9, le), 0);
    EXPECT_EQ(le[1], 0x02);
    // The little-endian test returns the mask of the bit within its byte, here 1 << (9 % 8) =
    // 0x02, while f2fs_test_bit above gives 1 for a set bit.
    EXPECT_EQ(test_bit_le(9, le), 0x02);
    EXPECT_EQ(test_and_clear_bit_le(9, le), 0x02);
    EXPECT_EQ(test_bit_le(9, le), 0);
}

TEST(F2fsBits, FindNextLeCases) {
    uint8_t ones[4] = {0xFF, 0xFF, 0xFF, 0xFF};
    uint8_t sparse[4] = {0x00, 0x10, 0x00, 0x01};  // bits 12 and 24
    struct {
        const uint8_t *map;
        bool zero;
        // Sizes and offsets count bits, and a search that finds nothing returns the size. With
        // size 24 the set bit 24 lies just outside, so the expected 24 means "none". An offset
        // past the end, 40 of 32, also gives 32.
        uint64_t size, offset, expected;
    } cases[] = {
        {ones, true, 32, 0, 32},      {ones, false, 32, 5, 5},       {sparse, false, 32, 0, 12},
        {sparse, false, 32, 12, 12},  {sparse, false, 32, 13, 24},   {sparse, false, 24, 13, 24},
        {sparse, false, 20, 13, 20},  {sparse, true, 32, 12, 13},    {sparse, false, 32, 32, 32},
        {sparse, false, 32, 40, 32},  {sparse, true, 0, 0, 0},
    };
    for (const auto &t : cases) {
        uint64_t got = t.zero ? find_next_zero_bit_le(t.map, t.size, t.offset)
                              : find_next_bit_le(t.map, t.size, t.offset);
        EXPECT_EQ(got, t.expected) << t.zero << " size " << t.size << " offset " << t.offset;
    }
}

TEST(F2fsBits, CountsAndLogs) {
    EXPECT_EQ(bits_in_byte(0xFF), 8);
    EXPECT_EQ(bits_in_byte(0xA5), 4);
    EXPECT_EQ(bits_in_byte(0), 0);
    uint8_t map[3] = {0xFF, 0x01, 0x80};
    EXPECT_EQ(f2fs_count_bits(map, 3), 10u);
    // Only exact powers of two have a logarithm here; 0, 6 and 4097 give -1 instead of a rounded
    // value.
    struct {
        uint32_t in;
        int out;
    } logs[] = {{4096, 12}, {1, 0}, {0x80000000u, 31}, {0, -1}, {6, -1}, {4097, -1}};
    for (const auto &t : logs) EXPECT_EQ(log_base_2(t.in), t.out) << t.in;
}

// Builds a node that is zero except for the given fields. The extra fields are stored even when
// inline_flags lacks F2FS_EXTRA_ATTR, which the case with the damaged xattr size relies on.
static f2fs_node make_inode(uint16_t mode, uint8_t inline_flags, uint16_t extra_isize, uint16_t xattr_size,
                            uint32_t flags, uint8_t log_cluster, uint64_t size) {
    f2fs_node n;
    memset(&n, 0, sizeof(n));
    n.i.i_mode.set(mode);
    n.i.i_inline = inline_flags;
    n.i.i_flags.set(flags);
    n.i.i_size.set(size);
    n.i.extra.i_extra_isize.set(extra_isize);
    n.i.extra.i_inline_xattr_size.set(xattr_size);
    n.i.extra.i_log_cluster_size = log_cluster;
    return n;
}

TEST(F2fsInodeGeometry, AddressCounts) {
    f2fs_init_settings();
    struct {
        uint32_t features;
        f2fs_node node;
        // An inode starts from 923 addresses. 36 bytes of extra attributes take 9 four-byte slots,
        // and an inline xattr takes 50 unless the flexible feature supplies its own size, such as
        // 200. With clusters of 4 blocks, 914 rounds down to 912 and 1018 to 1016.
        uint32_t inode_addrs, dnode_addrs;
        // The size as stored, except for compressed regular files, where it rounds up to a
        // multiple of the cluster: 4097 becomes 4100 with log 2, and 9 becomes 16 with log 3.
        uint64_t max_offset;
    } cases[] = {
        {0, make_inode(0x81A4, 0, 0, 0, 0, 0, 10), 923, 1018, 10},
        {0, make_inode(0x41ED, F2FS_INLINE_DENTRY, 0, 0, 0, 0, 0), 873, 1018, 0},
        {0, make_inode(0x81A4, F2FS_INLINE_XATTR | F2FS_EXTRA_ATTR, 36, 0, 0, 0, 0), 923 - 9 - 50, 1018, 0},
        {F2FS_FEATURE_FLEXIBLE_INLINE_XATTR, make_inode(0x81A4, F2FS_INLINE_XATTR | F2FS_EXTRA_ATTR, 36, 200, 0, 0, 0),
         923 - 9 - 200, 1018, 0},
        // Compressed regular files round to whole clusters; directories do not.
        {0, make_inode(0x81A4, F2FS_EXTRA_ATTR, 36, 0, F2FS_COMPR_FL, 2, 4097), (923 - 9) / 4 * 4, 1016, 4100},
        {0, make_inode(0x81A4, F2FS_EXTRA_ATTR, 36, 0, F2FS_COMPR_FL, 3, 9), (923 - 9) / 8 * 8, 1016, 16},
        {0, make_inode(0x41ED, F2FS_EXTRA_ATTR, 36, 0, F2FS_COMPR_FL, 3, 9), 923 - 9, 1018, 9},
        // A damaged inline xattr size cannot make the count negative.
        {F2FS_FEATURE_FLEXIBLE_INLINE_XATTR, make_inode(0x81A4, 0, 0, 5000, 0, 0, 0), 0, 1018, 0},
    };
    for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
        // Must precede the calls, because the node alone does not tell whether its own inline
        // xattr size counts.
        c.features = cases[i].features;
        EXPECT_EQ(inode_addr_count(&cases[i].node.i), cases[i].inode_addrs) << "case " << i;
        EXPECT_EQ(dnode_addr_count(&cases[i].node.i), cases[i].dnode_addrs) << "case " << i;
        EXPECT_EQ(max_file_offset(&cases[i].node.i), cases[i].max_offset) << "case " << i;
    }
}

TEST(F2fsInodeGeometry, DirectNodeBlockIndex) {
    f2fs_init_settings();
    f2fs_node n = make_inode(0x81A4, F2FS_INLINE_XATTR, 0, 0, 0, 0, 0);
    // The inode holds a = 923 - 50 addresses beside its inline xattr, and each direct node holds
    // b.
    const uint32_t a = 873, b = 1018;
    struct {
        // Node offsets also number the indirect nodes, which hold no data addresses: 3, 1022, 2041
        // and 2042. The index is a plus b for each direct node passed. For offset 2043 that is
        // 2043 less the inode and four indirect nodes, so 2038 * b + a.
        uint32_t ofs, index;
    } cases[] = {{0, 0}, {1, a}, {2, b + a}, {4, 2 * b + a}, {1021, 1019 * b + a}, {1023, 1020 * b + a},
                 {2043, 2038 * b + a}};
    for (const auto &t : cases) EXPECT_EQ(node_ofs_to_block_index(t.ofs, &n), t.index) << t.ofs;
}

TEST(F2fsInodeGeometry, ExtraInodeSizeByFeature) {
    f2fs_init_settings();
    struct {
        // The size runs to the end of the last field in use, so features do not add up: creation
        // time with checksum gives 24, and compression alone gives 36.
        uint32_t features, size;
    } cases[] = {{0, 4},
                 {F2FS_FEATURE_PRJQUOTA, 8},
                 {F2FS_FEATURE_PRJQUOTA | F2FS_FEATURE_INODE_CHKSUM, 12},
                 {F2FS_FEATURE_INODE_CRTIME | F2FS_FEATURE_INODE_CHKSUM, 24},
                 {F2FS_FEATURE_COMPRESSION, 36}};
    for (const auto &t : cases) {
        c.features = t.features;
        EXPECT_EQ(extra_inode_size(), t.size) << t.features;
    }
}

TEST(F2fsLayout, CopyAddressing) {
    std::vector<uint8_t> bitmap(256, 0);
    // NAT version bits count from the top of the byte, so bit 600 is 0x80 of byte 75.
    bitmap[600 / 8] |= uint8_t(0x80 >> (600 % 8));
    int copy = 0;
    // NAT copies alternate by segment of 512 blocks. Block 600 is block 88 of the second pair,
    // which starts 2 * 512 = 1024 blocks in, and its set bit adds 512 to reach the second copy.
    EXPECT_EQ(f2fs_nat_block_addr(2560, bitmap.data(), 600, &copy), 2560u + 1024 + 88 + 512);
    EXPECT_EQ(copy, 2);
    EXPECT_EQ(f2fs_nat_block_addr(2560, bitmap.data(), 601, &copy), 2560u + 1024 + 89);
    EXPECT_EQ(copy, 1);
    EXPECT_EQ(f2fs_nat_block_addr(2560, bitmap.data(), 5), 2565u);

    // Segment 56 is entry 1 of SIT block 1.
    EXPECT_EQ(56 / SIT_ENTRY_PER_BLOCK, 1u);
    EXPECT_EQ(56 % SIT_ENTRY_PER_BLOCK, 1u);
    bitmap.assign(256, 0);
    bitmap[0] = 0x40;  // SIT block 1 lives in its second copy
    // The second SIT copy starts one whole SIT area later, so the 512 passed in is added once for
    // a set bit.
    EXPECT_EQ(f2fs_sit_block_addr(1536, 512, bitmap.data(), 1), 1536u + 1 + 512);
    EXPECT_EQ(f2fs_sit_block_addr(1536, 512, bitmap.data(), 2), 1536u + 2);
}

TEST(F2fsLayout, VersionBitmapPlacement) {
    // Three blocks hold the checkpoint and the two payload blocks of the second case.
    std::vector<uint8_t> buf(3 * F2FS_BLKSIZE, 0);
    auto *cp = reinterpret_cast<f2fs_checkpoint *>(buf.data());
    cp->sit_ver_bitmap_bytesize.set(64);
    cp->nat_ver_bitmap_bytesize.set(128);
    struct {
        uint32_t flags, checksum_offset, payload;
        // Bitmaps start at byte 192, SIT first, so NAT follows at 192 + 64 = 256. With a payload,
        // SIT moves to the next block and NAT takes 192. The large-NAT flag puts NAT first and SIT
        // 128 bytes after it; a checksum stored at 192 pushes both on by 4.
        uint32_t sit, nat;
    } cases[] = {
        {0, 4092, 0, 192, 256},
        {0, 4092, 2, 4096, 192},
        {CP_LARGE_NAT_BITMAP_FLAG, 192, 0, 196 + 128, 196},
        {CP_LARGE_NAT_BITMAP_FLAG, 4092, 0, 192 + 128, 192},
    };
    for (const auto &t : cases) {
        cp->ckpt_flags.set(t.flags);
        cp->checksum_offset.set(t.checksum_offset);
        uint32_t sit = 0, nat = 0;
        ASSERT_TRUE(f2fs_version_bitmap_offset(cp, t.payload, SIT_BITMAP, &sit));
        ASSERT_TRUE(f2fs_version_bitmap_offset(cp, t.payload, NAT_BITMAP, &nat));
        EXPECT_EQ(sit, t.sit) << t.flags << " " << t.payload;
        EXPECT_EQ(nat, t.nat) << t.flags << " " << t.payload;
    }
    // A bitmap size that reaches past the blocks held is refused.
    cp->ckpt_flags.set(0);
    // NAT would end at 192 + 64 + 4000 = 4256, past the single block held without a payload. SIT
    // ends at 256 and is still accepted.
    cp->nat_ver_bitmap_bytesize.set(4000);
    uint32_t off = 0;
    EXPECT_FALSE(f2fs_version_bitmap_offset(cp, 0, NAT_BITMAP, &off));
    EXPECT_TRUE(f2fs_version_bitmap_offset(cp, 0, SIT_BITMAP, &off));
}

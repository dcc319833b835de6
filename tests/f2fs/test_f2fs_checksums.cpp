// The CRC against values computed by Python's zlib (the same polynomial with
// the inversions undone), the message of a failed check, the checkpoint's
// two checksum placements, and the inode checksum round trip on a file.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "f2fs_crc.h"
#include "f2fs_io.h"
#include "f2fs_layout.h"
#include "f2fs_settings.h"
#include "test_f2fs_util.h"

TEST(F2fsCrc, MatchesIndependentValues) {
    std::vector<uint8_t> pattern(4096);
    for (size_t i = 0; i < pattern.size(); i++) pattern[i] = uint8_t(i);
    struct {
        uint32_t seed;
        std::string data;
        uint32_t expected;
    } cases[] = {
        {0xF2F52010, "abc", 0x8E101963},
        {0xF2F52010, "", 0xF2F52010},
        {0, "123456789", 0x2DFD2D88},
        {0xFFFFFFFF, "123456789", 0x340BC6D9},
        {0xF2F52010, std::string(pattern.begin(), pattern.end()), 0xC323AB3E},
    };
    for (const auto &t : cases)
        EXPECT_EQ(f2fs_crc32_compute(t.seed, t.data.data(), t.data.size()), t.expected) << t.data.size();
    // Continuing over a split buffer equals one pass.
    uint32_t part = f2fs_crc32_compute(0xF2F52010, pattern.data(), 1000);
    EXPECT_EQ(f2fs_crc32_compute(part, pattern.data() + 1000, 3096), 0xC323AB3Eu);
}

TEST(F2fsCrc, ValidCheckIsSilentAndFailureNamesBothValues) {
    f2fs_init_settings();
    captured_messages out;
    EXPECT_EQ(f2fs_crc_valid(0x8E101963, "abc", 3), 0);
    EXPECT_EQ(out.text(), "");
    EXPECT_EQ(f2fs_crc_valid(0x8E101962, "abc", 3), -1);
    EXPECT_EQ(out.text(), "[f2fs_crc_valid: 547] CRC validation failed: cal_crc = 2383419747, "
                          "blk_crc = 2383419746 buff_size = 0x3\n");
}

TEST(F2fsCrc, CheckpointSumSkipsItsOwnField) {
    std::vector<uint8_t> block(F2FS_BLKSIZE);
    for (size_t i = 0; i < block.size(); i++) block[i] = uint8_t(i * 7 + 3);
    struct {
        uint32_t offset;
        size_t first_end;  // bytes [0, first_end) then [first_end + 4, 4096) when below 4092
    } cases[] = {{4092, 4092}, {192, 192}, {0, 0}};
    for (const auto &t : cases) {
        put_le32(block.data() + 164, t.offset);
        uint32_t expected = f2fs_crc32_compute(F2FS_CRC_SEED, block.data(), t.first_end);
        if (t.first_end < 4092)
            expected = f2fs_crc32_compute(expected, block.data() + t.first_end + 4, 4096 - t.first_end - 4);
        EXPECT_EQ(f2fs_checkpoint_crc(block.data()), expected) << t.offset;
        // The stored CRC itself does not change the sum.
        put_le32(block.data() + t.offset, 0xDEADBEEF);
        EXPECT_EQ(f2fs_checkpoint_crc(block.data()), expected) << t.offset;
    }
    // An offset past the block stays inside it.
    put_le32(block.data() + 164, 100000);
    EXPECT_EQ(f2fs_checkpoint_crc(block.data()), f2fs_crc32_compute(F2FS_CRC_SEED, block.data(), 4096));
}

TEST(F2fsCrc, WriteInodeStampsChecksumWhenFeatureSet) {
    temp_dir dir;
    std::string path = dir.path + "/dev.img";
    ASSERT_EQ(truncate_file(path, 8 * F2FS_BLKSIZE), 0);
    f2fs_init_settings();
    c.devices[0].path = const_cast<char *>(path.c_str());
    ASSERT_EQ(f2fs_get_device_info(), 0);

    f2fs_node node;
    memset(&node, 0, sizeof(node));
    node.i.i_inline = F2FS_EXTRA_ATTR;
    node.i.extra.i_extra_isize.set(12);
    node.i.i_generation.set(77);
    node.footer.ino.set(5);
    node.footer.nid.set(5);
    c.checksum_seed = 0x12345678;

    c.features = 0;
    ASSERT_EQ(write_inode(&node, 3), 0);
    f2fs_node back;
    ASSERT_EQ(dev_read_block(&back, 3), 0);
    EXPECT_EQ(back.i.extra.i_inode_checksum.get(), 0u);

    c.features = F2FS_FEATURE_INODE_CHKSUM;
    ASSERT_EQ(write_inode(&node, 4), 0);
    ASSERT_EQ(dev_read_block(&back, 4), 0);
    uint32_t stored = back.i.extra.i_inode_checksum.get();
    EXPECT_NE(stored, 0u);
    EXPECT_EQ(f2fs_inode_crc(&back), stored);
    // The sum covers the footer's inode number and the generation.
    back.footer.ino.set(6);
    EXPECT_NE(f2fs_inode_crc(&back), stored);
    close(c.devices[0].fd);
}

// Tables for the JFS disk helpers on small files made here: power-of-two
// and log2 helpers, block transfers and their result codes, super-block
// copies, the device size of a regular file, and extent-tree lookups
// including the bounds on slot counts and descent depth.
#include <gtest/gtest.h>

#include <cstdio>
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "jfs_disk.h"

namespace {

struct temp_file {
    FILE *f;
    temp_file() : f(tmpfile()) {}
    ~temp_file() { fclose(f); }
    void write_at(int64_t off, const void *data, size_t n) {
        fseeko(f, off, SEEK_SET);
        fwrite(data, 1, n, f);
        fflush(f);
    }
};

void put_xad(uint8_t *slot, int64_t offset, uint32_t length, int64_t address) {
    memset(slot, 0, 16);
    slot[3] = uint8_t(offset >> 32);
    ujfs_put_le32(slot + 4, uint32_t(offset));
    ujfs_put_le32(slot + 8, length);
    slot[11] = uint8_t(address >> 32);
    ujfs_put_le32(slot + 12, uint32_t(address));
}

// A node (root in an inode at 224, or a 4096-byte page) with its entries.
void put_node(uint8_t *node, uint8_t flags, int16_t next_slot, std::vector<std::vector<int64_t>> entries) {
    node[0x10] = flags;
    node[0x12] = uint8_t(next_slot);
    node[0x13] = uint8_t(uint16_t(next_slot) >> 8);
    for (size_t i = 0; i < entries.size(); i++)
        put_xad(node + 16 * (2 + i), entries[i][0], uint32_t(entries[i][1]), entries[i][2]);
}

TEST(jfs_disk, power_of_two_helpers) {
    struct {
        uint32_t value, low, high;
        int in_range;
    } pow2[] = {{4096, 512, 65536, 1}, {3072, 512, 65536, 0}, {131072, 512, 65536, 0},
                {512, 512, 65536, 1}, {65536, 512, 65536, 1}, {256, 512, 65536, 0},
                {512, 0, 65536, 0},   {512, 1024, 512, 0}};
    for (auto &c : pow2)
        EXPECT_EQ(ujfs_pow2_in_range(c.value, c.low, c.high), c.in_range) << c.value << " " << c.low << " " << c.high;
    struct {
        int64_t value;
        int log;
    } logs[] = {{4096, 12}, {1, 0}, {0, 0}, {2, 1}, {6, -1}, {int64_t(1) << 40, 40}};
    for (auto &c : logs) EXPECT_EQ(ujfs_log2(c.value), c.log) << c.value;
}

TEST(jfs_disk, transfers_and_super_blocks) {
    temp_file t;
    std::vector<uint8_t> block(4096, 0);
    memcpy(block.data(), "JFS1", 4);
    block[0x10] = 0x00, block[0x11] = 0x10;  // block size 4096
    block[0x20 + 1] = 0x20;                  // allocation group size 8192
    t.write_at(ujfs_super_primary, block.data(), block.size());
    block[0x10] = 0x00, block[0x11] = 0x02;  // the secondary copy says 512
    t.write_at(ujfs_super_secondary, block.data(), block.size());

    ujfs_superblock sb;
    ASSERT_EQ(ujfs_read_super(t.f, &sb, 7), 0);
    EXPECT_EQ(ujfs_sb_block_size(&sb), 4096);
    EXPECT_EQ(ujfs_check_super_magic(&sb), 0);
    ASSERT_EQ(ujfs_read_super(t.f, &sb, 0), 0);
    EXPECT_EQ(ujfs_sb_block_size(&sb), 512);
    sb.raw[0] = 'X';
    EXPECT_EQ(ujfs_check_super_magic(&sb), -5);

    uint8_t buf[16];
    EXPECT_EQ(ujfs_rw_diskblocks(t.f, 0, 0, buf, 0), ujfs_err_zero_count);
    EXPECT_EQ(ujfs_rw_diskblocks(t.f, 0, 16, buf, 2), ujfs_err_inval);
    EXPECT_EQ(ujfs_rw_diskblocks(t.f, ujfs_super_secondary + 4096 - 8, 16, buf, 0), ujfs_err_read);
    EXPECT_EQ(ujfs_rw_diskblocks(t.f, -1, 16, buf, 0), ujfs_err_seek);

    uint8_t none[ujfs_inode_bytes];
    EXPECT_EQ(ujfs_inode_rw(t.f, none, 32, 0, 4096, 1), ujfs_err_aggr_range);
    EXPECT_EQ(ujfs_inode_rw(t.f, none, 3, 0, 4096, 2), ujfs_err_inval);
}

TEST(jfs_disk, regular_file_size_rounds_to_kibibytes) {
    temp_file t;
    uint8_t byte = 1;
    t.write_at(1048576, &byte, 1);  // 1048577 bytes
    int64_t size = 0;
    ASSERT_EQ(ujfs_query_device_size(t.f, &size), 0);
    EXPECT_EQ(size, 1048576);
}

// Lookups through a root in the inode and one level of nodes on disk.
TEST(jfs_disk, extent_tree_lookups) {
    temp_file t;
    constexpr int32_t bs = 4096;
    uint8_t inode[ujfs_inode_bytes] = {};
    uint8_t *root = inode + ujfs_xtree_root_offset;
    uint8_t node[ujfs_page_bytes] = {};
    int64_t address = 0;

    // A leaf root {offset 0, length 8, address 1000}.
    put_node(root, 0x03, 3, {{0, 8, 1000}});
    EXPECT_EQ(ujfs_rwdaddr(t.f, &address, inode, 3, 0, bs), 0);
    EXPECT_EQ(address, 1003 * bs);
    EXPECT_EQ(ujfs_rwdaddr(t.f, &address, inode, 8, 0, bs), ujfs_err_not_mapped);

    // An internal root over two leaves at blocks 5 and 6.
    put_node(root, 0x05, 4, {{0, 1, 5}, {100, 1, 6}});
    memset(node, 0, sizeof node);
    put_node(node, 0x02, 4, {{0, 10, 2000}, {20, 10, 3000}});
    t.write_at(5 * bs, node, sizeof node);
    memset(node, 0, sizeof node);
    put_node(node, 0x02, 3, {{100, 50, 4000}});
    t.write_at(6 * bs, node, sizeof node);
    struct {
        int64_t block;
        int code;
        int64_t mapped;
    } lookups[] = {{0, 0, 2000}, {25, 0, 3005}, {15, ujfs_err_not_mapped, 0}, {120, 0, 4020},
                   {150, ujfs_err_not_mapped, 0}};
    for (auto &c : lookups) {
        ujfs_xtree_result r = ujfs_xtree_lookup(t.f, inode, c.block, bs, nullptr, nullptr);
        EXPECT_EQ(r.code, c.code) << c.block;
        if (c.code == 0) {
            EXPECT_EQ(r.block, c.mapped) << c.block;
        }
    }

    // Slot counts beyond a node's capacity, or below the first entry. The
    // slots in use hold ordered entries; key 0 lies in the first of them.
    auto entries = [](int16_t next_slot, int64_t step, int64_t address, bool same) {
        std::vector<std::vector<int64_t>> out;
        for (int s = 2; s < next_slot && s < ujfs_xtree_node_slots; s++)
            out.push_back({(s - 2) * step, 1, same ? address : address + s});
        return out;
    };
    struct {
        int16_t root_slots, node_slots;
        int code;
    } bounds[] = {{18, 4, 0}, {19, 4, ujfs_err_corrupt}, {1, 4, ujfs_err_corrupt},
                  {4, 256, 0}, {4, 257, ujfs_err_corrupt}, {-2, 4, ujfs_err_corrupt}};
    for (auto &c : bounds) {
        memset(root, 0, ujfs_inode_bytes - ujfs_xtree_root_offset);
        put_node(root, 0x05, c.root_slots, entries(std::min<int16_t>(c.root_slots, 18), 100, 5, true));
        memset(node, 0, sizeof node);
        put_node(node, 0x02, c.node_slots, entries(c.node_slots, 10, 2000, false));
        t.write_at(5 * bs, node, sizeof node);
        ujfs_xtree_result r = ujfs_xtree_lookup(t.f, inode, 0, bs, nullptr, nullptr);
        EXPECT_EQ(r.code, c.code) << c.root_slots << " " << c.node_slots;
    }

    // A key below an internal node's first entry is not in the tree.
    put_node(root, 0x05, 3, {{10, 1, 5}});
    EXPECT_EQ(ujfs_xtree_lookup(t.f, inode, 3, bs, nullptr, nullptr).code, ujfs_err_not_mapped);

    // A node that names itself as its child ends the descent.
    put_node(root, 0x05, 3, {{0, 1, 7}});
    memset(node, 0, sizeof node);
    put_node(node, 0x04, 3, {{0, 1, 7}});
    t.write_at(7 * bs, node, sizeof node);
    ujfs_xtree_result r = ujfs_xtree_lookup(t.f, inode, 0, bs, nullptr, nullptr);
    EXPECT_EQ(r.code, ujfs_err_corrupt);
    EXPECT_EQ(ujfs_rwdaddr(t.f, &address, inode, 0, 0, bs), ujfs_err_corrupt);

    // A child that cannot be read.
    put_node(root, 0x05, 3, {{0, 1, 900}});
    r = ujfs_xtree_lookup(t.f, inode, 0, bs, nullptr, nullptr);
    EXPECT_EQ(r.code, ujfs_err_read);
    EXPECT_EQ(r.read_failed, 1);
}

}  // namespace

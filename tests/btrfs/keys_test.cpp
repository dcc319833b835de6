// Keys, tree block layout and member access: key order, bounds-checked
// fields, leaf space, paths, and the item hashes checked against the key
// offsets of real DIR_ITEM and EXTENT_DATA_REF items that mkfs and the
// kernel wrote.
#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>

#include "base/utils.h"
#include "kernel-shared/accessors.h"
#include "kernel-shared/ctree.h"
#include "kernel-shared/extent_io.h"
#include "kernel-shared/hash.h"
#include "kernel-shared/root-tree.h"
#include "fixture.h"

// Keys compare by objectid, then type, then offset, each as unsigned. In the second row type 12
// beats type 1 although the other offset is the largest possible. In the third, uint64_t(-8) is a
// huge objectid and sorts after 5; a signed comparison would turn that round.
TEST(BtrfsKeys, OrderIsUnsignedFieldByField) {
    struct row {
        tree_key a, b;
        int expect;
    } rows[] = {
        {{256, 1, 5}, {256, 1, 6}, -1},
        {{256, 12, 0}, {256, 1, ~0ULL}, 1},
        {{uint64_t(-8), 132, 0}, {5, 132, 0}, 1},
        {{7, 84, 3}, {7, 84, 3}, 0},
        {{0, 0, 0}, {0, 0, 1}, -1},
    };
    for (const row &r : rows) {
        disk_key d;
        cpu_key_to_disk(&d, &r.a);
        EXPECT_EQ(btrfs_comp_keys(&d, &r.b), r.expect) << r.a.objectid << " " << int(r.a.type);
        // The arguments are swapped here, so the expected sign flips. This also ties the disk-key
        // comparison to the one between two CPU keys.
        EXPECT_EQ(btrfs_comp_cpu_keys(&r.b, &r.a), -r.expect);
        tree_key back;
        disk_key_to_cpu(&back, &d);
        EXPECT_EQ(btrfs_comp_cpu_keys(&back, &r.a), 0);
    }
    disk_key d;
    tree_key k = {0x0102030405060708ULL, 0x84, 0x1112131415161718ULL};
    cpu_key_to_disk(&d, &k);
    // The disk key is packed and little-endian: objectid in bytes 0 to 7, type in byte 8, offset
    // from byte 9 with no padding. Byte 9 is therefore 0x18, the lowest byte of the offset.
    EXPECT_EQ(d.bytes[0], 0x08);
    EXPECT_EQ(d.bytes[8], 0x84);
    EXPECT_EQ(d.bytes[9], 0x18);
}

// An access is judged by pos + off against the 4096-byte buffer. A sum at or past the end is
// reported as a bad start (4090 + 8 = 4098). A sum inside whose last byte is outside is a bad end
// (4094 + 4 = 4098). 4092 + 4 = 4096 still fits. The start value 12345 only shows up in the
// reports.
TEST(BtrfsKeys, MemberAccessStaysInsideTheBuffer) {
    extent_buffer *eb = alloc_private_extent_buffer(nullptr, 12345, 4096);
    ASSERT_NE(eb, nullptr);
    eb_set_u64(eb, 4088, 0, 0x1122334455667788ULL);
    // 4080 + 8 names the same byte as 4088 + 0, so splitting an address between pointer and member
    // offset makes no difference.
    EXPECT_EQ(eb_get_u64(eb, 4080, 8), 0x1122334455667788ULL);
    EXPECT_EQ(eb->data[4088], 0x88) << "little-endian";
    struct row {
        unsigned long pos;
        uint32_t off;
        int width;
        const char *report;  // null: in bounds
    } rows[] = {
        {4092, 0, 4, nullptr},
        {4090, 8, 4, "bad eb member start: ptr 0xffa start 12345 member offset 4098 size 4\n"},
        {4094, 0, 4, "bad eb member end: ptr 0xffe start 12345 member offset 4094 size 4\n"},
        {4096, 0, 1, "bad eb member start: ptr 0x1000 start 12345 member offset 4096 size 1\n"},
        {0, 4095, 2, "bad eb member end: ptr 0x0 start 12345 member offset 4095 size 2\n"},
    };
    for (const row &r : rows) {
        testing::internal::CaptureStderr();
        // The width picks the accessor. A rejected read has to return 0, while the row that fits
        // is checked for silence only.
        uint64_t v = r.width == 1 ? eb_get_u8(eb, r.pos, r.off)
                     : r.width == 2 ? eb_get_u16(eb, r.pos, r.off)
                                    : eb_get_u32(eb, r.pos, r.off);
        std::string err = testing::internal::GetCapturedStderr();
        if (r.report) {
            EXPECT_EQ(err, r.report);
            EXPECT_EQ(v, 0u);
        } else {
            EXPECT_EQ(err, "");
        }
    }
    // Writes that do not fit are dropped; the bytes before them keep their value.
    testing::internal::CaptureStderr();
    // Two of these four bytes would fit, yet the write is dropped as a whole. Byte 4094 is the
    // seventh byte of the value stored at 4088, so it must still be 0x22.
    eb_set_u32(eb, 4094, 0, 0xFFFFFFFF);
    disk_key k;
    // Item headers are 25 bytes each after the 101-byte block header, so item 200 would start at
    // 101 + 200 * 25 = 5101. The key is uninitialised before the call, so the zero objectid has to
    // come from the failed read.
    btrfs_item_key(eb, &k, 200);  // item 200 lies past a 4 KiB block
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(eb->data[4094], 0x22);
    EXPECT_EQ(disk_key_objectid(&k), 0u);
    discard_extent_buffer(eb);
}

// Builds a leaf with items of the given data sizes, packed from the end.
static extent_buffer *make_leaf(uint32_t nodesize, const std::vector<uint32_t> &sizes) {
    extent_buffer *eb = alloc_private_extent_buffer(nullptr, 1 << 20, nodesize);
    btrfs_set_header_nritems(eb, uint32_t(sizes.size()));
    // Item offsets count from the end of the block header, not from the block start. Sizes {160,
    // 12, 35} in a 16384-byte block start at 16283 and give offsets 16123, 16111 and 16076. Item 0
    // lies last in the block, and the sizes must add up to no more than the space there is. The
    // caller owns the returned buffer.
    uint32_t end = btrfs_leaf_data_size(nodesize);
    for (size_t i = 0; i < sizes.size(); i++) {
        tree_key key = {256 + i, btrfs_inode_item_key, 0};
        disk_key d;
        cpu_key_to_disk(&d, &key);
        btrfs_set_item_key(eb, &d, int(i));
        end -= sizes[i];
        btrfs_set_item_offset(eb, int(i), end);
        btrfs_set_item_size(eb, int(i), sizes[i]);
    }
    return eb;
}

TEST(BtrfsKeys, LeafSpaceAccounting) {
    extent_buffer *empty = make_leaf(16384, {});
    EXPECT_EQ(btrfs_leaf_free_space(empty), 16384 - 101);
    EXPECT_EQ(leaf_data_end(empty), 16384u - 101);
    discard_extent_buffer(empty);

    extent_buffer *leaf = make_leaf(16384, {160, 12, 35});
    // Used space is the item data plus a 25-byte header per item: 160 + 12 + 35 = 207 and 3 * 25 =
    // 75. The last two arguments are a first slot and a count, so (1, 2) covers 12 + 35 = 47 and
    // two headers.
    EXPECT_EQ(leaf_space_used(leaf, 0, 3), 207 + 75);
    EXPECT_EQ(leaf_space_used(leaf, 1, 2), 47 + 50);
    EXPECT_EQ(btrfs_leaf_free_space(leaf), 16283 - 282);
    EXPECT_EQ(leaf_data_end(leaf), 16283u - 207);
    // An item that claims more than the data area.
    btrfs_set_item_size(leaf, 0, 20000);
    testing::internal::CaptureStderr();
    int free_space = btrfs_leaf_free_space(leaf);
    std::string err = testing::internal::GetCapturedStderr();
    // An overfull leaf gives a negative result and a report instead of a value clamped to zero, so
    // callers have to treat the result as signed.
    EXPECT_LT(free_space, 0);
    EXPECT_NE(err.find("leaf free space ret " + std::to_string(free_space) + ", leaf data size 16283"),
              std::string::npos);
    // A node pointer takes 33 bytes, a 17-byte key and two 64-bit numbers, and 16283 / 33 rounds
    // down to 493.
    EXPECT_EQ(btrfs_nodeptrs_per_block(16384), 493u);
    discard_extent_buffer(leaf);
}

TEST(BtrfsKeys, PathReleaseAndNextKey) {
    tree_path *path = btrfs_path_alloc();
    ASSERT_NE(path, nullptr);
    extent_buffer *leaf = make_leaf(4096, {10, 10});
    extent_buffer *node = alloc_private_extent_buffer(nullptr, 2 << 20, 4096);
    btrfs_set_header_level(node, 1);
    btrfs_set_header_nritems(node, 2);
    for (int i = 0; i < 2; i++) {
        tree_key k = {uint64_t(100 * (i + 1)), 1, 0};
        disk_key d;
        cpu_key_to_disk(&d, &k);
        btrfs_set_node_key(node, &d, i);
    }
    // The path takes over both references, which is why this test never discards the buffers
    // itself.
    path->nodes[0] = leaf;
    path->nodes[1] = node;
    path->slots[0] = 0;
    path->slots[1] = 0;
    tree_key k;
    // The search starts at the leaf and climbs only when a level has no later slot. Slot 0 gives
    // item 1 (257), and slot 1 is the last item, so the parent's slot 0 + 1 gives 200. With the
    // parent at its last slot too, nothing is left and the result is 1.
    ASSERT_EQ(path_next_key(path, &k), 0);
    EXPECT_EQ(k.objectid, 257u) << "the next item of the leaf";
    path->slots[0] = 1;
    ASSERT_EQ(path_next_key(path, &k), 0);
    EXPECT_EQ(k.objectid, 200u) << "the parent's next pointer key";
    path->slots[1] = 1;
    EXPECT_EQ(path_next_key(path, &k), 1);
    // Nonzero settings, so that the zeros read after the release show that it resets them as well
    // as the nodes.
    path->readahead_mode = 2;
    path->skip_checks = 1;
    path->lock_states[0] = 1;
    btrfs_path_release(path);  // drops the only references: both buffers are freed
    EXPECT_EQ(path->nodes[0], nullptr);
    EXPECT_EQ(path->readahead_mode, 0);
    EXPECT_EQ(path->skip_checks, 0);
    btrfs_path_free(path);
    btrfs_path_free(nullptr);
}

TEST(BtrfsKeys, ExtentBufferBitsAndMoves) {
    extent_buffer *eb = alloc_private_extent_buffer(nullptr, 0, 64);
    // Bits are numbered from the lowest bit of each byte and run on into the next: bits 3 to 7 of
    // byte 8 (0xF8), all of byte 9, and bits 0 to 6 of byte 10 (0x7F).
    set_extent_buffer_bits(eb, 8, 3, 20);  // bits 3..22 of the bytes from 8
    EXPECT_EQ(eb->data[8], 0xF8);
    EXPECT_EQ(eb->data[9], 0xFF);
    EXPECT_EQ(eb->data[10], 0x7F);
    EXPECT_EQ(test_extent_buffer_bit(eb, 8, 22), 1);
    EXPECT_EQ(test_extent_buffer_bit(eb, 8, 23), 0);
    // Clears bits 4 to 13, which leaves bit 3 in byte 8 and bits 6 and 7 in byte 9.
    clear_extent_buffer_bits(eb, 8, 4, 10);
    EXPECT_EQ(eb->data[8], 0x08);
    EXPECT_EQ(eb->data[9], 0xC0);
    fill_extent_buffer(eb, 0xAB, 0, 4);
    // Source 0..3 and destination 2..5 overlap. Byte 5 lies outside the filled range, so 0xAB
    // there shows that the last source byte arrived.
    move_within_extent_buffer(eb, 2, 0, 4);
    EXPECT_EQ(eb->data[5], 0xAB);
    EXPECT_EQ(compare_extent_buffer(eb, "\xAB\xAB", 2, 2), 0);
    discard_extent_buffer(eb);
}

// The dump prints root 5 by name and the other roots expected here as numbers. Any other name
// makes stoull throw, which fails the test.
static uint64_t root_id(const std::string &name) { return name == "FS_TREE" ? 5 : std::stoull(name); }

TEST(BtrfsHash, DirectoryNameHashMatchesRealDirItems) {
    std::string dump = btrfs_fixture::dump_tree("-t fs", {btrfs_fixture::image("single")});
    // The captures are objectid, type, key offset and name. The pattern skips the rest of the key
    // line and two whole lines before the name, so it depends on the layout of the dump. If
    // several names share one item, only the first is checked.
    std::regex item_re(R"(key \((\d+) (DIR_ITEM|XATTR_ITEM) (\d+)\)[^\n]*\n(?:[^\n]*\n){2}\s+name: ([^\n]*)\n)");
    int checked = 0;
    for (auto it = std::sregex_iterator(dump.begin(), dump.end(), item_re); it != std::sregex_iterator(); ++it) {
        std::string name = (*it)[4];
        uint64_t offset = std::stoull((*it)[3]);
        EXPECT_EQ(btrfs_name_hash(name.data(), uint32_t(name.size())), offset) << name;
        checked++;
    }
    // Without this count, a pattern that matched nothing would let the test pass.
    EXPECT_GT(checked, 300) << "the fixture has more than 300 names";
}

TEST(BtrfsHash, DataRefHashMatchesRealKeyedBackrefs) {
    std::string dump = btrfs_fixture::dump_tree("-t extent", {btrfs_fixture::image("reflink")});
    std::regex ref_re(
        R"(key \((\d+) EXTENT_DATA_REF (\d+)\)[^\n]*\n\s+extent data backref root (\S+) objectid (\d+) offset (\d+))");
    int checked = 0;
    for (auto it = std::sregex_iterator(dump.begin(), dump.end(), ref_re); it != std::sregex_iterator(); ++it) {
        uint64_t hash = std::stoull((*it)[2]);
        // The key offset of such an item is the hash of root, objectid and file offset together,
        // so all three are taken from the dump line below the key.
        EXPECT_EQ(data_ref_hash(root_id((*it)[3]), std::stoull((*it)[4]), std::stoull((*it)[5])), hash);
        checked++;
    }
    EXPECT_GT(checked, 20) << "60 reflinked copies leave keyed back references";
}

// An older 239-byte root item whose data ends at the block's end is read
// into a zeroed 439-byte record, never past the block.
TEST(BtrfsKeys, ShortRootItemIsNotReadPastItsEnd) {
    extent_buffer *leaf = make_leaf(4096, {239});
    // The data area of 4096 - 101 = 3995 bytes puts the item at offset 3756, which is byte 3857 of
    // the block, and 3857 + 239 = 4096. A read of one more byte would leave the block.
    unsigned long at = btrfs_item_ptr_offset(leaf, 0);
    ASSERT_EQ(at + 239, 4096u) << "the item ends at the block end";
    fill_extent_buffer(leaf, 0xAB, at, 239);
    uint8_t item[439];
    // The 0xEE filling makes the zeros after byte 238 count: the call has to write them.
    memset(item, 0xEE, sizeof item);
    testing::internal::CaptureStderr();
    read_root_item(leaf, 0, item);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(item[238], 0xAB);
    for (int i = 239; i < 439; i++) ASSERT_EQ(item[i], 0) << i;
    discard_extent_buffer(leaf);
}

// Tree checker: one crafted leaf, node, chunk or root item per rule, each
// refused with its status and report (or accepted where the rule allows).
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "base/endian.h"
#include "kernel-shared/accessors.h"
#include "kernel-shared/ctree.h"
#include "kernel-shared/extent_io.h"
#include "kernel-shared/fs-handle.h"
#include "kernel-shared/hash.h"
#include "kernel-shared/super.h"
#include "kernel-shared/tree-checker.h"
#include "fixture.h"

namespace {

using bytes = std::vector<uint8_t>;

// One record of a crafted leaf. The test writes the raw item bytes itself, so a record can break
// any rule, and checker_fixture::leaf places it without judging it.
struct item {
    tree_key key;
    bytes data;
};

// Writes a little-endian value at a byte offset, growing the buffer with zeros when the write ends
// past it. Builders may therefore start with a short buffer and let later fields set the final
// size; the buffer never shrinks here.
void le64(bytes &b, size_t off, uint64_t v) {
    if (b.size() < off + 8) b.resize(off + 8);
    put_le64(b.data() + off, v);
}
void le32(bytes &b, size_t off, uint32_t v) {
    if (b.size() < off + 4) b.resize(off + 4);
    put_le32(b.data() + off, v);
}
void le16(bytes &b, size_t off, uint16_t v) {
    if (b.size() < off + 2) b.resize(off + 2);
    put_le16(b.data() + off, v);
}

// A 160-byte inode item that passes with its defaults and a sound mode: generation 5 lies inside
// the accepted (0, 8], and one link is allowed for files and directories alike. The generation
// goes into both leading fields, at 0 and 8, so a bad value such as 1000 lands in both.
bytes inode_item(uint32_t mode, uint32_t nlink = 1, uint64_t gen = 5, uint64_t flags = 0) {
    bytes b(160, 0);
    le64(b, 0, gen);
    le64(b, 8, gen);
    le32(b, 40, nlink);
    le32(b, 52, mode);
    le64(b, 64, flags);
    return b;
}

// The first 21 bytes are common to all extent types. Type 0 is inline and stops there, so the
// caller must append the data itself and the disk and num arguments are ignored.
bytes file_extent(uint8_t type, uint64_t disk, uint64_t disk_len, uint64_t num, uint64_t ram) {
    bytes b(21, 0);
    le64(b, 0, 5);
    le64(b, 8, ram);
    b[20] = type;
    // Each write grows the buffer, and the last one, 8 bytes at 45, brings it to 53 bytes, the
    // exact size the checker expects for a regular or preallocated extent.
    if (type) {
        le64(b, 21, disk);
        le64(b, 29, disk_len);
        le64(b, 37, 0);
        le64(b, 45, num);
    }
    return b;
}

// One directory entry: a 17-byte disk key, 8 bytes left zero, two lengths and the type, then the
// name from byte 30. data_len bytes of filler follow the name, so the lengths in the header agree
// with the item size and a refusal must come from another rule.
bytes dir_entry(tree_key loc, uint8_t type, const std::string &name, uint16_t data_len = 0) {
    bytes b(30, 0);
    disk_key d;
    cpu_key_to_disk(&d, &loc);
    // Only the 17 packed bytes of the disk key are copied. The location names the inode the entry
    // points to, not the key the entry is stored under.
    memcpy(b.data(), d.bytes, 17);
    le16(b, 25, data_len);
    le16(b, 27, uint16_t(name.size()));
    b[29] = type;
    b.insert(b.end(), name.begin(), name.end());
    b.resize(b.size() + data_len, 'v');
    return b;
}

// Extent item with its inline references packed behind the 24-byte header. refs is taken as given
// and not counted from inline_refs, which lets a case state a count that disagrees with them.
bytes extent_item(uint64_t refs, uint64_t flags, const bytes &inline_refs = {}) {
    bytes b(24, 0);
    le64(b, 0, refs);
    le64(b, 8, 5);
    le64(b, 16, flags);
    b.resize(24 + inline_refs.size());
    // An empty vector may hand out a null pointer, which memcpy must not be given even for zero
    // bytes.
    if (!inline_refs.empty()) memcpy(b.data() + 24, inline_refs.data(), inline_refs.size());
    return b;
}

// An inline reference of 9 bytes, a type byte and then a 64-bit offset with no padding. Several
// are joined end to end to form the inline area of extent_item.
bytes iref(uint8_t type, uint64_t offset) {
    bytes b(9, 0);
    b[0] = type;
    le64(b, 1, offset);
    return b;
}

// A chunk item is 48 bytes plus 32 for each stripe, so one with no stripes is just the 48-byte
// header. The length, type, stripe counts and stripe length are the arguments because those are
// what the cases vary; the rest stays fixed.
bytes chunk_item(uint64_t length, uint64_t type, uint16_t stripes, uint16_t sub = 1, uint64_t stripe_len = 65536) {
    bytes b(48 + 32 * stripes, 0);
    le64(b, 0, length);
    le64(b, 8, 2);
    le64(b, 16, stripe_len);
    le64(b, 24, type);
    le32(b, 32, 65536);
    le32(b, 36, 65536);
    le32(b, 40, 4096);
    le16(b, 44, stripes);
    le16(b, 46, sub);
    // Every stripe names device 1 at 1 MiB; the device UUID that ends each 32-byte stripe record
    // stays zero.
    for (uint16_t i = 0; i < stripes; i++) {
        le64(b, 48 + 32 * i, 1);
        le64(b, 56 + 32 * i, 1 << 20);
    }
    return b;
}

// size must be at least 239, since the level is written at byte 238, the last byte of the short
// form. The cases use 239 and 439, which the checker takes, and 300, which it refuses.
bytes root_item(uint32_t size, uint64_t gen = 5, uint8_t level = 0) {
    bytes b(size, 0);
    le64(b, 160, gen);
    le64(b, 176, 1 << 20);
    b[238] = level;
    b.resize(size);
    return b;
}

// Owns the bare handle for the length of one test. Buffers made by leaf() belong to the caller,
// who discards each before the fixture goes out of scope and frees the handle they were allocated
// on.
struct checker_fixture {
    btrfs_fs_handle *fs;
    checker_fixture() { fs = btrfs_fixture::bare_handle(btrfs_fixture::image("single")); }
    ~checker_fixture() { btrfs_fixture::free_bare_handle(fs); }

    // Builds a leaf in memory at 30 MiB, which is the block 31457280 named in the expected
    // reports. Items are laid out in the order given, without sorting, so a case can put keys in
    // the wrong order. With written false the header flags are zero and the checker skips the item
    // checks.
    extent_buffer *leaf(uint64_t owner, const std::vector<item> &items, bool written = true) {
        extent_buffer *eb = alloc_private_extent_buffer(fs, 30 << 20, fs->nodesize);
        btrfs_set_header_bytenr(eb, eb->start);
        btrfs_set_header_owner(eb, owner);
        btrfs_set_header_flags(eb, written ? btrfs_header_flag_written | (uint64_t(1) << 56) : 0);
        btrfs_set_header_nritems(eb, uint32_t(items.size()));
        // Item data fills the leaf from its end downwards while the item records grow from the
        // header up. With 16 KiB nodes the data area is 16283 bytes, so a first item of 160 bytes
        // gets offset 16123, and each later item ends where the one before it starts.
        uint32_t end = btrfs_leaf_data_size(fs->nodesize);
        for (size_t i = 0; i < items.size(); i++) {
            disk_key d;
            cpu_key_to_disk(&d, &items[i].key);
            btrfs_set_item_key(eb, &d, int(i));
            end -= uint32_t(items[i].data.size());
            btrfs_set_item_offset(eb, int(i), end);
            btrfs_set_item_size(eb, int(i), uint32_t(items[i].data.size()));
            // Item offsets count from the end of the header, whereas the copy takes an offset from
            // the start of the block, hence the header size is added.
            copy_to_extent_buffer(eb, items[i].data.data(), btrfs_header_size + end, items[i].data.size());
        }
        return eb;
    }
};

// One row of the leaf table. The items come from a function so that a row can assemble its bytes
// in several steps, and they are built only when the row runs.
struct leaf_case {
    const char *what;
    uint64_t owner;
    std::function<std::vector<item>()> items;
    // The value check_tree_leaf returns, a positive code for the kind of rule broken or 0 for a
    // clean leaf; it is not an errno.
    int status;
    const char *report;  // substring of the first line, "" for a clean leaf
};

constexpr uint64_t fs_tree = btrfs_fs_tree_objectid;
constexpr uint8_t dir_type_file = 1;

}  // namespace

// Each row breaks one rule and keeps the rest of its leaf sound enough to reach that rule, since
// the report must match as well as the status. Status 8 covers many item rules, so there the text
// is what tells them apart.
TEST(BtrfsTreeChecker, LeafRules) {
    const tree_key ino = {257, btrfs_inode_item_key, 0};
    const leaf_case cases[] = {
        {"empty fs tree", fs_tree, [] { return std::vector<item>{}; }, 1, "invalid root, root 5 must never be empty"},
        {"empty extent tree", 2, [] { return std::vector<item>{}; }, 1, "invalid root, root 2 must never be empty"},
        {"empty leaf of owner 0", 0, [] { return std::vector<item>{}; }, 9, "invalid owner, root 0 is not defined"},
        {"empty csum tree", 7, [] { return std::vector<item>{}; }, 0, ""},
        {"first key zero", fs_tree, [] { return std::vector<item>{{{0, 0, 0}, bytes(4)}}; }, 3,
         "bad key order, prev (0 0 0) current (0 0 0)"},
        {"keys descending", fs_tree,
         [&] { return std::vector<item>{{{258, 1, 0}, inode_item(0100644)}, {ino, inode_item(0100644)}}; }, 3,
         "bad key order, prev (258 1 0) current (257 1 0)"},
        {"inode mode", fs_tree, [&] { return std::vector<item>{{ino, inode_item(0170644)}}; }, 8,
         "invalid mode: has 0170000 expect valid S_IF* bit(s)"},
        {"directory nlink", fs_tree, [&] { return std::vector<item>{{ino, inode_item(040755, 2)}}; }, 8,
         "invalid nlink: has 2 expect no more than 1 for dir"},
        {"inode generation", fs_tree, [&] { return std::vector<item>{{ino, inode_item(0100644, 1, 1000)}}; }, 8,
         "invalid inode generation: has 1000 expect (0, 8]"},
        {"inode incompat flags", fs_tree,
         [&] { return std::vector<item>{{ino, inode_item(0100644, 1, 5, 0x40000000)}}; }, 8,
         "unknown incompat flags detected: 0x40000000"},
        {"inode objectid", fs_tree, [] { return std::vector<item>{{{100, 1, 0}, inode_item(0100644)}}; }, 8,
         "invalid key objectid: has 100 expect 6 or [256, 18446744073709551360] or 18446744073709551604"},
        {"file extent offset", fs_tree,
         [] { return std::vector<item>{{{257, 108, 100}, file_extent(1, 1 << 20, 4096, 4096, 4096)}}; }, 8,
         "unaligned file_offset for file extent, have 100 should be aligned to 4096"},
        {"inline ram bytes", fs_tree,
         [] {
             // The item is 21 header bytes plus 40 of data, 61 in all, while ram_bytes claims 50.
             // Uncompressed inline data must be exactly that long, so the checker expects 21 + 50
             // = 71.
             bytes b = file_extent(0, 0, 0, 0, 50);
             b.resize(21 + 40);
             return std::vector<item>{{{257, 108, 0}, b}};
         },
         8, "invalid ram_bytes for uncompressed inline extent, have 61 expect 71"},
        {"regular extent size", fs_tree,
         [] {
             // A sound 53-byte extent padded to 60, so that only the item size is wrong.
             bytes b = file_extent(1, 1 << 20, 4096, 4096, 4096);
             b.resize(60);
             return std::vector<item>{{{257, 108, 0}, b}};
         },
         8, "invalid item size for reg/prealloc file extent, have 60 expect 53"},
        {"file extents overlap", fs_tree,
         [] {
             // The first extent covers file bytes 0 to 8192 and the second starts at 4096. Both
             // are aligned and valid alone; the fault shows only when neighbours are compared.
             return std::vector<item>{{{257, 108, 0}, file_extent(1, 1 << 20, 8192, 8192, 8192)},
                                      {{257, 108, 4096}, file_extent(1, 2 << 20, 4096, 4096, 4096)}};
         },
         8, "file extent end range (8192) goes beyond start offset (4096) of the next file extent"},
        {"file extent type", fs_tree, [] { return std::vector<item>{{{257, 108, 0}, file_extent(3, 0, 0, 0, 0)}}; },
         8, "invalid type for file extent, have 3 expect range [0, 2]"},
        {"dir hash", fs_tree,
         [] { return std::vector<item>{{{256, 84, 12345}, dir_entry({257, 1, 0}, dir_type_file, "name")}}; }, 8,
         "name hash mismatch with key"},
        {"dir xattr type", fs_tree,
         [] {
             // The key offset holds the true hash of the name, so the hash rule passes and the
             // entry type 8 is what gets refused.
             std::string n = "x";
             return std::vector<item>{{{256, 84, btrfs_name_hash(n.data(), 1)}, dir_entry({257, 1, 0}, 8, n)}};
         },
         8, "xattr dir type found for non-XATTR key"},
        {"dir data len", fs_tree,
         [] {
             // Key type 96 is a directory index, whose offset is a sequence number and not a name
             // hash, so any small number will do. The three data bytes are really present; only an
             // xattr may carry them.
             std::string n = "y";
             return std::vector<item>{{{256, 96, 2}, dir_entry({257, 1, 0}, dir_type_file, n, 3)}};
         },
         8, "dir item with invalid data len, have 3 expect 0"},
        {"good directory item", fs_tree,
         [] {
             std::string n = "fine";
             return std::vector<item>{{{256, 84, btrfs_name_hash(n.data(), 4)}, dir_entry({257, 1, 0}, 1, n)}};
         },
         0, ""},
        {"previous key of another inode", fs_tree,
         [] {
             // The reference is well formed: index 1, name length 1 and the name "a". What is
             // wrong is that it belongs to inode 257 while the item before it belongs to inode
             // 256.
             return std::vector<item>{{{256, 1, 0}, inode_item(040755)}, {{257, 12, 256}, bytes{1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 'a'}}};
         },
         8, "invalid previous key objectid, have 256 expect 257"},
        {"inode ref header", fs_tree,
         [] {
             // The first reference takes 10 header bytes and a 3-byte name, which leaves 5 bytes,
             // too few for the 10-byte header of another.
             bytes b(10 + 3 + 5, 0);
             le16(b, 8, 3);
             return std::vector<item>{{{257, 12, 256}, b}};
         },
         8, "inode_ref_size 10"},
        {"csum item objectid", 7, [] { return std::vector<item>{{{5, 128, 0}, bytes(8)}}; }, 8,
         "invalid key objectid for csum item, have 5 expect 18446744073709551606"},
        {"csum item size", 7, [] { return std::vector<item>{{{uint64_t(-10), 128, 0}, bytes(6)}}; }, 8,
         "unaligned item size for csum item, have 6 should be aligned to 4"},
        {"extent flags", 2, [] { return std::vector<item>{{{1 << 20, 168, 4096}, extent_item(1, 3)}}; }, 8,
         "invalid extent flag, have 0x3 expect 1 bit set in 0x3"},
        {"metadata item level", 2, [] { return std::vector<item>{{{1 << 20, 169, 8}, extent_item(1, 2)}}; }, 8,
         "invalid tree level, have 8 expect [0, 7]"},
        {"inline refs out of order", 2,
         [] {
             // Builds the types 176, 182, 176. Types must not decrease, so the third reference is
             // refused; the count of 3 matches, which keeps the reference total from being the
             // complaint.
             bytes refs = iref(182, 1 << 20);
             bytes first = iref(176, 5);
             first.insert(first.end(), refs.begin(), refs.end());
             bytes late = iref(176, 7);
             first.insert(first.end(), late.begin(), late.end());
             return std::vector<item>{{{1 << 20, 169, 0}, extent_item(3, 2, first)}};
         },
         8, "inline ref out-of-order: has type 176, prev type 182"},
        {"extent refs below inline count", 2,
         [] {
             // Two references of one type with falling offsets, 5 then 4, an order the checker
             // accepts. The item counts only one reference, fewer than the two it holds inline.
             bytes r = iref(176, 5);
             bytes r2 = iref(176, 4);
             r.insert(r.end(), r2.begin(), r2.end());
             return std::vector<item>{{{1 << 20, 169, 0}, extent_item(1, 2, r)}};
         },
         8, "invalid extent refs, have 1 expect >= inline 2"},
        {"owner ref accepted", 2,
         [] { return std::vector<item>{{{1 << 20, 168, 4096}, extent_item(1, 1, iref(172, 5))}}; }, 0, ""},
        {"tree block ref size", 2, [] { return std::vector<item>{{{1 << 20, 176, 5}, bytes(4)}}; }, 8,
         "invalid item size, have 4 expect 0 for key type 176"},
        {"data ref size", 2, [] { return std::vector<item>{{{1 << 20, 178, 5}, bytes(27)}}; }, 8,
         "invalid item size, have 27 expect aligned to 28 for key type 178"},
        {"block group used", 2,
         [] {
             // 1 GiB used in a group whose key gives a length of 8 MiB.
             bytes b(24, 0);
             le64(b, 0, 1 << 30);
             le64(b, 8, 256);
             le64(b, 16, 1);
             return std::vector<item>{{{1 << 20, 192, 8 << 20}, b}};
         },
         8, "invalid block group used, have 1073741824 expect [0, 8388608)"},
        {"block group type", 2,
         [] {
             // Used stays 0, which is valid, and the flags set the data and system bits together,
             // a mix the checker refuses.
             bytes b(24, 0);
             le64(b, 8, 256);
             le64(b, 16, 0x3);
             return std::vector<item>{{{1 << 20, 192, 8 << 20}, b}};
         },
         8, "invalid type, have 0x3 (2 bits set)"},
        {"dev extent overlap", 4,
         [] {
             // Both extents hold the same bytes and differ only in their key offsets. The first
             // runs from 1 MiB for 8 MiB, to 9 MiB, and so covers the start of the second at 2
             // MiB.
             bytes a(48, 0), b(48, 0);
             for (bytes *x : {&a, &b}) {
                 le64(*x, 0, 3);
                 le64(*x, 8, 256);
                 le64(*x, 24, 8 << 20);
             }
             return std::vector<item>{{{1, 204, 1 << 20}, a}, {{1, 204, 2 << 20}, b}};
         },
         8, "dev extent overlap, prev offset 1048576 len 8388608 current offset 2097152"},
        {"dev item devid", 3,
         [] {
             // The item says device 2 while its key offset says device 1; the two must agree.
             bytes b(98, 0);
             le64(b, 0, 2);
             le64(b, 8, 1 << 30);
             return std::vector<item>{{{1, 216, 1}, b}};
         },
         8, "devid mismatch: key has=1 item has=2"},
        {"chunk stripe length", 3,
         [] { return std::vector<item>{{{256, 228, 1 << 20}, chunk_item(8 << 20, 1, 1, 1, 4096)}}; }, 8,
         "invalid chunk stripe length: 4096"},
        {"raid stripe without the feature", 12, [] { return std::vector<item>{{{1 << 20, 230, 4096}, bytes(8)}}; },
         8, "RAID_STRIPE_EXTENT present but RAID_STRIPE_TREE incompat bit unset"},
        {"root item size", 1, [] { return std::vector<item>{{{5, 132, 0}, root_item(300)}}; }, 8,
         "invalid root item size, have 300 expect 439 or 239"},
        {"short root item", 1, [] { return std::vector<item>{{{5, 132, 0}, root_item(239)}}; }, 0, ""},
        {"root item level", 1, [] { return std::vector<item>{{{5, 132, 0}, root_item(439, 5, 8)}}; }, 8,
         "invalid root level, have 8 expect [0, 7]"},
        {"root id 0", 1, [] { return std::vector<item>{{{0, 132, 0}, root_item(439)}}; }, 8, "invalid root id 0"},
        {"reloc root of a non-subvolume", 1,
         [] { return std::vector<item>{{{uint64_t(-8), 132, 2}, root_item(439)}}; }, 8,
         "invalid reloc tree for root 2, root id is not a subvolume tree"},
    };
    // One handle serves all rows, as the leaves are private buffers that are dropped after each
    // row.
    checker_fixture f;
    for (const leaf_case &c : cases) {
        extent_buffer *eb = f.leaf(c.owner, c.items());
        // Capture starts just before the check and ends just after it, because googletest allows
        // only one stderr capture at a time.
        testing::internal::CaptureStderr();
        int status = check_tree_leaf(eb);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(status, c.status) << c.what << ": " << err;
        // An empty report marks a leaf that must pass, and then nothing at all may be printed.
        if (*c.report) {
            // The rule is named on the first line and a dump of the block follows. Searching that
            // line alone keeps a match in the dump from passing the row.
            std::string first = err.substr(0, err.find('\n'));
            EXPECT_NE(first.find(c.report), std::string::npos) << c.what << ": " << first;
            EXPECT_NE(err.find("leaf 31457280 items"), std::string::npos) << c.what << ": the block is printed";
        } else {
            EXPECT_EQ(err, "") << c.what;
        }
        // The wrapper turns every nonzero status into -117 (EUCLEAN). It runs after the capture
        // has ended, so what it prints goes to the test's own stderr.
        EXPECT_EQ(btrfs_check_leaf(eb), c.status ? -117 : 0);
        discard_extent_buffer(eb);
    }
}

// Changes one unwritten leaf step by step. Placement and level are checked even when the written
// flag is clear; the contents of items are not.
TEST(BtrfsTreeChecker, PlacementRulesAndUnwrittenLeaves) {
    checker_fixture f;
    tree_key k = {257, 1, 0};
    // The same kind of bad mode gets status 8 in a written leaf.
    extent_buffer *eb = f.leaf(fs_tree, {{k, inode_item(0170000)}}, false);
    EXPECT_EQ(check_tree_leaf(eb), 0) << "item checks skip leaves not yet written";
    // Moves the data from 16123 to 16115. With its 160 bytes it now ends at 16275, leaving a gap
    // before the end of the data area at 16283.
    btrfs_set_item_offset(eb, 0, btrfs_item_offset(eb, 0) - 8);
    testing::internal::CaptureStderr();
    EXPECT_EQ(check_tree_leaf(eb), 6);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("unexpected item end, have 16275 expect 16283"),
              std::string::npos);
    // Item data reaching down over the item records.
    btrfs_set_item_offset(eb, 0, 0);
    // The size fills the whole data area, so the item ends at 16283 as required and the end check
    // passes. The data then starts at byte 101, right after the header, under the 25-byte item
    // record that ends at 126.
    btrfs_set_item_size(eb, 0, btrfs_leaf_data_size(eb->len));
    testing::internal::CaptureStderr();
    EXPECT_EQ(check_tree_leaf(eb), 6);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("slot overlaps with its data, item end 126 data start 101"),
              std::string::npos);
    // The overlap is still there, yet the status is 4: the level is checked before the items are
    // looked at.
    btrfs_set_header_level(eb, 1);
    testing::internal::CaptureStderr();
    EXPECT_EQ(check_tree_leaf(eb), 4);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("invalid level for leaf, have 1 expect 0"), std::string::npos);
    discard_extent_buffer(eb);
}

// Nodes are judged by check_tree_node, with its own level, pointer and key order rules. As in the
// leaf table, each row is a sound node with one thing changed.
TEST(BtrfsTreeChecker, NodeRules) {
    checker_fixture f;
    // Makes a level 1 node with rising keys (256 1 0), (257 1 0) and so on, and children one MiB
    // apart from 50 MiB, which are aligned and not null. The caller discards the buffer.
    auto node = [&](uint32_t nr, std::function<void(extent_buffer *)> edit) {
        extent_buffer *eb = alloc_private_extent_buffer(f.fs, 40 << 20, f.fs->nodesize);
        btrfs_set_header_bytenr(eb, eb->start);
        btrfs_set_header_level(eb, 1);
        btrfs_set_header_owner(eb, 5);
        btrfs_set_header_nritems(eb, nr);
        for (uint32_t i = 0; i < nr; i++) {
            tree_key k = {256 + i, 1, 0};
            disk_key d;
            cpu_key_to_disk(&d, &k);
            btrfs_set_node_key(eb, &d, int(i));
            btrfs_set_node_blockptr(eb, int(i), (50 + i) << 20);
        }
        // The edit comes last so that it overrides the sound values written above.
        edit(eb);
        return eb;
    };
    struct {
        const char *what;
        uint32_t nr;
        std::function<void(extent_buffer *)> edit;
        int status;
        const char *report;
    } rows[] = {
        {"good node", 3, [](extent_buffer *) {}, 0, ""},
        {"no pointers", 0, [](extent_buffer *) {}, 1, "nritems too small, have 0 expect range [1,493]"},
        {"too many pointers", 494, [](extent_buffer *) {}, 1, "nritems too large, have 494 expect range [1,493]"},
        {"level 0", 2, [](extent_buffer *eb) { btrfs_set_header_level(eb, 0); }, 4, "invalid level for node"},
        {"null pointer", 3, [](extent_buffer *eb) { btrfs_set_node_blockptr(eb, 1, 0); }, 7, "invalid NULL node pointer"},
        {"unaligned pointer", 3, [](extent_buffer *eb) { btrfs_set_node_blockptr(eb, 0, 12345); }, 7,
         "unaligned pointer, have 12345 should be aligned to 4096"},
        {"key order", 3,
         [](extent_buffer *eb) {
             // Slot 1 becomes 999 between 256 and 258. The step from slot 0 still rises, so the
             // first bad pair is slot 1 against slot 2, as the report says.
             tree_key k = {999, 1, 0};
             disk_key d;
             cpu_key_to_disk(&d, &k);
             btrfs_set_node_key(eb, &d, 1);
         },
         3, "bad key order, current (999 1 0) next (258 1 0)"},
    };
    for (const auto &r : rows) {
        extent_buffer *eb = node(r.nr, r.edit);
        testing::internal::CaptureStderr();
        EXPECT_EQ(check_tree_node(eb), r.status) << r.what;
        std::string err = testing::internal::GetCapturedStderr();
        if (*r.report)
            EXPECT_NE(err.find(r.report), std::string::npos) << r.what << ": " << err;
        else
            EXPECT_EQ(err, "") << r.what;
        discard_extent_buffer(eb);
    }
}

// Calls the chunk check directly, so the result is 0 or -117 and not a status code. The generic
// leaf checks never run here.
TEST(BtrfsTreeChecker, ChunkRecords) {
    checker_fixture f;
    // The length row shows that the limit is itself refused: 0xFFFFFFFF0000 is 281474976645120,
    // the very number given as the limit. Two rows share one chunk of type 0x5, data with
    // metadata, and differ only in the mixed feature.
    struct {
        const char *what;
        bytes chunk;
        bool mixed;
        int expect;
        const char *report;
    } rows[] = {
        {"raid10 with sub_stripes 1", chunk_item(8 << 20, 0x40 | 1, 4, 1), false, -117,
         "invalid num_stripes:sub_stripes 4:1 for profile 64"},
        {"raid0 of one stripe", chunk_item(8 << 20, 0x8 | 1, 1), false, 0, ""},
        {"length at the limit", chunk_item(0xFFFFFFFF0000ULL, 1, 1), false, -117,
         "chunk length too large: have 281474976645120 limit 281474976645120"},
        {"system with data", chunk_item(8 << 20, 0x3, 1), false, -117, "system chunk with data or metadata type: 0x3"},
        {"mixed without the feature", chunk_item(8 << 20, 0x5, 1), false, -117, "mixed chunk type in non-mixed mode"},
        {"mixed with the feature", chunk_item(8 << 20, 0x5, 1), true, 0, ""},
        {"remapped without stripes", chunk_item(8 << 20, 0x800 | 1, 0), false, 0, ""},
        {"no stripes", chunk_item(8 << 20, 1, 0), false, -117, "invalid chunk num_stripes, have 0"},
        {"dup of one stripe", chunk_item(8 << 20, 0x20 | 4, 1), false, -117, "invalid chunk num_stripes < ncopies"},
        {"raid5 of one parity", chunk_item(8 << 20, 0x80 | 1, 1), false, -117, "invalid chunk num_stripes == nparity"},
        {"two profiles", chunk_item(8 << 20, 0x30 | 1, 2), false, -117, "invalid chunk profile flag: 0x30"},
        {"unknown type bit", chunk_item(8 << 20, 0x4000 | 1, 1), false, -117, "unrecognized chunk type: 0x4000"},
    };
    // The mixed rule depends on the superblock, so the original flags are kept and each row starts
    // from them; a row with the feature cannot affect the next one.
    uint64_t incompat = sb_u64(f.fs->super_block_copy, sb_off_incompat_flags);
    for (const auto &r : rows) {
        put_le64(f.fs->super_block_copy + sb_off_incompat_flags,
                 r.mixed ? incompat | btrfs_incompat_mixed_groups : incompat);
        extent_buffer *eb = f.leaf(3, {{{256, 228, 1 << 20}, r.chunk}});
        testing::internal::CaptureStderr();
        // The chunk is passed as a byte offset inside the block, together with its logical start.
        // That start must match the key offset of 1 MiB, since the report prints it as
        // chunk_start=1048576.
        int ret = check_chunk_record(eb, btrfs_item_ptr_offset(eb, 0), 1 << 20);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(ret, r.expect) << r.what;
        // For accepted rows only the return value is tested; unlike in the leaf table, printed
        // output would not fail them.
        if (*r.report) {
            EXPECT_NE(err.find("corrupt leaf: root=3 block=31457280 slot=0 chunk_start=1048576, "), std::string::npos)
                << r.what << ": " << err;
            EXPECT_NE(err.find(r.report), std::string::npos) << r.what << ": " << err;
        }
        discard_extent_buffer(eb);
    }
    put_le64(f.fs->super_block_copy + sb_off_incompat_flags, incompat);
}

// Checks a block against what its parent or root says of it: the owner first, then the level and
// first key. One leaf is reused, with its header changed between steps.
TEST(BtrfsTreeChecker, OwnerAndLevelKeyChecks) {
    checker_fixture f;
    // Owner 300 lies in the subvolume range that starts at 256. Subvolumes share blocks with their
    // snapshots, so the owner need not equal the root being read.
    extent_buffer *eb = f.leaf(300, {{{257, 1, 0}, inode_item(0100644)}});
    EXPECT_EQ(check_block_owner(eb, 5), 0) << "a snapshot's block in a subvolume";
    // Root 2 is the extent tree, outside the range a subvolume's blocks may name.
    btrfs_set_header_owner(eb, 2);
    testing::internal::CaptureStderr();
    EXPECT_EQ(check_block_owner(eb, 5), -117);
    EXPECT_NE(testing::internal::GetCapturedStderr().find(
                  "corrupted leaf, root=5 block=31457280 owner mismatch, have 2 expect [256, 18446744073709551360]"),
              std::string::npos);
    // The owner is still 2, which root 5 has just refused; the log tree takes it because its
    // blocks are exempt.
    EXPECT_EQ(check_block_owner(eb, uint64_t(-6)), 0) << "log tree blocks are not checked";
    testing::internal::CaptureStderr();
    EXPECT_EQ(check_block_owner(eb, 7), -117);
    // The text is dropped, but the call is needed to end the capture before the next one starts.
    testing::internal::GetCapturedStderr();
    tree_key want = {257, 1, 0}, other = {258, 1, 0};
    disk_key dw, dother;
    cpu_key_to_disk(&dw, &want);
    cpu_key_to_disk(&dother, &other);
    // Matches the generation 3 passed in each call below, so the level or the key is all that can
    // differ.
    btrfs_set_header_generation(eb, 3);
    EXPECT_EQ(check_block_level_key(eb, 0, &dw, 3), 0);
    testing::internal::CaptureStderr();
    // The key is right and only the level is wrong, which gives -5 (EIO) and not the -117 of the
    // owner check.
    EXPECT_EQ(check_block_level_key(eb, 1, &dw, 3), -5);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("tree level mismatch detected, bytenr=31457280 level "
                                                          "expected=1 has=0"),
              std::string::npos);
    testing::internal::CaptureStderr();
    // Here the level is right and the expected first key is 258 where the leaf has 257. Only a
    // nonzero result is required; the report shows which check failed.
    EXPECT_NE(check_block_level_key(eb, 0, &dother, 3), 0);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("tree first key mismatch detected"), std::string::npos);
    discard_extent_buffer(eb);
}

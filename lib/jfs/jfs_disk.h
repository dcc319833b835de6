// JFS disk helpers: read and write JFS on-disk structures through a stdio
// stream the caller opened. Results are small codes (0 = success) and
// diagnostics go to the standard error stream; nothing here ends the
// program. All on-disk integers are little-endian.
#pragma once

#include <endian.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

// Result codes (errno values, so strerror words them).
constexpr int ujfs_err_inval = 6;        // unknown transfer mode or map inode
constexpr int ujfs_err_aggr_range = 12;  // aggregate inode number above 31
constexpr int ujfs_err_not_mapped = 22;  // logical block not in the extent tree
constexpr int ujfs_err_seek = 25;
constexpr int ujfs_err_write = 29;
constexpr int ujfs_err_read = 30;
constexpr int ujfs_err_zero_count = 87;
constexpr int ujfs_err_corrupt = 117;    // extent-tree slot count or depth out of bounds

constexpr int64_t ujfs_super_primary = 0x8000;
constexpr int64_t ujfs_super_secondary = 0xF000;
constexpr int ujfs_super_io_bytes = 4096;
constexpr int ujfs_super_bytes = 184;
constexpr int64_t ujfs_aggr_inode_table = 0xB000;
constexpr int ujfs_inode_bytes = 512;
constexpr int ujfs_page_bytes = 4096;
constexpr int ujfs_xtree_root_offset = 224;
constexpr int ujfs_xtree_slot_bytes = 16;
// The root inside the 512-byte inode has 18 slots (2 of them the header);
// a 4096-byte node has 256.
constexpr int ujfs_xtree_root_slots = (ujfs_inode_bytes - ujfs_xtree_root_offset) / ujfs_xtree_slot_bytes;
constexpr int ujfs_xtree_node_slots = ujfs_page_bytes / ujfs_xtree_slot_bytes;
static_assert(ujfs_xtree_root_slots == 18 && ujfs_xtree_node_slots == 256);
// A well-formed tree is a handful of levels deep; a deeper descent is a cycle.
constexpr int ujfs_xtree_max_depth = 16;
constexpr uint8_t ujfs_bt_leaf = 0x02;
constexpr uint8_t ujfs_bt_internal = 0x04;
constexpr int64_t ujfs_log_super_offset = 4096;
constexpr int ujfs_log_super_bytes = 2116;
constexpr uint32_t ujfs_log_magic = 0x87654321;

inline uint32_t ujfs_le16(const uint8_t *p) {
    uint16_t v;
    memcpy(&v, p, sizeof v);
    return le16toh(v);
}
inline uint32_t ujfs_le32(const uint8_t *p) {
    uint32_t v;
    memcpy(&v, p, sizeof v);
    return le32toh(v);
}
inline uint64_t ujfs_le64(const uint8_t *p) {
    uint64_t v;
    memcpy(&v, p, sizeof v);
    return le64toh(v);
}
inline void ujfs_put_le32(uint8_t *p, uint32_t v) {
    v = htole32(v);
    memcpy(p, &v, sizeof v);
}

// The super block as the caller keeps it: the first 184 bytes of the copy.
struct ujfs_superblock {
    uint8_t raw[ujfs_super_bytes];
};

inline int32_t ujfs_sb_block_size(const ujfs_superblock *sb) { return int32_t(ujfs_le32(sb->raw + 0x10)); }
inline int16_t ujfs_sb_l2_block_size(const ujfs_superblock *sb) { return int16_t(ujfs_le16(sb->raw + 0x14)); }
inline uint32_t ujfs_sb_flags(const ujfs_superblock *sb) { return ujfs_le32(sb->raw + 0x24); }

// Extent descriptor: 24-bit length, 40-bit block address.
struct ujfs_extent {
    uint32_t length;
    uint64_t address;
};
inline ujfs_extent ujfs_decode_pxd(const uint8_t *p) {
    return {ujfs_le32(p) & 0xFFFFFF, uint64_t(p[3]) << 32 | ujfs_le32(p + 4)};
}
inline ujfs_extent ujfs_sb_log_extent(const ujfs_superblock *sb) { return ujfs_decode_pxd(sb->raw + 0x48); }

// Extent-tree entry (slot): logical offset, length, block address.
struct ujfs_xad {
    uint8_t flags;
    int64_t offset;
    int64_t length;
    int64_t address;
};
inline ujfs_xad ujfs_decode_xad(const uint8_t *p) {
    return {p[0], int64_t(uint64_t(p[3]) << 32 | ujfs_le32(p + 4)), int64_t(ujfs_le32(p + 8) & 0xFFFFFF),
            int64_t(uint64_t(p[11]) << 32 | ujfs_le32(p + 12))};
}

struct ujfs_log_superblock {
    uint8_t raw[ujfs_log_super_bytes];
};

// Device access (device.cpp).
int ujfs_device_is_valid(FILE *stream, const struct stat *st);
int ujfs_query_device_size(FILE *stream, int64_t *size_bytes);
int ujfs_rw_diskblocks(FILE *stream, int64_t offset, int32_t count, void *buffer, int mode);
int ujfs_flush_dev(FILE *stream);

// Super blocks (super.cpp).
int ujfs_pow2_in_range(uint32_t value, uint32_t low, uint32_t high);
int ujfs_check_super_magic(const ujfs_superblock *sb);
int ujfs_write_super(FILE *stream, const ujfs_superblock *sb, int primary);
int ujfs_read_super(FILE *stream, ujfs_superblock *sb, int primary);
int ujfs_check_log_super(const ujfs_log_superblock *log);
int ujfs_write_log_super(FILE *stream, const ujfs_log_superblock *log);
int ujfs_read_log_super(FILE *stream, ujfs_log_superblock *log);
int ujfs_log2(int64_t value);

// Extent trees and inodes (inode.cpp).
// Reads one 4096-byte extent-tree node at a byte address into `node`; 0 on
// success. The lookup uses it for every level below the root.
typedef int (*ujfs_node_reader)(FILE *stream, int64_t byte_address, uint8_t *node, void *context);
struct ujfs_xtree_result {
    int code;            // 0 found; ujfs_err_not_mapped; ujfs_err_corrupt; or the failed read's code
    int read_failed;     // 1 when `code` came from reading a child node
    int64_t block;       // found: the mapped block address (address + block - offset)
};
// Searches the extent tree whose root lies in `inode` (512 bytes) for a
// logical block. Slot counts are checked against the node's capacity and the
// descent is bounded, so a damaged or cyclic tree ends with ujfs_err_corrupt.
ujfs_xtree_result ujfs_xtree_lookup(FILE *stream, const uint8_t *inode, int64_t logical_block, int32_t block_size,
                                    ujfs_node_reader read_node, void *context);
int ujfs_rwdaddr(FILE *stream, int64_t *byte_address, const uint8_t *inode, int64_t logical_block, int mode,
                 int32_t block_size);
int ujfs_inode_rw(FILE *stream, uint8_t *buffer, uint32_t inode_number, int mode, int32_t block_size,
                  uint32_t map_inode);

// Console prompts (prompt.cpp).
int ujfs_prompt(const char *text);
int ujfs_more();

// On-disk layout of UFS1/UFS2 as the disk helpers and the UFS module read
// it: super-block and cylinder-group field offsets, little-endian readers
// and the group arithmetic that places a group's blocks. In a group's
// free-fragment map a set bit means the fragment is free.
#pragma once

#include <endian.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

constexpr size_t ufs_buffer_bytes = 65536;
constexpr size_t ufs_super_bytes = 8192;

constexpr int32_t ufs1_magic = 0x00011954;
constexpr int32_t ufs2_magic = 0x19540119;

// Super block fields (offsets from its start; UFS1 and UFS2 share them).
constexpr size_t ufs_sb_sblkno = 0x08;        // i32 super-block copy, fragments from group start
constexpr size_t ufs_sb_cblkno = 0x0C;        // i32 group block, fragments from group start
constexpr size_t ufs_sb_old_cgoffset = 0x18;  // i32 UFS1 stagger offset
constexpr size_t ufs_sb_old_cgmask = 0x1C;    // i32 UFS1 stagger mask
constexpr size_t ufs_sb_old_size = 0x24;      // i32 UFS1 total fragments
constexpr size_t ufs_sb_ncg = 0x2C;           // i32 cylinder groups
constexpr size_t ufs_sb_bsize = 0x30;         // i32 block size, bytes
constexpr size_t ufs_sb_fsize = 0x34;         // i32 fragment size, bytes
constexpr size_t ufs_sb_fsbtodb = 0x64;       // i32 fragments -> device blocks shift
constexpr size_t ufs_sb_id = 0x90;            // 2 x i32
constexpr size_t ufs_sb_fpg = 0xBC;           // i32 fragments per group
constexpr size_t ufs_sb_clean = 0xD1;         // i8, 1 = clean
constexpr size_t ufs_sb_old_flags = 0xD3;     // i8; bit 7: flags live at ufs_sb_flags
constexpr size_t ufs_sb_sblockloc = 0x3E8;    // i64 UFS2 own location, bytes
constexpr size_t ufs_sb_size = 0x438;         // i64 UFS2 total fragments
constexpr size_t ufs_sb_flags = 0x520;        // i32
constexpr size_t ufs_sb_magic = 0x55C;        // i32
static_assert(ufs_sb_magic + 4 <= ufs_super_bytes);

// Cylinder-group block fields.
constexpr size_t ufs_cg_ndblk = 0x14;      // i32 data fragments in the group
constexpr size_t ufs_cg_freeoff = 0x60;    // i32 byte offset of the free-fragment map
static_assert(ufs_cg_freeoff + 4 <= 1376);

constexpr uint8_t ufs_old_flags_extended = 0x80;
constexpr int32_t ufs_flag_unclean = 0x01;
constexpr int32_t ufs_flag_needsfsck = 0x04;

inline uint32_t ufs_get_le32(const uint8_t *p) {
    uint32_t v;
    memcpy(&v, p, sizeof v);
    return le32toh(v);
}
inline int32_t ufs_get_i32(const uint8_t *base, size_t off) { return int32_t(ufs_get_le32(base + off)); }
inline int64_t ufs_get_i64(const uint8_t *base, size_t off) {
    uint64_t v;
    memcpy(&v, base + off, sizeof v);
    return int64_t(le64toh(v));
}
inline void ufs_put_le32(uint8_t *p, uint32_t v) {
    v = htole32(v);
    memcpy(p, &v, sizeof v);
}

// First fragment of group c. UFS1 staggers each group's header by a
// rotating offset (a 32-bit product, as the format defines it); UFS2 does not.
inline int64_t ufs_group_start(const uint8_t *sb, int64_t c) {
    int64_t base = c * int64_t(ufs_get_i32(sb, ufs_sb_fpg));
    if (ufs_get_i32(sb, ufs_sb_magic) == ufs2_magic) return base;
    uint32_t stagger = uint32_t(ufs_get_i32(sb, ufs_sb_old_cgoffset)) *
                       (uint32_t(c) & ~uint32_t(ufs_get_i32(sb, ufs_sb_old_cgmask)));
    return base + int32_t(stagger);
}

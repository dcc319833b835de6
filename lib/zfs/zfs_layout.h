// On-disk layout of a single-vdev ZFS pool as the reader uses it: label
// geometry, block pointer and DVA fields, dnodes, ZAP blocks and space-map
// entries. All these words are little-endian; sizes in block pointers are
// stored as "value - 1" sectors (bytes for embedded pointers).
#pragma once

#include <cstdint>

#include "zfs_endian.h"

// Four 256 KiB labels: L0, L1 at the front, L2, L3 in the last 512 KiB.
constexpr uint64_t zfs_label_bytes = 262144;
constexpr uint64_t zfs_label_nvlist_offset = 16384;
constexpr uint64_t zfs_label_nvlist_bytes = 114688;
constexpr uint64_t zfs_label_ring_offset = 131072;
constexpr uint64_t zfs_label_ring_bytes = 131072;
constexpr int zfs_label_count = 4;
// DVA offsets count from the start of the allocatable area.
constexpr uint64_t zfs_alloc_start = 4194304;
constexpr uint64_t zfs_sector_bytes = 512;

// Uberblock: only its first 216 bytes are kept.
constexpr uint64_t zfs_uberblock_magic = 0x00BAB10C;
constexpr uint64_t zfs_mmp_magic = 0xA11CEA11;
constexpr size_t zfs_uberblock_bytes = 216;
constexpr size_t zfs_ub_txg = 16;
constexpr size_t zfs_ub_timestamp = 32;
constexpr size_t zfs_ub_rootbp = 40;
constexpr size_t zfs_ub_mmp_magic = 176;
constexpr size_t zfs_ub_mmp_config = 192;
static_assert(zfs_ub_rootbp + 128 <= zfs_ub_mmp_magic);
static_assert(zfs_ub_mmp_config + 8 <= zfs_uberblock_bytes);

// Block pointer: 16 little-endian words.
constexpr size_t zfs_blkptr_bytes = 128;
constexpr int zfs_dva_count = 3;
constexpr size_t zfs_embedded_payload_bytes = 112;  // words 0-5, 7-9, 11-15

// Compression numbers the reader handles.
constexpr int zfs_compress_off = 2;
constexpr int zfs_compress_gzip_first = 5;
constexpr int zfs_compress_gzip_last = 13;
constexpr int zfs_compress_lz4 = 15;

inline uint64_t zfs_bp_word(const uint8_t *bp, int word) { return zfs_le64(bp + 8 * word); }
inline uint64_t zfs_bp_props(const uint8_t *bp) { return zfs_bp_word(bp, 6); }

inline uint64_t zfs_dva_asize_bytes(const uint8_t *bp, int dva) { return (zfs_bp_word(bp, 2 * dva) & 0xFFFFFF) * 512; }
// Offset in bytes from the start of the allocatable area; the gang bit falls
// out of the product.
inline uint64_t zfs_dva_offset_bytes(const uint8_t *bp, int dva) { return zfs_bp_word(bp, 2 * dva + 1) * 512; }
inline bool zfs_dva_is_gang(const uint8_t *bp, int dva) { return zfs_bp_word(bp, 2 * dva + 1) >> 63; }
inline bool zfs_dva_is_zero(const uint8_t *bp, int dva) {
    return zfs_bp_word(bp, 2 * dva) == 0 && zfs_bp_word(bp, 2 * dva + 1) == 0;
}
// A vdev number with any of its high 16 bits set is not a usable DVA.
inline bool zfs_dva_vdev_sane(const uint8_t *bp, int dva) { return (zfs_bp_word(bp, 2 * dva) >> 48) == 0; }

inline uint64_t zfs_bp_lsize_bytes(const uint8_t *bp) { return ((zfs_bp_props(bp) & 0xFFFF) + 1) * 512; }
inline uint64_t zfs_bp_psize_bytes(const uint8_t *bp) { return (((zfs_bp_props(bp) >> 16) & 0xFFFF) + 1) * 512; }
inline int zfs_bp_compression(const uint8_t *bp) { return int((zfs_bp_props(bp) >> 32) & 0x7F); }
inline bool zfs_bp_is_embedded(const uint8_t *bp) { return (zfs_bp_props(bp) >> 39) & 1; }
inline int zfs_bp_level(const uint8_t *bp) { return int((zfs_bp_props(bp) >> 56) & 0x1F); }
inline bool zfs_bp_is_encrypted(const uint8_t *bp) { return (zfs_bp_props(bp) >> 61) & 1; }
inline bool zfs_bp_is_little_endian(const uint8_t *bp) { return zfs_bp_props(bp) >> 63; }
inline uint64_t zfs_bp_embedded_lsize(const uint8_t *bp) { return (zfs_bp_props(bp) & 0x1FFFFFF) + 1; }
inline uint64_t zfs_bp_embedded_psize(const uint8_t *bp) { return ((zfs_bp_props(bp) >> 25) & 0x7F) + 1; }

// Dnode: 512 bytes, block pointers from byte 64, bonus buffer after them.
constexpr size_t zfs_dnode_bytes = 512;
constexpr size_t zfs_dn_type = 0;
constexpr size_t zfs_dn_indblkshift = 1;
constexpr size_t zfs_dn_nlevels = 2;
constexpr size_t zfs_dn_nblkptr = 3;
constexpr size_t zfs_dn_bonustype = 4;
constexpr size_t zfs_dn_datablkszsec = 8;
constexpr size_t zfs_dn_bonuslen = 10;
constexpr size_t zfs_dn_maxblkid = 16;
constexpr size_t zfs_dn_blkptr = 64;
constexpr int zfs_dn_max_blkptr = 3;  // what fits in a 512-byte dnode
constexpr int zfs_dn_max_levels = 12;
static_assert(zfs_dn_blkptr + zfs_dn_max_blkptr * zfs_blkptr_bytes <= zfs_dnode_bytes);

inline const uint8_t *zfs_dn_bp(const uint8_t *dnode, int index) {
    return dnode + zfs_dn_blkptr + zfs_blkptr_bytes * index;
}
inline uint64_t zfs_dn_block_bytes(const uint8_t *dnode) { return uint64_t(zfs_le16(dnode + zfs_dn_datablkszsec)) * 512; }

// Space map header in the bonus buffer of a space-map object.
constexpr int zfs_bonus_space_map_header = 7;
constexpr size_t zfs_sm_header_bytes = 24;
constexpr size_t zfs_smh_length = 8;
constexpr size_t zfs_smh_alloc = 16;
constexpr uint64_t zfs_sm_max_length = 17179869184ULL;  // 16 GiB of entries

// ZAP block types and magics.
constexpr uint64_t zfs_zbt_leaf = 0x8000000000000000ULL;
constexpr uint64_t zfs_zbt_header = 0x8000000000000001ULL;
constexpr uint64_t zfs_zbt_micro = 0x8000000000000003ULL;
constexpr uint64_t zfs_zap_magic = 0x2F52AB2ABULL;
constexpr uint32_t zfs_zap_leaf_magic = 0x2AB1EAF;
constexpr size_t zfs_mze_bytes = 64;
constexpr size_t zfs_mze_name_offset = 14;
constexpr size_t zfs_mze_name_bytes = 50;
constexpr size_t zfs_zap_freeblk = 56;
constexpr size_t zfs_zap_flags = 96;
constexpr size_t zfs_leaf_magic_offset = 24;
constexpr size_t zfs_leaf_header_bytes = 48;
constexpr size_t zfs_leaf_chunk_bytes = 24;
constexpr size_t zfs_leaf_array_bytes = 21;
constexpr uint8_t zfs_leaf_entry = 252;
constexpr uint8_t zfs_leaf_array = 251;
constexpr uint16_t zfs_leaf_chain_end = 0xFFFF;
constexpr uint64_t zfs_zap_max_blocks = 1048576;
constexpr uint64_t zfs_zap_max_block_bytes = 16777216;
constexpr uint32_t zfs_zap_max_name_bytes = 1032;

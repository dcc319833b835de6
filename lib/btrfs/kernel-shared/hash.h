// Hashes that key Btrfs items: the directory-name hash (the offset of
// DIR_ITEM and XATTR_ITEM keys) and the extent data back-reference hash (the
// offset of keyed EXTENT_DATA_REF items and the order of inline ones).
#pragma once

#include <cstdint>

// Raw CRC-32C seeded 0xFFFFFFFE over the name, no final inversion.
uint64_t btrfs_name_hash(const void *name, uint32_t len);
// (crc(root) << 31) XOR crc(crc(objectid), offset), each number taken as 8
// little-endian bytes and each CRC seeded 0xFFFFFFFF.
uint64_t data_ref_hash(uint64_t root, uint64_t objectid, uint64_t offset);
inline uint64_t extent_data_ref_hash(uint64_t root, uint64_t objectid, uint64_t offset) {
    return data_ref_hash(root, objectid, offset);
}

// Explicit-endian loads for the ZFS pool reader. Block pointers, dnodes, ZAP
// headers and space maps are little-endian; packed name-value lists and
// fat-ZAP integer values are big-endian. Every field goes through these.
#pragma once

#include <cstdint>
#include <cstring>

inline uint16_t zfs_le16(const uint8_t *p) { return uint16_t(p[0] | (p[1] << 8)); }

inline uint32_t zfs_le32(const uint8_t *p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

inline uint64_t zfs_le64(const uint8_t *p) { return uint64_t(zfs_le32(p)) | uint64_t(zfs_le32(p + 4)) << 32; }

inline uint32_t zfs_be32(const uint8_t *p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

inline uint64_t zfs_be64(const uint8_t *p) { return uint64_t(zfs_be32(p)) << 32 | zfs_be32(p + 4); }

// Explicit little-endian loads and stores for the VMFS volume library. Every
// on-disk integer of a VMFS volume is little-endian and goes through these,
// whatever the host's byte order.
#pragma once

#include <cstdint>

inline uint16_t vmfs_le16(const uint8_t *p) { return uint16_t(p[0] | (p[1] << 8)); }

inline uint32_t vmfs_le32(const uint8_t *p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

inline uint64_t vmfs_le64(const uint8_t *p) { return uint64_t(vmfs_le32(p)) | uint64_t(vmfs_le32(p + 4)) << 32; }

inline void vmfs_put_le32(uint8_t *p, uint32_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}

inline void vmfs_put_le64(uint8_t *p, uint64_t v) {
    vmfs_put_le32(p, uint32_t(v));
    vmfs_put_le32(p + 4, uint32_t(v >> 32));
}

// Explicit little-endian loads and stores for the VMFS volume library. Every
// on-disk integer of a VMFS volume is little-endian and goes through these,
// whatever the host's byte order.
#pragma once

#include <endian.h>

#include <cstdint>
#include <cstring>

inline uint16_t vmfs_le16(const uint8_t *p) {
    uint16_t v;
    memcpy(&v, p, sizeof v);
    return le16toh(v);
}
inline uint32_t vmfs_le32(const uint8_t *p) {
    uint32_t v;
    memcpy(&v, p, sizeof v);
    return le32toh(v);
}
inline uint64_t vmfs_le64(const uint8_t *p) {
    uint64_t v;
    memcpy(&v, p, sizeof v);
    return le64toh(v);
}
inline void vmfs_put_le32(uint8_t *p, uint32_t v) {
    v = htole32(v);
    memcpy(p, &v, sizeof v);
}
inline void vmfs_put_le64(uint8_t *p, uint64_t v) {
    v = htole64(v);
    memcpy(p, &v, sizeof v);
}

// Explicit-endian loads for the ZFS pool reader. Block pointers, dnodes, ZAP
// headers and space maps are little-endian; packed name-value lists and
// fat-ZAP integer values are big-endian. Every field goes through these.
#pragma once

#include <endian.h>

#include <cstdint>
#include <cstring>

inline uint16_t zfs_le16(const uint8_t *p) {
    uint16_t v;
    memcpy(&v, p, sizeof v);
    return le16toh(v);
}
inline uint32_t zfs_le32(const uint8_t *p) {
    uint32_t v;
    memcpy(&v, p, sizeof v);
    return le32toh(v);
}
inline uint64_t zfs_le64(const uint8_t *p) {
    uint64_t v;
    memcpy(&v, p, sizeof v);
    return le64toh(v);
}
inline uint32_t zfs_be32(const uint8_t *p) {
    uint32_t v;
    memcpy(&v, p, sizeof v);
    return be32toh(v);
}
inline uint64_t zfs_be64(const uint8_t *p) {
    uint64_t v;
    memcpy(&v, p, sizeof v);
    return be64toh(v);
}

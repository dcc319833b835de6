// Reads of on-disk integers for the filesystem modules: unaligned loads from
// a byte buffer, converted from the disk's byte order with glibc's
// <endian.h>. One set for every module, so no module carries its own.
#pragma once

#include <endian.h>

#include <cstdint>
#include <cstring>

inline uint16_t get_le16(const void *p) {
    uint16_t v;
    memcpy(&v, p, sizeof v);
    return le16toh(v);
}
inline uint32_t get_le32(const void *p) {
    uint32_t v;
    memcpy(&v, p, sizeof v);
    return le32toh(v);
}
inline uint64_t get_le64(const void *p) {
    uint64_t v;
    memcpy(&v, p, sizeof v);
    return le64toh(v);
}
inline uint16_t get_be16(const void *p) {
    uint16_t v;
    memcpy(&v, p, sizeof v);
    return be16toh(v);
}
inline uint32_t get_be32(const void *p) {
    uint32_t v;
    memcpy(&v, p, sizeof v);
    return be32toh(v);
}
inline uint64_t get_be64(const void *p) {
    uint64_t v;
    memcpy(&v, p, sizeof v);
    return be64toh(v);
}

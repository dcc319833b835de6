// Little-endian loads and stores for on-disk Btrfs integers. Every field of
// a super block, tree block or item body goes through these (or through the
// bounds-checked extent buffer accessors built on them), never through a
// struct overlay: many fields sit at odd offsets, hence the copies. SHA-256
// alone reads and writes its words big-endian.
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
inline void put_le16(void *p, uint16_t v) {
    v = htole16(v);
    memcpy(p, &v, sizeof v);
}
inline void put_le32(void *p, uint32_t v) {
    v = htole32(v);
    memcpy(p, &v, sizeof v);
}
inline void put_le64(void *p, uint64_t v) {
    v = htole64(v);
    memcpy(p, &v, sizeof v);
}
inline uint32_t get_be32(const void *p) {
    uint32_t v;
    memcpy(&v, p, sizeof v);
    return be32toh(v);
}
inline void put_be32(void *p, uint32_t v) {
    v = htobe32(v);
    memcpy(p, &v, sizeof v);
}

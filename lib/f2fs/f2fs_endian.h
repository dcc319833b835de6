// Little-endian integer fields of the F2FS on-disk records. Every multi-byte
// integer on an F2FS volume is little-endian; a record member of type le16,
// le32 or le64 is a byte array read and written only through get()/set(),
// so records have alignment 1 and their layout is exactly the disk's.
#pragma once

#include <endian.h>

#include <cstdint>
#include <cstring>

inline uint16_t get_le16(const uint8_t *p) {
    uint16_t v;
    memcpy(&v, p, sizeof v);
    return le16toh(v);
}
inline uint32_t get_le32(const uint8_t *p) {
    uint32_t v;
    memcpy(&v, p, sizeof v);
    return le32toh(v);
}
inline uint64_t get_le64(const uint8_t *p) {
    uint64_t v;
    memcpy(&v, p, sizeof v);
    return le64toh(v);
}
inline void put_le16(uint8_t *p, uint16_t v) {
    v = htole16(v);
    memcpy(p, &v, sizeof v);
}
inline void put_le32(uint8_t *p, uint32_t v) {
    v = htole32(v);
    memcpy(p, &v, sizeof v);
}
inline void put_le64(uint8_t *p, uint64_t v) {
    v = htole64(v);
    memcpy(p, &v, sizeof v);
}

struct le16 {
    uint8_t b[2];
    uint16_t get() const { return get_le16(b); }
    void set(uint16_t v) { put_le16(b, v); }
};
struct le32 {
    uint8_t b[4];
    uint32_t get() const { return get_le32(b); }
    void set(uint32_t v) { put_le32(b, v); }
};
struct le64 {
    uint8_t b[8];
    uint64_t get() const { return get_le64(b); }
    void set(uint64_t v) { put_le64(b, v); }
};
static_assert(sizeof(le16) == 2 && alignof(le16) == 1);
static_assert(sizeof(le32) == 4 && alignof(le32) == 1);
static_assert(sizeof(le64) == 8 && alignof(le64) == 1);

// Little-endian integer fields of the F2FS on-disk records. Every multi-byte
// integer on an F2FS volume is little-endian; a record member of type le16,
// le32 or le64 is a byte array read and written only through get()/set(),
// so records have alignment 1 and their layout is exactly the disk's.
#pragma once

#include <cstdint>

inline uint16_t get_le16(const uint8_t *p) { return uint16_t(p[0] | (p[1] << 8)); }
inline uint32_t get_le32(const uint8_t *p) {
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
inline uint64_t get_le64(const uint8_t *p) { return uint64_t(get_le32(p)) | (uint64_t(get_le32(p + 4)) << 32); }
inline void put_le16(uint8_t *p, uint16_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}
inline void put_le32(uint8_t *p, uint32_t v) {
    for (int i = 0; i < 4; i++) p[i] = uint8_t(v >> (8 * i));
}
inline void put_le64(uint8_t *p, uint64_t v) {
    put_le32(p, uint32_t(v));
    put_le32(p + 4, uint32_t(v >> 32));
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

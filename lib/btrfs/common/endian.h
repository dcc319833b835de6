// Little-endian loads and stores for on-disk Btrfs integers. Every field of
// a super block, tree block or item body goes through these (or through the
// bounds-checked extent buffer accessors built on them), never through a
// struct overlay: many fields sit at odd offsets.
#pragma once

#include <cstdint>
#include <cstring>

inline uint16_t get_le16(const void *p) {
    const uint8_t *b = static_cast<const uint8_t *>(p);
    return uint16_t(b[0] | (b[1] << 8));
}

inline uint32_t get_le32(const void *p) {
    const uint8_t *b = static_cast<const uint8_t *>(p);
    return uint32_t(b[0]) | (uint32_t(b[1]) << 8) | (uint32_t(b[2]) << 16) | (uint32_t(b[3]) << 24);
}

inline uint64_t get_le64(const void *p) {
    return uint64_t(get_le32(p)) | (uint64_t(get_le32(static_cast<const uint8_t *>(p) + 4)) << 32);
}

inline void put_le16(void *p, uint16_t v) {
    uint8_t *b = static_cast<uint8_t *>(p);
    b[0] = uint8_t(v);
    b[1] = uint8_t(v >> 8);
}

inline void put_le32(void *p, uint32_t v) {
    uint8_t *b = static_cast<uint8_t *>(p);
    for (int i = 0; i < 4; i++) b[i] = uint8_t(v >> (8 * i));
}

inline void put_le64(void *p, uint64_t v) {
    uint8_t *b = static_cast<uint8_t *>(p);
    for (int i = 0; i < 8; i++) b[i] = uint8_t(v >> (8 * i));
}

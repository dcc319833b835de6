// Shared vocabulary of the XFS metadata library: fixed-width on-disk integer
// wrappers (XFS metadata is big-endian, CRC fields little-endian), the error
// numbers the library returns (always negated), failure locations and the
// library's program name. Every other file of lib/xfs includes this one.
#pragma once

#include <endian.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>

// Error numbers, returned negated (-117 corrupt metadata, -74 bad checksum).
constexpr int EFSCORRUPTED = EUCLEAN;  // 117
constexpr int EFSBADCRC = EBADMSG;     // 74

// A failure location names the check that refused a structure; 0 is "sound".
// Each use of xfs_this_address yields the address of a private static byte,
// distinct per use, which prints with "%p" like a code address would.
using xfs_failaddr_t = const void *;
#define xfs_this_address ([]() -> xfs_failaddr_t { static const char site = 0; return &site; }())

// The library's program name, the first "%s" of its messages ("xfslib").
extern const char *xfslib_progname;

// Unaligned loads and stores of on-disk integers in the disk's byte order.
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
inline void put_be16(void *p, uint16_t v) {
    v = htobe16(v);
    memcpy(p, &v, sizeof v);
}
inline void put_be32(void *p, uint32_t v) {
    v = htobe32(v);
    memcpy(p, &v, sizeof v);
}
inline void put_be64(void *p, uint64_t v) {
    v = htobe64(v);
    memcpy(p, &v, sizeof v);
}
inline uint32_t get_le32(const void *p) {
    uint32_t v;
    memcpy(&v, p, sizeof v);
    return le32toh(v);
}
inline void put_le32(void *p, uint32_t v) {
    v = htole32(v);
    memcpy(p, &v, sizeof v);
}

// Big-endian fields of on-disk records. They hold raw bytes, so records made
// of them have no padding and their offsets can be pinned by static_assert.
struct xfs_be16 {
    uint8_t raw[2];
    uint16_t get() const { return get_be16(raw); }
    void set(uint16_t v) { put_be16(raw, v); }
};
struct xfs_be32 {
    uint8_t raw[4];
    uint32_t get() const { return get_be32(raw); }
    void set(uint32_t v) { put_be32(raw, v); }
};
struct xfs_be64 {
    uint8_t raw[8];
    uint64_t get() const { return get_be64(raw); }
    void set(uint64_t v) { put_be64(raw, v); }
};
static_assert(sizeof(xfs_be16) == 2 && sizeof(xfs_be32) == 4 && sizeof(xfs_be64) == 8);

// Disk addresses count 512-byte units from the start of a device.
using xfs_daddr_t = int64_t;
constexpr int xfs_bb_shift = 9;
constexpr xfs_daddr_t xfs_buf_daddr_null = -1;

// Null values of the pointer forms.
constexpr uint32_t nullagblock = 0xFFFFFFFFu;
constexpr uint64_t nullfsblock = ~uint64_t(0);
constexpr uint64_t nullfsino = ~uint64_t(0);

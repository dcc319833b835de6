// Reads of on-disk integers for the filesystem modules: unaligned loads from
// a byte buffer, converted from the disk's byte order with glibc's
// <endian.h>. One set for every module, so no module carries its own.
#pragma once

#include <endian.h>

#include <cstdint>
#include <cstring>

// The bytes at p as they lie, without an alignment requirement.
template <typename T>
inline T load_bytes(const void *p) {
    T v;
    memcpy(&v, p, sizeof v);
    return v;
}

inline uint16_t get_le16(const void *p) { return le16toh(load_bytes<uint16_t>(p)); }
inline uint32_t get_le32(const void *p) { return le32toh(load_bytes<uint32_t>(p)); }
inline uint64_t get_le64(const void *p) { return le64toh(load_bytes<uint64_t>(p)); }
inline uint16_t get_be16(const void *p) { return be16toh(load_bytes<uint16_t>(p)); }
inline uint32_t get_be32(const void *p) { return be32toh(load_bytes<uint32_t>(p)); }
inline uint64_t get_be64(const void *p) { return be64toh(load_bytes<uint64_t>(p)); }

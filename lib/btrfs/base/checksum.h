// The four Btrfs checksum types (super block field csum_type), their digest
// functions and the dispatch by type. A stored checksum is 32 bytes, of which
// the type's digest size counts; the rest is zero.
#pragma once

#include <cstddef>
#include <cstdint>

enum btrfs_csum_type : uint16_t {
    btrfs_csum_crc32 = 0,
    btrfs_csum_xxhash = 1,
    btrfs_csum_sha256 = 2,
    btrfs_csum_blake2 = 3,
};

constexpr int btrfs_csum_size = 32;  // room for any type's digest

int csum_crc32c(const uint8_t *data, uint32_t length, uint8_t *out);
int csum_xxhash64(const uint8_t *data, size_t length, uint8_t *out);
int csum_sha256(const uint8_t *data, uint32_t length, uint8_t *out);
int csum_blake2b(const uint8_t *data, size_t length, uint8_t *out);

// Clears 32 bytes of out and writes the digest of the type; -1 after
// "ERROR: unknown csum type: %d" for any other type.
int csum_by_type(int type, const uint8_t *data, uint8_t *out, size_t length);
inline int compute_csum(int type, const uint8_t *data, uint8_t *out, size_t length) {
    return csum_by_type(type, data, out, length);
}

// The type table: size, name and driver name (the name where none).
int csum_type_count();
int csum_type_size(int type);
const char *csum_type_name(int type);
const char *csum_type_driver(int type);

// Names of the service interface.
inline int crc32c_digest(const uint8_t *d, uint32_t n, uint8_t *o) { return csum_crc32c(d, n, o); }
inline int xxhash64_digest(const uint8_t *d, size_t n, uint8_t *o) { return csum_xxhash64(d, n, o); }
inline int sha256_digest(const uint8_t *d, uint32_t n, uint8_t *o) { return csum_sha256(d, n, o); }
inline int blake2b_digest(const uint8_t *d, size_t n, uint8_t *o) { return csum_blake2b(d, n, o); }

// Digest functions by checksum type. CRC-32C and XXH64 values are stored
// little-endian; SHA-256 and BLAKE2b in their standards' byte order. All
// state lives on the stack: every tree block read is checksummed.
#include "checksum.h"

#include <xxhash.h>

#include <cstdio>
#include <cstring>

#include "blake2b.h"
#include "crc32c.h"
#include "endian.h"
#include "sha256.h"

// Maps a checksum type number to its size, names and digest function. The table serves the
// lookups, which answer an unknown type with 0 or an empty string, while csum_by_type picks the
// function with its own switch. A new type therefore needs an enum value, a table row at that
// index and a case.
struct csum_type_row {
    uint16_t size;
    char name[10];
    char driver[12];
};

// Indexed by btrfs_csum_type, so the rows must keep the order of the enum.
static const csum_type_row csum_types[] = {
    {4, "crc32c", ""},
    {8, "xxhash64", ""},
    {32, "sha256", ""},
    {32, "blake2b", "blake2b-256"},
};
static constexpr int csum_type_rows = sizeof csum_types / sizeof csum_types[0];

int csum_type_count() { return csum_type_rows; }

int csum_type_size(int type) { return type >= 0 && type < csum_type_rows ? csum_types[type].size : 0; }

const char *csum_type_name(int type) { return type >= 0 && type < csum_type_rows ? csum_types[type].name : ""; }

const char *csum_type_driver(int type) {
    if (type < 0 || type >= csum_type_rows) return "";
    // An empty driver falls back on the name: type 0 gives "crc32c", type 3 "blake2b-256".
    return csum_types[type].driver[0] ? csum_types[type].driver : csum_types[type].name;
}

int csum_crc32c(const uint8_t *data, uint32_t length, uint8_t *out) {
    // The all-ones start and the final inversion are applied here, around crc32c_extend.
    put_le32(out, ~crc32c_extend(0xFFFFFFFF, data, length));
    return 0;
}

int csum_xxhash64(const uint8_t *data, size_t length, uint8_t *out) {
    put_le64(out, XXH64(data, length, 0));
    return 0;
}

int csum_sha256(const uint8_t *data, uint32_t length, uint8_t *out) {
    sha256_context ctx;
    sha256_reset(&ctx);
    sha256_input(&ctx, data, length);
    sha256_result(&ctx, out);
    return 0;
}

int csum_blake2b(const uint8_t *data, size_t length, uint8_t *out) {
    blake2b_state s;
    // The results are ignored because a length of 32 is within range and equals the room passed to
    // the final call.
    blake2b_init(&s, 32);
    blake2b_update(&s, data, length);
    blake2b_final(&s, out, 32);
    return 0;
}

int csum_by_type(int type, const uint8_t *data, uint8_t *out, size_t length) {
    // out needs 32 bytes of room even for CRC-32C, which fills 4 and leaves 28 zeros. An unknown
    // type leaves it zeroed.
    memset(out, 0, btrfs_csum_size);
    switch (type) {
    case btrfs_csum_crc32: return csum_crc32c(data, uint32_t(length), out);
    case btrfs_csum_xxhash: return csum_xxhash64(data, length, out);
    case btrfs_csum_sha256: return csum_sha256(data, uint32_t(length), out);
    case btrfs_csum_blake2: return csum_blake2b(data, length, out);
    default: fprintf(stderr, "ERROR: unknown csum type: %d\n", type); return -1;
    }
}

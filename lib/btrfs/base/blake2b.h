// BLAKE2b (RFC 7693): unkeyed and keyed hashing with a digest length of 1 to
// 64 bytes. Btrfs uses the 32-byte digest; the length is part of the
// parameter block, so a truncated 64-byte digest would be a different value.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr int blake2b_block_bytes = 128;
constexpr int blake2b_out_bytes = 64;
constexpr int blake2b_key_bytes = 64;

struct blake2b_state {
    uint64_t h[8];
    uint64_t t[2];
    uint64_t f[2];
    uint8_t buf[blake2b_block_bytes];
    size_t buflen;
    size_t outlen;
    uint8_t last_node;
};

int blake2b_init(blake2b_state *s, size_t outlen);
int blake2b_init_key(blake2b_state *s, size_t outlen, const void *key, size_t keylen);
int blake2b_update(blake2b_state *s, const void *in, size_t inlen);
int blake2b_final(blake2b_state *s, void *out, size_t outlen);
void blake2b_select_compression();

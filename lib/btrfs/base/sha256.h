// SHA-256 and SHA-224 (FIPS 180-4) with the reference context interface:
// reset, input, final bits, result. Each call returns a state code; once a
// code other than success is recorded every later call returns it.
#pragma once

#include <cstdint>

enum sha_state_code { sha_success = 0, sha_null = 1, sha_input_too_long = 2, sha_state_error = 3, sha_bad_param = 4 };

constexpr int sha256_block_bytes = 64;
constexpr int sha256_digest_bytes = 32;
constexpr int sha224_digest_bytes = 28;

struct sha256_context {
    uint32_t intermediate_hash[8];
    uint32_t length_high;  // message length in bits
    uint32_t length_low;
    int16_t block_index;
    uint8_t block[sha256_block_bytes];
    int computed;
    int corrupted;
};

int sha256_reset(sha256_context *ctx);
int sha224_reset(sha256_context *ctx);
int sha256_input(sha256_context *ctx, const uint8_t *bytes, unsigned int length);
int sha256_final_bits(sha256_context *ctx, uint8_t bits, unsigned int bit_count);
int sha256_result(sha256_context *ctx, uint8_t digest[sha256_digest_bytes]);
int sha224_result(sha256_context *ctx, uint8_t digest[sha224_digest_bytes]);
void sha256_select_compression();

// SHA-256/224 over 64-byte blocks; the block compression is called through a
// binding so that a faster routine could replace it.
#include "sha256.h"

#include <cstring>

#include "endian.h"

// Computes SHA-256 and SHA-224 digests of data fed in pieces. A context is reset, given bytes in
// as many calls as needed, optionally closed with up to seven extra bits, and then read out; the
// readout pads and finishes the message if that has not happened yet. Input gathers in a 64-byte
// buffer, and each full buffer is mixed into eight hash words. An error stays in the context and
// makes the result calls fail until the next reset. The table holds the standard round constants.
static constexpr uint32_t k256[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

static constexpr uint32_t h256[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                     0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
static constexpr uint32_t h224[8] = {0xc1059ed8, 0x367cd507, 0x3070dd17, 0xf70e5939,
                                     0xffc00b31, 0x68581511, 0x64f98fa7, 0xbefa4fa4};

// n must be 1 to 31: at 0 the left shift would be by 32 bits, which C++ leaves undefined.
static inline uint32_t rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

static void sha256_compress_portable(uint32_t h[8], const uint8_t block[64]) {
    uint32_t w[64];
    for (int t = 0; t < 16; t++) w[t] = get_be32(block + 4 * t);
    // Each further word mixes four earlier ones, the nearest 2 back and the oldest 16 back, so the
    // loop must run upwards.
    for (int t = 16; t < 64; t++) {
        uint32_t s0 = rotr(w[t - 15], 7) ^ rotr(w[t - 15], 18) ^ (w[t - 15] >> 3);
        uint32_t s1 = rotr(w[t - 2], 17) ^ rotr(w[t - 2], 19) ^ (w[t - 2] >> 10);
        w[t] = w[t - 16] + s0 + w[t - 7] + s1;
    }
    uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], hh = h[7];
    for (int t = 0; t < 64; t++) {
        uint32_t t1 = hh + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + k256[t] + w[t];
        uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
        // The words move along one place, starting from hh, so that each copy reads a value not
        // yet overwritten. t1 and t2 were taken from the old words above.
        hh = g;
        g = f;
        f = e;
        e = d + t1;
        d = c;
        c = b;
        b = a;
        a = t1 + t2;
    }
    h[0] += a;
    h[1] += b;
    h[2] += c;
    h[3] += d;
    h[4] += e;
    h[5] += f;
    h[6] += g;
    h[7] += hh;
}

static void (*sha256_compress)(uint32_t[8], const uint8_t[64]) = sha256_compress_portable;

void sha256_select_compression() { sha256_compress = sha256_compress_portable; }

static int reset_with(sha256_context *ctx, const uint32_t init[8]) {
    if (!ctx) return sha_null;
    // Clears counts, flags and an old error as well. The context does not note which start values
    // it got, so sha224_reset must be paired with sha224_result, and sha256_reset with
    // sha256_result.
    memset(ctx, 0, sizeof *ctx);
    memcpy(ctx->intermediate_hash, init, sizeof ctx->intermediate_hash);
    return sha_success;
}

int sha256_reset(sha256_context *ctx) { return reset_with(ctx, h256); }
int sha224_reset(sha256_context *ctx) { return reset_with(ctx, h224); }

static void process_block(sha256_context *ctx) {
    sha256_compress(ctx->intermediate_hash, ctx->block);
    ctx->block_index = 0;
}

// Adds length bits to the 64-bit message length; records overflow.
static void add_length(sha256_context *ctx, uint32_t bits) {
    uint32_t old = ctx->length_low;
    ctx->length_low += bits;
    // An unsigned sum smaller than before has wrapped: 0xFFFFFFF8 + 16 gives 8, and the carry goes
    // to the high word. If that wraps to 0 too, the length no longer fits in 64 bits.
    if (ctx->length_low < old && ++ctx->length_high == 0) ctx->corrupted = sha_input_too_long;
}

int sha256_input(sha256_context *ctx, const uint8_t *bytes, unsigned int length) {
    if (!ctx) return sha_null;
    if (!length) return sha_success;
    if (!bytes) return sha_null;
    // The padding has already been hashed, so more data cannot be added. Storing the error makes a
    // later result call fail too.
    if (ctx->computed) return ctx->corrupted = sha_state_error;
    if (ctx->corrupted) return ctx->corrupted;
    while (length && !ctx->corrupted) {
        // A full block is processed at once, so block_index is below 64 here and room is at least
        // 1. 100 bytes given to an empty buffer go in as 64, which complete a block, and 36 that
        // wait.
        unsigned int room = sha256_block_bytes - ctx->block_index;
        unsigned int n = length < room ? length : room;
        memcpy(ctx->block + ctx->block_index, bytes, n);
        ctx->block_index = int16_t(ctx->block_index + n);
        add_length(ctx, n * 8);
        bytes += n;
        length -= n;
        if (ctx->block_index == sha256_block_bytes) process_block(ctx);
    }
    return ctx->corrupted;
}

static void pad_message(sha256_context *ctx, uint8_t pad_byte) {
    // The pad byte and the 8-byte length must fit behind the data. With 55 bytes buffered they
    // just do, 55 + 1 + 8 = 64; from 56 on, this block is filled up with zeros and the length goes
    // into an extra one.
    if (ctx->block_index >= sha256_block_bytes - 8) {
        ctx->block[ctx->block_index++] = pad_byte;
        while (ctx->block_index < sha256_block_bytes) ctx->block[ctx->block_index++] = 0;
        process_block(ctx);
    } else {
        ctx->block[ctx->block_index++] = pad_byte;
    }
    while (ctx->block_index < sha256_block_bytes - 8) ctx->block[ctx->block_index++] = 0;
    put_be32(ctx->block + 56, ctx->length_high);
    put_be32(ctx->block + 60, ctx->length_low);
    process_block(ctx);
}

static void finalize(sha256_context *ctx, uint8_t pad_byte) {
    pad_message(ctx, pad_byte);
    // Wipes leftover message bytes. The hash words stay, so the result can be read more than once.
    memset(ctx->block, 0, sizeof ctx->block);
    ctx->length_high = ctx->length_low = 0;
    ctx->computed = 1;
}

int sha256_final_bits(sha256_context *ctx, uint8_t bits, unsigned int bit_count) {
    static const uint8_t masks[8] = {0x00, 0x80, 0xC0, 0xE0, 0xF0, 0xF8, 0xFC, 0xFE};
    static const uint8_t marks[8] = {0x80, 0x40, 0x20, 0x10, 0x08, 0x04, 0x02, 0x01};
    if (!ctx) return sha_null;
    if (!bit_count) return sha_success;
    if (ctx->corrupted) return ctx->corrupted;
    if (ctx->computed) return ctx->corrupted = sha_state_error;
    if (bit_count >= 8) return ctx->corrupted = sha_bad_param;
    add_length(ctx, bit_count);
    // The bits count from the top of the byte, and the mark sets the one right after them. For
    // bits 0xB5 and a count of 3, 0xB5 & 0xE0 is 0xA0, and the mark 0x10 makes the pad byte 0xB0.
    finalize(ctx, uint8_t((bits & masks[bit_count]) | marks[bit_count]));
    return ctx->corrupted;
}

static int result_n(sha256_context *ctx, uint8_t *digest, int bytes) {
    if (!ctx || !digest) return sha_null;
    if (ctx->corrupted) return ctx->corrupted;
    // 0x80 is the single one bit that starts the padding when the message ends on a whole byte.
    if (!ctx->computed) finalize(ctx, 0x80);
    uint8_t full[32];
    for (int i = 0; i < 8; i++) put_be32(full + 4 * i, ctx->intermediate_hash[i]);
    // SHA-224 uses the same eight words but keeps just the first 28 bytes, hence the full-size
    // buffer before the copy.
    memcpy(digest, full, size_t(bytes));
    return sha_success;
}

int sha256_result(sha256_context *ctx, uint8_t digest[sha256_digest_bytes]) {
    return result_n(ctx, digest, sha256_digest_bytes);
}

int sha224_result(sha256_context *ctx, uint8_t digest[sha224_digest_bytes]) {
    return result_n(ctx, digest, sha224_digest_bytes);
}

// BLAKE2b compression and the streaming interface. The last block waits in
// the buffer until the final step so that it can carry the last-block flag.
#include "blake2b.h"

#include <cstring>

#include "endian.h"

// Hashes a message in 128-byte blocks, each mixed into the eight chaining words h. An init call
// sets h from these constants and the lengths, updates gather bytes in buf and compress what is
// surely not the last block, and the final call pads, flags and compresses the rest. The byte
// counter t must be advanced before each compression, because the compression mixes it in. A state
// takes one init, then updates, then one final.
static constexpr uint64_t blake2b_iv[8] = {0x6a09e667f3bcc908ULL, 0xbb67ae8584caa73bULL, 0x3c6ef372fe94f82bULL,
                                           0xa54ff53a5f1d36f1ULL, 0x510e527fade682d1ULL, 0x9b05688c2b3e6c1fULL,
                                           0x1f83d9abfb41bd6bULL, 0x5be0cd19137e2179ULL};

// Row r gives the order in which round r takes the message words. Rows 10 and 11 repeat rows 0 and
// 1, so the twelve rounds index the table without a modulo.
static constexpr uint8_t sigma[12][16] = {
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}, {14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3},
    {11, 8, 12, 0, 5, 2, 15, 13, 10, 14, 3, 6, 7, 1, 9, 4}, {7, 9, 3, 1, 13, 12, 11, 14, 2, 6, 5, 10, 4, 0, 15, 8},
    {9, 0, 5, 7, 2, 4, 10, 15, 14, 1, 11, 12, 6, 8, 3, 13}, {2, 12, 6, 10, 0, 11, 8, 3, 4, 13, 7, 5, 15, 14, 1, 9},
    {12, 5, 1, 15, 14, 13, 4, 10, 0, 7, 6, 3, 9, 2, 8, 11}, {13, 11, 7, 14, 12, 1, 3, 9, 5, 0, 15, 4, 8, 6, 2, 10},
    {6, 15, 14, 9, 11, 3, 0, 8, 12, 2, 13, 7, 1, 4, 10, 5}, {10, 2, 8, 4, 7, 6, 1, 5, 15, 11, 9, 14, 3, 12, 13, 0},
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}, {14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3}};

// n must stay within 1 to 63; 0 would shift by 64, which is undefined.
static inline uint64_t rotr64(uint64_t x, int n) { return (x >> n) | (x << (64 - n)); }

static void blake2b_compress_portable(blake2b_state *s, const uint8_t block[blake2b_block_bytes]) {
    uint64_t m[16], v[16];
    for (int i = 0; i < 16; i++) m[i] = get_le64(block + 8 * i);
    for (int i = 0; i < 8; i++) v[i] = s->h[i];
    v[8] = blake2b_iv[0];
    v[9] = blake2b_iv[1];
    v[10] = blake2b_iv[2];
    v[11] = blake2b_iv[3];
    // The counter and flags enter here, so equal blocks at different offsets, or one that is last
    // and one that is not, compress differently.
    v[12] = blake2b_iv[4] ^ s->t[0];
    v[13] = blake2b_iv[5] ^ s->t[1];
    v[14] = blake2b_iv[6] ^ s->f[0];
    v[15] = blake2b_iv[7] ^ s->f[1];
    // Mixes two message words into four state words; in round 1, i = 0 takes m[14] and m[10].
    auto g = [&](int r, int i, int a, int b, int c, int d) {
        v[a] = v[a] + v[b] + m[sigma[r][2 * i]];
        v[d] = rotr64(v[d] ^ v[a], 32);
        v[c] = v[c] + v[d];
        v[b] = rotr64(v[b] ^ v[c], 24);
        v[a] = v[a] + v[b] + m[sigma[r][2 * i + 1]];
        v[d] = rotr64(v[d] ^ v[a], 16);
        v[c] = v[c] + v[d];
        v[b] = rotr64(v[b] ^ v[c], 63);
    };
    for (int r = 0; r < 12; r++) {
        g(r, 0, 0, 4, 8, 12);
        g(r, 1, 1, 5, 9, 13);
        g(r, 2, 2, 6, 10, 14);
        g(r, 3, 3, 7, 11, 15);
        // The first four calls mix the columns of the 4x4 state, these four its diagonals, so a
        // change spreads across columns.
        g(r, 4, 0, 5, 10, 15);
        g(r, 5, 1, 6, 11, 12);
        g(r, 6, 2, 7, 8, 13);
        g(r, 7, 3, 4, 9, 14);
    }
    for (int i = 0; i < 8; i++) s->h[i] ^= v[i] ^ v[i + 8];
}

// Starts on the portable routine, so hashing works before any selection call.
static void (*blake2b_compress)(blake2b_state *, const uint8_t *) = blake2b_compress_portable;

void blake2b_select_compression() { blake2b_compress = blake2b_compress_portable; }

static void increment_counter(blake2b_state *s, uint64_t inc) {
    s->t[0] += inc;
    // A wrapped sum is smaller than what was added: 2^64 - 64 plus 128 leaves 64, which carries 1
    // into the high word.
    s->t[1] += (s->t[0] < inc);
}

static void init_param(blake2b_state *s, size_t outlen, size_t keylen) {
    // Also clears last_node, so a caller that wants it must set it after init. For a 32-byte
    // unkeyed digest the word mixed into h[0] below is 0x01010020.
    memset(s, 0, sizeof *s);
    for (int i = 0; i < 8; i++) s->h[i] = blake2b_iv[i];
    // Parameter block word 0: digest length, key length, fanout 1, depth 1.
    s->h[0] ^= uint64_t(outlen) | (uint64_t(keylen) << 8) | (uint64_t(1) << 16) | (uint64_t(1) << 24);
    s->outlen = outlen;
}

int blake2b_init(blake2b_state *s, size_t outlen) {
    if (!outlen || outlen > blake2b_out_bytes) return -1;
    init_param(s, outlen, 0);
    return 0;
}

int blake2b_init_key(blake2b_state *s, size_t outlen, const void *key, size_t keylen) {
    if (!outlen || outlen > blake2b_out_bytes || !key || !keylen || keylen > blake2b_key_bytes) return -1;
    init_param(s, outlen, keylen);
    uint8_t block[blake2b_block_bytes] = {};
    memcpy(block, key, keylen);
    // The key, padded with zeros, counts as a full first block. It stays in the buffer, so with an
    // empty message it is compressed as the last block.
    blake2b_update(s, block, blake2b_block_bytes);
    memset(block, 0, sizeof block);
    // Tells the compiler that the memory is read, so it can't drop the clearing of the key copy as
    // a dead store.
    asm volatile("" : : "r"(block) : "memory");
    return 0;
}

int blake2b_update(blake2b_state *s, const void *in_v, size_t inlen) {
    const uint8_t *in = static_cast<const uint8_t *>(in_v);
    if (!inlen) return 0;
    size_t left = s->buflen, fill = blake2b_block_bytes - left;
    // Strictly greater, so an exactly full buffer waits. 256 bytes into an empty state compress
    // the first 128 and keep the other 128 for the final step.
    if (inlen > fill) {
        s->buflen = 0;
        memcpy(s->buf + left, in, fill);
        increment_counter(s, blake2b_block_bytes);
        blake2b_compress(s, s->buf);
        in += fill;
        inlen -= fill;
        while (inlen > blake2b_block_bytes) {
            increment_counter(s, blake2b_block_bytes);
            blake2b_compress(s, in);
            in += blake2b_block_bytes;
            inlen -= blake2b_block_bytes;
        }
    }
    memcpy(s->buf + s->buflen, in, inlen);
    s->buflen += inlen;
    return 0;
}

int blake2b_final(blake2b_state *s, void *out, size_t outlen) {
    // outlen is the room at out; the length given at init is what gets written. A set f[0] marks a
    // finished state, so a second final fails.
    if (!out || outlen < s->outlen || s->f[0] != 0) return -1;
    // Counts the message bytes alone, before the zero padding is added.
    increment_counter(s, s->buflen);
    s->f[0] = ~uint64_t(0);
    if (s->last_node) s->f[1] = ~uint64_t(0);
    memset(s->buf + s->buflen, 0, blake2b_block_bytes - s->buflen);
    blake2b_compress(s, s->buf);
    uint8_t buffer[blake2b_out_bytes];
    for (int i = 0; i < 8; i++) put_le64(buffer + 8 * i, s->h[i]);
    memcpy(out, buffer, s->outlen);
    memset(buffer, 0, sizeof buffer);
    asm volatile("" : : "r"(buffer) : "memory");
    return 0;
}

// CRC-32C: a 256-entry table routine and the SSE4.2 crc32 instruction
// routine. The accelerated routine is bound only by the selection and only
// used for 8-byte aligned buffers; other buffers take the table loop.
#include "crc32c.h"

#include <nmmintrin.h>

#include <cstring>

#include "blake2b.h"
#include "cpu-features.h"
#include "sha256.h"

static constexpr uint32_t crc32c_poly = 0x82F63B78;

struct crc32c_table_t {
    uint32_t v[256];
    constexpr crc32c_table_t() : v() {
        for (uint32_t i = 0; i < 256; i++) {
            uint32_t c = i;
            for (int k = 0; k < 8; k++) c = (c & 1) ? (c >> 1) ^ crc32c_poly : c >> 1;
            v[i] = c;
        }
    }
};
static constexpr crc32c_table_t crc32c_table;

uint32_t crc32c_table_update(uint32_t crc, const uint8_t *p, uint32_t length) {
    while (length--) crc = crc32c_table.v[(crc ^ *p++) & 0xFF] ^ (crc >> 8);
    return crc;
}

__attribute__((target("sse4.2"))) uint32_t crc32c_sse42_update(uint32_t crc, const uint8_t *p, uint32_t length) {
    uint64_t c = crc;
    for (uint32_t n = length / 8; n; n--, p += 8) {
        uint64_t w;
        memcpy(&w, p, 8);
        c = _mm_crc32_u64(c, w);
    }
    uint32_t c32 = uint32_t(c);
    for (uint32_t n = length % 8; n; n--) c32 = _mm_crc32_u8(c32, *p++);
    return c32;
}

static uint32_t (*crc32c_update_bound)(uint32_t, const uint8_t *, uint32_t) = crc32c_table_update;

uint32_t crc32c_extend(uint32_t seed, const void *data, uint32_t length) {
    const uint8_t *p = static_cast<const uint8_t *>(data);
    if ((reinterpret_cast<uintptr_t>(p) & 7) == 0) return crc32c_update_bound(seed, p, length);
    return crc32c_table_update(seed, p, length);
}

void csum_select_implementations() {
    // No carry-less multiplication routine is built; the instruction routine
    // serves processors with SSE4.2.
    crc32c_update_bound = (cpu_flags & cpu_sse42) ? crc32c_sse42_update : crc32c_table_update;
    sha256_select_compression();
    blake2b_select_compression();
}

// Logarithms, byte scans and the 32-bit-word bitmap routines of the XFS
// library (bit n is in word n / 32 at bit n mod 32, least significant first).
#include "xfs_util.h"

int xfs_log2_roundup(uint32_t v) {
    int n = 0;
    while (n < 32 && (uint64_t(1) << n) < v) n++;
    return n;
}

// Largest n with 2^n < v; -1 for 0 and 1.
int xfs_log2_rounddown(uint64_t v) {
    for (int n = 63; n >= 0; n--)
        if ((uint64_t(1) << n) < v) return n;
    return -1;
}

int xfs_high_bit32(uint32_t v) { return v ? 31 - __builtin_clz(v) : -1; }

int xfs_high_bit64(uint64_t v) { return v ? 63 - __builtin_clzll(v) : 0; }

const void *memchr_not(const void *p, int byte, size_t len) {
    const uint8_t *b = static_cast<const uint8_t *>(p);
    for (size_t i = 0; i < len; i++)
        if (b[i] != uint8_t(byte)) return b + i;
    return nullptr;
}

bool xfs_bitmap_empty(const uint32_t *map, unsigned size) {
    for (unsigned i = 0; i < size; i++)
        if (map[i]) return false;
    return true;
}

static bool bit_is_set(const uint32_t *map, unsigned bit) {
    return (map[bit >> 5] >> (bit & 31)) & 1;
}

int xfs_contig_bits(const uint32_t *map, unsigned size, unsigned start) {
    unsigned end = size * 32, n = 0;
    for (unsigned b = start; b < end && bit_is_set(map, b); b++) n++;
    return int(n);
}

int xfs_next_bit(const uint32_t *map, unsigned size, unsigned start) {
    unsigned end = size * 32;
    for (unsigned b = start; b < end; b++) {
        if ((b & 31) == 0 && map[b >> 5] == 0) {
            b += 31;
            continue;
        }
        if (bit_is_set(map, b)) return int(b);
    }
    return -1;
}

// Searches and counts over byte bitmaps; the single-bit routines are inline
// in f2fs_bits.h.
#include "f2fs_bits.h"

#include <array>

// Counts set bits through a table built at compile time, and finds the next set or clear bit by
// scanning bytes from a starting offset.
static constexpr std::array<uint8_t, 256> make_popcount() {
    std::array<uint8_t, 256> t{};
    // Half of `i` is already filled in: for 13 (binary 1101), 1 + t[6] = 1 + 2 = 3.
    for (int i = 0; i < 256; i++) t[i] = uint8_t((i & 1) + t[i / 2]);
    return t;
}
static constexpr std::array<uint8_t, 256> popcount_table = make_popcount();
int bits_in_byte(uint8_t b) { return popcount_table[b]; }

uint64_t f2fs_count_bits(const uint8_t *addr, uint64_t bytes) {
    uint64_t sum = 0;
    for (uint64_t i = 0; i < bytes; i++) sum += popcount_table[addr[i]];
    return sum;
}

// An `invert` of 0xFF turns clear bits into set ones, so one scan serves both searches.
static uint64_t find_next_bit_inner(const uint8_t *addr, uint64_t size, uint64_t offset, uint8_t invert) {
    if (!size || offset >= size) return size;
    uint8_t tmp = addr[offset / 8] ^ invert;
    // Drops bits before the start: offset 11 masks byte 1 with 0xF8.
    tmp &= uint8_t(0xFF << (offset % 8));
    offset &= ~uint64_t(7);
    while (!tmp) {
        offset += 8;
        if (offset >= size) return size;
        tmp = addr[offset / 8] ^ invert;
    }
    uint64_t found = offset + uint64_t(__builtin_ctz(tmp));
    // The last byte may hold bits past the end: with `size` 10, a hit at 12 returns 10.
    return found < size ? found : size;
}

uint64_t find_next_bit_le(const uint8_t *addr, uint64_t size, uint64_t offset) {
    return find_next_bit_inner(addr, size, offset, 0);
}

uint64_t find_next_zero_bit_le(const uint8_t *addr, uint64_t size, uint64_t offset) {
    return find_next_bit_inner(addr, size, offset, 0xFF);
}

int log_base_2(uint32_t num) {
    if (num == 0 || (num & (num - 1)) != 0) return -1;
    int ret = 0;
    while (num >>= 1) ret++;
    return ret;
}

// Bit routines in the two orders of the format: most significant bit first
// (SIT valid maps, NAT and free-nid bitmaps, the checker's area bitmaps:
// bit n is bit 7 - n % 8 of byte n / 8) and least significant bit first
// (dentry slot maps: bit n is bit n % 8 of byte n / 8).
#pragma once

#include <cstdint>

inline int f2fs_test_bit(uint64_t nr, const uint8_t *addr) {
    return (addr[nr >> 3] >> (7 - (nr & 7))) & 1;
}
inline int f2fs_set_bit(uint64_t nr, uint8_t *addr) {
    uint8_t mask = uint8_t(1 << (7 - (nr & 7)));
    int old = addr[nr >> 3] & mask;
    addr[nr >> 3] |= mask;
    return old;
}
inline int f2fs_clear_bit(uint64_t nr, uint8_t *addr) {
    uint8_t mask = uint8_t(1 << (7 - (nr & 7)));
    int old = addr[nr >> 3] & mask;
    addr[nr >> 3] &= uint8_t(~mask);
    return old;
}

inline int test_bit_le(uint64_t nr, const uint8_t *addr) { return addr[nr >> 3] & (1 << (nr & 7)); }
inline int test_and_set_bit_le(uint64_t nr, uint8_t *addr) {
    int old = addr[nr >> 3] & (1 << (nr & 7));
    addr[nr >> 3] |= uint8_t(1 << (nr & 7));
    return old;
}
inline int test_and_clear_bit_le(uint64_t nr, uint8_t *addr) {
    int old = addr[nr >> 3] & (1 << (nr & 7));
    addr[nr >> 3] &= uint8_t(~(1 << (nr & 7)));
    return old;
}

// First set (clear) bit at or after `offset`, least significant bit first;
// `size` when there is none.
uint64_t find_next_bit_le(const uint8_t *addr, uint64_t size, uint64_t offset);
uint64_t find_next_zero_bit_le(const uint8_t *addr, uint64_t size, uint64_t offset);

int bits_in_byte(uint8_t b);
// Set bits in the first `bytes` bytes.
uint64_t f2fs_count_bits(const uint8_t *addr, uint64_t bytes);

// The bit index of a power of two; -1 for 0 and for other values.
int log_base_2(uint32_t num);

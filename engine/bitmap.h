// The used-block bitmap: bit n of the array is block n (bit n mod 64 of word
// n / 64, least significant bit first). The words are little-endian in
// memory, so the first ceil(totalblock / 8) bytes are the image's BIT bitmap.
// Bits at or beyond totalblock carry no meaning; every count stops there.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>

[[noreturn]] void bitmap_out_of_boundary(const char *verb, uint64_t block, uint64_t total);

// -1 without a bitmap; 1 set, 0 clear. An index beyond the bound ends the
// program at once (status 1), also under the force option.
inline int qv_test_bit(uint64_t block, const uint64_t *bitmap, uint64_t total) {
    if (!bitmap) return -1;
    if (block >= total) bitmap_out_of_boundary("test", block, total);
    return (bitmap[block >> 6] >> (block & 63)) & 1;
}

inline void qv_set_bit(uint64_t block, uint64_t *bitmap, uint64_t total) {
    if (!bitmap) return;
    if (block >= total) bitmap_out_of_boundary("set", block, total);
    bitmap[block >> 6] |= uint64_t(1) << (block & 63);
}

inline void qv_clear_bit(uint64_t block, uint64_t *bitmap, uint64_t total) {
    if (!bitmap) return;
    if (block >= total) bitmap_out_of_boundary("clear", block, total);
    bitmap[block >> 6] &= ~(uint64_t(1) << (block & 63));
}

// A zeroed array for `totalblock` bits; null when the word count would overflow.
uint64_t *block_bitmap_alloc(uint64_t totalblock);

// Set bits among 0 .. total-1.
uint64_t bitmap_count_set(const uint64_t *bitmap, uint64_t total);
// The first block at or after `from` (below `total`) whose bit equals `value`,
// or `total` when there is none. Scans a word at a time.
uint64_t bitmap_next(const uint64_t *bitmap, uint64_t from, uint64_t total, bool value);
// Sets bits first .. first+count-1 (bounds checked like qv_set_bit).
void bitmap_set_range(uint64_t *bitmap, uint64_t first, uint64_t count, uint64_t total);
// Clears bits first .. first+count-1 (bounds checked like qv_clear_bit).
void bitmap_clear_range(uint64_t *bitmap, uint64_t first, uint64_t count, uint64_t total);
// Sets (used) or clears every word of the array for `total` bits, the bits
// past `total` in the last word included: the image's BIT bitmap stores the
// last byte as it is, so a module that starts from "all used" has always
// left those bits set, and the image bytes keep them.
void bitmap_fill(uint64_t *bitmap, uint64_t total, bool used);

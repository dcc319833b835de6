// Used-block bitmap helpers shared by the engine and the modules: allocation,
// counting and word-at-a-time scans for the copy roads.
#include "bitmap.h"

#include <bit>
#include <cstring>

#include "fs_info.h"

module_settings_t module_settings;

void bitmap_out_of_boundary(const char *verb, uint64_t block, uint64_t total) {
    // Straight to standard output and out: a module marking past the bound
    // has misread its metadata and nothing it built can be trusted.
    printf("%s block %lu out of boundary(%llu)\n", verb, (unsigned long)block, (unsigned long long)total);
    fflush(stdout);
    exit(1);
}

uint64_t *block_bitmap_alloc(uint64_t totalblock) {
    if (totalblock > UINT64_MAX - 64) return nullptr;
    uint64_t words = (totalblock + 63) / 64;
    return static_cast<uint64_t *>(calloc(words ? words : 1, sizeof(uint64_t)));
}

uint64_t bitmap_count_set(const uint64_t *bitmap, uint64_t total) {
    uint64_t full = total / 64, count = 0;
    for (uint64_t w = 0; w < full; w++) count += std::popcount(bitmap[w]);
    if (total % 64) count += std::popcount(bitmap[full] & ((uint64_t(1) << (total % 64)) - 1));
    return count;
}

uint64_t bitmap_next(const uint64_t *bitmap, uint64_t from, uint64_t total, bool value) {
    if (from >= total) return total;
    uint64_t w = from / 64;
    uint64_t word = value ? bitmap[w] : ~bitmap[w];
    word &= ~uint64_t(0) << (from % 64);
    uint64_t words = (total + 63) / 64;
    while (!word) {
        if (++w >= words) return total;
        word = value ? bitmap[w] : ~bitmap[w];
    }
    uint64_t found = w * 64 + std::countr_zero(word);
    return found < total ? found : total;
}

void bitmap_set_range(uint64_t *bitmap, uint64_t first, uint64_t count, uint64_t total) {
    if (!count) return;
    // The first block at or past the bound is the one reported, as setting
    // the blocks one by one would.
    if (first >= total || count > total - first) bitmap_out_of_boundary("set", first >= total ? first : total, total);
    uint64_t end = first + count;
    while (first < end && first % 64) qv_set_bit(first++, bitmap, total);
    while (end - first >= 64) {
        bitmap[first / 64] = ~uint64_t(0);
        first += 64;
    }
    while (first < end) qv_set_bit(first++, bitmap, total);
}

void bitmap_clear_range(uint64_t *bitmap, uint64_t first, uint64_t count, uint64_t total) {
    if (!count) return;
    if (first >= total || count > total - first)
        bitmap_out_of_boundary("clear", first >= total ? first : total, total);
    uint64_t end = first + count;
    while (first < end && first % 64) qv_clear_bit(first++, bitmap, total);
    while (end - first >= 64) {
        bitmap[first / 64] = 0;
        first += 64;
    }
    while (first < end) qv_clear_bit(first++, bitmap, total);
}

void bitmap_fill(uint64_t *bitmap, uint64_t total, bool used) {
    if (!bitmap || total > UINT64_MAX - 63) return;
    memset(bitmap, used ? 0xFF : 0, (total + 63) / 64 * sizeof(uint64_t));
}

void fs_info_init(fs_info *facts) { *facts = fs_info{}; }

void recount_used_blocks(fs_info *facts, const uint64_t *bitmap) {
    facts->usedblocks = bitmap ? bitmap_count_set(bitmap, facts->totalblock) : facts->totalblock;
}

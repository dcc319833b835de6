// The checksums an image's data stream carries after every group of blocks,
// and the plain CRC-32 register update used for the header and bitmap CRCs.
// Stored byte orders are part of the image format: the CRC register as it
// stands (no final inversion), XXH64 little-endian, XXH128 low half then
// high half, each little-endian. One running checksum at a time.
#pragma once

#include <cstdint>

struct image_settings;

constexpr int checksum_none = 0x00;
constexpr int checksum_crc32 = 0x20;
constexpr int checksum_crc32_0001 = 0xFF;  // version 1 images only
constexpr int checksum_xxh64 = 0x30;
constexpr int checksum_xxh128 = 0x31;
constexpr int checksum_max_size = 16;

uint32_t checksum_size_of(int mode, int debug);  // fatal on an unknown mode
const char *checksum_mode_name(int mode);
void checksum_init(int mode, unsigned char *buf, int debug);
void checksum_update(unsigned char *buf, const void *data, int64_t length);
void checksum_final(unsigned char *buf);
void checksum_free();
char *checksum_to_hex(const void *data, uint32_t length);  // caller frees
// Whole groups in `blocks` blocks (no road calls it: unreached.cpp).
uint64_t checksum_group_count(uint64_t blocks, const image_settings *settings);

// CRC-32 of the reflected polynomial 0xEDB88320, register starting at
// 0xFFFFFFFF, never inverted at the end ("abc" stores 3D BE DB CA).
void crc32_init(uint32_t *reg);
uint32_t crc32_update(uint32_t reg, const void *data, uint64_t length);
extern uint32_t crc32_table[256];

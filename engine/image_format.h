// The image file: a header, the used-block bitmap, then the used blocks in
// block order with a checksum after every group. Version 2 is written;
// versions 1 and 2 are read. Every integer of the image is little-endian.
//
// Version 2 header (110 bytes): magic[16] "quorvalin-image\0", tool_version[14],
// "0002", u16 0xC0DE, fs[16], device_size, totalblock, superBlockUsedBlocks,
// usedblocks (u64 each), block_size u32, the 18-byte settings record, u32 CRC
// of bytes 0-105. Version 1 header (4160 bytes): magic[15], fs[15], "0001",
// pad[2], i32 block_size, device_size, totalblock, usedblocks, 4096 zeros.
#pragma once

#include <cstdint>

#include "fs_info.h"
#include "options.h"

constexpr char image_magic[] = "quorvalin-image";
constexpr int image_magic_bytes = 15;
constexpr int image_head_bytes = 110;
constexpr int image_v1_head_bytes = 4160;
constexpr uint16_t image_byte_order_mark = 0xC0DE;
constexpr uint64_t image_max_block_size = 67108864;           // 2^26
constexpr uint64_t image_max_totalblock = 8796093022208ULL;   // 2^43
constexpr char image_v1_bitmap_magic[] = "BiTmAgIc";
constexpr int image_version_text_bytes = 4;

enum bitmap_mode { bitmap_none = 0, bitmap_bit = 1, bitmap_byte = 8 };

struct __attribute__((packed)) image_settings {
    uint32_t settings_size;
    uint16_t image_version;
    uint16_t platform_bits;
    uint16_t checksum_mode;
    uint16_t checksum_size;
    uint32_t blocks_per_checksum;
    uint8_t reseed_checksum;
    uint8_t bitmap_mode;
};
static_assert(sizeof(image_settings) == 18);

// The version 2 head kept after reading, for the image report.
struct image_head {
    char magic[16];
    char tool_version[15];  // 14 bytes from the image, always NUL terminated here
    char format_version[5];
    uint16_t byte_order_mark;
};

// Byte offsets of the version 2 header.
namespace v2 {
constexpr int magic = 0, tool_version = 16, format_version = 30, bom = 34, fs = 36,
              device_size = 52, totalblock = 60, super_used = 68, usedblocks = 76,
              block_size = 84, settings = 88, header_crc = 106;
constexpr int tool_version_bytes = 14, fs_bytes = 16;
}  // namespace v2
namespace v1 {
constexpr int magic = 0, fs = 15, format_version = 30, block_size = 36, device_size = 40,
              totalblock = 48, usedblocks = 56;
constexpr int fs_bytes = 15;
}  // namespace v1

void image_header_init(unsigned char header[image_head_bytes]);
void image_settings_init(image_settings *s);
// Called by no program (unreached.cpp). The version 1 header: magic, fs (at
// most 15 bytes, NUL padded), "0001", zeros; no program writes version 1
// images, tests build them with it. The second version 2 initialiser
// leaves the platform bits and the grouping.
void image_header_v1_init(unsigned char header[image_v1_head_bytes], const char *fs);
void image_settings_init_v2(image_settings *s);
void image_settings_v1(image_settings *s);
int platform_bits();

// The descriptor is passed by pointer, as the callers pass it; it is never
// changed here.
void write_image_header(int *fd, tool_options *o, fs_info facts, image_settings settings);
void read_image_header(int *fd, tool_options *o, image_head *head, fs_info *facts,
                       image_settings *settings);
void write_image_bitmap(int *fd, const uint64_t *bitmap, tool_options *o, fs_info facts,
                        image_settings settings);
void read_image_bitmap(int *fd, uint64_t *bitmap, tool_options options, fs_info facts,
                       image_settings settings);
// Refuses an image file too short to hold the bitmap its header declares,
// before anything is sized by that declaration. Streams are not checked.
bool check_image_bitmap_size(int *fd, tool_options *o, const fs_info *facts, const image_settings *settings);
// Whether a version 2 header of these facts passes the checks of
// read_image_header: block size 1 to 2^26, used blocks within the total,
// total within 2^43, and a device size within one block of totalblock ×
// block_size (the last block may be partial).
bool image_facts_valid(const fs_info &facts);
uint64_t bitmap_bytes(const fs_info *facts, const image_settings *settings, tool_options *o);
const char *bitmap_mode_name(int mode);
uint64_t stream_bytes(uint64_t first, uint64_t count, uint32_t block_size,
                      const image_settings *settings);

// Little-endian field access.
inline void put_le(unsigned char *p, uint64_t v, int bytes) {
    for (int i = 0; i < bytes; i++) p[i] = static_cast<unsigned char>(v >> (8 * i));
}
inline uint64_t get_le(const unsigned char *p, int bytes) {
    uint64_t v = 0;
    for (int i = bytes - 1; i >= 0; i--) v = (v << 8) | p[i];
    return v;
}

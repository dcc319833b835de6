// The fields of a 512-byte NTFS boot sector that belcaster reads and patches.
// All are little-endian. The three geometry fields (sectors per track, heads,
// hidden sectors) are handled together as the eight bytes at offset 24,
// read as one 64-bit value: sectors | heads << 16 | hidden << 32.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr size_t boot_sector_bytes = 512;
constexpr size_t oem_signature_offset = 3;
constexpr size_t bytes_per_sector_offset = 11;
constexpr size_t sectors_per_cluster_offset = 13;
constexpr size_t geometry_offset = 24;  // sectors per track, heads, hidden sectors
constexpr size_t total_sectors_offset = 40;

static_assert(geometry_offset + 8 <= total_sectors_offset);
static_assert(total_sectors_offset + 8 <= boot_sector_bytes);

bool has_ntfs_signature(const uint8_t *sector);
uint16_t read_bytes_per_sector(const uint8_t *sector);
uint64_t read_total_sectors(const uint8_t *sector);
void store_bytes_per_sector(uint8_t *sector, uint16_t bytes);
void store_total_sectors(uint8_t *sector, uint64_t sectors);

uint64_t read_geometry(const uint8_t *sector);
void store_geometry(uint8_t *sector, uint64_t geometry);

inline uint64_t make_geometry(uint16_t sectors_per_track, uint16_t heads, uint32_t hidden_sectors)
{
    return sectors_per_track | uint64_t{heads} << 16 | uint64_t{hidden_sectors} << 32;
}
inline uint16_t geometry_sectors_per_track(uint64_t geometry) { return geometry & 0xffff; }
inline uint16_t geometry_heads(uint64_t geometry) { return (geometry >> 16) & 0xffff; }
inline uint32_t geometry_hidden_sectors(uint64_t geometry) { return geometry >> 32; }

// Sectors per cluster is a plain count up to 128; larger clusters store the
// count as a negative power of two (0xF8 = 2^8 sectors). Decoding gives 0
// for a byte that names no sane cluster size.
uint32_t decode_sectors_per_cluster(uint8_t stored);
uint8_t encode_sectors_per_cluster(uint32_t sectors);

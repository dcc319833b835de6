// Reading and patching the NTFS boot-sector fields of boot_sector.h with
// explicit little-endian helpers; used by the belcaster main flow.
#include "boot_sector.h"

#include <cstring>

static uint64_t read_le(const uint8_t *bytes, int width)
{
    uint64_t value = 0;
    for (int i = width - 1; i >= 0; i--)
        value = value << 8 | bytes[i];
    return value;
}

static void store_le(uint8_t *bytes, int width, uint64_t value)
{
    for (int i = 0; i < width; i++, value >>= 8)
        bytes[i] = value & 0xff;
}

bool has_ntfs_signature(const uint8_t *sector)
{
    return std::memcmp(sector + oem_signature_offset, "NTFS", 4) == 0;
}

uint16_t read_bytes_per_sector(const uint8_t *sector) { return read_le(sector + bytes_per_sector_offset, 2); }
uint64_t read_total_sectors(const uint8_t *sector) { return read_le(sector + total_sectors_offset, 8); }
void store_bytes_per_sector(uint8_t *sector, uint16_t bytes) { store_le(sector + bytes_per_sector_offset, 2, bytes); }
void store_total_sectors(uint8_t *sector, uint64_t sectors) { store_le(sector + total_sectors_offset, 8, sectors); }
uint64_t read_geometry(const uint8_t *sector) { return read_le(sector + geometry_offset, 8); }
void store_geometry(uint8_t *sector, uint64_t geometry) { store_le(sector + geometry_offset, 8, geometry); }

// Clusters run to 2 MiB; 2^20 sectors is far above any cluster a volume has,
// and keeps the shift well inside 32 bits.
constexpr uint32_t max_cluster_shift = 20;

uint32_t decode_sectors_per_cluster(uint8_t stored)
{
    if (stored <= 0x80)
        return stored;
    uint32_t shift = 256 - stored;
    return shift > max_cluster_shift ? 0 : uint32_t{1} << shift;
}

uint8_t encode_sectors_per_cluster(uint32_t sectors)
{
    if (sectors <= 0x80)
        return sectors;
    uint32_t shift = 0;
    while ((uint32_t{2} << shift) <= sectors)
        shift++;
    return 256 - shift;
}

// What only the kernel knows about the device under belcaster: the disk
// geometry and start sector of a partition, and the logical sector size.
// belcaster asks through these plain functions alone, so a test can link a
// stand-in file that defines them and reach the geometry-known branches.
#pragma once

#include <cstdint>

// The kernel's answer to the disk-geometry request: heads and sectors per
// track are bytes there, the start sector a native unsigned long.
struct disk_geometry {
    uint8_t heads;
    uint8_t sectors;
    uint16_t cylinders;
    unsigned long start;
};

// Both return false with errno set when the device cannot answer
// (a regular file, a loop device, a device without geometry).
bool query_disk_geometry(int fd, disk_geometry *geometry);
bool query_logical_sector_size(int fd, int *sector_bytes);

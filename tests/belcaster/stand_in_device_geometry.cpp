// Stand-in for belcaster's device_geometry.cpp, linked into a test copy of
// the program: no device these tests can make answers the disk-geometry
// request, so the geometry comes from QV_STAND_IN_GEOMETRY
// ("heads sectors cylinders start") and, when QV_STAND_IN_SECTOR_BYTES is set,
// the logical sector size too. Unset, both behave as on a regular file.
#include "device_geometry.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

bool query_disk_geometry(int fd, disk_geometry *geometry)
{
    const char *text = std::getenv("QV_STAND_IN_GEOMETRY");
    unsigned heads = 0, sectors = 0, cylinders = 0;
    unsigned long start = 0;
    if (!text || std::sscanf(text, "%u %u %u %lu", &heads, &sectors, &cylinders, &start) != 4) {
        errno = ENOTTY;
        return false;
    }
    geometry->heads = heads;
    geometry->sectors = sectors;
    geometry->cylinders = cylinders;
    geometry->start = start;
    return true;
}

bool query_logical_sector_size(int fd, int *sector_bytes)
{
    const char *text = std::getenv("QV_STAND_IN_SECTOR_BYTES");
    if (!text) {
        errno = ENOTTY;
        return false;
    }
    *sector_bytes = std::atoi(text);
    return true;
}

// Human-readable sizes (the largest unit that keeps the number short or
// exact) and the volume summary printed on the standard output stream.
#include <cstdio>

#include "exfat.h"

// Byte counts worked out from the boot sector and the caller's free cluster count go through one
// scaling routine, which picks a unit from this table by index, so each entry must stand for 1024
// times the one before it.
static const char *const UNITS[] = {"bytes", "KB", "MB", "GB", "TB", "PB", "EB"};

void exfat_size_to_text(uint64_t bytes, uint64_t *value, const char **unit) {
    *value = bytes;
    *unit = UNITS[0];
    // Zero is a multiple of 1024 at every step, so the loop would carry it up to "0 EB".
    if (bytes == 0) return;
    uint64_t divisor = 1;
    size_t index = 0;
    // 10240 becomes 10 KB and 1048576 becomes 1 MB, while 1536 stays 1536 bytes.
    while ((*value % 1024 == 0 || *value > 10239) && index + 1 < sizeof UNITS / sizeof UNITS[0]) {
        uint64_t next = divisor * 1024;
        if (bytes + next / 2 < bytes) break;  // the rounding sum would overflow
        divisor = next;
        *value = (bytes + divisor / 2) / divisor;
        index++;
    }
    *unit = UNITS[index];
}

// The format must take an unsigned long and then a string, in that order.
static void show_size(const char *format, uint64_t bytes) {
    uint64_t value;
    const char *unit;
    exfat_size_to_text(bytes, &value, &unit);
    printf(format, (unsigned long)value, unit);
}

void exfat_show_volume(const exfat_boot_sector *sb, uint32_t free_clusters) {
    uint64_t sector_size = uint64_t(1) << sb->sector_bits;
    uint64_t cluster_size = uint64_t(1) << (sb->sector_bits + sb->spc_bits);
    uint64_t volume_size = sector_size * sb->sector_count.get();
    uint64_t free_bytes = uint64_t(free_clusters) * cluster_size;
    printf("File system version           %hhu.%hhu\n", sb->version_major, sb->version_minor);
    show_size("Sector size          %10lu %s\n", sector_size);
    show_size("Cluster size         %10lu %s\n", cluster_size);
    show_size("Volume size          %10lu %s\n", volume_size);
    // Whatever is not a free cluster counts as used, including the boot sectors and the FAT
    // outside the cluster heap.
    show_size("Used space           %10lu %s\n", volume_size - free_bytes);
    show_size("Available space      %10lu %s\n", free_bytes);
}

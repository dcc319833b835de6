// What the NILFS2 module needs from the running system: mounting the volume,
// and the libnilfs handle that reads the super block and the segment usage
// table of the mounted volume (only the kernel can tell segment usage).
// nilfs2_volume.cpp holds the real calls; tests link a scripted stand-in
// defining the same functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

constexpr size_t nilfs2_super_bytes = 1024;

// One entry of the segment usage table.
struct nilfs2_segment_usage {
    uint64_t lastmod;
    uint32_t nblocks;
    uint32_t flags;  // nilfs2_segment_active | nilfs2_segment_dirty | nilfs2_segment_error
};
static_assert(sizeof(nilfs2_segment_usage) == 16);

constexpr uint32_t nilfs2_segment_active = 1u << 0;
constexpr uint32_t nilfs2_segment_dirty = 1u << 1;
constexpr uint32_t nilfs2_segment_error = 1u << 2;

struct nilfs2_volume;

// mount(2) of `device` on `dir` as "nilfs2" with the given flags and data;
// 0 or -1 with errno set.
int nilfs2_mount(const char *device, const char *dir, unsigned long flags, const char *data);
// umount(2); 0 or -1 with errno set.
int nilfs2_umount(const char *dir);

// A read-only handle on the mounted volume with raw access to the device for
// the super block; null with errno set on failure.
nilfs2_volume *nilfs2_volume_open(const char *device);
void nilfs2_volume_close(nilfs2_volume *volume);
// The on-disk super block (nilfs2_super_bytes bytes, little-endian fields).
const uint8_t *nilfs2_volume_super(nilfs2_volume *volume);
// The device opened read-only by the handle, for raw reads (owned by it).
int nilfs2_volume_device(nilfs2_volume *volume);
// Number of segments; negative on error.
int nilfs2_volume_segments(nilfs2_volume *volume, uint64_t *segments);
// Reads up to `count` usage entries from segment `first`; the number read,
// or negative on error.
ssize_t nilfs2_volume_usage(nilfs2_volume *volume, uint64_t first, nilfs2_segment_usage *entries, size_t count);

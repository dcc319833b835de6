// The devices named in an init record (opened at library start-up, closed
// at teardown) and the buffer targets a mount builds on them.
#pragma once

#include "base/xfs_base.h"

struct xfs_mount;
struct xfs_buftarg;

struct xfslib_device {
    char *name;
    uint8_t isfile;
    uint8_t create;
    uint64_t dev;
    uint64_t size;   // 512-byte units
    uint32_t bsize;  // sector size (for a file, the host's minimum direct-I/O size)
    int32_t fd;
};

// flags of the init record
constexpr uint32_t xfslib_isreadonly = 0x01;
constexpr uint32_t xfslib_isinactive = 0x02;
constexpr uint32_t xfslib_dangerously = 0x04;
constexpr uint32_t xfslib_exclusively = 0x08;
constexpr uint32_t xfslib_direct = 0x10;
constexpr uint32_t xfslib_usebuflock = 0x20;

struct xfslib_init_record {
    xfslib_device data;
    xfslib_device log;
    xfslib_device rt;
    uint32_t flags;
    uint32_t buf_cache_flags;
    uint32_t setblksize;
};

// Buffer-cache buckets of a new target (1024 unless a tool sets it).
extern unsigned xfslib_bhash_size;

bool xfslib_device_open(xfslib_init_record *a, xfslib_device *dev);
void xfslib_device_close(xfslib_device *dev);
void xfslib_buftarg_init(xfs_mount *mp, xfslib_init_record *a);
xfs_buftarg *xfslib_buftarg_alloc(xfs_mount *mp, xfslib_init_record *a, xfslib_device *dev,
                                  uint64_t write_fails);
unsigned xfslib_device_alignment();

// Library start-up and teardown, the devices named in an init record, the
// buffer targets a mount asks for, and the small platform queries (mount
// table, block size, flush, sizes, direct-I/O alignment, CPUs, memory).
#pragma once

#include <sys/stat.h>

#include "base/xfs_base.h"

struct xfs_mount;
struct xfs_buftarg;
struct xfs_item_cache;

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

// Library-wide values.
extern int xfslib_page_log;       // log2 of the system page size
extern unsigned xfslib_bhash_size;  // buffer-cache buckets (1024 unless a tool sets it)
extern xfs_item_cache *xfs_buf_cache;  // "xfs_buffer"
extern xfs_item_cache *xfs_inode_cache;
extern xfs_item_cache *xfs_ifork_cache;
extern xfs_item_cache *xfs_ili_cache;
extern xfs_item_cache *xfs_buf_item_cache;
extern xfs_item_cache *xfs_da_state_cache;
extern xfs_item_cache *xfs_extfree_item_cache;
extern xfs_item_cache *xfs_trans_cache;
extern xfs_item_cache *xfs_parent_args_cache;

bool xfslib_init(xfslib_init_record *a);
void xfslib_destroy(xfslib_init_record *a);
bool xfslib_device_open(xfslib_init_record *a, xfslib_device *dev);
void xfslib_device_close(xfslib_device *dev);
void xfslib_buftarg_init(xfs_mount *mp, xfslib_init_record *a);
xfs_buftarg *xfslib_buftarg_alloc(xfs_mount *mp, xfslib_init_record *a, xfslib_device *dev,
                                  uint64_t write_fails);
unsigned xfslib_device_alignment();

// Platform queries.
int check_mounted_device(const char *name, const char *block, struct stat *s, int flags);
int device_is_mounted(const char *name, const char *block, struct stat *s, int verbose);
int device_is_mounted_writable(const char *name, const char *block, struct stat *s);
void device_set_blocksize(int fd, const char *path, uint64_t device, int blocksize, int fatal);
int device_flush(int fd, uint64_t device);
void device_find_sizes(const char *path, int fd, uint64_t *sz, uint32_t *bsz);
int direct_io_supported();
unsigned direct_io_alignment();
int online_cpu_count();
uint64_t physical_memory_kib();

// UFS disk helpers: a handle on a device holding UFS1 or UFS2, the
// super-block search, cylinder-group reads and writes and raw block I/O.
// Called by the UFS module (open, close, sequential group reads). Every
// operation clears d_error first; a failure returns -1 and leaves a constant
// English text there. Nothing is printed and nothing ends the program.
#pragma once

#include <cstdint>
#include <sys/types.h>

#include "ufs_layout.h"

constexpr int32_t ufsdisk_owns_name = 0x1;
constexpr int32_t ufsdisk_writable = 0x2;

struct ufsdisk_handle {
    const char *d_name;  // the path actually opened (owned when d_flags has ufsdisk_owns_name)
    int32_t d_ufs;       // 0 unknown, 1 UFS1, 2 UFS2
    int32_t d_fd;
    int64_t d_bsize;     // unit of block numbers: 1 until the super block is loaded
    int64_t d_sblock;    // super-block location in d_bsize units
    void *d_summary;     // freed at close; nothing here fills it
    void *d_reserved_ptr;
    int64_t d_reserved;
    alignas(64) uint8_t d_fs[ufs_buffer_bytes];
    alignas(64) uint8_t d_cg[ufs_buffer_bytes];
    int32_t d_ccg;       // next group of a sequential read
    int32_t d_lcg;       // last group read
    const char *d_error;
    int32_t d_flags;
};

int ufsdisk_open_blank(ufsdisk_handle *disk, const char *path);
int ufsdisk_open(ufsdisk_handle *disk, const char *path);
int ufsdisk_close(ufsdisk_handle *disk);
int ufsdisk_open_write(ufsdisk_handle *disk);
ssize_t ufsdisk_read_block(ufsdisk_handle *disk, int64_t block, void *buf, size_t bytes);
ssize_t ufsdisk_write_block(ufsdisk_handle *disk, int64_t block, const void *buf, size_t bytes);
ssize_t ufsdisk_erase(ufsdisk_handle *disk, int64_t block, int64_t bytes);
int ufsdisk_find_super(ufsdisk_handle *disk);
int ufsdisk_write_super(ufsdisk_handle *disk, int all_copies);
int ufsdisk_read_cg_at(ufsdisk_handle *disk, int c);
int ufsdisk_read_cg(ufsdisk_handle *disk);
int ufsdisk_get_cg(ufsdisk_handle *disk, int c);
int ufsdisk_write_cg(ufsdisk_handle *disk, int c);

// Device-block addresses of group c's cylinder-group block and super-block copy.
int64_t ufsdisk_cg_address(const ufsdisk_handle *disk, int64_t c);
int64_t ufsdisk_super_copy_address(const ufsdisk_handle *disk, int64_t c);

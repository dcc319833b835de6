// Platform queries of the XFS library: the mount table, block size and
// flush of block devices, device and sector sizes, direct-I/O alignment,
// processor count, memory size and the page size.
#pragma once

#include <sys/stat.h>

#include "xfs_base.h"

// log2 of the system page size (library start-up sets it).
extern int xfslib_page_log;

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

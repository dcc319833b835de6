// The pool reader's device access: opening a device or image read-only and
// sizing it. Only the pool open calls these; block reads use
// zfs_reader_pread.
#pragma once

#include <cstdint>

#include "zfs_reader.h"

// Opens `path` read-only (close-on-exec). 0 with the descriptor; -1 with errno.
int zfs_device_open(const char *path, int *out_fd);
// Size of a block device (its size request) or a regular file; -1 for
// anything else, a failed request or a zero-sized block device.
int zfs_device_size(int fd, uint64_t *out_size);

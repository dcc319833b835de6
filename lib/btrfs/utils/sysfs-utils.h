// The kernel's Btrfs attributes under <sysfs>/fs/btrfs: global ones and those
// of a mounted filesystem (its folder is named by the filesystem UUID, asked
// of the kernel through a descriptor inside it), among them the zoned space
// and zone sizes. The sysfs root is the one base/device-utils.h lets tests
// move. Nothing here prints; failures are negative error numbers.
#pragma once

#include <fcntl.h>

#include <cstddef>
#include <cstdint>

int kattr_open(const char *name, int flags);
inline int kattr_open_ro(const char *name) { return kattr_open(name, O_RDONLY); }
inline int kattr_open_rw(const char *name) { return kattr_open(name, O_RDWR); }
int kattr_open_fs(int fd, const char *name, int flags);
inline int kattr_open_fs_ro(int fd, const char *name) { return kattr_open_fs(fd, name, O_RDONLY); }
inline int kattr_open_fs_rw(int fd, const char *name) { return kattr_open_fs(fd, name, O_RDWR); }
int kattr_open_fs_dir(int fd, const char *dir_name);
// Reads at most size bytes from the start of the file into a cleared buffer.
long kattr_read(int fd, char *buf, size_t size);
long kattr_write(int fd, const char *bytes, size_t size);
// A number (decimal, 0x hexadecimal or leading-0 octal) from at most 32 bytes.
int kattr_read_u64(const char *name, uint64_t *value);
int kattr_read_fs_u64(int fd, const char *name, uint64_t *value);
long kattr_write_u64(const char *name, uint64_t value);
long kattr_write_fs_u64(int fd, const char *name, uint64_t value);
// Reads at most size bytes and trims white space at both ends; buf holds
// size + 1 bytes so that the text is always terminated.
long kattr_read_fs_text(int fd, const char *name, char *buf, size_t size);

// Bytes a zoned filesystem cannot use in block groups of the type (DATA,
// METADATA or SYSTEM), from its sysfs attributes; -1 when the filesystem is
// not zoned or the value cannot be read.
int64_t zoned_unusable_bytes(int fd, uint64_t type);
// The queue attribute chunk_sectors of a member device, named as in the
// filesystem's sysfs "devices" folder; 0 when it cannot be read.
uint64_t fs_device_zone_sectors(int fd, const char *device_name);

// Names of the service interface.
inline int sysfs_open_fs_file(int fd, const char *name) { return kattr_open_fs_ro(fd, name); }
inline int sysfs_open_fs_dir(int fd, const char *name) { return kattr_open_fs_dir(fd, name); }
inline long sysfs_read_file(int fd, char *buf, size_t size) { return kattr_read(fd, buf, size); }
inline int sysfs_read_fs_u64(int fd, const char *name, uint64_t *value) { return kattr_read_fs_u64(fd, name, value); }
inline long sysfs_read_fs_text(int fd, const char *name, char *buf, size_t size) {
    return kattr_read_fs_text(fd, name, buf, size);
}

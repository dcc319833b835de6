// Operations on a raw device or image file: its size, block-device queue
// attributes (read through a sysfs root that tests can point elsewhere, as
// this machine has no zoned devices), the machine's memory size, reads and
// writes through an aligned bounce buffer, zeroing and discarding byte
// ranges, and wiping a filesystem signature.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>

// Root of the sysfs tree the queue attributes are read from ("/sys").
extern const char *device_sysfs_root;

// Source path printed by the aligned write's fatal check.
constexpr char src_device_utils[] = "btrfs/common/device-utils";

int size_from_status(int fd, const struct stat *st, uint64_t *size);
int sysfs_block_device_size(const char *path, uint64_t *size);
int size_of_device_path(const char *path, uint64_t *size);
// Bytes read from <sysfs>/block/<whole disk>/queue/<attribute> (not
// terminated), or 0 when the disk or the file cannot be found.
int read_queue_attribute(const char *path, const char *attribute, char *buf, size_t len);
inline int device_queue_param(const char *path, const char *attribute, char *buf, size_t len) {
    return read_queue_attribute(path, attribute, buf, len);
}
int device_is_nonrotational(const char *path);
uint64_t total_memory_bytes();
long direct_pread_aligned(int fd, void *buf, size_t count, uint64_t offset);
long btrfs_direct_pwrite(int fd, const void *buf, size_t count, uint64_t offset);
int zero_byte_range(int fd, uint64_t start, uint64_t length);
int trim_byte_range(int fd, uint64_t start, uint64_t length);
int wipe_signature_magic(int fd);

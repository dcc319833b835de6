// Operations on a raw device or image file: its size, block-device queue
// attributes (read through a sysfs root that tests can point elsewhere, as
// this machine has no zoned devices), the machine's memory size, reads and
// writes through an aligned bounce buffer, and the preparation of a device
// before a filesystem is written on it.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>

// Root of the sysfs tree the queue attributes are read from ("/sys").
extern const char *device_sysfs_root;

// Source path printed by the aligned write's fatal check.
constexpr char src_device_utils[] = "btrfs/common/device-utils";

constexpr unsigned prep_zero_end = 0x1;
constexpr unsigned prep_discard = 0x2;
constexpr unsigned prep_verbose = 0x4;
constexpr unsigned prep_zoned = 0x8;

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
int prepare_target_device(int fd, const char *path, uint64_t *block_count, uint64_t max_bytes, unsigned flags);
// Bytes a zoned filesystem cannot use in block groups of the type (DATA,
// METADATA or SYSTEM), from its sysfs attributes; -1 when the filesystem is
// not zoned or the value cannot be read.
int64_t zoned_unusable_bytes(int fd, uint64_t type);
// The queue attribute chunk_sectors of a member device, named as in the
// filesystem's sysfs "devices" folder; 0 when it cannot be read.
uint64_t fs_device_zone_sectors(int fd, const char *device_name);

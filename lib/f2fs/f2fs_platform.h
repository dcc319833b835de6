// The machine-facing queries of device discovery: block-device ioctls, the
// SCSI INQUIRY that names a disk model, and the system files the not-mounted
// check and the kernel-version text read; and the positioned write every
// block the library writes goes through. Everything else in the library
// sees only these functions; a test that needs other answers (or a device
// that fails some writes) links a file defining the same functions instead
// of f2fs_platform.cpp.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

constexpr size_t F2FS_INQUIRY_REPLY_BYTES = 96;
constexpr size_t F2FS_INQUIRY_MODEL_OFFSET = 16;  // product identification, 16 bytes

// Logical sector size of a block device (BLKSSZGET); 0 or -1.
int f2fs_platform_sector_size(int fd, uint32_t *bytes);
// Byte size of a block device (BLKGETSIZE64); 0 or -1.
int f2fs_platform_device_bytes(int fd, uint64_t *bytes);
// Standard INQUIRY (allocation length 74, 96-byte zeroed reply, 1 s
// time-out) through SG_IO; 0 when the device answered.
int f2fs_platform_inquiry(int fd, uint8_t reply[F2FS_INQUIRY_REPLY_BYTES]);

// The mount tables and the kernel-version file.
const char *f2fs_platform_proc_mounts();
const char *f2fs_platform_etc_mtab();
const char *f2fs_platform_proc_version();
// "/sys/dev/block/M:m/uevent" of the device holding "/"; 0, or -1 when "/"
// cannot be stat-ed or the text does not fit.
int f2fs_platform_root_uevent(char *path, size_t size);

// pwrite(2) of the device layer: bytes written, or -1 with errno set.
ssize_t f2fs_platform_pwrite(int fd, const void *buf, size_t len, uint64_t offset);

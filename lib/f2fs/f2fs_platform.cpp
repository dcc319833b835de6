// Linux answers to the queries of f2fs_platform.h: ioctls on the opened
// member device, SG_IO for the disk model, the real system files, and
// pwrite.
#include "f2fs_platform.h"

#include <linux/fs.h>
#include <scsi/sg.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

// Each query works on its own and keeps no state between calls; failure comes back as -1. The two
// size queries write their output only on success, so a caller's preset value survives a failed
// call, while the INQUIRY reply and the uevent path buffer can be changed even when the call
// fails.
int f2fs_platform_sector_size(int fd, uint32_t *bytes) {
    int size = 0;
    if (ioctl(fd, BLKSSZGET, &size) < 0 || size <= 0) return -1;
    *bytes = uint32_t(size);
    return 0;
}

int f2fs_platform_device_bytes(int fd, uint64_t *bytes) {
    uint64_t size = 0;
    if (ioctl(fd, BLKGETSIZE64, &size) < 0) return -1;
    *bytes = size;
    return 0;
}

int f2fs_platform_inquiry(int fd, uint8_t reply[F2FS_INQUIRY_REPLY_BYTES]) {
    unsigned char cdb[6] = {0x12, 0x00, 0x00, 0x00, 0x4A, 0x00};
    sg_io_hdr_t io;
    memset(&io, 0, sizeof(io));
    // The command asks for 0x4A = 74 bytes, so clearing the buffer first leaves at least the last
    // 22 of its 96 bytes zero.
    memset(reply, 0, F2FS_INQUIRY_REPLY_BYTES);
    io.interface_id = 'S';
    io.dxfer_direction = SG_DXFER_FROM_DEV;
    io.cmd_len = sizeof(cdb);
    io.mx_sb_len = 0;
    io.dxfer_len = F2FS_INQUIRY_REPLY_BYTES;
    io.dxferp = reply;
    io.cmdp = cdb;
    io.timeout = 1000;
    return ioctl(fd, SG_IO, &io) == 0 ? 0 : -1;
}

const char *f2fs_platform_proc_mounts() { return "/proc/mounts"; }
const char *f2fs_platform_etc_mtab() { return "/etc/mtab"; }
const char *f2fs_platform_proc_version() { return "/proc/version"; }

int f2fs_platform_root_uevent(char *path, size_t size) {
    struct stat st;
    if (stat("/", &st) < 0) return -1;
    int n = snprintf(path, size, "/sys/dev/block/%u:%u/uevent", major(st.st_dev), minor(st.st_dev));
    // snprintf returns the length of the whole text without its terminator, so n equal to size
    // already means a truncated path.
    return n < 0 || size_t(n) >= size ? -1 : 0;
}

ssize_t f2fs_platform_pwrite(int fd, const void *buf, size_t len, uint64_t offset) {
    // May write fewer than len bytes, as pwrite can; nothing here retries the rest.
    return pwrite(fd, buf, len, off_t(offset));
}

// Device access of the pool reader: read-only open, size of a block device
// or image file, and positioned reads that finish short transfers and retry
// interrupted calls.
#include "zfs_device.h"

#include <cerrno>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

int zfs_device_open(const char *path, int *out_fd) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    *out_fd = fd;
    return 0;
}

int zfs_device_size(int fd, uint64_t *out_size) {
    struct stat st;
    if (fstat(fd, &st) != 0) return -1;
    if (S_ISBLK(st.st_mode)) {
        uint64_t size = 0;
        if (ioctl(fd, BLKGETSIZE64, &size) != 0 || size == 0) return -1;
        *out_size = size;
        return 0;
    }
    if (S_ISREG(st.st_mode)) {
        *out_size = uint64_t(st.st_size);
        return 0;
    }
    return -1;
}

int zfs_reader_pread(zfs_pool_handle *pool, void *buffer, size_t length, uint64_t offset) {
    if (!pool || pool->fd < 0) return -1;
    if (offset > uint64_t(INT64_MAX) || length > uint64_t(INT64_MAX) - offset) return -1;
    uint8_t *bytes = static_cast<uint8_t *>(buffer);
    while (length > 0) {
        ssize_t got = pread(pool->fd, bytes, length, off_t(offset));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return -1;
        bytes += got;
        length -= size_t(got);
        offset += uint64_t(got);
    }
    return 0;
}

// Device access of the exFAT volume code: opening the device or image file
// that holds a volume (read-only, read-write, or read-write with a read-only
// fallback), and thin positional read/write wrappers. Called by the mount and
// by every layer that touches the disk; nothing here knows the exFAT format.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "exfat.h"

// Returns an open descriptor, or -1 with errno saying why, whichever step refused; exfat_dev_open
// prints that errno in its message.
int exfat_dev_open_rw(const char *path) {
    int fd = open(path, O_RDWR);
    if (fd < 0) return -1;
    // A write-protected block device opens read-write but refuses every
    // write later; ask the block layer now. Regular files fail the request.
    int ro = 0;
    if (ioctl(fd, BLKROGET, &ro) == 0 && ro) {
        close(fd);
        // Set after close, which may itself change errno.
        errno = EROFS;
        return -1;
    }
    return fd;
}

// Shared exit of exfat_dev_open once the record exists. It may overwrite errno, so the message has
// to be printed first.
static exfat_blockdev *open_failed(exfat_blockdev *dev) {
    if (dev->fd >= 0) close(dev->fd);
    free(dev);
    return nullptr;
}

// The caller owns the returned record and ends it with exfat_dev_close; null means the failure has
// already been reported. The mode is only the request, while read_write records what was obtained.
exfat_blockdev *exfat_dev_open(const char *path, int mode) {
    exfat_blockdev *dev = static_cast<exfat_blockdev *>(calloc(1, sizeof(exfat_blockdev)));
    if (!dev) {
        exfat_msg_error("failed to allocate memory for device structure");
        return nullptr;
    }
    // calloc leaves 0, a valid descriptor number; with -1, open_failed knows there is nothing to
    // close.
    dev->fd = -1;
    switch (mode) {
    case EXFAT_MODE_RO:
        dev->fd = open(path, O_RDONLY);
        if (dev->fd < 0) {
            exfat_msg_error("failed to open '%s' in read-only mode: %s", path, strerror(errno));
            return open_failed(dev);
        }
        dev->read_write = 0;
        break;
    case EXFAT_MODE_RW:
        dev->fd = exfat_dev_open_rw(path);
        if (dev->fd < 0) {
            exfat_msg_error("failed to open '%s' in read-write mode: %s", path, strerror(errno));
            return open_failed(dev);
        }
        dev->read_write = 1;
        break;
    // EXFAT_MODE_ANY and unknown values land here. Whatever made the read-write open fail,
    // read-only is tried next, and an error message carries the errno of that second attempt.
    default:
        dev->fd = exfat_dev_open_rw(path);
        if (dev->fd >= 0) {
            dev->read_write = 1;
            break;
        }
        dev->fd = open(path, O_RDONLY);
        if (dev->fd < 0) {
            exfat_msg_error("failed to open '%s': %s", path, strerror(errno));
            return open_failed(dev);
        }
        dev->read_write = 0;
        exfat_msg_warn("'%s' is write-protected, mounting read-only", path);
        break;
    }

    struct stat st;
    if (fstat(dev->fd, &st) != 0) {
        exfat_msg_error("failed to fstat '%s'", path);
        return open_failed(dev);
    }
    if (!S_ISBLK(st.st_mode) && !S_ISCHR(st.st_mode) && !S_ISREG(st.st_mode)) {
        exfat_msg_error("'%s' is neither a device, nor a regular file", path);
        return open_failed(dev);
    }
    // The end offset also works for block devices, whose st_size is 0. An empty image gives 0 and
    // is refused just like a failed seek.
    off_t size = lseek(dev->fd, 0, SEEK_END);
    if (size <= 0) {
        exfat_msg_error("failed to get size of '%s'", path);
        return open_failed(dev);
    }
    dev->size = size;
    // Measuring left the file offset at the end, and exfat_dev_read and exfat_dev_write work from
    // the current offset.
    if (lseek(dev->fd, 0, SEEK_SET) == -1) {
        exfat_msg_error("failed to seek to the beginning of '%s'", path);
        return open_failed(dev);
    }
    return dev;
}

// The record is freed even when close fails, so dev is dead after either result. Nothing is synced
// here; exfat_dev_sync must come first if the data has to be on the disk.
int exfat_dev_close(exfat_blockdev *dev) {
    int rc = 0;
    if (close(dev->fd) != 0) {
        exfat_msg_error("failed to close device: %s", strerror(errno));
        rc = -EIO;
    }
    free(dev);
    return rc;
}

int exfat_dev_sync(exfat_blockdev *dev) {
    if (fsync(dev->fd) != 0) {
        exfat_msg_error("fsync failed: %s", strerror(errno));
        return -EIO;
    }
    return 0;
}

int exfat_dev_mode(const exfat_blockdev *dev) { return dev->read_write; }
int64_t exfat_dev_size(const exfat_blockdev *dev) { return dev->size; }
// This moves the offset that exfat_dev_read and exfat_dev_write share; the pread and pwrite
// wrappers neither use nor move it.
off_t exfat_dev_lseek(exfat_blockdev *dev, off_t offset, int whence) { return lseek(dev->fd, offset, whence); }
ssize_t exfat_dev_read(exfat_blockdev *dev, void *buffer, size_t size) { return read(dev->fd, buffer, size); }
ssize_t exfat_dev_write(exfat_blockdev *dev, const void *buffer, size_t size) {
    return write(dev->fd, buffer, size);
}
// Failure is -1 with errno, not a negative errno value, and a count below size is possible, so
// callers compare the result with the full size, as exfat_chain_next does with its 4 bytes.
ssize_t exfat_dev_pread(exfat_blockdev *dev, void *buffer, size_t size, off_t offset) {
    return pread(dev->fd, buffer, size, offset);
}
ssize_t exfat_dev_pwrite(exfat_blockdev *dev, const void *buffer, size_t size, off_t offset) {
    return pwrite(dev->fd, buffer, size, offset);
}

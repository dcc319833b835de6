// The device layer: every block the library reads or writes passes here.
// A volume offset is routed to the first member device whose block range
// holds it; with the read cache off (the imaging program never turns it on)
// each read is exactly one positioned read of the requested bytes.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "f2fs_io.h"
#include "f2fs_platform.h"
#include "f2fs_settings.h"

// Moves the whole range or fails: a transfer that stops early (end of a
// truncated image) must not leave stale bytes in the caller's buffer
// looking like volume data.
static int full_pread(int fd, void *buf, uint64_t offset, uint64_t len) {
    auto *p = static_cast<uint8_t *>(buf);
    while (len > 0) {
        ssize_t n = pread(fd, p, len, off_t(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return -1;
        p += n;
        offset += uint64_t(n);
        len -= uint64_t(n);
    }
    return 0;
}

static int full_pwrite(int fd, const void *buf, uint64_t offset, uint64_t len) {
    auto *p = static_cast<const uint8_t *>(buf);
    while (len > 0) {
        ssize_t n = f2fs_platform_pwrite(fd, p, len, offset);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return -1;
        p += n;
        offset += uint64_t(n);
        len -= uint64_t(n);
    }
    return 0;
}

// The descriptor of the member device holding `*offset`, which becomes a
// device offset; -1 when no device holds it, or the device's negative fd.
static int route(uint64_t *offset) {
    uint64_t blk = *offset / F2FS_BLKSIZE;
    for (int i = 0; i < c.device_count && i < int(F2FS_MAX_DEVICES); i++) {
        const f2fs_device &d = c.devices[i];
        if (d.first_block <= blk && blk <= d.last_block) {
            if (d.fd < 0) return d.fd;
            *offset -= d.first_block * F2FS_BLKSIZE;
            return d.fd;
        }
    }
    return -1;
}

int dev_read(void *buf, uint64_t offset, uint64_t len) {
    if (c.sparse_mode) return 0;
    int fd = route(&offset);
    if (fd < 0) return fd;
    if (!dcache_is_on()) dcache_init();
    if (dcache_is_on()) return dcache_read(fd, buf, offset, len);
    return full_pread(fd, buf, offset, len);
}

int dev_read_block(void *buf, uint64_t blk_addr) { return dev_read(buf, blk_addr * F2FS_BLKSIZE, F2FS_BLKSIZE); }

int dev_write(const void *buf, uint64_t offset, uint64_t len) {
    if (c.skip_writes || c.sparse_mode) return 0;
    int fd = route(&offset);
    if (fd < 0) return fd;
    if (!dcache_is_on()) dcache_init();
    if (dcache_is_on()) dcache_update_cache(fd, buf, offset, len);
    return full_pwrite(fd, buf, offset, len);
}

int dev_write_block(const void *buf, uint64_t blk_addr) {
    return dev_write(buf, blk_addr * F2FS_BLKSIZE, F2FS_BLKSIZE);
}

int dev_readahead(uint64_t offset, uint64_t len) {
    int fd = route(&offset);
    if (fd < 0) return fd;
    return posix_fadvise(fd, off_t(offset), off_t(len), POSIX_FADV_WILLNEED);
}

int dev_readahead_block(uint64_t blk_addr) { return dev_readahead(blk_addr * F2FS_BLKSIZE, F2FS_BLKSIZE); }

int dev_fill(const void *buf, uint64_t offset, uint64_t len) {
    if (c.sparse_mode) return 0;
    int fd = route(&offset);
    if (fd < 0) return fd;
    // Only zero fill is supported.
    if (len && *static_cast<const uint8_t *>(buf) != 0) return -1;
    return full_pwrite(fd, buf, offset, len);
}

int dev_fill_block(const void *buf, uint64_t blk_addr) { return dev_fill(buf, blk_addr * F2FS_BLKSIZE, F2FS_BLKSIZE); }

int dev_read_version(void *buf, uint64_t offset, uint64_t len) {
    if (c.sparse_mode) return 0;
    // The version file is shorter than the bytes asked for; a short read is
    // the normal case here.
    if (c.version_fd < 0 || pread(c.version_fd, buf, len, off_t(offset)) < 0) return -1;
    return 0;
}

int dev_write_dump(const void *buf, uint64_t offset, uint64_t len) {
    return full_pwrite(c.dump_fd, buf, offset, len);
}

// Orders the writers' blocks: a checkpoint's last block must not reach the
// device before the blocks it names.
int f2fs_sync_devices() {
    if (c.skip_writes || c.sparse_mode) return 0;
    for (int i = 0; i < c.device_count && i < int(F2FS_MAX_DEVICES); i++)
        if (c.devices[i].fd >= 0 && fsync(c.devices[i].fd) < 0) return -1;
    return 0;
}

int f2fs_finalize_device() {
    int ret = 0;
    for (int i = 0; i < c.device_count && i < int(F2FS_MAX_DEVICES); i++) {
        f2fs_device &d = c.devices[i];
        ret = close(d.fd);
        if (ret < 0) {
            f2fs_msg(1, "\tError: Failed to close device file!!!\n");
            break;
        }
        d.fd = -1;
        free(d.path);
        d.path = nullptr;
        free(d.zone_capacity);
        d.zone_capacity = nullptr;
    }
    if (c.version_fd >= 0) close(c.version_fd);
    c.version_fd = -1;
    return ret;
}

int f2fs_init_sparse_file() {
    f2fs_msg(1, "\tError: Sparse mode is only supported for android\n");
    return -1;
}

void f2fs_release_sparse_resource() {}

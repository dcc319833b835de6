// Device sizes, queue attributes, memory size, bounce-buffered direct I/O,
// zeroing, discarding and signature wiping.
#include "device-utils.h"

#include <blkid/blkid.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "messages.h"

// Answers size and attribute questions about devices and moves or clears bytes on them through
// plain descriptors. Both sysfs readers build their paths from the root below, so changing it
// redirects them together. Direct reads and writes share one block size lookup and go through an
// aligned copy when the caller's memory does not fit. Result conventions differ between functions,
// so check each one: many return a negative error number, while discarding returns a positive one
// and a queue attribute that cannot be found counts as zero bytes.
const char *device_sysfs_root = "/sys";

int size_from_status(int fd, const struct stat *st, uint64_t *size) {
    if (S_ISREG(st->st_mode)) {
        *size = uint64_t(st->st_size);
        return 0;
    }
    if (!S_ISBLK(st->st_mode)) return -22;
    if (ioctl(fd, BLKGETSIZE64, size) < 0) return -errno;
    return 0;
}

int sysfs_block_device_size(const char *path, uint64_t *size) {
    char real[PATH_MAX];
    if (!realpath(path, real)) return -errno;
    const char *name = strrchr(real, '/');
    name = name ? name + 1 : real;
    char file[PATH_MAX];
    if (snprintf(file, sizeof file, "%s/class/block/%s/size", device_sysfs_root, name) >= int(sizeof file))
        return -36;
    int fd = open(file, O_RDONLY);
    if (fd < 0) return -errno;
    char buf[129];
    ssize_t n = read(fd, buf, 128);
    // Saved before close, which may overwrite errno.
    int err = errno;
    close(fd);
    if (n < 0) return -err;
    // The buffer is one byte larger than the read limit, so the terminator fits even after a full
    // 128-byte read.
    buf[n] = 0;
    char *end;
    errno = 0;
    unsigned long long sectors = strtoull(buf, &end, 10);
    if (end == buf) return -22;
    // The attribute counts 512-byte units whatever the device's sector size, so 2048 means 1048576
    // bytes. The limit rejects counts whose product would overflow 64 bits.
    if (errno == ERANGE || sectors > 0x7fffffffffffffULL) return -34;
    *size = uint64_t(sectors) * 512;
    return 0;
}

int size_of_device_path(const char *path, uint64_t *size) {
    int fd = open(path, O_RDONLY);
    // Only a failed open falls back to sysfs. A path that opens but refuses the ioctl, such as a
    // regular file, returns that error.
    if (fd < 0) return sysfs_block_device_size(path, size);
    int ret = ioctl(fd, BLKGETSIZE64, size) < 0 ? -errno : 0;
    close(fd);
    return ret;
}

int read_queue_attribute(const char *path, const char *attribute, char *buf, size_t len) {
    struct stat st;
    if (stat(path, &st) < 0) return 0;
    dev_t disk = 0;
    char name[PATH_MAX];
    // A partition has no queue directory of its own in sysfs, so its device number is first
    // resolved to the whole disk.
    if (blkid_devno_to_wholedisk(st.st_rdev, name, sizeof name, &disk) < 0) return 0;
    char file[2 * PATH_MAX];
    snprintf(file, sizeof file, "%s/block/%s/queue/%s", device_sysfs_root, name, attribute);
    int fd = open(file, O_RDONLY);
    if (fd < 0) return 0;
    ssize_t n = read(fd, buf, len);
    close(fd);
    return int(n);
}

int device_is_nonrotational(const char *path) {
    char buf[8] = {};
    int n = read_queue_attribute(path, "rotational", buf, sizeof buf - 1);
    // A missing or unreadable attribute yields no bytes, so the device is then treated as
    // rotational.
    return n > 0 && buf[0] == '0';
}

uint64_t total_memory_bytes() {
    struct sysinfo si;
    if (sysinfo(&si) < 0) {
        msg_error("can't determine memory size");
        // Failure gives the largest value, not zero or an error code, so callers comparing against
        // it see unlimited memory.
        return ~uint64_t(0);
    }
    return uint64_t(si.totalram) * si.mem_unit;
}

static int device_block_size(int fd, const struct stat *st, int *bs) {
    // Block devices report their logical sector size; for other files the block size of the
    // containing filesystem is used.
    if (S_ISBLK(st->st_mode)) {
        if (ioctl(fd, BLKSSZGET, bs) < 0) return -errno;
    } else {
        if (ioctl(fd, FIGETBSZ, bs) < 0) return -errno;
    }
    return 0;
}

static int status_and_block_size(int fd, int *bs) {
    struct stat st;
    if (fstat(fd, &st) < 0) {
        int err = errno;
        msg_error("fstat failed: %m");
        return -err;
    }
    int ret = device_block_size(fd, &st, bs);
    if (ret) {
        // The %m conversion prints errno, so it is set again from the returned code.
        errno = -ret;
        msg_error("failed to get block size: %m");
    }
    // Both callers divide by this size, so zero or a negative value must not get through.
    if (!ret && *bs <= 0) return -22;
    return ret;
}

long direct_pread_aligned(int fd, void *buf, size_t count, uint64_t offset) {
    int bs;
    int ret = status_and_block_size(fd, &bs);
    if (ret) return ret;
    if (reinterpret_cast<uintptr_t>(buf) % unsigned(bs) == 0 && count % unsigned(bs) == 0)
        return pread(fd, buf, count, off_t(offset));
    // Rounds up to whole blocks: 5000 bytes with 4096-byte blocks reads 8192, and at most 5000 are
    // copied back. The offset is passed on unchanged, so aligning it is up to the caller.
    size_t iosize = (count + unsigned(bs) - 1) / unsigned(bs) * unsigned(bs);
    void *bounce = nullptr;
    int err = posix_memalign(&bounce, size_t(bs), iosize);
    if (err) {
        msg_error_code(error_no_memory, "bounce buffer");
        return -err;
    }
    ssize_t n = pread(fd, bounce, iosize, off_t(offset));
    long result = n < 0 ? -errno : long(size_t(n) < count ? size_t(n) : count);
    if (n > 0) memcpy(buf, bounce, size_t(n) < count ? size_t(n) : count);
    free(bounce);
    return n < 0 ? long(n) : result;
}

long btrfs_direct_pwrite(int fd, const void *buf, size_t count, uint64_t offset) {
    int bs;
    int ret = status_and_block_size(fd, &bs);
    if (ret) return ret;
    // Unlike the read, a partial block is refused: rounding up would write bytes the caller never
    // supplied.
    if (count % unsigned(bs)) {
        msg_error("%zu is not aligned to %d", count, bs);
        return -22;
    }
    if (reinterpret_cast<uintptr_t>(buf) % unsigned(bs) == 0) return pwrite(fd, buf, count, off_t(offset));
    size_t iosize = count;
    void *bounce = nullptr;
    int err = posix_memalign(&bounce, size_t(bs), iosize);
    if (err) {
        msg_error_code(error_no_memory, "bounce buffer");
        return -err;
    }
    if (iosize != count) lib_assert_fail("iosize == count", src_device_utils, __func__, 619, 0);
    memcpy(bounce, buf, count);
    ssize_t n = pwrite(fd, bounce, iosize, off_t(offset));
    free(bounce);
    return n;
}

int zero_byte_range(int fd, uint64_t start, uint64_t length) {
    if (!length) return 0;
    void *zeros = calloc(1, length);
    if (!zeros) return -12;
    ssize_t n = pwrite(fd, zeros, length, off_t(start));
    free(zeros);
    // A short write counts as failure. It leaves errno unset, so an I/O error (5) is stored for
    // the message.
    if (n < 0 || uint64_t(n) != length) {
        if (n >= 0) errno = 5;
        msg_error_code(error_write, "zeroing range from %llu: %m", (unsigned long long)start);
        return -5;
    }
    return 0;
}

int trim_byte_range(int fd, uint64_t start, uint64_t length) {
    // Discards go out in pieces of at most 1 GiB: 2.5 GiB becomes 1, 1 and 0.5. When a piece
    // fails, the earlier ones are already discarded.
    constexpr uint64_t piece_max = uint64_t(1) << 30;
    while (length) {
        uint64_t range[2] = {start, length < piece_max ? length : piece_max};
        if (ioctl(fd, BLKDISCARD, range) < 0 && errno) return errno;
        start += range[1];
        length -= range[1];
    }
    return 0;
}

int wipe_signature_magic(int fd) {
    // Returns -1 on failure, 1 when the probe yields no magic to wipe, otherwise the number of
    // bytes zeroed.
    blkid_probe pr = blkid_new_probe();
    if (!pr) return -1;
    int ret = -1;
    const char *off_text = nullptr, *magic = nullptr;
    size_t magic_len = 0;
    if (blkid_probe_set_device(pr, fd, 0, 0) == 0) {
        blkid_probe_enable_superblocks(pr, 1);
        // Makes the probe record the magic and its offset, which the lookups below depend on.
        blkid_probe_set_superblocks_flags(pr, BLKID_SUBLKS_MAGIC);
        ret = 1;
        if (blkid_do_safeprobe(pr) == 0 &&
            blkid_probe_lookup_value(pr, "SBMAGIC_OFFSET", &off_text, nullptr) == 0 &&
            blkid_probe_lookup_value(pr, "SBMAGIC", &magic, &magic_len) == 0 && magic_len && off_text) {
            size_t len = magic_len > 8192 ? 8192 : magic_len;
            uint64_t off = strtoull(off_text, nullptr, 10);
            char zeros[8192] = {};
            // Only the magic bytes are overwritten; the rest of the old superblock stays on the
            // device.
            ssize_t n = pwrite(fd, zeros, len, off_t(off));
            if (n < 0) {
                msg_error("cannot wipe existing superblock: %m");
                ret = -1;
            } else if (size_t(n) != len) {
                msg_error("cannot wipe existing superblock: wrote %d of %zd", int(n), ssize_t(len));
                ret = -1;
            } else {
                fsync(fd);
                ret = int(len);
            }
        }
    }
    blkid_free_probe(pr);
    return ret;
}


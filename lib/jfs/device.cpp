// Device access of the JFS disk helpers: the device check, the device size
// (file size, size requests, or a read probe), positioned transfers and the
// flush. The JFS module reads every block of the aggregate through here.
#include "jfs_disk.h"

#include <cerrno>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/sysmacros.h>
#include <unistd.h>

// Gives the JFS helpers byte-addressed access to a block device or image file through a stdio
// stream. The validity check accepts just those two kinds, returning 0 or -1, and prefers the
// stream's own status over the one passed in. Size queries go from the cheapest source to a probe
// by reading, while transfers seek first and report short counts as errors.
int ujfs_device_is_valid(FILE *stream, const struct stat *st) {
    struct stat own;
    if (stream) {
        if (fstat(fileno(stream), &own) != 0) return -1;
        st = &own;
    }
    if (!st) return -1;
    return S_ISBLK(st->st_mode) || S_ISREG(st->st_mode) ? 0 : -1;
}

// One byte readable at `offset`: the natural test of the size probe.
static bool readable_at(FILE *stream, int64_t offset) {
    char byte;
    if (fseeko(stream, offset, SEEK_SET) != 0) return false;
    return fread(&byte, 1, 1, stream) == 1;
}

int ujfs_query_device_size(FILE *stream, int64_t *size_bytes) {
    int fd = fileno(stream);
    struct stat st;
    // Image sizes are rounded down to a multiple of 1024: a file of 5000 bytes counts as 4096.
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        *size_bytes = st.st_size & ~int64_t(1023);
        return 0;
    }
    uint64_t bytes = 0;
    if (ioctl(fd, BLKGETSIZE64, &bytes) == 0) {
        *size_bytes = int64_t(bytes);
        return 0;
    }
    // BLKGETSIZE counts 512-byte sectors. An odd last sector is dropped, so 2049 sectors give 2048
    // * 512 = 1048576 bytes.
    unsigned long sectors = 0;
    if (ioctl(fd, BLKGETSIZE, &sectors) == 0) {
        *size_bytes = int64_t(sectors & ~1UL) * 512;
        return 0;
    }
    off_t remembered = ftello(stream);
    if (remembered < 0) return ujfs_err_seek;
    int64_t good = 0, bad = 16777215;
    if (!readable_at(stream, bad)) {
        *size_bytes = readable_at(stream, 0) ? 1 : 0;
    } else {
        good = bad;
        bad = good * 2 + 1;
        while (bad > good && readable_at(stream, bad)) {
            good = bad;
            bad = good * 2 + 1;
        }
        while (bad - good > 2) {
            int64_t mid = good + (bad - good) / 2;
            if (readable_at(stream, mid))
                good = mid;
            else
                bad = mid;
        }
        *size_bytes = good + 1;
    }
    // Failed probe reads leave the end-of-file or error mark on the stream; it is cleared and the
    // old position restored so that the caller sees neither.
    clearerr(stream);
    if (fseeko(stream, remembered, SEEK_SET) != 0) return ujfs_err_seek;
    return 0;
}

int ujfs_rw_diskblocks(FILE *stream, int64_t offset, int32_t count, void *buffer, int mode) {
    int result = 0;
    if (fseeko(stream, offset, SEEK_SET) != 0) {
        result = ujfs_err_seek;
    } else if (count == 0) {
        fprintf(stderr, "ujfs_rw_diskblocks: disk_count is 0\n");
        result = ujfs_err_zero_count;
    } else if (mode != 0 && mode != 1) {
        result = ujfs_err_inval;
    } else {
        size_t asked = size_t(uint32_t(count));
        // With an element size of 1 the result is a byte count, so a partial transfer shows up
        // exactly and is treated as a failure.
        size_t moved = mode == 0 ? fread(buffer, 1, asked, stream) : fwrite(buffer, 1, asked, stream);
        if (moved == asked) return 0;
        fprintf(stderr, "ujfs_rw_diskblocks: %s %zd of %d bytes at offset %lld\n", mode == 0 ? "read" : "wrote",
                ssize_t(moved), count, (long long)offset);
        result = mode == 0 ? ujfs_err_read : ujfs_err_write;
    }
    fflush(stream);
    return result;
}

int ujfs_flush_dev(FILE *stream) {
    int fd = fileno(stream);
    if (fsync(fd) != 0) return errno;
    struct stat st;
    // Major 1 is the Linux RAM disk, where BLKFLSBUF can discard the contents, so it stops after
    // fsync.
    if (fstat(fd, &st) == 0 && S_ISBLK(st.st_mode) && major(st.st_rdev) == 1) return 0;
    return ioctl(fd, BLKFLSBUF, 0);
}

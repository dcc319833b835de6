// Raw block I/O of the UFS disk helpers: positioned reads and writes at
// block number x d_bsize, through a bounce buffer when the caller's buffer
// is not 64-byte aligned, and zero-filling erase. A failed read zero-fills
// the caller's buffer so no stale bytes are ever taken for disk contents.
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "ufsdisk.h"

// Each transfer turns a block number into a byte offset, moves the bytes in a loop that resumes
// after interrupted or partial system calls, and treats anything short of the full length as a
// failure. Reads use whatever descriptor the handle holds, while writes and erases first go
// through ufsdisk_open_write, which may replace that descriptor. Until a super block has set
// d_bsize, the unit is 1 and block numbers are plain byte offsets.
static bool aligned64(const void *p) { return (reinterpret_cast<uintptr_t>(p) & 63) == 0; }

// Finishes short transfers; returns the bytes moved (less only at end of
// file) or -1.
static ssize_t pread_full(int fd, uint8_t *buf, size_t bytes, off_t at) {
    size_t done = 0;
    while (done < bytes) {
        ssize_t n = pread(fd, buf + done, bytes - done, at + off_t(done));
        // A signal can interrupt the call before any byte moves, so the same range is tried again;
        // done is unchanged.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0) break;
        done += size_t(n);
    }
    return ssize_t(done);
}

static ssize_t pwrite_full(int fd, const uint8_t *buf, size_t bytes, off_t at) {
    size_t done = 0;
    while (done < bytes) {
        ssize_t n = pwrite(fd, buf + done, bytes - done, at + off_t(done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        // A zero return leaves done where it was, so without this exit the loop would repeat
        // forever. Both callers compare the total with the length they asked for.
        if (n == 0) break;
        done += size_t(n);
    }
    return ssize_t(done);
}

ssize_t ufsdisk_read_block(ufsdisk_handle *disk, int64_t block, void *buf, size_t bytes) {
    disk->d_error = nullptr;
    uint8_t *target = static_cast<uint8_t *>(buf);
    uint8_t *bounce = nullptr;
    if (!aligned64(buf)) {
        // malloc(0) may return null, which would look like a failed allocation, so an empty
        // request asks for one byte.
        bounce = static_cast<uint8_t *>(malloc(bytes ? bytes : 1));
        if (!bounce) {
            disk->d_error = "allocate bounce buffer";
            memset(buf, 0, bytes);
            return -1;
        }
        target = bounce;
    }
    // With d_bsize 512, block 16 starts at byte 8192.
    ssize_t n = pread_full(disk->d_fd, target, bytes, off_t(block * disk->d_bsize));
    if (n < 0 || size_t(n) != bytes) {
        disk->d_error = n < 0    ? "read error from block device"
                        : n == 0 ? "end of file from block device"
                                 : "short read or read error from block device";
        memset(buf, 0, bytes);
        free(bounce);
        return -1;
    }
    if (bounce) {
        memcpy(buf, bounce, bytes);
        free(bounce);
    }
    return n;
}

ssize_t ufsdisk_write_block(ufsdisk_handle *disk, int64_t block, const void *buf, size_t bytes) {
    disk->d_error = nullptr;
    // This may close d_fd and open another descriptor, so d_fd must not be saved before the call.
    if (ufsdisk_open_write(disk) != 0) {
        disk->d_error = "failed to open disk for writing";
        return -1;
    }
    const uint8_t *source = static_cast<const uint8_t *>(buf);
    uint8_t *bounce = nullptr;
    if (!aligned64(buf)) {
        bounce = static_cast<uint8_t *>(malloc(bytes ? bytes : 1));
        if (!bounce) {
            disk->d_error = "allocate bounce buffer";
            return -1;
        }
        memcpy(bounce, buf, bytes);
        source = bounce;
    }
    ssize_t n = pwrite_full(disk->d_fd, source, bytes, off_t(block * disk->d_bsize));
    free(bounce);
    if (n < 0) {
        disk->d_error = "write error to block device";
        return -1;
    }
    if (size_t(n) != bytes) {
        disk->d_error = "short write to block device";
        return -1;
    }
    return n;
}

ssize_t ufsdisk_erase(ufsdisk_handle *disk, int64_t block, int64_t bytes) {
    disk->d_error = nullptr;
    int opened = ufsdisk_open_write(disk);
    if (opened != 0) {
        disk->d_error = "failed to open disk for writing";
        return -1;
    }
    if (bytes <= 0) return opened;
    // Caps the zero buffer at 65536 blocks. With d_bsize 512 that is 32 MiB, so erasing 40 MiB
    // writes 32 MiB and then 8 MiB.
    const int64_t chunk_limit = disk->d_bsize * 65536;
    off_t at = off_t(block * disk->d_bsize);
    ssize_t last = 0;
    while (bytes > 0) {
        size_t chunk = size_t(bytes < chunk_limit ? bytes : chunk_limit);
        uint8_t *zeros = static_cast<uint8_t *>(calloc(1, chunk));
        if (!zeros) {
            disk->d_error = "allocate bounce buffer";
            return -1;
        }
        last = pwrite_full(disk->d_fd, zeros, chunk, at);
        free(zeros);
        if (last < 0 || size_t(last) != chunk) {
            disk->d_error = "write error to block device";
            return -1;
        }
        at += off_t(chunk);
        bytes -= int64_t(chunk);
    }
    return last;
}

// Reading runs of the source and writing them to the target, shared by the
// clone, restore, device-to-device and dd roads.
#include "road_io.h"

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "bitmap.h"
#include "device_io.h"
#include "log.h"
#include "prefetch.h"

const char bad_sector_warning[] =
    "*************************************************************************\n"
    "* WARNING: The disk has bad sectors. This means physical damage on the  *\n"
    "* disk surface caused by deterioration, manufacturing faults, or        *\n"
    "* another reason. The reliability of the disk may remain stable or      *\n"
    "* degrade quickly. Use the --rescue option to efficiently save as much  *\n"
    "* data as possible!                                                     *\n"
    "*************************************************************************\n";

char *alloc_road_buffer(uint64_t bytes, bool aligned) {
    void *p = nullptr;
    if (aligned) {
        if (posix_memalign(&p, 512, bytes ? bytes : 512) != 0) {
            log_message(0, 1, 1, opt.debug, "%s, %i, memory for read posix_memalign error\n", "main", __LINE__);
            return nullptr;
        }
        memset(p, 0, bytes);
    } else {
        p = malloc(bytes ? bytes : 1);
        if (!p) log_message(0, 1, 1, opt.debug, "%s, %i, not enough memory\n", "main", __LINE__);
    }
    return static_cast<char *>(p);
}

void free_road_buffer(char *buf) { free(buf); }

// Re-reads a failed run sector by sector; never past the end of the run.
static uint64_t rescue_run(int fd, char *buf, uint64_t pos, uint64_t bytes) {
    memset(buf, 0, bytes);
    char sector[sector_bytes];
    for (uint64_t done = 0; done < bytes; done += sector_bytes) {
        memset(sector, 0, sizeof sector);  // past the device end nothing is read
        rescue_read_sector(&fd, pos + done, sector, &opt);
        uint64_t piece = bytes - done < sector_bytes ? bytes - done : sector_bytes;
        memcpy(buf + done, sector, piece);
    }
    return (bytes + sector_bytes - 1) / sector_bytes * sector_bytes;
}

static void report_read_failure(int err, read_wording wording) {
    if (err == EIO) {
        // The banner is longer than one log message holds (511 bytes): all
        // but its last line first, so it is shown whole.
        constexpr int last_line_bytes = 74;
        constexpr int head_bytes = int(sizeof bad_sector_warning - 1) - last_line_bytes;
        static_assert(head_bytes < 512 && sizeof bad_sector_warning - 1 == 7 * last_line_bytes);
        log_message(0, 0, 1, opt.debug, "%.*s", head_bytes, bad_sector_warning);
        log_message(0, 1, 1, opt.debug, "%s", bad_sector_warning + head_bytes);
    } else if (wording == read_wording_clone)
        log_message(0, 1, 1, opt.debug, "read error: %s\n", strerror(err));
    else
        log_message(0, 1, 1, opt.debug, "source read ERROR %s\n", strerror(err));
}

bool write_target(int *fd, bool positional, const char *buf, uint64_t bytes, uint64_t pos) {
    errno = 0;
    int64_t r = positional ? pwrite_all(*fd, buf, bytes, pos) : io_all(fd, const_cast<char *>(buf), bytes, 1, &opt);
    return r == int64_t(bytes);
}

bool write_zeros(int *fd, uint64_t count) {
    static char zeros[1 << 20];
    while (count) {
        uint64_t piece = count < sizeof zeros ? count : sizeof zeros;
        if (io_all(fd, zeros, piece, 1, &opt) != int64_t(piece)) return false;
        count -= piece;
    }
    return true;
}

// Writes an iovec list at `pos`, or in sequence when pos is negative.
static bool write_pieces(int fd, iovec *iov, size_t count, int64_t pos) {
    while (count) {
        int batch = count > IOV_MAX ? IOV_MAX : int(count);
        ssize_t r = pos < 0 ? writev(fd, iov, batch) : pwritev(fd, iov, batch, off_t(pos));
        if (r < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return false;
        }
        if (r == 0) {
            errno = ENOSPC;
            return false;
        }
        if (pos >= 0) pos += r;
        size_t done = size_t(r);
        while (count && done >= iov->iov_len) {
            done -= iov->iov_len;
            iov++;
            count--;
        }
        if (count && done) {
            iov->iov_base = static_cast<char *>(iov->iov_base) + done;
            iov->iov_len -= done;
        }
    }
    return true;
}

bool writev_all(int fd, iovec *iov, size_t count) { return write_pieces(fd, iov, count, -1); }

bool pwritev_all(int fd, iovec *iov, size_t count, uint64_t pos) { return write_pieces(fd, iov, count, int64_t(pos)); }

void report_write_failure(uint64_t block, write_wording wording, bool may_skip) {
    const char *why = strerror(errno);
    bool skip = opt.skip_write_error && may_skip;
    if (wording == write_wording_restore)
        log_message(0, !skip, 1, opt.debug, skip ? "skip write block %llu error:%s\n" : "write block %llu ERROR:%s\n",
                    (unsigned long long)block, why);
    else
        log_message(0, !skip, 1, opt.debug, skip ? "skip write block %lli error:%s\n" : "write block %lli ERROR:%s\n",
                    (long long)block, why);
}

target_kind target_kind_of(int fd, bool is_stdout) {
    if (is_stdout) return target_stdout;
    return fd_is_seekable(fd) ? target_positioned : target_sequential;
}

bool pass_over_target(int *fd, target_kind kind, uint64_t bytes) {
    if (!bytes || kind == target_positioned) return true;
    if (kind == target_stdout) return write_zeros(fd, bytes);
    return lseek(*fd, off_t(bytes), SEEK_CUR) != off_t(-1);
}

void start_writeback(int fd, uint64_t end_position) {
    // Every 64 MiB, hand the kernel the stretch written since the last call.
    // With --write-direct-io an image stream (which cannot be written with
    // O_DIRECT, its pieces are not sector multiples) is kept out of the cache
    // instead: the stretch before is waited for and its pages dropped.
    static int last_fd = -1;
    static uint64_t started, previous;
    constexpr uint64_t step = 64 << 20;
    if (fd != last_fd) {
        last_fd = fd;
        started = previous = 0;
    }
    if (end_position < started + step) return;
    sync_file_range(fd, off_t(started), off_t(end_position - started), SYNC_FILE_RANGE_WRITE);
    if (opt.write_direct_io && started > previous) {
        sync_file_range(fd, off_t(previous), off_t(started - previous),
                        SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
        posix_fadvise(fd, off_t(previous), off_t(started - previous), POSIX_FADV_DONTNEED);
    }
    previous = started;
    started = end_position;
}

bool used_run_reader::fill(data_slot &slot) {
    for (;;) {
        uint64_t b = bitmap_next(bitmap, next_block, totalblock, true);
        if (b >= totalblock) {
            next_block = totalblock;
            return false;
        }
        uint64_t end = bitmap_next(bitmap, b, totalblock, false);
        uint64_t n = end - b;
        if (n > capacity) n = capacity;
        // A run is never split between slots: it is the unit the road reads,
        // names block files after and reports errors for. An empty slot
        // always holds a whole run.
        if (n * block_size > slot.capacity - slot.used) return true;
        slot_run run{b, n, slot.used, n * block_size, 0, 0, 0};
        char *dst = slot.buf + slot.used;
        uint64_t pos = b * block_size;
        uint64_t want = run.bytes;
        if (pos < device_size && device_size < pos + want) {
            // The last block may be partial: what lies past the device is zero.
            memset(dst, 0, want);
            want = device_size - pos;
        }
        errno = 0;
        int64_t got = pread_all(fd, dst, want, pos, &run.moved);
        if (got == 0) {
            run.error = -1;  // the source ended early
            run.end_errno = errno;
        } else if (got != int64_t(want)) {
            run.error = errno;
        }
        slot.runs.push_back(run);
        slot.used += run.bytes;
        next_block = b + n;
    }
}

void settle_failed_run(int fd, char *buf, slot_run &run, read_wording wording) {
    bool ended = run.error < 0;
    log_read_end(ended, ended ? run.end_errno : run.error, run.moved);
    uint64_t pos = run.blocks ? run.first_block * (run.bytes / run.blocks) : 0;
    if (run.error == EIO && opt.rescue) {
        rescue_run(fd, buf, pos, run.bytes);
        return;
    }
    report_read_failure(ended ? run.end_errno : run.error, wording);
}

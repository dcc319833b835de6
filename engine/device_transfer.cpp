// Whole transfers between a descriptor and memory: short reads and writes
// are finished, interrupted calls retried. Counts are 64-bit throughout so
// buffers of 2 GiB and more (option -z allows up to 4 GiB) move whole.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "device_io.h"
#include "log.h"

// The reason slot of a read that met the end of its input: errno is not set
// then, and its text would read "Success".
static const char *end_reason(int err) { return err ? strerror(err) : "end of input"; }

int64_t io_all(int *fd, char *buf, uint64_t count, int do_write, tool_options *o) {
    if (count == 0) return 0;
    uint64_t done = 0;
    while (done < count) {
        ssize_t r = do_write ? write(*fd, buf + done, count - done) : read(*fd, buf + done, count - done);
        if (r > 0) {
            done += uint64_t(r);
            log_only(2, o->debug, "%s: %s %lli, %llu left.\n", "io_all", do_write ? "write" : "read", (long long)r,
                     (unsigned long long)(count - done));
        } else if (r == 0) {
            // A write that moves nothing has met a full device; a read that
            // gets nothing has met the end of its input, which sets no
            // errno (what errno holds is left from an earlier call).
            int err = do_write ? ENOSPC : 0;
            log_screen(1, o->debug, "%s: nothing to read. errno = %i(%s)\n", "io_all", err, end_reason(err));
            log_only(1, o->debug, "%s: rescue write size = %llu\n", "io_all", (unsigned long long)done);
            errno = err;
            return 0;
        } else {
            int err = errno;
            log_screen(1, o->debug, "%s: errno = %i(%s)\n", "io_all", err, strerror(err));
            errno = err;
            if (err != EAGAIN && err != EINTR) return -1;
        }
    }
    return int64_t(count);
}

static int64_t quiet_read(int fd, char *buf, uint64_t count, int64_t offset, uint64_t *moved) {
    uint64_t done = 0;
    int64_t result = int64_t(count);
    while (done < count) {
        ssize_t r = offset < 0 ? read(fd, buf + done, count - done)
                               : pread(fd, buf + done, count - done, off_t(uint64_t(offset) + done));
        if (r > 0) {
            done += uint64_t(r);
        } else if (r == 0) {
            result = 0;
            break;
        } else if (errno != EINTR && errno != EAGAIN) {
            result = -1;
            break;
        }
    }
    if (moved) *moved = done;
    return result;
}

int64_t pread_all(int fd, char *buf, uint64_t count, uint64_t offset, uint64_t *moved) {
    return quiet_read(fd, buf, count, int64_t(offset), moved);
}

int64_t read_all(int fd, char *buf, uint64_t count, uint64_t *moved) { return quiet_read(fd, buf, count, -1, moved); }

void log_read_end(bool ended, int err, uint64_t moved) {
    if (!ended) {
        log_screen(1, opt.debug, "%s: errno = %i(%s)\n", "io_all", err, strerror(err));
        return;
    }
    log_screen(1, opt.debug, "%s: nothing to read. errno = %i(%s)\n", "io_all", err, end_reason(err));
    log_only(1, opt.debug, "%s: rescue write size = %llu\n", "io_all", (unsigned long long)moved);
}

int64_t pwrite_all(int fd, const char *buf, uint64_t count, uint64_t offset) {
    uint64_t done = 0;
    while (done < count) {
        ssize_t r = pwrite(fd, buf + done, count - done, off_t(offset + done));
        if (r > 0) {
            done += uint64_t(r);
        } else if (r == 0) {
            errno = ENOSPC;
            return -1;
        } else if (errno != EINTR && errno != EAGAIN) {
            return -1;
        }
    }
    return int64_t(count);
}

// Writes an iovec list at `pos`, or in sequence when pos is negative.
static bool write_pieces(int fd, iovec *iov, size_t count, int64_t pos) {
    for (;;) {
        while (count && iov->iov_len == 0) iov++, count--;
        if (!count) break;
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

bool fd_is_seekable(int fd) {
    struct stat st;
    if (fstat(fd, &st) != 0) return false;
    return S_ISREG(st.st_mode) || S_ISBLK(st.st_mode);
}

void enlarge_pipe(int fd) {
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode)) fcntl(fd, F_SETPIPE_SZ, 1 << 20);
}

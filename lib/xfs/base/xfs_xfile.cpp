// Memory-backed files. Bounded files share backing files: each takes a
// page-aligned partition at the end of the first shared file that can be
// extended, and the partition at the end is cut off again when its file is
// destroyed, so files released in reverse order give their space back.
// Reads and writes are positional calls on the backing descriptor; any
// shortfall counts as running out of memory.
#include "xfs_xfile.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "xfs_base.h"

namespace {

pthread_mutex_t shared_lock = PTHREAD_MUTEX_INITIALIZER;
list_head shared_files = {&shared_files, &shared_files};

constexpr unsigned memfd_cloexec = 0x1, memfd_noexec_seal = 0x8;
constexpr uint64_t max_io = 0x7FFFFFFF;

uint64_t page_bytes() { return uint64_t(sysconf(_SC_PAGESIZE)); }
uint64_t page_align(uint64_t v) { return (v + page_bytes() - 1) & ~(page_bytes() - 1); }

int anonymous_fd(const char *description) {
    int fd = memfd_create(description, memfd_cloexec | memfd_noexec_seal);
    if (fd >= 0) return fd;
    fd = memfd_create(description, memfd_cloexec);
    if (fd >= 0) return fd;
    fd = open("/dev/shm", O_TMPFILE | O_CLOEXEC | O_RDWR, 0600);
    if (fd >= 0) return fd;
    fd = open("/tmp", O_TMPFILE | O_CLOEXEC | O_RDWR, 0600);
    if (fd >= 0) return fd;
    char name[] = "xfslibXXXXXX";
    fd = mkostemp(name, O_CLOEXEC);
    // Nothing refers to the file by name, so it need not outlive the open.
    if (fd >= 0) unlink(name);
    return fd;
}

// Opens a backing descriptor: 0 or the negated system error (-95 when the
// system gave none).
int open_backing(const char *description, int *fdp) {
    errno = 0;
    int fd = anonymous_fd(description);
    if (fd < 0) return errno ? -errno : -EOPNOTSUPP;
    if (fchmod(fd, 0600) != 0) perror("disabling xfile executable bit");
    *fdp = fd;
    return 0;
}

xfile_fcb *new_fcb(int fd) {
    xfile_fcb *fcb = static_cast<xfile_fcb *>(malloc(sizeof(xfile_fcb)));
    if (!fcb) return nullptr;
    list_init(&fcb->fcb_list);
    fcb->fd = fd;
    fcb->refcount = 1;
    return fcb;
}

bool is_private(const xfile_fcb *fcb) { return fcb->fcb_list.next == &fcb->fcb_list; }

// Gives a partition [pos, pos + len) of a control block back.
void release_fcb(xfile_fcb *fcb, int64_t pos, uint64_t len) {
    if (is_private(fcb)) {
        close(fcb->fd);
        free(fcb);
        return;
    }
    pthread_mutex_lock(&shared_lock);
    if (--fcb->refcount == 0) {
        list_del_init(&fcb->fcb_list);
        close(fcb->fd);
        free(fcb);
    } else if (len > 0) {
        struct stat st;
        if (fstat(fcb->fd, &st) == 0 && uint64_t(st.st_size) == uint64_t(pos) + len)
            (void)ftruncate(fcb->fd, pos);
    }
    pthread_mutex_unlock(&shared_lock);
}

// Takes a partition of `len` bytes (page-aligned) of an existing shared
// file; false when none can be extended. Called with the lock held.
bool join_shared(uint64_t len, xfile *xf) {
    for (list_head *l = shared_files.next; l != &shared_files; l = l->next) {
        xfile_fcb *fcb = xfs_container_of(l, xfile_fcb, fcb_list);
        struct stat st;
        if (fstat(fcb->fd, &st) != 0) continue;
        uint64_t pos = page_align(uint64_t(st.st_size));
        if (ftruncate(fcb->fd, off_t(pos + len)) != 0) continue;
        fcb->refcount++;
        xf->fcb = fcb;
        xf->partition_pos = int64_t(pos);
        return true;
    }
    return false;
}

// The bytes a bounded file may address, or 2^63 - 1 for an unbounded one.
uint64_t limit_of(const xfile *xf) { return xf->maxbytes ? xf->maxbytes : uint64_t(INT64_MAX); }

// Checks a transfer's range before it reaches the backing file: a position
// past the maximum (or negative) must not wrap into a neighbour's partition.
int check_range(const xfile *xf, int64_t pos, uint64_t count, int past_max) {
    if (pos < 0) return -EINVAL;
    uint64_t limit = limit_of(xf);
    if (uint64_t(pos) > limit || limit - uint64_t(pos) < count) return past_max;
    return 0;
}

}  // namespace

int xfile_create(const char *description, uint64_t maxbytes, xfile **xfp) {
    xfile *xf = static_cast<xfile *>(malloc(sizeof(xfile)));
    if (!xf) return -ENOMEM;
    int fd = -1, error;
    if (maxbytes == 0) {
        error = open_backing(description, &fd);
        if (error) {
            free(xf);
            return error;
        }
        xf->fcb = new_fcb(fd);
        if (!xf->fcb) {
            close(fd);
            free(xf);
            return -ENOMEM;
        }
        xf->partition_pos = 0;
    } else {
        uint64_t len = page_align(maxbytes);
        pthread_mutex_lock(&shared_lock);
        if (!join_shared(len, xf)) {
            error = open_backing(description, &fd);
            xfile_fcb *fcb = error ? nullptr : new_fcb(fd);
            if (!error && !fcb) {
                close(fd);
                error = -ENOMEM;
            }
            if (!error && ftruncate(fd, off_t(len)) != 0) {
                error = -errno;
                close(fd);
                free(fcb);
            }
            if (error) {
                pthread_mutex_unlock(&shared_lock);
                free(xf);
                return error;
            }
            // A shared control block is one whose link is on the list.
            list_add_tail(&fcb->fcb_list, &shared_files);
            xf->fcb = fcb;
            xf->partition_pos = 0;
        }
        pthread_mutex_unlock(&shared_lock);
    }
    xf->maxbytes = maxbytes;
    *xfp = xf;
    return 0;
}

void xfile_destroy(xfile *xf) {
    if (!xf) return;
    release_fcb(xf->fcb, xf->partition_pos, xf->maxbytes);
    free(xf);
}

int xfile_load(xfile *xf, void *buf, size_t count, int64_t pos) {
    if (count > max_io) return -ENOMEM;
    int error = check_range(xf, pos, count, -ENOMEM);
    if (error) return error;
    ssize_t n = pread(xf->fcb->fd, buf, count, pos + xf->partition_pos);
    if (n < 0) return -errno;
    return size_t(n) == count ? 0 : -ENOMEM;
}

int xfile_store(xfile *xf, const void *buf, size_t count, int64_t pos) {
    if (count > max_io) return -E2BIG;
    int error = check_range(xf, pos, count, -EFBIG);
    if (error) return error;
    ssize_t n = pwrite(xf->fcb->fd, buf, count, pos + xf->partition_pos);
    if (n < 0) return -errno;
    return size_t(n) == count ? 0 : -ENOMEM;
}

int xfile_discard(xfile *xf, int64_t pos, uint64_t count) {
    int error = check_range(xf, pos, count, -EFBIG);
    if (error) return error;
    if (count == 0) return 0;
    if (fallocate(xf->fcb->fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, pos + xf->partition_pos,
                  off_t(count)) != 0)
        return -errno;
    return 0;
}

uint64_t xfile_bytes(xfile *xf) {
    int fd = xf->fcb->fd;
    if (is_private(xf->fcb)) {
        struct stat st;
        if (fstat(fd, &st) != 0) return uint64_t(int64_t(-errno));
        return uint64_t(st.st_blocks) * 512;
    }
    int64_t start = xf->partition_pos, end = start + int64_t(xf->maxbytes);
    uint64_t bytes = 0;
    // A seek that finds no more data fails with ENXIO; any other failure
    // leaves the answer unknown, and the maximum is the safe one.
    off_t data = lseek(fd, start, SEEK_DATA);
    while (data >= 0 && data < end) {
        off_t hole = lseek(fd, data, SEEK_HOLE);
        if (hole < 0) return errno == ENXIO ? bytes : xf->maxbytes;
        if (hole >= end) return bytes + uint64_t(end - data);
        bytes += uint64_t(hole - data);
        data = lseek(fd, hole, SEEK_DATA);
    }
    if (data < 0 && errno != ENXIO) return xf->maxbytes;
    return bytes;
}

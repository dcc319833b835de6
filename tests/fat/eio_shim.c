/* Test-only preload library: pread64 on the file named by QV_EIO_FILE fails
 * with EIO for any request that touches bytes QV_EIO_START to
 * QV_EIO_START + QV_EIO_LENGTH - 1, as a disk with a bad sector would.
 * Lets the FAT tests reach the module's read-error road without a
 * device-mapper error target. At exit it prints "qv-preads=N" on the
 * standard error stream: the reads made of that file. */
#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif
#include <dlfcn.h>
#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <unistd.h>

static int names_bad_file(int fd) {
    const char *want = getenv("QV_EIO_FILE");
    char link[64], path[PATH_MAX];
    if (!want) return 0;
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, path, sizeof path - 1);
    if (n < 0) return 0;
    path[n] = 0;
    return strcmp(path, want) == 0;
}

static long reads;

__attribute__((destructor)) static void report_reads(void) {
    if (getenv("QV_EIO_FILE")) fprintf(stderr, "qv-preads=%ld\n", reads);
}

ssize_t pread64(int fd, void *buf, size_t count, off_t offset) {
    static ssize_t (*real)(int, void *, size_t, off_t);
    if (!real) real = (ssize_t (*)(int, void *, size_t, off_t))dlsym(RTLD_NEXT, "pread64");
    if (names_bad_file(fd)) {
        reads++;
        long long start = atoll(getenv("QV_EIO_START") ? getenv("QV_EIO_START") : "0");
        long long length = atoll(getenv("QV_EIO_LENGTH") ? getenv("QV_EIO_LENGTH") : "0");
        if (offset < start + length && offset + (long long)count > start) {
            errno = EIO;
            return -1;
        }
    }
    return real(fd, buf, count, offset);
}

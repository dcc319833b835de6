// The lowest layer of the VMFS volume library: the identity of the host that
// runs it (a time-based UUID made once per process, and its start time), and
// the small routines every layer uses: text forms of UUIDs, times and modes,
// bit counts, aligned buffers, retrying positioned transfers, path splitting.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <libgen.h>
#include <sys/time.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include "vmfs.h"

static bool host_initialised;
static uint8_t host_uuid[16];
static timeval host_start;

int vmfs_init_host() {
    if (host_initialised) return 0;
    uuid_generate_time(host_uuid);
    gettimeofday(&host_start, nullptr);
    host_initialised = true;
    return 0;
}

uint64_t vmfs_read_host_uptime() {
    timeval now;
    gettimeofday(&now, nullptr);
    uint64_t now_us = uint64_t(now.tv_sec) * 1000000 + uint64_t(now.tv_usec);
    uint64_t start_us = uint64_t(host_start.tv_sec) * 1000000 + uint64_t(host_start.tv_usec);
    return now_us - start_us;
}

void vmfs_print_host_identity() {
    char text[37];
    printf("Host UUID   : %s\n", vmfs_format_uuid(host_uuid, text));
    printf("Host Uptime : %lu usecs\n", (unsigned long)vmfs_read_host_uptime());
}

void vmfs_copy_host_uuid(uint8_t *uuid) { memcpy(uuid, host_uuid, sizeof host_uuid); }

// Bytes 0-3 and 4-7 are little-endian words and 8-9 a little-endian half,
// each shown most significant byte first; 10-15 follow in order.
char *vmfs_format_uuid(const uint8_t *u, char *buf) {
    snprintf(buf, 37, "%02x%02x%02x%02x-%02x%02x%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", u[3], u[2], u[1],
             u[0], u[7], u[6], u[5], u[4], u[9], u[8], u[10], u[11], u[12], u[13], u[14], u[15]);
    return buf;
}

char *vmfs_format_time(time_t t, char *buf, size_t size) {
    tm local;
    localtime_r(&t, &local);
    snprintf(buf, size, "%4.4d-%2.2d-%2.2d %2.2d:%2.2d:%2.2d", local.tm_year + 1900, local.tm_mon + 1,
             local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    return buf;
}

char *vmfs_format_mode(uint32_t mode, char *buf) {
    struct rule {
        uint32_t mask;
        int at;
        char letter;
    };
    // Later rules win: a link (0xA000) overwrites the 'd' of its low bits,
    // set-user-id and sticky overwrite the execute letters.
    static const rule rules[] = {
        {0x4000, 0, 'd'}, {0xA000, 0, 'l'}, {0x100, 1, 'r'}, {0x80, 2, 'w'},  {0x40, 3, 'x'},
        {0x20, 4, 'r'},   {0x10, 5, 'w'},   {0x08, 6, 'x'},  {0x04, 7, 'r'},  {0x02, 8, 'w'},
        {0x01, 9, 'x'},   {0x800, 3, 's'},  {0x200, 9, 't'},
    };
    memset(buf, '-', 10);
    buf[10] = '\0';
    for (const rule &r : rules)
        if ((mode & r.mask) == r.mask) buf[r.at] = r.letter;
    return buf;
}

int vmfs_count_bits_in_byte(uint8_t byte) {
    static const uint8_t nibble[16] = {0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4};
    return nibble[byte & 0x0F] + nibble[byte >> 4];
}

void *vmfs_alloc_aligned_buffer(size_t len) {
    size_t rounded = (len + 4095) & ~size_t(4095);
    if (rounded < len) return nullptr;
    void *p = nullptr;
    if (posix_memalign(&p, 4096, rounded ? rounded : 4096) != 0) return nullptr;
    return p;
}

void vmfs_free_aligned_buffer(void *buf) { free(buf); }

// EINTR is retried without limit; EIO up to ten times in one call, since a
// disk that fails a read now may answer the next one; other errors end it.
ssize_t vmfs_transfer_retrying(vmfs_transfer_fn op, int fd, void *buf, size_t len, uint64_t pos) {
    constexpr int max_eio_retries = 10;
    size_t done = 0;
    int eio_retries = 0;
    while (done < len) {
        ssize_t n = op(fd, static_cast<uint8_t *>(buf) + done, len - done, off_t(pos + done));
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EIO && eio_retries < max_eio_retries) {
                eio_retries++;
                continue;
            }
            return -1;
        }
        if (n == 0) break;
        done += size_t(n);
    }
    return ssize_t(done);
}

ssize_t vmfs_pread_retrying(int fd, void *buf, size_t len, uint64_t pos) {
    return vmfs_transfer_retrying(pread, fd, buf, len, pos);
}

static ssize_t pwrite_op(int fd, void *buf, size_t len, off_t pos) { return pwrite(fd, buf, len, pos); }

ssize_t vmfs_pwrite_retrying(int fd, const void *buf, size_t len, uint64_t pos) {
    return vmfs_transfer_retrying(pwrite_op, fd, const_cast<void *>(buf), len, pos);
}

// Both split a private copy, so the caller's text stays as it was.
char *vmfs_path_dirname(const char *path) {
    char *copy = strdup(path);
    if (!copy) return nullptr;
    char *result = strdup(dirname(copy));
    free(copy);
    return result;
}

char *vmfs_path_basename(const char *path) {
    char *copy = strdup(path);
    if (!copy) return nullptr;
    char *result = strdup(basename(copy));
    free(copy);
    return result;
}

// Kernel attribute files of Btrfs (see sysfs-utils.h). Their text is outside
// input: numbers are checked to be numbers before use.
#include "sysfs-utils.h"

#include <dirent.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "../base/device-utils.h"
#include "fs-queries.h"
#include "path-utils.h"

// Reads and writes Btrfs attribute files by building a path, opening it, transferring the text
// once and closing it. Global names go directly below the Btrfs folder, while names of one
// filesystem first pass through fs_attr_path, which asks for the filesystem id behind the
// descriptor. The number helpers take the result of an open call as it is, pass a negative one
// through and close a valid one themselves. The zoned queries at the end are built from these
// parts and fold every failure into one value.
static int btrfs_sysfs_dir(char *out) {
    return snprintf(out, path_buffer_size, "%s/fs/btrfs", device_sysfs_root) >= int(path_buffer_size) ? -36 : 0;
}

static int open_or_error(const char *path, int flags) {
    int fd = open(path, flags);
    return fd < 0 ? -errno : fd;
}

int kattr_open(const char *name, int flags) {
    char dir[path_buffer_size], path[path_buffer_size];
    int ret = btrfs_sysfs_dir(dir);
    if (!ret) ret = path_join2(path, dir, name);
    return ret ? ret : open_or_error(path, flags);
}

// Yields "<sysfs>/fs/btrfs/<uuid>/<name>". The UUID text has 36 characters, so its buffer holds 37
// bytes.
static int fs_attr_path(int fd, const char *name, char *path) {
    uint8_t fsid[16];
    int ret = fsid_of_fd(fd, fsid);
    if (ret) return ret;
    char uuid[37], dir[path_buffer_size];
    uuid_unparse(fsid, uuid);
    ret = btrfs_sysfs_dir(dir);
    return ret ? ret : path_join3(path, dir, uuid, name);
}

int kattr_open_fs(int fd, const char *name, int flags) {
    char path[path_buffer_size];
    int ret = fs_attr_path(fd, name, path);
    return ret ? ret : open_or_error(path, flags);
}

int kattr_open_fs_dir(int fd, const char *dir_name) {
    char path[path_buffer_size];
    int ret = fs_attr_path(fd, dir_name, path);
    return ret ? ret : open_or_error(path, O_RDONLY | O_DIRECTORY);
}

long kattr_read(int fd, char *buf, size_t size) {
    // Going back to the start lets a descriptor be read again for the current value.
    if (lseek(fd, 0, SEEK_SET) < 0) return -errno;
    memset(buf, 0, size);
    ssize_t n = read(fd, buf, size);
    return n < 0 ? -errno : long(n);
}

long kattr_write(int fd, const char *bytes, size_t size) {
    if (lseek(fd, 0, SEEK_SET) < 0) return -errno;
    ssize_t n = write(fd, bytes, size);
    return n < 0 ? -errno : long(n);
}

// A number with only white space after it; a sign or anything else is -22.
static int parse_attr_u64(const char *text, uint64_t *value) {
    const char *p = text;
    while (isspace((unsigned char)*p)) p++;
    // strtoull would accept "-1" and wrap it to a huge number, so the first character must be a
    // digit.
    if (!isdigit((unsigned char)*p)) return -22;
    char *end;
    // strtoull leaves errno alone on success, so an old ERANGE would otherwise be taken for an
    // overflow.
    errno = 0;
    unsigned long long v = strtoull(p, &end, 0);
    if (errno == ERANGE) return -34;
    while (isspace((unsigned char)*end)) end++;
    if (*end) return -22;
    *value = v;
    return 0;
}

static int read_u64_from(int fd, uint64_t *value) {
    if (fd < 0) return fd;
    // One byte more than is read: a full read of 32 bytes puts the terminator at index 32.
    char buf[33];
    long n = kattr_read(fd, buf, 32);
    close(fd);
    if (n < 0) return int(n);
    buf[n] = 0;
    return parse_attr_u64(buf, value);
}

int kattr_read_u64(const char *name, uint64_t *value) { return read_u64_from(kattr_open_ro(name), value); }
int kattr_read_fs_u64(int fd, const char *name, uint64_t *value) {
    return read_u64_from(kattr_open_fs_ro(fd, name), value);
}

static long write_u64_to(int fd, uint64_t value) {
    if (fd < 0) return fd;
    // The largest 64-bit value has 20 digits, which fits with its terminator.
    char buf[24];
    int len = snprintf(buf, sizeof buf, "%llu", (unsigned long long)value);
    long n = kattr_write(fd, buf, size_t(len));
    close(fd);
    return n;
}

long kattr_write_u64(const char *name, uint64_t value) { return write_u64_to(kattr_open_rw(name), value); }
long kattr_write_fs_u64(int fd, const char *name, uint64_t value) {
    return write_u64_to(kattr_open_fs_rw(fd, name), value);
}

long kattr_read_fs_text(int fd, const char *name, char *buf, size_t size) {
    int afd = kattr_open_fs_ro(fd, name);
    if (afd < 0) return afd;
    long n = kattr_read(afd, buf, size);
    close(afd);
    if (n < 0) return n;
    buf[n] = 0;
    size_t len = size_t(n);
    while (len && isspace((unsigned char)buf[len - 1])) buf[--len] = 0;
    size_t lead = 0;
    while (lead < len && isspace((unsigned char)buf[lead])) lead++;
    // The regions overlap, hence memmove, and the extra byte carries the terminator. " ab\n" has n
    // = 4, is cut to length 3 and moves to "ab", yet the result is still 4, the bytes read.
    memmove(buf, buf + lead, len - lead + 1);
    return n;
}

int64_t zoned_unusable_bytes(int fd, uint64_t type) {
    int afd = kattr_open_fs_ro(fd, "features/zoned");
    if (afd < 0) return -1;
    close(afd);
    const char *name;
    // The first matching bit decides, so a mixed type of 0x5 reads the data attribute.
    if (type & 0x1)
        name = "allocation/data/bytes_zone_unusable";
    else if (type & 0x4)
        name = "allocation/metadata/bytes_zone_unusable";
    else if (type & 0x2)
        name = "allocation/system/bytes_zone_unusable";
    else
        return -1;
    uint64_t value = 0;
    // A value above the signed maximum would turn negative in the cast and could look like the
    // failure result.
    if (kattr_read_fs_u64(fd, name, &value) || value > uint64_t(INT64_MAX)) return -1;
    return int64_t(value);
}

uint64_t fs_device_zone_sectors(int fd, const char *device_name) {
    int dfd = kattr_open_fs_dir(fd, "devices");
    if (dfd < 0) return 0;
    DIR *dir = fdopendir(dfd);
    if (!dir) {
        // fdopendir takes over the descriptor only on success; after that closedir closes it.
        close(dfd);
        return 0;
    }
    bool found = false;
    while (dirent *d = readdir(dir))
        if (strcmp(d->d_name, device_name) == 0) {
            found = true;
            break;
        }
    closedir(dir);
    // The name enters a path only after it was found as a directory entry, so a name containing
    // "/" ends here with 0.
    if (!found) return 0;
    char name[path_buffer_size];
    if (snprintf(name, sizeof name, "devices/%s/queue/chunk_sectors", device_name) >= int(sizeof name)) return 0;
    uint64_t sectors = 0;
    return kattr_read_fs_u64(fd, name, &sectors) ? 0 : sectors;
}

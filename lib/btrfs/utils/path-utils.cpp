// Host path, mount and open utilities (see path-utils.h). The mount table is
// /proc/self/mounts (/proc/self/mountinfo for subvolume mounts); loop
// backing files are read from sysfs, through the root that device-utils.h
// lets tests move.
#include "path-utils.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/loop.h>
#include <mntent.h>
#include <sys/ioctl.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "../base/device-utils.h"
#include "../base/messages.h"
#include "../base/string-utils.h"
#include "../kernel-shared/devices.h"
#include "../kernel-shared/super.h"

// Answers questions about host paths by asking the kernel afresh on each call through stat,
// realpath, sysfs and the mount table. The mount checks form the longest path: the superblock
// behind a descriptor decides between a Btrfs and a plain comparison, then mount sources are
// matched with same_device_file, which first swaps loop devices for their backing files. The
// openers build on this, turning a block device into its mount point and checking the filesystem
// type before they hand out a descriptor. The joining and splitting helpers serve the directory
// walk and the ancestor tests. Strings returned as new copies belong to the caller.
static constexpr unsigned long btrfs_fs_magic = 0x9123683e;
static constexpr int loop_major = 7;
static const char mounts_table[] = "/proc/self/mounts";

// The struct is filled only when the result is 0, so callers test the result before they look at
// st_mode or st_rdev.
static int status_of(const char *path, struct stat *st) { return stat(path, st) < 0 ? -errno : 0; }

int is_block_device_path(const char *path) {
    struct stat st;
    int ret = status_of(path, &st);
    return ret ? ret : S_ISBLK(st.st_mode) ? 1 : 0;
}

int path_is_regular_file(const char *path) {
    struct stat st;
    int ret = status_of(path, &st);
    return ret ? ret : S_ISREG(st.st_mode) ? 1 : 0;
}

int path_is_directory(const char *path) {
    struct stat st;
    int ret = status_of(path, &st);
    return ret ? ret : S_ISDIR(st.st_mode) ? 1 : 0;
}

int path_is_present(const char *path) {
    struct stat st;
    int ret = status_of(path, &st);
    // Only ENOENT counts as absent. A path that runs through a regular file, such as
    // "/etc/passwd/x", fails with ENOTDIR and comes back as an error, not as 0.
    return ret == -ENOENT ? 0 : ret ? ret : 1;
}

int path_is_blk_or_reg(const char *path) {
    struct stat st;
    int ret = status_of(path, &st);
    if (ret) return ret == -ENOENT ? 0 : ret;
    return S_ISBLK(st.st_mode) || S_ISREG(st.st_mode) ? 1 : 0;
}

// The major number, not the device number shifted by 8: loop devices from
// 256 on keep part of their minor number above bit 8.
int path_is_loop_device(const char *path) {
    struct stat st;
    int ret = status_of(path, &st);
    if (ret) return ret;
    return S_ISBLK(st.st_mode) && major(st.st_rdev) == loop_major ? 1 : 0;
}

// The comparison is textual: nothing is resolved, so "/mnt/" or a symbolic link to "/mnt" does not
// match the entry "/mnt".
int path_is_mount_point(const char *path) {
    FILE *f = setmntent(mounts_table, "r");
    if (!f) return -1;
    int found = 0;
    while (mntent *m = getmntent(f))
        if (strcmp(m->mnt_dir, path) == 0) {
            found = 1;
            break;
        }
    endmntent(f);
    return found;
}

static const char *last_component(const char *path) {
    const char *slash = strrchr(path, '/');
    return slash ? slash + 1 : path;
}

// The old loop-status request, for kernels without the sysfs file.
static int loop_backing_file_by_request(const char *loop_path, char *out) {
    int fd = open(loop_path, O_RDONLY | O_NONBLOCK);
    if (fd < 0) return -errno;
    loop_info info = {};
    // The error number is taken before close, which may overwrite errno.
    int ret = ioctl(fd, LOOP_GET_STATUS, &info) < 0 ? -errno : 0;
    close(fd);
    if (ret) return ret;
    // The copy fills bytes 0 to 63 of the output and the terminator goes to byte 64, so the text
    // ends even if the field itself has no terminator.
    static_assert(sizeof info.lo_name == 64);
    memcpy(out, info.lo_name, sizeof info.lo_name);
    out[sizeof info.lo_name] = 0;
    return 0;
}

// Links are resolved first because sysfs knows the device by its kernel name: a link to /dev/loop0
// leads to "block/loop0/loop/backing_file" below the sysfs root.
int loop_backing_file(const char *loop_path, char *out) {
    char *real = canonical_device_path(loop_path);
    if (!real) return -ENOENT;
    char file[path_buffer_size];
    int n = snprintf(file, sizeof file, "%s/block/%s/loop/backing_file", device_sysfs_root, last_component(real));
    free(real);
    if (n >= int(sizeof file)) return -36;
    FILE *f = fopen(file, "r");
    if (!f) {
        // Only a missing attribute file leads to the request on the device itself. Any other
        // failure, such as missing permission, is reported as it is.
        if (errno == ENOENT) return loop_backing_file_by_request(loop_path, out);
        return -errno;
    }
    char format[16];
    // Builds "%4095[^\n]": spaces in the file name are kept, reading stops at the line end, and
    // one byte of the 4096-byte output stays free for the terminator.
    snprintf(format, sizeof format, "%%%i[^\n]", int(path_buffer_size) - 1);
    // Cleared so that a read error can be told from an empty attribute: both leave got different
    // from 1, but the empty one leaves errno at 0 and becomes -ENODATA.
    errno = 0;
    int got = fscanf(f, format, out);
    int err = errno;
    fclose(f);
    if (got != 1) return err ? -err : -ENODATA;
    return 0;
}

// A loop device stands for its backing file; when that cannot be read the
// loop device's own path is compared.
static const char *loop_or_backing(const char *path, char *buf) {
    if (path_is_loop_device(path) == 1 && loop_backing_file(path, buf) == 0) return buf;
    return path;
}

// Compares in order of cost: resolved names first, then device numbers, then inodes. The two
// buffers must live in this function because the helper may return a pointer into them.
int same_device_file(const char *a, const char *b) {
    char abuf[path_buffer_size], bbuf[path_buffer_size];
    a = loop_or_backing(a, abuf);
    b = loop_or_backing(b, bbuf);
    char ra[PATH_MAX], rb[PATH_MAX];
    // When a name cannot be resolved the unresolved one is kept, and the stat below then decides
    // whether it is absent or an error.
    const char *ca = realpath(a, ra) ? ra : a;
    const char *cb = realpath(b, rb) ? rb : b;
    // Equal names match before any stat, so two identical names give 1 even when nothing exists
    // there.
    if (strcmp(ca, cb) == 0) return 1;
    struct stat sa, sb;
    int ret = status_of(ca, &sa);
    if (!ret) ret = status_of(cb, &sb);
    if (ret) return ret == -ENOENT ? 0 : ret;
    // Two device nodes can have different inodes and still name one device, so block devices are
    // matched by the device number they stand for.
    if (S_ISBLK(sa.st_mode) && S_ISBLK(sb.st_mode) && sa.st_rdev == sb.st_rdev) return 1;
    // Device and inode together identify one file, which also catches hard links with different
    // names.
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino ? 1 : 0;
}

char *dm_mapper_path(const char *kernel_name) {
    if (!kernel_name || !*kernel_name) return nullptr;
    char file[path_buffer_size];
    if (snprintf(file, sizeof file, "%s/block/%s/dm/name", device_sysfs_root, kernel_name) >= int(sizeof file))
        return nullptr;
    FILE *f = fopen(file, "r");
    if (!f) return nullptr;
    char line[256];
    bool got = fgets(line, sizeof line, f) != nullptr;
    fclose(f);
    size_t len = got ? strlen(line) : 0;
    // The attribute ends in a newline, so a length of 1 is an empty name. For "vg-root\n" the
    // length is 8 and the next step overwrites byte 7, leaving "vg-root".
    if (len <= 1) return nullptr;
    line[len - 1] = 0;
    char mapper[path_buffer_size];
    snprintf(mapper, sizeof mapper, "/dev/mapper/%s", line);
    // The name is returned only if its node exists. Otherwise canonical_device_path gets null and
    // keeps the resolved "dm-N" path.
    if (access(mapper, F_OK) != 0) return nullptr;
    return strdup(mapper);
}

char *canonical_device_path(const char *path) {
    if (!path || !*path) return nullptr;
    char real[PATH_MAX];
    if (!realpath(path, real)) return strdup(path);
    const char *name = last_component(real);
    // The digit test keeps other names that merely begin with "dm-" away from the sysfs lookup.
    if (strncmp(name, "dm-", 3) == 0 && name[3] >= '0' && name[3] <= '9') {
        char *mapper = dm_mapper_path(name);
        if (mapper) return mapper;
    }
    return strdup(real);
}

// For "/" the length is 0, so joining "/" and "x" gives "/x" and not "//x". Of several trailing
// slashes only the last is left out.
static size_t length_without_trailing_slash(const char *s) {
    size_t n = strlen(s);
    return n && s[n - 1] == '/' ? n - 1 : n;
}

int path_join(char *out, const char *first, const char *second) {
    size_t a = length_without_trailing_slash(first), b = length_without_trailing_slash(second);
    // The slash and the terminator add 2 bytes: at the limit of 4093 the result takes 4095 of the
    // 4096 bytes. The test runs before printing, so an overlong result leaves the output
    // untouched.
    if (a + b > path_buffer_size - 3) return -36;
    snprintf(out, path_buffer_size, "%.*s/%.*s", int(a), first, int(b), second);
    return 0;
}

int path_join3(char *out, const char *first, const char *second, const char *third) {
    size_t a = length_without_trailing_slash(first), b = length_without_trailing_slash(second),
           c = length_without_trailing_slash(third);
    if (a + b + c > path_buffer_size - 4) return -36;
    snprintf(out, path_buffer_size, "%.*s/%.*s/%.*s", int(a), first, int(b), second, int(c), third);
    return 0;
}

// The length must fit both the caller's buffer and the common path limit. On failure nothing is
// written.
int copy_path_checked(char *out, const char *source, size_t out_size) {
    size_t len = strlen(source);
    if (len >= out_size || len > path_buffer_size - 1) return -36;
    memcpy(out, source, len + 1);
    return 0;
}

// Writable arrays because the functions below return char pointers. They are shared by all
// callers, so a result must be neither changed nor passed to free.
static char dot[] = ".";
static char root_dir[] = "/";

// The first byte is kept, so "//" shrinks to "/" and never to an empty string.
static void drop_trailing_slashes(char *path) {
    size_t n = strlen(path);
    while (n > 1 && path[n - 1] == '/') path[--n] = 0;
}

// The result points into the argument, which loses its trailing slashes: "/a/b/" becomes "/a/b"
// and the result is "b".
char *path_base_name(char *path) {
    if (!path || !*path) return dot;
    drop_trailing_slashes(path);
    if (strcmp(path, "/") == 0) return path;
    char *slash = strrchr(path, '/');
    return slash ? slash + 1 : path;
}

// Cuts the argument in place. For "/a//b" the search starts at the second of the two slashes,
// steps back to the "a" and cuts behind it, giving "/a".
char *path_dir_name(char *path) {
    if (!path || !*path) return dot;
    drop_trailing_slashes(path);
    char *slash = strrchr(path, '/');
    if (!slash) return dot;
    while (slash > path && *slash == '/') slash--;
    // Both tests are needed: for "a/b" the loop also stops at the first byte, but that byte is
    // "a", and the result must be "a" and not the root.
    if (slash == path && *slash == '/') return root_dir;
    slash[1] = 0;
    return path;
}

int read_link_text(char *out, const char *path) {
    ssize_t n = readlink(path, out, path_buffer_size);
    if (n < 0) return -errno;
    if (n == 0) return -22;
    // readlink adds no terminator and cuts silently, so a completely filled buffer may be a cut
    // target and has no room for the final zero.
    if (size_t(n) >= path_buffer_size) return -36;
    out[n] = 0;
    return int(n);
}

// Climbs from the path towards the root and compares whole names at each step: "/mnt/a" goes to
// "/mnt" and then "/". The prefix "/mn" therefore does not contain "/mnt/a". The test is textual,
// so links are not followed.
int dir_contains_path(const char *parent, const char *path) {
    // path_dir_name writes into its argument, hence the copy. The walk may end on one of the
    // static strings, so the copy and not the current pointer is freed.
    char *copy = strdup(path);
    if (!copy) return 0;
    char *cur = copy;
    int found = 0;
    for (;;) {
        if (strcmp(parent, cur) == 0) {
            found = 1;
            break;
        }
        // A relative path ends at "."; it never reaches "/".
        if (strcmp(cur, "/") == 0 || strcmp(cur, ".") == 0) break;
        cur = path_dir_name(cur);
    }
    free(copy);
    return found;
}

int mount_root_of_path(const char *path, char **mount_root) {
    // The descriptor is only a probe: a path that cannot be opened ends here with its error
    // number, before the mount table is read.
    int fd = open(path, O_RDONLY | O_NOATIME);
    if (fd < 0) return -errno;
    close(fd);
    FILE *f = setmntent(mounts_table, "r");
    if (!f) return -errno;
    char best[path_buffer_size] = "";
    size_t best_len = 0;
    bool found = false, best_is_btrfs = false;
    while (mntent *m = getmntent(f)) {
        if (!dir_contains_path(m->mnt_dir, path)) continue;
        size_t len = strlen(m->mnt_dir);
        // The longest mount point that contains the path wins: for "/mnt/a" the entry "/mnt" with
        // length 4 replaces "/" with length 1, in whichever order they are listed.
        if (found && len < best_len) continue;
        // Among equally long mount points the later entry is the one on top.
        found = true;
        best_len = len;
        // Copied because the next getmntent call reuses the storage behind the entry.
        strncpy_terminated(best, m->mnt_dir, sizeof best);
        best_is_btrfs = strcmp(m->mnt_type, "btrfs") == 0;
    }
    endmntent(f);
    if (!found) return -2;
    // The type is judged only after the search. Skipping other types inside the loop would report
    // an outer Btrfs mount for a path on, say, a tmpfs mounted within it.
    if (!best_is_btrfs) return 1;
    char real[PATH_MAX];
    if (!realpath(best, real)) return -errno;
    *mount_root = strdup(real);
    return *mount_root ? 0 : -12;
}

// Decodes the octal escapes (backslash and three octal digits) of a
// mountinfo field in place.
static void decode_octal_escapes(char *s) {
    // The output never overtakes the input, since four bytes become one: "\040" gives 4 * 8 = 32,
    // a space. A decoded backslash is not looked at again.
    char *out = s;
    for (char *p = s; *p;) {
        // The tests stop at the first mismatch, so a backslash near the end of the string never
        // leads to a read past the terminator.
        if (p[0] == '\\' && p[1] >= '0' && p[1] <= '7' && p[2] >= '0' && p[2] <= '7' && p[3] >= '0' && p[3] <= '7') {
            *out++ = char(((p[1] - '0') << 6) | ((p[2] - '0') << 3) | (p[3] - '0'));
            p += 4;
        } else {
            *out++ = *p++;
        }
    }
    *out = 0;
}

// The length must match as well as the text: id "5" needs an option of 9 + 1 = 10 bytes, so
// "subvolid=50" with 11 bytes is no match.
static bool has_subvolid_option(const char *options, const char *id) {
    size_t id_len = strlen(id);
    for (const char *p = options; p && *p;) {
        const char *comma = strchr(p, ',');
        size_t len = comma ? size_t(comma - p) : strlen(p);
        if (len == 9 + id_len && strncmp(p, "subvolid=", 9) == 0 && strncmp(p + 9, id, id_len) == 0) return true;
        p = comma ? comma + 1 : nullptr;
    }
    return false;
}

// Returns 0 both for a match and for no match, and writes mount_point only for a match, so a
// caller can tell them apart only by setting it to null beforehand.
int find_subvol_mount(const char *root_path, const char *subvol_id, char **mount_point) {
    FILE *f = fopen("/proc/self/mountinfo", "r");
    if (!f) return -1;
    char *line = nullptr;
    size_t cap = 0;
    int ret = 0;
    while (getline(&line, &cap, f) > 0) {
        // id parent major:minor root mount-point options [tags...] - type source super-options
        char *fields[64];
        int n = 0;
        char *save = nullptr;
        for (char *t = strtok_r(line, " \t\n", &save); t && n < 64; t = strtok_r(nullptr, " \t\n", &save))
            fields[n++] = t;
        // Six fields come before the optional tags, whose number varies, so the separator is
        // searched for from index 6. The type, source and superblock options are counted from it.
        int sep = 6;
        while (sep < n && strcmp(fields[sep], "-") != 0) sep++;
        if (n < 5 || sep + 3 >= n) continue;
        if (strcmp(fields[sep + 1], "btrfs") != 0) continue;
        // Decoded only after splitting: an escaped space decoded earlier would break the path into
        // two fields.
        decode_octal_escapes(fields[3]);
        decode_octal_escapes(fields[4]);
        if (strcmp(fields[3], root_path) != 0 || !has_subvolid_option(fields[sep + 3], subvol_id)) continue;
        *mount_point = strdup(fields[4]);
        if (!*mount_point) ret = -12;
        break;
    }
    free(line);
    fclose(f);
    return ret;
}

// "/mnt" with "/mnt/a" gives "a", and "/" with "/a" also gives "a". "/mntx" is refused because a
// slash must follow the prefix, and so is "/mnt" itself. The result points into full_path.
const char *strip_mount_point(const char *mount_point, const char *full_path) {
    size_t len = strlen(mount_point);
    if (!len) return full_path;
    bool ends_in_slash = mount_point[len - 1] == '/';
    if (strncmp(full_path, mount_point, len) != 0 || (!ends_in_slash && full_path[len] != '/')) {
        msg_error("not on mount point: %s", mount_point);
        exit(1);
    }
    return full_path + len + (ends_in_slash ? 0 : 1);
}

static int walk_directory_tree(const char *path, int depth, walk_callback callback);

// Names of a directory's entries ("." and ".." left out), sorted byte-wise.
static int read_sorted_names(DIR *dir, char ***names_out, size_t *count_out) {
    size_t count = 0, cap = 16;
    char **names = static_cast<char **>(malloc(cap * sizeof *names));
    if (!names) return -12;
    int ret = 0;
    for (;;) {
        // readdir returns null both at the end and on failure, and only errno tells them apart.
        errno = 0;
        dirent *d = readdir(dir);
        if (!d) {
            if (errno) ret = -errno;
            break;
        }
        if (strcmp(d->d_name, ".") == 0 || strcmp(d->d_name, "..") == 0) continue;
        if (count == cap) {
            // A failed realloc leaves the old array valid, so it is kept in names for the cleanup
            // below.
            char **bigger = static_cast<char **>(realloc(names, 2 * cap * sizeof *names));
            if (!bigger) {
                ret = -12;
                break;
            }
            names = bigger;
            cap *= 2;
        }
        names[count] = strndup(d->d_name, 255);
        if (!names[count]) {
            ret = -12;
            break;
        }
        // Counted only once the copy exists, so the cleanup frees exactly the names that were
        // stored.
        count++;
    }
    if (ret) {
        for (size_t i = 0; i < count; i++) free(names[i]);
        free(names);
        return ret;
    }
    qsort(names, count, sizeof *names,
          [](const void *a, const void *b) { return strcmp(*(char *const *)a, *(char *const *)b); });
    *names_out = names;
    *count_out = count;
    return 0;
}

static int walk_directory_tree(const char *path, int depth, walk_callback callback) {
    walk_position pos = {int(last_component(path) - path), depth};
    struct stat st;
    // lstat does not follow links, so a link to a parent directory is reported as a link and
    // cannot make the walk circle.
    if (lstat(path, &st) < 0) return callback(path, nullptr, walk_no_status, &pos);
    if (!S_ISDIR(st.st_mode)) return callback(path, &st, S_ISLNK(st.st_mode) ? walk_symlink : walk_file, &pos);
    DIR *dir = opendir(path);
    if (!dir) return callback(path, &st, walk_dir_unreadable, &pos);
    int ret = callback(path, &st, walk_dir, &pos);
    char **names = nullptr;
    size_t count = 0;
    if (!ret) ret = read_sorted_names(dir, &names, &count);
    // Closed before descending, so the walk does not hold one open descriptor for each level of a
    // deep tree.
    closedir(dir);
    if (ret) return ret;
    // The joined path lives on the heap: one 4 KiB buffer per level on the
    // stack would overflow it on a tree nested a thousand levels deep.
    char *child = count ? static_cast<char *>(malloc(path_buffer_size)) : nullptr;
    if (count && !child) ret = -12;
    for (size_t i = 0; i < count; i++) {
        // After a failure or a non-zero callback result the loop goes on, but only to free the
        // remaining names.
        if (!ret) {
            ret = path_join(child, path, names[i]);
            if (!ret) ret = walk_directory_tree(child, depth + 1, callback);
        }
        free(names[i]);
    }
    free(child);
    free(names);
    return ret;
}

// Trailing slashes are removed from a copy so that the last component is not empty: "/tmp//"
// starts as "/tmp" with base 1. "/" stays as it is.
int walk_directory(const char *path, walk_callback callback) {
    size_t len = strlen(path);
    if (!len) return -2;
    if (len >= path_buffer_size) return -36;
    char start[path_buffer_size];
    memcpy(start, path, len + 1);
    while (len > 1 && start[len - 1] == '/') start[--len] = 0;
    return walk_directory_tree(start, 0, callback);
}

// A device list that an open filesystem uses keeps its records.
static bool dev_list_in_use(btrfs_dev_list *list) {
    for (list_link *l = list->devices.next; l != &list->devices; l = l->next) {
        btrfs_dev *dev = list_entry(l, btrfs_dev, dev_list);
        if (dev->fd >= 0 || dev->fs_info) return true;
    }
    return false;
}

// The first match or error ends the search, and an error is returned as a negative number, not as
// "not mounted".
static int btrfs_device_is_mounted(btrfs_dev_list *list, const mntent *m) {
    for (list_link *l = list->devices.next; l != &list->devices; l = l->next) {
        btrfs_dev *dev = list_entry(l, btrfs_dev, dev_list);
        if (!dev->name) continue;
        int ret = same_device_file(m->mnt_fsname, dev->name);
        if (ret) return ret;
    }
    return 0;
}

int mount_check_where(int fd, const char *path, char *mount_point, size_t size, btrfs_dev_list **fs_out,
                      int sb_read_flags, bool release) {
    btrfs_dev_list *list = nullptr;
    uint64_t num_devices = 0;
    bool is_btrfs = add_device_from_super(fd, path, &list, &num_devices, btrfs_super_info_offset, sb_read_flags) == 0;
    int ret = 0;
    // A mount entry names one source device, which may be another member than the one given, so
    // the others must be known before the table is searched.
    if (is_btrfs && num_devices > 1) ret = scan_btrfs_devices(0);
    if (!ret) {
        FILE *f = setmntent(mounts_table, "r");
        if (!f) {
            ret = -errno;
        } else {
            while (mntent *m = getmntent(f)) {
                if (is_btrfs) {
                    if (strcmp(m->mnt_type, "btrfs") != 0) continue;
                    ret = btrfs_device_is_mounted(list, m);
                } else {
                    // Sources such as "proc" or "tmpfs" name no device or image and are passed
                    // over before the comparison.
                    if (path_is_blk_or_reg(m->mnt_fsname) != 1) continue;
                    ret = same_device_file(m->mnt_fsname, path);
                }
                if (ret) {
                    if (ret > 0 && mount_point && size) strncpy_terminated(mount_point, m->mnt_dir, size);
                    break;
                }
            }
            endmntent(f);
        }
    }
    // With fs_out the caller receives the list even if the check failed, and null for a device
    // without a readable Btrfs superblock. With neither fs_out nor release the list stays
    // registered.
    if (fs_out)
        *fs_out = is_btrfs ? list : nullptr;
    else if (release && is_btrfs && !dev_list_in_use(list))
        close_fs_devices(list);
    return ret;
}

int mount_check(const char *path) {
    int fd = open(path, O_RDONLY);
    if (fd < 0) {
        // Saved first because printing the message may change errno.
        int err = errno;
        msg_error("mount check: cannot open %s: %m", path);
        return -err;
    }
    int ret = mount_check_where(fd, path, nullptr, 0, nullptr, 0, false);
    close(fd);
    return ret;
}

// A failed check is passed on as such; only "not mounted" becomes -22.
int btrfs_mount_of_device(const char *device, char *mount_point, size_t size) {
    int ret = is_block_device_path(device);
    if (ret < 0) {
        // The check returned the error as a number, while %m prints errno, so it is put back
        // there.
        errno = -ret;
        msg_error("cannot check %s: %m", device);
        return ret;
    }
    if (!ret) {
        msg_error("not a block device: %s", device);
        return -22;
    }
    int fd = open(device, O_RDONLY);
    if (fd < 0) {
        int err = errno;
        msg_error("cannot open %s: %m", device);
        return -err;
    }
    ret = mount_check_where(fd, device, mount_point, size, nullptr, 0, true);
    close(fd);
    if (ret < 0) return ret;
    // The meaning turns round here: 1 for mounted becomes 0 for success.
    return ret == 0 ? -22 : 0;
}

// Must be called directly after the failing call, while errno still holds its error.
static int cannot_access(const char *path) {
    int err = errno;
    msg_error("cannot access '%s': %m", path);
    return -err;
}

int open_btrfs_path(const char *path, bool read_write_files, bool dirs_only) {
    struct stat st;
    if (stat(path, &st) < 0) return cannot_access(path);
    bool is_dir = S_ISDIR(st.st_mode);
    if (dirs_only && !is_dir) {
        msg_error("not a directory: %s", path);
        return -20;
    }
    struct statfs sfs;
    if (statfs(path, &sfs) < 0) return cannot_access(path);
    // The constant has bit 31 set and would be negative in a signed 32-bit f_type. The cast makes
    // both sides unsigned.
    if ((unsigned long)sfs.f_type != btrfs_fs_magic) {
        msg_error("not a btrfs filesystem: %s", path);
        return -22;
    }
    // A directory cannot be opened for writing, so the read-write wish applies to files alone.
    int fd = open(path, (!is_dir && read_write_files) ? O_RDWR : O_RDONLY);
    if (fd < 0) return cannot_access(path);
    return fd;
}

int open_btrfs_file_or_dir(const char *path) { return open_btrfs_path(path, true, false); }
int open_btrfs_dir(const char *path) { return open_btrfs_path(path, true, true); }

int open_btrfs_path_or_device(const char *path) {
    // A failed check also goes to the directory opener, which then reports the error for the path.
    if (is_block_device_path(path) != 1) return open_btrfs_dir(path);
    char mount_point[path_buffer_size];
    if (btrfs_mount_of_device(path, mount_point, sizeof mount_point)) {
        msg_error("'%s' is not a mounted btrfs device", path);
        return -22;
    }
    return open_btrfs_dir(mount_point);
}

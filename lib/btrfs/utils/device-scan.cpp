// Device helpers of the command line: path kinds, named device scans, kernel
// registration, UUID uniqueness, membership and the table of ids seen.
#include "device-scan.h"

#include <blkid/blkid.h>
#include <fcntl.h>
#include <mntent.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "../base/messages.h"
#include "../base/string-utils.h"
#include "../kernel-shared/devices.h"
#include "../kernel-shared/fs-handle.h"
#include "../kernel-shared/super.h"

// The Btrfs control device's scan request: write direction, type 0x94,
// number 4, a 4096-byte record (an s64 descriptor and a 4088-byte name).
static constexpr unsigned long btrfs_ioc_scan_dev = _IOC(_IOC_WRITE, 0x94, 4, 4096);
static constexpr size_t vol_name_max = 4088;

// The comparison is on the whole string, so the path must already be in canonical form: "/mnt/"
// would not match the entry "/mnt". False also comes back when the mount table cannot be opened.
static bool is_mount_point(const char *path) {
    FILE *f = setmntent("/proc/self/mounts", "r");
    if (!f) return false;
    bool found = false;
    while (mntent *m = getmntent(f))
        if (strcmp(m->mnt_dir, path) == 0) {
            found = true;
            break;
        }
    endmntent(f);
    return found;
}

// An existing path is judged by what it resolves to, and the order of the tests decides between
// kinds: a block device comes before the mount table, and a regular file that is itself a mount
// point counts as a mount point. A null text gives -22, the one negative result.
int classify_path_argument(const char *text) {
    if (!text) return -22;
    char real[PATH_MAX];
    if (realpath(text, real)) {
        struct stat st;
        if (stat(real, &st) == 0 && S_ISBLK(st.st_mode)) return path_block_device;
        if (is_mount_point(real)) return path_mount_point;
        if (stat(real, &st) == 0 && S_ISREG(st.st_mode)) return path_regular_file;
        return path_unknown;
    }
    uuid_t u;
    // Reached only when the text names no existing path, so a file whose name looks like a UUID is
    // still classified as a file. The length test admits just the 36-character form with hyphens.
    if (strlen(text) == 36 && uuid_parse(text, u) == 0) return path_uuid;
    return path_unknown;
}

// Each argument is opened read-only and handed to add_device_from_super at the primary super block
// offset. The first open or scan that fails ends the loop with its negative error number, and the
// arguments after it are not tried.
int scan_argument_devices(int first, int argc, char **argv) {
    for (int i = first; i < argc; i++) {
        const char *path = argv[i];
        int kind = classify_path_argument(path);
        if (kind < 0) {
            errno = 22;
            msg_error("invalid argument %s: %m", path);
        } else if (kind != path_block_device && kind != path_regular_file) {
            msg_error("not a block device or regular file: %s", path);
        }
        int fd = open(path, O_RDONLY);
        if (fd < 0) {
            // Saved before the message, since printing may change errno.
            int err = errno;
            msg_error("cannot open %s: %m", path);
            return -err;
        }
        btrfs_dev_list *list = nullptr;
        uint64_t num_devices = 0;
        int ret = add_device_from_super(fd, path, &list, &num_devices, btrfs_super_info_offset, 0);
        close(fd);
        if (ret < 0) {
            // The scan reports its error in the return value, while %m prints errno, so the code
            // is moved there first.
            errno = -ret;
            msg_error("device scan of %s failed: %m", path);
            return ret;
        }
    }
    return 0;
}

// Without the control device this gives only a warning, yet the result is still negative, so
// register_all_scanned_devices counts that device as failed.
int register_device_with_kernel(const char *path) {
    int fd = open("/dev/btrfs-control", O_RDWR);
    if (fd < 0) {
        int err = errno;
        msg_warning("failed to open /dev/btrfs-control, skipping device registration: %m");
        return -err;
    }
    struct {
        int64_t fd;
        char name[vol_name_max];
    } args = {};
    // The size is part of the request number, so the record must match it exactly: 8 bytes of
    // descriptor and 4088 of name make 4096.
    static_assert(sizeof args == 4096);
    strncpy_terminated(args.name, path, vol_name_max);
    int ret = 0;
    if (ioctl(fd, btrfs_ioc_scan_dev, &args) < 0) {
        ret = -errno;
        msg_error("device scan failed on '%s': %m", path);
    }
    close(fd);
    return ret;
}

// Walks the two nested circular lists, filesystems and then their devices; the list heads carry no
// element, which is why each loop stops on reaching its head. The result is the number of failed
// registrations, and one failure does not stop the others.
int register_all_scanned_devices() {
    int failed = 0;
    list_link *all = all_fs_devices();
    for (list_link *l = all->next; l != all; l = l->next) {
        btrfs_dev_list *list = list_entry(l, btrfs_dev_list, fs_list);
        for (list_link *d = list->devices.next; d != &list->devices; d = d->next) {
            btrfs_dev *dev = list_entry(d, btrfs_dev, dev_list);
            if (!dev->name || !dev->name[0]) continue;
            if (register_device_with_kernel(dev->name)) failed++;
        }
    }
    return failed;
}

// Returns 1 when no device carries the UUID, but also when the blkid cache cannot be opened, so 1
// after an error line means unchecked.
int uuid_is_unused(const char *uuid_text) {
    blkid_cache cache = nullptr;
    if (blkid_get_cache(&cache, nullptr) < 0) {
        msg_error("blkid cache open failed, cannot check uuid uniqueness");
        return 1;
    }
    blkid_probe_all(cache);
    blkid_dev_iterate iter = blkid_dev_iterate_begin(cache);
    blkid_dev_set_search(iter, "UUID", uuid_text);
    blkid_dev dev;
    int unused = 1;
    while (blkid_dev_next(iter, &dev) == 0) {
        // The cache may remember a device that is gone or has changed. Only an entry that
        // blkid_verify confirms counts as a use of the UUID.
        if (blkid_verify(cache, dev)) {
            unused = 0;
            break;
        }
    }
    blkid_dev_iterate_end(iter);
    blkid_put_cache(cache);
    return unused;
}

// Compares the 16-byte id in the super block at sb_offset with the one in the open filesystem's
// copy. A failed or short read and a foreign magic all give 0, like a different id; the temporary
// magic is accepted as well.
int device_belongs_to_filesystem(btrfs_root_handle *root, int fd, uint64_t sb_offset) {
    uint8_t buf[btrfs_super_info_size];
    if (pread(fd, buf, sizeof buf, off_t(sb_offset)) != ssize_t(sizeof buf)) return 0;
    if (!sb_magic_is(buf, btrfs_magic) && !sb_magic_is(buf, btrfs_magic_temporary)) return 0;
    const uint8_t *fsid = root->fs_info->super_block_copy + sb_off_fsid;
    return memcmp(buf + sb_off_fsid, fsid, 16) == 0 ? 1 : 0;
}

// The first byte of the id picks one of the 256 chains, so an id starting with 0x3f is looked for
// in chain 63 only. When nothing matches, *entry is left untouched.
int fsid_seen_find(const uint8_t *fsid, fsid_seen_table *table, fsid_seen_entry **entry) {
    for (fsid_seen_entry *e = table->chains[fsid[0]]; e; e = e->next) {
        if (memcmp(e->fsid, fsid, 16) == 0) {
            if (entry) *entry = e;
            return 1;
        }
    }
    return 0;
}

// On success the table takes over fd, and fsid_seen_free closes it. With -17 (id already present)
// or -12 (no memory) nothing is stored and the descriptor stays with the caller.
int fsid_seen_add(const uint8_t *fsid, fsid_seen_table *table, int fd) {
    if (fsid_seen_find(fsid, table, nullptr)) return -17;
    fsid_seen_entry *e = static_cast<fsid_seen_entry *>(calloc(1, sizeof *e));
    if (!e) return -12;
    memcpy(e->fsid, fsid, 16);
    e->fd = fd;
    // Following the address of each link, not the entry, lets an empty chain and a filled one be
    // extended by the same assignment.
    fsid_seen_entry **tail = &table->chains[fsid[0]];
    while (*tail) tail = &(*tail)->next;
    *tail = e;
    return 0;
}

// The loop variable is a reference, so every chain head ends up null and the table can be filled
// again. A negative fd marks an entry without a descriptor to close.
void fsid_seen_free(fsid_seen_table *table) {
    for (auto &chain : table->chains) {
        while (chain) {
            fsid_seen_entry *next = chain->next;
            if (chain->fd >= 0) close(chain->fd);
            free(chain);
            chain = next;
        }
    }
}

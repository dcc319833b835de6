// The devices of an init record (a source image file or block device,
// read-only with direct I/O for the imaging program) and the buffer targets
// a mount builds on them.
#include "xfs_devices.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/xfs_platform.h"
#include "xfs_buf.h"
#include "format/xfs_mount.h"

// Opens the devices or image files named in an init record, storing a descriptor, an identifying
// number and sizes in each entry, then builds a mount's buffer targets from those entries. Opening
// has to come first, since a target copies the descriptor and device number when it is allocated.
// Repeating the target setup on a mount that already has a data target only checks that the
// devices still match. A refused device makes the open return false, while most other setup
// failures end the program. The hash size below is read when a target's cache is created, so it
// must be set before then.
unsigned xfslib_bhash_size;

// Keeps two image files distinct and nonzero, because the target setup takes a log number of 0, or
// one equal to the data number, as a log sharing the data target.
static uint64_t next_substitute_dev = ~uint64_t(0);  // -1, -2, ... for image files

unsigned xfslib_device_alignment() { return direct_io_alignment(); }

// An image file whose host filesystem wants direct I/O aligned beyond 512
// bytes cannot serve 512-byte sector reads; such a file is read buffered.
static bool host_direct_io_too_coarse(int fd) {
#ifdef STATX_DIOALIGN
    struct statx stx;
    // The mask bit tells whether the kernel filled in the alignment fields. An offset alignment of
    // 0 then means the file does not support direct I/O at all.
    if (statx(fd, "", AT_EMPTY_PATH, STATX_DIOALIGN, &stx) == 0 && (stx.stx_mask & STATX_DIOALIGN))
        return stx.stx_dio_offset_align == 0 || stx.stx_dio_offset_align > 512 ||
               stx.stx_dio_mem_align > 4096;
#endif
    return false;
}

// An entry without a name succeeds with descriptor -1, so callers must not take true to mean that
// something was opened.
bool xfslib_device_open(xfslib_init_record *a, xfslib_device *dev) {
    dev->fd = -1;
    if (!dev->name) return true;
    if (!dev->isfile) {
        struct stat st;
        if (stat(dev->name, &st) < 0) {
            fprintf(stderr, "%s: %s\n", dev->name, strerror(errno));
            return false;
        }
        if (!(a->flags & (xfslib_isreadonly | xfslib_isinactive)) &&
            device_is_mounted(dev->name, dev->name, &st, 1))
            return false;
        // With the inactive flag, a block device is refused only if both mount checks report true
        // and the read-only or dangerous flag is also set.
        if ((a->flags & xfslib_isinactive) && S_ISBLK(st.st_mode) &&
            device_is_mounted(dev->name, dev->name, &st, 0) &&
            device_is_mounted_writable(dev->name, dev->name, &st) &&
            (a->flags & (xfslib_isreadonly | xfslib_dangerously)))
            return false;
    }
    bool readonly = a->flags & xfslib_isreadonly;
    int oflags = readonly ? O_RDONLY : O_RDWR;
    if (dev->create) {
        oflags |= O_CREAT | O_TRUNC;
    } else {
        // Without O_CREAT, O_EXCL makes Linux refuse a block device that is in use. Combined with
        // O_CREAT it would instead demand that the file not exist, so the create branch leaves it
        // out.
        if (a->flags & xfslib_exclusively) oflags |= O_EXCL;
        if ((a->flags & xfslib_direct) && direct_io_supported()) oflags |= O_DIRECT;
    }
    int fd = open(dev->name, oflags, 0666);
    // Some filesystems reject O_DIRECT with EINVAL, so the open is retried buffered.
    if (fd < 0 && errno == EINVAL && (oflags & O_DIRECT)) {
        oflags &= ~O_DIRECT;
        fd = open(dev->name, oflags, 0666);
    }
    if (fd < 0) {
        fprintf(stderr, "%s: cannot open %s: %s\n", xfslib_progname, dev->name, strerror(errno));
        exit(1);
    }
    // The alignment can be queried only on an open descriptor, hence the close and reopen.
    // Clearing the flag also keeps later uses of oflags accurate.
    if ((oflags & O_DIRECT) && dev->isfile && host_direct_io_too_coarse(fd)) {
        close(fd);
        oflags &= ~O_DIRECT;
        fd = open(dev->name, oflags, 0666);
        if (fd < 0) {
            fprintf(stderr, "%s: cannot open %s: %s\n", xfslib_progname, dev->name,
                    strerror(errno));
            exit(1);
        }
    }
    struct stat st;
    if (fstat(fd, &st) < 0) {
        fprintf(stderr, "%s: cannot stat %s: %s\n", xfslib_progname, dev->name, strerror(errno));
        exit(1);
    }
    if (!readonly && a->setblksize && S_ISBLK(st.st_mode))
        device_set_blocksize(fd, dev->name, st.st_rdev, int(a->setblksize), oflags & O_DIRECT);
    dev->fd = fd;
    dev->dev = S_ISBLK(st.st_mode) ? uint64_t(st.st_rdev) : 0;
    if (dev->dev == 0) dev->dev = next_substitute_dev--;
    device_find_sizes(dev->name, fd, &dev->size, &dev->bsize);
    return true;
}

void xfslib_device_close(xfslib_device *dev) {
    // The flush needs the descriptor, so it precedes the close.
    if (device_flush(dev->fd, dev->dev) != 0)
        fprintf(stderr, "%s: flush of device %s failed, err=%d", xfslib_progname, dev->name,
                -errno);
    close(dev->fd);
    dev->fd = -1;
    dev->dev = 0;
}

// Reads XFSLIB_DEBUG_WRITE_CRASH ("ddev=N,logdev=N,rtdev=N", any C base).
static void parse_write_crash(uint64_t counts[3]) {
    const char *env = getenv("XFSLIB_DEBUG_WRITE_CRASH");
    if (!env || !*env) return;
    static const char *names[] = {"ddev", "logdev", "rtdev"};
    // strtok_r writes into its input, so the environment string is copied first. For example,
    // "ddev=5,rtdev=0x10" yields counts 5, 0 and 16.
    char *copy = strdup(env);
    for (char *save = nullptr, *opt = strtok_r(copy, ",", &save); opt;
         opt = strtok_r(nullptr, ",", &save)) {
        char *value = strchr(opt, '=');
        if (value) *value++ = '\0';
        int which = -1;
        for (int i = 0; i < 3; i++)
            if (strcmp(opt, names[i]) == 0) which = i;
        if (which < 0) {
            fprintf(stderr, "unknown write fail type %s\n", opt);
            exit(1);
        }
        if (!value || !*value) {
            fprintf(stderr, "%s write fail requires a parameter\n", names[which]);
            exit(1);
        }
        counts[which] = strtoull(value, nullptr, 0);
    }
    free(copy);
}

static bool target_matches(const xfs_buftarg *btp, const xfs_mount *mp, uint64_t dev) {
    return btp && btp->bt_dev == dev && btp->bt_mount == mp;
}

void xfslib_buftarg_init(xfs_mount *mp, xfslib_init_record *a) {
    uint64_t counts[3] = {0, 0, 0};
    parse_write_crash(counts);
    // In this case both mount pointers refer to one target and one cache, so teardown must not
    // free it twice.
    bool log_is_data = a->log.dev == 0 || a->log.dev == a->data.dev;
    if (mp->m_ddev_targp) {
        if (!target_matches(mp->m_ddev_targp, mp, a->data.dev)) {
            fprintf(stderr, "%s: bad buftarg reinit, ddev\n", xfslib_progname);
            exit(1);
        }
        if (log_is_data) {
            if (mp->m_logdev_targp != mp->m_ddev_targp) {
                fprintf(stderr, "%s: bad buftarg reinit, ldev mismatch\n", xfslib_progname);
                exit(1);
            }
        } else if (!target_matches(mp->m_logdev_targp, mp, a->log.dev)) {
            fprintf(stderr, "%s: bad buftarg reinit, logdev\n", xfslib_progname);
            exit(1);
        }
        if (a->rt.dev && !target_matches(mp->m_rtdev_targp, mp, a->rt.dev)) {
            fprintf(stderr, "%s: bad buftarg reinit, rtdev\n", xfslib_progname);
            exit(1);
        }
        return;
    }
    mp->m_ddev_targp = xfslib_buftarg_alloc(mp, a, &a->data, counts[0]);
    mp->m_logdev_targp =
        log_is_data ? mp->m_ddev_targp : xfslib_buftarg_alloc(mp, a, &a->log, counts[1]);
    mp->m_rtdev_targp = xfslib_buftarg_alloc(mp, a, &a->rt, counts[2]);
}

xfs_buftarg *xfslib_buftarg_alloc(xfs_mount *mp, xfslib_init_record *a, xfslib_device *dev,
                                  uint64_t write_fails) {
    // Zeroed memory leaves bt_ranges null, which xfs_buf_ranges_add relies on to create the index
    // at the first cached buffer.
    xfs_buftarg *btp = static_cast<xfs_buftarg *>(calloc(1, sizeof(xfs_buftarg)));
    if (!btp) {
        fprintf(stderr, "%s: buftarg init failed\n", xfslib_progname);
        exit(1);
    }
    btp->bt_mount = mp;
    btp->bt_dev = dev->dev;
    btp->bt_fd = dev->fd;
    btp->bt_xfile = nullptr;
    btp->bt_flags = 0;
    // A count of 0 leaves write-failure injection off.
    if (write_fails) {
        btp->bt_writes_left = write_fails;
        btp->bt_flags |= xfs_buftarg_inject_write_fail;
    }
    pthread_mutex_init(&btp->bt_lock, nullptr);
    btp->bt_cache = xfs_cache_create(int(a->buf_cache_flags), xfslib_bhash_size,
                                     &xfslib_buf_cache_operations);
    if (!btp->bt_cache) {
        fprintf(stderr, "%s: buftarg init failed\n", xfslib_progname);
        exit(1);
    }
    return btp;
}

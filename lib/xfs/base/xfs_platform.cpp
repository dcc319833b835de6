// Platform queries of the XFS library: the mount table, block size and
// flush of block devices, device and sector sizes, direct-I/O alignment,
// processor count and memory size. Only the size, flush and alignment
// queries run in the imaging program (it opens read-only with direct I/O).
#include "xfs_platform.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <mntent.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysinfo.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Asks the kernel about devices, image files and the machine. device_find_sizes does double duty:
// besides reporting one device's size and sector size, it records the largest sector size seen in
// direct_io_align, which direct_io_alignment returns later. It should therefore run on each device
// before I/O buffers are aligned. Failures that leave no usable answer end the program, while
// others fall back to a default.
int xfslib_page_log;

static unsigned direct_io_align;  // largest sector or minimum direct-I/O size seen

// Returns 1 if the block device is mounted, else 0, also when it cannot be examined or is no block
// device. Bit 0x2 of flags counts only writable mounts. Flags 0 and 2 are silent, while 1 and 3
// print a message for a mount that counts.
int check_mounted_device(const char *name, const char *block, struct stat *s, int flags) {
    struct stat st;
    if (!s) {
        if (stat(block, &st) < 0) return 0;
        s = &st;
    }
    if (!S_ISBLK(s->st_mode)) return 0;
    const char *table = access("/proc/mounts", R_OK) == 0 ? "/proc/mounts" : "/etc/mtab";
    FILE *f = setmntent(table, "r");
    // Without a readable mount table the device is taken as mounted, the cautious answer.
    if (!f) {
        fprintf(stderr, "%s: %s possibly contains a mounted filesystem\n", xfslib_progname, name);
        return 1;
    }
    while (mntent *m = getmntent(f)) {
        if (strcmp(m->mnt_type, "autofs") == 0 || m->mnt_fsname[0] != '/') continue;
        struct stat ms;
        if (stat(m->mnt_dir, &ms) < 0) continue;
        // Compares device numbers, not names, so a device listed under another path or link is
        // still recognised.
        if (ms.st_dev != s->st_rdev) continue;
        if (flags & 0x2) {
            // Goes on searching, since the same device may be mounted writable elsewhere.
            if (hasmntopt(m, "ro")) continue;
            endmntent(f);
            if (flags != 0x2)
                fprintf(stderr, "%s: %s contains a mounted and writable filesystem\n",
                        xfslib_progname, name);
            return 1;
        }
        endmntent(f);
        if (flags)
            fprintf(stderr, "%s: %s contains a mounted filesystem\n", xfslib_progname, name);
        return 1;
    }
    endmntent(f);
    return 0;
}

int device_is_mounted(const char *name, const char *block, struct stat *s, int verbose) {
    return check_mounted_device(name, block, s, verbose ? 1 : 0);
}

int device_is_mounted_writable(const char *name, const char *block, struct stat *s) {
    return check_mounted_device(name, block, s, 3);
}

void device_set_blocksize(int fd, const char *path, uint64_t device, int blocksize, int fatal) {
    if (major(device) == 1) return;  // RAM disks
    if (ioctl(fd, BLKBSZSET, &blocksize) < 0) {
        fprintf(stderr, "%s: %s - cannot set blocksize %d on block device %s: %s\n",
                xfslib_progname, fatal ? "error" : "warning", blocksize, path, strerror(errno));
        if (fatal) exit(1);
    }
}

// Dirty data is written by fsync first; for block devices BLKFLSBUF then also drops the kernel's
// cached buffers, so later reads come from the device.
int device_flush(int fd, uint64_t device) {
    if (major(device) == 1) return 0;
    int r = fsync(fd);
    if (r) return r;
    struct stat st;
    if (fstat(fd, &st) < 0) return -1;
    if (S_ISBLK(st.st_mode)) return ioctl(fd, BLKFLSBUF, 0);
    return 0;
}

// The host filesystem's direct-I/O attributes (memory alignment, minimum
// and maximum transfer), asked of image files.
struct dioattr {
    uint32_t d_mem;
    uint32_t d_miniosz;
    uint32_t d_maxiosz;
};
constexpr unsigned long xfs_ioc_dioinfo = 0x800C581E;

// Reports the size in 512-byte units, rounding a partial unit down: a file of 1000000 bytes gives
// 1953. For image files the sector size is the host's minimum direct-I/O transfer, or 512 where
// the query fails.
void device_find_sizes(const char *path, int fd, uint64_t *sz, uint32_t *bsz) {
    struct stat st;
    if (fstat(fd, &st) < 0) {
        fprintf(stderr, "%s: cannot stat the device file \"%s\": %s\n", xfslib_progname, path,
                strerror(errno));
        exit(1);
    }
    if (S_ISREG(st.st_mode)) {
        *sz = uint64_t(st.st_size) >> 9;
        dioattr da;
        *bsz = ioctl(fd, xfs_ioc_dioinfo, &da) < 0 ? 512 : da.d_miniosz;
    } else {
        uint64_t bytes;
        unsigned long units;
        if (ioctl(fd, BLKGETSIZE64, &bytes) >= 0) {
            *sz = bytes >> 9;
        } else if (ioctl(fd, BLKGETSIZE, &units) >= 0) {
            *sz = units;
        } else {
            fprintf(stderr, "%s: can't determine device size\n", xfslib_progname);
            exit(1);
        }
        int ssz;
        if (ioctl(fd, BLKSSZGET, &ssz) >= 0) {
            *bsz = uint32_t(ssz);
        } else {
            fprintf(stderr, "%s: warning - cannot get sector size from block device %s: %s\n",
                    xfslib_progname, path, strerror(errno));
            *bsz = 512;
        }
    }
    // Only ever grows, so the alignment suits the most demanding device seen so far.
    if (direct_io_align < *bsz) direct_io_align = *bsz;
}

int direct_io_supported() { return 1; }

// Falls back to the page size until device_find_sizes has run.
unsigned direct_io_alignment() {
    return direct_io_align ? direct_io_align : unsigned(sysconf(_SC_PAGESIZE));
}

int online_cpu_count() {
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    // A failed query returns -1 and is treated as one processor.
    if (n <= 0) return 1;
    return n > INT_MAX ? INT_MAX : int(n);
}

uint64_t physical_memory_kib() {
    struct sysinfo si;
    if (sysinfo(&si) < 0) {
        fprintf(stderr, "%s: can't determine memory size\n", xfslib_progname);
        exit(1);
    }
    // totalram counts units of mem_unit bytes; with a unit of 1, 8388608 gives 8192 KiB.
    return (uint64_t(si.totalram) >> 10) * si.mem_unit;
}

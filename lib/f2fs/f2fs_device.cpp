// Device discovery: the check that no member device is mounted or held by
// the system, and the opening and sizing of each member device (sector size,
// sectors, disk model), with the kernel-version text the mount layer records.
// Called by the imaging module after it filled `c`, before it mounts.
#include <fcntl.h>
#include <mntent.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "f2fs_io.h"
#include "f2fs_platform.h"
#include "f2fs_settings.h"
#include "f2fs_zoned.h"

// Finds out whether the member devices are free, opens them and works out the volume's size and
// zone layout. Results go into the global settings c: f2fs_get_device_info leaves an open
// descriptor and a size in each device record and adds up the total, and
// f2fs_check_device_geometry then limits that total and derives segments per section and zone from
// it. The geometry check therefore has to run after the devices are opened. The version methods
// use a descriptor that the opening step also leaves in c.
constexpr size_t F2FS_PATH_TEXT = 4096;  // paths and uevent names, terminator included

int device_in_mount_table(const char *mount_table, const char *path) {
    FILE *f = setmntent(mount_table, "r");
    // A table that cannot be opened counts as holding no mount, so the caller can go on to the
    // next one. Names are compared as plain text, and the first match ends the search.
    if (!f) return 0;
    struct mntent *m;
    while ((m = getmntent(f)) != nullptr) {
        if (strcmp(m->mnt_fsname, path) != 0) continue;
        // A read-only mount still counts as mounted; it only tells us the
        // volume must not be changed.
        if (hasmntopt(m, "ro")) c.read_only = 1;
        endmntent(f);
        return 1;
    }
    endmntent(f);
    return 0;
}

char *get_rootdev() {
    char uevent_path[F2FS_PATH_TEXT];
    // Returns a path the caller must free, or null when the root device cannot be determined;
    // f2fs_dev_is_umounted then just skips the root test.
    if (f2fs_platform_root_uevent(uevent_path, sizeof(uevent_path)) < 0) return nullptr;
    int fd = open(uevent_path, O_RDONLY);
    if (fd < 0) return nullptr;
    off_t size = lseek(fd, 0, SEEK_END);
    // Limits the buffer to less than 1 MiB and rewinds, since measuring the size left the position
    // at the end.
    if (size < 0 || size >= off_t(1) << 20 || lseek(fd, 0, SEEK_SET) < 0) {
        close(fd);
        return nullptr;
    }
    char *uevent = static_cast<char *>(malloc(size_t(size) + 1));
    if (!uevent) f2fs_assert_fail("get_rootdev", 633, "uevent");
    ssize_t got = read(fd, uevent, size_t(size));
    close(fd);
    // Ends the text at the bytes really read, which may be fewer than the size reported; a failed
    // read gives an empty text and so no name.
    uevent[got > 0 ? got : 0] = '\0';

    char *name = nullptr;
    char *key = strstr(uevent, "DEVNAME");
    if (key) {
        char devname[F2FS_PATH_TEXT] = "";
        // The width 4095 leaves room for the terminator in the 4096-byte buffer, so the two
        // numbers must change together.
        if (sscanf(key, "DEVNAME=%4095s\n", devname) == 1 && devname[0]) {
            // The 6 covers the five characters of /dev/ and the terminator: sda needs 3 + 6 = 9
            // bytes.
            size_t len = strlen(devname) + 6;
            name = static_cast<char *>(malloc(len));
            if (name) snprintf(name, len, "/dev/%s", devname);
        }
    }
    free(uevent);
    return name;
}

int f2fs_dev_is_umounted(const char *path) {
    bool is_rootdev = false;
    // The mount table may list the root filesystem as /dev/root, which would not match the real
    // path. Knowing that path is the root device allows the extra search below.
    if (char *rootdev = get_rootdev()) {
        is_rootdev = strcmp(rootdev, path) == 0;
        free(rootdev);
    }
    if (device_in_mount_table(f2fs_platform_proc_mounts(), path) ||
        device_in_mount_table(f2fs_platform_etc_mtab(), path) ||
        (is_rootdev && device_in_mount_table(f2fs_platform_proc_mounts(), "/dev/root"))) {
        f2fs_msg(1, "Info: Mounted device!\n");
        return -1;
    }

    struct stat *st = static_cast<struct stat *>(malloc(sizeof(struct stat)));
    if (!st) f2fs_assert_fail("f2fs_dev_is_umounted", 793, "st_buf");
    if (stat(path, st) == 0 && S_ISBLK(st->st_mode)) {
        // The kernel refuses an exclusive open of a device that a mounted
        // filesystem, a device mapper or another exclusive opener holds.
        int fd = open(path, O_RDONLY | O_EXCL);
        // Only EBUSY means that the device is in use. Other errors are left for the later opening
        // step to report, and a path that is no block device skips this test.
        if (fd >= 0) {
            close(fd);
        } else if (errno == EBUSY) {
            f2fs_msg(1, "\tError: In use by the system!\n");
            free(st);
            return -1;
        }
    }
    free(st);
    return 0;
}

int f2fs_devs_are_umounted() {
    for (int i = 0; i < c.device_count; i++)
        if (f2fs_dev_is_umounted(c.devices[i].path)) return -1;
    return 0;
}

static void print_disk_model(f2fs_device *d) {
    uint8_t reply[F2FS_INQUIRY_REPLY_BYTES];
    // The model is extra information, so a failed inquiry prints nothing. The precision of 16 is
    // needed because the field in the reply has no terminator.
    if (f2fs_platform_inquiry(d->fd, reply) == 0)
        f2fs_msg(1, "Info: [%s] Disk Model: %.16s\n", d->path,
                 reinterpret_cast<const char *>(reply + F2FS_INQUIRY_MODEL_OFFSET));
}

// Only reachable with a zoned-device layer that reports zones.
static int describe_zoned_device(int i) {
    f2fs_device *d = &c.devices[i];
    if (f2fs_get_zone_blocks(i) < 0) {
        f2fs_msg(1, "\tError: Failed to get number of blocks per zone\n");
        return -1;
    }
    // A power of two has a single bit set, so z & (z - 1) is zero for it. Other sizes are only
    // reported here, not refused.
    if (d->zone_size == 0 || (d->zone_size & (d->zone_size - 1)))
        f2fs_msg(1, "Info: zoned: zone size %luu (not a power of 2)\n", (unsigned long)d->zone_size);
    if (f2fs_check_zones(i) < 0) {
        f2fs_msg(1, "\tError: Failed to check zone configuration\n");
        return -1;
    }
    f2fs_msg(1, "Info: Host-%s zoned block device:\n", d->zone_model == F2FS_ZONED_HA ? "aware" : "managed");
    f2fs_msg(1, "      %u zones, %luu zone size(bytes), %u randomly writeable zones\n", d->zone_count,
             (unsigned long)d->zone_size, d->random_zone_count);
    f2fs_msg(1, "      %zu blocks per zone\n", size_t(d->blocks_per_zone));
    return 0;
}

// Opens member device d. Returns the descriptor or -1.
static int open_member(const f2fs_device *d, const struct stat *st) {
    // Exclusive opening applies to block devices, where it keeps out a mount or another exclusive
    // user. Dumping, forced runs and runs that skip writes do without it.
    bool exclusive = S_ISBLK(st->st_mode) && c.func != F2FS_FUNC_DUMP && !c.force && !c.skip_writes;
    // A volume we only read is opened read-only, so an image on a read-only
    // mount or an immutable file can be read, and a stray write fails loudly
    // instead of changing the source.
    int mode = c.read_only ? O_RDONLY : O_RDWR;
    int fd = open(d->path, mode | (exclusive ? O_EXCL : 0));
    // These modes change nothing on the volume, so if opening for writing is refused they can
    // still work with a read-only descriptor.
    bool may_read_only = c.func == F2FS_FUNC_DUMP || (c.func == FSCK && !c.fix_errors && !c.auto_repair);
    if (fd < 0 && may_read_only) fd = open(d->path, O_RDONLY | (exclusive ? O_EXCL : 0));
    return fd;
}

static int open_sparse_member(f2fs_device *d) {
    int fd = open(d->path, O_RDWR | O_CREAT, 0644);
    if (fd < 0 && (c.func == F2FS_FUNC_DUMP || (c.func == FSCK && !c.fix_errors && !c.auto_repair)))
        fd = open(d->path, O_RDONLY);
    if (fd < 0) {
        f2fs_msg(1, "\tError: Failed to open a sparse file!\n");
        return -1;
    }
    struct stat *st = static_cast<struct stat *>(malloc(sizeof(struct stat)));
    if (!st) f2fs_assert_fail("get_device_info", 917, "stat_buf");
    // f2fs_init_sparse_file takes no argument, so the descriptor has to be in the device record
    // before the call.
    d->fd = fd;
    int ret = f2fs_init_sparse_file();
    free(st);
    return ret < 0 ? -1 : 0;
}

int get_device_info(int i) {
    f2fs_device *d = &c.devices[i];
    // A sparse file ends here: the sizing, sector and zone steps below do not run for it.
    if (c.sparse_mode) return open_sparse_member(d);

    struct stat *st = static_cast<struct stat *>(malloc(sizeof(struct stat)));
    if (!st) f2fs_assert_fail("get_device_info", 917, "stat_buf");
    if (!d->path || stat(d->path, st) < 0) {
        f2fs_msg(1, "\tError: Failed to get the device stat!\n");
        free(st);
        return -1;
    }
    int fd = open_member(d, st);
    if (fd < 0) {
        f2fs_msg(1, "\tError: Failed to open the device!\n");
        free(st);
        return -1;
    }
    // From here the descriptor belongs to the device record; the later error returns free st but
    // leave the descriptor there.
    d->fd = fd;

    // -1 means not yet tried and -2 tried without success, so with several devices the file is
    // opened, or its absence reported, only once. f2fs_get_kernel_version treats both as absent.
    if (c.version_fd == -1) {
        c.version_fd = open(f2fs_platform_proc_version(), O_RDONLY);
        if (c.version_fd < 0) {
            f2fs_msg(1, "Info: not exist /proc/version!\n");
            c.version_fd = -2;
        }
    }

    if (S_ISREG(st->st_mode)) {
        // The sector size must already be set here. A partial last sector is dropped: 1000000
        // bytes at 512 give 1953 sectors.
        d->total_sectors = uint64_t(st->st_size) / d->sector_size;
    } else if (S_ISBLK(st->st_mode)) {
        uint32_t sector_size = 0;
        // The preset size is only ever raised: 512 becomes 4096 on a device with 4096-byte
        // sectors. If the query fails the preset stays and the run goes on. This comes before the
        // division below, which needs the final size.
        if (f2fs_platform_sector_size(fd, &sector_size) < 0)
            f2fs_msg(1, "\tError: Using the default sector size\n");
        else if (d->sector_size < sector_size)
            d->sector_size = sector_size;
        uint64_t bytes = 0;
        if (f2fs_platform_device_bytes(fd, &bytes) < 0) {
            f2fs_msg(1, "\tError: Cannot get the device size\n");
            free(st);
            return -1;
        }
        d->total_sectors = bytes / d->sector_size;
        print_disk_model(d);
    } else {
        f2fs_msg(1, "\tError: Volume type is not supported!!!\n");
        free(st);
        return -1;
    }

    // The first device sets the sector size for the volume and later ones must match it, because
    // all sector counts are added into one total. With 512-byte sectors a block has 4096 / 512 =
    // 8.
    if (c.sector_size == 0) {
        c.sector_size = d->sector_size;
        c.sectors_per_block = F2FS_BLKSIZE / c.sector_size;
    } else if (c.sector_size != d->sector_size) {
        f2fs_msg(1, "\tError: Different sector sizes!!!\n");
        free(st);
        return -1;
    }

    if (S_ISBLK(st->st_mode)) {
        f2fs_get_zoned_model(i);
        if (d->zone_model != F2FS_ZONED_NONE && describe_zoned_device(i) < 0) {
            free(st);
            return -1;
        }
    }

    // All bits set means that no size was asked for. The same value makes the comparison in
    // f2fs_check_device_geometry false, so the full size is used.
    if (c.wanted_sectors != ~uint64_t(0)) {
        f2fs_msg(1, "Info: wanted sectors = %lu (in %lu bytes)\n", (unsigned long)c.wanted_sectors,
                 (unsigned long)c.wanted_sector_size);
        if (c.wanted_sector_size == ~uint64_t(0))
            c.wanted_sector_size = d->sector_size;
        else if (c.wanted_sector_size != d->sector_size)
            c.wanted_sectors = c.wanted_sectors * c.wanted_sector_size / d->sector_size;
    }

    c.total_sectors += d->total_sectors;
    free(st);
    return 0;
}

int f2fs_get_device_info() {
    for (int i = 0; i < c.device_count; i++)
        if (get_device_info(i) < 0) return -1;
    return 0;
}

int f2fs_check_device_geometry() {
    // A wanted size can only shrink the volume; one larger than the devices has no effect.
    if (c.wanted_sectors < c.total_sectors) {
        f2fs_msg(1, "Info: total device sectors = %lu (in %u bytes)\n", (unsigned long)c.total_sectors,
                 c.sector_size);
        c.total_sectors = c.wanted_sectors;
        c.devices[0].total_sectors = c.wanted_sectors;
    }
    // 16 TiB, compared without overflowing the product.
    constexpr uint64_t max_bytes = uint64_t(1) << 44;
    // With 512-byte sectors the limit is 2^44 / 512 = 2^35 sectors, and exactly that many still
    // pass. The first test avoids a division by zero when no sector size was set.
    if (c.sector_size && c.total_sectors > max_bytes / c.sector_size) {
        f2fs_msg(1, "\tError: F2FS can support 16TB at most!!!\n");
        return -1;
    }

    c.zone_model = F2FS_ZONED_NONE;
    // Host-managed zones take precedence: one such member decides the model for the volume, and
    // host-aware ones are looked for only if there is none.
    for (int i = 0; i < c.device_count; i++)
        if (c.devices[i].zone_model == F2FS_ZONED_HM) c.zone_model = F2FS_ZONED_HM;
    if (c.zone_model == F2FS_ZONED_NONE)
        for (int i = 0; i < c.device_count; i++)
            if (c.devices[i].zone_model == F2FS_ZONED_HA) c.zone_model = F2FS_ZONED_HA;

    if (c.zone_model != F2FS_ZONED_NONE) {
        for (int i = 0; i < c.device_count; i++) {
            const f2fs_device &d = c.devices[i];
            if (d.zone_model == F2FS_ZONED_NONE) continue;
            // The first zoned member sets the zone size unless c already holds one, and each later
            // zoned member must agree. Members without zones were skipped above.
            if (c.blocks_per_zone && c.blocks_per_zone != d.blocks_per_zone) {
                f2fs_msg(1, "\tError: zones of different size are not supported\n");
                return -1;
            }
            c.blocks_per_zone = d.blocks_per_zone;
        }
        // A section fills exactly one zone, replacing any values set before. A 256 MiB zone has
        // 65536 blocks, which gives 65536 / 512 = 128 segments per section and per zone.
        c.sections_per_zone = 1;
        c.segments_per_section = uint32_t(c.blocks_per_zone / F2FS_BLKS_PER_SEG);
        c.segments_per_zone = c.segments_per_section;
    } else {
        if (c.zoned_requested) {
            f2fs_msg(1, "\n Error: %s may not be a zoned block device \n", c.devices[0].path);
            return -1;
        }
        c.segments_per_zone = c.segments_per_section * c.sections_per_zone;
    }

    if (c.func == F2FS_FUNC_NONE) {
        f2fs_msg(1, "Info: Segments per section = %d\n", c.segments_per_section);
        f2fs_msg(1, "Info: Sections per zone = %d\n", c.sections_per_zone);
        f2fs_msg(1, "Info: sector size = %u\n", c.sector_size);
        // The count is turned into 512-byte units, 2048 of which make one MB: 1000000 sectors of
        // 4096 bytes give 8000000 / 2048 = 3906 MB.
        f2fs_msg(1, "Info: total sectors = %lu (%lu MB)\n", (unsigned long)c.total_sectors,
                 (unsigned long)(c.total_sectors * (c.sector_size / 512) / 2048));
    }
    return 0;
}

void get_kernel_release_version(char *version) {
    memset(version, 0, F2FS_VERSION_LEN);
    struct utsname buf;
    // The last four bytes stay zero, and a longer release text is cut short. If uname fails the
    // version is left empty.
    if (uname(&buf) == 0) snprintf(version, F2FS_VERSION_LEN - 4, "%s", buf.release);
}

void trim_version_text(char *version) {
    constexpr size_t kept = F2FS_VERSION_LEN - 4;  // 252 bytes carry the text
    for (size_t i = 0; i < kept; i++) {
        // Everything from the first newline on is cleared, up to F2FS_VERSION_TEXT, so no rest of
        // an older text remains. Without a newline the text is cut at 252 bytes, and the zero
        // there ends it. The buffer must have F2FS_VERSION_TEXT bytes.
        if (version[i] == '\n') {
            memset(version + i, 0, F2FS_VERSION_TEXT - i);
            return;
        }
    }
    memset(version + kept, 0, F2FS_VERSION_TEXT - kept);
}

void f2fs_get_kernel_version(char *version) {
    // Without an open version file the release text from uname is used instead.
    if (c.version_fd < 0) {
        get_kernel_release_version(version);
        return;
    }
    // Cleared before reading because the result of the read is not checked: bytes it does not fill
    // stay zero.
    memset(version, 0, F2FS_VERSION_TEXT);
    dev_read_version(version, 0, F2FS_VERSION_LEN - 4);
    trim_version_text(version);
}

// Device topology, the existing-signature check and default geometry (see
// xfs_topology.h). Stripe values come from the device's minimum and
// optimal I/O sizes; values that are no whole number of 512-byte units or
// do not fit the 32-bit fields are taken as "no stripe", since some
// devices report garbage there.
#include "xfs_topology.h"

#include <blkid/blkid.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>

#include "base/xfs_base.h"
#include "base/xfs_platform.h"
#include "xfs_devices.h"

namespace {

// Follows symbolic links. A path that cannot be examined counts as not regular and goes to the
// block device probe.
bool is_regular_file(const char *path) {
    struct stat st;
    return stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

// Sets the logical sector size alone; xfs_get_device_topology copies it to the physical one.
// O_CREAT lets an image file that does not exist yet be queried, and a failed open falls back to
// 512.
void file_topology(const xfslib_device *dev, xfs_device_topology *dt) {
    int flags = O_RDONLY | (dev->isfile ? O_CREAT : 0);
    int fd = open(dev->name, flags, 0666);
    if (fd < 0) {
        dt->logical_sector_size = 512;
        return;
    }
    uint64_t size;
    uint32_t bsize;
    device_find_sizes(dev->name, fd, &size, &bsize);
    close(fd);
    dt->logical_sector_size = int32_t(bsize);
}

// Zero passes, and it later means no stripe.
bool usable_io_size(unsigned long v) { return v % 512 == 0 && v <= static_cast<unsigned long>(INT_MAX); }

// When the probe cannot be made, the result is left as the caller set it.
void block_topology(const char *path, xfs_device_topology *dt, bool force) {
    blkid_probe pr = blkid_new_probe_from_filename(path);
    if (!pr) return;
    blkid_topology tp = blkid_probe_get_topology(pr);
    if (!tp) {
        blkid_free_probe(pr);
        fprintf(stderr, "warning: unable to probe device topology for device %s\n", path);
        return;
    }
    dt->logical_sector_size = int32_t(blkid_topology_get_logical_sector_size(tp));
    dt->physical_sector_size = int32_t(blkid_topology_get_physical_sector_size(tp));
    unsigned long min_io = blkid_topology_get_minimum_io_size(tp);
    unsigned long opt_io = blkid_topology_get_optimal_io_size(tp);
    // One unusable value discards both, since a stripe unit without its width describes no layout.
    if (!usable_io_size(min_io) || !usable_io_size(opt_io)) min_io = opt_io = 0;
    int32_t sunit = int32_t(min_io), swidth = int32_t(opt_io);
    // A size equal to the physical sector is a plain disk, not a stripe. Otherwise bytes become
    // 512-byte units: 65536 and 262144 on 4096-byte sectors give 128 and 512.
    if (sunit == dt->physical_sector_size || dt->physical_sector_size == swidth) {
        sunit = swidth = 0;
    } else {
        sunit >>= 9;
        swidth >>= 9;
    }
    dt->stripe_unit = sunit;
    dt->stripe_width = swidth;
    // Without `force` a misaligned device ends the whole process. With it, the physical size drops
    // to the logical one, as physical sectors do not line up with the device's start.
    if (blkid_topology_get_alignment_offset(tp) != 0) {
        fprintf(stderr, "warning: device is not properly aligned %s\n", path);
        if (!force) {
            fprintf(stderr, "Use -f to force usage of a misaligned device\n");
            exit(1);
        }
        dt->physical_sector_size = dt->logical_sector_size;
    }
    blkid_free_probe(pr);
}

// Returns -1 so that callers can report and return in one statement.
int probe_failed(const char *path) {
    fprintf(stderr, "%s: probe of %s failed, cannot detect existing filesystem.\n", xfslib_progname, path);
    return -1;
}

// Avoids a + b - 1, which could wrap for a near the top of the range.
uint64_t div_up(uint64_t a, uint64_t b) { return a / b + (a % b != 0); }

}  // namespace

// The caller must clear *dt first: a device without a name leaves it untouched, and a physical
// size of 0 is read as "not reported" and replaced by the logical one.
void xfs_get_device_topology(const xfslib_device *dev, xfs_device_topology *dt, bool force) {
    if (!dev->name) return;
    if (dev->isfile || is_regular_file(dev->name))
        file_topology(dev, dt);
    else
        block_topology(dev->name, dt, force);
    if (dt->physical_sector_size == 0) dt->physical_sector_size = dt->logical_sector_size;
}

void xfs_get_topology(const xfslib_init_record *rec, xfs_fs_topology *ft, bool force) {
    xfs_get_device_topology(&rec->data, &ft->data, force);
    xfs_get_device_topology(&rec->rt, &ft->rt, force);
    xfs_get_device_topology(&rec->log, &ft->log, force);
}

// Gives 0 when nothing was found or there is nothing to check, 1 when a signature was found and
// reported, and a negative value when the probe failed, which must not be taken for an empty
// device.
int xfs_check_overwrite(const char *path) {
    if (!path || !*path) return 0;
    int fd = open(path, O_RDONLY);
    if (fd < 0) return probe_failed(path);
    uint64_t size;
    uint32_t bsize;
    device_find_sizes(path, fd, &size, &bsize);
    close(fd);
    if (size == 0) return 0;
    blkid_probe pr = blkid_new_probe_from_filename(path);
    if (!pr) return probe_failed(path);
    // Partition probing has to be enabled for PTTYPE to be found below. If enabling fails, the
    // scan is skipped and the error branch handles it.
    int ret = blkid_probe_enable_partitions(pr, 1);
    if (ret >= 0) ret = blkid_do_fullprobe(pr);
    if (ret < 0) {
        blkid_free_probe(pr);
        return ret == -1 ? probe_failed(path) : ret;
    }
    // A positive result from blkid means that no signature was detected.
    if (ret > 0) {
        blkid_free_probe(pr);
        return 0;
    }
    const char *type = nullptr;
    if (blkid_probe_lookup_value(pr, "TYPE", &type, nullptr) == 0 && type)
        fprintf(stderr, "%s: %s appears to contain an existing filesystem (%s).\n", xfslib_progname, path, type);
    else if (blkid_probe_lookup_value(pr, "PTTYPE", &type, nullptr) == 0 && type)
        fprintf(stderr, "%s: %s appears to contain a partition table (%s).\n", xfslib_progname, path, type);
    else
        fprintf(stderr, "%s: %s appears to contain something weird according to blkid\n", xfslib_progname, path);
    // `type` points into memory of the probe, so the probe is freed after the message is printed.
    blkid_free_probe(pr);
    return 1;
}

// Sizes are in filesystem blocks. The last group may be shorter than *agsize, because the count is
// rounded up.
void xfs_default_ag_geometry(int blocklog, uint64_t dblocks, bool multidisk, uint64_t *agsize,
                             uint64_t *agcount) {
    const uint64_t mib = uint64_t(1) << (20 - blocklog), gib = uint64_t(1) << (30 - blocklog),
                   tib = uint64_t(1) << (40 - blocklog);
    // One byte short of 1 TiB before the shift, so a group stays below that size: 268435455 blocks
    // of 4 KiB.
    const uint64_t max_ag = ((uint64_t(1) << 40) - 1) >> blocklog;
    if (dblocks == 0) {
        *agsize = *agcount = 0;
        return;
    }
    uint64_t blocks;
    if (dblocks >= 32 * tib || (!multidisk && dblocks >= 4 * tib)) {
        blocks = max_ag;
    } else {
        int shift;
        // The shift is the log2 of the group count. A single disk of 128 MiB or more gets 4
        // groups; otherwise each threshold passed doubles the count, so 100 GiB on multiple disks
        // passes four and gets 16.
        if (!multidisk && dblocks >= 128 * mib)
            shift = 2;
        else
            shift = (dblocks >= 32 * mib) + (dblocks >= 64 * mib) + (dblocks >= 128 * mib) + (dblocks > 8 * gib) +
                    (dblocks > 512 * gib);
        blocks = dblocks >> shift;
        // Rounding up keeps a remainder from becoming a tiny extra group: 1000001 blocks with
        // shift 2 give 250001 per group and 4 groups, where 250000 would need a fifth group of one
        // block.
        if ((dblocks & ((uint64_t(1) << shift) - 1)) && blocks < max_ag) blocks++;
    }
    *agsize = blocks;
    *agcount = div_up(dblocks, blocks);
}

// Below 128 MiB there is one group and from there four, until 4 TiB, where the largest group size
// is used.
void xfs_default_rtgroup_geometry(int blocklog, uint64_t rblocks, uint64_t *rgsize, uint64_t *rgcount) {
    const uint64_t mib = uint64_t(1) << (20 - blocklog), tib = uint64_t(1) << (40 - blocklog);
    const uint64_t max_rg = 0x7FFFFFFF;
    if (rblocks == 0) {
        *rgsize = *rgcount = 0;
        return;
    }
    uint64_t size;
    if (rblocks >= 4 * tib) {
        size = max_rg;
    } else if (rblocks >= 128 * mib) {
        size = rblocks / 4;
        // Same rounding as for allocation groups: 1000003 blocks give 250001 per group, so the
        // count stays 4.
        if (rblocks % 4 && size < max_rg) size++;
    } else {
        size = rblocks;
    }
    *rgsize = size;
    *rgcount = div_up(rblocks, size);
}

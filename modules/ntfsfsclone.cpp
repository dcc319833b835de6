// The NTFS module: one cluster is one image block, used when its bit in the
// $Bitmap attribute (read through libntfs-3g, least significant bit first)
// is set. The bytes of the device behind the last cluster (the backup boot
// sector and any slack) become extra used blocks at the end of the image.
#include <cerrno>
#include <cinttypes>
#include <cstring>

// First: libntfs-3g's headers define min and max as macros.
#include "module.h"

// libntfs-3g's headers are written for its own configuration: they include
// the system headers only when told these exist.
#include <stdarg.h>
#include <stddef.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>
// The macros have to precede the extern "C" block to affect the headers in it. Headers already
// included above are skipped there by their include guards, so their declarations keep normal
// linkage.
#define HAVE_STDARG_H 1
#define HAVE_STDDEF_H 1
#define HAVE_STDIO_H 1
#define HAVE_STDINT_H 1
#define HAVE_SYS_TYPES_H 1
#define HAVE_SYS_STAT_H 1
#define HAVE_TIME_H 1
#define HAVE_ENDIAN_H 1
#define HAVE_BYTESWAP_H 1
extern "C" {
#include <ntfs-3g/attrib.h>
#include <ntfs-3g/bitmap.h>
#include <ntfs-3g/device.h>
#include <ntfs-3g/volume.h>
}

static const char *const module_name = "ntfsfsclone";
constexpr uint32_t ntfs_max_cluster_size = 0x200000;       // 2 MiB
// At this limit the cluster map that read_bitmap loads takes 2^33 / 8 bytes, which is 1 GiB.
constexpr uint64_t ntfs_max_clusters = 0x200000000ULL;     // 2^33
constexpr uint16_t ntfs_volume_dirty = 0x0001;
constexpr uint64_t progress_step = 1 << 16;                // clusters between progress refreshes

// Set by fs_open and reset by fs_close. Null means that nothing is mounted, which is how both
// entry points notice a failed open.
static ntfs_volume *volume;

// Returning does not mean that the checks passed: log_fatal comes back under the force option, and
// then all but a failed mount leave the volume open for the caller to use and close.
static void fs_open(const char *device) {
    int debug = module_settings.debug;
    volume = ntfs_mount(device, NTFS_MNT_RDONLY);
    if (!volume) {
        // Saved first, because the calls that follow may change errno.
        int err = errno;
        log_fatal(debug, "%s: NOT NTFS partition, ntfs mount error %i (%s) on %s\n", module_name, err, strerror(err),
                  device);
        return;
    }
    // The option skips just the dirty flag; the cluster size, version, cluster count and device
    // size are still checked.
    if (module_settings.ignore_fschk) {
        log_only(1, debug, "%s: Ignore filesystem check\n", module_name);
    } else if (le16_to_cpu(volume->flags) & ntfs_volume_dirty) {
        log_fatal(debug,
                  "%s: NTFS Volume '%s' is scheduled for a check or it was shutdown\n"
                  "uncleanly. Please boot Windows or fix it by fsck.\n",
                  module_name, device);
    } else {
        log_only(3, debug, "%s: NTFS Volume '%s' is clean\n", module_name, device);
    }
    if (volume->cluster_size <= ntfs_max_cluster_size)
        log_only(3, debug, "%s: NTFS Cluster size is right!\n", module_name);
    else
        log_fatal(debug, "%s: NTFS Cluster size %u is too large!\n", module_name, volume->cluster_size);
    log_only(3, debug, "%s: NTFS volume version: %d.%d\n", module_name, volume->major_ver, volume->minor_ver);
    // The library returns zero for a supported version, so a nonzero result is the failure.
    if (ntfs_version_is_supported(volume))
        log_fatal(debug, "%s: Unknown NTFS version\n", module_name);
    else
        log_only(3, debug, "%s: libntfs open/mount %s as ntfs successfull\n", module_name, device);

    // Counts the clear bits of $Bitmap and stores the result in the volume, where read_fs_info
    // picks it up. A negative value is a read error, and a volume with every cluster free cannot
    // be real, since its own metadata takes space.
    volume->free_clusters = ntfs_attr_get_free_bits(volume->lcnbmp_na);
    if (volume->free_clusters < 0 || volume->free_clusters >= volume->nr_clusters)
        log_fatal(debug, "%s: Bad number of free (%ld) or total (%ld) clusters!\n", module_name,
                  (long)volume->free_clusters, (long)volume->nr_clusters);

    // With a unit of 1 the size comes back in bytes.
    int64_t device_size = ntfs_device_size_get(volume->dev, 1);
    uint64_t volume_bytes = uint64_t(volume->cluster_size) * uint64_t(volume->nr_clusters);
    log_only(3, debug, "%s: Cluster size\t: %u\n", module_name, volume->cluster_size);
    // The 512 in the message stands for the backup boot sector. The test below leaves it out, so a
    // device that ends exactly at the last cluster is accepted.
    log_only(3, debug, "%s: Volume size\t: %u * %ld + 512 = %llu + 512 = %llu\n", module_name, volume->cluster_size,
             (long)volume->nr_clusters, (unsigned long long)volume_bytes, (unsigned long long)volume_bytes + 512);
    log_only(3, debug, "%s: Device size\t: %llu\n", module_name, (unsigned long long)device_size);
    // The sign is tested first: cast to unsigned, a failed size of -1 would be huge and pass the
    // comparison.
    if (device_size < 0 || uint64_t(device_size) < volume_bytes)
        log_fatal(debug,
                  "%s: Current NTFS volume size is bigger than the device size (%llu)!\n"
                  "Corrupt partition table or incorrect device partitioning?\n",
                  module_name, (unsigned long long)device_size);
}

// Does nothing harmful when no volume is open. A failed unmount is reported but does not stop the
// run, and the pointer is dropped either way.
static void fs_close() {
    if (volume && ntfs_umount(volume, FALSE))
        log_screen(0, module_settings.debug, "%s: NTFS unmount error %i (%s)!\n", module_name, errno, strerror(errno));
    volume = nullptr;
}

void read_fs_info(const char *device, fs_info *out) {
    int debug = module_settings.debug;
    fs_open(device);
    if (!volume) return;
    memset(out->fs, 0, sizeof out->fs);
    strncpy(out->fs, "NTFS", sizeof out->fs - 1);
    out->block_size = volume->cluster_size;
    // The cast lets one comparison catch negative counts too: -1 becomes 2^64 - 1, far above the
    // limit.
    if (uint64_t(volume->nr_clusters) > ntfs_max_clusters) {
        log_fatal(debug, "ERROR: Maliciously large or negative nr_clusters detected: %ld. Max allowed: %llu\n",
                  (long)volume->nr_clusters, (unsigned long long)ntfs_max_clusters);
        fs_close();
        return;
    }
    out->totalblock = volume->nr_clusters;
    log_only(3, debug, "%s: ntfs - nr_free:\t: %ld\n", module_name, (long)volume->free_clusters);
    out->usedblocks = volume->nr_clusters - volume->free_clusters;
    // Has to be asked before fs_close, which frees the volume and its device; from there on the
    // code works from copies.
    int64_t device_bytes = ntfs_device_size_get(volume->dev, 1);
    fs_close();
    // The device's bytes behind the last cluster are kept as used blocks.
    // A size the device would not give (only reached under the force
    // option) is taken as the volume's own, not as 2^64 - 1.
    uint64_t volume_bytes = out->totalblock * out->block_size;
    out->device_size = device_bytes < 0 ? volume_bytes : uint64_t(device_bytes);
    // Testing the block size keeps a zero from reaching the division below.
    if (out->block_size && volume_bytes < out->device_size) {
        // Rounds up, so a partial tail gets a whole block. With 1000 clusters of 4096 bytes on a
        // device of 4096512 bytes, 512 bytes remain: (512 + 4095) / 4096 = 1, and the total
        // becomes 1001.
        uint64_t extra = (out->device_size - volume_bytes + out->block_size - 1) / out->block_size;
        out->totalblock += extra;
        out->usedblocks += extra;
    }
    log_only(3, debug, "%s: hdr - usedblocks:\t: %llu\n", module_name, (unsigned long long)out->usedblocks);
    log_only(3, debug, "%s: hdr - totalblocks:\t: %llu\n", module_name, (unsigned long long)out->totalblock);
}

// Copies the cluster bits into the engine's bitmap; returns the used count.
static uint64_t mark_clusters(const uint8_t *clusters, uint64_t nr_clusters, uint64_t *bitmap, uint64_t total,
                              progress_state *progress) {
    uint64_t used = 0;
    for (uint64_t c = 0; c < nr_clusters; c++) {
        // Cluster 10, for example, is bit 2 of byte 1. Both outcomes write to the bitmap, so its
        // earlier contents do not matter.
        if ((clusters[c >> 3] >> (c & 7)) & 1) {
            qv_set_bit(c, bitmap, total);
            used++;
        } else {
            qv_clear_bit(c, bitmap, total);
        }
        if (c % progress_step == 0) progress_refresh(progress, c, c, 0);
    }
    return used;
}

// Mounts the volume afresh, as read_fs_info closed its own mount. The bitmap must have room for
// facts.totalblock bits.
void read_bitmap(const char *device, uint64_t *bitmap, int, fs_info facts) {
    int debug = module_settings.debug;
    fs_open(device);
    if (!volume) return;
    // read_fs_info refused larger counts; this open may see another device.
    uint64_t nr_clusters = volume->nr_clusters < 0 ? 0 : uint64_t(volume->nr_clusters);
    // Besides keeping the marks inside the bitmap, this cap stops the subtraction for the tail
    // blocks from wrapping below zero.
    if (nr_clusters > facts.totalblock) nr_clusters = facts.totalblock;
    // Rounds up to whole bytes: 1001 clusters need 1008 / 8 = 126.
    const uint64_t size = (nr_clusters + 7) / 8;
    ntfs_attr *attr = volume->lcnbmp_na;
    if (attr->data_size < int64_t(size)) {
        log_fatal(debug, "%s: calculated bitmap size (%lu) > lcnbmp_na->data_size (%ld)\n", module_name,
                  (unsigned long)size, (long)attr->data_size);
        fs_close();
        return;
    }
    // At least one byte is requested because calloc may return null for size zero, which would
    // look like a failed allocation.
    uint8_t *clusters = static_cast<uint8_t *>(calloc(size ? size : 1, 1));
    if (!clusters) {
        log_fatal(debug, "%s: bitmap alloc error\n", module_name);
        fs_close();
        return;
    }
    // Cleared so that a zero after a short read means the data ended early, not that an older
    // error is still standing.
    errno = 0;
    int64_t got = ntfs_attr_pread(attr, 0, size, clusters);

    progress_state progress;
    progress_start(&progress, 0, facts.totalblock, facts.totalblock, progress_kind_bitmap, 1);
    if (got == -1) {
        log_fatal(debug, "%s: read ntfs attr error: %s\n", module_name, strerror(errno));
    } else if (got != int64_t(size)) {
        // A read cut short by the end of the device sets no error number.
        log_fatal(debug, "%s: the readed size of ntfs_attr not expected: %s\n", module_name,
                  read_failure_text(errno ? errno : read_ended_early));
    }
    uint64_t used = mark_clusters(clusters, nr_clusters, bitmap, facts.totalblock, &progress);
    // Taken before the tail blocks are added to used, since they are not part of nr_clusters.
    uint64_t free_count = nr_clusters - used;
    // The device's bytes behind the last cluster.
    bitmap_set_range(bitmap, nr_clusters, facts.totalblock - nr_clusters, facts.totalblock);
    // Counts the tail as read_fs_info does: with 1001 blocks and 1000 clusters it adds 1.
    used += facts.totalblock - nr_clusters;
    progress_refresh(&progress, 1, 1, 1);
    log_only(3, debug, "%s: [bitmap] Used Block\t: %llu\n", module_name, (unsigned long long)used);
    log_only(3, debug, "%s: [bitmap] Free Block\t: %llu\n", module_name, (unsigned long long)free_count);
    log_only(3, debug, "%s: [bitmap] Calculated Bitmap Size\t: %lu\n", module_name, (unsigned long)size);
    log_only(3, debug, "%s: [bitmap] Bitmap attribute data size\t: %ld\n", module_name, (long)attr->data_size);
    log_only(3, debug, "%s: [bitmap] Bitmap attribute initialized size\t: %ld\n", module_name,
             (long)attr->initialized_size);
    log_only(3, debug, "%s: [bitmap] Bitmap attribute allocated size\t: %ld\n", module_name,
             (long)attr->allocated_size);
    free(clusters);
    log_only(3, debug, "%s: bitmap alloc free\n", module_name);
    // The attribute belongs to the mounted volume, so the lines that log its sizes must come
    // before this call.
    fs_close();
    log_only(3, debug, "%s: fs_close done\n", module_name);
    // Compares two separate counts: the header's, derived from the number of free clusters, and
    // this one, from the bits just copied, both with the tail included.
    if (used != facts.usedblocks)
        log_fatal(debug, "%s: used blocks count mismatch: %llu in header, %llu from read_bitmap\n", module_name,
                  (unsigned long long)facts.usedblocks, (unsigned long long)used);
}

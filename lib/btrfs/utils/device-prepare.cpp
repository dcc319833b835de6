// Device preparation (see device-prepare.h).
#include "device-prepare.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "../base/device-utils.h"
#include "../base/messages.h"
#include "../base/units.h"
#include "../kernel-shared/zoned.h"
#include "path-utils.h"

// Clears a target device for a new filesystem: it finds the usable size, refuses mounted devices,
// zeroes the places where old data could be recognised, optionally discards the rest and wipes
// remaining signatures. The size and mount checks come before the first write, so a refusal there
// leaves the device untouched. Every failure is reported and returns 1, and the caller's block
// count is set only on success.
static int zero_step(int fd, bool host_managed, uint64_t start, uint64_t length) {
    if (host_managed) return -95;
    return zero_byte_range(fd, start, length);
}

int prepare_target_device(int fd, const char *path, uint64_t *block_count, uint64_t max_bytes, unsigned flags) {
    struct stat st;
    if (fstat(fd, &st) < 0) {
        msg_error("unable to stat %s: %m", path);
        return 1;
    }
    uint64_t size = 0;
    int ret = size_from_status(fd, &st, &size);
    if (ret) {
        errno = -ret;
        msg_error("unable to determine size of %s: %m", path);
        return 1;
    }
    // A max_bytes of zero means no limit; otherwise the reduced size also bounds the zeroing and
    // discarding below.
    if (max_bytes && size > max_bytes) size = max_bytes;
    // Zeroing a mounted device would destroy the live filesystem on it.
    char mount_point[path_buffer_size] = "";
    ret = mount_check_where(fd, path, mount_point, sizeof mount_point, nullptr, 0, true);
    if (ret < 0) {
        errno = -ret;
        msg_error("cannot check mount status of %s: %m", path);
        return 1;
    }
    if (ret) {
        msg_error("refusing to prepare %s: it is mounted on %s", path, mount_point);
        return 1;
    }
    zone_info *zinfo = nullptr;
    if (flags & prep_zoned) {
        // This build loads no zone layouts, so a zoned target cannot be reset.
        if (device_zone_info_query(fd, path, &zinfo) || !zinfo) {
            msg_error("zoned: unable to load zone information of %s", path);
            return 1;
        }
    }
    bool host_managed = zinfo && zinfo->model == 2;
    free(zinfo);
    constexpr uint64_t mib2 = 2 << 20;
    ret = zero_step(fd, host_managed, 0, size < mib2 ? size : mib2);
    for (int i = 0; !ret && i < 3; i++) {
        // Gives the super block positions 64 KiB, 64 MiB (16384 << 12) and 256 GiB (16384 << 24).
        // On a 3 GiB device the last is skipped, and a position near the end is cleared only up to
        // the end.
        uint64_t off = i ? (uint64_t(16384) << (12 * i)) : 65536;
        if (off >= size) continue;
        ret = zero_step(fd, host_managed, off, size - off < 4096 ? size - off : 4096);
    }
    if (!ret && (flags & prep_zero_end) && size >= mib2) ret = zero_step(fd, host_managed, size - mib2, mib2);
    if (ret) {
        errno = -ret;
        msg_error("failed to zero device '%s': %m", path);
        return 1;
    }
    if ((flags & prep_discard) && !(flags & prep_zoned) && size) {
        // The first MiB serves as a trial: if discarding it fails, the rest is not attempted and
        // preparation goes on, since discarding is optional.
        uint64_t first = size < (1u << 20) ? size : (1u << 20);
        if (trim_byte_range(fd, 0, first) == 0) {
            if (flags & prep_verbose)
                printf("Performing full device TRIM %s (%s) ...\n", path, pretty_size_ring(size, unit_base_binary));
            if (size > first) trim_byte_range(fd, first, size - first);
        }
    }
    if (wipe_signature_magic(fd) == -1) {
        msg_error("cannot wipe superblocks on %s", path);
        return 1;
    }
    *block_count = size;
    return 0;
}

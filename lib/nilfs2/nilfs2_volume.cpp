// The real system calls and libnilfs calls behind nilfs2_volume.h.
#include "nilfs2_volume.h"

#include <cstdlib>
#include <sys/mount.h>

// libnilfs is a C library and declares its types with the kernel's integer
// names.
#include <linux/types.h>
extern "C" {
#include <nilfs.h>
}

static_assert(sizeof(struct nilfs_suinfo) == sizeof(nilfs2_segment_usage));
static_assert(sizeof(struct nilfs_super_block) <= nilfs2_super_bytes);

int nilfs2_mount(const char *device, const char *dir, unsigned long flags, const char *data) {
    return mount(device, dir, "nilfs2", flags, data);
}

int nilfs2_umount(const char *dir) { return umount(dir); }

// The returned type is never defined: it is the libnilfs handle under another name, and the other
// functions cast it back. NILFS_OPEN_RAW makes libnilfs open the device itself, which the super
// block and n_devfd depend on.
nilfs2_volume *nilfs2_volume_open(const char *device) {
    return reinterpret_cast<nilfs2_volume *>(nilfs_open(device, nullptr, NILFS_OPEN_RAW | NILFS_OPEN_RDONLY));
}

void nilfs2_volume_close(nilfs2_volume *volume) { nilfs_close(reinterpret_cast<struct nilfs *>(volume)); }

const uint8_t *nilfs2_volume_super(nilfs2_volume *volume) {
    return reinterpret_cast<const uint8_t *>(nilfs_get_sb(reinterpret_cast<struct nilfs *>(volume)));
}

int nilfs2_volume_device(nilfs2_volume *volume) { return reinterpret_cast<struct nilfs *>(volume)->n_devfd; }

// On failure *segments is left untouched, so the result must be checked first.
int nilfs2_volume_segments(nilfs2_volume *volume, uint64_t *segments) {
    struct nilfs_sustat stat;
    int rc = nilfs_get_sustat(reinterpret_cast<struct nilfs *>(volume), &stat);
    if (rc < 0) return rc;
    *segments = stat.ss_nsegs;
    return rc;
}

// One call delivers at most 512 entries, the size of the stack array. A caller wanting 2000 must
// advance first by the returned number and call again.
ssize_t nilfs2_volume_usage(nilfs2_volume *volume, uint64_t first, nilfs2_segment_usage *entries, size_t count) {
    struct nilfs_suinfo raw[512];
    if (count > 512) count = 512;
    ssize_t n = nilfs_get_suinfo(reinterpret_cast<struct nilfs *>(volume), first, raw, count);
    // A negative n skips the loop and is returned as the error; the second bound keeps writes
    // within the caller's array.
    for (ssize_t k = 0; k < n && size_t(k) < count; k++) {
        entries[k].lastmod = raw[k].sui_lastmod;
        entries[k].nblocks = raw[k].sui_nblocks;
        entries[k].flags = raw[k].sui_flags;
    }
    return n;
}

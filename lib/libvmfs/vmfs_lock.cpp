// Metadata locks: the lock fields of the 512-byte metadata header that opens
// every bitmap entry and inode. A host takes an object's lock, naming its
// heartbeat slot, before it changes the object, and clears it afterwards.
// The read and rewrite of a lock run under the device's reservation; a lock
// whose holder's heartbeat is gone is taken over, one held by a live host is
// refused.
#include <cstdio>
#include <cstring>

#include "vmfs.h"

int vmfs_reserve_device(const vmfs_device_ops *dev, uint64_t pos) {
    if (!dev->reserve || dev->reserve(dev, pos) == 0) return 0;
    fprintf(stderr, "VMFS: unable to reserve volume.\n");
    return -1;
}

void vmfs_release_device(const vmfs_device_ops *dev, uint64_t pos) {
    if (dev->release) dev->release(dev, pos);
}

// Reads len bytes at pos under the reservation (already taken) and parses
// the header; the header must name the position it was read from, since
// the unlock writes where the header says.
static int read_header(vmfs_filesystem *fs, uint64_t pos, uint8_t *buf, size_t len, vmfs_metadata_header *mdh) {
    if (fs->dev->read(fs->dev, pos, buf, len) != ssize_t(len)) {
        fprintf(stderr, "VMFS: unable to read metadata.\n");
        return -1;
    }
    vmfs_parse_metadata_header(mdh, buf);
    if (mdh->pos != pos) {
        fprintf(stderr, "VMFS: metadata at 0x%llx names position 0x%llx\n", (unsigned long long)pos,
                (unsigned long long)mdh->pos);
        return -1;
    }
    return 0;
}

static bool same_lock(const vmfs_metadata_header *a, const vmfs_metadata_header *b) {
    return a->hb_lock == b->hb_lock && a->obj_seq == b->obj_seq && a->hb_pos == b->hb_pos &&
           a->hb_seq == b->hb_seq && memcmp(a->hb_uuid, b->hb_uuid, 16) == 0;
}

// One attempt under the reservation. `broken` is the held lock found before
// whose holder was since judged gone: that very lock may be taken over.
// Returns 0 locked, 1 held by someone (the header is in *mdh), -1 failure.
static int try_lock(vmfs_filesystem *fs, uint64_t pos, uint8_t *buf, size_t len, vmfs_metadata_header *mdh,
                    const vmfs_metadata_header *broken) {
    if (vmfs_reserve_device(fs->dev, pos) != 0) return -1;
    int r = read_header(fs, pos, buf, len, mdh);
    if (r == 0 && mdh->hb_lock != 0 && !(broken && same_lock(mdh, broken))) r = 1;
    if (r == 0) {
        mdh->obj_seq++;
        mdh->hb_lock = 1;
        mdh->hb_pos = fs->hb.pos;
        mdh->hb_seq = fs->hb_seq;
        memcpy(mdh->hb_uuid, fs->hb.uuid, 16);
        vmfs_build_metadata_header(mdh, buf);
        if (!fs->dev->write || fs->dev->write(fs->dev, pos, buf, vmfs_mdh_bytes) != ssize_t(vmfs_mdh_bytes)) {
            fprintf(stderr, "VMFS: unable to write metadata header.\n");
            r = -1;
        }
    }
    vmfs_release_device(fs->dev, pos);
    return r;
}

int vmfs_lock_metadata(vmfs_filesystem *fs, uint64_t pos, uint8_t *buf, size_t len, vmfs_metadata_header *mdh) {
    if (len < vmfs_mdh_bytes || vmfs_hold_heartbeat(fs) != 0) return -1;
    uint8_t *tmp = static_cast<uint8_t *>(vmfs_alloc_aligned_buffer(len));
    if (!tmp) {
        vmfs_drop_heartbeat(fs);
        return -1;
    }
    int r = try_lock(fs, pos, tmp, len, mdh, nullptr);
    if (r == 1) {
        // Judged outside the reservation: watching a heartbeat takes a lease.
        vmfs_metadata_header held = *mdh;
        if (vmfs_heartbeat_holder_state(fs, held.hb_pos, held.hb_seq, held.hb_uuid) == 0)
            r = try_lock(fs, pos, tmp, len, mdh, &held);
    }
    if (r == 0) {
        memcpy(buf, tmp, len);
    } else {
        vmfs_drop_heartbeat(fs);
        r = -1;
    }
    vmfs_free_aligned_buffer(tmp);
    return r;
}

int vmfs_unlock_metadata(vmfs_filesystem *fs, vmfs_metadata_header *mdh) {
    mdh->hb_lock = 0;
    memset(mdh->hb_uuid, 0, 16);
    int r = -1;
    uint8_t *buf = static_cast<uint8_t *>(vmfs_alloc_aligned_buffer(vmfs_mdh_bytes));
    if (buf) {
        vmfs_build_metadata_header(mdh, buf);
        if (fs->dev->write && fs->dev->write(fs->dev, mdh->pos, buf, vmfs_mdh_bytes) == ssize_t(vmfs_mdh_bytes))
            r = 0;
        vmfs_free_aligned_buffer(buf);
    }
    if (r != 0) fprintf(stderr, "VMFS: unable to write metadata header.\n");
    // The hold is dropped either way, so that a failed unlock leaves no hold
    // behind; the close frees the slot, which also frees the lock for others.
    int d = vmfs_drop_heartbeat(fs);
    return r != 0 ? -1 : d;
}

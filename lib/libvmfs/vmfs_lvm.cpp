// The logical volume: up to 32 extents (volumes) that share one logical-volume
// UUID, sorted by their first 256 MiB segment. Every access is routed whole
// to the extent that holds its segment; an access that would cross into the
// next extent is refused. The filesystem layer reads through it.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "vmfs.h"

// The cast holds only while the operations table is the first member of vmfs_lvm, because the
// table's address is taken as the address of the whole object.
static vmfs_lvm *as_lvm(const vmfs_device_ops *dev) {
    return reinterpret_cast<vmfs_lvm *>(const_cast<vmfs_device_ops *>(dev));
}

// Zeroed memory matters here: num_extents starts at 0, and the operations stay null until
// vmfs_finish_lvm installs them.
vmfs_lvm *vmfs_create_lvm(uint32_t flags) {
    vmfs_lvm *lvm = static_cast<vmfs_lvm *>(calloc(1, sizeof(vmfs_lvm)));
    if (!lvm) return nullptr;
    lvm->flags = flags;
    if (flags & vmfs_flag_read_write) fprintf(stderr, "VMFS: R/W support is experimental. Use at your own risk\n");
    return lvm;
}

// A refused volume is not stored, so it stays with the caller; an accepted one is closed by
// vmfs_close_lvm.
int vmfs_add_lvm_extent(vmfs_lvm *lvm, vmfs_volume *vol) {
    if (!vol) return -1;
    if (lvm->num_extents == 0) {
        memcpy(lvm->uuid, vol->lvm_uuid, 16);
        lvm->lvm_desc[0] = vol->lvm_desc[0];
        lvm->lvm_desc[1] = vol->lvm_desc[1];
        lvm->expected_extents = vol->num_extents;
    } else {
        if (memcmp(lvm->uuid, vol->lvm_uuid, 16) != 0) {
            fprintf(stderr, "VMFS: The %s file/device is not part of the LVM\n", vol->device);
            return -1;
        }
        if (lvm->lvm_desc[0] != vol->lvm_desc[0] || lvm->lvm_desc[1] != vol->lvm_desc[1] ||
            lvm->expected_extents != vol->num_extents) {
            fprintf(stderr, "VMFS: LVM information mismatch for the %s file/device\n", vol->device);
            return -1;
        }
    }
    // The extent array is fixed: a 33rd extent cannot be held.
    if (lvm->num_extents >= vmfs_max_extents) {
        fprintf(stderr, "VMFS: Too many extents (at most %u) for the %s file/device\n", vmfs_max_extents,
                vol->device);
        return -1;
    }
    // Insertion keeps the array sorted: with first segments 0 and 40 held, a volume starting at 20
    // gets index 1 and the pointer for 40 moves up to index 2. The capacity check above leaves
    // room for that shift.
    uint32_t at = 0;
    while (at < lvm->num_extents && lvm->extents[at]->first_segment < vol->first_segment) at++;
    memmove(&lvm->extents[at + 1], &lvm->extents[at], (lvm->num_extents - at) * sizeof lvm->extents[0]);
    lvm->extents[at] = vol;
    lvm->num_extents++;
    return 0;
}

int vmfs_finish_lvm(vmfs_lvm *lvm) {
    if (!(lvm->flags & vmfs_flag_allow_missing_extents) && lvm->num_extents != lvm->expected_extents) {
        fprintf(stderr, "VMFS: Missing extents\n");
        return -1;
    }
    // Installed only after the extent count is accepted. Without the read-write flag write stays
    // null, which the lock code tests before it writes.
    lvm->dev.read = vmfs_read_lvm;
    if (lvm->flags & vmfs_flag_read_write) lvm->dev.write = vmfs_write_lvm;
    lvm->dev.reserve = vmfs_reserve_lvm;
    lvm->dev.release = vmfs_release_lvm;
    lvm->dev.close = vmfs_close_lvm;
    lvm->dev.uuid = lvm->uuid;
    return 0;
}

// Both segment bounds are inclusive. Position 600 MiB falls in segment 2; when an extent is
// absent, positions in its gap find nothing and yield null.
static vmfs_volume *extent_of(const vmfs_lvm *lvm, uint64_t pos) {
    uint64_t segment = pos / vmfs_segment_bytes;
    for (uint32_t i = 0; i < lvm->num_extents; i++) {
        vmfs_volume *v = lvm->extents[i];
        if (v->first_segment <= segment && segment <= v->last_segment) return v;
    }
    return nullptr;
}

// The extent that holds [pos, pos + len) whole, with pos made relative to
// it; NULL (after the spanning message when it is the cause) otherwise.
static vmfs_volume *route(const vmfs_lvm *lvm, uint64_t *pos, size_t len) {
    vmfs_volume *v = extent_of(lvm, *pos);
    if (!v) return nullptr;
    uint64_t rel = *pos - uint64_t(v->first_segment) * vmfs_segment_bytes;
    uint64_t extent_bytes = uint64_t(v->num_segments) * vmfs_segment_bytes;
    // Testing rel first keeps the subtraction from wrapping. For an extent of two segments
    // starting at segment 4, position 1500 MiB gives rel 476 MiB of 512, so a 40 MiB transfer is
    // refused as only 36 MiB remain.
    if (rel > extent_bytes || len > extent_bytes - rel) {
        fprintf(stderr, "VMFS: i/o spanned over several extents is unsupported\n");
        return nullptr;
    }
    *pos = rel;
    return v;
}

ssize_t vmfs_read_lvm(const vmfs_device_ops *dev, uint64_t pos, void *buf, size_t len) {
    vmfs_volume *v = route(as_lvm(dev), &pos, len);
    if (!v) return -1;
    return v->dev.read(&v->dev, pos, buf, len);
}

ssize_t vmfs_write_lvm(const vmfs_device_ops *dev, uint64_t pos, const void *buf, size_t len) {
    vmfs_volume *v = route(as_lvm(dev), &pos, len);
    if (!v) return -1;
    if (!v->dev.write) return -1;
    return v->dev.write(&v->dev, pos, buf, len);
}

// Reserves just the extent that holds pos, and passes pos on unchanged, not made relative as for
// reads and writes. An extent without a reserve operation, such as an image file, counts as
// success.
int vmfs_reserve_lvm(const vmfs_device_ops *dev, uint64_t pos) {
    vmfs_volume *v = extent_of(as_lvm(dev), pos);
    if (!v) return -1;
    return v->dev.reserve ? v->dev.reserve(&v->dev, pos) : 0;
}

int vmfs_release_lvm(const vmfs_device_ops *dev, uint64_t pos) {
    vmfs_volume *v = extent_of(as_lvm(dev), pos);
    if (!v) return -1;
    return v->dev.release ? v->dev.release(&v->dev, pos) : 0;
}

// Extents are closed before the lvm that lists them is freed; closing a volume also frees it, so
// no extent pointer may be used afterwards.
void vmfs_close_lvm(vmfs_device_ops *dev) {
    if (!dev) return;
    vmfs_lvm *lvm = as_lvm(dev);
    for (uint32_t i = lvm->num_extents; i-- > 0;)
        if (lvm->extents[i]->dev.close) lvm->extents[i]->dev.close(&lvm->extents[i]->dev);
    free(lvm);
}

// The read function serves as the type tag, so an lvm is recognised only once vmfs_finish_lvm has
// succeeded.
bool vmfs_is_lvm(const vmfs_device_ops *dev) { return dev && dev->read == vmfs_read_lvm; }

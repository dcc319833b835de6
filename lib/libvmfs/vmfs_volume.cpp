// One VMFS volume (an extent of a logical volume) on a device or image file:
// finds its volume information 1 MiB into the device or into its first MBR
// partition of type 0xFB, checks it, and transfers at logical positions,
// which lie 16 MiB after that base. Called by the logical volume layer.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "vmfs.h"
#include "vmfs_endian.h"

static vmfs_volume *as_volume(const vmfs_device_ops *dev) {
    return reinterpret_cast<vmfs_volume *>(const_cast<vmfs_device_ops *>(dev));
}

static bool device_offset(const vmfs_volume *vol, uint64_t pos, size_t len, uint64_t *out) {
    uint64_t start = vol->base + vmfs_lv_data_offset;
    if (pos > UINT64_MAX - start || len > UINT64_MAX - (pos + start)) return false;
    *out = pos + start;
    return true;
}

ssize_t vmfs_volume_read(const vmfs_device_ops *dev, uint64_t pos, void *buf, size_t len) {
    const vmfs_volume *vol = as_volume(dev);
    uint64_t offset;
    if (!device_offset(vol, pos, len, &offset)) return -1;
    return vmfs_pread_retrying(vol->fd, buf, len, offset);
}

ssize_t vmfs_volume_write(const vmfs_device_ops *dev, uint64_t pos, const void *buf, size_t len) {
    const vmfs_volume *vol = as_volume(dev);
    uint64_t offset;
    if (!device_offset(vol, pos, len, &offset)) return -1;
    return vmfs_pwrite_retrying(vol->fd, buf, len, offset);
}

int vmfs_volume_reserve(const vmfs_device_ops *dev, uint64_t) { return vmfs_scsi_reserve(as_volume(dev)->fd); }

int vmfs_volume_release(const vmfs_device_ops *dev, uint64_t) { return vmfs_scsi_release(as_volume(dev)->fd); }

static void free_volume(vmfs_volume *vol) {
    if (vol->fd >= 0) close(vol->fd);
    free(vol->device);
    free(vol->name);
    free(vol);
}

void vmfs_volume_close(vmfs_device_ops *dev) {
    if (dev) free_volume(as_volume(dev));
}

// The base moves by the start of the first partition of type 0xFB when
// sector 0 holds an MBR; a short read of sector 0 leaves it at 1 MiB.
static uint64_t find_base(int fd) {
    constexpr uint32_t entry_offsets[4] = {446, 462, 478, 494};
    uint64_t base = vmfs_volinfo_base;
    uint8_t *sector = static_cast<uint8_t *>(vmfs_alloc_aligned_buffer(512));
    if (!sector) return base;
    if (vmfs_pread_retrying(fd, sector, 512, 0) == 512 && sector[510] == 0x55 && sector[511] == 0xAA) {
        for (uint32_t at : entry_offsets) {
            if (sector[at + 4] == vmfs_partition_type) {
                base += uint64_t(vmfs_le32(sector + at + 8)) * 512;
                break;
            }
        }
    }
    vmfs_free_aligned_buffer(sector);
    return base;
}

static void copy_volinfo(vmfs_volume *vol, const uint8_t *vi) {
    vol->magic = vmfs_le32(vi + vmfs_volinfo_off_magic);
    vol->version = vmfs_le32(vi + vmfs_volinfo_off_version);
    vol->lun = vi[vmfs_volinfo_off_lun];
    vol->name = strndup(reinterpret_cast<const char *>(vi + vmfs_volinfo_off_name), vmfs_volinfo_name_bytes);
    vol->kept = vmfs_le32(vi + vmfs_volinfo_off_kept);
    memcpy(vol->uuid, vi + vmfs_volinfo_off_uuid, 16);
    vol->lvm_desc[0] = vmfs_le64(vi + vmfs_volinfo_off_lvm_desc);
    vol->lvm_desc[1] = vmfs_le64(vi + vmfs_volinfo_off_lvm_desc + 8);
    memcpy(vol->lvm_uuid, vi + vmfs_volinfo_off_lvm_uuid, 16);
    vol->num_segments = vmfs_le32(vi + vmfs_volinfo_off_num_segments);
    vol->first_segment = vmfs_le32(vi + vmfs_volinfo_off_first_segment);
    vol->last_segment = vmfs_le32(vi + vmfs_volinfo_off_last_segment);
    vol->num_extents = vmfs_le32(vi + vmfs_volinfo_off_num_extents);
}

// Reads and checks the volume information; false after its message.
static bool read_volinfo(vmfs_volume *vol) {
    uint8_t *vi = static_cast<uint8_t *>(vmfs_alloc_aligned_buffer(vmfs_volinfo_bytes));
    if (!vi) return false;
    bool ok = vmfs_pread_retrying(vol->fd, vi, vmfs_volinfo_bytes, vol->base) == ssize_t(vmfs_volinfo_bytes);
    if (ok) {
        copy_volinfo(vol, vi);
        if (vol->magic != vmfs_volinfo_magic) {
            fprintf(stderr, "VMFS VolInfo: invalid magic number 0x%8.8x\n", vol->magic);
            ok = false;
        }
    }
    vmfs_free_aligned_buffer(vi);
    return ok;
}

// A reservation is a write-side tool: it locks the LUN against every other
// host. Probing it on a read-only open would send RESERVE/RELEASE to a LUN
// that live hosts share, so only read-write opens try it.
static void probe_reservation(vmfs_volume *vol) {
    if (!(vol->flags & vmfs_flag_read_write)) return;
    if (vmfs_scsi_reserve(vol->fd) != 0) return;
    if (vmfs_scsi_release(vol->fd) != 0) return;
    vol->dev.reserve = vmfs_volume_reserve;
    vol->dev.release = vmfs_volume_release;
}

vmfs_volume *vmfs_open_volume(const char *path, uint32_t flags) {
    vmfs_volume *vol = static_cast<vmfs_volume *>(calloc(1, sizeof(vmfs_volume)));
    if (!vol) return nullptr;
    vol->fd = -1;
    vol->flags = flags;
    vol->device = strdup(path);
    if (!vol->device) {
        free_volume(vol);
        return nullptr;
    }
    vol->fd = open(path, (flags & vmfs_flag_read_write) ? O_RDWR : O_RDONLY);
    if (vol->fd < 0) {
        perror("open");
        free_volume(vol);
        return nullptr;
    }
    struct stat st;
    if (fstat(vol->fd, &st) == 0 && S_ISBLK(st.st_mode)) {
        vol->is_blkdev = 1;
        int fl = fcntl(vol->fd, F_GETFL);
        if (fl >= 0) fcntl(vol->fd, F_SETFL, fl | O_DIRECT);
    }
    vol->base = find_base(vol->fd);
    if (!read_volinfo(vol)) {
        free_volume(vol);
        return nullptr;
    }
    if (vol->version != 3 && vol->version != 5) {
        fprintf(stderr, "VMFS: Unsupported version %u\n", vol->version);
        free_volume(vol);
        return nullptr;
    }
    if (vol->version == 5 && (flags & vmfs_flag_read_write)) {
        fprintf(stderr, "VMFS: Can't open VMFS read/write\n");
        free_volume(vol);
        return nullptr;
    }
    if (vol->is_blkdev) {
        if (vmfs_scsi_get_lun(vol->fd) != int(vol->lun)) fprintf(stderr, "VMFS: Warning: Lun ID mismatch on %s\n", path);
        probe_reservation(vol);
    }
    if (flags & vmfs_flag_verbosity) fprintf(stderr, "VMFS: volume opened successfully\n");
    vol->dev.read = vmfs_volume_read;
    vol->dev.close = vmfs_volume_close;
    if (flags & vmfs_flag_read_write) vol->dev.write = vmfs_volume_write;
    vol->dev.uuid = vol->lvm_uuid;
    return vol;
}

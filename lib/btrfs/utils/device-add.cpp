// Adding a member device (see device-add.h).
#include "device-add.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "../base/endian.h"
#include "../base/messages.h"
#include "../base/reproducible.h"
#include "../kernel-shared/device-items.h"
#include "../kernel-shared/devices.h"
#include "../kernel-shared/fs-handle.h"
#include "../kernel-shared/super.h"
#include "../kernel-shared/transaction.h"
#include "device-scan.h"

// Builds a device record, inserts its item in the transaction, raises the super block counts,
// writes a super block to the new device and finally links the record into the device list. The
// order matters: what can fail without a trace comes first, and linking comes last, so each error
// path can free the record without unlinking it. Once the item insert has been tried, a failure
// also aborts the transaction. The caller's fd is stored in the record and is not closed here on
// failure.
static void free_device(btrfs_dev *dev) {
    if (!dev) return;
    free(dev->name);
    free(dev);
}

int add_device_to_filesystem(trans_handle *trans, btrfs_root_handle *root, int fd, const char *path,
                             uint64_t device_bytes, uint32_t io_width, uint32_t io_align, uint32_t sectorsize) {
    btrfs_fs_handle *fs = root->fs_info;
    uint8_t *sb = fs->super_block_copy;
    // A device that carries this filesystem already is a member (or a copy
    // of one): a second device item for it leaves a chunk tree no one can read.
    if (device_belongs_to_filesystem(root, fd, btrfs_super_info_offset)) {
        msg_error("device %s already belongs to this filesystem", path);
        return -17;
    }
    btrfs_dev *dev = static_cast<btrfs_dev *>(calloc(1, sizeof *dev));
    uint8_t *buf = static_cast<uint8_t *>(calloc(1, btrfs_super_info_size));
    if (dev) dev->name = strdup(path);
    // Everything is allocated before the filesystem is touched, so this exit has nothing to undo.
    // The sector size is tested here because it divides the device size below; zero gives -22.
    if (!dev || !buf || !dev->name || !sectorsize) {
        free_device(dev);
        free(buf);
        return sectorsize ? -12 : -22;
    }
    uint64_t num_devices = sb_u64(sb, sb_off_num_devices);
    generate_uuid(sb + sb_off_fsid, 2, num_devices + 1, dev->uuid);
    list_init(&dev->dev_list);
    dev->fs_devices = fs->device_list;
    dev->fs_info = fs;
    dev->dev_root = fs->dev_root;
    dev->fd = fd;
    dev->writeable = 1;
    dev->io_align = io_align;
    dev->io_width = io_width;
    dev->sector_size = sectorsize;
    // Rounds down to whole sectors: 10000000 bytes with 4096-byte sectors become 2441 sectors, or
    // 9998336 bytes. The same rounded size is added to the file system total and taken off again
    // on failure.
    dev->total_bytes = device_bytes / sectorsize * sectorsize;
    dev->bytes_used = 0;
    dev->type = 0;

    int ret = insert_device_item(trans, fs, dev);
    if (ret) {
        // A half-inserted member must never be committed.
        btrfs_mark_transaction_aborted(trans, ret);
        free_device(dev);
        free(buf);
        return ret;
    }
    put_le64(sb + sb_off_num_devices, num_devices + 1);
    put_le64(sb + sb_off_total_bytes, sb_u64(sb, sb_off_total_bytes) + dev->total_bytes);

    // Copied after the counts were raised, so the new device's super block already includes it.
    // The copy then gets its own position and this device's item, while the shared super block
    // keeps its own.
    memcpy(buf, sb, btrfs_super_info_size);
    put_le64(buf + sb_off_bytenr, btrfs_super_info_offset);
    uint8_t *item = buf + sb_off_dev_item;
    put_dev_item_fields(item, dev, dev->devid);
    ssize_t written = pwrite(fd, buf, btrfs_super_info_size, off_t(btrfs_super_info_offset));
    free(buf);
    if (written != ssize_t(btrfs_super_info_size)) {
        // A short write sets no errno, so 5 (I/O error) is supplied for the %m in the message.
        if (written >= 0) errno = 5;
        msg_error_code(error_write, "superblock when adding device: %m");
        // The super block counts a member that is not there: undo the
        // counts and never commit the item.
        put_le64(sb + sb_off_num_devices, num_devices);
        put_le64(sb + sb_off_total_bytes, sb_u64(sb, sb_off_total_bytes) - dev->total_bytes);
        fs->device_list->total_rw_bytes -= dev->total_bytes;
        btrfs_mark_transaction_aborted(trans, -5);
        free_device(dev);
        return -5;
    }
    list_add_head(&dev->dev_list, &fs->device_list->devices);
    fs->device_list->num_devices++;
    fs->device_list->total_devices++;
    return 0;
}

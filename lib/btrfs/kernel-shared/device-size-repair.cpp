// Device and super block size repair (see device-size-repair.h). A device
// only shrinks when its last device extent still fits, so no chunk loses
// a stripe; the super block follows the devices.
#include "device-size-repair.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

#include "../base/device-utils.h"
#include "../base/err-ptr.h"
#include "../base/list.h"
#include "../base/messages.h"
#include "accessors.h"
#include "chunk-alloc.h"
#include "ctree-search.h"
#include "ctree.h"
#include "devices.h"
#include "extent_io.h"
#include "fs-handle.h"
#include "super.h"
#include "transaction.h"

// Runs one whole transaction for one device: finds its DEV_ITEM, overwrites total_bytes, brings
// the in-memory device and list into line and commits. It does not judge the new size;
// repair_device_size and repair_device_sizes choose it. Success is 1 and not 0, which lets them
// count fixes.
int set_device_total_bytes(btrfs_fs_handle *fs, btrfs_dev *dev, uint64_t new_size) {
    trans_handle *trans = btrfs_begin_transaction(fs->chunk_root, 1);
    if (is_err(trans)) {
        // The %m in the message prints the text for errno, so the negative code is turned into
        // errno first.
        errno = -ptr_err(trans);
        msg_error_code(error_start_transaction, "%m");
        return ptr_err(trans);
    }
    tree_path *path = btrfs_path_alloc();
    if (!path) {
        // Even on failure the handle goes through the commit call, which ends the transaction; the
        // abort mark before it keeps anything from being written.
        btrfs_mark_transaction_aborted(trans, -12);
        btrfs_commit_trans(trans, fs->chunk_root);
        return -12;
    }
    tree_key key = {btrfs_dev_items_objectid, btrfs_dev_item_key, dev->devid};
    int ret = btrfs_search_slot(trans, fs->chunk_root, &key, path, 0, 1);
    if (ret > 0) {
        msg_error("failed to find DEV_ITEM for devid %llu", (unsigned long long)dev->devid);
        btrfs_path_free(path);
        btrfs_commit_trans(trans, fs->chunk_root);
        return -2;
    }
    if (ret < 0) {
        errno = -ret;
        msg_error("failed to search chunk root: %d (%m)", ret);
        btrfs_path_free(path);
        // Nothing was changed: the transaction goes without a commit.
        btrfs_mark_transaction_aborted(trans, ret);
        btrfs_commit_trans(trans, fs->chunk_root);
        return ret;
    }
    extent_buffer *leaf = path->nodes[0];
    // The old size is kept because dev->total_bytes is overwritten below, while the list total and
    // the closing message still need it.
    uint64_t old_size = dev->total_bytes;
    eb_set_u64(leaf, btrfs_item_ptr_offset(leaf, path->slots[0]), dev_item_off_total_bytes, new_size);
    dirty_extent_buffer(leaf);
    btrfs_path_free(path);
    dev->total_bytes = new_size;
    // The list total moves by the difference: with a total of 30 GiB, a device going from 10 GiB
    // to 8 GiB leaves 28 GiB. This relies on the old size having been counted in the total before.
    if (dev->fs_devices) dev->fs_devices->total_rw_bytes = dev->fs_devices->total_rw_bytes - old_size + new_size;
    ret = btrfs_commit_trans(trans, fs->chunk_root);
    if (ret) {
        errno = -ret;
        msg_error_code(error_commit_transaction, "%m");
        return ret;
    }
    fprintf(stderr, "Fixed device size for devid %llu, old size: %llu new size: %llu\n",
            (unsigned long long)dev->devid, (unsigned long long)old_size, (unsigned long long)new_size);
    return 1;
}

// End of the device's last DEV_EXTENT (0 without one), or a negative error.
static int last_dev_extent_end(btrfs_fs_handle *fs, btrfs_dev *dev, uint64_t *end) {
    tree_path *path = btrfs_path_alloc();
    if (!path) return -12;
    // Device extents are keyed by devid and start offset, so the largest offset lands just behind
    // the device's last extent and one step back reaches it.
    tree_key key = {dev->devid, btrfs_dev_extent_key, ~uint64_t(0)};
    int ret = btrfs_search_slot(nullptr, fs->dev_root, &key, path, 0, 0);
    *end = 0;
    // An exact match would be an extent starting at the last possible byte, which no real device
    // has, so it is reported as corruption (-117).
    if (ret == 0) {
        msg_error("invalid dev extent found for devid %llu", (unsigned long long)dev->devid);
        ret = -117;
    } else if (ret > 0) {
        ret = btrfs_step_back_to_type(fs->dev_root, path, dev->devid, btrfs_dev_extent_key);
        if (ret == 0) {
            extent_buffer *leaf = path->nodes[0];
            tree_key found;
            btrfs_item_key_to_cpu(leaf, &found, path->slots[0]);
            // The end is taken only from a key of this very device; otherwise it stays 0, which
            // lets the device shrink to any size.
            if (found.objectid == dev->devid) {
                if (btrfs_item_size(leaf, path->slots[0]) < dev_extent_size) {
                    msg_error("invalid dev extent found for devid %llu", (unsigned long long)dev->devid);
                    ret = -117;
                } else {
                    // The length is the eight bytes at offset 24, which the size check above has
                    // shown to be inside the item. As an example of wrapping, an offset of
                    // 2^64-4096 with a length of 8192 sums to 4096, less than the offset, so the
                    // end becomes all ones and the caller refuses to shrink.
                    uint64_t len = eb_get_u64(leaf, btrfs_item_ptr_offset(leaf, path->slots[0]), 24);
                    // A wrapping extent covers everything.
                    *end = found.offset + len < found.offset ? ~uint64_t(0) : found.offset + len;
                }
            }
        }
        // Finding no extent at all is a normal outcome, not an error.
        if (ret > 0) ret = 0;
    }
    btrfs_path_free(path);
    return ret;
}

// Compares the size recorded for the device with what the opened file or block device really
// holds. The device must be open and writable, since a fix is committed at once.
int repair_device_size(btrfs_fs_handle *fs, btrfs_dev *dev) {
    if (dev->fd < 0 || !dev->writeable) {
        msg_error("devid %llu is missing or not writable", (unsigned long long)dev->devid);
        return -22;
    }
    struct stat st;
    if (fstat(dev->fd, &st) < 0) {
        // errno is saved first, because printing the message may change it.
        int err = errno;
        msg_error("failed to get block device size for devid %llu: %m", (unsigned long long)dev->devid);
        return -err;
    }
    uint64_t size = 0;
    int ret = size_from_status(dev->fd, &st, &size);
    if (ret) {
        errno = -ret;
        msg_error("failed to get device size for %s: %m", dev->name ? dev->name : "");
        return ret;
    }
    // Rounds down to whole sectors: 10,000,000 bytes with 4096-byte sectors become 2441 sectors,
    // or 9,998,336 bytes. Rounding up would claim bytes the device does not have.
    size = size / fs->sectorsize * fs->sectorsize;
    // A device larger than its recorded size is fine: this repair never grows one.
    if (size >= dev->total_bytes) return 0;
    uint64_t end = 0;
    ret = last_dev_extent_end(fs, dev, &end);
    if (ret) return ret;
    // The end is exclusive, so a last extent that ends exactly at the new size still fits.
    if (end > size) {
        msg_error("found dev extents covering or beyond bytenr %llu, can not shrink the device without losing data",
                  (unsigned long long)size);
        return -22;
    }
    return set_device_total_bytes(fs, dev, size);
}

// Works in three passes over the members: check that all can be written, fix each one, then add up
// the sizes for the super block. The order matters, as the sum has to see the sizes after the
// fixes.
int repair_device_sizes(btrfs_fs_handle *fs) {
    btrfs_dev_list *list = fs->device_list;
    if (list->seed) {
        msg_error("fixing device size with seed device is not supported yet");
        return -95;
    }
    if (list_empty(&list->devices)) {
        msg_error("no device found");
        return -19;
    }
    // Every member is checked before the first change, so a missing device stops the repair while
    // nothing has been modified yet.
    for (list_link *l = list->devices.next; l != &list->devices; l = l->next) {
        btrfs_dev *dev = list_entry(l, btrfs_dev, dev_list);
        if (dev->fd < 0 || !dev->writeable) {
            msg_error("devid %llu is missing or not writeable", (unsigned long long)dev->devid);
            msg_error("fixing device size needs all device(s) to be present and writeable");
            return -19;
        }
    }
    bool fixed = false;
    for (list_link *l = list->devices.next; l != &list->devices; l = l->next) {
        btrfs_dev *dev = list_entry(l, btrfs_dev, dev_list);
        int ret;
        // A total of 1,073,745,000 with 4096-byte sectors is cut to 1,073,741,824. Sizes that are
        // already aligned are compared with the real device instead.
        if (dev->total_bytes % fs->sectorsize)
            ret = set_device_total_bytes(fs, dev, dev->total_bytes / fs->sectorsize * fs->sectorsize);
        else
            ret = repair_device_size(fs, dev);
        // Each fix is committed in its own transaction, so those made before a failing device stay
        // in place.
        if (ret < 0) return ret;
        if (ret > 0) fixed = true;
    }
    uint64_t sum = 0;
    for (list_link *l = list->devices.next; l != &list->devices; l = l->next) {
        btrfs_dev *dev = list_entry(l, btrfs_dev, dev_list);
        // An unaligned size must not enter the sum, or the super block would take over the error.
        if (dev->total_bytes % fs->sectorsize) {
            msg_error("device %llu total_bytes %llu not aligned to %u", (unsigned long long)dev->devid,
                      (unsigned long long)dev->total_bytes, fs->sectorsize);
            return -117;
        }
        sum += dev->total_bytes;
    }
    uint8_t *sb = fs->super_block_copy;
    uint64_t old_total = sb_u64(sb, sb_off_total_bytes);
    if (sum != old_total) {
        // The sum goes into the in-memory super block first, since write_super_copies is given
        // only the handle and no separate value.
        put_le64(sb + sb_off_total_bytes, sum);
        int ret = write_super_copies(fs);
        if (ret) {
            errno = -ret;
            msg_error("failed to write super blocks: %d (%m)", ret);
            return ret;
        }
        fprintf(stderr, "Fixed super total bytes, old size: %llu new size: %llu\n", (unsigned long long)old_total,
                (unsigned long long)sum);
        fixed = true;
    }
    if (fixed) {
        fprintf(stderr, "Fixed unaligned/mismatched total_bytes for super block and device items\n");
        return 1;
    }
    fprintf(stderr, "No device size related problem found\n");
    return 0;
}

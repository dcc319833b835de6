// Repair of device sizes: a DEV_ITEM whose total_bytes is not a multiple of
// the sector size, or larger than its device (an image cut short, a shrunk
// partition), is set to what the device really holds when no device extent
// lies beyond that; the super block's total_bytes then becomes the sum of
// the devices'. Each fix is reported with a "Fixed" line.
#pragma once

#include <cstdint>

struct btrfs_dev;
struct btrfs_fs_handle;

// 1 when something was fixed, 0 when nothing was wrong, or a negative error.
int repair_device_sizes(btrfs_fs_handle *fs);
// The size check of one device: 1 fixed, 0 fine, or a negative error.
int repair_device_size(btrfs_fs_handle *fs, btrfs_dev *dev);
// Writes the new size into the device's DEV_ITEM in a transaction of its
// own; 1 after the "Fixed device size" line, or a negative error.
int set_device_total_bytes(btrfs_fs_handle *fs, btrfs_dev *dev, uint64_t new_size);

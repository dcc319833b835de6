// DEV_ITEMs of the chunk tree, written inside a transaction: one per member
// device at key (1, 216, devid), 98 bytes laid out as the super block's
// embedded device item (super.h), with a device statistics item of five zero
// counters at (0, 249, devid) in the device tree for a new member.
#pragma once

#include <cstdint>

struct btrfs_dev;
struct btrfs_fs_handle;
struct trans_handle;

constexpr uint32_t dev_stats_values = 5;

// Gives the device the next free id and inserts its items; the device
// list's read-write bytes grow by its size. 0 or the insertion error.
int insert_device_item(trans_handle *trans, btrfs_fs_handle *fs, btrfs_dev *dev);
// Rewrites id, type, alignment, width, sector size, total and used bytes
// of the device's item; 0, -2 when it has none, or the search error.
int update_device_item(trans_handle *trans, btrfs_dev *dev);

// Name of the service interface.
inline int write_device_item(trans_handle *trans, btrfs_dev *dev) { return update_device_item(trans, dev); }

// Member devices and device lists. One btrfs_dev_list per filesystem id
// seen (linked into one process-wide list), one btrfs_dev per member. Devices
// are registered from their super blocks (one by one, or all that a scan of
// the block devices finds), described again by the chunk tree's DEV_ITEMs,
// opened and closed as a set and found by id and UUID when chunk stripes are
// resolved. A member never found stays a record with descriptor -1; reads
// through it fail.
#pragma once

#include <cstdint>

#include "../base/list.h"
#include "../base/rbtree.h"

struct btrfs_fs_handle;
struct btrfs_root_handle;
struct extent_buffer;
struct zone_info;

struct btrfs_dev {
    list_link dev_list;  // in its list's device ring
    btrfs_root_handle *dev_root;
    struct btrfs_dev_list *fs_devices;
    btrfs_fs_handle *fs_info;
    rbtree_root cache;  // private, kept empty here
    uint64_t total_ios;
    int32_t fd;  // -1 when closed or missing
    int32_t writeable;
    char *name;
    char *label;
    uint64_t super_num_devices;
    uint64_t super_bytes_used;
    uint64_t generation;
    zone_info *zone;
    uint64_t devid;
    uint64_t total_bytes;
    uint64_t bytes_used;
    uint32_t io_align;
    uint32_t io_width;
    uint32_t sector_size;
    uint64_t type;
    uint8_t uuid[16];
};

struct btrfs_dev_list {
    uint8_t fsid[16];
    uint8_t metadata_uuid[16];
    uint64_t latest_devid;
    uint64_t latest_trans;
    uint64_t lowest_devid;
    uint64_t num_devices;
    uint64_t missing_devices;
    uint64_t total_rw_bytes;
    uint64_t total_devices;
    int32_t latest_bdev;
    int32_t lowest_bdev;
    list_link devices;
    list_link fs_list;
    btrfs_dev_list *seed;
    int32_t chunk_alloc_policy;  // 0 regular, 1 zoned
    bool fsid_change;
    bool active_metadata_uuid;
    bool change_in_progress;
};

// The process-wide list of device lists.
list_link *all_fs_devices();

int add_device_from_super(int fd, const char *path, btrfs_dev_list **out_list, uint64_t *out_num_devices,
                          uint64_t position, int read_flags);
// Registers every block device libblkid finds with a Btrfs signature; once
// per process until reset_scanned_flag (closing a list resets it too).
int scan_btrfs_devices(int verbose_level);
// Forgets that a scan ran, so the next call scans again.
void reset_scanned_flag();
int open_fs_devices(btrfs_fs_handle *fs, btrfs_dev_list *list, int open_flags);
int close_fs_devices(btrfs_dev_list *list);
void close_all_fs_devices();
btrfs_dev *lookup_device(btrfs_fs_handle *fs, uint64_t devid, const uint8_t *uuid, const uint8_t *fsid);
btrfs_dev *lookup_device_instance(btrfs_dev_list *list, uint64_t devid, int n);
int add_device_item(btrfs_fs_handle *fs, extent_buffer *leaf, int slot);
// A record for a member that was never found (descriptor -1), appended to the list.
btrfs_dev *add_missing_device(btrfs_dev_list *list, uint64_t devid, const uint8_t *uuid);

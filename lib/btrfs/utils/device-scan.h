// The device operations of the command line around the scan for members
// (kernel-shared/devices.h): path kinds, scans of the devices named on a
// command line, registration with the kernel, UUID uniqueness, membership
// tests and a table of filesystem ids seen.
#pragma once

#include <cstdint>

struct btrfs_root_handle;

enum path_kind { path_unknown = 0, path_mount_point = 1, path_uuid = 2, path_block_device = 3, path_regular_file = 4 };

int classify_path_argument(const char *text);
int scan_argument_devices(int first, int argc, char **argv);
int register_device_with_kernel(const char *path);
int register_all_scanned_devices();
int uuid_is_unused(const char *uuid_text);
int device_belongs_to_filesystem(btrfs_root_handle *root, int fd, uint64_t sb_offset);

struct fsid_seen_entry {
    uint8_t fsid[16];
    fsid_seen_entry *next;
    int32_t fd;
};
struct fsid_seen_table {
    fsid_seen_entry *chains[256];
};
int fsid_seen_find(const uint8_t *fsid, fsid_seen_table *table, fsid_seen_entry **entry);
int fsid_seen_add(const uint8_t *fsid, fsid_seen_table *table, int fd);
void fsid_seen_free(fsid_seen_table *table);

// Queries about a mounted Btrfs filesystem through the kernel's control
// requests (filesystem and device information, space information, the tree
// id of a path and the quota group a subvolume path names) and its sysfs
// attributes (the exclusive operation running):
// the UUID of a path, the block-group profiles in use with a warning when a
// type uses several, and device list printing.
#pragma once

#include <linux/btrfs.h>

#include <cstdint>

struct btrfs_dev;
struct btrfs_dev_list;

constexpr uint64_t btrfs_avail_alloc_bit_single = uint64_t(1) << 48;
constexpr uint64_t btrfs_space_info_global_rsv = uint64_t(1) << 49;

// Filesystem information of a mount point, a path inside one or a mounted
// block device, with one record per device (the array goes to *devices,
// null when there is none; the caller frees it). 0 or a negative error.
int get_fs_info(const char *path, btrfs_ioctl_fs_info_args *info, btrfs_ioctl_dev_info_args **devices);
int query_fsid_of_fd(int fd, uint8_t *fsid);
inline int fsid_of_fd(int fd, uint8_t *fsid) { return query_fsid_of_fd(fd, fsid); }
int query_fsid_of_path(const char *path, uint8_t *fsid, bool silent);
int query_device_info(int fd, uint64_t devid, btrfs_ioctl_dev_info_args *info);
int compare_device_ids(const btrfs_dev *a, const btrfs_dev *b);
// The space records of the filesystem (caller frees); -2 when there is none.
int query_space_info(int fd, btrfs_ioctl_space_args **out);
// The tree id of the subvolume that holds the descriptor's file.
int path_root_id(int fd, uint64_t *id);
// A "level/id" text or a subvolume path; exits 255 after a report otherwise.
uint64_t qgroup_id_from_text_or_path(const char *text);

// "single, raid1" and the like for a set of two or more profiles (profile
// bits and the single mark), null for fewer; the caller frees.
char *profile_set_text(uint64_t set);
// Texts of the types that use several profiles (null for the others; each
// output may be null) and their names in types (64 bytes, may be null).
// 1 when some type has several, 0 when none, -1 when the query failed.
int get_block_group_profiles(int fd, char **data, char **metadata, char **mixed, char **system, char *types);
// The type names only (caller frees), null when none.
char *get_multiple_profiles_list(int fd);
// Warns about every type with several profiles; the result of the query.
int warn_multiple_profiles(int fd);
const char *block_group_type_name(uint64_t flags);

enum exclusive_operation {
    exclop_none = 0,
    exclop_balance = 1,
    exclop_balance_paused = 2,
    exclop_device_add = 3,
    exclop_device_remove = 4,
    exclop_device_replace = 5,
    exclop_resize = 6,
    exclop_swap_activate = 7,
};
// The operation running, or -1 when it cannot be read or is not known.
int read_exclusive_operation(int fd);
const char *exclusive_operation_name(int code);
// 0 when the operation may start, 1 when another one runs (after an error
// without wait), or a negative error; with wait, waits until none runs.
int wait_or_refuse_exclusive_operation(int fd, int operation, bool wait);

void print_device(const btrfs_dev *dev, const char *prefix);
void print_all_devices(const btrfs_dev_list *list);

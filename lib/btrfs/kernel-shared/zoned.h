// Zoned block devices. This build has no means to report zone layouts: it
// classifies devices by the "zoned" queue attribute (none, host-aware,
// host-managed), treats host-aware devices as regular disks, refuses
// host-managed ones, and checks that a filesystem's ZONED feature and its
// devices agree. On regular devices without the feature nothing changes.
#pragma once

#include <cstdint>

struct btrfs_fs_handle;

enum zone_model { zoned_none = 0, zoned_host_aware = 1, zoned_host_managed = 2 };

constexpr uint64_t zoned_emulated_size_default = 268435456;
constexpr uint64_t zoned_emulated_size_min = uint64_t(4) << 20;
constexpr uint64_t zoned_emulated_size_max = uint64_t(8) << 30;

struct zone_info {
    int model;
    uint64_t zone_size;
    bool emulated;
};

// 0, 1 or 2; -2 after "zoned: unable to stat %s".
int device_zone_model(const char *path);
uint64_t device_zone_size(const char *path);
// Sets *out to null; -95 for a host-managed device, else 0.
int device_zone_info_query(int fd, const char *path, zone_info **out);
int fs_zone_info_load(btrfs_fs_handle *fs);
int fs_zoned_mode_check(btrfs_fs_handle *fs);

inline int zoned_model_of(const char *path) { return device_zone_model(path); }
inline int load_zone_info(int fd, const char *path, zone_info **out) { return device_zone_info_query(fd, path, out); }
inline int read_zone_info_all(btrfs_fs_handle *fs) { return fs_zone_info_load(fs); }
inline int check_zoned_mode(btrfs_fs_handle *fs) { return fs_zoned_mode_check(fs); }

// Data checksum items: one checksum of the filesystem's type per data
// sector, in items keyed (-10, 128, first logical address covered) of the
// checksum tree. Freeing a data extent removes the checksums of its range,
// cutting or splitting the items that reach into it.
#pragma once

#include <cstdint>

struct btrfs_root_handle;
struct trans_handle;

constexpr uint64_t btrfs_extent_csum_objectid_value = uint64_t(-10);

// 0, -12 when no path can be had, or the error of a tree change.
int btrfs_del_csums(trans_handle *trans, btrfs_root_handle *csum_root, uint64_t bytenr, uint64_t len);

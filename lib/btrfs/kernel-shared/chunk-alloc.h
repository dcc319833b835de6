// New chunks: devices and device ranges are chosen for the stripes of a
// profile, each range gets a DEV_EXTENT in the device tree, the chunk a
// CHUNK_ITEM in the chunk tree and a map in the handle's mapping tree, and a
// system chunk also an entry in the super block's system chunk array. The
// devices and their free gaps are settled before anything is written, so a
// request that cannot be met returns -28 with the filesystem unchanged.
#pragma once

#include <cstdint>

struct btrfs_dev;
struct btrfs_fs_handle;
struct tree_key;
struct trans_handle;

// DEV_EXTENT item: chunk tree 0, chunk objectid 8, chunk offset 16,
// length 24, chunk tree UUID 32.
constexpr uint32_t dev_extent_size = 48;
// Device ranges below this offset are never handed out.
constexpr uint64_t dev_extent_search_start = uint64_t(1) << 20;

struct alloc_chunk_ctl {
    uint64_t start;  // 0: after the last chunk
    uint64_t type;
    uint32_t num_stripes;
    uint32_t max_stripes;
    uint32_t min_stripes;
    uint32_t sub_stripes;
    uint64_t stripe_size;
    uint64_t min_stripe_size;
    uint64_t max_chunk_size;
    uint32_t ncopies;
    uint32_t nparity;
    uint64_t dev_offset;  // 0: search each device
    uint64_t num_devices;
};

// 0 with the new chunk's logical start and size, -28 when no combination of
// devices offers the stripes, or another error.
int allocate_chunk(trans_handle *trans, btrfs_fs_handle *fs, uint64_t *start, uint64_t *size, uint64_t type);
// A single-stripe data chunk whose device offset equals its logical start.
int allocate_data_chunk_at(trans_handle *trans, btrfs_fs_handle *fs, uint64_t *start, uint64_t size);
// devs holds ctl->num_stripes entries (DUP: the same device twice).
int create_chunk(trans_handle *trans, btrfs_fs_handle *fs, alloc_chunk_ctl *ctl, btrfs_dev **devs);
int insert_device_extent(trans_handle *trans, btrfs_dev *dev, uint64_t chunk_start, uint64_t dev_offset,
                         uint64_t length);
// 0, or -27 when the key and item do not fit in the system chunk array.
int append_system_chunk(btrfs_fs_handle *fs, const tree_key *key, const uint8_t *chunk, uint32_t item_size);

// Name of the service interface.
inline int alloc_chunk(trans_handle *trans, btrfs_fs_handle *fs, uint64_t *start, uint64_t *size, uint64_t type) {
    return allocate_chunk(trans, fs, start, size, type);
}

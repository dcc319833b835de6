// Chunk mapping: chunk items (from the super block's system chunk array,
// then from the chunk tree) become chunk_map records in the handle's mapping
// tree, a range cache keyed by logical range. A logical range maps to the
// device ranges of one copy or of all copies, and a device offset maps back.
// Chunk item: length 0, owner 8, stripe_len 16, type 24, io_align 32,
// io_width 36, sector_size 40, num_stripes 44, sub_stripes 46, then 32-byte
// stripes (devid 0, offset 8, device uuid 16) from byte 48.
#pragma once

#include <cstdint>

#include "../base/extent-cache.h"

struct btrfs_fs_handle;
struct btrfs_dev;
struct extent_buffer;
struct tree_key;

constexpr uint32_t chunk_item_base_size = 48;
constexpr uint32_t chunk_stripe_size = 32;
constexpr uint64_t btrfs_stripe_len = 65536;
// Stripe map values of the parity stripes.
constexpr uint64_t raid5_p_stripe = uint64_t(-2);
constexpr uint64_t raid6_q_stripe = uint64_t(-1);

inline uint32_t chunk_item_size(uint32_t num_stripes) {
    return chunk_item_base_size + chunk_stripe_size * num_stripes;
}

struct map_stripe {
    btrfs_dev *dev;
    uint64_t physical;
};

struct chunk_map {
    range_cache_entry ce;  // start = logical start, size = length
    uint64_t type;
    uint32_t io_align;
    uint32_t io_width;
    uint32_t stripe_len;
    uint32_t sector_size;
    uint32_t num_stripes;
    uint32_t sub_stripes;
    map_stripe stripes[];
};

struct btrfs_stripe_set {
    uint64_t type;
    int32_t error_count;
    int32_t num_stripes;
    map_stripe stripes[];
};

constexpr int map_read = 0;
constexpr int map_write = 1;

int read_system_chunk_array(btrfs_fs_handle *fs);
int load_chunk_tree(btrfs_fs_handle *fs);
int add_chunk_mapping(btrfs_fs_handle *fs, const tree_key *key, extent_buffer *leaf, unsigned long chunk, int slot);
chunk_map *chunk_map_containing(btrfs_fs_handle *fs, uint64_t logical);
// 0, -2 (no chunk; *length is the distance to the next chunk or all ones) or -12.
int __btrfs_map_block(btrfs_fs_handle *fs, int rw, uint64_t logical, uint64_t *length, uint64_t *type,
                      btrfs_stripe_set **result, int mirror, uint64_t **raid_map);
int btrfs_map_logical(btrfs_fs_handle *fs, int rw, uint64_t logical, uint64_t *length, btrfs_stripe_set **result,
                      int mirror, uint64_t **raid_map);
int btrfs_copy_count(btrfs_fs_handle *fs, uint64_t logical, uint64_t length);
// 0 with a new list of logical addresses (caller frees) and the logical
// length one stripe covers, or -2 when there is no chunk at chunk_start.
int btrfs_rmap_block(btrfs_fs_handle *fs, uint64_t chunk_start, uint64_t physical, uint64_t **logical, int *naddrs,
                     int *stripe_len);
uint64_t btrfs_stripe_length(btrfs_fs_handle *fs, extent_buffer *leaf, unsigned long chunk);
int next_chunk_of_type(btrfs_fs_handle *fs, uint64_t *logical, uint64_t *size, uint64_t type);
int chunk_has_readonly_device(btrfs_fs_handle *fs, uint64_t logical);
inline int chunk_is_read_only(btrfs_fs_handle *fs, uint64_t logical) { return chunk_has_readonly_device(fs, logical); }
void free_all_chunk_maps(btrfs_fs_handle *fs);

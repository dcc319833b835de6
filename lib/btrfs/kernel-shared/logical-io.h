// Reads and writes of logical byte ranges through the chunk mapping. A read
// serves one copy (mirror 0 or 1 the first, higher mirrors the others; on
// RAID5/6 a mirror above 1 rebuilds the range from the other stripes); a
// write goes to every copy, with RAID5/6 parity computed for the full stripe.
#pragma once

#include <cstdint>

struct btrfs_fs_handle;
struct btrfs_stripe_set;
struct extent_buffer;

// Reads at most *length bytes (cut at the mapped stripe's end); *length
// becomes the bytes read. 0 or a negative error.
int read_logical_data(btrfs_fs_handle *fs, void *dest, uint64_t logical, uint64_t *length, int mirror);
int write_data_to_disk(btrfs_fs_handle *fs, const void *src, uint64_t logical, uint64_t length);
int write_full_stripe_with_parity(btrfs_fs_handle *fs, extent_buffer *eb, btrfs_stripe_set *set,
                                  uint64_t stripe_len, const uint64_t *raid_map);

// File extent items and data checksum items. A file's data is described by
// EXTENT_DATA items (inode, 108, file offset): 53 bytes for a regular,
// preallocated or hole extent, or the first 21 bytes followed by the data
// for an inline one. Data checksums are one checksum of the filesystem's
// type per data sector, in items keyed (-10, 128, first logical address
// covered) of the checksum tree; a new sector's checksum extends the item
// ending just before it. Freeing a data extent removes the checksums of its
// range, cutting or splitting the items that reach into it.
#pragma once

#include <cstdint>

struct btrfs_root_handle;
struct trans_handle;
struct tree_path;

constexpr uint64_t btrfs_extent_csum_objectid_value = uint64_t(-10);

// 0, -12 when no path can be had, or the error of a tree change.
int btrfs_del_csums(trans_handle *trans, btrfs_root_handle *csum_root, uint64_t bytenr, uint64_t len);

// File extent item fields.
constexpr uint32_t file_extent_off_generation = 0;
constexpr uint32_t file_extent_off_ram_bytes = 8;
constexpr uint32_t file_extent_off_compression = 16;
constexpr uint32_t file_extent_off_encryption = 17;
constexpr uint32_t file_extent_off_other_encoding = 18;
constexpr uint32_t file_extent_off_type = 20;
constexpr uint32_t file_extent_off_disk_bytenr = 21;
constexpr uint32_t file_extent_off_disk_num_bytes = 29;
constexpr uint32_t file_extent_off_offset = 37;
constexpr uint32_t file_extent_off_num_bytes = 45;
constexpr uint32_t file_extent_inline_header = 21;
constexpr uint32_t file_extent_item_size = 53;
constexpr uint8_t file_extent_inline = 0;
constexpr uint8_t file_extent_regular = 1;
constexpr uint8_t file_extent_prealloc = 2;

// The longest inline extent a filesystem of these sizes takes.
uint32_t max_inline_data(uint32_t sectorsize, uint32_t nodesize);
// Checksums one item may hold.
uint32_t max_csums_per_item(uint32_t nodesize, uint32_t csum_size);

// With NO_HOLES nothing is inserted; 0 or the insertion error.
int btrfs_insert_hole_extent(trans_handle *trans, btrfs_root_handle *root, uint64_t ino, uint64_t pos,
                             uint64_t num_bytes);
// item: a complete 53-byte file extent; its generation is set here.
int file_extent_insert(trans_handle *trans, btrfs_root_handle *root, uint64_t ino, uint64_t pos, const uint8_t *item);
// 0, -117 when the data is longer than an inline extent may be, or the insertion error.
int inline_extent_insert(trans_handle *trans, btrfs_root_handle *root, uint64_t ino, uint64_t pos, const void *data,
                         uint32_t len, uint8_t compression, uint64_t ram_bytes);
// Byte position in the path's leaf of the checksum of the sector at
// bytenr; -2 when no item covers it, -27 when the item before it ends
// before it, or the search error.
long csum_item_lookup(trans_handle *trans, btrfs_root_handle *root, tree_path *path, uint64_t bytenr,
                      uint64_t objectid, int csum_type, int cow);
int btrfs_insert_file_block_csum(trans_handle *trans, uint64_t bytenr, uint64_t objectid, int csum_type,
                                 const uint8_t *csum);
// Checksums one sector of data and stores it.
int data_block_csum_insert(trans_handle *trans, uint64_t bytenr, uint64_t objectid, int csum_type,
                           const uint8_t *data);

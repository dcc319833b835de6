// Free space of a block group in memory (free_space_ctl: extent entries and
// bitmaps of free units in a red-black tree by offset) and the version 1
// on-disk free space cache: per block group a header item (-11, 0, group
// start) in the root tree naming a hidden inode whose data is the cache
// file. The file is pages of sectorsize bytes: page 0 holds a CRC-32C per
// page (except for inode -12) and the generation, then 17-byte entries
// (offset, bytes, type 1 extent or a bitmap) that never cross a page, then
// one page per bitmap entry. Bit i of a bitmap marks the unit at
// offset + i x unit free. A cache is only trusted when it matches the
// group's own accounting.
#pragma once

#include <cstdint>

#include "../base/list.h"
#include "../base/rbtree.h"

struct block_group;
struct btrfs_fs_handle;
struct btrfs_root_handle;
struct trans_handle;

constexpr uint64_t btrfs_free_ino_objectid_value = uint64_t(-12);
// Free space header item: location key, generation, entries, bitmaps.
constexpr uint32_t free_space_header_size = 41;
constexpr uint32_t free_space_entry_disk_size = 17;
constexpr uint8_t free_space_entry_extent = 1;
constexpr uint8_t free_space_entry_bitmap = 2;

struct free_space_entry {
    rbtree_node offset_index;
    uint64_t offset;
    uint64_t bytes;
    uint8_t *bitmap;  // null for an extent entry
    list_link list;   // bitmaps waiting for their pages during a load
};

struct free_space_ctl {
    rbtree_root free_space_offset;
    uint64_t free_space;
    int32_t free_extents;
    int32_t total_bitmaps;
    uint32_t unit;
    uint64_t start;
    block_group *owner;
    uint32_t bitmap_size;
};

// Cursor over a cache file read into memory.
struct io_ctl {
    uint8_t *cur;
    uint8_t *orig;
    uint8_t *buffer;
    btrfs_root_handle *root;
    uint32_t size;  // bytes left in the current page
    uint32_t index;
    uint32_t num_pages;
    int check_crcs;
};

int free_space_ctl_init(block_group *bg, uint32_t unit);
int link_free_space(free_space_ctl *ctl, free_space_entry *entry);
void free_space_unlink(free_space_ctl *ctl, free_space_entry *entry);
free_space_entry *tree_search_offset(free_space_ctl *ctl, uint64_t offset);
inline free_space_entry *free_space_find(free_space_ctl *ctl, uint64_t offset) {
    return tree_search_offset(ctl, offset);
}
int free_space_add(free_space_ctl *ctl, uint64_t offset, uint64_t bytes);
void free_space_ctl_clear(free_space_ctl *ctl);
void block_group_free_space_clear(block_group *bg);
void free_space_dump(block_group *bg, uint64_t bytes);
// 1 loaded and matching the group, 0 no usable cache, -1 or an error.
int free_space_cache_load(btrfs_fs_handle *fs, block_group *bg);
int free_space_cache_clear_v1(trans_handle *trans, block_group *bg);
// A group whose usage changed keeps its cache file, but the header counts no
// entries any more: every reader (the kernel too) takes that for no cache and
// finds the free space again, where the old ranges would hand out used space.
// 0 (also without a cache) or a search error.
int free_space_cache_invalidate_v1(trans_handle *trans, block_group *bg);
void io_ctl_map_page(io_ctl *ctl);
int io_ctl_check_page(io_ctl *ctl, uint32_t index);

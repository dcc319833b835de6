// Bounds-checked member access to tree blocks: every header, item, key
// pointer and item-body field is read and written through these, given the
// structure's position in the block and the field's offset in it. A field
// that does not fit in the buffer is reported ("bad eb member") and reads as
// zero; a write to it is dropped. No byte outside the buffer is touched.
#pragma once

#include <cstdint>

#include "ctree.h"
#include "extent_io.h"

bool eb_member_check(const extent_buffer *eb, unsigned long pos, uint32_t off, int width);

uint8_t eb_get_u8(const extent_buffer *eb, unsigned long pos, uint32_t off = 0);
uint16_t eb_get_u16(const extent_buffer *eb, unsigned long pos, uint32_t off = 0);
uint32_t eb_get_u32(const extent_buffer *eb, unsigned long pos, uint32_t off = 0);
uint64_t eb_get_u64(const extent_buffer *eb, unsigned long pos, uint32_t off = 0);
void eb_set_u8(extent_buffer *eb, unsigned long pos, uint32_t off, uint8_t v);
void eb_set_u16(extent_buffer *eb, unsigned long pos, uint32_t off, uint16_t v);
void eb_set_u32(extent_buffer *eb, unsigned long pos, uint32_t off, uint32_t v);
void eb_set_u64(extent_buffer *eb, unsigned long pos, uint32_t off, uint64_t v);
inline void eb_set_u8(extent_buffer *eb, unsigned long pos, uint8_t v) { eb_set_u8(eb, pos, 0, v); }
inline void eb_set_u16(extent_buffer *eb, unsigned long pos, uint16_t v) { eb_set_u16(eb, pos, 0, v); }
inline void eb_set_u32(extent_buffer *eb, unsigned long pos, uint32_t v) { eb_set_u32(eb, pos, 0, v); }
inline void eb_set_u64(extent_buffer *eb, unsigned long pos, uint64_t v) { eb_set_u64(eb, pos, 0, v); }

// Header.
inline uint64_t btrfs_header_bytenr(const extent_buffer *eb) { return eb_get_u64(eb, 0, btrfs_header_off_bytenr); }
inline uint64_t btrfs_header_flags(const extent_buffer *eb) { return eb_get_u64(eb, 0, btrfs_header_off_flags); }
inline uint64_t btrfs_header_generation(const extent_buffer *eb) {
    return eb_get_u64(eb, 0, btrfs_header_off_generation);
}
inline uint64_t btrfs_header_owner(const extent_buffer *eb) { return eb_get_u64(eb, 0, btrfs_header_off_owner); }
inline uint32_t btrfs_header_nritems(const extent_buffer *eb) { return eb_get_u32(eb, 0, btrfs_header_off_nritems); }
inline uint8_t btrfs_header_level(const extent_buffer *eb) { return eb_get_u8(eb, 0, btrfs_header_off_level); }
inline bool btrfs_header_flag(const extent_buffer *eb, uint64_t flag) { return btrfs_header_flags(eb) & flag; }
inline int btrfs_header_backref_rev(const extent_buffer *eb) {
    return int(btrfs_header_flags(eb) >> btrfs_backref_rev_shift);
}
inline bool btrfs_is_leaf(const extent_buffer *eb) { return btrfs_header_level(eb) == 0; }
inline void btrfs_set_header_bytenr(extent_buffer *eb, uint64_t v) { eb_set_u64(eb, 0, btrfs_header_off_bytenr, v); }
inline void btrfs_set_header_flags(extent_buffer *eb, uint64_t v) { eb_set_u64(eb, 0, btrfs_header_off_flags, v); }
inline void btrfs_set_header_generation(extent_buffer *eb, uint64_t v) {
    eb_set_u64(eb, 0, btrfs_header_off_generation, v);
}
inline void btrfs_set_header_owner(extent_buffer *eb, uint64_t v) { eb_set_u64(eb, 0, btrfs_header_off_owner, v); }
inline void btrfs_set_header_nritems(extent_buffer *eb, uint32_t v) {
    eb_set_u32(eb, 0, btrfs_header_off_nritems, v);
}
inline void btrfs_set_header_level(extent_buffer *eb, uint8_t v) { eb_set_u8(eb, 0, btrfs_header_off_level, v); }
inline void btrfs_set_header_backref_rev(extent_buffer *eb, uint64_t rev) {
    uint64_t flags = btrfs_header_flags(eb) & ((uint64_t(1) << btrfs_backref_rev_shift) - 1);
    btrfs_set_header_flags(eb, flags | (rev << btrfs_backref_rev_shift));
}

// Leaf items.
inline uint32_t btrfs_item_offset(const extent_buffer *eb, int slot) {
    return eb_get_u32(eb, btrfs_item_nr_offset(slot), btrfs_item_off_offset);
}
inline uint32_t btrfs_item_size(const extent_buffer *eb, int slot) {
    return eb_get_u32(eb, btrfs_item_nr_offset(slot), btrfs_item_off_size);
}
inline void btrfs_set_item_offset(extent_buffer *eb, int slot, uint32_t v) {
    eb_set_u32(eb, btrfs_item_nr_offset(slot), btrfs_item_off_offset, v);
}
inline void btrfs_set_item_size(extent_buffer *eb, int slot, uint32_t v) {
    eb_set_u32(eb, btrfs_item_nr_offset(slot), btrfs_item_off_size, v);
}
// Absolute byte of an item's data in the block.
inline unsigned long btrfs_item_ptr_offset(const extent_buffer *eb, int slot) {
    return btrfs_header_size + btrfs_item_offset(eb, slot);
}
inline uint32_t btrfs_item_data_end(const extent_buffer *eb, int slot) {
    return btrfs_item_offset(eb, slot) + btrfs_item_size(eb, slot);
}
void btrfs_item_key(const extent_buffer *eb, disk_key *key, int slot);
void btrfs_item_key_to_cpu(const extent_buffer *eb, tree_key *key, int slot);
void btrfs_set_item_key(extent_buffer *eb, const disk_key *key, int slot);

// Node key pointers.
void btrfs_node_key(const extent_buffer *eb, disk_key *key, int slot);
void btrfs_node_key_to_cpu(const extent_buffer *eb, tree_key *key, int slot);
void btrfs_set_node_key(extent_buffer *eb, const disk_key *key, int slot);
inline uint64_t btrfs_node_blockptr(const extent_buffer *eb, int slot) {
    return eb_get_u64(eb, btrfs_key_ptr_offset(slot), btrfs_key_ptr_off_blockptr);
}
inline uint64_t btrfs_node_ptr_generation(const extent_buffer *eb, int slot) {
    return eb_get_u64(eb, btrfs_key_ptr_offset(slot), btrfs_key_ptr_off_generation);
}
inline void btrfs_set_node_blockptr(extent_buffer *eb, int slot, uint64_t v) {
    eb_set_u64(eb, btrfs_key_ptr_offset(slot), btrfs_key_ptr_off_blockptr, v);
}
inline void btrfs_set_node_ptr_generation(extent_buffer *eb, int slot, uint64_t v) {
    eb_set_u64(eb, btrfs_key_ptr_offset(slot), btrfs_key_ptr_off_generation, v);
}

// File extent items (EXTENT_DATA) of a leaf, by slot: the extent's type
// (0 inline, 1 regular, 2 preallocated) and, for the regular and
// preallocated ones only, its place and length on disk. The bounds checked
// are the block's, not the item's: a caller reads the disk fields only of an
// item that holds them (53 bytes, type not inline).
uint8_t btrfs_file_extent_type(const extent_buffer *eb, int slot);
uint64_t btrfs_file_extent_disk_bytenr(const extent_buffer *eb, int slot);
uint64_t btrfs_file_extent_disk_num_bytes(const extent_buffer *eb, int slot);

// Names of the service interface.
inline disk_key read_item_key(const extent_buffer *leaf, int slot) {
    disk_key k;
    btrfs_item_key(leaf, &k, slot);
    return k;
}
inline void read_node_key(const extent_buffer *eb, disk_key *key, int slot) { btrfs_node_key(eb, key, slot); }

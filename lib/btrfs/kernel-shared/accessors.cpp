// Checked little-endian member access and the key readers built on it.
#include "accessors.h"

#include <cstdio>
#include <cstring>

#include "../base/endian.h"

// Reads and writes integers and keys inside a tree block by position. The eb_get and eb_set
// functions ask eb_member_check first and touch the data only when it agrees, converting
// multi-byte values through the little-endian helpers. Keys move as whole byte runs through the
// extent buffer copy functions instead, and the _to_cpu readers then convert them. The file extent
// readers chain two checked reads: the item's data offset from its slot, then the field inside
// that data.
bool eb_member_check(const extent_buffer *eb, unsigned long pos, uint32_t off, int width) {
    unsigned long member = pos + off;
    // A field may end exactly at len: in a 16384-byte block, 4 bytes at 16380 pass and 8 do not.
    // The comparison with pos catches a member offset that wrapped round.
    if (member + unsigned(width) <= eb->len && member >= pos) return true;
    fprintf(stderr, "bad eb member %s: ptr 0x%lx start %llu member offset %lu size %d\n",
            member >= eb->len ? "start" : "end", pos, (unsigned long long)eb->start, member, width);
    return false;
}

// A zero result can be a stored zero or a refused read, and the return value does not tell which.
uint8_t eb_get_u8(const extent_buffer *eb, unsigned long pos, uint32_t off) {
    return eb_member_check(eb, pos, off, 1) ? eb->data[pos + off] : 0;
}

uint16_t eb_get_u16(const extent_buffer *eb, unsigned long pos, uint32_t off) {
    return eb_member_check(eb, pos, off, 2) ? get_le16(eb->data + pos + off) : 0;
}

uint32_t eb_get_u32(const extent_buffer *eb, unsigned long pos, uint32_t off) {
    return eb_member_check(eb, pos, off, 4) ? get_le32(eb->data + pos + off) : 0;
}

uint64_t eb_get_u64(const extent_buffer *eb, unsigned long pos, uint32_t off) {
    return eb_member_check(eb, pos, off, 8) ? get_le64(eb->data + pos + off) : 0;
}

void eb_set_u8(extent_buffer *eb, unsigned long pos, uint32_t off, uint8_t v) {
    if (eb_member_check(eb, pos, off, 1)) eb->data[pos + off] = v;
}

void eb_set_u16(extent_buffer *eb, unsigned long pos, uint32_t off, uint16_t v) {
    if (eb_member_check(eb, pos, off, 2)) put_le16(eb->data + pos + off, v);
}

void eb_set_u32(extent_buffer *eb, unsigned long pos, uint32_t off, uint32_t v) {
    if (eb_member_check(eb, pos, off, 4)) put_le32(eb->data + pos + off, v);
}

void eb_set_u64(extent_buffer *eb, unsigned long pos, uint32_t off, uint64_t v) {
    if (eb_member_check(eb, pos, off, 8)) put_le64(eb->data + pos + off, v);
}

void btrfs_item_key(const extent_buffer *eb, disk_key *key, int slot) {
    copy_from_extent_buffer(eb, key->bytes, btrfs_item_nr_offset(slot), btrfs_disk_key_size);
}

void btrfs_item_key_to_cpu(const extent_buffer *eb, tree_key *key, int slot) {
    disk_key d;
    btrfs_item_key(eb, &d, slot);
    disk_key_to_cpu(key, &d);
}

void btrfs_set_item_key(extent_buffer *eb, const disk_key *key, int slot) {
    copy_to_extent_buffer(eb, key->bytes, btrfs_item_nr_offset(slot), btrfs_disk_key_size);
}

// Key pointers and leaf items have their own slot offsets, so this is for blocks above level 0;
// leaves need btrfs_item_key.
void btrfs_node_key(const extent_buffer *eb, disk_key *key, int slot) {
    copy_from_extent_buffer(eb, key->bytes, btrfs_key_ptr_offset(slot), btrfs_disk_key_size);
}

void btrfs_node_key_to_cpu(const extent_buffer *eb, tree_key *key, int slot) {
    disk_key d;
    btrfs_node_key(eb, &d, slot);
    disk_key_to_cpu(key, &d);
}

// Writes the key alone; the slot's block pointer and generation have their own setters.
void btrfs_set_node_key(extent_buffer *eb, const disk_key *key, int slot) {
    copy_to_extent_buffer(eb, key->bytes, btrfs_key_ptr_offset(slot), btrfs_disk_key_size);
}

// Offsets in a file extent item: generation, ram_bytes, compression,
// encryption and other encoding come first, then the type byte and the disk
// place and length.
constexpr uint32_t file_extent_type_offset = 20;
// The one-byte type at 20 puts this field at 21, and its 8 bytes put the next one at 29.
constexpr uint32_t file_extent_disk_bytenr_offset = 21;
constexpr uint32_t file_extent_disk_num_bytes_offset = 29;

uint8_t btrfs_file_extent_type(const extent_buffer *eb, int slot) {
    return eb_get_u8(eb, btrfs_item_ptr_offset(eb, slot), file_extent_type_offset);
}

uint64_t btrfs_file_extent_disk_bytenr(const extent_buffer *eb, int slot) {
    // With an item data offset of 1000, the read starts at btrfs_header_size + 1021.
    return eb_get_u64(eb, btrfs_item_ptr_offset(eb, slot), file_extent_disk_bytenr_offset);
}

uint64_t btrfs_file_extent_disk_num_bytes(const extent_buffer *eb, int slot) {
    return eb_get_u64(eb, btrfs_item_ptr_offset(eb, slot), file_extent_disk_num_bytes_offset);
}

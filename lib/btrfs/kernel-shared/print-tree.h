// Diagnostic dumps of tree blocks, their items and the super block. Every
// printer writes to the stream it is given: the tree checker prints a block
// it rejects in full to the standard error stream, because the standard
// output stream may carry an image.
#pragma once

#include <cstdint>
#include <cstdio>

struct extent_buffer;

void print_block_header(FILE *out, const extent_buffer *eb);
void print_tree_block(FILE *out, const extent_buffer *eb);

// Print flags of the block printers.
constexpr unsigned print_depth_first = 0x1;
constexpr unsigned print_breadth_first = 0x2;
constexpr unsigned print_follow = 0x4;
constexpr unsigned print_header_csum = 0x8;
constexpr unsigned print_data_csum = 0x10;

struct disk_key;

// Keys and items (print-items.cpp). Names and data of directory entries and
// references print escaped, or as HIDDEN when the handle hides names.
void print_objectid_name(FILE *out, uint64_t objectid, uint8_t key_type);
void print_key_type_name(FILE *out, uint8_t key_type, uint64_t objectid);
void print_disk_key(FILE *out, const disk_key *key);
// "DATA|RAID1" and the like into a 64-byte text.
void block_group_flags_text(uint64_t flags, char *text);
// prefix, then seconds.nanoseconds and the local time of the stamp at pos.
void print_time_field(FILE *out, const extent_buffer *eb, unsigned long pos, const char *prefix);
void print_chunk_body(FILE *out, const extent_buffer *eb, unsigned long pos);
// The body of the leaf item at slot, by its key type.
void print_item_body(FILE *out, const extent_buffer *eb, int slot, unsigned flags);

// Blocks and trees (print-tree.cpp).
void print_block_header(FILE *out, const extent_buffer *eb, unsigned flags);
void print_leaf_block(FILE *out, const extent_buffer *eb, unsigned flags);
// A leaf with its items, or a node with its pointers and, with print_follow,
// the blocks below it depth first or breadth first.
void print_tree_block(FILE *out, const extent_buffer *eb, unsigned flags);
// The dump of the code that changes items, when a leaf it holds is
// inconsistent: that one block on the standard output stream (a node given
// in its place prints its own pointers only, print_follow is ignored).
void print_leaf(const extent_buffer *eb, unsigned flags);

// The super block (print-super.cpp), with the system chunk array and the
// backup roots when full is set.
struct flag_name {
    uint64_t value;
    const char *name;
};
void print_flag_names(FILE *out, uint64_t value, const flag_name *table, int count);
void print_super_block(FILE *out, const uint8_t *sb, bool full);

// The tree checker: every leaf and node read from disk passes it before the
// library trusts it. It never changes a block; it reports the first problem,
// prints the block and returns a status (0 clean). Error-number wrappers
// return -117 for any problem.
#pragma once

#include <cstdint>

struct extent_buffer;
struct disk_key;

enum tree_check_status {
    tree_check_clean = 0,
    tree_check_bad_nritems = 1,
    tree_check_bad_key_order = 3,
    tree_check_bad_level = 4,
    tree_check_bad_offsets = 6,
    tree_check_bad_block_ptr = 7,
    tree_check_bad_item = 8,
    tree_check_bad_owner = 9,
};

int check_tree_leaf(extent_buffer *leaf);
int check_tree_node(extent_buffer *node);
inline int btrfs_check_leaf(extent_buffer *leaf) { return check_tree_leaf(leaf) ? -117 : 0; }
inline int btrfs_check_node(extent_buffer *node) { return check_tree_node(node) ? -117 : 0; }
// Chunk record at byte `chunk` of a leaf or of the super block's system array
// buffer (a buffer starting at 65536): 0 or -117.
int check_chunk_record(extent_buffer *eb, unsigned long chunk, uint64_t logical);
int check_root_item(extent_buffer *leaf, int slot);
int check_block_owner(extent_buffer *eb, uint64_t expected_owner);
// 0; -5 on a level mismatch; -117 for an empty block; non-zero for a first-key mismatch.
int check_block_level_key(extent_buffer *eb, int level, const disk_key *first_key, uint64_t parent_transid);

// Shared by the two halves of the checker.
void tree_check_leaf_error(extent_buffer *eb, int slot, const char *format, ...) __attribute__((format(printf, 3, 4)));

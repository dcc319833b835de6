// Tree block read and verification: a logical address becomes a verified
// extent buffer. Every copy the chunk's profile keeps is tried in turn; the
// first copy that passes the checksum, the header checks, the parent
// generation check and the tree checker is accepted. Writing puts the
// checksum into the header and writes every copy.
#pragma once

#include <cstdint>

#include "ctree.h"

struct btrfs_fs_handle;
struct extent_buffer;
struct trans_handle;

struct tree_block_check {
    uint64_t owner_root;  // 0 when unknown
    uint64_t transid;     // generation in the parent pointer or root item, 0 for none
    disk_key first_key;
    bool has_first_key;
    uint8_t level;
};

// 0 clean or a header error: -1 bytenr, -2 fsid, -3 level, -4 item count.
int check_block_header(btrfs_fs_handle *fs, extent_buffer *eb);
void print_tree_block_error(btrfs_fs_handle *fs, extent_buffer *eb, int code);
// 0 stores the checksum (verify 0) or matches (verify 1); 1 on a mismatch.
int checksum_tree_block(extent_buffer *eb, int csum_size, int verify, int csum_type);
int checksum_tree_block_silent(extent_buffer *eb, int csum_size, int csum_type);
// 1 when the block is up to date and of the expected generation (0: any).
int check_parent_generation(extent_buffer *eb, uint64_t generation);
int read_eb_from_copy(extent_buffer *eb, int mirror);
int read_block_from_mirrors(extent_buffer *eb, const tree_block_check *check);
// A referenced, verified block or an error pointer (-5, -12).
extent_buffer *btrfs_read_tree_block(btrfs_fs_handle *fs, uint64_t bytenr, const tree_block_check *check);
void prefetch_tree_block(btrfs_fs_handle *fs, uint64_t bytenr, uint64_t parent_generation);
void prefetch_node_child(extent_buffer *node, int slot);
int write_tree_block(trans_handle *trans, btrfs_fs_handle *fs, extent_buffer *eb);

inline int tree_block_is_current(extent_buffer *eb, uint64_t generation) {
    return check_parent_generation(eb, generation);
}

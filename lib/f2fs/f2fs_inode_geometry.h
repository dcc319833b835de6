// How many data addresses an inode and its direct nodes hold, and where a
// direct node's first block lies in the file. Compressed regular files
// round the counts down to whole clusters.
#pragma once

#include <cstdint>

#include "f2fs_layout.h"

uint32_t inode_addr_count(const f2fs_inode *inode);
uint32_t dnode_addr_count(const f2fs_inode *inode);
uint64_t max_file_offset(const f2fs_inode *inode);
uint32_t node_ofs_to_block_index(uint32_t node_ofs, const f2fs_node *node);
uint32_t extra_inode_size();
// Index of the first data address in i_addr (past the extra attributes).
uint32_t inode_addr_start(const f2fs_inode *inode);
// Inline data and inline dentries: their byte offset in the inode block
// (the second address slot after the extra attributes) and the bytes there.
uint32_t inline_data_offset(const f2fs_inode *inode);
uint32_t max_inline_data(const f2fs_inode *inode);

// The library's CRC-32 (reflected 0xEDB88320, caller's start value, no final
// inversion; "abc" seeded 0xF2F52010 gives 0x8E101963) and the checksums
// built on it: superblock and metadata blocks, checkpoint, inode.
#pragma once

#include <cstddef>
#include <cstdint>

struct f2fs_node;

uint32_t f2fs_crc32_compute(uint32_t crc, const void *buf, size_t len);
int f2fs_crc_valid(uint32_t blk_crc, const void *buf, size_t len);
uint32_t f2fs_checkpoint_crc(const void *cp_block);
uint32_t f2fs_inode_crc(const f2fs_node *node);
int write_inode(f2fs_node *node, uint64_t blk_addr);

// Byte ranges of a regular file's data by inode number: reading (inline
// data, holes read as zeros) and writing (new blocks, moved blocks, address
// tags), and the size update. Writes reach the volume's metadata with the
// next checkpoint.
#pragma once

#include <cstdint>

#include "f2fs_mount_state.h"

// Write kinds of f2fs_write_ex: normal and compressed data, or one of the
// address tags NULL_ADDR, NEW_ADDR, COMPRESS_ADDR written without data.
constexpr uint32_t WR_NORMAL = 1;
constexpr uint32_t WR_COMPRESS_DATA = 2;

uint64_t f2fs_read(f2fs_mount_info *sbi, uint32_t ino, uint8_t *buffer, uint64_t count, uint64_t offset);
uint64_t f2fs_write(f2fs_mount_info *sbi, uint32_t ino, const uint8_t *buffer, uint64_t count, uint64_t offset);
uint64_t f2fs_write_compress_data(f2fs_mount_info *sbi, uint32_t ino, const uint8_t *buffer, uint64_t count,
                                  uint64_t offset);
uint64_t f2fs_write_addrtag(f2fs_mount_info *sbi, uint32_t ino, uint64_t offset, uint32_t addrtag);
// Bytes written; fewer than asked when the write stopped, its error then in
// sbi->write_error (-28 full volume, -30 read-only, -5 I/O, -21 a
// directory, -22 another kind of inode than a regular file, damaged
// metadata or blocks past what the inode's node tree maps). A volume too
// full for the whole write is refused unchanged.
uint64_t f2fs_write_ex(f2fs_mount_info *sbi, uint32_t ino, const uint8_t *buffer, uint64_t count, uint64_t offset,
                       uint32_t kind);
int f2fs_filesize_update(f2fs_mount_info *sbi, uint32_t ino, uint64_t filesize);
struct quota_handle;
// The size of a quota file: 0 when its inode cannot be read as a regular
// file (the format then finds the file too short for its own blocks).
uint64_t f2fs_quota_size(quota_handle *h);

// Reads inode `ino` through its NAT entry, checking that the block is that
// inode's: 0, -22 or -5.
int read_inode_block(f2fs_mount_info *sbi, uint32_t ino, f2fs_node *inode);
// Moves inline data into block 0 so that the inode's address slots can be
// used; nothing when the inode has no inline data. 0 or negative.
int convert_inline_data(f2fs_mount_info *sbi, f2fs_node *inode);

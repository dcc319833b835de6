// Loading a host file's contents into an inode that f2fs_create made: small
// files as inline data, others block by block, or cluster by cluster
// through the loading tool's compressor; then the file's longest run of
// consecutive blocks becomes the inode's extent.
#pragma once

#include <cstdint>

#include "f2fs_inode_create.h"
#include "f2fs_mount_state.h"

// Files below this size are stored inline in the inode.
constexpr uint64_t F2FS_LOAD_INLINE_LIMIT = 3345;
// Header of a compressed cluster's data: length, checksum, reserved.
constexpr uint32_t COMPRESS_HEADER_SIZE = 24;
constexpr int MIN_COMPRESS_LOG_SIZE = 2;
constexpr int MAX_COMPRESS_LOG_SIZE = 8;

// 0; -1 when the entry has no inode or the host file cannot be opened as a
// regular file or read; -22 for compression settings that cannot be used;
// a volume error (sbi->write_error) when the data could not be written.
int f2fs_build_file(f2fs_mount_info *sbi, f2fs_dentry *de);
// Reads up to `count` bytes, retrying interrupted reads (5 in a row at
// most); the bytes read or -1. `eof` tells whether the end was reached.
int32_t read_full(int fd, uint8_t *buffer, uint32_t count, bool *eof);
// Reserves the count - 1 blocks from `offset` with the NEW tag (nothing for
// read-only compression or a count of 1); 0 or the first failure.
int write_cluster_new_tags(f2fs_mount_info *sbi, uint32_t ino, uint64_t offset, uint32_t count);
void update_largest_extent(f2fs_mount_info *sbi, uint32_t ino);

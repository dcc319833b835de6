// New chunks for block groups that run short of space.
#pragma once

#include <cstdint>

struct btrfs_fs_handle;
struct trans_handle;

// 0 with the new chunk's logical start and size, -28 when no device has room.
int alloc_chunk(trans_handle *trans, btrfs_fs_handle *fs, uint64_t *start, uint64_t *size, uint64_t type);

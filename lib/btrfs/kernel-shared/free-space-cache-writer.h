// Writing the version 1 free space cache of every block group of 100 MiB or
// more (smaller groups are cheap to scan and get none), in the format the
// loader of free-space-cache.h reads: a hidden inode per group in the root
// tree with one preallocated data extent, its file holding page checksums,
// the generation and one extent entry per free range, and the header item
// naming it.
#pragma once

#include <cstdint>

struct btrfs_fs_handle;

constexpr uint64_t free_space_cache_min_group = uint64_t(100) << 20;

// Two transactions: the first makes the inodes and their extents (old
// caches are cleared first), the second settles every tree change, then
// takes each group's free ranges from the extent tree and writes them, so
// that the caches describe the groups as the commit leaves them. 0, -22 on
// a filesystem with the free space tree, or an error (the second
// transaction is then not committed).
int write_free_space_caches(btrfs_fs_handle *fs);

// File space through the library: preallocating a range (one mapping per
// transaction), and writing bytes into blocks the file already maps (a hole
// or an unwritten mapping: -22).
#pragma once

#include "base/xfs_base.h"

struct xfs_inode;

int xfslib_alloc_file_space(xfs_inode *ip, int64_t offset, int64_t len, uint32_t bmapi_flags);
int xfslib_file_write(xfs_inode *ip, const void *buf, int64_t pos, int64_t len);

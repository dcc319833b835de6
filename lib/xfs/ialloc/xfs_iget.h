// Getting an inode by number (a new record read from its cluster), and
// metadata inodes with their type checks (1 directory, else a file).
#pragma once

#include "base/xfs_base.h"

struct xfs_mount;
struct xfs_trans;
struct xfs_inode;

// Get flags.
constexpr unsigned xfs_iget_create = 0x1;
constexpr unsigned xfs_iget_untrusted = 0x2;

int xfs_iget(xfs_mount *mp, xfs_trans *tp, uint64_t ino, unsigned flags, xfs_inode **ipp);
int xfs_metafile_iget(xfs_trans *tp, uint64_t ino, int metafile_type, xfs_inode **ipp);
int xfs_metafile_iget_own_trans(xfs_mount *mp, uint64_t ino, int metafile_type, xfs_inode **ipp);

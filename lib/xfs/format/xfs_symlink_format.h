// Symbolic link targets on disk: kept inside the inode when they fit, else
// in remote blocks with a 56-byte header on version 5 filesystems; the check
// of an inline target and the blocks a remote one takes.
#pragma once

#include "base/xfs_base.h"

struct xfs_mount;

constexpr uint32_t xfs_symlink_magic = 0x58534C4D;  // "XSLM"
constexpr int xfs_symlink_maxlen = 1024;
constexpr int xfs_symlink_maps = 3;
constexpr size_t xfs_symlink_hdr_size = 56;

xfs_failaddr_t xfs_symlink_shortform_verify(const void *data, int64_t size);
int xfs_symlink_blocks(const xfs_mount *mp, int pathlen);

// Mounting and unmounting a filesystem through the library (read-only for
// the imaging program: nothing on this path writes to the device).
#pragma once

#include "format/xfs_mount.h"

struct xfslib_init_record;

// The mount record, or NULL when a size or device check fails outside
// debugger mode, or when a volume opened for writing is in a state it must
// not be changed in (see xfs_mount_writable.h); unsupported versions and
// set-up failures end the program. Flags: xfslib_mount_*.
xfs_mount *xfslib_mount(xfs_mount *mp, xfs_sb *sb, xfslib_init_record *a, int flags);
int xfslib_umount(xfs_mount *mp);
uint32_t xfs_inode_alloc_policy(xfs_mount *mp, uint32_t agcount);
void xfs_umount_release_rt_inodes(xfs_mount *mp);
int xfs_umount_flush_devices(xfs_mount *mp);

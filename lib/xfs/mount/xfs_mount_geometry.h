// Geometry a mount derives from its superblock (see xfs_mount.h for the
// fields). The mount itself calls these; tests and tools that need a mount's
// geometry without devices may call them on a record whose m_sb is filled.
#pragma once

#include "format/xfs_mount.h"

void xfs_mount_sb_geometry(xfs_mount *mp, const xfs_sb *sb);
void xfs_mount_rt_geometry(xfs_mount *mp, const xfs_sb *sb);
void xfs_inode_geometry_init(xfs_mount *mp);
void xfs_mount_compute_maxlevels(xfs_mount *mp);
// A new realtime extent size in a superblock, with the geometry it implies.
void xfs_sb_set_rextsize(xfs_mount *mp, xfs_sb *sbp, uint32_t rextsize);

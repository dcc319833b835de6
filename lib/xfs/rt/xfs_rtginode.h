// The metadata files of a realtime group: the bitmap (type 0) and the
// summary (type 1). On filesystems with realtime groups they are found by
// the name "<group>.<type>" in the metadata directory "rtgroups"; on older
// ones the superblock names the two inodes. Loading, joining them to a
// transaction, and allocating and filling their blocks.
#pragma once

#include "base/xfs_base.h"

struct xfs_inode;
struct xfs_mount;
struct xfs_trans;
struct xfs_rtgroup;

constexpr int xfs_rtginode_bitmap = 0, xfs_rtginode_summary = 1, xfs_rtginode_max = 2;
// The bitmap lock bit of xfs_rtgroup_trans_join: join both files.
constexpr unsigned xfs_rtglock_bitmap = 0x1;

const char *xfs_rtginode_name(int type);
int xfs_rtginode_metafile_type(int type);
bool xfs_rtginode_enabled(xfs_rtgroup *rtg, int type);
void xfs_rtginode_mark_sick(xfs_rtgroup *rtg, int type);
int xfslib_rtginode_load(xfs_rtgroup *rtg, int type, xfs_trans *tp);
// Creation under the metadata directory "rtgroups" (filesystems with
// realtime groups).
int xfs_rtginode_create(xfs_rtgroup *rtg, int type, bool init);
int xfs_rtginode_mkdir_parent(xfs_mount *mp);
int xfs_rtginode_load_parent(xfs_trans *tp);
void xfs_rtgroup_trans_join(xfs_trans *tp, xfs_rtgroup *rtg, unsigned lock_flags);
int xfs_rtfile_alloc_and_fill(xfs_rtgroup *rtg, int type, uint64_t start_fsb, uint64_t end_fsb,
                              const void *data);
// Releases the inode a group slot holds and clears the slot.
void xfs_rtginode_release(xfs_inode **slot);

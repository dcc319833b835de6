// Mapping, reverse-mapping and reference-count steps whose code is not
// built yet: they refuse with -EOPNOTSUPP and change nothing.
#include "xfs_bmap.h"
#include "xfs_mount.h"
#include "xfs_refcount.h"
#include "xfs_rmap.h"
#include "xfs_trans.h"

int __xfs_bunmapi(xfs_trans *, xfs_inode *, uint64_t, uint64_t *, uint32_t, uint64_t) { return -EOPNOTSUPP; }

int xfs_refcount_finish_one(xfs_trans *, xfs_refcount_intent *, xfs_btree_cur **) { return -EOPNOTSUPP; }

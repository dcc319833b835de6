// In-core inode lifetime. Inode reading is not built yet, so nothing makes
// inodes; releasing one frees its record.
#include "xfs_inode.h"

#include "xfs_init.h"
#include "xfs_util.h"

void xfslib_inode_release(xfs_inode *ip) {
    if (ip) xfs_item_cache_free(xfs_inode_cache, ip);
}

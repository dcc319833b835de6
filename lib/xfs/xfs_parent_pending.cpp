// Parent-pointer updates that directory changes queue on filesystems with
// parent pointers. The parent-pointer code is not built yet: until it is,
// they refuse with -EOPNOTSUPP and change nothing.
#include "xfs_dir.h"

int xfs_parent_addname(xfs_trans *, xfs_parent_args *, xfs_inode *, const xfs_entry_name *, xfs_inode *) {
    return -EOPNOTSUPP;
}
int xfs_parent_removename(xfs_trans *, xfs_parent_args *, xfs_inode *, const xfs_entry_name *, xfs_inode *) {
    return -EOPNOTSUPP;
}
int xfs_parent_replacename(xfs_trans *, xfs_parent_args *, xfs_inode *, const xfs_entry_name *, xfs_inode *,
                           const xfs_entry_name *, xfs_inode *) {
    return -EOPNOTSUPP;
}

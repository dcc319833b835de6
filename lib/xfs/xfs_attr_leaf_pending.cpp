// The attribute leaf operations the directory/attribute btree calls on
// attribute forks. The attribute code is not built yet: until it is, they
// refuse with -EOPNOTSUPP and change nothing. Directory forks never reach
// them.
#include "xfs_da_btree.h"

int xfs_attr_leaf_lookup(xfs_buf *, xfs_da_op_args *) { return -EOPNOTSUPP; }
uint32_t xfs_attr_leaf_last_hash(xfs_buf *, int *count) {
    if (count) *count = 0;
    return 0;
}
int xfs_attr_leaf_split(xfs_da_state *, xfs_da_path_entry *, xfs_da_path_entry *) { return -EOPNOTSUPP; }
int xfs_attr_leaf_too_small(xfs_da_state *, int *action) {
    *action = 0;
    return -EOPNOTSUPP;
}
void xfs_attr_leaf_merge(xfs_da_state *, xfs_da_path_entry *, xfs_da_path_entry *) {}
int xfs_attr_leaf_order_bufs(xfs_buf *, xfs_buf *) { return 0; }

// STAND-IN until the directory/attribute btree lands: attribute forks in
// node form are refused (-EOPNOTSUPP) and nothing is changed. The node-form
// attribute code replaces this file.
#include "xfs_attr.h"
#include "xfs_attr_node.h"

int xfs_attr_node_addname(xfs_attr_intent *) { return -EOPNOTSUPP; }
int xfs_attr_node_remove_step(xfs_attr_intent *) { return -EOPNOTSUPP; }
int xfs_attr_node_remove_attr(xfs_attr_intent *) { return -EOPNOTSUPP; }
int xfs_attr_node_hasname(xfs_da_op_args *) { return -EOPNOTSUPP; }
int xfs_attr_node_get(xfs_da_op_args *) { return -EOPNOTSUPP; }
int xfs_attr_leaf_to_node(xfs_da_op_args *) { return -EOPNOTSUPP; }
void xfs_attr_intent_free_state(xfs_attr_intent *) {}

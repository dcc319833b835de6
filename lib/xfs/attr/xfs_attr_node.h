// The attribute operations on a fork in node form, where leaf blocks hang
// under the directory/attribute btree: the states of the set and remove
// machine that work through a btree path, finding and reading a name, the
// conversion of a lone leaf into a btree, and the walker's descent.
#pragma once

#include "base/xfs_base.h"

struct xfs_da_op_args;
struct xfs_attr_intent;
struct xfs_inode;
struct xfs_trans;

int xfs_attr_node_addname(xfs_attr_intent *attr);
int xfs_attr_node_remove_step(xfs_attr_intent *attr);
int xfs_attr_node_remove_attr(xfs_attr_intent *attr);
// Whether the name exists in a node-form fork: -EEXIST, -ENODATA or an error.
int xfs_attr_node_hasname(xfs_da_op_args *args);
int xfs_attr_node_get(xfs_da_op_args *args);
int xfs_attr_leaf_to_node(xfs_da_op_args *args);
// A replace keeps the old entry's place and remote value blocks in the
// old_* fields and clears the remote fields for the new value.
void xfs_attr_save_rmt_blk(xfs_da_op_args *args);
// Frees the btree state a work item kept between steps.
void xfs_attr_intent_free_state(xfs_attr_intent *attr);

// Directory entry changes with the inodes they link: creating, linking,
// removing, exchanging and renaming children, with link counts, ".." of a
// moved directory and parent pointers kept in step.
#pragma once

#include "dir/xfs_dir.h"

struct xfs_inode;
struct xfs_trans;

struct xfs_parent_args;

// One directory entry change: the directory, the name, the child (none
// for a rename target that does not exist, or for no whiteout) and the
// parent-pointer arguments (none without parent pointers).
struct xfs_dir_child_update {
    xfs_inode *dp;
    const xfs_entry_name *name;
    xfs_inode *ip;
    xfs_parent_args *ppargs;
};

extern const xfs_entry_name xfs_dotdot_name;

int xfs_dir_create_child(xfs_trans *tp, uint32_t resblks, xfs_dir_child_update *du);
int xfs_dir_link_child(xfs_trans *tp, uint32_t resblks, xfs_dir_child_update *du);
int xfs_dir_remove_child(xfs_trans *tp, uint32_t resblks, xfs_dir_child_update *du);
int xfs_dir_exchange_children(xfs_trans *tp, xfs_dir_child_update *du1, xfs_dir_child_update *du2,
                              uint32_t spaceres);
int xfs_dir_rename_children(xfs_trans *tp, xfs_dir_child_update *du_src, xfs_dir_child_update *du_tgt,
                            uint32_t spaceres, xfs_dir_child_update *du_wip);

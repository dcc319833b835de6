// Creating an inode within a transaction: the new record got, joined and
// set up from its creation arguments.
#pragma once

#include "base/xfs_base.h"

struct xfs_trans;
struct xfs_inode;

// Creation arguments of a new inode.
struct xfs_icreate_args {
    void *idmap;  // owner mapping; only its presence matters
    xfs_inode *pip;
    uint32_t rdev;
    uint16_t mode;
    uint16_t flags;
};
constexpr uint16_t xfs_icreate_tmpfile = 0x1;
constexpr uint16_t xfs_icreate_init_xattrs = 0x2;
constexpr uint16_t xfs_icreate_unlinkable = 0x4;

int xfs_inode_create(xfs_trans *tp, uint64_t ino, const xfs_icreate_args *args, xfs_inode **ipp);
void xfs_inode_init(xfs_trans *tp, const xfs_icreate_args *args, xfs_inode *ip);
void xfs_inode_init_owner(void *idmap, xfs_inode *ip, const xfs_inode *pip, uint16_t mode);
uint32_t xfs_inode_initial_projid(const xfs_inode *pip);

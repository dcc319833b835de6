// The in-core inode as far as the library needs it so far: its mount,
// number, flags and forks. The full record (times, ids, sizes) grows here
// when inode reading is built.
#pragma once

#include "xfs_base.h"

struct xfs_mount;

// One fork of an inode.
struct xfs_ifork {
    int64_t if_bytes;
    void *if_data;
    void *if_broot;
    uint64_t if_nextents;
    int16_t if_broot_bytes;
    int8_t if_format;
    uint8_t if_needextents;
    uint16_t if_height;
};

enum xfs_whichfork : int { xfs_data_fork = 0, xfs_attr_fork = 1, xfs_cow_fork = 2 };

// i_diflags
constexpr uint16_t xfs_diflag_realtime = 0x0001;

struct xfs_inode {
    xfs_mount *i_mount;
    uint64_t i_ino;
    uint16_t i_mode;
    uint16_t i_diflags;
    uint64_t i_diflags2;
    uint32_t i_extsize;
    uint32_t i_cowextsize;
    uint8_t i_forkoff;  // attribute-fork offset in 8-byte units; 0 = none
    xfs_ifork i_df;
    xfs_ifork i_af;
    xfs_ifork *i_cowfp;
};

// The fork of an inode by number, or none when the inode lacks it.
inline xfs_ifork *xfs_inode_fork(xfs_inode *ip, int whichfork) {
    switch (whichfork) {
    case xfs_data_fork: return &ip->i_df;
    case xfs_attr_fork: return ip->i_forkoff ? &ip->i_af : nullptr;
    case xfs_cow_fork: return ip->i_cowfp;
    default: return nullptr;
    }
}

void xfslib_inode_release(xfs_inode *ip);

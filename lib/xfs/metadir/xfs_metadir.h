// The metadata directory tree: metadata inodes (realtime group files,
// quota files) found by name in ordinary directories below the metadata
// root, the update record that bundles the transaction creating or linking
// one, metadata directories, and the marks a metadata file carries.
#pragma once

#include "base/xfs_base.h"

struct xfs_mount;
struct xfs_trans;
struct xfs_inode;
struct xfs_parent_args;

// Metadata-file types.
constexpr uint8_t xfs_metafile_dir = 1, xfs_metafile_usrquota = 2, xfs_metafile_grpquota = 3,
                  xfs_metafile_prjquota = 4, xfs_metafile_rtbitmap = 5, xfs_metafile_rtsummary = 6;

// Hold flags of an update.
constexpr uint8_t xfs_metadir_holds_dir = 0x1, xfs_metadir_holds_child = 0x2;

struct xfs_metadir_update {
    xfs_inode *dp;
    const char *path;  // one component
    xfs_parent_args *ppargs;
    xfs_inode *ip;
    xfs_trans *tp;
    uint8_t metafile_type;
    uint8_t holds;
};

// Flags a metadata file carries in its 16-bit flags word.
constexpr uint16_t xfs_metafile_reg_flags = 0x20E8, xfs_metafile_dir_flags = 0x24E8;

int xfs_metadir_load(xfs_trans *tp, xfs_inode *dp, const char *path, uint8_t metafile_type, xfs_inode **ipp);
int xfs_metadir_start_create(xfs_metadir_update *upd);
int xfs_metadir_create(xfs_metadir_update *upd, uint16_t mode);
int xfs_metadir_start_link(xfs_metadir_update *upd);
int xfs_metadir_link(xfs_metadir_update *upd);
int xfs_metadir_commit(xfs_metadir_update *upd);
void xfs_metadir_cancel(xfs_metadir_update *upd, int error);
int xfs_metadir_mkdir(xfs_inode *dp, const char *path, xfs_inode **ipp);
void xfs_metafile_mark(xfs_trans *tp, xfs_inode *ip, uint8_t metafile_type);
void xfs_metafile_unmark(xfs_trans *tp, xfs_inode *ip);

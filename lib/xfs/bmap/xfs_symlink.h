// Symbolic link targets: the verifier of remote target blocks, an inline
// target moved into a block when an attribute fork takes its room, and
// reading, writing and freeing remote targets.
#pragma once

#include "format/xfs_symlink_format.h"

struct xfs_mount;
struct xfs_buf;
struct xfs_buf_ops;

extern const xfs_buf_ops xfs_symlink_buf_ops;

xfs_failaddr_t xfs_symlink_verify(xfs_buf *bp);
int xfs_symlink_hdr_set(xfs_mount *mp, uint64_t ino, uint32_t offset, uint32_t size, xfs_buf *bp);
bool xfs_symlink_hdr_ok(uint64_t ino, uint32_t offset, uint32_t size, xfs_buf *bp);
// Fills the first block of a symlink whose inline target moves out of the
// inode (header on version 5 filesystems, then the target) and logs it.
void xfs_symlink_local_to_remote(struct xfs_trans *tp, xfs_buf *bp, struct xfs_inode *ip, struct xfs_ifork *ifp);

struct xfs_trans;
struct xfs_inode;
// Reads a remote target into link (at least i_disk_size + 1 bytes, NUL
// added); the size is checked against the longest target first.
int xfs_symlink_remote_read(xfs_inode *ip, char *link);
// Writes a target into the inode (inline when it fits) or into blockcount
// new blocks; 0 or >= 1024 bytes are refused before anything changes.
int xfs_symlink_write_target(xfs_trans *tp, xfs_inode *ip, uint64_t owner, const char *target_path,
                             int pathlen, uint64_t fs_blocks, uint64_t resblks);
// Invalidates and unmaps the blocks of a remote target.
int xfs_symlink_remote_truncate(xfs_trans *tp, xfs_inode *ip);
// Bytes a target may take inside the inode.
int xfs_symlink_inline_capacity(const xfs_inode *ip);

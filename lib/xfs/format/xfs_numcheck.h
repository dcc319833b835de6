// Checks of block, inode, file offset and directory block numbers against
// the mounted geometry: true when valid; they never report.
#pragma once

#include "base/xfs_base.h"

struct xfs_mount;

bool xfs_verify_fsbno(const xfs_mount *mp, uint64_t fsbno);
bool xfslib_verify_fsbext(const xfs_mount *mp, uint64_t fsbno, uint64_t len);
bool xfs_verify_ino(const xfs_mount *mp, uint64_t ino);
bool xfs_is_metadata_ino(const xfs_mount *mp, uint64_t ino);
bool xfs_verify_dir_ino(const xfs_mount *mp, uint64_t ino);
bool xfs_verify_rtbno(const xfs_mount *mp, uint64_t rtbno);
bool xfs_verify_rtbext(const xfs_mount *mp, uint64_t rtbno, uint64_t len);
void xfs_icount_range(xfs_mount *mp, uint64_t *min, uint64_t *max);
bool xfs_verify_icount(xfs_mount *mp, uint64_t icount);
bool xfs_verify_dablk(const xfs_mount *mp, uint64_t dabno);
constexpr uint64_t xfs_max_fileoff = 0x400000001FFFFEull;
bool xfs_verify_fileoff(const xfs_mount *mp, uint64_t off);
bool xfs_verify_file_range(const xfs_mount *mp, uint64_t off, uint64_t len);
// The first file block a change may not map: file sizes are signed 64-bit
// byte counts, so no block at or past 2^63 bytes is ever part of a file
// (Debian's checker calls a mapping there a bad fork), and below it every
// offset fits the mapping records' 54 bits.
uint64_t xfs_file_block_limit(const xfs_mount *mp);
// Whether a change may map file blocks off..off+len: 0, -EINVAL when the
// range wraps, -EFBIG when it reaches past the limit. An empty range is 0.
int xfs_file_blocks_check(const xfs_mount *mp, uint64_t off, uint64_t len);

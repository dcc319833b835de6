// Superblock conversion between disk and core, the mount feature bits it
// implies, which versions and features the library accepts and the
// geometry report.
#pragma once

#include "xfs_format.h"

struct xfs_mount;
struct xfs_buf;
struct xfs_buf_ops;
struct xfs_trans;


void xfslib_sb_from_disk(xfs_sb *to, const xfs_dsb *from);
void xfs_sb_decode(xfs_sb *to, const xfs_dsb *from, bool translate_quota);
void xfslib_sb_to_disk(xfs_dsb *to, xfs_sb *from);
void xfs_sb_quota_flags_from_disk(xfs_sb *sbp);
uint64_t xfs_sb_to_features(const xfs_sb *sbp);
bool xfs_sb_version_supported(const xfs_sb *sbp);
void xfs_fs_geometry_get(xfs_mount *mp, void *report256, int version);
uint8_t xfs_compute_rgblklog(uint32_t rgextents, uint32_t rextsize);

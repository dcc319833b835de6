// Superblock conversion between disk and core, the mount feature bits it
// implies, which versions and features the library accepts, the superblock
// verifiers and validation rules, the geometry report and secondary copies.
#pragma once

#include "xfs_format.h"

struct xfs_mount;
struct xfs_buf;
struct xfs_buf_ops;
struct xfs_trans;

extern const xfs_buf_ops xfs_sb_buf_ops;
extern const xfs_buf_ops xfs_sb_quiet_buf_ops;

void xfslib_sb_from_disk(xfs_sb *to, const xfs_dsb *from);
void xfs_sb_decode(xfs_sb *to, const xfs_dsb *from, bool translate_quota);
void xfslib_sb_to_disk(xfs_dsb *to, xfs_sb *from);
// The mount's in-core superblock as it goes to disk: its free-block count
// with the blocks the AG reservations hold back added again.
void xfs_sb_to_disk_counted(xfs_mount *mp, xfs_dsb *to);
void xfs_sb_quota_flags_from_disk(xfs_sb *sbp);
uint64_t xfs_sb_to_features(const xfs_sb *sbp);
bool xfs_sb_version_supported(const xfs_sb *sbp);
void xfs_fs_geometry_get(xfs_mount *mp, void *report256, int version);
void xfs_sb_set_rextsize(xfs_mount *mp, xfs_sb *sbp, uint32_t rextsize);
uint8_t xfs_compute_rgblklog(uint32_t rgextents, uint32_t rextsize);

// Validation and verifiers.
bool xfs_sb_rt_geometry_valid(const xfs_sb *sbp);
int xfs_validate_sb_common(xfs_mount *mp, xfs_buf *bp, const xfs_sb *sbp);
// The general geometry sanity rules of the superblock check (counts,
// sizes and logarithms agree and lie in range), without messages.
bool xfs_sb_geometry_sane(const xfs_sb *sbp);
bool xfs_validate_stripe_geometry(xfs_mount *mp, int64_t sunit, int64_t swidth, int sectorsize,
                                  bool may_repair, bool silent);
void xfs_sb_read_verify(xfs_buf *bp);
void xfs_sb_quiet_read_verify(xfs_buf *bp);
void xfs_sb_write_verify(xfs_buf *bp);
// Rewrites every secondary superblock from the mount's in-core superblock.
int xfs_update_secondary_sbs(xfs_mount *mp);
// Copies the in-core superblock into the transaction's primary superblock
// buffer and logs it.
void xfs_log_sb(xfs_trans *tp);
// Rewrites the primary superblock from the in-core one (through a
// transaction; the _buf form also writes it at once, with the realtime
// superblock when asked).
int xfs_sync_sb(xfs_mount *mp);
int xfs_sync_sb_buf(xfs_mount *mp, bool update_rtsb);
// One secondary superblock within a transaction: read (and verified) or
// got without reading.
int xfs_sb_read_secondary(xfs_mount *mp, xfs_trans *tp, uint32_t agno, xfs_buf **bpp);
int xfs_sb_get_secondary(xfs_mount *mp, xfs_trans *tp, uint32_t agno, xfs_buf **bpp);

// The superblock's buffers: validation and verifiers of the superblock,
// logging the in-core superblock into a transaction, rewriting the primary
// and secondary copies, and the realtime superblock.
#pragma once

#include "format/xfs_sb.h"

struct xfs_mount;
struct xfs_buf;
struct xfs_buf_ops;
struct xfs_trans;

extern const xfs_buf_ops xfs_sb_buf_ops;
extern const xfs_buf_ops xfs_sb_quiet_buf_ops;
extern const xfs_buf_ops xfs_rtsb_buf_ops;

// The primary superblock and realtime superblock read (and verified)
// outside a transaction; NULL when they cannot be read.
xfs_buf *xfslib_read_sb_buf(xfs_mount *mp);
xfs_buf *xfslib_read_rtsb_buf(xfs_mount *mp);

// The mount's in-core superblock as it goes to disk: its free-block count
// with the blocks the AG reservations hold back added again.
void xfs_sb_to_disk_counted(xfs_mount *mp, xfs_dsb *to);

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
// buffer and logs it; when the buffer cannot be had, -5, and the commit of
// the transaction fails.
int xfs_log_sb(xfs_trans *tp);
// Rewrites the primary superblock from the in-core one (through a
// transaction; the _buf form also writes it at once, with the realtime
// superblock when asked).
int xfs_sync_sb(xfs_mount *mp);
int xfs_sync_sb_buf(xfs_mount *mp, bool update_rtsb);
// One secondary superblock within a transaction: read (and verified) or
// got without reading.
int xfs_sb_read_secondary(xfs_mount *mp, xfs_trans *tp, uint32_t agno, xfs_buf **bpp);
int xfs_sb_get_secondary(xfs_mount *mp, xfs_trans *tp, uint32_t agno, xfs_buf **bpp);

// The realtime superblock: filled from the primary one, and logged with it
// on filesystems with realtime groups (NULL otherwise).
void xfs_update_rtsb(xfs_buf *rtsb_bp, const xfs_buf *sb_bp);
xfs_buf *xfs_log_rtsb(xfs_trans *tp, const xfs_buf *sb_bp);

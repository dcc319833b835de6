// Messages, corruption reports and small services of the XFS library:
// xfs_message (text and a newline on the standard error stream), verifier
// and corruption reports, the corruption warning that only a mount asking
// for it prints (on standard output, so the imaging program never does),
// the highest log sequence number seen, bit counts and empty health hooks.
#pragma once

#include "xfs_base.h"

struct xfs_mount;
struct xfs_buf;
struct xfs_inode;
struct xfs_group;
struct xfs_btree_cur;
struct xfs_da_args;

void xfs_message(int severity, const char *format, ...) __attribute__((format(printf, 2, 3)));
constexpr int xfs_msg_alert = 1, xfs_msg_crit = 2, xfs_msg_err = 3, xfs_msg_warn = 4,
              xfs_msg_notice = 5, xfs_msg_info = 6, xfs_msg_debug = 7;

// Prints "%s: XFS_WARN_CORRUPT at %s:%d" (condition text, function, line)
// on standard output, without a newline, when `failed` is true and the mount
// asks for corruption reports; answers `failed`.
bool xfs_warn_corrupt(const xfs_mount *mp, bool failed, const char *text, const char *func,
                      int line);

void xfs_buf_verifier_error(xfs_buf *bp, int error, xfs_failaddr_t fa);
void xfs_inode_verifier_error(xfs_inode *ip, int error, const char *name, const void *data,
                              size_t size, xfs_failaddr_t fa);
void xfs_buf_corruption_error(xfs_buf *bp, xfs_failaddr_t fa);

void xfslib_current_time(int64_t *sec, int64_t *nsec);
constexpr int xfs_sbs_fdblocks = 4;
int xfs_mod_incore_sb(xfs_mount *mp, int field, int64_t delta, int reserved);
// Notes the highest LSN seen (cycle in the high 32 bits); always true.
bool xfs_log_check_lsn(xfs_mount *mp, int64_t lsn);
int64_t xfs_highest_lsn_seen();
void xfs_fs_mark_healthy(xfs_mount *mp, unsigned mask);

inline int xfs_popcount8(uint8_t v) { return __builtin_popcount(v); }
inline int xfs_popcount32(uint32_t v) { return __builtin_popcount(v); }
inline int xfs_popcount64(uint64_t v) { return __builtin_popcountll(v); }

// Health hooks: they record nothing; callers must not depend on them.
inline void xfs_health_mark_fs(xfs_mount *, unsigned) {}
inline void xfs_health_mark_agno(xfs_mount *, uint32_t, unsigned) {}
inline void xfs_health_mark_group(xfs_group *, unsigned) {}
inline void xfs_health_mark_rtgroup(xfs_group *, unsigned) {}
inline void xfs_health_mark_inode(xfs_inode *, unsigned) {}
inline void xfs_health_mark_bmap(xfs_inode *, int) {}
inline void xfs_health_mark_dirattr(xfs_inode *, int) {}
inline void xfs_health_mark_dabtree(xfs_da_args *) {}
inline void xfs_health_mark_btree(xfs_btree_cur *) {}
inline void xfs_ag_geom_health(xfs_group *, void *) {}
inline void xfs_health_measure_sickness(void *, unsigned *sick, unsigned *checked) {
    *sick = 0;
    *checked = 0;
}

// Writes zeros over a file's blocks on their device (realtime blocks on the
// realtime device).
int xfslib_zero_extent(xfs_inode *ip, uint64_t start_fsb, uint64_t count_fsb);
// Preallocates a file range (one mapping per transaction), and writes bytes
// into blocks the file already maps (a hole or an unwritten mapping: -22).
int xfslib_alloc_file_space(xfs_inode *ip, int64_t offset, int64_t len, uint32_t bmapi_flags);
int xfslib_file_write(xfs_inode *ip, const void *buf, int64_t pos, int64_t len);

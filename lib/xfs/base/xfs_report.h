// Messages and small services of the XFS library: xfs_message (text and a
// newline on the standard error stream), the clock, the highest log
// sequence number seen, bit counts and empty health hooks.
#pragma once

#include "xfs_base.h"

struct xfs_mount;
struct xfs_inode;
struct xfs_group;
struct xfs_btree_cur;
struct xfs_da_args;

void xfs_message(int severity, const char *format, ...) __attribute__((format(printf, 2, 3)));
constexpr int xfs_msg_alert = 1, xfs_msg_crit = 2, xfs_msg_err = 3, xfs_msg_warn = 4,
              xfs_msg_notice = 5, xfs_msg_info = 6, xfs_msg_debug = 7;

void xfslib_current_time(int64_t *sec, int64_t *nsec);
// Notes the highest LSN seen (cycle in the high 32 bits); always true.
bool xfs_log_check_lsn(xfs_mount *mp, int64_t lsn);
int64_t xfs_highest_lsn_seen();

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

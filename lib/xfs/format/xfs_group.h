// The head shared by allocation groups and realtime groups, with passive
// and active reference counts, kept per group type in a radix tree of the
// mount. Lookups run under liburcu's read-side lock (memb flavour).
#pragma once

#include "base/xfs_base.h"

struct xfs_mount;

enum xfs_group_type : uint8_t { xg_type_ag = 0, xg_type_rtg = 1, xg_type_count = 2 };

struct xfs_group {
    xfs_mount *xg_mount;
    uint32_t xg_gno;
    uint8_t xg_type;
    int32_t xg_ref;         // passive references (atomic)
    int32_t xg_active_ref;  // active references (atomic); the insertion holds one
    uint32_t xg_block_count;
    uint32_t xg_min_block;
};

int xfs_group_insert(xfs_mount *mp, xfs_group *xg, uint32_t index, int type);
xfs_group *xfs_group_get(xfs_mount *mp, uint32_t index, int type);
xfs_group *xfs_group_get_by_fsb(xfs_mount *mp, uint64_t fsbno, int type);
xfs_group *xfs_group_hold(xfs_group *xg);
void xfs_group_put(xfs_group *xg);
xfs_group *xfs_group_grab(xfs_mount *mp, uint32_t index, int type);
void xfs_group_rele(xfs_group *xg);
xfs_group *xfs_group_grab_next(xfs_mount *mp, xfs_group *xg, uint32_t start, uint32_t end,
                               int type);
xfs_group *xfs_group_grab_next_marked(xfs_mount *mp, xfs_group *xg, int mark, int type);
void xfs_group_free(xfs_mount *mp, uint32_t index, int type, void (*uninit)(xfs_group *));

// Per-AG block reservations: the metadata reservation (reference count and
// free inode btrees) and the reverse-mapping btree's, their accounting on
// every allocation and free of an AG, the AG headers' counters summed into
// the superblock and the AG geometry report.
#pragma once

#include "base/xfs_base.h"

struct xfs_mount;
struct xfs_perag;
struct xfs_trans;

// AG reservation types.
enum xfs_ag_resv_type : uint32_t {
    xfs_ag_resv_none = 0,
    xfs_ag_resv_agfl = 1,
    xfs_ag_resv_metadata = 2,
    xfs_ag_resv_rmapbt = 3,
    xfs_ag_resv_ignore = 4,
};

int xfs_ag_resv_setup_one(xfs_perag *pag, uint32_t type, uint32_t asked, uint32_t used);
void xfs_ag_resv_release(xfs_perag *pag);
// Every AG's reservations given back; the blocks they keep out of the
// in-core free-block count, which the superblock written adds back.
void xfs_ag_resv_release_all(xfs_mount *mp);
bool xfs_ag_resv_is_critical(xfs_perag *pag, uint32_t type);
uint32_t xfs_ag_resv_needed(const xfs_perag *pag, uint32_t type);
void xfs_ag_resv_alloc_extent(xfs_perag *pag, uint32_t type, xfs_trans *tp, uint32_t len, bool wasdel);
void xfs_ag_resv_free_extent(xfs_perag *pag, uint32_t type, xfs_trans *tp, uint32_t len);
// Recomputes the superblock's inode, free-inode and free-block counts from
// the AG headers (the in-core free-block count without the blocks the AG
// reservations hold back).
int xfs_perag_init_counters(xfs_mount *mp, uint32_t agcount);
int xfs_ag_geometry_get(xfs_perag *pag, uint32_t report[32]);

// Per-AG block reservations set up for a filesystem opened for writing.
#pragma once

struct xfs_mount;
struct xfs_perag;
struct xfs_trans;

int xfs_ag_resv_setup(xfs_perag *pag, xfs_trans *tp);
// Both reservations of every AG set up (an AG too full for them is
// reported and keeps them) or given back.
int xfs_ag_resv_setup_all(xfs_mount *mp);

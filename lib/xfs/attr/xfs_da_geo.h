// The block geometries of directories (m_dirgeo) and attributes
// (m_attrgeo), made from the superblock with the leaf operations of each
// kind, and given back.
#pragma once

struct xfs_mount;

int xfs_da_geo_init(xfs_mount *mp);
void xfs_da_geo_free(xfs_mount *mp);

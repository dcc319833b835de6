// What a filesystem-making tool asks about the devices it formats: sector
// sizes and stripe geometry (libblkid for block devices, the size query for
// image files), whether a device already holds a filesystem or partition
// table, and the default allocation-group and realtime-group geometry for a
// size. Nothing on the imaging road calls these.
#pragma once

#include <cstdint>

struct xfslib_device;
struct xfslib_init_record;

struct xfs_device_topology {
    int32_t logical_sector_size;   // bytes
    int32_t physical_sector_size;  // bytes
    int32_t stripe_unit;           // 512-byte units; 0 = none
    int32_t stripe_width;          // 512-byte units; 0 = none
};

struct xfs_fs_topology {
    xfs_device_topology data;
    xfs_device_topology rt;
    xfs_device_topology log;
};

void xfs_get_topology(const xfslib_init_record *rec, xfs_fs_topology *ft, bool force);
void xfs_get_device_topology(const xfslib_device *dev, xfs_device_topology *dt, bool force);
// 1 (after saying what) when the device holds a filesystem or partition
// table, 0 when nothing recognisable (or no path, or size 0), -1 when
// probing failed (after saying so), another negative libblkid result
// silently.
int xfs_check_overwrite(const char *path);
void xfs_default_ag_geometry(int blocklog, uint64_t dblocks, bool multidisk, uint64_t *agsize,
                             uint64_t *agcount);
void xfs_default_rtgroup_geometry(int blocklog, uint64_t rblocks, uint64_t *rgsize, uint64_t *rgcount);

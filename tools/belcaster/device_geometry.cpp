// Linux block-device requests behind device_geometry.h: HDIO_GETGEO for the
// geometry and start sector, BLKSSZGET for the logical sector size.
#include "device_geometry.h"

#include <linux/fs.h>
#include <linux/hdreg.h>
#include <sys/ioctl.h>

bool query_disk_geometry(int fd, disk_geometry *geometry)
{
    hd_geometry answer{};
    if (ioctl(fd, HDIO_GETGEO, &answer) != 0)
        return false;
    geometry->heads = answer.heads;
    geometry->sectors = answer.sectors;
    geometry->cylinders = answer.cylinders;
    geometry->start = answer.start;
    return true;
}

bool query_logical_sector_size(int fd, int *sector_bytes)
{
    return ioctl(fd, BLKSSZGET, sector_bytes) == 0;
}

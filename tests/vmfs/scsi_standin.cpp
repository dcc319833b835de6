// Stand-in for the library's SCSI requests (vmfs_scsi.cpp): it records which
// requests a volume open sends and answers them as a SCSI disk would, so the
// tests see the reservation probe without real SCSI hardware.
#include "scsi_standin.h"

#include "vmfs.h"

scsi_calls scsi_seen;

int vmfs_scsi_reserve(int) {
    scsi_seen.reserve++;
    return 0;
}

int vmfs_scsi_release(int) {
    scsi_seen.release++;
    return 0;
}

int vmfs_scsi_get_lun(int) {
    scsi_seen.get_lun++;
    return 0;
}

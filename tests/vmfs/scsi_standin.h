// Counts of the SCSI requests the stand-in (scsi_standin.cpp) answered.
#pragma once

struct scsi_calls {
    int reserve;
    int release;
    int get_lun;
};

extern scsi_calls scsi_seen;

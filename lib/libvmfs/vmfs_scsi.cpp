// SCSI requests of the VMFS volume library: RESERVE(6) and RELEASE(6) sent
// through SG_IO, and the LUN query. Only read-write opens reach the
// reservation (vmfs_volume.cpp); tests link a stand-in for this file.
#include <cstdio>
#include <cstring>
#include <scsi/scsi.h>
#include <scsi/sg.h>
#include <sys/ioctl.h>

#include "vmfs.h"

static int send_command(int fd, uint8_t opcode) {
    uint8_t command[6] = {opcode, 0, 0, 0, 0, 0};
    uint8_t sense[32] = {};
    sg_io_hdr_t io;
    memset(&io, 0, sizeof io);
    io.interface_id = 'S';
    io.dxfer_direction = SG_DXFER_NONE;
    io.cmd_len = sizeof command;
    io.cmdp = command;
    io.mx_sb_len = sizeof sense;
    io.sbp = sense;
    io.timeout = 5000;  // milliseconds
    if (ioctl(fd, SG_IO, &io) < 0) {
        perror("ioctl");
        return -1;
    }
    return 0;
}

int vmfs_scsi_reserve(int fd) { return send_command(fd, 0x16); }

int vmfs_scsi_release(int fd) { return send_command(fd, 0x17); }

int vmfs_scsi_get_lun(int fd) {
    int idlun[2] = {0, 0};
    if (ioctl(fd, SCSI_IOCTL_GET_IDLUN, idlun) < 0) return -1;
    return (idlun[0] >> 8) & 0xFF;
}

// Rescue reads (option -R): a run that failed with EIO is read again one
// sector at a time, and a sector that still cannot be read is replaced by a
// placeholder at its own position, so everything readable around it is kept.
#include <unistd.h>

#include <cstring>

#include "device_io.h"
#include "log.h"

void rescue_read_sector(int *fd, uint64_t offset, char sector[512], tool_options *o) {
    bool lost = false;
    if (lseek(*fd, off_t(offset), SEEK_SET) == off_t(-1)) {
        log_screen(0, o->debug, "WARNING: lseek error at %llu\n", (unsigned long long)offset);
        lost = true;
    } else if (io_all(fd, sector, sector_bytes, 0, o) == -1) {
        log_screen(0, o->debug, "WARNING: Can't read sector at %llu, lost data.\n", (unsigned long long)offset);
        lost = true;
    }
    if (lost) {
        memset(sector, '?', sector_bytes);
        memcpy(sector, "BADSECTOR", 10);
    }
}

void rescue_read_run(int fd, char *buf, uint64_t pos, uint64_t bytes) {
    memset(buf, 0, bytes);
    char sector[sector_bytes];
    for (uint64_t done = 0; done < bytes; done += sector_bytes) {
        memset(sector, 0, sizeof sector);  // past the device end nothing is read
        rescue_read_sector(&fd, pos + done, sector, &opt);
        uint64_t piece = bytes - done < sector_bytes ? bytes - done : sector_bytes;
        memcpy(buf + done, sector, piece);
    }
}

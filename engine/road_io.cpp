// Reading runs of the source and writing them to the target, shared by the
// clone, restore, device-to-device and dd roads.
#include "road_io.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "device_io.h"
#include "log.h"

const char bad_sector_warning[] =
    "*************************************************************************\n"
    "* WARNING: The disk has bad sectors. This means physical damage on the  *\n"
    "* disk surface caused by deterioration, manufacturing faults, or        *\n"
    "* another reason. The reliability of the disk may remain stable or      *\n"
    "* degrade quickly. Use the --rescue option to efficiently save as much  *\n"
    "* data as possible!                                                     *\n"
    "*************************************************************************\n";

char *alloc_road_buffer(uint64_t bytes, bool aligned) {
    void *p = nullptr;
    if (aligned) {
        if (posix_memalign(&p, 512, bytes ? bytes : 512) != 0) {
            log_message(0, 1, 1, opt.debug, "%s, %i, memory for read posix_memalign error\n", "main", __LINE__);
            return nullptr;
        }
        memset(p, 0, bytes);
    } else {
        p = malloc(bytes ? bytes : 1);
        if (!p) log_message(0, 1, 1, opt.debug, "%s, %i, not enough memory\n", "main", __LINE__);
    }
    return static_cast<char *>(p);
}

void free_road_buffer(char *buf) { free(buf); }

// Re-reads a failed run sector by sector; never past the end of the run.
static uint64_t rescue_run(int fd, char *buf, uint64_t pos, uint64_t bytes) {
    memset(buf, 0, bytes);
    char sector[sector_bytes];
    for (uint64_t done = 0; done < bytes; done += sector_bytes) {
        rescue_read_sector(&fd, pos + done, sector, &opt);
        uint64_t piece = bytes - done < sector_bytes ? bytes - done : sector_bytes;
        memcpy(buf + done, sector, piece);
    }
    return (bytes + sector_bytes - 1) / sector_bytes * sector_bytes;
}

static void report_read_failure(int err, read_wording wording) {
    if (err == EIO)
        log_message(0, 1, 1, opt.debug, "%s", bad_sector_warning);
    else if (wording == read_wording_clone)
        log_message(0, 1, 1, opt.debug, "read error: %s\n", strerror(err));
    else
        log_message(0, 1, 1, opt.debug, "source read ERROR %s\n", strerror(err));
}

uint64_t read_source_at(int fd, char *buf, uint64_t pos, uint64_t bytes, read_wording wording) {
    errno = 0;
    int64_t got = pread_all(fd, buf, bytes, pos);
    if (got == int64_t(bytes)) return bytes;
    int err = got < 0 ? errno : 0;
    if (err == EIO && opt.rescue) return rescue_run(fd, buf, pos, bytes);
    report_read_failure(err, wording);
    return got > 0 ? uint64_t(got) : rescue_size;
}

uint64_t read_source_sequential(int *fd, char *buf, uint64_t pos, uint64_t bytes) {
    errno = 0;
    int64_t got = io_all(fd, buf, bytes, 0, &opt);
    if (got == int64_t(bytes)) return bytes;
    if (got == 0) return rescue_size;  // end of input
    int err = errno;
    if (err == EIO && opt.rescue) return rescue_run(*fd, buf, pos, bytes);
    report_read_failure(err, read_wording_copy);
    return 0;
}

bool write_target(int *fd, bool positional, const char *buf, uint64_t bytes, uint64_t pos) {
    errno = 0;
    int64_t r = positional ? pwrite_all(*fd, buf, bytes, pos) : io_all(fd, const_cast<char *>(buf), bytes, 1, &opt);
    return r == int64_t(bytes);
}

bool write_zeros(int *fd, uint64_t count) {
    static char zeros[1 << 20];
    while (count) {
        uint64_t piece = count < sizeof zeros ? count : sizeof zeros;
        if (io_all(fd, zeros, piece, 1, &opt) != int64_t(piece)) return false;
        count -= piece;
    }
    return true;
}

// Flushing a target to its device at the finish of a run. Pipes and
// terminals refuse fsync with EINVAL; that is no failure.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "device_io.h"
#include "log.h"

static void report_sync_failure(tool_options *o) {
    int err = errno;
    log_fatal(o->debug, "fsync error: errno = %i(%s)\n", err, strerror(err));
}

void sync_target(int fd, tool_options *o) {
    log_screen(0, o->debug, "Syncing... ");
    if (fsync(fd) != 0 && errno != EINVAL) report_sync_failure(o);
    log_screen(0, o->debug, "OK!\n");
}

void sync_block_files(const char *dir, tool_options *o) {
    log_screen(0, o->debug, "Syncing... ");
    int fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        if (syncfs(fd) != 0) report_sync_failure(o);
        close(fd);
    }
    log_screen(0, o->debug, "OK!\n");
}

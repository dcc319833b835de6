// Start-up checks of the standard descriptors and of the paths a run
// writes (start_checks.h).
#include "start_checks.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform.h"

static bool stream_was_closed[3];

void guard_standard_streams() {
    for (int fd = 0; fd <= 2; fd++) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        stream_was_closed[fd] = true;
        // The lower descriptors are all open by now, so this one is taken.
        int got = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (got != fd) {
            // Nothing can be opened safely without it; stderr may be the
            // descriptor that is missing, so the status alone may tell.
            if (fd != 2 || got >= 0) fprintf(stderr, "/dev/null cannot be opened: %s\n", strerror(errno));
            exit(1);
        }
    }
}

// What a path names, as far as overwriting it matters: a regular file (by
// device and inode), a block device (by the device it is, whatever node
// names it), and for a loop device also the file behind it, which writing
// the device overwrites. Anything else holds nothing a write could destroy.
struct file_identity {
    bool file, block;
    dev_t dev;  // of the file's filesystem
    ino_t ino;
    dev_t rdev;  // of the block device
};

static file_identity identity_of(const char *path, int stream_fd) {
    struct stat st;
    int r = stream_fd >= 0 ? fstat(stream_fd, &st) : stat(path, &st);
    file_identity id{};
    if (r != 0) return id;
    if (S_ISREG(st.st_mode)) {
        id.file = true;
        id.dev = st.st_dev;
        id.ino = st.st_ino;
    } else if (S_ISBLK(st.st_mode)) {
        id.block = true;
        id.rdev = st.st_rdev;
        int fd = stream_fd >= 0 ? stream_fd : open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        id.file = fd >= 0 && platform_loop_backing_file(fd, &id.dev, &id.ino);
        if (fd >= 0 && fd != stream_fd) close(fd);
    }
    return id;
}

static bool same_file(const file_identity &a, const file_identity &b) {
    return (a.file && b.file && a.dev == b.dev && a.ino == b.ino) || (a.block && b.block && a.rdev == b.rdev);
}

[[noreturn]] __attribute__((format(printf, 1, 2))) static void refuse(const char *format, ...) {
    va_list args;
    va_start(args, format);
    vfprintf(stderr, format, args);
    va_end(args);
    exit(1);
}

static void refuse_if_source(const file_identity &source, const char *source_path, const char *what,
                             const char *path, int stream_fd) {
    if (!path || !same_file(source, identity_of(path, stream_fd))) return;
    refuse("The %s (%s) is the source (%s): refusing to overwrite it.\n", what, path, source_path);
}

void refuse_unsafe_paths(const tool_options &o, bool reads_source, bool writes_target) {
    bool source_is_stdin = reads_source && o.source && strcmp(o.source, "-") == 0;
    bool target_is_stdout = writes_target && o.target && strcmp(o.target, "-") == 0;
    if (source_is_stdin && stream_was_closed[0])
        refuse("The standard input was closed when %s started: the source \"%s\" cannot be read.\n",
               get_program_name(), o.source);
    if (target_is_stdout && stream_was_closed[1])
        refuse("The standard output was closed when %s started: the target \"%s\" cannot be written.\n",
               get_program_name(), o.target);
    if (!reads_source || !o.source) return;
    file_identity source = identity_of(o.source, source_is_stdin ? 0 : -1);
    if (writes_target) refuse_if_source(source, o.source, "target", o.target, target_is_stdout ? 1 : -1);
    refuse_if_source(source, o.source, "log file", o.logfile, -1);
    refuse_if_source(source, o.source, "JSON status file", o.json_file, -1);
}

// The compression command of a clone: the image goes to the command's
// standard input and the command writes the target file, which is created
// here with the rules of an image file (no clobbering without -O, private
// permissions, no link followed). The command is one program name run
// without a shell, so nothing in it is interpreted. The image is complete
// only when the command has ended well, so its end is waited for and a
// failure of it is fatal.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "device_io.h"
#include "log.h"
#include "platform.h"

int open_command_target(const char *target, tool_options *o, int base_flags, command_target *command) {
    int flags = (base_flags & ~O_DIRECT) | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC | (o->overwrite ? 0 : O_EXCL);
    int out = strcmp(target, "-") == 0 ? dup(fileno(stdout)) : open(target, flags, 0600);
    if (out < 0) {
        int err = errno;
        if (err == EEXIST)
            log_screen(0, o->debug,
                       "Output file '%s' already exists.\nUse option --overwrite if you want to replace its content.\n",
                       target);
        log_screen(0, o->debug, "open target fail %s: %s (%i)\n", target, strerror(err), err);
        return -1;
    }
    pid_t pid;
    int pipe_fd = platform_start_command(o->compresscmd, out, &pid);
    if (pipe_fd < 0) {
        int err = errno;
        close(out);
        // A file this run made holds nothing: it goes again.
        if (!o->overwrite && strcmp(target, "-") != 0) unlink(target);
        if (err == ENOENT && strpbrk(o->compresscmd, " \t"))
            log_screen(0, o->debug,
                       "%s: no such program: the compression command is one program name, run without a shell and "
                       "without arguments (name a script that runs the command line instead)\n",
                       o->compresscmd);
        else
            log_screen(0, o->debug, "%s: %s\n", o->compresscmd, strerror(err));
        log_fatal(o->debug, "clone: popen (%s >%s) error\n", o->compresscmd, target);
        return -1;
    }
    enlarge_pipe(pipe_fd);
    command->pid = pid;
    command->pipe = pipe_fd;
    command->out = out;
    return pipe_fd;
}

int close_command_target(command_target *command) {
    close(command->pipe);
    char why[128];
    int r = platform_wait_command(command->pid, why, sizeof why);
    command->pid = -1;
    command->pipe = -1;
    if (r != 0) log_fatal(opt.debug, "clone: compression command (%s) failed: %s\n", opt.compresscmd, why);
    if (command->out >= 0) {
        if (fsync(command->out) != 0 && errno != EINVAL)
            log_fatal(opt.debug, "fsync error: errno = %i(%s)\n", errno, strerror(errno));
        close(command->out);
        command->out = -1;
    }
    return r;
}

void note_command_end(int err) {
    // A write into the command meets a closed pipe only once the command
    // has stopped reading; it is the only child this program starts.
    if (err != EPIPE || !opt.compresscmd) return;
    char why[128];
    if (platform_child_ended(why, sizeof why))
        log_screen(0, opt.debug, "clone: compression command (%s) ended early: %s\n", opt.compresscmd, why);
}

void report_image_write_error(const char *format) {
    int err = errno;
    note_command_end(err);
    log_fatal(opt.debug, format, strerror(err));
}

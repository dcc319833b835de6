// Linux implementation of the engine's platform queries.
#include "platform.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <linux/loop.h>
#include <mntent.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

// Wraps ioctls, the mount table, child processes and signals as plain calls that report failure in
// their results. A stop signal travels from the handler through a pipe to a detached thread, which
// calls the registered callback. A command is started with a pipe as its input; the caller writes
// to the returned descriptor and later waits on the pid, and both waits word the child's end
// through one helper.
bool platform_block_device_size(int fd, uint64_t *bytes) {
    return ioctl(fd, BLKGETSIZE64, bytes) == 0;
}

bool platform_loop_backing_file(int fd, dev_t *file_dev, ino_t *file_ino) {
    // The kernel takes both numbers from the file's own attributes, so they
    // equal what stat gives for the file's path.
    loop_info64 info{};
    // A device and inode that are both 0 count as no backing file, so the outputs are set only
    // when there is something to compare.
    if (ioctl(fd, LOOP_GET_STATUS64, &info) != 0 || !(info.lo_device || info.lo_inode)) return false;
    *file_dev = dev_t(info.lo_device);
    *file_ino = ino_t(info.lo_inode);
    return true;
}

// Also gives -1 when the device name itself cannot be resolved. With several mounts of one device
// the last listed wins, and mount_point is written only on a match.
int platform_find_mount(const char *device, char mount_point[4097]) {
    char wanted[PATH_MAX + 1], entry_path[PATH_MAX + 1];
    if (!realpath(device, wanted)) return -1;
    FILE *table = setmntent("/etc/mtab", "r");
    if (!table) return -1;
    int mounted = 0;
    while (struct mntent *m = getmntent(table)) {
        // Entries such as proc name no real path, so they are skipped rather than treated as an
        // error.
        if (!realpath(m->mnt_fsname, entry_path)) continue;
        if (strcmp(entry_path, wanted) != 0) continue;
        snprintf(mount_point, 4097, "%s", m->mnt_dir);
        mounted = 1;
    }
    endmntent(table);
    return mounted;
}

bool platform_free_bytes(const char *path, uint64_t *bytes) {
    struct statvfs vfs;
    if (statvfs(path, &vfs) != 0) return false;
    // statvfs counts blocks in f_frsize units, so 1000 free blocks of 4096 give 4096000 bytes;
    // f_bsize stands in when f_frsize is 0.
    uint64_t unit = vfs.f_frsize ? vfs.f_frsize : vfs.f_bsize;
    *bytes = uint64_t(vfs.f_bfree) * unit;
    return true;
}

bool platform_is_root() { return geteuid() == 0; }

// The stop signals are handled by writing their number into a pipe, which
// a thread of its own reads: nothing but the write runs in the handler.
static const int stop_signals[] = {SIGINT, SIGTERM};
static int signal_pipe[2] = {-1, -1};
static void (*stop_signal_handler)(int signal);
static volatile sig_atomic_t stop_signal_seen;

static void on_stop_signal(int sig) {
    if (stop_signal_seen) {
        // The run is being ended already and the user insists.
        signal(sig, SIG_DFL);
        // The signal is blocked while its own handler runs, so this one stays pending and takes
        // its default action on return.
        raise(sig);
        return;
    }
    stop_signal_seen = 1;
    // The write may change errno under the code that was interrupted.
    int saved = errno;
    unsigned char number = static_cast<unsigned char>(sig);
    ssize_t ignored = write(signal_pipe[1], &number, 1);
    (void)ignored;
    errno = saved;
}

// A child started between fork and exec gets the signals as they were.
static void reset_stop_signals() {
    for (int sig : stop_signals) {
        struct sigaction now;
        // Only this file's handler is replaced, so an ignored signal stays ignored across exec. A
        // handler left in the child would write into the pipe it shares with the parent and stop
        // the parent's run.
        if (sigaction(sig, nullptr, &now) == 0 && now.sa_handler == on_stop_signal) signal(sig, SIG_DFL);
    }
}

static void watch_stop_signals() {
    // The handler runs on the other threads, so this read is never cut short.
    sigset_t blocked;
    sigemptyset(&blocked);
    for (int sig : stop_signals) sigaddset(&blocked, sig);
    pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
    for (;;) {
        unsigned char number;
        ssize_t got = read(signal_pipe[0], &number, 1);
        if (got == 1)
            stop_signal_handler(number);
        else if (got < 0 && errno == EINTR)
            continue;
        else
            return;
    }
}

bool platform_watch_stop_signals(void (*on_signal)(int signal)) {
    if (signal_pipe[0] >= 0 || pipe2(signal_pipe, O_CLOEXEC) != 0) return false;
    stop_signal_handler = on_signal;
    try {
        std::thread(watch_stop_signals).detach();
    } catch (...) {
        return false;
    }
    // Handlers go in last, once the pipe, the callback and its thread exist, so a caught signal
    // has a reader.
    for (int sig : stop_signals) {
        struct sigaction was;
        if (sigaction(sig, nullptr, &was) != 0 || was.sa_handler == SIG_IGN) continue;
        struct sigaction handler{};
        handler.sa_handler = on_stop_signal;
        sigemptyset(&handler.sa_mask);
        // Lets interrupted reads and writes resume where the kernel can restart them, instead of
        // failing with EINTR.
        handler.sa_flags = SA_RESTART;
        sigaction(sig, &handler, nullptr);
    }
    return true;
}

void platform_end_by_signal(int sig) {
    signal(sig, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    // The watching thread blocks the stop signals and raise targets the calling thread, so without
    // this the signal would merely stay pending there.
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    raise(sig);
    // Reached only if the signal did not end the process; SIGINT (2) then gives status 130.
    _exit(128 + sig);
}

int platform_start_command(const char *command, int out_fd, pid_t *pid) {
    int fds[2];
    // Close-on-exec drops the command's inherited copy of the write end; holding it, the command
    // would never see the end of its own input.
    if (pipe2(fds, O_CLOEXEC) != 0) return -1;
    // A failed exec is reported through this pipe, so a missing program is
    // an error at start rather than a silently empty image.
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) {
        close(fds[0]);
        close(fds[1]);
        return -1;
    }
    pid_t child = fork();
    if (child < 0) {
        close(fds[0]), close(fds[1]), close(report[0]), close(report[1]);
        return -1;
    }
    if (child == 0) {
        // An ignored SIGPIPE would be inherited through exec.
        signal(SIGPIPE, SIG_DFL);
        reset_stop_signals();
        if (dup2(fds[0], 0) < 0 || dup2(out_fd, 1) < 0) _exit(127);
        char *argv[] = {const_cast<char *>(command), nullptr};
        execvp(command, argv);
        int err = errno;
        ssize_t ignored = write(report[1], &err, sizeof err);
        (void)ignored;
        _exit(127);
    }
    close(fds[0]);
    // With the parent's copy open, the read below would never see end of file after a successful
    // exec, which closes the child's copy.
    close(report[1]);
    int err = 0;
    ssize_t got;
    do got = read(report[0], &err, sizeof err);
    while (got < 0 && errno == EINTR);
    close(report[0]);
    // A full int means exec failed and carries its errno; the child is then reaped here, as no pid
    // is returned.
    if (got == sizeof err) {
        waitpid(child, nullptr, 0);
        close(fds[1]);
        // Set last, since waitpid and close may overwrite it.
        errno = err;
        return -1;
    }
    *pid = child;
    return fds[1];
}

static void describe_end(bool exited, int code, char *why, size_t why_bytes) {
    if (exited)
        snprintf(why, why_bytes, "exit status %d", code);
    else
        snprintf(why, why_bytes, "killed by signal %d", code);
}

bool platform_child_ended(char *why, size_t why_bytes) {
    siginfo_t info{};
    int r;
    do r = waitid(P_ALL, 0, &info, WEXITED | WNOWAIT);
    while (r < 0 && errno == EINTR);
    if (r < 0) return false;
    // si_status holds the exit status after CLD_EXITED and the signal's number otherwise, a core
    // dump included.
    describe_end(info.si_code == CLD_EXITED, info.si_status, why, why_bytes);
    return true;
}

int platform_wait_command(pid_t pid, char *why, size_t why_bytes) {
    int status;
    pid_t r;
    do r = waitpid(pid, &status, 0);
    while (r < 0 && errno == EINTR);
    if (r < 0) {
        snprintf(why, why_bytes, "wait failed: %s", strerror(errno));
        return -1;
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return 0;
    describe_end(WIFEXITED(status), WIFEXITED(status) ? WEXITSTATUS(status) : WTERMSIG(status), why, why_bytes);
    return -1;
}

// Linux implementation of the engine's platform queries.
#include "platform.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <mntent.h>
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

bool platform_block_device_size(int fd, uint64_t *bytes) {
    return ioctl(fd, BLKGETSIZE64, bytes) == 0;
}

int platform_find_mount(const char *device, char mount_point[4097]) {
    char wanted[PATH_MAX + 1], entry_path[PATH_MAX + 1];
    if (!realpath(device, wanted)) return -1;
    FILE *table = setmntent("/etc/mtab", "r");
    if (!table) return -1;
    int mounted = 0;
    while (struct mntent *m = getmntent(table)) {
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
    uint64_t unit = vfs.f_frsize ? vfs.f_frsize : vfs.f_bsize;
    *bytes = uint64_t(vfs.f_bfree) * unit;
    return true;
}

bool platform_is_root() { return geteuid() == 0; }

int platform_start_command(const char *command, int out_fd, pid_t *pid) {
    int fds[2];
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
        signal(SIGPIPE, SIG_DFL);
        if (dup2(fds[0], 0) < 0 || dup2(out_fd, 1) < 0) _exit(127);
        char *argv[] = {const_cast<char *>(command), nullptr};
        execvp(command, argv);
        int err = errno;
        ssize_t ignored = write(report[1], &err, sizeof err);
        (void)ignored;
        _exit(127);
    }
    close(fds[0]);
    close(report[1]);
    int err = 0;
    ssize_t got;
    do got = read(report[0], &err, sizeof err);
    while (got < 0 && errno == EINTR);
    close(report[0]);
    if (got == sizeof err) {
        waitpid(child, nullptr, 0);
        close(fds[1]);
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

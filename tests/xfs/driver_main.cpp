/*
 * Mounts an image file, feeds comma-separated commands to a callback and turns the outcome into an
 * exit status. One static init record and one static mount record are shared by open_image, which
 * fills them, and close_image, which unmounts before it destroys the init record and frees the
 * names, so a process handles one image at a time. The loop stops at the first failing command but
 * still reaches the unmount, whose error also sets the status.
 */
#include "driver_main.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "buffers/xfs_devices.h"
#include "format/xfs_mount.h"
#include "mount/xfs_init.h"
#include "mount/xfs_mount_ops.h"
#include "format/xfs_sb.h"

namespace xfs_test_driver {

namespace {

// Static storage starts zeroed, so the rt and log names stay null unless set, and close_image can
// pass them to free unconditionally.
xfslib_init_record init_rec;
xfs_mount mount_rec;

xfs_mount *open_image(const char *path, bool readonly, const char *rtdev, int report_level) {
    init_rec.data.name = strdup(path);
    init_rec.data.isfile = 1;
    init_rec.flags = readonly ? xfslib_isreadonly : 0;
    if (rtdev) {
        init_rec.rt.name = strdup(rtdev);
        init_rec.rt.isfile = 1;
    }
    if (const char *logdev = getenv("XFS_CHANGE_LOGDEV")) {
        init_rec.log.name = strdup(logdev);
        init_rec.log.isfile = 1;
    }
    if (!xfslib_init(&init_rec)) return nullptr;
    int fd = open(path, O_RDONLY);
    if (fd < 0) return nullptr;
    alignas(512) static uint8_t sector[65536];
    ssize_t got = pread(fd, sector, sizeof sector, 0);
    close(fd);
    if (got < 512) return nullptr;
    xfslib_sb_from_disk(&mount_rec.m_sb, reinterpret_cast<const xfs_dsb *>(sector));
    return xfslib_mount(&mount_rec, &mount_rec.m_sb, &init_rec, report_level);
}

int close_image() {
    int error = xfslib_umount(&mount_rec);
    xfslib_destroy(&init_rec);
    free(init_rec.data.name);
    free(init_rec.rt.name);
    free(init_rec.log.name);
    return error;
}

}  // namespace

int driver_main(int argc, char **argv, const char *rtdev, int report_level, xfs_mount **mp,
                int (*run)(const std::vector<std::string> &command)) {
    bool readonly = argc > 1 && strcmp(argv[1], "-r") == 0;
    int first = readonly ? 2 : 1;
    if (argc < first + 2) {
        fprintf(stderr, "usage: %s [-r] IMAGE COMMAND [ARGS] [, COMMAND [ARGS]]...\n", argv[0]);
        return 2;
    }
    setvbuf(stdout, nullptr, _IOLBF, 0);
    *mp = open_image(argv[first], readonly, rtdev, report_level);
    if (!*mp) {
        fprintf(stderr, "%s: cannot mount %s\n", argv[0], argv[first]);
        return 1;
    }
    int status = 0;
    std::vector<std::string> cmd;
    // Going on to i == argc runs the last command, which has no comma after it: "IMG a b , c" runs
    // {a, b}, then {c}. Testing i == argc first keeps strcmp off the null argv[argc].
    for (int i = first + 1; i <= argc; i++) {
        if (i == argc || strcmp(argv[i], ",") == 0) {
            if (!cmd.empty() && run(cmd)) {
                status = 1;
                break;
            }
            cmd.clear();
        } else {
            cmd.push_back(argv[i]);
        }
    }
    // A write refused at unmount (a buffer its checks turned away, a device
    // that failed) fails the whole run, even when every command succeeded.
    if (int error = close_image()) {
        fprintf(stderr, "%s: unmounting %s failed, error %d\n", argv[0], argv[first], error);
        status = 1;
    }
    return status;
}

}  // namespace xfs_test_driver

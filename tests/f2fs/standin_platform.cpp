// A platform layer with set answers, for the branches this machine cannot
// reach: a disk that names its model, failing size queries, a missing
// /proc/version, a root filesystem mounted as "/dev/root", a device whose
// writes to some blocks fail.
#include "f2fs_platform.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "standin_platform.h"

standin_answers standin;

int f2fs_platform_sector_size(int, uint32_t *bytes) {
    if (standin.sector_size_result < 0) return -1;
    *bytes = standin.sector_size;
    return 0;
}

int f2fs_platform_device_bytes(int, uint64_t *bytes) {
    if (standin.device_bytes_result < 0) return -1;
    *bytes = standin.device_bytes;
    return 0;
}

int f2fs_platform_inquiry(int, uint8_t reply[F2FS_INQUIRY_REPLY_BYTES]) {
    memset(reply, 0, F2FS_INQUIRY_REPLY_BYTES);
    if (standin.inquiry_result < 0) return -1;
    memcpy(reply + F2FS_INQUIRY_MODEL_OFFSET, standin.model.data(), standin.model.size() < 16 ? standin.model.size() : 16);
    memcpy(reply + F2FS_INQUIRY_MODEL_OFFSET + 16, "REV1", 4);  // revision follows the model
    return 0;
}

const char *f2fs_platform_proc_mounts() { return standin.proc_mounts.c_str(); }
const char *f2fs_platform_etc_mtab() { return standin.etc_mtab.c_str(); }
const char *f2fs_platform_proc_version() { return standin.proc_version.c_str(); }

int f2fs_platform_root_uevent(char *path, size_t size) {
    if (standin.root_uevent.empty() || standin.root_uevent.size() >= size) return -1;
    snprintf(path, size, "%s", standin.root_uevent.c_str());
    return 0;
}

ssize_t f2fs_platform_pwrite(int fd, const void *buf, size_t len, uint64_t offset) {
    constexpr uint64_t block = 4096;
    for (uint64_t b = offset / block; len && b <= (offset + len - 1) / block; b++) {
        if (standin.failing_blocks.count(b)) {
            standin.failed_writes++;
            errno = EIO;
            return -1;
        }
    }
    return pwrite(fd, buf, len, off_t(offset));
}

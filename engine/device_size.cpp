// Sizes of sources and targets, free space on a destination, and the
// memory a run will need. Sizes in user messages are decimal megabytes,
// rounded up.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "device_io.h"
#include "image_format.h"
#include "log.h"
#include "platform.h"

uint64_t get_device_size(int *fd) {
    // Logged at level 0 or 1 under debug level 1 on purpose: the size a run
    // was sized by is always in the log.
    struct stat st;
    if (fstat(*fd, &st) != 0) {
        log_only(0, 1, "fstat size error, Use option -C to disable size checking(Dangerous).\n");
        return 0;
    }
    if (S_ISFIFO(st.st_mode)) return 0;
    if (S_ISREG(st.st_mode)) return uint64_t(st.st_size);
    uint64_t size = 0;
    if (!platform_block_device_size(*fd, &size)) {
        log_only(0, 1, "get device size error, Use option -C to disable size checking(Dangerous).\n");
        size = 0;
    }
    log_only(1, 1, "get device size %llu by ioctl BLKGETSIZE64,\n", (unsigned long long)size);
    return size;
}

void whole_device_facts(const char *device, const char *fs, fs_info *out) {
    constexpr uint32_t sector = 512;
    uint64_t bytes = 0;
    int fd = open(device, O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        bytes = get_device_size(&fd);
        close(fd);
    }
    memset(out->fs, 0, sizeof out->fs);
    strncpy(out->fs, fs, sizeof out->fs - 1);
    out->block_size = sector;
    out->totalblock = bytes / sector;
    out->superBlockUsedBlocks = out->usedblocks = out->totalblock;
    out->device_size = out->totalblock * sector;
}

static unsigned long long megabytes(uint64_t bytes) { return (bytes + 999999) / 1000000; }

int check_target_size(int *fd, uint64_t needed) {
    uint64_t size = get_device_size(fd);
    if (size >= needed) return 0;
    log_fatal(1,
              "Target partition size(%llu MB) is smaller than source(%llu MB). Use option -C to disable size "
              "checking(Dangerous).\n",
              megabytes(size), megabytes(needed));
    return 1;
}

uint64_t target_bytes_needed(uint64_t device_size, const tool_options &o) {
    uint64_t needed;
    if (__builtin_add_overflow(device_size, uint64_t(o.offset), &needed)) return UINT64_MAX;
    return needed;
}

// Room for the bytes a run writes at path, measured where they go: a block
// device's own size, else the free space of the filesystem that holds the
// file (not that of the filesystem holding a device node). A character
// device or a pipe takes whatever it is given: false, nothing to measure.
// The warnings both callers print go to standard output, where a script
// that runs the program sees them; false for an unknown amount too.
static bool destination_free_bytes(const char *path, uint64_t *bytes) {
    struct stat st;
    bool known = stat(path, &st) == 0;
    int err = errno;
    if (known && (S_ISCHR(st.st_mode) || S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode))) return false;
    if (known && S_ISBLK(st.st_mode)) {
        int fd = open(path, O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            printf("WARNING: Unknown free space on the destination: %s\n", strerror(errno));
            return false;
        }
        *bytes = get_device_size(&fd);
        close(fd);
    } else {
        if (!platform_free_bytes(path, bytes)) {
            printf("WARNING: Unknown free space on the destination: %s\n", strerror(errno));
            return false;
        }
        if (!known) printf("WARNING: Couldn't get file info because of the following error: %s\n", strerror(err));
    }
    log_only(0, 1, "Destination have free space: %llu MB \n", megabytes(*bytes));
    return true;
}

uint64_t free_space(const char *path) {
    uint64_t bytes = 0;
    return destination_free_bytes(path, &bytes) ? bytes : 0;
}

void check_free_space(const char *path, uint64_t needed) {
    if (opt.compresscmd) return;
    uint64_t bytes = 0;
    if (!destination_free_bytes(path, &bytes)) return;
    if (bytes < needed)
        log_fatal(1, "Destination doesn't have enough free space: %llu MB < %llu MB\n", megabytes(bytes),
                  megabytes(needed));
}

void check_memory(fs_info facts, image_settings settings, tool_options options) {
    uint64_t bitmap = facts.totalblock > UINT64_MAX - 8 ? 0 : (facts.totalblock + 7) / 8;
    // A zero block size only reaches here under the force option.
    uint64_t per_buffer =
        facts.block_size && facts.block_size < options.buffer_size ? options.buffer_size / facts.block_size : 1;
    uint64_t buffer = per_buffer * facts.block_size;
    uint64_t checksums = 0;
    if (settings.checksum_mode != 0) {
        if (settings.blocks_per_checksum == 0) {
            log_fatal(options.debug, "Invalid image: blocks_per_checksum cannot be 0 when checksum is enabled\n");
            return;
        }
        checksums = (per_buffer / settings.blocks_per_checksum) * settings.checksum_size;
    }
    uint64_t needed = bitmap + 2 * buffer + checksums;
    log_only(0, 1, "memory needed: %llu bytes\nbitmap %llu bytes, blocks 2*%llu bytes, checksum %llu bytes\n",
             (unsigned long long)needed, (unsigned long long)bitmap, (unsigned long long)buffer,
             (unsigned long long)checksums);
    void *a = malloc(bitmap ? bitmap : 1), *b = malloc(buffer ? buffer : 1);
    bool ok = a && b;
    free(a);
    free(b);
    if (!ok)
        log_fatal(options.debug,
                  "There is not enough free memory, quorvalin suggests you should have %llu bytes memory\n",
                  (unsigned long long)needed);
}

// The scripted stand-in for nilfs2_volume.h (see scripted_volume.h).
#include "scripted_volume.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

// Backs the volume calls with one global script: a test fills in the results, the code under test
// calls in, and the mount, umount, open and usage calls note themselves before they answer, so
// failed calls show up too. An errno field of zero means success. The raw bytes are copied into a
// memory file at open, so script_raw has to run before nilfs2_volume_open, while the super block
// and usage table are read from the script at call time. One static handle serves all opens, so
// two volumes cannot be open at once.
nilfs2_script script;

struct nilfs2_volume {
    int fd;  // the raw device: a memory file holding script.raw
};
static nilfs2_volume the_volume{-1};

static void put_le(uint8_t *p, uint64_t v, int bytes) {
    for (int i = 0; i < bytes; i++) p[i] = uint8_t(v >> (8 * i));
}

// Clears the whole block first, so fields from an earlier call do not survive. It leaves
// script.raw alone: the super block and the raw device are scripted separately.
void script_super(uint32_t log_block_size, uint64_t dev_size, uint32_t blocks_per_segment,
                  uint64_t first_data_block) {
    memset(script.super, 0, sizeof script.super);
    put_le(script.super + 6, 0x3434, 2);
    put_le(script.super + 20, log_block_size, 4);
    put_le(script.super + 32, dev_size, 8);
    put_le(script.super + 40, first_data_block, 8);
    put_le(script.super + 48, blocks_per_segment, 4);
}

void script_raw(uint64_t offset, uint64_t value, int bytes) {
    // A gap between the old end and offset is filled with zeros by resize.
    if (script.raw.size() < offset + bytes) script.raw.resize(offset + bytes);
    put_le(script.raw.data() + offset, value, bytes);
}

static void record(const char *what, const char *dir) {
    if (script.record_path.empty()) return;
    if (FILE *f = fopen(script.record_path.c_str(), "a")) {
        fprintf(f, "%s %s\n", what, dir);
        fclose(f);
    }
}

int nilfs2_mount(const char *device, const char *dir, unsigned long flags, const char *data) {
    script.mount_dirs.push_back(dir);
    struct stat st{};
    lstat(dir, &st);
    script.mount_dir_stats.push_back(st);
    script.device = device;
    script.flags = flags;
    script.data = data ? data : "";
    record("mount", dir);
    // errno is set last, because lstat and the file calls in record may change it.
    if (script.mount_errno) {
        errno = script.mount_errno;
        return -1;
    }
    return 0;
}

int nilfs2_umount(const char *dir) {
    script.umount_dirs.push_back(dir);
    record("umount", dir);
    if (script.umount_errno) {
        errno = script.umount_errno;
        return -1;
    }
    return 0;
}

nilfs2_volume *nilfs2_volume_open(const char *) {
    script.opens++;
    if (script.open_errno) {
        errno = script.open_errno;
        return nullptr;
    }
    // a descriptor opened write-only fails every read with EBADF
    the_volume.fd = memfd_create("scripted-nilfs2", MFD_CLOEXEC);
    if (the_volume.fd >= 0 && write(the_volume.fd, script.raw.data(), script.raw.size()) != ssize_t(script.raw.size()))
        return nullptr;
    if (script.device_fails) {
        close(the_volume.fd);
        the_volume.fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    }
    return &the_volume;
}

void nilfs2_volume_close(nilfs2_volume *volume) {
    script.closes++;
    close(volume->fd);
    volume->fd = -1;
}

int nilfs2_volume_device(nilfs2_volume *volume) { return volume->fd; }

const uint8_t *nilfs2_volume_super(nilfs2_volume *) { return script.super; }

int nilfs2_volume_segments(nilfs2_volume *, uint64_t *segments) {
    *segments = script.segments;
    return script.stats_result;
}

ssize_t nilfs2_volume_usage(nilfs2_volume *, uint64_t first, nilfs2_segment_usage *entries, size_t count) {
    script.usage_calls.emplace_back(first, count);
    if (script.usage_override) return script.usage_override(first, count, entries);
    // Past the table's end the entries are zeroed: with 3 table entries, first 2 and count 4,
    // entry 0 comes from table[2] and the other three are empty.
    for (size_t k = 0; k < count; k++)
        entries[k] = first + k < script.table.size() ? script.table[first + k] : nilfs2_segment_usage{};
    return ssize_t(count);
}

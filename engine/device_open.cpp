// Opening the source and the target of a run with the engine's rules: a
// mounted device is refused, "-" is a standard stream, O_DIRECT as asked
// (never on an image stream), image files are created private and never
// clobbered without -O, and block files get a directory of their own. What
// a run opens is its mode's row of the road table.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "device_io.h"
#include "log.h"
#include "platform.h"
#include "roads.h"

static bool is_block_device(const char *path) {
    struct stat st;
    return stat(path, &st) == 0 && S_ISBLK(st.st_mode);
}

static void refuse_if_mounted(const char *device, int debug) {
    char mount_point[4097];
    if (check_mount(device, mount_point) == 1) {
        log_screen(0, debug, "device (%s) is mounted at %s\n", device, mount_point);
        log_fatal(debug, "error exit\n");
    }
}

int check_mount(const char *device, char mount_point[4097]) { return platform_find_mount(device, mount_point); }

// A source read as a stream of bytes: an image, or a dd source that is no
// device. "-" is the standard input.
static int open_stream_source(const char *source, int flags, int debug) {
    if (strcmp(source, "-") == 0) {
        int fd = fileno(stdin);
        if (fd < 0) log_fatal(debug, "restore: open %s(stdin) error\n", source);
        return fd;
    }
    int fd = open(source, flags);
    if (fd < 0) log_fatal(debug, "restore: open %s error\n", source);
    return fd;
}

int open_source(const char *source, tool_options *o) {
    int debug = o->debug;
    log_only(1, debug, "open source file/device %s\n", source);
    int flags = O_RDONLY | O_CLOEXEC | (o->read_direct_io ? O_DIRECT : 0);
    source_open how = road_of(o->mode).source;
    if (how == source_device_or_file) {
        bool device = is_block_device(source);
        log_only(1, debug, "ddd source file(0) or device(1) ? %i \n", device ? 1 : 0);
        if (!device) return open_stream_source(source, flags, debug);
        how = source_device;
    }
    if (how == source_device) {
        refuse_if_mounted(source, debug);
        int fd = open(source, flags);
        if (fd < 0) log_fatal(debug, "clone: open %s error\n", source);
        return fd;
    }
    if (how == source_nothing) return 0;
    // An image is read as a stream of pieces of any length, which O_DIRECT
    // refuses.
    if (strcmp(source, "-") != 0 && (flags & O_DIRECT)) {
        log_only(1, debug, "image read without O_DIRECT\n");
        flags &= ~O_DIRECT;
    }
    return open_stream_source(source, flags, debug);
}

static int open_stdout(const char *target, int debug) {
    int fd = fileno(stdout);
    if (fd < 0) log_fatal(debug, "clone: open %s(stdout) error\n", target);
    return fd;
}

static void report_exists(const char *target, int err, int debug) {
    if (err == EEXIST)
        log_screen(0, debug,
                   "Output file '%s' already exists.\nUse option --overwrite if you want to replace its content.\n",
                   target);
}

// A target created like an image file: through the compression command
// when there is one, "-" for the standard output, else a private file that
// is not replaced without -O. An image stream (`stream`) is made of pieces
// of any length, which O_DIRECT refuses: it goes through the cache and is
// dropped from it as it is written back.
static int open_file_target(const char *target, tool_options *o, int base_flags, bool stream,
                            command_target *command) {
    if (o->compresscmd) return open_command_target(target, o, base_flags, command);
    if (strcmp(target, "-") == 0) return open_stdout(target, o->debug);
    if (stream && (base_flags & O_DIRECT)) {
        log_only(1, o->debug, "image stream written without O_DIRECT, its pages dropped after writeback\n");
        base_flags &= ~O_DIRECT;
    }
    int flags = base_flags | O_CREAT | O_TRUNC | (o->overwrite ? 0 : O_EXCL);
    int fd = open(target, flags, 0600);
    if (fd < 0) {
        int err = errno;
        report_exists(target, err, o->debug);
        log_screen(0, o->debug, "open target fail %s: %s (%i)\n", target, strerror(err), err);
    }
    return fd;
}

static int open_device_target(const char *target, tool_options *o, int base_flags, bool must_exist) {
    int debug = o->debug;
    if (strcmp(target, "-") == 0) return open_stdout(target, debug);
    refuse_if_mounted(target, debug);
    int fd;
    if (is_block_device(target)) {
        fd = open(target, base_flags);
    } else if (must_exist && !o->overwrite) {
        // Shown at every debug level: it is the reason the run ends.
        log_screen(0, debug,
                   "Warning, device(%s) not exist?! Use option --overwrite if you want to CREATE special file\n",
                   target);
        log_fatal(debug, "error exit\n");
        return -1;
    } else {
        log_screen(1, debug, "Warning, you are doing restore to non-block device(%s)?\n", target);
        fd = open(target, base_flags | O_CREAT | (o->overwrite ? 0 : O_EXCL), 0400);
    }
    if (fd < 0) {
        int err = errno;
        report_exists(target, err, debug);
        log_screen(0, debug, "%s,%s,%i: open %s error(%i): %s\n", "quorvalin", "open_target", __LINE__, target, err,
                   strerror(err));
    }
    return fd;
}

static int open_block_file_dir(const char *target, tool_options *o) {
    struct stat st;
    bool exists = lstat(target, &st) == 0;
    if (!exists || o->overwrite) {
        remove_tree(target);
        unlink(target);
        if (mkdir(target, 0700) != 0) {
            int err = errno;
            log_screen(0, o->debug, "%s,%s,%i: mkdir %s error(%i): %s\n", "quorvalin", "open_target", __LINE__,
                       target, err, strerror(err));
        }
        return 0;
    }
    if (o->torrent_only) return 0;
    // Fatal at level 1: at debug level 0 the run ends with the fail line alone.
    log_message(1, 1, 1, o->debug, "%s,%s,%i: directory %s exist\n", "quorvalin", "open_target", __LINE__, target);
    return 0;
}

// Targets a run would create or truncate only to fail its first check on
// them: refused before they are touched (under the force option the run
// goes on as asked).
static void refuse_unusable_target(const char *target, tool_options *o, target_open how, bool device) {
    if (strcmp(target, "-") == 0) return;
    struct stat st;
    if (how == target_device_or_raw_file && !o->restore_raw_file && o->check && stat(target, &st) != 0 &&
        errno == ENOENT)
        log_fatal(o->debug,
                  "The target (%s) does not exist, so it cannot hold the image: restore onto a device or an existing "
                  "file, or give -W to create a raw file.\n",
                  target);
    // A copy from the standard input is sized by a block device target; a
    // file target would be truncated first and then measured empty.
    if (how == target_device_or_file && strcmp(o->source, "-") == 0 && !o->device_size && !device)
        log_fatal(o->debug,
                  "The copy from the standard input is sized by its target, but %s is no block device: give the size "
                  "with -S.\n",
                  target);
}

int open_target(const char *target, tool_options *o, command_target *command) {
    int base_flags = O_WRONLY | O_CLOEXEC | (o->write_direct_io ? O_DIRECT : 0);
    log_only(1, o->debug, "open target file/device %s\n", target);
    const road &r = road_of(o->mode);
    target_open how = r.target;
    bool device = false;
    if (how == target_device_or_file) {
        device = is_block_device(target);
        log_only(1, o->debug, "ddd target file(0) or device(1) ? %i \n", device ? 1 : 0);
    }
    if (o->blockfile) {
        bool dir = o->restore_raw_file || r.block_files == block_files_always ||
                   (r.block_files == block_files_unless_device && !device);
        return dir ? open_block_file_dir(target, o) : 0;
    }
    refuse_unusable_target(target, o, how, device);
    switch (how) {
    case target_nothing: return -1;
    case target_image_stream: return open_file_target(target, o, base_flags, true, command);
    case target_existing_device: return open_device_target(target, o, base_flags, true);
    case target_device_or_raw_file:
        if (o->restore_raw_file) return open_file_target(target, o, base_flags, false, command);
        break;
    case target_device_or_file:
        if (!device) return open_file_target(target, o, base_flags, false, command);
        break;
    }
    return open_device_target(target, o, base_flags, false);
}

int close_target(int fd, command_target *command) {
    if (command->pid >= 0) return close_command_target(command);
    return close(fd);
}

int remove_tree(const char *path) {
    DIR *dir = opendir(path);
    if (!dir) return -1;
    int result = 0;
    while (struct dirent *e = readdir(dir)) {
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
        size_t n = strlen(path) + strlen(e->d_name) + 2;
        char *child = static_cast<char *>(malloc(n));
        if (!child) {
            result = -1;
            break;
        }
        snprintf(child, n, "%s/%s", path, e->d_name);
        struct stat st;
        if (lstat(child, &st) != 0)
            result = -1;
        else
            result = S_ISDIR(st.st_mode) ? remove_tree(child) : unlink(child);
        free(child);
        if (result != 0) break;
    }
    closedir(dir);
    return result != 0 ? result : rmdir(path);
}

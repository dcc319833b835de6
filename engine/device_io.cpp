// Opening, sizing, moving data to and from, syncing and closing the source
// and target of a run. Transfers are 64-bit throughout so buffers of 2 GiB
// and more (option -z allows up to 4 GiB) move correctly.
#include "device_io.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "image_format.h"
#include "log.h"
#include "platform.h"

// In this file it changes only when a transfer meets the end of its input (io_all, log_read_end).
// A complete transfer or a failed one leaves the older value standing.
uint64_t rescue_size;

// The compression command of a clone: its pid, the pipe we write the image
// into, and the target file it writes to.
static pid_t compress_pid = -1;
// Both descriptors are -1 while no command runs; compress_pid is what target_is_command and
// close_target test.
static int compress_pipe = -1;
// Kept open on our side after the command has started, so that close_target can fsync the file
// once the command has exited.
static int compress_out = -1;

// A negative descriptor selects the path. stat follows symlinks, so a link to a device counts as a
// device; a path that cannot be examined counts as no device, which sends a missing target down
// the file routes.
static bool is_block_device(int fd_or_minus1, const char *path) {
    struct stat st;
    int r = fd_or_minus1 >= 0 ? fstat(fd_or_minus1, &st) : stat(path, &st);
    return r == 0 && S_ISBLK(st.st_mode);
}

// The buffer holds 4096 characters and the terminator, the size check_mount declares. who is the
// calling function's name, used in the memory message.
static void refuse_if_mounted(const char *device, const char *who, int debug) {
    char *mount_point = static_cast<char *>(malloc(4097));
    if (!mount_point) {
        log_message(0, 1, 1, debug, "%s, %i, not enough memory\n", who, __LINE__);
        return;
    }
    if (check_mount(device, mount_point) == 1) {
        log_message(0, 0, 1, debug, "device (%s) is mounted at %s\n", device, mount_point);
        log_message(0, 1, 1, debug, "error exit\n");
    }
    free(mount_point);
}

// The mode decides the route. Clone, device copy, domain map and dd from a device refuse a mounted
// source and open it by path; restore and dd from anything else also accept "-" for the standard
// input. A mode that matches neither gets 0, with nothing opened.
int open_source(const char *source, tool_options *o) {
    int debug = o->debug;
    log_message(1, 0, 0, debug, "open source file/device %s\n", source);
    int flags = O_RDONLY | O_CLOEXEC | (o->read_direct_io ? O_DIRECT : 0);
    bool device = false;
    if (o->dd) {
        device = is_block_device(-1, source);
        log_message(1, 0, 0, debug, "ddd source file(0) or device(1) ? %i \n", device ? 1 : 0);
    }
    int fd = -1;
    if (o->clone || o->dev_to_dev || o->domain || (o->dd && device)) {
        refuse_if_mounted(source, "open_source", debug);
        fd = open(source, flags);
        if (fd < 0) log_message(0, 1, 1, debug, "clone: open %s error\n", source);
        return fd;
    }
    if (o->restore || o->dd) {
        if (strcmp(source, "-") == 0) {
            // Normally descriptor 0, which is how dd_pre_road recognises the standard input and
            // sizes the copy from the target instead.
            fd = fileno(stdin);
            if (fd < 0) log_message(0, 1, 1, debug, "restore: open %s(stdin) error\n", source);
            return fd;
        }
        // An image is read as a stream of pieces of any length, which
        // O_DIRECT refuses.
        if (o->restore && (flags & O_DIRECT)) {
            log_message(1, 0, 0, debug, "image read without O_DIRECT\n");
            flags &= ~O_DIRECT;
        }
        fd = open(source, flags);
        if (fd < 0) log_message(0, 1, 1, debug, "restore: open %s error\n", source);
        return fd;
    }
    return 0;
}

static int open_stdout(const char *target, int debug) {
    int fd = fileno(stdout);
    if (fd < 0) log_message(0, 1, 1, debug, "clone: open %s(stdout) error\n", target);
    return fd;
}

// err is passed by value because the logging calls may change errno before the second message
// prints it. EEXIST comes from O_EXCL, which the openers add when --overwrite is absent.
static void report_open_failure(const char *target, int err, int debug) {
    if (err == EEXIST)
        log_message(0, 0, 1, debug,
                    "Output file '%s' already exists.\nUse option --overwrite if you want to replace its content.\n",
                    target);
    log_message(0, 0, 1, debug, "open target fail %s: %s (%i)\n", target, strerror(err), err);
}

// The image goes to the compression command's standard input; the command
// writes to the target file, which we create ourselves with the rules of an
// image file (no clobbering without -O, private permissions, no symlink
// following), so the command is never interpreted by a shell.
static int open_compressed_target(const char *target, tool_options *o, int base_flags) {
    int flags = (base_flags & ~O_DIRECT) | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC | (o->overwrite ? 0 : O_EXCL);
    // The standard output is duplicated so that out can be closed later like any file while stdout
    // itself stays open.
    int out = strcmp(target, "-") == 0 ? dup(fileno(stdout)) : open(target, flags, 0600);
    if (out < 0) {
        report_open_failure(target, errno, o->debug);
        return -1;
    }
    pid_t pid;
    int pipe_fd = platform_start_command(o->compresscmd, out, &pid);
    if (pipe_fd < 0) {
        log_message(0, 0, 1, o->debug, "%s: %s\n", o->compresscmd, strerror(errno));
        log_message(0, 1, 1, o->debug, "clone: popen (%s >%s) error\n", o->compresscmd, target);
        // No state has been recorded yet, so close_target would not close this descriptor; it must
        // be closed here.
        close(out);
        return -1;
    }
    enlarge_pipe(pipe_fd);
    // Recorded only once the command runs: from here target_is_command is true and close_target
    // takes its command branch. The caller writes to the returned pipe, the same descriptor as
    // compress_pipe.
    compress_pid = pid;
    compress_pipe = pipe_fd;
    compress_out = out;
    return pipe_fd;
}

// The compression command is tested before "-", so a compressed image can also go to the standard
// output.
static int open_image_file_target(const char *target, tool_options *o, int base_flags) {
    if (o->compresscmd) return open_compressed_target(target, o, base_flags);
    if (strcmp(target, "-") == 0) return open_stdout(target, o->debug);
    // An image or domain map is a stream of pieces of any length, which
    // O_DIRECT refuses; it goes through the cache and is dropped from it as
    // it is written back.
    if ((o->clone || o->domain) && (base_flags & O_DIRECT)) {
        log_message(1, 0, 0, o->debug, "image stream written without O_DIRECT, its pages dropped after writeback\n");
        base_flags &= ~O_DIRECT;
    }
    // O_TRUNC empties a file that --overwrite allows us to reuse; without that option O_EXCL makes
    // the open fail if the file exists, leaving its content untouched.
    int flags = base_flags | O_CREAT | O_TRUNC | (o->overwrite ? 0 : O_EXCL);
    int fd = open(target, flags, 0600);
    if (fd < 0) report_open_failure(target, errno, o->debug);
    return fd;
}

// Neither open here truncates, unlike the image route: an existing file keeps its old bytes
// wherever the run does not write. A block device is opened without O_CREAT, so that branch never
// creates a file.
static int open_device_target(const char *target, tool_options *o, int base_flags) {
    int debug = o->debug;
    if (strcmp(target, "-") == 0) return open_stdout(target, debug);
    refuse_if_mounted(target, "open_target", debug);
    int fd;
    // Anything that is not a block device, a missing path included, goes to the next two branches.
    // A device copy passes the first of them only with --overwrite.
    if (is_block_device(-1, target)) {
        fd = open(target, base_flags);
    } else if (o->dev_to_dev && !o->overwrite) {
        log_message(1, 0, 1, debug,
                    "Warning, device(%s) not exist?! Use option --overwrite if you want to CREATE special file\n",
                    target);
        log_message(0, 1, 1, debug, "error exit\n");
        return -1;
    } else {
        log_message(1, 0, 1, debug, "Warning, you are doing restore to non-block device(%s)?\n", target);
        // Mode 0400 governs later opens; the descriptor from this creating call is writable all
        // the same.
        fd = open(target, base_flags | O_CREAT | (o->overwrite ? 0 : O_EXCL), 0400);
    }
    if (fd < 0) {
        // Saved first, since the messages below may change errno.
        int err = errno;
        if (err == EEXIST)
            log_message(0, 0, 1, debug,
                        "Output file '%s' already exists.\nUse option --overwrite if you want to replace its content.\n",
                        target);
        log_message(0, 0, 1, debug, "%s,%s,%i: open %s error(%i)\n", "quorvalin", "open_target", __LINE__, target, err);
    }
    return fd;
}

// Block files are opened through their directory path, so there is no descriptor to return and the
// result is 0 on each path.
static int open_block_file_dir(const char *target, tool_options *o) {
    struct stat st;
    bool exists = lstat(target, &st) == 0;
    if (!exists || o->overwrite) {
        // remove_tree deals with a directory and fails on a plain file, which unlink then removes.
        // Their results are ignored because one of the two normally fails; mkdir shows whether the
        // path is free.
        remove_tree(target);
        unlink(target);
        if (mkdir(target, 0700) != 0)
            log_message(0, 0, 1, o->debug, "%s,%s,%i: mkdir %s error(%i)\n", "quorvalin", "open_target", __LINE__,
                        target, errno);
        return 0;
    }
    // With torrent_only an existing directory is accepted as it stands.
    if (o->torrent_only) return 0;
    log_message(1, 1, 1, o->debug, "%s,%s,%i: directory %s exist\n", "quorvalin", "open_target", __LINE__, target);
    return 0;
}

// Block files come first and need no descriptor. Then clone, domain map, raw-file restore and dd
// to a non-device take the image file route, which may create and truncate; the rest take the
// device route, with its mount check.
int open_target(const char *target, tool_options *o) {
    int base_flags = O_WRONLY | O_CLOEXEC | (o->write_direct_io ? O_DIRECT : 0);
    log_message(1, 0, 0, o->debug, "open target file/device %s\n", target);
    bool dd_device = false;
    if (o->dd) {
        dd_device = is_block_device(-1, target);
        log_message(1, 0, 0, o->debug, "ddd target file(0) or device(1) ? %i \n", dd_device ? 1 : 0);
    }
    if (o->blockfile) {
        if (o->clone || o->restore || (o->dd && !dd_device) || o->restore_raw_file)
            return open_block_file_dir(target, o);
        return 0;
    }
    bool image_kind = o->clone || o->domain || (o->restore && o->restore_raw_file) || (o->dd && !dd_device);
    if (image_kind) return open_image_file_target(target, o, base_flags);
    return open_device_target(target, o, base_flags);
}

// True from a successful open_compressed_target until close_target has waited for the command.
bool target_is_command() { return compress_pid >= 0; }

// With a command running, fd is ignored and the recorded descriptors are closed instead. The order
// matters: closing the pipe gives the command its end of input, waiting lets it write its last
// output, and only then can fsync cover the whole file. Waiting before closing would hang, each
// side waiting for the other.
int close_target(int fd) {
    if (compress_pid < 0) return close(fd);
    close(compress_pipe);
    char why[128];
    int r = platform_wait_command(compress_pid, why, sizeof why);
    compress_pid = -1;
    compress_pipe = -1;
    if (r != 0) log_message(0, 1, 1, opt.debug, "clone: compression command (%s) failed: %s\n", opt.compresscmd, why);
    if (compress_out >= 0) {
        // EINVAL means the descriptor does not support syncing, as with a pipe on the standard
        // output, and is not a failure.
        if (fsync(compress_out) != 0 && errno != EINVAL)
            log_message(0, 1, 1, opt.debug, "fsync error: errno = %i\n", errno);
        close(compress_out);
        compress_out = -1;
    }
    return r;
}

// Returns count when everything moved, 0 at the end of input and -1 on an error. A short amount is
// reported only through rescue_size: if 4096 bytes are asked for and 1000 arrive before the end,
// the result is 0 and rescue_size is 1000. A count of 0 also returns 0 but leaves rescue_size
// alone.
int64_t io_all(int *fd, char *buf, uint64_t count, int do_write, tool_options *o) {
    if (count == 0) return 0;
    uint64_t done = 0;
    while (done < count) {
        ssize_t r = do_write ? write(*fd, buf + done, count - done) : read(*fd, buf + done, count - done);
        if (r > 0) {
            done += uint64_t(r);
            log_message(2, 0, 0, o->debug, "%s: %s %lli, %llu left.\n", "io_all", do_write ? "write" : "read",
                        (long long)r, (unsigned long long)(count - done));
        } else if (r == 0) {
            log_message(1, 0, 1, o->debug, "%s: nothing to read. errno = %i(%s)\n", "io_all", errno, strerror(errno));
            rescue_size = done;
            log_message(1, 0, 0, o->debug, "%s: rescue write size = %llu\n", "io_all", (unsigned long long)done);
            return 0;
        } else {
            int err = errno;
            log_message(1, 0, 1, o->debug, "%s: errno = %i(%s)\n", "io_all", err, strerror(err));
            // Logging may have changed errno, and both the retry test's outcome and the caller's
            // report depend on the original error.
            errno = err;
            // An interrupted or not-ready call is repeated from done, so bytes already moved are
            // kept.
            if (err != EAGAIN && err != EINTR) return -1;
        }
    }
    return int64_t(count);
}

// Same results as io_all, but it logs nothing and leaves rescue_size alone; log_read_end can do
// both later. A negative offset means read from the current position. moved, when given, receives
// the byte count on success, end and error alike, so a caller can keep a partial run.
static int64_t quiet_read(int fd, char *buf, uint64_t count, int64_t offset, uint64_t *moved) {
    uint64_t done = 0;
    while (done < count) {
        ssize_t r = offset < 0 ? read(fd, buf + done, count - done)
                               : pread(fd, buf + done, count - done, off_t(uint64_t(offset) + done));
        if (r > 0) {
            done += uint64_t(r);
        } else if (r == 0) {
            if (moved) *moved = done;
            return 0;
        } else if (errno != EINTR && errno != EAGAIN) {
            if (moved) *moved = done;
            return -1;
        }
    }
    if (moved) *moved = done;
    return int64_t(count);
}

// offset must stay below 2^63: after the cast a negative value would select the sequential read.
// pread leaves the file position unchanged.
int64_t pread_all(int fd, char *buf, uint64_t count, uint64_t offset, uint64_t *moved) {
    return quiet_read(fd, buf, count, int64_t(offset), moved);
}

int64_t read_all(int fd, char *buf, uint64_t count, uint64_t *moved) { return quiet_read(fd, buf, count, -1, moved); }

// Prints for a quiet read what io_all would have printed itself. Only an ended input updates
// rescue_size; an error is just logged, from the errno saved at the time of the read.
void log_read_end(bool ended, int err, uint64_t moved) {
    if (!ended) {
        log_message(1, 0, 1, opt.debug, "%s: errno = %i(%s)\n", "io_all", err, strerror(err));
        return;
    }
    log_message(1, 0, 1, opt.debug, "%s: nothing to read. errno = %i(%s)\n", "io_all", err, strerror(err));
    rescue_size = moved;
    log_message(1, 0, 0, opt.debug, "%s: rescue write size = %llu\n", "io_all", (unsigned long long)moved);
}

// All or nothing for the caller: a failure gives -1 without saying how much was written before it.
int64_t pwrite_all(int fd, const char *buf, uint64_t count, uint64_t offset) {
    uint64_t done = 0;
    while (done < count) {
        ssize_t r = pwrite(fd, buf + done, count - done, off_t(offset + done));
        if (r > 0) {
            done += uint64_t(r);
        } else if (r == 0) {
            // A write that moves nothing sets no errno of its own; this gives the caller a reason
            // and keeps the loop from spinning.
            errno = ENOSPC;
            return -1;
        } else if (errno != EINTR && errno != EAGAIN) {
            return -1;
        }
    }
    return int64_t(count);
}

// 0 stands for an unknown size as well as an empty one: pipes and failed queries return it.
// Regular files report their length, and other kinds are asked through the platform call.
uint64_t get_device_size(int *fd) {
    struct stat st;
    if (fstat(*fd, &st) != 0) {
        log_message(0, 0, 0, 1, "fstat size error, Use option -C to disable size checking(Dangerous).\n");
        return 0;
    }
    if (S_ISFIFO(st.st_mode)) return 0;
    if (S_ISREG(st.st_mode)) return uint64_t(st.st_size);
    uint64_t size = 0;
    if (!platform_block_device_size(*fd, &size)) {
        log_message(0, 0, 0, 1, "get device size error, Use option -C to disable size checking(Dangerous).\n");
        size = 0;
    }
    log_message(1, 0, 0, 1, "get device size %llu by ioctl BLKGETSIZE64,\n", (unsigned long long)size);
    return size;
}

// Describes the device as 512-byte blocks that are all in use. A tail shorter than a sector is
// dropped: 1,000,000 bytes give 1953 blocks and a device_size of 999,936. A device that cannot be
// opened gives zero blocks.
void whole_device_facts(const char *device, const char *fs, fs_info *out) {
    constexpr uint32_t sector = 512;
    uint64_t bytes = 0;
    int fd = open(device, O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        bytes = get_device_size(&fd);
        close(fd);
    }
    memset(out->fs, 0, sizeof out->fs);
    // One byte less than the field is copied, so the zero fill above always leaves a terminator.
    strncpy(out->fs, fs, sizeof out->fs - 1);
    out->block_size = sector;
    out->totalblock = bytes / sector;
    out->superBlockUsedBlocks = out->usedblocks = out->totalblock;
    out->device_size = out->totalblock * sector;
}

// Decimal megabytes, rounded up, for messages only. The checks compare bytes, so 1,200,000 against
// 1,500,000 fails although both print as 2 MB.
static unsigned long long megabytes(uint64_t bytes) { return (bytes + 999999) / 1000000; }

// An unknown size arrives as 0 and therefore fails the check for any nonzero need.
int check_target_size(int *fd, uint64_t needed) {
    uint64_t size = get_device_size(fd);
    if (size >= needed) return 0;
    log_message(0, 1, 1, 1,
                "Target partition size(%llu MB) is smaller than source(%llu MB). Use option -C to disable size "
                "checking(Dangerous).\n",
                megabytes(size), megabytes(needed));
    return 1;
}

// Free bytes at path, with the warnings both callers print; false for a pipe
// or an unknown amount.
static bool destination_free_bytes(const char *path, uint64_t *bytes) {
    if (!platform_free_bytes(path, bytes)) {
        printf("WARNING: Unknown free space on the destination: %s\n", strerror(errno));
        return false;
    }
    struct stat st;
    // A failed stat only warns, and the amount found still counts. For a pipe the amount is
    // dropped, since it describes the filesystem holding the pipe's name, not where the data goes.
    if (stat(path, &st) != 0)
        printf("WARNING: Couldn't get file info because of the following error: %s\n", strerror(errno));
    else if (S_ISFIFO(st.st_mode))
        return false;
    log_message(0, 0, 0, 1, "Destination have free space: %llu MB \n", megabytes(*bytes));
    return true;
}

uint64_t free_space(const char *path) {
    uint64_t bytes = 0;
    return destination_free_bytes(path, &bytes) ? bytes : 0;
}

void check_free_space(const char *path, uint64_t needed) {
    // The compressed size cannot be known beforehand, so there is nothing to compare.
    if (opt.compresscmd) return;
    uint64_t bytes = 0;
    // An unknown amount lets the run go on; only a known shortage is reported.
    if (!destination_free_bytes(path, &bytes)) return;
    if (bytes < needed)
        log_message(0, 1, 1, 1, "Destination doesn't have enough free space: %llu MB < %llu MB\n", megabytes(bytes),
                    megabytes(needed));
}

void check_memory(fs_info facts, image_settings settings, tool_options options) {
    // One bit per block, rounded up to bytes: 10 blocks take 2. The guard keeps the addition from
    // wrapping near the 64-bit limit.
    uint64_t bitmap = facts.totalblock > UINT64_MAX - 8 ? 0 : (facts.totalblock + 7) / 8;
    // A zero block size only reaches here under the force option.
    uint64_t per_buffer =
        facts.block_size && facts.block_size < options.buffer_size ? options.buffer_size / facts.block_size : 1;
    uint64_t buffer = per_buffer * facts.block_size;
    uint64_t checksums = 0;
    if (settings.checksum_mode != 0) {
        // Stops before the division below, which a zero would break.
        if (settings.blocks_per_checksum == 0) {
            log_message(0, 1, 1, options.debug,
                        "Invalid image: blocks_per_checksum cannot be 0 when checksum is enabled\n");
            return;
        }
        checksums = (per_buffer / settings.blocks_per_checksum) * settings.checksum_size;
    }
    uint64_t needed = bitmap + 2 * buffer + checksums;
    log_message(0, 0, 0, 1, "memory needed: %llu bytes\nbitmap %llu bytes, blocks 2*%llu bytes, checksum %llu bytes\n",
                (unsigned long long)needed, (unsigned long long)bitmap, (unsigned long long)buffer,
                (unsigned long long)checksums);
    // A trial allocation, freed at once. Sizes of 0 become 1 because malloc(0) may return null,
    // which would look like a shortage.
    void *a = malloc(bitmap ? bitmap : 1), *b = malloc(buffer ? buffer : 1);
    bool ok = a && b;
    free(a);
    free(b);
    if (!ok)
        log_message(0, 1, 1, options.debug,
                    "There is not enough free memory, quorvalin suggests you should have %llu bytes memory\n",
                    (unsigned long long)needed);
}

int check_mount(const char *device, char mount_point[4097]) { return platform_find_mount(device, mount_point); }

void sync_target(int fd, tool_options *o) {
    log_message(0, 0, 1, o->debug, "Syncing... ");
    if (fsync(fd) != 0 && errno != EINVAL) log_message(0, 1, 1, o->debug, "fsync error: errno = %i\n", errno);
    log_message(0, 0, 1, o->debug, "OK!\n");
}

void sync_block_files(const char *dir, tool_options *o) {
    log_message(0, 0, 1, o->debug, "Syncing... ");
    int fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        // syncfs flushes the whole filesystem holding the directory, so the block files need not
        // be opened and synced one by one.
        if (syncfs(fd) != 0) log_message(0, 1, 1, o->debug, "fsync error: errno = %i\n", errno);
        close(fd);
    }
    log_message(0, 0, 1, o->debug, "OK!\n");
}

// Moves the descriptor's file position. A sector that fails to seek or read is replaced by a
// marker, so the caller can carry on with a full sector.
void rescue_read_sector(int *fd, uint64_t offset, char sector[512], tool_options *o) {
    bool lost = false;
    if (lseek(*fd, off_t(offset), SEEK_SET) == off_t(-1)) {
        log_message(0, 0, 1, o->debug, "WARNING: lseek error at %llu\n", (unsigned long long)offset);
        lost = true;
    } else if (io_all(fd, sector, sector_bytes, 0, o) == -1) {
        log_message(0, 0, 1, o->debug, "WARNING: Can't read sector at %llu, lost data.\n", (unsigned long long)offset);
        lost = true;
    }
    if (lost) {
        // The whole sector is overwritten because a failed read may have left part of it filled.
        // The copied 10 bytes are the nine letters and their terminator; question marks follow.
        memset(sector, '?', sector_bytes);
        memcpy(sector, "BADSECTOR", 10);
    }
}

// Covers count bytes by writing buf again and again, or, when buf is null, by seeking forward over
// them. With a buf_len of 4096, a count of 10,000 goes out as 4096, 4096 and 1808. buf_len must be
// above 0 or the loop makes no progress.
int64_t write_or_seek(int *fd, const char *buf, uint64_t buf_len, uint64_t count, tool_options *o) {
    if (count == 0) return 0;
    if (!buf) return lseek(*fd, off_t(count), SEEK_CUR) == off_t(-1) ? -1 : int64_t(count);
    uint64_t written = 0;
    while (written < count) {
        uint64_t piece = count - written < buf_len ? count - written : buf_len;
        int64_t r = io_all(fd, const_cast<char *>(buf), piece, 1, o);
        if (r < 0) return r;
        written += uint64_t(r);
        // A short piece ends the loop, and the caller sees a result below count.
        if (uint64_t(r) < piece) break;
    }
    return int64_t(written);
}

// Writes the same block n times, or skips n blocks when buf is null. Returns 0 only if every block
// was done. counter goes up after each whole block, so after a failed write it tells how many were
// completed.
int write_or_seek_blocks(int *fd, const char *buf, uint64_t block_size, uint64_t n, tool_options *o,
                         uint64_t *counter) {
    if (n == 0) return 0;
    if (!buf) {
        if (lseek(*fd, off_t(block_size * n), SEEK_CUR) == off_t(-1)) return -1;
        if (counter) *counter += n;
        return 0;
    }
    for (uint64_t i = 0; i < n; i++) {
        int64_t r = io_all(fd, const_cast<char *>(buf), block_size, 1, o);
        if (r < 0) return int(r);
        if (uint64_t(r) != block_size) return -1;
        if (counter) ++*counter;
    }
    return 0;
}

// Depth first: children go before their directory, because rmdir needs it empty. The first failure
// stops the walk and is returned, leaving the remainder in place.
int remove_tree(const char *path) {
    DIR *dir = opendir(path);
    if (!dir) return -1;
    int result = 0;
    while (struct dirent *e = readdir(dir)) {
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
        // Two extra bytes for the slash and the terminator.
        size_t n = strlen(path) + strlen(e->d_name) + 2;
        char *child = static_cast<char *>(malloc(n));
        if (!child) {
            result = -1;
            break;
        }
        snprintf(child, n, "%s/%s", path, e->d_name);
        struct stat st;
        // lstat looks at a link itself, so a link found inside the tree is unlinked and its
        // destination is not entered.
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

// Wraps text in single quotes for a shell. The result is malloc'ed and the caller frees it; null
// means no memory.
char *shell_quote(const char *text) {
    size_t quotes = 0;
    for (const char *p = text; *p; p++) quotes += *p == '\'';
    // A quote grows from one character to four, hence three extra for each; the final 3 covers the
    // outer quotes and the terminator. The text it's needs 4 + 3 + 3 = 10 bytes.
    char *out = static_cast<char *>(malloc(strlen(text) + 3 * quotes + 3));
    if (!out) return nullptr;
    char *w = out;
    *w++ = '\'';
    for (const char *p = text; *p; p++) {
        if (*p == '\'') {
            // Closes the quoted part, adds an escaped quote and opens a new quoted part, since
            // nothing can be escaped inside single quotes.
            memcpy(w, "'\\''", 4);
            w += 4;
        } else {
            *w++ = *p;
        }
    }
    *w++ = '\'';
    *w = 0;
    return out;
}

// Judged by file type, not by trying lseek: only regular files and block devices qualify. dd_loop
// uses the answer to choose between positioned and sequential transfers.
bool fd_is_seekable(int fd) {
    struct stat st;
    if (fstat(fd, &st) != 0) return false;
    return S_ISREG(st.st_mode) || S_ISBLK(st.st_mode);
}

void enlarge_pipe(int fd) {
    struct stat st;
    // Asks for 1 MiB. The result is ignored because a refusal merely leaves the pipe at its old
    // size.
    if (fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode)) fcntl(fd, F_SETPIPE_SZ, 1 << 20);
}

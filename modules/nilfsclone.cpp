// NILFS2 module: one block is one filesystem block, and every block of a
// segment that the segment usage table calls active or dirty is used, as are
// the segments holding the logs written after the latest checkpoint, the
// primary super block area before segment 0's data and the secondary super
// block near the device end. Segment usage is known only to the kernel, so
// the volume is mounted read-only on a private directory for the length of
// each entry point (nilfs2_volume.h).
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include "byte_order.h"
#include "module.h"
#include "module_services.h"
#include "nilfs2_volume.h"

static const char nilfs_name[] = "nilfsclone";

// A fresh directory per mount: mkdtemp makes it with mode 0700 and fails
// rather than follow anything planted under the name, and it is removed at
// unmount, so no other user can steer or watch the mount.
static const char mount_template[] = "/tmp/quorvalin_nilfs2_XXXXXX";
// Read-only, and nothing on the volume is honoured as a device, a program or
// a set-id file. "norecovery": a read-only mount of a volume that was not
// shut down cleanly would otherwise replay its log and write to the source.
constexpr unsigned long mount_flags = MS_MGC_VAL | MS_RDONLY | MS_NOSUID | MS_NODEV | MS_NOEXEC;
static const char mount_data[] = "norecovery";

constexpr uint64_t total_limit = uint64_t(1) << 40;
constexpr uint64_t segment_limit = uint64_t(1) << 30;
constexpr size_t usage_batch = 512;

// Super block fields (little-endian).
constexpr size_t sb_log_block_size = 20;
constexpr size_t sb_dev_size = 32;
constexpr size_t sb_first_data_block = 40;
constexpr size_t sb_blocks_per_segment = 48;
constexpr size_t sb_last_cno = 56;
constexpr size_t sb_last_pseg = 64;
constexpr size_t sb_last_seq = 72;
constexpr size_t super_head_bytes = 80;
static_assert(super_head_bytes <= nilfs2_super_bytes);
constexpr size_t sb_magic = 6;
constexpr uint16_t super_magic = 0x3434;
// Segment summary fields (little-endian), at the first block of every log.
constexpr size_t ss_magic = 8;
constexpr size_t ss_seq = 16;
constexpr size_t ss_next = 32;
constexpr size_t ss_nblocks = 40;
constexpr size_t summary_head_bytes = 44;
constexpr uint32_t summary_magic = 0x1EAFFA11;
// The primary super block occupies bytes 1024..2047; the secondary lies in
// the last whole 4 KiB of the device but one.
constexpr uint64_t primary_super_end = 2048;
constexpr uint64_t super_copy_bytes = 1024;

static nilfs2_volume *volume;
static char mount_dir[sizeof mount_template];
static int mount_status = -1;
static int32_t blocks_per_segment;
static uint64_t walk_totalblock;
static nilfs2_segment_usage usage[usage_batch];

static int debug_level() { return module_settings.debug; }

static void remove_mount_dir() {
    if (mount_dir[0] && rmdir(mount_dir) != 0)
        log_screen(0, debug_level(), "%s: WARNING: cannot remove directory %s: %s\n", nilfs_name, mount_dir,
                   strerror(errno));
    mount_dir[0] = '\0';
}

static void unmount_volume() {
    if (mount_status == 0) {
        if (nilfs2_umount(mount_dir) != 0) {
            // Still mounted: the directory must stay so the mount can be found.
            log_screen(0, debug_level(), "%s: ERROR: cannot unmount %s: %s\n", nilfs_name, mount_dir, strerror(errno));
            mount_dir[0] = '\0';
        }
        mount_status = -1;
    }
    remove_mount_dir();
}

// Whether a super block with NILFS2's magic lies at either of its places
// (the primary one, or the secondary one near the device end, which the
// kernel falls back on); true when the device cannot be read, so that the
// mount reports the reason.
static bool has_super_magic(const char *device) {
    int fd = open(device, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return true;
    uint64_t dev_size = get_device_size(&fd);
    const uint64_t places[] = {primary_super_end - super_copy_bytes,
                               dev_size / 4096 >= 2 ? ((dev_size / 4096) - 1) * 4096 : 0};
    bool found = false, unread = false;
    for (uint64_t at : places) {
        uint8_t magic[2];
        if (at == 0) continue;
        if (read_exact(fd, magic, sizeof magic, at + sb_magic) != 0)
            unread = true;
        else if (get_le16(magic) == super_magic)
            found = true;
    }
    close(fd);
    return found || unread;
}

static int fs_open(const char *device) {
    log_only(2, debug_level(), "%s: nilfs_mount\n", nilfs_name);
    // A device of another type is not handed to the kernel's mount at all.
    if (!has_super_magic(device)) {
        log_fatal(debug_level(), "%s: ERROR: %s holds no NILFS2 file system: no super block carries its magic\n",
                  nilfs_name, device);
        return -1;
    }
    memcpy(mount_dir, mount_template, sizeof mount_template);
    if (!mkdtemp(mount_dir)) {
        int err = errno;
        mount_dir[0] = '\0';
        log_fatal(debug_level(), "%s: ERROR: cannot create directory on %s: %s\n", nilfs_name, mount_template,
                  strerror(err));
        return -1;
    }
    mount_status = nilfs2_mount(device, mount_dir, mount_flags, mount_data);
    if (mount_status != 0) {
        int err = errno;
        char dir[sizeof mount_dir];
        memcpy(dir, mount_dir, sizeof dir);
        mount_status = -1;
        remove_mount_dir();
        log_fatal(debug_level(), "%s: ERROR: cannot mount device %s on %s: %s\n", nilfs_name, device, dir,
                  strerror(err));
        return -1;
    }
    volume = nilfs2_volume_open(device);
    if (!volume) {
        int err = errno;
        unmount_volume();
        log_fatal(debug_level(), "%s: ERROR: cannot open NILFS on %s: %s\n", nilfs_name, device, strerror(err));
        return -1;
    }
    log_only(2, debug_level(), "%s: nilfs_mount done\n", nilfs_name);
    return 0;
}

static void fs_close() {
    log_only(2, debug_level(), "%s: nilfs_umount\n", nilfs_name);
    if (volume) nilfs2_volume_close(volume);
    volume = nullptr;
    unmount_volume();
    log_only(2, debug_level(), "%s: nilfs_umount done\n", nilfs_name);
}

// A fatal message once the volume is mounted: without the force option it
// ends the program, so the volume is unmounted and its directory removed
// first.
__attribute__((format(printf, 1, 2))) static void fatal_after_close(const char *format, ...) {
    fs_close();
    va_list args;
    va_start(args, format);
    log_vmessage(0, 1, 1, debug_level(), format, args);
    va_end(args);
}

// Block size from the super block, or 0 for an exponent no valid size has.
static uint32_t super_block_size(const uint8_t *sb) {
    uint32_t log = get_le32(sb + sb_log_block_size);
    return log <= 21 ? uint32_t(1) << (10 + log) : 0;
}

// The super blocks lie outside the segments' data (the secondary one past
// the last whole segment), so they are marked whatever the segments say.
static void mark_super_blocks(const uint8_t *sb, uint64_t *bitmap, uint64_t total, uint64_t block_size) {
    uint64_t primary_blocks = (primary_super_end + block_size - 1) / block_size;
    uint64_t first_data_block = get_le64(sb + sb_first_data_block);
    if (first_data_block > primary_blocks) primary_blocks = first_data_block;
    bitmap_set_range(bitmap, 0, primary_blocks < total ? primary_blocks : total, total);

    uint64_t dev_size = get_le64(sb + sb_dev_size);
    if (dev_size / 4096 < 2) return;
    uint64_t copy_at = ((dev_size / 4096) - 1) * 4096;
    uint64_t first = copy_at / block_size;
    uint64_t last = (copy_at + super_copy_bytes - 1) / block_size;
    if (last >= total) {
        log_only(1, debug_level(), "%s: secondary super block at byte %llu lies past block %llu\n", nilfs_name,
                 (unsigned long long)copy_at, (unsigned long long)total);
        return;
    }
    bitmap_set_range(bitmap, first, last - first + 1, total);
}

// Marks the blocks of every active or dirty segment of one batch.
static void mark_segments(uint64_t *bitmap, uint64_t first_segment, ssize_t count) {
    const bool trace = debug_level() >= 3;
    for (ssize_t k = 0; k < count; k++) {
        const uint64_t segment = first_segment + uint64_t(k);
        const nilfs2_segment_usage &entry = usage[k];
        log_only(3, debug_level(), "%s: seg %llu, %c %c %c , %i\n", nilfs_name, (unsigned long long)segment,
                 (entry.flags & nilfs2_segment_active) ? 'a' : '-', (entry.flags & nilfs2_segment_dirty) ? 'd' : '-',
                 (entry.flags & nilfs2_segment_error) ? 'e' : '-', int(entry.nblocks));
        if (!(entry.flags & (nilfs2_segment_active | nilfs2_segment_dirty))) continue;
        log_only(3, debug_level(), "%s: segment: %llu count %llu\n", nilfs_name, (unsigned long long)segment,
                 (unsigned long long)entry.nblocks);
        const uint64_t first = segment * uint64_t(blocks_per_segment);
        if (walk_totalblock < first + entry.nblocks) {
            log_only(1, debug_level(), "%s: block(%llu) larger than total blocks(%llu), skip it.\n", nilfs_name,
                     (unsigned long long)(first + entry.nblocks), (unsigned long long)walk_totalblock);
            continue;
        }
        log_only(3, debug_level(), "%s: block offset: %llu block count: %llu\n", nilfs_name, (unsigned long long)first,
                 (unsigned long long)blocks_per_segment);
        // A partly written segment counts whole; a short last segment stops at
        // the end of the filesystem.
        uint64_t end = first + uint64_t(blocks_per_segment);
        if (end > walk_totalblock) end = walk_totalblock;
        if (trace)
            for (uint64_t b = first; b < end; b++)
                log_only(3, debug_level(), "%s: block %i is used\n", nilfs_name, int(b));
        bitmap_set_range(bitmap, first, end - first, walk_totalblock);
    }
}

// Marks every block of a segment, up to the end of the filesystem.
static void mark_whole_segment(uint64_t *bitmap, uint64_t segment) {
    const uint64_t first = segment * uint64_t(blocks_per_segment);
    if (first >= walk_totalblock) return;
    const uint64_t end = first + uint64_t(blocks_per_segment);
    bitmap_set_range(bitmap, first, (end < walk_totalblock ? end : walk_totalblock) - first, walk_totalblock);
}

// Logs after the latest checkpoint: data made durable by fdatasync is
// written as logs without a super root, and a mount that replays the log
// reads them. The usage table as of the latest super root may still call
// their segments clean, and under "norecovery" the kernel never counts
// them, so the chain of logs is followed on the device itself: from the
// last log a super block names, logs follow one another inside a segment
// and continue at the segment the summary names as next, one sequence
// number higher. Any log the walk accepts only adds used blocks.
struct nilfs_log {
    uint64_t next;     // first block of the segment the writer goes on to
    uint32_t nblocks;  // blocks of this log, summary included
};

static uint64_t failed_read_at;  // byte offset of the read that failed

// Reads `bytes` at `offset`: 1 when they came, 0 when the device ends
// first, negative (the error number) when the read fails.
static int read_device(int fd, void *buf, uint64_t bytes, uint64_t offset) {
    int reason = read_exact(fd, buf, bytes, offset);
    if (reason == 0) return 1;
    if (reason == read_ended_early) return 0;
    failed_read_at = offset;
    return -reason;
}

// 1 when a log of sequence `seq` starts at block `at` inside one segment of
// the filesystem, 0 when none does, negative on a read error.
static int read_log(int fd, uint64_t at, uint64_t seq, uint64_t segments, uint64_t block_size, nilfs_log *log) {
    const uint64_t segment = at / uint64_t(blocks_per_segment);
    if (segment >= segments || at >= walk_totalblock) return 0;
    uint8_t head[summary_head_bytes];
    int got = read_device(fd, head, sizeof head, at * block_size);
    if (got <= 0) return got;
    if (get_le32(head + ss_magic) != summary_magic || get_le64(head + ss_seq) != seq) return 0;
    log->next = get_le64(head + ss_next);
    log->nblocks = get_le32(head + ss_nblocks);
    const uint64_t segment_end = (segment + 1) * uint64_t(blocks_per_segment);
    if (log->nblocks == 0 || at + log->nblocks > segment_end) return 0;
    return 1;
}

// The last log named by whichever super block saw the later checkpoint, as
// a mount picks it: the primary one, or the secondary one near the end
// (they are written in turn). 1 when one is valid, 0 when none, negative on
// a read error.
static int newest_last_log(int fd, const uint8_t *sb, uint64_t *pseg, uint64_t *seq) {
    const uint64_t dev_size = get_le64(sb + sb_dev_size);
    const uint64_t places[] = {primary_super_end - super_copy_bytes,
                               dev_size / 4096 >= 2 ? ((dev_size / 4096) - 1) * 4096 : 0};
    uint64_t newest_cno = 0;
    int found = 0;
    for (uint64_t at : places) {
        if (at == 0) continue;
        uint8_t head[super_head_bytes];
        int got = read_device(fd, head, sizeof head, at);
        if (got < 0) return got;
        if (got == 0 || get_le16(head + sb_magic) != super_magic) continue;
        if (found && get_le64(head + sb_last_cno) <= newest_cno) continue;
        newest_cno = get_le64(head + sb_last_cno);
        *pseg = get_le64(head + sb_last_pseg);
        *seq = get_le64(head + sb_last_seq);
        found = 1;
    }
    return found;
}

// Marks the segment of every log on the chain and the segment its last log
// goes on to. False after a fatal read error (the volume is closed then).
static bool mark_log_chain(uint64_t *bitmap, const uint8_t *sb, uint64_t segments, uint64_t block_size,
                           const char *device) {
    const int fd = nilfs2_volume_device(volume);
    const uint64_t per_segment = uint64_t(blocks_per_segment);
    uint64_t at = 0, seq = 0;
    int found = newest_last_log(fd, sb, &at, &seq);
    bool any = false;
    uint64_t segment = 0, next = 0;
    // each segment is left at most once per sequence number, and inside a
    // segment every log moves forward
    for (uint64_t hops = 0; found > 0 && hops <= segments;) {
        nilfs_log log;
        found = read_log(fd, at, seq, segments, block_size, &log);
        if (found == 0 && any && at / per_segment == segment) {
            // a tail too short for another log: the writer went on
            at = next;
            seq++;
            hops++;
            found = read_log(fd, at, seq, segments, block_size, &log);
        }
        if (found <= 0) break;
        any = true;
        segment = at / per_segment;
        next = log.next;
        log_only(3, debug_level(), "%s: log at block %llu in segment %llu\n", nilfs_name, (unsigned long long)at,
                 (unsigned long long)segment);
        mark_whole_segment(bitmap, segment);
        at += log.nblocks;
        if (at >= (segment + 1) * per_segment) {
            at = next;
            seq++;
            hops++;
        }
    }
    if (found < 0) {
        fatal_after_close("%s: ERROR: cannot read the logs of %s at byte %llu: %s\n", nilfs_name, device,
                          (unsigned long long)failed_read_at, strerror(-found));
        return false;
    }
    const uint64_t next_segment = next / per_segment;
    if (any && next_segment < segments) mark_whole_segment(bitmap, next_segment);
    return true;
}

void read_fs_info(const char *device, fs_info *out) {
    if (fs_open(device) != 0) return;
    const uint8_t *sb = nilfs2_volume_super(volume);
    memset(out->fs, 0, sizeof out->fs);
    strncpy(out->fs, "NILFS", sizeof out->fs - 1);
    uint32_t block_size = super_block_size(sb);
    if (block_size < 1024 || block_size > 65536) {
        fatal_after_close("ERROR: Invalid block size detected in superblock: %u.\n", block_size);
        return;
    }
    out->block_size = block_size;
    uint64_t dev_size = get_le64(sb + sb_dev_size);
    if (dev_size == 0) {
        fatal_after_close("ERROR: Device size (s_dev_size) is zero in superblock.\n");
        return;
    }
    uint64_t total = dev_size / block_size;
    if (total == 0 || total > total_limit) {
        fatal_after_close("ERROR: Maliciously large or zero total blocks detected in superblock: %llu. Max allowed: %llu\n",
                          (unsigned long long)total, (unsigned long long)total_limit);
        return;
    }
    out->totalblock = total;
    // The used count comes from the bitmap alone.
    out->superBlockUsedBlocks = 0;
    out->usedblocks = 0;
    out->device_size = uint64_t(block_size) * total;
    fs_close();
}

void read_bitmap(const char *device, uint64_t *bitmap, int ui_mode, fs_info facts) {
    if (fs_open(device) != 0) return;
    progress_state progress;
    progress_start(&progress, 0, facts.totalblock, facts.totalblock, progress_kind_bitmap, 1);
    const uint8_t *sb = nilfs2_volume_super(volume);
    blocks_per_segment = int32_t(get_le32(sb + sb_blocks_per_segment));
    if (blocks_per_segment < 1 || uint64_t(blocks_per_segment) > facts.totalblock) {
        fatal_after_close("ERROR: Invalid blocks_per_segment detected: %d. Should be positive and <= total blocks (%llu)\n",
                          blocks_per_segment, (unsigned long long)facts.totalblock);
        return;
    }
    walk_totalblock = facts.totalblock;
    mark_super_blocks(sb, bitmap, facts.totalblock, facts.block_size ? facts.block_size : 1024);

    uint64_t segments = 0;
    bool failed = false;
    if (nilfs2_volume_segments(volume, &segments) < 0) {
        fatal_after_close("ERROR: Failed to get NILFS segment usage statistics.\n");
        failed = true;
    } else if (segments == 0 || segments > segment_limit) {
        fatal_after_close("ERROR: Maliciously large or zero number of NILFS segments detected: %llu. Max allowed: %llu\n",
                          (unsigned long long)segments, (unsigned long long)segment_limit);
        failed = true;
    }
    uint64_t first = 0, remaining = segments;
    while (!failed && first < segments) {
        size_t want = remaining < usage_batch ? size_t(remaining) : usage_batch;
        ssize_t n = nilfs2_volume_usage(volume, first, usage, want);
        if (n < 0) {
            fatal_after_close("ERROR: Failed to get NILFS segment info for segment %llu.\n", (unsigned long long)first);
            failed = true;
        } else if (n == 0 || size_t(n) > usage_batch || uint64_t(n) > remaining) {
            fatal_after_close("ERROR: Invalid number of suinfo entries read: %zd. Expected between 1 and %d, and <= "
                              "remaining segments (%llu).\n",
                              n, int(usage_batch), (unsigned long long)remaining);
            failed = true;
        } else {
            mark_segments(bitmap, first, n);
            if (remaining == uint64_t(n)) break;
            first += uint64_t(n);
            remaining -= uint64_t(n);
        }
    }
    if (failed) {
        // the volume was closed before the first message
        log_fatal(debug_level(), "%s: ERROR: nilfs list suinfo failed with status %d\n", nilfs_name, 1);
        return;
    }
    if (!mark_log_chain(bitmap, sb, segments, facts.block_size ? facts.block_size : 1024, device)) return;
    fs_close();
    progress_refresh(&progress, 1, 1, 1);
}

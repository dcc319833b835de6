// The per-run work of the clone, restore, device-to-device and dd roads.
#include "road_io.h"

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "bitmap.h"
#include "device_io.h"
#include "log.h"
#include "module_services.h"
#include "prefetch.h"
#include "run_state.h"

const char bad_sector_warning[] =
    "*************************************************************************\n"
    "* WARNING: The disk has bad sectors. This means physical damage on the  *\n"
    "* disk surface caused by deterioration, manufacturing faults, or        *\n"
    "* another reason. The reliability of the disk may remain stable or      *\n"
    "* degrade quickly. Use the --rescue option to efficiently save as much  *\n"
    "* data as possible!                                                     *\n"
    "*************************************************************************\n";

char *alloc_road_buffer(uint64_t bytes, bool aligned) {
    void *p = nullptr;
    // A road's buffers are reported as main's, the function the messages name.
    if (aligned) {
        if (posix_memalign(&p, 512, bytes ? bytes : 512) != 0) {
            log_fatal(opt.debug, "%s, %i, memory for read posix_memalign error\n", "main", __LINE__);
            return nullptr;
        }
        memset(p, 0, bytes);
    } else {
        p = malloc(bytes ? bytes : 1);
        if (!p) log_fatal(opt.debug, "%s, %i, not enough memory\n", "main", __LINE__);
    }
    return static_cast<char *>(p);
}

void free_road_buffer(char *buf) { free(buf); }

void record_read(slot_run &run, int64_t got, uint64_t wanted) {
    if (got == 0) {
        run.error = -1;  // the input ended early
        run.end_errno = errno;
    } else if (got != int64_t(wanted)) {
        run.error = errno;
    }
}

static void report_read_failure(bool ended, int err, read_wording wording) {
    if (!ended && err == EIO && wording != read_wording_image) {
        // The banner is longer than one log message holds (511 bytes): all
        // but its last line first, so it is shown whole.
        constexpr int last_line_bytes = 74;
        constexpr int head_bytes = int(sizeof bad_sector_warning - 1) - last_line_bytes;
        static_assert(head_bytes < 512 && sizeof bad_sector_warning - 1 == 7 * last_line_bytes);
        log_screen(0, opt.debug, "%.*s", head_bytes, bad_sector_warning);
        log_fatal(opt.debug, "%s", bad_sector_warning + head_bytes);
        return;
    }
    // errno says nothing about an input that ended early.
    const char *why = read_failure_text(ended ? read_ended_early : err);
    if (wording == read_wording_clone)
        log_fatal(opt.debug, "read error: %s\n", why);
    else if (wording == read_wording_image)
        log_fatal(opt.debug, "read ERROR:%s\n", why);
    else
        log_fatal(opt.debug, "source read ERROR %s\n", why);
}

// Under the force option a road goes on past a run it could not read. What
// it has of the unread part is nothing, so that part is zeros, never what
// the buffer held before (another run's bytes); the bytes that did arrive
// are kept. The blocks not read whole are counted for the finish.
static void zero_unread_part(char *buf, const slot_run &run) {
    uint64_t block_size = run.bytes / run.blocks;
    uint64_t kept = run.moved < run.bytes ? run.moved : run.bytes;
    memset(buf + kept, 0, run.bytes - kept);
    uint64_t first = run.first_block + kept / block_size, blocks = run.blocks - kept / block_size;
    unread_blocks.fetch_add(blocks);
    log_screen(0, opt.debug, "Blocks %llu to %llu could not be read: they are written as zeros.\n",
               (unsigned long long)first, (unsigned long long)(first + blocks - 1));
}

bool settle_failed_run(int fd, char *buf, const slot_run &run, read_wording wording) {
    bool ended = run.error < 0;
    int err = ended ? run.end_errno : run.error;
    log_read_end(ended, err, run.moved);
    if (!ended && err == EIO && opt.rescue && wording != read_wording_image) {
        uint64_t pos = run.blocks ? run.first_block * (run.bytes / run.blocks) : 0;
        rescue_read_run(fd, buf, pos, run.bytes);
        return true;
    }
    report_read_failure(ended, err, wording);
    if (buf && run.blocks) zero_unread_part(buf, run);
    return false;
}

bool used_run_reader::fill(data_slot &slot) {
    for (;;) {
        uint64_t b = bitmap_next(bitmap, next_block, totalblock, true);
        if (b >= totalblock) {
            next_block = totalblock;
            return false;
        }
        uint64_t end = bitmap_next(bitmap, b, totalblock, false);
        uint64_t n = end - b;
        if (n > capacity) n = capacity;
        // A run is never split between slots: it is the unit the road reads,
        // names block files after and reports errors for. An empty slot
        // always holds a whole run.
        if (n * block_size > slot.capacity - slot.used) return true;
        slot_run run{b, n, slot.used, n * block_size, 0, 0, 0};
        char *dst = slot.buf + slot.used;
        uint64_t pos = b * block_size;
        uint64_t want = run.bytes;
        if (pos < device_size && device_size < pos + want) {
            // The last block may be partial: what lies past the device is zero.
            memset(dst, 0, want);
            want = device_size - pos;
        }
        errno = 0;
        record_read(run, pread_all(fd, dst, want, pos, &run.moved), want);
        slot.runs.push_back(run);
        slot.used += run.bytes;
        next_block = b + n;
    }
}

void checksum_groups::start(const image_settings &settings, bool compute_sums) {
    s = settings;
    compute = compute_sums;
    group = 0;
    if (compute) checksum_init(s.checksum_mode, running, opt.debug);
}

uint64_t checksum_groups::feed(const char *data, uint64_t n, uint32_t block_size) {
    uint64_t take = n;
    if (s.blocks_per_checksum && take > s.blocks_per_checksum - group) take = s.blocks_per_checksum - group;
    if (compute) checksum_update(running, data, int64_t(take * block_size));
    if (s.blocks_per_checksum) group += uint32_t(take);
    return take;
}

const unsigned char *checksum_groups::end_group() {
    group = 0;
    if (!compute) return nullptr;
    checksum_final(running);
    memcpy(finished, running, s.checksum_size);
    log_checksum_code(3, "checksum_code", finished, s.checksum_size);
    if (s.reseed_checksum) checksum_init(s.checksum_mode, running, opt.debug);
    return finished;
}

const unsigned char *checksum_groups::final() {
    checksum_final(running);
    return running;
}

void log_checksum_code(int level, const char *label, const unsigned char *sum, uint32_t size) {
    if (opt.debug < level) return;
    char *hex = checksum_to_hex(sum, size);
    log_only(level, opt.debug, "%s = %s \n", label, hex ? hex : "");
    free(hex);
}

target_kind target_kind_of(int fd, bool is_stdout) {
    if (is_stdout) return target_stdout;
    return fd_is_seekable(fd) ? target_positioned : target_sequential;
}

bool write_zeros(int *fd, uint64_t count) {
    static const char zeros[1 << 20] = {};
    while (count) {
        uint64_t piece = count < sizeof zeros ? count : sizeof zeros;
        if (io_all(fd, const_cast<char *>(zeros), piece, 1, &opt) != int64_t(piece)) return false;
        count -= piece;
    }
    return true;
}

// Passes over `bytes` of the target (nothing to do when positioned); false
// on failure, with errno set.
static bool pass_over(run_target &t, uint64_t bytes) {
    if (!bytes || t.kind == target_positioned) return true;
    if (t.kind == target_stdout) return write_zeros(t.fd, bytes);
    return lseek(*t.fd, off_t(bytes), SEEK_CUR) != off_t(-1);
}

run_target run_target_on(int *fd, target_kind kind, uint64_t offset, uint32_t block_size) {
    return run_target{fd, kind, offset, block_size, 0, 0, 0};
}

void run_target_begin(run_target &t) {
    if (!pass_over(t, t.offset)) log_fatal(opt.debug, "target seek ERROR:%s\n", strerror(errno));
}

void report_write_failure(uint64_t block, write_wording wording, bool may_skip) {
    int err = errno;
    note_command_end(err);
    const char *why = strerror(err);
    bool skip = opt.skip_write_error && may_skip;
    if (wording == write_wording_restore) {
        if (skip)
            log_screen(0, opt.debug, "skip write block %llu error:%s\n", (unsigned long long)block, why);
        else
            log_fatal(opt.debug, "write block %llu ERROR:%s\n", (unsigned long long)block, why);
    } else if (skip) {
        log_screen(0, opt.debug, "skip write block %lli error:%s\n", (long long)block, why);
    } else {
        log_fatal(opt.debug, "write block %lli ERROR:%s\n", (long long)block, why);
    }
}

bool place_run(run_target &t, uint64_t first_block, uint64_t blocks, iovec *pieces, size_t count, uint64_t bytes,
               uint64_t report_block, write_wording wording) {
    if (first_block > t.next_block && !pass_over(t, (first_block - t.next_block) * t.block_size))
        log_fatal(opt.debug, "target seek ERROR:%s\n", strerror(errno));
    t.next_block = first_block + blocks;
    uint64_t pos = t.offset + first_block * t.block_size;
    bool positioned = t.kind == target_positioned;
    errno = 0;
    bool ok = positioned ? pwritev_all(*t.fd, pieces, count, pos) : writev_all(*t.fd, pieces, count);
    if (!ok) {
        report_write_failure(report_block, wording, positioned);
        return false;
    }
    if (positioned) start_writeback(*t.fd, pos + bytes, &t.writeback_started, &t.writeback_previous);
    return true;
}

void report_short_copy() {
    if (opt.skip_write_error)
        log_screen(0, opt.debug, "read and write different\n");
    else
        log_fatal(opt.debug, "read and write different\n");
}

uint64_t run_bytes_on_device(const fs_info &f, uint64_t first_block, uint64_t blocks) {
    uint64_t pos = first_block * f.block_size, bytes = blocks * f.block_size;
    if (pos < f.device_size && f.device_size < pos + bytes) bytes = f.device_size - pos;
    return bytes;
}

void finish_stream_target(run_target &t, const fs_info &f, const char *failure_format) {
    uint64_t end = f.totalblock * f.block_size;
    if (f.device_size > end) end = f.device_size;
    uint64_t at = t.next_block * f.block_size;
    // A used last block was cut at device_size, so nothing more follows it.
    if (t.next_block >= f.totalblock && at > f.device_size) at = end;
    if (at < end && !write_zeros(t.fd, end - at)) log_fatal(opt.debug, failure_format, strerror(errno));
}

void truncate_raw_file(int fd, const fs_info &f, const uint64_t *bitmap) {
    if (!f.totalblock || qv_test_bit(f.totalblock - 1, bitmap, f.totalblock) == 1) return;
    // The data was placed after the -E offset, so the file ends there too.
    if (ftruncate(fd, off_t(uint64_t(opt.offset) + f.device_size)) != 0)
        log_fatal(opt.debug, "ftruncate ERROR:%s\n", strerror(errno));
    log_only(0, opt.debug, "ftruncate:%llu\n", (unsigned long long)f.device_size);
}

void start_writeback(int fd, uint64_t end_position, uint64_t *started, uint64_t *previous) {
    // Every 64 MiB, hand the kernel the stretch written since the last call,
    // so a large target is written to disk while the source is still being
    // read and the final sync has little left to do; then wait for the
    // stretch before it and drop its pages. The target's pages in the cache
    // stay within two stretches: a clone or restore of gigabytes leaves the
    // page cache as it found it instead of pushing out everything else on
    // the machine, and the kernel finds the pages of its next writes among
    // the ones just dropped rather than compacting memory for them. Pipes
    // and terminals ignore both calls.
    constexpr uint64_t step = 64 << 20;
    if (end_position < *started + step) return;
    sync_file_range(fd, off_t(*started), off_t(end_position - *started), SYNC_FILE_RANGE_WRITE);
    if (*started > *previous) {
        sync_file_range(fd, off_t(*previous), off_t(*started - *previous),
                        SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
        posix_fadvise(fd, off_t(*previous), off_t(*started - *previous), POSIX_FADV_DONTNEED);
    }
    *previous = *started;
    *started = end_position;
}

int64_t write_block_file_run(torrent_state *torrent, const char *data, uint64_t bytes, uint64_t pos) {
    torrent_add_run(torrent, pos, data, bytes);
    if (opt.torrent_only) return int64_t(bytes);
    return write_block_file(opt.target, data, bytes, pos, &opt);
}

void report_block_file_failure(uint64_t pos) {
    log_screen(0, opt.debug, "write block file %032llx ERROR:%s\n", (unsigned long long)pos, strerror(errno));
}

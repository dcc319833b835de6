// The dd road: every block of the source copied in order, with no
// filesystem knowledge (the raw module marks every block used). The source
// may be the standard input; the copy is then sized from the target.
#include <sys/stat.h>
#include <sys/uio.h>

#include <cerrno>
#include <cstring>

#include "bitmap.h"
#include "block_files.h"
#include "checksum.h"
#include "device_io.h"
#include "log.h"
#include "module.h"
#include "prefetch.h"
#include "road_io.h"
#include "roads.h"
#include "run_state.h"

void dd_pre_road(run_context *run) {
    int d = opt.debug;
    image_settings &s = run->settings;
    const char *sized_from = opt.source;
    if (run->source_fd != 0) {
        get_device_size(&run->source_fd);
    } else {
        if (run->target_is_stdout) log_fatal(d, "%s, %i, stdout is not supported\n", "main", __LINE__);
        struct stat st;
        if (stat(opt.target, &st) == 0 && S_ISBLK(st.st_mode))
            get_device_size(&run->target_fd);
        else
            free_space(opt.target);
        sized_from = opt.target;
    }
    // A source shorter than -S is copied as far as it goes.
    read_module_facts(run, sized_from, true);
    settings_from_options(&s);
    build_module_bitmap(run, "Calculating bitmap... Please wait... ");
    struct stat st;
    if (opt.check && !run->target_is_stdout && !opt.torrent_only && stat(opt.target, &st) == 0) {
        if (S_ISBLK(st.st_mode))
            check_target_size(&run->target_fd, run->facts.device_size);
        else
            check_free_space(opt.target, image_size_estimate(run->facts, s));
    }
    log_only(2, d, "check main bitmap pointer %p\n", static_cast<void *>(run->bitmap));
    log_screen(0, d, "done!\n");
}

namespace {

// Every block in order, read in sequence (the source may be a pipe). The
// copy ends at the first free block (none with the raw module) or when the
// input ends; the bytes that arrived before the end form a last run. A
// file or device is read at each run's own position, so a forced copy goes
// on after a run it could not read; a stream cannot be read past a failure.
struct sequential_reader {
    int fd;
    bool positioned;
    const uint64_t *bitmap;
    uint64_t totalblock;
    uint32_t block_size;
    uint64_t capacity;
    uint64_t next_block;
    bool fill(data_slot &slot) {
        while (next_block < totalblock) {
            uint64_t end = bitmap_next(bitmap, next_block, totalblock, false);
            uint64_t n = end - next_block < capacity ? end - next_block : capacity;
            if (n == 0) return false;  // a free block ends the copy
            // A run is never split between slots (an empty slot holds one).
            if (n * block_size > slot.capacity - slot.used) return true;
            slot_run run{next_block, n, slot.used, n * block_size, 0, 0, 0};
            char *dst = slot.buf + slot.used;
            errno = 0;
            int64_t got = positioned ? pread_all(fd, dst, run.bytes, next_block * block_size, &run.moved)
                                     : read_all(fd, dst, run.bytes, &run.moved);
            record_read(run, got, run.bytes);
            // The input ended: what arrived is written, not counted.
            if (run.error < 0) run.bytes = run.moved;
            slot.runs.push_back(run);
            slot.used += run.bytes;
            if (run.error < 0 || (run.error && !positioned)) return false;
            next_block += n;
        }
        return false;
    }
};

}  // namespace

void dd_loop(run_context *run) {
    const fs_info &f = run->facts;
    int d = opt.debug;
    uint32_t capacity = buffer_capacity_of(f.block_size, opt.buffer_size);
    torrent_state torrent{};
    if (opt.blockfile) torrent_open(&torrent, opt.target, f.block_size, f.totalblock);
    // The copy has no free stretches and no -E offset: seekable targets are
    // written at the blocks' own positions, streams in sequence.
    bool positional = !opt.blockfile && !run->target_is_stdout && fd_is_seekable(run->target_fd);
    run_target target =
        run_target_on(&run->target_fd, positional ? target_positioned : target_sequential, 0, f.block_size);
    log_only(0, d, "Total block %llu\n", (unsigned long long)f.totalblock);
    log_only(1, d, "start backup data device-to-device...\n");
    uint64_t slot_bytes = prefetch_slot_bytes(uint64_t(capacity) * f.block_size);
    // The standard input is read from where it stands, never positioned.
    bool positioned = strcmp(opt.source, "-") != 0 && fd_is_seekable(run->source_fd);
    sequential_reader reader{run->source_fd, positioned, run->bitmap, f.totalblock, f.block_size, capacity, 0};
    prefetcher source(slot_bytes, prefetch_slot_count(slot_bytes), opt.read_direct_io || opt.write_direct_io,
                      [&reader](data_slot &slot) { return reader.fill(slot); });
    current_block = 0;
    while (data_slot *slot = source.next()) {
        for (slot_run &r : slot->runs) {
            char *data = slot->buf + r.offset;
            bool ended = r.error < 0;
            if (ended)
                log_read_end(true, r.end_errno, r.moved);  // the normal end of a piped source
            else if (r.error)
                settle_failed_run(run->source_fd, data, r, read_wording_copy);
            bool written;
            if (opt.blockfile) {
                uint64_t pos = r.first_block * f.block_size;
                written = write_block_file_run(&torrent, data, r.bytes, pos) == int64_t(r.bytes);
                if (!written) report_block_file_failure(pos);
            } else {
                iovec piece{data, r.bytes};
                written = place_run(target, r.first_block, r.blocks, &piece, 1, r.bytes, r.first_block,
                                    write_wording_copy);
            }
            if (ended) break;  // the end of the input: nothing more is counted
            copied_blocks.fetch_add(r.blocks, std::memory_order_relaxed);
            current_block.store(r.first_block + r.blocks, std::memory_order_relaxed);
            if (!written) report_short_copy();
        }
        source.release(slot);
    }
    if (opt.blockfile) torrent_finish(&torrent);
    if (opt.restore_raw_file && positional) truncate_raw_file(run->target_fd, f, run->bitmap);
}

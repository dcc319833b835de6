// Device to device (used blocks copied straight to the same positions on
// the target) and the domain map (a ddrescue-style listing of the used and
// free areas). Neither carries checksums.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "bitmap.h"
#include "checksum.h"
#include "device_io.h"
#include "log.h"
#include "module.h"
#include "prefetch.h"
#include "road_io.h"
#include "roads.h"
#include "run_state.h"
#include "version.h"

void device_pre_road(run_context *run) {
    int d = opt.debug;
    log_message(1, 0, 0, d, "Initiate image options - version %s\n", "0002");
    settings_from_options(&run->settings);
    log_message(1, 0, 0, d, "Initial image hdr - get Super Block from partition\n");
    log_message(1, 0, 1, d, "Reading Super Block\n");
    read_fs_info(opt.source, &run->facts);
    build_module_bitmap(run, "Calculating bitmap... Please wait... ");
    if (opt.dev_to_dev && opt.check && !run->target_is_stdout) {
        if (opt.restore_raw_file)
            check_free_space(opt.target, run->facts.device_size);
        else
            check_target_size(&run->target_fd, run->facts.device_size);
    }
    log_message(2, 0, 0, d, "check main bitmap pointer %p\n", static_cast<void *>(run->bitmap));
    log_message(0, 0, 1, d, "done!\n");
}

// After a copy onto a regular file whose last block is free, the file must
// still be as long as the device.
void truncate_to_device_size(run_context *run) {
    const fs_info &f = run->facts;
    if (!f.totalblock || qv_test_bit(f.totalblock - 1, run->bitmap, f.totalblock) == 1) return;
    if (ftruncate(run->target_fd, off_t(uint64_t(opt.offset) + f.device_size)) != 0)
        log_message(0, 1, 1, opt.debug, "ftruncate ERROR:%s\n", strerror(errno));
    log_message(0, 0, 0, opt.debug, "ftruncate:%llu\n", (unsigned long long)f.device_size);
}

// Writes one run at its place, after passing over the free blocks before it
// (zeros on the standard output, a relative seek on other targets written in
// sequence). A last block that runs past the device end is written only up
// to the device end. Returns true when every byte was written.
static bool copy_run(run_context *run, target_kind kind, const char *data, const slot_run &r, uint64_t *next_block) {
    const fs_info &f = run->facts;
    int d = opt.debug;
    if (r.first_block > *next_block &&
        !pass_over_target(&run->target_fd, kind, (r.first_block - *next_block) * f.block_size))
        log_message(0, 1, 1, d, "target seek ERROR:%s\n", strerror(errno));
    *next_block = r.first_block + r.blocks;
    uint64_t pos = r.first_block * f.block_size, bytes = r.bytes;
    if (pos < f.device_size && f.device_size < pos + bytes) bytes = f.device_size - pos;
    bool positioned = kind == target_positioned;
    if (!write_target(&run->target_fd, positioned, data, bytes, uint64_t(opt.offset) + pos)) {
        report_write_failure(r.first_block, write_wording_copy, positioned);
        return false;
    }
    if (positioned) start_writeback(run->target_fd, uint64_t(opt.offset) + pos + bytes);
    return true;
}

void device_copy_loop(run_context *run) {
    const fs_info &f = run->facts;
    int d = opt.debug;
    uint32_t capacity = buffer_capacity_of(f.block_size, opt.buffer_size);
    target_kind kind = target_kind_of(run->target_fd, run->target_is_stdout);
    current_block = 0;
    if (lseek(run->source_fd, 0, SEEK_SET) == off_t(-1))
        log_message(0, 1, 1, d, "source seek ERROR:%s\n", strerror(errno));
    if (!pass_over_target(&run->target_fd, kind, uint64_t(opt.offset)))
        log_message(0, 1, 1, d, "target seek ERROR:%s\n", strerror(errno));
    log_message(0, 0, 0, d, "Total block %llu\n", (unsigned long long)f.totalblock);
    log_message(1, 0, 0, d, "start backup data device-to-device...\n");
    uint64_t slot_bytes = prefetch_slot_bytes(uint64_t(capacity) * f.block_size);
    // A partial last block is read as far as the device goes, like the clone
    // does, so a filesystem ending inside its last block copies whole.
    used_run_reader reader{run->source_fd, run->bitmap, f.totalblock, f.block_size, f.device_size, capacity, 0};
    prefetcher source(slot_bytes, prefetch_slot_count(slot_bytes), opt.read_direct_io || opt.write_direct_io,
                      [&reader](data_slot &slot) { return reader.fill(slot); });
    uint64_t next_block = 0;
    while (data_slot *slot = source.next()) {
        for (slot_run &r : slot->runs) {
            current_block.store(r.first_block, std::memory_order_relaxed);
            char *data = slot->buf + r.offset;
            if (r.error) settle_failed_run(run->source_fd, data, r, read_wording_copy);
            bool written = copy_run(run, kind, data, r, &next_block);
            copied_blocks.fetch_add(r.blocks, std::memory_order_relaxed);
            current_block.store(r.first_block + r.blocks, std::memory_order_relaxed);
            if (!written) log_message(0, !opt.skip_write_error, 1, d, "read and write different\n");
        }
        source.release(slot);
    }
    current_block.store(f.totalblock, std::memory_order_relaxed);
    if (kind == target_stdout) {
        uint64_t end = f.totalblock * f.block_size;
        if (f.device_size > end) end = f.device_size;
        uint64_t at = next_block * f.block_size;
        if (at > f.device_size && next_block == f.totalblock) at = end;  // a cut last block
        if (at < end && !write_zeros(&run->target_fd, end - at))
            log_message(0, 1, 1, d, "write empty ERROR:%s\n", strerror(errno));
    }
    if (opt.restore_raw_file && kind == target_positioned) truncate_to_device_size(run);
}

void domain_road(run_context *run) {
    const fs_info &f = run->facts;
    int d = opt.debug;
    log_message(0, 0, 0, d, "Total block %llu\n", (unsigned long long)f.totalblock);
    log_message(1, 0, 0, d, "start writing domain log...\n");
    int fd = run->target_fd;
    dprintf(fd, "# Domain logfile created by %s v%s\n", get_program_name(), QV_VERSION);
    dprintf(fd, "# Source: %s\n", opt.source);
    dprintf(fd, "# Offset: 0x%08llX\n", (unsigned long long)opt.offset_domain);
    dprintf(fd, "# current_pos  current_status\n");
    dprintf(fd, "0x%08llX     ?\n", (unsigned long long)(f.totalblock * f.block_size + opt.offset_domain));
    dprintf(fd, "#      pos        size  status\n");
    // Walk maximal runs a word at a time rather than block by block.
    uint64_t start = 0;
    while (start < f.totalblock) {
        bool used = qv_test_bit(start, run->bitmap, f.totalblock) == 1;
        uint64_t end = bitmap_next(run->bitmap, start, f.totalblock, !used);
        if (used) copied_blocks.fetch_add(end - start, std::memory_order_relaxed);
        current_block.store(end, std::memory_order_relaxed);
        if (dprintf(fd, "0x%08llX  0x%08llX  %c\n", (unsigned long long)(start * f.block_size + opt.offset_domain),
                    (unsigned long long)((end - start) * f.block_size), used ? '+' : '?') < 0)
            log_message(0, 1, 1, d, "write domain log ERROR:%s\n", strerror(errno));
        start = end;
    }
}

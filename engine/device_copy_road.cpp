// Device to device (used blocks copied straight to the same positions on
// the target) and the domain map (a ddrescue-style listing of the used and
// free areas). Neither carries checksums.
#include <sys/uio.h>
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
    log_only(1, d, "Initiate image options - version %s\n", "0002");
    settings_from_options(&run->settings);
    log_only(1, d, "Initial image hdr - get Super Block from partition\n");
    log_screen(1, d, "Reading Super Block\n");
    read_module_facts(run, opt.source);
    build_module_bitmap(run, "Calculating bitmap... Please wait... ");
    // A copy places the blocks on the target device, which must hold them;
    // a domain map needs no room to speak of.
    if (road_of(opt.mode).target == target_existing_device && opt.check && !run->target_is_stdout) {
        if (opt.restore_raw_file)
            check_free_space(opt.target, run->facts.device_size);
        else
            check_target_size(&run->target_fd, target_bytes_needed(run->facts.device_size, opt));
    }
    log_only(2, d, "check main bitmap pointer %p\n", static_cast<void *>(run->bitmap));
    log_screen(0, d, "done!\n");
}

void device_copy_loop(run_context *run) {
    const fs_info &f = run->facts;
    int d = opt.debug;
    uint32_t capacity = buffer_capacity_of(f.block_size, opt.buffer_size);
    run_target target = run_target_on(&run->target_fd, target_kind_of(run->target_fd, run->target_is_stdout),
                                      uint64_t(opt.offset), f.block_size);
    current_block = 0;
    if (lseek(run->source_fd, 0, SEEK_SET) == off_t(-1)) log_fatal(d, "source seek ERROR:%s\n", strerror(errno));
    run_target_begin(target);
    log_only(0, d, "Total block %llu\n", (unsigned long long)f.totalblock);
    log_only(1, d, "start backup data device-to-device...\n");
    uint64_t slot_bytes = prefetch_slot_bytes(uint64_t(capacity) * f.block_size);
    // A partial last block is read as far as the device goes, like the clone
    // does, so a filesystem ending inside its last block copies whole.
    used_run_reader reader{run->source_fd, run->bitmap, f.totalblock, f.block_size, f.device_size, capacity, 0};
    prefetcher source(slot_bytes, prefetch_slot_count(slot_bytes), opt.read_direct_io || opt.write_direct_io,
                      [&reader](data_slot &slot) { return reader.fill(slot); });
    while (data_slot *slot = source.next()) {
        for (slot_run &r : slot->runs) {
            current_block.store(r.first_block, std::memory_order_relaxed);
            char *data = slot->buf + r.offset;
            if (r.error) settle_failed_run(run->source_fd, data, r, read_wording_copy);
            // A last block that runs past the device end is written only up to it.
            uint64_t bytes = run_bytes_on_device(f, r.first_block, r.blocks);
            iovec piece{data, bytes};
            bool written = place_run(target, r.first_block, r.blocks, &piece, 1, bytes, r.first_block,
                                     write_wording_copy);
            copied_blocks.fetch_add(r.blocks, std::memory_order_relaxed);
            current_block.store(r.first_block + r.blocks, std::memory_order_relaxed);
            if (!written) report_short_copy();
        }
        source.release(slot);
    }
    current_block.store(f.totalblock, std::memory_order_relaxed);
    if (target.kind == target_stdout) finish_stream_target(target, f, "write empty ERROR:%s\n");
    if (opt.restore_raw_file && target.kind == target_positioned) truncate_raw_file(run->target_fd, f, run->bitmap);
}

void domain_road(run_context *run) {
    const fs_info &f = run->facts;
    int d = opt.debug;
    log_only(0, d, "Total block %llu\n", (unsigned long long)f.totalblock);
    log_only(1, d, "start writing domain log...\n");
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
            report_image_write_error("write domain log ERROR:%s\n");
        start = end;
    }
}

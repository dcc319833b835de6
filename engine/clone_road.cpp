// The clone road: filesystem facts and used-block bitmap from the module,
// then the image header, the bitmap, and the used blocks in block order with
// a checksum after every `blocks_per_checksum` blocks, counted across runs.
// With block files the runs go to files instead, without checksums.
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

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

uint32_t buffer_capacity_of(uint32_t block_size, uint32_t buffer_size) {
    return block_size < buffer_size && block_size ? buffer_size / block_size : 1;
}

// The header records the module's facts, and the image's own reader (the
// checker, a restore) refuses facts that do not add up. Under the force
// option a module that met damaged metadata may return with some left
// unset; the device size, the one that can be, is then taken from the
// device, as far as the filesystem's blocks reach on it.
static void settle_header_facts(run_context *run) {
    fs_info &f = run->facts;
    int d = opt.debug;
    if (image_facts_valid(f)) return;
    log_fatal(d, "ERROR: the filesystem's facts make no valid image: %llu blocks of %u bytes, %llu used, on a device "
                 "of %llu bytes.\n",
              (unsigned long long)f.totalblock, f.block_size, (unsigned long long)f.usedblocks,
              (unsigned long long)f.device_size);
    uint64_t bytes = 0;
    if (!__builtin_mul_overflow(f.totalblock, uint64_t(f.block_size), &bytes))
        f.device_size = run->source_bytes && run->source_bytes < bytes ? run->source_bytes : bytes;
    if (!image_facts_valid(f)) log_fatal_always(d, "No valid image header can be made of these facts.\n");
    log_screen(0, d, "The image records a device size of %llu bytes, taken from the device.\n",
               (unsigned long long)f.device_size);
}

void clone_pre_road(run_context *run) {
    int d = opt.debug;
    image_settings &s = run->settings;
    log_only(1, d, "Initiate image options - version %s\n", "0002");
    settings_from_options(&s);
    log_only(1, d, "Initial image hdr - get Super Block from partition\n");
    log_screen(0, d, "Reading Super Block\n");
    read_module_facts(run, opt.source);
    if (s.checksum_mode != checksum_none && s.blocks_per_checksum == 0)
        s.blocks_per_checksum = buffer_capacity_of(run->facts.block_size, opt.buffer_size);
    log_only(1, d, "%u blocks per checksum\n", s.blocks_per_checksum);
    build_module_bitmap(run, "Calculating bitmap... Please wait... \n");
    if (!opt.blockfile) settle_header_facts(run);
    if (opt.check && !run->target_is_stdout && !opt.torrent_only)
        check_free_space(opt.target, image_size_estimate(run->facts, s));
    log_only(2, d, "check main bitmap pointer %p\n", static_cast<void *>(run->bitmap));
    log_only(1, d, "Writing super block and bitmap...\n");
    if (!opt.blockfile) {
        write_image_header(&run->target_fd, &opt, run->facts, s);
        write_image_bitmap(&run->target_fd, run->bitmap, &opt, run->facts, s);
    }
    log_screen(0, d, "done!\n");
}

namespace {

// What the image gets, as pieces of the read slot and of `sums` (the
// stored checksums, sized once for a whole slot so pointers into it stay
// valid): block bytes are written without being copied.
struct image_pieces {
    std::vector<iovec> list;
    std::vector<unsigned char> sums;
    size_t sums_used;
    uint64_t bytes;

    void add(const void *data, size_t n) {
        bytes += n;
        if (!list.empty() && static_cast<char *>(list.back().iov_base) + list.back().iov_len == data) {
            list.back().iov_len += n;
            return;
        }
        list.push_back(iovec{const_cast<void *>(data), n});
    }
};

// Feeds one run's blocks to the checksum and lists what the image gets:
// the blocks and, at every group end, the stored checksum. Returns the
// checksum bytes added.
size_t pack_run(checksum_groups &cs, const char *data, uint64_t n, uint32_t block_size, image_pieces &out) {
    size_t before = out.sums_used;
    for (uint64_t i = 0; i < n;) {
        uint64_t take = cs.feed(data + i * block_size, n - i, block_size);
        out.add(data + i * block_size, take * block_size);
        i += take;
        if (!cs.complete()) continue;
        unsigned char *slot = out.sums.data() + out.sums_used;
        memcpy(slot, cs.end_group(), cs.s.checksum_size);
        out.sums_used += cs.s.checksum_size;
        out.add(slot, cs.s.checksum_size);
    }
    return out.sums_used - before;
}

// The check after every run: what was read (plus the checksums it added to
// the image) must be what was written.
void check_read_and_written(int64_t read_count, int64_t written, int64_t checksum_bytes) {
    if (read_count + checksum_bytes != written)
        log_fatal(opt.debug, "read(%i) and write(%i) different\n", int(read_count), int(written));
}

}  // namespace

void clone_data_stream(run_context *run) {
    const fs_info &f = run->facts;
    const image_settings &s = run->settings;
    int d = opt.debug;
    uint32_t capacity = buffer_capacity_of(f.block_size, opt.buffer_size);
    log_only(1, d, "#\nBuffer capacity = %u, Blocks per cs = %u\n#\n", capacity, s.blocks_per_checksum);
    if (lseek(run->source_fd, 0, SEEK_SET) == off_t(-1)) log_fatal(d, "source seek ERROR:%s\n", strerror(errno));
    log_only(0, d, "Total block %llu\n", (unsigned long long)f.totalblock);
    log_only(1, d, "start backup data...\n");
    checksum_groups cs{};
    cs.start(s, true);
    torrent_state torrent{};
    if (opt.blockfile) torrent_open(&torrent, opt.target, f.block_size, f.totalblock);

    uint64_t slot_bytes = prefetch_slot_bytes(uint64_t(capacity) * f.block_size);
    used_run_reader reader{run->source_fd, run->bitmap, f.totalblock, f.block_size, f.device_size, capacity, 0};
    prefetcher source(slot_bytes, prefetch_slot_count(slot_bytes), opt.read_direct_io,
                      [&reader](data_slot &slot) { return reader.fill(slot); });
    image_pieces out{};
    if (s.blocks_per_checksum)
        out.sums.resize((slot_bytes / f.block_size / s.blocks_per_checksum + 2) * s.checksum_size);
    uint64_t written_end = image_head_bytes, writeback_started = 0, writeback_previous = 0;
    // Writes what the runs taken so far put into the image.
    auto flush = [&]() {
        if (out.list.empty()) return;
        if (!writev_all(run->target_fd, out.list.data(), out.list.size()))
            report_image_write_error("image write ERROR:%s\n");
        written_end += out.bytes;
        start_writeback(run->target_fd, written_end, &writeback_started, &writeback_previous);
        out.list.clear();
        out.sums_used = 0;
        out.bytes = 0;
    };
    current_block = 0;
    while (data_slot *slot = source.next()) {
        for (slot_run &r : slot->runs) {
            current_block.store(r.first_block, std::memory_order_relaxed);
            char *data = slot->buf + r.offset;
            // What the read gave: the run, or under the force option the
            // result of a read that failed (-1) or met the end (0).
            int64_t read_count = int64_t(r.bytes);
            if (r.error) {
                // Everything before the failed run is out before it is reported.
                flush();
                if (!settle_failed_run(run->source_fd, data, r, read_wording_clone)) read_count = r.error < 0 ? 0 : -1;
            }
            log_only(2, d, "blocks_read = %i\n", int(r.blocks));
            uint64_t pos = r.first_block * f.block_size;
            if (opt.blockfile) {
                int64_t written = write_block_file_run(&torrent, data, r.bytes, pos);
                if (written != int64_t(r.bytes)) report_block_file_failure(pos);
                check_read_and_written(read_count, written, 0);
            } else {
                int64_t sums = int64_t(pack_run(cs, data, r.blocks, f.block_size, out));
                // The image gets the whole run: a failed write of it is fatal on its own.
                check_read_and_written(read_count, int64_t(r.bytes) + sums, sums);
            }
            copied_blocks.fetch_add(r.blocks, std::memory_order_relaxed);
            log_only(2, d, "copied = %lld\n", (long long)copied_blocks.load(std::memory_order_relaxed));
            current_block.store(r.first_block + r.blocks, std::memory_order_relaxed);
        }
        flush();
        source.release(slot);
    }
    current_block.store(f.totalblock, std::memory_order_relaxed);
    if (opt.blockfile) {
        torrent_finish(&torrent);
    } else if (cs.group != 0) {
        log_only(1, d, "Write the checksum for the latest blocks. size = %i\n", int(s.checksum_size));
        const unsigned char *sum = cs.final();
        log_checksum_code(3, "checksum_code", sum, s.checksum_size);
        iovec piece{const_cast<unsigned char *>(sum), s.checksum_size};
        if (!writev_all(run->target_fd, &piece, 1)) report_image_write_error("image write ERROR:%s\n");
    }
}

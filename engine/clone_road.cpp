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

void clone_pre_road(run_context *run) {
    int d = opt.debug;
    image_settings &s = run->settings;
    log_message(1, 0, 0, d, "Initiate image options - version %s\n", "0002");
    settings_from_options(&s);
    log_message(1, 0, 0, d, "Initial image hdr - get Super Block from partition\n");
    log_message(0, 0, 1, d, "Reading Super Block\n");
    read_fs_info(opt.source, &run->facts);
    if (s.checksum_mode != checksum_none && s.blocks_per_checksum == 0)
        s.blocks_per_checksum = buffer_capacity_of(run->facts.block_size, opt.buffer_size);
    log_message(1, 0, 0, d, "%u blocks per checksum\n", s.blocks_per_checksum);
    build_module_bitmap(run, "Calculating bitmap... Please wait... \n");
    if (opt.check && !run->target_is_stdout && !opt.torrent_only)
        check_free_space(opt.target, image_size_estimate(run->facts, s));
    log_message(2, 0, 0, d, "check main bitmap pointer %p\n", static_cast<void *>(run->bitmap));
    log_message(1, 0, 0, d, "Writing super block and bitmap...\n");
    if (!opt.blockfile) {
        write_image_header(&run->target_fd, &opt, run->facts, s);
        write_image_bitmap(&run->target_fd, run->bitmap, &opt, run->facts, s);
    }
    log_message(0, 0, 1, d, "done!\n");
}

namespace {

// The checksum state of the data stream: a group runs on across runs and
// slots; every finished group's checksum goes into `sums` (sized once for a
// whole slot, so pointers into it stay valid) and is written between the
// blocks without copying them.
struct stream_checksum {
    const image_settings *s;
    unsigned char running[checksum_max_size];
    uint32_t group;
    std::vector<unsigned char> sums;
};

void log_checksum_code(const unsigned char *sum, uint32_t size) {
    if (opt.debug < 3) return;
    char *hex = checksum_to_hex(sum, size);
    log_message(3, 0, 0, opt.debug, "checksum_code = %s \n", hex ? hex : "");
    free(hex);
}

void add_piece(std::vector<iovec> &pieces, const char *data, size_t bytes) {
    if (!pieces.empty() && static_cast<char *>(pieces.back().iov_base) + pieces.back().iov_len == data) {
        pieces.back().iov_len += bytes;
        return;
    }
    pieces.push_back(iovec{const_cast<char *>(data), bytes});
}

// Feeds one run's blocks to the checksum and lists what the image gets:
// block bytes and, at every group end, the stored checksum.
void pack_run(stream_checksum &cs, const char *data, uint64_t n, uint32_t block_size, std::vector<iovec> &pieces,
              size_t *checksum_bytes) {
    const image_settings &s = *cs.s;
    if (!s.blocks_per_checksum) {
        add_piece(pieces, data, n * block_size);
        return;
    }
    for (uint64_t i = 0; i < n;) {
        // Blocks up to the end of the current group go in one step.
        uint64_t take = s.blocks_per_checksum - cs.group;
        if (take > n - i) take = n - i;
        const char *first = data + i * block_size;
        checksum_update(cs.running, first, int64_t(take * block_size));
        add_piece(pieces, first, take * block_size);
        i += take;
        cs.group += uint32_t(take);
        if (cs.group != s.blocks_per_checksum) continue;
        checksum_final(cs.running);
        log_checksum_code(cs.running, s.checksum_size);
        size_t at = *checksum_bytes;
        memcpy(cs.sums.data() + at, cs.running, s.checksum_size);
        *checksum_bytes += s.checksum_size;
        pieces.push_back(iovec{cs.sums.data() + at, s.checksum_size});
        if (s.reseed_checksum) checksum_init(s.checksum_mode, cs.running, opt.debug);
        cs.group = 0;
    }
}

// The check after every run: what was read (plus the checksums it added to
// the image) must be what was written.
void check_read_and_written(int64_t read_count, int64_t written, int64_t checksum_bytes) {
    if (read_count + checksum_bytes != written)
        log_message(0, 1, 1, opt.debug, "read(%i) and write(%i) different\n", int(read_count), int(written));
}

void write_block_file_run(torrent_state *torrent, const char *data, const slot_run &run, uint32_t block_size,
                          int64_t read_count) {
    uint64_t pos = run.first_block * block_size;
    torrent_add_run(torrent, pos, data, run.bytes);
    int64_t w = opt.torrent_only ? int64_t(run.bytes) : write_block_file(opt.target, data, run.bytes, pos, &opt);
    check_read_and_written(read_count, w, 0);
}

}  // namespace

void clone_data_stream(run_context *run) {
    const fs_info &f = run->facts;
    const image_settings &s = run->settings;
    int d = opt.debug;
    uint32_t capacity = buffer_capacity_of(f.block_size, opt.buffer_size);
    log_message(1, 0, 0, d, "#\nBuffer capacity = %u, Blocks per cs = %u\n#\n", capacity, s.blocks_per_checksum);
    if (lseek(run->source_fd, 0, SEEK_SET) == off_t(-1))
        log_message(0, 1, 1, d, "source seek ERROR:%s\n", strerror(errno));
    log_message(0, 0, 0, d, "Total block %llu\n", (unsigned long long)f.totalblock);
    log_message(1, 0, 0, d, "start backup data...\n");
    stream_checksum cs{};
    cs.s = &s;
    checksum_init(s.checksum_mode, cs.running, d);
    torrent_state torrent{};
    if (opt.blockfile) torrent_open(&torrent, opt.target, f.block_size, f.totalblock);

    uint64_t run_bytes = uint64_t(capacity) * f.block_size;
    uint64_t slot_bytes = prefetch_slot_bytes(run_bytes);
    used_run_reader reader{run->source_fd, run->bitmap, f.totalblock, f.block_size, f.device_size, capacity, 0};
    prefetcher source(slot_bytes, prefetch_slot_count(slot_bytes), opt.read_direct_io,
                      [&reader](data_slot &slot) { return reader.fill(slot); });
    if (s.blocks_per_checksum)
        cs.sums.resize((slot_bytes / f.block_size / s.blocks_per_checksum + 2) * s.checksum_size);
    std::vector<iovec> pieces;
    size_t checksum_bytes = 0;
    uint64_t written_end = image_head_bytes;
    // Writes what the runs taken so far put into the image.
    auto flush = [&]() {
        if (pieces.empty()) return;
        uint64_t bytes = 0;
        for (const iovec &v : pieces) bytes += v.iov_len;
        bool ok = writev_all(run->target_fd, pieces.data(), pieces.size());
        if (!ok) log_message(0, 1, 1, d, "image write ERROR:%s\n", strerror(errno));
        written_end += bytes;
        start_writeback(run->target_fd, written_end);
        pieces.clear();
        checksum_bytes = 0;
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
                settle_failed_run(run->source_fd, data, r, read_wording_clone);
                if (!(r.error == EIO && opt.rescue)) read_count = r.error < 0 ? 0 : -1;
            }
            log_message(2, 0, 0, d, "blocks_read = %i\n", int(r.blocks));
            if (opt.blockfile) {
                write_block_file_run(&torrent, data, r, f.block_size, read_count);
            } else {
                size_t before = checksum_bytes;
                pack_run(cs, data, r.blocks, f.block_size, pieces, &checksum_bytes);
                int64_t sums = int64_t(checksum_bytes - before);
                // The image gets the whole run: a failed write of it is fatal on its own.
                check_read_and_written(read_count, int64_t(r.bytes) + sums, sums);
            }
            copied_blocks.fetch_add(r.blocks, std::memory_order_relaxed);
            log_message(2, 0, 0, d, "copied = %lld\n", (long long)copied_blocks.load(std::memory_order_relaxed));
            current_block.store(r.first_block + r.blocks, std::memory_order_relaxed);
        }
        flush();
        source.release(slot);
    }
    current_block.store(f.totalblock, std::memory_order_relaxed);
    if (opt.blockfile) {
        torrent_finish(&torrent);
    } else if (cs.group != 0) {
        log_message(1, 0, 0, d, "Write the checksum for the latest blocks. size = %i\n", int(s.checksum_size));
        checksum_final(cs.running);
        log_checksum_code(cs.running, s.checksum_size);
        if (!write_target(&run->target_fd, false, reinterpret_cast<char *>(cs.running), s.checksum_size, 0))
            log_message(0, 1, 1, d, "image write ERROR:%s\n", strerror(errno));
    }
}

// The restore road (and the image checker, which runs it without writing):
// image header and bitmap, then the data stream in chunks, every checksum
// group verified before its blocks are written at their own positions.
// Seekable targets are written at absolute positions (-E offset plus block
// position), so a skipped write error never shifts later blocks.
#include <sys/stat.h>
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
#include "prefetch.h"
#include "road_io.h"
#include "roads.h"
#include "run_state.h"

// A trailing checksum follows the last blocks whenever the used count is
// not a multiple of the group.
static bool has_trailing_checksum(const image_settings &s, uint64_t used) {
    return s.checksum_mode != checksum_none && s.blocks_per_checksum && used % s.blocks_per_checksum;
}

// An image file must end where the data stream its header and bitmap
// declare ends. Bytes after it mean a header or bitmap that does not match
// the data (an edited group size or bitmap would restore every block after
// the first misplaced checksum shifted); a file that ends early is found by
// the reads, at the block where it ends.
static void check_image_length(run_context *run, uint64_t used) {
    struct stat st;
    if (fstat(run->source_fd, &st) != 0 || !S_ISREG(st.st_mode)) return;
    off_t pos = lseek(run->source_fd, 0, SEEK_CUR);
    if (pos < 0) return;
    const fs_info &f = run->facts;
    const image_settings &s = run->settings;
    uint64_t data = 0;
    if (__builtin_mul_overflow(used, uint64_t(f.block_size), &data)) return;  // refused by the header checks
    uint64_t declared = stream_bytes(0, used, f.block_size, &s);
    if (has_trailing_checksum(s, used)) declared += s.checksum_size;
    uint64_t remaining = uint64_t(st.st_size) > uint64_t(pos) ? uint64_t(st.st_size) - uint64_t(pos) : 0;
    if (remaining > declared)
        log_fatal(opt.debug, "Invalid image: %llu bytes follow the data stream that the header and bitmap declare.\n",
                  (unsigned long long)(remaining - declared));
}

void restore_pre_road(run_context *run) {
    int d = opt.debug;
    log_only(1, d, "restore image hdr - get information from image file\n");
    log_screen(1, d, "Reading Super Block\n");
    read_image_header(&run->source_fd, &opt, &run->head, &run->facts, &run->settings);
    opt.checksum_mode = run->settings.checksum_mode;
    // A stored checksum wider than any mode's cannot be compared with the
    // computed one: the force option cannot go on past that header check.
    if (run->settings.checksum_size > checksum_max_size) log_fail_exit();
    // An image file too short for its bitmap holds nothing to restore; the
    // force option cannot go on from there.
    if (!check_image_bitmap_size(&run->source_fd, &opt, &run->facts, &run->settings)) log_fail_exit();
    alloc_run_bitmap(run);
    log_screen(0, d, "Calculating bitmap... Please wait...\n");
    read_image_bitmap(&run->source_fd, run->bitmap, opt, run->facts, run->settings);
    check_image_length(run, bitmap_count_set(run->bitmap, run->facts.totalblock));
    // The checker opens no target, so nothing of it is checked.
    if (road_of(opt.mode).target != target_nothing && !run->target_is_stdout) {
        if (opt.restore_raw_file)
            check_free_space(opt.target, run->facts.device_size);
        else if (opt.check && !opt.blockfile)
            check_target_size(&run->target_fd, target_bytes_needed(run->facts.device_size, opt));
        else if (opt.blockfile && !opt.torrent_only)
            check_free_space(opt.target, uint64_t(run->facts.block_size) * run->facts.usedblocks);
    }
    log_only(2, d, "check main bitmap pointer %p\n", static_cast<void *>(run->bitmap));
    log_screen(0, d, "done!\n");
}

namespace {

// What the loop needs to verify and place the chunks.
struct restore_state {
    run_context *run;
    uint32_t block_size;
    checksum_groups cs;
    bool writes;  // a target descriptor is written (not the checker, not block files)
    bool gather;  // blocks are copied into an aligned buffer (direct I/O, block files)
    run_target target;
    uint64_t position;  // the block after the last run placed
    std::vector<const char *> block_data;
    std::vector<iovec> pieces;
    char *gathered;
    torrent_state torrent;
};

// The block_id of a checksum error is the position reached on the target
// plus the block's index in the chunk, the number this message carries;
// the blank after its line feed is part of the message. Under the force
// option the run goes on with the data as read, and is counted a failure.
void report_checksum_error(uint64_t block_id) {
    checksum_errors.fetch_add(1);
    log_fatal(opt.debug, "checksum error, block_id=%llu...\n ", (unsigned long long)block_id);
}

// Verifies the chunk's n blocks group by group and notes where each block
// lies in the chunk. Returns the offset of the first byte after the last
// block. Nothing of a chunk is written before all of it is verified.
uint64_t verify_chunk(restore_state &st, const char *chunk, uint64_t n) {
    uint32_t sum_size = st.cs.s.checksum_size;
    st.block_data.resize(n);
    uint64_t at = 0;
    for (uint64_t i = 0; i < n;) {
        uint64_t take = st.cs.feed(chunk + at, n - i, st.block_size);
        for (uint64_t k = 0; k < take; k++) st.block_data[i + k] = chunk + at + k * st.block_size;
        at += take * st.block_size;
        i += take;
        if (!st.cs.complete()) continue;
        const unsigned char *stored = reinterpret_cast<const unsigned char *>(chunk + at);
        if (const unsigned char *sum = st.cs.end_group()) {
            log_checksum_code(3, "checksum_code.orig", stored, sum_size);
            if (memcmp(sum, stored, sum_size) != 0) report_checksum_error(st.position + i - 1);
        }
        at += sum_size;
    }
    return at;
}

void verify_trailing_group(restore_state &st, const char *stored_bytes, uint64_t n) {
    uint32_t sum_size = st.cs.s.checksum_size;
    log_only(1, opt.debug, "check latest chunk's checksum covering %u blocks\n", st.cs.group);
    const unsigned char *sum = st.cs.final();
    const unsigned char *stored = reinterpret_cast<const unsigned char *>(stored_bytes);
    if (memcmp(sum, stored, sum_size) == 0) return;
    log_checksum_code(1, "checksum_code", sum, sum_size);
    log_checksum_code(1, "checksum_code.orig", stored, sum_size);
    report_checksum_error(st.position + n);
}

// Places one run of used blocks (chunk indexes k .. k+r-1, target block
// `first`), cut at the device end when the image's last block is partial.
void place_chunk_run(restore_state &st, uint64_t first, uint64_t k, uint64_t r) {
    const fs_info &f = st.run->facts;
    uint64_t bytes = run_bytes_on_device(f, first, r);
    // A failed write names the run's first block plus its index in the
    // chunk, the number this message carries.
    uint64_t report_block = first + k;
    st.pieces.clear();
    if (st.gather) {
        for (uint64_t i = 0; i < r; i++) memcpy(st.gathered + i * st.block_size, st.block_data[k + i], st.block_size);
        if (opt.blockfile) {
            uint64_t whole = r * st.block_size;
            if (write_block_file_run(&st.torrent, st.gathered, whole, first * st.block_size) != int64_t(whole))
                report_write_failure(report_block, write_wording_restore, true);
            return;
        }
        st.pieces.push_back(iovec{st.gathered, bytes});
    } else {
        uint64_t left = bytes;
        for (uint64_t i = 0; i < r && left; i++) {
            const char *data = st.block_data[k + i];
            uint64_t piece = left < st.block_size ? left : st.block_size;
            iovec *last = st.pieces.empty() ? nullptr : &st.pieces.back();
            if (last && static_cast<char *>(last->iov_base) + last->iov_len == data)
                last->iov_len += piece;
            else
                st.pieces.push_back(iovec{const_cast<char *>(data), piece});
            left -= piece;
        }
    }
    place_run(st.target, first, r, st.pieces.data(), st.pieces.size(), bytes, report_block, write_wording_restore);
}

// Places the chunk's n blocks on the target, run by run, passing over free
// blocks (zeros on a stream). The checker only walks the bitmap.
void write_chunk(restore_state &st, uint64_t n) {
    const fs_info &f = st.run->facts;
    uint64_t k = 0;
    while (k < n) {
        uint64_t used = bitmap_next(st.run->bitmap, st.position, f.totalblock, true);
        st.position = used;
        if (used >= f.totalblock) break;
        uint64_t end = bitmap_next(st.run->bitmap, used, f.totalblock, false);
        uint64_t r = end - used < n - k ? end - used : n - k;
        if (st.writes || opt.blockfile) place_chunk_run(st, used, k, r);
        st.position = used + r;
        current_block.store(st.position, std::memory_order_relaxed);
        copied_blocks.fetch_add(r, std::memory_order_relaxed);
        k += r;
    }
}

// The reader's side: the data stream in chunks of `capacity` blocks with
// their checksums, read strictly in sequence (the source may be a pipe).
struct chunk_reader {
    int fd;
    const image_settings *s;
    uint32_t block_size;
    uint64_t capacity;
    uint64_t used;
    bool has_trailing;
    uint64_t taken;
    bool fill(data_slot &slot) {
        while (taken < used) {
            uint64_t n = taken + capacity < used ? capacity : used - taken;
            uint64_t bytes = stream_bytes(taken, n, block_size, s);
            if (taken + n == used && has_trailing) bytes += s->checksum_size;
            if (bytes > slot.capacity - slot.used) return true;  // next slot
            slot_run run{taken, n, slot.used, bytes, 0, 0, 0};
            errno = 0;
            record_read(run, read_all(fd, slot.buf + slot.used, bytes, &run.moved), bytes);
            slot.runs.push_back(run);
            if (run.error) return false;  // nothing after a failed read
            slot.used += bytes;
            taken += n;
        }
        return false;
    }
};

// A stream (a pipe or socket) must end with the data its header and bitmap
// declare; what follows means they do not match the data (see
// check_image_length). Files are measured before the loop; a device holds
// more than its image anyway.
void check_stream_ends(int fd) {
    struct stat st;
    if (fstat(fd, &st) != 0 || !(S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode))) return;
    char extra;
    if (read_all(fd, &extra, 1, nullptr) == 1)
        log_fatal(opt.debug, "Invalid image: more data follows the data stream that the header and bitmap declare.\n");
}

}  // namespace

void restore_data_loop(run_context *run) {
    const fs_info &f = run->facts;
    const image_settings &s = run->settings;
    int d = opt.debug;
    restore_state st{};
    st.run = run;
    st.block_size = f.block_size;
    st.writes = road_of(opt.mode).target != target_nothing && !opt.blockfile;
    st.target = run_target_on(&run->target_fd, target_kind_of(run->target_fd, run->target_is_stdout),
                              uint64_t(opt.offset), f.block_size);
    st.gather = opt.blockfile || (st.writes && opt.write_direct_io);

    uint32_t capacity = buffer_capacity_of(f.block_size, opt.buffer_size);
    log_only(1, d, "#\nBuffer capacity = %u, Blocks per cs = %u\n#\n", capacity, s.blocks_per_checksum);
    uint64_t used = bitmap_count_set(run->bitmap, f.totalblock);
    if (used != f.usedblocks) log_only(1, d, "info: fixed used blocks count\n");
    st.gathered = st.gather ? alloc_road_buffer(uint64_t(capacity) * f.block_size, true) : nullptr;
    if (st.writes) run_target_begin(st.target);
    log_only(1, d, "start restore data...\n");
    st.cs.start(s, !opt.ignore_crc);
    if (opt.blockfile) torrent_open(&st.torrent, opt.target, f.block_size, f.totalblock);

    // The trailing checksum is always read, and verified unless -i.
    bool has_trailing = has_trailing_checksum(s, used);
    uint64_t chunk_bytes = stream_bytes(0, capacity, f.block_size, &s) + 2 * uint64_t(s.checksum_size);
    chunk_reader reader{run->source_fd, &s, f.block_size, capacity, used, has_trailing, 0};
    uint64_t slot_bytes = prefetch_slot_bytes(chunk_bytes);
    prefetcher source(slot_bytes, prefetch_slot_count(slot_bytes), false,
                      [&reader](data_slot &slot) { return reader.fill(slot); });
    copied_blocks = 0;
    current_block = 0;
    bool complete = true;
    while (data_slot *slot = source.next()) {
        for (const slot_run &chunk : slot->runs) {
            uint64_t n = chunk.blocks;
            bool last = chunk.first_block + n == used;
            log_only(1, d, "blocks_read = %d and copied = %lld\n", int(n), (long long)chunk.first_block);
            if (last && has_trailing) log_only(1, d, "# PARTIAL CHUNK\n");
            log_only(1, d, "read more: ");
            if (chunk.error) {
                settle_failed_run(run->source_fd, nullptr, chunk, read_wording_image);
                complete = false;
                break;  // under the force option: restore what came before
            }
            const char *data = slot->buf + chunk.offset;
            uint64_t after = verify_chunk(st, data, n);
            if (last && has_trailing && !opt.ignore_crc) verify_trailing_group(st, data + after, n);
            write_chunk(st, n);
        }
        source.release(slot);
    }
    if (complete) check_stream_ends(run->source_fd);
    if (opt.blockfile) torrent_finish(&st.torrent);
    free_road_buffer(st.gathered);
    if (st.writes && st.target.kind == target_stdout) finish_stream_target(st.target, f, "target seek ERROR:%s\n");
    if (st.writes && opt.restore_raw_file && st.target.kind == target_positioned)
        truncate_raw_file(run->target_fd, f, run->bitmap);
}

void check_road(run_context *run) {
    if (run->settings.checksum_mode == checksum_none && strcmp(opt.source, "-") != 0)
        check_length_test(run);
    else
        restore_data_loop(run);
}

void check_length_test(run_context *run) {
    const fs_info &f = run->facts;
    // An image without used blocks has no data to be short of.
    if (f.usedblocks == 0) return;
    char *block = alloc_road_buffer(f.block_size, false);
    uint64_t skip = (f.usedblocks - 1) * f.block_size;
    while (skip) {
        uint64_t step = skip > 0x7FFFFFFF ? 0x7FFFFFFF : skip;
        if (lseek(run->source_fd, off_t(step), SEEK_CUR) == off_t(-1)) {
            log_fatal(opt.debug, "source seek ERROR: %s\n", strerror(errno));
            break;
        }
        skip -= step;
    }
    if (io_all(&run->source_fd, block, f.block_size, 0, &opt) < int64_t(f.block_size))
        log_fatal(opt.debug, "ERROR: source image too short\n");
    free_road_buffer(block);
}

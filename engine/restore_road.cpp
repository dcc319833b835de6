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

void restore_pre_road(run_context *run) {
    int d = opt.debug;
    log_message(1, 0, 0, d, "restore image hdr - get information from image file\n");
    log_message(1, 0, 1, d, "Reading Super Block\n");
    read_image_header(&run->source_fd, &opt, &run->head, &run->facts, &run->settings);
    opt.checksum_mode = run->settings.checksum_mode;
    // A stored checksum wider than any mode's cannot be compared with the
    // computed one: the force option cannot go on past that header check.
    if (run->settings.checksum_size > checksum_max_size) log_fail_exit();
    // An image file too short for its bitmap holds nothing to restore; the
    // force option cannot go on from there.
    if (!check_image_bitmap_size(&run->source_fd, &opt, &run->facts, &run->settings)) log_fail_exit();
    alloc_run_bitmap(run);
    log_message(0, 0, 1, d, "Calculating bitmap... Please wait...\n");
    read_image_bitmap(&run->source_fd, run->bitmap, opt, run->facts, run->settings);
    if (!opt.chkimg && !run->target_is_stdout) {
        if (opt.restore_raw_file)
            check_free_space(opt.target, run->facts.device_size);
        else if (opt.check && !opt.blockfile)
            check_target_size(&run->target_fd, run->facts.device_size);
        else if (opt.blockfile && !opt.torrent_only)
            check_free_space(opt.target, uint64_t(run->facts.block_size) * run->facts.usedblocks);
    }
    log_message(2, 0, 0, d, "check main bitmap pointer %p\n", static_cast<void *>(run->bitmap));
    log_message(0, 0, 1, d, "done!\n");
}

namespace {

// What the loop needs to verify and place the chunks.
struct restore_state {
    run_context *run;
    uint32_t block_size;
    image_settings s;
    target_kind kind;
    bool positional;  // target written at absolute positions
    bool writes;      // false for the checker and block-file runs
    bool copy_blocks; // gather blocks into an aligned buffer (direct I/O, block files)
    unsigned char checksum[checksum_max_size];
    uint32_t group;
    uint64_t position;  // target position reached: the block after the last run placed
    std::vector<const char *> block_data;
    std::vector<iovec> pieces;
    char *gathered;
    torrent_state torrent;
};

void log_checksums(int level, const unsigned char *computed, const unsigned char *stored, uint32_t size) {
    if (opt.debug < level) return;
    char *a = checksum_to_hex(computed, size), *b = checksum_to_hex(stored, size);
    log_message(level, 0, 0, opt.debug, "checksum_code = %s \n", a ? a : "");
    log_message(level, 0, 0, opt.debug, "checksum_code.orig = %s \n", b ? b : "");
    free(a);
    free(b);
}

// Verifies the chunk's n blocks group by group and notes where each block
// lies in the chunk. Returns the offset of the first byte after the last
// block. Nothing of a chunk is written before all of it is verified.
uint64_t verify_chunk(restore_state &st, const char *chunk, uint64_t n) {
    const image_settings &s = st.s;
    st.block_data.resize(n);
    uint64_t at = 0;
    for (uint64_t i = 0; i < n;) {
        uint64_t take = n - i;
        if (s.blocks_per_checksum && take > s.blocks_per_checksum - st.group) take = s.blocks_per_checksum - st.group;
        for (uint64_t k = 0; k < take; k++) st.block_data[i + k] = chunk + at + k * st.block_size;
        if (!opt.ignore_crc) checksum_update(st.checksum, chunk + at, int64_t(take * st.block_size));
        at += take * st.block_size;
        i += take;
        if (!s.blocks_per_checksum) continue;
        st.group += uint32_t(take);
        if (st.group != s.blocks_per_checksum) continue;
        if (!opt.ignore_crc) {
            checksum_final(st.checksum);
            const unsigned char *stored = reinterpret_cast<const unsigned char *>(chunk + at);
            log_checksums(3, st.checksum, stored, s.checksum_size);
            if (memcmp(st.checksum, stored, s.checksum_size) != 0)
                log_message(0, 1, 1, opt.debug, "checksum error, block_id=%llu...\n ",
                            (unsigned long long)(st.position + i - 1));
            if (s.reseed_checksum) checksum_init(s.checksum_mode, st.checksum, opt.debug);
        }
        at += s.checksum_size;
        st.group = 0;
    }
    return at;
}

void verify_trailing_group(restore_state &st, const char *stored, uint64_t n) {
    log_message(1, 0, 0, opt.debug, "check latest chunk's checksum covering %u blocks\n", st.group);
    checksum_final(st.checksum);
    const unsigned char *want = reinterpret_cast<const unsigned char *>(stored);
    if (memcmp(st.checksum, want, st.s.checksum_size) == 0) return;
    log_checksums(1, st.checksum, want, st.s.checksum_size);
    log_message(0, 1, 1, opt.debug, "checksum error, block_id=%llu...\n ", (unsigned long long)(st.position + n));
}

// Places one run of used blocks (chunk indexes k .. k+r-1, target block
// `first`), cut at the device end when the image's last block is partial.
void write_run(restore_state &st, uint64_t first, uint64_t k, uint64_t r) {
    const fs_info &f = st.run->facts;
    uint64_t pos = first * st.block_size, bytes = r * st.block_size;
    if (pos < f.device_size && f.device_size < pos + bytes) bytes = f.device_size - pos;
    bool ok;
    if (st.copy_blocks) {
        for (uint64_t i = 0; i < r; i++)
            memcpy(st.gathered + i * st.block_size, st.block_data[k + i], st.block_size);
        if (opt.blockfile) {
            torrent_add_run(&st.torrent, pos, st.gathered, r * st.block_size);
            if (!opt.torrent_only &&
                write_block_file(opt.target, st.gathered, r * st.block_size, pos, &opt) != int64_t(r * st.block_size))
                report_write_failure(first + k, write_wording_restore, true);
            return;
        }
        ok = write_target(&st.run->target_fd, st.positional, st.gathered, bytes, uint64_t(opt.offset) + pos);
    } else {
        st.pieces.clear();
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
        errno = 0;
        ok = st.positional ? pwritev_all(st.run->target_fd, st.pieces.data(), st.pieces.size(), uint64_t(opt.offset) + pos)
                           : writev_all(st.run->target_fd, st.pieces.data(), st.pieces.size());
    }
    if (ok) {
        if (st.positional) start_writeback(st.run->target_fd, uint64_t(opt.offset) + pos + bytes);
        return;
    }
    report_write_failure(first + k, write_wording_restore, st.positional);
}

// Places the chunk's n blocks on the target, run by run, passing over free
// blocks (zeros on a stream).
void write_chunk(restore_state &st, uint64_t n) {
    const fs_info &f = st.run->facts;
    uint64_t k = 0;
    while (k < n) {
        uint64_t used = bitmap_next(st.run->bitmap, st.position, f.totalblock, true);
        if (st.writes && used > st.position &&
            !pass_over_target(&st.run->target_fd, st.kind, (used - st.position) * st.block_size))
            log_message(0, 1, 1, opt.debug, "target seek ERROR:%s\n", strerror(errno));
        st.position = used;
        if (used >= f.totalblock) break;
        uint64_t end = bitmap_next(st.run->bitmap, used, f.totalblock, false);
        uint64_t r = end - used < n - k ? end - used : n - k;
        if (st.writes || opt.blockfile) write_run(st, used, k, r);
        st.position = used + r;
        current_block.store(st.position, std::memory_order_relaxed);
        copied_blocks.fetch_add(r, std::memory_order_relaxed);
        k += r;
    }
}

// A stream target carries the whole device: zeros after the last used block
// up to the end of the last block, then up to the device size.
void finish_stream_target(restore_state &st) {
    const fs_info &f = st.run->facts;
    uint64_t cur = st.position;
    bool ok = true;
    if (cur < f.totalblock) {
        ok = write_zeros(&st.run->target_fd, (f.totalblock - cur) * st.block_size);
        cur = f.totalblock;
    }
    // A used last block was cut at device_size, so nothing more follows it.
    if (ok && cur * st.block_size < f.device_size)
        ok = write_zeros(&st.run->target_fd, f.device_size - cur * st.block_size);
    if (!ok) log_message(0, 1, 1, opt.debug, "target seek ERROR:%s\n", strerror(errno));
}

void truncate_raw_file(restore_state &st) {
    const fs_info &f = st.run->facts;
    if (!f.totalblock || qv_test_bit(f.totalblock - 1, st.run->bitmap, f.totalblock) == 1) return;
    // The data was placed after the -E offset, so the file ends there too.
    uint64_t size = uint64_t(opt.offset) + f.device_size;
    if (ftruncate(st.run->target_fd, off_t(size)) != 0)
        log_message(0, 1, 1, opt.debug, "ftruncate ERROR:%s\n", strerror(errno));
    log_message(0, 0, 0, opt.debug, "ftruncate:%llu\n", (unsigned long long)f.device_size);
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
            int64_t got = read_all(fd, slot.buf + slot.used, bytes, &run.moved);
            if (got != int64_t(bytes)) {
                if (got == 0) {
                    run.error = -1;
                    run.end_errno = errno;
                } else {
                    run.error = errno;
                }
                slot.runs.push_back(run);
                return false;  // nothing after a failed read
            }
            slot.runs.push_back(run);
            slot.used += bytes;
            taken += n;
        }
        return false;
    }
};

}  // namespace

void restore_data_loop(run_context *run) {
    const fs_info &f = run->facts;
    int d = opt.debug;
    restore_state st{};
    st.run = run;
    st.block_size = f.block_size;
    st.s = run->settings;
    st.writes = !opt.chkimg && !opt.blockfile;
    st.kind = target_kind_of(run->target_fd, run->target_is_stdout);
    st.positional = st.writes && st.kind == target_positioned;
    st.copy_blocks = opt.blockfile || (st.writes && opt.write_direct_io);
    const image_settings &s = st.s;

    uint32_t capacity = buffer_capacity_of(f.block_size, opt.buffer_size);
    log_message(1, 0, 0, d, "#\nBuffer capacity = %u, Blocks per cs = %u\n#\n", capacity, s.blocks_per_checksum);
    uint64_t used = bitmap_count_set(run->bitmap, f.totalblock);
    if (used != f.usedblocks) log_message(1, 0, 0, d, "info: fixed used blocks count\n");
    st.gathered = st.copy_blocks ? alloc_road_buffer(uint64_t(capacity) * f.block_size, true) : nullptr;
    if (st.writes && !pass_over_target(&run->target_fd, st.kind, uint64_t(opt.offset)))
        log_message(0, 1, 1, d, "target seek ERROR:%s\n", strerror(errno));
    log_message(1, 0, 0, d, "start restore data...\n");
    if (!opt.ignore_crc) checksum_init(s.checksum_mode, st.checksum, d);
    if (opt.blockfile) torrent_open(&st.torrent, opt.target, f.block_size, f.totalblock);

    // A trailing checksum follows the last blocks whenever the used count is
    // not a multiple of the group; it is always read, and verified unless -i.
    bool has_trailing = s.checksum_mode != checksum_none && s.blocks_per_checksum && used % s.blocks_per_checksum;
    uint64_t chunk_bytes = stream_bytes(0, capacity, f.block_size, &s) + 2 * uint64_t(s.checksum_size);
    chunk_reader reader{run->source_fd, &s, f.block_size, capacity, used, has_trailing, 0};
    uint64_t slot_bytes = prefetch_slot_bytes(chunk_bytes);
    prefetcher source(slot_bytes, prefetch_slot_count(slot_bytes), false,
                      [&reader](data_slot &slot) { return reader.fill(slot); });
    copied_blocks = 0;
    current_block = 0;
    while (data_slot *slot = source.next()) {
        for (const slot_run &chunk : slot->runs) {
            uint64_t n = chunk.blocks;
            bool last = chunk.first_block + n == used;
            log_message(1, 0, 0, d, "blocks_read = %d and copied = %lld\n", int(n), (long long)chunk.first_block);
            if (last && has_trailing) log_message(1, 0, 0, d, "# PARTIAL CHUNK\n");
            log_message(1, 0, 0, d, "read more: ");
            if (chunk.error) {
                bool ended = chunk.error < 0;
                log_read_end(ended, ended ? chunk.end_errno : chunk.error, chunk.moved);
                log_message(0, 1, 1, d, "read ERROR:%s\n", strerror(ended ? chunk.end_errno : chunk.error));
                break;  // under the force option: restore what came before
            }
            const char *data = slot->buf + chunk.offset;
            uint64_t after = verify_chunk(st, data, n);
            if (last && has_trailing && !opt.ignore_crc) verify_trailing_group(st, data + after, n);
            write_chunk(st, n);
        }
        source.release(slot);
    }
    if (opt.blockfile) torrent_finish(&st.torrent);
    free_road_buffer(st.gathered);
    if (st.writes && st.kind == target_stdout) finish_stream_target(st);
    if (st.writes && opt.restore_raw_file && st.positional) truncate_raw_file(st);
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
            log_message(0, 1, 1, opt.debug, "source seek ERROR: %s\n", strerror(errno));
            break;
        }
        skip -= step;
    }
    if (io_all(&run->source_fd, block, f.block_size, 0, &opt) < int64_t(f.block_size))
        log_message(0, 1, 1, opt.debug, "ERROR: source image too short\n");
    free_road_buffer(block);
}

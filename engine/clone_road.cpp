// The clone road: filesystem facts and used-block bitmap from the module,
// then the image header, the bitmap, and the used blocks in block order with
// a checksum after every `blocks_per_checksum` blocks, counted across runs.
// With block files the runs go to files instead, without checksums.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "bitmap.h"
#include "block_files.h"
#include "checksum.h"
#include "device_io.h"
#include "log.h"
#include "module.h"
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
    s.checksum_mode = uint16_t(opt.checksum_mode);
    s.checksum_size = uint16_t(checksum_size_of(opt.checksum_mode, d));
    s.blocks_per_checksum = uint32_t(opt.blocks_per_checksum);
    s.reseed_checksum = uint8_t(opt.reseed_checksum);
    log_message(1, 0, 0, d, "Initial image hdr - get Super Block from partition\n");
    log_message(0, 0, 1, d, "Reading Super Block\n");
    read_fs_info(opt.source, &run->facts);
    if (s.checksum_mode != checksum_none && s.blocks_per_checksum == 0)
        s.blocks_per_checksum = buffer_capacity_of(run->facts.block_size, opt.buffer_size);
    log_message(1, 0, 0, d, "%u blocks per checksum\n", s.blocks_per_checksum);
    check_memory(run->facts, s, opt);
    run->bitmap = block_bitmap_alloc(run->facts.totalblock);
    if (!run->bitmap) log_message(0, 1, 1, d, "%s, %i, not enough memory\n", "main", __LINE__);
    log_message(2, 0, 0, d, "initial main bitmap pointer %p\n", static_cast<void *>(run->bitmap));
    log_message(1, 0, 0, d, "Initial image hdr - read bitmap table\n");
    log_message(0, 0, 1, d, "Calculating bitmap... Please wait... \n");
    read_bitmap(opt.source, run->bitmap, run->ui_mode, run->facts);
    recount_used_blocks(&run->facts, run->bitmap);
    if (opt.check && !run->target_is_stdout && !opt.torrent_only) {
        // The whole image: header, bitmap with its CRC, data and checksums.
        uint64_t needed = image_head_bytes + bitmap_bytes(&run->facts, &s, &opt) + 4 +
                          stream_bytes(0, run->facts.usedblocks, run->facts.block_size, &s);
        if (s.checksum_mode != checksum_none && s.blocks_per_checksum &&
            run->facts.usedblocks % s.blocks_per_checksum)
            needed += s.checksum_size;
        check_free_space(opt.target, needed);
    }
    log_message(2, 0, 0, d, "check main bitmap pointer %p\n", static_cast<void *>(run->bitmap));
    log_message(1, 0, 0, d, "Writing super block and bitmap...\n");
    if (!opt.blockfile) {
        write_image_header(&run->target_fd, &opt, run->facts, s);
        write_image_bitmap(&run->target_fd, run->bitmap, &opt, run->facts, s);
    }
    log_message(0, 0, 1, d, "done!\n");
}

// Appends the blocks of one run and the checksums that fall among them to
// `out`; returns the bytes appended. `group` carries across runs.
static uint64_t pack_run(const char *data, uint64_t n, uint32_t block_size, const image_settings &s,
                         unsigned char *checksum, uint32_t *group, char *out) {
    char *w = out;
    for (uint64_t i = 0; i < n; i++) {
        const char *block = data + i * block_size;
        memcpy(w, block, block_size);
        w += block_size;
        checksum_update(checksum, block, block_size);
        if (!s.blocks_per_checksum || ++*group != s.blocks_per_checksum) continue;
        checksum_final(checksum);
        if (opt.debug >= 3) {
            char *hex = checksum_to_hex(checksum, s.checksum_size);
            log_message(3, 0, 0, opt.debug, "checksum_code = %s \n", hex ? hex : "");
            free(hex);
        }
        memcpy(w, checksum, s.checksum_size);
        w += s.checksum_size;
        if (s.reseed_checksum) checksum_init(s.checksum_mode, checksum, opt.debug);
        *group = 0;
    }
    return uint64_t(w - out);
}

void clone_data_stream(run_context *run) {
    const fs_info &f = run->facts;
    const image_settings &s = run->settings;
    int d = opt.debug;
    uint32_t capacity = buffer_capacity_of(f.block_size, opt.buffer_size);
    log_message(1, 0, 0, d, "#\nBuffer capacity = %u, Blocks per cs = %u\n#\n", capacity, s.blocks_per_checksum);
    uint64_t read_bytes = uint64_t(capacity) * f.block_size;
    char *read_buf = alloc_road_buffer(read_bytes, opt.read_direct_io);
    char *write_buf = alloc_road_buffer(s.checksum_size + stream_bytes(0, capacity, f.block_size, &s),
                                        opt.write_direct_io);
    log_message(0, 0, 0, d, "Total block %llu\n", (unsigned long long)f.totalblock);
    log_message(1, 0, 0, d, "start backup data...\n");
    unsigned char checksum[checksum_max_size] = {};
    checksum_init(s.checksum_mode, checksum, d);
    torrent_state torrent{};
    if (opt.blockfile) torrent_open(&torrent, opt.target, f.block_size, f.totalblock);

    uint32_t group = 0;
    uint64_t block = 0;
    current_block = 0;
    while (block < f.totalblock) {
        block = bitmap_next(run->bitmap, block, f.totalblock, true);
        current_block.store(block, std::memory_order_relaxed);
        if (block >= f.totalblock) break;
        uint64_t run_end = bitmap_next(run->bitmap, block, f.totalblock, false);
        uint64_t n = run_end - block < capacity ? run_end - block : capacity;
        uint64_t pos = block * f.block_size, bytes = n * f.block_size;
        uint64_t got;
        if (pos < f.device_size && f.device_size < pos + bytes) {
            // The last block may be partial: what lies past the device is zero.
            memset(read_buf, 0, bytes);
            read_source_at(run->source_fd, read_buf, pos, f.device_size - pos, read_wording_clone);
            got = bytes;
        } else {
            got = read_source_at(run->source_fd, read_buf, pos, bytes, read_wording_clone);
        }
        log_message(2, 0, 0, d, "blocks_read = %i\n", int(n));
        uint64_t written, expected;
        if (!opt.blockfile) {
            uint64_t packed = pack_run(read_buf, n, f.block_size, s, checksum, &group, write_buf);
            expected = got + (packed - bytes);
            written = write_target(&run->target_fd, false, write_buf, packed, 0) ? packed : 0;
            if (written != packed) log_message(0, 1, 1, d, "image write ERROR:%s\n", strerror(errno));
        } else {
            torrent_add_run(&torrent, pos, read_buf, bytes);
            int64_t w = opt.torrent_only ? int64_t(bytes) : write_block_file(opt.target, read_buf, bytes, pos, &opt);
            written = w > 0 ? uint64_t(w) : 0;
            expected = got;
        }
        copied_blocks.fetch_add(n, std::memory_order_relaxed);
        log_message(2, 0, 0, d, "copied = %lld\n", (long long)copied_blocks.load());
        block += n;
        current_block.store(block, std::memory_order_relaxed);
        if (expected != written) log_message(0, 1, 1, d, "read(%i) and write(%i) different\n", int(expected), int(written));
    }
    if (opt.blockfile) {
        torrent_finish(&torrent);
    } else if (group != 0) {
        log_message(1, 0, 0, d, "Write the checksum for the latest blocks. size = %i\n", int(s.checksum_size));
        checksum_final(checksum);
        if (!write_target(&run->target_fd, false, reinterpret_cast<char *>(checksum), s.checksum_size, 0))
            log_message(0, 1, 1, d, "image write ERROR:%s\n", strerror(errno));
    }
    free_road_buffer(write_buf);
    free_road_buffer(read_buf);
}

// Pieces the pre-roads of the clone, device-to-device, domain and dd roads
// share: the checksum settings taken from the options, the module's facts
// and bitmap pass, and the size estimate of an image.
#include <cstring>

#include "bitmap.h"
#include "checksum.h"
#include "device_io.h"
#include "log.h"
#include "module.h"
#include "roads.h"

void settings_from_options(image_settings *s) {
    s->checksum_mode = uint16_t(opt.checksum_mode);
    s->checksum_size = uint16_t(checksum_size_of(opt.checksum_mode, opt.debug));
    s->blocks_per_checksum = uint32_t(opt.blocks_per_checksum);
    s->reseed_checksum = uint8_t(opt.reseed_checksum);
}

void alloc_run_bitmap(run_context *run) {
    int d = opt.debug;
    check_memory(run->facts, run->settings, opt);
    run->bitmap = block_bitmap_alloc(run->facts.totalblock);
    // No road runs without a bitmap, under the force option either.
    if (!run->bitmap) log_fatal_always(d, "%s, %i, not enough memory\n", "main", __LINE__);
    log_only(2, d, "initial main bitmap pointer %p\n", static_cast<void *>(run->bitmap));
    log_only(1, d, "Initial image hdr - read bitmap table\n");
}

// The blocks that start before the end of the source (its last block may
// end past it: the roads read that one as far as the source goes).
static uint64_t blocks_on_source(const run_context *run) {
    uint64_t bs = run->facts.block_size;
    return run->source_bytes / bs + (run->source_bytes % bs ? 1 : 0);
}

void read_module_facts(run_context *run, const char *device, bool ends_early_ok) {
    read_fs_info(device, &run->facts);
    // A pipe (the dd copier's standard input) has no size to hold a claim to.
    run->source_bytes = run->source_fd > 0 && !ends_early_ok ? get_device_size(&run->source_fd) : 0;
    // Metadata that claims more blocks than the source holds (damaged or
    // forged) would have the roads read and write past the source's end.
    // Nothing there is read or written, also under the force option, which
    // goes on with the blocks the source holds (see build_module_bitmap).
    const fs_info &f = run->facts;
    if (!run->source_bytes || !f.block_size || f.totalblock <= blocks_on_source(run)) return;
    log_fatal(opt.debug,
              "ERROR: the filesystem claims %llu blocks of %u bytes, but the source %s holds only %llu of them.\n",
              (unsigned long long)f.totalblock, f.block_size, device, (unsigned long long)blocks_on_source(run));
}

// Under the force option, the blocks a filesystem claims past the end of
// its source are left out: the run, and the image it writes, end with the
// source's last block (bits past totalblock count for nothing), so neither
// this run nor a restore of its image reads or writes anything past it.
static void leave_out_blocks_past_source(run_context *run) {
    fs_info &f = run->facts;
    if (!run->source_bytes || f.totalblock <= blocks_on_source(run)) return;
    uint64_t held = blocks_on_source(run);
    log_screen(0, opt.debug, "Blocks %llu to %llu lie past the end of the source: they are left out of this run.\n",
               (unsigned long long)held, (unsigned long long)(f.totalblock - 1));
    f.totalblock = held;
    f.device_size = run->source_bytes;
}

void build_module_bitmap(run_context *run, const char *calculating) {
    int d = opt.debug;
    // Under the force option a module that could not read its filesystem
    // returns with its facts unset; every size below is counted in blocks.
    if (run->facts.block_size == 0)
        log_fatal_always(d, "The filesystem could not be read: its block size is 0, nothing can be imaged.\n");
    alloc_run_bitmap(run);
    log_screen(0, d, "%s", calculating);
    read_bitmap(opt.source, run->bitmap, run->ui_mode, run->facts);
    leave_out_blocks_past_source(run);
    recount_used_blocks(&run->facts, run->bitmap);
}

uint64_t image_size_estimate(const fs_info &facts, const image_settings &s) {
    uint64_t bytes = image_head_bytes + bitmap_bytes(&facts, &s, &opt) + 4 +
                     stream_bytes(0, facts.usedblocks, facts.block_size, &s);
    if (s.checksum_mode != checksum_none && s.blocks_per_checksum && facts.usedblocks % s.blocks_per_checksum)
        bytes += s.checksum_size;
    return bytes;
}

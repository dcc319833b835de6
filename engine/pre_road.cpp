// Pieces the pre-roads of the clone, device-to-device, domain and dd roads
// share: the checksum settings taken from the options, the module's bitmap
// pass, and the size estimate of an image.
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
    if (!run->bitmap) {
        log_message(0, 1, 1, d, "%s, %i, not enough memory\n", "main", __LINE__);
        log_fail_exit();  // also under the force option: no road runs without a bitmap
    }
    log_message(2, 0, 0, d, "initial main bitmap pointer %p\n", static_cast<void *>(run->bitmap));
    log_message(1, 0, 0, d, "Initial image hdr - read bitmap table\n");
}

void build_module_bitmap(run_context *run, const char *calculating) {
    int d = opt.debug;
    // Under the force option a module that could not read its filesystem
    // returns with its facts unset; every size below is counted in blocks.
    if (run->facts.block_size == 0) {
        log_message(0, 1, 1, d, "The filesystem could not be read: its block size is 0, nothing can be imaged.\n");
        log_fail_exit();
    }
    alloc_run_bitmap(run);
    log_message(0, 0, 1, d, "%s", calculating);
    read_bitmap(opt.source, run->bitmap, run->ui_mode, run->facts);
    recount_used_blocks(&run->facts, run->bitmap);
}

uint64_t image_size_estimate(const fs_info &facts, const image_settings &s) {
    uint64_t bytes = image_head_bytes + bitmap_bytes(&facts, &s, &opt) + 4 +
                     stream_bytes(0, facts.usedblocks, facts.block_size, &s);
    if (s.checksum_mode != checksum_none && s.blocks_per_checksum && facts.usedblocks % s.blocks_per_checksum)
        bytes += s.checksum_size;
    return bytes;
}

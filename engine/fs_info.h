// The filesystem facts a module fills and the image header stores, and the
// small settings record the engine hands to every module.
#pragma once

#include <cstdint>

struct fs_info {
    char fs[16];                    // type text, NUL padded
    uint64_t device_size;           // bytes
    uint64_t totalblock;
    uint64_t superBlockUsedBlocks;  // as the filesystem reports them, 0 if unknown
    uint64_t usedblocks;            // replaced by the bitmap's count after read_bitmap
    uint32_t block_size;            // bytes
};

struct module_settings_t {
    int32_t debug;         // option -d: the debug argument of every module log call
    int32_t ignore_fschk;  // option -I: skip the clean-state test
    int32_t reserved;
};

extern module_settings_t module_settings;

void fs_info_init(fs_info *facts);
// Sets usedblocks to the set bits below totalblock (totalblock without a bitmap).
void recount_used_blocks(fs_info *facts, const uint64_t *bitmap);

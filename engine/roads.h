// The roads of a run: each has a pre-road (run before the common middle of
// main) and a loop (run while the progress thread runs).
#pragma once

#include <cstdint>

#include "fs_info.h"
#include "image_format.h"
#include "options.h"

struct run_context {
    int source_fd;
    int target_fd;  // -1 when no descriptor is open
    bool block_file_output;  // the target is a directory of block files
    bool target_is_stdout;
    int ui_mode;
    fs_info facts;
    image_settings settings;
    image_head head;
    uint64_t *bitmap;
};

uint32_t buffer_capacity_of(uint32_t block_size, uint32_t buffer_size);

// Shared pre-road pieces.
void settings_from_options(image_settings *s);
// Memory check and bitmap allocation (fatal on failure, also under -F).
void alloc_run_bitmap(run_context *run);
// The above, then the module's bitmap pass and the recount.
void build_module_bitmap(run_context *run, const char *calculating);
// Bytes of a whole image: header, bitmap and its CRC, data and checksums.
uint64_t image_size_estimate(const fs_info &facts, const image_settings &s);

void clone_pre_road(run_context *run);
void clone_data_stream(run_context *run);

void restore_pre_road(run_context *run);
void restore_data_loop(run_context *run);
void check_length_test(run_context *run);

void device_pre_road(run_context *run);  // device to device and domain
void device_copy_loop(run_context *run);
void domain_road(run_context *run);

void dd_pre_road(run_context *run);
void dd_loop(run_context *run);

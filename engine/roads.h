// The roads of a run and the table that tells them apart. Each mode has one
// row: its pre-road (run before the common middle of main), its road (run
// while the progress thread runs), the texts of its banner, options report,
// finish report and JSON status, and what it opens. Nothing else in the
// engine branches on the mode flags of the option record.
#pragma once

#include <cstdint>

#include "device_io.h"
#include "fs_info.h"
#include "image_format.h"
#include "options.h"

struct run_context {
    int source_fd;
    uint64_t source_bytes;  // the source's size, when the road reads a module's filesystem from it
    int target_fd;  // -1 when no descriptor is open
    bool block_file_output;  // the target is a directory of block files
    bool target_is_stdout;
    int ui_mode;
    fs_info facts;
    image_settings settings;
    image_head head;
    uint64_t *bitmap;
    command_target command;
};

// How a mode opens its source: a device (refused when mounted), an image
// (the standard input for "-", never with O_DIRECT, whose pieces are not
// sector multiples), or either one as a block device turns out to be one.
enum source_open { source_nothing, source_device, source_image, source_device_or_file };
// How a mode opens its target: an image stream (created like an image file,
// through the compression command when there is one, never with O_DIRECT),
// a device (a path that is none is created only with -O), a device that -W
// turns into a file created like an image file, or a device or such a file
// as the target turns out to be a block device. Only the first kind writes
// the image format; the others write blocks at their places.
enum target_open {
    target_nothing, target_image_stream, target_existing_device, target_device_or_raw_file, target_device_or_file
};
// Whether block files (-T, -t) replace the target: always, never (only -W
// makes them), or unless the target is a block device.
enum block_files_use { block_files_always, block_files_never, block_files_unless_device };

struct road {
    void (*pre_road)(run_context *run);  // null: nothing before the middle
    void (*run)(run_context *run);       // null: nothing to copy
    const char *banner;                  // start banner, with source and target
    const char *banner_compressed;       // the banner with a compression command, or null
    const char *banner_block_files;      // the banner with block files, or null
    const char *options_mode;            // the options report's mode line, or null
    const char *finish;                  // the finish report, with source and target, or null
    const char *action;                  // the JSON status's action
    source_open source;
    target_open target;
    block_files_use block_files;
    bool warns_non_root;  // the run needs root to read or write devices
    bool success_on_stdout;  // the success line goes to standard output
    const char *success;     // the success line
};

const road &road_of(run_mode mode);

uint32_t buffer_capacity_of(uint32_t block_size, uint32_t buffer_size);

// Shared pre-road pieces.
void settings_from_options(image_settings *s);
// Memory check and bitmap allocation (fatal on failure, also under -F).
void alloc_run_bitmap(run_context *run);
// The module's facts of the source, with the checks every road needs
// before a bitmap is sized by them. `ends_early_ok`: the road copies what a
// source that ends before the facts' end holds and ends there (dd), so a
// claim past the source's end is no fault.
void read_module_facts(run_context *run, const char *device, bool ends_early_ok = false);
// The above allocation, then the module's bitmap pass and the recount.
void build_module_bitmap(run_context *run, const char *calculating);
// Bytes of a whole image: header, bitmap and its CRC, data and checksums.
uint64_t image_size_estimate(const fs_info &facts, const image_settings &s);

void clone_pre_road(run_context *run);
void clone_data_stream(run_context *run);

void restore_pre_road(run_context *run);
void restore_data_loop(run_context *run);
// The checker's road: the restore loop, or the length test alone for an
// image without checksums read from a file.
void check_road(run_context *run);
void check_length_test(run_context *run);

void device_pre_road(run_context *run);  // device to device and domain
void device_copy_loop(run_context *run);
void domain_road(run_context *run);

void dd_pre_road(run_context *run);
void dd_loop(run_context *run);

// One row per mode of a run: its pre-road and road, the texts that name it,
// and what it opens. main, the opening of source and target, the reports
// and the JSON status all read the mode's row instead of testing flags.
#include "roads.h"

namespace {

// Rows in the order of run_mode.
const road roads[] = {
    // run_none: no mode flag set (the parsers never let this through).
    {nullptr, nullptr, "Unknown mode\n", nullptr, nullptr, nullptr, nullptr, "unknown", source_nothing,
     target_nothing, block_files_never, true, false, "Cloned successfully.\n"},
    // run_clone
    {clone_pre_road, clone_data_stream, "Starting to clone device (%s) to image (%s)\n",
     "Starting to clone device (%s) to compressed image (%s)\n", nullptr, "MODE: clone\n",
     "Quorvalin successfully cloned the device (%s) to the image (%s)\n", "clone", source_device,
     target_image_stream, block_files_always, true, false, "Cloned successfully.\n"},
    // run_restore
    {restore_pre_road, restore_data_loop, "Starting to restore image (%s) to device (%s)\n", nullptr,
     "Starting to restore image (%s) to block files (%s)\n", "MODE: restore\n",
     "Quorvalin successfully restored the image (%s) to the device (%s)\n", "restore", source_image,
     target_device_or_raw_file,
     block_files_always, true, false, "Cloned successfully.\n"},
    // run_check: the restore road without a target.
    {restore_pre_road, check_road, "Starting to check image (%s)\n", nullptr, nullptr, "MODE: restore\n",
     "Quorvalin successfully checked the image (%s)\n", "chkimg", source_image, target_nothing, block_files_never,
     false, true, "Checked successfully.\n"},
    // run_dev_to_dev
    {device_pre_road, device_copy_loop, "Starting to back up device (%s) to device (%s)\n", nullptr, nullptr,
     "MODE: device to device\n", "Quorvalin successfully cloned the device (%s) to the device (%s)\n", "dev-to-dev",
     source_device, target_existing_device, block_files_never, true, false, "Cloned successfully.\n"},
    // run_domain
    {device_pre_road, domain_road, "Starting to map device (%s) to domain log (%s)\n", nullptr, nullptr,
     "MODE: create domain log for ddrescue\n",
     "Quorvalin successfully mapped the device (%s) to the domain log (%s)\n", "domain", source_device,
     target_image_stream, block_files_never, true, false, "Cloned successfully.\n"},
    // run_dd: no finish report of its own.
    {dd_pre_road, dd_loop, "Starting to clone/restore (%s) to (%s) with dd mode\n", nullptr,
     "Starting to dd image (%s) to block files (%s)\n", "MODE: work like command dd\n", nullptr, "dd",
     source_device_or_file, target_device_or_file, block_files_unless_device, true, false,
     "Cloned successfully.\n"},
    // run_info: the information program, which has a main of its own.
    {nullptr, nullptr, "Showing info of image (%s)\n", nullptr, nullptr, nullptr, nullptr, "unknown", source_image,
     target_nothing, block_files_never, false, false, ""},
};
static_assert(sizeof roads / sizeof roads[0] == run_info + 1);

}  // namespace

const road &road_of(run_mode mode) { return roads[mode <= run_info ? mode : run_none]; }

// The contract between the engine and a filesystem module. A module defines
// read_fs_info and read_bitmap (and may replace post_clone_fixup); it calls
// back only through log_message, progress_start/progress_refresh,
// get_device_size, whole_device_facts and (raw module) open_source, and
// reads module_settings.
// A module never returns an error: a fatal condition is a log_message call
// with the exit flag, after which (under the force option) it must stay safe.
#pragma once

#include <cstdint>

#include "bitmap.h"
#include "fs_info.h"
#include "log.h"
#include "options.h"
#include "progress.h"

// Entry points, called in this order on the main thread.
void read_fs_info(const char *device, fs_info *out);
void read_bitmap(const char *device, uint64_t *bitmap, int ui_mode, fs_info facts);
// Called at the finish of every road with an open target; 0 is success.
// The engine's default does nothing. target_fd is a pointer so that a
// fix-up may reopen the target and hand the new descriptor back; the
// default leaves it as it is.
int post_clone_fixup(int *target_fd, fs_info facts, tool_options options);

// Engine services for modules.
uint64_t get_device_size(int *fd);
// Facts for a device whose filesystem cannot be read (a forced run past a
// failed open): 512-byte blocks, every one of them used, so the image holds
// the whole device.
void whole_device_facts(const char *device, const char *fs, fs_info *out);
int open_source(const char *source, tool_options *o);

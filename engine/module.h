// The contract between the engine and a filesystem module. A module defines
// read_fs_info and read_bitmap (and may replace post_clone_fixup); it calls
// back only through log_message (and its named wrappers),
// progress_start/progress_refresh, get_device_size, whole_device_facts, the
// bitmap helpers, the module services (module_services.h) and (raw module)
// open_source, and reads module_settings. Byte-order reads of on-disk
// integers come from byte_order.h.
// A module never returns an error: a fatal condition is a log_message call
// with the exit flag, after which (under the force option) it must stay safe.
#pragma once

#include <cstdint>

#include "bitmap.h"
#include "fs_info.h"
#include "log.h"
#include "module_services.h"
#include "options.h"
#include "progress.h"

// Entry points, called in this order on the main thread. No module uses
// read_bitmap's display mode: its progress passes draw in the display the
// engine opened.
void read_fs_info(const char *device, fs_info *out);
void read_bitmap(const char *device, uint64_t *bitmap, int ui_mode, fs_info facts);
// Called at the finish of every road with an open target; 0 is success.
// The engine's default does nothing. The descriptor is passed by pointer
// but never replaced.
int post_clone_fixup(int *target_fd, fs_info facts, tool_options options);

// Engine services for modules.
// The descriptor is passed by pointer, as every engine size query takes
// it; it is never written.
uint64_t get_device_size(int *fd);
// Facts for a device whose filesystem cannot be read (a forced run past a
// failed open): 512-byte blocks, every one of them used, so the image holds
// the whole device.
void whole_device_facts(const char *device, const char *fs, fs_info *out);
int open_source(const char *source, tool_options *o);

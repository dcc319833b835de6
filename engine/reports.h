// The fixed reports of a run: start banner, options report (debug runs),
// filesystem report, image report (information program) and finish line.
#pragma once

#include <cstdint>

#include "fs_info.h"
#include "image_format.h"
#include "options.h"

extern const char project_home_page[];

void print_start_banner(tool_options options);
void print_options_report(tool_options options);
void print_fs_report(fs_info facts, tool_options options);
void print_image_report(image_head head, image_settings settings, tool_options options);
void print_finish_report(tool_options options);
void format_size(uint64_t bytes, char text[11]);

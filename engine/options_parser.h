// The command-line parser shared by the imaging programs and the dd,
// restore and check programs. Each program links one small file that calls
// parse_options_variant with its variant; the variant selects the option
// set, the short option string, the presets and the usage text.
#pragma once

#include "options.h"

enum parser_variant { variant_imaging = 1, variant_dd = 2, variant_restore = 4, variant_chkimg = 8 };

void parse_options_variant(int argc, char **argv, tool_options *o, parser_variant variant);
[[noreturn]] void usage_variant(parser_variant variant);

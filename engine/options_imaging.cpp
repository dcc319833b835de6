// The command line of the imaging programs (one per filesystem, and raw).
#include "options_parser.h"

void parse_options(int argc, char **argv, tool_options *o) { parse_options_variant(argc, argv, o, variant_imaging); }

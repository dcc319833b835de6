// Command line of the restore-only program.
#include "options_parser.h"

void parse_options(int argc, char **argv, tool_options *o) { parse_options_variant(argc, argv, o, variant_restore); }

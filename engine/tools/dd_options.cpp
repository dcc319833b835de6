// Command line of the dd-mode copier: every block of the source to the target.
#include "options_parser.h"

void parse_options(int argc, char **argv, tool_options *o) { parse_options_variant(argc, argv, o, variant_dd); }

// Diagnostic dumps of tree blocks: the header and one line per item or key
// pointer. The tree checker prints a block it rejects; it writes to the
// standard error stream because the standard output stream may carry an image.
#pragma once

#include <cstdio>

struct extent_buffer;

void print_block_header(FILE *out, const extent_buffer *eb);
void print_tree_block(FILE *out, const extent_buffer *eb);

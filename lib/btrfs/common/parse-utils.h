// Parsers of command-line style values that the library itself needs: plain
// unsigned numbers and sizes with a unit suffix (the emulated zone size).
#pragma once

#include <cstdint>

int parse_uint64(const char *text, uint64_t *value);
uint64_t arg_parse_uint64(const char *text);
int parse_size_suffix(const char *text, uint64_t *value);
uint64_t arg_parse_size(const char *text);
int bit_length_u64(uint64_t value);

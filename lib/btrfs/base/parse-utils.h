// Parsers of command-line style values: plain unsigned numbers and sizes with
// a unit suffix (the emulated zone size), ranges, checksum and compression
// names, quota group ids and tree names. Results: 0, -22 invalid, -34 out of
// range, or 1 where stated; the arg_ forms report and exit 1.
#pragma once

#include <cstdint>

int parse_uint64(const char *text, uint64_t *value);
uint64_t arg_parse_uint64(const char *text);
int parse_size_suffix(const char *text, uint64_t *value);
uint64_t arg_parse_size(const char *text);
int bit_length_u64(uint64_t value);

// "start..end", either side may be left out; 0, or 1 when not a range (also
// for an end left out, unless a start is given) or when start > end.
int parse_span(const char *text, uint64_t *start, uint64_t *end);
// The same in 32 bits; an end left out becomes the largest 32-bit value.
int parse_span_u32(const char *text, uint32_t *start, uint32_t *end);
// The same, refusing start >= end.
int parse_span_strict(const char *text, uint64_t *start, uint64_t *end);
// Checksum type 0 to 3 of a name; exits 1 after a report for any other.
int csum_type_from_name(const char *text);
// 1 zlib, 2 lzo, 3 zstd; -22 for any other name.
int compress_type_from_name(const char *text);
// "level/id" as level << 48 | id.
int qgroup_id_from_text(const char *text, uint64_t *id);
// A tree id from its number or name ("fs", "BTRFS_FS_TREE_OBJECTID", ...).
int tree_id_from_name(const char *text, uint64_t *id);

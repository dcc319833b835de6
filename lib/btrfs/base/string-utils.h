// Bounded string copy (device paths, super block texts), the escaped
// printing the tree printer uses for names, and two small text tests.
#pragma once

#include <cstddef>
#include <cstdio>
#include <cstdint>

// Copies like strncpy (zero filling the rest), then ends the destination
// with a NUL in its last byte when size is not 0.
char *strncpy_terminated(char *dest, const char *src, size_t size);
inline char *copy_string_bounded(char *dest, const char *src, size_t size) {
    return strncpy_terminated(dest, src, size);
}
// Prints bytes on the standard output stream with control bytes, blank and
// backslash escaped and unprintable bytes as three octal digits; returns
// the number of characters printed.
int print_escaped(const void *bytes, size_t length);
// 1 for a non-empty text of ASCII digits only (0 for null).
int string_is_digits(const char *text);
// 0 when text begins with prefix, else prefix byte minus text byte at the
// first difference.
int string_has_prefix(const char *text, const char *prefix);
// The same on any stream.
int fprint_escaped(FILE *out, const void *bytes, size_t length);

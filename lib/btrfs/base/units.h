// Byte counts as text: raw numbers, or two-decimal numbers with a binary
// (KiB, MiB, ...) or decimal (kB, MB, ...) suffix, at a fixed scale or at the
// largest scale that keeps the number below the base; the parser of the unit
// options of a command line; and two small integer helpers beside them.
// A unit mode is base (bits 8-10) | signed flag (bit 11) | scale (low byte).
#pragma once

#include <cstddef>
#include <cstdint>

constexpr unsigned unit_base_raw = 0x100;
constexpr unsigned unit_base_binary = 0x200;
constexpr unsigned unit_base_decimal = 0x400;
constexpr unsigned unit_signed = 0x800;
constexpr unsigned unit_scale_auto = 0;
constexpr unsigned unit_scale_bytes = 1;
constexpr unsigned unit_scale_kilo = 2;
constexpr unsigned unit_scale_mega = 3;
constexpr unsigned unit_scale_giga = 4;
constexpr unsigned unit_scale_tera = 5;
constexpr unsigned unit_mode_default = unit_base_binary | unit_scale_auto;

// The length the text needs (as snprintf), or 0 in raw mode. An unknown base
// is an internal error that aborts.
int pretty_size_snprintf(uint64_t value, char *buf, size_t size, unsigned mode);
// Leaves a zero-sized buffer alone and returns 0.
int pretty_size_bounded(uint64_t value, char *buf, size_t size, unsigned mode);
// The text in the next of ten rotating 32-byte buffers: valid for the next
// nine calls; one thread only.
const char *pretty_size_ring(uint64_t value, unsigned mode);

// Takes the unit options out of the argument vector (count updated) and
// returns the mode they select; "--" and what follows are left alone.
unsigned parse_unit_options(int *argc, char **argv, bool short_options);
void unit_mode_set_base(unsigned *mode, unsigned base);
void unit_mode_set_scale(unsigned *mode, unsigned scale);

uint64_t scale_by_tenths(uint64_t number, int factor);
int count_decimal_digits(uint64_t number);

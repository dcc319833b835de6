// Size and unit formatting (see units.h).
#include "units.h"

#include <cstdio>
#include <cstring>

#include "messages.h"

// Turns byte counts into text and picks the unit mode from command-line options.
// parse_unit_options matches arguments against two tables and folds each match into a mode word;
// the pretty_size functions split such a word into base, signed flag and scale.
// pretty_size_bounded and pretty_size_ring both end in pretty_size_snprintf, which does the
// arithmetic. Only the ring variant keeps state between calls, in static buffers without a lock.
static constexpr char src_units[] = "btrfs/common/units";
static constexpr int suffix_max = 6;

static const char *const binary_suffixes[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
static const char *const decimal_suffixes[] = {"B", "kB", "MB", "GB", "TB", "PB", "EB"};

// Gives signed and unsigned values one threshold test: a signed -2048 counts as 2048 and so prints
// as -2.00KiB.
static uint64_t magnitude(uint64_t value, bool is_signed) {
    if (is_signed && int64_t(value) < 0) return uint64_t(0) - value;  // no overflow at INT64_MIN
    return value;
}

int pretty_size_snprintf(uint64_t value, char *buf, size_t size, unsigned mode) {
    bool is_signed = mode & unit_signed;
    unsigned base = mode & ~(unit_signed | 0xFFu);
    if (base == unit_base_raw) {
        if (is_signed)
            snprintf(buf, size, "%lld", (long long)value);
        else
            snprintf(buf, size, "%llu", (unsigned long long)value);
        return 0;
    }
    const char *const *suffixes;
    uint64_t mult;
    if (base == unit_base_binary) {
        suffixes = binary_suffixes;
        mult = 1024;
    } else if (base == unit_base_decimal) {
        suffixes = decimal_suffixes;
        mult = 1000;
    } else {
        msg_internal_error("unknown unit base, mode %u", mode & ~unit_signed);
        lib_assert_fail("0", src_units, __func__, 82, 0);
    }
    unsigned scale = mode & 0xFFu;
    uint64_t divisor = 1, quantity = value;
    int index = 0;
    // A fixed scale counts from 1 for bytes, so unit_scale_mega (3) gives index 2 and a divisor of
    // mult squared. A scale above unit_scale_tera takes the automatic branch, like
    // unit_scale_auto.
    if (scale >= unit_scale_bytes && scale <= unit_scale_tera) {
        index = int(scale) - 1;
        for (int i = 0; i < index; i++) divisor *= mult;
    } else if (magnitude(value, is_signed) >= mult) {
        // Each step truncates; only the last one keeps its fraction, below.
        uint64_t v = value;
        // Take 1572864 in binary mode: the first pass sets quantity 1572864 and v 1536, the second
        // quantity 1536 and v 1. Index is then 2, and 1536 / 1024 prints as 1.50MiB.
        do {
            quantity = v;
            v = is_signed ? uint64_t(int64_t(v) / int64_t(mult)) : v / mult;
            index++;
        } while (magnitude(v, is_signed) >= mult);
        divisor = mult;
    }
    if (index > suffix_max) {
        if (size) buf[0] = 0;
        msg_internal_error("unsupported unit suffix, index %d", index);
        lib_assert_fail("0", src_units, __func__, 138, 0);
    }
    // The signed cast comes before the conversion to float; without it -1 would become about
    // 1.8e19.
    float fraction = is_signed ? float(int64_t(quantity)) / float(divisor) : float(quantity) / float(divisor);
    return snprintf(buf, size, "%.2f%s", double(fraction), suffixes[index]);
}

int pretty_size_bounded(uint64_t value, char *buf, size_t size, unsigned mode) {
    if (!size) return 0;
    return pretty_size_snprintf(value, buf, size, mode);
}

const char *pretty_size_ring(uint64_t value, unsigned mode) {
    // 32 bytes hold the longest text: a 20-character number with .00B and the NUL takes 25.
    static char ring[10][32];
    static int next = 0;
    char *buf = ring[next];
    next = (next + 1) % 10;
    pretty_size_snprintf(value, buf, sizeof ring[0], mode);
    return buf;
}

// How an option changes the mode: replaces it whole, replaces the base
// keeping the scale, or replaces the scale keeping the base.
enum unit_change { set_mode, set_base, set_scale };

struct unit_option_row {
    const char *name;
    unit_change change;
    unsigned value;
};

static const unit_option_row long_options[] = {
    {"--raw", set_mode, unit_base_raw},          {"--human-readable", set_mode, unit_base_binary},
    {"--iec", set_base, unit_base_binary},       {"--si", set_base, unit_base_decimal},
    {"--kbytes", set_scale, unit_scale_kilo},    {"--mbytes", set_scale, unit_scale_mega},
    {"--gbytes", set_scale, unit_scale_giga},    {"--tbytes", set_scale, unit_scale_tera},
};

static const unit_option_row short_options_table[] = {
    {"-b", set_mode, unit_base_raw},        {"-h", set_mode, unit_base_binary},
    {"-H", set_mode, unit_base_decimal},    {"-k", set_scale, unit_scale_kilo},
    {"-m", set_scale, unit_scale_mega},     {"-g", set_scale, unit_scale_giga},
    {"-t", set_scale, unit_scale_tera},
};

static bool apply_unit_option(const char *arg, const unit_option_row *rows, size_t count, unsigned *mode) {
    for (size_t i = 0; i < count; i++) {
        if (strcmp(arg, rows[i].name) != 0) continue;
        // Options apply in argument order. From the default 0x200, --si gives 0x400 and --gbytes
        // then 0x404; a later --raw replaces the whole mode and drops the scale.
        if (rows[i].change == set_mode)
            *mode = rows[i].value;
        else if (rows[i].change == set_base)
            unit_mode_set_base(mode, rows[i].value);
        else
            unit_mode_set_scale(mode, rows[i].value);
        return true;
    }
    return false;
}

static bool unit_option(const char *arg, bool short_options, unsigned *mode) {
    if (apply_unit_option(arg, long_options, sizeof long_options / sizeof long_options[0], mode)) return true;
    return short_options &&
           apply_unit_option(arg, short_options_table, sizeof short_options_table / sizeof short_options_table[0], mode);
}

unsigned parse_unit_options(int *argc, char **argv, bool short_options) {
    if (*argc < 1) {
        *argc = 0;
        return unit_mode_default;
    }
    unsigned mode = unit_mode_default;
    int kept = 0, i = 0;
    for (; i < *argc; i++) {
        if (strcmp(argv[i], "--") == 0) break;
        // Compacts argv in place: kept never passes i, so no unread argument is overwritten.
        // Entries past the new count keep their old pointers.
        if (!unit_option(argv[i], short_options, &mode)) argv[kept++] = argv[i];
    }
    for (; i < *argc; i++) argv[kept++] = argv[i];
    *argc = kept;
    return mode;
}

// Clears everything above the low byte, so unit_signed goes too; setting the scale leaves that
// flag in place.
void unit_mode_set_base(unsigned *mode, unsigned base) { *mode = (*mode & 0xFFu) | base; }
void unit_mode_set_scale(unsigned *mode, unsigned scale) { *mode = (*mode & ~0xFFu) | (scale & 0xFFu); }

uint64_t scale_by_tenths(uint64_t number, int factor) {
    // Skipping the multiplication lets a factor of 10 work over the full 64-bit range. Other
    // products have to fit in 64 bits before the division, which truncates: 15 tenths of 5 is 7.
    if (factor == 10) return number;
    return number * uint64_t(factor) / 10;
}

int count_decimal_digits(uint64_t number) {
    int digits = 1;
    while (number >= 10) {
        number /= 10;
        digits++;
    }
    return digits;
}

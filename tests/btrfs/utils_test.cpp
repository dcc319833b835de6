// Library utilities without a mounted filesystem: size formatting in every
// unit mode, the unit options, the value parsers with their refusals, the
// reproducibility settings and the path helpers. Expected texts are worked
// out by hand from the unit tables (single-precision rounding included).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/parse-utils.h"
#include "base/reproducible.h"
#include "base/string-utils.h"
#include "base/units.h"
#include "kernel-shared/raid-profiles.h"
#include "utils/fs-queries.h"
#include "utils/path-utils.h"
#include "fixture.h"

namespace {

// Formats through the caller-buffer function and returns a copy, so a row can be compared without
// managing a buffer. The longest text expected from it, "18446744073709551616.00B", takes 24 bytes
// plus the terminator, well inside the 64.
std::string pretty(uint64_t value, unsigned mode) {
    char buf[64];
    pretty_size_snprintf(value, buf, sizeof buf, mode);
    return buf;
}

// Makes an empty directory under the fixture cache. The process id keeps concurrent runs apart,
// and the rm clears what an earlier process with the same id may have left. The path goes into the
// shell in single quotes, so tag must not contain one. The caller removes the directory.
std::string temp_dir(const std::string &tag) {
    std::string d = fixture_cache::dir("btrfs") + "/" + tag + "-" + std::to_string(getpid());
    fixture_cache::run("rm -rf '" + d + "' && mkdir -p '" + d + "'");
    return d;
}

}  // namespace

// A mode without a scale picks the unit by itself. For 1048575 the whole quotient by 1024 is 1023,
// still below 1024, so the unit stays KiB, while the printed 1023.999 rounds up to 1024.00. One
// byte more gives 1.00MiB. Decimal divides by 1000: 1536 becomes 1.536 and prints as 1.54kB.
TEST(BtrfsUnits, EveryModeAndBorder) {
    const uint64_t max = UINT64_MAX;
    // Base, scale and the signed flag are separate bits of one mode word and are combined with OR.
    // Signed rows pass the two's complement pattern, so uint64_t(-1536) reads as -1536 only with
    // sgn.
    const unsigned bin = unit_base_binary, dec = unit_base_decimal, raw = unit_base_raw, sgn = unit_signed;
    struct {
        uint64_t value;
        unsigned mode;
        const char *text;
    } rows[] = {
        {0, bin, "0.00B"},
        {1023, bin, "1023.00B"},
        {1024, bin, "1.00KiB"},
        {1536, bin, "1.50KiB"},
        {1048575, bin, "1024.00KiB"},  // the scale follows the truncated quotient
        {1048576, bin, "1.00MiB"},
        {(uint64_t(1) << 60) - 1, bin, "1024.00PiB"},
        {uint64_t(1) << 60, bin, "1.00EiB"},
        {max, bin, "16.00EiB"},
        {999, dec, "999.00B"},
        {1000, dec, "1.00kB"},
        {1536, dec, "1.54kB"},
        {999999, dec, "1000.00kB"},
        {1000000, dec, "1.00MB"},
        {max, dec, "18.45EB"},
        {1073741824, bin | unit_scale_bytes, "1073741824.00B"},
        {1536, bin | unit_scale_kilo, "1.50KiB"},
        {1073741824, bin | unit_scale_mega, "1024.00MiB"},
        {uint64_t(3) << 29, bin | unit_scale_giga, "1.50GiB"},
        {uint64_t(1) << 40, bin | unit_scale_tera, "1.00TiB"},
        {uint64_t(1) << 50, bin | unit_scale_tera, "1024.00TiB"},
        {1500, dec | unit_scale_kilo, "1.50kB"},
        {1000000000000ULL, dec | unit_scale_tera, "1.00TB"},
        {123456789, bin | unit_scale_bytes, "123456792.00B"},  // nearest float
        {max, bin | unit_scale_bytes, "18446744073709551616.00B"},
        {1536, bin | 6, "1.50KiB"},  // scales above 5 are automatic
        {uint64_t(-1536), bin | sgn, "-1.50KiB"},
        {uint64_t(-1023), bin | sgn, "-1023.00B"},
        {uint64_t(INT64_MIN), bin | sgn, "-8.00EiB"},
        {uint64_t(INT64_MAX), dec | sgn, "9.22EB"},
        {max, raw, "18446744073709551615"},
        {uint64_t(-5), raw | sgn, "-5"},
        {uint64_t(INT64_MIN), raw | sgn, "-9223372036854775808"},
    };
    // The value is streamed before std::hex takes effect, so a failure shows the value in decimal
    // and the mode in hexadecimal.
    for (const auto &r : rows) EXPECT_EQ(pretty(r.value, r.mode), r.text) << r.value << " mode 0x" << std::hex << r.mode;
}

TEST(BtrfsUnits, LengthsBoundsAndRing) {
    char buf[8] = "zzzzzzz";
    // Raw mode returns 0 even though it wrote "-5"; the unit modes return a length, as the next
    // call shows.
    EXPECT_EQ(pretty_size_snprintf(uint64_t(-5), buf, sizeof buf, unit_base_raw | unit_signed), 0);
    EXPECT_STREQ(buf, "-5");
    // "1.50KiB" needs 7 characters, but a size of 4 leaves room for three and the terminator. The
    // text is cut to "1.5" and the return value still tells the full length.
    EXPECT_EQ(pretty_size_snprintf(1536, buf, 4, unit_base_binary), 7) << "the length the text needs";
    EXPECT_STREQ(buf, "1.5");
    // Refilled so that a single byte written by the zero-size call below would show.
    memcpy(buf, "zzzzzzz", 8);
    EXPECT_EQ(pretty_size_bounded(1536, buf, 0, unit_base_binary), 0);
    EXPECT_STREQ(buf, "zzzzzzz");
    // The ring hands out ten buffers in turn. This call and the nine in the loop use each once, so
    // the pointer comparison holds wherever the ring stood when the test began.
    const char *first = pretty_size_ring(1, unit_base_raw);
    for (int i = 2; i <= 10; i++) pretty_size_ring(uint64_t(i), unit_base_raw);
    // Must be read before the eleventh call, which writes its own text over this buffer.
    EXPECT_STREQ(first, "1") << "still valid after nine more calls";
    EXPECT_EQ(pretty_size_ring(11, unit_base_raw), first) << "the eleventh call reuses the first buffer";
    // The widest signed text: a sign, 19 digits, ".00" and "B" make 24 characters, which a ring
    // buffer must hold with its terminator. The value is a power of two, so single precision keeps
    // it exact.
    EXPECT_STREQ(pretty_size_ring(uint64_t(INT64_MIN), unit_base_binary | unit_scale_bytes | unit_signed),
                 "-9223372036854775808.00B");
    // The second argument counts tenths: 100 * 9 / 10 is 90, and ten tenths leave the value as it
    // was.
    EXPECT_EQ(scale_by_tenths(100, 9), 90u);
    EXPECT_EQ(scale_by_tenths(7, 10), 7u);
    // Zero still prints one digit, so it counts as 1 and not 0.
    EXPECT_EQ(count_decimal_digits(0), 1);
    EXPECT_EQ(count_decimal_digits(9), 1);
    EXPECT_EQ(count_decimal_digits(10), 2);
    EXPECT_EQ(count_decimal_digits(1000), 4);
    EXPECT_EQ(count_decimal_digits(UINT64_MAX), 20);
}

TEST(BtrfsUnitsDeathTest, UnknownBaseAborts) {
    // In this style the child process runs the test binary again from the start instead of going
    // on from a bare fork, so the lines before the death statement run in the child too.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    char buf[32];
    // 0x300 has both the raw bit (0x100) and the binary bit (0x200) set and so matches no single
    // base. The message shows 768, which is 0x300: the signed flag is taken off before the mode is
    // reported.
    EXPECT_DEATH(pretty_size_snprintf(1, buf, sizeof buf, 0x300 | unit_signed),
                 "INTERNAL ERROR: unknown unit base, mode 768\n(.|\n)*btrfs/common/units:82: pretty_size_snprintf: "
                 "Assertion `0` failed");
}

// The low bits hold the scale (2 for kilo up to 5 for tera), the bits above them the base. "--si
// --kbytes" gives 0x400 | 2 = 0x402 in either order. A later scale replaces an earlier one,
// --human-readable also clears the scale, and "--" ends the parsing but stays in the arguments.
TEST(BtrfsUnits, UnitOptions) {
    struct {
        std::vector<std::string> args;
        bool short_options;
        unsigned mode;
        std::vector<std::string> left;
    } rows[] = {
        {{}, true, 0x200, {}},
        {{"--si", "--kbytes"}, false, 0x402, {}},
        {{"--kbytes", "--si"}, false, 0x402, {}},
        {{"--raw", "--kbytes"}, false, 0x102, {}},
        {{"--gbytes", "--iec"}, false, 0x204, {}},
        {{"--tbytes", "--human-readable"}, false, 0x200, {}},
        {{"path", "--mbytes", "x"}, false, 0x203, {"path", "x"}},
        {{"-k", "-H", "-b"}, true, 0x100, {}},
        {{"-g", "-t"}, true, 0x205, {}},
        {{"-k", "-m"}, false, 0x200, {"-k", "-m"}},
        {{"--si", "--", "--raw", "-b"}, true, 0x400, {"--", "--raw", "-b"}},
        {{"--kb", "-kk"}, true, 0x200, {"--kb", "-kk"}},
    };
    for (const auto &r : rows) {
        std::vector<char *> argv;
        // The pointers lead into the strings of the row, so argv is usable only while r.args
        // lives.
        for (const std::string &a : r.args) argv.push_back(const_cast<char *>(a.c_str()));
        // Ends the array with a null pointer as a real argv does; argc below does not count it.
        argv.push_back(nullptr);
        int argc = int(r.args.size());
        EXPECT_EQ(parse_unit_options(&argc, argv.data(), r.short_options), r.mode) << r.args.size();
        // The parser closes the gaps in argv and lowers argc. Only the first argc entries count
        // afterwards, and they keep their order.
        std::vector<std::string> left(argv.begin(), argv.begin() + argc);
        EXPECT_EQ(left, r.left);
    }
    // A negative count with no array is taken as no arguments: the default binary mode comes back
    // and the count is set to 0.
    int zero = -1;
    EXPECT_EQ(parse_unit_options(&zero, nullptr, true), 0x200u);
    EXPECT_EQ(zero, 0);
    // 0xA03 is the signed flag 0x800, the binary base 0x200 and scale 3. Setting the base replaces
    // everything above the scale, which gives 0x403; setting the scale then changes only the 3 to
    // 5.
    unsigned mode = 0xA03;
    unit_mode_set_base(&mode, unit_base_decimal);
    EXPECT_EQ(mode, 0x403u) << "the signed flag goes with the base";
    unit_mode_set_scale(&mode, unit_scale_tera);
    EXPECT_EQ(mode, 0x405u);
}

// A suffix is one letter in either case and multiplies by a power of 1024, so "16k" is 16 * 1024 =
// 16384, and "b" multiplies by 1. Malformed text gives -22 (EINVAL). Digits that do not fit 64
// bits give -34 (ERANGE), as in "18446744073709551616k", where the number alone is already 2^64.
TEST(BtrfsParse, NumbersAndSizes) {
    struct {
        const char *text;
        int ret;
        uint64_t value;
    } sizes[] = {
        {"16k", 0, 16384}, {"16K", 0, 16384}, {"1e", 0, uint64_t(1) << 60}, {"15e", 0, uint64_t(15) << 60},
        {"16384", 0, 16384}, {"0", 0, 0}, {"1b", 0, 1}, {"5m", 0, 5 << 20}, {"4G", 0, uint64_t(4) << 30},
        {"3t", 0, uint64_t(3) << 40}, {"2P", 0, uint64_t(2) << 50},
        {"16kb", -22, 0}, {"16 k", -22, 0}, {"-1", -22, 0}, {"", -22, 0}, {"k", -22, 0}, {" 5", -22, 0},
        {"+5", -22, 0}, {"5x", -22, 0}, {"1.5k", -22, 0}, {" -5k", -22, 0},
        {"99999999999999999999", -34, 0}, {"18446744073709551616k", -34, 0},
    };
    for (const auto &r : sizes) {
        uint64_t v = 0;
        EXPECT_EQ(parse_size_suffix(r.text, &v), r.ret) << "'" << r.text << "'";
        // The value is compared only on success; the 0 in a refused row is a filler and promises
        // nothing about the output.
        if (!r.ret) {
            EXPECT_EQ(v, r.value) << r.text;
        }
    }
    uint64_t v = 0;
    EXPECT_EQ(parse_size_suffix(nullptr, &v), -22);
    struct {
        const char *text;
        int ret;
        uint64_t value;
    } numbers[] = {
        {"0", 0, 0}, {"42", 0, 42}, {"18446744073709551615", 0, UINT64_MAX}, {"18446744073709551616", -34, 0},
        {"", -22, 0}, {"-5", -22, 0}, {" 5", -22, 0}, {" -5", -22, 0}, {"+5", -22, 0}, {"5a", -22, 0},
        {"0x10", -22, 0},
    };
    for (const auto &r : numbers) {
        // 7 is not the expected value of any row, so a parser that returned 0 without storing a
        // result would be caught, even for "0".
        v = 7;
        EXPECT_EQ(parse_uint64(r.text, &v), r.ret) << "'" << r.text << "'";
        if (!r.ret) {
            EXPECT_EQ(v, r.value) << r.text;
        }
    }
}

TEST(BtrfsParseDeathTest, ParsersThatExitNameTheValue) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    uint64_t v;
    // 16 fits in 64 bits but 16 * 2^60 is 2^64, one past the largest value. This overflow ends the
    // process, while one in the digits themselves returns -34. "15e" is the largest whole number
    // of that suffix that passes.
    EXPECT_EXIT(parse_size_suffix("16e", &v), testing::ExitedWithCode(1), "ERROR: size value '16e' is too large for u64\n");
    struct {
        uint64_t (*parse)(const char *);
        const char *text, *message;
    } rows[] = {
        {arg_parse_size, "", "ERROR: empty string is not a valid numeric value with supported size suffixes\n"},
        {arg_parse_size, "12q", "ERROR: 12q is not a valid numeric value with supported size suffixes\n"},
        {arg_parse_size, "99999999999999999999", "ERROR: 99999999999999999999 is too large\n"},
        {arg_parse_uint64, "", "ERROR: empty string is not a valid numeric value\n"},
        {arg_parse_uint64, "-3", "ERROR: -3: negative value is invalid\n"},
        {arg_parse_uint64, "3x", "ERROR: 3x is not a valid numeric value\n"},
        {arg_parse_uint64, "18446744073709551616", "ERROR: 18446744073709551616 is too large\n"},
    };
    for (const auto &r : rows) EXPECT_EXIT(r.parse(r.text), testing::ExitedWithCode(1), r.message) << r.text;
    EXPECT_EQ(arg_parse_size("2k"), 2048u);
    EXPECT_EXIT(csum_type_from_name("crc32"), testing::ExitedWithCode(1), "ERROR: unknown csum type crc32\n");
    // The exit status is 255 here, where the number parsers above end with 1.
    EXPECT_EXIT(qgroup_id_from_text_or_path("1/"), testing::ExitedWithCode(255),
                "ERROR: invalid qgroupid or subvolume path: 1/\n");
    // The path exists but is no subvolume, and it gets the same message as malformed text.
    EXPECT_EXIT(qgroup_id_from_text_or_path("/proc"), testing::ExitedWithCode(255),
                "ERROR: invalid qgroupid or subvolume path: /proc\n");
    // The level takes the top 16 bits and the id the low 48, so 2/7 is 2 * 2^48 + 7.
    EXPECT_EQ(qgroup_id_from_text_or_path("2/7"), (uint64_t(2) << 48) + 7);
    // setenv is part of the death statement and so runs only in the child; the environment of this
    // process stays as it was. The second value is 2^63, one more than a signed 64-bit time can
    // hold.
    EXPECT_EXIT(setenv("SOURCE_DATE_EPOCH", "-1", 1); source_date_epoch_time(), testing::ExitedWithCode(1),
                "ERROR: invalid SOURCE_DATE_EPOCH: '-1' is not a non-negative integer fitting in time_t\n");
    EXPECT_EXIT(setenv("SOURCE_DATE_EPOCH", "9223372036854775808", 1); source_date_epoch_time(),
                testing::ExitedWithCode(1), "fitting in time_t");
}

// A missing start means 0 and a missing end the largest value. Only the reversed range prints a
// message; the other refused rows fail silently.
TEST(BtrfsParse, Ranges) {
    struct {
        const char *text;
        int ret;
        uint64_t start, end;
        const char *message;
    } rows[] = {
        {"3..7", 0, 3, 7, ""},
        {"3..", 0, 3, UINT64_MAX, ""},
        {"..7", 0, 0, 7, ""},
        {"..", 1, 0, UINT64_MAX, ""},
        {"5..5", 0, 5, 5, ""},
        {"7..3", 1, 0, 0, "ERROR: range 7..3 doesn't make sense\n"},
        {"", 1, 0, 0, ""},
        {"37", 1, 0, 0, ""},
        {"3...7", 1, 0, 0, ""},
        {"3..7x", 1, 0, 0, ""},
        {"x..7", 1, 0, 0, ""},
        {"3x..7", 1, 0, 0, ""},
        {"-3..7", 1, 0, 0, ""},
        {"3..-7", 1, 0, 0, ""},
        {"3..99999999999999999999", 1, 0, 0, ""},
    };
    for (const auto &r : rows) {
        // No row expects 111, so finding it afterwards means that the parser stored nothing.
        uint64_t s = 111, e = 111;
        testing::internal::CaptureStderr();
        EXPECT_EQ(parse_span(r.text, &s, &e), r.ret) << r.text;
        EXPECT_EQ(testing::internal::GetCapturedStderr(), r.message) << r.text;
        // ".." is the one row that returns 1 and still fills in both ends, 0 and the maximum, so
        // its values are checked as well.
        if (!r.ret || !strcmp(r.text, "..")) {
            EXPECT_EQ(s, r.start) << r.text;
            EXPECT_EQ(e, r.end) << r.text;
        }
    }
    uint32_t s32 = 0, e32 = 0;
    // An open end becomes the 32-bit maximum. An explicit 4294967296, which is 2^32, is refused at
    // either end and not cut down to 0.
    EXPECT_EQ(parse_span_u32("3..", &s32, &e32), 0);
    EXPECT_EQ(e32, UINT32_MAX);
    EXPECT_EQ(parse_span_u32("1..4294967295", &s32, &e32), 0);
    EXPECT_EQ(parse_span_u32("1..4294967296", &s32, &e32), 1);
    EXPECT_EQ(parse_span_u32("4294967296..", &s32, &e32), 1);
    uint64_t s = 0, e = 0;
    testing::internal::CaptureStderr();
    // The strict form needs the start to be below the end, so the single-value range that
    // parse_span accepts is refused here, with a message.
    EXPECT_EQ(parse_span_strict("5..5", &s, &e), 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "ERROR: range 5..5 not allowed\n");
    EXPECT_EQ(parse_span_strict("5..6", &s, &e), 0);
}

TEST(BtrfsParse, NamesAndIds) {
    struct {
        const char *text;
        int type;
    } csums[] = {{"crc32c", 0}, {"CRC32C", 0}, {"xxhash", 1}, {"xxhash64", 1}, {"sha256", 2}, {"blake2", 3},
                 {"BLAKE2b", 3}};
    for (const auto &r : csums) EXPECT_EQ(csum_type_from_name(r.text), r.type) << r.text;
    struct {
        const char *text;
        int type;
    } compress[] = {{"zlib", 1}, {"LZO", 2}, {"zstd", 3}, {"zstd:3", -22}, {"", -22}, {"none", -22}};
    // Only the bare algorithm name is accepted: a level as in "zstd:3" makes it -22, and so does
    // "none".
    for (const auto &r : compress) EXPECT_EQ(compress_type_from_name(r.text), r.type) << r.text;
    struct {
        const char *text;
        int ret;
        uint64_t flags;
    } profiles[] = {{"raid1", 0, 0x10}, {"RAID10", 0, 0x40}, {"dup", 0, 0x20}, {"single", 0, 0},
                    {"raid1c3", 0, 0x200}, {"RAID1C4", 0, 0x400}, {"raid5", 0, 0x80}, {"raid6", 0, 0x100},
                    {"raid0", 0, 0x8}, {"raid", 1, 0}, {"", 1, 0}, {"raid1 ", 1, 0}, {"raid1c", 1, 0}};
    for (const auto &r : profiles) {
        // The profile bit is added to the flags already there: 0x1 with raid1 becomes 0x11.
        // "single" adds no bit, and an unknown name returns 1 and leaves the flags alone.
        uint64_t flags = 0x1;
        EXPECT_EQ(profile_flag_from_name(r.text, &flags), r.ret) << r.text;
        EXPECT_EQ(flags, 0x1 | r.flags) << r.text;
    }
    // The borders follow from the 16 and 48 bits: 65535/281474976710655 fills both parts and is
    // UINT64_MAX, while 65536 and 281474976710656 (2^48) are each one too large and give -34.
    struct {
        const char *text;
        int ret;
        uint64_t id;
    } qgroups[] = {{"1/5", 0, (uint64_t(1) << 48) + 5}, {"0/5", 0, 5}, {"65535/281474976710655", 0, UINT64_MAX},
                   {"65536/1", -34, 0}, {"0/281474976710656", -34, 0}, {"99999999999999999999/1", -34, 0},
                   {"1/", -22, 0}, {"/5", -22, 0}, {"1/5x", -22, 0}, {"15", -22, 0}, {"", -22, 0},
                   {"1/-5", -22, 0}};
    for (const auto &r : qgroups) {
        uint64_t id = 0;
        EXPECT_EQ(qgroup_id_from_text(r.text, &id), r.ret) << r.text;
        if (!r.ret) {
            EXPECT_EQ(id, r.id) << r.text;
        }
    }
    // Names match in either case, with "-" or "_", and with or without the BTRFS_ prefix and the
    // tree and objectid endings. Negative ids are stored as their unsigned 64-bit pattern. Text
    // left over after a known name is reported; an unknown name fails silently.
    struct {
        const char *text;
        int ret;
        uint64_t id;
        const char *message;
    } trees[] = {
        {"fs", 0, 5, ""}, {"BTRFS_FS_TREE_OBJECTID", 0, 5, ""}, {"tree-log", 0, uint64_t(-6), ""},
        {"TREE_LOG_FIXUP", 0, uint64_t(-7), ""}, {"dev_tree", 0, 4, ""}, {"device", 0, 4, ""},
        {"checksum", 0, 7, ""}, {"data-reloc", 0, uint64_t(-9), ""}, {"free_space_tree", 0, 10, ""},
        {"block-group", 0, 11, ""}, {"remap", 0, 13, ""}, {"5", 0, 5, ""}, {"0", -22, 0, ""}, {"", -22, 0, ""},
        {"nothing", -22, 0, ""},
        {"rootx", -22, 0, "ERROR: unexpected tree id suffix of 'rootx': x\n"},
        {"fs_tree_objectid_", -22, 0, "ERROR: unexpected tree id suffix of 'fs_tree_objectid_': _\n"},
    };
    for (const auto &r : trees) {
        // 99 is not the id of any row, so a success that stored nothing would fail the comparison
        // below.
        uint64_t id = 99;
        testing::internal::CaptureStderr();
        EXPECT_EQ(tree_id_from_name(r.text, &id), r.ret) << r.text;
        EXPECT_EQ(testing::internal::GetCapturedStderr(), r.message) << r.text;
        if (!r.ret) {
            EXPECT_EQ(id, r.id) << r.text;
        }
    }
    EXPECT_EQ(string_is_digits("0123"), 1);
    EXPECT_EQ(string_is_digits(""), 0);
    EXPECT_EQ(string_is_digits(nullptr), 0);
    EXPECT_EQ(string_is_digits("12a"), 0);
    // Zero means that the prefix matches. Otherwise the result is the prefix character minus the
    // string character at the first difference: "sub" ends where "subvol" has 'v', so it is 'v' -
    // 0. Used as a plain truth value it reads the wrong way round.
    EXPECT_EQ(string_has_prefix("subvolid=5", "subvolid="), 0);
    EXPECT_EQ(string_has_prefix("sub", "subvol"), 'v');
    EXPECT_EQ(string_has_prefix("abc", "abd"), 'd' - 'c');
    EXPECT_EQ(bit_length_u64(0), 0);
    EXPECT_EQ(bit_length_u64(UINT64_MAX), 64);
}

TEST(BtrfsReproducible, EpochAndSeededUuids) {
    // The environment belongs to the whole process, so settings inherited from the caller are
    // removed before the defaults are checked.
    unsetenv("SOURCE_DATE_EPOCH");
    unsetenv("DETERMINISTIC_SEED");
    EXPECT_EQ(source_date_epoch_set(), 0);
    // Without the variable the current time is used; two seconds of slack cover the clock moving
    // on between the two calls.
    EXPECT_LE(std::abs(long(source_date_epoch_time() - time(nullptr))), 2L);
    setenv("SOURCE_DATE_EPOCH", "", 1);
    EXPECT_EQ(source_date_epoch_set(), 0) << "empty counts as unset";
    setenv("SOURCE_DATE_EPOCH", "1700000000", 1);
    EXPECT_EQ(source_date_epoch_time(), 1700000000);
    // The epoch alone does not turn the mode on; once the seed is set to 1 as well, it reports 1.
    EXPECT_EQ(deterministic_mode(), 0);
    // Expected: Python's SHA-1 over the namespace and the 12 little-endian bytes.
    uint8_t ns[16] = {0x6b, 0xa7, 0xb8, 0x10, 0x9d, 0xad, 0x11, 0xd1, 0x80, 0xb4, 0x00, 0xc0, 0x4f, 0xd4, 0x30, 0xc8};
    uint8_t a[16], b[16];
    char text[37];
    setenv("DETERMINISTIC_SEED", "1", 1);
    EXPECT_EQ(deterministic_mode(), 1);
    uuid_generate_seeded(ns, 7, 42, a);
    uuid_unparse(a, text);
    EXPECT_STREQ(text, "9cd382f2-1e77-5e58-8a32-c460f222ef58");
    setenv("DETERMINISTIC_SEED", "yes", 1);
    EXPECT_EQ(deterministic_seed_set(), 0);
    // Same inputs as the seeded call above, so b would equal a if "yes" were taken as a seed.
    generate_uuid(ns, 7, 42, b);
    EXPECT_NE(memcmp(a, b, 16), 0) << "random unless exactly 1";
    // Both are removed again so that tests run later in this process do not see them.
    unsetenv("SOURCE_DATE_EPOCH");
    unsetenv("DETERMINISTIC_SEED");
}

// Joining drops one trailing slash from each part and then puts one between them. "a//" and "b/"
// become "a/" + "/" + "b" = "a//b", and a leading slash of the second part stays, as in "/a//b".
TEST(BtrfsPaths, JoinsNamesAndMountPrefixes) {
    char out[path_buffer_size];
    struct {
        const char *a, *b, *want;
    } joins[] = {{"/a/", "b", "/a/b"}, {"/a", "/b", "/a//b"}, {"/", "b", "/b"}, {"a//", "b/", "a//b"}, {"", "", "/"}};
    for (const auto &r : joins) {
        EXPECT_EQ(path_join(out, r.a, r.b), 0);
        EXPECT_STREQ(out, r.want);
    }
    // Lengths chosen for the limit: 4000 + 93 = 4093 bytes of input are accepted and give 4094
    // with the separator, and one byte more gives -36 (ENAMETOOLONG). With three parts there is a
    // second separator, so 4092 pass and 4093 do not.
    std::string a(4000, 'a'), b(93, 'b'), c(92, 'c');
    EXPECT_EQ(path_join(out, a.c_str(), b.c_str()), 0) << "4093 bytes";
    EXPECT_EQ(strlen(out), 4094u);
    EXPECT_EQ(path_join(out, a.c_str(), (b + "b").c_str()), -36);
    EXPECT_EQ(path_join3(out, "/sys/", "fs", "btrfs/"), 0);
    EXPECT_STREQ(out, "/sys/fs/btrfs");
    EXPECT_EQ(path_join3(out, a.c_str(), c.c_str(), ""), 0);
    EXPECT_EQ(path_join3(out, a.c_str(), c.c_str(), "x"), -36);
    // The size includes the terminator: "abc" fits in 4 and "abcd" does not. A larger size does
    // not lift the function's own limit, since 4096 characters are refused even with 8192 given.
    EXPECT_EQ(copy_path_checked(out, "abc", 4), 0);
    EXPECT_STREQ(out, "abc");
    EXPECT_EQ(copy_path_checked(out, "abcd", 4), -36);
    EXPECT_EQ(copy_path_checked(out, std::string(4096, 'x').c_str(), 8192), -36);

    struct {
        const char *path, *base, *dir;
    } names[] = {{"/usr/lib", "lib", "/usr"}, {"/usr/", "usr", "/"}, {"usr", "usr", "."}, {"/", "/", "/"},
                 {"//a", "a", "/"}, {"a/b//", "b", "a"}, {"", ".", "."}};
    for (const auto &r : names) {
        // Each function gets its own writable copy, so that a change one makes to its argument
        // cannot reach the other.
        std::string p1 = r.path, p2 = r.path;
        EXPECT_STREQ(path_base_name(p1.data()), r.base) << r.path;
        EXPECT_STREQ(path_dir_name(p2.data()), r.dir) << r.path;
    }
    EXPECT_STREQ(path_dir_name(nullptr), ".");

    struct {
        const char *parent, *path;
        int inside;
    } contains[] = {{"/mnt", "/mnt/a/b", 1}, {"/mnt", "/mnt", 1}, {"/", "/x/y", 1}, {"/mnt", "/mntx/a", 0},
                    {"/a/b", "/a", 0}, {"/mnt", "rel/path", 0}};
    // A parent must end at a slash or at the end of the path, which is why "/mntx/a" is not inside
    // "/mnt" although the text begins the same way.
    for (const auto &r : contains) EXPECT_EQ(dir_contains_path(r.parent, r.path), r.inside) << r.parent << " " << r.path;

    struct {
        const char *mount, *full, *rest;
    } strips[] = {{"", "/a/b", "/a/b"}, {"/", "/a/b", "a/b"}, {"/mnt", "/mnt/a", "a"}, {"/mnt/", "/mnt/a", "a"}};
    // The rest comes back without a leading slash, whether or not the mount point ends in one; an
    // empty mount point leaves the path whole.
    for (const auto &r : strips) EXPECT_STREQ(strip_mount_point(r.mount, r.full), r.rest) << r.mount;
}

TEST(BtrfsPathsDeathTest, PathOutsideTheMountPointEndsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(strip_mount_point("/mnt", "/mntx/a"), testing::ExitedWithCode(1), "ERROR: not on mount point: /mnt\n");
    // The mount point itself is refused too, although dir_contains_path counts a directory as
    // inside itself.
    EXPECT_EXIT(strip_mount_point("/mnt", "/mnt"), testing::ExitedWithCode(1), "not on mount point");
}

namespace {
// Shared by both callbacks, as their parameters carry no pointer of the test's own. It must be
// cleared before a walk whose entries are compared.
std::vector<std::string> walked;
// Records name, kind and depth; pos->base is the offset of the last component in path. File a
// directly below the top becomes "a:0:1". A missing stat is marked, and returning 0 lets the walk
// go on.
int record_entry(const char *path, const struct stat *st, int kind, const walk_position *pos) {
    walked.push_back(std::string(path + pos->base) + ":" + std::to_string(kind) + ":" + std::to_string(pos->depth) +
                     (st ? "" : ":nostat"));
    return 0;
}
// The name is stored before the test, so "b" itself still appears in the list when its 7 stops the
// walk.
int stop_at_b(const char *path, const struct stat *, int, const walk_position *pos) {
    walked.push_back(path + pos->base);
    return strcmp(path + pos->base, "b") == 0 ? 7 : 0;
}
}  // namespace

TEST(BtrfsPaths, KindsLinksAndSortedWalk) {
    std::string d = temp_dir("walk");
    // b is created before a, so a walk in creation order would not pass for a sorted one. The link
    // c points to a by a relative name.
    fixture_cache::run("cd '" + d + "' && mkdir top && touch top/b top/a && ln -s a top/c && mkdir top/d && touch top/d/e");
    std::string top = d + "/top";
    EXPECT_EQ(path_is_directory(top.c_str()), 1);
    EXPECT_EQ(path_is_regular_file((top + "/a").c_str()), 1);
    EXPECT_EQ(path_is_regular_file(top.c_str()), 0);
    EXPECT_EQ(path_is_present((top + "/none").c_str()), 0);
    EXPECT_EQ(path_is_present((top + "/c").c_str()), 1);
    EXPECT_EQ(path_is_blk_or_reg((top + "/none").c_str()), 0);
    EXPECT_EQ(path_is_blk_or_reg(top.c_str()), 0);
    EXPECT_EQ(path_is_blk_or_reg((top + "/c").c_str()), 1) << "links are followed";
    // A missing path is an error here, while path_is_blk_or_reg answers 0 for the same path.
    EXPECT_EQ(is_block_device_path((top + "/none").c_str()), -ENOENT);
    EXPECT_EQ(path_is_loop_device((top + "/a").c_str()), 0);
    // "Not there" is 0, but a path that leads through a regular file comes back as an error.
    EXPECT_EQ(path_is_present((top + "/a/x").c_str()), -ENOTDIR);
    EXPECT_EQ(path_is_mount_point("/proc"), 1);
    EXPECT_EQ(path_is_mount_point(top.c_str()), 0);
    char out[path_buffer_size];
    // Returns the length of the link's text, 1 for "a", without resolving it. Something that is no
    // link gives EINVAL.
    EXPECT_EQ(read_link_text(out, (top + "/c").c_str()), 1);
    EXPECT_STREQ(out, "a");
    EXPECT_EQ(read_link_text(out, (top + "/a").c_str()), -EINVAL);
    EXPECT_EQ(same_device_file((top + "/c").c_str(), (top + "/a").c_str()), 1);
    EXPECT_EQ(same_device_file((top + "/a").c_str(), (top + "/b").c_str()), 0);
    EXPECT_EQ(same_device_file((top + "/a").c_str(), (top + "/none").c_str()), 0);
    char *canon = canonical_device_path((top + "/../top/c").c_str());
    // Both the ".." and the link are resolved. The comparison needs the fixture directory itself
    // to be reached without symbolic links. The result is heap memory that the caller frees.
    EXPECT_EQ(std::string(canon), top + "/a");
    free(canon);
    EXPECT_EQ(canonical_device_path(""), nullptr);

    walked.clear();
    // Trailing slashes are dropped, so the top is still named "top". A directory comes before its
    // entries and siblings come in name order. Kind 0 is a file, 1 a directory, and 4 a link,
    // which is reported as itself and not followed.
    EXPECT_EQ(walk_directory((top + "///").c_str(), record_entry), 0);
    EXPECT_EQ(walked, (std::vector<std::string>{"top:1:0", "a:0:1", "b:0:1", "c:4:1", "d:1:1", "e:0:2"}));
    walked.clear();
    EXPECT_EQ(walk_directory(top.c_str(), stop_at_b), 7) << "a callback result ends the walk";
    EXPECT_EQ(walked, (std::vector<std::string>{"top", "a", "b"}));
    // An empty path gives -2 (ENOENT) and one that is too long -36, both from the walk itself. A
    // top that does not exist is no error: the callback gets it once, with kind 3 and no stat, and
    // the walk returns 0.
    EXPECT_EQ(walk_directory("", record_entry), -2);
    EXPECT_EQ(walk_directory(std::string(4096, 'x').c_str(), record_entry), -36);
    walked.clear();
    EXPECT_EQ(walk_directory((top + "/none").c_str(), record_entry), 0);
    EXPECT_EQ(walked, (std::vector<std::string>{"none:3:0:nostat"}));
    fixture_cache::run("rm -rf '" + d + "'");
}

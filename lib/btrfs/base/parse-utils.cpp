// Parsers of command-line style values: numbers, sizes with a unit suffix,
// ranges, checksum and compression names, quota group ids and tree names.
// The arg_ forms report and exit with status 1.
#include "parse-utils.h"

#include <strings.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "messages.h"
#include "string-utils.h"

// Turns text typed by a user into numbers and ids. The numeric parsers share one digit reader,
// leading_decimal, which stops at the first non-digit and reports where, so that each caller
// decides what may follow: nothing, a unit letter, two dots or a slash. The arg_ forms turn its
// error codes into a message and an exit. The name parsers compare against small tables without
// regard to case. The bit length here, 4 for 15, serves the overflow test on sizes; 0 is handled
// apart because the builtin is undefined for it.
int bit_length_u64(uint64_t v) { return v ? 64 - __builtin_clzll(v) : 0; }

// The decimal digits at the start of text: -22 when there is none, -34 when
// they do not fit. Unlike strtoull, no blank, sign or other base is taken: a
// blank then "-5" would otherwise wrap around to a huge value.
static int leading_decimal(const char *text, const char **end, uint64_t *value) {
    uint64_t v = 0;
    const char *p = text;
    bool overflow = false;
    for (; *p >= '0' && *p <= '9'; p++) {
        unsigned digit = unsigned(*p - '0');
        // Tests before multiplying whether v * 10 + digit would pass the maximum. With v =
        // 1844674407370955161 a digit of 5 just fits and 6 does not. The loop goes on after an
        // overflow so that *end still lands behind the last digit.
        if (v > (UINT64_MAX - digit) / 10) overflow = true;
        v = v * 10 + digit;
    }
    *end = p;
    if (p == text) return -22;
    if (overflow) return -34;
    *value = v;
    return 0;
}

// An empty text is refused: taken as 0 it would turn a missing value into a
// real one.
int parse_uint64(const char *text, uint64_t *value) {
    if (!text || text[0] == '-') return -22;
    const char *end;
    int ret = leading_decimal(text, &end, value);
    // Trailing characters win over overflow: thirty digits followed by x are invalid, not too
    // large.
    if (ret == -22 || *end) return -22;
    return ret;
}

uint64_t arg_parse_uint64(const char *text) {
    uint64_t v = 0;
    int ret = parse_uint64(text, &v);
    if (ret == -34) {
        msg_error("%s is too large", text);
        exit(1);
    }
    if (ret == -22) {
        if (!text || !*text)
            msg_error("empty string is not a valid numeric value");
        else if (text[0] == '-')
            msg_error("%s: negative value is invalid", text);
        else
            msg_error("%s is not a valid numeric value", text);
        exit(1);
    }
    return v;
}

int parse_size_suffix(const char *text, uint64_t *value) {
    if (!text || text[0] == '-') return -22;
    const char *end;
    uint64_t n = 0;
    int ret = leading_decimal(text, &end, &n);
    if (ret) return ret;
    uint64_t factor = 1;
    if (*end) {
        static const char letters[] = "bkmgtpe";
        // Setting bit 0x20 folds upper case to lower. The letter's position is the power of 1024:
        // b at 0 leaves the number as it is, k at 1 gives 1024, e at 6 gives 2^60. A second
        // character after the letter is refused.
        const char *p = strchr(letters, *end | 0x20);
        if (!p || !*end || end[1]) return -22;
        factor = uint64_t(1) << (10 * (p - letters));
    }
    // A factor of 2^k has k + 1 bits, so the product fits exactly when the two lengths add up to
    // at most 65. 15e gives 4 + 61 = 65 and passes; 16e gives 5 + 61 = 66 and ends the process.
    if (bit_length_u64(n) + bit_length_u64(factor) > 65) {
        msg_error("size value '%s' is too large for u64", text);
        exit(1);
    }
    *value = n * factor;
    return 0;
}

uint64_t arg_parse_size(const char *text) {
    uint64_t v = 0;
    int ret = parse_size_suffix(text, &v);
    if (ret == -34) {
        msg_error("%s is too large", text);
        exit(1);
    }
    if (ret == -22) {
        if (!text || !*text)
            msg_error("empty string is not a valid numeric value with supported size suffixes");
        else
            msg_error("%s is not a valid numeric value with supported size suffixes", text);
        exit(1);
    }
    if (ret < 0) {
        errno = -ret;
        msg_error("failed to parse string '%s': %m", text);
        exit(1);
    }
    return v;
}

// Range "start..end": parts are plain decimal numbers; a number that does not
// fit in 64 bits is refused rather than taken as the open end.
int parse_span(const char *text, uint64_t *start, uint64_t *end) {
    const char *dots = strstr(text, "..");
    if (!dots) return 1;
    int result = 0;
    const char *after = dots + 2;
    if (*after) {
        const char *rest;
        // The end is read and stored before the start, so *end may already have changed when a bad
        // start makes the call fail.
        if (leading_decimal(after, &rest, end) || *rest) return 1;
    } else {
        *end = UINT64_MAX;
        result = 1;
    }
    if (dots == text) {
        *start = 0;
        return result;
    }
    const char *rest;
    // The digits must run right up to the dots, so "5 ..9" is refused here.
    if (leading_decimal(text, &rest, start) || rest != dots) return 1;
    if (*start > *end) {
        msg_error("range %llu..%llu doesn't make sense", (unsigned long long)*start, (unsigned long long)*end);
        return 1;
    }
    return 0;
}

int parse_span_u32(const char *text, uint32_t *start, uint32_t *end) {
    uint64_t s = 0, e = 0;
    if (parse_span(text, &s, &e)) return 1;
    if (s > UINT32_MAX) return 1;
    // parse_span marks an open end with the 64-bit maximum. It has to be narrowed before the range
    // test, which would refuse it.
    if (e == UINT64_MAX)
        e = UINT32_MAX;
    else if (e > UINT32_MAX)
        return 1;
    *start = uint32_t(s);
    *end = uint32_t(e);
    return 0;
}

int parse_span_strict(const char *text, uint64_t *start, uint64_t *end) {
    if (parse_span(text, start, end)) return 1;
    if (*start >= *end) {
        msg_error("range %llu..%llu not allowed", (unsigned long long)*start, (unsigned long long)*end);
        return 1;
    }
    return 0;
}

int csum_type_from_name(const char *text) {
    static const struct {
        const char *name;
        int type;
    } names[] = {{"crc32c", 0}, {"xxhash64", 1}, {"xxhash", 1}, {"sha256", 2}, {"blake2b", 3}, {"blake2", 3}};
    for (const auto &n : names)
        if (strcasecmp(text, n.name) == 0) return n.type;
    msg_error("unknown csum type %s", text);
    exit(1);
}

int compress_type_from_name(const char *text) {
    static const char *const names[] = {"zlib", "lzo", "zstd"};
    // The position plus one is the type, so the order of the names matters.
    for (int i = 0; i < 3; i++)
        if (strcasecmp(text, names[i]) == 0) return i + 1;
    return -22;
}

int qgroup_id_from_text(const char *text, uint64_t *id) {
    const char *p;
    uint64_t level = 0, low = 0;
    int lret = leading_decimal(text, &p, &level);
    if (lret == -22 || *p != '/') return -22;
    const char *rest;
    int iret = leading_decimal(p + 1, &rest, &low);
    if (iret == -22 || *rest) return -22;
    // Overflow is judged after the whole shape was checked, so malformed text gives -22 even when
    // it has too many digits. The level gets 16 bits and the id 48, which keeps them from
    // overlapping: 1/5 becomes 2^48 + 5 = 281474976710661.
    if (lret || iret || level > 0xFFFF || low > (uint64_t(1) << 48) - 1) return -34;
    *id = level << 48 | low;
    return 0;
}

int tree_id_from_name(const char *text, uint64_t *id) {
    if (string_is_digits(text)) {
        *id = arg_parse_uint64(text);
        return *id ? 0 : -22;
    }
    // Names are tried as prefixes in table order, so a longer name must stand before a shorter one
    // that begins it, as TREE_LOG_FIXUP does before TREE_LOG. Were DEV ahead of DEVICE, the text
    // DEVICE would leave ICE and be reported as a bad suffix.
    static const struct {
        const char *name;
        uint64_t id;
    } trees[] = {
        {"ROOT", 1}, {"EXTENT", 2}, {"CHUNK", 3}, {"DEVICE", 4}, {"DEV", 4}, {"FS", 5}, {"CSUM", 7},
        {"CHECKSUM", 7}, {"QUOTA", 8}, {"UUID", 9}, {"FREE_SPACE", 10}, {"FREE-SPACE", 10},
        {"TREE_LOG_FIXUP", uint64_t(-7)}, {"TREE-LOG-FIXUP", uint64_t(-7)}, {"TREE_LOG", uint64_t(-6)},
        {"TREE-LOG", uint64_t(-6)}, {"TREE_RELOC", uint64_t(-8)}, {"TREE-RELOC", uint64_t(-8)},
        {"DATA_RELOC", uint64_t(-9)}, {"DATA-RELOC", uint64_t(-9)}, {"BLOCK_GROUP", 11}, {"BLOCK-GROUP", 11},
        {"RAID_STRIPE", 12}, {"RAID-STRIPE", 12}, {"REMAP", 13},
    };
    const char *p = text;
    if (strncasecmp(p, "BTRFS_", 6) == 0) p += 6;
    for (const auto &t : trees) {
        size_t n = strlen(t.name);
        if (strncasecmp(p, t.name, n) != 0) continue;
        // BTRFS_FS_TREE_OBJECTID has lost BTRFS_ above, loses FS here, then _TREE and _OBJECTID,
        // and yields 5. Both endings are optional but must come in this order.
        p += n;
        if (strncasecmp(p, "_TREE", 5) == 0) p += 5;
        if (strncasecmp(p, "_OBJECTID", 9) == 0) p += 9;
        if (*p) {
            msg_error("unexpected tree id suffix of '%s': %s", text, p);
            return -22;
        }
        *id = t.id;
        return 0;
    }
    *id = 0;
    return -22;
}

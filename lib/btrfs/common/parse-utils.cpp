// Number and size parsers; the arg_ forms report and exit with status 1.
#include "parse-utils.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "messages.h"

// Converts decimal text to 64-bit values, with -22 for malformed text and -34 for a number beyond
// 64 bits. The arg_ forms wrap these parsers and turn either code into a message and an exit, so
// they return only with a parsed value. bit_length_u64 serves the overflow test of
// parse_size_suffix; it handles 0 apart because __builtin_clzll is undefined there.
int bit_length_u64(uint64_t v) { return v ? 64 - __builtin_clzll(v) : 0; }

int parse_uint64(const char *text, uint64_t *value) {
    if (text[0] == '-') return -22;
    if (!*text) {
        *value = 0;
        return 0;
    }
    char *end;
    errno = 0;
    unsigned long long v = strtoull(text, &end, 10);
    if (*end) return -22;
    if (errno == ERANGE) return -34;
    *value = v;
    return 0;
}

uint64_t arg_parse_uint64(const char *text) {
    uint64_t v = 0;
    int ret = parse_uint64(text, &v);
    if (ret == -34) {
        msg_error("%s is too large", text);
        exit(1);
    }
    if (ret == -22) {
        if (text[0] == '-')
            msg_error("%s: negative value is invalid", text);
        else
            msg_error("%s is not a valid numeric value", text);
        exit(1);
    }
    return v;
}

int parse_size_suffix(const char *text, uint64_t *value) {
    if (!text || text[0] == '-') return -22;
    char *end;
    errno = 0;
    unsigned long long n = strtoull(text, &end, 10);
    if (end == text) return -22;
    if (errno == ERANGE) return -34;
    uint64_t factor = 1;
    if (*end) {
        static const char letters[] = "bkmgtpe";
        // The position in letters is the power of 1024, and 0x20 folds capitals: in "4M", m is at
        // 2, giving a factor of 2^20.
        const char *p = strchr(letters, *end | 0x20);
        if (!p || !*end || end[1]) return -22;
        factor = uint64_t(1) << (10 * (p - letters));
    }
    // A factor 2^k has k + 1 bits, so the product needs one bit less than the sum. 15E sums to 4 +
    // 61 = 65 and passes; 16E gives 66 and exits here, without a return code.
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

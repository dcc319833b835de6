// Casefolding of file names for casefolded directories: each character is
// replaced by its full case folding in canonical decomposition, runs of
// combining marks are put in canonical order, Hangul syllables decompose
// arithmetically. The tables (f2fs_casefold_data.inc) hold Unicode 12.1.0;
// characters assigned later pass through unchanged.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "f2fs_text.h"

namespace {
// Folds a UTF-8 name into a canonical byte string, so that names differing only in case or in
// equivalent composition give equal bytes. Each character is decoded and validated, mapped to one
// or more code points by arithmetic or table search, and stored with its combining class. Once the
// whole name is mapped, runs of marks are sorted by class and everything is encoded again. The
// sort has to wait for the mapping because marks from neighbouring characters can form one run.
struct casefold_entry {
    uint32_t cp;
    uint16_t offset;  // into casefold_pool
    uint8_t count;
};
// Both ends are inclusive; the search needs the ranges sorted and not overlapping.
struct combining_range {
    uint32_t first, last;
    uint8_t ccc;
};
#include "f2fs_casefold_data.inc"
}  // namespace

struct f2fs_casefold_table {
    uint32_t unicode_version;
};
static const f2fs_casefold_table utf8_12_1 = {0x0C0100};

// Any other encoding yields null, so the caller must test the result.
const f2fs_casefold_table *casefold_table_for(int encoding) {
    return encoding == F2FS_ENC_UTF8_12_1 ? &utf8_12_1 : nullptr;
}

constexpr uint32_t hangul_base = 0xAC00, hangul_last = 0xD7A3;

int utf8_trie_lookup(const f2fs_casefold_table *, uint32_t cp, uint32_t *out, int max) {
    if (cp >= hangul_base && cp <= hangul_last) {
        uint32_t s = cp - hangul_base;
        // A syllable index counts 28 finals within 21 vowels, 588 per initial. U+AC01 has index 1
        // and gives 1100, 1161, 11A8; at U+AC00 the remainder is 0, meaning no final, so only two
        // parts are used.
        uint32_t parts[3] = {0x1100 + s / 588, 0x1161 + (s % 588) / 28, 0x11A7 + s % 28};
        int n = s % 28 ? 3 : 2;
        for (int i = 0; i < n && i < max; i++) out[i] = parts[i];
        return n < max ? n : max;
    }
    const casefold_entry *end = casefold_entries + sizeof(casefold_entries) / sizeof(casefold_entries[0]);
    // The binary search requires the entries in ascending `cp` order. A code point without an
    // entry maps to itself.
    const casefold_entry *e =
        std::lower_bound(casefold_entries, end, cp, [](const casefold_entry &a, uint32_t v) { return a.cp < v; });
    if (e == end || e->cp != cp) {
        if (max > 0) out[0] = cp;
        return max > 0 ? 1 : 0;
    }
    int n = e->count < max ? e->count : max;
    for (int i = 0; i < n; i++) out[i] = casefold_pool[e->offset + i];
    return n;
}

static uint8_t combining_class(uint32_t cp) {
    const combining_range *end = combining_ranges + sizeof(combining_ranges) / sizeof(combining_ranges[0]);
    // Finds the first range starting after `cp`; only the range before it can contain `cp`. Class
    // 0 means not a reordering mark.
    const combining_range *r = std::upper_bound(combining_ranges, end, cp,
                                                [](uint32_t v, const combining_range &a) { return v < a.first; });
    if (r == combining_ranges) return 0;
    --r;
    return cp <= r->last ? r->ccc : 0;
}

// One well-formed UTF-8 character (no overlongs, surrogates or values past
// U+10FFFF); returns its byte count, or 0 when malformed.
static size_t decode_utf8(const uint8_t *p, size_t left, uint32_t *cp) {
    uint8_t b = p[0];
    size_t n;
    uint32_t v, min;
    if (b < 0x80) {
        *cp = b;
        return 1;
    } else if ((b & 0xE0) == 0xC0) n = 2, v = b & 0x1F, min = 0x80;
    else if ((b & 0xF0) == 0xE0) n = 3, v = b & 0x0F, min = 0x800;
    else if ((b & 0xF8) == 0xF0) n = 4, v = b & 0x07, min = 0x10000;
    else return 0;
    if (n > left) return 0;
    for (size_t i = 1; i < n; i++) {
        if ((p[i] & 0xC0) != 0x80) return 0;
        v = (v << 6) | (p[i] & 0x3F);
    }
    // `min` rejects overlong forms: C0 80 decodes to 0, below the 0x80 a two-byte form must reach.
    if (v < min || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return 0;
    *cp = v;
    return n;
}

// Up to four bytes are written without a size check, so `o` must have room for four.
static size_t encode_utf8(uint32_t cp, uint8_t *o) {
    if (cp < 0x80) {
        o[0] = uint8_t(cp);
        return 1;
    }
    if (cp < 0x800) {
        o[0] = uint8_t(0xC0 | (cp >> 6));
        o[1] = uint8_t(0x80 | (cp & 0x3F));
        return 2;
    }
    if (cp < 0x10000) {
        o[0] = uint8_t(0xE0 | (cp >> 12));
        o[1] = uint8_t(0x80 | ((cp >> 6) & 0x3F));
        o[2] = uint8_t(0x80 | (cp & 0x3F));
        return 3;
    }
    o[0] = uint8_t(0xF0 | (cp >> 18));
    o[1] = uint8_t(0x80 | ((cp >> 12) & 0x3F));
    o[2] = uint8_t(0x80 | ((cp >> 6) & 0x3F));
    o[3] = uint8_t(0x80 | (cp & 0x3F));
    return 4;
}

// Returns the folded length without the NUL, or a negative errno. The work arrays are static, so
// calls must not overlap between threads.
int utf8_casefold(const f2fs_casefold_table *table, const uint8_t *name, size_t len, uint8_t *out,
                  size_t out_size) {
    if (len > 0 && (name[0] & 0xC0) == 0x80) return out_size < len ? -ENAMETOOLONG : -EINVAL;
    // Folded code points; a name folds to at most a few times its length.
    constexpr size_t max_points = 4 * F2FS_CASEFOLD_BUF;
    static uint32_t points[max_points];
    static uint8_t classes[max_points];
    size_t count = 0;
    for (size_t pos = 0; pos < len && name[pos];) {
        uint32_t cp;
        size_t n = decode_utf8(name + pos, len - pos, &cp);
        if (n == 0) return -ENAMETOOLONG;
        pos += n;
        uint32_t mapped[32];
        int m = utf8_trie_lookup(table, cp, mapped, 32);
        // Checked before storing, since one character can expand to several points.
        if (count + size_t(m) > max_points) return -ENAMETOOLONG;
        for (int i = 0; i < m; i++) {
            points[count] = mapped[i];
            classes[count] = combining_class(mapped[i]);
            count++;
        }
    }
    // Canonical ordering: a stable sort of each run of combining marks.
    for (size_t i = 0; i < count;) {
        // Class 0 characters stay put and bound the runs, so a mark never moves to another base
        // character.
        if (classes[i] == 0) {
            i++;
            continue;
        }
        size_t j = i;
        while (j < count && classes[j] != 0) j++;
        // Insertion sort with a strict comparison, so marks of equal class keep their order, which
        // matters for their meaning. U+0301 (230) followed by U+0323 (220) is swapped.
        for (size_t a = i + 1; a < j; a++)
            for (size_t b = a; b > i && classes[b - 1] > classes[b]; b--) {
                std::swap(classes[b - 1], classes[b]);
                std::swap(points[b - 1], points[b]);
            }
        i = j;
    }
    size_t used = 0;
    for (size_t i = 0; i < count; i++) {
        uint8_t bytes[4];
        size_t n = encode_utf8(points[i], bytes);
        if (used + n + 1 > out_size) return -ENAMETOOLONG;
        memcpy(out + used, bytes, n);
        used += n;
    }
    // Needed for an empty result, where the loop made no check and even the NUL needs a byte.
    if (used + 1 > out_size) return -ENAMETOOLONG;
    out[used] = 0;
    return int(used);
}

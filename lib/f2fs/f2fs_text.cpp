// The dentry name hash, UTF-8/UTF-16 conversion and encoding names. The
// hash must match the kernel's bit for bit: directories are searched by it.
#include "f2fs_text.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "f2fs_settings.h"

// Hashes names for directory lookup, converts text between UTF-8 and UTF-16, maps encoding names
// and flags, and makes names printable. For a hash, f2fs_dentry_hash folds the name if the
// directory asks for it, then f2fs_name_hash passes it on in 16-byte chunks: str2hashbuf packs a
// chunk into four words and tea_transform mixes them into a running pair. Both converters stop at
// a zero unit or at the end of the input, and put their terminator after the capacity they were
// given.
static constexpr uint32_t tea_delta = 0x9E3779B9;

static void tea_transform(uint32_t buf[2], const uint32_t in[4]) {
    uint32_t sum = 0, b0 = buf[0], b1 = buf[1];
    uint32_t a = in[0], b = in[1], cc = in[2], d = in[3];
    for (int n = 0; n < 16; n++) {
        // The order matters: b1 is mixed from the b0 just updated, not from the round's starting
        // value.
        sum += tea_delta;
        b0 += ((b1 << 4) + a) ^ (b1 + sum) ^ ((b1 >> 5) + b);
        b1 += ((b0 << 4) + cc) ^ (b0 + sum) ^ ((b0 >> 5) + d);
    }
    // Adding to the old pair instead of replacing it makes each chunk's result depend on the
    // chunks before it.
    buf[0] += b0;
    buf[1] += b1;
}

// Four words from up to 16 bytes, each word seeded with the length left.
static void str2hashbuf(const uint8_t *msg, int len, uint32_t buf[4]) {
    // Repeats the length in all four bytes: 3 gives 0x03030303. It is taken before the clamp to
    // 16, so a chunk with 20 bytes left is seeded with 0x14141414.
    uint32_t pad = uint32_t(len) | (uint32_t(len) << 8);
    pad |= pad << 16;
    uint32_t val = pad;
    int num = 4;
    if (len > 16) len = 16;
    int i;
    for (i = 0; i < len; i++) {
        if (i % 4 == 0) val = pad;
        // Each byte pushes out one pad byte from the top: "abc" goes from 0x03030303 to
        // 0x03616263.
        val = msg[i] + (val << 8);
        if (i % 4 == 3) {
            *buf++ = val;
            val = pad;
            num--;
        }
    }
    // Stores the unfinished word, or a plain pad word when the length is a multiple of 4, then
    // fills up with pad. Three bytes give one data word and three pad words; after 16 bytes num is
    // already 0 and nothing is added.
    if (--num >= 0) *buf++ = val;
    while (--num >= 0) *buf++ = pad;
}

uint32_t f2fs_name_hash(const uint8_t *name, int len) {
    // The dot entries hash to 0, and so does a two-byte name made of a dot and a zero byte.
    if ((len == 1 && name[0] == '.') || (len == 2 && name[0] == '.' && (name[1] == '.' || name[1] == 0)))
        return 0;
    uint32_t buf[2] = {0x67452301, 0xEFCDAB89};
    uint32_t in[4];
    const uint8_t *p = name;
    while (true) {
        // Passes the whole remaining length, not the chunk's, because it seeds the padding. A
        // 16-byte name takes one pass and a 17-byte name two; an empty name still takes one, on
        // zero words.
        str2hashbuf(p, len, in);
        tea_transform(buf, in);
        p += 16;
        if (len <= 16) break;
        len -= 16;
    }
    return buf[0];
}

uint32_t f2fs_dentry_hash(int encoding, int casefolded, const uint8_t *name, int len) {
    const f2fs_casefold_table *table = casefold_table_for(encoding);
    if (len > 0 && casefolded && table) {
        auto *buf = static_cast<uint8_t *>(malloc(F2FS_CASEFOLD_BUF));
        if (!buf) return uint32_t(-ENOMEM);
        int folded = utf8_casefold(table, name, size_t(len), buf, F2FS_CASEFOLD_BUF);
        // A name that cannot be folded is hashed by its raw bytes below, as in a directory without
        // casefolding.
        if (folded >= 0) {
            uint32_t hash = f2fs_name_hash(buf, folded);
            free(buf);
            return hash;
        }
        free(buf);
    }
    return f2fs_name_hash(name, len);
}

// `out` needs room for out_units + 1 units, since the terminator is not counted against the limit.
// On an error the output is left without one.
int utf8_to_utf16(le16 *out, const char *in, size_t out_units, size_t in_bytes) {
    const auto *p = reinterpret_cast<const uint8_t *>(in);
    size_t pos = 0, used = 0;
    if (in_bytes == 0) {
        out[0].set(0);
        return 0;
    }
    while (pos < in_bytes && p[pos]) {
        uint8_t lead = p[pos];
        size_t n;
        uint32_t cp;
        if (lead < 0x80) n = 1, cp = lead;
        else if ((lead & 0xE0) == 0xC0) n = 2, cp = lead & 0x1F;
        else if ((lead & 0xF0) == 0xE0) n = 3, cp = lead & 0x0F;
        else if ((lead & 0xF8) == 0xF0) n = 4, cp = lead & 0x07;
        else if ((lead & 0xFC) == 0xF8) n = 5, cp = lead & 0x03;
        else if ((lead & 0xFE) == 0xFC) n = 6, cp = lead & 0x01;
        else n = 0, cp = 0;
        // Rejects a byte that cannot start a sequence and a sequence cut off by the end of the
        // input. pos is below in_bytes here, so the subtraction cannot wrap.
        if (n == 0 || n > in_bytes - pos) {
            f2fs_msg(0, "[%s:%4d] illegal UTF-8 sequence\n", "utf8_to_utf16", 128);
            return -EILSEQ;
        }
        // Each following byte adds six bits: C3 A9 starts as 0x03 and becomes 0xE9.
        for (size_t k = 1; k < n; k++) cp = (cp << 6) | (p[pos + k] & 0x3F);
        pos += n;
        size_t units = cp <= 0xFFFF ? 1 : 2;
        if (used + units > out_units) {
            f2fs_msg(0, "[%s:%4d] name is too long\n", "utf8_to_utf16", 133);
            return -ENAMETOOLONG;
        }
        if (units == 1) {
            out[used++].set(uint16_t(cp));
        } else {
            // U+1F600 less 0x10000 is 0xF600, whose upper bits 0x3D give 0xD83D. The low half
            // needs no subtraction, as 0x10000 has no bits there: 0x200 gives 0xDE00.
            out[used++].set(uint16_t(0xD800 | (((cp - 0x10000) >> 10) & 0x3FF)));
            out[used++].set(uint16_t(0xDC00 | (cp & 0x3FF)));
        }
    }
    out[used].set(0);
    return 0;
}

// The reverse conversion, with the same rule for the terminator: `out` needs out_bytes + 1 bytes.
int utf16_to_utf8(char *out, const le16 *in, size_t out_bytes, size_t in_units) {
    size_t pos = 0, used = 0;
    while (pos < in_units && in[pos].get()) {
        uint32_t cp = in[pos++].get();
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            // A high surrogate at the very end reads as followed by 0, which fails the range test
            // like any other wrong partner.
            uint32_t lo = pos < in_units ? in[pos].get() : 0;
            if (lo < 0xDC00 || lo > 0xDFFF) {
                f2fs_msg(0, "[%s:%4d] illegal UTF-16 sequence\n", "utf16_to_utf8", 214);
                return -EILSEQ;
            }
            pos++;
            cp = 0x10000 + ((cp & 0x3FF) << 10) + (lo & 0x3FF);
        }
        size_t n = cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
        if (used + n > out_bytes) {
            f2fs_msg(0, "[%s:%4d] name is too long\n", "utf16_to_utf8", 219);
            return -ENAMETOOLONG;
        }
        auto *o = reinterpret_cast<uint8_t *>(out + used);
        switch (n) {
        case 1: o[0] = uint8_t(cp); break;
        case 2:
            o[0] = uint8_t(0xC0 | (cp >> 6));
            o[1] = uint8_t(0x80 | (cp & 0x3F));
            break;
        case 3:
            o[0] = uint8_t(0xE0 | (cp >> 12));
            o[1] = uint8_t(0x80 | ((cp >> 6) & 0x3F));
            o[2] = uint8_t(0x80 | (cp & 0x3F));
            break;
        default:
            o[0] = uint8_t(0xF0 | (cp >> 18));
            o[1] = uint8_t(0x80 | ((cp >> 12) & 0x3F));
            o[2] = uint8_t(0x80 | ((cp >> 6) & 0x3F));
            o[3] = uint8_t(0x80 | (cp & 0x3F));
        }
        used += n;
    }
    out[used] = '\0';
    return 0;
}

int encoding_from_name(const char *text) {
    return text && strcmp(text, "utf8") == 0 ? F2FS_ENC_UTF8_12_1 : -EINVAL;
}

const char *encoding_name(int encoding) { return encoding == F2FS_ENC_UTF8_12_1 ? "utf8" : nullptr; }

int encoding_default_flags(int) { return 0; }

// Splits the text in place, so the caller's buffer is modified. On an unknown word *text is left
// pointing at it, past any "no" prefix, and flags changed by earlier words stay changed.
int encoding_flags_from_text(char **text, uint16_t *flags) {
    char *save = nullptr;
    char *word = strtok_r(*text, ",", &save);
    while (word) {
        bool clear = strncmp(word, "no", 2) == 0;
        if (clear) word += 2;
        if (strcmp(word, "strict") != 0) {
            *text = word;
            return -EINVAL;
        }
        if (clear) {
            f2fs_msg(1, "Sub %s\n", "strict");
            *flags &= uint16_t(~F2FS_ENC_STRICT_MODE_FL);
        } else {
            f2fs_msg(1, "Add %s\n", "strict");
            *flags |= F2FS_ENC_STRICT_MODE_FL;
        }
        word = strtok_r(nullptr, ":", &save);
    }
    return 0;
}

int printable_name(const uint8_t *name, uint32_t len, char *out, bool encrypted) {
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+,";
    uint32_t n = len < F2FS_NAME_LEN ? len : F2FS_NAME_LEN;
    if (!encrypted) {
        memcpy(out, name, n);
        out[n] = '\0';
        return int(n);
    }
    // Six bits per character, least significant first, as the kernel shows
    // names it cannot decrypt.
    uint32_t bits = 0, acc = 0;
    int used = 0;
    // Three bytes make four characters: the bits left over go 2, 4, 6, and the 6 are written at
    // once. The longest name, 255 bytes, gives 340 characters, which with the terminator fills
    // F2FS_PRINTABLE_NAME.
    for (uint32_t i = 0; i < n; i++) {
        acc |= uint32_t(name[i]) << bits;
        bits += 8;
        out[used++] = alphabet[acc & 0x3F];
        acc >>= 6;
        bits -= 6;
        if (bits >= 6) {
            out[used++] = alphabet[acc & 0x3F];
            acc >>= 6;
            bits -= 6;
        }
    }
    // One or two bytes past a multiple of three leave 2 or 4 bits for a last character: the single
    // byte 0xFF becomes ",D".
    if (bits) out[used++] = alphabet[acc & 0x3F];
    out[used] = '\0';
    return used;
}

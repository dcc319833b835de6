// Name conversion between UTF-16 (as exFAT stores names and labels) and
// UTF-8 (as paths and labels arrive and as messages print them). Called by
// the label reader, the lookup code and every message that names a node.
#include <cerrno>
#include <cstring>

#include "exfat.h"

// Converts names between UTF-16 and UTF-8 one code point at a time, each direction stopping at a
// zero unit or after `insize` input units. UTF-16 surrogate pairs are joined before encoding and
// split again on the way back. The output is terminated on success, and every failure prints a
// message and returns a negative errno. The meaning of `outsize` differs: toward UTF-8 it includes
// the terminator, toward UTF-16 it does not.
size_t exfat_utf16_length(const uint16_t *text) {
    size_t n = 0;
    while (text[n]) n++;
    return n;
}

// Appends the UTF-8 form of `c` at out[*used]; false when it does not fit
// together with the terminating NUL.
static bool put_utf8(char *out, size_t outsize, size_t *used, uint32_t c) {
    uint8_t bytes[4];
    size_t n;
    if (c < 0x80) {
        bytes[0] = uint8_t(c);
        n = 1;
    } else if (c < 0x800) {
        bytes[0] = uint8_t(0xC0 | (c >> 6));
        bytes[1] = uint8_t(0x80 | (c & 0x3F));
        n = 2;
    } else if (c < 0x10000) {
        bytes[0] = uint8_t(0xE0 | (c >> 12));
        bytes[1] = uint8_t(0x80 | ((c >> 6) & 0x3F));
        bytes[2] = uint8_t(0x80 | (c & 0x3F));
        n = 3;
    } else {
        bytes[0] = uint8_t(0xF0 | (c >> 18));
        bytes[1] = uint8_t(0x80 | ((c >> 12) & 0x3F));
        bytes[2] = uint8_t(0x80 | ((c >> 6) & 0x3F));
        bytes[3] = uint8_t(0x80 | (c & 0x3F));
        n = 4;
    }
    // The extra 1 keeps room for the NUL the caller writes later: at `*used` 0, a three-byte
    // character needs `outsize` 4.
    if (*used + n + 1 > outsize) return false;
    memcpy(out + *used, bytes, n);
    *used += n;
    return true;
}

int exfat_convert_utf16_utf8(char *output, const uint16_t *input, size_t outsize, size_t insize) {
    if (outsize == 0) {
        exfat_msg_error("name is too long");
        return -ENAMETOOLONG;
    }
    size_t used = 0;
    output[0] = '\0';
    for (size_t i = 0; i < insize && input[i]; i++) {
        uint32_t c = input[i];
        if (c >= 0xD800 && c <= 0xDBFF) {
            // The bound is tested first, so a high surrogate in the last unit is rejected without
            // reading past `insize`.
            if (i + 1 >= insize || input[i + 1] < 0xDC00 || input[i + 1] > 0xDFFF) {
                output[used] = '\0';
                exfat_msg_error("illegal UTF-16 sequence");
                return -EILSEQ;
            }
            // `++i` consumes the low half as well. D83D DE00 gives (0x3D << 10) | 0x200 = 0xF600,
            // plus 0x10000 is U+1F600.
            c = 0x10000 + (((c & 0x3FF) << 10) | (input[++i] & 0x3FF));
        }
        if (!put_utf8(output, outsize, &used, c)) {
            output[used] = '\0';
            exfat_msg_error("name is too long");
            return -ENAMETOOLONG;
        }
    }
    output[used] = '\0';
    return 0;
}

// The terminator may land at output[outsize], so the buffer must hold `outsize` + 1 units.
int exfat_convert_utf8_utf16(uint16_t *output, const char *input, size_t outsize, size_t insize) {
    const uint8_t *in = reinterpret_cast<const uint8_t *>(input);
    size_t used = 0;
    size_t i = 0;
    while (i < insize && in[i]) {
        uint8_t lead = in[i];
        size_t n;
        uint32_t c;
        if (lead < 0x80) {
            n = 1;
            c = lead;
        } else if ((lead & 0xE0) == 0xC0) {
            n = 2;
            c = lead & 0x1F;
        } else if ((lead & 0xF0) == 0xE0) {
            n = 3;
            c = lead & 0x0F;
        } else if ((lead & 0xF8) == 0xF0) {
            n = 4;
            c = lead & 0x07;
        } else if ((lead & 0xFC) == 0xF8) {
            n = 5;
            c = lead & 0x03;
        } else if ((lead & 0xFE) == 0xFC) {
            n = 6;
            c = lead & 0x01;
        } else {
            exfat_msg_error("illegal UTF-8 sequence");
            return -EILSEQ;
        }
        // `i` is below `insize` here, so the subtraction cannot wrap; the test keeps the loop
        // below from reading past the input.
        if (n > insize - i) {
            exfat_msg_error("illegal UTF-8 sequence");
            return -EILSEQ;
        }
        for (size_t k = 1; k < n; k++) c = (c << 6) | (in[i + k] & 0x3F);
        i += n;
        size_t units = c <= 0xFFFF ? 1 : 2;
        if (used + units > outsize) {
            output[used] = 0;
            exfat_msg_error("name is too long");
            return -ENAMETOOLONG;
        }
        if (units == 1) {
            output[used++] = uint16_t(c);
        } else {
            // Subtracting 64 takes off the 0x10000 bias after the shift: U+1F600 gives 125 - 64 =
            // 0x3D, hence D83D, then DE00.
            output[used++] = uint16_t(0xD800 | (((c >> 10) - 64) & 0x3FF));
            output[used++] = uint16_t(0xDC00 | (c & 0x3FF));
        }
    }
    output[used] = 0;
    return 0;
}

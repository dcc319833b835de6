// String helpers of the library.
#include "string-utils.h"

#include <cctype>
#include <cstdio>
#include <cstring>

// Copies text into fixed buffers, prints bytes in an escaped form that stays on one line, and
// tests text by its content. No state is kept between calls, and print_escaped is fprint_escaped
// on standard output. In the copy, strncpy leaves no NUL when src fills dest, so the last byte is
// overwritten; size 0 returns first because size - 1 would wrap.
char *strncpy_terminated(char *dest, const char *src, size_t size) {
    if (size == 0) return dest;
    strncpy(dest, src, size);
    dest[size - 1] = 0;
    return dest;
}

int print_escaped(const void *bytes, size_t length) { return fprint_escaped(stdout, bytes, length); }

int fprint_escaped(FILE *out, const void *bytes, size_t length) {
    const unsigned char *p = static_cast<const unsigned char *>(bytes);
    int printed = 0;
    for (size_t i = 0; i < length; i++) {
        unsigned char c = p[i];
        const char *esc = nullptr;
        switch (c) {
        case '\a': esc = "\\a"; break;
        case '\b': esc = "\\b"; break;
        case '\t': esc = "\\t"; break;
        case '\n': esc = "\\n"; break;
        case '\v': esc = "\\v"; break;
        case '\f': esc = "\\f"; break;
        case '\r': esc = "\\r"; break;
        case 27: esc = "\\e"; break;
        case ' ': esc = "\\ "; break;
        case '\\': esc = "\\\\"; break;
        default: break;
        }
        if (esc) {
            fputs(esc, out);
            printed += 2;
        } else if (isprint(c)) {
            fputc(c, out);
            printed += 1;
        } else {
            // Three octal digits hold the largest byte (255 is 377), so the width is always 4.
            fprintf(out, "\\%03o", c);
            printed += 4;
        }
    }
    return printed;
}

int string_is_digits(const char *text) {
    if (!text || !*text) return 0;
    for (const char *p = text; *p; p++)
        if (*p < '0' || *p > '9') return 0;
    return 1;
}

int string_has_prefix(const char *text, const char *prefix) {
    // A text shorter than the prefix differs at its NUL and ends the loop there: "ab" against
    // "abc" returns 99.
    for (; *prefix; text++, prefix++)
        if (*text != *prefix) return (unsigned char)*prefix - (unsigned char)*text;
    return 0;
}

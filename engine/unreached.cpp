// Entry points that the engine's interface names but that no program calls:
// kept whole and tested, so a tool or a test may rely on them, and kept
// here together so a reader of the roads need not wonder about them.
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "checksum.h"
#include "device_io.h"
#include "image_format.h"
#include "json_status.h"

// Passes over `count` bytes of the target: a relative seek without a
// buffer, else the buffer written over and over (zeros on a stream).
int64_t write_or_seek(int *fd, const char *buf, uint64_t buf_len, uint64_t count, tool_options *o) {
    if (count == 0) return 0;
    if (!buf) return lseek(*fd, off_t(count), SEEK_CUR) == off_t(-1) ? -1 : int64_t(count);
    uint64_t written = 0;
    while (written < count) {
        uint64_t piece = count - written < buf_len ? count - written : buf_len;
        int64_t r = io_all(fd, const_cast<char *>(buf), piece, 1, o);
        if (r < 0) return r;
        written += uint64_t(r);
        if (uint64_t(r) < piece) break;
    }
    return int64_t(written);
}

// The same, a block at a time; `counter` grows by the blocks passed.
int write_or_seek_blocks(int *fd, const char *buf, uint64_t block_size, uint64_t n, tool_options *o,
                         uint64_t *counter) {
    if (n == 0) return 0;
    if (!buf) {
        if (lseek(*fd, off_t(block_size * n), SEEK_CUR) == off_t(-1)) return -1;
        if (counter) *counter += n;
        return 0;
    }
    for (uint64_t i = 0; i < n; i++) {
        int64_t r = io_all(fd, const_cast<char *>(buf), block_size, 1, o);
        if (r < 0) return int(r);
        if (uint64_t(r) != block_size) return -1;
        if (counter) ++*counter;
    }
    return 0;
}

// Text as one word for a POSIX shell: in single quotes, each quote written
// as quote, backslash, quote, quote. (The compression command runs without
// a shell.)
char *shell_quote(const char *text) {
    size_t quotes = 0;
    for (const char *p = text; *p; p++) quotes += *p == '\'';
    char *out = static_cast<char *>(malloc(strlen(text) + 3 * quotes + 3));
    if (!out) return nullptr;
    char *w = out;
    *w++ = '\'';
    for (const char *p = text; *p; p++) {
        if (*p == '\'') {
            memcpy(w, "'\\''", 4);
            w += 4;
        } else {
            *w++ = *p;
        }
    }
    *w++ = '\'';
    *w = 0;
    return out;
}

uint64_t checksum_group_count(uint64_t blocks, const image_settings *settings) {
    return settings->blocks_per_checksum ? blocks / settings->blocks_per_checksum : 0;
}

void image_settings_init_v2(image_settings *s) {
    s->settings_size = sizeof(image_settings);
    s->image_version = 2;
    s->checksum_mode = checksum_crc32;
    s->checksum_size = 4;
    s->reseed_checksum = 1;
    s->bitmap_mode = bitmap_bit;
}

void image_header_v1_init(unsigned char header[image_v1_head_bytes], const char *fs) {
    memset(header, 0, image_v1_head_bytes);
    memcpy(header + v1::magic, image_magic, image_magic_bytes);
    memcpy(header + v1::fs, fs, strnlen(fs, v1::fs_bytes));
    memcpy(header + v1::format_version, "0001", image_version_text_bytes);
}

void json_status_write(progress_state *st, uint64_t copied, uint64_t current, const char *state) {
    json_status_write_now(st, copied, current, state, 0);
}

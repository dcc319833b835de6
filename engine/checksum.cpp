// Checksum modes of the data stream. The CRC-32 register is computed with a
// folded carry-less-multiply implementation (libdeflate), which yields the
// same register as the byte-table step: reg' = ~crc32(~reg, data).
#include "checksum.h"

#include <libdeflate.h>
#include <xxhash.h>

#include <cstdlib>
#include <cstring>

#include "image_format.h"
#include "log.h"
#include "options.h"
#include "xxh3_kernels.h"

// Keeps one running checksum in file-level state, so checksum_init must pick the mode before
// checksum_update and checksum_final act on it. The CRC modes carry their whole register in the
// caller's buffer between calls, while the XXH modes collect data in a heap state and write the
// buffer only in checksum_final. Those states are reused from one checksum_init to the next until
// checksum_free drops them. Nothing here locks, so calls must not overlap between threads.
uint32_t crc32_table[256];
static bool crc32_table_built;
static int current_mode = checksum_none;
static XXH64_state_t *xxh64_state;
static void *xxh3_state;

static void build_crc32_table() {
    for (uint32_t i = 0; i < 256; i++) {
        uint32_t c = i;
        // The register is reflected, so bits leave at the low end. Entry 128 shifts down to 1 in
        // seven steps, and the eighth makes it 0xEDB88320.
        for (int k = 0; k < 8; k++) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        crc32_table[i] = c;
    }
    crc32_table_built = true;
}

void crc32_init(uint32_t *reg) {
    if (!crc32_table_built) build_crc32_table();
    *reg = 0xFFFFFFFFu;
}

uint32_t crc32_update(uint32_t reg, const void *data, uint64_t length) {
    const unsigned char *p = static_cast<const unsigned char *>(data);
    // libdeflate takes a size_t; feed in pieces so any length works.
    while (length) {
        size_t piece = length > (uint64_t(1) << 30) ? size_t(1) << 30 : size_t(length);
        // libdeflate inverts the register on entry and exit; the two complements cancel that, so
        // pieces chain on the raw register. The starting 0xFFFFFFFF goes in as 0.
        reg = ~libdeflate_crc32(~reg, p, piece);
        p += piece;
        length -= piece;
    }
    return reg;
}

// CRC32 over n copies of one byte: the version 1 image checksum.
static uint32_t crc32_repeat_byte(uint32_t reg, unsigned char b, int64_t n) {
    unsigned char same[4096];
    memset(same, b, sizeof same);
    while (n > 0) {
        // A count of 10000 runs as 4096, 4096 and 1808 bytes.
        int64_t piece = n > int64_t(sizeof same) ? int64_t(sizeof same) : n;
        reg = crc32_update(reg, same, uint64_t(piece));
        n -= piece;
    }
    return reg;
}

uint32_t checksum_size_of(int mode, int debug) {
    switch (mode) {
    case checksum_none: return 0;
    case checksum_crc32:
    case checksum_crc32_0001: return 4;
    case checksum_xxh64: return 8;
    case checksum_xxh128: return 16;
    }
    log_fatal(debug, "Unknown checksum mode [%d]\n", mode);
    // Reached only if log_fatal returns.
    return 0xFFFFFFFFu;
}

const char *checksum_mode_name(int mode) {
    switch (mode) {
    case checksum_none: return "NONE";
    case checksum_crc32: return "CRC32";
    case checksum_crc32_0001: return "CRC32_0001";
    case checksum_xxh64: return "XXH64";
    case checksum_xxh128: return "XXH128";
    }
    return "UNKNOWN";
}

void checksum_init(int mode, unsigned char *buf, int debug) {
    current_mode = mode;
    switch (mode) {
    case checksum_none: return;
    case checksum_crc32:
    case checksum_crc32_0001: {
        uint32_t reg;
        crc32_init(&reg);
        memcpy(buf, &reg, 4);
        return;
    }
    case checksum_xxh64:
        // Allocated on first use only; later groups just reset the same state, with seed 0.
        if (!xxh64_state && !(xxh64_state = XXH64_createState()))
            log_fatal(debug, "%s, %i, not enough memory\n", __func__, __LINE__);
        if (xxh64_state) XXH64_reset(xxh64_state, 0);
        return;
    case checksum_xxh128:
        if (!xxh3_state && !(xxh3_state = xxh3_best_kernel().create()))
            log_fatal(debug, "%s, %i, not enough memory\n", __func__, __LINE__);
        if (xxh3_state) xxh3_best_kernel().reset(xxh3_state);
        return;
    }
    log_fatal(debug, "Unknown checksum mode [%d]\n", mode);
}

void checksum_update(unsigned char *buf, const void *data, int64_t length) {
    switch (current_mode) {
    case checksum_crc32: {
        uint32_t reg;
        memcpy(&reg, buf, 4);
        // A negative length counts as zero; converted directly it would become a huge unsigned
        // count.
        reg = crc32_update(reg, data, length > 0 ? uint64_t(length) : 0);
        memcpy(buf, &reg, 4);
        return;
    }
    case checksum_crc32_0001: {
        if (length <= 0) return;
        uint32_t reg;
        memcpy(&reg, buf, 4);
        // Only the first byte of data enters the sum, repeated length times: "abc" with length 3
        // gives the register of "aaa".
        reg = crc32_repeat_byte(reg, *static_cast<const unsigned char *>(data), length);
        memcpy(buf, &reg, 4);
        return;
    }
    case checksum_xxh64:
        if (xxh64_state && length > 0) XXH64_update(xxh64_state, data, size_t(length));
        return;
    case checksum_xxh128:
        if (xxh3_state && length > 0) xxh3_best_kernel().update(xxh3_state, data, size_t(length));
        return;
    }
}

static void store_le64(unsigned char *out, uint64_t v) {
    // Shifting fixes the stored order whatever the host's byte order: byte 0 gets the lowest eight
    // bits.
    for (int i = 0; i < 8; i++) out[i] = static_cast<unsigned char>(v >> (8 * i));
}

// The CRC modes need no step here, since buf already holds the register after each update. XXH128
// needs 16 writable bytes.
void checksum_final(unsigned char *buf) {
    if (current_mode == checksum_xxh64 && xxh64_state) {
        store_le64(buf, XXH64_digest(xxh64_state));
    } else if (current_mode == checksum_xxh128 && xxh3_state) {
        uint64_t low, high;
        xxh3_best_kernel().digest(xxh3_state, &low, &high);
        store_le64(buf, low);
        store_le64(buf + 8, high);
    }
}

void checksum_free() {
    if (xxh64_state) XXH64_freeState(xxh64_state);
    if (xxh3_state) xxh3_best_kernel().destroy(xxh3_state);
    // Clearing the pointers makes a second call harmless and lets a later checksum_init allocate
    // again.
    xxh64_state = nullptr;
    xxh3_state = nullptr;
}

char *checksum_to_hex(const void *data, uint32_t length) {
    if (!data || !length) return nullptr;
    // Two digits per byte and a terminator, so 4 bytes need 9. The size is widened first so that
    // doubling a large length does not wrap at 32 bits.
    char *text = static_cast<char *>(malloc(size_t(length) * 2 + 1));
    if (!text) return nullptr;
    static const char digits[] = "0123456789abcdef";
    const unsigned char *p = static_cast<const unsigned char *>(data);
    for (uint32_t i = 0; i < length; i++) {
        text[2 * i] = digits[p[i] >> 4];
        text[2 * i + 1] = digits[p[i] & 15];
    }
    text[2 * size_t(length)] = 0;
    return text;
}

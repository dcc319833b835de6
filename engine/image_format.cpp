// Image headers and bitmaps: writing, reading and validating them, and the
// arithmetic of the data stream. Counts read from an image are bounded here
// before anything is sized by them.
#include "image_format.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "bitmap.h"
#include "checksum.h"
#include "device_io.h"
#include "log.h"
#include "version.h"

// Packs a run's facts and settings into a fixed-offset image header, writes the used-block bitmap
// behind it, and turns both back into records with their bounds checked. The two header functions
// and the two bitmap functions work in pairs on one descriptor whose position is shared state:
// header first, then bitmap, then the data blocks. Reading the header yields the facts and
// settings that the bitmap calls and the stream arithmetic take as input, so nothing later can be
// sized before it. Version 1 and 2 images share the reader and part ways after the version digits.
// Since a failed check can return under the force option, what follows each one still matters.
void image_header_init(unsigned char header[image_head_bytes]) {
    memset(header, 0, image_head_bytes);
    memcpy(header + v2::magic, image_magic, sizeof image_magic);
    // A version text as long as the field leaves no NUL behind it, so readers have to bound or
    // terminate it themselves.
    strncpy(reinterpret_cast<char *>(header + v2::tool_version), QV_VERSION, v2::tool_version_bytes);
    memcpy(header + v2::format_version, "0002", 4);
    put_le(header + v2::bom, image_byte_order_mark, 2);
}

int platform_bits() { return 64; }

// The defaults pair a checksum mode with 0 blocks per checksum, which validate_v2 refuses. The
// count has to be set before these settings go into a header with checksums on.
void image_settings_init(image_settings *s) {
    s->settings_size = sizeof(image_settings);
    s->image_version = 2;
    s->platform_bits = uint16_t(platform_bits());
    s->checksum_mode = checksum_crc32;
    s->checksum_size = 4;
    s->blocks_per_checksum = 0;
    s->reseed_checksum = 1;
    s->bitmap_mode = bitmap_bit;
}

// A version 1 header carries no settings, so validate_v1 supplies these fixed ones. With one
// 4-byte checksum per block, stream_bytes gives 10 blocks of 4096 bytes as 40960 + 40 = 41000
// bytes.
void image_settings_v1(image_settings *s) {
    s->settings_size = 4096;
    s->image_version = 1;
    s->platform_bits = 0;
    s->checksum_mode = checksum_crc32_0001;
    s->checksum_size = 4;
    s->blocks_per_checksum = 1;
    s->reseed_checksum = 0;
    s->bitmap_mode = bitmap_byte;
}

// The register is seeded afresh on each call, so the header checksum and the bitmap checksum do
// not depend on each other.
static uint32_t header_crc_of(const unsigned char *bytes, uint64_t n) {
    uint32_t reg;
    crc32_init(&reg);
    return crc32_update(reg, bytes, n);
}

void write_image_header(int *fd, tool_options *o, fs_info facts, image_settings settings) {
    unsigned char h[image_head_bytes];
    // Zeroes the bytes no field below fills; they fall under the checksum too, so they must not be
    // stack leftovers.
    image_header_init(h);
    memcpy(h + v2::fs, facts.fs, v2::fs_bytes);
    put_le(h + v2::device_size, facts.device_size, 8);
    put_le(h + v2::totalblock, facts.totalblock, 8);
    put_le(h + v2::super_used, facts.superBlockUsedBlocks, 8);
    put_le(h + v2::usedblocks, facts.usedblocks, 8);
    put_le(h + v2::block_size, facts.block_size, 4);
    // These offsets are the stored layout of the settings, 18 bytes in all. settings_from_bytes
    // reads the same ones, so the two have to change together.
    put_le(h + v2::settings + 0, settings.settings_size, 4);
    put_le(h + v2::settings + 4, settings.image_version, 2);
    put_le(h + v2::settings + 6, settings.platform_bits, 2);
    put_le(h + v2::settings + 8, settings.checksum_mode, 2);
    put_le(h + v2::settings + 10, settings.checksum_size, 2);
    put_le(h + v2::settings + 12, settings.blocks_per_checksum, 4);
    h[v2::settings + 16] = settings.reseed_checksum;
    h[v2::settings + 17] = settings.bitmap_mode;
    // Has to be the last field stored: the checksum covers every byte in front of its own
    // position, and a field changed after it would make the reader refuse the header.
    put_le(h + v2::header_crc, header_crc_of(h, v2::header_crc), 4);
    // A write that moves nothing returns 0 with errno set to ENOSPC by io_all, so the error text
    // is meaningful for that case as well as for -1.
    if (io_all(fd, reinterpret_cast<char *>(h), image_head_bytes, 1, o) != image_head_bytes)
        log_fatal(o->debug, "error writing image header to image: %s\n", strerror(errno));
}

// Mirrors the settings offsets of write_image_header and takes the values as they come; judging
// them is left to the caller.
static void settings_from_bytes(const unsigned char *p, image_settings *s) {
    s->settings_size = uint32_t(get_le(p + 0, 4));
    s->image_version = uint16_t(get_le(p + 4, 2));
    s->platform_bits = uint16_t(get_le(p + 6, 2));
    s->checksum_mode = uint16_t(get_le(p + 8, 2));
    s->checksum_size = uint16_t(get_le(p + 10, 2));
    s->blocks_per_checksum = uint32_t(get_le(p + 12, 4));
    s->reseed_checksum = p[16];
    s->bitmap_mode = p[17];
}

// The size checks both versions share (a version 1 device size above the
// blocks is lowered to them).
static void check_size_against_device(fs_info *facts, int debug, bool v1) {
    const char *tag = v1 ? " v1" : "";
    // With a block size of 0, which gets here under the force option, product stays 0 and the bs
    // tests below keep the last branch from acting on it.
    uint64_t bs = facts->block_size, product = 0;
    // On overflow product holds a wrapped value, so the function leaves without comparing it to
    // the device size.
    if (bs && __builtin_mul_overflow(facts->totalblock, bs, &product)) {
        log_fatal(debug, "Invalid image%s: totalblock * block_size would cause an integer overflow.\n", tag);
        return;
    }
    if (product > facts->device_size) {
        // The last block may stick out past the device end. With 1000 blocks of 4096 bytes
        // (4096000) and a device of 4095000 bytes, d is 1000, less than a block, and is merely
        // logged; a d of 4096 or more is an error.
        uint64_t d = product - facts->device_size;
        if (d >= bs)
            log_fatal(debug, "Invalid image%s: calculated filesystem size is larger than device size.\n", tag);
        log_only(1, debug, "INFO: filesystem size exceeds device size by %llu bytes (partial last block).\n",
                 (unsigned long long)d);
    } else if (v1 && product < facts->device_size) {
        log_only(1, debug, "INFO: adjusted device size reported by the image [%llu -> %llu]\n",
                 (unsigned long long)facts->device_size, (unsigned long long)product);
        // Version 1 takes any surplus as harmless and lowers the size, whereas version 2 below
        // tolerates a surplus of less than one block and refuses more.
        facts->device_size = product;
    } else if (bs && facts->device_size - product >= bs) {
        // Every module's device ends within its last block. A larger size
        // would have a restore to a stream write zeros up to it, which for a
        // damaged header can be exabytes; the force option goes on with the
        // size the blocks give.
        log_fatal(debug, "Invalid image: device size (%llu) is larger than %llu blocks of %llu bytes allow.\n",
                  (unsigned long long)facts->device_size, (unsigned long long)facts->totalblock,
                  (unsigned long long)bs);
        // Reached when the force option let the message above return.
        facts->device_size = product;
    }
}

// The bounds both versions check on the counts of a header, in their
// order; `tag` is "" or " v1" in the messages.
static void check_block_size_and_used(const fs_info *facts, int debug, const char *tag) {
    if (facts->block_size == 0 || facts->block_size > image_max_block_size)
        log_fatal(debug, "Invalid image%s: block_size (%u) is invalid or too large.\n", tag, facts->block_size);
    if (facts->usedblocks > facts->totalblock)
        log_fatal(debug, "Invalid image%s: usedblocks (%llu) is larger than totalblock (%llu).\n", tag,
                  (unsigned long long)facts->usedblocks, (unsigned long long)facts->totalblock);
}

static void check_totalblock(fs_info *facts, int debug, bool v1) {
    const char *tag = v1 ? " v1" : "";
    // The shift leaves the top bit, which is set for any count of 2^63 or more, where a signed
    // 64-bit value would turn negative.
    if (facts->totalblock >> 63)
        log_fatal(debug, "Invalid image%s: totalblock (%llu) exceeds signed long long max value.\n", tag,
                  (unsigned long long)facts->totalblock);
    if (facts->totalblock > image_max_totalblock)
        log_fatal(debug, "Invalid image%s: totalblock (%llu) is excessively large for bitmap allocation.\n", tag,
                  (unsigned long long)facts->totalblock);
    // Comes after the count limits, and needs block_size to be filled in already.
    check_size_against_device(facts, debug, v1);
}

static void check_totalblock_overflow(const fs_info *facts, int debug) {
    // Rounding up to bitmap bytes adds 7 to the count. A count of UINT64_MAX would wrap to 6 and
    // give a bitmap of 0 bytes.
    if (facts->totalblock > UINT64_MAX - 8)
        log_fatal(debug, "Invalid image: totalblock value (%llu) would cause integer overflow\n",
                  (unsigned long long)facts->totalblock);
}

// Fills facts and settings from the header and then checks them, so a forced run carries on with
// the stored values. The caller has compared the header checksum before this.
static void validate_v2(const unsigned char *h, tool_options *o, fs_info *facts, image_settings *settings) {
    int debug = o->debug;
    // The precision bounds the print, because the stored version text may have no NUL.
    log_only(1, debug, "Image created with Quorvalin v%.14s\n", reinterpret_cast<const char *>(h + v2::tool_version));
    if (get_le(h + v2::bom, 2) != image_byte_order_mark)
        log_fatal(debug, "The image have been created from an incompatible architecture\n");
    memcpy(facts->fs, h + v2::fs, v2::fs_bytes);
    facts->fs[15] = 0;  // the image's text may lack its NUL
    facts->device_size = get_le(h + v2::device_size, 8);
    facts->totalblock = get_le(h + v2::totalblock, 8);
    facts->superBlockUsedBlocks = get_le(h + v2::super_used, 8);
    facts->usedblocks = get_le(h + v2::usedblocks, 8);
    facts->block_size = uint32_t(get_le(h + v2::block_size, 4));
    settings_from_bytes(h + v2::settings, settings);
    check_block_size_and_used(facts, debug, "");
    // stream_bytes multiplies by the stored checksum_size to find positions in the data, so a size
    // that disagrees with the mode would shift every block after the first checksum.
    if (settings->checksum_size != checksum_size_of(settings->checksum_mode, debug))
        log_fatal(debug, "Invalid image: checksum_size (%u) does not match checksum_mode (%d).\n",
                  settings->checksum_size, settings->checksum_mode);
    check_totalblock(facts, debug, false);
    // stream_bytes takes 0 as a stream without checksums, so this pair would make the computed
    // length too short.
    if (settings->checksum_mode != checksum_none && settings->blocks_per_checksum == 0)
        log_fatal(debug, "Invalid image: blocks_per_checksum cannot be 0 when checksum is enabled\n");
    check_totalblock_overflow(facts, debug);
}

// Takes the version 1 offsets; h must already hold the full version 1 header, not just the part
// both versions share.
static void validate_v1(const unsigned char *h, tool_options *o, fs_info *facts, image_settings *settings) {
    int debug = o->debug;
    // Clears the whole field first, so what the copy does not reach stays NUL.
    memset(facts->fs, 0, sizeof facts->fs);
    memcpy(facts->fs, h + v1::fs, v1::fs_bytes);
    facts->block_size = uint32_t(get_le(h + v1::block_size, 4));
    facts->device_size = get_le(h + v1::device_size, 8);
    facts->totalblock = get_le(h + v1::totalblock, 8);
    facts->usedblocks = get_le(h + v1::usedblocks, 8);
    check_totalblock_overflow(facts, debug);
    check_block_size_and_used(facts, debug, " v1");
    // May lower facts->device_size, so the stored size must be in place before this call.
    check_totalblock(facts, debug, true);
    image_settings_v1(settings);
}

void read_image_header(int *fd, tool_options *o, image_head *head, fs_info *facts, image_settings *settings) {
    // Under the force option the reader goes on past a failed check with
    // what it has; a header cut short reads as zeros after its end.
    unsigned char h[image_v1_head_bytes] = {};
    // Needed because read_all returns 0 at the end of input however much arrived; moved keeps the
    // partial count for the message.
    uint64_t moved = 0;
    // An end of input does not set errno. Cleared here, a short header is logged as "end of input"
    // and not with the text of some earlier failure.
    errno = 0;
    // Both versions are first read to the shorter header length; h has room for the longer version
    // 1 header, whose rest is fetched below once the version is known.
    int64_t got = read_all(*fd, reinterpret_cast<char *>(h), image_head_bytes, &moved);
    if (got != image_head_bytes) {
        // The count is what did arrive; the reason follows the line feed,
        // as for a version 1 header cut short.
        int err = errno;
        // If the input ends after 50 bytes, got is 0 and moved is 50, so this logs an end of input
        // and the message below reports 50.
        log_read_end(got == 0, err, moved);
        log_fatal(o->debug, "read image_hdr error=%d\n (%s)", int(moved),
                  got == 0 ? "unexpected end of input" : strerror(err));
    }
    if (memcmp(h, image_magic, image_magic_bytes) != 0) log_fatal(o->debug, "This is not quorvalin image.\n");
    int version = 0;
    // Takes up to four digits and stops at the first other character: "0002" gives 2, while a text
    // that starts with a letter gives 0 and ends in the unsupported branch.
    for (int i = v2::format_version; i < v2::format_version + 4 && h[i] >= '0' && h[i] <= '9'; i++)
        version = version * 10 + (h[i] - '0');
    if (version == 2) {
        // Computed over the same range the writer used, before any field is interpreted, so a
        // damaged header is reported as damage and not as some odd value.
        uint32_t computed = header_crc_of(h, v2::header_crc);
        uint32_t stored = uint32_t(get_le(h + v2::header_crc, 4));
        if (computed != stored)
            log_fatal(o->debug, "Invalid header checksum [0x%08X != 0x%08X]\n", computed, stored);
        validate_v2(h, o, facts, settings);
        memcpy(head->magic, h + v2::magic, 16);
        // The copied texts may fill their fields, so the last byte of each is forced to NUL for
        // callers that print them.
        head->magic[15] = 0;
        memcpy(head->tool_version, h + v2::tool_version, v2::tool_version_bytes);
        head->tool_version[14] = 0;
        memcpy(head->format_version, h + v2::format_version, 4);
        head->format_version[4] = 0;
        head->byte_order_mark = uint16_t(get_le(h + v2::bom, 2));
    } else if (version == 1) {
        // Goes on from the descriptor's position and appends behind the first part, so h ends up
        // as one contiguous version 1 header.
        int64_t rest = io_all(fd, reinterpret_cast<char *>(h + image_head_bytes),
                              image_v1_head_bytes - image_head_bytes, 0, o);
        if (rest != image_v1_head_bytes - image_head_bytes) {
            // A header cut short is as unusable as one that failed to read.
            // The reason follows the line feed: the message's fixed form.
            log_fatal(o->debug, "read image_hdr error=%d\n (%s)", int(got),
                      rest < 0 ? strerror(errno) : "unexpected end of input");
            // facts, settings and head have not been written on this path; under the force option
            // the caller keeps what it passed in.
            return;
        }
        validate_v1(h, o, facts, settings);
        // Callers get empty texts and a zero byte order mark for a version 1 image.
        memset(head, 0, sizeof *head);
    } else {
        log_fatal(o->debug, "The image version is not supported [%.4s]\n",
                  reinterpret_cast<const char *>(h + v2::format_version));
    }
}

// The version 2 bounds as a plain yes or no: it logs nothing, ends no run and leaves the facts
// unchanged. The overflow test comes last in the condition, so bytes is exact when the return
// below uses it.
bool image_facts_valid(const fs_info &f) {
    uint64_t bs = f.block_size, bytes = 0;
    if (bs == 0 || bs > image_max_block_size || f.usedblocks > f.totalblock || f.totalblock > image_max_totalblock ||
        __builtin_mul_overflow(f.totalblock, bs, &bytes))
        return false;
    // The device must end less than one block away from the end of the blocks, on either side. For
    // 10 blocks of 4096 bytes (40960), device sizes from 36865 to 45055 pass.
    return bytes > f.device_size ? bytes - f.device_size < bs : f.device_size - bytes < bs;
}

// Counts the bitmap alone, without the checksum or magic that follows it in the image.
uint64_t bitmap_bytes(const fs_info *facts, const image_settings *settings, tool_options *o) {
    switch (settings->bitmap_mode) {
    // Rounds up to whole bytes, so 20 blocks take 27 / 8 = 3 bytes. A count whose rounding could
    // wrap gives 0.
    case bitmap_bit: return facts->totalblock > UINT64_MAX - 8 ? 0 : (facts->totalblock + 7) / 8;
    case bitmap_byte: return facts->totalblock;
    case bitmap_none: return 0;
    }
    // The mode can be a raw byte from an image header, so values outside the three cases do reach
    // this.
    log_fatal(o->debug, "ERROR: unknown bitmap mode [%d]\n", settings->bitmap_mode);
    return 0;
}

const char *bitmap_mode_name(int mode) {
    switch (mode) {
    case bitmap_bit: return "BIT";
    case bitmap_byte: return "BYTE";
    case bitmap_none: return "NONE";
    }
    return "UNKNOWN";
}

// Length in the image of count stored blocks beginning at stored block first, with the checksums
// that fall among them. Both are positions among the blocks in the stream, not block numbers on
// the device.
uint64_t stream_bytes(uint64_t first, uint64_t count, uint32_t block_size, const image_settings *settings) {
    uint64_t bytes = count * block_size;
    // A checksum follows each full group counted from block 0, so the difference of the two
    // quotients is the number of group ends passed. With first 3, count 6, groups of 4, 4-byte
    // checksums and 4096-byte blocks, it is 9/4 - 3/4 = 2, giving 24576 + 8 = 24584. A group left
    // incomplete at the end adds nothing here.
    if (settings->blocks_per_checksum)
        bytes += ((first + count) / settings->blocks_per_checksum - first / settings->blocks_per_checksum) *
                 settings->checksum_size;
    return bytes;
}

static void write_byte_bitmap(int *fd, const uint64_t *bitmap, tool_options *o, const fs_info &facts) {
    char chunk[16384];
    size_t filled = 0;
    for (uint64_t b = 0; b < facts.totalblock; b++) {
        // The comparison makes a used block exactly 1, the one value read_byte_bitmap counts as
        // used.
        chunk[filled++] = bitmap ? char(qv_test_bit(b, bitmap, facts.totalblock) == 1) : char(0xFF);
        // Flushes a full chunk and also the remainder at the last block: 20000 blocks go out as
        // 16384 and 3616 bytes. With no blocks nothing is written.
        if (filled == sizeof chunk || b + 1 == facts.totalblock) {
            if (io_all(fd, chunk, filled, 1, o) != int64_t(filled))
                log_fatal(o->debug, "write bitmap to image error: %s\n", strerror(errno));
            filled = 0;
        }
    }
}

// Writes the bitmap in its mode's form and then a trailer chosen by the image version: 8 bytes of
// magic for version 1, a 4-byte checksum for version 2. facts.totalblock must match the bitmap's
// real size, since it sets how much memory is read.
void write_image_bitmap(int *fd, const uint64_t *bitmap, tool_options *o, fs_info facts, image_settings settings) {
    uint64_t bytes = facts.totalblock > UINT64_MAX - 8 ? 0 : (facts.totalblock + 7) / 8;
    switch (settings.bitmap_mode) {
    case bitmap_bit:
        if (io_all(fd, reinterpret_cast<char *>(const_cast<uint64_t *>(bitmap)), bytes, 1, o) == -1)
            log_fatal(o->debug, "write bitmap to image error: %s\n", strerror(errno));
        break;
    case bitmap_byte: write_byte_bitmap(fd, bitmap, o, facts); break;
    case bitmap_none:
        // Without a bitmap the reader marks every block as used, which holds true just when the
        // counts agree. No trailer is written, and the reader expects none in this mode.
        if (facts.usedblocks == facts.totalblock) return;
        log_fatal(o->debug, "ERROR: used blocks count does not match total blocks count\n");
        break;
    default: log_fatal(o->debug, "ERROR: unknown bitmap mode [%d]\n", settings.bitmap_mode); return;
    }
    if (settings.image_version == 1) {
        // io_all takes one non-const buffer type for both directions; when writing it does not
        // modify the buffer, so the cast is sound.
        if (io_all(fd, const_cast<char *>(image_v1_bitmap_magic), 8, 1, o) != 8)
            log_fatal(o->debug, "write bitmap to image error: %s\n", strerror(errno));
    } else if (settings.image_version == 2) {
        unsigned char crc[4];
        // Taken over the bitmap as it lies in memory; without a bitmap it is the checksum of zero
        // bytes.
        put_le(crc, header_crc_of(reinterpret_cast<const unsigned char *>(bitmap), bitmap ? bytes : 0), 4);
        if (io_all(fd, reinterpret_cast<char *>(crc), 4, 1, o) != 4)
            log_fatal(o->debug, "write bitmap to image error: %s\n", strerror(errno));
    } else {
        log_fatal(o->debug, "image_version is not set or write_image_bitmap() must to be updated [%d]\n",
                  settings.image_version);
    }
}

// Sets or clears the bit of every block, so the caller need not zero the bitmap. Ends with the
// descriptor just behind the magic, where the data starts.
static void read_byte_bitmap(int *fd, uint64_t *bitmap, tool_options &o, const fs_info &facts) {
    char chunk[16384];
    uint64_t used = 0;
    for (uint64_t b = 0; b < facts.totalblock;) {
        // The last piece is cut to the blocks that remain; reading a full chunk would swallow the
        // magic and data behind the bitmap, and a pipe cannot be rewound.
        uint64_t n = facts.totalblock - b < sizeof chunk ? facts.totalblock - b : sizeof chunk;
        if (io_all(fd, chunk, n, 0, &o) != int64_t(n)) {
            log_fatal(o.debug, "Unable to read bitmap.\n");
            return;
        }
        for (uint64_t i = 0; i < n; i++, b++) {
            if (chunk[i] == 1) {
                qv_set_bit(b, bitmap, facts.totalblock);
                used++;
            } else {
                qv_clear_bit(b, bitmap, facts.totalblock);
            }
        }
    }
    // The blocks of the data stream are placed by the bitmap, whose own
    // count governs the restore (and the length of the stream it expects);
    // older writers' headers may disagree with it, so only a run that asks
    // for detail (debug level 2 or more) stops at the difference.
    if (o.debug >= 2 && used != facts.usedblocks)
        log_fatal(o.debug,
                  "The Used Block count is different. (bitmap %llu != file system %llu)\n"
                  "Try to use --force to skip the metadata error.\n",
                  (unsigned long long)used, (unsigned long long)facts.usedblocks);
    char magic[8];
    // Finding the magic here shows that the bitmap had the length the header declared and that the
    // stream is still in step.
    int64_t got = io_all(fd, magic, 8, 0, &o);
    if (got != 8) {
        log_fatal(o.debug, "read magic ERROR:%s\n", got < 0 ? strerror(errno) : "unexpected end of input");
        return;
    }
    if (memcmp(magic, image_v1_bitmap_magic, 8) != 0) log_fatal(o.debug, "can't find bitmagic\n");
}

// Compares the bitmap the header declares with what is left of the file, before any of it is read.
// It has to run with the descriptor at the start of the bitmap, because the remainder is measured
// from there.
bool check_image_bitmap_size(int *fd, tool_options *o, const fs_info *facts, const image_settings *settings) {
    struct stat st;
    if (fstat(*fd, &st) != 0) {
        log_fatal(o->debug, "fstat failed: %s\n", strerror(errno));
        return false;
    }
    // A pipe or device has no file size to compare with, so it passes; a short one shows up as a
    // failed read later.
    if (!S_ISREG(st.st_mode)) return true;
    // Moving by 0 from the current place reports the position without changing it.
    off_t pos = lseek(*fd, 0, SEEK_CUR);
    if (pos < 0) {
        log_fatal(o->debug, "lseek failed: %s\n", strerror(errno));
        return false;
    }
    // A position at or past the end gives 0 instead of wrapping to a huge remainder.
    uint64_t remaining = uint64_t(st.st_size) > uint64_t(pos) ? uint64_t(st.st_size) - uint64_t(pos) : 0;
    // With 800 bytes left, a bit bitmap may cover up to 6400 blocks; 6401 blocks need 801 bytes
    // and are refused.
    uint64_t declared = settings->bitmap_mode == bitmap_bit ? (facts->totalblock + 7) / 8
                        : settings->bitmap_mode == bitmap_byte ? facts->totalblock : 0;
    if (declared <= remaining) return true;
    log_fatal(o->debug, "Invalid image: declared bitmap size (%llu) is larger than remaining file size (%llu).\n",
              (unsigned long long)declared, (unsigned long long)remaining);
    return false;
}

// Fills the caller's bitmap and leaves the descriptor at the first data byte. The buffer must hold
// whole 64-bit words, not just bit_bytes: 65 blocks need 9 bytes in the bit form, but the mode
// without a bitmap sets 16.
void read_image_bitmap(int *fd, uint64_t *bitmap, tool_options options, fs_info facts, image_settings settings) {
    uint64_t bit_bytes = (facts.totalblock + 7) / 8;
    if (!check_image_bitmap_size(fd, &options, &facts, &settings)) return;
    switch (settings.bitmap_mode) {
    case bitmap_bit: {
        // Reads straight into the caller's words; bytes of the last word beyond bit_bytes keep
        // their earlier content.
        if (io_all(fd, reinterpret_cast<char *>(bitmap), bit_bytes, 0, &options) != int64_t(bit_bytes)) {
            log_fatal(options.debug, "unable to read bitmap.\n");
            return;
        }
        unsigned char crc[4];
        // Besides verifying the bitmap, this read moves the descriptor past the checksum; the data
        // blocks begin right after it.
        if (io_all(fd, reinterpret_cast<char *>(crc), 4, 0, &options) != 4) {
            log_fatal(options.debug, "read bitmap's crc error\n");
            return;
        }
        // Under the force option a mismatch leaves the bitmap in use as it was read.
        if (header_crc_of(reinterpret_cast<const unsigned char *>(bitmap), bit_bytes) != get_le(crc, 4))
            log_fatal(options.debug, "read bitmap's crc error\n");
        return;
    }
    case bitmap_byte: read_byte_bitmap(fd, bitmap, options, facts); return;
    // Nothing is stored in this mode, so every block counts as used. Rounding up to whole words
    // also sets the bits past totalblock in the last one.
    case bitmap_none: memset(bitmap, 0xFF, ((facts.totalblock + 63) / 64) * 8); return;
    }
    log_fatal(options.debug, "ERROR: unknown bitmap mode [%d]\n", settings.bitmap_mode);
}

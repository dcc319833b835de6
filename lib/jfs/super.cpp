// JFS super blocks: the primary (32 KiB) and secondary (60 KiB) copies, the
// log super block at 4 KiB into the log, their magic checks, and the small
// power-of-two helpers the callers validate sizes with.
#include "jfs_disk.h"

#include <cstring>

// Copies super blocks between the caller's raw structures and their fixed byte positions, using
// ujfs_rw_diskblocks for the transfer. Reading and checking are separate steps: the read functions
// accept whatever bytes are there, so a caller must run the matching check before relying on the
// fields.
static constexpr uint8_t super_magic[4] = {'J', 'F', 'S', '1'};

int ujfs_pow2_in_range(uint32_t value, uint32_t low, uint32_t high) {
    if (low == 0 || low > high) return 0;
    // The 64-bit counter lets the loop end when high is near the 32-bit limit; a 32-bit one would
    // shift to 0 and never pass high.
    for (uint64_t v = low; v <= high; v <<= 1)
        if (v == value) return 1;
    return 0;
}

int ujfs_check_super_magic(const ujfs_superblock *sb) {
    if (memcmp(sb->raw, super_magic, 4) != 0) return -5;
    if (ujfs_le32(sb->raw + 0x04) > 2) return -6;
    if (ujfs_le32(sb->raw + 0x20) < 8192) return -10;
    return 0;
}

int ujfs_write_super(FILE *stream, const ujfs_superblock *sb, int primary) {
    // The zeroed buffer means that the rest of the 4096 bytes on disk, after the first 184, is
    // overwritten with zeros.
    uint8_t buffer[ujfs_super_io_bytes] = {};
    memcpy(buffer, sb->raw, ujfs_super_bytes);
    return ujfs_rw_diskblocks(stream, primary ? ujfs_super_primary : ujfs_super_secondary, ujfs_super_io_bytes,
                              buffer, 1);
}

int ujfs_read_super(FILE *stream, ujfs_superblock *sb, int primary) {
    uint8_t buffer[ujfs_super_io_bytes];
    int rc = ujfs_rw_diskblocks(stream, primary ? ujfs_super_primary : ujfs_super_secondary, ujfs_super_io_bytes,
                                buffer, 0);
    // On a failed read the caller's copy stays as it was.
    if (rc == 0) memcpy(sb->raw, buffer, ujfs_super_bytes);
    return rc;
}

int ujfs_check_log_super(const ujfs_log_superblock *log) {
    if (ujfs_le32(log->raw) != ujfs_log_magic) return -5;
    if (ujfs_le32(log->raw + 0x04) != 1) return -6;
    return 0;
}

int ujfs_write_log_super(FILE *stream, const ujfs_log_superblock *log) {
    uint8_t buffer[ujfs_log_super_bytes];
    memcpy(buffer, log->raw, sizeof buffer);
    return ujfs_rw_diskblocks(stream, ujfs_log_super_offset, ujfs_log_super_bytes, buffer, 1);
}

int ujfs_read_log_super(FILE *stream, ujfs_log_superblock *log) {
    uint8_t buffer[ujfs_log_super_bytes];
    int rc = ujfs_rw_diskblocks(stream, ujfs_log_super_offset, ujfs_log_super_bytes, buffer, 0);
    if (rc == 0) memcpy(log->raw, buffer, sizeof buffer);
    return rc;
}

int ujfs_log2(int64_t value) {
    if (value < 2) return 0;
    int k = 0;
    while ((int64_t(1) << k) < value && k < 62) k++;
    // The loop stops at the first power not below the value: 4096 gives 12, while 5000 stops at
    // 8192 and gives -1.
    return (int64_t(1) << k) == value ? k : -1;
}

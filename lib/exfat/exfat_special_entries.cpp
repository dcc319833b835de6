// The three special entries of the root directory: the allocation bitmap
// (read whole into memory), the up-case table (decompressed into 65536
// entries) and the volume label. Called by the directory reader; together
// they complete a mount.
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "exfat.h"

int exfat_read_bitmap_entry(exfat_volume *v, const exfat_entry_bitmap *e) {
    uint32_t start = e->start_cluster.get();
    if (exfat_cluster_invalid(start)) {
        exfat_msg_error("invalid cluster 0x%x in clusters bitmap", start);
        return -EIO;
    }
    uint32_t clusters = v->sb->cluster_count.get();
    uint64_t length = e->size.get();
    uint64_t needed = (uint64_t(clusters) + 7) / 8;
    if (length < needed) {
        exfat_msg_error("invalid clusters bitmap size: %lu (expected at least %u)", (unsigned long)length,
                        unsigned(needed));
        return -EIO;
    }
    // Whole 64-bit words: the bit count is a u32, so this stays below 512 MiB.
    uint64_t bytes = (uint64_t(clusters) + 63) / 64 * 8;
    free(v->cmap.chunk);  // a second bitmap entry replaces the first
    v->cmap.chunk = nullptr;
    v->cmap.start_cluster = start;
    v->cmap.size = clusters;
    v->cmap.chunk = static_cast<uint64_t *>(malloc(bytes ? bytes : 8));
    if (!v->cmap.chunk) {
        exfat_msg_error("failed to allocate clusters bitmap chunk (%lu bytes)", (unsigned long)bytes);
        return -ENOMEM;
    }
    v->cmap.chunk_size = clusters;
    if (exfat_dev_pread(v->dev, v->cmap.chunk, bytes, off_t(exfat_cluster_offset(v, start))) != ssize_t(bytes)) {
        exfat_msg_error("failed to read clusters bitmap (%lu bytes starting at cluster %#x)", (unsigned long)bytes,
                        start);
        return -EIO;
    }
    uint8_t *raw = reinterpret_cast<uint8_t *>(v->cmap.chunk);
    for (uint64_t i = 0; i < bytes / 8; i++) v->cmap.chunk[i] = exfat_get_le64(raw + 8 * i);
    return 0;
}

int exfat_read_upcase_entry(exfat_volume *v, const exfat_entry_upcase *e) {
    if (v->upcase) return 0;  // the first table wins
    uint32_t start = e->start_cluster.get();
    if (exfat_cluster_invalid(start)) {
        exfat_msg_error("invalid cluster 0x%x in upcase table", start);
        return -EIO;
    }
    uint64_t size = e->size.get();
    if (size == 0 || size > EXFAT_UPCASE_MAX_BYTES || size % 2) {
        exfat_msg_error("bad upcase table size (%lu bytes)", (unsigned long)size);
        return -EIO;
    }
    uint8_t *stored = static_cast<uint8_t *>(malloc(size));
    if (!stored) {
        exfat_msg_error("failed to allocate upcase table (%lu bytes)", (unsigned long)size);
        return -ENOMEM;
    }
    if (exfat_dev_pread(v->dev, stored, size, off_t(exfat_cluster_offset(v, start))) != ssize_t(size)) {
        exfat_msg_error("failed to read upper case table (%lu bytes starting at cluster %#x)", (unsigned long)size,
                        start);
        free(stored);
        return -EIO;
    }
    v->upcase = static_cast<uint16_t *>(malloc(65536 * sizeof(uint16_t)));
    if (!v->upcase) {
        exfat_msg_error("failed to allocate decompressed upcase table");
        free(stored);
        return -ENOMEM;
    }
    for (uint32_t i = 0; i < 65536; i++) v->upcase[i] = uint16_t(i);
    // 0xFFFF followed by a count skips that many units, which keep their
    // identity mapping; a trailing 0xFFFF is an ordinary value.
    uint64_t count = size / 2;
    uint32_t index = 0;
    for (uint64_t i = 0; i < count && index <= 0xFFFF;) {
        uint16_t value = exfat_get_le16(stored + 2 * i);
        if (value == 0xFFFF && i + 1 < count) {
            index += exfat_get_le16(stored + 2 * (i + 1));
            i += 2;
        } else {
            v->upcase[index++] = value;
            i++;
        }
    }
    free(stored);
    return 0;
}

int exfat_read_label_entry(exfat_volume *v, const exfat_entry_label *e) {
    if (e->length > EXFAT_ENAME_MAX) {
        exfat_msg_error("too long label (%hhu chars)", e->length);
        return -EIO;
    }
    uint16_t units[EXFAT_ENAME_MAX + 1] = {};
    for (int i = 0; i < e->length; i++) units[i] = e->name[i].get();
    int rc = exfat_convert_utf16_utf8(v->label, units, sizeof v->label, e->length);
    return rc ? -EIO : 0;
}

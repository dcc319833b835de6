// The published exFAT checksums: the 16-bit entry-set checksum (the file
// entry's own checksum field left out), the 32-bit boot-region checksum
// (volume flags and percentage in use left out, so the unmount may change
// them without touching the checksum sector) and the 16-bit name hash.
#include <cstring>

#include "exfat.h"

static uint16_t entry_sum(uint16_t sum, const uint8_t *bytes, size_t from) {
    for (size_t i = from; i < EXFAT_ENTRY_BYTES; i++) sum = uint16_t(((sum >> 1) | (sum << 15)) + bytes[i]);
    return sum;
}

uint16_t exfat_entry_checksum_start(const exfat_entry *file_entry) {
    const uint8_t *bytes = reinterpret_cast<const uint8_t *>(file_entry);
    uint16_t sum = 0;
    for (size_t i = 0; i < EXFAT_ENTRY_BYTES; i++) {
        if (i == 2 || i == 3) continue;  // the checksum field itself
        sum = uint16_t(((sum >> 1) | (sum << 15)) + bytes[i]);
    }
    return sum;
}

uint16_t exfat_entry_checksum_add(uint16_t sum, const exfat_entry *entry) {
    return entry_sum(sum, reinterpret_cast<const uint8_t *>(entry), 0);
}

uint16_t exfat_entry_set_checksum(const exfat_entry_meta1 *meta1, const exfat_entry_meta2 *meta2,
                                  const uint16_t *name) {
    uint16_t sum = exfat_entry_checksum_start(reinterpret_cast<const exfat_entry *>(meta1));
    sum = exfat_entry_checksum_add(sum, reinterpret_cast<const exfat_entry *>(meta2));
    size_t length = exfat_utf16_length(name);
    for (size_t i = 0; i < length; i += EXFAT_ENAME_MAX) {
        exfat_entry_name entry;
        memset(&entry, 0, sizeof entry);
        entry.type = EXFAT_ENTRY_FILE_NAME;
        for (size_t k = 0; k < EXFAT_ENAME_MAX && i + k < length; k++) entry.name[k].set(name[i + k]);
        sum = exfat_entry_checksum_add(sum, reinterpret_cast<const exfat_entry *>(&entry));
    }
    return sum;
}

uint32_t exfat_boot_checksum_add(uint32_t sum, const void *sector, size_t size) {
    const uint8_t *bytes = static_cast<const uint8_t *>(sector);
    for (size_t i = 0; i < size; i++) sum = ((sum >> 1) | (sum << 31)) + bytes[i];
    return sum;
}

uint32_t exfat_boot_checksum_start(const void *sector, size_t size) {
    const uint8_t *bytes = static_cast<const uint8_t *>(sector);
    uint32_t sum = 0;
    for (size_t i = 0; i < size; i++) {
        if (i == 106 || i == 107 || i == 112) continue;  // volume flags, percentage in use
        sum = ((sum >> 1) | (sum << 31)) + bytes[i];
    }
    return sum;
}

uint16_t exfat_name_hash(const exfat_volume *v, const uint16_t *name) {
    uint16_t hash = 0;
    for (size_t i = 0; name[i]; i++) {
        uint16_t c = v->upcase[name[i]];
        hash = uint16_t(((hash << 15) | (hash >> 1)) + (c & 0xFF));
        hash = uint16_t(((hash << 15) | (hash >> 1)) + (c >> 8));
    }
    return hash;
}

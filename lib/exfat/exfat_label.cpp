// Writing the volume label: the root's label entry is rewritten in place,
// or a free root slot (the root grows when it has none) takes one. An empty
// label is an entry not in use (type 0x03) with no characters.
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "exfat.h"

// The position of the root's label entry; false when it has none.
static int find_label_entry(exfat_volume *v, uint32_t *cluster, uint64_t *offset, bool *found) {
    exfat_entry_cursor cursor;
    *found = false;
    if (int rc = exfat_entry_cursor_open(v, v->root, &cursor)) return rc;
    uint64_t cs = exfat_cluster_size(v);
    int rc = 0;
    while (cursor.offset < v->root->size) {
        if (cursor.data[cursor.offset % cs] == EXFAT_ENTRY_LABEL) {
            *cluster = cursor.cluster;
            *offset = cursor.offset;
            *found = true;
            break;
        }
        if (!exfat_entry_cursor_next(v, v->root, &cursor)) {
            rc = -EIO;
            break;
        }
    }
    exfat_entry_cursor_close(&cursor);
    return rc;
}

int exfat_write_label(exfat_volume *v, const char *label) {
    if (v->ro) {
        exfat_msg_error("unable to change a read-only volume");
        return -EROFS;
    }
    uint16_t units[EXFAT_LABEL_UNITS_MAX + 1];
    if (int rc = exfat_convert_utf8_utf16(units, label, EXFAT_LABEL_UNITS_MAX, strlen(label))) return rc;
    size_t length = exfat_utf16_length(units);

    uint32_t cluster;
    uint64_t offset;
    bool found;
    if (int rc = find_label_entry(v, &cluster, &offset, &found)) return rc;
    if (!found) {
        if (int rc = exfat_find_free_slots(v, v->root, &cluster, &offset, 1)) return rc;
    }
    exfat_entry_label entry;
    memset(&entry, 0, sizeof entry);
    entry.type = length ? EXFAT_ENTRY_LABEL : uint8_t(EXFAT_ENTRY_LABEL & ~EXFAT_ENTRY_VALID);
    entry.length = uint8_t(length);
    for (size_t i = 0; i < length; i++) entry.name[i].set(units[i]);
    if (!exfat_cluster_in_heap(v, cluster) ||
        exfat_dev_pwrite(v->dev, &entry, sizeof entry,
                         off_t(exfat_cluster_offset(v, cluster) + offset % exfat_cluster_size(v))) !=
            ssize_t(sizeof entry)) {
        exfat_msg_error("failed to write label entry");
        return -EIO;
    }
    if (int rc = exfat_convert_utf16_utf8(v->label, units, sizeof v->label, length)) return rc;
    return exfat_flush_bitmap(v);  // a root that grew for the entry
}

// Entry sets on the disk: where the entries of a set lie (consecutive slots
// of the parent directory, continuing in the next cluster of its chain),
// reading a node's whole set back and checking its checksum before it is
// changed, writing a new set, erasing one (bit 7 of each type cleared), and
// finding free slots for a new set, growing the directory when it has none.
// Called by the node write-back, creation, removal, renaming and the label.
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "exfat.h"

static bool usable(const exfat_volume *v, uint32_t cluster) {
    return !exfat_cluster_invalid(cluster) && exfat_cluster_in_heap(v, cluster);
}

// Device positions of `count` consecutive entries of `dir` from the one at
// (cluster, offset).
static int entry_positions(exfat_volume *v, const exfat_tree_node *dir, uint32_t cluster, uint64_t offset,
                           int count, off_t *positions) {
    uint64_t cs = exfat_cluster_size(v);
    for (int i = 0; i < count; i++) {
        if (i > 0 && offset % cs == 0) cluster = exfat_chain_next(v, dir, cluster);
        if (!usable(v, cluster)) {
            exfat_msg_error("invalid cluster %#x while getting next entry", cluster);
            return -EIO;
        }
        positions[i] = off_t(exfat_cluster_offset(v, cluster) + offset % cs);
        offset += EXFAT_ENTRY_BYTES;
    }
    return 0;
}

// Entries i .. j - 1 that lie back to back on the disk go in one transfer.
static int run_end(const off_t *positions, int i, int count) {
    int j = i + 1;
    while (j < count && positions[j] == positions[j - 1] + off_t(EXFAT_ENTRY_BYTES)) j++;
    return j;
}

static uint16_t stored_set_checksum(const exfat_entry *entries, int count) {
    uint16_t sum = exfat_entry_checksum_start(&entries[0]);
    for (int i = 1; i < count; i++) sum = exfat_entry_checksum_add(sum, &entries[i]);
    return sum;
}

int exfat_read_entry_set(exfat_volume *v, const exfat_tree_node *node, exfat_entry *entries, off_t *positions,
                         int *count, const char *when) {
    const exfat_tree_node *dir = node->parent;
    // The file entry says how many entries follow; read it first.
    if (int rc = entry_positions(v, dir, node->entry_cluster, node->entry_offset, 1, positions)) return rc;
    if (exfat_dev_pread(v->dev, &entries[0], EXFAT_ENTRY_BYTES, positions[0]) != ssize_t(EXFAT_ENTRY_BYTES)) {
        exfat_msg_error("failed to read meta1 entry on %s", when);
        return -EIO;
    }
    // The directory reader took only sound sets; one that is not sound now
    // changed on the disk since, and is refused rather than changed.
    if (entries[0].type != EXFAT_ENTRY_FILE) {
        exfat_msg_error("invalid type of meta1: 0x%hhx", entries[0].type);
        return -EIO;
    }
    int n = 1 + reinterpret_cast<const exfat_entry_meta1 *>(&entries[0])->continuations;
    if (n < 3 || n > EXFAT_SET_ENTRIES_MAX) {
        exfat_msg_error("bad continuation count %d of a file entry on %s", n - 1, when);
        return -EIO;
    }
    if (int rc = entry_positions(v, dir, node->entry_cluster, node->entry_offset, n, positions)) return rc;
    for (int i = 1; i < n;) {
        int j = run_end(positions, i, n);
        size_t bytes = size_t(j - i) * EXFAT_ENTRY_BYTES;
        if (exfat_dev_pread(v->dev, &entries[i], bytes, positions[i]) != ssize_t(bytes)) {
            exfat_msg_error("failed to read meta2 entry on %s", when);
            return -EIO;
        }
        i = j;
    }
    if (entries[1].type != EXFAT_ENTRY_FILE_INFO) {
        exfat_msg_error("invalid type of meta2: 0x%hhx", entries[1].type);
        return -EIO;
    }
    uint16_t stored = reinterpret_cast<const exfat_entry_meta1 *>(&entries[0])->checksum.get();
    uint16_t computed = stored_set_checksum(entries, n);
    if (computed != stored) {
        char name[EXFAT_UTF8_NAME_BUFFER_MAX];
        exfat_node_name_printable(node, name, sizeof name);
        exfat_msg_error("'%s' has invalid checksum (%#hx != %#hx)", name, computed, stored);
        return -EIO;
    }
    *count = n;
    return 0;
}

int exfat_write_entries(exfat_volume *v, exfat_tree_node *dir, uint32_t cluster, uint64_t offset,
                        const exfat_entry *entries, int count, const char *when) {
    off_t positions[EXFAT_SET_ENTRIES_MAX];
    if (int rc = entry_positions(v, dir, cluster, offset, count, positions)) return rc;
    for (int i = 0; i < count;) {
        int j = run_end(positions, i, count);
        size_t bytes = size_t(j - i) * EXFAT_ENTRY_BYTES;
        if (exfat_dev_pwrite(v->dev, &entries[i], bytes, positions[i]) != ssize_t(bytes)) {
            const char *what = i == 0 ? "meta1" : i == 1 ? "meta2" : "name";
            exfat_msg_error("failed to write %s entry%s", what, when);
            return -EIO;
        }
        i = j;
    }
    return 0;
}

bool exfat_erase_entry_set(exfat_volume *v, exfat_tree_node *node) {
    exfat_entry entries[EXFAT_SET_ENTRIES_MAX];
    off_t positions[EXFAT_SET_ENTRIES_MAX];
    int count;
    // Every entry the file entry counts goes, benign secondary entries
    // included: one left in use would break the directory.
    if (exfat_read_entry_set(v, node, entries, positions, &count, "remove") != 0) return false;
    for (int i = 0; i < count; i++) {
        uint8_t type = entries[i].type & uint8_t(~EXFAT_ENTRY_VALID);
        if (exfat_dev_pwrite(v->dev, &type, 1, positions[i]) != 1) {
            exfat_msg_error("failed to erase %s entry", i == 0 ? "meta1" : i == 1 ? "meta2" : "name");
            return false;
        }
    }
    return true;
}

// Slots skipped ahead of a new set become unused entries that are not end
// markers (type 0x05, a deleted file entry): a reader stops at the first end
// marker and would never reach the set behind them.
static int mark_skipped(exfat_volume *v, uint32_t cluster, uint64_t offset, uint64_t end) {
    const uint8_t deleted = EXFAT_ENTRY_FILE & uint8_t(~EXFAT_ENTRY_VALID);
    uint64_t cs = exfat_cluster_size(v);
    for (; offset < end; offset += EXFAT_ENTRY_BYTES) {
        off_t at = off_t(exfat_cluster_offset(v, cluster) + offset % cs);
        if (exfat_dev_pwrite(v->dev, &deleted, 1, at) != 1) {
            exfat_msg_error("failed to write an unused entry");
            return -EIO;
        }
    }
    return 0;
}

// A run of free slots may start anywhere but is kept to two clusters: at
// 512-byte clusters a set of 18 or more entries could otherwise touch three,
// which the kernel reads but Debian's fsck.exfat reports as a broken set.
int exfat_find_free_slots(exfat_volume *v, exfat_tree_node *dir, uint32_t *cluster, uint64_t *offset, int count) {
    exfat_entry_cursor cursor;
    int rc = exfat_entry_cursor_open(v, dir, &cursor);
    if (rc) return rc;
    uint64_t cs = exfat_cluster_size(v);
    int found = 0;
    uint32_t second = 0;  // the run's second cluster, once it has one
    uint32_t skipped_cluster = 0;  // slots the run gave up at its start
    uint64_t skipped_from = 0, skipped_end = 0;
    for (;;) {
        const exfat_entry *entry = reinterpret_cast<const exfat_entry *>(cursor.data + cursor.offset % cs);
        if (entry->type & EXFAT_ENTRY_VALID) {
            found = 0;
        } else {
            if (found == 0) {
                *cluster = cursor.cluster;
                *offset = cursor.offset;
                second = 0;
                skipped_end = 0;
            } else if (cursor.offset % cs == 0) {
                if (second) {
                    // A third cluster: the run starts again with the second.
                    skipped_cluster = *cluster;
                    skipped_from = *offset;
                    skipped_end = cursor.offset - cs;
                    *cluster = second;
                    *offset = cursor.offset - cs;
                    found = int(cs / EXFAT_ENTRY_BYTES);
                }
                second = cursor.cluster;
            }
            if (++found == count) {
                if (skipped_end) rc = mark_skipped(v, skipped_cluster, skipped_from, skipped_end);
                break;
            }
        }
        if (cursor.offset + EXFAT_ENTRY_BYTES >= dir->size) {
            // The last entry: grow by what is missing; the new clusters
            // read as end markers.
            uint64_t wanted = dir->size + uint64_t(count - found) * EXFAT_ENTRY_BYTES;
            rc = exfat_resize_node(v, dir, (wanted + cs - 1) / cs * cs, true);
            if (rc) break;
        }
        if (!exfat_entry_cursor_next(v, dir, &cursor)) {
            rc = -EIO;
            break;
        }
    }
    exfat_entry_cursor_close(&cursor);
    return rc;
}

int exfat_put_entry_name(const exfat_volume *v, exfat_entry *entries, const uint16_t *name) {
    int length = int(exfat_utf16_length(name));
    int names = (length + EXFAT_ENAME_MAX - 1) / EXFAT_ENAME_MAX;
    int count = names + 2;
    exfat_entry_meta1 *meta1 = reinterpret_cast<exfat_entry_meta1 *>(&entries[0]);
    exfat_entry_meta2 *meta2 = reinterpret_cast<exfat_entry_meta2 *>(&entries[1]);
    meta1->continuations = uint8_t(count - 1);
    meta2->name_length = uint8_t(length);
    meta2->name_hash.set(exfat_name_hash(v, name));
    memset(&entries[2], 0, size_t(names) * sizeof entries[0]);
    for (int k = 0; k < names; k++) {
        exfat_entry_name *e = reinterpret_cast<exfat_entry_name *>(&entries[2 + k]);
        e->type = EXFAT_ENTRY_FILE_NAME;
        for (int i = 0; i < EXFAT_ENAME_MAX && k * EXFAT_ENAME_MAX + i < length; i++)
            e->name[i].set(name[k * EXFAT_ENAME_MAX + i]);
    }
    meta1->checksum.set(exfat_entry_set_checksum(meta1, meta2, name));
    return count;
}

// The in-memory node tree: reference counting, dropping cached directories,
// setting a node's times, and writing a changed node back into its entry set
// (file entry and stream extension, with a fresh set checksum). A read-only
// volume never writes a node back: a dirty node there is an internal error,
// and the changes refuse to make one.
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "exfat.h"

exfat_tree_node *exfat_node_ref(exfat_tree_node *node) {
    node->references++;
    return node;
}

void exfat_node_unref(exfat_volume *v, exfat_tree_node *node) {
    char name[EXFAT_UTF8_NAME_BUFFER_MAX];
    if (--node->references < 0) {
        exfat_node_name_utf8(node, name, sizeof name);
        exfat_msg_internal("reference counter of '%s' is below zero", name);
    }
    if (node->references == 0 && (node->flags & EXFAT_ATTRIB_DIRTY) && node != v->root) {
        exfat_node_name_utf8(node, name, sizeof name);
        exfat_msg_warn("dirty node '%s' with zero references", name);
    }
}

void exfat_drop_cache(exfat_volume *v, exfat_tree_node *node) {
    while (node->child) {
        exfat_tree_node *child = node->child;
        node->child = child->next;
        exfat_drop_cache(v, child);
        free(child);
    }
    node->flags &= ~EXFAT_ATTRIB_CACHED;
    char name[EXFAT_UTF8_NAME_BUFFER_MAX];
    if (node->references != 0) {
        exfat_node_name_utf8(node, name, sizeof name);
        exfat_msg_warn("non-zero reference counter (%d) for '%s'", node->references, name);
    }
    if (node != v->root && (node->flags & EXFAT_ATTRIB_DIRTY)) {
        exfat_node_name_utf8(node, name, sizeof name);
        exfat_msg_internal("node '%s' is dirty", name);
    }
    while (node->references > 0) exfat_node_unref(v, node);
}

void exfat_drop_all_cache(exfat_volume *v) { exfat_drop_cache(v, v->root); }

// The file entry and stream extension take the node's attributes, times,
// size, valid length and first cluster; the set checksum is taken again over the whole set
// as it lies on the disk (name entries and any benign secondary entries as
// stored), after the stored one was found to match it.
int exfat_write_back_node(exfat_volume *v, exfat_tree_node *node) {
    exfat_entry entries[EXFAT_SET_ENTRIES_MAX];
    off_t positions[EXFAT_SET_ENTRIES_MAX];
    int count;
    if (exfat_read_entry_set(v, node, entries, positions, &count, "flush") != 0) return -EIO;
    exfat_entry_meta1 *meta1 = reinterpret_cast<exfat_entry_meta1 *>(&entries[0]);
    exfat_entry_meta2 *meta2 = reinterpret_cast<exfat_entry_meta2 *>(&entries[1]);

    uint16_t date, time;
    uint8_t centisec;
    meta1->attrib.set(uint16_t(node->flags & 0xFFFF));
    exfat_unix_to_time(node->mtime, &date, &time, &centisec);
    meta1->mdate.set(date);
    meta1->mtime.set(time);
    meta1->mtime_cs = centisec;
    exfat_unix_to_time(node->atime, &date, &time, nullptr);
    meta1->adate.set(date);
    meta1->atime.set(time);
    meta2->valid_size.set(node->valid_size);
    meta2->size.set(node->size);
    meta2->start_cluster.set(node->start_cluster);
    meta2->flags = (node->size != 0 && (node->flags & EXFAT_ATTRIB_CONTIGUOUS)) ? 3 : 1;
    uint16_t sum = exfat_entry_checksum_start(&entries[0]);
    for (int i = 1; i < count; i++) sum = exfat_entry_checksum_add(sum, &entries[i]);
    meta1->checksum.set(sum);

    if (exfat_dev_pwrite(v->dev, meta1, sizeof *meta1, positions[0]) != ssize_t(sizeof *meta1)) {
        exfat_msg_error("failed to write meta1 entry on flush");
        return -EIO;
    }
    if (exfat_dev_pwrite(v->dev, meta2, sizeof *meta2, positions[1]) != ssize_t(sizeof *meta2)) {
        exfat_msg_error("failed to write meta2 entry on flush");
        return -EIO;
    }
    node->flags &= ~EXFAT_ATTRIB_DIRTY;
    return exfat_flush_bitmap(v);
}

int exfat_sync_node(exfat_volume *v, exfat_tree_node *node) {
    if (!(node->flags & EXFAT_ATTRIB_DIRTY)) return 0;
    if (v->ro) exfat_msg_internal("unable to flush node to read-only FS");
    // The root has no entry set of its own, but what its growth took or its
    // shrinking gave back must reach the disk with the change that made it.
    if (!node->parent) return exfat_flush_bitmap(v);
    return exfat_write_back_node(v, node);
}

int exfat_set_times(exfat_volume *v, exfat_tree_node *node, const struct timespec times[2]) {
    if (v->ro) {
        exfat_msg_error("unable to change a read-only volume");
        return -EROFS;
    }
    node->atime = times[0].tv_sec;
    node->mtime = times[1].tv_sec;
    node->flags |= EXFAT_ATTRIB_DIRTY;
    return 0;
}

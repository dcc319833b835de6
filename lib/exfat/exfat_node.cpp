// The in-memory node tree: reference counting, dropping cached directories,
// and writing a changed node back into its entry set (file entry and stream
// extension, with a fresh set checksum). A read-only volume never writes a
// node back: a dirty node there is an internal error.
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

// Device position of the entry `offset` bytes into the data of `parent`,
// given the cluster that holds it.
static off_t entry_position(const exfat_volume *v, uint32_t cluster, uint64_t offset) {
    return off_t(exfat_cluster_offset(v, cluster) + offset % exfat_cluster_size(v));
}

int exfat_write_back_node(exfat_volume *v, exfat_tree_node *node) {
    exfat_entry_meta1 meta1;
    exfat_entry_meta2 meta2;
    uint32_t cluster = node->entry_cluster;
    uint64_t offset = node->entry_offset;
    uint64_t cs = exfat_cluster_size(v);

    if (exfat_dev_pread(v->dev, &meta1, sizeof meta1, entry_position(v, cluster, offset)) != ssize_t(sizeof meta1)) {
        exfat_msg_error("failed to read meta1 entry on flush");
        return -EIO;
    }
    if (meta1.type != EXFAT_ENTRY_FILE) exfat_msg_internal("invalid type of meta1: 0x%hhx", meta1.type);
    offset += EXFAT_ENTRY_BYTES;
    if (offset % cs == 0) {
        cluster = exfat_chain_next(v, node->parent, cluster);
        if (exfat_cluster_invalid(cluster)) {
            exfat_msg_error("invalid cluster %#x while getting next entry", cluster);
            return -EIO;
        }
    }
    off_t meta2_at = entry_position(v, cluster, offset);
    if (exfat_dev_pread(v->dev, &meta2, sizeof meta2, meta2_at) != ssize_t(sizeof meta2)) {
        exfat_msg_error("failed to read meta2 entry on flush");
        return -EIO;
    }
    if (meta2.type != EXFAT_ENTRY_FILE_INFO) exfat_msg_internal("invalid type of meta2: 0x%hhx", meta2.type);

    uint16_t date, time;
    uint8_t centisec;
    meta1.attrib.set(uint16_t(node->flags & 0xFFFF));
    exfat_unix_to_time(node->mtime, &date, &time, &centisec);
    meta1.mdate.set(date);
    meta1.mtime.set(time);
    meta1.mtime_cs = centisec;
    exfat_unix_to_time(node->atime, &date, &time, nullptr);
    meta1.adate.set(date);
    meta1.atime.set(time);
    meta2.valid_size.set(node->size);
    meta2.size.set(node->size);
    meta2.start_cluster.set(node->start_cluster);
    meta2.flags = (node->size != 0 && (node->flags & EXFAT_ATTRIB_CONTIGUOUS)) ? 3 : 1;
    meta1.checksum.set(exfat_entry_set_checksum(&meta1, &meta2, node->name));

    if (exfat_dev_pwrite(v->dev, &meta1, sizeof meta1, entry_position(v, node->entry_cluster, node->entry_offset)) !=
        ssize_t(sizeof meta1)) {
        exfat_msg_error("failed to write meta1 entry on flush");
        return -EIO;
    }
    if (exfat_dev_pwrite(v->dev, &meta2, sizeof meta2, meta2_at) != ssize_t(sizeof meta2)) {
        exfat_msg_error("failed to write meta2 entry on flush");
        return -EIO;
    }
    node->flags &= ~EXFAT_ATTRIB_DIRTY;
    return exfat_flush_bitmap(v);
}

int exfat_sync_node(exfat_volume *v, exfat_tree_node *node) {
    if (!(node->flags & EXFAT_ATTRIB_DIRTY)) return 0;
    if (v->ro) exfat_msg_internal("unable to flush node to read-only FS");
    if (!node->parent) return 0;  // the root has no entry set of its own
    return exfat_write_back_node(v, node);
}

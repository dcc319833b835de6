// Removing files and directories: the node's chain is checked, the entry
// set is erased, the node leaves its parent's children and is marked
// unlinked (its clusters go when the last reference is released), and a
// directory whose last entry set went shrinks to the clusters its remaining
// entries need. The root stays.
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>

#include "exfat.h"

int exfat_release_node(exfat_volume *v, exfat_tree_node *node) {
    if (node->references != 0) exfat_msg_internal("unable to cleanup a node with %d references", node->references);
    if (!(node->flags & EXFAT_ATTRIB_UNLINKED)) return 0;
    int rc = exfat_resize_node(v, node, 0, true);
    free(node);
    // The freed clusters reach the disk now: a crash must not leave them
    // allocated with nothing using them.
    return rc ? rc : exfat_flush_bitmap(v);
}

static void detach(exfat_tree_node *node) {
    exfat_tree_node *parent = node->parent;
    if (node->prev)
        node->prev->next = node->next;
    else
        parent->child = node->next;
    if (node->next) node->next->prev = node->prev;
    node->parent = node->prev = node->next = nullptr;
}

// The end of the last in-use entry in [from, size) of a directory, rounded
// up to whole clusters; `from` when there is none. Entries that are no
// node's set (the label, bitmap and up-case entries of the root, benign
// entries) keep their clusters.
static int end_of_entries(exfat_volume *v, exfat_tree_node *dir, uint64_t from, uint64_t *end) {
    uint64_t cs = exfat_cluster_size(v);
    uint8_t *data = static_cast<uint8_t *>(malloc(cs));
    if (!data) {
        exfat_msg_error("failed to allocate memory for directory cluster");
        return -ENOMEM;
    }
    int rc = 0;
    *end = from;
    uint32_t cluster = exfat_chain_seek(v, dir, uint32_t(from / cs));
    for (uint64_t at = from; at < dir->size; at += cs) {
        if (at != from) cluster = exfat_chain_next(v, dir, cluster);
        if (exfat_cluster_invalid(cluster) || !exfat_cluster_in_heap(v, cluster)) {
            exfat_msg_error("invalid cluster 0x%x while reading directory", cluster);
            rc = -EIO;
            break;
        }
        if (exfat_dev_pread(v->dev, data, cs, off_t(exfat_cluster_offset(v, cluster))) != ssize_t(cs)) {
            exfat_msg_error("failed to read the next directory cluster %#x", cluster);
            rc = -EIO;
            break;
        }
        for (uint64_t k = 0; k < cs; k += EXFAT_ENTRY_BYTES)
            if (data[k] & EXFAT_ENTRY_VALID) *end = at + cs;
    }
    free(data);
    return rc;
}

// After the set at `removed` went: when it was the last one, the directory
// shrinks to what its remaining entries need (one cluster at least).
static int shrink_directory(exfat_volume *v, exfat_tree_node *dir, uint64_t removed) {
    uint64_t cs = exfat_cluster_size(v);
    uint64_t needed = 0;
    for (const exfat_tree_node *c = dir->child; c; c = c->next) {
        if (c->entry_offset > removed) return 0;
        uint64_t names = (exfat_utf16_length(c->name) + EXFAT_ENAME_MAX - 1) / EXFAT_ENAME_MAX;
        uint64_t end = (c->entry_offset / EXFAT_ENTRY_BYTES + names + 2) * EXFAT_ENTRY_BYTES;
        if (end > needed) needed = end;
    }
    needed = needed < cs ? cs : (needed + cs - 1) / cs * cs;
    if (needed >= dir->size) return 0;
    if (int rc = end_of_entries(v, dir, needed, &needed)) return rc;
    return needed == dir->size ? 0 : exfat_resize_node(v, dir, needed, true);
}

int exfat_remove_node(exfat_volume *v, exfat_tree_node *node) {
    if (v->ro) {
        exfat_msg_error("unable to change a read-only volume");
        return -EROFS;
    }
    if (!node->parent) {
        exfat_msg_error("the root directory cannot be removed");
        return -EBUSY;
    }
    // The chain goes with the node: one that cannot be given back whole
    // keeps the node's entry set in place.
    if (int rc = exfat_check_chain(v, node)) return rc;
    exfat_tree_node *parent = exfat_node_ref(node->parent);
    if (!exfat_erase_entry_set(v, node)) {
        exfat_node_unref(v, parent);
        return -EIO;
    }
    parent->mtime = time(nullptr);
    parent->flags |= EXFAT_ATTRIB_DIRTY;
    detach(node);
    if (!(parent->flags & EXFAT_ATTRIB_DIR)) exfat_msg_internal("attempted to shrink a file");
    if (!(parent->flags & EXFAT_ATTRIB_CACHED)) exfat_msg_internal("attempted to shrink uncached directory");
    int rc = shrink_directory(v, parent, node->entry_offset);
    node->flags |= EXFAT_ATTRIB_UNLINKED;
    int synced = exfat_sync_node(v, parent);
    exfat_node_unref(v, parent);
    return rc ? rc : synced;
}

int exfat_remove_file(exfat_volume *v, exfat_tree_node *node) {
    if (v->ro) {
        exfat_msg_error("unable to change a read-only volume");
        return -EROFS;
    }
    if (node->flags & EXFAT_ATTRIB_DIR) return -EISDIR;
    return exfat_remove_node(v, node);
}

int exfat_remove_dir(exfat_volume *v, exfat_tree_node *node) {
    if (v->ro) {
        exfat_msg_error("unable to change a read-only volume");
        return -EROFS;
    }
    if (!(node->flags & EXFAT_ATTRIB_DIR)) return -ENOTDIR;
    if (int rc = exfat_read_directory(v, node)) return rc;
    if (node->child) return -ENOTEMPTY;
    return exfat_remove_node(v, node);
}

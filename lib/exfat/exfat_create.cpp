// Creating files and directories: a new entry set (file entry, stream
// extension, one name entry per 15 units) in free slots of the parent, a
// node for it at the head of the parent's children, and for a directory its
// first cluster, zeroed. A new node is empty: no cluster, size 0.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "exfat.h"

// The entry set of a new, empty node, timestamps all `now`; the number of
// entries.
static int build_entry_set(const exfat_volume *v, const uint16_t *name, uint16_t attributes, time_t now,
                           exfat_entry *entries) {
    memset(entries, 0, 2 * sizeof entries[0]);
    exfat_entry_meta1 *meta1 = reinterpret_cast<exfat_entry_meta1 *>(&entries[0]);
    exfat_entry_meta2 *meta2 = reinterpret_cast<exfat_entry_meta2 *>(&entries[1]);
    uint16_t date, time;
    uint8_t centisec;
    exfat_unix_to_time(now, &date, &time, &centisec);
    meta1->type = EXFAT_ENTRY_FILE;
    meta1->attrib.set(attributes);
    meta1->crdate.set(date);
    meta1->crtime.set(time);
    meta1->crtime_cs = centisec;
    meta1->mdate.set(date);
    meta1->mtime.set(time);
    meta1->mtime_cs = centisec;
    meta1->adate.set(date);
    meta1->atime.set(time);
    meta2->type = EXFAT_ENTRY_FILE_INFO;
    meta2->flags = 0x01;  // allocation possible, FAT chain (no cluster yet)
    return exfat_put_entry_name(v, entries, name);
}

static void add_first_child(exfat_tree_node *dir, exfat_tree_node *node) {
    node->parent = dir;
    node->prev = nullptr;
    node->next = dir->child;
    if (dir->child) dir->child->prev = node;
    dir->child = node;
}

// A name the disk can hold: at most 255 units.
bool exfat_name_storable(const uint16_t *name) {
    if (exfat_utf16_length(name) <= size_t(EXFAT_NAME_STORED_MAX)) return true;
    exfat_msg_error("name is too long");
    return false;
}

int exfat_create_node(exfat_volume *v, const char *path, uint16_t attributes) {
    if (v->ro) {
        exfat_msg_error("unable to change a read-only volume");
        return -EROFS;
    }
    exfat_tree_node *dir, *existing;
    uint16_t name[EXFAT_NAME_MAX + 1];
    int rc = exfat_split_path(v, &dir, &existing, name, path);
    if (rc) return rc;
    if (existing) {
        exfat_node_unref(v, existing);
        exfat_node_unref(v, dir);
        return -EEXIST;
    }
    if (!exfat_name_storable(name)) {
        exfat_node_unref(v, dir);
        return -ENAMETOOLONG;
    }
    exfat_entry entries[EXFAT_SET_ENTRIES_MAX];
    time_t now = time(nullptr);
    int count = build_entry_set(v, name, attributes, now, entries);

    uint32_t cluster;
    uint64_t offset;
    rc = exfat_find_free_slots(v, dir, &cluster, &offset, count);
    if (rc) {
        exfat_node_unref(v, dir);
        return rc;
    }
    exfat_tree_node *node = static_cast<exfat_tree_node *>(calloc(1, sizeof(exfat_tree_node)));
    if (!node) {
        exfat_msg_error("failed to allocate node");
        exfat_node_unref(v, dir);
        return -ENOMEM;
    }
    rc = exfat_write_entries(v, dir, cluster, offset, entries, count, "");
    if (rc) {
        free(node);
        exfat_node_unref(v, dir);
        return rc;
    }
    const exfat_entry_meta1 *meta1 = reinterpret_cast<const exfat_entry_meta1 *>(&entries[0]);
    node->entry_cluster = cluster;
    node->entry_offset = offset;
    node->flags = attributes;
    node->mtime = exfat_time_to_unix(meta1->mdate.get(), meta1->mtime.get(), meta1->mtime_cs);
    node->atime = exfat_time_to_unix(meta1->adate.get(), meta1->atime.get(), 0);
    memcpy(node->name, name, (exfat_utf16_length(name) + 1) * sizeof name[0]);
    add_first_child(dir, node);

    dir->mtime = now;
    dir->flags |= EXFAT_ATTRIB_DIRTY;
    rc = exfat_sync_node(v, dir);
    exfat_node_unref(v, dir);
    return rc;
}

int exfat_make_file(exfat_volume *v, const char *path) { return exfat_create_node(v, path, EXFAT_ATTRIB_ARCH); }

// A directory that could not get its first cluster goes again.
static void undo_make_dir(exfat_volume *v, exfat_tree_node *node) {
    int rc = exfat_remove_node(v, node);
    exfat_node_unref(v, node);
    if (rc == 0) exfat_release_node(v, node);
}

int exfat_make_dir(exfat_volume *v, const char *path) {
    // A full volume refuses before the entry set is written; a name that
    // exists is refused as such first, whatever the space.
    exfat_tree_node *node;
    if (!v->ro && exfat_resolve_path(v, &node, path) == 0) {
        exfat_node_unref(v, node);
        return -EEXIST;
    }
    if (!v->ro && !exfat_free_clusters_at_least(v, 1)) {
        exfat_msg_error("no free space left");
        return -ENOSPC;
    }
    int rc = exfat_create_node(v, path, EXFAT_ATTRIB_DIR);
    if (rc) return rc;
    rc = exfat_resolve_path(v, &node, path);
    if (rc) return rc;
    rc = exfat_resize_node(v, node, exfat_cluster_size(v), true);
    if (rc == 0) rc = exfat_sync_node(v, node);
    if (rc) {
        undo_make_dir(v, node);
        return rc;
    }
    // Nothing to read in a directory just made: its children are known.
    node->flags |= EXFAT_ATTRIB_CACHED;
    exfat_node_unref(v, node);
    return 0;
}

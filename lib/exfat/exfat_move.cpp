// Renaming and moving nodes: the entry set is rewritten under the new name
// in free slots of the new parent (file entry and stream extension as they
// were, new name length, hash and name entries, a fresh checksum), then the
// old set is erased. An existing target is replaced when it is of the same
// kind (an empty directory for a directory); the data never moves.
#include <cerrno>
#include <cstring>

#include "exfat.h"

// The set of `node` under `name`, written in free slots of `dir`. The new
// set and the length `dir` grew to for it reach the disk before the old set
// is erased: a crash in between leaves the node under both names, never
// under none.
static int rewrite_entry_set(exfat_volume *v, exfat_tree_node *node, exfat_tree_node *dir, const uint16_t *name) {
    exfat_entry entries[EXFAT_SET_ENTRIES_MAX];
    off_t positions[EXFAT_SET_ENTRIES_MAX];
    int old_count;
    if (int rc = exfat_read_entry_set(v, node, entries, positions, &old_count, "rename")) return rc;
    int count = exfat_put_entry_name(v, entries, name);
    uint32_t cluster;
    uint64_t offset;
    if (int rc = exfat_find_free_slots(v, dir, &cluster, &offset, count)) return rc;

    if (int rc = exfat_write_entries(v, dir, cluster, offset, entries, count, " on rename")) return rc;
    int rc = exfat_sync_node(v, dir);
    if (rc == 0 && !exfat_erase_entry_set(v, node)) rc = -EIO;
    if (rc) {
        // The new set goes again, so that the node keeps one name.
        for (int i = 0; i < count; i++) entries[i].type &= uint8_t(~EXFAT_ENTRY_VALID);
        exfat_write_entries(v, dir, cluster, offset, entries, count, " on rename");
        return rc;
    }

    // The node moves to the head of its new parent's children.
    exfat_tree_node *old_parent = node->parent;
    if (node->prev)
        node->prev->next = node->next;
    else
        old_parent->child = node->next;
    if (node->next) node->next->prev = node->prev;
    node->parent = dir;
    node->prev = nullptr;
    node->next = dir->child;
    if (dir->child) dir->child->prev = node;
    dir->child = node;
    node->entry_cluster = cluster;
    node->entry_offset = offset;
    memset(node->name, 0, sizeof node->name);
    memcpy(node->name, name, exfat_utf16_length(name) * sizeof name[0]);
    return 0;
}

// An existing target goes when it may be replaced: a directory only by a
// directory and only when empty, anything else only by a non-directory.
static int replace_target(exfat_volume *v, exfat_tree_node *node, exfat_tree_node *target) {
    if (target->flags & EXFAT_ATTRIB_DIR) {
        if (!(node->flags & EXFAT_ATTRIB_DIR)) return -ENOTDIR;
        if (int rc = exfat_read_directory(v, target)) return rc;
        if (target->child) return -ENOTEMPTY;
    } else if (node->flags & EXFAT_ATTRIB_DIR) {
        return -EISDIR;
    }
    return exfat_remove_node(v, target);
}

int exfat_move_node(exfat_volume *v, const char *old_path, const char *new_path) {
    if (v->ro) {
        exfat_msg_error("unable to change a read-only volume");
        return -EROFS;
    }
    exfat_tree_node *node;
    int rc = exfat_resolve_path(v, &node, old_path);
    if (rc) return rc;
    if (!node->parent) {
        exfat_msg_error("the root directory cannot be moved");
        exfat_node_unref(v, node);
        return -EBUSY;
    }
    exfat_tree_node *dir, *existing;
    uint16_t name[EXFAT_NAME_MAX + 1];
    rc = exfat_split_path(v, &dir, &existing, name, new_path);
    if (rc) {
        exfat_node_unref(v, node);
        return rc;
    }
    if (!exfat_name_storable(name)) rc = -ENAMETOOLONG;
    // A directory cannot go below itself.
    for (const exfat_tree_node *p = dir; p && !rc; p = p->parent)
        if (p == node) rc = -EINVAL;
    if (existing) {
        if (existing != node && !rc) rc = replace_target(v, node, existing);
        exfat_node_unref(v, existing);
        if (existing != node && !rc) rc = exfat_release_node(v, existing);
    }
    if (!rc) rc = rewrite_entry_set(v, node, dir, name);
    exfat_node_unref(v, node);
    exfat_node_unref(v, dir);
    return rc;
}

// Finding nodes by name: case-insensitive comparison through the volume's
// up-case table, path resolution and splitting, directory iteration, and the
// stat record of a node. Every node handed out carries a reference the
// caller drops; a failed lookup leaves no reference behind.
#include <cerrno>
#include <cstring>

#include "exfat.h"

void exfat_node_name_utf8(const exfat_tree_node *node, char *buffer, size_t size) {
    if (exfat_convert_utf16_utf8(buffer, node->name, size, EXFAT_NAME_MAX) != 0)
        exfat_msg_internal("failed to convert name to UTF-8");
}

void exfat_node_stat(const exfat_volume *v, const exfat_tree_node *node, struct stat *st) {
    memset(st, 0, sizeof *st);
    if (node->flags & EXFAT_ATTRIB_DIR)
        st->st_mode = S_IFDIR | (0777 & ~v->dmask);
    else
        st->st_mode = S_IFREG | (0777 & ~v->fmask);
    st->st_nlink = 1;
    st->st_uid = uid_t(v->uid);
    st->st_gid = gid_t(v->gid);
    st->st_size = off_t(node->size);
    uint64_t cs = exfat_cluster_size(v);
    st->st_blocks = blkcnt_t((node->size + cs - 1) / cs * cs / 512);
    st->st_mtime = node->mtime;
    st->st_ctime = node->mtime;
    st->st_atime = node->atime;
}

static bool same_name(const exfat_volume *v, const uint16_t *a, const uint16_t *b) {
    size_t i = 0;
    for (; a[i] && b[i]; i++)
        if (v->upcase[a[i]] != v->upcase[b[i]]) return false;
    return a[i] == b[i];
}

int exfat_find_child(exfat_volume *v, exfat_tree_node *dir, exfat_tree_node **node, const char *name,
                     size_t n) {
    *node = nullptr;
    uint16_t wanted[EXFAT_NAME_MAX + 1];
    int rc = exfat_convert_utf8_utf16(wanted, name, EXFAT_NAME_MAX, n);
    if (rc) return rc;
    // Only a directory has children; a path through a file names nothing.
    if (!(dir->flags & EXFAT_ATTRIB_DIR)) return -ENOTDIR;
    exfat_node_ref(dir);
    rc = exfat_read_directory(v, dir);
    if (rc) {
        exfat_node_unref(v, dir);
        return rc;
    }
    rc = -ENOENT;
    for (exfat_tree_node *c = dir->child; c; c = c->next) {
        if (same_name(v, c->name, wanted)) {
            *node = exfat_node_ref(c);
            rc = 0;
            break;
        }
    }
    exfat_node_unref(v, dir);
    return rc;
}

// The next path component at or after *p (slashes repeated count as one);
// false when none is left.
static bool next_component(const char **p, const char **start, size_t *length) {
    while (**p == '/') (*p)++;
    if (!**p) return false;
    *start = *p;
    while (**p && **p != '/') (*p)++;
    *length = size_t(*p - *start);
    return true;
}

static bool is_dot(const char *start, size_t length) { return length == 1 && start[0] == '.'; }
static bool is_dot_dot(const char *start, size_t length) { return length == 2 && start[0] == '.' && start[1] == '.'; }

int exfat_resolve_path(exfat_volume *v, exfat_tree_node **node, const char *path) {
    exfat_tree_node *current = exfat_node_ref(v->root);
    const char *p = path, *start;
    size_t length;
    while (next_component(&p, &start, &length)) {
        if (is_dot(start, length)) continue;
        exfat_tree_node *child;
        int rc = exfat_find_child(v, current, &child, start, length);
        exfat_node_unref(v, current);
        if (rc) {
            *node = nullptr;
            return rc;
        }
        current = child;
    }
    *node = current;
    return 0;
}

static bool forbidden_in_name(const char *start, size_t length) {
    for (size_t i = 0; i < length; i++) {
        unsigned char c = static_cast<unsigned char>(start[i]);
        if ((c >= 1 && c <= 31) || strchr("\"*/:<>?\\|", c)) return true;
    }
    return false;
}

int exfat_split_path(exfat_volume *v, exfat_tree_node **dir, exfat_tree_node **node, uint16_t *name,
                     const char *path) {
    memset(name, 0, (EXFAT_NAME_MAX + 1) * sizeof name[0]);
    *dir = nullptr;
    *node = nullptr;
    // Find the last component first: everything before it is walked.
    const char *p = path, *start, *last = nullptr;
    size_t length, last_length = 0;
    while (next_component(&p, &start, &length)) {
        last = start;
        last_length = length;
    }
    // Nothing to name (empty, only slashes, or ending in "." or ".."): no
    // split. A directory's own names are no entries: a set called ".."
    // would make the volume one the checker calls corrupted.
    if (!last || is_dot(last, last_length) || is_dot_dot(last, last_length)) return -EINVAL;

    exfat_tree_node *current = exfat_node_ref(v->root);
    p = path;
    while (next_component(&p, &start, &length) && start != last) {
        if (is_dot(start, length)) continue;
        exfat_tree_node *child;
        int rc = exfat_find_child(v, current, &child, start, length);
        exfat_node_unref(v, current);
        if (rc) return rc;
        current = child;
    }
    if (forbidden_in_name(last, last_length)) {
        exfat_node_unref(v, current);
        return -ENOENT;
    }
    int rc = exfat_convert_utf8_utf16(name, last, EXFAT_NAME_MAX, last_length);
    if (rc) {
        exfat_node_unref(v, current);
        return rc;
    }
    rc = exfat_find_child(v, current, node, last, last_length);
    if (rc && rc != -ENOENT) {
        exfat_node_unref(v, current);
        return rc;
    }
    *dir = current;
    return 0;
}

int exfat_dir_open(exfat_volume *v, exfat_tree_node *dir, exfat_dir_iterator *it) {
    exfat_node_ref(dir);
    it->parent = dir;
    it->current = nullptr;
    int rc = exfat_read_directory(v, dir);
    if (rc) {
        exfat_node_unref(v, dir);
        it->parent = nullptr;
    }
    return rc;
}

exfat_tree_node *exfat_dir_next(exfat_dir_iterator *it) {
    it->current = it->current ? it->current->next : it->parent->child;
    return it->current ? exfat_node_ref(it->current) : nullptr;
}

void exfat_dir_close(exfat_volume *v, exfat_dir_iterator *it) {
    exfat_node_unref(v, it->parent);
    it->parent = nullptr;
    it->current = nullptr;
}

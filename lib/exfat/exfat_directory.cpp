// Reading directories: a cursor over a directory's 32-byte entries (one
// cluster buffered, following the chain), and the reader that turns file
// entry sets into child nodes and hands the special root entries to the
// mount. A directory is read once; its children stay cached until unmount.
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "exfat.h"

constexpr int MIN_CONTINUATIONS = 2;   // stream extension and one name entry
constexpr int MAX_CONTINUATIONS = 19;  // stream extension and 18 name entries
constexpr size_t NAME_BYTES_MAX = EXFAT_NAME_MAX * 2;

// Names read from disk may hold a lone surrogate; a message about a broken
// entry set must not end the process over it.
void exfat_node_name_printable(const exfat_tree_node *node, char *buffer, size_t size) {
    uint16_t name[EXFAT_NAME_MAX + 1];
    memcpy(name, node->name, sizeof name - sizeof name[0]);
    name[EXFAT_NAME_MAX] = 0;
    for (size_t i = 0; name[i]; i++)
        if (name[i] >= 0xD800 && name[i] <= 0xDFFF) name[i] = 0xFFFD;
    if (exfat_convert_utf16_utf8(buffer, name, size, EXFAT_NAME_MAX) != 0) buffer[0] = '\0';
}

int exfat_entry_cursor_open(exfat_volume *v, exfat_tree_node *dir, exfat_entry_cursor *cursor) {
    char name[EXFAT_UTF8_NAME_BUFFER_MAX];
    if (!(dir->flags & EXFAT_ATTRIB_DIR)) {
        exfat_node_name_utf8(dir, name, sizeof name);
        exfat_msg_internal("'%s' is not a directory", name);
    }
    if (exfat_cluster_invalid(dir->start_cluster)) {
        exfat_node_name_utf8(dir, name, sizeof name);
        exfat_msg_error("'%s' directory starts with invalid cluster %#x", name, dir->start_cluster);
        return -EIO;
    }
    uint64_t cs = exfat_cluster_size(v);
    cursor->cluster = dir->start_cluster;
    cursor->offset = 0;
    cursor->data = static_cast<uint8_t *>(malloc(cs));
    if (!cursor->data) {
        exfat_msg_error("failed to allocate memory for directory cluster");
        return -ENOMEM;
    }
    if (exfat_dev_pread(v->dev, cursor->data, cs, off_t(exfat_cluster_offset(v, cursor->cluster))) != ssize_t(cs)) {
        exfat_node_name_utf8(dir, name, sizeof name);
        exfat_msg_error("failed to read '%s' directory cluster %#x", name, cursor->cluster);
        free(cursor->data);
        cursor->data = nullptr;
        return -EIO;
    }
    return 0;
}

bool exfat_entry_cursor_next(exfat_volume *v, exfat_tree_node *dir, exfat_entry_cursor *cursor) {
    uint64_t cs = exfat_cluster_size(v);
    cursor->offset += EXFAT_ENTRY_BYTES;
    if (cursor->offset % cs != 0 || cursor->offset >= dir->size) return true;
    cursor->cluster = exfat_chain_next(v, dir, cursor->cluster);
    if (exfat_cluster_invalid(cursor->cluster)) {
        exfat_msg_error("invalid cluster 0x%x while reading directory", cursor->cluster);
        return false;
    }
    if (exfat_dev_pread(v->dev, cursor->data, cs, off_t(exfat_cluster_offset(v, cursor->cluster))) != ssize_t(cs)) {
        exfat_msg_error("failed to read the next directory cluster %#x", cursor->cluster);
        return false;
    }
    return true;
}

void exfat_entry_cursor_close(exfat_entry_cursor *cursor) {
    free(cursor->data);
    cursor->data = nullptr;
}

bool exfat_validate_node(const exfat_volume *v, const exfat_tree_node *node, uint16_t computed_checksum,
                         uint16_t stored_checksum, uint64_t valid_size, uint64_t cluster_size) {
    char name[EXFAT_UTF8_NAME_BUFFER_MAX];
    exfat_node_name_printable(node, name, sizeof name);
    bool ok = true;
    if (computed_checksum != stored_checksum) {
        exfat_msg_error("'%s' has invalid checksum (%#hx != %#hx)", name, computed_checksum, stored_checksum);
        ok = false;
    }
    if (node->size < valid_size) {
        exfat_msg_error("'%s' has valid size (%lu) greater than size (%lu)", name, (unsigned long)valid_size,
                        (unsigned long)node->size);
        ok = false;
    }
    if (node->size == 0 && node->start_cluster != 0) {
        exfat_msg_error("'%s' is empty but start cluster is %#x", name, node->start_cluster);
        ok = false;
    }
    if (node->size == 0 && (node->flags & EXFAT_ATTRIB_CONTIGUOUS)) {
        exfat_msg_error("'%s' is empty but marked as contiguous (%#x)", name, node->flags);
        ok = false;
    }
    if (node->size != 0 && exfat_cluster_invalid(node->start_cluster)) {
        exfat_msg_error("'%s' points to invalid cluster %#x", name, node->start_cluster);
        ok = false;
    }
    if ((node->flags & EXFAT_ATTRIB_DIR) && node->size % cluster_size != 0) {
        exfat_msg_error("'%s' directory size %lu is not divisible by %d", name, (unsigned long)node->size,
                        int(cluster_size));
        ok = false;
    }
    return ok;
}

// State of the entry set being read.
struct entry_set_state {
    exfat_tree_node *node;
    uint8_t pending;        // continuations still expected
    bool want_stream;       // the file entry was the last one read
    uint16_t stored_sum;
    uint16_t sum;           // over the file entry, stream extension and name entries
    uint16_t sum_all;       // the same plus benign secondary entries
    uint64_t valid_size;
    size_t name_bytes;
};

// The children appended by one directory read, so a failure can take them back.
struct appended_children {
    exfat_tree_node *first;
    exfat_tree_node *last;
};

static void append_child(exfat_tree_node *dir, appended_children *added, exfat_tree_node *node) {
    exfat_tree_node *tail = added->last;
    if (!tail)
        for (tail = dir->child; tail && tail->next; tail = tail->next) {
        }
    node->parent = dir;
    node->prev = tail;
    node->next = nullptr;
    if (tail)
        tail->next = node;
    else
        dir->child = node;
    if (!added->first) added->first = node;
    added->last = node;
}

static void remove_appended(exfat_tree_node *dir, appended_children *added) {
    if (!added->first) return;
    exfat_tree_node *before = added->first->prev;
    exfat_tree_node *p = added->first;
    while (p) {
        exfat_tree_node *next = p->next;
        free(p);
        p = next;
    }
    if (before)
        before->next = nullptr;
    else
        dir->child = nullptr;
    added->first = added->last = nullptr;
}

// The last continuation of a set: check the node and make it a child.
static bool finish_entry_set(exfat_volume *v, exfat_tree_node *dir, entry_set_state *set,
                             appended_children *added) {
    // A benign secondary entry (a vendor extension, say) belongs to the set
    // checksum by the published format; sets summed without it are accepted too.
    uint16_t computed = set->stored_sum == set->sum_all ? set->sum_all : set->sum;
    if (!exfat_validate_node(v, set->node, computed, set->stored_sum, set->valid_size, exfat_cluster_size(v)))
        return false;
    append_child(dir, added, set->node);
    set->node = nullptr;
    return true;
}

static int read_file_entry(exfat_volume *v, const exfat_entry_cursor *cursor, const exfat_entry *entry,
                           entry_set_state *set) {
    const exfat_entry_meta1 *meta1 = reinterpret_cast<const exfat_entry_meta1 *>(entry);
    if (set->pending) {
        exfat_msg_error("expected %hhu continuations before new entry", set->pending);
        return -EIO;
    }
    if (meta1->continuations < MIN_CONTINUATIONS) {
        exfat_msg_error("too few continuations (%hhu)", meta1->continuations);
        return -EIO;
    }
    if (meta1->continuations > MAX_CONTINUATIONS) {
        exfat_msg_error("too many continuations (%hhu)", meta1->continuations);
        return -EIO;
    }
    set->pending = meta1->continuations;
    set->want_stream = true;
    set->stored_sum = meta1->checksum.get();
    set->sum = set->sum_all = exfat_entry_checksum_start(entry);
    set->valid_size = 0;
    set->name_bytes = 0;
    set->node = static_cast<exfat_tree_node *>(calloc(1, sizeof(exfat_tree_node)));
    if (!set->node) {
        exfat_msg_error("failed to allocate node");
        return -ENOMEM;
    }
    exfat_tree_node *node = set->node;
    node->entry_cluster = cursor->cluster;
    node->entry_offset = cursor->offset;
    node->flags = meta1->attrib.get();
    node->mtime = exfat_time_to_unix(meta1->mdate.get(), meta1->mtime.get(), meta1->mtime_cs);
    node->atime = exfat_time_to_unix(meta1->adate.get(), meta1->atime.get(), 0);
    return 0;
}

static int read_stream_entry(const exfat_entry *entry, entry_set_state *set) {
    const exfat_entry_meta2 *meta2 = reinterpret_cast<const exfat_entry_meta2 *>(entry);
    // One stream extension a set, right after its file entry.
    if (set->pending < 2 || !set->want_stream) {
        exfat_msg_error("unexpected continuation (%hhu)", set->pending);
        return -EIO;
    }
    if (meta2->flags > 3) {
        exfat_msg_error("unknown flags in meta2 (0x%hhx)", meta2->flags);
        return -EIO;
    }
    exfat_tree_node *node = set->node;
    node->size = meta2->size.get();
    node->start_cluster = node->fptr_cluster = meta2->start_cluster.get();
    if (meta2->flags & 0x02) node->flags |= EXFAT_ATTRIB_CONTIGUOUS;
    set->valid_size = meta2->valid_size.get();
    // A directory is read to its size: its entries are all valid data.
    node->valid_size = (node->flags & EXFAT_ATTRIB_DIR) ? node->size : set->valid_size;
    set->sum = exfat_entry_checksum_add(set->sum, entry);
    set->sum_all = exfat_entry_checksum_add(set->sum_all, entry);
    set->pending--;
    set->want_stream = false;
    return 0;
}

static void read_name_entry(const exfat_entry *entry, entry_set_state *set) {
    const exfat_entry_name *name = reinterpret_cast<const exfat_entry_name *>(entry);
    set->sum = exfat_entry_checksum_add(set->sum, entry);
    set->sum_all = exfat_entry_checksum_add(set->sum_all, entry);
    size_t units = EXFAT_ENAME_MAX;
    if ((NAME_BYTES_MAX - set->name_bytes) / 2 < units) units = (NAME_BYTES_MAX - set->name_bytes) / 2;
    uint16_t *out = set->node->name + set->name_bytes / 2;
    for (size_t i = 0; i < units; i++) out[i] = name->name[i].get();
    set->name_bytes += units * 2;
    set->pending--;
}

// One entry of the directory; 0 or a negative errno value.
static int read_entry(exfat_volume *v, exfat_tree_node *dir, const exfat_entry_cursor *cursor,
                      const exfat_entry *entry, entry_set_state *set, appended_children *added) {
    // The stream extension holds the size and the first cluster: a set
    // without one in its place is no file the code can read or change.
    if (set->want_stream && entry->type != EXFAT_ENTRY_FILE_INFO) {
        exfat_msg_error("file entry is not followed by a stream extension (type %#hhx)", entry->type);
        return -EIO;
    }
    switch (entry->type) {
    case EXFAT_ENTRY_FILE:
        return read_file_entry(v, cursor, entry, set);
    case EXFAT_ENTRY_FILE_INFO:
        if (int rc = read_stream_entry(entry, set)) return rc;
        break;
    case EXFAT_ENTRY_FILE_NAME:
        if (!set->pending) {
            exfat_msg_error("unexpected continuation");
            return -EIO;
        }
        read_name_entry(entry, set);
        break;
    case EXFAT_ENTRY_BITMAP:
        return exfat_read_bitmap_entry(v, reinterpret_cast<const exfat_entry_bitmap *>(entry));
    case EXFAT_ENTRY_UPCASE:
        return exfat_read_upcase_entry(v, reinterpret_cast<const exfat_entry_upcase *>(entry));
    case EXFAT_ENTRY_LABEL:
        return exfat_read_label_entry(v, reinterpret_cast<const exfat_entry_label *>(entry));
    default:
        if (!(entry->type & EXFAT_ENTRY_VALID)) return 0;  // end marker or deleted entry
        if (entry->type == 0x80 || entry->type == 0x84 || !(entry->type & EXFAT_ENTRY_BENIGN)) {
            exfat_msg_error("unknown entry type %#hhx", entry->type);
            return -EIO;
        }
        exfat_msg_warn("unknown entry type %#hhx", entry->type);
        if (!set->pending) {
            exfat_msg_error("unexpected continuation");
            return -EIO;
        }
        set->sum_all = exfat_entry_checksum_add(set->sum_all, entry);
        set->pending--;
        break;
    }
    if (set->node && set->pending == 0 && !finish_entry_set(v, dir, set, added)) return -EIO;
    return 0;
}

int exfat_read_directory(exfat_volume *v, exfat_tree_node *dir) {
    if (dir->flags & EXFAT_ATTRIB_CACHED) return 0;
    uint64_t cs = exfat_cluster_size(v);
    // A directory cannot be larger than the cluster heap; the bound keeps a
    // looping chain from being walked (and its entries cached) without end.
    if (dir->size > uint64_t(v->sb->cluster_count.get()) * cs) {
        char name[EXFAT_UTF8_NAME_BUFFER_MAX];
        exfat_node_name_printable(dir, name, sizeof name);
        exfat_msg_error("'%s' directory size %lu is larger than the cluster heap", name, (unsigned long)dir->size);
        return -EIO;
    }
    exfat_entry_cursor cursor;
    int rc = exfat_entry_cursor_open(v, dir, &cursor);
    if (rc) return rc;

    entry_set_state set{};
    appended_children added{};
    while (cursor.offset < dir->size) {
        const exfat_entry *entry = reinterpret_cast<const exfat_entry *>(cursor.data + cursor.offset % cs);
        rc = read_entry(v, dir, &cursor, entry, &set, &added);
        if (rc) break;
        if (!exfat_entry_cursor_next(v, dir, &cursor)) {
            rc = -EIO;
            break;
        }
    }
    if (!rc && set.pending) {
        exfat_msg_error("expected %hhu continuations", set.pending);
        rc = -EIO;
    }
    exfat_entry_cursor_close(&cursor);
    free(set.node);
    if (rc) {
        remove_appended(dir, &added);
        return rc;
    }
    dir->flags |= EXFAT_ATTRIB_CACHED;
    return 0;
}

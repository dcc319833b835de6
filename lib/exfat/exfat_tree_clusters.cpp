// The clusters the directory tree uses, found at a read-write mount by one
// walk over every directory (its chain, the chains of its entry sets, and
// in the root the bitmap and up-case table): a cluster the bitmap calls
// free although the tree uses it must never be handed out, or a write
// would land on a directory or another file. Such clusters are taken in
// the in-memory bitmap and recorded, so that they are written back as the
// disk had them and a node whose chain holds one is still refused
// (exfat_check_chain). The walk only reads, follows each chain no further
// than its size, and descends into a directory only once.
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "exfat.h"

struct exfat_tree_walk {
    exfat_volume *v;
    std::vector<uint64_t> used;  // bit n: cluster n + 2 belongs to the tree
    struct directory {
        uint32_t first;
        uint64_t size;
        bool contiguous;
    };
    std::vector<directory> pending;
};

static bool in_tree(const exfat_tree_walk &w, uint32_t cluster) {
    uint32_t bit = cluster - EXFAT_FIRST_DATA_CLUSTER;
    return (w.used[bit / 64] >> (bit % 64)) & 1;
}

static void mark(exfat_tree_walk &w, uint32_t cluster) {
    uint32_t bit = cluster - EXFAT_FIRST_DATA_CLUSTER;
    w.used[bit / 64] |= uint64_t(1) << (bit % 64);
}

static uint32_t next_of(const exfat_volume *v, uint32_t cluster, bool contiguous) {
    exfat_tree_node node{};
    node.flags = contiguous ? EXFAT_ATTRIB_CONTIGUOUS : 0;
    return exfat_chain_next(v, &node, cluster);
}

static bool usable(const exfat_volume *v, uint32_t cluster) {
    return !exfat_cluster_invalid(cluster) && exfat_cluster_in_heap(v, cluster);
}

// Marks the clusters of a chain, at most as many as `bytes` need; a chain
// that breaks off early is marked as far as it goes (changing its node is
// refused anyway).
static void mark_chain(exfat_tree_walk &w, uint32_t first, uint64_t bytes, bool contiguous) {
    uint64_t cs = exfat_cluster_size(w.v);
    uint64_t clusters = (bytes + cs - 1) / cs;
    if (clusters > w.v->sb->cluster_count.get()) clusters = w.v->sb->cluster_count.get();
    uint32_t cluster = first;
    for (uint64_t i = 0; i < clusters && usable(w.v, cluster); i++) {
        mark(w, cluster);
        if (i + 1 < clusters) cluster = next_of(w.v, cluster, contiguous);
    }
}

// One entry set's stream extension, the entry after its file entry.
static void take_stream(exfat_tree_walk &w, const exfat_entry *entry, uint16_t attributes) {
    const exfat_entry_meta2 *meta2 = reinterpret_cast<const exfat_entry_meta2 *>(entry);
    uint32_t first = meta2->start_cluster.get();
    uint64_t size = meta2->size.get();
    bool contiguous = meta2->flags & 0x02;
    if (size == 0 || !usable(w.v, first)) return;
    if ((attributes & EXFAT_ATTRIB_DIR) && !in_tree(w, first)) w.pending.push_back({first, size, contiguous});
    mark_chain(w, first, size, contiguous);
}

// Contiguous as the mount reads them: the bitmap and the up-case table.
static void take_special(exfat_tree_walk &w, const exfat_entry *entry) {
    if (entry->type != EXFAT_ENTRY_BITMAP && entry->type != EXFAT_ENTRY_UPCASE) return;
    const exfat_entry_bitmap *e = reinterpret_cast<const exfat_entry_bitmap *>(entry);
    if (usable(w.v, e->start_cluster.get())) mark_chain(w, e->start_cluster.get(), e->size.get(), true);
}

static int walk_directory(exfat_tree_walk &w, const exfat_tree_walk::directory &d, bool root, uint8_t *data) {
    uint64_t cs = exfat_cluster_size(w.v);
    uint64_t clusters = (d.size + cs - 1) / cs;
    if (clusters > w.v->sb->cluster_count.get()) clusters = w.v->sb->cluster_count.get();
    uint32_t cluster = d.first;
    uint16_t file_attributes = 0;
    bool after_file = false;
    for (uint64_t i = 0; i < clusters; i++) {
        if (i > 0) cluster = next_of(w.v, cluster, d.contiguous);
        if (!usable(w.v, cluster)) break;
        mark(w, cluster);
        if (exfat_dev_pread(w.v->dev, data, cs, off_t(exfat_cluster_offset(w.v, cluster))) != ssize_t(cs)) {
            exfat_msg_error("failed to read directory cluster %#x", cluster);
            return -EIO;
        }
        for (uint64_t k = 0; k < cs; k += EXFAT_ENTRY_BYTES) {
            const exfat_entry *entry = reinterpret_cast<const exfat_entry *>(data + k);
            if (after_file && entry->type == EXFAT_ENTRY_FILE_INFO) take_stream(w, entry, file_attributes);
            if (root) take_special(w, entry);
            after_file = entry->type == EXFAT_ENTRY_FILE;
            if (after_file) file_attributes = reinterpret_cast<const exfat_entry_meta1 *>(entry)->attrib.get();
        }
    }
    return 0;
}

int exfat_reserve_tree_clusters(exfat_volume *v) {
    exfat_tree_walk w{v, std::vector<uint64_t>((uint64_t(v->cmap.size) + 63) / 64, 0), {}};
    uint8_t *data = static_cast<uint8_t *>(malloc(exfat_cluster_size(v)));
    if (!data) {
        exfat_msg_error("failed to allocate memory for directory cluster");
        return -ENOMEM;
    }
    int rc = walk_directory(w, {v->root->start_cluster, v->root->size, false}, true, data);
    while (rc == 0 && !w.pending.empty()) {
        exfat_tree_walk::directory d = w.pending.back();
        w.pending.pop_back();
        rc = walk_directory(w, d, false, data);
    }
    free(data);
    if (rc) return rc;

    uint64_t words = w.used.size(), found = 0;
    for (uint64_t i = 0; i < words; i++) {
        uint64_t bits = w.used[i] & ~v->cmap.chunk[i];
        if ((i + 1) * 64 > v->cmap.size && v->cmap.size % 64) bits &= (uint64_t(1) << (v->cmap.size % 64)) - 1;
        w.used[i] = bits;
        found += __builtin_popcountll(bits);
    }
    if (found == 0) return 0;
    v->cmap.unmarked = static_cast<uint64_t *>(malloc(words * 8));
    if (!v->cmap.unmarked) {
        exfat_msg_error("failed to allocate clusters bitmap chunk (%lu bytes)", (unsigned long)(words * 8));
        return -ENOMEM;
    }
    for (uint64_t i = 0; i < words; i++) {
        v->cmap.unmarked[i] = w.used[i];
        v->cmap.chunk[i] |= w.used[i];
    }
    exfat_msg_warn("%lu clusters the directory tree uses are free in the clusters bitmap; they stay out of use "
                   "(run fsck.exfat)",
                   (unsigned long)found);
    return 0;
}

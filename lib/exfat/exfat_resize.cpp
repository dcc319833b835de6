// Changing the length of a node's cluster chain: growing it cluster by
// cluster near its end (a contiguous node stays contiguous while the next
// cluster is free and becomes a FAT chain the first time it is not),
// shrinking it and freeing what it gave up, and zeroing the bytes a grown
// node gains (from its valid length on) and those after its new end in
// their sector. Called by node
// writes, directory growth and removal. A grow first makes sure the bitmap
// holds enough free clusters, so a full volume refuses it before anything
// is taken or written.
#include <unistd.h>

#include <cerrno>

#include "exfat.h"

// A cluster a chain may use: valid and inside the heap.
static bool usable(const exfat_volume *v, uint32_t cluster) {
    return !exfat_cluster_invalid(cluster) && exfat_cluster_in_heap(v, cluster);
}

// The FAT's byte position of a cluster's entry; false when the entry would
// lie outside the FAT the boot sector declares.
static bool fat_entry_at(const exfat_volume *v, uint32_t cluster, off_t *at) {
    uint64_t fat_bytes = uint64_t(v->sb->fat_sector_count.get()) << exfat_sector_bits(v);
    if (!exfat_cluster_in_heap(v, cluster) || (uint64_t(cluster) + 1) * 4 > fat_bytes) return false;
    *at = off_t((uint64_t(v->sb->fat_sector_start.get()) << exfat_sector_bits(v)) + uint64_t(cluster) * 4);
    return true;
}

static bool set_next(exfat_volume *v, uint32_t cluster, uint32_t value) {
    off_t at;
    uint8_t entry[4];
    exfat_put_le32(entry, value);
    if (!fat_entry_at(v, cluster, &at) || exfat_dev_pwrite(v->dev, entry, sizeof entry, at) != ssize_t(sizeof entry)) {
        exfat_msg_error("failed to write the next cluster %#x after %#x", value, cluster);
        return false;
    }
    return true;
}

// FAT entries of clusters first .. last - 1, each pointing at the cluster
// after it: a contiguous node turning into a FAT chain. Written in blocks,
// not one entry per call.
static bool link_run(exfat_volume *v, uint32_t first, uint32_t last) {
    constexpr uint32_t BLOCK = 4096;
    uint8_t entries[BLOCK * 4];
    for (uint32_t c = first; c < last;) {
        uint32_t n = last - c < BLOCK ? last - c : BLOCK;
        off_t at, end;
        if (!fat_entry_at(v, c, &at) || !fat_entry_at(v, c + n - 1, &end)) {
            exfat_msg_error("failed to write the next cluster %#x after %#x", c + 1, c);
            return false;
        }
        for (uint32_t i = 0; i < n; i++) exfat_put_le32(entries + 4 * i, c + i + 1);
        if (exfat_dev_pwrite(v->dev, entries, size_t(n) * 4, at) != ssize_t(n) * 4) {
            exfat_msg_error("failed to write the next cluster %#x after %#x", c + 1, c);
            return false;
        }
        c += n;
    }
    return true;
}

static int damaged_chain(const exfat_tree_node *node, const char *what, uint32_t cluster) {
    char name[EXFAT_UTF8_NAME_BUFFER_MAX];
    exfat_node_name_printable(node, name, sizeof name);
    exfat_msg_error("'%s' has a damaged cluster chain: %s 0x%x", name, what, cluster);
    return -EIO;
}

// A loop within the first `have` clusters repeats a cluster, so the entry
// after the last of them names a cluster of the loop, not the end: checking
// that one entry finds loops without remembering what was seen.
int exfat_check_chain(exfat_volume *v, exfat_tree_node *node) {
    if (node->flags & EXFAT_ATTRIB_CHAIN_CHECKED) return 0;
    uint64_t cs = exfat_cluster_size(v);
    uint64_t have = (node->size + cs - 1) / cs;
    if (have > v->sb->cluster_count.get()) return damaged_chain(node, "more clusters than the heap holds, from", 0);
    uint32_t cluster = node->start_cluster;
    if (have == 0 && cluster != 0) return damaged_chain(node, "an empty node starts at cluster", cluster);
    for (uint64_t i = 0; i < have; i++) {
        if (i > 0) cluster = (node->flags & EXFAT_ATTRIB_CONTIGUOUS) ? cluster + 1 : exfat_chain_next(v, node, cluster);
        if (!usable(v, cluster)) return damaged_chain(node, "invalid cluster", cluster);
        if (!exfat_cluster_marked(v, cluster)) return damaged_chain(node, "free in the bitmap is cluster", cluster);
    }
    if (have > 0 && !(node->flags & EXFAT_ATTRIB_CONTIGUOUS)) {
        uint32_t next = exfat_chain_next(v, node, cluster);
        if (next != EXFAT_CLUSTER_END) return damaged_chain(node, "it goes on past its size after cluster", cluster);
    }
    node->flags |= EXFAT_ATTRIB_CHAIN_CHECKED;
    return 0;
}

// True when the `count` clusters from `first` on are all usable; a FAT
// chain is walked for it, so a shrink either frees all of them or nothing.
static bool tail_usable(const exfat_volume *v, const exfat_tree_node *node, uint32_t first, uint32_t count) {
    if (node->flags & EXFAT_ATTRIB_CONTIGUOUS) {
        uint64_t last = uint64_t(first) + count - 1;
        if (usable(v, first) && last <= UINT32_MAX && usable(v, uint32_t(last))) return true;
        exfat_msg_error("invalid cluster 0x%x while freeing after shrink", usable(v, first) ? uint32_t(last) : first);
        return false;
    }
    uint32_t cluster = first;
    for (uint32_t i = 0; i < count; i++) {
        if (!usable(v, cluster)) {
            exfat_msg_error("invalid cluster 0x%x while freeing after shrink", cluster);
            return false;
        }
        if (i + 1 < count) cluster = exfat_chain_next(v, node, cluster);
    }
    return true;
}

int exfat_chain_shrink(exfat_volume *v, exfat_tree_node *node, uint32_t current, uint32_t count) {
    if (node->start_cluster == 0) exfat_msg_internal("unable to shrink empty file (%u clusters)", current);
    if (current < count) exfat_msg_internal("file underflow (%u < %u)", current, count);
    if (count == 0) return 0;
    bool contiguous = node->flags & EXFAT_ATTRIB_CONTIGUOUS;
    uint32_t last = 0, cluster;
    if (count < current) {
        last = exfat_chain_seek(v, node, current - count - 1);
        if (!usable(v, last)) {
            exfat_msg_error("invalid cluster 0x%x while shrinking", last);
            return -EIO;
        }
        cluster = exfat_chain_next(v, node, last);
    } else {
        cluster = node->start_cluster;
    }
    if (!tail_usable(v, node, cluster, count)) return -EIO;

    if (count < current) {
        if (!contiguous && !set_next(v, last, EXFAT_CLUSTER_END)) return -EIO;
    } else {
        node->start_cluster = 0;
        node->flags |= EXFAT_ATTRIB_DIRTY;
    }
    node->fptr_index = 0;
    node->fptr_cluster = node->start_cluster;
    for (uint32_t i = 0; i < count; i++) {
        uint32_t next = i + 1 < count ? exfat_chain_next(v, node, cluster) : EXFAT_CLUSTER_END;
        if (!contiguous && !set_next(v, cluster, 0)) return -EIO;
        exfat_release_cluster(v, cluster);
        cluster = next;
    }
    return 0;
}

// Adds need - have clusters to the chain. On failure the clusters taken by
// this call are given back.
static int grow_chain(exfat_volume *v, exfat_tree_node *node, uint32_t have, uint32_t need) {
    uint32_t difference = need - have;
    if (!exfat_free_clusters_at_least(v, difference)) {
        exfat_msg_error("no free space left");
        return -ENOSPC;
    }
    uint32_t previous, allocated = 0;
    if (node->start_cluster != 0) {
        previous = exfat_chain_seek(v, node, have - 1);
        if (!usable(v, previous)) {
            exfat_msg_error("invalid cluster 0x%x while growing", previous);
            return -EIO;
        }
    } else {
        if (node->fptr_index != 0) exfat_msg_internal("non-zero pointer index (%u)", node->fptr_index);
        previous = exfat_allocate_near(v, 0);
        if (previous == EXFAT_CLUSTER_END) return -ENOSPC;
        node->start_cluster = node->fptr_cluster = previous;
        node->flags |= EXFAT_ATTRIB_CONTIGUOUS;
        allocated = 1;
    }

    int rc = 0;
    while (allocated < difference) {
        uint32_t next = exfat_allocate_near(v, previous + 1);
        if (next == EXFAT_CLUSTER_END) {
            rc = -ENOSPC;
            break;
        }
        allocated++;
        if (next != previous + 1 || !(node->flags & EXFAT_ATTRIB_CONTIGUOUS)) {
            if (node->flags & EXFAT_ATTRIB_CONTIGUOUS) {
                if (!link_run(v, node->start_cluster, previous)) {
                    exfat_release_cluster(v, next);
                    allocated--;
                    rc = -EIO;
                    break;
                }
                node->flags &= ~EXFAT_ATTRIB_CONTIGUOUS;
                node->flags |= EXFAT_ATTRIB_DIRTY;
            }
            if (!set_next(v, previous, next)) {
                exfat_release_cluster(v, next);
                allocated--;
                rc = -EIO;
                break;
            }
        }
        previous = next;
    }
    if (!(node->flags & EXFAT_ATTRIB_CONTIGUOUS) && !set_next(v, previous, EXFAT_CLUSTER_END) && rc == 0) rc = -EIO;
    if (rc && allocated) exfat_chain_shrink(v, node, have + allocated, allocated);
    return rc;
}

// Zeros over [from, to) of a node whose chain already reaches `to`.
static int erase_range(exfat_volume *v, exfat_tree_node *node, uint64_t from, uint64_t to) {
    uint64_t cs = exfat_cluster_size(v);
    uint32_t cluster = exfat_chain_seek(v, node, uint32_t(from / cs));
    if (!usable(v, cluster)) {
        exfat_msg_error("invalid cluster 0x%x while erasing", cluster);
        return -EIO;
    }
    uint64_t boundary = from / cs * cs + cs;
    size_t length = size_t((boundary < to ? boundary : to) - from);
    off_t at = off_t(exfat_cluster_offset(v, cluster) + from % cs);
    if (exfat_dev_pwrite(v->dev, v->zero_cluster, length, at) != ssize_t(length)) {
        exfat_msg_error("failed to erase %zu bytes at %ld", length, long(at));
        return -EIO;
    }
    while (boundary < to) {
        cluster = exfat_chain_next(v, node, cluster);
        if (!usable(v, cluster)) exfat_msg_internal("invalid cluster 0x%x after allocation", cluster);
        at = off_t(exfat_cluster_offset(v, cluster));
        if (exfat_dev_pwrite(v->dev, v->zero_cluster, cs, at) != ssize_t(cs)) {
            exfat_msg_error("failed to erase %zu bytes at %ld", size_t(cs), long(at));
            return -EIO;
        }
        boundary += cs;
    }
    return 0;
}

int exfat_raise_valid_size(exfat_volume *v, exfat_tree_node *node, uint64_t end) {
    if (end <= node->valid_size) return 0;
    if (int rc = erase_range(v, node, node->valid_size, end)) return rc;
    node->valid_size = end;
    node->flags |= EXFAT_ATTRIB_DIRTY;
    return 0;
}

int exfat_resize_node(exfat_volume *v, exfat_tree_node *node, uint64_t size, bool erase) {
    if (v->ro) {
        exfat_msg_error("unable to change a read-only volume");
        return -EROFS;
    }
    if (node->parent && node->references == 0) exfat_msg_internal("no references, node changes can be lost");
    if (size == node->size) return 0;

    if (int rc = exfat_check_chain(v, node)) return rc;
    uint64_t cs = exfat_cluster_size(v);
    uint64_t have = (node->size + cs - 1) / cs;
    uint64_t need = size / cs + (size % cs != 0);
    // A new size the heap cannot hold never fits.
    if (need > v->sb->cluster_count.get()) {
        exfat_msg_error("no free space left");
        return -ENOSPC;
    }
    int rc = 0;
    if (have < need)
        rc = grow_chain(v, node, uint32_t(have), uint32_t(need));
    else if (need < have && exfat_chain_shrink(v, node, uint32_t(have), uint32_t(have - need)) != 0)
        rc = -EIO;
    // Erasing covers what lay between the valid length and the old end too:
    // all of it becomes part of the file.
    if (rc == 0 && erase && size > node->size) rc = exfat_raise_valid_size(v, node, size);
    // The bytes after the new end, up to the end of its sector, are zeroed:
    // Linux's driver takes them for zeros when it makes a file longer, so
    // what an earlier, longer size or a cluster's former owner left there
    // would show up inside the file.
    uint64_t sector = exfat_sector_size(v);
    if (rc == 0 && size % sector) rc = erase_range(v, node, size, size - size % sector + sector);
    if (rc) {
        // a chain that failed half-way is walked again before its next change
        if (rc != -ENOSPC) node->flags &= ~EXFAT_ATTRIB_CHAIN_CHECKED;
        return rc;
    }
    exfat_touch_mtime(node);
    node->size = size;
    if (node->valid_size > size) node->valid_size = size;
    return 0;
}

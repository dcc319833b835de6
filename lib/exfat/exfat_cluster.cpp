// Clusters of a mounted volume: the byte position of a cluster, following a
// node's chain through the FAT (or by counting, for contiguous nodes), the
// free-cluster count and the runs of used sectors the imaging module marks,
// and writing back the bitmap and dirty nodes.
// Bit n of the in-memory cluster bitmap stands for cluster n + 2.
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>

#include "exfat.h"

uint64_t exfat_cluster_offset(const exfat_volume *v, uint32_t cluster) {
    if (cluster < EXFAT_FIRST_DATA_CLUSTER) exfat_msg_internal("invalid cluster number %u", cluster);
    uint64_t sector = ((uint64_t(cluster) - 2) << exfat_spc_bits(v)) + v->sb->cluster_sector_start.get();
    return sector << exfat_sector_bits(v);
}

uint32_t exfat_chain_next(const exfat_volume *v, const exfat_tree_node *node, uint32_t cluster) {
    if (cluster < EXFAT_FIRST_DATA_CLUSTER) exfat_msg_internal("bad cluster 0x%x", cluster);
    if (node->flags & EXFAT_ATTRIB_CONTIGUOUS) return cluster + 1;
    uint8_t entry[4];
    off_t at = off_t((uint64_t(v->sb->fat_sector_start.get()) << exfat_sector_bits(v)) + uint64_t(cluster) * 4);
    if (exfat_dev_pread(v->dev, entry, sizeof entry, at) != ssize_t(sizeof entry)) return EXFAT_CLUSTER_BAD;
    return exfat_get_le32(entry);
}

uint32_t exfat_chain_seek(const exfat_volume *v, exfat_tree_node *node, uint32_t index) {
    if (index < node->fptr_index) {
        node->fptr_index = 0;
        node->fptr_cluster = node->start_cluster;
    }
    while (node->fptr_index < index) {
        if (node->fptr_cluster < EXFAT_FIRST_DATA_CLUSTER) exfat_msg_internal("bad cluster 0x%x", node->fptr_cluster);
        if (node->fptr_cluster >= EXFAT_CLUSTER_BAD) break;
        node->fptr_cluster = exfat_chain_next(v, node, node->fptr_cluster);
        node->fptr_index++;
        if (exfat_cluster_invalid(node->fptr_cluster)) break;
    }
    node->fptr_index = index;
    return node->fptr_cluster;
}

// Bits at or beyond the cluster count in the last word come from the disk
// and mean nothing; every scan masks them.
static uint64_t bitmap_word(const exfat_volume *v, uint64_t word) {
    uint64_t bits = v->cmap.chunk[word];
    uint64_t total = v->cmap.size;
    if ((word + 1) * 64 > total) bits &= (uint64_t(1) << (total % 64)) - 1;
    return bits;
}

uint32_t exfat_free_cluster_total(const exfat_volume *v) {
    uint64_t total = v->cmap.size;
    uint64_t used = 0;
    for (uint64_t w = 0; w * 64 < total; w++) used += __builtin_popcountll(bitmap_word(v, w));
    return uint32_t(total - used);
}

// Stops counting as soon as there are enough: a change asks before it takes
// anything, so a full volume refuses it unchanged.
bool exfat_free_clusters_at_least(const exfat_volume *v, uint64_t wanted) {
    uint64_t total = v->cmap.size;
    uint64_t found = 0;
    for (uint64_t w = 0; w * 64 < total && found < wanted; w++) {
        uint64_t bits = w * 64 + 64 <= total ? 64 : total % 64;
        found += bits - __builtin_popcountll(bitmap_word(v, w));
    }
    return found >= wanted;
}

// The first bit at or after `from` (below the cluster count) equal to
// `value`; the cluster count when there is none.
static uint64_t next_bit(const exfat_volume *v, uint64_t from, bool value) {
    uint64_t total = v->cmap.size;
    while (from < total) {
        uint64_t word = bitmap_word(v, from / 64);
        if (!value) word = ~word;
        word &= ~uint64_t(0) << (from % 64);
        if (word) {
            uint64_t bit = from / 64 * 64 + __builtin_ctzll(word);
            return bit < total ? bit : total;
        }
        from = from / 64 * 64 + 64;
    }
    return total;
}

int exfat_next_used_run(const exfat_volume *v, uint64_t *start_sector, uint64_t *end_sector) {
    uint64_t heap = v->sb->cluster_sector_start.get();
    int spc = exfat_spc_bits(v);
    bool first = *start_sector == 0 && *end_sector == 0;
    uint64_t from_cluster = first ? 2 : ((*end_sector - heap) >> spc) + 3;
    if (from_cluster < 2) return 1;  // an end before the heap never comes from a previous run

    uint64_t a = next_bit(v, from_cluster - 2, true);
    if (a >= v->cmap.size) return 1;
    uint64_t b = next_bit(v, a, false);  // first free bit after the run
    // Bits a .. b-1 are allocated: clusters a+2 .. b+1.
    if (!first) *start_sector = (a << spc) + heap;
    *end_sector = ((b - 1) << spc) + heap + (uint64_t(1) << spc) - 1;
    return 0;
}

bool exfat_cluster_marked(const exfat_volume *v, uint32_t cluster) {
    uint32_t bit = cluster - EXFAT_FIRST_DATA_CLUSTER;
    uint64_t word = v->cmap.chunk[bit / 64] & ~(v->cmap.unmarked ? v->cmap.unmarked[bit / 64] : 0);
    return (word >> (bit % 64)) & 1;
}

int exfat_flush_bitmap(exfat_volume *v) {
    if (!v->cmap.dirty) return 0;
    uint64_t words = (uint64_t(v->cmap.chunk_size) + 63) / 64;
    uint64_t bytes = words * 8;
    uint8_t *raw = static_cast<uint8_t *>(malloc(bytes ? bytes : 8));
    if (!raw) {
        exfat_msg_error("failed to write clusters bitmap");
        return -EIO;
    }
    for (uint64_t i = 0; i < words; i++)
        exfat_put_le64(raw + 8 * i, v->cmap.chunk[i] & ~(v->cmap.unmarked ? v->cmap.unmarked[i] : 0));
    ssize_t done = exfat_dev_pwrite(v->dev, raw, bytes, off_t(exfat_cluster_offset(v, v->cmap.start_cluster)));
    free(raw);
    if (done != ssize_t(bytes)) {
        exfat_msg_error("failed to write clusters bitmap");
        return -EIO;
    }
    v->cmap.dirty = false;
    return 0;
}

int exfat_flush_subtree(exfat_volume *v, exfat_tree_node *node) {
    for (exfat_tree_node *c = node->child; c; c = c->next) {
        int rc = exfat_flush_subtree(v, c);
        if (rc) return rc;
        rc = exfat_sync_node(v, c);
        if (rc) return rc;
    }
    return exfat_sync_node(v, node);
}

int exfat_flush_tree(exfat_volume *v) { return exfat_flush_subtree(v, v->root); }

void exfat_touch_atime(exfat_tree_node *node) {
    node->atime = time(nullptr);
    node->flags |= EXFAT_ATTRIB_DIRTY;
}

void exfat_touch_mtime(exfat_tree_node *node) {
    node->mtime = time(nullptr);
    node->flags |= EXFAT_ATTRIB_DIRTY;
}

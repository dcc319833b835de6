// Taking and giving back clusters in the in-memory cluster bitmap (bit n is
// cluster n + 2, 1 = allocated). A new cluster is looked for after a hint,
// normally the cluster after the end of the chain being grown, so chains
// stay contiguous while the space after them is free. The bitmap reaches the
// disk in exfat_flush_bitmap.
#include "exfat.h"

uint32_t exfat_bitmap_take_free(uint64_t *words, uint32_t first_bit, uint32_t end_bit) {
    uint64_t bit = first_bit;
    while (bit < end_bit) {
        uint64_t w = bit / 64;
        uint64_t free_bits = ~words[w] & (~uint64_t(0) << (bit % 64));
        if (free_bits) {
            uint64_t found = w * 64 + uint64_t(__builtin_ctzll(free_bits));
            if (found >= end_bit) break;
            words[w] |= uint64_t(1) << (found % 64);
            return uint32_t(found + EXFAT_FIRST_DATA_CLUSTER);
        }
        bit = w * 64 + 64;  // a word with every bit set is skipped whole
    }
    return EXFAT_CLUSTER_END;
}

uint32_t exfat_allocate_near(exfat_volume *v, uint32_t hint) {
    uint32_t bits = v->cmap.chunk_size;
    // A hint below 2 (0: no chain yet) wraps and searches from the start.
    uint32_t start = hint - EXFAT_FIRST_DATA_CLUSTER < bits ? hint - EXFAT_FIRST_DATA_CLUSTER : 0;
    uint32_t cluster = exfat_bitmap_take_free(v->cmap.chunk, start, bits);
    if (cluster == EXFAT_CLUSTER_END) cluster = exfat_bitmap_take_free(v->cmap.chunk, 0, start);
    if (cluster == EXFAT_CLUSTER_END) {
        exfat_msg_error("no free space left");
        return EXFAT_CLUSTER_END;
    }
    v->cmap.dirty = true;
    return cluster;
}

void exfat_release_cluster(exfat_volume *v, uint32_t cluster) {
    uint32_t bit = cluster - EXFAT_FIRST_DATA_CLUSTER;
    if (cluster < EXFAT_FIRST_DATA_CLUSTER || bit >= v->cmap.size)
        exfat_msg_internal("freeing non-existing cluster 0x%x (0x%x)", cluster, v->cmap.size);
    v->cmap.chunk[bit / 64] &= ~(uint64_t(1) << (bit % 64));
    v->cmap.dirty = true;
}

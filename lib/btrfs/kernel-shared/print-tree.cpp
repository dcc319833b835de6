// Block header and item/pointer lines of a tree block.
#include "print-tree.h"

#include <uuid/uuid.h>

#include "accessors.h"
#include "ctree.h"
#include "extent_io.h"

void print_block_header(FILE *out, const extent_buffer *eb) {
    uint64_t flags = btrfs_header_flags(eb);
    uint32_t nr = btrfs_header_nritems(eb);
    if (btrfs_is_leaf(eb)) {
        fprintf(out, "leaf %llu items %u free space %d generation %llu owner %llu\n",
                (unsigned long long)btrfs_header_bytenr(eb), nr, btrfs_leaf_free_space(eb),
                (unsigned long long)btrfs_header_generation(eb), (unsigned long long)btrfs_header_owner(eb));
    } else {
        uint32_t cap = btrfs_nodeptrs_per_block(eb->len);
        fprintf(out, "node %llu level %d items %u free space %u generation %llu owner %llu\n",
                (unsigned long long)eb->start, btrfs_header_level(eb), nr, nr <= cap ? cap - nr : 0,
                (unsigned long long)btrfs_header_generation(eb), (unsigned long long)btrfs_header_owner(eb));
    }
    uint64_t low = flags & ((uint64_t(1) << btrfs_backref_rev_shift) - 1);
    const char *names = (low & 3) == 3 ? "WRITTEN|RELOC" : (low & 1) ? "WRITTEN" : (low & 2) ? "RELOC" : "";
    fprintf(out, "%s %llu flags 0x%llx(%s) backref revision %d\n", btrfs_is_leaf(eb) ? "leaf" : "node",
            (unsigned long long)btrfs_header_bytenr(eb), (unsigned long long)low, names,
            int(flags >> btrfs_backref_rev_shift));
    uint8_t fsid[16], chunk[16];
    copy_from_extent_buffer(eb, fsid, btrfs_header_off_fsid, 16);
    copy_from_extent_buffer(eb, chunk, btrfs_header_off_chunk_tree_uuid, 16);
    char a[37], b[37];
    uuid_unparse(fsid, a);
    uuid_unparse(chunk, b);
    fprintf(out, "fs uuid %s\nchunk uuid %s\n", a, b);
    fflush(out);
}

void print_tree_block(FILE *out, const extent_buffer *eb) {
    print_block_header(out, eb);
    uint32_t nr = btrfs_header_nritems(eb);
    if (btrfs_is_leaf(eb)) {
        uint32_t limit = btrfs_leaf_data_size(eb->len);
        for (uint32_t i = 0; i < nr && btrfs_item_nr_offset(int(i) + 1) <= eb->len; i++) {
            tree_key k;
            btrfs_item_key_to_cpu(eb, &k, int(i));
            uint32_t off = btrfs_item_offset(eb, int(i)), size = btrfs_item_size(eb, int(i));
            if (off > limit || size > limit - off) {
                fprintf(out, "ERROR: leaf %llu slot %u pointer invalid, offset %u size %u leaf data limit %u\n",
                        (unsigned long long)btrfs_header_bytenr(eb), i, off, size, limit);
                fprintf(out, "ERROR: skip remaining slots\n");
                break;
            }
            fprintf(out, "\titem %u key (%llu %u %llu) itemoff %u itemsize %u\n", i, (unsigned long long)k.objectid,
                    k.type, (unsigned long long)k.offset, off, size);
        }
    } else {
        uint32_t cap = btrfs_nodeptrs_per_block(eb->len);
        for (uint32_t i = 0; i < nr && i < cap; i++) {
            tree_key k;
            btrfs_node_key_to_cpu(eb, &k, int(i));
            fprintf(out, "\tkey (%llu %u %llu) block %llu gen %llu\n", (unsigned long long)k.objectid, k.type,
                    (unsigned long long)k.offset, (unsigned long long)btrfs_node_blockptr(eb, int(i)),
                    (unsigned long long)btrfs_node_ptr_generation(eb, int(i)));
        }
    }
    fflush(out);
}

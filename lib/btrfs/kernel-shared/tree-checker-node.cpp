// Node checks, the chunk record check shared by chunk-tree leaves and the
// super block's system chunk array, the root item check, the owner check and
// the level and first-key check of a block read for a known parent.
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "../base/messages.h"
#include "accessors.h"
#include "ctree.h"
#include "fs-handle.h"
#include "messages.h"
#include "print-tree.h"
#include "raid-profiles.h"
#include "super.h"
#include "tree-checker-ctx.h"
#include "tree-checker.h"

// Validates metadata blocks and the records in them, stopping at the first problem found. The
// sector size, super block generation and incompat flags come from checker_ctx_of, while record
// fields are read at fixed byte offsets. check_chunk_record serves both chunk leaves and the
// system array, and chunk_error tells the two apart by the buffer's start. check_tree_node returns
// a tree_check_status; the other entry points return 0 or a negative error number, except that
// check_block_level_key can also pass on a raw key comparison.
int check_tree_node(extent_buffer *eb) {
    checker_ctx c = checker_ctx_of(eb);
    int level = btrfs_header_level(eb);
    if (level < 1 || level >= btrfs_max_level) {
        tree_check_leaf_error(eb, 0, "invalid level for node, have %d expect [1, %d]", level, btrfs_max_level - 1);
        return tree_check_bad_level;
    }
    // The count is bounded before any slot is read, because a slot past the capacity would lie
    // outside the block. An empty node is refused too, as it leads to no child.
    uint32_t nr = btrfs_header_nritems(eb), cap = btrfs_nodeptrs_per_block(eb->len);
    if (nr == 0 || nr > cap) {
        msg_fs(eb->fs_info, "corrupt node: root=%llu block=%llu, nritems too %s, have %lu expect range [1,%u]",
               (unsigned long long)btrfs_header_owner(eb), (unsigned long long)eb->start, nr == 0 ? "small" : "large",
               (unsigned long)nr, cap);
        return tree_check_bad_nritems;
    }
    // Each round compares a slot with the one after it, so the loop stops one short of the count:
    // with nr = 3 it compares slots 0 and 1, then 1 and 2.
    for (uint32_t i = 0; i + 1 < nr; i++) {
        int slot = int(i);
        uint64_t ptr = btrfs_node_blockptr(eb, slot);
        if (ptr == 0) {
            tree_check_leaf_error(eb, slot, "invalid NULL node pointer");
            return tree_check_bad_block_ptr;
        }
        if (ptr % c.sectorsize) {
            tree_check_leaf_error(eb, slot, "unaligned pointer, have %llu should be aligned to %u",
                                  (unsigned long long)ptr, c.sectorsize);
            return tree_check_bad_block_ptr;
        }
        tree_key k, next;
        btrfs_node_key_to_cpu(eb, &k, slot);
        btrfs_node_key_to_cpu(eb, &next, slot + 1);
        // Keys must rise strictly, so an equal pair is refused as well; a search could otherwise
        // choose either of two children.
        if (btrfs_comp_cpu_keys(&k, &next) >= 0) {
            tree_check_leaf_error(eb, slot, "bad key order, current (%llu %u %llu) next (%llu %u %llu)",
                                  (unsigned long long)k.objectid, k.type, (unsigned long long)k.offset,
                                  (unsigned long long)next.objectid, next.type, (unsigned long long)next.offset);
            return tree_check_bad_key_order;
        }
    }
    return tree_check_clean;
}

// `chunk` is the record's byte offset in the buffer, not a slot number, so for a leaf the slot has
// to be recovered before it can be reported.
__attribute__((format(printf, 4, 5))) static void chunk_error(extent_buffer *eb, unsigned long chunk, uint64_t logical,
                                                              const char *format, ...) {
    char detail[1024];
    va_list args;
    va_start(args, format);
    vsnprintf(detail, sizeof detail, format, args);
    va_end(args);
    // The system array buffer is not a leaf and has no item table, so neither the slot search nor
    // the block print below may run on it.
    if (eb->start == btrfs_super_info_offset) {
        msg_fs(eb->fs_info, "corrupt superblock syschunk array: chunk_start=%llu, %s", (unsigned long long)logical,
               detail);
        return;
    }
    int slot = -1;
    uint32_t nr = btrfs_header_nritems(eb);
    // Finds the item whose data begins at the record. The second condition keeps the item headers
    // inside the block even when the item count is too large; slot stays -1 if nothing matches.
    for (uint32_t i = 0; i < nr && btrfs_item_nr_offset(int(i) + 1) <= eb->len; i++)
        if (btrfs_item_ptr_offset(eb, int(i)) == chunk) slot = int(i);
    msg_fs(eb->fs_info, "corrupt leaf: root=%llu block=%llu slot=%d chunk_start=%llu, %s", 3ULL,
           (unsigned long long)btrfs_header_bytenr(eb), slot, (unsigned long long)logical, detail);
    print_tree_block(stderr, eb);
}

// Expects a single profile bit, or 0 for none. Mirrored profiles need an exact count, parity
// profiles only a minimum, and raid10 is judged by its sub-stripes alone. For example, raid1c3
// takes 3 stripes and refuses 4, while raid6 takes both.
static bool valid_stripe_count(uint64_t profile, uint16_t num_stripes, uint16_t sub_stripes) {
    switch (profile) {
    case 0: return num_stripes == 1;
    case btrfs_block_group_raid0: return true;
    case btrfs_block_group_raid1:
    case btrfs_block_group_dup: return num_stripes == 2;
    case btrfs_block_group_raid10: return sub_stripes == 2;
    case btrfs_block_group_raid5: return num_stripes >= 2;
    case btrfs_block_group_raid6: return num_stripes >= 3;
    case btrfs_block_group_raid1c3: return num_stripes == 3;
    case btrfs_block_group_raid1c4: return num_stripes == 4;
    default: lib_bug_on_fail("1", "btrfs/kernel-shared/tree-checker.c", "valid_stripe_count", 859, 1);
    }
}

// The stripe count is judged twice: roughly at the start, against copies and parity, and exactly
// at the end, once the profile is known to have at most one bit set.
int check_chunk_record(extent_buffer *eb, unsigned long chunk, uint64_t logical) {
    checker_ctx c = checker_ctx_of(eb);
    uint64_t length = eb_get_u64(eb, chunk, 0), stripe_len = eb_get_u64(eb, chunk, 16), type = eb_get_u64(eb, chunk, 24);
    uint32_t sector_size = eb_get_u32(eb, chunk, 40);
    uint16_t num_stripes = eb_get_u16(eb, chunk, 44), sub_stripes = eb_get_u16(eb, chunk, 46);
    bool remapped = type & btrfs_block_group_remapped;
    // A remapped chunk may have no stripes, which leaves the copy and parity tests nothing to
    // measure. One that still has stripes goes through them like any other chunk.
    if (!(remapped && num_stripes == 0)) {
        if (num_stripes == 0) {
            chunk_error(eb, chunk, logical, "invalid chunk num_stripes, have %u", num_stripes);
            return -117;
        }
        int ncopies = profile_ncopies(type), nparity = profile_nparity(type);
        if (num_stripes < ncopies) {
            chunk_error(eb, chunk, logical, "invalid chunk num_stripes < ncopies, have %u < %d", num_stripes, ncopies);
            return -117;
        }
        // A chunk with nothing but parity has no room for data: raid5 uses one parity stripe, so a
        // count of 1 is refused.
        if (nparity && num_stripes == nparity) {
            chunk_error(eb, chunk, logical, "invalid chunk num_stripes == nparity, have %u == %d", num_stripes, nparity);
            return -117;
        }
    }
    if (logical % c.sectorsize) {
        chunk_error(eb, chunk, logical, "invalid chunk logical, have %llu should aligned to %u",
                    (unsigned long long)logical, c.sectorsize);
        return -117;
    }
    if (sector_size != c.sectorsize) {
        chunk_error(eb, chunk, logical, "invalid chunk sectorsize, have %u expect %u", sector_size, c.sectorsize);
        return -117;
    }
    if (!length || length % c.sectorsize) {
        chunk_error(eb, chunk, logical, "invalid chunk length, have %llu", (unsigned long long)length);
        return -117;
    }
    if (stripe_len != 65536) {
        chunk_error(eb, chunk, logical, "invalid chunk stripe length: %llu", (unsigned long long)stripe_len);
        return -117;
    }
    // The limit is 65536 times 4294967295. Below it, the length divided by the fixed stripe length
    // fits in 32 bits.
    if (length >= 0xFFFFFFFF0000ULL) {
        chunk_error(eb, chunk, logical, "chunk length too large: have %llu limit %llu", (unsigned long long)length,
                    0xFFFFFFFF0000ULL);
        return -117;
    }
    if (type & ~0x1FFFULL) {
        chunk_error(eb, chunk, logical, "unrecognized chunk type: 0x%llx", (unsigned long long)(type & ~0x1FFFULL));
        return -117;
    }
    uint64_t profile = type & btrfs_block_group_profile_mask;
    // No profile bit means a single copy. Two bits at once name no layout, and valid_stripe_count
    // could not switch on them.
    if (__builtin_popcountll(profile) > 1) {
        chunk_error(eb, chunk, logical, "invalid chunk profile flag: 0x%llx, expect 0 or 1 bit set",
                    (unsigned long long)profile);
        return -117;
    }
    if (!(type & btrfs_block_group_type_mask)) {
        chunk_error(eb, chunk, logical, "missing chunk type flag, have 0x%llx one bit must be set in 0x%llx",
                    (unsigned long long)type, (unsigned long long)btrfs_block_group_type_mask);
        return -117;
    }
    if ((type & btrfs_block_group_system) && (type & (btrfs_block_group_data | btrfs_block_group_metadata))) {
        chunk_error(eb, chunk, logical, "system chunk with data or metadata type: 0x%llx", (unsigned long long)type);
        return -117;
    }
    if ((type & btrfs_block_group_data) && (type & btrfs_block_group_metadata) &&
        !(c.incompat & btrfs_incompat_mixed_groups)) {
        chunk_error(eb, chunk, logical, "mixed chunk type in non-mixed mode: 0x%llx", (unsigned long long)type);
        return -117;
    }
    // Remapped chunks stop here because the exact rule would refuse a permitted one: no profile
    // with 0 stripes fails the test for exactly 1.
    if (remapped) return 0;
    if (!valid_stripe_count(profile, num_stripes, sub_stripes)) {
        chunk_error(eb, chunk, logical, "invalid num_stripes:sub_stripes %u:%u for profile %llu", num_stripes,
                    sub_stripes, (unsigned long long)profile);
        return -117;
    }
    return 0;
}

// Both item lengths go through one zero-filled copy, so the checks below can use the same offsets
// for either. The size test comes first because it bounds that copy.
int check_root_item(extent_buffer *eb, int slot) {
    checker_ctx c = checker_ctx_of(eb);
    uint32_t size = btrfs_item_size(eb, slot);
    if (size != btrfs_root_item_size && size != btrfs_root_item_v1_size) {
        tree_check_leaf_error(eb, slot, "invalid root item size, have %u expect %zu or %u", size,
                              size_t(btrfs_root_item_size), btrfs_root_item_v1_size);
        return -117;
    }
    // A short (older) item reads as zero beyond its end.
    uint8_t ri[btrfs_root_item_size] = {};
    copy_from_extent_buffer(eb, ri, btrfs_item_ptr_offset(eb, slot), size);
    // The running transaction writes with the super block's generation plus one, so that value is
    // allowed. With the super block at 100, 101 passes and 102 is refused.
    uint64_t limit = c.super_gen + 1;
    // Each format must take the value and then the limit, both as unsigned long long, because the
    // snprintf call below gets it through a variable.
    static const struct {
        uint32_t off;
        const char *fmt;
    } gens[] = {{160, "invalid root generation, have %llu expect (0, %llu]"},
                {239, "invalid root v2 generation, have %llu expect (0, %llu]"},
                {200, "invalid root last_snapshot, have %llu expect (0, %llu]"}};
    for (const auto &g : gens) {
        uint64_t v = get_le64(ri + g.off);
        if (v > limit) {
            char text[160];
            snprintf(text, sizeof text, g.fmt, (unsigned long long)v, (unsigned long long)limit);
            tree_check_leaf_error(eb, slot, "%s", text);
            return -117;
        }
    }
    uint64_t bytenr = get_le64(ri + 176);
    if (bytenr % c.sectorsize) {
        tree_check_leaf_error(eb, slot, "invalid root bytenr, have %llu expect to be aligned to %u",
                              (unsigned long long)bytenr, c.sectorsize);
        return -117;
    }
    for (uint32_t off : {238u, 237u}) {
        if (ri[off] >= btrfs_max_level) {
            tree_check_leaf_error(eb, slot, "invalid root level, have %u expect [0, %u]", ri[off],
                                  unsigned(btrfs_max_level - 1));
            return -117;
        }
    }
    uint64_t flags = get_le64(ri + 208);
    constexpr uint64_t valid = 0x0001000000000001ULL;
    // Bits 0 and 48 are the only ones accepted, so an item with flags 0x2 is refused.
    if (flags & ~valid) {
        tree_check_leaf_error(eb, slot, "invalid root flags, have 0x%llx expect mask 0x%llx", (unsigned long long)flags,
                              (unsigned long long)valid);
        return -117;
    }
    return 0;
}

int check_block_owner(extent_buffer *eb, uint64_t expected) {
    uint64_t owner = btrfs_header_owner(eb);
    const char *kind = btrfs_header_level(eb) == 0 ? "leaf" : "node";
    // Snapshots share blocks, and a shared block keeps the id of the tree that wrote it. Any
    // filesystem tree will therefore do as owner: a block reached through subvolume 258 may name
    // 257, but not the extent tree.
    if (is_fstree(expected)) {
        if (!is_fstree(owner)) {
            msg_fs(eb->fs_info, "corrupted %s, root=%llu block=%llu owner mismatch, have %llu expect [%llu, %llu]", kind,
                   (unsigned long long)expected, (unsigned long long)btrfs_header_bytenr(eb),
                   (unsigned long long)owner, 256ULL, (unsigned long long)btrfs_last_free_objectid);
            return -117;
        }
        return 0;
    }
    // For these expected values the owner is not compared, so the block passes whatever its header
    // says.
    if (expected == 0 || expected == btrfs_tree_reloc_objectid || expected == btrfs_tree_log_objectid) return 0;
    if (owner != expected) {
        msg_fs(eb->fs_info, "corrupted %s, root=%llu block=%llu owner mismatch, have %llu expect %llu", kind,
               (unsigned long long)expected, (unsigned long long)btrfs_header_bytenr(eb), (unsigned long long)owner,
               (unsigned long long)expected);
        return -117;
    }
    return 0;
}

int check_block_level_key(extent_buffer *eb, int level, const disk_key *first_key, uint64_t parent_transid) {
    int found = btrfs_header_level(eb);
    if (found != level) {
        msg_fs(eb->fs_info, "tree level mismatch detected, bytenr=%llu level expected=%u has=%u",
               (unsigned long long)eb->start, unsigned(level), unsigned(found));
        return -5;
    }
    if (!first_key) return 0;
    // A block newer than the last commit belongs to the running transaction, where its first key
    // may differ from the one the parent recorded. With last_committed at 100, a block of
    // generation 101 skips the rest, including the test for an empty block.
    if (eb->fs_info && btrfs_header_generation(eb) > eb->fs_info->last_committed) return 0;
    // Slot 0 is read next, and an empty block has no valid key there.
    if (btrfs_header_nritems(eb) == 0) {
        msg_fs(eb->fs_info, "invalid tree nritems, bytenr=%llu nritems=0 expect >0", (unsigned long long)eb->start);
        return -117;
    }
    tree_key have, want;
    if (found)
        btrfs_node_key_to_cpu(eb, &have, 0);
    else
        btrfs_item_key_to_cpu(eb, &have, 0);
    disk_key_to_cpu(&want, first_key);
    int ret = btrfs_comp_cpu_keys(&have, &want);
    if (ret) {
        msg_fs(eb->fs_info,
               "tree first key mismatch detected, bytenr=%llu parent_transid=%llu key "
               "expected=(%llu,%u,%llu) has=(%llu,%u,%llu)",
               (unsigned long long)eb->start, (unsigned long long)parent_transid, (unsigned long long)want.objectid,
               want.type, (unsigned long long)want.offset, (unsigned long long)have.objectid, have.type,
               (unsigned long long)have.offset);
    }
    // The comparison result itself is returned, so a mismatch may be positive or negative. Callers
    // must test for non-zero, not for less than zero.
    return ret;
}

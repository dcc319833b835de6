// Block printing: the header, every item of a leaf with its body, every key
// pointer of a node and, on request, the blocks below a node depth first or
// breadth first. Item headers and pointers are read only while they lie in
// the block; a damaged block prints as far as it is consistent.
#include "print-tree.h"

#include <uuid/uuid.h>

#include "../base/err-ptr.h"
#include "../base/messages.h"
#include "accessors.h"
#include "ctree.h"
#include "extent_io.h"
#include "fs-handle.h"
#include "tree-block-io.h"

// Printing starts in print_tree_block, which hands a leaf to print_leaf_block and prints a node's
// header and pointers itself. With print_follow and a filesystem handle it goes on to the
// children, and both walks come back to print_tree_block for each child block. The depth-first
// walk keeps print_follow in the child's flags, so the recursion does the descending; the
// breadth-first walk clears it and moves through the levels itself with a level_walk. Children
// come from read_child as references that the walks must put, while the block passed in stays the
// caller's.
static constexpr char src_print_tree[] = "btrfs/kernel-shared/print-tree";
// Cleared from the flags handed to a child, so that each walk sets its own order and decides
// whether the child descends further.
static constexpr unsigned print_order_bits = print_depth_first | print_breadth_first | print_follow;

void print_block_header(FILE *out, const extent_buffer *eb) { print_block_header(out, eb, 0); }
void print_tree_block(FILE *out, const extent_buffer *eb) { print_tree_block(out, eb, 0); }

static uint32_t node_capacity(const extent_buffer *eb) { return btrfs_nodeptrs_per_block(eb->len); }

void print_block_header(FILE *out, const extent_buffer *eb, unsigned flags) {
    uint64_t header_flags = btrfs_header_flags(eb);
    uint32_t nr = btrfs_header_nritems(eb);
    bool leaf = btrfs_is_leaf(eb);
    if (leaf) {
        fprintf(out, "leaf %llu items %u free space %d generation %llu owner ",
                (unsigned long long)btrfs_header_bytenr(eb), nr, btrfs_leaf_free_space(eb),
                (unsigned long long)btrfs_header_generation(eb));
    } else {
        // An item count above the capacity shows 0 free pointers, because the unsigned subtraction
        // would wrap to a huge number.
        uint32_t cap = node_capacity(eb);
        fprintf(out, "node %llu level %d items %u free space %u generation %llu owner ", (unsigned long long)eb->start,
                btrfs_header_level(eb), nr, nr <= cap ? cap - nr : 0, (unsigned long long)btrfs_header_generation(eb));
    }
    print_objectid_name(out, btrfs_header_owner(eb), 0);
    fputc('\n', out);
    // One 64-bit field holds two values: the bits from btrfs_backref_rev_shift upwards are the
    // backref revision, those below are the flags.
    uint64_t low = header_flags & ((uint64_t(1) << btrfs_backref_rev_shift) - 1);
    // Names cover the two lowest bits only; other flag bits show just in the hex value.
    const char *names = (low & 3) == 3 ? "WRITTEN|RELOC" : (low & 1) ? "WRITTEN" : (low & 2) ? "RELOC" : "";
    // Two hex digits per byte, plus room for the 8 characters of " csum 0x" and the terminator. It
    // stays empty, and prints as nothing, unless the checksum is asked for and a handle gives its
    // size.
    char csum[2 * btrfs_csum_field_bytes + 16] = "";
    if ((flags & print_header_csum) && eb->fs_info) {
        uint8_t stored[btrfs_csum_field_bytes];
        copy_from_extent_buffer(eb, stored, btrfs_header_off_csum, sizeof stored);
        int n = snprintf(csum, sizeof csum, " csum 0x");
        for (uint32_t i = 0; i < eb->fs_info->csum_size && i < sizeof stored; i++)
            n += snprintf(csum + n, sizeof csum - size_t(n), "%02x", stored[i]);
    }
    fprintf(out, "%s %llu flags 0x%llx(%s) backref revision %d%s\n", leaf ? "leaf" : "node",
            (unsigned long long)btrfs_header_bytenr(eb), (unsigned long long)low, names,
            int(header_flags >> btrfs_backref_rev_shift), csum);
    uint8_t fsid[16], chunk[16];
    copy_from_extent_buffer(eb, fsid, btrfs_header_off_fsid, 16);
    copy_from_extent_buffer(eb, chunk, btrfs_header_off_chunk_tree_uuid, 16);
    // A UUID in text form takes 36 characters and a terminator.
    char a[37], b[37];
    uuid_unparse(fsid, a);
    uuid_unparse(chunk, b);
    fprintf(out, "fs uuid %s\nchunk uuid %s\n", a, b);
    fflush(out);
}

void print_leaf_block(FILE *out, const extent_buffer *eb, unsigned flags) {
    print_block_header(out, eb, flags);
    uint32_t nr = btrfs_header_nritems(eb);
    uint32_t limit = btrfs_leaf_data_size(eb->len);
    // The offset of header i + 1 is where header i ends, so an item count too large for the block
    // stops here before a header is read past its end.
    for (uint32_t i = 0; i < nr && btrfs_item_nr_offset(int(i) + 1) <= eb->len; i++) {
        uint32_t off = btrfs_item_offset(eb, int(i)), size = btrfs_item_size(eb, int(i));
        // Testing off first keeps limit - off from wrapping, and no sum is formed that could
        // overflow. With limit 100, off 90 and size 20, 20 > 10 rejects the item; with size
        // 0xfffffff0, off + size would wrap to 74 and look valid.
        if (off > limit || size > limit - off) {
            msg_error("leaf %llu slot %u pointer invalid, offset %u size %u leaf data limit %u",
                      (unsigned long long)btrfs_header_bytenr(eb), i, off, size, limit);
            msg_error("skip remaining slots");
            break;
        }
        disk_key key;
        btrfs_item_key(eb, &key, int(i));
        fprintf(out, "\titem %u ", i);
        print_disk_key(out, &key);
        fprintf(out, " itemoff %u itemsize %u\n", off, size);
        print_item_body(out, eb, int(i), flags);
        fflush(out);
    }
}

// Turns what the parent records about a child (owner, generation, level, first key) into the
// checks for reading it. On true the caller owns a reference in *child; on false *child is
// untouched and nothing is left to put.
static bool read_child(const extent_buffer *node, int slot, extent_buffer **child) {
    tree_block_check check = {};
    check.owner_root = btrfs_header_owner(node);
    check.transid = btrfs_node_ptr_generation(node, slot);
    check.level = uint8_t(btrfs_header_level(node) - 1);
    btrfs_node_key(node, &check.first_key, slot);
    check.has_first_key = true;
    extent_buffer *eb = btrfs_read_tree_block(node->fs_info, btrfs_node_blockptr(node, slot), &check);
    // An error pointer is no buffer and must not be put, unlike the buffer rejected by the next
    // test.
    if (is_err(eb)) return false;
    if (!extent_buffer_uptodate(eb) || !check_parent_generation(eb, check.transid)) {
        put_extent_buffer(eb);
        return false;
    }
    *child = eb;
    return true;
}

// Prints each child's whole subtree before the next child is read. The caller has already limited
// count to the node's capacity. A child that fails to read costs only its own subtree, as the loop
// goes on with the next slot.
static void print_children_depth_first(FILE *out, const extent_buffer *node, uint32_t count, unsigned flags) {
    int level = btrfs_header_level(node);
    // print_follow is set again because the recursion through print_tree_block stops without it.
    unsigned child_flags = (flags & ~print_order_bits) | print_depth_first | print_follow;
    for (uint32_t i = 0; i < count; i++) {
        extent_buffer *child = nullptr;
        if (!read_child(node, int(i), &child)) {
            fprintf(stderr, "failed to read %llu in tree %llu\n",
                    (unsigned long long)btrfs_node_blockptr(node, int(i)),
                    (unsigned long long)btrfs_header_owner(node));
            continue;
        }
        // Insisting on exactly one level less makes the recursion end at level 0 even when a
        // pointer leads to a wrong block.
        if (btrfs_header_level(child) == level - 1)
            print_tree_block(out, child, child_flags);
        else
            msg_warning("eb corrupted: parent bytenr %llu slot %d level %d child bytenr %llu level has %d expect %d, "
                        "skipping the slot",
                        (unsigned long long)node->start, int(i), level, (unsigned long long)btrfs_header_bytenr(child),
                        btrfs_header_level(child), level - 1);
        put_extent_buffer(child);
    }
}

// One level of a breadth-first walk below a node: per level the block and
// the slot being visited, the node itself on top.
struct level_walk {
    // Indexed by tree level. Entries below top are references owned by the walk; blocks[top] is
    // borrowed from the caller.
    extent_buffer *blocks[btrfs_max_level];
    int slots[btrfs_max_level];
    int top;
};

// Level itself is left alone, so calls with at most top never put the borrowed block. Clearing
// each entry lets a later call run over the same levels without a second put.
static void drop_levels_below(level_walk *w, int level) {
    for (int l = 0; l < level; l++) {
        if (w->blocks[l]) put_extent_buffer(w->blocks[l]);
        w->blocks[l] = nullptr;
    }
}

// After step_moved the block at the target level is ready to print; step_end finishes one level,
// step_failed all of them.
enum walk_step { step_moved, step_end, step_failed };

// Descends from the block at level from through first slots down to target.
static walk_step descend_first(level_walk *w, int from, int target) {
    // Starts from the slot already set at level from and uses slot 0 below it. When a read fails
    // halfway, the blocks gathered so far stay in the walk for drop_levels_below.
    for (int l = from; l > target; l--) {
        extent_buffer *child = nullptr;
        if (!btrfs_header_nritems(w->blocks[l]) || !read_child(w->blocks[l], w->slots[l], &child)) return step_failed;
        w->blocks[l - 1] = child;
        w->slots[l - 1] = 0;
    }
    return step_moved;
}

// Moves the walk to the next block of the target level, in key order.
static walk_step next_block_of_level(level_walk *w, int target) {
    // Looks upwards from the target's parent for the lowest node with another slot. For target 0
    // with level 1 at its last slot and level 2 at slot 0 of 3, level 2 moves to slot 1 and the
    // walk descends again through a new level 1 block.
    for (int l = target + 1; l <= w->top; l++) {
        if (l + 1 > btrfs_max_level)
            lib_bug_on_fail("path->lowest_level + 1 >= BTRFS_MAX_LEVEL", src_print_tree, "next_sibling_tree_block",
                            1733, 1);
        const extent_buffer *node = w->blocks[l];
        uint32_t count = btrfs_header_nritems(node), cap = node_capacity(node);
        if (uint32_t(w->slots[l] + 1) >= (count < cap ? count : cap)) continue;
        w->slots[l]++;
        // Must come before the descent, which overwrites these entries and would lose their
        // references.
        drop_levels_below(w, l);
        return descend_first(w, l, target);
    }
    return step_end;
}

// Level by level from just below the node down to the leaves; a block that
// cannot be read ends the whole walk.
static void print_children_breadth_first(FILE *out, extent_buffer *node, unsigned flags) {
    int top = btrfs_header_level(node);
    // The level indexes the arrays of level_walk, which have btrfs_max_level entries.
    if (top >= btrfs_max_level)
        lib_bug_on_fail("path->lowest_level + 1 >= BTRFS_MAX_LEVEL", src_print_tree, "next_sibling_tree_block", 1733,
                        1);
    // Without print_follow print_tree_block prints the child alone; the loop below reaches the
    // deeper levels.
    unsigned child_flags = (flags & ~print_order_bits) | print_breadth_first;
    walk_step step = step_moved;
    // Each level is a fresh walk from the top, so upper nodes are read again. With top 2, all
    // level 1 blocks print first and then all leaves. step_end lets the next level start,
    // step_failed does not.
    for (int target = top - 1; target >= 0 && step != step_failed; target--) {
        level_walk w = {};
        w.top = top;
        w.blocks[top] = node;
        for (step = descend_first(&w, top, target); step == step_moved; step = next_block_of_level(&w, target))
            print_tree_block(out, w.blocks[target], child_flags);
        // Releases the path that is still held after a failed step or at the end of the level.
        drop_levels_below(&w, top);
    }
}

void print_tree_block(FILE *out, const extent_buffer *eb, unsigned flags) {
    if (btrfs_is_leaf(eb)) {
        print_leaf_block(out, eb, flags);
        return;
    }
    uint32_t nr = btrfs_header_nritems(eb), cap = node_capacity(eb);
    if (nr > cap) msg_warning("node nr_items corrupted, has %u limit %u, continue anyway", nr, cap);
    print_block_header(out, eb, flags);
    // Only pointers that fit in the block are read, here and in the depth-first walk, which
    // receives this count.
    uint32_t count = nr < cap ? nr : cap;
    for (uint32_t i = 0; i < count; i++) {
        disk_key key;
        btrfs_node_key(eb, &key, int(i));
        fputc('\t', out);
        print_disk_key(out, &key);
        fprintf(out, " block %llu gen %llu\n", (unsigned long long)btrfs_node_blockptr(eb, int(i)),
                (unsigned long long)btrfs_node_ptr_generation(eb, int(i)));
        fflush(out);
    }
    // Children are read through the handle, so a block without one prints alone.
    if (!(flags & print_follow) || !eb->fs_info) return;
    // Breadth first is also the choice when neither order bit or both are set.
    if ((flags & print_depth_first) && !(flags & print_breadth_first))
        print_children_depth_first(out, eb, count, flags);
    else
        print_children_breadth_first(out, const_cast<extent_buffer *>(eb), flags);
}

void print_leaf(const extent_buffer *eb, unsigned flags) { print_tree_block(stdout, eb, flags & ~print_follow); }

// Keeping the free space tree in step with allocations and frees, adding
// and removing whole groups, and building or dropping the tree. Every key
// and size read back from the tree is checked against its group before a
// bit or an item is touched; a tree that disagrees is reported (-117) and
// the transaction aborted.
#include "free-space-tree.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "../base/err-ptr.h"
#include "../base/messages.h"
#include "accessors.h"
#include "block-groups.h"
#include "ctree-cow.h"
#include "ctree-items.h"
#include "ctree-search.h"
#include "ctree.h"
#include "extent_io.h"
#include "free-space-cache.h"
#include "fs-handle.h"
#include "messages.h"
#include "super.h"
#include "transaction.h"
#include "tree-roots.h"

// The root is looked up by the group's start, so code that changes a group takes its root from
// that same group. The result can be null, which find_free_space_info and insert_free_space_info
// turn into -2.
static btrfs_root_handle *fst_root(btrfs_fs_handle *fs, const block_group *bg) {
    return global_root_for(fs, btrfs_free_space_tree_objectid, bg->start);
}

// Tests the flag in the in-memory super block copy, not whether a root exists.
// build_free_space_tree sets the flag last and drop_free_space_tree clears it first, so during
// both jobs change_free_space does nothing.
static bool fst_enabled(const btrfs_fs_handle *fs) {
    return sb_u64(fs->super_block_copy, sb_off_compat_ro_flags) & btrfs_compat_ro_free_space_tree;
}

// Reports and returns the code in one go, so a check can end with a single return. It does not
// abort anything; that is left to the outer functions that hold the transaction.
static int fst_damage(const block_group *bg, const char *what) {
    msg_error("free space tree of block group %llu: %s", (unsigned long long)bg->start, what);
    return -117;
}

// Rounds up to whole bytes: with 4096-byte sectors, 1 MiB is 256 sectors and takes 32 bytes, while
// 9 sectors take 2.
static uint64_t bitmap_bytes(uint64_t length, uint32_t sectorsize) { return (length / sectorsize + 7) / 8; }

// Returns the info item's offset inside the leaf, or a negative error, which is why the type is
// signed. On success the path stays held, because the offset means something only together with
// path->nodes[0]; the caller releases it. Pass cow when the item will be written, and a null trans
// will then not do.
long find_free_space_info(trans_handle *trans, btrfs_fs_handle *fs, block_group *bg, tree_path *path, int cow) {
    btrfs_root_handle *root = fst_root(fs, bg);
    if (!root) return -2;
    // The group's length is part of the key, so an info item recorded with another length is not
    // found and counts as missing.
    tree_key key = {bg->start, btrfs_free_space_info_key, bg->length};
    int ret = btrfs_search_slot(cow ? trans : nullptr, root, &key, path, 0, cow);
    if (ret < 0) return ret;
    if (ret > 0) return -2;
    // Callers go on to read the 32-bit count at byte 0 and the flags at byte 4, so a shorter item
    // must be stopped here.
    if (btrfs_item_size(path->nodes[0], path->slots[0]) < free_space_info_size)
        return fst_damage(bg, "free space info too small");
    return long(btrfs_item_ptr_offset(path->nodes[0], path->slots[0]));
}

// Has to run before the first add_free_space_extent for a group, since that call reads the flags
// and then adjusts the count stored here.
int insert_free_space_info(trans_handle *trans, block_group *bg, tree_path *path) {
    btrfs_root_handle *root = fst_root(trans->fs_info, bg);
    if (!root) return -2;
    tree_key key = {bg->start, btrfs_free_space_info_key, bg->length};
    int ret = btrfs_insert_empty_item(trans, root, path, &key, free_space_info_size);
    if (ret) return ret;
    extent_buffer *leaf = path->nodes[0];
    unsigned long info = btrfs_item_ptr_offset(leaf, path->slots[0]);
    // A count of 0 and flags of 0 describe a group in extent layout with nothing free yet. Both
    // must be written, as later updates add to the count and test the flags.
    eb_set_u32(leaf, info, 0, 0);
    eb_set_u32(leaf, info, 4, 0);
    dirty_extent_buffer(leaf);
    btrfs_path_release(path);
    return 0;
}

// Positions the path on the last item at or before the key; an exact hit or
// nothing before the key is damage here.
static int search_prev_slot(trans_handle *trans, btrfs_root_handle *root, const tree_key *key, tree_path *path,
                            int ins_len, int cow) {
    // Callers pass keys of type 0xFF with the highest offset, which sort behind every real item at
    // that address, so an exact match can't come from a sound tree.
    int ret = btrfs_search_slot(trans, root, key, path, ins_len, cow);
    if (ret < 0) return ret;
    if (ret == 0 || path->slots[0] == 0) return -5;
    // A search without a match leaves the slot at the first greater item, so the item before it is
    // the last one not above the key.
    path->slots[0]--;
    return 0;
}

// Reads the whole group's free space (every item after its info) into a
// bitmap and deletes those items, walking backwards leaf by leaf.
static int collect_group_items(trans_handle *trans, block_group *bg, tree_path *path, std::vector<uint8_t> *bitmap,
                               uint32_t *extents, uint8_t want) {
    btrfs_fs_handle *fs = trans->fs_info;
    btrfs_root_handle *root = fst_root(fs, bg);
    uint32_t ss = fs->sectorsize;
    uint64_t start = bg->start, end = bg->start + bg->length;
    // This key sorts behind every item that starts inside the group and before the info item of a
    // group starting at end, so the first step back lands on the group's last item.
    tree_key key = {end - 1, 0xFF, ~uint64_t(0)};
    bool done = false;
    while (!done) {
        // The search is repeated for each leaf because the deletion below changes the tree. With
        // the later items gone, the same key then leads to the next batch further left.
        int ret = btrfs_search_slot(trans, root, &key, path, -1, 1);
        if (ret < 0) return ret;
        extent_buffer *leaf = path->nodes[0];
        int nr = 0;
        path->slots[0]--;
        while (path->slots[0] >= 0) {
            tree_key k;
            btrfs_item_key_to_cpu(leaf, &k, path->slots[0]);
            // The info item ends the walk and is kept: set_info_flags still needs its count to
            // check the conversion.
            if (k.type == btrfs_free_space_info_key) {
                if (k.objectid != start || k.offset != bg->length) return fst_damage(bg, "free space info misplaced");
                done = true;
                break;
            }
            // The length is compared with the room left up to end rather than added to the start,
            // so a huge offset can't wrap round and pass.
            if (k.type != want || k.objectid < start || k.offset > end - k.objectid)
                return fst_damage(bg, "unexpected free space item");
            if (want == btrfs_free_space_extent_key) {
                if (k.objectid % ss || k.offset % ss) return fst_damage(bg, "unaligned free space extent");
                // With 4 KiB sectors, an extent 32 KiB into the group and 16 KiB long gives first
                // 8 and count 4, which sets the low four bits of byte 1.
                uint64_t first = (k.objectid - start) / ss, count = k.offset / ss;
                for (uint64_t b = first; b < first + count; b++) (*bitmap)[b / 8] |= uint8_t(1u << (b % 8));
                (*extents)++;
            } else {
                uint64_t byte = (k.objectid - start) / ss;
                uint32_t size = btrfs_item_size(leaf, path->slots[0]);
                // The item's bits are copied as whole bytes, so its start must fall on a multiple
                // of 8 sectors, and the copy must fit the buffer. The item must also be long
                // enough for the range in its key.
                if (byte % 8 || byte / 8 + size > bitmap->size() || size < bitmap_bytes(k.offset, ss))
                    return fst_damage(bg, "free space bitmap out of place");
                copy_from_extent_buffer(leaf, bitmap->data() + byte / 8, btrfs_item_ptr_offset(leaf, path->slots[0]),
                                        size);
            }
            nr++;
            path->slots[0]--;
        }
        if (nr) {
            // The walk stopped one slot before the items it took. With the info item in slot 3 and
            // extents in 4 to 9, nr is 6 and the deletion starts at slot 4.
            ret = btrfs_del_items(trans, root, path, path->slots[0] + 1, nr);
            if (ret) return ret;
        }
        btrfs_path_release(path);
        // A round that takes nothing and finds no info item would repeat forever with the same
        // key, so it ends as damage.
        if (!done && nr == 0) return fst_damage(bg, "free space info missing");
    }
    return 0;
}

// Switches the layout flag and hands back the stored count unchanged. The count is the number of
// separate free runs, which is the same number in either layout.
static int set_info_flags(trans_handle *trans, block_group *bg, tree_path *path, bool bitmaps, uint32_t *count) {
    long info = find_free_space_info(trans, trans->fs_info, bg, path, 1);
    if (info < 0) return int(info);
    extent_buffer *leaf = path->nodes[0];
    uint32_t flags = eb_get_u32(leaf, info, 4);
    flags = bitmaps ? flags | free_space_using_bitmaps : flags & ~free_space_using_bitmaps;
    eb_set_u32(leaf, info, 4, flags);
    *count = eb_get_u32(leaf, info, 0);
    dirty_extent_buffer(leaf);
    btrfs_path_release(path);
    return 0;
}

static int count_mismatch(const block_group *bg, uint32_t counted, uint32_t expected) {
    fprintf(stderr, "incorrect extent count for %llu; counted %u, expected %u\n", (unsigned long long)bg->start,
            counted, expected);
    return -5;
}

// Replaces the extent items with bitmaps that together cover the whole group, used space included.
// The old items are gone before the new ones are written, so a failure halfway leaves the group
// incomplete and the error must reach a caller that aborts the transaction.
static int convert_to_bitmaps(trans_handle *trans, block_group *bg, tree_path *path) {
    btrfs_fs_handle *fs = trans->fs_info;
    btrfs_root_handle *root = fst_root(fs, bg);
    uint32_t ss = fs->sectorsize;
    // One buffer holds a bit per sector of the group, with its size rounded up to a multiple of 8
    // bytes; 33 bytes of bits become 40.
    std::vector<uint8_t> bitmap((bitmap_bytes(bg->length, ss) + 7) / 8 * 8, 0);
    uint32_t extents = 0, expected = 0;
    int ret = collect_group_items(trans, bg, path, &bitmap, &extents, btrfs_free_space_extent_key);
    if (!ret) ret = set_info_flags(trans, bg, path, true, &expected);
    if (ret) return ret;
    // In extent layout each item is one free run, so the number collected must equal the count in
    // the info item.
    if (extents != expected) return count_mismatch(bg, extents, expected);
    uint64_t start = bg->start, end = bg->start + bg->length, step = uint64_t(ss) * free_space_bitmap_bits;
    for (uint64_t cur = start; cur < end; cur += step) {
        // Every bitmap spans a full step except perhaps the last, which is cut at the group's end.
        // Its key and its item size both follow the shorter length.
        uint64_t len = end - cur < step ? end - cur : step;
        tree_key key = {cur, btrfs_free_space_bitmap_key, len};
        uint32_t size = uint32_t(bitmap_bytes(len, ss));
        ret = btrfs_insert_empty_item(trans, root, path, &key, size);
        if (ret) return ret;
        extent_buffer *leaf = path->nodes[0];
        // The distance from the group start divided by the sector size is the bit number, and by 8
        // the byte where this item's part of the buffer begins.
        copy_to_extent_buffer(leaf, bitmap.data() + (cur - start) / ss / 8, btrfs_item_ptr_offset(leaf, path->slots[0]),
                              size);
        dirty_extent_buffer(leaf);
        btrfs_path_release(path);
    }
    return 0;
}

// The reverse of convert_to_bitmaps: all bitmaps are first gathered into one buffer, so a free run
// that crosses from one bitmap item to the next comes out as a single extent.
static int convert_to_extents(trans_handle *trans, block_group *bg, tree_path *path) {
    btrfs_fs_handle *fs = trans->fs_info;
    btrfs_root_handle *root = fst_root(fs, bg);
    uint32_t ss = fs->sectorsize;
    // The scan is limited to the group's sectors, so the padding bits at the end of the buffer are
    // not looked at.
    uint64_t nrbits = bg->length / ss;
    std::vector<uint8_t> bitmap((bitmap_bytes(bg->length, ss) + 7) / 8 * 8, 0);
    // collect_group_items counts items only in extent layout, so its counter says nothing here.
    // The runs are counted as they are inserted instead.
    uint32_t unused = 0, expected = 0, inserted = 0;
    int ret = collect_group_items(trans, bg, path, &bitmap, &unused, btrfs_free_space_bitmap_key);
    if (!ret) ret = set_info_flags(trans, bg, path, false, &expected);
    if (ret) return ret;
    auto bit = [&](uint64_t i) { return (bitmap[i / 8] >> (i % 8)) & 1; };
    for (uint64_t i = 0; i < nrbits;) {
        if (!bit(i)) {
            i++;
            continue;
        }
        // If the first byte is 0b00111010, the runs are bit 1 and bits 3 to 5. With 4 KiB sectors
        // they become extents at 4 KiB with length 4 KiB, and at 12 KiB with length 12 KiB.
        uint64_t first = i;
        while (i < nrbits && bit(i)) i++;
        tree_key key = {bg->start + first * ss, btrfs_free_space_extent_key, (i - first) * ss};
        // An extent item has no data; its key alone holds start and length.
        ret = btrfs_insert_empty_item(trans, root, path, &key, 0);
        if (ret) return ret;
        btrfs_path_release(path);
        inserted++;
    }
    if (inserted != expected) return count_mismatch(bg, inserted, expected);
    return 0;
}

// Adds delta to the number of free runs and converts the layout when the new count passes a
// threshold. Call it after the items or bits have been changed, because a conversion reads them
// back and compares them with the count written here.
int update_free_space_count(trans_handle *trans, block_group *bg, tree_path *path, int delta) {
    long info = find_free_space_info(trans, trans->fs_info, bg, path, 1);
    if (info < 0) return int(info);
    extent_buffer *leaf = path->nodes[0];
    uint32_t flags = eb_get_u32(leaf, info, 4);
    // Widened to 64 bits with sign, so that a count of 0 with delta -1 shows up as -1 and not as a
    // huge unsigned number.
    int64_t count = int64_t(eb_get_u32(leaf, info, 0)) + delta;
    if (count < 0) return fst_damage(bg, "free extent count below zero");
    eb_set_u32(leaf, info, 0, uint32_t(count));
    dirty_extent_buffer(leaf);
    // The converters search with the same path, so it has to be released before they run.
    btrfs_path_release(path);
    // Both comparisons are strict: a count equal to its threshold keeps the present layout.
    if ((flags & free_space_using_bitmaps) && count < int64_t(bg->to_extents_below))
        return convert_to_extents(trans, bg, path);
    if (!(flags & free_space_using_bitmaps) && count > int64_t(bg->to_bitmap_above))
        return convert_to_bitmaps(trans, bg, path);
    return 0;
}

// The bitmap item at the path must hold the byte; bits stay inside the item.
static int bitmap_item_covers(const tree_path *path, const block_group *bg, uint64_t byte, tree_key *k) {
    extent_buffer *leaf = path->nodes[0];
    uint32_t ss = leaf->fs_info->sectorsize;
    btrfs_item_key_to_cpu(leaf, k, path->slots[0]);
    // byte is tested against the item's start before the subtraction, which would otherwise wrap.
    // The last test makes sure that the bits promised by the key exist in the item.
    if (k->type != btrfs_free_space_bitmap_key || byte < k->objectid || byte - k->objectid >= k->offset ||
        k->objectid < bg->start || k->offset > bg->start + bg->length - k->objectid ||
        btrfs_item_size(leaf, path->slots[0]) < bitmap_bytes(k->offset, ss))
        return fst_damage(bg, "free space bitmap does not cover the range");
    return 0;
}

// The path must already be on a bitmap item that covers byte, as bitmap_item_covers establishes;
// nothing is checked here. For an item starting at 1 GiB with 4 KiB sectors, the byte at 1 GiB +
// 20 KiB is bit 5.
int bitmap_bit_at(tree_path *path, uint64_t byte) {
    extent_buffer *leaf = path->nodes[0];
    tree_key k;
    btrfs_item_key_to_cpu(leaf, &k, path->slots[0]);
    return eb_test_bit(leaf, btrfs_item_ptr_offset(leaf, path->slots[0]), (byte - k.objectid) / leaf->fs_info->sectorsize);
}

// Moves to the next item, across a leaf border if needed. It fits bitmaps because they lie end to
// end, so the following one starts exactly where this one stops.
int next_free_space_item(trans_handle *trans, btrfs_root_handle *root, tree_path *path) {
    if (path->slots[0] + 1 < int(btrfs_header_nritems(path->nodes[0]))) {
        path->slots[0]++;
        return 0;
    }
    tree_key k;
    btrfs_item_key_to_cpu(path->nodes[0], &k, path->slots[0]);
    btrfs_path_release(path);
    // The path is released first, so the key is copied out before that. If no item starts at the
    // computed address, the search comes back to the current item, and the caller's
    // bitmap_item_covers then rejects it.
    k = {k.objectid + k.offset, 0xFF, ~uint64_t(0)};
    return search_prev_slot(trans, root, &k, path, 0, 1);
}

// Sets the bits of the range, or clears them when remove is set, and works out the change in free
// runs from just the two sectors next to the range. That holds only if the whole range was in the
// opposite state before.
int modify_bitmap_range(trans_handle *trans, block_group *bg, tree_path *path, uint64_t start, uint64_t size,
                        int remove) {
    btrfs_fs_handle *fs = trans->fs_info;
    btrfs_root_handle *root = fst_root(fs, bg);
    uint32_t ss = fs->sectorsize;
    uint64_t end = start + size, group_end = bg->start + bg->length;
    // -1 stands for no neighbour inside the group and has the same effect on the count as a used
    // one. Free runs are not joined across group borders.
    int prev_bit = -1, next_bit = -1, ret;
    tree_key k;
    if (start > bg->start) {
        uint64_t prev = start - ss;
        tree_key key = {prev, 0xFF, ~uint64_t(0)};
        ret = search_prev_slot(trans, root, &key, path, 0, 1);
        if (!ret) ret = bitmap_item_covers(path, bg, prev, &k);
        if (ret) return ret;
        prev_bit = bitmap_bit_at(path, prev);
        // The sector before the range can be the last one of its bitmap. The range itself then
        // begins in the next item.
        if (start >= k.objectid + k.offset) {
            ret = next_free_space_item(trans, root, path);
            if (ret) return ret;
        }
    } else {
        tree_key key = {start, 0xFF, ~uint64_t(0)};
        ret = search_prev_slot(trans, root, &key, path, 0, 1);
        if (ret) return ret;
    }
    uint64_t cur = start;
    while (true) {
        ret = bitmap_item_covers(path, bg, cur, &k);
        if (ret) return ret;
        extent_buffer *leaf = path->nodes[0];
        // A range may spread over several bitmaps, so each round changes only the part inside the
        // current item and the next round continues at stop.
        uint64_t item_end = k.objectid + k.offset, stop = end < item_end ? end : item_end;
        unsigned long ptr = btrfs_item_ptr_offset(leaf, path->slots[0]);
        uint64_t first = (cur - k.objectid) / ss, count = (stop - cur) / ss;
        if (remove)
            eb_bitmap_clear(leaf, ptr, first, count);
        else
            eb_bitmap_set(leaf, ptr, first, count);
        dirty_extent_buffer(leaf);
        cur = stop;
        if (cur >= end) break;
        ret = next_free_space_item(trans, root, path);
        if (ret) return ret;
    }
    if (end < group_end) {
        // When the range ends exactly with its bitmap, the sector behind it is bit 0 of the next
        // item; otherwise it is in the item already at hand.
        if (end >= k.objectid + k.offset) {
            ret = next_free_space_item(trans, root, path);
            if (!ret) ret = bitmap_item_covers(path, bg, end, &k);
            if (ret) return ret;
        }
        next_bit = bitmap_bit_at(path, end);
    }
    int delta;
    if (remove) {
        // Allocating the middle of a free run leaves free space on both sides: -1 + 1 + 1 = 1 run
        // more. Taking a whole run gives -1, and cutting one end off gives 0.
        delta = -1 + (prev_bit == 1) + (next_bit == 1);
    } else {
        // Freeing a range between two free neighbours joins them: 1 - 1 - 1 = -1, two runs become
        // one. With one free neighbour the run just grows and the count stays.
        delta = 1 - (prev_bit == 1) - (next_bit == 1);
    }
    btrfs_path_release(path);
    return delta ? update_free_space_count(trans, bg, path, delta) : 0;
}

// Once the group is expected to be in the tree, a missing info item is damage and not a plain
// not-found, so -2 becomes -117 here.
static int read_info_flags(trans_handle *trans, block_group *bg, tree_path *path, uint32_t *flags) {
    long info = find_free_space_info(trans, trans->fs_info, bg, path, 0);
    if (info < 0) return info == -2 ? fst_damage(bg, "free space info missing") : int(info);
    *flags = eb_get_u32(path->nodes[0], info, 4);
    btrfs_path_release(path);
    return 0;
}

// Frees a range in whichever layout the group uses. In extent layout, a neighbour that touches the
// range is deleted and its length taken into the new item, so that adjacent extents never stay
// separate; loading reports those as unmerged.
int add_free_space_extent(trans_handle *trans, block_group *bg, tree_path *path, uint64_t start, uint64_t size) {
    uint32_t flags;
    int ret = read_info_flags(trans, bg, path, &flags);
    if (ret) return ret;
    if (flags & free_space_using_bitmaps) return modify_bitmap_range(trans, bg, path, start, size, 0);
    btrfs_root_handle *root = fst_root(trans->fs_info, bg);
    uint64_t end = start + size, group_end = bg->start + bg->length;
    tree_key new_key = {start, btrfs_free_space_extent_key, size};
    // Starts as one run more and drops by one for each merged neighbour. Freeing 16-20 KiB between
    // extents 0-16 KiB and 20-32 KiB deletes both, inserts 0-32 KiB and ends with delta -1.
    int delta = 1;
    if (start > bg->start) {
        // Finds the last item that starts before the range. If that is the group's info item,
        // there is no extent on the left, which is valid.
        tree_key key = {start - 1, 0xFF, ~uint64_t(0)};
        ret = search_prev_slot(trans, root, &key, path, -1, 1);
        if (ret) return ret;
        btrfs_item_key_to_cpu(path->nodes[0], &key, path->slots[0]);
        if (key.type == btrfs_free_space_extent_key) {
            if (key.objectid < bg->start || key.objectid + key.offset > start)
                return fst_damage(bg, "free space extent overlaps the freed range");
            // A neighbour ending where the new range starts merges into it.
            if (key.objectid + key.offset == start) {
                ret = btrfs_del_items(trans, root, path, path->slots[0], 1);
                if (ret) return ret;
                new_key.objectid = key.objectid;
                new_key.offset += key.offset;
                delta--;
            }
        } else if (key.type != btrfs_free_space_info_key) {
            return fst_damage(bg, "unexpected free space item");
        }
        btrfs_path_release(path);
    }
    if (end < group_end) {
        // The key includes an extent that starts exactly at end. Otherwise the search finds
        // whatever comes before, which may be an unrelated extent further left.
        tree_key key = {end, 0xFF, ~uint64_t(0)};
        ret = search_prev_slot(trans, root, &key, path, -1, 1);
        if (ret) return ret;
        btrfs_item_key_to_cpu(path->nodes[0], &key, path->slots[0]);
        if (key.type == btrfs_free_space_extent_key) {
            // An extent found here must lie wholly on one side of the range. Anything else means
            // that part of the space being freed is already recorded as free.
            bool before = key.objectid + key.offset <= start;
            bool after = key.objectid >= end;
            if (key.objectid < bg->start || (!before && !after))
                return fst_damage(bg, "free space extent overlaps the freed range");
            if (key.objectid == end) {
                ret = btrfs_del_items(trans, root, path, path->slots[0], 1);
                if (ret) return ret;
                new_key.offset += key.offset;
                delta--;
            }
        } else if (key.type != btrfs_free_space_info_key) {
            return fst_damage(bg, "unexpected free space item");
        }
        btrfs_path_release(path);
    }
    // The length is part of the key, so the merged extent is a new item, inserted after the old
    // neighbours are gone.
    ret = btrfs_insert_empty_item(trans, root, path, &new_key, 0);
    if (ret) return ret;
    btrfs_path_release(path);
    return update_free_space_count(trans, bg, path, delta);
}

// Takes a range out of the one free extent that must contain it, then puts back what is left on
// either side. Taking 16-32 KiB from an extent 0-64 KiB leaves 0-16 KiB and 32-64 KiB, and the
// count rises by 1.
static int remove_free_space_extent(trans_handle *trans, block_group *bg, tree_path *path, uint64_t start,
                                    uint64_t size) {
    btrfs_root_handle *root = fst_root(trans->fs_info, bg);
    uint64_t end = start + size;
    // Also matches an extent that begins exactly at start, so the item found is the only one that
    // could hold the range.
    tree_key key = {start, 0xFF, ~uint64_t(0)};
    int ret = search_prev_slot(trans, root, &key, path, -1, 1);
    if (ret) return ret;
    btrfs_item_key_to_cpu(path->nodes[0], &key, path->slots[0]);
    uint64_t found_start = key.objectid, found_end = key.objectid + key.offset;
    if (key.type != btrfs_free_space_extent_key || start < found_start || end > found_end)
        return fst_damage(bg, "no free space extent holds the allocated range");
    ret = btrfs_del_items(trans, root, path, path->slots[0], 1);
    if (ret) return ret;
    btrfs_path_release(path);
    // The deleted extent counts as -1 and each remainder as +1, giving -1, 0 or 1.
    int delta = -1;
    if (start > found_start) {
        tree_key k = {found_start, btrfs_free_space_extent_key, start - found_start};
        ret = btrfs_insert_empty_item(trans, root, path, &k, 0);
        if (ret) return ret;
        btrfs_path_release(path);
        delta++;
    }
    if (end < found_end) {
        tree_key k = {end, btrfs_free_space_extent_key, found_end - end};
        ret = btrfs_insert_empty_item(trans, root, path, &k, 0);
        if (ret) return ret;
        btrfs_path_release(path);
        delta++;
    }
    return update_free_space_count(trans, bg, path, delta);
}

// The group that holds [start, start + size) whole; -2 when there is none.
static int group_of_range(btrfs_fs_handle *fs, uint64_t start, uint64_t size, block_group **out) {
    block_group *bg = block_group_containing(fs, start);
    if (!bg) return -2;
    // Compared with the room left in the group, so start + size is never formed and can't
    // overflow.
    if (size > bg->start + bg->length - start) return fst_damage(bg, "range crosses the block group end");
    *out = bg;
    return 0;
}

// The common path for both directions. It succeeds without doing anything when the feature is off,
// so callers need not ask first.
static int change_free_space(trans_handle *trans, uint64_t start, uint64_t size, bool add) {
    btrfs_fs_handle *fs = trans->fs_info;
    if (!fst_enabled(fs)) return 0;
    tree_path *path = btrfs_path_alloc();
    int ret = path ? 0 : -12;
    block_group *bg = nullptr;
    if (!ret) ret = group_of_range(fs, start, size, &bg);
    if (!ret && !fst_root(fs, bg)) ret = -2;
    if (!ret) {
        if (add) {
            ret = add_free_space_extent(trans, bg, path, start, size);
        } else {
            // Only removal picks the layout here; add_free_space_extent reads the flags itself,
            // because it is also called directly when a group is added or populated.
            uint32_t flags = 0;
            ret = read_info_flags(trans, bg, path, &flags);
            if (!ret)
                ret = (flags & free_space_using_bitmaps) ? modify_bitmap_range(trans, bg, path, start, size, 1)
                                                         : remove_free_space_extent(trans, bg, path, start, size);
        }
    }
    btrfs_path_free(path);
    // By now items may have been deleted without their replacements, so a failure must keep this
    // transaction from being used as if it were complete.
    if (ret) btrfs_mark_transaction_aborted(trans, ret);
    return ret;
}

int free_space_tree_add(trans_handle *trans, uint64_t start, uint64_t size) {
    return change_free_space(trans, start, size, true);
}

int free_space_tree_remove(trans_handle *trans, uint64_t start, uint64_t size) {
    return change_free_space(trans, start, size, false);
}

int free_space_tree_add_group(trans_handle *trans, block_group *bg) {
    if (!fst_enabled(trans->fs_info)) return 0;
    tree_path *path = btrfs_path_alloc();
    if (!path) return -12;
    // A new group is recorded as one free extent over its full length. The info item comes first,
    // as the add depends on it.
    int ret = insert_free_space_info(trans, bg, path);
    if (!ret) ret = add_free_space_extent(trans, bg, path, bg->start, bg->length);
    btrfs_path_free(path);
    if (ret) btrfs_mark_transaction_aborted(trans, ret);
    return ret;
}

// Deletes everything recorded for the group, in either layout, working from its last item back to
// its info item. Unlike a conversion, it removes the info item as well.
int free_space_tree_remove_group(trans_handle *trans, block_group *bg) {
    btrfs_fs_handle *fs = trans->fs_info;
    if (!fst_enabled(fs)) return 0;
    btrfs_root_handle *root = fst_root(fs, bg);
    tree_path *path = btrfs_path_alloc();
    if (!path || !root) {
        btrfs_path_free(path);
        return path ? -2 : -12;
    }
    tree_key key = {bg->start + bg->length - 1, 0xFF, ~uint64_t(0)};
    int ret = 0;
    bool done = false;
    while (!done && !ret) {
        ret = btrfs_search_slot(trans, root, &key, path, -1, 1);
        if (ret < 0) break;
        // A positive result only says that the key itself is not in the tree, which is expected
        // here. Left in place it would end the loop as if it were an error.
        ret = 0;
        extent_buffer *leaf = path->nodes[0];
        int nr = 0;
        path->slots[0]--;
        while (path->slots[0] >= 0) {
            tree_key k;
            btrfs_item_key_to_cpu(leaf, &k, path->slots[0]);
            // The info item is counted and stepped over, so that it falls into the range deleted
            // below. With it in slot 2 and extents in 3 to 5, nr is 4 and the deletion starts at
            // slot 2.
            if (k.type == btrfs_free_space_info_key && k.objectid == bg->start) {
                done = true;
                nr++;
                path->slots[0]--;
                break;
            }
            if ((k.type != btrfs_free_space_extent_key && k.type != btrfs_free_space_bitmap_key) ||
                k.objectid < bg->start) {
                ret = fst_damage(bg, "unexpected free space item");
                break;
            }
            nr++;
            path->slots[0]--;
        }
        // Each round deletes the group's items from one leaf, so a group spread over several
        // leaves takes several rounds.
        if (!ret && nr) ret = btrfs_del_items(trans, root, path, path->slots[0] + 1, nr);
        if (!ret && !nr) ret = fst_damage(bg, "free space info missing");
        btrfs_path_release(path);
    }
    btrfs_path_free(path);
    if (ret) btrfs_mark_transaction_aborted(trans, ret);
    return ret;
}

// Derives the group's free space from the extent tree: items come sorted by address, and each gap
// between them becomes a free extent. It does not abort on failure; build_free_space_tree does
// that.
int populate_group_free_space(trans_handle *trans, block_group *bg) {
    btrfs_fs_handle *fs = trans->fs_info;
    if (sb_u64(fs->super_block_copy, sb_off_incompat_flags) & btrfs_incompat_extent_tree_v2) return -22;
    btrfs_root_handle *extent_root = extent_root_for(fs, 0);
    tree_path *path = btrfs_path_alloc();
    tree_path *path2 = btrfs_path_alloc();
    int ret = (path && path2 && extent_root) ? 0 : -12;
    if (!ret) ret = insert_free_space_info(trans, bg, path2);
    // start is the first byte not yet accounted for. In a group from 0 to 128 KiB with extents
    // 16-48 KiB and 64-80 KiB, the free ranges added are 0-16, 48-64 and 80-128 KiB.
    uint64_t start = bg->start, end = bg->start + bg->length;
    if (!ret) {
        path->readahead_mode = 2;
        tree_key key = {bg->start, btrfs_extent_item_key, 0};
        ret = btrfs_search_slot(nullptr, extent_root, &key, path, 0, 0);
        // There need not be an item at the group's exact start; the scan then begins with the next
        // greater one.
        if (ret > 0) ret = 0;
        // Only the leaves are read here; the free space tree changes through path2.
        while (!ret) {
            extent_buffer *leaf = path->nodes[0];
            if (path->slots[0] >= int(btrfs_header_nritems(leaf))) {
                ret = btrfs_next_leaf(extent_root, path);
                if (ret) {
                    // Running out of leaves is a normal end, and the space behind the last extent
                    // is still added after the loop.
                    ret = ret > 0 ? 0 : ret;
                    break;
                }
                // Goes back to test the slot against the new leaf before reading a key from it.
                continue;
            }
            tree_key k;
            btrfs_item_key_to_cpu(leaf, &k, path->slots[0]);
            if (k.objectid >= end) break;
            if (k.type == btrfs_block_group_item_key && k.objectid != bg->start) break;
            if (k.type == btrfs_extent_item_key || k.type == btrfs_metadata_item_key) {
                if (k.objectid > start) {
                    ret = add_free_space_extent(trans, bg, path2, start, k.objectid - start);
                    if (ret) break;
                }
                // The offset of a metadata item is the tree level, not a length, so its size is
                // taken from nodesize.
                uint64_t item_end = k.objectid + (k.type == btrfs_metadata_item_key ? fs->nodesize : k.offset);
                // start only moves forward, so an item that ends before it can't bring back space
                // already handled.
                if (item_end > start) start = item_end;
            }
            path->slots[0]++;
        }
        if (!ret && start < end) ret = add_free_space_extent(trans, bg, path2, start, end - start);
    }
    btrfs_path_free(path);
    btrfs_path_free(path2);
    return ret;
}

// The version 1 cache goes with the switch: its items and files would
// outlive the tree and describe free space that has changed since. Its
// extents are released before the tree is filled, so the tree counts them free.
static int remove_v1_caches(trans_handle *trans) {
    btrfs_fs_handle *fs = trans->fs_info;
    int ret = 0;
    for (block_group *bg = first_block_group_from(fs, 0); bg && !ret;
         bg = first_block_group_from(fs, bg->start + bg->length))
        ret = free_space_cache_clear_v1(trans, bg);
    // Releasing the cache extents may leave changes queued as delayed refs. They are run now
    // because populate_group_free_space reads the extent tree.
    if (!ret) ret = btrfs_run_delayed_refs(trans, -1);
    return ret;
}

// Removes the old caches, creates the root, fills in every group it visits and switches the
// feature on, all in one transaction. The order matters: each step relies on the one before.
int build_free_space_tree(btrfs_fs_handle *fs) {
    trans_handle *trans = btrfs_begin_transaction(fs->tree_root, 0);
    if (is_err(trans)) return int(ptr_err(trans));
    int ret = remove_v1_caches(trans);
    tree_key key = {btrfs_free_space_tree_objectid, btrfs_root_item_key, 0};
    btrfs_root_handle *root = ret ? nullptr : create_tree_root(trans, &key);
    if (!ret && is_err(root)) ret = int(ptr_err(root));
    if (!ret) {
        // Once added, the root can be found by fst_root, which the populate step needs. If adding
        // fails, the record is still owned here and has to be freed.
        ret = global_root_add(fs, root);
        if (ret) free_root_record(root);
    }
    if (!ret) btrfs_mark_root_dirty(root);
    for (block_group *bg = first_block_group_from(fs, 0x11000); bg && !ret;
         bg = first_block_group_from(fs, bg->start + bg->length))
        ret = populate_group_free_space(trans, bg);
    if (ret) {
        btrfs_mark_transaction_aborted(trans, ret);
        // The result of this commit is ignored, so that the caller gets the error that caused the
        // abort.
        btrfs_commit_trans(trans, fs->tree_root);
        return ret;
    }
    uint8_t *sb = fs->super_block_copy;
    // The flags are set only after all groups are filled, so change_free_space can't touch a
    // half-built tree, and before the commit, so they belong to the same transaction as the tree.
    put_le64(sb + sb_off_compat_ro_flags, sb_u64(sb, sb_off_compat_ro_flags) | btrfs_compat_ro_free_space_tree |
                                              btrfs_compat_ro_free_space_tree_valid);
    // The version 1 caches are gone by now, so the super block no longer carries a generation for
    // them.
    put_le64(sb + sb_off_cache_generation, 0);
    return btrfs_commit_trans(trans, fs->tree_root);
}

// Returns -2 when there is no tree and -22 when another feature depends on it. Both are decided
// before a transaction is started.
int drop_free_space_tree(btrfs_fs_handle *fs) {
    tree_key key = {btrfs_free_space_tree_objectid, btrfs_root_item_key, 0};
    btrfs_root_handle *root = global_root_lookup(fs, &key);
    if (!root) return -2;
    // The block-group tree stands on the free space tree.
    if ((sb_u64(fs->super_block_copy, sb_off_compat_ro_flags) & btrfs_compat_ro_block_group_tree) ||
        fs->block_group_root) {
        msg_error("block-group-tree feature requires free-space-tree and no-holes");
        return -22;
    }
    trans_handle *trans = btrfs_begin_transaction(fs->tree_root, 0);
    if (is_err(trans)) return int(ptr_err(trans));
    // The flags go first, so that the space the emptied tree frees is not
    // recorded in the tree itself; a failure puts them back with the tree.
    uint8_t *sb = fs->super_block_copy;
    // Kept whole so that the failure path restores exactly the flags that were set before.
    uint64_t compat_ro = sb_u64(sb, sb_off_compat_ro_flags);
    put_le64(sb + sb_off_compat_ro_flags,
             compat_ro & ~(btrfs_compat_ro_free_space_tree | btrfs_compat_ro_free_space_tree_valid));
    // The tree's contents go first and its root after that; the root is still needed to reach the
    // blocks being emptied.
    int ret = empty_tree(trans, root);
    if (!ret) ret = delete_tree_root(trans, root);
    if (ret) {
        put_le64(sb + sb_off_compat_ro_flags, compat_ro);
        btrfs_mark_transaction_aborted(trans, ret);
        btrfs_commit_trans(trans, fs->tree_root);
        return ret;
    }
    return btrfs_commit_trans(trans, fs->tree_root);
}

namespace {

// Walks the group's items after its FREE_SPACE_INFO; fn(key, leaf, slot)
// returns false to stop. 0, or a leaf step error.
template <typename F>
int walk_group_items(btrfs_root_handle *root, tree_path *path, F fn) {
    // The path must be on the group's info item when this is called, as find_free_space_info
    // leaves it.
    path->slots[0]++;
    while (true) {
        extent_buffer *leaf = path->nodes[0];
        if (path->slots[0] >= int(btrfs_header_nritems(leaf))) {
            int ret = btrfs_next_leaf(root, path);
            if (ret) return ret < 0 ? ret : 0;
            continue;
        }
        tree_key key;
        btrfs_item_key_to_cpu(leaf, &key, path->slots[0]);
        // The next info item belongs to the following group, so it marks the end of this one. The
        // last group ends where the leaves do.
        if (key.type == btrfs_free_space_info_key) return 0;
        if (!fn(key, leaf, path->slots[0])) return 0;
        path->slots[0]++;
    }
}

// True for an item of the wanted type that lies inside the group; the first
// fault otherwise, reported under the item's kind ("bitmap" or "extent").
bool item_within_group(const tree_key &key, uint8_t type, const char *kind, const block_group *bg) {
    uint64_t end = bg->start + bg->length;
    if (key.type != type) {
        fprintf(stderr, "unexpected key of type %u\n", key.type);
        return false;
    }
    if (key.objectid >= end) {
        fprintf(stderr, "free space %s starts at %llu, beyond end of block group %llu-%llu\n", kind,
                (unsigned long long)key.objectid, (unsigned long long)bg->start, (unsigned long long)end);
        return false;
    }
    // The sum can wrap for a damaged length, and the wrapped end would look small, so the test
    // below also rejects an end lower than the start.
    uint64_t item_end = key.objectid + key.offset;
    if (item_end > end || item_end < key.objectid) {
        fprintf(stderr, "free space %s ends at %llu, beyond end of block group %llu-%llu\n", kind,
                (unsigned long long)item_end, (unsigned long long)bg->start, (unsigned long long)end);
        return false;
    }
    return true;
}

}  // namespace

// Loads the group's free ranges into memory and checks them on the way. A negative result is an
// error, 0 means that everything agreed, and a positive one is the number of problems found.
// Ranges read before or despite a problem stay loaded, so the caller has to judge the result.
int load_free_space_tree_group(btrfs_fs_handle *fs, block_group *bg) {
    tree_path *path = btrfs_path_alloc();
    if (!path) return -12;
    long info = find_free_space_info(nullptr, fs, bg, path, 0);
    if (info < 0) {
        btrfs_path_free(path);
        return int(info);
    }
    uint32_t extent_count = eb_get_u32(path->nodes[0], static_cast<unsigned long>(info), 0);
    uint32_t flags = eb_get_u32(path->nodes[0], static_cast<unsigned long>(info), 4);
    uint64_t end = bg->start + bg->length;
    uint32_t counted = 0;
    int problems = 0;
    int ret;
    if (flags & free_space_using_bitmaps) {
        // Kept outside the callback so that a free run continuing from one bitmap into the next is
        // loaded and counted once.
        bool prev_free = false;
        uint64_t range_start = 0;
        ret = walk_group_items(fst_root(fs, bg), path, [&](const tree_key &key, extent_buffer *leaf, int slot) {
            if (!item_within_group(key, btrfs_free_space_bitmap_key, "bitmap", bg)) {
                problems++;
                return false;
            }
            // The bits read must lie inside the item.
            if (btrfs_item_size(leaf, slot) < bitmap_bytes(key.offset, fs->sectorsize)) {
                fst_damage(bg, "free space bitmap shorter than its range");
                problems++;
                return false;
            }
            unsigned long data = btrfs_item_ptr_offset(leaf, slot);
            for (uint64_t bit = 0; bit < key.offset / fs->sectorsize; bit++) {
                uint64_t sector = key.objectid + bit * fs->sectorsize;
                bool is_free = eb_test_bit(leaf, data, static_cast<unsigned long>(bit));
                // A run is opened at its first free sector and closed at the next used one. With 4
                // KiB sectors and bits 0, 1, 1, 0 from address 0, the range 4-12 KiB is added when
                // bit 3 is read.
                if (is_free && !prev_free) range_start = sector;
                if (!is_free && prev_free) {
                    add_new_free_space(bg, fs, range_start, sector);
                    counted++;
                }
                prev_free = is_free;
            }
            return true;
        });
        // A run that is still open when the items end has met no used sector to close it, so it
        // reaches to the group's end.
        if (prev_free) {
            add_new_free_space(bg, fs, range_start, end);
            counted++;
        }
    } else {
        uint64_t prev_start = 0, prev_end = 0;
        bool have_prev = false;
        ret = walk_group_items(fst_root(fs, bg), path, [&](const tree_key &key, extent_buffer *, int) {
            if (!item_within_group(key, btrfs_free_space_extent_key, "extent", bg)) {
                problems++;
                return false;
            }
            uint64_t ext_end = key.objectid + key.offset;
            // Items come sorted by start, so comparing with the furthest end so far is enough to
            // find an overlap.
            if (have_prev && key.objectid < prev_end) {
                fprintf(stderr, "free space extent %llu-%llu overlaps with previous %llu-%llu\n",
                        (unsigned long long)key.objectid, (unsigned long long)ext_end, (unsigned long long)prev_start,
                        (unsigned long long)prev_end);
                problems++;
            } else if (have_prev && key.objectid == prev_end) {
                fprintf(stderr, "free space extent %llu-%llu is unmerged with previous %llu-%llu\n",
                        (unsigned long long)key.objectid, (unsigned long long)ext_end, (unsigned long long)prev_start,
                        (unsigned long long)prev_end);
                problems++;
            }
            // An overlap is loaded once: only its part past the previous extent.
            uint64_t from = have_prev && key.objectid < prev_end ? prev_end : key.objectid;
            // After 0-64 KiB, an extent 48-80 KiB adds just 64-80 KiB, and one lying wholly inside
            // the earlier range adds nothing.
            if (ext_end > from) add_new_free_space(bg, fs, from, ext_end);
            // Items are counted even when they overlap or touch, as the stored number refers to
            // items in this layout.
            counted++;
            prev_start = key.objectid;
            // Keeps the furthest end seen. A short extent nested in a longer one would otherwise
            // pull it back and hide a later overlap.
            if (!have_prev || ext_end > prev_end) prev_end = ext_end;
            have_prev = true;
            return true;
        });
    }
    btrfs_path_free(path);
    if (ret < 0) return ret;
    // The stored count must match what was read; after a walk cut short by a bad item, this can
    // add a second problem to the first.
    if (counted != extent_count) {
        fprintf(stderr, "free space info recorded %u extents, counted %u\n", extent_count, counted);
        problems++;
    }
    return problems;
}

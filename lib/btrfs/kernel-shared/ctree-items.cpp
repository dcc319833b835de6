// Item changes in a leaf: insertion, growth, truncation, splitting, key
// replacement and deletion with removal of emptied leaves and pointers.
// Offsets of items count from the end of the 101-byte header; item i's data
// ends where item i-1's begins, item 0's at the leaf data size.
#include "ctree-items.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "../base/err-ptr.h"
#include "../base/messages.h"
#include "accessors.h"
#include "ctree-balance.h"
#include "ctree-search.h"
#include "ctree.h"
#include "extent-tree.h"
#include "extent_io.h"
#include "fs-handle.h"
#include "messages.h"
#include "print-tree.h"
#include "transaction.h"

// The expected end of each item's data is carried in `expect`, which starts at the leaf data size
// and drops to the item's own offset. With a data size of 1000, item 0 of 100 bytes must sit at
// offset 900, and item 1 of 50 bytes at 850. A gap or an overlap both fail the equality test. The
// sum is taken in 64 bits, so a huge offset plus size cannot wrap round to a matching value. A
// leaf with no items passes.
int check_leaf_layout(const extent_buffer *leaf) {
    uint32_t nritems = btrfs_header_nritems(leaf);
    uint32_t data_size = btrfs_leaf_data_size(leaf->len);
    const char *what = nullptr;
    uint32_t expect = data_size;
    int bad = -1;
    if (btrfs_header_level(leaf) != 0) {
        what = "not a leaf";
    } else if (nritems > btrfs_max_leaf_items(leaf->len)) {
        what = "too many items";
    } else {
        for (uint32_t i = 0; i < nritems; i++) {
            uint64_t off = btrfs_item_offset(leaf, int(i)), end = off + btrfs_item_size(leaf, int(i));
            // Item i ends where item i-1 begins, and its data stays clear of the item records.
            if (end != expect || uint64_t(btrfs_item_nr_offset(int(nritems))) > btrfs_header_size + off) {
                what = "item data out of place";
                bad = int(i);
                break;
            }
            expect = uint32_t(off);
        }
    }
    if (!what) return 0;
    msg_error("corrupt leaf %llu: %s (nritems %u slot %d)", (unsigned long long)leaf->start, what, nritems, bad);
    return -117;
}

// A pointer key repeats the first key of the block below it, so a new first key has to be carried
// upwards. The walk stops after the first ancestor with a slot above 0, because that block's own
// first key did not change, and it also stops above the root, where the path has no node.
void update_low_keys(tree_path *path, const disk_key *key, int level) {
    for (int i = level; i < btrfs_max_level; i++) {
        extent_buffer *t = path->nodes[i];
        if (!t) break;
        int tslot = path->slots[i];
        btrfs_set_node_key(t, key, tslot);
        dirty_extent_buffer(t);
        if (tslot != 0) break;
    }
}

// Room is made for the whole batch at once, but only the first key is searched for. The caller
// must therefore hand over keys that all belong between the same two neighbours. The new data
// areas are left unwritten, and filling them is the caller's work.
int btrfs_insert_empty_items(trans_handle *trans, btrfs_root_handle *root, tree_path *path,
                             const btrfs_item_batch *batch) {
    if (!root->node) lib_bug_on_fail("1", src_ctree, "btrfs_insert_empty_items", 2714, 1);
    uint32_t leaf_data = btrfs_leaf_data_size(root->fs_info->nodesize);
    // Each new item costs its data plus one item record. The sum is kept in 64 bits so that a
    // large batch cannot wrap past the limit test, and the later casts to int rely on that test
    // having passed.
    uint64_t total_size = uint64_t(batch->total_data_size) + uint64_t(btrfs_item_bytes) * uint64_t(batch->nr);
    // Items that no leaf can hold are refused before anything moves.
    if (batch->nr <= 0 || total_size > leaf_data) return -75;
    // Passing the total size as ins_len lets the search split the leaf when it is too full, and
    // cow = 1 makes every block on the path changeable. An exact match comes back as 0, which is
    // an error for an insertion.
    int ret = btrfs_search_slot(trans, root, &batch->keys[0], path, int(total_size), 1);
    if (ret == 0) return -17;
    if (ret < 0) return ret;
    extent_buffer *leaf = path->nodes[0];
    int slot = path->slots[0];
    if (check_leaf_layout(leaf)) return -117;
    int free_space = btrfs_leaf_free_space(leaf);
    if (free_space < int(total_size)) {
        print_leaf(leaf, print_breadth_first);
        fprintf(stderr, "not enough freespace need %u have %d\n", unsigned(total_size), free_space);
        lib_bug_on_fail("1", src_ctree, "btrfs_insert_empty_items", 2734, 1);
    }
    if (slot < 0) lib_bug_on_fail("slot < 0", src_ctree, "btrfs_insert_empty_items", 2738, slot);
    uint32_t nritems = btrfs_header_nritems(leaf);
    if (uint32_t(slot) > nritems) return -117;
    uint32_t data_end = leaf_data_end(leaf);
    uint32_t total_data = batch->total_data_size;
    // Inserting in the middle opens two gaps, one among the records and one in the data. Take a
    // data size of 1000 and items at 900, 850 and 820. For 20 new bytes at slot 1, old_data is 900
    // and data_end is 820. The later items go to offsets 830 and 800, and the 80 bytes from 820
    // move down to 800.
    if (uint32_t(slot) != nritems) {
        uint32_t old_data = btrfs_item_data_end(leaf, slot);
        if (old_data < data_end) {
            print_leaf(leaf, print_breadth_first);
            fprintf(stderr, "slot %d old_data %u data_end %u\n", slot, old_data, data_end);
            lib_bug_on_fail("1", src_ctree, "btrfs_insert_empty_items", 2747, 1);
        }
        // The offsets are lowered while the records still stand at their old slots. Once the
        // records have moved, the same loop would address the wrong ones.
        for (uint32_t i = uint32_t(slot); i < nritems; i++)
            btrfs_set_item_offset(leaf, int(i), btrfs_item_offset(leaf, int(i)) - total_data);
        move_within_extent_buffer(leaf, btrfs_item_nr_offset(slot + batch->nr), btrfs_item_nr_offset(slot),
                                  (nritems - uint32_t(slot)) * btrfs_item_bytes);
        move_within_extent_buffer(leaf, btrfs_header_size + data_end - total_data, btrfs_header_size + data_end,
                                  old_data - data_end);
        // New data is packed downwards from the end of the item that used to hold this slot. In
        // the example above, the new item gets offset 900 - 20 = 880, right above the shifted
        // data. For an append, data_end already is the lowest used offset.
        data_end = old_data;
    }
    for (int i = 0; i < batch->nr; i++) {
        disk_key k;
        cpu_key_to_disk(&k, &batch->keys[i]);
        btrfs_set_item_key(leaf, &k, slot + i);
        data_end -= batch->data_sizes[i];
        btrfs_set_item_offset(leaf, slot + i, data_end);
        btrfs_set_item_size(leaf, slot + i, batch->data_sizes[i]);
    }
    btrfs_set_header_nritems(leaf, nritems + uint32_t(batch->nr));
    dirty_extent_buffer(leaf);
    // A new first item changes the leaf's lowest key, so the pointer keys above it must follow,
    // starting with the parent at level 1.
    if (slot == 0) {
        disk_key k;
        cpu_key_to_disk(&k, &batch->keys[0]);
        update_low_keys(path, &k, 1);
    }
    if (btrfs_leaf_free_space(leaf) < 0) {
        print_leaf(leaf, print_breadth_first);
        lib_bug_on_fail("1", src_ctree, "btrfs_insert_empty_items", 2794, 1);
    }
    return 0;
}

int btrfs_insert_empty_item(trans_handle *trans, btrfs_root_handle *root, tree_path *path, const tree_key *key,
                            uint32_t data_size) {
    // The batch points at the caller's key and at this function's own parameter, which is enough
    // because it is used just for the duration of the call.
    btrfs_item_batch batch = {key, &data_size, data_size, 1};
    return btrfs_insert_empty_items(trans, root, path, &batch);
}

// The path is private to this call, so the caller gets no position back. The bytes are copied in
// after the empty item exists, since its final place in the leaf is known from slots[0] only then.
int btrfs_insert_one_item(trans_handle *trans, btrfs_root_handle *root, const tree_key *key, const void *data,
                          uint32_t data_size) {
    tree_path *path = btrfs_path_alloc();
    if (!path) return -12;
    int ret = btrfs_insert_empty_item(trans, root, path, key, data_size);
    if (ret == 0) {
        extent_buffer *leaf = path->nodes[0];
        copy_to_extent_buffer(leaf, data, btrfs_item_ptr_offset(leaf, path->slots[0]), data_size);
        dirty_extent_buffer(leaf);
    }
    btrfs_path_free(path);
    return ret;
}

// The slot of a changing operation must name an item of a consistent leaf.
static int check_item_slot(const extent_buffer *leaf, int slot, const char *function, unsigned negative_line,
                           unsigned past_end_line) {
    // A bad slot is a caller's mistake and goes to lib_bug_on_fail, while a damaged leaf is
    // reported as -117. The negative test comes first because the next comparison is unsigned. In
    // an empty leaf even slot 0 counts as past the end.
    if (slot < 0) lib_bug_on_fail("slot < 0", src_ctree, function, negative_line, slot);
    if (uint32_t(slot) >= btrfs_header_nritems(leaf)) {
        print_leaf(leaf, print_breadth_first);
        fprintf(stderr, "slot %d too large, nritems %u\n", slot, btrfs_header_nritems(leaf));
        lib_bug_on_fail("slot >= nritems", src_ctree, function, past_end_line, slot);
    }
    return check_leaf_layout(leaf);
}

// The item grows at its tail. Its start and the data of all later items move down by `extra`,
// while its end stays put. An item at 850 with 50 bytes, grown by 10, starts at 840. Its old bytes
// fill 840 to 889, and the 10 bytes from 890 keep stale contents until the caller writes them. The
// leaf must already have the room, as no search or split happens here.
int btrfs_extend_item(tree_path *path, uint32_t extra) {
    extent_buffer *leaf = path->nodes[0];
    int slot = path->slots[0];
    if (btrfs_leaf_free_space(leaf) < int(extra)) {
        print_leaf(leaf, print_breadth_first);
        lib_bug_on_fail("1", src_ctree, "btrfs_extend_item", 2656, 1);
    }
    if (check_item_slot(leaf, slot, "btrfs_extend_item", 2661, 2665)) return -117;
    uint32_t nritems = btrfs_header_nritems(leaf);
    uint32_t data_end = leaf_data_end(leaf);
    uint32_t old_data = btrfs_item_data_end(leaf, slot);
    for (uint32_t i = uint32_t(slot); i < nritems; i++)
        btrfs_set_item_offset(leaf, int(i), btrfs_item_offset(leaf, int(i)) - extra);
    move_within_extent_buffer(leaf, btrfs_header_size + data_end - extra, btrfs_header_size + data_end,
                              old_data - data_end);
    btrfs_set_item_size(leaf, slot, btrfs_item_size(leaf, slot) + extra);
    dirty_extent_buffer(leaf);
    if (btrfs_leaf_free_space(leaf) < 0) {
        print_leaf(leaf, print_breadth_first);
        lib_bug_on_fail("1", src_ctree, "btrfs_extend_item", 2690, 1);
    }
    return 0;
}

// Bytes of an inline file extent item before its data.
constexpr uint32_t file_extent_inline_data_start = 21;
// The type byte is the last of the 21 header bytes, directly before the inline data.
constexpr uint32_t file_extent_off_type = 20;

// With from_end set the item keeps its first new_size bytes and its key. Otherwise the front is
// cut off, and the key's offset advances by the number of bytes removed. Growing is refused with
// -22, and an equal size changes nothing, not even the key.
int btrfs_truncate_item(tree_path *path, uint32_t new_size, int from_end) {
    extent_buffer *leaf = path->nodes[0];
    int slot = path->slots[0];
    if (check_item_slot(leaf, slot, "btrfs_truncate_item", 2576, 2577)) return -117;
    uint32_t old_size = btrfs_item_size(leaf, slot);
    if (old_size == new_size) return 0;
    if (new_size > old_size) return -22;
    uint32_t nritems = btrfs_header_nritems(leaf);
    uint32_t data_end = leaf_data_end(leaf);
    uint32_t old_data_start = btrfs_item_offset(leaf, slot);
    uint32_t size_diff = old_size - new_size;
    for (uint32_t i = uint32_t(slot); i < nritems; i++)
        btrfs_set_item_offset(leaf, int(i), btrfs_item_offset(leaf, int(i)) + size_diff);
    // Keeping the front means that the kept bytes move up together with the data of the later
    // items. An item at 850 cut from 50 to 30 bytes moves to 870, so the move ends at old offset
    // 880 and drops the last 20 bytes.
    if (from_end) {
        move_within_extent_buffer(leaf, btrfs_header_size + data_end + size_diff, btrfs_header_size + data_end,
                                  old_data_start + new_size - data_end);
    } else {
        tree_key key;
        btrfs_item_key_to_cpu(leaf, &key, slot);
        // When the front is cut, the remaining tail already lies in the right place. An inline
        // extent still needs its header, so that is copied to the new start, over the bytes there.
        // This must come before the move below, which shifts the later items' data over the old
        // header.
        if (key.type == btrfs_extent_data_key && old_size >= file_extent_inline_data_start) {
            unsigned long old_ptr = btrfs_header_size + old_data_start;
            // An inline extent keeps its header at the item start.
            if (eb_get_u8(leaf, old_ptr, file_extent_off_type) == 0 && new_size >= file_extent_inline_data_start)
                move_within_extent_buffer(leaf, old_ptr + size_diff, old_ptr, file_extent_inline_data_start);
        }
        move_within_extent_buffer(leaf, btrfs_header_size + data_end + size_diff, btrfs_header_size + data_end,
                                  old_data_start - data_end);
        // The key offset follows the removed front, so an item keyed at 4096 that loses 20 bytes
        // is keyed at 4116. At slot 0 this also changes the lowest key of the leaf.
        key.offset += size_diff;
        disk_key dk;
        cpu_key_to_disk(&dk, &key);
        btrfs_set_item_key(leaf, &dk, slot);
        if (slot == 0) update_low_keys(path, &dk, 1);
    }
    btrfs_set_item_size(leaf, slot, new_size);
    dirty_extent_buffer(leaf);
    if (btrfs_leaf_free_space(leaf) < 0) {
        print_leaf(leaf, print_breadth_first);
        lib_bug_on_fail("1", src_ctree, "btrfs_truncate_item", 2635, 1);
    }
    return 0;
}

// The item is divided in place: the first split_offset bytes stay under the old key, and the rest
// goes under new_key in the next slot. The data total is unchanged, so the leaf needs room for
// just one more item record. new_key must sort between the old key and the following item, which
// is not tested here.
int btrfs_split_item(trans_handle *trans, btrfs_root_handle *root, tree_path *path, const tree_key *new_key,
                     uint32_t split_offset) {
    extent_buffer *leaf = path->nodes[0];
    // Without room for a record the leaf has to be split, which adds a pointer to its parent. The
    // path is therefore released and searched again with split_search set, so that nearly full
    // nodes are split on the way down. An ins_len of 0 keeps the search itself from splitting the
    // leaf.
    if (btrfs_leaf_free_space(leaf) < int(btrfs_item_bytes)) {
        tree_key orig_key;
        btrfs_item_key_to_cpu(leaf, &orig_key, path->slots[0]);
        uint32_t item_size = btrfs_item_size(leaf, path->slots[0]);
        btrfs_path_release(path);
        path->split_search = 1;
        int ret = btrfs_search_slot(trans, root, &orig_key, path, 0, 1);
        path->split_search = 0;
        if (ret < 0) {
            btrfs_path_release(path);
            return ret;
        }
        // The path was given up for a moment, so the item is identified again by key and size. If
        // either no longer matches, the split offset may be meaningless, and the caller gets -11
        // with the path released.
        if (ret > 0 || item_size != btrfs_item_size(path->nodes[0], path->slots[0])) {
            btrfs_path_release(path);
            return -11;
        }
        ret = split_leaf(trans, root, &orig_key, path, 0, 0);
        if (ret) {
            btrfs_path_release(path);
            return ret;
        }
        if (btrfs_leaf_free_space(path->nodes[0]) < int(btrfs_item_bytes))
            lib_bug_on_fail("btrfs_leaf_free_space(leaf) < sizeof(struct btrfs_item)", src_ctree, "btrfs_split_item",
                            2487, 1);
    }
    // The new search and the leaf split can leave the path on another block or slot, so both are
    // read afresh.
    leaf = path->nodes[0];
    int slot = path->slots[0];
    if (check_item_slot(leaf, slot, "btrfs_split_item", 145, 149)) return -117;
    uint32_t orig_offset = btrfs_item_offset(leaf, slot);
    uint32_t item_size = btrfs_item_size(leaf, slot);
    // A split offset equal to the item size is allowed and gives an empty second item, just as 0
    // gives an empty first one.
    if (split_offset > item_size) return -22;
    // At least one byte is requested because malloc(0) may return null, which would be taken for
    // lack of memory.
    uint8_t *buf = static_cast<uint8_t *>(malloc(item_size ? item_size : 1));
    if (!buf) {
        btrfs_path_release(path);
        return -12;
    }
    copy_from_extent_buffer(leaf, buf, btrfs_item_ptr_offset(leaf, slot), item_size);
    uint32_t nritems = btrfs_header_nritems(leaf);
    int new_slot = slot + 1;
    if (uint32_t(new_slot) != nritems)
        move_within_extent_buffer(leaf, btrfs_item_nr_offset(new_slot + 1), btrfs_item_nr_offset(new_slot),
                                  (nritems - uint32_t(new_slot)) * btrfs_item_bytes);
    disk_key dk;
    cpu_key_to_disk(&dk, new_key);
    btrfs_set_item_key(leaf, &dk, new_slot);
    // Later slots lie lower in the data area, so the second half takes the old start. An item at
    // 850 with 50 bytes, split at 20, becomes slot at 880 with 20 bytes and new_slot at 850 with
    // 30. The halves change places within the same bytes, which is why the contents were saved in
    // buf first. The copies below depend on these new offsets.
    btrfs_set_item_offset(leaf, new_slot, orig_offset);
    btrfs_set_item_size(leaf, new_slot, item_size - split_offset);
    btrfs_set_item_offset(leaf, slot, orig_offset + item_size - split_offset);
    btrfs_set_item_size(leaf, slot, split_offset);
    btrfs_set_header_nritems(leaf, nritems + 1);
    copy_to_extent_buffer(leaf, buf, btrfs_item_ptr_offset(leaf, slot), split_offset);
    copy_to_extent_buffer(leaf, buf + split_offset, btrfs_item_ptr_offset(leaf, new_slot), item_size - split_offset);
    dirty_extent_buffer(leaf);
    free(buf);
    if (btrfs_leaf_free_space(leaf) < 0) {
        print_leaf(leaf, print_breadth_first);
        lib_bug_on_fail("1", src_ctree, "btrfs_split_item", 2541, 1);
    }
    return 0;
}

// The new key must sort strictly between the neighbours in this leaf, so that binary search keeps
// working. An equal key is rejected as well, since keys in a tree are unique.
void btrfs_set_item_key_safe(btrfs_fs_handle *, tree_path *path, const tree_key *new_key) {
    extent_buffer *eb = path->nodes[0];
    int slot = path->slots[0];
    disk_key dk;
    if (slot > 0) {
        btrfs_item_key(eb, &dk, slot - 1);
        if (btrfs_comp_keys(&dk, new_key) >= 0)
            lib_bug_on_fail("btrfs_comp_keys(&disk_key, new_key) >= 0", src_ctree, "btrfs_set_item_key_safe", 1521,
                            1);
    }
    // The count is cast to int before 1 is taken off, so an empty leaf gives -1 and not a huge
    // unsigned number.
    if (slot < int(btrfs_header_nritems(eb)) - 1) {
        btrfs_item_key(eb, &dk, slot + 1);
        if (btrfs_comp_keys(&dk, new_key) <= 0)
            lib_bug_on_fail("btrfs_comp_keys(&disk_key, new_key) <= 0", src_ctree, "btrfs_set_item_key_safe", 1525,
                            1);
    }
    cpu_key_to_disk(&dk, new_key);
    btrfs_set_item_key(eb, &dk, slot);
    dirty_extent_buffer(eb);
    if (slot == 0) update_low_keys(path, &dk, 1);
}

// The later pointers close the gap, and the block the pointer led to is not touched or freed here.
// The caller does that.
void btrfs_del_ptr(btrfs_root_handle *root, tree_path *path, int level, int slot) {
    extent_buffer *parent = path->nodes[level];
    uint32_t nritems = btrfs_header_nritems(parent);
    if (slot < int(nritems) - 1)
        move_within_extent_buffer(parent, btrfs_key_ptr_offset(slot), btrfs_key_ptr_offset(slot + 1),
                                  btrfs_key_ptr_bytes * (nritems - uint32_t(slot) - 1));
    nritems--;
    btrfs_set_header_nritems(parent, nritems);
    // When the root node loses its last pointer, the block itself is kept and turned into a leaf
    // by setting its level to 0. This is expected just for a root directly above the leaves.
    if (nritems == 0 && parent == root->node) {
        if (btrfs_header_level(root->node) != 1)
            lib_bug_on_fail("btrfs_header_level(root->node) != 1", src_ctree, "btrfs_del_ptr", 2854, 1);
        // The tree is now one empty leaf.
        btrfs_set_header_level(root->node, 0);
    } else if (slot == 0) {
        // After the move the former second pointer is first, so its key becomes the lowest of this
        // node and is passed on from the next level up.
        disk_key dk;
        btrfs_node_key(parent, &dk, 0);
        update_low_keys(path, &dk, level + 1);
    }
    dirty_extent_buffer(parent);
}

// The pointer is removed by position, through slots[1], and not by looking for the leaf. The path
// must therefore point at this leaf's entry in its parent. The leaf's address and length are read
// after that, so the caller must still hold a reference.
int btrfs_del_leaf(trans_handle *trans, btrfs_root_handle *root, tree_path *path, extent_buffer *leaf) {
    if (btrfs_header_generation(leaf) != trans->transid)
        lib_warn_on_fail("btrfs_header_generation(leaf) != trans->transid", src_ctree, "btrfs_del_leaf", 2885);
    btrfs_del_ptr(root, path, 1, path->slots[1]);
    // The length is made signed before it is negated, so that the used count really goes down.
    root_add_used(root, -int64_t(leaf->len));
    return btrfs_free_extent(trans, leaf->start, leaf->len, 0, root->objectid, 0, 0);
}

int btrfs_del_items(trans_handle *trans, btrfs_root_handle *root, tree_path *path, int slot, int nr) {
    extent_buffer *leaf = path->nodes[0];
    if (check_leaf_layout(leaf)) return -117;
    uint32_t nritems = btrfs_header_nritems(leaf);
    if (slot < 0 || nr <= 0 || uint32_t(slot) + uint32_t(nr) > nritems) return -22;
    int ret = 0;
    // The data of consecutive items is contiguous, so one size covers the whole range. With items
    // at 900, 850, 820 and 800, deleting slots 1 and 2 gives last_off 820 and dsize 900 - 820 =
    // 80. The 20 bytes at 800 then move up to 880. If the range reaches the last item, lowering
    // the count is enough.
    uint32_t last_off = btrfs_item_offset(leaf, slot + nr - 1);
    uint32_t dsize = btrfs_item_data_end(leaf, slot) - last_off;
    if (uint32_t(slot + nr) != nritems) {
        uint32_t data_end = leaf_data_end(leaf);
        move_within_extent_buffer(leaf, btrfs_header_size + data_end + dsize, btrfs_header_size + data_end,
                                  last_off - data_end);
        for (uint32_t i = uint32_t(slot + nr); i < nritems; i++)
            btrfs_set_item_offset(leaf, int(i), btrfs_item_offset(leaf, int(i)) + dsize);
        move_within_extent_buffer(leaf, btrfs_item_nr_offset(slot), btrfs_item_nr_offset(slot + nr),
                                  btrfs_item_bytes * (nritems - uint32_t(slot) - uint32_t(nr)));
    }
    nritems -= uint32_t(nr);
    btrfs_set_header_nritems(leaf, nritems);
    // An empty root leaf stays as the empty tree. Any other empty leaf is taken out of the dirty
    // state, as its contents no longer matter, and is then unlinked and freed.
    if (nritems == 0) {
        if (leaf == root->node) {
            btrfs_set_header_level(leaf, 0);
            dirty_extent_buffer(leaf);
        } else {
            undirty_extent_buffer(trans, leaf);
            ret = btrfs_del_leaf(trans, root, path, leaf);
        }
        return ret;
    }
    if (slot == 0) {
        disk_key dk;
        btrfs_item_key(leaf, &dk, 0);
        update_low_keys(path, &dk, 1);
    }
    int used = leaf_space_used(leaf, 0, int(nritems));
    // Merging is tried below a quarter of the data area, records included. With 16000 bytes, a
    // leaf that uses 4000 or more is left alone.
    if (used >= int(btrfs_leaf_data_size(leaf->len) / 4)) {
        dirty_extent_buffer(leaf);
        return 0;
    }
    // A sparse leaf gives its items to its neighbours; the path may move, so
    // hold the leaf and remember where it hangs for a removal below.
    int parent_slot = path->slots[1];
    // Pushing items away can make the path drop its reference to this leaf, while the code below
    // still reads its header and may free its extent. The extra reference keeps it valid until the
    // end.
    leaf->refs++;
    // A result of -28 means the neighbour had no room, which is no failure because the sparse leaf
    // may simply stay. Other errors are kept for the return value. The right neighbour is tried
    // just when the path is still on this leaf and items remain in it.
    int wret = push_leaf_left(trans, root, path, 1, 1);
    if (wret < 0 && wret != -28) ret = wret;
    if (path->nodes[0] == leaf && btrfs_header_nritems(leaf)) {
        wret = push_leaf_right(trans, root, path, 1, 1);
        if (wret < 0 && wret != -28) ret = wret;
    }
    if (btrfs_header_nritems(leaf) == 0) {
        // A push may have moved the path to a neighbour, so the remembered slot is put back.
        // Otherwise btrfs_del_leaf would remove the pointer of the wrong leaf.
        path->slots[1] = parent_slot;
        undirty_extent_buffer(trans, leaf);
        wret = btrfs_del_leaf(trans, root, path, leaf);
        if (wret) ret = wret;
    } else if (path->nodes[0] == leaf) {
        dirty_extent_buffer(leaf);
    }
    put_extent_buffer(leaf);
    return ret;
}

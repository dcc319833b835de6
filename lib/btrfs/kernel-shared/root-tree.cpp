// Root item look-up in the root tree.
#include "root-tree.h"

#include <cstring>

#include "../base/endian.h"
#include "../base/messages.h"
#include "accessors.h"
#include "ctree-items.h"
#include "ctree-search.h"
#include "ctree.h"
#include "fs-handle.h"
#include "messages.h"
#include "transaction.h"

// Reads, finds, writes and deletes root items in the root tree, and adds root reference items.
// Look-ups copy the leaf data into a caller's fixed-size record, which the small getters then
// decode by byte offset. The functions that change an existing item search for its key with a
// path, edit the leaf the path points to and free the path before they return. Both ways of
// storing a root item first copy generation into generation_v2 in the caller's own buffer.
void read_root_item(const extent_buffer *leaf, int slot, uint8_t *item) {
    // An item shorter than the record leaves its tail zero: a 239-byte one fills bytes 0..238, so
    // generation_v2 and the uuid read as 0.
    memset(item, 0, btrfs_root_item_size);
    uint32_t size = btrfs_item_size(leaf, slot);
    // A longer item is cut to the record size, so the caller's buffer is not overrun.
    if (size > btrfs_root_item_size) size = btrfs_root_item_size;
    copy_from_extent_buffer(leaf, item, btrfs_item_ptr_offset(leaf, slot), size);
}

uint64_t root_item_bytenr(const uint8_t *item) { return get_le64(item + root_item_off_bytenr); }
uint64_t root_item_generation(const uint8_t *item) { return get_le64(item + root_item_off_generation); }
uint8_t root_item_level(const uint8_t *item) { return item[root_item_off_level]; }
uint32_t root_item_refs(const uint8_t *item) { return get_le32(item + root_item_off_refs); }

int btrfs_find_last_root(btrfs_root_handle *tree_root, uint64_t objectid, uint8_t *item, tree_key *key) {
    tree_path *path = btrfs_path_alloc();
    if (!path) return -12;
    // The largest offset sorts after every real root item of this tree, so the search misses and
    // stops just past the last one. With items (5, 132, 0) and (5, 132, 7) the slot before it
    // holds offset 7.
    tree_key search = {objectid, btrfs_root_item_key, ~uint64_t(0)};
    int ret = btrfs_search_slot(nullptr, tree_root, &search, path, 0, 0);
    if (ret < 0) goto out;
    if (ret == 0) lib_bug_on_fail("ret == 0", src_root_tree, __func__, 56, 1);
    ret = -2;
    if (path->slots[0] == 0) goto out;
    {
        extent_buffer *leaf = path->nodes[0];
        int slot = path->slots[0] - 1;
        tree_key found;
        btrfs_item_key_to_cpu(leaf, &found, slot);
        // The preceding item may belong to another tree or have another type; then this tree has
        // no root item and -2 stands.
        if (found.objectid != objectid || found.type != btrfs_root_item_key) goto out;
        read_root_item(leaf, slot, item);
        if (key) *key = found;
        ret = 0;
    }
out:
    btrfs_path_free(path);
    return ret;
}

int btrfs_write_root_item(trans_handle *trans, btrfs_root_handle *tree_root, const tree_key *key, uint8_t *item) {
    tree_path *path = btrfs_path_alloc();
    if (!path) return -12;
    int ret = btrfs_search_slot(trans, tree_root, key, path, 0, 1);
    if (ret > 0) {
        msg_fs(tree_root->fs_info, "unable to find root key (%llu %u %llu) in tree %llu",
               (unsigned long long)key->objectid, key->type, (unsigned long long)key->offset,
               (unsigned long long)tree_root->objectid);
        ret = -117;
    }
    if (!ret && btrfs_item_size(path->nodes[0], path->slots[0]) < btrfs_root_item_size) {
        // An item of older software is replaced by a full-size one.
        btrfs_path_release(path);
        // The second search passes -1 to prepare a deletion. The item is then removed and inserted
        // again under the same key, which leaves the path at the new slot, so the copy below
        // serves both cases.
        ret = btrfs_search_slot(trans, tree_root, key, path, -1, 1);
        if (ret > 0) ret = -117;
        if (!ret) ret = btrfs_del_items(trans, tree_root, path, path->slots[0], 1);
        btrfs_path_release(path);
        if (!ret) ret = btrfs_insert_empty_item(trans, tree_root, path, key, btrfs_root_item_size);
    }
    if (!ret) {
        put_le64(item + root_item_off_generation_v2, get_le64(item + root_item_off_generation));
        extent_buffer *leaf = path->nodes[0];
        copy_to_extent_buffer(leaf, item, btrfs_item_ptr_offset(leaf, path->slots[0]), btrfs_root_item_size);
        dirty_extent_buffer(leaf);
    }
    if (ret) btrfs_mark_transaction_aborted(trans, ret);
    btrfs_path_free(path);
    return ret;
}

// Inserts a new item; an error is returned to the caller without aborting the transaction here.
int btrfs_add_root_item(trans_handle *trans, btrfs_root_handle *tree_root, const tree_key *key, uint8_t *item) {
    put_le64(item + root_item_off_generation_v2, get_le64(item + root_item_off_generation));
    return btrfs_insert_one_item(trans, tree_root, key, item, btrfs_root_item_size);
}

int btrfs_remove_root_item(trans_handle *trans, btrfs_root_handle *tree_root, const tree_key *key) {
    tree_path *path = btrfs_path_alloc();
    if (!path) return -12;
    int ret = btrfs_search_slot(trans, tree_root, key, path, -1, 1);
    // A missing key gives -2 here, not the -117 of btrfs_write_root_item.
    if (ret > 0) ret = -2;
    if (!ret) ret = btrfs_del_items(trans, tree_root, path, path->slots[0], 1);
    btrfs_path_free(path);
    return ret;
}

int btrfs_add_root_ref(trans_handle *trans, btrfs_root_handle *tree_root, uint64_t root_id, uint8_t type,
                       uint64_t ref_id, uint64_t dirid, uint64_t sequence, const char *name, uint16_t name_len) {
    tree_path *path = btrfs_path_alloc();
    if (!path) return -12;
    tree_key key = {root_id, type, ref_id};
    // The name follows the 18-byte header without a terminator: a four-letter name makes a 22-byte
    // item.
    int ret = btrfs_insert_empty_item(trans, tree_root, path, &key, root_ref_size + name_len);
    if (!ret) {
        extent_buffer *leaf = path->nodes[0];
        unsigned long ptr = btrfs_item_ptr_offset(leaf, path->slots[0]);
        eb_set_u64(leaf, ptr, root_ref_off_dirid, dirid);
        eb_set_u64(leaf, ptr, root_ref_off_sequence, sequence);
        eb_set_u16(leaf, ptr, root_ref_off_name_len, name_len);
        copy_to_extent_buffer(leaf, name, ptr + root_ref_size, name_len);
        dirty_extent_buffer(leaf);
    }
    btrfs_path_free(path);
    return ret;
}

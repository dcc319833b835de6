// Root item look-up in the root tree.
#include "root-tree.h"

#include <cstring>

#include "../common/endian.h"
#include "../common/messages.h"
#include "accessors.h"
#include "ctree-search.h"
#include "ctree.h"
#include "fs-handle.h"
#include "messages.h"

void read_root_item(const extent_buffer *leaf, int slot, uint8_t *item) {
    memset(item, 0, btrfs_root_item_size);
    uint32_t size = btrfs_item_size(leaf, slot);
    if (size > btrfs_root_item_size) size = btrfs_root_item_size;
    copy_from_extent_buffer(leaf, item, btrfs_item_ptr_offset(leaf, slot), size);
}

uint64_t root_item_bytenr(const uint8_t *item) { return get_le64(item + root_item_off_bytenr); }
uint64_t root_item_generation(const uint8_t *item) { return get_le64(item + root_item_off_generation); }
uint8_t root_item_level(const uint8_t *item) { return item[root_item_off_level]; }

int btrfs_find_last_root(btrfs_root_handle *tree_root, uint64_t objectid, uint8_t *item, tree_key *key) {
    tree_path *path = btrfs_path_alloc();
    if (!path) return -12;
    tree_key search = {objectid, btrfs_root_item_key, ~uint64_t(0)};
    int ret = btrfs_search_slot(nullptr, tree_root, &search, path, 0, 0);
    if (ret < 0) goto out;
    if (ret == 0) lib_bug_on_fail("ret == 0", src_root_tree, __func__, __LINE__, 1);
    ret = -2;
    if (path->slots[0] == 0) goto out;
    {
        extent_buffer *leaf = path->nodes[0];
        int slot = path->slots[0] - 1;
        tree_key found;
        btrfs_item_key_to_cpu(leaf, &found, slot);
        if (found.objectid != objectid || found.type != btrfs_root_item_key) goto out;
        read_root_item(leaf, slot, item);
        if (key) *key = found;
        ret = 0;
    }
out:
    btrfs_path_free(path);
    return ret;
}

// Removal of the data checksums of a byte range. Each pass finds the last
// checksum item starting before the end of the range and deletes it, cuts
// its front or back, or splits it when the range lies inside it.
#include "file-item.h"

#include "../common/messages.h"
#include "accessors.h"
#include "ctree-items.h"
#include "ctree-search.h"
#include "ctree.h"
#include "extent_io.h"
#include "fs-handle.h"
#include "messages.h"

// Cuts the checksums of [bytenr, end) off the item at the path.
static int truncate_one_csum(tree_path *path, const tree_key *key, uint64_t bytenr, uint64_t end, uint32_t csum_size,
                             uint32_t sectorsize) {
    extent_buffer *leaf = path->nodes[0];
    uint64_t csum_end = key->offset + uint64_t(btrfs_item_size(leaf, path->slots[0]) / csum_size) * sectorsize;
    if (key->offset < bytenr && csum_end <= end) {
        // The item reaches into the range from before: keep its front.
        return btrfs_truncate_item(path, uint32_t((bytenr - key->offset) / sectorsize * csum_size), 1);
    }
    if (key->offset >= bytenr && csum_end > end && end > key->offset) {
        // The item reaches out of the range at the back: keep its tail.
        int ret = btrfs_truncate_item(path, uint32_t((csum_end - end) / sectorsize * csum_size), 0);
        if (ret) return ret;
        // Truncating from the front raised the key offset by the removed bytes;
        // the item now starts at the range end.
        tree_key k = *key;
        k.offset = end;
        btrfs_set_item_key_safe(leaf->fs_info, path, &k);
        return 0;
    }
    lib_bug_on_fail("1", src_file_item, "truncate_one_csum", __LINE__, 1);
}

int btrfs_del_csums(trans_handle *trans, btrfs_root_handle *csum_root, uint64_t bytenr, uint64_t len) {
    if (!csum_root || !len) return 0;
    btrfs_fs_handle *fs = csum_root->fs_info;
    uint32_t csum_size = fs->csum_size, sectorsize = fs->sectorsize;
    uint64_t end = bytenr + len;
    tree_path *path = btrfs_path_alloc();
    if (!path) return -12;
    int ret = 0;
    while (true) {
        tree_key key = {btrfs_extent_csum_objectid_value, btrfs_extent_csum_key, end - 1};
        ret = btrfs_search_slot(trans, csum_root, &key, path, -1, 1);
        if (ret > 0) {
            if (path->slots[0] == 0) break;
            path->slots[0]--;
        } else if (ret < 0) {
            break;
        }
        extent_buffer *leaf = path->nodes[0];
        btrfs_item_key_to_cpu(leaf, &key, path->slots[0]);
        if (key.objectid != btrfs_extent_csum_objectid_value || key.type != btrfs_extent_csum_key || key.offset >= end)
            break;
        uint64_t csum_end = key.offset + uint64_t(btrfs_item_size(leaf, path->slots[0]) / csum_size) * sectorsize;
        if (csum_end <= bytenr) break;
        if (key.offset >= bytenr && csum_end <= end) {
            ret = btrfs_del_items(trans, csum_root, path, path->slots[0], 1);
            if (ret) break;
            if (key.offset == bytenr) {
                btrfs_path_release(path);
                break;
            }
        } else if (key.offset < bytenr && csum_end > end) {
            // The range lies inside the item: clear it, split the item at
            // its start, and the next pass cuts the front of the second half.
            unsigned long ptr = btrfs_item_ptr_offset(leaf, path->slots[0]);
            uint64_t first = (bytenr - key.offset) / sectorsize;
            fill_extent_buffer(leaf, 0, ptr + first * csum_size, (len / sectorsize) * csum_size);
            tree_key new_key = key;
            new_key.offset = bytenr;
            ret = btrfs_split_item(trans, csum_root, path, &new_key, uint32_t(first * csum_size));
            if (ret && ret != -11) break;
            ret = 0;
        } else {
            ret = truncate_one_csum(path, &key, bytenr, end, csum_size, sectorsize);
            if (ret) break;
            if (key.offset < bytenr) {
                btrfs_path_release(path);
                break;
            }
        }
        btrfs_path_release(path);
    }
    btrfs_path_free(path);
    return ret > 0 ? 0 : ret;
}

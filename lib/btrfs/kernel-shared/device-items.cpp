// Inserting and rewriting DEV_ITEMs (see device-items.h).
#include "device-items.h"

#include <cstring>

#include "../base/endian.h"
#include "../base/messages.h"
#include "accessors.h"
#include "ctree-items.h"
#include "ctree-search.h"
#include "ctree.h"
#include "devices.h"
#include "fs-handle.h"
#include "messages.h"
#include "super.h"
#include "transaction.h"

// The id after the highest DEV_ITEM, or 1 when there is none.
static int find_next_devid(btrfs_fs_handle *fs, uint64_t *devid) {
    // The search aims past every possible devid with the offset set to all ones, then steps back
    // to the nearest earlier DEV_ITEM. With members 1, 2 and 5 the result is 6: gaps left by
    // removed devices are not filled.
    tree_path *path = btrfs_path_alloc();
    if (!path) return -12;
    tree_key key = {btrfs_dev_items_objectid, btrfs_dev_item_key, ~uint64_t(0)};
    int ret = btrfs_search_slot(nullptr, fs->chunk_root, &key, path, 0, 0);
    // An exact hit would mean a device with the id 2^64-1, after which adding one would wrap to 0.
    if (ret == 0) lib_bug_on_fail("ret == 0", src_volumes, "find_next_devid", 1112, 0);
    if (ret > 0) {
        ret = btrfs_step_back_to_type(fs->chunk_root, path, btrfs_dev_items_objectid, btrfs_dev_item_key);
        *devid = 1;
        if (ret == 0) {
            tree_key found;
            btrfs_item_key_to_cpu(path->nodes[0], &found, path->slots[0]);
            if (found.objectid == btrfs_dev_items_objectid) *devid = found.offset + 1;
        }
        // A positive result from the step back means that no DEV_ITEM exists, which is no error
        // here: the caller gets 0 and the id 1.
        ret = ret < 0 ? ret : 0;
    }
    btrfs_path_free(path);
    return ret;
}

// The caller must have checked that the item holds btrfs_dev_item_size bytes, and must mark the
// leaf dirty afterwards. The uuid and fsid in the item are not touched.
static void write_dev_fields(extent_buffer *leaf, unsigned long item, const btrfs_dev *dev) {
    eb_set_u64(leaf, item, dev_item_off_devid, dev->devid);
    eb_set_u64(leaf, item, dev_item_off_type, dev->type);
    eb_set_u32(leaf, item, dev_item_off_io_align, dev->io_align);
    eb_set_u32(leaf, item, dev_item_off_io_width, dev->io_width);
    eb_set_u32(leaf, item, dev_item_off_sector_size, dev->sector_size);
    eb_set_u64(leaf, item, dev_item_off_total_bytes, dev->total_bytes);
    eb_set_u64(leaf, item, dev_item_off_bytes_used, dev->bytes_used);
}

int insert_device_item(trans_handle *trans, btrfs_fs_handle *fs, btrfs_dev *dev) {
    uint64_t devid = 0;
    int ret = find_next_devid(fs, &devid);
    if (ret) return ret;
    uint8_t item[btrfs_dev_item_size] = {};
    put_dev_item_fields(item, dev, devid);
    memcpy(item + dev_item_off_fsid, fs->device_list->metadata_uuid, 16);
    tree_key key = {btrfs_dev_items_objectid, btrfs_dev_item_key, devid};
    ret = btrfs_insert_one_item(trans, fs->chunk_root, &key, item, btrfs_dev_item_size);
    if (ret) return ret;
    // The device takes its id, and the list its bytes, only after the DEV_ITEM is in the chunk
    // tree, so a failed insertion leaves both as they were.
    dev->devid = devid;
    fs->device_list->total_rw_bytes += dev->total_bytes;
    uint8_t stats[dev_stats_values * 8] = {};
    tree_key stats_key = {0, btrfs_persistent_item_key, devid};
    return btrfs_insert_one_item(trans, fs->dev_root, &stats_key, stats, sizeof stats);
}

int update_device_item(trans_handle *trans, btrfs_dev *dev) {
    btrfs_fs_handle *fs = trans->fs_info;
    tree_path *path = btrfs_path_alloc();
    if (!path) return -12;
    tree_key key = {btrfs_dev_items_objectid, btrfs_dev_item_key, dev->devid};
    // The last argument asks for a copy-on-write search, so the leaf found belongs to this
    // transaction and may be changed; the 0 before it reserves no room, since the item keeps its
    // size.
    int ret = btrfs_search_slot(trans, fs->chunk_root, &key, path, 0, 1);
    if (ret > 0) ret = -2;
    if (ret == 0) {
        extent_buffer *leaf = path->nodes[0];
        // The fields are written at fixed offsets, so in a shorter item they would run into
        // neighbouring data of the leaf.
        if (btrfs_item_size(leaf, path->slots[0]) < btrfs_dev_item_size) {
            msg_error("device item of devid %llu too small: %u", (unsigned long long)dev->devid,
                      btrfs_item_size(leaf, path->slots[0]));
            ret = -117;
        } else {
            write_dev_fields(leaf, btrfs_item_ptr_offset(leaf, path->slots[0]), dev);
            dirty_extent_buffer(leaf);
        }
    }
    btrfs_path_free(path);
    return ret;
}

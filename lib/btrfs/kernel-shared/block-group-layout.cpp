// Block-group layout, deletion and the conversion step (see
// block-group-layout.h). A deleted group's range stays pinned while its
// pieces go, so nothing can be allocated in it half-way; its pinned bytes
// leave the accounting with the group, as no group holds them afterwards.
#include "block-group-layout.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "../base/endian.h"
#include "../base/messages.h"
#include "accessors.h"
#include "block-groups.h"
#include "chunk-map.h"
#include "ctree-items.h"
#include "ctree-search.h"
#include "ctree.h"
#include "device-items.h"
#include "devices.h"
#include "extent-io-tree.h"
#include "free-space-cache.h"
#include "free-space-tree.h"
#include "fs-handle.h"
#include "messages.h"
#include "raid-profiles.h"
#include "super.h"
#include "transaction.h"

namespace {

constexpr uint64_t mib = uint64_t(1) << 20;

// Groups are ordered by start alone, so two records with the same start compare as equal whatever
// their lengths. A new group that starts lower than the one in the tree gives -1.
int compare_groups(const rbtree_node *tree_node, const void *other) {
    const block_group *t = rbtree_entry(const_cast<rbtree_node *>(tree_node), block_group, rb_node);
    // The new node is handed over, not its record.
    const block_group *o = rbtree_entry(static_cast<const rbtree_node *>(other), block_group, rb_node);
    if (o->start == t->start) return 0;
    return o->start < t->start ? -1 : 1;
}

// Makes the in-memory record only; the item follows in btrfs_make_block_groups. calloc leaves used
// and the pinned count at zero, which suits a group nothing has been allocated from yet.
void add_layout_group(btrfs_fs_handle *fs, uint64_t start, uint64_t length, uint64_t flags) {
    block_group *bg = static_cast<block_group *>(calloc(1, sizeof *bg));
    if (!bg) lib_bug_on_fail("!cache", src_extent_tree, "btrfs_make_block_groups", 45, 1);
    bg->start = start;
    bg->length = length;
    bg->flags = flags;
    bg->root_instance = btrfs_first_chunk_tree_objectid;
    list_init(&bg->dirty);
    // Adds the length to the totals of the group's type and points bg->sinfo at them.
    // update_block_group and adjust_pinned_ranges go through that pointer, so it must be set
    // before the group takes part in any accounting.
    int ret = account_space_info(fs, flags, length, 0, &bg->sinfo);
    if (ret) lib_bug_on_fail("ret", src_extent_tree, "btrfs_make_block_groups", 52, ret);
    set_free_space_thresholds(fs, bg);
    if (rbtree_insert_by(&fs->block_group_cache, &bg->rb_node, compare_groups)) free(bg);
}

// The chunk item's stripes (devid, device offset) and type.
int read_chunk_stripes(btrfs_fs_handle *fs, uint64_t bytenr, uint64_t *type,
                       std::vector<std::pair<uint64_t, uint64_t>> *stripes) {
    tree_path *path = btrfs_path_alloc();
    if (!path) return -12;
    tree_key key = {btrfs_first_chunk_tree_objectid, btrfs_chunk_item_key, bytenr};
    // A null transaction and cow 0 make this a plain lookup. A positive result means the exact key
    // is absent, which becomes -2.
    int ret = btrfs_search_slot(nullptr, fs->chunk_root, &key, path, 0, 0);
    if (ret > 0) ret = -2;
    if (!ret) {
        extent_buffer *leaf = path->nodes[0];
        unsigned long c = btrfs_item_ptr_offset(leaf, path->slots[0]);
        uint32_t size = btrfs_item_size(leaf, path->slots[0]);
        // The stripe count sits at byte 44 and is read only when the item is long enough to hold
        // it; a shorter item counts as 0 stripes and ends in the -117 branch.
        uint16_t n = size >= chunk_item_base_size ? eb_get_u16(leaf, c, 44) : 0;
        // The stripes read must lie inside the item.
        if (size < chunk_item_size(n) || !n) {
            msg_error("chunk item at %llu holds %u bytes for %u stripes", (unsigned long long)bytenr, size, n);
            ret = -117;
        } else {
            *type = eb_get_u64(leaf, c, 24);
            for (uint32_t i = 0; i < n; i++) {
                // Stripe i begins where an item of i stripes would end. With the format's 48-byte
                // head and 32-byte stripes, stripe 2 begins at byte 112.
                unsigned long s = c + chunk_item_size(i);
                stripes->push_back({eb_get_u64(leaf, s, 0), eb_get_u64(leaf, s, 8)});
            }
        }
    }
    btrfs_path_free(path);
    return ret;
}

int delete_key(trans_handle *trans, btrfs_root_handle *root, const tree_key &key) {
    tree_path *path = btrfs_path_alloc();
    if (!path) return -12;
    // The -1 announces a deletion, so the search can rebalance nodes on the way down, and cow 1
    // makes the blocks writable. An absent key is an error here (-2), not a deletion already done.
    int ret = btrfs_search_slot(trans, root, &key, path, -1, 1);
    if (ret > 0) ret = -2;
    if (!ret) ret = btrfs_del_items(trans, root, path, path->slots[0], 1);
    btrfs_path_free(path);
    return ret;
}

// Removes the chunk's entry from the super block's system chunk array.
int remove_system_chunk_entry(btrfs_fs_handle *fs, uint64_t bytenr) {
    uint8_t *sb = fs->super_block_copy;
    uint8_t *array = sb + sb_off_sys_chunk_array;
    uint32_t size = sb_u32(sb, sb_off_sys_array_size);
    // The size comes from the super block, so it is bounded before the array is walked.
    if (size > btrfs_system_chunk_array_size) return -5;
    uint32_t cur = 0;
    while (cur < size) {
        // The array is a packed run of key and chunk item pairs without an index, so each length
        // must be worked out to reach the next pair. The key and the fixed part must fit in what
        // is left before the stripe count is read. Comparing with size - cur, which is positive
        // inside the loop, avoids a sum that could overflow.
        if (size - cur < btrfs_disk_key_size + chunk_item_base_size) return -5;
        disk_key dk;
        memcpy(dk.bytes, array + cur, btrfs_disk_key_size);
        tree_key key;
        disk_key_to_cpu(&key, &dk);
        if (key.type != btrfs_chunk_item_key) return -5;
        uint16_t n = get_le16(array + cur + btrfs_disk_key_size + 44);
        uint32_t len = btrfs_disk_key_size + chunk_item_size(n);
        if (len > size - cur) return -5;
        if (key.offset == bytenr) {
            // Closes the gap and zeroes the freed tail. With a 97-byte entry (one stripe) before a
            // 129-byte one (two stripes), size is 226; removing the first moves 129 bytes to the
            // front, clears bytes 129 to 225 and stores 129 as the new size.
            memmove(array + cur, array + cur + len, size - cur - len);
            memset(array + size - len, 0, len);
            put_le32(sb + sb_off_sys_array_size, size - len);
            return 0;
        }
        cur += len;
    }
    return -2;
}

// Unlinks and frees the group; its pinned bytes leave the accounting.
int drop_group_record(trans_handle *trans, block_group *bg) {
    btrfs_fs_handle *fs = trans->fs_info;
    space_info *s = bg->sinfo;
    rbtree_erase(&bg->rb_node, &fs->block_group_cache);
    list_del_init(&bg->dirty);
    // The transaction's hint is a bare pointer to a group and would dangle once the record is
    // freed.
    if (trans->block_group_hint == bg) trans->block_group_hint = nullptr;
    clear_excluded_ranges(fs, bg);
    __clear_extent_bit(&fs->free_space_cache, bg->start, bg->start + bg->length - 1, extent_clear_dirty_mask,
                       nullptr, nullptr);
    int ret = 0;
    if (!s) {
        ret = -2;
    } else {
        // adjust_pinned_ranges changes the counters only where it finds a group, so after the
        // record is gone nothing else would take these bytes off. s->used needs no change, as
        // delete_block_group refuses a group with used bytes.
        s->pinned_bytes -= bg->pinned_in_group;
        fs->pinned_total -= bg->pinned_in_group;
        // Guards the unsigned total against wrapping below zero. The record is freed in this case
        // too, so bg is invalid after the call whatever is returned.
        if (s->total_bytes < bg->length) {
            fprintf(stderr, "WARNING: bad space info to free %llu only have %llu\n", (unsigned long long)bg->length,
                    (unsigned long long)s->total_bytes);
            ret = -22;
        } else {
            s->total_bytes -= bg->length;
        }
    }
    block_group_free_space_clear(bg);
    free(bg->free_cache);
    free(bg);
    return ret;
}

int drop_chunk_map(trans_handle *trans, uint64_t bytenr) {
    btrfs_fs_handle *fs = trans->fs_info;
    range_cache_entry *e = range_cache_search(&fs->mapping_tree, bytenr);
    // The search may return a range that merely contains bytenr; only a chunk that starts there is
    // the one to drop.
    if (!e || e->start != bytenr) return -2;
    // This cast holds only while ce is the first member of chunk_map.
    chunk_map *map = reinterpret_cast<chunk_map *>(e);
    uint64_t dev_len = get_dev_extent_len(map);
    for (uint32_t i = 0; i < map->num_stripes; i++) {
        btrfs_dev *dev = map->stripes[i].dev;
        if (!dev) continue;
        // The length comes off once per stripe, so a device holding several stripes is charged for
        // each: a 1 GiB DUP chunk with both copies on one device lowers bytes_used by 2 GiB. The
        // count stops at 0 instead of wrapping.
        dev->bytes_used = dev->bytes_used > dev_len ? dev->bytes_used - dev_len : 0;
        int ret = write_device_item(trans, dev);
        if (ret) return ret;
    }
    range_cache_remove(&fs->mapping_tree, e);
    free(map);
    return 0;
}

// Tree items go first and in-memory state last, because the later steps still need the record and
// the chunk map. The first failure ends the sequence.
int delete_pieces(trans_handle *trans, block_group *bg, uint64_t bytenr, uint64_t length) {
    btrfs_fs_handle *fs = trans->fs_info;
    tree_path *path = btrfs_path_alloc();
    if (!path) return -12;
    int ret = drop_block_group_item(trans, path, bg);
    btrfs_path_free(path);
    if (ret) {
        fprintf(stderr, "failed to free block group item for [%llu,%llu)\n", (unsigned long long)bytenr,
                (unsigned long long)(bytenr + length));
        return ret;
    }
    uint64_t type = 0;
    std::vector<std::pair<uint64_t, uint64_t>> stripes;
    // The stripes give the device extents' keys, so they must be read while the chunk item still
    // exists.
    ret = read_chunk_stripes(fs, bytenr, &type, &stripes);
    for (size_t i = 0; !ret && i < stripes.size(); i++)
        ret = delete_key(trans, fs->dev_root, {stripes[i].first, btrfs_dev_extent_key, stripes[i].second});
    if (ret) {
        fprintf(stderr, "failed to dev extents belongs to [%llu,%llu)\n", (unsigned long long)bytenr,
                (unsigned long long)(bytenr + length));
        return ret;
    }
    ret = delete_key(trans, fs->chunk_root, {btrfs_first_chunk_tree_objectid, btrfs_chunk_item_key, bytenr});
    // System chunks have a second copy in the super block, which must go with the item.
    if (!ret && (type & btrfs_block_group_system)) ret = remove_system_chunk_entry(fs, bytenr);
    if (ret) {
        fprintf(stderr, "failed to free chunk for [%llu,%llu)\n", (unsigned long long)bytenr,
                (unsigned long long)(bytenr + length));
        return ret;
    }
    ret = free_space_tree_remove_group(trans, bg);
    // Its version 1 cache goes too: left behind, it would describe the next
    // group made at the same place, and the kernel would believe it.
    if (!ret) ret = free_space_cache_clear_v1(trans, bg);
    if (ret) {
        fprintf(stderr, "failed to remove free space associated with block group for [%llu,%llu)\n",
                (unsigned long long)bytenr, (unsigned long long)(bytenr + length));
        return ret;
    }
    // bg is freed here even when an error comes back, so nothing below may use it.
    ret = drop_group_record(trans, bg);
    if (ret) return ret;
    return drop_chunk_map(trans, bytenr);
}

}  // namespace

void lay_out_block_groups(btrfs_fs_handle *fs) {
    uint64_t total = sb_u64(fs->super_block_copy, sb_off_total_bytes);
    // Group sizes are rounded down to 64 sectors, which is 256 KiB with 4 KiB sectors.
    uint64_t align = 64 * uint64_t(fs->sectorsize);
    uint64_t data_total = 0, meta_total = 0;
    for (uint64_t offset = 0; offset < total;) {
        uint64_t rest = total - offset, most = total / 12 < rest ? total / 12 : rest;
        uint64_t size, flags;
        if (offset == 0) {
            flags = btrfs_block_group_system;
            // The first group gets a quarter of the twelfth, held between 8 and 32 MiB. A 12 GiB
            // filesystem would give 256 MiB and so ends at 32 MiB.
            size = most / 4 / align * align;
            if (size < 8 * mib) size = 8 * mib;
            if (size > 32 * mib) size = 32 * mib;
        } else {
            uint64_t c = most / align * align;
            // Both sums start at 0 and 0 < 0 is false, so metadata comes first. At 12 GiB the
            // groups are 1 GiB each and run metadata, data, data, metadata, as data is chosen
            // until it reaches twice the metadata.
            if (data_total < 2 * meta_total) {
                flags = btrfs_block_group_data;
                if (c > (uint64_t(5) << 30)) c = uint64_t(5) << 30;
                data_total += c;
            } else {
                flags = btrfs_block_group_metadata;
                if (c > (uint64_t(1) << 30)) c = uint64_t(1) << 30;
                meta_total += c;
            }
            // A remainder under 1.25 times the group size is taken whole, so no small tail group
            // follows: with c at 1 GiB, a rest of 1.2 GiB becomes one group. When c rounds down to
            // 0 the rest is taken too, as a size of 0 would never advance the loop.
            size = (4 * rest < 5 * c || !c) ? rest : c;
        }
        // Matters for the system group, whose 8 MiB minimum can exceed a very small filesystem.
        if (size > rest) size = rest;
        add_layout_group(fs, offset, size, flags);
        offset += size;
    }
}

int btrfs_make_block_groups(trans_handle *trans, btrfs_fs_handle *fs) {
    uint64_t total = sb_u64(fs->super_block_copy, sb_off_total_bytes);
    if (!total) return 0;
    lay_out_block_groups(fs);
    // Every group is in memory by now, since inserting an item can itself allocate tree blocks
    // from them. The groups lie end to end from 0 to total, so a lookup that finds none is fatal.
    for (uint64_t offset = 0; offset < total;) {
        block_group *bg = block_group_containing(fs, offset);
        if (!bg) lib_bug_on_fail("!cache", src_extent_tree, "btrfs_make_block_groups", 253, 1);
        int ret = insert_block_group_item(trans, bg);
        if (ret) lib_bug_on_fail("ret", src_extent_tree, "btrfs_make_block_groups", 255, ret);
        offset = bg->start + bg->length;
    }
    return 0;
}

uint64_t get_dev_extent_len(const chunk_map *map) {
    uint64_t type = map->type & btrfs_block_group_profile_mask;
    // The divisor is the number of stripes that hold distinct data. For a 4 GiB chunk, four RAID0
    // stripes give 1 GiB per device extent, RAID10 with four stripes and two sub-stripes gives 2
    // GiB, and RAID6 with six stripes gives 1 GiB. Mirrored, DUP and single chunks keep the full
    // size on each stripe.
    uint64_t divisor;
    if (!type || type == btrfs_block_group_dup || (type & btrfs_block_group_raid1_mask) == type)
        divisor = 1;
    else if (type == btrfs_block_group_raid0)
        divisor = map->num_stripes;
    else if (type == btrfs_block_group_raid10)
        divisor = map->sub_stripes ? map->num_stripes / map->sub_stripes : 0;
    else if (type == btrfs_block_group_raid5 || type == btrfs_block_group_raid6)
        divisor = map->num_stripes > uint32_t(profile_nparity(type)) ? map->num_stripes - profile_nparity(type) : 0;
    else
        lib_bug_on_fail("1", src_extent_tree, "get_dev_extent_len", 273, 1);
    // A chunk map with too few stripes for its profile is damage, not a division by zero.
    if (!divisor) lib_bug_on_fail("1", src_extent_tree, "get_dev_extent_len", 275, 1);
    return map->ce.size / divisor;
}

int delete_block_group(trans_handle *trans, uint64_t bytenr, uint64_t length) {
    btrfs_fs_handle *fs = trans->fs_info;
    block_group *bg = block_group_containing(fs, bytenr);
    // The lookup finds the group containing bytenr, so start and length must both match before
    // anything is removed.
    if (!bg || bg->start != bytenr || bg->length != length) return -2;
    if (bg->used) {
        fprintf(stderr, "WARNING: block group [%llu,%llu) is not empty\n", (unsigned long long)bytenr,
                (unsigned long long)(bytenr + length));
        return -117;
    }
    pin_range(fs, bytenr, length);
    int ret = delete_pieces(trans, bg, bytenr, length);
    // Runs after a failure as well. On success bg has been freed, so the range is given by bytenr
    // and length.
    unpin_range(fs, bytenr, length);
    return ret;
}

int move_block_group_item(trans_handle *trans, uint64_t bytenr) {
    btrfs_fs_handle *fs = trans->fs_info;
    block_group *bg = block_group_containing(fs, bytenr);
    if (!bg) {
        msg_error("failed to find block group for bytenr %llu", (unsigned long long)bytenr);
        return -2;
    }
    tree_path *path = btrfs_path_alloc();
    if (!path) return -12;
    // The item's root follows from the conversion point, so the deletion must come before the
    // point moves, while the group still counts as unconverted.
    int ret = drop_block_group_item(trans, path, bg);
    btrfs_path_free(path);
    if (ret) {
        msg_error("failed to delete block group item from the old root: %d", ret);
        return ret;
    }
    // With bytenr at the group's start, the group now lies at the point and the insertion below
    // picks the other root. Every group above is looked up there too, so groups must be moved from
    // the highest start down.
    fs->conversion_point = bytenr;
    ret = insert_block_group_item(trans, bg);
    if (ret) msg_error("failed to insert block group item into the new root: %d", ret);
    return ret;
}

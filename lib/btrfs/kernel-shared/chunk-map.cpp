// Reading chunk items into chunk maps and translating logical addresses.
#include "chunk-map.h"

#include <uuid/uuid.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "../base/messages.h"
#include "accessors.h"
#include "ctree-search.h"
#include "ctree.h"
#include "devices.h"
#include "fs-handle.h"
#include "messages.h"
#include "raid-profiles.h"
#include "super.h"
#include "tree-checker.h"

// Chunk items become chunk_map records in fs->mapping_tree, and later address lookups are answered
// from that tree. read_system_chunk_array has to come first, since blocks of the chunk tree can be
// located on a device only once the system chunks are mapped; load_chunk_tree then walks that
// tree. Both hand their items to add_chunk_mapping, which checks an item, binds its stripes to
// devices and inserts the map. __btrfs_map_block turns a logical address into device offsets and
// btrfs_rmap_block goes the other way. The range cache entry is the first member of a map, so a
// pointer to one converts to the other.
static chunk_map *map_of(range_cache_entry *e) { return reinterpret_cast<chunk_map *>(e); }
static_assert(offsetof(chunk_map, ce) == 0);

// The search can return the next range when none covers the address, so an entry that starts after
// logical counts as no chunk.
chunk_map *chunk_map_containing(btrfs_fs_handle *fs, uint64_t logical) {
    range_cache_entry *e = range_cache_search(&fs->mapping_tree, logical);
    if (!e || e->start > logical) return nullptr;
    return map_of(e);
}

// Maps one chunk item. slot is the item's place in a leaf, or -1 for an item from the super
// block's array, which has no item header to compare sizes with. Linking the map into the tree is
// the last step, so a failure before it just frees the map.
int add_chunk_mapping(btrfs_fs_handle *fs, const tree_key *key, extent_buffer *leaf, unsigned long chunk, int slot) {
    uint64_t logical = key->offset;
    int ret = check_chunk_record(leaf, chunk, logical);
    if (ret) {
        if (slot == -1)
            msg_error("%s checksums match, but it has an invalid chunk, %s", "Superblock",
                      "try btrfsck --repair -s <superblock> ie, 0,1,2");
        else
            msg_error("%s checksums match, but it has an invalid chunk, %s", "Metadata", "");
        return ret;
    }
    uint64_t length = eb_get_u64(leaf, chunk, 0);
    uint16_t num_stripes = eb_get_u16(leaf, chunk, 44);
    // The stripes must lie inside the item whatever checks the leaf skipped.
    if (slot >= 0 && btrfs_item_size(leaf, slot) < chunk_item_size(num_stripes)) {
        msg_error("chunk item at %llu has %u stripes but only %u bytes", (unsigned long long)logical, num_stripes,
                  btrfs_item_size(leaf, slot));
        return -117;
    }
    // System chunks turn up twice, in the super block's array and again in the chunk tree. The
    // second one finds its start already covered and counts as success.
    range_cache_entry *e = range_cache_search(&fs->mapping_tree, logical);
    if (e && e->start <= logical && logical < e->start + e->size) return 0;

    // The stripes follow the struct in the same allocation, so one free releases the whole map.
    chunk_map *map = static_cast<chunk_map *>(calloc(1, sizeof(chunk_map) + num_stripes * sizeof(map_stripe)));
    if (!map) return -12;
    map->ce.start = logical;
    map->ce.size = length;
    map->type = eb_get_u64(leaf, chunk, 24);
    map->io_align = eb_get_u32(leaf, chunk, 32);
    map->io_width = eb_get_u32(leaf, chunk, 36);
    map->stripe_len = uint32_t(eb_get_u64(leaf, chunk, 16));
    map->sector_size = eb_get_u32(leaf, chunk, 40);
    map->num_stripes = num_stripes;
    map->sub_stripes = eb_get_u16(leaf, chunk, 46);
    for (uint32_t i = 0; i < num_stripes; i++) {
        // The size of an item with i stripes is also the offset of stripe i: for i = 2 that is 48
        // + 2 * 32 = 112.
        unsigned long s = chunk + chunk_item_size(i);
        uint64_t devid = eb_get_u64(leaf, s, 0);
        uint8_t uuid[16];
        copy_from_extent_buffer(leaf, uuid, s + 16, 16);
        map->stripes[i].physical = eb_get_u64(leaf, s, 8);
        btrfs_dev *dev = lookup_device(fs, devid, uuid, nullptr);
        if (!dev) {
            // An absent device gets a placeholder, so the chunk can still be mapped and read from
            // its other copies. Only a failure to create the placeholder stops the load.
            dev = add_missing_device(fs->device_list, devid, uuid);
            if (!dev) {
                free(map);
                return -12;
            }
            fprintf(stderr, "warning, device %llu is missing\n", (unsigned long long)devid);
        }
        map->stripes[i].dev = dev;
    }
    // From here the mapping tree owns the map; if the insert fails it is still ours to free.
    ret = range_cache_insert(&fs->mapping_tree, &map->ce);
    if (ret) {
        // The %m in the message prints errno, which therefore has to hold the positive error code.
        errno = -ret;
        msg_error("failed to add chunk map start=%llu len=%llu: %d (%m)", (unsigned long long)logical,
                  (unsigned long long)length, ret);
        free(map);
        return ret;
    }
    return 0;
}

// Walks the packed array of key and chunk item pairs. The length of a pair depends on its stripe
// count, so each field is read only after the bytes left are known to cover it, and the first bad
// pair ends the walk with an error. Maps added before that stay in the tree.
int read_system_chunk_array(btrfs_fs_handle *fs) {
    if (fs->nodesize < 4096) {
        fprintf(stderr, "ERROR: nodesize %u too small to read superblock\n", fs->nodesize);
        return -22;
    }
    // The array is read through a private block holding the super block so
    // that the checked item readers apply.
    extent_buffer *sb = alloc_private_extent_buffer(fs, btrfs_super_info_offset, btrfs_super_info_size);
    if (!sb) return -12;
    copy_to_extent_buffer(sb, fs->super_block_copy, 0, btrfs_super_info_size);
    mark_extent_buffer_uptodate(sb);
    uint32_t array_size = sb_u32(fs->super_block_copy, sb_off_sys_array_size);
    // The stored size comes from disk; capping it keeps the walk inside the array's fixed space.
    if (array_size > btrfs_system_chunk_array_size) array_size = btrfs_system_chunk_array_size;
    uint32_t cur = 0;
    int ret = 0;
    while (cur < array_size) {
        uint32_t left = array_size - cur;
        unsigned long pos = sb_off_sys_chunk_array + cur;
        if (left < btrfs_disk_key_size) {
            fprintf(stderr, "ERROR: sys_array too short to read %u bytes at offset %u\n", btrfs_disk_key_size, cur);
            ret = -5;
            break;
        }
        disk_key dk;
        copy_from_extent_buffer(sb, dk.bytes, pos, btrfs_disk_key_size);
        tree_key key;
        disk_key_to_cpu(&key, &dk);
        if (key.type != btrfs_chunk_item_key) {
            fprintf(stderr, "ERROR: unexpected item type %u in sys_array at offset %u\n", key.type, cur);
            ret = -5;
            break;
        }
        left -= btrfs_disk_key_size;
        pos += btrfs_disk_key_size;
        // One stripe is the smallest valid item, 48 + 32 = 80 bytes. With that much present the
        // stripe count at byte 44 can be read, and the size is then checked again for the real
        // count.
        if (left < chunk_item_size(1)) {
            fprintf(stderr, "ERROR: sys_array too short to read %u bytes at offset %u\n", chunk_item_size(1), cur);
            ret = -5;
            break;
        }
        uint16_t num_stripes = eb_get_u16(sb, pos, 44);
        if (num_stripes == 0) {
            fprintf(stderr, "ERROR: invalid number of stripes %u in sys_array at offset %u\n", num_stripes, cur);
            ret = -5;
            break;
        }
        if (left < chunk_item_size(num_stripes)) {
            fprintf(stderr, "ERROR: sys_array too short to read %u bytes at offset %u\n", chunk_item_size(num_stripes),
                    cur);
            ret = -5;
            break;
        }
        ret = add_chunk_mapping(fs, &key, sb, pos, -1);
        if (ret) break;
        // A 17-byte key and an item with two stripes take 17 + 112 = 129 bytes.
        cur += btrfs_disk_key_size + chunk_item_size(num_stripes);
    }
    discard_extent_buffer(sb);
    return ret;
}

// Reads device items and chunk items in one pass over the chunk tree. Other item types are
// skipped, and the first item that fails ends the pass with its error.
int load_chunk_tree(btrfs_fs_handle *fs) {
    tree_path *path = btrfs_path_alloc();
    if (!path) return -12;
    // Device items have the lowest object id in this tree and so come before the chunk items. The
    // devices are therefore known by the time a chunk names them.
    tree_key key = {btrfs_dev_items_objectid, 0, 0};
    int ret = btrfs_search_slot(nullptr, fs->chunk_root, &key, path, 0, 0);
    if (ret < 0) goto out;
    // A search that finds no exact match returns 1, which is normal for this key and must not leak
    // out as the result.
    ret = 0;
    while (true) {
        extent_buffer *leaf = path->nodes[0];
        int slot = path->slots[0];
        // The slot can lie past the last item, both after the search and after the last step in a
        // leaf. The next leaf changes the path, so leaf and slot are fetched anew before an item
        // is read.
        if (slot >= int(btrfs_header_nritems(leaf))) {
            ret = btrfs_next_leaf(fs->chunk_root, path);
            if (ret == 1) {
                ret = 0;
                break;
            }
            if (ret < 0) break;
            continue;
        }
        tree_key found;
        btrfs_item_key_to_cpu(leaf, &found, slot);
        if (found.type == btrfs_dev_item_key) {
            ret = add_device_item(fs, leaf, slot);
        } else if (found.type == btrfs_chunk_item_key) {
            ret = add_chunk_mapping(fs, &found, leaf, btrfs_item_ptr_offset(leaf, slot), slot);
        }
        if (ret) break;
        path->slots[0]++;
    }
out:
    btrfs_path_free(path);
    return ret;
}

// Remapped chunks: the remap tree tells where the data of the range lives now.
static int follow_remap(btrfs_fs_handle *fs, uint64_t *logical, uint64_t *length, chunk_map **map) {
    if (!fs->remap_root || !fs->remap_root->node) return -2;
    tree_path *path = btrfs_path_alloc();
    if (!path) return -12;
    tree_key key = {*logical, btrfs_identity_remap_key, 0};
    int ret = btrfs_search_slot(nullptr, fs->remap_root, &key, path, 0, 0);
    if (ret < 0) {
        btrfs_path_free(path);
        return ret;
    }
    extent_buffer *leaf = path->nodes[0];
    int slot = path->slots[0];
    tree_key found = {};
    if (slot < int(btrfs_header_nritems(leaf))) btrfs_item_key_to_cpu(leaf, &found, slot);
    if (slot >= int(btrfs_header_nritems(leaf)) || btrfs_comp_cpu_keys(&found, &key) > 0) {
        if (slot == 0) {
            btrfs_path_free(path);
            return -2;
        }
        slot--;
        btrfs_item_key_to_cpu(leaf, &found, slot);
    }
    ret = -2;
    if ((found.type == btrfs_identity_remap_key || found.type == btrfs_remap_key) && found.objectid <= *logical &&
        *logical < found.objectid + found.offset) {
        uint64_t end = found.objectid + found.offset;
        if (*logical + *length > end) *length = end - *logical;
        ret = 0;
        if (found.type == btrfs_remap_key && btrfs_item_size(leaf, slot) >= 8) {
            // The address keeps its distance from the start of the entry: 4096 bytes into a range
            // that moved to 8 MiB becomes 8 MiB + 4096.
            uint64_t target = eb_get_u64(leaf, btrfs_item_ptr_offset(leaf, slot), 0) + (*logical - found.objectid);
            // An equal target means the data has not moved, and the caller's map and address stay
            // as they are.
            if (target != *logical) {
                range_cache_entry *e = range_cache_search(&fs->mapping_tree, target);
                if (!e) {
                    *length = ~uint64_t(0);
                    ret = -2;
                } else if (e->start > target) {
                    *length = e->start - target;
                    ret = -2;
                } else {
                    *map = map_of(e);
                    *logical = target;
                }
            }
        }
    }
    btrfs_path_free(path);
    return ret;
}

// Finds the chunk, works out which stripe and which row of stripes the address falls in, then
// builds a stripe set for one copy or for all that the request needs. mirror counts from 1, and 0
// leaves the choice to this function. The caller frees *result and, when one is returned,
// *raid_map.
int __btrfs_map_block(btrfs_fs_handle *fs, int rw, uint64_t logical, uint64_t *length, uint64_t *type_out,
                      btrfs_stripe_set **result, int mirror, uint64_t **raid_map) {
    range_cache_entry *e = range_cache_search(&fs->mapping_tree, logical);
    if (!e) {
        *length = ~uint64_t(0);
        return -2;
    }
    if (logical < e->start) {
        *length = e->start - logical;
        return -2;
    }
    chunk_map *map = map_of(e);
    if (map->type & btrfs_block_group_remapped) {
        uint64_t len = map->ce.start + map->ce.size - logical;
        // This can replace both the address and the map, so type and geometry are taken from the
        // map only afterwards.
        int ret = follow_remap(fs, &logical, &len, &map);
        if (ret) {
            if (ret == -2 && len != ~uint64_t(0)) *length = len;
            return ret;
        }
    }
    uint64_t type = map->type;
    int nparity = profile_nparity(type);
    uint32_t data_stripes = map->num_stripes - uint32_t(nparity);
    // Parity can be computed or used for a rebuild only with the whole row at hand. A RAID5/6
    // write or a read of mirror 2 and up gets the row if the caller passed raid_map; otherwise a
    // single stripe is returned.
    bool full_stripe = (type & btrfs_block_group_raid56_mask) && result && raid_map && (rw == map_write || mirror > 1);
    uint32_t want = 1;
    if (full_stripe)
        want = map->num_stripes;
    else if (rw == map_write && (type & (btrfs_block_group_raid1_mask | btrfs_block_group_dup)))
        want = map->num_stripes;
    else if (rw == map_write && (type & btrfs_block_group_raid10))
        want = map->sub_stripes;

    uint64_t offset = logical - map->ce.start;
    uint64_t stripe_len = map->stripe_len ? map->stripe_len : btrfs_stripe_len;
    // With 64 KiB stripes, offset 70000 gives stripe 1 and 4464 bytes into it, which leaves 61072
    // bytes in the stripe.
    uint64_t stripe_nr = offset / stripe_len;
    uint64_t stripe_offset = offset - stripe_nr * stripe_len;
    // With a profile, the next stripe may be on another device, so the length ends at the stripe
    // boundary. Without one, it runs to the end of the chunk.
    if (type & btrfs_block_group_profile_mask) {
        uint64_t rest = map->ce.size - offset, in_stripe = stripe_len - stripe_offset;
        *length = rest < in_stripe ? rest : in_stripe;
    } else {
        *length = map->ce.size - offset;
    }
    if (type_out) *type_out = type;
    // A caller that passes no result wants just the length and type.
    if (!result) return 0;

    uint64_t *rmap = nullptr;
    uint64_t index = uint64_t(mirror > 0 ? mirror - 1 : 0);
    // Each copy holds the whole chunk, so stripe_nr is left undivided. Reads without a chosen
    // mirror are spread over the copies by stripe number.
    if (type & (btrfs_block_group_raid1_mask)) {
        if (rw == map_write)
            index = 0;
        else if (mirror == 0)
            index = stripe_nr % map->num_stripes;
    } else if (type & btrfs_block_group_raid10) {
        // factor is the number of mirror groups. With 4 stripes and sub_stripes 2 it is 2, so
        // stripe 5 goes to group 1, which starts at index 2, and to row 5 / 2 = 2.
        uint64_t factor = map->sub_stripes ? map->num_stripes / map->sub_stripes : 1;
        if (!factor) factor = 1;
        if (rw == map_write)
            index = map->sub_stripes * (stripe_nr % factor);
        else
            index = index + map->sub_stripes * (stripe_nr % factor);
        stripe_nr /= factor;
    } else if (type & btrfs_block_group_dup) {
        if (rw == map_write) index = 0;
    } else if (type & btrfs_block_group_raid56_mask) {
        if (full_stripe) {
            // The row rotates by one device each time. On a three-device RAID5, offset 200000 is
            // in row 1, so data 0 is at index 1, data 1 at index 2 and P wraps round to index 0.
            uint64_t full = offset / (stripe_len * data_stripes);
            uint64_t rot = full % map->num_stripes;
            rmap = static_cast<uint64_t *>(malloc(map->num_stripes * sizeof(uint64_t)));
            if (!rmap) return -12;
            for (uint32_t i = 0; i < data_stripes; i++)
                rmap[(i + rot) % map->num_stripes] = map->ce.start + full * stripe_len * data_stripes + i * stripe_len;
            rmap[(data_stripes + rot) % map->num_stripes] = raid5_p_stripe;
            if (nparity == 2) rmap[(data_stripes + 1 + rot) % map->num_stripes] = raid6_q_stripe;
            // A full row is returned from its start: index 0, the row number and no offset within
            // the stripe.
            index = 0;
            stripe_nr = full;
            stripe_offset = 0;
            *length = stripe_len;
        } else {
            // The same rotation for a single stripe. In the example above, stripe 3 is data 1 of
            // row 1, at index (1 + 1) % 3 = 2. Mirror 2 selects P and mirror 3 selects Q.
            uint64_t s = stripe_nr / data_stripes;
            uint64_t add = mirror <= 1 ? stripe_nr % data_stripes : data_stripes + uint64_t(mirror) - 2;
            index = (s + add) % map->num_stripes;
            stripe_nr = s;
        }
    } else {
        // Stripes are dealt out in turn: stripe 5 over 3 devices is index 2, row 1. With one
        // stripe, index is 0 and the row is the stripe number.
        index = stripe_nr % map->num_stripes;
        stripe_nr /= map->num_stripes;
    }
    // A mirror number above the copies that exist ends here, such as mirror 3 of a DUP chunk with
    // two stripes.
    if (index >= map->num_stripes) {
        free(rmap);
        lib_bug_on_fail("stripe_index >= map->num_stripes", src_volumes, "__btrfs_map_block", 2388, 1);
    }
    btrfs_stripe_set *set =
        static_cast<btrfs_stripe_set *>(calloc(1, sizeof(btrfs_stripe_set) + want * sizeof(map_stripe)));
    if (!set) {
        free(rmap);
        return -12;
    }
    set->type = type;
    set->num_stripes = int32_t(want);
    for (uint32_t j = 0; j < want; j++) {
        const map_stripe &s = map->stripes[(index + j) % map->num_stripes];
        set->stripes[j].dev = s.dev;
        set->stripes[j].physical = s.physical + stripe_nr * stripe_len + stripe_offset;
    }
    if (rmap) {
        // Data stripes in logical order, then P, then Q.
        for (uint32_t i = 1; i < want; i++)
            for (uint32_t j = i; j > 0 && rmap[j - 1] > rmap[j]; j--) {
                // Both arrays are swapped together so that each address stays with its device. The
                // P and Q marks are the two largest 64-bit values and so sort behind any real
                // address.
                std::swap(rmap[j - 1], rmap[j]);
                std::swap(set->stripes[j - 1], set->stripes[j]);
            }
    }
    *result = set;
    // The map goes to the caller, as null when no full row was built.
    if (raid_map)
        *raid_map = rmap;
    else
        free(rmap);
    return 0;
}

int btrfs_map_logical(btrfs_fs_handle *fs, int rw, uint64_t logical, uint64_t *length, btrfs_stripe_set **result,
                      int mirror, uint64_t **raid_map) {
    return __btrfs_map_block(fs, rw, logical, length, nullptr, result, mirror, raid_map);
}

// Tells how many mirror numbers are worth trying for an address. An address without a mapping
// prints a message and counts as one copy.
int btrfs_copy_count(btrfs_fs_handle *fs, uint64_t logical, uint64_t length) {
    range_cache_entry *e = range_cache_search(&fs->mapping_tree, logical);
    if (!e) {
        fprintf(stderr, "No mapping for %llu-%llu\n", (unsigned long long)logical,
                (unsigned long long)(logical + length));
        return 1;
    }
    if (logical < e->start || logical > e->start + e->size) {
        fprintf(stderr, "Invalid mapping for %llu-%llu, got %llu-%llu\n", (unsigned long long)logical,
                (unsigned long long)(logical + length), (unsigned long long)e->start,
                (unsigned long long)(e->start + e->size));
        return 1;
    }
    chunk_map *map = map_of(e);
    if (map->type & (btrfs_block_group_raid1_mask | btrfs_block_group_dup)) return int(map->num_stripes);
    if (map->type & btrfs_block_group_raid10) return int(map->sub_stripes);
    // A RAID5 block can be read directly or rebuilt through P, and RAID6 adds a further rebuild
    // through Q.
    if (map->type & btrfs_block_group_raid5) return 2;
    if (map->type & btrfs_block_group_raid6) return 3;
    return 1;
}

// Tells over how many stripes the chunk's data is spread, copies and parity not counted. For
// RAID1, DUP and single this is 1, because one stripe holds the whole length.
static uint64_t data_stripe_count(uint64_t type, uint32_t num_stripes, uint32_t sub_stripes) {
    if (type & btrfs_block_group_raid10) return sub_stripes ? num_stripes / sub_stripes : 1;
    if (type & btrfs_block_group_raid0) return num_stripes;
    if (type & btrfs_block_group_raid56_mask) return num_stripes - uint32_t(profile_nparity(type));
    return 1;
}

// Maps a device offset back to logical addresses, each rounded down to the start of its stripe, or
// of its row for RAID5/6. Stripes are matched by offset alone, not by device, so several can
// match. *logical is set on success even when no stripe matched and *naddrs is 0.
int btrfs_rmap_block(btrfs_fs_handle *fs, uint64_t chunk_start, uint64_t physical, uint64_t **logical, int *naddrs,
                     int *stripe_len_out) {
    range_cache_entry *e = range_cache_search(&fs->mapping_tree, chunk_start);
    if (!e || e->start != chunk_start) {
        // A block group without its chunk: inconsistent metadata the caller
        // can report, not a reason to abort.
        msg_warning("no chunk at %llu to map device offset %llu back", (unsigned long long)chunk_start,
                    (unsigned long long)physical);
        return -2;
    }
    chunk_map *map = map_of(e);
    uint64_t divisor = data_stripe_count(map->type, map->num_stripes, map->sub_stripes);
    if (!divisor) divisor = 1;
    uint64_t rmap_len = map->ce.size / divisor;
    uint64_t stripe_len = map->stripe_len ? map->stripe_len : btrfs_stripe_len;
    uint64_t step = stripe_len;
    // The position of a data stripe within a row rotates, so RAID5/6 reports whole rows and the
    // step covers the data of one row.
    if (map->type & btrfs_block_group_raid56_mask) step = stripe_len * divisor;
    uint64_t *buf = static_cast<uint64_t *>(calloc(map->num_stripes ? map->num_stripes : 1, sizeof(uint64_t)));
    if (!buf) return -12;
    int nr = 0;
    for (uint32_t i = 0; i < map->num_stripes; i++) {
        uint64_t p = map->stripes[i].physical;
        if (physical < p || physical >= p + rmap_len) continue;
        // n is the row. For RAID10 with 4 stripes and sub_stripes 2, row 1 at stripe index 3 gives
        // (1 * 4 + 3) / 2 = logical stripe 3. Index 2 gives the same stripe, being its other copy.
        uint64_t n = (physical - p) / stripe_len;
        if (map->type & btrfs_block_group_raid10)
            n = (n * map->num_stripes + i) / (map->sub_stripes ? map->sub_stripes : 1);
        else if (map->type & btrfs_block_group_raid0)
            n = n * map->num_stripes + i;
        uint64_t l = chunk_start + n * step;
        bool dup = false;
        // Copies at equal device offsets yield the same address, which is listed once.
        for (int j = 0; j < nr; j++) dup |= buf[j] == l;
        if (!dup) buf[nr++] = l;
    }
    *logical = buf;
    *naddrs = nr;
    *stripe_len_out = int(step);
    return 0;
}

// Device bytes that one stripe of the chunk takes: a 1 GiB RAID0 chunk over 4 stripes gives 256
// MiB, and a RAID1 chunk its full length. More than one profile bit is treated as a fatal
// inconsistency.
uint64_t btrfs_stripe_length(btrfs_fs_handle *, extent_buffer *leaf, unsigned long chunk) {
    uint64_t length = eb_get_u64(leaf, chunk, 0), type = eb_get_u64(leaf, chunk, 24);
    if (__builtin_popcountll(type & btrfs_block_group_profile_mask) > 1)
        lib_bug_on_fail("1", src_volumes, "btrfs_stripe_length", 3070, 1);
    uint64_t d = data_stripe_count(type, eb_get_u16(leaf, chunk, 44), eb_get_u16(leaf, chunk, 46));
    return d ? length / d : length;
}

// Steps through the chunks that share at least one bit with type. Start with *logical at 0 and
// pass the returned start back in to get the next chunk; -2 marks the end and leaves the outputs
// unchanged.
int next_chunk_of_type(btrfs_fs_handle *fs, uint64_t *logical, uint64_t *size, uint64_t type) {
    range_cache_entry *e;
    if (*logical == 0) {
        e = range_cache_first(&fs->mapping_tree);
    } else {
        e = range_cache_search(&fs->mapping_tree, *logical);
        // Skips the chunk that the previous call returned. An entry that starts beyond *logical is
        // already the next one.
        if (e && e->start <= *logical) e = range_cache_next(e);
    }
    for (; e; e = range_cache_next(e)) {
        if (map_of(e)->type & type) {
            *logical = e->start;
            *size = e->size;
            return 0;
        }
    }
    return -2;
}

// One stripe that is not writeable is enough for 1, and a stripe without a device counts as such.
// The result is -2 when no chunk covers the address, so a plain test for nonzero mixes the two
// cases.
int chunk_has_readonly_device(btrfs_fs_handle *fs, uint64_t logical) {
    chunk_map *map = chunk_map_containing(fs, logical);
    if (!map) return -2;
    for (uint32_t i = 0; i < map->num_stripes; i++)
        if (!map->stripes[i].dev || !map->stripes[i].dev->writeable) return 1;
    return 0;
}

// The entry sits at offset 0 of its map, so freeing it frees the whole allocation.
static void free_map(range_cache_entry *e) { free(e); }

void free_all_chunk_maps(btrfs_fs_handle *fs) { range_cache_release_all(&fs->mapping_tree, free_map); }

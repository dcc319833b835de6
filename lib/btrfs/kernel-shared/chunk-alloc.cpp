// Chunk allocation. Sizes come from the type (system, data, metadata) and the
// profile; devices are taken in list order while they hold a stripe in one of
// their free gaps (DUP: two stripes on the same device), and the stripe size
// shrinks once to the largest a device could hold when too few qualify.
// Stripe places are found in each device's gaps before the first item is
// written, so only tree changes themselves can fail half-way; those abort the
// transaction, which is then never committed.
#include "chunk-alloc.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "../base/endian.h"
#include "../base/list.h"
#include "../base/messages.h"
#include "accessors.h"
#include "chunk-map.h"
#include "ctree-items.h"
#include "ctree-search.h"
#include "ctree.h"
#include "device-items.h"
#include "devices.h"
#include "fs-handle.h"
#include "messages.h"
#include "raid-profiles.h"
#include "super.h"
#include "transaction.h"

namespace {

constexpr uint64_t mib = uint64_t(1) << 20;
constexpr uint64_t gib = uint64_t(1) << 30;
// Array bytes left once one disk key is set aside, so a used size plus an item size within this
// limit means that key and item both fit.
constexpr uint32_t sys_array_item_room = btrfs_system_chunk_array_size - btrfs_disk_key_size;

// A half-open range of free device bytes, [start, start + len). take_stripe shrinks it from the
// front, so a used-up gap stays in the vector with len 0 and is passed over by its size test.
struct dev_gap {
    uint64_t start;
    uint64_t len;
};

// One device's free gaps, in device order, and the stripes planned in them.
struct dev_space {
    btrfs_dev *dev;
    std::vector<dev_gap> gaps;
};

// An align of 0 leaves the value alone instead of dividing by zero. The division form does not
// need a power of two: with an align of 256, 1000 goes down to 768 here and up to 1024 in
// round_up.
uint64_t round_down(uint64_t v, uint64_t align) { return align ? v / align * align : v; }
uint64_t round_up(uint64_t v, uint64_t align) { return align ? (v + align - 1) / align * align : v; }

bool zoned_policy(const btrfs_fs_handle *fs) { return fs->device_list->chunk_alloc_policy == 1; }

// Stripes that carry distinct data, after parity and copies are taken off. Six stripes with two
// parity give 4; two stripes with two copies give 1. Chunk length is this count times the stripe
// size, so every size limit goes through here.
uint32_t data_stripes(const alloc_chunk_ctl *ctl) {
    uint32_t n = ctl->num_stripes > ctl->nparity ? ctl->num_stripes - ctl->nparity : 0;
    return ctl->ncopies ? n / ctl->ncopies : n;
}

// The comparison is strict: exactly 50 GiB of writable space still gets 256 MiB. Both policies use
// this value as the metadata chunk limit, but only the regular one also uses it as the first
// stripe size.
uint64_t metadata_stripe_size(const btrfs_fs_handle *fs) {
    return fs->device_list->total_rw_bytes > 50 * gib ? gib : 256 * mib;
}

// Upper bound on stripes, growing with the node size because the chunk item must fit in a tree
// leaf. A nodesize of 16384 gives 16178 / 32 + 1 = 506.
uint32_t max_dev_stripes(const btrfs_fs_handle *fs) { return (fs->nodesize - 206) / 32 + 1; }

// Sets the size limits for the regular policy. The defaults at the top stay in force for a type
// without a profile bit, so a single data chunk starts from 8 MiB, not from the 1 GiB of the
// profiled data branch.
void init_ctl_regular(btrfs_fs_handle *fs, alloc_chunk_ctl *ctl) {
    ctl->stripe_size = 8 * mib;
    ctl->max_chunk_size = 32 * mib;
    ctl->min_stripe_size = mib;
    // Zero does no harm without a profile bit: init_alloc_chunk_ctl reads max_stripes only for the
    // striped profiles (raid0, raid10, raid5/6).
    ctl->max_stripes = 0;
    uint64_t type = ctl->type;
    if (type & btrfs_block_group_profile_mask) {
        if (type & btrfs_block_group_system) {
            ctl->max_chunk_size = 16 * mib;
            ctl->max_stripes = 58;
        } else if (type & btrfs_block_group_data) {
            ctl->stripe_size = gib;
            ctl->max_chunk_size = 10 * gib;
            ctl->min_stripe_size = 64 * mib;
            ctl->max_stripes = max_dev_stripes(fs);
        } else if (type & btrfs_block_group_metadata) {
            ctl->stripe_size = metadata_stripe_size(fs);
            ctl->max_chunk_size = ctl->stripe_size;
            ctl->min_stripe_size = 32 * mib;
            ctl->max_stripes = max_dev_stripes(fs);
        }
    }
    // No chunk should take more than a tenth of the filesystem, though decide_stripe_size may go
    // over this cap to keep the minimum stripe size.
    uint64_t tenth = sb_u64(fs->super_block_copy, sb_off_total_bytes) / 10;
    if (ctl->max_chunk_size > tenth) ctl->max_chunk_size = tenth;
}

// Sets the size limits for the zoned policy. Here the stripe is fixed at one zone, so a chunk is
// made smaller by using fewer stripes, not shorter ones.
void init_ctl_zoned(btrfs_fs_handle *fs, alloc_chunk_ctl *ctl) {
    uint64_t zone = fs->zone_size;
    uint64_t type = ctl->type;
    ctl->stripe_size = zone;
    ctl->min_stripe_size = zone;
    ctl->max_stripes = 0;
    uint64_t limit = 32 * mib;
    if (type & btrfs_block_group_system) {
        limit = 16 * mib;
        ctl->max_stripes = 58;
    } else if (type & btrfs_block_group_data) {
        limit = 10 * gib;
        ctl->max_stripes = max_dev_stripes(fs);
    } else if (type & btrfs_block_group_metadata) {
        limit = metadata_stripe_size(fs);
        ctl->max_stripes = max_dev_stripes(fs);
    }
    if (!(type & btrfs_block_group_profile_mask) && !(type & btrfs_block_group_system)) ctl->max_stripes = 0;
    const raid_profile &p = raid_profiles[profile_index(type)];
    // The fewest data stripes the profile can have, times the zone size, is the smallest chunk
    // that can exist. With devs_min 3, dev_stripes 1, one parity and one copy, that is two zones.
    uint64_t floor_stripes = uint64_t(p.devs_min) * p.dev_stripes;
    floor_stripes = floor_stripes > p.nparity ? floor_stripes - p.nparity : 0;
    uint64_t lowest = p.ncopies ? zone * (floor_stripes / p.ncopies) : zone;
    // Rounding can bring the limit to 0, as with a 16 MiB limit and 256 MiB zones; the lowest
    // possible chunk then takes over, so the limit never rules out the minimum layout.
    limit = round_down(limit, zone);
    ctl->max_chunk_size = limit > lowest ? limit : lowest;
}

// Fills the whole request from type, profile and policy. The policy step must come before the
// stripe count is chosen, since the striped profiles are bounded by the max_stripes it sets.
void init_alloc_chunk_ctl(btrfs_fs_handle *fs, alloc_chunk_ctl *ctl, uint64_t type) {
    memset(ctl, 0, sizeof *ctl);
    ctl->type = type;
    ctl->num_devices = sb_u64(fs->super_block_copy, sb_off_num_devices);
    const raid_profile &p = raid_profiles[profile_index(type)];
    ctl->sub_stripes = p.sub_stripes;
    ctl->ncopies = p.ncopies;
    ctl->nparity = p.nparity;
    ctl->min_stripes = uint32_t(p.devs_min) * p.dev_stripes;
    int policy = fs->device_list->chunk_alloc_policy;
    if (policy == 0)
        init_ctl_regular(fs, ctl);
    else if (policy == 1)
        init_ctl_zoned(fs, ctl);
    else
        lib_bug_on_fail("1", src_volumes, "init_alloc_chunk_ctl", 1488, policy);
    // This is the super block's device count, not the number of devices that are open and
    // writable. allocate_chunk lowers the stripe count later if fewer can take part.
    uint64_t devices = ctl->num_devices;
    if (type & (btrfs_block_group_raid10 | btrfs_block_group_raid0 | btrfs_block_group_raid56_mask)) {
        uint64_t n = devices < ctl->max_stripes ? devices : ctl->max_stripes;
        // Raid10 needs whole mirror pairs, so five devices give four stripes.
        if (type & btrfs_block_group_raid10) n &= ~uint64_t(1);
        ctl->num_stripes = uint32_t(n);
    } else if (type & btrfs_block_group_raid1_mask) {
        // Mirrored profiles use exactly their minimum number of devices, however many exist. With
        // fewer devices the count falls below min_stripes and allocate_chunk refuses the request.
        ctl->num_stripes = uint32_t(devices < p.devs_min ? devices : p.devs_min);
    } else if (type & btrfs_block_group_dup) {
        ctl->num_stripes = 2;
    } else {
        ctl->num_stripes = 1;
    }
}

// Fits the request to max_chunk_size, by shortening stripes under the regular policy and by
// dropping stripes under the zoned one. It runs again on every pass of allocate_chunk, because a
// changed stripe size or count changes the product being limited.
int decide_stripe_size(btrfs_fs_handle *fs, alloc_chunk_ctl *ctl) {
    int policy = fs->device_list->chunk_alloc_policy;
    uint32_t ds = data_stripes(ctl);
    if (policy == 0) {
        // Twelve data stripes of 1 GiB exceed a 10 GiB limit, so each is cut to just over 853 MiB
        // and rounded down to a multiple of btrfs_stripe_len.
        if (ds && ctl->stripe_size * ds > ctl->max_chunk_size)
            ctl->stripe_size = round_down(ctl->max_chunk_size / ds, btrfs_stripe_len);
        // The minimum wins over the chunk limit. On a 1 GiB filesystem the tenth is about 102 MiB;
        // two data stripes would get 51 MiB each but are raised to 64 MiB, for a 128 MiB chunk. A
        // retry size below the minimum is raised too, so that retry finds no new device and fails.
        if (ctl->stripe_size < ctl->min_stripe_size) ctl->stripe_size = ctl->min_stripe_size;
        ctl->stripe_size = round_down(ctl->stripe_size, btrfs_stripe_len);
        return 0;
    }
    if (policy != 1) lib_bug_on_fail("1", src_volumes, "decide_stripe_size", 1551, policy);
    if (ds && ctl->stripe_size * ds > ctl->max_chunk_size) {
        // The limit counts data bytes while num_stripes counts copies as well, hence the factor
        // ncopies. 10 GiB with 256 MiB zones allows 40 stripes for one copy and 80 for two.
        uint64_t n = fs->zone_size ? ctl->max_chunk_size * ctl->ncopies / fs->zone_size : 0;
        if (n < ctl->min_stripes) return -28;
        ctl->num_stripes = uint32_t(n);
    }
    return 0;
}

// The device's free gaps from its first usable byte up to its size, cut out
// of the space between its DEV_EXTENT items. Extents read from disk are
// checked before their bounds are used.
int device_free_gaps(btrfs_fs_handle *fs, btrfs_dev *dev, std::vector<dev_gap> *gaps) {
    gaps->clear();
    uint64_t zone = zoned_policy(fs) ? fs->zone_size : 0;
    uint64_t cur = zone ? round_up(dev_extent_search_start, zone) : dev_extent_search_start;
    uint64_t end = dev->total_bytes;
    // Cuts the gap off at the device's end, then on zoned devices shrinks it inwards to whole
    // zones. With 256 MiB zones, a gap from 300 to 1000 MiB becomes 512 to 768 MiB. Gaps left
    // empty are dropped.
    auto add_gap = [&](uint64_t from, uint64_t to) {
        if (to > end) to = end;
        if (zone) {
            from = round_up(from, zone);
            to = round_down(to, zone);
        }
        if (to > from) gaps->push_back({from, to - from});
    };
    tree_path *path = btrfs_path_alloc();
    if (!path) return -12;
    // Offset 0 puts the search at or before the device's first extent. Keys sort by device offset,
    // so one forward walk meets the extents in the order the gap logic relies on.
    tree_key key = {dev->devid, btrfs_dev_extent_key, 0};
    int ret = btrfs_search_slot(nullptr, fs->dev_root, &key, path, 0, 0);
    while (ret >= 0) {
        extent_buffer *leaf = path->nodes[0];
        if (path->slots[0] >= int(btrfs_header_nritems(leaf))) {
            // A positive result means the tree has ended. It leaves the loop and passes the later
            // test for negative values, so the space after the last extent is still added; a read
            // error is returned instead.
            ret = btrfs_next_leaf(fs->dev_root, path);
            if (ret) break;
            continue;
        }
        tree_key found;
        btrfs_item_key_to_cpu(leaf, &found, path->slots[0]);
        if (found.objectid != dev->devid || found.type != btrfs_dev_extent_key) break;
        if (btrfs_item_size(leaf, path->slots[0]) < dev_extent_size) {
            msg_error("device extent (%llu %llu) too small", (unsigned long long)found.objectid,
                      (unsigned long long)found.offset);
            ret = -117;
            break;
        }
        uint64_t len = eb_get_u64(leaf, btrfs_item_ptr_offset(leaf, path->slots[0]), 24);
        // Unsigned overflow shows up as an end below the start. Without this test a huge length
        // would wrap and make allocated space look free.
        if (found.offset + len < found.offset) {
            msg_error("device extent of devid %llu at %llu length %llu wraps", (unsigned long long)dev->devid,
                      (unsigned long long)found.offset, (unsigned long long)len);
            ret = -117;
            break;
        }
        if (found.offset > cur) add_gap(cur, found.offset);
        // The position moves only forwards. An extent that ends before the search start, or inside
        // one already passed, must not pull it back and open a gap over used bytes.
        if (found.offset + len > cur) cur = found.offset + len;
        path->slots[0]++;
    }
    btrfs_path_free(path);
    if (ret < 0) return ret;
    if (cur < end) add_gap(cur, end);
    return 0;
}

// Stripes of `stripe` bytes the gaps hold (at most `want`).
uint32_t stripes_in_gaps(const std::vector<dev_gap> &gaps, uint64_t stripe, uint32_t want) {
    uint64_t n = 0;
    for (const dev_gap &g : gaps) {
        n += g.len / stripe;
        if (n >= want) return want;
    }
    return uint32_t(n);
}

// The largest stripe the gaps hold `per_dev` times.
uint64_t largest_stripe_in_gaps(const std::vector<dev_gap> &gaps, uint32_t per_dev) {
    uint64_t first = 0, second = 0;
    for (const dev_gap &g : gaps) {
        if (g.len > first) {
            second = first;
            first = g.len;
        } else if (g.len > second) {
            second = g.len;
        }
    }
    if (per_dev < 2) return first;
    return first / 2 > second ? first / 2 : second;
}

// Takes the first place of `stripe` bytes out of the gaps; false when none.
bool take_stripe(std::vector<dev_gap> *gaps, uint64_t stripe, uint64_t *offset) {
    for (dev_gap &g : *gaps) {
        if (g.len < stripe) continue;
        *offset = g.start;
        g.start += stripe;
        g.len -= stripe;
        return true;
    }
    return false;
}

std::vector<btrfs_dev *> usable_devices(btrfs_fs_handle *fs) {
    std::vector<btrfs_dev *> devs;
    btrfs_dev_list *list = fs->device_list;
    for (list_link *l = list->devices.next; l != &list->devices; l = l->next) {
        btrfs_dev *dev = list_entry(l, btrfs_dev, dev_list);
        // A member that is missing or read-only cannot take a stripe.
        if (dev->fd >= 0 && dev->writeable) devs.push_back(dev);
    }
    return devs;
}

// The logical start after the last chunk.
int find_next_chunk(btrfs_fs_handle *fs, uint64_t *start) {
    tree_path *path = btrfs_path_alloc();
    if (!path) return -12;
    tree_key key = {btrfs_first_chunk_tree_objectid, btrfs_chunk_item_key, ~uint64_t(0)};
    int ret = btrfs_search_slot(nullptr, fs->chunk_root, &key, path, 0, 0);
    // An exact match would be a chunk starting at the very last address, leaving no room for a
    // next one.
    if (ret == 0) lib_bug_on_fail("ret == 0", src_volumes, "find_next_chunk", 1074, 0);
    *start = 0;
    if (ret > 0) {
        ret = btrfs_step_back_to_type(fs->chunk_root, path, btrfs_first_chunk_tree_objectid, btrfs_chunk_item_key);
        if (ret == 0) {
            extent_buffer *leaf = path->nodes[0];
            tree_key found;
            btrfs_item_key_to_cpu(leaf, &found, path->slots[0]);
            if (found.objectid == btrfs_first_chunk_tree_objectid)
                *start = found.offset + eb_get_u64(leaf, btrfs_item_ptr_offset(leaf, path->slots[0]), 0);
        }
        ret = ret < 0 ? ret : 0;
    }
    btrfs_path_free(path);
    return ret;
}

}  // namespace

// Records that a device range belongs to the chunk at chunk_start. The device offset is in the key
// and the length at byte 24, which is where device_free_gaps reads them back.
int insert_device_extent(trans_handle *trans, btrfs_dev *dev, uint64_t chunk_start, uint64_t dev_offset,
                         uint64_t length) {
    btrfs_fs_handle *fs = trans->fs_info;
    uint8_t item[dev_extent_size] = {};
    put_le64(item, btrfs_chunk_tree_objectid);
    put_le64(item + 8, btrfs_first_chunk_tree_objectid);
    put_le64(item + 16, chunk_start);
    put_le64(item + 24, length);
    memcpy(item + 32, fs->chunk_tree_uuid, 16);
    tree_key key = {dev->devid, btrfs_dev_extent_key, dev_offset};
    return btrfs_insert_one_item(trans, fs->dev_root, &key, item, dev_extent_size);
}

int append_system_chunk(btrfs_fs_handle *fs, const tree_key *key, const uint8_t *chunk, uint32_t item_size) {
    uint8_t *sb = fs->super_block_copy;
    uint32_t size = sb_u32(sb, sb_off_sys_array_size);
    // The first test keeps the subtraction in the second from wrapping below zero. A full array
    // leaves the super block copy untouched.
    if (size > sys_array_item_room || item_size > sys_array_item_room - size) return -27;
    disk_key dk;
    cpu_key_to_disk(&dk, key);
    memcpy(sb + sb_off_sys_chunk_array + size, dk.bytes, btrfs_disk_key_size);
    memcpy(sb + sb_off_sys_chunk_array + size + btrfs_disk_key_size, chunk, item_size);
    put_le32(sb + sb_off_sys_array_size, size + btrfs_disk_key_size + item_size);
    return 0;
}

// Plans all places, then writes device extents, the chunk item and the in-memory map. devs must
// hold num_stripes entries, with a device repeated for DUP. A zero ctl->start asks for the next
// free logical address, which is stored back only on success.
int create_chunk(trans_handle *trans, btrfs_fs_handle *fs, alloc_chunk_ctl *ctl, btrfs_dev **devs) {
    uint64_t start = ctl->start;
    int ret = 0;
    if (!start) {
        ret = find_next_chunk(fs, &start);
        if (ret) return ret;
    }
    uint32_t n = ctl->num_stripes;
    uint32_t item_size = chunk_item_size(n);
    bool system = ctl->type & btrfs_block_group_system;
    uint32_t array_size = sb_u32(fs->super_block_copy, sb_off_sys_array_size);
    // Tested before any tree change, so a full system array is reported while there is still
    // nothing to undo.
    if (system && (array_size > sys_array_item_room || item_size > sys_array_item_room - array_size)) return -27;

    // Every stripe's place first: a request that cannot be met writes nothing.
    std::vector<uint64_t> offsets(n);
    std::vector<dev_space> spaces;
    for (uint32_t i = 0; i < n; i++) {
        if (!devs[i]) lib_bug_on_fail("list_empty(private_devs)", src_volumes, "create_chunk", 1601, 1);
        // A preset device offset is used as given, without looking at the gaps; the caller must
        // know that the range is free.
        if (ctl->dev_offset) {
            offsets[i] = ctl->dev_offset;
            continue;
        }
        // Gaps are read once per device and then shared by its stripes. Reading them again for a
        // second DUP stripe would offer the first one's place, as no device extent has been
        // written yet. The pointer is used only within this iteration, since a later push_back may
        // move the elements.
        dev_space *space = nullptr;
        for (dev_space &s : spaces)
            if (s.dev == devs[i]) space = &s;
        if (!space) {
            spaces.push_back({devs[i], {}});
            space = &spaces.back();
            ret = device_free_gaps(fs, devs[i], &space->gaps);
            if (ret) return ret;
        }
        if (!take_stripe(&space->gaps, ctl->stripe_size, &offsets[i])) return -28;
    }

    std::vector<uint8_t> item(item_size, 0);
    chunk_map *map = static_cast<chunk_map *>(calloc(1, sizeof(chunk_map) + n * sizeof(map_stripe)));
    if (!map) return -12;
    uint64_t chunk_size = ctl->stripe_size * data_stripes(ctl);
    // A tree change that fails here (no metadata space for its copies, an
    // unreadable block) leaves device extents without their chunk: the
    // transaction is given up, never committed, and the process goes on.
    auto give_up = [&](int err) {
        btrfs_mark_transaction_aborted(trans, err);
        free(map);
        return err;
    };
    for (uint32_t i = 0; i < n; i++) {
        btrfs_dev *dev = devs[i];
        ret = insert_device_extent(trans, dev, start, offsets[i], ctl->stripe_size);
        if (ret) return give_up(ret);
        // The counter goes up before update_device_item so that the stored device item includes
        // this stripe. Each copy counts in full, so a DUP chunk adds twice its stripe size to the
        // device.
        dev->bytes_used += ctl->stripe_size;
        ret = update_device_item(trans, dev);
        if (ret) return give_up(ret);
        // An item with i stripes ends exactly where stripe i begins, so the size function also
        // gives the write position.
        uint8_t *s = item.data() + chunk_item_size(i);
        put_le64(s, dev->devid);
        put_le64(s + 8, offsets[i]);
        memcpy(s + 16, dev->uuid, 16);
        map->stripes[i].dev = dev;
        map->stripes[i].physical = offsets[i];
    }
    uint8_t *c = item.data();
    // The length at byte 0 covers data only, without copies or parity. find_next_chunk adds it to
    // the key offset to get the next chunk's start.
    put_le64(c, chunk_size);
    put_le64(c + 8, btrfs_extent_tree_objectid);
    put_le64(c + 16, btrfs_stripe_len);
    put_le64(c + 24, ctl->type);
    put_le32(c + 32, uint32_t(btrfs_stripe_len));
    put_le32(c + 36, uint32_t(btrfs_stripe_len));
    put_le32(c + 40, fs->sectorsize);
    put_le16(c + 44, uint16_t(n));
    put_le16(c + 46, uint16_t(ctl->sub_stripes));
    tree_key key = {btrfs_first_chunk_tree_objectid, btrfs_chunk_item_key, start};
    ret = btrfs_insert_one_item(trans, fs->chunk_root, &key, c, item_size);
    if (ret) return give_up(ret);

    map->ce.start = start;
    map->ce.size = chunk_size;
    map->type = ctl->type;
    map->io_align = map->io_width = uint32_t(btrfs_stripe_len);
    map->stripe_len = uint32_t(btrfs_stripe_len);
    map->sector_size = fs->sectorsize;
    map->num_stripes = n;
    map->sub_stripes = ctl->sub_stripes;
    // Once inserted, the map belongs to the mapping tree and must not be freed here; only a failed
    // insert releases it through give_up.
    ret = range_cache_insert(&fs->mapping_tree, &map->ce);
    if (ret) return give_up(ret);
    // System chunks are also kept in the super block, because the chunk tree itself can be read
    // only once they are mapped. The same key and finished item bytes go to both places.
    if (system && append_system_chunk(fs, &key, c, item_size)) return -27;
    ctl->start = start;
    return 0;
}

// Chooses devices and a stripe size, then leaves the writing to create_chunk. No tree changes in
// between, so the gaps found here are the ones create_chunk finds again. The outputs are set only
// on success.
int allocate_chunk(trans_handle *trans, btrfs_fs_handle *fs, uint64_t *start, uint64_t *size, uint64_t type) {
    btrfs_dev_list *list = fs->device_list;
    if (!list || list_empty(&list->devices)) return -28;
    alloc_chunk_ctl ctl;
    init_alloc_chunk_ctl(fs, &ctl, type);
    if (ctl.num_stripes < ctl.min_stripes || !ctl.num_stripes) return -28;
    uint32_t per_dev = (type & btrfs_block_group_dup) ? 2 : 1;
    std::vector<btrfs_dev *> candidates = usable_devices(fs);
    std::vector<btrfs_dev *> chosen;
    std::vector<dev_gap> gaps;
    bool retried = false;
    // A smaller stripe still fills whole zones: a stripe that starts or ends
    // inside a zone cannot be written on a zoned device.
    uint64_t stripe_unit = zoned_policy(fs) ? fs->zone_size : btrfs_stripe_len;
    // Each pass either succeeds, fails, or shrinks the request once; a
    // bound on the passes keeps a bad table from looping.
    for (int pass = 0;; pass++) {
        if (pass > 8) return -28;
        int ret = decide_stripe_size(fs, &ctl);
        if (ret) return ret;
        if (!ctl.stripe_size) return -28;
        chosen.clear();
        uint32_t picked = 0;
        uint64_t largest = 0;
        for (btrfs_dev *dev : candidates) {
            if (picked >= ctl.num_stripes) break;
            ret = device_free_gaps(fs, dev, &gaps);
            if (ret) return ret;
            if (stripes_in_gaps(gaps, ctl.stripe_size, per_dev) >= per_dev) {
                for (uint32_t k = 0; k < per_dev; k++) chosen.push_back(dev);
                picked += per_dev;
            } else {
                // Remembers the best stripe among the devices that fell short, as the size for one
                // retry. If two devices are needed and one holds only 600 MiB of a 1 GiB stripe,
                // the next pass tries 600 MiB on both.
                uint64_t fit = round_down(largest_stripe_in_gaps(gaps, per_dev), stripe_unit);
                if (fit > largest) largest = fit;
            }
        }
        if (picked >= ctl.num_stripes) break;
        if (picked < ctl.min_stripes) {
            if (retried || !largest) return -28;
            ctl.stripe_size = largest;
        } else {
            // Enough devices for the profile but fewer than asked for: keep the stripe size and
            // narrow the chunk. For raid10 with two sub-stripes, five devices become four.
            ctl.num_stripes = picked;
            if (type & btrfs_block_group_raid10) ctl.num_stripes = round_down(picked, ctl.sub_stripes);
        }
        retried = true;
    }
    // Drops entries beyond the final count, so the array matches num_stripes when create_chunk
    // walks it.
    chosen.resize(ctl.num_stripes);
    int ret = create_chunk(trans, fs, &ctl, chosen.data());
    if (ret) return ret;
    *start = ctl.start;
    *size = ctl.stripe_size * data_stripes(&ctl);
    return 0;
}

// Makes a one-stripe data chunk whose logical start equals its offset on the first listed device,
// so existing bytes keep their address. The size overrides the policy's limits, and the caller
// must make sure the range is free.
int allocate_data_chunk_at(trans_handle *trans, btrfs_fs_handle *fs, uint64_t *start, uint64_t size) {
    if (*start % fs->sectorsize) {
        msg_error("DATA chunk start not sectorsize aligned: %llu", (unsigned long long)*start);
        return -22;
    }
    btrfs_dev_list *list = fs->device_list;
    if (!list || list_empty(&list->devices)) return -28;
    alloc_chunk_ctl ctl;
    init_alloc_chunk_ctl(fs, &ctl, btrfs_block_group_data);
    ctl.num_stripes = 1;
    ctl.stripe_size = size;
    ctl.start = *start;
    ctl.dev_offset = *start;
    btrfs_dev *dev = list_entry(list->devices.next, btrfs_dev, dev_list);
    return create_chunk(trans, fs, &ctl, &dev);
}

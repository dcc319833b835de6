// Reading the block groups at open, their space accounting and the super
// block copies they exclude, and freeing them at close.
#include "block-groups.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "../base/messages.h"
#include "accessors.h"
#include "chunk-alloc.h"
#include "chunk-map.h"
#include "ctree-items.h"
#include "ctree-search.h"
#include "ctree.h"
#include "devices.h"
#include "extent-io-tree.h"
#include "free-space-cache.h"
#include "free-space-tree.h"
#include "fs-handle.h"
#include "messages.h"
#include "raid-profiles.h"
#include "super.h"
#include "transaction.h"
#include "tree-roots.h"

static block_group *bg_of(rbtree_node *n) { return n ? rbtree_entry(n, block_group, rb_node) : nullptr; }

// Goes by the feature flag alone and ignores a conversion in progress; block_group_item_root_for
// takes the conversion point into account.
btrfs_root_handle *block_group_item_root(btrfs_fs_handle *fs) {
    if (sb_u64(fs->super_block_copy, sb_off_compat_ro_flags) & btrfs_compat_ro_block_group_tree)
        return fs->block_group_root;
    return extent_root_for(fs, 0);
}

// Groups are half-open ranges that do not overlap. Each turn to the left remembers a group above
// bytenr, and the last one remembered is the nearest. With groups [0,8) and [16,24), looking up 10
// gives null, or the second group when next is set; 30 gives null either way.
block_group *search_group_tree(btrfs_fs_handle *fs, uint64_t bytenr, bool next) {
    rbtree_node *n = fs->block_group_cache.node;
    block_group *after = nullptr;
    while (n) {
        block_group *bg = bg_of(n);
        if (bytenr < bg->start) {
            after = bg;
            n = n->left;
        } else if (bytenr >= bg->start + bg->length) {
            n = n->right;
        } else {
            return bg;
        }
    }
    return next ? after : nullptr;
}

// Only equal starts are refused, with -17; overlaps are not looked for. On refusal the record
// stays with the caller, which has to free it or stop.
static int link_group(btrfs_fs_handle *fs, block_group *bg) {
    rbtree_node **link = &fs->block_group_cache.node, *parent = nullptr;
    while (*link) {
        parent = *link;
        block_group *e = bg_of(parent);
        if (bg->start < e->start)
            link = &parent->left;
        else if (bg->start > e->start)
            link = &parent->right;
        else
            return -17;
    }
    rbtree_link_node(&bg->rb_node, parent, link);
    rbtree_insert_rebalance(&bg->rb_node, &fs->block_group_cache);
    return 0;
}

// A group without a profile bit is a single-copy group and leaves no trace here; alloc_profile_for
// returns the bare type when no recorded bit remains. A mixed data and metadata group adds its
// profile to both masks.
void set_avail_profile_bits(btrfs_fs_handle *fs, uint64_t flags) {
    uint64_t profile = flags & btrfs_block_group_profile_mask;
    if (!profile) return;
    if (flags & btrfs_block_group_data) fs->avail_data_alloc_bits |= profile;
    if (flags & btrfs_block_group_metadata) fs->avail_metadata_alloc_bits |= profile;
    if (flags & btrfs_block_group_system) fs->avail_system_alloc_bits |= profile;
}

// Groups of one type carry two profiles after an interrupted conversion,
// but a group or chunk has only one: of the wanted profiles the groups of
// the type have, and that the present members can hold, the kernel writes
// the one of most redundancy, and so does this.
uint64_t alloc_profile_for(btrfs_fs_handle *fs, uint64_t type) {
    uint64_t bits;
    if (type & btrfs_block_group_data)
        bits = fs->avail_data_alloc_bits & fs->data_alloc_profile;
    else if (type & btrfs_block_group_system)
        bits = fs->avail_system_alloc_bits & fs->system_alloc_profile;
    else
        bits = fs->avail_metadata_alloc_bits & fs->metadata_alloc_profile;
    // Only members with an open descriptor count as present. Without a device list the profiles
    // are not narrowed.
    if (btrfs_dev_list *list = fs->device_list) {
        uint64_t present = 0;
        for (list_link *l = list->devices.next; l != &list->devices; l = l->next)
            present += list_entry(l, btrfs_dev, dev_list)->fd >= 0;
        bits &= profiles_allowed_for_devices(present);
    }
    // The order decides, as the first profile found in bits wins: with both RAID1 and DUP left,
    // RAID1 is returned. The profile bits of the type passed in are dropped in every case.
    static const uint64_t by_redundancy[] = {btrfs_block_group_raid1c4, btrfs_block_group_raid6,
                                             btrfs_block_group_raid1c3, btrfs_block_group_raid5,
                                             btrfs_block_group_raid10,  btrfs_block_group_raid1,
                                             btrfs_block_group_dup,     btrfs_block_group_raid0};
    for (uint64_t profile : by_redundancy)
        if (bits & profile) return (type & ~btrfs_block_group_profile_mask) | profile;
    return type & ~btrfs_block_group_profile_mask;
}

// One shared type bit is enough for a match, so a mixed data and metadata group is found by either
// type. The profile plays no part.
space_info *space_info_for_flags(btrfs_fs_handle *fs, uint64_t flags) {
    for (list_link *l = fs->space_info.next; l != &fs->space_info; l = l->next) {
        space_info *s = list_entry(l, space_info, list);
        if (s->flags & flags & btrfs_block_group_type_mask) return s;
    }
    return nullptr;
}

int account_space_info(btrfs_fs_handle *fs, uint64_t flags, uint64_t total_bytes, uint64_t used, space_info **out) {
    space_info *s = space_info_for_flags(fs, flags);
    if (s) {
        s->total_bytes += total_bytes;
        s->used += used;
        // An excess of used bytes is reported but is not an error; the totals stay as added.
        if (s->total_bytes < s->used)
            fprintf(stderr, "warning, bad space info total_bytes %llu used %llu\n", (unsigned long long)s->total_bytes,
                    (unsigned long long)s->used);
        *out = s;
        return 0;
    }
    s = static_cast<space_info *>(calloc(1, sizeof *s));
    if (!s) return -12;
    // Profile bits are masked off, so groups of one type share a record even when their profiles
    // differ. calloc starts the pinned and reserved counts and is_full at zero.
    s->flags = flags & btrfs_block_group_type_mask;
    s->total_bytes = total_bytes;
    s->used = used;
    list_add_head(&s->list, &fs->space_info);
    *out = s;
    return 0;
}

// A 1 GiB group with 4 KiB sectors needs 128 bitmaps of 8 MiB each, giving an upper limit of 128 *
// 281 / 25 = 1438 and a lower one of 1338. The gap keeps a group near the limit from switching
// form back and forth. An 8 MiB group gets 11, where subtracting 100 would wrap, so its lower
// limit is 0. The length must be set first.
void set_free_space_thresholds(btrfs_fs_handle *fs, block_group *bg) {
    uint64_t per_bitmap = uint64_t(fs->sectorsize) * 2048;
    uint64_t bitmaps = (bg->length + per_bitmap - 1) / per_bitmap;
    bg->to_bitmap_above = uint32_t(bitmaps * 281 / 25);
    bg->to_extents_below = bg->to_bitmap_above < 100 ? 0 : bg->to_bitmap_above - 100;
}

// Exclusions are stored as uptodate bits in the same tree whose dirty bits mark pinned ranges, so
// each kind can be cleared without touching the other. The end is inclusive, so len must not be 0.
static void exclude_range(btrfs_fs_handle *fs, block_group *bg, uint64_t start, uint64_t len) {
    bg->super_bytes += len;
    mark_extent_bits(&fs->pinned_extents, start, start + len - 1, extent_uptodate, nullptr);
}

int exclude_super_mirrors(btrfs_fs_handle *fs, block_group *bg) {
    // The space below the first super block is kept out of use as well; this applies to a group
    // that begins under that offset.
    if (bg->start < btrfs_super_info_offset)
        exclude_range(fs, bg, bg->start, btrfs_super_info_offset - bg->start);
    for (int i = 0; i < btrfs_super_mirror_max; i++) {
        uint64_t *logical = nullptr;
        int nr = 0, stripe_len = 0;
        // Translates a super copy's device offset back to the logical addresses that this chunk
        // maps onto it. There can be several, or none, and the returned array is freed here.
        int ret = btrfs_rmap_block(fs, bg->start, btrfs_sb_offset(i), &logical, &nr, &stripe_len);
        if (ret) return ret;
        for (int j = 0; j < nr; j++) {
            uint64_t start = logical[j], end = logical[j] + uint64_t(stripe_len);
            if (end <= bg->start || start >= bg->start + bg->length) continue;
            // A stripe may reach over the group's edge and is cut to it, so super_bytes counts
            // only bytes inside: a 64 KiB stripe starting 16 KiB before the group's end excludes
            // 16 KiB.
            if (start < bg->start) start = bg->start;
            if (end > bg->start + bg->length) end = bg->start + bg->length;
            exclude_range(fs, bg, start, end - start);
        }
        free(logical);
    }
    return 0;
}

// Clears only the uptodate bits, so ranges pinned by a transaction stay pinned.
void clear_excluded_ranges(btrfs_fs_handle *fs, block_group *bg) {
    __clear_extent_bit(&fs->pinned_extents, bg->start, bg->start + bg->length - 1, extent_uptodate, nullptr, nullptr);
}

// Returns 0 with path at the item, 1 when there is none, or a negative error. The key need not
// exist: the search then stops at the slot where it would be.
int find_next_group_item(btrfs_root_handle *root, tree_path *path, tree_key *key, uint64_t end) {
    int ret = btrfs_search_slot(nullptr, root, key, path, 0, 0);
    if (ret < 0) return ret;
    while (true) {
        extent_buffer *leaf = path->nodes[0];
        // The slot can lie one past the last item, either from the search or from the step below,
        // and must not be read before moving to the next leaf.
        if (path->slots[0] >= int(btrfs_header_nritems(leaf))) {
            ret = btrfs_next_leaf(root, path);
            if (ret == 0) continue;
            return ret < 0 ? ret : 1;
        }
        tree_key found;
        btrfs_item_key_to_cpu(leaf, &found, path->slots[0]);
        if (found.objectid >= key->objectid && found.type == btrfs_block_group_item_key) return 0;
        if (found.objectid >= end) return 1;
        // The extent tree keeps many other items between two group items, so those are stepped
        // over one at a time.
        path->slots[0]++;
    }
}

int read_one_group_item(btrfs_fs_handle *fs, tree_path *path) {
    extent_buffer *leaf = path->nodes[0];
    int slot = path->slots[0];
    tree_key key;
    btrfs_item_key_to_cpu(leaf, &key, slot);
    // A zero-length item makes no group; read_groups_range then moves on by one byte.
    if (key.offset == 0) return 0;
    // The walk goes on after the group's end: an end past the top of the
    // address space would wrap it back to the first group, forever.
    if (key.offset > ~key.objectid) {
        msg_error("block group %llu length %llu runs past the end of the address space",
                  (unsigned long long)key.objectid, (unsigned long long)key.offset);
        return -117;
    }
    block_group *bg = static_cast<block_group *>(calloc(1, sizeof *bg));
    if (!bg) return -12;
    bg->start = key.objectid;
    bg->length = key.offset;
    // The item is read into a zeroed record: a short item cannot be read past.
    uint8_t item[36] = {};
    bool remap = sb_u64(fs->super_block_copy, sb_off_incompat_flags) & btrfs_incompat_remap_tree;
    // The item has 36 bytes with the remap tree feature and 24 without it.
    uint32_t size = btrfs_item_size(leaf, slot), want = remap ? 36 : 24;
    copy_from_extent_buffer(leaf, item, btrfs_item_ptr_offset(leaf, slot), size < want ? size : want);
    bg->used = get_le64(item);
    bg->root_instance = get_le64(item + 8);
    bg->flags = get_le64(item + 16);
    if (remap) {
        bg->item_extra64 = get_le64(item + 24);
        bg->item_extra32 = get_le32(item + 32);
    }
    set_free_space_thresholds(fs, bg);
    list_init(&bg->dirty);
    set_avail_profile_bits(fs, bg->flags);
    // A negative answer is passed on, and read_groups_range can skip a group whose result is -2.
    // The record is neither accounted nor linked yet, so freeing it is enough.
    int ro = chunk_is_read_only(fs, bg->start);
    if (ro < 0) {
        free(bg);
        return ro;
    }
    bg->read_only = ro;
    exclude_super_mirrors(fs, bg);
    if (account_space_info(fs, bg->flags, bg->length, bg->used, &bg->sinfo)) {
        free(bg);
        return -12;
    }
    if (link_group(fs, bg)) free(bg);
    return 0;
}

static int read_groups_range(btrfs_fs_handle *fs, btrfs_root_handle *root, uint64_t end, bool ignore_missing) {
    tree_path *path = btrfs_path_alloc();
    if (!path) return -12;
    tree_key key = {0, btrfs_block_group_item_key, 0};
    int ret;
    while (true) {
        // The path still holds the leaf of the previous group and has to be released before it is
        // searched with again.
        btrfs_path_release(path);
        ret = find_next_group_item(root, path, &key, end);
        if (ret) break;
        tree_key found;
        btrfs_item_key_to_cpu(path->nodes[0], &found, path->slots[0]);
        ret = read_one_group_item(fs, path);
        if (ret && !(ignore_missing && ret == -2)) break;
        // The next search begins at the group's end, which avoids walking the items inside it:
        // after a 256 MiB group at 1 GiB it resumes at 1.25 GiB. A length of 0 still moves on by
        // 1, so the same item is not found again.
        key.objectid = found.objectid + (found.offset ? found.offset : 1);
        key.offset = 0;
    }
    btrfs_path_free(path);
    // A positive result means the items ran out, which is the normal end.
    return ret > 0 ? 0 : ret;
}

int read_groups_from_root(btrfs_fs_handle *fs, btrfs_root_handle *root) {
    return read_groups_range(fs, root, ~uint64_t(0), true);
}

// The first key's objectid of a tree's first leaf; all ones for an empty tree.
static int first_objectid(btrfs_root_handle *root, uint64_t *objectid) {
    tree_path *path = btrfs_path_alloc();
    if (!path) return -12;
    tree_key key = {0, 0, 0};
    // No key sorts below this one, so the search ends at the first slot of the first leaf,
    // normally with a positive result because the key itself is absent.
    int ret = btrfs_search_slot(nullptr, root, &key, path, 0, 0);
    *objectid = ~uint64_t(0);
    if (ret >= 0) {
        ret = 0;
        if (btrfs_header_nritems(path->nodes[0])) {
            tree_key k;
            btrfs_item_key_to_cpu(path->nodes[0], &k, 0);
            *objectid = k.objectid;
        }
    }
    btrfs_path_free(path);
    return ret;
}

int read_all_block_groups(btrfs_fs_handle *fs) {
    const uint8_t *sb = fs->super_block_copy;
    bool bg_tree = sb_u64(sb, sb_off_compat_ro_flags) & btrfs_compat_ro_block_group_tree;
    btrfs_root_handle *extent = extent_root_for(fs, 0);
    // Outside a conversion the feature flag names the one tree that holds all group items.
    if (!(sb_u64(sb, sb_off_flags) & btrfs_super_flag_changing_bg_tree)) {
        btrfs_root_handle *root = bg_tree ? fs->block_group_root : extent;
        if (!root) return -2;
        return read_groups_from_root(fs, root);
    }
    // A conversion between the two trees was interrupted: groups below the
    // conversion point are in the old tree, the rest in the new one.
    btrfs_root_handle *old_root = bg_tree ? fs->block_group_root : extent;
    btrfs_root_handle *new_root = bg_tree ? extent : fs->block_group_root;
    if (!old_root || !new_root || !fs->block_group_root) return -2;
    uint64_t first = 0;
    int ret = first_objectid(fs->block_group_root, &first);
    // Groups move from the highest start down, so when the block-group tree is the target, its
    // lowest item is the last group moved. An empty tree gives all ones, which puts every group
    // below the point and so in the old tree.
    if (!ret && !bg_tree) {
        fs->conversion_point = first;
    } else if (!ret) {
        tree_path *path = btrfs_path_alloc();
        if (!path) return -12;
        if (first != ~uint64_t(0)) {
            // No real item has the largest possible key, so the search ends behind the last item,
            // and stepping back finds the highest group item in the extent tree. The point stays
            // at all ones when there is none.
            tree_key key = {~uint64_t(0), 0xFF, ~uint64_t(0)};
            ret = btrfs_search_slot(nullptr, extent, &key, path, 0, 0);
            fs->conversion_point = ~uint64_t(0);
            if (ret > 0) {
                ret = btrfs_step_back_to_type(extent, path, 0, btrfs_block_group_item_key);
                if (ret == 0) {
                    tree_key k;
                    btrfs_item_key_to_cpu(path->nodes[0], &k, path->slots[0]);
                    fs->conversion_point = k.objectid;
                }
                ret = ret < 0 ? ret : 0;
            }
        } else {
            // With an empty block-group tree, the point is the first group item in the extent
            // tree.
            tree_key key = {0, btrfs_block_group_item_key, 0};
            ret = find_next_group_item(extent, path, &key, ~uint64_t(0));
            fs->conversion_point = ~uint64_t(0);
            if (ret == 0) {
                tree_key k;
                btrfs_item_key_to_cpu(path->nodes[0], &k, path->slots[0]);
                fs->conversion_point = k.objectid;
            }
            ret = ret < 0 ? ret : 0;
        }
        btrfs_path_free(path);
    }
    if (ret < 0) {
        msg_error("failed to load the last converted bg: %d", ret);
        return ret;
    }
    // A result of -2 does not stop the load, as the remaining groups may all be in the new root.
    ret = read_groups_range(fs, old_root, fs->conversion_point, true);
    if (ret && ret != -2) {
        msg_error("failed to load block groups from the old root: %d", ret);
        return ret;
    }
    ret = read_groups_from_root(fs, new_root);
    if (ret) msg_error("failed to load block groups from the new root: %d", ret);
    return ret;
}

static void free_group_node(rbtree_node *n) {
    block_group *bg = bg_of(n);
    // The group may still be queued in a transaction's dirty list, whose neighbours would
    // otherwise point at freed memory.
    list_del_init(&bg->dirty);
    block_group_free_space_clear(bg);
    free(bg->free_cache);
    free(bg);
}

int free_all_block_groups(btrfs_fs_handle *fs) {
    // Postorder visits children before their parent, and the next node is fetched before the
    // current one is freed, so the walk does not read freed nodes and no rebalancing is needed.
    rbtree_node *n = rbtree_first_postorder(&fs->block_group_cache);
    while (n) {
        rbtree_node *next = rbtree_next_postorder(n);
        free_group_node(n);
        n = next;
    }
    fs->block_group_cache.node = nullptr;
    uint64_t start, end;
    // Each pass clears the range it found, so the search from 0 finds the next one until none is
    // left.
    while (first_extent_with_bits(&fs->free_space_cache, 0, &start, &end, extent_dirty, nullptr) == 0)
        __clear_extent_bit(&fs->free_space_cache, start, end, extent_clear_dirty_mask, nullptr, nullptr);
    while (!list_empty(&fs->space_info)) {
        space_info *s = list_entry(fs->space_info.next, space_info, list);
        if (s->bytes_reserved)
            msg_warning("reserved space leaked, flag=0x%llx bytes_reserved=%llu", (unsigned long long)s->flags,
                        (unsigned long long)s->bytes_reserved);
        list_del_init(&s->list);
        free(s);
    }
    return 0;
}

btrfs_root_handle *block_group_item_root_for(btrfs_fs_handle *fs, const block_group *bg) {
    const uint8_t *sb = fs->super_block_copy;
    // With the flag clear, a conversion running and the point at 3 GiB, a group at 2 GiB is in the
    // extent tree, while groups at 3 and 5 GiB are in the block-group tree.
    bool bg_tree = sb_u64(sb, sb_off_compat_ro_flags) & btrfs_compat_ro_block_group_tree;
    // During a conversion the groups above the conversion point already
    // live in the other tree.
    if ((sb_u64(sb, sb_off_flags) & btrfs_super_flag_changing_bg_tree) && bg->start >= fs->conversion_point)
        bg_tree = !bg_tree;
    return bg_tree ? fs->block_group_root : extent_root_for(fs, 0);
}

int update_block_group(trans_handle *trans, uint64_t bytenr, uint64_t num_bytes, int alloc, int free_now) {
    btrfs_fs_handle *fs = trans->fs_info;
    uint8_t *sb = fs->super_block_copy;
    uint64_t used = sb_u64(sb, sb_off_bytes_used);
    // The super block's total changes once for the whole amount, before the groups are visited. If
    // a group is missing the call returns -1, and this change and those to earlier groups remain.
    put_le64(sb + sb_off_bytes_used, alloc ? used + num_bytes : used - num_bytes);
    while (num_bytes) {
        block_group *bg = block_group_containing(fs, bytenr);
        if (!bg) return -1;
        uint64_t in_group = bytenr - bg->start;
        if (in_group > bg->length) lib_warn_on_fail("byte_in_group > cache->length", src_extent_tree, __func__, 358);
        // A group is queued once however often it changes; flush_dirty_block_groups writes the
        // values it has by then.
        if (!list_linked(&bg->dirty)) list_add_tail(&bg->dirty, &trans->dirty_block_groups);
        // A range may cross into the next group and is split at the border: 20 KiB with 16 KiB
        // left in the first group is counted as 16 and 4.
        uint64_t num = bg->length - in_group < num_bytes ? bg->length - in_group : num_bytes;
        if (alloc) {
            bg->used += num;
            bg->sinfo->used += num;
        } else {
            bg->used -= num;
            bg->sinfo->used -= num;
            // With free_now the range becomes available at once. Otherwise the caller has to see
            // to its release, for which release_pinned_ranges handles pinned ranges.
            if (free_now) mark_extent_bits(&fs->free_space_cache, bytenr, bytenr + num - 1, extent_dirty, nullptr);
        }
        bytenr += num;
        num_bytes -= num;
    }
    return 0;
}

void adjust_pinned_ranges(btrfs_fs_handle *fs, uint64_t bytenr, uint64_t num_bytes, int pin) {
    // The bit ranges below have inclusive ends, so a length of 0 would put the end before the
    // start.
    if (!num_bytes) return;
    if (pin)
        mark_extent_bits(&fs->pinned_extents, bytenr, bytenr + num_bytes - 1, extent_dirty, nullptr);
    else
        __clear_extent_bit(&fs->pinned_extents, bytenr, bytenr + num_bytes - 1, extent_clear_dirty_mask, nullptr,
                           nullptr);
    // The bits were set or cleared in one go, but the counters are kept per group. They change by
    // the full length whatever the bits were before, so pins and unpins must match: pinning a
    // range twice counts it twice.
    while (num_bytes) {
        block_group *bg = block_group_containing(fs, bytenr);
        uint64_t len;
        if (!bg) {
            // Space without a group changes no counter and is crossed one sector at a time: 1 GiB
            // with 4 KiB sectors takes 262144 steps.
            len = num_bytes < fs->sectorsize ? num_bytes : fs->sectorsize;
        } else {
            uint64_t left = bg->start + bg->length - bytenr;
            len = left < num_bytes ? left : num_bytes;
            if (pin) {
                bg->pinned_in_group += len;
                bg->sinfo->pinned_bytes += len;
                fs->pinned_total += len;
            } else {
                bg->pinned_in_group -= len;
                bg->sinfo->pinned_bytes -= len;
                fs->pinned_total -= len;
            }
        }
        bytenr += len;
        num_bytes -= len;
    }
}

void release_pinned_ranges(trans_handle *trans) {
    btrfs_fs_handle *fs = trans->fs_info;
    uint64_t start, end;
    // Looks at dirty bits only, so the super block exclusions stay in place. The loop ends because
    // unpinning clears the bits of the range just found; the space becomes available only after
    // that.
    while (first_extent_with_bits(&fs->pinned_extents, 0, &start, &end, extent_dirty, nullptr) == 0) {
        unpin_range(fs, start, end - start + 1);
        mark_extent_bits(&fs->free_space_cache, start, end, extent_dirty, nullptr);
    }
}

// Body of a group item: used, chunk objectid (the tree instance), flags.
static void write_group_item(extent_buffer *leaf, unsigned long ptr, const block_group *bg) {
    // Writes the first 24 bytes and no more, so the last 12 bytes of a longer item keep what is on
    // disk.
    eb_set_u64(leaf, ptr, 0, bg->used);
    eb_set_u64(leaf, ptr, 8, bg->root_instance);
    eb_set_u64(leaf, ptr, 16, bg->flags);
}

int flush_dirty_block_groups(trans_handle *trans) {
    btrfs_fs_handle *fs = trans->fs_info;
    if (list_empty(&trans->dirty_block_groups)) return 0;
    tree_path *path = btrfs_path_alloc();
    if (!path) return -12;
    int ret = 0;
    while (!list_empty(&trans->dirty_block_groups)) {
        block_group *bg = list_entry(trans->dirty_block_groups.next, block_group, dirty);
        // The group leaves the list before the search, which can change tree blocks and so this
        // group's own use. Such a change queues it again, and the loop runs until the list is
        // empty.
        list_del_init(&bg->dirty);
        btrfs_root_handle *root = block_group_item_root_for(fs, bg);
        tree_key key = {bg->start, btrfs_block_group_item_key, bg->length};
        // An insertion length of 0 with cow 1 makes the leaf writable without making room, as the
        // item is overwritten in place.
        ret = root ? btrfs_search_slot(trans, root, &key, path, 0, 1) : -2;
        if (ret > 0) ret = -2;
        if (ret) break;
        extent_buffer *leaf = path->nodes[0];
        // A shorter item would let the 24-byte write run into its neighbour.
        if (btrfs_item_size(leaf, path->slots[0]) < 24) {
            msg_error("block group item %llu too small: %u", (unsigned long long)bg->start,
                      btrfs_item_size(leaf, path->slots[0]));
            ret = -117;
            break;
        }
        write_group_item(leaf, btrfs_item_ptr_offset(leaf, path->slots[0]), bg);
        dirty_extent_buffer(leaf);
        btrfs_path_release(path);
        // Without the free space tree, a version 1 cache may describe the group as it was before
        // this change, so it is invalidated.
        if (!(sb_u64(fs->super_block_copy, sb_off_compat_ro_flags) & btrfs_compat_ro_free_space_tree))
            ret = free_space_cache_invalidate_v1(trans, bg);
        if (ret) break;
    }
    btrfs_path_free(path);
    return ret;
}

int insert_block_group_item(trans_handle *trans, block_group *bg) {
    btrfs_fs_handle *fs = trans->fs_info;
    // The root depends on the conversion point at the time of the call, so move_block_group_item
    // sets the point first.
    btrfs_root_handle *root = block_group_item_root_for(fs, bg);
    if (!root) return -2;
    bool remap = sb_u64(fs->super_block_copy, sb_off_incompat_flags) & btrfs_incompat_remap_tree;
    uint8_t item[36] = {};
    put_le64(item, bg->used);
    put_le64(item + 8, bg->root_instance);
    put_le64(item + 16, bg->flags);
    // The length is part of the key, so it must be final: flushing and dropping look for exactly
    // this key.
    tree_key key = {bg->start, btrfs_block_group_item_key, bg->length};
    return btrfs_insert_one_item(trans, root, &key, item, remap ? 36 : 24);
}

int drop_block_group_item(trans_handle *trans, tree_path *path, block_group *bg) {
    btrfs_root_handle *root = block_group_item_root_for(trans->fs_info, bg);
    if (!root) return -2;
    tree_key key = {bg->start, btrfs_block_group_item_key, bg->length};
    int ret = btrfs_search_slot(trans, root, &key, path, -1, 1);
    if (ret > 0) ret = -2;
    if (ret == 0) ret = btrfs_del_items(trans, root, path, path->slots[0], 1);
    // The path is released on success and on failure, so the caller can use it again, but freeing
    // it stays the caller's job. The in-memory record is not touched.
    btrfs_path_release(path);
    return ret;
}

static uint64_t new_group_root_instance(const btrfs_fs_handle *fs, uint64_t start) {
    const uint8_t *sb = fs->super_block_copy;
    if (!(sb_u64(sb, sb_off_incompat_flags) & btrfs_incompat_extent_tree_v2)) return btrfs_first_chunk_tree_objectid;
    // Up to 10 GiB in total the space is dealt out in 128 MiB steps, above that in 1 GiB steps. On
    // an 8 GiB filesystem with 3 global roots, a group at 1 GiB is step 8 and gets instance 8 % 3
    // = 2. Without global roots the instance is 0, which avoids dividing by zero.
    uint64_t div = sb_u64(sb, sb_off_total_bytes) <= (uint64_t(10) << 30) ? (uint64_t(128) << 20) : (uint64_t(1) << 30);
    return fs->nr_global_roots ? (start / div) % fs->nr_global_roots : 0;
}

// Works in memory only and does not return on a failed allocation or a duplicate start. The
// callers here still set the free space thresholds and insert the item.
block_group *btrfs_add_block_group(btrfs_fs_handle *fs, uint64_t used, uint64_t flags, uint64_t start,
                                   uint64_t length) {
    block_group *bg = static_cast<block_group *>(calloc(1, sizeof *bg));
    if (!bg) lib_bug_on_fail("!cache", src_extent_tree, "btrfs_add_block_group", 487, 1);
    bg->start = start;
    bg->length = length;
    bg->root_instance = new_group_root_instance(fs, start);
    bg->used = used;
    bg->flags = flags;
    list_init(&bg->dirty);
    exclude_super_mirrors(fs, bg);
    int ret = account_space_info(fs, flags, length, used, &bg->sinfo);
    if (ret) lib_bug_on_fail("ret", src_extent_tree, "btrfs_add_block_group", 496, ret);
    ret = link_group(fs, bg);
    if (ret) lib_bug_on_fail("ret", src_extent_tree, "btrfs_add_block_group", 498, ret);
    set_avail_profile_bits(fs, flags);
    return bg;
}

int create_block_group(trans_handle *trans, btrfs_fs_handle *fs, uint64_t used, uint64_t flags, uint64_t start,
                       uint64_t length) {
    block_group *bg = btrfs_add_block_group(fs, used, flags, start, length);
    set_free_space_thresholds(fs, bg);
    // The group is already linked and accounted at this point, so an error from here on leaves it
    // in memory.
    int ret = insert_block_group_item(trans, bg);
    if (!ret) ret = free_space_tree_add_group(trans, bg);
    return ret;
}

int btrfs_try_chunk_alloc(trans_handle *trans, btrfs_fs_handle *fs, uint64_t alloc_bytes, uint64_t flags) {
    space_info *s = space_info_for_flags(fs, flags);
    if (!s) {
        // A type without groups gets an empty record. Its total of 0 makes the fill test below
        // fail, so a first chunk is attempted unless one of the flags prevents it.
        int ret = account_space_info(fs, flags, 0, 0, &s);
        if (ret) lib_bug_on_fail("ret", src_extent_tree, "btrfs_try_chunk_alloc", 516, ret);
        if (!s) lib_bug_on_fail("!space_info", src_extent_tree, "btrfs_try_chunk_alloc", 517, 1);
    }
    // Set after a failed search for device room, so later calls do not repeat it.
    if (s->is_full) return 0;
    // A chunk is added once the space in use plus this request reaches 70 percent of the total.
    // With 10 GiB the limit is 7 GiB: 6.5 GiB in use and a request for 256 MiB make 6.75 GiB, so
    // nothing is allocated.
    if (s->used + s->pinned_bytes + s->bytes_reserved + alloc_bytes < s->total_bytes * 7 / 10) return 0;
    if ((flags & btrfs_block_group_metadata) && fs->avoid_meta_chunk_alloc) return 0;
    if ((flags & btrfs_block_group_system) && fs->avoid_sys_chunk_alloc) return 0;
    // Allocating a chunk changes trees, which can need blocks and lead back here. The flag turns
    // such a nested call into a no-op, and it is cleared below on success and on failure.
    if (trans->allocating_chunk) return 0;
    trans->allocating_chunk = true;
    uint64_t start = 0, size = 0;
    // Adding the record's own type bits makes the new chunk match the whole space_info, so a mixed
    // filesystem gets a mixed chunk even when asked for one type.
    int ret = alloc_chunk(trans, fs, &start, &size, flags | s->flags);
    if (ret == -28 && !fs->abort_code) {
        // No device has room; a failed tree change aborted the transaction
        // instead and is returned below.
        s->is_full = 1;
        // A lack of device room is not an error here, as the existing groups may still hold the
        // request.
        ret = 0;
    } else if (!ret) {
        block_group *bg = btrfs_add_block_group(fs, 0, flags | s->flags, start, size);
        set_free_space_thresholds(fs, bg);
        ret = insert_block_group_item(trans, bg);
        if (!ret) ret = free_space_tree_add_group(trans, bg);
    }
    trans->allocating_chunk = false;
    if (ret) btrfs_mark_transaction_aborted(trans, ret);
    return ret;
}

// Adds the gaps between busy ranges in [start, end) and returns their sum. For a range of 1 MiB
// with 64 to 128 KiB busy, it adds the first 64 KiB, then 128 KiB to the end, and returns 960 KiB.
uint64_t add_new_free_space(block_group *bg, btrfs_fs_handle *fs, uint64_t start, uint64_t end) {
    if (!bg->free_cache && free_space_ctl_init(bg, fs->sectorsize))
        lib_bug_on_fail("ret", src_extent_tree, "add_new_free_space", 545, -12);
    uint64_t added = 0;
    while (start < end) {
        uint64_t busy_start, busy_end;
        // Dirty bits are pinned space and uptodate bits are super block copies; neither may be
        // handed out. A nonzero result means nothing busy follows, so the gap reaches to end.
        int ret = first_extent_with_bits(&fs->pinned_extents, start, &busy_start, &busy_end,
                                         extent_dirty | extent_uptodate, nullptr);
        uint64_t stop = (ret || busy_start >= end) ? end : busy_start;
        // Fails when the busy range begins at or before start, in which case there is no gap to
        // add.
        if (stop > start) {
            ret = free_space_add(bg->free_cache, start, stop - start);
            if (ret) lib_bug_on_fail("ret", src_extent_tree, "add_new_free_space", 554, ret);
            added += stop - start;
        }
        if (stop == end) break;
        // busy_end is inclusive, so the next gap can begin one byte later. A busy range that
        // reaches past end finishes the loop.
        start = busy_end + 1;
    }
    return added;
}

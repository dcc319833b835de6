// Finding free space for a new extent and setting up new tree blocks. The
// search walks block groups of the wanted type from a hint, takes the first
// free range that holds the request, and refuses candidates that are
// pinned, belong to new extent-tree blocks, fall in the transaction's
// exclusion window, or (for metadata) cross a 64 KiB stripe.
#include "extent-alloc.h"

#include <cstdio>
#include <cstdlib>

#include "../base/err-ptr.h"
#include "../base/messages.h"
#include "accessors.h"
#include "block-groups.h"
#include "chunk-map.h"
#include "ctree-balance.h"
#include "ctree-search.h"
#include "delayed-ref.h"
#include "extent-io-tree.h"
#include "extent-tree.h"
#include "extent_io.h"
#include "fs-handle.h"
#include "messages.h"
#include "super.h"
#include "transaction.h"
#include "tree-roots.h"

// All wanted bits must be set, but extra ones do no harm: a group flagged data and metadata serves
// a request for metadata alone.
static bool qualifies_by_type(const block_group *bg, uint64_t wanted) {
    return !bg->read_only && (bg->flags & wanted) == wanted;
}

// Asks only whether any byte is left, not whether the request fits. A group with one free byte
// passes; find_search_start does the size test on real ranges.
static bool qualifies(const block_group *bg, uint64_t wanted) {
    return qualifies_by_type(bg, wanted) && bg->used + bg->pinned_in_group < bg->length;
}

// Tries the group holding search_start, then the hint, then walks forward by address. Null means
// that no group from search_start onwards qualifies.
block_group *pick_block_group(btrfs_fs_handle *fs, block_group *hint, uint64_t search_start, uint64_t wanted) {
    if (search_start) {
        block_group *bg = block_group_containing(fs, search_start);
        if (bg && qualifies(bg, wanted)) return bg;
    }
    uint64_t last = search_start;
    if (hint) {
        if (qualifies(hint, wanted)) return hint;
        // A hint of the right type got here because it is full, so the walk starts behind it. A
        // hint of the wrong type only gives a starting address, unless search_start is higher.
        last = qualifies_by_type(hint, wanted) ? hint->start + hint->length
                                               : (search_start > hint->start ? search_start : hint->start);
    }
    bool wrapped = false;
    while (true) {
        block_group *bg = first_block_group_from(fs, last);
        if (!bg) {
            if (wrapped) return nullptr;
            wrapped = true;
            // The wrap goes back to search_start, not to 0. Covering lower groups is up to the
            // caller, which find_free_extent does by passing 0 later.
            last = search_start;
            continue;
        }
        last = bg->start + bg->length;
        if (qualifies(bg, wanted)) return bg;
    }
}

// Takes a half-open range, while the range tree wants an inclusive end: 100 to 200 marks 100..199.
// An empty range is dropped, as its end would fall before its start.
static void mark_free(btrfs_fs_handle *fs, uint64_t start, uint64_t end_excl) {
    if (end_excl > start) mark_extent_bits(&fs->free_space_cache, start, end_excl - 1, extent_dirty, nullptr);
}

// Takes the super block copies that map into the group out of the free ranges.
static int remove_sb_from_cache(btrfs_fs_handle *fs, block_group *bg) {
    for (int i = 0; i < btrfs_super_mirror_max; i++) {
        uint64_t *logical = nullptr;
        int nr = 0, stripe_len = 0;
        int ret = btrfs_rmap_block(fs, bg->start, btrfs_sb_offset(i), &logical, &nr, &stripe_len);
        if (ret) return ret;
        // One physical copy can map to several logical addresses. Each loses a whole stripe_len
        // from the free ranges, not just the size of a super block.
        for (int j = 0; j < nr; j++)
            __clear_extent_bit(&fs->free_space_cache, logical[j], logical[j] + uint64_t(stripe_len) - 1,
                               extent_clear_dirty_mask, nullptr, nullptr);
        free(logical);
    }
    return 0;
}

// Keeps in `last` the end of the space covered so far and reports a gap when an item starts beyond
// it. With from 0, end 100 and one extent of 10 bytes at 20, the gaps are (0, 20) and (30, 100).
// An extent that starts before `from` is not seen, so `from` must not lie inside one.
int for_each_extent_gap(btrfs_fs_handle *fs, btrfs_root_handle *root, uint64_t from, uint64_t end, bool readahead,
                        const std::function<void(uint64_t, uint64_t)> &gap) {
    tree_path *path = btrfs_path_alloc();
    if (!path) return -12;
    if (readahead) path->readahead_mode = 2;
    uint64_t last = from;
    tree_key key = {from, 0, 0};
    int ret = btrfs_search_slot(nullptr, root, &key, path, 0, 0);
    while (ret >= 0) {
        extent_buffer *leaf = path->nodes[0];
        if (path->slots[0] >= int(btrfs_header_nritems(leaf))) {
            ret = btrfs_next_leaf(root, path);
            // A positive result means the tree has no further leaf. That is a normal end, and the
            // tail gap is still reported below; a negative one is returned as an error.
            if (ret) break;
            continue;
        }
        // The slot moves on as the key is read, so the `continue` for other item types cannot loop
        // on the same item.
        btrfs_item_key_to_cpu(leaf, &key, path->slots[0]++);
        if (key.objectid >= end) break;
        if (key.type != btrfs_extent_item_key && key.type != btrfs_metadata_item_key) continue;
        if (key.objectid > last) gap(last, key.objectid);
        // The offset of a metadata item's key is not a length, so the size of such a block comes
        // from nodesize.
        uint64_t item_end = key.objectid + (key.type == btrfs_metadata_item_key ? fs->nodesize : key.offset);
        if (item_end > last) last = item_end;
    }
    btrfs_path_free(path);
    // Gaps found before the error have already been passed on, so a caller must not take them for
    // the complete set.
    if (ret < 0) return ret;
    if (last < end) gap(last, end);
    return 0;
}

int cache_block_group(btrfs_fs_handle *fs, block_group *bg) {
    if (bg->free_scanned) return 0;
    btrfs_root_handle *extent_root = extent_root_for(fs, 0);
    if (!extent_root) return -2;
    // Space below the primary super block's offset is left out of the scan, so a group starting at
    // 0 offers nothing there.
    uint64_t from = bg->start > btrfs_super_info_offset ? bg->start : btrfs_super_info_offset;
    int ret = for_each_extent_gap(fs, extent_root, from, bg->start + bg->length, true,
                                  [fs](uint64_t start, uint64_t end) { mark_free(fs, start, end); });
    if (ret) return ret;
    // Must follow the gap scan: super block copies have no extent items, so the scan marks their
    // space as free.
    ret = remove_sb_from_cache(fs, bg);
    if (ret) return ret;
    // Set only after both steps succeed, so a failed scan is tried again at the next call.
    bg->free_scanned = 1;
    return 0;
}

static void unable_to_find(btrfs_fs_handle *fs, uint64_t search_start) {
    if (!block_group_containing(fs, search_start))
        fprintf(stderr, "Unable to find block group for %llu\n", (unsigned long long)search_start);
}

// From the group at hand onwards (wrapping once to search_start), the first
// free range of a group of the wanted type that holds `num` bytes.
static int find_search_start(btrfs_fs_handle *fs, block_group **bg_ret, uint64_t *start_ret, uint64_t num,
                             uint64_t wanted) {
    block_group *bg = *bg_ret;
    uint64_t search_start = *start_ret, last = search_start;
    bool wrapped = false;
    bool zoned = sb_u64(fs->super_block_copy, sb_off_incompat_flags) & btrfs_incompat_zoned;
    while (bg) {
        if (!cache_block_group(fs, bg)) {
            last = search_start > bg->start ? search_start : bg->start;
            uint64_t group_end = bg->start + bg->length;
            // With 100 usable bytes and the write pointer at 60, a request for 30 gets start + 60
            // and moves the pointer to 90; the next request for 30 finds only 10 left. The pointer
            // is compared with the limit first because the unsigned subtraction would otherwise
            // wrap.
            if (qualifies_by_type(bg, wanted) && zoned) {
                // A zoned group is written sequentially from its write pointer.
                if (bg->zone_usable >= bg->write_pointer && bg->zone_usable - bg->write_pointer >= num) {
                    *bg_ret = bg;
                    *start_ret = bg->start + bg->write_pointer;
                    bg->write_pointer += num;
                    return 0;
                }
            } else if (qualifies_by_type(bg, wanted)) {
                uint64_t start, end;
                // The free range tree is shared by all groups, so a range may begin before `last`
                // or reach past this group. From `last` = 150, a range 100..199 is cut to 150..199
                // and counts as 50 bytes.
                while (first_extent_with_bits(&fs->free_space_cache, last, &start, &end, extent_dirty, nullptr) == 0) {
                    if (start < last) start = last;
                    last = end + 1;
                    if (last - start < num) continue;
                    // Ranges come in address order, so once the request would end beyond the
                    // group, later ranges cannot fit either.
                    if (start + num > group_end) break;
                    *bg_ret = bg;
                    *start_ret = start;
                    return 0;
                }
            }
            last = group_end;
        } else {
            // A group whose extent items could not be read is skipped, not treated as an error of
            // the whole search.
            last = bg->start + bg->length;
        }
        bg = first_block_group_from(fs, last);
        if (!bg && !wrapped) {
            wrapped = true;
            last = search_start;
            bg = first_block_group_from(fs, last);
        }
    }
    // Every group was tried: the space is full, which the caller reports.
    *start_ret = last;
    // The start handed back now has no group after it, which makes find_free_extent go on to its
    // next pass.
    return -28;
}

// `num` must not be 0, since the inclusive end is start + num - 1.
static bool range_is(extent_io_tree *tree, uint64_t start, uint64_t num, uint32_t bits) {
    return range_has_bits(tree, start, start + num - 1, bits, 0, nullptr);
}

// Makes up to three passes over the groups: from the hint, from 0, and from 0 again without
// empty_size. Each refused candidate moves search_start beyond the obstacle before the next try.
// `ins` is written only on success.
static int find_free_extent(trans_handle *trans, uint64_t num_bytes, uint64_t empty_size, uint64_t hint_byte,
                            tree_key *ins, uint64_t wanted) {
    btrfs_fs_handle *fs = trans->fs_info;
    uint64_t total_needed = num_bytes + empty_size, search_start = 0;
    bool wrapped = false, full_scan = false;
    block_group *bg;
    if (hint_byte) {
        bg = first_block_group_from(fs, hint_byte);
        bg = pick_block_group(fs, bg, bg ? hint_byte : 0, wanted);
    } else {
        bg = pick_block_group(fs, trans->block_group_hint, 0, wanted);
    }
    while (true) {
        uint64_t stripe = fs->stripesize ? fs->stripesize : fs->sectorsize;
        // Rounds up to a multiple of the stripe size: with 4096, 5000 becomes 8192.
        search_start = (search_start + stripe - 1) / stripe * stripe;
        // pick_block_group may have found nothing. The group taken here can be of any type,
        // because find_search_start checks the type itself.
        if (!bg) bg = first_block_group_from(fs, search_start);
        if (!bg) bg = first_block_group_from(fs, 0);
        bool ok = false;
        if (!bg) {
            unable_to_find(fs, search_start);
        } else if (find_search_start(fs, &bg, &search_start, total_needed, wanted) == 0) {
            uint64_t cand = search_start;
            uint64_t group_end = bg->start + bg->length;
            if (cand + num_bytes > group_end) {
                search_start = group_end;
            } else if (range_is(&fs->extent_ins, cand, num_bytes, extent_ins_new_block) ||
                       range_is(&fs->pinned_extents, cand, num_bytes, extent_dirty)) {
                search_start = cand + num_bytes;
            } else if (trans->alloc_exclude_nr && cand + num_bytes > trans->alloc_exclude_start &&
                       cand < trans->alloc_exclude_start + trans->alloc_exclude_nr) {
                // Both ranges are half-open. With 100 bytes excluded at 1000, a 50-byte candidate
                // at 950 just fits and one at 951 is refused.
                search_start = trans->alloc_exclude_start + trans->alloc_exclude_nr;
            } else if (!(wanted & btrfs_block_group_data) &&
                       (cand - bg->start) / btrfs_stripe_len != (cand - bg->start + num_bytes - 1) / btrfs_stripe_len) {
                // Metadata never crosses a 64 KiB stripe of its group.
                uint64_t in_group = cand - bg->start + num_bytes;
                // The candidate's end is rounded up, not its start: 16 KiB at 60 KiB into the
                // group ends at 76 KiB, so the search resumes at 128 KiB.
                search_start = bg->start + (in_group + btrfs_stripe_len - 1) / btrfs_stripe_len * btrfs_stripe_len;
            } else {
                ok = true;
                // Later requests without a hint address start from this group, which keeps
                // metadata together. Data allocations leave it alone.
                if (!(wanted & btrfs_block_group_data)) trans->block_group_hint = bg;
            }
            if (ok) {
                *ins = {cand, btrfs_extent_item_key, num_bytes};
                // Only num_bytes leave the free ranges; the empty_size part was needed for the
                // search and stays available.
                __clear_extent_bit(&fs->free_space_cache, cand, cand + num_bytes - 1, extent_clear_dirty_mask, nullptr,
                                   nullptr);
                return 0;
            }
        }
        // Next group; after one wrap the scan becomes a full scan without the
        // extra room the caller asked for, after that there is no space.
        bg = first_block_group_from(fs, search_start);
        if (!bg) {
            search_start = 0;
            if (full_scan) return -28;
            if (wrapped) {
                total_needed = num_bytes;
                full_scan = true;
            } else {
                wrapped = true;
            }
        }
        bg = pick_block_group(fs, bg, search_start, wanted);
    }
}

int btrfs_reserve_extent(trans_handle *trans, btrfs_root_handle *root, uint64_t num_bytes, uint64_t empty_size,
                         uint64_t hint_byte, uint64_t, tree_key *ins, int is_data) {
    btrfs_fs_handle *fs = root->fs_info;
    uint64_t wanted;
    if (is_data)
        wanted = alloc_profile_for(fs, btrfs_block_group_data);
    else if (fs->system_allocate || root == fs->chunk_root)
        wanted = alloc_profile_for(fs, btrfs_block_group_system);
    else if (root->objectid == btrfs_remap_tree_objectid)
        wanted = alloc_profile_for(fs, btrfs_block_group_metadata_remap);
    else
        wanted = alloc_profile_for(fs, btrfs_block_group_metadata);
    // Only these roots may add a chunk here; a request for any other root has to fit into the
    // existing groups.
    if ((root->state & btrfs_root_shareable) ||
        (root->objectid == btrfs_csum_tree_objectid && !(wanted & btrfs_block_group_metadata_remap))) {
        int ret = 0;
        // Recording a data or system extent takes tree blocks too, so metadata space is secured
        // first.
        if (!(wanted & btrfs_block_group_metadata))
            ret = btrfs_try_chunk_alloc(trans, fs, num_bytes, btrfs_block_group_metadata);
        // Asks for 2 MiB more than the request: 2113536 bytes for a 16 KiB block.
        if (!ret) ret = btrfs_try_chunk_alloc(trans, fs, num_bytes + (2u << 20), wanted);
        // A chunk that could not be added whole aborted the transaction:
        // space handed out now would only end in a commit that must fail.
        if (ret) return ret;
    }
    // An undersized request is only warned about and still goes through the search.
    if (num_bytes < fs->sectorsize) {
        lib_warn_on_fail("num_bytes < info->sectorsize", src_extent_tree, "btrfs_reserve_extent", 262);
        lib_warn_on_fail("num_bytes < info->sectorsize", src_extent_tree, "find_free_extent", 263);
    }
    return find_free_extent(trans, num_bytes, empty_size, hint_byte, ins, wanted);
}

// `root` selects the block group type, while root_objectid is the owner recorded in the reference
// and the header. `op` belongs to this function until the delayed reference is queued, so each
// earlier failure frees it.
extent_buffer *btrfs_alloc_tree_block(trans_handle *trans, btrfs_root_handle *root, uint64_t parent,
                                      uint64_t root_objectid, const tree_key *key, int level, uint64_t hint,
                                      uint64_t empty_size) {
    btrfs_fs_handle *fs = root->fs_info;
    extent_op *op = static_cast<extent_op *>(calloc(1, sizeof *op));
    if (!op) return err_ptr<extent_buffer>(-12);
    space_info *meta = space_info_for_flags(fs, btrfs_block_group_metadata);
    if (!meta) {
        msg_error("Corrupted fs, no valid METADATA block group found");
        free(op);
        return err_ptr<extent_buffer>(-117);
    }
    int ret = fs->before_tree_block_alloc ? fs->before_tree_block_alloc(fs) : 0;
    tree_key ins;
    if (!ret) ret = btrfs_reserve_extent(trans, root, fs->nodesize, empty_size, hint, ~uint64_t(0), &ins, 0);
    if (ret) {
        free(op);
        return err_ptr<extent_buffer>(ret);
    }
    tree_key zero = {0, 0, 0};
    cpu_key_to_disk(&op->key, key ? key : &zero);
    op->level = uint8_t(level);
    op->update_flags = 1;
    op->is_data = 0;
    // With skinny metadata the extent item holds no first key, so there is none to update.
    op->key_update = !(sb_u64(fs->super_block_copy, sb_off_incompat_flags) & btrfs_incompat_skinny_metadata);
    op->set_flags = 0;
    uint64_t start = ins.objectid, len = fs->nodesize;
    // Marks the block so that find_free_extent refuses its range until the bit is cleared.
    if (root_objectid == btrfs_extent_tree_objectid &&
        mark_extent_bits(&fs->extent_ins, start, start + len - 1, extent_ins_new_block, nullptr))
        lib_bug_on_fail("ret", src_extent_tree, "alloc_tree_block", 296, 1);
    meta->bytes_reserved += len;
    if (is_fstree(root_objectid)) trans->changed_subvolumes = true;
    ret = btrfs_add_delayed_tree_ref(fs, trans, start, len, parent, root_objectid, level, btrfs_add_delayed_extent,
                                     op, nullptr, nullptr);
    if (ret) {
        // Nothing was queued: the range goes back to the free ranges.
        meta->bytes_reserved -= len;
        __clear_extent_bit(&fs->extent_ins, start, start + len - 1, extent_ins_new_block, nullptr, nullptr);
        mark_extent_bits(&fs->free_space_cache, start, start + len - 1, extent_dirty, nullptr);
        free(op);
        // An error pointer needs a negative code, so a positive result becomes -5.
        return err_ptr<extent_buffer>(ret < 0 ? ret : -5);
    }
    extent_buffer *eb = find_or_create_tree_block(fs, start);
    if (!eb) {
        // The reference is already queued and owns `op`, so the block is given up through a
        // matching free instead of by restoring the ranges by hand.
        btrfs_free_extent(trans, start, len, parent, root_objectid, uint64_t(level), 0);
        return err_ptr<extent_buffer>(-12);
    }
    // The buffer may be a cached one from an earlier use of this address, so its old transid fault
    // is cleared. It counts as up to date without a read, as its content is set up here.
    eb->flags &= ~eb_flag_bad_transid;
    mark_extent_buffer_uptodate(eb);
    init_new_tree_block(trans, root, eb, level);
    btrfs_set_header_owner(eb, root_objectid);
    trans->allocated_tree_blocks++;
    return eb;
}

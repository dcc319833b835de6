// Extent items and back references: finding, adding and dropping references
// inline or keyed, freeing an extent at its last reference, and the
// references a tree block holds on its children. Inline references are
// ordered by type, then by their root or parent (or data hash) descending.
// Every size and count read from an extent item is checked before the item
// is walked or changed; a damaged item is an error, never a wild access.
#include "extent-tree.h"

#include <cstdio>
#include <cstdlib>

#include "../base/err-ptr.h"
#include "../base/messages.h"
#include "accessors.h"
#include "block-groups.h"
#include "ctree-items.h"
#include "ctree-search.h"
#include "ctree.h"
#include "delayed-ref.h"
#include "extent_io.h"
#include "file-item.h"
#include "free-space-tree.h"
#include "fs-handle.h"
#include "hash.h"
#include "messages.h"
#include "print-tree.h"
#include "super.h"
#include "transaction.h"
#include "tree-roots.h"

// Keyed and inline data reference bodies.
constexpr uint32_t data_ref_off_root = 0;
// In a keyed item these offsets count from the start of the item's data; in an inline reference
// they count from the byte after its type, so callers pass the reference position plus one.
constexpr uint32_t data_ref_off_objectid = 8;
constexpr uint32_t data_ref_off_offset = 16;
constexpr uint32_t data_ref_off_count = 24;
// Three 8-byte fields and a 4-byte count: 8 + 8 + 8 + 4.
constexpr uint32_t data_ref_size = 28;
// The parent is the offset of the key, so a keyed item holds just the count.
constexpr uint32_t shared_data_ref_size = 4;

// File extent item fields (file-item.h) are read for the references of a leaf.

uint32_t inline_ref_size(uint8_t type) {
    // Each size includes the type byte: 9 is 1 + 8 for a root or parent, 13 is 1 + 8 + 4 with a
    // count. An unknown type gives 0, which a walk must treat as damage because adding it would
    // not move the walk forward.
    switch (type) {
    case btrfs_extent_owner_ref_key:
    case btrfs_tree_block_ref_key:
    case btrfs_shared_block_ref_key: return 9;
    case btrfs_extent_data_ref_key: return 1 + data_ref_size;
    case btrfs_shared_data_ref_key: return 13;
    default: return 0;
    }
}

// Limits an extent item to a sixteenth of a leaf's data space less one item header; references
// that would take it to this size or past it become items of their own.
uint32_t max_extent_item_size(uint32_t nodesize) { return btrfs_leaf_data_size(nodesize) / 16 - btrfs_item_bytes; }

// Tells whether tree blocks may have the shorter item whose key holds the level in place of the
// length.
static bool skinny_metadata(const btrfs_fs_handle *fs) {
    return sb_u64(fs->super_block_copy, sb_off_incompat_flags) & btrfs_incompat_skinny_metadata;
}

// The owner says what is referenced: below btrfs_first_free_objectid it is the level of a tree
// block, from there on the inode that uses a data extent. A nonzero parent means the reference is
// held by one particular block instead of a root.
static uint8_t extent_ref_type(uint64_t parent, uint64_t owner) {
    if (owner < btrfs_first_free_objectid) return parent ? btrfs_shared_block_ref_key : btrfs_tree_block_ref_key;
    return parent ? btrfs_shared_data_ref_key : btrfs_extent_data_ref_key;
}

// Compares all three fields, since different references can share a hash. ref must point at the
// body, past the type byte of an inline reference.
static bool match_data_ref(const extent_buffer *leaf, unsigned long ref, uint64_t root, uint64_t owner,
                           uint64_t offset) {
    return eb_get_u64(leaf, ref, data_ref_off_root) == root && eb_get_u64(leaf, ref, data_ref_off_objectid) == owner &&
           eb_get_u64(leaf, ref, data_ref_off_offset) == offset;
}

static uint64_t data_ref_item_hash(const extent_buffer *leaf, unsigned long ref) {
    return extent_data_ref_hash(eb_get_u64(leaf, ref, data_ref_off_root), eb_get_u64(leaf, ref, data_ref_off_objectid),
                                eb_get_u64(leaf, ref, data_ref_off_offset));
}

// Skinny key first; when it is missing and the item just before the slot is
// the old-style item of the same block, the path moves there; else the
// search is repeated with the old-style key. 0 found, 1 not, or an error.
static int search_extent_item(trans_handle *trans, btrfs_root_handle *extent_root, tree_path *path, uint64_t bytenr,
                              uint64_t num_bytes, uint64_t owner, bool skinny, int ins_len, int cow,
                              tree_key *found) {
    tree_key key = {bytenr, btrfs_extent_item_key, num_bytes};
    if (skinny) key = {bytenr, btrfs_metadata_item_key, owner};
    while (true) {
        // Without cow the search gets no transaction and the path is for reading. A result above 0
        // means the key is missing and the path stands where it would go.
        int ret = btrfs_search_slot(cow ? trans : nullptr, extent_root, &key, path, ins_len, cow);
        if (ret < 0) return ret;
        if (ret > 0 && key.type == btrfs_metadata_item_key) {
            if (path->slots[0] > 0) {
                tree_key k;
                // The old-style key has the smaller type number, so for the same block it sorts
                // right before the place where the skinny key was expected.
                btrfs_item_key_to_cpu(path->nodes[0], &k, path->slots[0] - 1);
                if (k.objectid == bytenr && k.type == btrfs_extent_item_key && k.offset == num_bytes) {
                    path->slots[0]--;
                    *found = k;
                    return 0;
                }
            }
            btrfs_path_release(path);
            // With the old type in the key the branch above cannot be taken again, so this second
            // search is the last.
            key = {bytenr, btrfs_extent_item_key, num_bytes};
            continue;
        }
        *found = key;
        return ret;
    }
}

// Returns 0 with *ref_pos on the reference, or -2 with *ref_pos where the walk stopped, which is
// where a new one belongs. With insert set, -11 means that the reference needs an item of its own,
// and the path stays on the extent item. *ref_pos is not written for -11, for damage, or when the
// extent item itself is missing.
int lookup_inline_extent_backref(trans_handle *trans, btrfs_root_handle *extent_root, tree_path *path,
                                 unsigned long *ref_pos, uint64_t bytenr, uint64_t num_bytes, uint64_t parent,
                                 uint64_t root_objectid, uint64_t owner, uint64_t offset, int insert) {
    btrfs_fs_handle *fs = extent_root->fs_info;
    bool skinny = skinny_metadata(fs) && owner < btrfs_first_free_objectid;
    uint8_t want = extent_ref_type(parent, owner);
    // An insert makes the search ask for room for the new reference in the leaf; a look-up that
    // leads to a removal passes -1.
    int extra_size = insert ? int(inline_ref_size(want)) : -1;
    tree_key key;
    int ret = search_extent_item(trans, extent_root, path, bytenr, num_bytes, owner, skinny, extra_size, 1, &key);
    if (ret < 0) return ret;
    if (ret) {
        printf("Failed to find [%llu, %u, %llu]\n", (unsigned long long)bytenr, btrfs_extent_item_key,
               (unsigned long long)num_bytes);
        // A reference is added to an extent item that exists, never to the
        // item (or the end of the leaf) where the search stopped instead.
        if (insert) {
            msg_error("extent item of %llu (length %llu) not found: cannot add a reference of root %llu owner %llu "
                      "offset %llu parent %llu",
                      (unsigned long long)bytenr, (unsigned long long)num_bytes, (unsigned long long)root_objectid,
                      (unsigned long long)owner, (unsigned long long)offset, (unsigned long long)parent);
            return -117;
        }
        return -2;
    }
    extent_buffer *leaf = path->nodes[0];
    int slot = path->slots[0];
    uint32_t item_size = btrfs_item_size(leaf, slot);
    // Comes before any field is read, because the count, flags and first reference are all found
    // at fixed distances from the item's start.
    if (item_size < extent_item_size) {
        printf("Size is %u, needs to be %u, slot %d\n", item_size, extent_item_size, slot);
        print_leaf(leaf, 0);
        return -22;
    }
    unsigned long ei = btrfs_item_ptr_offset(leaf, slot);
    uint64_t flags = eb_get_u64(leaf, ei, 16);
    unsigned long ptr = ei + extent_item_size, end = ei + item_size;
    // An old-style tree block item has a block of key and level between the fixed part and the
    // references. A skinny item goes straight on to the references.
    if ((flags & btrfs_extent_flag_tree_block) && key.type == btrfs_extent_item_key) {
        ptr += tree_block_info_size;
        if (ptr > end) {
            msg_error("extent item %llu too small for its tree block info", (unsigned long long)bytenr);
            return -117;
        }
    }
    if (!(flags & (btrfs_extent_flag_data | btrfs_extent_flag_tree_block))) return -5;
    int err = -2;
    uint64_t want_hash = want == btrfs_extent_data_ref_key ? extent_data_ref_hash(root_objectid, owner, offset) : 0;
    while (ptr < end) {
        uint8_t type = eb_get_u8(leaf, ptr);
        uint32_t size = inline_ref_size(type);
        // An unknown or cut-off reference ends the walk: nothing past it can be trusted.
        if (!size || ptr + size > end) {
            msg_error("extent item %llu holds a damaged inline reference", (unsigned long long)bytenr);
            return -117;
        }
        // References are stored by ascending type, so smaller types are stepped over and the first
        // larger one proves that the wanted type has ended.
        if (type < want) {
            ptr += size;
            continue;
        }
        if (type > want) break;
        if (type == btrfs_extent_data_ref_key) {
            if (match_data_ref(leaf, ptr + 1, root_objectid, owner, offset)) {
                err = 0;
                break;
            }
            // Hashes descend within the type, so a smaller one ends the search. An equal hash with
            // other fields is a collision, and the walk goes on past it.
            if (data_ref_item_hash(leaf, ptr + 1) < want_hash) break;
        } else {
            uint64_t ref_offset = eb_get_u64(leaf, ptr, 1);
            uint64_t wanted = parent ? parent : root_objectid;
            if (ref_offset == wanted) {
                err = 0;
                break;
            }
            // Values descend: looking for 8 among 9, 7 and 5 passes 9 and stops at 7. Inserting at
            // that position gives 9, 8, 7, 5 and keeps the order.
            if (ref_offset < wanted) break;
        }
        ptr += size;
    }
    if (ptr > end) lib_warn_on_fail("ptr > end", src_extent_tree, "lookup_inline_extent_backref", 170);
    if (err == -2 && insert) {
        if (item_size + uint32_t(extra_size) >= max_extent_item_size(fs->nodesize)) return -11;
        // Once a reference of this extent is keyed, every later one is too.
        tree_key next;
        // A following key with the same start address and a smaller type than a block group item
        // is a keyed reference of this extent. A block group item can share the address and says
        // nothing about references.
        if (next_key_after_path(path, &next) == 0 && next.objectid == bytenr && next.type < btrfs_block_group_item_key)
            return -11;
    }
    *ref_pos = ptr;
    return err;
}

// A shared data reference has its 8-byte parent before the count, hence offset 8 past the type
// byte. Tree block references store no count and stand for one.
static int inline_ref_count(const extent_buffer *leaf, unsigned long ref, uint8_t type) {
    if (type == btrfs_extent_data_ref_key) return int(eb_get_u32(leaf, ref + 1, data_ref_off_count));
    if (type == btrfs_shared_data_ref_key) return int(eb_get_u32(leaf, ref + 1, 8));
    return 1;
}

// Changes the extent item's total and the count of one inline reference together, so callers must
// not adjust the total themselves. A reference that falls to zero is cut out of the item and the
// item shrinks by its size.
int update_inline_extent_backref(tree_path *path, unsigned long ref_pos, int refs_to_mod) {
    extent_buffer *leaf = path->nodes[0];
    int slot = path->slots[0];
    unsigned long ei = btrfs_item_ptr_offset(leaf, slot);
    uint64_t refs = eb_get_u64(leaf, ei, 0);
    if (refs_to_mod < 0 && int64_t(refs) + refs_to_mod <= 0)
        lib_warn_on_fail("refs_to_mod < 0 && refs + refs_to_mod <= 0", src_extent_tree, "update_inline_extent_backref",
                         195);
    uint8_t type = eb_get_u8(leaf, ref_pos);
    int count = inline_ref_count(leaf, ref_pos, type);
    // A tree block reference has no count to change, so the one thing that can be done to it here
    // is to drop it.
    if (type != btrfs_extent_data_ref_key && type != btrfs_shared_data_ref_key && refs_to_mod != -1)
        lib_bug_on_fail("refs_to_mod != -1", src_extent_tree, "update_inline_extent_backref", 199, refs_to_mod);
    // Tested before the first write, so a refused change leaves the leaf as it was.
    if (refs_to_mod < 0 && count < -refs_to_mod) {
        msg_error("extent item %llu: inline reference count %d below %d", (unsigned long long)leaf->start, count,
                  -refs_to_mod);
        return -117;
    }
    // The signed change is added modulo 2^64, so -1 lowers the total by one.
    eb_set_u64(leaf, ei, 0, refs + uint64_t(int64_t(refs_to_mod)));
    count += refs_to_mod;
    if (count > 0) {
        if (type == btrfs_extent_data_ref_key)
            eb_set_u32(leaf, ref_pos + 1, data_ref_off_count, uint32_t(count));
        else
            eb_set_u32(leaf, ref_pos + 1, 8, uint32_t(count));
    } else {
        uint32_t size = inline_ref_size(type);
        uint32_t item_size = btrfs_item_size(leaf, slot);
        unsigned long end = ei + item_size;
        // The bytes after the reference slide down over it first, and then the item loses its
        // tail. In a 66-byte item with a 29-byte reference at 24, the last 13 bytes move from 53
        // to 24 and the item is cut to 37.
        if (ref_pos + size < end) move_within_extent_buffer(leaf, ref_pos, ref_pos + size, end - ref_pos - size);
        int ret = btrfs_truncate_item(path, item_size - size, 1);
        if (ret) return ret;
    }
    dirty_extent_buffer(leaf);
    return 0;
}

// Expects ref_pos from a look-up that returned -2 with insert set, since that look-up chose the
// sorted position and its search asked for the room. Raises the item's total by one along with the
// new reference.
static void setup_inline_extent_backref(tree_path *path, unsigned long ref_pos, uint64_t parent,
                                        uint64_t root_objectid, uint64_t owner, uint64_t offset) {
    extent_buffer *leaf = path->nodes[0];
    int slot = path->slots[0];
    uint8_t type = extent_ref_type(parent, owner);
    uint32_t size = inline_ref_size(type);
    // Kept relative to the item because extending it can move its data within the leaf; both
    // pointers are worked out again afterwards.
    unsigned long rel = ref_pos - btrfs_item_ptr_offset(leaf, slot);
    btrfs_extend_item(path, size);
    unsigned long ei = btrfs_item_ptr_offset(leaf, slot);
    eb_set_u64(leaf, ei, 0, eb_get_u64(leaf, ei, 0) + 1);
    unsigned long ptr = ei + rel, end = ei + btrfs_item_size(leaf, slot);
    // The item grew at its end, so the references from ptr on move up by the new one's size to
    // open the gap. A 9-byte reference added at 24 pushes the old content there to 33; when adding
    // at the end there is nothing to move.
    if (ptr < end - size) move_within_extent_buffer(leaf, ptr + size, ptr, end - size - ptr);
    eb_set_u8(leaf, ptr, type);
    if (type == btrfs_extent_data_ref_key) {
        eb_set_u64(leaf, ptr + 1, data_ref_off_root, root_objectid);
        eb_set_u64(leaf, ptr + 1, data_ref_off_objectid, owner);
        eb_set_u64(leaf, ptr + 1, data_ref_off_offset, offset);
        eb_set_u32(leaf, ptr + 1, data_ref_off_count, 1);
    } else if (type == btrfs_shared_data_ref_key) {
        // The parent follows the type byte directly, and the count sits 8 bytes after the parent's
        // start, where inline_ref_count reads it.
        eb_set_u64(leaf, ptr, 1, parent);
        eb_set_u32(leaf, ptr + 1, 8, 1);
    } else {
        eb_set_u64(leaf, ptr, 1, type == btrfs_shared_block_ref_key ? parent : root_objectid);
    }
    dirty_extent_buffer(leaf);
}

// Stores a data reference as its own item, or raises the count of the one already there. The total
// in the extent item is not touched; btrfs_inc_extent_ref has raised it before calling.
static int insert_extent_data_ref(trans_handle *trans, btrfs_root_handle *root, tree_path *path, uint64_t bytenr,
                                  uint64_t parent, uint64_t root_objectid, uint64_t owner, uint64_t offset) {
    int ret;
    if (parent) {
        tree_key key = {bytenr, btrfs_shared_data_ref_key, parent};
        ret = btrfs_insert_empty_item(trans, root, path, &key, shared_data_ref_size);
        if (ret && ret != -17) return ret;
        extent_buffer *leaf = path->nodes[0];
        unsigned long ref = btrfs_item_ptr_offset(leaf, path->slots[0]);
        // -17 means the item exists and the path is on it, so its count goes up by one; a new item
        // starts at 1.
        eb_set_u32(leaf, ref, 0, ret ? eb_get_u32(leaf, ref, 0) + 1 : 1);
        dirty_extent_buffer(leaf);
        btrfs_path_release(path);
        return 0;
    }
    tree_key key = {bytenr, btrfs_extent_data_ref_key, extent_data_ref_hash(root_objectid, owner, offset)};
    while (true) {
        ret = btrfs_insert_empty_item(trans, root, path, &key, data_ref_size);
        if (ret && ret != -17) return ret;
        extent_buffer *leaf = path->nodes[0];
        unsigned long ref = btrfs_item_ptr_offset(leaf, path->slots[0]);
        if (ret == -17) {
            // A hash collision takes the next key offset.
            if (!match_data_ref(leaf, ref, root_objectid, owner, offset)) {
                // The next offset is tried until the item matches or a free key takes the new
                // reference. lookup_keyed_backref relies on this by scanning forward from the
                // hash.
                key.offset++;
                btrfs_path_release(path);
                continue;
            }
            eb_set_u32(leaf, ref, data_ref_off_count, eb_get_u32(leaf, ref, data_ref_off_count) + 1);
        } else {
            eb_set_u64(leaf, ref, data_ref_off_root, root_objectid);
            eb_set_u64(leaf, ref, data_ref_off_objectid, owner);
            eb_set_u64(leaf, ref, data_ref_off_offset, offset);
            eb_set_u32(leaf, ref, data_ref_off_count, 1);
        }
        dirty_extent_buffer(leaf);
        btrfs_path_release(path);
        return 0;
    }
}

// Adds the reference inside the extent item: a data reference found counts
// one more, a missing one goes where the look-up stopped. 0, -11 when the
// reference must be an item of its own (the path still on the extent item),
// or an error.
static int insert_inline_extent_backref(trans_handle *trans, btrfs_root_handle *extent_root, tree_path *path,
                                        uint64_t bytenr, uint64_t num_bytes, uint64_t parent, uint64_t root_objectid,
                                        uint64_t owner, uint64_t offset) {
    unsigned long ref_pos = 0;
    int ret = lookup_inline_extent_backref(trans, extent_root, path, &ref_pos, bytenr, num_bytes, parent,
                                           root_objectid, owner, offset, 1);
    if (ret == 0) {
        // A data extent can be used several times by the same inode and offset, which the count
        // records. A tree block reference has no count, so finding it already present is an error.
        if (owner >= btrfs_first_free_objectid) return update_inline_extent_backref(path, ref_pos, 1);
        msg_error("tree block %llu already referenced by %llu", (unsigned long long)bytenr,
                  (unsigned long long)(parent ? parent : root_objectid));
        return -117;
    }
    if (ret == -2) {
        setup_inline_extent_backref(path, ref_pos, parent, root_objectid, owner, offset);
        return 0;
    }
    return ret;
}

// Adds one reference, inside the extent item if it fits and as a separate item otherwise. A
// missing extent root or a failed path allocation returns before anything is changed; a later
// failure aborts the transaction.
int btrfs_inc_extent_ref(trans_handle *trans, uint64_t bytenr, uint64_t num_bytes, uint64_t parent,
                         uint64_t root_objectid, uint64_t owner, uint64_t offset) {
    btrfs_fs_handle *fs = trans->fs_info;
    btrfs_root_handle *extent_root = extent_root_for(fs, bytenr);
    if (!extent_root) return -2;
    tree_path *path = btrfs_path_alloc();
    if (!path) return -12;
    int ret = insert_inline_extent_backref(trans, extent_root, path, bytenr, num_bytes, parent, root_objectid, owner,
                                           offset);
    if (ret == -11) {
        extent_buffer *leaf = path->nodes[0];
        unsigned long ei = btrfs_item_ptr_offset(leaf, path->slots[0]);
        // The inline way raises the total itself, but for a separate reference it has to be done
        // here, while the path still stands on the extent item.
        eb_set_u64(leaf, ei, 0, eb_get_u64(leaf, ei, 0) + 1);
        dirty_extent_buffer(leaf);
        // The insert that follows does its own search, so the path is given back first.
        btrfs_path_release(path);
        if (owner < btrfs_first_free_objectid) {
            // The key says everything about a tree block reference, so the item is inserted with
            // no data.
            tree_key key = {bytenr, parent ? btrfs_shared_block_ref_key : btrfs_tree_block_ref_key,
                            parent ? parent : root_objectid};
            ret = btrfs_insert_empty_item(trans, extent_root, path, &key, 0);
        } else {
            ret = insert_extent_data_ref(trans, extent_root, path, bytenr, parent, root_objectid, owner, offset);
        }
    }
    // The count may already be raised: a failed reference cannot be committed.
    if (ret) btrfs_mark_transaction_aborted(trans, ret);
    btrfs_path_free(path);
    return ret;
}

// Drops one reference in one of three ways: blocks of the log tree are just pinned, data
// references are dropped at once, and tree block references are queued on the transaction for
// later.
int btrfs_free_extent(trans_handle *trans, uint64_t bytenr, uint64_t num_bytes, uint64_t parent, uint64_t root_objectid,
                      uint64_t owner, uint64_t offset) {
    btrfs_fs_handle *fs = trans->fs_info;
    if (num_bytes < fs->sectorsize)
        lib_warn_on_fail("num_bytes < trans->fs_info->sectorsize", src_extent_tree, "btrfs_free_extent", 347);
    if (root_objectid == btrfs_tree_log_objectid) {
        printf("PINNING EXTENTS IN LOG TREE\n");
        if (owner >= btrfs_first_free_objectid)
            lib_warn_on_fail("owner >= BTRFS_FIRST_FREE_OBJECTID", src_extent_tree, "btrfs_free_extent", 351);
        pin_range(fs, bytenr, num_bytes);
        return 0;
    }
    if (owner >= btrfs_first_free_objectid)
        return __free_extent(trans, bytenr, num_bytes, parent, root_objectid, owner, offset);
    // For a tree block the owner is its level and the offset has no meaning, so callers must pass
    // 0.
    if (offset) lib_bug_on_fail("offset", src_extent_tree, "btrfs_free_extent", 357, long(offset));
    return btrfs_add_delayed_tree_ref(fs, trans, bytenr, num_bytes, parent, root_objectid, int(owner),
                                      btrfs_drop_delayed_ref, nullptr, nullptr, nullptr);
}

// Passes the block's level as the owner, which marks the reference as one to a tree block.
int release_tree_block(trans_handle *trans, uint64_t root_objectid, extent_buffer *eb, uint64_t parent) {
    return btrfs_free_extent(trans, eb->start, eb->len, parent, root_objectid, btrfs_header_level(eb), 0);
}

// Keyed data reference at the path: count lowered, item deleted at zero.
static int remove_extent_data_ref(trans_handle *trans, btrfs_root_handle *root, tree_path *path) {
    extent_buffer *leaf = path->nodes[0];
    int slot = path->slots[0];
    tree_key key;
    btrfs_item_key_to_cpu(leaf, &key, slot);
    unsigned long ref = btrfs_item_ptr_offset(leaf, slot);
    uint32_t count_off, need;
    if (key.type == btrfs_extent_data_ref_key) {
        count_off = data_ref_off_count;
        need = data_ref_size;
    } else if (key.type == btrfs_shared_data_ref_key) {
        count_off = 0;
        need = shared_data_ref_size;
    } else {
        lib_bug_on_fail("1", src_extent_tree, "remove_extent_data_ref", 381, key.type);
    }
    // An item too short to hold a count reads as 0 and is refused with a real count of 0, so the
    // subtraction below cannot wrap.
    uint32_t count = btrfs_item_size(leaf, slot) >= need ? eb_get_u32(leaf, ref, count_off) : 0;
    if (count < 1) {
        msg_error("data reference of extent %llu counts no reference", (unsigned long long)key.objectid);
        return -117;
    }
    if (count == 1) return btrfs_del_items(trans, root, path, slot, 1);
    eb_set_u32(leaf, ref, count_off, count - 1);
    dirty_extent_buffer(leaf);
    return 0;
}

// A ref_pos of 0 stands for a keyed reference under the path, which cannot be mistaken for an
// inline one because that lies behind the extent item's fixed part. Dropping an inline reference
// lowers the extent's total too; for a keyed one the caller does that.
int drop_extent_backref(trans_handle *trans, btrfs_root_handle *extent_root, tree_path *path, unsigned long ref_pos,
                        int is_data) {
    if (ref_pos) return update_inline_extent_backref(path, ref_pos, -1);
    if (is_data) return remove_extent_data_ref(trans, extent_root, path);
    return btrfs_del_items(trans, extent_root, path, path->slots[0], 1);
}

// Finds the keyed reference for writing; 0 with the path on it, -2 when missing.
static int lookup_keyed_backref(trans_handle *trans, btrfs_root_handle *extent_root, tree_path *path, uint64_t bytenr,
                                uint64_t parent, uint64_t root_objectid, uint64_t owner, uint64_t offset) {
    tree_key key;
    if (owner < btrfs_first_free_objectid)
        key = {bytenr, parent ? btrfs_shared_block_ref_key : btrfs_tree_block_ref_key, parent ? parent : root_objectid};
    else if (parent)
        key = {bytenr, btrfs_shared_data_ref_key, parent};
    else
        key = {bytenr, btrfs_extent_data_ref_key, extent_data_ref_hash(root_objectid, owner, offset)};
    // Searches with -1 and copying, since the caller is going to lower the count or delete the
    // item.
    int ret = btrfs_search_slot(trans, extent_root, &key, path, -1, 1);
    if (ret < 0) return ret;
    // Other reference types are named exactly by their key. For a data reference a miss is not
    // final: the item at the hash itself may have been deleted while a collided one remains at a
    // later offset.
    if (key.type != btrfs_extent_data_ref_key) return ret ? -2 : 0;
    // Collisions sit at the following key offsets, possibly in later leaves.
    bool moved_leaf = false;
    while (true) {
        extent_buffer *leaf = path->nodes[0];
        // The search or the step forward can leave the slot one past the last item, which means
        // the next candidate is the first item of the next leaf.
        if (path->slots[0] >= int(btrfs_header_nritems(leaf))) {
            ret = btrfs_next_leaf(extent_root, path);
            if (ret) return ret < 0 ? ret : -2;
            moved_leaf = true;
            continue;
        }
        tree_key k;
        btrfs_item_key_to_cpu(leaf, &k, path->slots[0]);
        // The first item of another extent or type ends the run of possible collisions.
        if (k.objectid != bytenr || k.type != btrfs_extent_data_ref_key) return -2;
        if (btrfs_item_size(leaf, path->slots[0]) >= data_ref_size &&
            match_data_ref(leaf, btrfs_item_ptr_offset(leaf, path->slots[0]), root_objectid, owner, offset)) {
            if (!moved_leaf) return 0;
            // Found through a read-only step: search again so the path is copied for writing.
            btrfs_path_release(path);
            ret = btrfs_search_slot(trans, extent_root, &k, path, -1, 1);
            return ret > 0 ? -2 : ret;
        }
        path->slots[0]++;
    }
}

// Reads the count from either place: the inline reference at ref_pos or, when that is 0, the keyed
// item in slot. Other item types give 0, which __free_extent refuses as a last reference.
static uint32_t extent_data_ref_count(const extent_buffer *leaf, int slot, unsigned long ref_pos) {
    if (ref_pos) return uint32_t(inline_ref_count(leaf, ref_pos, eb_get_u8(leaf, ref_pos)));
    tree_key key;
    btrfs_item_key_to_cpu(leaf, &key, slot);
    unsigned long ref = btrfs_item_ptr_offset(leaf, slot);
    if (key.type == btrfs_extent_data_ref_key) return eb_get_u32(leaf, ref, data_ref_off_count);
    if (key.type == btrfs_shared_data_ref_key) return eb_get_u32(leaf, ref, 0);
    return 0;
}

// Finds the reference, inline first and keyed second, and then the extent item. While other
// references remain, it lowers the total and drops this one. With the last one it removes the
// extent item and gives the space back through checksums, free space tree and block group. A
// failure after the path is allocated aborts the transaction.
int __free_extent(trans_handle *trans, uint64_t bytenr, uint64_t num_bytes, uint64_t parent, uint64_t root_objectid,
                  uint64_t owner, uint64_t offset) {
    btrfs_fs_handle *fs = trans->fs_info;
    if (fs->free_extent_hook) fs->free_extent_hook(bytenr, num_bytes, parent, root_objectid, owner, offset, 1);
    bool is_data = owner >= btrfs_first_free_objectid;
    bool skinny = skinny_metadata(fs) && !is_data;
    btrfs_root_handle *extent_root = extent_root_for(fs, bytenr);
    if (!extent_root) return -2;
    tree_path *path = btrfs_path_alloc();
    if (!path) return -12;
    unsigned long ref_pos = 0;
    bool found_extent = false;
    int extent_slot = 0;
    tree_key ekey = {};
    int ret = lookup_inline_extent_backref(trans, extent_root, path, &ref_pos, bytenr, num_bytes, parent, root_objectid,
                                           owner, offset, 0);
    if (ret == 0) {
        extent_slot = path->slots[0];
        btrfs_item_key_to_cpu(path->nodes[0], &ekey, extent_slot);
        found_extent = true;
    } else if (ret == -2) {
        btrfs_path_release(path);
        // The failed look-up has left the position where it stopped in ref_pos. It must be 0
        // again, because below a nonzero value means an inline reference.
        ref_pos = 0;
        ret = lookup_keyed_backref(trans, extent_root, path, bytenr, parent, root_objectid, owner, offset);
        if (ret == 0) {
            // The extent item sits a few slots before its keyed references.
            for (extent_slot = path->slots[0]; extent_slot >= 0; extent_slot--) {
                btrfs_item_key_to_cpu(path->nodes[0], &ekey, extent_slot);
                if (ekey.objectid != bytenr) break;
                // Accepts either form of the item: the old key with the length as offset, or the
                // skinny one with the level, which is what owner holds for a tree block.
                if ((ekey.type == btrfs_extent_item_key && ekey.offset == num_bytes) ||
                    (ekey.type == btrfs_metadata_item_key && ekey.offset == owner)) {
                    found_extent = true;
                    break;
                }
                // Looks back at most six slots; an item further away is found by its own search
                // instead.
                if (path->slots[0] - extent_slot > 5) break;
            }
            if (!found_extent) {
                // The path can stand on one item at a time, so the reference is dropped while the
                // path is on it, and then the extent item is searched for. found_extent stays
                // false, which tells the steps below that the reference is already gone.
                ret = drop_extent_backref(trans, extent_root, path, 0, is_data);
                btrfs_path_release(path);
                if (!ret) ret = search_extent_item(trans, extent_root, path, bytenr, num_bytes, owner, skinny, -1, 1, &ekey);
                if (ret) {
                    fprintf(stderr, "umm, got %d back from search, was looking for %llu\n", ret,
                            (unsigned long long)bytenr);
                    if (path->nodes[0]) print_tree_block(stderr, path->nodes[0]);
                    ret = ret > 0 ? -117 : ret;
                    goto fail;
                }
                extent_slot = path->slots[0];
            }
        }
    }
    // A search that could not run (no space for its copies, an unreadable
    // block) says so itself; only a missing reference is this fault.
    if (ret < 0 && ret != -2) goto fail;
    if (ret) {
        msg_error("unable to find ref byte nr %llu parent %llu root %llu  owner %llu offset %llu ret %d",
                  (unsigned long long)bytenr, (unsigned long long)parent, (unsigned long long)root_objectid,
                  (unsigned long long)owner, (unsigned long long)offset, ret);
        if (path->nodes[0]) {
            printf("path->slots[0]: %d path->nodes[0]:\n", path->slots[0]);
            print_leaf(path->nodes[0], 0);
        }
        // A reference that is neither inline nor keyed is reported to the caller as -5, not as the
        // -2 of the look-ups.
        ret = -5;
        goto fail;
    }
    {
        extent_buffer *leaf = path->nodes[0];
        uint32_t item_size = btrfs_item_size(leaf, extent_slot);
        if (item_size < extent_item_size) {
            msg_error("unsupported or corrupted extent item, item size=%u expect minimal size=%zu", item_size,
                      size_t(extent_item_size));
            ret = -117;
            goto fail;
        }
        unsigned long ei = btrfs_item_ptr_offset(leaf, extent_slot);
        if (!is_data && ekey.type == btrfs_extent_item_key) {
            if (item_size < extent_item_size + tree_block_info_size) {
                msg_error("extent item %llu too small for its tree block info", (unsigned long long)bytenr);
                ret = -117;
                goto fail;
            }
            // The level follows a 17-byte key in the tree block info, so it is read 17 bytes past
            // the fixed part. A mismatch with the expected level gives a warning.
            if (owner != eb_get_u8(leaf, ei, extent_item_size + 17))
                lib_warn_on_fail("owner_objectid != btrfs_tree_block_level(leaf, bi)", src_extent_tree,
                                 "__free_extent", 532);
        }
        uint64_t refs = eb_get_u64(leaf, ei, 0);
        // Guards the subtraction below, which would wrap to a huge count.
        if (refs < 1) {
            msg_error("extent item %llu counts no reference", (unsigned long long)bytenr);
            ret = -117;
            goto fail;
        }
        refs -= 1;
        if (refs > 0) {
            // For an inline reference update_inline_extent_backref lowers the total, so writing it
            // here as well would count the drop twice. For a keyed one this is the place where it
            // is lowered.
            if (!ref_pos) {
                eb_set_u64(leaf, ei, 0, refs);
                dirty_extent_buffer(leaf);
            } else if (!found_extent) {
                lib_bug_on_fail("!found_extent", src_extent_tree, "__free_extent", 546, 1);
            }
            // Comes after the total is written, since deleting a keyed item can shift the leaf and
            // make ei stale. Nothing is left to drop if the reference went before the extent item
            // was searched for.
            if (found_extent) ret = drop_extent_backref(trans, extent_root, path, ref_pos, is_data);
            goto fail;
        }
        int num_to_del = 1;
        if (found_extent) {
            // The total says this is the last reference, so the reference itself must count
            // exactly one; anything else means the two disagree, and the extent is not freed.
            if (is_data && extent_data_ref_count(leaf, path->slots[0], ref_pos) != 1) {
                msg_error("data extent %llu: last reference counts more than one", (unsigned long long)bytenr);
                ret = -117;
                goto fail;
            }
            if (ref_pos) {
                if (path->slots[0] != extent_slot)
                    lib_bug_on_fail("path->slots[0] != extent_slot", src_extent_tree, "__free_extent", 560, 1);
            } else {
                if (path->slots[0] != extent_slot + 1)
                    lib_bug_on_fail("path->slots[0] != extent_slot + 1", src_extent_tree, "__free_extent", 563, 1);
                // A last keyed reference sits right behind its extent item, so both go in one
                // deletion that starts at the extent item. An inline reference disappears with the
                // item, and one slot is enough.
                path->slots[0] = extent_slot;
                num_to_del = 2;
            }
        }
        // A tree block made in this transaction that never reached the disk
        // may be handed out again at once; anything else waits for the commit.
        bool free_now = false;
        if (!is_data) {
            extent_buffer *eb = find_cached_tree_block(fs, bytenr, uint32_t(num_bytes));
            if (eb && extent_buffer_uptodate(eb) && btrfs_header_owner(eb) != btrfs_tree_log_objectid &&
                btrfs_header_generation(eb) == trans->transid && !btrfs_header_flag(eb, btrfs_header_flag_written)) {
                // The block will not be needed on disk, so it is taken off the transaction's dirty
                // blocks before its space can be reused.
                undirty_extent_buffer(trans, eb);
                free_now = true;
            }
            put_extent_buffer(eb);
        }
        if (!free_now) pin_range(fs, bytenr, num_bytes);
        // From here each step runs only if the one before it succeeded. The path is released after
        // the deletion because the following steps work on other items and trees.
        ret = btrfs_del_items(trans, extent_root, path, path->slots[0], num_to_del);
        btrfs_path_release(path);
        // Tree blocks have no entries in the checksum tree, so this applies to data alone.
        if (!ret && is_data) ret = btrfs_del_csums(trans, csum_root_for(fs, bytenr), bytenr, num_bytes);
        if (!ret) ret = free_space_tree_add(trans, bytenr, num_bytes);
        // free_now is passed on so that the block group accounting treats the space as usable at
        // once or as pinned until the commit.
        if (!ret) ret = update_block_group(trans, bytenr, num_bytes, 0, free_now);
    }
// Successful calls pass through here as well; the transaction is aborted only when ret is nonzero.
fail:
    if (ret) btrfs_mark_transaction_aborted(trans, ret);
    btrfs_path_free(path);
    return ret;
}

// Reads the reference count and flags of an extent, without changing the tree. With metadata set,
// level_or_len is the block's level and the length is the node size; otherwise it is the extent's
// length. Either output may be null.
int btrfs_lookup_extent_info(trans_handle *trans, btrfs_fs_handle *fs, uint64_t bytenr, uint64_t level_or_len,
                             int metadata, uint64_t *refs, uint64_t *flags) {
    bool skinny = metadata && skinny_metadata(fs);
    uint64_t num_bytes = metadata ? fs->nodesize : level_or_len;
    btrfs_root_handle *extent_root = extent_root_for(fs, bytenr);
    if (!extent_root) return -2;
    tree_path *path = btrfs_path_alloc();
    if (!path) return -12;
    tree_key found;
    int ret = search_extent_item(trans, extent_root, path, bytenr, num_bytes, level_or_len, skinny, 0, 0, &found);
    // A missing item becomes -5, so callers see 0 or a negative error.
    if (ret > 0) ret = -5;
    if (ret == 0) {
        extent_buffer *leaf = path->nodes[0];
        if (btrfs_item_size(leaf, path->slots[0]) < extent_item_size) {
            msg_error("unsupported or corrupted extent item, item size=%u expect minimal size=%zu",
                      btrfs_item_size(leaf, path->slots[0]), size_t(extent_item_size));
            ret = -117;
        } else {
            unsigned long ei = btrfs_item_ptr_offset(leaf, path->slots[0]);
            uint64_t count = eb_get_u64(leaf, ei, 0), bits = eb_get_u64(leaf, ei, 16);
            // Changes to a tree block's references wait in the transaction
            // until the commit: the count is what the tree says with them.
            // A copy that took a stale count for a shared one would keep
            // the references of a block it frees.
            delayed_ref_head *head = trans && metadata ? find_head_at_or_after(&trans->refs, bytenr) : nullptr;
            if (head && head->bytenr == bytenr) {
                // The pending change is signed: a count of 2 in the tree with a queued change of
                // -1 is reported as 1.
                count = uint64_t(int64_t(count) + head->total_mod);
                // Flags waiting in the queue are added in the same way, so a caller sees them
                // before they are written to the item.
                if (head->op && head->op->update_flags) bits |= head->op->set_flags;
            }
            if (refs) *refs = count;
            if (flags) *flags = bits;
        }
    }
    btrfs_path_free(path);
    return ret;
}

// Adds flags to the extent item of a tree block; bits already set there stay set. Unlike the
// reference count of a tree block, this goes to the extent tree at once instead of being queued.
int btrfs_set_disk_extent_flags(trans_handle *trans, extent_buffer *eb, uint64_t flags) {
    btrfs_fs_handle *fs = trans->fs_info;
    btrfs_root_handle *extent_root = extent_root_for(fs, eb->start);
    if (!extent_root) return -2;
    tree_path *path = btrfs_path_alloc();
    if (!path) return -12;
    tree_key found;
    // The item's leaf is copied into the transaction and marked dirty, so
    // the new flags reach the disk with the commit.
    int ret = search_extent_item(trans, extent_root, path, eb->start, fs->nodesize, btrfs_header_level(eb),
                                 skinny_metadata(fs), 0, 1, &found);
    if (ret > 0) {
        if (path->nodes[0]) print_tree_block(stderr, path->nodes[0]);
        fprintf(stderr, "failed to find block number %llu\n", (unsigned long long)eb->start);
        ret = -117;
    }
    if (ret == 0) {
        extent_buffer *leaf = path->nodes[0];
        uint32_t size = btrfs_item_size(leaf, path->slots[0]);
        if (size < extent_item_size) {
            msg_error("unsupported or corrupted extent item, item size=%u expect minimal size=%zu", size,
                      size_t(extent_item_size));
            ret = -117;
        } else {
            unsigned long ei = btrfs_item_ptr_offset(leaf, path->slots[0]);
            eb_set_u64(leaf, ei, 16, eb_get_u64(leaf, ei, 16) | flags);
            dirty_extent_buffer(leaf);
        }
    }
    btrfs_path_free(path);
    return ret;
}

// Adds or drops one reference on everything that buf points to: the data extents of a leaf or the
// child blocks of a node. It stops at the first failure, with the entries before it already
// changed.
int __btrfs_mod_ref(trans_handle *trans, btrfs_root_handle *root, extent_buffer *buf, int full_backref, int inc) {
    uint64_t ref_root = btrfs_header_owner(buf);
    uint32_t nritems = btrfs_header_nritems(buf);
    int level = btrfs_header_level(buf);
    // Leaves of a root that is not shareable are skipped, while its nodes are still handled.
    if (!(root->state & btrfs_root_shareable) && level == 0) return 0;
    if (nritems == 0) return 0;
    // With full_backref the references name this block as parent; without it they name the root
    // that owns the block. Adding and dropping must use the same form, or the drop looks for a
    // reference that does not exist.
    uint64_t parent = full_backref ? buf->start : 0;
    uint32_t nodesize = root->fs_info->nodesize;
    for (uint32_t i = 0; i < nritems; i++) {
        int ret;
        if (level == 0) {
            tree_key key;
            btrfs_item_key_to_cpu(buf, &key, int(i));
            if (key.type != btrfs_extent_data_key) continue;
            if (btrfs_item_size(buf, int(i)) < file_extent_item_size) continue;
            unsigned long fi = btrfs_item_ptr_offset(buf, int(i));
            // Type 0 keeps the file data inside the item, so there is no extent to reference.
            if (eb_get_u8(buf, fi, file_extent_off_type) == 0) continue;
            uint64_t bytenr = eb_get_u64(buf, fi, file_extent_off_disk_bytenr);
            // A disk address of 0 is a hole, which occupies no space on disk.
            if (!bytenr) continue;
            uint64_t num_bytes = eb_get_u64(buf, fi, file_extent_off_disk_num_bytes);
            // Gives the file position where the whole extent would begin, so pieces of one extent
            // share a reference. Pieces at file offsets 0 and 65536 with extent offsets 0 and
            // 65536 both give 0, and the reference counts two.
            uint64_t off = key.offset - eb_get_u64(buf, fi, file_extent_off_offset);
            ret = inc ? btrfs_inc_extent_ref(trans, bytenr, num_bytes, parent, ref_root, key.objectid, off)
                      : btrfs_free_extent(trans, bytenr, num_bytes, parent, ref_root, key.objectid, off);
        } else {
            // A child lies one level below its parent; that level is passed as the owner and marks
            // the reference as one to a tree block, with offset 0 as btrfs_free_extent demands.
            uint64_t bytenr = btrfs_node_blockptr(buf, int(i));
            ret = inc ? btrfs_inc_extent_ref(trans, bytenr, nodesize, parent, ref_root, uint64_t(level - 1), 0)
                      : btrfs_free_extent(trans, bytenr, nodesize, parent, ref_root, uint64_t(level - 1), 0);
        }
        if (ret) {
            lib_warn_on_fail("1", src_extent_tree, "__btrfs_mod_ref", 682);
            lib_warn_on_fail("1", src_extent_tree, "__btrfs_mod_ref", 683);
            return ret;
        }
    }
    return 0;
}

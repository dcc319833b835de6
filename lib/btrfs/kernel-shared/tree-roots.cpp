// Root setup at open and root look-ups afterwards.
#include "tree-roots.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "../base/err-ptr.h"
#include "../base/messages.h"
#include "accessors.h"
#include "block-groups.h"
#include "ctree-balance.h"
#include "ctree-cow.h"
#include "ctree-items.h"
#include "ctree-search.h"
#include "extent-alloc.h"
#include "extent-tree.h"
#include "extent_io.h"
#include "fs-handle.h"
#include "messages.h"
#include "open-close.h"
#include "root-tree.h"
#include "super.h"
#include "transaction.h"
#include "tree-block-io.h"

// Builds the in-memory records of the trees, reads their top blocks at open, and later finds,
// creates, empties and deletes them. setup_tree_roots starts from the super block or a backup
// slot, reads the root tree, and then finds most other trees through their root items. A record is
// held by a pointer in the handle, by global_roots (ordered by full key) or by fs_root_cache
// (ordered by object id alone), and that holder owns it. The two rbtrees share the record's one
// rb_node, so a record can be in only one of them. Look-ups return borrowed pointers, which
// free_all_roots makes invalid.
void setup_root_record(btrfs_root_handle *root, btrfs_fs_handle *fs, uint64_t objectid) {
    root->node = nullptr;
    root->commit_root = nullptr;
    root->state = 0;
    memset(root->root_item, 0, sizeof root->root_item);
    tree_key k = {objectid, 0, 0};
    cpu_key_to_disk(&root->root_key, &k);
    root->fs_info = fs;
    root->objectid = objectid;
    root->last_trans = 0;
    list_init(&root->dirty_list);
    list_init(&root->unused_list);
    rbtree_clear_node(&root->rb_node);
}

btrfs_root_handle *alloc_root_record(btrfs_fs_handle *fs, uint64_t objectid) {
    // Zeroed memory covers the fields that setup_root_record does not set. The result is null when
    // memory runs out, and the caller owns the record until it is placed in a holder.
    btrfs_root_handle *root = static_cast<btrfs_root_handle *>(calloc(1, sizeof(btrfs_root_handle)));
    if (root) setup_root_record(root, fs, objectid);
    return root;
}

// The top block and the commit root each hold a reference of their own.
void drop_root_blocks(btrfs_root_handle *root) {
    if (!root) return;
    put_extent_buffer(root->commit_root);
    put_extent_buffer(root->node);
    // Clearing the pointers matters because free_root_record calls this again: after
    // release_root_blocks, the same references must not be dropped a second time.
    root->node = root->commit_root = nullptr;
}

// Does not unlink the record from an rbtree or from dirty_list, so a caller must do that first or
// the list keeps a pointer to freed memory. Null is accepted.
void free_root_record(btrfs_root_handle *root) {
    if (!root) return;
    drop_root_blocks(root);
    free(root);
}

// Fills root->node only on success and leaves it null on each failure, so the caller can free the
// record or give it another block. A block already held is overwritten without being released, so
// the record should not hold one.
int read_root_block(btrfs_fs_handle *fs, btrfs_root_handle *root, uint64_t bytenr, uint64_t generation, int level) {
    tree_block_check check = {};
    check.owner_root = root->objectid;
    check.transid = generation;
    check.level = uint8_t(level);
    extent_buffer *eb = btrfs_read_tree_block(fs, bytenr, &check);
    root->node = nullptr;
    if (is_err(eb)) return -5;
    // An error pointer carries no reference, but a buffer that came back without valid contents
    // does, and it has to be given back.
    if (!extent_buffer_uptodate(eb)) {
        put_extent_buffer(eb);
        return -5;
    }
    if (btrfs_header_level(eb) != level) {
        msg_error("root [%llu %llu] level %d does not match %d", (unsigned long long)disk_key_objectid(&root->root_key),
                  (unsigned long long)disk_key_offset(&root->root_key), btrfs_header_level(eb), level);
        put_extent_buffer(eb);
        return -5;
    }
    root->node = eb;
    return 0;
}

// Takes the root's item from the root tree and reads its block.
static int read_root_from_item(btrfs_fs_handle *fs, btrfs_root_handle *root, const uint8_t *item, const tree_key *key) {
    memcpy(root->root_item, item, btrfs_root_item_size);
    // The key is stored before the read because the level mismatch message in read_root_block
    // prints it. It is the key found on disk, so its offset is the real one even when the newest
    // item was asked for.
    cpu_key_to_disk(&root->root_key, key);
    root->state |= btrfs_root_read_from_disk;
    return read_root_block(fs, root, root_item_bytenr(item), root_item_generation(item), root_item_level(item));
}

int setup_root_from_tree(btrfs_fs_handle *fs, uint64_t objectid, btrfs_root_handle *root) {
    // Resets the record in place, forgetting any block it held. On failure the record stays with
    // the caller, which in setup_tree_roots frees it and clears the handle's pointer.
    setup_root_record(root, fs, objectid);
    uint8_t item[btrfs_root_item_size];
    tree_key key;
    int ret = btrfs_find_last_root(fs->tree_root, objectid, item, &key);
    if (ret) return ret;
    return read_root_from_item(fs, root, item, &key);
}

static int cmp_global(const rbtree_node *n, const void *other) {
    const btrfs_root_handle *r = rbtree_entry(n, btrfs_root_handle, rb_node);
    tree_key a;
    disk_key_to_cpu(&a, &r->root_key);
    // The comparison is made from the node's side, while the rbtree search wants the sign of the
    // searched key against the node, hence the negation. With offset 2 in the node and offset 5
    // searched, the comparison is negative and the result positive.
    return -btrfs_comp_cpu_keys(&a, static_cast<const tree_key *>(other));
}

static int cmp_global_node(const rbtree_node *n, const void *other) {
    // On insertion the rbtree passes the new node rather than a key, so this steps back to the
    // record around it. Going through cmp_global then gives insertion and look-up the same order.
    const btrfs_root_handle *o = static_cast<const btrfs_root_handle *>(
        static_cast<const void *>(reinterpret_cast<const char *>(other) - offsetof(btrfs_root_handle, rb_node)));
    tree_key b;
    disk_key_to_cpu(&b, &o->root_key);
    return cmp_global(n, &b);
}

btrfs_root_handle *global_root_lookup(btrfs_fs_handle *fs, const tree_key *key) {
    rbtree_node *n = rbtree_search_by(&fs->global_roots, key, cmp_global, nullptr);
    return n ? rbtree_entry(n, btrfs_root_handle, rb_node) : nullptr;
}

int global_root_add(btrfs_fs_handle *fs, btrfs_root_handle *root) {
    return rbtree_insert_by(&fs->global_roots, &root->rb_node, cmp_global_node);
}

// Chooses which instance of a global tree serves a logical address. Without extent tree v2 there
// is just instance 0; with it, the block group covering the address names the instance.
btrfs_root_handle *global_root_for(btrfs_fs_handle *fs, uint64_t objectid, uint64_t logical) {
    uint64_t instance = 0;
    if (sb_u64(fs->super_block_copy, sb_off_incompat_flags) & btrfs_incompat_extent_tree_v2) {
        block_group *bg = first_block_group_from(fs, logical);
        // A group that starts past the address means the address lies in a gap: for address 4096
        // and a first group at 1048576, no group covers it. The offset used then is far above the
        // range load_global_roots accepts, so the look-up normally gives null.
        if (!bg || bg->start > logical)
            instance = uint64_t(-256);
        else
            instance = bg->root_instance == ~uint64_t(0) ? 0 : bg->root_instance;
    }
    tree_key key = {objectid, btrfs_root_item_key, instance};
    return global_root_lookup(fs, &key);
}

// A root that stands for an unreadable tree: an empty block, not up to date.
static int add_empty_global_root(btrfs_fs_handle *fs, uint64_t objectid, uint64_t offset) {
    btrfs_root_handle *root = alloc_root_record(fs, objectid);
    if (!root) return -12;
    tree_key key = {objectid, btrfs_root_item_key, offset};
    cpu_key_to_disk(&root->root_key, &key);
    root->node = alloc_private_extent_buffer(fs, 0, fs->nodesize);
    // A failed allocation and a key already present end the same way: the record, with its block
    // if it has one, is freed and -12 returned.
    if (!root->node || global_root_add(fs, root)) {
        free_root_record(root);
        return -12;
    }
    return 0;
}

// Walks the root items of one object id in offset order, adding a record to global_roots for each,
// and then compares the number added with nr_global_roots. The path belongs to the caller; it is
// released here on the way out but not freed. A partial open puts empty records in place of trees
// that cannot be read.
int load_global_roots(btrfs_fs_handle *fs, tree_path *path, uint64_t objectid, unsigned flags, const char *name) {
    bool partial = flags & open_ctree_partial;
    uint64_t found = 0;
    tree_key key = {objectid, btrfs_root_item_key, 0};
    int ret = btrfs_search_slot(nullptr, fs->tree_root, &key, path, 0, 0);
    if (ret < 0) {
        if (!partial) {
            msg_error("could not find %s tree", name);
            return ret;
        }
        msg_warning("could not find %s tree, skipping (partial open)", name);
    } else {
        while (true) {
            extent_buffer *leaf = path->nodes[0];
            // The search may stop just past the last item of a leaf, as may the step at the end of
            // the loop. The next leaf is then loaded and tested afresh; a non-zero result ends the
            // walk and leaves the verdict to the count below.
            if (path->slots[0] >= int(btrfs_header_nritems(leaf))) {
                ret = btrfs_next_leaf(fs->tree_root, path);
                if (ret) break;
                continue;
            }
            tree_key k;
            btrfs_item_key_to_cpu(leaf, &k, path->slots[0]);
            if (k.objectid != objectid || k.type != btrfs_root_item_key) break;
            // Offsets number the instances from 0, so with nr_global_roots at 4 only 0 to 3 are
            // accepted. A larger one ends the load even in a partial open.
            if (k.offset >= fs->nr_global_roots) {
                msg_warning("global root with too large of an offset [%llu %llu]", (unsigned long long)k.objectid,
                            (unsigned long long)k.offset);
                btrfs_path_release(path);
                return -22;
            }
            btrfs_root_handle *root = alloc_root_record(fs, objectid);
            if (!root) {
                btrfs_path_release(path);
                return -12;
            }
            uint8_t item[btrfs_root_item_size];
            read_root_item(leaf, path->slots[0], item);
            if (read_root_from_item(fs, root, item, &k)) {
                if (!partial) {
                    msg_error("could not setup %s tree", name);
                    free_root_record(root);
                    btrfs_path_release(path);
                    return -5;
                }
                msg_warning("could not setup %s tree, skipping (partial open)", name);
                // The failed read left node null, so an empty block takes its place. The key and
                // root item were copied before the read, so the record can still be added and
                // counted under its real offset.
                root->node = alloc_private_extent_buffer(fs, 0, fs->nodesize);
            }
            // Global roots keep no root item of their own in memory beyond
            // this one: the commit rewrites it when their top block moves.
            root->state |= btrfs_root_track_dirty;
            // A key already in the tree is not counted again, and the new record is freed because
            // nothing else holds it.
            if (global_root_add(fs, root)) {
                free_root_record(root);
            } else {
                found++;
            }
            path->slots[0]++;
        }
    }
    btrfs_path_release(path);
    if (found < fs->nr_global_roots) {
        if (!partial) {
            msg_error("could not setup %s tree", name);
            return -5;
        }
        msg_warning("could not setup %s tree, skipping (partial open)", name);
        // Only the gaps are filled: with three instances expected and offsets 0 and 2 present,
        // just offset 1 gets an empty record.
        for (uint64_t off = 0; off < fs->nr_global_roots; off++) {
            tree_key k = {objectid, btrfs_root_item_key, off};
            if (!global_root_lookup(fs, &k)) {
                int r = add_empty_global_root(fs, objectid, off);
                if (r) return r;
            }
        }
    }
    return 0;
}

// The newest backup slot whose tree root generation differs from the super
// block's generation (slot 0 when none does).
static int newest_backup_slot(const uint8_t *sb) {
    // A slot with the super block's own generation describes the tree that the super block already
    // points to, so it is no alternative. With the super block at 100 and slots at 97, 98, 99 and
    // 100, slot 2 wins. A slot of generation 0 never beats the starting value, and on a tie the
    // lower slot stays.
    uint64_t gen = sb_u64(sb, sb_off_generation), best = 0;
    int slot = 0;
    for (int i = 0; i < int(btrfs_num_backup_roots); i++) {
        uint64_t g = get_le64(sb_backup(sb, i) + backup_off_tree_root_gen);
        if (g != gen && g > best) {
            best = g;
            slot = i;
        }
    }
    return slot;
}

// The order matters: the root tree comes first because the later root items are searched in it,
// and block groups are read only after the tree that holds their items. An error return leaves the
// roots loaded so far in the handle. A partial open tolerates many missing trees, but not the root
// tree, a remap tree that is named but unreadable, or the top-level filesystem tree.
int setup_tree_roots(btrfs_fs_handle *fs, uint64_t root_tree_bytenr, unsigned flags) {
    const uint8_t *sb = fs->super_block_copy;
    bool partial = flags & open_ctree_partial;
    uint64_t bytenr, generation;
    int level;
    if (flags & open_ctree_backup_root) {
        const uint8_t *b = sb_backup(sb, newest_backup_slot(sb));
        bytenr = get_le64(b + backup_off_tree_root);
        generation = get_le64(b + backup_off_tree_root_gen);
        level = b[backup_off_tree_root_level];
    } else {
        // An address given by the caller replaces only the address. The generation and level still
        // come from the super block, so the block found there has to match them.
        bytenr = root_tree_bytenr ? root_tree_bytenr : sb_u64(sb, sb_off_root);
        generation = sb_u64(sb, sb_off_generation);
        level = sb_u8(sb, sb_off_root_level);
    }
    uint64_t compat_ro = sb_u64(sb, sb_off_compat_ro_flags), incompat = sb_u64(sb, sb_off_incompat_flags);
    // A conversion still under way counts as having the tree, so its record is kept and loaded
    // below.
    bool bg_tree = (compat_ro & btrfs_compat_ro_block_group_tree) ||
                   (sb_u64(sb, sb_off_flags) & btrfs_super_flag_changing_bg_tree);
    if (!bg_tree) {
        free_root_record(fs->block_group_root);
        fs->block_group_root = nullptr;
    }
    // Set before the first read because the first-key check compares block generations with
    // last_committed. With a backup root this is the older generation from the slot.
    fs->generation = fs->last_committed = generation;
    if (read_root_block(fs, fs->tree_root, bytenr, generation, level)) {
        fprintf(stderr, "Couldn't read tree root\n");
        return -5;
    }
    // This tree is located by fields of the super block, not by a root item, and an address of 0
    // means there is none to read.
    if ((incompat & btrfs_incompat_remap_tree) && fs->remap_root && sb_u64(sb, sb_off_remap_root)) {
        if (read_root_block(fs, fs->remap_root, sb_u64(sb, sb_off_remap_root),
                            sb_u64(sb, sb_off_remap_root_generation), sb_u8(sb, sb_off_remap_root_level))) {
            msg_error("couldn't read remap root");
            return -5;
        }
    }
    tree_path *path = btrfs_path_alloc();
    if (!path) return -12;
    // One path serves all three loads, since each releases it before returning. The free space
    // tree is looked for only when its compat_ro flag says that it exists.
    int ret = load_global_roots(fs, path, btrfs_extent_tree_objectid, flags, "extent");
    if (!ret) ret = load_global_roots(fs, path, btrfs_csum_tree_objectid, flags, "csum");
    if (!ret && (compat_ro & btrfs_compat_ro_free_space_tree))
        ret = load_global_roots(fs, path, btrfs_free_space_tree_objectid, flags, "free space");
    btrfs_path_free(path);
    if (ret) return ret;

    bool dev_tree_needed = true;
    if (fs->block_group_root) {
        if (setup_root_from_tree(fs, btrfs_block_group_tree_objectid, fs->block_group_root)) {
            if (!partial) {
                msg_error("couldn't load block group tree");
                return -5;
            }
            msg_warning("couldn't load block group tree, skipping (partial open)");
            free_root_record(fs->block_group_root);
            fs->block_group_root = nullptr;
        }
    }
    if (dev_tree_needed && setup_root_from_tree(fs, btrfs_dev_tree_objectid, fs->dev_root)) {
        fprintf(stderr, "Couldn't setup device tree\n");
        if (!partial) return -5;
        // With the pointer cleared, btrfs_read_fs_root answers -2 for this tree instead of handing
        // out a record without a block.
        free_root_record(fs->dev_root);
        fs->dev_root = nullptr;
    }
    // The UUID and quota trees are optional, so a failure to load either just clears its pointer,
    // even in a full open. quota_enabled is set only when the quota tree was really loaded.
    if (setup_root_from_tree(fs, btrfs_uuid_tree_objectid, fs->uuid_root)) {
        free_root_record(fs->uuid_root);
        fs->uuid_root = nullptr;
    }
    if (setup_root_from_tree(fs, btrfs_quota_tree_objectid, fs->quota_root)) {
        free_root_record(fs->quota_root);
        fs->quota_root = nullptr;
    } else {
        fs->quota_enabled = true;
    }
    // The log root record is created even when the super block names no log tree; its node is then
    // null, so users must test for that.
    fs->log_tree_root = alloc_root_record(fs, btrfs_tree_log_objectid);
    if (!fs->log_tree_root) {
        fprintf(stderr, "Couldn't setup log root tree\n");
        if (!partial) return -12;
    } else if (sb_u64(sb, sb_off_log_root)) {
        // The log is written after the last commit, by the transaction that follows it, so its top
        // block carries the next generation: 101 when the committed one is 100.
        if (read_root_block(fs, fs->log_tree_root, sb_u64(sb, sb_off_log_root), generation + 1,
                            sb_u8(sb, sb_off_log_root_level))) {
            fprintf(stderr, "Couldn't setup log root tree\n");
            if (!partial) return -5;
        }
    }
    if (incompat & btrfs_incompat_raid_stripe_tree) {
        if (!fs->stripe_root || setup_root_from_tree(fs, btrfs_raid_stripe_tree_objectid, fs->stripe_root)) {
            free_root_record(fs->stripe_root);
            fs->stripe_root = nullptr;
        }
    } else {
        free_root_record(fs->stripe_root);
        fs->stripe_root = nullptr;
    }
    if (!(flags & open_ctree_no_block_groups)) {
        btrfs_root_handle *item_root = block_group_item_root(fs);
        if (item_root && item_root->node && extent_buffer_uptodate(item_root->node)) {
            ret = read_all_block_groups(fs);
            // -2 means that no entry was found and is accepted. Other errors stop a full open;
            // errno is set first because %m prints it.
            if (ret && ret != -2) {
                if (!partial) {
                    errno = -ret;
                    msg_error("failed to read block groups: %m");
                    return ret;
                }
                msg_warning("failed to read block groups, skipping (partial open)");
            }
        }
    }
    // Trees found through a root item whose item the commit keeps current
    // (subvolume trees are rewritten by the transaction that changes them).
    for (btrfs_root_handle *r : {fs->dev_root, fs->uuid_root, fs->quota_root, fs->block_group_root, fs->stripe_root,
                                 fs->remap_root})
        if (r) r->state |= btrfs_root_track_dirty;
    // An offset of all ones asks for the newest root item of the tree.
    tree_key fs_key = {btrfs_fs_tree_objectid, btrfs_root_item_key, ~uint64_t(0)};
    btrfs_root_handle *fs_root = btrfs_read_fs_root(fs, &fs_key);
    if (is_err_or_null(fs_root)) return -5;
    // This pointer is borrowed: the record belongs to fs_root_cache, which is why free_all_roots
    // only clears the field.
    fs->fs_root = fs_root;
    return 0;
}

static int cmp_fs_root(const rbtree_node *n, const void *other) {
    uint64_t a = rbtree_entry(n, btrfs_root_handle, rb_node)->objectid;
    uint64_t b = *static_cast<const uint64_t *>(other);
    // Compared step by step, since a 64-bit difference would not fit in an int: ids that differ by
    // exactly 4294967296 would look equal once cut to 32 bits.
    return b < a ? -1 : b > a ? 1 : 0;
}

static int cmp_fs_root_node(const rbtree_node *n, const void *other) {
    const btrfs_root_handle *o = static_cast<const btrfs_root_handle *>(
        static_cast<const void *>(reinterpret_cast<const char *>(other) - offsetof(btrfs_root_handle, rb_node)));
    return cmp_fs_root(n, &o->objectid);
}

// Reads a filesystem tree root: the newest item (offset all ones) or exactly the key.
static btrfs_root_handle *read_fs_root_from_disk(btrfs_fs_handle *fs, const tree_key *key) {
    btrfs_root_handle *root = alloc_root_record(fs, key->objectid);
    if (!root) return err_ptr<btrfs_root_handle>(-12);
    uint8_t item[btrfs_root_item_size];
    tree_key found;
    int ret;
    if (key->offset == ~uint64_t(0)) {
        ret = btrfs_find_last_root(fs->tree_root, key->objectid, item, &found);
    } else {
        tree_path *path = btrfs_path_alloc();
        if (!path) {
            free_root_record(root);
            return err_ptr<btrfs_root_handle>(-12);
        }
        ret = btrfs_search_slot(nullptr, fs->tree_root, key, path, 0, 0);
        if (ret == 0) {
            // The item is copied out while the path still holds its leaf; after the path is freed,
            // the leaf may no longer be used.
            read_root_item(path->nodes[0], path->slots[0], item);
            found = *key;
        } else if (ret > 0) {
            // A positive search result means that the exact key is absent, which callers see as
            // -2.
            ret = -2;
        }
        btrfs_path_free(path);
    }
    if (!ret) ret = read_root_from_item(fs, root, item, &found);
    if (ret) {
        free_root_record(root);
        return err_ptr<btrfs_root_handle>(ret);
    }
    return root;
}

// Returns a borrowed root for a key: one held by the handle, a global root, or a filesystem or
// other tree that is read on first use and then cached. Absence is mostly reported as an error
// pointer, but the extent and checksum trees give plain null, so callers should test for both.
btrfs_root_handle *btrfs_read_fs_root(btrfs_fs_handle *fs, const tree_key *key) {
    btrfs_root_handle *fixed = nullptr;
    switch (key->objectid) {
    case btrfs_root_tree_objectid: fixed = fs->tree_root; break;
    case btrfs_extent_tree_objectid:
    case btrfs_csum_tree_objectid:
    case btrfs_free_space_tree_objectid: {
        // All ones means "newest" to other callers, but global roots are numbered by offset, so
        // here it is taken as instance 0.
        tree_key k = {key->objectid, btrfs_root_item_key, key->offset == ~uint64_t(0) ? 0 : key->offset};
        btrfs_root_handle *r = global_root_lookup(fs, &k);
        if (!r && key->objectid == btrfs_free_space_tree_objectid) return err_ptr<btrfs_root_handle>(-2);
        return r;
    }
    case btrfs_chunk_tree_objectid: fixed = fs->chunk_root; break;
    case btrfs_dev_tree_objectid: fixed = fs->dev_root; break;
    case btrfs_quota_tree_objectid:
        if (!fs->quota_enabled) return err_ptr<btrfs_root_handle>(-2);
        fixed = fs->quota_root;
        break;
    case btrfs_uuid_tree_objectid: fixed = fs->uuid_root; break;
    case btrfs_block_group_tree_objectid: fixed = fs->block_group_root; break;
    case btrfs_raid_stripe_tree_objectid: fixed = fs->stripe_root; break;
    case btrfs_remap_tree_objectid: fixed = fs->remap_root; break;
    case btrfs_tree_reloc_objectid:
        lib_bug_on_fail("location->objectid == BTRFS_TREE_RELOC_OBJECTID", src_disk_io, "btrfs_read_fs_root", 821,
                        1);
    default: {
        // The cache is searched by object id alone, so once a tree is cached the offset in the key
        // no longer matters.
        rbtree_node *n = rbtree_search_by(&fs->fs_root_cache, &key->objectid, cmp_fs_root, nullptr);
        if (n) return rbtree_entry(n, btrfs_root_handle, rb_node);
        btrfs_root_handle *root = read_fs_root_from_disk(fs, key);
        if (is_err(root)) return root;
        if (is_fstree(root->objectid))
            root->state |= btrfs_root_shareable;
        else
            root->state |= btrfs_root_track_dirty;
        // The look-up above has just missed this id, so a collision on insertion can only be a
        // programming error.
        int ret = insert_fs_root_cache(fs, root);
        if (ret) lib_bug_on_fail("ret", src_disk_io, "btrfs_read_fs_root", 834, ret);
        return root;
    }
    }
    return fixed ? fixed : err_ptr<btrfs_root_handle>(-2);
}

int insert_fs_root_cache(btrfs_fs_handle *fs, btrfs_root_handle *root) {
    return rbtree_insert_by(&fs->fs_root_cache, &root->rb_node, cmp_fs_root_node);
}

// Gives back the top blocks but keeps the records, so the handle's pointers stay valid until
// free_all_roots. Missing fixed roots are accepted as null, and fs_root_cache is not walked here.
void release_root_blocks(btrfs_fs_handle *fs) {
    btrfs_root_handle *fixed[] = {fs->tree_root, fs->chunk_root, fs->dev_root, fs->quota_root, fs->uuid_root,
                                  fs->block_group_root, fs->stripe_root, fs->remap_root, fs->log_tree_root};
    for (btrfs_root_handle *r : fixed) drop_root_blocks(r);
    for (rbtree_node *n = rbtree_first(&fs->global_roots); n; n = rbtree_next(n))
        drop_root_blocks(rbtree_entry(n, btrfs_root_handle, rb_node));
}

static void free_root_node(rbtree_node *n) { free_root_record(rbtree_entry(n, btrfs_root_handle, rb_node)); }

void free_all_roots(btrfs_fs_handle *fs) {
    rbtree_free_all(&fs->fs_root_cache, free_root_node);
    rbtree_free_all(&fs->global_roots, free_root_node);
    // Holds the addresses of the handle's fields, not their values, so that each field can be
    // cleared once its record is freed.
    btrfs_root_handle **fixed[] = {&fs->tree_root, &fs->chunk_root, &fs->dev_root, &fs->quota_root,
                                   &fs->uuid_root, &fs->block_group_root, &fs->stripe_root, &fs->remap_root,
                                   &fs->log_tree_root};
    for (btrfs_root_handle **r : fixed) {
        free_root_record(*r);
        *r = nullptr;
    }
    fs->fs_root = nullptr;
}

// Deletes the first leaf's items as one batch until only an empty top block is left. Key (0, 0, 0)
// sorts before any other, so each search lands in the leftmost leaf, and the next round starts a
// new search because deletion may reshape the tree. delete_tree_root expects a tree in the state
// this leaves.
int empty_tree(trans_handle *trans, btrfs_root_handle *root) {
    tree_path *path = btrfs_path_alloc();
    if (!path) return -12;
    tree_key key = {0, 0, 0};
    int ret;
    while (true) {
        ret = btrfs_search_slot(trans, root, &key, path, -1, 1);
        if (ret < 0) break;
        extent_buffer *leaf = path->nodes[0];
        int nr = int(btrfs_header_nritems(leaf));
        // Any other empty leaf is reported as damage; deleting zero items from it would make no
        // progress and the loop would not end.
        if (nr == 0) {
            // Only the top block may be an empty leaf.
            ret = leaf == root->node ? 0 : -117;
            break;
        }
        ret = btrfs_del_items(trans, root, path, 0, nr);
        if (ret) break;
        btrfs_path_release(path);
    }
    btrfs_path_free(path);
    return ret;
}

static bool is_global_id(uint64_t id) {
    return id == btrfs_extent_tree_objectid || id == btrfs_csum_tree_objectid || id == btrfs_free_space_tree_objectid;
}

// Takes an empty tree out of the root tree, frees its block and then its record. A tree with items
// or more than one level is refused with -39 before anything is changed. After success the
// caller's pointer is invalid.
int delete_tree_root(trans_handle *trans, btrfs_root_handle *root) {
    btrfs_fs_handle *fs = trans->fs_info;
    if (!root->node || btrfs_header_level(root->node) != 0 || btrfs_header_nritems(root->node) != 0) return -39;
    tree_path *path = btrfs_path_alloc();
    if (!path) return -12;
    tree_key key;
    disk_key_to_cpu(&key, &root->root_key);
    int ret = btrfs_search_slot(trans, fs->tree_root, &key, path, -1, 1);
    if (ret > 0) ret = -2;
    if (!ret) ret = btrfs_del_items(trans, fs->tree_root, path, path->slots[0], 1);
    btrfs_path_free(path);
    if (ret) return ret;
    // The block's dirty state is dropped first, so that a block about to be freed is not written
    // out.
    undirty_extent_buffer(trans, root->node);
    ret = release_tree_block(trans, root->objectid, root->node, 0);
    if (ret) return ret;
    // The record must leave its holder before it is freed. The last branch can rely on rb_node
    // because setup_root_record clears it, so a record that was never inserted reads as unlinked.
    if (is_global_id(root->objectid)) {
        rbtree_erase(&root->rb_node, &fs->global_roots);
    } else if (root == fs->quota_root) {
        fs->quota_root = nullptr;
        fs->quota_enabled = false;
    } else if (root == fs->block_group_root) {
        fs->block_group_root = nullptr;
    } else if (!rbtree_node_unlinked(&root->rb_node)) {
        rbtree_erase(&root->rb_node, &fs->fs_root_cache);
    }
    list_del_init(&root->dirty_list);
    free_root_record(root);
    return 0;
}

// Makes a tree of one empty leaf, adds its item to the root tree and, for most ids, caches the
// record. Global, quota and block group roots are not cached, so the caller has to place those
// itself. Failure gives an error pointer.
btrfs_root_handle *create_tree_root(trans_handle *trans, const tree_key *key) {
    btrfs_fs_handle *fs = trans->fs_info;
    uint64_t objectid = key->objectid;
    btrfs_root_handle *root = alloc_root_record(fs, objectid);
    if (!root) return err_ptr<btrfs_root_handle>(-12);
    cpu_key_to_disk(&root->root_key, key);
    if (is_fstree(objectid))
        root->state |= btrfs_root_shareable;
    else
        root->state |= btrfs_root_track_dirty;
    tree_key zero = {0, 0, 0};
    extent_buffer *leaf = btrfs_alloc_tree_block(trans, root, 0, objectid, &zero, 0, 0, 0);
    if (is_err(leaf)) {
        int err = int(ptr_err(leaf));
        errno = -err;
        msg_error("failed to create root node for tree %llu: %d (%m)", (unsigned long long)objectid, err);
        free_root_record(root);
        return err_ptr<btrfs_root_handle>(err);
    }
    init_new_tree_block(trans, root, leaf, 0);
    btrfs_set_header_nritems(leaf, 0);
    dirty_extent_buffer(leaf);
    root->node = leaf;
    // node and commit_root point to the same leaf, and drop_root_blocks releases each separately,
    // so the leaf needs a second reference.
    leaf->refs++;
    root->commit_root = leaf;
    root->last_trans = trans->transid;
    uint8_t *item = root->root_item;
    memset(item, 0, btrfs_root_item_size);
    put_le64(item + root_item_off_bytenr, leaf->start);
    put_le64(item + root_item_off_generation, trans->transid);
    put_le32(item + root_item_off_refs, 1);
    // The tree starts as a single block, so it uses one node's worth of bytes: 16384 with a node
    // size of 16384.
    put_le64(item + root_item_off_bytes_used, fs->nodesize);
    item[root_item_off_level] = 0;
    int ret = btrfs_add_root_item(trans, fs->tree_root, key, item);
    if (!ret && !is_global_id(objectid) && objectid != btrfs_quota_tree_objectid &&
        objectid != btrfs_block_group_tree_objectid)
        ret = insert_fs_root_cache(fs, root);
    if (ret) {
        // The leaf's extent must not outlive the tree that never came to be.
        undirty_extent_buffer(trans, leaf);
        btrfs_free_extent(trans, leaf->start, leaf->len, 0, objectid, 0, 0);
        // The root item may already be in the root tree when the cache insertion fails, so the
        // transaction is marked aborted as well.
        btrfs_mark_transaction_aborted(trans, ret);
        free_root_record(root);
        return err_ptr<btrfs_root_handle>(ret);
    }
    // Comes after the last step that can fail, so the error path above never frees a record marked
    // dirty here.
    btrfs_mark_root_dirty(root);
    return root;
}

// Copy-on-write of tree blocks, copies of a whole root block for a new tree,
// and new trees with their root items. The reference bookkeeping decides
// whether the children of a copied block are counted by tree or by parent.
#include "ctree-cow.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "../base/err-ptr.h"
#include "../base/messages.h"
#include "accessors.h"
#include "ctree-balance.h"
#include "ctree.h"
#include "extent-alloc.h"
#include "extent-tree.h"
#include "extent_io.h"
#include "fs-handle.h"
#include "messages.h"
#include "root-tree.h"
#include "super.h"
#include "transaction.h"
#include "tree-roots.h"

// The allocation hint is rounded down with a mask built from this value, so it has to stay a power
// of two.
constexpr uint64_t gib = uint64_t(1) << 30;

// An empty block gives the key {0, 0, 0}. Nodes and leaves store their keys in different layouts,
// so the level picks the reader. Both copying functions hand the result to the allocator along
// with the level.
void first_key_of_block(const extent_buffer *eb, tree_key *key) {
    *key = {0, 0, 0};
    if (btrfs_header_nritems(eb) == 0) return;
    if (btrfs_header_level(eb))
        btrfs_node_key_to_cpu(eb, key, 0);
    else
        btrfs_item_key_to_cpu(eb, key, 0);
}

void btrfs_mark_root_dirty(btrfs_root_handle *root) {
    // A root without the tracking flag is never queued, and one already linked is left where it
    // is. Linking the same list node twice would corrupt the list, so repeated calls are harmless
    // only because of this test.
    if (!(root->state & btrfs_root_track_dirty) || list_linked(&root->dirty_list)) return;
    root->state |= btrfs_root_dirty;
    list_add_head(&root->dirty_list, &root->fs_info->dirty_roots);
}

static bool is_reloc_root(const btrfs_root_handle *root) { return root->objectid == btrfs_tree_reloc_objectid; }

// Header of a copy made for tree `owner` in this transaction.
static void set_copy_header(trans_handle *trans, const btrfs_root_handle *root, extent_buffer *cow, uint64_t owner) {
    // The whole old block, header included, was copied over this one, so the address still names
    // the old block until it is overwritten here.
    btrfs_set_header_bytenr(cow, cow->start);
    btrfs_set_header_generation(cow, trans->transid);
    btrfs_set_header_backref_rev(cow, btrfs_mixed_backref_rev);
    // A written flag inherited from the old block would make btrfs_cow_block copy this fresh block
    // again instead of reusing it.
    uint64_t flags = btrfs_header_flags(cow) & ~(btrfs_header_flag_written | btrfs_header_flag_reloc);
    btrfs_set_header_flags(cow, flags);
    // Copies made for the relocation tree keep the owner that came with the copied header and
    // carry the flag instead. Other copies take the new owner.
    if (is_reloc_root(root))
        btrfs_set_header_flags(cow, flags | btrfs_header_flag_reloc);
    else
        btrfs_set_header_owner(cow, owner);
    write_header_fsid(cow, sb_metadata_id(root->fs_info->super_block_copy));
}

// Decides how the references of the old block's children move to the copy.
static int update_ref_for_cow(trans_handle *trans, btrfs_root_handle *root, extent_buffer *buf, extent_buffer *cow) {
    btrfs_fs_handle *fs = root->fs_info;
    uint64_t refs, flags = 0;
    uint64_t last_snapshot = get_le64(root->root_item + root_item_off_last_snapshot);
    bool reloc = is_reloc_root(root);
    int ret;
    // Only a block that a snapshot or relocation may share needs the extent tree lookup. With a
    // last snapshot at generation 50, a block of generation 50 is looked up and one of generation
    // 51 is not, unless it carries the relocation flag. The current and committed root blocks skip
    // the lookup too.
    if ((root->state & btrfs_root_shareable) && buf != root->node && buf != root->commit_root &&
        (btrfs_header_generation(buf) <= last_snapshot || btrfs_header_flag(buf, btrfs_header_flag_reloc))) {
        ret = btrfs_lookup_extent_info(trans, fs, buf->start, btrfs_header_level(buf), 1, &refs, &flags);
        if (ret) return ret;
        // A shared block whose extent item counts no reference is damage.
        if (refs == 0) {
            msg_error("tree block %llu has an extent item with no references", (unsigned long long)buf->start);
            return -117;
        }
    } else {
        // Such a block counts as held once, so the code below treats the copy as its replacement.
        refs = 1;
        if (reloc || btrfs_header_backref_rev(buf) < int(btrfs_mixed_backref_rev)) flags = btrfs_block_flag_full_backref;
    }
    uint64_t owner = btrfs_header_owner(buf);
    // Relocation blocks are always counted by parent; anything else is damage.
    if (!(flags & btrfs_block_flag_full_backref) && owner == btrfs_tree_reloc_objectid) {
        msg_error("tree block %llu of the relocation tree is not counted by parent", (unsigned long long)buf->start);
        return -117;
    }
    if (refs > 1) {
        // The old block stays in use elsewhere while its owning tree, or relocation, moves to the
        // copy. Its children gain references by parent and the extent is flagged to match. For an
        // ordinary tree, the existing references by tree then serve the copy. For relocation those
        // are dropped and the copy gets its own by parent.
        if ((owner == root->objectid || reloc) && !(flags & btrfs_block_flag_full_backref)) {
            ret = add_refs_of_block(trans, root, buf, 1);
            if (!ret && reloc) {
                ret = drop_refs_of_block(trans, root, buf, 0);
                if (!ret) ret = add_refs_of_block(trans, root, cow, 1);
            }
            if (!ret) ret = btrfs_set_disk_extent_flags(trans, buf, btrfs_block_flag_full_backref);
        } else {
            // The old block keeps the references it has, so the copy needs a set of its own.
            ret = add_refs_of_block(trans, root, cow, reloc ? 1 : 0);
        }
        return ret;
    }
    if (flags & btrfs_block_flag_full_backref) {
        // The copy's references are added before the old block's are dropped, so a child held only
        // through this block does not fall to zero in between.
        ret = add_refs_of_block(trans, root, cow, reloc ? 1 : 0);
        if (!ret) ret = drop_refs_of_block(trans, root, buf, 1);
        if (ret) return ret;
    }
    // This is reached only when nobody else holds the old block, so its contents no longer need
    // writing out.
    undirty_extent_buffer(trans, buf);
    return 0;
}

// On success the caller's reference to buf is consumed and *cow_ret carries one in its place.
// Errors up to the reference update leave buf and its reference with the caller. If only freeing
// the old extent fails, the switch to the copy stands and *cow_ret is set, although the error is
// returned. The parent is not touched when buf is the root node.
static int __btrfs_cow_block(trans_handle *trans, btrfs_root_handle *root, extent_buffer *buf, extent_buffer *parent,
                             int parent_slot, extent_buffer **cow_ret, uint64_t search_start) {
    btrfs_fs_handle *fs = root->fs_info;
    if (root->state & btrfs_root_shareable) {
        if (fs->running_transaction != trans)
            lib_warn_on_fail("root->fs_info->running_transaction != trans", src_ctree, "__btrfs_cow_block", 587);
        if (root->last_trans != trans->transid)
            lib_warn_on_fail("root->last_trans != trans->transid", src_ctree, "__btrfs_cow_block", 589);
    }
    int level = btrfs_header_level(buf);
    tree_key first;
    first_key_of_block(buf, &first);
    extent_buffer *cow = btrfs_alloc_tree_block(trans, root, 0, root->objectid, &first, level, search_start, 0);
    if (is_err(cow)) return int(ptr_err(cow));
    copy_extent_buffer_whole(cow, buf);
    set_copy_header(trans, root, cow, root->objectid);
    if (!(buf->flags & eb_flag_bad_transid) && btrfs_header_generation(buf) > trans->transid)
        lib_warn_on_fail("!(buf->flags & EXTENT_BUFFER_BAD_TRANSID) && btrfs_header_generation(buf) > trans->transid",
                         src_ctree, "__btrfs_cow_block", 618);
    int ret = update_ref_for_cow(trans, root, buf, cow);
    if (ret) {
        // The copy is half accounted: nothing of this transaction may be committed.
        btrfs_mark_transaction_aborted(trans, ret);
        put_extent_buffer(cow);
        return ret;
    }
    uint64_t start = buf->start, len = buf->len;
    if (buf == root->node) {
        // Two holders need the copy: the root handle and the caller.
        cow->refs++;
        root->node = cow;
        ret = btrfs_free_extent(trans, start, len, 0, root->objectid, uint64_t(level), 0);
        put_extent_buffer(buf);  // the root's reference
        // The tree now starts at another address, so the root is queued among the dirty roots.
        btrfs_mark_root_dirty(root);
    } else {
        btrfs_set_node_blockptr(parent, parent_slot, cow->start);
        if (trans->transid == 0) lib_warn_on_fail("trans->transid == 0", src_ctree, "__btrfs_cow_block", 634);
        // The pointer's generation has to equal the one stamped into the child's header, which
        // set_copy_header took from the same transaction.
        btrfs_set_node_ptr_generation(parent, parent_slot, trans->transid);
        dirty_extent_buffer(parent);
        // Parents must be copied before their children, because the new pointer is written into
        // the parent in place.
        if (btrfs_header_generation(parent) != trans->transid)
            lib_warn_on_fail("btrfs_header_generation(parent) != trans->transid", src_ctree, "__btrfs_cow_block",
                             638);
        ret = btrfs_free_extent(trans, start, len, 0, root->objectid, uint64_t(level), 0);
    }
    if (ret) btrfs_mark_transaction_aborted(trans, ret);
    // Being linked on this list holds a reference of its own, dropped here separately from the
    // caller's.
    if ((buf->flags & eb_flag_bad_transid) && list_linked(&buf->recow)) {
        list_del_init(&buf->recow);
        put_extent_buffer(buf);
    }
    put_extent_buffer(buf);  // the caller's reference moves to the copy
    dirty_extent_buffer(cow);
    *cow_ret = cow;
    return ret;
}

int btrfs_cow_block(trans_handle *trans, btrfs_root_handle *root, extent_buffer *buf, extent_buffer *parent,
                    int parent_slot, extent_buffer **cow_ret) {
    btrfs_fs_handle *fs = root->fs_info;
    if (trans->transid != fs->generation) {
        fprintf(stderr, "trans %llu running %llu\n", (unsigned long long)trans->transid,
                (unsigned long long)fs->generation);
        lib_warn_on_fail("1", src_ctree, "btrfs_cow_block", 678);
    }
    // A block made in this transaction and not yet written can be changed in place. With
    // transaction 90, an unwritten block of generation 90 comes back as it is, with no reference
    // change, and is copied once its written flag is set. A block flagged for relocation is reused
    // only by the relocation tree.
    if (btrfs_header_generation(buf) == trans->transid && !btrfs_header_flag(buf, btrfs_header_flag_written) &&
        (!btrfs_header_flag(buf, btrfs_header_flag_reloc) || is_reloc_root(root))) {
        *cow_ret = buf;
        return 0;
    }
    // The search starts at the beginning of the old block's 1 GiB range: 0x52340000 becomes
    // 0x40000000.
    uint64_t search_start = buf->start & ~(gib - 1);
    return __btrfs_cow_block(trans, root, buf, parent, parent_slot, cow_ret, search_start);
}

// The source root keeps its node. The caller receives the copy with one reference and has to
// record it in a root item, since none is written here.
int btrfs_copy_root(trans_handle *trans, btrfs_root_handle *root, extent_buffer *buf, extent_buffer **cow_ret,
                    uint64_t new_root_objectid) {
    btrfs_fs_handle *fs = root->fs_info;
    btrfs_root_handle *new_root = static_cast<btrfs_root_handle *>(malloc(sizeof(btrfs_root_handle)));
    if (!new_root) return -12;
    // This is a shallow copy that lends the new id to the helpers below. Its pointers still belong
    // to the original, so only the struct itself is freed.
    memcpy(new_root, root, sizeof *new_root);
    new_root->objectid = new_root_objectid;
    tree_key rk = {new_root_objectid, btrfs_root_item_key, 0};
    cpu_key_to_disk(&new_root->root_key, &rk);
    if ((root->state & btrfs_root_shareable) && fs->running_transaction != trans)
        lib_warn_on_fail("root->fs_info->running_transaction != trans", src_ctree, "btrfs_copy_root", 290);
    if ((root->state & btrfs_root_shareable) && root->last_trans != trans->transid)
        lib_warn_on_fail("root->last_trans != trans->transid", src_ctree, "btrfs_copy_root", 292);
    int level = btrfs_header_level(buf);
    tree_key first;
    first_key_of_block(buf, &first);
    extent_buffer *cow =
        btrfs_alloc_tree_block(trans, new_root, 0, new_root_objectid, &first, level, buf->start, 0);
    if (is_err(cow)) {
        free(new_root);
        return int(ptr_err(cow));
    }
    copy_extent_buffer_whole(cow, buf);
    set_copy_header(trans, new_root, cow, new_root_objectid);
    if (btrfs_header_generation(buf) > trans->transid)
        lib_warn_on_fail("btrfs_header_generation(buf) > trans->transid", src_ctree, "btrfs_copy_root", 322);
    // The source block stays in use, so every child is now reached from two blocks and needs one
    // more reference, counted by tree.
    int ret = add_refs_of_block(trans, new_root, cow, 0);
    free(new_root);
    if (ret) {
        // Some children may already have been counted, so the transaction can no longer be
        // committed.
        btrfs_mark_transaction_aborted(trans, ret);
        put_extent_buffer(cow);
        return ret;
    }
    dirty_extent_buffer(cow);
    *cow_ret = cow;
    return 0;
}

int btrfs_create_tree_root(trans_handle *trans, btrfs_fs_handle *fs, uint64_t objectid) {
    // Refusals come before any space is taken, so a refused tree leaves nothing behind.
    switch (objectid) {
    case btrfs_root_tree_objectid:
    case btrfs_extent_tree_objectid:
    case btrfs_chunk_tree_objectid:
    // These trees are refused without looking at the handle.
    case btrfs_fs_tree_objectid: return -17;
    case btrfs_quota_tree_objectid:
        if (fs->quota_root) {
            msg_error("quota root already exists");
            return -17;
        }
        break;
    case btrfs_block_group_tree_objectid:
        if (fs->block_group_root) {
            msg_error("bg root already exists");
            return -17;
        }
        if (!sb_allows_block_group_tree(fs->super_block_copy, true)) return -22;
        break;
    default:
        // Beyond the cases above, only ids of file trees can be created.
        if (!is_fstree(objectid)) return -25;
        break;
    }
    tree_key key = {objectid, btrfs_root_item_key, 0};
    btrfs_root_handle *root = create_tree_root(trans, &key);
    if (is_err(root)) return int(ptr_err(root));
    if (objectid == btrfs_quota_tree_objectid) {
        // Storing the handle is also what makes a second request for this tree fail with -17
        // above.
        fs->quota_root = root;
        fs->quota_enabled = true;
    } else if (objectid == btrfs_block_group_tree_objectid) {
        fs->block_group_root = root;
    }
    return 0;
}

// Starting, committing and discarding transactions. The commit order is what
// keeps a crash harmless: queued reference changes and changed root items
// and block groups are settled in memory first, then every dirty tree block
// is written to space no committed tree uses, and only then the super block
// that points at the new trees. A failure anywhere before the super block
// write aborts the transaction and leaves the disk as it was.
#include "transaction.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "../base/err-ptr.h"
#include "../base/messages.h"
#include "accessors.h"
#include "block-groups.h"
#include "ctree-cow.h"
#include "ctree.h"
#include "extent-io-tree.h"
#include "extent_io.h"
#include "fs-handle.h"
#include "messages.h"
#include "qgroup.h"
#include "root-tree.h"
#include "super.h"
#include "tree-block-io.h"

// Runs one transaction at a time through a fixed life: begin checks state and space and creates
// the handle, callers change trees, and commit or discard frees it. fs->running_transaction and
// root->commit_root mark work in progress, while a set fs->abort_code blocks new starts. Commit
// settles groups, references and root items repeatedly, since one can dirty another, before tree
// blocks go out. Reservations above this limit are refused: with 16 KiB nodes, more than 4096
// items.
constexpr uint64_t max_reservation = uint64_t(1) << 30;

// Passes without accounting while the super block lacks the final magic or checksum checking is
// off. Otherwise used, pinned and reserved bytes count against the total, and the comparison is
// strict: with 8 MiB in total, 6 MiB taken and 2 MiB asked for, the answer is no.
bool btrfs_metadata_space_ok(btrfs_fs_handle *fs, uint64_t profile, uint64_t size) {
    if (!sb_magic_is(fs->super_block_copy, btrfs_magic) || fs->skip_csum_check) return true;
    space_info *s = space_info_for_flags(fs, profile & btrfs_block_group_type_mask);
    if (!s) {
        msg_error("unable to find block group for profile 0x%llx", (unsigned long long)profile);
        return false;
    }
    return s->used + s->pinned_bytes + s->bytes_reserved + size < s->total_bytes;
}

// Publishes the handle in fs and raises the generation, which becomes the transaction's id.
// Allocation comes first, so -12 leaves fs and root unchanged. The caller must have checked that
// no transaction runs and that root->node exists.
static trans_handle *create_handle(btrfs_root_handle *root, uint32_t num_items) {
    btrfs_fs_handle *fs = root->fs_info;
    trans_handle *trans = static_cast<trans_handle *>(calloc(1, sizeof *trans));
    if (!trans) return err_ptr<trans_handle>(-12);
    trans->fs_info = fs;
    fs->running_transaction = trans;
    fs->generation++;
    trans->transid = fs->generation;
    root->last_trans = trans->transid;
    trans->num_items = num_items;
    // This extra reference keeps the old top block alive after a copy replaces root->node, so
    // commit_steps can compare the two; drop_commit_root gives it back.
    root->node->refs++;
    root->commit_root = root->node;
    list_init(&trans->dirty_block_groups);
    delayed_refs_init(&trans->refs);
    return trans;
}

// Block groups still queued are unlinked, not freed: the list head lives inside the handle, and
// links into it must not outlive it.
static void free_handle(trans_handle *trans) {
    btrfs_fs_handle *fs = trans->fs_info;
    while (!list_empty(&trans->dirty_block_groups)) list_del_init(trans->dirty_block_groups.next);
    if (fs->running_transaction == trans) fs->running_transaction = nullptr;
    free(trans);
}

static void drop_commit_root(btrfs_root_handle *root) {
    put_extent_buffer(root->commit_root);
    root->commit_root = nullptr;
}

// A handle that changed nothing goes away as if it never started.
static void end_unused_transaction(trans_handle *trans, btrfs_root_handle *root) {
    btrfs_fs_handle *fs = trans->fs_info;
    drop_commit_root(root);
    fs->generation--;
    free_handle(trans);
}

// The checks run before anything changes, so early refusals have nothing to undo. When space is
// short, a first handle exists just to add a chunk and is committed by itself; the caller then
// receives a second handle with its own generation.
trans_handle *btrfs_begin_transaction(btrfs_root_handle *root, uint32_t num_items) {
    btrfs_fs_handle *fs = root->fs_info;
    uint64_t profile = alloc_profile_for(
        fs, root->objectid == btrfs_chunk_tree_objectid ? btrfs_block_group_system : btrfs_block_group_metadata);
    // A filesystem opened read-only is never changed, so nothing can be committed.
    if (fs->readonly) {
        msg_error("cannot start a transaction on a read-only filesystem");
        return err_ptr<trans_handle>(-30);
    }
    if (fs->abort_code) return err_ptr<trans_handle>(-30);
    if (root->commit_root) {
        msg_error("commit_root already set when starting transaction");
        return err_ptr<trans_handle>(-22);
    }
    if (fs->running_transaction) {
        msg_error("attempt to start transaction over already running one");
        return err_ptr<trans_handle>(-22);
    }
    if (!root->node) return err_ptr<trans_handle>(-5);
    if (num_items == 0) num_items = 1;
    // Widened to 64 bits before multiplying, so a huge num_items cannot wrap around and slip under
    // the limit. Ten items with 16 KiB nodes reserve 10 * 16384 * 16 = 2621440 bytes.
    uint64_t reserve = uint64_t(num_items) * fs->nodesize * 16;
    if (reserve > max_reservation) {
        msg_error("too much metadata space required: num_items %u reserved bytes %llu", num_items,
                  (unsigned long long)reserve);
        return err_ptr<trans_handle>(-22);
    }
    if (btrfs_metadata_space_ok(fs, profile, reserve)) return create_handle(root, num_items);
    // Short of metadata space: a new chunk may make room.
    space_info *s = space_info_for_flags(fs, profile & btrfs_block_group_type_mask);
    uint64_t total_before = s ? s->total_bytes : 0;
    trans_handle *trans = create_handle(root, num_items);
    if (is_err(trans)) return trans;
    int ret = btrfs_try_chunk_alloc(trans, fs, reserve, profile);
    if (ret) {
        btrfs_mark_transaction_aborted(trans, ret);
        errno = -ret;
        msg_error("failed to allocate new chunk: %m");
        btrfs_discard_aborted_transaction(fs);
        drop_commit_root(root);
        return err_ptr<trans_handle>(ret);
    }
    if ((s ? s->total_bytes : 0) == total_before) {
        // No chunk was added: refuse with nothing written.
        end_unused_transaction(trans, root);
        errno = 28;
        msg_error("failed to start transaction: %m");
        return err_ptr<trans_handle>(-28);
    }
    // This commit also frees the handle and clears root->commit_root, which the create_handle call
    // below sets again.
    ret = btrfs_commit_trans(trans, root);
    if (ret) {
        errno = -ret;
        msg_error("failed to commit transaction for the new chunk: %m");
        return err_ptr<trans_handle>(ret);
    }
    if (btrfs_metadata_space_ok(fs, profile, reserve)) return create_handle(root, num_items);
    errno = 28;
    msg_error("failed to start transaction: %m");
    return err_ptr<trans_handle>(-28);
}

void btrfs_mark_transaction_aborted(trans_handle *trans, int err) {
    if (!trans->fs_info->abort_code) trans->fs_info->abort_code = err;
}

// Takes every dirty block in turn; with `write` set each is written first.
static int walk_dirty_buffers(trans_handle *trans, bool write) {
    btrfs_fs_handle *fs = trans->fs_info;
    uint64_t start, end;
    // The search restarts from 0 after each range. Undirtying a block takes it out of the set, so
    // the loop ends once no dirty range is left.
    while (first_extent_with_bits(&fs->dirty_buffers, 0, &start, &end, extent_dirty, nullptr) == 0) {
        // One range can cover several adjacent blocks. For 0x10000 to 0x17fff with 16 KiB blocks,
        // start goes to 0x14000 and then to 0x18000, past the inclusive end.
        while (start <= end) {
            extent_buffer *eb = first_extent_buffer_from(fs, start);
            if (!eb || eb->start != start)
                lib_bug_on_fail("!eb || eb->start != start", src_transaction,
                                write ? "__commit_transaction" : "clean_dirty_buffers", write ? 311 : 281, 1);
            if (write) {
                int ret = write_tree_block(trans, fs, eb);
                if (ret) {
                    put_extent_buffer(eb);
                    errno = -ret;
                    msg_error("failed to write tree block %llu: %m", (unsigned long long)start);
                    // The failed block is still marked dirty, so this second pass clears it along
                    // with the rest and nothing dirty outlives the failed write.
                    walk_dirty_buffers(trans, false);
                    return ret;
                }
            }
            start += eb->len;
            undirty_extent_buffer(trans, eb);
            put_extent_buffer(eb);
        }
    }
    return 0;
}

void clean_dirty_buffers(trans_handle *trans) { walk_dirty_buffers(trans, false); }

// Writes tree blocks only; the super block that makes them current is left to btrfs_commit_trans.
int __commit_transaction(trans_handle *trans, btrfs_root_handle *) { return walk_dirty_buffers(trans, true); }

static void set_root_item_from_node(trans_handle *trans, btrfs_root_handle *root) {
    put_le64(root->root_item + root_item_off_bytenr, root->node->start);
    put_le64(root->root_item + root_item_off_generation, trans->transid);
    root->root_item[root_item_off_level] = btrfs_header_level(root->node);
}

// Rewrites the root items of the roots on the dirty list until none moves.
static int update_dirty_roots(trans_handle *trans) {
    btrfs_fs_handle *fs = trans->fs_info;
    while (!list_empty(&fs->dirty_roots)) {
        btrfs_root_handle *root = list_entry(fs->dirty_roots.next, btrfs_root_handle, dirty_list);
        list_del_init(&root->dirty_list);
        root->state &= ~btrfs_root_dirty;
        int ret = 0;
        // Writing the item and flushing groups can itself move this root's top block. If the item
        // says 0x500000 and the node then moves to 0x504000, the loop runs again. A root whose
        // item already matches is not rewritten.
        while (!ret && get_le64(root->root_item + root_item_off_bytenr) != root->node->start) {
            set_root_item_from_node(trans, root);
            tree_key key;
            disk_key_to_cpu(&key, &root->root_key);
            ret = btrfs_write_root_item(trans, fs->tree_root, &key, root->root_item);
            if (!ret) ret = flush_dirty_block_groups(trans);
        }
        drop_commit_root(root);
        if (ret) return ret;
    }
    return 0;
}

int commit_changed_roots(trans_handle *trans) {
    btrfs_fs_handle *fs = trans->fs_info;
    if (fs->readonly) return 0;
    btrfs_root_handle *tree_root = fs->tree_root;
    extent_buffer *eb = tree_root->node, *cow;
    eb->refs++;
    // Copying the top of the root tree brings it into this transaction even if no root item
    // changes afterwards.
    int ret = btrfs_cow_block(trans, tree_root, eb, nullptr, 0, &cow);
    if (ret) {
        put_extent_buffer(eb);
        return ret;
    }
    put_extent_buffer(cow);
    ret = btrfs_run_delayed_refs(trans, -1);
    if (ret) return ret;
    return update_dirty_roots(trans);
}

static bool refs_queued(const trans_handle *trans) { return trans->queued_changes || trans->refs.num_heads_total; }

// Does nothing unless an abort was recorded and a handle is running, so the error must be marked
// first. Dirty blocks and queued references are dropped while the handle still exists; it is freed
// last. The caller drops the commit_root of its own root.
void btrfs_discard_aborted_transaction(btrfs_fs_handle *fs) {
    trans_handle *trans = fs->running_transaction;
    if (!fs->abort_code || !trans) return;
    clean_dirty_buffers(trans);
    drop_queued_refs(trans);
    // Roots that took part keep their in-memory trees, but no longer wait
    // for a commit.
    while (!list_empty(&fs->dirty_roots)) {
        btrfs_root_handle *root = list_entry(fs->dirty_roots.next, btrfs_root_handle, dirty_list);
        list_del_init(&root->dirty_list);
        root->state &= ~btrfs_root_dirty;
    }
    free_handle(trans);
}

static int commit_steps(trans_handle *trans, btrfs_root_handle *root) {
    btrfs_fs_handle *fs = trans->fs_info;
    if (fs->abort_code) return -30;
    int ret = qgroup_note_subvolume_changes(trans);
    if (!ret) ret = btrfs_run_delayed_refs(trans, -1);
    if (ret) return ret;
    // A top block that differs from commit_root means the tree changed. The root, chunk and block
    // group trees are left out of this root item update.
    if (root->commit_root != root->node && root != fs->tree_root && root != fs->chunk_root &&
        root != fs->block_group_root) {
        drop_commit_root(root);
        set_root_item_from_node(trans, root);
        tree_key key;
        disk_key_to_cpu(&key, &root->root_key);
        ret = btrfs_write_root_item(trans, fs->tree_root, &key, root->root_item);
        if (ret) return ret;
    }
    ret = commit_changed_roots(trans);
    if (ret) return ret;
    // Writing group items and running references can move more top blocks;
    // loop until the extent tree, the groups and every root item agree.
    while (refs_queued(trans) || !list_empty(&trans->dirty_block_groups) || !list_empty(&fs->dirty_roots)) {
        // The order inside a pass matters: group items can queue reference changes, running those
        // can move top blocks, and root items then record where the blocks ended up.
        ret = flush_dirty_block_groups(trans);
        if (!ret) ret = btrfs_run_delayed_refs(trans, -1);
        if (!ret) ret = update_dirty_roots(trans);
        if (ret) return ret;
    }
    ret = __commit_transaction(trans, root);
    if (ret) return ret;
    // A reference change queued by now would be absent from the blocks just written, so the commit
    // fails while the old super block still stands.
    if (refs_queued(trans)) {
        msg_error("uncommitted delayed refs detected");
        return -5;
    }
    return 0;
}

// Uses up the handle on success and on failure alike; the caller must not touch trans afterwards.
int btrfs_commit_trans(trans_handle *trans, btrfs_root_handle *root) {
    btrfs_fs_handle *fs = trans->fs_info;
    int ret = commit_steps(trans, root);
    if (ret) {
        // Half a commit can never be finished: give the transaction up.
        btrfs_mark_transaction_aborted(trans, ret);
        btrfs_discard_aborted_transaction(fs);
        drop_commit_root(root);
        return ret;
    }
    if (fs->before_super_write) ret = fs->before_super_write(fs);
    if (!ret) ret = commit_super_block(trans);
    if (ret) {
        btrfs_mark_transaction_aborted(trans, ret);
        // The dirty blocks were already written by commit_steps, so here the handle is freed
        // without the discard used above.
        free_handle(trans);
        drop_commit_root(root);
        return ret;
    }
    // Pinned ranges may still belong to the previous trees until the super block is out. Releasing
    // them earlier would let new blocks overwrite what a crash has to fall back to.
    release_pinned_ranges(trans);
    uint64_t transid = trans->transid;
    free_handle(trans);
    drop_commit_root(root);
    fs->last_committed = transid;
    for (list_link *l = fs->space_info.next; l != &fs->space_info; l = l->next) {
        space_info *s = list_entry(l, space_info, list);
        if (s->bytes_reserved)
            msg_warning("reserved space leaked, transid=%llu flag=0x%llx bytes_reserved=%llu",
                        (unsigned long long)transid, (unsigned long long)s->flags,
                        (unsigned long long)s->bytes_reserved);
    }
    return 0;
}

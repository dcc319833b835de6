// Queued tree-block reference changes: heads by bytenr, nodes per head by
// (type, root or parent). Opposite changes of one reference cancel when they
// meet; what is left runs at commit: new blocks get their extent items,
// dropped references go through the extent tree's free path. The
// transaction's queued_changes counts heads and nodes still queued.
#include "delayed-ref.h"

#include <cstdio>
#include <cstdlib>

#include "../base/messages.h"
#include "accessors.h"
#include "block-groups.h"
#include "ctree-items.h"
#include "ctree-search.h"
#include "ctree.h"
#include "extent-alloc.h"
#include "extent-io-tree.h"
#include "extent-tree.h"
#include "extent_io.h"
#include "free-space-tree.h"
#include "fs-handle.h"
#include "messages.h"
#include "super.h"
#include "transaction.h"
#include "tree-roots.h"

// Keeps a transaction's pending reference changes in a tree of heads, each with its own tree of
// nodes and a list of its additions. Adding a change finds or creates the head and folds the
// change into an equal node. The run selects a head, merges what is left, takes its nodes off one
// by one and retires the head once it is empty; destroying the queue retires heads without running
// their nodes. The head counters and the transaction's queued_changes have to move with every link
// and unlink, and this initialisation must come before the first addition.
void delayed_refs_init(delayed_refs *refs) {
    refs->href_root.node = nullptr;
    refs->num_heads_total = 0;
    refs->num_heads_ready = 0;
    refs->next_select_start = 0;
}

// Null passes through, so callers can wrap the result of a tree step directly and test the head
// instead of the link.
static delayed_ref_head *head_of(const rbtree_node *n) {
    return n ? rbtree_entry(n, delayed_ref_head, href_node) : nullptr;
}
static delayed_ref_node *node_of(const rbtree_node *n) {
    return n ? rbtree_entry(n, delayed_ref_node, ref_node) : nullptr;
}

// Orders by type, then by the field that identifies the owner: root for keyed references, parent
// for shared ones. With with_seq two changes of one reference with different sequence numbers stay
// apart, as insertion needs; without it they compare equal, which lets the merge find them.
int compare_delayed_refs(const delayed_ref_node *a, const delayed_ref_node *b, bool with_seq) {
    if (a->type != b->type) return a->type < b->type ? -1 : 1;
    uint64_t x = 0, y = 0;
    if (a->type == btrfs_tree_block_ref_key || a->type == btrfs_extent_data_ref_key) {
        x = a->root;
        y = b->root;
    } else {
        x = a->parent;
        y = b->parent;
    }
    if (x != y) return x < y ? -1 : 1;
    if (with_seq && a->seq_no != b->seq_no) return a->seq_no < b->seq_no ? -1 : 1;
    return 0;
}

// Stops at zero, since an unsigned count would otherwise wrap and look like a huge queue.
static void queued_dec(trans_handle *trans) {
    if (trans->queued_changes) trans->queued_changes--;
}

// Gives back one reference and frees the node with the last one. The node must be unlinked by
// then: in_tree still set draws a warning, because the tree would keep a pointer to freed memory.
void btrfs_put_delayed_ref(delayed_ref_node *node) {
    if (node->refs == 0) lib_warn_on_fail("refcount_read(&ref->refs) == 0", src_delayed_ref_header, __func__, 62);
    if (--node->refs > 0) return;
    if (node->in_tree) lib_warn_on_fail("ref->in_tree", src_delayed_ref_header, __func__, 64);
    switch (node->type) {
    case btrfs_tree_block_ref_key:
    case btrfs_extent_data_ref_key:
    case btrfs_shared_block_ref_key:
    case btrfs_shared_data_ref_key: free(node); return;
    default: lib_bug_on_fail("1", src_delayed_ref_header, "btrfs_put_delayed_ref", 70, node->type);
    }
}

// Frees the head with its last reference, together with an op that is still attached. The caller
// must have taken the head out of the tree first.
static void put_head(delayed_ref_head *head) {
    if (--head->refs <= 0) {
        free(head->op);
        free(head);
    }
}

// Takes the node out of the tree and the add list but neither frees it nor lowers queued_changes;
// both are left to the caller. A drop is not on the add list, and its self-linked add_list makes
// the list removal harmless.
static void unlink_node(delayed_ref_head *head, delayed_ref_node *node) {
    rbtree_erase(&node->ref_node, &head->node_tree);
    rbtree_clear_node(&node->ref_node);
    list_del_init(&node->add_list);
    node->in_tree = 0;
}

// The node goes out of the tree before its reference is dropped, as btrfs_put_delayed_ref
// requires. The pointer must not be used afterwards.
void drop_delayed_ref_node(trans_handle *trans, delayed_ref_head *head, delayed_ref_node *node) {
    unlink_node(head, node);
    btrfs_put_delayed_ref(node);
    queued_dec(trans);
}

// Finds the head at bytenr, else the nearest one above, else wraps to the lowest. With heads at
// 100 and 200, asking for 150 gives 200 and asking for 250 gives 100. Null means that the tree is
// empty.
delayed_ref_head *find_head_at_or_after(delayed_refs *refs, uint64_t bytenr) {
    rbtree_node *n = refs->href_root.node;
    delayed_ref_head *after = nullptr;
    while (n) {
        delayed_ref_head *h = head_of(n);
        if (bytenr < h->bytenr) {
            // Each turn to the left meets a lower head that still lies above bytenr, so the last
            // one remembered is the nearest.
            after = h;
            n = n->left;
        } else if (bytenr > h->bytenr) {
            n = n->right;
        } else {
            return h;
        }
    }
    if (after) return after;
    return head_of(rbtree_first(&refs->href_root));
}

// Compares the wanted address with the node's, in that direction: -1 when the wanted one is lower
// and the search has to go left.
static int cmp_head(const rbtree_node *n, const void *other) {
    uint64_t a = head_of(n)->bytenr, b = *static_cast<const uint64_t *>(other);
    return b < a ? -1 : b > a ? 1 : 0;
}

// The insertion form of cmp_head, where the other side is a tree node instead of an address. Both
// must give the same order, or inserted heads could not be found again.
static int cmp_head_node(const rbtree_node *n, const void *other) {
    const delayed_ref_head *o = rbtree_entry(static_cast<const rbtree_node *>(other), delayed_ref_head, href_node);
    return cmp_head(n, &o->bytenr);
}

// The existing head of the extent takes over the new head's changes.
static void update_existing_head_ref(delayed_ref_head *existing, delayed_ref_head *update, uint8_t action,
                                     int *old_total_mod) {
    // An extent is either data or a tree block for its whole life, so a mismatch means that the
    // queue is corrupt.
    if (existing->is_data != update->is_data)
        lib_bug_on_fail("existing->is_data != update->is_data", src_delayed_ref, "update_existing_head_ref", 126, 1);
    if (action == btrfs_add_delayed_extent) {
        existing->needs_extent_item = 1;
        existing->num_bytes = update->num_bytes;
    }
    // The op changes owner here. It is moved to the existing head, or merged into that head's op
    // and freed; a newer key replaces the old one, while flags add up.
    if (update->op) {
        if (!existing->op) {
            existing->op = update->op;
        } else {
            if (update->op->key_update) {
                existing->op->key = update->op->key;
                existing->op->key_update = 1;
            }
            if (update->op->update_flags) {
                existing->op->set_flags |= update->op->set_flags;
                existing->op->update_flags = 1;
            }
            free(update->op);
        }
        // Cleared because the caller frees the new head next and the op no longer belongs to it.
        update->op = nullptr;
    }
    // Read before the addition below, so that the caller learns the total as it was without this
    // change.
    if (old_total_mod) *old_total_mod = existing->total_mod;
    // Both totals grow here, but they part later: the run takes finished nodes out of net_mod and
    // leaves total_mod as the sum of what was queued.
    existing->net_mod += update->net_mod;
    existing->total_mod += update->total_mod;
}

// Takes over the node: it ends up linked in the tree, or is folded into an equal one and freed.
// net_mod is a count and action gives its direction, so folding opposite changes subtracts the
// smaller count from the larger. A queued add of 1 that meets a drop of 1 reaches zero and both
// vanish.
static void insert_node(trans_handle *trans, delayed_ref_head *head, delayed_ref_node *node) {
    rbtree_node **link = &head->node_tree.node, *parent = nullptr;
    while (*link) {
        parent = *link;
        delayed_ref_node *e = node_of(parent);
        int c = compare_delayed_refs(node, e, true);
        if (c < 0) {
            link = &parent->left;
        } else if (c > 0) {
            link = &parent->right;
        } else {
            // The same reference: the new change folds into the queued one.
            if (e->action == node->action) {
                e->net_mod += node->net_mod;
            } else if (e->net_mod < node->net_mod) {
                // The new change outweighs the queued one, so the queued node takes over its
                // direction and keeps the difference.
                e->action = node->action;
                e->net_mod = node->net_mod - e->net_mod;
                // The add list must hold exactly the nodes whose action is an addition, because
                // the run takes its next node from there first. A node that changes direction
                // therefore joins or leaves it.
                if (node->action == btrfs_add_delayed_ref)
                    list_add_tail(&e->add_list, &head->add_list);
                else
                    list_del_init(&e->add_list);
            } else {
                e->net_mod -= node->net_mod;
            }
            if (e->net_mod == 0) drop_delayed_ref_node(trans, head, e);
            // A plain free is enough: this node was not linked or counted in queued_changes.
            free(node);
            return;
        }
    }
    rbtree_link_node(&node->ref_node, parent, link);
    rbtree_insert_rebalance(&node->ref_node, &head->node_tree);
    if (node->action == btrfs_add_delayed_ref) list_add_tail(&node->add_list, &head->add_list);
    trans->queued_changes++;
}

// Queues one change for a tree block. On -12 nothing has been queued and op still belongs to the
// caller; on success the head owns it. The two optional totals show the block's sum before and
// after: an allocation reports 0 and 1, and a drop following it in the same transaction reports 1
// and 0.
int btrfs_add_delayed_tree_ref(btrfs_fs_handle *, trans_handle *trans, uint64_t bytenr, uint64_t num_bytes,
                               uint64_t parent, uint64_t root, int level, uint8_t action, extent_op *op,
                               int *old_total_mod, int *new_total_mod) {
    if (op && op->is_data) lib_bug_on_fail("extent_op && extent_op->is_data", src_delayed_ref, __func__, 190, 1);
    delayed_ref_node *node = static_cast<delayed_ref_node *>(calloc(1, sizeof *node));
    if (!node) return -12;
    delayed_ref_head *head = static_cast<delayed_ref_head *>(calloc(1, sizeof *head));
    if (!head) {
        free(node);
        return -12;
    }
    node->bytenr = bytenr;
    node->num_bytes = num_bytes;
    node->refs = 1;
    node->net_mod = 1;
    // The node records an allocation as a plain addition; that the block still lacks its extent
    // item is kept in the head, in needs_extent_item.
    node->action = action == btrfs_add_delayed_extent ? btrfs_add_delayed_ref : action;
    // A nonzero parent selects the shared form, identified by the parent's address. With 0 the
    // reference is identified by its root.
    node->type = parent ? btrfs_shared_block_ref_key : btrfs_tree_block_ref_key;
    node->in_tree = 1;
    node->root = root;
    node->parent = parent;
    node->level = level;
    list_init(&node->add_list);
    rbtree_clear_node(&node->ref_node);

    // The signed effect on the head's totals: -1 for a drop, 0 for a pure head update, 1 for an
    // addition or an allocation.
    int change = action == btrfs_drop_delayed_ref ? -1 : action == btrfs_update_delayed_head ? 0 : 1;
    head->bytenr = bytenr;
    head->num_bytes = num_bytes;
    head->refs = 1;
    list_init(&head->add_list);
    head->op = op;
    head->chunk_root_ref = root == btrfs_chunk_tree_objectid;
    head->total_mod = head->net_mod = change;
    head->needs_extent_item = action == btrfs_add_delayed_extent;

    delayed_refs *refs = &trans->refs;
    rbtree_node *found = rbtree_search_by(&refs->href_root, &bytenr, cmp_head, nullptr);
    delayed_ref_head *target;
    if (found) {
        target = head_of(found);
        update_existing_head_ref(target, head, action, old_total_mod);
        // Its op was handed over in the update and no nodes were attached yet, so only the struct
        // itself is left to free.
        free(head);
    } else {
        rbtree_insert_by(&refs->href_root, &head->href_node, cmp_head_node);
        if (old_total_mod) *old_total_mod = 0;
        refs->num_heads_total++;
        refs->num_heads_ready++;
        // Counts the head itself; insert_node adds one more for the node. A first change to a
        // block thus raises queued_changes by 2.
        trans->queued_changes++;
        target = head;
    }
    if (new_total_mod) *new_total_mod = target->total_mod;
    insert_node(trans, target, node);
    return 0;
}

// Picks the next head that is not yet selected, starting where the last selection ended and going
// round past the end of the tree. Null means that there are no heads or that all are selected. The
// chosen head stays in the tree but no longer counts as ready.
delayed_ref_head *btrfs_select_ref_head(trans_handle *trans) {
    delayed_refs *refs = &trans->refs;
    delayed_ref_head *head = find_head_at_or_after(refs, refs->next_select_start);
    if (!head) return nullptr;
    bool wrapped = false;
    while (head->selected) {
        rbtree_node *n = rbtree_next(&head->href_node);
        if (!n) {
            // Reaching the end a second time means that the whole tree has been looked at, so the
            // loop stops instead of circling.
            if (wrapped) return nullptr;
            wrapped = true;
            refs->next_select_start = 0;
            n = rbtree_first(&refs->href_root);
        }
        head = head_of(n);
    }
    head->selected = 1;
    if (refs->num_heads_ready == 0)
        lib_warn_on_fail("delayed_refs->num_heads_ready == 0", src_delayed_ref, "btrfs_select_ref_head", 258);
    else
        refs->num_heads_ready--;
    // The next search starts behind this block, which makes repeated calls sweep upwards: after a
    // 16384-byte block at 1048576 it starts at 1064960.
    refs->next_select_start = head->bytenr + head->num_bytes;
    return head;
}

// Folds nodes that differ only in their sequence number. Such nodes are neighbours in the tree, so
// each is compared with those right after it until one differs.
void merge_delayed_refs(trans_handle *trans, delayed_refs *, delayed_ref_head *head) {
    if (head->is_data || rbtree_empty(&head->node_tree)) return;
again:
    for (rbtree_node *n = rbtree_first(&head->node_tree); n;) {
        delayed_ref_node *ref = node_of(n);
        rbtree_node *next_n = rbtree_next(n);
        while (next_n) {
            delayed_ref_node *next = node_of(next_n);
            // Fetched before the fold, which may free the node that next_n points to.
            rbtree_node *after = rbtree_next(next_n);
            if (compare_delayed_refs(ref, next, false)) break;
            int mod;
            bool swapped = false;
            if (next->action == ref->action) {
                mod = next->net_mod;
            } else {
                // The larger count survives. An add of 1 followed by a drop of 3 is swapped, the
                // add is freed with mod -1, and a drop of 2 remains.
                if (ref->net_mod < next->net_mod) {
                    delayed_ref_node *t = ref;
                    ref = next;
                    next = t;
                    swapped = true;
                }
                mod = -next->net_mod;
            }
            drop_delayed_ref_node(trans, head, next);
            ref->net_mod += mod;
            if (ref->net_mod == 0) {
                drop_delayed_ref_node(trans, head, ref);
                // Both nodes are gone, so no saved position can be trusted and the scan starts
                // again from the first node.
                goto again;
            }
            // A tree block never holds the same reference twice.
            if (ref->type == btrfs_tree_block_ref_key || ref->type == btrfs_shared_block_ref_key)
                lib_warn_on_fail("ref->type == BTRFS_TREE_BLOCK_REF_KEY || ref->type == BTRFS_SHARED_BLOCK_REF_KEY",
                                 src_delayed_ref, "merge_ref", 297);
            // After a swap the survivor is the later node and the saved position may be that same
            // node, so the scan starts over.
            if (swapped) goto again;
            next_n = after;
        }
        n = rbtree_next(&ref->ref_node);
    }
}

// A selected head already left the ready count in btrfs_select_ref_head, so lowering it here again
// would count it twice. The head is not freed.
void unlink_ref_head(delayed_refs *refs, delayed_ref_head *head) {
    rbtree_erase(&head->href_node, &refs->href_root);
    rbtree_clear_node(&head->href_node);
    refs->num_heads_total--;
    if (!head->selected) refs->num_heads_ready--;
}

// Retires a head without nodes and frees it, returning 0; the caller must not touch it afterwards.
// A result of 1 means that nodes remain and the head is still queued, though its op has been freed
// in either case.
int finish_ref_head(trans_handle *trans, btrfs_fs_handle *fs, delayed_ref_head *head) {
    free(head->op);
    head->op = nullptr;
    if (!rbtree_empty(&head->node_tree)) return 1;
    unlink_ref_head(&trans->refs, head);
    queued_dec(trans);
    if (head->needs_extent_item) {
        // A new block dropped before its extent item was written: its
        // space waits for the commit like any freed block.
        pin_range(fs, head->bytenr, head->num_bytes);
        // A block of the extent tree that never got its item leaves the
        // tree of new extent-tree blocks too, or its space stays barred.
        __clear_extent_bit(&fs->extent_ins, head->bytenr, head->bytenr + head->num_bytes - 1, extent_ins_new_block,
                           nullptr, nullptr);
        if (!head->is_data) {
            space_info *s = space_info_for_flags(fs, btrfs_block_group_metadata);
            // Gives back the reservation made for the block, stopping at zero so that the unsigned
            // count cannot wrap.
            if (s) s->bytes_reserved = s->bytes_reserved >= head->num_bytes ? s->bytes_reserved - head->num_bytes : 0;
        }
    }
    put_head(head);
    return 0;
}

// Writes the extent item of a newly allocated tree block and takes its
// space out of the free space tree and into its group's usage.
static int alloc_reserved_tree_block(trans_handle *trans, const delayed_ref_node *node, const extent_op *op) {
    btrfs_fs_handle *fs = trans->fs_info;
    // Blocks of the remap tree get no extent item, and the accounting below is skipped for them
    // too.
    if (node->root == btrfs_remap_tree_objectid) return 0;
    bool skinny = sb_u64(fs->super_block_copy, sb_off_incompat_flags) & btrfs_incompat_skinny_metadata;
    btrfs_root_handle *extent_root = extent_root_for(fs, node->bytenr);
    if (!extent_root) return -2;
    // A skinny item is smaller because the level moves into the key offset. The full form has the
    // block size there and needs a tree_block_info with the first key and the level.
    uint32_t size = extent_item_size + (skinny ? 0 : tree_block_info_size) + inline_ref_size(node->type);
    tree_key key = skinny ? tree_key{node->bytenr, btrfs_metadata_item_key, uint64_t(node->level)}
                          : tree_key{node->bytenr, btrfs_extent_item_key, uint64_t(fs->nodesize)};
    uint64_t ins_start = 0, ins_end = 0;
    bool extent_block = node->root == btrfs_extent_tree_objectid &&
                        first_extent_with_bits(&fs->extent_ins, node->bytenr, &ins_start, &ins_end,
                                               extent_ins_new_block, nullptr) == 0;
    tree_path *path = btrfs_path_alloc();
    if (!path) return -12;
    int ret = btrfs_insert_empty_item(trans, extent_root, path, &key, size);
    if (ret) {
        btrfs_path_free(path);
        return ret;
    }
    extent_buffer *leaf = path->nodes[0];
    unsigned long ei = btrfs_item_ptr_offset(leaf, path->slots[0]);
    // The fixed part of the extent item: reference count 1 at byte 0, the generation at 8 and the
    // flags at 16, with the tree-block flag forced on.
    eb_set_u64(leaf, ei, 0, 1);
    eb_set_u64(leaf, ei, 8, trans->transid);
    eb_set_u64(leaf, ei, 16, op->set_flags | btrfs_extent_flag_tree_block);
    unsigned long iref = ei + extent_item_size;
    if (!skinny) {
        disk_key dk = op->key;
        copy_to_extent_buffer(leaf, dk.bytes, iref, btrfs_disk_key_size);
        eb_set_u8(leaf, iref + btrfs_disk_key_size, uint8_t(node->level));
        iref += tree_block_info_size;
    }
    // The inline reference is one type byte followed directly by eight bytes of owner: the
    // parent's address for the shared form, the root id otherwise.
    eb_set_u8(leaf, iref, node->type);
    eb_set_u64(leaf, iref, 1, node->type == btrfs_shared_block_ref_key ? node->parent : node->root);
    dirty_extent_buffer(leaf);
    // Releases the leaf, so leaf, ei and iref must not be used after this line.
    btrfs_path_free(path);
    // The mark goes only after the item is in the tree; on a failed insertion it stays, and
    // finish_ref_head clears it when the queue is dropped.
    if (extent_block) __clear_extent_bit(&fs->extent_ins, ins_start, ins_end, extent_ins_new_block, nullptr, nullptr);
    ret = free_space_tree_remove(trans, node->bytenr, fs->nodesize);
    if (ret) return ret;
    ret = update_block_group(trans, node->bytenr, fs->nodesize, 1, 0);
    if (ret) return ret;
    // The block now counts as used in its group, so its reservation ends here. Keeping it would
    // charge the same space twice.
    space_info *s = space_info_for_flags(fs, btrfs_block_group_metadata);
    if (s) {
        if (s->bytes_reserved < fs->nodesize) {
            lib_warn_on_fail("1", src_extent_tree, "alloc_reserved_tree_block", 381);
            s->bytes_reserved = 0;
        } else {
            s->bytes_reserved -= fs->nodesize;
        }
    }
    return 0;
}

static int run_one_delayed_ref(trans_handle *trans, const delayed_ref_node *node, const extent_op *op,
                               bool insert_reserved) {
    if (node->type != btrfs_tree_block_ref_key && node->type != btrfs_shared_block_ref_key)
        lib_bug_on_fail("1", src_extent_tree, "run_one_delayed_ref", 393, node->type);
    uint64_t parent = node->type == btrfs_shared_block_ref_key ? node->parent : 0;
    // Additions and drops have been merged before, and a tree block holds a given reference once,
    // so a count other than 1 points to damaged reference data and is refused with -5.
    if (node->net_mod != 1) {
        printf("btree block(%llu) has %d references rather than 1: action %u ref_root %llu parent %llu\n",
               (unsigned long long)node->bytenr, node->net_mod, node->action, (unsigned long long)node->root,
               (unsigned long long)parent);
        return -5;
    }
    // An addition is accepted for a block that still needs its extent item. The op is then
    // required, since the item's flags and, in the full form, its key come from it.
    if (node->action == btrfs_add_delayed_ref && insert_reserved) {
        if (!op || !op->update_flags)
            lib_bug_on_fail("!extent_op || !extent_op->update_flags", src_extent_tree, "run_delayed_tree_ref", 403,
                            1);
        return alloc_reserved_tree_block(trans, node, op);
    }
    if (node->action == btrfs_drop_delayed_ref)
        return __free_extent(trans, node->bytenr, node->num_bytes, parent, node->root, uint64_t(node->level), 0);
    lib_bug_on_fail("1", src_extent_tree, "run_delayed_tree_ref", 409, node->action);
}

// Runs the queue until no head can be selected. Returns 0, or the first error that is not
// tolerated, after which the transaction is marked aborted. The second argument is not used.
int btrfs_run_delayed_refs(trans_handle *trans, long) {
    btrfs_fs_handle *fs = trans->fs_info;
    delayed_refs *refs = &trans->refs;
    delayed_ref_head *head;
    while ((head = btrfs_select_ref_head(trans))) {
        while (true) {
            // Merged again before every node, so that changes filed under this head in the
            // meantime are folded too.
            merge_delayed_refs(trans, refs, head);
            delayed_ref_node *node = nullptr;
            // Additions run before drops. The extent item of a new block has to exist before a
            // drop can take a reference from it, and the first node run is the one that gets the
            // mark for a new block.
            if (!list_empty(&head->add_list))
                node = list_entry(head->add_list.next, delayed_ref_node, add_list);
            else
                node = node_of(rbtree_first(&head->node_tree));
            if (!node) {
                if (finish_ref_head(trans, fs, head) == 1) continue;
                break;
            }
            unlink_node(head, node);
            queued_dec(trans);
            // Takes the node's share out of the head's total: a queued drop had put in -1, so
            // adding its count of 1 brings the total back to 0.
            if (node->action == btrfs_drop_delayed_ref)
                head->net_mod += node->net_mod;
            else if (node->action == btrfs_add_delayed_ref)
                head->net_mod -= node->net_mod;
            else
                lib_warn_on_fail("1", src_delayed_ref, "btrfs_run_delayed_refs", 435);
            // The mark and the op serve a single node, so both are copied and cleared first. Were
            // the mark left set, finish_ref_head would pin a block that is in use.
            bool insert_reserved = head->needs_extent_item;
            extent_op *op = head->op;
            head->needs_extent_item = 0;
            head->op = nullptr;
            int ret = run_one_delayed_ref(trans, node, op, insert_reserved);
            free(op);
            // While the extent tree is being rebuilt, a failed drop is let pass, since the
            // reference may have no record there yet. Other errors end the run.
            if (ret && (!trans->rebuilding_extent_tree || node->action != btrfs_drop_delayed_ref)) {
                // The head returns to the ready state and count, which keeps the counters right
                // when destroy_delayed_refs unlinks it later.
                head->selected = 0;
                refs->num_heads_ready++;
                // A new block whose item was not written keeps its mark, so
                // that dropping the queue gives its reserved space back.
                head->needs_extent_item = insert_reserved;
                btrfs_put_delayed_ref(node);
                // The change that failed is gone from the queue: the rest of
                // this transaction can no longer be committed.
                btrfs_mark_transaction_aborted(trans, ret);
                return ret;
            }
            btrfs_put_delayed_ref(node);
        }
    }
    return 0;
}

// Empties the queue without running it. The nodes go first, because finish_ref_head retires only a
// head without nodes; were one left, the loop would meet the same head again. New blocks whose
// items were not written have their space pinned on the way.
void destroy_delayed_refs(trans_handle *trans) {
    delayed_refs *refs = &trans->refs;
    rbtree_node *n;
    while ((n = rbtree_first(&refs->href_root))) {
        delayed_ref_head *head = head_of(n);
        rbtree_node *r;
        while ((r = rbtree_first(&head->node_tree))) drop_delayed_ref_node(trans, head, node_of(r));
        finish_ref_head(trans, trans->fs_info, head);
    }
}

namespace {

struct record_size {
    size_t bytes;
};

// Data references are never queued, so a data node is a tree-block node.
record_size *record_sizes[4];

}  // namespace

// Allocates one small record per size. If one allocation fails, those already made are freed again
// and -12 is returned, so the caller has nothing to clean up.
int delayed_ref_sizes_init() {
    const size_t sizes[4] = {sizeof(delayed_ref_head), sizeof(delayed_ref_node), sizeof(delayed_ref_node),
                             sizeof(extent_op)};
    for (int i = 0; i < 4; i++) {
        record_sizes[i] = static_cast<record_size *>(malloc(sizeof(record_size)));
        if (!record_sizes[i]) {
            delayed_ref_sizes_exit();
            return -12;
        }
        record_sizes[i]->bytes = sizes[i];
    }
    return 0;
}

// Works on a partly filled table too, since free accepts null. Resetting the entries makes a
// second call harmless.
void delayed_ref_sizes_exit() {
    for (record_size *&r : record_sizes) {
        free(r);
        r = nullptr;
    }
}

// Node and leaf balancing. Node capacity C = (nodesize - 101) / 33; leaf
// data size D = nodesize - 101. A changing search splits a node holding
// C - 3 pointers or more and balances one holding C / 4 or fewer; a leaf is
// split when the item to insert does not fit after pushing items to its
// neighbours. Allocation failures come back as errors; the tree stays
// consistent at every return.
#include "ctree-balance.h"

#include <cstdio>
#include <cstring>

#include "../base/err-ptr.h"
#include "../base/messages.h"
#include "accessors.h"
#include "ctree-cow.h"
#include "ctree-items.h"
#include "ctree-search.h"
#include "ctree.h"
#include "extent-alloc.h"
#include "extent-tree.h"
#include "extent_io.h"
#include "fs-handle.h"
#include "messages.h"
#include "root-tree.h"
#include "super.h"
#include "transaction.h"
#include "tree-checker.h"

// Pointers and items move between neighbouring blocks, and blocks are added or removed, while the
// path of a running search stays on the same position. split_node and split_leaf first try to push
// into siblings and allocate a block if that is not enough; balance_level merges thin nodes. A
// neighbour passes through btrfs_cow_block before it is changed, and the parent's key follows when
// a block's first key changes. The push functions return 0 when something moved and 1 when nothing
// did. The path holds a reference on its blocks, so a switch to a sibling trades one reference for
// the other.
static uint32_t node_capacity(const extent_buffer *eb) { return btrfs_nodeptrs_per_block(eb->len); }

// A block may be changed in place only if it already belongs to the running transaction. A
// mismatch is reported and the work goes on.
static void warn_not_in_trans(trans_handle *trans, const extent_buffer *eb, const char *cond, const char *function,
                              unsigned line) {
    if (btrfs_header_generation(eb) != trans->transid) lib_warn_on_fail(cond, src_ctree, function, line);
}

// A negative count works through unsigned wraparound: adding -16384 modulo 2^64 lowers the stored
// total by 16384.
void root_add_used(btrfs_root_handle *root, int64_t bytes) {
    uint64_t used = get_le64(root->root_item + root_item_off_bytes_used);
    put_le64(root->root_item + root_item_off_bytes_used, used + uint64_t(bytes));
}

// Only the header is cleared, which also sets the item count to 0. What lies behind it is
// undefined until the caller copies something in and raises the count.
void init_new_tree_block(trans_handle *trans, btrfs_root_handle *root, extent_buffer *eb, int level) {
    btrfs_fs_handle *fs = root->fs_info;
    fill_extent_buffer(eb, 0, 0, btrfs_header_size);
    btrfs_set_header_bytenr(eb, eb->start);
    btrfs_set_header_generation(eb, trans->transid);
    btrfs_set_header_backref_rev(eb, btrfs_mixed_backref_rev);
    btrfs_set_header_owner(eb, root->objectid);
    btrfs_set_header_level(eb, uint8_t(level));
    write_header_fsid(eb, sb_metadata_id(fs->super_block_copy));
    write_header_chunk_tree_uuid(eb, fs->chunk_tree_uuid);
}

// Adds one pointer to the node at level, where slot may equal the count to append. The node must
// have room: a full one is a fatal error, so callers rely on the search having split crowded
// parents on its way down. The path's slots are not adjusted here.
void insert_ptr(trans_handle *trans, tree_path *path, const disk_key *key, uint64_t bytenr, int slot, int level) {
    extent_buffer *lower = path->nodes[level];
    if (!lower) lib_bug_on_fail("!path->nodes[level]", src_ctree, "insert_ptr", 1744, 1);
    uint32_t nritems = btrfs_header_nritems(lower);
    if (slot < 0 || uint32_t(slot) > nritems) lib_bug_on_fail("1", src_ctree, "insert_ptr", 1748, slot);
    if (nritems >= node_capacity(lower)) lib_bug_on_fail("1", src_ctree, "insert_ptr", 1750, nritems);
    // Pointers from slot on move up by one before the new one is written; an append has nothing to
    // move.
    if (uint32_t(slot) < nritems)
        move_within_extent_buffer(lower, btrfs_key_ptr_offset(slot + 1), btrfs_key_ptr_offset(slot),
                                  (nritems - uint32_t(slot)) * btrfs_key_ptr_bytes);
    btrfs_set_node_key(lower, key, slot);
    btrfs_set_node_blockptr(lower, slot, bytenr);
    if (trans->transid == 0) lib_warn_on_fail("trans->transid == 0", src_ctree, "insert_ptr", 1760);
    btrfs_set_node_ptr_generation(lower, slot, trans->transid);
    btrfs_set_header_nritems(lower, nritems + 1);
    dirty_extent_buffer(lower);
}

// Adds a level on top of the current root. The new node starts with a single pointer, to the old
// root, and the caller can then split the old root like any other block. Allocation comes before
// any change, so a failure leaves root and path as they were.
int insert_new_root(trans_handle *trans, btrfs_root_handle *root, tree_path *path, int level) {
    if (path->nodes[level]) lib_bug_on_fail("path->nodes[level]", src_ctree, "insert_new_root", 1678, 1);
    if (path->nodes[level - 1] != root->node)
        lib_bug_on_fail("path->nodes[level-1] != root->node", src_ctree, "insert_new_root", 1679, 1);
    extent_buffer *lower = path->nodes[level - 1];
    tree_key first;
    first_key_of_block(lower, &first);
    extent_buffer *c = btrfs_alloc_tree_block(trans, root, 0, root->objectid, &first, level, lower->start, 0);
    if (is_err(c)) return int(ptr_err(c));
    root_add_used(root, root->fs_info->nodesize);
    init_new_tree_block(trans, root, c, level);
    btrfs_set_header_nritems(c, 1);
    disk_key dk;
    cpu_key_to_disk(&dk, &first);
    btrfs_set_node_key(c, &dk, 0);
    btrfs_set_node_blockptr(c, 0, lower->start);
    // The pointer has to carry the generation found in the child's own header, because readers
    // compare the two.
    uint64_t lower_gen = btrfs_header_generation(lower);
    if (lower_gen != trans->transid) lib_warn_on_fail("lower_gen != trans->transid", src_ctree, __func__, 1709);
    btrfs_set_node_ptr_generation(c, 0, lower_gen);
    dirty_extent_buffer(c);
    // The root takes the allocation's reference; the path gets one more.
    extent_buffer *old = root->node;
    root->node = c;
    // This is the reference the root held; the path keeps its own on the old block, which is now
    // one level below the top.
    put_extent_buffer(old);
    btrfs_mark_root_dirty(root);
    c->refs++;
    path->nodes[level] = c;
    path->slots[level] = 0;
    return 0;
}

// Moves pointers from the front of src to the end of dst, its left neighbour. With empty set, src
// may be drained completely; otherwise at least 8 pointers stay. The caller updates the parent,
// whose key for src is outdated after a move.
int push_node_left(trans_handle *trans, extent_buffer *dst, extent_buffer *src, int empty) {
    int src_nritems = int(btrfs_header_nritems(src));
    int dst_nritems = int(btrfs_header_nritems(dst));
    int push_items = int(node_capacity(dst)) - dst_nritems;
    warn_not_in_trans(trans, src, "btrfs_header_generation(src) != trans->transid", "push_node_left", 1555);
    warn_not_in_trans(trans, dst, "btrfs_header_generation(dst) != trans->transid", "push_node_left", 1556);
    if (!empty && src_nritems <= 8) return 1;
    if (push_items <= 0) return 1;
    if (empty) {
        // With room for 13 in dst and 20 in src, moving 13 would leave 7, so the push shrinks to 5
        // and 15 stay. With room for 8 or fewer nothing would be left to push, and the result is
        // 1.
        push_items = push_items < src_nritems ? push_items : src_nritems;
        // A node that is not emptied keeps at least 8 pointers.
        if (push_items < src_nritems && src_nritems - push_items < 8) {
            if (push_items <= 8) return 1;
            push_items -= 8;
        }
    } else {
        push_items = push_items < src_nritems - 8 ? push_items : src_nritems - 8;
    }
    // The copy has to come first, because closing the gap in src overwrites the pointers at its
    // front.
    copy_between_extent_buffers(dst, src, btrfs_key_ptr_offset(dst_nritems), btrfs_key_ptr_offset(0),
                                uint32_t(push_items) * btrfs_key_ptr_bytes);
    if (push_items < src_nritems)
        move_within_extent_buffer(src, btrfs_key_ptr_offset(0), btrfs_key_ptr_offset(push_items),
                                  uint32_t(src_nritems - push_items) * btrfs_key_ptr_bytes);
    btrfs_set_header_nritems(src, uint32_t(src_nritems - push_items));
    btrfs_set_header_nritems(dst, uint32_t(dst_nritems + push_items));
    dirty_extent_buffer(src);
    dirty_extent_buffer(dst);
    return 0;
}

// Moves pointers from the end of src to the front of dst, its right neighbour, up to half of src
// plus one. A source of 10 gives away at most 6, and one with fewer than 4 gives none. The
// parent's key for dst is left to the caller.
int balance_node_right(trans_handle *trans, extent_buffer *dst, extent_buffer *src) {
    warn_not_in_trans(trans, src, "btrfs_header_generation(src) != trans->transid", "balance_node_right", 1619);
    warn_not_in_trans(trans, dst, "btrfs_header_generation(dst) != trans->transid", "balance_node_right", 1620);
    int src_nritems = int(btrfs_header_nritems(src));
    int dst_nritems = int(btrfs_header_nritems(dst));
    int push_items = int(node_capacity(dst)) - dst_nritems;
    if (push_items <= 0) return 1;
    if (src_nritems < 4) return 1;
    int max_push = src_nritems / 2 + 1;
    // Never empty the source.
    if (max_push >= src_nritems) return 1;
    if (max_push < push_items) push_items = max_push;
    // Room is opened at the front of dst first, as the copy would overwrite its pointers
    // otherwise.
    move_within_extent_buffer(dst, btrfs_key_ptr_offset(push_items), btrfs_key_ptr_offset(0),
                              uint32_t(dst_nritems) * btrfs_key_ptr_bytes);
    copy_between_extent_buffers(dst, src, btrfs_key_ptr_offset(0), btrfs_key_ptr_offset(src_nritems - push_items),
                                uint32_t(push_items) * btrfs_key_ptr_bytes);
    btrfs_set_header_nritems(src, uint32_t(src_nritems - push_items));
    btrfs_set_header_nritems(dst, uint32_t(dst_nritems + push_items));
    dirty_extent_buffer(src);
    dirty_extent_buffer(dst);
    return 0;
}

// Reads a sibling of the path's block at `level`; null when there is none
// or it cannot be read (a sibling that cannot be read takes no part).
static extent_buffer *read_sibling(tree_path *path, int level, int pslot) {
    extent_buffer *parent = path->nodes[level + 1];
    if (pslot < 0 || pslot >= int(btrfs_header_nritems(parent))) return nullptr;
    extent_buffer *eb = read_child_block(parent, pslot);
    return is_err_or_null(eb) ? nullptr : eb;
}

// Makes room in a crowded node by pushing left and, if that moves nothing, right. A sibling that
// is nearly full or cannot be copied is passed over without an error. The result is 0 when
// pointers moved, which does not yet promise enough room, so split_node counts again.
int push_nodes_for_insert(trans_handle *trans, btrfs_root_handle *root, tree_path *path, int level) {
    extent_buffer *mid = path->nodes[level];
    warn_not_in_trans(trans, mid, "btrfs_header_generation(mid) != trans->transid", "push_nodes_for_insert", 1072);
    if (level + 1 >= btrfs_max_level || !path->nodes[level + 1]) return 1;
    extent_buffer *parent = path->nodes[level + 1];
    int pslot = path->slots[level + 1];
    int orig_slot = path->slots[level];
    uint32_t cap = node_capacity(mid);
    extent_buffer *left = read_sibling(path, level, pslot - 1);
    if (left) {
        uint32_t left_nr = btrfs_header_nritems(left);
        int wret = 1;
        if (left_nr < cap - 1) {
            extent_buffer *cow;
            // On success the copy takes the place of the sibling in our hands, and later releases
            // go to the copy.
            if (btrfs_cow_block(trans, root, left, parent, pslot - 1, &cow) == 0) {
                left = cow;
                wret = push_node_left(trans, left, mid, 0);
            }
        }
        if (wret == 0) {
            // The slot is now counted across left and mid together. If left had 100 pointers and
            // took 393, slot 5 becomes 105 and lies in left, while slot 400 becomes 500 and ends
            // up as slot 7 of mid.
            orig_slot += int(left_nr);
            disk_key dk;
            btrfs_node_key(mid, &dk, 0);
            btrfs_set_node_key(parent, &dk, pslot);
            dirty_extent_buffer(parent);
            if (int(btrfs_header_nritems(left)) > orig_slot) {
                path->nodes[level] = left;
                path->slots[level + 1] -= 1;
                path->slots[level] = orig_slot;
                // The path has taken over the reference to left, so the one it had on mid is
                // dropped.
                put_extent_buffer(mid);
            } else {
                orig_slot -= int(btrfs_header_nritems(left));
                path->slots[level] = orig_slot;
                put_extent_buffer(left);
            }
            return 0;
        }
        put_extent_buffer(left);
    }
    extent_buffer *right = read_sibling(path, level, pslot + 1);
    if (right) {
        uint32_t right_nr = btrfs_header_nritems(right);
        int wret = 1;
        if (right_nr < cap - 1) {
            extent_buffer *cow;
            if (btrfs_cow_block(trans, root, right, parent, pslot + 1, &cow) == 0) {
                right = cow;
                wret = balance_node_right(trans, right, mid);
            }
        }
        if (wret == 0) {
            disk_key dk;
            btrfs_node_key(right, &dk, 0);
            btrfs_set_node_key(parent, &dk, pslot + 1);
            dirty_extent_buffer(parent);
            // A slot at or behind mid's new end has moved along. If mid keeps 246 pointers, old
            // slot 246 is now slot 0 of the right node.
            if (int(btrfs_header_nritems(mid)) <= orig_slot) {
                path->nodes[level] = right;
                path->slots[level + 1] += 1;
                path->slots[level] = orig_slot - int(btrfs_header_nritems(mid));
                put_extent_buffer(mid);
            } else {
                put_extent_buffer(right);
            }
            return 0;
        }
        put_extent_buffer(right);
    }
    return 1;
}

// Splits the path's node so that the insert to come finds room in it. A root first gets a new
// parent, and other nodes try their siblings before a block is allocated. The path ends on the
// half that holds its slot.
int split_node(trans_handle *trans, btrfs_root_handle *root, tree_path *path, int level) {
    extent_buffer *c = path->nodes[level];
    warn_not_in_trans(trans, c, "btrfs_header_generation(c) != trans->transid", "split_node", 1788);
    uint32_t cap = node_capacity(c);
    if (c == root->node) {
        int ret = insert_new_root(trans, root, path, level + 1);
        if (ret) return ret;
    } else {
        int ret = push_nodes_for_insert(trans, root, path, level);
        // The push may have moved the path to a sibling, so the node is read from the path again.
        c = path->nodes[level];
        if (ret < 0) return ret;
        if (ret == 0 && btrfs_header_nritems(c) < cap - 3) return 0;
    }
    uint32_t c_nritems = btrfs_header_nritems(c);
    // The lower half keeps the odd pointer: of 493 pointers 247 stay and 246 move, and the key at
    // slot 247 becomes the new node's key in the parent.
    uint32_t mid = (c_nritems + 1) / 2;
    tree_key key;
    btrfs_node_key_to_cpu(c, &key, int(mid));
    extent_buffer *split = btrfs_alloc_tree_block(trans, root, 0, root->objectid, &key, level, c->start, 0);
    if (is_err(split)) return int(ptr_err(split));
    root_add_used(root, root->fs_info->nodesize);
    init_new_tree_block(trans, root, split, level);
    copy_between_extent_buffers(split, c, btrfs_key_ptr_offset(0), btrfs_key_ptr_offset(int(mid)),
                                (c_nritems - mid) * btrfs_key_ptr_bytes);
    btrfs_set_header_nritems(split, c_nritems - mid);
    btrfs_set_header_nritems(c, mid);
    dirty_extent_buffer(c);
    dirty_extent_buffer(split);
    disk_key dk;
    cpu_key_to_disk(&dk, &key);
    insert_ptr(trans, path, &dk, split->start, path->slots[level + 1] + 1, level + 1);
    // insert_ptr put the new node right behind this one, so following the slot into it means one
    // step to the right in the parent.
    if (path->slots[level] >= int(mid)) {
        path->slots[level] -= int(mid);
        put_extent_buffer(c);
        path->nodes[level] = split;
        path->slots[level + 1] += 1;
    } else {
        put_extent_buffer(split);
    }
    return 0;
}

// Removes an emptied child of the path's parent at `level + 1`, slot `pslot`.
static int remove_empty_node(trans_handle *trans, btrfs_root_handle *root, tree_path *path, int level, int pslot,
                             extent_buffer *eb) {
    // Start and length are saved before the block is given up. Its dirty state is cleared before
    // the space is freed, so that the dead block is not written out. The caller still holds its
    // reference and has to drop it.
    uint64_t start = eb->start, len = eb->len;
    undirty_extent_buffer(trans, eb);
    btrfs_del_ptr(root, path, level + 1, pslot);
    root_add_used(root, -int64_t(len));
    return btrfs_free_extent(trans, start, len, 0, root->objectid, uint64_t(level), 0);
}

// Keeps nodes from growing thin while pointers are being deleted. Pointers go from mid to left and
// from right to mid, and emptied nodes leave the tree. The child that the path follows must be the
// same before and after, which orig_ptr checks at the end.
int balance_level(trans_handle *trans, btrfs_root_handle *root, tree_path *path, int level) {
    extent_buffer *mid = path->nodes[level];
    warn_not_in_trans(trans, mid, "btrfs_header_generation(mid) != trans->transid", "balance_level", 875);
    int orig_slot = path->slots[level];
    uint64_t orig_ptr = btrfs_node_blockptr(mid, orig_slot);
    extent_buffer *parent = level + 1 < btrfs_max_level ? path->nodes[level + 1] : nullptr;
    int pslot = parent ? path->slots[level + 1] : 0;
    if (!parent) {
        // The top block: a root with one pointer gives way to its child.
        if (btrfs_header_nritems(mid) != 1) return 0;
        extent_buffer *child = read_child_block(mid, 0);
        if (is_err_or_null(child)) return child ? int(ptr_err(child)) : -5;
        // The child becomes the root, so it is copied while its old parent can still record the
        // new address. After that the level is gone and the path has no block there.
        extent_buffer *cow;
        int ret = btrfs_cow_block(trans, root, child, mid, 0, &cow);
        if (ret) {
            put_extent_buffer(child);
            return ret;
        }
        root->node = cow;
        btrfs_mark_root_dirty(root);
        path->nodes[level] = nullptr;
        uint64_t start = mid->start, len = mid->len;
        undirty_extent_buffer(trans, mid);
        put_extent_buffer(mid);  // the path's reference
        root_add_used(root, -int64_t(len));
        ret = btrfs_free_extent(trans, start, len, 0, root->objectid, uint64_t(level), 0);
        put_extent_buffer(mid);  // the root's reference
        return ret;
    }
    // For 16 KiB nodes the capacity is 493, so a node is left alone from 124 pointers on.
    uint32_t cap = node_capacity(mid);
    if (btrfs_header_nritems(mid) > cap / 4) return 0;
    int ret = 0;
    extent_buffer *left = read_sibling(path, level, pslot - 1);
    extent_buffer *right = read_sibling(path, level, pslot + 1);
    if (left) {
        extent_buffer *cow;
        // Both siblings are made writable before any pointer moves. If either copy fails, the
        // function leaves with the pointers still in their old nodes.
        int wret = btrfs_cow_block(trans, root, left, parent, pslot - 1, &cow);
        if (wret) {
            ret = wret;
            goto out;
        }
        left = cow;
    }
    if (right) {
        extent_buffer *cow;
        int wret = btrfs_cow_block(trans, root, right, parent, pslot + 1, &cow);
        if (wret) {
            ret = wret;
            goto out;
        }
        right = cow;
    }
    if (left) {
        // Taken before the push, this counts the slot across left and mid. Moves between these two
        // keep their common order, and pointers from right are added behind, so the number stays
        // valid to the end.
        orig_slot += int(btrfs_header_nritems(left));
        int wret = push_node_left(trans, left, mid, 1);
        if (wret < 0) ret = wret;
    }
    if (right) {
        int wret = push_node_left(trans, mid, right, 1);
        if (wret < 0 && wret != -28) ret = wret;
        // An emptied right node loses its pointer in the parent; one that kept pointers has a new
        // first key, which the parent must show.
        if (btrfs_header_nritems(right) == 0) {
            wret = remove_empty_node(trans, root, path, level, pslot + 1, right);
            if (wret) ret = wret;
            put_extent_buffer(right);
            right = nullptr;
        } else {
            disk_key dk;
            btrfs_node_key(right, &dk, 0);
            btrfs_set_node_key(parent, &dk, pslot + 1);
            dirty_extent_buffer(parent);
        }
    }
    if (btrfs_header_nritems(mid) == 1) {
        // A single pointer left: take some back from the left sibling.
        if (!left) lib_bug_on_fail("!left", src_ctree, "balance_level", 988, 1);
        // The move refuses a left node with fewer than 4 pointers. Such a node has plenty of room,
        // so mid's last pointer goes there and mid becomes empty: 3 and 1 make 4.
        int wret = balance_node_right(trans, mid, left);
        if (wret < 0) {
            ret = wret;
            goto out;
        }
        if (wret == 1) {
            wret = push_node_left(trans, left, mid, 1);
            if (wret < 0) ret = wret;
        }
        if (wret == 1) lib_bug_on_fail("wret == 1", src_ctree, "balance_level", 999, 1);
    }
    // Mid is empty only after its pointers went to left, so the path is bound to move to left
    // below.
    if (btrfs_header_nritems(mid) == 0) {
        int wret = remove_empty_node(trans, root, path, level, pslot, mid);
        if (wret) ret = wret;
        put_extent_buffer(mid);  // the path's reference
        mid = nullptr;
    } else {
        disk_key dk;
        btrfs_node_key(mid, &dk, 0);
        btrfs_set_node_key(parent, &dk, pslot);
        dirty_extent_buffer(parent);
    }
    if (left) {
        if (int(btrfs_header_nritems(left)) > orig_slot) {
            // The exit path drops one reference to left, so the path needs one of its own.
            left->refs++;
            path->nodes[level] = left;
            path->slots[level + 1] -= 1;
            path->slots[level] = orig_slot;
            if (mid) put_extent_buffer(mid);
        } else {
            orig_slot -= int(btrfs_header_nritems(left));
            path->slots[level] = orig_slot;
        }
    }
    if (!path->skip_checks) check_tree_node(path->nodes[level]);
    if (orig_ptr != btrfs_node_blockptr(path->nodes[level], path->slots[level]))
        lib_bug_on_fail("1", src_ctree, "balance_level", 1041, 1);
out:
    put_extent_buffer(right);
    put_extent_buffer(left);
    return ret;
}

// Moves items from the end of the path's leaf to the front of its right neighbour, to make room
// for data_size bytes. With empty set the leaf may be drained; otherwise item 0 stays. A neighbour
// under another parent is not considered. One that cannot be read is an error here, whereas
// push_leaf_left takes it as no room.
int push_leaf_right(trans_handle *trans, btrfs_root_handle *root, tree_path *path, int data_size, int empty) {
    extent_buffer *left = path->nodes[0];
    extent_buffer *upper = path->nodes[1];
    if (!upper) return 1;
    int slot = path->slots[1];
    if (slot >= int(btrfs_header_nritems(upper)) - 1) return 1;
    extent_buffer *right = read_child_block(upper, slot + 1);
    if (is_err_or_null(right)) return -5;
    if (check_leaf_layout(right) || btrfs_leaf_free_space(right) < data_size) {
        put_extent_buffer(right);
        return 1;
    }
    extent_buffer *cow;
    if (btrfs_cow_block(trans, root, right, upper, slot + 1, &cow)) {
        put_extent_buffer(right);
        return 1;
    }
    right = cow;
    // Free space is measured again on the copy that will really be changed.
    int free_space = btrfs_leaf_free_space(right);
    int left_nritems = int(btrfs_header_nritems(left));
    if (free_space < data_size || left_nritems == 0) {
        put_extent_buffer(right);
        return 1;
    }
    int nr = empty ? 0 : 1;
    int push_space = 0, push_items = 0;
    for (int i = left_nritems - 1; i >= nr; i--) {
        // Once the item at the path's slot moves, the new item will land in the right leaf too, so
        // its space is set aside. With 1000 bytes free, data_size 100 and items of 200 bytes plus
        // a 25-byte header, 125 + 3 * 225 = 800 fits and a fourth item does not.
        if (path->slots[0] == i) push_space += data_size + int(btrfs_item_bytes);
        int this_size = int(btrfs_item_size(left, i));
        if (this_size + int(btrfs_item_bytes) + push_space > free_space) break;
        push_items++;
        push_space += this_size + int(btrfs_item_bytes);
    }
    if (push_items == 0) {
        put_extent_buffer(right);
        return 1;
    }
    if (!empty && push_items == left_nritems) lib_warn_on_fail("1", src_ctree, "push_leaf_right", 1986);
    uint32_t D = btrfs_leaf_data_size(left->len);
    int right_nritems = int(btrfs_header_nritems(right));
    uint32_t left_data_end = leaf_data_end(left);
    // Item headers grow from the front of a leaf and data grows down from its end, so the last
    // items own the lowest data. With three items of 100 bytes and two to move, this is 200 bytes.
    uint32_t moved = btrfs_item_data_end(left, left_nritems - push_items) - left_data_end;
    uint32_t right_data_end = leaf_data_end(right);
    // Right's data slides down and its headers slide up before the copies, which would overwrite
    // them otherwise. The new items come first in right, so their data goes to the very end of the
    // leaf.
    move_within_extent_buffer(right, btrfs_header_size + right_data_end - moved, btrfs_header_size + right_data_end,
                              D - right_data_end);
    copy_between_extent_buffers(right, left, btrfs_header_size + D - moved, btrfs_header_size + left_data_end, moved);
    move_within_extent_buffer(right, btrfs_item_nr_offset(push_items), btrfs_item_nr_offset(0),
                              uint32_t(right_nritems) * btrfs_item_bytes);
    copy_between_extent_buffers(right, left, btrfs_item_nr_offset(0), btrfs_item_nr_offset(left_nritems - push_items),
                                uint32_t(push_items) * btrfs_item_bytes);
    right_nritems += push_items;
    btrfs_set_header_nritems(right, uint32_t(right_nritems));
    // Offsets copied from left do not fit here, so they are rebuilt from the sizes, each item
    // lying directly below the one before.
    uint32_t off = D;
    for (int i = 0; i < right_nritems; i++) {
        off -= btrfs_item_size(right, i);
        btrfs_set_item_offset(right, i, off);
    }
    left_nritems -= push_items;
    btrfs_set_header_nritems(left, uint32_t(left_nritems));
    if (left_nritems) dirty_extent_buffer(left);
    dirty_extent_buffer(right);
    disk_key dk;
    btrfs_item_key(right, &dk, 0);
    // Right is never the first child of this parent, so its new first key does not reach any
    // higher level.
    btrfs_set_node_key(upper, &dk, slot + 1);
    dirty_extent_buffer(upper);
    // A slot at or past what remains in left now belongs to right, counted from left's new end.
    if (path->slots[0] >= left_nritems) {
        path->slots[0] -= left_nritems;
        put_extent_buffer(path->nodes[0]);
        path->nodes[0] = right;
        path->slots[1] += 1;
    } else {
        put_extent_buffer(right);
    }
    return 0;
}

// Mirror image of push_leaf_right: items go from the front of the path's leaf to the end of its
// left neighbour. Without empty the last item stays behind. An unusable neighbour of any kind
// gives 1, so the caller goes on to split.
int push_leaf_left(trans_handle *trans, btrfs_root_handle *root, tree_path *path, int data_size, int empty) {
    extent_buffer *right = path->nodes[0];
    int slot = path->slots[1];
    if (slot == 0 || !path->nodes[1]) return 1;
    int right_nritems = int(btrfs_header_nritems(right));
    if (right_nritems == 0) return 1;
    extent_buffer *left = read_child_block(path->nodes[1], slot - 1);
    if (is_err_or_null(left)) return 1;
    // An empty leaf in the middle of a tree is damage; nothing is pushed into it.
    if (check_leaf_layout(left) || btrfs_header_nritems(left) == 0 || btrfs_leaf_free_space(left) < data_size) {
        put_extent_buffer(left);
        return 1;
    }
    extent_buffer *cow;
    if (btrfs_cow_block(trans, root, left, path->nodes[1], slot - 1, &cow)) {
        put_extent_buffer(left);
        return 1;
    }
    left = cow;
    int free_space = btrfs_leaf_free_space(left);
    if (free_space < data_size) {
        put_extent_buffer(left);
        return 1;
    }
    int nr = empty ? right_nritems : right_nritems - 1;
    int push_space = 0, push_items = 0;
    for (int i = 0; i < nr; i++) {
        if (path->slots[0] == i) push_space += data_size + int(btrfs_item_bytes);
        int this_size = int(btrfs_item_size(right, i));
        if (this_size + int(btrfs_item_bytes) + push_space > free_space) break;
        push_items++;
        push_space += this_size + int(btrfs_item_bytes);
    }
    if (push_items == 0) {
        put_extent_buffer(left);
        return 1;
    }
    if (!empty && push_items == right_nritems) lib_warn_on_fail("1", src_ctree, "push_leaf_left", 2125);
    uint32_t D = btrfs_leaf_data_size(right->len);
    int old_left_nritems = int(btrfs_header_nritems(left));
    uint32_t left_data_end = leaf_data_end(left);
    copy_between_extent_buffers(left, right, btrfs_item_nr_offset(old_left_nritems), btrfs_item_nr_offset(0),
                                uint32_t(push_items) * btrfs_item_bytes);
    // The first items own the highest data, so the part to move reaches from the last pushed
    // item's offset to the end of the leaf.
    uint32_t moved = D - btrfs_item_offset(right, push_items - 1);
    copy_between_extent_buffers(left, right, btrfs_header_size + left_data_end - moved,
                                btrfs_header_size + btrfs_item_offset(right, push_items - 1), moved);
    // This holds an offset, the start of left's last item and so the lower end of its old data.
    // With 300 bytes in use there, each pushed item's offset drops by 300.
    uint32_t old_left_item_size = btrfs_item_offset(left, old_left_nritems - 1);
    for (int i = old_left_nritems; i < old_left_nritems + push_items; i++)
        btrfs_set_item_offset(left, i, btrfs_item_offset(left, i) - (D - old_left_item_size));
    btrfs_set_header_nritems(left, uint32_t(old_left_nritems + push_items));
    if (push_items > right_nritems) {
        fprintf(stderr, "push items %d nr %u\n", push_items, unsigned(right_nritems));
        lib_warn_on_fail("1", src_ctree, "push_leaf_left", 2158);
    }
    if (push_items < right_nritems) {
        // The bytes that stay are measured while right still has its old headers and count. The
        // data then closes up to the end of the leaf and the headers to the front.
        uint32_t rest = btrfs_item_offset(right, push_items - 1) - leaf_data_end(right);
        move_within_extent_buffer(right, btrfs_header_size + D - rest, btrfs_header_size + leaf_data_end(right), rest);
        move_within_extent_buffer(right, btrfs_item_nr_offset(0), btrfs_item_nr_offset(push_items),
                                  uint32_t(right_nritems - push_items) * btrfs_item_bytes);
    }
    right_nritems -= push_items;
    btrfs_set_header_nritems(right, uint32_t(right_nritems));
    uint32_t off = D;
    for (int i = 0; i < right_nritems; i++) {
        off -= btrfs_item_size(right, i);
        btrfs_set_item_offset(right, i, off);
    }
    dirty_extent_buffer(left);
    if (right_nritems) {
        dirty_extent_buffer(right);
        disk_key dk;
        btrfs_item_key(right, &dk, 0);
        // Right has a new first key. This has to run while the path's slot at level 1 still points
        // to right, that is before the path may switch to left below.
        update_low_keys(path, &dk, 1);
    }
    // With 10 items in left before and 4 pushed, slot 2 becomes slot 12 of left, while slot 6
    // stays in right as slot 2.
    if (path->slots[0] < push_items) {
        path->slots[0] += old_left_nritems;
        put_extent_buffer(path->nodes[0]);
        path->nodes[0] = left;
        path->slots[1] -= 1;
    } else {
        put_extent_buffer(left);
        path->slots[0] -= push_items;
    }
    if (path->slots[0] < 0) lib_bug_on_fail("path->slots[0] < 0", src_ctree, "push_leaf_left", 2200, 1);
    return 0;
}

// Moves the items from mid on into the fresh leaf right and links it into the parent directly
// behind l. The caller's reference to right goes to the path or is dropped here, so the caller
// must not use it afterwards.
void copy_for_split(trans_handle *trans, btrfs_root_handle *, tree_path *path, extent_buffer *l, extent_buffer *right,
                    int slot, int mid, int nritems) {
    uint32_t D = btrfs_leaf_data_size(l->len);
    int nr = nritems - mid;
    uint32_t data_end = leaf_data_end(l);
    // Must be computed before l's count is lowered, since the data end depends on its last item.
    uint32_t data_copy_size = btrfs_item_data_end(l, mid) - data_end;
    copy_between_extent_buffers(right, l, btrfs_item_nr_offset(0), btrfs_item_nr_offset(mid),
                                uint32_t(nr) * btrfs_item_bytes);
    copy_between_extent_buffers(right, l, btrfs_header_size + D - data_copy_size, btrfs_header_size + data_end,
                                data_copy_size);
    // The moved data now ends at the end of the leaf, so offsets rise by what the items before mid
    // used. With 100-byte items and mid 1, item 1 goes from D - 200 to D - 100.
    uint32_t rt_data_off = D - btrfs_item_data_end(l, mid);
    for (int i = 0; i < nr; i++) btrfs_set_item_offset(right, i, btrfs_item_offset(right, i) + rt_data_off);
    btrfs_set_header_nritems(l, uint32_t(mid));
    btrfs_set_header_nritems(right, uint32_t(nr));
    disk_key dk;
    btrfs_item_key(right, &dk, 0);
    insert_ptr(trans, path, &dk, right->start, path->slots[1] + 1, 1);
    dirty_extent_buffer(right);
    dirty_extent_buffer(l);
    if (path->slots[0] != slot) lib_bug_on_fail("path->slots[0] != slot", src_ctree, "copy_for_split", 2255, 1);
    // A slot equal to mid goes to the new leaf as slot 0, so the insert lands in front of the
    // first moved item.
    if (mid <= slot) {
        put_extent_buffer(path->nodes[0]);
        path->nodes[0] = right;
        path->slots[0] -= mid;
        path->slots[1] += 1;
    } else {
        put_extent_buffer(right);
    }
    if (path->slots[0] < 0) lib_bug_on_fail("path->slots[0] < 0", src_ctree, "copy_for_split", 2266, 1);
}

// Makes room for data_size bytes at the path's slot, or for the item there to grow by that much
// when extend is set. Neighbours are tried first, then one split, and at most a second. The path
// ends on the leaf and slot where the caller continues. An allocation failure in the second round
// leaves the result of the first split, which is a valid tree.
int split_leaf(trans_handle *trans, btrfs_root_handle *root, const tree_key *ins_key, tree_path *path, int data_size,
               int extend) {
    extent_buffer *l = path->nodes[0];
    int D = int(btrfs_leaf_data_size(l->len));
    if (check_leaf_layout(l)) return -117;
    // A grown item that exceeds an empty leaf cannot be helped by splitting, so this is refused
    // before anything changes.
    if (extend && data_size + int(btrfs_item_size(l, path->slots[0])) + int(btrfs_item_bytes) > D) return -75;
    if (data_size && ins_key->type != btrfs_dir_item_key) {
        int wret = push_leaf_right(trans, root, path, data_size, 0);
        if (wret < 0) return wret;
        // The result is not needed: the free space of whatever leaf the path is on now decides
        // whether a split is still due.
        if (wret) push_leaf_left(trans, root, path, data_size, 0);
        if (btrfs_leaf_free_space(path->nodes[0]) >= data_size) return 0;
    }
    // A leaf without a parent is the root. The new leaf needs a node to be linked into, so a level
    // is added first.
    if (!path->nodes[1]) {
        int ret = insert_new_root(trans, root, path, 1);
        if (ret) return ret;
    }
    int num_doubles = 0;
    while (true) {
        l = path->nodes[0];
        int slot = path->slots[0];
        int nritems = int(btrfs_header_nritems(l));
        // split is 1 for a cut at mid, 0 for a new leaf that takes the new item alone, and 2 for a
        // cut that needs another round. mid starts at the middle and moves to the slot when the
        // half that would receive the item is too small.
        int mid = (nritems + 1) / 2;
        int split = 1;
        if (mid <= slot) {
            if (nritems == 1 || leaf_space_used(l, mid, nritems - mid) + data_size > D) {
                if (slot >= nritems) {
                    split = 0;
                } else {
                    mid = slot;
                    // Say D is 16283 and four items use 4000 bytes each. For 9000 bytes at slot 2,
                    // the upper half would need 17000, so the leaf is cut there and split is 2. In
                    // the second round the path is at slot 0 of two items, and 4000 + 9000 fits,
                    // so the cut at 1 leaves the first of them beside the new item.
                    if (mid != nritems && leaf_space_used(l, mid, nritems - mid) + data_size > D) split = 2;
                }
            }
        } else if (leaf_space_used(l, 0, mid) + data_size > D) {
            if (!extend && data_size && slot == 0) {
                split = 0;
            } else if ((extend || !data_size) && slot == 0) {
                // The item at slot 0 has to stay where it is to grow or be worked on, so it keeps
                // the leaf and the others move away.
                mid = 1;
            } else {
                mid = slot;
                if (mid != nritems && leaf_space_used(l, mid, nritems - mid) + data_size > D) split = 2;
            }
        }
        tree_key key;
        if (split == 0)
            key = *ins_key;
        else
            btrfs_item_key_to_cpu(l, &key, mid);
        extent_buffer *right = btrfs_alloc_tree_block(trans, root, 0, root->objectid, &key, 0, l->start, 0);
        if (is_err(right)) return int(ptr_err(right));
        // The block is counted as used as soon as it exists, before it is linked in.
        root_add_used(root, root->fs_info->nodesize);
        init_new_tree_block(trans, root, right, 0);
        if (split == 0) {
            // The new item goes alone into the new leaf, after or before this one.
            disk_key dk;
            cpu_key_to_disk(&dk, &key);
            btrfs_set_header_nritems(right, 0);
            if (mid <= slot) {
                insert_ptr(trans, path, &dk, right->start, path->slots[1] + 1, 1);
                put_extent_buffer(path->nodes[0]);
                path->nodes[0] = right;
                path->slots[0] = 0;
                path->slots[1] += 1;
            } else {
                // The new item sorts before this leaf, so the new leaf takes over the parent slot
                // and the old one moves up by one. The path's slot at level 1 is already right.
                insert_ptr(trans, path, &dk, right->start, path->slots[1], 1);
                put_extent_buffer(path->nodes[0]);
                path->nodes[0] = right;
                path->slots[0] = 0;
                // As first child of its parent the new leaf also changes the lowest key seen by
                // the levels above.
                if (path->slots[1] == 0) update_low_keys(path, &dk, 1);
            }
            dirty_extent_buffer(right);
            return 0;
        }
        copy_for_split(trans, root, path, l, right, slot, mid, nritems);
        if (split != 2) return 0;
        // After the first cut the path stands at slot 0 of the upper part, where another cut or a
        // leaf of its own must do. A second request for a double split means the size accounting
        // is broken.
        if (num_doubles++ != 0) lib_bug_on_fail("num_doubles != 0", src_ctree, "split_leaf", 2423, 1);
    }
}

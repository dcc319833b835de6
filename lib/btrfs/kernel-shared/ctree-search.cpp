// Tree search (read-only, or changing with copy-on-write and balancing on
// the way down), sibling walks and the small stepping helpers built on them. Levels strictly decrease on every descent (a child must sit one
// level below its parent), so a crafted tree cannot make a walk loop.
#include "ctree-search.h"

#include <cstdlib>

#include "../base/err-ptr.h"
#include "../base/messages.h"
#include "accessors.h"
#include "ctree-balance.h"
#include "ctree-cow.h"
#include "ctree.h"
#include "extent_io.h"
#include "fs-handle.h"
#include "messages.h"
#include "tree-block-io.h"
#include "tree-checker.h"

// Binary search of a leaf's item keys or a node's pointer keys.
static int bin_search(const extent_buffer *eb, const tree_key *key, int *slot) {
    // The search keeps the half-open range [low, high). Without a match it returns 1 and the first
    // slot with a greater key, which is the item count when all keys are smaller. For keys 10, 20,
    // 30 and a search for 25, mid is 1 and then 2, and the slot ends as 2. An empty block gives
    // slot 0.
    int low = 0, high = int(btrfs_header_nritems(eb));
    bool leaf = btrfs_header_level(eb) == 0;
    while (low < high) {
        int mid = (low + high) / 2;
        tree_key k;
        if (leaf)
            btrfs_item_key_to_cpu(eb, &k, mid);
        else
            btrfs_node_key_to_cpu(eb, &k, mid);
        int c = btrfs_comp_cpu_keys(&k, key);
        if (c < 0) {
            low = mid + 1;
        } else if (c > 0) {
            high = mid;
        } else {
            *slot = mid;
            return 0;
        }
    }
    *slot = low;
    return 1;
}

static int check_block(extent_buffer *eb) { return btrfs_header_level(eb) ? check_tree_node(eb) : check_tree_leaf(eb); }

// The result has three forms: null for a slot out of range or a leaf, an error pointer for a
// failed read, and otherwise a child whose reference belongs to the caller. Callers must test for
// both null and error.
extent_buffer *read_child_block(extent_buffer *node, int slot) {
    int level = btrfs_header_level(node);
    if (slot < 0 || slot >= int(btrfs_header_nritems(node)) || level == 0) return nullptr;
    // The parent states what the child has to be: its generation comes from the pointer, and its
    // level is one below the node's. A stale or misplaced block can thus be told from the one the
    // pointer means.
    tree_block_check check = {};
    check.owner_root = btrfs_header_owner(node);
    check.transid = btrfs_node_ptr_generation(node, slot);
    check.level = uint8_t(level - 1);
    extent_buffer *child = btrfs_read_tree_block(node->fs_info, btrfs_node_blockptr(node, slot), &check);
    if (is_err(child)) return child;
    if (!extent_buffer_uptodate(child)) {
        put_extent_buffer(child);
        return err_ptr<extent_buffer>(-5);
    }
    // The level is compared once more on the block actually returned, since the walks use it to
    // index the path and to know when they have reached a leaf.
    if (btrfs_header_level(child) != level - 1) {
        msg_error("child eb corrupted: parent bytenr=%llu item=%d parent level=%d child bytenr=%llu child level=%d",
                  (unsigned long long)node->start, slot, level, (unsigned long long)child->start,
                  btrfs_header_level(child));
        put_extent_buffer(child);
        return err_ptr<extent_buffer>(-5);
    }
    return child;
}

static void readahead_siblings(tree_path *path, int level, int slot) {
    extent_buffer *node = path->nodes[level];
    // Only pointers to leaves are worth reading ahead here, so nodes above level 1 are ignored.
    if (level != 1 || !node) return;
    btrfs_fs_handle *fs = node->fs_info;
    uint32_t nritems = btrfs_header_nritems(node);
    if (slot < 0 || uint32_t(slot) >= nritems) return;
    uint64_t search = btrfs_node_blockptr(node, slot);
    // A target that is already cached suggests that its neighbours need no prefetch either. The
    // lookup gives a reference, which is dropped at once.
    extent_buffer *eb = lookup_extent_buffer(fs, search);
    if (eb) {
        put_extent_buffer(eb);
        return;
    }
    uint64_t lowest = search, highest = search, nread = 0;
    uint32_t nscan = 0;
    for (uint32_t nr = uint32_t(slot) + 1; nr < nritems; nr++) {
        search = btrfs_node_blockptr(node, int(nr));
        // A block counts as near within 32768 bytes of the range seen so far. From a target at
        // 1048576, a sibling at 1064960 is 16384 away and is prefetched. The range also widens
        // over blocks that were too far, so later ones lying between them count as near.
        bool near = (search >= lowest && search <= highest) || (search < lowest && lowest - search <= 32768) ||
                    (search > highest && search - highest <= 32768);
        if (near) {
            prefetch_tree_block(fs, search, btrfs_node_ptr_generation(node, int(nr)));
            nread += fs->nodesize;
        }
        nscan++;
        // The limits are tested after the block is counted. With 16384-byte nodes, 16 prefetched
        // blocks make exactly 256 KiB and do not stop mode 1, but the 17th does. Scanning stops at
        // the 33rd pointer, even if nothing was near. Higher modes go up to four times as far.
        if (path->readahead_mode == 1 && (nread > (256u << 10) || nscan > 32)) break;
        if (path->readahead_mode >= 2 && (nread > (1u << 20) || nscan > 128)) break;
        if (search < lowest) lowest = search;
        if (search > highest) highest = search;
    }
}

// The path's search settings survive a restart after a collapsed root.
static void release_keep_settings(tree_path *p) {
    uint8_t ra = p->readahead_mode, lowest = p->lowest_level, split = p->split_search, skip = p->skip_checks;
    btrfs_path_release(p);
    p->readahead_mode = ra;
    p->lowest_level = lowest;
    p->split_search = split;
    p->skip_checks = skip;
}

// Returns 0 on an exact match in a leaf, 1 with slots[0] where the key would go, or a negative
// error. A positive ins_len asks for that much room, a negative one for balancing ahead of
// deletions, and 0 for neither. The path owns a reference to each block stored in it, also after
// an error, so the caller must release it.
int btrfs_search_slot(trans_handle *trans, btrfs_root_handle *root, const tree_key *key, tree_path *p, int ins_len,
                      int cow) {
    if (p->lowest_level && ins_len > 0) lib_warn_on_fail("lowest_level && ins_len > 0", src_ctree, __func__, 1324);
    if (p->nodes[0]) lib_warn_on_fail("p->nodes[0] != NULL", src_ctree, __func__, 1325);
    if (!cow && ins_len) lib_bug_on_fail("!cow && ins_len", src_ctree, __func__, 1342, 1);
    // Blocks are only copied for a running transaction.
    if (cow && !trans) return -22;
again:
    // The top block is read again on each restart, because balancing may have replaced root->node.
    extent_buffer *b = root ? root->node : nullptr;
    if (!b) return -5;
    b->refs++;
    while (true) {
        int level = btrfs_header_level(b);
        if (level >= btrfs_max_level) {
            put_extent_buffer(b);
            return -5;
        }
        if (cow) {
            // Blocks are copied from the top down, so the parent in the path is already changeable
            // when its pointer must move to the child's copy. The top block has no parent in the
            // path. The level test keeps the index inside the arrays.
            extent_buffer *parent = level + 1 < btrfs_max_level ? p->nodes[level + 1] : nullptr;
            int pslot = level + 1 < btrfs_max_level ? p->slots[level + 1] : 0;
            extent_buffer *copy;
            // On success the reference to b passes to the copy. On failure it is still held here,
            // and since b is not yet in the path it has to be dropped.
            int ret = btrfs_cow_block(trans, root, b, parent, pslot, &copy);
            if (ret) {
                put_extent_buffer(b);
                return ret;
            }
            if (btrfs_header_level(copy) != level) lib_warn_on_fail("1", src_ctree, __func__, 1344);
            b = copy;
        }
        if (p->nodes[level] && p->nodes[level] != b) put_extent_buffer(p->nodes[level]);
        // The block goes into the path before it is checked, so a failed check leaves its
        // reference where the caller's release will find it.
        p->nodes[level] = b;
        if (!p->skip_checks && check_block(b)) return -1;
        int slot;
        int ret = bin_search(b, key, &slot);
        if (level == 0) {
            p->slots[0] = slot;
            // The slot is stored first because split_leaf works on the path and may move it to the
            // new leaf. The last argument tells it whether the key already exists.
            if (ins_len > 0 && btrfs_leaf_free_space(b) < ins_len) {
                int err = split_leaf(trans, root, key, p, ins_len, ret == 0);
                if (err) return err;
            }
            return ret;
        }
        // In a node, the child to follow is the last one whose key is not above the searched key.
        // For pointer keys 10, 20, 30 and key 25, the search gives slot 2 and the descent uses
        // slot 1. A key below all others stays at slot 0.
        if (ret && slot > 0) slot--;
        p->slots[level] = slot;
        uint32_t cap = btrfs_nodeptrs_per_block(b->len);
        // Nodes are split before they are full, because a split further down adds a pointer here.
        // With room for 100 pointers, a node with 97 is split now, so the level below need not
        // climb back up. The block and slot are read again, as the path may point into the new
        // half.
        if ((p->split_search || ins_len > 0) && btrfs_header_nritems(b) >= cap - 3) {
            int err = split_node(trans, root, p, level);
            if (err) return err;
            b = p->nodes[level];
            slot = p->slots[level];
        } else if (ins_len < 0) {
            int err = balance_level(trans, root, p, level);
            if (err) return err;
            // An empty level after balancing means that the root collapsed and the tree lost a
            // level. The path no longer fits, so the search begins again from the new top.
            if (!p->nodes[level]) {
                release_keep_settings(p);
                goto again;
            }
            b = p->nodes[level];
            slot = p->slots[level];
            if (btrfs_header_nritems(b) == 1)
                lib_bug_on_fail("btrfs_header_nritems(b) == 1", src_ctree, __func__, 1375, 1);
        }
        // A search that stops above the leaves returns 1 even if the pointer key matched exactly,
        // so the result says nothing about a match.
        if (level == p->lowest_level) return 1;
        if (p->readahead_mode) readahead_siblings(p, level, slot);
        extent_buffer *child = read_child_block(b, slot);
        if (is_err_or_null(child)) return -5;
        b = child;
    }
}

int btrfs_next_sibling_tree_block(btrfs_fs_handle *, tree_path *path) {
    if (path->lowest_level + 1 >= btrfs_max_level)
        lib_bug_on_fail("path->lowest_level + 1 >= BTRFS_MAX_LEVEL", src_ctree, __func__, 3071, 1);
    // The climb looks for the nearest ancestor with a further pointer to the right. If there is
    // none, 1 is returned and the path stays on the last block.
    int level = path->lowest_level + 1, slot = 0;
    extent_buffer *next = nullptr;
    while (true) {
        if (level >= btrfs_max_level || !path->nodes[level]) return 1;
        extent_buffer *c = path->nodes[level];
        slot = path->slots[level] + 1;
        if (slot >= int(btrfs_header_nritems(c))) {
            level++;
            continue;
        }
        if (path->readahead_mode) readahead_siblings(path, level, slot);
        next = read_child_block(c, slot);
        if (is_err_or_null(next)) return -5;
        break;
    }
    // The slot is changed after the sibling was read, so a failure of that first read leaves the
    // path as it was.
    path->slots[level] = slot;
    while (true) {
        level--;
        // From the new branch the walk follows slot 0 down, which leads to the smallest key, and
        // each level's old block is released as it is replaced. If a later read fails, the lower
        // levels still belong to the old branch, so the path must not be used as a position.
        put_extent_buffer(path->nodes[level]);
        path->nodes[level] = next;
        path->slots[level] = 0;
        if (!path->skip_checks && check_block(next)) return -5;
        if (level == path->lowest_level) return 0;
        if (path->readahead_mode) readahead_siblings(path, level, 0);
        next = read_child_block(next, 0);
        if (is_err_or_null(next)) {
            return -5;
        }
    }
}

int btrfs_next_leaf(btrfs_root_handle *root, tree_path *path) {
    path->lowest_level = 0;
    return btrfs_next_sibling_tree_block(root ? root->fs_info : nullptr, path);
}

int btrfs_walk_prev_leaf(btrfs_root_handle *, tree_path *path) {
    // This mirrors the forward walk: climb to the first ancestor with a slot above 0, step one
    // pointer left, then follow the last pointer of each block down. The path ends on the last
    // item of the previous leaf, or on slot 0 if that leaf is empty. A result of 1 means there is
    // no earlier leaf.
    int level = 1, slot;
    while (true) {
        if (level >= btrfs_max_level || !path->nodes[level]) return 1;
        slot = path->slots[level];
        if (slot > 0) break;
        level++;
    }
    slot--;
    extent_buffer *next = read_child_block(path->nodes[level], slot);
    if (is_err_or_null(next)) return next ? int(ptr_err(next)) : -5;
    path->slots[level] = slot;
    while (true) {
        level--;
        put_extent_buffer(path->nodes[level]);
        path->nodes[level] = next;
        uint32_t nr = btrfs_header_nritems(next);
        path->slots[level] = nr ? int(nr) - 1 : 0;
        if (!level) return 0;
        next = read_child_block(next, path->slots[level]);
        if (is_err_or_null(next)) return next ? int(ptr_err(next)) : -5;
    }
}

// Returns 0 with the path on the exact item or the nearest one on the wanted side, 1 when there is
// none, or a negative error.
int btrfs_search_nearest(btrfs_root_handle *root, const tree_key *key, tree_path *path, int find_higher,
                         int return_any) {
    while (true) {
        int ret = btrfs_search_slot(nullptr, root, key, path, 0, 0);
        if (ret <= 0) return ret;
        extent_buffer *leaf = path->nodes[0];
        if (find_higher) {
            // The search leaves the slot on the first greater key, which already is the answer
            // unless it lies past the end of the leaf. Then the next leaf's first item is the
            // nearest higher one.
            if (path->slots[0] < int(btrfs_header_nritems(leaf))) return 0;
            ret = btrfs_next_leaf(root, path);
            if (ret <= 0) return ret;
            if (!return_any) return 1;
            // Clearing return_any allows just one change of direction, so an empty tree cannot
            // make the loop swing back and forth. With keys 10 and 20, a search for 25 upwards
            // finds nothing, turns round and ends on 20.
            return_any = 0;
            find_higher = 0;
            btrfs_path_release(path);
            continue;
        }
        if (path->slots[0] > 0) {
            // The slot holds the first greater key, so the item before it has the greatest smaller
            // key.
            path->slots[0]--;
            return 0;
        }
        ret = btrfs_walk_prev_leaf(root, path);
        if (ret < 0) return ret;
        if (ret == 0) {
            leaf = path->nodes[0];
            if (path->slots[0] == int(btrfs_header_nritems(leaf)) && path->slots[0] > 0) path->slots[0]--;
            return 0;
        }
        if (!return_any) return 1;
        return_any = 0;
        find_higher = 1;
        btrfs_path_release(path);
    }
}

// With `found` set, an exact offset is not needed: the first item at or after the key counts when
// its objectid and type agree. Asking for offset 100 when the next such item has 300 returns 0
// with found->offset 300. Without `found`, the plain search result is returned. A null path is
// replaced by a private one that is freed before returning.
int btrfs_lookup_item_key(btrfs_root_handle *root, tree_path *path, uint64_t objectid, uint64_t offset, uint8_t type,
                          tree_key *found) {
    tree_path *own = nullptr;
    if (!path) {
        own = path = btrfs_path_alloc();
        if (!path) return -12;
    }
    tree_key key = {objectid, type, offset};
    int ret = btrfs_search_slot(nullptr, root, &key, path, 0, 0);
    if (ret >= 0 && found) {
        if (ret && path->slots[0] >= int(btrfs_header_nritems(path->nodes[0]))) ret = btrfs_next_leaf(root, path);
        // If the result is 1 and the slot is still past the end, there was no next leaf and so no
        // key to read. In that case `found` stays unset.
        if (ret >= 0 && !(ret == 1 && path->slots[0] >= int(btrfs_header_nritems(path->nodes[0])))) {
            btrfs_item_key_to_cpu(path->nodes[0], found, path->slots[0]);
            ret = (found->objectid == objectid && found->type == type) ? 0 : 1;
        }
    }
    btrfs_path_free(own);
    return ret;
}

// The step back comes before the test, so the item the path starts on is not considered. Returns 0
// on a match, 1 when none is left within the bound, or an error from the leaf walk.
static int step_back(btrfs_root_handle *root, tree_path *path, uint64_t min_objectid, uint8_t type, bool extent) {
    while (true) {
        if (path->slots[0] == 0) {
            int ret = btrfs_walk_prev_leaf(root, path);
            if (ret) return ret;
        } else {
            path->slots[0]--;
        }
        extent_buffer *leaf = path->nodes[0];
        int nr = int(btrfs_header_nritems(leaf));
        if (nr == 0) return 1;
        if (path->slots[0] == nr) path->slots[0]--;
        tree_key k;
        btrfs_item_key_to_cpu(leaf, &k, path->slots[0]);
        // Keys are sorted by objectid and then type, so the walk can end early. With a minimum of
        // 100 and type 50, a key of (101, 40) is passed over, but (100, 40) ends it because
        // everything before it is smaller still.
        if (k.objectid < min_objectid) return 1;
        if (extent) {
            if (k.type == btrfs_extent_item_key || k.type == btrfs_metadata_item_key) return 0;
            // Of the two accepted types the extent item has the lower number, so it is the one
            // that sets the stopping point.
            if (k.objectid == min_objectid && k.type < btrfs_extent_item_key) return 1;
        } else {
            if (k.type == type) return 0;
            if (k.objectid == min_objectid && k.type < type) return 1;
        }
    }
}

int btrfs_step_back_to_type(btrfs_root_handle *root, tree_path *path, uint64_t min_objectid, uint8_t type) {
    return step_back(root, path, min_objectid, type, false);
}

int btrfs_step_back_to_extent(btrfs_root_handle *root, tree_path *path, uint64_t min_objectid) {
    return step_back(root, path, min_objectid, 0, true);
}

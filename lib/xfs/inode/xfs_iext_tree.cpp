// The in-core extent tree of an inode fork. Leaves hold up to 15 packed
// mappings in file-offset order, chained to their neighbours; nodes hold
// up to 16 (first offset, child) pairs, empty key slots holding 2^63. A
// tree of height 1 is a single root leaf sized exactly for its mappings,
// so a fork with few of them costs one small allocation. Callers keep the
// mappings sorted and disjoint; nothing here checks the order.
#include "xfs_inode_fork.h"

#include <cstdlib>

#include "base/xfs_util.h"
#include "format/xfs_btree_format.h"
#include "xfs_inode.h"

namespace {

// Keeps a fork's mappings in a B+tree whose root, height and byte count sit in the xfs_ifork,
// while a cursor (leaf and index) names one record. Lookups descend the node keys to a leaf and
// scan it; next and prev follow the leaf chain. An insert shifts records in the cursor's leaf,
// splits a full leaf and enters the new one in the nodes above; a removal merges thin blocks and
// lowers the tree. Blocks carry no type or count, so the height tells nodes from leaves. Callers
// position the cursor before they insert, remove or update.
constexpr int node_size = 256;
constexpr int recs_per_leaf = 15;
constexpr int keys_per_node = 16;
// Offsets have 54 bits, so this value compares above all of them, and a scan for the first greater
// key stops at an empty slot without a separate test.
constexpr uint64_t key_invalid = uint64_t(1) << 63;
constexpr uint64_t startoff_mask = (uint64_t(1) << 54) - 1;
constexpr uint64_t length_mask = (uint64_t(1) << 21) - 1;
constexpr uint64_t unwritten_bit = uint64_t(1) << 21;

// A packed mapping in host order: offset and the low 10 start-block bits
// in lo; length, the unwritten flag and the high 42 start-block bits in hi.
struct iext_rec {
    uint64_t lo;
    uint64_t hi;
};

// keys[i] is the first offset below ptrs[i]. Used slots are packed at the front, so the first
// invalid key marks the end of the node.
struct iext_node {
    uint64_t keys[keys_per_node];
    void *ptrs[keys_per_node];
};
static_assert(sizeof(iext_node) == node_size);

}  // namespace

// Fifteen 16-byte records and two pointers fill 256 bytes. A root leaf sized for fewer than 15
// records ends before prev and next, so those may be read only in a taller tree or a full-sized
// root.
struct xfs_iext_leaf {
    iext_rec recs[recs_per_leaf];
    xfs_iext_leaf *prev;
    xfs_iext_leaf *next;
};
static_assert(sizeof(xfs_iext_leaf) == node_size);

namespace {

// The length is in hi, so a mapping of at least one block has a nonzero hi. lo can't serve as the
// test: offset 0 can leave it zero in a real mapping.
bool rec_is_empty(const iext_rec *r) { return r->hi == 0; }
void rec_clear(iext_rec *r) { r->lo = r->hi = 0; }

void rec_set(iext_rec *r, const xfs_bmbt_irec *irec) {
    // The shift by 54 keeps just the low 10 start-block bits. Block 0x12345 puts 0x345 here and
    // 0x48 in hi from bit 22 up.
    r->lo = (irec->br_startoff & startoff_mask) | (irec->br_startblock << 54);
    r->hi = (irec->br_blockcount & length_mask) | (irec->br_state ? unwritten_bit : 0) |
            ((irec->br_startblock >> 10) << 22);
}

void rec_get(xfs_bmbt_irec *irec, const iext_rec *r) {
    irec->br_startoff = r->lo & startoff_mask;
    // Shifting hi by 12 brings the high part back to bit 10 (0x48 becomes 0x12000); the mask drops
    // the length and flag bits that land below it.
    irec->br_startblock = (r->lo >> 54) | ((r->hi >> 12) & 0x000FFFFFFFFFFC00ull);
    irec->br_blockcount = r->hi & length_mask;
    irec->br_state = (r->hi & unwritten_bit) ? 1 : 0;
}

uint64_t rec_startoff(const iext_rec *r) { return r->lo & startoff_mask; }

// 1 when the mapping lies after offset, -1 when it ends at or before it,
// 0 when it holds it.
int rec_cmp(const iext_rec *r, uint64_t offset) {
    uint64_t start = rec_startoff(r);
    if (start > offset) return 1;
    // The end is exclusive: a mapping at 100 of length 8 holds 107, and offset 108 gives -1.
    if (start + (r->hi & length_mask) <= offset) return -1;
    return 0;
}

// A lone root leaf may have room for just the records counted in if_bytes, so scans must stop
// there. This depends on if_bytes being updated at the right moment during inserts and removals.
int max_recs(const xfs_ifork *ifp) {
    return ifp->if_height == 1 ? int(ifp->if_bytes / int64_t(sizeof(iext_rec))) : recs_per_leaf;
}

iext_rec *cur_rec(const xfs_iext_cursor *cur) { return &cur->leaf->recs[cur->pos]; }

bool cursor_valid(const xfs_ifork *ifp, const xfs_iext_cursor *cur) {
    // The bounds are tested before the record is read, because pos may be -1 or one past the end
    // after a step off either side.
    if (!cur->leaf || cur->pos < 0 || cur->pos >= max_recs(ifp)) return false;
    return !rec_is_empty(cur_rec(cur));
}

uint64_t leaf_key(const xfs_iext_leaf *leaf, int n) { return rec_startoff(&leaf->recs[n]); }

// Index of the first empty record at or after `start` (the record count
// when start is within the records).
int leaf_nr_entries(const xfs_ifork *ifp, const xfs_iext_leaf *leaf, int start) {
    int i;
    for (i = start; i < max_recs(ifp); i++)
        if (rec_is_empty(&leaf->recs[i])) break;
    return i;
}

int node_nr_entries(const iext_node *node, int start) {
    int i;
    for (i = start; i < keys_per_node; i++)
        if (node->keys[i] == key_invalid) break;
    return i;
}

// The child of a node whose range holds offset.
int node_pos(const iext_node *node, uint64_t offset) {
    int i;
    // Starting at slot 1 sends an offset below the first key to child 0. With keys 0, 50 and 90,
    // offset 60 stops at index 2 and yields child 1.
    for (i = 1; i < keys_per_node; i++)
        if (node->keys[i] > offset) break;
    return i - 1;
}

int node_insert_pos(const iext_node *node, uint64_t offset) {
    for (int i = 0; i < keys_per_node; i++)
        if (node->keys[i] > offset) return i;
    return keys_per_node;
}

// The block at `level` (1 = leaves) on the way to offset.
void *find_level(const xfs_ifork *ifp, uint64_t offset, int level) {
    void *node = ifp->if_data;
    // With a height of 0 or 1 the loop doesn't run and the root pointer itself is returned, null
    // for an empty tree.
    for (int height = ifp->if_height; height > level; height--) {
        node = static_cast<iext_node *>(node)->ptrs[node_pos(static_cast<iext_node *>(node), offset)];
        if (!node) break;
    }
    return node;
}

xfs_iext_leaf *find_first_leaf(const xfs_ifork *ifp) {
    void *node = ifp->if_data;
    if (!ifp->if_height) return nullptr;
    for (int height = ifp->if_height; height > 1; height--) node = static_cast<iext_node *>(node)->ptrs[0];
    return static_cast<xfs_iext_leaf *>(node);
}

xfs_iext_leaf *find_last_leaf(const xfs_ifork *ifp) {
    void *node = ifp->if_data;
    if (!ifp->if_height) return nullptr;
    for (int height = ifp->if_height; height > 1; height--) {
        iext_node *n = static_cast<iext_node *>(node);
        int i;
        // This scan relies on unused child pointers being null: new nodes are zeroed, and splits
        // and removals null the slots they vacate.
        for (i = 1; i < keys_per_node; i++)
            if (!n->ptrs[i]) break;
        node = n->ptrs[i - 1];
    }
    return static_cast<xfs_iext_leaf *>(node);
}

iext_node *new_node() { return static_cast<iext_node *>(xfs_malloc(node_size, xfs_malloc_zero)); }

// Replaces old_offset by new_offset in the keys from the root down to the
// level above `level`.
void update_node(xfs_ifork *ifp, uint64_t old_offset, uint64_t new_offset, int level) {
    iext_node *node = static_cast<iext_node *>(ifp->if_data);
    for (int height = ifp->if_height; height > level; height--) {
        int i;
        for (i = 0; i < keys_per_node; i++) {
            // Slot 0 is exempt from the stop so that i - 1 is a valid child. The walk follows the
            // old offset, since the nodes further down still carry it.
            if (i > 0 && node->keys[i] > old_offset) break;
            if (node->keys[i] == old_offset) node->keys[i] = new_offset;
        }
        node = static_cast<iext_node *>(node->ptrs[i - 1]);
    }
}

// A new root node above the current root.
void grow(xfs_ifork *ifp) {
    iext_node *node = new_node();
    // The old root's first key names it in the new root. The height decides whether that key is
    // read from a leaf record or from a node key.
    if (ifp->if_height == 1)
        node->keys[0] = leaf_key(static_cast<xfs_iext_leaf *>(ifp->if_data), 0);
    else
        node->keys[0] = static_cast<iext_node *>(ifp->if_data)->keys[0];
    node->ptrs[0] = ifp->if_data;
    for (int i = 1; i < keys_per_node; i++) node->keys[i] = key_invalid;
    ifp->if_data = node;
    ifp->if_height++;
}

// Splits a full node in two halves of 8 and redirects node, pos and entry count to the half that
// takes the new child. Position 11 becomes position 3 of the new node. The caller still has to
// enter the returned node one level up.
iext_node *split_node(iext_node **nodep, int *pos, int *nr_entries) {
    iext_node *node = *nodep;
    iext_node *n = new_node();
    constexpr int nr_move = keys_per_node / 2, nr_keep = nr_move + (keys_per_node & 1);
    int i = 0;
    if (*pos == keys_per_node) {
        // An append spills into the new node and moves nothing.
        *nodep = n;
        *pos = 0;
        *nr_entries = 0;
    } else {
        for (i = 0; i < nr_move; i++) {
            n->keys[i] = node->keys[nr_keep + i];
            n->ptrs[i] = node->ptrs[nr_keep + i];
            node->keys[nr_keep + i] = key_invalid;
            node->ptrs[nr_keep + i] = nullptr;
        }
        if (*pos >= nr_keep) {
            *nodep = n;
            *pos -= nr_keep;
            *nr_entries = nr_move;
        } else {
            *nr_entries = nr_keep;
        }
    }
    // i continues from the number of keys moved, so an append split marks all 16 keys invalid and
    // a halving split marks the last 8.
    for (; i < keys_per_node; i++) n->keys[i] = key_invalid;
    return n;
}

void insert_node(xfs_ifork *ifp, uint64_t offset, void *ptr, int level) {
    for (;;) {
        // A split of the root asks for a level that doesn't exist yet; the new root then holds the
        // old one as its first child.
        if (ifp->if_height < level) grow(ifp);
        iext_node *n = nullptr;
        iext_node *node = static_cast<iext_node *>(find_level(ifp, offset, level));
        int pos = node_insert_pos(node, offset);
        int nr_entries = node_nr_entries(node, pos);
        if (nr_entries == keys_per_node) n = split_node(&node, &pos, &nr_entries);
        // A new lowest key renames this node in its ancestors. A freshly split node is skipped
        // because no parent refers to it yet.
        if (node != n && pos == 0 && nr_entries > 0) update_node(ifp, node->keys[0], offset, level);
        for (int i = nr_entries; i > pos; i--) {
            node->keys[i] = node->keys[i - 1];
            node->ptrs[i] = node->ptrs[i - 1];
        }
        node->keys[pos] = offset;
        node->ptrs[pos] = ptr;
        if (!n) return;
        // The split-off node becomes the child to insert one level higher; the key is read after
        // the shift, when its slot 0 is final.
        offset = n->keys[0];
        ptr = n;
        level++;
    }
}

// Splits a full leaf, keeping 8 records and moving 7, and points the cursor at the half that takes
// the new record: position 10 becomes position 2 of the new leaf. The new leaf joins the chain
// here, but the caller adds it to the nodes.
xfs_iext_leaf *split_leaf(xfs_iext_cursor *cur, int *nr_entries) {
    xfs_iext_leaf *leaf = cur->leaf;
    xfs_iext_leaf *n = static_cast<xfs_iext_leaf *>(xfs_malloc(node_size, xfs_malloc_zero));
    constexpr int nr_move = recs_per_leaf / 2, nr_keep = nr_move + (recs_per_leaf & 1);
    if (cur->pos == recs_per_leaf) {
        // Appending in offset order fills leaves completely.
        cur->leaf = n;
        cur->pos = 0;
        *nr_entries = 0;
    } else {
        for (int i = 0; i < nr_move; i++) {
            n->recs[i] = leaf->recs[nr_keep + i];
            rec_clear(&leaf->recs[nr_keep + i]);
        }
        if (cur->pos >= nr_keep) {
            cur->leaf = n;
            cur->pos -= nr_keep;
            *nr_entries = nr_move;
        } else {
            *nr_entries = nr_keep;
        }
    }
    // The old successor has to be relinked before leaf->next is overwritten, or the way to it
    // would be lost.
    if (leaf->next) leaf->next->prev = n;
    n->next = leaf->next;
    n->prev = leaf;
    leaf->next = n;
    return n;
}

// Room for one zeroed record is made, but if_bytes stays 0 until the insert has stored it.
void alloc_root(xfs_ifork *ifp, xfs_iext_cursor *cur) {
    ifp->if_data = xfs_malloc(sizeof(iext_rec), xfs_malloc_zero);
    ifp->if_height = 1;
    cur->leaf = static_cast<xfs_iext_leaf *>(ifp->if_data);
    cur->pos = 0;
}

// The single root leaf grows by one record, to a full leaf (with its
// neighbour pointers) once it holds 15.
void realloc_root(xfs_ifork *ifp, xfs_iext_cursor *cur) {
    int64_t new_size = ifp->if_bytes + int64_t(sizeof(iext_rec));
    // Going from 14 to 15 records asks for 256 bytes rather than 240. With 15 already held the sum
    // is 256 anyway, and the split that follows can use the neighbour pointers.
    if (new_size / int64_t(sizeof(iext_rec)) == recs_per_leaf) new_size = node_size;
    uint8_t *p = static_cast<uint8_t *>(xfs_realloc(ifp->if_data, size_t(new_size), 0));
    // Zeroing from the old byte count onward makes the added record read as empty and leaves both
    // neighbour pointers null in a full-sized leaf.
    memset(p + ifp->if_bytes, 0, size_t(new_size - ifp->if_bytes));
    ifp->if_data = p;
    // The block may have moved, so this cursor is repointed; another cursor into the same root
    // leaf would keep the old address.
    cur->leaf = reinterpret_cast<xfs_iext_leaf *>(p);
}

// Merges an under-filled node with a sibling when they fit; the node to
// remove from the parent (this one or the next sibling), or none.
iext_node *rebalance_node(iext_node *parent, int *pos, iext_node *node, int nr_entries) {
    // An emptied node has nothing to merge, and the parent can drop it at its current position.
    if (nr_entries == 0) return node;
    if (*pos > 0) {
        iext_node *prev = static_cast<iext_node *>(parent->ptrs[*pos - 1]);
        int nr_prev = node_nr_entries(prev, 0);
        // Seven entries fit beside nine but not beside ten; in the latter case the next sibling is
        // tried.
        if (nr_prev + nr_entries <= keys_per_node) {
            for (int i = 0; i < nr_entries; i++) {
                prev->keys[nr_prev + i] = node->keys[i];
                prev->ptrs[nr_prev + i] = node->ptrs[i];
            }
            return node;
        }
    }
    if (*pos + 1 < node_nr_entries(parent, *pos)) {
        iext_node *next = static_cast<iext_node *>(parent->ptrs[*pos + 1]);
        int nr_next = node_nr_entries(next, 0);
        if (nr_entries + nr_next <= keys_per_node) {
            // Taking the next node's entries keeps this node's first key,
            // so no key above changes.
            for (int i = 0; i < nr_next; i++) {
                node->keys[nr_entries + i] = next->keys[i];
                node->ptrs[nr_entries + i] = next->ptrs[i];
            }
            // The parent must now drop the next sibling, so the position moves on to its slot.
            ++*pos;
            return next;
        }
    }
    return nullptr;
}

// Removes a child (named by its first offset) from its level-2 node,
// merging or collapsing nodes up the tree as they empty.
void remove_node(xfs_ifork *ifp, uint64_t offset, void *victim) {
    int level = 2;
    iext_node *node = static_cast<iext_node *>(find_level(ifp, offset, level));
    int pos = node_pos(node, offset);
    for (;;) {
        free(victim);
        int nr_entries = node_nr_entries(node, pos) - 1;
        // The old first key is saved before the shift, because the ancestors still know this node
        // by it, even when the node ends up empty.
        offset = node->keys[0];
        for (int i = pos; i < nr_entries; i++) {
            node->keys[i] = node->keys[i + 1];
            node->ptrs[i] = node->ptrs[i + 1];
        }
        node->keys[nr_entries] = key_invalid;
        node->ptrs[nr_entries] = nullptr;
        if (pos == 0 && nr_entries > 0) {
            update_node(ifp, offset, node->keys[0], level);
            offset = node->keys[0];
        }
        // Half-full nodes stay as they are. Below 8 entries a non-root node tries to merge, and
        // the node given up becomes the next victim in its parent.
        if (nr_entries >= keys_per_node / 2) return;
        if (level < ifp->if_height) {
            level++;
            iext_node *parent = static_cast<iext_node *>(find_level(ifp, offset, level));
            pos = node_pos(parent, offset);
            iext_node *gone = rebalance_node(parent, &pos, node, nr_entries);
            if (!gone) return;
            victim = gone;
            node = parent;
            continue;
        }
        if (nr_entries == 1) {
            // A root node with one child: the child becomes the root.
            ifp->if_data = node->ptrs[0];
            ifp->if_height--;
            free(node);
        }
        return;
    }
}

void rebalance_leaf(xfs_ifork *ifp, xfs_iext_cursor *cur, xfs_iext_leaf *leaf, uint64_t offset,
                    int nr_entries) {
    // An empty leaf goes straight to unlinking, under the offset its parent still holds for it.
    if (nr_entries > 0) {
        bool merged = false;
        if (leaf->prev) {
            int nr_prev = leaf_nr_entries(ifp, leaf->prev, 0);
            if (nr_prev + nr_entries <= recs_per_leaf) {
                for (int i = 0; i < nr_entries; i++) leaf->prev->recs[nr_prev + i] = leaf->recs[i];
                // The cursor follows its record: index 2 here becomes index 9 when the previous
                // leaf held 7.
                if (cur->leaf == leaf) {
                    cur->leaf = leaf->prev;
                    cur->pos += nr_prev;
                }
                merged = true;
            }
        }
        if (!merged && leaf->next) {
            int nr_next = leaf_nr_entries(ifp, leaf->next, 0);
            if (nr_entries + nr_next <= recs_per_leaf) {
                for (int i = 0; i < nr_next; i++) leaf->recs[nr_entries + i] = leaf->next->recs[i];
                // A removal at the leaf's end has already put the cursor on the next leaf, whose
                // records now sit behind this leaf's own.
                if (cur->leaf == leaf->next) {
                    cur->leaf = leaf;
                    cur->pos += nr_entries;
                }
                // The next leaf is now the one to drop, so its own first offset must lead the
                // search in the nodes.
                offset = leaf_key(leaf->next, 0);
                leaf = leaf->next;
                merged = true;
            }
        }
        if (!merged) return;
    }
    // Unlinking comes before remove_node, which frees the leaf.
    if (leaf->prev) leaf->prev->next = leaf->next;
    if (leaf->next) leaf->next->prev = leaf->prev;
    remove_node(ifp, offset, leaf);
}

void free_last_leaf(xfs_ifork *ifp) {
    ifp->if_height--;
    free(ifp->if_data);
    ifp->if_data = nullptr;
}

void destroy_node(void *p, int level) {
    if (level > 1) {
        iext_node *node = static_cast<iext_node *>(p);
        // Children are freed before their parent, since their addresses are held in it. A level of
        // 1 or less frees the block alone.
        for (int i = 0; i < keys_per_node; i++) {
            if (node->keys[i] == key_invalid) break;
            destroy_node(node->ptrs[i], level - 1);
        }
    }
    free(p);
}

}  // namespace

uint64_t xfs_iext_count(const xfs_ifork *ifp) { return uint64_t(ifp->if_bytes) / sizeof(iext_rec); }

// The copy-on-write bit is tested first, then the attribute bit. The copy-on-write pointer can be
// null, so callers that change extents must have made that fork before passing its bit.
xfs_ifork *xfs_iext_state_to_fork(xfs_inode *ip, int state) {
    if (state & xfs_bmap_cowfork) return ip->i_cowfp;
    if (state & xfs_bmap_attrfork) return &ip->i_af;
    return &ip->i_df;
}

void xfs_iext_first(xfs_ifork *ifp, xfs_iext_cursor *cur) {
    cur->pos = 0;
    cur->leaf = find_first_leaf(ifp);
}

void xfs_iext_last(xfs_ifork *ifp, xfs_iext_cursor *cur) {
    cur->leaf = find_last_leaf(ifp);
    if (!cur->leaf) {
        cur->pos = 0;
        return;
    }
    int i;
    for (i = 1; i < max_recs(ifp); i++)
        if (rec_is_empty(&cur->leaf->recs[i])) break;
    cur->pos = i - 1;
}

void xfs_iext_next(xfs_ifork *ifp, xfs_iext_cursor *cur) {
    if (!cur->leaf) {
        xfs_iext_first(ifp, cur);
        return;
    }
    cur->pos++;
    // The height test keeps a small root leaf's absent next pointer from being read. Past the last
    // mapping the cursor stays one beyond it, where get_extent returns false.
    if (ifp->if_height > 1 && !cursor_valid(ifp, cur) && cur->leaf->next) {
        cur->leaf = cur->leaf->next;
        cur->pos = 0;
    }
}

void xfs_iext_prev(xfs_ifork *ifp, xfs_iext_cursor *cur) {
    if (!cur->leaf) {
        xfs_iext_last(ifp, cur);
        return;
    }
    for (;;) {
        // Invalid positions are stepped over, so starting at 15 in the previous leaf finds its
        // last record even when it is part-filled. Stepping back from the very first mapping
        // leaves pos at -1.
        do {
            cur->pos--;
            if (cursor_valid(ifp, cur)) return;
        } while (cur->pos > 0);
        if (ifp->if_height <= 1 || !cur->leaf->prev) return;
        cur->leaf = cur->leaf->prev;
        cur->pos = recs_per_leaf;
    }
}

bool xfs_iext_get_extent(xfs_ifork *ifp, const xfs_iext_cursor *cur, xfs_bmbt_irec *gotp) {
    if (!cursor_valid(ifp, cur)) return false;
    rec_get(gotp, cur_rec(cur));
    return true;
}

bool xfs_iext_lookup_extent(xfs_inode *, xfs_ifork *ifp, uint64_t offset, xfs_iext_cursor *cur,
                            xfs_bmbt_irec *gotp) {
    cur->leaf = static_cast<xfs_iext_leaf *>(find_level(ifp, offset, 1));
    if (!cur->leaf) {
        cur->pos = 0;
        return false;
    }
    // The first mapping that doesn't end before offset is the answer, so an offset in a hole
    // yields the mapping after it. On failure the cursor rests past the last record, where an
    // append belongs.
    for (cur->pos = 0; cur->pos < max_recs(ifp); cur->pos++) {
        iext_rec *r = cur_rec(cur);
        if (rec_is_empty(r)) break;
        if (rec_cmp(r, offset) >= 0) {
            rec_get(gotp, r);
            return true;
        }
    }
    // Every mapping of this leaf ends before offset: the next leaf's first
    // one is the answer.
    if (ifp->if_height == 1 || !cur->leaf->next) return false;
    cur->leaf = cur->leaf->next;
    cur->pos = 0;
    if (!cursor_valid(ifp, cur)) return false;
    rec_get(gotp, cur_rec(cur));
    return true;
}

bool xfs_iext_lookup_extent_before(xfs_inode *ip, xfs_ifork *ifp, uint64_t *end, xfs_iext_cursor *cur,
                                   xfs_bmbt_irec *gotp) {
    if (xfs_iext_lookup_extent(ip, ifp, *end - 1, cur, gotp) && gotp->br_startoff <= *end - 1) return true;
    // The mapping found starts at or after *end, or there was none, so the one before it is
    // wanted. With mappings 0-9 and 20-29, an *end of 15 gives the first and becomes 10.
    xfs_iext_prev(ifp, cur);
    if (!xfs_iext_get_extent(ifp, cur, gotp)) return false;
    *end = gotp->br_startoff + gotp->br_blockcount;
    return true;
}

void xfs_iext_insert_raw(xfs_ifork *ifp, xfs_iext_cursor *cur, const xfs_bmbt_irec *irec) {
    uint64_t offset = irec->br_startoff;
    ifp->if_seq++;
    if (ifp->if_height == 0)
        alloc_root(ifp, cur);
    else if (ifp->if_height == 1)
        realloc_root(ifp, cur);
    // if_bytes doesn't count the new record yet, so a root leaf's scan ends at its old record
    // count, and 15 means there is no free slot.
    int nr_entries = leaf_nr_entries(ifp, cur->leaf, cur->pos);
    xfs_iext_leaf *n = nullptr;
    if (nr_entries == recs_per_leaf) n = split_leaf(cur, &nr_entries);
    // A new first mapping of an existing leaf renames it in the nodes above.
    if (cur->leaf != n && cur->pos == 0 && nr_entries > 0) update_node(ifp, leaf_key(cur->leaf, 0), offset, 1);
    for (int i = nr_entries; i > cur->pos; i--) cur->leaf->recs[i] = cur->leaf->recs[i - 1];
    rec_set(cur_rec(cur), irec);
    ifp->if_bytes += int64_t(sizeof(iext_rec));
    // The new leaf is entered after the record is stored, because its first record may be the one
    // just inserted and supplies its key.
    if (n) insert_node(ifp, leaf_key(n, 0), n, 2);
}

void xfs_iext_insert(xfs_inode *ip, xfs_iext_cursor *cur, const xfs_bmbt_irec *irec, int state) {
    xfs_iext_insert_raw(xfs_iext_state_to_fork(ip, state), cur, irec);
}

void xfs_iext_remove(xfs_inode *ip, xfs_iext_cursor *cur, int state) {
    xfs_ifork *ifp = xfs_iext_state_to_fork(ip, state);
    xfs_iext_leaf *leaf = cur->leaf;
    uint64_t offset = leaf_key(leaf, 0);
    ifp->if_seq++;
    // This is the count after the removal. It has to be taken before if_bytes drops, as a root
    // leaf's scan limit comes from that field.
    int nr_entries = leaf_nr_entries(ifp, leaf, cur->pos) - 1;
    for (int i = cur->pos; i < nr_entries; i++) leaf->recs[i] = leaf->recs[i + 1];
    rec_clear(&leaf->recs[nr_entries]);
    ifp->if_bytes -= int64_t(sizeof(iext_rec));
    if (cur->pos == 0 && nr_entries > 0) {
        update_node(ifp, offset, leaf_key(leaf, 0), 1);
        offset = leaf_key(leaf, 0);
    } else if (cur->pos == nr_entries) {
        // Removing the last record moves the cursor to the mapping that followed it, or to no leaf
        // at the end of the tree; from there next restarts at the first mapping and prev at the
        // last.
        cur->leaf = ifp->if_height > 1 && leaf->next ? leaf->next : nullptr;
        cur->pos = 0;
    }
    // Seven or more records stay put. A leaf left with 6 merges with a neighbour of up to 9, and
    // otherwise stays thin.
    if (nr_entries >= recs_per_leaf / 2) return;
    if (ifp->if_height > 1)
        rebalance_leaf(ifp, cur, leaf, offset, nr_entries);
    else if (nr_entries == 0)
        free_last_leaf(ifp);
}

void xfs_iext_update_extent(xfs_inode *ip, int state, xfs_iext_cursor *cur, const xfs_bmbt_irec *irec) {
    xfs_ifork *ifp = xfs_iext_state_to_fork(ip, state);
    ifp->if_seq++;
    if (cur->pos == 0) {
        // The old offset is read before the record is overwritten, since update_node finds the
        // keys to change by it.
        uint64_t old = rec_startoff(cur_rec(cur));
        if (irec->br_startoff != old) update_node(ifp, old, irec->br_startoff, 1);
    }
    rec_set(cur_rec(cur), irec);
}

void xfs_iext_destroy(xfs_ifork *ifp) {
    // The height passed down must match the tree, as it decides which blocks are read as nodes
    // with children to free.
    if (ifp->if_data) destroy_node(ifp->if_data, ifp->if_height);
    ifp->if_bytes = 0;
    ifp->if_data = nullptr;
    ifp->if_height = 0;
}

// Red-black tree balancing, traversal and the keyed insert and search. The
// colour lives in bit 0 of the parent word; a new node is linked red.
#include "rbtree.h"

#include <cstddef>

// Keeps a binary search tree balanced as nodes come and go, and walks it. Balance rests on two
// rules: a red node has no red child, and every path from a node down to an empty link passes the
// same number of black nodes. Insertion hangs the node at a free link in red and lets the insert
// rebalance repair a red pair; erasure unlinks first and rebalances where a black node went
// missing. Both loops report each rotation to a callback, which the plain forms fill with an empty
// one. Nothing here locks, so callers must keep changes to one tree from overlapping.
static inline bool is_black(const rbtree_node *n) { return n->parent_colour & rbtree_black; }
static inline bool is_red(const rbtree_node *n) { return !is_black(n); }
static inline void set_black(rbtree_node *n) { n->parent_colour |= rbtree_black; }
// Keeps the colour bit. The address can share the word because nodes are aligned, which leaves its
// low bits zero.
static inline void set_parent(rbtree_node *n, rbtree_node *p) {
    n->parent_colour = (n->parent_colour & 1) | reinterpret_cast<uintptr_t>(p);
}
static inline void set_parent_colour(rbtree_node *n, rbtree_node *p, uintptr_t colour) {
    n->parent_colour = reinterpret_cast<uintptr_t>(p) | colour;
}

static inline void change_child(rbtree_node *old_node, rbtree_node *new_node, rbtree_node *parent,
                                rbtree_root *root) {
    // No parent means old_node was the root, so the root pointer is what has to change.
    if (parent) {
        if (parent->left == old_node)
            parent->left = new_node;
        else
            parent->right = new_node;
    } else {
        root->node = new_node;
    }
}

// The new top takes the old top's place and colour; the old top becomes its child.
static inline void rotate_set_parents(rbtree_node *old_top, rbtree_node *new_top, rbtree_root *root,
                                      uintptr_t colour) {
    // Must be read before old_top's word is overwritten below, or the place to hang new_top would
    // be lost.
    rbtree_node *parent = rbtree_parent(old_top);
    new_top->parent_colour = old_top->parent_colour;
    set_parent_colour(old_top, new_top, colour);
    change_child(old_top, new_top, parent, root);
}

static void no_rotate(rbtree_node *, rbtree_node *) {}

void rbtree_insert_rebalance_augmented(rbtree_node *node, rbtree_root *root, rbtree_rotate_fn rotate) {
    rbtree_node *parent = rbtree_parent(node);
    while (true) {
        // The red node is the root, either in a tree that was empty or after climbing. Blackening
        // it adds one black node to every path alike.
        if (!parent) {
            set_parent_colour(node, nullptr, rbtree_black);
            return;
        }
        // A red node under a black parent breaks no rule. Past this test the parent is red, and
        // since the root is kept black, it has a parent of its own.
        if (is_black(parent)) return;
        rbtree_node *gparent = rbtree_parent(parent);
        rbtree_node *tmp = gparent->right;
        if (parent != tmp) {  // parent is the left child
            // Parent and uncle are both red. Blackening them and reddening gparent keeps the black
            // counts and moves a possible red pair two levels up, where the loop looks again.
            if (tmp && is_red(tmp)) {
                set_parent_colour(tmp, gparent, rbtree_black);
                set_parent_colour(parent, gparent, rbtree_black);
                node = gparent;
                parent = rbtree_parent(node);
                set_parent_colour(node, parent, rbtree_red);
                continue;
            }
            tmp = parent->right;
            // The node is an inner grandchild. Rotating it above its parent puts the red pair on
            // the outer side, which the rotation below needs.
            if (node == tmp) {
                tmp = node->left;
                parent->right = tmp;
                node->left = parent;
                if (tmp) set_parent_colour(tmp, parent, rbtree_black);
                set_parent_colour(parent, node, rbtree_red);
                // During this callback node's parent word still names its old parent;
                // rotate_set_parents corrects it later. A callback can rely on the child links of
                // the two nodes, but not on the way up.
                rotate(parent, node);
                parent = node;
                tmp = node->right;
            }
            gparent->left = tmp;
            parent->right = gparent;
            if (tmp) set_parent_colour(tmp, gparent, rbtree_black);
            // parent takes over gparent's place and black colour, and gparent turns red below it.
            // The top of this subtree is black as before, so nothing above needs repair.
            rotate_set_parents(gparent, parent, root, rbtree_red);
            rotate(gparent, parent);
            return;
        }
        // Mirror image for a parent that is the right child. Inserting 1, 2, 3 in order ends here:
        // 3 is red under red 2, so 2 is rotated above 1, leaving a black 2 with red children 1 and
        // 3.
        tmp = gparent->left;
        if (tmp && is_red(tmp)) {
            set_parent_colour(tmp, gparent, rbtree_black);
            set_parent_colour(parent, gparent, rbtree_black);
            node = gparent;
            parent = rbtree_parent(node);
            set_parent_colour(node, parent, rbtree_red);
            continue;
        }
        tmp = parent->left;
        if (node == tmp) {
            tmp = node->right;
            parent->left = tmp;
            node->right = parent;
            if (tmp) set_parent_colour(tmp, parent, rbtree_black);
            set_parent_colour(parent, node, rbtree_red);
            rotate(parent, node);
            parent = node;
            tmp = node->left;
        }
        gparent->right = tmp;
        parent->left = gparent;
        if (tmp) set_parent_colour(tmp, gparent, rbtree_black);
        rotate_set_parents(gparent, parent, root, rbtree_red);
        rotate(gparent, parent);
        return;
    }
}

void rbtree_insert_rebalance(rbtree_node *node, rbtree_root *root) {
    rbtree_insert_rebalance_augmented(node, root, no_rotate);
}

void rbtree_erase_rebalance_augmented(rbtree_node *parent, rbtree_root *root, rbtree_rotate_fn rotate) {
    rbtree_node *node = nullptr, *sibling, *tmp1, *tmp2;
    while (true) {
        // Each round starts with the paths through node one black node short. node is null at
        // first and stands for the emptied link; its sibling cannot be null, as that side still
        // has at least one black node more.
        sibling = parent->right;
        if (node != sibling) {  // node is the left child
            // A red sibling is rotated above parent, which turns red. Its former child becomes the
            // new sibling; that child exists and is black, since the counts under a red sibling
            // must match.
            if (is_red(sibling)) {
                tmp1 = sibling->left;
                parent->right = tmp1;
                sibling->left = parent;
                set_parent_colour(tmp1, parent, rbtree_black);
                rotate_set_parents(parent, sibling, root, rbtree_red);
                rotate(parent, sibling);
                sibling = tmp1;
            }
            tmp1 = sibling->right;
            if (!tmp1 || is_black(tmp1)) {
                tmp2 = sibling->left;
                if (!tmp2 || is_black(tmp2)) {
                    // Reddening sibling makes its side equally short. A red parent makes up for
                    // this by turning black; a black one passes the shortage up, and at the root
                    // it vanishes because all paths share it.
                    set_parent_colour(sibling, parent, rbtree_red);
                    if (is_red(parent)) {
                        set_black(parent);
                    } else {
                        node = parent;
                        parent = rbtree_parent(node);
                        if (parent) continue;
                    }
                    return;
                }
                // The red nephew is the inner one, so it is rotated above sibling to become the
                // new sibling. The colours are left for the final rotation, which blackens the old
                // sibling, now tmp1, and gives the new one parent's colour.
                tmp1 = tmp2->right;
                sibling->left = tmp1;
                tmp2->right = sibling;
                parent->right = tmp2;
                if (tmp1) set_parent_colour(tmp1, sibling, rbtree_black);
                rotate(sibling, tmp2);
                tmp1 = sibling;
                sibling = tmp2;
            }
            tmp2 = sibling->left;
            parent->right = tmp2;
            sibling->left = parent;
            set_parent_colour(tmp1, sibling, rbtree_black);
            // This nephew may be red or black, so just its parent is changed.
            if (tmp2) set_parent(tmp2, parent);
            // sibling takes parent's colour and parent turns black, which gives the short side its
            // missing black node. The blackened outer nephew replaces the one its own side lost.
            rotate_set_parents(parent, sibling, root, rbtree_black);
            rotate(parent, sibling);
            return;
        }
        // Mirror image for a node that is the right child.
        sibling = parent->left;
        if (is_red(sibling)) {
            tmp1 = sibling->right;
            parent->left = tmp1;
            sibling->right = parent;
            set_parent_colour(tmp1, parent, rbtree_black);
            rotate_set_parents(parent, sibling, root, rbtree_red);
            rotate(parent, sibling);
            sibling = tmp1;
        }
        tmp1 = sibling->left;
        if (!tmp1 || is_black(tmp1)) {
            tmp2 = sibling->right;
            if (!tmp2 || is_black(tmp2)) {
                set_parent_colour(sibling, parent, rbtree_red);
                if (is_red(parent)) {
                    set_black(parent);
                } else {
                    node = parent;
                    parent = rbtree_parent(node);
                    if (parent) continue;
                }
                return;
            }
            tmp1 = tmp2->left;
            sibling->right = tmp1;
            tmp2->left = sibling;
            parent->left = tmp2;
            if (tmp1) set_parent_colour(tmp1, sibling, rbtree_black);
            rotate(sibling, tmp2);
            tmp1 = sibling;
            sibling = tmp2;
        }
        tmp2 = sibling->right;
        parent->left = tmp2;
        sibling->right = parent;
        set_parent_colour(tmp1, sibling, rbtree_black);
        if (tmp2) set_parent(tmp2, parent);
        rotate_set_parents(parent, sibling, root, rbtree_black);
        rotate(parent, sibling);
        return;
    }
}

// Unlinks node; returns the node below which a black height was lost, if any.
static rbtree_node *erase_unlink(rbtree_node *node, rbtree_root *root) {
    rbtree_node *child = node->right, *tmp = node->left, *parent, *rebalance;
    uintptr_t pc;
    if (!tmp) {
        pc = node->parent_colour;
        parent = reinterpret_cast<rbtree_node *>(pc & ~uintptr_t(3));
        change_child(node, child, parent, root);
        if (child) {
            // A lone child must be red and its parent black, or the counts would differ. Handing
            // over the whole word gives the child both the black colour and the new parent, so
            // there is nothing to rebalance.
            child->parent_colour = pc;
            rebalance = nullptr;
        } else {
            // Removing a red leaf costs no black node, while a black one leaves its parent short
            // on that side. For the last node in the tree parent is null and no rebalance follows.
            rebalance = (pc & rbtree_black) ? parent : nullptr;
        }
    } else if (!child) {
        tmp->parent_colour = pc = node->parent_colour;
        parent = reinterpret_cast<rbtree_node *>(pc & ~uintptr_t(3));
        change_child(node, tmp, parent, root);
        rebalance = nullptr;
    } else {
        // With two children, the leftmost node of the right subtree takes over node's place and
        // colour. A black node can then be missing just at the successor's old spot.
        rbtree_node *successor = child, *child2;
        tmp = child->left;
        if (!tmp) {
            // The successor is node's own right child and keeps its right subtree, so a shortage
            // would lie below the successor itself.
            parent = successor;
            child2 = successor->right;
        } else {
            do {
                parent = successor;
                successor = tmp;
                tmp = tmp->left;
            } while (tmp);
            child2 = successor->right;
            parent->left = child2;
            successor->right = child;
            set_parent(child, successor);
        }
        tmp = node->left;
        successor->left = tmp;
        set_parent(tmp, successor);
        pc = node->parent_colour;
        change_child(node, successor, reinterpret_cast<rbtree_node *>(pc & ~uintptr_t(3)), root);
        if (child2) {
            successor->parent_colour = pc;
            set_parent_colour(child2, parent, rbtree_black);
            rebalance = nullptr;
        } else {
            // The successor's old colour tells whether a black node left its old spot, so it is
            // read before node's word replaces it.
            uintptr_t pc2 = successor->parent_colour;
            successor->parent_colour = pc;
            rebalance = (pc2 & rbtree_black) ? parent : nullptr;
        }
    }
    return rebalance;
}

void rbtree_erase(rbtree_node *node, rbtree_root *root) {
    // The erased node keeps its old links and parent word, so rbtree_node_unlinked does not see it
    // as free until rbtree_clear_node is called on it.
    rbtree_node *rebalance = erase_unlink(node, root);
    if (rebalance) rbtree_erase_rebalance_augmented(rebalance, root, no_rotate);
}

// Copies links and colour, so no rebalance is needed. new_node must sort where old_node did, since
// nothing is compared; old_node keeps its stale links.
void rbtree_replace(rbtree_node *old_node, rbtree_node *new_node, rbtree_root *root) {
    rbtree_node *parent = rbtree_parent(old_node);
    *new_node = *old_node;
    if (old_node->left) set_parent(old_node->left, new_node);
    if (old_node->right) set_parent(old_node->right, new_node);
    change_child(old_node, new_node, parent, root);
}

rbtree_node *rbtree_first(const rbtree_root *root) {
    rbtree_node *n = root->node;
    if (!n) return nullptr;
    while (n->left) n = n->left;
    return n;
}

rbtree_node *rbtree_last(const rbtree_root *root) {
    rbtree_node *n = root->node;
    if (!n) return nullptr;
    while (n->right) n = n->right;
    return n;
}

rbtree_node *rbtree_next(const rbtree_node *node) {
    if (rbtree_node_unlinked(node)) return nullptr;
    if (node->right) {
        rbtree_node *n = node->right;
        while (n->left) n = n->left;
        return n;
    }
    // Without a right subtree the successor is the first ancestor reached from its left side. A
    // climb that runs past the root gives null, the end of the walk.
    rbtree_node *parent;
    while ((parent = rbtree_parent(node)) && node == parent->right) node = parent;
    return parent;
}

rbtree_node *rbtree_prev(const rbtree_node *node) {
    if (rbtree_node_unlinked(node)) return nullptr;
    if (node->left) {
        rbtree_node *n = node->left;
        while (n->right) n = n->right;
        return n;
    }
    rbtree_node *parent;
    while ((parent = rbtree_parent(node)) && node == parent->left) node = parent;
    return parent;
}

// Finds the leaf that a postorder walk visits first in this subtree, taking a right link where
// there is no left one.
static rbtree_node *left_deepest(rbtree_node *n) {
    while (true) {
        if (n->left)
            n = n->left;
        else if (n->right)
            n = n->right;
        else
            return n;
    }
}

rbtree_node *rbtree_first_postorder(const rbtree_root *root) {
    return root->node ? left_deepest(root->node) : nullptr;
}

rbtree_node *rbtree_next_postorder(const rbtree_node *node) {
    if (!node) return nullptr;
    rbtree_node *parent = rbtree_parent(node);
    // After a left child comes the right sibling's subtree, then the parent. Children thus precede
    // their parent, which suits freeing a whole tree, but the next node must be fetched before
    // this one is freed because its parent word is read here.
    if (parent && node == parent->left && parent->right) return left_deepest(parent->right);
    return parent;
}

int rbtree_insert_by(rbtree_root *root, rbtree_node *node, rbtree_cmp_fn cmp) {
    rbtree_node **link = &root->node, *parent = nullptr;
    while (*link) {
        parent = *link;
        // The comparator gets the embedded node as its second argument here, whereas
        // rbtree_search_by hands it the caller's key. One used for both must be able to read
        // either through the same pointer.
        int c = cmp(parent, node);
        if (c < 0)
            link = &parent->left;
        else if (c > 0)
            link = &parent->right;
        else
            return -17;
    }
    rbtree_link_node(node, parent, link);
    rbtree_insert_rebalance(node, root);
    return 0;
}

rbtree_node *rbtree_search_by(const rbtree_root *root, const void *key, rbtree_cmp_fn cmp, rbtree_node **next) {
    rbtree_node *n = root->node, *last = nullptr;
    int c = 0;
    while (n) {
        c = cmp(n, key);
        last = n;
        if (c < 0)
            n = n->left;
        else if (c > 0)
            n = n->right;
        else
            return n;
    }
    // The last node visited is a neighbour of the missing key. With 20 above 10 and 30, key 25
    // ends at 30, which is itself the next; key 15 ends at 10, whose successor 20 is taken. On a
    // match *next is left unwritten.
    if (next) *next = (last && c > 0) ? rbtree_next(last) : last;
    return nullptr;
}

void rbtree_free_all(rbtree_root *root, void (*free_fn)(rbtree_node *)) {
    rbtree_node *n;
    while ((n = rbtree_first(root))) {
        // Erasing comes first, so the tree no longer points to n when free_fn releases it.
        rbtree_erase(n, root);
        free_fn(n);
    }
}

// AVL tree of 64-bit ranges (see avl64.h). Rotations keep the start-order
// successor links untouched: they only rearrange parents and children. A
// node with two children is deleted by swapping it, links and balance,
// with its in-order predecessor first, so the caller's records never move.
#include "avl64.h"

#include <cstdio>

namespace {

uint64_t start_of(const avl_tree *t, avl_node *n) { return t->avl_ops->avl_start(n); }
uint64_t end_of(const avl_tree *t, avl_node *n) { return t->avl_ops->avl_end(n); }

int opposite(int dir) { return dir == avl_back ? avl_forw : avl_back; }

avl_node *&child(avl_node *n, int dir) { return dir == avl_back ? n->avl_back : n->avl_forw; }

// The link that points at n: its parent's child slot or the root.
avl_node *&link_to(avl_tree *t, avl_node *n) {
    avl_node *p = n->avl_parent;
    if (!p) return t->avl_root;
    return p->avl_back == n ? p->avl_back : p->avl_forw;
}

// Lifts the `dir` child of n above it (a rotation towards the opposite
// side); returns the subtree's new top. Balances are the caller's.
avl_node *rotate_up(avl_tree *t, avl_node *n, int dir) {
    avl_node *c = child(n, dir);
    avl_node *inner = child(c, opposite(dir));
    link_to(t, n) = c;
    c->avl_parent = n->avl_parent;
    child(c, opposite(dir)) = n;
    n->avl_parent = c;
    child(n, dir) = inner;
    if (inner) inner->avl_parent = n;
    return c;
}

// Fixes a subtree whose `dir` side is two higher than the other; returns
// its new top and whether the subtree's height fell (deletion cares).
avl_node *rebalance_heavy(avl_tree *t, avl_node *n, int dir, bool *shrunk) {
    avl_node *c = child(n, dir);
    if (c->avl_balance == opposite(dir)) {
        // Double rotation through the inner grandchild.
        avl_node *g = child(c, opposite(dir));
        int gb = g->avl_balance;
        rotate_up(t, c, opposite(dir));
        rotate_up(t, n, dir);
        n->avl_balance = gb == dir ? uint8_t(opposite(dir)) : 0;
        c->avl_balance = gb == opposite(dir) ? uint8_t(dir) : 0;
        g->avl_balance = 0;
        *shrunk = true;
        return g;
    }
    rotate_up(t, n, dir);
    if (c->avl_balance == 0) {  // only after deletions
        n->avl_balance = uint8_t(dir);
        c->avl_balance = uint8_t(opposite(dir));
        *shrunk = false;
    } else {
        n->avl_balance = 0;
        c->avl_balance = 0;
        *shrunk = true;
    }
    return c;
}

// The subtree on `dir` of p grew by one level.
void grow_fixup(avl_tree *t, avl_node *p, int dir) {
    while (p) {
        if (p->avl_balance == 0) {
            p->avl_balance = uint8_t(dir);
        } else if (p->avl_balance != dir) {
            p->avl_balance = 0;
            return;
        } else {
            bool shrunk;
            rebalance_heavy(t, p, dir, &shrunk);
            return;
        }
        avl_node *up = p->avl_parent;
        if (up) dir = up->avl_back == p ? avl_back : avl_forw;
        p = up;
    }
}

// The subtree on `dir` of p lost one level.
void shrink_fixup(avl_tree *t, avl_node *p, int dir) {
    while (p) {
        avl_node *top = p;
        if (p->avl_balance == 0) {
            p->avl_balance = uint8_t(opposite(dir));
            return;
        }
        if (p->avl_balance == dir) {
            p->avl_balance = 0;
        } else {
            bool shrunk;
            top = rebalance_heavy(t, p, opposite(dir), &shrunk);
            if (!shrunk) return;
        }
        avl_node *up = top->avl_parent;
        if (up) dir = up->avl_back == top ? avl_back : avl_forw;
        p = up;
    }
}

// The node before n in start order, found through the tree.
avl_node *predecessor(avl_node *n) {
    if (n->avl_back) return avl_rightmost(n->avl_back);
    avl_node *c = n, *p = n->avl_parent;
    while (p && p->avl_back == c) {
        c = p;
        p = p->avl_parent;
    }
    return p;
}

void clear_links(avl_node *n) {
    n->avl_forw = n->avl_back = n->avl_parent = n->avl_nextino = nullptr;
    n->avl_balance = 0;
}

// Swaps the tree positions (links and balance) of a node and its in-order
// predecessor in its left subtree.
void swap_with_predecessor(avl_tree *t, avl_node *n, avl_node *r) {
    avl_node *np = n->avl_parent, *nb = n->avl_back, *nf = n->avl_forw;
    avl_node *rp = r->avl_parent, *rb = r->avl_back;
    uint8_t nbal = n->avl_balance, rbal = r->avl_balance;
    link_to(t, n) = r;
    r->avl_parent = np;
    r->avl_forw = nf;
    if (nf) nf->avl_parent = r;
    r->avl_balance = nbal;
    if (rp == n) {  // r was n's left child
        r->avl_back = n;
        n->avl_parent = r;
    } else {
        r->avl_back = nb;
        nb->avl_parent = r;
        rp->avl_forw = n;
        n->avl_parent = rp;
    }
    n->avl_back = rb;
    if (rb) rb->avl_parent = n;
    n->avl_forw = nullptr;
    n->avl_balance = rbal;
}

}  // namespace

void avl_init_tree(avl_tree *tree, const avl_operations *ops) {
    tree->avl_root = nullptr;
    tree->avl_firstino = nullptr;
    tree->avl_ops = ops;
}

avl_node *avl_leftmost(avl_node *node) {
    while (node && node->avl_back) node = node->avl_back;
    return node;
}

avl_node *avl_rightmost(avl_node *node) {
    while (node && node->avl_forw) node = node->avl_forw;
    return node;
}

avl_node *avl_insert(avl_tree *tree, avl_node *node) {
    clear_links(node);
    if (!tree->avl_root) {
        tree->avl_root = tree->avl_firstino = node;
        return node;
    }
    uint64_t start = start_of(tree, node), end = end_of(tree, node);
    avl_node *p = tree->avl_root;
    int dir;
    for (;;) {
        if (start_of(tree, p) >= end) {
            dir = avl_back;
        } else if (start < end_of(tree, p)) {
            if (start != end)
                fprintf(stderr, "avl_insert: Warning! duplicate range [%llu,%llu]\n",
                        (unsigned long long)start, (unsigned long long)end);
            return nullptr;
        } else {
            dir = avl_forw;
        }
        if (!child(p, dir)) break;
        p = child(p, dir);
    }
    child(p, dir) = node;
    node->avl_parent = p;
    if (dir == avl_back) {
        node->avl_nextino = p;
        avl_node *pred = predecessor(node);
        if (pred)
            pred->avl_nextino = node;
        else
            tree->avl_firstino = node;
    } else {
        node->avl_nextino = p->avl_nextino;
        p->avl_nextino = node;
    }
    grow_fixup(tree, p, dir);
    return node;
}

void avl_insert_after(avl_tree *tree, avl_node *pred, avl_node *node) {
    clear_links(node);
    if (!pred) {
        tree->avl_root = tree->avl_firstino = node;
        return;
    }
    pred->avl_forw = node;
    node->avl_parent = pred;
    node->avl_nextino = pred->avl_nextino;
    pred->avl_nextino = node;
    grow_fixup(tree, pred, avl_forw);
}

void avl_delete(avl_tree *tree, avl_node *node) {
    avl_node *pred = predecessor(node);
    if (pred)
        pred->avl_nextino = node->avl_nextino;
    else
        tree->avl_firstino = node->avl_nextino;
    if (node->avl_back && node->avl_forw) swap_with_predecessor(tree, node, avl_rightmost(node->avl_back));
    // The node now has at most one child, which takes its place.
    avl_node *c = node->avl_back ? node->avl_back : node->avl_forw;
    avl_node *p = node->avl_parent;
    int dir = p && p->avl_back == node ? avl_back : avl_forw;
    link_to(tree, node) = c;
    if (c) c->avl_parent = p;
    shrink_fixup(tree, p, dir);
    clear_links(node);
}

avl_node *avl_find(avl_tree *tree, uint64_t value) {
    avl_node *p = tree->avl_root;
    while (p) {
        if (value < start_of(tree, p))
            p = p->avl_back;
        else if (value >= end_of(tree, p))
            p = p->avl_forw;
        else
            return p;
    }
    return nullptr;
}

avl_node *avl_find_start(avl_tree *tree, uint64_t value) {
    avl_node *p = tree->avl_root;
    while (p) {
        uint64_t s = start_of(tree, p);
        if (value < s)
            p = p->avl_back;
        else if (value > s)
            p = p->avl_forw;
        else
            return p;
    }
    return nullptr;
}

avl_node *avl_find_adjacent(avl_tree *tree, uint64_t value, int dir) {
    avl_node *p = tree->avl_root, *after = nullptr, *before = nullptr;
    while (p) {
        if (value < start_of(tree, p)) {
            after = p;
            p = p->avl_back;
        } else if (value >= end_of(tree, p)) {
            before = p;
            p = p->avl_forw;
        } else {
            return p;
        }
    }
    return dir == avl_forw ? after : before;
}

void avl_find_ranges(avl_tree *tree, uint64_t start, uint64_t end, avl_node **first, avl_node **last) {
    *first = *last = nullptr;
    avl_node *f = avl_find_adjacent(tree, start, avl_forw);
    if (!f || start_of(tree, f) >= end) return;
    avl_node *l = f;
    if (end_of(tree, f) < end && f->avl_nextino && start_of(tree, f->avl_nextino) < end)
        l = avl_find_adjacent(tree, end - 1, avl_back);
    *first = f;
    *last = l;
}

avl_node *avl_find_any_range(avl_tree *tree, uint64_t start, uint64_t end, bool skip_empty) {
    avl_node *n = avl_find_adjacent(tree, start, avl_forw);
    while (n && start_of(tree, n) < end) {
        if (!skip_empty || start_of(tree, n) != end_of(tree, n)) return n;
        n = n->avl_nextino;
    }
    return nullptr;
}

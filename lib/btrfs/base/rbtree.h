// Intrusive red-black tree: every ordered in-memory index of the Btrfs library
// (range caches, extent buffers, chunk maps, range-state trees, global roots,
// unique-value lists) embeds an rbtree_node and orders it through the keyed
// insert and search below or by walking the tree itself. Nothing allocates.
#pragma once

#include <cstddef>
#include <cstdint>

struct rbtree_node {
    uintptr_t parent_colour;  // parent address | colour bit 0 (0 red, 1 black)
    rbtree_node *right;
    rbtree_node *left;
};
static_assert(sizeof(rbtree_node) == 3 * sizeof(void *));

struct rbtree_root {
    rbtree_node *node;
};

constexpr uintptr_t rbtree_red = 0;
constexpr uintptr_t rbtree_black = 1;

inline rbtree_node *rbtree_parent(const rbtree_node *n) {
    return reinterpret_cast<rbtree_node *>(n->parent_colour & ~uintptr_t(3));
}
// A node whose parent word holds its own address is not in any tree.
inline void rbtree_clear_node(rbtree_node *n) { n->parent_colour = reinterpret_cast<uintptr_t>(n); }
inline bool rbtree_node_unlinked(const rbtree_node *n) {
    return n->parent_colour == reinterpret_cast<uintptr_t>(n);
}
inline bool rbtree_empty(const rbtree_root *root) { return root->node == nullptr; }

// Links a node as a red leaf at *link under parent; follow with a rebalance.
inline void rbtree_link_node(rbtree_node *node, rbtree_node *parent, rbtree_node **link) {
    node->parent_colour = reinterpret_cast<uintptr_t>(parent);
    node->left = node->right = nullptr;
    *link = node;
}

using rbtree_rotate_fn = void (*)(rbtree_node *old_top, rbtree_node *new_top);

void rbtree_insert_rebalance(rbtree_node *node, rbtree_root *root);
void rbtree_insert_rebalance_augmented(rbtree_node *node, rbtree_root *root, rbtree_rotate_fn rotate);
void rbtree_erase(rbtree_node *node, rbtree_root *root);
// Rebalancing after a black node was removed below parent.
void rbtree_erase_rebalance_augmented(rbtree_node *parent, rbtree_root *root, rbtree_rotate_fn rotate);
void rbtree_replace(rbtree_node *old_node, rbtree_node *new_node, rbtree_root *root);

rbtree_node *rbtree_first(const rbtree_root *root);
rbtree_node *rbtree_last(const rbtree_root *root);
rbtree_node *rbtree_next(const rbtree_node *node);
rbtree_node *rbtree_prev(const rbtree_node *node);
rbtree_node *rbtree_first_postorder(const rbtree_root *root);
rbtree_node *rbtree_next_postorder(const rbtree_node *node);

// Keyed operations. The comparator gets (node in the tree, other) and returns
// a negative number when other belongs left of the node, positive for right,
// 0 when they match.
using rbtree_cmp_fn = int (*)(const rbtree_node *tree_node, const void *other);

// 0, or -17 when an equal node exists (nothing linked).
int rbtree_insert_by(rbtree_root *root, rbtree_node *node, rbtree_cmp_fn cmp);
// The first node met that compares equal, else null; *next (optional) gets
// the first node that sorts after the key.
rbtree_node *rbtree_search_by(const rbtree_root *root, const void *key, rbtree_cmp_fn cmp, rbtree_node **next);
// Takes the leftmost node, erases it and hands it to free_fn until empty.
void rbtree_free_all(rbtree_root *root, void (*free_fn)(rbtree_node *));

// Older names used by the tree code.
inline int rb_insert_with(rbtree_root *root, rbtree_node *node, rbtree_cmp_fn cmp) {
    return rbtree_insert_by(root, node, cmp);
}
inline rbtree_node *rb_search_with(const rbtree_root *root, const void *key, rbtree_cmp_fn cmp, rbtree_node **next) {
    return rbtree_search_by(root, key, cmp, next);
}
inline void rb_free_all(rbtree_root *root, void (*free_fn)(rbtree_node *)) { rbtree_free_all(root, free_fn); }
inline void rbtree_insert_colour(rbtree_node *node, rbtree_root *root) { rbtree_insert_rebalance(node, root); }

#define rbtree_entry(ptr, type, member) \
    reinterpret_cast<type *>(const_cast<char *>(reinterpret_cast<const char *>(ptr)) - offsetof(type, member))

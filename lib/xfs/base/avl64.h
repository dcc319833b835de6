// An AVL tree of disjoint 64-bit ranges [start, end). Nodes are heads
// embedded in the caller's records; the tree asks its operations table for
// each node's range. Besides the tree links every node points to its
// successor in start order (avl_nextino), so a scan from avl_firstino
// visits the ranges in order. Balance codes: 0 even, 1 left (back) subtree
// one higher, 2 right (forward) subtree one higher.
#pragma once

#include <cstdint>

constexpr int avl_back = 1;  // left: ranges before
constexpr int avl_forw = 2;  // right: ranges after

struct avl_node {
    avl_node *avl_forw;
    avl_node *avl_back;
    avl_node *avl_parent;
    avl_node *avl_nextino;
    uint8_t avl_balance;
};

struct avl_operations {
    uint64_t (*avl_start)(avl_node *node);
    uint64_t (*avl_end)(avl_node *node);  // the value after the last
};

struct avl_tree {
    avl_node *avl_root;
    avl_node *avl_firstino;
    const avl_operations *avl_ops;
};

void avl_init_tree(avl_tree *tree, const avl_operations *ops);
// The node, or none (after a warning unless the range is empty) when its
// range overlaps one of the tree's.
avl_node *avl_insert(avl_tree *tree, avl_node *node);
// Appends a node known to belong right after `pred` (which has no right
// child); with no predecessor the node becomes the root of an empty tree.
void avl_insert_after(avl_tree *tree, avl_node *pred, avl_node *node);
void avl_delete(avl_tree *tree, avl_node *node);
avl_node *avl_find(avl_tree *tree, uint64_t value);
avl_node *avl_find_start(avl_tree *tree, uint64_t value);
// The node containing value, else the first after it (avl_forw) or the
// last before it (avl_back).
avl_node *avl_find_adjacent(avl_tree *tree, uint64_t value, int dir);
void avl_find_ranges(avl_tree *tree, uint64_t start, uint64_t end, avl_node **first, avl_node **last);
avl_node *avl_find_any_range(avl_tree *tree, uint64_t start, uint64_t end, bool skip_empty);
avl_node *avl_leftmost(avl_node *node);
avl_node *avl_rightmost(avl_node *node);

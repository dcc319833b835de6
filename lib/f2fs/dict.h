// A small ordered dictionary: a red-black tree with a sentinel node, keys
// and data opaque, ordered by the caller's comparison. The quota code keeps
// one per quota type (usage records by id) and a set of inode numbers.
// In-order traversal yields keys in ascending order; with duplicates
// allowed, equal keys keep their insertion order. Nodes are never removed
// one by one: the dictionary is emptied whole.
#pragma once

#include <cstdint>

enum dict_color : int32_t { DICT_RED = 0, DICT_BLACK = 1 };

struct dict_node {
    dict_node *left;
    dict_node *right;
    dict_node *parent;
    dict_color color;
    const void *key;
    void *data;
};

using dict_comp_t = int (*)(const void *, const void *);
using dict_node_alloc_t = dict_node *(*)(void *context);
using dict_node_free_t = void (*)(dict_node *node, void *context);

// The sentinel comes first: its left child is the root (the sentinel
// itself when the tree is empty).
struct ordered_dict {
    dict_node nilnode;
    uint64_t nodecount;
    uint64_t maxcount;
    dict_comp_t compare;
    dict_node_alloc_t allocnode;
    dict_node_free_t freenode;
    void *context;
    int32_t dupes;
};

static_assert(sizeof(dict_node) == 48, "dict_node is six words");
static_assert(sizeof(ordered_dict) == 104, "ordered_dict is the sentinel and seven words");

ordered_dict *dict_init(ordered_dict *dict, uint64_t maxcount, dict_comp_t compare);
// Null selects the default allocator or releaser (malloc and free).
void dict_set_allocator(ordered_dict *dict, dict_node_alloc_t al, dict_node_free_t fr, void *context);
void dict_allow_duplicates(ordered_dict *dict);
// The node of `key` (with duplicates: the first one inserted), or null.
dict_node *dict_lookup(ordered_dict *dict, const void *key);
// Links a node the caller made; an equal key goes after the existing ones.
void dict_insert(ordered_dict *dict, dict_node *node, const void *key);
// 1, or 0 when the allocator gave no node (the dictionary is unchanged).
int dict_alloc_insert(ordered_dict *dict, const void *key, void *data);
dict_node *dict_first(ordered_dict *dict);
dict_node *dict_last(ordered_dict *dict);
dict_node *dict_next(ordered_dict *dict, dict_node *node);
dict_node *dict_prev(ordered_dict *dict, dict_node *node);
// Releases every node through the releaser; the dictionary is empty after.
void dict_free_nodes(ordered_dict *dict);
// Whether this very node is in the tree.
int dict_contains(ordered_dict *dict, dict_node *node);
uint64_t dict_count(const ordered_dict *dict);
int dict_is_empty(const ordered_dict *dict);
int dict_is_full(const ordered_dict *dict);

dict_node *dict_node_create(void *data);
dict_node *dict_node_init(dict_node *node, void *data);
void dict_node_destroy(dict_node *node);
void *dict_node_data(const dict_node *node);
const void *dict_node_key(const dict_node *node);

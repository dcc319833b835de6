// Unique-value list: a set of 64-bit values, each with a companion value,
// kept in a red-black tree for look-up and in a list for iteration in the
// order of insertion. Change records of the range-state tree use it.
#pragma once

#include <cstdint>

#include "../base/list.h"
#include "../base/rbtree.h"

struct ulist_node {
    uint64_t val;
    uint64_t aux;
    list_link list;
    rbtree_node rb_node;
};

struct ulist {
    uint64_t nnodes;
    list_link nodes;
    rbtree_root root;
    ulist_node *prealloc;
};

struct ulist_iterator {
    list_link *cur;  // node last returned, null before the first step
};

void ulist_setup(ulist *list);
ulist *ulist_create();
void ulist_reserve_node(ulist *list);
void ulist_clear(ulist *list);
void ulist_reset(ulist *list);
void ulist_destroy(ulist *list);
// 1 added, 0 present (old companion stored in *old_aux when given), -12.
int ulist_insert_merge(ulist *list, uint64_t val, uint64_t aux, uint64_t *old_aux);
int ulist_insert(ulist *list, uint64_t val, uint64_t aux);
// 0 removed, 1 missing or the companion differs.
int ulist_remove(ulist *list, uint64_t val, uint64_t aux);
ulist_node *ulist_iter_next(ulist *list, ulist_iterator *iter);

inline int ulist_add_value(ulist *list, uint64_t val, uint64_t aux) { return ulist_insert(list, val, aux); }

// Intrusive circular doubly linked lists with a head node, as the node
// cache, the buffer free list, log items and the list sort use them. A node
// outside any list points to itself.
#pragma once

#include <cstddef>

struct list_head {
    list_head *next;
    list_head *prev;
};

inline void list_init(list_head *h) { h->next = h->prev = h; }
inline bool list_empty(const list_head *h) { return h->next == h; }

inline void list_link_between(list_head *n, list_head *prev, list_head *next) {
    next->prev = n;
    n->next = next;
    n->prev = prev;
    prev->next = n;
}
inline void list_add(list_head *n, list_head *head) { list_link_between(n, head, head->next); }
inline void list_add_tail(list_head *n, list_head *head) { list_link_between(n, head->prev, head); }
inline void list_del_init(list_head *n) {
    n->prev->next = n->next;
    n->next->prev = n->prev;
    list_init(n);
}
// Moves node n from wherever it is to the head of list h.
inline void list_move(list_head *n, list_head *h) {
    list_del_init(n);
    list_add(n, h);
}
// Moves every node of `from` (in order) to the head of `to`; `from` ends empty.
inline void list_splice_init(list_head *from, list_head *to) {
    if (list_empty(from)) return;
    list_head *first = from->next, *last = from->prev, *at = to->next;
    first->prev = to;
    to->next = first;
    last->next = at;
    at->prev = last;
    list_init(from);
}

// The record that embeds `member` at address p.
#define xfs_container_of(p, type, member) \
    reinterpret_cast<type *>(reinterpret_cast<char *>(p) - offsetof(type, member))

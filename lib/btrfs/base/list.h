// Intrusive doubly linked ring used by the library's records (devices in a
// device list, extent buffers in the recency list, dirty roots). A head links
// to itself when empty; a record embeds a list_link and is recovered with
// list_entry. Nothing here allocates.
#pragma once

#include <cstddef>

struct list_link {
    list_link *next;
    list_link *prev;
};

inline void list_init(list_link *head) {
    head->next = head;
    head->prev = head;
}

inline bool list_empty(const list_link *head) { return head->next == head; }

// A link that was initialised or deleted with list_del_init is "unlinked".
inline bool list_linked(const list_link *link) { return link->next && link->next != link; }

inline void list_add_between(list_link *item, list_link *prev, list_link *next) {
    next->prev = item;
    item->next = next;
    item->prev = prev;
    prev->next = item;
}

inline void list_add_tail(list_link *item, list_link *head) { list_add_between(item, head->prev, head); }
inline void list_add_head(list_link *item, list_link *head) { list_add_between(item, head, head->next); }

inline void list_del_init(list_link *item) {
    if (item->next) {
        item->next->prev = item->prev;
        item->prev->next = item->next;
    }
    item->next = item;
    item->prev = item;
}

inline void list_move_tail(list_link *item, list_link *head) {
    list_del_init(item);
    list_add_tail(item, head);
}

#define list_entry(ptr, type, member) \
    reinterpret_cast<type *>(reinterpret_cast<char *>(ptr) - offsetof(type, member))

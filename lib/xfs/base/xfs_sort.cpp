// Stable bottom-up merge sort of circular doubly linked lists (the list is
// cut into a NULL-terminated chain, merged in power-of-two runs held in 20
// slots, and relinked on the last merge).
#include "xfs_util.h"

list_head *list_merge(void *priv, list_cmp_fn cmp, list_head *a, list_head *b) {
    list_head head{}, *tail = &head;
    while (a && b) {
        if (cmp(priv, a, b) <= 0) {
            tail->next = a;
            a = a->next;
        } else {
            tail->next = b;
            b = b->next;
        }
        tail = tail->next;
    }
    tail->next = a ? a : b;
    return head.next;
}

// The last merge also restores the previous pointers and the head's links.
static void merge_and_restore(void *priv, list_cmp_fn cmp, list_head *head, list_head *a,
                              list_head *b) {
    list_head *chain = list_merge(priv, cmp, a, b);
    list_head *prev = head;
    for (list_head *n = chain; n; n = n->next) {
        prev->next = n;
        n->prev = prev;
        prev = n;
    }
    prev->next = head;
    head->prev = prev;
}

void list_merge_sort(void *priv, list_head *head, list_cmp_fn cmp) {
    constexpr int max_slots = 20;
    if (list_empty(head)) return;
    list_head *slot[max_slots] = {};
    int max_used = 0;
    head->prev->next = nullptr;
    list_head *list = head->next;
    while (list) {
        list_head *cur = list;
        list = list->next;
        cur->next = nullptr;
        int k = 0;
        // Higher slots hold earlier elements, so they go first in each merge.
        for (; k < max_slots - 1 && slot[k]; k++) {
            cur = list_merge(priv, cmp, slot[k], cur);
            slot[k] = nullptr;
        }
        if (k == max_slots - 1 && slot[k]) cur = list_merge(priv, cmp, slot[k], cur);
        slot[k] = cur;
        if (k > max_used) max_used = k;
    }
    int last = max_used;
    while (last > 0 && !slot[last]) last--;
    // Merge from the lowest slot up; the last merge relinks the whole list.
    list_head *acc = nullptr;
    for (int k = 0; k <= last; k++) {
        if (!slot[k]) continue;
        if (k == last) {
            merge_and_restore(priv, cmp, head, slot[k], acc);
            return;
        }
        acc = acc ? list_merge(priv, cmp, slot[k], acc) : slot[k];
    }
}

// Unique-value list over the red-black tree and a list in insertion order.
#include "ulist.h"

#include <cstddef>
#include <cstdlib>

#include "../base/messages.h"
#include "messages.h"

// Links one node per value into two structures: the tree finds values and turns duplicates away,
// the list keeps insertion order for iteration. Inserting and removing change both links and
// nnodes together. A node reserved in prealloc goes to the next insert that adds a value, sparing
// it an allocation. The list must be set up before any other call and owns its nodes.
void ulist_setup(ulist *list) {
    list->nnodes = 0;
    list_init(&list->nodes);
    list->root.node = nullptr;
    list->prealloc = nullptr;
}

ulist *ulist_create() {
    ulist *list = static_cast<ulist *>(malloc(sizeof *list));
    if (list) ulist_setup(list);
    return list;
}

void ulist_reserve_node(ulist *list) {
    if (!list->prealloc) list->prealloc = static_cast<ulist_node *>(calloc(1, sizeof(ulist_node)));
}

// Walking the list reaches every node, so the tree needs no walk of its own; its root is simply
// emptied afterwards.
void ulist_clear(ulist *list) {
    list_link *l = list->nodes.next;
    while (l != &list->nodes) {
        list_link *next = l->next;
        free(list_entry(l, ulist_node, list));
        l = next;
    }
    free(list->prealloc);
    list->prealloc = nullptr;
    list_init(&list->nodes);
    list->root.node = nullptr;
}

void ulist_reset(ulist *list) {
    ulist_clear(list);
    list->nnodes = 0;
}

void ulist_destroy(ulist *list) {
    if (!list) return;
    ulist_clear(list);
    free(list);
}

int ulist_insert_merge(ulist *list, uint64_t val, uint64_t aux, uint64_t *old_aux) {
    // When the value is absent, link ends at the empty child slot under parent, so the new node is
    // attached without a second descent.
    rbtree_node **link = &list->root.node, *parent = nullptr;
    while (*link) {
        parent = *link;
        ulist_node *n = rbtree_entry(parent, ulist_node, rb_node);
        if (n->val < val) {
            link = &parent->right;
        } else if (n->val > val) {
            link = &parent->left;
        } else {
            if (old_aux) *old_aux = n->aux;
            return 0;
        }
    }
    // Reached only for a new value; a duplicate leaves the reserved node in place.
    ulist_node *node = list->prealloc;
    if (node)
        list->prealloc = nullptr;
    else
        node = static_cast<ulist_node *>(malloc(sizeof *node));
    if (!node) return -12;
    node->val = val;
    node->aux = aux;
    rbtree_link_node(&node->rb_node, parent, link);
    rbtree_insert_rebalance(&node->rb_node, &list->root);
    list_add_tail(&node->list, &list->nodes);
    list->nnodes++;
    return 1;
}

int ulist_insert(ulist *list, uint64_t val, uint64_t aux) { return ulist_insert_merge(list, val, aux, nullptr); }

int ulist_remove(ulist *list, uint64_t val, uint64_t aux) {
    rbtree_node *n = list->root.node;
    while (n) {
        ulist_node *u = rbtree_entry(n, ulist_node, rb_node);
        if (u->val < val) {
            n = n->right;
        } else if (u->val > val) {
            n = n->left;
        } else {
            // With (5, 1) stored, removing (5, 2) returns 1 and changes nothing.
            if (u->aux != aux) return 1;
            if (list->nnodes == 0)
                lib_bug_on_fail("ulist->nnodes == 0", src_ulist, "ulist_rbtree_erase", 93, 1);
            rbtree_erase(&u->rb_node, &list->root);
            list_del_init(&u->list);
            free(u);
            list->nnodes--;
            return 0;
        }
    }
    return 1;
}

// At the end cur stays on the last node, so a value appended later is still returned. That node
// must not be freed between calls, because its next link is read.
ulist_node *ulist_iter_next(ulist *list, ulist_iterator *iter) {
    if (list_empty(&list->nodes)) return nullptr;
    list_link *next = iter->cur ? iter->cur->next : list->nodes.next;
    if (next == &list->nodes) return nullptr;
    iter->cur = next;
    return list_entry(next, ulist_node, list);
}

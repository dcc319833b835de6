// The ordered dictionary: insertion with the red-black repair, lookups that
// find the first of equal keys, in-order neighbours and the post-order
// release. The sentinel stands for every missing child, which keeps the
// rotations and the repair free of null tests.
#include "dict.h"

#include <cstdlib>

// Keeps caller-keyed nodes in a balanced binary tree whose root hangs off the left link of a
// sentinel embedded in the dictionary. Insertion descends by the comparison, links a red node and
// then recolours or rotates until the red-black rules hold again; lookups and neighbour steps rely
// on the order this leaves. dict_init must run first, because the sentinel's links point into the
// dictionary itself, which therefore cannot be moved by a plain copy.
static dict_node *nil(ordered_dict *dict) { return &dict->nilnode; }
static dict_node *root(ordered_dict *dict) { return dict->nilnode.left; }

static dict_node *default_alloc(void *) { return static_cast<dict_node *>(malloc(sizeof(dict_node))); }
static void default_free(dict_node *node, void *) { free(node); }

ordered_dict *dict_init(ordered_dict *dict, uint64_t maxcount, dict_comp_t compare) {
    dict->compare = compare;
    dict->allocnode = default_alloc;
    dict->freenode = default_free;
    dict->context = nullptr;
    dict->nodecount = 0;
    dict->maxcount = maxcount;
    // Pointing the sentinel at itself makes the tree empty. Its black colour ends the repair loop
    // above the root and lets a missing uncle count as black.
    dict->nilnode.left = dict->nilnode.right = dict->nilnode.parent = &dict->nilnode;
    dict->nilnode.color = DICT_BLACK;
    dict->nilnode.key = nullptr;
    dict->nilnode.data = nullptr;
    dict->dupes = 0;
    return dict;
}

// Release uses whatever `freenode` is set at that time, so set the pair before any node is
// allocated. Each null is replaced separately, so a custom allocator with a null releaser has its
// nodes passed to free.
void dict_set_allocator(ordered_dict *dict, dict_node_alloc_t al, dict_node_free_t fr, void *context) {
    dict->allocnode = al ? al : default_alloc;
    dict->freenode = fr ? fr : default_free;
    dict->context = context;
}

// This changes lookup only: insertion accepts an equal key either way, so a caller wanting unique
// keys looks the key up first.
void dict_allow_duplicates(ordered_dict *dict) { dict->dupes = 1; }

dict_node *dict_lookup(ordered_dict *dict, const void *key) {
    dict_node *node = root(dict), *null = nil(dict);
    while (node != null) {
        int result = dict->compare(key, node->key);
        if (result < 0) {
            node = node->left;
        } else if (result > 0) {
            node = node->right;
        } else {
            if (!dict->dupes) return node;
            // The leftmost equal node: equal keys were inserted to the right
            // of those before them.
            dict_node *saved;
            // From an equal node, go left, then right past smaller keys until another equal node
            // or the sentinel. With three equal keys a, b, c inserted in turn, b is the root: the
            // search saves b, then a, finds nothing further left and returns a.
            do {
                saved = node;
                node = node->left;
                while (node != null && dict->compare(key, node->key)) node = node->right;
            } while (node != null);
            return saved;
        }
    }
    return nullptr;
}

// `lower` takes the place of `upper`, and the subtree between them in order changes sides, so
// in-order traversal is unchanged. `upper->right` must be a real node. `lowleft` may be the
// sentinel, whose parent link is then overwritten; nothing depends on that link.
static void rotate_left(dict_node *upper) {
    dict_node *lower = upper->right;
    dict_node *lowleft = lower->left;
    upper->right = lowleft;
    lowleft->parent = upper;
    lower->parent = upper->parent;
    dict_node *upparent = upper->parent;
    // The sentinel's left child is the root, so an upper node that is the
    // root is its parent's left child as well.
    if (upper == upparent->left) upparent->left = lower;
    else upparent->right = lower;
    lower->left = upper;
    upper->parent = lower;
}

static void rotate_right(dict_node *upper) {
    dict_node *lower = upper->left;
    dict_node *lowright = lower->right;
    upper->left = lowright;
    lowright->parent = upper;
    lower->parent = upper->parent;
    dict_node *upparent = upper->parent;
    // The sentinel's right link is the sentinel itself, so a root `upper` falls to the else branch
    // and the root link is updated.
    if (upper == upparent->right) upparent->right = lower;
    else upparent->left = lower;
    lower->right = upper;
    upper->parent = lower;
}

// The key pointer is stored, not copied, so the key must stay alive and keep its order while the
// node is linked. `maxcount` is not consulted here; a caller that needs the limit tests
// dict_is_full first.
void dict_insert(ordered_dict *dict, dict_node *node, const void *key) {
    dict_node *where = root(dict), *parent = nil(dict), *null = nil(dict);
    // Starting at -1 sends the first node of an empty tree to the sentinel's left link, which
    // makes it the root.
    int result = -1;
    node->key = key;
    while (where != null) {
        parent = where;
        result = dict->compare(key, where->key);
        where = result < 0 ? where->left : where->right;
    }
    if (result < 0) parent->left = node;
    else parent->right = node;
    node->parent = parent;
    node->left = node->right = null;
    dict->nodecount++;

    node->color = DICT_RED;
    // A red node leaves the black count of every path unchanged, so only a red parent can break
    // the rules. The root is black on entry, so a red parent has a real grandparent.
    while (parent->color == DICT_RED) {
        dict_node *grandpa = parent->parent;
        if (parent == grandpa->left) {
            dict_node *uncle = grandpa->right;
            if (uncle->color == DICT_RED) {
                // With a red uncle, the blackness moves down from the grandparent. That keeps path
                // counts equal but may leave the grandparent red under a red parent, so the loop
                // resumes there.
                parent->color = DICT_BLACK;
                uncle->color = DICT_BLACK;
                grandpa->color = DICT_RED;
                node = grandpa;
                parent = grandpa->parent;
            } else {
                // An inner child is first turned into an outer one, or the next rotation would
                // only move the red pair across. Inserting 10, 5, 7: rotating 5 left puts 7 above
                // it, then rotating 10 right leaves black 7 over red 5 and 10.
                if (node == parent->right) {
                    rotate_left(parent);
                    parent = node;
                }
                parent->color = DICT_BLACK;
                grandpa->color = DICT_RED;
                rotate_right(grandpa);
                break;
            }
        } else {
            // The mirror case: inserting 10, 20, 30 rotates 10 left and leaves black 20 over red
            // 10 and 30.
            dict_node *uncle = grandpa->left;
            if (uncle->color == DICT_RED) {
                parent->color = DICT_BLACK;
                uncle->color = DICT_BLACK;
                grandpa->color = DICT_RED;
                node = grandpa;
                parent = grandpa->parent;
            } else {
                if (node == parent->left) {
                    rotate_right(parent);
                    parent = node;
                }
                parent->color = DICT_BLACK;
                grandpa->color = DICT_RED;
                rotate_left(grandpa);
                break;
            }
        }
    }
    // The root is red after a first insertion or when recolouring reached it; blackening it adds
    // one to every path alike.
    root(dict)->color = DICT_BLACK;
}

int dict_alloc_insert(ordered_dict *dict, const void *key, void *data) {
    dict_node *node = dict->allocnode(dict->context);
    if (!node) return 0;
    dict_node_init(node, data);
    dict_insert(dict, node, key);
    return 1;
}

dict_node *dict_first(ordered_dict *dict) {
    dict_node *null = nil(dict), *node = root(dict), *left;
    if (node == null) return nullptr;
    while ((left = node->left) != null) node = left;
    return node;
}

dict_node *dict_last(ordered_dict *dict) {
    dict_node *null = nil(dict), *node = root(dict), *right;
    if (node == null) return nullptr;
    while ((right = node->right) != null) node = right;
    return node;
}

// The successor is the leftmost node of the right subtree, or else the first ancestor reached from
// its left side. `node` must be linked, since dict_node_init leaves null links rather than the
// sentinel.
dict_node *dict_next(ordered_dict *dict, dict_node *node) {
    dict_node *null = nil(dict);
    if (node->right != null) {
        node = node->right;
        while (node->left != null) node = node->left;
        return node;
    }
    dict_node *parent = node->parent;
    while (parent != null && node == parent->right) {
        node = parent;
        parent = node->parent;
    }
    return parent == null ? nullptr : parent;
}

dict_node *dict_prev(ordered_dict *dict, dict_node *node) {
    dict_node *null = nil(dict);
    if (node->left != null) {
        node = node->left;
        while (node->right != null) node = node->right;
        return node;
    }
    dict_node *parent = node->parent;
    while (parent != null && node == parent->left) {
        node = parent;
        parent = node->parent;
    }
    return parent == null ? nullptr : parent;
}

// Children go first because the releaser may destroy the node that holds their links. Tree balance
// keeps the recursion depth logarithmic.
static void free_subtree(ordered_dict *dict, dict_node *node, dict_node *null) {
    if (node == null) return;
    free_subtree(dict, node->left, null);
    free_subtree(dict, node->right, null);
    dict->freenode(node, dict->context);
}

// Only nodes go to the releaser, and the default one leaves keys and data to their owner.
// Comparison, allocator and duplicate setting stay, so the dictionary can be filled again.
void dict_free_nodes(ordered_dict *dict) {
    dict_node *null = nil(dict);
    free_subtree(dict, root(dict), null);
    dict->nodecount = 0;
    dict->nilnode.left = dict->nilnode.right = null;
}

// Compares node addresses, not keys, and may visit the whole tree, so its cost grows with the node
// count.
static int subtree_contains(dict_node *tree, dict_node *node, dict_node *null) {
    if (tree == null) return 0;
    return tree == node || subtree_contains(tree->left, node, null) || subtree_contains(tree->right, node, null);
}

int dict_contains(ordered_dict *dict, dict_node *node) { return subtree_contains(root(dict), node, nil(dict)); }

uint64_t dict_count(const ordered_dict *dict) { return dict->nodecount; }
int dict_is_empty(const ordered_dict *dict) { return dict->nodecount == 0; }
int dict_is_full(const ordered_dict *dict) { return dict->nodecount == dict->maxcount; }

// The node comes from malloc whatever allocator is set; if it is inserted, the dictionary's
// releaser must accept such memory.
dict_node *dict_node_create(void *data) {
    auto *node = static_cast<dict_node *>(malloc(sizeof(dict_node)));
    if (node) dict_node_init(node, data);
    return node;
}

// Key and colour stay unset until dict_insert fills them in.
dict_node *dict_node_init(dict_node *node, void *data) {
    node->data = data;
    node->parent = node->left = node->right = nullptr;
    return node;
}

void dict_node_destroy(dict_node *node) { free(node); }
void *dict_node_data(const dict_node *node) { return node->data; }
const void *dict_node_key(const dict_node *node) { return node->key; }

// Range bitmap over the AVL tree of 64-bit ranges (see range_bitmap.h).
// Every operation but the empty test holds the bitmap's lock throughout;
// iteration callbacks run with it held.
#include "range_bitmap.h"

#include <cerrno>
#include <cstdlib>

namespace {

range_bitmap_node *rnode(avl_node *n) { return reinterpret_cast<range_bitmap_node *>(n); }

uint64_t node_start(avl_node *n) { return rnode(n)->start; }
uint64_t node_end(avl_node *n) { return rnode(n)->start + rnode(n)->length; }

const avl_operations range_ops = {node_start, node_end};

// A range's end, or false when it is empty or runs past 2^64 - 1.
bool range_end(uint64_t start, uint64_t length, uint64_t *end) {
    if (length == 0) return false;
    *end = start + length;
    return *end > start;
}

int insert_range(avl_tree *tree, uint64_t start, uint64_t length) {
    range_bitmap_node *n = static_cast<range_bitmap_node *>(malloc(sizeof(range_bitmap_node)));
    if (!n) return -ENOMEM;
    n->start = start;
    n->length = length;
    if (!avl_insert(tree, &n->node)) {
        free(n);
        return -EEXIST;
    }
    return 0;
}

void delete_range(avl_tree *tree, avl_node *n) {
    avl_delete(tree, n);
    free(rnode(n));
}

int set_locked(avl_tree *tree, uint64_t start, uint64_t end) {
    // Ranges that only touch the new one are merged too.
    avl_node *first, *last;
    avl_find_ranges(tree, start ? start - 1 : 0, end == UINT64_MAX ? end : end + 1, &first, &last);
    if (!first) return insert_range(tree, start, end - start);
    avl_node *stop = last->avl_nextino;
    for (avl_node *n = first; n != stop; n = n->avl_nextino)
        if (node_start(n) <= start && node_end(n) >= end) return 0;
    uint64_t new_start = start, new_end = end;
    for (avl_node *n = first, *next; n != stop; n = next) {
        next = n->avl_nextino;
        if (node_start(n) < new_start) new_start = node_start(n);
        if (node_end(n) > new_end) new_end = node_end(n);
        delete_range(tree, n);
    }
    return insert_range(tree, new_start, new_end - new_start);
}

int clear_locked(avl_tree *tree, uint64_t start, uint64_t end) {
    avl_node *first, *last;
    avl_find_ranges(tree, start, end, &first, &last);
    if (!first) return 0;
    avl_node *stop = last->avl_nextino;
    for (avl_node *n = first, *next; n != stop; n = next) {
        next = n->avl_nextino;
        range_bitmap_node *r = rnode(n);
        uint64_t ns = r->start, ne = node_end(n);
        if (ns >= start && ne <= end) {
            delete_range(tree, n);
        } else if (ns < start && ne <= end) {
            r->length = start - ns;
        } else if (ns >= start) {
            // Moving the start right keeps the node before its successor.
            r->start = end;
            r->length = ne - end;
        } else {
            r->length = start - ns;
            return insert_range(tree, end, ne - end);
        }
    }
    return 0;
}

}  // namespace

int range_bitmap_alloc(range_bitmap **bmapp) {
    range_bitmap *bmap = static_cast<range_bitmap *>(malloc(sizeof(range_bitmap)));
    if (!bmap) return -ENOMEM;
    bmap->tree = static_cast<avl_tree *>(malloc(sizeof(avl_tree)));
    if (!bmap->tree) {
        free(bmap);
        return -ENOMEM;
    }
    avl_init_tree(bmap->tree, &range_ops);
    int error = pthread_mutex_init(&bmap->lock, nullptr);
    if (error) {
        free(bmap->tree);
        free(bmap);
        return -error;
    }
    *bmapp = bmap;
    return 0;
}

void range_bitmap_free(range_bitmap **bmapp) {
    range_bitmap *bmap = *bmapp;
    if (!bmap) return;
    for (avl_node *n = bmap->tree->avl_firstino, *next; n; n = next) {
        next = n->avl_nextino;
        free(rnode(n));
    }
    pthread_mutex_destroy(&bmap->lock);
    free(bmap->tree);
    free(bmap);
    *bmapp = nullptr;
}

int range_bitmap_set(range_bitmap *bmap, uint64_t start, uint64_t length) {
    uint64_t end;
    if (!range_end(start, length, &end)) return length ? -EINVAL : 0;
    pthread_mutex_lock(&bmap->lock);
    int error = set_locked(bmap->tree, start, end);
    pthread_mutex_unlock(&bmap->lock);
    return error;
}

int range_bitmap_clear(range_bitmap *bmap, uint64_t start, uint64_t length) {
    uint64_t end;
    if (!range_end(start, length, &end)) return length ? -EINVAL : 0;
    pthread_mutex_lock(&bmap->lock);
    int error = clear_locked(bmap->tree, start, end);
    pthread_mutex_unlock(&bmap->lock);
    return error;
}

bool range_bitmap_test(range_bitmap *bmap, uint64_t start, uint64_t length) {
    uint64_t end;
    if (!range_end(start, length, &end)) return false;
    pthread_mutex_lock(&bmap->lock);
    avl_node *first, *last;
    avl_find_ranges(bmap->tree, start, end, &first, &last);
    pthread_mutex_unlock(&bmap->lock);
    return first && last;
}

bool range_bitmap_empty(range_bitmap *bmap) { return bmap->tree->avl_firstino == nullptr; }

int range_bitmap_iterate(range_bitmap *bmap, range_bitmap_fn fn, void *arg) {
    int error = 0;
    pthread_mutex_lock(&bmap->lock);
    for (avl_node *n = bmap->tree->avl_firstino; n && !error; n = n->avl_nextino)
        error = fn(rnode(n)->start, rnode(n)->length, arg);
    pthread_mutex_unlock(&bmap->lock);
    return error;
}

int range_bitmap_iterate_range(range_bitmap *bmap, uint64_t start, uint64_t length, range_bitmap_fn fn,
                               void *arg) {
    uint64_t end;
    if (!range_end(start, length, &end)) return length ? -EINVAL : 0;
    int error = 0;
    pthread_mutex_lock(&bmap->lock);
    avl_node *first, *last;
    avl_find_ranges(bmap->tree, start, end, &first, &last);
    if (first) {
        avl_node *stop = last->avl_nextino;
        for (avl_node *n = first; n != stop && !error; n = n->avl_nextino)
            error = fn(rnode(n)->start, rnode(n)->length, arg);
    }
    pthread_mutex_unlock(&bmap->lock);
    return error;
}

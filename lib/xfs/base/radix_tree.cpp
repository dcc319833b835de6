// Radix tree of 64-way nodes: insertion grows the tree from the top, lookups
// walk one node per level, deletion frees empty nodes and shrinks a top node
// that only holds slot 0. No locking: the library inserts at mount and
// deletes at unmount, when no lookup runs.
#include "radix_tree.h"

#include <cerrno>
#include <cstdlib>

static uint64_t height_to_maxindex[radix_tree_max_height + 1];

void radix_tree_init() {
    height_to_maxindex[0] = 0;
    for (int h = 1; h < radix_tree_max_height; h++)
        height_to_maxindex[h] = (uint64_t(1) << (radix_tree_map_shift * h)) - 1;
    height_to_maxindex[radix_tree_max_height] = ~uint64_t(0);
}

uint64_t radix_tree_maxindex(uint32_t height) {
    return height <= radix_tree_max_height ? height_to_maxindex[height] : ~uint64_t(0);
}

static radix_tree_node *node_alloc() {
    return static_cast<radix_tree_node *>(calloc(1, sizeof(radix_tree_node)));
}

static unsigned slot_of(uint64_t index, uint32_t level) {
    uint32_t shift = radix_tree_map_shift * level;
    return shift >= 64 ? 0 : unsigned((index >> shift) & (radix_tree_map_size - 1));
}

static bool tag_get(const radix_tree_node *n, int tag, unsigned slot) {
    return (n->tags[tag] >> slot) & 1;
}
static void tag_put(radix_tree_node *n, int tag, unsigned slot, bool on) {
    if (on)
        n->tags[tag] |= uint64_t(1) << slot;
    else
        n->tags[tag] &= ~(uint64_t(1) << slot);
}

static int extend(radix_tree_root *root, uint64_t index) {
    uint32_t height = root->height + 1;
    while (index > radix_tree_maxindex(height)) height++;
    if (!root->rnode) {
        root->height = height;
        return 0;
    }
    bool had[radix_tree_max_tags];
    for (int t = 0; t < radix_tree_max_tags; t++) had[t] = root->rnode->tags[t] != 0;
    while (root->height < height) {
        radix_tree_node *n = node_alloc();
        if (!n) return -ENOMEM;
        n->slots[0] = root->rnode;
        n->count = 1;
        for (int t = 0; t < radix_tree_max_tags; t++)
            if (had[t]) tag_put(n, t, 0, true);
        root->rnode = n;
        root->height++;
    }
    return 0;
}

int radix_tree_insert(radix_tree_root *root, uint64_t index, void *item) {
    if ((index == 0 && !root->rnode) || index > radix_tree_maxindex(root->height)) {
        int err = extend(root, index);
        if (err) return err;
    }
    radix_tree_node *node = nullptr;
    void **slotp = reinterpret_cast<void **>(&root->rnode);
    for (uint32_t level = root->height; level > 0; level--) {
        if (!*slotp) {
            radix_tree_node *n = node_alloc();
            if (!n) return -ENOMEM;
            *slotp = n;
            if (node) node->count++;
        }
        node = static_cast<radix_tree_node *>(*slotp);
        slotp = &node->slots[slot_of(index, level - 1)];
    }
    if (*slotp) return -EEXIST;
    *slotp = item;
    if (node) node->count++;
    return 0;
}

void **radix_tree_lookup_slot(radix_tree_root *root, uint64_t index) {
    if (root->height == 0 || index > radix_tree_maxindex(root->height)) return nullptr;
    radix_tree_node *node = root->rnode;
    for (uint32_t level = root->height; level > 1; level--) {
        if (!node) return nullptr;
        node = static_cast<radix_tree_node *>(node->slots[slot_of(index, level - 1)]);
    }
    if (!node) return nullptr;
    return &node->slots[slot_of(index, 0)];
}

void *radix_tree_lookup(radix_tree_root *root, uint64_t index) {
    void **slot = radix_tree_lookup_slot(root, index);
    return slot ? *slot : nullptr;
}

struct radix_path {
    radix_tree_node *node;
    unsigned slot;
};

// Records the nodes on the index's path, top first; returns the level count
// or 0 when a node is missing or the index is beyond the tree.
static uint32_t walk_path(radix_tree_root *root, uint64_t index, radix_path *path) {
    if (root->height == 0 || index > radix_tree_maxindex(root->height)) return 0;
    radix_tree_node *node = root->rnode;
    for (uint32_t i = 0; i < root->height; i++) {
        if (!node) return 0;
        unsigned s = slot_of(index, root->height - 1 - i);
        path[i] = {node, s};
        if (i + 1 < root->height) node = static_cast<radix_tree_node *>(node->slots[s]);
    }
    return root->height;
}

// Clears a tag bit from the bottom up, stopping at the first node that still
// carries another bit of the tag.
static void clear_tag_upwards(radix_path *path, uint32_t levels, int tag) {
    for (int i = int(levels) - 1; i >= 0; i--) {
        tag_put(path[i].node, tag, path[i].slot, false);
        if (path[i].node->tags[tag]) break;
    }
}

void *radix_tree_delete(radix_tree_root *root, uint64_t index) {
    radix_path path[radix_tree_max_height + 1];
    uint32_t levels = walk_path(root, index, path);
    if (!levels) return nullptr;
    radix_path &bottom = path[levels - 1];
    void *item = bottom.node->slots[bottom.slot];
    if (!item) return nullptr;
    for (int t = 0; t < radix_tree_max_tags; t++)
        if (tag_get(bottom.node, t, bottom.slot)) clear_tag_upwards(path, levels, t);
    int i = int(levels) - 1;
    for (; i >= 0; i--) {
        radix_tree_node *n = path[i].node;
        n->slots[path[i].slot] = nullptr;
        n->count--;
        if (n->count) break;
        free(n);
        if (i == 0) {
            root->rnode = nullptr;
            root->height = 0;
            return item;
        }
    }
    if (i == 0) {
        while (root->height > 1 && root->rnode->count == 1 && root->rnode->slots[0]) {
            radix_tree_node *old = root->rnode;
            root->rnode = static_cast<radix_tree_node *>(old->slots[0]);
            root->height--;
            free(old);
        }
    }
    return item;
}

void *radix_tree_first(radix_tree_root *root, uint64_t *index) {
    *index = 0;
    radix_tree_node *node = root->rnode;
    if (!node || root->height == 0) return nullptr;
    uint64_t idx = 0;
    for (uint32_t level = root->height; level > 0; level--) {
        unsigned s = 0;
        while (s < radix_tree_map_size && !node->slots[s]) s++;
        if (s == radix_tree_map_size) return nullptr;
        idx = (idx << radix_tree_map_shift) | s;
        if (level == 1) {
            *index = idx;
            return node->slots[s];
        }
        node = static_cast<radix_tree_node *>(node->slots[s]);
    }
    return nullptr;
}

void *radix_tree_tag_set(radix_tree_root *root, uint64_t index, int tag) {
    radix_path path[radix_tree_max_height + 1];
    uint32_t levels = walk_path(root, index, path);
    if (!levels) return nullptr;
    for (uint32_t i = 0; i < levels; i++) tag_put(path[i].node, tag, path[i].slot, true);
    return path[levels - 1].node->slots[path[levels - 1].slot];
}

void *radix_tree_tag_clear(radix_tree_root *root, uint64_t index, int tag) {
    radix_path path[radix_tree_max_height + 1];
    uint32_t levels = walk_path(root, index, path);
    if (!levels) return nullptr;
    void *item = path[levels - 1].node->slots[path[levels - 1].slot];
    if (!item) return nullptr;
    clear_tag_upwards(path, levels, tag);
    return item;
}

int radix_tree_tag_test(radix_tree_root *root, uint64_t index, int tag) {
    radix_path path[radix_tree_max_height + 1];
    uint32_t levels = walk_path(root, index, path);
    if (!levels) return 0;
    for (uint32_t i = 0; i < levels; i++)
        if (!tag_get(path[i].node, tag, path[i].slot)) return 0;
    return 1;
}

bool radix_tree_tagged(radix_tree_root *root, int tag) {
    return root->rnode && root->rnode->tags[tag] != 0;
}

// One leaf scan from `index`: stores items of one bottom node (from the
// index's slot on) and reports the index after the last slot looked at.
// *wrapped is set when the index ran past the end of the index space.
static unsigned leaf_scan(radix_tree_root *root, void **results, uint64_t index, unsigned max,
                          int tag, uint64_t *next, bool *wrapped) {
    *wrapped = false;
    radix_tree_node *node = root->rnode;
    for (uint32_t level = root->height; level > 1; level--) {
        unsigned s = slot_of(index, level - 1);
        uint32_t shift = radix_tree_map_shift * (level - 1);
        uint64_t span = shift >= 64 ? 0 : uint64_t(1) << shift;
        while (!node->slots[s] || (tag >= 0 && !tag_get(node, tag, s))) {
            uint64_t rounded = (index & ~(span - 1)) + span;
            if (rounded == 0 || span == 0) {
                *wrapped = true;
                *next = 0;
                return 0;
            }
            index = rounded;
            s++;
            if (s == radix_tree_map_size) {
                *next = index;
                return 0;
            }
        }
        node = static_cast<radix_tree_node *>(node->slots[s]);
    }
    unsigned n = 0;
    unsigned s = slot_of(index, 0);
    for (; s < radix_tree_map_size; s++, index++) {
        if (!node->slots[s] || (tag >= 0 && !tag_get(node, tag, s))) continue;
        results[n++] = node->slots[s];
        if (n == max) {
            index++;
            break;
        }
    }
    if (index == 0) *wrapped = true;
    *next = index;
    return n;
}

static unsigned gang_lookup(radix_tree_root *root, void **results, uint64_t first,
                            uint64_t bound, bool bounded, unsigned max, int tag) {
    if (!root->rnode || root->height == 0) return 0;
    uint64_t maxindex = radix_tree_maxindex(root->height);
    uint64_t index = first;
    unsigned count = 0;
    while (count < max && index <= maxindex && (!bounded || index < bound)) {
        uint64_t next;
        bool wrapped;
        count += leaf_scan(root, results + count, index, max - count, tag, &next, &wrapped);
        if (wrapped || next == 0) break;
        index = next;
    }
    return count;
}

unsigned radix_tree_gang_lookup(radix_tree_root *root, void **results, uint64_t first,
                                unsigned max) {
    return gang_lookup(root, results, first, 0, false, max, -1);
}

unsigned radix_tree_gang_lookup_range(radix_tree_root *root, void **results, uint64_t first,
                                      uint64_t bound, unsigned max) {
    return gang_lookup(root, results, first, bound, true, max, -1);
}

unsigned radix_tree_gang_lookup_tag(radix_tree_root *root, void **results, uint64_t first,
                                    unsigned max, int tag) {
    if (!root->rnode || !(root->rnode->tags[tag])) return 0;
    return gang_lookup(root, results, first, 0, false, max, tag);
}

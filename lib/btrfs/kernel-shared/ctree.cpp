// Key order, search paths and leaf space accounting shared by all tree code.
#include "ctree.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "../base/endian.h"
#include "../base/messages.h"
#include "accessors.h"
#include "extent_io.h"
#include "messages.h"

// Converts keys between their packed on-disk bytes and memory, orders them, manages the life of a
// search path and measures how full a leaf is. A stored key is unpacked before it is compared, so
// both forms share one order. A path starts zeroed, gives back its blocks on release and can then
// be filled again or freed. The leaf figures rest on one 64-bit sum that is clamped to an int at
// the end.
uint64_t disk_key_objectid(const disk_key *k) { return get_le64(k->bytes); }
uint8_t disk_key_type(const disk_key *k) { return k->bytes[8]; }
uint64_t disk_key_offset(const disk_key *k) { return get_le64(k->bytes + 9); }

void disk_key_to_cpu(tree_key *cpu, const disk_key *disk) {
    cpu->objectid = get_le64(disk->bytes);
    cpu->type = disk->bytes[8];
    cpu->offset = get_le64(disk->bytes + 9);
}

void cpu_key_to_disk(disk_key *disk, const tree_key *cpu) {
    put_le64(disk->bytes, cpu->objectid);
    disk->bytes[8] = cpu->type;
    put_le64(disk->bytes + 9, cpu->offset);
}

int btrfs_comp_cpu_keys(const tree_key *a, const tree_key *b) {
    if (a->objectid != b->objectid) return a->objectid > b->objectid ? 1 : -1;
    if (a->type != b->type) return a->type > b->type ? 1 : -1;
    if (a->offset != b->offset) return a->offset > b->offset ? 1 : -1;
    return 0;
}

int btrfs_comp_keys(const disk_key *disk, const tree_key *key) {
    tree_key k;
    disk_key_to_cpu(&k, disk);
    return btrfs_comp_cpu_keys(&k, key);
}

tree_path *btrfs_path_alloc() { return static_cast<tree_path *>(calloc(1, sizeof(tree_path))); }

// Drops the block reference held at each level and then zeroes the whole path. Options such as
// lowest_level and skip_checks go with it, so a caller that reuses the path must set them again.
void btrfs_path_release(tree_path *path) {
    for (int i = 0; i < btrfs_max_level; i++) {
        path->slots[i] = 0;
        if (!path->nodes[i]) continue;
        if (path->lock_states[i]) {
            if (path->lock_states[i] > 2)
                lib_bug_on_fail("1", src_locking, "btrfs_tree_unlock_rw", 209, 1);
            path->lock_states[i] = 0;
        }
        put_extent_buffer(path->nodes[i]);
        path->nodes[i] = nullptr;
    }
    memset(path, 0, sizeof *path);
}

void btrfs_path_free(tree_path *path) {
    if (!path) return;
    btrfs_path_release(path);
    free(path);
}

// Climbs from the leaf to the first level with a slot after the current one. In a leaf of 10 items
// at slot 9 there is none, so the parent's key at its slot + 1 is the answer. A null node ends the
// climb with 1.
int path_next_key(const tree_path *path, tree_key *key) {
    for (int level = 0; level < btrfs_max_level && path->nodes[level]; level++) {
        const extent_buffer *eb = path->nodes[level];
        int slot = path->slots[level] + 1;
        if (slot >= int(btrfs_header_nritems(eb))) continue;
        if (level == 0)
            btrfs_item_key_to_cpu(eb, key, slot);
        else
            btrfs_node_key_to_cpu(eb, key, slot);
        return 0;
    }
    return 1;
}

// Offsets and sizes come from the block: a damaged leaf can hold any 32-bit
// values, so sums are taken in 64 bits and only the result is brought into
// the range of an int.
static int clamp_to_int(int64_t v) { return v > INT_MAX ? INT_MAX : v < INT_MIN ? INT_MIN : int(v); }

// Item data is packed from the end of the leaf downwards, so the first item ends highest and the
// last begins lowest. Two items at offsets 900 (size 100) and 850 (size 50) use 900 + 100 - 850 =
// 150 bytes of data plus 2 * 25 of headers, 200 in all.
static int64_t space_used(const extent_buffer *leaf, int64_t start, int64_t nr) {
    if (nr <= 0) return 0;
    int64_t nritems = btrfs_header_nritems(leaf);
    int64_t end = (start + nr < nritems ? start + nr : nritems) - 1;
    int64_t data_len = int64_t(btrfs_item_offset(leaf, int(start))) + btrfs_item_size(leaf, int(start)) -
                       int64_t(btrfs_item_offset(leaf, int(end)));
    return data_len + int64_t(btrfs_item_bytes) * nr;
}

int leaf_space_used(const extent_buffer *leaf, int start, int nr) {
    int64_t data_len = space_used(leaf, start, nr);
    if (data_len < 0) lib_warn_on_fail("data_len < 0", src_ctree, __func__, 1869);
    return clamp_to_int(data_len);
}

int btrfs_leaf_free_space(const extent_buffer *leaf) {
    int64_t nritems = btrfs_header_nritems(leaf);
    int64_t used = space_used(leaf, 0, nritems);
    int ret = clamp_to_int(int64_t(btrfs_leaf_data_size(leaf->len)) - used);
    if (ret < 0)
        fprintf(stderr, "leaf free space ret %d, leaf data size %u, used %d nritems %lld\n", ret,
                btrfs_leaf_data_size(leaf->len), clamp_to_int(used), (long long)nritems);
    return ret;
}

uint32_t leaf_data_end(const extent_buffer *leaf) {
    uint32_t nr = btrfs_header_nritems(leaf);
    if (nr == 0) return btrfs_leaf_data_size(leaf->len);
    return btrfs_item_offset(leaf, int(nr - 1));
}

// Directory entry names (see dir-names.h). The kernel's own checks stop at
// the length; a "/" inside a name, an empty name or "." and ".." pass them
// but make the directory unreadable, so they are refused here.
#include "dir-names.h"

#include <cstdint>
#include <cstring>

#include "../base/messages.h"
#include "accessors.h"
#include "ctree.h"
#include "extent_io.h"

constexpr size_t name_max = 255;

int btrfs_check_dir_name(const char *name, size_t len) {
    if (len > name_max) return -36;
    if (len == 0 || memchr(name, '/', len) || memchr(name, '\0', len)) return -22;
    if ((len == 1 && name[0] == '.') || (len == 2 && name[0] == '.' && name[1] == '.')) return -22;
    return 0;
}

namespace {

// Directory item entries: location key 17, transid 8, data length 2, name
// length 2, type 1, then the name. Inode references: index 8, name length
// 2, name; extended ones: parent 8, index 8, name length 2, name.
struct name_layout {
    uint8_t type;
    unsigned long header;
    uint32_t name_len_at;
    uint32_t data_len_at;  // 0: no data after the name
};

constexpr name_layout layouts[] = {
    {btrfs_dir_item_key, 30, 27, 25},
    {btrfs_dir_index_key, 30, 27, 25},
    {btrfs_inode_ref_key, 10, 8, 0},
    {btrfs_inode_extref_key, 18, 16, 0},
};

void report(extent_buffer *leaf, int slot, const tree_key &key, const char *what, uint32_t len) {
    msg_error("leaf %llu slot %d key (%llu %u %llu): %s of %u bytes", (unsigned long long)leaf->start, slot,
              (unsigned long long)key.objectid, key.type, (unsigned long long)key.offset, what, len);
}

// A top directory refers to itself by the name "..".
bool self_reference(const tree_key &key, const char *name, uint32_t len) {
    return key.type == btrfs_inode_ref_key && key.objectid == key.offset && len == 2 && !memcmp(name, "..", 2);
}

bool bad_name(extent_buffer *leaf, int slot, const tree_key &key, unsigned long at, uint32_t len) {
    char name[name_max + 1];
    int ret = len > name_max ? -36 : 0;
    if (!ret) {
        copy_from_extent_buffer(leaf, name, at, len);
        ret = self_reference(key, name, len) ? 0 : btrfs_check_dir_name(name, len);
    }
    if (ret) report(leaf, slot, key, "invalid name", len);
    return ret != 0;
}

}  // namespace

int check_leaf_dir_names(extent_buffer *leaf) {
    uint32_t nritems = btrfs_header_nritems(leaf);
    for (uint32_t i = 0; i < nritems; i++) {
        int slot = int(i);
        tree_key key;
        btrfs_item_key_to_cpu(leaf, &key, slot);
        const name_layout *layout = nullptr;
        for (const name_layout &l : layouts)
            if (l.type == key.type) layout = &l;
        if (!layout) continue;
        unsigned long at = btrfs_item_ptr_offset(leaf, slot), end = at + btrfs_item_size(leaf, slot);
        while (at < end) {
            bool whole = end - at >= layout->header;
            uint32_t len = whole ? eb_get_u16(leaf, at, layout->name_len_at) : 0;
            uint32_t data = whole && layout->data_len_at ? eb_get_u16(leaf, at, layout->data_len_at) : 0;
            if (!whole || end - at - layout->header < uint64_t(len) + data) {
                report(leaf, slot, key, "entry crossing the item's end, name", len);
                return -117;
            }
            if (bad_name(leaf, slot, key, at + layout->header, len)) return -117;
            at += layout->header + len + data;
        }
    }
    return 0;
}

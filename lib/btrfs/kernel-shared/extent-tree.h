// Extent items and back references. Every allocated extent (data or tree
// block) has one extent item in the extent tree counting its references and
// one back reference per referrer, inline in the extent item or as a keyed
// item right after it. Dropping the last reference frees the extent: its
// range is pinned until the commit (or freed at once for a tree block that
// never reached the disk), added to the free space tree and taken off its
// block group's usage.
#pragma once

#include <cstdint>

struct btrfs_fs_handle;
struct btrfs_root_handle;
struct extent_buffer;
struct trans_handle;
struct tree_path;

// Extent item body: refs 0, generation 8, flags 16, then for a tree block
// under EXTENT_ITEM the 18-byte tree block info (first key, level).
constexpr uint32_t extent_item_size = 24;
constexpr uint32_t tree_block_info_size = 18;
constexpr uint64_t btrfs_extent_flag_data = 0x1;
constexpr uint64_t btrfs_extent_flag_tree_block = 0x2;
constexpr uint64_t btrfs_block_flag_full_backref = 0x100;

uint32_t inline_ref_size(uint8_t type);
// Largest extent item that may take another inline reference.
uint32_t max_extent_item_size(uint32_t nodesize);

// 0 with the path on the extent item and *ref_pos on the matching inline
// reference (byte position in the leaf); -2 with *ref_pos where a new one
// belongs; -11 when inserting and the reference must be keyed; -22, -5,
// -117 for a damaged item or, when inserting, a missing extent item (-2
// without inserting); or a search error.
int lookup_inline_extent_backref(trans_handle *trans, btrfs_root_handle *extent_root, tree_path *path,
                                 unsigned long *ref_pos, uint64_t bytenr, uint64_t num_bytes, uint64_t parent,
                                 uint64_t root_objectid, uint64_t owner, uint64_t offset, int insert);
int update_inline_extent_backref(tree_path *path, unsigned long ref_pos, int refs_to_mod);
// ref_pos 0: the keyed reference at the path's slot.
int drop_extent_backref(trans_handle *trans, btrfs_root_handle *extent_root, tree_path *path, unsigned long ref_pos,
                        int is_data);
int btrfs_inc_extent_ref(trans_handle *trans, uint64_t bytenr, uint64_t num_bytes, uint64_t parent,
                         uint64_t root_objectid, uint64_t owner, uint64_t offset);
int btrfs_free_extent(trans_handle *trans, uint64_t bytenr, uint64_t num_bytes, uint64_t parent, uint64_t root_objectid,
                      uint64_t owner, uint64_t offset);
int __free_extent(trans_handle *trans, uint64_t bytenr, uint64_t num_bytes, uint64_t parent, uint64_t root_objectid,
                  uint64_t owner, uint64_t offset);
int release_tree_block(trans_handle *trans, uint64_t root_objectid, extent_buffer *eb, uint64_t parent);
// 0, -5 when the item is missing, -12, -117 or a search error.
int btrfs_lookup_extent_info(trans_handle *trans, btrfs_fs_handle *fs, uint64_t bytenr, uint64_t level_or_len,
                             int metadata, uint64_t *refs, uint64_t *flags);
int btrfs_set_disk_extent_flags(trans_handle *trans, extent_buffer *eb, uint64_t flags);
int __btrfs_mod_ref(trans_handle *trans, btrfs_root_handle *root, extent_buffer *buf, int full_backref, int inc);
inline int add_refs_of_block(trans_handle *trans, btrfs_root_handle *root, extent_buffer *buf, int full_backref) {
    return __btrfs_mod_ref(trans, root, buf, full_backref, 1);
}
inline int drop_refs_of_block(trans_handle *trans, btrfs_root_handle *root, extent_buffer *buf, int full_backref) {
    return __btrfs_mod_ref(trans, root, buf, full_backref, 0);
}

// Names of the service interface.
inline int btrfs_block_refs_add(trans_handle *trans, btrfs_root_handle *root, extent_buffer *buf, int full_backref) {
    return add_refs_of_block(trans, root, buf, full_backref);
}
inline int btrfs_block_refs_drop(trans_handle *trans, btrfs_root_handle *root, extent_buffer *buf, int full_backref) {
    return drop_refs_of_block(trans, root, buf, full_backref);
}
inline int free_tree_block(trans_handle *trans, uint64_t root_objectid, extent_buffer *eb, uint64_t parent, int) {
    return release_tree_block(trans, root_objectid, eb, parent);
}

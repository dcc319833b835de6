// Root items: every tree but the root tree itself is found through a
// ROOT_ITEM (key type 132) in the root tree, which records its top block,
// level and generation. Items written by older software are 239 bytes; they
// are read into a zeroed 439-byte record, never past their end.
#pragma once

#include <cstdint>

struct btrfs_root_handle;
struct trans_handle;
struct tree_key;

constexpr uint32_t root_item_off_generation = 160;
constexpr uint32_t root_item_off_root_dirid = 168;
constexpr uint32_t root_item_off_bytenr = 176;
constexpr uint32_t root_item_off_byte_limit = 184;
constexpr uint32_t root_item_off_bytes_used = 192;
constexpr uint32_t root_item_off_last_snapshot = 200;
constexpr uint32_t root_item_off_flags = 208;
constexpr uint32_t root_item_off_refs = 216;
constexpr uint32_t root_item_off_drop_progress = 220;
constexpr uint32_t root_item_off_drop_level = 237;
constexpr uint32_t root_item_off_level = 238;
constexpr uint32_t root_item_off_generation_v2 = 239;
constexpr uint32_t root_item_off_uuid = 247;

// Finds the root item with the highest offset for the tree id: 0 with the
// item (zero-padded to 439 bytes) and its key, -2 when there is none.
int btrfs_find_last_root(btrfs_root_handle *tree_root, uint64_t objectid, uint8_t *item, tree_key *key);
// Copies the root item at a leaf slot into a zeroed 439-byte record.
void read_root_item(const struct extent_buffer *leaf, int slot, uint8_t *item);
uint64_t root_item_bytenr(const uint8_t *item);
uint64_t root_item_generation(const uint8_t *item);
uint8_t root_item_level(const uint8_t *item);
// 0 once the tree's subvolume is deleted (its drop may still be under way).
uint32_t root_item_refs(const uint8_t *item);

// Root reference item (key (tree, 156 or 144, other tree)): dirid 0,
// sequence 8, name length 16, name from 18.
constexpr uint32_t root_ref_off_dirid = 0;
constexpr uint32_t root_ref_off_sequence = 8;
constexpr uint32_t root_ref_off_name_len = 16;
constexpr uint32_t root_ref_size = 18;

// Rewrites an existing root item (a 239-byte one becomes 439 bytes); every
// failure aborts the transaction. generation_v2 follows generation.
int btrfs_write_root_item(trans_handle *trans, btrfs_root_handle *tree_root, const tree_key *key, uint8_t *item);
int btrfs_add_root_item(trans_handle *trans, btrfs_root_handle *tree_root, const tree_key *key, uint8_t *item);
// 0, -2 when the key is missing, or an error.
int btrfs_remove_root_item(trans_handle *trans, btrfs_root_handle *tree_root, const tree_key *key);
int btrfs_add_root_ref(trans_handle *trans, btrfs_root_handle *tree_root, uint64_t root_id, uint8_t type,
                       uint64_t ref_id, uint64_t dirid, uint64_t sequence, const char *name, uint16_t name_len);

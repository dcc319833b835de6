// Root items: every tree but the root tree itself is found through a
// ROOT_ITEM (key type 132) in the root tree, which records its top block,
// level and generation. Items written by older software are 239 bytes; they
// are read into a zeroed 439-byte record, never past their end.
#pragma once

#include <cstdint>

struct btrfs_root_handle;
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

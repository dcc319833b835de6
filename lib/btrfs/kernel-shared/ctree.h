// The vocabulary every Btrfs tree shares: object ids, key types, feature
// bits, the key and its order, the tree block layout (101-byte header,
// 25-byte leaf items whose data offsets count from byte 101, 33-byte node
// pointers), capacities and the search path. All on-disk integers are
// little-endian and read through the accessors of accessors.h.
#pragma once

#include <cstdint>

// Fixes the numbers and byte positions by which tree blocks are read and written, and declares the
// operations on keys, paths and leaf space. Small helpers turn a block size into a capacity and a
// slot into a byte position. The values are part of the disk format, so changing one makes
// existing filesystems unreadable. A tree_path ties the parts together: it holds a block and a
// slot per level, and next-key lookup reads it from the leaf upwards.
struct extent_buffer;

// Tree and object ids (negative ids are stored as u64).
constexpr uint64_t btrfs_dev_items_objectid = 1;
// Equal to btrfs_dev_items_objectid: an id has a meaning only together with the tree and the key
// field it stands in, so the value 1 alone does not tell which of the two is meant.
constexpr uint64_t btrfs_root_tree_objectid = 1;
constexpr uint64_t btrfs_extent_tree_objectid = 2;
constexpr uint64_t btrfs_chunk_tree_objectid = 3;
constexpr uint64_t btrfs_dev_tree_objectid = 4;
constexpr uint64_t btrfs_fs_tree_objectid = 5;
constexpr uint64_t btrfs_root_tree_dir_objectid = 6;
constexpr uint64_t btrfs_csum_tree_objectid = 7;
constexpr uint64_t btrfs_quota_tree_objectid = 8;
constexpr uint64_t btrfs_uuid_tree_objectid = 9;
constexpr uint64_t btrfs_free_space_tree_objectid = 10;
constexpr uint64_t btrfs_block_group_tree_objectid = 11;
constexpr uint64_t btrfs_raid_stripe_tree_objectid = 12;
constexpr uint64_t btrfs_remap_tree_objectid = 13;
// Keys compare as unsigned, so uint64_t(-4) is 0xFFFFFFFFFFFFFFFC and items with these ids sort
// behind those with ordinary ids.
constexpr uint64_t btrfs_balance_objectid = uint64_t(-4);
constexpr uint64_t btrfs_orphan_objectid = uint64_t(-5);
constexpr uint64_t btrfs_tree_log_objectid = uint64_t(-6);
constexpr uint64_t btrfs_tree_log_fixup_objectid = uint64_t(-7);
constexpr uint64_t btrfs_tree_reloc_objectid = uint64_t(-8);
constexpr uint64_t btrfs_data_reloc_tree_objectid = uint64_t(-9);
constexpr uint64_t btrfs_extent_csum_objectid = uint64_t(-10);
constexpr uint64_t btrfs_free_space_objectid = uint64_t(-11);
constexpr uint64_t btrfs_free_ino_objectid = uint64_t(-12);
constexpr uint64_t btrfs_first_free_objectid = 256;
// Ends the range of freely assigned ids. The 255 values above it, -255 to -1, are kept apart, and
// the special ids -4 to -12 lie among them.
constexpr uint64_t btrfs_last_free_objectid = uint64_t(-256);
constexpr uint64_t btrfs_first_chunk_tree_objectid = 256;

// Key types.
constexpr uint8_t btrfs_inode_item_key = 1;
// The type is compared right after the objectid, so these numbers also set the order of items that
// share an objectid: an inode item (1) comes before its refs (12), its xattrs (24) and its file
// extents (108).
constexpr uint8_t btrfs_inode_ref_key = 12;
constexpr uint8_t btrfs_inode_extref_key = 13;
constexpr uint8_t btrfs_xattr_item_key = 24;
constexpr uint8_t btrfs_orphan_item_key = 48;
constexpr uint8_t btrfs_dir_log_item_key = 60;
constexpr uint8_t btrfs_dir_log_index_key = 72;
constexpr uint8_t btrfs_dir_item_key = 84;
constexpr uint8_t btrfs_dir_index_key = 96;
constexpr uint8_t btrfs_extent_data_key = 108;
constexpr uint8_t btrfs_extent_csum_key = 128;
constexpr uint8_t btrfs_root_item_key = 132;
constexpr uint8_t btrfs_root_backref_key = 144;
constexpr uint8_t btrfs_root_ref_key = 156;
constexpr uint8_t btrfs_extent_item_key = 168;
// The skinny form of a tree block's extent item: the key offset holds the level, where an extent
// item key (168) holds the size in bytes. As 168 and 169 are neighbours, both forms for one
// address sort next to each other.
constexpr uint8_t btrfs_metadata_item_key = 169;
constexpr uint8_t btrfs_extent_owner_ref_key = 172;
// This type names the owner of a reference by root id, while the shared type (182) names it by the
// address of the parent block. The delayed reference code picks the field it compares by this
// difference.
constexpr uint8_t btrfs_tree_block_ref_key = 176;
constexpr uint8_t btrfs_extent_data_ref_key = 178;
constexpr uint8_t btrfs_shared_block_ref_key = 182;
constexpr uint8_t btrfs_shared_data_ref_key = 184;
constexpr uint8_t btrfs_block_group_item_key = 192;
constexpr uint8_t btrfs_free_space_info_key = 198;
constexpr uint8_t btrfs_free_space_extent_key = 199;
constexpr uint8_t btrfs_free_space_bitmap_key = 200;
constexpr uint8_t btrfs_dev_extent_key = 204;
constexpr uint8_t btrfs_dev_item_key = 216;
constexpr uint8_t btrfs_chunk_item_key = 228;
constexpr uint8_t btrfs_raid_stripe_key = 230;
constexpr uint8_t btrfs_identity_remap_key = 234;
constexpr uint8_t btrfs_remap_key = 235;
constexpr uint8_t btrfs_qgroup_status_key = 240;
constexpr uint8_t btrfs_qgroup_info_key = 242;
constexpr uint8_t btrfs_qgroup_limit_key = 244;
constexpr uint8_t btrfs_qgroup_relation_key = 246;
constexpr uint8_t btrfs_temporary_item_key = 248;
constexpr uint8_t btrfs_persistent_item_key = 249;
constexpr uint8_t btrfs_dev_replace_key = 250;
constexpr uint8_t btrfs_uuid_key_subvol = 251;
constexpr uint8_t btrfs_uuid_key_received_subvol = 252;
constexpr uint8_t btrfs_string_item_key = 253;

// Block group and chunk type flags.
constexpr uint64_t btrfs_block_group_data = 0x1;
constexpr uint64_t btrfs_block_group_system = 0x2;
constexpr uint64_t btrfs_block_group_metadata = 0x4;
constexpr uint64_t btrfs_block_group_raid0 = 0x8;
constexpr uint64_t btrfs_block_group_raid1 = 0x10;
constexpr uint64_t btrfs_block_group_dup = 0x20;
constexpr uint64_t btrfs_block_group_raid10 = 0x40;
constexpr uint64_t btrfs_block_group_raid5 = 0x80;
constexpr uint64_t btrfs_block_group_raid6 = 0x100;
constexpr uint64_t btrfs_block_group_raid1c3 = 0x200;
constexpr uint64_t btrfs_block_group_raid1c4 = 0x400;
constexpr uint64_t btrfs_block_group_remapped = 0x800;
constexpr uint64_t btrfs_block_group_metadata_remap = 0x1000;
// Data, system and metadata (0x7) plus metadata_remap (0x1000). The remapped bit, 0x800, belongs
// neither to this mask nor to the profile mask.
constexpr uint64_t btrfs_block_group_type_mask = 0x1007;
// The eight bits from raid0 (0x8) to raid1c4 (0x400). A new profile bit has to be added here as
// well, or code that masks with it would lose the bit.
constexpr uint64_t btrfs_block_group_profile_mask = 0x7F8;
constexpr uint64_t btrfs_block_group_raid56_mask = 0x180;
// The mirrored profiles raid1, raid1c3 and raid1c4: 0x10 | 0x200 | 0x400. Dup and raid10 are not
// part of it.
constexpr uint64_t btrfs_block_group_raid1_mask = 0x610;

// Tree block header flags.
constexpr uint64_t btrfs_header_flag_written = 0x1;
constexpr uint64_t btrfs_header_flag_reloc = 0x2;
// The backref revision sits in the top byte of the same 64-bit field as the header flags, so
// revision 1 is stored as 1 << 56. Mask that byte off before comparing the flags as a whole.
constexpr int btrfs_backref_rev_shift = 56;
constexpr uint64_t btrfs_mixed_backref_rev = 1;

// Super block flags.
constexpr uint64_t btrfs_super_flag_seeding = uint64_t(1) << 32;
constexpr uint64_t btrfs_super_flag_metadump = uint64_t(1) << 33;
constexpr uint64_t btrfs_super_flag_metadump_v2 = uint64_t(1) << 34;
constexpr uint64_t btrfs_super_flag_changing_fsid = uint64_t(1) << 35;
constexpr uint64_t btrfs_super_flag_changing_fsid_v2 = uint64_t(1) << 36;
constexpr uint64_t btrfs_super_flag_changing_bg_tree = uint64_t(1) << 38;
constexpr uint64_t btrfs_super_flag_changing_data_csum = uint64_t(1) << 39;
constexpr uint64_t btrfs_super_flag_changing_meta_csum = uint64_t(1) << 40;

// Feature bits.
constexpr uint64_t btrfs_compat_ro_free_space_tree = 0x1;
constexpr uint64_t btrfs_compat_ro_free_space_tree_valid = 0x2;
constexpr uint64_t btrfs_compat_ro_verity = 0x4;
constexpr uint64_t btrfs_compat_ro_block_group_tree = 0x8;
// The incompat bits start again at 0x1 because they live in another super block field than the
// compat_ro bits. Testing a constant against the wrong field compiles and gives a meaningless
// answer.
constexpr uint64_t btrfs_incompat_mixed_backref = 0x1;
constexpr uint64_t btrfs_incompat_default_subvol = 0x2;
constexpr uint64_t btrfs_incompat_mixed_groups = 0x4;
constexpr uint64_t btrfs_incompat_compress_lzo = 0x8;
constexpr uint64_t btrfs_incompat_compress_zstd = 0x10;
constexpr uint64_t btrfs_incompat_big_metadata = 0x20;
constexpr uint64_t btrfs_incompat_extended_iref = 0x40;
constexpr uint64_t btrfs_incompat_raid56 = 0x80;
constexpr uint64_t btrfs_incompat_skinny_metadata = 0x100;
constexpr uint64_t btrfs_incompat_no_holes = 0x200;
constexpr uint64_t btrfs_incompat_metadata_uuid = 0x400;
constexpr uint64_t btrfs_incompat_raid1c34 = 0x800;
constexpr uint64_t btrfs_incompat_zoned = 0x1000;
constexpr uint64_t btrfs_incompat_extent_tree_v2 = 0x2000;
constexpr uint64_t btrfs_incompat_raid_stripe_tree = 0x4000;
constexpr uint64_t btrfs_incompat_simple_quota = 0x10000;
constexpr uint64_t btrfs_incompat_remap_tree = 0x20000;
// Bits 0 to 12 (0x1FFF) plus simple_quota (0x10000). The extent_tree_v2, raid_stripe_tree and
// remap_tree bits have names above but are left out of this mask.
constexpr uint64_t btrfs_incompat_supported = 0x11FFF;

// Tree block layout.
constexpr int btrfs_max_level = 8;
constexpr uint32_t btrfs_csum_field_bytes = 32;
constexpr uint32_t btrfs_fsid_size = 16;
constexpr uint32_t btrfs_uuid_size = 16;
constexpr uint32_t btrfs_disk_key_size = 17;
constexpr uint32_t btrfs_header_size = 101;
constexpr uint32_t btrfs_item_bytes = 25;
constexpr uint32_t btrfs_key_ptr_bytes = 33;
// The header fields follow each other without padding: 32 + 16 + 8 + 8 + 16 + 8 + 8 + 4 + 1 = 101
// bytes. Fields behind the checksum can therefore lie at unaligned addresses.
constexpr uint32_t btrfs_header_off_csum = 0;
constexpr uint32_t btrfs_header_off_fsid = 32;
constexpr uint32_t btrfs_header_off_bytenr = 48;
constexpr uint32_t btrfs_header_off_flags = 56;
constexpr uint32_t btrfs_header_off_chunk_tree_uuid = 64;
constexpr uint32_t btrfs_header_off_generation = 80;
constexpr uint32_t btrfs_header_off_owner = 88;
constexpr uint32_t btrfs_header_off_nritems = 96;
constexpr uint32_t btrfs_header_off_level = 100;
constexpr uint32_t btrfs_item_off_key = 0;
constexpr uint32_t btrfs_item_off_offset = 17;
constexpr uint32_t btrfs_item_off_size = 21;
constexpr uint32_t btrfs_key_ptr_off_key = 0;
constexpr uint32_t btrfs_key_ptr_off_blockptr = 17;
constexpr uint32_t btrfs_key_ptr_off_generation = 25;
// These three checks tie the end of the last field to the size of its record, so an offset and a
// size cannot drift apart unnoticed.
static_assert(btrfs_header_off_level + 1 == btrfs_header_size);
static_assert(btrfs_item_off_size + 4 == btrfs_item_bytes);
static_assert(btrfs_key_ptr_off_generation + 8 == btrfs_key_ptr_bytes);

// The subtraction is unsigned: a nodesize below 101 would wrap to a huge value, so the size must
// have been checked before. A 16384-byte block gives 16283.
inline uint32_t btrfs_leaf_data_size(uint32_t nodesize) { return nodesize - btrfs_header_size; }
// Rounds down, leaving a tail too short for a pointer: 16283 / 33 gives 493 for a 16384-byte
// block.
inline uint32_t btrfs_nodeptrs_per_block(uint32_t nodesize) {
    return (nodesize - btrfs_header_size) / btrfs_key_ptr_bytes;
}
// An upper bound reached with empty items alone, since data shares the same space: 16283 / 25
// gives 651 for a 16384-byte block.
inline uint32_t btrfs_max_leaf_items(uint32_t nodesize) { return (nodesize - btrfs_header_size) / btrfs_item_bytes; }
// Position from the start of the block, header included: slot 2 of a leaf is at 101 + 2 * 25 =
// 151. The slot is not checked against the item count.
inline uint32_t btrfs_item_nr_offset(int slot) { return btrfs_header_size + btrfs_item_bytes * uint32_t(slot); }
inline uint32_t btrfs_key_ptr_offset(int slot) { return btrfs_header_size + btrfs_key_ptr_bytes * uint32_t(slot); }

// Key in memory; compared objectid, type, offset, each unsigned.
struct tree_key {
    // Keys are built by position elsewhere, as in {bytenr, type, offset}, so the order of the
    // fields must stay. The one-byte type leaves padding in memory, which rules out memcmp and raw
    // copies to disk.
    uint64_t objectid;
    uint8_t type;
    uint64_t offset;
};

// Key as stored: 17 packed little-endian bytes.
struct disk_key {
    // A plain byte array has no padding and no alignment needs, so the struct matches the disk
    // bytes exactly and may overlay any position in a block.
    uint8_t bytes[btrfs_disk_key_size];
};
static_assert(sizeof(disk_key) == 17);

void disk_key_to_cpu(tree_key *cpu, const disk_key *disk);
void cpu_key_to_disk(disk_key *disk, const tree_key *cpu);
uint64_t disk_key_objectid(const disk_key *k);
uint8_t disk_key_type(const disk_key *k);
uint64_t disk_key_offset(const disk_key *k);

int btrfs_comp_cpu_keys(const tree_key *a, const tree_key *b);
int btrfs_comp_keys(const disk_key *disk, const tree_key *key);

// Search path: blocks and slots from the leaf (level 0) up.
struct tree_path {
    // A non-null entry owns one reference to its block, which btrfs_path_release gives back.
    // Copying the pointers into another path without taking references would release the blocks
    // twice.
    extent_buffer *nodes[btrfs_max_level];
    int32_t slots[btrfs_max_level];
    // Nonzero marks a level as locked. A value above 2 is treated as a fatal error when the path
    // is released.
    uint8_t lock_states[btrfs_max_level];
    uint8_t readahead_mode;  // 0 off, 1 small window, 2 or more large window (forward)
    uint8_t lowest_level;
    uint8_t split_search;
    uint8_t skip_checks;
};

// Returns a zeroed path, or null when memory runs out. The caller ends its life with
// btrfs_path_free, which accepts null; btrfs_path_release does not.
tree_path *btrfs_path_alloc();
void btrfs_path_release(tree_path *path);
void btrfs_path_free(tree_path *path);
inline tree_path *path_alloc() { return btrfs_path_alloc(); }
inline void path_release(tree_path *path) { btrfs_path_release(path); }
inline void path_free(tree_path *path) { btrfs_path_free(path); }
// 0 with the key after the path's position (leaf or lowest node level that
// has one), 1 when the path is at the tree's last key.
int path_next_key(const tree_path *path, tree_key *key);
inline int next_key_after_path(const tree_path *path, tree_key *key) { return path_next_key(path, key); }

// Bytes taken by nr items from start on, headers and data together. A damaged leaf can give a
// negative sum, which is reported and still returned, so callers must not take the result as a
// valid size unseen.
int leaf_space_used(const extent_buffer *leaf, int start, int nr);
// Negative when the items claim more than the leaf can hold; the figures are then printed to
// stderr. Compare it as a signed value, because as unsigned such a leaf would seem to have plenty
// of room.
int btrfs_leaf_free_space(const extent_buffer *leaf);
// Data end of a leaf: offset of its last item, or the leaf data size when empty.
uint32_t leaf_data_end(const extent_buffer *leaf);

// Whether an id names a subvolume tree (5, or 256 and above taken as signed).
inline bool is_fstree(uint64_t id) { return id == btrfs_fs_tree_objectid || int64_t(id) >= int64_t(btrfs_first_free_objectid); }

// The Btrfs super block: 4096 little-endian bytes at 64 KiB with copies at
// 64 MiB and 256 GiB. Fields sit at odd offsets (dev_item at 0xC9, label at
// 0x12B, the system chunk array at 0x32B), so they are read byte-wise through
// the accessors below. Reading picks the best valid copy; every copy read is
// checked before use.
#pragma once

#include <cstdint>

#include "../base/endian.h"

struct btrfs_dev;
struct btrfs_fs_handle;
struct btrfs_dev_list;
struct trans_handle;

constexpr uint64_t btrfs_super_info_offset = 65536;
constexpr uint32_t btrfs_super_info_size = 4096;
constexpr int btrfs_super_mirror_max = 3;
constexpr uint32_t btrfs_system_chunk_array_size = 2048;
constexpr uint32_t btrfs_num_backup_roots = 4;
constexpr uint32_t btrfs_label_size = 256;
constexpr uint32_t btrfs_dev_item_size = 98;
constexpr char btrfs_magic[] = "_BHRfS_M";
constexpr char btrfs_magic_temporary[] = "!BHRfS_M";

inline uint64_t btrfs_sb_offset(int mirror) {
    return mirror ? (uint64_t(16384) << (12 * mirror)) : btrfs_super_info_offset;
}

// Field offsets.
constexpr uint32_t sb_off_csum = 0x000;
constexpr uint32_t sb_off_fsid = 0x020;
constexpr uint32_t sb_off_bytenr = 0x030;
constexpr uint32_t sb_off_flags = 0x038;
constexpr uint32_t sb_off_magic = 0x040;
constexpr uint32_t sb_off_generation = 0x048;
constexpr uint32_t sb_off_root = 0x050;
constexpr uint32_t sb_off_chunk_root = 0x058;
constexpr uint32_t sb_off_log_root = 0x060;
constexpr uint32_t sb_off_total_bytes = 0x070;
constexpr uint32_t sb_off_bytes_used = 0x078;
constexpr uint32_t sb_off_root_dir = 0x080;
constexpr uint32_t sb_off_num_devices = 0x088;
constexpr uint32_t sb_off_sectorsize = 0x090;
constexpr uint32_t sb_off_nodesize = 0x094;
constexpr uint32_t sb_off_leafsize = 0x098;
constexpr uint32_t sb_off_stripesize = 0x09C;
constexpr uint32_t sb_off_sys_array_size = 0x0A0;
constexpr uint32_t sb_off_chunk_root_generation = 0x0A4;
constexpr uint32_t sb_off_compat_flags = 0x0AC;
constexpr uint32_t sb_off_compat_ro_flags = 0x0B4;
constexpr uint32_t sb_off_incompat_flags = 0x0BC;
constexpr uint32_t sb_off_csum_type = 0x0C4;
constexpr uint32_t sb_off_root_level = 0x0C6;
constexpr uint32_t sb_off_chunk_root_level = 0x0C7;
constexpr uint32_t sb_off_log_root_level = 0x0C8;
constexpr uint32_t sb_off_dev_item = 0x0C9;
constexpr uint32_t sb_off_label = 0x12B;
constexpr uint32_t sb_off_cache_generation = 0x22B;
constexpr uint32_t sb_off_uuid_tree_generation = 0x233;
constexpr uint32_t sb_off_metadata_uuid = 0x23B;
constexpr uint32_t sb_off_nr_global_roots = 0x24B;
constexpr uint32_t sb_off_remap_root = 0x253;
constexpr uint32_t sb_off_remap_root_generation = 0x25B;
constexpr uint32_t sb_off_remap_root_level = 0x263;
constexpr uint32_t sb_off_sys_chunk_array = 0x32B;
constexpr uint32_t sb_off_backup_roots = 0xB2B;
constexpr uint32_t sb_backup_root_size = 168;
static_assert(sb_off_dev_item + btrfs_dev_item_size == sb_off_label);
static_assert(sb_off_sys_chunk_array + btrfs_system_chunk_array_size == sb_off_backup_roots);
static_assert(sb_off_backup_roots + 4 * sb_backup_root_size + 565 == btrfs_super_info_size);

// DEV_ITEM fields (in the chunk tree and embedded in the super block).
constexpr uint32_t dev_item_off_devid = 0;
constexpr uint32_t dev_item_off_total_bytes = 8;
constexpr uint32_t dev_item_off_bytes_used = 16;
constexpr uint32_t dev_item_off_io_align = 24;
constexpr uint32_t dev_item_off_io_width = 28;
constexpr uint32_t dev_item_off_sector_size = 32;
constexpr uint32_t dev_item_off_type = 36;
constexpr uint32_t dev_item_off_generation = 44;
constexpr uint32_t dev_item_off_start_offset = 52;
constexpr uint32_t dev_item_off_dev_group = 60;
constexpr uint32_t dev_item_off_seek_speed = 64;
constexpr uint32_t dev_item_off_bandwidth = 65;
constexpr uint32_t dev_item_off_uuid = 66;
constexpr uint32_t dev_item_off_fsid = 82;

// Backup-root slot fields.
constexpr uint32_t backup_off_tree_root = 0;
constexpr uint32_t backup_off_tree_root_gen = 8;
constexpr uint32_t backup_off_chunk_root = 16;
constexpr uint32_t backup_off_chunk_root_gen = 24;
constexpr uint32_t backup_off_extent_root = 32;
constexpr uint32_t backup_off_extent_root_gen = 40;
constexpr uint32_t backup_off_fs_root = 48;
constexpr uint32_t backup_off_fs_root_gen = 56;
constexpr uint32_t backup_off_dev_root = 64;
constexpr uint32_t backup_off_dev_root_gen = 72;
constexpr uint32_t backup_off_csum_root = 80;
constexpr uint32_t backup_off_csum_root_gen = 88;
constexpr uint32_t backup_off_total_bytes = 96;
constexpr uint32_t backup_off_bytes_used = 104;
constexpr uint32_t backup_off_num_devices = 112;
constexpr uint32_t backup_off_tree_root_level = 152;
constexpr uint32_t backup_off_chunk_root_level = 153;
constexpr uint32_t backup_off_extent_root_level = 154;
constexpr uint32_t backup_off_fs_root_level = 155;
constexpr uint32_t backup_off_dev_root_level = 156;
constexpr uint32_t backup_off_csum_root_level = 157;

inline uint64_t sb_u64(const uint8_t *sb, uint32_t off) { return get_le64(sb + off); }
inline uint32_t sb_u32(const uint8_t *sb, uint32_t off) { return get_le32(sb + off); }
inline uint16_t sb_u16(const uint8_t *sb, uint32_t off) { return get_le16(sb + off); }
inline uint8_t sb_u8(const uint8_t *sb, uint32_t off) { return sb[off]; }
inline uint64_t sb_dev_item_u64(const uint8_t *sb, uint32_t off) { return get_le64(sb + sb_off_dev_item + off); }
inline const uint8_t *sb_backup(const uint8_t *sb, int slot) {
    return sb + sb_off_backup_roots + sb_backup_root_size * uint32_t(slot);
}
bool sb_magic_is(const uint8_t *sb, const char *magic);
// The digest size of the super block's own checksum type (0 for an unknown
// type).
int super_csum_size(const uint8_t *sb);
// The id that tree blocks carry: metadata_uuid with the metadata-UUID
// feature, else fsid.
const uint8_t *sb_metadata_id(const uint8_t *sb);
// The kernel mounts a filesystem with the block-group tree only beside a
// valid free space tree and no-holes: true when the super block's features
// allow the block-group tree (after "block-group-tree feature requires
// free-space-tree and no-holes" when they do not and `report` is set).
bool sb_allows_block_group_tree(const uint8_t *sb, bool report);
// Fills a DEV_ITEM (in the chunk tree or embedded in a super block) with
// the id given and the device's sizes, alignment, type and UUID; the other
// fields are the caller's.
void put_dev_item_fields(uint8_t *item, const btrfs_dev *dev, uint64_t devid);

// read_flags
constexpr int sbread_recover = 0x1;
constexpr int sbread_temporary = 0x2;
constexpr int sbread_ignore_fsid_mismatch = 0x4;

int read_device_super(int fd, uint8_t *dest, uint64_t position, int read_flags);
int check_super_block(const uint8_t *sb, int read_flags);
int register_fs_device(int fd, const char *path, btrfs_dev_list **out_list, uint64_t position, int read_flags,
                       bool skip_scan);
int write_super_copies(btrfs_fs_handle *fs);
int commit_super_block(trans_handle *trans);
// Writes the handle's super block back with its checksum (all copies that fit).
void csum_super_block(int csum_type, uint8_t *sb);

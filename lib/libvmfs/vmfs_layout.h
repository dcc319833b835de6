// On-disk layout of a VMFS volume as the library reads it: byte offsets of
// the volume information, filesystem information, bitmap headers and entries,
// inodes and directory entries, and the fixed positions and limits that go
// with them. All integers on disk are little-endian (vmfs_endian.h).
#pragma once

#include <cstdint>

// --- volume information (VolInfo), at the volume's base position ----------
constexpr uint32_t vmfs_volinfo_magic = 0xC001D00D;
constexpr uint64_t vmfs_volinfo_base = 0x100000;       // 1 MiB into the device or partition
constexpr uint64_t vmfs_volinfo_bytes = 1024;          // bytes read at the base
constexpr uint64_t vmfs_lv_data_offset = 0x1000000;    // logical position 0 lies 16 MiB after the base
constexpr uint64_t vmfs_segment_bytes = 0x10000000;    // 256 MiB routing unit of a logical volume
constexpr uint8_t vmfs_partition_type = 0xFB;
constexpr uint32_t vmfs_max_extents = 32;

constexpr uint32_t vmfs_volinfo_off_magic = 0x000;
constexpr uint32_t vmfs_volinfo_off_version = 0x004;
constexpr uint32_t vmfs_volinfo_off_lun = 0x00E;
constexpr uint32_t vmfs_volinfo_off_name = 0x012;
constexpr uint32_t vmfs_volinfo_name_bytes = 28;
constexpr uint32_t vmfs_volinfo_off_kept = 0x05F;
constexpr uint32_t vmfs_volinfo_off_uuid = 0x082;
constexpr uint32_t vmfs_volinfo_off_lvm_desc = 0x200;
constexpr uint32_t vmfs_volinfo_off_lvm_uuid = 0x254;
constexpr uint32_t vmfs_volinfo_off_num_segments = 0x274;
constexpr uint32_t vmfs_volinfo_off_first_segment = 0x278;
constexpr uint32_t vmfs_volinfo_off_last_segment = 0x280;
constexpr uint32_t vmfs_volinfo_off_num_extents = 0x290;
static_assert(vmfs_volinfo_off_num_extents + 4 <= vmfs_volinfo_bytes);

// --- filesystem information (FSInfo), on the logical volume ---------------
constexpr uint32_t vmfs_fsinfo_magic = 0x2FABF15E;
constexpr uint64_t vmfs_fsinfo_pos = 0x200000;
constexpr uint32_t vmfs_fsinfo_bytes = 512;
constexpr uint32_t vmfs_fsinfo_off_magic = 0x00;
constexpr uint32_t vmfs_fsinfo_off_vol_version = 0x04;
constexpr uint32_t vmfs_fsinfo_off_version = 0x08;
constexpr uint32_t vmfs_fsinfo_off_uuid = 0x09;
constexpr uint32_t vmfs_fsinfo_off_mode = 0x19;
constexpr uint32_t vmfs_fsinfo_off_label = 0x1D;
constexpr uint32_t vmfs_fsinfo_label_bytes = 128;
constexpr uint32_t vmfs_fsinfo_off_block_size = 0xA1;
constexpr uint32_t vmfs_fsinfo_off_ctime = 0xA9;
constexpr uint32_t vmfs_fsinfo_off_lvm_uuid = 0xB1;
constexpr uint32_t vmfs_fsinfo_off_kept = 0xD1;  // three u32
static_assert(vmfs_fsinfo_off_kept + 12 <= vmfs_fsinfo_bytes);

// The file descriptor bitmap starts at this logical position (rounded to a
// file block): its first block holds its header and the root directory.
constexpr uint64_t vmfs_fdc_base_pos = 0x400000;
// The heartbeat area, 2048 slots of 512 bytes.
constexpr uint64_t vmfs_heartbeat_pos = 0x300000;
constexpr uint32_t vmfs_heartbeat_slots = 2048;
constexpr uint32_t vmfs_heartbeat_bytes = 512;
constexpr uint64_t vmfs_heartbeat_area_bytes = uint64_t(vmfs_heartbeat_slots) * vmfs_heartbeat_bytes;
constexpr uint32_t vmfs_heartbeat_magic_free = 0xABCDEF01;
constexpr uint32_t vmfs_heartbeat_magic_active = 0xABCDEF02;
constexpr uint32_t vmfs_heartbeat_off_magic = 0;
constexpr uint32_t vmfs_heartbeat_off_pos = 4;
constexpr uint32_t vmfs_heartbeat_off_seq = 12;
constexpr uint32_t vmfs_heartbeat_off_uptime = 20;
constexpr uint32_t vmfs_heartbeat_off_uuid = 28;
constexpr uint32_t vmfs_heartbeat_off_kept = 44;
static_assert(vmfs_heartbeat_off_kept + 4 <= vmfs_heartbeat_bytes);
static_assert(vmfs_heartbeat_pos + vmfs_heartbeat_area_bytes == vmfs_fdc_base_pos);
// A holder renews its slot at least this often from its first claim to its
// close (and four times per lease when the lease is shorter); another
// host's slot whose sequence and uptime stay unchanged for a whole lease is
// taken as the slot of a host that is gone.
constexpr uint64_t vmfs_heartbeat_renew_us = 3000000;
constexpr uint64_t vmfs_heartbeat_lease_us = 16000000;

// --- metadata header: first 512 bytes of every bitmap entry and inode ------
constexpr uint32_t vmfs_mdh_bytes = 512;
constexpr uint32_t vmfs_mdh_off_magic = 0;
constexpr uint32_t vmfs_mdh_off_pos = 4;
constexpr uint32_t vmfs_mdh_off_hb_pos = 12;
constexpr uint32_t vmfs_mdh_off_hb_seq = 20;
constexpr uint32_t vmfs_mdh_off_obj_seq = 28;
constexpr uint32_t vmfs_mdh_off_hb_lock = 36;
constexpr uint32_t vmfs_mdh_off_hb_uuid = 40;
constexpr uint32_t vmfs_mdh_off_mtime = 56;
static_assert(vmfs_mdh_off_mtime + 8 <= vmfs_mdh_bytes);

// --- metadata bitmap files (.fbb.sf, .sbc.sf, .pbc.sf, .fdc.sf) ------------
constexpr uint32_t vmfs_bmh_bytes = 512;  // file header: seven u32
constexpr uint32_t vmfs_bmh_off_items_per_entry = 0;
constexpr uint32_t vmfs_bmh_off_entries_per_area = 4;
constexpr uint32_t vmfs_bmh_off_header_size = 8;
constexpr uint32_t vmfs_bmh_off_item_size = 12;
constexpr uint32_t vmfs_bmh_off_area_size = 16;
constexpr uint32_t vmfs_bmh_off_total_items = 20;
constexpr uint32_t vmfs_bmh_off_area_count = 24;

constexpr uint32_t vmfs_bme_bytes = 1024;  // one bitmap entry
constexpr uint32_t vmfs_bme_off_id = 512;
constexpr uint32_t vmfs_bme_off_total = 516;
constexpr uint32_t vmfs_bme_off_free = 520;
constexpr uint32_t vmfs_bme_off_ffree = 524;
constexpr uint32_t vmfs_bme_off_bitmap = 528;
constexpr uint32_t vmfs_bme_bitmap_bytes = vmfs_bme_bytes - vmfs_bme_off_bitmap;  // 496
constexpr uint32_t vmfs_bme_max_items = vmfs_bme_bitmap_bytes * 8;                // 3968
static_assert(vmfs_bme_max_items == 3968);

// An item of a metadata bitmap is read into one buffer: beyond this a header
// is not believed (sub-blocks and pointer blocks are a few KiB).
constexpr uint32_t vmfs_max_item_size = 0x100000;

// --- block ids ---------------------------------------------------------------
constexpr uint32_t vmfs_blk_type_none = 0;
constexpr uint32_t vmfs_blk_type_fb = 1;
constexpr uint32_t vmfs_blk_type_sb = 2;
constexpr uint32_t vmfs_blk_type_pb = 3;
constexpr uint32_t vmfs_blk_type_fd = 4;
constexpr uint32_t vmfs_blk_flag_tbz = 0x20;  // a file block still to be zeroed: reads as zeros
constexpr uint32_t vmfs_root_dir_id = 4;       // FD entry 0, item 0

// --- inodes (file descriptors): items of the FDC file ----------------------
constexpr uint32_t vmfs_inode_magic = 0x10C00001;
constexpr uint32_t vmfs_inode_bytes = 2048;
constexpr uint32_t vmfs_inode_off_id = 512;
constexpr uint32_t vmfs_inode_off_id2 = 516;
constexpr uint32_t vmfs_inode_off_nlink = 520;
constexpr uint32_t vmfs_inode_off_type = 524;
constexpr uint32_t vmfs_inode_off_flags = 528;
constexpr uint32_t vmfs_inode_off_size = 532;
constexpr uint32_t vmfs_inode_off_blk_size = 540;
constexpr uint32_t vmfs_inode_off_blk_count = 548;
constexpr uint32_t vmfs_inode_off_mtime = 556;
constexpr uint32_t vmfs_inode_off_ctime = 560;
constexpr uint32_t vmfs_inode_off_atime = 564;
constexpr uint32_t vmfs_inode_off_uid = 568;
constexpr uint32_t vmfs_inode_off_gid = 572;
constexpr uint32_t vmfs_inode_off_mode = 576;
constexpr uint32_t vmfs_inode_off_zla = 580;
constexpr uint32_t vmfs_inode_off_tbz = 584;
constexpr uint32_t vmfs_inode_off_cow = 588;
constexpr uint32_t vmfs_inode_off_content = 1024;
constexpr uint32_t vmfs_inode_content_bytes = 1024;
constexpr uint32_t vmfs_inode_blocks = 256;
static_assert(vmfs_inode_off_content + vmfs_inode_content_bytes == vmfs_inode_bytes);
static_assert(vmfs_inode_blocks * 4 == vmfs_inode_content_bytes);

// Inode types.
constexpr uint32_t vmfs_type_dir = 2;
constexpr uint32_t vmfs_type_file = 3;
constexpr uint32_t vmfs_type_symlink = 4;
constexpr uint32_t vmfs_type_meta = 5;
constexpr uint32_t vmfs_type_rdm = 6;  // content is one u32; its data cannot be read

// Addressing forms.
constexpr uint32_t vmfs_zla_fb = 1;
constexpr uint32_t vmfs_zla_sb = 2;
constexpr uint32_t vmfs_zla_pb = 3;
constexpr uint32_t vmfs_zla_fb_thin = 4302;
constexpr uint32_t vmfs_zla_sb_thin = 4303;
constexpr uint32_t vmfs_zla_pb_thin = 4304;
constexpr uint32_t vmfs_zla_inline = 4305;

// Two levels of pointer blocks address files of 1 MiB blocks above 256 GiB.
constexpr uint64_t vmfs_double_pb_block_size = 0x100000;
constexpr uint64_t vmfs_double_pb_min_size = 0x4000000000;

// --- directories ---------------------------------------------------------------
constexpr uint32_t vmfs_dirent_bytes = 140;
constexpr uint32_t vmfs_dirent_off_type = 0;
constexpr uint32_t vmfs_dirent_off_block_id = 4;
constexpr uint32_t vmfs_dirent_off_record_id = 8;
constexpr uint32_t vmfs_dirent_off_name = 12;
constexpr uint32_t vmfs_dirent_name_bytes = 128;
static_assert(vmfs_dirent_off_name + vmfs_dirent_name_bytes == vmfs_dirent_bytes);
// A directory is read whole into memory: a million entries is far beyond any
// volume's file count, so a larger size is a damaged inode.
constexpr uint64_t vmfs_max_dir_bytes = uint64_t(vmfs_dirent_bytes) << 20;
// Nested symbolic links followed by one resolution, as the kernel allows.
constexpr int vmfs_max_symlink_depth = 40;
// A link's text is read whole; longer than a path can be is damage.
constexpr uint64_t vmfs_max_symlink_bytes = 4096;

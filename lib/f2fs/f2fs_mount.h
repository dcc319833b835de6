// Mounting a volume: superblock choice and checks, checkpoint choice and
// checks, the segment manager with the SIT, the node manager with the NAT,
// the mount sequence and its teardown, and the printers of these records.
// The imaging module calls f2fs_do_mount and f2fs_unmount_volume; the rest
// serves them and the checker.
#pragma once

#include <cstdint>

#include "f2fs_mount_state.h"

// Metadata kinds of f2fs_is_valid_blkaddr and f2fs_ra_meta_pages.
enum f2fs_meta_kind { META_CP = 0, META_NAT = 1, META_SIT = 2, META_SSA = 3, META_POR = 5 };

// Superblock (f2fs_superblock.cpp).
int validate_superblock_copy(f2fs_mount_info *sbi, int copy);
int check_superblock(f2fs_super_block *sb, int copy);
int init_sb_info(f2fs_mount_info *sbi);
int f2fs_sb_stop_reason_set(const f2fs_super_block *sb, bool skip_first);
int f2fs_sb_errors_set(const f2fs_super_block *sb);
int f2fs_is_valid_blkaddr(const f2fs_mount_info *sbi, uint64_t blkaddr, int kind);
void update_superblock(f2fs_super_block *sb, int copy_mask);

// Checkpoint (f2fs_checkpoint.cpp).
uint8_t *get_checkpoint_version(uint64_t blkaddr);
uint8_t *validate_checkpoint_pack(f2fs_mount_info *sbi, uint64_t start, uint64_t *version);
int get_valid_checkpoint(f2fs_mount_info *sbi);
int sanity_check_ckpt(f2fs_mount_info *sbi);
uint32_t f2fs_cp_payload_limit();
// The version bitmap of the checkpoint in memory, or null when its place
// lies outside the blocks held.
uint8_t *f2fs_checkpoint_bitmap(const f2fs_mount_info *sbi, f2fs_bitmap_kind kind);

// Segments and SIT (f2fs_segment.cpp).
int early_build_segment_manager(f2fs_mount_info *sbi);
int build_sit_info(f2fs_mount_info *sbi);
int late_build_segment_manager(f2fs_mount_info *sbi);
int build_sit_entries(f2fs_mount_info *sbi);
void check_block_count(f2fs_mount_info *sbi, uint32_t segno, const f2fs_sit_entry *raw);
void seg_info_from_raw_sit(const f2fs_mount_info *sbi, f2fs_seg_entry *se, const f2fs_sit_entry *raw);
void get_current_sit_page(f2fs_mount_info *sbi, uint32_t segno, f2fs_sit_block *blk);
// Empties a current segment's summary footer and gives its segment the type.
void reset_curseg(f2fs_mount_info *sbi, int type);
uint32_t f2fs_free_segments(const f2fs_mount_info *sbi);
f2fs_summary_block *get_sum_block(f2fs_mount_info *sbi, uint32_t segno, int *kind);
int f2fs_ra_meta_pages(f2fs_mount_info *sbi, uint32_t start, int count, int kind);
void build_sit_area_bitmap(f2fs_mount_info *sbi);

// Nodes and NAT (f2fs_node.cpp).
int build_node_manager(f2fs_mount_info *sbi);
uint32_t nat_block_addr(const f2fs_mount_info *sbi, uint32_t nid, int *copy);
int lookup_nat_in_journal(f2fs_mount_info *sbi, uint32_t nid, f2fs_nat_entry *raw);
void get_nat_entry(f2fs_mount_info *sbi, uint32_t nid, f2fs_node_info *ni);
int f2fs_late_init_nid_bitmap(f2fs_mount_info *sbi);
// The free-node-id bitmap for a run that did not build it at mount.
int f2fs_build_nid_bitmap(f2fs_mount_info *sbi);
void check_nat_bits(f2fs_mount_info *sbi, f2fs_super_block *sb, f2fs_checkpoint *cp);
uint32_t nat_bits_flag_update(const f2fs_super_block *sb, const f2fs_checkpoint *cp, uint32_t flags);
void build_nat_area_bitmap(f2fs_mount_info *sbi);

// The sequence (f2fs_mount.cpp).
int f2fs_do_mount(f2fs_mount_info *sbi);
int mount_proceed_check(const f2fs_super_block *sb, uint32_t flags);
int tune_sb_features(f2fs_mount_info *sbi);
int record_fsync_data(f2fs_mount_info *sbi);
void f2fs_unmount_volume(f2fs_mount_info *sbi);
// Releases the file creator's hard-link records (f2fs_inode_create.cpp).
void f2fs_free_hardlink_cache(f2fs_mount_info *sbi);

// Printers (f2fs_printers.cpp).
void print_raw_sb_info(const f2fs_super_block *sb);
void print_ckpt_info(const f2fs_mount_info *sbi);
void show_checkpoint_flags(uint32_t flags);
void print_cp_state(uint32_t flags);
void print_sb_state(const f2fs_super_block *sb);
void print_sb_stop_reason(const f2fs_super_block *sb);
void print_sb_errors(const f2fs_super_block *sb);
void print_inode_info(const f2fs_mount_info *sbi, const f2fs_node *node, int name_only);
void print_node_info(const f2fs_mount_info *sbi, const f2fs_node *node, int level);
void print_flush();

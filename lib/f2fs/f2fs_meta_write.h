// Writing metadata back: the superblock copies (f2fs_superblock.cpp), a new
// checkpoint pack with its summaries and NAT bits, the mirror copy of the
// valid pack, SIT and NAT changes, summary entries, and the current
// segments' relocation. A volume is changed copy-on-write: nothing the
// last checkpoint uses is written over (SIT and NAT blocks go to their other
// copy, node and data blocks to free blocks) until the next checkpoint is
// on disk, so a run cut at any point leaves the last consistent volume.
// The checkpoint is written to the other pack with the next version.
#pragma once

#include <cstdint>

#include "f2fs_mount_state.h"

constexpr int F2FS_EROFS = -30;
constexpr int F2FS_EIO = -5;
constexpr int F2FS_ENOSPC = -28;
constexpr int F2FS_EINVAL = -22;
constexpr int F2FS_EOPNOTSUPP = -95;

// Prepares a mounted volume for changes (once): refuses a read-only one
// (-30), one with quota files outside the checker (-95) and one whose
// earlier writes failed (their error); builds the
// free-node-id bitmap when the mount did not, and notes which blocks the
// checkpoint uses. 0 or negative.
int f2fs_writes_begin(f2fs_mount_info *sbi);
// Records a writer failure: `err` becomes the call's error and, when
// something had already been changed, the session's (no checkpoint
// follows). Returns `err`.
int f2fs_writes_fail(f2fs_mount_info *sbi, int err, bool changed);

// True when the main-area block is used by the last checkpoint.
bool f2fs_block_committed(const f2fs_mount_info *sbi, uint64_t blk_addr);
// The main-area block stops being used when the next checkpoint is written.
int release_block_at_checkpoint(f2fs_mount_info *sbi, uint32_t blk_addr);

// Checkpoint (f2fs_checkpoint_write.cpp).
int write_checkpoint(f2fs_mount_info *sbi);
// The checkpoint a checker's repair ends with: flagged for another check
// (not as an unmount) when an allocation failed, and always 0x200.
int fix_checkpoint(f2fs_mount_info *sbi);
int write_nat_bits(f2fs_mount_info *sbi, f2fs_super_block *sb, f2fs_checkpoint *cp, int pack);
int duplicate_checkpoint(f2fs_mount_info *sbi);
// The checker's checkpoint rewrite: mirror the valid pack, then write.
int rewrite_checkpoint(f2fs_mount_info *sbi);
int flush_journal_entries(f2fs_mount_info *sbi);
void write_curseg_info(f2fs_mount_info *sbi);

// NAT (f2fs_nat_write.cpp).
int update_nat_blkaddr(f2fs_mount_info *sbi, uint32_t ino, uint32_t nid, uint32_t blk_addr);
void nullify_nat_entry(f2fs_mount_info *sbi, uint32_t nid);
// The entry of `nid` from the NAT blocks held since the writes began;
// false when its block is not held.
bool nat_cache_lookup(const f2fs_mount_info *sbi, uint32_t nid, f2fs_nat_entry *raw);
// The same, reading the block into memory first; false when it cannot be read.
bool nat_cache_load(f2fs_mount_info *sbi, uint32_t nid, f2fs_nat_entry *raw);
// Moves the NAT journal's entries into the NAT blocks (held in memory).
int flush_nat_journal_entries(f2fs_mount_info *sbi);
// Writes the changed NAT blocks to their other copies; 0 or -5.
int flush_nat_cache(f2fs_mount_info *sbi);

// SIT, summaries and current segments (f2fs_segment_write.cpp).
int rewrite_current_sit_page(f2fs_mount_info *sbi, uint32_t segno, f2fs_sit_block *blk);
int flush_sit_entries(f2fs_mount_info *sbi);
void rewrite_sit_area_bitmap(f2fs_mount_info *sbi);
// Marks the SIT journal's segments for writing and empties the journal.
void flush_sit_journal_entries(f2fs_mount_info *sbi);
int update_sum_entry(f2fs_mount_info *sbi, uint32_t blk_addr, const f2fs_summary *sum);
int get_sum_entry(f2fs_mount_info *sbi, uint32_t blk_addr, f2fs_summary *sum);
// Writes the held summary block of a non-current segment; 0 or -5.
int flush_sum_cache(f2fs_mount_info *sbi);
int find_next_free_block(f2fs_mount_info *sbi, uint64_t *to, int left, int want_type, bool new_sec);
// Whether a current segment's next block can be written: CURSEG_OFFSET_FREE,
// or what is wrong with it.
constexpr int CURSEG_OFFSET_FREE = 0;
constexpr int CURSEG_OFFSET_INVALID = 1;     // past the segment
constexpr int CURSEG_OFFSET_USED = 2;        // the block is in use
constexpr int CURSEG_OFFSET_USED_AFTER = 3;  // appending, but blocks after it are in use
int curseg_offset_state(const f2fs_mount_info *sbi, int type);
// Current segments the writers filled past their next block (on read-only
// volumes blocks go to them) get the next free block, or another segment.
int keep_cursegs_usable(f2fs_mount_info *sbi);
int relocate_curseg_offset(f2fs_mount_info *sbi, int type);
int move_one_curseg_info(f2fs_mount_info *sbi, uint64_t from, int left, int type);
int move_curseg_info(f2fs_mount_info *sbi, uint64_t from, int left);
int update_curseg_info(f2fs_mount_info *sbi, int type);
void set_section_type(f2fs_mount_info *sbi, uint32_t segno, int type);
void zero_journal_entries(f2fs_mount_info *sbi);
bool is_curseg(const f2fs_mount_info *sbi, uint32_t segno);
// A checker's guard: marks every main-area block that a node in the NAT
// names (the node's own block, an inode's or direct node's data blocks),
// whether the walk reaches it or not. 0 or -12.
int build_alloc_guard(f2fs_mount_info *sbi);
// Applies the blocks released since the last checkpoint to the SIT.
void apply_released_blocks(f2fs_mount_info *sbi);
// Starts the allocator's bookkeeping afresh after blocks were freed.
void reset_alloc_hints(f2fs_mount_info *sbi);
// The allocator's free-segment count (kept up to date between checkpoints).
uint32_t alloc_free_segments(f2fs_mount_info *sbi);

// Worst-case blocks an operation takes, by segment type, and how many of
// them are new (not moves of blocks in use). 0 when the allocator is sure
// to find them and the counts allow them, else -28: an operation asks
// first, so a volume that is too full is refused before anything changes.
struct f2fs_space_need {
    uint32_t blocks[NR_CURSEG_TYPE];
    uint32_t new_blocks;
    uint32_t new_nodes;
};
int check_free_space(f2fs_mount_info *sbi, const f2fs_space_need *need);

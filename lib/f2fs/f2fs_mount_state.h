// The in-memory state of a mounted volume: the handle `sbi`, its segment
// manager with the SIT state, one entry per main segment and the six current
// segments, and the node manager. The mount fills it, the checker and the
// writers read it, the unmount frees it. Single-threaded, never locked.
#pragma once

#include <cstdint>

#include "f2fs_bits.h"
#include "f2fs_layout.h"
#include "f2fs_settings.h"

struct f2fs_check_state;

struct f2fs_seg_entry {
    uint16_t valid_blocks;
    uint16_t saved_valid_blocks;
    uint8_t *valid_bits;        // 64 bytes, most significant bit first
    uint8_t *saved_valid_bits;  // as of the checkpoint; two-map mode only
    uint8_t type;
    uint8_t loaded_type;
    uint8_t saved_type;
    uint64_t mod_time;
    uint8_t dirty;
};

struct f2fs_sit_state {
    uint32_t sit_start;
    uint32_t sit_copy_offset;  // blocks from a SIT block to its second copy
    uint64_t ckpt_block_total;
    uint8_t *valid_bits_store;
    uint8_t *version_bitmap;
    uint32_t version_bitmap_size;
    uint32_t dirty_entries;
    uint32_t entries_per_block;
    f2fs_seg_entry *segment_entries;
    uint64_t elapsed_time;
    // Writers: every segment's valid map as of the last checkpoint
    // (main_seg_count x 64 bytes). A block set here is still used by that
    // checkpoint and is never written over until the next one is on disk.
    uint8_t *committed_bits;
    // Writers: SIT blocks already written to their other copy since the last
    // checkpoint; later writes of them go to that copy again.
    uint8_t *moved_blocks;
    // Writers in a checker's run: every main-area block some node names
    // (main_seg_count x 64 bytes). The SIT may be what is damaged, so these
    // blocks are never handed out, whatever it says.
    uint8_t *alloc_guard;
    // Set when the SIT was built with both maps per segment; the mode stays
    // as the mount chose it when a later checkpoint changes the flags.
    uint8_t two_maps;
};

struct f2fs_curseg {
    f2fs_summary_block *sum_blk;
    uint8_t alloc_type;
    uint32_t segno;
    uint16_t next_blkoff;
    uint32_t zone;
    uint32_t following_segno;
};

struct f2fs_segment_manager {
    f2fs_sit_state *sit;
    f2fs_curseg *cursegs;  // NR_CURSEG_TYPE records
    uint32_t segment0_blkaddr;
    uint32_t main_blkaddr;
    uint32_t ssa_blkaddr;
    uint32_t segment_count;
    uint32_t main_seg_count;
    uint32_t rsvd_seg_count;
    uint32_t overprov_segments;
    // Writers. Blocks are only freed when a checkpoint is written, so the
    // forward search for each type may resume where it last stopped.
    uint64_t alloc_hint[NR_CURSEG_TYPE];
    // Free segments (the count the allocator's reserve rule reads); valid
    // while free_segments_known is set.
    uint32_t free_segments;
    uint8_t free_segments_known;
    // Main-area blocks given up since the last checkpoint: the next
    // checkpoint frees them (the last one still uses them).
    uint32_t *released_blocks;
    uint32_t released_count;
    uint32_t released_capacity;
    // The summary block of one non-current segment, held while blocks of
    // that segment are allocated and written back when another is needed.
    f2fs_summary_block *sum_cache;
    uint32_t sum_cache_segno;
    uint8_t sum_cache_dirty;
};

struct f2fs_node_manager {
    uint32_t nat_blkaddr;
    uint32_t nat_block_count;
    uint32_t max_nid;
    uint32_t free_nid_hint;
    uint32_t scan_start_nid;
    uint32_t nat_cnt;
    uint32_t free_nid_cnt;
    uint8_t *version_bitmap;
    uint32_t version_bitmap_size;
    uint8_t *nid_bitmap;  // checker and file loader runs only, and writers
    // Writers: NAT blocks read since the writes began (nat_block_count
    // slots), those changed since the last checkpoint, and those already
    // written to their other copy since it.
    f2fs_nat_block **nat_cache;
    uint8_t *nat_dirty;
    uint8_t *moved_blocks;
    uint32_t lowest_free_nid;  // no node id below it is free
};

struct f2fs_node_info {
    uint32_t nid;
    uint32_t ino;
    uint32_t blk_addr;
    uint8_t version;
};

struct f2fs_mount_info {
    f2fs_check_state *fsck;
    f2fs_super_block *superblock;
    f2fs_node_manager *node_manager;
    f2fs_segment_manager *segment_manager;
    f2fs_checkpoint *checkpoint;  // the checkpoint block and its payload blocks
    int32_t current_pack;         // 1 or 2
    uint32_t log_sectors_per_block;
    uint32_t log_blocksize;
    uint32_t blocksize;
    uint32_t root_ino;
    uint32_t node_ino;
    uint32_t meta_ino;
    uint32_t log_blocks_per_seg;
    uint32_t blocks_per_seg;
    uint32_t segs_per_sec;
    uint32_t secs_per_zone;
    uint32_t total_sections;
    uint32_t nid_capacity;
    uint32_t valid_node_count;
    uint32_t valid_inode_count;
    int32_t log_count;
    uint32_t user_block_count;
    uint32_t valid_block_count;
    uint32_t allocated_block_count;
    uint32_t mounted_valid_block_count;
    uint32_t victim_section;
    int32_t checkpoint_duplicated;
    uint8_t segment_manager_done;
    uint32_t checkpoint_blocks;  // blocks held in `checkpoint`, fixed when it was read
    // Writers: set up on the first change (f2fs_writes_begin).
    uint8_t writes_started;
    // The error that stopped the latest writer call that failed.
    int32_t write_error;
    // Set when a writer failed after it had changed something: what is in
    // memory is then not a volume, and no checkpoint is written from it.
    int32_t writes_failed;
    void *hardlink_cache;  // hard-link records of the file creator (a tsearch tree)
    // Writers: the orphan blocks the next checkpoint carries in place of the
    // current pack's (a checker's repair dropped entries); null: copied.
    uint8_t *new_orphan_blocks;
    uint32_t new_orphan_count;
};

inline f2fs_super_block *F2FS_RAW_SUPER(const f2fs_mount_info *sbi) { return sbi->superblock; }
inline f2fs_checkpoint *F2FS_CKPT(const f2fs_mount_info *sbi) { return sbi->checkpoint; }
inline f2fs_segment_manager *SM_I(const f2fs_mount_info *sbi) { return sbi->segment_manager; }
inline f2fs_sit_state *SIT_I(const f2fs_mount_info *sbi) { return sbi->segment_manager->sit; }
inline f2fs_node_manager *NM_I(const f2fs_mount_info *sbi) { return sbi->node_manager; }
inline uint32_t MAIN_SEGS(const f2fs_mount_info *sbi) { return sbi->segment_manager->main_seg_count; }
inline f2fs_curseg *CURSEG_I(const f2fs_mount_info *sbi, int type) { return &sbi->segment_manager->cursegs[type]; }

inline bool is_set_ckpt_flags(const f2fs_checkpoint *cp, uint32_t flag) { return cp->ckpt_flags.get() & flag; }

// Both maps per segment when the mounted checkpoint was not taken at a
// clean unmount (recovery must compare against it) or on host-managed zoned
// devices; decided once, when the SIT is built.
inline bool f2fs_two_map_mode(const f2fs_mount_info *sbi) { return sbi->segment_manager->sit->two_maps; }

inline f2fs_seg_entry *get_seg_entry(const f2fs_mount_info *sbi, uint32_t segno) {
    return &SIT_I(sbi)->segment_entries[segno];
}
// The checkpoint-time values in two-map mode, the current ones otherwise.
inline uint16_t get_seg_vblocks(const f2fs_mount_info *sbi, const f2fs_seg_entry *se) {
    return f2fs_two_map_mode(sbi) ? se->saved_valid_blocks : se->valid_blocks;
}
inline uint8_t *get_seg_bitmap(const f2fs_mount_info *sbi, const f2fs_seg_entry *se) {
    return f2fs_two_map_mode(sbi) ? se->saved_valid_bits : se->valid_bits;
}
inline uint8_t get_seg_type(const f2fs_mount_info *sbi, const f2fs_seg_entry *se) {
    return f2fs_two_map_mode(sbi) ? se->saved_type : se->type;
}

inline uint32_t start_blkaddr_of_cp_pack(const f2fs_mount_info *sbi) {
    return f2fs_cp_pack_start(sbi->superblock, sbi->current_pack);
}

inline uint32_t current_sit_addr(const f2fs_mount_info *sbi, uint32_t segno) {
    const f2fs_sit_state *sit = SIT_I(sbi);
    return f2fs_sit_block_addr(sit->sit_start, sit->sit_copy_offset, sit->version_bitmap,
                               segno / SIT_ENTRY_PER_BLOCK);
}

inline uint32_t current_nat_addr(const f2fs_mount_info *sbi, uint32_t nid, int *copy) {
    const f2fs_node_manager *nm = NM_I(sbi);
    return f2fs_nat_block_addr(nm->nat_blkaddr, nm->version_bitmap, nid / NAT_ENTRY_PER_BLOCK, copy);
}

inline uint32_t GET_SUM_BLKADDR(const f2fs_mount_info *sbi, uint32_t segno) {
    return SM_I(sbi)->ssa_blkaddr + segno;
}

// Offset of a main-area block from the main area's start; a metadata block
// here means a caller mixed up address spaces.
inline uint32_t BLKOFF_FROM_MAIN(const f2fs_mount_info *sbi, uint64_t blk_addr) {
    if (blk_addr < SM_I(sbi)->main_blkaddr)
        f2fs_assert_fail("BLKOFF_FROM_MAIN", 560, "blk_addr >= SM_I(sbi)->main_blkaddr");
    return uint32_t(blk_addr - SM_I(sbi)->main_blkaddr);
}
inline uint32_t GET_SEGNO(const f2fs_mount_info *sbi, uint64_t blk_addr) {
    return BLKOFF_FROM_MAIN(sbi, blk_addr) >> sbi->log_blocks_per_seg;
}
inline uint32_t OFFSET_IN_SEG(const f2fs_mount_info *sbi, uint64_t blk_addr) {
    return BLKOFF_FROM_MAIN(sbi, blk_addr) & (sbi->blocks_per_seg - 1);
}
inline uint64_t START_BLOCK(const f2fs_mount_info *sbi, uint32_t segno) {
    return SM_I(sbi)->main_blkaddr + (uint64_t(segno) << sbi->log_blocks_per_seg);
}

inline void check_seg_range(const f2fs_mount_info *sbi, uint32_t segno) {
    uint32_t end_segno = SM_I(sbi)->segment_count - 1;
    if (segno > end_segno) f2fs_assert_fail("check_seg_range", 2086, "segno <= end_segno");
}

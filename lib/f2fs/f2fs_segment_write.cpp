// The segment side of the writers: SIT blocks written to their other copy,
// summary entries of allocated blocks, the free-block search, blocks given
// up until the next checkpoint, the space check that operations make before
// they change anything, and the relocation of the current segments.
// Segment entries in memory are the truth between checkpoints; the SIT on
// disk follows at the next checkpoint.
#include <cstdlib>
#include <cstring>

#include "f2fs_check_state.h"
#include "f2fs_io.h"
#include "f2fs_meta_write.h"
#include "f2fs_mount.h"
#include "f2fs_node_alloc.h"
#include "mkquota.h"

// Carries changed segment entries back to disk and finds room for new blocks. The search in
// find_next_free_block and the space check both see a segment through alloc_map, so they agree on
// what is free. Released blocks stay marked as used until apply_released_blocks clears them, and
// dirty entries go to the SIT through write_dirty_sit_blocks. Two pieces of shared state need
// care: the remembered free segment count must be dropped when maps or current segments change,
// and the one held summary block must be flushed before summaries are read from disk.
static f2fs_journal *sit_journal(const f2fs_mount_info *sbi) {
    return &CURSEG_I(sbi, CURSEG_COLD_DATA)->sum_blk->journal;
}

// Asks the current segments in memory, which may have moved since the checkpoint was read.
bool is_curseg(const f2fs_mount_info *sbi, uint32_t segno) {
    for (uint32_t t = 0; t < NR_CURSEG_TYPE; t++)
        if (CURSEG_I(sbi, int(t))->segno == segno) return true;
    return false;
}

// The first address past the main area. The count is widened before the shift, since 2^23 segments
// of 512 blocks would already overflow 32 bits.
static uint64_t main_end(const f2fs_mount_info *sbi) {
    return SM_I(sbi)->main_blkaddr + (uint64_t(MAIN_SEGS(sbi)) << sbi->log_blocks_per_seg);
}

// ---- SIT ----

static void fill_sit_entry(const f2fs_seg_entry *se, f2fs_sit_entry *raw) {
    // Type and count share the field: with a shift of 10, type 3 and 100 valid blocks give 3 *
    // 1024 + 100 = 3172.
    raw->vblocks.set(uint16_t((uint32_t(se->type) << SIT_VBLOCKS_SHIFT) | se->valid_blocks));
    memcpy(raw->valid_map, se->valid_bits, SIT_VBLOCK_MAP_SIZE);
    raw->mtime.set(se->mod_time);
}

// Where SIT block `index` is written now: its other copy the first time
// since the last checkpoint (whose copy stays as it was), then that copy.
static uint32_t sit_write_addr(f2fs_mount_info *sbi, uint32_t index) {
    f2fs_sit_state *sit = SIT_I(sbi);
    // Without moved_blocks nothing is flipped and the current copy is written in place. With it, a
    // second write to the same block must not flip again, as that would lead back to the copy the
    // last checkpoint relies on.
    if (sit->moved_blocks && !sit->moved_blocks[index]) {
        // Bits count from the high end of each byte: index 10 is byte 1 with mask 0x80 >> 2 =
        // 0x20.
        sit->version_bitmap[index >> 3] ^= uint8_t(0x80 >> (index & 7));
        sit->moved_blocks[index] = 1;
    }
    return f2fs_sit_block_addr(sit->sit_start, sit->sit_copy_offset, sit->version_bitmap, index);
}

// Writes the caller's whole block, so it must hold proper entries for all segments that share it
// and not just for segno. The write may go to another address than the one the block was read
// from.
int rewrite_current_sit_page(f2fs_mount_info *sbi, uint32_t segno, f2fs_sit_block *blk) {
    check_seg_range(sbi, segno);
    int err = f2fs_writes_begin(sbi);
    if (err) return err;
    if (dev_write_block(blk, sit_write_addr(sbi, segno / SIT_ENTRY_PER_BLOCK)) < 0)
        return f2fs_writes_fail(sbi, F2FS_EIO, true);
    return 0;
}

// Writes every SIT block holding a segment marked dirty, with all its
// segments' entries taken from memory.
static int write_dirty_sit_blocks(f2fs_mount_info *sbi) {
    uint32_t segs = MAIN_SEGS(sbi);
    auto *blk = static_cast<f2fs_sit_block *>(malloc(F2FS_BLKSIZE));
    if (!blk) f2fs_assert_fail("flush_sit_entries", 2695, "sit_blk");
    int ret = 0;
    // Stops at the first failed write. The dirty marks are not lowered here, so a block that was
    // written still counts as dirty afterwards.
    for (uint32_t start = 0; start < segs && ret == 0; start += SIT_ENTRY_PER_BLOCK) {
        uint32_t end = start + SIT_ENTRY_PER_BLOCK < segs ? start + SIT_ENTRY_PER_BLOCK : segs;
        bool dirty = false;
        // One dirty segment is enough to have the whole block written.
        for (uint32_t s = start; s < end && !dirty; s++) dirty = get_seg_entry(sbi, s)->dirty;
        if (!dirty) continue;
        // The current content is read before sit_write_addr may switch to the other copy. It
        // supplies the bytes the fill loop does not touch: with 100 segments, the second block has
        // only 45 of its 55 entries filled from memory.
        get_current_sit_page(sbi, start, blk);
        for (uint32_t s = start; s < end; s++) fill_sit_entry(get_seg_entry(sbi, s), &blk->entries[s - start]);
        if (dev_write_block(blk, sit_write_addr(sbi, start / SIT_ENTRY_PER_BLOCK)) < 0) ret = F2FS_EIO;
    }
    free(blk);
    return ret;
}

// Writes from the segment entries alone and does not look at the SIT journal. Journal entries have
// to go through flush_sit_journal_entries first if the SIT blocks are to stand by themselves.
int flush_sit_entries(f2fs_mount_info *sbi) {
    int err = f2fs_writes_begin(sbi);
    if (err) return err;
    if (write_dirty_sit_blocks(sbi) < 0) return f2fs_writes_fail(sbi, F2FS_EIO, true);
    return 0;
}

// Empties the SIT journal and marks its segments dirty instead. Their values are in memory already
// from the load; without the mark the SIT blocks would keep the older values once the journal is
// gone.
void flush_sit_journal_entries(f2fs_mount_info *sbi) {
    f2fs_journal *journal = sit_journal(sbi);
    uint32_t count = journal->n_entries.get();
    if (count > SIT_JOURNAL_ENTRIES) count = SIT_JOURNAL_ENTRIES;
    for (uint32_t i = 0; i < count; i++) {
        uint32_t segno = journal->sit_entries[i].segno.get();
        // Entries with a segment number out of range are dropped, since there is no segment entry
        // to mark.
        if (segno < MAIN_SEGS(sbi)) get_seg_entry(sbi, segno)->dirty = 1;
    }
    journal->n_entries.set(0);
}

// Makes the checker's view of used blocks the valid map of every segment and writes the whole SIT.
// The journal is emptied first, as entries left in it would override the new blocks at the next
// load.
void rewrite_sit_area_bitmap(f2fs_mount_info *sbi) {
    if (f2fs_writes_begin(sbi) < 0) return;
    f2fs_check_state *fsck = F2FS_FSCK(sbi);
    flush_sit_journal_entries(sbi);
    for (uint32_t s = 0; s < MAIN_SEGS(sbi); s++) {
        f2fs_seg_entry *se = get_seg_entry(sbi, s);
        const uint8_t *map = fsck->main_area_bitmap + size_t(s) * SIT_VBLOCK_MAP_SIZE;
        memcpy(se->valid_bits, map, SIT_VBLOCK_MAP_SIZE);
        // The count is taken from the new map, so the two cannot disagree in the written entry.
        se->valid_blocks = uint16_t(f2fs_count_bits(map, SIT_VBLOCK_MAP_SIZE));
        if (se->type >= NR_CURSEG_TYPE) {
            f2fs_report("rewrite_sit_area_bitmap", 2594, " --> Invalid type and valid blocks=%x,%x\n",
                        unsigned(se->type), unsigned(se->valid_blocks));
            se->type = 0;
        }
        se->dirty = 1;
    }
    // The hints and the free count came from the old maps and no longer hold.
    reset_alloc_hints(sbi);
    if (write_dirty_sit_blocks(sbi) < 0) f2fs_writes_fail(sbi, F2FS_EIO, true);
}

// ---- Blocks given up until the next checkpoint ----

bool f2fs_block_committed(const f2fs_mount_info *sbi, uint64_t blk_addr) {
    const f2fs_sit_state *sit = SIT_I(sbi);
    // An address outside the main area, or a state without a committed map, counts as not
    // committed.
    if (!sit->committed_bits || blk_addr < SM_I(sbi)->main_blkaddr || blk_addr >= main_end(sbi)) return false;
    return f2fs_test_bit(blk_addr - SM_I(sbi)->main_blkaddr, sit->committed_bits);
}

// Only queues the block; its bit stays set, so the allocator cannot hand it out while the last
// checkpoint may still refer to it. The queue grows by doubling, from 256 to 512 to 1024 entries.
// Addresses outside the main area are refused.
int release_block_at_checkpoint(f2fs_mount_info *sbi, uint32_t blk_addr) {
    f2fs_segment_manager *sm = SM_I(sbi);
    if (blk_addr < sm->main_blkaddr || blk_addr >= main_end(sbi)) return F2FS_EINVAL;
    if (sm->released_count == sm->released_capacity) {
        uint32_t cap = sm->released_capacity ? sm->released_capacity * 2 : 256;
        auto *grown = static_cast<uint32_t *>(realloc(sm->released_blocks, size_t(cap) * sizeof(uint32_t)));
        if (!grown) f2fs_assert_fail("release_block_at_checkpoint", 160, "released_blocks");
        sm->released_blocks = grown;
        sm->released_capacity = cap;
    }
    sm->released_blocks[sm->released_count++] = blk_addr;
    return 0;
}

void apply_released_blocks(f2fs_mount_info *sbi) {
    f2fs_segment_manager *sm = SM_I(sbi);
    for (uint32_t i = 0; i < sm->released_count; i++) {
        uint32_t addr = sm->released_blocks[i];
        f2fs_seg_entry *se = get_seg_entry(sbi, GET_SEGNO(sbi, addr));
        // The count goes down only if the bit was set, so a block queued twice is subtracted once.
        // The second test keeps the unsigned count from wrapping below zero.
        if (f2fs_clear_bit(OFFSET_IN_SEG(sbi, addr), se->valid_bits) && se->valid_blocks) se->valid_blocks--;
        se->dirty = 1;
    }
    sm->released_count = 0;
    // The blocks freed here may lie before the remembered search positions, and segments may have
    // become empty.
    reset_alloc_hints(sbi);
}

// To be called after any change that frees blocks or rewrites maps. The free segments are not
// counted here but at the next call of alloc_free_segments.
void reset_alloc_hints(f2fs_mount_info *sbi) {
    f2fs_segment_manager *sm = SM_I(sbi);
    for (uint64_t &hint : sm->alloc_hint) hint = 0;
    sm->free_segments_known = 0;
}

// Remembers the result of a scan over all segments. The number is valid only as long as those who
// change maps or current segments drop it.
uint32_t alloc_free_segments(f2fs_mount_info *sbi) {
    f2fs_segment_manager *sm = SM_I(sbi);
    if (!sm->free_segments_known) {
        sm->free_segments = f2fs_free_segments(sbi);
        sm->free_segments_known = 1;
    }
    return sm->free_segments;
}

// ---- Summaries ----

int flush_sum_cache(f2fs_mount_info *sbi) {
    f2fs_segment_manager *sm = SM_I(sbi);
    // Nothing held, or nothing changed in it, is success.
    if (!sm->sum_cache || !sm->sum_cache_dirty) return 0;
    if (dev_write_block(sm->sum_cache, GET_SUM_BLKADDR(sbi, sm->sum_cache_segno)) < 0) return F2FS_EIO;
    // The mark is lowered only after a successful write, so after an error the block is still due
    // and a later flush tries again.
    sm->sum_cache_dirty = 0;
    return 0;
}

// The summary block of a main segment, to change: the current segment's in
// memory, or the held copy of the segment's SSA block.
static f2fs_summary_block *summary_for_write(f2fs_mount_info *sbi, uint32_t segno, int *err) {
    // Current segments come first, because their summary in memory is newer than the SSA block on
    // disk.
    for (int t = 0; t < int(NR_CURSEG_TYPE); t++)
        if (CURSEG_I(sbi, t)->segno == segno) return CURSEG_I(sbi, t)->sum_blk;
    f2fs_segment_manager *sm = SM_I(sbi);
    if (sm->sum_cache && sm->sum_cache_segno == segno) return sm->sum_cache;
    // There is one buffer for all other segments, so changes of the segment held now must reach
    // the disk before the buffer is reused.
    if ((*err = flush_sum_cache(sbi)) < 0) return nullptr;
    if (!sm->sum_cache) {
        sm->sum_cache = static_cast<f2fs_summary_block *>(malloc(F2FS_BLKSIZE));
        if (!sm->sum_cache) f2fs_assert_fail("update_sum_entry", 1995, "sum_blk");
    }
    // The buffer belongs to no segment while it is being read. If the read fails, a later call
    // cannot mistake the half-filled buffer for a valid one.
    sm->sum_cache_segno = ~0u;
    if (dev_read_block(sm->sum_cache, GET_SUM_BLKADDR(sbi, segno)) < 0) {
        *err = F2FS_EIO;
        return nullptr;
    }
    sm->sum_cache_segno = segno;
    return sm->sum_cache;
}

// Records the owner of a block in the summary of its segment. The footer type follows the type of
// the segment entry, so that type must be set before. A volume with the read-only feature has no
// summaries kept here and gets success at once.
int update_sum_entry(f2fs_mount_info *sbi, uint32_t blk_addr, const f2fs_summary *sum) {
    if (sbi->superblock->feature.get() & F2FS_FEATURE_RO) return 0;
    uint32_t segno = GET_SEGNO(sbi, blk_addr);
    int err = 0;
    f2fs_summary_block *blk = summary_for_write(sbi, segno, &err);
    if (!blk) return err;
    blk->entries[OFFSET_IN_SEG(sbi, blk_addr)] = *sum;
    blk->footer.entry_type = get_seg_entry(sbi, segno)->type >= CURSEG_HOT_NODE ? SUM_TYPE_NODE : SUM_TYPE_DATA;
    // Only the held SSA block needs a mark; the summary of a current segment is written by other
    // paths, such as move_curseg.
    if (blk == SM_I(sbi)->sum_cache) SM_I(sbi)->sum_cache_dirty = 1;
    return 0;
}

// Returns the kind from get_sum_block rather than 0, so -1 and -3 mean a footer of the wrong type,
// with the entry still filled in. A failed flush gives F2FS_EIO and leaves *sum alone.
int get_sum_entry(f2fs_mount_info *sbi, uint32_t blk_addr, f2fs_summary *sum) {
    uint32_t segno = GET_SEGNO(sbi, blk_addr);
    if (flush_sum_cache(sbi) < 0) return F2FS_EIO;
    int kind;
    f2fs_summary_block *blk = get_sum_block(sbi, segno, &kind);
    *sum = blk->entries[OFFSET_IN_SEG(sbi, blk_addr)];
    // These three kinds are buffers made for this call; the others point into a current segment.
    if (kind == 0 || kind == 2 || kind == 4) free(blk);
    return kind;
}

// ---- The guard of a checker's repair ----

static void guard_block(f2fs_mount_info *sbi, uint32_t blk_addr) {
    const f2fs_segment_manager *sm = SM_I(sbi);
    // Addresses that name no main block, such as the 0 of a hole, are passed over, so callers can
    // hand in pointers unchecked.
    if (blk_addr < sm->main_blkaddr || blk_addr >= main_end(sbi)) return;
    f2fs_set_bit(blk_addr - sm->main_blkaddr, SIT_I(sbi)->alloc_guard);
}

// Marks each block the NAT names as a node, and the data blocks those nodes point to, so that a
// repair does not allocate over blocks the valid maps have missed. Built once; later calls return
// at once. Needs one read per node block.
int build_alloc_guard(f2fs_mount_info *sbi) {
    f2fs_sit_state *sit = SIT_I(sbi);
    if (sit->alloc_guard) return 0;
    sit->alloc_guard = static_cast<uint8_t *>(calloc(size_t(MAIN_SEGS(sbi)) + 1, SIT_VBLOCK_MAP_SIZE));
    auto *node = static_cast<f2fs_node *>(malloc(F2FS_BLKSIZE));
    if (!sit->alloc_guard || !node) {
        free(node);
        return -12;
    }
    // The checker's copy of the NAT (journal applied) when it has one.
    const f2fs_check_state *fsck = F2FS_FSCK(sbi);
    const f2fs_nat_entry *entries = fsck && fsck->entries ? fsck->entries : nullptr;
    uint32_t count = entries ? fsck->nat_entry_count : NM_I(sbi)->max_nid;
    auto addr_of = [&](uint32_t nid) {
        if (entries) return entries[nid].block_addr.get();
        f2fs_node_info ni;
        get_nat_entry(sbi, nid, &ni);
        return ni.blk_addr;
    };
    // This pass only starts read-ahead for the node blocks, which the next pass then reads one by
    // one.
    if (entries)
        for (uint32_t nid = 0; nid < count; nid++)
            if (is_main_blkaddr(sbi, addr_of(nid))) dev_readahead_block(addr_of(nid));
    for (uint32_t nid = 0; nid < count; nid++) {
        uint32_t addr = addr_of(nid);
        if (!is_main_blkaddr(sbi, addr)) continue;
        guard_block(sbi, addr);
        // A node that cannot be read still has its own block guarded; only its pointers stay
        // unknown.
        if (dev_read_block(node, addr) < 0) continue;
        // Whatever the node claims to be, the addresses it holds are kept;
        // an indirect node holds node ids, which name no block here.
        if (is_inode_block(node)) {
            // With inline data or entries the address area of the inode holds content, and its
            // bytes must not be taken for block addresses.
            if (node->i.i_inline & (F2FS_INLINE_DATA | F2FS_INLINE_DENTRY)) continue;
            for (uint32_t k = 0; k < DEF_ADDRS_PER_INODE; k++) guard_block(sbi, node->i.i_addr[k].get());
        } else if (!is_indirect_offset(ofs_of_node(node))) {
            for (uint32_t k = 0; k < ADDRS_PER_BLOCK; k++) guard_block(sbi, node->dn.addr[k].get());
        }
    }
    free(node);
    return 0;
}

// The segment's map as the allocator sees it: its valid blocks, and in a
// checker's repair the guarded ones too (in `scratch`).
static const uint8_t *alloc_map(const f2fs_mount_info *sbi, uint32_t segno, uint8_t *scratch, uint32_t *used) {
    // The result may point to the segment's own map or to scratch, so it is valid only until
    // scratch is used again. Callers must take the used count from here as well, not from the
    // entry.
    const f2fs_seg_entry *se = get_seg_entry(sbi, segno);
    const uint8_t *map = get_seg_bitmap(sbi, se);
    *used = get_seg_vblocks(sbi, se);
    const uint8_t *guard = SIT_I(sbi)->alloc_guard;
    if (!guard) return map;
    guard += size_t(segno) * SIT_VBLOCK_MAP_SIZE;
    bool any = false;
    for (uint32_t i = 0; i < SIT_VBLOCK_MAP_SIZE; i++) {
        scratch[i] = uint8_t(map[i] | guard[i]);
        // Notes whether the guard adds a block the map lacks: guard 0110 and map 0100 leave 0010,
        // while guard 0100 alone would add nothing.
        any |= (guard[i] & ~map[i]) != 0;
    }
    // If the guard added nothing, the map and its count stand. Otherwise the blocks are counted
    // anew in the combined map.
    if (!any) return map;
    *used = f2fs_count_bits(scratch, SIT_VBLOCK_MAP_SIZE);
    return scratch;
}

// ---- Free-block search ----

static bool section_is_free(const f2fs_mount_info *sbi, uint32_t segno) {
    // Rounds down to the first segment of the section: with 4 segments per section, segment 13
    // gives 12. The section is free only if none of its segments has a used or guarded block or is
    // current.
    uint32_t first = segno - segno % sbi->segs_per_sec;
    uint8_t scratch[SIT_VBLOCK_MAP_SIZE];
    uint32_t used;
    for (uint32_t s = first; s < first + sbi->segs_per_sec && s < MAIN_SEGS(sbi); s++) {
        alloc_map(sbi, s, scratch, &used);
        if (used || is_curseg(sbi, s)) return false;
    }
    return true;
}

// A free section takes the type of the blocks put into it, every segment
// of it. What the SIT said of a free section is no fault the checker could
// report: its loaded type follows, so that the checker's type check finds
// nothing to fix where a repair allocated.
void set_section_type(f2fs_mount_info *sbi, uint32_t segno, int type) {
    // The loop runs a whole section forward, so segno must be the first segment of one;
    // find_next_free_block checks this before it calls.
    for (uint32_t s = segno; s < segno + sbi->segs_per_sec && s < MAIN_SEGS(sbi); s++) {
        f2fs_seg_entry *se = get_seg_entry(sbi, s);
        se->type = se->loaded_type = uint8_t(type);
    }
}

// The first clear bit of a segment's map from `offset` on (or, searching
// backward, the last one up to it); -1 when there is none.
static int64_t free_bit_in_segment(const uint8_t *map, uint32_t offset, int left) {
    if (left) {
        // The counter is signed so that the search can step below bit 0 and end.
        for (int64_t o = offset; o >= 0; o--)
            if (!f2fs_test_bit(uint64_t(o), map)) return o;
        return -1;
    }
    for (uint32_t o = offset; o < F2FS_BLKS_PER_SEG; o++) {
        // A full byte is skipped at once: at o = 8 it becomes 15 and the loop's own step makes it
        // 16.
        if ((o & 7) == 0 && map[o >> 3] == 0xFF) {
            o += 7;
            continue;
        }
        if (!f2fs_test_bit(o, map)) return o;
    }
    return -1;
}

// Searches from *to onward for a block of want_type and puts the result there; on -1 *to is
// unchanged. Either a free section is opened or, unless new_sec is set, a gap in a segment of the
// same type is used. Nothing is marked as used here, so the caller must do that before it searches
// again.
int find_next_free_block(f2fs_mount_info *sbi, uint64_t *to, int left, int want_type, bool new_sec) {
    f2fs_segment_manager *sm = SM_I(sbi);
    bool ro = sbi->superblock->feature.get() & F2FS_FEATURE_RO;
    uint64_t start = sm->main_blkaddr, end = main_end(sbi);
    uint64_t blkaddr = *to;
    // Going backward the start is exclusive, so passing the end of the main area begins at its
    // last block.
    if (left) blkaddr--;
    // With 10 reserved segments, empty segments are handed out only while at least 12 are free.
    bool not_enough = alloc_free_segments(sbi) <= sm->rsvd_seg_count + 1;
    uint8_t scratch[SIT_VBLOCK_MAP_SIZE];
    while (blkaddr >= start && blkaddr < end) {
        uint32_t segno = GET_SEGNO(sbi, blkaddr);
        uint32_t offset = OFFSET_IN_SEG(sbi, blkaddr);
        const f2fs_seg_entry *se = get_seg_entry(sbi, segno);
        uint32_t vblocks;
        const uint8_t *map = alloc_map(sbi, segno, scratch, &vblocks);
        uint64_t seg_first = START_BLOCK(sbi, segno);
        // The next position is the near edge of the neighbouring segment, so from the second
        // segment on each one is searched whole.
        uint64_t next = left ? seg_first - 1 : seg_first + sbi->blocks_per_seg;
        // Full segments have nothing to offer, and a current segment's gaps are left to that
        // segment. On a read-only volume current segments are searched too.
        if (vblocks == sbi->blocks_per_seg || (!ro && is_curseg(sbi, segno))) {
            blkaddr = next;
            continue;
        }
        // At the reserve only empty segments are passed over; gaps in partly used ones can still
        // be taken.
        if (vblocks == 0 && not_enough) {
            blkaddr = next;
            continue;
        }
        // A new section is opened only at its first segment. The block returned is the search
        // position itself, which at a segment border is the first block going forward and the last
        // one going backward.
        if (vblocks == 0 && segno % sbi->segs_per_sec == 0 && section_is_free(sbi, segno)) {
            // Typing the whole section at once lets later searches find its other segments by the
            // type comparison below.
            set_section_type(sbi, segno, want_type);
            *to = blkaddr;
            return 0;
        }
        if (get_seg_type(sbi, se) == want_type && !new_sec) {
            int64_t o = free_bit_in_segment(map, offset, left);
            if (o >= 0) {
                *to = seg_first + uint64_t(o);
                return 0;
            }
        }
        blkaddr = next;
    }
    return -1;
}

// ---- Space check ----

static int space_left_for(f2fs_mount_info *sbi, const f2fs_space_need *need) {
    // During a check the blocks found so far are the measure, as the checkpoint's count may be
    // what is being repaired. Otherwise the volume's own counters are used, and nodes are limited
    // by the free ids too.
    if (c.func == FSCK) {
        const f2fs_check_state *fsck = F2FS_FSCK(sbi);
        if (fsck->found_valid_blocks + need->new_blocks > sbi->user_block_count) return F2FS_ENOSPC;
    } else {
        if (uint64_t(sbi->valid_block_count) + need->new_blocks > sbi->user_block_count) return F2FS_ENOSPC;
        if (uint64_t(sbi->valid_node_count) + need->new_nodes > sbi->nid_capacity) return F2FS_ENOSPC;
    }
    // Room in partly used segments of each type; the rest must come from
    // free sections the reserve rule still hands out.
    uint64_t partial[NR_CURSEG_TYPE] = {};
    uint32_t free_sections = 0;
    uint8_t scratch[SIT_VBLOCK_MAP_SIZE];
    for (uint32_t s = 0; s < MAIN_SEGS(sbi); s++) {
        const f2fs_seg_entry *se = get_seg_entry(sbi, s);
        uint32_t vblocks;
        alloc_map(sbi, s, scratch, &vblocks);
        // The search skips current segments, so their gaps are not counted as room.
        if (is_curseg(sbi, s)) continue;
        if (vblocks == 0) {
            // Looked at only at the first segment, so that each free section is counted once.
            if (s % sbi->segs_per_sec == 0 && section_is_free(sbi, s)) free_sections++;
            continue;
        }
        uint8_t type = get_seg_type(sbi, se);
        if (type < NR_CURSEG_TYPE && vblocks < sbi->blocks_per_seg) partial[type] += sbi->blocks_per_seg - vblocks;
    }
    uint64_t segments = 0, sections = 0;
    for (uint32_t t = 0; t < NR_CURSEG_TYPE; t++) {
        if (need->blocks[t] <= partial[t]) continue;
        // Only what the gaps of this type cannot take needs new segments: 1000 blocks with 100 in
        // gaps leave 900, which at 512 per segment are 2 segments. Types do not share a segment,
        // so each is rounded up on its own, and likewise to sections.
        uint64_t segs = (need->blocks[t] - partial[t] + sbi->blocks_per_seg - 1) / sbi->blocks_per_seg;
        segments += segs;
        sections += (segs + sbi->segs_per_sec - 1) / sbi->segs_per_sec;
    }
    uint64_t usable = alloc_free_segments(sbi);
    uint64_t reserve = uint64_t(SM_I(sbi)->rsvd_seg_count) + 1;
    // Mirrors the reserve rule of the search: 15 free segments with 10 reserved leave 15 - 11 = 4
    // to use. Smaller counts give 0 instead of wrapping.
    usable = usable > reserve ? usable - reserve : 0;
    if (segments > usable || sections > free_sections) return F2FS_ENOSPC;
    return 0;
}

// Returns 0 or F2FS_ENOSPC. It works on a copy, so the caller's need stays as it was, and it
// reserves nothing, so the answer holds only until something else allocates.
int check_free_space(f2fs_mount_info *sbi, const f2fs_space_need *need) {
    // The quota files the next checkpoint writes back need room as well.
    f2fs_space_need total = *need;
    quota_add_writeback_need(sbi, &total);
    int err = space_left_for(sbi, &total);
    // A change refused for want of room is an allocation that failed.
    if (err) c.allocation_failed = 1;
    return err;
}

// ---- Current segments ----

// A read-only volume's data and nodes go to the hot segments only: the
// others never move.
static bool is_idle_curseg(const f2fs_mount_info *sbi, int type) {
    return (sbi->superblock->feature.get() & F2FS_FEATURE_RO) && type != CURSEG_HOT_DATA && type != CURSEG_HOT_NODE;
}

// Tells whether the next write of a current segment would hit a used block. The offset is checked
// against the segment size before it indexes the map.
int curseg_offset_state(const f2fs_mount_info *sbi, int type) {
    const f2fs_curseg *curseg = CURSEG_I(sbi, type);
    if (is_idle_curseg(sbi, type)) return CURSEG_OFFSET_FREE;
    if (curseg->next_blkoff >= sbi->blocks_per_seg) return CURSEG_OFFSET_INVALID;
    const f2fs_seg_entry *se = get_seg_entry(sbi, curseg->segno);
    if (f2fs_test_bit(curseg->next_blkoff, se->valid_bits)) return CURSEG_OFFSET_USED;
    if (curseg->alloc_type == SSR) return CURSEG_OFFSET_FREE;
    // A segment written in order will reach all later offsets, so a used block anywhere behind the
    // next one is in the way. Under SSR that does not matter, which is why that case returned
    // earlier.
    for (uint32_t j = curseg->next_blkoff + 1u; j < sbi->blocks_per_seg; j++)
        if (f2fs_test_bit(j, se->valid_bits)) return CURSEG_OFFSET_USED_AFTER;
    return CURSEG_OFFSET_FREE;
}

// Keeps the segment and moves only its offset, to the first free block counted from 0. Used blocks
// may follow that one, so the segment has to go on as SSR. A host-managed zone must be written in
// order and is refused, and so is a full segment; callers then move to another segment.
int relocate_curseg_offset(f2fs_mount_info *sbi, int type) {
    if (c.zone_model == F2FS_ZONED_HM || sbi->blocks_per_seg == 0) return F2FS_EINVAL;
    f2fs_curseg *curseg = CURSEG_I(sbi, type);
    const f2fs_seg_entry *se = get_seg_entry(sbi, curseg->segno);
    int64_t o = free_bit_in_segment(se->valid_bits, 0, 0);
    if (o < 0) return F2FS_EINVAL;
    f2fs_msg(1, "[%s:%4d] Update curseg[%d].next_blkoff %u -> %u, alloc_type %s -> SSR\n", "relocate_curseg_offset",
             2959, type, unsigned(curseg->next_blkoff), unsigned(o), curseg->alloc_type == SSR ? "SSR" : "LFS");
    curseg->next_blkoff = uint16_t(o);
    curseg->alloc_type = SSR;
    return 0;
}

// 1 when the segment does not move.
static int move_curseg(f2fs_mount_info *sbi, uint64_t from, int left, int type) {
    int err = f2fs_writes_begin(sbi);
    if (err) return err;
    if (is_idle_curseg(sbi, type)) return 1;
    f2fs_curseg *curseg = CURSEG_I(sbi, type);
    bool ro = sbi->superblock->feature.get() & F2FS_FEATURE_RO;
    uint64_t to = from;
    if (ro) {
        // On a read-only volume data fills the main area from the front and nodes from the back,
        // whatever start and direction the caller gave. The summary of the old segment is not
        // written in this case.
        left = type == CURSEG_HOT_NODE;
        to = left ? main_end(sbi) : SM_I(sbi)->main_blkaddr;
    } else if (dev_write_block(curseg->sum_blk, GET_SUM_BLKADDR(sbi, curseg->segno)) < 0) {
        return f2fs_writes_fail(sbi, F2FS_EIO, true);
    }
    // By now the old summary is on disk where one is kept, so its copy in memory may be replaced
    // below.
    if (find_next_free_block(sbi, &to, left, type, false) != 0) return f2fs_writes_fail(sbi, F2FS_ENOSPC, true);
    curseg->segno = GET_SEGNO(sbi, to);
    curseg->next_blkoff = uint16_t(OFFSET_IN_SEG(sbi, to));
    curseg->alloc_type = c.zone_model == F2FS_ZONED_HM ? LFS : SSR;
    auto *sum = static_cast<f2fs_summary_block *>(malloc(F2FS_BLKSIZE));
    if (!sum) f2fs_assert_fail("move_one_curseg_info", 2911, "ssa_blk");
    // The new segment may be the one whose summary is held with changes, so the held block is
    // written before the disk is read.
    if (flush_sum_cache(sbi) < 0 || dev_read_block(sum, GET_SUM_BLKADDR(sbi, curseg->segno)) < 0) {
        free(sum);
        return f2fs_writes_fail(sbi, F2FS_EIO, true);
    }
    // Only the entries are taken from the new segment. The journal in the same block belongs to
    // the current segment's role, not to its place, and copying the whole block would lose it.
    memcpy(curseg->sum_blk->entries, sum->entries, SUM_ENTRY_SIZE);
    free(sum);
    // Must come after segno is changed, as it sets type and dirty mark on the entry of the segment
    // the current one now points to.
    reset_curseg(sbi, type);
    // The new segment may have been counted as free, and the one left behind may now count.
    sbi->segment_manager->free_segments_known = 0;
    return 0;
}

int move_one_curseg_info(f2fs_mount_info *sbi, uint64_t from, int left, int type) {
    uint32_t old_segno = CURSEG_I(sbi, type)->segno;
    int err = move_curseg(sbi, from, left, type);
    // A segment that does not move is no error and gets no message.
    if (err) return err < 0 ? err : 0;
    f2fs_msg_always("[FIX] (%s:%4d) ", "move_one_curseg_info", 2921);
    f2fs_msg_always(" --> Move curseg[%d] %x -> %x after %lx\n\n", type, old_segno, CURSEG_I(sbi, type)->segno,
                    (unsigned long)from);
    return 0;
}

// Stops at the first error; the segments moved before it stay where they are now.
int move_curseg_info(f2fs_mount_info *sbi, uint64_t from, int left) {
    for (int t = 0; t < int(NR_CURSEG_TYPE); t++) {
        int err = move_one_curseg_info(sbi, from, left, t);
        if (err) return err;
    }
    return 0;
}

// Prefers a free block in the same segment and searches for another segment, from the start of the
// main area, only if there is none.
int update_curseg_info(f2fs_mount_info *sbi, int type) {
    if (relocate_curseg_offset(sbi, type) == 0) return 0;
    return move_one_curseg_info(sbi, SM_I(sbi)->main_blkaddr, 0, type);
}

int keep_cursegs_usable(f2fs_mount_info *sbi) {
    for (int t = 0; t < int(NR_CURSEG_TYPE); t++) {
        // Nothing is done for a segment whose next write is free, and a new offset in the same
        // segment is tried before a move.
        if (curseg_offset_state(sbi, t) == CURSEG_OFFSET_FREE || relocate_curseg_offset(sbi, t) == 0) continue;
        int err = move_curseg(sbi, SM_I(sbi)->main_blkaddr, 0, t);
        if (err < 0) return err;
    }
    return 0;
}

// Empties the journals by count alone. Entries not yet carried over to the tables they belong to
// are lost with it.
void zero_journal_entries(f2fs_mount_info *sbi) {
    for (int t = 0; t < int(NR_CURSEG_TYPE); t++) CURSEG_I(sbi, t)->sum_blk->journal.n_entries.set(0);
}

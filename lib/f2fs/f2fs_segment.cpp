// The segment side of a mounted volume: segment manager and SIT state, the
// six current segments with their summaries and journals, the segment
// entries loaded from the SIT with the SIT journal applied, summary lookup,
// metadata read-ahead, and the main-area bitmap the imaging module reads.
#include <cstdlib>
#include <cstring>

#include "f2fs_check_state.h"
#include "f2fs_io.h"
#include "f2fs_meta_write.h"
#include "f2fs_mount.h"
#include "f2fs_settings.h"

// Builds the in-memory segment state in two phases. The early phase copies the geometry from
// superblock and checkpoint, allocates the SIT state and places the current segments with their
// summaries; the late phase fills the segment entries from the SIT blocks and lays the journal
// over them. The journal sits in the cold data segment's summary block, so the current segments
// must be in place before the entries are loaded. Lookups, free counts and the checker's bitmap
// then read these shared tables, which all hang off the segment manager.
static int build_segment_manager(f2fs_mount_info *sbi) {
    auto *sm = static_cast<f2fs_segment_manager *>(calloc(1, sizeof(f2fs_segment_manager)));
    if (!sm) {
        f2fs_msg(2, "\tError: Malloc failed for build_segment_manager!\n");
        return -1;
    }
    const f2fs_super_block *sb = sbi->superblock;
    const f2fs_checkpoint *cp = sbi->checkpoint;
    sm->segment0_blkaddr = sb->segment0_blkaddr.get();
    sm->main_blkaddr = sb->main_blkaddr.get();
    sm->ssa_blkaddr = sb->ssa_blkaddr.get();
    sm->segment_count = sb->segment_count.get();
    sm->main_seg_count = sb->segment_count_main.get();
    sm->rsvd_seg_count = cp->rsvd_segment_count.get();
    sm->overprov_segments = cp->overprov_segment_count.get();
    sbi->segment_manager = sm;
    return 0;
}

// Allocates the SIT state with zeroed entries; the entries get their content later, in
// build_sit_entries. On failure the labels at the end free in reverse order of allocation and
// sm->sit goes back to null, so the caller has only the manager itself to free.
int build_sit_info(f2fs_mount_info *sbi) {
    f2fs_segment_manager *sm = sbi->segment_manager;
    const f2fs_super_block *sb = sbi->superblock;
    const f2fs_checkpoint *cp = sbi->checkpoint;
    auto *sit = static_cast<f2fs_sit_state *>(calloc(1, sizeof(f2fs_sit_state)));
    if (!sit) {
        f2fs_msg(2, "\tError: Malloc failed for build_sit_info!\n");
        return -12;
    }
    sm->sit = sit;
    uint32_t segs = sm->main_seg_count;
    // With zero segments one element is still allocated, because calloc of size 0 may return null
    // and would look like a failure.
    sit->segment_entries = static_cast<f2fs_seg_entry *>(calloc(segs ? segs : 1, sizeof(f2fs_seg_entry)));
    if (!sit->segment_entries) {
        f2fs_msg(2, "\tError: Calloc failed for build_sit_info!\n");
        goto free_sit;
    }
    // A second map per segment is wanted when the checkpoint was not written by a clean unmount,
    // or on a host-managed zoned device.
    sit->two_maps = !is_set_ckpt_flags(sbi->checkpoint, CP_UMOUNT_FLAG) || c.zone_model == F2FS_ZONED_HM;
    {
        bool two_maps = f2fs_two_map_mode(sbi);
        // One allocation holds the maps of all segments and the entries point into it. With
        // 64-byte maps and two per segment the stride is 128, so segment 3 has its valid map at
        // byte 384 and its saved map at byte 448. The entries therefore must not free their maps
        // themselves.
        size_t per_seg = SIT_VBLOCK_MAP_SIZE * (two_maps ? 2 : 1);
        sit->valid_bits_store = static_cast<uint8_t *>(calloc(segs ? segs : 1, per_seg));
        if (!sit->valid_bits_store) {
            f2fs_msg(2, "\tError: Calloc failed for build_sit_info!!\n");
            goto free_entries;
        }
        for (uint32_t s = 0; s < segs; s++) {
            uint8_t *base = sit->valid_bits_store + size_t(s) * per_seg;
            sit->segment_entries[s].valid_bits = base;
            if (two_maps) sit->segment_entries[s].saved_valid_bits = base + SIT_VBLOCK_MAP_SIZE;
        }
    }
    {
        uint32_t size = cp->sit_ver_bitmap_bytesize.get();
        // The bitmap tells which of the two copies of each SIT block is current. It is copied
        // because the writers flip bits in it, while the checkpoint's own bitmap must stay as
        // read. A missing source bitmap takes the same failure path as a failed allocation.
        const uint8_t *src = f2fs_checkpoint_bitmap(sbi, SIT_BITMAP);
        sit->version_bitmap = src ? static_cast<uint8_t *>(malloc(size ? size : 1)) : nullptr;
        if (!sit->version_bitmap) {
            f2fs_msg(2, "\tError: Malloc failed for build_sit_info!!\n");
            goto free_store;
        }
        memcpy(sit->version_bitmap, src, size);
        sit->version_bitmap_size = size;
    }
    sit->sit_start = sb->sit_blkaddr.get();
    // The SIT area holds two copies of the table, one half each. With 4 SIT segments of 512 blocks
    // the second copy starts 2 << 9 = 1024 blocks after the first.
    sit->sit_copy_offset = (sb->segment_count_sit.get() / 2) << sbi->log_blocks_per_seg;
    sit->ckpt_block_total = cp->valid_block_count.get();
    sit->dirty_entries = 0;
    sit->entries_per_block = SIT_ENTRY_PER_BLOCK;
    sit->elapsed_time = cp->elapsed_time.get();
    return 0;

free_store:
    free(sit->valid_bits_store);
free_entries:
    free(sit->segment_entries);
free_sit:
    free(sit);
    sm->sit = nullptr;
    return -12;
}

// Makes the summary footer and the segment entry agree with the type of the current segment. The
// entry must exist already, as its type and dirty mark are set here. A later load from the SIT
// overwrites the type but leaves the dirty mark, so the SIT block of a current segment is due for
// writing from the start.
void reset_curseg(f2fs_mount_info *sbi, int type) {
    f2fs_curseg *curseg = CURSEG_I(sbi, type);
    curseg->sum_blk->footer.entry_type = 0;
    curseg->sum_blk->footer.check_sum.set(0);
    if (type >= CURSEG_HOT_NODE) curseg->sum_blk->footer.entry_type = SUM_TYPE_NODE;
    f2fs_seg_entry *se = get_seg_entry(sbi, curseg->segno);
    se->type = uint8_t(type);
    se->dirty = 1;
}

// Loads the data summaries in their packed form, where the three current data segments share
// blocks instead of having one each. The first block begins with the two journals: the NAT journal
// goes to the hot data segment and the SIT journal to the cold one, which is where their users
// look for them.
static void read_compacted_summaries(f2fs_mount_info *sbi) {
    const f2fs_checkpoint *cp = sbi->checkpoint;
    uint64_t blk = start_blkaddr_of_cp_pack(sbi) + cp->cp_pack_start_sum.get();
    auto *kaddr = static_cast<uint8_t *>(malloc(F2FS_BLKSIZE));
    if (!kaddr) f2fs_assert_fail("read_compacted_summaries", 1881, "kaddr");
    if (dev_read_block(kaddr, blk++) < 0) f2fs_assert_fail("read_compacted_summaries", 1884, "ret >= 0");

    memcpy(&CURSEG_I(sbi, CURSEG_HOT_DATA)->sum_blk->journal, kaddr, SUM_JOURNAL_SIZE);
    memcpy(&CURSEG_I(sbi, CURSEG_COLD_DATA)->sum_blk->journal, kaddr + COMPACT_SIT_JOURNAL_OFFSET, SUM_JOURNAL_SIZE);

    // The offset is not reset between types: the entries of the next segment follow directly on
    // those of the previous one, so the order of the loop must match the order on disk.
    uint32_t offset = COMPACT_ENTRIES_OFFSET;
    for (int type = CURSEG_HOT_DATA; type <= CURSEG_COLD_DATA; type++) {
        f2fs_curseg *curseg = CURSEG_I(sbi, type);
        // A segment filled in order has entries only for the blocks before next_blkoff. Under SSR
        // the used blocks may lie anywhere in the segment, so all entries are stored.
        uint32_t n = curseg->alloc_type == SSR ? ENTRIES_IN_SUM : curseg->next_blkoff;
        if (n > ENTRIES_IN_SUM) f2fs_assert_fail("read_compacted_summaries", 1905, "blk_off <= ENTRIES_IN_SUM");
        for (uint32_t j = 0; j < n; j++) {
            memcpy(&curseg->sum_blk->entries[j], kaddr + offset, SUMMARY_SIZE);
            offset += SUMMARY_SIZE;
            // An entry does not straddle two blocks. When another one would pass
            // COMPACT_ENTRIES_END the next block is read, and copying goes on from its offset 0,
            // since only the first block carries journals.
            if (offset + SUMMARY_SIZE <= COMPACT_ENTRIES_END) continue;
            memset(kaddr, 0, F2FS_BLKSIZE);
            if (dev_read_block(kaddr, blk++) < 0) f2fs_assert_fail("read_compacted_summaries", 1917, "ret >= 0");
            offset = 0;
        }
        reset_curseg(sbi, type);
    }
    free(kaddr);
}

// Without a clean unmount the node summaries of the current node segments
// were never written; the node footers give the owners back.
static void restore_node_summary(f2fs_mount_info *sbi, uint32_t segno, f2fs_summary_block *sum) {
    auto *node = static_cast<f2fs_node *>(malloc(F2FS_BLKSIZE));
    if (!node) f2fs_assert_fail("restore_node_summary", 1934, "node_blk");
    uint64_t addr = START_BLOCK(sbi, segno);
    // The loop covers the whole segment, past next_blkoff too, so entries of blocks not in use get
    // whatever id the old content there holds. Only the node id is replaced; the other fields stay
    // as the caller read them.
    for (uint32_t i = 0; i < sbi->blocks_per_seg; i++, addr++) {
        if (dev_read_block(node, addr) < 0) f2fs_assert_fail("restore_node_summary", 1942, "ret >= 0");
        sum->entries[i].nid.set(node->footer.nid.get());
    }
    free(node);
}

// Loads one summary block for one current segment. Where it lies depends on how the checkpoint was
// written, and the choice below counts back from the end of the checkpoint pack.
static void read_normal_summaries(f2fs_mount_info *sbi, int type) {
    const f2fs_checkpoint *cp = sbi->checkpoint;
    uint32_t segno = CURSEG_I(sbi, type)->segno;
    uint64_t blk;
    bool unmounted = cp->ckpt_flags.get() & CP_UMOUNT_FLAG;
    uint64_t pack_end = start_blkaddr_of_cp_pack(sbi) + cp->cp_pack_total_block_count.get();
    // After a clean unmount all six summaries precede the last block of the pack: type 0 is at
    // pack_end - 7 and type 5 at pack_end - 2. Otherwise only the three data summaries are there,
    // from pack_end - 4 to pack_end - 2, and a node segment falls back to its block in the SSA.
    if (unmounted)
        blk = pack_end - 7 + uint64_t(type);
    else if (type <= CURSEG_COLD_DATA)
        blk = pack_end - 4 + uint64_t(type);
    else
        blk = GET_SUM_BLKADDR(sbi, segno);

    auto *sum = static_cast<f2fs_summary_block *>(malloc(F2FS_BLKSIZE));
    if (!sum) f2fs_assert_fail("read_normal_summaries", 1974, "sum_blk");
    if (dev_read_block(sum, blk) < 0) f2fs_assert_fail("read_normal_summaries", 1977, "ret >= 0");
    // The ids must be put right in the buffer before it is copied to the current segment, as the
    // SSA block may describe an earlier use of the segment.
    if (type >= CURSEG_HOT_NODE && !unmounted) restore_node_summary(sbi, segno, sum);
    memcpy(CURSEG_I(sbi, type)->sum_blk, sum, F2FS_BLKSIZE);
    free(sum);
    reset_curseg(sbi, type);
}

// The compact form covers data segments only, so when it is used the loop below starts at the
// first node type and otherwise at the first data type.
static void restore_curseg_summaries(f2fs_mount_info *sbi) {
    int type = CURSEG_HOT_DATA;
    if (sbi->checkpoint->ckpt_flags.get() & CP_COMPACT_SUM_FLAG) {
        read_compacted_summaries(sbi);
        type = CURSEG_HOT_NODE;
    }
    for (; type <= CURSEG_COLD_NODE; type++) read_normal_summaries(sbi, type);
}

// Places the six current segments where the checkpoint says and then loads their summaries and
// journals. If an allocation fails, the summary blocks made so far and the array are freed and the
// pointer is cleared.
static int build_curseg(f2fs_mount_info *sbi) {
    const f2fs_checkpoint *cp = sbi->checkpoint;
    auto *array = static_cast<f2fs_curseg *>(calloc(NR_CURSEG_TYPE, sizeof(f2fs_curseg)));
    if (!array) {
        f2fs_msg(2, "\tError: Malloc failed for build_curseg!\n");
        return -1;
    }
    // Set before the summaries are read, because the readers reach the array through the segment
    // manager.
    SM_I(sbi)->cursegs = array;
    for (int t = 0; t < int(NR_CURSEG_TYPE); t++) {
        array[t].sum_blk = static_cast<f2fs_summary_block *>(calloc(1, F2FS_BLKSIZE));
        if (!array[t].sum_blk) {
            f2fs_msg(2, "\tError: Calloc failed for build_curseg!!\n");
            for (int k = 0; k < t; k++) free(array[k].sum_blk);
            free(array);
            SM_I(sbi)->cursegs = nullptr;
            return -1;
        }
        uint32_t segno, blk_off;
        if (t <= CURSEG_COLD_DATA) {
            segno = cp->cur_data_segno[t].get();
            blk_off = cp->cur_data_blkoff[t].get();
        } else {
            segno = cp->cur_node_segno[t - CURSEG_HOT_NODE].get();
            blk_off = cp->cur_node_blkoff[t - CURSEG_HOT_NODE].get();
        }
        // The number later indexes the segment entries in reset_curseg and the offset indexes a
        // summary block, so both are checked before they are stored.
        if (segno >= MAIN_SEGS(sbi)) f2fs_assert_fail("build_curseg", 2063, "segno < MAIN_SEGS(sbi)");
        if (blk_off >= F2FS_BLKS_PER_SEG)
            f2fs_assert_fail("build_curseg", 2064, "blk_off < DEFAULT_BLOCKS_PER_SEGMENT");
        array[t].segno = segno;
        // Two integer divisions lead from segment to section to zone. With 2 segments per section
        // and 3 sections per zone, segment 13 is in section 6 and so in zone 2.
        array[t].zone = segno / sbi->segs_per_sec / sbi->secs_per_zone;
        array[t].next_blkoff = uint16_t(blk_off);
        array[t].following_segno = ~0u;
        array[t].alloc_type = cp->alloc_type[t];
    }
    restore_curseg_summaries(sbi);
    return 0;
}

// The order is fixed: the SIT state needs the manager, and loading the current segments writes
// into the segment entries of the SIT state. Each failing step undoes the steps before it and
// leaves segment_manager null.
int early_build_segment_manager(f2fs_mount_info *sbi) {
    if (build_segment_manager(sbi) < 0) return -1;
    if (build_sit_info(sbi) < 0) {
        free(sbi->segment_manager);
        sbi->segment_manager = nullptr;
        return -1;
    }
    if (build_curseg(sbi) < 0) {
        f2fs_sit_state *sit = SIT_I(sbi);
        free(sit->version_bitmap);
        free(sit->valid_bits_store);
        free(sit->segment_entries);
        free(sit);
        free(sbi->segment_manager);
        sbi->segment_manager = nullptr;
        return -1;
    }
    return 0;
}

// Compares a raw SIT entry with itself and with the volume, and reports each mismatch without
// changing the entry. The callers load the entry after this check whatever it found.
void check_block_count(f2fs_mount_info *sbi, uint32_t segno, const f2fs_sit_entry *raw) {
    uint32_t valid = sit_entry_valid_blocks(*raw);
    if (valid > sbi->blocks_per_seg)
        f2fs_report("check_block_count", 2131, " --> Invalid SIT vblocks: segno=0x%x, %u\n", segno, valid);
    if (segno > SM_I(sbi)->segment_count - 1)
        f2fs_report("check_block_count", 2136, " --> Invalid SEGNO: 0x%x\n", segno);
    // The count stored in the entry is redundant with its bitmap, so the set bits must add up to
    // the same number.
    uint32_t bits = uint32_t(f2fs_count_bits(raw->valid_map, SIT_VBLOCK_MAP_SIZE));
    if (bits != valid)
        f2fs_report("check_block_count", 2143, " --> Wrong SIT valid blocks: segno=0x%x, %u vs. %u\n", segno, valid,
                    bits);
    // The type sits above the block count in one 16-bit field, so the whole field can be compared.
    // With a shift of 10 the limit is 6 << 10 = 6144: type 5 with 512 blocks gives 5632 and
    // passes, type 6 with no blocks gives 6144 and is reported.
    if (raw->vblocks.get() >= (NR_CURSEG_TYPE << SIT_VBLOCKS_SHIFT))
        f2fs_report("check_block_count", 2147, " --> Wrong SIT type: segno=0x%x, %u\n", segno,
                    unsigned(sit_entry_type(*raw)));
}

// Copies a raw entry into memory; se->valid_bits must already point to its map. loaded_type keeps
// what the SIT said even if type changes later. With two maps the saved fields are taken from the
// values just loaded, so both sides start equal.
void seg_info_from_raw_sit(const f2fs_mount_info *sbi, f2fs_seg_entry *se, const f2fs_sit_entry *raw) {
    se->valid_blocks = uint16_t(sit_entry_valid_blocks(*raw));
    memcpy(se->valid_bits, raw->valid_map, SIT_VBLOCK_MAP_SIZE);
    se->type = se->loaded_type = uint8_t(sit_entry_type(*raw));
    se->mod_time = raw->mtime.get();
    if (f2fs_two_map_mode(sbi)) {
        se->saved_valid_blocks = se->valid_blocks;
        memcpy(se->saved_valid_bits, se->valid_bits, SIT_VBLOCK_MAP_SIZE);
        se->saved_type = se->type;
    }
}

// Reads the copy of the SIT block that is current for this segment. There is no status to check,
// because a failed read ends in the assertion.
void get_current_sit_page(f2fs_mount_info *sbi, uint32_t segno, f2fs_sit_block *blk) {
    if (dev_read_block(blk, current_sit_addr(sbi, segno)) < 0)
        f2fs_assert_fail("get_current_sit_page", 2110, "dev_read_block(sit_blk, blk_addr) >= 0");
}

// Journal entries are newer than the SIT blocks and replace what was loaded from them, so this
// must run after the blocks. If a segment appears twice, the later entry stands.
static void apply_sit_journal(f2fs_mount_info *sbi) {
    f2fs_journal *journal = &CURSEG_I(sbi, CURSEG_COLD_DATA)->sum_blk->journal;
    uint32_t count = journal->n_entries.get();
    if (count > SIT_JOURNAL_ENTRIES) {
        f2fs_msg(1, "\tError: build_sit_entries truncate n_sits(%u) to SIT_JOURNAL_ENTRIES(%zu)\n", count,
                 size_t(SIT_JOURNAL_ENTRIES));
        // The shortened count goes back into the journal as well, so that later users of the
        // journal see the same limit as this loop.
        journal->n_entries.set(SIT_JOURNAL_ENTRIES);
        count = SIT_JOURNAL_ENTRIES;
        c.fix_errors = 1;
    }
    for (uint32_t i = 0; i < count; i++) {
        const f2fs_sit_journal_entry &e = journal->sit_entries[i];
        uint32_t segno = e.segno.get();
        if (segno >= MAIN_SEGS(sbi)) {
            f2fs_msg(1, "\tError: build_sit_entries: segno(%u) is invalid!!!\n", segno);
            // The bad entry and all entries after it are dropped. With five entries and a bad
            // third one, i is 2 and the journal keeps two.
            journal->n_entries.set(uint16_t(i));
            c.fix_errors = 1;
            break;
        }
        check_block_count(sbi, segno, &e.se);
        seg_info_from_raw_sit(sbi, get_seg_entry(sbi, segno), &e.se);
    }
}

// Fills the entry of each main segment, block by block, and then applies the journal. A failed
// allocation is the only error returned; an unreadable SIT block ends in the assertion of
// get_current_sit_page.
int build_sit_entries(f2fs_mount_info *sbi) {
    auto *blk = static_cast<f2fs_sit_block *>(calloc(1, F2FS_BLKSIZE));
    if (!blk) {
        f2fs_msg(2, "\tError: Calloc failed for build_sit_entries!\n");
        return -12;
    }
    uint32_t segs = MAIN_SEGS(sbi);
    // Rounded up so that a partly filled last block is read too: 100 segments at 55 per block need
    // (100 + 54) / 55 = 2 blocks.
    uint32_t sit_blocks = (segs + SIT_ENTRY_PER_BLOCK - 1) / SIT_ENTRY_PER_BLOCK;
    uint32_t loaded_block = ~0u;
    for (uint32_t index = 0; index < sit_blocks;) {
        int walked = f2fs_ra_meta_pages(sbi, index, 64, META_SIT);
        if (walked <= 0) break;
        // The end can lie past the last segment, hence the second condition of the loop. With 100
        // segments and 2 blocks walked, end is 110 but the loop stops after segment 99.
        uint64_t end = uint64_t(index + uint32_t(walked)) * SIT_ENTRY_PER_BLOCK;
        for (uint64_t s = uint64_t(index) * SIT_ENTRY_PER_BLOCK; s < end && s < segs; s++) {
            uint32_t segno = uint32_t(s);
            check_seg_range(sbi, segno);
            // One read per SIT block: the 55 segments of a block share it.
            if (segno / SIT_ENTRY_PER_BLOCK != loaded_block) {
                get_current_sit_page(sbi, segno, blk);
                loaded_block = segno / SIT_ENTRY_PER_BLOCK;
            }
            const f2fs_sit_entry *raw = &blk->entries[segno % SIT_ENTRY_PER_BLOCK];
            check_block_count(sbi, segno, raw);
            seg_info_from_raw_sit(sbi, get_seg_entry(sbi, segno), raw);
        }
        index += uint32_t(walked);
    }
    free(blk);
    apply_sit_journal(sbi);
    return 0;
}

// Loads the entries at most once for a mounted volume. A repeated call returns 0 at once and so
// does not overwrite entries changed since the first load.
int late_build_segment_manager(f2fs_mount_info *sbi) {
    if (sbi->segment_manager_done) return 0;
    sbi->segment_manager_done = 1;
    return build_sit_entries(sbi);
}

static bool is_current_segment(const f2fs_mount_info *sbi, uint32_t segno) {
    for (uint32_t t = 0; t < NR_CURSEG_TYPE; t++)
        if (CURSEG_I(sbi, int(t))->segno == segno) return true;
    return false;
}

// Scans all main segments on each call. An empty current segment is not counted, since it is
// already taken for coming writes.
uint32_t f2fs_free_segments(const f2fs_mount_info *sbi) {
    uint32_t free_segs = 0;
    for (uint32_t s = 0; s < MAIN_SEGS(sbi); s++)
        if (get_seg_entry(sbi, s)->valid_blocks == 0 && !is_current_segment(sbi, s)) free_segs++;
    return free_segs;
}

// The kind tells both the type and who owns the block. 3 and 1 are a current node or data segment,
// -3 and -1 the same with a footer of the wrong type; these point into the current segment and
// must not be freed. 2, 0 and 4 are a node, data or unknown block read from disk into a new
// buffer, which the caller frees.
f2fs_summary_block *get_sum_block(f2fs_mount_info *sbi, uint32_t segno, int *kind) {
    const f2fs_checkpoint *cp = sbi->checkpoint;
    for (int i = 0; i < 3; i++) {
        if (cp->cur_node_segno[i].get() != segno) continue;
        f2fs_summary_block *sum = CURSEG_I(sbi, CURSEG_HOT_NODE + i)->sum_blk;
        if (sum->footer.entry_type == SUM_TYPE_NODE) {
            *kind = 3;
        } else {
            f2fs_report("get_sum_block", 2220, " --> segno [0x%x] indicates a data segment, but should be node\n",
                        segno);
            *kind = -3;
        }
        return sum;
    }
    for (int i = 0; i < 3; i++) {
        if (cp->cur_data_segno[i].get() != segno) continue;
        f2fs_summary_block *sum = CURSEG_I(sbi, CURSEG_HOT_DATA + i)->sum_blk;
        if (sum->footer.entry_type == SUM_TYPE_NODE) {
            f2fs_report("get_sum_block", 2235, " --> segno [0x%x] indicates a node segment, but should be data\n",
                        segno);
            *kind = -1;
        } else {
            *kind = 1;
        }
        return sum;
    }
    // A summary block the writers hold may be newer than the disk's.
    if (flush_sum_cache(sbi) < 0) f2fs_assert_fail("get_sum_block", 2250, "ret >= 0");
    auto *sum = static_cast<f2fs_summary_block *>(malloc(F2FS_BLKSIZE));
    if (!sum) f2fs_assert_fail("get_sum_block", 2247, "sum_blk");
    if (dev_read_block(sum, GET_SUM_BLKADDR(sbi, segno)) < 0) f2fs_assert_fail("get_sum_block", 2250, "ret >= 0");
    *kind = sum->footer.entry_type == SUM_TYPE_NODE ? 2 : sum->footer.entry_type == SUM_TYPE_DATA ? 0 : 4;
    return sum;
}

// Starts read-ahead for up to count blocks, joining neighbours into one request, and returns how
// many indexes it walked. For NAT and SIT an index is a block number within the table, for the
// other kinds it is the block address itself. An invalid index ends the walk early, so the result
// may be less than count.
int f2fs_ra_meta_pages(f2fs_mount_info *sbi, uint32_t start, int count, int kind) {
    if (kind != META_NAT && kind != META_SIT && kind != META_CP && kind != META_SSA && kind != META_POR)
        f2fs_assert_fail("f2fs_ra_meta_pages", 718, "0");
    uint64_t run_start = 0, run_len = 0;
    int walked = 0;
    for (uint32_t index = start; walked < count; index++, walked++) {
        uint64_t addr;
        if (kind == META_NAT) {
            uint32_t nat_blocks = NM_I(sbi)->max_nid / NAT_ENTRY_PER_BLOCK;
            // An index past the end of the NAT turns into block 0 instead of ending the walk.
            uint32_t b = index >= nat_blocks ? 0 : index;
            addr = nat_block_addr(sbi, b * NAT_ENTRY_PER_BLOCK, nullptr);
        } else if (kind == META_SIT) {
            if (!f2fs_is_valid_blkaddr(sbi, index, META_SIT)) break;
            addr = current_sit_addr(sbi, index * SIT_ENTRY_PER_BLOCK);
        } else {
            if (!f2fs_is_valid_blkaddr(sbi, index, kind)) break;
            addr = index;
        }
        // Addresses 100, 101, 102 and 200 give one request of three blocks when 200 arrives, and a
        // second one for 200 after the loop.
        if (run_len && addr == run_start + run_len) {
            run_len++;
            continue;
        }
        if (run_len) dev_readahead(run_start * F2FS_BLKSIZE, run_len * F2FS_BLKSIZE);
        run_start = addr;
        run_len = 1;
    }
    if (run_len) dev_readahead(run_start * F2FS_BLKSIZE, run_len * F2FS_BLKSIZE);
    return walked;
}

// Copies the valid maps of all segments into one flat bitmap for the checker and counts valid
// blocks and free segments on the way. The entries must be loaded and main_area_bitmap_sz must be
// set before, because the two bitmaps are required to have the same size.
void build_sit_area_bitmap(f2fs_mount_info *sbi) {
    f2fs_check_state *fsck = sbi->fsck;
    uint32_t segs = MAIN_SEGS(sbi);
    fsck->sit_area_bitmap_sz = segs * SIT_VBLOCK_MAP_SIZE;
    fsck->sit_area_bitmap = static_cast<uint8_t *>(calloc(fsck->sit_area_bitmap_sz ? fsck->sit_area_bitmap_sz : 1, 1));
    if (!fsck->sit_area_bitmap) f2fs_assert_fail("build_sit_area_bitmap", 2523, "fsck->sit_area_bitmap");
    if (fsck->sit_area_bitmap_sz != fsck->main_area_bitmap_sz)
        f2fs_assert_fail("build_sit_area_bitmap", 2526, "fsck->sit_area_bitmap_sz == fsck->main_area_bitmap_sz");

    const f2fs_checkpoint *cp = sbi->checkpoint;
    uint32_t sum = 0, free_segs = 0;
    for (uint32_t s = 0; s < segs; s++) {
        const f2fs_seg_entry *se = get_seg_entry(sbi, s);
        memcpy(fsck->sit_area_bitmap + size_t(s) * SIT_VBLOCK_MAP_SIZE, se->valid_bits, SIT_VBLOCK_MAP_SIZE);
        sum += se->valid_blocks;
        if (se->valid_blocks) continue;
        bool current = false;
        // An empty segment which the checkpoint names as a current one is in use and not free.
        // Only empty segments get this far, so the comparison is skipped for the rest.
        for (int i = 0; i < 3; i++)
            if (cp->cur_node_segno[i].get() == s || cp->cur_data_segno[i].get() == s) current = true;
        if (!current) free_segs++;
    }
    fsck->sit_block_total = sum;
    fsck->sit_free_segs = free_segs;
    f2fs_msg(1, "[%s:%4d] Blocks [0x%x : %d] Free Segs [0x%x : %d]\n\n", "build_sit_area_bitmap", 2552, sum,
             int(sum), free_segs, int(free_segs));
}

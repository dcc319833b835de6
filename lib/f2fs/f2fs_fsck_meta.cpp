// The checker's cross-checks of the metadata areas: SIT usage against the
// checkpoint and the NAT (the fast check of a preen run, on the state the
// checker's init left), the checkpoint's NAT-bitmap layout, the six current
// segments' next free blocks and types, and the segment types the walk
// found against those the SIT gave.
#include "f2fs_fsck.h"

#include "f2fs_meta_write.h"
#include "f2fs_mount.h"

// Holds the counters and bitmaps in the check state up against the checkpoint, and the current
// segments against their segment entries and summary blocks. The count checks in fsck_chk_meta
// stop at the first mismatch with -22, while check_sit_types and fsck_chk_curseg_info go through
// all segments and may change types in memory. Tests of the next free block go through
// check_curseg_offset: check_curseg_offsets only passes on a failure, whereas
// flush_curseg_sit_entries updates each failing current segment and writes the result.
// repair_zoned_cursegs uses that flush when errors are to be fixed on a host-managed zoned device.
static bool is_current_segment(const f2fs_mount_info *sbi, uint32_t segno) {
    for (uint32_t t = 0; t < NR_CURSEG_TYPE; t++)
        if (CURSEG_I(sbi, int(t))->segno == segno) return true;
    return false;
}

// Every NAT entry in use must name a used main-area block and an inode the
// NAT knows.
static int check_nat_entries(f2fs_mount_info *sbi) {
    const f2fs_check_state *fsck = F2FS_FSCK(sbi);
    uint32_t limit = fsck_nid_limit(sbi);
    for (uint32_t nid = 0; nid < fsck->nat_entry_count; nid++) {
        uint32_t addr = fsck->entries[nid].block_addr.get();
        uint32_t ino = fsck->entries[nid].ino.get();
        // An unused entry is skipped before its inode number is looked at, so whatever that field
        // holds cannot fail the check.
        if (addr == NULL_ADDR) continue;
        // NEW_ADDR marks a block that is reserved but has no place on disk yet, so there is no SIT
        // bit to test; the owner's inode number is still checked below.
        if (addr != NEW_ADDR) {
            if (!is_valid_blk_addr(sbi, addr)) {
                f2fs_msg(1, "\tError: nat entry[ino %u block_addr 0x%x] is in valid\n", ino, addr);
                return -22;
            }
            // The address has passed the range test above, which has to come first because the
            // offset computed here indexes the bitmap.
            if (!f2fs_test_bit(BLKOFF_FROM_MAIN(sbi, addr), fsck->sit_area_bitmap)) {
                f2fs_msg(1, "\tError: nat entry[ino %u block_addr 0x%x] not find it in sit_area_bitmap\n", ino, addr);
                return -22;
            }
        }
        if (ino >= limit) {
            f2fs_msg(1, "\tError: nat_entry->ino %u exceeds the range of nat entries %u\n", ino,
                     fsck->nat_entry_count);
            return -22;
        }
        // The number is range-checked before it serves as a bit index. For a node that is not an
        // inode this looks up the owning inode, so a node whose owner has no bit fails here.
        if (!f2fs_test_bit(ino, fsck->nat_area_bitmap)) {
            f2fs_msg(1, "\tError: nat_entry->ino %u is not set in nat_area_bitmap\n", ino);
            return -22;
        }
    }
    return 0;
}

// Must run before the walk: here a set bit in nat_area_bitmap means the NAT uses the nid, whereas
// after the walk the remaining set bits stand for nodes it did not reach.
int fsck_chk_meta(f2fs_mount_info *sbi) {
    f2fs_check_state *fsck = F2FS_FSCK(sbi);
    const f2fs_checkpoint *cp = sbi->checkpoint;
    const char *fn = "fsck_chk_meta";
    uint32_t valid_segs = 0, node_blocks = 0;
    for (uint32_t segno = 0; segno < MAIN_SEGS(sbi); segno++) {
        const f2fs_seg_entry *se = get_seg_entry(sbi, segno);
        if (se->valid_blocks) {
            // An empty current segment is in use for allocation and so not free. With 100 main
            // segments, 60 holding blocks, one empty current segment and 39 free ones, the sum
            // below is 39 + 61 = 100; without this case it would be 99 and fail.
            valid_segs++;
        } else if (is_current_segment(sbi, segno)) {
            valid_segs++;
            f2fs_msg(2, "\tInfo: curseg %u is counted in valid segs\n", segno);
        }
        if (se->type >= CURSEG_HOT_NODE && se->type <= CURSEG_COLD_NODE) node_blocks += se->valid_blocks;
    }
    if (fsck->sit_free_segs + valid_segs != MAIN_SEGS(sbi)) {
        f2fs_report(fn, __LINE__, " --> SIT usage does not match: sit_free_segs %u, sit_valid_segs %u, total_segs %u\n",
                    fsck->sit_free_segs, valid_segs, MAIN_SEGS(sbi));
        return -22;
    }
    // Each node in use has one NAT entry and one block, so the blocks in node-type segments must
    // add up to the entries counted.
    if (node_blocks != fsck->valid_nat_entry_cnt) {
        f2fs_report(fn, __LINE__, " --> node count does not match: valid_nat_entry_cnt %u, sit_node_blks %u\n",
                    fsck->valid_nat_entry_cnt, node_blocks);
        return -22;
    }
    if (cp->free_segment_count.get() != fsck->sit_free_segs) {
        f2fs_report(fn, __LINE__, " --> free segs does not match: sit_free_segs %u, free_segment_count %u\n",
                    fsck->sit_free_segs, cp->free_segment_count.get());
        return -22;
    }
    // node_blocks equals valid_nat_entry_cnt by now, which is why the message can print that
    // counter in its place.
    if (node_blocks != cp->valid_node_count.get()) {
        f2fs_report(fn, __LINE__, " --> valid node does not match: valid_nat_entry_cnt %u, valid_node_count %u\n",
                    fsck->valid_nat_entry_cnt, cp->valid_node_count.get());
        return -22;
    }
    if (fsck_chk_orphan_node(sbi)) return -22;
    if (check_nat_entries(sbi)) return -22;
    if (fsck_chk_quota_node(sbi)) return -22;
    if (fsck->nat_valid_inode_cnt != cp->valid_inode_count.get()) {
        f2fs_report(fn, __LINE__, " --> valid inode does not match: nat_valid_inode_cnt %u, valid_inode_count %u\n",
                    fsck->nat_valid_inode_cnt, cp->valid_inode_count.get());
        return -22;
    }
    return 0;
}

void fsck_chk_checkpoint(f2fs_mount_info *sbi) {
    const f2fs_checkpoint *cp = sbi->checkpoint;
    // Only the large bitmap flag together with a checksum offset other than the minimum counts as
    // the old layout; this just requests the conversion and returns no error.
    if (!is_set_ckpt_flags(cp, CP_LARGE_NAT_BITMAP_FLAG) || cp->checksum_offset.get() == CP_MIN_CHKSUM_OFFSET)
        return;
    f2fs_report("fsck_chk_checkpoint", __LINE__, " --> Deprecated layout of large_nat_bitmap, chksum_offset:%u\n",
                cp->checksum_offset.get());
    c.fix_large_nat_bitmap = 1;
}

int check_curseg_offset(f2fs_mount_info *sbi, int type) {
    const char *fn = "check_curseg_offset";
    switch (curseg_offset_state(sbi, type)) {
    case CURSEG_OFFSET_FREE: return 0;
    case CURSEG_OFFSET_INVALID:
        f2fs_report(fn, __LINE__, " --> Next block offset:%u is invalid, type:%d\n", CURSEG_I(sbi, type)->next_blkoff,
                    type);
        break;
    case CURSEG_OFFSET_USED: f2fs_report(fn, __LINE__, " --> Next block offset is not free, type:%d\n", type); break;
    // Any state not named above lands here and also yields -22.
    default:
        f2fs_report(fn, __LINE__, " --> For LFS curseg, space after .next_blkoff should be unused, type:%d\n", type);
    }
    return -22;
}

int check_curseg_offsets(f2fs_mount_info *sbi) {
    // Stops at the first failing type, so later ones are not reported.
    for (int t = 0; t < int(NR_CURSEG_TYPE); t++)
        if (check_curseg_offset(sbi, t)) return -22;
    return 0;
}

int check_sit_types(f2fs_mount_info *sbi) {
    int err = 0;
    for (uint32_t segno = 0; segno < MAIN_SEGS(sbi); segno++) {
        f2fs_seg_entry *se = get_seg_entry(sbi, segno);
        if (se->type == se->loaded_type) continue;
        // Data the walk found in a cold data segment keeps that type.
        if (se->type <= CURSEG_COLD_DATA && se->loaded_type == CURSEG_COLD_DATA) {
            // Example: a segment loaded as cold data where the walk found hot data goes back to
            // cold data and is no error. Loaded as hot and found warm, it is reported, keeps the
            // walk's type and makes the result -22.
            se->type = CURSEG_COLD_DATA;
            continue;
        }
        f2fs_fix_report("check_sit_types", __LINE__, " --> Wrong segment type [0x%x] %x -> %x\n", segno,
                        se->loaded_type, se->type);
        err = -22;
    }
    return err;
}

int fsck_chk_curseg_info(f2fs_mount_info *sbi) {
    const char *fn = "fsck_chk_curseg_info";
    bool ro = sbi->superblock->feature.get() & F2FS_FEATURE_RO;
    // Either setting allows the in-memory corrections below.
    bool fix = c.fix_errors || c.preen_level;
    int ret = 0;
    for (int t = 0; t < int(NR_CURSEG_TYPE); t++) {
        // With the read-only feature only the hot data and hot node logs are checked; the other
        // four are passed over.
        if (ro && t != CURSEG_HOT_DATA && t != CURSEG_HOT_NODE) continue;
        f2fs_curseg *curseg = CURSEG_I(sbi, t);
        f2fs_seg_entry *se = get_seg_entry(sbi, curseg->segno);
        if (se->type != t) {
            f2fs_report(fn, __LINE__, " --> Incorrect curseg [%d]: segno [0x%x] type(SIT) [%d]\n", t, curseg->segno,
                        se->type);
            if (fix) se->type = uint8_t(t);
            // Set even when the type was just corrected, so the caller still learns of the
            // mismatch.
            ret = -1;
        }
        // The data logs come first in the numbering, so every type above cold data expects a node
        // summary.
        uint8_t want = t <= CURSEG_COLD_DATA ? SUM_TYPE_DATA : SUM_TYPE_NODE;
        if (curseg->sum_blk->footer.entry_type != want) {
            f2fs_report(fn, __LINE__, " --> Incorrect curseg [%d]: segno [0x%x] type(SSA) [%d]\n", t, curseg->segno,
                        curseg->sum_blk->footer.entry_type);
            if (fix) curseg->sum_blk->footer.entry_type = want;
            ret = -1;
        }
    }
    return ret;
}

void flush_curseg_sit_entries(f2fs_mount_info *sbi) {
    bool moved = false;
    for (int t = 0; t < int(NR_CURSEG_TYPE); t++) {
        if (check_curseg_offset(sbi, t) == 0) continue;
        // A current segment that cannot be updated ends the run, before anything is written by the
        // call below.
        if (update_curseg_info(sbi, t) < 0) f2fs_assert_fail("flush_curseg_sit_entries", __LINE__, "ret >= 0");
        moved = true;
    }
    if (!moved) return;
    // Written once, after all failing types have been updated.
    write_curseg_info(sbi);
    // The next checkpoint writes the SIT blocks of the six segments with
    // their entries as they are now.
    for (int t = 0; t < int(NR_CURSEG_TYPE); t++) get_seg_entry(sbi, CURSEG_I(sbi, t)->segno)->dirty = 1;
}

void repair_zoned_cursegs(f2fs_mount_info *sbi) {
    if (c.zone_model != F2FS_ZONED_HM) return;
    for (int t = 0; t < int(NR_CURSEG_TYPE); t++) {
        if (check_curseg_offset(sbi, t) == 0) continue;
        if (c.fix_errors) {
            // The flush goes over all the current segments itself, so the first failure found is
            // enough and the loop ends after it. Without fix_errors the failure is only reported.
            flush_curseg_sit_entries(sbi);
            F2FS_FSCK(sbi)->write_pointer_fixed = 1;
        }
        return;
    }
}

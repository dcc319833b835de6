// Committing changes: the write session's set-up, the checkpoint writer,
// the NAT bits, the mirror copy of the valid pack and the journal flush.
// A checkpoint is written to the pack not in use, with the next version,
// after every block it names is on disk; its last block goes out after a
// device flush. Until then the older pack describes the volume, whole.
#include <cstdlib>
#include <cstring>

#include "f2fs_check_state.h"
#include "f2fs_crc.h"
#include "f2fs_io.h"
#include "f2fs_meta_write.h"
#include "f2fs_mount.h"
#include "mkquota.h"

// ---- Session ----

static void note_committed_blocks(f2fs_mount_info *sbi) {
    // The copy is taken when a session begins and again after each commit, and stays fixed while
    // the live maps change in between. Segment s has its map at byte s * SIT_VBLOCK_MAP_SIZE of
    // committed_bits.
    f2fs_sit_state *sit = SIT_I(sbi);
    for (uint32_t s = 0; s < MAIN_SEGS(sbi); s++)
        memcpy(sit->committed_bits + size_t(s) * SIT_VBLOCK_MAP_SIZE, get_seg_bitmap(sbi, get_seg_entry(sbi, s)),
               SIT_VBLOCK_MAP_SIZE);
}

int f2fs_writes_fail(f2fs_mount_info *sbi, int err, bool changed) {
    // write_error holds the latest error, while writes_failed keeps the first one that came after
    // changes had begun. f2fs_writes_begin refuses on writes_failed, so a half-applied change is
    // not followed by a checkpoint that would make it permanent. Callers pass changed as false
    // when the session has altered nothing yet, which leaves a later attempt possible.
    sbi->write_error = err;
    if (changed && !sbi->writes_failed) sbi->writes_failed = err;
    return err;
}

// Quota files count every inode and block of their owners: the writers keep
// them up to date (the checker counts and rebuilds them itself).
static bool has_quota_files(const f2fs_super_block *sb) {
    if (!(sb->feature.get() & F2FS_FEATURE_QUOTA_INO)) return false;
    for (uint32_t i = 0; i < F2FS_MAX_QUOTAS; i++)
        if (sb->qf_ino[i].get()) return true;
    return false;
}

int f2fs_writes_begin(f2fs_mount_info *sbi) {
    if (c.read_only) return f2fs_writes_fail(sbi, F2FS_EROFS, false);
    if (sbi->writes_failed) return f2fs_writes_fail(sbi, sbi->writes_failed, false);
    // The session is set up once, and later calls return here with its caches and snapshots kept.
    // The two checks above come first, so a failure in the middle of an open session also stops
    // its later callers.
    if (sbi->writes_started) return 0;
    int err;
    if (c.func != FSCK && has_quota_files(sbi->superblock) && (err = quota_begin_writes(sbi)) < 0)
        return f2fs_writes_fail(sbi, err, false);
    if (!sbi->segment_manager || !sbi->node_manager || !sbi->segment_manager_done)
        return f2fs_writes_fail(sbi, F2FS_EINVAL, false);
    f2fs_node_manager *nm = NM_I(sbi);
    f2fs_sit_state *sit = SIT_I(sbi);
    // Rounds up, so a partly filled last block counts: with 55 entries per block, 100 segments
    // need (100 + 54) / 55 = 2 blocks.
    uint32_t sit_blocks = (MAIN_SEGS(sbi) + SIT_ENTRY_PER_BLOCK - 1) / SIT_ENTRY_PER_BLOCK;
    if (f2fs_build_nid_bitmap(sbi) < 0) return f2fs_writes_fail(sbi, -12, false);
    // The extra element in each array keeps the size above zero when the count is zero; calloc may
    // return null for a zero size, which would look like a failed allocation.
    nm->nat_cache = static_cast<f2fs_nat_block **>(calloc(nm->nat_block_count + 1, sizeof(f2fs_nat_block *)));
    nm->nat_dirty = static_cast<uint8_t *>(calloc(nm->nat_block_count + 1, 1));
    nm->moved_blocks = static_cast<uint8_t *>(calloc(nm->nat_block_count + 1, 1));
    sit->committed_bits = static_cast<uint8_t *>(calloc(size_t(MAIN_SEGS(sbi)) + 1, SIT_VBLOCK_MAP_SIZE));
    sit->moved_blocks = static_cast<uint8_t *>(calloc(sit_blocks + 1, 1));
    if (!nm->nat_cache || !nm->nat_dirty || !nm->moved_blocks || !sit->committed_bits || !sit->moved_blocks)
        f2fs_assert_fail("f2fs_writes_begin", 48, "write state");
    note_committed_blocks(sbi);
    reset_alloc_hints(sbi);
    // A repair may meet a SIT that calls used blocks free.
    if (c.func == FSCK && build_alloc_guard(sbi) < 0) f2fs_assert_fail("f2fs_writes_begin", 63, "alloc_guard");
    // Set last, so an early error return leaves the session closed and the next call runs the
    // whole set-up again.
    sbi->writes_started = 1;
    return 0;
}

// ---- NAT bits ----

int write_nat_bits(f2fs_mount_info *sbi, f2fs_super_block *sb, f2fs_checkpoint *cp, int pack) {
    f2fs_node_manager *nm = NM_I(sbi);
    uint32_t n = f2fs_nat_bits_blocks(sb);
    uint32_t nat_blocks = nm->nat_block_count;
    uint32_t bitmap_bytes = nat_blocks / 8;
    auto *bits = static_cast<uint8_t *>(calloc(n, F2FS_BLKSIZE));
    if (!bits) f2fs_assert_fail("write_nat_bits", 1590, "nat_bits");
    auto *blk = static_cast<f2fs_nat_block *>(malloc(F2FS_BLKSIZE));
    if (!blk) f2fs_assert_fail("write_nat_bits", 1593, "nat_block");
    // After an 8-byte header come two bitmaps with one bit per NAT block, the full blocks first
    // and then the empty ones. With 1024 NAT blocks each map takes 128 bytes, so full starts at
    // byte 8 and empty at byte 136.
    uint8_t *full = bits + 8, *empty = bits + 8 + bitmap_bytes;
    int ret = 0;
    for (uint32_t b = 0; b < nat_blocks && ret == 0; b++) {
        // A block held in the cache is used in place of the one on the device; the others are read
        // into blk. A read error ends the scan, and with ret set the write loop below does
        // nothing.
        const f2fs_nat_block *src = nm->nat_cache ? nm->nat_cache[b] : nullptr;
        if (!src) {
            if (dev_read_block(blk, current_nat_addr(sbi, b * NAT_ENTRY_PER_BLOCK, nullptr)) < 0) {
                ret = F2FS_EIO;
                break;
            }
            src = blk;
        }
        // Entry 0 of block 0 counts as used even without an address, so the first block is never
        // marked empty. A partly used block gets neither bit. For b = 13 the bit is 1 << 5 in byte
        // 1.
        uint32_t used = 0;
        for (uint32_t k = 0; k < NAT_ENTRY_PER_BLOCK; k++)
            if (src->entries[k].block_addr.get() || (b == 0 && k == 0)) used++;
        if (used == NAT_ENTRY_PER_BLOCK) full[b >> 3] |= uint8_t(1 << (b & 7));
        else if (used == 0) empty[b >> 3] |= uint8_t(1 << (b & 7));
    }
    free(blk);
    // The header ties the bits to one checkpoint: its version, with its CRC placed from bit 32 up.
    // The CRC is computed afresh here, so the checkpoint's fields must be final before this method
    // runs.
    put_le64(bits, cp->checkpoint_ver.get() | (uint64_t(f2fs_checkpoint_crc(cp)) << 32));
    // The bits fill the last n blocks of the pack's segment. With 512 blocks per segment, segment
    // 0 at block 512 and n = 2, pack 1 gives 512 + 512 - 2 = 1022 and pack 2 gives 1534.
    uint64_t first = (uint64_t(pack) << sbi->log_blocks_per_seg) + sb->segment0_blkaddr.get() - n;
    f2fs_msg(1, "[%s:%4d] \tWriting NAT bits pages, at offset 0x%08x\n", "write_nat_bits", 1636, unsigned(first));
    for (uint32_t i = 0; i < n && ret == 0; i++) {
        if (dev_write_block(bits + size_t(i) * F2FS_BLKSIZE, first + i) < 0) {
            f2fs_report("write_nat_bits", 1640, " --> \tError: write NAT bits to disk!!!\n");
            ret = F2FS_EIO;
        }
    }
    if (ret == 0) f2fs_msg(1, "Info: Write valid nat_bits in checkpoint\n");
    free(bits);
    return ret;
}

// ---- Checkpoint ----

void write_curseg_info(f2fs_mount_info *sbi) {
    f2fs_checkpoint *cp = sbi->checkpoint;
    for (int t = 0; t < int(NR_CURSEG_TYPE); t++) {
        const f2fs_curseg *curseg = CURSEG_I(sbi, t);
        cp->alloc_type[t] = curseg->alloc_type;
        if (t < int(NR_CURSEG_DATA_TYPE)) {
            cp->cur_data_segno[t].set(curseg->segno);
            cp->cur_data_blkoff[t].set(curseg->next_blkoff);
        } else {
            // The node arrays count from 0, so the log number is shifted by CURSEG_HOT_NODE.
            // alloc_type is one array over all logs and needs no shift.
            cp->cur_node_segno[t - CURSEG_HOT_NODE].set(curseg->segno);
            cp->cur_node_blkoff[t - CURSEG_HOT_NODE].set(curseg->next_blkoff);
        }
    }
}

// The checkpoint's fields for the next version; returns the orphan blocks
// the pack carries over. A checker's repair whose allocations failed left
// the volume short of what it meant to write: its checkpoint is not a clean
// unmount but asks for another check (0x10), and then holds only the data
// summaries (the node segments' are read from the summary area).
static uint32_t prepare_checkpoint(f2fs_mount_info *sbi, bool repair) {
    f2fs_super_block *sb = sbi->superblock;
    f2fs_checkpoint *cp = sbi->checkpoint;
    // The old flags and start_sum must be read before the sets below replace them, as they tell
    // where the orphan blocks lie in the pack that is still valid.
    uint32_t old_flags = cp->ckpt_flags.get();
    uint32_t payload = sb->cp_payload.get();
    // The orphan blocks lie between the payload and the summaries.
    uint32_t start_sum = cp->cp_pack_start_sum.get();
    // One header block and the payload come before the orphans, so a start_sum of 4 with a payload
    // of 1 leaves 4 - 1 - 1 = 2. The comparison protects the unsigned subtraction: a start_sum too
    // small gives 0, not a huge count.
    uint32_t orphans = (old_flags & CP_ORPHAN_PRESENT_FLAG) && start_sum > 1 + payload ? start_sum - 1 - payload : 0;
    uint32_t state = repair && c.allocation_failed ? CP_FSCK_FLAG : CP_UMOUNT_FLAG;
    uint32_t flags = state | (orphans ? CP_ORPHAN_PRESENT_FLAG : 0) |
                     (old_flags & (CP_TRIMMED_FLAG | CP_DISABLED_FLAG | CP_LARGE_NAT_BITMAP_FLAG));
    // 8 stands for the header, six summaries and the last block; 5 is the same with three data
    // summaries. With a payload of 1 and 2 orphan blocks, a clean unmount takes 11 blocks.
    cp->cp_pack_total_block_count.set((state == CP_UMOUNT_FLAG ? 8 : 5) + orphans + payload);
    cp->cp_pack_start_sum.set(1 + payload + orphans);
    flags = nat_bits_flag_update(sb, cp, flags);
    cp->ckpt_flags.set(repair ? flags | CP_NOCRC_RECOVERY_FLAG : flags);
    // f2fs_checkpoint_crc and write_pack both find the checksum's place through this field, so it
    // has to be set before the sum is made.
    cp->checksum_offset.set(flags & CP_LARGE_NAT_BITMAP_FLAG ? CP_MIN_CHKSUM_OFFSET : CP_CHKSUM_OFFSET);
    cp->checkpoint_ver.set(cp->checkpoint_ver.get() + 1);
    cp->free_segment_count.set(f2fs_free_segments(sbi));
    // A checker writes the totals it counted itself, not the ones kept by the mounted volume.
    if (c.func == FSCK) {
        const f2fs_check_state *fsck = F2FS_FSCK(sbi);
        cp->valid_block_count.set(fsck->found_valid_blocks);
        cp->valid_node_count.set(fsck->found_valid_nodes);
        cp->valid_inode_count.set(fsck->found_valid_inodes);
    } else {
        cp->valid_block_count.set(sbi->valid_block_count);
        cp->valid_node_count.set(sbi->valid_node_count);
        cp->valid_inode_count.set(sbi->valid_inode_count);
    }
    write_curseg_info(sbi);
    return orphans;
}

// Copies the version bitmaps of memory into the checkpoint (their place
// depends on the fields just set).
static int store_version_bitmaps(f2fs_mount_info *sbi) {
    uint8_t *sit_map = f2fs_checkpoint_bitmap(sbi, SIT_BITMAP);
    uint8_t *nat_map = f2fs_checkpoint_bitmap(sbi, NAT_BITMAP);
    if (!sit_map || !nat_map) return F2FS_EINVAL;
    memcpy(sit_map, SIT_I(sbi)->version_bitmap, SIT_I(sbi)->version_bitmap_size);
    memcpy(nat_map, NM_I(sbi)->version_bitmap, NM_I(sbi)->version_bitmap_size);
    return 0;
}

// Everything the checkpoint names, before the checkpoint itself.
static int flush_session(f2fs_mount_info *sbi) {
    // The journals are emptied before the NAT cache and the SIT entries are flushed, so entries
    // that leave a journal can still reach the tables in this session. The first failure ends the
    // sequence, and commit_checkpoint then writes no pack.
    if (flush_sum_cache(sbi) < 0) return F2FS_EIO;
    apply_released_blocks(sbi);
    int err = flush_nat_journal_entries(sbi);
    if (err) return err;
    flush_sit_journal_entries(sbi);
    if (flush_nat_cache(sbi) < 0) return F2FS_EIO;
    if (flush_sit_entries(sbi) < 0) return F2FS_EIO;
    return 0;
}

static int copy_blocks(uint64_t from, uint64_t to, uint32_t count) {
    auto *buf = static_cast<uint8_t *>(malloc(F2FS_BLKSIZE));
    if (!buf) f2fs_assert_fail("write_checkpoint", 3110, "orphan_blk");
    int ret = 0;
    // Stops at the first failed read or write; a count of 0 succeeds without touching the device.
    for (uint32_t i = 0; i < count && ret == 0; i++)
        if (dev_read_block(buf, from + i) < 0 || dev_write_block(buf, to + i) < 0) ret = F2FS_EIO;
    free(buf);
    return ret;
}

static int write_pack(f2fs_mount_info *sbi, int pack, uint32_t orphans) {
    f2fs_super_block *sb = sbi->superblock;
    f2fs_checkpoint *cp = sbi->checkpoint;
    uint32_t payload = sb->cp_payload.get();
    uint64_t start = f2fs_cp_pack_start(sb, pack);
    // This is the pack that is still valid: commit_checkpoint changes current_pack only after this
    // method has succeeded.
    uint64_t old_start = start_blkaddr_of_cp_pack(sbi);
    uint32_t total = cp->cp_pack_total_block_count.get();
    auto *raw = reinterpret_cast<uint8_t *>(cp);
    // The sum covers the flags, counts and version bitmaps, so it is stamped after all of them. A
    // field changed later would make both copies of the block fail their check.
    put_le32(raw + cp->checksum_offset.get(), f2fs_checkpoint_crc(cp));

    if (dev_write_block(cp, start) < 0) return F2FS_EIO;
    for (uint32_t i = 1; i <= payload; i++)
        if (dev_write_block(raw + size_t(i) * F2FS_BLKSIZE, start + i) < 0) return F2FS_EIO;
    // Orphan blocks prepared in memory are used only if their number equals the room
    // prepare_checkpoint laid out for them. Otherwise the valid pack's own orphan blocks are
    // carried over.
    if (orphans && sbi->new_orphan_blocks && sbi->new_orphan_count == orphans) {
        for (uint32_t i = 0; i < orphans; i++)
            if (dev_write_block(sbi->new_orphan_blocks + size_t(i) * F2FS_BLKSIZE, start + 1 + payload + i) < 0)
                return F2FS_EIO;
    } else if (orphans && copy_blocks(old_start + 1 + payload, start + 1 + payload, orphans) < 0) {
        return F2FS_EIO;
    }
    bool ro = sb->feature.get() & F2FS_FEATURE_RO;
    bool unmount = cp->ckpt_flags.get() & CP_UMOUNT_FLAG;
    // Each log's summary goes into the pack, the node ones only for a clean unmount, and also to
    // its segment's place in the summary area unless the volume has the read-only feature.
    for (int t = 0; t < int(NR_CURSEG_TYPE); t++) {
        const f2fs_curseg *curseg = CURSEG_I(sbi, t);
        if ((unmount || t < int(NR_CURSEG_DATA_TYPE)) &&
            dev_write_block(curseg->sum_blk, start + cp->cp_pack_start_sum.get() + uint64_t(t)) < 0)
            return F2FS_EIO;
        if (!ro && dev_write_block(curseg->sum_blk, GET_SUM_BLKADDR(sbi, curseg->segno)) < 0) return F2FS_EIO;
    }
    if ((cp->ckpt_flags.get() & CP_NAT_BITS_FLAG) && write_nat_bits(sbi, sb, cp, pack) < 0) return F2FS_EIO;
    // The last block makes the pack valid: everything else must be on the
    // device first.
    if (f2fs_sync_devices() < 0) return F2FS_EIO;
    // The same block as the header closes the pack. With a payload of 1 and 2 orphan blocks, the
    // header is at offset 0, the payload at 1, orphans at 2 and 3, summaries at 4 to 9 and this
    // block at 10.
    if (dev_write_block(cp, start + total - 1) < 0) return F2FS_EIO;
    // Success may be reported only once the last block is durable, because the caller then stops
    // protecting the blocks that only the older pack uses.
    if (f2fs_sync_devices() < 0) return F2FS_EIO;
    return 0;
}

static int commit_checkpoint(f2fs_mount_info *sbi, bool repair) {
    int err = f2fs_writes_begin(sbi);
    if (err) return err;
    // The quota data and current segments are settled first, since they can still change what
    // flush_session has to write. From here a failure is passed on as changed, which blocks
    // further sessions on this mount.
    if ((err = quota_commit_writes(sbi)) < 0 || (err = keep_cursegs_usable(sbi)) < 0 || (err = flush_session(sbi)) < 0)
        return f2fs_writes_fail(sbi, err, true);
    uint32_t orphans = prepare_checkpoint(sbi, repair);
    if ((err = store_version_bitmaps(sbi)) < 0) return f2fs_writes_fail(sbi, err, true);
    // The packs alternate, 1 to 2 and 2 to 1, so the valid one is not written to.
    int pack = sbi->current_pack == 2 ? 1 : 2;
    if ((err = write_pack(sbi, pack, orphans)) < 0) return f2fs_writes_fail(sbi, err, true);

    // The new pack is the volume now; its blocks are the ones to keep.
    sbi->current_pack = pack;
    // These blocks are on disk now, and the next checkpoint can copy them from the current pack.
    // free accepts the null left when none were prepared.
    free(sbi->new_orphan_blocks);
    sbi->new_orphan_blocks = nullptr;
    sbi->new_orphan_count = 0;
    sbi->mounted_valid_block_count = sbi->valid_block_count;
    f2fs_node_manager *nm = NM_I(sbi);
    // The moved marks and dirty flags describe changes since the last checkpoint, so each commit
    // starts them again from zero.
    memset(nm->moved_blocks, 0, nm->nat_block_count);
    f2fs_sit_state *sit = SIT_I(sbi);
    memset(sit->moved_blocks, 0, (MAIN_SEGS(sbi) + SIT_ENTRY_PER_BLOCK - 1) / SIT_ENTRY_PER_BLOCK);
    for (uint32_t s = 0; s < MAIN_SEGS(sbi); s++) get_seg_entry(sbi, s)->dirty = 0;
    note_committed_blocks(sbi);
    reset_alloc_hints(sbi);
    return 0;
}

int write_checkpoint(f2fs_mount_info *sbi) { return commit_checkpoint(sbi, false); }

int fix_checkpoint(f2fs_mount_info *sbi) {
    if (c.func != FSCK) f2fs_assert_fail("fix_checkpoint", __LINE__, "c.func == FSCK");
    // A repair adds CP_NOCRC_RECOVERY_FLAG and, if an allocation failed, asks for another check in
    // place of a clean unmount.
    return commit_checkpoint(sbi, true);
}

int duplicate_checkpoint(f2fs_mount_info *sbi) {
    if (sbi->checkpoint_duplicated) return 0;
    int err = f2fs_writes_begin(sbi);
    if (err) return err;
    uint64_t src = start_blkaddr_of_cp_pack(sbi);
    uint64_t dst = f2fs_cp_pack_start(sbi->superblock, sbi->current_pack == 1 ? 2 : 1);
    // A whole segment is copied, so the summaries, orphan blocks and any NAT bits at its end come
    // along: 512 blocks of 4096 bytes make 2 MiB.
    uint64_t bytes = uint64_t(sbi->blocks_per_seg) * F2FS_BLKSIZE;
    auto *buf = static_cast<uint8_t *>(malloc(bytes));
    if (!buf) f2fs_assert_fail("duplicate_checkpoint", 3043, "buf");
    int ret = 0;
    if (dev_read(buf, src * F2FS_BLKSIZE, bytes) < 0 || dev_write(buf, dst * F2FS_BLKSIZE, bytes) < 0 ||
        f2fs_sync_devices() < 0)
        ret = F2FS_EIO;
    free(buf);
    if (ret) return f2fs_writes_fail(sbi, ret, true);
    sbi->checkpoint_duplicated = 1;
    f2fs_msg(1, "Info: Duplicate valid checkpoint to mirror position %llu -> %llu\n", (unsigned long long)src,
             (unsigned long long)dst);
    return 0;
}

int rewrite_checkpoint(f2fs_mount_info *sbi) {
    int err = duplicate_checkpoint(sbi);
    if (err) return err;
    // With current_pack at 1, commit_checkpoint writes to pack 2 and write_pack takes carried-over
    // orphan blocks from pack 1.
    sbi->current_pack = 1;
    return write_checkpoint(sbi);
}

int flush_journal_entries(f2fs_mount_info *sbi) {
    int err = f2fs_writes_begin(sbi);
    if (err) return err;
    // Must be read before the flushes, which empty these journals. If both were already empty
    // there is nothing to commit, and no checkpoint is written.
    bool had = CURSEG_I(sbi, CURSEG_HOT_DATA)->sum_blk->journal.n_entries.get() ||
               CURSEG_I(sbi, CURSEG_COLD_DATA)->sum_blk->journal.n_entries.get();
    if ((err = flush_nat_journal_entries(sbi)) < 0) return f2fs_writes_fail(sbi, err, true);
    flush_sit_journal_entries(sbi);
    return had ? rewrite_checkpoint(sbi) : 0;
}

// Choosing the checkpoint: each pack is valid when its first and last
// blocks pass their CRC and carry the same version; the newer valid pack
// wins and is held with its payload blocks. Then the checkpoint is checked
// against the superblock's layout before anything is sized from it.
#include <cstdlib>
#include <cstring>

#include "f2fs_crc.h"
#include "f2fs_io.h"
#include "f2fs_mount.h"

// Loads the newer intact checkpoint into memory and checks it against the superblock.
// get_valid_checkpoint has both packs validated, each by reading its first and last block through
// the CRC check, then copies the winner's first block and reads its payload into one buffer owned
// by `sbi->checkpoint`. Blocks passed between these helpers are heap memory that the receiver
// frees. sanity_check_ckpt and f2fs_checkpoint_bitmap read that buffer, so they may run only after
// loading has succeeded.
uint8_t *get_checkpoint_version(uint64_t blkaddr) {
    auto *block = static_cast<uint8_t *>(malloc(F2FS_BLKSIZE));
    if (!block) f2fs_assert_fail("get_checkpoint_version", 1148, "cp_page");
    if (dev_read_block(block, blkaddr) < 0) f2fs_assert_fail("get_checkpoint_version", 1151, "0");
    uint32_t ofs = get_le32(block + offsetof(f2fs_checkpoint, checksum_offset));
    // The offset comes from disk and is bounded before it is used to locate the stored CRC.
    if (ofs < CP_MIN_CHKSUM_OFFSET || ofs > CP_CHKSUM_OFFSET) {
        f2fs_msg(1, "\tInvalid CP CRC offset: %u\n", ofs);
        free(block);
        return nullptr;
    }
    uint32_t stored = get_le32(block + ofs);
    uint32_t computed = f2fs_checkpoint_crc(block);
    if (stored != computed) {
        f2fs_msg(1, "\tInvalid CP CRC: offset:%u, crc:0x%x, calc:0x%x\n", ofs, stored, computed);
        free(block);
        return nullptr;
    }
    return block;
}

// On success the caller owns the returned first block; on failure the result is null and
// `*version` is untouched.
uint8_t *validate_checkpoint_pack(f2fs_mount_info *sbi, uint64_t start, uint64_t *version) {
    uint8_t *first = get_checkpoint_version(start);
    if (!first) return nullptr;
    auto *cp = reinterpret_cast<f2fs_checkpoint *>(first);
    uint32_t total = cp->cp_pack_total_block_count.get();
    // A pack of no blocks would put its last block before its first.
    if (total == 0 || sbi->blocks_per_seg < total) {
        free(first);
        return nullptr;
    }
    // The count includes the first block: a pack at 512 with 8 blocks ends at 519.
    uint8_t *last = get_checkpoint_version(start + total - 1);
    if (!last) {
        free(first);
        return nullptr;
    }
    uint64_t v1 = cp->checkpoint_ver.get();
    uint64_t v2 = reinterpret_cast<f2fs_checkpoint *>(last)->checkpoint_ver.get();
    free(last);
    // Differing versions mean the pack was not written completely, even though both blocks pass
    // their CRC.
    if (v1 != v2) {
        free(first);
        return nullptr;
    }
    *version = v1;
    return first;
}

uint32_t f2fs_cp_payload_limit() {
    uint64_t b = c.blocks_per_segment;
    // The divisions truncate, so their order matters. For 512 blocks per segment the sums are
    // 235968 and 19072 bytes; with 195 added and 4096-byte blocks the limit is 62.
    uint64_t sit_bytes = (b + 9439488) / b * 5 / 25 * b / 8;
    uint64_t nat_bytes = (b + 152520) / b * b / 8;
    return uint32_t((sit_bytes + nat_bytes + 195) / F2FS_BLKSIZE);
}

int get_valid_checkpoint(f2fs_mount_info *sbi) {
    f2fs_super_block *sb = sbi->superblock;
    uint32_t payload = sb->cp_payload.get();
    // Tested before the allocation and the read loop, both of which are sized by this on-disk
    // value.
    if (payload > f2fs_cp_payload_limit()) return -22;
    size_t bytes = (1 + size_t(payload)) * sbi->blocksize;
    sbi->checkpoint = static_cast<f2fs_checkpoint *>(malloc(bytes));
    if (!sbi->checkpoint) return -12;

    uint64_t v1 = 0, v2 = 0;
    uint64_t start1 = sb->cp_blkaddr.get();
    // The second pack starts exactly one segment after the first.
    uint64_t start2 = start1 + (uint64_t(1) << sbi->log_blocks_per_seg);
    uint8_t *cp1 = validate_checkpoint_pack(sbi, start1, &v1);
    uint8_t *cp2 = validate_checkpoint_pack(sbi, start2, &v2);
    uint8_t *chosen;
    uint64_t version;
    if (cp1 && cp2) {
        // The signed difference keeps the order right across wraparound: from all ones to 0 it is
        // 1, so the second pack is newer. Equal versions select the first.
        bool second = int64_t(v2 - v1) > 0;
        chosen = second ? cp2 : cp1;
        version = second ? v2 : v1;
        sbi->current_pack = second ? 2 : 1;
    } else if (cp1 || cp2) {
        chosen = cp1 ? cp1 : cp2;
        version = cp1 ? v1 : v2;
        sbi->current_pack = cp1 ? 1 : 2;
    } else {
        free(sbi->checkpoint);
        // Cleared so that later code does not use or free the released buffer.
        sbi->checkpoint = nullptr;
        return -22;
    }
    f2fs_msg(1, "Info: CKPT version = %llx\n", (unsigned long long)version);

    auto *dst = reinterpret_cast<uint8_t *>(sbi->checkpoint);
    memcpy(dst, chosen, sbi->blocksize);
    uint64_t start = sbi->current_pack == 2 ? start2 : start1;
    // Validation kept only the pack's first block, so the payload blocks right behind it are read
    // here, from the chosen pack.
    for (uint32_t i = 1; i <= payload; i++)
        if (dev_read_block(dst + size_t(i) * sbi->blocksize, start + i) < 0)
            f2fs_assert_fail("get_valid_checkpoint", 1266, "ret >= 0");
    // Records how many blocks the buffer really holds; f2fs_checkpoint_bitmap bounds its pointers
    // by this.
    sbi->checkpoint_blocks = 1 + payload;
    // The winner has been copied, so both blocks can go; freeing a null one does nothing.
    free(cp1);
    free(cp2);
    return 0;
}

// The pointer lies inside `sbi->checkpoint`: it must not be freed and ends with that buffer.
// Callers must handle null.
uint8_t *f2fs_checkpoint_bitmap(const f2fs_mount_info *sbi, f2fs_bitmap_kind kind) {
    const f2fs_checkpoint *cp = sbi->checkpoint;
    uint32_t offset;
    if (!f2fs_version_bitmap_offset(cp, sbi->superblock->cp_payload.get(), kind, &offset)) return nullptr;
    uint64_t size = kind == SIT_BITMAP ? cp->sit_ver_bitmap_bytesize.get() : cp->nat_ver_bitmap_bytesize.get();
    // After a payload correction the bitmaps may be placed past the blocks
    // that were read; those bytes are not there to be used.
    if (offset + size > uint64_t(sbi->checkpoint_blocks) * F2FS_BLKSIZE) return nullptr;
    return reinterpret_cast<uint8_t *>(sbi->checkpoint) + offset;
}

// Returns 0 to accept and 1 to refuse. It may also correct the user block count and the
// superblock's payload in memory, so later readers see the corrected values.
int sanity_check_ckpt(f2fs_mount_info *sbi) {
    f2fs_super_block *sb = sbi->superblock;
    f2fs_checkpoint *cp = sbi->checkpoint;
    uint64_t segment_count = sb->segment_count.get();
    // Added in 64 bits, so large on-disk counts cannot wrap and pass the comparison.
    uint64_t fsmeta = uint64_t(sb->segment_count_ckpt.get()) + sb->segment_count_sit.get() +
                      sb->segment_count_nat.get() + cp->rsvd_segment_count.get() + sb->segment_count_ssa.get();
    if (fsmeta >= segment_count) return 1;
    if (!(sb->feature.get() & F2FS_FEATURE_RO) &&
        (cp->overprov_segment_count.get() == 0 || cp->rsvd_segment_count.get() == 0 || fsmeta <= 8)) {
        f2fs_msg(1, "\tWrong layout: check the F2FS formatter version");
        f2fs_msg(1, "\n");
        return 1;
    }

    uint32_t user_blocks = uint32_t(cp->user_block_count.get());
    uint64_t main_segs = sb->segment_count_main.get();
    if (user_blocks == 0 || user_blocks >= (main_segs + 1) << F2FS_LOG_BLOCKS_PER_SEG) {
        f2fs_report("sanity_check_ckpt", 1372, " --> \tWrong user_block_count(%u)\n\n", user_blocks);
        uint32_t flags = cp->ckpt_flags.get();
        if (!mount_proceed_check(sb, flags) || !c.fix_errors) return 1;
        if (flags & (CP_FSCK_FLAG | CP_RESIZEFS_FLAG)) {
            uint64_t meta = uint64_t(sb->segment_count_ckpt.get()) + sb->segment_count_sit.get() +
                            sb->segment_count_nat.get() + sb->segment_count_ssa.get();
            // The repair below is computed from `main_segs`, so that count must first agree with
            // what the metadata areas leave over.
            if (segment_count - meta != main_segs) {
                f2fs_msg(1, "Inconsistent segment_cnt_main %u in sb\n",
                         unsigned((main_segs + 1) << F2FS_LOG_BLOCKS_PER_SEG));
                return 1;
            }
            // With 100 main segments, 10 overprovisioned and 512 blocks each, the result is 46080.
            uint32_t fixed = uint32_t((main_segs - cp->overprov_segment_count.get()) * c.blocks_per_segment);
            cp->user_block_count.set(fixed);
            f2fs_msg(1, "Info: Fix wrong user_block_count in CP: (%u) -> (%u)\n", user_blocks, fixed);
            c.errors_found = 1;
        }
    }

    for (int i = 0; i < 3; i++) {
        // These positions later select segments and blocks in the main area, so each must lie
        // within it.
        if (cp->cur_node_segno[i].get() >= main_segs || cp->cur_node_blkoff[i].get() >= sbi->blocks_per_seg)
            return 1;
        if (cp->cur_data_segno[i].get() >= main_segs || cp->cur_data_blkoff[i].get() >= sbi->blocks_per_seg)
            return 1;
    }

    // Each area is stored twice, so half its segments count, with one bit per block: 2 segments of
    // 512 blocks need 64 bytes.
    uint32_t sit_bytes = ((sb->segment_count_sit.get() / 2) << sbi->log_blocks_per_seg) / 8;
    uint32_t nat_bytes = ((sb->segment_count_nat.get() / 2) << sbi->log_blocks_per_seg) / 8;
    if (cp->sit_ver_bitmap_bytesize.get() != sit_bytes || cp->nat_ver_bitmap_bytesize.get() != nat_bytes) {
        f2fs_msg(1, "\tWrong bitmap size: sit(%u), nat(%u)\n", cp->sit_ver_bitmap_bytesize.get(),
                 cp->nat_ver_bitmap_bytesize.get());
        return 1;
    }

    uint32_t start_sum = cp->cp_pack_start_sum.get();
    uint32_t payload = sb->cp_payload.get();
    // The summaries come after the checkpoint block and its payload, so they cannot start before
    // block payload + 1.
    if (start_sum < uint64_t(payload) + 1 || start_sum > sbi->blocks_per_seg - 7) {
        f2fs_msg(1, "\tWrong cp_pack_start_sum(%u) or cp_payload(%u)\n", start_sum, payload);
        if (sb->feature.get() & F2FS_FEATURE_SB_CHKSUM) return 1;
        // Derives the payload from the summary start: 5 gives 4. With a superblock checksum the
        // mismatch is refused instead. `checkpoint_blocks` still reflects the payload that was
        // read.
        sb->cp_payload.set(start_sum - 1);
        if (!c.read_only) update_superblock(sb, 3);
    }
    return 0;
}

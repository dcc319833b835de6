// Choosing and checking a superblock copy, deriving the handle's geometry
// and member devices from it, the address-range test by metadata kind, and
// the superblock writer. The checks run before any size from the superblock
// sizes a table, so a corrupt copy is refused instead of trusted.
#include <cstdlib>
#include <cstring>

#include "f2fs_crc.h"
#include "f2fs_io.h"
#include "f2fs_mount.h"

// Takes a superblock from disk to a usable mount geometry. validate_superblock_copy reads one copy
// and passes it to check_superblock, whose last step is the area layout check; only an accepted
// copy stays in sbi->superblock and fills the version and error state in `c`. init_sb_info must
// follow, since it reads that pointer without a null test and turns the device list into block
// ranges. update_superblock writes a copy back, and the layout check itself calls it when it trims
// the segment count.
int f2fs_sb_stop_reason_set(const f2fs_super_block *sb, bool skip_first) {
    // The bound is the table of reason names, so bytes beyond the named reasons are not looked at.
    // Skipping index 0 lets the caller tell the first reason from all the others.
    for (size_t i = skip_first ? 1 : 0; i < sizeof(f2fs_stop_reason_names) / sizeof(f2fs_stop_reason_names[0]); i++)
        if (sb->s_stop_reason[i]) return 1;
    return 0;
}

int f2fs_sb_errors_set(const f2fs_super_block *sb) {
    for (uint8_t b : sb->s_errors)
        if (b) return 1;
    return 0;
}

// Segments the member devices list; 0 when the volume has one device.
static uint64_t device_segments(const f2fs_super_block *sb) {
    uint64_t total = 0;
    // The list ends at the first empty path, so an entry after a gap is not counted.
    for (uint32_t i = 0; i < F2FS_MAX_DEVICES && sb->devs[i].path[0]; i++) total += sb->devs[i].total_segments.get();
    return total;
}

// Checks the area layout. Sums are taken in 64 bits: a crafted superblock
// must not wrap its way past them.
static int check_area_boundaries(f2fs_super_block *sb, int copy) {
    // The areas must touch in the order checkpoint, SIT, NAT, SSA, main, each starting where the
    // one before it ends. With 512-block segments, a checkpoint area at block 512 with 2 segments
    // requires the SIT at 512 + 1024 = 1536.
    uint64_t segment0 = sb->segment0_blkaddr.get(), cp = sb->cp_blkaddr.get(), sit = sb->sit_blkaddr.get();
    uint64_t nat = sb->nat_blkaddr.get(), ssa = sb->ssa_blkaddr.get(), main_blk = sb->main_blkaddr.get();
    uint64_t cp_blocks = uint64_t(sb->segment_count_ckpt.get()) << F2FS_LOG_BLOCKS_PER_SEG;
    uint64_t sit_blocks = uint64_t(sb->segment_count_sit.get()) << F2FS_LOG_BLOCKS_PER_SEG;
    uint64_t nat_blocks = uint64_t(sb->segment_count_nat.get()) << F2FS_LOG_BLOCKS_PER_SEG;
    uint64_t ssa_blocks = uint64_t(sb->segment_count_ssa.get()) << F2FS_LOG_BLOCKS_PER_SEG;
    uint64_t main_blocks = uint64_t(sb->segment_count_main.get()) << F2FS_LOG_BLOCKS_PER_SEG;

    if (segment0 != cp) {
        f2fs_msg(1, "\tMismatch segment0(%u) cp_blkaddr(%u)\n", unsigned(segment0), unsigned(cp));
        return -1;
    }
    if (sit != cp + cp_blocks) {
        f2fs_msg(1, "\tWrong CP boundary, start(%u) end(%u) blocks(%u)\n", unsigned(cp), unsigned(sit),
                 unsigned(cp_blocks));
        return -1;
    }
    if (nat != sit + sit_blocks) {
        f2fs_msg(1, "\tWrong SIT boundary, start(%u) end(%u) blocks(%u)\n", unsigned(sit), unsigned(nat),
                 unsigned(sit_blocks));
        return -1;
    }
    if (ssa != nat + nat_blocks) {
        f2fs_msg(1, "\tWrong NAT boundary, start(%u) end(%u) blocks(%u)\n", unsigned(nat), unsigned(ssa),
                 unsigned(nat_blocks));
        return -1;
    }
    if (main_blk != ssa + ssa_blocks) {
        f2fs_msg(1, "\tWrong SSA boundary, start(%u) end(%u) blocks(%u)\n", unsigned(ssa), unsigned(main_blk),
                 unsigned(ssa_blocks));
        return -1;
    }
    // The end by total segment count may lie past the main area's end but not before it, or main
    // segments would fall outside the volume.
    uint64_t end = segment0 + (uint64_t(sb->segment_count.get()) << F2FS_LOG_BLOCKS_PER_SEG);
    uint64_t main_end = main_blk + main_blocks;
    if (end < main_end) {
        f2fs_msg(1, "\tWrong MAIN_AREA, start(%u) end(%u) block(%u)\n", unsigned(main_blk), unsigned(end),
                 unsigned(main_blocks));
        return -1;
    }
    if (end > main_end) {
        // Segments past the main area's end: keep the ones the areas use.
        sb->segment_count.set(uint32_t((main_end - segment0) >> F2FS_LOG_BLOCKS_PER_SEG));
        // The mask names just the copy being checked, leaving the other on disk as it is. On a
        // read-only run the new count lives only in memory.
        if (!c.read_only) update_superblock(sb, 1 << copy);
        f2fs_msg(1, "Info: Fix alignment: start(%u) end(%u) block(%u)\n", unsigned(main_blk), unsigned(end),
                 unsigned(main_blocks));
    }
    return 0;
}

// Returns 0 for an acceptable copy and 1 or -1 for a refused one; validate_superblock_copy treats
// both nonzero values alike. The order matters: each test relies on fields that earlier ones have
// bounded. An accepted `sb` may still come back with a smaller segment count.
int check_superblock(f2fs_super_block *sb, int copy) {
    uint32_t magic = sb->magic.get();
    if (magic != F2FS_SUPER_MAGIC) {
        f2fs_msg(1, "Magic Mismatch, valid(0x%x) - read(0x%x)\n", F2FS_SUPER_MAGIC, magic);
        return -1;
    }
    if (sb->feature.get() & F2FS_FEATURE_SB_CHKSUM) {
        // The checksum covers exactly the bytes before this fixed offset, so a superblock that
        // records another offset cannot be verified.
        if (sb->checksum_offset.get() != F2FS_SB_CHKSUM_OFFSET) {
            f2fs_msg(1, "\tInvalid SB CRC offset: %u\n", sb->checksum_offset.get());
            return -1;
        }
        // f2fs_crc_valid returns nonzero on a mismatch.
        if (f2fs_crc_valid(sb->crc.get(), sb, F2FS_SB_CHKSUM_OFFSET)) {
            f2fs_msg(1, "\tInvalid SB CRC: 0x%x\n", sb->crc.get());
            return -1;
        }
    }
    uint32_t log_blocksize = sb->log_blocksize.get();
    if (log_blocksize != F2FS_BLKSIZE_BITS) {
        // Shifting a 32-bit value by 32 or more is undefined, so such sizes are printed as 0.
        f2fs_msg(1, "Invalid blocksize (%u), supports only 4KB\n", log_blocksize < 32 ? 1u << log_blocksize : 0u);
        return -1;
    }
    if (sb->log_blocks_per_seg.get() != F2FS_LOG_BLOCKS_PER_SEG) {
        f2fs_msg(1, "Invalid log blocks per segment (%u)\n", sb->log_blocks_per_seg.get());
        return -1;
    }
    uint32_t log_sectorsize = sb->log_sectorsize.get();
    if (log_sectorsize < F2FS_MIN_LOG_SECTOR_SIZE || log_sectorsize > F2FS_MAX_LOG_SECTOR_SIZE) {
        f2fs_msg(1, "Invalid log sectorsize (%u)\n", log_sectorsize);
        return -1;
    }
    // The two logs must add up to one block: 512-byte sectors give 9 + 3 = 12, that is 4096 bytes.
    // Adding in 64 bits keeps a huge field from wrapping round to a matching sum.
    if (uint64_t(sb->log_sectors_per_block.get()) + log_sectorsize != F2FS_MAX_LOG_SECTOR_SIZE) {
        f2fs_msg(1, "Invalid log sectors per block(%u) log sectorsize(%u)\n", sb->log_sectors_per_block.get(),
                 log_sectorsize);
        return -1;
    }

    uint32_t segment_count = sb->segment_count.get();
    uint32_t section_count = sb->section_count.get();
    uint32_t segs_per_sec = sb->segs_per_sec.get();
    uint32_t secs_per_zone = sb->secs_per_zone.get();
    if (segment_count < F2FS_MIN_SEGMENTS || segment_count > F2FS_MAX_SEGMENTS) {
        f2fs_msg(1, "\tInvalid segment count (%u)\n", segment_count);
        return -1;
    }
    // The subtraction is unsigned, so a segs_per_sec of 0 wraps to the largest value and is
    // refused here too. Read-only volumes skip the whole test, which is why later ones must cope
    // with zeros.
    if (!(sb->feature.get() & F2FS_FEATURE_RO) &&
        (segment_count < section_count || section_count <= 8 || segs_per_sec - 1 >= segment_count)) {
        f2fs_msg(1, "\tInvalid segment/section count (%u, %u x %u)\n", segment_count, section_count, segs_per_sec);
        return 1;
    }
    // The divisions below need non-zero geometry, which check 9 does not
    // guarantee on read-only volumes.
    if (segs_per_sec == 0 || secs_per_zone == 0) {
        f2fs_msg(1, "\tInvalid segs_per_sec (%u) or secs_per_zone (%u)\n", segs_per_sec, secs_per_zone);
        return 1;
    }
    // Dividing avoids the overflow that segs_per_sec * section_count could hit in 32 bits. A
    // partial section does not count: 100 segments at 3 per section hold 33 sections.
    if (segment_count / segs_per_sec < section_count) {
        f2fs_msg(1, "Small segment_count (%u < %u * %u)\n", segment_count, segs_per_sec, section_count);
        return 1;
    }
    // The shift binds tighter than the comparison, so the block count is first rounded down to
    // whole segments: 51711 blocks hold 100.
    if (sb->block_count.get() >> F2FS_LOG_BLOCKS_PER_SEG < segment_count) {
        f2fs_msg(1, "Wrong segment_count / block_count (%u > %llu)\n", segment_count,
                 (unsigned long long)sb->block_count.get());
        return 1;
    }
    if (sb->devs[0].path[0]) {
        uint64_t total = device_segments(sb);
        uint64_t per_zone = uint64_t(segs_per_sec) * secs_per_zone;
        // Segments that do not fill a zone are left out of the volume: devices totalling 1003
        // segments with 4 per zone must give a segment count of 1000.
        if (segment_count != total - total % per_zone) {
            f2fs_msg(1, "Segment count (%u) mismatch with total segments from devices (%u)", segment_count,
                     unsigned(total));
            return 1;
        }
    }
    // secs_per_zone is at least 1 here, so a section_count of 0 always fails, which covers the
    // read-only volumes that skipped the section test.
    if (secs_per_zone - 1 >= section_count) {
        f2fs_msg(1, "Wrong secs_per_zone / total_sections (%u, %u)\n", secs_per_zone, section_count);
        return 1;
    }
    uint32_t ext = sb->extension_count.get(), hot = sb->hot_ext_count;
    if (ext > F2FS_MAX_EXTENSION || hot > F2FS_MAX_EXTENSION || uint64_t(ext) + hot > F2FS_MAX_EXTENSION) {
        f2fs_msg(1, "Corrupted extension count (%u + %u > %u)\n", ext, hot, F2FS_MAX_EXTENSION);
        return 1;
    }
    if (sb->cp_payload.get() > F2FS_MAX_CP_PAYLOAD) {
        f2fs_msg(1, "Insane cp_payload (%u > %u)\n", sb->cp_payload.get(), F2FS_MAX_CP_PAYLOAD);
        return 1;
    }
    if (sb->node_ino.get() != 1 || sb->meta_ino.get() != 2 || sb->root_ino.get() != 3) {
        f2fs_msg(1, "Invalid Fs Meta Ino: node(%u) meta(%u) root(%u)\n", sb->node_ino.get(), sb->meta_ino.get(),
                 sb->root_ino.get());
        return -1;
    }
    // Depends on device 0 having been probed already; a zone model still at its zero default
    // equals F2FS_ZONED_NONE and passes.
    if (c.devices[0].zone_model != F2FS_ZONED_NONE && !(sb->feature.get() & F2FS_FEATURE_BLKZONED)) {
        f2fs_msg(1, "\tMissing zoned block device feature");
        f2fs_msg(1, "\n");
        return -1;
    }
    // Runs last because it may change the superblock and write it to disk, which should happen
    // only to a copy that passed everything above.
    return check_area_boundaries(sb, copy);
}

// Copies 252 bytes into a zeroed 257-byte buffer, so the text is terminated even when the source
// field is full, and trimming can treat it as a string.
static void copy_version_text(char *dst, const uint8_t *src) {
    memset(dst, 0, F2FS_VERSION_TEXT);
    memcpy(dst, src, F2FS_VERSION_LEN - 4);
    trim_version_text(dst);
}

// On success sbi owns the allocated superblock. Each failure leaves the pointer null and returns
// -12 for no memory, -1 for a failed read or block allocation, or -22 for a refused copy.
int validate_superblock_copy(f2fs_mount_info *sbi, int copy) {
    sbi->superblock = static_cast<f2fs_super_block *>(malloc(sizeof(f2fs_super_block)));
    if (!sbi->superblock) return -12;
    uint8_t *block = static_cast<uint8_t *>(malloc(F2FS_BLKSIZE));
    // The copy number is also its block address, 0 or 1. A failed allocation skips the read and
    // shares the cleanup, since free accepts null.
    if (!block || dev_read_block(block, uint64_t(copy)) < 0) {
        free(block);
        free(sbi->superblock);
        sbi->superblock = nullptr;
        return -1;
    }
    memcpy(sbi->superblock, block + F2FS_SUPER_OFFSET, sizeof(f2fs_super_block));
    free(block);
    f2fs_super_block *sb = sbi->superblock;
    if (check_superblock(sb, copy)) {
        free(sb);
        sbi->superblock = nullptr;
        f2fs_msg(1, "\tCan't find a valid F2FS superblock at 0x%x\n", copy);
        return -22;
    }

    // Filled only after the checks, so a refused copy leaves the values in `c` untouched.
    f2fs_get_kernel_version(c.kernel_version);
    copy_version_text(c.volume_version, sb->version);
    copy_version_text(c.mkfs_version, sb->init_version);
    c.stop_reason_set = f2fs_sb_stop_reason_set(sb, false);
    c.stop_reason_other = f2fs_sb_stop_reason_set(sb, true);
    c.fs_errors_set = f2fs_sb_errors_set(sb);

    f2fs_msg(1, "Info: MKFS version\n  \"%s\"\n", c.mkfs_version);
    f2fs_msg(1, "Info: FSCK version\n  from \"%s\"\n    to \"%s\"\n", c.volume_version, c.kernel_version);
    print_sb_state(sb);
    print_sb_stop_reason(sb);
    print_sb_errors(sb);
    return 0;
}

// The first zoned device in list order sets the model for the volume, and later devices do not
// change it.
static void note_zone_model(const f2fs_device &d) {
    if (c.zone_model != F2FS_ZONED_NONE) return;
    if (d.zone_model == F2FS_ZONED_HM) c.zone_model = F2FS_ZONED_HM;
    else if (d.zone_model == F2FS_ZONED_HA) c.zone_model = F2FS_ZONED_HA;
}

int init_sb_info(f2fs_mount_info *sbi) {
    const f2fs_super_block *sb = sbi->superblock;
    sbi->log_sectors_per_block = sb->log_sectors_per_block.get();
    sbi->log_blocksize = sb->log_blocksize.get();
    sbi->blocksize = 1u << sbi->log_blocksize;
    sbi->root_ino = sb->root_ino.get();
    sbi->node_ino = sb->node_ino.get();
    sbi->meta_ino = sb->meta_ino.get();
    sbi->log_blocks_per_seg = sb->log_blocks_per_seg.get();
    sbi->blocks_per_seg = 1u << sbi->log_blocks_per_seg;
    sbi->segs_per_sec = sb->segs_per_sec.get();
    sbi->secs_per_zone = sb->secs_per_zone.get();
    sbi->total_sections = sb->section_count.get();
    // The NAT area holds two copies of each block, so only half its segments add capacity. Four
    // segments give 2 << 9 = 1024 blocks, and at 455 entries each that is 465920 node ids.
    sbi->nid_capacity = ((sb->segment_count_nat.get() / 2) << sbi->log_blocks_per_seg) * NAT_ENTRY_PER_BLOCK;
    sbi->victim_section = ~0u;

    for (uint32_t i = 0; i < F2FS_MAX_DEVICES && sb->devs[i].path[0]; i++) {
        f2fs_device &d = c.devices[i];
        char path[F2FS_MAX_PATH_LEN + 1];
        memcpy(path, sb->devs[i].path, F2FS_MAX_PATH_LEN);
        // A path that fills its field has no terminator on disk, hence the extra byte.
        path[F2FS_MAX_PATH_LEN] = '\0';
        uint64_t segments = sb->devs[i].total_segments.get();
        if (i == 0) {
            // Device 0 is not opened here: the caller must already have set it up under the very
            // path the superblock records, or the program exits.
            if (!d.path || strcmp(path, d.path) != 0)
                f2fs_assert_fail("init_sb_info", 1083, "!strcmp((char *)sb->devs[i].path, (char *)c.devices[i].path)");
            d.segment_count = uint32_t(segments);
            // Device 0 also holds the blocks before segment 0. Starting at block 0, with segment 0
            // at 512 and 100 segments, its inclusive last block is 512 - 1 + 51200 = 51711.
            d.last_block = d.first_block + sb->segment0_blkaddr.get() - 1 + segments * c.blocks_per_segment;
        } else {
            // The path must be in place first, because get_device_info receives only the index.
            // The duplicated string stays with the device table.
            d.path = strdup(path);
            if (!d.path || get_device_info(int(i)) < 0) f2fs_assert_fail("init_sb_info", 1081, "0");
            d.segment_count = uint32_t(segments);
            // Ranges join without gaps, so devices must be handled in order. After a device ending
            // at 51711, one with 50 segments covers 51712 to 51711 + 25600 = 77311.
            d.first_block = c.devices[i - 1].last_block + 1;
            d.last_block = c.devices[i - 1].last_block + (segments << F2FS_LOG_BLOCKS_PER_SEG);
        }
        // With no devices listed the loop never runs and the count set beforehand stands.
        c.device_count = int(i + 1);
        note_zone_model(d);
        f2fs_msg(1, "Info: Device[%d] : %s blkaddr = %lx--%lx\n", int(i), d.path, (unsigned long)d.first_block,
                 (unsigned long)d.last_block);
    }

    uint64_t sectors = sb->block_count.get() << sbi->log_sectors_per_block;
    f2fs_msg(1, "Info: Segments per section = %d\n", sbi->segs_per_sec);
    f2fs_msg(1, "Info: Sections per zone = %d\n", sbi->secs_per_zone);
    // Shifting by 20 minus the sector log converts sectors to megabytes: 413696 sectors of 512
    // bytes shifted by 11 give 202.
    f2fs_msg(1, "Info: total FS sectors = %lu (%lu MB)\n", (unsigned long)sectors,
             (unsigned long)(sectors >> (20 - sb->log_sectorsize.get())));
    return 0;
}

// What `blkaddr` means depends on the kind: for META_SIT it is an index within the SIT, for the
// range checks below it is a volume address. The META_SIT case needs the segment manager, while
// META_SSA and META_POR fall back on the superblock before one exists.
int f2fs_is_valid_blkaddr(const f2fs_mount_info *sbi, uint64_t blkaddr, int kind) {
    const f2fs_super_block *sb = sbi->superblock;
    const f2fs_segment_manager *sm = sbi->segment_manager;
    switch (kind) {
    case META_NAT:
        return 1;
    case META_SIT:
        // Rounds up to whole SIT blocks: 100 main segments at 55 entries per block need (100 + 54)
        // / 55 = 2, so indexes 0 and 1 pass.
        return blkaddr < (uint64_t(sm->main_seg_count) + SIT_ENTRY_PER_BLOCK - 1) / SIT_ENTRY_PER_BLOCK;
    case META_SSA: {
        uint64_t ssa = sm ? sm->ssa_blkaddr : sb->ssa_blkaddr.get();
        uint64_t main_blk = sm ? sm->main_blkaddr : sb->main_blkaddr.get();
        return blkaddr >= ssa && blkaddr < main_blk;
    }
    case META_CP:
        // Accepts from the start of the checkpoint pack up to, but not including, the first SIT
        // block.
        return blkaddr >= start_blkaddr_of_cp_pack(sbi) && blkaddr < SIT_I(sbi)->sit_start;
    case META_POR: {
        uint64_t main_blk = sm ? sm->main_blkaddr : sb->main_blkaddr.get();
        uint64_t segment0 = sm ? sm->segment0_blkaddr : sb->segment0_blkaddr.get();
        uint64_t segments = sm ? sm->segment_count : sb->segment_count.get();
        // The upper bound counts all segments from segment 0, not from the main area, and is
        // itself excluded.
        return blkaddr >= main_blk && blkaddr < segment0 + (segments << F2FS_LOG_BLOCKS_PER_SEG);
    }
    default:
        f2fs_assert_fail("f2fs_is_valid_blkaddr", 676, "0");
    }
}

// Bit 0 of the mask selects copy 0 and bit 1 copy 1, so 3 writes both. There is no error return: a
// failed allocation or write ends the program.
void update_superblock(f2fs_super_block *sb, int copy_mask) {
    // The whole block is replaced, and the zero fill decides what lands around the superblock.
    uint8_t *block = static_cast<uint8_t *>(calloc(1, F2FS_BLKSIZE));
    if (!block) f2fs_assert_fail("update_superblock", 745, "buf");
    // The new checksum goes into the caller's own superblock, and this must precede the copy into
    // the block or the old value would reach the disk.
    if (sb->feature.get() & F2FS_FEATURE_SB_CHKSUM) {
        uint32_t old_crc = sb->crc.get();
        uint32_t new_crc = f2fs_crc32_compute(F2FS_CRC_SEED, sb, F2FS_SB_CHKSUM_OFFSET);
        sb->crc.set(new_crc);
        f2fs_msg(2, "Info: SB CRC is updated (0x%x -> 0x%x)\n", old_crc, new_crc);
    }
    memcpy(block + F2FS_SUPER_OFFSET, sb, sizeof(*sb));
    // Copy 0 is written first; if that fails, the program exits with copy 1 still unwritten.
    for (int copy = 0; copy < 2; copy++)
        if ((copy_mask & (1 << copy)) && dev_write_block(block, uint64_t(copy)) < 0)
            f2fs_assert_fail("update_superblock", 760, "ret >= 0");
    free(block);
    f2fs_msg(0, "[%s:%4d] Info: Done to update superblock\n", "update_superblock", 765);
}

// The node side of a mounted volume: the node manager, NAT block addressing
// and lookups (journal first), the free-node-id bitmap of the checker and
// the file loader, the NAT-bits check, and the NAT copy the checker state
// keeps. Node ids from disk are checked against the NAT's size before they
// index a table.
#include <cstdlib>
#include <cstring>

#include "f2fs_check_state.h"
#include "f2fs_crc.h"
#include "f2fs_io.h"
#include "f2fs_meta_write.h"
#include "f2fs_mount.h"

// The NAT journal lives in the summary block of the hot data segment log. The pointer leads into
// that block in memory, so a change made through it alters the loaded summary and writes nothing
// to the device by itself.
static f2fs_journal *nat_journal(const f2fs_mount_info *sbi) {
    return &CURSEG_I(sbi, CURSEG_HOT_DATA)->sum_blk->journal;
}

// Journal entries that exist: the count as stored, never past the journal.
static uint32_t nat_journal_count(const f2fs_mount_info *sbi) {
    uint32_t n = nat_journal(sbi)->n_entries.get();
    return n > NAT_JOURNAL_ENTRIES ? NAT_JOURNAL_ENTRIES : n;
}

// The checker and the file loader get their node id bitmap at mount. For other programs nid_bitmap
// stays null until f2fs_build_nid_bitmap runs, and f2fs_alloc_nid refuses to work before that.
static bool uses_nid_bitmap() { return c.func == FSCK || c.func == F2FS_FUNC_SLOAD; }

static int alloc_nid_bitmap(f2fs_node_manager *nm) {
    // One bit per node id, rounded up, plus a spare byte. With max_nid 3640 that is (3640 + 7) / 8
    // + 1 = 456 bytes. calloc leaves each id free, and the 64-bit sum keeps the rounding from
    // wrapping.
    nm->nid_bitmap = static_cast<uint8_t *>(calloc((uint64_t(nm->max_nid) + 7) / 8 + 1, 1));
    if (!nm->nid_bitmap) return -12;
    // Node id 0 is never given out.
    f2fs_set_bit(0, nm->nid_bitmap);
    return 0;
}

// Marks the ids that the journal gives an address. The first bad entry cuts the journal short in
// memory, so neither it nor the entries after it are seen by later lookups. The result is 0 even
// then; the damage is signalled through c.fix_errors.
static int init_nid_bitmap_from_journal(f2fs_mount_info *sbi) {
    f2fs_node_manager *nm = NM_I(sbi);
    const f2fs_super_block *sb = sbi->superblock;
    f2fs_journal *journal = nat_journal(sbi);
    uint32_t count = journal->n_entries.get();
    if (count > NAT_JOURNAL_ENTRIES) {
        f2fs_msg(1, "\tError: f2fs_init_nid_bitmap truncate n_nats(%u) to NAT_JOURNAL_ENTRIES(%zu)\n", count,
                 size_t(NAT_JOURNAL_ENTRIES));
        journal->n_entries.set(NAT_JOURNAL_ENTRIES);
        count = NAT_JOURNAL_ENTRIES;
        c.fix_errors = 1;
    }
    // The NAT area holds two copies of each block, so half of its blocks count, hence the shift by
    // one less. With 2 segments of 512 blocks and 455 entries per block: 2 * 455 << 8 = 232960
    // ids. An odd segment count makes this larger than max_nid, which is why the test below checks
    // both limits.
    uint64_t nid_limit = uint64_t(sb->segment_count_nat.get()) * NAT_ENTRY_PER_BLOCK << (sbi->log_blocks_per_seg - 1);
    for (uint32_t i = 0; i < count; i++) {
        const f2fs_nat_journal_entry &e = journal->nat_entries[i];
        uint32_t addr = e.ne.block_addr.get();
        uint32_t nid = e.nid.get();
        // NULL_ADDR (no block) and NEW_ADDR (reserved, not yet placed) are legal values though
        // they lie outside the main area. Any other address must fall between the main area's
        // start and the end of the volume.
        bool bad_addr = addr != NULL_ADDR && addr != NEW_ADDR &&
                        (addr >= sb->block_count.get() || addr < sb->main_blkaddr.get());
        if (bad_addr) {
            f2fs_msg(0, "[%s:%4d] block addr [0x%x]\n", "IS_VALID_BLK_ADDR", 530, addr);
            f2fs_msg(1, "\tError: f2fs_init_nid_bitmap: addr(%u) is invalid!!!\n", addr);
        } else if (nid >= nid_limit || nid >= nm->max_nid) {
            f2fs_msg(1, "\tError: f2fs_init_nid_bitmap: nid(%u) is invalid!!!\n", nid);
        } else {
            // A null address means the node was removed, so the entry is valid but marks nothing
            // as taken.
            if (addr != NULL_ADDR) f2fs_set_bit(nid, nm->nid_bitmap);
            continue;
        }
        // The new count keeps the entries before this one: a bad entry at index 5 leaves 0 to 4.
        journal->n_entries.set(uint16_t(i));
        c.fix_errors = 1;
        break;
    }
    return 0;
}

// Builds the node manager from the loaded superblock and checkpoint. For the checker and the file
// loader the current segments must be loaded too, because the journal is read at the end. On
// failure all of it is freed and sbi->node_manager is null again, so no half-built manager stays
// reachable.
int build_node_manager(f2fs_mount_info *sbi) {
    auto *nm = static_cast<f2fs_node_manager *>(calloc(1, sizeof(f2fs_node_manager)));
    if (!nm) return -12;
    sbi->node_manager = nm;
    const f2fs_super_block *sb = sbi->superblock;
    const f2fs_checkpoint *cp = sbi->checkpoint;
    nm->nat_blkaddr = sb->nat_blkaddr.get();
    // Half of the NAT segments, since each block exists twice. With 4 segments of 512 blocks this
    // gives 1024 blocks, and with 455 entries each max_nid becomes 465920.
    nm->nat_block_count = (sb->segment_count_nat.get() / 2) << sbi->log_blocks_per_seg;
    nm->max_nid = nm->nat_block_count * NAT_ENTRY_PER_BLOCK;
    nm->free_nid_hint = nm->scan_start_nid = cp->next_free_nid.get();
    nm->version_bitmap_size = cp->nat_ver_bitmap_bytesize.get();
    const uint8_t *src = f2fs_checkpoint_bitmap(sbi, NAT_BITMAP);
    // A zero size still asks for one byte, so a null result means a missing source bitmap or a
    // failed allocation, not an empty bitmap. The manager owns this copy; flush_nat_cache flips
    // bits in it while the checkpoint is being written.
    nm->version_bitmap = src ? static_cast<uint8_t *>(malloc(nm->version_bitmap_size ? nm->version_bitmap_size : 1))
                             : nullptr;
    if (!nm->version_bitmap) {
        free(nm);
        sbi->node_manager = nullptr;
        return -12;
    }
    memcpy(nm->version_bitmap, src, nm->version_bitmap_size);
    if (!uses_nid_bitmap()) return 0;
    if (alloc_nid_bitmap(nm) < 0) {
        free(nm->version_bitmap);
        free(nm);
        sbi->node_manager = nullptr;
        return -12;
    }
    return init_nid_bitmap_from_journal(sbi);
}

// Gives the address of the NAT copy now in use for the block that holds `nid`. Callers that do not
// need to know which of the two copies it is pass null for `copy`.
uint32_t nat_block_addr(const f2fs_mount_info *sbi, uint32_t nid, int *copy) {
    return current_nat_addr(sbi, nid, copy);
}

// Returns the slot rather than a flag, so that update_nat_blkaddr and nullify_nat_entry can change
// the entry in place. Slot 0 is a valid hit, so callers must test for a negative result. When the
// id is absent `raw` is left untouched, and if an id appears twice the first entry wins.
int lookup_nat_in_journal(f2fs_mount_info *sbi, uint32_t nid, f2fs_nat_entry *raw) {
    const f2fs_journal *journal = nat_journal(sbi);
    uint32_t count = nat_journal_count(sbi);
    for (uint32_t i = 0; i < count; i++) {
        if (journal->nat_entries[i].nid.get() != nid) continue;
        *raw = journal->nat_entries[i].ne;
        f2fs_msg(3, "[%s:%4d] ==> Found nid [0x%x] in nat cache\n", "lookup_nat_in_journal", 2981, nid);
        return int(i);
    }
    return -1;
}

// Looks for the entry in order of freshness: the checker's copy, the journal, the NAT block held
// by the writers, then the device. The journal must come before the NAT block because it overrides
// what the block says. An id without an entry yields address 0, which callers have to check before
// reading a block.
void get_nat_entry(f2fs_mount_info *sbi, uint32_t nid, f2fs_node_info *ni) {
    memset(ni, 0, sizeof(*ni));
    ni->nid = nid;
    const f2fs_check_state *fsck = F2FS_FSCK(sbi);
    // An entry of the checker's table counts only when it has an address. A zero one falls through
    // to the journal and the NAT, so lookups also work before build_nat_area_bitmap has filled
    // that slot.
    if (c.func == FSCK && fsck && fsck->nat_entry_count && nid < fsck->nat_entry_count &&
        fsck->entries[nid].block_addr.get()) {
        ni->ino = fsck->entries[nid].ino.get();
        ni->blk_addr = fsck->entries[nid].block_addr.get();
        ni->version = fsck->entries[nid].version;
        return;
    }
    f2fs_nat_entry raw;
    if (lookup_nat_in_journal(sbi, nid, &raw) < 0) {
        // A node id past the NAT has no entry; reading one would take a
        // block of some other area.
        if (nid >= NM_I(sbi)->max_nid) return;
        // Writers hold the NAT blocks they read; the held copy may be newer
        // than the disk's.
        if (sbi->writes_started && nat_cache_load(sbi, nid, &raw)) {
            ni->ino = raw.ino.get();
            ni->blk_addr = raw.block_addr.get();
            ni->version = raw.version;
            return;
        }
        auto *blk = static_cast<f2fs_nat_block *>(malloc(F2FS_BLKSIZE));
        if (!blk) f2fs_assert_fail("get_nat_entry", 2291, "nat_block");
        if (dev_read_block(blk, nat_block_addr(sbi, nid, nullptr)) < 0)
            f2fs_assert_fail("get_nat_entry", 2297, "ret >= 0");
        // The block holds a run of consecutive ids. With 455 per block, id 1000 is in block 2 at
        // index 90.
        raw = blk->entries[nid % NAT_ENTRY_PER_BLOCK];
        free(blk);
    }
    ni->ino = raw.ino.get();
    ni->blk_addr = raw.block_addr.get();
    ni->version = raw.version;
}

// Adds the ids found in the NAT blocks to the bitmap. Bits are set and not cleared here, so what
// the journal pass marked before stays marked.
static int scan_nat_into_nid_bitmap(f2fs_mount_info *sbi) {
    f2fs_node_manager *nm = NM_I(sbi);
    auto *blk = static_cast<f2fs_nat_block *>(malloc(F2FS_BLKSIZE));
    if (!blk) return -1;
    f2fs_ra_meta_pages(sbi, 0, int(nm->max_nid / NAT_ENTRY_PER_BLOCK), META_NAT);
    for (uint32_t nid = 0; nid < nm->max_nid; nid++) {
        // A new block is read when the id reaches the block's first entry, for example at 0, 455
        // and 910 with 455 entries per block. The entries in between use the buffer already
        // loaded.
        if (nid % NAT_ENTRY_PER_BLOCK == 0 && dev_read_block(blk, nat_block_addr(sbi, nid, nullptr)) < 0)
            f2fs_assert_fail("f2fs_late_init_nid_bitmap", 1545, "ret >= 0");
        if (blk->entries[nid % NAT_ENTRY_PER_BLOCK].block_addr.get()) f2fs_set_bit(nid, nm->nid_bitmap);
    }
    free(blk);
    return 0;
}

// Second half of the bitmap's setup at mount; the journal half ran in build_node_manager. If the
// scan cannot run, the bitmap is dropped and its pointer cleared, since a partly filled one would
// hand out ids that are in use.
int f2fs_late_init_nid_bitmap(f2fs_mount_info *sbi) {
    if (!uses_nid_bitmap()) return 0;
    if (scan_nat_into_nid_bitmap(sbi) < 0) {
        f2fs_node_manager *nm = NM_I(sbi);
        free(nm->nid_bitmap);
        nm->nid_bitmap = nullptr;
        return -1;
    }
    return 0;
}

// Builds the bitmap on demand for programs that did not get one at mount. A second call finds it
// present and returns at once. As in the mount path, reading the journal may shorten it when an
// entry is bad.
int f2fs_build_nid_bitmap(f2fs_mount_info *sbi) {
    f2fs_node_manager *nm = NM_I(sbi);
    if (nm->nid_bitmap) return 0;
    if (alloc_nid_bitmap(nm) < 0) return -12;
    init_nid_bitmap_from_journal(sbi);
    if (scan_nat_into_nid_bitmap(sbi) < 0) {
        free(nm->nid_bitmap);
        nm->nid_bitmap = nullptr;
        return -12;
    }
    return 0;
}

// The NAT bits occupy the last n blocks of the checkpoint pack's segment, so the flag may be set
// only if the pack itself ends before them. With 512 blocks per segment and n = 2, a pack of 510
// blocks still fits and one of 511 does not.
uint32_t nat_bits_flag_update(const f2fs_super_block *sb, const f2fs_checkpoint *cp, uint32_t flags) {
    uint32_t n = f2fs_nat_bits_blocks(sb);
    if (cp->cp_pack_total_block_count.get() <= F2FS_BLKS_PER_SEG - n)
        return flags | CP_NAT_BITS_FLAG;
    return flags & ~CP_NAT_BITS_FLAG;
}

// Compares the stored full and empty bitmaps, one bit per NAT block each, with counts taken from
// the node id bitmap. That bitmap must therefore be complete, with both the journal and the NAT
// scan done, before this runs.
void check_nat_bits(f2fs_mount_info *sbi, f2fs_super_block *sb, f2fs_checkpoint *cp) {
    if (c.func != FSCK || !(cp->ckpt_flags.get() & CP_NAT_BITS_FLAG)) return;
    f2fs_node_manager *nm = NM_I(sbi);
    uint32_t n = f2fs_nat_bits_blocks(sb);
    uint32_t nat_blocks = nm->nat_block_count;
    uint32_t bitmap_bytes = nat_blocks / 8;
    auto *bits = static_cast<uint8_t *>(calloc(n, F2FS_BLKSIZE));
    if (!bits) f2fs_assert_fail("check_nat_bits", 1664, "nat_bits");
    // First of the last n blocks in the pack's segment. For pack 1 with 512 blocks per segment and
    // n = 2 that is segment0_blkaddr + 510.
    uint64_t start = (uint64_t(sbi->current_pack) << sbi->log_blocks_per_seg) + sb->segment0_blkaddr.get() - n;
    for (uint32_t i = 0; i < n; i++)
        if (dev_read_block(bits + size_t(i) * F2FS_BLKSIZE, start + i) < 0)
            f2fs_report("check_nat_bits", 1674, " --> \tError: read NAT bits to disk!!!\n");

    // The header ties the bits to one checkpoint: version in the low 32 bits upwards, with the
    // checksum merged into the high half. The journal must be empty as well, because the bits
    // describe NAT blocks and know nothing of journal entries.
    uint64_t expected = cp->checkpoint_ver.get() | (uint64_t(f2fs_checkpoint_crc(cp)) << 32);
    bool header_ok = get_le64(bits) == expected && nat_journal(sbi)->n_entries.get() == 0;
    bool valid = true;
    // Both bitmaps have to lie within the blocks read. For 1024 NAT blocks that is 8 + 2 * 128 =
    // 264 bytes.
    if (header_ok && 8 + 2 * uint64_t(bitmap_bytes) <= uint64_t(n) * F2FS_BLKSIZE) {
        const uint8_t *full = bits + 8, *empty = bits + 8 + bitmap_bytes;
        for (uint32_t i = 0; i < nat_blocks && valid; i++) {
            uint32_t used = 0;
            for (uint32_t k = 0; k < NAT_ENTRY_PER_BLOCK; k++)
                used += f2fs_test_bit(uint64_t(i) * NAT_ENTRY_PER_BLOCK + k, nm->nid_bitmap);
            bool is_full = test_bit_le(i, full), is_empty = test_bit_le(i, empty);
            // An unused block must be marked empty only, a fully used one full only, and a partly
            // used one neither. Block 0 never counts as unused here, since the bit of node id 0 is
            // set when the bitmap is allocated.
            if (used == 0) valid = is_empty && !is_full;
            else if (used == NAT_ENTRY_PER_BLOCK) valid = is_full && !is_empty;
            else valid = !is_full && !is_empty;
        }
        if (valid) f2fs_msg(1, "Info: Checked valid nat_bits in checkpoint\n");
    }
    // A wrong bitmap counts as corruption at all times, a header mismatch only when errors are
    // being fixed. The bits are rewritten only if fixing is on and the volume is not opened
    // read-only.
    if (!valid || (c.fix_errors && !header_ok)) {
        c.nat_bits_invalid = 1;
        f2fs_msg(1, "Info: Corrupted valid nat_bits in checkpoint\n");
        if (c.fix_errors && !c.read_only) write_nat_bits(sbi, sb, cp, sbi->current_pack);
    }
    free(bits);
}

// Records one NAT entry in the checker's copy; `from_journal` decides the
// message lines.
static void record_nat_entry(f2fs_check_state *fsck, uint32_t nid, const f2fs_nat_entry &ne, int line_ino,
                             int line_inode, bool from_journal) {
    uint32_t ino = ne.ino.get(), addr = ne.block_addr.get();
    if (ino == 0)
        f2fs_report("build_nat_area_bitmap", line_ino, " --> \tError: ino[0x%8x] or blk_addr[0x%16x] is invalid\n\n",
                    ino, addr);
    // An inode's own node id equals its inode number, so equality marks the entry as an inode.
    if (ino == nid) {
        fsck->nat_valid_inode_cnt++;
        f2fs_msg(3, "[%s:%4d] ino[0x%8x] maybe is inode\n", "build_nat_area_bitmap", line_inode, ino);
    }
    if (!from_journal && nid == 0) {
        f2fs_report("build_nat_area_bitmap", 3254, " --> Invalid nat entry[0]: blk_addr[0x%x]\n\n", addr);
        // Cancels the increment at the end, so entry 0 is reported but does not raise the count.
        fsck->valid_nat_entry_cnt--;
    }
    if (from_journal)
        f2fs_msg(3, "[%s:%4d] nid[0x%x] in nat cache\n", "build_nat_area_bitmap", 3298, nid);
    else
        f2fs_msg(3, "[%s:%4d] nid[0x%8x] addr[0x%16x] ino[0x%8x]\n", "build_nat_area_bitmap", 3259, nid, addr, ino);
    f2fs_set_bit(nid, fsck->nat_area_bitmap);
    fsck->valid_nat_entry_cnt++;
}

// Fills the checker's table, bitmap and counts in two passes: the NAT blocks first, then the
// journal, whose entries replace those of the blocks. The order matters because the second pass
// takes back what the first one counted.
void build_nat_area_bitmap(f2fs_mount_info *sbi) {
    f2fs_check_state *fsck = F2FS_FSCK(sbi);
    const f2fs_super_block *sb = sbi->superblock;
    auto *blk = static_cast<f2fs_nat_block *>(malloc(F2FS_BLKSIZE));
    if (!blk) f2fs_assert_fail("build_nat_area_bitmap", 3190, "nat_block");
    uint32_t nat_blocks = (sb->segment_count_nat.get() / 2) << sbi->log_blocks_per_seg;
    fsck->nat_entry_count = nat_blocks * NAT_ENTRY_PER_BLOCK;
    fsck->nat_area_bitmap_sz = (fsck->nat_entry_count + 7) / 8;
    fsck->nat_area_bitmap = static_cast<uint8_t *>(calloc(fsck->nat_area_bitmap_sz ? fsck->nat_area_bitmap_sz : 1, 1));
    if (!fsck->nat_area_bitmap) f2fs_assert_fail("build_nat_area_bitmap", 3199, "fsck->nat_area_bitmap");
    fsck->entries = static_cast<f2fs_nat_entry *>(
        calloc(fsck->nat_entry_count ? fsck->nat_entry_count : 1, sizeof(f2fs_nat_entry)));
    if (!fsck->entries) f2fs_assert_fail("build_nat_area_bitmap", 3203, "fsck->entries");

    for (uint32_t b = 0; b < nat_blocks; b++) {
        if (dev_read_block(blk, nat_block_addr(sbi, b * NAT_ENTRY_PER_BLOCK, nullptr)) < 0)
            f2fs_assert_fail("build_nat_area_bitmap", 3216, "ret >= 0");
        for (uint32_t k = 0; k < NAT_ENTRY_PER_BLOCK; k++) {
            uint32_t nid = b * NAT_ENTRY_PER_BLOCK + k;
            const f2fs_nat_entry &ne = blk->entries[k];
            uint32_t addr = ne.block_addr.get();
            // The node and meta inodes have no real block; their address is the fixed value 1,
            // which nullify_nat_entry also restores for them. They are neither counted nor copied
            // to the table, and their bit is set only when the address is wrong.
            if (nid == sbi->node_ino || nid == sbi->meta_ino) {
                if (addr != 1) {
                    f2fs_report("build_nat_area_bitmap", 3229, " --> \tError: ino[0x%x] block_addr[0x%x] is invalid\n\n",
                                nid, addr);
                    f2fs_set_bit(nid, fsck->nat_area_bitmap);
                }
                continue;
            }
            if (addr == NULL_ADDR) continue;
            record_nat_entry(fsck, nid, ne, 3240, 3245, false);
            fsck->entries[nid] = ne;
        }
    }
    free(blk);

    const f2fs_journal *journal = nat_journal(sbi);
    uint32_t count = nat_journal_count(sbi);
    for (uint32_t i = 0; i < count; i++) {
        uint32_t nid = journal->nat_entries[i].nid.get();
        const f2fs_nat_entry &ne = journal->nat_entries[i].ne;
        // An id past the NAT names no entry of the tables.
        if (nid >= fsck->nat_entry_count) continue;
        f2fs_msg(3, "[%s:%4d] ==> Found nid [0x%x] in nat cache, update it\n", "build_nat_area_bitmap", 3274, nid);
        // Undoes what the block's entry added before the journal's entry is counted. If the block
        // has id 7 as an inode and the journal removes it, both counts drop by one and the bit is
        // cleared.
        if (fsck->entries[nid].block_addr.get()) {
            fsck->valid_nat_entry_cnt--;
            f2fs_clear_bit(nid, fsck->nat_area_bitmap);
            if (fsck->entries[nid].ino.get() == nid) fsck->nat_valid_inode_cnt--;
        }
        if (ne.block_addr.get()) record_nat_entry(fsck, nid, ne, 3290, 3294, true);
        // Copied even when the address is null, so that a removal in the journal also empties the
        // table's entry.
        fsck->entries[nid] = ne;
    }
    f2fs_msg(1, "[%s:%4d] valid nat entries (block_addr != 0x0) [0x%8x : %u]\n", "build_nat_area_bitmap", 3304,
             fsck->valid_nat_entry_cnt, fsck->valid_nat_entry_cnt);
}

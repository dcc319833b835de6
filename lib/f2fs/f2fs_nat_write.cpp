// NAT changes of the writers. Once writes begin, NAT blocks are held in
// memory as they are read; entries change there (or in the NAT journal when
// the node id is in it), and the checkpoint writes each changed block to its
// other copy and flips the block's version bit, so the NAT that the last
// checkpoint names is never written over.
#include <cstdlib>
#include <cstring>

#include "f2fs_check_state.h"
#include "f2fs_io.h"
#include "f2fs_meta_write.h"
#include "f2fs_mount.h"

static f2fs_journal *nat_journal(const f2fs_mount_info *sbi) {
    return &CURSEG_I(sbi, CURSEG_HOT_DATA)->sum_blk->journal;
}

static uint32_t nat_journal_count(const f2fs_mount_info *sbi) {
    uint32_t n = nat_journal(sbi)->n_entries.get();
    return n > NAT_JOURNAL_ENTRIES ? NAT_JOURNAL_ENTRIES : n;
}

// The held copy of NAT block `b`, read on first use; null when the read
// fails or the writes have not begun.
static f2fs_nat_block *nat_cache_block(f2fs_mount_info *sbi, uint32_t b) {
    f2fs_node_manager *nm = NM_I(sbi);
    if (!nm->nat_cache || b >= nm->nat_block_count) return nullptr;
    if (nm->nat_cache[b]) return nm->nat_cache[b];
    auto *blk = static_cast<f2fs_nat_block *>(malloc(F2FS_BLKSIZE));
    if (!blk) f2fs_assert_fail("nat_cache_block", 31, "nat_block");
    if (dev_read_block(blk, current_nat_addr(sbi, b * NAT_ENTRY_PER_BLOCK, nullptr)) < 0) {
        free(blk);
        return nullptr;
    }
    nm->nat_cache[b] = blk;
    return blk;
}

bool nat_cache_lookup(const f2fs_mount_info *sbi, uint32_t nid, f2fs_nat_entry *raw) {
    const f2fs_node_manager *nm = NM_I(sbi);
    if (!nm->nat_cache || nid >= nm->max_nid) return false;
    const f2fs_nat_block *blk = nm->nat_cache[nid / NAT_ENTRY_PER_BLOCK];
    if (!blk) return false;
    *raw = blk->entries[nid % NAT_ENTRY_PER_BLOCK];
    return true;
}

// Loads the block of `nid` for a lookup (get_nat_entry during writes).
bool nat_cache_load(f2fs_mount_info *sbi, uint32_t nid, f2fs_nat_entry *raw) {
    if (nid >= NM_I(sbi)->max_nid || !nat_cache_block(sbi, nid / NAT_ENTRY_PER_BLOCK)) return false;
    return nat_cache_lookup(sbi, nid, raw);
}

static int nat_cache_set(f2fs_mount_info *sbi, uint32_t nid, const f2fs_nat_entry &ne) {
    f2fs_node_manager *nm = NM_I(sbi);
    if (nid >= nm->max_nid) return F2FS_EINVAL;
    uint32_t b = nid / NAT_ENTRY_PER_BLOCK;
    f2fs_nat_block *blk = nat_cache_block(sbi, b);
    if (!blk) return F2FS_EIO;
    blk->entries[nid % NAT_ENTRY_PER_BLOCK] = ne;
    nm->nat_dirty[b] = 1;
    return 0;
}

// The checker keeps its own copy of every entry; it follows the change.
static void update_checker_copy(f2fs_mount_info *sbi, uint32_t nid, const f2fs_nat_entry &ne) {
    f2fs_check_state *fsck = F2FS_FSCK(sbi);
    if (c.func == FSCK && fsck && fsck->entries && nid < fsck->nat_entry_count) fsck->entries[nid] = ne;
}

int update_nat_blkaddr(f2fs_mount_info *sbi, uint32_t ino, uint32_t nid, uint32_t blk_addr) {
    int err = f2fs_writes_begin(sbi);
    if (err) return err;
    f2fs_nat_entry raw;
    int slot = lookup_nat_in_journal(sbi, nid, &raw);
    if (slot < 0) {
        f2fs_node_info ni;
        get_nat_entry(sbi, nid, &ni);
        raw.version = ni.version;
        raw.ino.set(ni.ino);
    }
    if (ino) raw.ino.set(ino);
    raw.block_addr.set(blk_addr);
    if (slot >= 0)
        nat_journal(sbi)->nat_entries[slot].ne = raw;
    else if ((err = nat_cache_set(sbi, nid, raw)) < 0)
        return f2fs_writes_fail(sbi, err, true);
    update_checker_copy(sbi, nid, raw);
    return 0;
}

void nullify_nat_entry(f2fs_mount_info *sbi, uint32_t nid) {
    if (f2fs_writes_begin(sbi) < 0) return;
    f2fs_nat_entry raw;
    int slot = lookup_nat_in_journal(sbi, nid, &raw);
    if (slot >= 0) {
        memset(&nat_journal(sbi)->nat_entries[slot].ne, 0, sizeof(f2fs_nat_entry));
        f2fs_msg_always("[FIX] (%s:%4d) ", "nullify_nat_entry", 3003);
        f2fs_msg_always(" --> Remove nid [0x%x] in nat journal\n", nid);
        update_checker_copy(sbi, nid, nat_journal(sbi)->nat_entries[slot].ne);
        return;
    }
    memset(&raw, 0, sizeof(raw));
    f2fs_msg_always("[FIX] (%s:%4d) ", "nullify_nat_entry", nid == sbi->node_ino || nid == sbi->meta_ino ? 3017 : 3023);
    if (nid == sbi->node_ino || nid == sbi->meta_ino) {
        f2fs_node_info ni;
        get_nat_entry(sbi, nid, &ni);
        f2fs_msg_always(" --> nid [0x%x] block_addr= 0x%x -> 0x1\n", nid, ni.blk_addr);
        raw.block_addr.set(1);
    } else {
        f2fs_msg_always(" --> Remove nid [0x%x] in NAT\n", nid);
    }
    if (nat_cache_set(sbi, nid, raw) < 0) {
        f2fs_writes_fail(sbi, F2FS_EIO, true);
        return;
    }
    update_checker_copy(sbi, nid, raw);
}

int flush_nat_journal_entries(f2fs_mount_info *sbi) {
    f2fs_journal *journal = nat_journal(sbi);
    uint32_t count = nat_journal_count(sbi);
    for (uint32_t i = 0; i < count; i++) {
        uint32_t nid = journal->nat_entries[i].nid.get();
        // An entry naming no NAT slot cannot be kept anywhere.
        if (nid >= NM_I(sbi)->max_nid) continue;
        int err = nat_cache_set(sbi, nid, journal->nat_entries[i].ne);
        if (err < 0) return err;
    }
    journal->n_entries.set(0);
    return 0;
}

int flush_nat_cache(f2fs_mount_info *sbi) {
    f2fs_node_manager *nm = NM_I(sbi);
    if (!nm->nat_cache) return 0;
    for (uint32_t b = 0; b < nm->nat_block_count; b++) {
        if (!nm->nat_dirty[b]) continue;
        int copy;
        uint32_t addr = current_nat_addr(sbi, b * NAT_ENTRY_PER_BLOCK, &copy);
        if (!nm->moved_blocks[b]) {
            // The copy in use belongs to the last checkpoint: write the other
            // one and point the next checkpoint at it.
            addr = copy == 2 ? addr - sbi->blocks_per_seg : addr + sbi->blocks_per_seg;
            uint8_t mask = uint8_t(0x80 >> (b & 7));
            nm->version_bitmap[b >> 3] ^= mask;
            nm->moved_blocks[b] = 1;
        }
        if (dev_write_block(nm->nat_cache[b], addr) < 0) return F2FS_EIO;
        nm->nat_dirty[b] = 0;
    }
    return 0;
}

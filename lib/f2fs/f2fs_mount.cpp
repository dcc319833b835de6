// The mount sequence: superblock, sector-size fix-up, geometry, checkpoint,
// the run-kind rules (the imaging module refuses volumes not cleanly
// unmounted), segment and node managers, fsync-data recording where the
// volume needs it, and the SIT entries; and the teardown. With `read_only`
// set the corrections change only the in-memory superblock.
#include <cstdlib>
#include <cstring>

#include "f2fs_bits.h"
#include "f2fs_crc.h"
#include "f2fs_inode_geometry.h"
#include "f2fs_io.h"
#include "f2fs_mount.h"
#include "mkquota.h"

// Brings a volume from raw superblock to usable in-memory state, and takes it down again.
// f2fs_do_mount runs the steps in order and returns 0 when the volume is mounted, 1 when the run
// ends early without an error, and -1 on failure. The settings in the global `c` steer the steps
// and are changed by them: several places switch on `c.fix_errors`, which later steps read.
// Recovery recording follows the chain of nodes written after the checkpoint twice, first to find
// inodes with fsync nodes, then to mark their blocks in the checkpoint-time maps.
// f2fs_unmount_volume frees the write state before the managers that hold it.
int mount_proceed_check(const f2fs_super_block *sb, uint32_t flags) {
    // Only an automatic or preen run that is not already fixing can be stopped here; every other
    // run gets 1.
    if (!c.fix_errors && (c.auto_repair || c.preen_level)) {
        bool quota_files = sb->qf_ino[0].get() || sb->qf_ino[1].get() || sb->qf_ino[2].get();
        // CP_ERROR_FLAG counts as a reason only when the volume has a quota file; each of the
        // other signs is enough alone.
        if (c.stop_reason_other || c.fs_errors_set || (flags & CP_FSCK_FLAG) || (flags & CP_QUOTA_NEED_FSCK_FLAG) ||
            (quota_files && (flags & CP_ERROR_FLAG))) {
            c.fix_errors = 1;
        } else if (!c.preen_level) {
            // Automatic repair with no sign of damage: the 0 makes f2fs_do_mount end with 1. A
            // preen run in the same state goes on, with `c.fix_errors` still 0.
            print_cp_state(flags);
            return 0;
        }
    }
    return 1;
}

// Feature bits are only added here, never cleared. The volume's final set then replaces
// `c.features`, so later tests of `c.features` see what the volume has, not just what was asked
// for.
int tune_sb_features(f2fs_mount_info *sbi) {
    f2fs_super_block *sb = sbi->superblock;
    uint32_t features = sb->feature.get();
    bool changed = false;
    if ((c.features & F2FS_FEATURE_ENCRYPT) && !(features & F2FS_FEATURE_ENCRYPT)) {
        features |= F2FS_FEATURE_ENCRYPT;
        f2fs_msg(1, "Info: Set Encryption feature\n");
        changed = true;
    }
    if ((c.features & F2FS_FEATURE_CASEFOLD) && !(features & F2FS_FEATURE_CASEFOLD)) {
        if (!c.casefold_encoding) {
            f2fs_msg_always("[%s:%d] ERROR: Must specify encoding to enable casefolding.\n", "tune_sb_features", 3341);
            // Returns before the set is stored, so an encryption bit added just above does not
            // reach the superblock either.
            return -1;
        }
        features |= F2FS_FEATURE_CASEFOLD;
        f2fs_msg(1, "Info: Set Casefold feature\n");
        changed = true;
    }
    sb->feature.set(features);
    c.features = features;
    if (changed) update_superblock(sb, 3);
    return 0;
}

// ---- Fsync data written after the last checkpoint ----

// An inode with fsync nodes after the checkpoint, and the last of them.
struct fsync_inode_entry {
    uint32_t ino;
    uint64_t blkaddr;
    fsync_inode_entry *next;
};

static fsync_inode_entry *find_entry(fsync_inode_entry *head, uint32_t ino) {
    for (; head; head = head->next)
        if (head->ino == ino) return head;
    return nullptr;
}

static void free_entries(fsync_inode_entry *head) {
    while (head) {
        // Read before the free, since the entry's memory must not be touched afterwards.
        fsync_inode_entry *next = head->next;
        free(head);
        head = next;
    }
}

// With CRC recovery on, the checkpoint's CRC goes into the upper 32 bits: version 5 and CRC
// 0xABCD1234 give 0xABCD123400000005. Without it the plain version is expected.
static uint64_t expected_node_version(const f2fs_checkpoint *cp) {
    uint64_t version = cp->checkpoint_ver.get();
    uint32_t flags = cp->ckpt_flags.get();
    if ((flags & CP_CRC_RECOVERY_FLAG) && !(flags & CP_NOCRC_RECOVERY_FLAG))
        version |= uint64_t(f2fs_checkpoint_crc(cp)) << 32;
    return version;
}

static bool node_version_matches(const f2fs_checkpoint *cp, const f2fs_node *node) {
    uint64_t expected = expected_node_version(cp);
    uint64_t found = node->footer.cp_ver.get();
    // In this mode the upper half of a node's version is ignored; otherwise all 64 bits must
    // agree.
    if (cp->ckpt_flags.get() & CP_NOCRC_RECOVERY_FLAG) return uint32_t(found) == uint32_t(expected);
    return found == expected;
}

// The chain begins at the next unwritten block of the warm node segment. With main area at 4096,
// segment 3, 512 blocks per segment and offset 10, that is 4096 + 1536 + 10 = 5642. The current
// segments must already be loaded.
static uint64_t chain_start(const f2fs_mount_info *sbi) {
    const f2fs_curseg *warm = CURSEG_I(sbi, CURSEG_WARM_NODE);
    return SM_I(sbi)->main_blkaddr + (uint64_t(warm->segno) << sbi->log_blocks_per_seg) + warm->next_blkoff;
}

static bool in_main_area(const f2fs_mount_info *sbi, uint64_t blkaddr) {
    return f2fs_is_valid_blkaddr(sbi, blkaddr, META_POR);
}

// Walks the node chain after the checkpoint; calls `visit` for every node
// of this checkpoint's version. Returns 0 or -1 (read error or loop).
template <typename Visit>
static int walk_node_chain(f2fs_mount_info *sbi, f2fs_node *node, Visit visit) {
    const f2fs_checkpoint *cp = sbi->checkpoint;
    // Nodes written after the checkpoint can only occupy blocks that were free in it, so this
    // count bounds the length of an honest chain.
    uint64_t free_blocks = (uint64_t(MAIN_SEGS(sbi)) << sbi->log_blocks_per_seg) - cp->valid_block_count.get();
    uint64_t walked = 0;
    uint64_t blkaddr = chain_start(sbi);
    // An address outside the main area ends the chain normally, with 0.
    while (in_main_area(sbi, blkaddr)) {
        if (dev_read_block(node, blkaddr) < 0) return -1;
        // A block of another version is older content, not part of this chain, so this too is a
        // normal end.
        if (!node_version_matches(cp, node)) break;
        // `visit` gets only the address; callers read the block through the same `node` buffer,
        // which the next round overwrites.
        if (visit(blkaddr) < 0) return -1;
        uint64_t next = node->footer.next_blkaddr.get();
        // A node pointing at itself is caught at once, a longer cycle by the count: with 100 free
        // blocks the 100th matching node ends the walk with -1.
        if (++walked >= free_blocks || next == blkaddr) {
            f2fs_msg(1, "\tdetect looped node chain, blkaddr:%u, next:%u\n", unsigned(blkaddr), unsigned(next));
            return -1;
        }
        blkaddr = next;
    }
    return 0;
}

// First pass: builds one entry per inode that has an fsync node. The list belongs to the caller,
// also when the walk fails halfway.
static int find_fsync_inode(f2fs_mount_info *sbi, fsync_inode_entry **head) {
    auto *node = static_cast<f2fs_node *>(malloc(F2FS_BLKSIZE));
    if (!node) f2fs_assert_fail("find_fsync_inode", 3412, "node_blk");
    int ret = walk_node_chain(sbi, node, [&](uint64_t blkaddr) {
        // Nodes without the fsync mark add no entry, but the walk continues past them.
        if (!is_fsync_dnode(node)) return 0;
        uint32_t ino = node->footer.ino.get();
        fsync_inode_entry *entry = find_entry(*head, ino);
        if (!entry) {
            entry = static_cast<fsync_inode_entry *>(calloc(1, sizeof(fsync_inode_entry)));
            if (!entry) return -1;
            entry->ino = ino;
            entry->next = *head;
            *head = entry;
        }
        // Overwritten at each further fsync node of the inode, so after the walk it holds the last
        // one, where traverse_dnodes drops the entry.
        entry->blkaddr = blkaddr;
        return 0;
    });
    free(node);
    return ret;
}

// Marks one block valid in the checkpoint-time map of its segment.
static void record_block(f2fs_mount_info *sbi, uint64_t blkaddr, uint8_t type) {
    uint32_t segno = GET_SEGNO(sbi, blkaddr);
    uint32_t offset = OFFSET_IN_SEG(sbi, blkaddr);
    f2fs_seg_entry *se = get_seg_entry(sbi, segno);
    // The first block in a segment that had none at the checkpoint decides its type; later blocks
    // leave it alone.
    if (se->saved_valid_blocks == 0) se->saved_type = type;
    // Raised without looking at the bit, so callers must first make sure the block is unmarked; a
    // repeat would count twice for a single bit in the map.
    se->saved_valid_blocks++;
    f2fs_set_bit(offset, se->saved_valid_bits);
}

static bool block_is_valid(const f2fs_mount_info *sbi, uint64_t blkaddr) {
    const f2fs_seg_entry *se = get_seg_entry(sbi, GET_SEGNO(sbi, blkaddr));
    uint32_t offset = OFFSET_IN_SEG(sbi, blkaddr);
    // Both maps matter: a block may be in use now, or already recorded in the checkpoint-time map
    // by an earlier node of the chain.
    return f2fs_test_bit(offset, se->valid_bits) || f2fs_test_bit(offset, se->saved_valid_bits);
}

static int do_record_fsync_data(f2fs_mount_info *sbi, const f2fs_node *node, uint64_t blkaddr) {
    uint32_t segno = GET_SEGNO(sbi, blkaddr);
    uint32_t offset = OFFSET_IN_SEG(sbi, blkaddr);
    const f2fs_seg_entry *se = get_seg_entry(sbi, segno);
    // A node written after the checkpoint must lie on a block that neither map holds; anything
    // else means chain and SIT contradict each other.
    if (f2fs_test_bit(offset, se->valid_bits)) f2fs_assert_fail("do_record_fsync_data", 3475, "0");
    if (f2fs_test_bit(offset, se->saved_valid_bits)) f2fs_assert_fail("do_record_fsync_data", 3479, "0");
    record_block(sbi, blkaddr, CURSEG_WARM_NODE);
    uint32_t ino = node->footer.ino.get(), nid = node->footer.nid.get();
    f2fs_msg(2, "do_record_fsync_data: [node] ino = %u, nid = %u, blkaddr = %u\n", ino, nid, unsigned(blkaddr));

    uint32_t ofs = ofs_of_node(node);
    bool inode = is_inode_block(node);
    // The node block itself is recorded by now. With inline data the address area holds file
    // content, which must not be read as block addresses; an offset of 536870911 also ends the
    // work here.
    if ((inode && (node->i.i_inline & F2FS_INLINE_DATA)) || ofs == ((1u << 29) - 1)) return 0;

    // The data addresses this node maps; a direct node's count comes from
    // its inode.
    f2fs_node *inode_blk = nullptr;
    uint32_t count, first;
    if (inode) {
        count = inode_addr_count(&node->i);
        // An inode's addresses need not start at slot 0 of `i_addr`, so the loop adds this start;
        // a direct node's do.
        first = inode_addr_start(&node->i);
    } else {
        f2fs_node_info ni;
        // A direct node does not carry its own address count, so the owning inode is located
        // through the NAT and read.
        get_nat_entry(sbi, ino, &ni);
        inode_blk = static_cast<f2fs_node *>(malloc(F2FS_BLKSIZE));
        if (!inode_blk) f2fs_assert_fail("ADDRS_PER_PAGE", 39, "inode_blk");
        if (dev_read_block(inode_blk, ni.blk_addr) < 0)
            f2fs_assert_fail("ADDRS_PER_PAGE", 42, "dev_read_block(inode_blk, ni.blk_addr) >= 0");
        count = dnode_addr_count(&inode_blk->i);
        first = 0;
    }
    int recorded = 0;
    for (uint32_t i = 0; i < count; i++) {
        uint32_t addr = inode ? node->i.i_addr[first + i].get() : node->dn.addr[i].get();
        // Holes, reserved blocks and compression markers name no block on the volume.
        if (addr == NULL_ADDR || addr == NEW_ADDR || addr == COMPRESS_ADDR) continue;
        // A bad address fails the whole recording; blocks marked before it stay marked.
        if (!in_main_area(sbi, addr)) {
            f2fs_msg(2, "recover_data: ino = %u, nid = %u, recorded = %d, err = %d\n", ino, nid, recorded, -1);
            free(inode_blk);
            return -1;
        }
        // Data untouched since the checkpoint, or named again by a later node of the same inode,
        // is skipped so that each block counts once.
        if (block_is_valid(sbi, addr)) continue;
        record_block(sbi, addr, CURSEG_WARM_DATA);
        f2fs_msg(2, "do_record_fsync_data: [data] ino = %u, nid = %u, blkaddr = %u\n", ino, nid, addr);
        recorded++;
    }
    f2fs_msg(2, "recover_data: ino = %u, nid = %u, recorded = %d, err = %d\n", ino, nid, recorded, 0);
    free(inode_blk);
    return 0;
}

// An inode's entry leaves the list at its last fsync node: the nodes after
// its dentry-marked inode (a new file's direct nodes) are its data as much
// as the ones before, and roll-forward recovers them all.
static int traverse_dnodes(f2fs_mount_info *sbi, fsync_inode_entry **head) {
    auto *node = static_cast<f2fs_node *>(malloc(F2FS_BLKSIZE));
    if (!node) f2fs_assert_fail("traverse_dnodes", 3554, "node_blk");
    int ret = walk_node_chain(sbi, node, [&](uint64_t blkaddr) {
        // `find_entry` misses both inodes without any fsync node and inodes whose last fsync node
        // has passed; their nodes are not recorded.
        fsync_inode_entry *entry = find_entry(*head, node->footer.ino.get());
        if (!entry) return 0;
        // The node's own fsync mark is not looked at: while its inode is listed, every node up to
        // the last fsync one is recorded.
        if (do_record_fsync_data(sbi, node, blkaddr) < 0) return -1;
        if (entry->blkaddr == blkaddr) {
            // Walking the links rather than the entries lets the head be removed like any other
            // entry.
            fsync_inode_entry **p = head;
            while (*p != entry) p = &(*p)->next;
            *p = entry->next;
            free(entry);
        }
        return 0;
    });
    free(node);
    return ret;
}

int record_fsync_data(f2fs_mount_info *sbi) {
    fsync_inode_entry *head = nullptr;
    int ret = find_fsync_inode(sbi, &head);
    // With no fsync inode there is nothing to record, and building the rest of the segment manager
    // is left to f2fs_do_mount.
    if (ret == 0 && head) {
        // The second pass reads and changes segment entries and their maps, so this must come
        // first.
        if (late_build_segment_manager(sbi) < 0) {
            f2fs_msg_always("[%s:%d] late_build_segment_manager failed\n", "record_fsync_data", 3602);
            ret = -1;
        } else {
            ret = traverse_dnodes(sbi, &head);
        }
    }
    // Frees what a failed pass left behind; a complete second pass has already removed the
    // entries.
    free_entries(head);
    return ret;
}

// ---- The sequence ----

static void fix_sector_size(f2fs_mount_info *sbi) {
    f2fs_super_block *sb = sbi->superblock;
    // 512-byte sectors, eight to a block, give 9 and 3. When both values already match, nothing is
    // changed or written.
    int log_sector = log_base_2(c.sector_size);
    int log_per_block = log_base_2(c.sectors_per_block);
    if (uint32_t(log_sector) == sb->log_sectorsize.get() && uint32_t(log_per_block) == sb->log_sectors_per_block.get())
        return;
    sb->log_sectorsize.set(uint32_t(log_sector));
    sb->log_sectors_per_block.set(uint32_t(log_per_block));
    if (!c.read_only) update_superblock(sb, 3);
}

static void set_counters(f2fs_mount_info *sbi) {
    const f2fs_checkpoint *cp = sbi->checkpoint;
    sbi->valid_node_count = cp->valid_node_count.get();
    sbi->valid_inode_count = cp->valid_inode_count.get();
    // The checkpoint's block totals are narrowed to the 32 bits kept in memory.
    sbi->user_block_count = uint32_t(cp->user_block_count.get());
    sbi->valid_block_count = uint32_t(cp->valid_block_count.get());
    sbi->mounted_valid_block_count = sbi->valid_block_count;
    sbi->allocated_block_count = 0;
}

// The checker's once-a-month version bookkeeping in the superblock.
static bool check_version_stamp(f2fs_mount_info *sbi) {
    f2fs_super_block *sb = sbi->superblock;
    uint32_t cur = uint32_t(sbi->checkpoint->elapsed_time.get());
    // The last four bytes of the version field hold a little-endian time stamp, which is why the
    // compare and the copy below stop four bytes short.
    uint8_t *stamp = sb->version + F2FS_VERSION_LEN - 4;
    uint32_t prev = get_le32(stamp);
    f2fs_msg(1, "Info: version timestamp cur: %u, prev: %u\n", cur, prev);
    // A different kernel version replaces the stored text and renews the stamp, but does not by
    // itself force fixing.
    if (memcmp(c.volume_version, c.kernel_version, F2FS_VERSION_LEN - 4) != 0) {
        memcpy(sb->version, c.kernel_version, F2FS_VERSION_LEN - 4);
    } else if (prev != 0 && cur > prev) {
        // 2592000 seconds are 30 days. From 1000000, a time of 3591999 returns here with the old
        // stamp kept, while 3592000 goes on to a fixing run and a new stamp.
        if (cur - prev < 2592000) return false;
        // Turns an automatic run into a fixing one, which mount_proceed_check then lets through.
        c.auto_repair = 0;
        c.fix_errors = 1;
    }
    put_le32(stamp, cur);
    // Like the mount's other superblock corrections, kept in memory when the
    // volume is opened read-only.
    if (!c.read_only) update_superblock(sb, 3);
    return true;
}

int f2fs_do_mount(f2fs_mount_info *sbi) {
    sbi->log_count = int32_t(NR_CURSEG_TYPE);
    // The second copy is tried only when the first one fails.
    if (validate_superblock_copy(sbi, 0) != 0 && validate_superblock_copy(sbi, 1) != 0) return -1;
    f2fs_super_block *sb = sbi->superblock;

    // Runs before the printing and init_sb_info, so that both see the corrected sector values.
    fix_sector_size(sbi);
    print_raw_sb_info(sb);
    init_sb_info(sbi);

    if (get_valid_checkpoint(sbi) != 0) {
        f2fs_msg_always("[%s:%d] Can't find valid checkpoint\n", "f2fs_do_mount", 3637);
        return -1;
    }
    // Cleared after the checkpoint is chosen, so the count starts with the sanity check.
    c.errors_found = 0;
    if (sanity_check_ckpt(sbi) != 0) {
        f2fs_msg_always("[%s:%d] Checkpoint is polluted\n", "f2fs_do_mount", 3644);
        return -1;
    }
    f2fs_checkpoint *cp = sbi->checkpoint;
    uint32_t flags = cp->ckpt_flags.get();

    if (c.func == FSCK && !c.skip_version_check) {
        check_version_stamp(sbi);
    } else if (c.func != FSCK && c.func != F2FS_FUNC_DUMP && !(flags & CP_UMOUNT_FLAG)) {
        f2fs_msg_always("[%s:%d] Mount unclean image to replay log first\n", "f2fs_do_mount", 3651);
        return -1;
    }

    print_ckpt_info(sbi);
    if (c.repair_quota && (flags & CP_QUOTA_NEED_FSCK_FLAG)) c.fix_errors = 1;
    // Layout mode ends here, before any feature change and before the managers are built.
    if (c.layout_mode) return 1;
    if (tune_sb_features(sbi) < 0) return -1;
    // Must follow tune_sb_features, which puts the volume's own features into `c.features`. The
    // seed is the CRC of the volume's UUID, started from all ones.
    if (c.features & F2FS_FEATURE_INODE_CHKSUM)
        c.checksum_seed = f2fs_crc32_compute(0xFFFFFFFF, sb->uuid, sizeof(sb->uuid));
    set_counters(sbi);

    // The order matters: the chain walk needs the main area address and current segments from
    // here, and direct nodes need the NAT lookup of build_node_manager.
    if (early_build_segment_manager(sbi) < 0) {
        f2fs_msg_always("[%s:%d] early_build_segment_manager failed\n", "f2fs_do_mount", 3721);
        return -1;
    }
    if (build_node_manager(sbi) < 0) {
        f2fs_msg_always("[%s:%d] build_node_manager failed\n", "f2fs_do_mount", 3726);
        return -1;
    }
    // Host-managed zoned devices go through the recording even after a clean unmount.
    if ((!(flags & CP_UMOUNT_FLAG) || c.zone_model == F2FS_ZONED_HM) && record_fsync_data(sbi) < 0) {
        f2fs_msg_always("[%s:%d] record_fsync_data failed\n", "f2fs_do_mount", 3731);
        return -1;
    }
    // A stop here leaves the managers built so far in place, for f2fs_unmount_volume to free.
    if (!mount_proceed_check(sb, flags)) return 1;
    if (late_build_segment_manager(sbi) < 0) {
        f2fs_msg_always("[%s:%d] late_build_segment_manager failed\n", "f2fs_do_mount", 3739);
        return -1;
    }
    if (f2fs_late_init_nid_bitmap(sbi) < 0) {
        f2fs_msg_always("[%s:%d] f2fs_late_init_nid_bitmap failed\n", "f2fs_do_mount", 3744);
        return -1;
    }
    if (c.func == FSCK && (flags & CP_NAT_BITS_FLAG)) check_nat_bits(sbi, sb, cp);
    return 0;
}

// What the writers hold: NAT blocks, summaries, the blocks to free at the
// next checkpoint, the hard-link records. Changes not yet checkpointed are
// dropped with them.
static void free_write_state(f2fs_mount_info *sbi) {
    // The pointers freed under the managers are not cleared, so the managers must be torn down
    // right after, as f2fs_unmount_volume does.
    if (f2fs_node_manager *nm = sbi->node_manager) {
        // The blocks go before the array that lists them; slots never filled are null, which free
        // accepts.
        if (nm->nat_cache)
            for (uint32_t b = 0; b < nm->nat_block_count; b++) free(nm->nat_cache[b]);
        free(nm->nat_cache);
        free(nm->nat_dirty);
        free(nm->moved_blocks);
    }
    if (f2fs_segment_manager *sm = sbi->segment_manager) {
        free(sm->released_blocks);
        free(sm->sum_cache);
        if (sm->sit) {
            free(sm->sit->committed_bits);
            free(sm->sit->moved_blocks);
            free(sm->sit->alloc_guard);
        }
    }
    f2fs_free_hardlink_cache(sbi);
    quota_end_writes(sbi);
    free(sbi->new_orphan_blocks);
    sbi->new_orphan_blocks = nullptr;
}

// Copes with a mount that stopped partway, since missing managers are skipped. The handle itself
// stays the caller's, and its pointers are not reset, so this may run only once per mount.
void f2fs_unmount_volume(f2fs_mount_info *sbi) {
    free_write_state(sbi);
    if (f2fs_node_manager *nm = sbi->node_manager) {
        free(nm->nid_bitmap);
        free(nm->version_bitmap);
        free(nm);
    }
    if (f2fs_segment_manager *sm = sbi->segment_manager) {
        if (f2fs_sit_state *sit = sm->sit) {
            free(sit->valid_bits_store);
            free(sit->version_bitmap);
            free(sit->segment_entries);
            free(sit);
        }
        if (sm->cursegs) {
            // Each current segment owns its summary block, which must be freed while the array
            // holding the pointers still exists.
            for (uint32_t t = 0; t < NR_CURSEG_TYPE; t++) free(sm->cursegs[t].sum_blk);
            free(sm->cursegs);
        }
        free(sm);
    }
    free(sbi->checkpoint);
    free(sbi->superblock);
}

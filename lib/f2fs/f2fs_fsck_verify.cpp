// The checker's final report: lost files reconnected (lost+found volumes),
// what stayed unreachable, the hard links not all found, and the "[FSCK]"
// lines that compare the walk's own counts with the checkpoint's; then the
// offer to save unreachable files, and on a writable volume the repair:
// hard-link counts, the NAT entries of lost nodes, the SIT from the walk's
// own bitmap, the current segments, and the one checkpoint that commits
// every change the run made (until it is on disk the last checkpoint
// describes the volume, whole).
#include "f2fs_fsck.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "f2fs_dump.h"
#include "f2fs_meta_write.h"
#include "f2fs_mount.h"
#include "f2fs_node_alloc.h"

namespace {

struct report_state {
    bool corrupted = false;
};

void count_line(report_state *r, const char *label, bool ok, uint64_t value) {
    f2fs_msg_always("%s", label);
    if (ok) {
        f2fs_msg_always(" [Ok..] [0x%x]\n", uint32_t(value));
    } else {
        f2fs_msg_always(" [Fail] [0x%x]\n", uint32_t(value));
        r->corrupted = true;
    }
}

void plain_line(report_state *r, const char *label, bool ok, const char *ok_text, const char *fail_text) {
    f2fs_msg_always("%s%s\n", label, ok ? ok_text : fail_text);
    if (!ok) r->corrupted = true;
}

void free_hard_link_list(f2fs_check_state *fsck) {
    while (hard_link_entry *node = fsck->hard_link_list) {
        fsck->hard_link_list = node->next;
        free(node);
    }
}

uint32_t div_round_up(uint32_t a, uint32_t b) { return b ? (a + b - 1) / b : 0; }

// Asks whether to save the unreachable files; true for "y" or "Y".
bool restore_wanted() {
    f2fs_msg_always("\nDo you want to restore lost files into ./lost_found/? [Y/N] ");
    fflush(f2fs_message_stream);
    char answer[255];
    if (scanf("%254s", answer) != 1) f2fs_assert_fail("fsck_verify", __LINE__, "res >= 0");
    return strcasecmp(answer, "y") == 0;
}

void clean_superblock(f2fs_mount_info *sbi) {
    f2fs_super_block *sb = sbi->superblock;
    if (c.stop_reason_set) memset(sb->s_stop_reason, 0, sizeof(sb->s_stop_reason));
    if (c.fs_errors_set) memset(sb->s_errors, 0, sizeof(sb->s_errors));
    if (c.stop_reason_set || c.fs_errors_set) update_superblock(sb, 3);
}

void full_repair(f2fs_mount_info *sbi) {
    f2fs_check_state *fsck = F2FS_FSCK(sbi);
    if (f2fs_writes_begin(sbi) < 0) f2fs_assert_fail("fsck_verify", __LINE__, "ret >= 0");
    // The journals go into their blocks; the checkpoint below commits them.
    if (flush_nat_journal_entries(sbi) < 0) f2fs_assert_fail("flush_nat_journal_entries", __LINE__, "ret >= 0");
    flush_sit_journal_entries(sbi);
    fix_hard_links(sbi);
    for (uint32_t nid = 0; nid < fsck->nat_entry_count; nid++)
        if (f2fs_test_bit(nid, fsck->nat_area_bitmap)) nullify_nat_entry(sbi, nid);
    rewrite_sit_area_bitmap(sbi);
    flush_curseg_sit_entries(sbi);
    if (sbi->writes_failed) f2fs_assert_fail("fsck_verify", __LINE__, "ret >= 0");
    if (fix_checkpoint(sbi) < 0) f2fs_assert_fail("fix_checkpoint", __LINE__, "ret >= 0");
    clean_superblock(sbi);
}

}  // namespace

void fix_hard_links(f2fs_mount_info *sbi) {
    f2fs_check_state *fsck = F2FS_FSCK(sbi);
    auto *node = static_cast<f2fs_node *>(calloc(1, F2FS_BLKSIZE));
    if (!node) f2fs_assert_fail("fix_hard_links", __LINE__, "node_blk != NULL");
    while (hard_link_entry *link = fsck->hard_link_list) {
        fsck->hard_link_list = link->next;
        f2fs_node_info ni;
        if (sanity_check_nid(sbi, link->nid, node, F2FS_FT_MAX, TYPE_INODE, &ni) < 0) {
            f2fs_fix_report("fix_hard_links", __LINE__, " --> Failed to fix, rerun the F2FS checker\n");
        } else {
            f2fs_fix_report("fix_hard_links", __LINE__, " --> File: 0x%x i_links= 0x%x -> 0x%x\n", link->nid,
                            link->links, link->actual_links);
            node->i.i_links.set(link->actual_links);
            fsck_write_node_block(sbi, node, "fix_hard_links", __LINE__);
        }
        free(link);
    }
    free(node);
}

int fsck_verify(f2fs_mount_info *sbi) {
    f2fs_check_state *fsck = F2FS_FSCK(sbi);
    const f2fs_checkpoint *cp = sbi->checkpoint;
    if (c.file_map_mode) return 0;
    report_state r;

    f2fs_msg_always("\n");
    bool force = false;
    if (c.zone_model == F2FS_ZONED_HM) {
        f2fs_msg_always("[FSCK] Write pointers consistency                    ");
        if (fsck->write_pointer_bad_zones) {
            f2fs_msg_always(" [Fail] [0x%x]\n", fsck->write_pointer_bad_zones);
            r.corrupted = true;
        } else {
            f2fs_msg_always(" [Ok..]\n");
        }
        if (fsck->write_pointer_fixed && c.fix_errors) force = true;
    }

    bool any_unreachable = false;
    for (uint32_t nid = 0; nid < fsck->nat_entry_count && !any_unreachable; nid++)
        any_unreachable = f2fs_test_bit(nid, fsck->nat_area_bitmap);
    // Linking a file is a change: a volume opened read-only keeps its lost
    // files where they are, and so does a run that left directories out
    // (their files only look lost).
    bool writable = f2fs_dev_is_writable() && !fsck->dir_depth_cut;
    if ((c.features & F2FS_FEATURE_LOST_FOUND) && any_unreachable && writable) {
        fsck_reconnect_file(sbi);
        // The quota files were compared before lost+found and the files
        // linked into it counted.
        if (fsck->quota_ctx && c.fix_errors) fsck_chk_quota_files(sbi);
    }

    uint32_t unreachable = 0;
    for (uint32_t nid = 0; nid < fsck->nat_entry_count; nid++) {
        if (!f2fs_test_bit(nid, fsck->nat_area_bitmap)) continue;
        f2fs_msg_always("NID[0x%x] is unreachable, blkaddr:0x%x\n", nid, fsck->entries[nid].block_addr.get());
        unreachable++;
    }
    for (const hard_link_entry *node = fsck->hard_link_list; node; node = node->next) {
        f2fs_msg_always("NID[0x%x] has [0x%x] more unreachable links\n", node->nid, node->links);
        c.errors_found = 1;
    }

    uint32_t per_sec = sbi->blocks_per_seg * sbi->segs_per_sec;
    uint32_t node_secs = div_round_up(sbi->valid_node_count, per_sec);
    uint32_t data_secs = div_round_up(sbi->valid_block_count - sbi->valid_node_count, per_sec);
    f2fs_msg_always("[FSCK] Max image size: %lu MB, Free space: %lu MB\n",
                    (unsigned long)((per_sec * (node_secs + data_secs) + SM_I(sbi)->main_blkaddr) / 256),
                    (unsigned long)((sbi->total_sections - node_secs - data_secs) * per_sec / 256));

    count_line(&r, "[FSCK] Unreachable nat entries                       ", unreachable == 0, unreachable);
    bool sit_same = memcmp(fsck->sit_area_bitmap, fsck->main_area_bitmap, fsck->sit_area_bitmap_sz) == 0;
    plain_line(&r, "[FSCK] SIT valid block bitmap checking                ", sit_same, "[Ok..]", "[Fail]");
    count_line(&r, "[FSCK] Hard link checking for regular file           ", fsck->hard_link_list == nullptr,
               fsck->multi_link_files);
    count_line(&r, "[FSCK] valid_block_count matching with CP            ",
               fsck->found_valid_blocks == sbi->valid_block_count, fsck->found_valid_blocks);
    count_line(&r, "[FSCK] valid_node_count matching with CP (de lookup) ",
               fsck->found_valid_nodes == sbi->valid_node_count, fsck->found_valid_nodes);
    count_line(&r, "[FSCK] valid_node_count matching with CP (nat lookup)",
               fsck->valid_nat_entry_cnt == sbi->valid_node_count, fsck->valid_nat_entry_cnt);
    count_line(&r, "[FSCK] valid_inode_count matched with CP             ",
               fsck->found_valid_inodes == sbi->valid_inode_count, fsck->found_valid_inodes);
    count_line(&r, "[FSCK] free segment_count matched with CP            ",
               fsck->sit_free_segs == cp->free_segment_count.get(), fsck->sit_free_segs);
    // The label goes first: a failing offset check reports on the same line.
    f2fs_msg_always("[FSCK] next block offset is free                     ");
    plain_line(&r, "", check_curseg_offsets(sbi) == 0, " [Ok..]", " [Fail]");
    f2fs_msg_always("[FSCK] fixing SIT types\n");
    if (check_sit_types(sbi) != 0) force = true;
    plain_line(&r, "[FSCK] other corrupted bugs                          ", !c.errors_found, " [Ok..]", " [Fail]");

    if (r.corrupted) c.errors_found = 1;
    int ret = c.errors_found ? -1 : 0;

    if (unreachable && !c.read_only && restore_wanted())
        for (uint32_t nid = 0; nid < fsck->nat_entry_count; nid++)
            if (f2fs_test_bit(nid, fsck->nat_area_bitmap)) dump_node(sbi, nid, 1);

    if (writable && (force || c.fix_errors)) {
        // A change the walk made reaches the volume only with a checkpoint;
        // a run that changed nothing rewrites it only when it asks for it.
        if (force || c.errors_found || c.nat_bits_invalid || c.quota_fixed || sbi->writes_started) {
            full_repair(sbi);
            ret = 0;
        } else if (cp->ckpt_flags.get() & (CP_QUOTA_NEED_FSCK_FLAG | CP_FSCK_FLAG)) {
            if (write_checkpoint(sbi) < 0) f2fs_assert_fail("write_checkpoint", __LINE__, "ret >= 0");
            clean_superblock(sbi);
            ret = 0;
        }
    }
    // Summary entries the checks corrected (the summary area is not
    // covered by checkpoints).
    if (writable && flush_sum_cache(sbi) < 0) f2fs_assert_fail("fsck_verify", __LINE__, "ret >= 0");
    // Records a repair did not consume.
    free_hard_link_list(fsck);
    return ret;
}

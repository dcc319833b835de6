// The checker's final report: what stayed unreachable, the hard links not
// all found, and the "[FSCK]" lines that compare the walk's own counts with
// the checkpoint's. The checker runs read-only here: the reconnection of
// lost inodes, the offer to save them and the global repair that follow a
// failed check on a writable volume are left out of this report.
#include "f2fs_fsck.h"

#include <cstdlib>
#include <cstring>

#include "f2fs_mount.h"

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

}  // namespace

int fsck_verify(f2fs_mount_info *sbi) {
    f2fs_check_state *fsck = F2FS_FSCK(sbi);
    const f2fs_checkpoint *cp = sbi->checkpoint;
    if (c.file_map_mode) return 0;
    report_state r;

    f2fs_msg_always("\n");
    if (c.zone_model == F2FS_ZONED_HM) {
        f2fs_msg_always("[FSCK] Write pointers consistency                    ");
        if (fsck->write_pointer_bad_zones) {
            f2fs_msg_always(" [Fail] [0x%x]\n", fsck->write_pointer_bad_zones);
            r.corrupted = true;
        } else {
            f2fs_msg_always(" [Ok..]\n");
        }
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
    // A wrong type would force the repair on a writable volume.
    check_sit_types(sbi);
    plain_line(&r, "[FSCK] other corrupted bugs                          ", !c.errors_found, " [Ok..]", " [Fail]");

    // The records are reported; the hard-link repair would consume them.
    free_hard_link_list(fsck);
    if (r.corrupted) c.errors_found = 1;
    return c.errors_found ? -1 : 0;
}

// The checker's roots outside the directory tree: the orphan inodes the
// current checkpoint pack lists and the quota inodes the superblock names,
// each walked as a file of its own; and the quota files' contents against
// the usage the walk counted. An orphan block holds at most 1020 inode
// numbers whatever its count says.
#include "f2fs_fsck.h"

#include <cstdlib>
#include <cstring>

#include "f2fs_file.h"
#include "f2fs_io.h"
#include "f2fs_mount.h"
#include "f2fs_node_alloc.h"
#include "mkquota.h"

int32_t current_quota_type = -1;
uint32_t quota_size_kind[F2FS_MAX_QUOTAS];
uint64_t quota_max_size[F2FS_MAX_QUOTAS];
uint32_t quota_last_block[F2FS_MAX_QUOTAS];

// The fast check of a preen run: only the NAT entry of the inode is looked
// at. False when the inode has none that can be right.
static bool nat_entry_plausible(f2fs_mount_info *sbi, uint32_t ino) {
    if (ino >= fsck_nid_limit(sbi)) return false;
    f2fs_node_info ni;
    get_nat_entry(sbi, ino, &ni);
    return is_valid_blk_addr(sbi, ni.blk_addr);
}

// The orphan blocks the next checkpoint carries: the current pack's, with
// the entries a repair dropped taken out.
static void keep_orphan_block(f2fs_mount_info *sbi, uint32_t blocks, int64_t b, const f2fs_orphan_block *blk) {
    if (!sbi->new_orphan_blocks) {
        sbi->new_orphan_blocks = static_cast<uint8_t *>(calloc(blocks, F2FS_BLKSIZE));
        if (!sbi->new_orphan_blocks) f2fs_assert_fail("fsck_chk_orphan_node", __LINE__, "new_blk");
        sbi->new_orphan_count = blocks;
        uint32_t start = start_blkaddr_of_cp_pack(sbi) + 1 + sbi->superblock->cp_payload.get();
        for (uint32_t k = 0; k < blocks; k++)
            if (dev_read_block(sbi->new_orphan_blocks + size_t(k) * F2FS_BLKSIZE, start + k) < 0)
                f2fs_assert_fail("fsck_chk_orphan_node", __LINE__, "ret >= 0");
    }
    memcpy(sbi->new_orphan_blocks + size_t(b) * F2FS_BLKSIZE, blk, F2FS_BLKSIZE);
}

// An inode the list names a second time: reported as a link the inode
// lacks (its first listing took the one it has), which is how fsck.f2fs
// words it; the repair drops the second listing instead of raising i_links.
static void report_listed_again(f2fs_mount_info *sbi, uint32_t ino) {
    f2fs_node_info ni;
    get_nat_entry(sbi, ino, &ni);
    auto *node = static_cast<f2fs_node *>(malloc(F2FS_BLKSIZE));
    if (!node) f2fs_assert_fail("fsck_chk_orphan_node", __LINE__, "node_blk != NULL");
    if (dev_read_block(node, ni.blk_addr) < 0) f2fs_assert_fail("fsck_chk_orphan_node", __LINE__, "ret >= 0");
    f2fs_report("fsck_chk_inode_blk", __LINE__, " --> [0x%x] needs more i_links=0x%x\n", ino, node->i.i_links.get());
    free(node);
}

int fsck_chk_orphan_node(f2fs_mount_info *sbi) {
    const f2fs_checkpoint *cp = sbi->checkpoint;
    const char *fn = "fsck_chk_orphan_node";
    if (!is_set_ckpt_flags(cp, CP_ORPHAN_PRESENT_FLAG)) return 0;
    uint32_t payload = sbi->superblock->cp_payload.get();
    uint32_t start_blk = start_blkaddr_of_cp_pack(sbi) + 1 + payload;
    // The mount keeps cp_pack_start_sum above the payload and inside the pack.
    int64_t blocks = int64_t(cp->cp_pack_start_sum.get()) - payload - 1;
    if (blocks <= 0) return 0;

    f2fs_ra_meta_pages(sbi, start_blk, int(blocks), META_CP);
    auto *orphan_blk = static_cast<f2fs_orphan_block *>(calloc(1, F2FS_BLKSIZE));
    if (!orphan_blk) f2fs_assert_fail(fn, __LINE__, "orphan_blk");
    auto *new_blk = static_cast<f2fs_orphan_block *>(calloc(1, F2FS_BLKSIZE));
    if (!new_blk) f2fs_assert_fail(fn, __LINE__, "new_blk");
    // The orphan inodes taken so far, by node id.
    auto *listed = static_cast<uint8_t *>(calloc(fsck_nid_limit(sbi) / 8 + 1, 1));
    if (!listed) f2fs_assert_fail(fn, __LINE__, "listed");
    bool preen_only = c.preen_level == 1 && !c.fix_errors;
    int ret = 0;
    for (int64_t b = 0; b < blocks && ret == 0; b++) {
        if (dev_read_block(orphan_blk, start_blk + uint64_t(b)) < 0) f2fs_assert_fail(fn, __LINE__, "ret >= 0");
        uint32_t count = orphan_blk->entry_count.get();
        bool dropped = false;
        if (count > F2FS_ORPHANS_PER_BLOCK) {
            f2fs_report(fn, __LINE__, " --> orphan block %u has %u entries, only %u fit\n", uint32_t(b), count,
                        F2FS_ORPHANS_PER_BLOCK);
            count = F2FS_ORPHANS_PER_BLOCK;
            dropped = true;
        }
        uint32_t kept = 0;
        for (uint32_t j = 0; j < count; j++) {
            uint32_t ino = orphan_blk->ino[j].get();
            f2fs_msg(1, "[%s:%4d] [%3d] ino [0x%x]\n", fn, __LINE__, int(b), ino);
            if (preen_only) {
                if (!nat_entry_plausible(sbi, ino)) {
                    ret = -22;
                    break;
                }
                continue;
            }
            uint32_t blk_cnt = 1;
            compr_count cbc{0, FSCK_NO_CLUSTER_HEADER};
            bool listed_before = ino < fsck_nid_limit(sbi) && f2fs_test_bit(ino, listed);
            if (fsck_chk_node_blk(sbi, nullptr, ino, F2FS_FT_ORPHAN, TYPE_INODE, &blk_cnt, &cbc, nullptr) == 0) {
                new_blk->ino[kept++].set(ino);
                f2fs_set_bit(ino, listed);
            } else {
                dropped = true;
                if (listed_before) report_listed_again(sbi, ino);
                if (c.fix_errors) f2fs_fix_report(fn, __LINE__, " --> [0x%x] remove from orphan list\n", ino);
                else if (!listed_before) f2fs_report(fn, __LINE__, " --> [0x%x] wrong orphan inode\n", ino);
            }
        }
        if (f2fs_dev_is_writable() && c.fix_errors && dropped) {
            new_blk->entry_count.set(kept);
            keep_orphan_block(sbi, uint32_t(blocks), b, new_blk);
        }
        memset(orphan_blk, 0, F2FS_BLKSIZE);
        memset(new_blk, 0, F2FS_BLKSIZE);
    }
    free(orphan_blk);
    free(new_blk);
    free(listed);
    return ret;
}

int fsck_chk_quota_node(f2fs_mount_info *sbi) {
    const char *fn = "fsck_chk_quota_node";
    bool preen_only = c.preen_level == 1 && !c.fix_errors;
    int ret = 0;
    for (uint32_t qtype = 0; qtype < F2FS_MAX_QUOTAS; qtype++) {
        uint32_t ino = sbi->superblock->qf_ino[qtype].get();
        if (!ino) continue;
        current_quota_type = int32_t(qtype);
        f2fs_msg(1, "[%s:%4d] qtype [%d] ino [0x%x]\n", fn, __LINE__, int(qtype), ino);
        if (preen_only) {
            ret = nat_entry_plausible(sbi, ino) ? 0 : -22;
            if (ret) break;
            continue;
        }
        uint32_t blk_cnt = 1;
        compr_count cbc{0, FSCK_NO_CLUSTER_HEADER};
        ret = fsck_chk_node_blk(sbi, nullptr, ino, F2FS_FT_REG_FILE, TYPE_INODE, &blk_cnt, &cbc, nullptr);
        if (ret) {
            f2fs_report(fn, __LINE__, " --> wrong quota inode, qtype [%d] ino [0x%x]\n", int(qtype), ino);
            quota_size_kind[qtype] = QUOTA_SIZE_BAD;
            if (c.fix_errors && f2fs_dev_is_writable()) f2fs_rebuild_qf_inode(sbi, int(qtype));
            ret = -22;
        }
    }
    current_quota_type = -1;
    return ret;
}

int fsck_chk_quota_files(f2fs_mount_info *sbi) {
    f2fs_check_state *fsck = F2FS_FSCK(sbi);
    const char *fn = "fsck_chk_quota_files";
    if (!fsck->quota_ctx) return 0;
    int ret = 0;
    for (int qtype = 0; qtype < int(F2FS_MAX_QUOTAS); qtype++) {
        uint32_t ino = sbi->superblock->qf_ino[qtype].get();
        if (!ino) continue;
        f2fs_msg(1, "[%s:%4d] Checking Quota file ([%3d] ino [0x%x])\n", fn, __LINE__, qtype, ino);
        int needs_writeout = 0;
        ret = quota_compare_and_update(sbi, qtype, &needs_writeout, c.keep_quota_limits);
        if (ret == 0 && needs_writeout == 0) {
            f2fs_msg(1, "[%s:%4d] OK\n", fn, __LINE__);
            continue;
        }
        if (!c.fix_errors) {
            f2fs_report(fn, __LINE__, " --> Quota file is missing or invalid quota file content found.\n");
            continue;
        }
        f2fs_msg(0, "[%s:%4d] Fixing Quota file ([%3d] ino [0x%x])\n", fn, __LINE__, qtype, ino);
        ret = f2fs_filesize_update(sbi, ino, 0);
        if (ret == 0) ret = quota_write_inode(sbi, qtype);
        if (ret) {
            f2fs_report(fn, __LINE__, " --> Unable to write quota file\n");
            continue;
        }
        c.quota_fixed = 1;
        f2fs_msg(1, "[%s:%4d] OK\n", fn, __LINE__);
    }
    return ret;
}

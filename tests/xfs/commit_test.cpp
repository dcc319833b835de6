// A commit writes all of a change or none of it: when one buffer of the
// change fails the check it would meet at write-back (an AGF whose length
// no AG can have; a superblock with a log feature bit the library does not
// know, which the mount refuses but a change could still set in memory),
// or its superblock cannot be read to log it, the process ends with status
// 1 before any buffer of that change, or of an earlier one still in the
// cache, reaches the disk. Each change runs in a child process on a copy of
// a Debian mkfs.xfs image; the copy must stay byte for byte the image it
// was made from (but for a superblock the case itself zeroed).
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <unistd.h>

#include "ag/xfs_agf.h"
#include "ag/xfs_agi.h"
#include "buffers/xfs_buf.h"
#include "buffers/xfs_devices.h"
#include "fixture.h"
#include "fixture_cache.h"
#include "format/xfs_ag.h"
#include "format/xfs_group.h"
#include "format/xfs_mount.h"
#include "format/xfs_sb.h"
#include "mount/xfs_init.h"
#include "mount/xfs_mount_ops.h"
#include "trans/xfs_sb_buf.h"
#include "trans/xfs_trans.h"

namespace {

// A change that passes every check: the AGI's hint of the newest inode
// chunk set.
void set_newino(xfs_trans *tp, xfs_buf *agibp, uint32_t agino) {
    put_be32(static_cast<uint8_t *>(agibp->b_addr) + 32, agino);
    xfs_ialloc_log_agi(tp, agibp, xfs_agi_root_bit);
}

// The primary superblock zeroed on disk and its cached copy dropped: the
// next read of it fails its checks.
void lose_primary_superblock(xfs_mount *mp) {
    xfs_buf *bp = xfslib_read_sb_buf(mp);
    if (!bp) exit(7);
    bp->b_flags &= ~xbf_uptodate;
    xfslib_buf_release(bp);
    static const uint8_t zeros[512] = {};
    if (pwrite(mp->m_ddev_targp->bt_fd, zeros, sizeof zeros, 0) != ssize_t(sizeof zeros)) exit(8);
}

// Mounts the image read-write and runs `change` on AG 1's headers inside
// one transaction that is then committed; when the commit returns, unmounts
// (writing back what the cache holds) and exits 0.
void commit_in_child(const std::string &img,
                     const std::function<void(xfs_mount *, xfs_trans *, xfs_buf *, xfs_buf *)> &change) {
    xfslib_init_record rec{};
    rec.data.name = strdup(img.c_str());
    rec.data.isfile = 1;
    if (!xfslib_init(&rec)) exit(2);
    std::vector<uint8_t> raw = fixture_cache::read_at(img, 0, sizeof(xfs_dsb));
    xfs_mount m{};
    xfslib_sb_from_disk(&m.m_sb, reinterpret_cast<const xfs_dsb *>(raw.data()));
    xfs_mount *mp = xfslib_mount(&m, &m.m_sb, &rec, 0);
    if (!mp) exit(3);
    // An earlier change, committed and still in the cache: AG 0's inode
    // allocation hint cleared.
    xfs_trans *tp;
    xfs_buf *agibp, *agfbp;
    xfs_perag *pag = to_perag(xfs_group_get(mp, 0, xg_type_ag));
    if (xfslib_trans_alloc_rollable(mp, 0, &tp) || xfs_ialloc_read_agi(pag, tp, 0, &agibp)) exit(4);
    set_newino(tp, agibp, 0xFFFFFFFF);
    if (xfslib_trans_commit(tp)) exit(5);
    xfs_group_put(&pag->pag_group);
    pag = to_perag(xfs_group_get(mp, 1, xg_type_ag));
    if (xfslib_trans_alloc_rollable(mp, 0, &tp) || xfs_ialloc_read_agi(pag, tp, 0, &agibp) ||
        xfs_alloc_read_agf(pag, tp, 0, &agfbp))
        exit(6);
    change(mp, tp, agibp, agfbp);
    xfslib_trans_commit(tp);
    xfs_group_put(&pag->pag_group);
    xfslib_umount(mp);
    xfslib_destroy(&rec);
    exit(0);
}

bool unchanged(const std::string &img, const std::string &original) {
    return system(("cmp -s " + img + " " + original).c_str()) == 0;
}

}  // namespace

TEST(XfsCommitDeathTest, AChangeFailingItsWriteCheckWritesNothing) {
    struct {
        const char *name;
        std::function<void(xfs_mount *, xfs_trans *, xfs_buf *, xfs_buf *)> change;
        bool zeroes_superblock;
    } cases[] = {
        {"agf_length",
         [](xfs_mount *, xfs_trans *tp, xfs_buf *agibp, xfs_buf *agfbp) {
             set_newino(tp, agibp, 64);
             static_cast<xfs_agf *>(agfbp->b_addr)->agf_length.set(3);
             xfs_agf_log_fields(tp, agfbp, xfs_agf_roots_bit);
         },
         false},
        {"superblock_log_feature",
         [](xfs_mount *mp, xfs_trans *tp, xfs_buf *agibp, xfs_buf *agfbp) {
             set_newino(tp, agibp, 64);
             xfs_agf_log_fields(tp, agfbp, xfs_agf_roots_bit);
             mp->m_sb.sb_features_log_incompat |= 0x80;
             xfslib_trans_mod_sb(tp, xfs_trans_sb_ifree, 0);
             xfslib_trans_mod_sb(tp, xfs_trans_sb_icount, 0);
         },
         false},
        {"superblock_unreadable",
         [](xfs_mount *mp, xfs_trans *tp, xfs_buf *agibp, xfs_buf *) {
             set_newino(tp, agibp, 64);
             xfslib_trans_mod_sb(tp, xfs_trans_sb_icount, 0);
             lose_primary_superblock(mp);
         },
         true},
    };
    for (auto &c : cases) {
        std::string img = xfs_fixture::copy_of("v5", std::string("commit_") + c.name);
        std::string original = xfs_fixture::copy_of("v5", std::string("commit_original_") + c.name);
        if (c.zeroes_superblock) ASSERT_EQ(system(("dd if=/dev/zero of=" + original +
                                                   " bs=512 count=1 conv=notrunc status=none").c_str()), 0);
        EXPECT_EXIT(commit_in_child(img, c.change), ::testing::ExitedWithCode(1),
                    "a change fails its checks at commit; nothing of it is written")
            << c.name;
        EXPECT_TRUE(unchanged(img, original)) << c.name;
        unlink(img.c_str());
        unlink(original.c_str());
    }
}

// Mounting real images through the library: the 26 log reservations and
// the largest one equal what xfs_db computes, the per-AG and realtime
// group objects exist with the right lengths and inode policy, unmount
// gives everything back; size checks, unsupported versions and lost writes.
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>

#include "fixture.h"
#include "attr/xfs_da_geo.h"
#include "format/xfs_ag.h"
#include "buffers/xfs_buf.h"
#include "dir/xfs_dir.h"
#include "format/xfs_da_format.h"
#include "format/xfs_group.h"
#include "buffers/xfs_devices.h"
#include "mount/xfs_init.h"
#include "mount/xfs_mount_ops.h"
#include "format/xfs_rtgroup.h"
#include "format/xfs_sb.h"
#include "trans/xfs_trans_resv.h"
#include "base/xfs_util.h"
#include "refcount/xfs_refcount_btree.h"
#include "alloc/xfs_rmap_btree.h"

namespace {

// The library started on an image and the filesystem mounted as the
// imaging program does it.
struct mounted {
    xfslib_init_record rec{};
    xfs_mount storage{};
    xfs_mount *mp = nullptr;
    // Owns the text that rec.data.name points into, so it must live as long as rec does.
    std::string path;
    explicit mounted(const std::string &img, uint32_t flags = xfslib_isreadonly | xfslib_direct) : path(img) {
        rec.data.name = path.data();
        rec.data.isfile = 1;
        rec.flags = flags;
        // If the library can't start, mp stays null; tests check mp before using the mount.
        if (!xfslib_init(&rec)) return;
        // The superblock is read straight from the start of the image and converted first, because
        // the mount call takes it as input.
        std::vector<uint8_t> raw = fixture_cache::read_at(img, 0, sizeof(xfs_dsb));
        xfslib_sb_from_disk(&storage.m_sb, reinterpret_cast<const xfs_dsb *>(raw.data()));
        mp = xfslib_mount(&storage, &storage.m_sb, &rec, 0);
    }
    // A failed mount keeps its buffer targets; unmounting the record frees them.
    int unmount() {
        // Checks the data target as well as mp, since a failed mount leaves mp null with the
        // target still open. Clearing both makes a second call return 0 without unmounting again.
        int error = mp || storage.m_ddev_targp ? xfslib_umount(&storage) : 0;
        mp = nullptr;
        storage.m_ddev_targp = nullptr;
        return error;
    }
    ~mounted() {
        // Covers tests that never unmount; the error is dropped here, so a test that cares calls
        // unmount itself. The mount has to go before the library is shut down.
        unmount();
        xfslib_destroy(&rec);
    }
};

class XfsMount : public ::testing::TestWithParam<std::string> {};

}  // namespace

TEST_P(XfsMount, ReservationsGroupsAndUnmount) {
    std::string img = xfs_fixture::image(GetParam());
    mounted m(img);
    ASSERT_NE(m.mp, nullptr);
    xfs_mount *mp = m.mp;
    std::istringstream lines(xfs_fixture::xfs_db(img, {"logres"}));
    std::string line;
    int type = 0;
    // Views the reservation structure as an array, so that the type number xfs_db prints can serve
    // as the index.
    xfs_trans_res *res = xfs_resv_array(&mp->m_resv);
    while (std::getline(lines, line)) {
        unsigned long long logres, count, flags;
        int t;
        if (sscanf(line.c_str(), "type %d logres %llu logcount %llu flags %llx", &t, &logres, &count, &flags) == 4) {
            // Types must arrive as 0, 1, 2 and so on, so a missing or repeated line fails here.
            // The final comparison with xfs_trans_resv_count catches output that is empty or cut
            // short.
            ASSERT_EQ(t, type);
            EXPECT_EQ(res[t].tr_logres, logres) << "type " << t;
            EXPECT_EQ(res[t].tr_logcount, count) << "type " << t;
            EXPECT_EQ(res[t].tr_logflags, flags) << "type " << t;
            type++;
        } else if (sscanf(line.c_str(), "minlogsize logres %llu logcount %llu", &logres, &count) == 2) {
            xfs_trans_res max;
            xfs_log_max_trans_res(mp, &max);
            EXPECT_EQ(max.tr_logres, logres);
            EXPECT_EQ(max.tr_logcount, count);
        }
    }
    EXPECT_EQ(type, xfs_trans_resv_count);
    // The log mkfs made is at least as long as the geometry demands.
    EXPECT_LE(xfs_log_min_size(mp), mp->m_sb.sb_logblocks);
    EXPECT_EQ(mp->m_maxagi, mp->m_sb.sb_agcount);
    EXPECT_TRUE(mp->m_opstate & xfs_opstate_perag_data_loaded);
    EXPECT_TRUE(mp->m_opstate & xfs_opstate_rtgroup_data_loaded);
    EXPECT_EQ(mp->m_ag_prealloc_blocks, xfs_ag_prealloc_blocks(mp));
    uint64_t total = 0;
    for (uint32_t agno = 0; agno < mp->m_sb.sb_agcount; agno++) {
        // Each successful get takes a reference that the put at the end of the loop returns.
        xfs_group *xg = xfs_group_get(mp, agno, xg_type_ag);
        ASSERT_NE(xg, nullptr);
        xfs_perag *pag = to_perag(xg);
        EXPECT_EQ(xg->xg_block_count, xfs_ag_block_count(mp, agno));
        // The free-list block is the last of the AG's headers, so the first block available for
        // other use is the one after it.
        EXPECT_EQ(xg->xg_min_block, xfs_agfl_block(mp) + 1);
        EXPECT_TRUE(pag->pag_opstate & xfs_pagstate_allows_inodes);
        EXPECT_FALSE(pag->pag_opstate & xfs_pagstate_prefers_metadata);
        total += xg->xg_block_count;
        xfs_group_put(xg);
    }
    EXPECT_EQ(total, mp->m_sb.sb_dblocks);
    // AG numbers run from 0 to sb_agcount - 1, so this is the first number past the end.
    EXPECT_EQ(xfs_group_get(mp, mp->m_sb.sb_agcount, xg_type_ag), nullptr);
    xfs_group *rtg = xfs_group_get(mp, 0, xg_type_rtg);  // one empty realtime group
    ASSERT_NE(rtg, nullptr);
    EXPECT_EQ(reinterpret_cast<xfs_rtgroup *>(rtg)->rtg_extents, 0u);
    xfs_group_put(rtg);
    // The bits needed for the highest AG number: for 32 AGs that number is 31, its top bit is 4,
    // and the result is 5.
    EXPECT_EQ(mp->m_agno_log, uint8_t(xfs_high_bit32(mp->m_sb.sb_agcount - 1) + 1));
    EXPECT_EQ(mp->m_dirgeo->blksize, 1u << (mp->m_sb.sb_blocklog + mp->m_sb.sb_dirblklog));
    // Unmounts explicitly to see the result, which the destructor would discard.
    EXPECT_EQ(m.unmount(), 0);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, XfsMount,
                         ::testing::Values("v5", "v5_1k", "v5_4ks", "rmap", "minimal", "v5_64k", "ag32",
                                           "v4", "v4_4ks"));

TEST(XfsMountChecks, NoDataDeviceStopsAfterTheReservations) {
    std::vector<uint8_t> raw = fixture_cache::read_at(xfs_fixture::image("v5"), 0, sizeof(xfs_dsb));
    xfslib_init_record rec{};
    ASSERT_TRUE(xfslib_init(&rec));
    xfs_mount m{};
    xfslib_sb_from_disk(&m.m_sb, reinterpret_cast<const xfs_dsb *>(raw.data()));
    // The record names no device. The mount still succeeds and returns the structure it was given,
    // with reservations computed but no groups loaded.
    ASSERT_EQ(xfslib_mount(&m, &m.m_sb, &rec, 0), &m);
    EXPECT_NE(m.m_resv.tr_write.tr_logres, 0u);
    EXPECT_FALSE(m.m_opstate & xfs_opstate_perag_data_loaded);
    EXPECT_EQ(xfs_group_get(&m, 0, xg_type_ag), nullptr);
    EXPECT_EQ(xfslib_umount(&m), 0);
    xfslib_destroy(&rec);
}

TEST(XfsMountChecks, ShortDeviceFailsTheDataSizeCheck) {
    // Works on a copy, since the truncation would ruin the image the other tests share.
    std::string img = xfs_fixture::copy_of("v5", "short");
    fixture_cache::run("truncate -s 60M '" + img + "'");
    testing::internal::CaptureStderr();
    {
        // The inner block ends the mount, destructor included, before the captured text is read.
        mounted m(img);
        EXPECT_EQ(m.mp, nullptr);
        EXPECT_EQ(m.storage.m_dirgeo, nullptr);
    }
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("xfslib: data size check failed\n"), std::string::npos) << err;
    unlink(img.c_str());
}

TEST(XfsMountChecks, LostWriteIsReportedAtUnmount) {
    mounted m(xfs_fixture::image("v5"));
    ASSERT_NE(m.mp, nullptr);
    // Sets the flag by hand, as if an earlier write had failed; unmount has to turn it into -EIO
    // and a message.
    m.mp->m_ddev_targp->bt_flags |= xfs_buftarg_lost_write;
    testing::internal::CaptureStderr();
    EXPECT_EQ(m.unmount(), -EIO);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "xfslib: Lost a write to the data device!\n");
}

TEST(XfsMountDeathTest, UnsupportedVersionsEndTheProgram) {
    // Each case changes one bit of 0xB4A5: the first clears 0x20 (0xB485), the second clears
    // 0x2000 (0x94A5), the third sets 0x200 (0xB6A5).
    struct { uint16_t versionnum; const char *message; } cases[] = {
        {0xB4A5 & ~0x20, "V1 inodes unsupported"},
        {0xB4A5 & ~0x2000, "V1 directories unsupported"},
        {0xB6A5, "Unsupported features detected"},
    };
    std::vector<uint8_t> raw = fixture_cache::read_at(xfs_fixture::image("v5"), 0, sizeof(xfs_dsb));
    for (auto &c : cases) {
        // The statement runs in a child process, so the exit doesn't end the test run. If the
        // mount returned, the exit(0) would give the wrong code and fail the case.
        EXPECT_EXIT(
            {
                xfslib_init_record rec{};
                xfslib_init(&rec);
                xfs_mount m{};
                xfslib_sb_from_disk(&m.m_sb, reinterpret_cast<const xfs_dsb *>(raw.data()));
                m.m_sb.sb_versionnum = c.versionnum;
                xfslib_mount(&m, &m.m_sb, &rec, 0);
                exit(0);
            },
            ::testing::ExitedWithCode(1), c.message);
    }
}

TEST(XfsDirGeometry, DirectoryAndAttributeBlocks) {
    xfs_mount mp{};
    mp.m_sb.sb_blocklog = 12;
    mp.m_features = xfs_feat_crc;
    xfs_da_geo_init(&mp);
    const xfs_da_geo &d = *mp.m_dirgeo;
    EXPECT_EQ(d.blksize, 4096u);
    // With checksums the header takes 64 bytes: (4096 - 64) / 8 = 504 entries, and (4096 - 64) / 2
    // = 2016 free-space values. The join limit is 37 percent of the block, 1515 after rounding
    // down.
    EXPECT_EQ(d.nodemaxents, 504u);
    EXPECT_EQ(d.leafmaxents, 504u);
    EXPECT_EQ(d.freemaxbests, 2016u);
    EXPECT_EQ(d.joinbytes, 1515u);
    // Directory data, leaf and free-space blocks each have a 32 GiB range: 2^35 / 4096 = 8388608
    // blocks. The free range starts at twice that, and three ranges give the maximum.
    EXPECT_EQ(d.leafblk, 8388608u);
    EXPECT_EQ(d.freeblk, 16777216u);
    EXPECT_EQ(d.maxextents, 25165824u);
    EXPECT_EQ(d.dataentryoffset, 64u);
    // The 64-byte header plus 16 bytes each for the "." and ".." entries.
    EXPECT_EQ(d.datafirstoffset, 96u);
    EXPECT_EQ(mp.m_attrgeo->maxextents, 32767u);
    // Both geometries are allocated by the init call, so they are freed before it runs again.
    xfs_da_geo_free(&mp);
    // Replaces the whole feature set, so checksums are off too. The header shrinks to 16 bytes,
    // giving (4096 - 16) / 8 = 510 entries and a first offset of 16 + 16 + 16 = 48. The larger
    // extent counters raise the attribute limit from 2^15 - 1 to 2^32 - 1.
    mp.m_features = xfs_feat_nrext64;
    xfs_da_geo_init(&mp);
    EXPECT_EQ(mp.m_dirgeo->nodemaxents, 510u);
    EXPECT_EQ(mp.m_dirgeo->freemaxbests, 2040u);
    EXPECT_EQ(mp.m_dirgeo->datafirstoffset, 48u);
    EXPECT_EQ(mp.m_attrgeo->maxextents, 4294967295u);
    xfs_da_geo_free(&mp);
}

TEST(XfsMountChecks, BtreeReservationsFromTheAgf) {
    for (const char *name : {"rmap", "minimal"}) {
        std::string img = xfs_fixture::image(name);
        mounted m(img);
        ASSERT_NE(m.mp, nullptr);
        xfs_mount *mp = m.mp;
        for (uint32_t agno = 0; agno < mp->m_sb.sb_agcount; agno++) {
            xfs_perag *pag = to_perag(xfs_group_get(mp, agno, xg_type_ag));
            // Both calls add to the same two totals, so they start at zero for each AG and are
            // compared as sums.
            uint64_t ask = 0, used = 0;
            ASSERT_EQ(xfs_rmapbt_calc_reserves(mp, nullptr, pag, &ask, &used), 0);
            ASSERT_EQ(xfs_refcountbt_calc_reserves(mp, nullptr, pag, &ask, &used), 0);
            auto f = xfs_fixture::xfs_db_fields(img, {"agf " + std::to_string(agno), "p rmapblocks refcntblocks"});
            // Without the reverse-mapping feature both totals must stay zero, whatever the AGF
            // holds.
            uint64_t want_used = xfs_has(mp, xfs_feat_rmapbt)
                                     ? strtoull(f["rmapblocks"].c_str(), nullptr, 0) +
                                           strtoull(f["refcntblocks"].c_str(), nullptr, 0)
                                     : 0;
            EXPECT_EQ(used, want_used) << name << " AG " << agno;
            // The reservation is based on the usable length, not on the AG's full block count.
            uint32_t len = xfs_ag_usable_length(mp, agno, xfs_ag_block_count(mp, agno));
            uint64_t want_ask = 0;
            if (xfs_has(mp, xfs_feat_rmapbt))
                want_ask += std::max<uint64_t>(len / 100, xfs_rmapbt_max_blocks(mp, len)) +
                            xfs_refcountbt_max_blocks(mp, len);
            EXPECT_EQ(ask, want_ask) << name << " AG " << agno;
            // The AGF is read just when the feature needs its counts, so the init flag shows
            // whether the calculation returned early.
            EXPECT_EQ(bool(pag->pag_opstate & xfs_pagstate_agf_init), xfs_has(mp, xfs_feat_rmapbt));
            xfs_group_put(&pag->pag_group);
        }
    }
}

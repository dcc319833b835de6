// RAID5/6 parity: every loss of one or two stripes of a six-device RAID6
// full stripe and of one stripe of a three-device RAID5 stripe is rebuilt
// exactly; bad parameters are refused.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "kernel-shared/ctree.h"
#include "kernel-shared/raid56.h"

namespace {

constexpr size_t stripe = 65536;

// Holds n stripes of seeded random bytes with their parity computed in place, plus the pointer
// array the raid calls take. ptrs points into the heap storage of bufs, so a copied full_stripe
// still carries the addresses of the original's buffers; after a copy, ptrs must be aimed at the
// new bufs, or a recovery would write into the original.
struct full_stripe {
    std::vector<std::vector<uint8_t>> bufs;
    std::vector<void *> ptrs;
    full_stripe(int n, uint32_t seed, bool raid6) : bufs(size_t(n), std::vector<uint8_t>(stripe)), ptrs(size_t(n)) {
        std::mt19937 rng(seed);
        for (int i = 0; i < n; i++) {
            for (auto &b : bufs[size_t(i)]) b = uint8_t(rng());
            ptrs[size_t(i)] = bufs[size_t(i)].data();
        }
        // The parity slots were filled with random bytes too and are overwritten here: the last
        // two stripes for RAID6, P at n - 2 and Q at n - 1, and the last one for RAID5.
        if (raid6)
            raid6_gen_pq(n, stripe, ptrs.data());
        else
            raid5_gen_result(n, stripe, n - 1, ptrs.data());
    }
};

}  // namespace

TEST(BtrfsRaid56, Raid6RebuildsEveryOneOrTwoLostStripes) {
    const int n = 6;
    full_stripe good(n, 11, true);
    // P is the XOR of the data; Q differs from P.
    for (size_t off = 0; off < stripe; off += 4099) {
        uint8_t x = 0;
        for (int i = 0; i < n - 2; i++) x ^= good.bufs[size_t(i)][off];
        ASSERT_EQ(good.bufs[n - 2][off], x);
    }
    EXPECT_NE(good.bufs[n - 2], good.bufs[n - 1]);
    for (int a = 0; a < n; a++) {
        for (int b = -1; b < n; b++) {
            // b = -1 stands for a single loss, and pairs are taken once with a < b: for six
            // stripes that makes 6 + 15 = 21 cases.
            if (b == a || (b >= 0 && b < a)) continue;
            full_stripe s = good;
            for (auto &p : s.ptrs) p = s.bufs[size_t(&p - s.ptrs.data())].data();
            std::fill(s.bufs[size_t(a)].begin(), s.bufs[size_t(a)].end(), 0xEE);
            if (b >= 0) std::fill(s.bufs[size_t(b)].begin(), s.bufs[size_t(b)].end(), 0x11);
            ASSERT_EQ(raid56_recover(n, stripe, btrfs_block_group_raid6, a, b, s.ptrs.data()), 0) << a << "," << b;
            EXPECT_EQ(s.bufs, good.bufs) << "lost " << a << " and " << b;
        }
    }
}

TEST(BtrfsRaid56, Raid5RebuildAndRefusals) {
    full_stripe good(3, 5, false);
    for (int lost = 0; lost < 3; lost++) {
        full_stripe s = good;
        for (size_t i = 0; i < s.ptrs.size(); i++) s.ptrs[i] = s.bufs[i].data();
        std::fill(s.bufs[size_t(lost)].begin(), s.bufs[size_t(lost)].end(), 0);
        ASSERT_EQ(raid56_recover(3, stripe, btrfs_block_group_raid5, lost, -1, s.ptrs.data()), 0);
        EXPECT_EQ(s.bufs, good.bufs) << lost;
    }
    full_stripe s = good;
    for (size_t i = 0; i < s.ptrs.size(); i++) s.ptrs[i] = s.bufs[i].data();
    // Two losses exceed what one parity stripe can rebuild: the call returns 1, not a negative
    // error, and must leave the buffers alone.
    EXPECT_EQ(raid56_recover(3, stripe, btrfs_block_group_raid5, 0, 1, s.ptrs.data()), 1);
    EXPECT_EQ(s.bufs, good.bufs) << "nothing changes";
    EXPECT_EQ(raid56_recover(3, stripe, btrfs_block_group_raid5, -1, -1, s.ptrs.data()), 0);
    EXPECT_EQ(raid56_recover(3, stripe, btrfs_block_group_raid1, 0, -1, s.ptrs.data()), -22);
    EXPECT_EQ(raid56_recover(2, stripe, btrfs_block_group_raid6, 0, -1, s.ptrs.data()), -22);
    testing::internal::CaptureStderr();
    EXPECT_EQ(raid5_gen_result(3, 4096, 0, s.ptrs.data()), -22);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "ERROR: invalid parameter for raid5_gen_result\n");
    // The XOR of a single data stripe is that stripe, so the parity equals it; clearing the
    // destination first proves that the call wrote it.
    std::fill(s.bufs[1].begin(), s.bufs[1].end(), 0);
    EXPECT_EQ(raid5_gen_result(2, stripe, 1, s.ptrs.data()), 0);
    EXPECT_EQ(s.bufs[1], s.bufs[0]) << "two stripes: a copy";
}

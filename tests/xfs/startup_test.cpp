// Library start-up on real images: image files and loop devices with 512
// and 4096-byte logical sectors are opened read-only with direct I/O, sized,
// and read through the buffer cache; device refusals and the forced write
// failure switch.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>

#include "fixture.h"
#include "mount/xfs_init.h"
#include "session.h"
#include "format/xfs_ag.h"
#include "buffers/xfs_buf.h"
#include "buffers/xfs_devices.h"

namespace {

// A loop device over an image, detached at the end whatever happens.
struct loop_device {
    std::string img, dev;
    // The initialiser list reads the parameter img, not the member. An empty dev means the attach
    // failed; the test checks for that, and the destructor then has nothing to detach.
    loop_device(const std::string &img, int sector) : img(img), dev(fixture_cache::attach_loop(img, sector, true)) {}
    ~loop_device() {
        if (!dev.empty()) fixture_cache::detach_loop(dev, img);
    }
};

struct open_case {
    const char *fixture;
    int loop_sector;  // 0: the image file itself
};

// gtest finds this by argument-dependent lookup, so it has to stay in the namespace of open_case.
// A failing case then shows as, say, v5/512 instead of raw bytes.
void PrintTo(const open_case &c, std::ostream *os) {
    *os << c.fixture << "/" << c.loop_sector;
}

class XfsStartup : public ::testing::TestWithParam<open_case> {};

}  // namespace

TEST_P(XfsStartup, OpensReadOnlyDirectSizesAndReadsThroughTheCache) {
    const open_case &c = GetParam();
    std::string img = xfs_fixture::image(c.fixture);
    // Declared before the session so that it is destroyed after it: the loop device must outlast
    // the session that has it open.
    std::unique_ptr<loop_device> loop;
    std::string path = img;
    if (c.loop_sector) {
        loop = std::make_unique<loop_device>(img, c.loop_sector);
        ASSERT_FALSE(loop->dev.empty());
        path = loop->dev;
    }
    lib_session s;
    ASSERT_TRUE(s.open(path, c.loop_sector == 0));
    const xfslib_device &d = s.rec.data;
    ASSERT_GE(d.fd, 0);
    int fl = fcntl(d.fd, F_GETFL);
    // O_RDONLY is zero on Linux, so it cannot be tested as a bit; the access mode has to be masked
    // out and compared.
    EXPECT_EQ(fl & O_ACCMODE, O_RDONLY);
    EXPECT_TRUE(fl & O_DIRECT);
    struct stat st;
    ASSERT_EQ(stat(img.c_str(), &st), 0);
    // Sizes are kept in 512-byte units whatever the sector size, so a 64 MiB image gives 67108864
    // >> 9 = 131072. For a loop device the expected size still comes from the image behind it.
    EXPECT_EQ(d.size, uint64_t(st.st_size) >> 9);
    if (c.loop_sector) {
        EXPECT_EQ(d.bsize, uint32_t(c.loop_sector));
        // Direct I/O buffers must be aligned to at least the logical sector of the device, but a
        // larger alignment is fine too, hence "at least".
        EXPECT_GE(xfslib_device_alignment(), uint32_t(c.loop_sector));
        EXPECT_NE(d.dev, 0u);
    } else {
        EXPECT_EQ(d.dev, ~uint64_t(0));  // the first image file of the process
    }
    // Only a data device: the log target is the data target, the realtime
    // target has no descriptor.
    EXPECT_EQ(s.mp.m_logdev_targp, s.mp.m_ddev_targp);
    EXPECT_EQ(s.mp.m_rtdev_targp->bt_fd, -1);
    EXPECT_EQ(s.mp.m_rtdev_targp->bt_dev, 0u);
    // The AGF of the last AG lies far into the device, so a wrong size or a wrong address
    // conversion shows up here, where a read at offset 0 would still succeed.
    uint32_t last = s.mp.m_sb.sb_agcount - 1;
    // Both address and length count 512-byte blocks: a 4096-byte sector makes a map of length 8.
    xfs_buf_map map{xfs_agf_daddr(&s.mp, last), xfs_sector_bb(&s.mp)};
    xfs_buf *bp = nullptr;
    ASSERT_EQ(xfslib_buf_read_map(s.mp.m_ddev_targp, &map, 1, 0, &bp, nullptr), 0);
    // The comparison bytes come from the image file even when the session runs on the loop device,
    // so the two reads take different paths to the same data.
    std::vector<uint8_t> raw = fixture_cache::read_at(img, uint64_t(map.bm_bn) << 9, size_t(map.bm_len) << 9);
    EXPECT_EQ(memcmp(bp->b_addr, raw.data(), raw.size()), 0);
    EXPECT_EQ(get_be32(bp->b_addr), xfs_agf_magic);
    EXPECT_EQ(bp->b_group->xg_gno, last);
    xfslib_buf_release(bp);
}

// The last entry opens a filesystem with 4096-byte sectors as a plain file, with no device to
// report a sector size. Test names come out as v5_loop512 or v5_4ks_file; gtest needs them unique
// and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Sources, XfsStartup,
                         ::testing::Values(open_case{"v5", 0}, open_case{"v5", 512},
                                           open_case{"v5_4ks", 4096}, open_case{"v4_4ks", 4096},
                                           open_case{"v5_4ks", 0}),
                         [](const auto &info) {
                             return std::string(info.param.fixture) + "_" +
                                    (info.param.loop_sector ? "loop" + std::to_string(info.param.loop_sector)
                                                            : "file");
                         });

TEST(XfsStartupDevices, ImageFilesGetSubstituteNumbersAndSeparateTargets) {
    std::string a = xfs_fixture::image("v5"), b = xfs_fixture::image("v4");
    xfslib_init_record rec{};
    // The record holds plain char pointers into a and b, so both strings must live as long as rec
    // is in use.
    rec.data.name = const_cast<char *>(a.c_str());
    rec.data.isfile = 1;
    rec.log.name = const_cast<char *>(b.c_str());
    rec.log.isfile = 1;
    rec.flags = xfslib_isreadonly;
    ASSERT_TRUE(xfslib_init(&rec));
    EXPECT_EQ(rec.data.dev, ~uint64_t(0));
    // Substitute numbers count down from all ones, which keeps the data and log files
    // distinguishable although neither has a device number of its own.
    EXPECT_EQ(rec.log.dev, ~uint64_t(0) - 1);
    EXPECT_EQ(rec.rt.fd, -1);
    xfslib_destroy(&rec);
    // Closing resets the record to "no device", the same descriptor value that the unused realtime
    // entry has from the start.
    EXPECT_EQ(rec.data.fd, -1);
    EXPECT_EQ(rec.data.dev, 0u);
}

TEST(XfsStartupDevices, MissingDeviceIsRefused) {
    xfslib_init_record rec{};
    rec.data.name = const_cast<char *>("/nonexistent/xfs-device");
    rec.flags = xfslib_isreadonly | xfslib_direct;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(xfslib_init(&rec));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "/nonexistent/xfs-device: No such file or directory\n");
}

TEST(XfsStartupDevices, WriteCrashCountsArmTheTargets) {
    // The variable must be set before the session opens, as the targets are armed during start-up.
    // Counts may be hexadecimal: 0x10 is expected as 16 below. With no separate log device the log
    // shares the data target, and logdev=5 must not replace that 16.
    setenv("XFSLIB_DEBUG_WRITE_CRASH", "ddev=0x10,logdev=5", 1);
    lib_session s;
    ASSERT_TRUE(s.open(xfs_fixture::image("v5"), true));
    EXPECT_EQ(s.mp.m_ddev_targp->bt_writes_left, 16u);
    EXPECT_TRUE(s.mp.m_ddev_targp->bt_flags & xfs_buftarg_inject_write_fail);
    EXPECT_FALSE(s.mp.m_rtdev_targp->bt_flags & xfs_buftarg_inject_write_fail);
    // The environment belongs to the whole process, so the setting is removed to keep later
    // sessions from being armed.
    unsetenv("XFSLIB_DEBUG_WRITE_CRASH");
}

TEST(XfsStartupDeathTest, BadWriteCrashSettingsEndTheProgram) {
    struct { const char *value, *message; } cases[] = {
        {"rtdev", "rtdev write fail requires a parameter\n"},
        {"ddev=1,bogus=2", "unknown write fail type bogus\n"},
    };
    std::string img = xfs_fixture::image("v5");
    for (auto &c : cases) {
        // The statement runs in a child process, so neither the exit nor the setenv reaches the
        // parent, and nothing needs unsetting between cases. The message is matched as a regular
        // expression against the child's stderr. In the second case a valid ddev setting comes
        // first and must not hide the unknown name after it.
        EXPECT_EXIT(
            {
                setenv("XFSLIB_DEBUG_WRITE_CRASH", c.value, 1);
                lib_session s;
                s.open(img, true);
            },
            ::testing::ExitedWithCode(1), c.message);
    }
}

TEST(XfsStartupDevices, HostRefusingDirectIoIsOpenedWithout) {
    // procfs refuses O_DIRECT with EINVAL, as some host filesystems do for images.
    xfslib_init_record rec{};
    rec.data.name = const_cast<char *>("/proc/self/status");
    rec.data.isfile = 1;
    rec.flags = xfslib_isreadonly | xfslib_direct;
    ASSERT_TRUE(xfslib_init(&rec));
    ASSERT_GE(rec.data.fd, 0);
    // The open succeeded although direct I/O was asked for, so the flag must have been dropped
    // rather than the file refused.
    EXPECT_FALSE(fcntl(rec.data.fd, F_GETFL) & O_DIRECT);
    EXPECT_EQ(rec.data.bsize, 512u);
    testing::internal::CaptureStderr();
    xfslib_destroy(&rec);  // procfs cannot be synced either: the close says so
    // -22 is -EINVAL. The whole output is compared, and the message carries no final newline.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "xfslib: flush of device /proc/self/status failed, err=-22");
}

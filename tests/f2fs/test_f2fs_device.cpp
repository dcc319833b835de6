// Settings defaults and device discovery on real files and loop devices:
// sizing with 512- and 4096-byte sectors, the read-only open, the refusal
// of mounted and busy devices, wanted sizes and the geometry limit.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "f2fs_settings.h"
#include "f2fs_zoned.h"
#include "test_f2fs_util.h"

// A loop device over a file, detached at the end.
struct loop_device {
    // The loop device's node and the file behind it. An empty path means the attach failed, so
    // tests assert on it before use.
    std::string path, file;
    loop_device(const std::string &f, int sector_size) : file(f) { path = attach_loop(file, sector_size); }
    // Detaches only what was attached. Objects are declared after the temp_dir that holds the
    // file, so they are destroyed before it. Do not copy one, since each copy would detach the
    // same device.
    ~loop_device() {
        if (!path.empty()) detach_loop(path, file);
    }
};

// Stores only the pointer, so the string must outlive every use of the settings.
static void use_device(int i, const std::string &path) { c.devices[i].path = const_cast<char *>(path.c_str()); }

TEST(F2fsSettings, DefaultsAfterReset) {
    f2fs_init_settings();
    // Dirties a few fields so that the second reset has something to undo.
    c.debug_level = 5;
    c.devices[3].fd = 9;
    c.read_only = 1;
    f2fs_init_settings();
    EXPECT_EQ(c.debug_level, 0);
    EXPECT_EQ(c.read_only, 0);
    EXPECT_EQ(c.device_count, 1);
    EXPECT_EQ(c.version_fd, -1);
    EXPECT_EQ(c.sectors_per_block, 8u);
    EXPECT_EQ(c.blocks_per_segment, 512u);
    EXPECT_EQ(c.segments_per_section, 1u);
    EXPECT_EQ(c.sections_per_zone, 1u);
    EXPECT_EQ(c.segments_per_zone, 1u);
    // All ones means that no size was asked for.
    EXPECT_EQ(c.wanted_sectors, ~uint64_t(0));
    EXPECT_EQ(c.wanted_sector_size, ~uint64_t(0));
    EXPECT_EQ(c.skip_version_check, 1);
    EXPECT_EQ(c.keep_quota_limits, 1);
    EXPECT_EQ(c.owner_uid, getuid());
    EXPECT_EQ(c.owner_gid, getgid());
    for (const f2fs_device &d : c.devices) {
        EXPECT_EQ(d.fd, -1);
        EXPECT_EQ(d.sector_size, 512u);
        EXPECT_EQ(d.first_block, 0u);
        EXPECT_EQ(d.last_block, ~uint64_t(0));
    }
    EXPECT_EQ(f2fs_dev_is_writable(), 1);
    c.read_only = 1;
    EXPECT_EQ(f2fs_dev_is_writable(), 0);
    // The force setting overrides read-only.
    c.force = 1;
    EXPECT_EQ(f2fs_dev_is_writable(), 1);
}

TEST(F2fsDevice, RegularFileDropsPartialSectorAndHonoursReadOnly) {
    temp_dir dir;
    std::string file = dir.path + "/v.img";
    // 8292 bytes make 16 whole sectors; the last 100 bytes do not count.
    ASSERT_EQ(truncate_file(file, 16 * 512 + 100), 0);
    for (int read_only : {0, 1}) {
        f2fs_init_settings();
        c.read_only = read_only;
        use_device(0, file);
        ASSERT_EQ(f2fs_get_device_info(), 0);
        EXPECT_EQ(c.devices[0].total_sectors, 16u);
        EXPECT_EQ(c.total_sectors, 16u);
        EXPECT_EQ(c.sector_size, 512u);
        EXPECT_EQ(c.sectors_per_block, 8u);
        // Asks the descriptor itself how it was opened, not the setting.
        EXPECT_EQ(fcntl(c.devices[0].fd, F_GETFL) & O_ACCMODE, read_only ? O_RDONLY : O_RDWR);
        EXPECT_GE(c.version_fd, 0);
        // Both descriptors are closed here because the next reset sets them to -1 and would lose
        // them.
        close(c.devices[0].fd);
        close(c.version_fd);
    }
}

TEST(F2fsDevice, ImageOnReadOnlyMountNeedsReadOnlySetting) {
    temp_dir dir;
    std::string src = dir.path + "/src", ro = dir.path + "/ro";
    ASSERT_EQ(run("mkdir -p " + quote(src) + " " + quote(ro)), 0);
    ASSERT_EQ(truncate_file(src + "/v.img", 1 << 20), 0);
    ASSERT_EQ(mount(src.c_str(), ro.c_str(), nullptr, MS_BIND, nullptr), 0);
    // Linux ignores the read-only flag on the first bind mount, so a second call has to remount
    // it. The image itself was created through src, which stays writable.
    ASSERT_EQ(mount(nullptr, ro.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0);
    std::string file = ro + "/v.img";
    struct {
        // A writable open fails on this mount. Reading is enough when read_only is set, when FSCK
        // does not fix errors, and for a dump even with fix_errors set; a plain run and a fixing
        // FSCK are refused.
        int read_only, func, fix_errors, result;
    } cases[] = {{0, 0, 0, -1}, {1, 0, 0, 0}, {0, FSCK, 0, 0}, {0, FSCK, 1, -1}, {0, F2FS_FUNC_DUMP, 1, 0}};
    for (const auto &t : cases) {
        f2fs_init_settings();
        c.debug_level = 1;
        c.read_only = t.read_only;
        c.func = t.func;
        c.fix_errors = t.fix_errors;
        use_device(0, file);
        captured_messages msgs;
        EXPECT_EQ(f2fs_get_device_info(), t.result) << t.read_only << t.func << t.fix_errors;
        if (t.result < 0) {
            EXPECT_EQ(msgs.text(), "\tError: Failed to open the device!\n");
        } else {
            close(c.devices[0].fd);
        }
        // A refused open may end before the version file is opened, leaving the -1 of the reset.
        if (c.version_fd >= 0) close(c.version_fd);
    }
    umount(ro.c_str());
}

TEST(F2fsDevice, LoopDevicesBySectorSize) {
    temp_dir dir;
    std::string file = dir.path + "/v.img";
    ASSERT_EQ(truncate_file(file, 8 << 20), 0);
    for (int sector : {512, 4096}) {
        // Scoped to one pass, so the file is detached before it is attached again with the other
        // sector size.
        loop_device loop(file, sector);
        ASSERT_FALSE(loop.path.empty());
        f2fs_init_settings();
        c.debug_level = 1;
        use_device(0, loop.path);
        captured_messages msgs;
        ASSERT_EQ(f2fs_get_device_info(), 0);
        EXPECT_EQ(c.sector_size, uint32_t(sector));
        // The block stays 4096 bytes: 8 sectors of 512 or 1 of 4096. The 8 MiB file then has 16384
        // or 2048 sectors.
        EXPECT_EQ(c.sectors_per_block, 4096u / sector);
        EXPECT_EQ(c.total_sectors, (8u << 20) / sector);
        EXPECT_EQ(c.devices[0].zone_model, 0u);
        // A loop device answers no INQUIRY, which stays silent.
        EXPECT_EQ(msgs.text(), "");
        close(c.devices[0].fd);
        close(c.version_fd);
    }
}

TEST(F2fsDevice, RefusalsAndWantedSize) {
    temp_dir dir;
    std::string file = dir.path + "/v.img";
    ASSERT_EQ(truncate_file(file, 8 << 20), 0);
    // Its 4096-byte sectors clash with the 512 of a regular file, which the first case pairs with
    // it.
    loop_device loop(file, 4096);
    ASSERT_FALSE(loop.path.empty());

    struct {
        // An empty dev1 means a single device.
        std::string dev0, dev1;
        int result;
        const char *message;
    } cases[] = {
        {loop.path, file, -1, "\tError: Different sector sizes!!!\n"},
        {dir.path + "/missing", "", -1, "\tError: Failed to get the device stat!\n"},
        {"/dev/null", "", -1, "\tError: Volume type is not supported!!!\n"},
    };
    for (const auto &t : cases) {
        f2fs_init_settings();
        c.debug_level = 1;
        use_device(0, t.dev0);
        if (!t.dev1.empty()) {
            c.device_count = 2;
            use_device(1, t.dev1);
        }
        captured_messages msgs;
        EXPECT_EQ(f2fs_get_device_info(), t.result) << t.dev0;
        EXPECT_NE(msgs.text().find(t.message), std::string::npos) << msgs.text();
        // A refusal can come after some devices were opened; those never reached still hold -1.
        for (int i = 0; i < c.device_count; i++)
            if (c.devices[i].fd >= 0) close(c.devices[i].fd);
    }

    // A wanted size in 512-byte units is rescaled to the device's sectors.
    f2fs_init_settings();
    c.debug_level = 1;
    // 800 * 512 = 409600 bytes, which is 100 sectors of 4096. Only the count is rescaled:
    // wanted_sector_size stays 512, and the message shows the count as it was given.
    c.wanted_sectors = 800;
    c.wanted_sector_size = 512;
    use_device(0, loop.path);
    captured_messages msgs;
    ASSERT_EQ(f2fs_get_device_info(), 0);
    EXPECT_EQ(c.wanted_sectors, 100u);
    EXPECT_EQ(c.wanted_sector_size, 512u);
    EXPECT_EQ(msgs.text(), "Info: wanted sectors = 800 (in 512 bytes)\n");
    close(c.devices[0].fd);
}

TEST(F2fsDevice, MountedAndBusyDevicesAreRefused) {
    temp_dir dir;
    std::string file = dir.path + "/v.img", mnt = dir.path + "/mnt";
    ASSERT_EQ(truncate_file(file, 8 << 20), 0);
    ASSERT_EQ(run("mkdir -p " + quote(mnt)), 0);

    f2fs_init_settings();
    c.debug_level = 1;
    EXPECT_EQ(f2fs_dev_is_umounted(file.c_str()), 0);
    // A path that does not exist counts as not mounted.
    EXPECT_EQ(f2fs_dev_is_umounted((dir.path + "/missing").c_str()), 0);

    // The image path as the source of a read-only mount.
    ASSERT_EQ(mount(file.c_str(), mnt.c_str(), "tmpfs", MS_RDONLY, "size=1m"), 0);
    {
        captured_messages msgs;
        EXPECT_EQ(f2fs_dev_is_umounted(file.c_str()), -1);
        // Finding a read-only mount also switches the settings to read-only.
        EXPECT_EQ(c.read_only, 1);
        EXPECT_EQ(msgs.text(), "Info: Mounted device!\n");
        // One mounted device is enough to refuse the set, even when the first is free.
        c.device_count = 2;
        std::string other = dir.path + "/other";  // the settings keep the pointer
        use_device(0, other);
        use_device(1, file);
        EXPECT_EQ(f2fs_devs_are_umounted(), -1);
    }
    umount(mnt.c_str());

    loop_device loop(file, 512);
    ASSERT_FALSE(loop.path.empty());
    // Drops the read_only and device_count left by the mounted case.
    f2fs_init_settings();
    c.debug_level = 1;
    EXPECT_EQ(f2fs_dev_is_umounted(loop.path.c_str()), 0);
    // On Linux, O_EXCL without O_CREAT claims a block device for its holder. The device is then
    // busy although no mount table names it.
    int holder = open(loop.path.c_str(), O_RDONLY | O_EXCL);
    ASSERT_GE(holder, 0);
    captured_messages msgs;
    EXPECT_EQ(f2fs_dev_is_umounted(loop.path.c_str()), -1);
    EXPECT_EQ(msgs.text(), "\tError: In use by the system!\n");
    // Released before loop goes out of scope and detaches the device.
    close(holder);
}

TEST(F2fsDevice, MountTableParsing) {
    temp_dir dir;
    std::string table = dir.path + "/mounts";
    FILE *f = fopen(table.c_str(), "w");
    // The last entry is mounted rw, but its options contain "remount-ro", which must not be taken
    // for the ro option.
    fputs("/dev/sda1 / ext4 rw,relatime 0 0\n/img/a.img /mnt/a f2fs ro,noatime 0 0\n"
          "/img/b.img /mnt/b f2fs rw,errors=remount-ro 0 0\n",
          f);
    fclose(f);
    struct {
        const char *path;
        // The last two paths are mere prefixes of listed sources; only a whole name may match.
        int found, read_only;
    } cases[] = {{"/img/a.img", 1, 1}, {"/img/b.img", 1, 0}, {"/img/a.im", 0, 0}, {"/dev/sda", 0, 0}};
    for (const auto &t : cases) {
        f2fs_init_settings();
        EXPECT_EQ(device_in_mount_table(table.c_str(), t.path), t.found) << t.path;
        EXPECT_EQ(c.read_only, t.read_only) << t.path;
    }
    // A mount table that cannot be opened counts as holding no entry.
    EXPECT_EQ(device_in_mount_table((dir.path + "/none").c_str(), "/img/a.img"), 0);
}

TEST(F2fsDevice, GeometryLimitAndWantedCut) {
    struct {
        uint64_t total_sectors, wanted;
        uint32_t sector_size;
        int result;
        // The limit is 2^44 bytes whatever the sector size: 2^35 sectors of 512 pass and one more
        // fails, as does 2^32 + 1 of 4096. The value is compared only on success, so refused rows
        // hold 0.
        uint64_t after;
    } cases[] = {
        {(1ull << 44) / 512, ~0ull, 512, 0, (1ull << 44) / 512},
        {(1ull << 44) / 512 + 1, ~0ull, 512, -1, 0},
        {(1ull << 44) / 4096 + 1, ~0ull, 4096, -1, 0},
        {5000, 4000, 512, 0, 4000},
    };
    for (const auto &t : cases) {
        f2fs_init_settings();
        c.func = FSCK;  // no summary lines
        c.total_sectors = t.total_sectors;
        // A wanted size shortens both totals, so the device's own has to start out equal to the
        // overall one.
        c.devices[0].total_sectors = t.total_sectors;
        c.wanted_sectors = t.wanted;
        c.sector_size = t.sector_size;
        EXPECT_EQ(f2fs_check_device_geometry(), t.result) << t.total_sectors;
        if (t.result == 0) {
            EXPECT_EQ(c.total_sectors, t.after);
            EXPECT_EQ(c.devices[0].total_sectors, t.after);
        }
    }
    f2fs_init_settings();
    c.zoned_requested = 1;
    c.sector_size = 512;
    // 100 sectors are far below the limit, so the refusal comes from the zoned request.
    c.total_sectors = 100;
    use_device(0, "/dev/x");
    EXPECT_EQ(f2fs_check_device_geometry(), -1);
}

TEST(F2fsDevice, KernelVersionTexts) {
    struct utsname u;
    ASSERT_EQ(uname(&u), 0);
    char text[257];
    // Filled with a letter so that the end of the string must be written by the call under test.
    memset(text, 'x', sizeof(text));
    get_kernel_release_version(text);
    EXPECT_STREQ(text, u.release);

    std::string line = run_output("head -n1 /proc/version");
    // Drops the newline that head passes on.
    line.resize(line.size() - 1);
    f2fs_init_settings();
    // f2fs_get_kernel_version reads from this descriptor, which the reset left at -1.
    c.version_fd = open("/proc/version", O_RDONLY);
    memset(text, 'x', sizeof(text));
    f2fs_get_kernel_version(text);
    EXPECT_EQ(std::string(text), line.substr(0, 252));
    close(c.version_fd);

    struct {
        // The text ends at the first newline or after 252 characters, whichever comes first.
        std::string in, out;
    } cases[] = {{"abc\ndef", "abc"}, {std::string(300, 'v'), std::string(252, 'v')}, {"\n", ""}};
    for (const auto &t : cases) {
        memset(text, 'y', sizeof(text));
        // No terminator is copied. The 300-character case fills all 257 bytes, so trimming cannot
        // rely on finding one.
        memcpy(text, t.in.data(), t.in.size() < 257 ? t.in.size() : 257);
        trim_version_text(text);
        EXPECT_EQ(std::string(text), t.out);
        // Everything after the text is zeroed, not just one terminator: for "abc" that is bytes 3
        // to 256.
        for (size_t i = t.out.size(); i < 257; i++) EXPECT_EQ(text[i], 0) << i;
    }
}

TEST(F2fsZoned, ModelIsNoneAndZoneOperationsRefuse) {
    f2fs_init_settings();
    c.zoned_requested = 1;
    // Stale values, so the zeros expected below show that the queries clear these fields as well
    // as returning 0.
    c.devices[0].zone_model = 2;
    c.devices[0].blocks_per_zone = 7;
    EXPECT_EQ(f2fs_get_zoned_model(0), 0);
    EXPECT_EQ(c.zoned_requested, 0);
    EXPECT_EQ(c.devices[0].zone_model, 0u);
    EXPECT_EQ(f2fs_get_zone_blocks(0), 0);
    EXPECT_EQ(c.devices[0].blocks_per_zone, 0u);
    captured_messages msgs;
    // Each call gets a different device number, so the messages show that it is passed through.
    EXPECT_EQ(f2fs_report_zone(0, 0, nullptr), -1);
    EXPECT_EQ(f2fs_report_zones(1, nullptr, nullptr), -1);
    EXPECT_EQ(f2fs_check_zones(2), -1);
    EXPECT_EQ(f2fs_reset_zone(3, nullptr), -1);
    EXPECT_EQ(f2fs_reset_zones(4), -1);
    // The bracketed names and numbers are part of the compared text and must stay the same when
    // the functions change.
    EXPECT_EQ(msgs.text(), "[f2fs_report_zone:542] 0: Unsupported zoned block device\n"
                           "[f2fs_report_zones:549] 1: Unsupported zoned block device\n"
                           "[f2fs_check_zones:576] 2: Unsupported zoned block device\n"
                           "[f2fs_reset_zone:582] 3: Unsupported zoned block device\n"
                           "[f2fs_reset_zones:588] 4: Unsupported zoned block device\n");
}

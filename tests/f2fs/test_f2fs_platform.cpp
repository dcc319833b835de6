// Device discovery against the stand-in platform layer: the disk-model line,
// size-query failures, a missing kernel-version file, and the root device
// that the mount table names "/dev/root".
#include <gtest/gtest.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>

#include "f2fs_settings.h"
#include "standin_platform.h"
#include "test_f2fs_util.h"

struct loop_file {
    temp_dir dir;
    std::string file, loop;
    loop_file() {
        file = dir.path + "/v.img";
        // 8 << 20 is 8 MiB, the same size the first two cases below give as the device's answer.
        truncate_file(file, 8 << 20);
        loop = attach_loop(file);
    }
    // Detaching here also covers a test that stops at a failed ASSERT. The directory member is
    // destroyed after this body, so the backing file is still in place when the loop device lets
    // go of it.
    ~loop_file() {
        if (!loop.empty()) detach_loop(loop, file);
    }
};

static standin_answers answers(int sector_result, uint32_t sector, int bytes_result, uint64_t bytes,
                               int inquiry_result, const char *model) {
    // Begins with the defaults, so the fields not set here, such as the paths of the system files,
    // keep them.
    standin_answers a;
    a.sector_size_result = sector_result;
    a.sector_size = sector;
    a.device_bytes_result = bytes_result;
    a.device_bytes = bytes;
    a.inquiry_result = inquiry_result;
    a.model = model;
    return a;
}

static int discover(const std::string &path, int debug_level, std::string *messages) {
    f2fs_init_settings();
    c.debug_level = debug_level;
    c.devices[0].path = const_cast<char *>(path.c_str());
    captured_messages msgs;
    int ret = f2fs_get_device_info();
    *messages = msgs.text();
    // Runs after a failed discovery too, since the device may already be open when a later query
    // fails.
    if (c.devices[0].fd >= 0) close(c.devices[0].fd);
    if (c.version_fd >= 0) close(c.version_fd);
    return ret;
}

TEST(F2fsPlatform, BlockDeviceQueries) {
    loop_file lf;
    ASSERT_FALSE(lf.loop.empty());
    struct {
        standin_answers answers;
        int debug_level, result;
        std::string messages;
        uint32_t sector_size;
        // Device bytes divided by the sector size in use: 8 MiB / 4096 and 1 MiB / 512 both give
        // 2048.
        uint64_t total_sectors;
    } cases[] = {
        {answers(0, 4096, 0, 8 << 20, 0, "QV-MODEL-0123456"), 1, 0,
         "Info: [" + lf.loop + "] Disk Model: QV-MODEL-0123456\n", 4096, 2048},
        {answers(0, 4096, 0, 8 << 20, 0, "QV-MODEL-0123456"), 0, 0, "", 4096, 2048},
        {answers(0, 256, 0, 1 << 20, -1, ""), 1, 0, "", 512, 2048},  // a smaller size never lowers 512
        {answers(-1, 4096, 0, 1 << 20, -1, ""), 1, 0, "\tError: Using the default sector size\n", 512, 2048},
        {answers(0, 512, -1, 0, -1, ""), 1, -1, "\tError: Cannot get the device size\n", 512, 0},
    };
    for (const auto &t : cases) {
        standin = t.answers;
        std::string messages;
        EXPECT_EQ(discover(lf.loop, t.debug_level, &messages), t.result);
        EXPECT_EQ(messages, t.messages);
        if (t.result == 0) {
            EXPECT_EQ(c.sector_size, t.sector_size);
            EXPECT_EQ(c.total_sectors, t.total_sectors);
        }
    }
    standin = standin_answers();
}

TEST(F2fsPlatform, MissingVersionFileFallsBackToUname) {
    temp_dir dir;
    std::string file = dir.path + "/v.img";
    ASSERT_EQ(truncate_file(file, 1 << 20), 0);
    standin = standin_answers();
    // Names a file that is not created in the fresh directory, so opening it fails.
    standin.proc_version = dir.path + "/no_version";
    std::string messages;
    f2fs_init_settings();
    c.debug_level = 1;
    c.devices[0].path = const_cast<char *>(file.c_str());
    captured_messages msgs;
    ASSERT_EQ(f2fs_get_device_info(), 0);
    EXPECT_EQ(msgs.text(), "Info: not exist /proc/version!\n");
    // The value -2 records the missing file. Being negative, it also keeps cleanup code from
    // closing it.
    EXPECT_EQ(c.version_fd, -2);
    char text[257];
    f2fs_get_kernel_version(text);
    struct utsname u;
    uname(&u);
    EXPECT_STREQ(text, u.release);
    close(c.devices[0].fd);
    standin = standin_answers();
}

TEST(F2fsPlatform, RootDeviceListedAsDevRoot) {
    temp_dir dir;
    std::string uevent = dir.path + "/uevent", mounts = dir.path + "/mounts";
    // The temporary stream is closed at the end of the statement, so the text is on file before
    // get_rootdev reads it.
    std::ofstream(uevent) << "MAJOR=254\nMINOR=0\nDEVNAME=vdz9\nDEVTYPE=disk\n";
    std::ofstream(mounts) << "/dev/root / ext4 rw 0 0\n";
    standin = standin_answers();
    standin.root_uevent = uevent;
    standin.proc_mounts = mounts;
    // Both mount lists name the same file, so the answer does not depend on which one is
    // consulted.
    standin.etc_mtab = mounts;

    char *root = get_rootdev();
    ASSERT_NE(root, nullptr);
    EXPECT_STREQ(root, "/dev/vdz9");
    // The caller owns the returned string and must free it.
    free(root);

    f2fs_init_settings();
    // The table lists only /dev/root, so the result -1, meaning mounted, requires that name to be
    // resolved to vdz9. The next line uses a mere prefix of the name, which must not match.
    EXPECT_EQ(f2fs_dev_is_umounted("/dev/vdz9"), -1);
    EXPECT_EQ(f2fs_dev_is_umounted("/dev/vdz"), 0);

    struct {
        const char *text;
        // A missing or empty DEVNAME gives no device, while a last line without a newline is still
        // accepted.
        bool found;
    } cases[] = {{"MAJOR=1\n", false}, {"DEVNAME=\n", false}, {"DEVNAME=loop7", true}};
    for (const auto &t : cases) {
        std::ofstream(uevent, std::ios::trunc) << t.text;
        root = get_rootdev();
        EXPECT_EQ(root != nullptr, t.found) << t.text;
        free(root);
    }
    standin.root_uevent = dir.path + "/missing";
    EXPECT_EQ(get_rootdev(), nullptr);
    standin = standin_answers();
}

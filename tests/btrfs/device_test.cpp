// Devices: the zoned-device layer (queue attributes read through a sysfs
// root pointed at a stand-in tree, since this machine has no zoned devices),
// device sizes and bounce-buffered I/O, path kinds, the seen-filesystem
// table, and a three-device set found by the libblkid scan from one member.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "base/device-utils.h"
#include "base/messages.h"
#include "kernel-shared/ctree.h"
#include "kernel-shared/devices.h"
#include "kernel-shared/fs-handle.h"
#include "kernel-shared/open-close.h"
#include "kernel-shared/super.h"
#include "kernel-shared/zoned.h"
#include "utils/device-prepare.h"
#include "utils/device-scan.h"
#include "fixture.h"

namespace {

// A loop device over a file, detached when the test ends (also on failure).
struct loop_device {
    // An empty path means nothing was attached; the destructor tests for it and tests assert
    // against it before using the device.
    std::string file, path;
    explicit loop_device(const std::string &file, bool read_only = false)
        : file(file), path(fixture_cache::attach_loop(file, 512, read_only)) {}
    // Runs at scope exit, so also when an ASSERT returns early. In tests that delete their
    // directory on the last line, the backing file's name is already gone by then; the device
    // keeps the file itself open. Do not copy this struct: both copies would detach the same
    // device.
    ~loop_device() {
        if (!path.empty()) fixture_cache::detach_loop(path, file);
    }
    // Gives the directory name used under block/ in sysfs: "/dev/loop3" becomes "loop3".
    std::string name() const { return path.substr(path.rfind('/') + 1); }
};

// The process id keeps test processes running side by side out of each other's directory. The rm
// comes first because ids are reused and an aborted run may have left files behind. The path is
// put in single quotes for the shell, so the tag must not contain one.
std::string temp_dir(const std::string &tag) {
    std::string d = fixture_cache::dir("btrfs") + "/" + tag + "-" + std::to_string(getpid());
    fixture_cache::run("rm -rf '" + d + "' && mkdir -p '" + d + "'");
    return d;
}

// Replaces the old content, so a loop can rewrite the same attribute for each row. The stream is a
// temporary that closes at the end of its statement, so the text is in the file before the
// caller's next read.
void write_text(const std::string &path, const std::string &text) {
    fixture_cache::run("mkdir -p \"$(dirname '" + path + "')\"");
    std::ofstream(path) << text;
}

// Random bytes make a read from the wrong offset show up in a comparison, and make a later check
// for zeroes meaningful.
std::string make_file(const std::string &dir, const std::string &name, size_t size) {
    std::string p = dir + "/" + name;
    fixture_cache::run("head -c " + std::to_string(size) + " /dev/urandom > '" + p + "'");
    return p;
}

}  // namespace

TEST(BtrfsZoned, ModelsFromTheQueueAttribute) {
    std::string dir = temp_dir("zoned");
    loop_device loop(make_file(dir, "backing", 1 << 20));
    ASSERT_FALSE(loop.path.empty());
    // Must run before the root is redirected, since it reads the machine's own sysfs.
    EXPECT_EQ(device_zone_model(loop.path.c_str()), 0) << "the real attribute of a loop device reads none";
    const char *saved = device_sysfs_root;
    // This global is shared by every test in the process and now points into dir's buffer, so it
    // has to be restored before dir goes away. The checks up to the restore are EXPECTs, which do
    // not return early and so cannot skip it.
    device_sysfs_root = dir.c_str();
    struct {
        const char *text;
        int model;
    } rows[] = {{"none\n", 0}, {"host-aware\n", 1}, {"host-managed\n", 2}, {"", 0}};
    for (const auto &r : rows) {
        write_text(dir + "/block/" + loop.name() + "/queue/zoned", r.text);
        EXPECT_EQ(device_zone_model(loop.path.c_str()), r.model) << r.text;
    }
    write_text(dir + "/block/" + loop.name() + "/queue/zoned", "host-managed\n");
    // A non-null marker that is never dereferenced: finding nullptr afterwards proves that the
    // failing query wrote its output.
    zone_info *zi = reinterpret_cast<zone_info *>(1);
    testing::internal::CaptureStderr();
    EXPECT_EQ(device_zone_info_query(-1, loop.path.c_str(), &zi), -95);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "ERROR: zoned: " + loop.path + ": unsupported host-managed zoned block device\n");
    EXPECT_EQ(zi, nullptr);
    write_text(dir + "/block/" + loop.name() + "/queue/chunk_sectors", "524288\n");
    // The attribute counts 512-byte sectors while the function returns bytes: 524288 * 512 =
    // 268435456, or 256 MiB.
    EXPECT_EQ(device_zone_size(loop.path.c_str()), uint64_t(524288) * 512);
    device_sysfs_root = saved;

    std::string file = dir + "/backing";
    EXPECT_EQ(device_zone_model(file.c_str()), 0) << "a regular file";
    testing::internal::CaptureStderr();
    EXPECT_EQ(device_zone_model((dir + "/nothing").c_str()), -2);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "ERROR: zoned: unable to stat " + dir + "/nothing\n");
    fixture_cache::run("rm -rf '" + dir + "'");
}

TEST(BtrfsZoned, FilesystemChecksAgainstTheFeature) {
    std::string dir = temp_dir("zonedfs");
    loop_device loop(make_file(dir, "backing", 1 << 20));
    const char *saved = device_sysfs_root;
    device_sysfs_root = dir.c_str();
    btrfs_fs_handle *fs = btrfs_fixture::bare_handle(btrfs_fixture::image("single"));
    // A hand-built list with a single member stands in for the handle's device list. The list, the
    // device and the name it borrows from loop.path all live on this stack frame, so they must
    // outlast every use of fs->device_list.
    btrfs_dev_list list = {};
    list_init(&list.devices);
    btrfs_dev dev = {};
    dev.name = const_cast<char *>(loop.path.c_str());
    dev.fd = open(loop.path.c_str(), O_RDONLY);
    list_add_tail(&dev.dev_list, &list.devices);
    fs->device_list = &list;
    // Kept unchanged so each row starts from the same flags; a row with feature set adds the zoned
    // bit, and the next row without it drops the bit again.
    uint64_t incompat = sb_u64(fs->super_block_copy, sb_off_incompat_flags);
    // The load and the check are judged separately. Host-managed without the feature loads with 0
    // and fails only in the check; with the feature, the load fails with -95 and the check still
    // returns 0.
    struct {
        const char *model;
        bool feature;
        int load, check;
        const char *messages;
    } rows[] = {
        {"none\n", false, 0, 0, ""},
        {"none\n", true, 0, -22,
         "handling host-aware block device as a regular disk\nERROR: zoned: no zoned devices found on a zoned "
         "filesystem\n"},
        {"host-managed\n", false, 0, -22, "ERROR: zoned: mode not enabled but zoned device found\n"},
        {"host-managed\n", true, -95, 0, "unsupported host-managed zoned block device\n"},
    };
    for (const auto &r : rows) {
        write_text(dir + "/block/" + loop.name() + "/queue/zoned", r.model);
        put_le64(fs->super_block_copy + sb_off_incompat_flags, r.feature ? incompat | btrfs_incompat_zoned : incompat);
        // One capture spans both calls, so a row's text may join messages from the load and the
        // check, in that order.
        testing::internal::CaptureStderr();
        EXPECT_EQ(fs_zone_info_load(fs), r.load) << r.model << r.feature;
        EXPECT_EQ(fs_zoned_mode_check(fs), r.check) << r.model << r.feature;
        std::string err = testing::internal::GetCapturedStderr();
        // A row with text needs it only as a substring, which leaves room for prefixes; a row
        // without text demands complete silence.
        if (*r.messages)
            EXPECT_NE(err.find(r.messages), std::string::npos) << err;
        else
            EXPECT_EQ(err, "");
    }
    close(dev.fd);
    // Unhooks the stack-allocated list before the handle is released, so the release never sees a
    // pointer to it.
    fs->device_list = nullptr;
    device_sysfs_root = saved;
    btrfs_fixture::free_bare_handle(fs);
    fixture_cache::run("rm -rf '" + dir + "'");
}

TEST(BtrfsZonedDeathTest, EmulatedZoneSizeBounds) {
    // In this style the child process runs the test again from the top up to the death statement,
    // so the setup and the parameters added before it are repeated there.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    std::string file = btrfs_fixture::image("single");
    lib_config_init();
    EXPECT_EQ(device_zone_size(file.c_str()), uint64_t(256) << 20);
    // A later value for the same key wins: 8G replaces the 256 MiB default seen above, and 3M and
    // then 6M replace it in turn.
    lib_param_add("zone-size", "8G");
    EXPECT_EQ(device_zone_size(file.c_str()), uint64_t(8) << 30);
    lib_param_add("zone-size", "3M");
    // The message gives the size in bytes: 3M is 3 * 1048576 = 3145728, and 6M below is 6291456.
    // Neither is a power of two, unlike the two sizes accepted above.
    EXPECT_EXIT(device_zone_size(file.c_str()), testing::ExitedWithCode(1), "invalid emulated zone size 3145728");
    lib_param_add("zone-size", "6M");
    EXPECT_EXIT(device_zone_size(file.c_str()), testing::ExitedWithCode(1), "invalid emulated zone size 6291456");
    lib_config.verbosity = 0;
}

TEST(BtrfsDeviceUtils, SizesAndBounceBufferedIo) {
    std::string dir = temp_dir("devutil");
    std::string file = make_file(dir, "data", 1 << 20);
    int fd = open(file.c_str(), O_RDWR);
    struct stat st;
    fstat(fd, &st);
    uint64_t size = 0;
    EXPECT_EQ(size_from_status(fd, &st, &size), 0);
    EXPECT_EQ(size, uint64_t(1) << 20);
    {
        // The inner block detaches the loop device before the file is written through fd further
        // down.
        loop_device loop(file);
        EXPECT_EQ(size_of_device_path(loop.path.c_str(), &size), 0);
        EXPECT_EQ(size, uint64_t(1) << 20);
        EXPECT_EQ(sysfs_block_device_size(loop.path.c_str(), &size), 0);
        EXPECT_EQ(size, uint64_t(1) << 20);
    }
    EXPECT_GT(total_memory_bytes(), uint64_t(1) << 20);

    // One spare byte lets buf.data() + 1 be a misaligned address with room for 5000 bytes. The
    // length is no multiple of 4096 either, yet the call must return 5000 and not a rounded-up
    // count.
    std::vector<uint8_t> want(5000), buf(5001);
    pread(fd, want.data(), want.size(), 4096);
    EXPECT_EQ(direct_pread_aligned(fd, buf.data() + 1, 5000, 4096), 5000) << "through the bounce buffer";
    EXPECT_EQ(memcmp(buf.data() + 1, want.data(), 5000), 0);
    testing::internal::CaptureStderr();
    // Unlike the read above, a write of a partial block is refused, here 1000 bytes against a
    // 4096-byte unit.
    EXPECT_EQ(btrfs_direct_pwrite(fd, buf.data(), 1000, 0), -22);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "ERROR: 1000 is not aligned to 4096\n");
    std::vector<uint8_t> block(4097, 0x5C);
    // Only the memory address is misaligned here; length and offset are whole blocks, so the write
    // must succeed. The plain pread below checks what reached the file.
    EXPECT_EQ(btrfs_direct_pwrite(fd, block.data() + 1, 4096, 8192), 4096);
    std::vector<uint8_t> back(4096);
    pread(fd, back.data(), 4096, 8192);
    EXPECT_EQ(back, std::vector<uint8_t>(4096, 0x5C));

    // Preparing a 1 MiB image zeroes it whole; mirrors beyond the end are empty ranges.
    uint64_t count = 0;
    EXPECT_EQ(prepare_target_device(fd, file.c_str(), &count, 0, 0), 0);
    EXPECT_EQ(count, uint64_t(1) << 20);
    std::vector<uint8_t> all(1 << 20);
    pread(fd, all.data(), all.size(), 0);
    EXPECT_EQ(all, std::vector<uint8_t>(1 << 20, 0));
    // The status from the start of the test is stale, so it is read again; a zeroing write beyond
    // 1 MiB would have grown the file.
    fstat(fd, &st);
    EXPECT_EQ(st.st_size, 1 << 20) << "nothing written past the end";
    close(fd);
    fixture_cache::run("rm -rf '" + dir + "'");
}

TEST(BtrfsDeviceScan, PathKindsAndSeenTable) {
    std::string dir = temp_dir("kinds");
    std::string file = make_file(dir, "f", 4096);
    loop_device loop(file);
    struct {
        const char *text;
        int kind;
    } rows[] = {{"0a1b2c3d-0000-4000-8000-123456789abc", 2}, {"/", 1}, {"/proc", 1}};
    for (const auto &r : rows) EXPECT_EQ(classify_path_argument(r.text), r.kind) << r.text;
    EXPECT_EQ(classify_path_argument(dir.c_str()), 0);
    EXPECT_EQ(classify_path_argument(file.c_str()), 4);
    EXPECT_EQ(classify_path_argument(loop.path.c_str()), 3);
    EXPECT_EQ(classify_path_argument(nullptr), -22);
    // Unrecognised text gives 0, the same as the unmounted directory above, so 0 does not tell a
    // caller that the path exists.
    EXPECT_EQ(classify_path_argument("not-a-uuid-and-not-a-path"), 0);

    fsid_seen_table table = {};
    // Both ids start with 7 and so share chain 7. They differ in the second byte, which forces the
    // lookup to compare beyond the byte that picks the chain.
    uint8_t a[16] = {7, 1}, b[16] = {7, 2};
    EXPECT_EQ(fsid_seen_add(a, &table, -1), 0);
    EXPECT_EQ(fsid_seen_add(b, &table, -1), 0);
    EXPECT_EQ(fsid_seen_add(a, &table, -1), -17);
    fsid_seen_entry *e = nullptr;
    EXPECT_EQ(fsid_seen_find(b, &table, &e), 1);
    EXPECT_EQ(e->fsid[1], 2);
    // Exactly two entries also proves that the refused duplicate was not linked in.
    EXPECT_EQ(table.chains[7]->next->next, nullptr) << "two entries in the chain";
    // Releases the entries, so e must not be used from here on.
    fsid_seen_free(&table);
    EXPECT_EQ(table.chains[7], nullptr);
    fixture_cache::run("rm -rf '" + dir + "'");
}

// The members of a RAID5 set attached as read-only loop devices: opening one
// of them finds the other two through the libblkid scan.
TEST(BtrfsDeviceScan, ScanFindsTheOtherMembers) {
    // The machine's blkid cache file trusts an entry for two seconds without
    // probing the device again, and other tests attach and detach loop
    // devices all the time: a member attached here on a loop device whose
    // cached entry still names another test's filesystem would be missed. A
    // private, empty cache makes the scan probe every device.
    setenv("BLKID_FILE", "/dev/null", 1);
    std::vector<std::string> m = btrfs_fixture::image_set("raid5");
    loop_device l0(m[0], true), l1(m[1], true), l2(m[2], true);
    ASSERT_FALSE(l2.path.empty());
    // An earlier test in this process may already have scanned; with the flag still set, the scan
    // would return at once and never see these loop devices.
    reset_scanned_flag();
    // Twice, as an imaging run opens its source twice: closing forgets the
    // members, so the second open must find them again.
    for (int round = 0; round < 2; round++) {
        // Only the first member is named; the count of 3 below can be reached only if the scan
        // supplies the others.
        btrfs_fs_handle *fs = btrfs_fixture::open_image({l0.path});
        ASSERT_NE(fs, nullptr) << round;
        EXPECT_EQ(fs->device_list->num_devices, 3u);
        // The list is circular, so the walk ends on coming back to the head, which is not embedded
        // in a device and must not be passed to list_entry.
        for (list_link *l = fs->device_list->devices.next; l != &fs->device_list->devices; l = l->next) {
            btrfs_dev *dev = list_entry(l, btrfs_dev, dev_list);
            EXPECT_GE(dev->fd, 0) << dev->devid;
            // Searching backwards from position 0 can match only at the start, which makes this a
            // prefix test.
            EXPECT_EQ(std::string(dev->name).rfind("/dev/loop", 0), 0u) << dev->name;
        }
        close_ctree_fs_info(fs);
    }
    EXPECT_EQ(scan_btrfs_devices(0), 0);
    EXPECT_EQ(scan_btrfs_devices(0), 0) << "a second scan returns at once";
}

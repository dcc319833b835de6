// Utilities on loop-mounted filesystems made by Debian's mkfs.btrfs, judged
// by the kernel's own answers: `btrfs filesystem df`/`label`, the files
// under /sys/fs/btrfs, /proc/self/mountinfo. Sysfs stand-ins (a moved sysfs
// root) cover the states a test cannot make: a paused balance, zoned
// attributes.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/device-utils.h"
#include "base/units.h"
#include "kernel-shared/raid-profiles.h"
#include "utils/device-prepare.h"
#include "utils/fs-label.h"
#include "utils/fs-queries.h"
#include "utils/path-utils.h"
#include "utils/sysfs-utils.h"
#include "fixture.h"

using fixture_cache::quote;
using fixture_cache::run;

namespace {

// A file that cannot be opened reads as an empty string, so a missing attribute shows up as a
// failed comparison and not as an error here.
std::string slurp(const std::string &path) {
    std::ifstream f(path);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

// Only trailing white space goes, such as the newline that sysfs adds. The cast keeps isspace away
// from negative char values, for which it is undefined.
std::string trimmed(std::string s) {
    while (!s.empty() && isspace(uint8_t(s.back()))) s.pop_back();
    return s;
}

// The exit status is dropped, so a failing command is noticed only through its text. In a pipeline
// the redirection covers just the last command.
std::string shell(const std::string &command) {
    std::string out;
    run(command + " 2>&1", &out);
    return out;
}

// Backing files attached to loop devices, one filesystem mounted from the
// first of them; everything undone when the test ends.
struct mounted_fs {
    // The two lists run in parallel: loops[i] is attached to files[i]. An empty loop name marks an
    // attach that failed.
    std::vector<std::string> files, loops;
    std::string dir;
    bool mounted = false;

    // Takes over the backing files, which the destructor deletes. Failures do not throw: the
    // constructor returns early with mounted still false, so each test has to assert mounted
    // first. Because the object exists even then, the destructor still undoes the steps that were
    // done. Empty mkfs arguments keep the filesystem already in the image.
    mounted_fs(const std::vector<std::string> &backing, const std::string &mkfs_args) : files(backing) {
        // Process id and counter together keep the directory names apart between parallel runs and
        // between objects of one run.
        dir = fixture_cache::dir("btrfs") + "/mnt-" + std::to_string(getpid()) + "-" + std::to_string(counter()++);
        run("mkdir -p " + quote(dir));
        for (const std::string &f : files) loops.push_back(fixture_cache::attach_loop(f));
        for (const std::string &l : loops)
            if (l.empty()) return;
        std::string all;
        for (const std::string &l : loops) all += " " + l;
        if (!mkfs_args.empty() && run("mkfs.btrfs -q -f " + mkfs_args + all + " >/dev/null 2>&1") != 0) return;
        // The kernel has to know every member device before a filesystem with several devices can
        // be mounted through one of them.
        if (loops.size() > 1) run("btrfs device scan" + all + " >/dev/null 2>&1");
        mounted = run("mount " + loops[0] + " " + quote(dir)) == 0;
    }
    // The order matters: a loop device can be let go only after the unmount, and the kernel must
    // forget the members before their loop devices go away. The final rmdir removes only an empty
    // directory, so a mount that is still in place loses no files to it.
    ~mounted_fs() {
        unmount();
        if (loops.size() > 1) {
            std::string all;
            for (const std::string &l : loops) all += " " + l;
            run("btrfs device scan --forget" + all + " >/dev/null 2>&1");
        }
        for (size_t i = 0; i < loops.size(); i++)
            if (!loops[i].empty()) fixture_cache::detach_loop(loops[i], files[i]);
        for (const std::string &f : files) unlink(f.c_str());
        rmdir(dir.c_str());
    }
    void unmount() {
        if (mounted) run("umount " + quote(dir));
        // Clearing the flag lets a test unmount early without a second umount from the destructor.
        mounted = false;
    }
    static int &counter() {
        static int n = 0;
        return n;
    }
};

// An empty string stands for a failed query. The text form takes 36 characters and a terminator.
std::string fsid_text(int fd) {
    uint8_t fsid[16];
    if (query_fsid_of_fd(fd, fsid)) return "";
    char text[37];
    uuid_unparse(fsid, text);
    return text;
}

// Clears leftovers of an earlier process with the same id before creating the directory. The
// caller removes it afterwards.
std::string stand_in_root(const std::string &tag) {
    std::string d = fixture_cache::dir("btrfs") + "/sysfs-" + tag + "-" + std::to_string(getpid());
    run("rm -rf " + quote(d) + " && mkdir -p " + quote(d));
    return d;
}

void write_text(const std::string &path, const std::string &text) {
    run("mkdir -p \"$(dirname " + quote(path) + ")\"");
    // The temporary stream truncates the file and is closed at the end of the statement, so the
    // text can be read back right away.
    std::ofstream(path) << text;
}

}  // namespace

TEST(BtrfsMounted, MountChecksOfDeviceLoopAndBackingFile) {
    mounted_fs m({btrfs_fixture::scratch_copy("single", "mountcheck")}, "");
    ASSERT_TRUE(m.mounted);
    const std::string &loop = m.loops[0], &file = m.files[0];
    char backing[path_buffer_size];
    ASSERT_EQ(loop_backing_file(loop.c_str(), backing), 0);
    EXPECT_EQ(std::string(backing), file);
    EXPECT_EQ(path_is_loop_device(loop.c_str()), 1);
    EXPECT_EQ(is_block_device_path(loop.c_str()), 1);
    // Either side may be the loop device: it stands for the file behind it, so both orders must
    // say yes.
    EXPECT_EQ(same_device_file(loop.c_str(), file.c_str()), 1);
    EXPECT_EQ(same_device_file(file.c_str(), loop.c_str()), 1);
    EXPECT_EQ(path_is_mount_point(m.dir.c_str()), 1);

    EXPECT_EQ(mount_check(loop.c_str()), 1);
    EXPECT_EQ(mount_check(file.c_str()), 1) << "the image is mounted through its loop device";
    char where[path_buffer_size] = "";
    EXPECT_EQ(btrfs_mount_of_device(loop.c_str(), where, sizeof where), 0);
    EXPECT_EQ(std::string(where), m.dir);
    testing::internal::CaptureStderr();
    // A plain file is refused with -EINVAL here, although mount_check accepts the same file and
    // follows it to its loop device.
    EXPECT_EQ(btrfs_mount_of_device(file.c_str(), where, sizeof where), -22);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "ERROR: not a block device: " + file + "\n");

    // The path lies below the mount point and has to be traced up to it. The returned string is
    // allocated and freed by the caller.
    std::string sub = m.dir + "/deep/er";
    char *root = nullptr;
    ASSERT_EQ(mount_root_of_path(sub.c_str(), &root), 0);
    EXPECT_EQ(std::string(root), m.dir);
    free(root);
    EXPECT_EQ(mount_root_of_path("/proc/self", &root), 1) << "held by a proc mount";
    EXPECT_EQ(mount_root_of_path((m.dir + "/none").c_str(), &root), -ENOENT);

    // A subvolume mounted on its own is found through mountinfo.
    std::string name = "qv-sub-" + std::to_string(getpid());
    ASSERT_EQ(run("btrfs -q subvolume create " + quote(m.dir + "/" + name) + " >/dev/null"), 0);
    std::string dir2 = m.dir + "-2";
    run("mkdir -p " + quote(dir2));
    ASSERT_EQ(run("mount -o subvol=" + name + " " + loop + " " + quote(dir2)), 0);
    char *found = nullptr;
    // The new subvolume gets id 256, the first id btrfs gives out. Finding nothing is no error:
    // the call then returns 0 and leaves the pointer null, so callers must check both.
    EXPECT_EQ(find_subvol_mount(("/" + name).c_str(), "256", &found), 0);
    EXPECT_EQ(found ? std::string(found) : "", dir2);
    free(found);
    found = nullptr;
    EXPECT_EQ(find_subvol_mount(("/" + name).c_str(), "25", &found), 0);
    EXPECT_EQ(found, nullptr) << "the id must match whole";
    // Opening by device leads to a place where it is mounted. That must be the top level, root 5,
    // while the second mount point gives the subvolume's own root 256.
    int fd = open_btrfs_path_or_device(loop.c_str());
    EXPECT_GE(fd, 0);
    uint64_t root_id = 0;
    EXPECT_EQ(path_root_id(fd, &root_id), 0);
    EXPECT_EQ(root_id, 5u);
    close(fd);
    fd = open_btrfs_dir(dir2.c_str());
    EXPECT_EQ(path_root_id(fd, &root_id), 0);
    EXPECT_EQ(root_id, 256u);
    close(fd);
    // This second mount must go now. It would keep the loop device busy and mounted after
    // m.unmount() below.
    run("umount " + quote(dir2) + " && rmdir " + quote(dir2));

    // Each row names an opener, its negative errno and its exact message: -20 is ENOTDIR and -22
    // is EINVAL. An image file is neither a directory nor a block device, so even the opener that
    // takes devices refuses it, mounted or not.
    struct {
        std::string path;
        int (*open_fn)(const char *);
        int ret;
        std::string message;
    } opens[] = {
        {m.dir + "/small", open_btrfs_dir, -20, "ERROR: not a directory: " + m.dir + "/small\n"},
        {"/proc", open_btrfs_dir, -22, "ERROR: not a btrfs filesystem: /proc\n"},
        {m.dir + "/none", open_btrfs_file_or_dir, -ENOENT,
         "ERROR: cannot access '" + m.dir + "/none': No such file or directory\n"},
        {file, open_btrfs_path_or_device, -20, "ERROR: not a directory: " + file + "\n"},
    };
    for (const auto &o : opens) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(o.open_fn(o.path.c_str()), o.ret) << o.path;
        EXPECT_EQ(testing::internal::GetCapturedStderr(), o.message);
    }

    // Preparing a mounted device or its backing file for a new filesystem
    // is refused before anything is written: the super block copies keep
    // their magic (the kernel itself rewrites them on every commit).
    for (const std::string &target : {loop, file}) {
        int tfd = open(target.c_str(), O_RDWR);
        uint64_t count = 0;
        testing::internal::CaptureStderr();
        EXPECT_EQ(prepare_target_device(tfd, target.c_str(), &count, 0, prep_zero_end | prep_discard), 1);
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "ERROR: refusing to prepare " + target + ": it is mounted on " + m.dir + "\n");
        close(tfd);
    }
    // Writes out cached data before the image is read through its backing file.
    run("sync");
    // These are the super block copies at 64 KiB and 64 MiB. The magic sits 64 bytes into each, so
    // the first is read at 65600.
    for (uint64_t copy : {uint64_t(65536), uint64_t(64) << 20}) {
        std::vector<uint8_t> magic = fixture_cache::read_at(file, copy + 64, 8);
        EXPECT_EQ(std::string(magic.begin(), magic.end()), "_BHRfS_M") << copy;
    }

    m.unmount();
    EXPECT_EQ(mount_check(loop.c_str()), 0);
    EXPECT_EQ(mount_check(file.c_str()), 0);
    testing::internal::CaptureStderr();
    // The two calls fail with the same code but together print just one line.
    EXPECT_EQ(btrfs_mount_of_device(loop.c_str(), where, sizeof where), -22);
    EXPECT_EQ(open_btrfs_path_or_device(loop.c_str()), -22);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "ERROR: '" + loop + "' is not a mounted btrfs device\n");
    testing::internal::CaptureStderr();
    EXPECT_EQ(mount_check((m.dir + "/none").c_str()), -ENOENT);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "ERROR: mount check: cannot open " + m.dir + "/none: No such file or directory\n");
}

TEST(BtrfsMounted, FilesystemInfoSpaceAndSysfs) {
    mounted_fs m({btrfs_fixture::scratch_copy("single", "fsinfo")}, "");
    ASSERT_TRUE(m.mounted);
    // The filesystem id is 16 bytes long and starts 32 bytes into the super block. Read from the
    // image itself, it gives an answer that does not come from the ioctl under test.
    std::vector<uint8_t> sb = fixture_cache::read_at(m.files[0], 65536 + 32, 16);
    // A mount point, a file inside it and the mounted device must all lead to the same filesystem.
    // The device array is allocated for each call and freed by the caller.
    for (const std::string &path : {m.dir, m.dir + "/small", m.loops[0]}) {
        btrfs_ioctl_fs_info_args info;
        btrfs_ioctl_dev_info_args *devs = nullptr;
        ASSERT_EQ(get_fs_info(path.c_str(), &info, &devs), 0) << path;
        EXPECT_EQ(info.num_devices, 1u) << path;
        EXPECT_EQ(info.max_id, 1u) << path;
        EXPECT_EQ(memcmp(info.fsid, sb.data(), 16), 0) << path;
        ASSERT_NE(devs, nullptr);
        EXPECT_EQ(devs[0].devid, 1u);
        EXPECT_EQ(std::string(reinterpret_cast<char *>(devs[0].path)), m.loops[0]);
        free(devs);
    }
    int fd = open_btrfs_dir(m.dir.c_str());
    ASSERT_GE(fd, 0);
    std::string uuid = fsid_text(fd);
    std::string sys = "/sys/fs/btrfs/" + uuid + "/";
    uint8_t by_path[16];
    EXPECT_EQ(query_fsid_of_path((m.dir + "/small").c_str(), by_path, false), 0);
    EXPECT_EQ(memcmp(by_path, sb.data(), 16), 0);
    // The proc filesystem does not know the btrfs ioctl, so the kernel's -ENOTTY is passed on.
    EXPECT_EQ(query_fsid_of_path("/proc", by_path, true), -ENOTTY);

    // Attribute reads against the files themselves. The kernel's periodic
    // commit may move the generation and the space counts between the two
    // reads (on a loaded machine it comes late after the mount), so a pair
    // that disagrees is read again until the values hold still.
    run("btrfs filesystem sync " + quote(m.dir));
    for (const char *name : {"nodesize", "sectorsize", "clone_alignment", "generation", "allocation/data/total_bytes",
                             "allocation/metadata/bytes_used"}) {
        std::string ours, theirs;
        // Up to 50 tries with 0.1 second between them, about five seconds in all. After that the
        // last pair is compared as it is.
        for (int attempt = 0; attempt < 50; attempt++) {
            uint64_t v = 0;
            EXPECT_EQ(kattr_read_fs_u64(fd, name, &v), 0) << name;
            ours = std::to_string(v);
            theirs = trimmed(slurp(sys + name));
            if (ours == theirs) break;
            usleep(100000);
        }
        EXPECT_EQ(ours, theirs) << name;
    }
    // One byte more than the 256 passed as the limit, which leaves room for a terminator.
    char text[257];
    EXPECT_GE(kattr_read_fs_text(fd, "metadata_uuid", text, 256), 36);
    // The metadata id equals the filesystem id as long as neither was changed on its own.
    EXPECT_EQ(std::string(text), uuid);
    EXPECT_GE(kattr_read_fs_text(fd, "checksum", text, 256), 0);
    EXPECT_EQ(std::string(text), trimmed(slurp(sys + "checksum")));
    uint64_t v = 9;
    EXPECT_EQ(kattr_read_fs_u64(fd, "checksum", &v), -22) << "text is not a number";
    EXPECT_EQ(kattr_read_fs_u64(fd, "no-such-attribute", &v), -ENOENT);
    // This reader takes a path below /sys/fs/btrfs itself and needs no open filesystem.
    EXPECT_EQ(kattr_read_u64("features/raid1c34", &v), 0);
    EXPECT_EQ(std::to_string(v), trimmed(slurp("/sys/fs/btrfs/features/raid1c34")));
    int dfd = kattr_open_fs_dir(fd, "devices");
    EXPECT_GE(dfd, 0);
    close(dfd);
    EXPECT_EQ(read_exclusive_operation(fd), exclop_none);
    EXPECT_EQ(trimmed(slurp(sys + "exclusive_operation")), "none");
    EXPECT_EQ(wait_or_refuse_exclusive_operation(fd, exclop_resize, false), 0);
    EXPECT_EQ(zoned_unusable_bytes(fd, 1), -1) << "not zoned";

    // Space records against `btrfs filesystem df`, raw and human-readable.
    std::string raw, human, their_raw, their_human;
    // Both listings must agree in the same round, since the counts can move between our query and
    // either command. The strings are rebuilt and the records freed in each round.
    for (int attempt = 0; attempt < 50; attempt++) {
        btrfs_ioctl_space_args *spaces = nullptr;
        ASSERT_EQ(query_space_info(fd, &spaces), 0);
        raw.clear();
        human.clear();
        for (uint64_t i = 0; i < spaces->total_spaces; i++) {
            const btrfs_ioctl_space_info &s = spaces->spaces[i];
            std::string head = std::string(block_group_type_name(s.flags)) + ", " + profile_upper_name(s.flags);
            raw += head + ": total=" + std::to_string(s.total_bytes) + ", used=" + std::to_string(s.used_bytes) + "\n";
            human += head + ": total=" + pretty_size_ring(s.total_bytes, unit_base_binary) +
                     ", used=" + pretty_size_ring(s.used_bytes, unit_base_binary) + "\n";
        }
        free(spaces);
        their_raw = shell("btrfs filesystem df -b " + quote(m.dir));
        their_human = shell("btrfs filesystem df " + quote(m.dir));
        if (raw == their_raw && human == their_human) break;
        usleep(100000);
    }
    EXPECT_EQ(raw, their_raw);
    EXPECT_EQ(human, their_human);
    // With one profile per block group type there is nothing to warn about: the result is 0 and
    // the list is null, not an empty string.
    EXPECT_EQ(warn_multiple_profiles(fd), 0);
    EXPECT_EQ(get_multiple_profiles_list(fd), nullptr);
    close(fd);
}

TEST(BtrfsMounted, ExclusiveOperationAndZonedAttributesFromAStandIn) {
    mounted_fs m({btrfs_fixture::scratch_copy("single", "exclop")}, "");
    ASSERT_TRUE(m.mounted);
    int fd = open_btrfs_dir(m.dir.c_str());
    std::string root = stand_in_root("exclop");
    // The directory carries the real filesystem id, because the functions under test still take
    // the id from the open descriptor. Only the attribute files are made up.
    std::string fsdir = root + "/fs/btrfs/" + fsid_text(fd) + "/";
    const char *saved = device_sysfs_root;
    // The global keeps a pointer into this string, so root must stay unchanged and alive until the
    // saved value is put back.
    device_sysfs_root = root.c_str();
    EXPECT_EQ(wait_or_refuse_exclusive_operation(fd, exclop_resize, false), 0) << "a kernel without the file";
    // A missing file reads as -1, yet the check above lets the operation start, so kernels without
    // this attribute are not blocked.
    EXPECT_EQ(read_exclusive_operation(fd), -1);
    struct {
        const char *text;
        int code;
        int op;
        int ret;
        const char *message;
    } rows[] = {
        {"balance paused\n", exclop_balance_paused, exclop_device_add, 0, ""},
        {"balance paused\n", exclop_balance_paused, exclop_resize, 1,
         "ERROR: unable to start resize, another exclusive operation 'balance paused' in progress\n"},
        {"  device replace \n", exclop_device_replace, exclop_balance, 1,
         "ERROR: unable to start balance, another exclusive operation 'device replace' in progress\n"},
        {"none\n", exclop_none, exclop_resize, 0, ""},
        {"defrag\n", -1, exclop_resize, 0, ""},
        {"", -1, exclop_resize, 0, ""},
    };
    for (const auto &r : rows) {
        write_text(fsdir + "exclusive_operation", r.text);
        EXPECT_EQ(read_exclusive_operation(fd), r.code) << r.text;
        testing::internal::CaptureStderr();
        EXPECT_EQ(wait_or_refuse_exclusive_operation(fd, r.op, false), r.ret) << r.text;
        EXPECT_EQ(testing::internal::GetCapturedStderr(), r.message);
    }
    // 7 is the last known code. The values on either side of the range give a fixed text instead
    // of reading outside the table.
    EXPECT_STREQ(exclusive_operation_name(7), "swap activate");
    EXPECT_STREQ(exclusive_operation_name(8), "UNKNOWN");
    EXPECT_STREQ(exclusive_operation_name(-1), "UNKNOWN");

    // Attribute text is checked before it is used as a number.
    struct {
        const char *text;
        int ret;
        uint64_t value;
    } numbers[] = {{"4096\n", 0, 4096}, {"0x10", 0, 16}, {"010", 0, 8}, {"-5\n", -22, 0}, {"12abc", -22, 0},
                   {"", -22, 0}, {"99999999999999999999999", -34, 0}};
    for (const auto &n : numbers) {
        write_text(fsdir + "nodesize", n.text);
        uint64_t v = 0;
        EXPECT_EQ(kattr_read_fs_u64(fd, "nodesize", &v), n.ret) << n.text;
        if (!n.ret) {
            EXPECT_EQ(v, n.value) << n.text;
        }
    }
    EXPECT_EQ(zoned_unusable_bytes(fd, 1), -1);
    write_text(fsdir + "features/zoned", "0\n");
    write_text(fsdir + "allocation/data/bytes_zone_unusable", "4096\n");
    write_text(fsdir + "allocation/metadata/bytes_zone_unusable", "8192\n");
    write_text(fsdir + "allocation/system/bytes_zone_unusable", "garbage\n");
    // The zoned attribute holds 0 and the counts are still read, so its content does not switch
    // them off. Bits 0x1, 0x4 and 0x2 choose data, metadata and system. Garbage text and a flag
    // without a type both give -1.
    EXPECT_EQ(zoned_unusable_bytes(fd, 0x1), 4096);
    EXPECT_EQ(zoned_unusable_bytes(fd, 0x4), 8192);
    EXPECT_EQ(zoned_unusable_bytes(fd, 0x2), -1);
    EXPECT_EQ(zoned_unusable_bytes(fd, 0x8), -1);
    write_text(fsdir + "devices/loop9/queue/chunk_sectors", "524288\n");
    EXPECT_EQ(fs_device_zone_sectors(fd, "loop9"), 524288u);
    // A device without the attribute gives 0, not a negative error, as the result is unsigned.
    EXPECT_EQ(fs_device_zone_sectors(fd, "loop8"), 0u);
    // Restored before root is destroyed, otherwise later tests would follow a dangling pointer.
    device_sysfs_root = saved;
    close(fd);
    run("rm -rf " + quote(root));
}

TEST(BtrfsMounted, LabelsMountedAndUnmounted) {
    mounted_fs m({btrfs_fixture::scratch_copy("single", "label")}, "");
    ASSERT_TRUE(m.mounted);
    const std::string &loop = m.loops[0], &file = m.files[0];
    char label[label_buffer_size];
    EXPECT_EQ(label_set(m.dir.c_str(), "mounted label"), 0);
    // The label is written by our code and read back by the btrfs tool, so an error shared by our
    // setter and getter cannot hide.
    EXPECT_EQ(shell("btrfs filesystem label " + quote(m.dir)), "mounted label\n");
    EXPECT_EQ(label_get(m.dir.c_str(), label), 0);
    EXPECT_STREQ(label, "mounted label");
    // 255 characters are the most a label can hold, and one more is refused before anything
    // changes.
    std::string longest(255, 'L');
    EXPECT_EQ(label_set(m.dir.c_str(), longest.c_str()), 0);
    EXPECT_EQ(label_get_mounted(m.dir.c_str(), label), 0);
    EXPECT_EQ(std::string(label), longest);
    testing::internal::CaptureStderr();
    EXPECT_EQ(label_set(m.dir.c_str(), (longest + "L").c_str()), -1);
    EXPECT_EQ(label_set(loop.c_str(), "x"), -1);
    EXPECT_EQ(label_set(file.c_str(), "x"), -1);
    EXPECT_EQ(label_get_mounted("/proc", label), -ENOTTY);
    // Four calls fail but only three lines appear: the -ENOTTY from the proc path is left to the
    // caller to report.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "ERROR: label " + longest + "L is too long (max 255)\nERROR: device " + loop +
                  " is mounted, use mount point\nERROR: device " + file + " is mounted, use mount point\n");
    // A short known label is committed before the unmount, so the offline read below can only find
    // it on disk.
    EXPECT_EQ(label_set(m.dir.c_str(), "before"), 0);
    run("sync");

    m.unmount();
    EXPECT_EQ(label_get(file.c_str(), label), 0);
    EXPECT_STREQ(label, "before");
    EXPECT_EQ(label_set(loop.c_str(), "offline label"), 0);
    EXPECT_EQ(label_get_unmounted(loop.c_str(), label), 0);
    EXPECT_STREQ(label, "offline label");
    // An empty label is valid and clears the old one. The tool then prints a bare newline.
    EXPECT_EQ(label_set(file.c_str(), ""), 0) << "through the backing file";
    EXPECT_EQ(shell("btrfs filesystem label " + quote(file)), "\n");
    // Each change is a commit of its own: the generation rises with it.
    auto generation = [&](int copy) {
        return shell("btrfs inspect-internal dump-super -s " + std::to_string(copy) + " " + quote(file) +
                     " | sed -n 's/^generation[[:space:]]*//p'");
    };
    std::string before = generation(0);
    ASSERT_FALSE(before.empty());
    EXPECT_EQ(label_set(file.c_str(), "from file"), 0);
    EXPECT_EQ(shell("btrfs filesystem label " + quote(file)), "from file\n");
    // A full check shows that checksums and trees still agree after the offline write, which
    // reading back the label alone would not.
    EXPECT_EQ(run("btrfs check --readonly " + quote(file) + " >/dev/null 2>&1"), 0);
    EXPECT_EQ(std::stoull(generation(0)), std::stoull(before) + 1);
    // Every super block copy that fits carries the label and the new generation.
    EXPECT_EQ(shell("btrfs inspect-internal dump-super -s 1 " + quote(file) + " | grep ^label"), "label\t\t\tfrom file\n");
    EXPECT_EQ(generation(1), generation(0));
    // The root tree was written in that commit: its top block carries the new generation.
    EXPECT_EQ(shell("btrfs inspect-internal dump-tree -t root " + quote(file) +
                    " | sed -n '/^\\(leaf\\|node\\) /{s/.* generation \\([0-9]*\\) .*/\\1/p;q}'"),
              generation(0));
    ASSERT_EQ(run("mount " + loop + " " + quote(m.dir)), 0);
    // The mount was made by hand, so the flag is set for the destructor to unmount it again.
    m.mounted = true;
    EXPECT_EQ(label_get(m.dir.c_str(), label), 0);
    EXPECT_STREQ(label, "from file");
}

TEST(BtrfsMounted, ProfileWarningsOnMixedDupRaid1) {
    std::string d = fixture_cache::dir("btrfs") + "/mixed-" + std::to_string(getpid());
    run("mkdir -p " + quote(d) + " && truncate -s 512M " + quote(d + "/a.img") + " " + quote(d + "/b.img"));
    {
        // The inner block ends the mount and detaches the loop devices before the directory with
        // the images is removed.
        mounted_fs m({d + "/a.img", d + "/b.img"}, "-m raid1 -d dup");
        ASSERT_TRUE(m.mounted);
        // The 150 MiB file makes data take more than one block group, and limit=1 converts only
        // one of them. That leaves DUP and RAID1 side by side, which the two assertions on the df
        // output confirm first.
        ASSERT_EQ(run("fallocate -l 150M " + quote(m.dir + "/f") + " && sync && btrfs balance start "
                      "-dconvert=raid1,limit=1 " + quote(m.dir) + " >/dev/null 2>&1"), 0);
        std::string df = shell("btrfs filesystem df " + quote(m.dir));
        ASSERT_NE(df.find("Data, DUP"), std::string::npos) << df;
        ASSERT_NE(df.find("Data, RAID1"), std::string::npos) << df;
        int fd = open_btrfs_dir(m.dir.c_str());
        char *data = nullptr, *meta = nullptr, *mixed = nullptr, *sys = nullptr;
        char types[64];
        // Only types with more than one profile get a string, so the other three pointers stay
        // null and just one needs freeing. The names follow a fixed order, not the order in which
        // the block groups were made.
        EXPECT_EQ(get_block_group_profiles(fd, &data, &meta, &mixed, &sys, types), 1);
        EXPECT_STREQ(data, "raid1, dup");
        EXPECT_EQ(meta, nullptr);
        EXPECT_EQ(mixed, nullptr);
        EXPECT_EQ(sys, nullptr);
        EXPECT_STREQ(types, "data");
        free(data);
        char *list = get_multiple_profiles_list(fd);
        EXPECT_STREQ(list, "data");
        free(list);
        testing::internal::CaptureStderr();
        EXPECT_EQ(warn_multiple_profiles(fd), 1);
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "WARNING: Multiple block group profiles detected, see 'man btrfs(5)'\nWARNING:    Data: raid1, dup\n");
        btrfs_ioctl_fs_info_args info;
        btrfs_ioctl_dev_info_args *devs = nullptr;
        ASSERT_EQ(get_fs_info(m.dir.c_str(), &info, &devs), 0);
        // Device ids follow the order on the mkfs command line, which is also the order of the
        // loops list.
        ASSERT_EQ(info.num_devices, 2u);
        EXPECT_EQ(devs[0].devid, 1u);
        EXPECT_EQ(std::string(reinterpret_cast<char *>(devs[0].path)), m.loops[0]);
        EXPECT_EQ(devs[1].devid, 2u);
        EXPECT_EQ(std::string(reinterpret_cast<char *>(devs[1].path)), m.loops[1]);
        free(devs);
        close(fd);
    }
    run("rm -rf " + quote(d));
    // Single has no profile bit of its own in block group flags, so a set of profiles marks it
    // with a separate bit. 0x10 is RAID1.
    char *one = profile_set_text(btrfs_avail_alloc_bit_single | 0x10);
    EXPECT_STREQ(one, "single, raid1");
    free(one);
    // A single profile is no mixture and gives null, so callers can use the result itself as the
    // test.
    EXPECT_EQ(profile_set_text(0x10), nullptr);
    // 0x7F8 covers the eight profile bits 3 to 10, and with single that makes nine names. The
    // output order is not the bit order: raid10 is 0x40 but comes before raid1, 0x10.
    char *all = profile_set_text(0x7F8 | btrfs_avail_alloc_bit_single);
    EXPECT_STREQ(all, "single, raid10, raid1, dup, raid0, raid5, raid6, raid1c3, raid1c4");
    free(all);
    struct {
        uint64_t flags;
        const char *type, *profile;
    } names[] = {{0x1, "Data", "single"}, {0x2 | 0x10, "System", "RAID1"}, {0x4 | 0x20, "Metadata", "DUP"},
                 {0x5, "Data+Metadata", "single"}, {btrfs_space_info_global_rsv, "GlobalReserve", "single"},
                 {0x3, "unknown", "single"}, {0x1 | (uint64_t(1) << 52), "Data", "UNKNOWN"},
                 {0x1 | 0x400, "Data", "RAID1C4"}};
    for (const auto &n : names) {
        EXPECT_STREQ(block_group_type_name(n.flags), n.type) << n.flags;
        EXPECT_STREQ(profile_upper_name(n.flags), n.profile) << n.flags;
    }
}

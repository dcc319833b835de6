// Helpers of the end-to-end tests of the library's write side: the
// test-only driver run on scratch copies of fixtures (set members attached
// as loop devices), Debian's checker and dump tools, and kernel mounts.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace btrfs_e2e {

std::string driver_path();
// ' path' for each part, quoted for the shell.
std::string join(const std::vector<std::string> &parts);
// Runs the driver on the devices; its output (stdout and stderr) into *out.
int drive(const std::vector<std::string> &devices, const std::string &command, std::string *out = nullptr,
          const std::string &opts = "");
// `btrfs check --readonly` (with extra options) passes.
bool check(const std::vector<std::string> &devices, const std::string &options = "");
std::string dump_super(const std::string &dev);
// SHA-1 of a file's or device's bytes, to tell changed from unchanged.
std::string digest(const std::string &path);
std::string dump_tree(const std::vector<std::string> &devices, const std::string &args);
// The volume as a filesystem: every member's super block and every tree,
// item by item, in dump-tree's words. Bytes of free space are not part of
// it (a change given up may have written there).
std::string volume_dump(const std::vector<std::string> &devices);

// A loop device of this test, detached when it goes.
struct loop_dev {
    std::string dev, file;
    explicit loop_dev(const std::string &f);
    ~loop_dev();
};

// Scratch copies of a fixture (or of every member of a set), attached as
// loop devices for a set or when `loops` asks for it.
struct scratch {
    std::vector<std::string> files;
    std::vector<std::unique_ptr<loop_dev>> loops;
    std::vector<std::string> devices;
    scratch(const std::string &name, const std::string &tag, bool loops = false);
    // Members added one by one with add_member.
    scratch() = default;
    ~scratch();
    // Attaches one more file (removed with the scratch) as a loop device.
    std::string add_member(const std::string &file);
};

// A read-write kernel mount of the devices (members of a set announced to
// the kernel first), unmounted and forgotten when it goes.
struct mounted {
    std::vector<std::string> devices;
    std::string dir;
    bool ok = false;
    std::string error;
    explicit mounted(const std::vector<std::string> &devices, const std::string &options = "rw");
    ~mounted();
};

// Writes the host file source as `name` in a kernel mount of the members,
// fsyncs it and cuts the power: the members' bytes (every file of the
// scratch) are taken while the filesystem is still mounted and put back
// after the unmount, so that the fsync's log tree is left for the next mount
// to replay. No commit runs in between: everything before was committed
// first and the mount commits only every 300 s. False with *error set when
// the kernel refused (a full filesystem: the file is gone again) or left no
// log ("no log: ...", the file is there, committed).
bool power_cut_after_fsync(scratch &s, const std::vector<std::string> &members, const std::string &source,
                           const std::string &name, std::string *error);

// Mounts read-write, compares every original file, scrubs every copy,
// unmounts; the checker must pass again afterwards.
void expect_mount_reads_everything(const std::vector<std::string> &devices, const std::string &excludes = "");

// Has the kernel read every file and every tree block under a mount point
// (tests/btrfs/kernel_reads.py); "" or what it could not read.
std::string kernel_reads_everything(const std::string &dir);

// The members of a set at `missing` pulled out (their loop devices
// detached, so no device scan can find them), the rest mounted degraded and
// read-only, so that whatever the pulled members held is read back through
// the parity or the mirrors; judge(mount point) says what is wrong, if
// anything. The pulled members are attached again afterwards (under new
// device names, updated in s.devices). "" or the failure.
std::string read_with_members_missing(scratch &s, const std::vector<size_t> &missing,
                                      const std::function<std::string(const std::string &dir)> &judge);

}  // namespace btrfs_e2e

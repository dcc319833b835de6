// Helpers of the write-side end-to-end tests (see write_e2e.h).
#include "write_e2e.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>

#include "fixture.h"
#include "fixture_cache.h"

using fixture_cache::run;

namespace btrfs_e2e {

namespace {

// The device scans of the tools and of the library read no cache: libblkid
// trusts a cached entry of a device for minutes, while the loop devices
// here change their files far more often, so that a member attached again
// under a recently used name would be missed.
[[maybe_unused]] const int blkid_cache_off = setenv("BLKID_FILE", "/dev/null", 1);

}  // namespace

std::string driver_path() { return std::string(QV_BIN_DIR) + "/../tests/btrfs_write_driver"; }

std::string join(const std::vector<std::string> &parts) {
    std::string s;
    for (const std::string &p : parts) s += " " + fixture_cache::quote(p);
    return s;
}

int drive(const std::vector<std::string> &devices, const std::string &command, std::string *out,
          const std::string &opts) {
    std::string o;
    int rc = run(driver_path() + " " + opts + join(devices) + " -- " + command + " 2>&1", &o);
    if (out) *out = o;
    return rc;
}

bool check(const std::vector<std::string> &devices, const std::string &options) {
    return run("btrfs check --readonly " + options + join({devices[0]}) + " >/dev/null 2>&1") == 0;
}

std::string dump_super(const std::string &dev) {
    std::string out;
    run("btrfs inspect-internal dump-super " + fixture_cache::quote(dev) + " 2>/dev/null", &out);
    return out;
}

std::string digest(const std::string &path) {
    std::string out;
    run("sha1sum " + fixture_cache::quote(path) + " 2>/dev/null", &out);
    return out.substr(0, 40);
}

std::string dump_tree(const std::vector<std::string> &devices, const std::string &args) {
    std::string out;
    run("btrfs inspect-internal dump-tree " + args + join(devices) + " 2>/dev/null", &out);
    return out;
}

std::string volume_dump(const std::vector<std::string> &devices) {
    std::string state;
    for (const std::string &d : devices) state += dump_super(d);
    return state + dump_tree(devices, "");
}

loop_dev::loop_dev(const std::string &f) : dev(fixture_cache::attach_loop(f)), file(f) {}

loop_dev::~loop_dev() {
    if (!dev.empty()) fixture_cache::detach_loop(dev, file);
}

scratch::scratch(const std::string &name, const std::string &tag, bool use_loops) {
    if (name.rfind("raid", 0) == 0) {
        for (const std::string &m : btrfs_fixture::image_set(name)) {
            files.push_back(fixture_cache::copy_of(m, tag));
            loops.push_back(std::make_unique<loop_dev>(files.back()));
            devices.push_back(loops.back()->dev);
        }
    } else {
        files.push_back(btrfs_fixture::scratch_copy(name, tag));
        if (use_loops) {
            loops.push_back(std::make_unique<loop_dev>(files.back()));
            devices.push_back(loops.back()->dev);
        } else {
            devices = files;
        }
    }
}

scratch::~scratch() {
    loops.clear();
    for (const std::string &f : files) unlink(f.c_str());
}

std::string scratch::add_member(const std::string &file) {
    files.push_back(file);
    loops.push_back(std::make_unique<loop_dev>(file));
    devices.push_back(loops.back()->dev);
    return devices.back();
}

mounted::mounted(const std::vector<std::string> &devs, const std::string &options) : devices(devs) {
    // Mount points live in the build tree, beside the fixtures.
    std::string pattern = fixture_cache::dir("btrfs") + "/mnt-XXXXXX";
    std::vector<char> d(pattern.begin(), pattern.end());
    d.push_back('\0');
    if (!mkdtemp(d.data())) {
        error = "mkdtemp";
        return;
    }
    dir = d.data();
    if (devices.size() > 1) run("btrfs device scan" + join(devices) + " >/dev/null 2>&1");
    ok = run("mount -o " + options + join({devices[0]}) + " " + dir + " 2>&1", &error) == 0;
}

mounted::~mounted() {
    if (ok) run("umount " + dir);
    if (devices.size() > 1) run("btrfs device scan --forget" + join(devices) + " >/dev/null 2>&1");
    if (!dir.empty()) rmdir(dir.c_str());
}

bool power_cut_after_fsync(scratch &s, const std::vector<std::string> &members, const std::string &source,
                           const std::string &name, std::string *error) {
    std::vector<std::string> cuts;
    std::string super;
    bool ok = true;
    {
        mounted m(members, "rw,commit=300");
        if (!m.ok) {
            *error = "mount: " + m.error;
            return false;
        }
        std::string file = fixture_cache::quote(m.dir + "/" + name);
        ok = run("sync", error) == 0;
        // The kernel commits in full instead of logging when the
        // transaction was special (it allocated a chunk, or checked the UUID
        // tree of a volume it had not seen): then the file is written and
        // synced once more, which logs it.
        bool logged = false;
        for (int attempt = 0; ok && !logged && attempt < 4; attempt++) {
            ok = run("(cp " + fixture_cache::quote(source) + " " + file +
                         " && python3 -c 'import os, sys; os.fsync(os.open(sys.argv[1], os.O_RDWR))' " + file + ") 2>&1",
                     error) == 0;
            super = ok ? dump_super(s.files[0]) : "";
            logged = ok && super.find("\nlog_root\t\t0\n") == std::string::npos;
        }
        if (ok && !logged) {
            *error = "no log: the kernel committed every fsync in full";
            return false;
        }
        for (size_t i = 0; ok && i < s.files.size(); i++) {
            cuts.push_back(s.files[i] + ".cut");
            ok = run("cp --sparse=always " + fixture_cache::quote(s.files[i]) + " " + fixture_cache::quote(cuts[i])) == 0;
            if (!ok) *error = "cannot copy " + s.files[i];
        }
        // Copies taken across a commit would be of two states at once.
        if (ok && dump_super(s.files[0]) != super) {
            ok = false;
            *error = "no log: the kernel committed while the members were copied";
        }
        // Nothing was cut: the file goes again (a commit made it to stay).
        if (!ok && error->rfind("no log:", 0) != 0) run("rm -f " + file);
    }
    // Back in place through the same files (a loop device keeps its file
    // open), and no loop device serves the bytes of before the cut.
    for (size_t i = 0; i < cuts.size(); i++) {
        if (ok && run("cp --sparse=always " + fixture_cache::quote(cuts[i]) + " " + fixture_cache::quote(s.files[i])) != 0) {
            *error = "cannot put " + s.files[i] + " back";
            ok = false;
        }
        unlink(cuts[i].c_str());
    }
    for (const auto &l : s.loops) run("blockdev --flushbufs " + fixture_cache::quote(l->dev));
    // (dump-super's first line names the device)
    auto fields = [](const std::string &dump) { return dump.substr(dump.find('\n') + 1); };
    if (ok && fields(dump_super(members[0])) != fields(super)) {
        *error = "the members do not read back as they were cut";
        ok = false;
    }
    return ok;
}

void expect_mount_reads_everything(const std::vector<std::string> &devices, const std::string &excludes) {
    std::string src = fixture_cache::dir("btrfs") + "/src";
    {
        mounted m(devices);
        EXPECT_TRUE(m.ok) << m.error;
        if (m.ok) {
            std::string out;
            EXPECT_EQ(run("diff -r --no-dereference -x written-by-kernel " + excludes + " '" + src + "' " + m.dir +
                              " 2>&1",
                          &out),
                      0)
                << out;
            // Every copy of every block (mirrors, parity) must read back with its checksum.
            run("btrfs scrub start -B -r " + m.dir + " 2>&1", &out);
            EXPECT_NE(out.find("no errors found"), std::string::npos) << out;
            EXPECT_EQ(run("touch " + m.dir + "/written-by-kernel && sync"), 0);
        }
    }
    EXPECT_TRUE(check(devices)) << "after the kernel mount";
}

std::string kernel_reads_everything(const std::string &dir) {
    std::string out;
    if (run("python3 " + fixture_cache::quote(QV_SOURCE_DIR "/tests/btrfs/kernel_reads.py") + " " +
                fixture_cache::quote(dir) + " 2>&1",
            &out) == 0)
        return "";
    return "the kernel cannot read everything back:\n" + out;
}

std::string read_with_members_missing(scratch &s, const std::vector<size_t> &missing,
                                      const std::function<std::string(const std::string &dir)> &judge) {
    run("btrfs device scan --forget" + join(s.devices) + " >/dev/null 2>&1");
    std::vector<std::string> present;
    for (size_t i = 0; i < s.devices.size(); i++) {
        if (std::find(missing.begin(), missing.end(), i) == missing.end())
            present.push_back(s.devices[i]);
        else
            s.loops[i].reset();
    }
    std::string result;
    {
        mounted m(present, "ro,degraded");
        result = m.ok ? judge(m.dir) : "degraded mount failed: " + m.error;
    }
    for (size_t i : missing) {
        s.loops[i] = std::make_unique<loop_dev>(s.files[i]);
        s.devices[i] = s.loops[i]->dev;
    }
    return result;
}

}  // namespace btrfs_e2e

// The parity the library writes on RAID5 and RAID6 volumes, proven by the
// kernel: files written and every filesystem-tree leaf copied by the
// library, Debian's checker on the whole set, then each choice of one (RAID5)
// or two (RAID6) members pulled out and the rest mounted degraded, where
// every file and every tree block must read back through the parity. The
// checker and the full mount read only the data stripes, and a scrub would
// write the parity anew, so only the degraded reads judge it; the scrub
// comes last.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "fixture_cache.h"
#include "write_e2e.h"

using fixture_cache::quote;
using fixture_cache::run;
using namespace btrfs_e2e;

namespace {

struct parity_case {
    const char *fixture;
    std::vector<std::vector<size_t>> pulled;
};

// New files of the library: inline, one stripe, several full stripes with
// a short tail; their names and host copies.
std::vector<std::pair<std::string, std::string>> write_files(const std::vector<std::string> &devices) {
    std::vector<std::pair<std::string, std::string>> files;
    std::mt19937_64 rng(56);
    std::string dir = fixture_cache::dir("btrfs") + "/parity." + std::to_string(getpid());
    run("mkdir -p " + quote(dir));
    for (size_t size : {size_t(3000), size_t(70000), size_t(300000), size_t(1400000)}) {
        std::string data(size, 0);
        for (char &c : data) c = char(rng());
        std::string name = "parity-" + std::to_string(size), path = dir + "/" + name;
        std::ofstream(path, std::ios::binary).write(data.data(), std::streamsize(data.size()));
        std::string out;
        EXPECT_EQ(drive(devices, "write-file " + path + " " + name, &out), 0) << out;
        files.push_back({name, path});
    }
    return files;
}

}  // namespace

TEST(BtrfsParity, EveryFileAndTreeBlockReadsBackWithMembersPulled) {
    const parity_case cases[] = {
        {"raid5", {{0}, {1}, {2}}},
        {"raid6", {{0, 1}, {0, 2}, {0, 3}, {1, 2}, {1, 3}, {2, 3}}},
    };
    std::string src = fixture_cache::dir("btrfs") + "/src";
    for (const parity_case &c : cases) {
        SCOPED_TRACE(c.fixture);
        scratch s(c.fixture, std::string("parity-") + c.fixture);
        ASSERT_FALSE(s.devices.empty());
        auto files = write_files(s.devices);
        std::string out, excludes;
        // Every leaf of the filesystem tree copied, and a new super block.
        EXPECT_EQ(drive(s.devices, "cow", &out), 0) << out;
        EXPECT_EQ(drive(s.devices, "label parity", &out), 0) << out;
        EXPECT_TRUE(check(s.devices, "--check-data-csum"));
        for (const auto &f : files) excludes += " -x " + f.first;
        for (const std::vector<size_t> &pulled : c.pulled) {
            std::string which;
            for (size_t i : pulled) which += " " + std::to_string(i);
            std::string wrong = read_with_members_missing(s, pulled, [&](const std::string &dir) {
                std::string diff;
                if (run("diff -r --no-dereference" + excludes + " " + quote(src) + " " + quote(dir) + " 2>&1", &diff))
                    return "the source tree differs:\n" + diff;
                for (const auto &f : files)
                    if (run("cmp " + quote(f.second) + " " + quote(dir + "/" + f.first) + " 2>&1", &diff))
                        return f.first + " differs: " + diff;
                return kernel_reads_everything(dir);
            });
            EXPECT_EQ(wrong, "") << "members pulled:" << which;
        }
        expect_mount_reads_everything(s.devices, excludes);
        for (const auto &f : files) unlink(f.second.c_str());
    }
    run("rm -rf " + quote(fixture_cache::dir("btrfs") + "/parity." + std::to_string(getpid())));
}

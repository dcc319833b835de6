// The library's write side end to end: the test-only driver changes copies
// of filesystems made by Debian's mkfs.btrfs in transactions (label, a new
// tree grown past leaf and node splits and emptied again, copy-on-write of
// the filesystem tree, tree creation and deletion, the free space tree), and
// Debian's `btrfs check`, `btrfs inspect-internal` and the kernel (a
// read-write loop mount that must read every original file back) judge each
// result. A crash before the super block, a full filesystem, a read-only
// open and a device that refuses writes must all leave the old filesystem.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "fixture.h"
#include "fixture_cache.h"
#include "write_e2e.h"

using fixture_cache::run;
using namespace btrfs_e2e;

namespace {

std::map<uint64_t, std::pair<uint64_t, uint64_t>> dumped_items(const std::vector<std::string> &devices, uint64_t tree,
                                                               int *level) {
    std::string out;
    run("btrfs inspect-internal dump-tree -t " + std::to_string(tree) + join(devices) + " 2>/dev/null", &out);
    std::map<uint64_t, std::pair<uint64_t, uint64_t>> items;
    std::regex item(R"(item \d+ key \((\d+) UNKNOWN\.100 (\d+)\) itemoff \d+ itemsize (\d+))");
    for (auto it = std::sregex_iterator(out.begin(), out.end(), item); it != std::sregex_iterator(); ++it)
        items[std::stoull((*it)[1])] = {std::stoull((*it)[2]), std::stoull((*it)[3])};
    std::smatch m;
    *level = std::regex_search(out, m, std::regex(R"(\n(?:node \d+ level (\d+)|leaf \d+ items))"))
                 ? (m[1].matched ? std::stoi(m[1]) : 0)
                 : -1;
    return items;
}

void expect_items(const std::vector<std::string> &devices, uint64_t count, uint64_t size, int min_level) {
    int level = -1;
    auto items = dumped_items(devices, 100, &level);
    EXPECT_EQ(items.size(), count);
    for (uint64_t k = 1; k <= count; k++) {
        auto it = items.find(1000 + k);
        ASSERT_NE(it, items.end()) << "item " << k;
        EXPECT_EQ(it->second, std::make_pair(7 * k, size)) << "item " << k;
    }
    EXPECT_GE(level, min_level);
}

// A tree as dump-tree shows it: the address and generation of every block,
// and the items (records and bodies) in key order.
struct dumped_tree {
    std::set<uint64_t> blocks;
    std::set<uint64_t> generations;
    std::string items;
};

dumped_tree tree_blocks(const std::vector<std::string> &devices, uint64_t tree) {
    dumped_tree t;
    std::istringstream in(dump_tree(devices, "-t " + std::to_string(tree)));
    static const std::regex head(R"(^(?:leaf|node) (\d+) (?:items|level) .* generation (\d+) owner )");
    std::string line;
    std::smatch m;
    while (std::getline(in, line)) {
        if (std::regex_search(line, m, head)) {
            t.blocks.insert(std::stoull(m[1]));
            t.generations.insert(std::stoull(m[2]));
        } else if (line.rfind("\titem ", 0) == 0 || line.rfind("\t\t", 0) == 0) {
            t.items += line + "\n";
        }
    }
    return t;
}

// After a copy-on-write of every path the tree holds the same items in
// blocks that are all new and all of one newer generation.
void expect_every_block_copied(const dumped_tree &before, const dumped_tree &after) {
    ASSERT_FALSE(before.blocks.empty());
    EXPECT_EQ(after.items, before.items);
    EXPECT_EQ(after.blocks.size(), before.blocks.size());
    for (uint64_t b : after.blocks) EXPECT_EQ(before.blocks.count(b), 0u) << "block " << b << " was not copied";
    ASSERT_EQ(after.generations.size(), 1u);
    EXPECT_GT(*after.generations.begin(), *before.generations.rbegin());
}

}  // namespace

struct shape_row {
    const char *fixture;
    uint64_t items;  // enough to split nodes where the fixture's metadata allows
    int min_level;
    uint32_t size = 100;
    // A tree near the size of the free space is deleted in key order, some
    // items per transaction (freed blocks are reused only after a commit).
    uint64_t delete_batch = 0;
};

void PrintTo(const shape_row &r, std::ostream *os) { *os << r.fixture; }

class BtrfsWriteShape : public testing::TestWithParam<shape_row> {};

TEST_P(BtrfsWriteShape, PassesCheckDumpTreeAndMount) {
    const shape_row r = GetParam();
    {
        // Test names cannot hold '-': the fixture names use it.
        std::string name = r.fixture;
        std::replace(name.begin(), name.end(), '_', '-');
        scratch s(name, "shape-" + name);
        ASSERT_FALSE(s.devices.empty());
        ASSERT_FALSE(s.devices[0].empty());
        std::string out;
        ASSERT_EQ(drive(s.devices, "label written-label", &out), 0) << out;
        EXPECT_TRUE(check(s.devices)) << "label";
        EXPECT_NE(dump_super(s.devices[0]).find("label\t\t\twritten-label\n"), std::string::npos);

        ASSERT_EQ(drive(s.devices, "create 100", &out), 0) << out;
        ASSERT_EQ(drive(s.devices, "insert 100 " + std::to_string(r.items) + " " + std::to_string(r.size) + " 7", &out),
                  0)
            << out;
        EXPECT_TRUE(check(s.devices)) << "insert";
        expect_items(s.devices, r.items, r.size, r.min_level);
        expect_mount_reads_everything(s.devices);

        dumped_tree fs_tree = tree_blocks(s.devices, 5);
        ASSERT_EQ(drive(s.devices, "cow", &out), 0) << out;
        EXPECT_TRUE(check(s.devices)) << "cow";
        expect_every_block_copied(fs_tree, tree_blocks(s.devices, 5));

        ASSERT_EQ(drive(s.devices, r.delete_batch ? "delete 100 0 " + std::to_string(r.delete_batch) : "delete 100 3", &out), 0)
            << out;
        EXPECT_NE(out.find("level 0\n"), std::string::npos) << out;
        EXPECT_TRUE(check(s.devices)) << "delete";
        expect_items(s.devices, 0, 100, 0);

        ASSERT_EQ(drive(s.devices, "drop 100", &out), 0) << out;
        EXPECT_TRUE(check(s.devices)) << "drop";
        std::string roots;
        run("btrfs inspect-internal dump-tree -t root" + join(s.devices) + " 2>/dev/null", &roots);
        EXPECT_EQ(roots.find("(100 ROOT_ITEM"), std::string::npos);
        expect_mount_reads_everything(s.devices);
    }
}

INSTANTIATE_TEST_SUITE_P(Shapes, BtrfsWriteShape,
                         testing::Values(shape_row{"single", 80000, 2}, shape_row{"dup", 80000, 2},
                                         shape_row{"raid1", 80000, 2}, shape_row{"csum_crc32c", 20000, 1},
                                         shape_row{"csum_xxhash", 20000, 1}, shape_row{"csum_sha256", 20000, 1},
                                         shape_row{"csum_blake2", 20000, 1}, shape_row{"node_4k", 20000, 2},
                                         shape_row{"node_64k", 20000, 1},
                                         shape_row{"node_64k_roomy", 70000, 2, 2000, 10000}, shape_row{"no_fst", 20000, 1},
                                         shape_row{"mixed", 20000, 2}, shape_row{"raid10", 20000, 1},
                                         shape_row{"raid5", 20000, 1},
                                         shape_row{"raid6", 20000, 1}),
                         [](const testing::TestParamInfo<shape_row> &i) { return std::string(i.param.fixture); });

TEST(BtrfsWrite, CrashBeforeTheSuperBlockLeavesTheOldFilesystem) {
    scratch s("single", "crash");
    std::string out;
    ASSERT_EQ(drive(s.files, "label before-crash", &out), 0) << out;
    ASSERT_EQ(drive(s.files, "create 100", &out), 0) << out;
    // A label change, then a tree grown past node splits: each commit stops
    // after its tree blocks were written.
    for (const char *cmd : {"label after-crash", "insert 100 80000 100 7"}) {
        SCOPED_TRACE(cmd);
        std::vector<uint8_t> before = fixture_cache::read_at(s.files[0], 0, 256 << 20);
        ASSERT_EQ(drive(s.files, cmd, &out, "-c"), 0) << out;
        ASSERT_NE(out.find("crash\n"), std::string::npos) << out;
        std::vector<uint8_t> after = fixture_cache::read_at(s.files[0], 0, 256 << 20);
        // Tree blocks reached the disk; the super block copies did not change.
        EXPECT_NE(before, after);
        for (uint64_t off : {uint64_t(65536), uint64_t(64) << 20})
            EXPECT_TRUE(std::equal(before.begin() + long(off), before.begin() + long(off) + 4096, after.begin() + long(off)));
        EXPECT_TRUE(check(s.files));
        EXPECT_NE(dump_super(s.files[0]).find("label\t\t\tbefore-crash\n"), std::string::npos);
        expect_items(s.files, 0, 100, 0);
    }
    expect_mount_reads_everything(s.files);
}

TEST(BtrfsWrite, FullFilesystemIsRefusedAndLeftUnchanged) {
    scratch s("single", "full");
    std::string out;
    ASSERT_EQ(drive(s.files, "create 100", &out), 0) << out;
    // Short of metadata space, a transaction start first makes a new
    // metadata chunk while the device has room.
    {
        std::string copy = fixture_cache::copy_of(s.files[0], "new-chunk");
        ASSERT_EQ(drive({copy}, "start 150", &out), 0) << out;
        EXPECT_NE(out.find("start 0\n"), std::string::npos) << out;
        EXPECT_TRUE(check({copy}));
        std::string chunks = dump_tree({copy}, "-t chunk");
        EXPECT_EQ(std::regex_search(chunks, std::regex("type METADATA")), true);
        size_t n = 0;
        for (size_t p = chunks.find("type METADATA"); p != std::string::npos; p = chunks.find("type METADATA", p + 1)) n++;
        EXPECT_EQ(n, 2u) << chunks;
        unlink(copy.c_str());
    }
    // Then data chunks take every device byte left: nothing can grow.
    ASSERT_EQ(drive(s.files, "chunk data 100", &out), 0) << out;
    ASSERT_NE(out.find("chunk -28\n"), std::string::npos) << out;
    std::vector<uint8_t> before = fixture_cache::read_at(s.files[0], 0, 256 << 20);
    // Items until the metadata space runs out; nothing is committed.
    ASSERT_EQ(drive(s.files, "fill 100 16000", &out), 0) << out;
    EXPECT_TRUE(std::regex_search(out, std::regex(R"(insert \d+: -28\n)"))) << out;
    EXPECT_EQ(fixture_cache::read_at(s.files[0], 0, 256 << 20), before);
    // A transaction announcing more than the free metadata space is refused at its start.
    ASSERT_EQ(drive(s.files, "start 300", &out), 0) << out;
    EXPECT_NE(out.find("start -28\n"), std::string::npos) << out;
    EXPECT_NE(out.find("ERROR: failed to start transaction: No space left on device"), std::string::npos) << out;
    ASSERT_EQ(drive(s.files, "start 8192", &out), 0) << out;
    EXPECT_NE(out.find("start -22\n"), std::string::npos) << out;
    EXPECT_EQ(fixture_cache::read_at(s.files[0], 0, 256 << 20), before);
    EXPECT_TRUE(check(s.files));
    // Just below that many items the inserts fit but the commit's own
    // changes (extent items, free space tree, copies) may not: such a
    // commit fails whole, one that fits passes the checker.
    std::smatch m;
    std::string fill;
    drive(s.files, "fill 100 16000", &fill);
    ASSERT_TRUE(std::regex_search(fill, m, std::regex(R"(insert (\d+): -28)")));
    uint64_t limit = std::stoull(m[1]);
    int commit_failures = 0;
    for (uint64_t back : {1, 5, 10, 20, 40}) {
        std::string copy = fixture_cache::copy_of(s.files[0], "near-full");
        std::string cmd = "insert 100 " + std::to_string(limit - back) + " 16000 1";
        if (drive({copy}, cmd, &out) == 0) {
            EXPECT_TRUE(check({copy})) << cmd;
        } else {
            EXPECT_TRUE(std::regex_search(out, std::regex(R"((insert|commit): -28\n)"))) << out;
            commit_failures += out.find("commit: -28") != std::string::npos;
            EXPECT_EQ(fixture_cache::read_at(copy, 0, 256 << 20), before) << cmd;
        }
        unlink(copy.c_str());
    }
    EXPECT_GT(commit_failures, 0);
}

// Every change the driver makes, on a filesystem opened read-only: refused
// before anything starts, and not a byte of the image changes.
TEST(BtrfsWrite, ReadOnlyOpenWritesNothing) {
    const std::string small = fixture_cache::dir("btrfs") + "/src/small";
    const struct {
        const char *fixture;
        std::vector<std::string> commands;
    } rows[] = {
        {"single",
         {"label never", "create 100", "cow", "fst-drop", "chunk data", "chunk system", "repair-sizes", "cache-clear",
          "bg-tree-convert", "write-file " + small + " new", "truncate big 4096", "unlink text"}},
        {"no-fst", {"fst-build", "cache-write"}},
    };
    for (const auto &r : rows) {
        scratch s(r.fixture, "readonly");
        std::vector<uint8_t> before = fixture_cache::read_at(s.files[0], 0, 256 << 20);
        std::string out;
        for (const std::string &cmd : r.commands) {
            EXPECT_EQ(drive(s.files, cmd, &out, "-r"), 1) << cmd << ": " << out;
            bool repair = cmd == "repair-sizes";
            EXPECT_NE(out.find(repair ? "needs all device(s) to be present and writeable"
                                      : "ERROR: cannot start a transaction on a read-only filesystem"),
                      std::string::npos)
                << cmd << ": " << out;
            EXPECT_NE(out.find(repair ? ": -19\n" : ": -30\n"), std::string::npos) << cmd << ": " << out;
        }
        EXPECT_EQ(fixture_cache::read_at(s.files[0], 0, 256 << 20), before) << r.fixture;
    }
}

// The image lives on a filesystem with no room left, so every write into a
// hole of the sparse image fails: the commit reports it and the super block
// never points at trees that were not written.
TEST(BtrfsWrite, DeviceThatRefusesWritesFailsTheCommit) {
    std::string img = btrfs_fixture::image("single");
    char dir[] = "/tmp/qv-btrfs-full-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string d = dir;
    ASSERT_EQ(run("mount -t tmpfs -o size=64m tmpfs " + d), 0);
    std::string copy = d + "/fs.img";
    EXPECT_EQ(run("cp --sparse=always '" + img + "' " + copy + " && (dd if=/dev/zero of=" + d +
                  "/filler bs=1M >/dev/null 2>&1; true)"),
              0);
    std::string out;
    EXPECT_EQ(drive({copy}, "label refused", &out), 1) << out;
    EXPECT_NE(out.find("ERROR: failed to write tree block"), std::string::npos) << out;
    EXPECT_TRUE(std::regex_search(out, std::regex(R"(commit: -(5|28)\n)"))) << out;
    EXPECT_TRUE(check({copy}));
    EXPECT_EQ(dump_super(copy).find("label\t\t\trefused"), std::string::npos);
    run("umount " + d);
    rmdir(dir);
}

TEST(BtrfsWrite, FreeSpaceTreeBuiltDroppedAndTurnedToBitmaps) {
    std::string out;
    {
        scratch s("no-fst", "fst-build");
        ASSERT_EQ(drive(s.files, "fst-build", &out), 0) << out;
        EXPECT_TRUE(check(s.files));
        EXPECT_NE(dump_super(s.files[0]).find("compat_ro_flags\t\t0x3\n"), std::string::npos);
        expect_mount_reads_everything(s.files);
    }
    {
        scratch s("single", "fst-drop");
        ASSERT_EQ(drive(s.files, "fst-drop", &out), 0) << out;
        EXPECT_TRUE(check(s.files));
        EXPECT_NE(dump_super(s.files[0]).find("compat_ro_flags\t\t0x0\n"), std::string::npos);
    }
    {
        // Two trees grown in turn interleave their blocks; dropping one
        // leaves enough free ranges in the metadata group to need bitmaps.
        scratch s("single", "fst-bitmaps");
        ASSERT_EQ(drive(s.files, "create 100", &out), 0) << out;
        ASSERT_EQ(drive(s.files, "create 101", &out), 0) << out;
        ASSERT_EQ(drive(s.files, "insert 100,101 20000 100 3", &out), 0) << out;
        ASSERT_EQ(drive(s.files, "drop 100", &out), 0) << out;
        std::string fst;
        run("btrfs inspect-internal dump-tree -t 10 '" + s.files[0] + "' 2>/dev/null", &fst);
        EXPECT_NE(fst.find("FREE_SPACE_BITMAP"), std::string::npos);
        EXPECT_TRUE(check(s.files));
        ASSERT_EQ(drive(s.files, "drop 101", &out), 0) << out;
        EXPECT_TRUE(check(s.files));
        expect_mount_reads_everything(s.files);
    }
}

// Blocks of a subvolume shared with its snapshot: the first copy turns the
// old block's references into references by parent, the snapshot's copy
// turns them back into references by tree.
TEST(BtrfsWrite, CopyOnWriteOfBlocksSharedWithASnapshot) {
    scratch s("reflink", "shared");
    std::string out;
    for (const char *cmd : {"cow 256", "cow 257", "cow 256", "cow 5"}) {
        ASSERT_EQ(drive(s.files, cmd, &out), 0) << cmd << ": " << out;
        EXPECT_TRUE(check(s.files)) << cmd;
    }
    expect_mount_reads_everything(s.files, "-x sv -x snap");
}

namespace {

bool reports_leaks(const std::string &out) {
    return out.find("leak") != std::string::npos || out.find("BUG_ON") != std::string::npos;
}

}  // namespace

// The device takes the commit's tree blocks and then refuses the super
// block: the commit fails, nothing it reserved leaks when the filesystem is
// closed, and the old filesystem stays, super block and all.
TEST(BtrfsWrite, SuperBlockRefusedAfterTheTreeBlocksLeavesTheOldFilesystem) {
    scratch s("single", "super-refused", true);
    std::string out;
    for (const char *cmd : {"label refused", "create 100", "fst-drop"}) {
        SCOPED_TRACE(cmd);
        std::string super = dump_super(s.devices[0]), before = digest(s.devices[0]);
        EXPECT_EQ(drive(s.devices, cmd, &out, "-S"), 1) << out;
        EXPECT_NE(out.find("failed to write new super block"), std::string::npos) << out;
        EXPECT_FALSE(reports_leaks(out)) << out;
        EXPECT_NE(digest(s.devices[0]), before) << "the tree blocks were written";
        EXPECT_EQ(dump_super(s.devices[0]), super);
        EXPECT_TRUE(check(s.devices));
    }
    // The device takes writes again once the driver is gone.
    ASSERT_EQ(drive(s.devices, "label accepted", &out), 0) << out;
    EXPECT_NE(dump_super(s.devices[0]).find("label\t\t\taccepted\n"), std::string::npos);
    expect_mount_reads_everything(s.devices);
}

// Building or dropping the free space tree fails at each of its tree block
// allocations in turn: each attempt is aborted whole (flags and tree as
// they were, nothing leaked) until the first that needs no more blocks.
TEST(BtrfsWrite, FreeSpaceTreeChangeFailingPartWayLeavesTheOldFilesystem) {
    const struct {
        const char *fixture;
        const char *command;
    } rows[] = {{"single", "fst-drop"}, {"node-4k", "fst-drop"}, {"no-fst", "fst-build"}};
    for (const auto &r : rows) {
        SCOPED_TRACE(std::string(r.fixture) + " " + r.command);
        scratch s(r.fixture, "fst-part-way");
        std::string super = dump_super(s.files[0]), out;
        int failures = 0;
        for (int n = 1; n < 64; n++) {
            if (drive(s.files, r.command, &out, "-F " + std::to_string(n)) == 0) break;
            failures++;
            EXPECT_TRUE(std::regex_search(out, std::regex(R"((drop|build) free space tree: -28\n)"))) << n << ": " << out;
            EXPECT_FALSE(reports_leaks(out)) << n << ": " << out;
            EXPECT_EQ(dump_super(s.files[0]), super) << n;
            EXPECT_TRUE(check(s.files)) << n;
        }
        EXPECT_GE(failures, 2);
        EXPECT_NE(dump_super(s.files[0]), super) << "the change went through at last";
        EXPECT_TRUE(check(s.files));
    }
}

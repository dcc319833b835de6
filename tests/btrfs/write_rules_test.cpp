// What the kernel and Debian's checker require of a filesystem the library
// changed, beyond trees that pass the checker: the block-group tree only
// beside the free space tree and no-holes, no version 1 cache left behind by
// the switch to the free space tree, directory names the kernel can read,
// quota counts never called right when they are not, and commits that stop
// before their super block in every command. Each case starts from Debian's
// mkfs.btrfs and ends with `btrfs check` and a kernel mount.
#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <vector>

#include "fixture.h"
#include "fixture_cache.h"
#include "write_e2e.h"

using fixture_cache::run;
using namespace btrfs_e2e;

namespace {

bool has(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

const char bgt_rule[] = "ERROR: block-group-tree feature requires free-space-tree and no-holes";

}  // namespace

// Refused before anything is written on a filesystem that lacks either
// prerequisite; on one that has both the conversion mounts, and the free
// space tree under the block-group tree can no longer be dropped.
TEST(BtrfsWriteRules, BlockGroupTreeNeedsTheFreeSpaceTreeAndNoHoles) {
    std::string out;
    for (const char *fixture : {"no-fst", "holes"}) {
        scratch s(fixture, "bgt-refused");
        std::string before = digest(s.files[0]);
        EXPECT_EQ(drive(s.files, "bg-tree-convert", &out), 1) << fixture << ": " << out;
        EXPECT_TRUE(has(out, bgt_rule)) << fixture << ": " << out;
        EXPECT_EQ(digest(s.files[0]), before) << fixture;
    }
    scratch s("single", "bgt");
    ASSERT_EQ(drive(s.files, "bg-tree-convert", &out), 0) << out;
    EXPECT_TRUE(has(dump_super(s.files[0]), "BLOCK_GROUP_TREE"));
    EXPECT_TRUE(check(s.files));
    std::string before = digest(s.files[0]);
    EXPECT_EQ(drive(s.files, "fst-drop", &out), 1) << out;
    EXPECT_TRUE(has(out, bgt_rule)) << out;
    EXPECT_EQ(digest(s.files[0]), before);
    expect_mount_reads_everything(s.files);
}

// The kernel wrote version 1 caches; building the free space tree takes
// them away with their files, so that nothing stale is left once the tree
// is dropped again.
TEST(BtrfsWriteRules, BuildingTheFreeSpaceTreeRemovesTheVersion1Cache) {
    scratch s("v1-cache", "v1-switch");
    ASSERT_TRUE(has(dump_tree(s.files, "-t root"), "(FREE_SPACE UNTYPED"));
    std::string out;
    ASSERT_EQ(drive(s.files, "fst-build", &out), 0) << out;
    EXPECT_TRUE(check(s.files));
    std::string roots = dump_tree(s.files, "-t root");
    EXPECT_FALSE(has(roots, "(FREE_SPACE UNTYPED")) << roots;
    EXPECT_FALSE(std::regex_search(roots, std::regex(R"(key \(\d+ EXTENT_DATA )"))) << roots;
    EXPECT_TRUE(has(dump_super(s.files[0]), "cache_generation\t0\n"));
    ASSERT_EQ(drive(s.files, "fst-drop", &out), 0) << out;
    EXPECT_TRUE(check(s.files)) << "the free space tree dropped";
    expect_mount_reads_everything(s.files, "-x copy");
}

// Names the kernel cannot read back are refused before anything is written;
// the longest name the kernel allows is written and read back.
TEST(BtrfsWriteRules, DirectoryNamesTheKernelRefusesAreNeverWritten) {
    scratch s("single", "names");
    std::string src = fixture_cache::dir("btrfs") + "/src/small", out;
    const struct {
        std::string name;
        int err;
    } rows[] = {{std::string(256, 'a'), -36}, {std::string(300, 'a'), -36}, {".", -22}, {"..", -22},
                {"a/b", -22},             {"/", -22},                   {"", -22}};
    std::string before = digest(s.files[0]);
    for (const auto &r : rows) {
        EXPECT_EQ(drive(s.files, "write-file " + src + " " + fixture_cache::quote(r.name), &out), 1) << r.name;
        EXPECT_TRUE(has(out, "invalid name: " + std::to_string(r.err) + "\n")) << r.name << ": " << out;
    }
    EXPECT_EQ(digest(s.files[0]), before);
    std::string longest(255, 'z');
    ASSERT_EQ(drive(s.files, "write-file " + src + " " + longest, &out), 0) << out;
    EXPECT_TRUE(check(s.files));
    mounted m(s.files);
    ASSERT_TRUE(m.ok) << m.error;
    EXPECT_EQ(run("cmp " + src + " " + m.dir + "/" + longest + " && ls " + m.dir + " >/dev/null"), 0);
}

// Quota counts the library does not keep are marked inconsistent: the
// checker accepts the filesystem, and after the kernel's rescan the counts
// agree with the checker's own again. A change outside the subvolumes
// leaves the status as it was.
TEST(BtrfsWriteRules, QuotaCountsAreMarkedInconsistentWhenSubvolumesChange) {
    scratch s("quota", "quota");
    std::string out;
    ASSERT_EQ(drive(s.files, "label quota-label", &out), 0) << out;
    EXPECT_TRUE(has(dump_tree(s.files, "-t quota"), "flags ON scan"));
    std::string big = fixture_cache::dir("btrfs") + "/src/big";
    ASSERT_EQ(drive(s.files, "write-file " + big + " counted", &out), 0) << out;
    EXPECT_TRUE(has(dump_tree(s.files, "-t quota"), "flags ON|INCONSISTENT scan"));
    EXPECT_TRUE(check(s.files));
    {
        mounted m(s.files);
        ASSERT_TRUE(m.ok) << m.error;
        EXPECT_EQ(run("btrfs quota rescan -w " + m.dir + " >/dev/null 2>&1"), 0);
        run("btrfs qgroup show --raw " + m.dir + " 2>&1", &out);
        std::smatch n;
        ASSERT_TRUE(std::regex_search(out, n, std::regex(R"(0/5\s+(\d+)\s+(\d+))"))) << out;
        // The new file counts with everything that was there.
        EXPECT_GT(std::stoull(n[1]), uint64_t(3) << 20) << out;
    }
    run("btrfs check --readonly " + s.files[0] + " 2>&1", &out);
    EXPECT_FALSE(has(out, "are different")) << out;
    EXPECT_FALSE(has(out, "inconsistent")) << out;
    EXPECT_TRUE(check(s.files));
}

// Every command that commits honours the crash point: its tree blocks reach
// the disk, its super block does not, and the old filesystem stays whole.
TEST(BtrfsWriteRules, EveryCommitStopsBeforeItsSuperBlockOnACrash) {
    const struct {
        const char *fixture;
        const char *command;
    } rows[] = {{"no-fst", "fst-build"},  {"single", "fst-drop"},      {"single", "chunk data"},
                {"single", "cache-clear"}, {"single", "bg-tree-convert"}, {"no-fst", "cache-write"}};
    for (const auto &r : rows) {
        SCOPED_TRACE(std::string(r.fixture) + " " + r.command);
        scratch s(r.fixture, "crash-every");
        std::string super = dump_super(s.files[0]), before = digest(s.files[0]), out;
        ASSERT_EQ(drive(s.files, r.command, &out, "-c"), 0) << out;
        EXPECT_TRUE(has(out, "crash\n")) << out;
        EXPECT_NE(digest(s.files[0]), before) << "no tree block was written";
        EXPECT_EQ(dump_super(s.files[0]), super);
        EXPECT_TRUE(check(s.files));
    }
}

// A full data space is one refusal, without a stray report about a group
// that was never asked for.
TEST(BtrfsWriteRules, FullDataSpaceIsRefusedQuietly) {
    scratch s("single", "data-full");
    std::string out;
    ASSERT_EQ(drive(s.files, "chunk data 100", &out), 0) << out;
    std::string big = s.files[0] + ".data";
    ASSERT_EQ(run("head -c 64M /dev/urandom > " + big), 0);
    int refused = 0;
    for (int i = 0; i < 8 && !refused; i++) refused = drive(s.files, "write-file " + big + " f" + std::to_string(i), &out);
    unlink(big.c_str());
    ASSERT_EQ(refused, 1) << out;
    EXPECT_TRUE(has(out, "reserve a data extent: -28\n")) << out;
    EXPECT_FALSE(has(out, "Unable to find block group")) << out;
    EXPECT_TRUE(check(s.files));
}

// A version 1 cache describes its group as it was: a group whose usage the
// library changes keeps no entries in its cache, so that no reader (the
// kernel at its next mount) hands out the new extents as free space; the
// kernel then writes the cache again.
TEST(BtrfsWriteRules, GroupsTheLibraryChangesLoseTheirVersion1Cache) {
    scratch s("v1-cache", "v1-stale");
    std::string out, data = s.files[0] + ".data";
    ASSERT_EQ(drive(s.files, "cache-load", &out), 0) << out;
    ASSERT_TRUE(has(out, "group 307232768 436207616: 1 match\n")) << out;
    // 20 MiB fit only the large data group.
    ASSERT_EQ(run("head -c 20M /dev/urandom > " + data), 0);
    ASSERT_EQ(drive(s.files, "write-file " + data + " stale", &out), 0) << out;
    unlink(data.c_str());
    ASSERT_EQ(drive(s.files, "cache-load", &out), 0) << out;
    EXPECT_TRUE(has(out, "group 307232768 436207616: 0\n")) << out;
    EXPECT_TRUE(has(out, "group 30408704 268435456: 0\n")) << out;
    EXPECT_FALSE(has(out, "more free space")) << out;
    EXPECT_TRUE(check(s.files));
    {
        mounted m(s.files);
        ASSERT_TRUE(m.ok) << m.error;
        EXPECT_EQ(run("touch " + m.dir + "/written-by-kernel && sync"), 0);
    }
    ASSERT_EQ(drive(s.files, "cache-load", &out), 0) << out;
    EXPECT_TRUE(has(out, "group 307232768 436207616: 1 match\n")) << out;
    EXPECT_TRUE(check(s.files));
}

// Deleting a block group takes its version 1 cache (header, file and file
// extents) with it: a new group made at the same place must not inherit a
// cache that calls it free while the kernel fills it.
TEST(BtrfsWriteRules, DeletedGroupLeavesNoVersion1CacheBehind) {
    scratch s("v1-cache", "v1-deleted");
    std::string out;
    ASSERT_EQ(drive(s.files, "chunk metadata", &out), 0) << out;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(out, m, std::regex(R"(chunk (\d+) (\d+)\n)"))) << out;
    std::string start = m[1], length = m[2];
    ASSERT_EQ(drive(s.files, "cache-write", &out), 0) << out;
    std::string roots = dump_tree(s.files, "-t root");
    ASSERT_TRUE(std::regex_search(
        roots, m, std::regex("\\(FREE_SPACE UNTYPED " + start + R"(\)[^\n]*\n\s+location key \((\d+) INODE_ITEM)")))
        << roots;
    std::string inode = m[1];
    ASSERT_EQ(drive(s.files, "bg-delete " + start + " " + length, &out), 0) << out;
    ASSERT_TRUE(has(out, "delete 0\n")) << out;
    roots = dump_tree(s.files, "-t root");
    EXPECT_FALSE(has(roots, "(FREE_SPACE UNTYPED " + start + ")")) << roots;
    EXPECT_FALSE(has(roots, "key (" + inode + " INODE_ITEM")) << roots;
    EXPECT_FALSE(has(roots, "key (" + inode + " EXTENT_DATA")) << roots;
    EXPECT_TRUE(check(s.files));
    // A new group at the same place, then the kernel's turn.
    ASSERT_EQ(drive(s.files, "chunk metadata", &out), 0) << out;
    ASSERT_TRUE(has(out, "chunk " + start + " ")) << out;
    {
        mounted mnt(s.files);
        ASSERT_TRUE(mnt.ok) << mnt.error;
        EXPECT_EQ(run("cp -r " + mnt.dir + "/many " + mnt.dir + "/again && sync"), 0);
    }
    EXPECT_TRUE(check(s.files));
}

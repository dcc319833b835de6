// The state of a volume the library is asked to write. One the kernel would
// not write is refused at open, before anything is written, with what to do
// about it: a log tree left by a power cut after fsync, a seed device, a
// half-done metadata UUID change, a missing member. One the kernel does
// write is written as the kernel writes it: two profiles of one type left by
// an interrupted conversion, trees the kernel's balance moved. Damaged
// extent references are an error that writes nothing, never a crash. Every
// fixture is made here by Debian's mkfs.btrfs, the kernel and the library;
// every write is judged by Debian's checker, a kernel mount reading every
// file back and (but on a sprout) a scrub.
#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <vector>

#include "base/device-utils.h"
#include "base/endian.h"
#include "kernel-shared/accessors.h"
#include "kernel-shared/ctree-items.h"
#include "kernel-shared/ctree-search.h"
#include "kernel-shared/ctree.h"
#include "kernel-shared/extent-tree.h"
#include "kernel-shared/extent_io.h"
#include "kernel-shared/fs-handle.h"
#include "kernel-shared/open-close.h"
#include "kernel-shared/super.h"
#include "kernel-shared/transaction.h"
#include "kernel-shared/tree-roots.h"
#include "fixture.h"
#include "fixture_cache.h"
#include "write_e2e.h"

using fixture_cache::quote;
using fixture_cache::run;
using namespace btrfs_e2e;

namespace {

bool has(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

std::string source(const std::string &name) { return fixture_cache::dir("btrfs") + "/src/" + name; }

std::string digests(const std::vector<std::string> &files) {
    std::string all;
    for (const std::string &f : files) all += digest(f) + " ";
    return all;
}

// Every command is refused at open with the reason, and no byte changes.
void expect_refused(const std::vector<std::string> &devices, const std::vector<std::string> &files,
                    const std::string &reason) {
    const std::string commands[] = {"label refused", "write-file " + source("big") + " refused", "chunk data"};
    std::string before = digests(files), out;
    for (const std::string &c : commands) {
        EXPECT_EQ(drive(devices, c, &out), 1) << c << ": " << out;
        EXPECT_TRUE(has(out, "ERROR: " + reason)) << c << ": " << out;
        EXPECT_TRUE(has(out, "write_driver: open: -1\n")) << c << ": " << out;
    }
    EXPECT_EQ(digests(files), before);
}

// A file a kernel mount must read back: the bytes of a source file (its
// first `bytes` when that is not 0) under `name`.
struct read_back {
    std::string source, name;
    uint64_t bytes = 0;
};

// What a kernel mount at dir reads differently from the files, and, with
// `tree`, from the source tree (besides the files and the names in
// `others`); empty when nothing differs.
std::string differences(const std::string &dir, const std::vector<read_back> &files, bool tree,
                        const std::vector<std::string> &others = {}) {
    std::string cmd = "true", skip, out;
    for (const read_back &f : files) {
        cmd += " && cmp " + (f.bytes ? "-n " + std::to_string(f.bytes) + " " : std::string()) + quote(source(f.source)) +
               " " + quote(dir + "/" + f.name);
        skip += " -x " + quote(f.name);
    }
    for (const std::string &o : others) skip += " -x " + quote(o);
    if (tree) cmd += " && diff -r --no-dereference" + skip + " " + quote(fixture_cache::dir("btrfs") + "/src") + " " + dir;
    return run("(" + cmd + ") 2>&1", &out) == 0 ? "" : out + "(differs)";
}

// Whether a read-only open (the one imaging uses) still works.
// Its block cache may take a quarter of the memory, no more.
bool opens_for_reading(const std::vector<std::string> &members) {
    btrfs_fs_handle *fs = btrfs_fixture::open_image(members);
    if (!fs) return false;
    EXPECT_EQ(fs->eb_cache.limit, total_memory_bytes() / 4);
    close_ctree_fs_info(fs);
    return true;
}

// Many small files in extents of their own, then a snapshot of the top
// subvolume: every leaf of the filesystem tree is shared, so its first copy
// adds a reference to each data extent it points at.
std::string shared_leaves_image() {
    return fixture_cache::build_once("btrfs", "shared-leaves.img", [](const std::string &tmp) {
        return run("IMG=" + quote(tmp) +
                   "; truncate -s 256M $IMG && mkfs.btrfs -q -f $IMG && M=$(mktemp -d) && L=$(losetup -f --show $IMG) && "
                   "mount $L $M && python3 -c 'import os, sys; [open(\"%s/f%d\" % (sys.argv[1], i), \"wb\")"
                   ".write(os.urandom(5000)) for i in range(600)]' $M && sync && "
                   "btrfs -q subvolume snapshot $M $M/snap >/dev/null && sync; rc=$?; umount $M; losetup -d $L; "
                   "rmdir $M; exit $rc") == 0;
    });
}

// A data extent with one reference, held by a leaf the kernel has not
// copied since the snapshot (one it copied holds its references by parent).
bool is_data_extent_item(extent_buffer *leaf, int slot, tree_key *key) {
    btrfs_item_key_to_cpu(leaf, key, slot);
    if (key->type != btrfs_extent_item_key || btrfs_item_size(leaf, slot) < 24) return false;
    unsigned long ei = btrfs_item_ptr_offset(leaf, slot);
    return (eb_get_u64(leaf, ei, 16) & btrfs_extent_flag_data) && eb_get_u64(leaf, ei, 0) == 1;
}

// A data extent item inside the run of data items of the extent tree: the
// last of its leaf (the next leaf starts with one too), or one with another
// after it in its leaf. Objectid 0 when there is none.
tree_key data_extent_item(btrfs_fs_handle *fs, bool last_of_leaf) {
    btrfs_root_handle *root = extent_root_for(fs, 0);
    tree_path *path = btrfs_path_alloc();
    tree_key key = {0, 0, 0}, found = {0, 0, 0}, previous_last = {0, 0, 0}, next;
    bool previous_was_data = false;
    int ret = btrfs_search_slot(nullptr, root, &key, path, 0, 0);
    while (ret >= 0 && !found.objectid) {
        extent_buffer *leaf = path->nodes[0];
        int n = int(btrfs_header_nritems(leaf));
        if (last_of_leaf) {
            if (previous_was_data && n && is_data_extent_item(leaf, 0, &next)) found = previous_last;
            previous_was_data = n && is_data_extent_item(leaf, n - 1, &previous_last);
        } else {
            for (int i = 0; i + 1 < n && !found.objectid; i++)
                if (is_data_extent_item(leaf, i, &key) && is_data_extent_item(leaf, i + 1, &next)) found = key;
        }
        ret = btrfs_next_leaf(root, path);
        if (ret) break;
    }
    btrfs_path_free(path);
    return found;
}

// The name in the top directory of the file whose extent starts at bytenr.
std::string file_of_extent(btrfs_fs_handle *fs, uint64_t bytenr) {
    tree_path *path = btrfs_path_alloc();
    tree_key key = {0, 0, 0};
    uint64_t ino = 0;
    int ret = btrfs_search_slot(nullptr, fs->fs_root, &key, path, 0, 0);
    while (ret >= 0 && !ino) {
        extent_buffer *leaf = path->nodes[0];
        if (path->slots[0] >= int(btrfs_header_nritems(leaf))) {
            if (btrfs_next_leaf(fs->fs_root, path)) break;
            continue;
        }
        btrfs_item_key_to_cpu(leaf, &key, path->slots[0]);
        unsigned long fi = btrfs_item_ptr_offset(leaf, path->slots[0]++);
        if (key.type == btrfs_extent_data_key && eb_get_u8(leaf, fi, 20) == 1 && eb_get_u64(leaf, fi, 21) == bytenr)
            ino = key.objectid;
    }
    btrfs_path_release(path);
    std::string name;
    key = {ino, btrfs_inode_ref_key, 256};
    if (ino && btrfs_search_slot(nullptr, fs->fs_root, &key, path, 0, 0) == 0) {
        extent_buffer *leaf = path->nodes[0];
        unsigned long ref = btrfs_item_ptr_offset(leaf, path->slots[0]);
        name.resize(eb_get_u16(leaf, ref, 8));
        copy_from_extent_buffer(leaf, name.data(), ref + 10, name.size());
    }
    btrfs_path_free(path);
    return name;
}

}  // namespace

// The log an fsync left before the power went belongs to the next kernel
// mount: a commit over it would leave it pointing at trees that are gone.
// Reading keeps working (the log is read too); once the kernel has replayed
// it, the library writes again.
TEST(BtrfsVolumeState, UnreplayedLogIsRefusedUntilTheKernelReplaysIt) {
    scratch s("single", "log");
    std::string err;
    ASSERT_TRUE(power_cut_after_fsync(s, s.files, source("big"), "fsynced", &err)) << err;
    ASSERT_FALSE(has(dump_super(s.files[0]), "\nlog_root\t\t0\n")) << dump_super(s.files[0]);
    expect_refused(s.files, s.files, "the filesystem has a log tree that was never replayed");
    std::string out;
    drive(s.files, "label refused", &out);
    EXPECT_TRUE(has(out, "mount it once with the kernel to replay the log")) << out;
    {
        btrfs_fs_handle *fs = btrfs_fixture::open_image(s.files);
        ASSERT_NE(fs, nullptr);
        ASSERT_NE(fs->log_tree_root, nullptr);
        EXPECT_NE(fs->log_tree_root->node, nullptr) << "the log is read with the rest";
        close_ctree_fs_info(fs);
    }
    EXPECT_TRUE(check(s.files, "--check-data-csum"));
    {
        mounted m(s.files);
        ASSERT_TRUE(m.ok) << m.error;
        EXPECT_EQ(differences(m.dir, {{"big", "fsynced"}}, false), "") << "the replayed file";
    }
    ASSERT_TRUE(has(dump_super(s.files[0]), "\nlog_root\t\t0\n"));
    ASSERT_EQ(drive(s.files, "write-file " + source("inline") + " after-replay", &out), 0) << out;
    EXPECT_TRUE(check(s.files, "--check-data-csum"));
    expect_mount_reads_everything(s.files, "-x fsynced -x after-replay");
}

// The kernel mounts a seed read-only only, since the filesystems sprouted
// from it share its blocks: the library refuses it too, and writes to a
// sprout without touching the seed below it.
TEST(BtrfsVolumeState, SeedIsNeverWrittenItsSproutIs) {
    // A filesystem of its own: the kernel keeps a seed it has seen
    // registered after its sprout is gone, and a later seed with the same id
    // but an older generation would not mount.
    btrfs_fixture::image("single");  // made with the source tree
    scratch s;
    std::string base = fixture_cache::dir("btrfs") + "/seed." + std::to_string(getpid()), out;
    ASSERT_EQ(run("truncate -s 256M " + quote(base) + " && mkfs.btrfs -q -f --rootdir " +
                      quote(fixture_cache::dir("btrfs") + "/src") + " " + quote(base) + " && btrfstune -S 1 " +
                      quote(base) + " 2>&1 && truncate -s 256M " + quote(base + ".sprout"),
                  &out),
              0)
        << out;
    std::string seed = s.add_member(base), sprout = s.add_member(base + ".sprout");
    // A sprout made by the kernel: a new device added to the mounted seed.
    {
        mounted m({seed}, "ro");
        ASSERT_TRUE(m.ok) << m.error;
        ASSERT_EQ(run("btrfs device add -f " + quote(sprout) + " " + m.dir + " >/dev/null 2>&1 && mount -o remount,rw " +
                          m.dir + " && cp " + source("text") + " " + m.dir + "/by-kernel && sync 2>&1",
                      &out),
                  0)
            << out;
    }
    // Written, the seed would hand blocks the sprout shares to new trees.
    expect_refused({seed}, {s.files[0]}, "the filesystem is a seed device, which is never written");
    std::string seed_before = digest(s.files[0]);
    std::vector<std::string> set = {sprout, seed};
    ASSERT_EQ(drive(set, "write-file " + source("big") + " by-library", &out), 0) << out;
    ASSERT_EQ(drive(set, "label sprouted", &out), 0) << out;
    EXPECT_EQ(digest(s.files[0]), seed_before) << "the seed below the sprout";
    EXPECT_TRUE(check(set, "--check-data-csum"));
    // No scrub: on a sprout it reports errors in the seed's blocks even
    // when only the kernel wrote.
    {
        mounted m(set);
        ASSERT_TRUE(m.ok) << m.error;
        EXPECT_EQ(differences(m.dir, {{"big", "by-library"}, {"text", "by-kernel"}}, true),
                  "");
        EXPECT_EQ(run("touch " + m.dir + "/written-by-kernel && sync"), 0);
    }
    EXPECT_TRUE(check(set, "--check-data-csum")) << "after the kernel mount";
    EXPECT_EQ(digest(s.files[0]), seed_before);
}

// A fsid or metadata UUID change that stopped half-way is finished by the
// tool that began it. The first is refused even for reading (imaging always
// refused it); the second only for writing.
TEST(BtrfsVolumeState, HalfDoneUuidChangeIsRefused) {
    const struct {
        uint64_t flag;
        const char *reason;
        bool readable;
    } rows[] = {{btrfs_super_flag_changing_fsid, "Filesystem UUID change in progress", false},
                {btrfs_super_flag_changing_fsid_v2, "metadata UUID change in progress", true}};
    for (const auto &r : rows) {
        SCOPED_TRACE(r.reason);
        scratch s("single", "uuid-change");
        {
            btrfs_fs_handle *fs = btrfs_fixture::open_image(s.files, open_ctree_writes);
            ASSERT_NE(fs, nullptr);
            uint8_t *sb = fs->super_block_copy;
            put_le64(sb + sb_off_flags, sb_u64(sb, sb_off_flags) | r.flag);
            ASSERT_EQ(write_super_copies(fs), 0);
            close_ctree_fs_info(fs);
        }
        expect_refused(s.files, s.files, r.reason);
        EXPECT_EQ(opens_for_reading(s.files), r.readable);
    }
}

// A member that is not there is named, not taken for a full device; the
// member alone still opens for reading.
TEST(BtrfsVolumeState, MissingMemberIsRefusedByName) {
    std::string member = fixture_cache::copy_of(btrfs_fixture::image_set("raid1")[0], "missing");
    expect_refused({member}, {member}, "device 2 of the filesystem is missing");
    EXPECT_TRUE(opens_for_reading({member}));
    unlink(member.c_str());
}

// An interrupted conversion (here the kernel's balance stopped after one
// chunk) leaves two profiles of data and of metadata. The kernel goes on
// writing the one of most redundancy, and so does the library: new chunks
// take it, and files, labels and chunks are written as on any volume.
TEST(BtrfsVolumeState, TwoProfilesOfOneTypeWriteTheMostRedundant) {
    const struct {
        const char *fixture;
        const char *convert;
        const char *data, *metadata;
    } rows[] = {{"raid1", "-dconvert=raid0,limit=1 -mconvert=single,limit=1", "DATA|RAID1", "METADATA|RAID1"},
                {"dup-roomy", "-dconvert=single,limit=1 -mconvert=single,limit=1", "DATA|DUP", "METADATA|DUP"}};
    for (const auto &r : rows) {
        SCOPED_TRACE(r.fixture);
        scratch s(r.fixture, "two-profiles", true);
        std::string out;
        // A second chunk of each, so that converting one leaves the other.
        ASSERT_EQ(drive(s.devices, "chunk data", &out), 0) << out;
        ASSERT_EQ(drive(s.devices, "chunk metadata", &out), 0) << out;
        {
            mounted m(s.devices);
            ASSERT_TRUE(m.ok) << m.error;
            ASSERT_EQ(run("btrfs balance start -f " + std::string(r.convert) + " " + m.dir + " 2>&1", &out), 0) << out;
            run("btrfs filesystem df " + m.dir, &out);
        }
        ASSERT_TRUE(std::regex_search(out, std::regex(R"(Data, \S+: total[^\n]*\nData, )"))) << out;
        ASSERT_TRUE(std::regex_search(out, std::regex(R"(Metadata, \S+: total[^\n]*\nMetadata, )"))) << out;
        ASSERT_EQ(drive(s.devices, "label two-profiles", &out), 0) << out;
        ASSERT_EQ(drive(s.devices, "write-file " + source("big") + " after-conversion", &out), 0) << out;
        std::string chunks_before = dump_tree(s.devices, "-t chunk");
        ASSERT_EQ(drive(s.devices, "chunk data", &out), 0) << out;
        ASSERT_EQ(drive(s.devices, "chunk metadata", &out), 0) << out;
        std::string chunks = dump_tree(s.devices, "-t chunk");
        auto count = [](const std::string &text, const std::string &type) {
            size_t n = 0;
            for (size_t p = text.find("type " + type + "\n"); p != std::string::npos; p = text.find("type " + type + "\n", p + 1))
                n++;
            return n;
        };
        EXPECT_EQ(count(chunks, r.data), count(chunks_before, r.data) + 1) << chunks;
        EXPECT_EQ(count(chunks, r.metadata), count(chunks_before, r.metadata) + 1) << chunks;
        EXPECT_TRUE(check(s.devices, "--check-data-csum"));
        {
            mounted m(s.devices);
            ASSERT_TRUE(m.ok) << m.error;
            EXPECT_EQ(differences(m.dir, {{"big", "after-conversion"}}, false), "");
        }
        expect_mount_reads_everything(s.devices, "-x after-conversion");
    }
}

// A data extent whose extent item is gone (deleted, or cut off the end of
// its leaf by a leaf count one short) cannot take the reference a copy of a
// shared leaf adds: every command that copies such a leaf stops with -117
// before anything is written.
TEST(BtrfsVolumeState, MissingExtentItemIsAnErrorNotACrash) {
    for (bool last_of_leaf : {false, true}) {
        SCOPED_TRACE(last_of_leaf ? "leaf count one short" : "extent item deleted");
        std::string img = fixture_cache::copy_of(shared_leaves_image(), "damaged-refs"), name;
        {
            btrfs_fs_handle *fs = btrfs_fixture::open_image({img}, open_ctree_writes);
            ASSERT_NE(fs, nullptr);
            tree_key victim = data_extent_item(fs, last_of_leaf);
            ASSERT_NE(victim.objectid, 0u);
            name = file_of_extent(fs, victim.objectid);
            ASSERT_FALSE(name.empty());
            btrfs_root_handle *extents = extent_root_for(fs, victim.objectid);
            trans_handle *trans = btrfs_begin_transaction(fs->tree_root, 1);
            tree_path *path = btrfs_path_alloc();
            ASSERT_EQ(btrfs_search_slot(trans, extents, &victim, path, last_of_leaf ? 0 : -1, 1), 0);
            extent_buffer *leaf = path->nodes[0];
            if (last_of_leaf) {
                ASSERT_EQ(path->slots[0] + 1, int(btrfs_header_nritems(leaf)));
                btrfs_set_header_nritems(leaf, btrfs_header_nritems(leaf) - 1);
                dirty_extent_buffer(leaf);
            } else {
                ASSERT_EQ(btrfs_del_items(trans, extents, path, path->slots[0], 1), 0);
            }
            btrfs_path_free(path);
            ASSERT_EQ(btrfs_commit_trans(trans, fs->tree_root), 0);
            close_ctree_fs_info(fs);
            ASSERT_FALSE(has(dump_tree({img}, "-t extent"), "key (" + std::to_string(victim.objectid) + " EXTENT_ITEM"));
        }
        std::string out;
        run("btrfs check --readonly " + quote(img) + " 2>&1", &out);
        ASSERT_TRUE(has(out, "errors found in extent allocation tree")) << out;
        for (const std::string &cmd : {std::string("cow"), "truncate " + name + " 100", "unlink " + name}) {
            std::string copy = fixture_cache::copy_of(img, "command"), before = digest(copy);
            EXPECT_EQ(drive({copy}, cmd, &out), 1) << cmd << ": " << out;
            EXPECT_TRUE(has(out, ": -117\n")) << cmd << ": " << out;
            EXPECT_TRUE(has(out, "not found: cannot add a reference")) << cmd << ": " << out;
            EXPECT_EQ(digest(copy), before) << cmd;
            unlink(copy.c_str());
        }
        unlink(img.c_str());
    }
}

// The kernel's balance moves the blocks of a filesystem tree shared with a
// snapshot and counts their children by parent from then on. Dropping such
// a parent is queued in the transaction; the copies made after it must see
// the queued drop, or they keep the references of blocks they free.
TEST(BtrfsVolumeState, TreesTheKernelRelocatedKeepTheirReferences) {
    // Small nodes: a tree of three levels, whose middle level is counted by parent too.
    scratch s("node-4k", "relocated");
    std::string out;
    {
        mounted m(s.files);
        ASSERT_TRUE(m.ok) << m.error;
        ASSERT_EQ(run("cp --reflink=always " + m.dir + "/big " + m.dir + "/clone && btrfs -q subvolume snapshot " + m.dir +
                          " " + m.dir + "/snap && cp " + source("deep/er/est/mid") + " " + m.dir + "/mid && sync && " +
                          "btrfs balance start -m " + m.dir + " >/dev/null 2>&1",
                      &out),
                  0)
            << out;
    }
    ASSERT_TRUE(check(s.files));
    const std::string commands[] = {"write-file " + source("big") + " after-balance", "truncate clone 5000", "cow",
                                    "unlink mid"};
    for (const std::string &c : commands) {
        ASSERT_EQ(drive(s.files, c, &out), 0) << c << ": " << out;
        EXPECT_TRUE(check(s.files, "--check-data-csum")) << c;
    }
    mounted m(s.files);
    ASSERT_TRUE(m.ok) << m.error;
    EXPECT_EQ(differences(m.dir, {{"big", "after-balance"}, {"big", "clone", 5000}}, true, {"snap"}), "");
    run("btrfs scrub start -B -r " + m.dir + " 2>&1", &out);
    EXPECT_TRUE(has(out, "no errors found")) << out;
}

// A tree block holds one reference from a tree: adding it again means the
// extent tree is damaged, and the transaction can no longer be committed.
TEST(BtrfsVolumeState, ATreeBlockReferenceAddedTwiceIsDamage) {
    std::string img = btrfs_fixture::scratch_copy("single", "ref-twice"), before = digest(img);
    btrfs_fs_handle *fs = btrfs_fixture::open_image({img}, open_ctree_writes);
    ASSERT_NE(fs, nullptr);
    extent_buffer *top = fs->fs_root->node;
    trans_handle *trans = btrfs_begin_transaction(fs->fs_root, 1);
    testing::internal::CaptureStderr();
    EXPECT_EQ(btrfs_inc_extent_ref(trans, top->start, fs->nodesize, 0, btrfs_fs_tree_objectid, btrfs_header_level(top), 0),
              -117);
    EXPECT_TRUE(has(testing::internal::GetCapturedStderr(), "already referenced by 5"));
    EXPECT_NE(fs->abort_code, 0);
    EXPECT_EQ(btrfs_commit_trans(trans, fs->fs_root), -30);
    close_ctree_fs_info(fs);
    EXPECT_EQ(digest(img), before);
    unlink(img.c_str());
}

// A data extent shared by many files holds its first references inline and
// the later ones keyed. Unlinked in the order they were made, the last file
// to go holds a keyed reference: dropping it frees the extent.
TEST(BtrfsVolumeState, ExtentWhoseLastReferenceIsKeyedIsFreedWithIt) {
    scratch s("single", "keyed-last");
    const int copies = 80;
    std::string out;
    {
        mounted m(s.files);
        ASSERT_TRUE(m.ok) << m.error;
        std::string cmd = "head -c 262144 /dev/urandom > " + m.dir + "/c0";
        for (int i = 1; i < copies; i++)
            cmd += " && cp --reflink=always " + m.dir + "/c0 " + m.dir + "/c" + std::to_string(i);
        ASSERT_EQ(run(cmd + " && sync", &out), 0) << out;
    }
    std::string extents = dump_tree(s.files, "-t extent");
    ASSERT_TRUE(has(extents, "EXTENT_DATA_REF")) << "no keyed reference";
    for (int i = 0; i < copies; i++)
        ASSERT_EQ(drive(s.files, "unlink c" + std::to_string(i), &out), 0) << i << ": " << out;
    EXPECT_FALSE(has(dump_tree(s.files, "-t extent"), "EXTENT_DATA_REF"));
    EXPECT_TRUE(check(s.files, "--check-data-csum"));
    expect_mount_reads_everything(s.files);
}

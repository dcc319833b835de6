// Changes and commits that meet a failing device, through the stand-in
// platform layer (writes to chosen blocks fail with EIO): the quota files'
// write-back on a volume that keeps them, the NAT bits, SIT and NAT blocks
// of a commit, a new directory's first block. Each failure fails the
// change or the commit (-5) and leaves the checkpoint before it the
// volume's, whole: the mount takes the same pack and version, and fsck.f2fs
// finds the volume clean.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "f2fs_check_state.h"
#include "f2fs_file.h"
#include "f2fs_inode_create.h"
#include "f2fs_inode_geometry.h"
#include "f2fs_io.h"
#include "f2fs_meta_write.h"
#include "f2fs_mount.h"
#include "f2fs_node_alloc.h"
#include "standin_platform.h"
#include "test_f2fs_util.h"

namespace {

f2fs_mount_info *mount(const std::string &path, bool read_only) {
    f2fs_init_settings();
    c.devices[0].path = strdup(path.c_str());
    c.read_only = read_only;
    if (f2fs_get_device_info() < 0) return nullptr;
    memset(&gfsck, 0, sizeof(gfsck));
    gfsck.sbi.fsck = &gfsck;
    return f2fs_do_mount(&gfsck.sbi) == 0 ? &gfsck.sbi : nullptr;
}

void unmount(f2fs_mount_info *sbi) {
    f2fs_unmount_volume(sbi);
    f2fs_finalize_device();
}

// The pack the mount takes and its version.
std::pair<int, uint64_t> current_pack(const std::string &path) {
    f2fs_mount_info *sbi = mount(path, true);
    EXPECT_NE(sbi, nullptr);
    if (!sbi) return {0, 0};
    std::pair<int, uint64_t> out{sbi->current_pack, sbi->checkpoint->checkpoint_ver.get()};
    unmount(sbi);
    return out;
}

bool fsck_clean(const std::string &path) { return run("fsck.f2fs -f --dry-run " + quote(path) + " >/dev/null") == 0; }

// A new owner's file of three blocks under the root, then the commit.
int change_and_commit(const std::string &path) {
    f2fs_mount_info *sbi = mount(path, false);
    if (!sbi) return -1000;
    f2fs_dentry de = new_entry("owned", F2FS_FT_REG_FILE, sbi->root_ino);
    de.uid = 4321;
    de.gid = 4322;
    int err = f2fs_create(sbi, &de);
    std::vector<uint8_t> data(3 * F2FS_BLKSIZE, 0x5A);
    if (err == 0 && f2fs_write(sbi, de.ino, data.data(), data.size(), 0) != data.size()) err = -1001;
    if (err == 0) err = write_checkpoint(sbi);
    unmount(sbi);
    return err;
}

// The blocks of the quota files: their inodes and their data.
struct quota_blocks {
    std::set<uint64_t> inodes, data;
};

quota_blocks blocks_of_quota_files(const std::string &path) {
    quota_blocks out;
    f2fs_mount_info *sbi = mount(path, true);
    EXPECT_NE(sbi, nullptr);
    if (!sbi) return out;
    for (uint32_t t = 0; t < F2FS_MAX_QUOTAS; t++) {
        uint32_t ino = sbi->superblock->qf_ino[t].get();
        if (!ino) continue;
        f2fs_node_info ni;
        get_nat_entry(sbi, ino, &ni);
        out.inodes.insert(ni.blk_addr);
        f2fs_node inode;
        EXPECT_EQ(read_inode_block(sbi, ino, &inode), 0);
        // (quota files of a few ids fit the inode's own addresses)
        for (uint32_t k = 0; k < inode_addr_count(&inode.i); k++)
            if (uint32_t addr = datablock_addr(&inode, k); is_main_blkaddr(sbi, addr)) out.data.insert(addr);
    }
    unmount(sbi);
    return out;
}

std::set<uint64_t> minus(const std::set<uint64_t> &a, const std::set<uint64_t> &b) {
    std::set<uint64_t> out;
    for (uint64_t x : a)
        if (!b.count(x)) out.insert(x);
    return out;
}

struct FailingDevice : ::testing::Test {
    void TearDown() override { standin = standin_answers(); }
};

// The same change on two copies: on the first it commits, and the blocks
// its quota write-back wrote are those the second copy's device then fails,
// its quota inodes' in one run and its quota data's in another.
TEST_F(FailingDevice, QuotaWriteBackFailsTheCommit) {
    std::string quota = fixture_volume("quota");
    ASSERT_FALSE(quota.empty());
    std::string done = fixture_cache::copy_of(quota, "failed-quota-done");
    quota_blocks before = blocks_of_quota_files(done);
    ASSERT_EQ(change_and_commit(done), 0);
    quota_blocks after = blocks_of_quota_files(done);
    unlink(done.c_str());
    std::set<uint64_t> written[2] = {minus(after.inodes, before.inodes), minus(after.data, before.data)};
    for (const std::set<uint64_t> &blocks : written) {
        ASSERT_FALSE(blocks.empty());
        std::string path = fixture_cache::copy_of(quota, "failed-quota");
        auto pack = current_pack(path);
        standin.failing_blocks = blocks;
        standin.failed_writes = 0;
        EXPECT_EQ(change_and_commit(path), -5);
        EXPECT_GT(standin.failed_writes, 0u);
        standin.failing_blocks.clear();
        EXPECT_EQ(current_pack(path), pack);
        EXPECT_TRUE(fsck_clean(path));
        unlink(path.c_str());
    }
}

// A new directory, "new", under the root; its inode number or 0.
uint32_t make_dir(f2fs_mount_info *sbi, int *err) {
    f2fs_dentry de = new_entry("new", F2FS_FT_DIR, sbi->root_ino, 0755);
    *err = f2fs_create(sbi, &de);
    return de.ino;
}

// The metadata a commit writes fails, area by area (the NAT bits of the
// pack it writes, the SIT, the NAT): the new pack stays invalid and the one
// before it is the volume's.
TEST_F(FailingDevice, MetadataWritesFailTheCommit) {
    std::string fresh = fixture_volume("fresh");
    ASSERT_FALSE(fresh.empty());
    for (const char *area : {"nat bits", "sit", "nat"}) {
        std::string path = fixture_cache::copy_of(fresh, "failed-metadata");
        auto pack = current_pack(path);
        f2fs_mount_info *sbi = mount(path, false);
        ASSERT_NE(sbi, nullptr);
        const f2fs_super_block *sb = sbi->superblock;
        uint64_t first, count;
        if (strcmp(area, "nat bits") == 0) {
            ASSERT_NE(sbi->checkpoint->ckpt_flags.get() & CP_NAT_BITS_FLAG, 0u);
            count = f2fs_nat_bits_blocks(sb);
            first = f2fs_cp_pack_start(sb, 3 - sbi->current_pack) + sbi->blocks_per_seg - count;
        } else if (strcmp(area, "sit") == 0) {
            first = sb->sit_blkaddr.get();
            count = uint64_t(sb->segment_count_sit.get()) * sbi->blocks_per_seg;
        } else {
            first = sb->nat_blkaddr.get();
            count = uint64_t(sb->segment_count_nat.get()) * sbi->blocks_per_seg;
        }
        for (uint64_t b = first; b < first + count; b++) standin.failing_blocks.insert(b);
        standin.failed_writes = 0;
        int err;
        EXPECT_NE(make_dir(sbi, &err), 0u) << area;
        EXPECT_EQ(err, 0) << area;
        EXPECT_EQ(write_checkpoint(sbi), -5) << area;
        EXPECT_GT(standin.failed_writes, 0u) << area;
        unmount(sbi);
        standin.failing_blocks.clear();
        EXPECT_EQ(current_pack(path), pack) << area;
        EXPECT_TRUE(fsck_clean(path)) << area;
        unlink(path.c_str());
    }
}

// The block of a new directory's "." and ".." fails: the creation fails
// (-5), and so does every commit after it.
TEST_F(FailingDevice, NewDirectoryBlockFailsTheCreation) {
    std::string fresh = fixture_volume("fresh");
    ASSERT_FALSE(fresh.empty());
    // Where the directory's block goes, from the same creation on a copy.
    std::string done = fixture_cache::copy_of(fresh, "failed-dir-done");
    f2fs_mount_info *sbi = mount(done, false);
    ASSERT_NE(sbi, nullptr);
    int err;
    uint32_t ino = make_dir(sbi, &err);
    ASSERT_EQ(err, 0);
    f2fs_node dir;
    ASSERT_EQ(read_inode_block(sbi, ino, &dir), 0);
    uint32_t block = datablock_addr(&dir, 0);
    unmount(sbi);
    unlink(done.c_str());
    ASSERT_NE(block, 0u);
    std::string path = fixture_cache::copy_of(fresh, "failed-dir");
    auto pack = current_pack(path);
    sbi = mount(path, false);
    ASSERT_NE(sbi, nullptr);
    standin.failing_blocks = {block};
    make_dir(sbi, &err);
    EXPECT_EQ(err, -5);
    EXPECT_EQ(standin.failed_writes, 1u);
    EXPECT_EQ(write_checkpoint(sbi), -5);
    unmount(sbi);
    standin.failing_blocks.clear();
    EXPECT_EQ(current_pack(path), pack);
    EXPECT_TRUE(fsck_clean(path));
    unlink(path.c_str());
}

}  // namespace

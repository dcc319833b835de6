// Commits that meet a failing device, through the stand-in platform layer
// (writes to chosen blocks fail with EIO): the quota files' write-back on a
// volume that keeps them, and the NAT bits of a checkpoint pack. Either
// failure fails the commit (-5) and leaves the checkpoint before it the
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
    f2fs_dentry de{};
    de.name = reinterpret_cast<const uint8_t *>("owned");
    de.len = 5;
    de.file_type = F2FS_FT_REG_FILE;
    de.mode = 0644;
    de.uid = 4321;
    de.gid = 4322;
    de.pino = sbi->root_ino;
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

// The NAT bits of the pack a commit writes fail: the pack stays invalid
// and the one before it is the volume's.
TEST_F(FailingDevice, NatBitsFailTheCommit) {
    std::string fresh = fixture_volume("fresh");
    ASSERT_FALSE(fresh.empty());
    std::string path = fixture_cache::copy_of(fresh, "failed-nat-bits");
    auto pack = current_pack(path);
    f2fs_mount_info *sbi = mount(path, false);
    ASSERT_NE(sbi, nullptr);
    ASSERT_NE(sbi->checkpoint->ckpt_flags.get() & CP_NAT_BITS_FLAG, 0u);
    uint32_t n = f2fs_nat_bits_blocks(sbi->superblock);
    uint64_t end = f2fs_cp_pack_start(sbi->superblock, 3 - sbi->current_pack) + sbi->blocks_per_seg;
    for (uint64_t b = end - n; b < end; b++) standin.failing_blocks.insert(b);
    f2fs_dentry de{};
    de.name = reinterpret_cast<const uint8_t *>("new");
    de.len = 3;
    de.file_type = F2FS_FT_DIR;
    de.mode = 0755;
    de.pino = sbi->root_ino;
    ASSERT_EQ(f2fs_create(sbi, &de), 0);
    EXPECT_EQ(write_checkpoint(sbi), -5);
    EXPECT_GT(standin.failed_writes, 0u);
    unmount(sbi);
    standin.failing_blocks.clear();
    EXPECT_EQ(current_pack(path), pack);
    EXPECT_TRUE(fsck_clean(path));
    unlink(path.c_str());
}

}  // namespace

// Volume opens on image files and loop devices, with the SCSI requests
// answered by a stand-in: where the volume information is found (at 1 MiB or
// in an MBR partition of type 0xFB), which versions open read-write, that
// only a read-write open probes the SCSI reservation, that changes of a
// generated volume read and rewrite heartbeats and locks under it, and that
// a deletion writes the inode before it frees the inode's descriptor.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <utility>
#include <vector>
#include <unistd.h>

#include "fixture_cache.h"
#include "scsi_standin.h"
#include "vmfs.h"
#include "vmfs_endian.h"

constexpr uint64_t mib = 1 << 20;

// A sparse image file with a volume information block at `base`, and an MBR
// naming a partition at `part_sector` of type `part_type` when asked.
struct volume_file {
    std::string path;

    volume_file(uint32_t version, uint64_t base, uint32_t part_sector = 0, uint8_t part_type = 0) {
        char tmpl[] = "/tmp/vmfs-volume-XXXXXX";
        int fd = mkstemp(tmpl);
        path = tmpl;
        EXPECT_EQ(ftruncate(fd, off_t(base + 18 * mib)), 0);
        if (part_sector) {
            uint8_t mbr[512] = {};
            mbr[446 + 4] = 0x83;  // a partition of another type comes first
            vmfs_put_le32(mbr + 446 + 8, 1);
            mbr[462 + 4] = part_type;
            vmfs_put_le32(mbr + 462 + 8, part_sector);
            mbr[510] = 0x55;
            mbr[511] = 0xAA;
            EXPECT_EQ(pwrite(fd, mbr, sizeof mbr, 0), 512);
        }
        uint8_t vi[1024] = {};
        vmfs_put_le32(vi, 0xC001D00D);
        vmfs_put_le32(vi + 4, version);
        vmfs_put_le32(vi + 0x274, 1);
        vmfs_put_le32(vi + 0x290, 1);
        EXPECT_EQ(pwrite(fd, vi, sizeof vi, off_t(base)), 1024);
        const char marker[] = "logical position 4096";
        EXPECT_EQ(pwrite(fd, marker, sizeof marker, off_t(base + 16 * mib + 4096)), ssize_t(sizeof marker));
        close(fd);
    }
    ~volume_file() { unlink(path.c_str()); }
};

TEST(VmfsVolume, FindsTheVolumeAtItsBase) {
    const struct {
        uint64_t base;
        uint32_t sector;
        uint8_t type;
    } table[] = {
        {mib, 0, 0},                 // volume at 1 MiB of the device
        {2 * mib, 2048, 0xFB},       // in a partition at sector 2048
        {mib + 63 * 512, 63, 0xFB},  // in a partition off the MiB grid
    };
    for (auto &c : table) {
        volume_file f(3, c.base, c.sector, c.type);
        vmfs_volume *v = vmfs_open_volume(f.path.c_str(), vmfs_flag_allow_missing_extents);
        ASSERT_NE(v, nullptr) << c.base;
        EXPECT_EQ(v->base, c.base);
        char buf[512] = {};
        uint8_t *aligned = static_cast<uint8_t *>(vmfs_alloc_aligned_buffer(512));
        EXPECT_EQ(vmfs_volume_read(&v->dev, 4096, aligned, 512), 512);
        memcpy(buf, aligned, sizeof buf);
        EXPECT_STREQ(buf, "logical position 4096");
        vmfs_free_aligned_buffer(aligned);
        vmfs_volume_close(&v->dev);
    }
    // a partition of another type leaves the base at 1 MiB, where nothing is
    volume_file other(3, 2 * mib, 2048, 0x83);
    testing::internal::CaptureStderr();
    EXPECT_EQ(vmfs_open_volume(other.path.c_str(), 0), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "VMFS VolInfo: invalid magic number 0x00000000\n");
}

TEST(VmfsVolume, VersionsAndReadWrite) {
    const struct {
        uint32_t version, flags;
        bool opens;
        const char *message;
    } table[] = {
        {3, vmfs_flag_read_write, true, ""},
        {5, 0, true, ""},
        {5, vmfs_flag_read_write, false, "VMFS: Can't open VMFS read/write\n"},
        {4, 0, false, "VMFS: Unsupported version 4\n"},
    };
    for (auto &c : table) {
        volume_file f(c.version, mib);
        testing::internal::CaptureStderr();
        vmfs_volume *v = vmfs_open_volume(f.path.c_str(), c.flags);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);
        EXPECT_EQ(v != nullptr, c.opens) << "version " << c.version;
        if (!v) continue;
        EXPECT_EQ(v->dev.write != nullptr, (c.flags & vmfs_flag_read_write) != 0);
        EXPECT_EQ(v->dev.reserve, nullptr);  // an image file has no reservation
        vmfs_volume_close(&v->dev);
    }
}

// A loop device over a volume file, detached again at the end.
struct loop_device {
    std::string dev;
    explicit loop_device(const std::string &file) {
        std::string cmd = "losetup -f --show " + file + " 2>/dev/null";
        FILE *p = popen(cmd.c_str(), "r");
        char line[256] = {};
        if (p && fgets(line, sizeof line, p)) dev = std::string(line, strcspn(line, "\n"));
        if (p) pclose(p);
    }
    ~loop_device() {
        if (!dev.empty()) system(("losetup -d " + dev).c_str());
    }
};

TEST(VmfsVolume, OnlyReadWriteOpensProbeTheReservation) {
    const struct {
        uint32_t version, flags;
        bool opens;
        int reserves;
    } table[] = {
        {3, vmfs_flag_allow_missing_extents, true, 0},
        {5, vmfs_flag_allow_missing_extents, true, 0},
        {3, vmfs_flag_read_write, true, 1},
        {5, vmfs_flag_read_write, false, 0},
    };
    for (auto &c : table) {
        volume_file f(c.version, mib);
        loop_device loop(f.path);
        if (loop.dev.empty()) GTEST_SKIP() << "no loop device";
        scsi_seen = {};
        vmfs_volume *v = vmfs_open_volume(loop.dev.c_str(), c.flags);
        ASSERT_EQ(v != nullptr, c.opens);
        EXPECT_EQ(scsi_seen.reserve, c.reserves) << "version " << c.version << " flags " << c.flags;
        EXPECT_EQ(scsi_seen.release, c.reserves);
        if (!v) continue;
        EXPECT_EQ(v->is_blkdev, 1u);
        EXPECT_EQ(scsi_seen.get_lun, 1);  // asking for the LUN is a read
        EXPECT_EQ(v->dev.reserve != nullptr, c.reserves == 1);
        vmfs_volume_close(&v->dev);
    }
}

// A generated VMFS 3 volume (tests/vmfs/vmfsgen.py), made once per build.
static std::string generated_volume() {
    std::string folder = fixture_cache::build_once("vmfs", "w3-1m", [](const std::string &tmp) {
        return fixture_cache::run("mkdir -p " + fixture_cache::quote(tmp) + " && python3 " +
                                  fixture_cache::quote(QV_SOURCE_DIR "/tests/vmfs/vmfsgen.py") + " w3-1m " +
                                  fixture_cache::quote(tmp + "/vol.img")) == 0;
    });
    return folder + "/vol.img";
}

// Each heartbeat claim and each lock reads and rewrites its sector under
// the reservation: every reserve is matched by a release, and a read-only
// open sends neither, whatever it is asked.
TEST(VmfsVolume, ChangesRunUnderTheReservation) {
    std::string copy = fixture_cache::copy_of(generated_volume(), "reserve");
    std::string loop = fixture_cache::attach_loop(copy);
    if (loop.empty()) {
        unlink(copy.c_str());
        GTEST_SKIP() << "no loop device";
    }
    const struct {
        uint32_t flags;
        int result;
        bool reserves;
    } table[] = {
        {vmfs_flag_allow_missing_extents, -30, false},
        {vmfs_flag_read_write | vmfs_flag_allow_missing_extents, 0, true},
    };
    for (auto &c : table) {
        const char *paths[] = {loop.c_str(), nullptr};
        scsi_seen = {};
        vmfs_filesystem *fs = vmfs_open_filesystem(paths, c.flags);
        ASSERT_NE(fs, nullptr);
        int probe = scsi_seen.reserve;
        vmfs_dir *root = vmfs_open_dir_by_blkid(fs, vmfs_root_dir_id);
        ASSERT_NE(root, nullptr);
        vmfs_inode_record *inode = nullptr;
        EXPECT_EQ(vmfs_create_file_in_dir(root, "reserved", 0644, &inode), c.result);
        if (inode) vmfs_inode_release(inode);
        vmfs_close_dir(root);
        vmfs_close_filesystem(fs);
        EXPECT_EQ(scsi_seen.reserve, scsi_seen.release);
        if (c.reserves)
            EXPECT_GT(scsi_seen.reserve, probe + 2) << "a slot claim, entry locks and an inode lock";
        else
            EXPECT_EQ(scsi_seen.reserve, 0);
    }
    fixture_cache::detach_loop(loop, copy);
    unlink(copy.c_str());
}

// Every device write of a change, in order: (position, length).
static std::vector<std::pair<uint64_t, size_t>> writes_seen;
static ssize_t (*real_write)(const vmfs_device_ops *, uint64_t, const void *, size_t);
static ssize_t recording_write(const vmfs_device_ops *dev, uint64_t pos, const void *buf, size_t len) {
    writes_seen.emplace_back(pos, len);
    return real_write(dev, pos, buf, len);
}

// A deleted file's descriptor is given back only after its inode's last
// image is on the disk: once the descriptor is free another host may take
// it and write its own inode there, which a later write would destroy.
TEST(VmfsVolume, DeletedInodeIsWrittenBeforeItsDescriptorIsFreed) {
    std::string copy = fixture_cache::copy_of(generated_volume(), "unlink");
    const char *paths[] = {copy.c_str(), nullptr};
    vmfs_filesystem *fs = vmfs_open_filesystem(paths, vmfs_flag_read_write | vmfs_flag_allow_missing_extents);
    ASSERT_NE(fs, nullptr);
    vmfs_dir *root = vmfs_open_dir_by_blkid(fs, vmfs_root_dir_id);
    ASSERT_NE(root, nullptr);
    for (uint32_t links : {1u, 2u}) {
        vmfs_inode_record *inode = nullptr;
        ASSERT_EQ(vmfs_create_file_in_dir(root, "doomed", 0644, &inode), 0);
        if (links == 2) {
            ASSERT_EQ(vmfs_link_in_dir(root, "second name", inode), 0);
        }
        uint64_t inode_pos = inode->mdh.pos;
        vmfs_block_info info;
        ASSERT_EQ(vmfs_decode_block_id(inode->id, &info), 0);
        uint64_t entry_pos = 0;
        ASSERT_EQ(vmfs_bitmap_lv_pos(fs->fdc, vmfs_bitmap_entry_offset(fs->fdc, info.entry, info.item),
                                     vmfs_bme_bytes, &entry_pos), 0);
        uint32_t id = inode->id;
        vmfs_inode_release(inode);

        writes_seen.clear();
        real_write = fs->dev->write;
        fs->dev->write = recording_write;
        EXPECT_EQ(vmfs_delete_file(root, "doomed"), 0);
        fs->dev->write = real_write;
        int last_image = -1, freed = -1;
        for (size_t i = 0; i < writes_seen.size(); i++) {
            if (writes_seen[i].first == inode_pos) last_image = int(i);
            if (writes_seen[i] == std::make_pair(entry_pos, size_t(vmfs_bme_bytes))) freed = int(i);
        }
        ASSERT_GE(last_image, 0) << links << " links: the inode was not written";
        EXPECT_EQ(vmfs_query_block_status(fs, id), links == 1 ? 0 : 1) << links << " links";
        if (links == 1) {
            EXPECT_LT(last_image, freed) << "the descriptor was freed before the inode's last write";
        } else {
            EXPECT_EQ(freed, -1) << "a descriptor still named was freed";
            EXPECT_EQ(vmfs_delete_file(root, "second name"), 0);
        }
    }
    vmfs_close_dir(root);
    vmfs_close_filesystem(fs);
    unlink(copy.c_str());
}

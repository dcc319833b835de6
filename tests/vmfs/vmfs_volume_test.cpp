// Volume opens on image files and loop devices, with the SCSI requests
// answered by a stand-in: where the volume information is found (at 1 MiB or
// in an MBR partition of type 0xFB), which versions open read-write, that
// only a read-write open probes the SCSI reservation, that changes of a
// generated volume read and rewrite heartbeats and locks under it, that a
// deletion writes the inode before it frees the inode's descriptor, and two
// paths only a race or a failing device reaches: an entry another host
// fills between the search and the lock, and a heartbeat area that cannot
// be read again while a stale slot is claimed; the renewal thread's life,
// and a grow whose inode cannot be written.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <libgen.h>
#include <string>
#include <utility>
#include <vector>
#include <unistd.h>

#include "fixture_cache.h"
#include "scsi_standin.h"
#include "thread_standin.h"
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

// A volume image opened for changes, or NULL.
static vmfs_filesystem *open_for_changes(const std::string &image) {
    const char *paths[] = {image.c_str(), nullptr};
    return vmfs_open_filesystem(paths, vmfs_flag_read_write | vmfs_flag_allow_missing_extents);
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
    vmfs_filesystem *fs = open_for_changes(copy);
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

// A digest of a whole file (FNV-1a), read in pieces.
static uint64_t file_digest(const std::string &path) {
    uint64_t h = 0xcbf29ce484222325;
    FILE *f = fopen(path.c_str(), "rb");
    std::vector<uint8_t> buf(mib);
    size_t n;
    while (f && (n = fread(buf.data(), 1, buf.size(), f)) > 0)
        for (size_t i = 0; i < n; i++) h = (h ^ buf[i]) * 0x100000001b3;
    if (f) fclose(f);
    return h;
}

// Device offset of logical position `lv` of a volume at 1 MiB.
static uint64_t device_offset(const vmfs_filesystem *fs, uint64_t lv) {
    return vmfs_fs_volume_base(fs) + 16 * mib + lv;
}

// The lock word of every FBB entry, read from the image file itself.
static std::vector<uint32_t> fbb_lock_words(const vmfs_filesystem *fs, const std::string &image) {
    std::vector<uint32_t> out;
    const vmfs_bitmap *b = fs->fbb;
    uint32_t entries = (b->bmh.total_items + b->bmh.items_per_entry - 1) / b->bmh.items_per_entry;
    for (uint32_t e = 0; e < entries; e++) {
        uint64_t lv = 0;
        EXPECT_EQ(vmfs_bitmap_lv_pos(b, vmfs_bitmap_entry_offset(b, e, 0), vmfs_bme_bytes, &lv), 0);
        out.push_back(vmfs_le32(fixture_cache::read_at(image, device_offset(fs, lv) + 36, 4).data()));
    }
    return out;
}

// The other host of the race: the library's test driver, run as its own
// process (so with its own host identity), takes one file block.
static std::string race_image;
static uint64_t race_entry_pos;
static int race_runs;
static std::string race_output;
static int (*real_reserve)(const vmfs_device_ops *, uint64_t);

static int reserve_after_the_other_host(const vmfs_device_ops *dev, uint64_t pos) {
    if (pos == race_entry_pos && race_runs++ == 0) {
        char self[4096] = {};
        ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
        std::string edit = std::string(dirname(n > 0 ? self : strcpy(self, "."))) + "/vmfs_edit";
        fixture_cache::run("echo 'alloc 1' | " + fixture_cache::quote(edit) + " " + fixture_cache::quote(race_image),
                           &race_output);
    }
    return real_reserve ? real_reserve(dev, pos) : 0;
}

// Two hosts race for the last free item of an entry: the other host takes
// it after this one's search saw it free and before this one's lock. This
// host must give the entry up (unlocked again) and take its block from the
// next entry; no lock stays held anywhere.
TEST(VmfsVolume, EntryFilledBeforeItsLockIsGivenUp) {
    race_image = fixture_cache::copy_of(generated_volume(), "race");
    vmfs_filesystem *fs = open_for_changes(race_image);
    ASSERT_NE(fs, nullptr);
    vmfs_bitmap *b = fs->fbb;
    // Fill the first entry with free items up to its last one (the search
    // takes the lowest entry with a free item).
    uint32_t entry = 0;
    vmfs_bitmap_entry e;
    for (;; entry++) {
        ASSERT_EQ(vmfs_read_bitmap_entry(b, entry, 0, &e), 0);
        if (e.free > 0) break;
    }
    for (uint32_t left = e.free; left > 1; left--) {
        uint32_t id = 0;
        ASSERT_EQ(vmfs_allocate_block(fs, vmfs_blk_type_fb, &id), 0);
        ASSERT_EQ((id >> 6) / b->bmh.items_per_entry, entry);
    }
    ASSERT_EQ(vmfs_read_bitmap_entry(b, entry, 0, &e), 0);
    ASSERT_EQ(e.free, 1u);
    ASSERT_EQ(vmfs_bitmap_lv_pos(b, vmfs_bitmap_entry_offset(b, entry, 0), vmfs_bme_bytes, &race_entry_pos), 0);

    real_reserve = fs->dev->reserve;
    fs->dev->reserve = reserve_after_the_other_host;
    uint32_t mine = 0;
    EXPECT_EQ(vmfs_allocate_block(fs, vmfs_blk_type_fb, &mine), 0);
    fs->dev->reserve = real_reserve;
    ASSERT_EQ(race_runs, 1) << "the race was not run";
    size_t at = race_output.find("id=0x");
    ASSERT_NE(at, std::string::npos) << race_output;
    uint32_t theirs = uint32_t(strtoul(race_output.c_str() + at + 3, nullptr, 16));
    EXPECT_EQ((theirs >> 6) / b->bmh.items_per_entry, entry) << "the other host took the last item";
    EXPECT_NE((mine >> 6) / b->bmh.items_per_entry, entry) << "this host took from the filled entry";
    EXPECT_EQ(fs->hb_refcount, 0u);
    for (uint32_t word : fbb_lock_words(fs, race_image)) EXPECT_EQ(word, 0u);
    vmfs_close_filesystem(fs);
    unlink(race_image.c_str());
}

// A device read that fails for the second read of the whole heartbeat area.
static int area_reads;
static ssize_t (*real_read)(const vmfs_device_ops *, uint64_t, void *, size_t);
static ssize_t second_area_read_fails(const vmfs_device_ops *dev, uint64_t pos, void *buf, size_t len) {
    if (pos == 0x300000 && len == 2048 * 512 && ++area_reads == 2) return -1;
    return real_read(dev, pos, buf, len);
}

// Every slot is another host's and none is renewed, so a hold watches them
// for a lease and reads the area again to claim a stale one; when that read
// fails, no slot is claimed and nothing is written.
TEST(VmfsVolume, StaleSlotIsNotClaimedWithoutReadingTheAreaAgain) {
    std::string copy = fixture_cache::copy_of(generated_volume(), "stale");
    vmfs_filesystem *fs = open_for_changes(copy);
    ASSERT_NE(fs, nullptr);
    for (uint32_t k = 0; k < 2048; k++) {
        uint8_t slot[44] = {};
        vmfs_put_le32(slot, 0xABCDEF02);
        vmfs_put_le64(slot + 4, 0x300000 + k * 512);
        vmfs_put_le64(slot + 12, 7);
        vmfs_put_le64(slot + 20, 1000);
        memset(slot + 28, 0xA0 + k % 16, 16);
        fixture_cache::write_at(copy, device_offset(fs, 0x300000 + k * 512), slot, sizeof slot);
    }
    uint64_t before = file_digest(copy);
    vmfs_set_heartbeat_lease(fs, 1000);
    real_read = fs->dev->read;
    fs->dev->read = second_area_read_fails;
    area_reads = 0;
    EXPECT_EQ(vmfs_hold_heartbeat(fs), -1);
    EXPECT_EQ(area_reads, 2);
    vmfs_dir *root = vmfs_open_dir_by_blkid(fs, vmfs_root_dir_id);
    ASSERT_NE(root, nullptr);
    vmfs_inode_record *inode = nullptr;
    area_reads = 0;
    EXPECT_EQ(vmfs_create_file_in_dir(root, "never", 0644, &inode), -16);
    fs->dev->read = real_read;
    vmfs_close_dir(root);
    vmfs_close_filesystem(fs);
    EXPECT_EQ(file_digest(copy), before) << "a refused hold wrote to the volume";
    unlink(copy.c_str());
}

// The renewal threads of this process, by the name the library gives them.
static int renewal_threads() {
    int n = 0;
    DIR *d = opendir("/proc/self/task");
    while (dirent *e = d ? readdir(d) : nullptr) {
        if (e->d_name[0] == '.') continue;
        char comm[32] = {};
        FILE *f = fopen(("/proc/self/task/" + std::string(e->d_name) + "/comm").c_str(), "r");
        if (f && fgets(comm, sizeof comm, f) && strcmp(comm, "vmfs-heartbeat\n") == 0) n++;
        if (f) fclose(f);
    }
    if (d) closedir(d);
    return n;
}

// The renewal threads still listed once the close has joined them: a
// joined thread may stay in the task list a moment longer (under a
// sanitizer, longer still), so this waits up to 5 s for it to go.
static int renewal_threads_left() {
    for (int i = 0; i < 500 && renewal_threads(); i++) usleep(10000);
    return renewal_threads();
}

// The renewal thread runs from the first slot claim to the close, one per
// filesystem; a filesystem that never claims a slot starts none, and a
// thread that cannot be started costs the slot it was to renew.
TEST(VmfsVolume, RenewalThreadLivesFromTheFirstClaimToTheClose) {
    std::string copy = fixture_cache::copy_of(generated_volume(), "renewal");
    const char *paths[] = {copy.c_str(), nullptr};
    thread_starts = thread_refusals = 0;
    vmfs_filesystem *fs = vmfs_open_filesystem(paths, vmfs_flag_allow_missing_extents);
    ASSERT_NE(fs, nullptr);
    EXPECT_EQ(vmfs_hold_heartbeat(fs), -1);
    vmfs_close_filesystem(fs);
    EXPECT_EQ(thread_starts, 0) << "a read-only filesystem started a thread";

    fs = open_for_changes(copy);
    ASSERT_NE(fs, nullptr);
    uint64_t slot0 = device_offset(fs, 0x300000);
    thread_refusals = 1;
    EXPECT_EQ(vmfs_hold_heartbeat(fs), -1);
    std::vector<uint8_t> slot = fixture_cache::read_at(copy, slot0, 44);
    EXPECT_EQ(vmfs_le32(slot.data()), 0xABCDEF01u) << "a slot nobody renews stayed active";
    EXPECT_EQ(std::vector<uint8_t>(slot.begin() + 28, slot.end()), std::vector<uint8_t>(16, 0));
    EXPECT_EQ(renewal_threads(), 0);

    for (int i = 0; i < 2; i++) {
        EXPECT_EQ(vmfs_hold_heartbeat(fs), 0);
        EXPECT_EQ(vmfs_drop_heartbeat(fs), 0);
    }
    EXPECT_EQ(thread_starts, 1);
    EXPECT_EQ(renewal_threads(), 1);
    EXPECT_EQ(vmfs_le32(fixture_cache::read_at(copy, slot0, 4).data()), 0xABCDEF02u);
    vmfs_close_filesystem(fs);
    EXPECT_EQ(renewal_threads_left(), 0) << "the renewal thread outlived its filesystem";
    EXPECT_EQ(vmfs_le32(fixture_cache::read_at(copy, slot0, 4).data()), 0xABCDEF01u);
    unlink(copy.c_str());
}

// Device writes of the inode's image (not its 512-byte lock header) fail.
static uint64_t failing_inode_pos;
static ssize_t inode_image_fails(const vmfs_device_ops *dev, uint64_t pos, const void *buf, size_t len) {
    if (pos == failing_inode_pos && len > 512) return -1;
    return real_write(dev, pos, buf, len);
}

// A file that grows out of its sub-blocks and whose new image cannot be
// written reports the failure, and its sub-blocks, which the inode on the
// disk still names, stay allocated.
TEST(VmfsVolume, GrowWhoseInodeCannotBeWrittenKeepsItsSubBlocks) {
    std::string copy = fixture_cache::copy_of(generated_volume(), "grow");
    vmfs_filesystem *fs = open_for_changes(copy);
    ASSERT_NE(fs, nullptr);
    vmfs_dir *root = vmfs_open_dir_by_blkid(fs, vmfs_root_dir_id);
    ASSERT_NE(root, nullptr);
    vmfs_file *f = vmfs_open_file_by_path(root, "/small.txt");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(f->inode->zla, vmfs_zla_sb);
    std::vector<uint32_t> sub_blocks;
    for (uint32_t id : f->inode->blocks)
        if (id) sub_blocks.push_back(id);
    ASSERT_FALSE(sub_blocks.empty());
    failing_inode_pos = f->inode->mdh.pos;
    real_write = fs->dev->write;
    fs->dev->write = inode_image_fails;
    EXPECT_EQ(vmfs_truncate_file(f, 4 * f->inode->blk_size), -5);
    fs->dev->write = real_write;
    for (uint32_t id : sub_blocks) EXPECT_EQ(vmfs_query_block_status(fs, id), 1) << std::hex << id;
    vmfs_close_file(f);
    vmfs_close_dir(root);
    vmfs_close_filesystem(fs);
    unlink(copy.c_str());
}

// An open refused for a metadata bitmap's header gives back what it took
// (LeakSanitizer builds see a leak as a failure of this test).
TEST(VmfsVolume, OpenRefusedForABitmapFreesIt) {
    std::string copy = fixture_cache::copy_of(generated_volume(), "refused");
    uint8_t items[4];
    vmfs_put_le32(items, 1025);  // items per entry of the FDC, one more than it may hold
    fixture_cache::write_at(copy, mib + 16 * mib + 4 * mib, items, sizeof items);
    testing::internal::CaptureStderr();
    EXPECT_EQ(open_for_changes(copy), nullptr);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Unsupported number of items per entry"), std::string::npos);
    unlink(copy.c_str());
}

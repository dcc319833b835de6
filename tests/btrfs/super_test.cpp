// Super blocks: every copy of every fixture is read and checked, a table of
// damaged super blocks is refused with the exact messages, and device
// registration handles repeated and older copies.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "base/checksum.h"
#include "base/endian.h"
#include "kernel-shared/ctree.h"
#include "kernel-shared/devices.h"
#include "kernel-shared/fs-handle.h"
#include "kernel-shared/open-close.h"
#include "kernel-shared/super.h"
#include "fixture.h"

using btrfs_fixture::image;
using fixture_cache::read_at;

// Reads each image once with the recover flag to get a reference block, then reads the mirror
// offsets one by one without it and compares them with that reference. The fixtures vary in
// checksum type, node size and block group layout, so the same loop covers each of those on the
// read path.
TEST(BtrfsSuper, EveryCopyOfEveryFixtureReadsAndChecks) {
    const char *names[] = {"single", "dup", "csum-crc32c", "csum-xxhash", "csum-sha256", "csum-blake2",
                           "node-4k", "node-64k", "mixed", "reflink"};
    for (const char *name : names) {
        std::string img = image(name);
        int fd = open(img.c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        uint64_t size = uint64_t(lseek(fd, 0, SEEK_END));
        uint8_t best[4096], copy[4096];
        ASSERT_EQ(read_device_super(fd, best, btrfs_super_info_offset, sbread_recover), 0) << name;
        int copies = 0;
        for (int i = 0; i < btrfs_super_mirror_max; i++) {
            uint64_t off = btrfs_sb_offset(i);
            // A copy counts only if its whole 4096 bytes lie inside the image. The third mirror
            // offset is 256 GiB, far past the end of these images, so that read must report -2 and
            // is not counted.
            if (off + 4096 > size) {
                EXPECT_EQ(read_device_super(fd, copy, off, 0), -2) << "short read past the end";
                continue;
            }
            ASSERT_EQ(read_device_super(fd, copy, off, 0), 0) << name << " copy " << i;
            // A super block records the offset it was written for, so this field has to differ
            // between copies while the fsid stays the same.
            EXPECT_EQ(sb_u64(copy, sb_off_bytenr), off);
            EXPECT_EQ(memcmp(copy + sb_off_fsid, best + sb_off_fsid, 16), 0);
            // A mirror may lag behind the reference but must not be newer, since the recover read
            // is expected to settle on the highest generation.
            EXPECT_LE(sb_u64(copy, sb_off_generation), sb_u64(best, sb_off_generation));
            copies++;
        }
        EXPECT_EQ(copies, 2) << name << ": 256 MiB images hold copies at 64 KiB and 64 MiB";
        close(fd);
    }
}

namespace {

// One row of the table: change edits the raw 4096 bytes of a good super block, read_flags goes to
// check_super_block, and the remaining fields say what must come back. first_line is compared as a
// prefix, so a row can stop before values that depend on the image, such as a checksum or an fsid.
struct damage {
    const char *what;
    std::function<void(uint8_t *)> change;
    bool keep_csum;   // leave the checksum stale
    int read_flags;
    int expect;
    std::string first_line;  // expected first stderr line
    bool invalid_members;    // the second line follows
};

// Applies one row to a fresh in-memory copy of the primary super block, so rows can't influence
// each other and the image stays untouched. The check's result goes out through ret and its stderr
// text is the return value.
std::string check_damaged(const damage &d, int *ret) {
    std::vector<uint8_t> sb = read_at(image("single"), btrfs_super_info_offset, 4096);
    d.change(sb.data());
    // The checksum is renewed after the edit, as otherwise the check would stop at the mismatch
    // and not reach the damaged member. The type is read from the edited block, which is why the
    // row that sets type 4 keeps the old checksum.
    if (!d.keep_csum) csum_super_block(sb_u16(sb.data(), sb_off_csum_type), sb.data());
    testing::internal::CaptureStderr();
    *ret = check_super_block(sb.data(), d.read_flags);
    return testing::internal::GetCapturedStderr();
}

// Fields are stored little-endian on disk, so the edits go through the put helpers and hold on a
// host of either byte order.
void set64(uint8_t *sb, uint32_t off, uint64_t v) { put_le64(sb + off, v); }
void set32(uint8_t *sb, uint32_t off, uint32_t v) { put_le32(sb + off, v); }

}  // namespace

TEST(BtrfsSuper, DamagedSuperBlocksAreRefused) {
    // Several rows sit in pairs on both sides of a limit: bytes_used of 6 * 16384 = 98304 passes
    // and 98303 is refused, a system array of 97 bytes passes while 96 is too small and 2049 too
    // big. The row with nodesize below sectorsize also raises stripesize to 8192, because a
    // stripesize that differs from the sectorsize has its own refusal further down.
    const damage rows[] = {
        {"temporary magic", [](uint8_t *s) { memcpy(s + sb_off_magic, "!BHRfS_M", 8); }, false, 0, -5,
         "ERROR: superblock magic doesn't match", false},
        {"temporary magic allowed", [](uint8_t *s) { memcpy(s + sb_off_magic, "!BHRfS_M", 8); }, false,
         sbread_temporary, 0, "", false},
        {"checksum type 4", [](uint8_t *s) { put_le16(s + sb_off_csum_type, 4); }, true, 0, -5,
         "ERROR: unsupported checksum algorithm 4", false},
        {"stale checksum", [](uint8_t *s) { s[0x200] ^= 1; }, true, 0, -5, "ERROR: superblock checksum mismatch: wanted 0x",
         false},
        {"root level", [](uint8_t *s) { s[sb_off_root_level] = 8; }, false, 0, -5, "ERROR: tree_root level too big: 8 >= 8",
         true},
        {"log root level", [](uint8_t *s) { s[sb_off_log_root_level] = 9; }, false, 0, -5,
         "ERROR: log_root level too big: 9 >= 8", true},
        {"chunk root unaligned", [](uint8_t *s) { set64(s, sb_off_chunk_root, sb_u64(s, sb_off_chunk_root) + 512); },
         false, 0, -5, "ERROR: chunk_root block unaligned: ", true},
        {"nodesize small", [](uint8_t *s) { set32(s, sb_off_nodesize, 2048); }, false, 0, -5,
         "ERROR: nodesize too small: 2048 < 4096", true},
        {"nodesize unaligned", [](uint8_t *s) { set32(s, sb_off_nodesize, 10000); }, false, 0, -5,
         "ERROR: nodesize unaligned: 10000", true},
        {"nodesize huge", [](uint8_t *s) { set32(s, sb_off_nodesize, 1u << 30); }, false, 0, -5,
         "ERROR: nodesize too large: 1073741824 > 65536", true},
        {"nodesize not a power of two", [](uint8_t *s) { set32(s, sb_off_nodesize, 12288); }, false, 0, -5,
         "ERROR: nodesize is not a power of two: 12288", true},
        {"nodesize below sectorsize", [](uint8_t *s) { set32(s, sb_off_nodesize, 4096); set32(s, sb_off_sectorsize, 8192); set32(s, sb_off_stripesize, 8192); },
         false, 0, -5, "ERROR: nodesize 4096 is smaller than sectorsize 8192", true},
        {"sectorsize", [](uint8_t *s) { set32(s, sb_off_sectorsize, 6144); }, false, 0, -5, "ERROR: invalid sectorsize: 6144",
         true},
        {"total bytes", [](uint8_t *s) { set64(s, sb_off_total_bytes, 0); }, false, 0, -5, "ERROR: invalid total_bytes 0",
         true},
        {"bytes used", [](uint8_t *s) { set64(s, sb_off_bytes_used, 6 * 16384 - 1); }, false, 0, -5,
         "ERROR: invalid bytes_used 98303", true},
        {"bytes used at the bound", [](uint8_t *s) { set64(s, sb_off_bytes_used, 6 * 16384); }, false, 0, 0, "", false},
        {"stripesize", [](uint8_t *s) { set32(s, sb_off_stripesize, 8192); }, false, 0, -5, "ERROR: invalid stripesize 8192",
         true},
        {"dev_item fsid", [](uint8_t *s) { s[sb_off_dev_item + dev_item_off_fsid] ^= 0xFF; }, false, 0, -5,
         "ERROR: dev_item UUID does not match fsid: ", true},
        {"dev_item fsid ignored", [](uint8_t *s) { s[sb_off_dev_item + dev_item_off_fsid] ^= 0xFF; }, false,
         sbread_ignore_fsid_mismatch, 0, "WARNING: ignored: dev_item fsid mismatch: ", false},
        {"no devices", [](uint8_t *s) { set64(s, sb_off_num_devices, 0); }, false, 0, -5, "ERROR: number of devices is 0",
         true},
        {"many devices", [](uint8_t *s) { set64(s, sb_off_num_devices, (1ULL << 31) + 1); }, false, 0, 0,
         "WARNING: suspicious number of devices: 2147483649", false},
        {"array too big", [](uint8_t *s) { set32(s, sb_off_sys_array_size, 2049); }, false, 0, -5,
         "ERROR: system chunk array too big 2049 > 2048", true},
        {"array too small", [](uint8_t *s) { set32(s, sb_off_sys_array_size, 96); }, false, 0, -5,
         "ERROR: system chunk array too small 96 < 97", true},
        {"array of 97 bytes", [](uint8_t *s) { set32(s, sb_off_sys_array_size, 97); }, false, 0, 0, "", false},
    };
    for (const damage &d : rows) {
        // Starts at 1, which no row expects, so a result that was never stored would show up.
        int ret = 1;
        std::string err = check_damaged(d, &ret);
        EXPECT_EQ(ret, d.expect) << d.what;
        // If the output holds no newline, find gives npos and substr takes the whole text, so
        // empty output yields an empty first line.
        std::string first = err.substr(0, err.find('\n'));
        EXPECT_EQ(first.substr(0, d.first_line.size()), d.first_line) << d.what << ": " << err;
        // The closing line belongs to blocks whose checksum is right but whose members are bad.
        // Failures of the magic, the checksum type or the checksum itself, and rows that only
        // warn, must not print it.
        bool second = err.find("ERROR: superblock checksum matches but it has invalid members\n") != std::string::npos;
        EXPECT_EQ(second, d.invalid_members) << d.what << ": " << err;
    }
}

// A damaged primary copy: the default read fails; with the recover flag the
// second copy serves.
TEST(BtrfsSuper, DamagedPrimaryAndMisplacedCopies) {
    std::string img = btrfs_fixture::scratch_copy("single", "super");
    uint8_t junk = 0x5A;
    // One byte within the checksummed area of the primary copy is overwritten and the checksum
    // left as it was, so the default read has to reject the block.
    fixture_cache::write_at(img, btrfs_super_info_offset + 0x300, &junk, 1);
    int fd = open(img.c_str(), O_RDONLY);
    uint8_t sb[4096];
    testing::internal::CaptureStderr();
    EXPECT_EQ(read_device_super(fd, sb, btrfs_super_info_offset, 0), -1);
    EXPECT_EQ(read_device_super(fd, sb, btrfs_super_info_offset, sbread_recover), 0);
    testing::internal::GetCapturedStderr();
    // The recorded offset tells which copy was returned: it must be that of the second mirror, not
    // of the place the caller asked for.
    EXPECT_EQ(sb_u64(sb, sb_off_bytenr), btrfs_sb_offset(1));
    close(fd);
    // The second copy placed at 64 KiB claims its own offset: ignored there.
    std::vector<uint8_t> second = read_at(img, btrfs_sb_offset(1), 4096);
    // This block is intact and its checksum is right, so the refusal below can only come from its
    // recorded offset, which names the second mirror and not the 64 KiB where it now lies.
    fixture_cache::write_at(img, btrfs_super_info_offset, second.data(), 4096);
    fd = open(img.c_str(), O_RDONLY);
    EXPECT_EQ(read_device_super(fd, sb, btrfs_super_info_offset, 0), -1);
    close(fd);
    unlink(img.c_str());
}

// Three copies of one image act as one device seen under three paths. The first registration
// creates the list, the second with an equal generation takes over the path, and the third with a
// lower generation is turned away.
TEST(BtrfsSuper, RegistrationOfRepeatedAndOlderCopies) {
    std::string a = btrfs_fixture::scratch_copy("csum-xxhash", "rega");
    std::string b = btrfs_fixture::scratch_copy("csum-xxhash", "regb");
    std::string c = btrfs_fixture::scratch_copy("csum-xxhash", "regc");
    // c: the same device one generation older.
    std::vector<uint8_t> sb = read_at(c, btrfs_super_info_offset, 4096);
    put_le64(sb.data() + sb_off_generation, sb_u64(sb.data(), sb_off_generation) - 1);
    // The generation lies within the checksummed bytes, so the checksum must be renewed; otherwise
    // the copy would be refused as damaged before its age was compared.
    csum_super_block(sb_u16(sb.data(), sb_off_csum_type), sb.data());
    fixture_cache::write_at(c, btrfs_super_info_offset, sb.data(), 4096);

    btrfs_dev_list *list = nullptr;
    uint64_t count = 0;
    int fa = open(a.c_str(), O_RDONLY), fb = open(b.c_str(), O_RDONLY), fc = open(c.c_str(), O_RDONLY);
    ASSERT_EQ(add_device_from_super(fa, a.c_str(), &list, &count, btrfs_super_info_offset, 0), 0);
    EXPECT_EQ(count, 1u);
    // A separate null pointer shows that the second call itself finds the existing list by fsid
    // and hands it back.
    btrfs_dev_list *again = nullptr;
    ASSERT_EQ(add_device_from_super(fb, b.c_str(), &again, &count, btrfs_super_info_offset, 0), 0);
    EXPECT_EQ(again, list);
    EXPECT_EQ(list->num_devices, 1u);
    btrfs_dev *dev = lookup_device_instance(list, 1, 0);
    ASSERT_NE(dev, nullptr);
    EXPECT_EQ(std::string(dev->name), b) << "equal generations: the second path replaces the first";
    testing::internal::CaptureStderr();
    // -17 is EEXIST. The device entry must survive the refusal with the path of b still in place.
    EXPECT_EQ(add_device_from_super(fc, c.c_str(), &again, &count, btrfs_super_info_offset, 0), -17);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("WARNING: adding device " + c + " gen "), std::string::npos) << err;
    EXPECT_EQ(std::string(dev->name), b);
    close(fa);
    close(fb);
    close(fc);
    // again and list are the same object, so it is released once; dev belongs to it and must not
    // be used afterwards.
    close_fs_devices(list);
    for (auto &p : {a, b, c}) unlink(p.c_str());
}

// Writing the super block copies: a new label reaches every copy that fits,
// each with a valid checksum, and the filesystem still passes its checker.
TEST(BtrfsSuper, WrittenCopiesCarryTheChangeAndValidChecksums) {
    std::string img = btrfs_fixture::scratch_copy("csum-sha256", "write");
    ctree_open_args args = {img.c_str(), 0, 0, 0, open_ctree_writes};
    btrfs_fs_handle *fs = open_ctree_with_args(&args);
    ASSERT_NE(fs, nullptr);
    // Eleven bytes are the ten letters and the terminating zero, which ends the label even if a
    // longer one stood there before.
    memcpy(fs->super_block_copy + sb_off_label, "relabelled", 11);
    // The label was changed only in the in-memory super block; this call carries it to the copies
    // on disk, and the image is then inspected after the handle is closed.
    ASSERT_EQ(write_super_copies(fs), 0);
    close_ctree_fs_info(fs);
    std::string out;
    EXPECT_EQ(fixture_cache::run("btrfs inspect-internal dump-super -a '" + img + "' 2>&1", &out), 0);
    size_t labels = 0, matches = 0;
    for (size_t p = out.find("label\t\t\trelabelled"); p != std::string::npos; p = out.find("label\t\t\trelabelled", p + 1))
        labels++;
    // Only a lower bound is checked for this mark, since dump-super also prints it beside the
    // device fsid and not just beside the checksum. The label count is exact: one per copy that
    // fits in the image.
    for (size_t p = out.find("[match]"); p != std::string::npos; p = out.find("[match]", p + 1)) matches++;
    EXPECT_EQ(labels, 2u) << out;
    EXPECT_GE(matches, 2u);
    EXPECT_EQ(out.find("DON'T MATCH"), std::string::npos) << out;
    EXPECT_EQ(fixture_cache::run("btrfs check --readonly '" + img + "' >/dev/null 2>&1"), 0);
    // A read-only handle writes nothing, also when asked to, and says so.
    std::vector<uint8_t> before = read_at(img, 0, 1 << 20);
    // From here the same image is opened without write access. The first MiB, saved beforehand,
    // contains the primary copy at 64 KiB, so a stray write there would show in the comparison at
    // the end.
    fs = btrfs_fixture::open_image({img});
    ASSERT_NE(fs, nullptr);
    EXPECT_TRUE(fs->readonly);
    // -30 is EROFS: the call has to report the refusal, not return success after writing nothing.
    EXPECT_EQ(write_super_copies(fs), -30) << "no writable device";
    close_ctree_fs_info(fs);
    EXPECT_EQ(read_at(img, 0, 1 << 20), before);
    unlink(img.c_str());
}

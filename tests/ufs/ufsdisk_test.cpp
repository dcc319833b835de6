// The UFS disk helpers on their own, on volumes made by makefs: super-block
// search results and failures, block reads through the bounce buffer and
// past the end, sequential group reads, name resolution, and the write
// operations (blocks, erase, groups, super-block copies) on a private copy.
#include "ufsdisk.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Checks the disk helpers against an independent view: images are built with makefs from one small
// tree, opened through the fixture's handle, and compared with bytes read straight from the image
// file. The suite setup fills this directory name and creates the tree, so it has to run before
// run_makefs. The tests share the directory but use their own image names, which keeps writes in
// one from reaching another. The handle is closed after each test, even when an assertion ends it
// early.
std::string work_dir;

// Returns an empty string when makefs fails, which callers assert on. The size is fixed at 16 MiB,
// and the read test derives the end of the device from it.
std::string run_makefs(const std::string &name, const std::string &options) {
    std::string image = work_dir + "/" + name;
    std::string cmd = "makefs -t ffs -o " + options + " -s 16m " + image + " " + work_dir + "/tree >/dev/null";
    if (system(cmd.c_str()) != 0) return "";
    return image;
}

// Opens its own descriptor, so the result does not depend on the handle under test. A short read
// fails the test but still returns n bytes, with zeros where nothing was read.
std::vector<uint8_t> file_bytes(const std::string &path, off_t at, size_t n) {
    std::vector<uint8_t> out(n);
    int fd = open(path.c_str(), O_RDONLY);
    EXPECT_EQ(pread(fd, out.data(), n, at), ssize_t(n));
    close(fd);
    return out;
}

class ufsdisk : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // mkdtemp writes the chosen name over the X's, so the template must be a writable array.
        char tmpl[] = "/tmp/qv-ufsdisk.XXXXXX";
        work_dir = mkdtemp(tmpl);
        std::string tree = work_dir + "/tree";
        ASSERT_EQ(system(("mkdir -p " + tree + "/d && head -c 200000 /dev/urandom > " + tree + "/d/f").c_str()), 0);
    }
    static void TearDownTestSuite() { ASSERT_EQ(system(("rm -rf " + work_dir).c_str()), 0); }
    // Also runs after tests that closed the handle themselves, so ufsdisk_close must accept a
    // handle that is already closed.
    void TearDown() override { ufsdisk_close(&disk); }

    ufsdisk_handle disk{};
};

TEST_F(ufsdisk, finds_super_block_and_device_block_unit) {
    struct row {
        const char *options;
        int version;
        int64_t sblock_bytes;
    } rows[] = {{"version=1", 1, 8192}, {"version=2", 2, 8192}, {"version=1,bsize=65536,fsize=8192", 1, 65536},
                {"version=2,bsize=16384,fsize=4096", 2, 8192}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.options);
        std::string image = run_makefs("find.img", r.options);
        ASSERT_FALSE(image.empty());
        ASSERT_EQ(ufsdisk_open(&disk, image.c_str()), 0) << disk.d_error;
        EXPECT_EQ(disk.d_ufs, r.version);
        int32_t fsize = ufs_get_i32(disk.d_fs, ufs_sb_fsize);
        // The device block unit is the fragment size shifted down: a 4096-byte fragment with a
        // shift of 3 gives 512 bytes. d_sblock counts in this unit, hence the multiplication
        // below.
        EXPECT_EQ(disk.d_bsize, fsize >> ufs_get_i32(disk.d_fs, ufs_sb_fsbtodb));
        EXPECT_EQ(disk.d_sblock * disk.d_bsize, r.sblock_bytes);
        // This compares pointers, not text. The handle borrows the caller's string, so image has
        // to outlive the open handle.
        EXPECT_EQ(disk.d_name, image.c_str()) << "a name used as given is not copied";
        ufsdisk_close(&disk);
    }
}

TEST_F(ufsdisk, super_block_search_failures) {
    std::string shorter = work_dir + "/short.img", blank = work_dir + "/blank.img";
    std::string ufs1 = run_makefs("short_src.img", "version=1");
    // a UFS1 super block at 8192 does not help when 65536 cannot be read
    ASSERT_EQ(system(("head -c 70000 " + ufs1 + " > " + shorter).c_str()), 0);
    int fd = open(blank.c_str(), O_CREAT | O_WRONLY, 0644);
    // The file is all zeros but long enough to be read beyond 65536, so the search fails on
    // content here and not on a short read as above.
    ASSERT_EQ(ftruncate(fd, 300000), 0);
    close(fd);

    EXPECT_EQ(ufsdisk_open_blank(&disk, shorter.c_str()), 0);
    EXPECT_EQ(ufsdisk_find_super(&disk), -1);
    EXPECT_STREQ(disk.d_error, "non-existent or truncated superblock");
    ufsdisk_close(&disk);

    EXPECT_EQ(ufsdisk_open_blank(&disk, blank.c_str()), 0);
    // Cleared so that the ENOENT below can only come from this search.
    errno = 0;
    EXPECT_EQ(ufsdisk_find_super(&disk), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_STREQ(disk.d_error, "no usable known superblock found");
    EXPECT_EQ(disk.d_ufs, 0);
    ufsdisk_close(&disk);

    // The full open runs the search itself and reports its own message in place of the search's.
    EXPECT_EQ(ufsdisk_open(&disk, blank.c_str()), -1);
    EXPECT_STREQ(disk.d_error, "could not read superblock to fill out disk");
}

TEST_F(ufsdisk, block_reads_aligned_unaligned_and_past_the_end) {
    std::string image = run_makefs("read.img", "version=2");
    ASSERT_EQ(ufsdisk_open(&disk, image.c_str()), 0);
    const int64_t unit = disk.d_bsize;
    alignas(64) uint8_t aligned[4096];
    alignas(64) uint8_t raw[4096 + 1];
    ASSERT_EQ(ufsdisk_read_block(&disk, 8192 / unit, aligned, 4096), 4096);
    // raw + 1 is deliberately misaligned, which forces the bounce buffer; the extra byte in raw
    // leaves room for all 4096 bytes.
    ASSERT_EQ(ufsdisk_read_block(&disk, 8192 / unit, raw + 1, 4096), 4096);
    EXPECT_EQ(memcmp(aligned, raw + 1, 4096), 0);
    EXPECT_EQ(memcmp(aligned, file_bytes(image, 8192, 4096).data(), 4096), 0);

    // The first block past the end: with a 512-byte unit, 16 MiB gives block 32768. A read there
    // gets nothing, while one at end - 1 gets a single unit and then runs out, which is a
    // different error.
    const int64_t end = (16 << 20) / unit;
    memset(raw, 0xAA, sizeof raw);
    EXPECT_EQ(ufsdisk_read_block(&disk, end, raw + 1, 4096), -1);
    EXPECT_STREQ(disk.d_error, "end of file from block device");
    EXPECT_EQ(raw[1], 0);
    EXPECT_EQ(raw[4096], 0) << "a failed read leaves zeros, never stale bytes";
    memset(aligned, 0xAA, sizeof aligned);
    EXPECT_EQ(ufsdisk_read_block(&disk, end - 1, aligned, 4096), -1);
    EXPECT_STREQ(disk.d_error, "short read or read error from block device");
    EXPECT_EQ(aligned[4095], 0);
}

TEST_F(ufsdisk, sequential_group_reads_end_and_stay_ended) {
    std::string image = run_makefs("cg.img", "version=1,bsize=4096,fsize=512");
    ASSERT_EQ(ufsdisk_open(&disk, image.c_str()), 0);
    const int32_t ncg = ufs_get_i32(disk.d_fs, ufs_sb_ncg);
    // A second group is needed for the loop to show any advance and for the fetch of group 1 at
    // the end.
    ASSERT_GT(ncg, 1);
    for (int32_t c = 0; c < ncg; c++) {
        ASSERT_EQ(ufsdisk_read_cg(&disk), 1) << c;
        EXPECT_EQ(disk.d_lcg, c);
        EXPECT_EQ(ufs_get_i32(disk.d_cg, 4), 0x090255) << "group " << c << " has its magic";
    }
    EXPECT_EQ(ufsdisk_read_cg(&disk), 0);
    EXPECT_EQ(ufsdisk_read_cg(&disk), 0);
    EXPECT_EQ(disk.d_lcg, ncg - 1);
    // Asking for a group past the last gives 0, like the sequential end, and a direct fetch still
    // works after that and moves d_lcg back.
    EXPECT_EQ(ufsdisk_get_cg(&disk, ncg), 0);
    EXPECT_EQ(ufsdisk_get_cg(&disk, 1), 1);
    EXPECT_EQ(disk.d_lcg, 1);
}

TEST_F(ufsdisk, names_resolve_through_dev_and_are_refused_when_unknown) {
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(chdir(work_dir.c_str()), 0);
    int rc = ufsdisk_open_blank(&disk, "null");
    // The old directory is restored before rc is asserted, so a failed open cannot leave the
    // process inside a directory that teardown removes.
    ASSERT_EQ(chdir(cwd), 0);
    ASSERT_EQ(rc, 0) << disk.d_error;
    EXPECT_STREQ(disk.d_name, "/dev/null");
    EXPECT_TRUE(disk.d_flags & ufsdisk_owns_name);
    ufsdisk_close(&disk);

    EXPECT_EQ(ufsdisk_open_blank(&disk, "/no/such/quorvalin/device"), -1);
    EXPECT_STREQ(disk.d_error, "could not find special device");
    EXPECT_EQ(ufsdisk_open_blank(&disk, "qv-no-such-device-name"), -1);
    EXPECT_STREQ(disk.d_error, "could not find special device");
}

TEST_F(ufsdisk, writes_blocks_erases_groups_and_super_block_copies) {
    std::string image = run_makefs("write.img", "version=1,bsize=4096,fsize=512");
    ASSERT_EQ(ufsdisk_open(&disk, image.c_str()), 0);
    const int64_t unit = disk.d_bsize;
    const int32_t ncg = ufs_get_i32(disk.d_fs, ufs_sb_ncg);

    uint8_t pattern[1000 + 1];
    // Neighbouring bytes differ, so a shift by one would show. The bytes checked after the erase
    // were non-zero before it: pattern[1] is 8 and pattern[600] is 4201 mod 256, or 105.
    for (size_t i = 0; i < sizeof pattern; i++) pattern[i] = uint8_t(i * 7 + 1);
    const int64_t at = (12 << 20) / unit;
    ASSERT_EQ(ufsdisk_write_block(&disk, at, pattern + 1, 1000), 1000) << disk.d_error;
    EXPECT_TRUE(disk.d_flags & ufsdisk_writable);
    EXPECT_EQ(memcmp(file_bytes(image, at * unit, 1000).data(), pattern + 1, 1000), 0);

    ASSERT_GE(ufsdisk_erase(&disk, at, 600), 0);
    std::vector<uint8_t> after = file_bytes(image, at * unit, 1000);
    EXPECT_EQ(after[0], 0);
    EXPECT_EQ(after[599], 0);
    // The write began at pattern + 1, so byte 600 on disk is pattern[601], which is 112 and cannot
    // pass for an erased zero.
    EXPECT_EQ(after[600], pattern[601]) << "erase stops at its byte count";

    ASSERT_EQ(ufsdisk_read_cg_at(&disk, 1), 1);
    // Flipping a byte makes the buffer differ from the disk, so the comparison below fails if
    // nothing was written.
    disk.d_cg[200] ^= 0xFF;
    ASSERT_EQ(ufsdisk_write_cg(&disk, 1), 0);
    const int32_t group_bytes = ufs_get_i32(disk.d_fs, ufs_sb_bsize);
    EXPECT_EQ(memcmp(file_bytes(image, ufsdisk_cg_address(&disk, 1) * unit, group_bytes).data(), disk.d_cg,
                     group_bytes), 0);

    disk.d_fs[0x200] ^= 0x5A;  // a spare byte: every copy must carry the change
    ASSERT_EQ(ufsdisk_write_super(&disk, 1), 0) << disk.d_error;
    EXPECT_EQ(memcmp(file_bytes(image, 8192, ufs_super_bytes).data(), disk.d_fs, ufs_super_bytes), 0);
    for (int32_t c = 0; c < ncg; c++)
        EXPECT_EQ(memcmp(file_bytes(image, ufsdisk_super_copy_address(&disk, c) * unit, ufs_super_bytes).data(),
                         disk.d_fs, ufs_super_bytes),
                  0)
            << "copy of group " << c;
}

}  // namespace

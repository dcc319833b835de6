// The device layer on real files: routing across member devices, the write
// switches, short reads, and the read cache's slots, probes and counters.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "f2fs_io.h"
#include "f2fs_settings.h"
#include "test_f2fs_util.h"

// Files whose block b holds the bytes (tag, b) repeated.
struct block_files {
    temp_dir dir;
    // The device table points straight into these strings, so the object must outlive the open
    // devices.
    std::vector<std::string> paths;
    explicit block_files(int count, uint32_t blocks) {
        for (int i = 0; i < count; i++) {
            std::string p = dir.path + "/dev" + std::to_string(i);
            std::vector<uint8_t> data(size_t(blocks) * 4096);
            for (uint32_t b = 0; b < blocks; b++)
                for (uint32_t k = 0; k < 4096; k += 2) {
                    // Block 3 of the second file reads A1 03 A1 03 and so on, so two bytes tell
                    // which device and which block a read came from.
                    data[b * 4096 + k] = uint8_t(0xA0 + i);
                    data[b * 4096 + k + 1] = uint8_t(b);
                }
            FILE *f = fopen(p.c_str(), "wb");
            fwrite(data.data(), 1, data.size(), f);
            fclose(f);
            paths.push_back(p);
        }
    }
};

// Opens the files as devices with borrowed paths. Pair it with close_devices and not
// f2fs_finalize_device, which would try to free strings that block_files owns.
static void open_devices(block_files &files) {
    f2fs_init_settings();
    c.device_count = int(files.paths.size());
    for (size_t i = 0; i < files.paths.size(); i++) c.devices[i].path = const_cast<char *>(files.paths[i].c_str());
    ASSERT_EQ(f2fs_get_device_info(), 0);
}

// Closes only the descriptors and leaves the borrowed paths alone.
static void close_devices() {
    for (int i = 0; i < c.device_count; i++) close(c.devices[i].fd);
    if (c.version_fd >= 0) close(c.version_fd);
}

static std::pair<int, int> tag_of(const uint8_t *block) { return {block[0], block[1]}; }

TEST(F2fsIo, RoutesBlocksToMemberDevices) {
    block_files files(2, 16);
    open_devices(files);
    // The ranges are set by hand after opening, with last_block inclusive. Block 25 is then block
    // 25 - 10 = 15 of the second device, and 26 belongs to none.
    c.devices[0].first_block = 0;
    c.devices[0].last_block = 9;
    c.devices[1].first_block = 10;
    c.devices[1].last_block = 25;
    uint8_t buf[4096];
    struct {
        uint64_t blk;
        int result, dev, dev_block;
    } cases[] = {{0, 0, 0, 0}, {9, 0, 0, 9}, {10, 0, 1, 0}, {25, 0, 1, 15}, {26, -1, 0, 0}};
    for (const auto &t : cases) {
        memset(buf, 0, sizeof(buf));
        EXPECT_EQ(dev_read_block(buf, t.blk), t.result) << t.blk;
        if (t.result == 0) {
            EXPECT_EQ(tag_of(buf), std::make_pair(0xA0 + t.dev, t.dev_block)) << t.blk;
        }
    }
    // An unaligned read that stays inside one device.
    ASSERT_EQ(dev_read(buf, 10 * 4096 + 4094, 4), 0);
    // The read starts two bytes before the end of the second device's block 0, so it returns that
    // block's last pair and the first pair of block 1.
    EXPECT_EQ(buf[0], 0xA1);
    EXPECT_EQ(buf[1], 0);
    EXPECT_EQ(buf[2], 0xA1);
    EXPECT_EQ(buf[3], 1);
    // A device without a descriptor passes its negative value back.
    int fd = c.devices[1].fd;
    c.devices[1].fd = -5;
    EXPECT_EQ(dev_read_block(buf, 12), -5);
    c.devices[1].fd = fd;
    EXPECT_EQ(dev_readahead_block(3), 0);
    close_devices();
}

TEST(F2fsIo, ShortReadFailsInsteadOfReturningStaleBytes) {
    block_files files(1, 4);
    open_devices(files);
    // Block 2 stays whole, block 3 keeps only 100 bytes and block 4 is gone. Both a partial and an
    // empty read must fail.
    ASSERT_EQ(truncate_file(files.paths[0], 3 * 4096 + 100), 0);
    uint8_t buf[4096];
    EXPECT_EQ(dev_read_block(buf, 2), 0);
    EXPECT_EQ(dev_read_block(buf, 3), -1);
    EXPECT_EQ(dev_read_block(buf, 4), -1);
    close_devices();
}

TEST(F2fsIo, WriteSwitchesAndZeroFill) {
    block_files files(1, 8);
    open_devices(files);
    uint8_t ones[4096], zeros[4096], buf[4096];
    memset(ones, 0x11, sizeof(ones));
    memset(zeros, 0, sizeof(zeros));

    // With this switch on, a write reports success but leaves the file as it was.
    c.skip_writes = 1;
    EXPECT_EQ(dev_write_block(ones, 1), 0);
    ASSERT_EQ(dev_read_block(buf, 1), 0);
    EXPECT_EQ(tag_of(buf), std::make_pair(0xA0, 1));
    EXPECT_EQ(dev_fill_block(zeros, 2), 0);  // fill is not a write switch
    ASSERT_EQ(dev_read_block(buf, 2), 0);
    EXPECT_EQ(memcmp(buf, zeros, 4096), 0);
    // A fill with this buffer of 0x11 bytes is refused, unlike the zeros above.
    EXPECT_EQ(dev_fill_block(ones, 3), -1);

    c.skip_writes = 0;
    EXPECT_EQ(dev_write_block(ones, 1), 0);
    ASSERT_EQ(dev_read_block(buf, 1), 0);
    EXPECT_EQ(memcmp(buf, ones, 4096), 0);

    c.sparse_mode = 1;
    // The marker shows that a read in sparse mode succeeds without touching the buffer.
    memset(buf, 0x77, sizeof(buf));
    EXPECT_EQ(dev_read_block(buf, 4), 0);
    EXPECT_EQ(buf[0], 0x77);
    EXPECT_EQ(dev_write_block(zeros, 4), 0);
    // Switching the mode off lets the next read reach the file, where the old tag shows that the
    // zeros were not written.
    c.sparse_mode = 0;
    ASSERT_EQ(dev_read_block(buf, 4), 0);
    EXPECT_EQ(tag_of(buf), std::make_pair(0xA0, 4));
    close_devices();
}

TEST(F2fsIo, FinalizeClosesAndReleasesPaths) {
    block_files files(2, 2);
    f2fs_init_settings();
    c.device_count = 2;
    // Heap copies here, since f2fs_finalize_device releases the paths and sets them to null.
    for (int i = 0; i < 2; i++) c.devices[i].path = strdup(files.paths[i].c_str());
    ASSERT_EQ(f2fs_get_device_info(), 0);
    // The descriptors are noted beforehand so that fcntl can show afterwards that they are closed.
    int fd0 = c.devices[0].fd, version = c.version_fd;
    EXPECT_EQ(f2fs_finalize_device(), 0);
    EXPECT_EQ(fcntl(fd0, F_GETFD), -1);
    EXPECT_EQ(fcntl(version, F_GETFD), -1);
    EXPECT_EQ(c.devices[0].path, nullptr);
    EXPECT_EQ(c.devices[1].path, nullptr);
}

class F2fsCache : public ::testing::Test {
protected:
    block_files files{1, 64};
    void SetUp() override { open_devices(files); }
    // Also runs after tests that have already released the cache, so releasing twice has to work.
    void TearDown() override {
        dcache_release();
        close_devices();
    }
};

TEST_F(F2fsCache, SizingAndProbeCut) {
    // A request for one entry is raised to the smallest table, 1024.
    c.cache_entries = 1;
    c.cache_max_probes = 16;
    dcache_init();
    dcache_stats s = dcache_get_stats();
    EXPECT_TRUE(s.on);
    EXPECT_EQ(s.entries, 1024);
    // Sixteen probes were asked for, but only offsets that stay within half the table are kept,
    // which leaves ten.
    EXPECT_EQ(s.probes, 10);
    // Offsets are stored with the table size added, so a step back such as -320 still gives a
    // positive number. The home slot is not listed; the first entry is the second place tried.
    EXPECT_EQ(s.probe_offsets[0], 1024 + 20);
    EXPECT_EQ(s.probe_offsets[9], 1024 - 320);
    dcache_release();
    c.cache_entries = 5000;  // offsets of 2560 reach past half the table
    c.cache_max_probes = 16;
    dcache_init();
    s = dcache_get_stats();
    EXPECT_EQ(s.entries, 5000);
    EXPECT_EQ(s.probes, 14);
    dcache_release();
    c.cache_entries = 8000;
    c.cache_max_probes = 40;  // more than the offset table holds
    dcache_init();
    s = dcache_get_stats();
    EXPECT_EQ(s.probes, 16);
    dcache_release();
    // Zero entries leaves the cache off.
    c.cache_entries = 0;
    dcache_init();
    EXPECT_FALSE(dcache_get_stats().on);
}

TEST_F(F2fsCache, HitsMissesAndWrites) {
    c.cache_entries = 1024;
    c.cache_max_probes = 4;
    uint8_t buf[4096];
    ASSERT_EQ(dev_read_block(buf, 5), 0);  // the first read turns the cache on
    ASSERT_EQ(dev_read_block(buf, 5), 0);
    dcache_stats s = dcache_get_stats();
    EXPECT_EQ(s.read_accesses, 2u);
    EXPECT_EQ(s.read_misses, 1u);
    EXPECT_EQ(s.read_hits, 1u);
    EXPECT_EQ(tag_of(buf), std::make_pair(0xA0, 5));

    // Unaligned: two blocks, two slots.
    ASSERT_EQ(dev_read(buf, 7 * 4096 + 10, 4096), 0);
    s = dcache_get_stats();
    // The read covers blocks 7 and 8, which adds two misses to the first one.
    EXPECT_EQ(s.read_misses, 3u);

    // A write refreshes a cached block and never loads an uncached one.
    uint8_t ones[4096];
    memset(ones, 0x11, sizeof(ones));
    // Block 5 is cached and block 9 is not.
    ASSERT_EQ(dev_write_block(ones, 5), 0);
    ASSERT_EQ(dev_write_block(ones, 9), 0);
    s = dcache_get_stats();
    EXPECT_EQ(s.read_misses, 3u);
    ASSERT_EQ(dev_read_block(buf, 5), 0);
    EXPECT_EQ(buf[1], 0x11);
    ASSERT_EQ(dev_read_block(buf, 9), 0);
    EXPECT_EQ(buf[1], 0x11);
    s = dcache_get_stats();
    // Block 5 is found again with its new content, the second hit; block 9 was not loaded by its
    // write, so reading it is the fourth miss.
    EXPECT_EQ(s.read_hits, 2u);
    EXPECT_EQ(s.read_misses, 4u);
}

TEST_F(F2fsCache, OldestLoadIsReplacedWhenProbesAreFull) {
    c.cache_entries = 1024;
    c.cache_max_probes = 2;  // home slot and home + 20
    dcache_init();
    uint8_t buf[4096];
    // Blocks 3, 3 + 1024 and 3 + 2048 share home slot 3 (only 64 blocks
    // exist on the file, so read them through the cache layer directly).
    int fd = c.devices[0].fd;
    // Lengthens the file to 4096 blocks, since reading block 2051 past the end would fail as a
    // short read.
    ASSERT_EQ(truncate_file(files.paths[0], 4096ull * 4096), 0);
    ASSERT_EQ(dcache_read(fd, buf, 3 * 4096, 4096), 0);
    ASSERT_EQ(dcache_read(fd, buf, (3 + 1024) * 4096ull, 4096), 0);
    EXPECT_EQ(dcache_find(3), 3);
    // 1027 modulo 1024 is 3, a slot already taken, so the block went to 3 + 20 = 23.
    EXPECT_EQ(dcache_find(3 + 1024), 3 + 20);
    EXPECT_EQ(dcache_find(3 + 2048), 3);  // oldest load
    ASSERT_EQ(dcache_read(fd, buf, (3 + 2048) * 4096ull, 4096), 0);
    dcache_stats s = dcache_get_stats();
    EXPECT_EQ(s.replacements, 1u);
    EXPECT_EQ(dcache_find(3 + 1024), 3 + 20);
    // Block 3 is no longer cached; for such a block the result is the slot that would be replaced.
    // Slot 3 was just loaded, which leaves slot 23 as the older.
    EXPECT_EQ(dcache_find(3), 3 + 20);  // now the oldest in the probe set

    c.cache_statistics = 1;
    dcache_init();  // re-initialising releases the old table
    // Capturing starts after the re-initialisation, so the text holds only what the release
    // prints. The counters are zero because the new table has served no reads.
    captured_messages msgs;
    dcache_release();
    EXPECT_EQ(msgs.text(), "\nc, u, RA, CH, CM, Repl=\n1024 0 0 0 0 0\n");
}

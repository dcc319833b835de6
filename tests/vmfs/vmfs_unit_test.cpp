// Unit tests of the VMFS volume library's small parts: text forms, retrying
// transfers, block ids, bitmap positions and entries (on host files), host
// files refusing changes, and the logical volume's routing over stand-in
// extents.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "vmfs.h"
#include "vmfs_endian.h"

// --- text forms and small helpers ------------------------------------------

TEST(VmfsHost, FormatsUuidMixedEndian) {
    uint8_t u[16];
    for (int i = 0; i < 16; i++) u[i] = uint8_t(i);
    char text[37];
    EXPECT_STREQ(vmfs_format_uuid(u, text), "03020100-07060504-0908-0a0b0c0d0e0f");
}

TEST(VmfsHost, FormatsModes) {
    const struct {
        uint32_t mode;
        const char *text;
    } table[] = {
        {040755, "drwxr-xr-x"}, {0120777, "lrwxrwxrwx"}, {0104755, "-rwsr-xr-x"},
        {01777, "-rwxrwxrwt"},  {0100644, "-rw-r--r--"}, {02755, "-rwxr-xr-x"},
    };
    for (auto &c : table) {
        char buf[11];
        EXPECT_STREQ(vmfs_format_mode(c.mode, buf), c.text) << std::oct << c.mode;
    }
}

TEST(VmfsHost, CountsBitsAndSplitsPaths) {
    EXPECT_EQ(vmfs_count_bits_in_byte(0x00), 0);
    EXPECT_EQ(vmfs_count_bits_in_byte(0xFF), 8);
    EXPECT_EQ(vmfs_count_bits_in_byte(0xA5), 4);
    const struct {
        const char *path, *dir, *base;
    } table[] = {{"a/b/c", "a/b", "c"}, {"/x", "/", "x"}, {"name", ".", "name"}, {"/", "/", "/"}, {"a/b/", "a", "b"}};
    for (auto &c : table) {
        char *d = vmfs_path_dirname(c.path), *b = vmfs_path_basename(c.path);
        EXPECT_STREQ(d, c.dir) << c.path;
        EXPECT_STREQ(b, c.base) << c.path;
        free(d);
        free(b);
    }
    char *p = static_cast<char *>(vmfs_alloc_aligned_buffer(5000));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 4096, 0u);
    vmfs_free_aligned_buffer(p);
}

// A transfer that fails with a scripted errno a number of times, then moves
// at most `step` bytes per call.
static int failures_left;
static int failure_errno;
static size_t step;

static ssize_t scripted(int, void *buf, size_t len, off_t) {
    if (failures_left > 0) {
        failures_left--;
        errno = failure_errno;
        return -1;
    }
    size_t n = len < step ? len : step;
    memset(buf, 0x5A, n);
    return ssize_t(n);
}

TEST(VmfsHost, RetriesInterruptedAndFailingTransfers) {
    const struct {
        int failures, err;
        ssize_t want;
    } table[] = {
        {10, EIO, 4096},     // ten EIOs are retried
        {11, EIO, -1},       // the eleventh is not
        {1000, EINTR, 4096}, // interruptions are retried without limit
        {1, ENOSPC, -1},     // other errors end the transfer
    };
    std::vector<uint8_t> buf(4096);
    for (auto &c : table) {
        failures_left = c.failures;
        failure_errno = c.err;
        step = 1000;  // short transfers are continued
        EXPECT_EQ(vmfs_transfer_retrying(scripted, -1, buf.data(), buf.size(), 0), c.want)
            << c.failures << " x errno " << c.err;
    }
    EXPECT_EQ(vmfs_transfer_retrying(scripted, -1, buf.data(), 0, 0), 0);
}

TEST(VmfsHost, ReadPastEndReturnsShortCount) {
    char path[] = "/tmp/vmfs-unit-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "0123456789", 10), 10);
    char buf[32];
    EXPECT_EQ(vmfs_pread_retrying(fd, buf, sizeof buf, 4), 6);
    EXPECT_EQ(vmfs_pread_retrying(fd, buf, sizeof buf, 100), 0);
    close(fd);
    unlink(path);
}

// --- block ids -----------------------------------------------------------------

TEST(VmfsBlockId, Decodes) {
    const struct {
        uint32_t id, type, entry, item, flags;
        int result;
    } table[] = {
        {0x00001041, 1, 0, 65, 0, 0},
        {0x00001061, 1, 0, 65, 4, 0},  // bit 0x20: still to be zeroed
        {0x30000143, 3, 5, 3, 0, 0},
        {0x00400104, 4, 4, 1, 0, 0},
        {0x00000000, 0, 0, 0, 0, 0},
        {0x00000005, 5, 0, 0, 0, -1},
        {0x00000007, 7, 0, 0, 0, -1},
    };
    for (auto &c : table) {
        vmfs_block_info info;
        EXPECT_EQ(vmfs_decode_block_id(c.id, &info), c.result) << std::hex << c.id;
        if (c.result) continue;
        EXPECT_EQ(info.type, c.type) << std::hex << c.id;
        EXPECT_EQ(info.entry, c.entry) << std::hex << c.id;
        EXPECT_EQ(info.item, c.item) << std::hex << c.id;
        EXPECT_EQ(info.flags, c.flags) << std::hex << c.id;
    }
}

TEST(VmfsBlockId, ComposedIdsDecodeBack) {
    for (uint32_t entry : {0u, 1u, 77u, 0x3FFFFFu}) {
        for (uint32_t item = 0; item < 64; item++) {
            vmfs_block_info info;
            vmfs_decode_block_id(vmfs_compose_sb(entry, item), &info);
            EXPECT_EQ(info.type, vmfs_blk_type_sb);
            EXPECT_EQ(info.entry, entry);
            EXPECT_EQ(info.item, item) << "sub-block item " << item;
        }
        for (uint32_t item = 0; item < 16; item++) {
            vmfs_block_info info;
            vmfs_decode_block_id(vmfs_compose_pb(entry, item), &info);
            EXPECT_EQ(info.entry, entry);
            EXPECT_EQ(info.item, item);
        }
    }
    vmfs_block_info info;
    vmfs_decode_block_id(vmfs_compose_fd(4, 1), &info);
    EXPECT_EQ(info.type, vmfs_blk_type_fd);
    EXPECT_EQ(info.entry, 4u);
    EXPECT_EQ(info.item, 1u);
    EXPECT_EQ(vmfs_compose_fd(0, 0), vmfs_root_dir_id);
    EXPECT_EQ(vmfs_compose_fb(2, 3, 16), uint32_t((35 << 6) | 1));
}

// --- bitmaps on host files --------------------------------------------------------

struct host_bitmap {
    std::string path;
    std::vector<uint8_t> bytes;

    host_bitmap(uint32_t ipe, uint32_t epa, uint32_t item_size, uint32_t total) {
        uint32_t area = epa * 1024 + ipe * epa * item_size;
        uint32_t areas = (total + ipe * epa - 1) / (ipe * epa);
        bytes.assign(0x1000 + size_t(areas) * area, 0);
        const uint32_t header[7] = {ipe, epa, 0x1000, item_size, area, total, areas};
        for (int i = 0; i < 7; i++) vmfs_put_le32(&bytes[4 * i], header[i]);
    }
    uint8_t *entry(uint32_t global) {
        uint32_t epa = vmfs_le32(&bytes[4]), area = vmfs_le32(&bytes[16]);
        return &bytes[0x1000 + size_t(global / epa) * area + (global % epa) * 1024];
    }
    // Entry `global` holds `count` items whose free bits are `free_bits`.
    void set_entry(uint32_t global, uint32_t count, uint64_t free_bits, uint32_t magic = 0x10C00002) {
        uint8_t *e = entry(global);
        vmfs_put_le32(e, magic);
        vmfs_put_le32(e + 512, global);
        vmfs_put_le32(e + 516, count);
        vmfs_put_le32(e + 520, uint32_t(__builtin_popcountll(free_bits)));
        for (int i = 0; i < 8; i++) e[528 + i] = uint8_t(free_bits >> (8 * i));
    }
    vmfs_bitmap *open() {
        char tmpl[] = "/tmp/vmfs-bitmap-XXXXXX";
        int fd = mkstemp(tmpl);
        path = tmpl;
        EXPECT_EQ(write(fd, bytes.data(), bytes.size()), ssize_t(bytes.size()));
        close(fd);
        return vmfs_open_bitmap_on_host_file(path.c_str());
    }
    ~host_bitmap() {
        if (!path.empty()) unlink(path.c_str());
    }
};

TEST(VmfsBitmap, PositionsOfEntriesAndItems) {
    vmfs_bitmap b{};
    b.bmh = {16, 4, 0x10000, 256, 0x20000, 1000, 8};
    // item 5 of entry 6 is item 101: area 1, its third entry, item 37 of the area
    EXPECT_EQ(vmfs_bitmap_entry_offset(&b, 6, 5), 0x30000u + 2 * 1024);
    EXPECT_EQ(vmfs_bitmap_item_offset(&b, 6, 5), 0x30000u + 4096 + 37 * 256);
}

static int collect(vmfs_bitmap *, uint32_t item, void *data) {
    static_cast<std::vector<uint32_t> *>(data)->push_back(item);
    return 7;
}

TEST(VmfsBitmap, WalksAndCountsAllocatedItems) {
    host_bitmap hb(16, 2, 64, 34);
    hb.set_entry(0, 10, 0b1111110101);  // items 1 and 3 allocated
    hb.set_entry(1, 16, 0xFFFF);        // all free
    hb.set_entry(2, 8, 0b11111110);     // item 0 of area 1 allocated: global 32
    vmfs_bitmap *b = hb.open();
    ASSERT_NE(b, nullptr);
    std::vector<uint32_t> items;
    EXPECT_EQ(vmfs_walk_allocated_items(b, collect, &items), 7);
    EXPECT_EQ(items, (std::vector<uint32_t>{1, 3, 32}));
    EXPECT_EQ(vmfs_count_allocated_items(b), 3u);
    vmfs_bitmap_entry e;
    ASSERT_EQ(vmfs_read_bitmap_entry(b, 0, 3, &e), 0);
    EXPECT_EQ(vmfs_test_item_allocated(b, &e, 0, 3), 1);
    EXPECT_EQ(vmfs_test_item_allocated(b, &e, 0, 2), 0);
    testing::internal::CaptureStdout();
    int problems = vmfs_check_bitmap(b);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(problems, 0);
    vmfs_close_bitmap(b);
}

// The last entry claims more items than the header counts: the walk stops at
// the header's count, since the imaging module would mark a block past the
// volume's end (and end the run) for each item beyond it.
TEST(VmfsBitmap, WalkStopsAtTheHeadersItemCount) {
    host_bitmap hb(16, 2, 64, 20);
    hb.set_entry(0, 16, 0xFFFE);  // item 0 allocated
    hb.set_entry(1, 16, 0x0);     // all sixteen allocated, but only 4 exist
    vmfs_bitmap *b = hb.open();
    ASSERT_NE(b, nullptr);
    std::vector<uint32_t> items;
    vmfs_walk_allocated_items(b, collect, &items);
    EXPECT_EQ(items, (std::vector<uint32_t>{0, 16, 17, 18, 19}));
    vmfs_close_bitmap(b);
}

TEST(VmfsBitmap, RefusesEntriesWhoseCountsCannotBeRight) {
    host_bitmap hb(16, 2, 64, 48);
    hb.set_entry(0, 16, 0x0);
    hb.set_entry(1, 4000, 0x0);  // more items than an entry holds
    hb.set_entry(2, 8, 0x0);
    vmfs_put_le32(hb.entry(2) + 520, 9);  // more free items than items
    vmfs_bitmap *b = hb.open();
    ASSERT_NE(b, nullptr);
    vmfs_bitmap_entry e;
    EXPECT_EQ(vmfs_read_bitmap_entry(b, 0, 0, &e), 0);
    EXPECT_EQ(vmfs_read_bitmap_entry(b, 1, 0, &e), -1);
    EXPECT_EQ(vmfs_read_bitmap_entry(b, 2, 0, &e), -1);
    EXPECT_EQ(vmfs_count_allocated_items(b), 16u);  // only the believable entry
    testing::internal::CaptureStdout();
    int problems = vmfs_check_bitmap(b);
    std::string report = testing::internal::GetCapturedStdout();
    EXPECT_EQ(problems, 3) << report;
    EXPECT_NE(report.find("Entry 0x1 has an incorrect total of 0xfa0 items\n"), std::string::npos) << report;
    EXPECT_NE(report.find("Entry 0x2 has an incorrect bitmap array (bmap_count=0x0 instead of 0x9)\n"),
              std::string::npos)
        << report;
    EXPECT_NE(report.find("Total number of items (0xfb8) doesn't match header info (0x30)\n"), std::string::npos)
        << report;
    vmfs_close_bitmap(b);
}

static int collect_item(vmfs_bitmap *, uint32_t item, void *data) {
    static_cast<std::vector<uint32_t> *>(data)->push_back(item);
    return 0;
}

// An entry whose counts cannot be right cannot say which of its items are
// free: the walk reports all of them, and notes the entry.
TEST(VmfsBitmap, WalkKeepsEveryItemOfADamagedEntry) {
    host_bitmap hb(16, 2, 64, 48);
    hb.set_entry(0, 16, 0xFFF0);  // items 0-3 allocated
    hb.set_entry(1, 4000, 0xFFFF);
    hb.set_entry(2, 8, 0xFF);
    vmfs_put_le32(hb.entry(2) + 520, 9);
    vmfs_bitmap *b = hb.open();
    ASSERT_NE(b, nullptr);
    std::vector<uint32_t> items, expected = {0, 1, 2, 3};
    for (uint32_t n = 16; n < 48; n++) expected.push_back(n);
    vmfs_walk_allocated_items(b, collect_item, &items);
    EXPECT_EQ(items, expected);
    EXPECT_EQ(b->damaged_entries, 2u);
    EXPECT_EQ(b->first_damaged_entry, 1u);
    vmfs_close_bitmap(b);
}

TEST(VmfsBitmap, RefusesHeadersThatDivideByZero) {
    const struct {
        uint32_t ipe, epa;
    } table[] = {{0, 2}, {16, 0}, {3969, 1}};
    for (auto &c : table) {
        host_bitmap hb(16, 2, 64, 32);
        vmfs_put_le32(&hb.bytes[0], c.ipe);
        vmfs_put_le32(&hb.bytes[4], c.epa);
        testing::internal::CaptureStderr();
        EXPECT_EQ(hb.open(), nullptr) << c.ipe << " items per entry, " << c.epa << " entries per area";
        EXPECT_NE(testing::internal::GetCapturedStderr().find("Unsupported bitmap header"), std::string::npos);
    }
}

// An entry of 10 items in memory, free bits as given.
static vmfs_bitmap_entry entry_of(uint32_t free_bits, uint32_t total = 10) {
    vmfs_bitmap_entry e{};
    e.total = total;
    e.bitmap[0] = uint8_t(free_bits);
    e.bitmap[1] = uint8_t(free_bits >> 8);
    e.free = uint32_t(__builtin_popcount(free_bits));
    return e;
}

TEST(VmfsBitmap, ChangesItemStatusOnlyFromTheOtherState) {
    vmfs_bitmap b{};
    b.bmh.items_per_entry = 16;
    const struct {
        uint32_t free_bits, item;
        int allocate, result;
        uint32_t bits_after, free_after, ffree_after;
    } table[] = {
        {0b1111110101, 0, 1, 0, 0b1111110100, 7, 2},   // allocate a free item
        {0b1111110101, 1, 1, -1, 0b1111110101, 8, 0},  // already allocated: unchanged
        {0b1111110101, 1, 0, 0, 0b1111110111, 9, 0},   // free an allocated item
        {0b1111110101, 2, 0, -1, 0b1111110101, 8, 0},  // already free: unchanged
        {0b0000000001, 0, 1, 0, 0, 0, 0},              // the only free item: first free 0
        {0b1111111111, 12, 1, -1, 0b1111111111, 10, 0}, // past the entry's items
    };
    for (auto &c : table) {
        vmfs_bitmap_entry e = entry_of(c.free_bits);
        uint32_t ffree_before = e.ffree;
        EXPECT_EQ(vmfs_set_item_status(&b, &e, 3, c.item, c.allocate), c.result) << c.item;
        EXPECT_EQ(uint32_t(e.bitmap[0] | e.bitmap[1] << 8), c.bits_after) << c.item;
        EXPECT_EQ(e.free, c.free_after) << c.item;
        EXPECT_EQ(e.ffree, c.result == 0 ? c.ffree_after : ffree_before) << c.item;
    }
    // a free count of 0 beside a free bit is damage, and the count would wrap
    vmfs_bitmap_entry e = entry_of(0b1);
    e.free = 0;
    EXPECT_EQ(vmfs_set_item_status(&b, &e, 0, 0, 1), -1);
}

TEST(VmfsBitmap, TakesTheLowestFreeItem) {
    vmfs_bitmap_entry e = entry_of(0b1000100100);
    EXPECT_EQ(vmfs_take_free_item(&e), 2);
    EXPECT_EQ(e.free, 2u);
    EXPECT_EQ(e.ffree, 5u);
    EXPECT_EQ(vmfs_take_free_item(&e), 5);
    EXPECT_EQ(vmfs_take_free_item(&e), 9);
    EXPECT_EQ(e.ffree, 0u);
    EXPECT_EQ(vmfs_take_free_item(&e), -1);
    vmfs_bitmap_entry none = entry_of(0, 0);
    EXPECT_EQ(vmfs_take_free_item(&none), -1);
}

TEST(VmfsBitmap, BuildsWhatItParses) {
    host_bitmap hb(16, 2, 64, 32);
    hb.set_entry(1, 16, 0xF0F0);
    vmfs_put_le64(hb.entry(1) + 28, 41);  // object sequence
    vmfs_bitmap *b = hb.open();
    ASSERT_NE(b, nullptr);
    vmfs_bitmap_entry e;
    ASSERT_EQ(vmfs_read_bitmap_entry(b, 1, 0, &e), 0);
    uint8_t built[1024];
    vmfs_build_bitmap_entry(&e, built);
    EXPECT_EQ(memcmp(built, hb.entry(1), sizeof built), 0);
    vmfs_close_bitmap(b);
}

TEST(VmfsHeartbeat, ParsesBuildsAndPrintsASlot) {
    uint8_t raw[512];
    for (int i = 0; i < 512; i++) raw[i] = uint8_t(i * 7);
    vmfs_put_le32(raw, 0xABCDEF02);
    vmfs_heartbeat hb;
    vmfs_parse_heartbeat(&hb, raw);
    EXPECT_EQ(hb.magic, 0xABCDEF02u);
    uint8_t again[512];
    memcpy(again, raw, sizeof again);
    hb.seq++;
    vmfs_build_heartbeat(&hb, again);
    EXPECT_EQ(vmfs_le64(again + 12), vmfs_le64(raw + 12) + 1);
    EXPECT_EQ(memcmp(again + 20, raw + 20, 512 - 20), 0);  // the rest of the slot is kept
    hb.pos = 0x300400;
    hb.seq = 5;
    hb.uptime = 0x1234;
    for (int i = 0; i < 16; i++) hb.uuid[i] = uint8_t(i);
    testing::internal::CaptureStdout();
    vmfs_print_heartbeat(&hb);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Heartbeat ID 0x300400:\n  - Magic    : 0xabcdef02\n  - Sequence : 0x00000005\n"
              "  - Uptime   : 0x00001234\n  - UUID     : 03020100-07060504-0908-0a0b0c0d0e0f\n\n");
}

TEST(VmfsDir, EntryNamesAreChecked) {
    const struct {
        std::string name;
        int result;
    } table[] = {{"a", 0}, {std::string(128, 'x'), 0}, {std::string(129, 'x'), -36}, {"", -22}, {"a/b", -22}};
    for (auto &c : table) EXPECT_EQ(vmfs_check_entry_name(c.name.c_str()), c.result) << c.name.size();
}

// A file of the host (a metadata file copied out of a volume) is read, never
// changed through the library.
TEST(VmfsFile, HostFilesAreNotChanged) {
    char path[] = "/tmp/vmfs-host-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "0123456789", 10), 10);
    close(fd);
    vmfs_file *f = vmfs_open_host_file(path);
    ASSERT_NE(f, nullptr);
    const uint8_t data[4] = {1, 2, 3, 4};
    EXPECT_EQ(vmfs_write_file(f, data, sizeof data, 0), -5);
    EXPECT_EQ(vmfs_truncate_file(f, 0), -5);
    EXPECT_EQ(vmfs_chmod_file(f, 0600), -5);
    EXPECT_EQ(vmfs_write_dir_file(f, data, sizeof data, 0), -20);
    EXPECT_EQ(vmfs_truncate_dir_file(f, 0), -20);
    vmfs_close_file(f);
    struct stat st;
    ASSERT_EQ(stat(path, &st), 0);
    EXPECT_EQ(st.st_size, 10);
    unlink(path);
}

// --- logical volume routing over stand-in extents ----------------------------------

struct read_call {
    const vmfs_device_ops *dev;
    uint64_t pos;
    size_t len;
};
static std::vector<read_call> reads;

static ssize_t fake_read(const vmfs_device_ops *dev, uint64_t pos, void *, size_t len) {
    reads.push_back({dev, pos, len});
    return ssize_t(len);
}

static void fake_close(vmfs_device_ops *dev) {
    vmfs_volume *v = reinterpret_cast<vmfs_volume *>(dev);
    free(v->device);
    free(v);
}

static vmfs_volume *fake_extent(const char *name, uint32_t first, uint32_t segments, uint8_t uuid_byte = 1,
                                uint32_t extents = 2) {
    vmfs_volume *v = static_cast<vmfs_volume *>(calloc(1, sizeof(vmfs_volume)));
    v->device = strdup(name);
    v->dev.read = fake_read;
    v->dev.close = fake_close;
    v->first_segment = first;
    v->num_segments = segments;
    v->last_segment = first + segments - 1;
    v->num_extents = extents;
    memset(v->lvm_uuid, uuid_byte, 16);
    v->lvm_desc[0] = 7;
    return v;
}

TEST(VmfsLvm, RoutesEachAccessToItsExtent) {
    vmfs_lvm *lvm = vmfs_create_lvm(0);
    vmfs_volume *second = fake_extent("second", 2, 3), *first = fake_extent("first", 0, 2);
    ASSERT_EQ(vmfs_add_lvm_extent(lvm, second), 0);
    ASSERT_EQ(vmfs_add_lvm_extent(lvm, first), 0);
    EXPECT_EQ(lvm->extents[0], first);  // kept sorted by first segment
    ASSERT_EQ(vmfs_finish_lvm(lvm), 0);
    EXPECT_TRUE(vmfs_is_lvm(&lvm->dev));
    EXPECT_EQ(lvm->dev.write, nullptr);
    uint8_t buf[8192];
    reads.clear();
    const uint64_t seg = vmfs_segment_bytes;
    EXPECT_EQ(vmfs_read_lvm(&lvm->dev, 4096, buf, 512), 512);
    EXPECT_EQ(vmfs_read_lvm(&lvm->dev, 2 * seg + 100, buf, 512), 512);
    EXPECT_EQ(vmfs_read_lvm(&lvm->dev, 5 * seg, buf, 512), -1);  // no extent holds segment 5
    ASSERT_EQ(reads.size(), 2u);
    EXPECT_EQ(reads[0].dev, &first->dev);
    EXPECT_EQ(reads[0].pos, 4096u);
    EXPECT_EQ(reads[1].dev, &second->dev);
    EXPECT_EQ(reads[1].pos, 100u);
    // an access from the last 4 KiB of an extent, 8 KiB long, would span two
    testing::internal::CaptureStderr();
    EXPECT_EQ(vmfs_read_lvm(&lvm->dev, 2 * seg - 4096, buf, 8192), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "VMFS: i/o spanned over several extents is unsupported\n");
    EXPECT_EQ(vmfs_reserve_lvm(&lvm->dev, 0), 0);  // extents without reservation count as success
    vmfs_close_lvm(&lvm->dev);
}

TEST(VmfsLvm, RefusesForeignExtentsAndCountsMissingOnes) {
    vmfs_lvm *lvm = vmfs_create_lvm(0);
    ASSERT_EQ(vmfs_add_lvm_extent(lvm, fake_extent("a", 0, 1)), 0);
    vmfs_volume *foreign = fake_extent("b", 1, 1, 2), *mismatch = fake_extent("c", 1, 1, 1, 3);
    testing::internal::CaptureStderr();
    EXPECT_EQ(vmfs_add_lvm_extent(lvm, foreign), -1);
    EXPECT_EQ(vmfs_add_lvm_extent(lvm, mismatch), -1);
    EXPECT_EQ(vmfs_add_lvm_extent(lvm, nullptr), -1);
    EXPECT_EQ(vmfs_finish_lvm(lvm), -1);  // one of two extents
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "VMFS: The b file/device is not part of the LVM\n"
              "VMFS: LVM information mismatch for the c file/device\n"
              "VMFS: Missing extents\n");
    fake_close(&foreign->dev);
    fake_close(&mismatch->dev);
    lvm->flags |= vmfs_flag_allow_missing_extents;
    EXPECT_EQ(vmfs_finish_lvm(lvm), 0);
    vmfs_close_lvm(&lvm->dev);
}

TEST(VmfsLvm, HoldsAtMostThirtyTwoExtents) {
    vmfs_lvm *lvm = vmfs_create_lvm(vmfs_flag_allow_missing_extents);
    for (uint32_t i = 0; i < vmfs_max_extents; i++)
        ASSERT_EQ(vmfs_add_lvm_extent(lvm, fake_extent("x", i, 1, 1, 40)), 0);
    vmfs_volume *extra = fake_extent("extra", 40, 1, 1, 40);
    testing::internal::CaptureStderr();
    EXPECT_EQ(vmfs_add_lvm_extent(lvm, extra), -1);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Too many extents"), std::string::npos);
    EXPECT_EQ(lvm->num_extents, vmfs_max_extents);
    fake_close(&extra->dev);
    vmfs_close_lvm(&lvm->dev);
}

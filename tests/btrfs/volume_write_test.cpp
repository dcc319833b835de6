// Chunks and devices written by the library, end to end: new data and
// metadata chunks on single, DUP, RAID1 and RAID10 filesystems, a device
// added to a single-device filesystem, device sizes repaired on an image
// cut short, and requests that cannot be met. Debian's checker and dump
// tools and the kernel (which must see the new chunks and write into them)
// judge every result; a refused request must leave the image as it was.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "base/endian.h"
#include "base/err-ptr.h"
#include "kernel-shared/block-groups.h"
#include "kernel-shared/chunk-alloc.h"
#include "kernel-shared/device-items.h"
#include "kernel-shared/devices.h"
#include "kernel-shared/open-close.h"
#include "kernel-shared/transaction.h"
#include "kernel-shared/ctree.h"
#include "kernel-shared/fs-handle.h"
#include "kernel-shared/super.h"
#include "fixture.h"
#include "fixture_cache.h"
#include "write_e2e.h"

using fixture_cache::run;
using namespace btrfs_e2e;

namespace {

struct chunk_info {
    uint64_t start = 0, length = 0;
    std::string type;
};

// Chunk items in dump-tree's words, by logical start.
std::map<uint64_t, chunk_info> dumped_chunks(const std::vector<std::string> &devices) {
    std::string out = dump_tree(devices, "-t chunk");
    std::map<uint64_t, chunk_info> chunks;
    std::regex item(R"(CHUNK_ITEM (\d+)\) itemoff \d+ itemsize \d+\n\s+length (\d+) owner \d+ stripe_len \d+ type (\S+))");
    for (auto it = std::sregex_iterator(out.begin(), out.end(), item); it != std::sregex_iterator(); ++it) {
        chunk_info c;
        c.start = std::stoull((*it)[1]);
        c.length = std::stoull((*it)[2]);
        c.type = (*it)[3];
        chunks[c.start] = c;
    }
    return chunks;
}

// Device extents that belong to the chunk at `start`.
int dev_extents_of(const std::vector<std::string> &devices, uint64_t start) {
    std::string out = dump_tree(devices, "-t dev");
    std::regex ext(R"(chunk_offset (\d+) length)");
    int n = 0;
    for (auto it = std::sregex_iterator(out.begin(), out.end(), ext); it != std::sregex_iterator(); ++it)
        n += std::stoull((*it)[1]) == start;
    return n;
}

// Start and size from the driver's "chunk START SIZE" line.
bool parse_chunk(const std::string &out, chunk_info *c) {
    std::smatch m;
    if (!std::regex_search(out, m, std::regex(R"(chunk (\d+) (\d+)\n)"))) return false;
    c->start = std::stoull(m[1]);
    c->length = std::stoull(m[2]);
    return true;
}

// Extent or metadata items of the extent tree that start inside [start, start + length).
int items_inside(const std::vector<std::string> &devices, const char *type, const chunk_info &c) {
    std::string out = dump_tree(devices, "-t extent");
    std::regex key(std::string(R"(key \((\d+) )") + type);
    int n = 0;
    for (auto it = std::sregex_iterator(out.begin(), out.end(), key); it != std::sregex_iterator(); ++it) {
        uint64_t b = std::stoull((*it)[1]);
        n += b >= c.start && b < c.start + c.length;
    }
    return n;
}

// Size and used bytes of one kind in `btrfs filesystem usage -b`.
std::pair<uint64_t, uint64_t> usage_of(const std::string &dir, const std::string &kind) {
    std::string out;
    run("btrfs filesystem usage -b " + dir + " 2>/dev/null", &out);
    std::smatch m;
    if (!std::regex_search(out, m, std::regex(kind + R"(,[^:]+: Size:(\d+), Used:(\d+))"))) return {0, 0};
    return {std::stoull(m[1]), std::stoull(m[2])};
}

uint64_t sum_of(const std::map<uint64_t, chunk_info> &chunks, const std::string &kind) {
    uint64_t sum = 0;
    for (const auto &[start, c] : chunks) sum += c.type.rfind(kind, 0) == 0 ? c.length : 0;
    return sum;
}

}  // namespace

struct chunk_row {
    const char *fixture;
    const char *data_type, *metadata_type;
    int data_stripes, metadata_stripes;
};

void PrintTo(const chunk_row &r, std::ostream *os) { *os << r.fixture; }

class BtrfsChunkShape : public testing::TestWithParam<chunk_row> {};

TEST_P(BtrfsChunkShape, NewChunksPassCheckAndTheKernelWritesIntoThem) {
    const chunk_row r = GetParam();
    // Test names cannot hold '-': the fixture names use it.
    std::string name = r.fixture;
    std::replace(name.begin(), name.end(), '_', '-');
    scratch s(name, "chunk-" + name);
    std::string out;
    chunk_info data, meta;
    ASSERT_EQ(drive(s.devices, "chunk data", &out), 0) << out;
    ASSERT_TRUE(parse_chunk(out, &data)) << out;
    ASSERT_EQ(drive(s.devices, "chunk metadata", &out), 0) << out;
    ASSERT_TRUE(parse_chunk(out, &meta)) << out;
    EXPECT_TRUE(check(s.devices));
    auto chunks = dumped_chunks(s.devices);
    ASSERT_EQ(chunks.count(data.start), 1u);
    EXPECT_EQ(chunks[data.start].type, r.data_type);
    EXPECT_EQ(chunks[data.start].length, data.length);
    EXPECT_EQ(dev_extents_of(s.devices, data.start), r.data_stripes);
    ASSERT_EQ(chunks.count(meta.start), 1u);
    EXPECT_EQ(chunks[meta.start].type, r.metadata_type);
    EXPECT_EQ(dev_extents_of(s.devices, meta.start), r.metadata_stripes);
    {
        mounted m(s.devices);
        ASSERT_TRUE(m.ok) << m.error;
        // The kernel counts every chunk, the new ones included.
        auto [data_size, data_used] = usage_of(m.dir, "Data");
        EXPECT_EQ(data_size, sum_of(chunks, "DATA"));
        EXPECT_EQ(usage_of(m.dir, "Metadata").first, sum_of(chunks, "METADATA"));
        // Files filling the older data chunks and half of the new one, in
        // pieces small enough that the kernel takes free space before it
        // makes chunks of its own.
        uint64_t fill = data_size - data_used - data.length / 2;
        uint64_t piece = 256 << 10;
        EXPECT_EQ(run("python3 -c 'import sys\nfor i in range(" + std::to_string(fill / piece + 1) +
                      "): open(\"%s/fill%d\" % (sys.argv[1], i), \"wb\").write(bytes([i % 251]) * " +
                      std::to_string(piece) + ")' " + m.dir + " && sync"),
                  0);
    }
    EXPECT_TRUE(check(s.devices)) << "after the kernel wrote";
    EXPECT_GT(items_inside(s.devices, "EXTENT_ITEM", data), 0);
    EXPECT_GT(items_inside(s.devices, "METADATA_ITEM", meta), 0);
    expect_mount_reads_everything(s.devices, "-x 'fill*'");
}

INSTANTIATE_TEST_SUITE_P(Profiles, BtrfsChunkShape,
                         testing::Values(chunk_row{"single", "DATA|single", "METADATA|DUP", 1, 2},
                                         chunk_row{"dup_roomy", "DATA|DUP", "METADATA|DUP", 2, 2},
                                         chunk_row{"raid1", "DATA|RAID1", "METADATA|RAID1", 2, 2},
                                         chunk_row{"raid10", "DATA|RAID10", "METADATA|RAID10", 4, 4}),
                         [](const testing::TestParamInfo<chunk_row> &i) { return std::string(i.param.fixture); });

// Chunks until no device has room: the request that fails, and one for a
// profile the devices cannot hold, leave every byte of the image as it was.
TEST(BtrfsChunk, RequestThatCannotBeMetChangesNothing) {
    scratch s("single", "chunk-full");
    std::string out;
    ASSERT_EQ(drive(s.files, "chunk data 100", &out), 0) << out;
    EXPECT_NE(out.find("chunk -28\n"), std::string::npos) << out;
    EXPECT_TRUE(check(s.files));
    std::vector<uint8_t> before = fixture_cache::read_at(s.files[0], 0, 256 << 20);
    for (const char *cmd : {"chunk data", "chunk metadata", "chunk data 1 raid1", "chunk metadata 1 raid10"}) {
        ASSERT_EQ(drive(s.files, cmd, &out), 0) << out;
        EXPECT_NE(out.find("chunk -28\n"), std::string::npos) << cmd << ": " << out;
        EXPECT_EQ(fixture_cache::read_at(s.files[0], 0, 256 << 20), before) << cmd;
    }
    expect_mount_reads_everything(s.files);
}

// The tree changes of a new chunk (device extents, device items, the chunk
// item, the group item) and of its commit failing at each tree block
// allocation in turn, as when the metadata space runs out: the request is
// given up with nothing written and the process goes on, until an attempt
// that needs no more.
TEST(BtrfsChunk, ChunkWhoseTreeChangesFailIsGivenUpWhole) {
    scratch s("single", "chunk-part-way");
    std::vector<uint8_t> before = fixture_cache::read_at(s.files[0], 0, 256 << 20);
    for (const char *cmd : {"start 150", "chunk metadata", "chunk system"}) {
        SCOPED_TRACE(cmd);
        std::string out;
        int failures = 0;
        for (int n = 1; n < 32; n++) {
            // Refused in the request ("chunk -28", "start -28") or in its commit.
            int rc = drive(s.files, cmd, &out, "-F " + std::to_string(n));
            if (out.find(" -28\n") == std::string::npos) {
                ASSERT_EQ(rc, 0) << n << ": " << out;
                break;
            }
            failures++;
            EXPECT_EQ(out.find("BUG_ON"), std::string::npos) << out;
            EXPECT_EQ(fixture_cache::read_at(s.files[0], 0, 256 << 20), before) << n;
        }
        EXPECT_GE(failures, 1);
        EXPECT_TRUE(std::regex_search(out, std::regex(R"((chunk \d+ \d+|start 0)\n)"))) << out;
        EXPECT_TRUE(check(s.files));
        before = fixture_cache::read_at(s.files[0], 0, 256 << 20);
    }
    expect_mount_reads_everything(s.files);
}

namespace {

// Length and used bytes of every data group together.
std::pair<uint64_t, uint64_t> data_space(const std::vector<std::string> &devices) {
    std::string out = dump_tree(devices, "-t extent");
    static const std::regex item(
        R"(key \(\d+ BLOCK_GROUP_ITEM (\d+)\)[^\n]*\n\s+block group used (\d+) chunk_objectid \d+ flags DATA\|)");
    std::pair<uint64_t, uint64_t> space = {0, 0};
    for (auto it = std::sregex_iterator(out.begin(), out.end(), item); it != std::sregex_iterator(); ++it) {
        space.first += std::stoull((*it)[1]);
        space.second += std::stoull((*it)[2]);
    }
    return space;
}

}  // namespace

// A data write once 70% of the data groups are used first adds a data
// chunk. When the chunk's tree changes fail (a tree block allocation
// refused, as when metadata runs out), the write fails right there with the
// volume as it was, rather than going on in a transaction that can no
// longer be committed.
TEST(BtrfsChunk, DataChunkThatCannotBeAddedFailsTheWrite) {
    scratch s("node-4k", "data-chunk-refused", true);
    // A file of the library fills the data groups just short of the point
    // (used + request + 2 MiB at 70% of their size) where its next
    // 256 KiB piece needs a new chunk.
    auto [total, used] = data_space(s.devices);
    uint64_t target = total * 7 / 10 - (2u << 20) - (128u << 10);
    ASSERT_GT(target, used);
    std::string dir = fixture_cache::dir("btrfs"), tag = "." + std::to_string(getpid());
    std::string fill = dir + "/chunk-fill" + tag, source = dir + "/chunk-refused" + tag;
    ASSERT_EQ(run("head -c " + std::to_string((target - used) / 4096 * 4096) + " /dev/urandom > " + fill +
                  " && head -c 300000 /dev/urandom > " + source),
              0);
    std::string out;
    ASSERT_EQ(drive(s.devices, "write-file " + fill + " fill", &out), 0) << out;
    ASSERT_EQ(data_space(s.devices).first, total) << "the fill needed a chunk";
    std::string before = digest(s.devices[0]);
    EXPECT_EQ(drive(s.devices, "write-file " + source + " new", &out, "-F 1"), 1) << out;
    EXPECT_NE(out.find("reserve a data extent: -28\n"), std::string::npos) << out;
    EXPECT_EQ(digest(s.devices[0]), before);
    EXPECT_TRUE(check(s.devices));
    ASSERT_EQ(drive(s.devices, "write-file " + source + " new", &out), 0) << out;
    EXPECT_GT(data_space(s.devices).first, total) << "a data chunk was added";
    EXPECT_TRUE(check(s.devices, "--check-data-csum"));
    {
        mounted m(s.devices, "ro");
        ASSERT_TRUE(m.ok) << m.error;
        EXPECT_EQ(run("cmp " + source + " " + m.dir + "/new"), 0);
        EXPECT_EQ(run("cmp " + fill + " " + m.dir + "/fill"), 0);
    }
    expect_mount_reads_everything(s.devices, "-x fill -x new");
    unlink(fill.c_str());
    unlink(source.c_str());
}

// A RAID1 chunk on three members with much, little and some free space
// goes to the first and the third.
TEST(BtrfsChunk, StripesGoToTheDevicesWithRoom) {
    std::string dir = fixture_cache::dir("btrfs");
    std::vector<std::string> files;
    std::vector<std::unique_ptr<loop_dev>> loops;
    std::vector<std::string> devices;
    const char *sizes[] = {"5G", "300M", "2G"};
    for (int i = 0; i < 3; i++) {
        files.push_back(dir + "/three." + std::to_string(getpid()) + "." + std::to_string(i) + ".img");
        ASSERT_EQ(run(std::string("truncate -s ") + sizes[i] + " " + files.back()), 0);
        loops.push_back(std::make_unique<loop_dev>(files.back()));
        devices.push_back(loops.back()->dev);
    }
    ASSERT_EQ(run("mkfs.btrfs -q -f -d raid1 -m raid1" + join(devices) + " >/dev/null 2>&1"), 0);
    std::string out;
    ASSERT_EQ(drive(devices, "chunk data 1 raid1", &out), 0) << out;
    chunk_info c;
    ASSERT_TRUE(parse_chunk(out, &c)) << out;
    std::string dev = dump_tree(devices, "-t chunk");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(dev, m,
                                  std::regex("CHUNK_ITEM " + std::to_string(c.start) +
                                             R"(\)[^\n]*\n(?:[^\n]*\n){3}\s+stripe 0 devid (\d+)[^\n]*\n[^\n]*\n\s+stripe 1 devid (\d+))")))
        << dev;
    EXPECT_EQ(m[1], "1");
    EXPECT_EQ(m[2], "3");
    run("btrfs device scan" + join(devices) + " >/dev/null 2>&1");
    EXPECT_TRUE(check(devices));
    run("btrfs device scan --forget" + join(devices) + " >/dev/null 2>&1");
    loops.clear();
    for (const std::string &f : files) unlink(f.c_str());
}

// The system chunk array takes a chunk only while the key and item fit in its 2048 bytes.
TEST(BtrfsChunk, SystemChunkArrayBound) {
    btrfs_fs_handle *fs = btrfs_fixture::bare_handle();
    uint8_t item[80] = {};
    tree_key key = {btrfs_first_chunk_tree_objectid, btrfs_chunk_item_key, 1 << 20};
    struct row {
        uint32_t used, item_size;
        int result;
    };
    for (row r : {row{2000, 80, -27}, row{1951, 80, 0}, row{1952, 80, -27}, row{0, 80, 0}, row{2048, 48, -27}}) {
        put_le32(fs->super_block_copy + sb_off_sys_array_size, r.used);
        EXPECT_EQ(append_system_chunk(fs, &key, item, r.item_size), r.result) << r.used;
        if (!r.result) {
            EXPECT_EQ(get_le32(fs->super_block_copy + sb_off_sys_array_size), r.used + 17 + r.item_size);
        }
    }
    btrfs_fixture::free_bare_handle(fs);
}

// Chunks made as on zoned devices (the library's emulated zones of 16 MiB,
// since this machine offers no zoned device): every new stripe is one whole
// zone at a zone boundary, DUP included, up to a full device; with a single
// free zone left a DUP chunk is refused rather than split into half zones.
TEST(BtrfsChunk, ZonedAllocationTakesWholeZones) {
    constexpr uint64_t zone = 16 << 20;
    scratch s("single", "zoned");
    std::map<uint64_t, chunk_info> before = dumped_chunks(s.files);
    std::string out;
    ASSERT_EQ(drive(s.files, "chunk metadata", &out, "-z 16M"), 0) << out;
    ASSERT_EQ(drive(s.files, "chunk data 100", &out, "-z 16M"), 0) << out;
    EXPECT_NE(out.find("chunk -28\n"), std::string::npos) << out;
    EXPECT_TRUE(check(s.files));
    // Device extents of the new chunks: start and length in whole zones.
    auto zoned_extents = [&](std::vector<uint64_t> *offsets) {
        std::string dev = dump_tree(s.files, "-t dev");
        std::regex ext(R"(DEV_EXTENT (\d+)\)[^\n]*\n[^\n]*\n\s+chunk_objectid \d+ chunk_offset (\d+) length (\d+))");
        int bad = 0;
        offsets->clear();
        for (auto it = std::sregex_iterator(dev.begin(), dev.end(), ext); it != std::sregex_iterator(); ++it) {
            if (before.count(std::stoull((*it)[2]))) continue;
            uint64_t offset = std::stoull((*it)[1]), length = std::stoull((*it)[3]);
            offsets->push_back(offset);
            bad += offset % zone != 0 || length != zone;
        }
        return bad;
    };
    std::vector<uint64_t> offsets;
    EXPECT_EQ(zoned_extents(&offsets), 0);
    // DUP metadata: two zones; data: one zone each, up to the last zone.
    EXPECT_GE(offsets.size(), 8u);
    EXPECT_EQ(*std::max_element(offsets.begin(), offsets.end()), (256 << 20) - zone);
    chunk_info last;
    for (const auto &[start, c] : dumped_chunks(s.files))
        if (!before.count(start) && c.type.rfind("DATA", 0) == 0) last = c;
    ASSERT_EQ(drive(s.files, "bg-delete " + std::to_string(last.start) + " " + std::to_string(last.length), &out,
                    "-z 16M"),
              0)
        << out;
    ASSERT_NE(out.find("delete 0\n"), std::string::npos) << out;
    ASSERT_EQ(drive(s.files, "chunk metadata", &out, "-z 16M"), 0) << out;
    EXPECT_NE(out.find("chunk -28\n"), std::string::npos) << out;
    ASSERT_EQ(drive(s.files, "chunk data", &out, "-z 16M"), 0) << out;
    EXPECT_TRUE(std::regex_search(out, std::regex("chunk \\d+ 16777216\n"))) << out;
    EXPECT_EQ(zoned_extents(&offsets), 0);
    EXPECT_TRUE(check(s.files));
    expect_mount_reads_everything(s.files);
}

// A new member: the kernel mounts both, lists both, and reads everything.
TEST(BtrfsDevice, AddedDeviceIsAMemberTheKernelUses) {
    // A filesystem of its own: once it has two members, its id must not be
    // that of the copies other tests mount at the same time.
    std::string dir = fixture_cache::dir("btrfs"), tag = std::to_string(getpid());
    std::string own = dir + "/add-device." + tag + ".img";
    ASSERT_EQ(run("truncate -s 256M " + own + " && mkfs.btrfs -q -f --rootdir " + dir + "/src " + own +
                  " >/dev/null 2>&1"),
              0);
    scratch s;
    s.add_member(own);
    std::string extra = dir + "/add-device." + tag + ".new.img";
    ASSERT_EQ(run("truncate -s 300M " + extra), 0);
    std::string member = s.add_member(extra);
    std::string out;
    // With DETERMINISTIC_SEED=1 the new member's UUID is the name-based
    // (SHA-1) one of the filesystem id and the kind 2 and count 2.
    ASSERT_EQ(run("DETERMINISTIC_SEED=1 " + driver_path() + " " + s.devices[0] + " -- add-device " + member + " 2>&1",
                  &out),
              0)
        << out;
    EXPECT_TRUE(check(s.devices));
    std::string super = dump_super(member);
    std::string expected;
    run("python3 -c 'import hashlib, struct, sys, uuid\n"
        "ns = uuid.UUID(sys.argv[1])\n"
        "h = bytearray(hashlib.sha1(ns.bytes + struct.pack(\"<IQ\", 2, 2)).digest()[:16])\n"
        "h[6] = h[6] & 0x0f | 0x50\n"
        "h[8] = h[8] & 0x3f | 0x80\n"
        "print(uuid.UUID(bytes=bytes(h)))' $(btrfs inspect-internal dump-super " + member +
            " | sed -n \"s/^fsid\\s*//p\")",
        &expected);
    ASSERT_FALSE(expected.empty());
    EXPECT_NE(super.find("dev_item.uuid\t\t" + expected), std::string::npos) << super << expected;
    EXPECT_NE(super.find("num_devices\t\t2\n"), std::string::npos) << super;
    EXPECT_NE(super.find("dev_item.devid\t\t2\n"), std::string::npos) << super;
    // Neither member can be added once more: a second device item for one
    // device leaves a chunk tree the kernel cannot read.
    for (const std::string &again : {member, s.devices[0]}) {
        std::vector<uint8_t> first = fixture_cache::read_at(own, 0, 256 << 20);
        std::vector<uint8_t> second = fixture_cache::read_at(extra, 0, 300 << 20);
        EXPECT_EQ(drive(s.devices, "add-device " + again, &out), 1) << again << ": " << out;
        EXPECT_NE(out.find("ERROR: device " + again + " already belongs to this filesystem"), std::string::npos)
            << out;
        EXPECT_NE(out.find("add device: -17\n"), std::string::npos) << out;
        EXPECT_EQ(fixture_cache::read_at(own, 0, 256 << 20), first) << again;
        EXPECT_EQ(fixture_cache::read_at(extra, 0, 300 << 20), second) << again;
    }
    {
        mounted m(s.devices);
        ASSERT_TRUE(m.ok) << m.error;
        run("btrfs device usage -b " + m.dir, &out);
        EXPECT_NE(out.find(s.devices[0] + ", ID: 1"), std::string::npos) << out;
        EXPECT_NE(out.find(member + ", ID: 2"), std::string::npos) << out;
        EXPECT_TRUE(std::regex_search(out, std::regex(R"(ID: 2\n\s+Device size:\s+314572800\n)"))) << out;
    }
    // Both members take the chunks the library makes next.
    ASSERT_EQ(drive(s.devices, "chunk data 3", &out), 0) << out;
    EXPECT_TRUE(check(s.devices));
    expect_mount_reads_everything(s.devices);
}

// A device item larger than its device: both "Fixed" lines, then nothing to fix.
TEST(BtrfsDevice, SizeRepairOfAnImageCutShort) {
    scratch s("single", "repair");
    std::string out;
    // Cut into the last device extent: refused, nothing written.
    ASSERT_EQ(truncate(s.files[0].c_str(), 100 << 20), 0);
    std::vector<uint8_t> before = fixture_cache::read_at(s.files[0], 0, 100 << 20);
    EXPECT_EQ(drive(s.files, "repair-sizes", &out), 1) << out;
    EXPECT_NE(out.find("ERROR: found dev extents covering or beyond bytenr 104857600, can not shrink the device "
                       "without losing data\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(fixture_cache::read_at(s.files[0], 0, 100 << 20), before);
    // Cut short of the device item by 1 MiB and a bit, past every extent,
    // and repaired through a loop device, whose size the block device gives.
    ASSERT_EQ(truncate(s.files[0].c_str(), (255 << 20) + 1000), 0);
    EXPECT_FALSE(check(s.files));
    {
        loop_dev loop(s.files[0]);
        ASSERT_FALSE(loop.dev.empty());
        ASSERT_EQ(drive({loop.dev}, "repair-sizes", &out), 0) << out;
    }
    EXPECT_NE(out.find("Fixed device size for devid 1, old size: 268435456 new size: 267386880\n"), std::string::npos)
        << out;
    EXPECT_NE(out.find("Fixed super total bytes, old size: 268435456 new size: 267386880\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Fixed unaligned/mismatched total_bytes for super block and device items\n"), std::string::npos);
    EXPECT_NE(out.find("repair 1\n"), std::string::npos);
    EXPECT_TRUE(check(s.files));
    std::string super = dump_super(s.files[0]);
    EXPECT_NE(super.find("dev_item.total_bytes\t267386880\n"), std::string::npos) << super;
    EXPECT_NE(super.find("\ntotal_bytes\t\t267386880\n"), std::string::npos) << super;
    ASSERT_EQ(drive(s.files, "repair-sizes", &out), 0) << out;
    EXPECT_NE(out.find("No device size related problem found\n"), std::string::npos) << out;
    EXPECT_NE(out.find("repair 0\n"), std::string::npos);
    expect_mount_reads_everything(s.files);
    // A device item off the sector grid (still within the image) is rounded down.
    btrfs_fs_handle *fs = btrfs_fixture::open_image(s.files, open_ctree_writes);
    ASSERT_NE(fs, nullptr);
    trans_handle *trans = btrfs_begin_transaction(fs->chunk_root, 1);
    btrfs_dev *dev = list_entry(fs->device_list->devices.next, btrfs_dev, dev_list);
    dev->total_bytes += 1000;
    ASSERT_EQ(update_device_item(trans, dev), 0);
    ASSERT_EQ(btrfs_commit_trans(trans, fs->chunk_root), 0);
    close_ctree_fs_info(fs);
    ASSERT_EQ(drive(s.files, "repair-sizes", &out), 0) << out;
    EXPECT_NE(out.find("Fixed device size for devid 1, old size: 267387880 new size: 267386880\n"), std::string::npos)
        << out;
    EXPECT_EQ(out.find("Fixed super total bytes"), std::string::npos) << out;
    EXPECT_TRUE(check(s.files));
}

// A data chunk placed where its logical start is also its device offset,
// as a filesystem converted in place needs; a start off the sector grid is
// refused.
TEST(BtrfsChunk, DataChunkAtItsOwnDeviceOffset) {
    std::string img = btrfs_fixture::scratch_copy("single", "chunk-at");
    btrfs_fs_handle *fs = btrfs_fixture::open_image({img}, open_ctree_writes);
    ASSERT_NE(fs, nullptr);
    trans_handle *trans = btrfs_begin_transaction(fs->tree_root, 1);
    ASSERT_FALSE(is_err(trans));
    uint64_t start = (128 << 20) + 512;
    testing::internal::CaptureStderr();
    EXPECT_EQ(allocate_data_chunk_at(trans, fs, &start, 16 << 20), -22);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("ERROR: DATA chunk start not sectorsize aligned: 134218240"),
              std::string::npos);
    start = 128 << 20;
    ASSERT_EQ(allocate_data_chunk_at(trans, fs, &start, 16 << 20), 0);
    ASSERT_EQ(create_block_group(trans, fs, 0, btrfs_block_group_data, start, 16 << 20), 0);
    ASSERT_EQ(btrfs_commit_trans(trans, fs->tree_root), 0);
    close_ctree_fs_info(fs);
    EXPECT_TRUE(check({img}));
    std::string chunks = dump_tree({img}, "-t chunk");
    EXPECT_TRUE(std::regex_search(chunks, std::regex(R"(CHUNK_ITEM 134217728\)[^\n]*\n\s+length 16777216 [^\n]*DATA)"
                                                     R"([^\n]*\n[^\n]*\n[^\n]*\n\s+stripe 0 devid 1 offset 134217728\n)")))
        << chunks;
    unlink(img.c_str());
}

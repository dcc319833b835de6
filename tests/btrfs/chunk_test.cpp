// Chunk mapping and logical reads: the chunk maps of every fixture equal the
// chunk tree that dump-tree prints, the mapping rules of each profile hold,
// and a file's bytes read back through the mapping equal the source file on
// DUP, RAID1, RAID10, RAID5 and RAID6 sets, also with a member zeroed.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "base/extent-cache.h"
#include "kernel-shared/chunk-map.h"
#include "kernel-shared/ctree.h"
#include "kernel-shared/devices.h"
#include "kernel-shared/fs-handle.h"
#include "kernel-shared/logical-io.h"
#include "kernel-shared/open-close.h"
#include "utils/device-scan.h"
#include "dump_parse.h"
#include "fixture.h"

using btrfs_fixture::image;
using btrfs_fixture::image_set;

namespace {

// Opens fixture filesystems and checks how logical addresses map to device offsets: against the
// printed chunk tree, against the rules of each profile, and by moving real data through the
// mapping. The same list of image paths goes to dump-tree and to the open call, so both sides
// describe the same devices. Mirrors are numbered from 1, and mirror 0 leaves the choice of copy
// to the mapping. The caller frees each stripe set and closes each handle. Tests that write or
// lose a member work on copies which they unlink afterwards, so the shared images stay unchanged.
struct fixture_case {
    const char *name;
    // True when the filesystem spans several images, which come from image_set; false for one
    // image file.
    bool set;
};

const fixture_case all_cases[] = {{"single", false}, {"dup", false},   {"node-4k", false}, {"node-64k", false},
                                  {"mixed", false},  {"reflink", false}, {"raid1", true},   {"raid10", true},
                                  {"raid5", true},   {"raid6", true}};

std::vector<std::string> members(const fixture_case &c) {
    return c.set ? image_set(c.name) : std::vector<std::string>{image(c.name)};
}

// Binary mode keeps the bytes as they are. A file that cannot be opened gives an empty string
// rather than an error.
std::string source_file(const std::string &name) {
    std::ifstream f(fixture_cache::dir("btrfs") + "/src/" + name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

}  // namespace

TEST(BtrfsChunks, MapsEqualTheChunkTreeOfEveryFixture) {
    for (const fixture_case &c : all_cases) {
        std::vector<std::string> m = members(c);
        auto chunks = dump_parse::chunks(btrfs_fixture::dump_tree("-t chunk", m));
        ASSERT_FALSE(chunks.empty()) << c.name;
        btrfs_fs_handle *fs = btrfs_fixture::open_image(m);
        ASSERT_NE(fs, nullptr) << c.name;
        // The loop further down goes only from the dump to the maps, so a surplus map would go
        // unnoticed without this count.
        size_t maps = 0;
        for (range_cache_entry *e = range_cache_first(&fs->mapping_tree); e; e = range_cache_next(e)) maps++;
        EXPECT_EQ(maps, chunks.size()) << c.name;
        for (const auto &ch : chunks) {
            chunk_map *map = chunk_map_containing(fs, ch.start);
            ASSERT_NE(map, nullptr) << c.name << " chunk " << ch.start;
            // The look-up takes any address inside a chunk, so finding a map is not enough: its
            // start and size must match as well.
            EXPECT_EQ(map->ce.start, ch.start);
            EXPECT_EQ(map->ce.size, ch.length);
            EXPECT_EQ(map->num_stripes, ch.num_stripes);
            EXPECT_EQ(map->sub_stripes, ch.sub_stripes);
            // This has to stop the test, because the loop below indexes the map's stripes by the
            // dump's count.
            ASSERT_EQ(map->num_stripes, ch.stripes.size());
            for (size_t i = 0; i < ch.stripes.size(); i++) {
                EXPECT_EQ(map->stripes[i].dev->devid, ch.stripes[i].first) << c.name;
                EXPECT_EQ(map->stripes[i].physical, ch.stripes[i].second) << c.name;
                EXPECT_GE(map->stripes[i].dev->fd, 0) << "every member is open";
            }
            // Reverse mapping of a device offset in each stripe finds the chunk offset again.
            uint64_t *logical = nullptr;
            int nr = 0, step = 0;
            // Asks which logical address lies 5000 bytes into the chunk's stripe 0. The answer is
            // the start of the matching 64 KiB piece, which is why 5000 is added again when it is
            // mapped forward.
            ASSERT_EQ(btrfs_rmap_block(fs, ch.start, ch.stripes[0].second + 5000, &logical, &nr, &step), 0);
            ASSERT_GE(nr, 1);
            // A single byte cannot run over a stripe end, so the length plays no part in this
            // check.
            uint64_t len = 1;
            btrfs_stripe_set *set = nullptr;
            int mirror = 1;
            ASSERT_EQ(btrfs_map_logical(fs, map_read, logical[0] + 5000, &len, &set, mirror, nullptr), 0);
            bool hit = false;
            // On a mirrored chunk, the device offset may belong to a copy other than the first.
            // Each copy is tried until both the offset and the device id match.
            for (int copy = 1; copy <= btrfs_copy_count(fs, logical[0], 1) && !hit; copy++) {
                // Each mapping call hands out a new set, so the previous one is freed first; the
                // last one is freed after the loop.
                free(set);
                set = nullptr;
                btrfs_map_logical(fs, map_read, logical[0] + 5000, &len, &set, copy, nullptr);
                hit = set->stripes[0].physical == ch.stripes[0].second + 5000 &&
                      set->stripes[0].dev->devid == ch.stripes[0].first;
            }
            EXPECT_TRUE(hit) << c.name << " chunk " << ch.start;
            free(set);
            free(logical);
        }
        close_ctree_fs_info(fs);
    }
}

TEST(BtrfsChunks, ProfileRulesCopyCountsAndGaps) {
    btrfs_fs_handle *fs = btrfs_fixture::open_image({image("dup")});
    ASSERT_NE(fs, nullptr);
    uint64_t start = 0, size = 0;
    // The search starts from the address in start and replaces it, with size, by the chunk found;
    // from 0 it gives the first metadata chunk.
    ASSERT_EQ(next_chunk_of_type(fs, &start, &size, btrfs_block_group_metadata), 0);
    chunk_map *map = chunk_map_containing(fs, start);
    ASSERT_TRUE(map->type & btrfs_block_group_dup);
    EXPECT_EQ(btrfs_copy_count(fs, start, 4096), 2);
    // Mirror numbers are one higher than stripe indexes: mirror 2 is stripe 1. Mirror 0 picks
    // stripe 0 on DUP, the same as mirror 1.
    struct {
        int mirror;
        int stripe;
    } rows[] = {{0, 0}, {1, 0}, {2, 1}};
    for (const auto &r : rows) {
        uint64_t len = 16384;
        btrfs_stripe_set *set = nullptr;
        // 4 KiB before the end of the first 64 KiB stripe: DUP cuts there too.
        ASSERT_EQ(btrfs_map_logical(fs, map_read, start + 65536 - 4096, &len, &set, r.mirror, nullptr), 0);
        EXPECT_EQ(len, 4096u) << "the length stops at the stripe end";
        EXPECT_EQ(set->stripes[0].physical, map->stripes[r.stripe].physical + 65536 - 4096) << r.mirror;
        free(set);
    }
    uint64_t len = 4096;
    btrfs_stripe_set *set = nullptr;
    // For a write, mirror 0 means every copy and not a choice of one, hence two stripes in the
    // set.
    ASSERT_EQ(btrfs_map_logical(fs, map_write, start, &len, &set, 0, nullptr), 0);
    EXPECT_EQ(set->num_stripes, 2) << "a write reaches both copies";
    free(set);
    // Below the first chunk and past the last one.
    range_cache_entry *first = range_cache_first(&fs->mapping_tree);
    // Without this, first->start - 4096 could wrap below zero and land at a huge address.
    ASSERT_GT(first->start, 4096u);
    len = 4096;
    EXPECT_EQ(btrfs_map_logical(fs, map_read, first->start - 4096, &len, &set, 0, nullptr), -2);
    EXPECT_EQ(len, 4096u) << "the distance to the next chunk";
    range_cache_entry *last = range_cache_last(&fs->mapping_tree);
    len = 4096;
    EXPECT_EQ(btrfs_map_logical(fs, map_read, last->start + last->size, &len, &set, 0, nullptr), -2);
    // No chunk follows the last one, so the distance is reported as the largest 64-bit value.
    EXPECT_EQ(len, ~uint64_t(0));
    testing::internal::CaptureStderr();
    // An unmapped address counts as one copy, with a message, instead of an error code. The text
    // is cut at 15 characters, the length of the fixed prefix, so the numbers after it do not
    // matter.
    EXPECT_EQ(btrfs_copy_count(fs, last->start + last->size + 65536, 4096), 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr().substr(0, 15), "No mapping for ");
    uint64_t *logical = nullptr;
    int nr = 0, step = 0;
    testing::internal::CaptureStderr();
    // The reverse mapping wants the exact start of a chunk; an address 4096 bytes inside one is
    // refused with -2.
    EXPECT_EQ(btrfs_rmap_block(fs, first->start + 4096, 0, &logical, &nr, &step), -2) << "no chunk there: no abort";
    EXPECT_NE(testing::internal::GetCapturedStderr().find("WARNING: no chunk at"), std::string::npos);
    close_ctree_fs_info(fs);

    struct {
        const char *set;
        // The number of ways to read a block, not of stored copies: on RAID5 the data stripe or a
        // rebuild from parity, and on RAID6 one more rebuild.
        int copies;
    } sets[] = {{"raid1", 2}, {"raid10", 2}, {"raid5", 2}, {"raid6", 3}};
    for (const auto &s : sets) {
        fs = btrfs_fixture::open_image(image_set(s.set));
        ASSERT_NE(fs, nullptr) << s.set;
        // start still holds an address from the previous filesystem and would make the search
        // begin there.
        start = 0;
        ASSERT_EQ(next_chunk_of_type(fs, &start, &size, btrfs_block_group_data), 0);
        EXPECT_EQ(btrfs_copy_count(fs, start, 4096), s.copies) << s.set;
        if (std::string(s.set) == "raid1") {
            // Mirror 0 alternates the copy with the stripe number.
            uint64_t phys[2];
            for (int i = 0; i < 2; i++) {
                len = 4096;
                btrfs_map_logical(fs, map_read, start + uint64_t(i) * 65536, &len, &set, 0, nullptr);
                phys[i] = set->stripes[0].dev->devid;
                free(set);
            }
            EXPECT_NE(phys[0], phys[1]);
        }
        close_ctree_fs_info(fs);
    }
}

// Reads `big` (3 MiB of seeded random bytes) through the mapping with every
// mirror and compares it with the source file.
static void check_file_bytes(btrfs_fs_handle *fs, const std::vector<std::string> &imgs, const char *what,
                             bool any_mirror) {
    std::string dump = btrfs_fixture::dump_tree("-t fs", imgs);
    // 256 is the inode number of the top directory of a subvolume, where the file was placed; 0
    // means the name was not found.
    uint64_t ino = dump_parse::inode_of(dump, 256, "big");
    ASSERT_NE(ino, 0u) << what;
    auto extents = dump_parse::file_extents(dump, ino);
    ASSERT_FALSE(extents.empty()) << what;
    std::string src = source_file("big");
    uint64_t covered = 0;
    for (const auto &fe : extents) {
        // Compressed data on disk would not equal the source bytes, so such an extent ends the
        // comparison.
        ASSERT_EQ(fe.compression, 0) << what;
        int copies = btrfs_copy_count(fs, fe.disk_bytenr, fe.disk_num_bytes);
        std::vector<uint8_t> buf(fe.num_bytes);
        for (int mirror = 1; mirror <= copies; mirror++) {
            uint64_t done = 0;
            bool ok = true;
            while (done < fe.num_bytes) {
                uint64_t len = fe.num_bytes - done;
                // len goes in as the bytes wanted and comes back as the bytes delivered, which may
                // be fewer, so the loop advances by it. fe.offset is added because a file extent
                // can begin part of the way into its disk extent.
                int ret = read_logical_data(fs, buf.data() + done, fe.disk_bytenr + fe.offset + done, &len, mirror);
                if (ret && any_mirror) {
                    // The copy on the missing member is gone; another mirror must serve.
                    bool served = false;
                    // The search covers all mirrors again from 1. len is set anew for each try,
                    // since the failed call may have changed it.
                    for (int m = 1; m <= copies && !served; m++) {
                        len = fe.num_bytes - done;
                        served = read_logical_data(fs, buf.data() + done, fe.disk_bytenr + fe.offset + done, &len, m) == 0;
                    }
                    ret = served ? 0 : -5;
                }
                if (ret) {
                    ok = false;
                    break;
                }
                done += len;
            }
            // Checked before the comparison, because after a failed read the buffer can still hold
            // bytes of the previous mirror.
            ASSERT_TRUE(ok) << what << " mirror " << mirror << " extent at " << fe.disk_bytenr;
            ASSERT_EQ(memcmp(buf.data(), src.data() + fe.file_offset, fe.num_bytes), 0)
                << what << " mirror " << mirror << " file offset " << fe.file_offset;
        }
        covered += fe.num_bytes;
    }
    // Comparing extents one by one cannot show a gap between them; the lengths must add up to the
    // whole file.
    EXPECT_EQ(covered, src.size()) << what;
}

TEST(BtrfsChunks, FileBytesThroughTheMappingOnEveryProfile) {
    const fixture_case cases[] = {{"dup", false}, {"raid1", true}, {"raid10", true}, {"raid5", true}, {"raid6", true}};
    for (const fixture_case &c : cases) {
        std::vector<std::string> m = members(c);
        btrfs_fs_handle *fs = btrfs_fixture::open_image(m);
        ASSERT_NE(fs, nullptr) << c.name;
        // No fallback is allowed here, so on RAID5 and RAID6 the higher mirrors must rebuild the
        // data although the data stripe is readable.
        check_file_bytes(fs, m, c.name, false);
        close_ctree_fs_info(fs);
    }
}

// One member of a RAID5 or RAID6 set is zeroed: the filesystem still opens
// (its tree blocks rebuilt from parity) and the file reads back intact.
TEST(BtrfsChunks, Raid56RebuildWithOneMemberZeroed) {
    for (const char *name : {"raid5", "raid6"}) {
        std::vector<std::string> m = image_set(name), copies;
        for (size_t i = 0; i < m.size(); i++) {
            // The process id keeps test runs that share the fixture directory from overwriting
            // each other's copies.
            std::string p = fixture_cache::dir("btrfs") + "/zeroed-" + name + "-" + std::to_string(i) + "-" +
                            std::to_string(getpid()) + ".img";
            ASSERT_EQ(fixture_cache::run("cp --sparse=always '" + m[i] + "' '" + p + "'"), 0);
            copies.push_back(p);
        }
        // The first member loses every byte, super blocks included.
        ASSERT_EQ(fixture_cache::run("truncate -s 0 '" + copies[0] + "' && truncate -s 512M '" + copies[0] + "'"), 0);
        // The zeroed copy is not passed on at all, so the open has to report device 1 as missing.
        std::vector<std::string> live(copies.begin() + 1, copies.end());
        testing::internal::CaptureStderr();
        btrfs_fs_handle *fs = btrfs_fixture::open_image(live);
        // The captured text is fetched before the assertion, so the capture has ended and a failed
        // open can show its messages.
        std::string err = testing::internal::GetCapturedStderr();
        ASSERT_NE(fs, nullptr) << name << ": " << err;
        EXPECT_NE(err.find("warning, device 1 is missing"), std::string::npos) << err;
        // The dump comes from the intact set m, while the data is read through the handle on the
        // reduced copies.
        check_file_bytes(fs, m, name, true);
        close_ctree_fs_info(fs);
        for (const std::string &p : copies) unlink(p.c_str());
    }
}

// Writes through the mapping: on DUP both copies change; on RAID5 the parity
// of the full stripe is computed again, so a rebuild from it gives the data.
TEST(BtrfsChunks, WritesReachEveryCopyAndKeepParity) {
    {
        std::string img = btrfs_fixture::scratch_copy("dup", "dupwrite");
        ctree_open_args args = {img.c_str(), 0, 0, 0, open_ctree_writes};
        btrfs_fs_handle *fs = open_ctree_with_args(&args);
        ASSERT_NE(fs, nullptr);
        uint64_t start = 0, size = 0;
        ASSERT_EQ(next_chunk_of_type(fs, &start, &size, btrfs_block_group_data), 0);
        std::vector<uint8_t> data(20000);
        for (size_t i = 0; i < data.size(); i++) data[i] = uint8_t(i * 7);
        // The last 64 KiB stripe of the chunk begins 4096 bytes after this address, so 4096 bytes
        // fall before the boundary and 15904 after it. The 20000 bytes still end inside the chunk.
        uint64_t at = start + size - 65536 - 4096;  // crosses a 64 KiB stripe end
        ASSERT_EQ(write_data_to_disk(fs, data.data(), at, data.size()), 0);
        for (int mirror = 1; mirror <= 2; mirror++) {
            std::vector<uint8_t> back(data.size());
            uint64_t done = 0;
            // One read cannot be relied on to return the whole range, because it crosses a stripe
            // end.
            while (done < back.size()) {
                uint64_t len = back.size() - done;
                ASSERT_EQ(read_logical_data(fs, back.data() + done, at + done, &len, mirror), 0);
                done += len;
            }
            EXPECT_EQ(back, data) << "mirror " << mirror;
        }
        close_ctree_fs_info(fs);
        unlink(img.c_str());
    }
    std::vector<std::string> m = image_set("raid5"), copies;
    for (size_t i = 0; i < m.size(); i++) {
        copies.push_back(fixture_cache::dir("btrfs") + "/r5write-" + std::to_string(i) + "-" + std::to_string(getpid()));
        ASSERT_EQ(fixture_cache::run("cp --sparse=always '" + m[i] + "' '" + copies[i] + "'"), 0);
    }
    std::vector<char *> argv;
    // The pointers refer to the strings in copies, so that vector must not change while argv is in
    // use.
    for (const std::string &c : copies) argv.push_back(const_cast<char *>(c.c_str()));
    // Every member must be made known before the open, which is given the path of the first one
    // only.
    ASSERT_EQ(scan_argument_devices(0, int(argv.size()), argv.data()), 0);
    ctree_open_args args = {copies[0].c_str(), 0, 0, 0, open_ctree_writes | open_ctree_no_devices};
    btrfs_fs_handle *fs = open_ctree_with_args(&args);
    ASSERT_NE(fs, nullptr);
    uint64_t start = 0, size = 0;
    ASSERT_EQ(next_chunk_of_type(fs, &start, &size, btrfs_block_group_data), 0);
    // 8192 bytes into the fourth data stripe of the chunk. With 16384 bytes the write ends at
    // 24576, well below 65536, so it stays in one stripe and a single read below returns it whole.
    uint64_t at = start + 3 * 65536 + 8192;
    std::vector<uint8_t> data(16384);
    for (size_t i = 0; i < data.size(); i++) data[i] = uint8_t(i * 13 + 1);
    ASSERT_EQ(write_data_to_disk(fs, data.data(), at, data.size()), 0);
    for (int mirror = 1; mirror <= 2; mirror++) {
        std::vector<uint8_t> back(data.size());
        uint64_t len = back.size();
        ASSERT_EQ(read_logical_data(fs, back.data(), at, &len, mirror), 0);
        ASSERT_EQ(len, back.size());
        EXPECT_EQ(back, data) << (mirror == 1 ? "the data stripe" : "rebuilt from the new parity");
    }
    // A rebuild reads the whole stripe from every member; with one member
    // more lost than the parity covers (the stripe's own and another) it
    // fails rather than hand back what it could not rebuild.
    uint64_t len = data.size();
    btrfs_stripe_set *set = nullptr;
    // Mirror 1 is the data stripe itself, so this mapping tells which device holds the written
    // bytes.
    ASSERT_EQ(btrfs_map_logical(fs, map_read, at, &len, &set, 1, nullptr), 0);
    btrfs_dev *own = set->stripes[0].dev, *other = nullptr;
    free(set);
    uint64_t ios = 0;
    // The list is circular with its head inside device_list, so the walk ends when it meets the
    // head again. other ends up as the last device that is not own.
    for (list_link *l = fs->device_list->devices.next; l != &fs->device_list->devices; l = l->next) {
        btrfs_dev *dev = list_entry(l, btrfs_dev, dev_list);
        ios += dev->total_ios;
        if (dev != own) other = dev;
    }
    std::vector<uint8_t> back(data.size());
    len = back.size();
    // Mirror 2 forces the rebuild even though every member is present, so the I/O counters show
    // what a rebuild costs.
    ASSERT_EQ(read_logical_data(fs, back.data(), at, &len, 2), 0);
    uint64_t ios_after = 0;
    for (list_link *l = fs->device_list->devices.next; l != &fs->device_list->devices; l = l->next)
        ios_after += list_entry(l, btrfs_dev, dev_list)->total_ios;
    EXPECT_EQ(ios_after - ios, copies.size()) << "one read of each member";
    ASSERT_NE(other, nullptr);
    int fd = other->fd;
    // A descriptor of -1 makes the device count as lost. Mirror 2 already treats the data stripe
    // as unknown, so two pieces are now absent and the single parity can restore only one.
    other->fd = -1;
    len = back.size();
    EXPECT_EQ(read_logical_data(fs, back.data(), at, &len, 2), -5);
    // Put back before the close, which would otherwise not see the open descriptor.
    other->fd = fd;
    close_ctree_fs_info(fs);
    for (const std::string &c : copies) unlink(c.c_str());
}

// The on-disk records decoded from real volumes (Debian's mkfs.f2fs and
// sload.f2fs) and compared with what Debian's dump.f2fs prints: superblock,
// checkpoint, SIT entries, NAT entries, summaries and inodes; plus the
// checksums and name hashes that the volumes carry.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "f2fs_bits.h"
#include "f2fs_crc.h"
#include "f2fs_inode_geometry.h"
#include "f2fs_io.h"
#include "f2fs_layout.h"
#include "f2fs_settings.h"
#include "f2fs_text.h"
#include "test_f2fs_util.h"

namespace {

// A read-only view of a volume through the library's device layer: the
// superblock, the newer valid checkpoint pack with its version bitmaps and
// journals, and lookups of SIT and NAT entries with the journals applied.
struct volume_view {
    f2fs_super_block sb;
    std::vector<uint8_t> cp_buf;  // checkpoint block and payload blocks
    // This pointer and the two bitmap pointers below point into cp_buf. Do not resize that buffer
    // after pick_checkpoint, and do not copy a view, or they refer to the wrong memory.
    const f2fs_checkpoint *cp = nullptr;
    uint32_t pack_start = 0;
    const uint8_t *sit_bitmap = nullptr, *nat_bitmap = nullptr;
    f2fs_journal nat_journal, sit_journal;
    // Summary entries of the three current data segments.
    std::vector<f2fs_summary> data_sums[NR_CURSEG_DATA_TYPE];
    // Set only when every step of the constructor succeeded; tests assert it before they use any
    // other member.
    bool ok = false;

    // Opens the volume through library-wide settings and closes it in the destructor, so views
    // must not overlap. Failures do not throw: the constructor returns early with `ok` false, and
    // the destructor still runs.
    explicit volume_view(const std::string &path, bool writable = false) {
        f2fs_init_settings();
        c.read_only = !writable;
        c.devices[0].path = strdup(path.c_str());
        if (f2fs_get_device_info() < 0) return;
        std::vector<uint8_t> block(F2FS_BLKSIZE);
        if (dev_read_block(block.data(), 0) < 0) return;
        // The superblock does not start block 0 but lies F2FS_SUPER_OFFSET bytes into it. Nothing
        // from it is used until the magic number matches.
        memcpy(&sb, block.data() + F2FS_SUPER_OFFSET, sizeof(sb));
        if (sb.magic.get() != F2FS_SUPER_MAGIC) return;
        c.features = sb.feature.get();
        // The order matters: read_summaries needs the checkpoint and pack start that
        // pick_checkpoint finds, and && skips it when none was found.
        ok = pick_checkpoint() && read_summaries();
    }
    ~volume_view() { f2fs_finalize_device(); }

    bool read_block(uint64_t blk, void *buf) { return dev_read_block(buf, blk) == 0; }

    // The version of a pack when both checkpoint copies pass their CRC, else 0.
    uint64_t pack_version(uint32_t start) {
        f2fs_checkpoint first, last;
        if (!read_block(start, &first)) return 0;
        uint32_t ofs = first.checksum_offset.get();
        // The offset comes from the disk and is about to index into the block, so it is bounded
        // first.
        if (ofs > CP_CHKSUM_OFFSET) return 0;
        if (f2fs_checkpoint_crc(&first) != get_le32(reinterpret_cast<uint8_t *>(&first) + ofs)) return 0;
        // The second copy is the last block of the pack: a pack of 8 blocks at block 512 ends at
        // 519.
        if (!read_block(start + first.cp_pack_total_block_count.get() - 1, &last)) return 0;
        if (f2fs_checkpoint_crc(&last) != get_le32(reinterpret_cast<uint8_t *>(&last) + ofs)) return 0;
        // Each copy can pass its own CRC and still belong to a different checkpoint; only equal
        // versions show that the pack was written completely.
        if (first.checkpoint_ver.get() != last.checkpoint_ver.get()) return 0;
        return first.checkpoint_ver.get();
    }

    bool pick_checkpoint() {
        uint64_t v1 = pack_version(f2fs_cp_pack_start(&sb, 1));
        uint64_t v2 = pack_version(f2fs_cp_pack_start(&sb, 2));
        if (!v1 && !v2) return false;
        // An invalid pack has version 0 and so loses to a valid one: 0 and 5 pick pack 2, 7 and 6
        // pick pack 1. A tie goes to pack 1.
        pack_start = f2fs_cp_pack_start(&sb, v2 > v1 ? 2 : 1);
        uint32_t payload = sb.cp_payload.get();
        // Sized once for the checkpoint block and its payload, before any pointer into it is
        // taken. With no payload the loop below still reads one block.
        cp_buf.resize((1 + size_t(payload)) * F2FS_BLKSIZE);
        for (uint32_t i = 0; i <= payload; i++)
            if (!read_block(pack_start + i, cp_buf.data() + size_t(i) * F2FS_BLKSIZE)) return false;
        cp = reinterpret_cast<const f2fs_checkpoint *>(cp_buf.data());
        uint32_t sit_off, nat_off;
        if (!f2fs_version_bitmap_offset(cp, payload, SIT_BITMAP, &sit_off) ||
            !f2fs_version_bitmap_offset(cp, payload, NAT_BITMAP, &nat_off))
            return false;
        // The offsets count from the start of the checkpoint block, and the payload blocks follow
        // it directly in the buffer, so one base serves wherever a bitmap lies.
        sit_bitmap = cp_buf.data() + sit_off;
        nat_bitmap = cp_buf.data() + nat_off;
        return true;
    }

    // Loads the two journals and the data summaries from the chosen pack. They come in two
    // layouts: packed together in compact form, or as one full summary block for each current
    // segment.
    bool read_summaries() {
        uint32_t flags = cp->ckpt_flags.get();
        std::vector<uint8_t> block(F2FS_BLKSIZE);
        if (flags & CP_COMPACT_SUM_FLAG) {
            uint32_t blk = pack_start + cp->cp_pack_start_sum.get();
            if (!read_block(blk, block.data())) return false;
            memcpy(&nat_journal, block.data(), SUM_JOURNAL_SIZE);
            memcpy(&sit_journal, block.data() + COMPACT_SIT_JOURNAL_OFFSET, SUM_JOURNAL_SIZE);
            // Only the first compact block starts with the journals; the entries of the three data
            // segments follow them as one continuous run.
            uint32_t offset = COMPACT_ENTRIES_OFFSET;
            for (uint32_t t = 0; t < NR_CURSEG_DATA_TYPE; t++) {
                // A log in SSR mode reuses free blocks scattered over an old segment, so all its
                // entries are stored. Otherwise the segment fills from the front and only the
                // entries before the write offset exist: offset 3 means 3 entries.
                uint32_t n = cp->alloc_type[t] == SSR ? ENTRIES_IN_SUM : cp->cur_data_blkoff[t].get();
                for (uint32_t j = 0; j < n; j++) {
                    f2fs_summary s;
                    memcpy(&s, block.data() + offset, SUMMARY_SIZE);
                    data_sums[t].push_back(s);
                    offset += SUMMARY_SIZE;
                    // An entry is never split between blocks: when another whole one does not fit,
                    // reading goes on at the start of the next block.
                    if (offset + SUMMARY_SIZE <= COMPACT_ENTRIES_END) continue;
                    if (!read_block(++blk, block.data())) return false;
                    offset = 0;
                }
            }
            return true;
        }
        uint32_t total = cp->cp_pack_total_block_count.get();
        // The summaries are counted from the end of the pack: three data blocks and the closing
        // checkpoint copy make 4, and a clean unmount adds three node blocks to make 7. In an
        // 8-block pack with the unmount flag, they start at block 1.
        uint32_t first = total - ((flags & CP_UMOUNT_FLAG) ? 7 : 4);
        for (uint32_t t = 0; t < NR_CURSEG_DATA_TYPE; t++) {
            f2fs_summary_block sum;
            if (!read_block(pack_start + first + t, &sum)) return false;
            // The journals travel inside data summary blocks: the NAT journal in the hot one, the
            // SIT journal in the cold one.
            if (t == CURSEG_HOT_DATA) nat_journal = sum.journal;
            if (t == CURSEG_COLD_DATA) sit_journal = sum.journal;
            data_sums[t].assign(sum.entries, sum.entries + ENTRIES_IN_SUM);
        }
        return true;
    }

    f2fs_sit_entry sit_entry(uint32_t segno) {
        // The journal is searched first because its entries are newer than those in the SIT
        // blocks. The second bound keeps a bad count from running past the array.
        for (uint32_t i = 0; i < sit_journal.n_entries.get() && i < SIT_JOURNAL_ENTRIES; i++)
            if (sit_journal.sit_entries[i].segno.get() == segno) return sit_journal.sit_entries[i].se;
        f2fs_sit_block blk;
        // The bitmap tells which of the two on-disk copies of the SIT block is current. With 55
        // entries to a block, segment 60 is entry 5 of block 1.
        uint32_t addr = f2fs_sit_block_addr(sb.sit_blkaddr.get(), f2fs_sit_blocks(&sb), sit_bitmap,
                                            segno / SIT_ENTRY_PER_BLOCK);
        EXPECT_TRUE(read_block(addr, &blk));
        return blk.entries[segno % SIT_ENTRY_PER_BLOCK];
    }

    // The number of nids that the NAT area has room for, not the number in use.
    uint32_t max_nid() const { return f2fs_nat_blocks(&sb) * NAT_ENTRY_PER_BLOCK; }

    // Every NAT entry, journal applied, read one NAT block at a time.
    std::vector<f2fs_nat_entry> nat_entries() {
        std::vector<f2fs_nat_entry> all(max_nid());
        for (uint32_t b = 0; b < f2fs_nat_blocks(&sb); b++) {
            f2fs_nat_block blk;
            EXPECT_TRUE(read_block(f2fs_nat_block_addr(sb.nat_blkaddr.get(), nat_bitmap, b), &blk));
            memcpy(&all[size_t(b) * NAT_ENTRY_PER_BLOCK], blk.entries, sizeof(blk.entries));
        }
        // Applied after all the blocks are loaded, because journal entries are newer and must
        // overwrite them. A nid outside the table is ignored.
        for (uint32_t i = 0; i < nat_journal.n_entries.get() && i < NAT_JOURNAL_ENTRIES; i++) {
            uint32_t nid = nat_journal.nat_entries[i].nid.get();
            if (nid < all.size()) all[nid] = nat_journal.nat_entries[i].ne;
        }
        return all;
    }

    // Returns whether a log is writing to the segment, and through `data` whether it is a data
    // log. Both returns inside the loop yield true, the second after storing false; `data` is left
    // untouched when the segment is not current.
    bool is_current_segment(uint32_t segno, bool *data) const {
        for (uint32_t t = 0; t < 3; t++) {
            if (cp->cur_data_segno[t].get() == segno) return *data = true;
            if (cp->cur_node_segno[t].get() == segno) return !(*data = false);
        }
        return false;
    }
};

// "name   [0x   hex : decimal]" lines of dump.f2fs, one map per section.
struct dump_fields {
    std::map<std::string, uint64_t> sb, cp;
    std::string version;
};

// Fields go to the superblock map until the checkpoint heading appears, and to the checkpoint map
// after it. A line such as "magic [0xf2f52010 : 4076150800]" is stored as 4076150800 under
// "magic"; lines of any other form are skipped, and a repeated name keeps its last value.
dump_fields parse_dump(const std::string &text) {
    dump_fields f;
    std::map<std::string, uint64_t> *section = &f.sb;
    std::istringstream in(text);
    std::string line;
    std::regex field(R"(^(\S+)\s+\[0x\s*[0-9a-f]+ : (\d+)\])");
    std::smatch m;
    while (std::getline(in, line)) {
        if (line.find("| Checkpoint") != std::string::npos) section = &f.cp;
        if (std::regex_search(line, m, field)) (*section)[m[1]] = std::stoull(m[2]);
        if (line.rfind("version ", 0) == 0) f.version = line.substr(line.find_first_not_of(' ', 7));
    }
    return f;
}

// Runs in the temporary directory because dump.f2fs leaves its dump_sit, dump_nat and dump_ssa
// files in the current one. The image path must therefore be absolute. The piped "n" answers a
// prompt, and `args` stays unquoted so that it can hold several words.
std::string dump_in(const temp_dir &dir, const std::string &args, const std::string &image) {
    int status = 0;
    std::string out = run_output("cd " + quote(dir.path) + " && echo n | dump.f2fs " + args + " " + quote(image) + " 2>&1",
                                 &status);
    EXPECT_EQ(status, 0) << args << "\n" << out;
    return out;
}

std::string read_text(const std::string &path) {
    std::string out = run_output("cat " + quote(path));
    return out;
}

// A loop device with the volume's own sector size, so dump.f2fs prints the
// superblock as it is on disk.
struct image_device {
    std::string path, loop, image;
    image_device(const std::string &file, int sector) : path(file), image(file) {
        // A plain file already serves for 512-byte sectors. Otherwise `path` becomes the loop
        // device, or stays empty if attaching failed.
        if (sector == 512) return;
        loop = attach_loop(image, sector, true);
        path = loop;
    }
    // Declare this before the volume_view that reads from it: locals are destroyed in reverse
    // order, so the view closes the device before it is detached.
    ~image_device() {
        if (!loop.empty()) detach_loop(loop, image);
    }
};

struct volume_case {
    const char *fixture;
    int sector;
};

// GoogleTest finds this overload by its name and uses it to show the parameter; without it a
// failure would show raw bytes.
void PrintTo(const volume_case &v, std::ostream *os) { *os << v.fixture << " with " << v.sector << "-byte sectors"; }

class F2fsVolume : public ::testing::TestWithParam<volume_case> {};

TEST_P(F2fsVolume, SuperblockAndCheckpointMatchDump) {
    std::string image = fixture_volume(GetParam().fixture);
    ASSERT_FALSE(image.empty());
    image_device dev(image, GetParam().sector);
    ASSERT_FALSE(dev.path.empty());
    temp_dir dir;
    dump_fields d = parse_dump(dump_in(dir, "-d 3", dev.path));
    volume_view v(dev.path);
    ASSERT_TRUE(v.ok);
    // The view never passes a sector size, so the library must have found it from the device
    // itself.
    EXPECT_EQ(c.sector_size, uint32_t(GetParam().sector));

    const f2fs_super_block &sb = v.sb;
    std::map<std::string, uint64_t> sb_fields = {
        {"magic", sb.magic.get()},
        {"major_ver", sb.major_ver.get()},
        {"minor_ver", sb.minor_ver.get()},
        {"log_sectorsize", sb.log_sectorsize.get()},
        {"log_sectors_per_block", sb.log_sectors_per_block.get()},
        {"log_blocksize", sb.log_blocksize.get()},
        {"log_blocks_per_seg", sb.log_blocks_per_seg.get()},
        {"segs_per_sec", sb.segs_per_sec.get()},
        {"secs_per_zone", sb.secs_per_zone.get()},
        {"checksum_offset", sb.checksum_offset.get()},
        {"block_count", sb.block_count.get()},
        {"section_count", sb.section_count.get()},
        {"segment_count", sb.segment_count.get()},
        {"segment_count_ckpt", sb.segment_count_ckpt.get()},
        {"segment_count_sit", sb.segment_count_sit.get()},
        {"segment_count_nat", sb.segment_count_nat.get()},
        {"segment_count_ssa", sb.segment_count_ssa.get()},
        {"segment_count_main", sb.segment_count_main.get()},
        {"segment0_blkaddr", sb.segment0_blkaddr.get()},
        {"cp_blkaddr", sb.cp_blkaddr.get()},
        {"sit_blkaddr", sb.sit_blkaddr.get()},
        {"nat_blkaddr", sb.nat_blkaddr.get()},
        {"ssa_blkaddr", sb.ssa_blkaddr.get()},
        {"main_blkaddr", sb.main_blkaddr.get()},
        {"root_ino", sb.root_ino.get()},
        {"node_ino", sb.node_ino.get()},
        {"meta_ino", sb.meta_ino.get()},
        {"cp_payload", sb.cp_payload.get()},
        {"crc", sb.crc.get()},
    };
    for (const auto &[name, value] : sb_fields) {
        // The check comes first because operator[] would add a missing name with value 0, and a
        // field that really is 0 would then pass without having been printed.
        ASSERT_TRUE(d.sb.count(name)) << name;
        EXPECT_EQ(d.sb[name], value) << name;
    }
    EXPECT_EQ(d.version, std::string(reinterpret_cast<const char *>(sb.version)));
    // The checksum is compared only where the volume has the feature. It covers the bytes in front
    // of the checksum field, and f2fs_crc_valid returns 0 for a match.
    if (sb.feature.get() & F2FS_FEATURE_SB_CHKSUM) {
        EXPECT_EQ(sb.checksum_offset.get(), F2FS_SB_CHKSUM_OFFSET);
        EXPECT_EQ(f2fs_crc_valid(sb.crc.get(), &sb, F2FS_SB_CHKSUM_OFFSET), 0);
    }

    const f2fs_checkpoint &cp = *v.cp;
    std::map<std::string, uint64_t> cp_fields = {
        {"checkpoint_ver", cp.checkpoint_ver.get()},
        {"user_block_count", cp.user_block_count.get()},
        {"valid_block_count", cp.valid_block_count.get()},
        {"rsvd_segment_count", cp.rsvd_segment_count.get()},
        {"overprov_segment_count", cp.overprov_segment_count.get()},
        {"free_segment_count", cp.free_segment_count.get()},
        {"ckpt_flags", cp.ckpt_flags.get()},
        {"cp_pack_total_block_count", cp.cp_pack_total_block_count.get()},
        {"cp_pack_start_sum", cp.cp_pack_start_sum.get()},
        {"valid_node_count", cp.valid_node_count.get()},
        {"valid_inode_count", cp.valid_inode_count.get()},
        {"next_free_nid", cp.next_free_nid.get()},
        {"sit_ver_bitmap_bytesize", cp.sit_ver_bitmap_bytesize.get()},
        {"nat_ver_bitmap_bytesize", cp.nat_ver_bitmap_bytesize.get()},
        {"checksum_offset", cp.checksum_offset.get()},
        {"elapsed_time", cp.elapsed_time.get()},
    };
    for (int i = 0; i < 3; i++) {
        std::string n = "[" + std::to_string(i) + "]";
        cp_fields["cur_node_segno" + n] = cp.cur_node_segno[i].get();
        cp_fields["cur_node_blkoff" + n] = cp.cur_node_blkoff[i].get();
        cp_fields["cur_data_segno" + n] = cp.cur_data_segno[i].get();
        cp_fields["cur_data_blkoff" + n] = cp.cur_data_blkoff[i].get();
    }
    for (uint32_t t = 0; t < NR_CURSEG_TYPE; t++)
        cp_fields["alloc_type[" + std::string(f2fs_curseg_names[t]) + "]"] = cp.alloc_type[t];
    for (const auto &[name, value] : cp_fields) {
        ASSERT_TRUE(d.cp.count(name)) << name;
        EXPECT_EQ(d.cp[name], value) << name;
    }
    // The version bitmaps lie inside the checkpoint and size one bit per block.
    EXPECT_EQ(cp.sit_ver_bitmap_bytesize.get() * 8, f2fs_sit_blocks(&sb));
    EXPECT_EQ(cp.nat_ver_bitmap_bytesize.get() * 8, f2fs_nat_blocks(&sb));
}

TEST_P(F2fsVolume, SitEntriesMatchDump) {
    std::string image = fixture_volume(GetParam().fixture);
    ASSERT_FALSE(image.empty());
    image_device dev(image, GetParam().sector);
    temp_dir dir;
    // The range from 0 to -1 asks for all segments; the count checked below confirms that each was
    // listed.
    dump_in(dir, "-s 0~-1", dev.path);
    volume_view v(dev.path);
    ASSERT_TRUE(v.ok);

    std::istringstream in(read_text(dir.path + "/dump_sit"));
    std::string line;
    // Holds the segment of the latest header line, to which the rows of hex after it belong. It is
    // -1 until the first header, so earlier rows are dropped.
    int segno = -1;
    std::map<int, std::pair<unsigned, unsigned>> counts;  // vblocks, type
    std::map<int, std::vector<uint8_t>> maps;
    while (std::getline(in, line)) {
        unsigned vblocks, type, pack;
        // `pack` is not compared; reading it makes the result 4 only for a complete header line.
        if (sscanf(line.c_str(), "segno: %d vblocks: %u seg_type:%u sit_pack:%u", &segno, &vblocks, &type,
                   &pack) == 4) {
            counts[segno] = {vblocks, type};
            continue;
        }
        // Accepts only rows made of two-digit hex groups, so that std::stoul below never meets
        // other text.
        static const std::regex hex_row(R"(^\s*([0-9a-f]{2}\s+)*[0-9a-f]{2}\s*$)");
        if (segno < 0 || !std::regex_match(line, hex_row)) continue;
        std::istringstream bytes(line);
        std::string hex;
        while (bytes >> hex) maps[segno].push_back(uint8_t(std::stoul(hex, nullptr, 16)));
    }
    uint32_t main_segs = v.sb.segment_count_main.get();
    ASSERT_EQ(counts.size(), main_segs);
    uint64_t total_valid = 0;
    for (uint32_t s = 0; s < main_segs; s++) {
        f2fs_sit_entry e = v.sit_entry(s);
        EXPECT_EQ(sit_entry_valid_blocks(e), counts[int(s)].first) << "segment " << s;
        EXPECT_EQ(sit_entry_type(e), counts[int(s)].second) << "segment " << s;
        // The stored count and the bitmap are separate records of the same thing, so they must
        // agree whatever dump.f2fs prints.
        EXPECT_EQ(f2fs_count_bits(e.valid_map, SIT_VBLOCK_MAP_SIZE), sit_entry_valid_blocks(e)) << s;
        if (maps.count(int(s))) {
            ASSERT_EQ(maps[int(s)].size(), SIT_VBLOCK_MAP_SIZE) << s;
            EXPECT_EQ(memcmp(maps[int(s)].data(), e.valid_map, SIT_VBLOCK_MAP_SIZE), 0) << "segment " << s;
        }
        total_valid += sit_entry_valid_blocks(e);
    }
    // The sum matches only if the journal was applied and the right copy of every SIT block was
    // read, so this also tests the view.
    EXPECT_EQ(total_valid, v.cp->valid_block_count.get());
}

TEST_P(F2fsVolume, NatEntriesAndSummariesMatchDump) {
    std::string image = fixture_volume(GetParam().fixture);
    ASSERT_FALSE(image.empty());
    image_device dev(image, GetParam().sector);
    temp_dir dir;
    dump_in(dir, "-n 0~-1", dev.path);
    dump_in(dir, "-a 0~-1", dev.path);
    volume_view v(dev.path);
    ASSERT_TRUE(v.ok);
    std::vector<f2fs_nat_entry> nat = v.nat_entries();

    std::istringstream in(read_text(dir.path + "/dump_nat"));
    std::string line;
    size_t listed = 0;
    while (std::getline(in, line)) {
        unsigned nid, ino, offset, blkaddr, pack;
        if (sscanf(line.c_str(), "nid: %u ino: %u offset: %u blkaddr: %u pack:%u", &nid, &ino, &offset, &blkaddr,
                   &pack) != 5)
            continue;
        listed++;
        // Stops the test before a nid from the text is used as an index.
        ASSERT_LT(nid, nat.size());
        EXPECT_EQ(nat[nid].ino.get(), ino) << "nid " << nid;
        EXPECT_EQ(nat[nid].block_addr.get(), blkaddr) << "nid " << nid;
        // The NAT entry is also checked against its target: the node block at that address must
        // name the same nid and owner in its footer.
        f2fs_node node;
        ASSERT_TRUE(v.read_block(blkaddr, &node));
        EXPECT_EQ(node.footer.nid.get(), nid);
        EXPECT_EQ(node.footer.ino.get(), ino);
        EXPECT_EQ(ofs_of_node(&node), offset) << "nid " << nid;
    }
    size_t in_use = 0;
    // Addresses below the main area do not point to node blocks: a free nid has 0, and the node
    // and meta inodes have the placeholder 1, as checked below.
    for (uint32_t nid = 0; nid < nat.size(); nid++)
        if (nat[nid].block_addr.get() >= v.sb.main_blkaddr.get()) in_use++;
    EXPECT_EQ(listed, in_use);
    EXPECT_EQ(in_use, v.cp->valid_node_count.get());
    EXPECT_EQ(nat[v.sb.node_ino.get()].block_addr.get(), 1u);
    EXPECT_EQ(nat[v.sb.meta_ino.get()].block_addr.get(), 1u);

    // Summaries: the SSA block of every segment, the checkpoint's own for
    // the current data segments (compacted on fresh volumes).
    std::istringstream ssa(read_text(dir.path + "/dump_ssa"));
    int segno = -1;
    bool current = false;
    std::map<int, std::vector<uint32_t>> listed_nids;
    std::map<int, bool> listed_current;
    while (std::getline(ssa, line)) {
        char kind[32] = "";
        // Segment numbers are hexadecimal in this file, though decimal in dump_sit. The width 31
        // leaves room for the terminator in `kind`.
        if (sscanf(line.c_str(), "segno: %x, %31[A-Za-z ]", &segno, kind) == 2) {
            current = strncmp(kind, "Current", 7) == 0;
            listed_current[segno] = current;
            continue;
        }
        const char *p = line.c_str();
        unsigned ofs, nid;
        int used;
        // One line holds several "[offset: nid]" pairs. %n stores the number of characters read,
        // without counting in the result, and moves `p` to the next pair.
        while (segno >= 0 && sscanf(p, "[%u: %x]%n", &ofs, &nid, &used) == 2) {
            listed_nids[segno].push_back(nid);
            p += used;
        }
    }
    uint32_t main_segs = v.sb.segment_count_main.get();
    ASSERT_EQ(listed_nids.size(), main_segs);
    for (uint32_t s = 0; s < main_segs; s++) {
        bool data = false;
        std::vector<uint32_t> nids;
        // For a current data segment the checkpoint's summaries are the valid ones. The search for
        // its log below has no bound of its own and ends because this check found a match.
        if (v.is_current_segment(s, &data) && data) {
            uint32_t t = 0;
            while (v.cp->cur_data_segno[t].get() != s) t++;
            for (const f2fs_summary &e : v.data_sums[t]) nids.push_back(e.nid.get());
            EXPECT_TRUE(listed_current[int(s)]) << s;
        } else if (v.is_current_segment(s, &data)) {
            continue;  // node summaries of current segments are not in the SSA yet
        } else {
            f2fs_summary_block sum;
            ASSERT_TRUE(v.read_block(v.sb.ssa_blkaddr.get() + s, &sum));
            for (const f2fs_summary &e : sum.entries) nids.push_back(e.nid.get());
        }
        std::vector<uint32_t> expected = listed_nids[int(s)];
        // A compact summary holds only the entries written so far while the dump may list more, so
        // the expected list is cut to the same length: with 3 entries stored, the first 3 are
        // compared.
        expected.resize(nids.size());
        EXPECT_EQ(nids, expected) << "segment " << s;
    }
}

TEST_P(F2fsVolume, InodesMatchDumpAndCarryTheirChecksums) {
    std::string image = fixture_volume(GetParam().fixture);
    ASSERT_FALSE(image.empty());
    image_device dev(image, GetParam().sector);
    volume_view v(dev.path);
    ASSERT_TRUE(v.ok);
    std::vector<f2fs_nat_entry> nat = v.nat_entries();
    // Inode checksums start from a CRC of the volume's UUID. The view does not set this seed, so
    // it must be in place before f2fs_inode_crc is called.
    c.checksum_seed = f2fs_crc32_compute(0xFFFFFFFF, v.sb.uuid, sizeof(v.sb.uuid));
    temp_dir dir;
    int compared = 0, checksummed = 0, inodes = 0;
    for (uint32_t nid = 0; nid < nat.size(); nid++) {
        uint32_t blk = nat[nid].block_addr.get();
        // An inode's nid equals its own ino; other node blocks carry the ino of the file they
        // belong to and are skipped, as are nids without a block in the main area.
        if (blk < v.sb.main_blkaddr.get() || nat[nid].ino.get() != nid) continue;
        f2fs_node node;
        ASSERT_TRUE(v.read_block(blk, &node));
        ASSERT_TRUE(is_inode_block(&node));
        inodes++;
        const f2fs_inode &i = node.i;
        // The checksum lies in the extra attribute area, so the volume needs the feature and the
        // inode needs that area before the field means anything.
        if ((c.features & F2FS_FEATURE_INODE_CHKSUM) && (i.i_inline & F2FS_EXTRA_ATTR)) {
            EXPECT_EQ(f2fs_inode_crc(&node), i.extra.i_inode_checksum.get()) << "inode " << nid;
            checksummed++;
        }
        // Placed after the checksum test, so that every inode has its checksum verified even
        // though only the first twelve are dumped.
        if (compared >= 12) continue;  // a dozen dump.f2fs runs are enough
        compared++;
        dump_fields d = parse_dump(dump_in(dir, "-i " + std::to_string(nid), dev.path));
        std::map<std::string, uint64_t> fields = {
            {"i_mode", i.i_mode.get()},         {"i_advise", i.i_advise},
            {"i_uid", i.i_uid.get()},           {"i_gid", i.i_gid.get()},
            {"i_links", i.i_links.get()},       {"i_size", i.i_size.get()},
            {"i_blocks", i.i_blocks.get()},     {"i_atime", i.i_atime.get()},
            {"i_ctime_nsec", i.i_ctime_nsec.get()}, {"i_generation", i.i_generation.get()},
            {"i_current_depth", i.i_current_depth.get()}, {"i_xattr_nid", i.i_xattr_nid.get()},
            {"i_flags", i.i_flags.get()},       {"i_inline", i.i_inline},
            {"i_pino", i.i_pino.get()},         {"i_dir_level", i.i_dir_level},
        };
        if (i.i_inline & F2FS_EXTRA_ATTR) {
            fields["i_extra_isize"] = i.extra.i_extra_isize.get();
            fields["i_inode_checksum"] = i.extra.i_inode_checksum.get();
        }
        for (uint32_t k = 0; k < DEF_NIDS_PER_INODE; k++)
            fields["i_nid[" + std::to_string(k) + "]"] = i.i_nid[k].get();
        uint32_t start = inode_addr_start(&i);
        // Inline data and inline entries occupy the address slots with contents, so there is no
        // address to compare. The first slot moves with the extra area, and the dump names it in
        // hex: slot 9 is "i_addr[0x9]".
        if (!(i.i_inline & (F2FS_INLINE_DATA | F2FS_INLINE_DENTRY)) && i.i_addr[start].get()) {
            char name[32];
            snprintf(name, sizeof(name), "i_addr[0x%x]", start);
            fields[name] = i.i_addr[start].get();
        }
        // Merged so that the lookup does not depend on which section parse_dump put the inode's
        // fields in. insert keeps the value already present when a name occurs in both.
        d.sb.insert(d.cp.begin(), d.cp.end());
        for (const auto &[name, value] : fields) {
            ASSERT_TRUE(d.sb.count(name)) << name << " of inode " << nid;
            EXPECT_EQ(d.sb[name], value) << name << " of inode " << nid;
        }
    }
    EXPECT_EQ(compared, inodes < 12 ? inodes : 12);
    EXPECT_EQ(uint32_t(inodes), v.cp->valid_inode_count.get());
    // On a volume with this feature each inode must have been counted, so one that lacks the extra
    // area fails here.
    if (c.features & F2FS_FEATURE_INODE_CHKSUM) {
        EXPECT_EQ(uint32_t(checksummed), v.cp->valid_inode_count.get());
    }
}

// Every name in every regular dentry block hashes to the stored value.
TEST_P(F2fsVolume, DentryHashesMatch) {
    std::string image = fixture_volume(GetParam().fixture);
    ASSERT_FALSE(image.empty());
    image_device dev(image, GetParam().sector);
    volume_view v(dev.path);
    ASSERT_TRUE(v.ok);
    std::vector<f2fs_nat_entry> nat = v.nat_entries();
    int names = 0;
    for (uint32_t nid = 0; nid < nat.size(); nid++) {
        uint32_t blk = nat[nid].block_addr.get();
        if (blk < v.sb.main_blkaddr.get() || nat[nid].ino.get() != nid) continue;
        f2fs_node node;
        ASSERT_TRUE(v.read_block(blk, &node));
        const f2fs_inode &i = node.i;
        // 0x4000 in the top four mode bits marks a directory. Inline directories keep their
        // entries in the inode and have no dentry block to read.
        if ((i.i_mode.get() & 0xF000) != 0x4000 || (i.i_inline & F2FS_INLINE_DENTRY)) continue;
        bool folded = i.i_flags.get() & F2FS_CASEFOLD_FL;
        for (uint32_t k = inode_addr_start(&i); k < inode_addr_start(&i) + inode_addr_count(&i); k++) {
            uint32_t addr = i.i_addr[k].get();
            // These two values mean that no block has been written for the slot, so there is
            // nothing to read.
            if (addr == NULL_ADDR || addr == NEW_ADDR) continue;
            f2fs_dentry_block d;
            ASSERT_TRUE(v.read_block(addr, &d));
            for (uint32_t slot = 0; slot < NR_DENTRY_IN_BLOCK; slot++) {
                if (!test_bit_le(slot, d.dentry_bitmap)) continue;
                uint32_t len = d.dentry[slot].name_len.get();
                // A long name runs on through the slots that follow, so its end is checked against
                // the whole array before it is hashed.
                ASSERT_LE(slot * F2FS_SLOT_LEN + len, sizeof(d.filename));
                const uint8_t *name = d.filename[slot];
                EXPECT_EQ(f2fs_dentry_hash(v.sb.s_encoding.get(), folded, name, int(len)),
                          d.dentry[slot].hash_code.get())
                    << std::string(reinterpret_cast<const char *>(name), len);
                names++;
                // Only a name's first slot carries its length and hash, so the others are stepped
                // over. With 8-byte slots a 17-byte name takes 3: this adds 2 and the loop adds
                // the last 1.
                slot += (len + F2FS_SLOT_LEN - 1) / F2FS_SLOT_LEN - 1;
            }
        }
    }
    // A volume with only a root directory has "." and "..", and a loaded one has the 400 files of
    // "many". The minimum keeps the test from passing without having checked names.
    EXPECT_GE(uint32_t(names), v.cp->valid_inode_count.get() > 1 ? 400u : 2u);
}

// The sector size must match how the fixture was built, which is 4096 only for sector4k. The last
// argument names each test after its fixture, so a fixture can appear only once and its name may
// hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Fixtures, F2fsVolume,
                         ::testing::Values(volume_case{"fresh", 512}, volume_case{"populated", 512},
                                           volume_case{"extra", 512}, volume_case{"sector4k", 4096},
                                           volume_case{"large_nat", 512}, volume_case{"odd_size", 512}),
                         [](const auto &info) { return std::string(info.param.fixture); });

// Casefolded names: mark the root directory casefolded, store our hashes in
// its dentries, and let Debian's checker judge them.
TEST(F2fsCasefoldVolume, CheckerAcceptsOurFoldedHashes) {
    std::string image = fixture_volume("casefold");
    ASSERT_FALSE(image.empty());
    temp_dir dir;
    // The first pass keeps the old hashes and must make the checker complain; that shows its
    // silence in the second pass means something.
    for (bool rehash : {false, true}) {
        std::string copy = dir.path + "/cf.img";
        // Each pass starts from a new copy, because the cached fixture must not be changed and the
        // first pass has altered its own.
        ASSERT_EQ(run("cp " + quote(image) + " " + quote(copy)), 0);
        {
            // The enclosing block ends the view, and so closes the device, before fsck.f2fs opens
            // the image.
            volume_view v(copy, true);
            ASSERT_TRUE(v.ok);
            std::vector<f2fs_nat_entry> nat = v.nat_entries();
            uint32_t root = v.sb.root_ino.get();
            uint32_t blk = nat[root].block_addr.get();
            f2fs_node node;
            ASSERT_TRUE(v.read_block(blk, &node));
            ASSERT_EQ(v.sb.s_encoding.get(), 1);
            ASSERT_FALSE(node.i.i_inline & F2FS_INLINE_DENTRY);
            node.i.i_flags.set(node.i.i_flags.get() | F2FS_CASEFOLD_FL);
            ASSERT_EQ(write_inode(&node, blk), 0);
            // Only the directory's first block is rehashed, so all the names have to fit in it; an
            // entry elsewhere would keep its old hash and be reported.
            uint32_t addr = node.i.i_addr[inode_addr_start(&node.i)].get();
            f2fs_dentry_block d;
            ASSERT_TRUE(v.read_block(addr, &d));
            int changed = 0;
            for (uint32_t slot = 0; slot < NR_DENTRY_IN_BLOCK; slot++) {
                if (!test_bit_le(slot, d.dentry_bitmap)) continue;
                uint32_t len = d.dentry[slot].name_len.get();
                uint32_t hash = f2fs_dentry_hash(1, 1, d.filename[slot], int(len));
                // Names such as "plain" fold to themselves and keep their hash. The minimum of 10
                // below shows that enough names really depend on folding.
                if (hash != d.dentry[slot].hash_code.get()) changed++;
                if (rehash) d.dentry[slot].hash_code.set(hash);
                slot += (len + F2FS_SLOT_LEN - 1) / F2FS_SLOT_LEN - 1;
            }
            EXPECT_GE(changed, 10);
            ASSERT_EQ(dev_write_block(&d, addr), 0);
        }
        int status = 0;
        std::string out = run_output("fsck.f2fs -f --dry-run " + quote(copy) + " 2>&1", &status);
        bool mismatch = out.find("Mismatch hash") != std::string::npos;
        // The complaint must appear exactly when the hashes were left alone. The exit status is
        // checked only for the rehashed copy.
        EXPECT_EQ(mismatch, !rehash) << out;
        if (rehash) {
            EXPECT_EQ(status, 0) << out;
        }
    }
}

}  // namespace

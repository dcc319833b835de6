// Checks of the in-inode forms (short-form directories, attributes and
// symlink targets), attribute leaf and remote blocks, symlink blocks, the
// block-mapping root and mapping rules, name hashing and comparison, and
// the deferred-work list operations.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "fixture.h"
#include "alloc/xfs_rmap.h"
#include "attr/xfs_attr_verify.h"
#include "attr/xfs_da_geo.h"
#include "format/xfs_da_format.h"
#include "inode/xfs_inode_fork.h"
#include "session.h"
#include "format/xfs_attr_format.h"
#include "bmap/xfs_bmap_btree.h"
#include "buffers/xfs_buf.h"
#include "trans/xfs_defer.h"
#include "dir/xfs_dir.h"
#include "alloc/xfs_extfree.h"
#include "format/xfs_group.h"
#include "inode/xfs_inode.h"
#include "bmap/xfs_symlink.h"
#include "trans/xfs_trans.h"
#include "base/xfs_util.h"

namespace {

// A short-form directory: header, then (name, offset, inode) entries.
std::vector<uint8_t> sf_dir(uint64_t parent, bool i8, std::vector<std::tuple<std::string, uint16_t, uint64_t>> ents,
                            int i8count) {
    // The header is a count byte, an i8count byte and the parent inode, 4 or 8 bytes wide. i8
    // picks the width while i8count only fills its byte, so a caller can make the two disagree.
    std::vector<uint8_t> d(i8 ? 10 : 6);
    d[0] = uint8_t(ents.size());
    d[1] = uint8_t(i8count);
    if (i8) put_be64(&d[2], parent); else put_be32(&d[2], uint32_t(parent));
    for (auto &[name, off, ino] : ents) {
        size_t at = d.size();
        // An entry takes 3 bytes of length and offset, the name, 1 byte of file type and the inode
        // number: "a" with a 4-byte number takes 3 + 1 + 1 + 4 = 9.
        d.resize(at + 3 + name.size() + 1 + (i8 ? 8 : 4));
        d[at] = uint8_t(name.size());
        put_be16(&d[at + 1], off);
        memcpy(&d[at + 3], name.data(), name.size());
        d[at + 3 + name.size()] = 1;  // file type
        if (i8) put_be64(&d[at + 4 + name.size()], ino); else put_be32(&d[at + 4 + name.size()], uint32_t(ino));
    }
    return d;
}

// Gives each test its own session on the "v5" image. The directory and attribute geometry hangs
// off the mount record, so it is set up after the open and freed while the session still exists.
class XfsInodeForms : public ::testing::Test {
protected:
    lib_session s;
    void SetUp() override {
        ASSERT_TRUE(s.open(xfs_fixture::image("v5"), true));
        xfs_da_geo_init(&s.mp);
    }
    void TearDown() override { xfs_da_geo_free(&s.mp); }
};

}  // namespace

TEST_F(XfsInodeForms, ShortFormDirectories) {
    xfs_mount *mp = &s.mp;
    // Offsets are those the entries would have in a block-form directory. There the 64-byte
    // header, "." and ".." (16 bytes each) come first, so 96 is the lowest valid offset. "a" needs
    // 13 bytes, rounded up to 16, so the next entry may start at 112 but not at 100.
    struct { const char *name; std::vector<uint8_t> data; bool ok; } cases[] = {
        {"empty", sf_dir(128, false, {}, 0), true},
        {"two entries", sf_dir(128, false, {{"a", 96, 131}, {"bb", 112, 132}}, 0), true},
        {"offsets overlap", sf_dir(128, false, {{"a", 96, 131}, {"bb", 100, 132}}, 0), false},
        {"offset below the first", sf_dir(128, false, {{"a", 40, 131}}, 0), false},
        {"8-byte numbers that fit 32 bits", sf_dir(128, true, {{"a", 96, 131}}, 1), false},
        {"bad parent", sf_dir(0, false, {}, 0), false},
        {"bad entry inode", sf_dir(128, false, {{"a", 96, 1}}, 0), false},
        {"empty name", sf_dir(128, false, {{"", 96, 131}}, 0), false},
    };
    // The verifier returns null for a good fork and non-null for a bad one, hence the comparison
    // with ok.
    for (auto &c : cases)
        EXPECT_EQ(xfs_dir2_shortform_verify(mp, c.data.data(), int64_t(c.data.size())) == nullptr, c.ok) << c.name;
    // The entries must use up the fork size exactly, so one byte after an otherwise valid empty
    // directory is an error.
    std::vector<uint8_t> grown = sf_dir(128, false, {}, 0);
    grown.push_back(0);
    EXPECT_NE(xfs_dir2_shortform_verify(mp, grown.data(), int64_t(grown.size())), nullptr);
    // Two bytes cannot hold even the 6-byte header.
    std::vector<uint8_t> two = {0, 0};
    EXPECT_NE(xfs_dir2_shortform_verify(mp, two.data(), 2), nullptr);
    // Entries must still fit one directory block with their leaf entries.
    std::vector<std::tuple<std::string, uint16_t, uint64_t>> many;
    for (int i = 0; i < 30; i++) many.push_back({"f" + std::to_string(i), uint16_t(96 + 16 * i), 131});
    // The offset is still in ascending order, so only the space check can fail: the entry ends at
    // 4060 + 16 = 4076, leaving 20 bytes of a 4096-byte block for 33 leaf entries (31 names, "."
    // and "..") of 8 bytes.
    many.push_back({"last", 4060, 131});
    std::vector<uint8_t> full = sf_dir(128, false, many, 0);
    EXPECT_NE(xfs_dir2_shortform_verify(mp, full.data(), int64_t(full.size())), nullptr);
}

TEST(XfsNames, HashesComparisonsAndValidity) {
    const uint8_t upper[] = "ABC", lower[] = "abc", other[] = "abd";
    EXPECT_EQ(xfs_dir_ci_name_hash(upper, 3), xfs_dir_ci_name_hash(lower, 3));
    EXPECT_EQ(xfs_dir_ci_name_compare(upper, lower, 3), xfs_cmp_case);
    EXPECT_EQ(xfs_dir_ci_name_compare(lower, lower, 3), xfs_cmp_exact);
    EXPECT_EQ(xfs_dir_ci_name_compare(lower, other, 3), xfs_cmp_different);
    xfs_mount plain{}, ci{};
    ci.m_features = xfs_feat_asciici;
    // The same pair of names gives a different verdict depending only on the feature bit in the
    // mount record. With the bit set, names of unequal length still never match.
    EXPECT_EQ(xfs_dir_name_compare(&plain, upper, 3, lower, 3), xfs_cmp_different);
    EXPECT_EQ(xfs_dir_name_compare(&ci, upper, 3, lower, 3), xfs_cmp_case);
    EXPECT_EQ(xfs_dir_name_compare(&ci, upper, 3, lower, 2), xfs_cmp_different);
    // The hash must fold case as the comparison does, or a lookup of "ABC" would search under
    // another hash than the one stored for "abc".
    EXPECT_EQ(xfs_dir_name_hash(&ci, upper, 3), xfs_dir_ci_name_hash(lower, 3));
    // 255 bytes is the longest valid name, so the same buffer is tried on both sides of the limit.
    std::string long_name(256, 'x');
    EXPECT_FALSE(xfs_dir_name_valid(reinterpret_cast<const uint8_t *>(long_name.data()), 256));
    EXPECT_TRUE(xfs_dir_name_valid(reinterpret_cast<const uint8_t *>(long_name.data()), 255));
    EXPECT_FALSE(xfs_dir_name_valid(reinterpret_cast<const uint8_t *>("a/b"), 3));
    // The length is passed explicitly, so the check sees all three bytes, including the NUL that
    // would end a C string.
    EXPECT_FALSE(xfs_dir_name_valid(reinterpret_cast<const uint8_t *>("a\0b"), 3));
    EXPECT_TRUE(xfs_dir_name_valid(reinterpret_cast<const uint8_t *>(""), 0));
    // 0xE000 is no file type and maps to 0, unknown. 0xA1FF is a symlink with mode 0777 and maps
    // to 7.
    EXPECT_EQ(xfs_mode_to_ftype(0xE000), 0);
    EXPECT_EQ(xfs_mode_to_ftype(0xA1FF), 7);
}

TEST(XfsInlineForms, ShortFormAttributesAndSymlinkTargets) {
    // Builds a fork from a 4-byte header (total size, count, padding) and entries of name length,
    // value length and flags, followed by the name and value bytes. The size is stored last so
    // that it also covers the extra bytes; a stray byte is then wrong only because no entry
    // accounts for it.
    auto attr = [](std::vector<std::array<uint8_t, 3>> ents, int extra) {
        std::vector<uint8_t> d(4);
        d[2] = uint8_t(ents.size());
        for (auto &e : ents) {
            d.insert(d.end(), e.begin(), e.end());
            d.insert(d.end(), size_t(e[0] + e[1]), 'n');
        }
        d.insert(d.end(), size_t(extra), 0);
        put_be16(d.data(), uint16_t(d.size()));
        return d;
    };
    // In "two entries" the first takes 3 + 3 + 5 = 11 bytes and the second 3 + 1 = 4, which with
    // the header makes 19. A value may be empty, a name may not, and at most one namespace bit may
    // be set.
    struct { const char *name; std::vector<uint8_t> data; bool ok; } cases[] = {
        {"empty", attr({}, 0), true},
        {"empty with a stray byte", attr({}, 1), false},
        {"two entries", attr({{3, 5, 0}, {1, 0, 0x08}}, 0), true},
        {"empty name", attr({{0, 4, 0}}, 0), false},
        {"two namespaces", attr({{2, 2, 0x06}}, 0), false},
        {"local flag", attr({{2, 2, 0x01}}, 0), false},
        {"ends early", attr({{2, 2, 0}}, 1), false},
    };
    for (auto &c : cases)
        EXPECT_EQ(xfs_attr_shortform_verify(c.data.data(), int64_t(c.data.size())) == nullptr, c.ok) << c.name;
    uint8_t three[3] = {0, 3, 0};
    EXPECT_NE(xfs_attr_shortform_verify(three, 3), nullptr);
    // A 3-byte entry head squeezed at the very end fails before its lengths.
    std::vector<uint8_t> squeezed = {0, 7, 1, 0, 5, 5, 0};
    // The head fills bytes 4 to 6 and so ends exactly at the fork's size of 7, leaving no room for
    // the 10 name and value bytes it announces.
    EXPECT_NE(xfs_attr_shortform_verify(squeezed.data(), 7), nullptr);

    std::string target(1025, 'x');
    target.push_back('\0');
    // The verifier also reads the byte just after the given size, which must be NUL. Starting one
    // byte in gives 1024 characters followed by that terminator; starting at 0 gives 1025, which
    // fails on length alone.
    EXPECT_EQ(xfs_symlink_shortform_verify(target.data() + 1, 1024), nullptr);
    EXPECT_NE(xfs_symlink_shortform_verify(target.data(), 1025), nullptr);
    EXPECT_NE(xfs_symlink_shortform_verify(target.data(), 0), nullptr);
    // A NUL is tolerated as the last counted byte (index 2 here) but not before it, as in
    // nul_early. In unterminated, the byte at index 3 is 'd' instead of the terminator.
    char nul_last[] = {'a', 'b', '\0', '\0'};
    EXPECT_EQ(xfs_symlink_shortform_verify(nul_last, 3), nullptr);
    char nul_early[] = {'a', '\0', 'c', '\0'};
    EXPECT_NE(xfs_symlink_shortform_verify(nul_early, 3), nullptr);
    char unterminated[] = {'a', 'b', 'c', 'd'};
    EXPECT_NE(xfs_symlink_shortform_verify(unterminated, 3), nullptr);
}

TEST(XfsAttrFormats, EntrySizesAndRemoteBlockCounts) {
    xfs_da_geo geo{};
    geo.blksize = 4096;
    bool local;
    // A local entry has a 3-byte head: 3 + 5 + 10 = 18, rounded up to 20. With a 3069-byte value
    // it would need 3080, over the limit of three quarters of a block (3072), so the value goes
    // remote and the entry keeps a 9-byte head and the name: 14, rounded up to 16.
    EXPECT_EQ(xfs_attr_leaf_new_entry_size(&geo, 5, 10, &local), 20);
    EXPECT_TRUE(local);
    EXPECT_EQ(xfs_attr_leaf_new_entry_size(&geo, 5, 3069, &local), 16);
    EXPECT_FALSE(local);
    xfs_mount v5{}, v4{};
    v5.m_features = xfs_feat_crc;
    v5.m_sb.sb_blocksize = v4.m_sb.sb_blocksize = 4096;
    // On v5 each remote block starts with a 56-byte header, leaving 4096 - 56 = 4040 bytes for the
    // value; v4 blocks have no header. Symlink blocks lose the same 56 bytes, so at 1024 bytes a
    // block holds 968 and a 1024-byte target needs two.
    EXPECT_EQ(xfs_attr_rmt_block_count(&v5, 4040), 1u);
    EXPECT_EQ(xfs_attr_rmt_block_count(&v5, 4041), 2u);
    EXPECT_EQ(xfs_attr_rmt_block_count(&v4, 4096), 1u);
    EXPECT_EQ(xfs_symlink_blocks(&v5, 1024), 1);
    v5.m_sb.sb_blocksize = 1024;
    EXPECT_EQ(xfs_symlink_blocks(&v5, 1024), 2);
    EXPECT_TRUE(xfs_attr_namespace_ok(0x08));
    EXPECT_FALSE(xfs_attr_namespace_ok(0x0C));
    // First used 0 on a 64 KiB block means the block size, both ways.
    geo.blksize = 65536;
    std::vector<uint8_t> blk(128, 0);
    put_be16(&blk[8], xfs_attr3_leaf_magic);
    xfs_attr_leaf_ichdr hdr;
    xfs_attr_leaf_hdr_from_disk(&geo, &hdr, blk.data());
    EXPECT_EQ(hdr.firstused, 65536u);
    // The first-used bytes of blk were 0 from the start, so the changed count is what proves that
    // the header was written back.
    hdr.count = 3;
    xfs_attr_leaf_hdr_to_disk(&geo, blk.data(), &hdr);
    EXPECT_EQ(get_be16(&blk[60]), 0);
    EXPECT_EQ(get_be16(&blk[56]), 3);
}

namespace {

// Blocks built in an uncached buffer of a real mount, checked through the
// buffer verifiers.
class XfsBlockForms : public ::testing::Test {
protected:
    lib_session s;
    xfs_buf *bp = nullptr;
    void SetUp() override {
        ASSERT_TRUE(s.open(xfs_fixture::image("v5"), true));
        xfs_da_geo_init(&s.mp);
        // Eight 512-byte sectors make one 4096-byte block. An uncached buffer has no disk address
        // of its own, so 800 is assigned by hand; the block headers built below carry the same
        // number, which the verifiers compare with the buffer's.
        xfslib_buf_get_uncached(s.mp.m_ddev_targp, 8, 0, &bp);
        bp->b_maps[0].bm_bn = 800;
    }
    void TearDown() override {
        xfslib_buf_release(bp);
        xfs_da_geo_free(&s.mp);
    }
    uint8_t *b() { return static_cast<uint8_t *>(bp->b_addr); }
    // Runs the read verifier on the block as it stands. The checksum is refreshed first so that a
    // bad field is reported as -EFSCORRUPTED and not masked by -EFSBADCRC, and b_error is cleared
    // so that an earlier verdict does not carry over. Corruption reports on stderr are captured
    // and dropped.
    int verify(const xfs_buf_ops *ops) {
        xfs_update_cksum(b(), xfs_buf_bytes(bp), 12);  // the CRC sits at 12 in all three kinds
        bp->b_error = 0;
        testing::internal::CaptureStderr();
        int e = xfslib_readbuf_verify(bp, ops);
        testing::internal::GetCapturedStderr();
        return e;
    }
    // Builds a v5 attribute leaf owned by inode 131: header up to byte 80, then 8-byte entries of
    // hash, record offset and flags. Records start at firstused, 16 bytes apart, enough for the
    // 2-byte names and 4-byte values used here. From 4000 at most six records fit in the block.
    // The checksum is left to the caller.
    void attr_leaf(uint16_t firstused, std::vector<std::pair<uint32_t, uint8_t>> entries) {
        memset(b(), 0, 4096);
        put_be16(b() + 8, xfs_attr3_leaf_magic);
        put_be64(b() + 16, 800);
        memcpy(b() + 32, s.mp.m_sb.sb_meta_uuid, 16);
        put_be64(b() + 48, 131);
        put_be16(b() + 56, uint16_t(entries.size()));
        put_be16(b() + 60, firstused);
        uint16_t off = firstused;
        for (size_t i = 0; i < entries.size(); i++) {
            uint8_t *e = b() + 80 + 8 * i;
            put_be32(e, entries[i].first);
            put_be16(e + 4, off);
            e[6] = entries[i].second;
            uint8_t *rec = b() + off;
            if (entries[i].second & xfs_attr_local) {
                put_be16(rec, 4);
                rec[2] = 2;
            } else {
                put_be32(rec, entries[i].second & xfs_attr_incomplete ? 0 : 0);
                rec[8] = 2;
            }
            off = uint16_t(off + 16);
        }
    }
};

}  // namespace

TEST_F(XfsBlockForms, AttributeLeafBlocks) {
    // Equal hashes are allowed, since different names can collide; only a decrease is an error.
    attr_leaf(4000, {{5, xfs_attr_local}, {5, xfs_attr_local}});
    EXPECT_EQ(verify(&xfs_attr3_leaf_buf_ops), 0);
    attr_leaf(4000, {{9, xfs_attr_local}, {5, xfs_attr_local}});
    EXPECT_EQ(verify(&xfs_attr3_leaf_buf_ops), -EFSCORRUPTED);  // hashes must not decrease
    // This block and the next differ only in the incomplete flag, which marks an attribute whose
    // remote value is not in place yet.
    attr_leaf(4000, {{5, 0}});
    EXPECT_EQ(verify(&xfs_attr3_leaf_buf_ops), -EFSCORRUPTED);  // remote value block 0
    attr_leaf(4000, {{5, xfs_attr_incomplete}});
    EXPECT_EQ(verify(&xfs_attr3_leaf_buf_ops), 0);  // unless incomplete
    attr_leaf(4000, {});
    put_be16(b() + 64, 2);
    EXPECT_EQ(verify(&xfs_attr3_leaf_buf_ops), -EFSCORRUPTED);  // free region base not a multiple of 4
    attr_leaf(40, {});
    EXPECT_EQ(verify(&xfs_attr3_leaf_buf_ops), -EFSCORRUPTED);  // first used inside the header
    // The checksum is computed before the bit is flipped, and verify() is bypassed because it
    // would recompute it. Byte 200 lies between the entry at 80 and the record at 4000, so no
    // structural check would notice the change.
    attr_leaf(4000, {{5, xfs_attr_local}});
    xfs_update_cksum(b(), 4096, 12);
    b()[200] ^= 1;
    bp->b_error = 0;
    testing::internal::CaptureStderr();
    EXPECT_EQ(xfslib_readbuf_verify(bp, &xfs_attr3_leaf_buf_ops), -EFSBADCRC);
    testing::internal::GetCapturedStderr();
    // The buffer verifier cannot know which inode a block was read for, so ownership is a separate
    // check against the 131 stored by attr_leaf.
    EXPECT_EQ(xfs_attr_leaf_check_owner(bp, 131), nullptr);
    EXPECT_NE(xfs_attr_leaf_check_owner(bp, 132), nullptr);
}

TEST_F(XfsBlockForms, RemoteAttributeAndSymlinkBlocks) {
    // The header is 56 bytes long, so 4040 value bytes fill the block exactly. The all-ones log
    // position marks a block that is written without going through the log.
    auto rmt = [&](uint32_t offset, uint32_t bytes, uint64_t owner) {
        memset(b(), 0, 4096);
        put_be32(b(), xfs_attr3_rmt_magic);
        put_be32(b() + 4, offset);
        put_be32(b() + 8, bytes);
        memcpy(b() + 16, s.mp.m_sb.sb_meta_uuid, 16);
        put_be64(b() + 32, owner);
        put_be64(b() + 40, 800);
        put_be64(b() + 48, ~uint64_t(0));
    };
    rmt(0, 4040, 131);
    EXPECT_EQ(verify(&xfs_attr3_rmt_buf_ops), 0);
    // The piece would end at 65000 + 600 = 65600, past the 65536-byte limit on an attribute value.
    rmt(65000, 600, 131);
    EXPECT_EQ(verify(&xfs_attr3_rmt_buf_ops), -EFSCORRUPTED);
    rmt(0, 10, 0);
    EXPECT_EQ(verify(&xfs_attr3_rmt_buf_ops), -EFSCORRUPTED);
    rmt(0, 10, 131);
    xfs_update_cksum(b(), 4096, 12);
    // Byte 100 is beyond the 10-byte value, which ends at 66, but the checksum covers the whole
    // block.
    b()[100] ^= 1;
    bp->b_error = 0;
    testing::internal::CaptureStderr();
    EXPECT_EQ(xfslib_readbuf_verify(bp, &xfs_attr3_rmt_buf_ops), -EFSBADCRC);
    testing::internal::GetCapturedStderr();

    memset(b(), 0, 4096);
    // On v5 the return value is the header size, by which the target text has to be shifted; 140
    // is the owner, 0 the offset and 20 the length.
    ASSERT_EQ(xfs_symlink_hdr_set(&s.mp, 140, 0, 20, bp), 56);
    EXPECT_TRUE(xfs_symlink_hdr_ok(140, 0, 20, bp));
    EXPECT_FALSE(xfs_symlink_hdr_ok(141, 0, 20, bp));
    EXPECT_EQ(verify(&xfs_symlink_buf_ops), 0);
    put_be32(b() + 4, 1000);
    put_be32(b() + 8, 24);
    EXPECT_EQ(verify(&xfs_symlink_buf_ops), -EFSCORRUPTED);  // offset + bytes past 1023
    // The offset is put back first so that the missing owner is the only fault left.
    put_be32(b() + 4, 0);
    put_be64(b() + 32, 0);
    EXPECT_EQ(verify(&xfs_symlink_buf_ops), -EFSCORRUPTED);  // no owner
}

TEST_F(XfsInodeForms, MappingRulesRootsAndHints) {
    xfs_mount *mp = &s.mp;
    xfs_inode ip{};
    ip.i_mount = mp;
    ip.i_ino = 131;
    // Format 2 is an extent list, the usual case of a data fork with mappings.
    ip.i_df.if_format = 2;
    xfs_bmbt_irec ok{0, xfs_agb_to_fsb(mp, 1, 100), 10, 0}, unwritten = ok;
    // State 1 marks an unwritten extent, which only file data may have; the attribute fork must
    // reject it.
    unwritten.br_state = 1;
    EXPECT_EQ(xfs_bmap_validate_extent(&ip, xfs_data_fork, &unwritten), nullptr);
    EXPECT_NE(xfs_bmap_validate_extent(&ip, xfs_attr_fork, &unwritten), nullptr);
    xfs_bmbt_irec across = ok;
    // Block 4090 is close to the end of group 1, so ten blocks from there would cross into the
    // next group, which no single mapping may do.
    across.br_startblock = xfs_agb_to_fsb(mp, 1, 4090);
    EXPECT_NE(xfs_bmap_validate_extent(&ip, xfs_data_fork, &across), nullptr);
    testing::internal::CaptureStderr();
    EXPECT_EQ(xfs_bmap_report_corrupt_rec(&ip, xfs_cow_fork, nullptr, &across), -EFSCORRUPTED);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Bmap BTree record corruption in inode 0x83 CoW fork detected at"), std::string::npos);
    EXPECT_NE(err.find("Offset 0x0, start block 0x"), std::string::npos);
    // In-inode root: on-disk (level, count, keys, pointers after room for
    // (size - 4) / 16 keys) to a full in-memory block and back.
    uint8_t disk[76] = {}, again[76] = {};
    // The 76-byte disk root has room for (76 - 4) / 16 = 4 keys, so its pointers start at 4 + 4 *
    // 8 = 36, although only two keys are in use.
    put_be16(disk, 1);
    put_be16(disk + 2, 2);
    put_be64(disk + 4, 0);
    put_be64(disk + 12, 500);
    put_be64(disk + 4 + 4 * 8, 1111);
    put_be64(disk + 4 + 5 * 8, 2222);
    // Room for six records after the 72-byte header puts the pointers at 72 + 6 * 8 = 120, so the
    // conversion has to move keys and pointers separately.
    alignas(8) uint8_t mem[72 + 6 * 16] = {};
    xfs_btree_block *root = reinterpret_cast<xfs_btree_block *>(mem);
    xfs_bmbt_root_from_disk(&ip, disk, sizeof disk, root, sizeof mem);
    EXPECT_EQ(root->l.bb_level.get(), 1);
    EXPECT_EQ(root->l.bb_numrecs.get(), 2);
    EXPECT_EQ(root->l.bb_owner.get(), 131u);
    EXPECT_EQ(get_be64(mem + 72 + 8), 500u);
    EXPECT_EQ(get_be64(mem + 72 + 6 * 8), 1111u);
    // Converting back must reproduce the unused gaps as well, since all 76 bytes are compared.
    xfs_bmbt_root_to_disk(mp, root, sizeof mem, again, sizeof again);
    EXPECT_EQ(memcmp(disk, again, sizeof disk), 0);
    // 196 is a 4-byte root header plus 12 key and pointer pairs of 16 bytes. A device inode
    // (format 0) keeps only a 4-byte device number, rounded up to 8.
    EXPECT_EQ(xfs_default_attr_fork_offset(&ip), 196u);
    ip.i_df.if_format = 0;
    EXPECT_EQ(xfs_default_attr_fork_offset(&ip), 8u);
    ip.i_diflags = 0x0001;  // realtime, extent size 1
    EXPECT_EQ(xfs_inode_extsize_hint(&ip), 0u);
    // The stored size of 16 counts only while this flag is set. With no flags left, the
    // copy-on-write hint falls back to its default of 32 blocks.
    ip.i_diflags = 0x0800;
    ip.i_extsize = 16;
    EXPECT_EQ(xfs_inode_extsize_hint(&ip), 16u);
    ip.i_diflags = 0;
    EXPECT_EQ(xfs_inode_cowextsize_hint(&ip), 32u);
}

TEST_F(XfsInodeForms, DeferredWorkListOperations) {
    xfs_trans a{}, b{};
    a.t_mountp = b.t_mountp = &s.mp;
    // A zeroed list head is not an empty list: it must point to itself before anything is added or
    // walked.
    list_init(&a.t_dfops);
    list_init(&b.t_dfops);
    // Items come from the library's own cache because the list takes them over and cancelling
    // frees them there, which the live counts at the end rely on.
    auto item = [&](uint32_t agno, uint32_t resv) {
        xfs_extfree_item *x = static_cast<xfs_extfree_item *>(xfs_item_cache_zalloc(xfs_extfree_intent_cache, 0));
        x->xefi_startblock = xfs_agb_to_fsb(&s.mp, agno, 50);
        x->xefi_blockcount = 1;
        x->xefi_agresv = resv;
        return x;
    };
    xfs_defer_pending *p1, *p2, *p3;
    xfs_extent_free_defer_add(&a, item(1, 0), &p1);
    xfs_extent_free_defer_add(&a, item(2, 0), &p2);
    EXPECT_EQ(p1, p2);  // same kind joins the last entry
    EXPECT_EQ(p1->dfp_count, 2u);
    // A nonzero reservation type selects the free-list kind of work, which cannot share an entry
    // with ordinary extent frees.
    xfs_extent_free_defer_add(&a, item(2, 1), &p3);
    EXPECT_NE(p3, p1);
    EXPECT_EQ(p3->dfp_ops, &xfs_agfl_free_defer_type);
    xfs_group *g1 = xfs_group_get(&s.mp, 1, xg_type_ag);
    EXPECT_EQ(g1->xg_ref, 2);  // the queued item holds one
    xfs_defer_queue_barrier(&a);
    // The second barrier adds nothing because the list already ends in one, so the walk finds
    // three entries: extent frees, the free-list free and one barrier.
    xfs_defer_queue_barrier(&a);
    int entries = 0;
    for (list_head *l = a.t_dfops.next; l != &a.t_dfops; l = l->next) entries++;
    EXPECT_EQ(entries, 3);
    // The finish call takes a pointer to the pointer because rolling can replace the transaction.
    xfs_trans *tp = &b;
    EXPECT_EQ(xfs_defer_finish_all(&tp), 0);  // nothing pending
    xfs_defer_pending *pb;
    xfs_extent_free_defer_add(&b, item(3, 0), &pb);
    // Paused work stays on the list and does not count as pending, so the entry is still there to
    // be moved.
    xfs_defer_item_pause(&b, pb);
    EXPECT_EQ(xfs_defer_finish_all(&tp), 0);  // only paused work
    b.t_flags |= xfs_trans_lowmode;
    xfs_defer_move(&a, &b);
    EXPECT_TRUE(list_empty(&b.t_dfops));
    EXPECT_EQ(xfs_container_of(a.t_dfops.next, xfs_defer_pending, dfp_list), pb);  // moved to the front
    EXPECT_TRUE(a.t_flags & xfs_trans_lowmode);
    EXPECT_FALSE(b.t_flags & xfs_trans_lowmode);
    // Cancelling must free each item, the paused one and the barrier included, and drop their
    // group references. What remains on group 1 is the reference this test took, released last.
    xfs_defer_cancel(&a);
    EXPECT_TRUE(list_empty(&a.t_dfops));
    EXPECT_EQ(g1->xg_ref, 1);
    EXPECT_EQ(xfs_extfree_intent_cache->live, 0u);
    EXPECT_EQ(xfs_defer_pending_cache->live, 0u);
    xfs_group_put(g1);
}

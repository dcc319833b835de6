// Superblocks of real images: decoding equals what xfs_db prints, the
// verifier passes every fixture's primary and fails corrupted copies with
// the right error, and rewriting the secondary superblocks is seen by
// xfs_db and accepted by xfs_repair.
#include <gtest/gtest.h>
#include <uuid/uuid.h>

#include <cstring>

#include "fixture.h"
#include "session.h"
#include "format/xfs_ag.h"
#include "buffers/xfs_buf.h"
#include "format/xfs_sb.h"
#include "base/xfs_util.h"
#include "trans/xfs_sb_buf.h"

namespace {

// Base 0 lets one helper read both the decimal and the 0x-prefixed values that xfs_db prints. Text
// that is not a number, including an empty string, gives 0.
uint64_t num(const std::string &v) { return strtoull(v.c_str(), nullptr, 0); }

// xfs_db prints an absent (all-ones) quota inode as 0.
uint64_t shown_ino(uint64_t ino) { return ino == ~uint64_t(0) ? 0 : ino; }

// uuid_unparse writes 36 characters and a terminating NUL, so 40 bytes are enough.
std::string uuid_text(const uint8_t *u) {
    char s[40];
    uuid_unparse(u, s);
    return s;
}

class XfsSuperblockDecode : public ::testing::TestWithParam<std::string> {};

}  // namespace

TEST_P(XfsSuperblockDecode, MatchesXfsDb) {
    std::string img = xfs_fixture::image(GetParam());
    auto f = xfs_fixture::xfs_db_fields(img, {"sb 0", "p"});
    std::vector<uint8_t> raw = fixture_cache::read_at(img, 0, sizeof(xfs_dsb));
    xfs_sb sb;
    // The last argument turns off the translation of quota inodes: an absent one stays as stored,
    // which the comparison with the translated form further down relies on.
    xfs_sb_decode(&sb, reinterpret_cast<const xfs_dsb *>(raw.data()), false);
    // Each value is widened to 64 bits, so one loop can compare fields of every width with the
    // printed text.
    struct { const char *name; uint64_t ours; } fields[] = {
        {"magicnum", sb.sb_magicnum}, {"blocksize", sb.sb_blocksize}, {"dblocks", sb.sb_dblocks},
        {"rblocks", sb.sb_rblocks}, {"rextents", sb.sb_rextents}, {"logstart", sb.sb_logstart},
        {"rootino", sb.sb_rootino}, {"rbmino", sb.sb_rbmino}, {"rsumino", sb.sb_rsumino},
        {"rextsize", sb.sb_rextsize}, {"agblocks", sb.sb_agblocks}, {"agcount", sb.sb_agcount},
        {"rbmblocks", sb.sb_rbmblocks}, {"logblocks", sb.sb_logblocks},
        {"versionnum", sb.sb_versionnum}, {"sectsize", sb.sb_sectsize},
        {"inodesize", sb.sb_inodesize}, {"inopblock", sb.sb_inopblock},
        {"blocklog", sb.sb_blocklog}, {"sectlog", sb.sb_sectlog}, {"inodelog", sb.sb_inodelog},
        {"inopblog", sb.sb_inopblog}, {"agblklog", sb.sb_agblklog}, {"rextslog", sb.sb_rextslog},
        {"inprogress", sb.sb_inprogress}, {"imax_pct", sb.sb_imax_pct}, {"icount", sb.sb_icount},
        {"ifree", sb.sb_ifree}, {"fdblocks", sb.sb_fdblocks}, {"frextents", sb.sb_frextents},
        {"uquotino", shown_ino(sb.sb_uquotino)}, {"gquotino", shown_ino(sb.sb_gquotino)}, {"qflags", sb.sb_qflags},
        {"flags", sb.sb_flags}, {"shared_vn", sb.sb_shared_vn}, {"inoalignmt", sb.sb_inoalignmt},
        {"unit", sb.sb_unit}, {"width", sb.sb_width}, {"dirblklog", sb.sb_dirblklog},
        {"logsectlog", sb.sb_logsectlog}, {"logsectsize", sb.sb_logsectsize},
        {"logsunit", sb.sb_logsunit}, {"features2", sb.sb_features2},
        {"bad_features2", sb.sb_bad_features2},
    };
    for (auto &fld : fields) {
        // Looking up a missing name with [] would insert an empty string, which num() reads as 0
        // and which would then match a zero field. The presence check rules that out.
        ASSERT_TRUE(f.count(fld.name)) << fld.name;
        EXPECT_EQ(fld.ours, num(f[fld.name])) << fld.name;
    }
    EXPECT_EQ(uuid_text(sb.sb_uuid), f["uuid"]);
    if (xfs_sb_is_v5(&sb)) {
        struct { const char *name; uint64_t ours; } v5[] = {
            {"features_compat", sb.sb_features_compat}, {"features_ro_compat", sb.sb_features_ro_compat},
            {"features_incompat", sb.sb_features_incompat},
            {"features_log_incompat", sb.sb_features_log_incompat},
            {"spino_align", sb.sb_spino_align}, {"pquotino", shown_ino(sb.sb_pquotino)}, {"lsn", sb.sb_lsn},
        };
        // These fields exist only in a version 5 superblock, so they are compared apart from the
        // common ones.
        for (auto &fld : v5) EXPECT_EQ(fld.ours, num(f[fld.name])) << fld.name;
        // xfs_db shows the stored CRC bytes read big-endian; they hold the
    // CRC-32C of the sector, with the field as zero, little-endian.
        EXPECT_EQ(f["crc"], "0x" + [&] {
            char s[16];
            // %x prints no leading zeros, so a CRC of 0x00ab12cd is expected as 0xab12cd. Byte 224
            // is where the CRC field lies.
            snprintf(s, sizeof s, "%x", get_be32(raw.data() + 224));
            return std::string(s);
        }() + " (correct)");
        // The checksum covers the whole sector, not just the structure, so sizeof(xfs_dsb) bytes
        // would not do; the length comes from the decoded sector size.
        std::vector<uint8_t> sector = fixture_cache::read_at(img, 0, sb.sb_sectsize);
        EXPECT_TRUE(xfs_verify_cksum(sector.data(), sector.size(), xfs_sb_crc_off));
    }
    // Decoding leaves the in-core CRC at zero even when the disk holds one.
    EXPECT_EQ(sb.sb_crc, 0u);
    // Without a separate metadata UUID it equals the UUID; no metadata
    // directory decodes as one realtime group without extents.
    EXPECT_EQ(memcmp(sb.sb_meta_uuid, sb.sb_uuid, 16), 0);
    EXPECT_EQ(sb.sb_metadirino, ~uint64_t(0));
    EXPECT_EQ(sb.sb_rgcount, 1u);
    EXPECT_EQ(sb.sb_rgextents, 0u);
    // The translated form maps absent quota inodes to null.
    xfs_sb tr;
    xfslib_sb_from_disk(&tr, reinterpret_cast<const xfs_dsb *>(raw.data()));
    // An inode number of 0 on disk becomes all ones, while any other value passes through
    // unchanged.
    EXPECT_EQ(tr.sb_uquotino, sb.sb_uquotino ? sb.sb_uquotino : ~uint64_t(0));
    if (!xfs_sb_is_v5(&sb)) {
        // Version 4 has no project quota inode field of its own, so the translated form must give
        // null here.
        EXPECT_EQ(tr.sb_pquotino, ~uint64_t(0));
    }
    // Encoding gives back the same bytes.
    xfs_dsb back{};
    // Starting from the raw bytes keeps whatever the encoder does not write. The CRC is one such
    // field: sb holds 0 for it, so on a version 5 image the comparison would fail if the encoder
    // stored it.
    memcpy(&back, raw.data(), sizeof back);
    xfslib_sb_to_disk(&back, &sb);
    EXPECT_EQ(memcmp(&back, raw.data(), sizeof back), 0);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, XfsSuperblockDecode,
                         ::testing::Values("v5", "v5_1k", "v5_4ks", "rmap", "minimal", "v5_64k",
                                           "ag32", "v4", "v4_4ks"));

namespace {

// A width of -1 leaves the bytes untouched. The error is a negative errno or 0, and the message is
// a piece of the expected stderr text; an empty one demands that nothing is printed.
struct sb_corruption {
    const char *name;
    const char *fixture;
    bool secondary;  // AG 1's copy instead of the primary
    size_t offset;
    uint32_t value;  // big-endian at offset, width bytes
    int width;       // 0: flip the byte at offset
    bool restamp;    // recompute the CRC afterwards
    int error;
    const char *message;
};

// Feature cases mix known and unknown bits, and only the unknown ones may be reported: 0x10d gives
// 0x100 and 0x100b gives 0x1000. An unknown compatible bit merely warns and still returns 0. The
// version 4 pair shows that a nonzero value in the CRC field fails the primary but is ignored in a
// secondary. 0xB6A4 is 0xB4A4 with the shared bit 0x200 added; it needs no new CRC, as version 4
// has none.
const sb_corruption sb_cases[] = {
    {"intact", "v5", false, 0, 0, -1, false, 0, ""},
    {"intact_v4", "v4", false, 0, 0, -1, false, 0, ""},
    {"intact_secondary", "v5_4ks", true, 0, 0, -1, false, 0, ""},
    {"flipped_label_byte", "v5", false, 110, 0, 0, false, -EFSBADCRC, "Metadata CRC error"},
    {"agcount_off_by_one", "v5", false, 88, 5, 4, true, -EFSCORRUPTED, "SB sanity check failed"},
    {"small_v5_block", "v5", false, 4, 512, 4, true, -EFSCORRUPTED, "too small for Version 5"},
    {"bad_magic", "v5", false, 0, 0x58465343, 4, true, -EINVAL, "bad magic number"},
    {"huge_log", "v5", false, 96, 0x100001, 4, true, -EFSCORRUPTED, "Log size 0x100001 blocks too large"},
    {"unknown_ro_compat", "v5", false, 212, 0x10d, 4, true, -EINVAL, "unknown read-only compatible features (0x100)"},
    {"unknown_incompat", "v5", false, 216, 0x100b, 4, true, -EINVAL, "unknown incompatible features (0x1000)"},
    {"unknown_compat_warns", "v5", false, 208, 0x4, 4, true, 0, "unknown compatible features (0x4)"},
    {"v4_stale_crc_primary", "v4", false, 224, 0x12345678, 4, false, -EFSBADCRC, "CRC error"},
    {"v4_stale_crc_secondary", "v4", true, 224, 0x12345678, 4, false, 0, ""},
    {"v4_shared_bit", "v4", false, 100, 0xB6A4, 2, false, -EINVAL, "unknown features enabled"},
};

void PrintTo(const sb_corruption &c, std::ostream *os) { *os << c.name; }

class XfsSuperblockVerify : public ::testing::TestWithParam<sb_corruption> {};

}  // namespace

// Each case reads one superblock into a buffer, changes bytes there, and then runs the verifier by
// hand, so that a single corruption is tied to a single result.
TEST_P(XfsSuperblockVerify, ResultOfTheReadVerifier) {
    const sb_corruption &c = GetParam();
    lib_session s;
    ASSERT_TRUE(s.open(xfs_fixture::image(c.fixture), true));
    // Every AG starts with a superblock copy in its block 0, so AG 1 gives the first secondary.
    xfs_daddr_t daddr = c.secondary ? xfs_agb_to_daddr(&s.mp, 1, 0) : 0;
    xfs_buf_map map{daddr, xfs_sector_bb(&s.mp)};
    xfs_buf *bp;
    // No verifier is passed to the read; the check has to wait until the bytes have been altered.
    ASSERT_EQ(xfslib_buf_read_map(s.mp.m_ddev_targp, &map, 1, 0, &bp, nullptr), 0);
    uint8_t *b = static_cast<uint8_t *>(bp->b_addr);
    // XOR always changes the byte, whatever the fixture holds there, whereas storing a fixed value
    // might happen to write the same one.
    if (c.width == 0) b[c.offset] ^= 0x20;
    if (c.width == 2) put_be16(b + c.offset, uint16_t(c.value));
    if (c.width == 4) put_be32(b + c.offset, c.value);
    // Without a fresh CRC, a changed version 5 superblock fails at the checksum and the later
    // checks are never reached. Cases about field contents therefore restamp, while
    // flipped_label_byte does not, as the CRC error is what it wants.
    if (c.restamp) xfs_update_cksum(b, xfs_buf_bytes(bp), xfs_sb_crc_off);
    testing::internal::CaptureStderr();
    int error = xfslib_readbuf_verify(bp, &xfs_sb_buf_ops);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(error, c.error);
    // The text is checked apart from the error code because a case can succeed and still print a
    // warning, as unknown_compat_warns does.
    if (*c.message) {
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
    } else {
        EXPECT_EQ(err, "");
    }
    xfslib_buf_release(bp);
}

// The case name becomes part of the test name, so new entries need unique names without spaces or
// dashes.
INSTANTIATE_TEST_SUITE_P(Cases, XfsSuperblockVerify, ::testing::ValuesIn(sb_cases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(XfsSuperblockRewrite, SecondaryCopiesFollowTheInCoreSuperblock) {
    // The test writes, so it works on a private copy and removes it at the end; the shared fixture
    // stays as it was.
    std::string img = xfs_fixture::copy_of("ag32", "secondaries");
    // xfs_db prints the label as a quoted string with NULs as octal escapes: 7 letters and 5 NULs
    // make up the 12-byte field.
    const std::string label = "\"qvlabel\\000\\000\\000\\000\\000\"";
    char original[12];
    {
        lib_session s;
        // The 0 replaces the default flags, under which sessions open read-only; this one has to
        // write.
        ASSERT_TRUE(s.open(img, true, 0));
        memcpy(original, s.mp.m_sb.sb_fname, 12);
        // The label is 12 bytes and need not end in a NUL, so it is copied by length. Only the
        // in-core superblock changes here; the next call carries it to disk.
        memcpy(s.mp.m_sb.sb_fname, "qvlabel\0\0\0\0\0", 12);
        EXPECT_EQ(xfs_update_secondary_sbs(&s.mp), 0);
    }
    // By now the session's scope has ended, so xfs_db reads the image after the library has closed
    // it. The AGs sampled run from the first secondary up to AG 31.
    for (const char *ag : {"1", "16", "17", "31"})
        EXPECT_EQ(xfs_fixture::xfs_db_fields(img, {std::string("sb ") + ag, "p fname"})["fname"], label)
            << ag;
    // The primary must keep its old label, as the update touches the secondaries alone.
    EXPECT_NE(xfs_fixture::xfs_db_fields(img, {"sb 0", "p fname"})["fname"], label);
    {
        lib_session s;
        ASSERT_TRUE(s.open(img, true, 0));
        // The secondaries currently disagree with the primary. Putting the old label back makes
        // them equal again before xfs_repair compares them.
        memcpy(s.mp.m_sb.sb_fname, original, 12);
        EXPECT_EQ(xfs_update_secondary_sbs(&s.mp), 0);
    }
    std::string out;
    // With -n xfs_repair changes nothing and exits with 1 if it finds corruption, so status 0
    // means it accepted the rewritten copies.
    EXPECT_EQ(fixture_cache::run("xfs_repair -n -f '" + img + "' 2>&1", &out), 0) << out;
    unlink(img.c_str());
}

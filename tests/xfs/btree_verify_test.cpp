// Btree block verifiers on real filesystems: every block of every AG btree
// (free space by block and by size, inodes, free inodes, reverse mapping,
// reference counts) and of a file's block-mapping btree passes its
// verifier; the walk's block counts match the AG headers' own counters;
// corrupted copies of each kind fail with -74 (CRC) or -117 (structure).
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "fixture.h"
#include "session.h"
#include "format/xfs_ag.h"
#include "alloc/xfs_alloc_btree.h"
#include "bmap/xfs_bmap_btree.h"
#include "buffers/xfs_buf.h"
#include "ialloc/xfs_ialloc_btree.h"
#include "refcount/xfs_refcount_btree.h"
#include "alloc/xfs_rmap_btree.h"
#include "base/xfs_util.h"

namespace {

// Walks metadata btrees from their roots down, reading each block through the verifier for its
// kind and tallying blocks and heights to hold against the filesystem's own records. Roots of the
// per-AG trees come from raw AGF and AGI sectors, those of the file's tree from xfs_db text. A
// tree_kind carries what a block does not say about itself: verifier, key size and pointer width.
// The damage test shares these descriptors but reads one block unverified, alters it in memory and
// then runs the verifier on it by hand.
struct tree_kind {
    const char *name;
    const xfs_buf_ops *ops;
    size_t key_len;
    bool long_ptrs;
};

const tree_kind bno{"bno", &xfs_bnobt_buf_ops, 8, false};
const tree_kind cnt{"cnt", &xfs_cntbt_buf_ops, 8, false};
const tree_kind ino{"ino", &xfs_inobt_buf_ops, 4, false};
const tree_kind fino{"fino", &xfs_finobt_buf_ops, 4, false};
// Reverse-mapping node entries hold a low and a high key of 20 bytes each, hence 40; the pointer
// offsets in walk() depend on it.
const tree_kind rmap{"rmap", &xfs_rmapbt_buf_ops, 40, false};
const tree_kind refc{"refcount", &xfs_refcountbt_buf_ops, 4, false};
const tree_kind bmbt{"bmbt", &xfs_bmbt_buf_ops, 8, true};

// Tells kinds apart by address, so callers must pass the globals above; a copy would fall through
// to the block-mapping limit. Index 1 selects the limit for nodes rather than leaves.
unsigned node_maxrecs(const xfs_mount *mp, const tree_kind &k) {
    if (&k == &bno || &k == &cnt) return mp->m_alloc_mxr[1];
    if (&k == &ino || &k == &fino) return mp->m_ino_geo.inobt_node_maxrecs;
    if (&k == &rmap) return mp->m_rmap_mxr[1];
    if (&k == &refc) return mp->m_refc_mxr[1];
    return mp->m_bmap_dmxr[1];
}

// Short-form blocks have 4-byte sibling pointers and long-form ones 8-byte, so 8 + 2 * 4 = 16 and
// 8 + 2 * 8 = 24. The CRC format appends address, LSN, UUID, owner and checksum.
size_t header_len(const xfs_mount *mp, const tree_kind &k) {
    if (k.long_ptrs) return xfs_has_crc(mp) ? 72 : 24;
    return xfs_has_crc(mp) ? 56 : 16;
}

struct walk_result {
    unsigned blocks = 0;
    unsigned levels = 0;
    xfs_daddr_t first_leaf = -1;
    int error = 0;
};

// Reads a block with the verifier and visits its children depth first.
void walk(lib_session &s, const tree_kind &k, xfs_daddr_t daddr, unsigned level, walk_result &r) {
    xfs_mount *mp = &s.mp;
    xfs_buf_map map{daddr, 1u << mp->m_blkbb_log};
    xfs_buf *bp;
    int error = xfslib_buf_read_map(mp->m_ddev_targp, &map, 1, 0, &bp, k.ops);
    if (error) {
        r.error = error;
        ADD_FAILURE() << k.name << " block " << daddr << " error " << error;
        return;
    }
    r.blocks++;
    const uint8_t *b = static_cast<const uint8_t *>(bp->b_addr);
    unsigned lvl = get_be16(b + 4), n = get_be16(b + 6);
    EXPECT_EQ(lvl, level) << k.name;
    if (lvl + 1 > r.levels) r.levels = lvl + 1;
    if (lvl == 0 && r.first_leaf < 0) r.first_leaf = daddr;
    std::vector<xfs_daddr_t> children;
    // Pointers begin after room for the maximum number of keys, not after the n in use. With a
    // 56-byte header, 8-byte keys and a limit of 336, they start at 56 + 336 * 8 = 2744 even if n
    // is 2.
    size_t ptrs = header_len(mp, k) + size_t(node_maxrecs(mp, k)) * k.key_len;
    // Short pointers are relative to their AG, so the AG number is recovered from the address:
    // with 8 sectors per block and 1000 blocks per AG, sector 16040 is block 2005, in AG 2.
    uint32_t agno = uint32_t((uint64_t(daddr) >> mp->m_blkbb_log) / mp->m_sb.sb_agblocks);
    for (unsigned i = 0; lvl > 0 && i < n; i++) {
        if (k.long_ptrs)
            children.push_back(xfs_fsb_to_daddr(mp, get_be64(b + ptrs + 8 * i)));
        else
            children.push_back(xfs_agb_to_daddr(mp, agno, get_be32(b + ptrs + 4 * i)));
    }
    // The child addresses were copied out first, so the buffer can go before the recursion and no
    // ancestors stay held.
    xfslib_buf_release(bp);
    for (xfs_daddr_t c : children) walk(s, k, c, lvl - 1, r);
}

struct ag_headers {
    std::vector<uint8_t> agf, agi;
};

// Reads both sectors from the image file itself, past the buffer cache. The AGF is the AG's second
// sector and the AGI its third; the shift by 9 turns 512-byte units into bytes.
ag_headers headers(lib_session &s, uint32_t agno) {
    xfs_mount *mp = &s.mp;
    size_t sect = mp->m_sb.sb_sectsize;
    std::string img = s.rec.data.name;
    uint64_t ag = uint64_t(xfs_agb_to_daddr(mp, agno, 0)) << 9;
    return {fixture_cache::read_at(img, ag + sect, sect), fixture_cache::read_at(img, ag + 2 * sect, sect)};
}

// The headers store a height, while walk() wants the root's level: a height of 2 means a root at
// level 1.
walk_result walk_tree(lib_session &s, uint32_t agno, const tree_kind &k, uint32_t root, uint32_t levels) {
    walk_result r;
    walk(s, k, xfs_agb_to_daddr(&s.mp, agno, root), levels - 1, r);
    EXPECT_EQ(r.levels, levels) << k.name << " AG " << agno;
    return r;
}

// The block-mapping btree of /frag: the in-inode root's pointers, from xfs_db.
std::vector<uint64_t> frag_bmbt_roots(const std::string &img, unsigned *level) {
    std::string out = xfs_fixture::xfs_db(img, {"path /frag", "p core.format u3.bmbt.level u3.bmbt.ptrs"});
    *level = 0;
    std::vector<uint64_t> ptrs;
    size_t at = out.find("u3.bmbt.level = ");
    if (at == std::string::npos) return ptrs;
    *level = unsigned(strtoul(out.c_str() + at + 16, nullptr, 10));
    at = out.find("u3.bmbt.ptrs[");
    if (at == std::string::npos) return ptrs;
    // "ptrs[1] = 1369" for one pointer, "ptrs[1-3] = 1:12 2:34 3:56" for more.
    std::string line = out.substr(at, out.find('\n', at) - at);
    std::string values = line.substr(line.find('=') + 1);
    size_t pos = 0;
    while (pos < values.size()) {
        size_t end = values.find(' ', pos + 1);
        std::string tok = values.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        size_t colon = tok.find(':');
        std::string v = colon == std::string::npos ? tok : tok.substr(colon + 1);
        // Of "2:34" only 34 is kept, as 2 is the pointer's index. strtoull skips the blank before
        // the first value, and tokens without digits are dropped.
        if (v.find_first_of("0123456789") != std::string::npos) ptrs.push_back(strtoull(v.c_str(), nullptr, 10));
        if (end == std::string::npos) break;
        pos = end + 1;
    }
    return ptrs;
}

class XfsBtreeVerify : public ::testing::TestWithParam<std::string> {};

}  // namespace

TEST_P(XfsBtreeVerify, EveryBlockOfEveryTreePasses) {
    lib_session s;
    ASSERT_TRUE(s.open(xfs_fixture::image(GetParam()), true));
    xfs_mount *mp = &s.mp;
    unsigned deepest_bno = 0;
    for (uint32_t agno = 0; agno < mp->m_sb.sb_agcount; agno++) {
        ag_headers h = headers(s, agno);
        const uint8_t *agf = h.agf.data(), *agi = h.agi.data();
        ASSERT_EQ(get_be32(agf), xfs_agf_magic);
        walk_result rb = walk_tree(s, agno, bno, get_be32(agf + 16), get_be32(agf + 28));
        walk_result rc = walk_tree(s, agno, cnt, get_be32(agf + 20), get_be32(agf + 32));
        // The AGF counter leaves out root blocks, so each tree gives its total less one: trees of
        // 3 blocks and 1 block make 3 + 1 - 2 = 2.
        unsigned counted = rb.blocks + rc.blocks - 2;
        if (xfs_has(mp, xfs_feat_rmapbt)) {
            walk_result rr = walk_tree(s, agno, rmap, get_be32(agf + 24), get_be32(agf + 36));
            counted += rr.blocks - 1;
            // Unlike the shared counter, this one includes the root.
            EXPECT_EQ(rr.blocks, get_be32(agf + 80)) << "rmap blocks, AG " << agno;
        }
        EXPECT_EQ(counted, get_be32(agf + 60)) << "btree blocks, AG " << agno;
        if (rb.levels > deepest_bno) deepest_bno = rb.levels;
        walk_result ri = walk_tree(s, agno, ino, get_be32(agi + 20), get_be32(agi + 24));
        if (xfs_has(mp, xfs_feat_finobt)) {
            walk_result rf = walk_tree(s, agno, fino, get_be32(agi + 328), get_be32(agi + 332));
            if (xfs_has(mp, xfs_feat_inobtcnt)) {
                EXPECT_EQ(ri.blocks, get_be32(agi + 336));
                EXPECT_EQ(rf.blocks, get_be32(agi + 340));
            }
        }
        if (xfs_has(mp, xfs_feat_reflink)) {
            walk_result rr = walk_tree(s, agno, refc, get_be32(agf + 88), get_be32(agf + 92));
            EXPECT_EQ(rr.blocks, get_be32(agf + 84)) << "refcount blocks, AG " << agno;
        }
    }
    if (xfs_fixture::by_name(GetParam()).populate) {
        EXPECT_GE(deepest_bno, 2u) << "a fragmented AG has a two-level by-block btree";
        unsigned level;
        std::vector<uint64_t> roots = frag_bmbt_roots(s.rec.data.name, &level);
        // At level 0 the level - 1 below would wrap around.
        ASSERT_GE(level, 1u);
        ASSERT_FALSE(roots.empty());
        walk_result r;
        // The root sits in the inode and is no block of its own, so each pointer leads to a
        // subtree one level down, all tallied in one result.
        for (uint64_t fsb : roots) walk(s, bmbt, xfs_fsb_to_daddr(mp, fsb), level - 1, r);
        EXPECT_GE(r.blocks, 2u);
        EXPECT_EQ(r.error, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Fixtures, XfsBtreeVerify,
                         ::testing::Values("v5", "v5_1k", "v5_4ks", "rmap", "minimal", "v5_64k", "v4",
                                           "v4_4ks"));

namespace {

struct block_damage {
    const char *name;
    const char *fixture;
    const char *tree;
    int how;  // 0 flip a record byte, 1 numrecs past the maximum, 2 level past the height,
              // 3 wrong own address, 4 wrong owner AG, 5 wrong magic
    int error;
};

// Only a flip expects the CRC error, as its checksum is left stale. The v4 cases stick to record
// count and magic, since those blocks have no checksum, own address or owner.
const block_damage damage_cases[] = {
    {"bno_flip_v5", "v5", "bno", 0, -EFSBADCRC},      {"bno_numrecs_v5", "v5", "bno", 1, -EFSCORRUPTED},
    {"bno_level_v5", "v5", "bno", 2, -EFSCORRUPTED},  {"bno_blkno_v5", "v5", "bno", 3, -EFSCORRUPTED},
    {"bno_owner_v5", "v5", "bno", 4, -EFSCORRUPTED},  {"cnt_numrecs_v4", "v4", "cnt", 1, -EFSCORRUPTED},
    {"bno_magic_v4", "v4", "bno", 5, -EFSCORRUPTED},  {"ino_flip_v5", "v5", "ino", 0, -EFSBADCRC},
    {"ino_numrecs_v4", "v4", "ino", 1, -EFSCORRUPTED}, {"fino_level_v5", "v5", "fino", 2, -EFSCORRUPTED},
    {"rmap_flip", "rmap", "rmap", 0, -EFSBADCRC},     {"rmap_numrecs", "rmap", "rmap", 1, -EFSCORRUPTED},
    {"refcount_owner", "rmap", "refcount", 4, -EFSCORRUPTED},
    {"bmbt_flip", "v5", "bmbt", 0, -EFSBADCRC},       {"bmbt_numrecs", "v5_1k", "bmbt", 1, -EFSCORRUPTED},
    {"bmbt_blkno", "v5", "bmbt", 3, -EFSCORRUPTED},
};

void PrintTo(const block_damage &c, std::ostream *os) { *os << c.name; }

class XfsBtreeDamage : public ::testing::TestWithParam<block_damage> {};

}  // namespace

TEST_P(XfsBtreeDamage, DamagedCopyFails) {
    const block_damage &c = GetParam();
    lib_session s;
    ASSERT_TRUE(s.open(xfs_fixture::image(c.fixture), true));
    xfs_mount *mp = &s.mp;
    const tree_kind *k = nullptr;
    xfs_daddr_t daddr = -1;
    std::string tree = c.tree;
    if (tree == "bmbt") {
        unsigned level;
        std::vector<uint64_t> roots = frag_bmbt_roots(s.rec.data.name, &level);
        ASSERT_FALSE(roots.empty());
        k = &bmbt;
        daddr = xfs_fsb_to_daddr(mp, roots[0]);
    } else {
        ag_headers h = headers(s, 0);
        struct { const char *name; const tree_kind *kind; const std::vector<uint8_t> *hdr; size_t root; } roots[] = {
            {"bno", &bno, &h.agf, 16}, {"cnt", &cnt, &h.agf, 20}, {"rmap", &rmap, &h.agf, 24},
            {"refcount", &refc, &h.agf, 88}, {"ino", &ino, &h.agi, 20}, {"fino", &fino, &h.agi, 328},
        };
        for (auto &r : roots)
            if (tree == r.name) {
                k = r.kind;
                daddr = xfs_agb_to_daddr(mp, 0, get_be32(r.hdr->data() + r.root));
            }
    }
    ASSERT_NE(k, nullptr);
    xfs_buf_map map{daddr, 1u << mp->m_blkbb_log};
    xfs_buf *bp;
    // Passing no ops lets the block in unchecked, so the verifier first runs after the damage is
    // done.
    ASSERT_EQ(xfslib_buf_read_map(mp->m_ddev_targp, &map, 1, 0, &bp, nullptr), 0);
    uint8_t *b = static_cast<uint8_t *>(bp->b_addr);
    bool crc = xfs_has_crc(mp);
    size_t crc_off = k->long_ptrs ? 64 : 52;
    switch (c.how) {
    case 0: b[xfs_buf_bytes(bp) - 3] ^= 0x40; break;
    // A block of N bytes cannot hold N records, as each takes several bytes. The 16-bit field
    // limits this to block sizes below 65536, which would become 0.
    case 1: put_be16(b + 6, uint16_t(mp->m_sb.sb_blocksize)); break;
    case 2: put_be16(b + 4, 9); break;
    case 3: put_be64(b + (k->long_ptrs ? 24 : 16), uint64_t(daddr) + 8); break;
    case 4:
        // The long form's owner is an inode number, the short form's an AG number; the block lies
        // in AG 0, so 3 is wrong.
        if (k->long_ptrs) put_be64(b + 56, 12345); else put_be32(b + 48, 3);
        break;
    case 5: b[0] ^= 0x01; break;
    }
    // A fresh checksum gets the block past the CRC check to the structural one; without it the CRC
    // error would hide the damage under test.
    if (crc && c.how != 0) xfs_update_cksum(b, xfs_buf_bytes(bp), crc_off);
    testing::internal::CaptureStderr();
    EXPECT_EQ(xfslib_readbuf_verify(bp, k->ops), c.error);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(std::string("Metadata ") + (c.error == -EFSBADCRC ? "CRC error" : "corruption") +
                       " detected at "), std::string::npos) << err;
    EXPECT_NE(err.find(k->ops->name), std::string::npos) << err;
    xfslib_buf_release(bp);
}

INSTANTIATE_TEST_SUITE_P(Cases, XfsBtreeDamage, ::testing::ValuesIn(damage_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// Attribute operations on structures built in memory: one leaf block's
// add, lookup, remove, compaction and flags (equal hashes, holes, first
// used, the incomplete entry of a replace, the remote placeholder), the
// value copy rules, the short-form fit and fork offset, the name rules and
// hashes, and the walker over a short-form fork.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "fixture.h"
#include "attr/xfs_attr_verify.h"
#include "attr/xfs_da_geo.h"
#include "session.h"
#include "attr/xfs_attr.h"
#include "format/xfs_attr_format.h"
#include "buffers/xfs_buf.h"
#include "dir/xfs_da_btree.h"
#include "dir/xfs_dir.h"
#include "inode/xfs_inode.h"
#include "inode/xfs_inode_buf.h"
#include "trans/xfs_trans.h"
#include "base/xfs_util.h"

namespace {

// An empty attribute leaf of a version 5 (or 4) filesystem in an uncached
// buffer joined to an empty transaction, so the leaf operations can log.
class AttrLeaf : public ::testing::TestWithParam<const char *> {
public:
    lib_session s;
    xfs_buf *bp = nullptr;
    xfs_trans *tp = nullptr;
    xfs_inode ip{};
    xfs_da_op_args args{};
    const xfs_da_geo *geo = nullptr;
    uint32_t hsz = 0;
    std::string name;
    std::vector<uint8_t> value;

    void SetUp() override {
        ASSERT_TRUE(s.open(xfs_fixture::image(GetParam()), true));
        xfs_da_geo_init(&s.mp);
        geo = s.mp.m_attrgeo;
        hsz = xfs_has_crc(&s.mp) ? 80 : 32;
        xfslib_buf_get_uncached(s.mp.m_ddev_targp, geo->blksize >> 9, 0, &bp);
        bp->b_maps[0].bm_bn = 800;
        bp->b_ops = &xfs_attr3_leaf_buf_ops;
        xfslib_trans_alloc_empty(&s.mp, &tp);
        xfslib_trans_join_buf(tp, bp);
        ip.i_mount = &s.mp;
        ip.i_ino = 131;
        ip.i_mode = xfs_ifreg | 0644;
        empty_leaf();
    }
    void TearDown() override {
        xfslib_trans_detach_buf(tp, bp);
        tp->t_flags &= ~xfs_trans_dirty;
        xfslib_trans_cancel(tp);
        xfslib_buf_release(bp);
        xfs_da_geo_free(&s.mp);
    }
    uint8_t *b() { return static_cast<uint8_t *>(bp->b_addr); }
    xfs_attr_leaf_ichdr hdr() {
        xfs_attr_leaf_ichdr h;
        xfs_attr_leaf_hdr_from_disk(geo, &h, b());
        return h;
    }
    void empty_leaf() {
        memset(b(), 0, geo->blksize);
        xfs_attr_leaf_ichdr h{};
        h.firstused = geo->blksize;
        h.freemap[0].base = uint16_t(hsz);
        h.freemap[0].size = uint16_t(geo->blksize - hsz);
        if (xfs_has_crc(&s.mp)) {
            h.magic = xfs_attr3_leaf_magic;
            put_be64(b() + 16, 800);
            memcpy(b() + 32, s.mp.m_sb.sb_meta_uuid, 16);
            put_be64(b() + 48, 131);
        } else {
            h.magic = xfs_attr_leaf_magic;
        }
        xfs_attr_leaf_hdr_to_disk(geo, b(), &h);
    }
    // The argument record of one name (value of `len` bytes of `fill`).
    xfs_da_op_args &op(const std::string &n, uint32_t hash, size_t len = 10, uint8_t fill = 'v', uint8_t ns = 0) {
        name = n;
        value.assign(len, fill);
        args = xfs_da_op_args{};
        args.geo = geo;
        args.dp = &ip;
        args.trans = tp;
        args.owner = 131;
        args.whichfork = xfs_attr_fork;
        args.name = reinterpret_cast<const uint8_t *>(name.data());
        args.name_len = int16_t(name.size());
        args.value = value.data();
        args.value_len = int32_t(len);
        args.hashval = hash;
        args.attr_filter = ns;
        return args;
    }
    int lookup(const std::string &n, uint32_t hash) { return xfs_attr_leaf_lookup(bp, &op(n, hash)); }
    bool add(const std::string &n, uint32_t hash, size_t len = 10, uint8_t fill = 'v') {
        EXPECT_EQ(lookup(n, hash), -ENODATA) << n;
        int index = args.index;
        xfs_da_op_args &a = op(n, hash, len, fill);
        a.index = index;
        return xfs_attr_leaf_add(bp, &a);
    }
    bool remove(const std::string &n, uint32_t hash) {
        EXPECT_EQ(lookup(n, hash), -EEXIST) << n;
        return xfs_attr_leaf_remove(bp, &args);
    }
    bool sound() { return xfs_attr_leaf_verify(bp) == nullptr; }
};

TEST_P(AttrLeaf, EqualHashesAreSearchedByName) {
    for (int i = 0; i < 5; i++) ASSERT_TRUE(add("same" + std::to_string(i), 0x1234));
    ASSERT_TRUE(add("low", 0x10));
    ASSERT_TRUE(add("high", 0x9999));
    ASSERT_TRUE(sound());
    EXPECT_EQ(hdr().count, 7);
    for (int i = 0; i < 5; i++) {
        EXPECT_EQ(lookup("same" + std::to_string(i), 0x1234), -EEXIST);
        EXPECT_GE(args.index, 1);
        EXPECT_LE(args.index, 5);
    }
    // A miss among equal hashes names the slot after their run.
    EXPECT_EQ(lookup("other", 0x1234), -ENODATA);
    EXPECT_EQ(args.index, 6);
    EXPECT_EQ(lookup("low", 0x11), -ENODATA);
    EXPECT_EQ(args.index, 1);
    // The namespace must agree too.
    op("low", 0x10).attr_filter = xfs_attr_root;
    EXPECT_EQ(xfs_attr_leaf_lookup(bp, &args), -ENODATA);
    EXPECT_EQ(xfs_attr_leaf_last_hash(bp, nullptr), 0x9999u);
}

TEST_P(AttrLeaf, RemovalKeepsFirstUsedAndHoles) {
    for (int i = 0; i < 4; i++) ASSERT_TRUE(add("n" + std::to_string(i), 0x100 + i));
    // The last record added sits lowest: removing it moves first used up
    // and leaves no hole.
    uint32_t first = hdr().firstused;
    remove("n3", 0x103);
    EXPECT_GT(hdr().firstused, first);
    EXPECT_EQ(hdr().holes, 0);
    EXPECT_TRUE(sound());
    // Any other record leaves a hole.
    remove("n1", 0x101);
    EXPECT_EQ(hdr().holes, 1);
    EXPECT_TRUE(sound());
    remove("n0", 0x100);
    // The only entry left: below the join size, first used back at the end.
    EXPECT_TRUE(remove("n2", 0x102));
    EXPECT_EQ(hdr().count, 0);
    EXPECT_EQ(hdr().firstused, geo->blksize);
    EXPECT_EQ(hdr().usedbytes, 0);
    EXPECT_TRUE(sound());
}

TEST_P(AttrLeaf, FullBlocksCompactOrRefuse) {
    // Fill the block with records of 3 + 4 + 41 bytes (48, plus 8 of table).
    int n = 0;
    while (add("k" + std::string(3 - std::to_string(n).size(), '0') + std::to_string(n), 0x1000 + n, 41)) n++;
    ASSERT_GT(n, 3);
    ASSERT_TRUE(sound());
    // The failed add changed nothing: no holes, and the regions too small.
    std::vector<uint8_t> before(b(), b() + geo->blksize);
    EXPECT_FALSE(add("zzz", 0x9000, 41));
    EXPECT_EQ(memcmp(before.data(), b(), geo->blksize), 0);
    // Two removals far apart leave two holes no single region can take a
    // record of twice the size from: the add compacts the block first.
    remove("k001", 0x1001);
    remove("k003", 0x1003);
    EXPECT_EQ(hdr().holes, 1);
    EXPECT_TRUE(add("big", 0x1002, 41 + 48));
    EXPECT_EQ(hdr().holes, 0);
    EXPECT_TRUE(sound());
    EXPECT_EQ(lookup("big", 0x1002), -EEXIST);
    for (int i = 0; i < n; i++) {
        std::string k = "k" + std::string(3 - std::to_string(i).size(), '0') + std::to_string(i);
        EXPECT_EQ(lookup(k, 0x1000 + i), i == 1 || i == 3 ? -ENODATA : -EEXIST) << k;
    }
}

TEST_P(AttrLeaf, ReplacementsAndRemoteValuesStartIncomplete) {
    ASSERT_TRUE(add("name", 0x50));
    ASSERT_EQ(lookup("name", 0x50), -EEXIST);
    int old = args.index;
    xfs_da_op_args &a = op("name", 0x50, 20, 'w');
    a.op_flags = xfs_da_op_replace;
    a.old_index = old;
    a.index = old;
    ASSERT_TRUE(xfs_attr_leaf_add(bp, &a));
    EXPECT_EQ(a.old_index, old + 1);  // the old entry moved up
    EXPECT_TRUE(sound());
    // Lookups that do not ask for incomplete entries see only the old one.
    EXPECT_EQ(lookup("name", 0x50), -EEXIST);
    EXPECT_EQ(args.index, old + 1);
    op("name", 0x50).attr_filter = xfs_attr_incomplete;
    EXPECT_EQ(xfs_attr_leaf_lookup(bp, &args), -EEXIST);
    EXPECT_EQ(args.index, old);
    // A value of three quarters of the block goes remote: the entry waits,
    // incomplete, for its blocks (placeholder block 1).
    uint32_t remote = geo->blksize / 2 + geo->blksize / 4;
    ASSERT_EQ(lookup("rv", 0x60), -ENODATA);
    int at = args.index;
    xfs_da_op_args &r = op("rv", 0x60, remote);
    r.index = at;
    ASSERT_TRUE(xfs_attr_leaf_add(bp, &r));
    EXPECT_EQ(r.rmt_blkno, 1u);
    EXPECT_EQ(r.rmt_valuelen, int32_t(remote));
    EXPECT_EQ(r.rmt_blkcnt, int32_t(xfs_attr_rmt_block_count(&s.mp, remote)));
    EXPECT_EQ(b()[hsz + 8 * at + 6] & (xfs_attr_incomplete | xfs_attr_local), xfs_attr_incomplete);
    EXPECT_TRUE(sound());
}

TEST_P(AttrLeaf, ValueCopies) {
    ASSERT_TRUE(add("v", 0x70, 12, 'q'));
    ASSERT_EQ(lookup("v", 0x70), -EEXIST);
    uint8_t out[32];
    args.value = out;
    args.value_len = 0;  // size query
    EXPECT_EQ(xfs_attr_leaf_get_value(bp, &args), 0);
    EXPECT_EQ(args.value_len, 12);
    args.value_len = 5;
    EXPECT_EQ(xfs_attr_leaf_get_value(bp, &args), -ERANGE);
    EXPECT_EQ(args.value_len, 12);
    args.value_len = 32;
    EXPECT_EQ(xfs_attr_leaf_get_value(bp, &args), 0);
    EXPECT_EQ(args.value_len, 12);
    EXPECT_EQ(memcmp(out, std::string(12, 'q').data(), 12), 0);
    // Parent pointers are matched by value, not copied.
    args.attr_filter = xfs_attr_parent;
    args.value_len = 32;
    EXPECT_EQ(xfs_attr_copy_value(&args, out, 12), 0);
    EXPECT_EQ(args.value_len, 32);
    args.attr_filter = 0;
    args.rmt_blkno = 0;
    EXPECT_EQ(xfs_attr_copy_value(&args, nullptr, 12), -EINVAL);
}

INSTANTIATE_TEST_SUITE_P(Versions, AttrLeaf, ::testing::Values("v5", "v4"));

TEST(XfsAttrNames, RulesAndHashes) {
    const uint8_t *n = reinterpret_cast<const uint8_t *>("name\0with");
    EXPECT_TRUE(xfs_attr_name_ok(0, n, 4));
    EXPECT_FALSE(xfs_attr_name_ok(0, n, 9));  // a zero byte
    EXPECT_FALSE(xfs_attr_name_ok(xfs_attr_root | xfs_attr_secure, n, 4));
    std::string longest(255, 'a'), too_long(256, 'a');
    EXPECT_TRUE(xfs_attr_name_ok(0, reinterpret_cast<const uint8_t *>(longest.data()), 255));
    EXPECT_FALSE(xfs_attr_name_ok(0, reinterpret_cast<const uint8_t *>(too_long.data()), 256));
    EXPECT_FALSE(xfs_attr_name_ok(xfs_attr_parent | xfs_attr_incomplete, n, 4));
    EXPECT_EQ(xfs_attr_name_hash(reinterpret_cast<const uint8_t *>("abc"), 3), 0x187163u);
    // A parent pointer's hash mixes both halves of the parent's inode number in.
    xfs_mount mp{};
    uint8_t rec[12];
    put_be64(rec, 0x0000000100000002ull);
    put_be32(rec + 8, 7);
    uint32_t h = xfs_dir_name_hash(&mp, reinterpret_cast<const uint8_t *>("abc"), 3);
    EXPECT_EQ(xfs_attr_hash_by_namespace(&mp, xfs_attr_parent, reinterpret_cast<const uint8_t *>("abc"), 3, rec, 12),
              h ^ 2u ^ 1u);
    EXPECT_EQ(xfs_attr_hash_by_namespace(&mp, xfs_attr_parent, reinterpret_cast<const uint8_t *>("abc"), 3, rec, 11),
              0u);
}

// An inode of a version 5 filesystem with 512-byte inodes (literal area
// 336 bytes), built in memory.
class AttrInode : public ::testing::Test {
public:
    lib_session s;
    xfs_inode ip{};
    std::vector<uint8_t> sf;

    void SetUp() override {
        ASSERT_TRUE(s.open(xfs_fixture::image("v5"), true));
        ASSERT_EQ(s.mp.m_sb.sb_inodesize, 512u);
        ip.i_mount = &s.mp;
        ip.i_ino = 131;
        ip.i_mode = xfs_ifreg | 0644;
        ip.i_df.if_format = xfs_dinode_fmt_extents;
        ip.i_af.if_format = xfs_dinode_fmt_extents;
    }
    void TearDown() override { ip.i_af.if_data = nullptr; }
    void entry(const std::string &n, const std::string &v, uint8_t flags = 0) {
        if (sf.empty()) sf = {0, 4, 0, 0};
        sf.push_back(uint8_t(n.size()));
        sf.push_back(uint8_t(v.size()));
        sf.push_back(flags);
        sf.insert(sf.end(), n.begin(), n.end());
        sf.insert(sf.end(), v.begin(), v.end());
        sf[2]++;
        put_be16(sf.data(), uint16_t(sf.size()));
        ip.i_forkoff = 30;
        ip.i_af.if_format = xfs_dinode_fmt_local;
        ip.i_af.if_data = sf.data();
        ip.i_af.if_bytes = int64_t(sf.size());
    }
};

TEST_F(AttrInode, ShortFormFitAndForkOffset) {
    // An extents data fork of 16 bytes and no attribute fork yet.
    ip.i_df.if_bytes = 16;
    EXPECT_EQ(xfs_attr_sf_fits(&ip, 100), 29);  // (336 - 100) / 8
    EXPECT_EQ(xfs_attr_sf_fits(&ip, 10), 37);   // capped at (336 - 36) / 8
    EXPECT_EQ(xfs_attr_sf_fits(&ip, 300), 0);   // the data fork keeps 52 bytes
    EXPECT_EQ(xfs_attr_sf_fits(&ip, 337), 0);
    ip.i_df.if_format = xfs_dinode_fmt_dev;
    EXPECT_EQ(xfs_attr_sf_fits(&ip, 300), 1);
}

int visit(xfs_trans *, xfs_inode *, unsigned flags, const uint8_t *name, int namelen, const void *value, int valuelen,
          void *priv) {
    auto *seen = static_cast<std::vector<std::string> *>(priv);
    seen->push_back(std::to_string(flags) + ":" + std::string(reinterpret_cast<const char *>(name), size_t(namelen)) +
                    "=" + std::string(static_cast<const char *>(value), size_t(valuelen)));
    return seen->size() == 2 && seen->front() == "0:stop=x" ? 5 : 0;
}

TEST_F(AttrInode, WalkerOverShortForm) {
    std::vector<std::string> seen;
    EXPECT_EQ(xfs_attr_walk(nullptr, &ip, visit, &seen), 0);  // no fork
    EXPECT_TRUE(seen.empty());
    entry("a", "1");
    entry("bb", "22", xfs_attr_root);
    entry("c", "", xfs_attr_secure);
    EXPECT_EQ(xfs_attr_walk(nullptr, &ip, visit, &seen), 0);
    EXPECT_EQ(seen, (std::vector<std::string>{"0:a=1", "2:bb=22", "4:c="}));
    sf.clear();
    seen.clear();
    entry("stop", "x");
    entry("here", "y");
    entry("never", "z");
    EXPECT_EQ(xfs_attr_walk(nullptr, &ip, visit, &seen), 5);
    EXPECT_EQ(seen.size(), 2u);
}

}  // namespace

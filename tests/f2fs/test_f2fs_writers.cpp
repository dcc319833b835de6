// The writers' edge cases on private copies of a fresh mkfs.f2fs volume,
// mounted writable through the library: where a file block's address
// lives, reads at and past the end and through holes, address tags,
// extended-attribute limits, names that exist and names of every slot
// count, path lookup, the checkpoint pack and flags written, skip_writes,
// running out of node ids; and the pure helpers (printable names, the
// inline dentry table). Also built with the library under the sanitizers.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "f2fs_check_state.h"
#include "f2fs_dir.h"
#include "f2fs_file.h"
#include "f2fs_inode_create.h"
#include "f2fs_inode_geometry.h"
#include "f2fs_io.h"
#include "f2fs_meta_write.h"
#include "f2fs_mount.h"
#include "f2fs_node_alloc.h"
#include "f2fs_text.h"
#include "f2fs_xattr.h"
#include "quotaio.h"
#include "test_f2fs_util.h"

namespace {

TEST(F2fsPrintableName, PlainAndEncrypted) {
    char out[F2FS_PRINTABLE_NAME];
    const uint8_t abc[] = {'a', 'b', 'c'};
    EXPECT_EQ(printable_name(abc, 3, out, true), 4);
    EXPECT_STREQ(out, "hJ2Y");
    EXPECT_EQ(printable_name(abc, 3, out, false), 3);
    EXPECT_STREQ(out, "abc");
    std::vector<uint8_t> longest(300, 0xFF);
    EXPECT_EQ(printable_name(longest.data(), 300, out, false), 255);
    // 255 bytes are 2040 bits: 340 characters.
    EXPECT_EQ(printable_name(longest.data(), 300, out, true), 340);
    EXPECT_EQ(out[0], ',');
}

TEST(F2fsDentryView, InlineTableGeometry) {
    f2fs_init_settings();
    f2fs_node node;
    memset(&node, 0, sizeof(node));
    node.i.i_inline = F2FS_INLINE_DENTRY | F2FS_INLINE_XATTR;
    auto *area = reinterpret_cast<uint8_t *>(&node) + inline_data_offset(&node.i);
    f2fs_dentry_ptr d;
    // 873 address slots: 4 x 872 bytes hold 182 entries.
    EXPECT_EQ(set_inline_dentry_view(&d, &node, area), 3488u);
    EXPECT_EQ(d.max, 182u);
    EXPECT_EQ(d.nr_bitmap, 23u);
    EXPECT_EQ(reinterpret_cast<uint8_t *>(d.dentry) - area, 3488 - 19 * 182);
    EXPECT_EQ(reinterpret_cast<uint8_t *>(d.filename) - area, 3488 - 8 * 182);
    EXPECT_EQ(inline_data_offset(&node.i), 364u);
    uint8_t block[F2FS_BLKSIZE];
    set_dentry_view(&d, &node, block, DENTRY_BLOCK_VIEW);
    EXPECT_EQ(d.max, NR_DENTRY_IN_BLOCK);
    EXPECT_EQ(reinterpret_cast<uint8_t *>(d.filename) - block, 2384);
}

TEST(F2fsDentryView, HashLevels) {
    // dir_level 0: level 0 is blocks 0-1, level 1 blocks 2-5 (two buckets).
    EXPECT_EQ(dir_block_index(0, 0, 0), 0u);
    EXPECT_EQ(dir_block_index(1, 0, 0), 2u);
    EXPECT_EQ(dir_block_index(1, 0, 1), 4u);
    EXPECT_EQ(dir_block_index(2, 0, 0), 6u);
    EXPECT_EQ(bucket_blocks(30), 2u);
    EXPECT_EQ(bucket_blocks(31), 4u);
    EXPECT_EQ(dir_buckets(40, 0), 1u << 30);
}

// A writable private copy of the fresh volume, mounted.
struct WritableVolume : ::testing::Test {
    std::string path;
    f2fs_mount_info *sbi = nullptr;

    void SetUp() override {
        std::string fresh = fixture_volume("fresh");
        ASSERT_FALSE(fresh.empty());
        path = fixture_cache::copy_of(fresh, "writers");
        mount(false);
    }
    void TearDown() override {
        unmount();
        unlink(path.c_str());
    }
    void mount(bool read_only) {
        f2fs_init_settings();
        c.devices[0].path = strdup(path.c_str());
        c.read_only = read_only;
        ASSERT_EQ(f2fs_get_device_info(), 0);
        memset(&gfsck, 0, sizeof(gfsck));
        sbi = &gfsck.sbi;
        sbi->fsck = &gfsck;
        ASSERT_EQ(f2fs_do_mount(sbi), 0);
    }
    void unmount() {
        if (!sbi) return;
        f2fs_unmount_volume(sbi);
        f2fs_finalize_device();
        sbi = nullptr;
    }
    uint32_t create(const char *name, uint8_t type, const char *link = nullptr) {
        f2fs_dentry de{};
        de.name = reinterpret_cast<const uint8_t *>(name);
        de.len = int32_t(strlen(name));
        de.file_type = type;
        de.mode = 0644;
        de.pino = sbi->root_ino;
        de.link = link ? strdup(link) : nullptr;
        EXPECT_EQ(f2fs_create(sbi, &de), 0) << name;
        free(de.link);
        return de.ino;
    }
    f2fs_node inode(uint32_t ino) {
        f2fs_node n;
        EXPECT_EQ(read_inode_block(sbi, ino, &n), 0);
        return n;
    }
    std::string md5() { return run_output("md5sum < " + quote(path)); }
};

TEST_F(WritableVolume, BlockIndexesFindTheirNodes) {
    uint32_t ino = create("ranges", F2FS_FT_REG_FILE);
    f2fs_node in = inode(ino);
    const uint32_t a = inode_addr_count(&in.i), d = dnode_addr_count(&in.i);
    uint8_t block[F2FS_BLKSIZE];
    memset(block, 0x5A, sizeof(block));
    struct {
        uint32_t index, node_offset, slot;
    } cases[] = {{a - 1, 0, a - 1}, {a, 1, 0}, {a + d, 2, 0}, {a + 2 * d, 4, 0}, {a + 2 * d + d + 5, 5, 5}};
    for (const auto &t : cases)
        ASSERT_EQ(f2fs_write(sbi, ino, block, F2FS_BLKSIZE, uint64_t(t.index) * F2FS_BLKSIZE), F2FS_BLKSIZE);
    in = inode(ino);
    for (const auto &t : cases) {
        dnode_of_data dn{};
        dn.inode_blk = &in;
        ASSERT_EQ(get_dnode_of_data(sbi, &dn, t.index, LOOKUP_NODE), 0) << t.index;
        EXPECT_EQ(ofs_of_node(dn.node_blk), t.node_offset) << t.index;
        EXPECT_EQ(dn.ofs_in_node, t.slot) << t.index;
        EXPECT_TRUE(is_main_blkaddr(sbi, dn.data_blkaddr)) << t.index;
        // A regular file's direct nodes are warm, its indirect nodes cold.
        if (t.node_offset) {
            EXPECT_EQ(get_seg_entry(sbi, GET_SEGNO(sbi, dn.node_blkaddr))->type, CURSEG_WARM_NODE) << t.index;
        }
        put_dnode(&dn);
    }
    // The first indirect node sits between the inode and direct node 4.
    dnode_of_data dn{};
    dn.inode_blk = &in;
    ASSERT_EQ(get_dnode_of_data(sbi, &dn, a + 2 * d + 1018 * d, LOOKUP_NODE), -2);
    put_dnode(&dn);
    f2fs_node_info ni;
    get_nat_entry(sbi, in.i.i_nid[NODE_IND1_BLOCK].get(), &ni);
    EXPECT_EQ(get_seg_entry(sbi, GET_SEGNO(sbi, ni.blk_addr))->type, CURSEG_COLD_NODE);
    // inode + 5 data blocks + 4 direct nodes + 1 indirect node
    EXPECT_EQ(in.i.i_blocks.get(), 11u);
}

TEST_F(WritableVolume, ReadsStopAtTheEndAndZeroHoles) {
    uint32_t ino = create("holes", F2FS_FT_REG_FILE);
    std::vector<uint8_t> data(100, 0x77);
    ASSERT_EQ(f2fs_write(sbi, ino, data.data(), 100, 3 * F2FS_BLKSIZE), 100u);
    // one byte at the end of block 0: read, patched, written back
    uint8_t one = 0x11;
    ASSERT_EQ(f2fs_write(sbi, ino, &one, 1, F2FS_BLKSIZE - 1), 1u);
    uint64_t size = 3 * F2FS_BLKSIZE + 100;
    EXPECT_EQ(inode(ino).i.i_size.get(), size);
    std::vector<uint8_t> buf(size + 50, 0xEE);
    EXPECT_EQ(f2fs_read(sbi, ino, buf.data(), buf.size(), 0), size);
    for (uint64_t i = 0; i < size; i++) {
        uint8_t want = i == F2FS_BLKSIZE - 1 ? 0x11 : i >= 3 * F2FS_BLKSIZE ? 0x77 : 0;
        ASSERT_EQ(buf[i], want) << i;
    }
    EXPECT_EQ(f2fs_read(sbi, ino, buf.data(), 10, size), 0u);
    EXPECT_EQ(f2fs_read(sbi, ino, buf.data(), 10, size - 4), 4u);
}

// Sizes and address geometry come from the inode: a file block past what its
// node tree maps is neither read nor written (it once ended the program).
TEST_F(WritableVolume, BlocksPastTheNodeTreeAreRefused) {
    uint32_t ino = create("crafted", F2FS_FT_REG_FILE);
    std::vector<uint8_t> data(F2FS_BLKSIZE, 0x77), buf(F2FS_BLKSIZE, 0xEE);
    ASSERT_EQ(f2fs_write(sbi, ino, data.data(), data.size(), 0), F2FS_BLKSIZE);
    f2fs_node n = inode(ino);
    uint64_t reach = max_file_blocks(&n.i) * F2FS_BLKSIZE;
    n.i.i_size.set(uint64_t(1) << 45);
    ASSERT_EQ(write_node_block(sbi, &n), 0);
    EXPECT_EQ(f2fs_read(sbi, ino, buf.data(), buf.size(), 0), F2FS_BLKSIZE);
    EXPECT_EQ(buf, data);
    EXPECT_EQ(f2fs_read(sbi, ino, buf.data(), buf.size(), reach - F2FS_BLKSIZE), F2FS_BLKSIZE);
    EXPECT_EQ(f2fs_read(sbi, ino, buf.data(), buf.size(), reach), 0u);
    EXPECT_EQ(f2fs_read(sbi, ino, buf.data(), buf.size(), uint64_t(1) << 44), 0u);
    // A compressed flag with a cluster past any node's slots: no block maps.
    n = inode(ino);
    n.i.i_flags.set(n.i.i_flags.get() | F2FS_COMPR_FL);
    n.i.extra.i_log_cluster_size = 40;
    ASSERT_EQ(write_node_block(sbi, &n), 0);
    EXPECT_EQ(f2fs_read(sbi, ino, buf.data(), buf.size(), 0), 0u);
    std::string before = md5();
    for (uint64_t offset : {uint64_t(0), reach}) {
        sbi->write_error = 0;
        EXPECT_EQ(f2fs_write(sbi, ino, data.data(), data.size(), offset), 0u);
        EXPECT_EQ(sbi->write_error, -22);
    }
    EXPECT_EQ(md5(), before);
    EXPECT_EQ(write_checkpoint(sbi), 0);
}

TEST_F(WritableVolume, ShortenedFileGrowsOverZeros) {
    uint32_t ino = create("shrunk", F2FS_FT_REG_FILE);
    std::vector<uint8_t> data(F2FS_BLKSIZE, 0x77);
    ASSERT_EQ(f2fs_write(sbi, ino, data.data(), data.size(), 0), F2FS_BLKSIZE);
    ASSERT_EQ(f2fs_filesize_update(sbi, ino, 10), 0);
    // growing past the old content: bytes 10 to 99 were cut off and are zeros
    uint8_t one = 0x11;
    ASSERT_EQ(f2fs_write(sbi, ino, &one, 1, 100), 1u);
    std::vector<uint8_t> buf(101, 0xEE);
    ASSERT_EQ(f2fs_read(sbi, ino, buf.data(), buf.size(), 0), 101u);
    for (uint32_t i = 0; i < 101; i++) ASSERT_EQ(buf[i], i < 10 ? 0x77 : i == 100 ? 0x11 : 0) << i;
}

TEST_F(WritableVolume, AddressTags) {
    uint32_t ino = create("tags", F2FS_FT_REG_FILE);
    uint64_t blocks = inode(ino).i.i_blocks.get();
    // A reserved-block tag at a hole changes neither the size nor the count.
    EXPECT_EQ(f2fs_write_addrtag(sbi, ino, 2 * F2FS_BLKSIZE, NEW_ADDR), 0u);
    EXPECT_EQ(inode(ino).i.i_size.get(), 0u);
    EXPECT_EQ(inode(ino).i.i_blocks.get(), blocks);
    // Data over the reserved block does not count it again; over a hole it does.
    uint8_t block[F2FS_BLKSIZE] = {1};
    ASSERT_EQ(f2fs_write(sbi, ino, block, F2FS_BLKSIZE, 2 * F2FS_BLKSIZE), F2FS_BLKSIZE);
    EXPECT_EQ(inode(ino).i.i_blocks.get(), blocks);
    ASSERT_EQ(f2fs_write(sbi, ino, block, F2FS_BLKSIZE, 0), F2FS_BLKSIZE);
    EXPECT_EQ(inode(ino).i.i_blocks.get(), blocks + 1);
    EXPECT_EXIT(
        {
            f2fs_message_stream = stderr;
            f2fs_write_addrtag(sbi, ino, 0, 5);
        },
        ::testing::ExitedWithCode(255), "f2fs_write_addrtag");
}

TEST_F(WritableVolume, ExtendedAttributeLimits) {
    uint32_t ino = create("attrs", F2FS_FT_REG_FILE);
    std::string big(4041, 'v');
    EXPECT_EQ(f2fs_setxattr(sbi, ino, F2FS_XATTR_INDEX_SECURITY, "n", big.data(), 4041, 0), -34);
    EXPECT_EQ(f2fs_setxattr(sbi, ino, F2FS_XATTR_INDEX_SECURITY, "sevench", big.data(), 4040, 0), -28);
    EXPECT_EQ(f2fs_setxattr(sbi, ino, F2FS_XATTR_INDEX_SECURITY, "x", "v", 1, F2FS_XATTR_REPLACE), -61);
    EXPECT_EQ(inode_set_selinux(sbi, ino, "label_t"), 0);
    EXPECT_EQ(inode_set_selinux(sbi, ino, "label_t"), -17);
    // A list that fits the inline area needs no node.
    EXPECT_EQ(inode(ino).i.i_xattr_nid.get(), 0u);
    EXPECT_EQ(f2fs_setxattr(sbi, ino, F2FS_XATTR_INDEX_SECURITY, "selinux", big.data(), 1000, F2FS_XATTR_REPLACE), 0);
    f2fs_node n = inode(ino);
    EXPECT_NE(n.i.i_xattr_nid.get(), 0u);
    void *area = read_all_xattrs(sbi, &n);
    size_t size = inline_xattr_size(&n.i) + F2FS_BLKSIZE;
    const f2fs_xattr_entry *e = first_xattr_entry(area, size);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->e_value_size.get(), 1000u);
    EXPECT_EQ(next_xattr_entry(area, size, e), nullptr);
    free(area);
    EXPECT_EQ(f2fs_setxattr(sbi, 2, F2FS_XATTR_INDEX_SECURITY, "x", "v", 1, 0), -22);
}

TEST_F(WritableVolume, ExistingNamesAndPaths) {
    uint32_t dir = create("dir", F2FS_FT_DIR);
    ASSERT_NE(dir, 0u);
    f2fs_node d = inode(dir);
    EXPECT_EQ(d.i.i_links.get(), 2u);
    EXPECT_EQ(d.i.i_size.get(), F2FS_BLKSIZE);
    EXPECT_EQ(inode(sbi->root_ino).i.i_links.get(), 3u);
    create("file", F2FS_FT_REG_FILE);
    captured_messages messages;
    c.debug_level = 1;
    f2fs_dentry de{};
    de.name = reinterpret_cast<const uint8_t *>("file");
    de.len = 4;
    de.file_type = F2FS_FT_REG_FILE;
    de.pino = sbi->root_ino;
    de.ino = 99;
    EXPECT_EQ(f2fs_create(sbi, &de), 0);
    EXPECT_EQ(de.ino, 0u);
    EXPECT_NE(messages.text().find("Skip the existing"), std::string::npos);
    uint32_t ino = 0;
    EXPECT_EQ(f2fs_find_path(sbi, "/", &ino), 0);
    EXPECT_EQ(ino, sbi->root_ino);
    EXPECT_EQ(f2fs_find_path(sbi, "/dir", &ino), 0);
    EXPECT_EQ(ino, dir);
    EXPECT_EQ(f2fs_find_path(sbi, "dir", &ino), -2);
    EXPECT_EQ(f2fs_find_path(sbi, "/dir/none", &ino), -2);
    EXPECT_EQ(f2fs_find_path(sbi, "/file/x", &ino), -2);
}

// Each new inode names its parent directory, and so does a new directory's
// ".." entry: the kernel resolves ".." through them.
TEST_F(WritableVolume, NewInodesNameTheirParent) {
    uint32_t dir = create("dir", F2FS_FT_DIR);
    ASSERT_NE(dir, 0u);
    uint32_t inside[2];
    const char *names[2] = {"sub", "file"};
    for (int k = 0; k < 2; k++) {
        f2fs_dentry de = new_entry(names[k], k == 0 ? F2FS_FT_DIR : F2FS_FT_REG_FILE, dir, 0755);
        ASSERT_EQ(f2fs_create(sbi, &de), 0) << names[k];
        inside[k] = de.ino;
    }
    EXPECT_EQ(inode(dir).i.i_pino.get(), sbi->root_ino);
    f2fs_node sub = inode(inside[0]);
    EXPECT_EQ(sub.i.i_pino.get(), dir);
    EXPECT_EQ(inode(inside[1]).i.i_pino.get(), dir);
    EXPECT_EQ(lookup_in_dir(sbi, &sub, reinterpret_cast<const uint8_t *>(".."), 2), dir);
}

// Names of every slot count: each entry holds its name, a zero byte after
// a name that does not fill its last slot, and its slots' bits.
TEST_F(WritableVolume, NamesOfEverySlotCount) {
    uint32_t dir = create("names", F2FS_FT_DIR);
    for (uint32_t len : {1u, 7u, 8u, 9u, 15u, 16u, 17u, 100u, 254u, 255u}) {
        std::string name(len, char('a' + len % 26));
        f2fs_dentry de{};
        de.name = reinterpret_cast<const uint8_t *>(name.data());
        de.len = int32_t(len);
        de.file_type = F2FS_FT_REG_FILE;
        de.mode = 0644;
        de.pino = dir;
        ASSERT_EQ(f2fs_create(sbi, &de), 0) << len;
        f2fs_node d = inode(dir);
        EXPECT_EQ(lookup_in_dir(sbi, &d, de.name, int(len)), de.ino) << len;
        // A new directory's names hash into its first two blocks.
        bool found = false;
        for (uint32_t b = 0; b < 2 && !found; b++) {
            dnode_of_data dn{};
            dn.inode_blk = &d;
            ASSERT_EQ(get_dnode_of_data(sbi, &dn, b, LOOKUP_NODE), 0);
            put_dnode(&dn);
            if (dn.data_blkaddr == NULL_ADDR) continue;
            std::vector<uint8_t> blk(F2FS_BLKSIZE);
            ASSERT_EQ(dev_read_block(blk.data(), dn.data_blkaddr), 0);
            f2fs_dentry_ptr view;
            set_dentry_view(&view, &d, blk.data(), DENTRY_BLOCK_VIEW);
            const uint8_t *names = reinterpret_cast<const uint8_t *>(view.filename);
            for (uint32_t slot = 0; slot < view.max && !found; slot++) {
                if (!test_bit_le(slot, view.bitmap) || view.dentry[slot].ino.get() != de.ino) continue;
                found = true;
                EXPECT_EQ(view.dentry[slot].name_len.get(), len);
                EXPECT_EQ(memcmp(names + slot * F2FS_SLOT_LEN, name.data(), len), 0) << len;
                if (len % F2FS_SLOT_LEN) {
                    EXPECT_EQ(names[slot * F2FS_SLOT_LEN + len], 0) << len;
                }
                for (uint32_t k = 0; k < (len + F2FS_SLOT_LEN - 1) / F2FS_SLOT_LEN; k++)
                    EXPECT_TRUE(test_bit_le(slot + k, view.bitmap)) << len;
            }
        }
        EXPECT_TRUE(found) << len;
    }
}

// A writable copy of a loaded volume that keeps user, group and project
// quota files.
struct QuotaVolume : WritableVolume {
    void SetUp() override {
        std::string quota = fixture_volume("quota");
        ASSERT_FALSE(quota.empty());
        path = fixture_cache::copy_of(quota, "writers-quota");
        mount(false);
    }
    // (inodes, bytes) of an id in a quota file.
    std::pair<uint64_t, uint64_t> usage(int type, uint32_t id) {
        quota_handle h;
        EXPECT_EQ(quota_file_open(sbi, &h, type, 0), 0) << type;
        dquot *dq = h.qh_ops->read_dquot(&h, id);
        EXPECT_NE(dq, nullptr);
        std::pair<uint64_t, uint64_t> out{dq ? dq->dqb_curinodes : 0, dq ? dq->dqb_curspace : 0};
        free(dq);
        return out;
    }
};

// A new owner's inode, its blocks and its xattr node reach the user, group
// and project quota files with the checkpoint; fsck.f2fs finds them right.
TEST_F(QuotaVolume, FilesFollowTheWrites) {
    auto project = usage(PRJQUOTA, 0);
    f2fs_dentry de = new_entry("owned", F2FS_FT_REG_FILE, sbi->root_ino);
    de.uid = 4321;
    de.gid = 4322;
    ASSERT_EQ(f2fs_create(sbi, &de), 0);
    std::vector<uint8_t> data(3 * F2FS_BLKSIZE + 10, 0x33);
    ASSERT_EQ(f2fs_write(sbi, de.ino, data.data(), data.size(), 0), data.size());
    std::string label(1000, 'q');
    ASSERT_EQ(f2fs_setxattr(sbi, de.ino, F2FS_XATTR_INDEX_SECURITY, "selinux", label.data(), label.size(), 0), 0);
    ASSERT_EQ(write_checkpoint(sbi), 0);
    unmount();
    mount(true);
    // four data blocks and the xattr node
    const std::pair<uint64_t, uint64_t> added{1, 5 * F2FS_BLKSIZE};
    EXPECT_EQ(usage(USRQUOTA, 4321), added);
    EXPECT_EQ(usage(GRPQUOTA, 4322), added);
    EXPECT_EQ(usage(PRJQUOTA, 0), std::make_pair(project.first + added.first, project.second + added.second));
    unmount();
    EXPECT_EQ(run("fsck.f2fs -f --dry-run " + quote(path) + " >/dev/null"), 0);
}

// The pack in use and its version, as the mount takes them.
std::pair<int, uint64_t> current_pack(const std::string &path) {
    f2fs_init_settings();
    c.devices[0].path = strdup(path.c_str());
    c.read_only = 1;
    EXPECT_EQ(f2fs_get_device_info(), 0);
    memset(&gfsck, 0, sizeof(gfsck));
    gfsck.sbi.fsck = &gfsck;
    EXPECT_EQ(f2fs_do_mount(&gfsck.sbi), 0);
    std::pair<int, uint64_t> out{gfsck.sbi.current_pack, gfsck.sbi.checkpoint->checkpoint_ver.get()};
    uint32_t flags = gfsck.sbi.checkpoint->ckpt_flags.get();
    EXPECT_EQ(flags & CP_COMPACT_SUM_FLAG, 0u);
    EXPECT_NE(flags & CP_UMOUNT_FLAG, 0u);
    f2fs_unmount_volume(&gfsck.sbi);
    f2fs_finalize_device();
    return out;
}

TEST_F(WritableVolume, CheckpointGoesToTheOtherPack) {
    int pack = sbi->current_pack;
    uint64_t version = sbi->checkpoint->checkpoint_ver.get();
    // mkfs.f2fs wrote compacted summaries; the writer writes six normal ones
    EXPECT_NE(sbi->checkpoint->ckpt_flags.get() & CP_COMPACT_SUM_FLAG, 0u);
    create("one", F2FS_FT_REG_FILE);
    ASSERT_EQ(write_checkpoint(sbi), 0);
    unmount();
    auto [now, now_version] = current_pack(path);
    EXPECT_EQ(now, 3 - pack);
    EXPECT_EQ(now_version, version + 1);
    mount(false);
    // Orphan blocks after the payload: the pack grows by them.
    f2fs_checkpoint *cp = sbi->checkpoint;
    cp->ckpt_flags.set(cp->ckpt_flags.get() | CP_ORPHAN_PRESENT_FLAG);
    cp->cp_pack_start_sum.set(3);
    ASSERT_EQ(write_checkpoint(sbi), 0);
    EXPECT_EQ(cp->cp_pack_total_block_count.get(), 10u + sbi->superblock->cp_payload.get());
    EXPECT_EQ(sbi->current_pack, pack);
}

TEST_F(WritableVolume, SkipWritesWritesNothing) {
    std::string before = md5();
    c.skip_writes = 1;
    // (blocks written are not there to read back: one change, then the commit)
    EXPECT_NE(create("skipped", F2FS_FT_DIR), 0u);
    EXPECT_EQ(write_checkpoint(sbi), 0);
    EXPECT_EQ(md5(), before);
}

TEST_F(WritableVolume, ReadOnlyAndFailedSessionsRefuse) {
    unmount();
    std::string before = md5();
    mount(true);
    f2fs_dentry de{};
    de.name = reinterpret_cast<const uint8_t *>("x");
    de.len = 1;
    de.file_type = F2FS_FT_DIR;
    de.pino = sbi->root_ino;
    EXPECT_EQ(f2fs_create(sbi, &de), -30);
    EXPECT_EQ(write_checkpoint(sbi), -30);
    unmount();
    EXPECT_EQ(md5(), before);
    mount(false);
    // Once a write failed after changing something, no checkpoint is made.
    f2fs_writes_begin(sbi);
    f2fs_writes_fail(sbi, -5, true);
    EXPECT_EQ(write_checkpoint(sbi), -5);
    unmount();
    EXPECT_EQ(md5(), before);
}

TEST_F(WritableVolume, NoFreeNodeIdIsAFullVolume) {
    ASSERT_EQ(f2fs_writes_begin(sbi), 0);
    f2fs_node_manager *nm = NM_I(sbi);
    memset(nm->nid_bitmap, 0xFF, (uint64_t(nm->max_nid) + 7) / 8);
    uint32_t nid;
    EXPECT_EQ(f2fs_alloc_nid(sbi, &nid), -28);
    f2fs_dentry de{};
    de.name = reinterpret_cast<const uint8_t *>("x");
    de.len = 1;
    de.file_type = F2FS_FT_REG_FILE;
    de.pino = sbi->root_ino;
    EXPECT_EQ(f2fs_create(sbi, &de), -28);
}

}  // namespace

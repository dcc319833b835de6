// The file loader's edge cases on private copies of fresh mkfs.f2fs
// volumes: the inline limit, empty files, a file that shrank since it was
// listed, hard links loaded once, the largest extent, compressed clusters
// (LZ4, as the kernel reads them) that save enough blocks or are stored
// plain, and host paths that are not regular files or cannot be read.
#include <gtest/gtest.h>
#include <lz4.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "f2fs_check_state.h"
#include "f2fs_file.h"
#include "f2fs_file_load.h"
#include "f2fs_inode_create.h"
#include "f2fs_inode_geometry.h"
#include "f2fs_io.h"
#include "f2fs_meta_write.h"
#include "f2fs_mount.h"
#include "f2fs_node_alloc.h"
#include "test_f2fs_util.h"

namespace {

// Compresses one cluster from read_buffer into compressed_buffer, leaving room for the header in
// front. Returns 0 on success and -1 when the result doesn't fit.
int lz4_compress(f2fs_compress_settings *cc) {
    // The output limit is the cluster less the header, so LZ4 returns 0 for data that would not
    // shrink by at least that much.
    int n = LZ4_compress_default(reinterpret_cast<const char *>(cc->read_buffer),
                                 reinterpret_cast<char *>(cc->compressed_buffer) + COMPRESS_HEADER_SIZE,
                                 int(cc->cluster_bytes), int(cc->cluster_bytes - COMPRESS_HEADER_SIZE));
    cc->compressed_length = n;
    return n > 0 ? 0 : -1;
}
// The settings keep a pointer to this table after compress() returns, so it has to have static
// lifetime.
const f2fs_compress_ops lz4_ops = {lz4_compress, nullptr};

// Mounts a private copy of a recipe's volume through the global settings and check state, loads
// host files into it and reads the result back through the file system's own calls.
class LoaderVolume : public ::testing::Test {
protected:
    temp_dir tmp;
    std::string path;
    // Stays null until open_volume has found and copied the image, which tells TearDown whether
    // there is anything to unmount.
    f2fs_mount_info *sbi = nullptr;
    std::vector<uint8_t> rbuf, cbuf;

    void open_volume(const char *recipe) {
        std::string image = fixture_volume(recipe);
        ASSERT_FALSE(image.empty());
        path = fixture_cache::copy_of(image, "loader");
        f2fs_init_settings();
        // The path must be a heap copy, because f2fs_finalize_device releases it.
        c.devices[0].path = strdup(path.c_str());
        c.func = F2FS_FUNC_SLOAD;
        ASSERT_EQ(f2fs_get_device_info(), 0);
        // Clears what an earlier test left in the global state. The link to fsck has to be set
        // after this, or it would be wiped.
        memset(&gfsck, 0, sizeof(gfsck));
        sbi = &gfsck.sbi;
        sbi->fsck = &gfsck;
        ASSERT_EQ(f2fs_do_mount(sbi), 0);
    }
    // The order matters: the unmount still needs the device, and the image is removed only once
    // the device is closed.
    void TearDown() override {
        if (sbi) {
            f2fs_unmount_volume(sbi);
            f2fs_finalize_device();
        }
        if (!path.empty()) unlink(path.c_str());
    }
    // Fills in the compression settings by hand. Call it after open_volume, which initialises the
    // settings. A log_cluster of 2 gives 4096 << 2 = 16384 bytes, or four blocks.
    void compress(int log_cluster, int min_blocks) {
        f2fs_compress_settings &cc = c.compress;
        cc.compress_enabled = 1;
        cc.compress_log_cluster_size = log_cluster;
        cc.cluster_bytes = uint64_t(F2FS_BLKSIZE) << log_cluster;
        // assign may move the storage when the size grows, so the raw pointers below are taken
        // again on each call. The buffers are fixture members because the loader uses them after
        // this returns.
        rbuf.assign(cc.cluster_bytes, 0);
        cbuf.assign(cc.cluster_bytes, 0);
        cc.read_buffer = rbuf.data();
        cc.compressed_buffer = cbuf.data();
        cc.compress_algorithm = 1;  // LZ4
        cc.compress_min_blocks = min_blocks;
        cc.ops = &lz4_ops;
    }
    // Writes the file in the test's temporary directory; a second call with the same name replaces
    // its content.
    std::string host_file(const std::string &name, const std::string &data) {
        std::string p = tmp.path + "/" + name;
        FILE *f = fopen(p.c_str(), "wb");
        fwrite(data.data(), 1, data.size(), f);
        fclose(f);
        return p;
    }
    // Creates the entry and loads the host file; the loader's result.
    int load(const std::string &name, const std::string &host, uint64_t size, uint32_t *ino,
             uint64_t devino = 0) {
        // The entry borrows the name and host path from the caller's strings, which outlive both
        // calls made with it.
        f2fs_dentry de{};
        de.name = reinterpret_cast<const uint8_t *>(name.data());
        de.len = int32_t(name.size());
        de.file_type = F2FS_FT_REG_FILE;
        de.mode = 0644;
        de.pino = sbi->root_ino;
        de.full_path = const_cast<char *>(host.c_str());
        // The size is what a listing would have reported and need not match the host file, which
        // lets a test imitate a file that changed since.
        de.size = size;
        de.from_devino = devino;
        // The entry is created before the loader sees the host file, so a refused load still
        // leaves an inode, and ino is set either way.
        EXPECT_EQ(f2fs_create(sbi, &de), 0) << name;
        *ino = de.ino;
        return f2fs_build_file(sbi, &de);
    }
    f2fs_node inode(uint32_t ino) {
        f2fs_node n;
        EXPECT_EQ(read_inode_block(sbi, ino, &n), 0);
        return n;
    }
    // Returns the block address stored for one file block. LOOKUP_NODE only looks, and the address
    // is copied out before put_dnode lets go of the node.
    uint32_t slot(f2fs_node *in, uint32_t index) {
        dnode_of_data dn{};
        dn.inode_blk = in;
        EXPECT_EQ(get_dnode_of_data(sbi, &dn, index, LOOKUP_NODE), 0);
        uint32_t addr = dn.data_blkaddr;
        put_dnode(&dn);
        return addr;
    }
    std::string read_back(uint32_t ino, uint64_t size) {
        std::string out(size, '\0');
        EXPECT_EQ(f2fs_read(sbi, ino, reinterpret_cast<uint8_t *>(out.data()), size, 0), size);
        return out;
    }
};

// Bytes from a seeded generator are practically incompressible, and the same seed gives the same
// content again.
std::string random_bytes(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (auto &ch : s) ch = char(rng());
    return s;
}

TEST_F(LoaderVolume, InlineLimitAndEmptyFiles) {
    open_volume("fresh");
    struct {
        size_t size;
        bool inline_data;
    } cases[] = {{0, true}, {1, true}, {3344, true}, {3345, false}, {3 * 4096, false}};
    // 3344 bytes is the largest size kept in the inode and 3345 the first that needs a block; the
    // read-back covers both layouts.
    for (const auto &t : cases) {
        std::string name = "f" + std::to_string(t.size), data = random_bytes(t.size, unsigned(t.size));
        uint32_t ino;
        ASSERT_EQ(load(name, host_file(name, data), t.size, &ino), 0) << t.size;
        f2fs_node in = inode(ino);
        EXPECT_EQ(bool(in.i.i_inline & F2FS_INLINE_DATA), t.inline_data) << t.size;
        EXPECT_EQ(in.i.i_size.get(), t.size);
        EXPECT_EQ(read_back(ino, t.size), data) << t.size;
        if (t.size == 3 * 4096) {
            // three consecutive blocks: the extent (0, first block, 3)
            EXPECT_EQ(in.i.i_ext.fofs.get(), 0u);
            EXPECT_EQ(in.i.i_ext.len.get(), 3u);
            EXPECT_EQ(in.i.i_ext.blk_addr.get(), slot(&in, 0));
        }
    }
}

TEST_F(LoaderVolume, ShrunkenSmallFileEndsTheProgram) {
    open_volume("fresh");
    // The host file holds 10 bytes, while the load below claims 20.
    std::string host = host_file("small", "only ten b");
    // The statement runs in a child process, so the program's exit doesn't end the test run.
    // Messages are sent to stderr there because that is the stream the pattern is matched against.
    EXPECT_EXIT(
        {
            f2fs_message_stream = stderr;
            uint32_t ino;
            load("small", host, 20, &ino);
        },
        ::testing::ExitedWithCode(255), "n == de->size");
}

TEST_F(LoaderVolume, HardLinkDataLoadedOnce) {
    open_volume("fresh");
    // 9000 bytes is over the inline limit and takes three blocks.
    std::string data = random_bytes(9000, 5);
    std::string host = host_file("linked", data);
    uint32_t a, b;
    ASSERT_EQ(load("first", host, data.size(), &a, 0x1234), 0);
    // Changing the host file shows whether the second path copies it again.
    host_file("linked", std::string(data.size(), 'z'));
    // The same non-zero device and inode value marks this as another name of the first file, so
    // only a link is added.
    ASSERT_EQ(load("second", host, data.size(), &b, 0x1234), 0);
    EXPECT_EQ(a, b);
    EXPECT_EQ(inode(a).i.i_links.get(), 2u);
    EXPECT_EQ(read_back(a, data.size()), data);
}

TEST_F(LoaderVolume, HostPathsThatAreNotRegularFilesAreRefused) {
    open_volume("fresh");
    // The target is 23 bytes long, the size passed below, so the symbolic link can't be refused
    // for a size mismatch.
    std::string target = host_file("target", "secret outside the tree");
    std::string link = tmp.path + "/link", fifo = tmp.path + "/fifo", dir = tmp.path + "/dir";
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    // Opening a FIFO for reading normally waits for a writer, so the loader has to refuse it
    // without hanging.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    struct {
        const char *name;
        std::string host;
    } cases[] = {{"link", link}, {"fifo", fifo}, {"dir", dir}, {"missing", tmp.path + "/missing"}};
    for (const auto &t : cases) {
        uint32_t ino;
        EXPECT_EQ(load(t.name, t.host, 23, &ino), -1) << t.name;
        // The refusal comes after the inode was created, and it must still be empty.
        EXPECT_EQ(inode(ino).i.i_size.get(), 0u) << t.name;
    }
    // An entry with no host path at all is refused as well.
    f2fs_dentry none{};
    EXPECT_EQ(f2fs_build_file(sbi, &none), -1);
}

// A regular file whose reads fail (this process's memory file, read at
// address 0): the caller sees -1, for inline and block loads alike.
TEST_F(LoaderVolume, ReadFailuresReachTheCaller) {
    open_volume("fresh");
    struct stat st;
    // These checks confirm the premise first: the file is regular by its mode and opens, yet a
    // read at offset 0 fails.
    ASSERT_EQ(stat("/proc/self/mem", &st), 0);
    ASSERT_TRUE(S_ISREG(st.st_mode));
    int fd = open("/proc/self/mem", O_RDONLY | O_NOFOLLOW);
    ASSERT_GE(fd, 0);  // it opens: the failure is the read's
    char byte;
    EXPECT_LT(read(fd, &byte, 1), 0);
    close(fd);
    // 100 bytes takes the inline path and 50000 the block path, which read the host file
    // separately.
    for (uint64_t size : {100ull, 50000ull}) {
        uint32_t ino;
        std::string name = "unreadable" + std::to_string(size);
        EXPECT_EQ(load(name, "/proc/self/mem", size, &ino), -1) << size;
    }
}

TEST_F(LoaderVolume, CompressedClustersSaveBlocks) {
    open_volume("compress");
    compress(2, 1);
    // cluster 0 compresses, cluster 1 is random (stored plain), cluster 2
    // is partial (plain)
    std::string data = std::string(16384, 'a') + random_bytes(16384, 9) + std::string(5000, 'b');
    uint32_t ino;
    // 16384 + 16384 + 5000 = 37768 bytes make ten file blocks: slots 0 to 3, 4 to 7, and 8 and 9.
    ASSERT_EQ(load("packed", host_file("packed", data), data.size(), &ino), 0);
    f2fs_node in = inode(ino);
    EXPECT_EQ(in.i.i_flags.get(), F2FS_COMPR_FL);
    EXPECT_EQ(in.i.extra.i_log_cluster_size, 2);
    EXPECT_EQ(in.i.i_size.get(), data.size());
    // A compressed cluster starts with a marker instead of an address, then come its data blocks;
    // the slots it saved stay reserved as NEW_ADDR.
    EXPECT_EQ(slot(&in, 0), COMPRESS_ADDR);
    EXPECT_TRUE(is_main_blkaddr(sbi, slot(&in, 1)));
    EXPECT_EQ(slot(&in, 2), NEW_ADDR);
    EXPECT_EQ(slot(&in, 3), NEW_ADDR);
    for (uint32_t i = 4; i < 10; i++) EXPECT_TRUE(is_main_blkaddr(sbi, slot(&in, i))) << i;
    // One block holds what took four, so three are saved; the plain clusters add nothing.
    EXPECT_EQ(in.i.extra.i_compr_blocks.get(), 3u);
    // inode, one compressed block, three saved, four plus two plain
    EXPECT_EQ(in.i.i_blocks.get(), 1u + 1 + 3 + 6);
    // the compressed block holds the length, then LZ4 data
    uint8_t blk[F2FS_BLKSIZE];
    ASSERT_EQ(dev_read_block(blk, slot(&in, 1)), 0);
    uint32_t clen;
    memcpy(&clen, blk, 4);
    std::string out(16384, '\0');
    // The return value is the number of bytes decoded, which must be the full cluster and not just
    // a success.
    ASSERT_EQ(LZ4_decompress_safe(reinterpret_cast<char *>(blk) + COMPRESS_HEADER_SIZE, out.data(), int(clen), 16384),
              16384);
    EXPECT_EQ(out, data.substr(0, 16384));
}

TEST_F(LoaderVolume, ClustersThatSaveTooLittleStayPlain) {
    open_volume("compress");
    // three random blocks and one of zeros compress to about three blocks:
    // with the header that is four, which saves nothing
    std::string cluster = random_bytes(3 * 4096, 3) + std::string(4096, '\0');
    // Even a minimum of 0 must not store a cluster compressed when no block is gained.
    for (int min_blocks : {0, 1}) {
        compress(2, min_blocks);
        uint32_t ino;
        std::string name = "plain" + std::to_string(min_blocks);
        ASSERT_EQ(load(name, host_file(name, cluster), cluster.size(), &ino), 0);
        f2fs_node in = inode(ino);
        for (uint32_t i = 0; i < 4; i++) EXPECT_TRUE(is_main_blkaddr(sbi, slot(&in, i))) << min_blocks << " " << i;
        EXPECT_EQ(in.i.extra.i_compr_blocks.get(), 0u);
    }
    // a cluster that would save two blocks is kept plain when three are asked
    compress(2, 3);
    // One random block and three of a single letter compress to a little over 4096 bytes, so two
    // blocks are needed and two are saved.
    std::string half = random_bytes(4096, 4) + std::string(3 * 4096, 'q');
    uint32_t ino;
    ASSERT_EQ(load("half", host_file("half", half), half.size(), &ino), 0);
    f2fs_node in = inode(ino);
    EXPECT_TRUE(is_main_blkaddr(sbi, slot(&in, 0)));
    // With the minimum lowered to 2, the same data just qualifies and is stored compressed.
    compress(2, 2);
    ASSERT_EQ(load("half2", host_file("half2", half), half.size(), &ino), 0);
    in = inode(ino);
    EXPECT_EQ(slot(&in, 0), COMPRESS_ADDR);
}

TEST_F(LoaderVolume, UnusableCompressionSettingsAreRefused) {
    open_volume("fresh");  // no compression feature
    compress(2, 1);
    // 20000 bytes is past the inline limit and fills a whole 16384-byte cluster, so the load does
    // reach the compression settings.
    std::string data = std::string(20000, 'a');
    uint32_t ino;
    EXPECT_EQ(load("nofeature", host_file("nofeature", data), data.size(), &ino), F2FS_EINVAL);
}

}  // namespace

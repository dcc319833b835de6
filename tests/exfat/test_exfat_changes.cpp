// The changing half of the exFAT volume code on copies of volumes made by
// Debian's mkfs.exfat (kept in the shared fixture cache): chains growing
// contiguously or through the FAT, across the end of the bitmap, shrinking,
// node writes, and the refusals that must leave the volume as it was (full
// volume, read-only mount, cluster numbers outside the heap).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "exfat.h"
#include "fixture_cache.h"

namespace {

using fixture_cache::quote;
using fixture_cache::run;

// An mkfs.exfat volume, made once per build tree; sector sizes other than
// 512 through a loop device of that logical block size.
std::string formatted(const std::string &name, const std::string &size, const std::string &options,
                      int sector = 512) {
    // The builder works on a temporary path and reports each failed step as false. The name
    // identifies the cached image, so callers that share a name must also share size and options.
    return fixture_cache::build_once("exfat", name, [&](const std::string &tmp) {
        if (run("truncate -s " + size + " " + quote(tmp)) != 0) return false;
        if (sector == 512) return run("mkfs.exfat " + options + " " + quote(tmp) + " >/dev/null 2>&1") == 0;
        std::string loop = fixture_cache::attach_loop(tmp, sector);
        if (loop.empty()) return false;
        bool ok = run("mkfs.exfat " + options + " " + loop + " >/dev/null 2>&1") == 0;
        // The loop device is detached whether or not mkfs worked, so a failed format does not
        // leave it attached.
        fixture_cache::detach_loop(loop, tmp);
        return ok;
    });
}

// A 512-byte cluster holds 16 directory entries of 32 bytes. The slot and offset arithmetic of the
// tests below depends on this size.
std::string small_clusters() { return formatted("c512.img", "4M", "-c 512"); }

// sha256sum prints 64 hex digits followed by the file name; cutting the name off leaves just the
// digest. It covers what has reached the image file, not changes that the mounted volume still
// holds in memory.
std::string file_digest(const std::string &path) {
    std::string out;
    run("sha256sum " + quote(path), &out);
    return out.substr(0, 64);
}

// A private copy of a volume, mounted read-write (or as the options say)
// for the test and unmounted and removed after it.
class ExfatChange : public testing::Test {
protected:
    std::string path;
    exfat_volume v{};
    // Lets umount() be called by a test and again by TearDown without unmounting twice.
    bool mounted = false;

    // Works on a copy, so the cached image stays as it was formatted. The path is stored before
    // the mount is tried: if that fails, TearDown still removes the copy, and mounted stays false
    // so nothing is unmounted.
    void mount(const std::string &image, const char *options = "") {
        path = fixture_cache::copy_of(image, "change");
        ASSERT_EQ(exfat_mount(&v, path.c_str(), options), 0);
        mounted = true;
    }
    void umount() {
        if (mounted) exfat_umount(&v);
        mounted = false;
    }
    void TearDown() override {
        umount();
        if (!path.empty()) unlink(path.c_str());
    }

    uint64_t cs() const { return exfat_cluster_size(&v); }
    // Heap clusters are numbered from 2, so the valid numbers are 2 to count() + 1, and count() +
    // 2 is the first one outside.
    uint32_t count() const { return v.sb->cluster_count.get(); }
    // Looks at the mounted volume's bitmap in memory, where bit 0 stands for cluster 2. Cluster 70
    // is bit 68, which is bit 4 of word 1. The cluster must be at least 2, or the subtraction
    // wraps.
    bool allocated(uint32_t c) const {
        return (v.cmap.chunk[(c - 2) / 64] >> ((c - 2) % 64)) & 1;
    }
    // Changes just the bitmap in memory, behind the allocator's back: no FAT entry is written and
    // the bitmap is not marked dirty. Tests use it to decide which clusters the next allocation
    // can find.
    void set_allocated(uint32_t c, bool used) {
        uint64_t bit = uint64_t(1) << ((c - 2) % 64);
        if (used)
            v.cmap.chunk[(c - 2) / 64] |= bit;
        else
            v.cmap.chunk[(c - 2) / 64] &= ~bit;
    }
    // The FAT entry of cluster c as the disk holds it.
    uint32_t fat(uint32_t c) const {
        // FAT entries are four bytes each and are indexed by the cluster number itself, without
        // subtracting 2. If the FAT began at sector 128 of 512 bytes, the entry of cluster 10
        // would be at 65536 + 40 = 65576.
        uint64_t at = (uint64_t(v.sb->fat_sector_start.get()) << v.sb->sector_bits) + 4 * uint64_t(c);
        std::vector<uint8_t> b = fixture_cache::read_at(path, at, 4);
        return exfat_get_le32(b.data());
    }
    // Writes straight into the image while the volume is mounted, which is how the tests plant
    // broken links.
    void set_fat(uint32_t c, uint32_t value) {
        uint8_t b[4];
        exfat_put_le32(b, value);
        fixture_cache::write_at(path, (uint64_t(v.sb->fat_sector_start.get()) << v.sb->sector_bits) + 4 * uint64_t(c),
                                b, 4);
    }
    // The clusters of a node, in chain order, as the volume code follows them.
    std::vector<uint32_t> chain(exfat_tree_node *node) {
        std::vector<uint32_t> out;
        // Rounds up to whole clusters: 3484 bytes at 512 per cluster give 3995 / 512 = 7. An empty
        // node gives an empty list.
        uint64_t n = (node->size + cs() - 1) / cs();
        for (uint32_t i = 0; i < n; i++) out.push_back(exfat_chain_seek(&v, node, i));
        return out;
    }
    // A short read is reported but does not stop the test; the buffer comes back at full size
    // either way.
    std::vector<uint8_t> read_all(exfat_tree_node *node) {
        std::vector<uint8_t> out(node->size);
        EXPECT_EQ(exfat_node_read(&v, node, out.data(), out.size(), 0), ssize_t(out.size()));
        return out;
    }
    // Unmounts, lets fsck.exfat -n judge the volume, mounts it again.
    void remount() {
        // Node pointers belong to the mount that ends here, so tests release theirs beforehand and
        // look the paths up again afterwards.
        umount();
        std::string out;
        EXPECT_EQ(run("fsck.exfat -n " + quote(path) + " 2>&1", &out), 0) << out;
        ASSERT_EQ(exfat_mount(&v, path.c_str(), ""), 0);
        mounted = true;
    }
    // The caller owns the returned reference and has to drop it. A failed lookup is recorded
    // without ending the test, so callers check for null before using a node whose absence is
    // possible.
    exfat_tree_node *lookup(const std::string &p) {
        exfat_tree_node *node = nullptr;
        EXPECT_EQ(exfat_resolve_path(&v, &node, p.c_str()), 0) << p;
        return node;
    }
    // Where an entry of a directory lies on the device.
    uint64_t device_offset(uint32_t cluster, uint64_t offset) { return exfat_cluster_offset(&v, cluster) + offset % cs(); }
    // Counts at from the first byte of the node's entry set. The result is meaningful only while
    // that byte lies in the same cluster as the first entry, since the next cluster of a directory
    // may be elsewhere.
    uint8_t entry_byte(const exfat_tree_node *node, size_t at) {
        return fixture_cache::read_at(path, device_offset(node->entry_cluster, node->entry_offset) + at, 1)[0];
    }
    // Takes every free cluster except those listed.
    void fill_except(const std::vector<uint32_t> &keep) {
        // Marks the whole heap first and then clears the listed clusters, so a listed cluster ends
        // up free even if it was in use before.
        for (uint32_t c = 2; c < count() + 2; c++) set_allocated(c, true);
        for (uint32_t c : keep) set_allocated(c, false);
    }
};

std::vector<uint32_t> run_of(uint32_t first, uint32_t n) {
    std::vector<uint32_t> out;
    for (uint32_t i = 0; i < n; i++) out.push_back(first + i);
    return out;
}

// The nodes here are zeroed local variables that no directory knows. This exercises allocation and
// chains alone, without any entry set being written.
TEST_F(ExfatChange, ChainsGrowContiguousUntilTheNextClusterIsTaken) {
    mount(small_clusters());
    exfat_tree_node a{}, b{};
    ASSERT_EQ(exfat_resize_node(&v, &a, 1, false), 0);
    uint32_t first = a.start_cluster;
    EXPECT_TRUE(a.flags & EXFAT_ATTRIB_CONTIGUOUS) << "one new cluster: no FAT chain";
    EXPECT_EQ(fat(first), 0u) << "a contiguous node writes no FAT entry";

    ASSERT_EQ(exfat_resize_node(&v, &a, 5 * cs(), false), 0);
    EXPECT_TRUE(a.flags & EXFAT_ATTRIB_CONTIGUOUS) << "the clusters after it were free";
    EXPECT_EQ(chain(&a), run_of(first, 5));
    for (uint32_t c : run_of(first, 5)) EXPECT_TRUE(allocated(c)) << c;
    for (uint32_t c : run_of(first, 5)) EXPECT_EQ(fat(c), 0u) << c;

    // The second node takes the cluster directly after the first node's five, so the first can no
    // longer grow in one piece.
    ASSERT_EQ(exfat_resize_node(&v, &b, cs(), false), 0);
    EXPECT_EQ(b.start_cluster, first + 5);
    // 7 * 512 - 100 = 3484 bytes still need seven clusters, so two more are taken from behind the
    // blocker.
    ASSERT_EQ(exfat_resize_node(&v, &a, 7 * cs() - 100, false), 0);
    EXPECT_FALSE(a.flags & EXFAT_ATTRIB_CONTIGUOUS) << "the next cluster was taken: a FAT chain";
    EXPECT_TRUE(a.flags & EXFAT_ATTRIB_DIRTY);
    std::vector<uint32_t> expected = run_of(first, 5);
    expected.push_back(first + 6);
    expected.push_back(first + 7);
    EXPECT_EQ(chain(&a), expected);
    // The first five clusters had no FAT entries while the node was contiguous. Turning it into a
    // chain has to link those as well as the new ones, or a walk from the start would stop at a
    // zero entry.
    for (size_t i = 0; i + 1 < expected.size(); i++) EXPECT_EQ(fat(expected[i]), expected[i + 1]) << i;
    EXPECT_EQ(fat(expected.back()), EXFAT_CLUSTER_END);
    EXPECT_EQ(a.size, 7 * cs() - 100);
}

TEST_F(ExfatChange, GrowingWrapsPastTheEndOfTheBitmap) {
    mount(small_clusters());
    // The highest cluster of the heap has nothing after it, so a search continuing from there can
    // find cluster 10 only by starting again at the front of the bitmap.
    uint32_t last = count() + 1, early = 10;
    fill_except({last});
    exfat_tree_node node{};
    ASSERT_EQ(exfat_resize_node(&v, &node, cs(), false), 0);
    EXPECT_EQ(node.start_cluster, last);
    set_allocated(early, false);
    ASSERT_EQ(exfat_resize_node(&v, &node, 2 * cs(), false), 0);
    // The chain runs backwards on the disk, from the last cluster to cluster 10, so it has to be
    // linked through the FAT.
    EXPECT_EQ(chain(&node), (std::vector<uint32_t>{last, early}));
    EXPECT_EQ(fat(last), early);
    EXPECT_EQ(fat(early), EXFAT_CLUSTER_END);
}

TEST_F(ExfatChange, ShrinkingFreesTheTail) {
    struct Case {
        const char *what;
        bool fragmented;
        uint32_t clusters_after;
    } cases[] = {
        {"contiguous to two", false, 2},
        {"contiguous to none", false, 0},
        {"FAT chain to two", true, 2},
        {"FAT chain to one", true, 1},
        {"FAT chain to none", true, 0},
    };
    // All cases share one mount, so each has to give back everything it took for the final count
    // to match.
    mount(small_clusters());
    uint32_t free_before = exfat_free_cluster_total(&v);
    for (const Case &c : cases) {
        exfat_tree_node node{}, blocker{};
        ASSERT_EQ(exfat_resize_node(&v, &node, 2 * cs(), false), 0) << c.what;
        // The blocker sits right behind the first two clusters, so growing to five is forced into
        // a FAT chain. Without it the five clusters are contiguous.
        if (c.fragmented) { ASSERT_EQ(exfat_resize_node(&v, &blocker, cs(), false), 0) << c.what; }
        ASSERT_EQ(exfat_resize_node(&v, &node, 5 * cs(), false), 0) << c.what;
        std::vector<uint32_t> before = chain(&node);
        // Checks the setup: a case that did not get the intended layout would test the wrong way
        // of shrinking.
        ASSERT_EQ(bool(node.flags & EXFAT_ATTRIB_CONTIGUOUS), !c.fragmented) << c.what;

        ASSERT_EQ(exfat_resize_node(&v, &node, c.clusters_after * cs(), false), 0) << c.what;
        // Clusters before the cut must stay allocated and those from the cut on must be free. For
        // a cut to two, indexes 0 and 1 stay and 2 to 4 go.
        for (size_t i = 0; i < before.size(); i++)
            EXPECT_EQ(allocated(before[i]), i < c.clusters_after) << c.what << " cluster " << before[i];
        if (c.clusters_after == 0) {
            EXPECT_EQ(node.start_cluster, 0u) << c.what;
        } else {
            EXPECT_EQ(chain(&node), std::vector<uint32_t>(before.begin(), before.begin() + c.clusters_after)) << c.what;
            // The new last cluster still linked to a freed one before the shrink. Without an end
            // mark the chain would run on into clusters that another file may get.
            if (c.fragmented) { EXPECT_EQ(fat(before[c.clusters_after - 1]), EXFAT_CLUSTER_END) << c.what; }
        }
        // A contiguous node has no FAT entries to clear, so only the chained cases check that the
        // freed ones were zeroed.
        if (c.fragmented) {
            for (size_t i = c.clusters_after; i < before.size(); i++) EXPECT_EQ(fat(before[i]), 0u) << c.what;
        }
        // Releases what the case left behind, so that the next one starts from the same bitmap.
        if (node.start_cluster) { ASSERT_EQ(exfat_resize_node(&v, &node, 0, false), 0); }
        if (blocker.start_cluster) { ASSERT_EQ(exfat_resize_node(&v, &blocker, 0, false), 0); }
    }
    EXPECT_EQ(exfat_free_cluster_total(&v), free_before);
}

TEST_F(ExfatChange, WritesCrossClustersAndZeroTheGap) {
    mount(small_clusters());
    exfat_tree_node a{}, b{};
    std::vector<uint8_t> expected_a, expected_b;
    // Interleaved appends make both chains FAT chains; odd sizes cross
    // cluster boundaries at every offset.
    for (int round = 0; round < 6; round++) {
        // The pieces grow from 777 to 2282 bytes, 9177 in all, and the pattern differs from round
        // to round, so swapped or misplaced pieces show up in the comparison. The second node gets
        // half of each piece.
        std::vector<uint8_t> piece(777 + round * 301);
        for (size_t i = 0; i < piece.size(); i++) piece[i] = uint8_t(round * 37 + i);
        ASSERT_EQ(exfat_node_write(&v, &a, piece.data(), piece.size(), a.size), ssize_t(piece.size()));
        expected_a.insert(expected_a.end(), piece.begin(), piece.end());
        ASSERT_EQ(exfat_node_write(&v, &b, piece.data(), piece.size() / 2, b.size), ssize_t(piece.size() / 2));
        expected_b.insert(expected_b.end(), piece.begin(), piece.begin() + piece.size() / 2);
    }
    EXPECT_FALSE(a.flags & EXFAT_ATTRIB_CONTIGUOUS);
    EXPECT_FALSE(b.flags & EXFAT_ATTRIB_CONTIGUOUS);
    // An overwrite in the middle, and a write past the end whose gap reads
    // as zeros even though the clusters held other bytes before.
    const uint8_t middle[] = "overwritten across a boundary";
    // The text is 30 bytes with its terminating zero. At offset 1020, four bytes land before the
    // cluster boundary at 1024 and 26 after it.
    ASSERT_EQ(exfat_node_write(&v, &a, middle, sizeof middle, 1020), ssize_t(sizeof middle));
    memcpy(expected_a.data() + 1020, middle, sizeof middle);
    // Writing four clusters of 0xEE and giving them up leaves free clusters that do not hold
    // zeros. A gap that was merely allocated and not cleared could then show these bytes.
    std::vector<uint8_t> stale(cs() * 4, 0xEE);
    exfat_tree_node scratch{};
    ASSERT_EQ(exfat_node_write(&v, &scratch, stale.data(), stale.size(), 0), ssize_t(stale.size()));
    ASSERT_EQ(exfat_resize_node(&v, &scratch, 0, false), 0);
    // The node ends at 9177, so this is 9177 + 1536 + 5 = 10718. The gap covers the rest of the
    // old last cluster, two whole clusters and the front of the one being written.
    uint64_t far = a.size + 3 * cs() + 5;
    ASSERT_EQ(exfat_node_write(&v, &a, middle, 4, far), 4);
    expected_a.resize(far, 0);
    expected_a.insert(expected_a.end(), middle, middle + 4);
    EXPECT_EQ(read_all(&a), expected_a);
    EXPECT_EQ(read_all(&b), expected_b);
    // Writing nothing succeeds and returns 0.
    EXPECT_EQ(exfat_node_write(&v, &a, middle, 0, a.size), 0);
}

// Linux's driver takes the bytes after a file's end, up to the end of
// their sector, for zeros when it makes the file longer: every change of a
// size leaves zeros there, whatever the cluster or the longer file held.
TEST_F(ExfatChange, BytesAfterTheEndAreZeroToTheirSector) {
    mount(formatted("c4k.img", "8M", ""));
    uint64_t sector = exfat_sector_size(&v);
    // The sector has to be smaller than the cluster; otherwise the end of the sector and the end
    // of the cluster would be the same place and the cases would not tell them apart.
    ASSERT_LT(sector, cs());
    // stale bytes in the clusters the file will get
    exfat_tree_node scratch{}, node{};
    std::vector<uint8_t> stale(8 * cs(), 0xEE);
    ASSERT_EQ(exfat_node_write(&v, &scratch, stale.data(), stale.size(), 0), ssize_t(stale.size()));
    ASSERT_EQ(exfat_resize_node(&v, &scratch, 0, false), 0);
    // The cases run in order on one node, each starting from the size the last one left. A write
    // case appends the difference, so its size must be larger than the current one.
    struct Case {
        const char *what;
        bool write;
        uint64_t size;
    } cases[] = {
        {"a write ending inside a sector", true, 700},
        {"a write into a new cluster", true, cs() + 100},
        {"a shrink", false, 300},
        {"a grow", false, 2 * cs() + 5},
    };
    std::vector<uint8_t> data(3 * cs(), 0x11);
    for (const Case &c : cases) {
        if (c.write)
            ASSERT_EQ(exfat_node_write(&v, &node, data.data(), c.size - node.size, node.size), ssize_t(c.size - node.size));
        else
            ASSERT_EQ(exfat_resize_node(&v, &node, c.size, true), 0);
        // No size in the table is a multiple of the cluster size, so the byte after the end always
        // lies in the node's own last cluster.
        uint32_t cluster = exfat_chain_seek(&v, &node, uint32_t(c.size / cs()));
        // With 512-byte sectors, size 700 uses 188 bytes of its last sector, so the following 324
        // must be zero.
        uint64_t tail = sector - c.size % sector;
        // Reads the image directly, because a read through the node would stop at its size and not
        // show these bytes.
        std::vector<uint8_t> after = fixture_cache::read_at(path, device_offset(cluster, c.size), tail);
        EXPECT_EQ(after, std::vector<uint8_t>(tail, 0)) << c.what;
    }
}

TEST_F(ExfatChange, FullVolumeRefusesUnchanged) {
    mount(small_clusters());
    exfat_tree_node node{};
    ASSERT_EQ(exfat_resize_node(&v, &node, 3 * cs(), false), 0);
    uint32_t start = node.start_cluster;
    // Two free clusters left, neither next to the node.
    fill_except({start + 5, start + 9});
    for (uint32_t c : chain(&node)) set_allocated(c, true);
    // The bitmap is kept in 64-bit words, so the number of clusters is rounded up to whole words.
    std::vector<uint64_t> bitmap(v.cmap.chunk, v.cmap.chunk + (count() + 63) / 64);
    exfat_tree_node before = node;
    std::string disk = file_digest(path);

    std::vector<uint8_t> data(3 * cs(), 0x5A);
    // The node fills its three clusters exactly, so three more are needed and two are free. The
    // shortage has to be noticed before the first cluster is taken, or the comparisons below would
    // find traces of a half-done growth.
    EXPECT_EQ(exfat_node_write(&v, &node, data.data(), data.size(), node.size), -ENOSPC);
    EXPECT_EQ(exfat_resize_node(&v, &node, 6 * cs(), true), -ENOSPC);
    // More clusters than the whole heap has, whatever the bitmap says.
    EXPECT_EQ(exfat_resize_node(&v, &node, uint64_t(count() + 1) * cs(), false), -ENOSPC);
    // Offset plus length does not fit in 64 bits here. The refusal has its own error, because a
    // wrapped sum would look like a small, valid size.
    EXPECT_EQ(exfat_node_write(&v, &node, data.data(), 1, UINT64_MAX), -EFBIG);
    EXPECT_EQ(memcmp(&before, &node, sizeof node), 0) << "the node changed";
    EXPECT_EQ(std::vector<uint64_t>(v.cmap.chunk, v.cmap.chunk + bitmap.size()), bitmap) << "the bitmap changed";
    EXPECT_EQ(file_digest(path), disk) << "the disk changed";

    // What fits still goes in.
    ASSERT_EQ(exfat_node_write(&v, &node, data.data(), 2 * cs(), node.size), ssize_t(2 * cs()));
    // The two free clusters are not adjacent to the node, so this success also turns a contiguous
    // node into a FAT chain.
    EXPECT_EQ(chain(&node), (std::vector<uint32_t>{start, start + 1, start + 2, start + 5, start + 9}));
    EXPECT_EQ(exfat_free_cluster_total(&v), 0u);
}

TEST_F(ExfatChange, ReadOnlyMountRefusesEveryChange) {
    mount(small_clusters(), "ro");
    // Taken after the mount and compared after the unmount, so neither the refused calls nor the
    // unmount itself may write to the image.
    std::string disk = file_digest(path);
    exfat_tree_node node{};
    uint8_t byte = 1;
    EXPECT_EQ(exfat_resize_node(&v, &node, cs(), false), -EROFS);
    EXPECT_EQ(exfat_node_write(&v, &node, &byte, 1, 0), -EROFS);
    EXPECT_EQ(node.start_cluster, 0u);
    EXPECT_FALSE(v.cmap.dirty);
    umount();
    EXPECT_EQ(file_digest(path), disk);
}

TEST_F(ExfatChange, ClustersOutsideTheHeapAreNeverUsed) {
    mount(small_clusters());
    std::vector<uint8_t> data(3 * cs(), 0x77);
    std::vector<uint8_t> back(3 * cs());
    // A start cluster past the heap, as a damaged entry could give.
    exfat_tree_node outside{};
    // The remembered position is set along with the start, so the bad number is met whichever of
    // the two the code begins from. The contiguous flag keeps the FAT out of it: the cluster
    // number itself has to be checked.
    outside.start_cluster = outside.fptr_cluster = count() + 2;
    outside.size = cs();
    outside.flags = EXFAT_ATTRIB_CONTIGUOUS;
    std::string disk = file_digest(path);
    EXPECT_EQ(exfat_node_write(&v, &outside, data.data(), 10, 0), -EIO);
    // Freeing is refused too; clearing the bit of such a cluster would reach beyond the clusters
    // of the heap.
    EXPECT_EQ(exfat_resize_node(&v, &outside, 0, false), -EIO);
    EXPECT_EQ(exfat_resize_node(&v, &outside, 2 * cs(), false), -EIO);
    // A size no chain of this heap can have.
    outside.size = uint64_t(count() + 1) * cs();
    EXPECT_EQ(exfat_resize_node(&v, &outside, 0, false), -EIO);
    EXPECT_EQ(file_digest(path), disk);

    // A FAT chain whose second link points past the heap.
    exfat_tree_node node{}, blocker{};
    ASSERT_EQ(exfat_resize_node(&v, &node, cs(), false), 0);
    // Separates the node's first cluster from the ones it gets next, so its three clusters are
    // linked through the FAT.
    ASSERT_EQ(exfat_resize_node(&v, &blocker, cs(), false), 0);
    ASSERT_EQ(exfat_resize_node(&v, &node, 3 * cs(), true), 0);  // erased: every byte is valid data
    std::vector<uint32_t> clusters = chain(&node);
    set_fat(clusters[1], count() + 7);
    // Following the chain may have left the remembered position beyond the damaged link. Going
    // back to the start makes the next access walk over it.
    node.fptr_index = 0;
    node.fptr_cluster = node.start_cluster;
    EXPECT_EQ(exfat_node_write(&v, &node, data.data(), data.size(), 0), -EIO);
    // Reading reports the broken chain as -1, unlike writing and resizing, which return -EIO.
    EXPECT_EQ(exfat_node_read(&v, &node, back.data(), back.size(), 0), -1);
    EXPECT_EQ(exfat_resize_node(&v, &node, 4 * cs(), false), -EIO);
    EXPECT_EQ(exfat_resize_node(&v, &node, 0, false), -EIO);
    // A refused truncation must not free the clusters in front of the break either.
    EXPECT_TRUE(allocated(clusters[0]) && allocated(clusters[1]) && allocated(clusters[2]));
}

// Plain ASCII letters make one byte equal one UTF-16 unit, so the string length is the name length
// in units.
std::string name_of_units(size_t units, char fill = 'n') { return std::string(units, fill); }

// A set has two entries plus one for each started group of 15 units: 16 units give 2 + 2 = 4, and
// 255 give 2 + 17 = 19.
TEST_F(ExfatChange, NamesTakeOneEntryPerFifteenUnits) {
    struct Case {
        size_t units;
        int result;
        int entries;  // of the whole set
    } cases[] = {
        {1, 0, 3}, {15, 0, 3}, {16, 0, 4}, {30, 0, 4}, {31, 0, 5}, {255, 0, 19}, {256, -ENAMETOOLONG, 0},
    };
    mount(small_clusters());
    ASSERT_EQ(exfat_make_dir(&v, "/names"), 0);
    char fill = 'a';
    for (const Case &c : cases) {
        // Each case gets its own letter, and the letter advances for the refused name too. The
        // loop after the remount starts at 'a' again and so rebuilds the same names.
        std::string path = "/names/" + name_of_units(c.units, fill++);
        EXPECT_EQ(exfat_make_file(&v, path.c_str()), c.result) << c.units;
        if (c.result) continue;
        exfat_tree_node *node = lookup(path);
        ASSERT_NE(node, nullptr);
        // Byte 1 of the first entry counts the entries that follow it, so the whole set is one
        // more.
        EXPECT_EQ(entry_byte(node, 1) + 1, c.entries) << c.units << " units";
        exfat_node_unref(&v, node);
    }
    remount();
    fill = 'a';
    for (const Case &c : cases) {
        exfat_tree_node *node = nullptr;
        std::string path = "/names/" + name_of_units(c.units, fill++);
        // Looking up the name that was too long to create reports that it does not exist, not that
        // it is too long.
        EXPECT_EQ(exfat_resolve_path(&v, &node, path.c_str()), c.result ? -ENOENT : 0) << c.units;
        if (node) exfat_node_unref(&v, node);
    }
}

// 512-byte clusters hold 16 entries: with 15-unit names (three entries a
// set) the sixth set of a directory starts in its first cluster and ends in
// the second, the eleventh crosses into the third.
TEST_F(ExfatChange, EntrySetsAcrossClusterBoundaries) {
    mount(small_clusters());
    ASSERT_EQ(exfat_make_dir(&v, "/d"), 0);
    // Names 0 to 9 have 14 units; 10 and 11 become "0!" and "1!" at the end and have 15. Both
    // lengths fit in one name entry, so each set takes three slots.
    auto name = [](int i) { return "/d/crossing set " + std::to_string(i % 10) + std::string(i < 10 ? "" : "!"); };
    for (int i = 0; i < 12; i++) ASSERT_EQ(exfat_make_file(&v, name(i).c_str()), 0) << i;
    exfat_tree_node *crossing = lookup(name(5));
    // Five sets take slots 0 to 14, so this one begins in slot 15 at byte 480, and its other two
    // entries lie in the second cluster.
    ASSERT_EQ(crossing->entry_offset, 15 * 32u);
    const char data[] = "the stream extension lies in the next cluster";
    ASSERT_EQ(exfat_node_write(&v, crossing, data, sizeof data, 0), ssize_t(sizeof data));
    struct timespec times[2] = {{1600000000, 0}, {1700000001, 0}};
    ASSERT_EQ(exfat_set_times(&v, crossing, times), 0);
    ASSERT_EQ(exfat_sync_node(&v, crossing), 0);
    exfat_node_unref(&v, crossing);
    // The new name has 22 units and needs two name entries, four in all, so the three old slots
    // are too few.
    ASSERT_EQ(exfat_move_node(&v, name(5).c_str(), "/d/renamed after crossing"), 0);
    exfat_tree_node *third = lookup(name(10));
    // Slots 30 and 31 end the second cluster and slot 32 begins the third.
    ASSERT_EQ(third->entry_offset, 30 * 32u);
    // Removing takes the entry set out of the directory while the node is still referenced. The
    // node is released after the reference is gone, in the same order as in the other removing
    // tests.
    ASSERT_EQ(exfat_remove_file(&v, third), 0);
    exfat_node_unref(&v, third);
    ASSERT_EQ(exfat_release_node(&v, third), 0);
    remount();

    // Found under a name in capitals, because lookups ignore case.
    exfat_tree_node *moved = lookup("/d/RENAMED AFTER CROSSING");
    ASSERT_NE(moved, nullptr);
    EXPECT_EQ(moved->atime, 1600000000);
    EXPECT_EQ(moved->mtime, 1700000001);
    char back[sizeof data];
    EXPECT_EQ(exfat_node_read(&v, moved, back, sizeof back, 0), ssize_t(sizeof back));
    EXPECT_EQ(memcmp(back, data, sizeof data), 0);
    exfat_node_unref(&v, moved);
    exfat_tree_node *gone = nullptr;
    EXPECT_EQ(exfat_resolve_path(&v, &gone, name(10).c_str()), -ENOENT);
    EXPECT_EQ(exfat_resolve_path(&v, &gone, name(5).c_str()), -ENOENT);
    // The neighbours of the moved set (4 and 6) and of the removed one (9 and 11) must have
    // survived, as must the first.
    for (int i : {0, 4, 6, 9, 11}) {
        exfat_tree_node *node = lookup(name(i));
        if (node) exfat_node_unref(&v, node);
    }
}

// The sixth set of 15-unit names starts in the last slot of the first
// cluster of a FAT-chained directory; once that cluster's FAT entry names no
// cluster of the heap, no change of the set is written anywhere.
TEST_F(ExfatChange, SetAcrossABrokenDirectoryChainIsNotChanged) {
    mount(small_clusters());
    ASSERT_EQ(exfat_make_dir(&v, "/d"), 0);
    exfat_tree_node blocker{};  // takes the cluster after the directory's
    ASSERT_EQ(exfat_resize_node(&v, &blocker, cs(), true), 0);
    auto name = [](int i) { return "/d/crossing set " + std::to_string(i); };
    for (int i = 0; i < 6; i++) ASSERT_EQ(exfat_make_file(&v, name(i).c_str()), 0) << i;
    exfat_tree_node *crossing = lookup(name(5));
    ASSERT_EQ(crossing->entry_offset, 15 * 32u);
    // Borrowed from the child without a reference of its own, so it is used only while crossing is
    // held.
    exfat_tree_node *dir = crossing->parent;
    ASSERT_FALSE(dir->flags & EXFAT_ATTRIB_CONTIGUOUS);
    uint32_t link = fat(dir->start_cluster);
    struct timespec times[2] = {{1600000000, 0}, {1700000000, 0}};
    // Two numbers below the heap, the first one past it, the bad-cluster mark and the end mark:
    // none leads to a second cluster, though the set needs one.
    for (uint32_t broken : {0u, 1u, count() + 2, EXFAT_CLUSTER_BAD, EXFAT_CLUSTER_END}) {
        set_fat(dir->start_cluster, broken);
        std::string disk = file_digest(path);
        // Setting times changes the node in memory and succeeds; the broken link is met when the
        // node is written back.
        ASSERT_EQ(exfat_set_times(&v, crossing, times), 0);
        EXPECT_EQ(exfat_sync_node(&v, crossing), -EIO) << broken;
        // The new times cannot be written while the link is broken, so the dirty mark is dropped
        // by hand before the other changes are tried.
        crossing->flags &= ~EXFAT_ATTRIB_DIRTY;
        EXPECT_EQ(exfat_move_node(&v, name(5).c_str(), "/renamed"), -EIO) << broken;
        EXPECT_EQ(exfat_move_node(&v, name(5).c_str(), "/d/renamed in place"), -EIO) << broken;
        EXPECT_EQ(exfat_remove_file(&v, crossing), -EIO) << broken;
        EXPECT_EQ(file_digest(path), disk) << broken;
    }
    // The true link has to be back before the remount, whose fsck would otherwise report the
    // damaged directory.
    set_fat(dir->start_cluster, link);
    exfat_node_unref(&v, crossing);
    remount();
    for (int i = 0; i < 6; i++) {
        exfat_tree_node *node = lookup(name(i));
        if (node) exfat_node_unref(&v, node);
    }
}

// A new node's timestamps all say when it was made: the access time too.
TEST_F(ExfatChange, NewNodesAreAccessedWhenTheyAreMade) {
    mount(small_clusters());
    ASSERT_EQ(exfat_make_file(&v, "/file"), 0);
    ASSERT_EQ(exfat_make_dir(&v, "/dir"), 0);
    for (const char *p : {"/file", "/dir"}) {
        exfat_tree_node *node = lookup(p);
        ASSERT_NE(node, nullptr);
        std::vector<uint8_t> e = fixture_cache::read_at(path, device_offset(node->entry_cluster, node->entry_offset), 32);
        // In the first entry, dates follow their times: modify time at byte 12 and date at 14,
        // access time at 16 and date at 18. The creation date is at 10.
        uint16_t created_date = exfat_get_le16(&e[10]), modified_date = exfat_get_le16(&e[14]);
        uint16_t accessed_time = exfat_get_le16(&e[16]), accessed_date = exfat_get_le16(&e[18]);
        EXPECT_NE(created_date, 0) << p;
        EXPECT_EQ(modified_date, created_date) << p;
        EXPECT_EQ(accessed_date, modified_date) << p;
        EXPECT_EQ(accessed_time, exfat_get_le16(&e[12])) << p << ": access and modify time";
        // The entry has a finer part for the modify time, at byte 21, but none for the access
        // time, hence the 0. The two results may therefore differ although both stamps were made
        // together.
        EXPECT_EQ(node->atime, exfat_time_to_unix(accessed_date, accessed_time, 0)) << p;
        EXPECT_EQ(node->mtime, exfat_time_to_unix(modified_date, exfat_get_le16(&e[12]), e[21])) << p;
        exfat_node_unref(&v, node);
    }
}

TEST_F(ExfatChange, SlotsSkippedForATwoClusterSetAreNoEndMarkers) {
    mount(small_clusters());
    ASSERT_EQ(exfat_make_dir(&v, "/d"), 0);
    // 3 + 3 + 3 + 5 entries: slots 0-13 of the first cluster.
    for (const char *p : {"/d/a", "/d/b", "/d/c"}) ASSERT_EQ(exfat_make_file(&v, p), 0);
    // 40 units need three name entries, so this set has five.
    ASSERT_EQ(exfat_make_file(&v, ("/d/" + name_of_units(40, 'e')).c_str()), 0);
    // 19 entries from slot 14 would touch three clusters: the set goes to
    // the start of the second, and slots 14 and 15 become deleted entries.
    std::string longest = "/d/" + name_of_units(255, 'z');
    ASSERT_EQ(exfat_make_file(&v, longest.c_str()), 0);
    exfat_tree_node *node = lookup(longest);
    EXPECT_EQ(node->entry_offset, cs());
    exfat_tree_node *dir = node->parent;
    exfat_node_unref(&v, node);
    uint32_t first = dir->start_cluster;
    // A type byte of 0 marks the end of a directory, so zeros left in these slots would hide the
    // long name's set from a reader. 0x05 is the file entry type 0x85 without its in-use bit.
    for (uint64_t slot : {14, 15})
        EXPECT_EQ(fixture_cache::read_at(path, device_offset(first, slot * 32), 1)[0], 0x05) << slot;
    remount();
    node = lookup(longest);
    ASSERT_NE(node, nullptr);
    exfat_node_unref(&v, node);
}

TEST_F(ExfatChange, DirectoryShrinksWhenItsLastSetGoes) {
    mount(small_clusters());
    ASSERT_EQ(exfat_make_dir(&v, "/d"), 0);
    for (int i = 0; i < 6; i++) ASSERT_EQ(exfat_make_file(&v, ("/d/f" + std::to_string(i)).c_str()), 0);
    exfat_tree_node *dir = lookup("/d");
    // Five sets of three fill slots 0 to 14; the sixth takes slots 15 to 17 and so needs a second
    // cluster.
    ASSERT_EQ(dir->size, 2 * cs()) << "the sixth set starts the second cluster";
    // Removing f2 leaves a hole in front of sets still in use, so the size stays. Once f5 is gone
    // nothing in use remains in the second cluster, and the directory gives it up.
    for (int i : {2, 5}) {
        exfat_tree_node *node = lookup("/d/f" + std::to_string(i));
        ASSERT_EQ(exfat_remove_file(&v, node), 0);
        exfat_node_unref(&v, node);
        ASSERT_EQ(exfat_release_node(&v, node), 0);
        EXPECT_EQ(dir->size, i == 2 ? 2 * cs() : cs()) << "after removing f" << i;
    }
    // Compared again after the remount, which shows that the freed cluster also reached the bitmap
    // on the disk.
    uint32_t free_now = exfat_free_cluster_total(&v);
    exfat_node_unref(&v, dir);
    remount();
    EXPECT_EQ(exfat_free_cluster_total(&v), free_now);
    for (int i : {0, 1, 3, 4}) {
        exfat_tree_node *node = lookup("/d/f" + std::to_string(i));
        if (node) exfat_node_unref(&v, node);
    }
}

// The root's label entry may lie behind every file entry set (another
// system wrote it there): removing the sets in front keeps its cluster.
TEST_F(ExfatChange, RootKeepsTheClusterOfALabelBehindItsSets) {
    mount(small_clusters());
    // label, bitmap, up-case, then 3 + 3 + 3 + 4 entries fill the first cluster
    for (const char *p : {"/a", "/b", "/c"}) ASSERT_EQ(exfat_make_file(&v, p), 0);
    ASSERT_EQ(exfat_make_file(&v, ("/" + name_of_units(20, 'd')).c_str()), 0);
    ASSERT_EQ(exfat_make_file(&v, "/e"), 0);
    ASSERT_EQ(v.root->size, 2 * cs());
    uint32_t cluster;
    uint64_t offset;
    // With the first cluster full and /e in three slots of the second, the next free slot is at
    // 512 + 96 = 608.
    ASSERT_EQ(exfat_find_free_slots(&v, v.root, &cluster, &offset, 1), 0);
    ASSERT_EQ(offset, cs() + 3 * 32);
    exfat_entry_label label{};
    label.type = EXFAT_ENTRY_LABEL;
    label.length = 4;
    for (int i = 0; i < 4; i++) label.name[i].set(uint16_t("LAST"[i]));
    fixture_cache::write_at(path, device_offset(cluster, offset), &label, sizeof label);
    // The label type 0x83 without its in-use bit: this retires the original label in slot 0, so
    // that the one written behind the sets is the only one left.
    const uint8_t unused = 0x03;
    fixture_cache::write_at(path, device_offset(v.root->start_cluster, 0), &unused, 1);
    remount();
    EXPECT_STREQ(exfat_volume_label(&v), "LAST");

    exfat_tree_node *e = lookup("/e");
    ASSERT_EQ(exfat_remove_file(&v, e), 0);
    exfat_node_unref(&v, e);
    ASSERT_EQ(exfat_release_node(&v, e), 0);
    // The second cluster now holds nothing but the label. Cutting it off because the last file set
    // is gone would lose the label.
    EXPECT_EQ(v.root->size, 2 * cs());
    remount();
    EXPECT_STREQ(exfat_volume_label(&v), "LAST");
    // Ä takes two bytes in UTF-8 but one unit on the disk, so the label has to survive the
    // conversion both ways.
    ASSERT_EQ(exfat_write_label(&v, "Änderung"), 0);
    remount();
    EXPECT_STREQ(exfat_volume_label(&v), "Änderung");
}

// A directory read that meets a broken set after good ones takes those
// back: the directory is left with no children, and a second read (which
// fails the same way) adds none either.
TEST_F(ExfatChange, FailedDirectoryReadKeepsNoChildren) {
    mount(small_clusters());
    ASSERT_EQ(exfat_make_dir(&v, "/d"), 0);
    for (const char *p : {"/d/first", "/d/second", "/d/broken"}) ASSERT_EQ(exfat_make_file(&v, p), 0);
    exfat_tree_node *broken = lookup("/d/broken");
    uint64_t at = device_offset(broken->entry_cluster, broken->entry_offset);
    exfat_node_unref(&v, broken);
    // Makes the volume forget the directory's children, and has fsck check it before the damage is
    // done. The next lookup below /d must then read the broken set from the disk.
    remount();
    std::vector<uint8_t> set = fixture_cache::read_at(path, at, 3 * 32);
    set[2 * 32 + 2] ^= 0x01;  // a name unit: the checksum no longer matches
    fixture_cache::write_at(path, at, set.data(), set.size());
    // Finding /d itself reads only the root, so this works although the contents of /d are
    // damaged.
    exfat_tree_node *dir = lookup("/d");
    ASSERT_NE(dir, nullptr);
    for (int attempt = 0; attempt < 2; attempt++) {
        exfat_tree_node *node = nullptr;
        // The wanted file is intact, but the directory is read as a whole, so one broken set fails
        // the lookup.
        EXPECT_EQ(exfat_resolve_path(&v, &node, "/d/first"), -EIO) << attempt;
        EXPECT_EQ(dir->child, nullptr) << attempt;
        // Were the directory marked as read, the second attempt would find an empty list and
        // report a missing file instead of the error.
        EXPECT_FALSE(dir->flags & EXFAT_ATTRIB_CACHED) << attempt;
    }
    exfat_node_unref(&v, dir);
}

TEST_F(ExfatChange, SetChangedOnTheDiskIsNotModified) {
    mount(small_clusters());
    // The name has 23 units and needs two name entries, so the set read below has four entries.
    ASSERT_EQ(exfat_make_file(&v, "/victim of a stray write"), 0);
    exfat_tree_node *node = lookup("/victim of a stray write");
    uint64_t at = device_offset(node->entry_cluster, node->entry_offset);
    // A byte of the name entry changes behind the volume code's back.
    std::vector<uint8_t> set = fixture_cache::read_at(path, at, 4 * 32);
    // Byte 4 of the first name entry belongs to the second unit of the name, so the set no longer
    // matches its checksum.
    set[2 * 32 + 4] ^= 0x01;
    fixture_cache::write_at(path, at, set.data(), set.size());
    struct timespec times[2] = {{1, 0}, {2, 0}};
    ASSERT_EQ(exfat_set_times(&v, node, times), 0);
    EXPECT_EQ(exfat_sync_node(&v, node), -EIO);
    EXPECT_EQ(exfat_move_node(&v, "/victim of a stray write", "/elsewhere"), -EIO);
    EXPECT_EQ(exfat_remove_file(&v, node), -EIO);
    // The damaged set must be left exactly as it is. Rewriting it would give the altered name a
    // valid checksum and hide the damage.
    EXPECT_EQ(fixture_cache::read_at(path, at, 4 * 32), set);
    node->flags &= ~EXFAT_ATTRIB_DIRTY;  // the change cannot be written; let it go
    exfat_node_unref(&v, node);
}

TEST_F(ExfatChange, ReadOnlyMountRefusesTreeChanges) {
    mount(small_clusters(), "ro");
    std::string disk = file_digest(path);
    struct timespec times[2] = {{1, 0}, {2, 0}};
    EXPECT_EQ(exfat_make_file(&v, "/new"), -EROFS);
    EXPECT_EQ(exfat_make_dir(&v, "/new"), -EROFS);
    // Neither path exists on this fresh volume, so the answer shows that the read-only check comes
    // before the lookup.
    EXPECT_EQ(exfat_move_node(&v, "/a", "/b"), -EROFS);
    EXPECT_EQ(exfat_write_label(&v, "RO"), -EROFS);
    EXPECT_EQ(exfat_set_times(&v, v.root, times), -EROFS);
    // On a writable mount the root is refused with -EBUSY; here the read-only refusal comes first.
    EXPECT_EQ(exfat_remove_dir(&v, v.root), -EROFS);
    EXPECT_EQ(exfat_remove_file(&v, v.root), -EROFS);
    umount();
    EXPECT_EQ(file_digest(path), disk);
}

TEST_F(ExfatChange, RootIsNeitherRemovedNorMoved) {
    mount(small_clusters());
    EXPECT_EQ(exfat_remove_dir(&v, v.root), -EBUSY);
    EXPECT_EQ(exfat_move_node(&v, "/", "/elsewhere"), -EBUSY);
    EXPECT_EQ(exfat_make_dir(&v, "/d"), 0);
    // Moving a directory below itself would cut it off from the root and leave it as its own
    // ancestor.
    EXPECT_EQ(exfat_move_node(&v, "/d", "/d/below"), -EINVAL);
    remount();
}

}  // namespace

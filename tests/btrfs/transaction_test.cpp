// Copy-on-write, root items and transactions on scratch copies of real
// filesystems: what is copied and what is not, which trees may be created,
// root items old and new, and the refusals of transaction start and commit.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/endian.h"
#include "base/err-ptr.h"
#include "kernel-shared/accessors.h"
#include "kernel-shared/ctree-cow.h"
#include "kernel-shared/ctree-items.h"
#include "kernel-shared/ctree-search.h"
#include "kernel-shared/ctree.h"
#include "kernel-shared/delayed-ref.h"
#include "kernel-shared/extent-io-tree.h"
#include "kernel-shared/extent-tree.h"
#include "kernel-shared/extent_io.h"
#include "kernel-shared/fs-handle.h"
#include "kernel-shared/hash.h"
#include "kernel-shared/open-close.h"
#include "kernel-shared/root-tree.h"
#include "kernel-shared/transaction.h"
#include "kernel-shared/tree-roots.h"
#include "fixture.h"
#include "fixture_cache.h"

namespace {

struct opened {
    std::string img;
    btrfs_fs_handle *fs = nullptr;
    explicit opened(const std::string &name, unsigned flags = open_ctree_writes) {
        img = btrfs_fixture::scratch_copy(name, "trans");
        fs = btrfs_fixture::open_image({img}, flags);
    }
    ~opened() {
        if (fs) close_ctree_fs_info(fs);
        unlink(img.c_str());
    }
    bool check() const { return fixture_cache::run("btrfs check --readonly '" + img + "' >/dev/null 2>&1") == 0; }
};

// A copy-on-write search to the first key of the filesystem tree.
int cow_search(trans_handle *trans, btrfs_root_handle *root) {
    tree_path *path = btrfs_path_alloc();
    tree_key key = {0, 0, 0};
    int ret = btrfs_search_slot(trans, root, &key, path, 0, 1);
    btrfs_path_free(path);
    return ret < 0 ? ret : 0;
}

}  // namespace

TEST(BtrfsTransaction, CopyOnWriteCopiesOnlyWrittenBlocks) {
    opened o("single");
    ASSERT_NE(o.fs, nullptr);
    btrfs_root_handle *root = o.fs->fs_root;
    uint64_t old_top = root->node->start;
    trans_handle *trans = btrfs_begin_transaction(root, 1);
    ASSERT_FALSE(is_err(trans));
    ASSERT_EQ(cow_search(trans, root), 0);
    uint64_t copy = root->node->start;
    EXPECT_NE(copy, old_top);
    EXPECT_EQ(btrfs_header_generation(root->node), trans->transid);
    // A block of the running transaction that was never written is used as it is.
    ASSERT_EQ(cow_search(trans, root), 0);
    EXPECT_EQ(root->node->start, copy);
    // The old top block's extent is released by a queued drop, pinned once it runs.
    ASSERT_EQ(btrfs_run_delayed_refs(trans, -1), 0);
    EXPECT_TRUE(range_has_bits(&o.fs->pinned_extents, old_top, old_top + o.fs->nodesize - 1, extent_dirty, 0, nullptr));
    ASSERT_EQ(btrfs_commit_trans(trans, root), 0);
    // Written: the next transaction copies it again.
    trans = btrfs_begin_transaction(root, 1);
    ASSERT_EQ(cow_search(trans, root), 0);
    EXPECT_NE(root->node->start, copy);
    ASSERT_EQ(btrfs_commit_trans(trans, root), 0);
    EXPECT_TRUE(o.check());
}

TEST(BtrfsTransaction, TreeCreationRefusesReservedAndUnknownIds) {
    struct {
        uint64_t id;
        int ret;
    } rows[] = {{1, -17}, {2, -17}, {3, -17}, {5, -17}, {7, -25}, {10, -25}, {200, -25}, {256, 0}, {300, 0}};
    opened o("single");
    ASSERT_NE(o.fs, nullptr);
    trans_handle *trans = btrfs_begin_transaction(o.fs->tree_root, 1);
    for (const auto &r : rows) {
        EXPECT_EQ(btrfs_create_tree_root(trans, o.fs, r.id), r.ret) << r.id;
        if (r.ret) continue;
        tree_key key = {r.id, btrfs_root_item_key, ~uint64_t(0)};
        btrfs_root_handle *root = btrfs_read_fs_root(o.fs, &key);
        ASSERT_FALSE(is_err_or_null(root)) << r.id;
        EXPECT_TRUE(root->state & btrfs_root_shareable);
        EXPECT_EQ(btrfs_header_nritems(root->node), 0u);
    }
    // The quota tree once; a second one is refused.
    EXPECT_EQ(btrfs_create_tree_root(trans, o.fs, 8), 0);
    EXPECT_TRUE(o.fs->quota_enabled);
    testing::internal::CaptureStderr();
    EXPECT_EQ(btrfs_create_tree_root(trans, o.fs, 8), -17);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "ERROR: quota root already exists\n");
    // Subvolume trees without their directories are not a filesystem btrfs check accepts.
    btrfs_mark_transaction_aborted(trans, -125);
    EXPECT_EQ(btrfs_commit_trans(trans, o.fs->tree_root), -30);
}

TEST(BtrfsTransaction, RootItemsOldAndNew) {
    opened o("single");
    ASSERT_NE(o.fs, nullptr);
    trans_handle *trans = btrfs_begin_transaction(o.fs->tree_root, 1);
    // Several items of one tree: the last one is the newest.
    uint8_t item[btrfs_root_item_size] = {};
    for (uint64_t off : {1, 5, 3}) {
        put_le64(item + root_item_off_generation, off);
        tree_key key = {400, btrfs_root_item_key, off};
        ASSERT_EQ(btrfs_add_root_item(trans, o.fs->tree_root, &key, item), 0);
    }
    uint8_t found[btrfs_root_item_size];
    tree_key found_key;
    ASSERT_EQ(btrfs_find_last_root(o.fs->tree_root, 400, found, &found_key), 0);
    EXPECT_EQ(found_key.offset, 5u);
    EXPECT_EQ(root_item_generation(found), 5u);
    EXPECT_EQ(btrfs_find_last_root(o.fs->tree_root, 401, found, &found_key), -2);
    // An item of older software (239 bytes) is replaced by a full one.
    tree_key old_key = {402, btrfs_root_item_key, 0};
    ASSERT_EQ(btrfs_insert_one_item(trans, o.fs->tree_root, &old_key, item, btrfs_root_item_v1_size), 0);
    put_le64(item + root_item_off_generation, 77);
    ASSERT_EQ(btrfs_write_root_item(trans, o.fs->tree_root, &old_key, item), 0);
    tree_path *path = btrfs_path_alloc();
    ASSERT_EQ(btrfs_search_slot(nullptr, o.fs->tree_root, &old_key, path, 0, 0), 0);
    EXPECT_EQ(btrfs_item_size(path->nodes[0], path->slots[0]), btrfs_root_item_size);
    read_root_item(path->nodes[0], path->slots[0], found);
    EXPECT_EQ(get_le64(found + root_item_off_generation_v2), 77u);
    btrfs_path_free(path);
    // A root reference names the tree it points at.
    ASSERT_EQ(btrfs_add_root_ref(trans, o.fs->tree_root, 5, btrfs_root_ref_key, 400, 256, 3, "sub", 3), 0);
    tree_key ref_key = {5, btrfs_root_ref_key, 400};
    ASSERT_EQ(btrfs_search_slot(nullptr, o.fs->tree_root, &ref_key, path = btrfs_path_alloc(), 0, 0), 0);
    std::vector<uint8_t> ref(btrfs_item_size(path->nodes[0], path->slots[0]));
    copy_from_extent_buffer(path->nodes[0], ref.data(), btrfs_item_ptr_offset(path->nodes[0], path->slots[0]), ref.size());
    btrfs_path_free(path);
    ASSERT_EQ(ref.size(), 21u);
    EXPECT_EQ(get_le64(ref.data()), 256u);
    EXPECT_EQ(get_le64(ref.data() + 8), 3u);
    EXPECT_EQ(get_le16(ref.data() + 16), 3u);
    EXPECT_EQ(std::string(ref.begin() + 18, ref.end()), "sub");
    // Updating a root item that is not there aborts the transaction.
    tree_key missing = {403, btrfs_root_item_key, 0};
    testing::internal::CaptureStderr();
    EXPECT_EQ(btrfs_write_root_item(trans, o.fs->tree_root, &missing, item), -117);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("unable to find root key (403 132 0) in tree 1"),
              std::string::npos);
    EXPECT_EQ(o.fs->abort_code, -117);
    EXPECT_EQ(btrfs_remove_root_item(trans, o.fs->tree_root, &missing), -2);
    EXPECT_EQ(btrfs_commit_trans(trans, o.fs->tree_root), -30);
    EXPECT_EQ(o.fs->running_transaction, nullptr);
}

TEST(BtrfsTransaction, StartAndCommitRefusals) {
    opened o("single");
    ASSERT_NE(o.fs, nullptr);
    trans_handle *trans = btrfs_begin_transaction(o.fs->tree_root, 1);
    ASSERT_FALSE(is_err(trans));
    testing::internal::CaptureStderr();
    trans_handle *second = btrfs_begin_transaction(o.fs->fs_root, 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "ERROR: attempt to start transaction over already running one\n");
    EXPECT_EQ(ptr_err(second), -22);
    ASSERT_EQ(btrfs_commit_trans(trans, o.fs->tree_root), 0);
    // 8192 items of 16 KiB blocks ask for 2 GiB.
    testing::internal::CaptureStderr();
    EXPECT_EQ(ptr_err(btrfs_begin_transaction(o.fs->tree_root, 8192)), -22);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("too much metadata space required: num_items 8192"),
              std::string::npos);
    // After an abort every commit and start is refused, and nothing keeps running.
    trans = btrfs_begin_transaction(o.fs->fs_root, 1);
    ASSERT_EQ(cow_search(trans, o.fs->fs_root), 0);
    btrfs_mark_transaction_aborted(trans, -5);
    EXPECT_EQ(btrfs_commit_trans(trans, o.fs->fs_root), -30);
    EXPECT_EQ(o.fs->running_transaction, nullptr);
    EXPECT_EQ(ptr_err(btrfs_begin_transaction(o.fs->tree_root, 1)), -30);
    EXPECT_TRUE(o.check());
}

TEST(BtrfsTransaction, ReadOnlyHandleStartsNothing) {
    opened o("single", 0);
    ASSERT_NE(o.fs, nullptr);
    testing::internal::CaptureStderr();
    EXPECT_EQ(ptr_err(btrfs_begin_transaction(o.fs->tree_root, 1)), -30);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "ERROR: cannot start a transaction on a read-only filesystem\n");
}

// A transaction still running at close is given up: nothing reaches the disk.
TEST(BtrfsTransaction, CloseDiscardsAnUncommittedTransaction) {
    opened o("single");
    ASSERT_NE(o.fs, nullptr);
    std::vector<uint8_t> before = fixture_cache::read_at(o.img, 0, 256 << 20);
    trans_handle *trans = btrfs_begin_transaction(o.fs->fs_root, 1);
    ASSERT_EQ(cow_search(trans, o.fs->fs_root), 0);
    memcpy(o.fs->super_block_copy + 0x12B, "never", 6);
    EXPECT_EQ(close_ctree_fs_info(o.fs), 0);
    o.fs = nullptr;
    EXPECT_EQ(fixture_cache::read_at(o.img, 0, 256 << 20), before);
}

// A copy of the filesystem tree's top block for another tree: every child
// of the copy gains a reference from that tree, and once the copy has its
// root item the checker counts both trees' references.
TEST(BtrfsTransaction, CopyRootSharesTheChildrenWithANewTree) {
    for (const char *name : {"single", "node-64k"}) {
        SCOPED_TRACE(name);
        opened o(name);
        ASSERT_NE(o.fs, nullptr);
        trans_handle *trans = btrfs_begin_transaction(o.fs->fs_root, 1);
        extent_buffer *copy = nullptr;
        ASSERT_EQ(btrfs_copy_root(trans, o.fs->fs_root, o.fs->fs_root->node, &copy, 200), 0);
        EXPECT_EQ(btrfs_header_owner(copy), 200u);
        EXPECT_EQ(btrfs_header_generation(copy), trans->transid);
        EXPECT_EQ(btrfs_header_nritems(copy), btrfs_header_nritems(o.fs->fs_root->node));
        uint8_t item[btrfs_root_item_size] = {};
        memcpy(item, o.fs->fs_root->root_item, btrfs_root_item_size);
        put_le64(item + root_item_off_bytenr, copy->start);
        put_le64(item + root_item_off_generation, trans->transid);
        item[root_item_off_level] = btrfs_header_level(copy);
        tree_key key = {200, btrfs_root_item_key, 0};
        ASSERT_EQ(btrfs_add_root_item(trans, o.fs->tree_root, &key, item), 0);
        if (btrfs_header_level(copy)) {
            uint64_t refs = 0, flags = 0;
            ASSERT_EQ(btrfs_lookup_extent_info(trans, o.fs, btrfs_node_blockptr(copy, 0), btrfs_header_level(copy) - 1, 1,
                                               &refs, &flags),
                      0);
            EXPECT_EQ(refs, 2u);
        }
        put_extent_buffer(copy);
        ASSERT_EQ(btrfs_commit_trans(trans, o.fs->fs_root), 0);
        EXPECT_TRUE(o.check());
    }
}

// Leaves pass the reader's checks before they are written: a directory item
// the reader (or the kernel) would refuse fails the commit and the old
// filesystem stays.
TEST(BtrfsTransaction, CommitRefusesALeafTheReaderWouldReject) {
    const struct {
        std::string name;
        bool hash_of_another;
        const char *report;
    } rows[] = {{std::string(300, 'n'), false, "dir item name len too long"},
                {"a/b", false, "invalid name of 3 bytes"},
                {"..", false, "invalid name of 2 bytes"},
                {"named", true, "name hash mismatch with key"}};
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        opened o("single");
        ASSERT_NE(o.fs, nullptr);
        std::vector<uint8_t> super = fixture_cache::read_at(o.img, 65536, 4096);
        std::vector<uint8_t> entry(30 + r.name.size(), 0);
        tree_key location = {257, btrfs_inode_item_key, 0};
        disk_key dk;
        cpu_key_to_disk(&dk, &location);
        memcpy(entry.data(), dk.bytes, btrfs_disk_key_size);
        put_le16(entry.data() + 27, uint16_t(r.name.size()));
        entry[29] = 1;
        memcpy(entry.data() + 30, r.name.data(), r.name.size());
        std::string hashed = r.hash_of_another ? "other" : r.name;
        tree_key key = {256, btrfs_dir_item_key, btrfs_name_hash(hashed.data(), uint32_t(hashed.size()))};
        trans_handle *trans = btrfs_begin_transaction(o.fs->fs_root, 1);
        ASSERT_FALSE(is_err(trans));
        ASSERT_EQ(btrfs_insert_one_item(trans, o.fs->fs_root, &key, entry.data(), uint32_t(entry.size())), 0);
        testing::internal::CaptureStderr();
        EXPECT_EQ(btrfs_commit_trans(trans, o.fs->fs_root), -117);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find(r.report), std::string::npos) << err;
        EXPECT_NE(err.find("refusing to write tree block"), std::string::npos) << err;
        close_ctree_fs_info(o.fs);
        o.fs = nullptr;
        EXPECT_EQ(fixture_cache::read_at(o.img, 65536, 4096), super);
        EXPECT_TRUE(o.check());
    }
}

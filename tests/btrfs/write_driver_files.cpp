// File commands of the test-only write driver: a new file in the top
// directory of the filesystem tree (an inline extent when it is short, else
// regular extents of up to 256 KiB with a checksum of the filesystem's type
// per sector, and holes where a piece is all zeros), a file truncated, a
// second name (hard link) for a file and one name removed, each in one
// transaction. What the kernel does with inodes and directories is done here
// by hand, with the library's item, extent, checksum and block-group
// operations.
#include <ctime>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "base/endian.h"
#include "kernel-shared/accessors.h"
#include "kernel-shared/block-groups.h"
#include "kernel-shared/ctree-items.h"
#include "kernel-shared/ctree-search.h"
#include "kernel-shared/ctree.h"
#include "kernel-shared/dir-names.h"
#include "kernel-shared/extent-alloc.h"
#include "kernel-shared/extent-io-tree.h"
#include "kernel-shared/extent-tree.h"
#include "kernel-shared/extent_io.h"
#include "kernel-shared/file-item.h"
#include "kernel-shared/free-space-tree.h"
#include "kernel-shared/fs-handle.h"
#include "kernel-shared/hash.h"
#include "kernel-shared/logical-io.h"
#include "kernel-shared/transaction.h"
#include "kernel-shared/tree-roots.h"
#include "write_driver.h"

namespace write_driver {
namespace {

constexpr uint64_t top_dir = 256;
constexpr uint64_t extent_piece = 256 << 10;

// Inode item fields.
constexpr uint32_t inode_off_generation = 0;
constexpr uint32_t inode_off_transid = 8;
constexpr uint32_t inode_off_size = 16;
constexpr uint32_t inode_off_nbytes = 24;
constexpr uint32_t inode_off_nlink = 40;
constexpr uint32_t inode_off_mode = 52;
constexpr uint32_t inode_off_atime = 112;
constexpr uint32_t inode_off_ctime = 124;
constexpr uint32_t inode_off_mtime = 136;
constexpr uint32_t inode_off_otime = 148;
constexpr uint32_t inode_item_size = 160;
// Directory entry: location key, transid, data length, name length, type, name.
constexpr uint32_t dir_entry_size = 30;
constexpr uint8_t file_type_regular = 1;
constexpr uint8_t file_type_directory = 2;

uint64_t round_up(uint64_t v, uint64_t a) { return (v + a - 1) / a * a; }

void set_times(uint8_t *inode, uint64_t now) {
    for (uint32_t off : {inode_off_atime, inode_off_ctime, inode_off_mtime, inode_off_otime}) {
        put_le64(inode + off, now);
        put_le32(inode + off + 8, 0);
    }
}

// Moves the path to the item before its slot (across leaves); false at the tree's start.
bool step_back_one(btrfs_root_handle *root, tree_path *path) {
    if (path->slots[0] == 0) {
        if (btrfs_walk_prev_leaf(root, path)) return false;
    } else {
        path->slots[0]--;
    }
    int nr = int(btrfs_header_nritems(path->nodes[0]));
    if (nr == 0) return false;
    if (path->slots[0] >= nr) path->slots[0] = nr - 1;
    return true;
}

// One past the highest inode number of the tree.
uint64_t next_inode(btrfs_root_handle *root) {
    tree_path *path = new_path();
    tree_key key = {~uint64_t(0) - 255, 0xff, ~uint64_t(0)};
    int ret = btrfs_search_slot(nullptr, root, &key, path, 0, 0);
    if (ret < 0) fail("search for the last inode", ret);
    uint64_t ino = top_dir;
    if (step_back_one(root, path)) {
        tree_key found;
        btrfs_item_key_to_cpu(path->nodes[0], &found, path->slots[0]);
        if (found.objectid > ino) ino = found.objectid;
    }
    free_path(path);
    return ino + 1;
}

// Runs fn on the item at key, searched for writing; fails when it is missing.
template <typename F>
void change_item(trans_handle *trans, btrfs_root_handle *root, const tree_key &key, F fn) {
    tree_path *path = new_path();
    int ret = btrfs_search_slot(trans, root, &key, path, 0, 1);
    if (ret) fail("search for an item to change", ret > 0 ? -2 : ret);
    extent_buffer *leaf = path->nodes[0];
    fn(leaf, btrfs_item_ptr_offset(leaf, path->slots[0]));
    dirty_extent_buffer(leaf);
    free_path(path);
}

void delete_item(trans_handle *trans, btrfs_root_handle *root, const tree_key &key) {
    tree_path *path = new_path();
    int ret = btrfs_search_slot(trans, root, &key, path, -1, 1);
    if (ret) fail("search for an item to delete", ret > 0 ? -2 : ret);
    ret = btrfs_del_items(trans, root, path, path->slots[0], 1);
    if (ret) fail("delete an item", ret);
    free_path(path);
}

// The top directory grows or shrinks by an entry of that name (in both its
// indexes) and is changed now.
void change_top_dir(trans_handle *trans, btrfs_root_handle *root, int64_t name_bytes) {
    uint64_t now = uint64_t(time(nullptr));
    change_item(trans, root, {top_dir, btrfs_inode_item_key, 0}, [&](extent_buffer *leaf, unsigned long ii) {
        eb_set_u64(leaf, ii, inode_off_size, eb_get_u64(leaf, ii, inode_off_size) + uint64_t(2 * name_bytes));
        eb_set_u64(leaf, ii, inode_off_transid, trans->transid);
        eb_set_u64(leaf, ii, inode_off_ctime, now);
        eb_set_u64(leaf, ii, inode_off_mtime, now);
    });
}

// A name of the top directory: its inode, the type its entry gives, its
// directory index, and where its record sits in the inode's reference item
// (which holds one record per name the inode has in that directory).
struct dir_name {
    uint64_t ino = 0, index = 0;
    uint8_t type = 0;
    uint32_t ref_at = 0, ref_len = 0, ref_item_size = 0;
};

constexpr uint32_t inode_ref_header = 10;  // index, name length

dir_name lookup_name(btrfs_root_handle *root, const std::string &name) {
    dir_name found;
    tree_path *path = new_path();
    tree_key key = {top_dir, btrfs_dir_item_key, btrfs_name_hash(name.data(), uint32_t(name.size()))};
    int ret = btrfs_search_slot(nullptr, root, &key, path, 0, 0);
    if (ret) fail("no such name", ret > 0 ? -2 : ret);
    extent_buffer *leaf = path->nodes[0];
    unsigned long di = btrfs_item_ptr_offset(leaf, path->slots[0]);
    if (btrfs_item_size(leaf, path->slots[0]) != dir_entry_size + name.size() ||
        compare_extent_buffer(leaf, name.data(), di + dir_entry_size, name.size()))
        fail("name shares its hash with another", -95);
    // A subvolume's entry points at a root, not at an inode of this tree.
    if (eb_get_u8(leaf, di, 8) != btrfs_inode_item_key) fail("not an inode of this tree", -22);
    found.ino = eb_get_u64(leaf, di, 0);
    found.type = eb_get_u8(leaf, di, 29);
    btrfs_path_release(path);
    key = {found.ino, btrfs_inode_ref_key, top_dir};
    ret = btrfs_search_slot(nullptr, root, &key, path, 0, 0);
    if (ret) fail("no inode reference", ret > 0 ? -2 : ret);
    leaf = path->nodes[0];
    unsigned long ref = btrfs_item_ptr_offset(leaf, path->slots[0]);
    found.ref_item_size = btrfs_item_size(leaf, path->slots[0]);
    for (uint32_t at = 0; at + inode_ref_header <= found.ref_item_size;) {
        uint32_t len = eb_get_u16(leaf, ref + at, 8);
        if (at + inode_ref_header + len > found.ref_item_size) break;
        if (len == name.size() && !compare_extent_buffer(leaf, name.data(), ref + at + inode_ref_header, len)) {
            found.index = eb_get_u64(leaf, ref + at, 0);
            found.ref_at = at;
            found.ref_len = inode_ref_header + len;
            free_path(path);
            return found;
        }
        at += inode_ref_header + len;
    }
    fail("the inode reference does not hold the name", -117);
}

// True when the directory inode holds at least one entry.
bool directory_has_entries(btrfs_root_handle *root, uint64_t dir) {
    tree_path *path = new_path();
    tree_key key = {dir, btrfs_dir_item_key, 0};
    int ret = btrfs_search_slot(nullptr, root, &key, path, 0, 0);
    if (ret >= 0) ret = path->slots[0] < int(btrfs_header_nritems(path->nodes[0])) ? 0 : btrfs_next_leaf(root, path);
    if (ret < 0) fail("search the directory", ret);
    bool entries = false;
    if (ret == 0) {
        btrfs_item_key_to_cpu(path->nodes[0], &key, path->slots[0]);
        entries = key.objectid == dir && (key.type == btrfs_dir_item_key || key.type == btrfs_dir_index_key);
    }
    free_path(path);
    return entries;
}

// The next free index of the top directory.
uint64_t next_dir_index(btrfs_root_handle *root) {
    tree_path *path = new_path();
    tree_key key = {top_dir, btrfs_dir_index_key, ~uint64_t(0)};
    int ret = btrfs_search_slot(nullptr, root, &key, path, 0, 0);
    if (ret < 0) fail("search for the last index", ret);
    uint64_t index = 2;
    if (btrfs_step_back_to_type(root, path, top_dir, btrfs_dir_index_key) == 0) {
        tree_key found;
        btrfs_item_key_to_cpu(path->nodes[0], &found, path->slots[0]);
        if (found.objectid == top_dir) index = found.offset + 1;
    }
    free_path(path);
    return index;
}

std::vector<uint8_t> dir_entry(uint64_t ino, uint64_t transid, const std::string &name) {
    std::vector<uint8_t> e(dir_entry_size + name.size(), 0);
    disk_key loc;
    tree_key k = {ino, btrfs_inode_item_key, 0};
    cpu_key_to_disk(&loc, &k);
    memcpy(e.data(), loc.bytes, btrfs_disk_key_size);
    put_le64(e.data() + 17, transid);
    put_le16(e.data() + 27, uint16_t(name.size()));
    e[29] = file_type_regular;
    memcpy(e.data() + dir_entry_size, name.data(), name.size());
    return e;
}

// A data extent of the file: space from a data group, the bytes on every
// copy, the extent item with its one reference, the group's usage, the
// free space tree, the file extent item and a checksum per sector.
void write_regular_extent(trans_handle *trans, btrfs_root_handle *root, uint64_t ino, uint64_t pos,
                          std::vector<uint8_t> &data) {
    btrfs_fs_handle *fs = root->fs_info;
    uint64_t len = data.size();
    tree_key ins;
    int ret = btrfs_reserve_extent(trans, root, len, 0, 0, ~uint64_t(0), &ins, 1);
    if (ret) fail("reserve a data extent", ret);
    uint64_t bytenr = ins.objectid;
    ret = write_data_to_disk(fs, data.data(), bytenr, len);
    if (ret) fail("write data", ret);
    uint8_t ei[extent_item_size + 29] = {};
    put_le64(ei, 1);
    put_le64(ei + 8, trans->transid);
    put_le64(ei + 16, btrfs_extent_flag_data);
    ei[24] = btrfs_extent_data_ref_key;
    put_le64(ei + 25, root->objectid);
    put_le64(ei + 33, ino);
    put_le64(ei + 41, pos);
    put_le32(ei + 49, 1);
    tree_key key = {bytenr, btrfs_extent_item_key, len};
    ret = btrfs_insert_one_item(trans, extent_root_for(fs, bytenr), &key, ei, sizeof ei);
    if (ret) fail("insert the extent item", ret);
    ret = update_block_group(trans, bytenr, len, 1, 0);
    if (!ret) ret = free_space_tree_remove(trans, bytenr, len);
    if (ret) fail("account the data extent", ret);
    uint8_t fi[file_extent_item_size] = {};
    put_le64(fi + file_extent_off_ram_bytes, len);
    fi[file_extent_off_type] = file_extent_regular;
    put_le64(fi + file_extent_off_disk_bytenr, bytenr);
    put_le64(fi + file_extent_off_disk_num_bytes, len);
    put_le64(fi + file_extent_off_num_bytes, len);
    ret = file_extent_insert(trans, root, ino, pos, fi);
    if (ret) fail("insert the file extent", ret);
    for (uint64_t off = 0; off < len; off += fs->sectorsize) {
        ret = data_block_csum_insert(trans, bytenr + off, btrfs_extent_csum_objectid_value, fs->csum_type,
                                     data.data() + off);
        if (ret) fail("insert a checksum", ret);
    }
}

// Drops the file extent at key (already read) and the reference it holds.
void drop_file_extent(trans_handle *trans, btrfs_root_handle *root, const tree_key &key, uint64_t disk_bytenr,
                      uint64_t disk_len, uint64_t extent_offset) {
    delete_item(trans, root, key);
    if (!disk_bytenr) return;
    int ret = btrfs_free_extent(trans, disk_bytenr, disk_len, 0, root->objectid, key.objectid,
                                key.offset - extent_offset);
    if (ret) fail("free a data extent", ret);
}

// Cuts the file's extents at `size`; returns the bytes its extents then hold.
uint64_t truncate_extents(trans_handle *trans, btrfs_root_handle *root, uint64_t ino, uint64_t size,
                          uint64_t nbytes) {
    btrfs_fs_handle *fs = root->fs_info;
    uint64_t end = round_up(size, fs->sectorsize);
    tree_path *path = new_path();
    while (true) {
        tree_key key = {ino, btrfs_extent_data_key, ~uint64_t(0)};
        int ret = btrfs_search_slot(nullptr, root, &key, path, 0, 0);
        if (ret < 0) fail("search for the last extent", ret);
        if (btrfs_step_back_to_type(root, path, ino, btrfs_extent_data_key) != 0) break;
        extent_buffer *leaf = path->nodes[0];
        btrfs_item_key_to_cpu(leaf, &key, path->slots[0]);
        if (key.objectid != ino) break;
        unsigned long fi = btrfs_item_ptr_offset(leaf, path->slots[0]);
        uint8_t type = eb_get_u8(leaf, fi, file_extent_off_type);
        uint64_t ram = eb_get_u64(leaf, fi, file_extent_off_ram_bytes);
        uint64_t num = eb_get_u64(leaf, fi, file_extent_off_num_bytes);
        uint64_t disk_bytenr = eb_get_u64(leaf, fi, file_extent_off_disk_bytenr);
        uint64_t disk_len = eb_get_u64(leaf, fi, file_extent_off_disk_num_bytes);
        uint64_t extent_offset = eb_get_u64(leaf, fi, file_extent_off_offset);
        btrfs_path_release(path);
        if (type == file_extent_inline) {
            if (size >= ram) break;
            if (size == 0) {
                delete_item(trans, root, key);
                nbytes = 0;
                break;
            }
            // Shortened in place: the data is kept up to the new size.
            int r = btrfs_search_slot(trans, root, &key, path, 0, 1);
            if (r) fail("search for the inline extent", r > 0 ? -2 : r);
            r = btrfs_truncate_item(path, uint32_t(file_extent_inline_header + size), 1);
            if (r) fail("shorten the inline extent", r);
            eb_set_u64(path->nodes[0], btrfs_item_ptr_offset(path->nodes[0], path->slots[0]), file_extent_off_ram_bytes,
                       size);
            dirty_extent_buffer(path->nodes[0]);
            btrfs_path_release(path);
            nbytes = size;
            break;
        }
        if (key.offset + num <= end) break;
        if (key.offset >= end) {
            drop_file_extent(trans, root, key, disk_bytenr, disk_len, extent_offset);
            if (disk_bytenr) nbytes -= num;
            continue;
        }
        // The extent reaches past the new end: the file keeps its front,
        // the extent stays whole on disk.
        change_item(trans, root, key, [&](extent_buffer *l, unsigned long f) {
            eb_set_u64(l, f, file_extent_off_num_bytes, end - key.offset);
        });
        if (disk_bytenr) nbytes -= key.offset + num - end;
        break;
    }
    free_path(path);
    return nbytes;
}

std::vector<uint8_t> read_source(const char *source) {
    std::ifstream f(source, std::ios::binary);
    if (!f) fail("open the source file", -2);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

}  // namespace

void cmd_write_file(btrfs_fs_handle *fs, const char *source, const char *name_text) {
    std::string name = name_text;
    int bad = btrfs_check_dir_name(name.data(), name.size());
    if (bad) fail("invalid name", bad);
    std::vector<uint8_t> data = read_source(source);
    btrfs_root_handle *root = fs->fs_root;
    trans_handle *trans = start(root);
    uint64_t ino = next_inode(root), index = next_dir_index(root), nbytes = 0;
    uint64_t size = data.size();
    if (size && size < fs->sectorsize && size <= max_inline_data(fs->sectorsize, fs->nodesize)) {
        int ret = inline_extent_insert(trans, root, ino, 0, data.data(), uint32_t(size), 0, size);
        if (ret) fail("insert the inline extent", ret);
        nbytes = size;
    } else {
        for (uint64_t pos = 0; pos < size; pos += extent_piece) {
            uint64_t len = size - pos < extent_piece ? size - pos : extent_piece;
            std::vector<uint8_t> piece(round_up(len, fs->sectorsize), 0);
            memcpy(piece.data(), data.data() + pos, len);
            bool zeros = true;
            for (uint8_t b : piece) zeros = zeros && !b;
            if (zeros) {
                int ret = btrfs_insert_hole_extent(trans, root, ino, pos, piece.size());
                if (ret) fail("insert a hole", ret);
                continue;
            }
            write_regular_extent(trans, root, ino, pos, piece);
            nbytes += piece.size();
        }
    }
    uint8_t inode[inode_item_size] = {};
    put_le64(inode + inode_off_generation, trans->transid);
    put_le64(inode + inode_off_transid, trans->transid);
    put_le64(inode + inode_off_size, size);
    put_le64(inode + inode_off_nbytes, nbytes);
    put_le32(inode + inode_off_nlink, 1);
    put_le32(inode + inode_off_mode, 0100644);
    set_times(inode, uint64_t(time(nullptr)));
    tree_key key = {ino, btrfs_inode_item_key, 0};
    int ret = btrfs_insert_one_item(trans, root, &key, inode, sizeof inode);
    if (ret) fail("insert the inode", ret);
    std::vector<uint8_t> ref(10 + name.size());
    put_le64(ref.data(), index);
    put_le16(ref.data() + 8, uint16_t(name.size()));
    memcpy(ref.data() + 10, name.data(), name.size());
    key = {ino, btrfs_inode_ref_key, top_dir};
    ret = btrfs_insert_one_item(trans, root, &key, ref.data(), uint32_t(ref.size()));
    if (ret) fail("insert the inode reference", ret);
    std::vector<uint8_t> entry = dir_entry(ino, trans->transid, name);
    key = {top_dir, btrfs_dir_item_key, btrfs_name_hash(name.data(), uint32_t(name.size()))};
    ret = btrfs_insert_one_item(trans, root, &key, entry.data(), uint32_t(entry.size()));
    if (ret) fail("insert the directory item", ret);
    key = {top_dir, btrfs_dir_index_key, index};
    ret = btrfs_insert_one_item(trans, root, &key, entry.data(), uint32_t(entry.size()));
    if (ret) fail("insert the directory index", ret);
    change_top_dir(trans, root, int64_t(name.size()));
    commit(trans, root);
    printf("inode %llu\n", (unsigned long long)ino);
}

void cmd_truncate(btrfs_fs_handle *fs, const char *name, uint64_t size) {
    btrfs_root_handle *root = fs->fs_root;
    uint64_t ino = lookup_name(root, name).ino;
    trans_handle *trans = start(root);
    tree_key key = {ino, btrfs_inode_item_key, 0};
    uint64_t old_size = 0, nbytes = 0;
    change_item(trans, root, key, [&](extent_buffer *leaf, unsigned long ii) {
        old_size = eb_get_u64(leaf, ii, inode_off_size);
        nbytes = eb_get_u64(leaf, ii, inode_off_nbytes);
    });
    if (size > old_size) fail("truncate only shortens", -22);
    nbytes = truncate_extents(trans, root, ino, size, nbytes);
    uint64_t now = uint64_t(time(nullptr));
    change_item(trans, root, key, [&](extent_buffer *leaf, unsigned long ii) {
        eb_set_u64(leaf, ii, inode_off_size, size);
        eb_set_u64(leaf, ii, inode_off_nbytes, nbytes);
        eb_set_u64(leaf, ii, inode_off_transid, trans->transid);
        eb_set_u64(leaf, ii, inode_off_ctime, now);
        eb_set_u64(leaf, ii, inode_off_mtime, now);
    });
    commit(trans, root);
}

// Takes one name's record out of the inode's reference item, or the whole
// item when it was the last name the inode has in the directory.
void drop_ref_record(trans_handle *trans, btrfs_root_handle *root, const dir_name &n) {
    tree_key key = {n.ino, btrfs_inode_ref_key, top_dir};
    if (n.ref_len == n.ref_item_size) {
        delete_item(trans, root, key);
        return;
    }
    tree_path *path = new_path();
    int ret = btrfs_search_slot(trans, root, &key, path, 0, 1);
    if (ret) fail("search for the inode reference", ret > 0 ? -2 : ret);
    extent_buffer *leaf = path->nodes[0];
    unsigned long ref = btrfs_item_ptr_offset(leaf, path->slots[0]);
    uint32_t after = n.ref_item_size - n.ref_at - n.ref_len;
    move_within_extent_buffer(leaf, ref + n.ref_at, ref + n.ref_at + n.ref_len, after);
    ret = btrfs_truncate_item(path, n.ref_item_size - n.ref_len, 1);
    if (ret) fail("shorten the inode reference", ret);
    dirty_extent_buffer(leaf);
    free_path(path);
}

void cmd_unlink(btrfs_fs_handle *fs, const char *name_text) {
    std::string name = name_text;
    btrfs_root_handle *root = fs->fs_root;
    dir_name n = lookup_name(root, name);
    // A directory goes only when it is empty, as rmdir(2) has it.
    if (n.type == file_type_directory && directory_has_entries(root, n.ino)) fail("directory not empty", -39);
    trans_handle *trans = start(root);
    delete_item(trans, root, {top_dir, btrfs_dir_item_key, btrfs_name_hash(name.data(), uint32_t(name.size()))});
    delete_item(trans, root, {top_dir, btrfs_dir_index_key, n.index});
    drop_ref_record(trans, root, n);
    change_top_dir(trans, root, -int64_t(name.size()));
    tree_key key = {n.ino, btrfs_inode_item_key, 0};
    uint32_t nlink = 0;
    uint64_t now = uint64_t(time(nullptr));
    change_item(trans, root, key, [&](extent_buffer *leaf, unsigned long ii) {
        nlink = eb_get_u32(leaf, ii, inode_off_nlink);
        if (nlink > 1) {
            eb_set_u32(leaf, ii, inode_off_nlink, nlink - 1);
            eb_set_u64(leaf, ii, inode_off_transid, trans->transid);
            eb_set_u64(leaf, ii, inode_off_ctime, now);
        }
    });
    if (nlink <= 1) {
        truncate_extents(trans, root, n.ino, 0, 0);
        // Whatever else the inode holds (its item, attributes) goes with it.
        tree_path *path = new_path();
        while (true) {
            key = {n.ino, 0xff, ~uint64_t(0)};
            int ret = btrfs_search_slot(trans, root, &key, path, -1, 1);
            if (ret < 0) fail("search the inode's items", ret);
            if (path->slots[0] == 0) break;
            path->slots[0]--;
            btrfs_item_key_to_cpu(path->nodes[0], &key, path->slots[0]);
            if (key.objectid != n.ino) break;
            ret = btrfs_del_items(trans, root, path, path->slots[0], 1);
            if (ret) fail("delete an inode item", ret);
            btrfs_path_release(path);
        }
        free_path(path);
    }
    commit(trans, root);
}

void cmd_link(btrfs_fs_handle *fs, const char *existing, const char *name_text) {
    std::string name = name_text;
    int bad = btrfs_check_dir_name(name.data(), name.size());
    if (bad) fail("invalid name", bad);
    btrfs_root_handle *root = fs->fs_root;
    dir_name n = lookup_name(root, existing);
    // Hard links to directories would make the tree a graph.
    if (n.type != file_type_regular) fail("link to a directory", -1);
    uint32_t hash = btrfs_name_hash(name.data(), uint32_t(name.size()));
    {
        tree_path *path = new_path();
        tree_key key = {top_dir, btrfs_dir_item_key, hash};
        int ret = btrfs_search_slot(nullptr, root, &key, path, 0, 0);
        if (ret < 0) fail("search for the new name", ret);
        if (ret == 0) {
            extent_buffer *leaf = path->nodes[0];
            unsigned long di = btrfs_item_ptr_offset(leaf, path->slots[0]);
            bool same = btrfs_item_size(leaf, path->slots[0]) == dir_entry_size + name.size() &&
                        !compare_extent_buffer(leaf, name.data(), di + dir_entry_size, name.size());
            fail(same ? "name exists" : "name shares its hash with another", same ? -17 : -95);
        }
        free_path(path);
    }
    uint32_t record = inode_ref_header + uint32_t(name.size());
    // Beyond one leaf item the kernel keeps further names in extended
    // references, which this driver does not write.
    if (n.ref_item_size + record > btrfs_leaf_data_size(fs->nodesize) - btrfs_item_bytes) fail("too many links", -31);
    trans_handle *trans = start(root);
    uint64_t index = next_dir_index(root);
    {
        tree_path *path = new_path();
        tree_key key = {n.ino, btrfs_inode_ref_key, top_dir};
        int ret = btrfs_search_slot(trans, root, &key, path, int(record), 1);
        if (ret) fail("search for the inode reference", ret > 0 ? -2 : ret);
        ret = btrfs_extend_item(path, record);
        if (ret) fail("extend the inode reference", ret);
        extent_buffer *leaf = path->nodes[0];
        unsigned long at = btrfs_item_ptr_offset(leaf, path->slots[0]) + n.ref_item_size;
        eb_set_u64(leaf, at, 0, index);
        eb_set_u16(leaf, at, 8, uint16_t(name.size()));
        write_eb_bytes(leaf, name.data(), at + inode_ref_header, name.size());
        dirty_extent_buffer(leaf);
        free_path(path);
    }
    std::vector<uint8_t> entry = dir_entry(n.ino, trans->transid, name);
    tree_key key = {top_dir, btrfs_dir_item_key, hash};
    int ret = btrfs_insert_one_item(trans, root, &key, entry.data(), uint32_t(entry.size()));
    if (ret) fail("insert the directory item", ret);
    key = {top_dir, btrfs_dir_index_key, index};
    ret = btrfs_insert_one_item(trans, root, &key, entry.data(), uint32_t(entry.size()));
    if (ret) fail("insert the directory index", ret);
    uint64_t now = uint64_t(time(nullptr));
    change_item(trans, root, {n.ino, btrfs_inode_item_key, 0}, [&](extent_buffer *leaf, unsigned long ii) {
        eb_set_u32(leaf, ii, inode_off_nlink, eb_get_u32(leaf, ii, inode_off_nlink) + 1);
        eb_set_u64(leaf, ii, inode_off_transid, trans->transid);
        eb_set_u64(leaf, ii, inode_off_ctime, now);
    });
    change_top_dir(trans, root, int64_t(name.size()));
    commit(trans, root);
    printf("inode %llu\n", (unsigned long long)n.ino);
}

// Two data extents of the file that follow each other in it must lie side
// by side on disk. In one transaction the file is cut to nothing, which
// frees (pins) every extent, and the first of the two is handed back at
// once, as a commit does with every pinned range; the commit hands back the
// rest. The same process then writes a new file, which takes the freed
// space again.
void cmd_free_unpin(btrfs_fs_handle *fs, const char *name, const char *source, const char *new_name) {
    btrfs_root_handle *root = fs->fs_root;
    uint64_t ino = lookup_name(root, name).ino;
    std::vector<std::pair<uint64_t, uint64_t>> extents;
    walk_items(root, {ino, btrfs_extent_data_key, 0}, [&](extent_buffer *leaf, int slot, const tree_key &key) {
        if (key.objectid != ino || key.type != btrfs_extent_data_key) return false;
        unsigned long fi = btrfs_item_ptr_offset(leaf, slot);
        uint64_t bytenr = eb_get_u64(leaf, fi, file_extent_off_disk_bytenr);
        if (eb_get_u8(leaf, fi, file_extent_off_type) == file_extent_regular && bytenr)
            extents.push_back({bytenr, eb_get_u64(leaf, fi, file_extent_off_disk_num_bytes)});
        return true;
    });
    size_t i = 0;
    while (i + 1 < extents.size() && extents[i].first + extents[i].second != extents[i + 1].first) i++;
    if (i + 1 >= extents.size()) fail("no two extents lie side by side", -22);
    std::pair<uint64_t, uint64_t> first = extents[i], second = extents[i + 1];
    trans_handle *trans = start(root);
    truncate_extents(trans, root, ino, 0, 0);
    change_item(trans, root, {ino, btrfs_inode_item_key, 0}, [&](extent_buffer *leaf, unsigned long ii) {
        eb_set_u64(leaf, ii, inode_off_size, 0);
        eb_set_u64(leaf, ii, inode_off_nbytes, 0);
        eb_set_u64(leaf, ii, inode_off_transid, trans->transid);
    });
    unpin_range(fs, first.first, first.second);
    mark_extent_bits(&fs->free_space_cache, first.first, first.first + first.second - 1, extent_dirty, nullptr);
    commit(trans, root);
    printf("freed %llu %llu %llu\n", (unsigned long long)first.first, (unsigned long long)first.second,
           (unsigned long long)second.second);
    // Nothing stays pinned once the commit handed the ranges back.
    uint64_t start = 0, end = 0;
    bool left = first_extent_with_bits(&fs->pinned_extents, 0, &start, &end, extent_dirty, nullptr) == 0;
    printf("pinned %llu%s\n", (unsigned long long)fs->pinned_total, left ? " ranges left" : "");
    cmd_write_file(fs, source, new_name);
}

}  // namespace write_driver

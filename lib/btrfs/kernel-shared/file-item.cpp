// File extent inserts, and data checksums stored, looked up and removed.
// Removal works in passes: each finds the last checksum item starting
// before the end of the range and deletes it, cuts its front or back, or
// splits it when the range lies inside it.
#include "file-item.h"

#include <cstring>

#include "../base/checksum.h"
#include "../base/endian.h"

#include "../base/messages.h"
#include "accessors.h"
#include "ctree-items.h"
#include "ctree-search.h"
#include "ctree.h"
#include "extent_io.h"
#include "fs-handle.h"
#include "messages.h"
#include "super.h"
#include "transaction.h"
#include "tree-roots.h"

// Cuts the checksums of [bytenr, end) off the item at the path.
static int truncate_one_csum(tree_path *path, const tree_key *key, uint64_t bytenr, uint64_t end, uint32_t csum_size,
                             uint32_t sectorsize) {
    // Exactly one side of the item must stick out of the range. btrfs_del_csums deals with an item
    // wholly inside it, or reaching out on both sides, before it calls this.
    extent_buffer *leaf = path->nodes[0];
    // One checksum stands for one sector: 400 bytes of 4-byte checksums cover 100 sectors, or
    // 409600 bytes of disk at 4096 each.
    uint64_t csum_end = key->offset + uint64_t(btrfs_item_size(leaf, path->slots[0]) / csum_size) * sectorsize;
    if (key->offset < bytenr && csum_end <= end) {
        // The item reaches into the range from before: keep its front.
        return btrfs_truncate_item(path, uint32_t((bytenr - key->offset) / sectorsize * csum_size), 1);
    }
    if (key->offset >= bytenr && csum_end > end && end > key->offset) {
        // The item reaches out of the range at the back: keep its tail.
        int ret = btrfs_truncate_item(path, uint32_t((csum_end - end) / sectorsize * csum_size), 0);
        if (ret) return ret;
        // Truncating from the front raised the key offset by the removed bytes;
        // the item now starts at the range end.
        tree_key k = *key;
        // Bytes cut from the item and bytes of disk differ: dropping 10 checksums of 4 bytes cuts
        // 40 bytes but moves the start by 40960, so the offset is set outright.
        k.offset = end;
        btrfs_set_item_key_safe(leaf->fs_info, path, &k);
        return 0;
    }
    lib_bug_on_fail("1", src_file_item, "truncate_one_csum", 44, 1);
}

// Each pass searches again from the root, because the change before it may have moved items.
// bytenr and len must be multiples of the sector size, as positions in an item come from whole
// divisions.
int btrfs_del_csums(trans_handle *trans, btrfs_root_handle *csum_root, uint64_t bytenr, uint64_t len) {
    if (!csum_root || !len) return 0;
    btrfs_fs_handle *fs = csum_root->fs_info;
    uint32_t csum_size = fs->csum_size, sectorsize = fs->sectorsize;
    uint64_t end = bytenr + len;
    tree_path *path = btrfs_path_alloc();
    if (!path) return -12;
    int ret = 0;
    while (true) {
        // Searching for end - 1 leads to the last item that starts before end and passes over one
        // that starts exactly at end.
        tree_key key = {btrfs_extent_csum_objectid_value, btrfs_extent_csum_key, end - 1};
        ret = btrfs_search_slot(trans, csum_root, &key, path, -1, 1);
        if (ret > 0) {
            // No smaller key exists, so nothing is left to remove; the 1 still in ret becomes 0 at
            // the return.
            if (path->slots[0] == 0) break;
            path->slots[0]--;
        } else if (ret < 0) {
            break;
        }
        extent_buffer *leaf = path->nodes[0];
        btrfs_item_key_to_cpu(leaf, &key, path->slots[0]);
        if (key.objectid != btrfs_extent_csum_objectid_value || key.type != btrfs_extent_csum_key || key.offset >= end)
            break;
        uint64_t csum_end = key.offset + uint64_t(btrfs_item_size(leaf, path->slots[0]) / csum_size) * sectorsize;
        // This relies on items being sorted by start and not overlapping: once one ends before the
        // range, no earlier item can reach into it.
        if (csum_end <= bytenr) break;
        if (key.offset >= bytenr && csum_end <= end) {
            ret = btrfs_del_items(trans, csum_root, path, path->slots[0], 1);
            if (ret) break;
            if (key.offset == bytenr) {
                btrfs_path_release(path);
                break;
            }
        } else if (key.offset < bytenr && csum_end > end) {
            // The range lies inside the item: clear it, split the item at
            // its start, and the next pass cuts the front of the second half.
            unsigned long ptr = btrfs_item_ptr_offset(leaf, path->slots[0]);
            // Take 4-byte checksums, an item of 100 sectors at 0 and a range of sectors 10 to 19:
            // first is 10, bytes 40 to 79 are zeroed and the item is split at byte 40. The second
            // half then begins at bytenr and loses its first 10 checksums in the next pass.
            uint64_t first = (bytenr - key.offset) / sectorsize;
            fill_extent_buffer(leaf, 0, ptr + first * csum_size, (len / sectorsize) * csum_size);
            tree_key new_key = key;
            new_key.offset = bytenr;
            ret = btrfs_split_item(trans, csum_root, path, &new_key, uint32_t(first * csum_size));
            // -11 does not end the removal: the next pass looks the item up again and decides from
            // what it finds.
            if (ret && ret != -11) break;
            ret = 0;
        } else {
            ret = truncate_one_csum(path, &key, bytenr, end, csum_size, sectorsize);
            if (ret) break;
            // The item began before the range, so no earlier item can matter. If the tail was kept
            // instead, earlier items may still lie inside the range and the loop goes on.
            if (key.offset < bytenr) {
                btrfs_path_release(path);
                break;
            }
        }
        btrfs_path_release(path);
    }
    btrfs_path_free(path);
    return ret > 0 ? 0 : ret;
}

uint32_t max_inline_data(uint32_t sectorsize, uint32_t nodesize) {
    // Leaf header, one item header and the inline item's own head.
    constexpr uint32_t overhead = btrfs_header_size + btrfs_item_bytes + file_extent_inline_header;
    uint32_t room = nodesize > overhead ? nodesize - overhead : 0;
    uint32_t a = sectorsize - 1 < room ? sectorsize - 1 : room;
    uint32_t b = room < 4095 ? room : 4095;
    // The larger limit wins: 4096-byte sectors give 4095, while 65536-byte sectors allow more if
    // the node has room. Neither limit exceeds the room in a leaf.
    return a > b ? a : b;
}

uint32_t max_csums_per_item(uint32_t nodesize, uint32_t csum_size) {
    // Leaves space for two item headers and one spare checksum. With the 101-byte leaf header and
    // 25-byte item headers of btrfs, a 16384-byte node and 4-byte checksums give 16233 / 4 - 1 =
    // 4057.
    return (nodesize - btrfs_header_size - 2 * btrfs_item_bytes) / csum_size - 1;
}

static bool no_holes(const btrfs_fs_handle *fs) {
    return sb_u64(fs->super_block_copy, sb_off_incompat_flags) & btrfs_incompat_no_holes;
}

int btrfs_insert_hole_extent(trans_handle *trans, btrfs_root_handle *root, uint64_t ino, uint64_t pos,
                             uint64_t num_bytes) {
    btrfs_fs_handle *fs = root->fs_info;
    if (pos % fs->sectorsize)
        lib_assert_fail("IS_ALIGNED(pos, blocksize)", src_file_item, "btrfs_insert_hole_extent", 123, 0);
    if (num_bytes % fs->sectorsize)
        lib_assert_fail("IS_ALIGNED(num_bytes, blocksize)", src_file_item, "btrfs_insert_hole_extent", 125, 0);
    // With the no-holes feature a gap between extents already stands for a hole, so success is
    // returned without writing an item.
    if (no_holes(fs)) return 0;
    // Zero filling leaves the disk address at 0, which is what marks a regular extent as a hole.
    uint8_t item[file_extent_item_size] = {};
    put_le64(item + file_extent_off_generation, trans->transid);
    put_le64(item + file_extent_off_ram_bytes, num_bytes);
    item[file_extent_off_type] = file_extent_regular;
    put_le64(item + file_extent_off_num_bytes, num_bytes);
    tree_key key = {ino, btrfs_extent_data_key, pos};
    return btrfs_insert_one_item(trans, root, &key, item, file_extent_item_size);
}

int file_extent_insert(trans_handle *trans, btrfs_root_handle *root, uint64_t ino, uint64_t pos, const uint8_t *item) {
    uint8_t copy[file_extent_item_size];
    memcpy(copy, item, sizeof copy);
    // A disk address of 0 means a hole: under no-holes it is not stored at all, otherwise it is
    // stored with a disk length of 0.
    if (get_le64(copy + file_extent_off_disk_bytenr) == 0) {
        if (no_holes(root->fs_info)) return 0;
        put_le64(copy + file_extent_off_disk_num_bytes, 0);
    }
    put_le64(copy + file_extent_off_generation, trans->transid);
    tree_key key = {ino, btrfs_extent_data_key, pos};
    return btrfs_insert_one_item(trans, root, &key, copy, file_extent_item_size);
}

int inline_extent_insert(trans_handle *trans, btrfs_root_handle *root, uint64_t ino, uint64_t pos, const void *data,
                         uint32_t len, uint8_t compression, uint64_t ram_bytes) {
    btrfs_fs_handle *fs = root->fs_info;
    if (len > max_inline_data(fs->sectorsize, fs->nodesize)) return -117;
    tree_path *path = btrfs_path_alloc();
    if (!path) return -12;
    tree_key key = {ino, btrfs_extent_data_key, pos};
    // The data follows the inline head directly, so the item is exactly that head plus len.
    // ram_bytes is stored as given and may differ from len when the data is compressed.
    int ret = btrfs_insert_empty_item(trans, root, path, &key, file_extent_inline_header + len);
    if (!ret) {
        extent_buffer *leaf = path->nodes[0];
        unsigned long fi = btrfs_item_ptr_offset(leaf, path->slots[0]);
        eb_set_u64(leaf, fi, file_extent_off_generation, trans->transid);
        eb_set_u64(leaf, fi, file_extent_off_ram_bytes, ram_bytes);
        eb_set_u8(leaf, fi, file_extent_off_compression, compression);
        eb_set_u8(leaf, fi, file_extent_off_encryption, 0);
        eb_set_u16(leaf, fi, file_extent_off_other_encoding, 0);
        eb_set_u8(leaf, fi, file_extent_off_type, file_extent_inline);
        copy_to_extent_buffer(leaf, data, fi + file_extent_inline_header, len);
        dirty_extent_buffer(leaf);
    }
    btrfs_path_free(path);
    return ret;
}

long csum_item_lookup(trans_handle *trans, btrfs_root_handle *root, tree_path *path, uint64_t bytenr,
                      uint64_t objectid, int csum_type, int cow) {
    // Returns the byte position of the checksum in the leaf, -2 when no item before bytenr belongs
    // to this object, or -27 when the nearest one ends too early. After -27 the path stays on that
    // item, and the caller reads its size.
    btrfs_fs_handle *fs = root->fs_info;
    int csum_size = csum_type_size(csum_type);
    if (csum_size <= 0) return -22;
    tree_key key = {objectid, btrfs_extent_csum_key, bytenr};
    int ret = btrfs_search_slot(trans, root, &key, path, 0, cow);
    if (ret < 0) return ret;
    extent_buffer *leaf = path->nodes[0];
    if (ret == 0) return long(btrfs_item_ptr_offset(leaf, path->slots[0]));
    if (path->slots[0] == 0) return -2;
    path->slots[0]--;
    tree_key found;
    btrfs_item_key_to_cpu(leaf, &found, path->slots[0]);
    if (found.objectid != objectid || found.type != btrfs_extent_csum_key) return -2;
    // The found key sorts before the searched one, so the subtraction cannot wrap. For an item at
    // 0 with 10 checksums of 4 bytes, sector 9 gives a position 36 bytes in, and sector 10 gives
    // -27.
    uint64_t index = (bytenr - found.offset) / fs->sectorsize;
    if (index >= btrfs_item_size(leaf, path->slots[0]) / uint32_t(csum_size)) return -27;
    return long(btrfs_item_ptr_offset(leaf, path->slots[0]) + index * uint32_t(csum_size));
}

// Grows the checksum item just before bytenr by one checksum when it ends
// exactly there and may hold another; 1 when it did not.
static int extend_csum_item(trans_handle *trans, btrfs_root_handle *root, tree_path *path, uint64_t bytenr,
                            uint64_t objectid, uint32_t csum_size, const uint8_t *csum) {
    btrfs_fs_handle *fs = root->fs_info;
    uint32_t max_csums = max_csums_per_item(fs->nodesize, csum_size);
    tree_key key = {objectid, btrfs_extent_csum_key, bytenr};
    // The size passed here asks the search to make room in the leaf for one more checksum, which
    // the earlier lookup did not.
    int ret = btrfs_search_slot(trans, root, &key, path, int(csum_size), 1);
    if (ret < 0) return ret;
    // csum_item_lookup has just found no item with this key, so an exact hit contradicts it.
    if (ret == 0) lib_bug_on_fail("1", src_file_item, "btrfs_insert_file_block_csum", 201, 1);
    if (path->slots[0] == 0) return 1;
    path->slots[0]--;
    extent_buffer *leaf = path->nodes[0];
    tree_key found;
    btrfs_item_key_to_cpu(leaf, &found, path->slots[0]);
    if (found.objectid != objectid || found.type != btrfs_extent_csum_key || found.offset > bytenr) return 1;
    uint64_t index = (bytenr - found.offset) / fs->sectorsize;
    uint32_t count = btrfs_item_size(leaf, path->slots[0]) / csum_size;
    // index equals count only when the item ends at bytenr. An item at 0 with 10 checksums takes
    // sector 10 but not sector 11, which would leave a gap; that one needs its own item.
    if (index >= max_csums || index != count || (bytenr - found.offset) % fs->sectorsize) return 1;
    if (btrfs_leaf_free_space(leaf) < int(csum_size)) return 1;
    ret = btrfs_extend_item(path, csum_size);
    if (ret) return ret;
    leaf = path->nodes[0];
    // count was read before the item grew, so this is the first byte of the new space. The item's
    // position is read again because growing can move its data.
    unsigned long ptr = btrfs_item_ptr_offset(leaf, path->slots[0]) + uint64_t(count) * csum_size;
    copy_to_extent_buffer(leaf, csum, ptr, csum_size);
    dirty_extent_buffer(leaf);
    return 0;
}

// Start of the checksum item after the path's slot, or all ones.
static uint64_t next_csum_start(btrfs_root_handle *root, tree_path *path, uint64_t objectid) {
    path->slots[0]++;
    if (path->slots[0] >= int(btrfs_header_nritems(path->nodes[0])) && btrfs_next_leaf(root, path) != 0)
        return ~uint64_t(0);
    tree_key found;
    btrfs_item_key_to_cpu(path->nodes[0], &found, path->slots[0]);
    if (found.objectid != objectid || found.type != btrfs_extent_csum_key) return ~uint64_t(0);
    return found.offset;
}

int btrfs_insert_file_block_csum(trans_handle *trans, uint64_t bytenr, uint64_t objectid, int csum_type,
                                 const uint8_t *csum) {
    btrfs_fs_handle *fs = trans->fs_info;
    btrfs_root_handle *root = csum_root_for(fs, bytenr);
    if (!root) return -2;
    int csum_size = csum_type_size(csum_type);
    if (csum_size <= 0) return -22;
    uint32_t max_csums = max_csums_per_item(fs->nodesize, uint32_t(csum_size));
    tree_path *path = btrfs_path_alloc();
    if (!path) return -12;
    uint64_t count = 1;
    // Looked up with copy-on-write because a hit is overwritten in place.
    long pos = csum_item_lookup(trans, root, path, bytenr, objectid, csum_type, 1);
    int ret;
    if (pos >= 0) {
        copy_to_extent_buffer(path->nodes[0], csum, static_cast<unsigned long>(pos), uint32_t(csum_size));
        dirty_extent_buffer(path->nodes[0]);
        btrfs_path_free(path);
        return 0;
    }
    if (pos == -27) {
        uint32_t held = btrfs_item_size(path->nodes[0], path->slots[0]) / uint32_t(csum_size);
        btrfs_path_release(path);
        if (held < max_csums) {
            ret = extend_csum_item(trans, root, path, bytenr, objectid, uint32_t(csum_size), csum);
            // 0 is done and a negative value is an error; 1 means the item could not grow, so a
            // new one is inserted below.
            if (ret <= 0) {
                btrfs_path_free(path);
                return ret;
            }
            btrfs_path_release(path);
        }
    } else if (pos == -2) {
        uint64_t next = next_csum_start(root, path, objectid);
        // end lies at most one sector past bytenr, so the division gives 1 or 0, and 0 is raised
        // to 1.
        uint64_t end = next < bytenr + fs->sectorsize ? next : bytenr + fs->sectorsize;
        count = end > bytenr ? (end - bytenr) / fs->sectorsize : 0;
        if (count == 0) count = 1;
        if (count > max_csums) count = max_csums;
        btrfs_path_release(path);
    } else {
        btrfs_path_free(path);
        return int(pos);
    }
    tree_key key = {objectid, btrfs_extent_csum_key, bytenr};
    ret = btrfs_insert_empty_item(trans, root, path, &key, uint32_t(count * uint64_t(csum_size)));
    if (!ret) {
        extent_buffer *leaf = path->nodes[0];
        copy_to_extent_buffer(leaf, csum, btrfs_item_ptr_offset(leaf, path->slots[0]), uint32_t(csum_size));
        dirty_extent_buffer(leaf);
    }
    btrfs_path_free(path);
    return ret;
}

int data_block_csum_insert(trans_handle *trans, uint64_t bytenr, uint64_t objectid, int csum_type,
                           const uint8_t *data) {
    uint8_t csum[btrfs_csum_size];
    // Hashes one full sector, so data must hold sectorsize bytes. Of the csum buffer, only the
    // length belonging to csum_type is stored later.
    if (csum_by_type(csum_type, data, csum, trans->fs_info->sectorsize)) return -22;
    return btrfs_insert_file_block_csum(trans, bytenr, objectid, csum_type, csum);
}

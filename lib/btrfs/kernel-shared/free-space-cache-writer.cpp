// Writing version 1 free space caches (see free-space-cache-writer.h). A
// cache is only right when nothing allocates or frees in its group after its
// ranges were taken: the second transaction therefore changes its header
// and inode items first, runs every queued reference change and root item
// update until the trees stand still, and only then reads the free ranges
// and fills in the items it already copied, which allocates nothing more.
#include "free-space-cache-writer.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "../base/checksum.h"
#include "../base/endian.h"
#include "../base/err-ptr.h"
#include "../base/messages.h"
#include "accessors.h"
#include "block-groups.h"
#include "chunk-map.h"
#include "ctree-items.h"
#include "ctree-search.h"
#include "ctree.h"
#include "extent-alloc.h"
#include "extent-tree.h"
#include "extent_io.h"
#include "file-item.h"
#include "free-space-cache.h"
#include "free-space-tree.h"
#include "fs-handle.h"
#include "logical-io.h"
#include "super.h"
#include "transaction.h"
#include "tree-roots.h"

namespace {

// Inode flags of a cache file: no checksums, no copy-on-write, no
// compression, preallocated.
constexpr uint64_t cache_inode_flags = 0x1b;
// Octal: a regular file that its owner alone may read and write.
constexpr uint32_t cache_inode_mode = 0100600;
constexpr uint32_t inode_item_size = 160;
constexpr uint64_t pages_per_256m = 16;

// One group's cache while it is being written. bg is borrowed from the filesystem's block group
// tree, and disk_bytenr stays 0 until make_cache_file has reserved the data extent.
struct cache_file {
    block_group *bg;
    uint64_t ino;
    uint64_t disk_bytenr;
    uint64_t length;
};

// Half open: start is free, end is the first byte after the range.
struct free_range {
    uint64_t start, end;
};

// Sixteen sectors per whole 256 MiB of the group, rounded down but at least one unit. With
// 4096-byte sectors a 1 GiB group has 4 units, so 64 sectors or 256 KiB; a 100 MiB group has 0,
// counted as 1, so 64 KiB.
uint64_t cache_file_length(const btrfs_fs_handle *fs, const block_group *bg) {
    uint64_t units = bg->length / (uint64_t(256) << 20);
    return (units ? units : 1) * pages_per_256m * fs->sectorsize;
}

// One past the highest objectid of the root tree below the reserved ones
// (subvolume ids and cache inodes share that space), at least 256.
int next_root_tree_objectid(btrfs_fs_handle *fs, uint64_t *id) {
    tree_path *path = btrfs_path_alloc();
    if (!path) return -12;
    tree_key key = {btrfs_last_free_objectid, 0xff, ~uint64_t(0)};
    // The key sorts after any item of the last usable objectid, so the search normally ends on the
    // slot where it would be inserted, and the item wanted is the one before that slot.
    int ret = btrfs_search_slot(nullptr, fs->tree_root, &key, path, 0, 0);
    *id = btrfs_first_free_objectid;
    if (ret >= 0) {
        ret = 0;
        bool have = true;
        // At slot 0 the predecessor lies in the previous leaf. If there is none, *id keeps its
        // starting value.
        if (path->slots[0] == 0)
            have = btrfs_walk_prev_leaf(fs->tree_root, path) == 0;
        else
            path->slots[0]--;
        int nr = int(btrfs_header_nritems(path->nodes[0]));
        if (have && nr) {
            if (path->slots[0] >= nr) path->slots[0] = nr - 1;
            tree_key found;
            btrfs_item_key_to_cpu(path->nodes[0], &found, path->slots[0]);
            // A highest objectid of 260 gives 261. One below the free range, such as 5, leaves the
            // result at the first free objectid.
            if (found.objectid >= btrfs_first_free_objectid && found.objectid < btrfs_last_free_objectid)
                *id = found.objectid + 1;
        }
    }
    btrfs_path_free(path);
    return ret;
}

// Makes the data extent with its accounting, then the inode, the file extent and the header item.
// Nothing is undone when a step fails: the caller marks the whole transaction aborted.
int make_cache_file(trans_handle *trans, cache_file *f) {
    btrfs_fs_handle *fs = trans->fs_info;
    btrfs_root_handle *root = fs->tree_root;
    tree_key ins;
    int ret = btrfs_reserve_extent(trans, root, f->length, 0, 0, ~uint64_t(0), &ins, 1);
    if (ret) return ret;
    f->disk_bytenr = ins.objectid;
    // An extent item with one inline data reference: 24 bytes of count, generation and flags, a
    // type byte, then 28 bytes naming the root, inode, file offset and reference count.
    // free_space_cache_clear_v1 later frees the extent by the same root, inode and offset.
    uint8_t ei[extent_item_size + 29] = {};
    put_le64(ei, 1);
    put_le64(ei + 8, trans->transid);
    put_le64(ei + 16, btrfs_extent_flag_data);
    ei[24] = btrfs_extent_data_ref_key;
    put_le64(ei + 25, btrfs_root_tree_objectid);
    put_le64(ei + 33, f->ino);
    put_le64(ei + 41, 0);
    put_le32(ei + 49, 1);
    tree_key key = {f->disk_bytenr, btrfs_extent_item_key, f->length};
    ret = btrfs_insert_one_item(trans, extent_root_for(fs, f->disk_bytenr), &key, ei, sizeof ei);
    // The extent item was inserted directly, not through a queued reference change, so the group's
    // used bytes and the free space records have to be brought in line here.
    if (!ret) ret = update_block_group(trans, f->disk_bytenr, f->length, 1, 0);
    if (!ret) ret = free_space_tree_remove(trans, f->disk_bytenr, f->length);
    if (ret) return ret;

    uint8_t inode[inode_item_size] = {};
    put_le64(inode, trans->transid);
    put_le64(inode + 8, trans->transid);
    // Size and byte count both cover the whole file. The loader reads the size back from offset 16
    // and sizes its buffer by it.
    put_le64(inode + 16, f->length);
    put_le64(inode + 24, f->length);
    put_le32(inode + 40, 1);
    put_le32(inode + 52, cache_inode_mode);
    put_le64(inode + 64, cache_inode_flags);
    put_le64(inode + 72, 1);
    key = {f->ino, btrfs_inode_item_key, 0};
    ret = btrfs_insert_one_item(trans, root, &key, inode, sizeof inode);
    if (ret) return ret;

    // One regular extent from file offset 0 covers the file, so page p lies at disk_bytenr + p *
    // sectorsize and fill_cache_files can write the file as one contiguous run.
    uint8_t fi[file_extent_item_size] = {};
    put_le64(fi + file_extent_off_generation, trans->transid);
    put_le64(fi + file_extent_off_ram_bytes, f->length);
    fi[file_extent_off_type] = file_extent_regular;
    put_le64(fi + file_extent_off_disk_bytenr, f->disk_bytenr);
    put_le64(fi + file_extent_off_disk_num_bytes, f->length);
    put_le64(fi + file_extent_off_num_bytes, f->length);
    key = {f->ino, btrfs_extent_data_key, 0};
    ret = btrfs_insert_one_item(trans, root, &key, fi, sizeof fi);
    if (ret) return ret;

    // No entries yet: until the second transaction fills it, the cache is
    // one a reader skips.
    uint8_t header[free_space_header_size] = {};
    disk_key loc;
    tree_key lk = {f->ino, btrfs_inode_item_key, 0};
    cpu_key_to_disk(&loc, &lk);
    // The header starts with the inode's key in its 17-byte disk form; the generation follows at
    // 17, the entry count at 25 and the bitmap count at 33. The last two stay zero here.
    memcpy(header, loc.bytes, btrfs_disk_key_size);
    put_le64(header + 17, trans->transid);
    key = {btrfs_free_space_objectid, 0, f->bg->start};
    return btrfs_insert_one_item(trans, root, &key, header, sizeof header);
}

// Runs fn on the item at key, copied for writing; -2 when it is missing.
template <typename F>
int with_item(trans_handle *trans, const tree_key &key, F fn) {
    tree_path *path = btrfs_path_alloc();
    if (!path) return -12;
    // Searching with copy-on-write and no size change gives a writable leaf whose layout stays as
    // it is, so fn may overwrite bytes of the item but not resize it.
    int ret = btrfs_search_slot(trans, trans->fs_info->tree_root, &key, path, 0, 1);
    if (ret > 0) ret = -2;
    if (!ret) {
        extent_buffer *leaf = path->nodes[0];
        fn(leaf, btrfs_item_ptr_offset(leaf, path->slots[0]));
        dirty_extent_buffer(leaf);
    }
    btrfs_path_free(path);
    return ret;
}

// Called twice per cache in the second transaction. The first call, with 0 entries, gets the
// leaves copied before the free ranges are read; the second stores the real count in leaves that
// this transaction already owns. The inode's generation and the header's must agree, or the loader
// rejects the cache.
int set_generations(trans_handle *trans, const cache_file &f, uint64_t entries) {
    int ret = with_item(trans, {f.ino, btrfs_inode_item_key, 0}, [&](extent_buffer *leaf, unsigned long p) {
        eb_set_u64(leaf, p, 0, trans->transid);
        eb_set_u64(leaf, p, 8, trans->transid);
    });
    if (ret) return ret;
    return with_item(trans, {btrfs_free_space_objectid, 0, f.bg->start}, [&](extent_buffer *leaf, unsigned long p) {
        eb_set_u64(leaf, p, 17, trans->transid);
        eb_set_u64(leaf, p, 25, entries);
        eb_set_u64(leaf, p, 33, 0);
    });
}

// True while something is still pending that could allocate or free blocks: queued changes,
// unprocessed reference heads, block groups whose items are not yet written, or roots not yet
// updated.
bool trees_moving(const trans_handle *trans) {
    const btrfs_fs_handle *fs = trans->fs_info;
    return trans->queued_changes || trans->refs.num_heads_total || !list_empty(&trans->dirty_block_groups) ||
           !list_empty(&fs->dirty_roots);
}

// Applies every queued change until the trees stand still.
int settle_trees(trans_handle *trans) {
    int ret = btrfs_run_delayed_refs(trans, -1);
    if (!ret) ret = commit_changed_roots(trans);
    // One pass is not enough: writing block group items copies tree blocks, which queues new
    // reference changes, which in turn dirty groups and roots again. The loop ends once a pass
    // leaves nothing behind.
    while (!ret && trees_moving(trans)) {
        ret = flush_dirty_block_groups(trans);
        if (!ret) ret = btrfs_run_delayed_refs(trans, -1);
        if (!ret) ret = commit_changed_roots(trans);
    }
    return ret;
}

// The group's free ranges: the gaps between its extent items, less the
// super block copies inside it.
int group_free_ranges(btrfs_fs_handle *fs, block_group *bg, std::vector<free_range> *out) {
    // The caller reuses one vector for its groups, so the ranges of the previous group must go
    // first.
    out->clear();
    btrfs_root_handle *extent_root = extent_root_for(fs, bg->start);
    std::vector<free_range> gaps;
    int ret = for_each_extent_gap(fs, extent_root, bg->start, bg->start + bg->length, false,
                                  [&gaps](uint64_t start, uint64_t end) { gaps.push_back({start, end}); });
    if (ret) return ret;
    std::vector<free_range> supers;
    // A group that begins below the primary super block also loses the space in front of it: a
    // group at 0 gives up everything from 0 to the super block's offset.
    if (bg->start < btrfs_super_info_offset) supers.push_back({bg->start, btrfs_super_info_offset});
    for (int i = 0; i < btrfs_super_mirror_max; i++) {
        uint64_t *logical = nullptr;
        int nr = 0, stripe_len = 0;
        // Super block copies sit at fixed physical offsets. This maps one back to logical
        // addresses in the group's chunk; there may be none or several, and each takes a whole
        // stripe length out of the free space.
        ret = btrfs_rmap_block(fs, bg->start, btrfs_sb_offset(i), &logical, &nr, &stripe_len);
        if (ret) return ret;
        for (int j = 0; j < nr; j++) supers.push_back({logical[j], logical[j] + uint64_t(stripe_len)});
        free(logical);
    }
    for (free_range g : gaps) {
        // Cut every super block copy out of the gap.
        std::vector<free_range> pieces = {g};
        for (const free_range &s : supers) {
            std::vector<free_range> next;
            for (const free_range &p : pieces) {
                // Ranges that merely touch do not overlap, as the ends are exclusive. Otherwise
                // what sticks out on either side survives: [100, 200) cut by [120, 130) leaves
                // [100, 120) and [130, 200), and a copy covering the whole piece leaves nothing.
                if (s.end <= p.start || s.start >= p.end) {
                    next.push_back(p);
                    continue;
                }
                if (s.start > p.start) next.push_back({p.start, s.start});
                if (s.end < p.end) next.push_back({s.end, p.end});
            }
            // The surviving pieces are the input for the next copy, so one gap can be cut several
            // times.
            pieces.swap(next);
        }
        for (const free_range &p : pieces) out->push_back(p);
    }
    return 0;
}

// The cache file's pages for these ranges; false when they do not fit.
bool build_pages(const btrfs_fs_handle *fs, const std::vector<free_range> &ranges, uint64_t length,
                 uint64_t generation, std::vector<uint8_t> *file) {
    uint32_t ss = fs->sectorsize;
    uint64_t num_pages = length / ss;
    file->assign(length, 0);
    // Page 0 opens with a 4-byte checksum per page and the 8-byte generation. With 64 pages of
    // 4096 bytes the first entry goes to byte 264.
    uint64_t page = 0, pos = num_pages * 4 + 8;
    if (pos > ss) return false;
    put_le64(file->data() + num_pages * 4, generation);
    for (const free_range &r : ranges) {
        // An entry is not split across pages. The loader moves on under the same condition, so
        // both sides must agree on it.
        if (pos + free_space_entry_disk_size > ss) {
            if (++page >= num_pages) return false;
            pos = 0;
        }
        uint8_t *e = file->data() + page * ss + pos;
        put_le64(e, r.start);
        put_le64(e + 8, r.end - r.start);
        e[16] = free_space_entry_extent;
        pos += free_space_entry_disk_size;
    }
    // Checksums come last, when the pages are final. Page 0's sum leaves out the checksum array
    // itself, so storing the sums does not change what they cover, yet it does include the
    // generation.
    for (uint64_t p = 0; p < num_pages; p++) {
        uint64_t skip = p ? 0 : num_pages * 4;
        uint8_t digest[btrfs_csum_size] = {};
        csum_crc32c(file->data() + p * ss + skip, uint32_t(ss - skip), digest);
        memcpy(file->data() + p * 4, digest, 4);
    }
    return true;
}

int make_cache_files(btrfs_fs_handle *fs, std::vector<cache_file> *files) {
    trans_handle *trans = btrfs_begin_transaction(fs->tree_root, 1);
    if (is_err(trans)) return ptr_err(trans);
    uint64_t ino = 0;
    int ret = 0;
    for (rbtree_node *n = rbtree_first(&fs->block_group_cache); n && !ret; n = rbtree_next(n)) {
        block_group *bg = rbtree_entry(n, block_group, rb_node);
        // Old caches are removed for small groups as well, which is why the size test comes after
        // this call.
        ret = free_space_cache_clear_v1(trans, bg);
        if (ret || bg->length < free_space_cache_min_group) continue;
        // Looked up once and then counted up. Old cache inodes of later groups are still in the
        // tree at this point, so the numbers handed out lie above them too.
        if (!ino) ret = next_root_tree_objectid(fs, &ino);
        if (ret) break;
        files->push_back({bg, ino++, 0, cache_file_length(fs, bg)});
        ret = make_cache_file(trans, &files->back());
    }
    if (ret) {
        // The aborted transaction still goes through btrfs_commit_trans; its result is dropped so
        // that the caller gets the first error.
        btrfs_mark_transaction_aborted(trans, ret);
        btrfs_commit_trans(trans, fs->tree_root);
        return ret;
    }
    return btrfs_commit_trans(trans, fs->tree_root);
}

int fill_cache_files(btrfs_fs_handle *fs, const std::vector<cache_file> &files) {
    trans_handle *trans = btrfs_begin_transaction(fs->tree_root, 1);
    if (is_err(trans)) return ptr_err(trans);
    int ret = 0;
    for (const cache_file &f : files)
        if (!ret) ret = set_generations(trans, f, 0);
    // The super block names the same generation as the headers, the inodes and page 0 of the
    // files. It is set before the trees settle and goes out with this commit.
    put_le64(fs->super_block_copy + sb_off_cache_generation, trans->transid);
    if (!ret) ret = settle_trees(trans);
    std::vector<free_range> ranges;
    std::vector<uint8_t> file;
    for (const cache_file &f : files) {
        if (ret) break;
        ret = group_free_ranges(fs, f.bg, &ranges);
        if (ret) break;
        bool fits = build_pages(fs, ranges, f.length, trans->transid, &file);
        // A group too fragmented for its file keeps an empty cache.
        if (fits) ret = write_data_to_disk(fs, file.data(), f.disk_bytenr, f.length);
        // The entry count is stored after the data has been written. With 0 entries the loader
        // passes the cache over, whatever its data extent holds.
        if (!ret) ret = set_generations(trans, f, fits ? ranges.size() : 0);
    }
    // Filling the items must not have moved anything the caches describe.
    if (!ret && trees_moving(trans)) {
        msg_error("free space changed while its cache was written");
        ret = -11;
    }
    if (ret) {
        btrfs_mark_transaction_aborted(trans, ret);
        btrfs_commit_trans(trans, fs->tree_root);
        return ret;
    }
    return btrfs_commit_trans(trans, fs->tree_root);
}

}  // namespace

int write_free_space_caches(btrfs_fs_handle *fs) {
    if (sb_u64(fs->super_block_copy, sb_off_compat_ro_flags) & btrfs_compat_ro_free_space_tree) {
        msg_error("a free space cache cannot be written beside the free space tree");
        return -22;
    }
    std::vector<cache_file> files;
    // Once this has committed, the caches on disk have headers with no entries. If the second
    // transaction fails, the loader finds nothing to use in them.
    int ret = make_cache_files(fs, &files);
    if (ret) return ret;
    return fill_cache_files(fs, files);
}

// In-memory free space entries, the version 1 cache loader and the removal
// of a cache (see free-space-cache.h). The loader reads the whole cache
// file, checks every page's CRC-32C and the generation, links the entries,
// fills the bitmaps from their pages and merges everything into extents;
// every count and position taken from the disk is checked against the
// file before it is used, and any failure drops what was read.
#include "free-space-cache.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "../base/checksum.h"
#include "../base/endian.h"
#include "../base/messages.h"
#include "accessors.h"
#include "block-groups.h"
#include "ctree-items.h"
#include "ctree-search.h"
#include "ctree.h"
#include "extent-tree.h"
#include "extent_io.h"
#include "file-item.h"
#include "fs-handle.h"
#include "logical-io.h"
#include "messages.h"
#include "transaction.h"

namespace {

constexpr char src_free_space_cache[] = "btrfs/kernel-shared/free-space-cache";

// Passes null through, so the result of rbtree_prev or rbtree_next can be converted without a
// check.
free_space_entry *entry_of(rbtree_node *n) { return n ? rbtree_entry(n, free_space_entry, offset_index) : nullptr; }

// An extent entry has a null bitmap, which free accepts. The entry must already be out of the
// tree.
void free_entry(free_space_entry *e) {
    free(e->bitmap);
    free(e);
}

// Bytes one bitmap describes, at one bit per unit: with a unit and a bitmap size of 4096, 4096 * 8
// * 4096 is 128 MiB.
uint64_t bitmap_area(const free_space_ctl *ctl) { return uint64_t(ctl->unit) * 8 * ctl->bitmap_size; }

// Tests the end alone, so callers pass an entry that starts at or before offset. Null and bitmap
// entries give false.
bool reaches_past(const free_space_entry *e, uint64_t offset) {
    return e && !e->bitmap && e->offset + e->bytes > offset;
}

// The entries at exactly `offset` (an extent and a bitmap may share it),
// and the last entry starting below it.
void find_around(free_space_ctl *ctl, uint64_t offset, free_space_entry **extent, free_space_entry **bitmap,
                 free_space_entry **below) {
    *extent = *bitmap = *below = nullptr;
    // One descent from the root. Each step to the right records a closer entry in *below, which is
    // the nearest one when nothing starts at offset itself; tree_search_offset looks at it in that
    // case alone.
    rbtree_node *n = ctl->free_space_offset.node;
    while (n) {
        free_space_entry *e = entry_of(n);
        if (e->offset < offset) {
            *below = e;
            n = n->right;
        } else if (e->offset > offset) {
            n = n->left;
        } else {
            // Extents sort before bitmaps at one offset: look both ways.
            if (e->bitmap) {
                *bitmap = e;
                n = n->left;
            } else {
                *extent = e;
                n = n->right;
            }
        }
    }
}

// Orders by offset, then extents before bitmaps. Two entries compare equal when both offset and
// kind match, and that is what makes link_free_space refuse a duplicate.
int compare_entries(const rbtree_node *tree_node, const void *other) {
    const free_space_entry *t = entry_of(const_cast<rbtree_node *>(tree_node));
    // The new node is handed over, not its record.
    const free_space_entry *o = entry_of(const_cast<rbtree_node *>(static_cast<const rbtree_node *>(other)));
    if (o->offset != t->offset) return o->offset < t->offset ? -1 : 1;
    bool ob = o->bitmap != nullptr, tb = t->bitmap != nullptr;
    if (ob == tb) return 0;
    return ob ? 1 : -1;
}

}  // namespace

int free_space_ctl_init(block_group *bg, uint32_t unit) {
    free_space_ctl *ctl = static_cast<free_space_ctl *>(calloc(1, sizeof *ctl));
    if (!ctl) return -12;
    ctl->unit = unit;
    // A bitmap takes one unit of bytes, so on disk it fills one page of the cache file.
    ctl->bitmap_size = unit;
    ctl->start = bg->start;
    ctl->owner = bg;
    bg->free_cache = ctl;
    return 0;
}

// On success the tree holds the entry and the totals include its bytes. On -17 the totals are
// unchanged and the caller still owns the entry. An extent of zero bytes is a programming error
// and stops here, so input from disk has to be tested before the call.
int link_free_space(free_space_ctl *ctl, free_space_entry *entry) {
    if (!entry->bitmap && !entry->bytes)
        lib_bug_on_fail("!info->bitmap && !info->bytes", src_free_space_cache, "link_free_space", 99, 1);
    int ret = rbtree_insert_by(&ctl->free_space_offset, &entry->offset_index, compare_entries);
    if (ret) return -17;
    ctl->free_space += entry->bytes;
    ctl->free_extents++;
    return 0;
}

// Subtracts the bytes the entry has now, so they must not change while it is linked: callers
// unlink, change the size, then link again. The entry is not freed.
void free_space_unlink(free_space_ctl *ctl, free_space_entry *entry) {
    rbtree_erase(&entry->offset_index, &ctl->free_space_offset);
    ctl->free_extents--;
    ctl->free_space -= entry->bytes;
}

// Finds the entry covering offset, preferring extents to bitmaps. A bitmap result says that its
// area includes offset, not that the bit for it is set.
free_space_entry *tree_search_offset(free_space_ctl *ctl, uint64_t offset) {
    free_space_entry *extent, *bitmap, *below;
    find_around(ctl, offset, &extent, &bitmap, &below);
    if (extent) return extent;
    if (bitmap) {
        // An extent that starts earlier may run into the bitmap's area. With an extent over [0,
        // 12K) and a bitmap at 8K, a search for 8K returns the extent.
        free_space_entry *prev = entry_of(rbtree_prev(&bitmap->offset_index));
        return reaches_past(prev, offset) ? prev : bitmap;
    }
    if (!below) return nullptr;
    if (below->offset > offset)
        lib_bug_on_fail("entry->offset > offset", src_free_space_cache, "tree_search_offset", 123, 1);
    // An extent counts if it reaches past offset. One that ends exactly at offset does not contain
    // it, so the answer is null.
    if (!below->bitmap) return below->offset + below->bytes > offset ? below : nullptr;
    // The nearest entry is a bitmap, but an extent sorted just before it, perhaps at the same
    // start, may still cover offset and then wins.
    free_space_entry *prev = entry_of(rbtree_prev(&below->offset_index));
    if (reaches_past(prev, offset)) return prev;
    return offset < below->offset + bitmap_area(ctl) ? below : nullptr;
}

// Adds a free range and joins it with the extents that touch it. With [4K, 8K) and [12K, 20K)
// present, adding [8K, 12K) takes in the right one for 12K bytes, then the left one for 16K from
// 4K, and links the single extent [4K, 20K).
int free_space_add(free_space_ctl *ctl, uint64_t offset, uint64_t bytes) {
    free_space_entry *e = static_cast<free_space_entry *>(calloc(1, sizeof *e));
    if (!e) return -12;
    e->offset = offset;
    e->bytes = bytes;
    // The right neighbour is looked up at the first byte after the range, and the left one is
    // normally its predecessor in the tree. Without a right neighbour or a predecessor, the left
    // is whatever covers the byte just before the range.
    free_space_entry *right = tree_search_offset(ctl, offset + bytes);
    free_space_entry *left = right ? entry_of(rbtree_prev(&right->offset_index)) : nullptr;
    if (!left) left = tree_search_offset(ctl, offset - 1);
    if (right && !right->bitmap) {
        free_space_unlink(ctl, right);
        e->bytes += right->bytes;
        // When right had no predecessor, the search at offset - 1 can return right itself. It is
        // freed on the next line, so left must not keep pointing to it.
        if (left == right) left = nullptr;
        free_entry(right);
    }
    // Joined only when it ends exactly where the new range starts. Bitmaps stay as they are.
    if (left && !left->bitmap && left->offset + left->bytes == offset) {
        free_space_unlink(ctl, left);
        e->offset = left->offset;
        e->bytes += left->bytes;
        free_entry(left);
    }
    int ret = link_free_space(ctl, e);
    if (ret) {
        fprintf(stderr, "btrfs: unable to add free space :%d\n", -17);
        free_entry(e);
        return -17;
    }
    return 0;
}

void free_space_ctl_clear(free_space_ctl *ctl) {
    rbtree_node *n;
    // Taking the last entry afresh each time avoids stepping from a node that was just freed.
    // Unlinking also takes each entry's bytes off the totals; the ctl itself stays allocated for
    // reuse.
    while ((n = rbtree_last(&ctl->free_space_offset))) {
        free_space_entry *e = entry_of(n);
        free_space_unlink(ctl, e);
        free_entry(e);
    }
}

void block_group_free_space_clear(block_group *bg) {
    if (bg->free_cache) free_space_ctl_clear(bg->free_cache);
}

void free_space_dump(block_group *bg, uint64_t bytes) {
    free_space_ctl *ctl = bg->free_cache;
    int count = 0;
    if (ctl) {
        for (rbtree_node *n = rbtree_first(&ctl->free_space_offset); n; n = rbtree_next(n)) {
            free_space_entry *e = entry_of(n);
            fprintf(stderr, "entry offset %llu, bytes %llu, bitmap %s\n", (unsigned long long)e->offset,
                    (unsigned long long)e->bytes, e->bitmap ? "yes" : "no");
            // Entries of a read-only group are printed but not counted, since nothing can be
            // allocated from them.
            if (e->bytes >= bytes && !bg->read_only) count++;
        }
    }
    fprintf(stderr, "%d blocks of free space at or bigger than bytes is \n", count);
}

// Points the cursor at the start of page ctl->index and moves the index on, so afterwards the
// index names the next page to map. Running past the last page is a bug in the caller, which has
// to check first.
void io_ctl_map_page(io_ctl *ctl) {
    if (ctl->index >= ctl->num_pages)
        lib_bug_on_fail("io_ctl->index >= io_ctl->num_pages", src_free_space_cache, "io_ctl_map_page", 188, 1);
    uint32_t sectorsize = ctl->root->fs_info->sectorsize;
    ctl->orig = ctl->buffer + uint64_t(ctl->index) * sectorsize;
    ctl->cur = ctl->orig;
    ctl->size = sectorsize;
    ctl->index++;
}

// Maps the next page and checks its sum. index must equal ctl->index on entry, as it picks the
// stored checksum while the mapping uses the ctl's own index.
int io_ctl_check_page(io_ctl *ctl, uint32_t index) {
    io_ctl_map_page(ctl);
    // Without checksums the cursor is left at the very start of the page, page 0 included;
    // load_entries then steps over the unused head itself.
    if (!ctl->check_crcs) return 0;
    uint32_t sectorsize = ctl->root->fs_info->sectorsize;
    // The checksum array at the front of page 0 is not part of that page's sum: with 64 pages the
    // sum starts at byte 256. The sums for the other pages are read from this array too, so page 0
    // has to be in the buffer whichever page is checked.
    uint32_t offset = index == 0 ? ctl->num_pages * 4 : 0;
    uint32_t stored = get_le32(ctl->buffer + uint64_t(index) * 4);
    uint8_t digest[btrfs_csum_size] = {};
    csum_crc32c(ctl->orig + offset, sectorsize - offset, digest);
    if (get_le32(digest) != stored) {
        fprintf(stderr, "btrfs: csum mismatch on free space cache\n");
        // Leaves no usable cursor behind a page that failed.
        ctl->cur = ctl->orig = nullptr;
        ctl->size = 0;
        return -5;
    }
    // Steps over the checksum array, so the caller finds the generation at the cursor.
    if (index == 0) {
        ctl->cur += offset;
        ctl->size -= offset;
    }
    return 0;
}

namespace {

// Host-order copy of a header item. location is the key of the cache inode; num_entries counts
// extents and bitmaps together, num_bitmaps just the bitmaps among them.
struct cache_header {
    tree_key location;
    uint64_t generation, num_entries, num_bitmaps;
};

// The group's header item; 0 found, else "no cache".
int read_cache_header(btrfs_fs_handle *fs, tree_path *path, uint64_t start, cache_header *h) {
    tree_key key = {btrfs_free_space_objectid, 0, start};
    int ret = btrfs_search_slot(nullptr, fs->tree_root, &key, path, 0, 0);
    // A search error is treated like a missing header, because a cache is optional and its absence
    // is no failure.
    if (ret) return 1;
    extent_buffer *leaf = path->nodes[0];
    // The fields read below reach past offset 33, so a shorter item must be turned away first.
    if (btrfs_item_size(leaf, path->slots[0]) < free_space_header_size) return 1;
    unsigned long p = btrfs_item_ptr_offset(leaf, path->slots[0]);
    disk_key dk;
    copy_from_extent_buffer(leaf, dk.bytes, p, btrfs_disk_key_size);
    disk_key_to_cpu(&h->location, &dk);
    h->generation = eb_get_u64(leaf, p, 17);
    h->num_entries = eb_get_u64(leaf, p, 25);
    h->num_bitmaps = eb_get_u64(leaf, p, 33);
    return 0;
}

// Reads the cache file (its regular file extents) into buf of `length` bytes.
int read_cache_file(btrfs_fs_handle *fs, tree_path *path, uint64_t ino, uint8_t *buf, uint64_t length) {
    tree_key key = {ino, btrfs_extent_data_key, 0};
    // The search must hit exactly: the file's first extent has to start at offset 0.
    int ret = btrfs_search_slot(nullptr, fs->tree_root, &key, path, 0, 0);
    if (ret < 0) return ret;
    if (ret > 0) {
        fprintf(stderr, "Couldn't find file extent item for free space inode %llu\n", (unsigned long long)ino);
        return -22;
    }
    uint64_t total = 0;
    while (total < length) {
        extent_buffer *leaf = path->nodes[0];
        if (path->slots[0] >= int(btrfs_header_nritems(leaf))) {
            // Running out of leaves before length bytes were found means the file is shorter than
            // its inode says.
            if (btrfs_next_leaf(fs->tree_root, path)) return -22;
            continue;
        }
        btrfs_item_key_to_cpu(leaf, &key, path->slots[0]);
        unsigned long fi = btrfs_item_ptr_offset(leaf, path->slots[0]);
        // Walking by slot can run into the next inode's items or another item type. The size test
        // comes before the type byte is read, as an inline extent may be shorter than the fields
        // used below.
        if (key.objectid != ino || key.type != btrfs_extent_data_key ||
            btrfs_item_size(leaf, path->slots[0]) < file_extent_item_size ||
            eb_get_u8(leaf, fi, file_extent_off_type) != file_extent_regular) {
            fprintf(stderr, "Not the file extent type we wanted\n");
            return -22;
        }
        // The bounds test that follows compares num with the room left after key.offset. Adding
        // the two values from disk instead could wrap and let a bad extent through.
        uint64_t num = eb_get_u64(leaf, fi, file_extent_off_num_bytes);
        uint64_t disk = eb_get_u64(leaf, fi, file_extent_off_disk_bytenr) + eb_get_u64(leaf, fi, file_extent_off_offset);
        // The extent must land inside the file: the buffer was sized by it.
        if (key.offset > length || num > length - key.offset) {
            fprintf(stderr, "free space inode %llu has an extent at %llu past its size %llu\n",
                    (unsigned long long)ino, (unsigned long long)key.offset, (unsigned long long)length);
            return -22;
        }
        for (uint64_t done = 0; done < num;) {
            uint64_t len = num - done;
            ret = read_logical_data(fs, buf + key.offset + done, disk + done, &len, 0);
            if (ret) return ret;
            // A read may return fewer bytes than asked for, and len then says how many. Zero bytes
            // without an error would keep this loop running forever.
            if (!len) return -5;
            done += len;
        }
        total += num;
        path->slots[0]++;
    }
    return 0;
}

// Merges touching extents and turns every bitmap into extents: 1, or the
// error of a bitmap run that clashes with an extent of the same start (a
// cache whose entries overlap is damaged, never a reason to stop the process).
int merge_space_tree(free_space_ctl *ctl) {
// Joining entries or expanding a bitmap removes nodes the walk may be standing on, so it starts
// over from the first entry after such a change. It ends because bitmaps are not created here and
// each join leaves one extent fewer.
restart:
    for (rbtree_node *n = rbtree_first(&ctl->free_space_offset); n;) {
        free_space_entry *e = entry_of(n);
        if (e->bitmap) {
            // Unlinking takes off the byte count stored in the entry, and the runs added below
            // count what the bits really say. The final total therefore rests on the bits, and
            // free_space_cache_load compares that total with the block group.
            free_space_unlink(ctl, e);
            uint64_t bits = uint64_t(ctl->bitmap_size) * 8;
            for (uint64_t i = 0; i < bits;) {
                if (!(e->bitmap[i / 8] & (1u << (i % 8)))) {
                    i++;
                    continue;
                }
                // A run of set bits becomes one extent. With a unit of 4096, bits 3 to 5 give
                // 12288 bytes starting 12288 bytes into the bitmap's area.
                uint64_t first = i;
                while (i < bits && (e->bitmap[i / 8] & (1u << (i % 8)))) i++;
                int ret = free_space_add(ctl, e->offset + first * ctl->unit, (i - first) * ctl->unit);
                if (ret) {
                    // The bitmap entry is already out of the tree, so nobody else would free it.
                    // Runs added so far stay linked until the caller clears the ctl.
                    free_entry(e);
                    return ret;
                }
            }
            free_entry(e);
            goto restart;
        }
        rbtree_node *next_node = rbtree_next(n);
        free_space_entry *next = entry_of(next_node);
        if (!next) return 1;
        // A following bitmap is left alone here; the walk reaches it next and expands it.
        if (!next->bitmap && e->offset + e->bytes == next->offset) {
            // Both leave the tree before the size changes, to keep the totals right. Linking e
            // again cannot clash, because its own start was just vacated.
            free_space_unlink(ctl, e);
            free_space_unlink(ctl, next);
            e->bytes += next->bytes;
            free_entry(next);
            link_free_space(ctl, e);
            goto restart;
        }
        n = next_node;
    }
    return 1;
}

// Steps 4 to 8 of a load: 1 loaded, 0 not loaded, or an error.
int load_entries(btrfs_fs_handle *fs, free_space_ctl *ctl, tree_path *path, const cache_header &h, uint64_t length,
                 uint64_t group_start) {
    uint32_t sectorsize = fs->sectorsize;
    // Rounding the size up by adding first would wrap a size near the top of
    // the range to no pages at all, and the buffer would be sized by that.
    uint64_t num_pages = length / sectorsize + (length % sectorsize != 0);
    // One reserved inode number marks a cache without page checksums. Its page 0 then has a
    // 16-byte head, with the generation in the second half.
    bool crcs = h.location.objectid != btrfs_free_ino_objectid_value;
    // Page 0 must hold the page checksums and the generation, and the
    // header's counts must fit in the pages, or the cursor would run past
    // the file; the cursor counts pages in 32 bits.
    uint64_t head = crcs ? num_pages * 4 + 8 : 16;
    // With 17-byte entries, 4096-byte sectors and 64 pages, page 0 has a head of 264 bytes and
    // room for 225 entries; the other 63 pages hold 240 each, so the capacity is 15345.
    uint64_t per_page = sectorsize / free_space_entry_disk_size;
    uint64_t capacity = head <= sectorsize ? (sectorsize - head) / free_space_entry_disk_size : 0;
    if (num_pages > 1) capacity += (num_pages - 1) * per_page;
    if (num_pages > UINT32_MAX || head > sectorsize || h.num_entries > capacity || h.num_bitmaps > num_pages) {
        fprintf(stderr, "free space cache for block group %llu does not fit its %llu pages\n",
                (unsigned long long)group_start, (unsigned long long)num_pages);
        return -5;
    }
    // Whole pages and zeroed: if length is not a multiple of the sector size, the rest of the last
    // page is checksummed as zeros.
    uint8_t *buf = static_cast<uint8_t *>(calloc(1, num_pages * sectorsize));
    if (!buf) return -12;
    // The path still holds the leaf with the inode item and must be let go before it serves
    // another search.
    btrfs_path_release(path);
    int ret = read_cache_file(fs, path, h.location.objectid, buf, length);
    if (ret) {
        free(buf);
        return ret;
    }
    io_ctl io = {};
    io.buffer = buf;
    io.root = fs->tree_root;
    io.num_pages = uint32_t(num_pages);
    io.check_crcs = crcs;
    ret = io_ctl_check_page(&io, 0);
    if (ret) {
        free(buf);
        return ret;
    }
    if (!crcs) {
        io.cur += 8;
        io.size -= 8;
    }
    // The generation inside the file must match the header as well. The caller has already
    // compared the inode with the header, so an old file under newer items is caught here.
    uint64_t stored_gen = get_le64(io.cur);
    io.cur += 8;
    io.size -= 8;
    if (stored_gen != h.generation) {
        fprintf(stderr, "btrfs: space cache generation (%llu) does not match inode (%llu)\n",
                (unsigned long long)stored_gen, (unsigned long long)h.generation);
        free(buf);
        return -5;
    }
    // Links the bitmap entries in the order they are read, since their pages follow the entry
    // pages in that order. The tree owns the entries; this list lives on the stack and must be
    // emptied before returning.
    list_link bitmaps;
    list_init(&bitmaps);
    uint64_t bitmaps_left = h.num_bitmaps;
    // ret is 1 after each entry that was taken in, so it is still 1 after the loop only if none of
    // them failed.
    for (uint64_t i = 0; i < h.num_entries; i++) {
        free_space_entry *e = static_cast<free_space_entry *>(calloc(1, sizeof *e));
        if (!e) {
            ret = -12;
            break;
        }
        list_init(&e->list);
        // Too little room for another entry means the next page, the same split build_pages makes.
        // The capacity test above keeps this from mapping a page beyond the last.
        if (io.size < free_space_entry_disk_size) {
            ret = io_ctl_check_page(&io, io.index);
            if (ret) {
                free(e);
                break;
            }
        }
        e->offset = get_le64(io.cur);
        e->bytes = get_le64(io.cur + 8);
        uint8_t type = io.cur[16];
        io.cur += free_space_entry_disk_size;
        io.size -= free_space_entry_disk_size;
        // Has to be caught before linking, because link_free_space stops the process on an extent
        // without bytes. The cache then counts as not loaded.
        if (!e->bytes) {
            free(e);
            ret = 0;
            break;
        }
        if (type == free_space_entry_extent) {
            ret = link_free_space(ctl, e);
        } else {
            // More bitmaps than the header counts would read past the pages.
            if (!bitmaps_left) {
                fprintf(stderr, "free space cache for block group %llu has more bitmaps than its header\n",
                        (unsigned long long)group_start);
                free(e);
                ret = -5;
                break;
            }
            // The bitmap is allocated before linking because the sort order depends on whether
            // there is one. Its bits are filled in later, from its own page.
            e->bitmap = static_cast<uint8_t *>(calloc(1, ctl->bitmap_size));
            if (!e->bitmap) {
                free(e);
                ret = -12;
                break;
            }
            ret = link_free_space(ctl, e);
            if (!ret) {
                ctl->total_bitmaps++;
                list_add_tail(&e->list, &bitmaps);
                bitmaps_left--;
            }
        }
        if (ret) {
            // The entry is in neither the tree nor the list here, as it joins the list after a
            // successful link. Freeing it with its bitmap is therefore complete.
            fprintf(stderr, "Duplicate entries in free space cache\n");
            free_entry(e);
            ret = -17;
            break;
        }
        ret = 1;
    }
    if (ret == 1) {
        while (!list_empty(&bitmaps)) {
            free_space_entry *e = list_entry(bitmaps.next, free_space_entry, list);
            list_del_init(&e->list);
            // Entries and bitmaps were each checked against the file, but not their sum. Testing
            // here turns too many pages into an error, where io_ctl_map_page would stop the
            // process.
            if (io.index >= io.num_pages) {
                ret = -5;
                break;
            }
            ret = io_ctl_check_page(&io, io.index);
            if (ret) break;
            // A bitmap fills its page from the first byte, hence orig and not the cursor. The
            // smaller size bounds the copy on both sides.
            memcpy(e->bitmap, io.orig, ctl->bitmap_size < sectorsize ? ctl->bitmap_size : sectorsize);
            ret = 1;
        }
    }
    while (!list_empty(&bitmaps)) list_del_init(bitmaps.next);
    // The bits were copied into the entries, so nothing in the tree points into the file buffer
    // any more.
    free(buf);
    if (ret == 1) ret = merge_space_tree(ctl);
    return ret;
}

}  // namespace

// Returns 1 when the group's free space was loaded and 0 when there is no cache to use, in which
// case the ctl holds nothing from it. -1 reports a cache claiming more free space than the group
// can have.
int free_space_cache_load(btrfs_fs_handle *fs, block_group *bg) {
    if (!bg->free_cache && free_space_ctl_init(bg, fs->sectorsize)) return -12;
    free_space_ctl *ctl = bg->free_cache;
    tree_path *path = btrfs_path_alloc();
    if (!path) return 0;
    cache_header h;
    if (read_cache_header(fs, path, bg->start, &h)) {
        btrfs_path_free(path);
        return 0;
    }
    btrfs_path_release(path);
    int ret = btrfs_search_slot(nullptr, fs->tree_root, &h.location, path, 0, 0);
    if (ret) {
        fprintf(stderr, "Couldn't find free space inode %d\n", ret);
        btrfs_path_free(path);
        return 0;
    }
    extent_buffer *leaf = path->nodes[0];
    unsigned long ii = btrfs_item_ptr_offset(leaf, path->slots[0]);
    uint64_t inode_gen = eb_get_u64(leaf, ii, 0), length = eb_get_u64(leaf, ii, 16);
    // Zero entries is how free_space_cache_invalidate_v1 and an unfilled new cache mark themselves
    // as not usable.
    if (!length || !inode_gen || !h.num_entries) {
        btrfs_path_free(path);
        return 0;
    }
    if (inode_gen != h.generation) {
        fprintf(stderr, "free space inode generation (%llu) did not match free space cache generation (%llu)\n",
                (unsigned long long)inode_gen, (unsigned long long)h.generation);
        btrfs_path_free(path);
        return 0;
    }
    ret = load_entries(fs, ctl, path, h, length, bg->start);
    btrfs_path_free(path);
    // A load that stopped midway has already linked some entries. They are dropped, so that a
    // partial picture is not taken for the group's free space.
    if (ret != 1) free_space_ctl_clear(ctl);
    // What should be free according to the block group: a 256 MiB group with 100 MiB used and 64
    // KiB of super block copies must add up to 156 MiB less 64 KiB.
    uint64_t expected = bg->length - bg->used - bg->super_bytes;
    if (ret == 1 && ctl->free_space != expected) {
        fprintf(stderr, "block group %llu has wrong amount of free space, free space cache has %llu block group has %llu\n",
                (unsigned long long)bg->start, (unsigned long long)ctl->free_space, (unsigned long long)expected);
        // Compared before clearing, which brings free_space down to zero. Too much free space is
        // the worse case, as used blocks could be handed out again, so it is returned as an error;
        // too little just means no cache.
        bool more = ctl->free_space > expected;
        free_space_ctl_clear(ctl);
        if (more)
            msg_error("free space cache has more free space than block group item, this could leads to serious "
                      "corruption, please contact btrfs developers");
        fprintf(stderr, "failed to load free space cache for block group %llu\n", (unsigned long long)bg->start);
        return more ? -1 : 0;
    }
    if (ret == 1) return 1;
    if (ret < 0) {
        fprintf(stderr, "failed to load free space cache for block group %llu\n", (unsigned long long)bg->start);
        if (ctl->free_space > expected) return ret;
    }
    return 0;
}

namespace {

// Deletes the one item the path stands on. The path must come from a search made for writing and
// deletion, as in free_space_cache_clear_v1.
int delete_at_path(trans_handle *trans, tree_path *path) {
    return btrfs_del_items(trans, trans->fs_info->tree_root, path, path->slots[0], 1);
}

}  // namespace

// Makes the loader skip the group's cache by zeroing both counts in its header. The inode and its
// data extent stay in place, so nothing is freed.
int free_space_cache_invalidate_v1(trans_handle *trans, block_group *bg) {
    btrfs_fs_handle *fs = trans->fs_info;
    tree_path *path = btrfs_path_alloc();
    if (!path) return -12;
    cache_header h;
    // Looks first without writing, so that a group with no cache, or one already invalidated, does
    // not cause a leaf to be copied.
    bool cached = read_cache_header(fs, path, bg->start, &h) == 0 && (h.num_entries || h.num_bitmaps);
    btrfs_path_release(path);
    int ret = 0;
    if (cached) {
        tree_key key = {btrfs_free_space_objectid, 0, bg->start};
        ret = btrfs_search_slot(trans, fs->tree_root, &key, path, 0, 1);
        if (ret == 0) {
            extent_buffer *leaf = path->nodes[0];
            unsigned long p = btrfs_item_ptr_offset(leaf, path->slots[0]);
            eb_set_u64(leaf, p, 25, 0);
            eb_set_u64(leaf, p, 33, 0);
            dirty_extent_buffer(leaf);
        }
        // A header that is not there needs no invalidating, so a missing item counts as success.
        ret = ret > 0 ? 0 : ret;
    }
    btrfs_path_free(path);
    return ret;
}

// Removes a group's cache: header, file extents, then the inode. The group need not have one.
// Errors after the header is gone are returned without putting it back, so the caller has to abort
// the transaction, as make_cache_files does.
int free_space_cache_clear_v1(trans_handle *trans, block_group *bg) {
    btrfs_fs_handle *fs = trans->fs_info;
    btrfs_root_handle *root = fs->tree_root;
    tree_path *path = btrfs_path_alloc();
    if (!path) return -12;
    tree_key key = {btrfs_free_space_objectid, 0, bg->start};
    // The -1 announces a deletion, so the search can prepare the tree for a shrinking leaf, and
    // the 1 asks for writable copies.
    int ret = btrfs_search_slot(trans, root, &key, path, -1, 1);
    if (ret) {
        btrfs_path_free(path);
        return ret > 0 ? 0 : ret;
    }
    extent_buffer *leaf = path->nodes[0];
    disk_key dk;
    // The header is what leads from the group to its inode, so the number must be read before the
    // item is deleted.
    copy_from_extent_buffer(leaf, dk.bytes, btrfs_item_ptr_offset(leaf, path->slots[0]), btrfs_disk_key_size);
    uint64_t ino = disk_key_objectid(&dk);
    ret = delete_at_path(trans, path);
    btrfs_path_release(path);
    if (ret) {
        msg_error("failed to remove free space header for block group %llu: %d", (unsigned long long)bg->start, ret);
        btrfs_path_free(path);
        return ret;
    }
    // The file's extents, from the last one back.
    while (true) {
        // Offset ~0 sorts after the inode's extents, so stepping back finds the last one. The
        // search is repeated each round because deleting an item and freeing its extent can both
        // change the tree.
        key = {ino, btrfs_extent_data_key, ~uint64_t(0)};
        ret = btrfs_search_slot(trans, root, &key, path, -1, 1);
        if (ret < 0) {
            msg_error("failed to locate free space cache extent for block group %llu: %d",
                      (unsigned long long)bg->start, ret);
            break;
        }
        ret = previous_item_of_type(root, path, ino, btrfs_extent_data_key);
        if (ret < 0) {
            msg_error("failed to locate free space cache extent for block group %llu: %d",
                      (unsigned long long)bg->start, ret);
            break;
        }
        // A positive result means no extent item is left, which is the normal way out.
        if (ret > 0) break;
        leaf = path->nodes[0];
        btrfs_item_key_to_cpu(leaf, &key, path->slots[0]);
        if (key.objectid != ino) break;
        unsigned long fi = btrfs_item_ptr_offset(leaf, path->slots[0]);
        // Regular and preallocated extents have a disk address; an inline one keeps its data in
        // the item and has none.
        bool regular = btrfs_item_size(leaf, path->slots[0]) >= file_extent_item_size &&
                       eb_get_u8(leaf, fi, file_extent_off_type) != file_extent_inline;
        // Read before the item is deleted, as the leaf's contents move then. Address 0 is a hole
        // or an inline extent, with nothing on disk to free.
        uint64_t disk_bytenr = regular ? eb_get_u64(leaf, fi, file_extent_off_disk_bytenr) : 0;
        uint64_t disk_len = regular ? eb_get_u64(leaf, fi, file_extent_off_disk_num_bytes) : 0;
        ret = delete_at_path(trans, path);
        btrfs_path_release(path);
        if (ret) {
            msg_error("failed to remove free space extent data for ino %llu offset %llu: %d", (unsigned long long)ino,
                      (unsigned long long)key.offset, ret);
            break;
        }
        if (disk_bytenr) {
            // Drops the reference held by root tree, inode and file offset, which must match the
            // one recorded when the extent was made.
            ret = btrfs_free_extent(trans, disk_bytenr, disk_len, 0, btrfs_root_tree_objectid, ino, key.offset);
            if (ret) {
                msg_error("failed to remove backref for disk bytenr %llu: %d", (unsigned long long)disk_bytenr, ret);
                break;
            }
        }
    }
    btrfs_path_release(path);
    // Only negative values are failures here; the loop may also end with the positive "none left",
    // which must not reach the caller.
    if (ret < 0) {
        btrfs_path_free(path);
        return ret;
    }
    key = {ino, btrfs_inode_item_key, 0};
    ret = btrfs_search_slot(trans, root, &key, path, -1, 1);
    // The inode is the last part to go. If it is already missing, the goal is reached, so this is
    // a warning and not an error.
    if (ret > 0) {
        msg_warning("free space inode %llu not found, ignore", (unsigned long long)ino);
        ret = 0;
    } else if (ret < 0) {
        msg_error("failed to locate free space cache inode %llu for block group %llu: %d", (unsigned long long)ino,
                  (unsigned long long)bg->start, ret);
    } else {
        ret = delete_at_path(trans, path);
        if (ret)
            msg_error("failed to delete free space cache inode %llu for block group %llu: %d",
                      (unsigned long long)ino, (unsigned long long)bg->start, ret);
    }
    btrfs_path_free(path);
    return ret;
}

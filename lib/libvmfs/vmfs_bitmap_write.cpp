// Changing the metadata bitmaps: an entry's allocation bits and counts, the
// items stored beside the entries, and the search for an entry with free
// items, which it returns locked. Entries are rewritten only under their
// metadata lock, at the position the lock checked; items are written within
// the metadata file's own blocks (a metadata file never grows here).
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "vmfs.h"
#include "vmfs_endian.h"

void vmfs_build_bitmap_entry(const vmfs_bitmap_entry *e, uint8_t *buf) {
    memset(buf, 0, vmfs_bme_bytes);
    vmfs_build_metadata_header(&e->mdh, buf);
    vmfs_put_le32(buf + vmfs_bme_off_id, e->id);
    vmfs_put_le32(buf + vmfs_bme_off_total, e->total);
    vmfs_put_le32(buf + vmfs_bme_off_free, e->free);
    vmfs_put_le32(buf + vmfs_bme_off_ffree, e->ffree);
    memcpy(buf + vmfs_bme_off_bitmap, e->bitmap, vmfs_bme_bitmap_bytes);
}

int vmfs_bitmap_lv_pos(const vmfs_bitmap *b, uint64_t file_pos, uint64_t len, uint64_t *lv) {
    if (b->file->flags & vmfs_file_host || len == 0) return -1;
    const vmfs_inode_record *inode = b->file->inode;
    const vmfs_filesystem *fs = inode->fs;
    uint64_t bs = fs->block_size;
    if (inode->blk_size != bs || file_pos >= inode->size || len > inode->size - file_pos) return -1;
    if (file_pos / bs != (file_pos + len - 1) / bs) return -1;
    uint32_t id = 0;
    if (vmfs_map_file_offset(inode, file_pos, &id) != 0) return -1;
    if (vmfs_block_type(id) != vmfs_blk_type_fb || (id & vmfs_blk_flag_tbz)) return -1;
    uint64_t fb = id >> 6;
    if (!fs->fbb || fb >= fs->fbb->bmh.total_items) return -1;
    *lv = fb * bs + file_pos % bs;
    return 0;
}

static bool holds_lock(const vmfs_filesystem *fs, const vmfs_metadata_header *mdh) {
    return mdh->hb_lock == 1 && fs->hb_refcount > 0 && mdh->hb_pos == fs->hb.pos &&
           memcmp(mdh->hb_uuid, fs->hb.uuid, 16) == 0;
}

// The position comes from the entry's own header, which the lock checked
// against the entry's place; an entry not locked by this host is not written.
int vmfs_write_bitmap_entry(vmfs_filesystem *fs, const vmfs_bitmap_entry *e) {
    if (!fs->dev->write || !holds_lock(fs, &e->mdh)) return -1;
    uint8_t *buf = static_cast<uint8_t *>(vmfs_alloc_aligned_buffer(vmfs_bme_bytes));
    if (!buf) return -1;
    vmfs_build_bitmap_entry(e, buf);
    ssize_t n = fs->dev->write(fs->dev, e->mdh.pos, buf, vmfs_bme_bytes);
    vmfs_free_aligned_buffer(buf);
    return n == ssize_t(vmfs_bme_bytes) ? 0 : -1;
}

// Writes [pos, pos + len) of a metadata file piece by piece within the file
// blocks it already has.
static bool write_metadata_file(vmfs_bitmap *b, const uint8_t *buf, uint64_t len, uint64_t pos) {
    const vmfs_filesystem *fs = b->file->inode->fs;
    uint64_t bs = fs->block_size;
    while (len > 0) {
        uint64_t n = bs - pos % bs;
        if (n > len) n = len;
        uint64_t lv;
        if (vmfs_bitmap_lv_pos(b, pos, n, &lv) != 0) return false;
        uint32_t fb_id = uint32_t((lv / bs) << 6) | vmfs_blk_type_fb;
        if (vmfs_write_file_block(fs, fb_id, pos, buf, size_t(n)) != ssize_t(n)) return false;
        buf += n;
        pos += n;
        len -= n;
    }
    return true;
}

bool vmfs_write_bitmap_item(vmfs_bitmap *b, uint32_t entry, uint32_t item, const uint8_t *buf) {
    uint32_t size = b->bmh.item_size;
    if (size == 0 || size > vmfs_max_item_size) return false;
    return write_metadata_file(b, buf, size, vmfs_bitmap_item_offset(b, entry, item));
}

static uint32_t lowest_free(const vmfs_bitmap_entry *e) {
    for (uint32_t i = 0; i < e->total; i++)
        if (e->bitmap[i >> 3] & (1u << (i & 7))) return i;
    return 0;
}

int vmfs_set_item_status(const vmfs_bitmap *b, vmfs_bitmap_entry *e, uint32_t entry, uint32_t item, int allocate) {
    uint64_t n = uint64_t(entry) * b->bmh.items_per_entry + item;
    uint32_t bit = uint32_t(n % b->bmh.items_per_entry);
    if (bit >= e->total) return -1;
    uint8_t mask = uint8_t(1u << (bit & 7));
    bool is_free = e->bitmap[bit >> 3] & mask;
    if (allocate) {
        // a free count of 0 beside a free bit is damage: the count would wrap
        if (!is_free || e->free == 0) return -1;
        e->bitmap[bit >> 3] &= uint8_t(~mask);
        e->free--;
    } else {
        if (is_free || e->free >= e->total) return -1;
        e->bitmap[bit >> 3] |= mask;
        e->free++;
    }
    e->ffree = lowest_free(e);
    return 0;
}

int vmfs_take_free_item(vmfs_bitmap_entry *e) {
    if (e->total == 0 || e->free == 0) return -1;
    for (uint32_t i = 0; i < e->total; i++) {
        uint8_t mask = uint8_t(1u << (i & 7));
        if (!(e->bitmap[i >> 3] & mask)) continue;
        e->bitmap[i >> 3] &= uint8_t(~mask);
        e->free--;
        e->ffree = lowest_free(e);
        return int(i);
    }
    return -1;
}

// An entry is allocated from only when it is where its id says and its
// items stay within the bitmap's item count: a composed block id carries
// the entry's id, so an entry that lies about either would hand out blocks
// that another entry accounts for, or that lie past the volume's end.
static bool entry_usable(const vmfs_bitmap *b, uint64_t index, const vmfs_bitmap_entry *e, uint32_t wanted) {
    uint64_t first = index * b->bmh.items_per_entry;
    if (e->id != index || first >= b->bmh.total_items) return false;
    if (e->total > b->bmh.total_items - first) return false;
    return e->free >= wanted && e->free > 0;
}

static vmfs_filesystem *bitmap_fs(const vmfs_bitmap *b) { return b->file->inode->fs; }

// Locks the entry of global index `index`; 0 with the locked entry in *out
// when it still has `wanted` free items, -1 (unlocked again) otherwise.
static int lock_entry_if_free(vmfs_bitmap *b, uint64_t index, uint32_t wanted, vmfs_bitmap_entry *out) {
    vmfs_filesystem *fs = bitmap_fs(b);
    uint64_t lv;
    uint64_t file_pos = vmfs_bitmap_entry_offset(b, uint32_t(index), 0);
    if (vmfs_bitmap_lv_pos(b, file_pos, vmfs_bme_bytes, &lv) != 0) return -1;
    uint8_t buf[vmfs_bme_bytes];
    vmfs_metadata_header mdh;
    if (vmfs_lock_metadata(fs, lv, buf, sizeof buf, &mdh) != 0) return -1;
    if (vmfs_parse_bitmap_entry(b, buf, out) == 0 && entry_usable(b, index, out, wanted)) return 0;
    vmfs_unlock_metadata(fs, &mdh);
    return -1;
}

int vmfs_lock_entry_with_free_items(vmfs_bitmap *b, uint32_t area, uint32_t wanted, vmfs_bitmap_entry *out) {
    constexpr uint32_t chunk_entries = 64;
    const vmfs_bitmap_header &h = b->bmh;
    uint64_t needed = (uint64_t(h.total_items) + h.items_per_entry - 1) / h.items_per_entry;
    uint64_t first_index = uint64_t(area) * h.entries_per_area;
    if (area >= h.area_count || first_index >= needed) return -1;
    uint64_t count = needed - first_index < h.entries_per_area ? needed - first_index : h.entries_per_area;
    uint8_t *buf = static_cast<uint8_t *>(malloc(size_t(chunk_entries) * vmfs_bme_bytes));
    if (!buf) return -1;
    uint64_t area_pos = uint64_t(area) * h.area_size + h.header_size;
    int r = -1;
    for (uint64_t j = 0; j < count && r != 0;) {
        uint64_t want = count - j < chunk_entries ? count - j : chunk_entries;
        ssize_t got = vmfs_read_file(b->file, buf, size_t(want) * vmfs_bme_bytes, area_pos + j * vmfs_bme_bytes);
        uint64_t whole = got > 0 ? uint64_t(got) / vmfs_bme_bytes : 0;
        for (uint64_t k = 0; k < whole && r != 0; k++) {
            vmfs_bitmap_entry e;
            if (vmfs_parse_bitmap_entry(b, buf + k * vmfs_bme_bytes, &e) != 0) continue;
            // a locked entry is passed over: allocation never waits for a lock
            if (e.mdh.hb_lock != 0 || !entry_usable(b, first_index + j + k, &e, wanted)) continue;
            r = lock_entry_if_free(b, first_index + j + k, wanted, out);
        }
        if (whole < want) break;
        j += whole;
    }
    free(buf);
    return r;
}

int vmfs_find_entry_with_free_items(vmfs_bitmap *b, uint32_t wanted, vmfs_bitmap_entry *out) {
    for (uint32_t area = 0; area < b->bmh.area_count; area++)
        if (vmfs_lock_entry_with_free_items(b, area, wanted, out) == 0) return 0;
    return -1;
}

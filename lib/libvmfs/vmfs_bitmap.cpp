// The four metadata bitmaps (file blocks, sub-blocks, pointer blocks, file
// descriptors): the file header, entries of 1024 bytes with one allocation
// bit per item (1 = free, 0 = allocated), the position of entries and items
// in areas, counting, walking and checking. The file layer maps positions.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "vmfs.h"
#include "vmfs_endian.h"

void vmfs_parse_metadata_header(vmfs_metadata_header *mdh, const uint8_t *buf) {
    mdh->magic = vmfs_le32(buf + vmfs_mdh_off_magic);
    mdh->pos = vmfs_le64(buf + vmfs_mdh_off_pos);
    mdh->hb_pos = vmfs_le64(buf + vmfs_mdh_off_hb_pos);
    mdh->hb_seq = vmfs_le64(buf + vmfs_mdh_off_hb_seq);
    mdh->obj_seq = vmfs_le64(buf + vmfs_mdh_off_obj_seq);
    mdh->hb_lock = vmfs_le32(buf + vmfs_mdh_off_hb_lock);
    memcpy(mdh->hb_uuid, buf + vmfs_mdh_off_hb_uuid, 16);
    mdh->mtime = vmfs_le64(buf + vmfs_mdh_off_mtime);
}

void vmfs_build_metadata_header(const vmfs_metadata_header *mdh, uint8_t *buf) {
    memset(buf, 0, vmfs_mdh_bytes);
    vmfs_put_le32(buf + vmfs_mdh_off_magic, mdh->magic);
    vmfs_put_le64(buf + vmfs_mdh_off_pos, mdh->pos);
    vmfs_put_le64(buf + vmfs_mdh_off_hb_pos, mdh->hb_pos);
    vmfs_put_le64(buf + vmfs_mdh_off_hb_seq, mdh->hb_seq);
    vmfs_put_le64(buf + vmfs_mdh_off_obj_seq, mdh->obj_seq);
    vmfs_put_le32(buf + vmfs_mdh_off_hb_lock, mdh->hb_lock);
    memcpy(buf + vmfs_mdh_off_hb_uuid, mdh->hb_uuid, 16);
    vmfs_put_le64(buf + vmfs_mdh_off_mtime, mdh->mtime);
}

// Items per entry and entries per area divide every position formula, and an
// entry holds at most 3968 allocation bits: other headers are damage.
vmfs_bitmap *vmfs_open_bitmap(vmfs_file *f) {
    if (!f) return nullptr;
    uint8_t buf[vmfs_bmh_bytes];
    if (vmfs_read_file(f, buf, sizeof buf, 0) != ssize_t(sizeof buf)) {
        vmfs_close_file(f);
        return nullptr;
    }
    vmfs_bitmap_header h;
    h.items_per_entry = vmfs_le32(buf + vmfs_bmh_off_items_per_entry);
    h.entries_per_area = vmfs_le32(buf + vmfs_bmh_off_entries_per_area);
    h.header_size = vmfs_le32(buf + vmfs_bmh_off_header_size);
    h.item_size = vmfs_le32(buf + vmfs_bmh_off_item_size);
    h.area_size = vmfs_le32(buf + vmfs_bmh_off_area_size);
    h.total_items = vmfs_le32(buf + vmfs_bmh_off_total_items);
    h.area_count = vmfs_le32(buf + vmfs_bmh_off_area_count);
    if (h.items_per_entry == 0 || h.items_per_entry > vmfs_bme_max_items || h.entries_per_area == 0) {
        fprintf(stderr, "VMFS: Unsupported bitmap header (%u items per entry, %u entries per area)\n",
                h.items_per_entry, h.entries_per_area);
        vmfs_close_file(f);
        return nullptr;
    }
    vmfs_bitmap *b = static_cast<vmfs_bitmap *>(calloc(1, sizeof(vmfs_bitmap)));
    if (!b) {
        vmfs_close_file(f);
        return nullptr;
    }
    b->file = f;
    b->bmh = h;
    return b;
}

vmfs_bitmap *vmfs_open_bitmap_by_path(vmfs_dir *dir, const char *path) {
    return vmfs_open_bitmap(vmfs_open_file_by_path(dir, path));
}

vmfs_bitmap *vmfs_open_bitmap_by_inode(vmfs_inode_record *inode) {
    return vmfs_open_bitmap(vmfs_open_file_from_inode(inode));
}

vmfs_bitmap *vmfs_open_bitmap_on_host_file(const char *path) { return vmfs_open_bitmap(vmfs_open_host_file(path)); }

void vmfs_close_bitmap(vmfs_bitmap *b) {
    if (!b) return;
    vmfs_close_file(b->file);
    free(b);
}

void vmfs_copy_bitmap_header(const vmfs_bitmap *from, vmfs_bitmap *to) { to->bmh = from->bmh; }

// n is the item's global number; g the items of one area.
uint64_t vmfs_bitmap_entry_offset(const vmfs_bitmap *b, uint32_t entry, uint32_t item) {
    const vmfs_bitmap_header &h = b->bmh;
    uint64_t n = uint64_t(entry) * h.items_per_entry + item;
    uint64_t g = uint64_t(h.items_per_entry) * h.entries_per_area;
    return (n / g) * h.area_size + h.header_size + ((n % g) / h.items_per_entry) * vmfs_bme_bytes;
}

uint64_t vmfs_bitmap_item_offset(const vmfs_bitmap *b, uint32_t entry, uint32_t item) {
    const vmfs_bitmap_header &h = b->bmh;
    uint64_t n = uint64_t(entry) * h.items_per_entry + item;
    uint64_t g = uint64_t(h.items_per_entry) * h.entries_per_area;
    return (n / g) * h.area_size + h.header_size + uint64_t(h.entries_per_area) * vmfs_bme_bytes +
           (n % g) * h.item_size;
}

int vmfs_parse_bitmap_entry(const vmfs_bitmap *b, const uint8_t *buf, vmfs_bitmap_entry *out) {
    vmfs_parse_metadata_header(&out->mdh, buf);
    out->id = vmfs_le32(buf + vmfs_bme_off_id);
    out->total = vmfs_le32(buf + vmfs_bme_off_total);
    out->free = vmfs_le32(buf + vmfs_bme_off_free);
    out->ffree = vmfs_le32(buf + vmfs_bme_off_ffree);
    memcpy(out->bitmap, buf + vmfs_bme_off_bitmap, vmfs_bme_bitmap_bytes);
    // Item numbers of one entry must not reach into the next one, and the
    // bits must fit the entry; free cannot exceed the items.
    if (out->total > b->bmh.items_per_entry || out->total > vmfs_bme_max_items) return -1;
    if (out->free > out->total) return -1;
    return 0;
}

int vmfs_read_bitmap_entry(vmfs_bitmap *b, uint32_t entry, uint32_t item, vmfs_bitmap_entry *out) {
    uint8_t buf[vmfs_bme_bytes];
    uint64_t pos = vmfs_bitmap_entry_offset(b, entry, item);
    if (vmfs_read_file(b->file, buf, sizeof buf, pos) != ssize_t(sizeof buf)) return -1;
    return vmfs_parse_bitmap_entry(b, buf, out);
}

bool vmfs_read_bitmap_item(vmfs_bitmap *b, uint32_t entry, uint32_t item, uint8_t *buf) {
    uint32_t size = b->bmh.item_size;
    if (size == 0 || size > vmfs_max_item_size) return false;
    uint64_t pos = vmfs_bitmap_item_offset(b, entry, item);
    return vmfs_read_file(b->file, buf, size, pos) == ssize_t(size);
}

int vmfs_test_item_allocated(const vmfs_bitmap *b, const vmfs_bitmap_entry *e, uint32_t entry, uint32_t item) {
    uint64_t n = uint64_t(entry) * b->bmh.items_per_entry + item;
    uint32_t bit = uint32_t(n % b->bmh.items_per_entry);
    return (e->bitmap[bit >> 3] & (1u << (bit & 7))) ? 0 : 1;
}

// Entries that can hold one of the header's items; entries past them hold
// no item and are not visited, which also bounds every loop below by the
// header's item count rather than by a file size read from disk.
static uint64_t entries_needed(const vmfs_bitmap *b) {
    return (uint64_t(b->bmh.total_items) + b->bmh.items_per_entry - 1) / b->bmh.items_per_entry;
}

// An entry whose counts cannot be right is visited with `e` NULL: its
// items cannot be told apart, so its callers take them all as allocated
// rather than leave out blocks that may be in use.
typedef void (*entry_visit_fn)(vmfs_bitmap *b, uint64_t global_entry, const vmfs_bitmap_entry *e, void *data);

// Visits every readable entry in order, area by area; an area ends at its
// first short read. Entries are read a chunk at a time.
static void visit_entries(vmfs_bitmap *b, entry_visit_fn visit, void *data) {
    constexpr uint32_t chunk_entries = 64;
    const vmfs_bitmap_header &h = b->bmh;
    uint64_t needed = entries_needed(b);
    b->damaged_entries = 0;
    uint8_t *buf = static_cast<uint8_t *>(malloc(size_t(chunk_entries) * vmfs_bme_bytes));
    if (!buf) return;
    uint64_t global = 0;
    for (uint32_t area = 0; area < h.area_count && global < needed; area++) {
        uint64_t area_pos = uint64_t(area) * h.area_size + h.header_size;
        uint32_t index = 0;
        while (index < h.entries_per_area && global < needed) {
            uint64_t want = h.entries_per_area - index;
            if (want > chunk_entries) want = chunk_entries;
            if (want > needed - global) want = needed - global;
            ssize_t got = vmfs_read_file(b->file, buf, size_t(want) * vmfs_bme_bytes,
                                         area_pos + uint64_t(index) * vmfs_bme_bytes);
            uint64_t whole = got > 0 ? uint64_t(got) / vmfs_bme_bytes : 0;
            for (uint64_t k = 0; k < whole; k++) {
                vmfs_bitmap_entry e;
                bool sound = vmfs_parse_bitmap_entry(b, buf + k * vmfs_bme_bytes, &e) == 0;
                if (!sound && b->damaged_entries++ == 0) b->first_damaged_entry = uint32_t(global);
                visit(b, global, sound ? &e : nullptr, data);
                global++;
            }
            index += uint32_t(whole);
            if (whole < want) {
                // the area ends here; its remaining entries count as visited
                global += h.entries_per_area - index;
                break;
            }
        }
    }
    free(buf);
}

// Items of the entry of global index `global` that the header's count holds.
static uint32_t items_of_entry(const vmfs_bitmap *b, uint64_t global) {
    uint64_t first = global * b->bmh.items_per_entry;
    if (first >= b->bmh.total_items) return 0;
    uint64_t left = b->bmh.total_items - first;
    return uint32_t(left < b->bmh.items_per_entry ? left : b->bmh.items_per_entry);
}

// A count is a figure for reports: an entry whose counts cannot be right
// adds nothing to it.
static void count_visit(vmfs_bitmap *, uint64_t, const vmfs_bitmap_entry *e, void *data) {
    if (e) *static_cast<uint32_t *>(data) += e->total - e->free;
}

uint32_t vmfs_count_allocated_items(vmfs_bitmap *b) {
    uint32_t count = 0;
    visit_entries(b, count_visit, &count);
    return count;
}

struct walk_state {
    vmfs_bitmap_walk_fn cb;
    void *data;
    int result;
};

// An entry may claim items past the header's count (the last entry of a
// damaged bitmap): such items name no block of this volume and are not
// reported, as the status query refuses them too.
static void walk_visit(vmfs_bitmap *b, uint64_t global, const vmfs_bitmap_entry *e, void *data) {
    walk_state *w = static_cast<walk_state *>(data);
    uint32_t items = items_of_entry(b, global);
    for (uint32_t i = 0; i < items && (!e || i < e->total); i++) {
        if (e && (e->bitmap[i >> 3] & (1u << (i & 7)))) continue;  // set bit: free
        w->result = w->cb(b, uint32_t(global * b->bmh.items_per_entry + i), w->data);
    }
}

int vmfs_walk_allocated_items(vmfs_bitmap *b, vmfs_bitmap_walk_fn cb, void *data) {
    walk_state w{cb, data, 0};
    visit_entries(b, walk_visit, &w);
    return w.result;
}

int vmfs_check_bitmap(vmfs_bitmap *b) {
    const vmfs_bitmap_header &h = b->bmh;
    uint8_t buf[vmfs_bme_bytes];
    uint32_t index = 0, first_magic = 0, errors = 0;
    uint64_t items = 0;
    bool stop = false;
    for (uint32_t area = 0; area < h.area_count && !stop; area++) {
        for (uint32_t j = 0; j < h.entries_per_area; j++) {
            uint64_t pos = uint64_t(area) * h.area_size + h.header_size + uint64_t(j) * vmfs_bme_bytes;
            vmfs_bitmap_entry e;
            if (vmfs_read_file(b->file, buf, sizeof buf, pos) != ssize_t(sizeof buf)) {
                stop = true;
                break;
            }
            vmfs_parse_bitmap_entry(b, buf, &e);
            if (e.mdh.magic == 0) {
                stop = true;
                break;
            }
            if (index == 0) first_magic = e.mdh.magic;
            if (e.id != index) {
                printf("Entry 0x%x has incorrect ID 0x%x\n", index, e.id);
                errors++;
            }
            if (e.mdh.magic != first_magic) {
                printf("Entry 0x%x has an incorrect magic id (0x%x)\n", index, e.mdh.magic);
                errors++;
            }
            if (e.total > h.items_per_entry) {
                printf("Entry 0x%x has an incorrect total of 0x%2.2x items\n", index, e.total);
                errors++;
            }
            uint32_t bytes = e.total > vmfs_bme_max_items ? vmfs_bme_bitmap_bytes : (e.total + 7) / 8;
            uint32_t set = 0;
            for (uint32_t k = 0; k < bytes; k++) set += vmfs_count_bits_in_byte(e.bitmap[k]);
            if (set != e.free) {
                printf("Entry 0x%x has an incorrect bitmap array (bmap_count=0x%x instead of 0x%x)\n", index, set,
                       e.free);
                errors++;
            }
            items += e.total;
            index++;
        }
    }
    if (items != h.total_items) {
        printf("Total number of items (0x%x) doesn't match header info (0x%x)\n", uint32_t(items), h.total_items);
        errors++;
    }
    return int(errors);
}

// Block ids: a 32-bit id names a file block, sub-block, pointer block or file
// descriptor and its place in the owning bitmap (type in bits 0-2). This file
// decodes and composes ids, answers whether a block is allocated, and reads
// file blocks (directly on the logical volume) and sub-blocks (SBC items).
#include <cstdlib>
#include <cstring>

#include "vmfs.h"

int vmfs_decode_block_id(uint32_t id, vmfs_block_info *out) {
    *out = vmfs_block_info{0, 0, 0, vmfs_block_type(id)};
    switch (out->type) {
        case vmfs_blk_type_none:
            return 0;
        case vmfs_blk_type_fb:
            out->item = id >> 6;
            out->flags = (id >> 3) & 7;
            return 0;
        case vmfs_blk_type_sb:
            // six item bits: the low four in bits 28-31, the high two in bits 3-4
            out->entry = (id >> 6) & 0x3FFFFF;
            out->item = (((id >> 3) & 3) << 4) | (id >> 28);
            out->flags = (id >> 5) & 1;
            return 0;
        case vmfs_blk_type_pb:
            out->entry = (id >> 6) & 0x3FFFFF;
            out->item = id >> 28;
            return 0;
        case vmfs_blk_type_fd:
            out->entry = (id >> 6) & 0xFFFF;
            out->item = id >> 22;
            return 0;
        default:
            return -1;
    }
}

uint32_t vmfs_compose_fb(uint32_t entry, uint32_t item, uint32_t items_per_entry) {
    return ((entry * items_per_entry + item) << 6) | vmfs_blk_type_fb;
}

uint32_t vmfs_compose_sb(uint32_t entry, uint32_t item) {
    return ((entry << 6) & 0x0FFFFFC0) | (item << 28) | ((item >> 1) & 0x18) | vmfs_blk_type_sb;
}

uint32_t vmfs_compose_pb(uint32_t entry, uint32_t item) {
    return ((entry << 6) & 0x0FFFFFC0) | (item << 28) | vmfs_blk_type_pb;
}

uint32_t vmfs_compose_fd(uint32_t entry, uint32_t item) {
    return ((entry << 6) & 0x003FFFC0) | (item << 22) | vmfs_blk_type_fd;
}

vmfs_bitmap *vmfs_bitmap_of_type(const vmfs_filesystem *fs, uint32_t type) {
    switch (type) {
        case vmfs_blk_type_fb: return fs->fbb;
        case vmfs_blk_type_sb: return fs->sbc;
        case vmfs_blk_type_pb: return fs->pbc;
        case vmfs_blk_type_fd: return fs->fdc;
        default: return nullptr;
    }
}

// A read-only filesystem asks for the status of consecutive file blocks, which
// share one entry: the entry read last is kept and answered from.
static int read_entry_for_query(const vmfs_filesystem *fs, vmfs_bitmap *b, uint32_t entry, uint32_t item,
                                vmfs_bitmap_entry *out) {
    if (!vmfs_fs_readonly(fs)) return vmfs_read_bitmap_entry(b, entry, item, out);
    uint64_t pos = vmfs_bitmap_entry_offset(b, entry, item);
    if (b->cache_valid && b->cache_pos == pos) {
        *out = b->cache_entry;
        return 0;
    }
    if (vmfs_read_bitmap_entry(b, entry, item, out) != 0) return -1;
    b->cache_entry = *out;
    b->cache_pos = pos;
    b->cache_valid = true;
    return 0;
}

int vmfs_query_block_status(vmfs_filesystem *fs, uint32_t id) {
    vmfs_block_info info;
    if (vmfs_decode_block_id(id, &info) != 0) return -1;
    vmfs_bitmap *b = vmfs_bitmap_of_type(fs, info.type);
    if (!b) return -1;
    // An item past the bitmap's count names no block of this volume.
    if (uint64_t(info.entry) * b->bmh.items_per_entry + info.item >= b->bmh.total_items) return -1;
    vmfs_bitmap_entry e;
    if (read_entry_for_query(fs, b, info.entry, info.item, &e) != 0) return -1;
    return vmfs_test_item_allocated(b, &e, info.entry, info.item);
}

ssize_t vmfs_read_file_block_raw(const vmfs_filesystem *fs, uint32_t fb, uint64_t offset, void *buf, size_t len) {
    return fs->dev->read(fs->dev, uint64_t(fb) * fs->block_size + offset, buf, len);
}

// Spans of whole 4096-byte units, so that a device in direct-I/O mode can
// take them; aligned whole spans go straight into the caller's buffer.
ssize_t vmfs_read_file_block(const vmfs_filesystem *fs, uint32_t id, uint64_t pos, uint8_t *buf, size_t len) {
    uint32_t fb = id >> 6;
    uint64_t offset = pos % fs->block_size;
    uint64_t n = len;
    if (n > fs->block_size - offset) n = fs->block_size - offset;
    uint64_t head = offset % 4096;
    uint64_t span = (head + n + 4095) & ~uint64_t(4095);
    if (head == 0 && n == span && (reinterpret_cast<uintptr_t>(buf) & 4095) == 0) {
        ssize_t got = vmfs_read_file_block_raw(fs, fb, offset, buf, size_t(n));
        return got == ssize_t(n) ? ssize_t(n) : -5;
    }
    uint8_t *tmp = static_cast<uint8_t *>(vmfs_alloc_aligned_buffer(size_t(span)));
    if (!tmp) return -1;
    ssize_t got = vmfs_read_file_block_raw(fs, fb, offset - head, tmp, size_t(span));
    if (got != ssize_t(span)) {
        vmfs_free_aligned_buffer(tmp);
        return -5;
    }
    memcpy(buf, tmp + head, size_t(n));
    vmfs_free_aligned_buffer(tmp);
    return ssize_t(n);
}

ssize_t vmfs_read_sub_block(const vmfs_filesystem *fs, uint32_t id, uint64_t pos, uint8_t *buf, size_t len) {
    vmfs_block_info info;
    vmfs_decode_block_id(id, &info);
    if (!fs->sbc) return -5;  // the root directory is read before the SBC is open
    uint32_t size = fs->sbc->bmh.item_size;
    if (size == 0 || size > vmfs_max_item_size) return -5;
    uint64_t offset = pos % size;
    uint64_t n = len;
    if (n > size - offset) n = size - offset;
    uint8_t *tmp = static_cast<uint8_t *>(vmfs_alloc_aligned_buffer(size));
    if (!tmp) return -1;
    if (!vmfs_read_bitmap_item(fs->sbc, info.entry, info.item, tmp)) {
        vmfs_free_aligned_buffer(tmp);
        return -5;
    }
    memcpy(buf, tmp + offset, size_t(n));
    vmfs_free_aligned_buffer(tmp);
    return ssize_t(n);
}

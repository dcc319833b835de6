// Writing blocks: file blocks (directly on the logical volume, in spans of
// whole 4096-byte units so that a device in direct-I/O mode takes them),
// sub-blocks (items of the SBC file), zeroing a file block, and releasing
// the blocks a pointer block names. Every block number taken from an id is
// checked against its bitmap before anything is written.
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "vmfs.h"
#include "vmfs_endian.h"

// A file block the FBB does not hold lies outside the volume.
static bool fb_in_volume(const vmfs_filesystem *fs, uint64_t fb) { return fs->fbb && fb < fs->fbb->bmh.total_items; }

struct metadata_search {
    uint32_t fb;
    bool found;
};

static void find_metadata_block(const vmfs_inode_record *, uint32_t, uint32_t id, void *data) {
    metadata_search *s = static_cast<metadata_search *>(data);
    if (vmfs_block_type(id) == vmfs_blk_type_fb && (id >> 6) == s->fb) s->found = true;
}

// The metadata files never grow here, so their block lists are what the
// open read; the blocks before the FDC's first one hold the filesystem
// information and the heartbeats.
bool vmfs_is_metadata_block(const vmfs_filesystem *fs, uint32_t fb) {
    if (uint64_t(fb) * fs->block_size < vmfs_fdc_base_pos) return true;
    metadata_search s{fb, false};
    for (const vmfs_bitmap *b : {fs->fdc, fs->fbb, fs->sbc, fs->pbc}) {
        if (!b || (b->file->flags & vmfs_file_host)) continue;
        // a list that cannot be walked whole is not a file's to take from
        if (vmfs_walk_inode_blocks(b->file->inode, find_metadata_block, &s) != 0 || s.found) return true;
    }
    return false;
}

int vmfs_check_owned_block(const vmfs_filesystem *fs, uint32_t id, uint32_t type) {
    vmfs_block_info info;
    if (vmfs_decode_block_id(id, &info) != 0 || info.type != type) return -5;
    if (type == vmfs_blk_type_fb) return fb_in_volume(fs, info.item) && !vmfs_is_metadata_block(fs, info.item) ? 0 : -5;
    const vmfs_bitmap *b = vmfs_bitmap_of_type(fs, type);
    if (!b || uint64_t(info.entry) * b->bmh.items_per_entry + info.item >= b->bmh.total_items) return -5;
    return 0;
}

ssize_t vmfs_write_file_block_raw(const vmfs_filesystem *fs, uint32_t fb, uint64_t offset, const void *buf,
                                  size_t len) {
    if (!fs->dev->write || !fb_in_volume(fs, fb) || offset > fs->block_size || len > fs->block_size - offset)
        return -1;
    return fs->dev->write(fs->dev, uint64_t(fb) * fs->block_size + offset, buf, len);
}

ssize_t vmfs_write_file_block(const vmfs_filesystem *fs, uint32_t id, uint64_t pos, const uint8_t *buf, size_t len) {
    uint32_t fb = id >> 6;
    uint64_t offset = pos % fs->block_size;
    uint64_t n = len;
    if (n > fs->block_size - offset) n = fs->block_size - offset;
    uint64_t head = offset % 4096;
    uint64_t span = (head + n + 4095) & ~uint64_t(4095);
    if (head == 0 && n == span && (reinterpret_cast<uintptr_t>(buf) & 4095) == 0) {
        ssize_t put = vmfs_write_file_block_raw(fs, fb, offset, buf, size_t(n));
        return put == ssize_t(n) ? ssize_t(n) : -5;
    }
    uint8_t *tmp = static_cast<uint8_t *>(vmfs_alloc_aligned_buffer(size_t(span)));
    if (!tmp) return -1;
    ssize_t r = ssize_t(n);
    // Only the first and last 4096-byte units hold bytes the write keeps.
    uint64_t start = offset - head;
    if (head != 0 && vmfs_read_file_block_raw(fs, fb, start, tmp, 4096) != 4096) r = -5;
    if ((head + n) % 4096 != 0 && (span > 4096 || head == 0) &&
        vmfs_read_file_block_raw(fs, fb, start + span - 4096, tmp + span - 4096, 4096) != 4096)
        r = -5;
    if (r > 0) {
        memcpy(tmp + head, buf, size_t(n));
        if (vmfs_write_file_block_raw(fs, fb, offset - head, tmp, size_t(span)) != ssize_t(span)) r = -5;
    }
    vmfs_free_aligned_buffer(tmp);
    return r;
}

ssize_t vmfs_write_sub_block(const vmfs_filesystem *fs, uint32_t id, uint64_t pos, const uint8_t *buf, size_t len) {
    vmfs_block_info info;
    if (vmfs_decode_block_id(id, &info) != 0 || info.type != vmfs_blk_type_sb || !fs->sbc) return -5;
    vmfs_bitmap *sbc = fs->sbc;
    uint32_t size = sbc->bmh.item_size;
    if (size == 0 || size > vmfs_max_item_size) return -5;
    if (uint64_t(info.entry) * sbc->bmh.items_per_entry + info.item >= sbc->bmh.total_items) return -5;
    uint64_t offset = pos % size;
    uint64_t n = len;
    if (n > size - offset) n = size - offset;
    uint8_t *tmp = static_cast<uint8_t *>(vmfs_alloc_aligned_buffer(size));
    if (!tmp) return -1;
    ssize_t r = ssize_t(n);
    if ((offset != 0 || n < size) && !vmfs_read_bitmap_item(sbc, info.entry, info.item, tmp)) r = -5;
    if (r > 0) {
        memcpy(tmp + offset, buf, size_t(n));
        if (!vmfs_write_bitmap_item(sbc, info.entry, info.item, tmp)) r = -5;
    }
    vmfs_free_aligned_buffer(tmp);
    return r;
}

// Zeros go out in pieces of up to 1 MiB, whatever the block size.
int vmfs_zero_file_block(vmfs_filesystem *fs, uint32_t id) {
    if (vmfs_block_type(id) != vmfs_blk_type_fb) return -22;
    constexpr uint64_t piece_max = 0x100000;
    uint64_t piece = fs->block_size < piece_max ? fs->block_size : piece_max;
    uint8_t *zeros = static_cast<uint8_t *>(vmfs_alloc_aligned_buffer(size_t(piece)));
    if (!zeros) return -12;
    memset(zeros, 0, size_t(piece));
    int r = 0;
    for (uint64_t off = 0; off < fs->block_size && r == 0; off += piece)
        if (vmfs_write_file_block_raw(fs, id >> 6, off, zeros, size_t(piece)) != ssize_t(piece)) r = -5;
    vmfs_free_aligned_buffer(zeros);
    return r;
}

// Releases the non-zero pointers in [first, end) of a pointer block and
// zeros them, the whole block too when the range covers all of it. Every
// pointer must name a file block of this volume outside the metadata, or
// nothing is released (-5). *freed counts the blocks released even when a
// later one fails; the pointer block is written back with every pointer
// released so far cleared, so that a failure part-way never leaves a
// pointer to a free block.
int vmfs_free_pointer_range(vmfs_filesystem *fs, uint32_t pb_id, uint32_t first, uint32_t end, uint64_t *freed) {
    *freed = 0;
    vmfs_block_info info;
    if (vmfs_decode_block_id(pb_id, &info) != 0 || info.type != vmfs_blk_type_pb || !fs->pbc) return -22;
    if (vmfs_check_owned_block(fs, pb_id, vmfs_blk_type_pb) != 0) return -5;
    uint32_t size = fs->pbc->bmh.item_size;
    if (size < 4 || size > vmfs_max_item_size) return -5;
    uint32_t n = size / 4;
    if (end > n) end = n;
    uint8_t *raw = static_cast<uint8_t *>(vmfs_alloc_aligned_buffer(size));
    if (!raw) return -12;
    if (!vmfs_read_bitmap_item(fs->pbc, info.entry, info.item, raw)) {
        vmfs_free_aligned_buffer(raw);
        return -5;
    }
    int r = 0;
    for (uint32_t i = first; i < end && r == 0; i++) {
        uint32_t id = vmfs_le32(raw + 4 * i);
        if (id != 0) r = vmfs_check_owned_block(fs, id, vmfs_blk_type_fb);
    }
    for (uint32_t i = first; i < end && r == 0; i++) {
        uint32_t id = vmfs_le32(raw + 4 * i);
        if (id == 0) continue;
        if (vmfs_release_block(fs, id) != 0) {
            r = -5;
            break;
        }
        vmfs_put_le32(raw + 4 * i, 0);
        (*freed)++;
    }
    bool released = false;
    if (r == 0 && first == 0 && end == n) {
        released = vmfs_release_block(fs, pb_id) == 0;
        if (!released) r = -5;
    }
    if (!released && *freed > 0 && !vmfs_write_bitmap_item(fs->pbc, info.entry, info.item, raw)) r = -5;
    vmfs_free_aligned_buffer(raw);
    return r;
}

int vmfs_free_pointer_block_range(vmfs_filesystem *fs, uint32_t pb_id, uint32_t first, uint32_t end) {
    uint64_t freed = 0;
    int r = vmfs_free_pointer_range(fs, pb_id, first, end, &freed);
    return r < 0 ? r : int(freed);
}

// Allocation and release of blocks of every kind (file blocks, sub-blocks,
// pointer blocks, file descriptors): each changes one bitmap entry while
// holding that entry's metadata lock, so another host never changes the
// same entry at the same time. Results are 0 or negative errno values.
#include <cstdio>

#include "vmfs.h"

int vmfs_block_entry_pos(const vmfs_filesystem *fs, uint32_t id, uint64_t *lv) {
    vmfs_block_info info;
    if (vmfs_decode_block_id(id, &info) != 0) return -1;
    const vmfs_bitmap *b = vmfs_bitmap_of_type(fs, info.type);
    if (!b || uint64_t(info.entry) * b->bmh.items_per_entry + info.item >= b->bmh.total_items) return -1;
    return vmfs_bitmap_lv_pos(b, vmfs_bitmap_entry_offset(b, info.entry, info.item), vmfs_bme_bytes, lv);
}

int vmfs_change_block_status(vmfs_filesystem *fs, uint32_t id, int allocate) {
    vmfs_block_info info;
    uint64_t lv;
    if (vmfs_fs_readonly(fs) || vmfs_block_entry_pos(fs, id, &lv) != 0) return -1;
    vmfs_decode_block_id(id, &info);
    vmfs_bitmap *b = vmfs_bitmap_of_type(fs, info.type);
    uint64_t n = uint64_t(info.entry) * b->bmh.items_per_entry + info.item;
    uint8_t buf[vmfs_bme_bytes];
    vmfs_metadata_header mdh;
    if (vmfs_lock_metadata(fs, lv, buf, sizeof buf, &mdh) != 0) return -1;
    vmfs_bitmap_entry e;
    int r = -1;
    if (vmfs_parse_bitmap_entry(b, buf, &e) == 0 && e.id == n / b->bmh.items_per_entry &&
        vmfs_set_item_status(b, &e, info.entry, info.item, allocate) == 0)
        r = vmfs_write_bitmap_entry(fs, &e);
    vmfs_unlock_metadata(fs, &mdh);
    return r;
}

int vmfs_mark_block_allocated(vmfs_filesystem *fs, uint32_t id) { return vmfs_change_block_status(fs, id, 1); }

int vmfs_release_block(vmfs_filesystem *fs, uint32_t id) { return vmfs_change_block_status(fs, id, 0); }

static uint32_t compose(const vmfs_bitmap *b, uint32_t type, uint32_t entry, uint32_t item) {
    switch (type) {
        case vmfs_blk_type_fb: return vmfs_compose_fb(entry, item, b->bmh.items_per_entry);
        case vmfs_blk_type_sb: return vmfs_compose_sb(entry, item);
        case vmfs_blk_type_pb: return vmfs_compose_pb(entry, item);
        default: return vmfs_compose_fd(entry, item);
    }
}

// -16 when no heartbeat slot can be had (the volume is busy with other
// hosts), so that it is not mistaken for a full volume.
int vmfs_allocate_block(vmfs_filesystem *fs, uint32_t type, uint32_t *id) {
    vmfs_bitmap *b = vmfs_bitmap_of_type(fs, type);
    if (!b) return -22;
    if (vmfs_fs_readonly(fs)) return -30;
    if (vmfs_hold_heartbeat(fs) != 0) return -16;
    vmfs_bitmap_entry e;
    int r = -28;
    if (vmfs_find_entry_with_free_items(b, 1, &e) == 0) {
        int item = vmfs_take_free_item(&e);
        if (item >= 0) {
            r = vmfs_write_bitmap_entry(fs, &e) == 0 ? 0 : -5;
            if (r == 0) *id = compose(b, type, e.id, uint32_t(item));
        }
        vmfs_unlock_metadata(fs, &e.mdh);
    }
    vmfs_drop_heartbeat(fs);
    return r;
}

// The VMFS 5 module: one image block is one VMFS file block, counted from
// the start of the device; file block n lies 16 MiB after the volume's base
// (1 MiB, or 1 MiB into its 0xFB partition) plus n blocks. Used are the
// blocks that hold every live inode and every block it addresses, every
// allocated sub-block, pointer block and file block of the bitmaps, and the
// first three MiB of the volume. Blocks that straddle image blocks (a base or
// block size that does not divide 17 MiB) mark every image block they touch.
#include <atomic>
#include <cstring>

#include "module.h"
#include "vmfs.h"

static const char module_name[] = "vmfs5clone";

static vmfs_filesystem *fs;
static vmfs_dir *root;
static uint64_t *mark_bitmap;
static uint64_t mark_bound;
static uint64_t block_size;
static uint64_t volume_base;
static uint64_t data_offset;  // device offset of file block 0
static std::atomic<uint64_t> marks;  // read by the progress thread
static uint64_t not_allocated;
static uint64_t status_errors;
static progress_state bitmap_progress;

static void fs_close() {
    vmfs_close_dir(root);
    root = nullptr;
    vmfs_close_filesystem(fs);
    fs = nullptr;
}

// False (after a fatal message that returned under the force option) when
// the volume or its root directory cannot be opened.
static bool fs_open(const char *device) {
    vmfs_init_host();
    log_only(3, module_settings.debug, "%s: device %s\n", module_name, device);
    const char *paths[] = {device, nullptr};
    fs = vmfs_open_filesystem(paths, vmfs_flag_allow_missing_extents);
    if (!fs) {
        log_fatal(module_settings.debug, "%s: Unable to open volume %s.\n", module_name, device);
        return false;
    }
    root = vmfs_open_dir_by_blkid(fs, vmfs_root_dir_id);
    if (!root) {
        log_fatal(module_settings.debug, "%s: Unable to open root directory\n", module_name);
        fs_close();
        return false;
    }
    block_size = fs->block_size;
    volume_base = vmfs_fs_volume_base(fs);
    data_offset = volume_base + vmfs_lv_data_offset;
    return true;
}

// Image blocks up to the end of the last file block.
static uint64_t image_blocks(uint64_t items) { return (data_offset + items * block_size + block_size - 1) / block_size; }

// Marks every image block that [pos, pos + len) touches. A block past the
// bound ends the program, unless it only comes from a block whose status
// could not be read: such an id may be damage and names no block here.
static void mark_range(uint32_t id, uint32_t type, uint64_t pos, uint64_t len, bool from_status_error) {
    uint64_t first = pos / block_size;
    uint64_t last = (pos + (len ? len : 1) - 1) / block_size;
    if (from_status_error && last >= mark_bound) {
        log_only(3, module_settings.debug,
                 "total_block Error Blockid = 0x%8.8x, Type = 0x%2.2x, Pos: %llu, bitmapid: %llu, c: %llu\n", id, type,
                 (unsigned long long)pos, (unsigned long long)first, (unsigned long long)marks.load());
        return;
    }
    // Each block's line names the count of marks with it.
    uint64_t counted = marks.load();
    for (uint64_t block = first; block <= last && module_settings.debug >= 3; block++) {
        if (block < mark_bound)
            counted++;
        else
            log_only(3, module_settings.debug,
                     "total_block Error Blockid = 0x%8.8x, Type = 0x%2.2x, Pos: %llu, bitmapid: %llu, c: %llu\n", id,
                     type, (unsigned long long)pos, (unsigned long long)block, (unsigned long long)counted);
        log_only(3, module_settings.debug, "Blockid = 0x%8.8x, Type = 0x%2.2x, Pos: %llu, bitmapid: %llu, c: %llu\n",
                 id, type, (unsigned long long)pos, (unsigned long long)block, (unsigned long long)counted);
    }
    if (first < mark_bound) marks += (last < mark_bound ? last : mark_bound - 1) - first + 1;
    // A block past the bound ends the program here.
    bitmap_set_range(mark_bitmap, first, last - first + 1, mark_bound);
}

// Sub-blocks, pointer blocks and inodes are marked at their item's place in
// their metadata file; the file blocks of those files are marked as file
// blocks by the bitmap scan.
static void mark_block_id(uint32_t id, bool from_status_error) {
    vmfs_block_info info;
    vmfs_decode_block_id(id, &info);
    uint64_t pos = 0, len = 1;
    vmfs_bitmap *b = nullptr;
    switch (vmfs_block_type(id)) {
        case vmfs_blk_type_fb:
            pos = data_offset + block_size * (id >> 6);
            len = block_size;
            break;
        case vmfs_blk_type_sb:
        case vmfs_blk_type_pb:
        case vmfs_blk_type_fd:
            b = vmfs_bitmap_of_type(fs, vmfs_block_type(id));
            pos = vmfs_bitmap_item_offset(b, info.entry, info.item);
            len = b->bmh.item_size;
            break;
        default:
            log_only(0, module_settings.debug, "Unsupported block type 0x%2.2x\n", vmfs_block_type(id));
            break;
    }
    mark_range(id, vmfs_block_type(id), pos, len, from_status_error);
}

void vmfs5_mark_block(vmfs_filesystem *, uint32_t id) { mark_block_id(id, false); }

// A block in use by a live inode: marked when allocated, and also when its
// status cannot be read, since leaving it out could lose the inode's data.
static void mark_if_allocated(uint32_t id) {
    int status = vmfs_query_block_status(fs, id);
    if (status == 1) {
        mark_block_id(id, false);
    } else if (status == 0) {
        not_allocated++;
        log_only(0, module_settings.debug, "%s: Block 0x%8.8x is used but not allocated.\n", module_name, id);
    } else {
        status_errors++;
        log_only(1, module_settings.debug, "%s: Block 0x%8.8x status cannot be read, kept as used.\n", module_name, id);
        mark_block_id(id, true);
    }
}

static void walk_one_block(const vmfs_inode_record *, uint32_t, uint32_t id, void *) { mark_if_allocated(id); }

static void scan_inodes() {
    const vmfs_bitmap_header &h = fs->fdc->bmh;
    log_only(3, module_settings.debug, "Scanning %u FDC entries...\n", h.total_items);
    vmfs_inode_record *inode = static_cast<vmfs_inode_record *>(calloc(1, sizeof(vmfs_inode_record)));
    if (!inode) {
        log_fatal(module_settings.debug, "%s, %i, not enough memory\n", "scan_inodes", __LINE__);
        return;
    }
    for (uint32_t i = 0; i < h.total_items; i++) {
        uint32_t id = vmfs_compose_fd(i / h.items_per_entry, i % h.items_per_entry);
        if (vmfs_read_inode(fs, id, inode) != 0 || inode->nlink == 0) continue;
        mark_if_allocated(id);
        vmfs_walk_inode_blocks(inode, walk_one_block, nullptr);
    }
    free(inode);
}

static int mark_sbc_item(vmfs_bitmap *b, uint32_t n, void *) {
    uint32_t ipe = b->bmh.items_per_entry;
    vmfs5_mark_block(fs, vmfs_compose_sb(n / ipe, n % ipe));
    return 0;
}

static int mark_pbc_item(vmfs_bitmap *b, uint32_t n, void *) {
    uint32_t ipe = b->bmh.items_per_entry;
    vmfs5_mark_block(fs, vmfs_compose_pb(n / ipe, n % ipe));
    return 0;
}

static int mark_fbb_item(vmfs_bitmap *, uint32_t n, void *) {
    vmfs5_mark_block(fs, (n << 6) | vmfs_blk_type_fb);
    return 0;
}

// Marks every allocated item of a bitmap. The walk takes the items of an
// entry whose counts cannot be right as allocated: leaving them out could
// lose blocks in use, so they are kept, and the user is told.
static void scan_bitmap(vmfs_bitmap *b, const char *what, vmfs_bitmap_walk_fn mark) {
    vmfs_walk_allocated_items(b, mark, nullptr);
    if (b->damaged_entries)
        log_screen(0, module_settings.debug,
                   "%s: %u damaged entries in the %s (the first is entry %u): all their items are kept as used.\n",
                   module_name, b->damaged_entries, what, b->first_damaged_entry);
}

// Image blocks of the volume's first three MiB (its volume information and
// what follows), and on a partitioned disk the partition table, without
// which the restored volume could not be found.
static void mark_fixed_blocks() {
    for (uint64_t mib = 0; mib < 3; mib++) qv_set_bit((volume_base + mib * 0x100000) / block_size, mark_bitmap, mark_bound);
    if (volume_base != vmfs_volinfo_base) qv_set_bit(0, mark_bitmap, mark_bound);
}

void read_fs_info(const char *device, fs_info *out) {
    if (!fs_open(device)) return;
    memset(out->fs, 0, sizeof out->fs);
    strncpy(out->fs, "VMFS", sizeof out->fs - 1);
    uint32_t items = fs->fbb->bmh.total_items;
    uint32_t fdc = vmfs_count_allocated_items(fs->fdc);
    uint32_t fbb = vmfs_count_allocated_items(fs->fbb);
    uint32_t sbc = vmfs_count_allocated_items(fs->sbc);
    uint32_t pbc = vmfs_count_allocated_items(fs->pbc);
    log_only(3, module_settings.debug, "allocated fdc %u\n", fdc);
    log_only(3, module_settings.debug, "allocated fbb %u\n", fbb);
    log_only(3, module_settings.debug, "allocated sbc %u\n", sbc);
    log_only(3, module_settings.debug, "allocated pbc %u\n", pbc);
    uint64_t used = uint64_t(fdc) + fbb + sbc + pbc;
    out->block_size = uint32_t(block_size);
    out->totalblock = image_blocks(items);
    out->usedblocks = out->superBlockUsedBlocks = used;
    // The data ends with the last file block, which may end inside the last
    // image block: what lies past it is not part of the volume.
    out->device_size = data_offset + uint64_t(items) * block_size;
    mark_bound = out->totalblock;
    log_only(3, module_settings.debug, "block_size %u\n", out->block_size);
    log_only(3, module_settings.debug, "totalblock %llu\n", (unsigned long long)out->totalblock);
    log_only(3, module_settings.debug, "device_size %llu\n", (unsigned long long)out->device_size);
    log_only(3, module_settings.debug, "usedblocks %llu\n", (unsigned long long)out->usedblocks);
    log_only(3, module_settings.debug, "superBlockUsedBlocks %llu\n", (unsigned long long)out->superBlockUsedBlocks);
    fs_close();
}

void read_bitmap(const char *device, uint64_t *bitmap, int, fs_info facts) {
    if (!fs_open(device)) return;
    mark_bitmap = bitmap;
    mark_bound = facts.totalblock;
    progress_start(&bitmap_progress, 0, facts.usedblocks, facts.usedblocks, progress_kind_bitmap, 1);
    bitmap_fill(bitmap, facts.totalblock, false);
    marks = 0;
    not_allocated = status_errors = 0;
    bitmap_progress_thread progress;
    bitmap_progress_start(
        &progress, &bitmap_progress, 4, [] { return marks.load(); }, __LINE__);

    mark_fixed_blocks();
    scan_inodes();
    log_only(3, module_settings.debug, "Scanning SBC\n");
    scan_bitmap(fs->sbc, "sub-block bitmap (SBC)", mark_sbc_item);
    log_only(3, module_settings.debug, "Scanning PBC\n");
    scan_bitmap(fs->pbc, "pointer block bitmap (PBC)", mark_pbc_item);
    log_only(3, module_settings.debug, "Scanning FBB\n");
    scan_bitmap(fs->fbb, "file-block bitmap (FBB)", mark_fbb_item);

    fs_close();
    bitmap_progress_stop(&progress);
    progress_refresh(&bitmap_progress, 1, 1, 1);
    log_only(3, module_settings.debug, "checked block %llu\n", (unsigned long long)marks.load());
    log_only(0, module_settings.debug, "%s: Used:%llu, Free:%llu, Status err:%llu\n", module_name,
             (unsigned long long)marks.load(), (unsigned long long)not_allocated, (unsigned long long)status_errors);
    if (status_errors)
        log_screen(0, module_settings.debug,
                   "%s: %llu blocks whose allocation status could not be read are kept as used.\n", module_name,
                   (unsigned long long)status_errors);
}

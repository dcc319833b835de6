// The VMFS module (VMFS 3 and 5): one image block is one VMFS file block,
// counted from the start of the device. Everything before file block 0 (the
// 16 MiB after the volume's base, the base itself and, on a partitioned
// disk, the partition table) is used; each file block is used when the
// volume library says it is allocated, or when its status cannot be read.
// A file block that straddles image blocks marks every image block it
// touches: with blocks above 1 MiB or a partition base off the block grid,
// block n does not start on an image block.
#include <cstring>

#include "module.h"
#include "vmfs.h"

static const char module_name[] = "vmfsclone";

constexpr uint64_t max_vmfs_total_blocks = uint64_t(1) << 32;  // MAX_VMFS_TOTAL_BLOCKS
constexpr uint64_t min_vmfs_block_size = 0x100000;
constexpr uint64_t max_vmfs_block_size = 0x4000000;

static vmfs_filesystem *fs;
static vmfs_dir *root;
static uint64_t data_offset;  // device offset of file block 0

static void fs_close() {
    vmfs_close_dir(root);
    root = nullptr;
    vmfs_close_filesystem(fs);
    fs = nullptr;
}

static int fs_open(const char *device) {
    vmfs_init_host();
    log_only(3, module_settings.debug, "%s: device %s\n", module_name, device);
    const char *paths[] = {device, nullptr};
    fs = vmfs_open_filesystem(paths, vmfs_flag_allow_missing_extents);
    if (!fs) {
        log_fatal(module_settings.debug, "%s: ERROR: Unable to open volume %s (VMFS5_ZLA_BASE).\n", module_name,
                  device);
        return -1;
    }
    root = vmfs_open_dir_by_blkid(fs, vmfs_root_dir_id);
    if (!root) {
        log_fatal(module_settings.debug, "%s: ERROR: Unable to open root directory.\n", module_name);
        vmfs_close_filesystem(fs);
        fs = nullptr;
        return -1;
    }
    data_offset = vmfs_fs_volume_base(fs) + vmfs_lv_data_offset;
    return 0;
}

static bool block_size_valid(uint64_t bs) {
    return bs >= min_vmfs_block_size && bs <= max_vmfs_block_size && (bs & (bs - 1)) == 0;
}

// Image blocks wholly or partly before file block 0.
static uint64_t head_blocks(uint64_t bs) { return (data_offset + bs - 1) / bs; }

void read_fs_info(const char *device, fs_info *out) {
    if (fs_open(device) != 0) return;
    memset(out->fs, 0, sizeof out->fs);
    strncpy(out->fs, "VMFS", sizeof out->fs - 1);
    uint32_t items = fs->fbb->bmh.total_items;
    if (items == 0) {
        log_fatal(module_settings.debug,
                  "ERROR: Maliciously large or zero total items from libvmfs: %u. Max allowed: %llu\n", items,
                  (unsigned long long)max_vmfs_total_blocks);
        fs_close();
        return;
    }
    uint64_t bs = fs->block_size;
    out->block_size = uint32_t(bs);
    if (!block_size_valid(bs)) {
        log_fatal(module_settings.debug, "ERROR: Invalid block size detected in superblock: %u.\n", uint32_t(bs));
        fs_close();
        return;
    }
    uint64_t h = head_blocks(bs);
    // The last file block ends at data_offset + items x bs; its image block
    // is the last one.
    uint64_t total = (data_offset + uint64_t(items) * bs + bs - 1) / bs;
    if (uint64_t(items) + h > UINT32_MAX) {
        log_fatal(module_settings.debug,
                  "ERROR: Overflow in totalblock calculation (total_items_from_lib + offset).\n");
        fs_close();
        return;
    }
    if (total > max_vmfs_total_blocks) {
        log_fatal(module_settings.debug, "ERROR: Calculated total blocks %llu exceeds MAX_VMFS_TOTAL_BLOCKS %llu.\n",
                  (unsigned long long)total, (unsigned long long)max_vmfs_total_blocks);
        fs_close();
        return;
    }
    out->totalblock = total;
    if (total > UINT64_MAX / bs) {
        log_fatal(module_settings.debug,
                  "ERROR: Potential overflow or division by zero in device size calculation. totalblock: %llu, "
                  "block_size: %u\n",
                  (unsigned long long)total, uint32_t(bs));
        fs_close();
        return;
    }
    // The volume ends with its last file block, which may end inside the
    // last image block.
    out->device_size = data_offset + uint64_t(items) * bs;
    uint32_t used = uint32_t(h + vmfs_count_allocated_items(fs->fbb));
    if (used > total) {
        log_fatal(module_settings.debug, "ERROR: Allocated blocks (%u) exceeds total blocks (%llu).\n", used,
                  (unsigned long long)total);
        fs_close();
        return;
    }
    out->usedblocks = out->superBlockUsedBlocks = used;
    fs_close();
}

void read_bitmap(const char *device, uint64_t *bitmap, int, fs_info facts) {
    if (fs_open(device) != 0) return;
    uint64_t total = facts.totalblock;
    uint64_t bs = fs->block_size;
    bitmap_fill(bitmap, total, false);
    progress_state progress;
    progress_start(&progress, 0, total, total, progress_kind_bitmap, 1);
    uint64_t h = head_blocks(bs);
    if (total < h) {
        log_fatal(module_settings.debug, "ERROR: Logical volume offset %u exceeds total blocks %llu.\n", uint32_t(h),
                  (unsigned long long)total);
        fs_close();
        return;
    }
    bitmap_set_range(bitmap, 0, h, total);
    for (uint64_t k = 0; k < h; k++) progress_refresh(&progress, k, k, 0);
    uint32_t used = uint32_t(h), free_blocks = 0, errors = 0;
    uint32_t items = fs->fbb->bmh.total_items;
    for (uint32_t n = 0; n < items; n++) {
        uint64_t start = data_offset + uint64_t(n) * bs;
        uint64_t first = start / bs, last = (start + bs - 1) / bs;
        if (last >= total) break;  // a bitmap sized for fewer blocks than the volume holds
        int status = vmfs_query_block_status(fs, (n << 6) | vmfs_blk_type_fb);
        switch (status) {
            case 1:
                used++;
                log_only(2, module_settings.debug, "%s: Block 0x%8.8x status: USED\n", module_name, uint32_t(first));
                break;
            case 0:
                free_blocks++;
                log_only(2, module_settings.debug, "%s: Block 0x%8.8x status: FREE\n", module_name, uint32_t(first));
                break;
            case -1:
                // Unknown is not free: keeping the block costs space,
                // dropping it could lose data.
                errors++;
                log_only(2, module_settings.debug, "%s: Block 0x%8.8x status: ERROR\n", module_name, uint32_t(first));
                break;
            default:
                log_fatal(module_settings.debug, "%s: ERROR: Unknown block status %d for Block 0x%8.8x.\n", module_name,
                          status, uint32_t(first));
                fs_close();
                return;
        }
        if (status != 0) bitmap_set_range(bitmap, first, last - first + 1, total);
        progress_refresh(&progress, first, first, 0);
    }
    fs_close();
    progress_refresh(&progress, 1, 1, 1);
    log_only(0, module_settings.debug, "%s: Used:%u, Free:%u, Status err:%u\n", module_name, used, free_blocks, errors);
    if (errors)
        log_screen(0, module_settings.debug,
                   "%s: %u file blocks whose allocation status could not be read are kept as used.\n", module_name,
                   errors);
}

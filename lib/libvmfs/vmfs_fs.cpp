// Filesystem open and close: builds the logical volume from device paths,
// reads the filesystem information 2 MiB into it, and opens the four metadata
// bitmaps by bootstrapping the FDC from its fixed place 4 MiB into the volume
// (its first file block holds the FDC header and the root directory's inode).
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "vmfs.h"
#include "vmfs_endian.h"

// File blocks of 4 KiB up to 1 GiB: the block size divides every position,
// so zero or a size that is not a power of two is damage.
constexpr uint64_t min_block_size = 4096;
constexpr uint64_t max_block_size = uint64_t(1) << 30;
constexpr uint32_t max_fbb_items = 0x4000000;

int vmfs_read_fsinfo(vmfs_filesystem *fs) {
    uint8_t *buf = static_cast<uint8_t *>(vmfs_alloc_aligned_buffer(vmfs_fsinfo_bytes));
    if (!buf) return -1;
    if (fs->dev->read(fs->dev, vmfs_fsinfo_pos, buf, vmfs_fsinfo_bytes) != ssize_t(vmfs_fsinfo_bytes)) {
        vmfs_free_aligned_buffer(buf);
        return -1;
    }
    fs->fs_magic = vmfs_le32(buf + vmfs_fsinfo_off_magic);
    if (fs->fs_magic != vmfs_fsinfo_magic) {
        fprintf(stderr, "VMFS FSInfo: invalid magic number 0x%8.8x\n", fs->fs_magic);
        vmfs_free_aligned_buffer(buf);
        return -1;
    }
    fs->vol_version = vmfs_le32(buf + vmfs_fsinfo_off_vol_version);
    fs->version = buf[vmfs_fsinfo_off_version];
    memcpy(fs->uuid, buf + vmfs_fsinfo_off_uuid, 16);
    fs->mode = vmfs_le32(buf + vmfs_fsinfo_off_mode);
    fs->label = strndup(reinterpret_cast<const char *>(buf + vmfs_fsinfo_off_label), vmfs_fsinfo_label_bytes);
    fs->block_size = vmfs_le64(buf + vmfs_fsinfo_off_block_size);
    fs->ctime = vmfs_le32(buf + vmfs_fsinfo_off_ctime);
    memcpy(fs->lvm_uuid, buf + vmfs_fsinfo_off_lvm_uuid, 16);
    for (int i = 0; i < 3; i++) fs->kept[i] = vmfs_le32(buf + vmfs_fsinfo_off_kept + 4 * i);
    vmfs_free_aligned_buffer(buf);
    uint64_t bs = fs->block_size;
    if (bs < min_block_size || bs > max_block_size || (bs & (bs - 1)) != 0) {
        fprintf(stderr, "VMFS FSInfo: unsupported block size %llu\n", (unsigned long long)bs);
        return -1;
    }
    return 0;
}

vmfs_bitmap *vmfs_open_metadata_bitmap(vmfs_dir *root, const char *name, uint32_t max_item, uint32_t max_entry,
                                       const char *desc) {
    vmfs_bitmap *b = vmfs_open_bitmap_by_path(root, name);
    if (!b) {
        fprintf(stderr, "Unable to open %s.\n", desc);
        return nullptr;
    }
    if (b->bmh.items_per_entry > max_item) {
        fprintf(stderr, "Unsupported number of items per entry in %s.\n", desc);
        vmfs_close_bitmap(b);
        return nullptr;
    }
    if ((uint64_t(b->bmh.total_items) + b->bmh.items_per_entry - 1) / b->bmh.items_per_entry > max_entry) {
        fprintf(stderr, "Unsupported number of entries in %s.\n", desc);
        vmfs_close_bitmap(b);
        return nullptr;
    }
    return b;
}

// Items are read whole into one buffer, inodes take 2048 bytes of theirs and
// a pointer block must hold at least one pointer.
static bool item_size_fits(vmfs_bitmap *b, uint32_t min_size, const char *desc) {
    if (b->bmh.item_size >= min_size && b->bmh.item_size <= vmfs_max_item_size) return true;
    fprintf(stderr, "Unsupported item size %u in %s.\n", b->bmh.item_size, desc);
    return false;
}

static vmfs_inode_record *make_bootstrap_inode(vmfs_filesystem *fs) {
    uint64_t base = vmfs_fdc_base_pos / fs->block_size;
    if (base == 0) base = 1;
    if (fs->debug_level) fprintf(stderr, "FDC base = block #%u\n", uint32_t(base));
    vmfs_inode_record *r = static_cast<vmfs_inode_record *>(calloc(1, sizeof(vmfs_inode_record)));
    if (!r) return nullptr;
    r->mdh.magic = vmfs_inode_magic;
    r->type = vmfs_type_meta;
    r->zla = vmfs_zla_fb;
    r->size = fs->block_size;
    r->blk_size = fs->block_size;
    r->blk_count = 1;
    r->blocks[0] = uint32_t(base << 6) | vmfs_blk_type_fb;
    r->fs = fs;
    r->ref_count = 1;
    return r;
}

static int open_bitmaps_from_root(vmfs_filesystem *fs, vmfs_dir *root) {
    fs->fbb = vmfs_open_bitmap_by_path(root, ".fbb.sf");
    if (!fs->fbb) {
        fprintf(stderr, "Unable to open file-block bitmap (FBB).\n");
        return -1;
    }
    if (fs->fbb->bmh.total_items > max_fbb_items) {
        fprintf(stderr, "Unsupported number of items in file-block bitmap (FBB).\n");
        return -1;
    }
    const char *fdc_desc = "file descriptor bitmap (FDC)";
    vmfs_bitmap *fdc = vmfs_open_metadata_bitmap(root, ".fdc.sf", 1024, 0x10000, fdc_desc);
    if (!fdc) return -1;
    if (!item_size_fits(fdc, vmfs_inode_bytes, fdc_desc)) {
        vmfs_close_bitmap(fdc);
        return -1;
    }
    vmfs_bitmap *bootstrap = fs->fdc;
    fs->fdc = fdc;
    vmfs_close_bitmap(bootstrap);
    const char *pbc_desc = "pointer block bitmap (PBC)";
    fs->pbc = vmfs_open_metadata_bitmap(root, ".pbc.sf", 16, 0x400000, pbc_desc);
    if (!fs->pbc || !item_size_fits(fs->pbc, 4, pbc_desc)) return -1;
    const char *sbc_desc = "sub-block bitmap (SBC)";
    fs->sbc = vmfs_open_metadata_bitmap(root, ".sbc.sf", 64, 0x400000, sbc_desc);
    if (!fs->sbc || !item_size_fits(fs->sbc, 1, sbc_desc)) return -1;
    return 0;
}

int vmfs_open_metadata_files(vmfs_filesystem *fs) {
    vmfs_inode_record *bootstrap = make_bootstrap_inode(fs);
    if (!bootstrap) return -1;
    // The bootstrap record lives outside the cache: closing its bitmap drops
    // the reference without freeing it, so it is freed here.
    fs->fdc = vmfs_open_bitmap_by_inode(bootstrap);
    if (!fs->fdc) {
        free(bootstrap);
        return -1;
    }
    int r = -1;
    vmfs_dir *root = vmfs_open_dir_by_blkid(fs, vmfs_root_dir_id);
    if (!root)
        fprintf(stderr, "VMFS: unable to open root directory\n");
    else
        r = open_bitmaps_from_root(fs, root);
    vmfs_close_dir(root);
    if (fs->fdc && fs->fdc->file->inode == bootstrap) {
        vmfs_close_bitmap(fs->fdc);
        fs->fdc = nullptr;
    }
    free(bootstrap);
    return r;
}

static vmfs_filesystem *open_lvm(const char *const *paths, uint32_t flags, vmfs_lvm **out) {
    vmfs_lvm *lvm = vmfs_create_lvm(flags);
    if (!lvm) {
        fprintf(stderr, "Unable to create LVM structure\n");
        return nullptr;
    }
    for (const char *const *p = paths; *p; p++) {
        vmfs_volume *vol = vmfs_open_volume(*p, flags);
        if (vmfs_add_lvm_extent(lvm, vol) != 0) {
            fprintf(stderr, "Unable to open device/file \"%s\".\n", *p);
            if (vol) vmfs_volume_close(&vol->dev);
            vmfs_close_lvm(&lvm->dev);
            return nullptr;
        }
    }
    if (vmfs_finish_lvm(lvm) != 0) {
        vmfs_close_lvm(&lvm->dev);
        return nullptr;
    }
    vmfs_filesystem *fs = static_cast<vmfs_filesystem *>(calloc(1, sizeof(vmfs_filesystem)));
    vmfs_inode_record **cache =
        static_cast<vmfs_inode_record **>(calloc(vmfs_inode_cache_buckets, sizeof(vmfs_inode_record *)));
    if (!fs || !cache) {
        free(fs);
        free(cache);
        vmfs_close_lvm(&lvm->dev);
        return nullptr;
    }
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(&fs->hb_wake, &attr);
    pthread_condattr_destroy(&attr);
    pthread_mutex_init(&fs->hb_mutex, nullptr);
    fs->inodes = cache;
    fs->inode_hash_buckets = vmfs_inode_cache_buckets;
    fs->dev = &lvm->dev;
    fs->debug_level = flags & vmfs_flag_verbosity;
    fs->hb_lease_us = vmfs_heartbeat_lease_us;
    *out = lvm;
    return fs;
}

vmfs_filesystem *vmfs_open_filesystem(const char *const *paths, uint32_t flags) {
    vmfs_init_host();
    vmfs_lvm *lvm = nullptr;
    vmfs_filesystem *fs = open_lvm(paths, flags, &lvm);
    if (!fs) return nullptr;
    if (vmfs_read_fsinfo(fs) != 0) {
        fprintf(stderr, "VMFS: Unable to read FS information\n");
        vmfs_close_filesystem(fs);
        return nullptr;
    }
    if (memcmp(fs->lvm_uuid, fs->dev->uuid, 16) != 0) {
        fprintf(stderr, "VMFS: FS doesn't belong to the underlying LVM\n");
        vmfs_close_filesystem(fs);
        return nullptr;
    }
    if (vmfs_open_metadata_files(fs) != 0) {
        fprintf(stderr, "VMFS: Unable to read FDC information\n");
        vmfs_close_filesystem(fs);
        return nullptr;
    }
    if (fs->debug_level) fprintf(stderr, "VMFS: filesystem opened successfully\n");
    return fs;
}

void vmfs_close_filesystem(vmfs_filesystem *fs) {
    if (!fs) return;
    if (fs->hb_refcount) fprintf(stderr, "Warning: heartbeat still active in metadata (ref_count=%u)\n", fs->hb_refcount);
    // Changed records are written while the metadata files they are placed
    // by, and the heartbeat their locks name, are still there; then the slot
    // goes back. A read-only filesystem never changed a record nor took a
    // slot, so it writes nothing here.
    if (fs->fdc) {
        for (uint32_t i = 0; i < fs->inode_hash_buckets; i++)
            for (vmfs_inode_record *r = fs->inodes[i]; r; r = r->next) vmfs_flush_inode(r);
    }
    // The slot is renewed until it is given back, and never after.
    vmfs_stop_heartbeat_renewal(fs);
    if (fs->hb.magic == vmfs_heartbeat_magic_active) vmfs_free_heartbeat_slot(fs, &fs->hb);
    fs->hb_refcount = 0;
    vmfs_close_bitmap(fs->fbb);
    vmfs_close_bitmap(fs->sbc);
    vmfs_close_bitmap(fs->pbc);
    vmfs_close_bitmap(fs->fdc);
    // Records still cached belong to handles their users never closed.
    for (uint32_t i = 0; i < fs->inode_hash_buckets; i++) {
        for (vmfs_inode_record *r = fs->inodes[i]; r;) {
            vmfs_inode_record *next = r->next;
            free(r);
            r = next;
        }
    }
    if (fs->dev) fs->dev->close(fs->dev);
    pthread_mutex_destroy(&fs->hb_mutex);
    pthread_cond_destroy(&fs->hb_wake);
    free(fs->held_locks);
    free(fs->inodes);
    free(fs->label);
    free(fs);
}

uint64_t vmfs_fs_volume_base(const vmfs_filesystem *fs) {
    if (!vmfs_is_lvm(fs->dev)) return vmfs_volinfo_base;
    const vmfs_lvm *lvm = reinterpret_cast<const vmfs_lvm *>(fs->dev);
    return lvm->num_extents ? lvm->extents[0]->base : vmfs_volinfo_base;
}

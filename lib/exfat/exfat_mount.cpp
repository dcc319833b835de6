// Mounting and unmounting a volume: mount options, the main boot region
// checks (name, geometry, boot checksum, revision, FAT count), the root node
// and its directory (which brings the bitmap, up-case table and label), and
// on a writable mount the walk that keeps the tree's clusters out of
// allocation and the on-disk dirty mark. A "ro" mount never writes.
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "exfat.h"

// Brings a volume from a device path to a usable exfat_volume and takes it down again. exfat_mount
// parses the options, opens the device, then checks sector 0 in an order where each test makes the
// next computation possible, and builds the root node last because its size and directory need the
// cluster geometry. Once the device is open, each failure leaves through mount_failed, which
// accepts a partly filled volume because the struct is zeroed first. exfat_umount expects a volume
// whose mount returned 0, and flushes nodes and bitmap before it frees what they depend on.
constexpr int BOOT_REGION_SECTORS = 11;  // sector 11 holds the checksum words

// Returns the value of the first "name=" in the comma-separated list, so an earlier duplicate
// wins. strtoll stops at the next comma by itself: "uid=1000,ro" gives 1000. A name with nothing
// after the "=" gives 0, not the fallback.
long long exfat_option_number(const char *options, const char *name, int base, long long fallback) {
    if (!options) return fallback;
    size_t n = strlen(name);
    for (const char *p = options; p; p = strchr(p, ',')) {
        if (*p == ',') p++;
        if (strncmp(p, name, n) == 0 && p[n] == '=') return strtoll(p + n + 1, nullptr, base);
    }
    return fallback;
}

// The name must fill the whole item, which keeps "ro" from matching "ro_fallback": there p[2] is
// '_', neither a comma nor the end.
bool exfat_option_flag(const char *options, const char *name) {
    if (!options) return false;
    size_t n = strlen(name);
    for (const char *p = options; p; p = strchr(p, ',')) {
        if (*p == ',') p++;
        if (strncmp(p, name, n) == 0 && (p[n] == ',' || p[n] == '\0')) return true;
    }
    return false;
}

static void parse_options(exfat_volume *v, const char *options) {
    // umask is read first because it is the fallback for the other two. With
    // "umask=022,fmask=133", dmask becomes octal 022 and fmask octal 133.
    uint32_t umask_bits = uint32_t(exfat_option_number(options, "umask", 8, 0));
    v->dmask = uint32_t(exfat_option_number(options, "dmask", 8, umask_bits));
    v->fmask = uint32_t(exfat_option_number(options, "fmask", 8, umask_bits));
    v->uid = int32_t(exfat_option_number(options, "uid", 10, geteuid()));
    v->gid = int32_t(exfat_option_number(options, "gid", 10, getegid()));
    v->noatime = exfat_option_flag(options, "noatime");
}

// Everything a failed mount set up goes, the device last.
static int mount_failed(exfat_volume *v, int rc) {
    // The root can exist without a reference, since its size is computed before exfat_node_ref
    // runs; an unref then would take the counter below zero and abort. The cache is dropped before
    // the root is freed because the children hang from it.
    if (v->root) {
        if (v->root->references > 0) exfat_node_unref(v, v->root);
        exfat_drop_all_cache(v);
        free(v->root);
        v->root = nullptr;
    }
    free(v->upcase);
    free(v->cmap.chunk);
    free(v->cmap.unmarked);
    free(v->zero_cluster);
    free(v->sb);
    if (v->dev) exfat_dev_close(v->dev);
    memset(v, 0, sizeof *v);
    return rc;
}

// The 32-bit checksum over sectors 0-10 must fill every word of sector 11.
// The zero buffer (one cluster, so at least one sector) serves as scratch.
static int check_boot_checksum(exfat_volume *v) {
    uint64_t sector = exfat_sector_size(v);
    uint8_t *buffer = static_cast<uint8_t *>(v->zero_cluster);
    if (exfat_dev_pread(v->dev, buffer, sector, 0) != ssize_t(sector)) {
        exfat_msg_error("failed to read boot sector");
        return -EIO;
    }
    // Sector 0 has its own start function because the exFAT checksum leaves out the volume flags
    // and the percentage in use. That lets mount and unmount rewrite those fields without touching
    // sector 11.
    uint32_t sum = exfat_boot_checksum_start(buffer, sector);
    for (int i = 1; i < BOOT_REGION_SECTORS; i++) {
        if (exfat_dev_pread(v->dev, buffer, sector, off_t(i * sector)) != ssize_t(sector)) {
            exfat_msg_error("failed to read VBR sector");
            return -EIO;
        }
        sum = exfat_boot_checksum_add(sum, buffer, sector);
    }
    if (exfat_dev_pread(v->dev, buffer, sector, off_t(BOOT_REGION_SECTORS * sector)) != ssize_t(sector)) {
        exfat_msg_error("failed to read VBR checksum sector");
        return -EIO;
    }
    // The checksum repeats through the sector: 512 bytes hold 128 words, and a single differing
    // one refuses the volume.
    for (uint64_t i = 0; i < sector / 4; i++) {
        uint32_t stored = exfat_get_le32(buffer + 4 * i);
        if (stored != sum) {
            exfat_msg_error("invalid VBR checksum 0x%x (expected 0x%x)", stored, sum);
            return -EIO;
        }
    }
    // zero_cluster must be all zeros again before anyone uses it as such. The error returns above
    // skip this because the caller then frees the buffer.
    memset(buffer, 0, exfat_cluster_size(v));
    return 0;
}

// The root's size comes from its chain, which must end before it could
// cover every cluster; 0 on failure.
static uint64_t root_directory_size(exfat_volume *v) {
    uint32_t clusters = v->sb->cluster_count.get();
    uint32_t count = 0;
    uint32_t cluster = v->root->start_cluster;
    for (;;) {
        // This bound also ends the walk when a chain loops back on itself.
        if (count == clusters) {
            exfat_msg_error("root directory cannot occupy all %d clusters", int(clusters));
            return 0;
        }
        if (exfat_cluster_invalid(cluster)) {
            exfat_msg_error("bad cluster %#x while reading root directory", cluster);
            return 0;
        }
        count++;
        uint32_t next = exfat_chain_next(v, v->root, cluster);
        // Three clusters of 4096 bytes give 12288. A successful result is never 0, as at least one
        // cluster has been counted, so 0 can stand for failure.
        if (next == EXFAT_CLUSTER_END) return uint64_t(count) * exfat_cluster_size(v);
        cluster = next;
    }
}

int exfat_mount(exfat_volume *v, const char *path, const char *options) {
    exfat_zone_offset_init();
    memset(v, 0, sizeof *v);
    parse_options(v, options);
    int mode = EXFAT_MODE_RW;
    // "ro" is tested first and wins when both options are given.
    if (exfat_option_flag(options, "ro"))
        mode = EXFAT_MODE_RO;
    else if (exfat_option_flag(options, "ro_fallback"))
        mode = EXFAT_MODE_ANY;

    v->dev = exfat_dev_open(path, mode);
    if (!v->dev) return -EIO;
    // Both values are non-zero and so read-only everywhere; -1 records that "ro_fallback" allowed
    // it, 1 covers the other cases.
    if (exfat_dev_mode(v->dev) == 0) v->ro = mode == EXFAT_MODE_ANY ? -1 : 1;

    v->sb = static_cast<exfat_boot_sector *>(calloc(1, sizeof(exfat_boot_sector)));
    if (!v->sb) {
        exfat_msg_error("failed to allocate memory for the super block");
        return mount_failed(v, -ENOMEM);
    }
    if (exfat_dev_pread(v->dev, v->sb, sizeof(exfat_boot_sector), 0) != ssize_t(sizeof(exfat_boot_sector))) {
        exfat_msg_error("failed to read boot sector");
        return mount_failed(v, -EIO);
    }
    if (memcmp(v->sb->oem_name, "EXFAT   ", 8) != 0) {
        exfat_msg_error("exFAT file system is not found");
        return mount_failed(v, -EIO);
    }
    // Both exponents are bounded before exfat_cluster_size sizes an allocation. For example, 9 and
    // 3 give clusters of 2^12 = 4096 bytes.
    if (v->sb->sector_bits < EXFAT_MIN_SECTOR_BITS) {
        exfat_msg_error("too small sector size: 2^%hhd", static_cast<signed char>(v->sb->sector_bits));
        return mount_failed(v, -EIO);
    }
    if (int(v->sb->sector_bits) + int(v->sb->spc_bits) > EXFAT_MAX_CLUSTER_BITS) {
        exfat_msg_error("too big cluster size: 2^(%hhd+%hhd)", static_cast<signed char>(v->sb->sector_bits),
                        static_cast<signed char>(v->sb->spc_bits));
        return mount_failed(v, -EIO);
    }
    v->zero_cluster = calloc(1, exfat_cluster_size(v));
    if (!v->zero_cluster) {
        exfat_msg_error("failed to allocate zero sector");
        return mount_failed(v, -ENOMEM);
    }
    if (int rc = check_boot_checksum(v)) return mount_failed(v, rc);
    if (v->sb->version_major != 1 || v->sb->version_minor != 0) {
        exfat_msg_error("unsupported exFAT version: %hhu.%hhu", v->sb->version_major, v->sb->version_minor);
        return mount_failed(v, -EIO);
    }
    if (v->sb->fat_count != 1) {
        exfat_msg_error("unsupported FAT count: %hhu", v->sb->fat_count);
        return mount_failed(v, -EIO);
    }
    uint64_t volume_bytes = v->sb->sector_count.get() << exfat_sector_bits(v);
    // A short device only draws a warning, and the mount goes on.
    if (uint64_t(exfat_dev_size(v->dev)) < volume_bytes)
        exfat_msg_warn("file system is larger than underlying device: %lu > %lu", (unsigned long)volume_bytes,
                       (unsigned long)exfat_dev_size(v->dev));

    v->root = static_cast<exfat_tree_node *>(calloc(1, sizeof(exfat_tree_node)));
    if (!v->root) {
        exfat_msg_error("failed to allocate root node");
        return mount_failed(v, -ENOMEM);
    }
    v->root->flags = EXFAT_ATTRIB_DIR;
    // The start cluster must be set before root_directory_size, which begins its walk there.
    v->root->start_cluster = v->root->fptr_cluster = v->sb->rootdir_cluster.get();
    v->root->size = v->root->valid_size = root_directory_size(v);
    if (v->root->size == 0) return mount_failed(v, -EIO);
    v->root->mtime = v->root->atime = 0;
    // This reference is held for the whole mount; exfat_umount drops it.
    exfat_node_ref(v->root);
    if (int rc = exfat_read_directory(v, v->root)) return mount_failed(v, rc);

    // Reading the root directory fills these pointers. They are still null from the initial memset
    // if it did not come across the entry.
    if (!v->upcase) {
        exfat_msg_error("upcase table is not found");
        return mount_failed(v, -EIO);
    }
    if (!v->cmap.chunk) {
        exfat_msg_error("clusters bitmap is not found");
        return mount_failed(v, -EIO);
    }
    if (v->sb->volume_state.get() & EXFAT_STATE_DIRTY) exfat_msg_warn("volume was not unmounted cleanly");
    if (v->ro != 0) return 0;
    // Reservation comes before the dirty mark, so a failure here leaves the boot sector unwritten.
    if (int rc = exfat_reserve_tree_clusters(v)) return mount_failed(v, rc);

    v->sb->volume_state.set(v->sb->volume_state.get() | EXFAT_STATE_DIRTY);
    if (exfat_dev_pwrite(v->dev, v->sb, sizeof(exfat_boot_sector), 0) != ssize_t(sizeof(exfat_boot_sector))) {
        exfat_msg_error("failed to write super block");
        return mount_failed(v, -EIO);
    }
    // The mark is synced before the mount returns, ahead of any change a caller can make.
    if (exfat_dev_sync(v->dev) != 0) return mount_failed(v, -EIO);
    return 0;
}

void exfat_umount(exfat_volume *v) {
    // Flushing comes first because exfat_drop_cache aborts on a node other than the root that is
    // still dirty.
    exfat_flush_tree(v);
    exfat_flush_bitmap(v);
    exfat_node_unref(v, v->root);
    exfat_drop_all_cache(v);
    free(v->root);
    v->root = nullptr;

    if (v->ro == 0) {
        v->sb->volume_state.set(v->sb->volume_state.get() & ~EXFAT_STATE_DIRTY);
        if (v->sb->allocated_percent != 0xFF) {
            uint64_t clusters = v->sb->cluster_count.get();
            // The free count is taken while the cluster bitmap is still allocated; it is freed
            // further down.
            uint64_t used = clusters - exfat_free_cluster_total(v);
            // Adding half the divisor rounds to the nearest percent: 625 used of 1000 gives (62500
            // + 500) / 1000 = 63. A count of zero skips the division.
            v->sb->allocated_percent = clusters ? uint8_t((used * 100 + clusters / 2) / clusters) : 0;
        }
        if (exfat_dev_pwrite(v->dev, v->sb, sizeof(exfat_boot_sector), 0) != ssize_t(sizeof(exfat_boot_sector)))
            exfat_msg_error("failed to write super block");
        else
            exfat_dev_sync(v->dev);
    }

    exfat_dev_close(v->dev);
    v->dev = nullptr;
    free(v->zero_cluster);
    v->zero_cluster = nullptr;
    free(v->cmap.chunk);
    v->cmap.chunk = nullptr;
    free(v->cmap.unmarked);
    v->cmap.unmarked = nullptr;
    free(v->sb);
    v->sb = nullptr;
    free(v->upcase);
    v->upcase = nullptr;
}

// The pointer leads into the volume struct itself, so a later exfat_write_label or mount on the
// same struct changes the text behind it.
const char *exfat_volume_label(const exfat_volume *v) { return v->label; }

// Pool open and close: the newest uberblock, the configuration of the label
// that holds it (one top-level disk or file vdev, no children, no log
// device), and the meta object set read through the uberblock's root block
// pointer. Failures are reported through the caller's logging callback.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "zfs_device.h"
#include "zfs_reader.h"

// Builds a pool handle in stages: descriptor and size, a first uberblock, that label's
// configuration, then the meta object set. Each stage stores what it acquires in the handle at
// once, so a failure anywhere needs just one close call to undo it. The geometry has to come from
// the label before the final uberblock choice, because ashift sets the ring's slot size. This
// empty logger replaces a null callback, which lets the stages log without testing for one.
void zfs_reader_silent_log(const char *, ...) {}

// Accepts a partly opened handle: fd is -1 before the open succeeds, and mos may still be null.
void zfs_reader_close_pool(zfs_pool_handle *pool) {
    if (!pool) return;
    if (pool->fd >= 0) close(pool->fd);
    free(pool->mos);
    free(pool);
}

// Checks the top-level vdev and takes its geometry; any refusal ends in the
// one "not usable" line after its own message.
static int take_vdev_tree(zfs_pool_handle *pool, const zfs_nvlist *tree, zfs_log_fn log) {
    const char *type = nullptr;
    if (zfs_nvlist_get_string(tree, "type", &type) != 0) return -1;
    if (strcmp(type, "disk") != 0 && strcmp(type, "file") != 0) {
        log("zfs v2: top-level vdev type '%s' unsupported (stripe-only build)\n", type);
        return -1;
    }
    // A pair of this name refuses the vdev whatever its type or count.
    if (zfs_nvlist_find(tree, "children")) {
        log("zfs v2: vdev has children (not a stripe leaf)\n");
        return -1;
    }
    uint64_t is_log = 0;
    // A missing is_log counts as zero and passes.
    if (zfs_nvlist_get_u64(tree, "is_log", &is_log) == 0 && is_log != 0) {
        log("zfs v2: log device not supported\n");
        return -1;
    }
    uint64_t metaslab_array, metaslab_shift, ashift = 9, asize;
    if (zfs_nvlist_get_u64(tree, "metaslab_array", &metaslab_array) != 0 ||
        zfs_nvlist_get_u64(tree, "metaslab_shift", &metaslab_shift) != 0)
        return -1;
    // The result is ignored on purpose: without an ashift pair the preset 9 stands, meaning
    // 512-byte sectors.
    zfs_nvlist_get_u64(tree, "ashift", &ashift);
    if (zfs_nvlist_get_u64(tree, "asize", &asize) != 0) return -1;
    // Both shifts later shift 64-bit offsets; wider ones cannot be real.
    if (metaslab_shift > 63 || ashift > 63) return -1;
    // The handle is written after the last refusal, so a rejected tree leaves its geometry as it
    // was.
    pool->metaslab_array = metaslab_array;
    pool->metaslab_shift = uint32_t(metaslab_shift);
    pool->ashift = uint32_t(ashift);
    pool->asize = asize;
    // A partial metaslab at the end is dropped: 10 GiB plus 100 MiB with a shift of 29 gives 20.
    pool->metaslab_count = asize >> metaslab_shift;
    return 0;
}

static int take_label(zfs_pool_handle *pool, const zfs_nvlist *label, zfs_log_fn log) {
    const char *name = nullptr;
    if (zfs_nvlist_get_string(label, "name", &name) != 0) return -1;
    // A name longer than the field is cut and still terminated.
    snprintf(pool->pool_name, sizeof pool->pool_name, "%s", name);
    // These three are optional; a missing one stays zero from the handle's allocation.
    zfs_nvlist_get_u64(label, "pool_guid", &pool->pool_guid);
    zfs_nvlist_get_u64(label, "top_guid", &pool->top_guid);
    zfs_nvlist_get_u64(label, "version", &pool->version);
    zfs_nvlist *tree = nullptr;
    if (zfs_nvlist_get_nvlist(label, "vdev_tree", &tree) != 0) {
        log("zfs v2: label has no vdev_tree\n");
        return -1;
    }
    return take_vdev_tree(pool, tree, log);
}

// Frees nothing of the handle on failure; the caller closes it.
static int open_pool(zfs_pool_handle *pool, const char *path, zfs_log_fn log) {
    int fd;
    if (zfs_device_open(path, &fd) != 0) {
        log("zfs v2: open %s: %s\n", path, strerror(errno));
        return -1;
    }
    // Stored before anything else can fail, so closing the handle also closes the descriptor.
    pool->fd = fd;
    if (zfs_device_size(fd, &pool->device_size) != 0) return -1;

    uint8_t uberblock[zfs_uberblock_bytes];
    int label_index;
    // The real ashift is in a label not yet chosen. The scan raises 9 to its minimum of 10 and
    // steps by 1 KiB.
    pool->ashift = 9;
    if (zfs_reader_pick_uberblock(pool, uberblock, &label_index, log) != 0) {
        pool->ashift = 12;
        if (zfs_reader_pick_uberblock(pool, uberblock, &label_index, log) != 0) {
            log("zfs v2: no valid uberblock found\n");
            return -1;
        }
    }
    zfs_nvlist *label = nullptr;
    int64_t label_offset = zfs_reader_label_offset(pool, label_index);
    if (label_offset < 0 || zfs_reader_read_label(pool, uint64_t(label_offset), &label) != 0) {
        log("zfs v2: cannot parse vdev label nvlist\n");
        return -1;
    }
    int taken = take_label(pool, label, log);
    // The name and numbers were copied into the handle, so the list can go before the result is
    // tested.
    zfs_nvlist_release(label);
    if (taken != 0) {
        log("zfs v2: vdev_tree not usable (stripe-only)\n");
        return -1;
    }
    // Uberblocks of pools with large sectors sit in larger ring slots.
    if (pool->ashift > 10 && zfs_reader_pick_uberblock(pool, uberblock, &label_index, log) != 0) return -1;

    // Copied after the possible second scan, which may have replaced the first choice. The
    // configuration is not read again, even if that scan picked another label.
    memcpy(pool->uberblock, uberblock, sizeof uberblock);
    memcpy(pool->root_bp, uberblock + zfs_ub_rootbp, zfs_blkptr_bytes);
    // The handle takes over the buffer, and closing the pool frees it.
    if (zfs_reader_read_blkptr(pool, pool->root_bp, &pool->mos, &pool->mos_size) != 0) {
        log("zfs v2: cannot read MOS objset (unsupported compression?)\n");
        return -1;
    }
    // The object set must hold at least one whole 512-byte dnode.
    if (pool->mos_size < zfs_dnode_bytes) return -1;
    log("zfs v2: pool '%s' guid=%llu ashift=%u ms_shift=%u ms_count=%llu asize=%llu psize=%llu\n", pool->pool_name,
        (unsigned long long)pool->pool_guid, pool->ashift, pool->metaslab_shift,
        (unsigned long long)pool->metaslab_count, (unsigned long long)pool->asize,
        (unsigned long long)pool->device_size);
    return 0;
}

int zfs_reader_open_pool(zfs_pool_handle **out, const char *path, zfs_log_fn log) {
    *out = nullptr;
    if (!log) log = zfs_reader_silent_log;
    zfs_pool_handle *pool = static_cast<zfs_pool_handle *>(calloc(1, sizeof(zfs_pool_handle)));
    if (!pool) return -1;
    // Zeroed memory would leave fd at 0, a valid descriptor that a failed open would then close.
    pool->fd = -1;
    if (open_pool(pool, path, log) != 0) {
        // The caller gets no handle on failure; *out stays null.
        zfs_reader_close_pool(pool);
        return -1;
    }
    *out = pool;
    return 0;
}

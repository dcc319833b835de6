// Device registration (also of every Btrfs device libblkid finds), device
// lists and opening/closing a set of members.
#include "devices.h"

#include <blkid/blkid.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "../base/messages.h"
#include "../base/string-utils.h"
#include "accessors.h"
#include "ctree.h"
#include "fs-handle.h"
#include "super.h"
#include "zoned.h"

// Head of the process-wide registry of filesystems, linked to itself while empty, so it works
// without an init call. new_dev_list appends to it, the find functions walk it and close_one_list
// takes entries off. A list that add_device_item attaches as a seed leaves the registry and is
// then reached through the seed pointers.
static list_link fs_uuids = {&fs_uuids, &fs_uuids};

list_link *all_fs_devices() { return &fs_uuids; }

// Both helpers go from an embedded link back to the record around it, so they must not be given a
// list head, which has no such record.
static btrfs_dev_list *list_of(list_link *l) { return list_entry(l, btrfs_dev_list, fs_list); }
static btrfs_dev *dev_of(list_link *l) { return list_entry(l, btrfs_dev, dev_list); }

static bool same_id(const uint8_t *a, const uint8_t *b) { return memcmp(a, b, 16) == 0; }

// The list whose fsid is `fsid`.
static btrfs_dev_list *find_by_fsid(const uint8_t *fsid) {
    for (list_link *l = fs_uuids.next; l != &fs_uuids; l = l->next)
        if (same_id(list_of(l)->fsid, fsid)) return list_of(l);
    return nullptr;
}

// Finds the list a super block belongs to, also while its fsid is being
// changed (the change flags or the metadata-UUID feature keep the old id).
static btrfs_dev_list *find_list_for_super(const uint8_t *sb) {
    // Members of one filesystem can disagree while its fsid is being changed, so the super block's
    // state (pending, feature) is weighed against that of each list (fsid_change, and whether its
    // two ids differ). For example, a finished super block with fsid B and metadata id A belongs
    // to a list registered from a member still marked as changing with both ids A: the second rule
    // matches its fsid against the metadata id.
    const uint8_t *fsid = sb + sb_off_fsid;
    const uint8_t *meta = sb + sb_off_metadata_uuid;
    uint64_t flags = sb_u64(sb, sb_off_flags);
    bool pending = flags & (btrfs_super_flag_changing_fsid | btrfs_super_flag_changing_fsid_v2);
    bool feature = sb_u64(sb, sb_off_incompat_flags) & btrfs_incompat_metadata_uuid;
    for (list_link *l = fs_uuids.next; l != &fs_uuids; l = l->next) {
        btrfs_dev_list *d = list_of(l);
        bool differ = !same_id(d->fsid, d->metadata_uuid);
        if (!pending && !feature && d->fsid_change && differ && same_id(d->metadata_uuid, fsid)) return d;
        if (!pending && feature && d->fsid_change && !differ && same_id(d->fsid, meta)) return d;
        if (pending && !feature && !d->fsid_change && differ && same_id(d->metadata_uuid, fsid)) return d;
        if (pending && feature && differ && same_id(d->metadata_uuid, meta) && !same_id(d->fsid, fsid)) return d;
        if (pending && feature && !differ && same_id(d->fsid, meta)) return d;
    }
    // This looser match waits until the first pass has gone through all lists, so that a stricter
    // match further down the registry wins.
    if (!pending && feature) {
        for (list_link *l = fs_uuids.next; l != &fs_uuids; l = l->next) {
            btrfs_dev_list *d = list_of(l);
            if (d->fsid_change && !same_id(d->fsid, d->metadata_uuid) && same_id(d->metadata_uuid, meta)) return d;
        }
    }
    // With both marks set, a plain fsid match is not accepted; the caller then registers a new
    // list.
    if (pending && feature) return nullptr;
    return find_by_fsid(fsid);
}

// A null uuid matches on the id alone and gives the first such device. The uuid matters because a
// list can hold several devices with the same id.
static btrfs_dev *find_device(btrfs_dev_list *list, uint64_t devid, const uint8_t *uuid) {
    for (list_link *l = list->devices.next; l != &list->devices; l = l->next) {
        btrfs_dev *dev = dev_of(l);
        if (dev->devid == devid && (!uuid || same_id(dev->uuid, uuid))) return dev;
    }
    return nullptr;
}

// The list is registered at once and belongs to the registry from then on. Since calloc leaves
// latest_trans at 0, the first super block with a nonzero generation fills in the "latest" fields.
static btrfs_dev_list *new_dev_list(const uint8_t *fsid, const uint8_t *metadata_uuid) {
    btrfs_dev_list *list = static_cast<btrfs_dev_list *>(calloc(1, sizeof *list));
    if (!list) return nullptr;
    memcpy(list->fsid, fsid, 16);
    memcpy(list->metadata_uuid, metadata_uuid, 16);
    // Starting from the largest value lets the first devid registered become the lowest.
    list->lowest_devid = ~uint64_t(0);
    list->latest_bdev = list->lowest_bdev = -1;
    list_init(&list->devices);
    list_add_tail(&list->fs_list, &fs_uuids);
    return list;
}

static btrfs_dev *new_device(uint64_t devid, const uint8_t *uuid) {
    btrfs_dev *dev = static_cast<btrfs_dev *>(calloc(1, sizeof *dev));
    if (!dev) return nullptr;
    dev->devid = devid;
    // Zero would be a valid descriptor, which close_one_list would then sync and close; -1 marks
    // the device as not open.
    dev->fd = -1;
    if (uuid) memcpy(dev->uuid, uuid, 16);
    list_init(&dev->dev_list);
    return dev;
}

// Stands in for a member that the metadata names but no scan has found. It has no name and no
// descriptor, so open_fs_devices skips it, and add_device_from_super can give it a path later.
btrfs_dev *add_missing_device(btrfs_dev_list *list, uint64_t devid, const uint8_t *uuid) {
    btrfs_dev *dev = new_device(devid, uuid);
    if (!dev) return nullptr;
    dev->fs_devices = list;
    list_add_tail(&dev->dev_list, &list->devices);
    list->num_devices++;
    return dev;
}

// Reads one super block, finds or creates its list and its device in that list, and lets the
// newest generation decide the shared fields. The descriptor is only read from and stays the
// caller's; the path is copied.
int add_device_from_super(int fd, const char *path, btrfs_dev_list **out_list, uint64_t *out_num_devices,
                          uint64_t position, int read_flags) {
    uint8_t sb[btrfs_super_info_size];
    if (read_device_super(fd, sb, position, read_flags)) return -5;
    // A metadata dump counts as a single device, whatever number its super block holds.
    uint64_t flags = sb_u64(sb, sb_off_flags);
    *out_num_devices = (flags & btrfs_super_flag_metadump) ? 1 : sb_u64(sb, sb_off_num_devices);
    bool pending = flags & (btrfs_super_flag_changing_fsid | btrfs_super_flag_changing_fsid_v2);
    bool feature = sb_u64(sb, sb_off_incompat_flags) & btrfs_incompat_metadata_uuid;
    uint64_t devid = sb_dev_item_u64(sb, dev_item_off_devid);
    const uint8_t *dev_uuid = sb + sb_off_dev_item + dev_item_off_uuid;
    uint64_t generation = sb_u64(sb, sb_off_generation);

    btrfs_dev_list *list = find_list_for_super(sb);
    if (!list) {
        list = new_dev_list(sb + sb_off_fsid, feature ? sb + sb_off_metadata_uuid : sb + sb_off_fsid);
        if (!list) return -12;
        list->latest_devid = devid;
    }
    btrfs_dev *dev = find_device(list, devid, dev_uuid);
    // While a change of fsid is under way, a newer super block replaces the ids of the list. This
    // has to come before latest_trans is raised below, or the comparison would no longer show that
    // it is newer.
    if (list->fsid_change && list->latest_trans < generation) {
        memcpy(list->fsid, sb + sb_off_fsid, 16);
        memcpy(list->metadata_uuid, feature ? sb + sb_off_metadata_uuid : sb + sb_off_fsid, 16);
    }
    if (!dev) {
        dev = new_device(devid, dev_uuid);
        if (!dev) return -12;
        dev->name = strdup(path);
        // The label on disk may fill its field without a terminator, hence the extra byte set to
        // zero before strdup.
        char label[btrfs_label_size + 1];
        memcpy(label, sb + sb_off_label, btrfs_label_size);
        label[btrfs_label_size] = 0;
        dev->label = strdup(label);
        // The device is not linked into the list yet, so it can be freed directly; free accepts
        // whichever of the two strings is null.
        if (!dev->name || !dev->label) {
            free(dev->name);
            free(dev->label);
            free(dev);
            return -12;
        }
        dev->generation = generation;
        dev->super_num_devices = sb_u64(sb, sb_off_num_devices);
        dev->super_bytes_used = sb_u64(sb, sb_off_bytes_used);
        dev->total_bytes = sb_dev_item_u64(sb, dev_item_off_total_bytes);
        dev->bytes_used = sb_dev_item_u64(sb, dev_item_off_bytes_used);
        dev->fs_devices = list;
        list_add_tail(&dev->dev_list, &list->devices);
        list->num_devices++;
    } else if (!dev->name || strcmp(dev->name, path) != 0) {
        // The same device seen under a second path: the older copy loses. With generation 10
        // registered, a copy at 9 is refused with -17, while one at 10 or 11 takes over the name.
        if (dev->name && generation < dev->generation) {
            msg_warning("adding device %s gen %llu but found an existing device %s gen %llu", path,
                        (unsigned long long)generation, dev->name, (unsigned long long)dev->generation);
            return -17;
        }
        // The new name is made before the old one is freed, so running out of memory leaves the
        // device with its old name.
        char *name = strdup(path);
        if (!name) return -12;
        free(dev->name);
        dev->name = name;
        dev->generation = generation;
    }
    if (pending) list->change_in_progress = true;
    // Only a strictly newer super block counts: with generations 7, 9 and 8 arriving in that
    // order, the one at 9 sets the fields, and among equals the first one stays.
    if (generation > list->latest_trans) {
        list->latest_devid = devid;
        list->latest_trans = generation;
        list->total_devices = sb_u64(sb, sb_off_num_devices);
        list->active_metadata_uuid = feature;
        list->fsid_change = pending;
    }
    if (devid < list->lowest_devid) list->lowest_devid = devid;
    *out_list = list;
    return 0;
}

// Keeps repeated scans from probing every block device again. Closing lists clears it, because the
// devices registered by the scan are freed with them.
static bool scanned = false;

void reset_scanned_flag() { scanned = false; }

int scan_btrfs_devices(int verbose_level) {
    if (scanned) return 0;
    blkid_cache cache = nullptr;
    int ret = blkid_get_cache(&cache, nullptr);
    if (ret < 0) {
        errno = -ret;
        msg_error("blkid cache get failed: %m");
        return ret;
    }
    blkid_probe_all(cache);
    blkid_dev_iterate iter = blkid_dev_iterate_begin(cache);
    blkid_dev_set_search(iter, "TYPE", "btrfs");
    blkid_dev dev;
    while (blkid_dev_next(iter, &dev) == 0) {
        // The cache may hold entries for devices that have gone or changed; verifying one probes
        // it again and gives null when it no longer holds.
        dev = blkid_verify(cache, dev);
        if (!dev) continue;
        char path[4096];
        strncpy_terminated(path, blkid_dev_devname(dev), sizeof path);
        struct stat st;
        if (stat(path, &st) < 0) continue;
        int fd = open(path, O_RDONLY);
        if (fd < 0) {
            msg_error("cannot open %s: %m", path);
            continue;
        }
        btrfs_dev_list *list = nullptr;
        uint64_t num_devices = 0;
        ret = add_device_from_super(fd, path, &list, &num_devices, btrfs_super_info_offset, 0);
        // A device that cannot be registered is reported and skipped, and does not make the scan
        // fail.
        if (ret) {
            errno = -ret;
            msg_error("cannot scan %s: %m", path);
        } else {
            msg_verbose(verbose_level, "registered: %s\n", path);
        }
        close(fd);
    }
    blkid_dev_iterate_end(iter);
    blkid_put_cache(cache);
    // Set only after a full pass, so a scan that could not get the cache is tried again on the
    // next call.
    scanned = true;
    return 0;
}

// Opens every named member and records which descriptors belong to the latest and the lowest
// devid. On failure the list itself is closed and freed, so the caller must not use it afterwards.
int open_fs_devices(btrfs_fs_handle *fs, btrfs_dev_list *list, int open_flags) {
    bool direct = false;
    for (list_link *l = list->devices.next; l != &list->devices; l = l->next) {
        btrfs_dev *dev = dev_of(l);
        if (!dev->fs_info) dev->fs_info = fs;
        if (!dev->name) {
            fprintf(stderr, "no name for device %llu, skip it now\n", (unsigned long long)dev->devid);
            continue;
        }
        if (device_zone_model(dev->name) == zoned_host_managed) direct = true;
        int fd = open(dev->name, open_flags | (direct ? O_DIRECT : 0));
        if (fd < 0) {
            // errno is saved because both the message and the closing of the list can change it.
            int err = errno;
            msg_error("cannot open device '%s': %m", dev->name);
            close_fs_devices(list);
            return -err;
        }
        if (posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED)) fprintf(stderr, "Warning, could not drop caches\n");
        if (dev->devid == list->latest_devid) list->latest_bdev = fd;
        if (dev->devid == list->lowest_devid) list->lowest_bdev = fd;
        dev->fd = fd;
        // The access mode is a value and not a single bit, so it is masked out before comparing.
        // The flag later decides whether closing syncs the device and whether a size repair may
        // touch it.
        if ((open_flags & O_ACCMODE) == O_RDWR) dev->writeable = 1;
    }
    return 0;
}

// Frees the list with all its devices. A failed fsync is remembered and returned, but the
// remaining devices are still closed; when several fail, the last error is the one returned.
static int close_one_list(btrfs_dev_list *list) {
    int ret = 0;
    while (!list_empty(&list->devices)) {
        btrfs_dev *dev = dev_of(list->devices.next);
        if (dev->fd >= 0) {
            if (dev->writeable && fsync(dev->fd)) {
                ret = -errno;
                msg_warning("fsync on device %llu failed: %m", (unsigned long long)dev->devid);
            }
            if (posix_fadvise(dev->fd, 0, 0, POSIX_FADV_DONTNEED)) fprintf(stderr, "Warning, could not drop caches\n");
            close(dev->fd);
            dev->fd = -1;
        }
        dev->writeable = 0;
        // Unlinking the device moves the next one to the front, which is what lets the loop end.
        list_del_init(&dev->dev_list);
        free(dev->name);
        free(dev->label);
        free(dev->zone);
        free(dev);
    }
    list_del_init(&list->fs_list);
    free(list);
    return ret;
}

int close_fs_devices(btrfs_dev_list *list) {
    // The registrations a scan made go with the list: a later open scans again.
    reset_scanned_flag();
    int ret = 0;
    while (list) {
        // The seed pointer is read before the list that holds it is freed.
        btrfs_dev_list *seed = list->seed;
        int r = close_one_list(list);
        if (r) ret = r;
        list = seed;
    }
    return ret;
}

void close_all_fs_devices() {
    reset_scanned_flag();
    // Ends because close_one_list unlinks the list at the front each time.
    while (!list_empty(&fs_uuids)) {
        btrfs_dev_list *list = list_of(fs_uuids.next);
        list->seed = nullptr;  // seeds are on the process-wide list themselves
        close_one_list(list);
    }
}

// Searches the filesystem's own members first and then the chain of seeds. A null fsid, or a
// handle told to ignore mismatches, accepts every list; a null uuid matches on the id alone.
btrfs_dev *lookup_device(btrfs_fs_handle *fs, uint64_t devid, const uint8_t *uuid, const uint8_t *fsid) {
    for (btrfs_dev_list *list = fs->device_list; list; list = list->seed) {
        if (fsid && !fs->ignore_fsid_mismatch && !same_id(list->fsid, fsid)) continue;
        btrfs_dev *dev = find_device(list, devid, uuid);
        if (dev) return dev;
    }
    return nullptr;
}

btrfs_dev *lookup_device_instance(btrfs_dev_list *list, uint64_t devid, int n) {
    for (list_link *l = list->devices.next; l != &list->devices; l = l->next) {
        btrfs_dev *dev = dev_of(l);
        // n is counted down only on devices with the wanted id, as && stops at the first false
        // test. For ids 1, 2, 2 and a call with devid 2 and n 1, the first 2 lowers n to 0 and the
        // second is returned.
        if (dev->devid == devid && n-- == 0) return dev;
    }
    return nullptr;
}

// Brings one DEV_ITEM from the chunk tree into memory: makes sure the filesystem it names is in
// the seed chain, finds the device or adds it as missing, and replaces the values taken from the
// super block with those of the item.
int add_device_item(btrfs_fs_handle *fs, extent_buffer *leaf, int slot) {
    unsigned long item = btrfs_item_ptr_offset(leaf, slot);
    uint8_t uuid[16], fsid[16];
    copy_from_extent_buffer(leaf, uuid, item + dev_item_off_uuid, 16);
    copy_from_extent_buffer(leaf, fsid, item + dev_item_off_fsid, 16);
    uint64_t devid = eb_get_u64(leaf, item, dev_item_off_devid);

    btrfs_dev_list *owner = nullptr;
    for (btrfs_dev_list *l = fs->device_list; l; l = l->seed)
        if (same_id(l->metadata_uuid, fsid) || same_id(l->fsid, fsid)) owner = l;
    if (!owner) {
        // A device of a seed filesystem behind this one.
        owner = find_by_fsid(fsid);
        if (!owner) {
            owner = new_dev_list(fsid, fsid);
            if (!owner) return -12;
        }
        // Seed members are opened for reading only. If this fails, the list has already been freed
        // and was never attached to the chain.
        int ret = open_fs_devices(fs, owner, O_RDONLY);
        if (ret) return ret;
        btrfs_dev_list *tail = fs->device_list;
        while (tail->seed) tail = tail->seed;
        // The list moves from the registry to the end of the seed chain, where lookup_device can
        // find it. list_del_init leaves its link pointing to itself, so close_one_list can unlink
        // it once more without harm.
        tail->seed = owner;
        list_del_init(&owner->fs_list);
    }
    btrfs_dev *dev = lookup_device(fs, devid, uuid, fsid);
    if (!dev) {
        dev = add_missing_device(fs->device_list, devid, uuid);
        if (!dev) return -12;
    }
    dev->devid = devid;
    dev->total_bytes = eb_get_u64(leaf, item, dev_item_off_total_bytes);
    dev->bytes_used = eb_get_u64(leaf, item, dev_item_off_bytes_used);
    dev->type = eb_get_u64(leaf, item, dev_item_off_type);
    dev->io_align = eb_get_u32(leaf, item, dev_item_off_io_align);
    dev->io_width = eb_get_u32(leaf, item, dev_item_off_io_width);
    dev->sector_size = eb_get_u32(leaf, item, dev_item_off_sector_size);
    memcpy(dev->uuid, uuid, 16);
    dev->dev_root = fs->dev_root;
    // The size is added on every call, so an item must be passed in only once for each opening of
    // the filesystem.
    fs->device_list->total_rw_bytes += dev->total_bytes;
    return 0;
}

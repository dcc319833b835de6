// Zone model classification and the zoned-mode checks of an open filesystem.
#include "zoned.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "../base/device-utils.h"
#include "../base/messages.h"
#include "../base/parse-utils.h"
#include "ctree.h"
#include "devices.h"
#include "fs-handle.h"
#include "super.h"

// Classifies a device from its queue attribute and applies the answer to a whole filesystem.
// fs_zone_info_load asks for the zone information of each open, named member of a zoned filesystem
// and stores it in the device. fs_zoned_mode_check then compares the members' models and zone
// sizes with the ZONED feature, and only when all agree sets the zone size and the chunk
// allocation policy. Regular files and devices without the attribute count as not zoned.
int device_zone_model(const char *path) {
    struct stat st;
    if (stat(path, &st) < 0) {
        msg_error("zoned: unable to stat %s", path);
        return -2;
    }
    if (!S_ISBLK(st.st_mode)) return zoned_none;
    char buf[32] = {};
    int n = device_queue_param(path, "zoned", buf, sizeof buf - 1);
    if (n <= 0) return zoned_none;
    // Comparing only the length of the word lets a trailing newline in the attribute pass; the
    // zeroed buffer, filled to one byte less than its size, stays terminated.
    if (strncmp(buf, "host-aware", 10) == 0) return zoned_host_aware;
    if (strncmp(buf, "host-managed", 12) == 0) return zoned_host_managed;
    return zoned_none;
}

uint64_t device_zone_size(const char *path) {
    if (device_zone_model(path) > 0) {
        char buf[32] = {};
        int n = device_queue_param(path, "chunk_sectors", buf, sizeof buf - 1);
        if (n <= 0) return 0;
        // The attribute counts 512-byte sectors: 524288 gives 268435456 bytes, or 256 MiB.
        return strtoull(buf, nullptr, 10) * 512;
    }
    const char *param = global_param_value("zone-size");
    uint64_t size = param ? arg_parse_size(param) : zoned_emulated_size_default;
    // A power of two shares no bit with its predecessor: 8 MiB passes, 12 MiB is refused. Zero
    // passes that test too but falls to the minimum. A bad size ends the process, so callers see
    // no error value.
    if ((size & (size - 1)) || size < zoned_emulated_size_min || size > zoned_emulated_size_max) {
        msg_error("invalid emulated zone size %llu", (unsigned long long)size);
        exit(1);
    }
    return size;
}

int device_zone_info_query(int, const char *path, zone_info **out) {
    *out = nullptr;
    if (device_zone_model(path) == zoned_host_managed) {
        msg_error("zoned: %s: unsupported host-%s zoned block device", path, "managed");
        return -95;
    }
    msg_error("zoned: %s: unsupported host-%s zoned block device", path, "aware");
    msg_error("zoned: %s: handling host-aware block device as a regular disk", path);
    return 0;
}

static bool fs_is_zoned(const btrfs_fs_handle *fs) {
    return sb_u64(fs->super_block_copy, sb_off_incompat_flags) & btrfs_incompat_zoned;
}

int fs_zone_info_load(btrfs_fs_handle *fs) {
    if (!fs_is_zoned(fs)) return 0;
    btrfs_dev_list *list = fs->device_list;
    for (list_link *l = list->devices.next; l != &list->devices; l = l->next) {
        btrfs_dev *dev = list_entry(l, btrfs_dev, dev_list);
        // Devices that already have zone information are skipped, so a repeated call does not load
        // it twice.
        if (dev->fd < 0 || dev->zone || !dev->name) continue;
        zone_info *zi = nullptr;
        if (device_zone_info_query(dev->fd, dev->name, &zi)) return -95;
        dev->zone = zi;
        if (zi && zi->emulated) fs->zoned_emulated = true;
    }
    return 0;
}

int fs_zoned_mode_check(btrfs_fs_handle *fs) {
    bool feature = fs_is_zoned(fs);
    uint64_t zoned_devices = 0, all_devices = 0, zone_size = 0;
    btrfs_dev_list *list = fs->device_list;
    for (list_link *l = list->devices.next; l != &list->devices; l = l->next) {
        btrfs_dev *dev = list_entry(l, btrfs_dev, dev_list);
        if (dev->fd < 0) continue;
        all_devices++;
        int model = dev->name ? device_zone_model(dev->name) : zoned_none;
        // A host-managed device counts as zoned in any case, a host-aware one only if the
        // filesystem has the feature. Without it, a host-aware disk gives zoned_devices 0 and the
        // check succeeds.
        if (!(model == zoned_host_managed || (model == zoned_host_aware && feature))) continue;
        zoned_devices++;
        if (!dev->zone) continue;
        if (!zone_size) {
            zone_size = dev->zone->zone_size;
        } else if (dev->zone->zone_size != zone_size) {
            msg_error("zoned: unequal block device zone sizes: have %llu found %llu",
                      (unsigned long long)dev->zone->zone_size, (unsigned long long)zone_size);
            return -22;
        }
    }
    if (!feature && !zoned_devices) return 0;
    if (feature && !zoned_devices) {
        msg_error("zoned: no zoned devices found on a zoned filesystem");
        return -22;
    }
    if (!feature) {
        msg_error("zoned: mode not enabled but zoned device found");
        return -22;
    }
    // Both counts cover open devices only, so a missing member does not make the set look mixed.
    if (zoned_devices != all_devices) {
        msg_error("zoned: cannot mix zoned and regular devices");
        return -22;
    }
    if (zone_size % 65536) {
        msg_error("zoned: zone size %llu not aligned to stripe %u", (unsigned long long)zone_size, 65536u);
        return -22;
    }
    if (sb_u64(fs->super_block_copy, sb_off_incompat_flags) & btrfs_incompat_mixed_groups) {
        msg_error("zoned: mixed block groups not supported");
        return -22;
    }
    // Reached only after every check has passed; a refused filesystem keeps its former zone size
    // and policy.
    fs->zone_size = zone_size;
    list->chunk_alloc_policy = 1;
    return 0;
}

// Mounted filesystem queries (see fs-queries.h). Answers of the kernel are
// used only after the request succeeded; the space records are sized by the
// count the kernel gave, and a second answer may not claim more than that.
#include "fs-queries.h"

#include <btrfsutil.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "../base/messages.h"
#include "../base/parse-utils.h"
#include "../kernel-shared/ctree.h"
#include "../kernel-shared/devices.h"
#include "../kernel-shared/raid-profiles.h"
#include "../kernel-shared/super.h"
#include "path-utils.h"
#include "sysfs-utils.h"

// Asks the kernel about a mounted filesystem by ioctl and sysfs, and turns the answers into
// arrays, texts and warnings. For a block device, get_fs_info first finds the mount point and the
// device's own id, then sends its device request through that mount point; for other paths it asks
// for the whole filesystem. The profile functions build on one another: query_space_info fetches
// the records, get_block_group_profiles sorts them by type, and the list and warning functions
// format the result. Waiting for an exclusive operation repeatedly reopens and reads one sysfs
// attribute. The assertions hold the records to the sizes encoded in the request numbers.
static_assert(sizeof(btrfs_ioctl_fs_info_args) == 1024);
static_assert(sizeof(btrfs_ioctl_dev_info_args) == 4096);

// Serves only as the source location passed to lib_bug_on_fail in get_fs_info.
static constexpr char src_utils[] = "btrfs/common/utils";

int query_fsid_of_fd(int fd, uint8_t *fsid) {
    btrfs_ioctl_fs_info_args args = {};
    if (ioctl(fd, BTRFS_IOC_FS_INFO, &args) < 0) return -errno;
    memcpy(fsid, args.fsid, 16);
    return 0;
}

int query_fsid_of_path(const char *path, uint8_t *fsid, bool silent) {
    struct stat st;
    if (stat(path, &st) < 0) {
        int err = errno;
        if (!silent) msg_error("failed to stat %s: %m", path);
        return -err;
    }
    // Opening a FIFO for reading blocks until a writer appears, and some character devices wait
    // too; O_NONBLOCK keeps a mere query from hanging there.
    int flags = O_RDONLY | ((S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode)) ? O_NONBLOCK : 0);
    int fd = open(path, flags);
    if (fd < 0) {
        int err = errno;
        if (!silent) msg_error("failed to open %s: %m", path);
        return -err;
    }
    int ret = query_fsid_of_fd(fd, fsid);
    close(fd);
    return ret;
}

int query_device_info(int fd, uint64_t devid, btrfs_ioctl_dev_info_args *info) {
    info->devid = devid;
    // The kernel also matches the UUID when it is not zero. Clearing it makes the device id the
    // only key, which matters when a record is reused for several ids.
    memset(info->uuid, 0, sizeof info->uuid);
    return ioctl(fd, BTRFS_IOC_DEV_INFO, info) < 0 ? -errno : 0;
}

// Compares instead of subtracting, because a 64-bit difference cut down to int could lose its
// sign.
int compare_device_ids(const btrfs_dev *a, const btrfs_dev *b) {
    return a->devid < b->devid ? -1 : a->devid > b->devid ? 1 : 0;
}

int path_root_id(int fd, uint64_t *id) {
    btrfs_ioctl_ino_lookup_args args;
    static_assert(sizeof args == 4096);
    memset(&args, 0, sizeof args);
    // Tree id 0 asks for the tree that the descriptor itself lies in, and the kernel writes that
    // tree's id back into this field. The object id is that of a subvolume's top directory, so no
    // path has to be resolved.
    args.treeid = 0;
    args.objectid = btrfs_first_free_objectid;
    if (ioctl(fd, BTRFS_IOC_INO_LOOKUP, &args) < 0) return -errno;
    *id = args.treeid;
    return 0;
}

// Only a text starting with '/' is taken as a path; a relative path is parsed as a quota group id
// and fails. A subvolume's tree id serves directly as its level 0 group id, so subvolume 257 gives
// 0/257. The function does not return on failure, so callers need no error check.
uint64_t qgroup_id_from_text_or_path(const char *text) {
    uint64_t id = 0;
    if (text[0] == '/') {
        if (btrfs_util_is_subvolume(text) == BTRFS_UTIL_OK) {
            int fd = open(text, O_RDONLY);
            if (fd >= 0) {
                int ret = path_root_id(fd, &id);
                close(fd);
                if (ret == 0) return id;
                errno = -ret;
                msg_error("failed to lookup root id: %m");
            }
        }
    } else if (qgroup_id_from_text(text, &id) == 0) {
        return id;
    }
    msg_error("invalid qgroupid or subvolume path: %s", text);
    exit(255);
}

// A mounted block device: its filesystem's UUID and own device id from its
// super block, its mount point into mount_point.
static int info_of_mounted_device(const char *path, btrfs_ioctl_fs_info_args *info, char *mount_point) {
    int fd = open(path, O_RDONLY);
    if (fd < 0) {
        int err = errno;
        msg_error("cannot open %s: %m", path);
        return -err;
    }
    btrfs_dev_list *list = nullptr;
    int ret = mount_check_where(fd, path, mount_point, path_buffer_size, &list, 0, false);
    // Zero from the mount check means not mounted, which is an error here; a positive result means
    // mounted, and a negative one passes through.
    if (ret == 0) ret = -22;
    if (ret > 0) {
        // The count of one and the max_id set below from the super block make get_fs_info query
        // exactly this device, even when the filesystem has more.
        info->num_devices = 1;
        uint8_t sb[btrfs_super_info_size];
        if (read_device_super(fd, sb, btrfs_super_info_offset, 0)) {
            ret = -5;
        } else {
            ret = 0;
            info->max_id = sb_dev_item_u64(sb, dev_item_off_devid);
            memcpy(info->fsid, list->fsid, 16);
        }
    }
    if (list) {
        // One open descriptor among the devices shows that the list is still in use, and then the
        // whole list is left alone.
        bool in_use = false;
        for (list_link *l = list->devices.next; l != &list->devices; l = l->next)
            if (list_entry(l, btrfs_dev, dev_list)->fd >= 0) in_use = true;
        if (!in_use) close_fs_devices(list);
    }
    close(fd);
    return ret;
}

// Queries device ids first..max_id into the array until it is full; ids
// that do not exist are skipped. The result of the last request, and the
// number of records filled.
static int fill_device_infos(int fd, uint64_t first, uint64_t max_id, btrfs_ioctl_dev_info_args *devs,
                             uint64_t count, uint64_t *filled) {
    int ret = 0;
    for (uint64_t id = first; id <= max_id && *filled < count; id++) {
        ret = query_device_info(fd, id, &devs[*filled]);
        // A missing id does not advance *filled, so the next id uses the same slot. With ids 1 and
        // 3 present, the records land in slots 0 and 1. If the last id asked is missing, -ENODEV
        // is also the result.
        if (ret == -ENODEV) continue;
        if (ret) break;
        ++*filled;
        // Without this exit the increment would wrap to 0 and the condition would hold again.
        if (id == UINT64_MAX) break;
    }
    return ret;
}

// Opened read-only, also for a regular file: a query writes nothing, and a
// read-write open would fail on a read-only mount.
int get_fs_info(const char *path, btrfs_ioctl_fs_info_args *info, btrfs_ioctl_dev_info_args **devices) {
    // Clearing the record and the output pointer first gives the caller defined values on every
    // error return.
    memset(info, 0, sizeof *info);
    *devices = nullptr;
    char mount_point[path_buffer_size];
    bool block = is_block_device_path(path) == 1;
    if (block) {
        int ret = info_of_mounted_device(path, info, mount_point);
        if (ret) return ret;
        path = mount_point;
    }
    int fd = open_btrfs_path(path, false, false);
    if (fd < 0) return fd;
    btrfs_ioctl_dev_info_args replace_target = {};
    bool has_replace_target = false;
    // Right for a block device, where max_id is the device's own id and the range holds that id
    // alone. The other case sets it anew below.
    uint64_t first = info->max_id;
    if (!block) {
        if (ioctl(fd, BTRFS_IOC_FS_INFO, info) < 0) {
            int err = errno;
            close(fd);
            return -err;
        }
        btrfs_ioctl_dev_info_args probe;
        uint64_t answered = 0;
        // The array is sized by num_devices, so the ids that really answer are counted first and
        // the larger number wins: with a reported count of 2 and answers for ids 1, 2 and 3, it
        // becomes 3.
        for (uint64_t id = 1; info->max_id && id <= info->max_id; id++) {
            if (query_device_info(fd, id, &probe) == 0) answered++;
            if (id == UINT64_MAX) break;
        }
        if (answered > info->num_devices) info->num_devices = answered;
        // Id 0 belongs to the target of a running device replace. It gets a record of its own in
        // slot 0, and the later range then starts at 1 so that it is not stored twice. With
        // devices 1 and 2 and a target, num_devices is 3 and the slots hold ids 0, 1 and 2.
        has_replace_target = query_device_info(fd, 0, &replace_target) == 0;
        if (has_replace_target) info->num_devices++;
        first = has_replace_target ? 1 : 0;
    }
    // Success without an array: *devices stays null.
    if (!info->num_devices) {
        close(fd);
        return 0;
    }
    auto *devs = static_cast<btrfs_ioctl_dev_info_args *>(calloc(info->num_devices, sizeof(btrfs_ioctl_dev_info_args)));
    if (!devs) {
        close(fd);
        return -12;
    }
    uint64_t filled = 0;
    if (has_replace_target) devs[filled++] = replace_target;
    int ret = fill_device_infos(fd, first, info->max_id, devs, info->num_devices, &filled);
    close(fd);
    // With a single device the last request decides, so its error is returned. With several,
    // errors are dropped as long as one record was filled. A slot that was not filled stays zeroed
    // while num_devices keeps its value.
    if (info->num_devices != 1) {
        if (!filled) lib_bug_on_fail("ndevs == 0", src_utils, "get_fs_info", 250, 0);
        ret = 0;
    }
    if (ret) {
        free(devs);
        return ret;
    }
    *devices = devs;
    return 0;
}

// Asks twice: the first request offers no slots and brings back only the number of records, the
// second has room for that many. The caller gets the buffer only on success; *out is untouched
// otherwise.
int query_space_info(int fd, btrfs_ioctl_space_args **out) {
    btrfs_ioctl_space_args head = {};
    if (ioctl(fd, BTRFS_IOC_SPACE_INFO, &head) < 0) {
        int err = errno;
        msg_error("cannot get space info: %m");
        return -err;
    }
    uint64_t count = head.total_spaces;
    if (!count) return -2;
    // A filesystem has a few dozen kinds of space at most.
    if (count > 4096) return -34;
    auto *args =
        static_cast<btrfs_ioctl_space_args *>(calloc(1, sizeof(btrfs_ioctl_space_args) + count * sizeof(btrfs_ioctl_space_info)));
    if (!args) return -12;
    args->space_slots = count;
    if (ioctl(fd, BTRFS_IOC_SPACE_INFO, args) < 0) {
        int err = errno;
        msg_error("cannot get space info with %llu slots: %m", (unsigned long long)count);
        free(args);
        return -err;
    }
    // Callers loop up to total_spaces, so this limit keeps them inside the allocated array.
    if (args->total_spaces > count) args->total_spaces = count;
    *out = args;
    return 0;
}

char *profile_set_text(uint64_t set) {
    // Type bits are masked out before counting, so data with raid1 alone counts as one profile and
    // gives null.
    int n = __builtin_popcountll(set & (btrfs_block_group_profile_mask | btrfs_avail_alloc_bit_single));
    if (n < 2) return nullptr;
    // Must hold "single" and every lower_name with its separators, as strcat does not check; keep
    // this in mind when raid_profiles grows.
    char text[128] = "";
    if (set & btrfs_avail_alloc_bit_single) strcat(text, "single");
    // The entry without a flag is skipped, because single has no block group bit and was already
    // handled through its own mark.
    for (const raid_profile &p : raid_profiles) {
        if (!p.bg_flag || !(set & p.bg_flag)) continue;
        if (*text) strcat(text, ", ");
        strcat(text, p.lower_name);
    }
    return strdup(text);
}

// Each type collects the flags of all its records in one set, and a set with two or more profiles
// marks the type. The outputs are written only after the query succeeded; after -1 they are
// unchanged.
int get_block_group_profiles(int fd, char **data, char **metadata, char **mixed, char **system, char *types) {
    btrfs_ioctl_space_args *spaces = nullptr;
    if (query_space_info(fd, &spaces)) return -1;
    uint64_t sets[4] = {};  // data, metadata, data+metadata, system
    for (uint64_t i = 0; i < spaces->total_spaces; i++) {
        uint64_t flags = spaces->spaces[i].flags;
        // The kernel shows single by the absence of profile bits. Without this mark, a data record
        // in single beside one in raid1 would leave just one bit in the set, and the mix would go
        // unnoticed.
        if (!(flags & btrfs_block_group_profile_mask)) flags |= btrfs_avail_alloc_bit_single;
        // Records with both bits form a type of their own and are tested first, or they would
        // count as plain data. A record with none of the three type bits, such as the global
        // reserve, goes into no set.
        bool is_data = flags & btrfs_block_group_data, is_meta = flags & btrfs_block_group_metadata;
        if (is_data && is_meta)
            sets[2] |= flags;
        else if (is_data)
            sets[0] |= flags;
        else if (is_meta)
            sets[1] |= flags;
        else if (flags & btrfs_block_group_system)
            sets[3] |= flags;
    }
    free(spaces);
    static const char *const names[4] = {"data", "metadata", "data+metadata", "system"};
    char **outs[4] = {data, metadata, mixed, system};
    // All four names with separators take 37 characters, so they fit. The whole 64 bytes are
    // copied to types later, which is why the caller's buffer must have that size.
    char list[64] = "";
    int found = 0;
    for (int t = 0; t < 4; t++) {
        char *text = profile_set_text(sets[t] & (btrfs_block_group_profile_mask | btrfs_avail_alloc_bit_single));
        if (text) {
            found = 1;
            if (*list) strcat(list, ", ");
            strcat(list, names[t]);
        }
        // Ownership of the text passes to the caller where an output was given; otherwise it is
        // freed here.
        if (outs[t])
            *outs[t] = text;
        else
            free(text);
    }
    if (types) memcpy(types, list, sizeof list);
    return found;
}

// Null stands for a failed query as well as for no mixed type.
char *get_multiple_profiles_list(int fd) {
    char types[64];
    if (get_block_group_profiles(fd, nullptr, nullptr, nullptr, nullptr, types) != 1) return nullptr;
    return strdup(types);
}

int warn_multiple_profiles(int fd) {
    char *texts[4] = {};
    int ret = get_block_group_profiles(fd, &texts[0], &texts[1], &texts[2], &texts[3], nullptr);
    // Nothing has to be freed here: for 0 all texts are null, and for -1 none was written.
    if (ret != 1) return ret;
    static const char *const lines[4] = {"   Data: %s", "   Metadata: %s", "   Data+Metadata: %s", "   System: %s"};
    msg_warning("Multiple block group profiles detected, see 'man btrfs(5)'");
    for (int t = 0; t < 4; t++) {
        if (texts[t]) msg_warning(lines[t], texts[t]);
        free(texts[t]);
    }
    return 1;
}

const char *block_group_type_name(uint64_t flags) {
    // Profile bits are dropped first, so raid1 data is still "Data". Of the combinations only data
    // with metadata has a name.
    switch (flags & (btrfs_block_group_type_mask | btrfs_space_info_global_rsv)) {
    case btrfs_block_group_data: return "Data";
    case btrfs_block_group_system: return "System";
    case btrfs_block_group_metadata: return "Metadata";
    case btrfs_block_group_data | btrfs_block_group_metadata: return "Data+Metadata";
    case btrfs_space_info_global_rsv: return "GlobalReserve";
    default: return "unknown";
    }
}

// The order follows enum exclusive_operation, since the index is the code. The texts must also
// match the sysfs attribute word for word, as exclusive_operation_code searches them; a new entry
// means raising the 8 in both functions below.
static const char *const exclusive_names[] = {"none",          "balance",        "balance paused", "device add",
                                              "device remove", "device replace", "resize",         "swap activate"};

// Codes outside the table, including the -1 of a failed read, give "UNKNOWN".
const char *exclusive_operation_name(int code) { return code >= 0 && code < 8 ? exclusive_names[code] : "UNKNOWN"; }

static int exclusive_operation_code(const char *text) {
    for (int i = 0; i < 8; i++)
        if (strcmp(text, exclusive_names[i]) == 0) return i;
    return -1;
}

int read_exclusive_operation(int fd) {
    char text[33];
    if (sysfs_read_fs_text(fd, "exclusive_operation", text, 32) < 0) return -1;
    return exclusive_operation_code(text);
}

// The operation named by an open attribute file, -1 when unreadable or unknown.
static int exclusive_operation_of(int afd) {
    // One byte more than is read, so the zero at text[n] fits even when all 32 bytes are filled.
    char text[33];
    long n = sysfs_read_file(afd, text, 32);
    if (n < 0) return -1;
    text[n] = 0;
    // The attribute ends in a newline, which would defeat the exact comparison: "balance paused\n"
    // has to become "balance paused". Only the ends are trimmed, so the inner space stays.
    size_t len = size_t(n);
    while (len && (text[len - 1] == '\n' || text[len - 1] == ' ' || text[len - 1] == '\t')) text[--len] = 0;
    const char *start = text;
    while (*start == ' ' || *start == '\t' || *start == '\n') start++;
    return exclusive_operation_code(start);
}

// Waits for a change notification on the attribute file; the select result.
static int wait_for_attribute(int afd, timeval *timeout) {
    // A change of a sysfs attribute is signalled as an exceptional condition, not as readable
    // data, hence the third set.
    fd_set except;
    FD_ZERO(&except);
    FD_SET(afd, &except);
    return select(afd + 1, nullptr, nullptr, &except, timeout);
}

// Reopens the attribute and reads it, which arms the next notification.
static int reopen_attribute(int fd, int *afd) {
    if (*afd >= 0) close(*afd);
    *afd = sysfs_open_fs_file(fd, "exclusive_operation");
    // After a failure *afd is negative, which tells the caller that no descriptor is left to
    // close.
    if (*afd < 0) return *afd;
    exclusive_operation_of(*afd);
    return 0;
}

// Each round arms the attribute and waits up to 60 seconds; a timeout starts a new round. After a
// change it arms again and waits briefly for a further one before reading the state, so that an
// operation following directly on the last can still be noticed.
static int wait_until_none(int fd, int *afd) {
    for (;;) {
        int ret = reopen_attribute(fd, afd);
        if (ret) return ret;
        timeval timeout = {60, 0};
        ret = wait_for_attribute(*afd, &timeout);
        if (ret < 0) return -errno;
        if (ret == 0) continue;
        ret = reopen_attribute(fd, afd);
        if (ret) return ret;
        // Linux select leaves the remaining time in the timeout, which is turned into a pause of 1
        // to 10 seconds: with 47 seconds left, 47 % 10 + 1 gives 8. Processes woken by the same
        // change after different waits thus tend to pause for different times.
        timeout = {timeout.tv_sec % 10 + 1, 0};
        ret = wait_for_attribute(*afd, &timeout);
        if (ret < 0) return -errno;
        int running = exclusive_operation_of(*afd);
        // An unreadable or unknown state ends the wait like none does, and the result is 0.
        if (running == exclop_none || running < 0) return 0;
    }
}

int wait_or_refuse_exclusive_operation(int fd, int operation, bool wait) {
    int afd = sysfs_open_fs_file(fd, "exclusive_operation");
    // -2 means that there is no such attribute, so nothing can be checked and the operation may
    // start.
    if (afd == -2) return 0;
    if (afd < 0) return afd;
    int running = exclusive_operation_of(afd);
    // An unreadable or unknown state does not block the caller. A paused balance blocks the other
    // operations but not adding a device.
    if (running < 0 || running == exclop_none ||
        (operation == exclop_device_add && running == exclop_balance_paused)) {
        close(afd);
        return 0;
    }
    if (!wait) {
        msg_error("unable to start %s, another exclusive operation '%s' in progress",
                  exclusive_operation_name(operation), exclusive_operation_name(running));
        close(afd);
        return 1;
    }
    msg_verbose(1, "Waiting for another exclusive operation '%s' to finish ...", exclusive_operation_name(running));
    // The message has no newline, so it could stay in the buffer for the whole wait without this
    // flush.
    fflush(stdout);
    // The descriptor is passed by address because every round closes it and opens another; the one
    // closed afterwards is the latest.
    int ret = wait_until_none(fd, &afd);
    if (afd >= 0) close(afd);
    msg_verbose(1, " done\n");
    return ret;
}

void print_device(const btrfs_dev *dev, const char *prefix) {
    if (prefix) printf("%s", prefix);
    // A device without a name prints as an empty text, since a null for %s is undefined.
    printf("Device: id = %llu, name = %s\n", (unsigned long long)dev->devid, dev->name ? dev->name : "");
}

// The const_cast is there only because list_entry is used with a plain link; the list is not
// changed.
void print_all_devices(const btrfs_dev_list *list) {
    printf("All Devices:\n");
    for (const list_link *l = list->devices.next; l != &list->devices; l = l->next)
        print_device(list_entry(const_cast<list_link *>(l), btrfs_dev, dev_list), "\t");
    printf("\n");
}

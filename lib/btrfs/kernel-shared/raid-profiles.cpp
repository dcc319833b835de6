// Profile table, the per-type answers derived from it, profile names and the
// profile check of a new filesystem.
#include "raid-profiles.h"

#include <strings.h>

#include "../base/messages.h"
#include "ctree.h"

// One constant table answers the questions about block group profiles. profile_index turns the
// bits of a type into a row number and the small getters read one column of that row, so the rows
// must stay in the order of raid_index. The checks for a new filesystem go the other way: they
// scan all rows to collect the profile bits a device count permits and compare the requested
// profiles with them.
const raid_profile raid_profiles[raid_index_count] = {
    {btrfs_block_group_raid10, 2, 1, 0, 2, 1, 2, 2, 0, "raid10", "RAID10"},
    {btrfs_block_group_raid1, 1, 1, 2, 2, 1, 2, 2, 0, "raid1", "RAID1"},
    {btrfs_block_group_dup, 1, 2, 1, 1, 0, 1, 2, 0, "dup", "DUP"},
    {btrfs_block_group_raid0, 1, 1, 0, 1, 0, 1, 1, 0, "raid0", "RAID0"},
    {0, 1, 1, 1, 1, 0, 1, 1, 0, "single", "single"},
    {btrfs_block_group_raid5, 1, 1, 0, 2, 1, 1, 1, 1, "raid5", "RAID5"},
    {btrfs_block_group_raid6, 1, 1, 0, 3, 2, 1, 1, 2, "raid6", "RAID6"},
    {btrfs_block_group_raid1c3, 1, 1, 3, 3, 2, 3, 3, 0, "raid1c3", "RAID1C3"},
    {btrfs_block_group_raid1c4, 1, 1, 4, 4, 3, 4, 4, 0, "raid1c4", "RAID1C4"},
};

// Bits that are not profiles are ignored. If several profile bits are set, the first test that
// matches decides: RAID1 with RAID0 gives RAID1.
raid_index profile_index(uint64_t type) {
    if (type & btrfs_block_group_raid10) return raid_index_raid10;
    if (type & btrfs_block_group_raid1) return raid_index_raid1;
    if (type & btrfs_block_group_raid1c3) return raid_index_raid1c3;
    if (type & btrfs_block_group_raid1c4) return raid_index_raid1c4;
    if (type & btrfs_block_group_dup) return raid_index_dup;
    if (type & btrfs_block_group_raid0) return raid_index_raid0;
    if (type & btrfs_block_group_raid5) return raid_index_raid5;
    if (type & btrfs_block_group_raid6) return raid_index_raid6;
    return raid_index_single;
}

// Bits beyond the type, profile, remap, single-mark and global-reserve bits
// name no profile.
const char *profile_upper_name(uint64_t type) {
    constexpr uint64_t known = btrfs_block_group_type_mask | btrfs_block_group_profile_mask | (uint64_t(1) << 48) |
                               (uint64_t(1) << 49);
    // Has to precede the lookup, since profile_index would report an unknown bit as single.
    if (type & ~known) return "UNKNOWN";
    return raid_profiles[profile_index(type)].upper_name;
}
int profile_tolerated_failures(uint64_t type) { return raid_profiles[profile_index(type)].tolerated_failures; }
int profile_min_devices(uint64_t type) { return raid_profiles[profile_index(type)].devs_min; }
int profile_ncopies(uint64_t type) { return raid_profiles[profile_index(type)].ncopies; }
int profile_nparity(uint64_t type) { return raid_profiles[profile_index(type)].nparity; }
int profile_sub_stripes(uint64_t type) { return raid_profiles[profile_index(type)].sub_stripes; }

// False for single as well, which has no profile bit and so falls through to the last test.
bool profile_stripes_data(uint64_t type) {
    if (type & btrfs_block_group_raid10) return true;
    if (type & (btrfs_block_group_raid1_mask | btrfs_block_group_dup)) return false;
    return type & (btrfs_block_group_raid0 | btrfs_block_group_raid56_mask);
}

// For 2 devices this gives RAID10, RAID1, DUP, RAID0 and RAID5. The single row has flag 0 and adds
// nothing, so single never shows in the result.
uint64_t profiles_allowed_for_devices(uint64_t num_devices) {
    uint64_t allowed = 0;
    for (const raid_profile &p : raid_profiles)
        if (p.devs_min <= num_devices) allowed |= p.bg_flag;
    return allowed;
}

// Case is ignored, so "raid1c3" matches too. Bits already in *flags stay. "single" succeeds
// without setting a bit, so only the return value tells it from an unknown name.
int profile_flag_from_name(const char *text, uint64_t *flags) {
    for (const raid_profile &p : raid_profiles) {
        if (strcasecmp(text, p.upper_name) == 0) {
            *flags |= p.bg_flag;
            return 0;
        }
    }
    return 1;
}

int check_profiles_for_devices(uint64_t meta, uint64_t data, uint64_t dev_count, bool mixed, bool warn_dup) {
    uint64_t allowed = profiles_allowed_for_devices(dev_count);
    if (dev_count >= 2 && ((meta | data) & btrfs_block_group_dup))
        msg_warning("DUP is not recommended on filesystem with multiple devices");
    // Only profile bits outside the allowed set refuse. RAID6 on 2 devices fails because its row
    // needs 3; single has no bit and passes with any count. An upper device limit is not
    // considered.
    if (meta & btrfs_block_group_profile_mask & ~allowed) {
        msg_error("unable to create FS with metadata profile %s (have %llu devices but %d devices are required)",
                  profile_upper_name(meta), (unsigned long long)dev_count, profile_min_devices(meta));
        return 1;
    }
    if (data & btrfs_block_group_profile_mask & ~allowed) {
        msg_error("unable to create FS with data profile %s (have %llu devices but %d devices are required)",
                  profile_upper_name(data), (unsigned long long)dev_count, profile_min_devices(data));
        return 1;
    }
    // At this minimum, two of the three stripes are parity and only one holds data; RAID5 on 2
    // devices likewise has one data stripe.
    if (dev_count == 3 && ((meta | data) & btrfs_block_group_raid6))
        msg_warning("RAID6 is not recommended on filesystem with 3 devices only");
    if (dev_count == 2 && ((meta | data) & btrfs_block_group_raid5))
        msg_warning("RAID5 is not recommended on filesystem with 2 devices only");
    if (!mixed && (data & btrfs_block_group_dup) && warn_dup)
        msg_warning("DUP may not actually lead to 2 copies on the device, see manual page");
    return 0;
}

// The block-group profile table (single, DUP, RAID0/1/10/5/6, RAID1C3/4):
// stripe counts, copies, parity and device limits, looked up by the profile
// bits of a chunk or block group type.
#pragma once

#include <cstdint>

enum raid_index {
    raid_index_raid10 = 0,
    raid_index_raid1,
    raid_index_dup,
    raid_index_raid0,
    raid_index_single,
    raid_index_raid5,
    raid_index_raid6,
    raid_index_raid1c3,
    raid_index_raid1c4,
    raid_index_count,
};

struct raid_profile {
    uint64_t bg_flag;
    uint8_t sub_stripes;
    uint8_t dev_stripes;
    uint8_t devs_max;  // 0: no limit
    uint8_t devs_min;
    uint8_t tolerated_failures;
    uint8_t devs_increment;
    uint8_t ncopies;
    uint8_t nparity;
    const char *lower_name;
    const char *upper_name;
};

extern const raid_profile raid_profiles[raid_index_count];

// Index by testing bits in the order RAID10, RAID1, RAID1C3, RAID1C4, DUP,
// RAID0, RAID5, RAID6; single otherwise.
raid_index profile_index(uint64_t type);
const char *profile_upper_name(uint64_t type);
int profile_tolerated_failures(uint64_t type);
int profile_min_devices(uint64_t type);
int profile_ncopies(uint64_t type);
int profile_nparity(uint64_t type);
int profile_sub_stripes(uint64_t type);
bool profile_stripes_data(uint64_t type);
// Union of the profile bits usable with that many devices.
uint64_t profiles_allowed_for_devices(uint64_t num_devices);
// ORs the block group flag of a profile name into flags: 0, or 1 when unknown.
int profile_flag_from_name(const char *text, uint64_t *flags);
// Whether a new filesystem may have these profiles on that many devices:
// 0 allowed (maybe with warnings), 1 refused after an error.
int check_profiles_for_devices(uint64_t metadata_profile, uint64_t data_profile, uint64_t dev_count, bool mixed,
                               bool warn_dup);
inline int parity_stripes_of(uint64_t type) { return profile_nparity(type); }

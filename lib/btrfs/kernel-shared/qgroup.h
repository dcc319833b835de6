// Quota groups. The library does not count what its changes add to or take
// from each quota group; a commit whose transaction changed a subvolume tree
// marks the quota status inconsistent instead, the state the checker
// accepts and the kernel repairs with a rescan. Counts are never left wrong
// under a status that calls them right.
#pragma once

#include <cstdint>

struct trans_handle;

constexpr uint64_t qgroup_status_flag_on = 0x1;
constexpr uint64_t qgroup_status_flag_rescan = 0x2;
constexpr uint64_t qgroup_status_flag_inconsistent = 0x4;
// QGROUP_STATUS body: version, generation, flags, rescan progress.
constexpr uint32_t qgroup_status_off_generation = 8;
constexpr uint32_t qgroup_status_off_flags = 16;

// When quotas are on and the transaction changed a subvolume tree: sets the
// inconsistent flag and the transaction's generation in the status item.
// 0 (also without quotas or a status item) or a search error.
int qgroup_note_subvolume_changes(trans_handle *trans);

// Counters the copy roads advance and the progress thread reads. Plain
// 64-bit values read whole; relaxed atomics are enough, nothing is locked.
#pragma once

#include <atomic>
#include <cstdint>

#include "progress.h"

extern std::atomic<uint64_t> current_block;
extern std::atomic<uint64_t> copied_blocks;
extern std::atomic<int> copy_done;
// Blocks of the source that a forced run could not read and carried as
// zeros; the finish reports them instead of a success.
extern std::atomic<uint64_t> unread_blocks;
// Checksum groups a forced restore or check found unlike their stored
// checksums; such a run carries on but ends as a failure.
extern std::atomic<uint64_t> checksum_errors;
// The copy pass the progress thread refreshes.
extern progress_state copy_progress;

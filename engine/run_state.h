// Counters the copy roads advance and the progress thread reads. Plain
// 64-bit values read whole; relaxed atomics are enough, nothing is locked.
#pragma once

#include <atomic>
#include <cstdint>

#include "progress.h"

extern std::atomic<uint64_t> current_block;
extern std::atomic<uint64_t> copied_blocks;
extern std::atomic<int> copy_done;
// The copy pass the progress thread refreshes.
extern progress_state copy_progress;

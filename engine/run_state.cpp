// Counters shared between the copy roads and the progress thread.
#include "run_state.h"

std::atomic<uint64_t> current_block;
std::atomic<uint64_t> copied_blocks;
std::atomic<int> copy_done;
std::atomic<uint64_t> unread_blocks;
std::atomic<uint64_t> checksum_errors;
progress_state copy_progress;

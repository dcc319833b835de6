// The preparation of a device or image file before a filesystem is written
// on it: a mounted one is refused; the first 2 MiB and the super block
// places are zeroed (the last 2 MiB too with prep_zero_end), the whole device
// is discarded with prep_discard, and the signature of a filesystem found on
// it is wiped.
#pragma once

#include <cstdint>

constexpr unsigned prep_zero_end = 0x1;
constexpr unsigned prep_discard = 0x2;
constexpr unsigned prep_verbose = 0x4;
constexpr unsigned prep_zoned = 0x8;

// 0 with the usable size (at most max_bytes when that is not 0) in
// *block_count, 1 after an error line.
int prepare_target_device(int fd, const char *path, uint64_t *block_count, uint64_t max_bytes, unsigned flags);

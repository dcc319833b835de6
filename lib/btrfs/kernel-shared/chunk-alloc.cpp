// New chunks. This library does not write device extents or chunk items, so
// no device ever has room for a new chunk: a type that runs short of space
// is marked full and its allocations end with -28.
#include "chunk-alloc.h"

int alloc_chunk(trans_handle *, btrfs_fs_handle *, uint64_t *, uint64_t *, uint64_t) { return -28; }

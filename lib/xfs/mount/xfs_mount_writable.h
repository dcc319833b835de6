// Whether a mounted filesystem is in a state this library can change.
#pragma once

#include "format/xfs_mount.h"

struct xfslib_init_record;

// True when the filesystem may be changed; otherwise prints why (and what
// to do) and returns false. Reads the superblock and the log, writes nothing.
// With `clears_log` the state of the log is not asked.
bool xfs_mount_writable(xfs_mount *mp, const xfslib_init_record *a, bool clears_log);

// Whether the log of a filesystem is clean: its last record must be an
// unmount record, written when the filesystem was cleanly unmounted. An
// image taken of a filesystem with changes still in its log loses them, and
// a change written beside them is undone by the next replay, so callers
// refuse such sources and such volumes; a log whose state cannot be read
// counts as unclean.
#pragma once

#include <cstddef>

struct xfs_mount;

enum xfs_log_state { xfs_log_clean = 0, xfs_log_dirty = 1, xfs_log_unknown = 2 };

// Reads the internal log through the descriptor (positional reads, any
// alignment). `why` receives a short reason when the answer is not clean.
xfs_log_state xfslib_log_state(int fd, const xfs_mount *mp, char *why, size_t whylen);
// The same for an external log, which fills its own device from the start.
xfs_log_state xfslib_external_log_state(int fd, const xfs_mount *mp, char *why, size_t whylen);

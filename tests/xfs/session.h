// A library session on an image for tests: start-up on the image as the
// imaging program would (read-only, direct I/O), a mount record whose
// geometry, buffer targets and per-AG groups are set up from the image's
// superblock, and teardown.
#pragma once

#include <string>

#include "buffers/xfs_devices.h"
#include "format/xfs_mount.h"

struct lib_session {
    xfslib_init_record rec{};
    xfs_mount mp{};
    bool started = false;
    bool has_groups = false;

    // Starts the library on `path` (an image file or a block device).
    bool open(const std::string &path, bool isfile, uint32_t flags = xfslib_isreadonly | xfslib_direct);
    void close();
    ~lib_session() { close(); }
};

// A scripted stand-in for nilfs2_volume.h: the test sets what mount(2),
// the library handle, the super block, the segment usage table and the raw
// device give, and reads back what the module asked for (mount directory,
// flags and data, calls and their order).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "nilfs2_volume.h"

struct nilfs2_script {
    // What the system does.
    int mount_errno = 0;      // non-zero: mount fails with it
    int open_errno = 0;       // non-zero: the library handle fails with it
    int umount_errno = 0;     // non-zero: umount fails with it
    uint8_t super[nilfs2_super_bytes] = {};
    int stats_result = 0;
    uint64_t segments = 0;
    std::vector<nilfs2_segment_usage> table;  // entries past its end read as clean
    // Replaces the table lookup when set (first, count) -> entries read.
    std::function<ssize_t(uint64_t, size_t, nilfs2_segment_usage *)> usage_override;
    // The raw device's bytes (it ends where they end); a descriptor that
    // fails every read when device_fails is set.
    std::vector<uint8_t> raw;
    bool device_fails = false;

    // What the module did.
    std::vector<std::string> mount_dirs;
    std::vector<struct stat> mount_dir_stats;  // lstat of the directory at mount time
    std::vector<std::string> umount_dirs;
    std::string device;
    unsigned long flags = 0;
    std::string data;
    int opens = 0, closes = 0;
    std::vector<std::pair<uint64_t, size_t>> usage_calls;
    // When set, "mount DIR" and "umount DIR" lines are also appended to
    // this file (death tests run the module in a child process).
    std::string record_path;
};

extern nilfs2_script script;

// Fills the super block fields the module reads.
void script_super(uint32_t log_block_size, uint64_t dev_size, uint32_t blocks_per_segment,
                  uint64_t first_data_block = 0);
// Writes a little-endian value of `bytes` bytes into the raw device at
// `offset`, growing it as needed.
void script_raw(uint64_t offset, uint64_t value, int bytes);

// Controls of the stand-in platform layer (standin_platform.cpp), which
// replaces the ioctls, the INQUIRY and the system files with set answers,
// and fails the writes that touch chosen blocks.
#pragma once

#include <cstdint>
#include <set>
#include <string>

struct standin_answers {
    int sector_size_result = 0;
    uint32_t sector_size = 512;
    int device_bytes_result = 0;
    uint64_t device_bytes = 8 << 20;
    int inquiry_result = -1;
    std::string model;  // 16 bytes of product identification
    std::string proc_mounts = "/proc/mounts";
    std::string etc_mtab = "/etc/mtab";
    std::string proc_version = "/proc/version";
    std::string root_uevent;  // empty: the query fails
    // 4096-byte blocks (by device offset) whose writes fail with EIO, and
    // the writes failed so far.
    std::set<uint64_t> failing_blocks;
    uint32_t failed_writes = 0;
};

extern standin_answers standin;

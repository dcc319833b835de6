// Controls of the stand-in platform layer (standin_platform.cpp), which
// replaces the ioctls, the INQUIRY and the system files with set answers.
#pragma once

#include <cstdint>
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
};

extern standin_answers standin;

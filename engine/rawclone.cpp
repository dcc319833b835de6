// The raw module: any source is a filesystem of 512-byte blocks, all in
// use. Used by the raw imaging program and the dd, restore and check
// programs. A partial last sector is not part of the image.
#include <unistd.h>

#include <cstring>

#include "module.h"

constexpr uint32_t raw_block_size = 512;
constexpr uint64_t raw_max_blocks = 1125899906842624ULL;  // 2^50

void read_fs_info(const char *device, fs_info *out) {
    int debug = opt.debug;
    int fd = open_source(device, &opt);
    if (fd == -1) {
        log_fatal(debug, "Error exit\n");
        return;
    }
    memset(out->fs, 0, sizeof out->fs);
    strcpy(out->fs, "raw");
    out->block_size = raw_block_size;
    uint64_t size = get_device_size(&fd);
    if (opt.device_size) {
        size = opt.device_size;
        log_only(2, debug, "define device size from option -S  %llu\n", (unsigned long long)size);
    }
    log_only(2, debug, "test device size %llu\n", (unsigned long long)size);
    out->device_size = size;
    if (size == 0) {
        log_fatal(debug, "ERROR: Device size is zero.\n");
        if (fd > 2) close(fd);
        return;
    }
    out->totalblock = size / raw_block_size;
    if (out->totalblock == 0 || out->totalblock > raw_max_blocks) {
        log_fatal(debug, "ERROR: Maliciously large or zero total blocks detected: %llu. Max allowed: %llu\n",
                  (unsigned long long)out->totalblock, (unsigned long long)raw_max_blocks);
        if (fd > 2) close(fd);
        return;
    }
    out->usedblocks = out->superBlockUsedBlocks = out->totalblock;
    // The standard input stays open: the dd road reads the data from it.
    if (fd > 2) close(fd);
}

void read_bitmap(const char *, uint64_t *bitmap, int, fs_info facts) {
    if (facts.totalblock > UINT64_MAX - 64) return;
    memset(bitmap, 0xFF, ((facts.totalblock + 63) / 64) * sizeof(uint64_t));
}

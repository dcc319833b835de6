// Block traffic of the library: reads and writes by volume byte offset or
// 4096-byte block address, routed to the member device holding the address,
// through an optional read cache; read-ahead hints, zero fill, the dump
// output and the version file. Results are 0 or negative, never fatal.
#pragma once

#include <cstdint>

int dev_read(void *buf, uint64_t offset, uint64_t len);
int dev_read_block(void *buf, uint64_t blk_addr);
int dev_write(const void *buf, uint64_t offset, uint64_t len);
int dev_write_block(const void *buf, uint64_t blk_addr);
int dev_readahead(uint64_t offset, uint64_t len);
int dev_readahead_block(uint64_t blk_addr);
int dev_fill(const void *buf, uint64_t offset, uint64_t len);
int dev_fill_block(const void *buf, uint64_t blk_addr);
int dev_read_version(void *buf, uint64_t offset, uint64_t len);
int dev_write_dump(const void *buf, uint64_t offset, uint64_t len);
int f2fs_sync_devices();
int f2fs_finalize_device();
int f2fs_init_sparse_file();
void f2fs_release_sparse_resource();

// The read cache (f2fs_dcache.cpp). Offsets here are device byte offsets.
constexpr int64_t DCACHE_MIN_ENTRIES = 1024;
constexpr int DCACHE_MAX_PROBES = 16;

struct dcache_stats {
    int64_t entries;        // slots
    int32_t probes;         // probe count in use
    bool on;
    uint64_t read_accesses, read_hits, read_misses, replacements;
    int32_t probe_offsets[DCACHE_MAX_PROBES];
};

void dcache_init();
void dcache_release();
bool dcache_is_on();
int dcache_read(int fd, void *buf, uint64_t offset, uint64_t len);
int dcache_update_cache(int fd, const void *buf, uint64_t offset, uint64_t len);
// Slot of block `blk` (exposed for tests of the replacement rule).
int64_t dcache_find(int64_t blk);
dcache_stats dcache_get_stats();

// The library's one global settings record `c`, its member-device table,
// the library's message and assertion helpers, and device discovery (the
// not-mounted check and the opening and sizing of every member device).
// Filled by the imaging module before it mounts; read by every other file.
#pragma once

#include <cstdint>
#include <cstdio>

#include "f2fs_layout.h"

constexpr int F2FS_FUNC_NONE = 0;
constexpr int FSCK = 1;
constexpr int F2FS_FUNC_DUMP = 2;
constexpr int F2FS_FUNC_SLOAD = 5;

constexpr int F2FS_ZONED_NONE = 0;
constexpr int F2FS_ZONED_HA = 1;  // host-aware
constexpr int F2FS_ZONED_HM = 2;  // host-managed

constexpr uint32_t F2FS_DEFAULT_SECTOR_SIZE = 512;
constexpr uint32_t F2FS_VERSION_TEXT = F2FS_VERSION_LEN + 1;  // 257-byte version texts

struct f2fs_device {
    char *path;
    int32_t fd;
    uint32_t sector_size;
    uint64_t total_sectors;
    uint64_t first_block;  // volume block addresses held by this device, inclusive
    uint64_t last_block;
    uint32_t segment_count;
    uint32_t zone_model;
    uint32_t zone_count;
    uint32_t random_zone_count;
    uint64_t blocks_per_zone;
    uint64_t zone_size;
    uint64_t *zone_capacity;
};

struct f2fs_compress_settings;

// The file loader's compressor, supplied by the loading tool: `compress`
// compresses the cluster_bytes of read_buffer into compressed_buffer (which
// holds cluster_bytes bytes) past its 24-byte header, writing at most
// cluster_bytes - 24 bytes, and sets compressed_length; 0, or negative when
// it could not. `reset` readies it for the next cluster.
struct f2fs_compress_ops {
    int (*compress)(f2fs_compress_settings *cc);
    void (*reset)(f2fs_compress_settings *cc);
};

// Settings of the file loader's compression; all zero unless it runs.
struct f2fs_compress_settings {
    uint8_t compress_enabled;
    uint8_t compress_readonly;
    int32_t compress_log_cluster_size;
    uint64_t cluster_bytes;
    uint8_t *read_buffer;
    uint8_t *compressed_buffer;
    int32_t compressed_length;
    int32_t compress_algorithm;
    int32_t compress_min_blocks;
    const f2fs_compress_ops *ops;
    // Whether the host file at this path is loaded compressed.
    bool (*filter)(const char *host_path);
};

struct f2fs_settings {
    int32_t sparse_mode;
    int32_t zoned_requested;
    int32_t zone_model;
    uint64_t blocks_per_zone;
    uint32_t segments_per_section;
    uint32_t sections_per_zone;
    uint32_t segments_per_zone;
    uint32_t sector_size;
    uint64_t sparse_size;
    uint64_t total_sectors;
    uint64_t wanted_sectors;
    uint64_t wanted_sector_size;
    uint32_t sectors_per_block;
    uint32_t blocks_per_segment;
    char mkfs_version[F2FS_VERSION_TEXT];
    char volume_version[F2FS_VERSION_TEXT];
    char kernel_version[F2FS_VERSION_TEXT];
    uint16_t casefold_encoding;
    int32_t version_fd;
    int32_t dump_fd;
    f2fs_device devices[F2FS_MAX_DEVICES];
    int32_t device_count;
    int32_t debug_level;
    int32_t print_dentries;
    int32_t func;
    int32_t skip_writes;
    int32_t skip_version_check;
    int32_t fix_errors;
    int32_t force;
    int32_t errors_found;
    int32_t stop_reason_set;
    int32_t stop_reason_other;
    int32_t fs_errors_set;
    int32_t nat_bits_invalid;
    uint8_t quota_fixed;
    int32_t allocation_failed;
    int32_t auto_repair;
    int32_t layout_mode;
    int32_t file_map_mode;
    uint64_t file_map_limit;
    int32_t repair_quota;
    int32_t preen_level;
    int32_t read_only;
    int32_t keep_quota_limits;
    int32_t fix_large_nat_bitmap;
    uint32_t features;
    int32_t lost_found_ino;
    uint32_t owner_uid;
    uint32_t owner_gid;
    uint32_t checksum_seed;
    int64_t cache_entries;
    int32_t cache_max_probes;
    uint8_t cache_statistics;
    f2fs_compress_settings compress;
};

extern f2fs_settings c;

// Where the library's messages go: standard output unless a caller (the
// imaging module, whose image may be on standard output) points it elsewhere.
// Not reset by f2fs_init_settings.
extern FILE *f2fs_message_stream;

// A gated message: printed when debug_level reaches `threshold` and neither
// listing mode is on.
void f2fs_msg(int threshold, const char *format, ...) __attribute__((format(printf, 2, 3)));
// Printed whatever the settings say (assertion and error lines).
void f2fs_msg_always(const char *format, ...) __attribute__((format(printf, 1, 2)));
// A fault report: "[ASSERT] (function:line) " and the rest of the line
// (which begins " --> "), always printed; sets errors_found and goes on.
void f2fs_report(const char *function, int line, const char *format, ...) __attribute__((format(printf, 3, 4)));
// "[ASSERT] (function:line) expression", then exit status 255.
[[noreturn]] void f2fs_assert_fail(const char *function, int line, const char *expression);

void f2fs_init_settings();
int f2fs_dev_is_writable();

int f2fs_devs_are_umounted();
int f2fs_dev_is_umounted(const char *path);
int device_in_mount_table(const char *mount_table, const char *path);
char *get_rootdev();

int f2fs_get_device_info();
int get_device_info(int i);
int f2fs_check_device_geometry();

// Fills a 257-byte text with the running kernel's version.
void get_kernel_release_version(char *version);
void trim_version_text(char *version);
void f2fs_get_kernel_version(char *version);

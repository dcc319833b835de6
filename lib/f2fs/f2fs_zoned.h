// The zoned-device layer. This build supports no zoned devices: the model
// query answers "none" and the zone operations refuse, so every caller's
// zoned path builds and runs but is never taken.
#pragma once

#include <cstdint>

struct f2fs_super_block;

int f2fs_get_zoned_model(int i);
int f2fs_get_zone_blocks(int i);
int f2fs_report_zone(int i, uint64_t sector, void *blkzone);
int f2fs_report_zones(int i, void *report_callback, void *opaque);
int f2fs_check_zones(int i);
int f2fs_reset_zone(int i, void *blkzone);
int f2fs_reset_zones(int i);
uint32_t f2fs_get_usable_segments(const f2fs_super_block *sb);

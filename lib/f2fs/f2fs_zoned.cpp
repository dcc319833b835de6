// Zoned-device queries answered without zones (see f2fs_zoned.h).
#include "f2fs_zoned.h"

#include "f2fs_layout.h"
#include "f2fs_settings.h"

// Answers zone queries for devices treated as having no zones. The model and size queries drop the
// global zoned request, reset the device's zone fields and succeed, while the zone operations
// print a message and return -1. Both queries index c.devices unchecked, so `i` must be a valid
// device number.
int f2fs_get_zoned_model(int i) {
    c.zoned_requested = 0;
    c.devices[i].zone_model = F2FS_ZONED_NONE;
    return 0;
}

int f2fs_get_zone_blocks(int i) {
    c.zoned_requested = 0;
    c.devices[i].blocks_per_zone = 0;
    c.devices[i].zone_model = F2FS_ZONED_NONE;
    c.devices[i].zone_count = 0;
    return 0;
}

static int unsupported(const char *function, int line, int i) {
    f2fs_msg_always("[%s:%d] %d: Unsupported zoned block device\n", function, line, i);
    return -1;
}

int f2fs_report_zone(int i, uint64_t, void *) { return unsupported("f2fs_report_zone", 542, i); }
int f2fs_report_zones(int i, void *, void *) { return unsupported("f2fs_report_zones", 549, i); }
int f2fs_check_zones(int i) { return unsupported("f2fs_check_zones", 576, i); }
int f2fs_reset_zone(int i, void *) { return unsupported("f2fs_reset_zone", 582, i); }
int f2fs_reset_zones(int i) { return unsupported("f2fs_reset_zones", 588, i); }

// With no zones to reduce capacity, all segments of the main area count as usable.
uint32_t f2fs_get_usable_segments(const f2fs_super_block *sb) { return sb->segment_count_main.get(); }

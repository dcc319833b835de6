// The settings record `c`, its defaults, and the library's message and
// assertion helpers. Every library file prints through f2fs_msg so that one
// switch (the listing modes, the debug level, the stream) governs them all.
#include "f2fs_settings.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdlib>
#include <cstring>

// Holds the single settings record and sends message text to one stream. The stream is looked up
// on each print, so redirecting it takes effect at once. f2fs_init_settings has to run before
// other fields are filled in, because it wipes the whole record.
f2fs_settings c;
FILE *f2fs_message_stream = nullptr;

static FILE *message_stream() { return f2fs_message_stream ? f2fs_message_stream : stdout; }

// A message prints when its threshold is at or below debug_level: at the default level 0,
// threshold 0 prints and threshold 1 does not.
void f2fs_msg(int threshold, const char *format, ...) {
    if (c.debug_level < threshold || c.layout_mode || c.file_map_mode) return;
    va_list args;
    va_start(args, format);
    vfprintf(message_stream(), format, args);
    va_end(args);
}

void f2fs_msg_always(const char *format, ...) {
    va_list args;
    va_start(args, format);
    vfprintf(message_stream(), format, args);
    va_end(args);
}

void f2fs_report(const char *function, int line, const char *format, ...) {
    f2fs_msg_always("[ASSERT] (%s:%4d) ", function, line);
    va_list args;
    va_start(args, format);
    vfprintf(message_stream(), format, args);
    va_end(args);
    c.errors_found = 1;
}

void f2fs_assert_fail(const char *function, int line, const char *expression) {
    f2fs_msg_always("[ASSERT] (%s:%4d) %s\n", function, line, expression);
    fflush(message_stream());
    exit(255);
}

void f2fs_init_settings() {
    // Must come first: fields not assigned below, such as the device paths, rely on this zero
    // fill.
    memset(&c, 0, sizeof(c));
    c.segments_per_section = 1;
    c.sections_per_zone = 1;
    c.segments_per_zone = 1;
    c.wanted_sectors = ~uint64_t(0);
    c.wanted_sector_size = ~uint64_t(0);
    c.sectors_per_block = F2FS_BLKSIZE / F2FS_DEFAULT_SECTOR_SIZE;
    c.blocks_per_segment = F2FS_BLKS_PER_SEG;
    c.version_fd = -1;
    c.device_count = 1;
    c.skip_version_check = 1;
    c.keep_quota_limits = 1;
    for (f2fs_device &d : c.devices) {
        // Zero is a valid descriptor, so -1 marks a device that is not open.
        d.fd = -1;
        d.sector_size = F2FS_DEFAULT_SECTOR_SIZE;
        d.first_block = 0;
        d.last_block = ~uint64_t(0);
    }
    c.owner_uid = getuid();
    c.owner_gid = getgid();
}

// Only read_only without force makes this 0.
int f2fs_dev_is_writable() { return !c.read_only || c.force; }

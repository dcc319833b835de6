// Banners and reports, written through log_message so they reach the log
// and, where meant for the user, the screen. User-facing texts go through
// the message catalogue; the options report is for the log only.
#include "reports.h"

#include <cstdio>

#include "checksum.h"
#include "i18n.h"
#include "log.h"
#include "roads.h"
#include "run_state.h"
#include "version.h"

// Formats the fixed texts of a run from the options, the filesystem facts, the image settings and
// the entry road_of returns for the mode. Structures arrive by value, so a report cannot change
// the caller's copy. Reports with translated texts select the locale before their first lookup.
// print_finish_report also reads the shared counters unread_blocks and checksum_errors, so it
// belongs after the data has been processed.
const char project_home_page[] = "https://quorvalin.org";

void print_start_banner(tool_options o) {
    select_message_locale();
    int d = o.debug;
    const road &r = road_of(o.mode);
    log_screen(0, d, tr("Quorvalin v%s https://quorvalin.org\n"), QV_VERSION);
    const char *line = r.banner;
    // Compression is tested first, so it wins when block files are also requested. A road without
    // the special text falls through to the next test and finally to its plain banner.
    if (o.compresscmd && r.banner_compressed)
        line = r.banner_compressed;
    else if (o.blockfile && r.banner_block_files)
        line = r.banner_block_files;
    // The banner itself is the format string, so it and each translation of it may use at most two
    // string arguments, source before target.
    log_screen(0, d, tr(line), o.source, o.target);
    // The precision stops reading after 127 bytes, and an empty note prints no line.
    if (o.note[0]) log_screen(0, d, "note: %.127s\n", o.note);
}

void print_options_report(tool_options o) {
    int d = o.debug;
    // A road may have no mode text; the null test then skips this line and the rest of the report
    // follows.
    if (const char *mode = road_of(o.mode).options_mode) log_only(1, d, "%s", mode);
    log_only(1, d, "DEBUG: %i\n", o.debug);
    log_only(1, d, "SOURCE: %s\n", o.source);
    log_only(1, d, "TARGET: %s\n", o.target);
    log_only(1, d, "OVERWRITE: %i\n", o.overwrite);
    log_only(1, d, "RESCUE: %i\n", o.rescue);
    log_only(1, d, "CHECK: %i\n", o.check);
    log_only(1, d, "QUIET: %i\n", o.quiet);
    log_only(1, d, "FRESH: %i\n", int(o.fresh));
    log_only(1, d, "FORCE: %i\n", o.force);
    log_only(1, d, "BTFILES: %i\n", o.blockfile);
    log_only(1, d, "NCURSES: %i\n", o.ncurses);
    log_only(1, d, "OFFSET DOMAIN: 0x%llX\n", (unsigned long long)o.offset_domain);
    log_only(1, d, "CHECKSUM: %s\n", checksum_mode_name(o.checksum_mode));
    log_only(1, d, "CS SIZE: %u\n", checksum_size_of(o.checksum_mode, d));
    log_only(1, d, "BLOCKS/CS: %lu\n", (unsigned long)o.blocks_per_checksum);
    log_only(1, d, "NOTE: %.127s\n", o.note);
}

// Uses decimal units with one decimal: 1,500,000 bytes become "  1.5 MB". The unit is chosen
// before rounding, so 999,999 bytes show as "1000.0 KB".
void format_size(uint64_t bytes, char text[11]) {
    float f = float(bytes);
    char out[64];
    if (bytes < 1000ULL)
        snprintf(out, sizeof out, "%3i Byte", int(bytes));
    else if (bytes < 1000000ULL)
        snprintf(out, sizeof out, "%5.1f KB", double(f / 1000.0f));
    else if (bytes < 1000000000ULL)
        snprintf(out, sizeof out, "%5.1f MB", double(f / 1000000.0f));
    else if (bytes < 1000000000000ULL)
        snprintf(out, sizeof out, "%5.1f GB", double(f / 1000000000.0f));
    else
        snprintf(out, sizeof out, "%5.1f TB", double(f / 1000000000000.0f));
    // Ten characters and the terminator fill the caller's array of 11; a longer text is cut.
    snprintf(text, 11, "%.10s", out);
}

// The free count is an unsigned difference, so usedblocks must not exceed totalblock or it would
// wrap to a huge number.
void print_fs_report(fs_info facts, tool_options o) {
    select_message_locale();
    int d = o.debug;
    uint64_t t = facts.totalblock, u = facts.usedblocks, b = facts.block_size;
    char size[11];
    log_screen(0, d, tr("File system:  %s\n"), facts.fs);
    // One buffer serves all three sizes, so each conversion must stay directly before the line
    // that prints it.
    format_size(t * b, size);
    log_screen(0, d, tr("Device size:  %s = %llu Blocks\n"), size, (unsigned long long)t);
    format_size(u * b, size);
    log_screen(0, d, tr("Space in use: %s = %llu Blocks\n"), size, (unsigned long long)u);
    format_size((t - u) * b, size);
    log_screen(0, d, tr("Free Space:   %s = %llu Blocks\n"), size, (unsigned long long)(t - u));
    log_screen(0, d, tr("Block size:   %i Byte\n"), int(b));
    log_screen(2, d, tr("Used Blocks in Super-Block:   %llu Blocks\n"),
               (unsigned long long)facts.superBlockUsedBlocks);
}

// Builds the variable texts first, with "n/a" where a value does not apply, so the same eight
// lines are printed for whatever image is given.
void print_image_report(image_head head, image_settings s, tool_options o) {
    select_message_locale();
    int d = o.debug;
    char platform[64], version[64], size[64], per_cs[64], reseed[64];
    // For image version 1 neither platform_bits nor tool_version is read.
    if (s.image_version == 1) {
        snprintf(platform, sizeof platform, "%s", "n/a");
        snprintf(version, sizeof version, "%s", "n/a");
    } else {
        snprintf(platform, sizeof platform, tr("%u bits platform"), unsigned(s.platform_bits));
        snprintf(version, sizeof version, tr("v%s"), head.tool_version);
    }
    // With checksum mode 0 the size, group and reseed settings are not shown, whatever they
    // contain.
    if (s.checksum_mode != 0) {
        snprintf(size, sizeof size, "%u", unsigned(s.checksum_size));
        snprintf(per_cs, sizeof per_cs, "%u", unsigned(s.blocks_per_checksum));
        snprintf(reseed, sizeof reseed, "%s", s.reseed_checksum ? tr("yes") : tr("no"));
    } else {
        snprintf(size, sizeof size, "n/a");
        snprintf(per_cs, sizeof per_cs, "n/a");
        snprintf(reseed, sizeof reseed, "n/a");
    }
    log_screen(0, d, tr("image format:    %04d\n"), int(s.image_version));
    log_screen(0, d, tr("created on a:    %s\n"), platform);
    log_screen(0, d, tr("with quorvalin:  %s\n"), version);
    log_screen(0, d, tr("bitmap mode:     %s\n"), bitmap_mode_name(s.bitmap_mode));
    log_screen(0, d, tr("checksum algo:   %s\n"), checksum_mode_name(s.checksum_mode));
    log_screen(0, d, tr("checksum size:   %s\n"), size);
    log_screen(0, d, tr("blocks/checksum: %s\n"), per_cs);
    log_screen(0, d, tr("reseed checksum: %s\n"), reseed);
}

// Prints at most one line, with the worst outcome first: a run with 3 unread blocks and 2 checksum
// errors reports just the 3 blocks. Each early return keeps the success text from following a
// failure.
void print_finish_report(tool_options o) {
    select_message_locale();
    if (uint64_t unread = unread_blocks.load()) {
        // A forced run that met unreadable blocks did not succeed.
        log_screen(0, o.debug, tr("Quorvalin copied (%s) to (%s), but %llu blocks could not be read and were "
                                  "written as zeros.\n"),
                   o.source, o.target, (unsigned long long)unread);
        return;
    }
    if (uint64_t mismatched = checksum_errors.load()) {
        // Nor did a forced restore or check that met checksum errors.
        log_screen(0, o.debug, tr("Quorvalin met %llu checksum error%s in the image (%s).\n"),
                   (unsigned long long)mismatched, mismatched == 1 ? "" : "s", o.source);
        return;
    }
    // Reached when both counters are zero. A road without a finish text ends silently; otherwise
    // the text is a format string that takes source and target, like the banner.
    if (const char *line = road_of(o.mode).finish) log_screen(0, o.debug, tr(line), o.source, o.target);
}

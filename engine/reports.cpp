// Banners and reports, written through log_message so they reach the log
// and, where meant for the user, the screen. User-facing texts go through
// the message catalogue; the options report is for the log only.
#include "reports.h"

#include <cstdio>

#include "checksum.h"
#include "i18n.h"
#include "log.h"
#include "version.h"

const char project_home_page[] = "https://quorvalin.org";

void print_start_banner(tool_options o) {
    select_message_locale();
    int d = o.debug;
    log_message(0, 0, 1, d, tr("Quorvalin v%s https://quorvalin.org\n"), QV_VERSION);
    if (o.chkimg)
        log_message(0, 0, 1, d, tr("Starting to check image (%s)\n"), o.source);
    else if (o.clone && o.compresscmd)
        log_message(0, 0, 1, d, tr("Starting to clone device (%s) to compressed image (%s)\n"), o.source, o.target);
    else if (o.clone)
        log_message(0, 0, 1, d, tr("Starting to clone device (%s) to image (%s)\n"), o.source, o.target);
    else if (o.restore && o.blockfile)
        log_message(0, 0, 1, d, tr("Starting to restore image (%s) to block files (%s)\n"), o.source, o.target);
    else if (o.restore)
        log_message(0, 0, 1, d, tr("Starting to restore image (%s) to device (%s)\n"), o.source, o.target);
    else if (o.dev_to_dev)
        log_message(0, 0, 1, d, tr("Starting to back up device (%s) to device (%s)\n"), o.source, o.target);
    else if (o.domain)
        log_message(0, 0, 1, d, tr("Starting to map device (%s) to domain log (%s)\n"), o.source, o.target);
    else if (o.dd && o.blockfile)
        log_message(0, 0, 1, d, tr("Starting to dd image (%s) to block files (%s)\n"), o.source, o.target);
    else if (o.dd)
        log_message(0, 0, 1, d, tr("Starting to clone/restore (%s) to (%s) with dd mode\n"), o.source, o.target);
    else if (o.info)
        log_message(0, 0, 1, d, tr("Showing info of image (%s)\n"), o.source);
    else
        log_message(0, 0, 1, d, "%s", tr("Unknown mode\n"));
    if (o.note[0]) log_message(0, 0, 1, d, "note: %.127s\n", o.note);
}

void print_options_report(tool_options o) {
    int d = o.debug;
    if (o.clone) log_message(1, 0, 0, d, "MODE: clone\n");
    else if (o.restore) log_message(1, 0, 0, d, "MODE: restore\n");
    else if (o.dev_to_dev) log_message(1, 0, 0, d, "MODE: device to device\n");
    else if (o.domain) log_message(1, 0, 0, d, "MODE: create domain log for ddrescue\n");
    else if (o.dd) log_message(1, 0, 0, d, "MODE: work like command dd\n");
    log_message(1, 0, 0, d, "DEBUG: %i\n", o.debug);
    log_message(1, 0, 0, d, "SOURCE: %s\n", o.source);
    log_message(1, 0, 0, d, "TARGET: %s\n", o.target);
    log_message(1, 0, 0, d, "OVERWRITE: %i\n", o.overwrite);
    log_message(1, 0, 0, d, "RESCUE: %i\n", o.rescue);
    log_message(1, 0, 0, d, "CHECK: %i\n", o.check);
    log_message(1, 0, 0, d, "QUIET: %i\n", o.quiet);
    log_message(1, 0, 0, d, "FRESH: %i\n", int(o.fresh));
    log_message(1, 0, 0, d, "FORCE: %i\n", o.force);
    log_message(1, 0, 0, d, "BTFILES: %i\n", o.blockfile);
    log_message(1, 0, 0, d, "NCURSES: %i\n", o.ncurses);
    log_message(1, 0, 0, d, "OFFSET DOMAIN: 0x%llX\n", (unsigned long long)o.offset_domain);
    log_message(1, 0, 0, d, "CHECKSUM: %s\n", checksum_mode_name(o.checksum_mode));
    log_message(1, 0, 0, d, "CS SIZE: %u\n", checksum_size_of(o.checksum_mode, d));
    log_message(1, 0, 0, d, "BLOCKS/CS: %lu\n", (unsigned long)o.blocks_per_checksum);
    log_message(1, 0, 0, d, "NOTE: %.127s\n", o.note);
}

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
    snprintf(text, 11, "%.10s", out);
}

void print_fs_report(fs_info facts, tool_options o) {
    select_message_locale();
    int d = o.debug;
    uint64_t t = facts.totalblock, u = facts.usedblocks, b = facts.block_size;
    char size[11];
    log_message(0, 0, 1, d, tr("File system:  %s\n"), facts.fs);
    format_size(t * b, size);
    log_message(0, 0, 1, d, tr("Device size:  %s = %llu Blocks\n"), size, (unsigned long long)t);
    format_size(u * b, size);
    log_message(0, 0, 1, d, tr("Space in use: %s = %llu Blocks\n"), size, (unsigned long long)u);
    format_size((t - u) * b, size);
    log_message(0, 0, 1, d, tr("Free Space:   %s = %llu Blocks\n"), size, (unsigned long long)(t - u));
    log_message(0, 0, 1, d, tr("Block size:   %i Byte\n"), int(b));
    log_message(2, 0, 1, d, tr("Used Blocks in Super-Block:   %llu Blocks\n"),
                (unsigned long long)facts.superBlockUsedBlocks);
}

void print_image_report(image_head head, image_settings s, tool_options o) {
    select_message_locale();
    int d = o.debug;
    char platform[64], version[64], size[64], per_cs[64], reseed[64];
    if (s.image_version == 1) {
        snprintf(platform, sizeof platform, "%s", "n/a");
        snprintf(version, sizeof version, "%s", "n/a");
    } else {
        snprintf(platform, sizeof platform, tr("%u bits platform"), unsigned(s.platform_bits));
        snprintf(version, sizeof version, tr("v%s"), head.tool_version);
    }
    if (s.checksum_mode != 0) {
        snprintf(size, sizeof size, "%u", unsigned(s.checksum_size));
        snprintf(per_cs, sizeof per_cs, "%u", unsigned(s.blocks_per_checksum));
        snprintf(reseed, sizeof reseed, "%s", s.reseed_checksum ? tr("yes") : tr("no"));
    } else {
        snprintf(size, sizeof size, "n/a");
        snprintf(per_cs, sizeof per_cs, "n/a");
        snprintf(reseed, sizeof reseed, "n/a");
    }
    log_message(0, 0, 1, d, tr("image format:    %04d\n"), int(s.image_version));
    log_message(0, 0, 1, d, tr("created on a:    %s\n"), platform);
    log_message(0, 0, 1, d, tr("with quorvalin:  %s\n"), version);
    log_message(0, 0, 1, d, tr("bitmap mode:     %s\n"), bitmap_mode_name(s.bitmap_mode));
    log_message(0, 0, 1, d, tr("checksum algo:   %s\n"), checksum_mode_name(s.checksum_mode));
    log_message(0, 0, 1, d, tr("checksum size:   %s\n"), size);
    log_message(0, 0, 1, d, tr("blocks/checksum: %s\n"), per_cs);
    log_message(0, 0, 1, d, tr("reseed checksum: %s\n"), reseed);
}

void print_finish_report(tool_options o) {
    select_message_locale();
    int d = o.debug;
    if (o.chkimg)
        log_message(0, 0, 1, d, tr("Quorvalin successfully checked the image (%s)\n"), o.source);
    else if (o.clone)
        log_message(0, 0, 1, d, tr("Quorvalin successfully cloned the device (%s) to the image (%s)\n"), o.source,
                    o.target);
    else if (o.restore)
        log_message(0, 0, 1, d, tr("Quorvalin successfully restored the image (%s) to the device (%s)\n"), o.source,
                    o.target);
    else if (o.dev_to_dev)
        log_message(0, 0, 1, d, tr("Quorvalin successfully cloned the device (%s) to the device (%s)\n"), o.source,
                    o.target);
    else if (o.domain)
        log_message(0, 0, 1, d, tr("Quorvalin successfully mapped the device (%s) to the domain log (%s)\n"),
                    o.source, o.target);
}

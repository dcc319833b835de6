// The exFAT module. One block is one exFAT sector. Used blocks are the
// sectors of every cluster the allocation bitmap marks allocated, plus every
// sector in front of the first allocated run (boot region, FAT and any free
// clusters ahead of it); sectors behind the cluster heap are never marked.
// All access goes through the exFAT volume code mounted "ro", which never writes.
#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include "exfat.h"
#include "module.h"

static const char *const source_file = "exfatclone";
constexpr unsigned long long MAX_SECTOR_COUNT = 1ULL << 40;
constexpr int LOG_EACH_SECTOR = 3;  // debug level that logs every used sector

static exfat_volume volume;
static bool mounted;  // false after a failed mount carried on under the force option

// Whether the boot sector names the volume exFAT ("EXFAT   " at byte 3);
// true when it cannot be read, so a read failure is reported as one.
static bool names_exfat(const char *device) {
    int fd = open(device, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return true;
    char name[8];
    bool unread = read_exact(fd, name, sizeof name, 3) != 0;
    close(fd);
    return unread || memcmp(name, "EXFAT   ", sizeof name) == 0;
}

static void fs_open(const char *device) {
    log_only(2, module_settings.debug, "%s: exfat_mount\n", source_file);
    if (int rc = exfat_mount(&volume, device, "ro")) {
        mounted = false;
        // The volume code returns a negated error number, EIO also for a
        // volume of another type, which would read as a failing disk.
        if (!names_exfat(device))
            log_fatal(module_settings.debug, "%s: File system exfat open fail. %s holds no exFAT file system.\n",
                      source_file, device);
        else
            log_fatal(module_settings.debug, "%s: File system exfat open fail. %s: %s (error %d)\n", source_file,
                      device, strerror(-rc), -rc);
        return;
    }
    mounted = true;
    log_only(2, module_settings.debug, "%s: exfat_mount done\n", source_file);
}

static void fs_close() {
    if (!mounted) return;
    log_only(2, module_settings.debug, "%s: exfat_umount\n", source_file);
    exfat_umount(&volume);
    mounted = false;
    log_only(2, module_settings.debug, "%s: exfat_umount done\n", source_file);
}

void read_fs_info(const char *device, fs_info *out) {
    fs_open(device);
    if (!mounted) {
        // Forced on past a failed mount there is no volume to read. Nothing
        // is known to be free: the image holds the whole device rather than
        // silently missing data.
        whole_device_facts(device, "EXFAT", out);
        log_screen(0, module_settings.debug, "%s: no exFAT volume to read, every sector counts as used\n", source_file);
        return;
    }

    uint32_t free_clusters = exfat_free_cluster_total(&volume);
    memset(out->fs, 0, sizeof out->fs);
    strncpy(out->fs, "EXFAT", sizeof out->fs - 1);
    out->block_size = uint32_t(exfat_sector_size(&volume));
    uint64_t sectors = volume.sb->sector_count.get();
    out->totalblock = sectors;
    if (sectors == 0 || sectors > MAX_SECTOR_COUNT) {
        log_fatal(module_settings.debug,
                  "ERROR: Maliciously large or zero sector_count detected: %llu. Max allowed: %llu\n",
                  (unsigned long long)sectors, MAX_SECTOR_COUNT);
    } else {
        // A damaged bitmap may claim more free space than the volume holds.
        uint64_t free_sectors = uint64_t(free_clusters) << exfat_spc_bits(&volume);
        uint64_t used = free_sectors < sectors ? sectors - free_sectors : 0;
        out->superBlockUsedBlocks = used;
        out->usedblocks = used;
        out->device_size = sectors * exfat_sector_size(&volume);
    }
    fs_close();
}

// Marks sectors start .. end. A sector at or past totalblock ends the
// program through the bitmap bound, naming the first such sector.
static void mark_run(uint64_t *bitmap, uint64_t start, uint64_t end, uint64_t total, progress_state *prog) {
    if (module_settings.debug >= LOG_EACH_SECTOR) {
        for (uint64_t s = start; s <= end; s++) {
            qv_set_bit(s, bitmap, total);
            log_only(LOG_EACH_SECTOR, module_settings.debug, "%s: used block %ld \n", source_file, long(s));
            progress_refresh(prog, s, s, 0);
        }
        return;
    }
    if (start < total) {
        uint64_t last = end < total ? end : total - 1;
        bitmap_set_range(bitmap, start, last - start + 1, total);
    }
    if (end >= total) qv_set_bit(start > total ? start : total, bitmap, total);
    progress_refresh(prog, end, end, 0);
}

void read_bitmap(const char *device, uint64_t *bitmap, int ui_mode, fs_info facts) {
    bitmap_fill(bitmap, facts.totalblock, false);
    fs_open(device);
    if (!mounted) {
        if (bitmap) bitmap_set_range(bitmap, 0, facts.totalblock, facts.totalblock);
        return;
    }

    progress_state prog;
    progress_start(&prog, 0, facts.totalblock, facts.totalblock, progress_kind_bitmap, 1);
    uint64_t start = 0, end = 0;
    while (exfat_next_used_run(&volume, &start, &end) == 0) mark_run(bitmap, start, end, facts.totalblock, &prog);
    fs_close();
    progress_refresh(&prog, 1, 1, 1);
}

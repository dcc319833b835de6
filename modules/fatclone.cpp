// The FAT12/16/32 module: one sector is one image block. Everything before
// the first data sector (reserved sectors, every FAT copy, the FAT12/16 root
// directory) and everything after the last whole cluster is used; a
// cluster's sectors are used when its FAT entry is neither free (0) nor the
// bad-cluster mark; an entry that cannot be read keeps its cluster used.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <vector>

#include "byte_order.h"
#include "module.h"

static const char *const module_name = "fatclone";

constexpr size_t boot_bytes = 512;
constexpr uint64_t max_cluster_count = 268435446;  // 0x0FFFFFF6
constexpr uint64_t fat12_max_clusters = 4084;
constexpr uint64_t fat16_max_clusters = 65524;
constexpr size_t fat_chunk_bytes = 1 << 20;
constexpr uint64_t progress_step = 1 << 16;  // clusters between progress refreshes
constexpr uint8_t carry_empty = 0xFF;

enum fat_kind { fat_unknown = 0, fat12 = 1, fat16 = 2, fat32 = 3 };

static uint8_t boot[boot_bytes];
static uint8_t second_sector[boot_bytes];
static int fd = -1;
static int fat_type = fat_unknown;
static const char *fat_name = "FATXX";
static uint64_t bitmap_bound;

static uint16_t bytes_per_sector() { return get_le16(boot + 0x0B); }
static uint8_t sectors_per_cluster() { return boot[0x0D]; }
static uint16_t reserved_sectors() { return get_le16(boot + 0x0E); }
static uint8_t fat_count() { return boot[0x10]; }
static uint16_t root_entries() { return get_le16(boot + 0x11); }
static uint16_t total_sectors16() { return get_le16(boot + 0x13); }
static uint16_t fat_sectors16() { return get_le16(boot + 0x16); }
static uint32_t total_sectors32() { return get_le32(boot + 0x20); }
static uint32_t fat_sectors32() { return get_le32(boot + 0x24); }

// The first FAT, read front to back in chunks. Sectors that cannot be read
// are remembered, so an entry lying in one is known to be unreadable rather
// than taken as free.
struct fat_reader {
    std::vector<uint8_t> chunk;
    std::vector<uint32_t> sector_valid;  // bytes read of each sector of the chunk
    uint64_t chunk_offset = 0;           // device offset of chunk[0]
    size_t chunk_len = 0;
    size_t pos = 0;
    uint64_t next_offset = 0;
    uint32_t sector = 512;
    uint8_t carry = carry_empty;          // FAT12: upper nibble of the last two-byte read
    bool carry_valid = true;
    uint64_t unreadable_entries = 0;
};

static fat_reader reader;

static void reader_start(uint64_t offset) {
    reader.sector = bytes_per_sector();
    size_t len = fat_chunk_bytes / reader.sector * reader.sector;
    reader.chunk.assign(len ? len : reader.sector, 0);
    reader.sector_valid.assign(reader.chunk.size() / reader.sector, 0);
    reader.chunk_offset = reader.next_offset = offset;
    reader.chunk_len = reader.pos = 0;
    reader.carry = carry_empty;
    reader.carry_valid = true;
    reader.unreadable_entries = 0;
}

// Fills sector_valid for bytes [from, from + len) of the chunk from one read
// result: a short read stops at the end of the device.
static void note_read(size_t from, size_t got, size_t len) {
    size_t sector = reader.sector;
    for (size_t s = from / sector; s < (from + len) / sector; s++) {
        size_t start = s * sector - from;
        reader.sector_valid[s] = got <= start ? 0 : uint32_t(std::min<size_t>(sector, got - start));
    }
}

// Reads up to len bytes at offset; fewer only at the end of the device or on
// an error (then *failed is set).
static size_t pread_full(uint8_t *buf, size_t len, uint64_t offset, bool *failed) {
    uint64_t got = 0;
    int reason = read_exact(fd, buf, len, offset, &got);
    *failed = reason != 0 && reason != read_ended_early;
    return size_t(got);
}

static void reader_refill() {
    size_t len = reader.chunk.size();
    reader.chunk_offset = reader.next_offset;
    reader.next_offset += len;
    reader.chunk_len = len;
    reader.pos = 0;
    std::fill(reader.chunk.begin(), reader.chunk.end(), 0);
    bool failed;
    size_t got = pread_full(reader.chunk.data(), len, reader.chunk_offset, &failed);
    note_read(0, got, len);
    if (!failed) return;  // whole, or cut short by the end of the device
    // A read error somewhere in the chunk: find the sectors it spoils.
    for (size_t at = 0; at < len; at += reader.sector) {
        size_t one = pread_full(reader.chunk.data() + at, reader.sector, reader.chunk_offset + at, &failed);
        note_read(at, one, reader.sector);
    }
}

// The next n (1 to 4) bytes of the FAT as a little-endian number; false when
// any of them could not be read.
static bool reader_take(size_t n, uint32_t *value) {
    bool ok = true;
    *value = 0;
    for (size_t i = 0; i < n; i++) {
        if (reader.pos >= reader.chunk_len) reader_refill();
        size_t at = reader.pos++;
        if (at % reader.sector >= reader.sector_valid[at / reader.sector]) ok = false;
        *value |= uint32_t(reader.chunk[at]) << (8 * i);
    }
    if (!ok) *value = 0;
    return ok;
}

static bool get_fat12_entry(uint32_t *entry) {
    uint32_t v;
    if (reader.carry == carry_empty) {
        bool ok = reader_take(2, &v);
        *entry = v & 0xFFF;
        reader.carry = uint8_t(v >> 12);
        reader.carry_valid = ok;
        return ok;
    }
    bool ok = reader_take(1, &v) && reader.carry_valid;
    *entry = ((v * 16) & 0xFF0) | reader.carry;
    reader.carry = carry_empty;
    if (!ok) *entry = 0;
    return ok;
}

// The next FAT entry of the volume's type; false when it could not be read.
static bool next_fat_entry(uint32_t *entry) {
    int debug = module_settings.debug;
    bool ok;
    switch (fat_type) {
    case fat12:
        ok = get_fat12_entry(entry);
        if (!ok) log_only(2, debug, "%s: read Fat12_Entry error\n", module_name);
        return ok;
    case fat16:
        ok = reader_take(2, entry);
        if (!ok) log_only(2, debug, "%s: read Fat16_Entry error\n", module_name);
        return ok;
    default:
        ok = reader_take(4, entry);
        if (!ok) log_only(2, debug, "%s: read Fat32_Entry error\n", module_name);
        return ok;
    }
}

static void close_device() {
    if (fd >= 0) close(fd);
    fd = -1;
}

// Opens the device and loads the boot sector; false when nothing can be read
// or the geometry would divide by zero.
static bool fs_open(const char *device) {
    int debug = module_settings.debug;
    log_only(2, debug, "%s: open device\n", module_name);
    close_device();
    fd = open(device, O_RDONLY);
    reader.carry = carry_empty;
    // These messages carry the line of their statement, as the other
    // "%s, %i" messages of the suite do.
    int reason = fd < 0 ? errno : read_exact(fd, boot, boot_bytes, 0);
    if (reason) {
        log_fatal(debug, "%s, %i, ERROR:%s", "fs_open", __LINE__, read_failure_text(reason));
        close_device();
        return false;
    }
    if (bytes_per_sector() == 0) {
        log_fatal(debug, "%s, %i, ERROR: Invalid sector_size (0) in FAT boot sector\n", "fs_open", __LINE__);
        close_device();
        return false;
    }
    if (sectors_per_cluster() == 0) {
        log_fatal(debug, "%s, %i, ERROR: Invalid cluster_size (0) in FAT boot sector\n", "fs_open", __LINE__);
        close_device();
        return false;
    }
    reason = read_exact(fd, second_sector, boot_bytes, boot_bytes);
    if (reason) {
        log_fatal(debug, "%s, %i, ERROR:%s", "fs_open", __LINE__, read_failure_text(reason));
        close_device();
        return false;
    }
    log_only(2, debug, "%s: open device down\n", module_name);
    return true;
}

static uint64_t get_total_sector() {
    if (total_sectors16()) return total_sectors16();
    if (total_sectors32()) return total_sectors32();
    log_fatal(module_settings.debug, "%s, %i, ERROR: total_sector error\n", "get_total_sector", __LINE__);
    return 0;
}

static uint64_t get_sec_per_fat() {
    if (fat_sectors16()) return fat_sectors16();
    if (fat_sectors32()) return fat_sectors32();
    log_fatal(module_settings.debug, "%s, ERROR: sec_per_fat is zero\n", module_name);
    return 0;
}

static uint64_t get_root_sec() {
    return (uint64_t(root_entries()) * 32 + bytes_per_sector() - 1) / bytes_per_sector();
}

static uint64_t first_data_sector() {
    return reserved_sectors() + uint64_t(fat_count()) * get_sec_per_fat() + get_root_sec();
}

static uint64_t get_cluster_count() {
    uint64_t total = get_total_sector(), first = first_data_sector();
    return total < first ? 0 : (total - first) / sectors_per_cluster();
}

static uint64_t fat_entry_bits() { return fat_type == fat12 ? 12 : fat_type == fat16 ? 16 : 32; }

// The cluster count (from the total sector count) sizes the walk over the
// FAT: the first FAT must hold an entry for every cluster (entries 0 and 1
// are not clusters). Checked where the count is first read, before anything
// is sized by it; false after a fatal message.
static bool cluster_count_fits(const char *device) {
    int debug = module_settings.debug;
    uint64_t count = get_cluster_count();
    uint64_t fat_sectors = get_sec_per_fat();
    uint64_t entries = fat_sectors * bytes_per_sector() * 8 / fat_entry_bits();
    if (entries < 2 || count > entries - 2) {
        log_fatal(debug,
                  "ERROR: Maliciously large cluster count detected on %s: %llu. Max allowed: %llu (the entries of a "
                  "FAT of %llu sectors)\n",
                  device, (unsigned long long)count, (unsigned long long)(entries < 2 ? 0 : entries - 2),
                  (unsigned long long)fat_sectors);
        return false;
    }
    if (count > max_cluster_count) {
        log_fatal(debug, "ERROR: Maliciously large cluster_count detected: %llu. Max allowed: %llu\n",
                  (unsigned long long)count, (unsigned long long)max_cluster_count);
        return false;
    }
    return true;
}

// Clusters whose FAT entries the device holds (all of them when its size
// is unknown): the entries past its end cannot be read.
static uint64_t clusters_on_device(uint64_t count) {
    uint64_t device_bytes = get_device_size(&fd);
    uint64_t fat_start = uint64_t(reserved_sectors()) * bytes_per_sector();
    if (device_bytes == 0) return count;
    uint64_t entries = device_bytes > fat_start ? (device_bytes - fat_start) * 8 / fat_entry_bits() : 0;
    return entries < 2 ? 0 : entries - 2 < count ? entries - 2 : count;
}

static void decide_by_clusters() {
    int debug = module_settings.debug;
    int64_t bps = bytes_per_sector();
    int64_t total = int64_t(get_total_sector());
    int64_t system_bytes = (int64_t(reserved_sectors()) + int64_t(fat_count()) * fat_sectors16()) * bps;
    if (root_entries()) system_bytes += (int64_t(root_entries()) * 32 + bps - 1) / bps * bps;
    int64_t data_bytes = total * bps - system_bytes;
    if (data_bytes <= 0) {
        log_fatal(debug, "%s, %i, ERROR: data_size count error\n", "get_fat_type", __LINE__);
        fat_type = fat12;
        fat_name = "FAT12";
        return;
    }
    int64_t clusters = data_bytes / (int64_t(sectors_per_cluster()) * bps);
    if (clusters <= 0) {
        log_fatal(debug, "%s, %i, ERROR: clusters count error\n", "get_fat_type", __LINE__);
        fat_type = fat12;
        fat_name = "FAT12";
        return;
    }
    if (uint64_t(clusters) <= fat12_max_clusters) {
        fat_type = fat12;
        fat_name = "FAT12";
        log_only(2, debug, "%s: FAT Type : FAT 12(clusters %lu)\n", module_name, (unsigned long)clusters);
    } else {
        fat_type = fat16;
        fat_name = "FAT16";
        log_only(2, debug, "%s: FAT Type : FAT 16(clusters %lu)\n", module_name, (unsigned long)clusters);
        if (uint64_t(clusters) > fat16_max_clusters)
            log_only(2, debug, "Too many clusters (%lu) for FAT16 filesystem.", (unsigned long)clusters);
    }
}

static void get_fat_type() {
    int debug = module_settings.debug;
    bool fat32_label = boot[0x56] == '2';
    fat_type = fat_unknown;
    if (boot[0x26] == 0x29) {
        decide_by_clusters();
    } else if (fat_sectors16()) {
        if (fat_sectors32() == 0)
            decide_by_clusters();
        else if (fat32_label)
            fat_type = fat32;
    } else if (fat32_label || fat_sectors32()) {
        fat_type = fat32;
    }
    if (fat_type == fat32) {
        fat_name = "FAT32";
        log_only(2, debug, "%s: FAT Type : FAT 32\n", module_name);
    } else if (fat_type == fat_unknown) {
        log_fatal(debug, "%s: Unknown fat type!!\n", module_name);
    }
    log_only(2, debug, "%s: FS = %i\n", module_name, fat_type);
}

// Reads FAT entries 0 and 1 (so the walk starts at entry 2): 0 clean, 1 not
// cleanly unmounted, 2 the volume recorded a hard error. *state gets entry 1.
static int check_fat_status(uint32_t *state) {
    int debug = module_settings.debug;
    uint32_t media = 0, entry1 = 0;
    uint32_t clean_bit, io_bit;
    *state = 0;
    switch (fat_type) {
    case fat16:
        next_fat_entry(&media);
        log_only(2, debug, "%s: Media %x\n", module_name, media);
        clean_bit = 0x8000;
        io_bit = 0x4000;
        break;
    case fat32:
        next_fat_entry(&media);
        clean_bit = 0x08000000;
        io_bit = 0x04000000;
        break;
    case fat12:
        next_fat_entry(&media);
        log_only(2, debug, "%s: Media %x\n", module_name, media);
        next_fat_entry(&entry1);
        return 0;
    default:
        log_only(2, debug, "%s: ERR_WRONG_FS\n", module_name);
        return 0;
    }
    next_fat_entry(&entry1);
    *state = entry1;
    if (!(entry1 & clean_bit)) return 1;
    log_only(2, debug, "%s: Volume clean!\n", module_name);
    if (!(entry1 & io_bit)) return 2;
    log_only(2, debug, "%s: I/O correct!\n", module_name);
    return 0;
}

static void apply_fat_status() {
    int debug = module_settings.debug;
    uint32_t state;
    int status = check_fat_status(&state);
    if (module_settings.ignore_fschk) {
        log_only(1, debug, "%s: Ignore filesystem check\n", module_name);
    } else if (status == 1) {
        log_fatal(debug, "%s: Filesystem isn't in valid state. May be it is not cleanly unmounted.\n\n", module_name);
    } else if (status == 2) {
        log_fatal(debug, "%s: I/O error! %X\n", module_name, state);
    }
}

static uint64_t mark_reserved_sectors(uint64_t *bitmap) {
    uint64_t first = first_data_sector();
    bitmap_set_range(bitmap, 0, first, bitmap_bound);
    return first;
}

static bool is_bad_cluster(uint32_t entry) {
    switch (fat_type) {
    case fat12: return entry == 0xFF7;
    case fat16: return entry == 0xFFF7;
    default: return entry == 0x0FFFFFF7;
    }
}

// Every sector used at first, then the FAT decides the clusters' sectors.
static void walk_sectors(uint64_t *bitmap, uint64_t total, progress_state *progress) {
    int debug = module_settings.debug;
    bitmap_fill(bitmap, total, true);
    uint64_t sector = mark_reserved_sectors(bitmap);
    reader_start(uint64_t(reserved_sectors()) * bytes_per_sector());
    apply_fat_status();
    reader.unreadable_entries = 0;
    const uint64_t count = get_cluster_count();
    const uint64_t per_cluster = sectors_per_cluster();
    // A device cut short holds only part of the FAT: the clusters of the
    // entries past its end are kept without a read for each.
    const uint64_t readable = clusters_on_device(count);
    if (readable < count && sector < total) {
        reader.unreadable_entries += count - readable;
        uint64_t first = sector + readable * per_cluster;
        if (first < total)
            bitmap_set_range(bitmap, first, std::min(total, sector + count * per_cluster) - first, bitmap_bound);
    }
    for (uint64_t i = 0; i < readable; i++) {
        if (fat_type < fat12 || fat_type > fat32) {
            log_only(2, debug, "%s: error fs\n", module_name);
            continue;
        }
        uint32_t entry = 0;
        bool readable = next_fat_entry(&entry);
        if (sector >= total) {
            log_only(1, debug, "%s: error block too large\n", module_name);
        } else if (!readable) {
            // Unknown is not free: keep the cluster in the image.
            reader.unreadable_entries++;
            bitmap_set_range(bitmap, sector, per_cluster, bitmap_bound);
        } else if (is_bad_cluster(entry)) {
            log_only(2, debug, "%s: bad sec %llu\n", module_name, (unsigned long long)sector);
            bitmap_clear_range(bitmap, sector, per_cluster, bitmap_bound);
        } else if (entry) {
            bitmap_set_range(bitmap, sector, per_cluster, bitmap_bound);
        } else {
            bitmap_clear_range(bitmap, sector, per_cluster, bitmap_bound);
        }
        sector += per_cluster;
        if (progress && i % progress_step == 0) progress_refresh(progress, i, i, 0);
    }
    if (reader.unreadable_entries)
        log_screen(0, debug, "%s: %llu FAT entries could not be read; their clusters are kept in the image\n",
                   module_name, (unsigned long long)reader.unreadable_entries);
}

void read_fs_info(const char *device, fs_info *out) {
    int debug = module_settings.debug;
    log_only(2, debug, "%s: initial_image start\n", module_name);
    if (!fs_open(device)) return;
    get_fat_type();
    uint64_t total = get_total_sector();
    if (total == 0 || !cluster_count_fits(device)) {
        close_device();
        return;
    }
    bitmap_bound = total;
    log_only(2, debug, "%s: get_used_block start\n", module_name);
    uint64_t *own = static_cast<uint64_t *>(calloc((total + 63) / 64, sizeof(uint64_t)));
    if (!own) {
        // Fatal at level 2: the run ends at any debug level, the line shows
        // only from -d2 on.
        log_message(2, 1, 1, debug, "%s: bitmapalloc error\n", module_name);
        close_device();
        return;
    }
    walk_sectors(own, total, nullptr);
    uint64_t used = bitmap_count_set(own, total);
    free(own);
    log_only(2, debug, "%s: get_used_block down\n", module_name);

    memset(out->fs, 0, sizeof out->fs);
    strncpy(out->fs, fat_name, sizeof out->fs - 1);
    out->block_size = bytes_per_sector();
    out->device_size = uint64_t(out->block_size) * total;
    out->totalblock = total;
    out->superBlockUsedBlocks = out->usedblocks = used;
    log_only(2, debug, "%s: Block Size:%i\n", module_name, out->block_size);
    log_only(2, debug, "%s: Total Blocks:%llu\n", module_name, (unsigned long long)out->totalblock);
    log_only(2, debug, "%s: Used Blocks:%llu\n", module_name, (unsigned long long)out->usedblocks);
    log_only(2, debug, "%s: superBlockUsedBlocks:%llu\n", module_name, (unsigned long long)out->superBlockUsedBlocks);
    log_only(2, debug, "%s: Device Size:%llu\n", module_name, (unsigned long long)out->device_size);
    close_device();
    log_only(2, debug, "%s: initial_image down\n", module_name);
}

void read_bitmap(const char *device, uint64_t *bitmap, int, fs_info facts) {
    int debug = module_settings.debug;
    if (!fs_open(device)) return;
    if (!cluster_count_fits(device)) {
        close_device();
        return;
    }
    uint64_t count = get_cluster_count();
    bitmap_bound = facts.totalblock;
    progress_state progress;
    progress_start(&progress, 0, count, facts.totalblock, progress_kind_bitmap, 1);
    walk_sectors(bitmap, facts.totalblock, &progress);
    log_only(2, debug, "%s: done\n", module_name);
    close_device();
    progress_refresh(&progress, 1, 1, 1);
}

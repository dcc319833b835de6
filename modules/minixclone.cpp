// MINIX module: one block is one zone (1024 bytes on versions 1 and 2, the
// super block's block size on version 3) and a block is used when its
// zone-map bit is set. Blocks before the first data zone share the map's
// reserved bit 0. The source is read with plain read-only file I/O.
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "byte_order.h"
#include "module.h"

// Answers two questions about a MINIX volume: its size and use (read_fs_info), and which blocks
// are used (read_bitmap). Both open the device, load the super block into a static buffer, read
// the two on-disk maps and walk the zone map, one with a callback that does nothing and one that
// sets bits. The small field accessors pick an offset by minix_version, so that static must be
// right before any of them runs. read_bitmap does not detect the version itself, which is why
// read_fs_info has to come first in the same process.
static const char minix_name[] = "minixclone";

constexpr off_t super_offset = 1024;
constexpr size_t super_bytes = 1024;
// Upper bound for each map buffer, 16 MiB. With 1024-byte blocks that allows 16384 map blocks,
// while the 16-bit count on disk could ask for 65535.
constexpr uint64_t map_max_bytes = 16777216;
// Only printed in messages. No comparison is needed, because zone counts come from 16-bit or
// 32-bit fields and so stay below it.
constexpr uint64_t zone_count_limit = uint64_t(1) << 32;
constexpr uint32_t v12_block_size = 1024;

// Field offsets of the super block, versions 1 and 2.
constexpr size_t v12_nzones = 0x02;
constexpr size_t v12_imap_blocks = 0x04;
constexpr size_t v12_zmap_blocks = 0x06;
constexpr size_t v12_first_zone = 0x08;
constexpr size_t v12_log_zone_size = 0x0A;
constexpr size_t v12_max_size = 0x0C;
constexpr size_t v12_magic = 0x10;
constexpr size_t v2_zones = 0x14;
// Version 3 moves every field.
constexpr size_t v3_imap_blocks = 0x06;
constexpr size_t v3_zmap_blocks = 0x08;
constexpr size_t v3_first_zone = 0x0A;
constexpr size_t v3_log_zone_size = 0x0C;
constexpr size_t v3_max_size = 0x10;
constexpr size_t v3_zones = 0x14;
constexpr size_t v3_magic = 0x18;
constexpr size_t v3_block_size = 0x1C;
// The block size is the furthest field read, ending at byte 30, so this one check covers every
// offset above against the super block buffer.
static_assert(v3_block_size + 2 <= super_bytes);

constexpr uint16_t magic_v1 = 0x137F, magic_v1_long = 0x138F;
constexpr uint16_t magic_v2 = 0x2468, magic_v2_long = 0x2478;
constexpr uint16_t magic_v3 = 0x4D5A;

// -1 means closed; fs_close tests for it, so closing twice does no harm.
static int dev_fd = -1;
// Owned here from fs_open to fs_close. The accessors read through it without a null check, so they
// may only be called between those two.
static uint8_t *super_block;
// Set by read_fs_info's magic test; read_bitmap relies on it.
static int minix_version = 1;

// Both buffers are owned by whoever called load_maps and are released with free_maps. The byte
// sizes are kept because walk_blocks checks each bit against zone_map_bytes.
struct minix_maps {
    uint8_t *inode_map;
    uint8_t *zone_map;
    uint64_t inode_map_bytes;
    uint64_t zone_map_bytes;
};

static uint16_t sb_u16(size_t off) { return get_le16(super_block + off); }
static uint32_t sb_u32(size_t off) { return get_le32(super_block + off); }

static int debug_level() { return module_settings.debug; }

// Also cleans up a half-finished open: free accepts a null super_block, and both statics go back
// to their closed values.
static void fs_close() {
    free(super_block);
    super_block = nullptr;
    if (dev_fd >= 0) close(dev_fd);
    dev_fd = -1;
}

static int fs_open(const char *device) {
    dev_fd = open(device, O_RDONLY);
    if (dev_fd < 0) {
        log_fatal(debug_level(), "%s: Cannot open device %s: %s\n", minix_name, device, strerror(errno));
        return -1;
    }
    log_only(0, debug_level(), "%s: open minix fs\n", minix_name);
    super_block = static_cast<uint8_t *>(calloc(1, super_bytes));
    if (!super_block) {
        log_fatal(debug_level(), "%s: unable to alloc buffer for superblock: %s\n", minix_name, strerror(errno));
        fs_close();
        return -1;
    }
    // read_exact gives 0 on success and otherwise a reason code, which read_failure_text turns
    // into words.
    if (int reason = read_exact(dev_fd, super_block, super_bytes, super_offset)) {
        log_fatal(debug_level(), "%s: unable to read super block: %s\n", minix_name, read_failure_text(reason));
        fs_close();
        return -1;
    }
    return 0;
}

// Returns 0 when no known magic is found. Versions 1 and 2 keep theirs at 0x10 and version 3 at
// 0x18, so two places have to be tested.
static int detect_version() {
    uint16_t magic = sb_u16(v12_magic);
    if (magic == magic_v1 || magic == magic_v1_long) return 1;
    if (magic == magic_v2 || magic == magic_v2_long) return 2;
    if (sb_u16(v3_magic) == magic_v3) return 3;
    return 0;
}

// For version 3 this is the raw 16-bit value from disk, possibly 0 or not a power of two, so range
// checks are left to the callers.
static uint32_t block_size_of_version() { return minix_version == 3 ? sb_u16(v3_block_size) : v12_block_size; }
// Version 1 has a 16-bit count, at most 65535 zones. Versions 2 and 3 both keep a 32-bit count at
// 0x14, so one offset serves both.
static uint64_t zone_count() { return minix_version == 1 ? sb_u16(v12_nzones) : sb_u32(v2_zones); }
static uint64_t first_data_zone() { return minix_version == 3 ? sb_u16(v3_first_zone) : sb_u16(v12_first_zone); }
static uint64_t inode_map_blocks() { return minix_version == 3 ? sb_u16(v3_imap_blocks) : sb_u16(v12_imap_blocks); }
static uint64_t zone_map_blocks() { return minix_version == 3 ? sb_u16(v3_zmap_blocks) : sb_u16(v12_zmap_blocks); }
static uint64_t log_zone_size() { return minix_version == 3 ? sb_u16(v3_log_zone_size) : sb_u16(v12_log_zone_size); }
static uint64_t max_file_size() { return minix_version == 3 ? sb_u32(v3_max_size) : sb_u32(v12_max_size); }

// Clearing the struct afterwards makes a second call harmless, and free accepts the null pointers
// of a load that stopped halfway.
static void free_maps(minix_maps *maps) {
    free(maps->inode_map);
    free(maps->zone_map);
    *maps = minix_maps{};
}

// The inode map starts at block 2 and the zone map follows it; the inode map
// is read and must be readable, though only the zone map is used. Both sizes come from the disk, so they
// are bounded before they size a buffer. Returns 0, or -1 after a fatal
// message in a forced run (nothing left allocated).
static int load_maps(minix_maps *maps) {
    *maps = minix_maps{};
    uint64_t block_size = block_size_of_version();
    // Skips blocks 0 and 1: byte 2048 with 1024-byte blocks, byte 8192 with 4096-byte blocks.
    const uint64_t inode_map_at = 2 * block_size;
    // Two 16-bit values multiplied in 64 bits cannot overflow, so the bounds test below sees the
    // true size.
    maps->inode_map_bytes = inode_map_blocks() * block_size;
    if (maps->inode_map_bytes == 0 || maps->inode_map_bytes > map_max_bytes) {
        log_fatal(debug_level(),
                  "%s: ERROR: Maliciously large or zero inode map size detected: %lu. Max allowed: %llu\n", minix_name,
                  (unsigned long)maps->inode_map_bytes, (unsigned long long)map_max_bytes);
        return -1;
    }
    maps->zone_map_bytes = zone_map_blocks() * block_size;
    if (maps->zone_map_bytes == 0 || maps->zone_map_bytes > map_max_bytes) {
        log_fatal(debug_level(),
                  "%s: ERROR: Maliciously large or zero zone map size detected: %lu. Max allowed: %llu\n", minix_name,
                  (unsigned long)maps->zone_map_bytes, (unsigned long long)map_max_bytes);
        return -1;
    }
    maps->inode_map = static_cast<uint8_t *>(calloc(1, maps->inode_map_bytes));
    if (!maps->inode_map) {
        log_fatal(debug_level(), "%s: ERROR: Unable to allocate buffer for inode map: %s\n", minix_name,
                  strerror(errno));
        free_maps(maps);
        return -1;
    }
    maps->zone_map = static_cast<uint8_t *>(calloc(1, maps->zone_map_bytes));
    if (!maps->zone_map) {
        log_fatal(debug_level(), "%s: ERROR: Unable to allocate buffer for zone map: %s\n", minix_name,
                  strerror(errno));
        free_maps(maps);
        return -1;
    }
    // Receives the byte count of each read, used only in the failure messages.
    uint64_t got = 0;
    if (int reason = read_exact(dev_fd, maps->inode_map, maps->inode_map_bytes, inode_map_at, &got)) {
        log_fatal(debug_level(), "%s: ERROR: Unable to read inode map (rc=%zd, expected=%lu): %s\n", minix_name,
                  ssize_t(got), (unsigned long)maps->inode_map_bytes, read_failure_text(reason));
        free_maps(maps);
        return -1;
    }
    // With 1024-byte blocks and 3 inode-map blocks, the inode map fills bytes 2048 to 5119 and
    // this read starts at 5120.
    if (int reason =
            read_exact(dev_fd, maps->zone_map, maps->zone_map_bytes, inode_map_at + maps->inode_map_bytes, &got)) {
        log_fatal(debug_level(), "%s: ERROR: Unable to read zone map (rc=%zd, expected=%lu): %s\n", minix_name,
                  ssize_t(got), (unsigned long)maps->zone_map_bytes, read_failure_text(reason));
        free_maps(maps);
        return -1;
    }
    return 0;
}

// Visits every block whose zone-map bit is set: block i takes bit
// i + 1 - first data zone, and blocks before the first data zone take the
// reserved bit 0. A bit past the end of the map is fatal and ends the walk
// before anything is done for that block. Returns the number of used blocks.
template <typename F>
static uint64_t walk_blocks(const minix_maps *maps, uint64_t zones, F on_used) {
    const uint64_t first_zone = first_data_zone();
    // Tested once here so that a large volume does not pay for a logging call per block; the level
    // must match the 3 passed to log_only below.
    const bool trace = debug_level() >= 3;
    uint64_t used = 0;
    for (uint64_t i = 0; i < zones; i++) {
        // With first data zone 5, blocks 0 to 4 take bit 0, block 5 takes bit 1 and block 6 takes
        // bit 2. The comparison keeps the unsigned subtraction from wrapping.
        uint64_t bit = (i + 1 >= first_zone) ? i + 1 - first_zone : 0;
        // Must come before the map is indexed, since the zone count and the map size are separate
        // disk fields and need not agree. After a forced run leaves the loop, the count covers
        // only the blocks already visited.
        if (bit / 8 >= maps->zone_map_bytes) {
            log_fatal(debug_level(), "%s: ERROR: test_zone (%lu) out of bounds for zone map (size %lu).\n", minix_name,
                      (unsigned long)bit, (unsigned long)maps->zone_map_bytes);
            break;
        }
        // Bits are numbered from the lowest bit of each byte: bit 13 is bit 5 of byte 1.
        bool in_use = (maps->zone_map[bit / 8] >> (bit % 8)) & 1;
        if (in_use) {
            used++;
            on_used(i);
        }
        if (trace)
            log_only(3, debug_level(), in_use ? "%s: test_block %lu in use\n" : "%s: test_block %lu not use\n",
                     minix_name, (unsigned long)i);
    }
    return used;
}

// Fills out step by step, so a failure that returns early leaves the later fields as the caller
// had them. Each return after a successful open goes through fs_close.
void read_fs_info(const char *device, fs_info *out) {
    if (fs_open(device) != 0) return;
    // Kept apart from minix_version so that 0 is never stored there. In a forced run with no known
    // magic, the previous value stays, which is 1 at program start.
    int version = detect_version();
    if (version)
        minix_version = version;
    else
        log_fatal(debug_level(), "%s: bad magic number in super-block", minix_name);

    uint64_t zones = zone_count();
    log_only(0, debug_level(), "%s: get_first_zone %lu\n", minix_name, (unsigned long)first_data_zone());
    log_only(0, debug_level(), "%s: get_nzones %lu\n", minix_name, (unsigned long)zones);
    log_only(0, debug_level(), "%s: zones map size %lu\n", minix_name, (unsigned long)zone_map_blocks());

    // Zeroing first and copying at most one byte less than the array keeps the name terminated.
    memset(out->fs, 0, sizeof out->fs);
    strncpy(out->fs, "MINIX", sizeof out->fs - 1);
    uint32_t block_size = block_size_of_version();
    // Only version 3 reads its block size from disk. A power of two shares no bit with its
    // predecessor: 2048 & 2047 is 0, but 3072 & 3071 is 2048, so 3072 is refused.
    if (minix_version == 3 && (block_size < 1024 || block_size > 4096 || (block_size & (block_size - 1)))) {
        log_fatal(debug_level(), "ERROR: Invalid block size detected in superblock: %lu.\n", (unsigned long)block_size);
        fs_close();
        return;
    }
    out->block_size = block_size;
    if (zones == 0) {
        log_fatal(debug_level(),
                  "ERROR: Maliciously large or zero total blocks detected in superblock: %lu. Max allowed: %llu\n",
                  (unsigned long)zones, (unsigned long long)zone_count_limit);
        fs_close();
        return;
    }
    out->totalblock = zones;
    // zones is 64 bits wide, so the product is too; at most 2^32 - 1 zones of 4096 bytes stays
    // below 2^44.
    out->device_size = zones * block_size;

    minix_maps maps;
    if (load_maps(&maps) != 0) {
        fs_close();
        return;
    }
    // Only the returned count is wanted here, so the callback is empty. It comes from the zone
    // map, as the super block fields read here hold no used count.
    uint64_t used = walk_blocks(&maps, zones, [](uint64_t) {});
    out->usedblocks = used;
    out->superBlockUsedBlocks = used;
    free_maps(&maps);
    fs_close();
}

// Opens the device and reads the super block afresh, but takes the version from the earlier
// read_fs_info call. Bits are only set here, never cleared.
void read_bitmap(const char *device, uint64_t *bitmap, int ui_mode, fs_info facts) {
    if (fs_open(device) != 0) return;
    // A zero block size would make both map sizes zero; stopping here reports the actual cause
    // instead of a bad map size.
    if (minix_version == 3 && sb_u16(v3_block_size) == 0) {
        log_fatal(debug_level(), "%s: ERROR: Invalid block size (0) before map allocation.\n", minix_name);
        fs_close();
        return;
    }
    uint64_t zones = zone_count();
    if (zones == 0) {
        log_fatal(debug_level(),
                  "%s: ERROR: Maliciously large or zero number of zones detected: %lu. Max allowed: %llu\n", minix_name,
                  (unsigned long)zones, (unsigned long long)zone_count_limit);
        fs_close();
        return;
    }
    minix_maps maps;
    if (load_maps(&maps) != 0) {
        fs_close();
        return;
    }
    uint64_t block_size = block_size_of_version();
    // Comes from a 16-bit disk field, so the shift below masks it to 63: shifting a 64-bit value
    // by 64 or more is undefined. A value of 2 with 1024-byte blocks logs a zone size of 4096.
    uint64_t log_zone = log_zone_size();
    log_only(0, debug_level(), "%s: %ld blocks\n", minix_name, (long)zones);
    log_only(0, debug_level(), "%s: log2 block/zone: %lu\n", minix_name, (unsigned long)log_zone);
    // Only logged: one bit always stands for one block, whatever the zone size.
    log_only(0, debug_level(), "%s: Zonesize=%d\n", minix_name, int(block_size << (log_zone & 63)));
    log_only(0, debug_level(), "%s: Maxsize=%ld\n", minix_name, (long)max_file_size());

    // The walk runs over the zone count just read from disk, while the bit setter is given the
    // total from facts.
    walk_blocks(&maps, zones, [&](uint64_t block) { qv_set_bit(block, bitmap, facts.totalblock); });
    free_maps(&maps);
    fs_close();
}

// The optional read cache of the device layer: a fixed table of 4096-byte
// blocks with open addressing over a short probe sequence and oldest-load
// replacement. Slots are matched by device block number only. It is off
// unless `c.cache_entries` is positive, which the imaging program never sets.
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "f2fs_io.h"
#include "f2fs_settings.h"

// Serves device reads from memory and keeps cached blocks in step with writes. Both go through
// update_rw, which cuts a request at block borders and asks dcache_find for a slot; a read that
// misses fills the slot through load_slot, while a write only refreshes a block already held. All
// of it shares the one static state, without locking. dcache_init must have switched the cache on
// before a lookup, because the slot is found by dividing by the entry count.
static constexpr int32_t base_probe_offsets[DCACHE_MAX_PROBES] = {
    20, -20, 40, -40, 80, -80, 160, -160, 320, -320, 640, -640, 1280, -1280, 2560, -2560};

// The four arrays run in parallel, indexed by slot. blocks and buffers mean something only where
// valid is set, and a larger stamp means a later load.
struct dcache_state {
    int64_t entries = 0;
    int32_t probes = 0;
    bool statistics = false;
    int64_t *blocks = nullptr;
    uint64_t *stamps = nullptr;
    uint8_t *buffers = nullptr;
    uint8_t *valid = nullptr;
    int32_t probe_offsets[DCACHE_MAX_PROBES] = {};
    uint64_t load_counter = 0;
    bool on = false;
    bool exit_handler = false;
    uint64_t read_accesses = 0, read_hits = 0, read_misses = 0, replacements = 0;
};
static dcache_state dc;

static void free_arrays() {
    free(dc.blocks);
    free(dc.stamps);
    free(dc.buffers);
    free(dc.valid);
    dc.blocks = nullptr;
    dc.stamps = nullptr;
    dc.buffers = nullptr;
    dc.valid = nullptr;
}

static bool alloc_arrays(int64_t n) {
    // All four arrays or none: if one allocation fails, the others are freed again, so the caller
    // can retry with a smaller n. The zeroed valid array makes every slot start empty.
    dc.blocks = static_cast<int64_t *>(calloc(size_t(n), sizeof(int64_t)));
    dc.stamps = static_cast<uint64_t *>(calloc(size_t(n), sizeof(uint64_t)));
    dc.buffers = static_cast<uint8_t *>(malloc(size_t(n) * F2FS_BLKSIZE));
    dc.valid = static_cast<uint8_t *>(calloc(size_t(n), 1));
    if (dc.blocks && dc.stamps && dc.buffers && dc.valid) return true;
    free_arrays();
    return false;
}

static void release_at_exit() {
    // A handler given to atexit stays registered, so it has to cope with a cache that was released
    // earlier.
    if (dc.on) dcache_release();
}

bool dcache_is_on() { return dc.on; }

void dcache_release() {
    dc.on = false;
    if (dc.statistics) {
        int64_t used = 0;
        for (int64_t i = 0; i < dc.entries; i++) used += dc.valid[i] ? 1 : 0;
        f2fs_msg_always("\nc, u, RA, CH, CM, Repl=\n");
        f2fs_msg_always("%ld %ld %lu %lu %lu %lu\n", long(dc.entries), long(used), (unsigned long)dc.read_accesses,
                        (unsigned long)dc.read_hits, (unsigned long)dc.read_misses,
                        (unsigned long)dc.replacements);
    }
    free_arrays();
    dc.entries = 0;
}

void dcache_init() {
    if (c.cache_entries <= 0) return;
    if (dc.on) dcache_release();
    dc.statistics = c.cache_statistics != 0;
    // More probes than offsets would walk off the table.
    dc.probes = c.cache_max_probes < 0 ? 0 : c.cache_max_probes > DCACHE_MAX_PROBES ? DCACHE_MAX_PROBES
                                                                                      : c.cache_max_probes;

    int64_t n = c.cache_entries < DCACHE_MIN_ENTRIES ? DCACHE_MIN_ENTRIES : c.cache_entries;
    // Each failure halves the table, but not below DCACHE_MIN_ENTRIES; if that size fails too, the
    // cache stays off.
    while (!alloc_arrays(n)) {
        if (n == DCACHE_MIN_ENTRIES) return;  // stays off
        n = n / 2 < DCACHE_MIN_ENTRIES ? DCACHE_MIN_ENTRIES : n / 2;
    }
    dc.entries = n;
    for (int i = 0; i < DCACHE_MAX_PROBES && i < dc.probes; i++) {
        int32_t off = base_probe_offsets[i];
        // Offsets beyond half the table are dropped along with all later ones. With 2000 entries
        // the limit is 1000, so 640 and -640 stay, 1280 ends the list and at most 12 probes
        // remain.
        if ((off < 0 ? -int64_t(off) : off) > n / 2) {
            dc.probes = i;
            break;
        }
        // Adding n keeps the stored offset positive, so the remainder in dcache_find is never
        // negative. With n = 2000, -20 is stored as 1980, and home slot 5 leads to 1985 % 2000 =
        // 1985.
        dc.probe_offsets[i] = int32_t(n + off);
    }
    dc.on = true;
    if (!dc.exit_handler) {
        atexit(release_at_exit);
        dc.exit_handler = true;
    }
    dc.read_accesses = dc.read_hits = dc.read_misses = dc.replacements = 0;
}

int64_t dcache_find(int64_t blk) {
    int64_t n = dc.entries;
    int64_t home = blk % n;
    // Without probes each block has just one possible slot.
    if (dc.probes == 0) return home;
    int64_t oldest = -1;
    for (int32_t i = 0; i < dc.probes; i++) {
        int64_t slot = i == 0 ? home : (home + dc.probe_offsets[i - 1]) % n;
        // Slots are not emptied before the whole cache is released, so a block cannot lie behind
        // an empty slot and the search may stop there. The result may hold another block; callers
        // compare valid and blocks themselves.
        if (!dc.valid[slot] || dc.blocks[slot] == blk) return slot;
        if (oldest < 0 || dc.stamps[slot] < dc.stamps[oldest]) oldest = slot;
    }
    return oldest;
}

static int load_slot(int fd, int64_t slot, int64_t blk) {
    dc.read_accesses++;
    dc.read_misses++;
    uint8_t *dst = dc.buffers + size_t(slot) * F2FS_BLKSIZE;
    if (lseek(fd, off_t(blk) * F2FS_BLKSIZE, SEEK_SET) < 0) {
        f2fs_msg(1, "\n lseek64 fail.\n");
        return -1;
    }
    size_t done = 0;
    // read may return fewer bytes than asked, so it repeats until the block is full. End of file
    // inside the block counts as an error.
    while (done < F2FS_BLKSIZE) {
        ssize_t n = read(fd, dst + done, F2FS_BLKSIZE - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            f2fs_msg(1, "\n read() fail.\n");
            return -1;
        }
        done += size_t(n);
    }
    // Stamps are set on loading and not on hits, so the slot replaced is the one loaded longest
    // ago, not the one least used.
    dc.stamps[slot] = ++dc.load_counter;
    dc.valid[slot] = 1;
    dc.blocks[slot] = blk;
    return 0;
}

static int update_rw(int fd, uint8_t *buf, uint64_t offset, uint64_t len, bool is_write) {
    int64_t blk = int64_t(offset / F2FS_BLKSIZE);
    uint64_t in_block = offset % F2FS_BLKSIZE;
    while (len > 0) {
        // Only the first piece can start inside a block. Offset 5000 with length 6000 gives 3192
        // bytes from byte 904 of block 1, then 2808 bytes from the start of block 2.
        uint64_t piece = F2FS_BLKSIZE - in_block < len ? F2FS_BLKSIZE - in_block : len;
        int64_t slot = dcache_find(blk);
        uint8_t *cached = dc.buffers + size_t(slot) * F2FS_BLKSIZE + in_block;
        bool holds = dc.valid[slot] && dc.blocks[slot] == blk;
        if (is_write) {
            if (holds) memcpy(cached, buf, piece);
        } else if (holds) {
            dc.read_accesses++;
            dc.read_hits++;
            memcpy(buf, cached, piece);
        } else {
            if (dc.valid[slot]) dc.replacements++;
            if (load_slot(fd, slot, blk) < 0) return -1;
            memcpy(buf, cached, piece);
        }
        buf += piece;
        len -= piece;
        blk++;
        in_block = 0;
    }
    return 0;
}

int dcache_read(int fd, void *buf, uint64_t offset, uint64_t len) {
    return update_rw(fd, static_cast<uint8_t *>(buf), offset, len, false);
}

int dcache_update_cache(int fd, const void *buf, uint64_t offset, uint64_t len) {
    // Dropping const is harmless, as the write path only reads from buf.
    return update_rw(fd, static_cast<uint8_t *>(const_cast<void *>(buf)), offset, len, true);
}

dcache_stats dcache_get_stats() {
    dcache_stats s{};
    s.entries = dc.entries;
    s.probes = dc.probes;
    s.on = dc.on;
    s.read_accesses = dc.read_accesses;
    s.read_hits = dc.read_hits;
    s.read_misses = dc.read_misses;
    s.replacements = dc.replacements;
    memcpy(s.probe_offsets, dc.probe_offsets, sizeof(s.probe_offsets));
    return s;
}

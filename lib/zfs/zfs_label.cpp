// Vdev labels: where the four labels lie, the uberblock ring scan that picks
// the newest uberblock (highest txg, then timestamp, then MMP sequence), and
// the label's packed configuration list.
#include <cstdlib>
#include <cstring>

#include "zfs_reader.h"

// Turns a label number into a byte offset, and uses it to read a label's uberblock ring and its
// packed configuration. The ring scan walks all labels, keeps one running best copy and hands it
// out with the number of the label it came from. The caller passes that number back through the
// offset function to read the configuration of the same label. A device under 512 KiB has no label
// offsets; on one of 1 GiB, L2 starts at 1073217536.
int64_t zfs_reader_label_offset(const zfs_pool_handle *pool, int label) {
    if (label < 0 || label >= zfs_label_count || pool->device_size < 2 * zfs_label_bytes) return -1;
    if (label < 2) return int64_t(label * zfs_label_bytes);
    return int64_t(pool->device_size - (zfs_label_count - label) * zfs_label_bytes);
}

// The MMP sequence counts only when the uberblock carries the MMP magic.
static uint64_t mmp_sequence(const uint8_t *ub) {
    if (zfs_le64(ub + zfs_ub_mmp_magic) != zfs_mmp_magic) return 0;
    // The sequence is bits 32 to 47 of the word: 0x0000000500000001 gives 5.
    return (zfs_le64(ub + zfs_ub_mmp_config) >> 32) & 0xFFFF;
}

// Strictly newer: on a full tie the uberblock found first stays.
static bool newer_uberblock(const uint8_t *candidate, const uint8_t *best) {
    uint64_t txg = zfs_le64(candidate + zfs_ub_txg), best_txg = zfs_le64(best + zfs_ub_txg);
    if (txg != best_txg) return txg > best_txg;
    uint64_t time = zfs_le64(candidate + zfs_ub_timestamp), best_time = zfs_le64(best + zfs_ub_timestamp);
    if (time != best_time) return time > best_time;
    return mmp_sequence(candidate) > mmp_sequence(best);
}

int zfs_reader_pick_uberblock(zfs_pool_handle *pool, uint8_t *out_uberblock, int *out_label, zfs_log_fn log) {
    if (!log) log = zfs_reader_silent_log;
    // An ashift of 9 is raised to 10: 128 slots of 1 KiB. An ashift of 12 gives 32 slots of 4 KiB.
    uint32_t shift = pool->ashift < 10 ? 10 : pool->ashift > 13 ? 13 : pool->ashift;
    uint64_t slot_bytes = uint64_t(1) << shift;
    uint64_t slots = zfs_label_ring_bytes >> shift;
    uint8_t best[zfs_uberblock_bytes];
    int best_label = -1;
    for (int label = 0; label < zfs_label_count; label++) {
        int64_t base = zfs_reader_label_offset(pool, label);
        if (base < 0) continue;
        for (uint64_t slot = 0; slot < slots; slot++) {
            uint8_t ub[zfs_uberblock_bytes];
            if (zfs_reader_pread(pool, ub, sizeof ub, uint64_t(base) + zfs_label_ring_offset + slot * slot_bytes) != 0)
                break;
            if (zfs_le64(ub) != zfs_uberblock_magic) continue;
            // best is uninitialized until best_label is set, so this test must come first.
            if (best_label < 0 || newer_uberblock(ub, best)) {
                memcpy(best, ub, sizeof best);
                best_label = label;
            }
        }
    }
    if (best_label < 0) return -1;
    log("zfs v2: uberblock txg=%llu from label L%d\n", (unsigned long long)zfs_le64(best + zfs_ub_txg), best_label);
    memcpy(out_uberblock, best, zfs_uberblock_bytes);
    *out_label = best_label;
    return 0;
}

int zfs_reader_read_label(zfs_pool_handle *pool, uint64_t label_offset, zfs_nvlist **out) {
    *out = nullptr;
    uint8_t *area = static_cast<uint8_t *>(malloc(zfs_label_nvlist_bytes));
    if (!area) return -1;
    int result = -1;
    if (zfs_reader_pread(pool, area, zfs_label_nvlist_bytes, label_offset + zfs_label_nvlist_offset) == 0)
        result = zfs_nvlist_unpack(area, zfs_label_nvlist_bytes, out);
    // The unpacked list owns copies of its data, so the area can go on success too.
    free(area);
    return result;
}

// Logical reads and writes through the chunk mapping, with RAID5/6 rebuild
// on read and parity on write.
#include "logical-io.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "../base/messages.h"
#include "chunk-map.h"
#include "ctree.h"
#include "devices.h"
#include "extent_io.h"
#include "fs-handle.h"
#include "messages.h"
#include "raid-profiles.h"
#include "raid56.h"

// Rebuilds the stripe that holds `logical` from the rest of its full stripe.
static int read_rebuilt(btrfs_fs_handle *fs, void *dest, uint64_t logical, uint64_t *length, btrfs_stripe_set *set,
                        const uint64_t *raid_map) {
    // Reads each stripe whose device is open, treats the wanted one as lost, and has
    // raid56_recover fill its buffer from the others.
    int n = set->num_stripes;
    uint64_t stripe_len = btrfs_stripe_len;
    int nparity = profile_nparity(set->type);
    std::vector<uint8_t> buf(size_t(n) * stripe_len);
    std::vector<void *> ptrs(static_cast<size_t>(n));
    std::vector<bool> failed(size_t(n), false);
    int target = -1;
    for (int i = 0; i < n; i++) {
        ptrs[size_t(i)] = buf.data() + size_t(i) * stripe_len;
        btrfs_dev *dev = set->stripes[i].dev;
        // Parity entries sit last and are excluded, so raid_map[i] is compared only where it is a
        // data stripe's logical start.
        if (i < n - nparity && logical >= raid_map[i] && logical < raid_map[i] + stripe_len) target = i;
        if (!dev || dev->fd < 0) {
            failed[size_t(i)] = true;
            continue;
        }
        ssize_t r = pread(dev->fd, ptrs[size_t(i)], stripe_len, off_t(set->stripes[i].physical));
        dev->total_ios++;
        // A failed or short read only marks the stripe lost; the total counted below decides
        // whether that is fatal.
        if (r != ssize_t(stripe_len)) failed[size_t(i)] = true;
    }
    if (target < 0) return -5;
    // The target counts as lost even when its read succeeded, so the returned bytes are computed
    // from the other stripes.
    failed[size_t(target)] = true;
    int nfailed = 0;
    for (bool f : failed) nfailed += f;
    // RAID6: with one stripe lost, rebuild it from Q rather than P.
    if (nparity == 2 && nfailed <= 1) {
        failed[size_t(n - 2)] = true;
        nfailed++;
    }
    if (nfailed > profile_tolerated_failures(set->type)) return -5;
    // Failed indexes in ascending order, with b left at -1 when one stripe is lost. On RAID6 with
    // n = 5 and only target 1 lost, P at index 3 was added above, giving a = 1 and b = 3.
    int a = -1, b = -1;
    for (int i = 0; i < n; i++) {
        if (!failed[size_t(i)]) continue;
        if (a < 0)
            a = i;
        else
            b = i;
    }
    int ret = raid56_recover(n, stripe_len, set->type, a, b, ptrs.data());
    if (ret) return ret < 0 ? ret : -5;
    uint64_t in_stripe = logical - raid_map[target];
    // One call rebuilds one stripe, so the length is cut at its end: 12288 bytes into a 65536-byte
    // stripe, at most 53248 remain.
    if (*length > stripe_len - in_stripe) *length = stripe_len - in_stripe;
    memcpy(dest, static_cast<uint8_t *>(ptrs[size_t(target)]) + in_stripe, *length);
    return 0;
}

// Lowers *length to what one mapping can serve, so a caller wanting more must loop. On success
// exactly *length bytes of dest are filled.
int read_logical_data(btrfs_fs_handle *fs, void *dest, uint64_t logical, uint64_t *length, int mirror) {
    uint64_t map_len = *length;
    btrfs_stripe_set *set = nullptr;
    uint64_t *raid_map = nullptr;
    int ret = __btrfs_map_block(fs, map_read, logical, &map_len, nullptr, &set, mirror, &raid_map);
    if (ret) {
        fprintf(stderr, "Couldn't map the block %llu\n", (unsigned long long)logical);
        return -5;
    }
    if (*length > map_len) *length = map_len;
    // On a read, a non-null raid_map selects the rebuild path. Both arrays are freed here in
    // either case.
    if (raid_map) {
        ret = read_rebuilt(fs, dest, logical, length, set, raid_map);
        free(raid_map);
        free(set);
        return ret;
    }
    // The device pointer and offset are copied out first because the set is freed before the read.
    btrfs_dev *dev = set->stripes[0].dev;
    uint64_t physical = set->stripes[0].physical;
    free(set);
    // A missing member (descriptor -1) cannot be read.
    if (!dev || dev->fd < 0) return -5;
    ssize_t r = pread(dev->fd, dest, *length, off_t(physical));
    dev->total_ios++;
    // The sign is tested before the cast below, where -1 would become a huge unsigned count and
    // errno would be lost.
    if (r < 0) {
        ret = -errno;
        fprintf(stderr, "Error reading %llu, %d\n", (unsigned long long)logical, ret);
        return ret;
    }
    if (uint64_t(r) != *length) {
        fprintf(stderr, "Short read for %llu, read %d, read_len %llu\n", (unsigned long long)logical, int(r),
                (unsigned long long)*length);
        return -5;
    }
    return 0;
}

// Fills every data stripe, computes parity over them, then writes all n stripes. No device is
// written until all reads and the parity step have succeeded.
int write_full_stripe_with_parity(btrfs_fs_handle *fs, extent_buffer *eb, btrfs_stripe_set *set,
                                  uint64_t stripe_len, const uint64_t *raid_map) {
    int n = set->num_stripes;
    std::vector<extent_buffer *> stripes(static_cast<size_t>(n), nullptr);
    std::vector<void *> ptrs(static_cast<size_t>(n));
    int ret = 0;
    for (int i = 0; i < n && !ret; i++) {
        bool parity = raid_map[i] == raid5_p_stripe || raid_map[i] == raid6_q_stripe;
        // Parity entries hold marker values, not logical addresses, so their buffers get start 0
        // and are filled by the parity step.
        uint64_t start = parity ? 0 : raid_map[i];
        extent_buffer *s = alloc_private_extent_buffer(fs, start, uint32_t(stripe_len));
        if (!s) {
            ret = -12;
            break;
        }
        stripes[size_t(i)] = s;
        ptrs[size_t(i)] = s->data;
        if (parity) {
            if (set->stripes[i].dev) set->stripes[i].dev->total_ios++;
            continue;
        }
        // Overlap of the block with this stripe. A block at 81920 of 16384 bytes and a stripe at
        // 65536 give lo = 81920 and hi = 98304, copied to offset 16384. For the stripe at 131072,
        // lo exceeds hi and nothing is copied.
        uint64_t lo = eb->start > start ? eb->start : start;
        uint64_t hi = eb->start + eb->len < start + stripe_len ? eb->start + eb->len : start + stripe_len;
        if (eb->start > start || eb->start + eb->len < start + stripe_len) {
            // The block covers only part of this stripe: keep the rest as on disk.
            for (uint64_t done = 0; done < stripe_len && !ret;) {
                uint64_t len = stripe_len - done;
                // len returns as the bytes served, possibly fewer than asked, so done advances by
                // it and the loop fetches the remainder.
                ret = read_logical_data(fs, s->data + done, start + done, &len, 0);
                done += len;
                // A zero-length success would never advance done, so it becomes an error instead
                // of an endless loop.
                if (!len && !ret) ret = -5;
            }
        }
        if (lo < hi) memcpy(s->data + (lo - start), eb->data + (lo - eb->start), hi - lo);
    }
    if (!ret) {
        // The last slot tells the layouts apart: Q there means P precedes it, otherwise the last
        // slot is P itself.
        if (raid_map[n - 1] == raid6_q_stripe)
            raid6_gen_pq(n, stripe_len, ptrs.data());
        else
            ret = raid5_gen_result(n, stripe_len, n - 1, ptrs.data());
    }
    for (int i = 0; i < n && !ret; i++) {
        btrfs_dev *dev = set->stripes[i].dev;
        if (!dev || dev->fd < 0) {
            ret = -5;
            break;
        }
        dev->total_ios++;
        ssize_t w = pwrite(dev->fd, ptrs[size_t(i)], stripe_len, off_t(set->stripes[i].physical));
        if (w != ssize_t(stripe_len)) ret = w < 0 ? -errno : -5;
    }
    for (extent_buffer *s : stripes) discard_extent_buffer(s);
    return ret;
}

// Writes the range piece by piece, each piece mapped afresh, and stops at the first error with
// earlier pieces already written.
int write_data_to_disk(btrfs_fs_handle *fs, const void *src_v, uint64_t logical, uint64_t length) {
    if (fs->readonly) return -30;
    const uint8_t *src = static_cast<const uint8_t *>(src_v);
    uint64_t left = length;
    while (left) {
        uint64_t map_len = left;
        btrfs_stripe_set *set = nullptr;
        uint64_t *raid_map = nullptr;
        if (__btrfs_map_block(fs, map_write, logical, &map_len, nullptr, &set, 0, &raid_map)) {
            fprintf(stderr, "Couldn't map the block %llu\n", (unsigned long long)logical);
            return -5;
        }
        uint64_t piece;
        int ret = 0;
        if (raid_map) {
            // Bytes left in the current stripe, which keep a piece within one data stripe. With
            // 65536-byte stripes, logical 77824 is 12288 in, leaving 53248; a 16384-byte nodesize
            // then limits the piece to 16384.
            uint64_t chunk_piece = btrfs_stripe_len - (logical % btrfs_stripe_len);
            piece = map_len < fs->nodesize ? map_len : fs->nodesize;
            if (piece > left) piece = left;
            if (piece > chunk_piece) piece = chunk_piece;
            extent_buffer *eb = alloc_private_extent_buffer(fs, logical, uint32_t(piece));
            if (!eb) {
                free(raid_map);
                free(set);
                return -12;
            }
            memcpy(eb->data, src, piece);
            // A device that refuses the write is the caller's error to see.
            ret = write_full_stripe_with_parity(fs, eb, set, btrfs_stripe_len, raid_map);
            discard_extent_buffer(eb);
            free(raid_map);
        } else {
            piece = map_len < left ? map_len : left;
            // Without parity, each stripe in the set receives the same bytes, so mirrored copies
            // are written together and one missing device fails the call.
            for (int i = 0; i < set->num_stripes && !ret; i++) {
                btrfs_dev *dev = set->stripes[i].dev;
                if (!dev || dev->fd < 0) {
                    ret = -5;
                    break;
                }
                dev->total_ios++;
                ssize_t w = pwrite(dev->fd, src, piece, off_t(set->stripes[i].physical));
                if (w < 0) {
                    ret = -errno;
                    fprintf(stderr, "Error writing to device %d\n", errno);
                } else if (uint64_t(w) != piece) {
                    fprintf(stderr, "Short write\n");
                    ret = -5;
                }
            }
        }
        free(set);
        if (ret) return ret;
        // Both branches cap piece at left, so this holds; otherwise the subtraction below would
        // wrap and the loop would run on.
        if (left < piece) lib_bug_on_fail("bytes_left < this_len", src_extent_io, "write_data_to_disk", 574, 1);
        src += piece;
        logical += piece;
        left -= piece;
    }
    return 0;
}

// Buffer lookup, read, write and release. Buffers are their own cache nodes;
// released ones keep their aligned data area on a free list so steady-state
// reads do not allocate. The imaging program only reads: it looks blocks up
// through the data-device cache, reads them raw and releases them.
#include "xfs_buf.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/xfs_platform.h"
#include "base/xfs_report.h"
#include "base/xfs_util.h"
#include "xfs_devices.h"
#include "format/xfs_group.h"
#include "format/xfs_mount.h"
#include "format/xfs_rtgroup.h"
#include "format/xfs_sb.h"

// Finds buffers by disk address in a target's cache, fills them from the device, verifies them,
// writes them back and recycles them through one process-wide free list. A read goes from
// xfslib_buf_read_map through the lookup functions into the cache, which calls back here to
// compare or allocate, and then to pread and the read verifier. The bits in b_flags decide whether
// the disk is read, a verifier is owed or a write is allowed. A successful get or read must be
// paired with xfslib_buf_release. While this switch is nonzero, lookups also lock the buffer and
// release unlocks it, so it must not change while buffers are held.
int xfs_buf_locking;

// Guards the links of the free list below, not the contents of the buffers on it.
static pthread_mutex_t freelist_lock = PTHREAD_MUTEX_INITIALIZER;
// An empty circular list is a head that points at itself, which lets it be used without a setup
// call. Buffers hang on it by cn_mru, the same link bulk release receives them on.
static list_head buf_freelist = {&buf_freelist, &buf_freelist};

xfs_item_cache *xfs_buf_cache;

// Reads and writes skip device I/O for such targets and work on the buffer's data area as it
// stands.
static bool is_memory_target(const xfs_buftarg *btp) { return btp->bt_xfile != nullptr; }

// Rounds up to whole 512-byte units, so 513 bytes give 2 and 0 gives 0.
static uint32_t bytes_to_bb(size_t bytes) {
    return uint32_t((bytes + (1u << xfs_bb_shift) - 1) >> xfs_bb_shift);
}

// ---- free list ------------------------------------------------------------

static xfs_buf *freelist_entry(list_head *l) {
    return xfs_container_of(l, xfs_buf, b_node.cn_mru);
}

// b_maps points either at the single range inside the buffer or at a malloc'd array, and only the
// array may be freed. Clearing the pointer makes a second call harmless.
static void free_maps(xfs_buf *bp) {
    if (bp->b_maps && bp->b_maps != &bp->b_map) free(bp->b_maps);
    bp->b_maps = nullptr;
}

// Takes a buffer from the free list or makes a new zeroed one when the list is empty. An entry of
// the same length is preferred because its data area can be kept; otherwise the first entry is
// taken and its data area freed. The result still holds its former flags and address, so initbuf
// has to follow.
xfs_buf *xfslib_getbufr(xfs_buftarg *btp, size_t bytes) {
    uint32_t bblen = bytes_to_bb(bytes);
    xfs_buf *bp = nullptr;
    pthread_mutex_lock(&freelist_lock);
    if (list_empty(&buf_freelist)) {
        bp = static_cast<xfs_buf *>(xfs_item_cache_zalloc(xfs_buf_cache, 0));
    } else {
        for (list_head *l = buf_freelist.next; l != &buf_freelist; l = l->next) {
            // The length must match exactly, since initbuf reuses an existing data area without
            // knowing how big it is.
            if (freelist_entry(l)->b_length == bblen) {
                bp = freelist_entry(l);
                break;
            }
        }
        if (bp) {
            list_del_init(&bp->b_node.cn_mru);
        } else {
            bp = freelist_entry(buf_freelist.next);
            list_del_init(&bp->b_node.cn_mru);
            free(bp->b_addr);
            // A null data area tells initbuf to allocate one of the new length.
            bp->b_addr = nullptr;
            free_maps(bp);
        }
    }
    pthread_mutex_unlock(&freelist_lock);
    bp->b_ops = nullptr;
    if (bp->b_flags & xbf_dirty) fprintf(stderr, "found dirty buffer (bulk) on free list!\n");
    return bp;
}

// Sets a buffer up for `bytes` at `start`; keeps a range array the caller
// installed for a multi-range buffer.
static void initbuf(xfs_buf *bp, xfs_buftarg *btp, xfs_daddr_t start, size_t bytes,
                    bool keep_maps) {
    // Clears all flags, so a flag the caller wants, such as xbf_multi_range, must be set after
    // this call.
    bp->b_flags = 0;
    bp->b_start = start;
    bp->b_length = bytes_to_bb(bytes);
    bp->b_target = btp;
    bp->b_error = 0;
    bp->b_mount = btp->bt_mount;
    size_t len = size_t(bp->b_length) << xfs_bb_shift;
    if (!bp->b_addr) {
        if (posix_memalign(&bp->b_addr, xfslib_device_alignment(), len) != 0) {
            fprintf(stderr, "%s: %s can't memalign %u bytes: %s\n", xfslib_progname, "__initbuf",
                    unsigned(len), strerror(errno));
            exit(1);
        }
    }
    // A reused data area still holds the last block's bytes; clearing it keeps them from showing
    // up in a block that is built without being read first.
    memset(bp->b_addr, 0, len);
    pthread_mutex_init(&bp->b_lock, nullptr);
    bp->b_lock_owner = 0;
    bp->b_lock_depth = 0;
    bp->b_ops = nullptr;
    list_init(&bp->b_item_list);
    list_init(&bp->b_list);
    // The ordinary buffer has one range, kept inside the buffer itself, so no allocation is needed
    // for it.
    if (!keep_maps) {
        free_maps(bp);
        bp->b_maps = &bp->b_map;
        bp->b_map.bm_bn = start;
        bp->b_map.bm_len = bp->b_length;
        bp->b_nmaps = 1;
    }
}

// Parks a buffer nobody refers to any more. The group reference taken in xfslib_buf_lookup_one
// ends here, while the data area stays for reuse.
void xfslib_buf_to_freelist(xfs_buf *bp) {
    if (bp->b_group) {
        xfs_group_put(bp->b_group);
        bp->b_group = nullptr;
    }
    if (bp->b_flags & xbf_dirty) {
        fprintf(stderr, "%s: Releasing dirty buffer to free list!\n", xfslib_progname);
        // Being dirty here means that changes never reached the device. The target remembers that
        // in its flags, since the buffer is about to be reused and its own state lost;
        // -EFSCORRUPTED in b_error sets a second flag.
        bp->b_target->bt_flags |= xfs_buftarg_lost_write;
        if (bp->b_error == -EFSCORRUPTED) bp->b_target->bt_flags |= xfs_buftarg_corrupt_write;
    }
    pthread_mutex_lock(&freelist_lock);
    list_add(&bp->b_node.cn_mru, &buf_freelist);
    pthread_mutex_unlock(&freelist_lock);
}

// Does for a whole list what the single release does for one buffer, but takes the free list lock
// once. Returns how many buffers were moved.
unsigned xfslib_buf_bulk_release(xfs_cache *cache, list_head *list) {
    unsigned count = 0;
    for (list_head *l = list->next; l != list; l = l->next) {
        xfs_buf *bp = freelist_entry(l);
        if (bp->b_group) {
            xfs_group_put(bp->b_group);
            bp->b_group = nullptr;
        }
        if (bp->b_flags & xbf_dirty) {
            fprintf(stderr, "%s: Releasing dirty buffer to free list!\n", xfslib_progname);
            bp->b_target->bt_flags |= xfs_buftarg_lost_write;
            if (bp->b_error == -EFSCORRUPTED) bp->b_target->bt_flags |= xfs_buftarg_corrupt_write;
        }
        // Must happen before the splice below: once on the free list, the buffer can be taken by
        // another thread and given a new address.
        xfs_buf_ranges_remove(bp);
        count++;
    }
    pthread_mutex_lock(&freelist_lock);
    // Moves the entire list in one step and leaves the caller's head empty.
    list_splice_init(list, &buf_freelist);
    pthread_mutex_unlock(&freelist_lock);
    return count;
}

// Really frees the parked buffers, with their data areas and range arrays. xfs_buf_cache must
// still exist, as the buffers go back to it.
void xfslib_buf_freelist_free() {
    pthread_mutex_lock(&freelist_lock);
    while (!list_empty(&buf_freelist)) {
        xfs_buf *bp = freelist_entry(buf_freelist.next);
        // Unlinked before it is freed, so the loop always restarts from a valid head.
        list_del_init(&bp->b_node.cn_mru);
        free(bp->b_addr);
        free_maps(bp);
        xfs_item_cache_free(xfs_buf_cache, bp);
    }
    pthread_mutex_unlock(&freelist_lock);
}

unsigned xfslib_buf_freelist_count() {
    unsigned n = 0;
    pthread_mutex_lock(&freelist_lock);
    for (list_head *l = buf_freelist.next; l != &buf_freelist; l = l->next) n++;
    pthread_mutex_unlock(&freelist_lock);
    return n;
}

// ---- cache callbacks ------------------------------------------------------

unsigned xfslib_buf_hash(xfs_cache_key key, unsigned hashsize, int hashshift) {
    constexpr uint64_t golden = 0x9E37FFFFFFFC0001ull;
    // Only the start address is hashed, not the length. Two keys with one start and different
    // lengths therefore share a bucket, which is what lets xfslib_buf_compare notice the mismatch.
    uint64_t s = uint64_t(static_cast<xfs_buf_key *>(key)->blkno);
    uint64_t t = s ^ ((s + golden) >> 6);
    // A negative shift count is undefined in C++, so it is treated as 0.
    t = t ^ ((t ^ golden) >> (hashshift < 0 ? 0 : hashshift));
    return unsigned(t % hashsize);
}

// Gives one of three answers: different starts miss, same start and length hit, and same start
// with another length asks the cache to purge the old buffer. A key for address 64 with length 8
// against a cached buffer at 64 with length 16 is such a purge. The casts between node and buffer
// need b_node to be the first member.
int xfslib_buf_compare(xfs_cache_node *node, xfs_cache_key key) {
    xfs_buf *bp = reinterpret_cast<xfs_buf *>(node);
    xfs_buf_key *bkey = static_cast<xfs_buf_key *>(key);
    if (bp->b_start != bkey->blkno) return cache_miss;
    if (bp->b_length == bkey->bblen) return cache_hit;
    // The warning is left out for caches whose flag says that length mismatches are expected.
    if (!(bkey->buftarg->bt_cache->c_flags & xfs_cache_purge_on_mismatch))
        fprintf(stderr,
                "%lx: Badness in key lookup (length)\n"
                "bp=(bno 0x%llx, len %u bytes) key=(bno 0x%llx, len %u bytes)\n",
                (unsigned long)pthread_self(), (unsigned long long)xfs_buf_daddr(bp),
                unsigned(bp->b_length << xfs_bb_shift), (unsigned long long)bkey->blkno,
                unsigned(bkey->bblen << xfs_bb_shift));
    return cache_purge;
}

// Called by the cache on a miss. A key without a map makes a plain one-range buffer; a key with
// one makes a buffer whose data area strings several disk ranges together. The key's map belongs
// to the caller, so it is copied.
xfs_cache_node *xfslib_buf_cache_alloc(xfs_cache_key key) {
    xfs_buf_key *bkey = static_cast<xfs_buf_key *>(key);
    if (!bkey->map) {
        xfs_buf *bp = xfslib_getbufr(bkey->buftarg, size_t(bkey->bblen) << xfs_bb_shift);
        initbuf(bp, bkey->buftarg, bkey->blkno, size_t(bkey->bblen) << xfs_bb_shift, false);
        xfs_buf_ranges_add(bp);
        return &bp->b_node;
    }
    if (bkey->nmaps <= 0) {
        fprintf(stderr, "%s: %s invalid map %p or nmaps %d\n", xfslib_progname,
                "xfslib_getbufr_map", (const void *)bkey->map, bkey->nmaps);
        exit(1);
    }
    // The key is hashed and compared by blkno, so a first range that starts elsewhere would file
    // the buffer under the wrong address.
    if (bkey->map[0].bm_bn != bkey->blkno) {
        fprintf(stderr, "%s: %s map blkno 0x%llx doesn't match key 0x%llx\n", xfslib_progname,
                "xfslib_getbufr_map", (unsigned long long)bkey->map[0].bm_bn,
                (unsigned long long)bkey->blkno);
        exit(1);
    }
    // The data area is matched by the key's length but cleared by the sum of the ranges, so the
    // two must agree. xfslib_buf_lookup_map keeps that by computing the key's length as the same
    // sum.
    xfs_buf *bp = xfslib_getbufr(bkey->buftarg, size_t(bkey->bblen) << xfs_bb_shift);
    free_maps(bp);
    size_t bytes = size_t(bkey->nmaps) * sizeof(xfs_buf_map);
    bp->b_maps = static_cast<xfs_buf_map *>(malloc(bytes));
    if (!bp->b_maps) {
        fprintf(stderr, "%s: %s can't malloc %u bytes: %s\n", xfslib_progname,
                "xfslib_initbuf_map", unsigned(bytes), strerror(errno));
        exit(1);
    }
    uint64_t total = 0;
    for (int i = 0; i < bkey->nmaps; i++) {
        bp->b_maps[i] = bkey->map[i];
        total += bkey->map[i].bm_len;
    }
    bp->b_nmaps = bkey->nmaps;
    initbuf(bp, bkey->buftarg, bkey->map[0].bm_bn, size_t(total) << xfs_bb_shift, true);
    // Set after initbuf, which clears the flags. xfslib_bwrite relies on it to write range by
    // range.
    bp->b_flags |= xbf_multi_range;
    xfs_buf_ranges_add(bp);
    return &bp->b_node;
}

// Writes a dirty buffer that has no error. One with an error is not tried again; its error is
// returned instead, and a clean buffer returns 0.
int xfslib_buf_cache_flush(xfs_cache_node *node) {
    if (!node) return 0;
    xfs_buf *bp = reinterpret_cast<xfs_buf *>(node);
    if (!bp->b_error && (bp->b_flags & xbf_dirty)) return xfslib_bwrite(bp);
    return bp->b_error;
}

void xfslib_buf_cache_release(xfs_cache_node *node) {
    if (!node) return;
    // The range entry goes first, for the same reason as in bulk release.
    xfs_buf_ranges_remove(reinterpret_cast<xfs_buf *>(node));
    xfslib_buf_to_freelist(reinterpret_cast<xfs_buf *>(node));
}

const xfs_cache_ops xfslib_buf_cache_operations = {
    xfslib_buf_hash,          xfslib_buf_cache_alloc, xfslib_buf_cache_flush,
    xfslib_buf_cache_release, xfslib_buf_compare,     xfslib_buf_bulk_release,
};

// ---- lookup ---------------------------------------------------------------

int xfslib_buf_cache_lookup(xfs_buf_key *key, int flags, xfs_buf **bpp) {
    // A key without a map gets a one-entry list here, so both kinds of lookup settle their ranges
    // the same way before the cache is searched.
    xfs_buf_map whole{key->blkno, key->bblen};
    xfs_buf_ranges_settle(key->buftarg, key->map ? key->map : &whole, key->map ? key->nmaps : 1, key);
    xfs_cache_node *node = nullptr;
    xfs_cache_node_get(key->buftarg->bt_cache, key, &node);
    // No node means that the cache could not supply one, which is reported as out of memory.
    if (!node) return -ENOMEM;
    xfs_buf *bp = reinterpret_cast<xfs_buf *>(node);
    if (xfs_buf_locking) {
        if (pthread_mutex_trylock(&bp->b_lock) != 0) {
            if (flags & xbf_trylock) {
                // The lookup has already taken a reference, so a caller that will not wait must
                // give it back before leaving.
                xfs_cache_node_put(key->buftarg->bt_cache, node);
                return -EAGAIN;
            }
            // The holder is this very thread, so waiting would never end. The extra hold is
            // counted instead, and xfslib_buf_release works the count down before it unlocks.
            if (pthread_equal(bp->b_lock_owner, pthread_self())) {
                fprintf(stderr, "Warning: recursive buffer locking at block %lu detected\n",
                        (unsigned long)key->blkno);
                bp->b_lock_depth++;
                *bpp = bp;
                return 0;
            }
            pthread_mutex_lock(&bp->b_lock);
        }
        // Recorded only once the lock is held; the recursion test above reads it.
        bp->b_lock_owner = pthread_self();
    }
    // A lookup lowers the buffer's priority by 8, so a buffer at 15 is set to 7. The recursive
    // return above skips this.
    xfs_cache_node_set_priority(key->buftarg->bt_cache, node,
                                xfs_cache_node_get_priority(node) - 8);
    *bpp = bp;
    return 0;
}

int xfslib_buf_lookup_one(xfs_buftarg *btp, xfs_daddr_t blkno, uint32_t numblks, int flags,
                          xfs_buf **bpp) {
    // Looks up a single range and, on the data device, ties the buffer to its allocation group,
    // which the short btree block checks need.
    xfs_buf_key key{btp, blkno, numblks, nullptr, 0};
    int error = xfslib_buf_cache_lookup(&key, flags, bpp);
    if (error) return error;
    xfs_buf *bp = *bpp;
    xfs_mount *mp = btp->bt_mount;
    // Done once per buffer, as a reference is taken. The sb_agblocks test avoids a division by
    // zero while the superblock is not yet filled in.
    if (!bp->b_group && mp && btp == mp->m_ddev_targp && mp->m_sb.sb_agblocks) {
        // With m_blkbb_log 3 and sb_agblocks 1000, address 16040 is block 2005 and belongs to
        // group 2.
        int64_t agno = (blkno >> mp->m_blkbb_log) / int64_t(mp->m_sb.sb_agblocks);
        // Keeps the cast to 32 bits from turning an out-of-range address into some other, existing
        // group.
        if (agno >= 0 && agno <= 0xFFFFFFFFll)
            bp->b_group = xfs_group_get(mp, uint32_t(agno), xg_type_ag);
    }
    return 0;
}

int xfslib_buf_lookup_map(xfs_buftarg *btp, const xfs_buf_map *map, int nmaps, int flags,
                          xfs_buf **bpp) {
    // A single range takes the simpler path, which also attaches the group; multi-range buffers
    // get none here.
    if (nmaps == 1) return xfslib_buf_lookup_one(btp, map[0].bm_bn, map[0].bm_len, flags, bpp);
    uint64_t total = 0;
    for (int i = 0; i < nmaps; i++) total += map[i].bm_len;
    xfs_buf_key key{btp, nmaps > 0 ? map[0].bm_bn : 0, uint32_t(total), map, nmaps};
    return xfslib_buf_cache_lookup(&key, flags, bpp);
}

int xfslib_buf_get_map(xfs_buftarg *btp, const xfs_buf_map *map, int nmaps, int flags,
                       xfs_buf **bpp) {
    int error = xfslib_buf_lookup_map(btp, map, nmaps, flags, bpp);
    if (error) return error;
    xfs_buf *bp = *bpp;
    // Get is for callers about to fill the buffer themselves, so the old contents no longer count
    // as read. A dirty buffer keeps its flags because it holds changes that are not on disk yet.
    if (!(bp->b_flags & xbf_dirty)) bp->b_flags &= ~(xbf_stale | xbf_uptodate | xbf_unchecked);
    return 0;
}

// ---- reading --------------------------------------------------------------

int xfslib_pread_range(int fd, void *buf, size_t len, int64_t offset) {
    // A read that returns fewer bytes than asked for, as at the end of the device, is -EIO and is
    // not continued.
    ssize_t n = pread(fd, buf, len, offset);
    if (n < 0) {
        // Saved at once, since fprintf may change errno.
        int err = errno;
        fprintf(stderr, "%s: read failed: %s\n", xfslib_progname, strerror(err));
        return -err;
    }
    if (size_t(n) != len) {
        fprintf(stderr, "%s: error - read only %d of %d bytes\n", xfslib_progname, int(n),
                int(len));
        return -EIO;
    }
    return 0;
}

// Follows the same rules for writing: -errno on failure, -EIO on a short write. After either, part
// of the range may have been written.
int xfslib_pwrite_range(int fd, const void *buf, size_t len, int64_t offset) {
    ssize_t n = pwrite(fd, buf, len, offset);
    if (n < 0) {
        int err = errno;
        fprintf(stderr, "%s: pwrite failed: %s\n", xfslib_progname, strerror(err));
        return -err;
    }
    if (size_t(n) != len) {
        fprintf(stderr, "%s: error - pwrite only %d of %d bytes\n", xfslib_progname, int(n),
                int(len));
        return -EIO;
    }
    return 0;
}

int xfslib_readbuf_one(xfs_buftarg *btp, xfs_daddr_t blkno, xfs_buf *bp, uint32_t bblen, int flags) {
    if (is_memory_target(btp)) return 0;
    int error = xfslib_pread_range(btp->bt_fd, bp->b_addr, size_t(bblen) << xfs_bb_shift,
                                   int64_t(blkno) << xfs_bb_shift);
    // Only a read that covers the whole buffer at its own address makes it up to date. After any
    // other read, a cached buffer is still read from disk next time.
    if (!error && bp->b_target == btp && xfs_buf_daddr(bp) == blkno && bp->b_length == bblen)
        bp->b_flags |= xbf_uptodate;
    bp->b_error = error;
    return error;
}

// Fills the data area from each range in turn, packed without gaps: ranges of 8 and 4 units land
// at bytes 0 and 4096.
int xfslib_readbuf_ranges(xfs_buftarg *btp, xfs_buf *bp, int flags) {
    if (is_memory_target(btp)) return 0;
    char *p = static_cast<char *>(bp->b_addr);
    for (int i = 0; i < bp->b_nmaps; i++) {
        size_t len = size_t(bp->b_maps[i].bm_len) << xfs_bb_shift;
        int error = xfslib_pread_range(btp->bt_fd, p, len, int64_t(bp->b_maps[i].bm_bn) << xfs_bb_shift);
        if (error) {
            // Stops at the first failure without setting xbf_uptodate, so a half-filled buffer is
            // not mistaken for a good one.
            bp->b_error = error;
            return error;
        }
        p += len;
    }
    bp->b_flags |= xbf_uptodate;
    return 0;
}

// A buffer that fails verification stays unchecked, so the next read that
// brings ops verifies it again instead of handing over refused data.
static void run_read_verifier(xfs_buf *bp, const xfs_buf_ops *ops) {
    bp->b_ops = ops;
    // The verifier has no return value and reports through b_error, which is why that field is
    // looked at next.
    bp->b_ops->verify_read(bp);
    if (bp->b_error)
        bp->b_flags |= xbf_unchecked;
    else
        bp->b_flags &= ~xbf_unchecked;
}

// Returns a referenced buffer with valid contents, reading from the device only when the cache
// cannot supply them. On failure *bpp is null and nothing is left to release.
int xfslib_buf_read_map(xfs_buftarg *btp, const xfs_buf_map *map, int nmaps, int flags,
                        xfs_buf **bpp, const xfs_buf_ops *ops) {
    *bpp = nullptr;
    xfs_buf *bp;
    int error = nmaps == 1 ? xfslib_buf_lookup_one(btp, map[0].bm_bn, map[0].bm_len, 0, &bp)
                           : xfslib_buf_lookup_map(btp, map, nmaps, 0, &bp);
    if (error) return error;
    // An error from an earlier use would otherwise be taken for the result of this read.
    bp->b_error = 0;
    // A dirty buffer must not be read again, as the disk copy would overwrite its changes.
    if (bp->b_flags & (xbf_uptodate | xbf_dirty)) {
        // This is where a block first read without ops gets its check, when a caller arrives who
        // knows what it should contain.
        if ((bp->b_flags & xbf_unchecked) && ops) run_read_verifier(bp, ops);
    } else {
        error = nmaps == 1 ? xfslib_readbuf_one(btp, map[0].bm_bn, bp, map[0].bm_len, flags)
                           : xfslib_readbuf_ranges(btp, bp, flags);
        if (error) {
            xfslib_buf_release(bp);
            return error;
        }
        // Without ops the contents cannot be judged, so the flag records that a check is still
        // owed.
        if (ops)
            run_read_verifier(bp, ops);
        else
            bp->b_flags |= xbf_unchecked;
    }
    // xbf_salvage hands over a buffer that failed verification, with b_error still set for the
    // caller to see. It does not help with a failed read, which has already returned above.
    if (bp->b_error && !(flags & xbf_salvage)) {
        // Copied first because the release clears b_error.
        error = bp->b_error;
        xfslib_buf_release(bp);
        return error;
    }
    *bpp = bp;
    return 0;
}

// Verifies a buffer the caller already holds. With no ops it only passes on the error already
// there.
int xfslib_readbuf_verify(xfs_buf *bp, const xfs_buf_ops *ops) {
    if (!ops) return bp->b_error;
    run_read_verifier(bp, ops);
    return bp->b_error;
}

// ---- uncached buffers -----------------------------------------------------

int xfslib_buf_get_uncached(xfs_buftarg *btp, uint32_t bblen, int flags, xfs_buf **bpp) {
    // Makes a buffer that no lookup can find, with a null address and a reference count of one,
    // owned by the caller.
    xfs_buf *bp = xfslib_getbufr(btp, size_t(bblen) << xfs_bb_shift);
    initbuf(bp, btp, xfs_buf_daddr_null, size_t(bblen) << xfs_bb_shift, false);
    // An empty hash link is what marks a buffer as uncached; release and hold both test it to
    // decide how to count references.
    list_init(&bp->b_node.cn_hash);
    list_init(&bp->b_node.cn_mru);
    bp->b_node.cn_count = 1;
    *bpp = bp;
    return 0;
}

int xfslib_buf_read_uncached(xfs_buftarg *btp, xfs_daddr_t daddr, uint32_t bblen, int flags,
                             xfs_buf **bpp, const xfs_buf_ops *ops) {
    xfs_buf *bp;
    xfslib_buf_get_uncached(btp, bblen, flags, &bp);
    // initbuf stored the null address in the range, so the real one is put in before the read.
    bp->b_maps[0].bm_bn = daddr;
    int error = xfslib_readbuf_one(btp, daddr, bp, bblen, flags);
    if (!error && ops) {
        run_read_verifier(bp, ops);
        error = bp->b_error;
    }
    // The only reference is dropped, which puts the buffer straight back on the free list.
    if (error) {
        xfslib_buf_release(bp);
        return error;
    }
    *bpp = bp;
    return 0;
}

// ---- writing --------------------------------------------------------------

// Counts a successful write against an armed forced failure; the process
// kills itself when the count runs out, as a crash would.
static void count_forced_write(xfs_buftarg *btp) {
    if (!(btp->bt_flags & xfs_buftarg_inject_write_fail)) return;
    pthread_mutex_lock(&btp->bt_lock);
    // With 2 writes left, the first write brings the count to 1 and the second to 0, which fires.
    // A count already at 0 does not. Testing and decrementing under one lock means that just one
    // thread sees the last step.
    bool fire = btp->bt_writes_left > 0 && --btp->bt_writes_left == 0;
    pthread_mutex_unlock(&btp->bt_lock);
    // SIGKILL cannot be caught, so no exit handler gets to flush the buffers still in memory.
    if (fire) kill(getpid(), SIGKILL);
}

// Runs the mount's hook, then the write verifier, then the write, and only afterwards clears the
// dirty flag. A failure at any step leaves a dirty buffer dirty, so the write can be tried again
// and a later drop is noticed.
int xfslib_bwrite(xfs_buf *bp) {
    // A stale buffer's contents are no longer wanted on disk. Marking it dirty again lifts this.
    if (bp->b_flags & xbf_stale) {
        bp->b_error = -ESTALE;
        return -ESTALE;
    }
    // Comes before the verifier, so whatever the hook changes in the buffer is still verified.
    if (bp->b_mount && bp->b_mount->m_buf_write_hook) bp->b_mount->m_buf_write_hook(bp);
    bp->b_error = 0;
    if (bp->b_ops) {
        bp->b_ops->verify_write(bp);
        // Nothing has been sent to the device yet, so a block refused here leaves the disk copy as
        // it was.
        if (bp->b_error) {
            fprintf(stderr, "%s: write verifier failed on %s bno 0x%llx/0x%x\n", "xfslib_bwrite",
                    bp->b_ops->name, (unsigned long long)xfs_buf_daddr(bp), bp->b_length);
            return bp->b_error;
        }
    }
    xfs_buftarg *btp = bp->b_target;
    if (!is_memory_target(btp)) {
        if (bp->b_flags & xbf_multi_range) {
            char *p = static_cast<char *>(bp->b_addr);
            // Ranges before the failing one have already been written, so an error can leave the
            // block partly new on disk.
            for (int i = 0; i < bp->b_nmaps && !bp->b_error; i++) {
                size_t len = size_t(bp->b_maps[i].bm_len) << xfs_bb_shift;
                bp->b_error = xfslib_pwrite_range(btp->bt_fd, p, len,
                                                  int64_t(bp->b_maps[i].bm_bn) << xfs_bb_shift);
                p += len;
            }
        } else {
            bp->b_error = xfslib_pwrite_range(btp->bt_fd, bp->b_addr, xfs_buf_bytes(bp),
                                              int64_t(xfs_buf_daddr(bp)) << xfs_bb_shift);
        }
        if (bp->b_error) {
            fprintf(stderr, "%s: write failed on %s bno 0x%llx/0x%x, err=%d\n", "xfslib_bwrite",
                    bp->b_ops ? bp->b_ops->name : "(unknown)",
                    (unsigned long long)xfs_buf_daddr(bp), bp->b_length, -bp->b_error);
            return bp->b_error;
        }
    }
    // Memory targets get here without any I/O. The contents now count as checked, whether or not
    // there were ops.
    bp->b_flags &= ~(xbf_dirty | xbf_unchecked);
    bp->b_flags |= xbf_uptodate;
    count_forced_write(btp);
    return bp->b_error;
}

// ---- release and state ----------------------------------------------------

void xfslib_buf_release(xfs_buf *bp) {
    // Callers that need the error must copy it before releasing.
    bp->b_error = 0;
    if (xfs_buf_locking) {
        // A nested hold only lowers the count; the lock stays with the outer one.
        if (bp->b_lock_depth) {
            bp->b_lock_depth--;
        } else {
            // Cleared while the lock is still held. Done afterwards, it could wipe out the next
            // holder's id.
            bp->b_lock_owner = 0;
            pthread_mutex_unlock(&bp->b_lock);
        }
    }
    // For a cached buffer only the reference is given back, and the cache keeps it for later
    // lookups, dirty or not. The unlock comes first because the buffer may be recycled once the
    // reference is gone.
    if (!list_empty(&bp->b_node.cn_hash)) {
        xfs_cache_node_put(bp->b_target->bt_cache, &bp->b_node);
        return;
    }
    // No cache flush will find an uncached buffer, so the last release has to write it. The result
    // is not returned; a failed write leaves the dirty flag set, and the free list records it on
    // the target as lost.
    if (--bp->b_node.cn_count == 0) {
        if (bp->b_flags & xbf_dirty) xfslib_bwrite(bp);
        xfslib_buf_to_freelist(bp);
    }
}

// Marks the contents as newer than the disk. Up to date is set as well so that a read does not
// fetch the old block over them, and stale is cleared so that xfslib_bwrite accepts the buffer.
void xfslib_buf_mark_dirty(xfs_buf *bp) {
    bp->b_error = 0;
    bp->b_flags &= ~xbf_stale;
    bp->b_flags |= xbf_dirty | xbf_uptodate;
}

// Being stale makes xfslib_bwrite refuse the buffer with -ESTALE, which keeps the bad contents off
// the disk until someone marks it dirty again.
void xfslib_buf_mark_corrupt(xfs_buf *bp, xfs_failaddr_t fa) {
    xfs_buf_corruption_error(bp, fa);
    bp->b_flags |= xbf_stale;
}

void xfslib_buf_lock(xfs_buf *bp) {
    if (xfs_buf_locking) pthread_mutex_lock(&bp->b_lock);
}

void xfslib_buf_unlock(xfs_buf *bp) {
    if (xfs_buf_locking) pthread_mutex_unlock(&bp->b_lock);
}

void xfslib_buf_set_priority(xfs_buf *bp, int priority) {
    xfs_cache_node_set_priority(bp->b_target->bt_cache, &bp->b_node, priority);
}

int xfslib_buf_get_priority(xfs_buf *bp) { return xfs_cache_node_get_priority(&bp->b_node); }

// Verifiers call this to fail a buffer: b_error is how the result gets back to run_read_verifier
// and xfslib_bwrite. With a null fa the message gives the caller's address instead.
void xfs_buf_verifier_error(xfs_buf *bp, int error, xfs_failaddr_t fa) {
    bp->b_error = error;
    xfs_message(xfs_msg_alert, "Metadata %s detected at %p, %s block 0x%llx/0x%x",
                error == -EFSBADCRC ? "CRC error" : "corruption",
                fa ? fa : __builtin_return_address(0), bp->b_ops ? bp->b_ops->name : "(unknown)",
                (unsigned long long)xfs_buf_daddr(bp), unsigned(bp->b_length << xfs_bb_shift));
}

// Only logs, unlike xfs_buf_verifier_error; b_error and the flags are left to the caller.
void xfs_buf_corruption_error(xfs_buf *bp, xfs_failaddr_t fa) {
    xfs_message(xfs_msg_alert, "Metadata corruption detected at %p, %s block 0x%llx", fa,
                bp->b_ops ? bp->b_ops->name : "(unknown)", (unsigned long long)xfs_buf_daddr(bp));
}

// Compares the magic exactly as it lies on disk with the ops entry for this format, index 1 with
// CRCs and 0 without. A buffer without ops or mount has nothing to compare with and fails.
bool xfs_verify_magic(const xfs_buf *bp, uint32_t dmagic) {
    if (!bp->b_ops || !bp->b_mount) return false;
    int idx = xfs_has_crc(bp->b_mount) ? 1 : 0;
    // A zero entry means that this block type has no magic in that format. Without the first test
    // a zeroed block would match it.
    return bp->b_ops->magic[idx] != 0 && bp->b_ops->magic[idx] == dmagic;
}

bool xfs_verify_magic16(const xfs_buf *bp, uint16_t dmagic) {
    if (!bp->b_ops || !bp->b_mount) return false;
    int idx = xfs_has_crc(bp->b_mount) ? 1 : 0;
    return bp->b_ops->magic16[idx] != 0 && bp->b_ops->magic16[idx] == dmagic;
}

bool xfs_buf_magic_is(const xfs_buf *bp, uint32_t magic) {
    // Puts the constant through xfs_magic32 first, since xfs_verify_magic compares values as they
    // are on disk.
    return xfs_verify_magic(bp, xfs_magic32(magic));
}

bool xfs_buf_magic16_is(const xfs_buf *bp, uint16_t magic) {
    return xfs_verify_magic16(bp, xfs_magic16(magic));
}

// ---- lists, caches and devices --------------------------------------------

int xfslib_buf_list_submit(list_head *list) {
    // Writes and releases each buffer on the list, carrying on after a failure so that one bad
    // block does not hold back the rest. Results of -EIO, 0 and -ENOSPC return -EIO, the first
    // error.
    int first = 0;
    while (!list_empty(list)) {
        xfs_buf *bp = xfs_container_of(list->next, xfs_buf, b_list);
        // Unlinked before the release, after which the buffer may belong to someone else.
        list_del_init(&bp->b_list);
        int error = xfslib_bwrite(bp);
        if (error && !first) first = error;
        xfslib_buf_release(bp);
    }
    return first;
}

// Drops the list's references without submitting the buffers. Their flags stay as they are, so a
// dirty cached buffer is still written by a later flush.
void xfslib_buf_list_cancel(list_head *list) {
    while (!list_empty(list)) {
        xfs_buf *bp = xfs_container_of(list->next, xfs_buf, b_list);
        list_del_init(&bp->b_list);
        xfslib_buf_release(bp);
    }
}

void xfslib_buf_caches_flush(xfs_mount *mp) {
    if (!mp) return;
    // Any of the three devices may be absent, so each target and its cache are tested.
    xfs_buftarg *targets[] = {mp->m_ddev_targp, mp->m_logdev_targp, mp->m_rtdev_targp};
    for (xfs_buftarg *t : targets)
        if (t && t->bt_cache) xfs_cache_flush(t->bt_cache);
}

void xfslib_buf_caches_purge(xfs_mount *mp) {
    if (!mp) return;
    xfs_buftarg *targets[] = {mp->m_ddev_targp, mp->m_logdev_targp, mp->m_rtdev_targp};
    for (xfs_buftarg *t : targets)
        if (t && t->bt_cache) xfs_cache_purge(t->bt_cache);
}

// One overflowed cache among the three is enough for true.
bool xfslib_buf_caches_overflowed(xfs_mount *mp) {
    if (!mp) return false;
    xfs_buftarg *targets[] = {mp->m_ddev_targp, mp->m_logdev_targp, mp->m_rtdev_targp};
    for (xfs_buftarg *t : targets)
        if (t && t->bt_cache && xfs_cache_overflowed(t->bt_cache)) return true;
    return false;
}

// A target with no device behind it has nothing to flush and counts as success.
int xfslib_buftarg_flush_device(xfs_buftarg *btp) {
    if (!btp || btp->bt_dev == 0 || btp->bt_fd < 0) return 0;
    // Falls back to -EIO when errno is 0, so that a failed flush is not returned as success.
    if (device_flush(btp->bt_fd, btp->bt_dev) != 0) return errno ? -errno : -EIO;
    return 0;
}

int xfslib_device_zero(xfs_buftarg *btp, xfs_daddr_t start, uint64_t len) {
    if (is_memory_target(btp)) return -EOPNOTSUPP;
    // No cached copy may outlive the zeroes: one written back later would
    // put old bytes over them, one read later would return old bytes.
    for (uint64_t at = 0; at < len; at += 0x80000000u) {
        // A range length is 32 bits wide, so a long stretch is settled in slices of at most
        // 0x80000000 units. A len of 0x80000001 gives one full slice and one of length 1.
        xfs_buf_map range{start + xfs_daddr_t(at), uint32_t(len - at < 0x80000000u ? len - at : 0x80000000u)};
        xfs_buf_ranges_settle(btp, &range, 1, nullptr);
    }
    int64_t offset = int64_t(start) << xfs_bb_shift;
    int64_t end = int64_t(start + xfs_daddr_t(len)) << xfs_bb_shift;
    // Lets the kernel zero the range in one call, which counts as a single write. If it fails for
    // any reason, such as a device without support, zeroes are written by hand below.
    if (fallocate(btp->bt_fd, FALLOC_FL_ZERO_RANGE, offset, end - offset) == 0) {
        count_forced_write(btp);
        return 0;
    }
    // Chunk in 64 bits: a 32-bit byte count wraps for multiples of 4 GiB.
    uint64_t bytes = len << xfs_bb_shift;
    // One buffer of at most 262144 bytes is written over and over; a shorter stretch gets a
    // smaller one, and an empty stretch ends here with success.
    size_t chunk = bytes < 262144 ? size_t(bytes) : 262144;
    if (chunk == 0) return 0;
    void *zeroes;
    if (posix_memalign(&zeroes, xfslib_device_alignment(), chunk) != 0) {
        fprintf(stderr, "%s: %s can't memalign %d bytes: %s\n", xfslib_progname,
                "xfslib_device_zero", int(chunk), strerror(errno));
        return -ENOMEM;
    }
    memset(zeroes, 0, chunk);
    // A device that refuses the zeroes is an error for the caller, who may
    // be about to write records that rely on them.
    int error = 0;
    if (lseek(btp->bt_fd, offset, SEEK_SET) < 0) {
        error = -errno;
        fprintf(stderr, "%s: %s seek to offset %llu failed: %s\n", xfslib_progname,
                "xfslib_device_zero", (unsigned long long)offset, strerror(-error));
    }
    int64_t left = end - offset;
    while (!error && left > 0) {
        // The last write is cut to what remains: 614400 bytes go out as 262144, 262144 and 90112.
        size_t n = left < int64_t(chunk) ? size_t(left) : chunk;
        ssize_t w = write(btp->bt_fd, zeroes, n);
        if (w < 0) {
            error = -errno;
            fprintf(stderr, "%s: %s write failed: %s\n", xfslib_progname, "xfslib_device_zero",
                    strerror(-error));
        } else if (w == 0) {
            // Treated as an error because a write that moves nothing would keep this loop running
            // for ever.
            error = -EIO;
            fprintf(stderr, "%s: %s not progressing?\n", xfslib_progname, "xfslib_device_zero");
        } else {
            // A short write is fine here: the loop goes on from the file position where it
            // stopped.
            left -= w;
            count_forced_write(btp);
        }
    }
    free(zeroes);
    return error;
}

// ---- superblock buffers -------------------------------------------------------

// One more reference on a buffer the caller already holds (the delayed-write
// lists release their own reference when they are written or cancelled).
void xfslib_buf_hold(xfs_buf *bp) {
    if (list_empty(&bp->b_node.cn_hash)) {  // uncached: no cache lock
        bp->b_node.cn_count++;
        return;
    }
    // A cached buffer's count is also changed by the cache, possibly in other threads, so it is
    // raised under the node's mutex.
    pthread_mutex_lock(&bp->b_node.cn_mutex);
    bp->b_node.cn_count++;
    pthread_mutex_unlock(&bp->b_node.cn_mutex);
}

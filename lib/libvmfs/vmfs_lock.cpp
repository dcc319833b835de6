// Metadata locks: the lock fields of the 512-byte metadata header that opens
// every bitmap entry and inode. A host takes an object's lock, naming its
// heartbeat slot, before it changes the object, and clears it afterwards.
// The read and rewrite of a lock run under the device's reservation; a lock
// whose holder's heartbeat is gone is taken over, one held by a live host is
// refused. A lock this host holds already is held once more, so that a
// change can lock everything it will rewrite (a lock set) before its first
// write, and the calls it makes then find those locks theirs.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "vmfs.h"

int vmfs_reserve_device(const vmfs_device_ops *dev, uint64_t pos) {
    if (!dev->reserve || dev->reserve(dev, pos) == 0) return 0;
    fprintf(stderr, "VMFS: unable to reserve volume.\n");
    return -1;
}

void vmfs_release_device(const vmfs_device_ops *dev, uint64_t pos) {
    if (dev->release) dev->release(dev, pos);
}

// Reads len bytes at pos under the reservation (already taken) and parses
// the header; the header must name the position it was read from, since
// the unlock writes where the header says.
static int read_header(vmfs_filesystem *fs, uint64_t pos, uint8_t *buf, size_t len, vmfs_metadata_header *mdh) {
    if (fs->dev->read(fs->dev, pos, buf, len) != ssize_t(len)) {
        fprintf(stderr, "VMFS: unable to read metadata.\n");
        return -1;
    }
    vmfs_parse_metadata_header(mdh, buf);
    if (mdh->pos != pos) {
        fprintf(stderr, "VMFS: metadata at 0x%llx names position 0x%llx\n", (unsigned long long)pos,
                (unsigned long long)mdh->pos);
        return -1;
    }
    return 0;
}

// Clears the lock in the header and writes it, without the reservation:
// the lock is this host's, nobody else writes the object meanwhile.
static int unlock_header(vmfs_filesystem *fs, vmfs_metadata_header *mdh) {
    mdh->hb_lock = 0;
    memset(mdh->hb_uuid, 0, 16);
    int r = -1;
    uint8_t *buf = static_cast<uint8_t *>(vmfs_alloc_aligned_buffer(vmfs_mdh_bytes));
    if (buf) {
        vmfs_build_metadata_header(mdh, buf);
        if (fs->dev->write && fs->dev->write(fs->dev, mdh->pos, buf, vmfs_mdh_bytes) == ssize_t(vmfs_mdh_bytes))
            r = 0;
        vmfs_free_aligned_buffer(buf);
    }
    if (r != 0) fprintf(stderr, "VMFS: unable to write metadata header.\n");
    return r;
}

static bool same_lock(const vmfs_metadata_header *a, const vmfs_metadata_header *b) {
    return a->hb_lock == b->hb_lock && a->obj_seq == b->obj_seq && a->hb_pos == b->hb_pos &&
           a->hb_seq == b->hb_seq && memcmp(a->hb_uuid, b->hb_uuid, 16) == 0;
}

// --- the locks this filesystem holds ----------------------------------------------

// The first held lock at or after pos.
static uint32_t held_index(const vmfs_filesystem *fs, uint64_t pos) {
    uint32_t lo = 0, hi = fs->held_count;
    while (lo < hi) {
        uint32_t mid = lo + (hi - lo) / 2;
        if (fs->held_locks[mid].pos < pos)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo;
}

static vmfs_held_lock *find_held(vmfs_filesystem *fs, uint64_t pos) {
    uint32_t i = held_index(fs, pos);
    return i < fs->held_count && fs->held_locks[i].pos == pos ? &fs->held_locks[i] : nullptr;
}

static bool note_held(vmfs_filesystem *fs, uint64_t pos) {
    if (fs->held_count == fs->held_cap) {
        uint32_t cap = fs->held_cap ? 2 * fs->held_cap : 16;
        void *grown = realloc(fs->held_locks, size_t(cap) * sizeof(vmfs_held_lock));
        if (!grown) return false;
        fs->held_locks = static_cast<vmfs_held_lock *>(grown);
        fs->held_cap = cap;
    }
    uint32_t i = held_index(fs, pos);
    memmove(fs->held_locks + i + 1, fs->held_locks + i, size_t(fs->held_count - i) * sizeof(vmfs_held_lock));
    fs->held_locks[i] = {pos, 1};
    fs->held_count++;
    return true;
}

static void forget_held(vmfs_filesystem *fs, uint64_t pos) {
    uint32_t i = held_index(fs, pos);
    if (i >= fs->held_count || fs->held_locks[i].pos != pos) return;
    memmove(fs->held_locks + i, fs->held_locks + i + 1, size_t(fs->held_count - i - 1) * sizeof(vmfs_held_lock));
    fs->held_count--;
}

// One attempt under the reservation. `broken` is the held lock found before
// whose holder was since judged gone: that very lock may be taken over.
// Returns 0 locked, 1 held by someone (the header is in *mdh), -1 failure.
// The slot the lock names is read under the heartbeat mutex, which also
// keeps the renewal thread's reservation apart from this one.
static int try_lock(vmfs_filesystem *fs, uint64_t pos, uint8_t *buf, size_t len, vmfs_metadata_header *mdh,
                    const vmfs_metadata_header *broken) {
    pthread_mutex_lock(&fs->hb_mutex);
    int r = vmfs_reserve_device(fs->dev, pos);
    if (r == 0) {
        r = read_header(fs, pos, buf, len, mdh);
        if (r == 0 && mdh->hb_lock != 0 && !(broken && same_lock(mdh, broken))) r = 1;
        if (r == 0) {
            mdh->obj_seq++;
            mdh->hb_lock = 1;
            mdh->hb_pos = fs->hb.pos;
            mdh->hb_seq = fs->hb_seq;
            memcpy(mdh->hb_uuid, fs->hb.uuid, 16);
            vmfs_build_metadata_header(mdh, buf);
            if (!fs->dev->write || fs->dev->write(fs->dev, pos, buf, vmfs_mdh_bytes) != ssize_t(vmfs_mdh_bytes)) {
                fprintf(stderr, "VMFS: unable to write metadata header.\n");
                r = -1;
            }
        }
        vmfs_release_device(fs->dev, pos);
    }
    pthread_mutex_unlock(&fs->hb_mutex);
    return r;
}

// A lock held already: the object is this host's until the last unlock, so
// it is read again without the reservation; its header must still name
// this host's lock.
static int lock_again(vmfs_filesystem *fs, vmfs_held_lock *h, uint8_t *buf, size_t len, vmfs_metadata_header *mdh) {
    if (vmfs_hold_heartbeat(fs) != 0) return -1;
    uint8_t *tmp = static_cast<uint8_t *>(vmfs_alloc_aligned_buffer(len));
    int r = tmp ? read_header(fs, h->pos, tmp, len, mdh) : -1;
    uint8_t host[16];
    vmfs_copy_host_uuid(host);
    if (r == 0 && (mdh->hb_lock != 1 || memcmp(mdh->hb_uuid, host, 16) != 0)) {
        fprintf(stderr, "VMFS: the lock at 0x%llx is no longer held\n", (unsigned long long)h->pos);
        r = -1;
    }
    if (r == 0) {
        memcpy(buf, tmp, len);
        h->depth++;
    } else {
        vmfs_drop_heartbeat(fs);
    }
    vmfs_free_aligned_buffer(tmp);
    return r;
}

int vmfs_lock_metadata(vmfs_filesystem *fs, uint64_t pos, uint8_t *buf, size_t len, vmfs_metadata_header *mdh) {
    if (len < vmfs_mdh_bytes) return -1;
    if (vmfs_held_lock *h = find_held(fs, pos)) return lock_again(fs, h, buf, len, mdh);
    if (vmfs_hold_heartbeat(fs) != 0) return -1;
    uint8_t *tmp = static_cast<uint8_t *>(vmfs_alloc_aligned_buffer(len));
    if (!tmp) {
        vmfs_drop_heartbeat(fs);
        return -1;
    }
    int r = try_lock(fs, pos, tmp, len, mdh, nullptr);
    if (r == 1) {
        // Judged outside the reservation: watching a heartbeat takes a lease.
        vmfs_metadata_header held = *mdh;
        if (vmfs_heartbeat_holder_state(fs, held.hb_pos, held.hb_seq, held.hb_uuid) == 0)
            r = try_lock(fs, pos, tmp, len, mdh, &held);
    }
    if (r == 0 && !note_held(fs, pos)) {
        vmfs_metadata_header taken = *mdh;
        unlock_header(fs, &taken);
        r = -1;
    }
    if (r == 0) {
        memcpy(buf, tmp, len);
    } else {
        vmfs_drop_heartbeat(fs);
        r = -1;
    }
    vmfs_free_aligned_buffer(tmp);
    return r;
}

int vmfs_unlock_metadata(vmfs_filesystem *fs, vmfs_metadata_header *mdh) {
    vmfs_held_lock *h = find_held(fs, mdh->pos);
    if (h && h->depth > 1) {
        h->depth--;
        return vmfs_drop_heartbeat(fs);
    }
    if (h) forget_held(fs, mdh->pos);
    int r = unlock_header(fs, mdh);
    // The hold is dropped either way, so that a failed unlock leaves no hold
    // behind; the close frees the slot, which also frees the lock for others.
    int d = vmfs_drop_heartbeat(fs);
    return r != 0 ? -1 : d;
}

// --- lock sets ------------------------------------------------------------------------

int vmfs_lock_set_add(vmfs_filesystem *fs, vmfs_lock_set *set, uint32_t id) {
    uint64_t lv;
    int r = vmfs_block_entry_pos(fs, id, &lv) == 0 ? 0 : -5;
    if (r == 0 && set->count == set->cap) {
        uint32_t cap = set->cap ? 2 * set->cap : 16;
        void *grown = realloc(set->pos, size_t(cap) * sizeof(uint64_t));
        if (grown) {
            set->pos = static_cast<uint64_t *>(grown);
            set->cap = cap;
        } else {
            r = -12;
        }
    }
    if (r == 0)
        set->pos[set->count++] = lv;
    else if (set->error == 0)
        set->error = r;
    return r;
}

static int compare_pos(const void *a, const void *b) {
    uint64_t x = *static_cast<const uint64_t *>(a), y = *static_cast<const uint64_t *>(b);
    return x < y ? -1 : x > y;
}

static void unlock_taken(vmfs_filesystem *fs, vmfs_lock_set *set, int *result) {
    while (set->taken > 0) {
        set->taken--;
        if (vmfs_unlock_metadata(fs, &set->mdh[set->taken]) != 0 && result) *result = -5;
    }
}

int vmfs_lock_set_take(vmfs_filesystem *fs, vmfs_lock_set *set) {
    if (set->error) return set->error;
    if (set->count == 0 || set->taken) return 0;
    qsort(set->pos, set->count, sizeof(uint64_t), compare_pos);
    uint32_t unique = 1;
    for (uint32_t i = 1; i < set->count; i++)
        if (set->pos[i] != set->pos[unique - 1]) set->pos[unique++] = set->pos[i];
    set->count = unique;
    set->mdh = static_cast<vmfs_metadata_header *>(calloc(set->count, sizeof(vmfs_metadata_header)));
    if (!set->mdh) return -12;
    uint8_t buf[vmfs_bme_bytes];
    for (uint32_t i = 0; i < set->count; i++) {
        if (vmfs_lock_metadata(fs, set->pos[i], buf, sizeof buf, &set->mdh[i]) != 0) {
            unlock_taken(fs, set, nullptr);
            return -16;
        }
        set->taken++;
    }
    return 0;
}

int vmfs_lock_set_drop(vmfs_filesystem *fs, vmfs_lock_set *set) {
    int r = 0;
    unlock_taken(fs, set, &r);
    free(set->pos);
    free(set->mdh);
    *set = vmfs_lock_set{};
    return r;
}

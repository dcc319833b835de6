// Heartbeat slots: 2048 slots of 512 bytes at logical positions 3-4 MiB. A
// host that changes shared metadata first holds a slot that names it (magic
// active, its UUID, its uptime); metadata locks name that slot. Each
// read-check-write of a slot runs under the device's reservation when it
// has one. Only read-write opens come here.
//
// Another host judges a slot by watching it for a lease: one whose uptime
// did not move is the slot of a host that is gone, and the slot and the
// locks naming it are taken over. So a slot is renewed as time passes, not
// only when its host changes something: a host may keep the volume open,
// and hold locks, while it does nothing for far longer than a lease. The
// library has no thread of its own to borrow, and a timer signal would
// reach into its caller's signal handling and interrupt its calls, so the
// first claim starts a small thread that renews the slot a few times per
// lease until the close; each hold also renews a slot that is due, so
// that a thread held up by a loaded machine does not leave a slot to age
// while it is in use. The thread and the calls share one mutex over the
// slot record and the device's reservation (a reservation belongs to the
// host, not to a thread, so one thread's release would end the other's).
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "vmfs.h"
#include "vmfs_endian.h"

void vmfs_parse_heartbeat(vmfs_heartbeat *hb, const uint8_t *buf) {
    hb->magic = vmfs_le32(buf + vmfs_heartbeat_off_magic);
    hb->pos = vmfs_le64(buf + vmfs_heartbeat_off_pos);
    hb->seq = vmfs_le64(buf + vmfs_heartbeat_off_seq);
    hb->uptime = vmfs_le64(buf + vmfs_heartbeat_off_uptime);
    memcpy(hb->uuid, buf + vmfs_heartbeat_off_uuid, 16);
    hb->kept = vmfs_le32(buf + vmfs_heartbeat_off_kept);
}

// Writes the fields over the slot's bytes; the unused rest of the slot keeps
// whatever the caller's buffer holds.
void vmfs_build_heartbeat(const vmfs_heartbeat *hb, uint8_t *buf) {
    vmfs_put_le32(buf + vmfs_heartbeat_off_magic, hb->magic);
    vmfs_put_le64(buf + vmfs_heartbeat_off_pos, hb->pos);
    vmfs_put_le64(buf + vmfs_heartbeat_off_seq, hb->seq);
    vmfs_put_le64(buf + vmfs_heartbeat_off_uptime, hb->uptime);
    memcpy(buf + vmfs_heartbeat_off_uuid, hb->uuid, 16);
    vmfs_put_le32(buf + vmfs_heartbeat_off_kept, hb->kept);
}

void vmfs_print_heartbeat(const vmfs_heartbeat *hb) {
    char text[37];
    printf("Heartbeat ID 0x%lx:\n", (unsigned long)hb->pos);
    printf("  - Magic    : 0x%8.8x\n", hb->magic);
    printf("  - Sequence : 0x%8.8lx\n", (unsigned long)hb->seq);
    printf("  - Uptime   : 0x%8.8lx\n", (unsigned long)hb->uptime);
    printf("  - UUID     : %s\n", vmfs_format_uuid(hb->uuid, text));
    printf("\n");
}

static uint64_t slot_pos(uint32_t slot) { return vmfs_heartbeat_pos + uint64_t(slot) * vmfs_heartbeat_bytes; }

// A position read from a lock or a slot is used only when it names a slot.
static bool is_slot_pos(uint64_t pos) {
    return pos >= vmfs_heartbeat_pos && pos < vmfs_heartbeat_pos + vmfs_heartbeat_area_bytes &&
           (pos - vmfs_heartbeat_pos) % vmfs_heartbeat_bytes == 0;
}

static bool is_host_uuid(const uint8_t *uuid) {
    uint8_t host[16];
    vmfs_copy_host_uuid(host);
    return memcmp(uuid, host, 16) == 0;
}

// Reads `slots` slots from `first` into an aligned buffer the caller frees.
static uint8_t *read_slots(const vmfs_device_ops *dev, uint32_t first, uint32_t slots) {
    size_t len = size_t(slots) * vmfs_heartbeat_bytes;
    uint8_t *buf = static_cast<uint8_t *>(vmfs_alloc_aligned_buffer(len));
    if (!buf) return nullptr;
    if (dev->read(dev, slot_pos(first), buf, len) != ssize_t(len)) {
        fprintf(stderr, "VMFS: unable to read heartbeat info.\n");
        vmfs_free_aligned_buffer(buf);
        return nullptr;
    }
    return buf;
}

int vmfs_show_active_heartbeats(vmfs_filesystem *fs) {
    uint8_t *area = read_slots(fs->dev, 0, vmfs_heartbeat_slots);
    if (!area) return -1;
    int count = 0;
    for (uint32_t k = 0; k < vmfs_heartbeat_slots; k++) {
        vmfs_heartbeat hb;
        vmfs_parse_heartbeat(&hb, area + size_t(k) * vmfs_heartbeat_bytes);
        if (hb.magic == vmfs_heartbeat_magic_active) {
            vmfs_print_heartbeat(&hb);
            count++;
        } else if (hb.magic != vmfs_heartbeat_magic_free) {
            fprintf(stderr, "VMFS: invalid heartbeat info.\n");
            break;
        }
    }
    vmfs_free_aligned_buffer(area);
    return count;
}

static bool same_beat(const vmfs_heartbeat *a, const vmfs_heartbeat *b) {
    return a->magic == b->magic && a->seq == b->seq && a->uptime == b->uptime && memcmp(a->uuid, b->uuid, 16) == 0;
}

// Takes slot k into *hb. A slot is taken when it is not active, when it is
// this host's own (a slot kept active between holds), or when it still is
// exactly the `stale` picture of a gone host's slot.
static int claim_slot(vmfs_filesystem *fs, uint32_t k, vmfs_heartbeat *hb, const vmfs_heartbeat *stale) {
    if (k >= vmfs_heartbeat_slots) return -1;
    const vmfs_device_ops *dev = fs->dev;
    uint64_t pos = slot_pos(k);
    uint8_t *buf = static_cast<uint8_t *>(vmfs_alloc_aligned_buffer(vmfs_heartbeat_bytes));
    if (!buf) return -1;
    pthread_mutex_lock(&fs->hb_mutex);
    if (vmfs_reserve_device(dev, pos) != 0) {
        pthread_mutex_unlock(&fs->hb_mutex);
        vmfs_free_aligned_buffer(buf);
        return -1;
    }
    int r = -1;
    if (dev->read(dev, pos, buf, vmfs_heartbeat_bytes) != ssize_t(vmfs_heartbeat_bytes)) {
        fprintf(stderr, "VMFS: unable to read heartbeat info.\n");
    } else {
        vmfs_parse_heartbeat(hb, buf);
        bool takeable = hb->magic != vmfs_heartbeat_magic_active || is_host_uuid(hb->uuid) ||
                        (stale && same_beat(hb, stale));
        if (takeable) {
            hb->magic = vmfs_heartbeat_magic_active;
            hb->pos = pos;  // the slot's own field may be anything on a fresh volume
            hb->seq++;
            hb->uptime = vmfs_read_host_uptime();
            vmfs_copy_host_uuid(hb->uuid);
            vmfs_build_heartbeat(hb, buf);
            if (!dev->write || dev->write(dev, pos, buf, vmfs_heartbeat_bytes) != ssize_t(vmfs_heartbeat_bytes)) {
                fprintf(stderr, "VMFS: unable to write heartbeat info.\n");
                hb->magic = vmfs_heartbeat_magic_free;
            } else {
                r = 0;
            }
        }
    }
    vmfs_release_device(dev, pos);
    pthread_mutex_unlock(&fs->hb_mutex);
    vmfs_free_aligned_buffer(buf);
    return r;
}

int vmfs_claim_heartbeat_slot(vmfs_filesystem *fs, uint32_t slot, vmfs_heartbeat *hb) {
    return claim_slot(fs, slot, hb, nullptr);
}

// Reads the slot the record names and, when it still is the record's own
// slot (active, same sequence and UUID), rewrites it: freed, or with the
// uptime renewed (the only field a renewal changes in the record). 0, 1
// when another host has taken the slot over, -1 when it cannot be read or
// written.
static int rewrite_own_slot(const vmfs_device_ops *dev, vmfs_heartbeat *hb, bool free_it) {
    if (hb->magic != vmfs_heartbeat_magic_active || !is_slot_pos(hb->pos) || !dev->write) return -1;
    uint8_t *buf = static_cast<uint8_t *>(vmfs_alloc_aligned_buffer(vmfs_heartbeat_bytes));
    if (!buf) return -1;
    if (vmfs_reserve_device(dev, hb->pos) != 0) {
        vmfs_free_aligned_buffer(buf);
        return -1;
    }
    int r = -1;
    vmfs_heartbeat disk;
    if (dev->read(dev, hb->pos, buf, vmfs_heartbeat_bytes) == ssize_t(vmfs_heartbeat_bytes)) {
        vmfs_parse_heartbeat(&disk, buf);
        // A slot that another host has taken over is no longer ours to write.
        if (disk.magic != vmfs_heartbeat_magic_active || disk.seq != hb->seq || memcmp(disk.uuid, hb->uuid, 16) != 0) {
            r = 1;
        } else {
            vmfs_heartbeat next = *hb;
            if (free_it) {
                next.seq++;
                next.magic = vmfs_heartbeat_magic_free;
                memset(next.uuid, 0, 16);
            } else {
                next.uptime = vmfs_read_host_uptime();
            }
            vmfs_build_heartbeat(&next, buf);
            if (dev->write(dev, hb->pos, buf, vmfs_heartbeat_bytes) == ssize_t(vmfs_heartbeat_bytes)) {
                if (free_it)
                    *hb = next;
                else
                    hb->uptime = next.uptime;
                r = 0;
            }
        }
    }
    vmfs_release_device(dev, hb->pos);
    vmfs_free_aligned_buffer(buf);
    return r;
}

int vmfs_free_heartbeat_slot(vmfs_filesystem *fs, vmfs_heartbeat *hb) {
    pthread_mutex_lock(&fs->hb_mutex);
    int r = hb->magic == vmfs_heartbeat_magic_active ? rewrite_own_slot(fs->dev, hb, true) : -1;
    // Written or taken over by another host: either way it is ours no more.
    hb->magic = vmfs_heartbeat_magic_free;
    pthread_mutex_unlock(&fs->hb_mutex);
    return r == 0 ? 0 : -1;
}

int vmfs_refresh_heartbeat(const vmfs_device_ops *dev, vmfs_heartbeat *hb) {
    if (hb->magic != vmfs_heartbeat_magic_active) return -1;
    return rewrite_own_slot(dev, hb, false) == 0 ? 0 : -1;
}

// --- renewal as time passes ---------------------------------------------------------

// A few renewals fit in every lease, so that a renewal late by a loaded
// machine's delay still lands within the lease of whoever watches.
static uint64_t renew_interval(const vmfs_filesystem *fs) {
    uint64_t quarter = fs->hb_lease_us / 4;
    if (quarter < 1000) quarter = 1000;
    return quarter < vmfs_heartbeat_renew_us ? quarter : vmfs_heartbeat_renew_us;
}

// With the mutex held. A slot another host took over is ours no more: the
// next hold claims another one.
static int renew_locked(vmfs_filesystem *fs) {
    int r = rewrite_own_slot(fs->dev, &fs->hb, false);
    if (r == 1) fs->hb.magic = vmfs_heartbeat_magic_free;
    if (r != 0) return -1;
    fs->hb_expire = vmfs_read_host_uptime() + renew_interval(fs);
    return 0;
}

int vmfs_renew_heartbeat(vmfs_filesystem *fs) {
    pthread_mutex_lock(&fs->hb_mutex);
    int r = fs->hb.magic == vmfs_heartbeat_magic_active ? renew_locked(fs) : -1;
    pthread_mutex_unlock(&fs->hb_mutex);
    return r;
}

// 0 when the slot is ours and renewed within the interval (renewed now if
// it was due), -1 when it is not ours or cannot be renewed.
static int renew_if_due(vmfs_filesystem *fs) {
    pthread_mutex_lock(&fs->hb_mutex);
    int r = -1;
    if (fs->hb.magic == vmfs_heartbeat_magic_active)
        r = vmfs_read_host_uptime() < fs->hb_expire ? 0 : renew_locked(fs);
    pthread_mutex_unlock(&fs->hb_mutex);
    return r;
}

static void *renewal_loop(void *arg) {
    vmfs_filesystem *fs = static_cast<vmfs_filesystem *>(arg);
    pthread_mutex_lock(&fs->hb_mutex);
    while (!fs->hb_stop) {
        uint64_t interval = renew_interval(fs), now = vmfs_read_host_uptime();
        uint64_t wait = fs->hb_expire > now ? fs->hb_expire - now : 0;
        if (wait > interval) wait = interval;  // the clock may have been set back
        if (wait > 0) {
            timespec until;
            clock_gettime(CLOCK_MONOTONIC, &until);
            uint64_t ns = uint64_t(until.tv_nsec) + (wait % 1000000) * 1000;
            until.tv_sec += time_t(wait / 1000000 + ns / 1000000000);
            until.tv_nsec = long(ns % 1000000000);
            pthread_cond_timedwait(&fs->hb_wake, &fs->hb_mutex, &until);
            continue;  // woken early, or the time has come: look again
        }
        // A slot lost or unwritable is tried again one interval later.
        if (fs->hb.magic != vmfs_heartbeat_magic_active || renew_locked(fs) != 0)
            fs->hb_expire = vmfs_read_host_uptime() + interval;
    }
    pthread_mutex_unlock(&fs->hb_mutex);
    return nullptr;
}

static int start_renewal(vmfs_filesystem *fs) {
    if (fs->hb_thread_running) return 0;
    fs->hb_stop = false;
    if (vmfs_start_thread(&fs->hb_thread, renewal_loop, fs) != 0) {
        fprintf(stderr, "VMFS: unable to start the heartbeat renewal.\n");
        return -1;
    }
    // named for whoever lists the caller's threads
    pthread_setname_np(fs->hb_thread, "vmfs-heartbeat");
    fs->hb_thread_running = true;
    return 0;
}

void vmfs_stop_heartbeat_renewal(vmfs_filesystem *fs) {
    if (!fs->hb_thread_running) return;
    pthread_mutex_lock(&fs->hb_mutex);
    fs->hb_stop = true;
    pthread_cond_signal(&fs->hb_wake);
    pthread_mutex_unlock(&fs->hb_mutex);
    pthread_join(fs->hb_thread, nullptr);
    fs->hb_thread_running = false;
}

void vmfs_set_heartbeat_lease(vmfs_filesystem *fs, uint64_t lease_us) {
    pthread_mutex_lock(&fs->hb_mutex);
    fs->hb_lease_us = lease_us;
    uint64_t soon = vmfs_read_host_uptime() + renew_interval(fs);
    if (fs->hb_expire > soon) fs->hb_expire = soon;
    pthread_cond_signal(&fs->hb_wake);
    pthread_mutex_unlock(&fs->hb_mutex);
}

static void sleep_us(uint64_t us) {
    timespec t{time_t(us / 1000000), long(us % 1000000) * 1000};
    while (nanosleep(&t, &t) != 0 && errno == EINTR) {
    }
}

int vmfs_heartbeat_holder_state(vmfs_filesystem *fs, uint64_t hb_pos, uint64_t hb_seq, const uint8_t *uuid) {
    if (!is_slot_pos(hb_pos)) return -1;
    uint32_t k = uint32_t((hb_pos - vmfs_heartbeat_pos) / vmfs_heartbeat_bytes);
    uint8_t *buf = read_slots(fs->dev, k, 1);
    if (!buf) return -1;
    vmfs_heartbeat first;
    vmfs_parse_heartbeat(&first, buf);
    vmfs_free_aligned_buffer(buf);
    // The slot was freed or taken again since the lock was written: the
    // holder's heartbeat is gone, and with it the holder.
    if (first.magic != vmfs_heartbeat_magic_active || first.seq != hb_seq || memcmp(first.uuid, uuid, 16) != 0)
        return 0;
    if (is_host_uuid(uuid)) return 2;
    sleep_us(fs->hb_lease_us);
    buf = read_slots(fs->dev, k, 1);
    if (!buf) return -1;
    vmfs_heartbeat second;
    vmfs_parse_heartbeat(&second, buf);
    vmfs_free_aligned_buffer(buf);
    return same_beat(&first, &second) ? 0 : 1;
}

// Slot k of a whole-area read.
static void slot_of(const uint8_t *area, uint32_t k, vmfs_heartbeat *hb) {
    vmfs_parse_heartbeat(hb, area + size_t(k) * vmfs_heartbeat_bytes);
}

// No slot is free: takes the first slot of another host whose heartbeat
// stays unchanged for a whole lease (that host is gone).
static int claim_stale_slot(vmfs_filesystem *fs, const uint8_t *before, vmfs_heartbeat *hb) {
    sleep_us(fs->hb_lease_us);
    uint8_t *after = read_slots(fs->dev, 0, vmfs_heartbeat_slots);
    if (!after) return -1;
    int found = -1;
    for (uint32_t k = 0; k < vmfs_heartbeat_slots && found < 0; k++) {
        vmfs_heartbeat a, b;
        slot_of(before, k, &a);
        slot_of(after, k, &b);
        if (b.magic != vmfs_heartbeat_magic_active || !same_beat(&a, &b)) continue;
        if (claim_slot(fs, k, hb, &b) == 0) found = int(k);
    }
    vmfs_free_aligned_buffer(after);
    return found;
}

// A slot other than the one used last: the first one not active, else the
// first stale one. Returns the slot number or -1.
static int claim_any_slot(vmfs_filesystem *fs, vmfs_heartbeat *hb) {
    uint8_t *area = read_slots(fs->dev, 0, vmfs_heartbeat_slots);
    if (!area) return -1;
    int found = -1;
    for (uint32_t k = 0; k < vmfs_heartbeat_slots && found < 0; k++) {
        vmfs_heartbeat seen;
        slot_of(area, k, &seen);
        if (seen.magic == vmfs_heartbeat_magic_active && !is_host_uuid(seen.uuid)) continue;
        if (claim_slot(fs, k, hb, nullptr) == 0) found = int(k);
    }
    if (found < 0) found = claim_stale_slot(fs, area, hb);
    vmfs_free_aligned_buffer(area);
    return found;
}

// Between holds the slot stays ours and active, kept by the renewal
// thread; a hold writes it only when it is due, so a burst of metadata
// changes costs no heartbeat I/O.
int vmfs_hold_heartbeat(vmfs_filesystem *fs) {
    if (vmfs_fs_readonly(fs)) return -1;
    if (fs->hb_refcount > 0) {
        // the locks held name this slot: losing it ends their changes
        if (renew_if_due(fs) != 0) return -1;
        fs->hb_refcount++;
        return 0;
    }
    if (renew_if_due(fs) == 0) {
        fs->hb_refcount = 1;
        return 0;
    }
    vmfs_heartbeat hb;
    int slot = claim_slot(fs, fs->hb_id, &hb, nullptr) == 0 ? int(fs->hb_id) : claim_any_slot(fs, &hb);
    pthread_mutex_lock(&fs->hb_mutex);
    if (slot < 0) {
        fs->hb.magic = vmfs_heartbeat_magic_free;
    } else {
        fs->hb = hb;
        fs->hb_id = uint32_t(slot);
        fs->hb_seq = hb.seq;
        fs->hb_expire = vmfs_read_host_uptime() + renew_interval(fs);
    }
    pthread_mutex_unlock(&fs->hb_mutex);
    if (slot < 0) return -1;
    // A slot nobody renews would soon look like a gone host's.
    if (start_renewal(fs) != 0) {
        vmfs_free_heartbeat_slot(fs, &fs->hb);
        return -1;
    }
    fs->hb_refcount = 1;
    return 0;
}

int vmfs_drop_heartbeat(vmfs_filesystem *fs) {
    if (fs->hb_refcount == 0) return -1;
    fs->hb_refcount--;
    return 0;
}

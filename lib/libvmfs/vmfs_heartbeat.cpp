// Heartbeat slots: 2048 slots of 512 bytes at logical positions 3-4 MiB. A
// host that changes shared metadata first holds a slot that names it (magic
// active, its UUID, its uptime renewed while it works); metadata locks name
// that slot. Each read-check-write of a slot runs under the device's
// reservation when it has one. Only read-write opens come here.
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
    if (vmfs_reserve_device(dev, pos) != 0) {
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
    vmfs_free_aligned_buffer(buf);
    return r;
}

int vmfs_claim_heartbeat_slot(vmfs_filesystem *fs, uint32_t slot, vmfs_heartbeat *hb) {
    return claim_slot(fs, slot, hb, nullptr);
}

// Reads the slot the record names and, when it still is the record's own
// slot (active, same sequence and UUID), rewrites it after `change`.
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
        if (disk.magic == vmfs_heartbeat_magic_active && disk.seq == hb->seq &&
            memcmp(disk.uuid, hb->uuid, 16) == 0) {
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
                *hb = next;
                r = 0;
            }
        }
    }
    vmfs_release_device(dev, hb->pos);
    vmfs_free_aligned_buffer(buf);
    return r;
}

int vmfs_free_heartbeat_slot(vmfs_filesystem *fs, vmfs_heartbeat *hb) {
    if (hb->magic != vmfs_heartbeat_magic_active) return -1;
    int r = rewrite_own_slot(fs->dev, hb, true);
    // Written or taken over by another host: either way it is ours no more.
    hb->magic = vmfs_heartbeat_magic_free;
    return r;
}

int vmfs_refresh_heartbeat(const vmfs_device_ops *dev, vmfs_heartbeat *hb) {
    if (hb->magic != vmfs_heartbeat_magic_active) return -1;
    return rewrite_own_slot(dev, hb, false);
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

// Between holds the slot stays ours and active; it is written again only
// when its last renewal is older than the renewal interval, so a burst of
// metadata changes costs no heartbeat I/O, while other hosts, which wait a
// much longer lease, never see it as stale.
int vmfs_hold_heartbeat(vmfs_filesystem *fs) {
    if (vmfs_fs_readonly(fs)) return -1;
    uint64_t now = vmfs_read_host_uptime();
    if (fs->hb_refcount > 0) {
        if (now >= fs->hb_expire) {
            if (vmfs_refresh_heartbeat(fs->dev, &fs->hb) != 0) return -1;
            fs->hb_expire = now + vmfs_heartbeat_renew_us;
        }
        fs->hb_refcount++;
        return 0;
    }
    if (fs->hb.magic == vmfs_heartbeat_magic_active && now < fs->hb_expire) {
        fs->hb_refcount = 1;
        return 0;
    }
    vmfs_heartbeat hb;
    int slot = claim_slot(fs, fs->hb_id, &hb, nullptr) == 0 ? int(fs->hb_id) : claim_any_slot(fs, &hb);
    if (slot < 0) {
        fs->hb.magic = vmfs_heartbeat_magic_free;
        return -1;
    }
    fs->hb = hb;
    fs->hb_id = uint32_t(slot);
    fs->hb_refcount = 1;
    fs->hb_seq = hb.seq;
    fs->hb_expire = vmfs_read_host_uptime() + vmfs_heartbeat_renew_us;
    return 0;
}

int vmfs_drop_heartbeat(vmfs_filesystem *fs) {
    if (fs->hb_refcount == 0) return -1;
    fs->hb_refcount--;
    return 0;
}

// Super block reading, checking and device registration. Reading never
// changes a device; a copy is used only after check_super_block accepted it.
#include "super.h"

#include <unistd.h>
#include <uuid/uuid.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "../base/checksum.h"
#include "../base/messages.h"
#include "../base/utils.h"
#include "accessors.h"
#include "ctree.h"
#include "devices.h"
#include "extent_io.h"
#include "fs-handle.h"
#include "transaction.h"
#include "tree-roots.h"

// Checks, reads and writes the super block. On the read side, a candidate copy passes the checksum
// test and then the field checks before it reaches the caller's buffer. On the write side,
// commit_super_block brings fs->super_block_copy up to date with the current tree roots, and
// write_super_copies records those roots in a backup slot and sends a per-device variant to each
// writable device. The generation must be set before the backup slot is chosen, and the checksum
// must be computed after the last change to a copy.
bool sb_magic_is(const uint8_t *sb, const char *magic) { return memcmp(sb + sb_off_magic, magic, 8) == 0; }

int super_csum_size(const uint8_t *sb) { return csum_type_size(sb_u16(sb, sb_off_csum_type)); }

const uint8_t *sb_metadata_id(const uint8_t *sb) {
    return (sb_u64(sb, sb_off_incompat_flags) & btrfs_incompat_metadata_uuid) ? sb + sb_off_metadata_uuid
                                                                               : sb + sb_off_fsid;
}

bool sb_allows_block_group_tree(const uint8_t *sb, bool report) {
    uint64_t compat_ro = sb_u64(sb, sb_off_compat_ro_flags);
    uint64_t fst = btrfs_compat_ro_free_space_tree | btrfs_compat_ro_free_space_tree_valid;
    // Both free space tree bits must be set, hence the comparison with the full mask; a plain
    // non-zero test would accept one of them alone.
    if ((compat_ro & fst) == fst && (sb_u64(sb, sb_off_incompat_flags) & btrfs_incompat_no_holes)) return true;
    if (report) msg_error("block-group-tree feature requires free-space-tree and no-holes");
    return false;
}

void csum_super_block(int csum_type, uint8_t *sb) {
    uint8_t out[btrfs_csum_size];
    // The digest covers everything after the checksum field, so a change to any later field makes
    // the stored checksum stale until this runs again.
    csum_by_type(csum_type, sb + btrfs_csum_size, out, btrfs_super_info_size - btrfs_csum_size);
    memcpy(sb, out, btrfs_csum_size);
}

// Clearing the lowest set bit leaves 0 only for a power of two: 4096 & 4095 is 0, but 12288 &
// 12287 is 8192. Zero itself is refused.
static bool is_power_of_2(uint64_t v) { return v && !(v & (v - 1)); }

// Steps after the checksum; returns 0 or -5 after its error line.
static int check_members(const uint8_t *sb, int read_flags) {
    static const struct {
        uint32_t level_off, block_off;
        const char *name;
    } roots[] = {{sb_off_root_level, sb_off_root, "tree_root"},
                 {sb_off_chunk_root_level, sb_off_chunk_root, "chunk_root"},
                 {sb_off_log_root_level, sb_off_log_root, "log_root"}};
    for (const auto &r : roots) {
        // Valid levels run from 0 to btrfs_max_level - 1.
        if (sb_u8(sb, r.level_off) >= btrfs_max_level) {
            msg_error("%s level too big: %d >= %d", r.name, sb_u8(sb, r.level_off), btrfs_max_level);
            return -5;
        }
    }
    for (const auto &r : roots) {
        // A block address of 0 passes, which a filesystem without a log tree needs for log_root.
        if (sb_u64(sb, r.block_off) % 4096) {
            msg_error("%s block unaligned: %llu", r.name, (unsigned long long)sb_u64(sb, r.block_off));
            return -5;
        }
    }
    uint32_t nodesize = sb_u32(sb, sb_off_nodesize), sectorsize = sb_u32(sb, sb_off_sectorsize);
    if (nodesize < 4096) {
        msg_error("nodesize too small: %u < 4096", nodesize);
        return -5;
    }
    if (nodesize % 4096) {
        msg_error("nodesize unaligned: %u", nodesize);
        return -5;
    }
    // Every tree block is nodesize bytes in memory: bound it before it sizes anything.
    if (nodesize > 65536) {
        msg_error("nodesize too large: %u > %u", nodesize, 65536u);
        return -5;
    }
    // With the bounds above, this leaves 4096, 8192, 16384, 32768 and 65536. A nodesize of 12288
    // passes the earlier tests and fails here.
    if (!is_power_of_2(nodesize)) {
        msg_error("nodesize is not a power of two: %u", nodesize);
        return -5;
    }
    if (sectorsize < 4096 || sectorsize > 65536 || !is_power_of_2(sectorsize)) {
        msg_error("invalid sectorsize: %u", sectorsize);
        return -5;
    }
    if (nodesize < sectorsize) {
        msg_error("nodesize %u is smaller than sectorsize %u", nodesize, sectorsize);
        return -5;
    }
    if (sb_u64(sb, sb_off_total_bytes) == 0) {
        msg_error("invalid total_bytes 0");
        return -5;
    }
    // For a nodesize of 16384 the smallest accepted value is 98304.
    if (sb_u64(sb, sb_off_bytes_used) < 6ULL * nodesize) {
        msg_error("invalid bytes_used %llu", (unsigned long long)sb_u64(sb, sb_off_bytes_used));
        return -5;
    }
    uint32_t stripesize = sb_u32(sb, sb_off_stripesize);
    if (stripesize != sectorsize && stripesize != 4096) {
        msg_error("invalid stripesize %u", stripesize);
        return -5;
    }
    // The embedded device item carries the same id as the tree blocks, so with the metadata-UUID
    // feature it is compared with metadata_uuid and not with fsid. write_super_copies fills that
    // field from the device list's metadata_uuid.
    const uint8_t *id = sb_metadata_id(sb);
    const uint8_t *dev_fsid = sb + sb_off_dev_item + dev_item_off_fsid;
    if (memcmp(id, dev_fsid, 16) != 0) {
        char a[37], b[37];
        uuid_unparse(dev_fsid, a);
        uuid_unparse(id, b);
        if (read_flags & sbread_ignore_fsid_mismatch) {
            msg_warning("ignored: dev_item fsid mismatch: %s != %s", a, b);
        } else {
            msg_error("dev_item UUID does not match fsid: %s != %s", a, b);
            return -5;
        }
    }
    uint64_t num_devices = sb_u64(sb, sb_off_num_devices);
    // A huge count only draws a warning; a count of 0 is an error.
    if (num_devices > (uint64_t(1) << 31))
        msg_warning("suspicious number of devices: %llu", (unsigned long long)num_devices);
    if (num_devices == 0) {
        msg_error("number of devices is 0");
        return -5;
    }
    uint32_t sys_array_size = sb_u32(sb, sb_off_sys_array_size);
    // This bound keeps a walk over sys_array_size bytes inside the fixed 2048-byte array.
    if (sys_array_size > btrfs_system_chunk_array_size) {
        msg_error("system chunk array too big %u > %u", sys_array_size, btrfs_system_chunk_array_size);
        return -5;
    }
    // The array must hold at least one disk key and one chunk with a single stripe: 17 + 48 + 32 =
    // 97 bytes.
    if (sys_array_size < btrfs_disk_key_size + 48 + 32) {
        msg_error("system chunk array too small %u < %zu", sys_array_size, size_t(btrfs_disk_key_size + 48 + 32));
        return -5;
    }
    return 0;
}

int check_super_block(const uint8_t *sb, int read_flags) {
    if (sb_magic_is(sb, btrfs_magic_temporary) && !(read_flags & sbread_temporary)) {
        msg_error("superblock magic doesn't match");
        return -5;
    }
    uint16_t csum_type = sb_u16(sb, sb_off_csum_type);
    // The type selects the hash function and the digest size, so it is checked before either is
    // used.
    if (csum_type >= csum_type_count()) {
        msg_error("unsupported checksum algorithm %u", csum_type);
        return -5;
    }
    uint8_t result[btrfs_csum_size];
    csum_by_type(csum_type, sb + btrfs_csum_size, result, btrfs_super_info_size - btrfs_csum_size);
    // Only the digest's own length is compared; a 4-byte CRC32C leaves the rest of the 32-byte
    // field out of the test.
    if (memcmp(result, sb, size_t(super_csum_size(sb))) != 0) {
        char wanted[80], found[80];
        csum_to_text(csum_type, sb, wanted);
        csum_to_text(csum_type, result, found);
        msg_error("superblock checksum mismatch: wanted %s found %s", wanted, found);
        return -5;
    }
    // The checksum already matched here, so the extra message tells bad field values apart from a
    // damaged block.
    if (check_members(sb, read_flags)) {
        msg_error("superblock checksum matches but it has invalid members");
        return -5;
    }
    return 0;
}

// Any position other than the primary offset reads exactly that copy. The primary offset reads the
// first copy, or with sbread_recover all the mirrors, and keeps the newest valid one. dest is
// written only with an accepted copy, so it stays untouched on failure. The result is -1 when the
// mirror scan finds nothing; the single-copy path returns -errno, -2 for a short read or -5 for a
// rejected block.
int read_device_super(int fd, uint8_t *dest, uint64_t position, int read_flags) {
    uint8_t buf[btrfs_super_info_size];
    if (position != btrfs_super_info_offset) {
        ssize_t n = pread(fd, buf, sizeof buf, off_t(position));
        if (n < 0) return -errno;
        if (n != ssize_t(sizeof buf)) return -2;
        // Each copy records its own offset, so a block that was written for another place is
        // refused.
        if (sb_u64(buf, sb_off_bytenr) != position) return -5;
        if (check_super_block(buf, read_flags)) return -5;
        memcpy(dest, buf, sizeof buf);
        return 0;
    }
    int copies = (read_flags & sbread_recover) ? btrfs_super_mirror_max : 1;
    uint64_t best_gen = 0;
    bool found = false;
    uint8_t fsid[16], meta[16];
    bool with_meta = false;
    for (int i = 0; i < copies; i++) {
        // The offsets grow with i: 64 KiB, 64 MiB, 256 GiB. A failed or short read therefore ends
        // the scan, as the later copies lie still further out.
        uint64_t off = btrfs_sb_offset(i);
        if (pread(fd, buf, sizeof buf, off_t(off)) != ssize_t(sizeof buf)) break;
        if (sb_u64(buf, sb_off_bytenr) != off) continue;
        // A primary that has its right bytenr but a zero magic ends the scan, so the mirrors do
        // not stand in for it.
        if (i == 0 && sb_u64(buf, sb_off_magic) == 0) break;
        if (check_super_block(buf, read_flags)) continue;
        // The first valid copy fixes the filesystem id.
        bool feature = sb_u64(buf, sb_off_incompat_flags) & btrfs_incompat_metadata_uuid;
        if (!found) {
            memcpy(fsid, buf + sb_off_fsid, 16);
            memcpy(meta, buf + sb_off_metadata_uuid, 16);
            with_meta = feature;
        } else if (memcmp(fsid, buf + sb_off_fsid, 16) != 0 ||
                   (with_meta && memcmp(meta, buf + sb_off_metadata_uuid, 16) != 0)) {
            continue;
        }
        uint64_t gen = sb_u64(buf, sb_off_generation);
        // The comparison is strict, so a tie keeps the earlier copy: generations 10, 12, 12 select
        // the second one.
        if (!found || gen > best_gen) {
            memcpy(dest, buf, sizeof buf);
            best_gen = gen;
        }
        found = true;
    }
    return found ? 0 : -1;
}

int register_fs_device(int fd, const char *path, btrfs_dev_list **out_list, uint64_t position, int read_flags,
                       bool skip_scan) {
    // The size comes from seeking to the end; the second seek puts the file offset back to 0.
    off_t end = lseek(fd, 0, SEEK_END);
    if (end < 0 || lseek(fd, 0, SEEK_SET) < 0) return -errno;
    // Position 0 stands for the primary super block.
    if (!position) position = btrfs_super_info_offset;
    if (uint64_t(end) < position) {
        msg_error("superblock bytenr %llu is larger than device size %llu", (unsigned long long)position,
                  (unsigned long long)end);
        return -22;
    }
    uint64_t num_devices = 0;
    int ret = add_device_from_super(fd, path, out_list, &num_devices, position, read_flags);
    if (ret) {
        fprintf(stderr, "No valid Btrfs found on %s\n", path);
        return ret;
    }
    // The super block just read names more than this one device, so the others are looked for
    // unless the caller asked not to.
    if (!skip_scan && num_devices != 1) return scan_btrfs_devices(0);
    return 0;
}

// The backup slot this commit fills: the newest slot again when the tree
// root did not change since, else the one after it.
static int next_backup_slot(const uint8_t *sb, uint64_t tree_root_gen) {
    // commit_super_block has already stored the new generation, so gen is that of the commit in
    // progress.
    uint64_t gen = sb_u64(sb, sb_off_generation), best = 0;
    int newest = -1;
    for (int i = 0; i < int(btrfs_num_backup_roots); i++) {
        uint64_t g = get_le64(sb_backup(sb, i) + backup_off_tree_root_gen);
        // Slots already filled at this generation are ignored, so a repeated write in one commit
        // picks the same slot. With slot generations 7, 8, 9, 6 and gen 10, slot 2 is newest and
        // slot 3 is filled; on a second call slot 3 holds 10, is ignored, and is chosen again.
        if (g != gen && (newest < 0 || g > best)) {
            best = g;
            newest = i;
        }
    }
    // Reached when every slot carries the current generation.
    if (newest < 0) return 0;
    if (tree_root_gen == best) return newest;
    // The index wraps, so slot 0 follows slot 3.
    return (newest + 1) % int(btrfs_num_backup_roots);
}

static void fill_backup(uint8_t *b, uint32_t off_root, uint32_t off_gen, uint32_t off_level, const extent_buffer *eb) {
    // A tree that is not loaded leaves its fields as they are, which is zero after the caller's
    // memset.
    if (!eb) return;
    put_le64(b + off_root, eb->start);
    put_le64(b + off_gen, btrfs_header_generation(eb));
    b[off_level] = btrfs_header_level(eb);
}

// Works on the shared in-memory super block, so all devices written afterwards carry the same
// backup slot.
static void fill_backup_roots(btrfs_fs_handle *fs) {
    uint8_t *sb = fs->super_block_copy;
    const extent_buffer *tree = fs->tree_root ? fs->tree_root->node : nullptr;
    int slot = next_backup_slot(sb, tree ? btrfs_header_generation(tree) : 0);
    uint8_t *b = sb + sb_off_backup_roots + sb_backup_root_size * uint32_t(slot);
    // Clearing the slot first keeps roots of an older commit from mixing with the new ones when a
    // tree is absent.
    memset(b, 0, sb_backup_root_size);
    fill_backup(b, backup_off_tree_root, backup_off_tree_root_gen, backup_off_tree_root_level, tree);
    fill_backup(b, backup_off_chunk_root, backup_off_chunk_root_gen, backup_off_chunk_root_level,
                fs->chunk_root ? fs->chunk_root->node : nullptr);
    fill_backup(b, backup_off_fs_root, backup_off_fs_root_gen, backup_off_fs_root_level,
                fs->fs_root ? fs->fs_root->node : nullptr);
    fill_backup(b, backup_off_dev_root, backup_off_dev_root_gen, backup_off_dev_root_level,
                fs->dev_root ? fs->dev_root->node : nullptr);
    // With extent tree v2 the extent and checksum fields of the slot stay zero.
    if (!(sb_u64(sb, sb_off_incompat_flags) & btrfs_incompat_extent_tree_v2)) {
        btrfs_root_handle *extent = global_root_for(fs, btrfs_extent_tree_objectid, 0);
        btrfs_root_handle *csum = global_root_for(fs, btrfs_csum_tree_objectid, 0);
        fill_backup(b, backup_off_extent_root, backup_off_extent_root_gen, backup_off_extent_root_level,
                    extent ? extent->node : nullptr);
        fill_backup(b, backup_off_csum_root, backup_off_csum_root_gen, backup_off_csum_root_level,
                    csum ? csum->node : nullptr);
    }
    put_le64(b + backup_off_total_bytes, sb_u64(sb, sb_off_total_bytes));
    put_le64(b + backup_off_bytes_used, sb_u64(sb, sb_off_bytes_used));
    put_le64(b + backup_off_num_devices, sb_u64(sb, sb_off_num_devices));
}

static int flush_device(btrfs_dev *dev) {
    if (fsync(dev->fd) == 0) return 0;
    // Saved at once because printing the message may change errno.
    int err = errno;
    msg_error("failed to write super block for devid %llu: flush error: %m", (unsigned long long)dev->devid);
    return -err;
}

static int write_one_copy(btrfs_fs_handle *fs, btrfs_dev *dev, uint8_t *sb, uint64_t offset) {
    // The offset is part of the checksummed data, so the checksum has to be computed anew for each
    // copy, after this store.
    put_le64(sb + sb_off_bytenr, offset);
    csum_super_block(fs->csum_type, sb);
    if (pwrite(dev->fd, sb, btrfs_super_info_size, off_t(offset)) != ssize_t(btrfs_super_info_size)) {
        // A short write does not set errno, so it is set here for the %m in the message.
        errno = 5;
        msg_error("failed to write super block for devid %llu: write error: %m", (unsigned long long)dev->devid);
        return -5;
    }
    dev->total_ios++;
    return 0;
}

void put_dev_item_fields(uint8_t *item, const btrfs_dev *dev, uint64_t devid) {
    put_le64(item + dev_item_off_devid, devid);
    put_le64(item + dev_item_off_total_bytes, dev->total_bytes);
    put_le64(item + dev_item_off_bytes_used, dev->bytes_used);
    put_le32(item + dev_item_off_io_align, dev->io_align);
    put_le32(item + dev_item_off_io_width, dev->io_width);
    put_le32(item + dev_item_off_sector_size, dev->sector_size);
    put_le64(item + dev_item_off_type, dev->type);
    memcpy(item + dev_item_off_uuid, dev->uuid, 16);
}

// Writes the in-memory super block to every open, writable device. An error returns at once:
// devices handled before it already hold the new super block, while later ones keep the old one.
int write_super_copies(btrfs_fs_handle *fs) {
    if (fs->readonly) return -30;
    fill_backup_roots(fs);
    uint8_t sb[btrfs_super_info_size];
    btrfs_dev_list *list = fs->device_list;
    int written = 0;
    for (list_link *l = list->devices.next; l != &list->devices; l = l->next) {
        btrfs_dev *dev = list_entry(l, btrfs_dev, dev_list);
        if (dev->fd < 0 || !dev->writeable) continue;
        // Each device starts from a fresh copy because the embedded device item, the offset and
        // the checksum differ; the shared copy is not changed by them.
        memcpy(sb, fs->super_block_copy, sizeof sb);
        uint8_t *item = sb + sb_off_dev_item;
        put_dev_item_fields(item, dev, dev->devid);
        put_le64(item + dev_item_off_generation, 0);
        // check_members compares this field with the super block's metadata id, so a different
        // value would make the copy unreadable.
        memcpy(item + dev_item_off_fsid, list->metadata_uuid, 16);
        put_le64(sb + sb_off_flags, sb_u64(sb, sb_off_flags) | btrfs_header_flag_written);
        // Flushing first puts earlier writes, including the tree blocks, on stable storage before
        // a super block that points to them.
        int ret = flush_device(dev);
        if (ret) return ret;
        // A filesystem opened from a super block at another offset gets only that one copy
        // written.
        if (fs->super_bytenr != btrfs_super_info_offset) {
            ret = write_one_copy(fs, dev, sb, fs->super_bytenr);
            if (!ret) ret = flush_device(dev);
            if (ret) return ret;
            written++;
            continue;
        }
        for (int i = 0; i < btrfs_super_mirror_max; i++) {
            uint64_t off = btrfs_sb_offset(i);
            // Copies that would end past the device are left out: a 1 GiB device gets those at 64
            // KiB and 64 MiB but not the one at 256 GiB. Devices with dev->zone set skip this
            // test.
            if (off + btrfs_super_info_size > dev->total_bytes && !dev->zone) break;
            ret = write_one_copy(fs, dev, sb, off);
            // The primary is made durable before a mirror is overwritten, so an interrupted write
            // does not hit all copies at once.
            if (!ret && i == 0) ret = flush_device(dev);
            if (ret) return ret;
        }
        written++;
    }
    // A commit that reached no device must not pass for a written one.
    if (!written) {
        msg_error("no writable device to write the super block to");
        return -30;
    }
    return 0;
}

// Updates the in-memory super block from the loaded roots, then writes it out. The in-memory copy
// keeps the new values even when the write fails.
int commit_super_block(trans_handle *trans) {
    btrfs_fs_handle *fs = trans->fs_info;
    // Nothing reaches a read-only filesystem; saying so keeps a caller from
    // taking an unwritten commit for a written one.
    if (fs->readonly) return -30;
    uint8_t *sb = fs->super_block_copy;
    // A super block the kernel would refuse to mount is never written.
    if ((sb_u64(sb, sb_off_compat_ro_flags) & btrfs_compat_ro_block_group_tree) && !sb_allows_block_group_tree(sb, true))
        return -22;
    // next_backup_slot compares the slots with this value, so it must be stored before
    // write_super_copies runs.
    put_le64(sb + sb_off_generation, trans->transid);
    // A root that is not loaded keeps the address and level already in the super block.
    if (fs->tree_root && fs->tree_root->node) {
        put_le64(sb + sb_off_root, fs->tree_root->node->start);
        sb[sb_off_root_level] = btrfs_header_level(fs->tree_root->node);
    }
    if (fs->chunk_root && fs->chunk_root->node) {
        put_le64(sb + sb_off_chunk_root, fs->chunk_root->node->start);
        sb[sb_off_chunk_root_level] = btrfs_header_level(fs->chunk_root->node);
        // The chunk root's generation is stored separately since its top block may be older than
        // this commit.
        put_le64(sb + sb_off_chunk_root_generation, btrfs_header_generation(fs->chunk_root->node));
    }
    if ((sb_u64(sb, sb_off_incompat_flags) & btrfs_incompat_remap_tree) && fs->remap_root && fs->remap_root->node) {
        put_le64(sb + sb_off_remap_root, fs->remap_root->node->start);
        put_le64(sb + sb_off_remap_root_generation, btrfs_header_generation(fs->remap_root->node));
        sb[sb_off_remap_root_level] = btrfs_header_level(fs->remap_root->node);
    }
    int ret = write_super_copies(fs);
    if (ret) fprintf(stderr, "failed to write new super block err %d\n", ret);
    return ret;
}

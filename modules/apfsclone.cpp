// APFS module: one block is a 4096-byte container block. Every block starts
// used; the space manager of the checkpoint that block 0 names clears the
// free ones: blocks whose bit is clear in a chunk's allocation bitmap, and
// whole chunks that have no bitmap and are entirely free. Read-only.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "byte_order.h"
#include "module.h"

// Two entry points share one path: each opens the device with fs_open, which checks block 0 and
// keeps its start in nx_super, and then loads the space manager through get_spaceman_buf.
// read_fs_info adds up the free counts in the space manager's two device records, while
// read_bitmap follows the chunk-info addresses in the same records and clears the free blocks. The
// descriptor and nx_super are file-wide state, so the helpers work only after fs_open has
// succeeded. log_fatal can return in a forced run, so each failure also releases what it holds and
// leaves by itself.
static const char module_name[] = "apfsclone.cpp";

// The disk holds the letters N, X, S, B in that order; read as a little-endian word they give this
// number.
static constexpr uint32_t nx_magic = 0x4253584E;  // "NXSB"
static constexpr uint32_t apfs_block_size = 4096;
// With 4096-byte blocks this caps a container at 2^62 bytes, so byte sizes fit in 64 bits.
static constexpr uint64_t max_block_count = uint64_t(1) << 50;
static constexpr uint32_t max_desc_blocks = 65536;
static constexpr uint64_t max_read_block = (uint64_t(1) << 52) - 1;  // block × 4096 stays in 64 bits
// The types below are compared as whole 32-bit words, so the storage flags in the top bits
// (0x40000000 for physical, 0x80000000 for ephemeral objects) have to match along with the type
// number.
static constexpr uint32_t type_checkpoint_map = 0x4000000C;
static constexpr uint32_t type_spaceman = 0x80000005;
static constexpr uint32_t type_chunk_info = 0x40000007;
static constexpr uint32_t cpm_flag_last = 1;
// As many 40-byte mappings as one block can hold after its 40-byte head: 40 + 101 * 40 = 4080, and
// one more would need 4120.
static constexpr uint32_t max_cpm_count = 101;
static constexpr uint32_t min_spaceman_bytes = 2520;
static constexpr uint32_t max_spaceman_bytes = 1048576;
static constexpr uint64_t max_chunk_info_blocks = 16777216;
static constexpr uint32_t max_chunk_info_count = 65536;
static constexpr uint32_t max_chunks_per_cib = 65536;
// The fields read from the kept copy end at byte 0xA0, well inside this length. A new field has to
// lie inside it too.
static constexpr int nx_super_keep_bytes = 1408;

// Offsets in the container super block.
static constexpr int nx_xid = 0x10, nx_type = 0x18, nx_magic_off = 0x20, nx_block_size = 0x24,
                     nx_block_count = 0x28, nx_desc_blocks = 0x68, nx_desc_base = 0x70, nx_spaceman_oid = 0x98;
// Checkpoint map and its 40-byte mappings.
static constexpr int cpm_flags = 0x20, cpm_count = 0x24, cpm_first = 0x28, cpm_entry_bytes = 40;
// Space manager and its two 48-byte device records.
static constexpr int sm_block_size = 0x20, sm_blocks_per_chunk = 0x24, sm_chunks_per_cib = 0x28, sm_dev_first = 0x30,
                     sm_dev_bytes = 48;
// These offsets are relative to one device record, not to the space manager; sm_dev supplies the
// record's start.
static constexpr int smd_block_count = 0, smd_cib_count = 16, smd_cab_count = 20, smd_free_count = 24,
                     smd_addr_offset = 32;
// Chunk-info block and its 32-byte entries.
static constexpr int cib_count = 0x24, cib_first = 0x28, ci_entry_bytes = 32;
// These two checks tie the limits to the layout: a full checkpoint map stays inside its block, and
// both device records, which end at byte 144, stay inside the smallest space manager accepted. The
// parsing code relies on this and does not check those offsets again.
static_assert(cpm_first + max_cpm_count * cpm_entry_bytes <= int(apfs_block_size));
static_assert(sm_dev_first + 2 * sm_dev_bytes <= int(min_spaceman_bytes));

// The descriptor is -1 while no device is open. It and nx_super belong to the device opened last.
static int apfs_fd = -1;
static uint8_t nx_super[nx_super_keep_bytes];

static uint32_t obj_type(const uint8_t *obj) { return get_le32(obj + 0x18); }
static uint64_t obj_xid(const uint8_t *obj) { return get_le64(obj + 0x10); }

static void fs_close() {
    if (apfs_fd >= 0) close(apfs_fd);
    // Resetting the descriptor makes a second call do nothing.
    apfs_fd = -1;
}

// On failure the descriptor is already closed, so callers just return. On success nx_super holds a
// superblock with the right magic, 4096-byte blocks and a block count from 1 to 2^50, which the
// later arithmetic depends on.
static int fs_open(const char *device) {
    apfs_fd = open(device, O_RDONLY);
    if (apfs_fd < 0) {
        log_fatal(module_settings.debug, "%s: ERROR: Cannot open the partition (%s): %s\n", module_name, device,
                  strerror(errno));
        return -1;
    }
    uint8_t *buf = static_cast<uint8_t *>(calloc(1, apfs_block_size));
    if (!buf) {
        log_fatal(module_settings.debug, "%s: ERROR: malloc error for superblock buffer: %s\n", module_name,
                  strerror(errno));
        fs_close();
        return -1;
    }
    uint64_t got = 0;
    // A zero reason means the whole block arrived; otherwise `got` tells how much did.
    int reason = read_exact(apfs_fd, buf, apfs_block_size, 0, &got);
    bool ok = false;
    if (reason) {
        log_fatal(module_settings.debug, "%s: ERROR: read error for superblock (read %zd bytes, expected %zu): %s\n",
                  module_name, ssize_t(got), size_t(apfs_block_size), read_failure_text(reason));
    } else {
        // The copy is made before the checks, so after a failed open nx_super may hold rejected
        // data and must not be used.
        memcpy(nx_super, buf, sizeof nx_super);
        uint32_t magic = get_le32(nx_super + nx_magic_off), bs = get_le32(nx_super + nx_block_size);
        uint64_t count = get_le64(nx_super + nx_block_count);
        if (magic != nx_magic)
            log_fatal(module_settings.debug, "%s: ERROR: APFS MAGIC 0x%llX mismatch (expected 0x%llX).\n", module_name,
                      (unsigned long long)magic, (unsigned long long)nx_magic);
        else if (bs != apfs_block_size)
            log_fatal(module_settings.debug, "%s: ERROR: Invalid or unsupported APFS block size: %u (expected %u).\n",
                      module_name, bs, apfs_block_size);
        else if (count == 0 || count > max_block_count)
            log_fatal(module_settings.debug,
                      "%s: ERROR: Maliciously large or zero APFS block count: %llu (Max allowed: %llu).\n", module_name,
                      (unsigned long long)count, (unsigned long long)max_block_count);
        else {
            log_only(1, module_settings.debug, "%s: APFS MAGIC 0x%llX\n", module_name, (unsigned long long)magic);
            // A device that cannot seek is refused here, before any of its structures are
            // followed.
            if (lseek(apfs_fd, 0, SEEK_SET) != 0)
                log_fatal(module_settings.debug, "%s: ERROR: device %s seek fail: %s\n", module_name, device,
                          strerror(errno));
            else
                ok = true;
        }
    }
    free(buf);
    if (!ok) {
        fs_close();
        return -1;
    }
    return 0;
}

// The space manager object of the block-0 checkpoint, newly allocated, with
// its size in *size_out; null after a fatal condition in a forced run.
static uint8_t *get_spaceman_buf(int fd, uint32_t *size_out) {
    // The result belongs to the caller, who frees it. The search has three steps: scan the
    // checkpoint descriptor area for the superblock and the newest checkpoint map, find the space
    // manager's mapping in that map, then read the object from the address in the mapping.
    uint32_t bs = get_le32(nx_super + nx_block_size);
    uint32_t desc_blocks = get_le32(nx_super + nx_desc_blocks);
    int64_t base = int64_t(get_le64(nx_super + nx_desc_base));
    if (bs != apfs_block_size) {
        log_fatal(module_settings.debug, "%s: ERROR: Invalid APFS block size in get_spaceman_buf: %u.\n", module_name,
                  bs);
        return nullptr;
    }
    // The top bit of the block count marks a descriptor area that is not one contiguous run, and
    // this scan only handles a contiguous one. With a non-negative base and the count limit below,
    // base + desc_blocks cannot wrap.
    if ((desc_blocks & 0x80000000u) || base < 0) {
        log_fatal(module_settings.debug,
                  "%s: B-tree checkpoint descriptor area not supported (base or blocks too large).\n", module_name);
        return nullptr;
    }
    if (desc_blocks == 0 || desc_blocks > max_desc_blocks) {
        log_fatal(module_settings.debug,
                  "%s: ERROR: Maliciously large or zero xp_desc_blocks: %u (Max allowed: %llu).\n", module_name,
                  desc_blocks, (unsigned long long)max_desc_blocks);
        return nullptr;
    }
    uint8_t *obj = static_cast<uint8_t *>(malloc(bs));
    if (!obj) {
        log_fatal(module_settings.debug, "%s: ERROR: malloc error for obj buffer: %s\n", module_name, strerror(errno));
        return nullptr;
    }
    uint8_t *cpm = nullptr;
    bool super_found = false, failed = false;
    // Block 0 sets the checkpoint to look for: a copy of the superblock with the same type and
    // transaction id must turn up in the descriptor area.
    uint64_t own_xid = obj_xid(nx_super);
    uint32_t own_type = obj_type(nx_super);
    for (uint64_t b = uint64_t(base); b < uint64_t(base) + desc_blocks && !failed; b++) {
        // Checked before the multiplication, so that b * bs stays within 64 bits.
        if (b > max_read_block) {
            log_fatal(module_settings.debug,
                      "%s: ERROR: Potential overflow in pread offset calculation (base: %llu, block_size: %u).\n",
                      module_name, (unsigned long long)base, bs);
            failed = true;
            break;
        }
        uint64_t got = 0;
        int reason = read_exact(fd, obj, bs, b * bs, &got);
        if (reason) {
            log_fatal(module_settings.debug, "%s: ERROR: pread error reading obj (%zd bytes, expected %u): %s\n",
                      module_name, ssize_t(got), bs, read_failure_text(reason));
            failed = true;
            break;
        }
        // Older superblocks are expected in this area and are passed over. A newer one means block
        // 0 is behind the latest checkpoint; that is fatal, but in a forced run it counts as found
        // and the scan goes on.
        if (obj_type(obj) == own_type) {
            if (obj_xid(obj) == own_xid) {
                super_found = true;
            } else if (obj_xid(obj) > own_xid) {
                log_fatal(module_settings.debug, "%s: newer nx_superblock found in descriptor\n", module_name);
                super_found = true;
            }
        } else if (obj_type(obj) == type_checkpoint_map) {
            // The map with the highest transaction id wins, and on a tie the first one stays: maps
            // with ids 7, 9 and 8 leave 9. It needs its own buffer because obj is overwritten by
            // the next read.
            if (!cpm) {
                cpm = static_cast<uint8_t *>(malloc(bs));
                if (!cpm) {
                    log_fatal(module_settings.debug, "%s: ERROR: malloc error for cpm buffer: %s\n", module_name,
                              strerror(errno));
                    failed = true;
                    break;
                }
                memcpy(cpm, obj, bs);
            } else if (obj_xid(obj) > obj_xid(cpm)) {
                memcpy(cpm, obj, bs);
            }
        }
    }
    free(obj);
    uint8_t *spaceman = nullptr;
    // The message for this case was logged in the loop, so only the cleanup at the end remains.
    if (failed) {
    } else if (!super_found) {
        log_fatal(module_settings.debug, "%s: ERROR: nx_superblock not found in descriptor.\n", module_name);
    } else if (!cpm) {
        log_fatal(module_settings.debug, "%s: ERROR: checkpoint_map_phys not found in descriptor.\n", module_name);
    } else if (!(get_le32(cpm + cpm_flags) & cpm_flag_last)) {
        // Without this flag the mappings continue in a further map block. Only one block is kept,
        // so the space manager's mapping could be missing from it.
        log_fatal(module_settings.debug, "%s: ERROR: multiple checkpoint_map_phys not supported.\n", module_name);
    } else if (get_le32(cpm + cpm_count) == 0 || get_le32(cpm + cpm_count) > max_cpm_count) {
        // The upper limit keeps each mapping read below inside the block-sized cpm buffer.
        log_fatal(module_settings.debug, "%s: ERROR: Maliciously large or zero cpm_count: %u.\n", module_name,
                  get_le32(cpm + cpm_count));
    } else {
        // The space manager is an ephemeral object: its id is not a disk address, and the
        // checkpoint map has to translate it.
        uint64_t oid = get_le64(nx_super + nx_spaceman_oid);
        const uint8_t *mapping = nullptr;
        for (uint32_t i = 0; i < get_le32(cpm + cpm_count); i++) {
            const uint8_t *m = cpm + cpm_first + cpm_entry_bytes * i;
            // A mapping holds the type at byte 0, the size at 8, the object id at 24 and the
            // address at 32. Id and type must both match, and the first match is taken.
            if (get_le64(m + 24) == oid && get_le32(m) == type_spaceman) {
                mapping = m;
                break;
            }
        }
        if (!mapping) {
            log_fatal(module_settings.debug, "%s: ERROR: spaceman not found.\n", module_name);
        } else {
            uint32_t size = get_le32(mapping + 8);
            uint64_t paddr = get_le64(mapping + 32);
            // The lower limit guarantees that the fixed fields and both device records can be read
            // without further checks; the upper one bounds the allocation.
            if (size < min_spaceman_bytes || size > max_spaceman_bytes) {
                log_fatal(module_settings.debug,
                          "%s: ERROR: Invalid or maliciously large spaceman size: %u (Max allowed: %llu, Min expected: "
                          "%zu).\n",
                          module_name, size, (unsigned long long)max_spaceman_bytes, size_t(min_spaceman_bytes));
            } else if (!(spaceman = static_cast<uint8_t *>(malloc(size)))) {
                log_fatal(module_settings.debug, "%s: ERROR: malloc error for spaceman_phys_t: %s\n", module_name,
                          strerror(errno));
            } else if (paddr > max_read_block) {
                // The buffer was already allocated by the condition before this one, so this
                // branch has to free it and return null.
                log_fatal(module_settings.debug,
                          "%s: ERROR: Potential overflow in pread offset for spaceman (paddr: %llu, block_size: %u).\n",
                          module_name, (unsigned long long)paddr, bs);
                free(spaceman);
                spaceman = nullptr;
            } else {
                uint64_t got = 0;
                // The object is read as one contiguous run of `size` bytes, which may span many
                // blocks.
                int reason = read_exact(fd, spaceman, size, paddr * bs, &got);
                if (reason) {
                    log_fatal(module_settings.debug,
                              "%s: ERROR: pread error reading spaceman (%zd bytes, expected %u): %s\n", module_name,
                              ssize_t(got), size, read_failure_text(reason));
                    free(spaceman);
                    spaceman = nullptr;
                } else {
                    *size_out = size;
                }
            }
        }
    }
    // All outcomes after the scan meet here. cpm may still be null, which free accepts, and
    // spaceman is non-null only when it was read in full.
    free(cpm);
    return spaceman;
}

// Record 0 starts at byte 48 and record 1 at byte 96.
static const uint8_t *sm_dev(const uint8_t *sm, int d) { return sm + sm_dev_first + sm_dev_bytes * d; }

// Returns 0 on failure as well as for a full container, so after a forced run past an error
// read_fs_info counts all blocks as used.
static uint64_t get_free_block_count() {
    uint32_t size = 0;
    uint8_t *sm = get_spaceman_buf(apfs_fd, &size);
    if (!sm) {
        log_fatal(module_settings.debug, "%s: ERROR: Failed to get spaceman buffer.\n", module_name);
        return 0;
    }
    uint32_t sm_bs = get_le32(sm + sm_block_size), nx_bs = get_le32(nx_super + nx_block_size);
    uint64_t total_free = 0;
    // Block counts from the two structures can only be combined when both use the same block size.
    if (sm_bs == 0 || sm_bs != nx_bs) {
        log_fatal(module_settings.debug, "%s: ERROR: Spaceman block size %u inconsistent with superblock %u.\n",
                  module_name, sm_bs, nx_bs);
        free(sm);
        return 0;
    }
    log_only(2, module_settings.debug, "%s: sm_block_size %x\n", module_name, sm_bs);
    log_only(2, module_settings.debug, "%s: blocks_per_chunk %x\n", module_name, get_le32(sm + sm_blocks_per_chunk));
    log_only(2, module_settings.debug, "%s: sd count=%i\n", module_name, 2);
    // Both records are always visited. One whose counts are zero passes the checks and adds
    // nothing, so a container with a single device needs no special case.
    for (int d = 0; d < 2; d++) {
        uint64_t count = get_le64(sm_dev(sm, d) + smd_block_count),
                 free_count = get_le64(sm_dev(sm, d) + smd_free_count);
        if (count > max_block_count) {
            log_fatal(module_settings.debug, "%s: ERROR: Maliciously large sm_dev[%d].sm_block_count: %llu.\n",
                      module_name, d, (unsigned long long)count);
            free(sm);
            return 0;
        }
        // A free count is at most its block count, itself at most 2^50, so the sum of both records
        // stays within 2^51.
        if (free_count > count) {
            log_fatal(module_settings.debug, "%s: ERROR: sm_dev[%d].sm_free_count %llu exceeds sm_block_count %llu.\n",
                      module_name, d, (unsigned long long)free_count, (unsigned long long)count);
            free(sm);
            return 0;
        }
        log_only(1, module_settings.debug, "%s: block_count %llX in sd %i\n", module_name, (unsigned long long)count,
                 d);
        log_only(1, module_settings.debug, "%s: free_count  %llX in sd %i\n", module_name,
                 (unsigned long long)free_count, d);
        if (__builtin_add_overflow(total_free, free_count, &total_free)) {
            log_fatal(module_settings.debug, "%s: ERROR: Overflow in total_free_count calculation.\n", module_name);
            free(sm);
            return 0;
        }
    }
    free(sm);
    return total_free;
}

// Reads container block `addr` (below 2^52, so its byte offset fits) into
// buf; false after a fatal message naming `what`.
static bool read_block(uint64_t addr, uint8_t *buf, const char *what) {
    // The buffers are reused from block to block; clearing first keeps an earlier block's bytes
    // from remaining after a short read.
    memset(buf, 0, apfs_block_size);
    uint64_t got = 0;
    int reason = read_exact(apfs_fd, buf, apfs_block_size, addr * apfs_block_size, &got);
    if (reason)
        log_fatal(module_settings.debug, "%s: ERROR: pread error reading %s from %llu (%zd bytes, expected %u): %s\n",
                  module_name, what, (unsigned long long)(addr * apfs_block_size), ssize_t(got), apfs_block_size,
                  read_failure_text(reason));
    return reason == 0;
}

// One chunk-info block: its chunks' bitmaps (or whole-chunk free counts)
// clear free blocks. Returns false after a fatal condition in a forced run.
static bool walk_chunk_info_block(const uint8_t *cib, uint8_t *bitmap_buf, uint64_t *bitmap, uint64_t totalblock,
                                  uint32_t blocks_per_chunk, progress_state *prog) {
    // The caller has limited this count to 65536, far more than one block can hold, so the loop
    // checks each entry's position itself.
    uint32_t count = get_le32(cib + cib_count);
    for (uint32_t j = 0; j < count; j++) {
        // The last entry that fits is j = 125, at byte 4040; j = 126 would start at 4072 and run
        // past 4096. A larger count therefore fails at entry 126, after the earlier entries have
        // already cleared their bits.
        if (uint64_t(ci_entry_bytes) * j + cib_first > apfs_block_size - ci_entry_bytes) {
            log_fatal(module_settings.debug,
                      "%s: ERROR: Overflow in chunk_info memcpy offset or OOB access for chunk %llu.\n", module_name,
                      (unsigned long long)j);
            return false;
        }
        const uint8_t *ci = cib + cib_first + ci_entry_bytes * j;
        // An entry holds the transaction id at byte 0, the chunk's first block at 8, its block and
        // free counts at 16 and 20, and the bitmap's address at 24. An address of 0 means the
        // chunk has no bitmap.
        uint64_t xid = get_le64(ci), ci_addr = get_le64(ci + 8), bitmap_addr = get_le64(ci + 24);
        uint32_t block_count = get_le32(ci + 16), free_count = get_le32(ci + 20);
        log_only(2, module_settings.debug, "%s: xid = %x, offset = %llx, bitTot = %llx, bit avl = %llx, block = %llx\n",
                 module_name, unsigned(xid), (unsigned long long)ci_addr, (unsigned long long)block_count,
                 (unsigned long long)free_count, (unsigned long long)bitmap_addr);
        if (bitmap_addr != 0) {
            if (bitmap_addr > max_read_block) {
                log_fatal(module_settings.debug, "%s: ERROR: Malicious physical address for bitmap entry: %llu.\n",
                          module_name, (unsigned long long)bitmap_addr);
                return false;
            }
            if (block_count == 0 || block_count > totalblock) {
                log_fatal(module_settings.debug,
                          "%s: ERROR: Maliciously large or zero ci_block_count (for qv_test_bit loop): %llu.\n",
                          module_name, (unsigned long long)block_count);
                return false;
            }
            // bitmap_buf is scratch space lent by read_bitmap, and each chunk overwrites it.
            if (!read_block(bitmap_addr, bitmap_buf, "bitmap entry")) return false;
            for (uint64_t k = 0; k < block_count; k++) {
                // One bitmap block describes 4096 * 8 = 32768 blocks. A chunk that claims more
                // fails at k = 32768, once the bits before it have been applied.
                if (k / 8 >= apfs_block_size) {
                    log_fatal(module_settings.debug,
                              "%s: ERROR: Block index %llu out of bounds for bitmap_entry_buf (size %u).\n",
                              module_name, (unsigned long long)k, apfs_block_size);
                    return false;
                }
                uint64_t block;
                // ci_addr comes straight from the disk and has no limit of its own, so the sum
                // could wrap round to a low block number and mark the wrong block free.
                if (__builtin_add_overflow(ci_addr, k, &block)) {
                    log_fatal(module_settings.debug, "%s: ERROR: Overflow in block+ci_addr calculation.\n",
                              module_name);
                    return false;
                }
                // Bits run from the lowest of each byte, and a set bit means used. With ci_addr
                // 32768 and k = 10 this tests bit 2 of byte 1, and a clear bit frees block 32778.
                if (!((bitmap_buf[k / 8] >> (k % 8)) & 1)) qv_clear_bit(block, bitmap, totalblock);
            }
        } else if (free_count == blocks_per_chunk) {
            // The chunk has no bitmap but its free count equals a full chunk, so the whole range
            // can be cleared at once. A chunk without a bitmap and with any other free count
            // matches neither branch and stays marked used.
            if (block_count == 0 || block_count > totalblock) {
                log_fatal(module_settings.debug, "%s: ERROR: Maliciously large or zero ci_block_count: %llu.\n",
                          module_name, (unsigned long long)block_count);
                return false;
            }
            uint64_t last;
            // Computed only to prove that the range does not wrap. The check above rules out a
            // block count of 0, so subtracting 1 cannot underflow.
            if (__builtin_add_overflow(ci_addr, uint64_t(block_count) - 1, &last)) {
                log_fatal(module_settings.debug, "%s: ERROR: Overflow in block+ci_addr calculation.\n", module_name);
                return false;
            }
            bitmap_clear_range(bitmap, ci_addr, block_count, totalblock);
        }
        progress_refresh(prog, j, count, 0);
    }
    return true;
}

// When the device cannot be opened, *out is left as it was.
void read_fs_info(const char *device, fs_info *out) {
    // This also fills nx_super, from which the block size and total are taken below.
    if (fs_open(device) != 0) return;
    uint64_t free_blocks = get_free_block_count();
    // Clearing the field first leaves a NUL after the copy, which strncpy alone does not promise.
    memset(out->fs, 0, sizeof out->fs);
    strncpy(out->fs, "APFS", sizeof out->fs - 1);
    out->block_size = get_le32(nx_super + nx_block_size);
    out->totalblock = get_le64(nx_super + nx_block_count);
    // Without this check the unsigned subtraction below could wrap to a huge used count.
    if (free_blocks > out->totalblock) {
        log_fatal(module_settings.debug, "ERROR: Free blocks (%llu) greater than total blocks (%llu).\n",
                  (unsigned long long)free_blocks, (unsigned long long)out->totalblock);
        fs_close();
        return;
    }
    // Both fields get the same figure, derived from the space manager's counters and not from a
    // walk over the bitmaps: 1000 blocks with 400 free give 600.
    out->usedblocks = out->superBlockUsedBlocks = out->totalblock - free_blocks;
    // The product goes straight into device_size, and the zero test comes first.
    if (out->block_size == 0 ||
        __builtin_mul_overflow(uint64_t(out->block_size), out->totalblock, &out->device_size)) {
        log_fatal(module_settings.debug,
                  "ERROR: Potential overflow or division by zero in device size calculation. totalblock: %llu, "
                  "block_size: %u\n",
                  (unsigned long long)out->totalblock, out->block_size);
    }
    fs_close();
}

// The total comes from `facts`, which should describe this same device. It sizes the bitmap and is
// the upper limit for the blocks cleared.
void read_bitmap(const char *device, uint64_t *bitmap, int ui_mode, fs_info facts) {
    if (fs_open(device) != 0) return;
    uint64_t totalblock = facts.totalblock;
    // Starting with everything used means that whatever a later error leaves unvisited stays
    // marked used. Bits cleared before the error are not restored.
    bitmap_fill(bitmap, totalblock, true);
    progress_state prog;
    progress_start(&prog, 0, totalblock, totalblock, progress_kind_bitmap, 1);

    uint32_t sm_size = 0;
    uint8_t *sm = get_spaceman_buf(apfs_fd, &sm_size);
    if (!sm) {
        log_fatal(module_settings.debug, "%s: ERROR: Failed to get spaceman buffer.\n", module_name);
        // Nothing else has been allocated yet, so this path only has to close the device and does
        // not go through `done`.
        fs_close();
        return;
    }
    // These start as null so that `done` can free them from any jump. They and the two values
    // below are set up before the first goto because C++ does not allow a jump past an initialised
    // variable into its scope.
    uint8_t *cib = nullptr, *bitmap_buf = nullptr;
    uint64_t blocks_per_chunk = get_le32(sm + sm_blocks_per_chunk);
    uint64_t chunks_per_cib = get_le32(sm + sm_chunks_per_cib);
    if (blocks_per_chunk == 0 || blocks_per_chunk > totalblock) {
        log_fatal(module_settings.debug, "%s: ERROR: Maliciously large or zero blocks_per_chunk: %llu.\n", module_name,
                  (unsigned long long)blocks_per_chunk);
        goto done;
    }
    if (!(cib = static_cast<uint8_t *>(malloc(apfs_block_size)))) {
        log_fatal(module_settings.debug, "%s: ERROR: malloc error for chunk_info_block_buf: %s\n", module_name,
                  strerror(errno));
        goto done;
    }
    if (!(bitmap_buf = static_cast<uint8_t *>(malloc(apfs_block_size)))) {
        log_fatal(module_settings.debug, "%s: ERROR: malloc error for bitmap_entry_buf: %s\n", module_name,
                  strerror(errno));
        goto done;
    }
    for (int d = 0; d < 2; d++) {
        const uint8_t *dev = sm_dev(sm, d);
        // A large container adds one level: when the address-block count is non-zero, the array
        // lists chunk-info address blocks; otherwise it lists the chunk-info blocks themselves.
        uint64_t n = get_le32(dev + smd_cab_count);
        if (n == 0) n = get_le32(dev + smd_cib_count);
        uint32_t addr_offset = get_le32(dev + smd_addr_offset);
        // With n at most 2^24 the array takes at most 2^27 bytes, so adding the 32-bit offset to
        // it cannot overflow 64 bits.
        if (n > max_chunk_info_blocks) {
            log_fatal(module_settings.debug,
                      "%s: ERROR: Maliciously large or zero cnt_count for sd %d: %llu (Max allowed: %llu).\n",
                      module_name, d, (unsigned long long)n, (unsigned long long)max_chunk_info_blocks);
            goto done;
        }
        log_only(2, module_settings.debug, "%s: sd %u, sm_offset %llx, cnt_count %llu\n", module_name, unsigned(d),
                 (unsigned long long)addr_offset, (unsigned long long)n);
        // A record with no array describes no chunks, as with a second device that is not there.
        if (addr_offset == 0 || n == 0) continue;
        // The address array is read from the object as read: it must lie
        // wholly inside it.
        if (uint64_t(addr_offset) + n * 8 > sm_size) {
            log_fatal(module_settings.debug,
                      "%s: ERROR: chunk-info address array (offset %u, %llu entries) does not fit in the space manager "
                      "(%u bytes).\n",
                      module_name, addr_offset, (unsigned long long)n, sm_size);
            goto done;
        }
        log_only(2, module_settings.debug, "%s: check each chunk\n", module_name);
        for (uint64_t i = 0; i < n; i++) {
            uint64_t a = get_le64(sm + addr_offset + 8 * i);
            log_only(2, module_settings.debug, "%s: check chunk %llu\n", module_name, (unsigned long long)i);
            log_only(2, module_settings.debug, "%s: bitmap addr  %llx\n", module_name, (unsigned long long)a);
            // Block 0 is the container superblock and cannot be a chunk-info block. The upper
            // limit is 2^52 - 1, equal to max_read_block, as read_block requires.
            if (a == 0 || a > UINT64_MAX / apfs_block_size) {
                log_fatal(module_settings.debug, "%s: ERROR: Malicious physical address for chunk info block: %llu.\n",
                          module_name, (unsigned long long)a);
                goto done;
            }
            if (!read_block(a, cib, "chunk info block")) goto done;
            // The count is read before the type is known; this works because a chunk-info address
            // block keeps its own count at the same offset.
            uint32_t info_count = get_le32(cib + cib_count);
            log_only(2, module_settings.debug, "%s: chunk_info_count %x\n", module_name, info_count);
            log_only(2, module_settings.debug, "%s: block type %x\n", module_name, obj_type(cib));
            if (info_count == 0 || info_count > max_chunk_info_count) {
                log_fatal(module_settings.debug,
                          "%s: ERROR: Maliciously large or zero cib_chunk_info_count: %u (Max allowed: %llu).\n",
                          module_name, info_count, (unsigned long long)max_chunk_info_count);
                goto done;
            }
            if (obj_type(cib) == type_chunk_info) {
                log_only(3, module_settings.debug, "%s: get addr %llx\n", module_name, (unsigned long long)a);
                // The casts lose nothing, since blocks_per_chunk was read as a 32-bit field.
                if (!walk_chunk_info_block(cib, bitmap_buf, bitmap, totalblock, uint32_t(blocks_per_chunk), &prog))
                    goto done;
                continue;
            }
            // Not a chunk-info block (a chunk-info address block): its
            // chunks are kept used, but its place must lie in the container.
            if (chunks_per_cib == 0 || chunks_per_cib > max_chunks_per_cib) {
                log_fatal(module_settings.debug,
                          "%s: ERROR: Maliciously large or zero spaceman.sm_chunks_per_cib: %llu.\n", module_name,
                          (unsigned long long)chunks_per_cib);
                goto done;
            }
            uint64_t first_block = i * chunks_per_cib * blocks_per_chunk;
            if (first_block >= totalblock) {
                log_fatal(module_settings.debug, "%s: ERROR: bitmap_block %llu exceeds fs_info.totalblock %llu.\n",
                          module_name, (unsigned long long)first_block, (unsigned long long)totalblock);
                goto done;
            }
        }
    }
// Success and failure both arrive here, so each buffer is freed and the device closed exactly
// once.
done:
    free(cib);
    free(bitmap_buf);
    free(sm);
    fs_close();
    // Runs after an error too, so the progress state gets its last update on each path that
    // reaches `done`.
    progress_refresh(&prog, 1, 1, 1);
}

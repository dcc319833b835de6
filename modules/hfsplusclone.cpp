// HFS+ module: one block is the allocation block of the volume header, or a
// 512-byte sector when the volume sits inside an HFS wrapper (then the
// wrapper's own area stays used). The allocation file, one bit per
// allocation block, most significant bit first, set = used, clears the free
// blocks. After a copy onto a larger block device the fix-up moves the
// alternate volume header to the device's end.
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <initializer_list>
#include <sys/stat.h>
#include <unistd.h>

#include "byte_order.h"
#include "module.h"

// Turns an HFS+ volume header and its allocation file into the facts and the used-block bitmap
// that the engine works from, and repairs the volume's tail after a copy. fs_open comes first: it
// fills the shared buffers volume_header and wrapper, and the small accessors decode geometry from
// those on demand. read_fs_info and read_bitmap each open, read and close on their own, so
// read_bitmap depends on facts taken from the same volume. post_clone_fixup uses none of this
// state and works through the target's descriptor.
static const char module_name[] = "hfsplusclone.cpp";

// Counted from the start of the HFS+ volume, so for an embedded volume it is added to the embedded
// offset.
static constexpr off_t header_offset = 1024;
static constexpr int header_bytes = 512;
// Enough of the wrapper to reach the last field read from it, the two bytes at 0x80; the assertion
// below guards that if an offset changes.
static constexpr int wrapper_keep_bytes = 162;
static constexpr uint16_t sig_hfs_plus = 0x482B;  // "H+"
static constexpr uint16_t sig_hfsx = 0x4858;      // "HX"
static constexpr uint16_t sig_wrapper = 0x4244;   // "BD"
static constexpr uint32_t attr_unmounted = 1u << 8;
static constexpr uint32_t attr_inconsistent = 1u << 11;
// A plain volume's count is a 32-bit field and cannot reach this. The bound matters for a wrapped
// volume, whose count is the device size in sectors: 2^40 sectors of 512 bytes are 2^49 bytes.
static constexpr uint64_t max_total_blocks = uint64_t(1) << 40;
// One extent is read into memory whole, so this caps a single allocation at 1 GiB. At one bit per
// block that describes 2^33 blocks, more than a 32-bit block count can name.
static constexpr uint64_t max_extent_bytes = 1073741824;
// Both the distance from the end and the length copied, so the fix-up moves everything from the
// header to the end of the volume as one piece.
static constexpr int alt_header_bytes = 1024;

// Volume header offsets (big-endian).
static constexpr int vh_signature = 0x00, vh_version = 0x02, vh_attributes = 0x04, vh_block_size = 0x28,
                     vh_total_blocks = 0x2C, vh_free_blocks = 0x30, vh_allocation_fork = 0x70,
                     vh_extents_fork = 0xC0, vh_catalog_fork = 0x110, vh_attributes_fork = 0x160,
                     vh_startup_fork = 0x1B0;
// A fork record is 16 bytes of sizes followed by eight 8-byte extents (start block, block count):
// 16 + 64 = 80 bytes, or 0x50, which is also the spacing of the last four fork offsets above.
static constexpr int fork_extents = 16, fork_extent_count = 8;
static_assert(vh_startup_fork + fork_extents + 8 * fork_extent_count == header_bytes);
// Wrapper (master directory block) offsets.
static constexpr int mdb_alloc_block_size = 0x14, mdb_first_alloc_block = 0x1C, mdb_embed_signature = 0x7C,
                     mdb_embed_start = 0x7E, mdb_embed_count = 0x80;
static_assert(mdb_embed_count + 2 <= wrapper_keep_bytes);

// Given as the debug level with level-2 lines: they are logged whatever -d says.
static constexpr int log_always = 2;

// Negative means no device is open; fs_close relies on this and restores it.
static int hfs_fd = -1;
// Kept as raw big-endian bytes. On a wrapped volume it first receives the wrapper's block and is
// then overwritten by the embedded header.
static uint8_t volume_header[header_bytes];
static uint8_t wrapper[wrapper_keep_bytes];
// Set for a wrapped volume only, where the image covers the whole device; otherwise it stays 0.
static uint64_t hfs_device_size;

static uint32_t block_size_of_header() { return get_be32(volume_header + vh_block_size); }
static uint32_t total_blocks_of_header() { return get_be32(volume_header + vh_total_blocks); }
static uint32_t free_blocks_of_header() { return get_be32(volume_header + vh_free_blocks); }
// fs_open zeroes the buffer and copies into it only after seeing the wrapper signature, so nonzero
// leading bytes mean a wrapper was found.
static bool is_wrapped() { return get_be16(wrapper) != 0; }
// Mixes two units: the first allocation block is given in 512-byte sectors, the embedded start in
// wrapper allocation blocks. With first block 16, wrapper block size 4096 and start 2, the result
// is 8192 + 8192 = 16384 bytes. The casts keep the products in 64 bits.
static uint64_t embedded_offset() {
    return uint64_t(get_be16(wrapper + mdb_first_alloc_block)) * 512 +
           uint64_t(get_be32(wrapper + mdb_alloc_block_size)) * get_be16(wrapper + mdb_embed_start);
}

// May be called again without harm, since the descriptor is reset to -1 after closing.
static void fs_close() {
    if (hfs_fd >= 0) close(hfs_fd);
    hfs_fd = -1;
}

// Lets an error path release the device and return in one statement. A fatal report can return to
// its caller under the force option, so the paths that use this cannot count on the run ending
// there.
static int fatal_close(int result) {
    fs_close();
    return result;
}

static bool read_header_at(off_t offset) { return read_exact(hfs_fd, volume_header, header_bytes, offset) == 0; }

// The embedded volume must fill the wrapper's embedded extent exactly, in
// whole allocation blocks, or block numbers would land outside it.
static bool embedded_geometry_agrees() {
    // Checked for power of two before it is used as a divisor below: 4096 & 4095 is 0 and passes,
    // 3072 & 3071 is 0x800 and fails.
    uint32_t bs = block_size_of_header(), wrapper_bs = get_be32(wrapper + mdb_alloc_block_size);
    uint64_t offset = embedded_offset();
    // A zero or odd block size would divide by zero or give no sectors per
    // allocation block.
    if (bs < 512 || (bs & (bs - 1)) != 0) {
        log_fatal(module_settings.debug, "ERROR: Invalid block size detected in superblock: %llu.\n",
                  (unsigned long long)bs);
        return false;
    }
    if (wrapper_bs % bs != 0) {
        log_fatal(module_settings.debug, "%s: HFS_Plus wrapper block size %u is not a multiple of block size %u.\n",
                  module_name, wrapper_bs, bs);
        return false;
    }
    // read_bitmap divides this offset by the block size to get a whole number of blocks. 16384
    // with 4096-byte blocks gives 4; 6144 would leave 2048 over and shift each bit onto the wrong
    // sectors, so it is refused.
    if (offset % bs != 0) {
        log_fatal(module_settings.debug,
                  "%s: HFS_Plus embedded volume offset %lu is not a multiple of block size %u.\n", module_name,
                  (unsigned long)offset, bs);
        return false;
    }
    // Both sizes are computed in bytes and in 64 bits, because the two counts use different block
    // sizes: 1000 blocks of 4096 equal 500 wrapper blocks of 8192.
    uint64_t plus_size = uint64_t(total_blocks_of_header()) * bs;
    uint64_t embed_size = uint64_t(wrapper_bs) * get_be16(wrapper + mdb_embed_count);
    if (plus_size != embed_size) {
        log_fatal(module_settings.debug,
                  "%s: HFS_Plus embedded volume size %lu doesn't match wrapper embed size %lu.\n", module_name,
                  (unsigned long)plus_size, (unsigned long)embed_size);
        return false;
    }
    return true;
}

// Takes both the H+ and the HX signature, and reports any other one itself, so callers need no
// message of their own.
static bool signature_accepted() {
    uint32_t sig = get_be16(volume_header + vh_signature);
    log_only(2, module_settings.debug, "%s: HFS_Plus signature %x \n", module_name, sig);
    if (sig == sig_hfs_plus || sig == sig_hfsx) return true;
    log_fatal(module_settings.debug, "%s: HFS_Plus incorrect signature %x'\n", module_name, sig);
    return false;
}

// Returns 0 with hfs_fd open and volume_header holding the HFS+ header, embedded or not; returns
// -1 with the device already closed.
static int fs_open(const char *device) {
    // Without this, a plain volume opened after a wrapped one would still look wrapped to
    // is_wrapped.
    memset(wrapper, 0, sizeof wrapper);
    hfs_device_size = 0;
    hfs_fd = open(device, O_RDONLY);
    if (hfs_fd < 0 || lseek(hfs_fd, header_offset, SEEK_SET) != header_offset) {
        log_fatal(module_settings.debug, "%s: device %s seek fail\n", module_name, device);
        return fatal_close(-1);
    }
    if (!read_header_at(header_offset)) {
        log_fatal(module_settings.debug, "%s: read HFSPlusVolumeHeader fail\n", module_name);
        return fatal_close(-1);
    }
    // Shows the two bytes in host order, before conversion: on a little-endian machine H+ prints
    // as 2b48 rather than 482b.
    uint16_t stored;
    memcpy(&stored, volume_header, 2);
    log_only(2, module_settings.debug, "%s: HFS_Plus signature original endian %x \n", module_name, unsigned(stored));
    if (get_be16(volume_header + vh_signature) == sig_wrapper) {
        hfs_device_size = get_device_size(&hfs_fd);
        // Must happen before the next header read, which reuses volume_header and would destroy
        // the wrapper's fields.
        memcpy(wrapper, volume_header, sizeof wrapper);
        // A wrapper signature without an embedded H+ one is a plain HFS volume, which has no HFS+
        // header to read.
        if (get_be16(wrapper + mdb_embed_signature) != sig_hfs_plus) {
            log_fatal(module_settings.debug, "%s: HFS_Plus volume is really just HFS, can't clone that.\n",
                      module_name);
            return fatal_close(-1);
        }
        uint64_t offset = embedded_offset();
        if (lseek(hfs_fd, off_t(offset + header_offset), SEEK_SET) != off_t(offset + header_offset)) {
            log_fatal(module_settings.debug,
                      "%s: failed seeking to embedded HFS Plus superblock at offset %lu on device %s.\n", module_name,
                      (unsigned long)(offset + header_offset), device);
            return fatal_close(-1);
        }
        // The embedded volume has its header 1024 bytes in, like a standalone one: with an
        // embedded offset of 16384 it is read at 17408.
        if (!read_header_at(off_t(offset + header_offset))) {
            log_fatal(module_settings.debug, "%s: read embedded HFSPlusVolumeHeader fail.\n", module_name);
            return fatal_close(-1);
        }
        // The wrapper promised H+, so that is tried first. Any other signature goes through
        // signature_accepted, which still admits HX; the geometry check runs on both paths, as
        // read_bitmap later divides by this block size.
        if (get_be16(volume_header + vh_signature) == sig_hfs_plus) {
            log_only(0, module_settings.debug, "%s: HFS_Plus embedded volume found at offset %lu.\n", module_name,
                     (unsigned long)offset);
            if (!embedded_geometry_agrees()) return fatal_close(-1);
            log_only(2, module_settings.debug, "%s: HFS_Plus signature %x \n", module_name, sig_hfs_plus);
        } else if (!signature_accepted() || !embedded_geometry_agrees()) {
            return fatal_close(-1);
        }
    } else if (!signature_accepted()) {
        return fatal_close(-1);
    }
    uint32_t attributes = get_be32(volume_header + vh_attributes);
    log_only(3, module_settings.debug, "%s: Signature=%c%c\n", module_name, volume_header[0], volume_header[1]);
    log_only(3, module_settings.debug, "%s: Version=%i\n", module_name, int(get_be16(volume_header + vh_version)));
    log_only(3, module_settings.debug, "%s: Attr-Unmounted=%i(1 is clean, 0 is dirty)\n", module_name,
             int((attributes & attr_unmounted) != 0));
    log_only(3, module_settings.debug, "%s: Attr-Inconsistent=%i\n", module_name,
             int((attributes & attr_inconsistent) != 0));
    // The unmounted bit alone decides whether to go on; the inconsistent bit is just logged. With
    // the check ignored, a dirty volume is accepted too.
    if (module_settings.ignore_fschk) {
        log_only(1, module_settings.debug, "%s: Ignore filesystem check\n", module_name);
    } else if (attributes & attr_unmounted) {
        log_only(3, module_settings.debug, "%s: HFS_Plus '%s' is clean\n", module_name, device);
    } else {
        log_fatal(module_settings.debug,
                  "%s: HFS_Plus Volume '%s' is scheduled for a check or it was shutdown\nuncleanly. Please fix it "
                  "by fsck.\n",
                  module_name, device);
        // After an unclean shutdown the allocation file may lag behind the data, so blocks it
        // calls free could be in use.
        return fatal_close(-1);
    }
    return 0;
}

// Expects a pointer to a fork record inside volume_header: a 64-bit logical size, clump size at
// byte 8, total blocks at byte 12, then the extents.
static void print_fork_data(const uint8_t *fork) {
    log_only(2, module_settings.debug, "%s: logicalSize: %#lx\n", module_name, (unsigned long)get_be64(fork));
    log_only(2, module_settings.debug, "%s: clumpSize: %i\n", module_name, int(get_be32(fork + 8)));
    log_only(2, module_settings.debug, "%s: totalBlocks: %i\n", module_name, int(get_be32(fork + 12)));
    for (int i = 0; i < fork_extent_count; i++) {
        const uint8_t *e = fork + fork_extents + 8 * i;
        log_only(2, module_settings.debug, "%s: \texten %i startBlock: %i\n", module_name, i, int(get_be32(e)));
        log_only(2, module_settings.debug, "%s: \texten %i blockCount: %i\n", module_name, i, int(get_be32(e + 4)));
    }
}

// Walks the allocation file's 8 extents. o is the embedded volume's offset
// in allocation blocks, k the engine blocks per allocation block.
static void read_allocation_bitmap(fs_info facts, uint64_t *bitmap, progress_state *prog, uint64_t o, uint64_t k) {
    // Several returns below leave the walk early. They are harmless to the bitmap's meaning
    // because read_bitmap has set every bit first: blocks not reached stay used.
    uint32_t bs = block_size_of_header(), total = total_blocks_of_header();
    uint64_t totalblock = facts.totalblock;
    // n is the volume block the next bit describes. It runs on across extents, since they are
    // consecutive pieces of one file, and it does not include o.
    uint64_t n = 0, used = 0, freed = 0, examined_before = 0;
    // Also switches off the whole-byte shortcut below, so that each block gets its own log line.
    bool verbose = module_settings.debug >= 3;
    const uint8_t *fork = volume_header + vh_allocation_fork;
    for (int x = 0; x < fork_extent_count; x++) {
        const uint8_t *e = fork + fork_extents + 8 * x;
        // Converted from allocation blocks to bytes in 64 bits, as a 32-bit product could
        // overflow: start block 10 with 4096-byte blocks becomes 40960.
        uint64_t start = uint64_t(get_be32(e)) * bs, length = uint64_t(get_be32(e + 4)) * bs;
        log_only(2, log_always, "%s: tb = %u\n", module_name, total);
        log_only(2, log_always, "%s: extent_block = %u\n", module_name, unsigned(examined_before));
        log_only(2, log_always, "%s: allocation_exten = %i\n", module_name, x);
        log_only(2, log_always, "%s: allocation_start_block = %llu\n", module_name, (unsigned long long)start);
        log_only(2, log_always, "%s: allocation_block_size = %llu\n", module_name, (unsigned long long)length);
        // An unused slot has both fields zero. It is skipped rather than ending the loop, so later
        // slots are still looked at.
        if (start == 0 && length == 0) continue;
        if (length > max_extent_bytes) {
            log_fatal(module_settings.debug,
                      "ERROR: Maliciously large allocation_block_size detected: %llu. Max allowed: %llu\n",
                      (unsigned long long)length, (unsigned long long)max_extent_bytes);
            return;
        }
        // Extent positions are relative to the HFS+ volume, so the embedded offset is added back:
        // with o = 4 and 4096-byte blocks, 40960 becomes 57344 on the device.
        uint64_t position = o * bs + start;
        // malloc(0) may return null, which would look like a failed allocation, so an empty extent
        // asks for one byte.
        uint8_t *extent_bitmap = static_cast<uint8_t *>(malloc(length ? length : 1));
        if (!extent_bitmap) {
            log_fatal(module_settings.debug, "%s: ERROR: malloc error for extent_bitmap: %s\n", module_name,
                      strerror(errno));
            return;
        }
        uint64_t got = 0;
        if (int reason = read_exact(hfs_fd, extent_bitmap, length, position, &got)) {
            // The blocks not walked keep their set bits.
            log_screen(0, module_settings.debug, "%s: ERROR: read hfsp bitmap fail (read %zd, expected %llu): %s\n",
                       module_name, ssize_t(got), (unsigned long long)length, read_failure_text(reason));
            free(extent_bitmap);
            return;
        }
        uint64_t n_at_start = n;
        // The file can hold more bits than the volume has blocks. With a total of 1001, byte 125
        // supplies just its top bit for block 1000, and the other seven are ignored.
        for (uint64_t byte = 0; byte < length && n < total; byte++) {
            uint8_t bits = extent_bitmap[byte];
            // Takes eight blocks at once when they share one state. Near the end, with fewer than
            // eight blocks left, the bit loop runs instead so that spare bits are neither counted
            // nor written.
            if (n + 8 <= total && !verbose && (bits == 0xFF || bits == 0x00)) {
                if (bits == 0xFF) {
                    // The bits are already set by the initial fill. The index is the last engine
                    // block of the eight: for o = 4, n = 16, k = 8 it is 28 * 8 - 1 = 223.
                    qv_test_bit((o + n + 8) * k - 1, bitmap, totalblock);  // bound check only
                    used += 8;
                } else {
                    // Clears the engine blocks of eight allocation blocks: for o = 4, n = 16, k =
                    // 8 that is 64 sectors from 160 on.
                    bitmap_clear_range(bitmap, (o + n) * k, 8 * k, totalblock);
                    freed += 8;
                }
                n += 8;
            } else {
                // The top bit is the lowest block: a byte of 0xA0 marks blocks n and n + 2 used
                // and the other six free. n advances with the bit, so the outer loop needs no step
                // of its own here.
                for (int bit = 7; bit >= 0 && n < total; bit--, n++) {
                    if ((bits >> bit) & 1) {
                        bitmap_set_range(bitmap, (o + n) * k, k, totalblock);
                        used++;
                        if (verbose)
                            log_only(3, module_settings.debug, "%s: used block= %u\n", module_name, unsigned(n));
                    } else {
                        bitmap_clear_range(bitmap, (o + n) * k, k, totalblock);
                        freed++;
                        if (verbose)
                            log_only(3, module_settings.debug, "%s: free block= %u\n", module_name, unsigned(n));
                    }
                }
            }
            // One refresh per 4096 bitmap bytes, which is 32768 blocks.
            if ((byte & 4095) == 4095) progress_refresh(prog, n, n, 0);
        }
        progress_refresh(prog, n, n, 0);
        examined_before = n - n_at_start;
        log_only(2, log_always, "%s: next exten\n", module_name);
        log_only(2, log_always, "%s: extent_bitmap:%p\n", module_name, static_cast<void *>(extent_bitmap));
        free(extent_bitmap);
        // Running totals over the extents so far, not the figures of this extent alone.
        log_only(2, log_always, "%s: bfree:%u\n", module_name, unsigned(freed));
        log_only(2, log_always, "%s: bused:%u\n", module_name, unsigned(used));
    }
    // Cross-checks the walk against the header's free count. Blocks not described by these extents
    // keep their set bits but are not in used, so they show up here as a difference. The bitmap is
    // already written by this point.
    uint64_t expected = uint64_t(total) - free_blocks_of_header();
    if (used != expected)
        log_fatal(module_settings.debug, "%s: bitmap count error, used:%lu, mbitmap:%lu\n", module_name,
                  (unsigned long)used, (unsigned long)expected);
}

// Leaves *out untouched when the volume cannot be opened; the later error returns leave it partly
// filled.
void read_fs_info(const char *device, fs_info *out) {
    if (fs_open(device) != 0) return;
    memset(out->fs, 0, sizeof out->fs);
    strncpy(out->fs, "HFS Plus", sizeof out->fs - 1);
    uint64_t free_blocks;
    uint32_t bs = block_size_of_header();
    if (is_wrapped()) {
        // With a wrapper the image counts in sectors over the whole device, so the areas before
        // and after the embedded volume are included.
        out->block_size = 512;
        // Rounds down to whole sectors: 1000100 bytes give 1953.
        out->totalblock = hfs_device_size / 512;
        // Free allocation blocks become free sectors: 100 free blocks of 4096 bytes are 800.
        // fs_open has already made sure that bs is at least 512 here, so the quotient is not zero.
        free_blocks = uint64_t(bs / 512) * free_blocks_of_header();
    } else {
        // fs_open checks the block size of embedded volumes only, so a plain one is checked here.
        // Zero needs its own test because 0 & (0 - 1) is 0 and would pass as a power of two.
        if (bs == 0 || (bs & (bs - 1)) != 0) {
            log_fatal(module_settings.debug, "ERROR: Invalid block size detected in superblock: %llu.\n",
                      (unsigned long long)bs);
            fs_close();
            return;
        }
        out->block_size = bs;
        out->totalblock = total_blocks_of_header();
        free_blocks = free_blocks_of_header();
    }
    if (out->totalblock == 0 || out->totalblock > max_total_blocks) {
        log_fatal(module_settings.debug,
                  "ERROR: Maliciously large or zero total blocks detected in superblock: %llu.\n",
                  (unsigned long long)out->totalblock);
        fs_close();
        return;
    }
    // Keeps the unsigned subtraction below from wrapping to a huge used count.
    if (free_blocks > out->totalblock) {
        log_fatal(module_settings.debug, "ERROR: Free blocks (%llu) greater than total blocks (%llu).\n",
                  (unsigned long long)free_blocks, (unsigned long long)out->totalblock);
        fs_close();
        return;
    }
    // Both figures come from the header's free count; the allocation file is not read here.
    out->usedblocks = out->superBlockUsedBlocks = out->totalblock - free_blocks;
    // The builtin stores the product in device_size as well as reporting whether it fitted.
    if (__builtin_mul_overflow(uint64_t(out->block_size), out->totalblock, &out->device_size)) {
        log_fatal(module_settings.debug,
                  "ERROR: Potential overflow in device size calculation. totalblock: %llu, block_size: %llu\n",
                  (unsigned long long)out->totalblock, (unsigned long long)out->block_size);
        fs_close();
        return;
    }
    log_only(2, log_always, "%s: blockSize:%llu\n", module_name, (unsigned long long)out->block_size);
    log_only(2, log_always, "%s: totalBlocks:%llu\n", module_name, (unsigned long long)out->totalblock);
    log_only(2, log_always, "%s: freeBlocks:%llu\n", module_name,
             (unsigned long long)(out->totalblock - out->usedblocks));
    log_only(2, log_always, "%s: superBlockUsedBlocks:%llu\n", module_name,
             (unsigned long long)out->superBlockUsedBlocks);
    for (int f : {vh_allocation_fork, vh_extents_fork, vh_catalog_fork, vh_attributes_fork, vh_startup_fork})
        print_fork_data(volume_header + f);
    fs_close();
}

void read_bitmap(const char *device, uint64_t *bitmap, int ui_mode, fs_info facts) {
    if (fs_open(device) != 0) return;
    progress_state prog;
    // Progress is measured in allocation blocks of the HFS+ volume, the unit of n in the walk,
    // even when the image counts in sectors.
    progress_start(&prog, 0, total_blocks_of_header(), total_blocks_of_header(), progress_kind_bitmap, 1);
    // Has to come before the walk, which clears what is free: the wrapper's area, anything past
    // the embedded volume and extents that fail to read all stay used.
    bitmap_fill(bitmap, facts.totalblock, true);
    // For a plain volume bit n of the allocation file is simply engine block n.
    uint64_t o = 0, k = 1;
    if (is_wrapped()) {
        if (facts.block_size == 0) {
            fs_close();
            return;
        }
        // With an embedded offset of 16384, 4096-byte blocks and 512-byte sectors, o is 4 and k is
        // 8, so volume block 10 covers sectors 112 to 119.
        o = embedded_offset() / block_size_of_header();
        k = block_size_of_header() / facts.block_size;
    }
    read_allocation_bitmap(facts, bitmap, &prog, o, k);
    fs_close();
    progress_refresh(&prog, 1, 1, 1);
}

// After a copy onto a larger block device, the alternate volume header must
// sit 1024 bytes before the device's end, where the filesystem looks for it.
int post_clone_fixup(int *target_fd, fs_info facts, tool_options options) {
    // Returns 0 when the header was moved or nothing needed moving, and 1 when the move was needed
    // but failed or could not be judged.
    int debug = options.debug;
    if (!target_fd || *target_fd < 0) return 0;
    struct stat st;
    if (fstat(*target_fd, &st) != 0) {
        log_only(1, debug, "%s: post_clone_fixup: fstat failed: %s\n", module_name, strerror(errno));
        return 1;
    }
    // A regular file or a pipe is left as it is.
    if (!S_ISBLK(st.st_mode)) return 0;
    uint64_t target_size = get_device_size(target_fd);
    if (target_size == 0) {
        log_only(1, debug, "%s: post_clone_fixup: target_size is 0, skipping\n", module_name);
        return 0;
    }
    uint64_t source_size = facts.device_size;
    // At equal size the copied header is already in the right place; a smaller target has no added
    // space to move it into.
    if (source_size >= target_size) {
        log_only(2, debug, "%s: post_clone_fixup: target (%llu) <= source (%llu), no fixup needed\n", module_name,
                 (unsigned long long)target_size, (unsigned long long)source_size);
        return 0;
    }
    // Guards the unsigned subtraction that follows.
    if (source_size < uint64_t(alt_header_bytes)) {
        log_only(1, debug, "%s: post_clone_fixup: source device_size (%llu) < 1024, cannot read alt VH\n", module_name,
                 (unsigned long long)source_size);
        return 1;
    }
    // For a source of 1048576 bytes and a target of 2097152, the header goes from 1047552 to
    // 2096128.
    long long from = (long long)(source_size - alt_header_bytes), to = (long long)(target_size - alt_header_bytes);
    log_only(1, debug,
             "%s: post_clone_fixup: copying HFS+ alt VH from offset %lld to %lld (target_size=%llu, src_size=%llu)\n",
             module_name, from, to, (unsigned long long)target_size, (unsigned long long)source_size);
    char link[64], path[4096];
    // On Linux this link names the file behind the descriptor, which gives a path to open a second
    // time.
    snprintf(link, sizeof link, "/proc/self/fd/%d", *target_fd);
    // readlink adds no terminator, so one byte is held back for the one stored below.
    ssize_t len = readlink(link, path, sizeof path - 1);
    if (len < 0) {
        log_screen(0, debug, "%s: post_clone_fixup: cannot resolve target fd path via %s: %s\n", module_name, link,
                   strerror(errno));
        return 1;
    }
    path[len] = '\0';
    // The engine's descriptor may be write-only: read through our own.
    int rfd = open(path, O_RDONLY);
    if (rfd < 0) {
        log_screen(0, debug, "%s: post_clone_fixup: cannot re-open target %s O_RDONLY for reading: %s\n", module_name,
                   path, strerror(errno));
        return 1;
    }
    uint8_t alt[alt_header_bytes];
    // Failure is assumed; just the complete write changes it, so the other branches only log and
    // fall through to the close.
    int result = 1;
    uint64_t got = 0;
    // Reads from the target, not the source: the copy has already placed the header where the
    // source volume ended, so this must run after the data is written.
    if (int reason = read_exact(rfd, alt, sizeof alt, uint64_t(from), &got)) {
        log_screen(0, debug, "%s: post_clone_fixup: read alt VH failed (read %zd, expected %zu): %s\n", module_name,
                   ssize_t(got), sizeof alt, read_failure_text(reason));
    } else if (get_be16(alt) != sig_hfs_plus && get_be16(alt) != sig_hfsx) {
        // Writing unchecked bytes to the device's end could put unrelated data there. A wrapper's
        // own BD signature is refused here as well.
        log_screen(0, debug,
                   "%s: post_clone_fixup: alt VH at offset %lld has invalid signature 0x%04x, skipping (source may "
                   "not be HFS+ at this offset)\n",
                   module_name, from, get_be16(alt));
    } else if (lseek(*target_fd, to, SEEK_SET) != to) {
        log_screen(0, debug, "%s: post_clone_fixup: seek to dst alt VH offset %lld failed: %s\n", module_name, to,
                   strerror(errno));
    } else {
        // Leaves the target's file position at its end. The old header copy at the source's end is
        // not erased.
        ssize_t put = write(*target_fd, alt, sizeof alt);
        if (put != ssize_t(sizeof alt)) {
            // A short write does not set errno, so running out of space is given as the reason
            // instead of a stale error.
            log_screen(0, debug, "%s: post_clone_fixup: write alt VH failed (wrote %zd, expected %zu): %s\n",
                       module_name, put, sizeof alt, strerror(put < 0 ? errno : ENOSPC));
        } else {
            log_only(1, debug, "%s: post_clone_fixup: HFS+ alt VH copied to target end successfully\n", module_name);
            result = 0;
        }
    }
    // Closes the extra read descriptor alone; the target's own stays open for the caller.
    close(rfd);
    return result;
}

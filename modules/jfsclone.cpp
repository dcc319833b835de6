// JFS module: one block is the aggregate block. Every block starts used; the
// working maps of the block allocation map's dmap pages clear the free
// blocks below dn_mapsize, so the inline log and the fsck area past the map
// stay used. The device is read through the JFS disk helpers and never
// written.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "jfs_disk.h"
#include "module.h"

static const char module_name[] = "jfsclone.cpp";
// Messages of the form "%s(%i)" carry the source line of their statement.

static constexpr int64_t aggregate_map_inode_offset = 0xB200;  // aggregate inode 1
static constexpr int block_map_inode_in_extent = 1024;        // aggregate inode 2
static constexpr int iag_first_extent_offset = 3072;
static constexpr uint64_t max_total_blocks = uint64_t(1) << 40;
static constexpr int32_t min_block_size = 512;
static constexpr int32_t max_block_size = 65536;
// The map's pages: page 1 is the level-2 control page; from page 2 on come
// groups of one level-1 page followed by 1024 runs of a level-0 page and
// 1024 dmap pages.
static constexpr int64_t pages_per_level1_group = 1049601;
static constexpr int64_t pages_per_level0_run = 1025;
static constexpr int64_t first_dmap_page = 4;
static constexpr int dmap_working_map_offset = 2048;
static constexpr int32_t dmap_max_blocks = 8192;  // 256 words of 32 bits
static constexpr int32_t max_l2_blocks_per_page = 3;  // 4096-byte pages of 512-byte blocks

static FILE *jfs_stream;
static ujfs_superblock jfs_super;
static int32_t jfs_block_size;
static int16_t jfs_l2_block_size;
static uint32_t jfs_type;

static void fatal_close() {
    if (jfs_stream) fclose(jfs_stream);
    jfs_stream = nullptr;
}

static int fs_open(const char *device) {
    // Read-only: a module never writes what it reads, and write-protected
    // sources must be imaged too.
    jfs_stream = fopen(device, "r");
    if (!jfs_stream) {
        log_fatal(module_settings.debug, "%s: Cannot open device %s.\n", module_name, device);
        return -1;
    }
    if (ujfs_read_super(jfs_stream, &jfs_super, 1) != 0) {
        log_fatal(module_settings.debug, "%s: error reading primary superblock\n", module_name);
        if (ujfs_read_super(jfs_stream, &jfs_super, 0) != 0) {
            log_fatal(module_settings.debug, "%s: error reading secondary superblock\n", module_name);
            fatal_close();
            return -1;
        }
        log_only(1, module_settings.debug, "%s: using secondary superblock\n", module_name);
    }
    // Another filesystem's bytes there would otherwise be read as a JFS
    // block size (most often 0) and reported as a malicious one.
    if (ujfs_check_super_magic(&jfs_super) == -5) {
        log_fatal(module_settings.debug, "%s: %s holds no JFS file system: its super block lacks the magic JFS1.\n",
                  module_name, device);
        fatal_close();
        return -1;
    }
    jfs_block_size = ujfs_sb_block_size(&jfs_super);
    jfs_l2_block_size = ujfs_sb_l2_block_size(&jfs_super);
    jfs_type = ujfs_sb_flags(&jfs_super);
    if (jfs_block_size <= 0 || !ujfs_pow2_in_range(uint32_t(jfs_block_size), min_block_size, max_block_size)) {
        log_fatal(module_settings.debug,
                  "ERROR: Maliciously invalid block size detected: %i. Allowed: %i-%i and power of 2\n", jfs_block_size,
                  min_block_size, max_block_size);
        fatal_close();
        return -1;
    }
    log_only(1, module_settings.debug, "%s: type = %u\n", module_name, jfs_type);
    log_only(1, module_settings.debug, "%s: block size = %i\n", module_name, jfs_block_size);
    return 0;
}

static void fs_close() {
    if (jfs_stream) fclose(jfs_stream);
    jfs_stream = nullptr;
}

// Reads any byte range through whole blocks.
static int xRead(int64_t address, int32_t count, uint8_t *buffer) {
    int32_t off = int32_t(address % jfs_block_size);
    int64_t size = (int64_t(off) + count + jfs_block_size - 1) / jfs_block_size * jfs_block_size;
    log_only(3, module_settings.debug, "%s: offset %i, length %lli, count %i, address %lli\n", module_name, off,
             (long long)size, count, (long long)address);
    if (off == 0 && size == count) return ujfs_rw_diskblocks(jfs_stream, address, count, buffer, 0);
    uint8_t *whole = static_cast<uint8_t *>(malloc(size_t(size)));
    if (!whole) return 1;
    if (ujfs_rw_diskblocks(jfs_stream, address - off, int32_t(size), whole, 0) != 0) {
        log_only(3, module_settings.debug, "%s: block_address %lli , length %lli , GET %i \n", module_name,
                 (long long)(address - off), (long long)size, 0);
        free(whole);
        return 1;
    }
    memcpy(buffer, whole + off, size_t(count));
    free(whole);
    log_only(3, module_settings.debug, "%s: done: offset %i, length %lli, count %i, address %lli\n", module_name, off,
             (long long)size, count, (long long)address);
    return 0;
}

static int read_node_through_blocks(FILE *, int64_t byte_address, uint8_t *node, void *) {
    return xRead(byte_address, ujfs_page_bytes, node);
}

// The block-map inode through the aggregate inode map: the first IAG's first
// inode extent holds the aggregate inode table, whose inode 2 is the map.
static int find_inode(int64_t *address) {
    uint8_t inode[ujfs_inode_bytes];
    // This function's failures are fatal at level 1: the run ends at any
    // debug level, but the line itself shows only from -d1 on.
    if (xRead(aggregate_map_inode_offset, ujfs_inode_bytes, inode) != 0) {
        log_message(1, 1, 1, module_settings.debug, "%s: find_inode: Error reading fileset inode\n", module_name);
        return 1;
    }
    int64_t key = ujfs_page_bytes / jfs_block_size;
    ujfs_xtree_result r =
        ujfs_xtree_lookup(jfs_stream, inode, key, jfs_block_size, read_node_through_blocks, nullptr);
    if (r.read_failed) {
        log_message(1, 1, 1, module_settings.debug, "%s: find_iag: Error reading btree node\n", module_name);
        return 1;
    }
    if (r.code == ujfs_err_corrupt) {
        log_fatal(module_settings.debug,
                  "ERROR: Damaged extent tree in the aggregate inode map (slot count or depth out of bounds).\n");
        return 1;
    }
    if (r.code != 0) {
        log_message(1, 1, 1, module_settings.debug, "%s: find_iag:  IAG %d not found!\n", module_name, 0);
        return 1;
    }
    uint8_t iag[ujfs_page_bytes];
    if (ujfs_rw_diskblocks(jfs_stream, r.block * jfs_block_size, ujfs_page_bytes, iag, 0) != 0) {
        log_message(1, 1, 1, module_settings.debug, "%s: find_inode: Error reading iag\n", module_name);
        return 1;
    }
    ujfs_extent e = ujfs_decode_pxd(iag + iag_first_extent_offset);
    if (e.length == 0) return 1;
    *address = int64_t(e.address) * jfs_block_size + block_map_inode_in_extent;
    return 0;
}

struct map_head {
    uint8_t inode[ujfs_inode_bytes];  // the block-map inode
    uint8_t control[ujfs_page_bytes];  // logical page 0 of the map
    int64_t control_address;
    int control_read;                  // result of the control page read
};

// The block-map inode and its control page. Returns 0, or -1 after a fatal
// condition in a forced run; a failed control-page read is left to the
// caller, which words its own message.
static int read_map_head(map_head *head) {
    memset(head, 0, sizeof *head);
    int64_t inode_address = 0;
    if (find_inode(&inode_address) != 0) {
        log_fatal(module_settings.debug, "%s(%i):find_node error.\n", module_name, __LINE__);
        return -1;
    }
    if (xRead(inode_address, ujfs_inode_bytes, head->inode) != 0) {
        log_fatal(module_settings.debug, "%s(%i):xRead error.\n", module_name, __LINE__);
        return -1;
    }
    if (ujfs_rwdaddr(jfs_stream, &head->control_address, head->inode, 0, 0, jfs_block_size) != 0) {
        log_fatal(module_settings.debug, "%s(%i):ujfs_rwdaddr error.\n", module_name, __LINE__);
        return -1;
    }
    head->control_read = xRead(head->control_address, ujfs_page_bytes, head->control);
    return 0;
}

static int64_t control_mapsize(const map_head *h) { return int64_t(ujfs_le64(h->control)); }
static int64_t control_free(const map_head *h) { return int64_t(ujfs_le64(h->control + 8)); }
static int32_t control_l2_blocks_per_page(const map_head *h) { return int32_t(ujfs_le32(h->control + 16)); }

static bool mapsize_in_bounds(int64_t mapsize) {
    if (mapsize >= 0 && uint64_t(mapsize) <= max_total_blocks) return true;
    log_fatal(module_settings.debug,
              "ERROR: Maliciously large or negative dn_mapsize detected: %lld. Max allowed: %llu\n", (long long)mapsize,
              (unsigned long long)max_total_blocks);
    return false;
}

static int get_jfs_totals(uint64_t *total_blocks, uint64_t *used_blocks) {
    map_head head;
    if (read_map_head(&head) != 0) return -1;
    if (head.control_read != 0) {
        log_fatal(module_settings.debug, "%s(%i):xRead error.\n", module_name, __LINE__);
        return -1;
    }
    uint32_t log_blocks = ujfs_sb_log_extent(&jfs_super).length;
    int64_t device_bytes = 0;
    ujfs_query_device_size(jfs_stream, &device_bytes);
    uint64_t total = uint64_t(device_bytes) / uint64_t(jfs_block_size);
    if (total == 0 || total > max_total_blocks) {
        log_fatal(module_settings.debug,
                  "ERROR: Maliciously large or zero total_blocks detected: %llu. Max allowed: %llu\n",
                  (unsigned long long)total, (unsigned long long)max_total_blocks);
        return -1;
    }
    int64_t mapsize = control_mapsize(&head), nfree = control_free(&head);
    if (!mapsize_in_bounds(mapsize)) return -1;
    // A free count outside the map would turn the used count negative.
    if (nfree < 0 || nfree > mapsize) {
        log_fatal(module_settings.debug, "ERROR: Free blocks (%lld) greater than total blocks (%lld).\n",
                  (long long)nfree, (long long)mapsize);
        return -1;
    }
    *total_blocks = total;
    *used_blocks = uint64_t(mapsize - nfree) + log_blocks;
    log_only(2, module_settings.debug, "%s: dn.mapsize = %lli\n", module_name, (long long)mapsize);
    log_only(2, module_settings.debug, "%s: total_blocks = %lli\n", module_name, (long long)total);
    log_only(2, module_settings.debug, "%s: free_blocks = %lli\n", module_name, (long long)nfree);
    log_only(2, module_settings.debug, "%s: log_blocks = %i\n", module_name, int(log_blocks));
    return 0;
}

// 2: level-2 control page, 1: level-1, 0: level-0, -1: a dmap page.
static int page_kind(int64_t page) {
    if (page == 1) return 2;
    int64_t in_group = (page - 2) % pages_per_level1_group;
    if (in_group == 0) return 1;
    if ((in_group - 1) % pages_per_level0_run == 0) return 0;
    return -1;
}

static bool working_map_bit(const uint8_t *dmap, int32_t k) {
    uint32_t word = ujfs_le32(dmap + dmap_working_map_offset + 4 * (k / 32));
    return (word >> (31 - k % 32)) & 1;
}

// Applies the dmap pages' working maps to blocks 0 .. mapsize-1. Returns the
// block where the walk stopped (mapsize unless a page could not be used).
static uint64_t walk_dmap_pages(uint64_t *bitmap, uint64_t totalblock, const map_head *head, int64_t mapsize,
                                int32_t l2_per_page, progress_state *prog, uint64_t *data_used) {
    int64_t tb = 0;
    uint8_t dmap[ujfs_page_bytes];
    for (int64_t page = first_dmap_page; tb < mapsize; page++) {
        log_only(2, module_settings.debug, "%s:lblock = %lli\n", module_name, (long long)page);
        int kind = page_kind(page);
        if (kind >= 0) {
            log_only(2, module_settings.debug, "%s: skipping control page lblock = %lli, type = %i\n", module_name,
                     (long long)page, kind);
            continue;
        }
        int64_t address = 0;
        int rc = ujfs_rwdaddr(jfs_stream, &address, head->inode, page << l2_per_page, 0, jfs_block_size);
        if (rc != 0) {
            // Another page's bits must never land on these blocks: stop here
            // and keep the rest of the volume used.
            log_only(2, module_settings.debug, "%s(%i):ujfs_rwdaddr error(%s).\n", module_name, __LINE__, strerror(rc));
            log_screen(0, module_settings.debug,
                       "%s: WARNING: dmap page %lld is not in the block map; blocks from %lld on are kept as used\n",
                       module_name, (long long)page, (long long)tb);
            break;
        }
        if (xRead(address, ujfs_page_bytes, dmap) != 0) {
            log_fatal(module_settings.debug, "%s(%i):xRead error.\n", module_name, __LINE__);
            break;
        }
        int32_t nblocks = int32_t(ujfs_le32(dmap)), nfree = int32_t(ujfs_le32(dmap + 4));
        log_only(2, module_settings.debug, "%s: Dmap page at block %lld\n", module_name,
                 (long long)(address / jfs_block_size));
        log_only(2, module_settings.debug, "%s: nblocks %d\n", module_name, nblocks);
        log_only(2, module_settings.debug, "%s: nfree %d\n", module_name, nfree);
        // The working map holds 8192 bits; a larger count would read past it.
        if (nblocks < 0 || nblocks > dmap_max_blocks) {
            log_fatal(module_settings.debug, "ERROR: Invalid dmap nblocks detected: %d. Allowed: 0-%d\n", nblocks,
                      dmap_max_blocks);
            break;
        }
        // Every dmap page but the last describes 8192 blocks. A shorter one
        // before the map's end would shift the next pages' bits onto the
        // wrong blocks (and one of 0 blocks would never end the walk): stop
        // here and keep the rest used.
        if (nblocks < dmap_max_blocks && tb + nblocks < mapsize) {
            log_screen(0, module_settings.debug,
                       "%s: WARNING: dmap page %lld describes %d blocks, not %d; blocks from %lld on are kept as "
                       "used\n",
                       module_name, (long long)page, nblocks, dmap_max_blocks, (long long)tb);
            break;
        }
        int64_t used = 0, freed = 0;
        bool verbose = module_settings.debug >= 3;
        for (int32_t k = 0; k < nblocks && tb < mapsize; k++, tb++) {
            bool in_use = working_map_bit(dmap, k);
            if (verbose)
                log_only(3, module_settings.debug, "%s: bitmap = %08x\n", module_name,
                         ujfs_le32(dmap + dmap_working_map_offset + 4 * (k / 32)));
            if (in_use) {
                used++;
                if (verbose)
                    log_only(3, module_settings.debug, "%s: used pb = %lli tb = %lli\n", module_name, (long long)k,
                             (long long)tb);
                qv_set_bit(uint64_t(tb), bitmap, totalblock);
            } else {
                freed++;
                if (verbose)
                    log_only(3, module_settings.debug, "%s: free pb = %lli tb = %lli\n", module_name, (long long)k,
                             (long long)tb);
                qv_clear_bit(uint64_t(tb), bitmap, totalblock);
            }
        }
        progress_refresh(prog, uint64_t(tb), uint64_t(tb), 0);
        *data_used += uint64_t(used);
        log_only(2, module_settings.debug, "%s:block_used %lli block_free %lli\n", module_name, (long long)used,
                 (long long)freed);
    }
    return uint64_t(tb);
}

void read_fs_info(const char *device, fs_info *out) {
    if (fs_open(device) != 0) return;
    uint64_t total = 0, used = 0;
    if (get_jfs_totals(&total, &used) == 0) {
        memset(out->fs, 0, sizeof out->fs);
        strncpy(out->fs, "JFS", sizeof out->fs - 1);
        out->block_size = uint32_t(jfs_block_size);
        out->device_size = uint64_t(jfs_block_size) * total;
        out->totalblock = total;
        out->superBlockUsedBlocks = used;
        out->usedblocks = used;
    }
    fs_close();
}

void read_bitmap(const char *device, uint64_t *bitmap, int ui_mode, fs_info facts) {
    uint64_t totalblock = facts.totalblock;
    // Everything starts used, so whatever a forced run cannot read is kept.
    bitmap_fill(bitmap, totalblock, true);
    if (fs_open(device) != 0) return;
    map_head head;
    if (read_map_head(&head) != 0) {
        fs_close();
        return;
    }
    if (head.control_read != 0) {
        log_fatal(module_settings.debug, "%s(%i):xRead error %i\n", module_name, __LINE__, head.control_read);
        fs_close();
        return;
    }
    int64_t mapsize = control_mapsize(&head);
    if (!mapsize_in_bounds(mapsize)) {
        fs_close();
        return;
    }
    int32_t l2_per_page = control_l2_blocks_per_page(&head);
    // Page numbers are shifted by this value: a wild one would overflow.
    if (l2_per_page < 0 || l2_per_page > max_l2_blocks_per_page) {
        log_fatal(module_settings.debug, "ERROR: Invalid log2 blocks per page detected: %d. Allowed: 0-%d\n",
                  l2_per_page, max_l2_blocks_per_page);
        fs_close();
        return;
    }
    int64_t control_address = 0;
    if (ujfs_rwdaddr(jfs_stream, &control_address, head.inode, 0, 0, jfs_block_size) != 0) {
        log_fatal(module_settings.debug, "%s(%i):ujfs_rwdaddr error.\n", module_name, __LINE__);
        fs_close();
        return;
    }
    uint8_t control[ujfs_page_bytes];
    if (xRead(control_address, ujfs_page_bytes, control) != 0) {
        log_fatal(module_settings.debug, "%s(%i):xRead error.\n", module_name, __LINE__);
        fs_close();
        return;
    }
    int32_t nblocks = int32_t(ujfs_le32(control)), nfree = int32_t(ujfs_le32(control + 4));
    // The first word is dn_mapsize's low half: it speaks for the whole value
    // only while the map holds fewer than 2^31 blocks.
    if (mapsize <= INT32_MAX && (nblocks <= 0 || nblocks > mapsize)) {
        log_fatal(module_settings.debug,
                  "ERROR: Invalid d_map.nblocks detected: %d. Should be positive and <= dn_mapsize (%lld).\n", nblocks,
                  (long long)mapsize);
        fs_close();
        return;
    }
    log_only(2, module_settings.debug, "%s: Dmap page at block %lld\n", module_name,
             (long long)(control_address / jfs_block_size));
    log_only(2, module_settings.debug, "%s: control nblocks %d\n", module_name, nblocks);
    log_only(2, module_settings.debug, "%s: control nfree %d\n", module_name, nfree);

    ujfs_extent log = ujfs_sb_log_extent(&jfs_super);
    uint64_t log_location = log.address, log_size = log.length;
    log_only(1, module_settings.debug, "%s: logloc %lli, logsize %i\n", module_name, (long long)log_location,
             int(log_size));

    progress_state prog;
    progress_start(&prog, 0, totalblock, totalblock, progress_kind_bitmap, 1);
    uint64_t data_used = 0, tb = 0;
    if (mapsize > 0) tb = walk_dmap_pages(bitmap, totalblock, &head, mapsize, l2_per_page, &prog, &data_used);

    log_only(2, module_settings.debug, "%s:data_used = %llu\n", module_name, (unsigned long long)data_used);
    uint64_t log_end = log_location + log_size;
    log_only(2, module_settings.debug, "%s:%llu log %llu\n", module_name, (unsigned long long)log_location,
             (unsigned long long)log_end);
    // Blocks past the walk keep their set bits; count the log among them.
    uint64_t first = tb > log_location ? tb : log_location;
    uint64_t last = totalblock < log_end ? totalblock : log_end;
    uint64_t log_used = last > first ? last - first : 0;
    if (module_settings.debug >= 3)
        for (uint64_t b = first; b < last; b++)
            log_only(3, module_settings.debug, "%s: log used tb = %llu\n", module_name, (unsigned long long)b);
    progress_refresh(&prog, totalblock ? totalblock - 1 : 0, totalblock ? totalblock - 1 : 0, 0);
    data_used += log_used;
    log_only(2, module_settings.debug, "%s:log_used = %llu\n", module_name, (unsigned long long)log_used);
    log_only(1, module_settings.debug, "%s:total_used = %llu\n", module_name, (unsigned long long)data_used);
    fs_close();
    progress_refresh(&prog, 1, 1, 1);
}

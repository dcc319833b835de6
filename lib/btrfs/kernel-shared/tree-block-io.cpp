// Reading a tree block from its copies with checksum, header, generation and
// tree checks, and writing one back.
#include "tree-block-io.h"

#include <fcntl.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "../base/checksum.h"
#include "../base/err-ptr.h"
#include "../base/messages.h"
#include "../base/utils.h"
#include "accessors.h"
#include "chunk-map.h"
#include "devices.h"
#include "dir-names.h"
#include "extent_io.h"
#include "fs-handle.h"
#include "logical-io.h"
#include "messages.h"
#include "super.h"
#include "transaction.h"
#include "tree-checker.h"

// Turns a logical address into a verified tree block, and writes one back. A read asks the buffer
// cache first, then goes through the copies, testing checksum, header, parent generation and tree
// checker in that order. The checksum covers what follows its own field, so a write changes the
// header flags first and computes the checksum last. With allow_transid_mismatch a block of the
// wrong generation can still be accepted, flagged and queued on fs->recow_ebs. The comparison here
// prints nothing and serves reads whose block errors are suppressed.
int checksum_tree_block_silent(extent_buffer *eb, int csum_size, int csum_type) {
    uint8_t result[btrfs_csum_size];
    csum_by_type(csum_type, eb->data + btrfs_csum_field_bytes, result, eb->len - btrfs_csum_field_bytes);
    return memcmp(eb->data, result, size_t(csum_size)) ? 1 : 0;
}

// With verify 0 the result goes into the header even when checking is turned off, because
// skip_csum_check affects verification alone. Verification compares csum_size bytes, so a 4-byte
// checksum ignores the rest of the field.
int checksum_tree_block(extent_buffer *eb, int csum_size, int verify, int csum_type) {
    uint8_t result[btrfs_csum_size];
    if (verify && eb->fs_info && eb->fs_info->skip_csum_check) return 0;
    csum_by_type(csum_type, eb->data + btrfs_csum_field_bytes, result, eb->len - btrfs_csum_field_bytes);
    if (!verify) {
        memcpy(eb->data, result, btrfs_csum_size);
        return 0;
    }
    if (memcmp(eb->data, result, size_t(csum_size)) == 0) return 0;
    char wanted[80], found[80];
    csum_to_text(csum_type, eb->data, wanted);
    csum_to_text(csum_type, result, found);
    fprintf(stderr, "checksum verify failed on %llu wanted %s found %s\n", (unsigned long long)eb->start, wanted,
            found);
    return 1;
}

// The first failing test decides the code, in the order address, level, item count, filesystem id.
// The level must be known to be in range before it selects which item limit applies.
int check_block_header(btrfs_fs_handle *fs, extent_buffer *eb) {
    if (btrfs_header_bytenr(eb) != eb->start) return -1;
    int level = btrfs_header_level(eb);
    if (level >= btrfs_max_level) return -3;
    uint32_t nr = btrfs_header_nritems(eb);
    // A leaf may be empty, but a node without a child pointer leads nowhere and is refused.
    if (level == 0) {
        if (nr > btrfs_max_leaf_items(fs->nodesize)) return -4;
    } else if (nr == 0 || nr > btrfs_nodeptrs_per_block(fs->nodesize)) {
        return -4;
    }
    uint8_t fsid[16];
    copy_from_extent_buffer(eb, fsid, btrfs_header_off_fsid, 16);
    if (memcmp(fsid, sb_metadata_id(fs->super_block_copy), 16) == 0) return 0;
    // Blocks inherited from a seed filesystem keep that filesystem's id, so the whole chain of
    // seeds is searched before a mismatch counts.
    for (btrfs_dev_list *seed = fs->device_list ? fs->device_list->seed : nullptr; seed; seed = seed->seed)
        if (memcmp(fsid, seed->fsid, 16) == 0) return 0;
    return fs->ignore_fsid_mismatch ? 0 : -2;
}

void print_tree_block_error(btrfs_fs_handle *fs, extent_buffer *eb, int code) {
    if (!code) return;
    fprintf(stderr, "bad tree block %llu, ", (unsigned long long)eb->start);
    switch (code) {
    case -1:
        fprintf(stderr, "bytenr mismatch, want=%llu, have=%llu\n", (unsigned long long)eb->start,
                (unsigned long long)btrfs_header_bytenr(eb));
        break;
    case -2: {
        uint8_t fsid[16];
        char want[37], have[37];
        copy_from_extent_buffer(eb, fsid, btrfs_header_off_fsid, 16);
        uuid_unparse(sb_metadata_id(fs->super_block_copy), want);
        uuid_unparse(fsid, have);
        fprintf(stderr, "fsid mismatch, want=%s, have=%s\n", want, have);
        break;
    }
    case -3: fprintf(stderr, "bad level, %u > %d\n", btrfs_header_level(eb), btrfs_max_level); break;
    default: fprintf(stderr, "invalid nr_items: %u\n", btrfs_header_nritems(eb)); break;
    }
}

// A missing, failed or outdated buffer gives 0 without a message. On a generation mismatch the
// buffer is either flagged and accepted, or loses its up-to-date mark so that the next request
// reads the disk again.
int check_parent_generation(extent_buffer *eb, uint64_t generation) {
    if (is_err_or_null(eb) || !extent_buffer_uptodate(eb)) return 0;
    if (!generation || btrfs_header_generation(eb) == generation) return 1;
    fprintf(stderr, "parent transid verify failed on %llu wanted %llu found %llu\n", (unsigned long long)eb->start,
            (unsigned long long)generation, (unsigned long long)btrfs_header_generation(eb));
    if (eb->fs_info && eb->fs_info->allow_transid_mismatch) {
        eb->flags |= eb_flag_bad_transid;
        fprintf(stderr, "Ignoring transid failure\n");
        return 1;
    }
    clear_extent_buffer_uptodate(eb);
    return 0;
}

int read_eb_from_copy(extent_buffer *eb, int mirror) {
    btrfs_fs_handle *fs = eb->fs_info;
    // While restoring, the logical address is used directly as the byte offset on device 1 and the
    // mirror number is ignored.
    if (fs->is_restoring) {
        btrfs_dev *dev = fs->device_list ? lookup_device_instance(fs->device_list, 1, 0) : nullptr;
        if (!dev || dev->fd < 0) return -5;
        dev->total_ios++;
        ssize_t n = pread(dev->fd, eb->data, eb->len, off_t(eb->start));
        return n == ssize_t(eb->len) ? 0 : -5;
    }
    uint64_t done = 0;
    // The read may return less than asked for, with len set to the part delivered, so the loop
    // continues from there. A zero length would repeat forever and becomes -5.
    while (done < eb->len) {
        uint64_t len = eb->len - done;
        int ret = read_logical_data(fs, eb->data + done, eb->start + done, &len, mirror);
        if (ret) return ret;
        if (!len) return -5;
        done += len;
    }
    return 0;
}

// Verification of one copy after it was read; true when usable.
static bool verify_copy(extent_buffer *eb, const tree_block_check *check, bool ignore) {
    btrfs_fs_handle *fs = eb->fs_info;
    // The checksum goes first, because header fields of a damaged block mean nothing. A missing
    // check or a transid of 0 accepts whatever generation is found.
    if (!fs->skip_csum_check) {
        int bad = fs->suppress_check_block_errors ? checksum_tree_block_silent(eb, fs->csum_size, fs->csum_type)
                                                  : checksum_tree_block(eb, fs->csum_size, 1, fs->csum_type);
        if (bad) return false;
    }
    if (check_block_header(fs, eb)) return false;
    uint64_t gen = check ? check->transid : 0;
    if (gen && btrfs_header_generation(eb) != gen) {
        fprintf(stderr, "parent transid verify failed on %llu wanted %llu found %llu\n",
                (unsigned long long)eb->start, (unsigned long long)gen,
                (unsigned long long)btrfs_header_generation(eb));
        if (!ignore) {
            clear_extent_buffer_uptodate(eb);
            return false;
        }
        eb->flags |= eb_flag_bad_transid;
        fprintf(stderr, "Ignoring transid failure\n");
    }
    return true;
}

// Without allow_transid_mismatch each copy gets one attempt. With it, a last round ignores the
// generation. Say the parent wants 100 and two copies hold 90 and 95: both fail, good_mirror
// becomes 2, and copy 2 is read once more and accepted with the bad-transid flag.
int read_block_from_mirrors(extent_buffer *eb, const tree_block_check *check) {
    btrfs_fs_handle *fs = eb->fs_info;
    int copies = btrfs_copy_count(fs, eb->start, eb->len);
    int mirror = 1, candidate = 0, good_mirror = 0;
    uint64_t best_gen = 0;
    bool ignore = false, last_retry = false;
    while (true) {
        bool usable = read_eb_from_copy(eb, mirror) == 0 && verify_copy(eb, check, ignore);
        if (usable) {
            // The list holds its own reference, and the link test keeps a block from being queued
            // twice.
            if ((eb->flags & eb_flag_bad_transid) && !list_linked(&eb->recow)) {
                list_add_tail(&eb->recow, &fs->recow_ebs);
                eb->refs++;
            }
            int status = btrfs_header_level(eb) ? check_tree_node(eb) : check_tree_leaf(eb);
            // A copy that fails only the tree checker is remembered as candidate while others are
            // tried. Coming back to it means nothing better was found, so it is accepted despite
            // the checker.
            if (status == 0 || mirror == candidate) {
                mark_extent_buffer_uptodate(eb);
                return 0;
            }
            if (!candidate) candidate = mirror;
        }
        if (last_retry) break;
        // With a single copy there is no other to prefer, so the same one is retried at once with
        // the generation ignored.
        if (copies == 1 && fs->allow_transid_mismatch && !ignore) {
            ignore = true;
            continue;
        }
        if (btrfs_header_generation(eb) > best_gen) {
            best_gen = btrfs_header_generation(eb);
            good_mirror = mirror;
        }
        mirror++;
        if (mirror > copies) {
            if (!fs->allow_transid_mismatch) return -5;
            ignore = true;
            last_retry = true;
            // The last attempt prefers a copy that failed just the tree checker, then the one with
            // the highest generation seen, then copy 1.
            mirror = candidate ? candidate : (good_mirror ? good_mirror : 1);
        }
    }
    if (!fs->suppress_check_block_errors) {
        int code = check_block_header(fs, eb);
        if (code)
            print_tree_block_error(fs, eb, code);
        else
            fprintf(stderr, "Csum didn't match\n");
    }
    return -5;
}

// A cached block of the right generation is returned without disk access. The address test also
// refuses 0 and anything below one sector. On success the caller owns a reference.
extent_buffer *btrfs_read_tree_block(btrfs_fs_handle *fs, uint64_t bytenr, const tree_block_check *check) {
    if (bytenr < fs->sectorsize || bytenr % fs->sectorsize) {
        msg_error("tree block bytenr %llu is not aligned to sectorsize %u", (unsigned long long)bytenr,
                  fs->sectorsize);
        return err_ptr<extent_buffer>(-5);
    }
    extent_buffer *eb = get_extent_buffer(fs, bytenr, fs->nodesize);
    if (!eb) return err_ptr<extent_buffer>(-12);
    if (extent_buffer_uptodate(eb) && check_parent_generation(eb, check ? check->transid : 0)) return eb;
    if (read_block_from_mirrors(eb, check) == 0) return eb;
    // No stale copy may stay cached.
    discard_extent_buffer(eb);
    return err_ptr<extent_buffer>(-5);
}

// Purely a hint: failures are ignored and no buffer is filled. The first stripe's device is asked
// to read ahead, so a later real read may find the bytes in the page cache.
void prefetch_tree_block(btrfs_fs_handle *fs, uint64_t bytenr, uint64_t parent_generation) {
    extent_buffer *eb = lookup_extent_buffer(fs, bytenr);
    bool current = eb && extent_buffer_uptodate(eb) &&
                   (!parent_generation || btrfs_header_generation(eb) == parent_generation);
    put_extent_buffer(eb);
    if (current) return;
    uint64_t len = fs->nodesize;
    btrfs_stripe_set *set = nullptr;
    if (__btrfs_map_block(fs, map_read, bytenr, &len, nullptr, &set, 0, nullptr)) return;
    btrfs_dev *dev = set->stripes[0].dev;
    if (dev && dev->fd >= 0) {
        readahead(dev->fd, off_t(set->stripes[0].physical), fs->nodesize);
        dev->total_ios++;
    }
    free(set);
}

void prefetch_node_child(extent_buffer *node, int slot) {
    prefetch_tree_block(node->fs_info, btrfs_node_blockptr(node, slot), btrfs_node_ptr_generation(node, slot));
}

// A bad header, or a generation other than the running transaction's, is treated as a program
// error, while failed tree checks return -117. A null trans skips the generation test.
int write_tree_block(trans_handle *trans, btrfs_fs_handle *fs, extent_buffer *eb) {
    int code = check_block_header(fs, eb);
    if (code) {
        print_tree_block_error(fs, eb, code);
        lib_bug_on_fail("1", src_disk_io, "write_tree_block", 483, 1);
    }
    if (trans && !check_parent_generation(eb, trans->transid))
        lib_bug_on_fail("1", src_disk_io, "write_tree_block", 487, 1);
    // Set before the checks, since the leaf checker looks into items only when this flag is
    // present, and before the checksum, which covers the flags.
    btrfs_set_header_flags(eb, btrfs_header_flags(eb) | btrfs_header_flag_written);
    // The checks every reader runs (with the item checks that the written
    // flag turns on) run first here: a block the library's own open, the
    // kernel or the checker would refuse never reaches the disk.
    bool leaf = btrfs_header_level(eb) == 0;
    if ((leaf ? check_tree_leaf(eb) : check_tree_node(eb)) || (leaf && check_leaf_dir_names(eb))) {
        msg_error("refusing to write tree block %llu that fails the tree checks", (unsigned long long)eb->start);
        return -117;
    }
    checksum_tree_block(eb, fs->csum_size, 0, fs->csum_type);
    return write_data_to_disk(fs, eb->data, eb->start, eb->len);
}

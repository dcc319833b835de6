// Filesystem open (super block, devices, chunk tree, zoned checks, roots)
// and close. Every open failure frees what was built and closes the devices.
#include "open-close.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "../base/checksum.h"
#include "../base/device-utils.h"
#include "../base/err-ptr.h"
#include "../base/messages.h"
#include "accessors.h"
#include "block-groups.h"
#include "chunk-map.h"
#include "devices.h"
#include "fs-handle.h"
#include "messages.h"
#include "super.h"
#include "transaction.h"
#include "tree-block-io.h"
#include "tree-roots.h"
#include "zoned.h"

// Builds an empty handle with its eight root records, the four range-state trees, the lists and
// the cache. Since calloc clears the handle, fields filled in later, such as device_list, start as
// null, and free_fs_handle relies on that when an open stops half way.
static btrfs_fs_handle *alloc_fs_handle(uint64_t sb_bytenr) {
    btrfs_fs_handle *fs = static_cast<btrfs_fs_handle *>(calloc(1, sizeof(btrfs_fs_handle)));
    if (!fs) return nullptr;
    fs->super_block_copy = static_cast<uint8_t *>(calloc(1, btrfs_super_info_size));
    btrfs_root_handle **roots[] = {&fs->tree_root, &fs->chunk_root, &fs->dev_root, &fs->quota_root,
                                   &fs->uuid_root, &fs->stripe_root, &fs->block_group_root, &fs->remap_root};
    static const uint64_t ids[] = {btrfs_root_tree_objectid,        btrfs_chunk_tree_objectid,
                                   btrfs_dev_tree_objectid,         btrfs_quota_tree_objectid,
                                   btrfs_uuid_tree_objectid,        btrfs_raid_stripe_tree_objectid,
                                   btrfs_block_group_tree_objectid, btrfs_remap_tree_objectid};
    bool ok = fs->super_block_copy != nullptr;
    // The loop goes on after a failed allocation, so each slot ends up holding a record or null
    // and one cleanup can free them all. Entry i of roots belongs to entry i of ids, so both
    // arrays must keep the same order.
    for (size_t i = 0; i < 8; i++) {
        *roots[i] = alloc_root_record(fs, ids[i]);
        ok = ok && *roots[i];
    }
    // Plain frees are used instead of free_fs_handle because the lists and caches are not set up
    // yet, and walking a zeroed list head would follow a null pointer.
    if (!ok) {
        for (auto r : roots) free(*r);
        free(fs->super_block_copy);
        free(fs);
        return nullptr;
    }
    // The cache is given a quarter of the memory: 16 GiB gives 4 GiB. A total of all ones is
    // passed on undivided.
    uint64_t mem = total_memory_bytes();
    extent_buffer_cache_init(&fs->eb_cache, mem == ~uint64_t(0) ? mem : mem / 4);
    extent_io_tree_setup(fs, &fs->dirty_buffers, 0);
    extent_io_tree_setup(fs, &fs->free_space_cache, 0);
    extent_io_tree_setup(fs, &fs->pinned_extents, 0);
    extent_io_tree_setup(fs, &fs->extent_ins, 0);
    range_cache_init(&fs->mapping_tree);
    list_init(&fs->recow_ebs);
    list_init(&fs->dirty_roots);
    list_init(&fs->space_info);
    fs->readonly = true;
    fs->data_alloc_profile = fs->metadata_alloc_profile = fs->system_alloc_profile = ~uint64_t(0);
    fs->super_bytenr = sb_bytenr;
    fs->nr_global_roots = 1;
    // -1 means that the handle owns no descriptor. Only open_ctree_with_args stores one later, and
    // close_ctree_fs_info closes it only when it is not negative.
    fs->fd = -1;
    return fs;
}

// Drops the re-copy list, the chunk maps, the range-state trees and the cache.
static void cleanup_caches(btrfs_fs_handle *fs) {
    // Each buffer is unlinked before its reference is dropped, because the link lies inside the
    // buffer. The loop takes the head again each time, so it needs no saved next pointer. It runs
    // before the cache cleanup at the end, so the list's references are gone by then.
    while (!list_empty(&fs->recow_ebs)) {
        extent_buffer *eb = list_entry(fs->recow_ebs.next, extent_buffer, recow);
        list_del_init(&eb->recow);
        put_extent_buffer(eb);
    }
    free_all_chunk_maps(fs);
    extent_io_tree_empty(&fs->dirty_buffers);
    extent_io_tree_empty(&fs->free_space_cache);
    extent_io_tree_empty(&fs->pinned_extents);
    extent_io_tree_empty(&fs->extent_ins);
    extent_buffer_cache_cleanup(fs);
}

// Frees a complete handle at close and a half-built one when open_core fails. Block groups and
// roots go first, while the cache that holds their tree blocks still exists; the super block copy
// and the handle itself go last. A null device_list means that there are no devices to close.
static void free_fs_handle(btrfs_fs_handle *fs) {
    free_all_block_groups(fs);
    release_root_blocks(fs);
    free_all_roots(fs);
    if (fs->device_list) close_fs_devices(fs->device_list);
    fs->device_list = nullptr;
    cleanup_caches(fs);
    free(fs->super_block_copy);
    free(fs);
}

// Brings in the chunk mapping in two stages. The chunk tree's own blocks have logical addresses,
// so the system chunks stored in the super block must be mapped before its root can be read;
// load_chunk_tree then works from that root. A nonzero chunk_bytenr replaces the root address of
// the super block.
static int setup_chunk_tree(btrfs_fs_handle *fs, uint64_t chunk_bytenr) {
    const uint8_t *sb = fs->super_block_copy;
    int ret = read_system_chunk_array(fs);
    if (ret) return ret;
    uint64_t generation = sb_u64(sb, sb_off_chunk_root_generation);
    int level = sb_u8(sb, sb_off_chunk_root_level);
    // An unaligned address falls back to the super block's root instead of failing the open. With
    // 4096-byte sectors 22020096 is accepted, while 22020097 leaves a remainder of 1 and is
    // dropped.
    if (chunk_bytenr && chunk_bytenr % fs->sectorsize) {
        msg_warning("chunk_root_bytenr %llu is unaligned to %u, ignore it", (unsigned long long)chunk_bytenr,
                    fs->sectorsize);
        chunk_bytenr = 0;
    }
    if (chunk_bytenr) {
        // The super block's generation and level describe its own chunk root, so for a root chosen
        // by the caller both are taken from the block's header. This first read therefore has no
        // expected values to pass, and its reference is dropped because read_root_block fetches
        // the block itself.
        extent_buffer *eb = btrfs_read_tree_block(fs, chunk_bytenr, nullptr);
        if (is_err(eb)) {
            // The %m in the message prints errno, so the error held in the pointer is put there
            // first.
            errno = int(-ptr_err(eb));
            msg_error("unable to read tree block at %llu: %m", (unsigned long long)chunk_bytenr);
            return -5;
        }
        generation = btrfs_header_generation(eb);
        level = btrfs_header_level(eb);
        put_extent_buffer(eb);
    } else {
        chunk_bytenr = sb_u64(sb, sb_off_chunk_root);
    }
    // With ignore_chunk_tree_error an unreadable root still counts as success, but chunk_root
    // becomes null. open_core must test for that before it uses the root.
    if (read_root_block(fs, fs->chunk_root, chunk_bytenr, generation, level)) {
        if (fs->ignore_chunk_tree_error) {
            msg_warning("cannot read chunk root, continue anyway");
            free_root_record(fs->chunk_root);
            fs->chunk_root = nullptr;
            return 0;
        }
        msg_error("cannot read chunk root");
        return -5;
    }
    // For a metadump image the chunk tree is not walked, so the mapping stays as the super block's
    // system chunk array made it.
    if (sb_u64(sb, sb_off_flags) & btrfs_super_flag_metadump) return 0;
    ret = load_chunk_tree(fs);
    if (ret) fprintf(stderr, "Couldn't read chunk tree\n");
    return ret;
}

// A filesystem is opened for writing only in a state the kernel would write
// too. A log tree left by a crash after fsync belongs to the next kernel
// mount, which replays it against the trees it was written for: a commit
// here would leave it pointing at trees that are gone. The kernel mounts a
// seed read-only only, since its sprouts share its blocks; a half-done
// metadata UUID change is finished by the tool that began it. False after
// saying why.
static bool super_allows_writes(const btrfs_fs_handle *fs) {
    const uint8_t *sb = fs->super_block_copy;
    uint64_t flags = sb_u64(sb, sb_off_flags);
    // Any nonzero log root refuses the write open, whatever the log tree contains.
    if (sb_u64(sb, sb_off_log_root)) {
        msg_error("the filesystem has a log tree that was never replayed (log_root %llu): mount it once with the "
                  "kernel to replay the log, then write to it",
                  (unsigned long long)sb_u64(sb, sb_off_log_root));
        return false;
    }
    if (flags & btrfs_super_flag_seeding) {
        msg_error("the filesystem is a seed device, which is never written: add a device to it and write to the "
                  "new filesystem");
        return false;
    }
    // ignore_fsid_mismatch lets a caller write in this state.
    if ((flags & btrfs_super_flag_changing_fsid_v2) && !fs->ignore_fsid_mismatch) {
        msg_error("metadata UUID change in progress: finish it with btrfstune before writing");
        return false;
    }
    return true;
}

// Every member must be there: a missing one would miss its copies and
// stripes of whatever is written (the kernel writes such a filesystem only
// when told to mount it degraded).
static bool members_allow_writes(const btrfs_fs_handle *fs) {
    // The outer loop follows the seed chain, so the devices of each seed filesystem are checked as
    // well as the filesystem's own. A negative descriptor marks a member that is not open.
    for (btrfs_dev_list *list = fs->device_list; list; list = list->seed) {
        for (list_link *l = list->devices.next; l != &list->devices; l = l->next) {
            const btrfs_dev *dev = list_entry(l, btrfs_dev, dev_list);
            if (dev->fd >= 0) continue;
            msg_error("device %llu of the filesystem is missing: a filesystem is written only with all its members",
                      (unsigned long long)dev->devid);
            return false;
        }
    }
    return true;
}

// Does the open for both the path and the descriptor entry points. Failures after the handle
// exists go to the fail label, which frees the handle with its devices but does not close fd: that
// stays with the caller.
static btrfs_fs_handle *open_core(int fd, const char *path, const ctree_open_args *args) {
    unsigned flags = args->flags;
    // Asks the kernel to drop cached pages of the device, so that later reads see what is stored
    // on it. A failure only costs a warning.
    if (posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED)) fprintf(stderr, "Warning, could not drop caches\n");
    uint64_t sb_bytenr = args->sb_bytenr ? args->sb_bytenr : btrfs_super_info_offset;
    btrfs_fs_handle *fs = alloc_fs_handle(sb_bytenr);
    if (!fs) {
        msg_error_code(error_no_memory, "fs_info");
        return nullptr;
    }
    // The flags are copied before any device work, because helpers such as setup_chunk_tree and
    // super_allows_writes look at these fields and never see the flags.
    fs->readonly = !(flags & open_ctree_writes);
    fs->is_restoring = flags & open_ctree_restore;
    fs->suppress_check_block_errors = flags & open_ctree_suppress_check_block_errors;
    fs->ignore_fsid_mismatch = flags & open_ctree_ignore_fsid_mismatch;
    fs->ignore_chunk_tree_error = flags & open_ctree_ignore_chunk_tree_error;
    fs->allow_transid_mismatch = flags & open_ctree_allow_transid_mismatch;
    fs->skip_csum_check = flags & open_ctree_skip_csum_check;
    fs->hide_names = flags & open_ctree_hide_names;
    fs->skip_leaf_item_checks = flags & open_ctree_skip_leaf_item_checks;

    int sbflags = 0;
    if (flags & open_ctree_temporary_super) sbflags |= sbread_temporary;
    if (flags & open_ctree_ignore_fsid_mismatch) sbflags |= sbread_ignore_fsid_mismatch;
    btrfs_dev_list *list = nullptr;
    const uint8_t *sb = fs->super_block_copy;
    int ret;
    // The two super block modes exclude each other, and the check comes before any device is
    // registered.
    if ((flags & open_ctree_recover_super) && (flags & open_ctree_temporary_super)) {
        msg_error("cannot open a filesystem with temporary super block for recovery");
        goto fail;
    }
    ret = register_fs_device(fd, path, &list, sb_bytenr, sbflags, flags & open_ctree_no_devices);
    if (ret) goto fail;
    fs->device_list = list;
    // O_EXCL without O_CREAT makes Linux refuse a block device that is in use, for instance one
    // that is mounted.
    ret = open_fs_devices(fs, list,
                          ((flags & open_ctree_writes) ? O_RDWR : O_RDONLY) | ((flags & open_ctree_exclusive) ? O_EXCL : 0));
    if (ret) {
        fs->device_list = nullptr;  // closed and freed by the failed open
        goto fail;
    }
    // Chooses the device whose super block is used: the latest member for recovery or on request,
    // otherwise the device behind fd. Only recovery adds sbread_recover.
    if (flags & open_ctree_recover_super)
        ret = read_device_super(list->latest_bdev, fs->super_block_copy, sb_bytenr, sbflags | sbread_recover);
    else if (flags & open_ctree_use_latest_bdev)
        ret = read_device_super(list->latest_bdev, fs->super_block_copy, sb_bytenr, sbflags);
    else
        ret = read_device_super(fd, fs->super_block_copy, sb_bytenr, sbflags);
    if (ret) {
        fprintf(stderr, "No valid btrfs found\n");
        goto fail;
    }
    // This change flag stops read-only opens too, whereas the v2 flag is tested only for writing,
    // in super_allows_writes.
    if ((sb_u64(sb, sb_off_flags) & btrfs_super_flag_changing_fsid) && !fs->ignore_fsid_mismatch) {
        fprintf(stderr, "ERROR: Filesystem UUID change in progress\n");
        goto fail;
    }
    if (!fs->readonly && !super_allows_writes(fs)) goto fail;
    // These sizes must be set before setup_chunk_tree, which already checks alignment against
    // sectorsize and reads tree blocks.
    fs->nodesize = sb_u32(sb, sb_off_nodesize);
    fs->sectorsize = sb_u32(sb, sb_off_sectorsize);
    fs->stripesize = sb_u32(sb, sb_off_stripesize);
    fs->csum_type = sb_u16(sb, sb_off_csum_type);
    fs->csum_size = uint16_t(super_csum_size(sb));
    {
        // The extra block limits the scope of incompat: C++ does not allow the earlier jumps to
        // fail to pass over an initialised variable that is still in scope at the label.
        uint64_t incompat = sb_u64(sb, sb_off_incompat_flags);
        // An unknown incompat bit stops read-only opens as well, since it means that the format
        // itself may not be understood.
        if (incompat & ~btrfs_incompat_supported) {
            fprintf(stderr, "couldn't open because of unsupported option features (%llx).\n",
                    (unsigned long long)(incompat & ~btrfs_incompat_supported));
            goto fail;
        }
        if (!(incompat & btrfs_incompat_mixed_backref))
            put_le64(fs->super_block_copy + sb_off_incompat_flags, incompat | btrfs_incompat_mixed_backref);
        if (flags & open_ctree_writes) {
            uint64_t compat_ro = sb_u64(sb, sb_off_compat_ro_flags);
            // The super block copy loses only the valid bit and still says that a free space tree
            // exists. The local value loses both bits, and it is used just for the test below.
            if (flags & open_ctree_invalidate_fst) {
                compat_ro &= ~(btrfs_compat_ro_free_space_tree | btrfs_compat_ro_free_space_tree_valid);
                put_le64(fs->super_block_copy + sb_off_compat_ro_flags,
                         sb_u64(sb, sb_off_compat_ro_flags) & ~btrfs_compat_ro_free_space_tree_valid);
            }
            // Above 15 means that some bit beyond the lowest four is set: 0xb passes, 0x10 is
            // refused. Unknown compat_ro bits matter only for writing, so a read-only open skips
            // this test.
            if (compat_ro > 15) {
                fprintf(stderr, "couldn't open RDWR because of unsupported option features (0x%llx)\n",
                        (unsigned long long)compat_ro);
                goto fail;
            }
        }
        if (incompat & btrfs_incompat_extent_tree_v2) fs->nr_global_roots = sb_u64(sb, sb_off_nr_global_roots);
    }
    if (setup_chunk_tree(fs, args->chunk_tree_bytenr)) goto fail;
    if (!fs->readonly && !members_allow_writes(fs)) goto fail;
    // Null only when setup_chunk_tree was told to ignore an unreadable chunk root. The steps below
    // need its node, so the caller gets a handle without zone information or tree roots.
    if (!fs->chunk_root) return fs;
    ret = fs_zone_info_load(fs);
    if (ret) {
        msg_error("zoned: failed to read device zone info: %d", ret);
        goto fail;
    }
    ret = fs_zoned_mode_check(fs);
    if (ret) {
        msg_error("zoned: failed to initialize zoned mode: %d", ret);
        goto fail;
    }
    // Without the feature bit the record made by alloc_fs_handle is dropped, so a null remap_root
    // stands for a filesystem that has no remap tree.
    if (!(sb_u64(sb, sb_off_incompat_flags) & btrfs_incompat_remap_tree)) {
        free_root_record(fs->remap_root);
        fs->remap_root = nullptr;
    }
    copy_from_extent_buffer(fs->chunk_root->node, fs->chunk_tree_uuid, btrfs_header_off_chunk_tree_uuid, 16);
    ret = setup_tree_roots(fs, args->root_tree_bytenr, flags);
    // A failure to set up the tree roots is accepted when the caller wanted only the chunk root or
    // asked to ignore chunk tree errors. Such a caller must expect roots that were not loaded.
    if (!ret || (flags & open_ctree_chunk_root_only) || fs->ignore_chunk_tree_error) return fs;
fail:
    free_fs_handle(fs);
    return nullptr;
}

btrfs_fs_handle *open_ctree_with_args(const ctree_open_args *args) {
    struct stat st;
    if (stat(args->filename, &st) < 0) {
        msg_error("cannot stat '%s': %m", args->filename);
        return nullptr;
    }
    // Directories, character devices and the like are refused before anything is opened.
    if (!S_ISREG(st.st_mode) && !S_ISBLK(st.st_mode)) {
        msg_error("not a regular file or block device: %s", args->filename);
        return nullptr;
    }
    int oflags = (args->flags & open_ctree_writes) ? O_RDWR : O_RDONLY;
    // Host-managed zones accept only sequential writes, and writeback from the page cache does not
    // keep that order, so the cache is bypassed.
    if (S_ISBLK(st.st_mode) && device_zone_model(args->filename) == zoned_host_managed) oflags |= O_DIRECT;
    int fd = open(args->filename, oflags);
    if (fd < 0) {
        msg_error("cannot open '%s': %m", args->filename);
        return nullptr;
    }
    // Until open_core succeeds the descriptor belongs to this function, which closes it on
    // failure. Afterwards it is stored in the handle and closed by close_ctree_fs_info.
    btrfs_fs_handle *fs = open_core(fd, args->filename, args);
    if (!fs) {
        close(fd);
        return nullptr;
    }
    fs->fd = fd;
    return fs;
}

// An open for the chunk root only is not sure to have an fs_root, so it returns the chunk root
// instead.
static btrfs_root_handle *root_to_return(btrfs_fs_handle *fs, unsigned flags) {
    return (flags & open_ctree_chunk_root_only) ? fs->chunk_root : fs->fs_root;
}

btrfs_root_handle *open_ctree(const char *filename, uint64_t sb_bytenr, unsigned flags) {
    // This entry point returns a root, and an ignored chunk tree error can leave none to return.
    // Callers that want the flag must use open_ctree_with_args, which returns the handle.
    if (flags & open_ctree_ignore_chunk_tree_error)
        lib_bug_on_fail("flags & OPEN_CTREE_IGNORE_CHUNK_TREE_ERROR", src_disk_io, "open_ctree", 1767, 1);
    ctree_open_args args = {filename, sb_bytenr, 0, 0, flags};
    btrfs_fs_handle *fs = open_ctree_with_args(&args);
    return fs ? root_to_return(fs, flags) : nullptr;
}

// The handle's own fd stays -1, so close_ctree_fs_info does not close the descriptor through it.
// The flag that open_ctree treats as a fatal check gives a message and null here.
btrfs_root_handle *open_ctree_on_fd(int fd, const char *path, uint64_t sb_bytenr, unsigned flags) {
    if (flags & open_ctree_ignore_chunk_tree_error) {
        msg_error("invalid open_ctree flags: 0x%llx", (unsigned long long)flags);
        return nullptr;
    }
    ctree_open_args args = {path, sb_bytenr, 0, 0, flags};
    btrfs_fs_handle *fs = open_core(fd, path, &args);
    return fs ? root_to_return(fs, flags) : nullptr;
}

// Commits what was left pending at close with one full commit (every
// queued reference change applied before the blocks and the super block are
// written).
static int commit_pending(btrfs_fs_handle *fs) {
    // The transaction is started on the root tree, so without its root block nothing can be
    // committed.
    if (!fs->tree_root || !fs->tree_root->node) return -5;
    trans_handle *trans = btrfs_begin_transaction(fs->tree_root, 1);
    if (is_err(trans)) return 0;
    return btrfs_commit_trans(trans, fs->tree_root);
}

// Pending changes are settled first, then a delayed super block is written, and only then is
// everything freed. A null handle is accepted and gives 0.
int close_ctree_fs_info(btrfs_fs_handle *fs) {
    if (!fs) return 0;
    int ret = 0;
    if (fs->running_transaction) {
        // A transaction nobody committed is given up, never written half.
        btrfs_mark_transaction_aborted(fs->running_transaction, fs->abort_code ? fs->abort_code : -125);
        // The transaction has just been marked with the error recorded in the handle or, if there
        // is none, with -125 (ECANCELED).
        btrfs_discard_aborted_transaction(fs);
    } else if (fs->generation != fs->last_committed && !fs->readonly && !fs->abort_code) {
        // Reached when no transaction is open but the generation differs from the last committed
        // one, on a writable handle without an abort.
        ret = commit_pending(fs);
    }
    // The magic is put into the super block copy just before the copies are written. An abort
    // skips this step.
    if (!fs->readonly && fs->finalize_on_close && !fs->abort_code) {
        memcpy(fs->super_block_copy + sb_off_magic, btrfs_magic, 8);
        fs->finalize_on_close = false;
        int r = write_super_copies(fs);
        if (r) fprintf(stderr, "failed to write new super block err %d\n", r);
    }
    // The descriptor is saved because free_fs_handle frees the structure that holds it.
    int fd = fs->fd;
    free_fs_handle(fs);
    if (fd >= 0) close(fd);
    return ret;
}
